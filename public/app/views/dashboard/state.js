// What one open dashboard page knows, in one object that the page's modules
// share: the dashboard being shown or edited, what is stored, the mode and
// the time range. The modules add their own functions to it (page.save,
// page.renderPanels, ...) so that each can call the others without holding
// the others' variables.

import {normalizeDashboard} from '../../dashboard_model.js';

export function createPageState(loaded, {main, heading, storedSlug, view, params, replacePath, pushPath, navigate}) {
  const model = normalizeDashboard(loaded);
  const isNew = storedSlug === null;
  return {
    main,
    heading,
    view,
    params,
    replacePath,
    pushPath,
    navigate,
    // Charts of one page share their crosshair under this key.
    syncKey: `plexora-${Math.random().toString(36).slice(2)}`,
    model,
    isNew,
    // The address the dashboard is stored under; null until the first save.
    storedSlug,
    // The version the stored dashboard had when this page read it: a save
    // finding another one there means another tab or device saved meanwhile.
    baseVersion: model.version,
    savedSnapshot: JSON.stringify(model),
    editing: isNew,
    // Drafts of a new dashboard are kept under "new" until it has an address.
    draftId: isNew ? 'new' : model.id,
    // The time range, from the address.
    range: {from: params.get('from'), to: params.get('to')},
    // Panel object → {panel, frame, body, drawing, nameControls}.
    frames: new Map(),
  };
}

// The dashboard as stored, for comparing with the page's model.
export function isDirty(page) {
  return JSON.stringify(page.model) !== page.savedSnapshot;
}

export function markSaved(page) {
  page.baseVersion = page.model.version;
  page.savedSnapshot = JSON.stringify(page.model);
}
