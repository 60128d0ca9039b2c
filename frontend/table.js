// A paged table of records: one page at a time, the old rows kept until the next page is there
// (a search instead shows that it is searching), sortable column headings, the page controls
// above it, and a message line for the outcome of what the user did.
import { h, refocus, rowFocus, showError, showMessage, whileBusy } from './dom.js';
import { t } from './i18n.js';
import { createPager } from './pager.js';

// A search that takes longer than this shows the searching state instead of the old rows.
const SEARCHING_DELAY_MS = 80;
// Rows go in a few at a time, each lot in a task of its own with a frame after it, so that no
// task lays out a whole page of rows (on a slow phone a row takes several milliseconds).
const ROWS_PER_LOT = 2;
// A page hidden meanwhile draws no frames; its lots wait this long at most.
const FRAME_WAIT_MS = 100;

// Resolves once the browser has drawn a frame, in a task after it; at once in a hidden page,
// which draws none (and runs its timers late).
function nextFrame() {
  if (document.hidden) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, FRAME_WAIT_MS);
    requestAnimationFrame(() =>
      setTimeout(() => {
        clearTimeout(timer);
        resolve();
      }),
    );
  });
}

// prefix names the markup: PREFIX-table, PREFIX-message and PREFIX-pager.
// fetchPage(page, pageSize) resolves to {records, page, pageSize, total, totalPages, tag}, tag
// being the validator of the list's state that the reply came from (replyTag).
// columns() gives the columns: {key, label, sortable} or {head: () => node}; row(record) a table
// row; emptyText() the text shown for an empty list. sorting() gives the order shown as
// {key, descending} or null, and onSort(key) runs when a sortable heading is clicked; onOrder(order)
// runs when an order is picked from the choice of orders, which stands in for the headings
// where the rows are cards (a phone).
// onMove() runs after the user moved to another page or page size, onShown() after new rows.
export function createRecordTable({
  prefix,
  fetchPage,
  columns,
  row,
  emptyText,
  sorting = () => null,
  onSort,
  onOrder = null,
  onMove = () => {},
  onShown = () => {},
}) {
  const table = document.getElementById(`${prefix}-table`);
  const message = document.getElementById(`${prefix}-message`);
  let page = 1;
  let pageSize = 10;
  // null until the first page arrives.
  let records = null;
  let reply = null;
  // Only the latest of overlapping loads may fill the table, and only the latest drawing of rows
  // goes on.
  let loadTicket = 0;
  let drawTicket = 0;
  // The latest load, settled once its rows are in.
  let loading = Promise.resolve();
  // The table is busy (aria-busy) while a page is read or its rows are still going in, so that
  // nobody takes the rows of half a page for the page.
  let reading = false;
  let drawing = false;
  const showBusy = () => {
    if (reading || drawing) table.setAttribute('aria-busy', 'true');
    else table.removeAttribute('aria-busy');
  };
  const pager = createPager(document.getElementById(`${prefix}-pager`), prefix, (to, size) => {
    page = to;
    pageSize = size;
    onMove();
    load();
  });

  // searching: the request is a new search, whose old rows would mislead while it runs. The
  // table is first drawn once its first page has been asked for.
  function load(options) {
    loading = loadPage(options);
    if (!drawn) render();
    return loading;
  }

  async function loadPage({ searching = false } = {}) {
    const ticket = ++loadTicket;
    reading = true;
    showBusy();
    const showSearching = searching
      ? setTimeout(() => {
          records = null;
          renderRows(t('searching'));
          pager.busy(t('searching'));
        }, SEARCHING_DELAY_MS)
      : null;
    try {
      const answer = await fetchPage(page, pageSize);
      if (ticket !== loadTicket) return;
      clearTimeout(showSearching);
      // A page past the end, as after deleting the last record of the last page.
      if (!answer.records.length && answer.totalPages && page > answer.totalPages) {
        page = answer.totalPages;
        onMove();
        await loadPage();
        return;
      }
      reply = answer;
      records = answer.records;
      // The position shows with the last of its rows.
      await renderRows();
      if (ticket !== loadTicket) return;
      pager.update(answer);
      onShown();
    } catch (error) {
      if (ticket !== loadTicket) return;
      showError(message, error);
      if (!records) renderRows('');
    } finally {
      clearTimeout(showSearching);
      if (ticket === loadTicket) {
        reading = false;
        showBusy();
      }
    }
  }

  // Rows drawn anew keep the focus where it was: on the same control of the same record. The
  // first lot takes the place of every row shown (so that no old row is laid out again), the
  // others follow it; resolves once all are in, or once a newer drawing took over. firstLot: the
  // rows of the first lot, fewer in a view just shown, whose frame lays out the view as well.
  async function renderRows(placeholder, { firstLot = ROWS_PER_LOT } = {}) {
    const ticket = ++drawTicket;
    const body = table.tBodies[0];
    const focused = body.contains(document.activeElement) ? rowFocus(document.activeElement) : null;
    if (records?.length) {
      const drawn = records;
      drawing = true;
      showBusy();
      for (let at = 0; at < drawn.length; at = at ? at + ROWS_PER_LOT : firstLot) {
        if (at > 0) {
          await nextFrame();
          if (ticket !== drawTicket) return;
        }
        const lot = drawn.slice(at, at ? at + ROWS_PER_LOT : firstLot).map(row);
        if (at === 0) body.replaceChildren(...lot);
        else body.append(...lot);
      }
      drawing = false;
      showBusy();
      if (focused) refocus(focused, message);
      return;
    }
    drawing = false;
    showBusy();
    const text = placeholder ?? (records ? emptyText() : t('loading'));
    const cell = h('td', { colspan: columns().length }, text);
    body.replaceChildren(h('tr', { class: 'empty' }, cell));
  }

  // How the heading of key shows the order: its aria-sort and its mark.
  function sortState(key) {
    const order = sorting();
    if (order?.key !== key) return { sort: null, mark: '' };
    return order.descending ? { sort: 'descending', mark: '▼' } : { sort: 'ascending', mark: '▲' };
  }

  function heading(column) {
    if (column.head) return h('th', { scope: 'col', class: column.className }, column.head());
    if (!column.sortable) return h('th', { scope: 'col' }, column.label);
    const { sort, mark } = sortState(column.key);
    return h(
      'th',
      { 'scope': 'col', 'aria-sort': sort },
      h(
        'button',
        {
          'type': 'button',
          'class': 'sort',
          'data-sort': column.key,
          'title': t('sort.by', column.label),
          'onclick': () => onSort(column.key),
        },
        column.label,
        h('span', { 'class': 'sort-mark', 'aria-hidden': 'true' }, mark),
      ),
    );
  }

  // The choice of orders: each sortable column either way.
  const orderBox = h('div', { class: 'order-choice' });
  if (onOrder) table.closest('.table-wrap').before(orderBox);
  const chosenOrder = () => {
    const order = sorting();
    return order ? `${order.descending ? '-' : ''}${order.key}` : '';
  };
  function renderOrderChoice() {
    if (!onOrder) return;
    const id = `${prefix}-order`;
    const select = h(
      'select',
      {
        id,
        onchange: () => {
          const text = select.value;
          onOrder(text ? { key: text.replace(/^-/, ''), descending: text.startsWith('-') } : null);
        },
      },
      h('option', { value: '' }, t('sort.none')),
      columns()
        .filter((column) => column.sortable)
        .flatMap((column) => [
          h('option', { value: column.key }, t('sort.ascending', column.label)),
          h('option', { value: `-${column.key}` }, t('sort.descending', column.label)),
        ]),
    );
    select.value = chosenOrder();
    orderBox.replaceChildren(h('label', { for: id }, t('sort.label')), select);
  }

  function renderHead() {
    table.tHead.replaceChildren(h('tr', {}, columns().map(heading)));
    renderOrderChoice();
  }

  // The headings and the choice show the order now; their controls stay, and so does the focus
  // on the heading clicked.
  function showOrder() {
    for (const button of table.tHead.querySelectorAll('button.sort')) {
      const { sort, mark } = sortState(button.dataset.sort);
      const cell = button.closest('th');
      if (sort) cell.setAttribute('aria-sort', sort);
      else cell.removeAttribute('aria-sort');
      const shown = button.querySelector('.sort-mark');
      if (shown.textContent !== mark) shown.textContent = mark;
    }
    const select = orderBox.querySelector('select');
    if (select) select.value = chosenOrder();
  }

  let drawn = false;
  function render() {
    drawn = true;
    pager.render();
    renderHead();
    renderRows();
  }

  return {
    load,
    // The list changed on the server to the state tag names: loads it again, unless the rows
    // shown, or those of the load under way, come from that state already.
    async changed(tag) {
      await loading.catch(() => {});
      if (tag && reply?.tag === tag) return;
      await load();
    },
    // Redraws every text after a change of language.
    render,
    // Shows a new order in the headings and the choice of orders: the rows stay until the next
    // load brings others.
    showOrder,
    // Draws the rows again from the records held, as when their state changed with the time.
    renderRows: () => renderRows(),
    // Draws the rows held in a view just shown: the first with the view, never an empty table.
    showHeld: () => renderRows(undefined, { firstLot: 1 }),
    // The records shown now, and the reply they came with.
    records: () => records ?? [],
    reply: () => reply,
    position: () => ({ page, pageSize }),
    // Where the next load starts: page (1 when absent) and, when given, the page size.
    moveTo(to = 1, size = pageSize) {
      page = to;
      pageSize = size;
    },
    // Shows text (a string or a function giving one) in the message line above the table;
    // kind 'error' marks an error.
    say(text, kind) {
      showMessage(message, text, kind);
    },
    // Runs work, a change started with button, then reloads and says doneText; a failure
    // shows the server's message instead. Resolves to whether work succeeded.
    // The focus stays on the row's control, or goes to the message when the row is gone.
    async act(button, work, doneText) {
      showMessage(message, '');
      const saved = rowFocus(button);
      let succeeded = false;
      try {
        await whileBusy(button, work);
        succeeded = true;
        showMessage(message, doneText);
        await load();
      } catch (error) {
        showError(message, error);
      }
      refocus(saved, message);
      return succeeded;
    },
    // The message line, where the focus goes after an action whose row is gone.
    message: () => message,
  };
}
