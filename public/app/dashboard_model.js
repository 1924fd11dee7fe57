// The dashboard object as the app stores it on the server, and the pure
// rules around it. The server keeps the object whole and only reads "title"
// (to make the address) and "id" (the key of the stored document):
//
//   {"id": "<uuid>", "title": "Sales", "version": 3, "widgets": [
//     {"id": "<uuid>", "type": "timeseries", "title": "CPU",
//      "layout": {"x": 0, "y": 0, "w": 6, "h": 4},
//      "data": {"source": "inline", "text": "time,cpu\n..."}, "unit": "%"}, ...]}
//
// "version" is raised by every save from the app, so a second tab can tell
// that the stored dashboard moved on. Keys the app does not know are kept as
// they came, and a panel of a kind the app does not know is kept as the very
// object that was loaded, so a save never changes what another client wrote.

import {clampLayout, kColumns, pack} from './grid.js';

export {kColumns};

// What the editor lets a user type, and so what an import may hold.
export const kMaxTitle = 200;
export const kMaxLabel = 100;
export const kMaxUnit = 40;

// The kinds of panel, by their stored "type". `data` marks the kinds that
// draw a data table. "note" and "number" are the kinds of earlier versions
// of the app.
export const kPanelKinds = {
  timeseries: {label: 'Time series', data: true, size: {w: 6, h: 4}},
  bar: {label: 'Bar chart', data: true, size: {w: 6, h: 4}},
  stat: {label: 'Stat', data: true, size: {w: 3, h: 2}},
  table: {label: 'Table', data: true, size: {w: 6, h: 4}},
  text: {label: 'Text', data: false, size: {w: 4, h: 3}},
  link: {label: 'Link', data: false, size: {w: 3, h: 4}},
  note: {label: 'Note', data: false, size: {w: 4, h: 3}, legacy: true},
  number: {label: 'Number', data: false, size: {w: 3, h: 2}, legacy: true},
};

export const kAddableKinds = ['timeseries', 'bar', 'stat', 'table', 'text', 'link'];

// The known kind of a panel, or null. The type comes from stored data, so
// it is looked up as an own key only ("constructor" is not a kind).
export function kindOf(panel) {
  return typeof panel?.type === 'string' && Object.hasOwn(kPanelKinds, panel.type)
      ? kPanelKinds[panel.type] : null;
}

export function makeId() {
  if (globalThis.crypto?.randomUUID) return crypto.randomUUID();
  // Pages served over plain http from another host than localhost are not a
  // secure context and lack randomUUID; random bytes make an equally good key.
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// A new dashboard carries its own key from the start: the save reply does not
// name the stored document, so without it every later save would store a
// further copy instead of replacing the first.
export function newDashboard() {
  return {id: makeId(), title: '', version: 0, widgets: []};
}

export function newPanel(type, layout) {
  const base = {id: makeId(), type, title: '', layout};
  switch (type) {
    case 'timeseries': return {...base, data: {source: 'inline', text: ''}, style: 'line', unit: ''};
    case 'bar': return {...base, data: {source: 'inline', text: ''}, unit: ''};
    case 'stat': return {...base, data: {source: 'inline', text: ''}, unit: '', label: '',
                         thresholds: [], sparkline: true};
    case 'table': return {...base, data: {source: 'inline', text: ''}};
    case 'text': return {...base, markdown: ''};
    case 'link': return {...base, url: ''};
    default: throw new Error(`no panel kind ${type}`);
  }
}

function intIn(v, lo, hi, fallback) {
  return Number.isInteger(v) && v >= lo && v <= hi ? v : fallback;
}

function cleanLayout(l, size) {
  if (!l || typeof l !== 'object') return null;
  const w = intIn(l.w, 1, kColumns, size.w);
  // A place past the right edge (a wider grid elsewhere) is pulled in.
  const x = Number.isInteger(l.x) ? Math.max(0, Math.min(kColumns - w, l.x)) : 0;
  return {x, y: intIn(l.y, 0, 10_000, 0), w, h: intIn(l.h, 1, 40, size.h)};
}

// Makes a loaded object safe to show and edit: a text key and title, a
// whole version, and known panels with the fields their kind needs and a
// place in the grid. Unknown panels stay the objects they were.
export function normalizeDashboard(loaded) {
  const d = loaded && typeof loaded === 'object' && !Array.isArray(loaded) ? {...loaded} : {};
  if (typeof d.id !== 'string' || d.id === '') d.id = makeId();
  if (typeof d.title !== 'string') d.title = d.title == null ? '' : String(d.title);
  if (!Number.isInteger(d.version) || d.version < 0) d.version = 0;
  const widgets = Array.isArray(d.widgets) ? d.widgets : [];
  d.widgets = widgets.map((w) => {
    const kind = kindOf(w);
    if (!kind || !w || typeof w !== 'object' || Array.isArray(w)) return w;
    const copy = {...w};
    if (typeof copy.id !== 'string' || copy.id === '') copy.id = makeId();
    if (typeof copy.title !== 'string') copy.title = '';
    copy.layout = cleanLayout(copy.layout, kind.size);
    if (kind.data) {
      const data = copy.data && typeof copy.data === 'object' ? {...copy.data} : {};
      data.source = ['url', 'prometheus', 'stored'].includes(data.source) ? data.source : 'inline';
      if (typeof data.text !== 'string') data.text = '';
      if ((data.source === 'prometheus' || data.source === 'stored') && typeof data.datasource !== 'string') {
        data.datasource = '';
      }
      if (data.source === 'prometheus') {
        data.queries = Array.isArray(data.queries)
            ? data.queries.filter((q) => q && typeof q === 'object' && typeof q.expr === 'string') : [];
      }
      if (data.source === 'url' && typeof data.url !== 'string') data.url = '';
      copy.data = data;
      if (typeof copy.unit !== 'string') copy.unit = '';
    }
    if (w.type === 'stat') {
      if (typeof copy.label !== 'string') copy.label = '';
      copy.thresholds = Array.isArray(copy.thresholds)
          ? copy.thresholds.filter((t) => t && Number.isFinite(t.value) && typeof t.color === 'string') : [];
      copy.sparkline = copy.sparkline !== false;
    }
    if (w.type === 'text' && typeof copy.markdown !== 'string') copy.markdown = '';
    if (w.type === 'link' && typeof copy.url !== 'string') copy.url = '';
    if (w.type === 'note' && typeof copy.text !== 'string') copy.text = '';
    if (w.type === 'number') {
      if (typeof copy.value !== 'number' || !Number.isFinite(copy.value)) copy.value = null;
      if (typeof copy.unit !== 'string') copy.unit = '';
    }
    return copy;
  });
  placeUnplaced(d.widgets);
  return d;
}

// Panels without a place (older dashboards, other clients) go below the
// placed ones, left to right.
function placeUnplaced(widgets) {
  let bottom = 0;
  for (const w of widgets) if (kindOf(w) && w.layout) bottom = Math.max(bottom, w.layout.y + w.layout.h);
  let x = 0;
  let rowH = 0;
  for (const w of widgets) {
    const kind = kindOf(w);
    if (!kind || w.layout) continue;
    const {w: width, h} = kind.size;
    if (x + width > kColumns) {
      x = 0;
      bottom += rowH;
      rowH = 0;
    }
    w.layout = {x, y: bottom, w: width, h};
    x += width;
    rowH = Math.max(rowH, h);
  }
}

// Where unknown panels stand in the grid: below everything, full width. They
// carry no place of the app's own, so the place is worked out, not stored.
export function layoutOf(panel, index, widgets) {
  if (kindOf(panel) && panel.layout) return panel.layout;
  let bottom = 0;
  for (const w of widgets) if (kindOf(w) && w.layout) bottom = Math.max(bottom, w.layout.y + w.layout.h);
  const before = widgets.slice(0, index).filter((w) => !kindOf(w) || !w.layout).length;
  return {x: 0, y: bottom + before * 3, w: kColumns, h: 3};
}

// The address name the server derives from a title: lower case, everything
// but ASCII letters, digits, "_" and " " removed, each space a "-". Where
// that leaves no ASCII letter or digit, the title's own letters, marks and
// digits make it instead (in NFC, each blank a "-"). Lower case is taken
// code point by code point, as the server's simple mapping does.
export function slugOf(title) {
  let lower = '';
  for (const ch of title) lower += String.fromCodePoint(ch.toLowerCase().codePointAt(0));
  const ascii = lower.replace(/[^\w ]+/g, '').replace(/\s/g, '-');
  if (/[A-Za-z0-9]/.test(ascii)) return ascii;
  return lower.normalize('NFC').replace(/[^\p{L}\p{M}\p{Nd}_\p{Zs}]+/gu, '').replace(/\p{Zs}/gu, '-');
}

// Why the dashboard cannot be saved as it is, or null when it can.
export function validationError(dashboard) {
  if (dashboard.title.trim() === '') return 'Give the dashboard a title.';
  // A title without any of these characters gives an empty address, and a
  // dashboard without an address could never be opened again.
  if (!/[\p{L}\p{Nd}_]/u.test(slugOf(dashboard.title))) {
    return 'The title needs at least one letter or digit, so the dashboard gets an address.';
  }
  return null;
}

// Reads an imported file's text: the dashboard it holds with a new key, or
// the reason it is not one.
export function readImported(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return {ok: false, error: 'The file is not JSON. Choose a file made by “Export JSON”.'};
  }
  if (!value || typeof value !== 'object' || Array.isArray(value)) {
    return {ok: false, error: 'The file does not hold a dashboard: it should be one JSON object.'};
  }
  if (typeof value.title !== 'string' || value.title.trim() === '') {
    return {ok: false, error: 'The file does not hold a dashboard: it has no title.'};
  }
  if (value.widgets !== undefined && !Array.isArray(value.widgets)) {
    return {ok: false, error: 'The file does not hold a dashboard: its “widgets” is not a list.'};
  }
  return {ok: true, dashboard: arrangeImported({...value, id: makeId(), version: 0})};
}

// Text cut to `max` characters (code points, so no pair is split).
function cap(text, max) {
  if (typeof text !== 'string' || text.length <= max) return text;
  return Array.from(text).slice(0, max).join('');
}

// An imported dashboard held to the editor's limits: titles, labels and
// units no longer than their fields take, every known panel inside the grid,
// none on another, and no holes. Unknown panels stay as they came.
function arrangeImported(dashboard) {
  const d = {...dashboard, title: cap(dashboard.title, kMaxTitle)};
  if (!Array.isArray(d.widgets)) return d;
  d.widgets = d.widgets.map((w) => {
    const kind = kindOf(w);
    if (!kind || !w || typeof w !== 'object' || Array.isArray(w)) return w;
    const copy = {...w, title: cap(w.title, kMaxTitle), label: cap(w.label, kMaxLabel), unit: cap(w.unit, kMaxUnit)};
    for (const key of ['title', 'label', 'unit']) if (copy[key] === undefined) delete copy[key];
    // A panel without a place gets one below the others when it is opened.
    const l = copy.layout;
    if (!l || typeof l !== 'object') return copy;
    const num = (v, fallback) => (Number.isFinite(v) ? v : fallback);
    copy.layout = clampLayout({x: num(l.x, 0), y: num(l.y, 0), w: num(l.w, kind.size.w), h: num(l.h, kind.size.h)});
    return copy;
  });
  const known = d.widgets.filter((w) => kindOf(w) && w.layout && typeof w.layout === 'object');
  const packed = pack(known.map((w, i) => ({id: i, layout: w.layout})));
  known.forEach((w, i) => { w.layout = packed.get(i); });
  return d;
}

// Reads the text of a number field: a finite number, null for an empty
// field, or undefined when the text is not a number.
export function parseNumber(text) {
  const t = text.trim().replace(',', '.');
  if (t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : undefined;
}

// Thresholds as the settings field spells them: "80 orange, 95 red".
export const kThresholdColours = ['green', 'blue', 'orange', 'red'];

export function parseThresholds(text) {
  const out = [];
  for (const part of text.split(/[,\n]/).map((p) => p.trim()).filter(Boolean)) {
    const m = /^(-?\d+(?:\.\d+)?)\s+([a-z]+)$/i.exec(part);
    if (!m || !kThresholdColours.includes(m[2].toLowerCase())) {
      return {ok: false, error: `“${part}” is not a threshold: write a number and one of ` +
                                `${kThresholdColours.join(', ')}, such as “80 orange”.`};
    }
    out.push({value: Number(m[1]), color: m[2].toLowerCase()});
  }
  out.sort((a, b) => a.value - b.value);
  return {ok: true, thresholds: out};
}

export function formatThresholds(list) {
  return list.map((t) => `${t.value} ${t.color}`).join(', ');
}
