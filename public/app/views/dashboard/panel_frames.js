// The panels on the page: one frame per panel (its head, its body where
// panels.js draws, the editor's controls), drawn again when the range or the
// panel changes, and removed with an "Undo".

import {kindOf, layoutOf} from '../../dashboard_model.js';
import {h, uniqueId} from '../../dom.js';
import {readingOrder} from '../../grid.js';
import {drawPanel} from '../../panels.js';
import {applyLayout, dragToChange, editByKeys, setLayout} from './layout.js';

export function panelName(panel, index) {
  const kind = kindOf(panel);
  if (kind && panel.title) return panel.title;
  return `${kind?.label ?? 'Panel'} ${index + 1}`;
}

export function drawBody(page, entry) {
  entry.drawing?.dispose();
  const setNote = (text) => {
    entry.note.hidden = !text;
    entry.note.textContent = text ?? '';
  };
  entry.drawing = drawPanel(entry.panel, entry.body, {
    range: page.currentRange(),
    currentRange: page.currentRange,
    interpolate: page.interpolate,
    refreshSeconds: page.refreshSeconds,
    setNote,
    syncKey: page.syncKey,
    onZoom: page.zoomTo,
    runQueries: page.runQueries,
    thumbnailSrc: page.thumbnailSrc,
  });
}

function frameFor(page, panel) {
  const kind = kindOf(panel);
  const index = () => page.model.widgets.indexOf(panel);
  const name = () => panelName(panel, index());
  const title = h('h2', {class: 'panel-title', id: uniqueId('panel')}, name());
  const body = h('div', {class: 'panel-body'});
  // What the panel's data reader had to leave out, above the drawing.
  const note = h('p', {class: 'panel-note', role: 'note', hidden: true});
  const settings = h('button', {type: 'button', class: 'icon-button', 'data-control': 'settings'}, '⚙');
  const remove = h('button', {type: 'button', class: 'icon-button', 'data-control': 'remove'}, '✕');
  const handle = h('div', {class: 'resize-handle', 'aria-hidden': 'true', title: 'Drag to resize'});
  const nameControls = () => {
    const n = page.interpolate ? page.interpolate(name()) : name();
    title.textContent = n;
    settings.setAttribute('aria-label', `Settings of “${n}”`);
    settings.title = `Settings of “${n}”`;
    remove.setAttribute('aria-label', `Remove “${n}”`);
    remove.title = `Remove “${n}”`;
  };
  nameControls();
  const controls = h('div', {class: 'panel-controls edit-only'}, kind ? settings : null, remove);
  const frame = h('div', {class: `panel-frame kind-${kind ? panel.type : 'unknown'}`, role: 'listitem',
                              'aria-labelledby': title.id, dataset: {kind: kind ? panel.type : 'unknown'}},
      h('header', {class: 'panel-head'}, h('span', {class: 'panel-kind'}, kind?.label ?? 'Unknown kind'),
        title, controls),
      note, body, kind ? handle : null);
  const entry = {panel, frame, body, note, drawing: null, nameControls};
  settings.addEventListener('click', () => page.openSettings(panel));
  remove.addEventListener('click', () => removePanel(page, panel));

  if (kind) {
    editByKeys(page, frame, panel, name);
    dragToChange(page, frame.querySelector('.panel-head'), panel, 'move', name);
    dragToChange(page, handle, panel, 'resize', name);
  }
  page.frames.set(panel, entry);
  return entry;
}

export function renderPanels(page) {
  const {model, frames} = page;
  for (const entry of frames.values()) entry.drawing?.dispose();
  frames.clear();
  const entries = model.widgets.map((w) => frameFor(page, w));
  // Reading order in the document, as on a phone's single column.
  const ordered = readingOrder(model.widgets.map((w, i) => ({w, layout: layoutOf(w, i, model.widgets)})));
  page.grid.replaceChildren(...ordered.map(({w}) => frames.get(w).frame));
  applyLayout(page);
  for (const entry of entries) drawBody(page, entry);
  showMode(page);
}

// Shows the view's or the editor's toolbar and makes panels focusable for
// the keyboard in the editor.
export function showMode(page) {
  const {editing, toolbar, main, keyHelp, emptyNote} = page;
  toolbar.viewBar.hidden = editing || page.isNew;
  toolbar.editBar.hidden = !editing;
  main.classList.toggle('editing', editing);
  for (const {frame} of page.frames.values()) {
    if (editing && !frame.classList.contains('kind-unknown')) {
      frame.tabIndex = 0;
      frame.setAttribute('aria-describedby', keyHelp.id);
    } else {
      frame.removeAttribute('tabindex');
      frame.removeAttribute('aria-describedby');
    }
  }
  emptyNote.hidden = page.model.widgets.length > 0;
  emptyNote.textContent = editing ? 'No panels yet. Add one with “Add panel”.'
                                  : 'This dashboard has no panels yet. Choose “Edit” to add some.';
}

export function removePanel(page, panel) {
  const {model, frames} = page;
  const i = model.widgets.indexOf(panel);
  if (i < 0) return;
  const name = panelName(panel, i);
  model.widgets.splice(i, 1);
  const entry = frames.get(panel);
  entry?.drawing?.dispose();
  entry?.frame.remove();
  frames.delete(panel);
  showMode(page);
  setLayout(page, null);
  page.setStatus(`Removed “${name}”.`);
  page.offerUndo(() => {
    page.model.widgets.splice(Math.min(i, page.model.widgets.length), 0, panel);
    renderPanels(page);
    if (kindOf(panel)) setLayout(page, panel, panel.layout);
    page.refreshDirty();
    page.setStatus(`“${name}” is back.`);
    page.frames.get(panel)?.frame.focus();
  });
  page.undoButton.focus();
}
