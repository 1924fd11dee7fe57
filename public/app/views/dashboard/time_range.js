// The time range picker: a relative range, all the data, or a custom span,
// kept in the address as ?from=...&to=... so a link shows the same data.

import {kRelativeRanges, resolveRange} from '../../data.js';
import {field, h} from '../../dom.js';

// The range as milliseconds now, for drawing; an unusable range in the
// address is reported in `problem` and shows all the data. A range up to
// "now" keeps its end open (`end` is the moment it was worked out), so a
// row stamped a moment later, as fetched data is, still shows.
export function currentRange(page, problem) {
  const r = resolveRange(page.range, Date.now());
  problem.hidden = r.ok;
  problem.textContent = r.ok ? '' : `${r.error} Showing all the data.`;
  if (!r.ok) return {from: null, to: null};
  return page.range.to === 'now' ? {from: r.from, to: null, end: r.to} : r;
}

// A datetime-local input's value for a time in milliseconds.
function localInputValue(ms) {
  return ms === null ? '' : new Date(ms - new Date(ms).getTimezoneOffset() * 60_000).toISOString().slice(0, 19);
}

export function createRangePicker(page) {
  const select = h('select', {name: 'range'},
      h('option', {value: ''}, 'All'),
      kRelativeRanges.map((r) => h('option', {value: r.from}, r.label)),
      h('option', {value: 'custom'}, 'Custom…'));
  const fromInput = h('input', {type: 'datetime-local', step: 1});
  const toInput = h('input', {type: 'datetime-local', step: 1});
  const applyCustom = h('button', {type: 'button', class: 'button small'}, 'Apply range');
  const customBox = h('div', {class: 'custom-range', hidden: true},
                      field('From', fromInput), field('To', toInput), applyCustom);
  const element = h('div', {class: 'range-picker'}, field('Time range', select), customBox);

  const show = () => {
    const {range} = page;
    const preset = kRelativeRanges.find((r) => r.from === range.from && (range.to === 'now' || !range.to));
    if (!range.from && !range.to) select.value = '';
    else if (preset) select.value = preset.from;
    else select.value = 'custom';
    customBox.hidden = select.value !== 'custom';
    if (!customBox.hidden) {
      const r = resolveRange(range, Date.now());
      if (r.ok) {
        fromInput.value = localInputValue(r.from);
        toInput.value = localInputValue(r.to);
      }
    }
  };

  const set = (next) => {
    page.range = next;
    const url = new URL(window.location.href);
    for (const k of ['from', 'to']) {
      if (next[k]) url.searchParams.set(k, next[k]);
      else url.searchParams.delete(k);
    }
    page.replacePath(url.pathname + url.search);
    show();
    page.redrawPanels();
  };

  select.addEventListener('change', () => {
    const v = select.value;
    if (v === 'custom') {
      customBox.hidden = false;
      fromInput.focus();
      return;
    }
    set(v ? {from: v, to: 'now'} : {from: null, to: null});
  });
  applyCustom.addEventListener('click', () => {
    const toIso = (text) => (text ? new Date(text).toISOString() : null);
    set({from: toIso(fromInput.value), to: toIso(toInput.value)});
  });

  return {element, show, set};
}
