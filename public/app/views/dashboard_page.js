// The dashboard page, at /dashboard/<address> for a stored dashboard and at
// /dashboard/ for a new one. It shows the dashboard as a grid of panels,
// read-only, under a time range picker; "Edit" turns the same page into the
// editor (the address stays), and "Done" saves and returns to the view.
//
// The editor keeps a draft of unsaved changes in local storage, so a lost
// session, a closed tab or a crash loses nothing; and before a save it
// reads the stored dashboard back, so a save from another tab is not
// silently overwritten: every save from the app raises "version".

import * as api from '../api.js';
import {kRelativeRanges, resolveRange} from '../data.js';
import {kAddableKinds, kColumns, formatThresholds, kindOf, kPanelKinds, layoutOf, newDashboard,
        newPanel, normalizeDashboard, parseThresholds, slugOf, validationError} from '../dashboard_model.js';
import {field, h, uniqueId} from '../dom.js';
import {keyStep, overlaps, place, readingOrder} from '../grid.js';
import {drawPanel} from '../panels.js';
import {saveAsNew} from '../copies.js';
import {renderSignedInShell} from './shell.js';

const kRowHeight = 80;
const kGap = 12;
const kDraftPrefix = 'plexora-draft:';

function backLink() {
  return h('a', {class: 'back-link', href: '/', 'data-route': ''}, '← All dashboards');
}

function panelName(panel, index) {
  const kind = kindOf(panel);
  if (kind && panel.title) return panel.title;
  return `${kind?.label ?? 'Panel'} ${index + 1}`;
}

// Local storage may be full or switched off; a draft is then just not kept.
const drafts = {
  key: (id) => `${kDraftPrefix}${id}`,
  read(id) {
    try {
      const d = JSON.parse(window.localStorage.getItem(this.key(id)) ?? 'null');
      return d && typeof d === 'object' && d.dashboard && typeof d.dashboard === 'object' ? d : null;
    } catch {
      return null;
    }
  },
  write(id, draft) {
    try {
      window.localStorage.setItem(this.key(id), JSON.stringify(draft));
    } catch {
      // no room: the page itself still holds the edits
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

function notFound(main, heading, slug) {
  document.title = 'Not found · Plexora';
  heading.textContent = 'Dashboard not found';
  const words = slug.split(/[-_]+/).filter(Boolean);
  const phrase = words.join(' ');
  const searchLink = (q) => h('a', {href: `/?${new URLSearchParams({q})}`, 'data-route': ''}, `“${q}”`);
  main.append(h('p', {class: 'message error', role: 'alert'},
                'There is no dashboard at this address in your account. It may have been renamed or deleted.'),
              phrase ? h('p', {class: 'not-found-search'}, 'Search your dashboards for ', searchLink(phrase),
                         words.length > 1 ? [' or for one of its words: ',
                           words.map((w, i) => [i > 0 ? ', ' : '', searchLink(w)])] : null, '.') : null);
}

export function renderDashboardPage(root, {slug, params, replacePath, navigate}) {
  const main = renderSignedInShell(root);
  const heading = h('h1', {tabindex: '-1', id: uniqueId('dash-title')}, slug ? 'Loading…' : 'New dashboard');
  main.append(h('div', {class: 'page-head'}, h('div', {}, backLink(), heading)));
  document.title = 'Dashboard · Plexora';

  const view = {dirty: false, disposed: false, cleanups: []};
  view.dispose = () => {
    view.disposed = true;
    for (const c of view.cleanups) c();
  };
  view.canLeave = () => !view.dirty || api.wasSignedOut() ||
      window.confirm('This dashboard has unsaved changes. Leave without saving?');

  if (!slug) {
    buildPage(main, heading, newDashboard(), {storedSlug: null, view, params, replacePath, navigate});
    return view;
  }
  api.loadDashboard(slug).then((reply) => {
    if (view.disposed || reply.signedOut) return;
    if (!reply.ok || !reply.body || typeof reply.body !== 'object' || Array.isArray(reply.body)) {
      if (reply.status === 404) {
        notFound(main, heading, slug);
      } else {
        heading.textContent = 'Dashboard unavailable';
        main.append(h('p', {class: 'message error', role: 'alert'},
                      reply.status === 0 ? 'The server cannot be reached. Please try again.'
                                         : 'The dashboard could not be loaded. Please try again.'));
      }
      return;
    }
    buildPage(main, heading, reply.body, {storedSlug: slug, view, params, replacePath, navigate});
  });
  return view;
}

function buildPage(main, heading, loaded, {storedSlug, view, params, replacePath, navigate}) {
  let model = normalizeDashboard(loaded);
  let isNew = storedSlug === null;
  // The version the stored dashboard had when this page read it: a save
  // finding another one there means another tab or device saved meanwhile.
  let baseVersion = model.version;
  let savedSnapshot = JSON.stringify(model);
  let editing = isNew;
  const draftId = isNew ? 'new' : model.id;

  // The time range, from the address.
  let range = {from: params.get('from'), to: params.get('to')};

  const status = h('p', {class: 'save-status', role: 'status', 'aria-live': 'polite'});
  const undoButton = h('button', {type: 'button', class: 'button small', hidden: true}, 'Undo');
  let undo = null;
  const setStatus = (text, kind = '') => {
    status.textContent = text;
    status.className = `save-status ${kind}`;
  };
  const offerUndo = (fn) => {
    undo = fn;
    undoButton.hidden = !fn;
  };
  undoButton.addEventListener('click', () => {
    const fn = undo;
    offerUndo(null);
    fn?.();
  });

  const showTitle = () => {
    const t = model.title.trim() || 'New dashboard';
    heading.textContent = t;
    document.title = `${t} · Plexora`;
  };

  const refreshDirty = () => {
    const wasDirty = view.dirty;
    view.dirty = JSON.stringify(model) !== savedSnapshot;
    if (view.dirty) {
      drafts.write(draftId, {savedAt: Date.now(), baseVersion, dashboard: model});
      if (!status.classList.contains('error')) setStatus('Unsaved changes');
    } else if (wasDirty) {
      // Edited back to what is stored: nothing left to keep. (A draft from
      // an earlier visit stays until it is restored or discarded.)
      drafts.drop(draftId);
    }
    main.classList.toggle('has-changes', view.dirty);
  };

  // --- The toolbar of the view.
  const rangeSelect = h('select', {name: 'range'},
      h('option', {value: ''}, 'All'),
      kRelativeRanges.map((r) => h('option', {value: r.from}, r.label)),
      h('option', {value: 'custom'}, 'Custom…'));
  const fromInput = h('input', {type: 'datetime-local', step: 1});
  const toInput = h('input', {type: 'datetime-local', step: 1});
  const applyCustom = h('button', {type: 'button', class: 'button small'}, 'Apply range');
  const customBox = h('div', {class: 'custom-range', hidden: true},
                      field('From', fromInput), field('To', toInput), applyCustom);
  const rangeProblem = h('p', {class: 'field-error', role: 'alert', hidden: true});
  const editButton = h('button', {type: 'button', class: 'button primary'}, 'Edit');
  const exportButton = h('button', {type: 'button', class: 'button'}, 'Export JSON');
  const duplicateButton = h('button', {type: 'button', class: 'button'}, 'Duplicate');
  const deleteButton = h('button', {type: 'button', class: 'button danger'}, 'Delete dashboard');
  const viewBar = h('div', {class: 'toolbar', role: 'toolbar', 'aria-label': 'Dashboard'},
      h('div', {class: 'range-picker'}, field('Time range', rangeSelect), customBox),
      h('div', {class: 'toolbar-actions'}, editButton, exportButton, duplicateButton, deleteButton));

  // --- The toolbar of the editor.
  const titleInput = h('input', {type: 'text', name: 'title', required: true, maxlength: 200,
                                 autocomplete: 'off', value: model.title, placeholder: 'e.g. Weekly sales'});
  const address = h('span', {class: 'address'});
  const showAddress = () => {
    const s = slugOf(model.title.trim());
    address.textContent = s ? `/dashboard/${s}` : '(needs a letter or digit)';
  };
  const addButton = h('button', {type: 'button', class: 'button'}, 'Add panel');
  const saveButton = h('button', {type: 'button', class: 'button'}, 'Save');
  const doneButton = h('button', {type: 'button', class: 'button primary'}, 'Done');
  const editBar = h('div', {class: 'toolbar editbar', role: 'toolbar', 'aria-label': 'Editor'},
      h('div', {class: 'title-box'}, field('Title', titleInput),
        h('p', {class: 'hint'}, 'The address follows the title: ', address)),
      h('div', {class: 'toolbar-actions'}, addButton, saveButton, doneButton));
  const statusBar = h('div', {class: 'statusbar'}, status, undoButton);

  const draftBanner = h('div', {class: 'message draft', hidden: true});
  const keyHelp = h('p', {class: 'visually-hidden', id: uniqueId('grid-help')},
                    'Arrow keys move the panel, Shift with arrow keys changes its size.');
  const grid = h('div', {class: 'grid', role: 'list', 'aria-label': 'Panels'});
  const emptyNote = h('p', {class: 'empty'});
  main.append(viewBar, editBar, draftBanner, rangeProblem, statusBar, keyHelp, emptyNote, grid);

  // --- Panels.
  const frames = new Map();  // panel object → {frame, body, drawing}
  const rangeNow = () => {
    const r = resolveRange(range, Date.now());
    rangeProblem.hidden = r.ok;
    rangeProblem.textContent = r.ok ? '' : `${r.error} Showing all the data.`;
    return r.ok ? r : {from: null, to: null};
  };

  const applyLayout = () => {
    const widgets = model.widgets;
    const order = readingOrder(widgets.map((w, i) => ({w, layout: layoutOf(w, i, widgets)})));
    order.forEach(({w, layout}, i) => {
      const entry = frames.get(w);
      if (!entry) return;
      const {frame} = entry;
      frame.style.gridColumn = `${layout.x + 1} / span ${layout.w}`;
      frame.style.gridRow = `${layout.y + 1} / span ${layout.h}`;
      frame.style.order = String(i);
      frame.style.setProperty('--h', String(layout.h));
      frame.dataset.layout = `${layout.x},${layout.y},${layout.w},${layout.h}`;
    });
  };

  const drawBody = (entry) => {
    entry.drawing?.dispose();
    entry.drawing = drawPanel(entry.panel, entry.body, {range: rangeNow()});
  };

  const describeLayout = (l) => `column ${l.x + 1}, row ${l.y + 1}, ${l.w} wide, ${l.h} high`;

  const setLayout = (panel, layout) => {
    const known = model.widgets.filter((w) => kindOf(w));
    const next = place(known.map((w) => ({id: w.id, layout: w.layout})), panel.id, layout);
    for (const w of known) {
      const l = next.get(w.id);
      if (l.x !== w.layout.x || l.y !== w.layout.y || l.w !== w.layout.w || l.h !== w.layout.h) w.layout = l;
    }
    applyLayout();
    refreshDirty();
  };

  const frameFor = (panel) => {
    const kind = kindOf(panel);
    const index = () => model.widgets.indexOf(panel);
    const title = h('h2', {class: 'panel-title', id: uniqueId('panel')}, panelName(panel, index()));
    const body = h('div', {class: 'panel-body'});
    const settings = h('button', {type: 'button', class: 'icon-button', 'data-control': 'settings'}, '⚙');
    const remove = h('button', {type: 'button', class: 'icon-button', 'data-control': 'remove'}, '✕');
    const handle = h('div', {class: 'resize-handle', 'aria-hidden': 'true', title: 'Drag to resize'});
    const nameControls = () => {
      const n = panelName(panel, index());
      title.textContent = n;
      settings.setAttribute('aria-label', `Settings of “${n}”`);
      settings.title = `Settings of “${n}”`;
      remove.setAttribute('aria-label', `Remove “${n}”`);
      remove.title = `Remove “${n}”`;
    };
    nameControls();
    const controls = h('div', {class: 'panel-controls edit-only'}, kind ? settings : null, remove);
    const frame = h('section', {class: `panel-frame kind-${kind ? panel.type : 'unknown'}`, role: 'listitem',
                                'aria-labelledby': title.id, dataset: {kind: kind ? panel.type : 'unknown'}},
        h('header', {class: 'panel-head'}, h('span', {class: 'panel-kind'}, kind?.label ?? 'Unknown kind'),
          title, controls),
        body, kind ? handle : null);
    const entry = {panel, frame, body, drawing: null, nameControls};
    settings.addEventListener('click', () => openSettings(panel));
    remove.addEventListener('click', () => removePanel(panel));

    if (kind) {
      frame.addEventListener('keydown', (event) => {
        if (!editing || event.target !== frame) return;
        const next = keyStep(panel.layout, event.key, event.shiftKey);
        if (!next) {
          if (event.key === 'Delete') removePanel(panel);
          if (event.key === 'Enter') openSettings(panel);
          return;
        }
        event.preventDefault();
        setLayout(panel, next);
        setStatus(`“${panelName(panel, index())}”: ${describeLayout(panel.layout)}.`);
      });
      dragToChange(frame.querySelector('.panel-head'), panel, 'move');
      dragToChange(handle, panel, 'resize');
    }
    frames.set(panel, entry);
    return entry;
  };

  // Drag on the head to move, on the corner handle to resize, in whole
  // cells of the grid.
  const dragToChange = (el, panel, what) => {
    el.addEventListener('pointerdown', (event) => {
      if (!editing || event.button !== 0 || event.target.closest('button')) return;
      event.preventDefault();
      el.setPointerCapture(event.pointerId);
      const start = {...panel.layout};
      const cellW = (grid.clientWidth + kGap) / kColumns;
      const cellH = kRowHeight + kGap;
      const frame = frames.get(panel).frame;
      frame.classList.add('dragging');
      const onMove = (e) => {
        const dx = Math.round((e.clientX - event.clientX) / cellW);
        const dy = Math.round((e.clientY - event.clientY) / cellH);
        const next = what === 'move' ? {...start, x: start.x + dx, y: start.y + dy}
                                     : {...start, w: start.w + dx, h: start.h + dy};
        setLayout(panel, next);
      };
      const onUp = () => {
        el.removeEventListener('pointermove', onMove);
        el.removeEventListener('pointerup', onUp);
        el.removeEventListener('pointercancel', onUp);
        frame.classList.remove('dragging');
        setStatus(`“${panelName(panel, model.widgets.indexOf(panel))}”: ${describeLayout(panel.layout)}.`);
      };
      el.addEventListener('pointermove', onMove);
      el.addEventListener('pointerup', onUp);
      el.addEventListener('pointercancel', onUp);
    });
  };

  const renderPanels = () => {
    for (const entry of frames.values()) entry.drawing?.dispose();
    frames.clear();
    const entries = model.widgets.map((w) => frameFor(w));
    // Reading order in the document, as on a phone's single column.
    const ordered = readingOrder(model.widgets.map((w, i) => ({w, layout: layoutOf(w, i, model.widgets)})));
    grid.replaceChildren(...ordered.map(({w}) => frames.get(w).frame));
    applyLayout();
    for (const entry of entries) drawBody(entry);
    showMode();
  };

  const showMode = () => {
    viewBar.hidden = editing || isNew;
    editBar.hidden = !editing;
    main.classList.toggle('editing', editing);
    for (const {frame} of frames.values()) {
      if (editing && !frame.classList.contains('kind-unknown')) {
        frame.tabIndex = 0;
        frame.setAttribute('aria-describedby', keyHelp.id);
      } else {
        frame.removeAttribute('tabindex');
        frame.removeAttribute('aria-describedby');
      }
    }
    emptyNote.hidden = model.widgets.length > 0;
    emptyNote.textContent = editing ? 'No panels yet. Add one with “Add panel”.'
                                    : 'This dashboard has no panels yet. Choose “Edit” to add some.';
  };

  const removePanel = (panel) => {
    const i = model.widgets.indexOf(panel);
    if (i < 0) return;
    const name = panelName(panel, i);
    model.widgets.splice(i, 1);
    const entry = frames.get(panel);
    entry?.drawing?.dispose();
    entry?.frame.remove();
    frames.delete(panel);
    showMode();
    refreshDirty();
    setStatus(`Removed “${name}”.`);
    offerUndo(() => {
      model.widgets.splice(Math.min(i, model.widgets.length), 0, panel);
      renderPanels();
      if (kindOf(panel)) setLayout(panel, panel.layout);
      refreshDirty();
      setStatus(`“${name}” is back.`);
      frames.get(panel)?.frame.focus();
    });
    undoButton.focus();
  };

  // --- Adding panels.
  const addDialog = h('dialog', {class: 'dialog', 'aria-labelledby': 'add-panel-title'},
      h('h2', {id: 'add-panel-title'}, 'Add a panel'),
      h('div', {class: 'kind-choices'}, kAddableKinds.map((type) =>
        h('button', {type: 'button', class: 'button kind-choice', onclick: () => {
          addDialog.close();
          addPanel(type);
        }}, kPanelKinds[type].label))),
      h('div', {class: 'dialog-actions'},
        h('button', {type: 'button', class: 'button ghost', onclick: () => addDialog.close()}, 'Cancel')));
  main.append(addDialog);
  addButton.addEventListener('click', () => addDialog.showModal());

  // A new panel takes the first place where it fits, row by row.
  const freePlace = ({w, h: height}) => {
    const taken = model.widgets.filter((p) => kindOf(p)).map((p) => p.layout);
    for (let y = 0; ; y++) {
      for (let x = 0; x + w <= kColumns; x++) {
        const spot = {x, y, w, h: height};
        if (!taken.some((l) => overlaps(l, spot))) return spot;
      }
    }
  };

  const addPanel = (type) => {
    const panel = newPanel(type, freePlace(kPanelKinds[type].size));
    model.widgets.push(panel);
    renderPanels();
    refreshDirty();
    offerUndo(null);
    openSettings(panel, {isNew: true});
  };

  // --- Panel settings, in a dialog.
  const openSettings = (panel, {isNew: fresh = false} = {}) => {
    const kind = kindOf(panel);
    if (!kind) return;
    const controls = {};
    const titleField = h('input', {type: 'text', value: panel.title, maxlength: 200, autocomplete: 'off'});
    const parts = [field('Panel title', titleField)];
    const problem = h('p', {class: 'message error', role: 'alert', hidden: true});
    if (kind.data) {
      const data = panel.data;
      const name = uniqueId('source');
      const inline = h('input', {type: 'radio', name, value: 'inline', checked: data.source !== 'url', id: uniqueId('r')});
      const byUrl = h('input', {type: 'radio', name, value: 'url', checked: data.source === 'url', id: uniqueId('r')});
      controls.text = h('textarea', {rows: 8, spellcheck: 'false', class: 'mono',
                                     placeholder: 'time,cpu\n2026-01-01T00:00:00Z,42'});
      controls.text.value = data.text ?? '';
      controls.url = h('input', {type: 'url', value: data.url ?? '', placeholder: 'https://example.com/data.csv'});
      controls.refresh = h('input', {type: 'number', min: 0, step: 1, value: data.refresh ?? '', inputmode: 'numeric'});
      const textBox = h('div', {}, field('Data (CSV or TSV)', controls.text,
                                         'First row: the column names. Times as ISO 8601 or epoch seconds/milliseconds.'));
      const urlBox = h('div', {}, field('Data URL', controls.url, 'An address that answers CSV or a JSON array of objects.'),
                       field('Refresh every (seconds)', controls.refresh, 'Empty or 0: load once.'));
      const sync = () => {
        textBox.hidden = byUrl.checked;
        urlBox.hidden = !byUrl.checked;
      };
      inline.addEventListener('change', sync);
      byUrl.addEventListener('change', sync);
      sync();
      controls.source = () => (byUrl.checked ? 'url' : 'inline');
      parts.push(h('fieldset', {class: 'source'}, h('legend', {}, 'Data from'),
                   h('div', {class: 'field checkbox'}, inline, h('label', {for: inline.id}, 'Pasted text')),
                   h('div', {class: 'field checkbox'}, byUrl, h('label', {for: byUrl.id}, 'A URL'))),
                 textBox, urlBox);
      controls.unit = h('input', {type: 'text', value: panel.unit ?? '', maxlength: 40, placeholder: 'e.g. %'});
    }
    if (panel.type === 'timeseries') {
      controls.style = h('select', {}, h('option', {value: 'line'}, 'Lines'), h('option', {value: 'area'}, 'Areas'));
      controls.style.value = panel.style === 'area' ? 'area' : 'line';
      parts.push(h('div', {class: 'field-row'}, field('Draw as', controls.style), field('Unit', controls.unit)));
    } else if (panel.type === 'bar') {
      parts.push(field('Unit', controls.unit));
    } else if (panel.type === 'stat') {
      controls.label = h('input', {type: 'text', value: panel.label, maxlength: 100});
      controls.thresholds = h('input', {type: 'text', value: formatThresholds(panel.thresholds),
                                        placeholder: 'e.g. 80 orange, 95 red'});
      controls.sparkline = h('input', {type: 'checkbox', checked: panel.sparkline, id: uniqueId('spark')});
      parts.push(h('div', {class: 'field-row'}, field('Label', controls.label), field('Unit', controls.unit)),
                 field('Thresholds', controls.thresholds, 'A value at or above a threshold takes its colour.'),
                 h('div', {class: 'field checkbox'}, controls.sparkline,
                   h('label', {for: controls.sparkline.id}, 'Show a sparkline of the last values')));
    } else if (panel.type === 'text') {
      controls.markdown = h('textarea', {rows: 10});
      controls.markdown.value = panel.markdown;
      parts.push(field('Markdown', controls.markdown));
    } else if (panel.type === 'link') {
      controls.url = h('input', {type: 'url', value: panel.url, placeholder: 'https://example.com/'});
      parts.push(field('Link URL', controls.url));
    } else if (panel.type === 'note') {
      controls.note = h('textarea', {rows: 6});
      controls.note.value = panel.text;
      parts.push(field('Text', controls.note));
    }

    const titleId = uniqueId('settings-title');
    const apply = h('button', {type: 'submit', class: 'button primary'}, 'Apply');
    const cancel = h('button', {type: 'button', class: 'button ghost'}, 'Cancel');
    const form = h('form', {method: 'dialog', novalidate: true}, parts, problem,
                   h('div', {class: 'dialog-actions'}, cancel, apply));
    const dialog = h('dialog', {class: 'dialog settings', 'aria-labelledby': titleId},
                     h('h2', {id: titleId}, `${kind.label} settings`), form);
    main.append(dialog);
    const close = () => {
      dialog.close();
      dialog.remove();
      frames.get(panel)?.frame.focus();
    };
    cancel.addEventListener('click', close);
    dialog.addEventListener('cancel', (e) => {
      e.preventDefault();
      close();
    });
    form.addEventListener('submit', (event) => {
      event.preventDefault();
      let thresholds = null;
      if (controls.thresholds) {
        const t = parseThresholds(controls.thresholds.value);
        if (!t.ok) {
          problem.textContent = t.error;
          problem.hidden = false;
          controls.thresholds.focus();
          return;
        }
        thresholds = t.thresholds;
      }
      panel.title = titleField.value.trim();
      if (kind.data) {
        const source = controls.source();
        const data = {...panel.data, source, text: controls.text.value};
        if (source === 'url' || controls.url.value.trim() !== '') data.url = controls.url.value.trim();
        const every = Number(controls.refresh.value);
        if (Number.isFinite(every) && every > 0) data.refresh = Math.round(every);
        else delete data.refresh;
        panel.data = data;
        panel.unit = controls.unit.value.trim();
      }
      if (controls.style) panel.style = controls.style.value;
      if (controls.label) panel.label = controls.label.value.trim();
      if (thresholds) panel.thresholds = thresholds;
      if (controls.sparkline) panel.sparkline = controls.sparkline.checked;
      if (controls.markdown) panel.markdown = controls.markdown.value;
      if (panel.type === 'link') panel.url = controls.url.value.trim();
      if (controls.note) panel.text = controls.note.value;
      const entry = frames.get(panel);
      entry.nameControls();
      drawBody(entry);
      refreshDirty();
      close();
    });
    dialog.showModal();
    (fresh ? titleField : titleField).focus();
  };

  // --- Modes, saving and the conflict check.
  const enterEdit = () => {
    editing = true;
    titleInput.value = model.title;
    showAddress();
    renderPanels();
    titleInput.focus();
  };
  editButton.addEventListener('click', enterEdit);

  const leaveEdit = () => {
    editing = false;
    offerUndo(null);
    renderPanels();
    setStatus('');
    editButton.focus();
  };

  titleInput.addEventListener('input', () => {
    model.title = titleInput.value;
    showTitle();
    showAddress();
    refreshDirty();
  });

  // A choice between buttons in a modal dialog; answers the chosen value,
  // or null when it was dismissed.
  const ask = (titleText, text, choices) => new Promise((resolve) => {
    const id = uniqueId('ask');
    const dialog = h('dialog', {class: 'dialog', 'aria-labelledby': id, role: 'alertdialog'},
        h('h2', {id}, titleText), h('p', {}, text),
        h('div', {class: 'dialog-actions'}, choices.map(([label, value, cls]) =>
          h('button', {type: 'button', class: `button ${cls ?? ''}`, onclick: () => {
            dialog.close();
            dialog.remove();
            resolve(value);
          }}, label))));
    dialog.addEventListener('cancel', () => {
      dialog.remove();
      resolve(null);
    });
    main.append(dialog);
    dialog.showModal();
  });

  const reloadStored = async () => {
    const reply = await api.loadDashboard(storedSlug);
    if (reply.signedOut) return;
    if (!reply.ok || !reply.body) {
      setStatus('The stored dashboard could not be loaded. Your changes are kept here.', 'error');
      return;
    }
    drafts.drop(draftId);
    model = normalizeDashboard(reply.body);
    baseVersion = model.version;
    savedSnapshot = JSON.stringify(model);
    view.dirty = false;
    showTitle();
    titleInput.value = model.title;
    showAddress();
    leaveEdit();
    setStatus('Reloaded the stored dashboard.');
  };

  let saving = false;
  const save = async () => {
    if (saving) return false;
    const problem = validationError({...model, title: model.title.trim()});
    if (problem) {
      setStatus(problem, 'error');
      titleInput.setAttribute('aria-invalid', 'true');
      titleInput.focus();
      return false;
    }
    titleInput.removeAttribute('aria-invalid');
    model.title = model.title.trim();
    if (titleInput.value !== model.title) titleInput.value = model.title;
    showTitle();
    saving = true;
    saveButton.disabled = true;
    doneButton.disabled = true;
    const done = (ok) => {
      saving = false;
      saveButton.disabled = false;
      doneButton.disabled = false;
      return ok;
    };

    // What is stored now: changed by another tab since this page read it?
    let storedVersion = baseVersion;
    if (storedSlug !== null) {
      setStatus('Checking for changes made elsewhere…');
      const stored = await api.loadDashboard(storedSlug);
      if (stored.signedOut) return done(false);
      if (stored.ok && stored.body && typeof stored.body === 'object' && stored.body.id === model.id) {
        const v = Number.isInteger(stored.body.version) ? stored.body.version : 0;
        if (v !== baseVersion) {
          const choice = await ask('Changed elsewhere',
              'This dashboard was saved from another tab or device after you opened it. ' +
              'Reload it (your changes here are dropped), or save yours over it?',
              [['Reload', 'reload'], ['Save anyway', 'save', 'primary'], ['Cancel', null, 'ghost']]);
          if (choice === 'reload') {
            done(false);
            await reloadStored();
            return false;
          }
          if (choice !== 'save') {
            setStatus('Not saved. Your changes are kept here.');
            return done(false);
          }
          storedVersion = Math.max(v, baseVersion);
        }
      }
    }

    // Addresses are not unique on the server: a second dashboard under an
    // address in use would hide one of the two for good. So a save that
    // moves to a new address first checks that no other dashboard has it.
    const target = slugOf(model.title);
    if (target !== storedSlug) {
      setStatus('Checking the address…');
      const all = await api.searchDashboards('');
      if (all.signedOut) return done(false);
      if (all.ok && Array.isArray(all.body) && all.body.some((hit) => hit.id === target)) {
        setStatus(`Another dashboard already has the address /dashboard/${target}. ` +
                      'Choose a different title.', 'error');
        titleInput.setAttribute('aria-invalid', 'true');
        if (editing) titleInput.focus();
        return done(false);
      }
    }

    setStatus('Saving…');
    const toSave = {...model, version: storedVersion + 1};
    const reply = await api.saveDashboard(toSave);
    if (reply.signedOut) return done(false);
    if (!reply.ok || typeof reply.body?.slug !== 'string') {
      setStatus(reply.status === 0
                    ? 'The server cannot be reached. Your changes are kept here; try again.'
                    : 'Saving failed on the server. Your changes are kept here; try again.',
                'error');
      return done(false);
    }
    model.version = toSave.version;
    baseVersion = model.version;
    savedSnapshot = JSON.stringify(model);
    drafts.drop(draftId);
    if (isNew) drafts.drop(model.id);
    isNew = false;
    storedSlug = reply.body.slug;
    const path = `/dashboard/${encodeURIComponent(reply.body.slug)}`;
    if (window.location.pathname !== path) replacePath(path + window.location.search);
    refreshDirty();
    setStatus('Saved', 'success');
    return done(true);
  };
  saveButton.addEventListener('click', save);
  doneButton.addEventListener('click', async () => {
    if (view.dirty || isNew) {
      if (!(await save())) return;
    }
    leaveEdit();
    setStatus('Saved', 'success');
  });

  // --- The time range.
  const showRange = () => {
    const preset = kRelativeRanges.find((r) => r.from === range.from && (range.to === 'now' || !range.to));
    if (!range.from && !range.to) rangeSelect.value = '';
    else if (preset) rangeSelect.value = preset.from;
    else rangeSelect.value = 'custom';
    customBox.hidden = rangeSelect.value !== 'custom';
    if (!customBox.hidden) {
      const r = resolveRange(range, Date.now());
      const local = (ms) => (ms === null ? '' : new Date(ms - new Date(ms).getTimezoneOffset() * 60_000)
          .toISOString().slice(0, 19));
      if (r.ok) {
        fromInput.value = local(r.from);
        toInput.value = local(r.to);
      }
    }
  };
  const setRange = (next) => {
    range = next;
    const url = new URL(window.location.href);
    for (const k of ['from', 'to']) {
      if (next[k]) url.searchParams.set(k, next[k]);
      else url.searchParams.delete(k);
    }
    replacePath(url.pathname + url.search);
    showRange();
    for (const entry of frames.values()) drawBody(entry);
  };
  rangeSelect.addEventListener('change', () => {
    const v = rangeSelect.value;
    if (v === 'custom') {
      customBox.hidden = false;
      fromInput.focus();
      return;
    }
    setRange(v ? {from: v, to: 'now'} : {from: null, to: null});
  });
  applyCustom.addEventListener('click', () => {
    const toIso = (text) => (text ? new Date(text).toISOString() : null);
    setRange({from: toIso(fromInput.value), to: toIso(toInput.value)});
  });

  // --- Export, duplicate, delete.
  exportButton.addEventListener('click', () => {
    const blob = new Blob([`${JSON.stringify(model, null, 2)}\n`], {type: 'application/json'});
    const a = h('a', {href: URL.createObjectURL(blob), download: `${storedSlug || 'dashboard'}.json`});
    document.body.append(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10_000);
    setStatus('Exported.');
  });

  duplicateButton.addEventListener('click', async () => {
    duplicateButton.disabled = true;
    const result = await saveAsNew({...JSON.parse(savedSnapshot), title: `Copy of ${model.title}`});
    duplicateButton.disabled = false;
    if (!result.ok) {
      setStatus(result.error, 'error');
      return;
    }
    navigate(`/dashboard/${encodeURIComponent(result.slug)}`);
  });

  deleteButton.addEventListener('click', async () => {
    const choice = await ask(`Delete “${model.title}”?`,
                             'The dashboard and its panels are deleted for good. This cannot be undone.',
                             [['Cancel', null, 'ghost'], ['Delete', 'delete', 'danger']]);
    if (choice !== 'delete') return;
    const reply = await api.deleteDashboard(storedSlug);
    if (reply.signedOut) return;
    if (!reply.ok) {
      setStatus(reply.status === 404 ? 'The dashboard was already gone.'
                                     : 'Deleting failed. Please try again.', 'error');
      return;
    }
    drafts.drop(draftId);
    navigate(`/?${new URLSearchParams({deleted: model.title})}`);
  });

  // --- Drafts.
  const offerDraft = () => {
    const draft = drafts.read(draftId);
    if (!draft) return;
    if (JSON.stringify(normalizeDashboard(draft.dashboard)) === savedSnapshot) {
      drafts.drop(draftId);
      return;
    }
    const when = new Date(draft.savedAt ?? Date.now()).toLocaleString();
    const restore = h('button', {type: 'button', class: 'button primary small'}, 'Restore draft');
    const discard = h('button', {type: 'button', class: 'button small'}, 'Discard draft');
    draftBanner.replaceChildren(
        h('p', {}, `There are unsaved changes to this dashboard from ${when}.`),
        h('div', {class: 'banner-actions'}, restore, discard));
    draftBanner.setAttribute('role', 'region');
    draftBanner.setAttribute('aria-label', 'Unsaved draft');
    draftBanner.hidden = false;
    restore.addEventListener('click', () => {
      draftBanner.hidden = true;
      const restored = normalizeDashboard(draft.dashboard);
      // A stored dashboard keeps its key; a new one keeps the draft's.
      if (!isNew) restored.id = model.id;
      model = restored;
      if (Number.isInteger(draft.baseVersion)) baseVersion = draft.baseVersion;
      showTitle();
      enterEdit();
      refreshDirty();
      setStatus('Draft restored. Unsaved changes');
    });
    discard.addEventListener('click', () => {
      draftBanner.hidden = true;
      drafts.drop(draftId);
      editButton.focus();
    });
  };

  // Keyboard shortcuts and the guard against leaving with unsaved changes.
  const onKey = (event) => {
    if (editing && (event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 's') {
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
    for (const entry of frames.values()) entry.drawing?.dispose();
  });

  showTitle();
  showAddress();
  showRange();
  renderPanels();
  refreshDirty();
  offerDraft();
  if (isNew) {
    setStatus('Not saved yet');
    titleInput.focus();
  }
}
