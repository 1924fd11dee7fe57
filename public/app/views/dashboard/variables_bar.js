// The bar above the panels: the dashboard's variables; and the editor's
// "Variables" dialog. (The auto-refresh choice, page.refreshSeconds, is the
// toolbar's: refresh.js.) Chosen values live in the address
// (var-name=value), so a link or a reload shows the same view; a change
// draws again only the panels that use the variable.

import * as api from '../../api.js';
import {field, h, replaceChildren, uniqueId} from '../../dom.js';
import {customOptions, interpolate, kAll, panelUses, parseLabelValues, validVariableName, valuesFromParams,
        variablesOf, withValues} from '../../variables.js';
import {drawBody} from './panel_frames.js';

const kKinds = {custom: 'Custom list', query: 'Query (label_values)', text: 'Free text'};

export function createVariablesBar(page) {
  const element = h('div', {class: 'variables-bar', role: 'group', 'aria-label': 'Variables'});
  const options = new Map();  // variable name -> its options, once known

  const optionsOf = (v) => (v.kind === 'custom' ? customOptions(v.options) : options.get(v.name) ?? []);
  page.variableValues = {};
  page.interpolate = (text, {regex = false} = {}) => {
    const all = {};
    for (const v of variablesOf(page.model)) all[v.name] = optionsOf(v);
    return interpolate(text, page.variableValues, {regex, all});
  };

  const setAddress = () => {
    const url = new URL(window.location.href);
    const next = withValues(url.search, page.variableValues).toString();
    page.replacePath(url.pathname + (next ? `?${next}` : ''));
  };
  // Draws again the panels that use any of `names`, and their titles.
  const redrawUsing = (names) => {
    for (const entry of page.frames.values()) {
      if (!panelUses(entry.panel, names)) continue;
      entry.nameControls();
      drawBody(page, entry);
    }
  };

  const control = (v) => {
    const id = uniqueId('var');
    const label = h('label', {for: id}, v.label || v.name);
    if (v.kind === 'text') {
      const input = h('input', {type: 'text', id, value: page.variableValues[v.name]?.[0] ?? '', autocomplete: 'off'});
      input.addEventListener('change', () => {
        page.variableValues[v.name] = [input.value];
        setAddress();
        redrawUsing(new Set([v.name]));
      });
      return h('div', {class: 'variable', dataset: {name: v.name}}, label, input);
    }
    const select = h('select', {id, multiple: v.multi === true, dataset: {name: v.name}});
    const fill = () => {
      const list = optionsOf(v);
      const chosen = new Set(page.variableValues[v.name] ?? []);
      replaceChildren(select, v.includeAll ? h('option', {value: kAll, selected: chosen.has(kAll)}, 'All') : null,
                             list.map((o) => h('option', {value: o, selected: chosen.has(o)}, o)));
      // A value from the address that is not (or no longer) an option stays
      // chosen and shown, so the view is what the link says.
      for (const c of chosen) {
        if (c !== kAll && !list.includes(c)) select.append(h('option', {value: c, selected: true}, c));
      }
    };
    fill();
    select.addEventListener('change', () => {
      let picked = [...select.selectedOptions].map((o) => o.value);
      if (picked.includes(kAll) && picked.length > 1) picked = [kAll];
      page.variableValues[v.name] = picked;
      setAddress();
      redrawUsing(new Set([v.name]));
    });
    return Object.assign(h('div', {class: 'variable', dataset: {name: v.name}}, label, select), {fill});
  };

  // Options of query variables, from the server; panels that use one draw
  // again once it has its values.
  const loadQueryOptions = (v, el) => {
    const q = parseLabelValues(v.query);
    if (!q || !v.datasource) {
      options.set(v.name, []);
      return;
    }
    // A shared page asks by the variable's name: the server runs its stored query.
    const asking = page.labelValues ? page.labelValues(v) : api.dataSourceLabels(v.datasource, q.label, q.metric);
    asking.then((reply) => {
      if (page.view.disposed) return;
      const list = reply.ok && Array.isArray(reply.body) ? reply.body.filter((x) => typeof x === 'string') : [];
      options.set(v.name, list);
      const before = JSON.stringify(page.variableValues[v.name]);
      if ((page.variableValues[v.name] ?? []).length === 0) {
        page.variableValues[v.name] = valuesFromParams(new URLSearchParams(window.location.search), [v], optionsOf)[v.name];
      }
      el.fill();
      if (JSON.stringify(page.variableValues[v.name]) !== before) redrawUsing(new Set([v.name]));
      else redrawUsing(new Set([v.name]));
    });
  };

  const show = () => {
    const vars = variablesOf(page.model);
    page.variableValues = valuesFromParams(new URLSearchParams(window.location.search), vars, optionsOf);
    element.replaceChildren(...vars.map((v) => {
      const el = control(v);
      if (v.kind === 'query') loadQueryOptions(v, el);
      return el;
    }));
    element.hidden = vars.length === 0;
  };

  // --- The editor's dialog.
  const editButton = h('button', {type: 'button', class: 'button'}, 'Variables');
  editButton.addEventListener('click', () => openEditor(page, () => {
    show();
    page.redrawPanels();
    for (const entry of page.frames.values()) entry.nameControls();
  }));
  page.toolbar.addEditItem(editButton, page.toolbar.saveButton);

  return {element, show};
}

function openEditor(page, onApply) {
  const rows = h('div', {class: 'variable-rows'});
  const entries = [];
  const problem = h('p', {class: 'message error', role: 'alert', hidden: true});
  let sources = [];
  const sourcesLoaded = api.listDataSources().then((reply) => {
    sources = reply.ok && Array.isArray(reply.body) ? reply.body.filter((s) => s.kind === 'prometheus') : [];
  });
  const addRow = (v = {}) => {
    const name = h('input', {type: 'text', value: v.name ?? '', autocomplete: 'off', placeholder: 'job'});
    const label = h('input', {type: 'text', value: v.label ?? '', autocomplete: 'off'});
    const kind = h('select', {}, Object.entries(kKinds).map(([k, l]) => h('option', {value: k}, l)));
    kind.value = v.kind in kKinds ? v.kind : 'custom';
    const opts = h('input', {type: 'text', value: v.options ?? '', placeholder: 'a, b, c'});
    const ds = h('select', {}, h('option', {value: v.datasource ?? ''}, 'Loading…'));
    sourcesLoaded.then(() => {
      replaceChildren(ds, h('option', {value: ''}, 'Choose…'), sources.map((s) => h('option', {value: s.id}, s.name)));
      ds.value = v.datasource ?? (sources.length === 1 ? sources[0].id : '');
    });
    const query = h('input', {type: 'text', class: 'mono', value: v.query ?? '', placeholder: 'label_values(up, job)'});
    const def = h('input', {type: 'text', value: v.default ?? ''});
    const multi = h('input', {type: 'checkbox', checked: v.multi === true, id: uniqueId('multi')});
    const all = h('input', {type: 'checkbox', checked: v.includeAll === true, id: uniqueId('all')});
    const remove = h('button', {type: 'button', class: 'button small'}, 'Remove');
    const customBox = field('Values', opts, 'Separated by commas.');
    const queryBox = h('div', {class: 'field-row'}, field('Data source', ds), field('Query', query));
    const choiceBox = h('div', {class: 'field-row'},
                        h('div', {class: 'field checkbox'}, multi, h('label', {for: multi.id}, 'Several values')),
                        h('div', {class: 'field checkbox'}, all, h('label', {for: all.id}, 'Offer “All”')));
    const sync = () => {
      customBox.hidden = kind.value !== 'custom';
      queryBox.hidden = kind.value !== 'query';
      choiceBox.hidden = kind.value === 'text';
    };
    kind.addEventListener('change', sync);
    sync();
    const row = h('fieldset', {class: 'variable-row'}, h('legend', {}, 'Variable'),
                  h('div', {class: 'field-row'}, field('Name', name), field('Label', label), field('Kind', kind)),
                  customBox, queryBox, choiceBox, field('Default', def), remove);
    const entry = {row, name, read: () => {
      const out = {...v, name: name.value.trim(), label: label.value.trim(), kind: kind.value};
      for (const k of ['options', 'datasource', 'query', 'multi', 'includeAll']) delete out[k];
      if (kind.value === 'custom') out.options = opts.value;
      if (kind.value === 'query') {
        out.datasource = ds.value;
        out.query = query.value.trim();
      }
      if (kind.value !== 'text') {
        out.multi = multi.checked;
        out.includeAll = all.checked;
      }
      if (def.value) out.default = def.value;
      else delete out.default;
      if (!out.label) delete out.label;
      return out;
    }};
    remove.addEventListener('click', () => {
      entries.splice(entries.indexOf(entry), 1);
      row.remove();
    });
    entries.push(entry);
    rows.append(row);
    return name;
  };
  for (const v of variablesOf(page.model)) addRow(v);
  const add = h('button', {type: 'button', class: 'button small'}, 'Add variable');
  add.addEventListener('click', () => addRow().focus());
  const titleId = uniqueId('vars-title');
  const apply = h('button', {type: 'submit', class: 'button primary'}, 'Apply');
  const cancel = h('button', {type: 'button', class: 'button ghost'}, 'Cancel');
  const form = h('form', {method: 'dialog', novalidate: true},
                 h('p', {class: 'hint'}, 'Write $name in queries, panel titles and Markdown.'),
                 rows, add, problem, h('div', {class: 'dialog-actions'}, cancel, apply));
  const dialog = h('dialog', {class: 'dialog settings', 'aria-labelledby': titleId},
                   h('h2', {id: titleId}, 'Variables'), form);
  page.main.append(dialog);
  const close = () => {
    dialog.close();
    dialog.remove();
  };
  cancel.addEventListener('click', close);
  dialog.addEventListener('cancel', (e) => {
    e.preventDefault();
    close();
  });
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    const list = entries.map((x) => x.read());
    const seen = new Set();
    for (const [i, v] of list.entries()) {
      const why = !validVariableName(v.name) ? `“${v.name}” is not a variable name: letters, digits and _, not starting with a digit.`
          : seen.has(v.name) ? `There are two variables named “${v.name}”.` : null;
      if (why) {
        problem.textContent = why;
        problem.hidden = false;
        entries[i].name.focus();
        return;
      }
      seen.add(v.name);
    }
    if (list.length > 0) page.model.variables = list;
    else delete page.model.variables;
    page.refreshDirty();
    close();
    onApply();
  });
  dialog.showModal();
  (entries[0]?.name ?? add).focus();
}
