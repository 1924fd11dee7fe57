// The data panels' readers (CSV/TSV text, JSON arrays of objects) and the
// dashboard's time range, as tables of cases: input, then the table or the
// message the panel shows.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {axisSpan, breakGaps, filterByTime, parseDelimited, parseFetched, parseJsonRows, parseNumberCell, parseTime, resolveRange,
        sortByTime} from '../../public/app/data.js';

const T0 = Date.UTC(2026, 0, 1);  // 2026-01-01T00:00:00Z

const kinds = (table) => table.columns.map((c) => `${c.name}:${c.kind}`);

test('CSV and TSV text becomes a typed table', () => {
  const cases = [
    {name: 'comma, ISO times, numbers',
     text: 'time,cpu,host\n2026-01-01T00:00:00Z,1.5,a\n2026-01-01T00:01:00Z,-2,b\n',
     kinds: ['time:time', 'cpu:number', 'host:text'],
     rows: [[T0, 1.5, 'a'], [T0 + 60_000, -2, 'b']]},
    {name: 'tab separated, epoch seconds, CRLF',
     text: 'ts\tvalue\r\n1767225600\t3\r\n1767225660\t4\r\n',
     kinds: ['ts:time', 'value:number'], rows: [[T0, 3], [T0 + 60_000, 4]]},
    {name: 'epoch milliseconds, blank lines, spaces around cells',
     text: '\ntime , v\n 1767225600000 , 1e3 \n\n',
     kinds: ['time:time', 'v:number'], rows: [[T0, 1000]]},
    {name: 'quoted fields hold delimiters, quotes and line breaks',
     text: 'name,note\n"a,b","say ""hi""\nthere"\n',
     kinds: ['name:text', 'note:text'], rows: [['a,b', 'say "hi"\nthere']]},
    {name: 'an ISO date column is found without a time-like name',
     text: 'region,opened,n\nnorth,2026-01-01,4\n', kinds: ['region:text', 'opened:time', 'n:number'],
     rows: [['north', T0, 4]]},
    {name: 'categories and empty number cells',
     text: 'region,q1,q2\nnorth,10,\nsouth,,5\n', kinds: ['region:text', 'q1:number', 'q2:number'],
     rows: [['north', 10, null], ['south', null, 5]]},
    {name: 'semicolon separated; a leading byte-order mark',
     text: '\ufeffk;v\nx;1\n', kinds: ['k:text', 'v:number'], rows: [['x', 1]]},
    {name: 'a time zone offset is honoured',
     text: 'time,v\n2026-01-01T01:00:00+01:00,1\n2026-01-01 00:00,2\n', kinds: ['time:time', 'v:number'],
     rows: [[T0, 1], [T0, 2]]},
  ];
  for (const c of cases) {
    const got = parseDelimited(c.text);
    assert.equal(got.ok, true, `${c.name}: ${got.error}`);
    assert.deepEqual(kinds(got.table), c.kinds, c.name);
    assert.deepEqual(got.table.rows, c.rows, c.name);
    // Clean data takes a quicker road; both roads give one table.
    assert.deepEqual(parseDelimited(c.text, {general: true}), got, `${c.name}, general reader`);
  }
});

test('the quick reader and the general one agree, cell for cell', () => {
  const t0 = Date.UTC(2026, 1, 27, 23, 59);
  const lines = ['time,load,note,ratio'];
  for (let i = 0; i < 600; i++) {
    const time = i % 7 === 0 ? String(Math.floor((t0 + i * 61_000) / 1000)) : new Date(t0 + i * 61_000).toISOString();
    const load = [String(i * 0.1), (-i / 3).toFixed(7), '1e2', '', '123456789012345678', '0.1', '-0', '7.'][i % 8];
    lines.push(`${time},${load},${i % 5 === 1 ? '' : `n${i}`},${(i / 7).toPrecision(17)}`);
  }
  const text = lines.join('\n');
  const quick = parseDelimited(text);
  assert.equal(quick.ok, true, quick.error);
  assert.deepEqual(quick, parseDelimited(text, {general: true}));
  assert.ok(Object.is(quick.table.rows[6][1], -0), '-0 stays negative zero');
  // A bad cell far down is found by either road, with its line, and only
  // its row is left out.
  const bad = `${text}\n2026-03-01T00:00:00Z,x,y,1`;
  const read = parseDelimited(bad);
  assert.deepEqual(read.skipped, {count: 1, reason: 'Line 602, column “load”: “x” is not a number.'});
  assert.deepEqual(read.table, quick.table);
});

test('bad CSV text gives a message that says where; bad rows are left out and counted', () => {
  const cases = [
    {text: '', error: 'There is no data yet.'},
    {text: 'a,b\n1,2,3\n', error: 'Line 2 has 3 cells; the header names 2 columns.'},
    {text: 'a,,b\n1,2,3\n', error: 'Column 2 of the header has no name.'},
    {text: 'a,a\n1,2\n', error: 'The header names the column “a” twice.'},
    {text: 'a,b\n"open,2\n', error: 'Line 2: a quoted field is never closed.'},
    {text: 'a,b\n1,2,3\n4\n', error: 'Line 2 has 3 cells; the header names 2 columns.'},
  ];
  for (const c of cases) {
    assert.deepEqual(parseDelimited(c.text), {ok: false, error: c.error}, JSON.stringify(c.text));
  }
  const skipping = [
    {text: 'time,cpu\n2026-01-01T00:00:00Z,1\n2026-01-01T00:01:00Z,abc\n', rows: [[T0, 1]],
     skipped: {count: 1, reason: 'Line 3, column “cpu”: “abc” is not a number.'}},
    {text: 'time,cpu\n2026-01-01T00:00:00Z,1\nyesterday,2\n', rows: [[T0, 1]],
     skipped: {count: 1, reason: 'Line 3, column “time”: “yesterday” is not a date and time ' +
                                 '(ISO 8601 or epoch seconds/milliseconds).'}},
    {text: 'time,v\n2026-01-01,1\n,2\n', rows: [[T0, 1]],
     skipped: {count: 1, reason: 'Line 3: the time (“time”) is empty.'}},
    {name: 'the first reason is the earliest line, whatever made it bad',
     text: 'time,v\n2026-01-01,1\n2026-01-01,2,3\n2026-01-02,x\n2026-01-03,4\n', rows: [[T0, 1], [T0 + 2 * 86_400_000, 4]],
     skipped: {count: 2, reason: 'Line 3 has 3 cells; the header names 2 columns.'}},
  ];
  for (const c of skipping) {
    const got = parseDelimited(c.text);
    assert.deepEqual([got.ok, got.table?.rows, got.skipped], [true, c.rows, c.skipped], c.name ?? JSON.stringify(c.text));
  }
  assert.deepEqual(parseDelimited('x,v\n1,2\n', {timeColumn: 'when'}),
                   {ok: false, error: 'There is no column “when” to take the time from.'});
});

test('JSON arrays of objects become a typed table, other shapes a message', () => {
  const good = [
    {json: [{time: '2026-01-01T00:00:00Z', v: 1}, {time: '2026-01-01T00:01:00Z', v: 2.5, w: 'x'}],
     kinds: ['time:time', 'v:number', 'w:text'], rows: [[T0, 1, null], [T0 + 60_000, 2.5, 'x']]},
    {json: '[{"t": 1767225600, "n": "4"}]', kinds: ['t:time', 'n:number'], rows: [[T0, 4]]},
    {json: [{k: 'a', v: null}, {k: 'b', v: 3}], kinds: ['k:text', 'v:number'], rows: [['a', null], ['b', 3]]},
  ];
  for (const c of good) {
    const got = parseJsonRows(c.json);
    assert.equal(got.ok, true, `${JSON.stringify(c.json)}: ${got.error}`);
    assert.deepEqual(kinds(got.table), c.kinds);
    assert.deepEqual(got.table.rows, c.rows);
  }
  const bad = [
    {json: '{"rows": []}', error: 'The data must be a JSON array of objects, one per row.'},
    {json: '[1, 2]', error: 'Item 1 of the array is not an object.'},
    {json: '[{"a": 1}, [2]]', error: 'Item 2 of the array is not an object.'},
    {json: '[{"a": {"b": 1}}]', error: 'Item 1: “a” holds an object or array, not a single value.'},
    {json: 'not json', error: 'The data is not valid JSON.'},
    {json: '[]', error: 'There is no data yet.'},
  ];
  for (const c of bad) assert.deepEqual(parseJsonRows(c.json), {ok: false, error: c.error}, c.json);
  assert.deepEqual(parseJsonRows('[{"v": 1}, {"v": true}]').skipped,
                   {count: 1, reason: 'Item 2, column “v”: “true” is not a number.'});
  assert.deepEqual(parseJsonRows('[{"v": 1}, {"v": "high"}, {"v": 3}]'),
                   {ok: true, table: {columns: [{name: 'v', kind: 'number'}], rows: [[1], [3]]},
                    skipped: {count: 1, reason: 'Item 2, column “v”: “high” is not a number.'}});

  // Fetched data is read by its content type or its first character.
  assert.equal(parseFetched('[{"a":1}]', 'text/plain').table.columns[0].name, 'a');
  assert.equal(parseFetched('a,b\n1,2', 'text/csv').table.columns[1].name, 'b');
  assert.equal(parseFetched('a,b\n1,2', 'application/json').error, 'The data is not valid JSON.');
});

test('time cells: ISO 8601 and epoch seconds or milliseconds', () => {
  const cases = [
    ['2026-01-01', T0], ['2026-01-01T00:00:00Z', T0], ['2026-01-01T00:00:00.250Z', T0 + 250],
    ['2026-01-01T02:00:00+0200', T0], ['1767225600', T0], ['1767225600000', T0], [1767225600, T0],
    ['1767225600.5', T0 + 500], ['2026-13-01', NaN], ['01/02/2026', NaN], ['now', NaN], ['', NaN],
    ['2026-02-31T00:00:00Z', NaN], ['2026-01-01T00:60:00Z', NaN], ['2026-01-01T00:00:00.999Z', T0 + 999],
    ['2026-01-01T0a:00:00Z', NaN], [' 2026-01-01T00:00:00Z ', T0],
  ];
  for (const [cell, ms] of cases) assert.equal(parseTime(cell), ms, JSON.stringify(cell));
});

// The reader keeps the day of the row before and reuses it while the date
// part stays the same; each sequence changes the date in one place (the
// day, the month, the year) right after a row that filled that memory.
test('rows whose dates differ from the row before in day, month or year each get their own day', () => {
  const at = (y, mo, d, hh = 0, mm = 0, ss = 0, ms = 0) => Date.UTC(y, mo - 1, d, hh, mm, ss, ms);
  const sequences = [
    {name: 'consecutive days', rows: [
      ['2026-03-14T23:59:59Z', at(2026, 3, 14, 23, 59, 59)], ['2026-03-15T00:00:00Z', at(2026, 3, 15)],
      ['2026-03-15T00:00:01.500Z', at(2026, 3, 15, 0, 0, 1, 500)], ['2026-03-14T12:00:00Z', at(2026, 3, 14, 12)]]},
    {name: 'the end of a month, and the same day of another month', rows: [
      ['2026-01-31T22:00:00Z', at(2026, 1, 31, 22)], ['2026-02-01T01:00:00Z', at(2026, 2, 1, 1)],
      ['2026-03-01T01:00:00Z', at(2026, 3, 1, 1)], ['2026-03-31T00:00:00Z', at(2026, 3, 31)]]},
    {name: 'across a year, and the same date of another year', rows: [
      ['2026-12-31T23:59:59Z', at(2026, 12, 31, 23, 59, 59)], ['2027-01-01T00:00:00Z', at(2027, 1, 1)],
      ['2028-01-01T00:00:00Z', at(2028, 1, 1)], ['2128-01-01T00:00:00Z', at(2128, 1, 1)]]},
    {name: 'a day that does not exist after one that does', rows: [
      ['2026-02-28T00:00:00Z', at(2026, 2, 28)], ['2026-02-29T00:00:00Z', NaN],
      ['2028-02-29T00:00:00Z', at(2028, 2, 29)]]},
  ];
  for (const {name, rows} of sequences) {
    // In order, backwards, and back to the first row after each of the others.
    const orders = [rows, [...rows].reverse(), rows.flatMap((r) => [rows[0], r])];
    for (const order of orders) {
      assert.deepEqual(order.map(([cell]) => parseTime(cell)), order.map(([, ms]) => ms), `${name}, cell by cell`);
      const valid = order.filter(([, ms]) => !Number.isNaN(ms));
      const text = `time,v\n${valid.map(([cell], i) => `${cell},${i}`).join('\n')}\n`;
      for (const general of [false, true]) {
        const got = parseDelimited(text, {general});
        assert.equal(got.ok, true, `${name}: ${got.error}`);
        assert.deepEqual(got.table.rows, valid.map(([, ms], i) => [ms, i]), `${name}, general reader: ${general}`);
      }
    }
  }
});

test('number cells: decimals and exponents, nothing else that Number would take', () => {
  const cases = [
    ['42', 42], ['-0.5', -0.5], ['1.', 1], ['.5', 0.5], ['+3', 3], ['1e3', 1000], ['-2.5E-2', -0.025],
    [' 7 ', 7], [12, 12], ['0x1f', NaN], ['0b11', NaN], ['1_0', NaN], ['Infinity', NaN], ['-', NaN],
    ['1.2.3', NaN], ['', NaN], ['  ', NaN], ['12abc', NaN], [true, NaN], [Infinity, NaN],
  ];
  for (const [cell, n] of cases) assert.equal(parseNumberCell(cell), n, JSON.stringify(cell));
});

test('the time range reads the address and filters rows by their time column', () => {
  const now = T0 + 30 * 86_400_000;
  const table = {columns: [{name: 'time', kind: 'time'}, {name: 'v', kind: 'number'}],
                 rows: [[now - 40 * 86_400_000, 1], [now - 2 * 86_400_000, 2], [now - 3 * 3_600_000, 3],
                        [now - 30 * 60_000, 4], [now, 5], [now + 60_000, 6]]};
  const cases = [
    {params: {}, values: [1, 2, 3, 4, 5, 6]},
    {params: {from: 'now-1h', to: 'now'}, values: [4, 5]},
    {params: {from: 'now-6h', to: 'now'}, values: [3, 4, 5]},
    {params: {from: 'now-24h', to: 'now'}, values: [3, 4, 5]},
    {params: {from: 'now-7d', to: 'now'}, values: [2, 3, 4, 5]},
    {params: {from: 'now-30d'}, values: [2, 3, 4, 5, 6]},
    {params: {to: new Date(now - 86_400_000).toISOString()}, values: [1, 2]},
    {params: {from: String(now - 3 * 3_600_000), to: String(now - 30 * 60_000)}, values: [3, 4]},
    {params: {from: '2026-01-01T00:00:00Z', to: '2026-01-29'}, values: [2]},
  ];
  for (const c of cases) {
    const range = resolveRange(c.params, now);
    assert.equal(range.ok, true, `${JSON.stringify(c.params)}: ${range.error}`);
    assert.deepEqual(filterByTime(table, range).rows.map((r) => r[1]), c.values, JSON.stringify(c.params));
  }
  const bad = [
    {params: {from: 'yesterday'}, error: 'The start of the time range, “yesterday”, is not a time.'},
    {params: {from: 'now', to: 'now-1x'}, error: 'The end of the time range, “now-1x”, is not a time.'},
    {params: {from: 'now', to: 'now-1h'}, error: 'The time range ends before it starts.'},
  ];
  for (const c of bad) assert.deepEqual(resolveRange(c.params, now), {ok: false, error: c.error});

  // A table without a time column is shown whole whatever the range.
  const plain = {columns: [{name: 'k', kind: 'text'}], rows: [['a'], ['b']]};
  assert.equal(filterByTime(plain, resolveRange({from: 'now-1h'}, now)), plain);
  // Out-of-order rows are sorted for drawing; the input stays as it was.
  const shuffled = {columns: table.columns, rows: [table.rows[2], table.rows[0], table.rows[1]]};
  assert.deepEqual(sortByTime(shuffled).rows.map((r) => r[1]), [1, 2, 3]);
  assert.deepEqual(shuffled.rows.map((r) => r[1]), [3, 1, 2]);
});

test('a time axis spans the chosen range, and long stretches without data break the line', () => {
  const xs = [T0, T0 + 60_000, T0 + 120_000];
  const spans = [
    [{from: T0 - 3_600_000, to: T0 + 3_600_000}, [T0 - 3_600_000, T0 + 3_600_000]],
    [{from: null, to: null}, [T0, T0 + 120_000]],
    [{from: T0 - 60_000, to: null}, [T0 - 60_000, T0 + 120_000]],
    [{from: null, to: null, one: true}, [T0 - 30_000, T0 + 30_000]],
    [{from: T0 - 3_600_000, to: null, end: T0 + 60_000}, [T0 - 3_600_000, T0 + 120_000]],
    [{from: T0 - 3_600_000, to: null, end: T0 + 3_600_000}, [T0 - 3_600_000, T0 + 3_600_000]],
  ];
  for (const [range, want] of spans) assert.deepEqual(axisSpan(range, range.one ? [T0] : xs), want, JSON.stringify(range));

  const m = 60_000;
  const cases = [
    {name: 'even steps: nothing added', xs: [0, m, 2 * m, 3 * m], ys: [1, 2, 3, 4],
     want: {xs: [0, m, 2 * m, 3 * m], ys: [1, 2, 3, 4]}},
    {name: 'an hour missing: one null after the last point before it', xs: [0, m, 2 * m, 62 * m, 63 * m],
     ys: [1, 2, 3, 4, 5], want: {xs: [0, m, 2 * m, 3 * m, 62 * m, 63 * m], ys: [1, 2, 3, null, 4, 5]}},
    {name: 'too few points to know a step', xs: [0, 90 * m], ys: [1, 2], want: {xs: [0, 90 * m], ys: [1, 2]}},
  ];
  for (const c of cases) {
    const got = breakGaps(c.xs, [c.ys]);
    assert.deepEqual({xs: got.xs, ys: got.series[0]}, c.want, c.name);
  }
});
