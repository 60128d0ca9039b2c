// Order, filter and pages of whole lists held in the page.
import { language } from './i18n.js';
import { parseTime } from './time.js';

// Sorted copies of each list, by order name, so that a search in a sorted list sorts only once.
const sortedCopies = new WeakMap();

// The order of a list: {key, descending}, written in the address as key or -key.
export function readOrder(text) {
  if (!text) return null;
  return text.startsWith('-') ? { key: text.slice(1), descending: true } : { key: text, descending: false };
}

export function writeOrder(order) {
  return order ? `${order.descending ? '-' : ''}${order.key}` : '';
}

// Clicking the heading of key: ascending first, then each click reverses.
export function nextOrder(order, key) {
  return { key, descending: order?.key === key && !order.descending };
}

// list sorted by order (null keeps the server's order); the times of timeKeys compare as
// instants, every other member as text in the language's collation. Equal values keep the
// server's order.
export function sortList(list, order, timeKeys) {
  if (!order) return list;
  const name = `${language()} ${writeOrder(order)}`;
  const copies = sortedCopies.get(list) ?? new Map();
  sortedCopies.set(list, copies);
  if (copies.has(name)) return copies.get(name);
  const { key, descending } = order;
  let values;
  let compare;
  if (timeKeys.includes(key)) {
    values = list.map((record) => parseTime(record[key])?.getTime() ?? -Infinity);
    compare = (a, b) => a - b;
  } else {
    values = list.map((record) => record[key] ?? '');
    compare = new Intl.Collator(language(), { numeric: true }).compare;
  }
  const sign = descending ? -1 : 1;
  const positions = list.map((_, index) => index);
  positions.sort((a, b) => sign * compare(values[a], values[b]) || a - b);
  const sorted = positions.map((index) => list[index]);
  copies.set(name, sorted);
  return sorted;
}

// One page of list, in the form of the server's page reply.
export function pageOf(list, page, pageSize) {
  const start = (page - 1) * pageSize;
  return {
    records: list.slice(start, start + pageSize),
    page,
    pageSize,
    total: list.length,
    totalPages: Math.ceil(list.length / pageSize),
  };
}

// The distinct values of member key in list, in the language's collation.
export function valuesOf(list, key) {
  const collator = new Intl.Collator(language(), { numeric: true });
  return [...new Set(list.map((record) => record[key] ?? ''))].sort(collator.compare);
}
