// Start-up: finds out what the running server offers, asks for the login where one is needed
// (also when a session ends, above whatever form is open), and switches between the views.
import { addressChanged, readAddress } from './address.js';
import { hasToken, isAdministrator, loadSession, login, logout, me, needsLogin, onUnauthorized } from './api.js';
import { createCustomerView } from './customers.js';
import { failure, h, retranslateMessages, showError, showMessage, whileBusy } from './dom.js';
import { language, t, toggleLanguage, translateStatic, tx } from './i18n.js';
import { loadSchema, recordType } from './schema.js';

const $ = (id) => document.getElementById(id);
const USERNAME_KEY = 'username';
// A login that pops up within this long of the user's last character typed into a field (with no
// click since) leaves the focus on the dialog itself, so that the rest of what was being typed
// goes into no field.
const TYPING_MS = 1500;
let lastTypedAt = -Infinity;
document.addEventListener(
  'input',
  (event) => {
    if (event.target.matches?.('input, textarea') && !event.target.closest('#login')) {
      lastTypedAt = performance.now();
    }
  },
  { capture: true },
);
// A click ends the typing: what comes next is not the rest of a word.
document.addEventListener(
  'pointerdown',
  () => {
    lastTypedAt = -Infinity;
  },
  { capture: true },
);

// What the server offers: login, learnt from a 401 without token; the edition's name and its
// record types, from the description of its records.
const edition = { name: '', login: false, followUps: false };
let views = null;
let shownView = null;
// The record types the server keeps, by name: each has a view and a tab of that name.
let recordViews = [];
// The record types with the generic view (records.js), which adds its own section and tab.
let genericViews = [];
// records.js, loaded where the server keeps such a type.
let records = null;

function translate() {
  translateStatic();
  const lang = $('lang');
  lang.textContent = t('lang.other');
  lang.lang = language() === 'zh-CN' ? 'en' : 'zh-CN';
  lang.setAttribute('aria-label', t('lang.switch'));
  for (const name of genericViews) $('tabs').querySelector(`[data-view="${name}"]`).textContent = records.typeLabel(name);
  $('current-user').textContent = me() ? t('team.signedIn', me().displayName) : '';
  retranslateMessages();
}

function showOnly(shown) {
  for (const id of ['boot', 'customers', 'followups', 'customer-page', 'recycle-bin', 'team', ...genericViews]) {
    $(id).hidden = id !== shown;
  }
}

// The login dialog, open until the user has logged in. again: the session ended during work;
// the dialog then offers to cancel, and the forms below it stay as they are.
let pendingLogin = null;
function askLogin({ again = false, error = null } = {}) {
  pendingLogin ??= new Promise((resolve) => {
    const dialog = $('login');
    const cancel = $('login-cancel');
    const finish = (loggedIn) => {
      dialog.onclose = null;
      dialog.close();
      pendingLogin = null;
      resolve(loggedIn);
    };
    showMessage($('login-notice'), again ? tx('login.again') : '');
    if (error) showError($('login-error'), error);
    else showMessage($('login-error'), '');
    cancel.hidden = !again;
    cancel.onclick = () => finish(false);
    // Without a cancel there is nothing behind the dialog to go back to.
    dialog.oncancel = (event) => {
      if (!again) event.preventDefault();
    };
    dialog.onkeydown = (event) => {
      if (event.key === 'Escape' && !again) event.preventDefault();
    };
    dialog.onclose = () => finish(false);
    $('login-form').onsubmit = async (event) => {
      event.preventDefault();
      const username = $('login-username').value;
      const password = $('login-password').value;
      if (!username || !password) {
        showError($('login-error'), failure(tx('login.missing')));
        return;
      }
      showMessage($('login-error'), '');
      try {
        await whileBusy(event.submitter ?? event.target.querySelector('[type=submit]'), () =>
          login(username, password),
        );
        $('login-password').value = '';
        sessionStorage.setItem(USERNAME_KEY, username);
        finish(true);
      } catch (problem) {
        showError($('login-error'), problem);
      }
    };
    // At the start nothing lies below to protect, and the language stays at hand; a session that
    // ended must cover the forms that are open.
    // After a session ended only the password is missing.
    if (again) $('login-username').value ||= sessionStorage.getItem(USERNAME_KEY) ?? '';
    if (!dialog.open) {
      if (again) dialog.showModal();
      else dialog.show();
    }
    if (again && performance.now() - lastTypedAt < TYPING_MS) $('login-title').focus();
    else (again && $('login-username').value ? $('login-password') : $('login-username')).focus();
  });
  return pendingLogin;
}

// Shows the view named by the address (#customers, #followups, #customer?id=..., or another
// record type's name); resolves once it is loaded.
function route() {
  const { view } = readAddress();
  const known = recordViews.includes(view) || view === 'recycle-bin' || (view === 'team' && isAdministrator());
  const name = view === 'customer' ? 'customer-page' : known ? view : 'customers';
  // The team page is loaded the first time an administrator opens it.
  if (name === 'team' && !views.team) {
    return import('./team.js').then(({ createTeamView }) => {
      views.team ??= createTeamView();
      return route();
    });
  }
  if (shownView && shownView !== name) views[shownView].leave?.();
  shownView = name;
  showOnly(name);
  const tab = name === 'customer-page' ? 'customers' : name;
  for (const link of $('tabs').querySelectorAll('a')) {
    if (link.dataset.view === tab) link.setAttribute('aria-current', 'page');
    else link.removeAttribute('aria-current');
  }
  return views[name].load();
}

// A view whose module loads the first time it is needed, so that the first screen waits only
// for the customer list's modules: make() resolves to the view.
function lazyView(make) {
  let view = null;
  let making = null;
  const ready = () => (making ??= make().then((made) => (view = made)));
  return {
    ready,
    load: async () => (await ready()).load(),
    leave: () => view?.leave?.(),
    render: () => view?.render(),
  };
}

// Past the login (or with none needed): reads the description of the records and opens the
// views of the record types it names.
async function enter() {
  // Who is logged in decides the views' first filters, so it is known before they are made;
  // both questions go out at once (index.html asked them already).
  const [schema] = await Promise.all([loadSchema(), loadSession(edition.login)]);
  edition.name = schema.edition;
  edition.followUps = recordType('followups') !== null;
  document.documentElement.dataset.edition = edition.name;
  if (!views) {
    const customers = createCustomerView();
    // Only an edition with follow-ups loads their modules.
    const followups = edition.followUps
      ? lazyView(async () => (await import('./followups.js')).createFollowUpView())
      : null;
    views = {
      'customers': customers,
      'followups': followups,
      'customer-page': lazyView(async () => {
        const [{ createCustomerPage }, followupView] = await Promise.all([
          import('./customer-page.js'),
          followups?.ready(),
        ]);
        return createCustomerPage(customers, followupView);
      }),
      'importer': lazyView(async () => (await import('./importer.js')).createImporter(() => customers.reload())),
      'recycle-bin': lazyView(async () => (await import('./history.js')).createRecycleBin()),
    };
    $('customer-import').addEventListener('click', async () => (await views.importer.ready()).open());
    recordViews = schema.recordTypes.map((type) => type.name);
    genericViews = recordViews.filter((name) => !views[name]);
    if (genericViews.length) records = await import('./records.js');
    for (const name of genericViews) {
      views[name] = records.createRecordView(name);
      $('tabs').append(h('a', { 'href': `#${name}`, 'data-view': name }));
    }
    $('followups-tab').hidden = !edition.followUps;
  }
  $('team-tab').hidden = !isAdministrator();
  $('tabs').hidden = recordViews.length < 2 && !isAdministrator();
  $('logout').hidden = !edition.login;
  $('current-user').hidden = !me();
  const shown = Promise.resolve(route()).catch(() => {});
  translate();
  // The change feed holds a connection open: it starts once the first page has been asked for.
  import('./collection.js').then(({ watchLists }) => watchLists({ login: edition.login }));
  // The views that open from the list come once it is shown, so that they are at hand.
  shown.then(() => Promise.all([views.importer.ready(), views['customer-page'].ready()])).catch(() => {});
}

// The first control of the view shown, or its heading.
function focusView() {
  const section = $(shownView);
  const target = section?.querySelector('input[type=search]') ?? section?.querySelector('h2');
  if (!target) return;
  if (target.tagName === 'H2') target.tabIndex = -1;
  target.focus();
}

// A skip link takes the focus past the toolbars to the first result of the list shown.
function skipToResults() {
  const section = $(shownView);
  const table = section?.querySelector('table');
  const first = table?.querySelector('tbody a, tbody button') ?? table;
  if (!first) return;
  if (first === table) table.tabIndex = -1;
  first.focus();
}

async function start() {
  translate();
  for (const skip of document.querySelectorAll('[data-skip=results]')) {
    skip.addEventListener('click', skipToResults);
  }
  onUnauthorized((error) => askLogin({ again: true, error }));
  $('logout').addEventListener('click', async () => {
    logout();
    if (shownView) views[shownView].leave?.();
    shownView = null;
    showOnly('');
    await askLogin();
    await enter();
    focusView();
  });
  $('lang').addEventListener('click', () => {
    toggleLanguage();
    translate();
    if (views) for (const view of Object.values(views)) view?.render();
  });
  // Back, forward and links change the address; so do the views themselves, silently. The view
  // changes in a task of its own: a link's popstate comes inside its click, whose task then lays
  // out the view shown as well.
  for (const type of ['popstate', 'hashchange']) {
    window.addEventListener(type, () =>
      setTimeout(() => {
        if (addressChanged() && views && shownView) route();
      }),
    );
  }
  try {
    // A token held is one a login gave: only editions with login give one, so the probe (a round
    // trip before anything shows) is needed only without it.
    edition.login = hasToken() || (await needsLogin());
    const loggingIn = edition.login && !hasToken();
    if (loggingIn) {
      showOnly('');
      await askLogin();
    }
    await enter();
    // After a login the focus goes where work starts, not back to the page.
    if (loggingIn) focusView();
  } catch (problem) {
    showMessage($('boot'), problem.text ?? problem.message, 'error');
  }
}

start();
