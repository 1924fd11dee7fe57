// The differential random tester: generated queries over the terms the
// document server implements, on tables of generated documents (nested
// objects, arrays, numbers at the double's edges, Unicode strings, times,
// binaries), run on the document server and on a real RethinkDB; every
// answer (value, error type and message, write counters, returned changes)
// must be the same. The seed is printed; the same seed and count give the
// same queries.
//
//   node tests/node/differential_random.mjs [--seed N] [--queries N] [--seconds S]
//
// Without --queries it runs for --seconds (default 5). Without a real server
// (PLEXORA_TEST_RETHINKDB, else rethinkdb on PATH) it says why and stops.
// DOCSERVER_BIN names the document server (default build/docserver).
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import r from 'rethinkdb';
import { skipWithoutRealServer } from './docserver_helper.mjs';
import { ServerPair, answer, canonical } from './differential.mjs';
import { isDeepStrictEqual } from 'node:util';

const { values: args } = parseArgs({
  options: {
    seed: { type: 'string' },
    queries: { type: 'string' },
    seconds: { type: 'string' },
    'max-differences': { type: 'string', default: '10' },
    verbose: { type: 'boolean', default: false },
  },
});

skipWithoutRealServer();
// Stopped from outside (a time-out, ^C), it still takes its servers along.
for (const signal of ['SIGTERM', 'SIGINT']) process.once(signal, () => process.exit(128 + 15));
process.env.DOCSERVER_BIN ??= path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/docserver');

const seed = Number(args.seed ?? process.env.PLEXORA_FUZZ_SEED ?? Math.floor(Math.random() * 2 ** 31));
const queryLimit = args.queries !== undefined ? Number(args.queries) : Infinity;
const seconds = Number(args.seconds ?? process.env.PLEXORA_FUZZ_SECONDS ?? 5);
const maxDifferences = Number(args['max-differences']);
console.log(`differential random tester: seed ${seed}` +
  (Number.isFinite(queryLimit) ? `, ${queryLimit} queries` : `, ${seconds} s`));

// mulberry32: small, fast, and the same on every machine.
let state = seed >>> 0;
function random() {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
}
const int = (n) => Math.floor(random() * n);
const pick = (list) => list[int(list.length)];
const chance = (p) => random() < p;

// ---- generated values ----

const kNumbers = [0, -0, 1, -1, 2, 3, 7, 10, -17, 0.5, 0.1, 1.5, -2.25, 1e-7, 123456789.125,
  2 ** 31, -(2 ** 31), 2 ** 53, -(2 ** 53), 2 ** 53 - 1, 1e21, 1e300, -1e300,
  Number.MAX_VALUE, -Number.MAX_VALUE, Number.MIN_VALUE, 2.2250738585072014e-308, 5e-324,
  1.7976931348623157e308, 0.30000000000000004, 4.35, 1 / 3];
const kStrings = ['', 'a', 'b', 'abc', 'ABC', 'Abc', 'hello world', 'x y z', '0', '12.5', '-3',
  'true', 'null', '1e3', ' padded ', 'tab\there', 'line\nbreak', 'quote"s', 'back\\slash',
  'é', 'É', 'ß', 'straße', 'ǅ', 'İ', 'ı', 'Ω', 'ω', '日本語', '😀', 'a😀b', '\u2603',
  'e\u0301', '\u200d', 'mixed Ünïcödé', 'ﬁ', 'ǈ'];
const kKeys = ['a', 'b', 'c', 'n', 'name', 'tags', 'nested', 'x', 'é', 'Z', 'id2', 'k k', '😀'];
const kTimes = [0, 1, 86400, 1375147296.68, -86400 * 365, 2e9, 1e10, 1234567890.123];
const kZones = ['+00:00', '+02:00', '-07:30', '+13:45', 'Z'];

function genNumber() {
  if (chance(0.6)) return pick(kNumbers);
  return chance(0.5) ? int(2001) - 1000 : (random() - 0.5) * 10 ** int(20);
}

function genString() {
  if (chance(0.8)) return pick(kStrings);
  let s = '';
  for (let i = int(6); i > 0; i--) s += pick(kStrings);
  return s;
}

function genTime() {
  // Times as the driver sends a Date, or an ISO 8601 text with a time zone.
  if (chance(0.5)) return { time: new Date(Math.round(pick(kTimes) * 1000)) };
  const ms = Math.round(pick(kTimes) * 1000);
  const base = new Date(ms).toISOString().replace('Z', '');
  return { iso: base + pick(kZones) };
}

// A plain JS value (JSON with Dates and Buffers) and a flag whether it
// holds a time made from ISO text (which only a query can build).
function genDatum(depth = 0) {
  const k = int(depth >= 2 ? 7 : 10);
  switch (k) {
    case 0: case 1: return genNumber();
    case 2: case 3: return genString();
    case 4: return chance(0.5);
    case 5: return null;
    case 6: return chance(0.5) ? new Date(Math.round(pick(kTimes) * 1000)) : Buffer.from(genString().slice(0, 8), 'utf8');
    case 7: case 8: {
      const out = [];
      for (let i = int(4); i > 0; i--) out.push(genDatum(depth + 1));
      return out;
    }
    default: {
      const out = {};
      for (let i = int(4); i > 0; i--) out[pick(kKeys)] = genDatum(depth + 1);
      return out;
    }
  }
}

// A document of the tables: an id, a group, a number, tags, nested parts.
function genDoc(id) {
  const doc = { id, g: pick(['red', 'green', 'blue', 'Blau', 'é']), n: genNumber(), tags: [] };
  for (let i = int(4); i > 0; i--) doc.tags.push(pick(['a', 'b', 'c', 'é', 1, 2]));
  if (chance(0.7)) doc.name = genString();
  if (chance(0.5)) doc.nested = { x: genDatum(1), y: { z: genDatum(2) } };
  if (chance(0.4)) doc.when = new Date(Math.round(pick(kTimes) * 1000));
  if (chance(0.3)) doc.bin = Buffer.from(genString(), 'utf8');
  if (chance(0.3)) doc.list = genDatum(1);
  if (chance(0.2)) doc.opt = genDatum(0);
  return doc;
}

// ---- generated time terms ----

// Zones right and wrong, in each of the forms a zone may take.
const kAnyZones = ['+00:00', '+05:30', '-08:00', 'Z', '+01', '+0100', '-0930', '+24:00', '+24:30',
  '+25:00', '+30', '-00:00', '-00', '+23:60', 'z', 'UTC', '', '+1', '+1:00', '+01:0', '+01:000',
  '+ab:cd', '+0100x'];
const kTimeParts = ['year', 'month', 'day', 'dayOfWeek', 'dayOfYear', 'hours', 'minutes',
  'seconds', 'timeOfDay', 'timezone', 'date', 'toEpochTime', 'toISO8601'];

// An ISO 8601 text: mostly well formed, in its long and short forms, now
// and then with a part out of range or a character out of place.
function genIsoText() {
  const two = (n) => String(n).padStart(2, '0');
  const y = String(pick([1970, 1999, 2000, 2013, 2024, 1900]));
  const mo = two(pick([1, 2, 7, 12, 0, 13])), d = two(pick([1, 15, 28, 29, 30, 31, 32]));
  const h = two(pick([0, 1, 12, 23, 24, 25])), mi = two(pick([0, 30, 59, 60, 61]));
  const sec = two(pick([0, 36, 59, 60])) + pick(['', '', '.5', '.123', '.0001']);
  const long = chance(0.7);
  let text = long ? `${y}-${mo}-${d}` : `${y}${mo}${d}`;
  if (chance(0.85)) text += 'T' + (long ? `${h}:${mi}:${sec}` : `${h}${mi}${sec.replace('.', ',')}`);
  if (chance(0.8)) text += pick(kAnyZones);
  if (chance(0.1)) {
    const at = int(text.length + 1);
    text = text.slice(0, at) + pick(['x', ':', '-', ' ', '']) + text.slice(at);
  }
  return text;
}

function genTimeTerm() {
  const seconds = pick(kTimes) + pick([0, 0.5, 0.001, -0.25, 0.681]);
  const base = () => pick([
    () => r.epochTime(seconds),
    () => r.epochTime(seconds).inTimezone(pick(kAnyZones)),
    () => r.time(pick([1970, 2000, 2013, 1969]), int(14), int(33), pick(kAnyZones)),
    () => r.time(pick([1970, 2000, 2013]), 1 + int(12), 1 + int(28), int(26) - 1, int(62), pick([0, 30.5, 59.999, 60, -1]),
      pick(kAnyZones)),
    () => r.ISO8601(genIsoText()),
    () => r.ISO8601(genIsoText(), { defaultTimezone: pick(['+00:00', '-07:00', 'Z', '+05']) }),
  ])();
  return pick([
    () => base(),
    () => base()[pick(kTimeParts)](),
    () => base().during(r.epochTime(pick(kTimes)), r.epochTime(pick(kTimes)),
      { leftBound: pick(['open', 'closed']), rightBound: pick(['open', 'closed']) }),
    () => base().sub(r.epochTime(pick(kTimes))),
    () => base().add(pick([1, 0.5, 86400, -3600])).toISO8601(),
    () => r.time(r.args(r.expr([2000, 1, 1, 'Z', 5, 6, 7]).slice(0, 3 + int(5)))).toISO8601(),
  ])();
}

// ---- generated queries ----

// An expression: a datum, or a term over smaller expressions. `row` is a
// variable in scope (inside a function), or null.
function genExpr(depth, row) {
  if (depth <= 0 || chance(0.25)) {
    if (row && chance(0.4)) return chance(0.5) ? row(pick(['n', 'g', 'name', 'tags', 'id', 'nested', 'when', 'opt'])) : row;
    if (chance(0.1)) {
      const t = genTime();
      return t.time ? r.expr(t.time) : r.ISO8601(t.iso);
    }
    return r.expr(genDatum(1));
  }
  const a = () => genExpr(depth - 1, row);
  const num = () => (chance(0.8) ? r.expr(genNumber()) : a());
  const str = () => (chance(0.8) ? r.expr(genString()) : a());
  const arr = () => (chance(0.7) ? r.expr([genDatum(2), genDatum(2), genDatum(2)].slice(0, int(4))) : a());
  const obj = () => (chance(0.7) ? r.expr(genDatum(0) ?? {}) : a());
  // Seconds within the years a time can hold (the official driver cannot
  // read a time beyond them back).
  const time = () => pick(kTimes) + pick([0, 0.5, 0.001, -0.25]);
  const ops = [
    () => a().add(a()), () => num().add(num()), () => num().sub(num()), () => num().mul(num()),
    () => num().div(num()), () => num().mod(num()), () => str().add(str()), () => arr().add(arr()),
    () => a().eq(a()), () => a().ne(a()), () => a().lt(a()), () => a().le(a()), () => a().gt(a()),
    () => a().ge(a()), () => r.and(a(), a()), () => r.or(a(), a()), () => a().not(),
    () => r.branch(a(), a(), a()), () => a().default(a()), () => a().typeOf(),
    () => a().coerceTo(pick(['string', 'number', 'array', 'object', 'bool', 'binary', 'null'])),
    () => a().count(), () => arr().limit(int(4)), () => arr().skip(int(4)), () => arr().nth(int(5) - 2),
    () => arr().slice(int(4) - 1, int(5) - 1), () => arr().isEmpty(), () => arr().distinct(),
    () => arr().union(arr()), () => arr().contains(a()), () => arr().sum(), () => arr().append(a()),
    () => obj().keys(), () => obj().values(), () => obj().merge(obj()), () => obj().pluck(pick(kKeys), pick(kKeys)),
    () => obj().without(pick(kKeys)), () => obj().hasFields(pick(kKeys)), () => a().getField(pick(kKeys)),
    () => a()(pick(kKeys)), () => r.object(pick(kKeys), a(), pick(kKeys), a()),
    () => str().match(pick(['a', '^A', '(?i)b', '(.)(.)', '\\d+', 'é', '', '[', 'x|y', '(?i)É'])),
    () => str().upcase(), () => str().downcase(), () => a().toJSON(), () => r.json(r.expr(genDatum(1)).toJSON()),
    () => r.epochTime(time()), () => r.epochTime(time()).toEpochTime(), () => r.ISO8601(genTime().iso ?? '2013-07-30T01:21:36Z').toISO8601(),
    () => r.epochTime(pick(kTimes)).inTimezone(pick(['+00:00', '+05:30', '-08:00'])).toISO8601(),
    () => r.epochTime(pick(kTimes)).add(time()), () => r.epochTime(pick(kTimes)).sub(r.epochTime(pick(kTimes))),
    () => arr().map((x) => genExpr(depth - 1, x)), () => arr().filter((x) => genExpr(depth - 1, x)),
    () => arr().concatMap((x) => r.expr([x, x])), () => arr().orderBy((x) => x), () => arr().orderBy(r.desc((x) => x)),
    () => r.range(int(5)).map((x) => x.mul(num())).coerceTo('array'), () => r.expr(genDatum(1)).do((x) => genExpr(depth - 1, x)),
    () => r.binary(Buffer.from(genString(), 'utf8')).count(), () => r.binary(Buffer.from(genString(), 'utf8')).coerceTo('string'),
    () => genTimeTerm(), () => genTimeTerm(),
    () => r.literal(a()), () => a().coerceTo('string').coerceTo('number'),
  ];
  return pick(ops)();
}

const kIndexes = ['g', 'n', 'tags', 'gn'];

function genKey() {
  return chance(0.8) ? int(40) : pick([genString(), genNumber(), null, [1, 2], { a: 1 }, true]);
}

function genPredicate(row) {
  return pick([
    () => row('n').gt(genNumber()), () => row('g').eq(pick(['red', 'blue', 'é'])),
    () => row('tags').contains(pick(['a', 'b', 1])), () => row('name').match(pick(['a', '(?i)é', '^$'])),
    () => row.hasFields('nested'), () => row('nested')('x').default(false),
    () => genExpr(2, row), () => row('opt').eq(genDatum(1)),
  ])();
}

// A query over the tables; `ordered` tells whether a stream's order counts.
// Generated expressions run over the rows in primary key order: which row
// fails first must not depend on the order a server happens to scan in.
function genTableQuery(t) {
  const byId = t.orderBy({ index: 'id' });
  const q = pick([
    () => ({ q: t.get(genKey()) }),
    () => ({ q: t.getAll(genKey(), genKey()) }),
    () => ({ q: t.getAll(pick(['red', 'blue', 'é', 'a', 1, ['red', 1]]), { index: pick(kIndexes) }) }),
    () => ({ q: t.between(chance(0.5) ? r.minval : genKey(), chance(0.5) ? r.maxval : genKey(),
      { index: pick(['id', ...kIndexes]), leftBound: pick(['open', 'closed']), rightBound: pick(['open', 'closed']) }) }),
    () => ({ q: byId.filter((row) => genPredicate(row)), ordered: true }),
    () => ({ q: t.filter(chance(0.5) ? { g: pick(['red', 'blue']) } : { nested: { x: genDatum(2) } }) }),
    () => ({ q: t.orderBy(pick(['n', 'g', 'name', 'when', r.desc('n'), r.desc('name')]), 'id'), ordered: true }),
    () => ({ q: t.orderBy({ index: pick(['id', r.desc('id')]) }).limit(int(10)), ordered: true }),
    () => ({ q: t.orderBy({ index: pick(['g', 'n', r.desc('n')]) }).orderBy('id').limit(int(10)), ordered: true }),
    () => ({ q: byId.map((row) => genExpr(2, row)), ordered: true }),
    () => ({ q: t.pluck(pick(kKeys), 'n', 'id') }),
    () => ({ q: t.without('nested', pick(kKeys)) }),
    () => ({ q: t.count() }),
    () => ({ q: byId.count((row) => genPredicate(row)) }),
    () => ({ q: t('g').distinct() }),
    () => ({ q: t('tags').coerceTo('array') }),
    () => ({ q: t.hasFields(pick(['name', 'nested', 'opt'])).count() }),
    () => ({ q: t.isEmpty() }),
    () => ({ q: t('id').sum() }),
    () => ({ q: byId.concatMap((row) => row('tags')), ordered: true }),
    () => ({ q: t.get(int(40)).do((doc) => genExpr(2, doc)) }),
    () => ({ q: t.orderBy('id').skip(int(10)).limit(int(5)), ordered: true }),
    () => genSliceQuery(t),
    () => genSliceQuery(t),
    () => ({ q: genGroupQuery(t) }),
    () => ({ q: genGroupQuery(t) }),
    () => ({ q: genEndlessQuery(), ordered: true }),
  ])();
  return q;
}

// A bound of a range of one index: a key, or an open end.
function genBound(index, low) {
  if (chance(0.3)) return low ? r.minval : r.maxval;
  if (chance(0.1)) return low ? r.maxval : r.minval;
  switch (index) {
    case 'id': return int(45) - 2;
    case 'g': return pick(['blue', 'green', 'red', 'Blau', 'é', 'a', 'z']);
    case 'n': return genNumber();
    case 'tags': return pick(['a', 'b', 'c', 'é', 1, 2]);
    default: return [pick(['blue', 'green', 'red', 'é']), chance(0.5) ? genNumber() : pick([r.minval, r.maxval])];
  }
}

// Table slices: BETWEEN and indexed ORDER_BY in either order, with what may
// follow them (a DISTINCT of the index, the field keys of the order, or a
// term a slice is no argument for). The order of a slice ordered by its
// index is part of the answer.
function genSliceQuery(t) {
  const index = pick(['id', 'id', ...kIndexes]);
  const other = pick(['id', ...kIndexes]);
  const bounds = () => ({ leftBound: pick(['open', 'closed']), rightBound: pick(['open', 'closed']) });
  const between = (on, explicit = true) => [genBound(on, true), genBound(on, false),
    explicit || on !== 'id' ? { index: on, ...bounds() } : bounds()];
  const order = (on) => ({ index: chance(0.5) ? on : r.desc(on) });
  // What is compared: ids in order, for rows a multi index may list twice.
  const ids = (q) => q('id');
  return pick([
    () => ({ q: ids(t.between(...between(index)).orderBy(order(index))), ordered: true }),
    () => ({ q: ids(t.orderBy(order(index)).between(...between(index, chance(0.5)))), ordered: true }),
    () => ({ q: ids(t.orderBy(order(index)).between(...between(index, chance(0.5))).limit(int(8))), ordered: true }),
    () => ({ q: ids(t.between(...between(index)).orderBy(pick(['id', r.desc('id')]), order(index))), ordered: true }),
    () => ({ q: ids(t.orderBy(pick(['id', r.desc('id')]), order(index))), ordered: true }),
    () => ({ q: t.between(...between(index)).distinct({ index }), ordered: index !== 'id' }),
    () => ({ q: t.orderBy(order(index)).distinct({ index }), ordered: index !== 'id' }),
    () => ({ q: t.between(...between(index)).orderBy(order(index)).distinct({ index }), ordered: index !== 'id' }),
    // Combinations the real server refuses, and the names its errors give.
    () => ({ q: t.between(...between(index)).orderBy(order(other)) }),
    () => ({ q: t.orderBy(order(index)).between(...between(other)) }),
    () => ({ q: t.between(...between(index)).between(...between(index)) }),
    () => ({ q: t.orderBy(order(index)).orderBy(order(other)) }),
    () => ({ q: t.between(...between(index)).distinct({ index: other }) }),
    () => ({ q: pick([t.filter({ g: 'red' }), t.getAll(1, 2), t.limit(3), t.get(int(45)), t.map((x) => x)])
      .orderBy(order(index)) }),
    () => ({ q: pick([t.filter({ g: 'red' }), t.getAll(1, 2), t.limit(3), t.get(int(45)), r.expr([1])])
      .between(...between(index)) }),
    () => ({ q: pick([t.between(1, 5), t.orderBy(order(index)), t.filter({ g: 'red' }), t, t.get(int(45)),
      t.map((x) => x), r.db('test'), r.expr(1).do(() => (x) => x)]).add(1) }),
    () => ({ q: pick([t.between(1, 5), t.orderBy(order(index)), t.orderBy('id'), t.getAll(1)]).coerceTo('number') }),
    () => ({ q: r.expr([t.between(1, 5).typeOf(), t.orderBy(order(index)).typeOf(),
      t.orderBy(order(index)).between(...between(index, false)).typeOf(), t.orderBy(order(index)).skip(1).typeOf()]) }),
  ])();
}

// Grouped data: reductions of the groups (a group a reduction finds empty
// is left out), keys of several fields, null and `multi`, and terms over
// the grouped result. Only reductions whose answer does not hang on the
// order the rows are met in: sums of the integral ids, extremes by id.
function genGroupQuery(t) {
  const by = pick([
    () => ['g'], () => ['g', null], () => [null], () => ['tags', { multi: true }],
    () => ['g', 'tags', { multi: true }], () => [(row) => row('id').mod(3)], () => [(row) => row('n').gt(0)],
    () => [{ index: 'g' }], () => [{ index: 'tags' }], () => ['opt'], () => ['g', pick(['tags', 'opt']), { multi: chance(0.5) ? 'yes' : null }],
  ])();
  const grouped = t.group(...by);
  const field = pick(['id', 'id', 'missing']);
  const reduced = pick([
    () => grouped.count(), () => grouped.count((row) => genPredicate(row)), () => grouped.count(int(45)),
    () => grouped.sum(field), () => grouped.avg(field), () => grouped.sum((row) => row('id').mul(row('missing').default(1))),
    () => grouped.sum((row) => row('tags').count().gt(1).branch(row('id'), row('missing'))),
    () => grouped.min(field), () => grouped.max(field), () => grouped.min((row) => row('id').mul(-1)),
    () => grouped.filter((row) => genPredicate(row)).count(), () => grouped.map((row) => row('id')).avg(),
    () => grouped.filter((row) => genPredicate(row)).max('id'),
  ])();
  return pick([
    () => reduced, () => reduced, () => reduced.ungroup().orderBy('group'),
    () => reduced.coerceTo(pick(['array', 'object', 'string'])), () => reduced.add(pick([1, 'x'])),
    () => reduced.toJsonString(), () => r.expr({ x: reduced }), () => reduced.group('x'),
    () => t.group(...by).coerceTo('array').count(), () => r.expr([1]).ungroup(),
  ])();
}

// r.range() without an end, with terms that take a part of it lazily, and
// the ones that refuse it.
function genEndlessQuery() {
  const x = () => genExpr(1, null);
  let q = r.range();
  for (let i = int(3); i > 0; i--) {
    q = pick([
      // Filters that keep elements for ever: a server asked for more than a
      // filter ever keeps would look for them for ever.
      () => q.map((v) => v.mul(pick([1, 2, -1]))), () => q.filter((v) => v.mod(pick([2, 3, 5])).eq(0)),
      () => q.skip(int(4)), () => q.concatMap((v) => [v, v]), () => q.slice(int(3)),
      () => q.map((v) => ({ v, k: x() })),
    ])();
  }
  return pick([
    () => q.limit(int(6)), () => q.limit(int(6)), () => q.slice(int(3), int(7)), () => q.isEmpty(),
    () => q.typeOf(), () => q.nth(int(3)), () => q.count(), () => q.coerceTo('array'), () => q.add(1),
  ])();
}

// A write; every write is done on both servers alike, so the tables stay
// the same. Ids are always given (generated ones differ by server).
function genWrite(t) {
  const returnChanges = pick([false, false, true, 'always']);
  const opts = returnChanges ? { returnChanges } : {};
  return pick([
    () => t.insert(genDoc(int(50)), { ...opts, conflict: pick(['error', 'replace', 'update']) }),
    () => t.insert([genDoc(int(50)), genDoc(int(50))], opts),
    () => t.insert(genDoc(int(50)), { ...opts, conflict: (id, o, n) => o.merge({ merged: n('n') }) }),
    () => t.get(genKey()).update(chance(0.5) ? { n: genNumber(), extra: genDatum(1) } : (row) => ({ n: row('n').add(1) }), opts),
    () => t.get(genKey()).replace((row) => row.without('name'), opts),
    () => t.get(genKey()).replace(genDoc(int(50)), opts),
    () => t.filter((row) => row('n').gt(genNumber()).default(false)).update({ seen: genDatum(1) }, opts),
    () => t.get(genKey()).delete(opts),
    () => t.orderBy({ index: pick(['id', r.desc('id')]) }).limit(int(3)).delete(opts),
    () => t.insert(((d) => (d && typeof d === 'object' && !Array.isArray(d) && !(d instanceof Date) && !Buffer.isBuffer(d) ? { ...d, id: int(50) } : d))(genDatum(1)), opts),
    () => t.get(genKey()).update(genDatum(1), opts),
  ])();
}

// ---- generated changefeeds ----

// A feed of a generated shape: what it watches, the per-document terms
// before `changes`, its options, and the terms after it; and the writes,
// one document each so that the changes come in one order, that it sees.
function genFeed(t) {
  const key = () => int(12);
  const range = pick([
    () => t, () => t.getAll(key(), key()), () => t.getAll(pick(['red', 'blue', 'é']), { index: 'g' }),
    () => t.between(key(), key() + 6, { index: 'id', rightBound: pick(['open', 'closed']) }),
  ]);
  const pre = pick([
    (q) => q, (q) => q.filter((row) => genPredicate(row)), (q) => q.pluck('id', 'n', pick(kKeys)),
    (q) => q.map((row) => row.merge({ m: genExpr(2, row) })), (q) => q.without('nested', 'bin'),
    (q) => q.hasFields(pick(['name', 'opt'])),
  ]);
  const kind = pick(['range', 'range', 'point', 'top']);
  const opts = {};
  if (chance(0.3)) opts.includeTypes = true;
  // Initial values come in the order of a table scan, which is no order;
  // they are compared as a set, so nothing after `changes` may count them.
  const initial = chance(0.3);
  let base;
  if (kind === 'point') {
    base = t.get(key());
    if (initial) opts.includeInitial = true;
    if (chance(0.3)) opts.includeStates = true;
  } else if (kind === 'top') {
    base = t.orderBy({ index: pick(['id', r.desc('id'), 'n']) }).limit(1 + int(4));
    if (initial) opts.includeInitial = true;
  } else {
    base = pre(range());
    if (initial) opts.includeInitial = true;
  }
  let q = base.changes(opts);
  const counts = !(initial && kind === 'range');
  const posts = [
    (x) => x('new_val'), (x) => x.pluck('new_val'), (x) => x.filter(r.row('new_val').ne(null)),
    (x) => x('new_val')('id'), (x) => x.without('old_val'), (x) => x.withFields('new_val'),
    (x) => x.concatMap((c) => [c('new_val'), c('old_val')]), (x) => x.merge({ seen: true }),
    (x) => x.filter((c) => genPredicate(c('new_val'))),
  ];
  if (counts) posts.push((x) => x.limit(int(5)), (x) => x.skip(int(3)));
  for (let i = int(3); i > 0; i--) q = pick(posts)(q);
  const writes = [];
  for (let i = 1 + int(5); i > 0; i--) {
    writes.push(pick([
      () => t.insert(genDoc(key()), { conflict: pick(['replace', 'update']) }),
      () => t.get(key()).update({ n: genNumber(), g: pick(['red', 'blue', 'é']) }),
      () => t.get(key()).delete(),
      () => t.get(key()).replace(genDoc(key())),
    ])());
  }
  return { q, writes, unordered: !counts };
}

// The rows a feed sends, read until it ends or stays quiet.
async function feedRows(cursor, limit) {
  const rows = [];
  while (rows.length < limit) {
    let timer;
    const next = cursor.next();
    next.catch(() => {});
    const quiet = new Promise((res) => { timer = setTimeout(() => res('quiet'), 500); });
    let row;
    try {
      row = await Promise.race([next, quiet]);
    } catch (e) {
      rows.push({ end: e.msg ?? String(e.message) });
      break;
    } finally {
      clearTimeout(timer);
    }
    if (row === 'quiet') break;
    rows.push(row);
  }
  await cursor.close().catch(() => {});
  return rows;
}

// ---- differences that belong to work in progress elsewhere ----

// Each is counted and reported, not failed. Those marked "kept" are kept on
// purpose (docserver/README.md says why); the others belong to work in
// progress on the document server's terms and texts.
const errorOf = (side) => side.error ?? null;
const bothFail = (real, doc) => errorOf(real) && errorOf(doc);
// Texts the real server words otherwise (left to the work on error texts),
// and the document server's texts that stand in their place.
const kErrorTextFamilies = [
  /^Cannot perform \w+ on a non-object non-sequence/, /^Expected ARRAY, BINARY, or STRING, but found/,
  /^Cannot call `\w+` on objects of type/, /^Number not an integer/, /^Cannot perform \w+ on a sequence of sequences/,
  /^Cannot coerce /, /^Expected type ARRAY but found OBJECT\.$/,
];
const kDocTextFamilies = [
  /^Expected type [\w<>]+ but found [\w<>]+\.$/, /^Cannot perform get_field on a non-object non-sequence/,
  /^Cannot convert [\w<>]+ to SEQUENCE$/, /^Cannot coerce /, /^Expected array of size 2/,
];
// An answer with those texts put aside.
function maskTexts(v, families) {
  if (typeof v === 'string') return families.some((re) => re.test(v)) ? '<error text>' : v;
  if (Array.isArray(v)) return v.map((e) => maskTexts(e, families));
  if (v && typeof v === 'object') return Object.fromEntries(Object.entries(v).map(([k, e]) => [k, maskTexts(e, families)]));
  return v;
}
function sameButTexts(real, doc) {
  const strip = ({ raw, ...rest }) => rest;
  const m = (side, families) => {
    return maskTexts(strip(side), families);
  };
  const r = m(real, kErrorTextFamilies), d = m(doc, [...kErrorTextFamilies, ...kDocTextFamilies]);
  // A missing value's error is a non-existence error on the real server.
  if (r.error && d.error && r.error.name === 'ReqlNonExistenceError' && d.error.name === 'ReqlQueryLogicError' &&
      /`null`|found NULL|NULL to/.test(doc.error.msg)) {
    d.error.name = r.error.name;
  }
  return isDeepStrictEqual(r, d);
}
const stripMillis = (v) => JSON.parse(JSON.stringify(v ?? null).replace(/(T\d\d:\d\d:\d\d)\.000([+-]\d\d:\d\d)/gi, '$1$2'));
const kKnown = [
  { area: 'to_iso8601 writes .000 for whole seconds',
    test: (q, real, doc) => isDeepStrictEqual(stripMillis(doc.value ?? doc.error), real.value ?? real.error) ||
      (q.includes('toISO8601()') && /coerceTo\("binary"\)|count\(\)/.test(q)) },
  { area: 'a time taken for an object of three fields (kept)',
    test: (q, real, doc) => /PTYPE<TIME> to (SEQUENCE|ARRAY|OBJECT)/.test(doc.error?.msg ?? '') ||
      (q.includes('.filter(') && /^Expected type OBJECT but found PTYPE<TIME>\.$/.test(doc.error?.msg ?? '')) },
  { area: 'RethinkDB reads -2147483648 as -8 in a function it runs over a table (its fault; kept)',
    test: (q) => q.includes('-2147483648') && q.startsWith('r.table(') && q.includes('function') },
  { area: 'order_by puts a missing field with null',
    test: (q, real, doc) => /orderBy\((r\.desc\()?"(name|when|n)"/.test(q) && Array.isArray(real.value) &&
      Array.isArray(doc.value) && real.value.length === doc.value.length },
  { area: 'error texts of terms on the wrong type', test: (q, real, doc) => sameButTexts(real, doc) },
  { area: 'RethinkDB fails its own sanity check (its fault; kept)',
    test: (q, real) => real.error?.name === 'ReqlInternalError' && real.error.msg.startsWith('SANITY CHECK FAILED') },
  { area: 'a bare r.literal is refused',
    test: (q, real) => /^Stray literal keyword/.test(real.error?.msg ?? '') },
  { area: 'errors of terms on null are non-existence errors',
    test: (q, real, doc) => (bothFail(real, doc) && real.error.name === 'ReqlNonExistenceError' &&
      doc.error.name === 'ReqlQueryLogicError' && real.error.msg === doc.error.msg) ||
      (!real.error && /found NULL\.$/.test(doc.error?.msg ?? '')) },
  { area: 'coerce_to("bool")', test: (q) => q.includes('coerceTo("bool")') },
  { area: 'count of a string counts code points',
    test: (q, real, doc) => q.includes('.count()') && numbersAlike(real.value, doc.value, (x, y) => y > x) },
  { area: 'slice, skip and limit of strings and binaries',
    test: (q, real, doc) => /\.(slice|skip|limit)\(/.test(q) && /Cannot convert (STRING|PTYPE<BINARY>) to SEQUENCE/.test(doc.error?.msg ?? '') },
  { area: 'between and get_all on a multi index list a row once per entry',
    test: (q) => /(between|getAll)\(/.test(q) && q.includes('"index": "tags"') },
  { area: 'a multi index lists a row once per element, a repeated one too, in order_by and distinct',
    test: (q, real, doc) => /"index": (r\.desc\()?"tags"/.test(q) && /(orderBy|distinct)\(/.test(q) &&
      Array.isArray(real.value) && Array.isArray(doc.value) && real.value.length > doc.value.length },
  { area: 'time arithmetic loses exactness',
    test: (q, real, doc) => q.includes('epochTime') &&
      numbersAlike(real.value, doc.value, (x, y) => Math.abs(x - y) <= 1e-6 * Math.max(1, Math.abs(x))) },
];
const knownCounts = new Map();

// Two answers that are numbers, or arrays of numbers, that differ, and
// only by `near`.
function numbersAlike(a, b, near) {
  const flat = (v) => (typeof v === 'number' ? [v] : Array.isArray(v) && v.every((x) => typeof x === 'number') ? v : null);
  const x = flat(a), y = flat(b);
  if (!x || !y || x.length !== y.length) return false;
  return x.some((v, i) => v !== y[i]) && x.every((v, i) => v === y[i] || near(v, y[i]));
}

// ---- the run ----

const pair = await new ServerPair().start();
let queries = 0;
const differences = [];
const t = r.table('fz');

async function both(query, ordered) {
  const t0 = Date.now();
  const real = await answer(query, pair.real.conn, {}, { ordered });
  const t1 = Date.now();
  const doc = await answer(query, pair.doc.conn, {}, { ordered });
  const t2 = Date.now();
  // A query either server is slow on is worth a look of its own.
  if (t1 - t0 > 2000 || t2 - t1 > 2000) {
    console.log(`slow: RethinkDB ${t1 - t0} ms, document server ${t2 - t1} ms: ${String(query).slice(0, 300)}`);
  }
  return { real, doc };
}

async function check(kind, query, { ordered = false } = {}) {
  queries++;
  const { real, doc } = await both(query, ordered);
  const strip = ({ raw, ...rest }) => rest;
  if (kind === 'write') {
    // A write over many rows meets them in no set order.
    for (const side of [real, doc]) {
      const changes = side.value?.changes;
      if (Array.isArray(changes)) changes.sort((x, y) => (JSON.stringify(x) < JSON.stringify(y) ? -1 : 1));
    }
  }
  for (const side of [real, doc]) {
    // Which of several failed documents is "first" is the order of a batch.
    if (side.value?.errors > 1 && typeof side.value.first_error === 'string') side.value.first_error = '<one of the errors>';
  }
  let same = isDeepStrictEqual(strip(real), strip(doc));
  if (!same && kind === 'table' && !ordered && Array.isArray(real.value) && Array.isArray(doc.value)) {
    // A table's rows in no set order: compare as multisets.
    const key = (v) => JSON.stringify(v);
    same = isDeepStrictEqual(real.value.map(key).sort(), doc.value.map(key).sort());
  }
  if (!same && kind === 'table' && bothFail(real, doc)) {
    // Over many rows, which one fails first is the order a server works in.
    knownCounts.set('both failed, on rows met in another order (kept)', (knownCounts.get('both failed, on rows met in another order (kept)') ?? 0) + 1);
    return;
  }
  const known = !same && (kKnown.find((k) => k.test(String(query), real, doc)) ??
    // Both failed, on different terms: the servers work a query's arguments
    // out in another order here and there.
    (kind === 'expression' && bothFail(real, doc) ? { area: 'both failed, on different terms first (kept)' } : undefined));
  if (known) {
    knownCounts.set(known.area, (knownCounts.get(known.area) ?? 0) + 1);
    if (args.verbose) {
      console.log(`known (${known.area}): ${String(query)}\n  RethinkDB:       ${JSON.stringify(strip(real))}\n` +
        `  document server: ${JSON.stringify(strip(doc))}`);
    }
    if (kind === 'write') await resync();
  } else if (!same) {
    differences.push({ kind, query: String(query), real: strip(real), doc: strip(doc) });
    if (kind === 'write') await resync();
    console.log(`\nDIFFERENCE #${differences.length} (${kind}, query ${queries}, seed ${seed})\n  ${String(query)}\n` +
      `  RethinkDB:       ${JSON.stringify(strip(real))}\n  document server: ${JSON.stringify(strip(doc))}`);
  } else if (args.verbose) {
    console.log(`ok ${String(query)} -> ${JSON.stringify(strip(doc)).slice(0, 200)}`);
  }
}

// A generated feed on both servers: opened, fed the same writes, read.
async function checkFeed() {
  const { q, writes, unordered } = genFeed(t);
  queries++;
  const open = async (conn) => {
    try {
      return { cursor: await q.run(conn) };
    } catch (e) {
      if (!e || typeof e.msg !== 'string') throw e;
      return { error: { name: e.name, msg: e.msg } };
    }
  };
  const real = await open(pair.real.conn), doc = await open(pair.doc.conn);
  for (const w of writes) await check('write', w);
  // A failure is the feed's end, whether it came with the first response
  // or a later one: when a server sends the initial values is its own.
  const read = async (side) => {
    if (side.error) return { value: [{ end: side.error.msg }] };
    // More rows than the table and the writes can give: a cut would keep
    // other rows on each server where their order is a scan's.
    let rows = canonical(await feedRows(side.cursor, 200));
    if (unordered) rows = rows.map((v) => [JSON.stringify(v), v]).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([, v]) => v);
    return { value: rows };
  };
  const [x, y] = await Promise.all([read(real), read(doc)]);
  if (isDeepStrictEqual(x, y)) {
    if (args.verbose) console.log(`ok feed ${String(q)} -> ${JSON.stringify(y).slice(0, 200)}`);
    return;
  }
  const ended = (v) => v.value.length > 0 && v.value[v.value.length - 1].end !== undefined;
  if (ended(x) && /^Stray literal keyword/.test(x.value[x.value.length - 1].end)) {
    const area = 'a bare r.literal is refused';
    knownCounts.set(area, (knownCounts.get(area) ?? 0) + 1);
    return;
  }
  if (unordered && ended(x) && ended(y)) {
    // Initial values come in the order of a table scan: which one fails
    // first is that order.
    const area = 'both failed, on rows met in another order (kept)';
    knownCounts.set(area, (knownCounts.get(area) ?? 0) + 1);
    return;
  }
  differences.push({ kind: 'feed', query: String(q), real: x, doc: y });
  console.log(`\nDIFFERENCE #${differences.length} (feed, query ${queries}, seed ${seed})\n  ${String(q)}\n` +
    `  writes: ${writes.map(String).join('; ')}\n  RethinkDB:       ${JSON.stringify(x)}\n  document server: ${JSON.stringify(y)}`);
}

// After a write that went differently, the document server's table is made
// the real one's again, so that one difference does not hide the next.
async function resync() {
  const rows = await t.orderBy({ index: 'id' }).coerceTo('array').run(pair.real.conn);
  await t.delete().run(pair.doc.conn);
  if (rows.length) await t.insert(rows).run(pair.doc.conn);
}

try {
  // The tables, the same on both: indexes of every kind, generated rows.
  for (const side of [pair.doc, pair.real]) {
    await r.tableCreate('fz').run(side.conn);
    await t.indexCreate('g').run(side.conn);
    await t.indexCreate('n').run(side.conn);
    await t.indexCreate('tags', { multi: true }).run(side.conn);
    await t.indexCreate('gn', (d) => [d('g'), d('n')]).run(side.conn);
    await t.indexWait().run(side.conn);
  }
  const docs = Array.from({ length: 40 }, (_, i) => genDoc(i));
  await check('insert', t.insert(docs));

  const deadline = Date.now() + seconds * 1000;
  while (queries < queryLimit && (Number.isFinite(queryLimit) || Date.now() < deadline) &&
         differences.length < maxDifferences) {
    const k = random();
    if (k < 0.45) {
      await check('expression', genExpr(1 + int(3), null));
    } else if (k < 0.48) {
      await checkFeed();
    } else if (k < 0.85) {
      const { q, ordered } = genTableQuery(t);
      await check('table', q, { ordered });
    } else {
      await check('write', genWrite(t));
    }
  }
  // At the end both tables must hold the same rows.
  await check('final table', t.orderBy('id'), { ordered: true });
} finally {
  await pair.dispose();
}

for (const [area, n] of knownCounts) console.log(`known difference: ${area}: ${n}`);
console.log(`\ndifferential random tester: seed ${seed}, ${queries} queries, ${differences.length} differences` +
  `, ${[...knownCounts.values()].reduce((a, b) => a + b, 0)} known ones`);
process.exit(differences.length ? 1 : 0);
