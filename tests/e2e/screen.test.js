// The customer screen with the whole team at once and on a phone: a colleague's change shows by
// itself, the way back keeps the list and its rows, a login that pops up takes no keystrokes, the
// focus follows every action, skip links, the phone layout, names that wrap and the warning of a name
// that exists already; the first screen asks each question once and before the other views'
// modules, a save asks for the list once, a reminder is undelivered only once a pass had it
// due, and the staff's texts name no setting.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { describe, it } from 'node:test';
import { Api, PHONE, DESKTOP, logIn, openPage, programUrl, screenshot, usePage } from './support.js';

const baseUrl = programUrl('server');

describe('server screen', { skip: !baseUrl && 'E2E_URL_SERVER not set' }, () => {
  let page;
  const api = new Api(baseUrl);
  const rowOf = (target, name) => target.locator('#customer-table tbody tr', { hasText: name });
  const focusedId = () => page.evaluate(() => document.activeElement?.id ?? '');

  usePage(baseUrl, {
    prepare: async () => {
      await api.login();
      await api.clear({ followUps: true });
      for (let i = 1; i <= 25; i++) {
        await api.createCustomer({
          customerName: `团队客户 ${String(i).padStart(2, '0')}`,
          type: i % 2 ? '硬件' : '软件',
          description: `说明 ${i}`,
        });
      }
      await api.createCustomer({
        customerName: '杭州鎏阳电子股份有限公司华东区域销售服务中心',
        description: '很长的说明'.repeat(20),
      });
    },
    opened: (opened) => {
      page = opened;
    },
  });

  it('logs in and puts the focus on the search', async () => {
    await page.goto('/');
    await logIn(page);
    await page.getByText('共 26 条').waitFor();
    assert.equal(await focusedId(), 'customer-search');
  });

  it("shows a colleague's edit of a customer on an open list within a second", async () => {
    const colleague = await openPage(page.context().browser(), baseUrl);
    await colleague.goto('/#customers?q=团队客户 07');
    await logIn(colleague);
    await rowOf(colleague, '团队客户 07').waitFor();
    await page.goto('/#customers?q=团队客户 07');
    await rowOf(page, '团队客户 07').waitFor();
    const row = rowOf(colleague, '团队客户 07');
    await row.getByRole('button', { name: '编辑' }).click();
    const dialog = colleague.locator('#customer-dialog');
    await dialog.getByLabel('报告人').fill('同事甲');
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.waitFor({ state: 'hidden' });
    // Within a second on the other page, which did nothing meanwhile.
    await rowOf(page, '同事甲').waitFor({ timeout: 1500 });
    // The focus stays on the row's button that opened the form.
    assert.equal(
      await colleague.evaluate(() => document.activeElement?.closest('tr')?.textContent.includes('团队客户 07')),
      true,
    );
    await colleague.context().close();
    assert.deepEqual(colleague.problems, []);
  });

  it('keeps the search, order, page and rows on the way back from a customer', async () => {
    await page.goto('/#customers?q=团队&sort=-customerName&page=2');
    await page.getByText('第 2 / 3 页，共 25 条').waitFor();
    const first = page.locator('#customer-table tbody tr td.name a').first();
    const name = await first.textContent();
    assert.equal(name, '团队客户 15');
    await first.click();
    await page.locator('#customer-page h2', { hasText: name }).waitFor();
    // Opening a customer puts the focus on its name.
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), name);
    // Every frame that shows the list again shows rows in it: the table is never drawn empty.
    await page.evaluate(() => {
      window.emptyFrames = 0;
      window.listFrames = 0;
      const watch = () => {
        if (!document.getElementById('customers').hidden) {
          window.listFrames++;
          if (!document.querySelector('#customer-table tbody tr[data-id]')) window.emptyFrames++;
        }
        if (window.listFrames < 30) requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
    });
    await page.getByRole('link', { name: '返回列表' }).click();
    await page.getByText('第 2 / 3 页，共 25 条').waitFor();
    await page.waitForFunction(() => window.listFrames >= 30);
    assert.equal(await page.evaluate(() => window.emptyFrames), 0);
    assert.equal(await page.getByLabel('搜索全部客户').inputValue(), '团队');
    await page.locator('th[aria-sort=descending]').getByText('客户名称').waitFor();
    assert.equal(await first.textContent(), name);
  });

  it('says the list is busy while its rows are still going in', async () => {
    await page.goto('/#customers');
    await page.getByText('共 26 条').waitFor();
    await page.locator('#customer-table:not([aria-busy])').waitFor();
    // Every frame after selecting the page either shows the page's ten rows or says it is busy.
    await page.evaluate(() => {
      window.partFrames = 0;
      window.frames = 0;
      const watch = () => {
        window.frames++;
        const rows = document.querySelectorAll('#customer-table tbody tr[data-id]').length;
        if (rows !== 10 && !document.querySelector('#customer-table[aria-busy]')) window.partFrames++;
        if (window.frames < 30) requestAnimationFrame(watch);
      };
      requestAnimationFrame(watch);
    });
    await page.getByLabel('选择本页').check();
    await page.waitForFunction(() => window.frames >= 30);
    assert.equal(await page.evaluate(() => window.partFrames), 0);
    await page.getByLabel('选择本页').uncheck();
  });

  it('sends no keystroke into a login that pops up while typing', async () => {
    await page.goto('/#customers');
    await page.getByText('共 26 条').waitFor();
    const token = await page.evaluate(() => sessionStorage.getItem('token'));
    await page.evaluate(() => sessionStorage.setItem('token', 'not-a-token'));
    const search = page.getByLabel('搜索全部客户');
    await search.click();
    await search.pressSequentially('团队', { delay: 30 });
    const login = page.locator('#login');
    await login.getByText('会话已结束').waitFor();
    await page.keyboard.type('客户 0', { delay: 30 });
    assert.equal(await login.getByLabel('密码').inputValue(), '');
    assert.equal(await focusedId(), 'login-title');
    await login.getByLabel('密码').fill(process.env.E2E_PASSWORD || 'e2e-password');
    await login.getByRole('button', { name: '登录', exact: true }).click();
    await login.waitFor({ state: 'hidden' });
    assert.notEqual(await page.evaluate(() => sessionStorage.getItem('token')), token);
  });

  it('skips from the search to the first result with one Tab', async () => {
    await page.goto('/#customers?q=团队');
    await page.getByText('共 25 条').waitFor();
    await page.getByLabel('搜索全部客户').focus();
    await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => document.activeElement?.textContent), '跳到结果');
    await page.keyboard.press('Enter');
    const focused = await page.evaluate(() => document.activeElement?.closest('tbody') !== null);
    assert.ok(focused, 'the focus is in the first result');
  });

  it('warns once of a name that exists already, then saves it', async () => {
    await page.goto('/#customers');
    await page.getByRole('button', { name: '新建客户' }).click();
    const dialog = page.locator('#customer-dialog');
    await dialog.getByLabel('客户名称', { exact: true }).fill('团队客户 03');
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.getByText('已有名为“团队客户 03”的客户').waitFor();
    assert.ok(await dialog.isVisible());
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.waitFor({ state: 'hidden' });
    const same = (await api.customers()).filter((c) => c.customerName === '团队客户 03');
    assert.equal(same.length, 2);
    // After the save the focus is back on the button that opened the form.
    assert.equal(await focusedId(), 'customer-new');
    await api.call('DELETE', `/api/customers/${same[0].id}`);
  });

  it('wraps long names instead of cutting them', async () => {
    await page.goto('/#customers?q=杭州鎏阳');
    const cell = rowOf(page, '杭州鎏阳').locator('td.name');
    await cell.waitFor();
    const { scrollWidth, clientWidth } = await cell.evaluate((td) => ({
      scrollWidth: td.scrollWidth,
      clientWidth: td.clientWidth,
    }));
    assert.ok(scrollWidth <= clientWidth, 'the whole name fits its cell');
    assert.equal(await cell.innerText(), '杭州鎏阳电子股份有限公司华东区域销售服务中心');
  });

  it('asks each first question once and loads only the first screen\'s modules', async () => {
    const fresh = await openPage(page.context().browser(), baseUrl);
    const token = await page.evaluate(() => sessionStorage.getItem('token'));
    await fresh.addInitScript((value) => sessionStorage.setItem('token', value), token);
    const asked = [];
    fresh.on('request', (request) => asked.push(new URL(request.url()).pathname));
    await fresh.goto('/#customers');
    await rowOf(fresh, '团队客户').first().waitFor();
    const times = (path) => asked.filter((one) => one === path).length;
    // index.html asked these before the modules came, and the page took those replies.
    for (const path of ['/api/schema', '/api/me', '/api/team', '/api/customers']) {
      assert.equal(times(path), 1, path);
    }
    // The other views' modules come after the first page was asked for.
    const list = asked.indexOf('/api/customers');
    for (const later of ['followups.js', 'agenda.js', 'customer-page.js', 'importer.js', 'dialog.js']) {
      const at = asked.indexOf(`/static/${later}`);
      assert.ok(at < 0 || at > list, `${later} before the list: ${asked.join(' ')}`);
    }
    await fresh.getByRole('button', { name: '导入客户' }).click();
    await fresh.locator('#import-dialog').getByRole('button', { name: '关闭' }).click();
    await fresh.getByRole('link', { name: '跟进' }).click();
    await fresh.getByText('没有待办的跟进').waitFor();
    await fresh.context().close();
    assert.deepEqual(fresh.problems, []);
  });

  it('asks for the list once after saving an edit and going back to it', async () => {
    await page.goto('/#customers?q=团队客户 2');
    await rowOf(page, '团队客户 2').first().waitFor();
    await page.locator('#customer-table tbody tr td.name a').first().click();
    await page.locator('#customer-page h2').waitFor();
    await page.locator('#customer-page').getByRole('button', { name: '编辑' }).click();
    await page.locator('#customer-dialog').getByLabel('报告人').fill('保存后返回');
    const asked = [];
    const count = (request) => {
      const url = new URL(request.url());
      if (url.pathname === '/api/customers' || url.pathname.startsWith('/api/views/')) asked.push(url.pathname);
    };
    page.on('request', count);
    // The change feed tells of the page's own save too.
    const told = page.waitForResponse((response) => response.url().includes('/api/changes?since=') && response.status() === 200);
    await page.locator('#customer-dialog').getByRole('button', { name: '保存' }).click();
    await page.locator('#customer-dialog').waitFor({ state: 'hidden' });
    await page.getByRole('link', { name: '返回列表' }).click();
    await rowOf(page, '保存后返回').waitFor();
    await told;
    await page.waitForTimeout(500);
    page.off('request', count);
    assert.equal(asked.filter((path) => path === '/api/customers').length, 1, asked.join(' '));
    // Each filter's values once, for the list's new state.
    const values = asked.filter((path) => path.startsWith('/api/views/'));
    assert.ok(values.length <= 4, asked.join(' '));
  });

  it('calls a reminder undelivered only once a pass that ended had it due', async () => {
    const due = new Date(Date.now() - 10 * 60_000);
    await api.call('POST', '/api/followups', { customerName: '首轮之前', followUpTime: due.toISOString() });
    const row = page.locator('#followup-table tbody tr', { hasText: '首轮之前' });
    const hint = page.locator('#followup-hint');
    // The server's clock an hour ahead of the page's: the screen places the pass on its own.
    const ahead = 60 * 60_000;
    const passes = async (lastPass) => {
      await page.unroute('**/api/reminders/failures');
      await page.route('**/api/reminders/failures', (route) =>
        route.fulfill({ json: { failures: [], lastPass, now: new Date(Date.now() + ahead).toISOString() } }),
      );
      await page.goto('/#customers');
      await page.goto('/#followups?list=all');
      await row.waitFor();
    };
    const serverTime = (msAgo) => new Date(Date.now() + ahead - msAgo).toISOString();
    // Just after a start, before the first pass ended: due, and no warning.
    await passes(null);
    await row.getByText('已到期').waitFor();
    assert.equal(await hint.isVisible(), false);
    // The last pass began before the follow-up's time: not tried yet.
    await passes({ started: serverTime(20 * 60_000), ended: serverTime(19 * 60_000) });
    await row.getByText('已到期').waitFor();
    assert.equal(await hint.isVisible(), false);
    // A pass that began after it ended without delivering it.
    await passes({ started: serverTime(5000), ended: serverTime(4000) });
    await row.getByText('未送达').waitFor();
    await hint.getByText('有 1 条跟进').waitFor();
    // The real server, whose passes run every few seconds.
    await page.unroute('**/api/reminders/failures');
    await page.reload();
    await row.getByText('未送达').waitFor();
    const followUp = (await api.followUps()).find((f) => f.customerName === '首轮之前');
    await api.call('DELETE', `/api/followups/${followUp.id}`);
  });

  it('orders on a phone, with compact rows and targets of 44 px', async () => {
    await page.setViewportSize(PHONE);
    try {
      await page.goto('/#customers?q=团队');
      await page.getByText('共 25 条').waitFor();
      await page.locator('#customer-order').selectOption({ label: '客户名称（降序）' });
      await page.getByText('第 1 / 3 页，共 25 条').waitFor();
      await rowOf(page, '团队客户 25').first().waitFor();
      assert.match(page.url(), /sort=-customerName/);
      assert.equal(
        await page.locator('#customer-table tbody tr td.name a').first().textContent(),
        '团队客户 25',
      );
      await page.getByText('全选本页').waitFor();
      const small = await page.evaluate(() =>
        [...document.querySelectorAll('#customers button, #customers a, #customers select, #customers input')]
          .filter((node) => node.offsetParent && !node.classList.contains('skip-link'))
          .map((node) => node.getBoundingClientRect())
          .filter((box) => box.height < 44 || box.width < 44).length,
      );
      assert.equal(small, 0, 'no target under 44 px');
      // Ten rows take at most three screens.
      const height = await page.locator('#customer-table').evaluate((table) => table.offsetHeight);
      assert.ok(height <= 3 * PHONE.height, `${height} px of rows`);
      await screenshot(page, 'server-phone-customers');
    } finally {
      await page.setViewportSize(DESKTOP);
    }
  });
});

// The texts staff see name no setting of the server: what to set is the administrator's business.
describe('staff texts', () => {
  it('name no setting of the server', () => {
    const frontend = new URL('../../frontend/', import.meta.url);
    const settings = readFileSync(new URL('../../README.md', import.meta.url), 'utf8')
      .match(/^\| `[A-Z_]+`(?:, `[A-Z_]+`)* \|/gm)
      .flatMap((row) => row.match(/[A-Z][A-Z_]+/g));
    assert.ok(settings.includes('FEISHU_WEBHOOK_URL'), settings.join(' '));
    for (const file of ['i18n.js', 'index.html']) {
      const text = readFileSync(new URL(file, frontend), 'utf8');
      for (const setting of settings) {
        assert.doesNotMatch(text, new RegExp(`\\b${setting}\\b`), `${file} names ${setting}`);
      }
    }
  });
});
