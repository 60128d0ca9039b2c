// The view of a record type that has no view of its own: its records a page at a time from the
// server, with create, edit and delete, all built from the type's description (schema.js).
import { getPage, request } from './api.js';
import { openFormDialog } from './dialog.js';
import { field, h, rowButton } from './dom.js';
import { language, t, tx } from './i18n.js';
import { createRecordTable } from './table.js';
import { formatLocal } from './time.js';
import { label, recordType, textKeys } from './schema.js';

// The type's name in the language shown.
export const typeLabel = (name) => recordType(name).labels[language()] || name;

// Adds the view's section to the page and its form dialog to the document.
export function createRecordView(name) {
  const type = recordType(name);
  const prefix = `record-${name}`;
  const path = (record) => `/api/${name}/${encodeURIComponent(record.id)}`;
  const fields = textKeys(name);
  const title = h('h2', { id: `${name}-title` });
  const create = h('button', { type: 'button', id: `${prefix}-new`, class: 'primary' });
  document.getElementById('main').append(
    h(
      'section',
      { 'id': name, 'class': 'view', 'aria-labelledby': `${name}-title`, 'hidden': true },
      title,
      h('div', { class: 'toolbar' }, h('div', { class: 'buttons' }, create)),
      h('p', { id: `${prefix}-message`, class: 'message', role: 'status' }),
      h('div', { id: `${prefix}-pager` }),
      h('div', { class: 'table-wrap' }, h('table', { id: `${prefix}-table`, class: 'records' }, h('thead'), h('tbody'))),
    ),
  );
  const dialog = h(
    'dialog',
    { 'aria-labelledby': `${prefix}-dialog-title` },
    h(
      'form',
      { method: 'dialog', novalidate: true },
      h('h2', { id: `${prefix}-dialog-title` }),
      h('div', { class: 'fields' }),
      h('p', { class: 'message form-error', role: 'alert' }),
      h(
        'div',
        { class: 'dialog-actions' },
        h('button', { type: 'button', value: 'cancel' }, t('cancel')),
        h('button', { type: 'submit', class: 'primary' }, t('save')),
      ),
    ),
  );
  document.body.append(dialog);

  // A record is named by its first text.
  const nameOf = (record) => record[fields[0]] || '—';

  const table = createRecordTable({
    prefix,
    fetchPage: async (page, pageSize) => {
      const reply = await getPage(name, page, pageSize);
      return { ...reply, records: reply[type.listKey] ?? [] };
    },
    columns: () => [
      ...[...fields, 'createdAt'].map((key) => ({ key, label: label(name, key) })),
      { label: t('actions') },
    ],
    row: (record) =>
      h(
        'tr',
        { 'data-id': record.id },
        fields.map((key) => h('td', { 'data-label': label(name, key) }, record[key] ?? '')),
        h('td', { 'data-label': label(name, 'createdAt'), 'class': 'time' }, formatLocal(record.createdAt)),
        h(
          'td',
          { class: 'row-actions' },
          rowButton(t('edit'), t('editNamed', nameOf(record)), () => openForm(record)),
          rowButton(t('delete'), t('deleteNamed', nameOf(record)), (button) => remove(record, button), 'danger'),
        ),
      ),
    emptyText: () => t('records.empty'),
  });

  function openForm(record) {
    const controls = {};
    const wrappers = fields.map((key) => {
      const { control, wrapper } = field(prefix, key, label(name, key), { value: record?.[key] ?? '' });
      controls[key] = control;
      return wrapper;
    });
    const initial = Object.fromEntries(fields.map((key) => [key, controls[key].value]));
    const changes = () =>
      Object.fromEntries(fields.filter((key) => controls[key].value !== initial[key]).map((key) => [key, controls[key].value]));
    openFormDialog(dialog, {
      title: t(record ? 'edit' : 'records.new'),
      fields: wrappers,
      changed: () => Object.keys(changes()).length > 0,
      submit: async () => {
        const body = changes();
        if (record && !Object.keys(body).length) {
          table.say(tx('noChanges'));
          return;
        }
        await request(record ? 'PUT' : 'POST', record ? path(record) : `/api/${name}`, { body });
        table.say(tx('records.saved'));
        await table.load();
      },
    });
  }

  async function remove(record, button) {
    if (!window.confirm(t('records.confirmDelete', nameOf(record)))) return;
    await table.act(button, () => request('DELETE', path(record)), tx('records.deleted', nameOf(record)));
  }

  create.addEventListener('click', () => openForm(null));

  function render() {
    title.textContent = typeLabel(name);
    create.textContent = t('records.new');
    table.render();
  }
  render();

  return {
    load: () => {
      render();
      return table.load();
    },
    render,
  };
}
