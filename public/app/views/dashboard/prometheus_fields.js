// The settings of a panel whose data is "Prometheus": the data source, the
// PromQL queries (each with a legend format and instant or range), and the
// minimum step. The query field completes metric names, label names and
// label values, which the server fetches from the data source.

import * as api from '../../api.js';
import {debounce, field, h, replaceChildren, uniqueId} from '../../dom.js';
import {kDefaultMinStep} from '../../prometheus.js';

const kMostSuggestions = 50;

// What the text before the cursor is in the middle of: a metric name, a
// label name inside {...}, or a label's value after label=", and the word
// typed so far.
export function completionContext(text, cursor) {
  const before = text.slice(0, cursor);
  const value = /([A-Za-z_][A-Za-z0-9_]*)\s*(?:=~|!~|!=|=)\s*"([^"]*)$/.exec(before);
  if (value) {
    const selector = /([A-Za-z_:][A-Za-z0-9_:]*)\{[^{}]*$/.exec(before);
    return {what: 'value', label: value[1], word: value[2], metric: selector?.[1] ?? ''};
  }
  const open = before.lastIndexOf('{');
  if (open > before.lastIndexOf('}')) {
    const word = /([A-Za-z_][A-Za-z0-9_]*)$/.exec(before)?.[1] ?? '';
    return {what: 'label', word};
  }
  const word = /([A-Za-z_:][A-Za-z0-9_:]*)$/.exec(before)?.[1] ?? '';
  return {what: 'metric', word};
}

// A query field with its list of suggestions.
function queryInput(getSource, value) {
  const input = h('input', {type: 'text', class: 'mono promql', value, spellcheck: 'false',
                            autocomplete: 'off', placeholder: 'e.g. rate(plexora_http_requests_total[5m])',
                            role: 'combobox', 'aria-autocomplete': 'list', 'aria-expanded': 'false'});
  const list = h('ul', {class: 'suggestions', role: 'listbox', id: uniqueId('suggest'), hidden: true});
  input.setAttribute('aria-controls', list.id);
  const cache = new Map();
  let controller = null;
  let context = null;
  const close = () => {
    list.hidden = true;
    input.setAttribute('aria-expanded', 'false');
  };
  const choose = (word) => {
    if (!context) return;
    const cursor = input.selectionStart ?? input.value.length;
    const start = cursor - context.word.length;
    input.value = input.value.slice(0, start) + word + input.value.slice(cursor);
    const at = start + word.length;
    input.setSelectionRange(at, at);
    close();
    input.focus();
  };
  const fetchFor = async (ctx) => {
    const source = getSource();
    if (!source) return [];
    const key = `${source}|${ctx.what}|${ctx.label ?? ''}|${ctx.metric ?? ''}`;
    if (!cache.has(key)) {
      controller?.abort();
      controller = new AbortController();
      const what = ctx.what === 'metric' ? 'metrics' : ctx.what === 'label' ? 'labels' : ctx.label;
      let reply;
      try {
        reply = await api.dataSourceLabels(source, what, ctx.metric ?? '', controller.signal);
      } catch {
        return null;
      }
      if (!reply.ok || !Array.isArray(reply.body)) return [];
      cache.set(key, reply.body.filter((x) => typeof x === 'string'));
    }
    return cache.get(key);
  };
  const suggest = debounce(async () => {
    const ctx = completionContext(input.value, input.selectionStart ?? input.value.length);
    const all = await fetchFor(ctx);
    if (all === null) return;
    const word = ctx.word.toLowerCase();
    const shown = all.filter((x) => x.toLowerCase().includes(word) && x !== ctx.word).slice(0, kMostSuggestions);
    context = ctx;
    list.replaceChildren(...shown.map((x) => h('li', {role: 'option', tabindex: '-1', dataset: {value: x}}, x)));
    list.hidden = shown.length === 0;
    input.setAttribute('aria-expanded', String(!list.hidden));
  }, 150);
  input.addEventListener('input', suggest);
  input.addEventListener('keydown', (e) => {
    if (e.key === 'ArrowDown' && !list.hidden) {
      e.preventDefault();
      list.firstElementChild?.focus();
    } else if (e.key === 'Escape' && !list.hidden) {
      e.preventDefault();
      e.stopPropagation();
      close();
    }
  });
  list.addEventListener('click', (e) => {
    const li = e.target.closest('li');
    if (li) choose(li.dataset.value);
  });
  list.addEventListener('keydown', (e) => {
    const li = e.target.closest('li');
    if (!li) return;
    if (e.key === 'Enter') {
      e.preventDefault();
      choose(li.dataset.value);
    } else if (e.key === 'ArrowDown') {
      e.preventDefault();
      li.nextElementSibling?.focus();
    } else if (e.key === 'ArrowUp') {
      e.preventDefault();
      (li.previousElementSibling ?? input).focus();
    } else if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
      input.focus();
    }
  });
  return {input, list, dispose: () => suggest.cancel()};
}

export const kPrometheusSource = {
  value: 'prometheus',
  label: 'Prometheus',
  fields(data) {
    const select = h('select', {name: 'datasource'}, h('option', {value: ''}, 'Loading…'));
    const note = h('p', {class: 'hint'});
    api.listDataSources().then((reply) => {
      const sources = reply.ok && Array.isArray(reply.body)
          ? reply.body.filter((s) => s.kind === 'prometheus') : [];
      replaceChildren(select, h('option', {value: ''}, sources.length ? 'Choose…' : 'No Prometheus data source'),
                             sources.map((s) => h('option', {value: s.id}, s.name)));
      if (data.datasource && !sources.some((s) => s.id === data.datasource)) {
        select.append(h('option', {value: data.datasource}, 'A data source that is gone'));
      }
      select.value = data.datasource ?? (sources.length === 1 ? sources[0].id : '');
      if (!select.value && sources.length === 1) select.value = sources[0].id;
      if (sources.length === 0) {
        replaceChildren(note, 'Add one on the ', h('a', {href: '/datasources/', target: '_blank'}, 'Data sources page'), '.');
      }
    });
    const rows = h('div', {class: 'prom-queries'});
    const minStep = h('input', {type: 'number', min: 1, step: 1, inputmode: 'numeric',
                                value: data.minStep ?? '', placeholder: String(kDefaultMinStep)});
    const entries = [];
    const addRow = (q = {}) => {
      const expr = queryInput(() => select.value, q.expr ?? '');
      const legend = h('input', {type: 'text', class: 'mono', value: q.legend ?? '', placeholder: '{{instance}} {{job}}',
                                 autocomplete: 'off'});
      const instant = h('input', {type: 'checkbox', checked: q.instant === true, id: uniqueId('instant')});
      const remove = h('button', {type: 'button', class: 'button small'}, 'Remove');
      const exprField = field('PromQL', expr.input);
      exprField.classList.add('promql-field');
      exprField.append(expr.list);
      const row = h('fieldset', {class: 'prom-query'}, h('legend', {}, `Query ${entries.length + 1}`),
                    exprField,
                    h('div', {class: 'field-row'}, field('Legend', legend),
                      h('div', {class: 'field checkbox'}, instant, h('label', {for: instant.id}, 'Instant (latest value)'))),
                    remove);
      const entry = {row, read: () => ({refId: q.refId, expr: expr.input.value.trim(), legend: legend.value,
                                       instant: instant.checked})};
      remove.addEventListener('click', () => {
        entries.splice(entries.indexOf(entry), 1);
        row.remove();
        expr.dispose();
      });
      entries.push(entry);
      rows.append(row);
      return expr.input;
    };
    const queries = Array.isArray(data.queries) && data.queries.length ? data.queries : [{}];
    for (const q of queries) addRow(q);
    const add = h('button', {type: 'button', class: 'button small'}, 'Add query');
    add.addEventListener('click', () => addRow({}).focus());
    const box = h('div', {class: 'prom-fields'}, field('Data source', select), note, rows, add,
                  field('Minimum step (seconds)', minStep,
                        'The step follows the panel’s width and the range, never below this.'));
    return {box, apply(next, chosen) {
      if (chosen !== 'prometheus') return;
      next.datasource = select.value;
      next.queries = entries.map((e, i) => ({...e.read(), refId: String.fromCharCode(65 + (i % 26))}))
          .filter((q) => q.expr !== '');
      const m = Number(minStep.value);
      if (Number.isFinite(m) && m > 0) next.minStep = m;
      else delete next.minStep;
    }};
  },
};

// A document (CSV or JSON) at the URL of a stored data source: the server
// fetches it, with the credential and the dashboard's range.
export const kStoredUrlSource = {
  value: 'stored',
  label: 'A URL data source',
  fields(data) {
    const select = h('select', {name: 'stored-datasource'}, h('option', {value: ''}, 'Loading…'));
    api.listDataSources().then((reply) => {
      const sources = reply.ok && Array.isArray(reply.body) ? reply.body.filter((s) => s.kind === 'url') : [];
      replaceChildren(select, h('option', {value: ''}, sources.length ? 'Choose…' : 'No URL data source'),
                      sources.map((s) => h('option', {value: s.id}, s.name)));
      select.value = data.datasource ?? '';
    });
    const box = h('div', {}, field('URL data source', select,
                                   'The server fetches its document with the range (from and to, Unix seconds).'));
    return {box, apply(next, chosen) {
      if (chosen === 'stored') next.datasource = select.value;
    }};
  },
};
