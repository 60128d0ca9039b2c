// The agenda: the open follow-ups in the groups overdue, today, this week and later, earliest
// first, as the server gives them (GET /api/agenda); and the completion of a follow-up with its
// outcome and, in the same step, the next one.
import { request } from './api.js';
import { openFormDialog } from './dialog.js';
import { field, h, rowButton, showError, showMessage } from './dom.js';
import { t, tx } from './i18n.js';
import { label } from './schema.js';
import { formatLocal, localInputToRfc3339, parseTime, toLocalInput } from './time.js';

const GROUPS = ['overdue', 'today', 'thisWeek', 'later'];
// Follow-ups shown of each group at first, and added by each "show more".
const SHOWN_AT_FIRST = 20;
// The hour of the day a quick choice of the next follow-up sets.
const QUICK_HOUR = 10;

const completePath = (followUp) => `/api/followups/${encodeURIComponent(followUp.id)}/complete`;

// The local midnight days after the start of today.
function midnightAfter(now, days) {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() + days);
}

// The boundaries of today and of this week (to next Monday) in the browser's zone.
function boundaries(now = new Date()) {
  const toMonday = (8 - now.getDay()) % 7 || 7;
  return { todayEnd: midnightAfter(now, 1), weekEnd: midnightAfter(now, toMonday) };
}

// The datetime-local value of QUICK_HOUR o'clock on the day that choice names.
function quickTime(choice, now = new Date()) {
  const days = {
    tomorrow: 1,
    friday: (5 - now.getDay() + 7) % 7 || 7,
    monday: (8 - now.getDay()) % 7 || 7,
  }[choice];
  const day = midnightAfter(now, days);
  day.setHours(QUICK_HOUR);
  return toLocalInput(day.toISOString());
}

// Opens the completion form for followUp in dialog: the outcome, and optionally the time (quick
// choices: tomorrow, Friday, Monday) and deal state of the next follow-up. done(reply) runs once
// saved, with the server's {completed, next}.
export function openCompletion(dialog, followUp, done) {
  const outcome = field('complete', 'outcome', label('followups', 'outcome'), { multiline: true });
  const next = field('complete', 'next', t('complete.nextTime'), { type: 'datetime-local' });
  const quick = h(
    'div',
    { class: 'quick-times', role: 'group', 'aria-label': t('complete.quick') },
    ['tomorrow', 'friday', 'monday'].map((choice) =>
      h(
        'button',
        {
          type: 'button',
          onclick: () => {
            next.control.value = quickTime(choice);
            next.control.removeAttribute('aria-invalid');
          },
        },
        t(`complete.${choice}`),
      ),
    ),
  );
  next.wrapper.append(quick);
  const deal = field('complete', 'dealStatus', t('complete.nextDealStatus'), {
    value: followUp.dealStatus ?? '',
  });
  openFormDialog(dialog, {
    title: t('complete.title', followUp.customerName),
    fields: [outcome.wrapper, next.wrapper, deal.wrapper],
    changed: () => Boolean(outcome.control.value || next.control.value),
    submit: async () => {
      const body = { outcome: outcome.control.value };
      if (next.control.value) {
        const time = localInputToRfc3339(next.control.value);
        body.next = { followUpTime: time };
        if (deal.control.value !== (followUp.dealStatus ?? '')) body.next.dealStatus = deal.control.value;
      }
      const reply = await request('POST', completePath(followUp), { body });
      await done(reply);
    },
  });
}

// The message after a completion.
export function completedText(reply) {
  const name = reply.completed.customerName;
  return reply.next
    ? tx('complete.doneWithNext', name, formatLocal(reply.next.followUpTime))
    : tx('complete.done', name);
}

// The agenda in container; messages go to message. actions: complete(followUp), edit(followUp)
// open the forms.
export function createAgenda(container, message, actions) {
  let reply = null;
  const shown = Object.fromEntries(GROUPS.map((key) => [key, SHOWN_AT_FIRST]));
  let loading = null;

  async function load() {
    const { todayEnd, weekEnd } = boundaries();
    const pageSize = Math.max(...Object.values(shown));
    const query = new URLSearchParams({
      todayEnd: todayEnd.toISOString(),
      weekEnd: weekEnd.toISOString(),
      pageSize,
    });
    container.setAttribute('aria-busy', 'true');
    const ticket = (loading = {});
    try {
      const answer = await request('GET', `/api/agenda?${query}`);
      if (ticket !== loading) return;
      reply = answer;
      render();
    } catch (error) {
      if (ticket === loading) showError(message, error);
    } finally {
      if (ticket === loading) container.removeAttribute('aria-busy');
    }
  }

  function item(followUp, group) {
    const name = followUp.customerName;
    const facts = ['dealStatus', 'customerLevel', 'industry']
      .map((key) => followUp[key])
      .filter(Boolean)
      .join(' · ');
    const time = parseTime(followUp.followUpTime);
    return h(
      'li',
      { 'class': 'agenda-item', 'data-id': followUp.id, 'data-group': group },
      h('time', { class: 'when', datetime: time?.toISOString() }, formatLocal(followUp.followUpTime)),
      h('div', { class: 'who' }, h('strong', {}, name || '—'), facts ? h('span', { class: 'facts' }, facts) : null),
      h(
        'div',
        { class: 'item-actions' },
        rowButton(t('complete.action'), t('complete.named', name), () => actions.complete(followUp), 'primary'),
        rowButton(t('edit'), t('editNamed', name), () => actions.edit(followUp)),
      ),
    );
  }

  function group(answer) {
    const key = answer.key;
    const list = answer.followUps.slice(0, shown[key]);
    const headingId = `agenda-${key}`;
    const parts = [
      h('h3', { id: headingId }, t(`agenda.${key}`), ' ', h('span', { class: 'count' }, String(answer.total))),
    ];
    if (list.length) {
      parts.push(h('ol', { 'class': 'agenda-list', 'aria-labelledby': headingId }, list.map((f) => item(f, key))));
    } else {
      parts.push(h('p', { class: 'agenda-none' }, t('agenda.none')));
    }
    if (answer.total > list.length) {
      parts.push(
        h(
          'button',
          {
            type: 'button',
            class: 'more-items',
            onclick: () => {
              shown[key] += SHOWN_AT_FIRST;
              load();
            },
          },
          t('agenda.more', answer.total - list.length),
        ),
      );
    }
    return h('section', { 'class': `agenda-group ${key}`, 'data-group': key, 'aria-labelledby': headingId }, parts);
  }

  function render() {
    if (!reply) {
      container.replaceChildren(h('p', { class: 'notice' }, t('loading')));
      return;
    }
    const open = reply.groups.reduce((sum, answer) => sum + answer.total, 0);
    container.replaceChildren(
      ...(open ? [] : [h('p', { class: 'notice agenda-empty' }, t('agenda.empty'))]),
      ...reply.groups.map(group),
    );
  }

  return {
    load,
    render,
    // Shows text in the message line; kind 'error' marks an error.
    say: (text, kind) => showMessage(message, text, kind),
  };
}
