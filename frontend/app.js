// Start-up: finds out what the running server offers, shows the login where one is needed, and
// switches between the customer and follow-up views.
import { hasToken, login, logout, needsLogin, offersFollowUps, onUnauthorized } from './api.js';
import { createCustomerView } from './customers.js';
import { showMessage, whileBusy } from './dom.js';
import { createFollowUpView } from './followups.js';
import { createImporter } from './importer.js';
import { language, t, toggleLanguage, translateStatic } from './i18n.js';

const $ = (id) => document.getElementById(id);

// What the server offers, learnt from its answers: login (a 401 without token) and follow-ups
// (a JSON list at /api/followups). name is the edition these add up to.
const edition = { name: '', login: false, followUps: false };
let views = null;

function translate() {
  translateStatic();
  const lang = $('lang');
  lang.textContent = t('lang.other');
  lang.lang = language() === 'zh-CN' ? 'en' : 'zh-CN';
  lang.setAttribute('aria-label', t('lang.switch'));
  if (edition.name) $('edition').textContent = t('edition', edition.name);
}

function showOnly(shown) {
  for (const id of ['boot', 'login', 'customers', 'followups']) $(id).hidden = id !== shown;
}

function showLogin(errorText) {
  for (const dialog of document.querySelectorAll('dialog[open]')) dialog.close();
  showOnly('login');
  $('tabs').hidden = true;
  $('logout').hidden = true;
  showMessage($('login-error'), errorText, 'error');
  $('login-username').focus();
}

// Shows the view named by the address (#customers or #followups) and loads its list.
function route() {
  const name = location.hash === '#followups' && edition.followUps ? 'followups' : 'customers';
  showOnly(name);
  for (const tab of $('tabs').querySelectorAll('a')) {
    if (tab.dataset.view === name) tab.setAttribute('aria-current', 'page');
    else tab.removeAttribute('aria-current');
  }
  views[name].load();
}

// Past the login (or with none needed): learns whether follow-ups exist and opens the views.
async function enter() {
  edition.followUps = await offersFollowUps();
  edition.name = edition.followUps ? 'server' : edition.login ? 'server-login' : 'server-basic';
  if (!views) {
    views = {
      customers: createCustomerView(edition),
      followups: edition.followUps ? createFollowUpView() : null,
    };
    views.importer = createImporter(edition, () => views.customers.reload());
  }
  $('edition').hidden = false;
  $('tabs').hidden = !edition.followUps;
  $('logout').hidden = !edition.login;
  translate();
  route();
}

async function submitLogin(event) {
  event.preventDefault();
  const error = $('login-error');
  const username = $('login-username').value;
  const password = $('login-password').value;
  if (!username || !password) {
    showMessage(error, t('login.missing'), 'error');
    return;
  }
  showMessage(error, '');
  try {
    await whileBusy(event.target.querySelector('[type=submit]'), async () => {
      await login(username, password);
      $('login-password').value = '';
      await enter();
    });
  } catch (failure) {
    showMessage(error, failure.message, 'error');
  }
}

async function start() {
  translate();
  onUnauthorized(showLogin);
  $('login-form').addEventListener('submit', submitLogin);
  $('logout').addEventListener('click', () => {
    logout();
    showLogin('');
  });
  $('lang').addEventListener('click', () => {
    toggleLanguage();
    translate();
    if (views) for (const view of Object.values(views)) view?.render();
  });
  window.addEventListener('hashchange', () => {
    if (views && $('login').hidden) route();
  });
  try {
    edition.login = await needsLogin();
    if (edition.login && !hasToken()) showLogin('');
    else await enter();
  } catch (failure) {
    // A 401 has already brought up the login screen.
    if (failure.status !== 401) showMessage($('boot'), failure.message, 'error');
  }
}

start();
