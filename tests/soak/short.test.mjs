// The soak and fault runs in short, seconds each: the same checks as
// `make soak` and `make faults`, on fewer connections, shorter outages and
// a shorter deadline. Memory growth over minutes is the long soak's alone,
// and so is the full disk, which needs a tmpfs mounted as root. The other
// fault runs (held and chunked bodies, big saves, silent connections to the
// document server, render bombs, login bursts) run here at full size: each
// takes seconds.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {faults, soak} from './harness.mjs';

function held(report) {
  assert.deepEqual(report.failures, [], JSON.stringify(report));
}

test('mixed traffic: every answer as expected, every acknowledged save read back, live views and links', async () => {
  const report = await soak({seconds: 5, connections: 64, users: 8, memoryCheck: false});
  held(report);
  assert.ok(report.saves > 0 && report.requests > report.saves, JSON.stringify(report));
  // The traffic held each of the newer kinds, answered as it should be.
  const answered = (kind, status) => report.kinds[kind]?.statuses[status] > 0;
  for (const kind of ['query', 'names', 'share', 'sharequery', 'sharepage', 'live']) assert.ok(answered(kind, 200), kind);
  assert.ok(answered('share-revoked', 404) && answered('sharequery-revoked', 404), JSON.stringify(report.shares));
  assert.equal(report.live.streams, 64 + 4);
  assert.ok(report.live.savedPerListener.min > 0 && report.live.events.revoked === 1, JSON.stringify(report.live));
});

test('the document server killed and stalled under load: answered, back within 2 s, nothing lost', async () => {
  // The stall outlasts the deadline: only the database calls' own deadline
  // (5 s) keeps the answers in time. The deadline stays above a render's own
  // time limit (10 s), which a render on a small, busy machine may use up.
  const reports = await faults({seconds: 5, only: ['kill', 'stop'], outageMs: 1500, stallMs: 12000,
                                deadlineMs: 11000});
  assert.equal(reports.length, 2);
  for (const r of reports) {
    held(r);
    assert.ok(r.recoverSeconds !== null && r.saves > 0, JSON.stringify(r));
  }
});

test('idle and slow connections beside normal clients', async () => {
  const [report] = await faults({seconds: 3, only: ['idle'], idle: 300, slow: 300});
  held(report);
});

test('held bodies: 300 connections each sending nearly 10 MiB leave memory bounded', async () => {
  const [report] = await faults({only: ['bodies']});
  held(report);
});

test('held chunked bodies: 100 open chunked bodies to the login stay within the body budget', async () => {
  const [report] = await faults({only: ['chunked']});
  held(report);
});

test('big saves: forty 4 MB dashboards leave the idle server near where it started', async () => {
  const [report] = await faults({only: ['saves']});
  held(report);
});

test('silent connections to the document server, beyond its descriptors, lock nobody out', async () => {
  const [report] = await faults({only: ['docidle']});
  held(report);
});

test('render bombs: eight pages allocating without end fail their renders within the memory bound', async () => {
  const [report] = await faults({only: ['render']});
  held(report);
});

test('login brute force: a burst of wrong passwords is held back, the right one with it', async () => {
  const [report] = await faults({only: ['logins']});
  held(report);
});
