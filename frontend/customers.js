// The customer list: one page at a time from the server, or, for a search, filter or order,
// the whole list held in the page; create, edit and delete, one or many at a time, and export of
// all customers or all results as CSV or XLSX.
import { readAddress, readPosition, writeAddress, writePosition } from './address.js';
import { getPage, newGroup, request } from './api.js';
import { createCollection } from './collection.js';
import { download, toCsv } from './csv.js';
import { openFormDialog } from './dialog.js';
import { failure, field, filterSelect, h, rowButton } from './dom.js';
import { t, tx } from './i18n.js';
import { nextOrder, pageOf, readOrder, sortList, valuesOf, writeOrder } from './listing.js';
import { label, memberOf, recordType, textKeys } from './schema.js';
import { createRecordTable } from './table.js';
import { formatLocal } from './time.js';
import { toXlsx } from './xlsx.js';

// The text fields of a customer a person enters, in the record's own order.
export const customerFields = () => textKeys('customers');
export const fieldLabel = (key) => label('customers', key);
const multiline = (key) => Boolean(memberOf('customers', key)?.multiline);
// The filters: address parameter and customer member.
const filtersOf = () => recordType('customers').filters.map(({ param, key }) => [param, key]);
// The toast that takes back a change (history.js, loaded when first needed).
export const showUndoToast = (...args) =>
  import('./history.js').then((history) => history.showUndoToast(...args));

// The import's column order, as the edition reads the columns of a file without header names.
export const importColumns = () => recordType('customers').importColumns;

export const customerPath = (customer) => `/api/customers/${encodeURIComponent(customer.id)}`;

// The lower-case text of a customer's fields that a search looks in, made once per record.
const searchTexts = new WeakMap();
function searchText(customer) {
  let text = searchTexts.get(customer);
  if (text === undefined) {
    text = customerFields().map((name) => customer[name])
      .join('\n')
      .toLocaleLowerCase();
    searchTexts.set(customer, text);
  }
  return text;
}

// A cell of a text that may be long: a few lines, with a button that shows it whole.
function textCell(key, text, label) {
  const cell = h('td', { 'data-label': label, 'class': multiline(key) ? 'long' : 'short' });
  const value = h('div', { class: 'clamp' }, text);
  cell.append(value);
  if (multiline(key) && (text.length > 80 || text.split('\n').length > 3)) {
    const toggle = h('button', { 'type': 'button', 'class': 'more', 'aria-expanded': 'false' }, t('more'));
    toggle.addEventListener('click', () => {
      const open = cell.classList.toggle('open');
      toggle.setAttribute('aria-expanded', String(open));
      toggle.textContent = t(open ? 'less' : 'more');
    });
    cell.append(toggle);
  } else if (!multiline(key) && text) {
    cell.title = text;
  }
  return cell;
}

export function createCustomerView() {
  const dialog = document.getElementById('customer-dialog');
  const search = document.getElementById('customer-search');
  const filterBox = document.getElementById('customer-filters');
  const bulkBar = document.getElementById('customer-bulk');
  const customers = createCollection('customers', 'customers', () => !recordType('customers').latestFirst);
  // What the list shows: search words, filter values (null for all) and order.
  let words = [];
  const FILTERS = filtersOf();
  const filters = Object.fromEntries(FILTERS.map(([param]) => [param, null]));
  let order = null;
  // Identifiers of the selected customers, kept across pages and searches.
  const selected = new Set();
  let deleting = false;
  // The follow-up view, where the server keeps follow-ups: a customer's go with it on request.
  let followUps = null;

  const narrowed = () => words.length || FILTERS.some(([param]) => filters[param] !== null);
  // Without a search, filter or order the server's own pages serve.
  const wholeListNeeded = () => narrowed() || order;

  function refine(list) {
    const kept = list.filter(
      (customer) =>
        FILTERS.every(([param, key]) => filters[param] === null || customer[key] === filters[param]) &&
        (!words.length || words.every((word) => searchText(customer).includes(word))),
    );
    return sortList(narrowed() ? kept : list, order, ['createdAt']);
  }

  // Every customer the list shows now, over all pages.
  async function results() {
    return refine(await customers.current());
  }

  async function fetchPage(page, pageSize) {
    if (wholeListNeeded()) return pageOf(await results(), page, pageSize);
    const reply = await getPage('customers', page, pageSize);
    return { ...reply, records: reply.customers };
  }

  function row(customer) {
    const name = customer.customerName;
    const check = h('input', {
      'type': 'checkbox',
      'class': 'select',
      'aria-label': t('select.row', name),
      'checked': selected.has(customer.id),
      'onchange': () => {
        if (check.checked) selected.add(customer.id);
        else selected.delete(customer.id);
        renderBulk();
      },
    });
    const cells = customerFields().map((key) => textCell(key, customer[key] ?? '', fieldLabel(key)));
    cells[0].firstChild.replaceChildren(
      h('a', { href: `#customer?id=${encodeURIComponent(customer.id)}` }, name || '—'),
    );
    return h(
      'tr',
      { 'data-id': customer.id },
      h('td', { class: 'pick' }, check),
      cells,
      h('td', { 'data-label': fieldLabel('createdAt'), 'class': 'time' }, formatLocal(customer.createdAt)),
      h(
        'td',
        { class: 'row-actions' },
        rowButton(t('edit'), t('editNamed', name), () => openForm(customer)),
        rowButton(t('delete'), t('deleteNamed', name), (button) => remove(customer, button), 'danger'),
      ),
    );
  }

  const pageCheck = h('input', {
    'type': 'checkbox',
    'onchange': () => {
      for (const customer of table.records()) {
        if (pageCheck.checked) selected.add(customer.id);
        else selected.delete(customer.id);
      }
      table.renderRows();
      renderBulk();
    },
  });

  const table = createRecordTable({
    prefix: 'customer',
    fetchPage,
    row: (customer) => row(customer),
    columns: () => [
      { head: () => pageCheck, className: 'pick' },
      ...[...customerFields(), 'createdAt'].map((key) => ({
        key,
        label: fieldLabel(key),
        sortable: memberOf('customers', key).sortable,
      })),
      { label: t('actions') },
    ],
    emptyText: () => t(narrowed() ? 'customers.noMatch' : 'customers.empty'),
    sorting: () => order,
    onSort: (key) => {
      order = nextOrder(order, key);
      table.moveTo(1);
      show({ searching: true });
    },
    onMove: () => remember(),
    onShown: () => renderBulk(),
  });

  // The settings in the address; typing in the search box replaces the entry instead of adding
  // one per key.
  function remember({ replace = false } = {}) {
    const params = new URLSearchParams();
    if (search.value.trim()) params.set('q', search.value.trim());
    for (const [param] of FILTERS) if (filters[param] !== null) params.set(param, filters[param]);
    if (order) params.set('sort', writeOrder(order));
    writePosition(params, table.position());
    writeAddress('customers', params, { replace });
  }

  function show({ searching = false } = {}) {
    remember();
    renderFilters();
    table.render();
    renderBulk();
    return table.load({ searching });
  }

  // Shows the list as the address describes it.
  function load() {
    const { params } = readAddress();
    search.value = params.get('q') ?? '';
    words = wordsOf(search.value);
    for (const [param] of FILTERS) filters[param] = params.get(param);
    order = readOrder(params.get('sort'));
    const { page, pageSize } = readPosition(params);
    table.moveTo(page, pageSize);
    renderFilters();
    table.render();
    renderBulk();
    const shown = table.load({ searching: wholeListNeeded() });
    // Read in the background: the filters offer its values and a first search needs no wait.
    shown.then(() => customers.current()).catch(() => {});
    return shown;
  }

  const wordsOf = (text) => text.toLocaleLowerCase().split(/\s+/).filter(Boolean);

  // Every key starts a new search: the list read for the one before is shared, never read twice,
  // and a result that is overtaken is never shown.
  search.addEventListener('input', () => {
    words = wordsOf(search.value);
    table.moveTo(1);
    remember({ replace: true });
    table.load({ searching: wholeListNeeded() });
  });

  function renderFilters() {
    const list = customers.held() ?? [];
    filterBox.replaceChildren(
      ...FILTERS.map(([param, key]) => {
        const choices = valuesOf(list, key);
        if (filters[param] !== null && !choices.includes(filters[param])) choices.push(filters[param]);
        return filterSelect(
          `customer-filter-${param}`,
          fieldLabel(key),
          choices,
          filters[param],
          (value) => {
            filters[param] = value;
            table.moveTo(1);
            show({ searching: true });
          },
          { allLabel: t('filter.all'), noneLabel: t('filter.none') },
        );
      }),
    );
  }
  customers.onRead(renderFilters);
  // The search texts are made once the list is in, so that the first search need not wait.
  customers.onRead((list) => setTimeout(() => list.forEach(searchText)));

  // The selection bar: how many are chosen, choose all results, delete them with progress.
  function renderBulk(progress) {
    const total = table.reply()?.total ?? 0;
    const parts = [];
    if (narrowed() && total > table.records().length && !deleting) {
      parts.push(
        h('button', { type: 'button', onclick: selectAllResults }, t('select.all', total)),
      );
    }
    if (selected.size) {
      parts.unshift(h('span', { class: 'count' }, t('select.count', selected.size)));
      if (!deleting) {
        parts.push(
          h('button', { type: 'button', class: 'danger', onclick: removeSelected }, t('bulk.delete')),
          h('button', { type: 'button', onclick: clearSelection }, t('select.none')),
        );
      }
    }
    if (progress) {
      parts.push(
        h('progress', { max: progress.total, value: progress.done }),
        h('span', { role: 'status' }, t('bulk.progress', progress.done, progress.total)),
      );
    }
    bulkBar.replaceChildren(...parts);
    bulkBar.hidden = !parts.length;
    const shown = table.records();
    pageCheck.checked = shown.length > 0 && shown.every((customer) => selected.has(customer.id));
    pageCheck.setAttribute('aria-label', t('select.page'));
  }

  async function selectAllResults() {
    for (const customer of await results()) selected.add(customer.id);
    table.renderRows();
    renderBulk();
  }

  function clearSelection() {
    selected.clear();
    table.renderRows();
    renderBulk();
  }

  // Deletes the selected customers in one request (and their follow-ups, when the user wants);
  // the toast offers to take it back.
  async function removeSelected() {
    const ids = [...selected];
    if (!window.confirm(t('bulk.confirm', ids.length))) return;
    const withFollowUps = followUps !== null && window.confirm(t('bulk.deleteFollowUps'));
    deleting = true;
    table.say('');
    renderBulk({ done: 0, total: ids.length });
    const group = newGroup();
    try {
      const reply = await request('POST', '/api/bulk/delete', {
        body: { type: 'customers', ids, followups: withFollowUps },
        group,
      });
      for (const id of ids) selected.delete(id);
      const said = tx('bulk.done', reply.deleted, ids.length - reply.deleted);
      table.say(said);
      showUndoToast(said, group, () => reload());
    } catch (error) {
      table.say(error.text, 'error');
    }
    deleting = false;
    customers.changed();
    await table.load();
    renderBulk();
  }

  document.getElementById('customer-new').addEventListener('click', () => openForm(null));
  document.getElementById('customer-export-csv').addEventListener('click', (event) =>
    exportAll(event.target, 'csv'),
  );
  document.getElementById('customer-export-xlsx').addEventListener('click', (event) =>
    exportAll(event.target, 'xlsx'),
  );

  // Opens the form for customer (null for a new one); done() runs after a save.
  function openForm(customer, done = () => reload()) {
    const controls = {};
    const fields = customerFields();
    const wrappers = fields.map((name) => {
      const { control, wrapper } = field('customer', name, fieldLabel(name), {
        multiline: multiline(name),
        value: customer?.[name] ?? '',
      });
      controls[name] = control;
      return wrapper;
    });
    // The controls' own first values, so that a text the control rewrote (line ends in a
    // textarea) counts as unchanged.
    const initial = Object.fromEntries(fields.map((name) => [name, controls[name].value]));
    const values = () =>
      Object.fromEntries(
        fields.map((name) => {
          const value = controls[name].value;
          return [name, name === 'customerName' ? value.trim() : value];
        }),
      );
    const changes = () =>
      Object.entries(values()).filter(([name, value]) => value !== initial[name]);
    openFormDialog(dialog, {
      title: t(customer ? 'customers.editTitle' : 'customers.createTitle'),
      fields: wrappers,
      changed: () => fields.some((name) => controls[name].value !== initial[name]),
      submit: async () => {
        const entered = values();
        if (!entered.customerName) {
          controls.customerName.setAttribute('aria-invalid', 'true');
          controls.customerName.focus();
          throw failure(tx('customers.nameRequired'));
        }
        if (!customer) {
          await create(entered);
          table.say(tx('customers.created', entered.customerName));
        } else {
          const changed = changes();
          if (!changed.length) {
            table.say(tx('noChanges'));
            return;
          }
          const group = newGroup();
          await request('PUT', customerPath(customer), { body: Object.fromEntries(changed), group });
          table.say(tx('customers.saved', entered.customerName));
          showUndoToast(tx('customers.saved', entered.customerName), group, async () => {
            customers.changed();
            await done();
          });
        }
        customers.changed();
        await done();
      },
    });
  }

  // An edition that stores only some fields of a new customer (server-basic: the name and
  // intended product) gets the others in a change to the new record.
  async function create(values) {
    const created = await request('POST', '/api/customers', { body: values });
    const kept = new Set(recordType('customers').creationMembers);
    const rest = Object.entries(values).filter(([name, value]) => value && !kept.has(name));
    if (!rest.length) return;
    const stored = created?.id ? created : await lastInFileOrder();
    await request('PUT', customerPath(stored), { body: Object.fromEntries(rest) });
  }

  // An edition that lists customers in file order (server-basic) has a new one last.
  async function lastInFileOrder() {
    const { total } = await getPage('customers', 1, 1);
    const { customers: last } = await getPage('customers', total, 1);
    return last[0];
  }

  // Deletes customer after asking, and its follow-ups too when it has some and the user wants;
  // done() runs after the deletion, and the toast offers to take it back.
  async function remove(customer, button, done = () => {}) {
    if (!window.confirm(t('customers.confirmDelete', customer.customerName))) return false;
    const related = followUps ? await followUps.followUpsOf(customer.customerName) : [];
    const withFollowUps =
      related.length > 0 && window.confirm(t('customers.deleteFollowUps', related.length));
    const group = newGroup();
    const said = tx('customers.deleted', customer.customerName);
    const deleted = await table.act(
      button,
      async () => {
        if (withFollowUps) {
          await request('POST', '/api/bulk/delete', {
            body: { type: 'customers', ids: [customer.id], followups: true },
            group,
          });
        } else {
          await request('DELETE', customerPath(customer), { group });
        }
        customers.changed();
        selected.delete(customer.id);
      },
      said,
    );
    if (deleted) showUndoToast(said, group, () => reload());
    await done();
    return true;
  }

  // The list has changed: a search must read it again.
  function reload() {
    customers.changed();
    return table.load();
  }

  // Every customer the list shows (all of them without a search or filter), in the import's
  // column order so that the file imports again; the creation time follows, past the columns
  // that the import reads, and then the extension fields that some customer of the list holds.
  async function exportAll(button, kind) {
    table.say(tx('customers.exporting'));
    button.disabled = true;
    try {
      const list = await results();
      if (!list.length) {
        table.say(tx('customers.nothingToExport'), 'error');
        return;
      }
      const columns = importColumns();
      const others = customerFields().filter(
        (name) => !columns.includes(name) && list.some((customer) => customer[name]),
      );
      const rows = [
        [...columns.map(fieldLabel), fieldLabel('createdAt'), ...others.map(fieldLabel)],
        ...list.map((customer) => [
          ...columns.map((name) => customer[name]),
          formatLocal(customer.createdAt),
          ...others.map((name) => customer[name] ?? ''),
        ]),
      ];
      const stamp = formatLocal(new Date().toISOString()).replace(/\D/g, '');
      const content = kind === 'csv' ? toCsv(rows) : await toXlsx(rows, t('customers.sheet'));
      download(`customers-${stamp}.${kind}`, content);
      table.say(tx('customers.exported', list.length));
    } catch (error) {
      table.say(error.text ?? error.message, 'error');
    } finally {
      button.disabled = false;
    }
  }

  function render() {
    renderFilters();
    table.render();
    renderBulk();
  }

  return {
    load,
    reload,
    render,
    collection: customers,
    openForm,
    remove,
    useFollowUps: (view) => {
      followUps = view;
    },
  };
}
