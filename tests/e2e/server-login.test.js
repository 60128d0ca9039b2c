// server-login: customers behind a login, no follow-ups, and the record's own column order for
// the import.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { describe, it } from 'node:test';
import {
  Api,
  fixtures,
  logIn,
  openImport,
  programUrl,
  screenshot,
  usePage,
} from './support.js';

const baseUrl = programUrl('server-login');

describe('server-login', { skip: !baseUrl && 'E2E_URL_SERVER_LOGIN not set' }, () => {
  let page;
  const api = new Api(baseUrl);

  usePage(baseUrl, {
    prepare: async () => {
      await api.login();
      await api.clear();
    },
    opened: (opened) => {
      page = opened;
    },
  });

  it('asks for a login and then offers customers without follow-ups', async () => {
    await page.goto('/followups');
    await page.locator('#login').waitFor();
    await logIn(page);
    await page.getByRole('button', { name: '退出登录' }).waitFor();
    assert.equal(await page.locator('#followups-tab').isVisible(), false, 'no follow-up tab');
    await page.goto('/#followups');
    await page.locator('#customers').waitFor();
    assert.equal(await page.locator('#followups').isVisible(), false);
    await page.getByRole('button', { name: '退出登录' }).waitFor();
  });

  // Drops a file with that name and content on the import area, as a file manager would.
  async function drop(name, bytes) {
    const dataTransfer = await page.evaluateHandle(
      ({ name, data }) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([Uint8Array.from(data)], name));
        return transfer;
      },
      { name, data: [...bytes] },
    );
    await page.locator('#import-drop').dispatchEvent('drop', { dataTransfer });
    return dataTransfer;
  }

  it('imports a dropped XLSX file in the record column order', async () => {
    await openImport(page);
    // The order is drawn once the page knows which program it talks to.
    await page.locator('#import-order li').nth(8).waitFor();
    const order = await page.locator('#import-order li').allTextContents();
    assert.deepEqual(order, [
      '客户名称',
      '意向产品',
      '版本',
      '问题描述',
      '解决方案',
      '类型',
      '模块',
      '状态进度',
      '报告人',
    ]);
    await page.getByLabel('选择文件').setInputFiles(path.join(fixtures, 'csv', 'bare_quote.csv'));
    await drop('notes.txt', Buffer.from('not a table'));
    await page.locator('#import-message').getByText('请选择 .xlsx 或 .csv 文件').waitFor();
    assert.equal(await page.getByLabel('选择文件').inputValue(), '', 'no earlier file left chosen');
    const name = 'xlsxwriter_inline_strings.xlsx';
    await drop(name, await readFile(path.join(fixtures, 'xlsx', name)));
    await page.getByText(`已选择：${name}`).waitFor();
    // The file box names the file just dropped.
    assert.match(await page.getByLabel('选择文件').inputValue(), new RegExp(`${name}$`));
    await page.getByRole('button', { name: '上传并导入' }).click();
    await page.locator('#import-message').getByText('已导入 4 条，跳过重复 0 条').waitFor();
    await page.getByText('共 4 条').waitFor();
    const stored = (await api.customers()).find(
      (customer) => customer.customerName === '成都天府软件园 A区 3栋',
    );
    // The columns are taken by their headers, not by the position order listed.
    assert.equal(stored.version, '2.1', 'the second column is headed 版本');
    assert.equal(stored.intendedProduct, '数据中台', 'the last column is headed 意向产品');
    assert.equal(stored.reporter, '赵磊');
    await page
      .locator('#customer-table tbody tr', { hasText: '成都天府软件园 A区 3栋' })
      .getByText('数据中台')
      .waitFor();
    await page.locator('#import-dialog').getByRole('button', { name: '关闭' }).click();
    await screenshot(page, 'server-login-customers');
  });
});
