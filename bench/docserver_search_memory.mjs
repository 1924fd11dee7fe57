// Search memory: the document server's resident memory while 30 clients at
// once search one account that holds a few huge dashboards, and after, once
// the searches are done. The search is the web server's own query: get_all
// on "AccountId", then a filter matching "Title".
//
//   DOCSERVER_BIN=build/docserver node bench/docserver_search_memory.mjs
//
// Env: SEARCH_HUGE (number of huge dashboards, 4), SEARCH_HUGE_MB (size of
// each, 16), SEARCH_CLIENTS (30), SEARCH_ROUNDS (5). Starts its own server
// over a temporary directory and stops it by PID.
import fs from 'node:fs';
import r from 'rethinkdb';
import { DocServer } from '../tests/node/docserver_helper.mjs';

const huge = Number(process.env.SEARCH_HUGE ?? 4);
const hugeMb = Number(process.env.SEARCH_HUGE_MB ?? 16);
const clients = Number(process.env.SEARCH_CLIENTS ?? 30);
const rounds = Number(process.env.SEARCH_ROUNDS ?? 5);

const rssKb = (pid) => {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
};
const sleep = (ms) => new Promise((res) => setTimeout(res, ms));

const server = new DocServer();
await server.start();
const pid = server.child.pid;
const conn = await r.connect({ host: '127.0.0.1', port: server.port });
try {
  await r.db('test').tableCreate('dashboards').run(conn);
  await r.db('test').table('dashboards')
    .indexCreate('AccountId', (d) => [d('AccountId')]).run(conn);
  await r.db('test').table('dashboards').indexWait().run(conn);
  // A huge dashboard: many panels of text, as a big Markdown-heavy board.
  const panel = { type: 'markdown', text: 'x'.repeat(1000), options: { a: 1, b: [1, 2, 3] } };
  const panels = Array.from({ length: Math.round((hugeMb * 1024 * 1024) / 1060) }, () => panel);
  for (let i = 0; i < huge; i++) {
    await r.db('test').table('dashboards').insert({
      id: `huge-${i}`, AccountId: 1, Title: `Huge board ${i}`, Slug: `huge-board-${i}`,
      Data: { panels },
    }).run(conn, { durability: 'soft' });
  }
  await r.db('test').table('dashboards').insert({
    id: 'other', AccountId: 2, Title: 'Sales of another', Slug: 'sales-of-another', Data: {},
  }).run(conn);
  for (let i = 0; i < 50; i++) {
    await r.db('test').table('dashboards').insert({
      id: `small-${i}`, AccountId: 1, Title: `Sales ${i}`, Slug: `sales-${i}`, Data: { panels: [] },
    }).run(conn);
  }
  await sleep(500);
  const before = rssKb(pid);
  let peak = before;
  const sampler = setInterval(() => { peak = Math.max(peak, rssKb(pid)); }, 20);
  const conns = await Promise.all(Array.from({ length: clients },
    () => r.connect({ host: '127.0.0.1', port: server.port })));
  const search = (c) => r.db('test').table('dashboards').getAll([1], { index: 'AccountId' })
    .filter((row) => row('Title').match('(?i)sales')).run(c).then((cur) => cur.toArray());
  // Meanwhile another account's search, one after another: how long it waits.
  const other = await r.connect({ host: '127.0.0.1', port: server.port });
  let searching = true;
  const otherWaits = [];
  const otherLoop = (async () => {
    while (searching) {
      const s0 = process.hrtime.bigint();
      await r.db('test').table('dashboards').getAll([2], { index: 'AccountId' })
        .filter((row) => row('Title').match('(?i)sales')).run(other).then((cur) => cur.toArray());
      otherWaits.push(Number(process.hrtime.bigint() - s0) / 1e6);
    }
  })();
  const t0 = process.hrtime.bigint();
  let hits = 0;
  for (let k = 0; k < rounds; k++) {
    const res = await Promise.all(conns.map(search));
    hits += res.reduce((n, rows) => n + rows.length, 0);
  }
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  searching = false;
  await otherLoop;
  await other.close();
  otherWaits.sort((a, b) => a - b);
  clearInterval(sampler);
  await Promise.all(conns.map((c) => c.close()));
  await sleep(2000);
  const after = rssKb(pid);
  console.log(`documents: ${huge} x ${hugeMb} MB + 50 small; ${clients} clients x ${rounds} rounds`);
  console.log(`searches: ${clients * rounds} in ${ms.toFixed(0)} ms (${hits} hits)`);
  console.log(`another account's search meanwhile: ${otherWaits.length} runs, median ` +
    `${otherWaits[otherWaits.length >> 1].toFixed(1)} ms, max ${otherWaits.at(-1).toFixed(1)} ms`);
  console.log(`RSS before ${(before / 1024).toFixed(1)} MB, peak ${(peak / 1024).toFixed(1)} MB, ` +
    `2 s after ${(after / 1024).toFixed(1)} MB`);
} finally {
  await conn.close();
  await server.dispose();
}
