// The full server: login, customers (create, edit, delete, pages, search, export, import) and
// follow-ups with their reminder states.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, it } from 'node:test';
import {
  Api,
  DESKTOP,
  PHONE,
  account,
  fixtures,
  logIn,
  openImport,
  openPage,
  programUrl,
  screenshot,
  unzip,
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
    await page.getByRole('button', { name: '登录', exact: true }).click();
    await page.getByText('用户名或密码错误').waitFor();
    // The server's message follows the language, shown again at once.
    await page.getByRole('button', { name: 'English' }).click();
    await page.locator('#login-error').getByText('Wrong user name or password').waitFor();
    await page.getByRole('button', { name: '中文' }).click();
    await page.locator('#login-error').getByText('用户名或密码错误').waitFor();
    await logIn(page);
    assert.ok(
      await page.evaluate(() => sessionStorage.getItem('token')),
      'token kept for the session',
    );
    await page.getByRole('link', { name: '跟进' }).waitFor();
    assert.doesNotMatch(await page.locator('body').innerText(), /server/, 'no edition name shown');
  });

  it('creates, edits and deletes a customer, sending only changed fields', async () => {
    await page.getByRole('button', { name: '新建客户' }).click();
    const dialog = page.locator('#customer-dialog');
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.getByText('请输入客户名称').waitFor();
    await dialog.getByLabel('客户名称', { exact: true }).fill('   ');
    await dialog.getByRole('button', { name: '保存' }).click();
    await dialog.getByText('请输入客户名称').waitFor();
    assert.deepEqual(await api.customers(), [], 'an empty name stores nothing');
    const values = {
      客户名称: '  华东精密 & Co ',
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
    // Page and page size live in the address: reload and back return to them.
    await page.locator('#customers').getByLabel('每页').selectOption('20');
    await page.getByText('第 1 / 2 页，共 25 条').waitFor();
    await page.getByRole('button', { name: '末页' }).click();
    await page.getByText('第 2 / 2 页，共 25 条').waitFor();
    assert.match(page.url(), /#customers\?page=2&size=20$/);
    await page.reload();
    await page.getByText('第 2 / 2 页，共 25 条').waitFor();
    await page.goBack();
    await page.getByText('第 1 / 2 页，共 25 条').waitFor();
    await page.goBack();
    await page.getByText('第 2 / 3 页，共 25 条').waitFor();
    assert.equal(await page.locator('#customers').getByLabel('每页').inputValue(), '10');
    await screenshot(page, 'server-customers');
    await page.locator('#customers').getByLabel('每页').selectOption('50');
    await page.getByText('第 1 / 1 页，共 25 条').waitFor();
    assert.equal(await customerRows().count(), 25);
    // Newest first, as the server lists them.
    await customerRows().first().getByText('分页客户 25').waitFor();
    await page.locator('#customers').getByLabel('每页').selectOption('10');
  });

  it('searches all customers on the server a page at a time, and shows a colleague\'s change', async () => {
    await api.createCustomer({ customerName: '远方客户', module: '独特模块-XYZ' });
    // Searches are held until released; no request reads more than a page.
    const sizes = [];
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    const isList = (url) => url.pathname === '/api/customers';
    await page.route(isList, async (route) => {
      const query = new URL(route.request().url()).searchParams;
      sizes.push(Number(query.get('pageSize')));
      if (query.get('q') === '分页客户 03') await held;
      await route.fulfill({ response: await route.fetch() });
    });
    await page.reload();
    await page.getByText('共 26 条').waitFor();
    const search = page.getByLabel('搜索全部客户');
    await search.pressSequentially('分页客户 03', { delay: 40 });
    // The unfiltered list gives way to a searching state while the server searches.
    await page.locator('#customer-table').getByText('正在搜索…').waitFor();
    assert.equal(await customerRows().count(), 0);
    await page.locator('.pager-status').first().getByText('正在搜索…').waitFor();
    await screenshot(page, 'server-searching');
    release();
    await page.getByText('第 1 / 1 页，共 1 条').waitFor();
    await rowOf('分页客户 03').waitFor();
    assert.match(page.url(), /#customers\?q=/);

    await search.fill('xyz');
    await rowOf('远方客户').waitFor();
    // Every word must match: names 01, 10 to 19 and 21.
    await search.fill('分页 客户 1');
    await page.getByText('第 1 / 2 页，共 12 条').waitFor();
    await search.fill('没有这个');
    await page.getByText('没有匹配的客户').waitFor();
    assert.ok(sizes.every((size) => size <= 10), `page sizes asked: ${sizes}`);

    // A colleague's new customer shows in the open list by itself, and the next search finds it.
    await search.fill('');
    await page.getByText('共 26 条').waitFor();
    await api.createCustomer({ customerName: '同事新客户', description: '刚刚加的' });
    await page.getByText('共 27 条').waitFor({ timeout: 3000 });
    await search.fill('同事');
    await rowOf('同事新客户').waitFor();
    await page.unroute(isList);
    await search.fill('');
    await page.getByText('共 27 条').waitFor();
  });

  it('orders and filters the whole list by its headings and choices', async () => {
    const rows = [
      ['排序 乙', '硬件', '李娜'],
      ['排序 甲', '软件', '张伟'],
      ['排序 丙', '硬件', '张伟'],
    ];
    for (const [customerName, type, reporter] of rows) {
      await api.createCustomer({ customerName, type, reporter, description: customerName });
    }
    await page.goto('/#customers?q=排序');
    await page.getByText('第 1 / 1 页，共 3 条').waitFor();
    // The heading shows the new order at once; the rows follow when the list is read.
    const names = async () => {
      await page.locator('#customer-table:not([aria-busy])').waitFor();
      return page.locator('#customer-table tbody tr td:nth-child(2)').allTextContents();
    };
    assert.deepEqual(await names(), ['排序 丙', '排序 甲', '排序 乙'], 'newest first');
    await page.getByRole('button', { name: '客户名称' }).click();
    await page.locator('th[aria-sort=ascending]').getByText('客户名称').waitFor();
    // Chinese collation orders by reading: bing, jia, yi.
    assert.deepEqual(await names(), ['排序 丙', '排序 甲', '排序 乙']);
    await page.getByRole('button', { name: '客户名称' }).click();
    await page.locator('th[aria-sort=descending]').getByText('客户名称').waitFor();
    assert.deepEqual(await names(), ['排序 乙', '排序 甲', '排序 丙']);
    await page.getByRole('button', { name: '报告人' }).click();
    await page.locator('th[aria-sort=ascending]').getByText('报告人').waitFor();
    assert.equal((await names())[0], '排序 乙', 'li before zhang');
    await page.getByRole('button', { name: '报告人' }).click();
    await page.locator('th[aria-sort=descending]').getByText('报告人').waitFor();
    assert.equal((await names())[2], '排序 乙');
    // The choices are the values present, over all customers.
    const type = page.locator('#customer-filters').getByLabel('类型');
    assert.deepEqual(await type.locator('option').allTextContents(), ['全部', '（空）', '软件', '硬件']);
    await type.selectOption({ label: '硬件' });
    await page.getByText('第 1 / 1 页，共 2 条').waitFor();
    await page.locator('#customer-filters').getByLabel('报告人').selectOption({ label: '张伟' });
    await page.getByText('第 1 / 1 页，共 1 条').waitFor();
    await rowOf('排序 丙').waitFor();
    // Filters and order stay over a reload, and work without a search too.
    await page.getByLabel('搜索全部客户').fill('');
    await page.getByText('第 1 / 1 页，共 1 条').waitFor();
    await page.reload();
    await rowOf('排序 丙').waitFor();
    assert.equal(await type.inputValue(), '=硬件');
    await page.locator('th[aria-sort=descending]').getByText('报告人').waitFor();
    await screenshot(page, 'server-customers-filtered');
    await page.goto('/#customers');
    await page.getByText('共 30 条').waitFor();
  });

  it('exports all customers or all results as CSV and XLSX, formulas kept as text', async () => {
    await api.clear();
    await api.createCustomer({
      customerName: 'O"Neil, Inc.',
      description: '两行\n说明',
      intendedProduct: 'ERP',
    });
    await api.createCustomer({ customerName: '北京客户', version: '2.0', description: '北京' });
    await api.createCustomer({
      customerName: '=HYPERLINK("http://evil","click")',
      version: '-1',
      description: '公式',
    });
    // Descriptions differ, so that the import takes every row back.
    for (let i = 1; i <= 12; i++) {
      await api.createCustomer({
        customerName: `导出 ${i}`,
        description: `说明 ${i}`,
        reporter: '@王',
        solution: '+86 20',
      });
    }
    await page.reload();
    await page.getByText('共 15 条').waitFor();
    const save = async (button) => {
      const [download] = await Promise.all([
        page.waitForEvent('download'),
        page.getByRole('button', { name: button }).click(),
      ]);
      return { name: download.suggestedFilename(), bytes: await readFile(await download.path()) };
    };

    const csv = await save('导出 CSV');
    assert.match(csv.name, /^customers-\d{12}\.csv$/);
    assert.deepEqual([...csv.bytes.subarray(0, 3)], [0xef, 0xbb, 0xbf], 'byte-order mark');
    const lines = csv.bytes.subarray(3).toString('utf8').split('\r\n');
    assert.equal(lines.at(-1), '', 'every record ends in CRLF');
    assert.equal(lines.length, 17, 'all 15 customers, not the page shown');
    assert.equal(
      lines[0],
      '客户名称,版本,问题描述,解决方案,类型,模块,状态进度,报告人,意向产品,创建时间',
    );
    assert.match(lines[1], /^导出 12,,说明 12,'\+86 20,,,,'@王,,\d{4}-\d\d-\d\d \d\d:\d\d$/);
    assert.match(lines[13], /^"'=HYPERLINK\(""http:\/\/evil"",""click""\)",'-1,/);
    assert.match(lines[14], /^北京客户,2\.0,北京,,,,,,,/);
    assert.match(lines[15], /^"O""Neil, Inc\.",,"两行\n说明",,,,,,ERP,/);
    await page.getByText('已导出 15 个客户').waitFor();

    await page.getByLabel('搜索全部客户').fill('导出 1');
    await page.getByText('第 1 / 1 页，共 4 条').waitFor();
    const xlsx = await save('导出 Excel');
    assert.match(xlsx.name, /^customers-\d{12}\.xlsx$/);
    const parts = unzip(xlsx.bytes);
    for (const name of ['[Content_Types].xml', 'xl/workbook.xml', 'xl/_rels/workbook.xml.rels']) {
      assert.ok(parts[name], name);
    }
    const sheet = parts['xl/worksheets/sheet1.xml'].toString('utf8');
    const cellText = /<c r="[A-Z]+\d+" s="\d" t="inlineStr"><is><t xml:space="preserve">(.*?)<\/t>/g;
    const sheetRows = [...sheet.matchAll(/<row r="\d+">(.*?)<\/row>/g)].map(([, cells]) =>
      [...cells.matchAll(cellText)].map(([, text]) => text),
    );
    assert.equal(sheetRows.length, 5, 'the header and all results of the search');
    assert.deepEqual(
      sheetRows.slice(1).map((cells) => cells[0]),
      ['导出 12', '导出 11', '导出 10', '导出 1'],
    );
    assert.ok(!sheet.includes('<f>') && !sheet.includes('<v>'), 'texts only, never formulas');

    // The workbook is real: the server reads it back as the same customers.
    await page.getByLabel('搜索全部客户').fill('');
    await page.getByText('共 15 条').waitFor();
    const all = await save('导出 Excel');
    const fields = ({ id, createdAt, ...rest }) => rest;
    const sorted = (list) =>
      list.map(fields).sort((a, b) => a.customerName.localeCompare(b.customerName));
    const before = sorted(await api.customers());
    await api.clear();
    const form = new FormData();
    form.append('file', new Blob([all.bytes]), 'back.xlsx');
    const reply = await fetch(`${baseUrl}/api/customers/import`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${api.token}` },
      body: form,
    });
    assert.equal(reply.status, 200, await reply.text());
    assert.deepEqual(sorted(await api.customers()), before);
    assert.ok(before.some((customer) => customer.version === '2.0'));
  });

  it('clamps long texts to a few lines, keeps short values on one line, opens the import', async () => {
    await api.clear();
    const long = '很长'.repeat(15000);
    await api.createCustomer({
      customerName: '长文本客户',
      intendedProduct: '云帆 ERP 企业版',
      version: '3.10',
      description: long,
      type: '硬件',
      module: '进纸器',
      statusProgress: '处理中',
      reporter: '张伟',
    });
    await page.reload();
    const row = rowOf('长文本客户');
    await row.waitFor();
    assert.ok((await row.boundingBox()).height < 200, 'a long description stays short');
    const lineHeight = await row.evaluate((node) => parseFloat(getComputedStyle(node).lineHeight));
    for (const cell of await row.locator('td.short .clamp').all()) {
      const height = await cell.evaluate((node) => node.getBoundingClientRect().height);
      assert.ok(height <= lineHeight * 1.2, `${await cell.textContent()} on one line`);
    }
    await row.getByRole('button', { name: '展开' }).click();
    assert.ok((await row.boundingBox()).height > 1000, 'opened, the whole text shows');
    await row.getByRole('button', { name: '收起' }).click();
    await screenshot(page, 'server-long-text');
    const dialog = await openImport(page);
    const box = await dialog.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= 800, 'the import opens in view');
    await dialog.getByRole('button', { name: '关闭' }).click();
  });

  it('deletes all results of a search in one request, and takes it back with the toast', async () => {
    await api.clear();
    for (let i = 1; i <= 24; i++) {
      await api.createCustomer({ customerName: `批量 ${i}`, description: `批量 ${i}` });
    }
    await api.createCustomer({ customerName: '留下的客户' });
    const before = (await api.customers()).map((customer) => customer.customerName).sort();
    // The first attempt fails whole: nothing is deleted and the selection stays.
    let open;
    const gate = new Promise((resolve) => {
      open = resolve;
    });
    let sent = 0;
    await page.route('**/api/bulk/delete', async (route) => {
      sent++;
      await gate;
      if (sent === 1) return route.fulfill({ status: 500, contentType: 'text/plain', body: 'disk full\n' });
      return route.continue();
    });
    await page.goto('/#customers?q=批量');
    await page.getByText('第 1 / 3 页，共 24 条').waitFor();
    await page.getByRole('button', { name: '选择全部 24 个结果' }).click();
    await page.getByText('已选择 24 个').waitFor();
    const questions = [];
    const answer = (confirm) => {
      questions.push(confirm.message());
      confirm.accept();
    };
    page.on('dialog', answer);
    await page.getByRole('button', { name: '删除所选' }).click();
    await page.locator('#customer-bulk progress').waitFor();
    await page.getByText('正在删除：0 / 24').waitFor();
    await screenshot(page, 'server-bulk-delete');
    open();
    await page.getByText('disk full').waitFor();
    assert.equal((await api.customers()).length, 25, 'a failed bulk delete deletes nothing');
    await page.getByText('已选择 24 个').waitFor();
    await page.getByRole('button', { name: '删除所选' }).click();
    await page.getByText('已删除 24 个，失败 0 个').first().waitFor();
    page.off('dialog', answer);
    await page.unroute('**/api/bulk/delete');
    assert.equal(sent, 2, 'each bulk delete is one request');
    assert.deepEqual(questions.slice(0, 2), [
      '确定删除所选的 24 个客户吗？删除后可在回收站恢复。',
      '同时删除这些客户的跟进吗？（选“取消”则保留跟进）',
    ]);
    assert.deepEqual((await api.customers()).map((customer) => customer.customerName), ['留下的客户']);
    await page.locator('#customer-bulk').waitFor({ state: 'hidden' });
    const toast = page.locator('#toast');
    await toast.getByRole('button', { name: '撤销' }).click();
    await toast.getByText('已撤销，24 条记录已复原').waitFor();
    const after = (await api.customers()).map((customer) => customer.customerName).sort();
    assert.deepEqual(after, before);
  });

  it('deletes a customer with its follow-ups and restores them from the recycle bin', async () => {
    await api.clear({ followUps: true });
    const customer = await api.createCustomer({ customerName: '回收客户', description: '回收' });
    await api.call('POST', '/api/followups', {
      customerName: '回收客户',
      dealStatus: '洽谈中',
      followUpTime: '2031-05-06T07:08:00+08:00',
    });
    await page.goto('/#customers');
    const questions = [];
    const answer = (confirm) => {
      questions.push(confirm.message());
      confirm.accept();
    };
    page.on('dialog', answer);
    await rowOf('回收客户').getByRole('button', { name: '删除' }).click();
    await page.getByText('暂无客户').waitFor();
    assert.deepEqual(questions, [
      '确定删除客户“回收客户”吗？删除后可在回收站恢复。',
      '同时删除该客户的 1 条跟进吗？（选“取消”则保留跟进）',
    ]);
    assert.equal((await api.followUps()).length, 0, 'its follow-up went with it');

    await page.getByRole('link', { name: '回收站' }).click();
    const bin = page.locator('#recycle-table');
    const row = bin.locator('tbody tr', { hasText: '回收客户' });
    await row.getByText('1 条跟进').waitFor();
    await row.getByText(account.username).waitFor();
    await screenshot(page, 'server-recycle-bin');
    await row.getByRole('button', { name: '恢复' }).click();
    await page.getByText('已恢复“回收客户”（共 2 条记录）').waitFor();
    page.off('dialog', answer);
    assert.equal(questions[2], '同时恢复与该客户一起删除的 1 条跟进吗？');
    await row.waitFor({ state: 'detached' });
    const [restored] = await api.customers();
    assert.equal(restored.id, customer.id);
    assert.equal(restored.createdAt, customer.createdAt);
    assert.equal((await api.followUps()).length, 1);

    // The customer's page shows what happened to it, newest first.
    await page.goto(`/#customer?id=${customer.id}`);
    const history = page.locator('.history-box');
    await history.getByText('从回收站恢复').waitFor();
    await history.getByText('删除').waitFor();
    await history.getByText('创建').waitFor();
  });

  it('takes back an edit with the toast', async () => {
    await api.clear({ followUps: true });
    await api.createCustomer({ customerName: '改错的客户', version: '1.0' });
    await page.goto('/#customers');
    await rowOf('改错的客户').getByRole('button', { name: '编辑' }).click();
    const dialog = page.locator('#customer-dialog');
    await dialog.getByLabel('版本').fill('9.9');
    await dialog.getByRole('button', { name: '保存' }).click();
    const toast = page.locator('#toast');
    await toast.getByText('已保存客户“改错的客户”').waitFor();
    assert.equal((await api.customers())[0].version, '9.9');
    await toast.getByRole('button', { name: '撤销' }).click();
    await toast.getByText('已撤销，1 条记录已复原').waitFor();
    assert.equal((await api.customers())[0].version, '1.0');
  });

  it('imports a CSV and an XLSX file and reports counts or the server message', async () => {
    await api.clear();
    await page.goto('/#customers');
    await page.reload();
    const dialog = await openImport(page);
    const file = dialog.getByLabel('选择文件');
    const upload = dialog.getByRole('button', { name: '上传并导入' });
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

    // The dialog's duplicate rule is the customer name: one company of the workbook is stored.
    await file.setInputFiles(path.join(fixtures, 'xlsx', 'xlsxwriter_inline_strings.xlsx'));
    await page.locator('#import-counts').getByText('将导入 3 条').waitFor();
    await upload.click();
    await message.getByText('已导入 3 条，跳过重复 1 条').waitFor();
    await page.getByText('共 7 条').waitFor();
    await screenshot(page, 'server-import');

    // A file the preview cannot read is sent as it is, and the server says why it cannot be.
    await file.setInputFiles(path.join(fixtures, 'xlsx', 'csv_named_xlsx.xlsx'));
    await message.getByText('无法打开 Excel 文件').waitFor();
    await upload.click();
    await message.getByText('无法打开 Excel 文件').waitFor();
    assert.match(await message.getAttribute('class'), /error/);
    assert.equal((await api.customers()).length, 7);
    await dialog.getByRole('button', { name: '关闭' }).click();
    await dialog.waitFor({ state: 'hidden' });
  });

  it('creates a follow-up in local time with the browser offset and re-arms a reminder', async () => {
    await page.getByRole('link', { name: '跟进' }).click();
    // The page opens on the agenda; the whole list is beside it.
    await page.getByText('没有待办的跟进').waitFor();
    await page.getByRole('link', { name: '全部跟进' }).click();
    await page.getByText('暂无跟进计划').waitFor();
    await page.getByRole('button', { name: '新建跟进' }).click();
    const dialog = page.locator('#followup-dialog');
    await dialog.locator('#customer-names option').first().waitFor({ state: 'attached' });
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
    // Long past its time and not sent: the reminder is not delivered, and once a reminder pass
    // has tried it the row says why.
    await pastRow.getByText('未送达').waitFor();
    const reason = pastRow.locator('.reminder-reason');
    for (let tries = 0; tries < 10 && !(await reason.isVisible()); tries += 1) {
      await page.waitForTimeout(1000);
      await page.reload();
      await pastRow.getByText('未送达').waitFor();
    }
    assert.equal(await reason.textContent(), '提醒机器人尚未设置，请联系管理员');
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

  it("shows a customer's page with every field and its follow-ups, and adds one", async () => {
    const long = `第一行\n${'详情'.repeat(300)}`;
    await api.createCustomer({ customerName: '详情客户', description: long, version: '2.0' });
    await api.call('POST', '/api/followups', {
      customerName: '详情客户',
      dealStatus: '洽谈中',
      followUpTime: '2036-01-02T10:00:00+08:00',
    });
    await api.call('POST', '/api/followups', {
      customerName: '别的客户',
      dealStatus: '已报价',
      followUpTime: '2036-01-03T10:00:00+08:00',
    });
    await page.goto('/#customers');
    await page.reload();
    await page.getByRole('link', { name: '详情客户' }).click();
    const section = page.locator('#customer-page');
    await section.getByRole('heading', { name: '详情客户' }).waitFor();
    assert.equal(await section.locator('dd').nth(3).textContent(), long, 'fields in full');
    await section.getByText('洽谈中').waitFor();
    assert.equal(await section.getByText('已报价').count(), 0, "another customer's follow-up");
    await section.getByRole('button', { name: '为该客户新建跟进' }).click();
    const dialog = page.locator('#followup-dialog');
    assert.equal(await dialog.getByLabel('客户名称').inputValue(), '详情客户');
    await dialog.getByLabel('成交状态').fill('已签约');
    await dialog.getByLabel('跟进时间').fill('2036-02-01T09:00');
    await dialog.getByRole('button', { name: '保存' }).click();
    await section.getByText('已签约').waitFor();
    await screenshot(page, 'server-customer-page');
    await page.goBack();
    await page.locator('#customers').waitFor();
  });

  it('works through the agenda on desktop and phone: done with an outcome and the next one', async () => {
    const now = Date.now();
    const at = (minutes) => new Date(now + minutes * 60_000).toISOString();
    const create = async (customerName, followUpTime) =>
      (await api.call('POST', '/api/followups', { customerName, dealStatus: '洽谈中', followUpTime })).json;
    await create('下月客户', at(30 * 24 * 60));
    await create('逾期乙', at(-120));
    await create('逾期甲', at(-3 * 24 * 60));
    const done = await create('已办客户', at(-60));
    const doneId = (await api.followUps()).find((f) => f.customerName === '已办客户').id;
    await api.call('POST', `/api/followups/${doneId}/complete`, { outcome: '已处理' });
    assert.equal(done.customerName, '已办客户');
    await api.createCustomer({ customerName: '逾期乙', contactPerson: '王经理', phone: '138 0013 8000', wechat: 'wang-b' });

    await page.goto('/#followups');
    await page.reload();
    const overdue = page.locator('.agenda-group[data-group=overdue]');
    const items = (group) => group.locator('.agenda-item strong');
    await overdue.locator('.agenda-item').first().waitFor();
    // Earliest first; a completed follow-up has left the agenda.
    assert.deepEqual(await items(overdue).allTextContents(), ['逾期甲', '逾期乙']);
    assert.equal(await overdue.locator('.count').textContent(), '2');
    assert.equal(await page.locator('#agenda').getByText('已办客户').count(), 0);
    await page.locator('.agenda-group[data-group=later]').getByText('下月客户').waitFor();
    assert.equal(await page.getByRole('link', { name: '日程' }).getAttribute('aria-current'), 'page');
    await screenshot(page, 'server-agenda');

    // "Done, call again on Friday": one request completes it and creates the next one.
    await overdue.getByRole('button', { name: '完成“逾期乙”的跟进' }).click();
    const dialog = page.locator('#followup-dialog');
    await dialog.getByLabel('跟进结果').fill('已电话沟通，周五再联系');
    await dialog.getByRole('button', { name: '周五' }).click();
    assert.match(await dialog.getByLabel('下次跟进时间（可不填）').inputValue(), /T10:00$/);
    await dialog.getByLabel('下次跟进的成交状态').fill('已报价');
    await screenshot(page, 'server-complete-form');
    const [post] = await Promise.all([
      page.waitForRequest((request) => request.method() === 'POST'),
      dialog.getByRole('button', { name: '保存' }).click(),
    ]);
    const sent = post.postDataJSON();
    assert.equal(sent.outcome, '已电话沟通，周五再联系');
    assert.match(sent.next.followUpTime, /T10:00:00\+08:00$/);
    assert.equal(sent.next.dealStatus, '已报价');
    assert.match(post.url(), /\/api\/followups\/[0-9a-f]{32}\/complete$/);
    await page.locator('#followup-message').getByText('已完成“逾期乙”的跟进，下次跟进：').waitFor();
    await overdue.getByText('逾期乙').waitFor({ state: 'detached' });
    await page.locator('.agenda-item:not([data-group=overdue])', { hasText: '逾期乙' }).waitFor();
    const stored = (await api.followUps()).filter((f) => f.customerName === '逾期乙');
    assert.equal(stored.length, 2);
    assert.equal(stored.find((f) => f.completedAt).outcome, '已电话沟通，周五再联系');
    assert.equal(stored.find((f) => !f.completedAt).dealStatus, '已报价');

    // The customer's page: contact details, and the timeline with the outcome, latest first.
    await page.goto('/#customers');
    await page.reload();
    await page.getByRole('link', { name: '逾期乙' }).click();
    const section = page.locator('#customer-page');
    await section.getByRole('heading', { name: '逾期乙' }).waitFor();
    await section.getByText('王经理').waitFor();
    assert.equal(await section.getByRole('link', { name: '138 0013 8000' }).getAttribute('href'), 'tel:13800138000');
    const entries = section.locator('.timeline-entry');
    await entries.nth(1).waitFor();
    assert.equal(await entries.nth(0).locator('.badge').textContent(), '等待中');
    await entries.nth(1).getByText('已电话沟通，周五再联系').waitFor();
    assert.equal(await entries.nth(1).locator('.badge').textContent(), '已完成');
    await screenshot(page, 'server-customer-timeline');

    // On a phone: the agenda fits the screen, and completing works the same way.
    await page.setViewportSize(PHONE);
    await page.goto('/#followups');
    await overdue.getByRole('button', { name: '完成“逾期甲”的跟进' }).click();
    assert.ok(await dialog.getByLabel('跟进结果').isVisible());
    await dialog.getByLabel('跟进结果').fill('客户已签约');
    await dialog.getByRole('button', { name: '保存' }).click();
    await page.locator('#followup-message').getByText('已完成“逾期甲”的跟进').waitFor();
    await overdue.getByText('没有').waitFor();
    const later = page.locator('.agenda-item', { hasText: '下月客户' });
    await later.waitFor();
    // Measured in one step: the agenda may be drawn anew at any time as changes arrive.
    const box = await page.evaluate(() => {
      const item = [...document.querySelectorAll('.agenda-item')].find((node) =>
        node.textContent.includes('下月客户'),
      );
      const { x, width } = item.getBoundingClientRect();
      return { x, width };
    });
    assert.ok(box.x >= 0 && box.x + box.width <= PHONE.width, 'an agenda item fits the phone');
    assert.ok(await later.getByRole('button', { name: '完成“下月客户”的跟进' }).isVisible());
    assert.ok(
      await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
      'no sideways scrolling',
    );
    await page.setViewportSize(DESKTOP);

    // The whole list shows completed ones, which open again.
    await page.getByRole('link', { name: '全部跟进' }).click();
    await page.locator('#followup-filters').getByLabel('筛选').selectOption({ label: '已完成' });
    const row = page.locator('#followup-table tbody tr', { hasText: '逾期甲' });
    await row.getByText('已完成').waitFor();
    await row.getByRole('button', { name: '重新打开' }).click();
    await row.waitFor({ state: 'detached' });
    assert.equal((await api.followUps()).find((f) => f.customerName === '逾期甲').completedAt, undefined);
  });

  it('follows the reminder states by itself and flags reminders not delivered', async () => {
    const live = await openPage(page.context().browser(), baseUrl);
    // The page's clock stands at noon of a day before every other follow-up here.
    const noon = new Date('2030-06-15T12:00:00+08:00');
    await live.clock.install({ time: noon });
    const soon = new Date(noon.getTime() + 30_000).toISOString();
    await api.call('POST', '/api/followups', { customerName: '即将到期', followUpTime: soon });
    await live.goto('/#followups?list=all');
    await logIn(live, '#followups');
    const row = live.locator('#followup-table tbody tr', { hasText: '即将到期' });
    await row.getByText('等待中').waitFor();
    await live.clock.fastForward(31_000);
    await row.getByText('已到期').waitFor();
    await live.clock.fastForward(2 * 60_000);
    await row.getByText('未送达').waitFor();
    await live.locator('#followup-hint').getByText('提醒机器人可能尚未设置').waitFor();
    await screenshot(live, 'server-followups-undelivered');
    // The filters work on the whole list against the time now.
    const show = live.locator('#followup-filters').getByLabel('筛选');
    const waiting = live.locator('#followup-table tbody tr[data-state=waiting]');
    for (const label of ['已过期', '今天到期']) {
      await show.selectOption({ label });
      await waiting.first().waitFor({ state: 'detached' });
      await row.waitFor();
    }
    await show.selectOption({ label: '全部' });
    await waiting.first().waitFor();
    // A reminder sent meanwhile shows within a minute.
    const sent = (await api.followUps()).find((f) => f.customerName === '即将到期');
    await api.call('PUT', `/api/followups/${sent.id}`, { notificationSent: true });
    await live.clock.fastForward(61_000);
    await row.getByText('已提醒').waitFor();
    await show.selectOption({ label: '已提醒' });
    await waiting.first().waitFor({ state: 'detached' });
    await row.waitFor();
    await show.selectOption({ label: '等待中' });
    await row.waitFor({ state: 'detached' });
    assert.match(live.url(), /#followups\?show=waiting$/);
    await live.context().close();
    assert.deepEqual(live.problems, []);
  });

  it('switches the interface to English and back', async () => {
    await page.getByRole('button', { name: 'English' }).click();
    await page.getByRole('link', { name: 'Follow-ups' }).click();
    await page.getByRole('button', { name: 'New follow-up' }).waitFor();
    assert.equal(await page.locator('html').getAttribute('lang'), 'en');
    await page.getByRole('link', { name: 'Customers' }).click();
    await page.getByRole('button', { name: 'Export CSV' }).waitFor();
    await page.getByRole('columnheader', { name: 'Intended product' }).waitFor();
    // Messages of the server and of the page follow the language too.
    const dialog = page.locator('#import-dialog');
    await page.getByRole('button', { name: 'Import customers' }).click();
    await dialog.getByLabel('choose a file').setInputFiles(path.join(fixtures, 'xlsx', 'csv_named_xlsx.xlsx'));
    await dialog.getByRole('button', { name: 'Upload and import' }).click();
    await dialog.getByText('Unable to open Excel file').waitFor();
    // Names in the messages are the data's own.
    const messages = (await page.locator('.message').allTextContents()).join(' | ');
    assert.doesNotMatch(messages.replace(/“.*?”/g, ''), /\p{Script=Han}/u, messages);
    await dialog.getByRole('button', { name: 'Close' }).click();
    await screenshot(page, 'server-customers-en');
    await page.getByRole('button', { name: '中文' }).click();
    await page.getByRole('button', { name: '导出 CSV' }).waitFor();
    assert.equal(await page.locator('#import-message').textContent(), '无法打开 Excel 文件');
  });

  it('keeps an open form when the session ends, logs in within the page, then saves', async () => {
    await page.goto('/#customers');
    await page.getByRole('button', { name: '新建客户' }).click();
    const dialog = page.locator('#customer-dialog');
    await dialog.getByLabel('客户名称', { exact: true }).fill('会话客户');
    await dialog.getByLabel('问题描述').fill('写了很久的说明');
    // A changed form asks before Escape or the cancel button close it.
    for (const close of [() => page.keyboard.press('Escape'), () => dialog.getByRole('button', { name: '取消' }).click()]) {
      const asked = new Promise((resolve) => {
        page.once('dialog', (question) => {
          resolve(question.message());
          question.dismiss();
        });
      });
      await close();
      assert.equal(await asked, '放弃未保存的修改吗？');
      assert.ok(await dialog.isVisible(), 'the form stays');
    }
    await page.evaluate(() => sessionStorage.setItem('token', 'not-a-token'));
    await dialog.getByRole('button', { name: '保存' }).click();
    const login = page.locator('#login');
    await login.getByText('无效或过期的Token').waitFor();
    await login.getByText('会话已结束').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.id), 'login-password');
    assert.ok(await dialog.isVisible(), 'the form is still there under the login');
    await screenshot(page, 'server-session-ended');
    await login.getByLabel('密码').fill(account.password);
    await login.getByRole('button', { name: '登录', exact: true }).click();
    await dialog.waitFor({ state: 'hidden' });
    await rowOf('会话客户').waitFor();
    const stored = (await api.customers()).find((c) => c.customerName === '会话客户');
    assert.equal(stored.description, '写了很久的说明');

    await page.getByRole('button', { name: '退出登录' }).click();
    await page.locator('#login').waitFor();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('token')), null);
    await page.reload();
    await page.locator('#login').waitFor();
  });

  it('previews a lead list, takes choices, imports it, lists what it skipped and undoes it', async () => {
    await api.clear();
    await page.goto('/#customers');
    await page.reload();
    await logIn(page);
    const dialog = await openImport(page);
    const counts = dialog.locator('#import-counts');
    // GB18030 text with a title line above the header, columns in another order than the import's
    // own, no descriptions and one company twice.
    await dialog.getByLabel('选择文件').setInputFiles(path.join(fixtures, 'csv', 'leads_gbk_title_line.csv'));
    await counts.getByText('将导入 5 条；跳过：重复 1 条，过短或空行 0 条，无法读取 0 条').waitFor();
    assert.match(await dialog.locator('#import-detected').textContent(), /GB18030/);
    assert.equal(await dialog.getByLabel('表头所在行（0 表示无表头）').inputValue(), '3');
    assert.equal(await dialog.getByLabel('意向产品', { exact: true }).inputValue(), 'intendedProduct');
    assert.equal(await dialog.getByLabel('报告人', { exact: true }).inputValue(), 'reporter');
    await dialog.locator('.import-sample').getByText('苏州工业园区星海科技').waitFor();
    assert.equal((await api.customers()).length, 0, 'a preview stores nothing');

    // The program's own rule would take every empty description for the same customer.
    const rule = dialog.getByLabel('重复判断');
    await rule.selectOption('edition');
    await counts.getByText('将导入 1 条；跳过：重复 5 条').waitFor();
    await rule.selectOption('name');
    await counts.getByText('将导入 5 条；跳过：重复 1 条').waitFor();

    // A skipped row says why, and can be taken in anyway.
    await dialog.locator('#import-skipped summary').click();
    const skipped = dialog.locator('#import-skipped-rows tr');
    await skipped.getByText('与第 4 行重复').waitFor();
    await dialog.getByLabel('仍然导入第 8 行').check();
    await counts.getByText('将导入 6 条；跳过：重复 0 条').waitFor();
    await dialog.getByLabel('仍然导入第 8 行').uncheck();
    await counts.getByText('将导入 5 条；跳过：重复 1 条').waitFor();

    // A column can be left out from its menu, by keyboard as well.
    const version = dialog.getByLabel('版本', { exact: true });
    await version.focus();
    await version.selectOption('');
    await counts.getByText('将导入 5 条').waitFor();
    await dialog.locator('.import-sample th', { hasText: '版本' }).waitFor({ state: 'detached' });

    // On a phone the dialog stays within the screen; its tables scroll inside it.
    await page.setViewportSize({ width: 390, height: 844 });
    const box = await dialog.boundingBox();
    assert.ok(box.x >= 0 && box.x + box.width <= 390, `dialog within the phone screen: ${JSON.stringify(box)}`);
    await screenshot(page, 'server-import-preview-phone');
    await page.setViewportSize({ width: 1280, height: 800 });

    await dialog.getByRole('button', { name: '确认导入' }).click();
    await dialog.locator('#import-message').getByText('已导入 5 条，跳过重复 1 条').waitFor();
    await page.getByText('共 5 条').waitFor();
    const stored = (await api.customers()).find((c) => c.customerName === '苏州工业园区星海科技');
    assert.equal(stored.intendedProduct, '云帆 ERP');
    assert.equal(stored.statusProgress, '待联系');
    assert.equal(stored.reporter, '王芳');
    assert.equal(stored.version, '', 'the column left out');
    await screenshot(page, 'server-import-done');

    const [report] = await Promise.all([
      page.waitForEvent('download'),
      dialog.getByRole('button', { name: '下载跳过的行（CSV）' }).click(),
    ]);
    const reportText = await readFile(await report.path(), 'utf8');
    assert.match(reportText, /^\uFEFF"行","结果","原因","客户名称","意向产品"/);
    assert.match(reportText, /\r\n"8","重复","与第 4 行重复","杭州鎏阳电子股份有限公司"/);

    // Undo takes back the records this import stored, and nothing else.
    await api.createCustomer({ customerName: '手工录入客户', description: '手工' });
    await dialog.getByRole('button', { name: '撤销本次导入' }).click();
    await dialog.locator('#import-message').getByText('已撤销导入：删除 5 条，0 条因已被修改而保留').waitFor();
    await page.getByText('共 1 条').waitFor();
    assert.deepEqual((await api.customers()).map((c) => c.customerName), ['手工录入客户']);
    await dialog.getByRole('button', { name: '关闭' }).click();
    assert.deepEqual(page.problems, []);
  });
});
