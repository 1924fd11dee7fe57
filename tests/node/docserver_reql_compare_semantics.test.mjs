// The rest of the language on the document server and on a real RethinkDB
// 2.4.4, side by side through the official driver: write hooks, which
// arguments must be deterministic, what may follow `changes`, the wording
// of type, time and base64 errors, and the smaller rules of single terms.
// Each case must give the same value, or the same error class and message,
// on both. Cases run in order, and those that write leave both servers'
// tables alike for the next. Without a real server the suite is skipped,
// saying so (see compare_suite.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import r from 'rethinkdb';
import { compareCases, compareSuite } from './compare_suite.mjs';

const H = () => r.db('test').table('hooked');
const D = () => r.db('test').table('det');
const F = () => r.db('test').table('fed');
const K = () => r.db('test').table('keyed');

async function setUp(conn) {
  for (const name of ['hooked', 'det', 'fed']) await r.db('test').tableCreate(name).run(conn);
  await D().insert([{ id: 0, a: 1 }, { id: 1, a: 2 }, { id: 2, a: 3 }]).run(conn);
  // Index values that are arrays holding nulls or objects, which are no keys.
  await r.db('test').tableCreate('keyed').run(conn);
  await K().indexCreate('k').run(conn);
  await K().indexWait().run(conn);
  await K().insert([{ id: 1, k: [1, null] }, { id: 2, k: [1, { a: 1 }] }, { id: 3, k: [[null]] },
    { id: 4, k: [1, 2] }]).run(conn);
}

// A changefeed's first `rows` rows (or its end) after `writes` ran, each
// once the one before is done; a feed that stops short is read until it
// has been quiet for a while.
async function feedAnswer(conn, { feed, writes = [], rows }) {
  let cursor;
  try {
    cursor = await feed().run(conn);
  } catch (e) {
    return { error: e.name, message: e.msg };
  }
  const got = [];
  const reading = (async () => {
    while (got.length < rows) {
      try {
        got.push(await cursor.next());
      } catch (e) {
        got.push(`end: ${e.msg ?? e.message}`);
        return;
      }
    }
  })();
  for (const w of writes) await w().run(conn);
  let timer;
  await Promise.race([reading, new Promise((res) => { timer = setTimeout(res, 2000); })]);
  clearTimeout(timer);
  await cursor.close().catch(() => {});
  return { value: JSON.parse(JSON.stringify(got)) };
}


// The real server keeps each document's changes in order but may hand
// changes of different documents over in another order than they were
// written (on a busy machine an insert of id 2 came before updates of id 1
// written earlier). So feeds are compared document by document: rows that
// name their document are ordered by it, stably, keeping each one's own
// order; any other answer stays as it is.
function perDocument(answer) {
  const rows = answer.value;
  if (!Array.isArray(rows)) return answer;
  const idOf = (row) => row?.new_val?.id ?? row?.old_val?.id;
  if (!rows.every((row) => idOf(row) !== undefined)) return answer;
  const key = (row) => JSON.stringify(idOf(row));
  return { value: rows.map((row, i) => [key(row), i, row]).sort(([a, i], [b, j]) => (a < b ? -1 : a > b ? 1 : i - j))
    .map(([, , row]) => row) };
}

// [name, () => query, run options]
const cases = [
  // Determinism: a write's new value is worked out inside its atomic step.
  ['replace with another row', () => D().get(0).replace(D().get(0))],
  ['replace with another row, non-atomic', () => D().get(0).replace(D().get(0), { nonAtomic: true })],
  ['update with a random uuid', () => D().get(0).update({ b: r.uuid() })],
  ['update with a named uuid', () => D().get(0).update({ b: r.uuid('x') })],
  ['update with nth of a table', () => D().get(0).update({ b: D().nth(0)('a') })],
  ['update with r.random', () => D().get(0).update({ b: r.random() })],
  ['update with sample', () => D().get(0).update({ b: r.expr([1, 2]).sample(1) })],
  ['update with a table list', () => D().get(0).update({ b: r.db('test').tableList() })],
  ['update with a uuid inside do', () => D().get(0).update({ b: r.expr(5).do(() => r.uuid()) })],
  ['update with a uuid in a default', () => D().get(0).update({ b: r.expr(1).default(r.uuid()) })],
  ['update of every row with a uuid', () => D().update({ b: r.uuid() })],
  ['update with a deterministic array term', () => D().get(0).update({ b: r.expr([1, 2]).nth(0) })],
  ['update whose value fails counts it per row', () => D().update({ c: r.error('no') })],
  ['update of a missing row whose value fails', () => D().get(9).update({ c: r.error('no') })],
  ['update whose value fails in arithmetic', () => D().get(1).update({ c: r.expr(1).add('a') })],
  ['replace whose value fails', () => D().get(1).replace(r.error('no'))],
  ['index on a uuid', () => D().indexCreate('u', (x) => r.uuid())],
  ['index on r.now', () => D().indexCreate('u', (x) => r.now())],
  ['index on another table', () => D().indexCreate('u', (x) => D().get(1))],
  ['changes after a map with a uuid', () => D().map(() => r.uuid()).changes().typeOf()],
  ['changes after a filter with r.random', () => D().filter(r.row('a').gt(r.random())).changes().typeOf()],
  ['changes after a pluck of a uuid', () => D().pluck(r.uuid()).changes().typeOf()],
  ['changes after a map reading a table', () => D().map(() => D().get(1)).changes().typeOf()],
  ['changes after a map with r.now', () => D().map(() => r.now()).changes().typeOf()],
  ['changes of a get with a uuid key', () => D().get(r.uuid()).changes().typeOf()],

  // Write hooks.
  ['no hook yet', () => H().getWriteHook()],
  ['removing no hook', () => H().setWriteHook(null)],
  ['a hook of two arguments', () => H().setWriteHook((c, o) => o)],
  ['a hook that is a number', () => H().setWriteHook(5)],
  ['a hook that is an object', () => H().setWriteHook({ function: 1 })],
  ['a hook that reads a table', () => H().setWriteHook((c, o, n) => H().get(1))],
  ['a hook with r.now', () => H().setWriteHook((c, o, n) => n.merge({ t: r.now() }))],
  ['a hook on a number', () => r.expr(1).setWriteHook((c, o, n) => n)],
  ['a hook on a missing table', () => r.db('test').table('nope').setWriteHook((c, o, n) => n)],
  ['a hook from foreign bytes', () => H().setWriteHook(r.binary(Buffer.from('abc')))],
  ['a hook is created',
    () => H().setWriteHook((c, o, n) => n.merge({ key: c('primary_key'), old: o, at: c('timestamp').typeOf() }))],
  ['a hook is replaced',
    () => H().setWriteHook((c, o, n) => n.merge({ key: c('primary_key'), old: o, at: c('timestamp').typeOf() }))],
  ['the hook as get_write_hook gives it', () => H().getWriteHook().keys()],
  ['the hook in the config', () => H().config()('write_hook').keys()],
  ['the hook\'s function', () => H().getWriteHook()('function').typeOf()],
  ['insert through the hook', () => H().insert({ id: 1, a: 1 }, { returnChanges: true })],
  ['the inserted row', () => H().get(1)],
  ['update through the hook', () => H().get(1).update({ a: 2 }, { returnChanges: true })],
  ['replace through the hook', () => H().get(1).replace({ id: 1, z: 1 })],
  ['the replaced row', () => H().get(1)],
  ['insert on conflict through the hook', () => H().insert({ id: 1, a: 3 }, { conflict: 'update' })],
  ['the row after the conflict', () => H().get(1)],
  ['a deletion the hook cannot keep', () => H().get(1).delete()],
  ['insert ignoring the hook', () => H().insert({ id: 2 }, { ignoreWriteHook: true })],
  ['the row written past the hook', () => H().get(2)],
  ['the hook given back', () => H().setWriteHook(H().getWriteHook()('function'))],
  ['a hook that deletes', () => H().setWriteHook((c, o, n) => null)],
  ['an insert the hook would delete', () => H().insert({ id: 3 })],
  ['a hook that fails', () => H().setWriteHook((c, o, n) => r.error('no'))],
  ['an insert the hook fails', () => H().insert({ id: 3 })],
  ['a delete the hook fails', () => H().get(2).delete()],
  ['a hook that gives a number', () => H().setWriteHook((c, o, n) => 5)],
  ['an insert the hook turns into a number', () => H().insert({ id: 3 })],
  ['a hook that changes the key', () => H().setWriteHook((c, o, n) => n.merge({ id: 100 }))],
  ['an insert whose key the hook changes', () => H().insert({ id: 3 })],
  ['a hook that keeps deleted rows', () => H().setWriteHook((c, o, n) => r.branch(n.eq(null), o.merge({ gone: true }), n))],
  ['a delete the hook turns into a write', () => H().get(2).delete()],
  ['the hook removed', () => H().setWriteHook(null)],
  ['the hook gone', () => H().getWriteHook()],
  ['a delete without a hook', () => H().get(2).delete()],

  // Type errors print the value they found.
  ['table_create on a number', () => r.expr(1).tableCreate('x')],
  ['get on an object', () => r.expr({ a: 1 }).get(1)],
  ['add of a table', () => r.expr(1).add(r.db('test').table('det'))],
  ['add of a database', () => r.db('test').add(1)],
  ['add of a selection', () => r.expr(1).add(D().filter({ a: 1 }))],
  ['add of a table slice', () => r.expr(1).add(D().between(0, 1))],
  ['add of a stream', () => r.expr(1).add(r.range(3))],
  ['add of a function', () => r.expr(1).add(r.expr((x) => x))],
  ['map with a number', () => r.expr([1, 2]).map(5)],
  ['map with a row', () => r.expr([1, 2]).map(D().get(1))],
  ['map with a table', () => r.expr([1, 2]).map(D())],
  ['concat_map with a number', () => r.expr([1, 2]).concatMap(3)],
  ['reduce with a number', () => r.expr([1, 2]).reduce(5)],
  ['filter with a database', () => r.expr([1, 2]).filter(r.db('test'))],
  ['do with a value', () => r.expr(5).do(6)],
  ['do with values', () => r.do(1, 2, 3)],
  ['do with a table', () => r.do(D())],
  ['for_each with a number', () => r.expr([1, 2]).forEach(5)],
  ['for_each giving numbers', () => r.expr([1, 2]).forEach((x) => x)],
  ['for_each giving null', () => r.expr([1, 2]).forEach(() => null)],
  ['for_each giving arrays of numbers', () => r.expr([1, 2]).forEach((x) => [x])],

  // Times and binaries by their names.
  ['keys of a time', () => r.epochTime(0).keys()],
  ['values of a time', () => r.epochTime(0).values()],
  ['keys of a binary', () => r.binary(Buffer.from('a')).keys()],
  ['keys of a number', () => r.expr(1).keys()],
  ['has_fields of a time', () => r.epochTime(0).hasFields('a')],
  ['has_fields of a number', () => r.expr(1).hasFields('a')],
  ['has_fields over times', () => r.expr([r.epochTime(0)]).hasFields('a')],
  ['pluck of a time', () => r.epochTime(0).pluck('a')],
  ['a field of a time', () => r.epochTime(0)('a')],
  ['with_fields of a number', () => r.expr(1).withFields('a')],
  ['with_fields over numbers', () => r.expr([1]).withFields('a')],
  ['a binary to a number', () => r.binary(Buffer.from('a')).coerceTo('number')],
  ['a time to a number', () => r.epochTime(0).coerceTo('number')],
  ['numbers to an object', () => r.expr([1]).coerceTo('object')],
  ['an unknown pseudo-type', () => r.expr({ $reql_type$: 'FOO' })],
  ['a time object with a bad zone', () => r.expr({ $reql_type$: 'TIME', epoch_time: 1, timezone: 'x' })],
  ['a time object with text for seconds', () => r.expr({ $reql_type$: 'TIME', epoch_time: 'x', timezone: 'Z' })],
  ['a time object with an hour zone', () => r.expr({ $reql_type$: 'TIME', epoch_time: 1, timezone: '+05' }).timezone()],
  ['year of a number', () => r.expr(1).year()],
  ['r.time with three arguments', () => r.time(2000, 1, 1)],
  ['r.time with eight arguments', () => r.time(2000, 1, 1, 1, 2, 3, 'Z', 4)],
  ['r.time with five arguments', () => r.time(2000, 1, 1, 1, 'Z')],
  ['r.time with three spliced arguments', () => r.time(r.args([2000, 1, 1]))],
  ['r.time in month 13', () => r.time(2000, 13, 1, 'Z')],
  ['r.time on day 32', () => r.time(2000, 1, 32, 'Z')],
  ['r.time on February 30', () => r.time(2000, 2, 30, 'Z')],
  ['r.time carries hours and seconds over', () => r.time(2000, 1, 1, 25, 60, -1, 'Z').toISO8601()],
  ['r.time with a negative minute', () => r.time(2000, 1, 1, 1, -18, 30, 'Z').toISO8601()],
  ['the parts of a time a day off UTC', () => r.epochTime(0).inTimezone('+24:00').hours()],
  ['a time a day off UTC as text', () => r.epochTime(0).inTimezone('+24:00').toISO8601()],
  ['a time a day off UTC, counted', () => r.epochTime(0).inTimezone('+24:00').add(1).toEpochTime()],
  ['ISO 8601 with a decimal comma', () => r.ISO8601('2000-01-01T00:30:36,5Z')],
  ['ISO 8601 in month 13', () => r.ISO8601('2000-13-01T00:00:00Z')],
  ['ISO 8601 with a letter in the date', () => r.ISO8601('2000-0x-01T00:00:00Z')],
  ['ISO 8601 with a letter in the time', () => r.ISO8601('2000-01-01Tab')],
  ['ISO 8601 with a zone after the date', () => r.ISO8601('2000-01-01Z')],
  ['ISO 8601 cut short', () => r.ISO8601('2000-1')],
  ['ISO 8601 carries minutes over', () => r.ISO8601('2000-01-01T00:61:00Z').toISO8601()],
  ['base64 with a foreign letter', () => r.expr({ $reql_type$: 'BINARY', data: '@@@' })],
  ['base64 with data after the padding', () => r.expr({ $reql_type$: 'BINARY', data: 'YQ==YQ==' })],
  ['base64 a letter short', () => r.expr({ $reql_type$: 'BINARY', data: 'Y' })],
  ['base64 with long padding', () => r.expr({ $reql_type$: 'BINARY', data: 'YQ====' })],

  // Smaller rules.
  ['filter by a function written as an object',
    () => r.expr([{ a: 1 }, { a: 2 }]).filter((x) => ({ a: x('a').mul(0).add(2) }))],
  ['filter by a function giving an object made otherwise',
    () => r.expr([{ a: 1 }]).filter(() => r.object('a', 2))],
  ['index keys holding a null or an object are not indexed',
    () => K().between(r.minval, r.maxval, { index: 'k' })('id').coerceTo('array')],
  ['default of null with r.error()', () => r.expr(null).default(r.error())],
  ['default of a missing field with r.error()', () => r.expr({})('x').default(r.error())],
  ['difference keeps repeats', () => r.expr([1, 2, 3, 2, 1]).difference([2])],
  ['difference with a string', () => r.expr([1, 2]).difference('a')],
  ['delete_at to one before the end', () => r.expr([1, 2, 3, 4]).deleteAt(1, -1)],
  ['delete_at from the end', () => r.expr([1, 2, 3, 4]).deleteAt(-2, -1)],
  ['delete_at from before the start', () => r.expr([1, 2, 3, 4]).deleteAt(-5, 2)],
  ['delete_at backwards', () => r.expr([1, 2, 3, 4]).deleteAt(1, -4)],
  ['change_at before the start', () => r.expr([1, 2, 3, 4]).changeAt(-5, 1)],
  ['min of ties is the first',
    () => r.expr([{ a: 1, b: 1 }, { a: 0, b: 2 }, { a: 0, b: 3 }]).min('a')],
  ['max of ties is the first',
    () => r.expr([{ a: 1, b: 1 }, { a: 1, b: 2 }, { a: 0, b: 3 }]).max((x) => x('a'))],
  ['split on Unicode blanks', () => r.expr('a b\u00a0c\u2003d\u3000e\u0085f\u2028g').split()],
  ['split keeps the blanks of the rest', () => r.expr('a b c d  ').split(null, 2)],
  ['split into characters with combining marks', () => r.expr('e\u0301x a\u0301').split('')],
  ['split into one character with its marks', () => r.expr('\u00e9\u0301').split('', 1)],
  ['bit_and of 2^53', () => r.expr(2 ** 53).bitAnd(1)],
  ['bit_not of 2^53', () => r.expr(2 ** 53).bitNot()],
  ['bit_or past 2^53', () => r.expr(2 ** 60).bitOr(1)],
  ['bit_sal past 64 bits', () => r.expr(1).bitSal(64)],
  ['the difference of two times in milliseconds',
    () => r.epochTime(1375147296.68).sub(r.epochTime(1234567890.123))],
  ['time of day in milliseconds', () => r.epochTime(1375147296.681).timeOfDay()],
  ['seconds in milliseconds', () => r.epochTime(1375147296.681).inTimezone('-07:00').seconds()],
  ['branch with spliced arguments', () => r.branch(r.args([false, 1]), 2)],
  ['now with a spliced argument', () => r.now(r.args([1]))],
  ['union merged by a field', () => r.expr([{ a: 1 }, { a: 3 }]).union([{ a: 2 }, { a: 4 }], { interleave: 'a' })],
  ['union merged out of order', () => r.expr([{ a: 1 }, { a: 3 }]).union([{ a: 2 }, { a: 4 }], { interleave: r.desc('a') })],
  ['union past the array limit', () => r.expr([1, 2, 3]).union([4, 5]), { arrayLimit: 4 }],
  ['coerce_to array past the array limit', () => r.range(5).coerceTo('array'), { arrayLimit: 4 }],
  ['a stored array past 100,000',
    () => D().insert({ id: 10, a: r.range(100001).coerceTo('array') }), { arrayLimit: 200000 }],
  ['an update past 100,000 stored',
    () => D().get(0).update({ a: r.range(100001).coerceTo('array') }), { arrayLimit: 200000 }],
  ['a key array holding a NUL', () => D().insert({ id: [1, 'a\u0000b'] })],
  ['a get by a key array holding a NUL', () => D().get(['a\u0000'])],
  ['eq of one value', () => r.expr(1).eq()],
  ['lt of one value', () => r.expr(1).lt()],
  ['duplicate keys in r.json', () => r.json('{"a":1,"a":2}')],
  ['duplicate keys in r.json, escaped', () => r.json('[{"\\u0061":1,"a":2}]')],
  ['the same key in nested r.json objects', () => r.json('{"a":1,"b":{"a":2}}')],
];

// Time zones as in_timezone, r.time and ISO 8601 texts read them.
const kZones = ['+01', '+0100', '-01:30', '-00:00', '-00', '+24:00', '+24:30', '+25:00', '+30',
  '+23:60', 'z', 'UTC', '', '+1', '+1:00', '+01:0', '+01:000', '+ab:cd', '+0100x'];
for (const z of kZones) {
  cases.push([`in_timezone ${JSON.stringify(z)}`, () => r.epochTime(0).inTimezone(z).timezone()]);
  cases.push([`r.time in ${JSON.stringify(z)}`, () => r.time(2000, 1, 1, z).toISO8601()]);
  cases.push([`ISO 8601 in ${JSON.stringify(z)}`, () => r.ISO8601(`2000-01-01T00:00:00${z}`).toISO8601()]);
}

// Changefeeds: what follows `changes`.
const writes = [() => F().insert({ id: 1, a: 1 }), () => F().get(1).update({ a: 2 }),
  () => F().get(1).update({ a: 3 }), () => F().get(1).delete(), () => F().insert({ id: 2, a: 5 })];
const undo = () => F().delete();
const feeds = [
  ['a limit ends the feed', { feed: () => F().changes().limit(2), writes, rows: 5 }],
  ['a pluck after a limit', { feed: () => F().changes().limit(3).pluck('new_val'), writes, rows: 5 }],
  ['a limit after a limit', { feed: () => F().changes().limit(3).limit(1), writes, rows: 5 }],
  ['a field of each change', { feed: () => F().changes()('new_val')('a'), writes, rows: 4 }],
  ['a field of a point feed', { feed: () => F().get(1).changes()('new_val'), writes, rows: 4 }],
  ['skip', { feed: () => F().changes().skip(2), writes, rows: 3 }],
  ['with_fields', { feed: () => F().changes().withFields('new_val'), writes, rows: 4 }],
  ['concat_map, then a limit',
    { feed: () => F().changes().concatMap((c) => [c('new_val'), c('old_val')]).limit(4), writes, rows: 5 }],
  ['a point feed filtered', { feed: () => F().get(1).changes().filter({ new_val: { a: 2 } }), writes, rows: 1 }],
  ['a point feed filtered on the old value',
    { feed: () => F().get(1).changes().filter(r.row('old_val').ne(null)), writes, rows: 3 }],
  ['a key asked for twice', { feed: () => F().getAll(1, 1).changes(), writes, rows: 8 }],
  ['a point feed plucked', { feed: () => F().get(1).changes().pluck({ new_val: ['a'] }), writes, rows: 4 }],
  ['initial values through a limit',
    { feed: () => D().changes({ includeInitial: true })('new_val')('id').limit(2), rows: 3 }],
];

compareSuite('the document server answers the rest of ReQL as RethinkDB 2.4.4 does', setUp, (conns) => {
  compareCases(conns, cases);
  for (const [name, scenario] of feeds) {
    test(`changefeed: ${name}`, async () => {
      const mine = await feedAnswer(conns.doc, scenario);
      const theirs = await feedAnswer(conns.real, scenario);
      await Promise.all([undo().run(conns.doc), undo().run(conns.real)]);
      assert.deepEqual(perDocument(mine), perDocument(theirs));
      // Each scenario shows something: rows, or the end of the feed.
      assert.ok(Array.isArray(mine.value) && mine.value.length > 0, JSON.stringify(mine));
    });
  }
});
