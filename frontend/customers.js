// The customer list: one page at a time from the server, or a search over all customers;
// create, edit, delete and CSV export of the customers shown.
import { getAll, getPage, request } from './api.js';
import { download, toCsv } from './csv.js';
import { openFormDialog } from './dialog.js';
import { field, h, rowButton } from './dom.js';
import { t } from './i18n.js';
import { createRecordTable } from './table.js';
import { formatLocal } from './time.js';

// The nine text fields of a customer, in the record's own order.
export const CUSTOMER_FIELDS = [
  'customerName',
  'intendedProduct',
  'version',
  'description',
  'solution',
  'type',
  'module',
  'statusProgress',
  'reporter',
];
const MULTILINE_FIELDS = new Set(['description', 'solution']);
// server-basic keeps only these two of a new customer's fields.
const BASIC_CREATE_FIELDS = new Set(['customerName', 'intendedProduct']);
const SEARCH_DELAY_MS = 250;

// The import's column order: the full server puts the version second and the intended product
// last; the other editions follow the record's order.
export function importColumns(edition) {
  if (edition.name !== 'server') return CUSTOMER_FIELDS;
  const [name, product, ...rest] = CUSTOMER_FIELDS;
  return [name, ...rest, product];
}

// True when each of words (lower case) appears in some text field of customer.
function matches(customer, words) {
  const text = CUSTOMER_FIELDS.map((name) => customer[name])
    .join('\n')
    .toLocaleLowerCase();
  return words.every((word) => text.includes(word));
}

const customerPath = (customer) => `/api/customers/${encodeURIComponent(customer.id)}`;

export function createCustomerView(edition) {
  const dialog = document.getElementById('customer-dialog');
  const search = document.getElementById('customer-search');
  let words = [];
  // Every customer, read once per search and dropped after any change.
  let everyone = null;

  async function searchPage(page, pageSize) {
    everyone ??= await getAll('customers', 'customers');
    const found = everyone.filter((customer) => matches(customer, words));
    const start = (page - 1) * pageSize;
    const records = found.slice(start, start + pageSize);
    return {
      records,
      page,
      pageSize,
      total: found.length,
      totalPages: Math.ceil(found.length / pageSize),
    };
  }

  async function fetchPage(page, pageSize) {
    if (words.length) return searchPage(page, pageSize);
    const reply = await getPage('customers', page, pageSize);
    return { ...reply, records: reply.customers };
  }

  function row(customer) {
    const name = customer.customerName;
    const cells = CUSTOMER_FIELDS.map((key) => {
      const kind = MULTILINE_FIELDS.has(key) ? 'long' : null;
      return h('td', { 'data-label': t(`field.${key}`), 'class': kind }, customer[key]);
    });
    const created = formatLocal(customer.createdAt);
    return h(
      'tr',
      { 'data-id': customer.id },
      cells,
      h('td', { 'data-label': t('field.createdAt'), 'class': 'time' }, created),
      h(
        'td',
        { class: 'row-actions' },
        rowButton(t('edit'), t('editNamed', name), () => openForm(customer)),
        rowButton(
          t('delete'),
          t('deleteNamed', name),
          (button) => remove(customer, button),
          'danger',
        ),
      ),
    );
  }

  const table = createRecordTable({
    prefix: 'customer',
    fetchPage,
    row,
    headings: () => [
      ...CUSTOMER_FIELDS.map((name) => t(`field.${name}`)),
      t('field.createdAt'),
      t('actions'),
    ],
    emptyText: () => t(words.length ? 'customers.noMatch' : 'customers.empty'),
  });

  // The list has changed: a search must read it again.
  function reload() {
    everyone = null;
    return table.load();
  }

  let searchTimer;
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      words = search.value.toLocaleLowerCase().split(/\s+/).filter(Boolean);
      if (!words.length) everyone = null;
      table.toFirstPage();
      table.load();
    }, SEARCH_DELAY_MS);
  });
  document.getElementById('customer-new').addEventListener('click', () => openForm(null));
  document.getElementById('customer-export').addEventListener('click', exportShown);

  function openForm(customer) {
    const controls = {};
    const wrappers = CUSTOMER_FIELDS.map((name) => {
      const { control, wrapper } = field('customer', name, t(`field.${name}`), {
        multiline: MULTILINE_FIELDS.has(name),
        value: customer?.[name] ?? '',
      });
      controls[name] = control;
      return wrapper;
    });
    // The controls' own first values, so that a text the control rewrote (line ends in a
    // textarea) counts as unchanged.
    const initial = Object.fromEntries(CUSTOMER_FIELDS.map((name) => [name, controls[name].value]));
    openFormDialog(dialog, {
      title: t(customer ? 'customers.editTitle' : 'customers.createTitle'),
      fields: wrappers,
      submit: async () => {
        const values = Object.fromEntries(
          CUSTOMER_FIELDS.map((name) => [name, controls[name].value]),
        );
        if (!customer) {
          await create(values);
          table.say(t('customers.created', values.customerName));
        } else {
          const changes = Object.entries(values).filter(([name, value]) => value !== initial[name]);
          if (!changes.length) {
            table.say(t('noChanges'));
            return;
          }
          await request('PUT', customerPath(customer), { body: Object.fromEntries(changes) });
          table.say(t('customers.saved', values.customerName));
        }
        await reload();
      },
    });
  }

  // server-basic stores only the name and intended product of a new customer, so the other
  // fields follow in a change to the new record.
  async function create(values) {
    const created = await request('POST', '/api/customers', { body: values });
    if (edition.name !== 'server-basic') return;
    const rest = Object.entries(values).filter(
      ([name, value]) => value && !BASIC_CREATE_FIELDS.has(name),
    );
    if (!rest.length) return;
    const stored = created?.id ? created : await lastInFileOrder();
    await request('PUT', customerPath(stored), { body: Object.fromEntries(rest) });
  }

  // server-basic lists customers in file order, where a new one is last.
  async function lastInFileOrder() {
    const { total } = await getPage('customers', 1, 1);
    const { customers } = await getPage('customers', total, 1);
    return customers[0];
  }

  function remove(customer, button) {
    if (!window.confirm(t('customers.confirmDelete', customer.customerName))) return;
    table.act(
      button,
      async () => {
        await request('DELETE', customerPath(customer));
        everyone = null;
      },
      t('customers.deleted', customer.customerName),
    );
  }

  // The shown customers in the import's column order, so that the file imports again; the
  // creation time goes last, past the columns that the import reads.
  function exportShown() {
    const shown = table.records();
    if (!shown.length) {
      table.say(t('customers.nothingToExport'), 'error');
      return;
    }
    const columns = importColumns(edition);
    const rows = [
      [...columns.map((name) => t(`field.${name}`)), t('field.createdAt')],
      ...shown.map((customer) => [
        ...columns.map((name) => customer[name]),
        formatLocal(customer.createdAt),
      ]),
    ];
    const stamp = formatLocal(new Date().toISOString()).replace(/\D/g, '');
    download(`customers-${stamp}.csv`, toCsv(rows));
    table.say(t('customers.exported', shown.length));
  }

  return { load: table.load, reload, render: table.render };
}
