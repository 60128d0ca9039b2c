// A paged table of records: one page at a time, the old rows kept until the next page is there,
// the page controls above it, and a message line for the outcome of what the user did.
import { h, showError, showMessage, whileBusy } from './dom.js';
import { t } from './i18n.js';
import { createPager } from './pager.js';

// prefix names the markup: PREFIX-table, PREFIX-message and PREFIX-pager.
// fetchPage(page, pageSize) resolves to {records, page, pageSize, total, totalPages};
// headings() gives the column headings, row(record) a table row, emptyText() the text shown
// for an empty list.
export function createRecordTable({ prefix, fetchPage, headings, row, emptyText }) {
  const table = document.getElementById(`${prefix}-table`);
  const message = document.getElementById(`${prefix}-message`);
  let page = 1;
  let pageSize = 10;
  // null until the first page arrives.
  let records = null;
  // Only the latest of overlapping loads may fill the table.
  let loadTicket = 0;
  const pager = createPager(document.getElementById(`${prefix}-pager`), prefix, (to, size) => {
    page = to;
    pageSize = size;
    load();
  });

  async function load() {
    const ticket = ++loadTicket;
    table.setAttribute('aria-busy', 'true');
    try {
      const reply = await fetchPage(page, pageSize);
      if (ticket !== loadTicket) return;
      // A page past the end, as after deleting the last record of the last page.
      if (!reply.records.length && reply.totalPages && page > reply.totalPages) {
        page = reply.totalPages;
        await load();
        return;
      }
      records = reply.records;
      pager.update(reply);
      renderRows();
    } catch (error) {
      if (ticket === loadTicket) showError(message, error);
    } finally {
      if (ticket === loadTicket) table.removeAttribute('aria-busy');
    }
  }

  function renderRows() {
    const body = table.tBodies[0];
    if (records?.length) {
      body.replaceChildren(...records.map(row));
      return;
    }
    const text = records ? emptyText() : t('loading');
    const cell = h('td', { colspan: headings().length }, text);
    body.replaceChildren(h('tr', { class: 'empty' }, cell));
  }

  function render() {
    pager.render();
    const cells = headings().map((heading) => h('th', { scope: 'col' }, heading));
    table.tHead.replaceChildren(h('tr', {}, cells));
    renderRows();
  }

  render();
  return {
    load,
    // Redraws every text after a change of language.
    render,
    // The records shown now.
    records: () => records ?? [],
    // The next load starts from the first page.
    toFirstPage() {
      page = 1;
    },
    // Shows text in the message line above the table; kind 'error' marks an error.
    say(text, kind) {
      showMessage(message, text, kind);
    },
    // Runs work, a change started with button, then reloads and says doneText; a failure
    // shows the server's message instead.
    async act(button, work, doneText) {
      showMessage(message, '');
      try {
        await whileBusy(button, work);
        showMessage(message, doneText);
        await load();
      } catch (error) {
        showError(message, error);
      }
    },
  };
}
