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
export function parseDelimited(text, {delimiter, timeColumn} = {}) {
  if (typeof text !== 'string' || text.trim() === '') return fail('There is no data yet.');
  const body = text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
  const split = splitDelimited(body, delimiter ?? guessDelimiter(body));
  if (!split.ok) return split;
  const [head, ...rest] = split.rows;
  const names = head.cells.map((n) => n.trim());
  const problem = checkNames(names);
  if (problem) return fail(problem);
  if (names.length * rest.length > kMaxCells) return fail('The data is too large to draw.');
  for (const r of rest) {
    if (r.cells.length !== names.length) {
      return fail(`Line ${r.line} has ${r.cells.length} ${r.cells.length === 1 ? 'cell' : 'cells'}; ` +
                  `the header names ${names.length} columns.`);
    }
  }
  return typeColumns(names, rest.map((r) => r.cells.map((c) => c.trim())),
                     rest.map((r) => `Line ${r.line}`), timeColumn);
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
export function parseTime(cell) {
  if (typeof cell === 'number') return Number.isFinite(cell) ? (Math.abs(cell) < 1e11 ? cell * 1000 : cell) : NaN;
  const t = String(cell).trim();
  if (kNumber.test(t)) return parseTime(Number(t));
  if (!kIsoDate.test(t)) return NaN;
  let iso = t.replace(' ', 'T');
  if (iso.length === 10) iso += 'T00:00:00Z';
  else if (!/(?:Z|[+-]\d{2}:?\d{2})$/.test(iso)) iso += 'Z';
  iso = iso.replace(/([+-]\d{2})(\d{2})$/, '$1:$2');
  return Date.parse(iso);
}

export function parseNumberCell(cell) {
  if (typeof cell === 'number') return Number.isFinite(cell) ? cell : NaN;
  if (typeof cell === 'boolean') return NaN;
  const t = String(cell).trim();
  return kNumber.test(t) ? Number(t) : NaN;
}

function looksLikeTimeName(name) {
  return /^(time|timestamp|date|datetime|ts|when|day|t)$/i.test(name) || /(^|_)(time|date)$/i.test(name);
}

function firstFilled(rows, c) {
  for (const row of rows) {
    if (row[c] !== '' && row[c] !== null && row[c] !== undefined) return row[c];
  }
  return undefined;
}

// Gives each column its kind and converts its cells. The time column is the
// one named, else the first whose name says time and whose cells read as
// times, else the first whose first cell is an ISO date. A column whose
// first cell is a number is a number column; a later cell that is not one
// is a bad cell and stops the reading with its place.
function typeColumns(names, rawRows, where, timeColumn) {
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
  const rows = new Array(rawRows.length);
  for (let r = 0; r < rawRows.length; r++) {
    const raw = rawRows[r];
    const row = new Array(columns.length);
    for (let c = 0; c < columns.length; c++) {
      const cell = raw[c];
      const {kind, name} = columns[c];
      if (cell === '' || cell === null || cell === undefined) {
        if (kind === 'time') return fail(`${where[r]}: the time (“${name}”) is empty.`);
        row[c] = null;
      } else if (kind === 'time') {
        row[c] = parseTime(cell);
        if (Number.isNaN(row[c])) {
          return fail(`${where[r]}, column “${name}”: “${cell}” is not a date and time ` +
                      '(ISO 8601 or epoch seconds/milliseconds).');
        }
      } else if (kind === 'number') {
        row[c] = parseNumberCell(cell);
        if (Number.isNaN(row[c])) return fail(`${where[r]}, column “${name}”: “${cell}” is not a number.`);
      } else {
        row[c] = String(cell);
      }
    }
    rows[r] = row;
  }
  return {ok: true, table: {columns, rows}};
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
