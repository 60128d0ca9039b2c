// The full server: login, customers (create, edit, delete, pages, search, export, import) and
// follow-ups with their reminder states.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, it } from 'node:test';
import {
  Api,
  account,
  fixtures,
  logIn,
  programUrl,
  screenshot,
  usePage,
} from './support.js';

const baseUrl = programUrl('server');

describe('server', { skip: !baseUrl && 'E2E_URL_SERVER not set' }, () => {
  let page;
  const api = new Api(baseUrl);

  const customerRows = () => page.locator('#customer-table tbody tr:not(.empty)');
  const rowOf = (name) => page.locator('#customer-table tbody tr', { hasText: name });

  usePage(baseUrl, {
    prepare: async () => {
      await api.login();
      await api.clear({ followUps: true });
    },
    opened: (opened) => {
      page = opened;
    },
  });

  it('refuses a wrong password with the server message, then logs in', async () => {
    await page.goto('/');
    await page.locator('#login').waitFor();
    await screenshot(page, 'server-login-screen');
    await page.getByLabel('用户名').fill(account.username);
    await page.getByLabel('密码').fill('wrong');
    await page.getByRole('button', { name: '登录' }).click();
    await page.getByText('用户名或密码错误').waitFor();
    await logIn(page);
    assert.ok(
      await page.evaluate(() => sessionStorage.getItem('token')),
      'token kept for the session',
    );
    await page.getByText('服务器：server', { exact: true }).waitFor();
    await page.getByRole('link', { name: '跟进' }).waitFor();
  });

  it('creates, edits and deletes a customer, sending only changed fields', async () => {
    await page.getByRole('button', { name: '新建客户' }).click();
    const dialog = page.locator('#customer-dialog');
    const values = {
      客户名称: '华东精密 & Co',
      意向产品: '云帆 ERP',
      版本: '3.10',
      问题描述: '打印机卡纸,需上门',
      解决方案: '更换搓纸轮',
      类型: '硬件',
      模块: '进纸器',
      状态进度: '处理中',
      报告人: '张伟',
    };
    for (const [label, value] of Object.entries(values))
      await dialog.getByLabel(label, { exact: true }).fill(value);
    await dialog.getByRole('button', { name: '保存' }).click();
    await rowOf('华东精密 & Co').waitFor();
    const [stored] = await api.customers();
    assert.equal(stored.customerName, '华东精密 & Co');
    assert.equal(stored.reporter, '张伟');
    assert.equal(stored.description, '打印机卡纸,需上门');
    // Creation time shown in local time (the context runs in +08:00).
    const created = new Date(stored.createdAt.replace(/(\.\d{3})\d+/, '$1'));
    const local = new Date(created.getTime() + 8 * 3600_000)
      .toISOString()
      .slice(0, 16)
      .replace('T', ' ');
    await rowOf('华东精密 & Co').getByText(local).waitFor();

    await rowOf('华东精密 & Co').getByRole('button', { name: '编辑' }).click();
    await dialog.getByLabel('状态进度').fill('已解决');
    const [put] = await Promise.all([
      page.waitForRequest((request) => request.method() === 'PUT'),
      dialog.getByRole('button', { name: '保存' }).click(),
    ]);
    assert.deepEqual(put.postDataJSON(), { statusProgress: '已解决' });
    assert.equal(
      put.headers().authorization,
      `Bearer ${await page.evaluate(() => sessionStorage.getItem('token'))}`,
    );
    await rowOf('华东精密 & Co').getByText('已解决').waitFor();

    page.once('dialog', (confirm) => confirm.dismiss());
    await rowOf('华东精密 & Co').getByRole('button', { name: '删除' }).click();
    assert.equal((await api.customers()).length, 1, 'a dismissed confirmation deletes nothing');
    page.once('dialog', (confirm) => confirm.accept());
    await rowOf('华东精密 & Co').getByRole('button', { name: '删除' }).click();
    await page.getByText('暂无客户').waitFor();
    assert.equal((await api.customers()).length, 0);
  });

  it('pages through the customers with a chosen page size', async () => {
    for (let i = 1; i <= 25; i++) {
      await api.createCustomer({
        customerName: `分页客户 ${String(i).padStart(2, '0')}`,
        description: `分页描述 ${i}`,
      });
    }
    await page.reload();
    await page.getByText('第 1 / 3 页，共 25 条').waitFor();
    assert.equal(await customerRows().count(), 10);
    // While a page loads the old rows stay, and the controls stay where they were.
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    const isList = (url) => url.pathname === '/api/customers';
    await page.route(isList, async (route) => {
      await held;
      await route.continue();
    });
    const last = page.getByRole('button', { name: '末页' });
    const before = await last.boundingBox();
    await last.click();
    await page.locator('#customer-table[aria-busy]').waitFor();
    assert.equal(await customerRows().count(), 10);
    assert.deepEqual(await last.boundingBox(), before);
    release();
    await page.getByText('第 3 / 3 页，共 25 条').waitFor();
    assert.deepEqual(await last.boundingBox(), before);
    await page.unroute(isList);
    assert.equal(await customerRows().count(), 5);
    assert.ok(await page.getByRole('button', { name: '下一页' }).isDisabled());
    await page.getByRole('button', { name: '上一页' }).click();
    await page.getByText('第 2 / 3 页，共 25 条').waitFor();
    await screenshot(page, 'server-customers');
    await page.locator('#customers').getByLabel('每页').selectOption('50');
    await page.getByText('第 1 / 1 页，共 25 条').waitFor();
    assert.equal(await customerRows().count(), 25);
    // Newest first, as the server lists them.
    await customerRows().first().getByText('分页客户 25').waitFor();
    await page.locator('#customers').getByLabel('每页').selectOption('10');
  });

  it('searches across all fields of all customers', async () => {
    await api.createCustomer({ customerName: '远方客户', module: '独特模块-XYZ' });
    await page.reload();
    await page.getByText('共 26 条').waitFor();
    await page.getByLabel('搜索全部客户').fill('分页客户 03');
    await page.getByText('第 1 / 1 页，共 1 条').waitFor();
    await rowOf('分页客户 03').waitFor();
    await page.getByLabel('搜索全部客户').fill('xyz');
    await rowOf('远方客户').waitFor();
    // Every word must match: names 01, 10 to 19 and 21.
    await page.getByLabel('搜索全部客户').fill('分页 客户 1');
    await page.getByText('第 1 / 2 页，共 12 条').waitFor();
    await page.getByLabel('搜索全部客户').fill('没有这个');
    await page.getByText('没有匹配的客户').waitFor();
    await page.getByLabel('搜索全部客户').fill('');
    await page.getByText('共 26 条').waitFor();
  });

  it('exports the shown customers as CSV that Excel reads as UTF-8', async () => {
    await api.clear();
    await api.createCustomer({
      customerName: 'O"Neil, Inc.',
      description: '两行\n说明',
      intendedProduct: 'ERP',
    });
    await api.createCustomer({ customerName: '北京客户', version: '2.1' });
    await page.reload();
    await page.getByText('共 2 条').waitFor();
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: '导出 CSV' }).click(),
    ]);
    assert.match(download.suggestedFilename(), /^customers-\d{12}\.csv$/);
    const bytes = await readFile(await download.path());
    assert.deepEqual([...bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'byte-order mark');
    const text = bytes.subarray(3).toString('utf8');
    const lines = text.split('\r\n');
    assert.equal(lines.at(-1), '', 'every record ends in CRLF');
    assert.equal(
      lines[0],
      '客户名称,版本,问题描述,解决方案,类型,模块,状态进度,报告人,意向产品,创建时间',
    );
    assert.match(lines[1], /^北京客户,2\.1,,,,,,,,\d{4}-\d\d-\d\d \d\d:\d\d$/);
    assert.match(lines[2], /^"O""Neil, Inc\.",,"两行\n说明",,,,,,ERP,/);
  });

  it('imports a CSV and an XLSX file and reports counts or the server message', async () => {
    await api.clear();
    await page.reload();
    const file = page.getByLabel('选择文件');
    const upload = page.getByRole('button', { name: '上传并导入' });
    const message = page.locator('#import-message');

    // The order is drawn once the page knows which program it talks to.
    await page.locator('#import-order li').nth(8).waitFor();
    const order = await page.locator('#import-order li').allTextContents();
    assert.deepEqual(order, [
      '客户名称',
      '版本',
      '问题描述',
      '解决方案',
      '类型',
      '模块',
      '状态进度',
      '报告人',
      '意向产品',
    ]);

    await file.setInputFiles(path.join(fixtures, 'csv', 'utf8_crlf_no_bom.csv'));
    await upload.click();
    await message.getByText('已导入 4 条，跳过重复 0 条').waitFor();
    await page.getByText('共 4 条').waitFor();
    await rowOf('北京某某科技有限公司').getByText('ProdC').waitFor();
    await upload.click();
    await message.getByText('已导入 0 条，跳过重复 4 条').waitFor();

    await file.setInputFiles(path.join(fixtures, 'xlsx', 'xlsxwriter_inline_strings.xlsx'));
    await upload.click();
    await message.getByText('已导入 4 条，跳过重复 0 条').waitFor();
    await page.getByText('共 8 条').waitFor();
    await screenshot(page, 'server-import');

    await file.setInputFiles(path.join(fixtures, 'csv', 'bare_quote.csv'));
    await upload.click();
    await message.getByText('Unable to parse CSV file').waitFor();
    assert.match(await message.getAttribute('class'), /error/);
    assert.equal((await api.customers()).length, 8);
  });

  it('creates a follow-up in local time with the browser offset and re-arms a reminder', async () => {
    await page.getByRole('link', { name: '跟进' }).click();
    await page.getByText('暂无跟进计划').waitFor();
    await page.getByRole('button', { name: '新建跟进' }).click();
    const dialog = page.locator('#followup-dialog');
    const names = await dialog
      .locator('#customer-names option')
      .evaluateAll((options) => options.map((o) => o.value));
    assert.ok(names.includes('北京某某科技有限公司'), 'known customer names are offered');
    await dialog.getByLabel('客户名称').fill('北京某某科技有限公司');
    await dialog.getByLabel('成交状态').fill('洽谈中');
    await dialog.getByLabel('客户等级').fill('A');
    await dialog.getByLabel('行业').fill('制造');
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.getByText('请选择跟进时间').waitFor();
    await dialog.getByLabel('跟进时间').fill('2036-12-20T15:30');
    await screenshot(page, 'server-followup-form');
    const [post] = await Promise.all([
      page.waitForRequest((request) => request.method() === 'POST'),
      dialog.getByRole('button', { name: '保存' }).click(),
    ]);
    assert.equal(post.postDataJSON().followUpTime, '2036-12-20T15:30:00+08:00');
    const future = page.locator('#followup-table tbody tr', { hasText: '北京某某科技有限公司' });
    await future.getByText('2036-12-20 15:30').waitFor();
    await future.getByText('等待中').waitFor();

    await api.call('POST', '/api/followups', {
      customerName: '过期客户',
      dealStatus: '已报价',
      followUpTime: '2024-01-02T03:04:05Z',
    });
    const past = (await api.followUps()).find((followUp) => followUp.customerName === '过期客户');
    await api.call('PUT', `/api/followups/${past.id}`, { notificationSent: true });
    await page.reload();
    const pastRow = page.locator('#followup-table tbody tr', { hasText: '过期客户' });
    await pastRow.getByText('已提醒').waitFor();
    await screenshot(page, 'server-followups');
    await pastRow.getByRole('button', { name: '重新提醒' }).click();
    await pastRow.getByText('已到期').waitFor();
    assert.equal((await api.followUps()).find((f) => f.id === past.id).notificationSent, false);

    await pastRow.getByRole('button', { name: '编辑' }).click();
    await dialog.getByLabel('提醒已发送（取消勾选即重新提醒）').check();
    await dialog.getByLabel('跟进时间').fill('2037-01-01T08:00');
    const [put] = await Promise.all([
      page.waitForRequest((request) => request.method() === 'PUT'),
      dialog.getByRole('button', { name: '保存' }).click(),
    ]);
    assert.deepEqual(put.postDataJSON(), {
      followUpTime: '2037-01-01T08:00:00+08:00',
      notificationSent: true,
    });
    await pastRow.getByText('已提醒').waitFor();

    page.once('dialog', (confirm) => confirm.accept());
    await pastRow.getByRole('button', { name: '删除' }).click();
    await pastRow.waitFor({ state: 'detached' });
    assert.equal((await api.followUps()).length, 1);
  });

  it('switches the interface to English and back', async () => {
    await page.getByRole('button', { name: 'English' }).click();
    await page.getByRole('button', { name: 'New follow-up' }).waitFor();
    assert.equal(await page.locator('html').getAttribute('lang'), 'en');
    await page.getByRole('link', { name: 'Customers' }).click();
    await page.getByRole('button', { name: 'Export CSV' }).waitFor();
    await page.getByRole('columnheader', { name: 'Intended product' }).waitFor();
    await screenshot(page, 'server-customers-en');
    await page.getByRole('button', { name: '中文' }).click();
    await page.getByRole('button', { name: '导出 CSV' }).waitFor();
  });

  it('goes back to the login screen with the server message on a 401, and logs out', async () => {
    await page.evaluate(() => sessionStorage.setItem('token', 'not-a-token'));
    await page.locator('#customers').getByLabel('每页').selectOption('20');
    await page.locator('#login').waitFor();
    await page.locator('#login-error').getByText('无效或过期的Token').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('token')), null);
    await logIn(page);
    await page.getByRole('button', { name: '退出登录' }).click();
    await page.locator('#login').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('token')), null);
    await page.reload();
    await page.locator('#login').waitFor();
  });
});
