// The document server side by side with a real RethinkDB: every query runs
// on both, and their answers (values, error types and messages, write
// counters, returned changes) must be the same.
//
// What differs by nature and not by fault is put aside before comparing:
// generated UUIDs, the current time, the server's name and id, the bytes a
// server stores for an index function and its text of it, and the order of a stream (a table
// scan has no order; an ordered query answers with an array, compared in
// order).
import assert from 'node:assert/strict';
import r from 'rethinkdb';
import { DocServer, RealServer } from './docserver_helper.mjs';

const kUuid = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const kNowWindowMs = 10 * 60 * 1000;
// Keys whose values name the server that answered.
const kServerKeys = new Set(['primary_replica', 'replicas', 'server', 'primary_replicas']);

// A plain, comparable form of an answer.
export function canonical(value, key = null) {
  if (value === null || value === undefined) return value ?? null;
  if (Buffer.isBuffer(value)) return key === 'function' ? '<index function>' : { $binary: value.toString('base64') };
  if (value instanceof Date) {
    return Math.abs(value.getTime() - Date.now()) < kNowWindowMs ? '<now>' : { $time: value.getTime() };
  }
  if (typeof value === 'string') {
    // How a server prints an index function back is its own.
    if (key === 'query' && value.startsWith('indexCreate(')) return '<index query>';
    return kUuid.test(value) ? '<uuid>' : value;
  }
  if (Array.isArray(value)) {
    if (kServerKeys.has(key)) return '<server>';
    return value.map((v) => canonical(v, key === 'generated_keys' ? key : null));
  }
  if (typeof value === 'object') {
    if (value.$reql_type$ === 'TIME' && Math.abs(value.epoch_time * 1000 - Date.now()) < kNowWindowMs) {
      return '<now>';
    }
    const out = {};
    for (const k of Object.keys(value).sort()) {
      out[k] = kServerKeys.has(k) ? '<server>' : canonical(value[k], k);
    }
    return out;
  }
  return value;
}

// An answer as { value } or { error: { name, msg } }, with a stream's rows
// in a fixed order unless the stream's own order counts.
export async function answer(query, conn, opts = {}, { ordered = false } = {}) {
  try {
    let result = await query.run(conn, opts);
    let stream = false;
    if (result && typeof result.toArray === 'function') {
      result = await result.toArray();
      stream = true;
    }
    if (Array.isArray(result)) result = [...result];
    let value = canonical(result);
    if (stream && !ordered) value = value.map((v) => [JSON.stringify(v), v]).sort(([a], [b]) => (a < b ? -1 : a > b ? 1 : 0)).map(([, v]) => v);
    return { value, raw: result };
  } catch (e) {
    if (!e || typeof e.msg !== 'string') throw e;
    return { error: { name: e.name, msg: e.msg }, raw: e };
  }
}

// Throws an assertion naming the query when the two answers differ.
export function assertSame(what, real, doc) {
  const strip = ({ raw, ...rest }) => rest;
  assert.deepEqual(strip(doc), strip(real),
    `the document server and RethinkDB differ on ${what}\n` +
    `  RethinkDB:       ${JSON.stringify(strip(real))}\n` +
    `  document server: ${JSON.stringify(strip(doc))}`);
}

// The two servers, each with a connection.
export class ServerPair {
  constructor() {
    this.doc = { server: new DocServer(), conn: null };
    this.real = { server: new RealServer(), conn: null };
  }

  async start() {
    await Promise.all([this.doc.server.start(), this.real.server.start()]);
    await this.reconnect();
    return this;
  }

  async reconnect() {
    for (const side of [this.doc, this.real]) {
      if (side.conn) await side.conn.close();
      side.conn = await r.connect({ host: '127.0.0.1', port: side.server.port });
    }
  }

  // Runs the query on both and compares; the document server's answer (or
  // error) is the result.
  async run(query, opts = {}) {
    const real = await answer(query, this.real.conn, opts);
    const doc = await answer(query, this.doc.conn, opts);
    assertSame(String(query), real, doc);
    if (doc.error) throw doc.raw;
    return doc.raw;
  }

  async dispose() {
    for (const side of [this.doc, this.real]) {
      if (side.conn) await side.conn.close().catch(() => {});
      side.conn = null;
    }
    await Promise.all([this.doc.server.dispose(), this.real.server.dispose()]);
  }
}
