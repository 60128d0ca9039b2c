// The server's JSON API: bearer token handling, error replies, logging in again when a session
// ends, and the probe that tells whether the server wants a login.
import { serverText, tx } from './i18n.js';

const TOKEN_KEY = 'token';
// The replies to the GETs that index.html sent before the modules arrived, by path.
const earlyReplies = window.earlyReplies ?? new Map();

// The first view is loaded: a reply that index.html asked for and nobody took would be an old
// one later.
export function forgetEarlyReplies() {
  earlyReplies.clear();
}

// A failed request. text() gives its message in the chosen language: the server's own message
// where it sent one.
export class ApiError extends Error {
  constructor(status, text) {
    super(text());
    this.status = status;
    this.text = text;
  }
}

// fn(error) runs when an authenticated request is answered 401; it resolves to true once the user
// has logged in again, and the request is then sent once more.
let unauthorizedListener = async () => false;

export function onUnauthorized(fn) {
  unauthorizedListener = fn;
}

// The token lives for this browser session only.
export function hasToken() {
  return Boolean(sessionStorage.getItem(TOKEN_KEY));
}

export function logout() {
  sessionStorage.removeItem(TOKEN_KEY);
}

// Sends one request. body is sent as JSON, form as multipart/form-data; group names the change
// group of what it changes (history.js). Resolves to the parsed body of an application/json reply, else to
// null; with raw, to the reply's text whatever its kind; with blob, to the reply's body as a
// Blob. Rejects with ApiError, which holds the parsed body of a JSON error reply as body. A GET goes through the
// browser's cache, always asking the server whether the copy held is current (its ETag): an
// unchanged list or record then costs a 304 and no body. The first GET of a path that
// index.html asked already takes that reply.
// A 401 clears the token and asks the unauthorized listener for a new login, except for
// requests made with auth false (the login itself and the probes).
export async function request(method, path, { body, form, auth = true, raw = false, blob = false, group } = {}) {
  const headers = {};
  const token = auth ? sessionStorage.getItem(TOKEN_KEY) : null;
  if (token) headers.Authorization = `Bearer ${token}`;
  if (group) headers['X-Change-Group'] = group;
  let payload;
  if (form) {
    payload = form;
  } else if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    payload = JSON.stringify(body);
  }
  let response;
  let text;
  try {
    const cache = method === 'GET' ? 'no-cache' : 'no-store';
    const early = method === 'GET' && token ? earlyReplies.get(path) : undefined;
    earlyReplies.delete(path);
    // The token is a header, never a cookie: asked without credentials, the API also has
    // connections of its own beside those that bring the page's files.
    const credentials = 'omit';
    response = await (early ?? fetch(path, { method, headers, body: payload, cache, credentials }));
    if (blob && response.ok) return await response.blob();
    text = await response.text();
  } catch {
    throw new ApiError(0, tx('error.network'));
  }
  if (!response.ok) {
    // Error bodies are plain text ending in one line break, or JSON with the message as error.
    let message = text.replace(/\r?\n$/, '');
    let details = null;
    try {
      details = JSON.parse(text);
      message = String(details.error ?? message);
    } catch {}
    const error = new ApiError(
      response.status,
      message ? () => serverText(message) : tx('error.http', response.status),
    );
    error.body = details;
    if (response.status === 401 && auth) {
      logout();
      if (await unauthorizedListener(error)) return request(method, path, { body, form, auth, raw, blob, group });
    }
    throw error;
  }
  if (raw) return text;
  const isJson = (response.headers.get('Content-Type') || '').startsWith('application/json');
  let json = null;
  if (isJson && text) {
    try {
      json = JSON.parse(text);
    } catch {
      throw new ApiError(response.status, tx('error.http', response.status));
    }
    const tag = response.headers.get('ETag');
    if (tag && json && typeof json === 'object') replyTags.set(json, tag);
  }
  return json;
}

export async function login(username, password) {
  const reply = await request('POST', '/api/login', {
    body: { username, password },
    auth: false,
  });
  sessionStorage.setItem(TOKEN_KEY, reply.token);
}

// Whether the API wants a login: only editions with login answer 401 to a request without token.
export async function needsLogin() {
  try {
    await request('GET', '/api/customers?pageSize=1', { auth: false });
    return false;
  } catch (error) {
    if (error.status === 401) return true;
    throw error;
  }
}

// Who is logged in ({username, displayName, role}; null without a login) and the accounts.
let session = { me: null, accounts: [] };

export async function loadSession(login) {
  const [me, team] = login
    ? await Promise.all([request('GET', '/api/me'), request('GET', '/api/team')])
    : [null, { accounts: [] }];
  session = { me, accounts: team.accounts };
}

export const me = () => session.me;
export const isAdministrator = () => session.me?.role === 'administrator';
export const accounts = () => session.accounts;
// The accounts a record may be given to.
export const owners = () => session.accounts.filter((account) => !account.disabled);
export const ownerName = (name) =>
  session.accounts.find((account) => account.username === name)?.displayName ?? name;

// The validator (ETag) of the state of the list or record that a reply of request came from, or
// undefined.
const replyTags = new WeakMap();
export const replyTag = (reply) => (reply && typeof reply === 'object' ? replyTags.get(reply) : undefined);

// One page reply of a list: {customers | followUps, page, pageSize, total, totalPages}.
export async function getPage(collection, page, pageSize) {
  const query = new URLSearchParams({ page, pageSize });
  return request('GET', `/api/${collection}?${query}`);
}

// The query text of a list question: params maps a parameter (q, in, sort, f.KEY, from.KEY,
// to.KEY, ...) to a text, or to a list of texts for a parameter given more than once; empty
// and missing values are left out, but for filters, where the empty text is a value.
export function listQuery(params) {
  const query = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) {
    for (const one of Array.isArray(value) ? value : [value]) {
      if (one === null || one === undefined || (one === '' && !name.startsWith('f.'))) continue;
      query.append(name, one);
    }
  }
  return query;
}

// One page of the list that params select, ordered and searched by the server, in the form of
// the page reply.
export async function getList(collection, page, pageSize, params = {}) {
  const query = listQuery(params);
  query.set('page', page);
  query.set('pageSize', pageSize);
  return request('GET', `/api/${collection}?${query}`);
}

// The distinct values of member among the records params select, in the list's order:
// [{value, count}], at most limit of them.
export async function getValues(collection, member, params = {}, limit = null) {
  const query = listQuery({ ...params, member, limit });
  return (await request('GET', `/api/views/${collection}/values?${query}`)).values;
}

// Every record params select as a file made by the server (see the export's parameters).
export async function getExport(collection, params) {
  return request('GET', `/api/views/${collection}/export?${listQuery(params)}`, { blob: true });
}
