// The view shown and its settings live in the address (#customers?q=abc&page=2), so that reload
// and the browser's back button return to them.
import { PAGE_SIZES } from './pager.js';

export function readAddress() {
  const hash = location.hash.slice(1);
  const mark = hash.indexOf('?');
  return {
    view: mark < 0 ? hash : hash.slice(0, mark),
    params: new URLSearchParams(mark < 0 ? '' : hash.slice(mark + 1)),
  };
}

// The address as last seen or written here.
let known = location.hash;

// Whether the address changed since it was last seen or written here (back, forward, a link).
export function addressChanged() {
  if (location.hash === known) return false;
  known = location.hash;
  return true;
}

// Puts view and params in the address: a new history entry, or with replace the current one.
export function writeAddress(view, params, { replace = false } = {}) {
  const query = params.toString();
  const hash = `#${view}${query ? `?${query}` : ''}`;
  if (hash === location.hash) return;
  history[replace ? 'replaceState' : 'pushState'](null, '', hash);
  known = location.hash;
}

// A whole number of at least 1 from params, or fallback.
function positiveParam(params, name, fallback) {
  const value = Number(params.get(name));
  return Number.isInteger(value) && value >= 1 ? value : fallback;
}

// The page and page size that params name: page 1 and the first size when absent or unknown.
export function readPosition(params) {
  const size = positiveParam(params, 'size', PAGE_SIZES[0]);
  return {
    page: positiveParam(params, 'page', 1),
    pageSize: PAGE_SIZES.includes(size) ? size : PAGE_SIZES[0],
  };
}

// Puts page and page size into params, leaving out what readPosition assumes.
export function writePosition(params, { page, pageSize }) {
  if (page > 1) params.set('page', page);
  if (pageSize !== PAGE_SIZES[0]) params.set('size', pageSize);
}
