// One customer's page: every field in full, and the follow-ups whose customer name is its name,
// with a button that adds one for it.
import { readAddress } from './address.js';
import { request } from './api.js';
import { h, showError, showMessage } from './dom.js';
import { t, tx } from './i18n.js';
import { customerFields, customerListAddress, customerPath, fieldLabel } from './customers.js';
import { badge, followUpLabel, reminderState } from './followups.js';
import { formatLocal } from './time.js';

const FOLLOW_UP_COLUMNS = ['followUpTime', 'state', 'dealStatus', 'customerLevel', 'industry'];

// customers is the customer view (its form and deletion serve here); followUps the follow-up
// view, or null where the server has none.
export function createCustomerPage(customers, followUps) {
  const section = document.getElementById('customer-page');
  const content = section.querySelector('.content');
  const message = document.getElementById('customer-page-message');
  let customer = null;
  let related = [];

  // The way back finds the list with its search, filters, order and page.
  const back = section.querySelector('a[data-i18n=back]');

  async function load() {
    back.href = customerListAddress();
    const id = readAddress().params.get('id') ?? '';
    showMessage(message, '');
    content.replaceChildren();
    try {
      customer = await request('GET', customerPath({ id }));
      related = followUps ? await followUps.followUpsOf(customer.customerName) : [];
    } catch (error) {
      customer = null;
      if (error.status === 404) showMessage(message, tx('customer.missing'), 'error');
      else showError(message, error);
    }
    render();
    // The focus goes to what was opened, so that reading starts there.
    const heading = content.querySelector('h2');
    if (heading) {
      heading.tabIndex = -1;
      heading.focus();
    }
  }

  function followUpTable() {
    const now = new Date();
    const cells = (followUp) =>
      FOLLOW_UP_COLUMNS.map((key) => {
        if (key === 'state') return h('td', { 'data-label': followUpLabel(key) }, badge(reminderState(followUp, now)));
        const text = key === 'followUpTime' ? formatLocal(followUp[key]) : followUp[key];
        return h('td', { 'data-label': followUpLabel(key) }, text);
      });
    return h(
      'div',
      { class: 'table-wrap' },
      h(
        'table',
        { class: 'records' },
        h('thead', {}, h('tr', {}, FOLLOW_UP_COLUMNS.map((key) => h('th', { scope: 'col' }, followUpLabel(key))))),
        h(
          'tbody',
          {},
          related.length
            ? related.map((followUp) => h('tr', {}, cells(followUp)))
            : h('tr', { class: 'empty' }, h('td', { colspan: FOLLOW_UP_COLUMNS.length }, t('customer.noFollowUps'))),
        ),
      ),
    );
  }

  function render() {
    if (!customer) {
      content.replaceChildren();
      return;
    }
    const fields = [...customerFields().map((key) => [key, customer[key] ?? '']), ['createdAt', formatLocal(customer.createdAt)]];
    const parts = [
      h('h2', {}, customer.customerName || '—'),
      h(
        'div',
        { class: 'toolbar' },
        h('button', { type: 'button', onclick: () => customers.openForm(customer, load) }, t('edit')),
        h(
          'button',
          {
            type: 'button',
            class: 'danger',
            onclick: (event) =>
              customers.remove(customer, event.target, () => {
                location.hash = customerListAddress();
              }),
          },
          t('delete'),
        ),
      ),
      h(
        'dl',
        { class: 'details card' },
        fields.map(([key, value]) => [h('dt', {}, fieldLabel(key)), h('dd', {}, value)]),
      ),
    ];
    if (followUps) {
      parts.push(
        h(
          'div',
          { class: 'section-head' },
          h('h3', {}, t('customer.followUps')),
          h(
            'button',
            {
              type: 'button',
              class: 'primary',
              onclick: () =>
                followUps.openForm(null, { preset: { customerName: customer.customerName }, done: load }),
            },
            t('customer.addFollowUp'),
          ),
        ),
        followUpTable(),
      );
    }
    content.replaceChildren(...parts);
  }

  return { load, render };
}
