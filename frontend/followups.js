// The follow-ups page: the agenda (agenda.js) by default, or the whole list with each reminder's
// state, its order and filters; both kept current while shown. Create, edit, complete, open
// again, re-arm and delete.
import { readAddress, readPosition, writeAddress, writePosition } from './address.js';
import { completedText, createAgenda, openCompletion } from './agenda.js';
import { getList, getValues, isAdministrator, replyTag, request } from './api.js';
import { onListChanged } from './collection.js';
import { openFormDialog } from './dialog.js';
import { failure, field, filterSelect, h, rowButton, shownOr, showMessage } from './dom.js';
import { t, tx } from './i18n.js';
import { nextOrder, readOrder, writeOrder } from './listing.js';
import { label, memberOf, textKeys } from './schema.js';
import { createRecordTable } from './table.js';
import { formatLocal, localInputToRfc3339, parseTime, toLocalInput } from './time.js';

const NAME_HINT_ID = 'followup-name-hint';
// Names the name field offers at a time.
const NAME_SUGGESTIONS = 20;
// A pause in typing a name this long asks for the names that match.
const NAME_DELAY_MS = 150;
// A reminder not sent this long after its time was not delivered: the reminder loop runs once a
// minute.
const UNDELIVERED_AFTER_MS = 2 * 60_000;
// How often the shown list is read again, for the reminders sent meanwhile.
const REFRESH_MS = 60_000;
// The filters of the address parameter show.
const SHOW_FILTERS = ['dueToday', 'overdue', 'waiting', 'notified', 'done'];
// The address parameters of the whole list; the agenda has none.
const LIST_PARAMS = ['list', 'show', 'sort', 'page', 'size'];
// The members a timeline entry shows beside its time and state.
const FACTS = ['dealStatus', 'customerLevel', 'industry'];

// When the last reminder pass that ended began, on this page's clock; null before one has ended
// since the server started, or while that is not known (readFailures).
let lastPassStart = null;

// done: completed; waiting: not notified, time ahead; due: not notified, time passed;
// undelivered: still not notified well after its time, though a pass that ended had it due;
// notified.
export function reminderState(followUp, now) {
  if (followUp.completedAt) return 'done';
  if (followUp.notificationSent) return 'notified';
  const time = parseTime(followUp.followUpTime);
  if (time && time > now) return 'waiting';
  const late = !time || now - time > UNDELIVERED_AFTER_MS;
  const tried = lastPassStart !== null && (!time || time.getTime() <= lastPassStart);
  return late && tried ? 'undelivered' : 'due';
}

// The list question of the follow-ups not delivered by the time now (see reminderState), or
// null when none can be.
function undeliveredParams(now) {
  if (lastPassStart === null) return null;
  const before = Math.min(now.getTime() - UNDELIVERED_AFTER_MS, lastPassStart + 1);
  return { ...OPEN, 'f.notificationSent': 'false', 'to.followUpTime': iso(before) };
}

const iso = (ms) => new Date(ms).toISOString();

// Open follow-ups have no completion time, which reads as the zero time (year 1).
const OPEN = { 'to.completedAt': '0001-01-01T00:00:01Z' };

// The list question of a filter against the time now: the follow-ups it shows.
function filterParams(filter, now) {
  const at = now.getTime();
  if (filter === 'dueToday') {
    const start = new Date(now.getFullYear(), now.getMonth(), now.getDate());
    const end = new Date(now.getFullYear(), now.getMonth(), now.getDate() + 1);
    return { ...OPEN, 'from.followUpTime': start.toISOString(), 'to.followUpTime': end.toISOString() };
  }
  // Due at now or before: its time lies before the next millisecond.
  if (filter === 'overdue') return { ...OPEN, 'f.notificationSent': 'false', 'to.followUpTime': iso(at + 1) };
  if (filter === 'waiting') return { ...OPEN, 'f.notificationSent': 'false', 'from.followUpTime': iso(at + 1) };
  if (filter === 'notified') return { ...OPEN, 'f.notificationSent': 'true' };
  if (filter === 'done') return { 'from.completedAt': OPEN['to.completedAt'] };
  return {};
}

// The next moment after now at which some reminder changes state by itself, or null.
function nextChange(list, now) {
  let next = null;
  for (const followUp of list) {
    if (followUp.notificationSent || followUp.completedAt) continue;
    const time = parseTime(followUp.followUpTime)?.getTime();
    if (time === undefined) continue;
    for (const moment of [time, time + UNDELIVERED_AFTER_MS]) {
      if (moment > now && (next === null || moment < next)) next = moment;
    }
  }
  return next;
}

export const badge = (state) =>
  h('span', { class: `badge ${state}` }, t(`state.${state}`));

// The robot's codes the screen explains in words; any other failure shows the server's text.
const EXPLAINED_CODES = ['11232', '9499', '19021', '19022', '19024'];

// Why a reminder was not delivered, in words, from the server's last failure of its card.
function failureText(failure) {
  if (EXPLAINED_CODES.includes(failure.code)) return t(`reminder.code.${failure.code}`);
  if (failure.reason === 'Feishu webhook URL not configured') return t('reminder.notConfigured');
  return failure.code ? `${failure.code}: ${failure.reason}` : failure.reason;
}

// The last failure of each due follow-up's card, by ID; none when they cannot be read. Learns
// when the last pass began, which the server says by its own clock beside its time now.
async function readFailures() {
  try {
    const reply = await request('GET', '/api/reminders/failures');
    const started = parseTime(reply.lastPass?.started);
    const serverNow = parseTime(reply.now);
    lastPassStart = started && serverNow ? started.getTime() + Date.now() - serverNow.getTime() : null;
    return new Map((reply.failures ?? []).map((failure) => [failure.id, failure]));
  } catch {
    lastPassStart = null;
    return new Map();
  }
}

const followUpPath = (followUp) => `/api/followups/${encodeURIComponent(followUp.id)}`;

// The time control's value as RFC 3339; an empty or unreadable value is refused here, with the
// control marked.
function readTime(control) {
  const text = localInputToRfc3339(control.value);
  control.setAttribute('aria-invalid', String(!text));
  if (text) return text;
  control.focus();
  throw failure(tx('followups.timeRequired'));
}

// The label of a follow-up's member, or of the reminder state (key 'state') shown beside them.
export const followUpLabel = (key) => (key === 'state' ? t('followups.state') : label('followups', key));

export function createFollowUpView() {
  // The texts a person enters, in member order; the outcome only when completing one.
  const TEXT_FIELDS = textKeys('followups').filter((key) => key !== 'outcome');
  const dialog = document.getElementById('followup-dialog');
  const names = document.getElementById('customer-names');
  const filterBox = document.getElementById('followup-filters');
  const hint = document.getElementById('followup-hint');
  const listPart = document.getElementById('followup-list');
  const agendaPart = document.getElementById('agenda');
  const modeLinks = document.getElementById('followup-modes');
  // 'agenda' or 'list'.
  let mode = 'agenda';
  let filter = null;
  let order = null;
  let shown = false;
  let refreshTimer;
  let changeTimer;
  // Why each undelivered reminder failed, as the server last saw it.
  let failures = new Map();

  function row(followUp) {
    const state = reminderState(followUp, new Date());
    const name = followUp.customerName;
    const actions = [];
    if (state === 'done') {
      const reopen = (button) =>
        table.act(
          button,
          async () => {
            await request('PUT', followUpPath(followUp), { body: { completedAt: '' } });
          },
          tx('complete.reopened', name),
        );
      actions.push(rowButton(t('complete.reopen'), t('complete.reopenNamed', name), reopen));
    } else {
      actions.push(rowButton(t('complete.action'), t('complete.named', name), () => complete(followUp), 'primary'));
    }
    actions.push(rowButton(t('edit'), t('editNamed', name), () => openForm(followUp)));
    if (state === 'notified') {
      const rearm = (button) =>
        table.act(
          button,
          async () => {
            await request('PUT', followUpPath(followUp), { body: { notificationSent: false } });
          },
          tx('followups.rearmed', name),
        );
      actions.push(rowButton(t('rearm'), t('rearmNamed', name), rearm));
    }
    const remove = (button) => {
      if (!window.confirm(t('followups.confirmDelete', name))) return;
      table.act(
        button,
        async () => {
          await request('DELETE', followUpPath(followUp));
        },
        tx('followups.deleted', name),
      );
    };
    actions.push(rowButton(t('delete'), t('deleteNamed', name), remove, 'danger'));
    const cell = (key, content, kind) =>
      h('td', { 'data-label': followUpLabel(key), 'class': kind }, content);
    const stateBadge = badge(state);
    let reason = null;
    if (state === 'undelivered') {
      stateBadge.title = t('followups.undeliveredHint', 1);
      const failure = failures.get(followUp.id);
      if (failure) {
        reason = h('span', { class: 'reminder-reason' }, failureText(failure));
        // The server's advice names its settings: it is for the administrator who sets them.
        if (isAdministrator()) stateBadge.title = [failure.reason, failure.advice].filter(Boolean).join('\n');
      }
    }
    return h(
      'tr',
      { 'data-id': followUp.id, 'data-state': state },
      TEXT_FIELDS.map((key) => cell(key, followUp[key] ?? '', 'short')),
      cell('followUpTime', formatLocal(followUp.followUpTime), 'time'),
      cell('state', [stateBadge, reason]),
      cell('createdAt', formatLocal(followUp.createdAt), 'time'),
      h('td', { class: 'row-actions' }, actions),
    );
  }

  // The page the server gives for the filter and order chosen, against the time now, with the
  // count of reminders not delivered.
  async function fetchPage(page, pageSize) {
    const now = new Date();
    const params = { ...filterParams(filter, now), sort: order ? writeOrder(order) : null };
    const countOf = async (question) => (question ? (await getList('followups', 1, 1, question)).total : 0);
    // The count is asked with what was known of the passes; it is asked again in the rare case
    // that the failures' reply tells of a pass that changes the question.
    const asked = undeliveredParams(now);
    const [reply, counted, read] = await Promise.all([
      getList('followups', page, pageSize, params),
      countOf(asked),
      readFailures(),
    ]);
    const question = undeliveredParams(now);
    const count = JSON.stringify(question) === JSON.stringify(asked) ? counted : await countOf(question);
    failures = read;
    showMessage(hint, count ? tx('followups.undeliveredHint', count) : '');
    hint.hidden = !count;
    scheduleChange(reply.followUps, now);
    return { ...reply, records: reply.followUps, tag: replyTag(reply) };
  }

  const table = createRecordTable({
    prefix: 'followup',
    fetchPage,
    row,
    columns: () => [
      ...[...TEXT_FIELDS, 'followUpTime'].map((key) => ({
        key,
        label: followUpLabel(key),
        sortable: memberOf('followups', key).sortable,
      })),
      { label: followUpLabel('state') },
      { key: 'createdAt', label: followUpLabel('createdAt'), sortable: true },
      { label: t('actions') },
    ],
    emptyText: () => t(filter ? 'followups.noMatch' : 'followups.empty'),
    sorting: () => order,
    onSort: (key) => {
      order = nextOrder(order, key);
      table.moveTo(1);
      show();
    },
    onOrder: (chosen) => {
      order = chosen;
      table.moveTo(1);
      show();
    },
    onMove: () => remember(),
  });

  // Reads the list again as soon as a reminder falls due or goes undelivered.
  function scheduleChange(list, now) {
    clearTimeout(changeTimer);
    const next = nextChange(list, now.getTime());
    if (shown && next !== null) {
      // Timers run late, never early; a moment far ahead is handled by the regular refresh.
      const wait = next - Date.now() + 50;
      if (wait < REFRESH_MS) changeTimer = setTimeout(refresh, wait);
    }
  }

  const agenda = createAgenda(agendaPart, document.getElementById('followup-message'), {
    complete: (followUp) => complete(followUp),
    edit: (followUp) => openForm(followUp),
  });

  function refresh() {
    return mode === 'agenda' ? agenda.load() : table.load();
  }

  // A change on the server shows at once where the list is open.
  onListChanged('followups', (tag) => {
    if (!shown) return;
    if (mode === 'agenda') agenda.load();
    else table.changed(tag);
  });

  // The whole list says so in the address when no other parameter does.
  function remember() {
    if (mode === 'agenda') return;
    const params = new URLSearchParams();
    if (filter) params.set('show', filter);
    if (order) params.set('sort', writeOrder(order));
    writePosition(params, table.position());
    if (!params.toString()) params.set('list', 'all');
    writeAddress('followups', params);
  }

  function showMode() {
    listPart.hidden = mode !== 'list';
    filterBox.hidden = mode !== 'list';
    agendaPart.hidden = mode !== 'agenda';
    for (const link of modeLinks.querySelectorAll('a')) {
      if (link.dataset.mode === mode) link.setAttribute('aria-current', 'page');
      else link.removeAttribute('aria-current');
    }
  }

  // Completes followUp through the completion form; done(reply) runs once it is saved, by
  // default saying so above the list and reading it again.
  function complete(followUp, done = (reply) => (table.say(completedText(reply)), refresh())) {
    openCompletion(dialog, followUp, done);
  }

  function renderFilters() {
    filterBox.replaceChildren(
      filterSelect(
        'followup-filter-show',
        t('filter.label'),
        SHOW_FILTERS.map((value) => ({
          value,
          label: t(value === 'dueToday' || value === 'overdue' ? `filter.${value}` : `state.${value}`),
        })),
        filter,
        (value) => {
          filter = value;
          table.moveTo(1);
          show();
        },
        { allLabel: t('filter.all') },
      ),
    );
  }

  // A new order or filter: the choices show it already, the rows stay until others come.
  function show() {
    remember();
    table.showOrder();
    return table.load();
  }

  // Shows the agenda or the list as the address describes it and keeps it current until leave().
  function load() {
    const { params } = readAddress();
    mode = LIST_PARAMS.some((name) => params.has(name)) ? 'list' : 'agenda';
    filter = SHOW_FILTERS.includes(params.get('show')) ? params.get('show') : null;
    order = readOrder(params.get('sort'));
    const { page, pageSize } = readPosition(params);
    table.moveTo(page, pageSize);
    shown = true;
    clearInterval(refreshTimer);
    clearTimeout(changeTimer);
    refreshTimer = setInterval(refresh, REFRESH_MS);
    showMode();
    if (mode === 'list') {
      renderFilters();
      table.render();
    } else {
      agenda.render();
    }
    return refresh();
  }

  function leave() {
    shown = false;
    clearInterval(refreshTimer);
    clearTimeout(changeTimer);
  }

  document.getElementById('followup-new').addEventListener('click', () => openForm(null));

  // Offers the known customer names that hold what the name field holds, from the server, as
  // the user types; typing any other name still works.
  let namesAsked = 0;
  async function fillNames(control, errorLine) {
    const asked = ++namesAsked;
    try {
      const params = { q: control.value.trim(), in: 'customerName' };
      const found = await getValues('customers', 'customerName', params, NAME_SUGGESTIONS);
      if (asked !== namesAsked) return;
      names.replaceChildren(
        ...found.filter(({ value }) => value).map(({ value }) => h('option', { value })),
      );
    } catch (error) {
      showMessage(errorLine, error.text, 'error');
    }
  }

  // Opens the form for followUp (null for a new one, then with the fields of preset); done()
  // runs after a save.
  function openForm(followUp, { preset = {}, done = refresh } = {}) {
    const controls = {};
    const wrappers = TEXT_FIELDS.map((name) => {
      const nameProps = {
        'list': names.id,
        'aria-describedby': NAME_HINT_ID,
        'autocomplete': 'off',
      };
      const { control, wrapper } = field('followup', name, followUpLabel(name), {
        value: followUp?.[name] ?? preset[name] ?? '',
        ...(name === 'customerName' ? nameProps : {}),
      });
      if (name === 'customerName') {
        wrapper.append(h('small', { id: NAME_HINT_ID, class: 'hint' }, t('followups.nameHint')));
      }
      controls[name] = control;
      return wrapper;
    });
    const time = field('followup', 'followUpTime', followUpLabel('followUpTime'), {
      type: 'datetime-local',
      required: true,
      value: toLocalInput(followUp?.followUpTime),
    });
    controls.followUpTime = time.control;
    wrappers.push(time.wrapper);
    if (followUp) {
      const id = 'followup-notificationSent';
      controls.notificationSent = h('input', {
        type: 'checkbox',
        id,
        checked: followUp.notificationSent,
      });
      const sentLabel = h('label', { for: id }, followUpLabel('notificationSent'));
      wrappers.push(h('div', { class: 'field check' }, controls.notificationSent, sentLabel));
    }
    const initial = Object.fromEntries(
      [...TEXT_FIELDS, 'followUpTime'].map((name) => [name, controls[name].value]),
    );
    const differs = (name) => controls[name].value !== initial[name];
    const sentChanged = () =>
      Boolean(followUp) && controls.notificationSent.checked !== followUp.notificationSent;

    openFormDialog(dialog, {
      title: t(followUp ? 'followups.editTitle' : 'followups.createTitle'),
      fields: wrappers,
      changed: () => [...TEXT_FIELDS, 'followUpTime'].some(differs) || sentChanged(),
      returnFocus: () => shownOr(table.message()),
      // A new follow-up sends every field; a change only what differs from the record.
      submit: async () => {
        const name = controls.customerName.value.trim();
        if (!name) {
          controls.customerName.setAttribute('aria-invalid', 'true');
          controls.customerName.focus();
          throw failure(tx('customers.nameRequired'));
        }
        const changed = (key) => !followUp || differs(key);
        const body = {};
        for (const key of TEXT_FIELDS) if (changed(key)) body[key] = controls[key].value;
        if (changed('customerName')) body.customerName = name;
        if (changed('followUpTime')) body.followUpTime = readTime(controls.followUpTime);
        if (sentChanged()) body.notificationSent = controls.notificationSent.checked;
        if (!followUp) {
          await request('POST', '/api/followups', { body });
          table.say(tx('followups.created', name));
        } else if (Object.keys(body).length) {
          await request('PUT', followUpPath(followUp), { body });
          table.say(tx('followups.saved', name));
        } else {
          table.say(tx('noChanges'));
          return;
        }
        await done();
      },
    });
    const errorLine = dialog.querySelector('.form-error');
    let nameTimer;
    controls.customerName.addEventListener('input', () => {
      clearTimeout(nameTimer);
      nameTimer = setTimeout(() => fillNames(controls.customerName, errorLine), NAME_DELAY_MS);
    });
    fillNames(controls.customerName, errorLine);
  }

  function render() {
    renderFilters();
    table.render();
    agenda.render();
  }

  // The follow-ups whose customer name is name, latest first, done ones with their outcome; with
  // the reminder passes learnt anew, for their states.
  async function timelineOf(name) {
    const query = new URLSearchParams({ customerName: name });
    const [reply] = await Promise.all([request('GET', `/api/timeline?${query}`), readFailures()]);
    return reply.followUps;
  }

  function timelineEntry(followUp, now, done) {
    const state = reminderState(followUp, now);
    const facts = FACTS.filter((key) => followUp[key]).map((key) =>
      h('span', { class: 'fact' }, h('span', { class: 'fact-label' }, followUpLabel(key)), ' ', followUp[key]),
    );
    const parts = [
      h('div', { class: 'entry-head' }, h('time', { class: 'when' }, formatLocal(followUp.followUpTime)), badge(state), facts),
    ];
    if (state === 'done') {
      parts.push(
        h(
          'p',
          { class: 'outcome' },
          h('span', { class: 'fact-label' }, followUpLabel('completedAt'), ' ', formatLocal(followUp.completedAt)),
          followUp.outcome ? h('span', { class: 'outcome-text' }, followUp.outcome) : null,
        ),
      );
    } else {
      const name = followUp.customerName;
      const button = rowButton(t('complete.action'), t('complete.named', name), () => complete(followUp, done), 'primary');
      parts.push(h('div', { class: 'item-actions' }, button));
    }
    return h('li', { 'class': `timeline-entry ${state}`, 'data-id': followUp.id }, parts);
  }

  // The timeline of the follow-ups of timelineOf; done(reply) runs after one was completed here.
  function timeline(related, done) {
    const now = new Date();
    if (!related.length) return h('p', { class: 'notice' }, t('customer.noFollowUps'));
    return h('ol', { class: 'timeline card' }, related.map((followUp) => timelineEntry(followUp, now, done)));
  }

  return { load, leave, render, openForm, complete, completedText, timelineOf, timeline };
}
