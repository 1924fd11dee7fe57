// Drafts of unsaved edits in local storage, so a lost session, a closed tab
// or a crash loses nothing; and the banner that offers one back.

import {normalizeDashboard} from '../../dashboard_model.js';
import {h} from '../../dom.js';

const kDraftPrefix = 'plexora-draft:';

// Local storage may be full or switched off; a draft is then just not kept.
export const drafts = {
  key: (id) => `${kDraftPrefix}${id}`,
  read(id) {
    try {
      const d = JSON.parse(window.localStorage.getItem(this.key(id)) ?? 'null');
      return d && typeof d === 'object' && d.dashboard && typeof d.dashboard === 'object' ? d : null;
    } catch {
      return null;
    }
  },
  // Answers false when there is no room (or no storage): the page itself
  // still holds the edits, and says they are not kept.
  write(id, draft) {
    try {
      window.localStorage.setItem(this.key(id), JSON.stringify(draft));
      return true;
    } catch {
      return false;
    }
  },
  drop(id) {
    try {
      window.localStorage.removeItem(this.key(id));
    } catch {
      // nothing to drop
    }
  },
};

// Shows the banner when a draft differs from what is stored.
export function offerDraft(page, banner) {
  const draft = drafts.read(page.draftId);
  if (!draft) return;
  if (JSON.stringify(normalizeDashboard(draft.dashboard)) === page.savedSnapshot) {
    drafts.drop(page.draftId);
    return;
  }
  const when = new Date(draft.savedAt ?? Date.now()).toLocaleString();
  const restore = h('button', {type: 'button', class: 'button primary small'}, 'Restore draft');
  const discard = h('button', {type: 'button', class: 'button small'}, 'Discard draft');
  banner.replaceChildren(
      h('p', {}, `There are unsaved changes to this dashboard from ${when}.`),
      h('div', {class: 'banner-actions'}, restore, discard));
  banner.setAttribute('role', 'region');
  banner.setAttribute('aria-label', 'Unsaved draft');
  banner.hidden = false;
  restore.addEventListener('click', () => {
    banner.hidden = true;
    const restored = normalizeDashboard(draft.dashboard);
    // A stored dashboard keeps its key; a new one keeps the draft's.
    if (!page.isNew) restored.id = page.model.id;
    page.model = restored;
    if (Number.isInteger(draft.baseVersion)) page.baseVersion = draft.baseVersion;
    page.showTitle();
    page.enterEdit();
    page.refreshDirty();
    page.setStatus('Draft restored. Unsaved changes');
  });
  discard.addEventListener('click', () => {
    banner.hidden = true;
    drafts.drop(page.draftId);
    page.toolbar.editButton.focus();
  });
}
