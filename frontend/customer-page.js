// One customer's page: every field in full (its contact details among them), and its timeline
// of follow-ups (see the follow-up view) with a button that adds one for it.
import { readAddress } from './address.js';
import { request } from './api.js';
import { h, showError, showMessage } from './dom.js';
import { t, tx } from './i18n.js';
import { customerFields, customerListAddress, customerPath, fieldLabel } from './customers.js';
import { formatLocal } from './time.js';

// A field's value as the page shows it: a phone number can be called.
function fieldValue(key, value) {
  return key === 'phone' && value ? h('a', { href: `tel:${value.replace(/[^\d+]/g, '')}` }, value) : value;
}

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
      related = followUps ? await followUps.timelineOf(customer.customerName) : [];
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
        fields.map(([key, value]) => [h('dt', {}, fieldLabel(key)), h('dd', {}, fieldValue(key, value))]),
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
        followUps.timeline(related, async (reply) => {
          await load();
          showMessage(message, followUps.completedText(reply));
        }),
      );
    }
    const history = h('div');
    parts.push(history);
    content.replaceChildren(...parts);
    import('./history.js').then((module) =>
      history.replaceChildren(module.recordHistory('customers', customer.id, fieldLabel)),
    );
  }

  return { load, render };
}
