// Where a data panel's table comes from. Each source stores its own keys in
// the panel's "data" object ("source" names the chosen one) and brings the
// fields of the settings dialog that edit them. A new kind of source is one
// more entry here; panels.js reads the table for it.
//
// An entry: {value, label, fields(data) → {box, apply(next, chosen), check?}}.
// `box` holds the source's fields, shown while the source is chosen;
// `apply` writes the fields into the panel's next "data" object (`chosen` is
// the value of the source picked in the dialog); `check()`, asked of the
// chosen source only, answers null or {error, field} for what it cannot take.

import {field, h} from '../../dom.js';
import {kPrometheusSource, kStoredUrlSource} from './prometheus_fields.js';

function isWebAddress(text) {
  try {
    const u = new URL(text);
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

export const kDataSources = [
  {
    value: 'inline',
    label: 'Pasted text',
    fields(data) {
      const text = h('textarea', {rows: 8, spellcheck: 'false', class: 'mono',
                                  placeholder: 'time,cpu\n2026-01-01T00:00:00Z,42'});
      text.value = data.text ?? '';
      const box = h('div', {}, field('Data (CSV or TSV)', text,
                                     'First row: the column names. Times as ISO 8601 or epoch seconds/milliseconds.'));
      return {box, apply(next) {
        next.text = text.value;
      }};
    },
  },
  {
    value: 'url',
    label: 'A URL',
    fields(data) {
      const url = h('input', {type: 'url', value: data.url ?? '', placeholder: 'https://example.com/data.csv'});
      const refresh = h('input', {type: 'number', min: 0, step: 1, value: data.refresh ?? '', inputmode: 'numeric'});
      const box = h('div', {}, field('Data URL', url, 'An address that answers CSV or a JSON array of objects.'),
                    field('Refresh every (seconds)', refresh, 'Empty or 0: load once.'));
      const check = () => (isWebAddress(url.value.trim()) ? null
          : {error: 'The data URL must be a full web address starting with http:// or https://.', field: url});
      return {box, check, apply(next, chosen) {
        if (chosen === 'url' || url.value.trim() !== '') next.url = url.value.trim();
        const every = Number(refresh.value);
        if (Number.isFinite(every) && every > 0) next.refresh = Math.round(every);
        else delete next.refresh;
      }};
    },
  },
  kPrometheusSource,
  kStoredUrlSource,
];

// The "Data from" part of a data panel's settings: a radio button per
// source and the chosen source's fields. `read()` answers the panel's next
// "data" object.
export function dataSourceFields(data, makeId) {
  const name = makeId('source');
  const known = kDataSources.some((s) => s.value === data.source);
  const choices = kDataSources.map((source, i) => {
    const radio = h('input', {type: 'radio', name, value: source.value, id: makeId('r'),
                              checked: known ? data.source === source.value : i === 0});
    return {source, radio, ...source.fields(data)};
  });
  const sync = () => {
    for (const c of choices) c.box.hidden = !c.radio.checked;
  };
  for (const c of choices) c.radio.addEventListener('change', sync);
  sync();
  const parts = [
    h('fieldset', {class: 'source'}, h('legend', {}, 'Data from'),
      choices.map((c) => h('div', {class: 'field checkbox'}, c.radio, h('label', {for: c.radio.id}, c.source.label)))),
    choices.map((c) => c.box),
  ];
  const chosenChoice = () => choices.find((c) => c.radio.checked) ?? choices[0];
  const check = () => chosenChoice().check?.() ?? null;
  const read = () => {
    const chosen = chosenChoice().source.value;
    const next = {...data, source: chosen};
    for (const c of choices) c.apply(next, chosen);
    return next;
  };
  return {parts, read, check};
}
