// A modal form for creating or editing one record.
import { showError, showMessage, whileBusy } from './dom.js';

// Opens dialog with title and the field wrappers. submit() runs on save; when it resolves the
// dialog closes, when it throws its message stays in the dialog beside the save button.
export function openFormDialog(dialog, { title, fields, submit }) {
  const form = dialog.querySelector('form');
  const error = dialog.querySelector('.form-error');
  const save = form.querySelector('[type=submit]');
  dialog.querySelector('h2').textContent = title;
  dialog.querySelector('.fields').replaceChildren(...fields);
  showMessage(error, '');
  form.querySelector('[value=cancel]').onclick = () => dialog.close();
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
      dialog.close();
    } catch (failure) {
      // After a 401 the login screen is up; the dialog must not cover it.
      if (failure.status === 401) dialog.close();
      else showError(error, failure);
    }
  };
  dialog.showModal();
  dialog.querySelector('input, textarea')?.focus();
}
