// A modal form for creating or editing one record. A form with changes asks before it closes
// (Escape, the cancel button, leaving the page), so nothing typed is lost by a slip.
import { refocus, rowFocus, showError, showMessage, whileBusy } from './dom.js';
import { t } from './i18n.js';

// The form dialogs open now, each with a test for unsaved changes.
const open = new Map();

window.addEventListener('beforeunload', (event) => {
  if ([...open.values()].some((changed) => changed())) event.preventDefault();
});

// Closes dialog unless it holds changes that the user wants to keep.
function closeAsked(dialog) {
  if (open.get(dialog)?.() && !window.confirm(t('discard'))) return;
  dialog.close();
}

// Opens dialog with title and the field wrappers. changed() tells whether the form holds unsaved
// changes. submit() runs on save; when it resolves the dialog closes, when it throws its message
// stays in the dialog beside the save button. Once closed, the focus goes back to what opened
// it, or to the same control of its row drawn anew, else to returnFocus() (the message line
// that tells what was done).
export function openFormDialog(dialog, { title, fields, changed, submit, returnFocus = () => null }) {
  const opener = document.activeElement;
  const openerRow = rowFocus(opener);
  const form = dialog.querySelector('form');
  const error = dialog.querySelector('.form-error');
  const save = form.querySelector('[type=submit]');
  dialog.querySelector('h2').textContent = title;
  dialog.querySelector('.fields').replaceChildren(...fields);
  showMessage(error, '');
  form.querySelector('[value=cancel]').onclick = () => closeAsked(dialog);
  // Escape goes through the same question; the browser's own cancel would close at once.
  dialog.onkeydown = (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    closeAsked(dialog);
  };
  // Other close requests (a phone's back gesture) ask the same way.
  dialog.oncancel = (event) => {
    event.preventDefault();
    closeAsked(dialog);
  };
  dialog.onclose = () => {
    open.delete(dialog);
    // The browser puts the focus back on the opener when it is still there; else it falls.
    setTimeout(() => refocus(openerRow, opener?.isConnected ? opener : returnFocus()));
  };
  // An error stays until the user changes something.
  form.oninput = (event) => {
    showMessage(error, '');
    event.target.removeAttribute('aria-invalid');
  };
  form.onsubmit = async (event) => {
    event.preventDefault();
    showMessage(error, '');
    try {
      await whileBusy(save, submit);
      open.delete(dialog);
      dialog.close();
    } catch (failure) {
      showError(error, failure);
    }
  };
  open.set(dialog, changed);
  dialog.showModal();
  dialog.querySelector('input, textarea')?.focus();
}
