// The follow-up list with each reminder's state, and its create / edit / re-arm / delete.
import { getPage, request } from './api.js';
import { openFormDialog } from './dialog.js';
import { field, h, rowButton, showError } from './dom.js';
import { t } from './i18n.js';
import { createRecordTable } from './table.js';
import { formatLocal, localInputToRfc3339, parseTime, toLocalInput } from './time.js';

const TEXT_FIELDS = ['customerName', 'dealStatus', 'customerLevel', 'industry'];
const NAME_HINT_ID = 'followup-name-hint';

// waiting: not notified, time ahead; due: not notified, time passed; notified.
function reminderState(followUp, now) {
  if (followUp.notificationSent) return 'notified';
  const time = parseTime(followUp.followUpTime);
  return time && time > now ? 'waiting' : 'due';
}

const followUpPath = (followUp) => `/api/followups/${encodeURIComponent(followUp.id)}`;

// The time control's value as RFC 3339; an empty or unreadable value is refused here, with the
// control marked.
function readTime(control) {
  const text = localInputToRfc3339(control.value);
  control.setAttribute('aria-invalid', String(!text));
  if (text) return text;
  control.focus();
  throw new Error(t('followups.timeRequired'));
}

export function createFollowUpView() {
  const dialog = document.getElementById('followup-dialog');
  const names = document.getElementById('customer-names');

  function row(followUp) {
    const state = reminderState(followUp, new Date());
    const name = followUp.customerName;
    const actions = [rowButton(t('edit'), t('editNamed', name), () => openForm(followUp))];
    if (state === 'notified') {
      const rearm = (button) =>
        table.act(
          button,
          () => request('PUT', followUpPath(followUp), { body: { notificationSent: false } }),
          t('followups.rearmed', name),
        );
      actions.push(rowButton(t('rearm'), t('rearmNamed', name), rearm));
    }
    const remove = (button) => {
      if (!window.confirm(t('followups.confirmDelete', name))) return;
      table.act(
        button,
        () => request('DELETE', followUpPath(followUp)),
        t('followups.deleted', name),
      );
    };
    actions.push(rowButton(t('delete'), t('deleteNamed', name), remove, 'danger'));
    const cell = (key, content, kind) =>
      h('td', { 'data-label': t(`field.${key}`), 'class': kind }, content);
    return h(
      'tr',
      { 'data-id': followUp.id, 'data-state': state },
      TEXT_FIELDS.map((key) => cell(key, followUp[key])),
      cell('followUpTime', formatLocal(followUp.followUpTime), 'time'),
      cell('state', h('span', { class: `badge ${state}` }, t(`state.${state}`))),
      cell('createdAt', formatLocal(followUp.createdAt), 'time'),
      h('td', { class: 'row-actions' }, actions),
    );
  }

  const table = createRecordTable({
    prefix: 'followup',
    fetchPage: async (page, pageSize) => {
      const reply = await getPage('followups', page, pageSize);
      return { ...reply, records: reply.followUps };
    },
    row,
    headings: () => [
      ...[...TEXT_FIELDS, 'followUpTime', 'state', 'createdAt'].map((name) => t(`field.${name}`)),
      t('actions'),
    ],
    emptyText: () => t('followups.empty'),
  });

  document.getElementById('followup-new').addEventListener('click', () => openForm(null));

  // Offers the known customer names in the name field; typing any other name still works.
  async function fillNames(errorLine) {
    try {
      const list = await request('GET', '/api/customers/list');
      names.replaceChildren(...(list.customers ?? []).map((name) => h('option', { value: name })));
    } catch (error) {
      showError(errorLine, error);
    }
  }

  function openForm(followUp) {
    const controls = {};
    const wrappers = TEXT_FIELDS.map((name) => {
      const nameProps = {
        'list': names.id,
        'aria-describedby': NAME_HINT_ID,
        'autocomplete': 'off',
      };
      const { control, wrapper } = field('followup', name, t(`field.${name}`), {
        value: followUp?.[name] ?? '',
        ...(name === 'customerName' ? nameProps : {}),
      });
      if (name === 'customerName') {
        wrapper.append(h('small', { id: NAME_HINT_ID, class: 'hint' }, t('followups.nameHint')));
      }
      controls[name] = control;
      return wrapper;
    });
    const time = field('followup', 'followUpTime', t('field.followUpTime'), {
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
      const label = h('label', { for: id }, t('field.notificationSent'));
      wrappers.push(h('div', { class: 'field check' }, controls.notificationSent, label));
    }
    const initial = Object.fromEntries(
      [...TEXT_FIELDS, 'followUpTime'].map((name) => [name, controls[name].value]),
    );

    openFormDialog(dialog, {
      title: t(followUp ? 'followups.editTitle' : 'followups.createTitle'),
      fields: wrappers,
      // A new follow-up sends every field; a change only what differs from the record.
      submit: async () => {
        const changed = (name) => !followUp || controls[name].value !== initial[name];
        const body = {};
        for (const name of TEXT_FIELDS) if (changed(name)) body[name] = controls[name].value;
        if (changed('followUpTime')) body.followUpTime = readTime(controls.followUpTime);
        if (followUp && controls.notificationSent.checked !== followUp.notificationSent) {
          body.notificationSent = controls.notificationSent.checked;
        }
        const name = controls.customerName.value;
        if (!followUp) {
          await request('POST', '/api/followups', { body });
          table.say(t('followups.created', name));
        } else if (Object.keys(body).length) {
          await request('PUT', followUpPath(followUp), { body });
          table.say(t('followups.saved', name));
        } else {
          table.say(t('noChanges'));
          return;
        }
        await table.load();
      },
    });
    fillNames(dialog.querySelector('.form-error'));
  }

  return { load: table.load, render: table.render };
}
