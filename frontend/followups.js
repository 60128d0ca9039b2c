// The follow-up list with each reminder's state, and its create / edit / re-arm / delete.
import { getPage, request } from './api.js';
import { openFormDialog } from './dialog.js';
import { field, h, showError, showMessage, whileBusy } from './dom.js';
import { t } from './i18n.js';
import { createPager } from './pager.js';
import { formatLocal, localInputToRfc3339, parseTime, toLocalInput } from './time.js';

const TEXT_FIELDS = ['customerName', 'dealStatus', 'customerLevel', 'industry'];

// waiting: not notified, time ahead; due: not notified, time passed; notified.
function reminderState(followUp, now) {
  if (followUp.notificationSent) return 'notified';
  const time = parseTime(followUp.followUpTime);
  return time && time > now ? 'waiting' : 'due';
}

export function createFollowUpView() {
  const table = document.getElementById('followup-table');
  const message = document.getElementById('followup-message');
  const dialog = document.getElementById('followup-dialog');
  const names = document.getElementById('customer-names');
  let page = 1;
  let pageSize = 10;
  // null until the first page arrives.
  let shown = null;
  let loadTicket = 0;

  const pager = createPager(
    document.getElementById('followup-pager'),
    'followup',
    (nextPage, nextSize) => {
      page = nextPage;
      pageSize = nextSize;
      load();
    },
  );
  document.getElementById('followup-new').addEventListener('click', () => openForm(null));
  renderHead();
  renderRows();

  async function load() {
    const ticket = ++loadTicket;
    table.setAttribute('aria-busy', 'true');
    try {
      const reply = await getPage('followups', page, pageSize);
      if (ticket !== loadTicket) return;
      if (!reply.followUps.length && reply.totalPages && page > reply.totalPages) {
        page = reply.totalPages;
        await load();
        return;
      }
      shown = reply.followUps;
      pager.update(reply);
      renderRows();
    } catch (error) {
      if (ticket === loadTicket) showError(message, error);
    } finally {
      if (ticket === loadTicket) table.removeAttribute('aria-busy');
    }
  }

  function renderHead() {
    const labels = [...TEXT_FIELDS, 'followUpTime', 'state', 'createdAt'].map((name) =>
      t(`field.${name}`),
    );
    table.tHead.replaceChildren(
      h(
        'tr',
        {},
        [...labels, t('actions')].map((label) => h('th', { scope: 'col' }, label)),
      ),
    );
  }

  function renderRows() {
    if (!shown?.length) {
      const text = shown ? t('followups.empty') : t('loading');
      table.tBodies[0].replaceChildren(
        h('tr', { class: 'empty' }, h('td', { colspan: TEXT_FIELDS.length + 4 }, text)),
      );
      return;
    }
    const now = new Date();
    table.tBodies[0].replaceChildren(
      ...shown.map((followUp) => {
        const state = reminderState(followUp, now);
        const name = followUp.customerName;
        const actions = [
          h(
            'button',
            {
              'type': 'button',
              'aria-label': t('editNamed', name),
              'onclick': () => openForm(followUp),
            },
            t('edit'),
          ),
        ];
        if (state === 'notified') {
          const rearm = h(
            'button',
            { 'type': 'button', 'aria-label': t('rearmNamed', name) },
            t('rearm'),
          );
          rearm.addEventListener('click', () =>
            change(followUp, rearm, { notificationSent: false }, 'followups.rearmed'),
          );
          actions.push(rearm);
        }
        const remove = h(
          'button',
          { 'type': 'button', 'class': 'danger', 'aria-label': t('deleteNamed', name) },
          t('delete'),
        );
        remove.addEventListener('click', () => removeFollowUp(followUp, remove));
        actions.push(remove);
        return h(
          'tr',
          { 'data-id': followUp.id, 'data-state': state },
          TEXT_FIELDS.map((key) => h('td', { 'data-label': t(`field.${key}`) }, followUp[key])),
          h(
            'td',
            { 'data-label': t('field.followUpTime'), 'class': 'time' },
            formatLocal(followUp.followUpTime),
          ),
          h(
            'td',
            { 'data-label': t('field.state') },
            h('span', { class: `badge ${state}` }, t(`state.${state}`)),
          ),
          h(
            'td',
            { 'data-label': t('field.createdAt'), 'class': 'time' },
            formatLocal(followUp.createdAt),
          ),
          h('td', { class: 'row-actions' }, actions),
        );
      }),
    );
  }

  // Offers the known customer names in the name field; typing any other name still works.
  async function fillNames(errorLine) {
    try {
      const { json } = await request('GET', '/api/customers/list');
      names.replaceChildren(...(json.customers ?? []).map((name) => h('option', { value: name })));
    } catch (error) {
      showError(errorLine, error);
    }
  }

  function openForm(followUp) {
    const controls = {};
    const wrappers = TEXT_FIELDS.map((name) => {
      const props = { value: followUp?.[name] ?? '' };
      if (name === 'customerName')
        Object.assign(props, {
          'list': names.id,
          'aria-describedby': 'followup-name-hint',
          'autocomplete': 'off',
        });
      const { control, wrapper } = field('followup', name, t(`field.${name}`), props);
      controls[name] = control;
      if (name === 'customerName')
        wrapper.append(
          h('small', { id: 'followup-name-hint', class: 'hint' }, t('followups.nameHint')),
        );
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
      controls.notificationSent = h('input', {
        type: 'checkbox',
        id: 'followup-notificationSent',
        checked: followUp.notificationSent,
      });
      wrappers.push(
        h(
          'div',
          { class: 'field check' },
          controls.notificationSent,
          h('label', { for: 'followup-notificationSent' }, t('field.notificationSent')),
        ),
      );
    }
    const initial = Object.fromEntries(
      [...TEXT_FIELDS, 'followUpTime'].map((name) => [name, controls[name].value]),
    );

    openFormDialog(dialog, {
      title: t(followUp ? 'followups.editTitle' : 'followups.createTitle'),
      fields: wrappers,
      submit: async () => {
        const body = {};
        for (const name of TEXT_FIELDS) {
          if (!followUp || controls[name].value !== initial[name])
            body[name] = controls[name].value;
        }
        if (!followUp || controls.followUpTime.value !== initial.followUpTime) {
          body.followUpTime = readTime(controls.followUpTime);
        }
        if (followUp && controls.notificationSent.checked !== followUp.notificationSent) {
          body.notificationSent = controls.notificationSent.checked;
        }
        const name = controls.customerName.value;
        if (!followUp) {
          await request('POST', '/api/followups', { body });
          showMessage(message, t('followups.created', name));
        } else if (Object.keys(body).length) {
          await request('PUT', `/api/followups/${encodeURIComponent(followUp.id)}`, { body });
          showMessage(message, t('followups.saved', name));
        } else {
          showMessage(message, t('noChanges'));
          return;
        }
        await load();
      },
    });
    fillNames(dialog.querySelector('.form-error'));
  }

  // The time control's value as RFC 3339; an empty or unreadable value is refused here,
  // beside the control.
  function readTime(control) {
    const text = localInputToRfc3339(control.value);
    control.setAttribute('aria-invalid', String(!text));
    if (text) return text;
    control.focus();
    throw new Error(t('followups.timeRequired'));
  }

  async function change(followUp, button, body, doneKey) {
    showMessage(message, '');
    try {
      await whileBusy(button, () =>
        request('PUT', `/api/followups/${encodeURIComponent(followUp.id)}`, { body }),
      );
      showMessage(message, t(doneKey, followUp.customerName));
      await load();
    } catch (error) {
      showError(message, error);
    }
  }

  async function removeFollowUp(followUp, button) {
    showMessage(message, '');
    if (!window.confirm(t('followups.confirmDelete', followUp.customerName))) return;
    try {
      await whileBusy(button, () =>
        request('DELETE', `/api/followups/${encodeURIComponent(followUp.id)}`),
      );
      showMessage(message, t('followups.deleted', followUp.customerName));
      await load();
    } catch (error) {
      showError(message, error);
    }
  }

  return {
    load,
    render() {
      pager.render();
      renderHead();
      renderRows();
    },
  };
}
