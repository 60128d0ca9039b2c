// The customer import, in a dialog of its own: pick or drop an XLSX or CSV file; the server's
// preview shows how it reads the file (charset, separator, header row, which column fills which
// field) and what each row would become, and every choice can be changed before anything is
// stored. Then the import, its report of skipped rows, and its undo.
import { request } from './api.js';
import { customerFields, fieldLabel, importColumns } from './customers.js';
import { recordType } from './schema.js';
import { download } from './csv.js';
import { h, showError, showMessage, whileBusy } from './dom.js';
import { language, t, tx } from './i18n.js';

const IMPORTABLE = /\.(xlsx|csv)$/i;
const SEPARATORS = [',', ';', '\t', ':'];
// The charsets a user may pick when the detection is unsure or wrong, as the server names them.
const CHARSETS = [
  'UTF-8',
  'GB18030',
  'Big5',
  'Shift_JIS',
  'EUC-JP',
  'EUC-KR',
  'windows-1252',
  'UTF-16LE',
  'UTF-16BE',
];
// Skipped rows listed in the dialog; the report holds them all.
const LISTED_SKIPS = 200;
const SAMPLE_ROWS = 5;

// The preview's fate of a row in words.
function fateText(fate) {
  switch (fate.fate) {
    case 'duplicate':
      return fate.duplicateOfRow
        ? t('import.fate.duplicateOfRow', fate.duplicateOfRow)
        : t('import.fate.duplicateOfStored');
    case 'unreadable':
      return t('import.fate.unreadable', fate.line, fate.column, fate.cause);
    default:
      return t(`import.fate.${fate.fate}`);
  }
}

// The name of the edition's own duplicate rule: the description alone, or every field.
const editionRule = () =>
  recordType('customers').duplicateKey.join() === 'description' ? 'import.rule.description' : 'import.rule.allFields';

// onImported() runs after every import and every undo, to refresh the list; open() shows the
// dialog.
export function createImporter(onImported) {
  const $ = (id) => document.getElementById(id);
  const dialog = $('import-dialog');
  const drop = $('import-drop');
  const input = $('import-file');
  const upload = $('import-upload');
  const message = $('import-message');
  const order = $('import-order');
  const preview = $('import-preview');
  const charsetSelect = $('import-charset');
  const separatorSelect = $('import-separator');
  const headerRowInput = $('import-header-row');
  const ruleSelect = $('import-rule');
  const done = $('import-done');

  // The file chosen, the choices made for it, and the last preview of them.
  let file = null;
  let options = {};
  let shown = null;
  let previewFailed = false;
  // Previews answer in any order; only the latest one asked for is shown.
  let previewSerial = 0;
  // The preview asked for last, which an import waits for so that it does what was shown.
  let pendingPreview = Promise.resolve();
  let lastImport = null;

  $('import-close').addEventListener('click', () => dialog.close());

  function reset() {
    options = { duplicateRule: 'name' };
    shown = null;
    previewFailed = false;
    preview.hidden = true;
    $('import-confirm').hidden = true;
    done.hidden = true;
    lastImport = null;
  }

  function choose(chosen) {
    if (!chosen) return;
    reset();
    if (!IMPORTABLE.test(chosen.name)) {
      file = null;
      input.value = '';
      showMessage(message, tx('import.wrongType'), 'error');
      return;
    }
    file = chosen;
    showMessage(message, tx('import.chosen', chosen.name));
    runPreview();
  }

  function formOf(withOptions) {
    const form = new FormData();
    form.append('file', file, file.name);
    if (withOptions) form.append('options', JSON.stringify(withOptions));
    return form;
  }

  function runPreview() {
    pendingPreview = previewOnce();
    return pendingPreview;
  }

  async function previewOnce() {
    const serial = ++previewSerial;
    const asked = file;
    $('import-preview-state').textContent = t('import.previewing');
    try {
      const reply = await request('POST', '/api/customers/import/preview', {
        form: formOf(options),
      });
      if (serial !== previewSerial || asked !== file) return;
      shown = reply;
      previewFailed = false;
      renderPreview();
    } catch (error) {
      if (serial !== previewSerial || asked !== file) return;
      // The import itself then says what it makes of the file.
      shown = null;
      previewFailed = true;
      preview.hidden = true;
      $('import-confirm').hidden = true;
      showError(message, error);
    } finally {
      if (serial === previewSerial) $('import-preview-state').textContent = '';
    }
  }

  // The choices as the preview applied them, so that the import does exactly what it showed.
  function choicesShown() {
    const choices = {
      headerRow: shown.headerRow,
      mapping: shown.columns.map((column) => column.field),
      duplicateRule: options.duplicateRule ?? shown.duplicateRule,
      force: options.force ?? [],
    };
    if (shown.charset) choices.charset = shown.charset.chosen;
    if (shown.separator) choices.separator = shown.separator;
    return choices;
  }

  function rechoose(change) {
    options = { ...options, ...change };
    runPreview();
  }

  function renderOptions() {
    const csv = Boolean(shown.charset);
    $('import-csv-options').hidden = !csv;
    if (csv) {
      const { name, certainty, candidates = [] } = shown.charset;
      const names = [...new Set([shown.charset.chosen, name, ...candidates, ...CHARSETS])].filter(Boolean);
      charsetSelect.replaceChildren(...names.map((value) => h('option', { value }, value)));
      charsetSelect.value = shown.charset.chosen;
      showMessage(
        $('import-detected'),
        certainty === 'unsure' ? tx('import.charsetUnsure', name || '?') : tx('import.charsetFound', name, t(`import.certainty.${certainty}`)),
        certainty === 'unsure' ? 'error' : 'info',
      );
      separatorSelect.value = shown.separator;
    } else {
      showMessage($('import-detected'), '');
    }
    headerRowInput.value = String(shown.headerRow);
    const rules = [
      ['name', t('import.rule.name')],
      ...customerFields()
        .filter((key) => key !== 'customerName')
        .map((key) => [`name+${key}`, t('import.rule.nameAnd', fieldLabel(key))]),
      ['edition', t(editionRule())],
      ['none', t('import.rule.none')],
    ];
    ruleSelect.replaceChildren(...rules.map(([value, text]) => h('option', { value }, text)));
    ruleSelect.value = options.duplicateRule ?? shown.duplicateRule;
  }

  // One line per column of the file: its header, the field it fills (a menu), a sample value.
  function renderMapping() {
    const firstSample = shown.sample[0]?.fields ?? {};
    const taken = new Set(shown.columns.map((column) => column.field).filter(Boolean));
    $('import-mapping-rows').replaceChildren(
      ...shown.columns.map((column) => {
        const id = `import-column-${column.index}`;
        const choices = [
          h('option', { value: '' }, t('import.ignore')),
          ...customerFields().map((key) =>
            h('option', { value: key, disabled: taken.has(key) && key !== column.field }, fieldLabel(key)),
          ),
        ];
        const select = h('select', { id }, choices);
        select.value = column.field;
        select.addEventListener('change', () => {
          const mapping = shown.columns.map((c) => (c.index === column.index ? select.value : c.field));
          rechoose({ mapping });
        });
        const label = column.header || t('import.columnN', column.index + 1);
        return h(
          'tr',
          {},
          h('th', { scope: 'row' }, h('label', { for: id }, label)),
          h(
            'td',
            {},
            select,
            // How the server matched it; a column chosen here needs no note.
            column.match && column.match !== 'chosen'
              ? h('span', { class: 'hint' }, ` ${t(`import.match.${column.match}`)}`)
              : null,
          ),
          h('td', { class: 'sample' }, column.field ? firstSample[column.field] ?? '' : ''),
        );
      }),
    );
  }

  function renderSample() {
    const fields = shown.columns.map((column) => column.field).filter(Boolean);
    $('import-sample-head').replaceChildren(
      h('tr', {}, h('th', { scope: 'col' }, t('import.row')), fields.map((key) => h('th', { scope: 'col' }, fieldLabel(key)))),
    );
    $('import-sample-rows').replaceChildren(
      ...shown.sample.slice(0, SAMPLE_ROWS).map((sample) =>
        h('tr', {}, h('td', {}, String(sample.row)), fields.map((key) => h('td', {}, sample.fields[key] ?? ''))),
      ),
    );
  }

  // The rows that would not be stored, each with why; a duplicate can be taken in anyway.
  function renderSkipped() {
    const forced = new Set(options.force ?? []);
    const skipped = shown.rows.filter((row) => row.fate !== 'stored' || forced.has(row.row));
    $('import-skipped-summary').textContent = t('import.skippedRows', skipped.length);
    $('import-skipped').hidden = skipped.length === 0;
    $('import-skipped-rows').replaceChildren(
      ...skipped.slice(0, LISTED_SKIPS).map((row) => {
        const cells = [h('td', {}, String(row.row)), h('td', {}, forced.has(row.row) ? t('import.forced') : fateText(row))];
        if (row.fate === 'duplicate' || forced.has(row.row)) {
          const box = h('input', {
            'type': 'checkbox',
            'checked': forced.has(row.row),
            'aria-label': t('import.forceRow', row.row),
          });
          box.addEventListener('change', () => {
            const force = new Set(options.force ?? []);
            if (box.checked) force.add(row.row);
            else force.delete(row.row);
            rechoose({ force: [...force].sort((a, b) => a - b) });
          });
          cells.push(h('td', {}, h('label', {}, box, ` ${t('import.force')}`)));
        } else {
          cells.push(h('td'));
        }
        return h('tr', {}, cells);
      }),
    );
  }

  function renderCounts() {
    const { stored, duplicate, tooShort, empty, unreadable } = shown.counts;
    showMessage($('import-counts'), tx('import.wouldStore', stored, duplicate, tooShort + empty, unreadable));
  }

  function renderPreview() {
    $('import-confirm').hidden = !shown;
    if (!shown) return;
    preview.hidden = false;
    renderOptions();
    renderMapping();
    renderSample();
    renderSkipped();
    renderCounts();
  }

  input.addEventListener('change', () => choose(input.files[0]));
  drop.addEventListener('dragover', (event) => {
    event.preventDefault();
    drop.classList.add('dragging');
  });
  drop.addEventListener('dragleave', () => drop.classList.remove('dragging'));
  drop.addEventListener('drop', (event) => {
    event.preventDefault();
    drop.classList.remove('dragging');
    const dropped = event.dataTransfer.files;
    // The file box names the file just dropped, not one chosen before.
    if (dropped.length && IMPORTABLE.test(dropped[0].name)) input.files = dropped;
    choose(dropped[0]);
  });
  charsetSelect.addEventListener('change', () => rechoose({ charset: charsetSelect.value, mapping: undefined }));
  separatorSelect.addEventListener('change', () => rechoose({ separator: separatorSelect.value, mapping: undefined }));
  headerRowInput.addEventListener('change', () => {
    const row = Number.parseInt(headerRowInput.value, 10);
    if (Number.isInteger(row) && row >= 0) rechoose({ headerRow: row, mapping: undefined });
  });
  ruleSelect.addEventListener('change', () => rechoose({ duplicateRule: ruleSelect.value }));

  // The confirmation below the preview does what the upload button above it does.
  $('import-confirm').addEventListener('click', () => upload.click());
  let history = null;
  upload.addEventListener('click', async () => {
    if (!file) {
      showMessage(message, tx('import.noFile'), 'error');
      return;
    }
    showMessage(message, tx('import.busy', file.name));
    try {
      const reply = await whileBusy(upload, async () => {
        await pendingPreview;
        // Without a preview the import reads the file by the program's own rules, and says why
        // it cannot.
        const choices = shown && !previewFailed ? choicesShown() : null;
        // The toast undoes the import's change group: its import identifier, with choices.
        history = await import('./history.js');
        const group = history.newGroup();
        const answer = await request('POST', '/api/customers/import', { form: formOf(choices), group });
        return { ...answer, group: answer.importId ?? group, withChoices: Boolean(choices) };
      });
      showMessage(message, tx('import.result', reply.importedCount, reply.duplicateCount));
      lastImport = reply.importId ? reply : null;
      showDone();
      await onImported();
      if (reply.importedCount > 0) {
        history.showUndoToast(tx('import.undoToast', reply.importedCount), reply.group, onImported);
      }
      if (reply.withChoices) runPreview();
    } catch (error) {
      showError(message, error);
    }
  });

  function showDone() {
    done.hidden = !lastImport;
    if (!lastImport) return;
    const skipped = Object.values(lastImport.skipped ?? {}).reduce((sum, n) => sum + n, 0);
    $('import-report').disabled = skipped === 0;
    $('import-undo').disabled = lastImport.importedCount === 0;
    showMessage($('import-done-message'), tx('import.doneSkipped', skipped));
  }

  $('import-report').addEventListener('click', async (event) => {
    if (!lastImport) return;
    try {
      const text = await whileBusy(event.currentTarget, () =>
        request(
          'GET',
          `/api/imports/${encodeURIComponent(lastImport.importId)}/report.csv?lang=${encodeURIComponent(language())}`,
          { raw: true },
        ),
      );
      // The reader of the reply drops the byte-order mark that tells Excel the text is UTF-8.
      download(`import-${lastImport.importId}-skipped.csv`, `\uFEFF${text.replace(/^\uFEFF/, '')}`);
    } catch (error) {
      showError($('import-done-message'), error);
    }
  });

  $('import-undo').addEventListener('click', async (event) => {
    if (!lastImport) return;
    const undone = lastImport;
    try {
      const reply = await whileBusy(event.currentTarget, () =>
        request('POST', `/api/imports/${encodeURIComponent(undone.importId)}/undo`),
      );
      lastImport = null;
      done.hidden = true;
      showMessage(message, tx('import.undone', reply.removed, reply.kept));
      await onImported();
      if (file) runPreview();
    } catch (error) {
      showError($('import-done-message'), error);
    }
  });

  function render() {
    order.replaceChildren(...importColumns().map((name) => h('li', {}, fieldLabel(name))));
    separatorSelect.replaceChildren(
      ...SEPARATORS.map((value) => h('option', { value }, t(`import.separator.${SEPARATORS.indexOf(value)}`))),
    );
    if (shown) {
      separatorSelect.value = shown.separator ?? ',';
      renderPreview();
    }
  }

  reset();
  render();
  return { render, open: () => dialog.showModal() };
}
