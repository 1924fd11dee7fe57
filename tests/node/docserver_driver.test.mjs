// The document server driven by the official RethinkDB JavaScript driver
// (npm rethinkdb 2.4.2): a real client that nobody here wrote.
//
// With PLEXORA_TEST_DIFFERENTIAL=1 every query also runs on a real RethinkDB
// and both answers must be the same (the suite is skipped, with the reason,
// when there is no real server).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import r from 'rethinkdb';
import { DocServer, skipWithoutRealServer } from './docserver_helper.mjs';
import { ServerPair, assertSame, canonical } from './differential.mjs';

const differential = process.env.PLEXORA_TEST_DIFFERENTIAL === '1';
if (differential) skipWithoutRealServer();
const pair = differential ? new ServerPair() : null;
const server = pair ? pair.doc.server : new DocServer();
let conn;

before(async () => {
  if (pair) {
    await pair.start();
    conn = pair.doc.conn;
  } else {
    await server.start();
    conn = await r.connect({ host: '127.0.0.1', port: server.port });
  }
});

after(async () => {
  if (pair) return pair.dispose();
  if (conn) await conn.close();
  await server.dispose();
});

async function all(query, opts = {}) {
  if (pair) {
    const result = await pair.run(query, opts);
    return result && typeof result.toArray === 'function' ? result.toArray() : result;
  }
  const result = await query.run(conn, opts);
  // The driver gives a whole-array result a prototype of its own.
  if (Array.isArray(result)) return [...result];
  return result && typeof result.toArray === 'function' ? result.toArray() : result;
}

// Runs `body` with the port of the document server and a connection to it,
// and in a differential run with the real server's too, where both results
// must be the same; the document server's is the result. For cases with
// connections or processes of their own, or values that each server makes.
async function onEach(what, body) {
  const doc = await body(server.port, conn);
  if (pair) {
    const real = await body(pair.real.server.port, pair.real.conn);
    assertSame(what, { value: canonical(real) }, { value: canonical(doc) });
  }
  return doc;
}

// Runs a query that must fail and returns its error.
async function failure(query, opts = {}) {
  try {
    await all(query, opts);
  } catch (e) {
    return e;
  }
  assert.fail(`expected ${query} to fail`);
}

describe('connection and databases', () => {
  test('a fresh server has the databases rethinkdb and test, and answers SERVER_INFO', async () => {
    assert.deepEqual(await all(r.dbList()), ['rethinkdb', 'test']);
    const info = await conn.server();
    assert.match(info.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.equal(typeof info.name, 'string');
    assert.equal(info.proxy, false);
  });

  test('databases are created, listed in order and dropped with their tables', async () => {
    const created = await all(r.dbCreate('zeta'));
    assert.equal(created.dbs_created, 1);
    assert.equal(created.config_changes[0].new_val.name, 'zeta');
    assert.equal(created.config_changes[0].old_val, null);
    await all(r.dbCreate('alpha'));
    await all(r.db('zeta').tableCreate('t1'));
    await all(r.db('zeta').tableCreate('t2'));
    assert.deepEqual(await all(r.dbList()), ['alpha', 'rethinkdb', 'test', 'zeta']);
    const dropped = await all(r.dbDrop('zeta'));
    assert.equal(dropped.dbs_dropped, 1);
    assert.equal(dropped.tables_dropped, 2);
    assert.equal(dropped.config_changes[0].old_val.name, 'zeta');
    await all(r.dbDrop('alpha'));
    assert.deepEqual(await all(r.dbList()), ['rethinkdb', 'test']);
  });

  test('the wrong password and an unknown user are refused with ReqlAuthError', async () => {
    // After a failed handshake the driver leaves its connect timer running
    // (whatever the server), so the attempts run in a process of their own
    // that exits once it has the answers.
    const { execFileSync } = await import('node:child_process');
    const attempts = async (port) => {
      const script = `
        import r from 'rethinkdb';
        const out = [];
        for (const [user, password] of [['admin', 'nope'], ['nobody', ''], ['admin', '']]) {
          try {
            const c = await r.connect({ host: '127.0.0.1', port: ${port}, user, password });
            out.push('connected');
            await c.close();
          } catch (e) {
            out.push(e.name + ': ' + e.message);
          }
        }
        console.log(JSON.stringify(out));
        process.exit(0);`;
      return JSON.parse(execFileSync(process.execPath, ['--input-type=module', '-e', script],
        { cwd: process.cwd(), encoding: 'utf8' }).replaceAll(String(port), '<port>'));
    };
    const [wrong, unknown, right] = await onEach('failed logins', attempts);
    assert.match(wrong, /^ReqlAuthError: .*Wrong password/);
    assert.match(unknown, /^ReqlAuthError: .*Unknown user/);
    assert.equal(right, 'connected');
  });
});

describe('tables and indexes', () => {
  before(async () => {
    await all(r.dbCreate('meta'));
  });

  test('table_create reports its config, honours primary_key and lists tables in order', async () => {
    const res = await all(r.db('meta').tableCreate('users', { primaryKey: 'email' }));
    assert.equal(res.tables_created, 1);
    const config = res.config_changes[0].new_val;
    assert.equal(config.name, 'users');
    assert.equal(config.db, 'meta');
    assert.equal(config.primary_key, 'email');
    assert.equal(config.durability, 'hard');
    assert.deepEqual(config.shards.map((shard) => shard.nonvoting_replicas), [[]]);
    await all(r.db('meta').tableCreate('accounts'));
    assert.deepEqual(await all(r.db('meta').tableList()), ['accounts', 'users']);
    assert.deepEqual(await all(r.db('meta').table('users').wait()), { ready: 1 });
    await all(r.db('meta').table('users').insert({ email: 'a@x', name: 'A' }));
    assert.deepEqual(await all(r.db('meta').table('users').get('a@x')), { email: 'a@x', name: 'A' });
    const gone = await all(r.db('meta').tableDrop('users'));
    assert.equal(gone.tables_dropped, 1);
    assert.deepEqual(await all(r.db('meta').tableList()), ['accounts']);
  });

  test('indexes of every kind are created, listed, ready and dropped', async () => {
    const t = r.db('meta').table('accounts');
    assert.deepEqual(await all(t.indexCreate('Login')), { created: 1 });
    assert.deepEqual(await all(t.indexCreate('LoginAge', (row) => [row('Login'), row('Age')])), { created: 1 });
    assert.deepEqual(await all(t.indexCreate('Tags', { multi: true })), { created: 1 });
    assert.deepEqual(await all(t.indexList()), ['Login', 'LoginAge', 'Tags']);
    const status = await all(t.indexWait());
    assert.deepEqual(status.map((s) => [s.index, s.ready, s.multi]),
      [['Login', true, false], ['LoginAge', true, false], ['Tags', true, true]]);
    assert.ok(Buffer.isBuffer(status[0].function));
    assert.deepEqual(await all(t.indexDrop('Login')), { dropped: 1 });
    assert.deepEqual(await all(t.indexList()), ['LoginAge', 'Tags']);
  });

  test('an index created over existing rows covers them', async () => {
    const t = r.db('meta').table('accounts');
    await all(t.insert([{ id: 1, Group: 'g1' }, { id: 2, Group: 'g2' }, { id: 3, Group: 'g1' }]));
    await all(t.indexCreate('Group'));
    await all(t.indexWait('Group'));
    const rows = await all(t.getAll('g1', { index: 'Group' }));
    assert.deepEqual(rows.map((d) => d.id).sort(), [1, 3]);
  });
});

describe('documents', () => {
  before(async () => {
    await all(r.tableCreate('docs'));
  });

  test('documents of every JSON type, times and binaries read back as written', async () => {
    const when = new Date(Date.UTC(2013, 6, 30, 1, 21, 36, 680));
    const doc = {
      id: 'every-type',
      text: 'héllo "quoted" \\ back\nline \u2603 😀',
      empty_text: '',
      int: 42,
      negative: -17,
      float: 3.25,
      tiny: 1e-7,
      big: 1.5e300,
      yes: true,
      no: false,
      nothing: null,
      list: [1, 'two', [3], { four: 4 }, null],
      empty_list: [],
      nested: { a: { b: { c: 'deep' } }, empty: {} },
      when,
      bytes: Buffer.from([0, 1, 2, 250, 255]),
    };
    const res = await all(r.table('docs').insert(doc));
    assert.equal(res.inserted, 1);
    const back = await all(r.table('docs').get('every-type'));
    assert.deepEqual(back, doc);
    assert.ok(back.when instanceof Date);
    assert.ok(Buffer.isBuffer(back.bytes));
    // Raw forms: the TIME and BINARY pseudo-types as the server keeps them.
    const raw = await all(r.table('docs').get('every-type').pluck('when', 'bytes'),
      { timeFormat: 'raw', binaryFormat: 'raw' });
    assert.deepEqual(raw.when, { $reql_type$: 'TIME', epoch_time: 1375147296.68, timezone: '+00:00' });
    assert.deepEqual(raw.bytes, { $reql_type$: 'BINARY', data: Buffer.from([0, 1, 2, 250, 255]).toString('base64') });
  });

  test('rows without a primary key get generated UUID keys', async () => {
    await onEach('generated keys', async (port, c) => {
      const res = await r.table('docs').insert([{ n: 1 }, { n: 2 }]).run(c);
      assert.equal(res.inserted, 2);
      assert.equal(res.generated_keys.length, 2);
      for (const key of res.generated_keys) {
        assert.match(key, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
        const row = await r.table('docs').get(key).run(c);
        assert.equal(row.id, key);
      }
      assert.notEqual(res.generated_keys[0], res.generated_keys[1]);
      return res;
    });
  });

  test('a duplicate key is counted in errors with RethinkDB\'s first_error text', async () => {
    await all(r.table('docs').insert({ id: 2, a: 2 }));
    const res = await all(r.table('docs').insert({ id: 2, b: 20 }));
    assert.deepEqual(res, {
      deleted: 0, errors: 1, inserted: 0, replaced: 0, skipped: 0, unchanged: 0,
      first_error: 'Duplicate primary key `id`:\n{\n\t"a":\t2,\n\t"id":\t2\n}\n{\n\t"b":\t20,\n\t"id":\t2\n}',
    });
    assert.deepEqual(await all(r.table('docs').get(2)), { id: 2, a: 2 });
    const changes = await all(r.table('docs').insert({ id: 2, b: 20 }, { returnChanges: true }));
    assert.deepEqual(changes.changes, []);
  });

  test('insert conflict modes replace, update and a function', async () => {
    const t = r.table('docs');
    await all(t.insert({ id: 'c', a: 1, b: 1 }));
    let res = await all(t.insert({ id: 'c', a: 2 }, { conflict: 'update' }));
    assert.equal(res.replaced, 1);
    assert.deepEqual(await all(t.get('c')), { id: 'c', a: 2, b: 1 });
    res = await all(t.insert({ id: 'c', z: 0 }, { conflict: 'replace' }));
    assert.equal(res.replaced, 1);
    assert.deepEqual(await all(t.get('c')), { id: 'c', z: 0 });
    res = await all(t.insert({ id: 'c', z: 0 }, { conflict: 'replace' }));
    assert.equal(res.unchanged, 1);
    res = await all(t.insert({ id: 'c', z: 5 }, {
      conflict: (id, oldDoc, newDoc) => oldDoc.merge({ z: oldDoc('z').add(newDoc('z')), key: id }),
      returnChanges: true,
    }));
    assert.equal(res.replaced, 1);
    // The function's first argument is the primary key's name.
    assert.deepEqual(res.changes[0].new_val, { id: 'c', z: 5, key: 'id' });
    res = await all(t.insert({ id: 'c' }, { conflict: () => r.error('refused') }));
    assert.equal(res.errors, 1);
    assert.equal(res.first_error, 'refused');
    assert.deepEqual(await all(t.get('c')), { id: 'c', z: 5, key: 'id' });
  });

  test('update, replace and delete count what they did', async () => {
    const t = r.table('docs');
    await all(t.insert({ id: 'u', n: 1 }));
    assert.equal((await all(t.get('u').update({ n: 1 }))).unchanged, 1);
    assert.equal((await all(t.get('missing').update({ n: 1 }))).skipped, 1);
    const upd = await all(t.get('u').update((row) => ({ n: row('n').add(1), nested: { x: 1 } }), { returnChanges: true }));
    assert.equal(upd.replaced, 1);
    assert.deepEqual(upd.changes, [{ old_val: { id: 'u', n: 1 }, new_val: { id: 'u', n: 2, nested: { x: 1 } } }]);
    await all(t.get('u').update({ nested: { y: 2 } }));
    assert.deepEqual(await all(t.get('u')), { id: 'u', n: 2, nested: { x: 1, y: 2 } });
    await all(t.get('u').update({ nested: r.literal({ z: 3 }) }));
    assert.deepEqual(await all(t.get('u')), { id: 'u', n: 2, nested: { z: 3 } });
    const bad = await all(t.get('u').replace({ id: 'other' }));
    assert.equal(bad.errors, 1);
    assert.equal(bad.first_error, 'Primary key `id` cannot be changed (`{\n\t"id":\t"u",\n\t"n":\t2,\n\t"nested":\t{\n\t\t"z":\t3\n\t}\n}` -> `{\n\t"id":\t"other"\n}`).');
    assert.equal((await all(t.get('u').replace({ id: 'u', only: true }))).replaced, 1);
    assert.deepEqual(await all(t.get('u')), { id: 'u', only: true });
    assert.equal((await all(t.get('new-by-replace').replace({ id: 'new-by-replace' }))).inserted, 1);
    assert.equal((await all(t.get('u').delete())).deleted, 1);
    assert.equal((await all(t.get('u').delete())).skipped, 1);
    assert.equal(await all(t.get('u')), null);
    const errored = await all(t.get('new-by-replace').update(() => r.error('no way')));
    assert.equal(errored.errors, 1);
    assert.equal(errored.first_error, 'no way');
  });

  test('a filtered selection is updated and deleted row by row', async () => {
    await all(r.tableCreate('bulk'));
    const t = r.table('bulk');
    await all(t.insert(Array.from({ length: 20 }, (_, i) => ({ id: i, even: i % 2 === 0 }))));
    const upd = await all(t.filter({ even: true }).update({ tagged: true }));
    assert.equal(upd.replaced, 10);
    assert.equal(await all(t.filter((row) => row('tagged').default(false)).count()), 10);
    const del = await all(t.filter(r.row('id').ge(15)).delete());
    assert.equal(del.deleted, 5);
    assert.equal(await all(t.count()), 15);
  });
});

describe('secondary indexes and search', () => {
  before(async () => {
    await all(r.tableCreate('dashboards'));
    const t = r.table('dashboards');
    await all(t.indexCreate('AccountIdSlug', (d) => [d('AccountId'), d('Slug')]));
    await all(t.indexCreate('AccountId', (d) => [d('AccountId')]));
    await all(t.indexWait());
    await all(t.insert([
      { id: 'd1', AccountId: 1, Slug: 'sales', Title: 'Sales Report' },
      { id: 'd2', AccountId: 1, Slug: 'sales', Title: 'Sales (copy)' },
      { id: 'd3', AccountId: 1, Slug: 'ops', Title: 'Operations' },
      { id: 'd4', AccountId: 2, Slug: 'sales', Title: 'Other sales' },
    ]));
  });

  test('get_all with array keys finds exactly the rows with that index value', async () => {
    const t = r.table('dashboards');
    const cases = [
      [[1, 'sales'], 'AccountIdSlug', ['d1', 'd2']],
      [[2, 'sales'], 'AccountIdSlug', ['d4']],
      [[3, 'sales'], 'AccountIdSlug', []],
      [[1], 'AccountId', ['d1', 'd2', 'd3']],
      [1, 'AccountId', []],  // a bare value is not the one-element array
    ];
    for (const [key, index, ids] of cases) {
      const rows = await all(t.getAll(key, { index }));
      assert.deepEqual(rows.map((d) => d.id).sort(), ids, `${JSON.stringify(key)} on ${index}`);
    }
    const two = await all(t.getAll([1, 'ops'], [2, 'sales'], { index: 'AccountIdSlug' }));
    assert.deepEqual(two.map((d) => d.id).sort(), ['d3', 'd4']);
    assert.deepEqual((await all(t.getAll('d3', 'd4'))).map((d) => d.id).sort(), ['d3', 'd4']);
  });

  test('indexes follow every write: update, replace and delete', async () => {
    const t = r.table('dashboards');
    await all(t.get('d3').update({ Slug: 'operations' }));
    assert.deepEqual(await all(t.getAll([1, 'ops'], { index: 'AccountIdSlug' })), []);
    assert.deepEqual((await all(t.getAll([1, 'operations'], { index: 'AccountIdSlug' }))).map((d) => d.id), ['d3']);
    await all(t.get('d3').replace({ id: 'd3', AccountId: 2, Slug: 'ops', Title: 'Operations' }));
    assert.deepEqual((await all(t.getAll([2], { index: 'AccountId' }))).map((d) => d.id).sort(), ['d3', 'd4']);
    await all(t.get('d3').delete());
    assert.deepEqual((await all(t.getAll([2], { index: 'AccountId' }))).map((d) => d.id), ['d4']);
    await all(t.insert({ id: 'd3', AccountId: 1, Slug: 'ops', Title: 'Operations' }));
  });

  test('between selects a key range of an index', async () => {
    const t = r.table('dashboards');
    const ids = async (q) => (await all(q)).map((d) => d.id).sort();
    assert.deepEqual(await ids(t.between([1, r.minval], [1, r.maxval], { index: 'AccountIdSlug' })), ['d1', 'd2', 'd3']);
    assert.deepEqual(await ids(t.between([1, 'ops'], [1, 'sales'], { index: 'AccountIdSlug' })), ['d3']);
    assert.deepEqual(await ids(t.between('d2', 'd4', { rightBound: 'closed' })), ['d2', 'd3', 'd4']);
  });

  test('a multi index lists a row under each element', async () => {
    await all(r.tableCreate('tagged'));
    const t = r.table('tagged');
    await all(t.indexCreate('tags', { multi: true }));
    await all(t.indexWait('tags'));
    await all(t.insert([{ id: 1, tags: ['a', 'b'] }, { id: 2, tags: ['b', 'c'] }, { id: 3, tags: [] }]));
    assert.deepEqual((await all(t.getAll('b', { index: 'tags' }))).map((d) => d.id).sort(), [1, 2]);
    assert.deepEqual((await all(t.getAll('c', { index: 'tags' }))).map((d) => d.id), [2]);
    await all(t.get(2).update({ tags: ['a'] }));
    assert.deepEqual((await all(t.getAll('c', { index: 'tags' }))), []);
    assert.deepEqual((await all(t.getAll('a', { index: 'tags' }))).map((d) => d.id).sort(), [1, 2]);
  });

  test('filter with match keeps the matching titles of one account', async () => {
    const t = r.table('dashboards');
    const search = async (pattern) => (await all(t.getAll([1], { index: 'AccountId' })
      .filter((d) => d('Title').match(pattern)))).map((d) => d.id).sort();
    assert.deepEqual(await search('(?i)sales'), ['d1', 'd2']);
    assert.deepEqual(await search('\\(copy\\)'), ['d2']);
    assert.deepEqual(await search('^Oper'), ['d3']);
    assert.deepEqual(await search(''), ['d1', 'd2', 'd3']);
    assert.deepEqual(await search('nothing-like-it'), []);
  });

  test('match returns the matched span and groups, or null', async () => {
    assert.deepEqual(await all(r.expr('say hello there').match('h(e)(x)?llo')), {
      str: 'hello', start: 4, end: 9,
      groups: [{ str: 'e', start: 5, end: 6 }, null],
    });
    assert.equal(await all(r.expr('abc').match('z')), null);
    const e = await failure(r.expr('abc').match('(unclosed'));
    assert.equal(e.name, 'ReqlQueryLogicError');
    assert.match(e.msg, /^Error in regexp `\(unclosed` \(portion `\(unclosed`\): missing \)/);
  });

  test('order_by sorts by fields, functions and indexes', async () => {
    const t = r.table('dashboards');
    const ids = (rows) => rows.map((d) => d.id);
    assert.deepEqual(ids(await all(t.orderBy('Title'))), ['d3', 'd4', 'd2', 'd1']);
    assert.deepEqual(ids(await all(t.orderBy(r.desc('AccountId'), 'id'))), ['d4', 'd1', 'd2', 'd3']);
    assert.deepEqual(ids(await all(t.orderBy({ index: 'AccountIdSlug' }))), ['d3', 'd1', 'd2', 'd4']);
    assert.deepEqual(ids(await all(t.orderBy({ index: r.desc('AccountIdSlug') }))), ['d4', 'd2', 'd1', 'd3']);
    assert.deepEqual(ids(await all(t.orderBy({ index: 'id' }).limit(2))), ['d1', 'd2']);
    // The primary key as the index, descending: read, limited, and under a further sort.
    assert.deepEqual(ids(await all(t.orderBy({ index: r.desc('id') }))), ['d4', 'd3', 'd2', 'd1']);
    assert.deepEqual(ids(await all(t.orderBy({ index: r.desc('id') }).limit(2))), ['d4', 'd3']);
    assert.deepEqual(ids(await all(t.orderBy(r.desc('AccountId'), { index: r.desc('id') }))), ['d4', 'd3', 'd2', 'd1']);
    assert.deepEqual(await all(t.orderBy((d) => d('Title').count()).limit(1)('id')), ['d3']);
  });
});

describe('atomic counters', () => {
  test('concurrent increments from many connections each get a distinct value', async () => {
    await all(r.tableCreate('master'));
    await all(r.table('master').insert({ id: 'ids', NextAccountId: 0 }));
    const increments = 200;
    const values = await onEach('concurrent increments', async (port) => {
      const conns = await Promise.all(Array.from({ length: 8 }, () => r.connect({ host: '127.0.0.1', port })));
      const got = await Promise.all(Array.from({ length: increments }, async (_, i) => {
        const res = await r.table('master').get('ids')
          .update({ NextAccountId: r.row('NextAccountId').add(1) }, { returnChanges: true })
          .run(conns[i % conns.length]);
        assert.equal(res.replaced, 1);
        const [change] = res.changes;
        assert.equal(change.new_val.NextAccountId, change.old_val.NextAccountId + 1);
        return change.new_val.NextAccountId;
      }));
      await Promise.all(conns.map((c) => c.close()));
      return got.sort((a, b) => a - b);
    });
    assert.deepEqual(values, Array.from({ length: increments }, (_, i) => i + 1));
    assert.deepEqual(await all(r.table('master').get('ids')), { id: 'ids', NextAccountId: increments });
  });

  test('an increment of a missing counter row returns no new value', async () => {
    const res = await all(r.table('master').get('none')
      .update({ NextAccountId: r.row('NextAccountId').add(1) }, { returnChanges: true }));
    assert.equal(res.skipped, 1);
    assert.deepEqual(res.changes, []);
  });
});

describe('cursors', () => {
  before(async () => {
    await all(r.tableCreate('many'));
    const rows = Array.from({ length: 2500 }, (_, i) => ({ id: i, pad: 'x'.repeat(600) }));
    const res = await all(r.table('many').insert(rows));
    assert.equal(res.inserted, 2500);
  });

  test('a stream spread over many batches arrives whole', async () => {
    for (const opts of [{}, { maxBatchRows: 7 }]) {
      const rows = await all(r.table('many'), opts);
      assert.equal(rows.length, 2500);
      assert.deepEqual(rows.map((d) => d.id).sort((a, b) => a - b), Array.from({ length: 2500 }, (_, i) => i));
    }
  });

  test('a cursor closed part-way stops its stream and the connection goes on', async () => {
    const distinct = await onEach('a cursor closed part-way', async (port) => {
      const c = await r.connect({ host: '127.0.0.1', port });
      const cursor = await r.table('many').run(c, { maxBatchRows: 10 });
      const first = [];
      for (let i = 0; i < 25; i++) first.push(await cursor.next());
      await cursor.close();
      const count = await r.table('many').count().run(c);
      await c.close();
      return [new Set(first.map((d) => d.id)).size, count];
    });
    assert.deepEqual(distinct, [25, 2500]);
  });

  test('noreply writes are done once noreply_wait returns', async () => {
    await onEach('noreply writes', async (port) => {
      const c = await r.connect({ host: '127.0.0.1', port });
      for (let i = 0; i < 50; i++) {
        r.table('many').insert({ id: `nr-${i}` }).run(c, { noreply: true });
      }
      await c.noreplyWait();
      await c.close();
    });
    assert.equal(await all(r.table('many').filter((d) => d('id').typeOf().eq('STRING')).count()), 50);
  });
});

describe('the language around the store\'s terms', () => {
  const cases = [
    ['arithmetic', r.expr(7).add(3).mul(2).sub(4).div(8), 2],
    ['string and array add', r.expr(['a']).add(['b']).append(r.expr('c').add('d')), ['a', 'b', 'cd']],
    ['comparison chains', r.expr([r.eq(1, 1, 1), r.lt(1, 2, 3), r.lt(1, 3, 2), r.ne(1, 2), r.ge(2, 2)]), [true, true, false, true, true]],
    ['logic', r.expr([r.and(true, 1), r.or(false, null), r.not(null), r.expr(false).or('x')]), [1, null, true, 'x']],
    ['branch', r.branch(r.expr(0), 'zero is true', 'false'), 'zero is true'],
    ['branch on null', r.branch(null, 'a', 'b'), 'b'],
    ['do', r.expr(5).do((x) => x.mul(x)), 25],
    ['r.row in do', r.expr({ a: 3 }).do(r.row('a').add(1)), 4],
    ['default of a missing field', r.expr({}).getField('x').default('fallback'), 'fallback'],
    ['default with a function', r.expr({}).getField('x').default((err) => err.match('^No attribute').ne(null)), true],
    ['nth and bracket', r.expr([10, 20, 30]).nth(-1).add(r.expr([1, 2])(0)), 31],
    ['pluck, without, merge', r.expr({ a: 1, b: { c: 2, d: 3 }, e: 4 }).pluck('a', { b: ['c'] }).merge({ f: 5 }).without('a'), { b: { c: 2 }, f: 5 }],
    ['map, filter, count, limit, skip', r.range(10).map((x) => x.mul(2)).filter((x) => x.gt(4)).skip(1).limit(3).coerceTo('array'), [8, 10, 12]],
    ['order_by on an array', r.expr([{ n: 2 }, { n: 1 }, { n: 3 }]).orderBy(r.desc('n'))('n'), [3, 2, 1]],
    ['coerce_to', r.expr([r.expr('12.5').coerceTo('number'), r.expr(3).coerceTo('string'), r.expr([['k', 1]]).coerceTo('object')]), [12.5, '3', { k: 1 }]],
    ['type_of', r.expr([r.expr(1).typeOf(), r.expr(null).typeOf(), r.now().typeOf(), r.table('docs').typeOf()]), ['NUMBER', 'NULL', 'PTYPE<TIME>', 'TABLE']],
    ['epoch_time rounds to milliseconds', r.epochTime(1.4444445).toEpochTime(), 1.444],
    ['iso8601 both ways', r.ISO8601('2013-07-30T01:21:36.68Z').toISO8601(), '2013-07-30T01:21:36.680+00:00'],
    ['iso8601 with an offset', r.ISO8601('2013-07-30T03:21:36+02:00').toEpochTime(), 1375147296],
    ['time arithmetic', r.epochTime(100).add(50).sub(r.epochTime(20)), 130],
    ['for_each sums its writes', r.expr([1, 2, 3]).forEach((i) => r.table('docs').insert({ id: r.expr('fe-').add(i.coerceTo('string')) })), { deleted: 0, errors: 0, inserted: 3, replaced: 0, skipped: 0, unchanged: 0 }],
    ['binary', r.expr([r.expr('hi').coerceTo('binary').count(), r.binary(Buffer.from('abc')).coerceTo('string')]), [2, 'abc']],
    ['keys', r.expr({ b: 1, a: 2 }).keys(), ['a', 'b']],
    ['uuid', r.uuid().match('^[0-9a-f-]{36}$').ne(null), true],
  ];
  for (const [name, query, expected] of cases) {
    test(name, async () => {
      assert.deepEqual(await all(query), expected);
    });
  }

  test('now is one time for the whole query', async () => {
    const [a, b] = await all(r.expr([r.now(), r.now()]));
    assert.ok(a instanceof Date);
    assert.equal(a.getTime(), b.getTime());
    assert.ok(Math.abs(a.getTime() - Date.now()) < 60000);
  });
});

describe('error texts', () => {
  before(async () => {
    await all(r.tableCreate('tbl'));
    await all(r.table('tbl').indexCreate('ai'));
    await all(r.table('tbl').insert({ id: 1, k: 'v' }));
  });

  const cases = [
    ['db_create of an existing db', () => r.dbCreate('test'), 'ReqlOpFailedError', 'Database `test` already exists.'],
    ['db_create of rethinkdb', () => r.dbCreate('rethinkdb'), 'ReqlOpFailedError', 'Database `rethinkdb` already exists.'],
    ['db_drop of a missing db', () => r.dbDrop('missing'), 'ReqlOpFailedError', 'Database `missing` does not exist.'],
    ['use of a missing db', () => r.db('missing').tableList(), 'ReqlOpFailedError', 'Database `missing` does not exist.'],
    ['table_create of an existing table', () => r.tableCreate('tbl'), 'ReqlOpFailedError', 'Table `test.tbl` already exists.'],
    ['use of a missing table', () => r.table('missing'), 'ReqlOpFailedError', 'Table `test.missing` does not exist.'],
    ['table_drop of a missing table', () => r.tableDrop('missing'), 'ReqlOpFailedError', 'Table `test.missing` does not exist.'],
    ['index_create of an existing index', () => r.table('tbl').indexCreate('ai'), 'ReqlOpFailedError', 'Index `ai` already exists on table `test.tbl`.'],
    ['index_drop of a missing index', () => r.table('tbl').indexDrop('x'), 'ReqlOpFailedError', 'Index `x` does not exist on table `test.tbl`.'],
    ['index_wait on a missing index', () => r.table('tbl').indexWait('x'), 'ReqlOpFailedError', 'Index `x` was not found on table `test.tbl`.'],
    ['index_status on a missing index', () => r.table('tbl').indexStatus('x'), 'ReqlOpFailedError', 'Index `x` was not found on table `test.tbl`.'],
    ['get_all on a missing index', () => r.table('tbl').getAll(1, { index: 'x' }), 'ReqlOpFailedError', 'Index `x` was not found on table `test.tbl`.'],
    ['an index named after the primary key', () => r.table('tbl').indexCreate('id'), 'ReqlQueryLogicError', 'Index name conflict: `id` is the name of the primary key.'],
    ['an invalid table name', () => r.tableCreate('a b'), 'ReqlQueryLogicError', 'Table name `a b` invalid (Use A-Z, a-z, 0-9, _ and - only).'],
    ['an invalid database name', () => r.dbCreate('a-b!'), 'ReqlQueryLogicError', 'Database name `a-b!` invalid (Use A-Z, a-z, 0-9, _ and - only).'],
    ['r.error', () => r.error('boom'), 'ReqlUserError', 'boom'],
    ['upsert is not an optarg of 2.4', () => r.table('tbl').insert({ id: 9 }, { upsert: true }), 'ReqlServerCompileError', 'Unrecognized optional argument `upsert`.'],
    ['return_vals is obsolete', () => r.table('tbl').get(1).update({ k: 'changed' }, { return_vals: true }), 'ReqlQueryLogicError', 'Error: encountered obsolete optarg `return_vals`.  Use `return_changes` instead.'],
    ['a bad conflict option', () => r.table('tbl').insert({ id: 9 }, { conflict: 'merge' }), 'ReqlQueryLogicError', 'Conflict option `merge` unrecognized (options are "error", "replace" and "update").'],
    ['a bad durability', () => r.table('tbl').insert({ id: 9 }, { durability: 'medium' }), 'ReqlQueryLogicError', 'Durability option `medium` unrecognized (options are "hard" and "soft").'],
    ['a missing field', () => r.table('tbl').get(1)('nope'), 'ReqlNonExistenceError', 'No attribute `nope` in object:\n{\n\t"id":\t1,\n\t"k":\t"v"\n}'],
    ['nth past the end', () => r.expr([1, 2]).nth(5), 'ReqlNonExistenceError', 'Index out of bounds: 5'],
    ['a null key', () => r.table('tbl').getAll(null), 'ReqlNonExistenceError', 'Keys cannot be NULL.'],
    ['r.row outside a function', () => r.row('x'), 'ReqlServerCompileError', 'r.row is not defined in this context.'],
    ['r.row in nested functions', () => r.expr([1]).map(r.expr([2]).map(r.row)), 'ReqlServerCompileError', 'Cannot use r.row in nested queries.  Use functions instead.'],
    ['an unknown global optarg', () => r.expr(1), 'ReqlServerCompileError', 'Unrecognized global optional argument `bogus_option`.', { bogusOption: 1 }],
    ['a write nested in map', () => r.expr([1]).map(() => r.table('tbl').insert({})), 'ReqlServerCompileError', 'Cannot nest writes or meta ops in stream operations.  Use FOR_EACH instead.'],
    ['division by zero', () => r.expr(1).div(0), 'ReqlQueryLogicError', 'Cannot divide by zero.'],
    ['a type error', () => r.expr(1).add('a'), 'ReqlQueryLogicError', 'Expected type NUMBER but found STRING.'],
  ];
  for (const [name, query, type, message, opts] of cases) {
    test(name, async () => {
      const e = await failure(query(), opts);
      assert.equal(e.name, type, e.message);
      assert.equal(e.msg, message);
    });
  }

  test('return_vals writes nothing', async () => {
    assert.deepEqual(await all(r.table('tbl').get(1)), { id: 1, k: 'v' });
  });
});

describe('persistence', () => {
  test('databases, tables, indexes and documents outlive a restart', async () => {
    await all(r.dbCreate('keep'));
    await all(r.db('keep').tableCreate('t', { primaryKey: 'key' }));
    await all(r.db('keep').table('t').indexCreate('pair', (d) => [d('a'), d('b')]));
    await all(r.db('keep').table('t').indexWait('pair'));
    await all(r.db('keep').table('t').insert([{ key: 'k1', a: 1, b: 'x', when: new Date(86400000) }, { key: 'k2', a: 2, b: 'y' }]));
    await conn.close();
    await server.restart('SIGTERM');
    conn = await r.connect({ host: '127.0.0.1', port: server.port });
    if (pair) pair.doc.conn = conn;
    assert.ok((await all(r.dbList())).includes('keep'));
    assert.deepEqual(await all(r.db('keep').table('t').indexList()), ['pair']);
    const [row] = await all(r.db('keep').table('t').getAll([1, 'x'], { index: 'pair' }));
    assert.deepEqual(row, { key: 'k1', a: 1, b: 'x', when: new Date(86400000) });
    await all(r.db('keep').table('t').insert({ key: 'k3', a: 1, b: 'x' }));
    assert.equal((await all(r.db('keep').table('t').getAll([1, 'x'], { index: 'pair' }))).length, 2);
  });
});
