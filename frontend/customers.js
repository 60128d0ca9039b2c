// The customer list: one page at a time from the server, which searches, filters and orders
// all customers; create, edit and delete, one or many at a time, and export of all customers or
// all results as CSV or XLSX, made by the server. A colleague's change shows by itself.
import { readAddress, readPosition, writeAddress, writePosition } from './address.js';
import {
  getExport,
  getList,
  getPage,
  getValues,
  isAdministrator,
  me,
  ownerName,
  owners,
  replyTag,
  request,
} from './api.js';
import { failure, field, filterSelect, h, rowButton, shownOr } from './dom.js';
import { language, t, tx } from './i18n.js';
import { nextOrder, readOrder, writeOrder } from './listing.js';
import { label, memberOf, recordType, textKeys } from './schema.js';
import { createRecordTable } from './table.js';
import { formatLocal } from './time.js';

// The owner names a team member, so it is a field only where there is a login.
const kept = (key) => key !== 'owner' || me() !== null;
// The text fields of a customer a person enters, in the record's own order.
export const customerFields = () => textKeys('customers').filter(kept);
export const fieldLabel = (key) => label('customers', key);
const multiline = (key) => Boolean(memberOf('customers', key)?.multiline);
// The filters: address parameter and customer member.
const filtersOf = () =>
  recordType('customers')
    .filters.filter(({ key }) => kept(key))
    .map(({ param, key }) => [param, key]);
// In the address, the owner filter's "all" where a member's list starts at their own customers.
const EVERY_OWNER = '*';
const startsWithMine = () => me() !== null && !isAdministrator();
const keepsFollowUps = () => recordType('followups') !== null;
// The history's part of the page (change groups, the toast that undoes), loaded when needed.
const loadHistory = () => import('./history.js');

// The import's column order, as the edition reads the columns of a file without header names.
export const importColumns = () => recordType('customers').importColumns;

export const customerPath = (customer) => `/api/customers/${encodeURIComponent(customer.id)}`;

// The form dialog, loaded once the list is shown (with the file download of the export); until
// then a form waits for it.
let openFormDialog = null;
const loadDialog = () => import('./dialog.js');

// A search waits this long after a key for the next one, so that typing a word asks once.
const SEARCH_DELAY_MS = 120;

// The address of the list as last shown, so that a way back to it finds it as it was.
let listAddress = '#customers';
export const customerListAddress = () => listAddress;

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
  // What the list shows: search words, filter values (null for all) and order.
  let words = [];
  // The values each filter offers, by parameter, as the server last gave them.
  const filterValues = {};
  let shown = false;
  const FILTERS = filtersOf();
  const filters = Object.fromEntries(FILTERS.map(([param]) => [param, null]));
  let order = null;
  // Identifiers of the selected customers, kept across pages and searches.
  const selected = new Set();
  let deleting = false;

  const narrowed = () => words.length || FILTERS.some(([param]) => filters[param] !== null);

  // The list question the server answers: search words, filters and order.
  function listParams() {
    const params = { q: words.join(' ') };
    for (const [param, key] of FILTERS) if (filters[param] !== null) params[`f.${key}`] = filters[param];
    if (order) params.sort = writeOrder(order);
    return params;
  }

  async function fetchPage(page, pageSize) {
    const reply = await getList('customers', page, pageSize, listParams());
    return { ...reply, records: reply.customers, tag: replyTag(reply) };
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
    const cells = customerFields().map((key) =>
      textCell(key, key === 'owner' ? ownerName(customer.owner ?? '') : (customer[key] ?? ''), fieldLabel(key)),
    );
    // The name is never cut: it wraps in a column of its own width.
    cells[0].classList.add('name');
    cells[0].removeAttribute('title');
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
    'id': 'customer-select-page',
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
      {
        head: () => h('label', { class: 'page-pick' }, pageCheck, h('span', { class: 'phone-only' }, t('select.pageShort'))),
        className: 'pick',
      },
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
    onOrder: (chosen) => {
      order = chosen;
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
    if (startsWithMine() && filters.owner === null) params.set('owner', EVERY_OWNER);
    if (order) params.set('sort', writeOrder(order));
    writePosition(params, table.position());
    writeAddress('customers', params, { replace });
    listAddress = location.hash;
  }

  // A new order or filter: the choices show it already, the rows stay until others come.
  function show({ searching = false } = {}) {
    remember();
    table.showOrder();
    return table.load({ searching });
  }

  // Shows the list as the address describes it, kept current until leave().
  function load() {
    shown = true;
    listAddress = location.hash || '#customers';
    const { params } = readAddress();
    search.value = params.get('q') ?? '';
    words = wordsOf(search.value);
    for (const [param] of FILTERS) filters[param] = params.get(param);
    if ('owner' in filters) {
      if (filters.owner === EVERY_OWNER) filters.owner = null;
      else if (!params.has('owner') && startsWithMine()) filters.owner = me().username;
    }
    order = readOrder(params.get('sort'));
    const { page, pageSize } = readPosition(params);
    table.moveTo(page, pageSize);
    // The page is asked for before anything is drawn; what it does not need comes after it.
    // The controls stay as they were made (render() redraws them for a new language).
    const loaded = table.load({ searching: narrowed() });
    renderFilters();
    table.showOrder();
    table.showHeld();
    renderBulk();
    loaded
      .then(() => {
        loadTeamTools();
        loadDialog().then((module) => (openFormDialog = module.openFormDialog));
        import('./csv.js');
        return readFilterValues();
      })
      .catch(() => {});
    return loaded;
  }

  function leave() {
    shown = false;
    clearTimeout(searchTimer);
  }

  // A change on the server shows at once where the list is open; a change that the rows shown
  // (or on their way) include already, as after the page's own save, is not asked for again.
  import('./collection.js').then(({ onListChanged }) =>
    onListChanged('customers', async (tag) => {
      if (!shown) return;
      await table.changed(tag);
      readFilterValues().catch(() => {});
    }),
  );

  const wordsOf = (text) => text.toLocaleLowerCase().split(/\s+/).filter(Boolean);

  // A pause in typing starts a new search; a result that is overtaken is never shown.
  let searchTimer;
  search.addEventListener('input', () => {
    words = wordsOf(search.value);
    table.moveTo(1);
    remember({ replace: true });
    clearTimeout(searchTimer);
    searchTimer = setTimeout(() => table.load({ searching: true }), SEARCH_DELAY_MS);
  });

  // The values the filters offer: those present over all customers, from the server, read
  // once for each state of the list that the rows came from.
  let valuesTag = null;
  async function readFilterValues() {
    const tag = table.reply()?.tag;
    if (tag && tag === valuesTag) return;
    valuesTag = tag;
    let read;
    try {
      read = await Promise.all(FILTERS.map(([, key]) => getValues('customers', key)));
    } catch (error) {
      valuesTag = null;
      throw error;
    }
    FILTERS.forEach(([param], i) => {
      filterValues[param] = read[i].map(({ value }) => value);
    });
    renderFilters();
  }

  // Filters drawn anew (new values from the server) keep the focus on the same choice.
  // Filters that would be drawn as they are drawn already are left alone.
  let filtersDrawn = '';
  function renderFilters() {
    const menus = FILTERS.map(([param, key]) => {
      const choices = param === 'owner' ? ownerChoices() : [...(filterValues[param] ?? [])];
      if (filters[param] !== null && !choices.some((c) => (c.value ?? c) === filters[param])) {
        choices.push(filters[param]);
      }
      return { param, key, choices };
    });
    const drawing = JSON.stringify([language(), menus, FILTERS.map(([param]) => filters[param])]);
    if (drawing === filtersDrawn) return;
    filtersDrawn = drawing;
    const focused = filterBox.contains(document.activeElement) ? document.activeElement.id : null;
    filterBox.replaceChildren(
      ...menus.map(({ param, key, choices }) => {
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
    if (focused) document.getElementById(focused)?.focus();
  }

  // The owner filter: mine, nobody's, then each colleague by name.
  function ownerChoices() {
    return [
      { value: me().username, label: t('owner.mine') },
      { value: '', label: t('owner.unassigned') },
      ...owners().map((account) => ({ value: account.username, label: account.displayName })),
    ];
  }

  // For administrators, the bulk action that hands customers to an owner (team.js).
  let teamTools = null;
  function loadTeamTools() {
    if (teamTools || !isAdministrator() || !('owner' in filters)) return;
    import('./team.js').then((tools) => {
      teamTools = tools;
      renderBulk();
    });
  }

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
        if (teamTools) {
          parts.push(...teamTools.reassignControls('customers', () => [...selected], table, reload));
        }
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
    for (const { value } of await getValues('customers', 'id', listParams())) selected.add(value);
    table.renderRows();
    renderBulk();
  }

  function clearSelection() {
    selected.clear();
    table.renderRows();
    renderBulk();
  }

  // Deletes the selected customers (and their follow-ups if the user wants) in one request.
  async function removeSelected() {
    const ids = [...selected];
    if (!window.confirm(t('bulk.confirm', ids.length))) return;
    const history = await loadHistory();
    const withFollowUps = keepsFollowUps() && window.confirm(t('bulk.deleteFollowUps'));
    deleting = true;
    table.say('');
    renderBulk({ done: 0, total: ids.length });
    const group = history.newGroup();
    try {
      const reply = await request('POST', '/api/bulk/delete', {
        body: { type: 'customers', ids, followups: withFollowUps },
        group,
      });
      for (const id of ids) selected.delete(id);
      const said = tx('bulk.done', reply.deleted, ids.length - reply.deleted);
      table.say(said);
      history.showUndoToast(said, group, () => reload());
    } catch (error) {
      table.say(error.text, 'error');
    }
    deleting = false;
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
  async function openForm(customer, done = () => reload()) {
    openFormDialog ??= (await loadDialog()).openFormDialog;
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
    // A name another customer has already is said once; saving again keeps it.
    let warnedName = null;
    openFormDialog(dialog, {
      title: t(customer ? 'customers.editTitle' : 'customers.createTitle'),
      fields: wrappers,
      changed: () => fields.some((name) => controls[name].value !== initial[name]),
      returnFocus: () => shownOr(table.message()),
      submit: async () => {
        const entered = values();
        if (!entered.customerName) {
          controls.customerName.setAttribute('aria-invalid', 'true');
          controls.customerName.focus();
          throw failure(tx('customers.nameRequired'));
        }
        const name = entered.customerName;
        if (name !== warnedName && name !== customer?.customerName) {
          const { total } = await getList('customers', 1, 1, { 'f.customerName': name });
          if (total) {
            warnedName = name;
            throw failure(tx('customers.nameExists', name));
          }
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
          const history = await loadHistory();
          const group = history.newGroup();
          await request('PUT', customerPath(customer), { body: Object.fromEntries(changed), group });
          table.say(tx('customers.saved', entered.customerName));
          history.showUndoToast(tx('customers.saved', entered.customerName), group, done);
        }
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

  // Deletes customer after asking, and its follow-ups too if it has some and the user wants;
  // done() runs after the deletion.
  async function remove(customer, button, done = () => {}) {
    if (!window.confirm(t('customers.confirmDelete', customer.customerName))) return false;
    const history = await loadHistory();
    const related = keepsFollowUps()
      ? (await getList('followups', 1, 1, { 'f.customerName': customer.customerName })).total
      : 0;
    const withFollowUps = related > 0 && window.confirm(t('customers.deleteFollowUps', related));
    const group = history.newGroup();
    const said = tx('customers.deleted', customer.customerName);
    const deleted = await table.act(
      button,
      async () => {
        const body = { type: 'customers', ids: [customer.id], followups: withFollowUps };
        await request('POST', '/api/bulk/delete', { body, group });
        selected.delete(customer.id);
      },
      said,
    );
    if (deleted) history.showUndoToast(said, group, () => reload());
    await done();
    return true;
  }

  function reload() {
    const loaded = table.load();
    loaded.then(readFilterValues).catch(() => {});
    return loaded;
  }

  // Every customer the list shows (all of them without a search or filter), in the import's
  // column order so that the file imports again; the creation time follows, past the columns
  // that the import reads, and then the extension fields that some customer of the list holds.
  // The server makes the file; the page only saves it.
  async function exportAll(button, kind) {
    table.say(tx('customers.exporting'));
    button.disabled = true;
    try {
      const { total } = await getList('customers', 1, 1, listParams());
      if (!total) {
        table.say(tx('customers.nothingToExport'), 'error');
        return;
      }
      const columns = importColumns();
      const others = customerFields().filter((name) => !columns.includes(name));
      const keys = [...columns, 'createdAt', ...others];
      const file = await getExport('customers', {
        ...listParams(),
        format: kind,
        columns: keys.join(','),
        labels: keys.map(fieldLabel).join('\n'),
        optional: others.join(','),
        offset: String(-new Date().getTimezoneOffset()),
        sheet: t('customers.sheet'),
      });
      const stamp = formatLocal(new Date().toISOString()).replace(/\D/g, '');
      const { download } = await import('./csv.js');
      download(`customers-${stamp}.${kind}`, file);
      table.say(tx('customers.exported', total));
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

  return { load, leave, reload, render, openForm, remove };
}
