// Shared pieces of the browser tests: the programs' addresses (given by scripts/e2e.sh), the
// browser, screenshots, and a small API client for setting up and checking state.
import assert from 'node:assert/strict';
import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { inflateRawSync } from 'node:zlib';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');

export const fixtures = path.join(repo, 'tests', 'fixtures');
export const screenshots =
  process.env.E2E_SCREENSHOTS || path.join(repo, 'build', 'e2e-screenshots');
export const account = {
  username: process.env.E2E_USERNAME || 'e2e-admin',
  password: process.env.E2E_PASSWORD || 'e2e-password',
};

// The address of a running program (server, server-login or server-basic), or undefined.
export function programUrl(edition) {
  return process.env[`E2E_URL_${edition.toUpperCase().replace('-', '_')}`];
}

const LAUNCH_ARGS = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: LAUNCH_ARGS,
  });
}

export const DESKTOP = { width: 1280, height: 800 };
export const PHONE = { width: 390, height: 844 };

// A fresh page in its own context: a zone east of UTC, so offsets show in the times sent.
export async function openPage(browser, baseURL) {
  const context = await browser.newContext({
    baseURL,
    viewport: DESKTOP,
    locale: 'zh-CN',
    timezoneId: 'Asia/Shanghai',
    acceptDownloads: true,
  });
  context.setDefaultTimeout(10_000);
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (error) => problems.push(error.stack || error.message));
  page.problems = problems;
  return page;
}

// Registers the suite's hooks: before its tests, prepare() readies the program's data and a
// browser page is opened on baseUrl and handed to opened(); after them the browser closes and the
// suite fails if the page threw errors.
export function usePage(baseUrl, { prepare, opened }) {
  let browser;
  let page;
  before(async () => {
    await prepare();
    browser = await launchBrowser();
    page = await openPage(browser, baseUrl);
    opened(page);
  });
  after(async () => {
    await browser?.close();
    assert.deepEqual(page?.problems ?? [], [], 'the page threw errors');
  });
}

// Fills in the login with the test account and waits for the view (the customers by default).
export async function logIn(page, view = '#customers', { username, password } = account) {
  const dialog = page.locator('#login');
  await dialog.getByLabel('用户名').fill(username);
  await dialog.getByLabel('密码').fill(password);
  await dialog.getByRole('button', { name: '登录', exact: true }).click();
  await page.locator(view).waitFor();
}

// Opens the import dialog and gives it.
export async function openImport(page) {
  await page.getByRole('button', { name: '导入客户' }).click();
  const dialog = page.locator('#import-dialog');
  await dialog.waitFor();
  return dialog;
}

// The entries of a ZIP archive as {name: Buffer}, stored or deflated.
export function unzip(bytes) {
  const entries = {};
  const end = bytes.lastIndexOf(Buffer.from([0x50, 0x4b, 0x05, 0x06]));
  const count = bytes.readUInt16LE(end + 10);
  let at = bytes.readUInt32LE(end + 16);
  for (let i = 0; i < count; i++) {
    const method = bytes.readUInt16LE(at + 10);
    const packedSize = bytes.readUInt32LE(at + 20);
    const nameLength = bytes.readUInt16LE(at + 28);
    const skip = nameLength + bytes.readUInt16LE(at + 30) + bytes.readUInt16LE(at + 32);
    const name = bytes.subarray(at + 46, at + 46 + nameLength).toString('utf8');
    const local = bytes.readUInt32LE(at + 42);
    const start = local + 30 + bytes.readUInt16LE(local + 26) + bytes.readUInt16LE(local + 28);
    const data = bytes.subarray(start, start + packedSize);
    entries[name] = method === 8 ? inflateRawSync(data) : Buffer.from(data);
    at += 46 + skip;
  }
  return entries;
}

// Saves the page as name-1280x800.png and name-390x844.png, then goes back to desktop size.
export async function screenshot(page, name) {
  mkdirSync(screenshots, { recursive: true });
  for (const size of [DESKTOP, PHONE]) {
    await page.setViewportSize(size);
    await page.screenshot({
      path: path.join(screenshots, `${name}-${size.width}x${size.height}.png`),
      fullPage: true,
    });
  }
  await page.setViewportSize(DESKTOP);
}

// Talks to a program's API directly, to prepare and to check what the page did.
export class Api {
  constructor(baseUrl) {
    this.baseUrl = baseUrl;
    this.token = null;
  }

  async login() {
    const { json } = await this.call('POST', '/api/login', account);
    this.token = json.token;
  }

  async call(method, path, body) {
    const headers = body === undefined ? {} : { 'Content-Type': 'application/json' };
    if (this.token) headers.Authorization = `Bearer ${this.token}`;
    const response = await fetch(this.baseUrl + path, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await response.text();
    if (!response.ok) throw new Error(`${method} ${path}: ${response.status} ${text}`);
    const isJson = (response.headers.get('Content-Type') || '').startsWith('application/json');
    return { status: response.status, json: isJson ? JSON.parse(text) : null };
  }

  async all(collection, key) {
    const { json } = await this.call('GET', `/api/${collection}?pageSize=100000`);
    return json[key];
  }

  customers() {
    return this.all('customers', 'customers');
  }

  followUps() {
    return this.all('followups', 'followUps');
  }

  async createCustomer(fields) {
    const { json } = await this.call('POST', '/api/customers', fields);
    return json;
  }

  // Empties the customer list (and the follow-ups, where the program has them).
  async clear({ followUps = false } = {}) {
    for (const customer of await this.customers())
      await this.call('DELETE', `/api/customers/${customer.id}`);
    if (!followUps) return;
    for (const followUp of await this.followUps())
      await this.call('DELETE', `/api/followups/${followUp.id}`);
  }
}
