// The data behind the data panels: readers for CSV/TSV text and JSON arrays
// of objects, the typing of their columns, and the dashboard's time range.
// Pure functions without the DOM, so node's test runner can load them too.
//
// Every reader answers {ok: true, table} or {ok: false, error}, the error a
// sentence to show inside the panel. A table is
//   {columns: [{name, kind}], rows: [[cell, ...], ...]}
// with kind "time" (cells are epoch milliseconds), "number" or "text", and
// null for an empty cell.

const kMaxCells = 5_000_000;

function fail(error) {
  return {ok: false, error};
}

// Splits delimited text into rows of raw cells. Quotes follow RFC 4180: a
// field in double quotes may hold the delimiter, line breaks and "" for a
// quote. Lines that hold nothing are skipped.
function splitDelimited(text, delimiter) {
  // Most data has no quotes at all: then lines and cells are plain splits,
  // many times faster than the walk below.
  if (!text.includes('"')) {
    const rows = [];
    const lines = text.includes('\r') ? text.split(/\r\n|\n|\r/) : text.split('\n');
    for (let i = 0; i < lines.length; i++) {
      if (lines[i] === '') continue;
      rows.push({line: i + 1, cells: lines[i].split(delimiter)});
    }
    return {ok: true, rows};
  }
  const rows = [];
  let row = [];
  let cell = '';
  let quoted = false;
  let cellStarted = false;
  let line = 1;
  let quoteLine = 0;
  const endRow = () => {
    if (cellStarted || row.length > 0 || cell !== '') row.push(cell);
    if (row.length > 0 && !(row.length === 1 && row[0] === '')) rows.push({line, cells: row});
    row = [];
    cell = '';
    cellStarted = false;
  };
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"') {
        if (text[i + 1] === '"') {
          cell += '"';
          i++;
        } else {
          quoted = false;
        }
      } else {
        if (c === '\n') line++;
        cell += c;
      }
      continue;
    }
    if (c === '"' && cell.trim() === '') {
      quoted = true;
      quoteLine = line;
      cell = '';
      cellStarted = true;
    } else if (c === delimiter) {
      row.push(cell);
      cell = '';
      cellStarted = true;
    } else if (c === '\n' || c === '\r') {
      if (c === '\r' && text[i + 1] === '\n') i++;
      endRow();
      line++;
    } else {
      cell += c;
    }
  }
  if (quoted) return fail(`Line ${quoteLine}: a quoted field is never closed.`);
  endRow();
  return {ok: true, rows};
}

// Which delimiter the text uses: a tab when its first line holds one (TSV),
// else a semicolon when the first line holds semicolons but no commas, else a
// comma.
export function guessDelimiter(text) {
  const first = text.slice(0, text.search(/\r?\n|$/));
  if (first.includes('\t')) return '\t';
  if (first.includes(';') && !first.includes(',')) return ';';
  return ',';
}

// Reads CSV or TSV text whose first row names the columns.
export function parseDelimited(text, {delimiter, timeColumn, general = false} = {}) {
  if (typeof text !== 'string' || text.trim() === '') return fail('There is no data yet.');
  const body = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  const delim = delimiter ?? guessDelimiter(body);
  if (!general) {
    const fast = readPlain(body, delim, timeColumn);
    if (fast) return fast;
  }
  const split = splitDelimited(body, delim);
  if (!split.ok) return split;
  const [head, ...rest] = split.rows;
  const names = head.cells.map((n) => n.trim());
  const problem = checkNames(names);
  if (problem) return fail(problem);
  if (names.length * rest.length > kMaxCells) return fail('The data is too large to draw.');
  const misfits = [];
  const fitting = rest.filter((r) => {
    if (r.cells.length === names.length) return true;
    misfits.push({at: r.line, reason: `Line ${r.line} has ${r.cells.length} ${r.cells.length === 1 ? 'cell' : 'cells'}; ` +
                                      `the header names ${names.length} columns.`});
    return false;
  });
  return typeColumns(names, fitting.map((r) => r.cells), fitting.map((r) => `Line ${r.line}`), timeColumn,
                     {skipped: misfits, order: fitting.map((r) => r.line)});
}

// One pass over clean data (no quotes, no carriage returns, every cell in
// place and readable): cells are read where they stand, without cutting
// the text into lines and cells first. Answers null for anything else, and
// the general reader then gives the same table or says what is wrong.
function readPlain(text, delim, timeColumn) {
  if (text.includes('"') || text.includes('\r') || delim.length !== 1) return null;
  let pos = 0;
  const nextLine = () => {
    while (pos < text.length) {
      let end = text.indexOf('\n', pos);
      if (end < 0) end = text.length;
      const start = pos;
      pos = end + 1;
      if (end > start) return [start, end];
    }
    return null;
  };
  const head = nextLine();
  const first = head && nextLine();
  if (!first) return null;
  // The kinds come from the first data row, as the general reader takes
  // them from the first filled cell: a row with an empty cell goes there.
  const names = text.slice(head[0], head[1]).split(delim).map((n) => n.trim());
  const firstCells = text.slice(first[0], first[1]).split(delim);
  if (checkNames(names) || firstCells.length !== names.length) return null;
  const sample = typeColumns(names, [firstCells], ['Line 2'], timeColumn);
  if (!sample.ok || sample.table.rows[0].some((v) => v === null)) return null;
  const {columns} = sample.table;
  const kinds = columns.map((c) => (c.kind === 'time' ? 0 : c.kind === 'number' ? 1 : 2));
  const n = kinds.length;
  const rows = [sample.table.rows[0]];
  for (let line = nextLine(); line; line = nextLine()) {
    const [start, end] = line;
    const row = new Array(n);
    let a = start;
    for (let c = 0; c < n; c++) {
      let b = c === n - 1 ? end : text.indexOf(delim, a);
      if (b < 0 || b > end) return null;
      if (c === n - 1 && text.lastIndexOf(delim, end - 1) >= a) return null;
      const kind = kinds[c];
      if (kind === 2) {
        row[c] = text.slice(a, b).trim();
        if (row[c] === '') row[c] = null;
      } else {
        let v = kind === 0 ? plainIsoAt(text, a, b - a) : plainDecimalAt(text, a, b);
        if (Number.isNaN(v)) {
          const cell = text.slice(a, b).trim();
          if (cell === '' && kind === 1) v = null;
          else v = kind === 0 ? parseTime(cell) : parseNumberCell(cell);
          if (Number.isNaN(v)) return null;
          if (v === null && kind === 0) return null;
        }
        row[c] = v;
      }
      a = b + 1;
    }
    rows.push(row);
    if (rows.length * n > kMaxCells) return null;
  }
  return {ok: true, table: {columns, rows}};
}

function checkNames(names) {
  const seen = new Set();
  for (const [i, n] of names.entries()) {
    if (n === '') return `Column ${i + 1} of the header has no name.`;
    if (seen.has(n)) return `The header names the column “${n}” twice.`;
    seen.add(n);
  }
  return null;
}

// Reads a JSON array of flat objects (a parsed value or its text); the
// columns are the keys in the order they first appear.
export function parseJsonRows(input, {timeColumn} = {}) {
  let value = input;
  if (typeof input === 'string') {
    try {
      value = JSON.parse(input);
    } catch {
      return fail('The data is not valid JSON.');
    }
  }
  if (!Array.isArray(value)) return fail('The data must be a JSON array of objects, one per row.');
  const names = [];
  const index = new Map();
  for (const [i, item] of value.entries()) {
    if (!item || typeof item !== 'object' || Array.isArray(item)) {
      return fail(`Item ${i + 1} of the array is not an object.`);
    }
    for (const key of Object.keys(item)) {
      if (!index.has(key)) {
        index.set(key, names.length);
        names.push(key);
      }
    }
  }
  if (names.length === 0) return fail(value.length === 0 ? 'There is no data yet.' : 'The objects hold no keys.');
  if (names.length * value.length > kMaxCells) return fail('The data is too large to draw.');
  const rows = [];
  for (const [i, item] of value.entries()) {
    const row = new Array(names.length).fill('');
    for (const [key, v] of Object.entries(item)) {
      if (v !== null && typeof v === 'object') {
        return fail(`Item ${i + 1}: “${key}” holds an object or array, not a single value.`);
      }
      row[index.get(key)] = v === null ? '' : v;
    }
    rows.push(row);
  }
  return typeColumns(names, rows, value.map((_, i) => `Item ${i + 1}`), timeColumn);
}

const kIsoDate = /^\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?)?$/;
const kNumber = /^[+-]?(?:\d+\.?\d*|\.\d+)(?:e[+-]?\d+)?$/i;

// A time cell as epoch milliseconds, or NaN. ISO 8601 dates and times (UTC
// when no zone is given) and epoch numbers: below 1e11 they are seconds (up
// to the year 5138), above milliseconds.
// Digits of `t` from `at` for `n` characters as a number, or -1 when one of
// them is not a digit.
function digits(t, at, n) {
  let v = 0;
  for (let i = at; i < at + n; i++) {
    const d = t.charCodeAt(i) - 48;
    if (d < 0 || d > 9) return -1;
    v = v * 10 + d;
  }
  return v;
}

// "2026-01-01T00:00:00Z" and "2026-01-01T00:00:00.000Z", the form most data
// (and toISOString) writes, read without a regular expression: a large table
// spends most of its reading time here.
// The last day read and its start in epoch milliseconds: rows of a time
// series mostly share their day, and working a day out is the dear part.
let cachedDay = '';
let cachedDayMs = 0;

function sameDay(t, at) {
  if (cachedDay === '') return false;
  for (let i = 0; i < 10; i++) if (t.charCodeAt(at + i) !== cachedDay.charCodeAt(i)) return false;
  return true;
}

// The time at t[at, at + n), or NaN when it is not in the plain form.
function plainIsoAt(t, at, n) {
  if ((n !== 20 && n !== 24) || t[at + 10] !== 'T' || t[at + 13] !== ':' || t[at + 16] !== ':' ||
      t[at + n - 1] !== 'Z' || (n === 24 && t[at + 19] !== '.')) {
    return NaN;
  }
  const hh = digits(t, at + 11, 2);
  const mm = digits(t, at + 14, 2);
  const ss = digits(t, at + 17, 2);
  const ms = n === 24 ? digits(t, at + 20, 3) : 0;
  if (hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 59 || ms < 0) return NaN;
  if (!sameDay(t, at)) {
    if (t[at + 4] !== '-' || t[at + 7] !== '-') return NaN;
    const y = digits(t, at, 4);
    const mo = digits(t, at + 5, 2);
    const d = digits(t, at + 8, 2);
    if (y < 0 || mo < 1 || mo > 12 || d < 1) return NaN;
    const dayMs = Date.UTC(y, mo - 1, d);
    // Date.UTC rolls 31 February over into March; a real date does not.
    if (new Date(dayMs).getUTCDate() !== d) return NaN;
    cachedDay = t.slice(at, at + 10);
    cachedDayMs = dayMs;
  }
  return cachedDayMs + ((hh * 60 + mm) * 60 + ss) * 1000 + ms;
}

function plainIso(t) {
  return plainIsoAt(t, 0, t.length);
}

// 10^k for k up to 22, each exact as a double.
const kPow10 = Array.from({length: 23}, (_, k) => 10 ** k);

// A plain decimal at t[a, b) ("-12.50"), or NaN for anything else. Up to 15
// digits in all and 22 after the point, the digits make an exact integer and
// 10^k an exact power, so their quotient is the correctly rounded value:
// the same number Number() reads.
function plainDecimalAt(t, a, b) {
  let i = a;
  let neg = false;
  const c0 = t.charCodeAt(i);
  if (c0 === 45 || c0 === 43) {
    neg = c0 === 45;
    i++;
  }
  let m = 0;
  let count = 0;
  let frac = -1;
  for (; i < b; i++) {
    const d = t.charCodeAt(i) - 48;
    if (d >= 0 && d <= 9) {
      m = m * 10 + d;
      count++;
      if (frac >= 0) frac++;
    } else if (d === -2 && frac < 0) {
      frac = 0;
    } else {
      return NaN;
    }
  }
  if (count === 0 || count > 15 || frac > 22) return NaN;
  const v = frac > 0 ? m / kPow10[frac] : m;
  return neg ? -v : v;
}

export function parseTime(cell) {
  if (typeof cell === 'number') return Number.isFinite(cell) ? (Math.abs(cell) < 1e11 ? cell * 1000 : cell) : NaN;
  const t = String(cell).trim();
  const fast = plainIso(t);
  if (!Number.isNaN(fast)) return fast;
  if (kNumber.test(t)) return parseTime(Number(t));
  if (!kIsoDate.test(t)) return NaN;
  // The parser rolls 31 February over into March; a real date does not.
  const [y, mo, d] = [digits(t, 0, 4), digits(t, 5, 2), digits(t, 8, 2)];
  if (mo < 1 || mo > 12 || new Date(Date.UTC(y, mo - 1, d)).getUTCDate() !== d) return NaN;
  let iso = t.replace(' ', 'T');
  if (iso.length === 10) iso += 'T00:00:00Z';
  else if (!/(?:Z|[+-]\d{2}:?\d{2})$/.test(iso)) iso += 'Z';
  iso = iso.replace(/([+-]\d{2})(\d{2})$/, '$1:$2');
  return Date.parse(iso);
}

export function parseNumberCell(cell) {
  if (typeof cell === 'number') return Number.isFinite(cell) ? cell : NaN;
  if (typeof cell === 'boolean') return NaN;
  const t = typeof cell === 'string' ? cell : String(cell);
  // Plain decimals, the common case, straight to Number; anything else
  // Number would read ("0x1f", "Infinity", "1_0") meets the full pattern.
  const first = t.charCodeAt(0);
  if ((first >= 48 && first <= 57) || first === 45) {
    let plain = true;
    let digit = first !== 45;
    for (let i = 1; i < t.length; i++) {
      const d = t.charCodeAt(i);
      if (d >= 48 && d <= 57) {
        digit = true;
      } else if (d !== 46) {
        plain = false;
        break;
      }
    }
    if (plain && digit) {
      const n = Number(t);
      if (!Number.isNaN(n)) return n;
    }
  }
  const trimmed = t.trim();
  return kNumber.test(trimmed) ? Number(trimmed) : NaN;
}

function looksLikeTimeName(name) {
  return /^(time|timestamp|date|datetime|ts|when|day|t)$/i.test(name) || /(^|_)(time|date)$/i.test(name);
}

function firstFilled(rows, c) {
  for (const row of rows) {
    const v = typeof row[c] === 'string' ? row[c].trim() : row[c];
    if (v !== '' && v !== null && v !== undefined) return v;
  }
  return undefined;
}

// Gives each column its kind and converts its cells. The time column is the
// one named, else the first whose name says time and whose cells read as
// times, else the first whose first cell is an ISO date. A column whose
// first cell is a number is a number column; a later cell that is not one
// is a bad cell. A row with a bad cell is left out, so that one bad cell
// does not blank a whole chart: the result then holds `skipped`, the count
// of such rows and the first one's reason. Only when no row is left is the
// first reason the error.
//
// `earlier` carries rows the caller left out already ({at, reason} with a
// position comparable to `order`, the positions of `rawRows`).
function typeColumns(names, rawRows, where, timeColumn, earlier = {skipped: [], order: null}) {
  let timeIndex = -1;
  if (timeColumn) {
    timeIndex = names.indexOf(timeColumn);
    if (timeIndex < 0) return fail(`There is no column “${timeColumn}” to take the time from.`);
  } else {
    timeIndex = names.findIndex((n, c) => looksLikeTimeName(n) &&
                                          !Number.isNaN(parseTime(firstFilled(rawRows, c) ?? '')));
    if (timeIndex < 0) {
      timeIndex = names.findIndex((n, c) => {
        const v = firstFilled(rawRows, c);
        return typeof v === 'string' && kIsoDate.test(v.trim());
      });
    }
  }
  const columns = names.map((name, c) => {
    if (c === timeIndex) return {name, kind: 'time'};
    const v = firstFilled(rawRows, c);
    return {name, kind: v !== undefined && !Number.isNaN(parseNumberCell(v)) ? 'number' : 'text'};
  });
  const rows = [];
  const bad = [];
  const skip = (r, reason) => bad.push({at: earlier.order ? earlier.order[r] : r, reason});
  rowLoop: for (let r = 0; r < rawRows.length; r++) {
    const raw = rawRows[r];
    const row = new Array(columns.length);
    for (let c = 0; c < columns.length; c++) {
      let cell = raw[c];
      if (typeof cell === 'string' && cell !== '' &&
          (cell.charCodeAt(0) <= 32 || cell.charCodeAt(cell.length - 1) <= 32)) {
        cell = cell.trim();
      }
      const {kind, name} = columns[c];
      if (cell === '' || cell === null || cell === undefined) {
        if (kind === 'time') {
          skip(r, `${where[r]}: the time (“${name}”) is empty.`);
          continue rowLoop;
        }
        row[c] = null;
      } else if (kind === 'time') {
        row[c] = parseTime(cell);
        if (Number.isNaN(row[c])) {
          skip(r, `${where[r]}, column “${name}”: “${cell}” is not a date and time ` +
                  '(ISO 8601 or epoch seconds/milliseconds).');
          continue rowLoop;
        }
      } else if (kind === 'number') {
        row[c] = parseNumberCell(cell);
        if (Number.isNaN(row[c])) {
          skip(r, `${where[r]}, column “${name}”: “${cell}” is not a number.`);
          continue rowLoop;
        }
      } else {
        row[c] = String(cell);
      }
    }
    rows.push(row);
  }
  const skipped = [...earlier.skipped, ...bad];
  if (skipped.length === 0) return {ok: true, table: {columns, rows}};
  const first = skipped.reduce((a, b) => (b.at < a.at ? b : a));
  if (rows.length === 0) return fail(first.reason);
  return {ok: true, table: {columns, rows}, skipped: {count: skipped.length, reason: first.reason}};
}

// Reads fetched data by what it looks like: a JSON array when the reply says
// it is JSON or starts with "[", else CSV/TSV.
export function parseFetched(text, contentType = '', options = {}) {
  const t = text.trimStart();
  if (/json/i.test(contentType) || t.startsWith('[') || t.startsWith('{')) return parseJsonRows(text, options);
  return parseDelimited(text, options);
}

export function timeColumnIndex(table) {
  return table.columns.findIndex((c) => c.kind === 'time');
}

// The time ranges the picker offers, as the address spells them.
export const kRelativeRanges = [
  {from: 'now-1h', label: 'Last 1 hour'},
  {from: 'now-6h', label: 'Last 6 hours'},
  {from: 'now-24h', label: 'Last 24 hours'},
  {from: 'now-7d', label: 'Last 7 days'},
  {from: 'now-30d', label: 'Last 30 days'},
];

const kUnitMs = {s: 1000, m: 60_000, h: 3_600_000, d: 86_400_000, w: 604_800_000};

// One end of a range, as it stands in the address, in epoch milliseconds:
// "now", "now-<n><s|m|h|d|w>", an ISO 8601 time or epoch milliseconds.
// Answers NaN for anything else.
export function resolveTimeBound(text, now) {
  const t = String(text ?? '').trim();
  if (t === 'now') return now;
  const rel = /^now-(\d{1,6})([smhdw])$/.exec(t);
  if (rel) return now - Number(rel[1]) * kUnitMs[rel[2]];
  if (/^\d{1,16}$/.test(t)) return Number(t);
  return kIsoDate.test(t) ? parseTime(t) : NaN;
}

// The range in the address (?from=&to=) as {ok, from, to} in milliseconds,
// null for an open end; both absent is "All". A bound that cannot be read,
// or a from after the to, is an error.
export function resolveRange(params, now) {
  const fromText = params.from ?? null;
  const toText = params.to ?? null;
  const from = fromText === null || fromText === '' ? null : resolveTimeBound(fromText, now);
  const to = toText === null || toText === '' ? null : resolveTimeBound(toText, now);
  if (Number.isNaN(from)) return fail(`The start of the time range, “${fromText}”, is not a time.`);
  if (Number.isNaN(to)) return fail(`The end of the time range, “${toText}”, is not a time.`);
  if (from !== null && to !== null && from > to) return fail('The time range ends before it starts.');
  return {ok: true, from, to};
}

// The rows of a table whose time lies in [from, to]; a table without a time
// column is not filtered.
export function filterByTime(table, range) {
  const c = timeColumnIndex(table);
  if (c < 0 || (range.from === null && range.to === null)) return table;
  const from = range.from ?? -Infinity;
  const to = range.to ?? Infinity;
  return {columns: table.columns, rows: table.rows.filter((row) => row[c] >= from && row[c] <= to)};
}

// The rows sorted by time (charts need it), without changing the table.
export function sortByTime(table) {
  const c = timeColumnIndex(table);
  if (c < 0) return table;
  let sorted = true;
  for (let i = 1; i < table.rows.length && sorted; i++) sorted = table.rows[i - 1][c] <= table.rows[i][c];
  if (sorted) return table;
  return {columns: table.columns, rows: [...table.rows].sort((a, b) => a[c] - b[c])};
}

// The span a time axis shows: the chosen range, so that a chart whose data
// stopped an hour ago shows an hour of nothing rather than passing for
// current; an open end (or "All") falls back to the data's own.
// A range open towards now (`end` set) ends at now or at the last row,
// whichever is later.
export function axisSpan(range, xs) {
  const last = xs.length ? xs[xs.length - 1] : null;
  const lo = range.from ?? (xs.length ? xs[0] : range.end ?? 0);
  const hi = range.to ?? (range.end !== undefined && range.end !== null ? Math.max(range.end, last ?? -Infinity)
                                                                        : last ?? lo);
  return lo < hi ? [lo, hi] : [lo - 30_000, lo + 30_000];
}

// Sorted times and their series, with a null point put into every stretch
// much longer than the usual step between rows, so a line breaks there
// instead of bridging hours without data. The usual step is the median.
export function breakGaps(xs, series, factor = 3) {
  if (xs.length < 3) return {xs, series};
  const steps = [];
  for (let i = 1; i < xs.length; i++) steps.push(xs[i] - xs[i - 1]);
  const median = [...steps].sort((a, b) => a - b)[steps.length >> 1];
  if (!(median > 0)) return {xs, series};
  const outX = [xs[0]];
  const outS = series.map((s) => [s[0]]);
  for (let i = 1; i < xs.length; i++) {
    if (xs[i] - xs[i - 1] > factor * median) {
      outX.push(xs[i - 1] + median);
      for (const s of outS) s.push(null);
    }
    outX.push(xs[i]);
    outS.forEach((s, k) => s.push(series[k][i]));
  }
  return {xs: outX, series: outS};
}

const iso = (ms) => new Date(Math.round(ms)).toISOString();

// "now-<n><unit>" for a span back from now, in the smallest unit whose
// count the address takes (six digits).
function backFromNow(ms) {
  for (const [unit, size] of [['s', 1000], ['m', 60_000], ['h', 3_600_000], ['d', 86_400_000]]) {
    const n = Math.max(1, Math.round(ms / size));
    if (n < 1_000_000) return `now-${n}${unit}`;
  }
  return 'now-999999d';
}

// The range twice as long: around its middle, or, for one that runs up to
// now, still up to now. Null where there is no span to widen ("All").
export function zoomOutRange(range, now) {
  const r = resolveRange(range, now);
  if (!r.ok || r.from === null) return null;
  const to = r.to ?? now;
  const span = Math.max(1000, to - r.from);
  if (range.to === 'now' || !range.to) return {from: backFromNow(2 * span), to: 'now'};
  const mid = (r.from + to) / 2;
  return {from: iso(mid - span), to: iso(mid + span)};
}

// The range moved by half its length, earlier (-1) or later (+1).
export function shiftRange(range, now, direction) {
  const r = resolveRange(range, now);
  if (!r.ok || r.from === null) return null;
  const to = r.to ?? now;
  const step = ((to - r.from) / 2) * direction;
  return {from: iso(r.from + step), to: iso(to + step)};
}

// A span chosen on a chart, as an address range.
export function spanRange(fromMs, toMs) {
  return {from: iso(Math.min(fromMs, toMs)), to: iso(Math.max(fromMs, toMs))};
}
