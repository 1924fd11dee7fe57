// The time range picker: a relative range, all the data, or a custom span,
// kept in the address as ?from=...&to=... so a link shows the same data.
// A span dragged across a chart, "Zoom out" and the two shifts each make a
// new history entry, so Back returns to the range before.

import {kRelativeRanges, resolveRange, shiftRange, spanRange, zoomOutRange} from '../../data.js';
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
  const zoomOut = h('button', {type: 'button', class: 'button small', 'aria-label': 'Zoom out',
                               title: 'Zoom out: twice the time'}, '−');
  const earlier = h('button', {type: 'button', class: 'button small', 'aria-label': 'Earlier',
                               title: 'Earlier by half the range'}, '◀');
  const later = h('button', {type: 'button', class: 'button small', 'aria-label': 'Later',
                             title: 'Later by half the range'}, '▶');
  const zoomBox = h('div', {class: 'zoom-buttons', role: 'group', 'aria-label': 'Zoom and shift'},
                    earlier, zoomOut, later);
  const element = h('div', {class: 'range-picker'}, field('Time range', select), customBox, zoomBox);

  const show = () => {
    const {range} = page;
    const preset = kRelativeRanges.find((r) => r.from === range.from && (range.to === 'now' || !range.to));
    if (!range.from && !range.to) select.value = '';
    else if (preset) select.value = preset.from;
    else select.value = 'custom';
    customBox.hidden = select.value !== 'custom';
    const all = !range.from;
    for (const b of [zoomOut, earlier, later]) b.disabled = all;
    if (!customBox.hidden) {
      const r = resolveRange(range, Date.now());
      if (r.ok) {
        fromInput.value = localInputValue(r.from);
        toInput.value = localInputValue(r.to);
      }
    }
  };

  const set = (next, {push = false} = {}) => {
    page.range = next;
    const url = new URL(window.location.href);
    for (const k of ['from', 'to']) {
      if (next[k]) url.searchParams.set(k, next[k]);
      else url.searchParams.delete(k);
    }
    (push ? page.pushPath : page.replacePath)(url.pathname + url.search);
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

  const move = (next) => {
    if (next) set(next, {push: true});
  };
  zoomOut.addEventListener('click', () => move(zoomOutRange(page.range, Date.now())));
  earlier.addEventListener('click', () => move(shiftRange(page.range, Date.now(), -1)));
  later.addEventListener('click', () => move(shiftRange(page.range, Date.now(), 1)));
  // What a chart reports when a span is dragged across it. The charts share
  // their cursor, so every one of them reports the same drag: the first
  // report is the zoom.
  let lastZoom = -Infinity;
  page.zoomTo = (fromMs, toMs) => {
    if (performance.now() - lastZoom < 500) return;
    lastZoom = performance.now();
    set(spanRange(fromMs, toMs), {push: true});
  };

  return {element, show, set};
}
