// The editor's modes and saving. "Edit" turns the view into the editor (the
// address stays) and "Done" saves and returns to the view. Before a save the
// page reads the stored dashboard back, so a save from another tab is not
// silently overwritten: every save from the app raises "version".

import * as api from '../../api.js';
import {normalizeDashboard, slugOf, validationError} from '../../dashboard_model.js';
import {guardLogout} from '../shell.js';
import {ask} from './ask.js';
import {drafts} from './drafts.js';
import {isDirty, markSaved} from './state.js';

export function installSaveFlow(page) {
  const {toolbar, view} = page;
  const {titleInput, saveButton, discardButton, doneButton, editButton} = toolbar;

  page.refreshDirty = () => {
    const wasDirty = view.dirty;
    view.dirty = isDirty(page);
    if (view.dirty) {
      const kept = drafts.write(page.draftId, {savedAt: Date.now(), baseVersion: page.baseVersion,
                                               dashboard: page.model});
      if (!kept) {
        page.setStatus('Unsaved changes. They are too large for this browser to keep as a draft: ' +
                       'save them before you close the page.', 'error');
      } else if (!page.statusIsError() || page.draftRefused) {
        page.setStatus('Unsaved changes');
      }
      page.draftRefused = !kept;
    } else if (wasDirty) {
      // Edited back to what is stored: nothing left to keep. (A draft from
      // an earlier visit stays until it is restored or discarded.)
      drafts.drop(page.draftId);
    }
    page.main.classList.toggle('has-changes', view.dirty);
  };

  page.enterEdit = () => {
    page.editing = true;
    titleInput.value = page.model.title;
    toolbar.showAddress();
    page.renderPanels();
    titleInput.focus();
  };
  editButton.addEventListener('click', page.enterEdit);

  const leaveEdit = () => {
    page.editing = false;
    page.offerUndo(null);
    page.renderPanels();
    page.setStatus('');
    editButton.focus();
  };

  titleInput.addEventListener('input', () => {
    page.model.title = titleInput.value;
    page.showTitle();
    toolbar.showAddress();
    page.refreshDirty();
  });

  const reloadStored = async () => {
    const reply = await api.loadDashboard(page.storedSlug);
    if (reply.signedOut) return;
    if (!reply.ok || !reply.body) {
      page.setStatus('The stored dashboard could not be loaded. Your changes are kept here.', 'error');
      return;
    }
    drafts.drop(page.draftId);
    page.model = normalizeDashboard(reply.body);
    markSaved(page);
    view.dirty = false;
    page.showTitle();
    titleInput.value = page.model.title;
    toolbar.showAddress();
    leaveEdit();
    page.setStatus('Reloaded the stored dashboard.');
  };

  // The version to save over: what this page read, or what another tab
  // stored meanwhile if the user chooses to save over it. Null when the
  // save is not to go ahead.
  const checkStored = async () => {
    const {model, baseVersion} = page;
    if (page.storedSlug === null) return baseVersion;
    page.setStatus('Checking for changes made elsewhere…');
    const stored = await api.loadDashboard(page.storedSlug);
    if (stored.signedOut) return null;
    if (!stored.ok || !stored.body || typeof stored.body !== 'object' || stored.body.id !== model.id) {
      return baseVersion;
    }
    const v = Number.isInteger(stored.body.version) ? stored.body.version : 0;
    if (v === baseVersion) return baseVersion;
    const choice = await ask(page.main, 'Changed elsewhere',
        'This dashboard was saved from another tab or device after you opened it. ' +
        'Reload it (your changes here are dropped), or save yours over it?',
        [['Reload', 'reload'], ['Save anyway', 'save', 'primary'], ['Cancel', null, 'ghost']],
        {focus: 'Cancel'});
    if (choice === 'reload') {
      await reloadStored();
      return null;
    }
    if (choice !== 'save') {
      page.setStatus('Not saved. Your changes are kept here.');
      return null;
    }
    return Math.max(v, baseVersion);
  };

  // Addresses are not unique on the server: a second dashboard under an
  // address in use would hide one of the two for good. So a save that
  // moves to a new address first checks that no other dashboard has it.
  const addressFree = async () => {
    const target = slugOf(page.model.title);
    if (target === page.storedSlug) return true;
    page.setStatus('Checking the address…');
    const all = await api.searchDashboards('');
    if (all.signedOut) return false;
    if (all.ok && Array.isArray(all.body) && all.body.some((hit) => hit.id === target)) {
      page.setStatus(`Another dashboard already has the address /dashboard/${target}. ` +
                     'Choose a different title.', 'error');
      titleInput.setAttribute('aria-invalid', 'true');
      if (page.editing) titleInput.focus();
      return false;
    }
    return true;
  };

  let saving = false;
  const save = async () => {
    if (saving) return false;
    const {model} = page;
    const problem = validationError({...model, title: model.title.trim()});
    if (problem) {
      page.setStatus(problem, 'error');
      titleInput.setAttribute('aria-invalid', 'true');
      titleInput.focus();
      return false;
    }
    titleInput.removeAttribute('aria-invalid');
    model.title = model.title.trim();
    if (titleInput.value !== model.title) titleInput.value = model.title;
    page.showTitle();
    saving = true;
    saveButton.disabled = true;
    doneButton.disabled = true;
    const done = (ok) => {
      saving = false;
      saveButton.disabled = false;
      doneButton.disabled = false;
      return ok;
    };

    const storedVersion = await checkStored();
    if (storedVersion === null) return done(false);
    if (!(await addressFree())) return done(false);

    page.setStatus('Saving…');
    const toSave = {...model, version: storedVersion + 1};
    // The server may tell the live view of this save before it answers;
    // a copy, as the user may go on editing meanwhile.
    page.savingSnapshot = JSON.stringify(toSave);
    const reply = await api.saveDashboard(toSave);
    page.savingSnapshot = null;
    if (reply.signedOut) return done(false);
    if (!reply.ok || typeof reply.body?.slug !== 'string') {
      page.setStatus(reply.status === 0
                         ? 'The server cannot be reached. Your changes are kept here; try again.'
                         : 'Saving failed on the server. Your changes are kept here; try again.',
                     'error');
      return done(false);
    }
    model.version = toSave.version;
    markSaved(page);
    drafts.drop(page.draftId);
    if (page.isNew) drafts.drop(model.id);
    page.isNew = false;
    page.storedSlug = reply.body.slug;
    const path = `/dashboard/${encodeURIComponent(reply.body.slug)}`;
    if (window.location.pathname !== path) page.replacePath(path + window.location.search);
    page.refreshDirty();
    page.setStatus('Saved', 'success');
    // A new dashboard starts listening once it has been stored.
    page.openLive?.();
    return done(true);
  };
  page.save = save;

  // Back to what is stored (a new dashboard: back to the list).
  const discard = () => {
    drafts.drop(page.draftId);
    view.dirty = false;
    if (page.isNew) {
      page.navigate('/');
      return;
    }
    page.model = normalizeDashboard(JSON.parse(page.savedSnapshot));
    page.showTitle();
    titleInput.value = page.model.title;
    titleInput.removeAttribute('aria-invalid');
    toolbar.showAddress();
    page.refreshDirty();
    leaveEdit();
    page.setStatus('Changes discarded.');
  };

  saveButton.addEventListener('click', save);
  discardButton.addEventListener('click', async () => {
    if (!view.dirty && !page.isNew) {
      leaveEdit();
      return;
    }
    const choice = await ask(page.main, 'Discard your changes?',
                             'The changes made since the last save are dropped for good.',
                             [['Keep editing', null, 'primary'], ['Discard changes', 'discard', 'danger']],
                             {focus: 'Keep editing'});
    if (choice === 'discard') discard();
    else discardButton.focus();
  });
  doneButton.addEventListener('click', async () => {
    if (view.dirty || page.isNew) {
      const choice = await ask(page.main, 'Save your changes?',
                               page.isNew ? 'This dashboard is not saved yet.'
                                          : 'This dashboard has changes that are not saved yet.',
                               [['Save', 'save', 'primary'], ['Discard changes', 'discard', 'danger'],
                                ['Keep editing', null, 'ghost']],
                               {focus: 'Save'});
      if (choice === 'discard') return discard();
      if (choice !== 'save') return doneButton.focus();
      if (!(await save())) return;
    }
    leaveEdit();
    page.setStatus('Saved', 'success');
  });

  // "Log out" with unsaved changes asks first; leaving drops the draft, as
  // the next person at this browser should not find it.
  view.cleanups.push(guardLogout(async () => {
    if (!view.dirty) return true;
    const choice = await ask(page.main, 'Log out without saving?',
                             'This dashboard has changes that are not saved.',
                             [['Stay here', null, 'primary'], ['Log out without saving', 'leave', 'danger']],
                             {focus: 'Stay here'});
    if (choice !== 'leave') return false;
    drafts.drop(page.draftId);
    view.dirty = false;
    return true;
  }));

  const onKey = (event) => {
    if (page.editing && (event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 's') {
      event.preventDefault();
      save();
    }
  };
  const onBeforeUnload = (event) => {
    if (view.dirty && !api.wasSignedOut()) event.preventDefault();
  };
  document.addEventListener('keydown', onKey);
  window.addEventListener('beforeunload', onBeforeUnload);
  view.cleanups.push(() => {
    document.removeEventListener('keydown', onKey);
    window.removeEventListener('beforeunload', onBeforeUnload);
  });
}
