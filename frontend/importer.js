// The customer import: pick or drop an XLSX or CSV file and upload it; shows the column order
// that this edition of the server reads.
import { request } from './api.js';
import { importColumns } from './customers.js';
import { h, showError, showMessage, whileBusy } from './dom.js';
import { t } from './i18n.js';

const IMPORTABLE = /\.(xlsx|csv)$/i;

// onImported() runs after every successful import, to refresh the list.
export function createImporter(edition, onImported) {
  const drop = document.getElementById('import-drop');
  const input = document.getElementById('import-file');
  const upload = document.getElementById('import-upload');
  const message = document.getElementById('import-message');
  const order = document.getElementById('import-order');
  let file = null;

  function choose(chosen) {
    if (!chosen) return;
    if (!IMPORTABLE.test(chosen.name)) {
      file = null;
      showMessage(message, t('import.wrongType'), 'error');
      return;
    }
    file = chosen;
    showMessage(message, t('import.chosen', chosen.name));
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
    choose(event.dataTransfer.files[0]);
  });

  upload.addEventListener('click', async () => {
    if (!file) {
      showMessage(message, t('import.noFile'), 'error');
      return;
    }
    const form = new FormData();
    form.append('file', file, file.name);
    showMessage(message, t('import.busy', file.name));
    try {
      const reply = await whileBusy(upload, () =>
        request('POST', '/api/customers/import', { form }),
      );
      showMessage(message, t('import.result', reply.importedCount, reply.duplicateCount));
      await onImported();
    } catch (error) {
      showMessage(message, '');
      showError(message, error);
    }
  });

  function render() {
    order.replaceChildren(...importColumns(edition).map((name) => h('li', {}, t(`field.${name}`))));
  }

  render();
  return { render };
}
