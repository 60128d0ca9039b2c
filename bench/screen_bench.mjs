// The customer screen in Chromium against the real server at a million customers, over a
// throttled 4G profile (9 Mbit/s, 150 ms) and a CPU slowed four times: how long the first screen
// takes, and the longest main-thread task (Long Tasks API) of each thing a person does.
//
// Usage: node bench/screen_bench.mjs [--build DIR] [--records N] [--cpu-slowdown X]
// Needs the browser tests' packages (cd tests/e2e && npm ci) and Chromium
// (scripts/install-deps.sh --browser); seeds the customers as bench/list_query_bench.py does.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync, symlinkSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..');
const require = createRequire(path.join(repo, 'tests', 'e2e', 'package.json'));
const { chromium } = require('playwright-core');

const option = (name, fallback) => {
  const at = process.argv.indexOf(`--${name}`);
  return at < 0 ? fallback : process.argv[at + 1];
};
const build = path.resolve(option('build', path.join(repo, 'build')));
const records = Number(option('records', 1_000_000));
const cpuSlowdown = Number(option('cpu-slowdown', 4));

const freePort = () =>
  new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

const work = mkdtempSync(path.join(os.tmpdir(), 'screen-bench-'));
mkdirSync(path.join(work, 'data'));
symlinkSync(path.join(repo, 'frontend'), path.join(work, 'frontend'));
execFileSync('python3', ['-c', `import sys; sys.path.insert(0, ${JSON.stringify(here)}); import list_query_bench as b; b.seed(${JSON.stringify(path.join(work, 'data', 'customers.json'))}, ${records})`]);
const port = await freePort();
const account = { username: 'bench', password: 'bench-pass' };
const server = spawn(path.join(build, 'server'), [], {
  cwd: work,
  env: { ...process.env, AUTH_USERNAME: account.username, AUTH_PASSWORD: account.password, JWT_SECRET: 'bench-secret-of-some-length', PORT: String(port) },
  stdio: 'ignore',
});
const base = `http://127.0.0.1:${port}`;
let browser;
try {
  for (let i = 0; i < 100; i++) {
    try {
      await fetch(`${base}/`);
      break;
    } catch {
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }
  const { token } = await (await fetch(`${base}/api/login`, { method: 'POST', body: JSON.stringify(account) })).json();
  // The store reads its file at the first request and the index is made at the first search;
  // both are the server's start, not the screen's.
  const headers = { Authorization: `Bearer ${token}` };
  await fetch(`${base}/api/customers?page=1&pageSize=1`, { headers });
  await fetch(`${base}/api/customers?q=x&sort=customerName`, { headers });

  browser = await chromium.launch({ executablePath: process.env.CHROMIUM || '/usr/bin/chromium', args: ['--headless', '--disable-gpu'] });
  const context = await browser.newContext({ baseURL: base, locale: 'zh-CN', timezoneId: 'Asia/Shanghai' });
  await context.addInitScript((value) => {
    sessionStorage.setItem('token', value);
    window.longTasks = [];
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.longTasks.push(entry.duration);
    }).observe({ type: 'longtask', buffered: true });
  }, token);
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send('Network.enable');
  await cdp.send('Network.emulateNetworkConditions', {
    offline: false,
    latency: 150,
    downloadThroughput: (9 * 1024 * 1024) / 8,
    uploadThroughput: (9 * 1024 * 1024) / 8,
  });
  await cdp.send('Emulation.setCPUThrottlingRate', { rate: cpuSlowdown });

  const rows = page.locator('#customer-table tbody tr[data-id]');
  const started = Date.now();
  await page.goto('/');
  await rows.first().waitFor({ timeout: 60_000 });
  const firstScreen = Date.now() - started;
  const status = page.locator('.pager-status').first();
  // The list is in once its table is no longer busy; another view has no list to wait for.
  const settled = async () => {
    if (!(await page.locator('#customer-table').isVisible())) return;
    await page.locator('#customer-table:not([aria-busy])').waitFor({ timeout: 60_000 });
  };
  const longest = async (label, action) => {
    await page.evaluate(() => {
      window.longTasks = [];
    });
    const began = Date.now();
    await action();
    await settled();
    const took = Date.now() - began;
    const tasks = await page.evaluate(() => window.longTasks);
    console.log(`${label.padEnd(34)} ${String(took).padStart(7)} ms   longest task ${tasks.length ? Math.max(...tasks).toFixed(0) : '< 50'} ms (${tasks.length} over 50 ms)`);
  };
  console.log(`${records} customers, 9 Mbit/s and 150 ms, CPU slowed ${cpuSlowdown}x`);
  console.log(`first screen (list rows shown)    ${String(firstScreen).padStart(7)} ms`);
  await longest('search "杭州鎏阳"', async () => {
    await page.getByLabel('搜索全部客户').pressSequentially('杭州鎏阳', { delay: 60 });
    await page.waitForFunction(() => location.hash.includes('q='));
    await page.waitForTimeout(300);
  });
  await longest('sort by name', () => page.getByRole('button', { name: '客户名称' }).click());
  await longest('filter by type', () => page.locator('#customer-filters').getByLabel('类型').selectOption({ label: '硬件' }));
  await longest('next page', () => page.locator('[data-page=next]').first().click());
  await longest('open a customer', async () => {
    await page.locator('#customer-table tbody tr td.name a').first().click();
    await page.locator('#customer-page h2').waitFor();
  });
  await longest('save an edit', async () => {
    await page.locator('#customer-page').getByRole('button', { name: '编辑' }).click();
    await page.locator('#customer-dialog').getByLabel('报告人').fill('基准测试');
    await page.locator('#customer-dialog').getByRole('button', { name: '保存' }).click();
    await page.locator('#customer-dialog').waitFor({ state: 'hidden' });
    await page.getByRole('link', { name: '返回列表' }).click();
    await rows.first().waitFor();
  });
  await longest('export the results as CSV', async () => {
    const [download] = await Promise.all([
      page.waitForEvent('download', { timeout: 120_000 }),
      page.getByRole('button', { name: '导出 CSV' }).click(),
    ]);
    await download.path();
  });
  console.log(`pager: ${await status.textContent()}`);
} finally {
  await browser?.close();
  server.kill('SIGTERM');
  rmSync(work, { recursive: true, force: true });
}
