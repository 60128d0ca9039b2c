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
  node.append(...children.flat(Infinity).filter((child) => child !== null && child !== undefined));
  return node;
}

// Shows text in a message line; kind 'error' marks it as an error. text is a string or a
// function giving one (see tx), which is asked again when the language changes. An empty text
// clears the line.
export function showMessage(node, text, kind = 'info') {
  node.say = typeof text === 'function' ? text : () => text;
  node.textContent = node.say();
  node.classList.toggle('error', kind === 'error');
}

// Writes every message line again in the language now chosen.
export function retranslateMessages() {
  for (const node of document.querySelectorAll('.message')) {
    if (node.say) node.textContent = node.say();
  }
}

// Shows a failed request's message beside what caused it, in the chosen language.
export function showError(node, error) {
  showMessage(node, error.text ?? error.message, 'error');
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

// A failure of the page's own making, whose text (a function, see tx) follows the language.
export function failure(text) {
  const error = new Error(text());
  error.text = text;
  return error;
}

// A labelled choice of a filter: "all" first (value null), then each of choices, a value or
// {value, label}; the empty value is shown as noneLabel. onChange(value) runs on a new choice.
export function filterSelect(id, label, choices, selected, onChange, { allLabel, noneLabel }) {
  const select = h(
    'select',
    { id, onchange: () => onChange(select.value ? select.value.slice(1) : null) },
    h('option', { value: '' }, allLabel),
    choices.map((choice) => {
      const { value, label: text } = typeof choice === 'object' ? choice : { value: choice };
      return h('option', { value: `=${value}` }, text ?? (value || noneLabel));
    }),
  );
  select.value = selected === null ? '' : `=${selected}`;
  return h('span', { class: 'filter' }, h('label', { for: id }, label), select);
}

// Where the focus stands in a table row, so that it can stand there again once the rows were
// drawn anew: the row's record and the place of the control among the row's controls.
export function rowFocus(element) {
  const row = element?.closest?.('tr[data-id]');
  if (!row) return null;
  const controls = [...row.querySelectorAll('a, button, input')];
  return { table: row.closest('table'), id: row.dataset.id, index: controls.indexOf(element) };
}

// Puts the focus back on what rowFocus saw, or, when that row is gone, on fallback; only when the
// focus was lost (it fell back to the page).
export function refocus(saved, fallback) {
  if (document.activeElement && document.activeElement !== document.body) return;
  const row = saved?.table?.querySelector(`tr[data-id="${CSS.escape(saved.id)}"]`);
  const controls = row ? [...row.querySelectorAll('a, button, input')] : [];
  const target = controls[Math.max(saved?.index ?? 0, 0)] ?? fallback;
  if (!target) return;
  if (target === fallback && !target.hasAttribute('tabindex')) target.tabIndex = -1;
  target.focus();
}

// node when it is shown, else the heading of the view shown: where the focus goes after an
// action on a view that another view may have covered.
export function shownOr(node) {
  return node?.offsetParent ? node : document.querySelector('.view:not([hidden]) h2');
}
