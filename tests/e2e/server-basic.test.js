// server-basic: no login at all; every field of a new customer is kept although the program's
// creation stores only two of them.
import assert from 'node:assert/strict';
import path from 'node:path';
import { describe, it } from 'node:test';
import { Api, fixtures, openImport, openPage, programUrl, screenshot, usePage } from './support.js';

const baseUrl = programUrl('server-basic');

describe('server-basic', { skip: !baseUrl && 'E2E_URL_SERVER_BASIC not set' }, () => {
  let page;
  const api = new Api(baseUrl);
  const rowOf = (name) => page.locator('#customer-table tbody tr', { hasText: name });

  usePage(baseUrl, {
    prepare: async () => {
      await api.clear();
    },
    opened: (opened) => {
      page = opened;
    },
  });

  it('shows the customers with no login and no logout', async () => {
    await page.goto('/');
    await page.getByText('暂无客户').waitFor();
    assert.equal(await page.locator('#login').isVisible(), false);
    assert.equal(await page.getByRole('button', { name: '退出登录' }).isVisible(), false);
    assert.equal(await page.locator('#tabs').isVisible(), false);
  });

  it('loads the whole page in under 150 KB', async () => {
    const fresh = await openPage(page.context().browser(), baseUrl);
    const sizes = [];
    fresh.on('requestfinished', (request) => sizes.push(request.sizes()));
    // The page has loaded once it watches the lists for changes (a request that stays open).
    const watching = fresh.waitForRequest((request) => request.url().includes('/api/changes'));
    await fresh.goto('/');
    await fresh.getByText('暂无客户').waitFor();
    await watching;
    await fresh.waitForTimeout(500);
    const replies = await Promise.all(sizes);
    const total = replies.reduce(
      (sum, size) => sum + size.responseHeadersSize + size.responseBodySize,
      0,
    );
    assert.ok(replies.length >= 3, 'page, style and script were loaded');
    assert.ok(total < 150 * 1024, `${total} bytes`);
    await fresh.context().close();
  });

  it('creates a customer with all nine fields and deletes it', async () => {
    const values = {
      customerName: '基础版客户',
      intendedProduct: '云帆 ERP',
      version: '1.0',
      description: '描述',
      solution: '方案',
      type: '软件',
      module: '报表',
      statusProgress: '处理中',
      reporter: '李娜',
    };
    await page.getByRole('button', { name: '新建客户' }).click();
    const dialog = page.locator('#customer-dialog');
    for (const [name, value] of Object.entries(values))
      await dialog.locator(`[name=${name}]`).fill(value);
    await screenshot(page, 'server-basic-form');
    await dialog.getByRole('button', { name: '保存' }).click();
    await rowOf('基础版客户').getByText('李娜').waitFor();
    const [stored] = await api.customers();
    for (const [name, value] of Object.entries(values)) assert.equal(stored[name], value, name);

    page.once('dialog', (confirm) => confirm.accept());
    await rowOf('基础版客户').getByRole('button', { name: '删除' }).click();
    await page.getByText('暂无客户').waitFor();
    assert.deepEqual(await api.customers(), []);
  });

  it('creates a customer with the keyboard alone', async () => {
    await page.getByLabel('搜索全部客户').focus();
    // Past the skip link and the filters.
    for (let i = 0; i < 6; i++) {
      await page.keyboard.press('Tab');
      if (await page.evaluate(() => document.activeElement.id === 'customer-new')) break;
    }
    await page.keyboard.press('Enter');
    const name = page.locator('#customer-dialog').getByLabel('客户名称');
    assert.ok(
      await name.evaluate((input) => input === document.activeElement),
      'the form opens on its first field',
    );
    await page.keyboard.type('半途客户');
    page.once('dialog', (question) => question.accept());
    await page.keyboard.press('Escape');
    await page.locator('#customer-dialog').waitFor({ state: 'hidden' });
    assert.deepEqual(await api.customers(), [], 'Escape, once confirmed, saves nothing');
    assert.equal(
      await page.evaluate(() => document.activeElement.id),
      'customer-new',
      'focus goes back',
    );

    await page.keyboard.press('Enter');
    await page.keyboard.type('键盘客户');
    await page.keyboard.press('Enter');
    await rowOf('键盘客户').waitFor();
    await api.clear();
    await page.reload();
  });

  it('imports a CSV file and counts a second import as duplicates', async () => {
    // The order is drawn once the page knows which program it talks to.
    const dialog = await openImport(page);
    await page.locator('#import-order li').nth(8).waitFor();
    const order = await page.locator('#import-order li').allTextContents();
    assert.equal(order[1], '意向产品');
    await page
      .getByLabel('选择文件')
      .setInputFiles(path.join(fixtures, 'csv', 'excel_style_utf8_bom_crlf.csv'));
    const upload = page.getByRole('button', { name: '上传并导入' });
    await upload.click();
    await page.locator('#import-message').getByText('已导入 4 条，跳过重复 0 条').waitFor();
    await rowOf("O'Neil & Sons, Inc.").waitFor();
    await upload.click();
    await page.locator('#import-message').getByText('已导入 0 条，跳过重复 4 条').waitFor();
    assert.equal((await api.customers()).length, 4);
    await dialog.getByRole('button', { name: '关闭' }).click();
    await screenshot(page, 'server-basic-customers');
  });

  it('sees in the next search a customer added or changed by someone else', async () => {
    const search = page.getByLabel('搜索全部客户');
    await search.fill('inc');
    await rowOf("O'Neil & Sons, Inc.").waitFor();
    // This program lists in file order: the newest customer is the last one.
    const added = await api.createCustomer({ customerName: '后来的 Inc 客户' });
    await search.fill('inc ');
    await rowOf('后来的 Inc 客户').waitFor();
    // The same number of customers, but the newest one changed.
    await api.call('PUT', `/api/customers/${added.id}`, { customerName: '改名的 Inc 客户' });
    await search.fill('inc');
    await rowOf('改名的 Inc 客户').waitFor();
    await search.fill('');
  });
});
