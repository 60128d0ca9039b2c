// Small DOM helpers shared by the views.

// Members set as properties; every other prop is an attribute, and on* props are listeners.
const PROPERTIES = new Set(['value', 'checked', 'disabled']);

// Makes an element: h('button', {type: 'button', onclick: fn}, 'Text').
export function h(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
    else if (PROPERTIES.has(key)) node[key] = value;
    else node.setAttribute(key, value === true ? '' : value);
  }
  node.append(...children.flat().filter((child) => child !== null && child !== undefined));
  return node;
}

// Shows text in a message line; kind 'error' marks it as an error. An empty text clears it.
export function showMessage(node, text, kind = 'info') {
  node.textContent = text;
  node.classList.toggle('error', kind === 'error');
}

// Shows a failed request's message beside what caused it. A 401 is left alone: the login
// screen already shows the server's message.
export function showError(node, error) {
  if (error.status === 401) return;
  showMessage(node, error.message, 'error');
}

// Runs task with button disabled, so a slow request cannot be sent twice.
export async function whileBusy(button, task) {
  button.disabled = true;
  try {
    return await task();
  } finally {
    button.disabled = false;
  }
}

// A labelled form control named name, with the id prefix-name. multiline gives a textarea;
// the other props go to the control.
export function field(prefix, name, label, { multiline = false, ...props } = {}) {
  const id = `${prefix}-${name}`;
  const control = h(multiline ? 'textarea' : 'input', {
    id,
    name,
    rows: multiline ? 3 : null,
    ...props,
  });
  return {
    control,
    wrapper: h('div', { class: 'field' }, h('label', { for: id }, label), control),
  };
}

// A button acting on one table row: text is shown, label names the record for screen readers.
// onclick receives the button.
export function rowButton(text, label, onclick, className) {
  const button = h('button', { 'type': 'button', 'class': className, 'aria-label': label }, text);
  button.addEventListener('click', () => onclick(button));
  return button;
}
