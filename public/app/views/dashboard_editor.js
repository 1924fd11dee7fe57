// The dashboard editor, at /dashboard/<address> for a stored dashboard and
// at /dashboard/ for a new one. It edits the title and an ordered list of
// widgets (notes and numbers) and saves the whole object. The object keeps
// its "id" from the first save on, so each save replaces the same stored
// document; a changed title gives a new address, which the page then shows.

import * as api from '../api.js';
import {field, h, uniqueId} from '../dom.js';
import {kWidgetTypes, newDashboard, newWidget, normalizeDashboard, parseNumber, slugOf,
        validationError} from '../dashboard_model.js';
import {renderSignedInShell} from './shell.js';

function backLink() {
  return h('a', {class: 'back-link', href: '/', 'data-route': ''}, '← All dashboards');
}

function formatNumber(value, unit) {
  if (value === null) return '—';
  const text = value.toLocaleString(undefined, {maximumFractionDigits: 10});
  return unit ? `${text} ${unit}` : text;
}

// The known kind of a widget, or null. The type comes from stored data, so
// it is looked up as an own key only ("constructor" is not a kind).
function kindOf(widget) {
  return Object.hasOwn(kWidgetTypes, widget.type) ? kWidgetTypes[widget.type] : null;
}

function widgetName(widget, index) {
  const label = kindOf(widget)?.label ?? 'Widget';
  return widget.title ? widget.title : `${label} ${index + 1}`;
}

export function renderDashboardEditor(root, {slug, replacePath}) {
  const main = renderSignedInShell(root);
  const heading = h('h1', {tabindex: '-1'}, slug ? 'Loading…' : 'New dashboard');
  main.append(h('div', {class: 'page-head'}, h('div', {}, backLink(), heading)));
  document.title = 'Dashboard · Plexora';

  const view = {dirty: false, disposed: false, dispose: () => { view.disposed = true; }};
  view.canLeave = () =>
      !view.dirty || window.confirm('This dashboard has unsaved changes. Leave without saving?');

  if (!slug) {
    buildEditor(main, heading, newDashboard(), {storedSlug: null, view, replacePath});
    return view;
  }
  api.loadDashboard(slug).then((reply) => {
    if (view.disposed || reply.signedOut) return;
    if (!reply.ok || !reply.body || typeof reply.body !== 'object') {
      document.title = 'Not found · Plexora';
      heading.textContent = reply.status === 404 ? 'Dashboard not found' : 'Dashboard unavailable';
      main.append(h('p', {class: 'message error', role: 'alert'},
                    reply.status === 404
                        ? 'There is no dashboard at this address in your account.'
                        : 'The dashboard could not be loaded. Please try again.'));
      return;
    }
    buildEditor(main, heading, normalizeDashboard(reply.body),
                {storedSlug: slug, view, replacePath});
  });
  return view;
}

// `storedSlug` is the address the dashboard is stored under, null while it
// has never been saved.
function buildEditor(main, heading, model, {storedSlug, view, replacePath}) {
  let isNew = storedSlug === null;
  // What the server holds, to tell unsaved edits; a new dashboard starts
  // out equal to it, so leaving an untouched one asks nothing.
  let savedSnapshot = JSON.stringify(model);
  // Number widgets whose field holds text that is not a number: id → text.
  // The text outlives a rebuild of the cards, so a move keeps what was typed.
  const badNumbers = new Map();

  const showTitle = () => {
    heading.textContent = model.title.trim() || 'New dashboard';
    document.title = `${model.title.trim() || 'New dashboard'} · Plexora`;
  };
  showTitle();

  const titleInput = h('input', {type: 'text', name: 'title', required: true, maxlength: 200,
                                 autocomplete: 'off', value: model.title,
                                 placeholder: 'e.g. Weekly sales'});
  const address = h('span', {class: 'address'});
  const showAddress = () => {
    const s = slugOf(model.title.trim());
    address.textContent = s ? `/dashboard/${s}` : '(needs a letter or digit)';
  };
  showAddress();

  const grid = h('div', {class: 'widget-grid', role: 'list', 'aria-label': 'Widgets'});
  const emptyNote = h('p', {class: 'empty'}, 'No widgets yet. Add a note or a number below.');
  const addNote = h('button', {type: 'button', class: 'button', 'data-add': 'note'}, '+ Add note');
  const addNumber = h('button', {type: 'button', class: 'button', 'data-add': 'number'},
                      '+ Add number');
  const saveButton = h('button', {type: 'submit', class: 'button primary'}, 'Save');
  const status = h('p', {class: 'save-status', role: 'status', 'aria-live': 'polite'});

  const setStatus = (text, kind = '') => {
    status.textContent = text;
    status.className = `save-status ${kind}`;
  };
  const refreshDirty = () => {
    view.dirty = JSON.stringify(model) !== savedSnapshot;
    if (view.dirty) setStatus('Unsaved changes');
    else if (isNew) setStatus('Not saved yet');
  };

  titleInput.addEventListener('input', () => {
    model.title = titleInput.value;
    showTitle();
    showAddress();
    refreshDirty();
  });

  // Rebuilds the cards after a change of the list itself; `focus` names the
  // control to focus afterwards as [widget id, control name].
  const renderWidgets = (focus) => {
    grid.replaceChildren(...model.widgets.map((w, i) => widgetCard(w, i)));
    emptyNote.hidden = model.widgets.length > 0;
    if (focus) {
      const [id, control] = focus;
      const card = grid.querySelector(`[data-widget="${CSS.escape(id)}"]`);
      let target = card?.querySelector(`[data-control="${control}"]`);
      // At either end the move button just used is disabled; its twin is not.
      if (target?.disabled) {
        target = card.querySelector(`[data-control="${control === 'up' ? 'down' : 'up'}"]`);
      }
      target?.focus();
    }
  };

  const move = (index, delta, control) => {
    const to = index + delta;
    if (to < 0 || to >= model.widgets.length) return;
    const [w] = model.widgets.splice(index, 1);
    model.widgets.splice(to, 0, w);
    renderWidgets([w.id, control]);
    refreshDirty();
  };

  const remove = (index) => {
    const [w] = model.widgets.splice(index, 1);
    badNumbers.delete(w.id);
    const next = model.widgets[Math.min(index, model.widgets.length - 1)];
    renderWidgets(next ? [next.id, 'title'] : null);
    if (!next) addNote.focus();
    refreshDirty();
    setStatus(`Removed “${widgetName(w, index)}”.${view.dirty ? ' Unsaved changes' : ''}`);
  };

  const widgetCard = (w, index) => {
    const kind = kindOf(w);
    const cardHeading = h('h3', {id: uniqueId('widget')}, widgetName(w, index));
    const name = () => widgetName(w, model.widgets.indexOf(w));
    const iconButton = (text, label, control, onClick, disabled) =>
        h('button', {type: 'button', class: 'icon-button', 'aria-label': label, title: label,
                     'data-control': control, disabled, onclick: onClick},
          text);
    const up = iconButton('↑', '', 'up', () => move(index, -1, 'up'), index === 0);
    const down = iconButton('↓', '', 'down', () => move(index, 1, 'down'),
                            index === model.widgets.length - 1);
    const drop = iconButton('✕', '', 'remove', () => remove(index));
    const nameControls = () => {
      for (const [button, label] of [[up, `Move “${name()}” up`], [down, `Move “${name()}” down`],
                                     [drop, `Remove “${name()}”`]]) {
        button.setAttribute('aria-label', label);
        button.title = label;
      }
    };
    nameControls();
    const controls = h('div', {class: 'widget-controls'}, up, down, drop);

    const card = h('section', {class: `widget widget-${kind ? w.type : 'other'}`, role: 'listitem',
                               'aria-labelledby': cardHeading.id, dataset: {widget: w.id}},
        h('div', {class: 'widget-head'},
          h('span', {class: 'widget-type'}, kind?.label ?? 'Other'),
          cardHeading, controls));
    if (!kind) {
      card.append(h('p', {class: 'hint'}, 'A widget of the kind ',
                    h('code', {}, String(w.type ?? 'none')),
                    ', kept as it is; this version of the app cannot edit it.'));
      return card;
    }

    const titleField = h('input', {type: 'text', 'data-control': 'title', value: w.title,
                                   maxlength: 200, autocomplete: 'off'});
    titleField.addEventListener('input', () => {
      w.title = titleField.value;
      cardHeading.textContent = name();
      nameControls();
      refreshDirty();
    });
    card.append(field('Heading', titleField));

    if (w.type === 'note') {
      const text = h('textarea', {rows: 4, 'data-control': 'text'});
      text.value = w.text;
      text.addEventListener('input', () => {
        w.text = text.value;
        refreshDirty();
      });
      card.append(field('Text', text));
    } else {
      const preview = h('output', {class: 'big-number'}, formatNumber(w.value, w.unit));
      const valueField = h('input', {type: 'text', inputmode: 'decimal', 'data-control': 'value',
                                     id: uniqueId('value'), autocomplete: 'off',
                                     value: badNumbers.get(w.id) ?? w.value ?? ''});
      const unitField = h('input', {type: 'text', 'data-control': 'unit', value: w.unit,
                                    maxlength: 40, autocomplete: 'off', placeholder: 'e.g. EUR'});
      const problem = h('p', {class: 'field-error', id: uniqueId('err'), hidden: true},
                        'Enter a number, such as 42 or 3.5.');
      valueField.setAttribute('aria-describedby', problem.id);
      preview.htmlFor.add(valueField.id);
      const check = () => {
        const n = parseNumber(valueField.value);
        const bad = n === undefined;
        problem.hidden = !bad;
        if (bad) valueField.setAttribute('aria-invalid', 'true');
        else valueField.removeAttribute('aria-invalid');
        if (bad) {
          badNumbers.set(w.id, valueField.value);
        } else {
          badNumbers.delete(w.id);
          w.value = n;
        }
        preview.textContent = formatNumber(w.value, w.unit);
      };
      check();
      valueField.addEventListener('input', () => {
        check();
        refreshDirty();
      });
      unitField.addEventListener('input', () => {
        w.unit = unitField.value;
        preview.textContent = formatNumber(w.value, w.unit);
        refreshDirty();
      });
      card.append(preview,
                  h('div', {class: 'field-row'}, field('Value', valueField), field('Unit', unitField)),
                  problem);
    }
    return card;
  };

  const add = (type) => {
    const w = newWidget(type);
    model.widgets.push(w);
    renderWidgets([w.id, 'title']);
    refreshDirty();
  };
  addNote.addEventListener('click', () => add('note'));
  addNumber.addEventListener('click', () => add('number'));

  let saving = false;
  const save = async () => {
    if (saving) return;
    const problem = validationError({...model, title: model.title.trim()});
    if (problem) {
      setStatus(problem, 'error');
      titleInput.setAttribute('aria-invalid', 'true');
      titleInput.focus();
      return;
    }
    titleInput.removeAttribute('aria-invalid');
    if (badNumbers.size > 0) {
      const [id] = badNumbers.keys();
      const index = model.widgets.findIndex((w) => w.id === id);
      setStatus(`“${widgetName(model.widgets[index], index)}” needs a number before saving.`,
                'error');
      grid.querySelector(`[data-widget="${CSS.escape(id)}"] [data-control="value"]`)?.focus();
      return;
    }
    model.title = model.title.trim();
    if (titleInput.value !== model.title) titleInput.value = model.title;
    showTitle();
    saving = true;
    saveButton.disabled = true;
    const done = () => {
      saving = false;
      saveButton.disabled = false;
    };

    // Addresses are not unique on the server: a second dashboard under an
    // address in use would hide one of the two for good. So a save that
    // moves to a new address first checks that no other dashboard has it.
    const target = slugOf(model.title);
    if (target !== storedSlug) {
      setStatus('Checking the address…');
      const all = await api.searchDashboards('');
      if (all.signedOut) return done();
      if (all.ok && Array.isArray(all.body) && all.body.some((hit) => hit.id === target)) {
        done();
        setStatus(`Another dashboard already has the address /dashboard/${target}. ` +
                      'Choose a different title.', 'error');
        titleInput.setAttribute('aria-invalid', 'true');
        titleInput.focus();
        return;
      }
      // When the check itself fails, the save goes ahead: it is a courtesy,
      // and the save's own reply tells whether the server is there.
    }

    setStatus('Saving…');
    const sent = JSON.stringify(model);
    const reply = await api.saveDashboard(model);
    done();
    if (reply.signedOut) return;
    if (!reply.ok || typeof reply.body?.slug !== 'string') {
      setStatus(reply.status === 0
                    ? 'The server cannot be reached. Your changes are kept here; try again.'
                    : 'Saving failed on the server. Your changes are kept here; try again.',
                'error');
      return;
    }
    savedSnapshot = sent;
    isNew = false;
    storedSlug = reply.body.slug;
    const path = `/dashboard/${encodeURIComponent(reply.body.slug)}`;
    if (window.location.pathname !== path) replacePath(path);
    refreshDirty();
    if (!view.dirty) setStatus('Saved', 'success');
  };

  heading.id ||= uniqueId('editor-title');
  // The checks are the app's own (validationError), with messages that say
  // what to do; the browser's built-in bubbles would stop the submit first.
  const form = h('form', {class: 'editor', 'aria-labelledby': heading.id, novalidate: true},
      h('div', {class: 'panel'},
        field('Title', titleInput),
        h('p', {class: 'hint'}, 'Address: ', address)),
      h('section', {class: 'widgets', 'aria-labelledby': 'widgets-heading'},
        h('h2', {id: 'widgets-heading'}, 'Widgets'),
        emptyNote, grid,
        h('div', {class: 'add-widgets'}, addNote, addNumber)),
      h('div', {class: 'savebar'}, saveButton, status));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    save();
  });

  const onKey = (event) => {
    if ((event.ctrlKey || event.metaKey) && event.key.toLowerCase() === 's') {
      event.preventDefault();
      save();
    }
  };
  const onBeforeUnload = (event) => {
    if (view.dirty) event.preventDefault();
  };
  document.addEventListener('keydown', onKey);
  window.addEventListener('beforeunload', onBeforeUnload);
  const disposeOuter = view.dispose;
  view.dispose = () => {
    disposeOuter();
    document.removeEventListener('keydown', onKey);
    window.removeEventListener('beforeunload', onBeforeUnload);
  };

  renderWidgets(null);
  main.append(form);
  refreshDirty();
  if (isNew) titleInput.focus();
}
