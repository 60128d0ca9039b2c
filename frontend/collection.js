// Every record of a list, held in the page and read again only when it may have changed: after
// a change made here, or when a one-record probe shows another total or another newest record.
// One read at a time: callers that come while a read is under way share it.
import { getPage } from './api.js';

const MAX_READS = 3;

// name: 'customers' or 'followups'; key: the list member of the page reply. newestLast() tells
// whether the server lists in file order (the newest record last) instead of newest first.
export function createCollection(name, key, newestLast = () => false) {
  let records = null;
  // Raised by every change made here; a read that began before a change leaves the list stale.
  let changes = 0;
  let readChanges = -1;
  // The read under way: {promise, changes, force}.
  let inFlight = null;
  const listeners = [];

  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);

  // The whole list in one request, with a page size of the total a probe gave; read again while
  // the list grew in between.
  async function readAll() {
    let size = (await getPage(name, 1, 1)).total;
    let reply;
    for (let read = 0; read < MAX_READS; read++) {
      reply = await getPage(name, 1, Math.max(size, 1));
      if (reply[key].length >= reply.total) break;
      size = reply.total;
    }
    return reply[key];
  }

  // Whether the held list still matches the server: same total and same newest record.
  async function stillCurrent() {
    const last = newestLast();
    const reply = await getPage(name, last ? Math.max(records.length, 1) : 1, 1);
    const newest = last ? records.at(-1) : records[0];
    return reply.total === records.length && same(reply[key][0], newest);
  }

  // The list as the server has it now. force reads it again whatever the probe would say, for
  // changes that neither the total nor the newest record show (a reminder marked as sent).
  async function current({ force = false } = {}) {
    // A read under way serves unless it began before a change made here, or a forced read is
    // wanted and it is only a probe.
    while (inFlight) {
      if (inFlight.changes === changes && (inFlight.force || !force)) return inFlight.promise;
      await inFlight.promise.catch(() => {});
    }
    const started = changes;
    const held = !force && records && readChanges === started;
    const promise = (async () => {
      if (held && (await stillCurrent())) return records;
      const list = await readAll();
      records = list;
      readChanges = started;
      for (const listener of listeners) listener(list);
      return list;
    })();
    inFlight = { promise, changes: started, force };
    try {
      return await promise;
    } finally {
      if (inFlight?.promise === promise) inFlight = null;
    }
  }

  return {
    current,
    // The list last read, possibly old, or null.
    held: () => records,
    // A change was made here: the next read goes to the server.
    changed() {
      changes++;
    },
    // fn(list) runs whenever a new list has been read.
    onRead(fn) {
      listeners.push(fn);
    },
  };
}
