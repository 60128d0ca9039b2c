// For administrators, loaded only for them: the team page, which adds members, renames, disables
// and enables them, resets their passwords and changes their roles, and the bulk action that
// hands selected records to one owner.
import { accounts, loadSession, ownerName, owners, request } from './api.js';
import { failure, h, rowButton, showError, showMessage, whileBusy } from './dom.js';
import { addTexts, t, translateStatic, tx } from './i18n.js';

addTexts({
  'zh-CN': {
    'team.title': '团队成员',
    'team.username': '用户名',
    'team.displayName': '显示名称',
    'team.role': '角色',
    'team.feishu': '飞书用户 ID',
    'team.password': '密码',
    'team.state': '状态',
    'team.administrator': '管理员',
    'team.member': '成员',
    'team.enabled': '启用',
    'team.disabled': '已停用',
    'team.fromSettings': '（来自配置）',
    'team.add': '添加成员',
    'team.added': '已添加成员“{0}”',
    'team.disable': '停用',
    'team.enable': '启用',
    'team.rename': '改名',
    'team.reset': '重置密码',
    'team.promote': '设为管理员',
    'team.demote': '设为成员',
    'team.renamePrompt': '“{0}”的新显示名称',
    'team.resetPrompt': '“{0}”的新密码（至少 8 个字节）',
    'team.saved': '已保存“{0}”',
    'owner.reassignTo': '分配给',
    'owner.reassign': '分配所选',
    'owner.reassigned': '已将 {0} 条记录分配给“{1}”',
    'owner.nobody': '（无人）',
  },
  'en': {
    'team.title': 'Team members',
    'team.username': 'User name',
    'team.displayName': 'Display name',
    'team.role': 'Role',
    'team.feishu': 'Feishu user id',
    'team.password': 'Password',
    'team.state': 'State',
    'team.administrator': 'Administrator',
    'team.member': 'Member',
    'team.enabled': 'Enabled',
    'team.disabled': 'Disabled',
    'team.fromSettings': '(from the settings)',
    'team.add': 'Add member',
    'team.added': 'Added member “{0}”',
    'team.disable': 'Disable',
    'team.enable': 'Enable',
    'team.rename': 'Rename',
    'team.reset': 'Reset password',
    'team.promote': 'Make administrator',
    'team.demote': 'Make member',
    'team.renamePrompt': 'New display name of “{0}”',
    'team.resetPrompt': 'New password of “{0}” (8 bytes at least)',
    'team.saved': 'Saved “{0}”',
    'owner.reassignTo': 'Assign to',
    'owner.reassign': 'Assign selected',
    'owner.reassigned': 'Assigned {0} records to “{1}”',
    'owner.nobody': '(nobody)',
  },
});

// The controls of the selection bar that hand the records of ids() of collection to one owner
// in one request; done() runs after.
export function reassignControls(collection, ids, table, done) {
  const target = h(
    'select',
    { 'id': `${collection}-reassign-owner`, 'aria-label': t('owner.reassignTo') },
    h('option', { value: '' }, t('owner.nobody')),
    owners().map((account) => h('option', { value: account.username }, account.displayName)),
  );
  const button = h(
    'button',
    {
      type: 'button',
      onclick: async () => {
        const chosen = ids();
        const owner = target.value;
        await table.act(
          button,
          () => request('POST', `/api/${collection}/reassign`, { body: { ids: chosen, owner } }),
          tx('owner.reassigned', chosen.length, owner ? ownerName(owner) : t('owner.nobody')),
        );
        await done();
      },
    },
    t('owner.reassign'),
  );
  return [h('label', { for: target.id }, t('owner.reassignTo')), target, button];
}

const field = (name, key, props = {}) =>
  h('label', {}, h('span', { 'data-i18n': key }, t(key)), ' ', h('input', { name, autocomplete: 'off', ...props }));

// The team page, in the section #team.
export function createTeamView() {
  const form = h(
    'form',
    { id: 'team-form', class: 'toolbar team-form', novalidate: true },
    field('username', 'team.username'),
    field('displayName', 'team.displayName'),
    h(
      'label',
      {},
      h('span', { 'data-i18n': 'team.role' }, t('team.role')),
      ' ',
      h(
        'select',
        { name: 'role' },
        ['member', 'administrator'].map((role) =>
          h('option', { 'value': role, 'data-i18n': `team.${role}` }, t(`team.${role}`)),
        ),
      ),
    ),
    field('password', 'team.password', { type: 'password', autocomplete: 'new-password' }),
    field('feishuUserId', 'team.feishu'),
    h('button', { 'type': 'submit', 'class': 'primary', 'data-i18n': 'team.add' }, t('team.add')),
  );
  const message = h('p', { id: 'team-message', class: 'message', role: 'status' });
  const table = h('table', { id: 'team-table', class: 'records' }, h('thead'), h('tbody'));
  document.getElementById('team').replaceChildren(
    h('h2', { 'id': 'team-title', 'data-i18n': 'team.title' }, t('team.title')),
    form,
    message,
    h('div', { class: 'table-wrap' }, table),
  );

  async function change(account, changes, button) {
    try {
      await whileBusy(button, () =>
        request('PUT', `/api/team/${encodeURIComponent(account.username)}`, { body: changes }),
      );
      showMessage(message, tx('team.saved', account.username));
      await load();
    } catch (problem) {
      showError(message, problem);
    }
  }

  function actions(account) {
    if (account.fromSettings) return [];
    const name = account.username;
    const action = (key, onclick, className) =>
      rowButton(t(key), `${t(key)} ${name}`, onclick, className);
    const administrator = account.role === 'administrator';
    return [
      action('team.rename', (button) => {
        const displayName = window.prompt(t('team.renamePrompt', name), account.displayName);
        if (displayName) change(account, { displayName }, button);
      }),
      action('team.reset', (button) => {
        const password = window.prompt(t('team.resetPrompt', name));
        if (password) change(account, { password }, button);
      }),
      action(administrator ? 'team.demote' : 'team.promote', (button) =>
        change(account, { role: administrator ? 'member' : 'administrator' }, button),
      ),
      action(
        account.disabled ? 'team.enable' : 'team.disable',
        (button) => change(account, { disabled: !account.disabled }, button),
        account.disabled ? undefined : 'danger',
      ),
    ];
  }

  function row(account) {
    const cell = (key, text) => h('td', { 'data-label': t(key) }, text);
    return h(
      'tr',
      { 'data-id': account.username },
      cell('team.username', account.username),
      cell('team.displayName', account.displayName + (account.fromSettings ? ` ${t('team.fromSettings')}` : '')),
      cell('team.role', t(`team.${account.role}`)),
      cell('team.feishu', account.feishuUserId ?? ''),
      cell('team.state', t(account.disabled ? 'team.disabled' : 'team.enabled')),
      h('td', { class: 'row-actions' }, actions(account)),
    );
  }

  function render() {
    translateStatic(form.parentNode);
    const heads = ['team.username', 'team.displayName', 'team.role', 'team.feishu', 'team.state', 'actions'];
    table.tHead.replaceChildren(h('tr', {}, heads.map((key) => h('th', { scope: 'col' }, t(key)))));
    table.tBodies[0].replaceChildren(...accounts().map(row));
  }

  async function load() {
    try {
      await loadSession(true);
      render();
    } catch (problem) {
      showError(message, problem);
    }
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const value = (name) => form.elements[name].value;
    const username = value('username').trim();
    if (!username || !value('password')) {
      showError(message, failure(tx('login.missing')));
      return;
    }
    try {
      await whileBusy(event.submitter, () =>
        request('POST', '/api/team', {
          body: {
            username,
            displayName: value('displayName').trim(),
            role: value('role'),
            password: value('password'),
            feishuUserId: value('feishuUserId').trim(),
          },
        }),
      );
      form.reset();
      showMessage(message, tx('team.added', username));
      await load();
    } catch (problem) {
      showError(message, problem);
    }
  });

  return { load, render, leave() {} };
}
