// The customer list: one page at a time from the server, or a search over all customers;
// create, edit, delete and CSV export of the customers shown.
import { getAll, getPage, request } from './api.js';
import { download, toCsv } from './csv.js';
import { openFormDialog } from './dialog.js';
import { field, h, showError, showMessage, whileBusy } from './dom.js';
import { t } from './i18n.js';
import { createPager } from './pager.js';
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

// The import's column order: the full server puts the version second and the intended product
// last; the other editions follow the record's order.
export function importColumns(edition) {
  if (edition.name !== 'server') return CUSTOMER_FIELDS;
  return [
    'customerName',
    'version',
    'description',
    'solution',
    'type',
    'module',
    'statusProgress',
    'reporter',
    'intendedProduct',
  ];
}

// True when each of words (lower case) appears in some text field of customer.
function matches(customer, words) {
  const text = CUSTOMER_FIELDS.map((name) => customer[name])
    .join('\n')
    .toLocaleLowerCase();
  return words.every((word) => text.includes(word));
}

const SEARCH_DELAY_MS = 250;

export function createCustomerView(edition) {
  const table = document.getElementById('customer-table');
  const message = document.getElementById('customer-message');
  const search = document.getElementById('customer-search');
  const dialog = document.getElementById('customer-dialog');
  let page = 1;
  let pageSize = 10;
  let words = [];
  // null until the first page arrives.
  let shown = null;
  // Every customer, read once per search and dropped after any change.
  let everyone = null;
  // Only the latest of overlapping loads may fill the table.
  let loadTicket = 0;

  const pager = createPager(
    document.getElementById('customer-pager'),
    'customer',
    (nextPage, nextSize) => {
      page = nextPage;
      pageSize = nextSize;
      load();
    },
  );

  let searchTimer;
  search.addEventListener('input', () => {
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => {
      words = search.value.toLocaleLowerCase().split(/\s+/).filter(Boolean);
      if (!words.length) everyone = null;
      page = 1;
      load();
    }, SEARCH_DELAY_MS);
  });
  document.getElementById('customer-new').addEventListener('click', () => openForm(null));
  renderHead();
  renderRows();
  document.getElementById('customer-export').addEventListener('click', exportShown);

  async function searchPage() {
    everyone ??= await getAll('customers', 'customers');
    const found = everyone.filter((customer) => matches(customer, words));
    const start = (page - 1) * pageSize;
    return {
      customers: found.slice(start, start + pageSize),
      page,
      pageSize,
      total: found.length,
      totalPages: Math.ceil(found.length / pageSize),
    };
  }

  async function load() {
    const ticket = ++loadTicket;
    table.setAttribute('aria-busy', 'true');
    try {
      const reply = words.length ? await searchPage() : await getPage('customers', page, pageSize);
      if (ticket !== loadTicket) return;
      // A page past the end, as after deleting the last customer of the last page.
      if (!reply.customers.length && reply.totalPages && page > reply.totalPages) {
        page = reply.totalPages;
        await load();
        return;
      }
      shown = reply.customers;
      pager.update(reply);
      renderRows();
    } catch (error) {
      if (ticket === loadTicket) showError(message, error);
    } finally {
      if (ticket === loadTicket) table.removeAttribute('aria-busy');
    }
  }

  // The list has changed: searches must read it again.
  function reload() {
    everyone = null;
    return load();
  }

  function renderHead() {
    const labels = [
      ...CUSTOMER_FIELDS.map((name) => t(`field.${name}`)),
      t('field.createdAt'),
      t('actions'),
    ];
    table.tHead.replaceChildren(
      h(
        'tr',
        {},
        labels.map((label) => h('th', { scope: 'col' }, label)),
      ),
    );
  }

  function renderRows() {
    if (!shown?.length) {
      const text = !shown
        ? t('loading')
        : words.length
          ? t('customers.noMatch')
          : t('customers.empty');
      table.tBodies[0].replaceChildren(
        h('tr', { class: 'empty' }, h('td', { colspan: CUSTOMER_FIELDS.length + 2 }, text)),
      );
      return;
    }
    table.tBodies[0].replaceChildren(
      ...shown.map((customer) => {
        const name = customer.customerName;
        const edit = h(
          'button',
          {
            'type': 'button',
            'aria-label': t('editNamed', name),
            'onclick': () => openForm(customer),
          },
          t('edit'),
        );
        const remove = h(
          'button',
          { 'type': 'button', 'class': 'danger', 'aria-label': t('deleteNamed', name) },
          t('delete'),
        );
        remove.addEventListener('click', () => removeCustomer(customer, remove));
        return h(
          'tr',
          { 'data-id': customer.id },
          CUSTOMER_FIELDS.map((key) =>
            h(
              'td',
              {
                'data-label': t(`field.${key}`),
                'class': MULTILINE_FIELDS.has(key) ? 'long' : null,
              },
              customer[key],
            ),
          ),
          h(
            'td',
            { 'data-label': t('field.createdAt'), 'class': 'time' },
            formatLocal(customer.createdAt),
          ),
          h('td', { class: 'row-actions' }, edit, remove),
        );
      }),
    );
  }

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
        if (customer) {
          const changes = Object.fromEntries(
            Object.entries(values).filter(([name, value]) => value !== initial[name]),
          );
          if (!Object.keys(changes).length) {
            showMessage(message, t('noChanges'));
            return;
          }
          await request('PUT', `/api/customers/${encodeURIComponent(customer.id)}`, {
            body: changes,
          });
          showMessage(message, t('customers.saved', values.customerName));
        } else {
          await createCustomer(values);
          showMessage(message, t('customers.created', values.customerName));
        }
        await reload();
      },
    });
  }

  // server-basic stores only the name and intended product of a new customer, so the other
  // fields follow in a change to the new record.
  async function createCustomer(values) {
    const { json: created } = await request('POST', '/api/customers', { body: values });
    if (edition.name !== 'server-basic') return;
    const rest = Object.fromEntries(
      Object.entries(values).filter(([name, value]) => value && !BASIC_CREATE_FIELDS.has(name)),
    );
    if (!Object.keys(rest).length) return;
    const id = created?.id || (await lastInFileOrder()).id;
    await request('PUT', `/api/customers/${encodeURIComponent(id)}`, { body: rest });
  }

  // server-basic lists customers in file order, where a new one is last.
  async function lastInFileOrder() {
    const { total } = await getPage('customers', 1, 1);
    const { customers } = await getPage('customers', total, 1);
    return customers[0];
  }

  async function removeCustomer(customer, button) {
    showMessage(message, '');
    if (!window.confirm(t('customers.confirmDelete', customer.customerName))) return;
    try {
      await whileBusy(button, () =>
        request('DELETE', `/api/customers/${encodeURIComponent(customer.id)}`),
      );
      showMessage(message, t('customers.deleted', customer.customerName));
      await reload();
    } catch (error) {
      showError(message, error);
    }
  }

  // The shown customers in the import's column order, so that the file imports again; the
  // creation time goes last, past the columns that the import reads.
  function exportShown() {
    if (!shown?.length) {
      showMessage(message, t('customers.nothingToExport'), 'error');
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
    showMessage(message, t('customers.exported', shown.length));
  }

  return {
    load,
    reload,
    // Redraws every text after a change of language.
    render() {
      pager.render();
      renderHead();
      renderRows();
    },
  };
}
