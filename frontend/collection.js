// Which lists changed on the server, from its change feed (/api/changes): a long poll that
// answers as soon as a list differs from the state last seen, so that a colleague's edit shows
// on an open page within a second, without reading the lists again to find out.
import { hasToken, request } from './api.js';

// After a failed poll (the network, a server restart) the next waits this long.
const RETRY_AFTER_FAILURE_MS = 2000;
// While no view listens, or no one is logged in where a login is needed, polls wait this long.
const IDLE_MS = 1000;

const listeners = new Map();
let lists = null;
let state = '';
let running = false;
let needsToken = false;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// fn(tag) runs with the feed's first answer and then whenever the list called name (customers,
// followups, ...) has changed on the server, tag being the validator its replies carry now: a
// view compares it with that of the rows it shows, which may be older than the feed's start.
// The returned function stops it.
export function onListChanged(name, fn) {
  if (!listeners.has(name)) listeners.set(name, new Set());
  listeners.get(name).add(fn);
  return () => listeners.get(name).delete(fn);
}

// Starts watching, once; login tells whether the server wants a token.
export function watchLists({ login }) {
  needsToken = login;
  if (running) return;
  running = true;
  poll();
}

async function poll() {
  for (;;) {
    const listening = [...listeners.values()].some((set) => set.size);
    if (!listening || (needsToken && !hasToken())) {
      await sleep(IDLE_MS);
      continue;
    }
    let reply;
    try {
      reply = await request('GET', `/api/changes?${new URLSearchParams({ since: state })}`);
    } catch {
      await sleep(RETRY_AFTER_FAILURE_MS);
      continue;
    }
    const before = lists ?? {};
    lists = reply.lists;
    state = reply.state;
    for (const [name, etag] of Object.entries(lists)) {
      if (before[name] === etag) continue;
      for (const fn of listeners.get(name) ?? []) fn(etag);
    }
    if (reply.retry) await sleep(reply.retry);
  }
}
