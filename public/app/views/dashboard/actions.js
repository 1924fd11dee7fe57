// The view's actions on the whole dashboard: export as JSON, duplicate,
// delete.

import * as api from '../../api.js';
import {saveAsNew} from '../../copies.js';
import {h} from '../../dom.js';
import {ask} from './ask.js';
import {drafts} from './drafts.js';

export function installActions(page) {
  const {exportButton, duplicateButton, deleteButton} = page.toolbar;

  exportButton.addEventListener('click', () => {
    const blob = new Blob([`${JSON.stringify(page.model, null, 2)}\n`], {type: 'application/json'});
    const a = h('a', {href: URL.createObjectURL(blob), download: `${page.storedSlug || 'dashboard'}.json`});
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
    page.setStatus('Exported.');
  });

  duplicateButton.addEventListener('click', async () => {
    duplicateButton.disabled = true;
    const result = await saveAsNew({...JSON.parse(page.savedSnapshot), title: `Copy of ${page.model.title}`});
    duplicateButton.disabled = false;
    if (!result.ok) {
      page.setStatus(result.error, 'error');
      return;
    }
    page.navigate(`/dashboard/${encodeURIComponent(result.slug)}`);
  });

  deleteButton.addEventListener('click', async () => {
    const choice = await ask(page.main, `Delete “${page.model.title}”?`,
                             'The dashboard and its panels are deleted for good. This cannot be undone.',
                             [['Cancel', null, 'ghost'], ['Delete', 'delete', 'danger']]);
    if (choice !== 'delete') return;
    const reply = await api.deleteDashboard(page.storedSlug);
    if (reply.signedOut) return;
    if (!reply.ok) {
      page.setStatus(reply.status === 404 ? 'The dashboard was already gone.'
                                          : 'Deleting failed. Please try again.', 'error');
      return;
    }
    drafts.drop(page.draftId);
    page.navigate(`/?${new URLSearchParams({deleted: page.model.title})}`);
  });
}
