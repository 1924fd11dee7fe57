// "History": the versions that saves replaced (the server keeps the last 50
// of each dashboard). A version is shown in place of the dashboard, read-
// only, under a banner; "Restore" saves it as the dashboard's next version,
// so the version it replaces is in the history too.

import * as api from '../../api.js';
import {normalizeDashboard} from '../../dashboard_model.js';
import {h, uniqueId} from '../../dom.js';

function when(ms) {
  return new Date(ms).toLocaleString(undefined, {dateStyle: 'medium', timeStyle: 'medium'});
}

export function installHistory(page) {
  const button = h('button', {type: 'button', class: 'button'}, 'History');
  page.toolbar.addViewItem(button, page.toolbar.exportButton);
  const banner = h('div', {class: 'message history-banner', role: 'status', hidden: true});
  page.grid.before(banner);

  // What the page showed before a version was put in its place.
  let current = null;

  const backToCurrent = () => {
    if (!current) return;
    page.model = current;
    current = null;
    banner.hidden = true;
    page.main.classList.remove('viewing-version');
    page.toolbar.viewBar.hidden = false;
    page.showTitle();
    page.renderPanels();
  };

  const restore = async (version) => {
    const stored = current ?? page.model;
    backToCurrent();
    page.model = normalizeDashboard({...version, id: stored.id, version: stored.version});
    page.showTitle();
    page.renderPanels();
    page.refreshDirty();
    if (await page.save()) {
      page.setStatus('Restored. The version it replaced is in the history.', 'success');
    } else {
      page.setStatus('The version could not be restored.', 'error');
    }
  };

  const show = async (entry) => {
    const reply = await api.dashboardVersion(page.storedSlug, entry.version);
    if (reply.signedOut) return;
    if (!reply.ok || !reply.body) {
      page.setStatus('That version could not be loaded.', 'error');
      return;
    }
    const version = normalizeDashboard(reply.body);
    current = current ?? page.model;
    page.model = version;
    page.main.classList.add('viewing-version');
    page.toolbar.viewBar.hidden = true;
    const restoreButton = h('button', {type: 'button', class: 'button primary'}, 'Restore');
    const back = h('button', {type: 'button', class: 'button'}, 'Back to the current version');
    restoreButton.addEventListener('click', () => restore(reply.body));
    back.addEventListener('click', backToCurrent);
    banner.replaceChildren(h('p', {}, `Viewing the version replaced on ${when(entry.replacedAt)}.`),
                           h('div', {class: 'toolbar-actions'}, restoreButton, back));
    banner.hidden = false;
    page.showTitle();
    page.renderPanels();
    restoreButton.focus();
  };

  button.addEventListener('click', async () => {
    if (!page.storedSlug) return;
    const reply = await api.dashboardHistory(page.storedSlug);
    if (reply.signedOut) return;
    const id = uniqueId('history');
    const dialog = h('dialog', {class: 'dialog history-dialog', 'aria-labelledby': id});
    const close = () => {
      dialog.close();
      dialog.remove();
    };
    let body;
    if (!reply.ok || !Array.isArray(reply.body)) {
      body = h('p', {class: 'message error'}, 'The history could not be loaded.');
    } else if (reply.body.length === 0) {
      body = h('p', {}, 'No earlier versions yet: each save keeps the version it replaces.');
    } else {
      body = h('ol', {class: 'history-list'}, reply.body.map((entry) => {
        const view = h('button', {type: 'button', class: 'button small'}, 'View');
        const again = h('button', {type: 'button', class: 'button small'}, 'Restore');
        view.addEventListener('click', () => {
          close();
          show(entry);
        });
        again.addEventListener('click', async () => {
          close();
          const version = await api.dashboardVersion(page.storedSlug, entry.version);
          if (version.ok && version.body) await restore(version.body);
          else page.setStatus('That version could not be loaded.', 'error');
        });
        return h('li', {class: 'history-entry'},
                 h('span', {class: 'history-time'}, when(entry.replacedAt)),
                 h('span', {class: 'history-title'}, entry.title || '(untitled)'), view, again);
      }));
    }
    const closeButton = h('button', {type: 'button', class: 'button ghost'}, 'Close');
    closeButton.addEventListener('click', close);
    dialog.append(h('h2', {id}, 'History'), body, h('div', {class: 'dialog-actions'}, closeButton));
    dialog.addEventListener('cancel', () => dialog.remove());
    page.main.append(dialog);
    dialog.showModal();
  });

  page.view.cleanups.push(() => {
    current = null;
  });
  // Other modules (the live view) must not take a version for the stored one.
  page.viewingVersion = () => current !== null;
}
