// The order of a list as the address and the headings hold it; the server orders by it.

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
