// Page controls for a list: page size choice, first / previous / next / last, and where we are.
import { h } from './dom.js';
import { t } from './i18n.js';

export const PAGE_SIZES = [10, 20, 50, 100];

// Builds the controls into container. onChange(page, pageSize) runs when the user moves.
export function createPager(container, idPrefix, onChange) {
  let state = { page: 1, pageSize: PAGE_SIZES[0], total: 0, totalPages: 0 };

  const sizeSelect = h('select', { id: `${idPrefix}-page-size` });
  sizeSelect.addEventListener('change', () => onChange(1, Number(sizeSelect.value)));
  const sizeLabel = h('label', { for: sizeSelect.id });
  const status = h('span', { 'class': 'pager-status', 'aria-live': 'polite' });
  const moves = [
    { name: 'first', target: () => 1, atEdge: () => state.page <= 1 },
    { name: 'prev', target: () => state.page - 1, atEdge: () => state.page <= 1 },
    { name: 'next', target: () => state.page + 1, atEdge: () => state.page >= state.totalPages },
    { name: 'last', target: () => state.totalPages, atEdge: () => state.page >= state.totalPages },
  ];
  for (const move of moves) {
    move.button = h('button', {
      'type': 'button',
      'data-page': move.name,
      'onclick': () => onChange(move.target(), state.pageSize),
    });
  }
  const nav = h(
    'nav',
    { class: 'pager' },
    h('span', { class: 'pager-size' }, sizeLabel, sizeSelect),
    h(
      'span',
      { class: 'pager-moves' },
      moves.map((move) => move.button),
    ),
    status,
  );
  container.replaceChildren(nav);

  function render() {
    nav.setAttribute('aria-label', t('pager.label'));
    sizeLabel.textContent = t('pager.size');
    sizeSelect.replaceChildren(
      ...PAGE_SIZES.map((size) => h('option', { value: size }, String(size))),
    );
    sizeSelect.value = String(state.pageSize);
    for (const move of moves) {
      move.button.textContent = t(`pager.${move.name}`);
      move.button.disabled = move.atEdge();
    }
    status.textContent = t(
      'pager.status',
      state.totalPages ? state.page : 0,
      state.totalPages,
      state.total,
    );
  }

  render();
  return {
    // page holds a page reply's page, pageSize, total and totalPages.
    update(page) {
      state = {
        page: page.page,
        pageSize: page.pageSize,
        total: page.total,
        totalPages: page.totalPages,
      };
      render();
    },
    render,
    // Shows text in place of the position while a new list is being read.
    busy(text) {
      status.textContent = text;
    },
  };
}
