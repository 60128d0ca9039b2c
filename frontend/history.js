// The history on the screen: the toast that takes back what was just done ("撤销"), a record's
// history, and the recycle bin with restore. Loaded when first needed, with its texts and its
// style, so that the first page stays small.
import { request } from './api.js';
import { h, showError, showMessage } from './dom.js';
import { addTexts, t, tx } from './i18n.js';
import { typeLabel } from './records.js';
import { recordType } from './schema.js';
import { formatLocal } from './time.js';

addTexts({
  'zh-CN': {
    'import.undoToast': '已导入 {0} 个客户',
    'bulk.deleteFollowUps': '同时删除这些客户的跟进吗？（选“取消”则保留跟进）',
    'customers.deleteFollowUps': '同时删除该客户的 {0} 条跟进吗？（选“取消”则保留跟进）',
    'recycle.title': '回收站',
    'recycle.type': '类型',
    'recycle.record': '记录',
    'recycle.deletedAt': '删除时间',
    'recycle.deletedBy': '删除人',
    'recycle.followUps': '一并删除',
    'recycle.followUpCount': '{0} 条跟进',
    'recycle.restore': '恢复',
    'recycle.restoreNamed': '恢复“{0}”',
    'recycle.empty': '回收站是空的',
    'recycle.restored': '已恢复“{0}”（共 {1} 条记录）',
    'recycle.withFollowUps': '同时恢复与该客户一起删除的 {0} 条跟进吗？',
    'undo': '撤销',
    'undo.done': '已撤销，{0} 条记录已复原',
    'undo.changedSince': '有 {0} 条记录此后又被修改过，它们将保持不变。撤销其余的更改吗？',
    'history.title': '修改历史',
    'history.empty': '暂无修改历史',
    'history.nobody': '（未登录）',
    'history.action.create': '创建',
    'history.action.update': '修改',
    'history.action.delete': '删除',
    'history.action.import': '导入',
    'history.action.remind': '标记提醒已发送',
    'history.action.restore': '从回收站恢复',
    'history.action.undo': '撤销',
  },
  'en': {
    'import.undoToast': 'Imported {0} customers',
    'bulk.deleteFollowUps': 'Delete the follow-ups of these customers too? (Cancel keeps them)',
    'customers.deleteFollowUps': 'Delete the {0} follow-ups of this customer too? (Cancel keeps them)',
    'recycle.title': 'Recycle bin',
    'recycle.type': 'Type',
    'recycle.record': 'Record',
    'recycle.deletedAt': 'Deleted',
    'recycle.deletedBy': 'Deleted by',
    'recycle.followUps': 'Deleted with it',
    'recycle.followUpCount': '{0} follow-ups',
    'recycle.restore': 'Restore',
    'recycle.restoreNamed': 'Restore “{0}”',
    'recycle.empty': 'The recycle bin is empty',
    'recycle.restored': 'Restored “{0}” ({1} records)',
    'recycle.withFollowUps': 'Restore the {0} follow-ups deleted with this customer too?',
    'undo': 'Undo',
    'undo.done': 'Undone: {0} records put back',
    'undo.changedSince': '{0} records have changed since and stay as they are. Undo the rest?',
    'history.title': 'History',
    'history.empty': 'No changes recorded',
    'history.nobody': '(no login)',
    'history.action.create': 'created',
    'history.action.update': 'changed',
    'history.action.delete': 'deleted',
    'history.action.import': 'imported',
    'history.action.remind': 'marked as reminded',
    'history.action.restore': 'restored from the recycle bin',
    'history.action.undo': 'undone',
  },
});

document.head.append(h('link', { rel: 'stylesheet', href: '/static/history.css' }));

const TOAST_MS = 12_000;

// A new change group: the changes of the requests sent with it are undone together.
export function newGroup() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return Array.from(bytes, (byte) => byte.toString(16).padStart(2, '0')).join('');
}
let toastTimer = null;

function theToast() {
  let toast = document.getElementById('toast');
  if (!toast) {
    toast = h('div', { id: 'toast', class: 'toast', role: 'status', hidden: true }, h('span', { class: 'message' }), h('button', { type: 'button' }));
    document.body.append(toast);
  }
  toast.querySelector('button').textContent = t('undo');
  return toast;
}

function hideToast() {
  theToast().hidden = true;
}

// Undoes change group group; a record changed since is named, and the rest undone only when the
// user agrees. Resolves to the server's reply, or null when the user declined.
export async function undoGroup(group) {
  try {
    return await request('POST', '/api/history/undo', { body: { group } });
  } catch (error) {
    if (error.status !== 409) throw error;
    const changed = error.body?.changed ?? [];
    if (!window.confirm(t('undo.changedSince', changed.length))) return null;
    return request('POST', '/api/history/undo', { body: { group, skipChanged: true } });
  }
}

// Shows text (a string or tx function) in the toast with "撤销", which undoes change group group
// and then runs undone() (to show the list again).
export function showUndoToast(text, group, undone = () => {}) {
  const toast = theToast();
  const line = toast.querySelector('.message');
  const button = toast.querySelector('button');
  clearTimeout(toastTimer);
  showMessage(line, text);
  button.hidden = false;
  button.disabled = false;
  button.onclick = async () => {
    clearTimeout(toastTimer);
    button.disabled = true;
    try {
      const reply = await undoGroup(group);
      if (reply) {
        showMessage(line, tx('undo.done', reply.undone));
        button.hidden = true;
        await undone();
      }
    } catch (error) {
      showError(line, error);
    }
    button.disabled = false;
    toastTimer = setTimeout(hideToast, TOAST_MS);
  };
  toast.hidden = false;
  toastTimer = setTimeout(hideToast, TOAST_MS);
}

const show = (text) => (text === null || text === undefined || text === '' ? '—' : String(text));

// One entry's line: when, who, what, and for a change which member went from what to what.
function entryItem(entry, labelOf) {
  const who = entry.user || t('history.nobody');
  const head = h(
    'p',
    {},
    h('time', { datetime: entry.time }, formatLocal(entry.time)),
    ' · ',
    who,
    ' · ',
    t(`history.action.${entry.action}`),
  );
  const changes = entry.changes.map((change) =>
    h('li', {}, `${labelOf(change.member)}: ${show(change.before)} → ${show(change.after)}`),
  );
  return h('li', {}, head, changes.length ? h('ul', { class: 'changes' }, changes) : null);
}

// The history of record id of type, newest first, as an element (filled when read).
export function recordHistory(type, id, labelOf) {
  const list = h('ol', { class: 'history' });
  const message = h('p', { class: 'message', role: 'status' });
  const box = h('section', { class: 'card history-box' }, h('h3', {}, t('history.title')), message, list);
  request('GET', `/api/history?${new URLSearchParams({ type, id })}`)
    .then(({ entries }) => {
      if (!entries.length) showMessage(message, tx('history.empty'));
      list.replaceChildren(...entries.map((entry) => entryItem(entry, labelOf)));
    })
    .catch((error) => showError(message, error));
  return box;
}

// The recycle bin's view: the deleted customers or follow-ups (those the server keeps), newest
// first, each titled by its customer name, with who deleted it and when, and restore.
export function createRecycleBin() {
  const types = ['customers', 'followups']
    .filter((name) => recordType(name))
    .map((name) => ({ name, label: () => typeLabel(name), title: (record) => record?.customerName ?? '' }));
  const section = document.getElementById('recycle-bin');
  const title = h('h2', { id: 'recycle-title' });
  const chooser = h('select', { id: 'recycle-type' });
  const chooserLabel = h('label', { for: 'recycle-type' });
  const message = h('p', { id: 'recycle-message', class: 'message', role: 'status' });
  const head = h('tr');
  const list = h('tbody');
  section.setAttribute('aria-labelledby', 'recycle-title');
  section.replaceChildren(
    title,
    h('div', { class: 'toolbar' }, h('div', { class: 'field' }, chooserLabel, chooser)),
    message,
    h('div', { class: 'table-wrap' }, h('table', { id: 'recycle-table', class: 'records' }, h('thead', {}, head), list)),
  );
  let items = [];

  function type() {
    return types.find((entry) => entry.name === chooser.value) ?? types[0];
  }

  async function load({ keepMessage = false } = {}) {
    if (!keepMessage) showMessage(message, '');
    try {
      ({ items } = await request('GET', `/api/recycle-bin?type=${encodeURIComponent(type().name)}`));
    } catch (error) {
      items = [];
      showError(message, error);
    }
    render();
  }

  async function restore(item, button) {
    let followups = false;
    if (item.followups > 0) followups = window.confirm(t('recycle.withFollowUps', item.followups));
    button.disabled = true;
    try {
      const reply = await request('POST', '/api/recycle-bin/restore', {
        body: { type: type().name, id: item.id, followups },
      });
      showMessage(message, tx('recycle.restored', type().title(item.before), reply.restored));
      await load({ keepMessage: true });
    } catch (error) {
      showError(message, error);
      button.disabled = false;
    }
  }

  function render() {
    title.textContent = t('recycle.title');
    chooserLabel.textContent = t('recycle.type');
    head.replaceChildren(
      ...['recycle.record', 'recycle.deletedAt', 'recycle.deletedBy', 'recycle.followUps'].map((key) =>
        h('th', { scope: 'col' }, t(key)),
      ),
      h('th', { scope: 'col' }),
    );
    chooser.replaceChildren(
      ...types.map((entry) =>
        h('option', { value: entry.name, selected: entry.name === type().name }, entry.label()),
      ),
    );
    chooser.parentElement.hidden = types.length < 2;
    const rows = items.map((item) => {
      const title = type().title(item.before) || '—';
      return h(
        'tr',
        {},
        h('td', { 'data-label': t('recycle.record') }, title),
        h('td', { 'data-label': t('recycle.deletedAt') }, formatLocal(item.time)),
        h('td', { 'data-label': t('recycle.deletedBy') }, item.user || t('history.nobody')),
        h(
          'td',
          { 'data-label': t('recycle.followUps') },
          item.followups ? t('recycle.followUpCount', item.followups) : '',
        ),
        h(
          'td',
          {},
          h(
            'button',
            {
              'type': 'button',
              'aria-label': t('recycle.restoreNamed', title),
              'onclick': (event) => restore(item, event.currentTarget),
            },
            t('recycle.restore'),
          ),
        ),
      );
    });
    list.replaceChildren(
      ...(rows.length ? rows : [h('tr', { class: 'empty' }, h('td', { colspan: 5 }, t('recycle.empty')))]),
    );
  }

  chooser.addEventListener('change', () => load());
  return { load, render };
}
