// The customer import, in a dialog of its own: pick or drop an XLSX or CSV file and upload it;
// shows the column order that this edition of the server reads.
import { request } from './api.js';
import { importColumns } from './customers.js';
import { h, showError, showMessage, whileBusy } from './dom.js';
import { t, tx } from './i18n.js';

const IMPORTABLE = /\.(xlsx|csv)$/i;

// onImported() runs after every successful import, to refresh the list.
export function createImporter(edition, onImported) {
  const dialog = document.getElementById('import-dialog');
  const drop = document.getElementById('import-drop');
  const input = document.getElementById('import-file');
  const upload = document.getElementById('import-upload');
  const message = document.getElementById('import-message');
  const order = document.getElementById('import-order');
  let file = null;

  document.getElementById('customer-import').addEventListener('click', () => dialog.showModal());
  document.getElementById('import-close').addEventListener('click', () => dialog.close());

  function choose(chosen) {
    if (!chosen) return;
    if (!IMPORTABLE.test(chosen.name)) {
      file = null;
      input.value = '';
      showMessage(message, tx('import.wrongType'), 'error');
      return;
    }
    file = chosen;
    showMessage(message, tx('import.chosen', chosen.name));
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

  upload.addEventListener('click', async () => {
    if (!file) {
      showMessage(message, tx('import.noFile'), 'error');
      return;
    }
    const form = new FormData();
    form.append('file', file, file.name);
    showMessage(message, tx('import.busy', file.name));
    try {
      const reply = await whileBusy(upload, () =>
        request('POST', '/api/customers/import', { form }),
      );
      showMessage(message, tx('import.result', reply.importedCount, reply.duplicateCount));
      await onImported();
    } catch (error) {
      showError(message, error);
    }
  });

  function render() {
    order.replaceChildren(...importColumns(edition).map((name) => h('li', {}, t(`field.${name}`))));
  }

  render();
  return { render };
}
