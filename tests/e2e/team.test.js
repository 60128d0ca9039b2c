// The team in server-login: an administrator adds members on the team page, two members work at
// once, each starting from their own customers, and the administrator hands customers over in
// bulk and disables a member, whose session then ends.
import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { Api, logIn, openPage, programUrl, screenshot, usePage } from './support.js';

const baseUrl = programUrl('server-login');

// Logs page in as name with password and waits for the customers.
async function logInAs(page, username, password) {
  await page.goto('/');
  await logIn(page, '#customers', { username, password });
}

describe('team', { skip: !baseUrl && 'E2E_URL_SERVER_LOGIN not set' }, () => {
  let page;
  const api = new Api(baseUrl);
  const rowOf = (where, name) => where.locator('#customer-table tbody tr', { hasText: name });

  usePage(baseUrl, {
    prepare: async () => {
      await api.login();
      await api.clear();
    },
    opened: (opened) => {
      page = opened;
    },
  });

  it('adds members on the team page, which only administrators see', async () => {
    await page.goto('/');
    await logIn(page);
    await page.getByText('当前用户：e2e-admin').waitFor();
    await page.getByRole('link', { name: '团队' }).click();
    const form = page.locator('#team-form');
    for (const [username, displayName] of [['ann', 'Ann'], ['bob', 'Bob']]) {
      await form.getByLabel('用户名').fill(username);
      await form.getByLabel('显示名称').fill(displayName);
      await form.getByLabel('密码').fill(`${username} password`);
      await form.getByRole('button', { name: '添加成员' }).click();
      await page.locator('#team-table tbody tr', { hasText: displayName }).waitFor();
    }
    await page.locator('#team-message').getByText('已添加成员“bob”').waitFor();
    await screenshot(page, 'team-page');
    const { json } = await api.call('GET', '/api/team');
    assert.deepEqual(
      json.accounts.map(({ username, role }) => `${username}:${role}`),
      ['e2e-admin:administrator', 'ann:member', 'bob:member'],
    );
  });

  it('lets two members work at once, each starting from their own customers', async () => {
    await api.createCustomer({ customerName: 'Nobody’s customer', description: 'nobody' });
    const ann = await openPage(page.context().browser(), baseUrl);
    const bob = await openPage(page.context().browser(), baseUrl);
    try {
      await logInAs(ann, 'ann', 'ann password');
      await logInAs(bob, 'bob', 'bob password');
      await ann.getByText('当前用户：Ann').waitFor();
      assert.equal(await ann.getByRole('link', { name: '团队' }).isVisible(), false);
      for (const [member, name] of [[ann, 'Ann’s customer'], [bob, 'Bob’s customer']]) {
        await member.getByRole('button', { name: '新建客户' }).click();
        const dialog = member.locator('#customer-dialog');
        await dialog.getByLabel('客户名称', { exact: true }).fill(name);
        await dialog.getByLabel('问题描述').fill(name);
        await dialog.getByRole('button', { name: '保存' }).click();
        await rowOf(member, name).waitFor();
      }
      // "Mine" is where a member starts: each sees their own customer, not the others'.
      assert.equal(await ann.locator('#customer-filter-owner').inputValue(), '=ann');
      await ann.reload();
      await rowOf(ann, 'Ann’s customer').waitFor();
      assert.equal(await rowOf(ann, 'Bob’s customer').count(), 0);
      assert.equal(await rowOf(ann, 'Nobody’s customer').count(), 0);
      await ann.locator('#customer-filter-owner').selectOption({ label: '未分配' });
      await rowOf(ann, 'Nobody’s customer').waitFor();
      await ann.locator('#customer-filter-owner').selectOption({ label: '全部' });
      await rowOf(ann, 'Bob’s customer').waitFor();
      await screenshot(ann, 'team-member-list');
      const owners = Object.fromEntries(
        (await api.customers()).map((customer) => [customer.customerName, customer.owner ?? '']),
      );
      assert.deepEqual(owners, {
        'Ann’s customer': 'ann',
        'Bob’s customer': 'bob',
        'Nobody’s customer': '',
      });

      // The administrator hands Ann's and nobody's customers to Bob in one go.
      await page.goto('/#customers');
      await page.reload();
      for (const name of ['Ann’s customer', 'Nobody’s customer']) {
        await rowOf(page, name).locator('input.select').check();
      }
      await page.locator('#customers-reassign-owner').selectOption({ label: 'Bob' });
      await page.getByRole('button', { name: '分配所选' }).click();
      await page.getByText('已将 2 条记录分配给“Bob”').waitFor();
      assert.deepEqual(
        (await api.customers()).map((customer) => customer.owner).sort(),
        ['bob', 'bob', 'bob'],
      );

      // Disabled, Bob's session ends at his next request.
      await page.getByRole('link', { name: '团队' }).click();
      await page
        .locator('#team-table tbody tr', { hasText: 'Bob' })
        .getByRole('button', { name: '停用' })
        .click();
      await page.locator('#team-table tbody tr', { hasText: '已停用' }).waitFor();
      await bob.locator('#customer-search').fill('customer');
      await bob.locator('#login').getByText('无效或过期的Token').waitFor();
    } finally {
      await ann.context().close();
      await bob.context().close();
    }
  });
});
