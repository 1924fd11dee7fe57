// "Share": read-only links to this dashboard (/s/<token>) for a wall screen
// or someone without an account. The link is shown once, when it is made
// (the server keeps only its hash); the list shows each link's age, expiry
// and a "Revoke" that ends it on every server at once.

import * as api from '../../api.js';
import {field, h, uniqueId} from '../../dom.js';

const kExpiries = [
  ['Never', 0],
  ['1 hour', 3600],
  ['1 day', 86400],
  ['7 days', 7 * 86400],
  ['30 days', 30 * 86400],
];

function when(seconds) {
  return new Date(seconds * 1000).toLocaleString(undefined, {dateStyle: 'medium', timeStyle: 'short'});
}

export function installShare(page) {
  const button = h('button', {type: 'button', class: 'button'}, 'Share');
  page.toolbar.addViewItem(button, page.toolbar.exportButton);

  button.addEventListener('click', () => {
    if (!page.storedSlug) return;
    const id = uniqueId('share');
    const dialog = h('dialog', {class: 'dialog share-dialog', 'aria-labelledby': id});
    const expiry = h('select', {name: 'expiry'}, kExpiries.map(([label, v]) => h('option', {value: v}, label)));
    const make = h('button', {type: 'button', class: 'button primary'}, 'Create link');
    const made = h('div', {class: 'share-made', hidden: true});
    const list = h('ul', {class: 'share-list'});
    const problem = h('p', {class: 'message error', role: 'alert', hidden: true});

    const refresh = async () => {
      const reply = await api.listShares(page.storedSlug);
      if (reply.signedOut) return;
      if (!reply.ok || !Array.isArray(reply.body)) {
        problem.textContent = 'The links could not be loaded.';
        problem.hidden = false;
        return;
      }
      list.replaceChildren(...reply.body.map((share) => {
        const revoke = h('button', {type: 'button', class: 'button small danger'}, 'Revoke');
        revoke.addEventListener('click', async () => {
          revoke.disabled = true;
          const r = await api.revokeShare(page.storedSlug, share.id);
          if (!r.ok) {
            problem.textContent = 'The link could not be revoked. Please try again.';
            problem.hidden = false;
          }
          refresh();
        });
        const state = share.revoked ? 'revoked' : share.usable ? (share.expiresAt ? `expires ${when(share.expiresAt)}` : 'no expiry') : 'expired';
        return h('li', {class: 'share-entry', dataset: {share: share.id}},
                 h('span', {}, `Made ${when(share.createdAt)}, ${state}`), share.usable ? revoke : null);
      }));
      if (reply.body.length === 0) list.replaceChildren(h('li', {}, 'No links yet.'));
    };

    make.addEventListener('click', async () => {
      make.disabled = true;
      const reply = await api.createShare(page.storedSlug, Number(expiry.value));
      make.disabled = false;
      if (reply.signedOut) return;
      if (!reply.ok || typeof reply.body?.url !== 'string') {
        problem.textContent = 'The link could not be made. Please try again.';
        problem.hidden = false;
        return;
      }
      const url = new URL(reply.body.url, window.location.origin).href;
      const input = h('input', {type: 'text', readonly: true, value: url, class: 'share-url', 'aria-label': 'Share link'});
      const kiosk = h('a', {href: `${url}?kiosk`, target: '_blank', rel: 'noopener noreferrer'}, 'Open for a wall screen');
      const copy = h('button', {type: 'button', class: 'button small'}, 'Copy');
      copy.addEventListener('click', async () => {
        input.select();
        try {
          await navigator.clipboard.writeText(url);
          copy.textContent = 'Copied';
        } catch {
          copy.textContent = 'Select and copy';
        }
      });
      made.replaceChildren(h('p', {}, 'Anyone with this link sees the dashboard, read-only. It is shown only now.'),
                           h('div', {class: 'share-url-row'}, input, copy), h('p', {}, kiosk));
      made.hidden = false;
      input.select();
      refresh();
    });

    const closeButton = h('button', {type: 'button', class: 'button ghost'}, 'Close');
    closeButton.addEventListener('click', () => {
      dialog.close();
      dialog.remove();
    });
    dialog.append(h('h2', {id}, 'Share a read-only link'),
                  h('div', {class: 'share-new'}, field('Link expires', expiry), make), made, problem,
                  h('h3', {}, 'Links to this dashboard'), list,
                  h('div', {class: 'dialog-actions'}, closeButton));
    dialog.addEventListener('cancel', () => dialog.remove());
    page.main.append(dialog);
    dialog.showModal();
    refresh();
  });
}
