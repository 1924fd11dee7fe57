// The soak and fault runs. Each scenario starts a stack of its own, drives
// it, and answers a report: its figures and the list of checks that failed
// (empty when everything held).
//
//   node tests/soak/harness.mjs soak [--seconds 600] [--connections 256] [--mix login=0,render=2]
//   node tests/soak/harness.mjs faults [--seconds 20] [--only kill,stop,disk,idle,bodies,chunked,render,logins,docidle]
//
// BUILD names the build directory (default build). The exit status is 0
// when every check held, 1 otherwise; the report is printed as JSON lines.
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {Stack, account, login, request, rssKiB, sleep} from './stack.mjs';
import {Traffic} from './traffic.mjs';

// Every request must be answered within this; the database calls have a
// deadline of their own (5 s) well inside it.
let kDeadlineMs = Number(process.env.SOAK_DEADLINE_MS || 12000);
// The service is back this soon after the document server is.
const kRecoverSeconds = 2;

// Resident memory over a run, one sample a second: after the warm-up, its
// start, middle and end (the medians of windows of a tenth of the run, at
// least three samples, there: the allocator's swings of a fifth either way
// from one second to the next are no growth), the growth from start to end,
// and the samples themselves, thinned to about `points`, as [second, KiB].
function memoryGrowth(samples, warmupFraction, points = 60) {
  const warm = Math.max(1, Math.floor(samples.length * warmupFraction));
  const width = Math.max(3, Math.floor(samples.length / 10));
  const median = (xs) => {
    const sorted = [...xs].sort((a, b) => a - b);
    return sorted.length ? sorted[Math.floor(sorted.length / 2)] : 0;
  };
  const base = median(samples.slice(warm, warm + width));
  const mid = Math.floor((warm + samples.length - width) / 2);
  const middle = median(samples.slice(mid, mid + width));
  const end = median(samples.slice(-width));
  const every = Math.max(1, Math.ceil(samples.length / points));
  const series = samples.map((kib, i) => [i + 1, kib]).filter(([t]) => t % every === 0 || t === samples.length);
  return {start: base, middle, end, growth: base ? (end - base) / base : 0, series};
}

async function withStack(options, body) {
  const stack = await new Stack(options).start();
  try {
    return await body(stack);
  } finally {
    await stack.stop();
  }
}

// ---- Soak: mixed traffic for a long while.

// Beside the requests: `listeners` live views held open, `shares` links
// loaded (one revoked half-way), and queries to a Prometheus that scrapes
// the server.
export async function soak({seconds = 600, connections = 256, users = 32, listeners = 64, shares = 4,
                            memoryCheck = true, weights = {}} = {}) {
  return withStack({prometheus: true}, async (stack) => {
    const traffic = new Traffic(stack, {connections, users, deadlineMs: kDeadlineMs, weights, listeners, shares});
    await traffic.prepare();
    const samples = {web: [], db: []};
    const started = Date.now();
    const running = traffic.run();
    let revoking = null;
    while (Date.now() - started < seconds * 1000 && stack.running()) {
      await sleep(1000);
      const m = stack.memory();
      samples.web.push(m.web);
      samples.db.push(m.db);
      if (!revoking && Date.now() - started >= seconds * 500) revoking = traffic.revokeShare();
    }
    await revoking;
    await traffic.stop();
    await running;
    // Queries before Prometheus's first scrape find no series, which is no
    // error; the check that it scraped comes now.
    const scrapeError = await stack.prometheusScraped;
    const crashed = !stack.running();
    const final = crashed ? null : await traffic.finalChecks();
    await traffic.closeListeners();
    const verified = crashed ? {checked: 0, lost: ['not checked: a server is down']} : await traffic.verify();
    const web = memoryGrowth(samples.web, 0.25);
    const db = memoryGrowth(samples.db, 0.25);
    const live = traffic.liveSummary();
    const revoked = traffic.shares[0];
    const shareChecks = {...traffic.shareChecks, links: traffic.shares.length,
                         revokedStreamEndedMs: revoked?.revokedAt && revoked.listener?.revokedEventAt
                           ? revoked.listener.revokedEventAt - revoked.revokedAt : null,
                         stillServedAtEnd: final?.linksStillServed ?? null};
    const failures = [];
    if (crashed) failures.push('a server ended during the run');
    if (scrapeError) failures.push(String(scrapeError.message || scrapeError));
    if (traffic.unanswered) failures.push(`${traffic.unanswered} requests unanswered within ${kDeadlineMs} ms`);
    if (traffic.unexpectedCount) {
      failures.push(`${traffic.unexpectedCount} unexpected answers: ${traffic.unexpected.slice(0, 5).join('; ')}`);
    }
    if (final) {
      if (final.withoutSaves) failures.push(`${final.withoutSaves} of ${final.listeners} live views saw no save during the run`);
      if (final.missedLastSave) {
        failures.push(`${final.missedLastSave} of ${final.listeners} live views did not see their account's last save`);
      }
      if (final.scrapedUp !== 1) failures.push(`the data source did not show the server scraped (up: ${final.scrapedUp})`);
      if (final.linksStillServed !== traffic.shares.length - (revoked ? 1 : 0)) {
        failures.push(`only ${final.linksStillServed} of the ${traffic.shares.length - 1} links not revoked work at the end`);
      }
    }
    if (revoked) {
      if (shareChecks.revokeStatus !== 200) failures.push(`revoking a link answered ${shareChecks.revokeStatus}`);
      if (shareChecks.deadAtOnce !== 404) failures.push(`a revoked link answered ${shareChecks.deadAtOnce} right after`);
      if (shareChecks.servedAfterRevoke) failures.push(`a revoked link was served ${shareChecks.servedAfterRevoke} times`);
      // Its open page is told within a second or so.
      if (shareChecks.revokedStreamEndedMs === null || shareChecks.revokedStreamEndedMs > 3000) {
        failures.push(`the revoked link's stream ${shareChecks.revokedStreamEndedMs === null ? 'was never told'
                      : `was told after ${shareChecks.revokedStreamEndedMs} ms`}`);
      }
    }
    if (verified.lost.length) {
      failures.push(`${verified.lost.length} of ${verified.checked} acknowledged saves not read back: ` +
                    verified.lost.slice(0, 3).join('; '));
    }
    if (memoryCheck) {
      if (web.growth > 0.1) failures.push(`web server memory grew ${(web.growth * 100).toFixed(1)}%`);
      if (db.growth > 0.1) failures.push(`document server memory grew ${(db.growth * 100).toFixed(1)}%`);
    }
    const renderErrors = stack.renderErrors().slice(0, 3);
    return {
      scenario: 'soak',
      renderErrors,
      seconds,
      connections,
      requests: traffic.requests(),
      unanswered: traffic.unanswered,
      unexpected: traffic.unexpectedCount,
      perSecond: Math.round(traffic.requests() / seconds),
      kinds: traffic.summary(),
      saves: verified.checked,
      live: {...live, ...(final ? {missedLastSave: final.missedLastSave, withoutSaves: final.withoutSaves} : {})},
      shares: shareChecks,
      dataSource: {prometheus: stack.prometheusUrl, scrapedUp: final?.scrapedUp ?? null},
      memoryKiB: {web, db},
      failures,
    };
  });
}

// ---- Faults.

// The document server killed outright, then started again on its files.
async function docserverKilled(stack, traffic, {outageMs}) {
  const before = stack.db.pid;
  traffic.expectOk = false;
  stack.db.kill('SIGKILL');
  await sleep(outageMs);
  await stack.startDocserver();
  const back = Date.now();
  return {back, note: `docserver ${before} killed, ${stack.db.pid} started after ${outageMs} ms`};
}

// The document server stopped (SIGSTOP): connections stay open and nothing
// answers; then it goes on (SIGCONT).
async function docserverStalled(stack, traffic, {outageMs}) {
  traffic.expectOk = false;
  process.kill(stack.db.pid, 'SIGSTOP');
  await sleep(outageMs);
  process.kill(stack.db.pid, 'SIGCONT');
  const back = Date.now();
  return {back, note: `docserver stopped for ${outageMs} ms`};
}

async function underLoad(name, fault, {seconds, connections = 64, outageMs}) {
  return withStack({}, async (stack) => {
    const traffic = new Traffic(stack, {connections, users: 8, deadlineMs: kDeadlineMs});
    await traffic.prepare();
    const running = traffic.run();
    const lead = Math.max(1000, (seconds * 1000 - outageMs) / 2);
    await sleep(lead);
    const mark = traffic.requests();
    const {back, note} = await fault(stack, traffic, {outageMs});
    await sleep(Math.max(lead, (kRecoverSeconds + 1) * 1000));
    await traffic.stop();
    await running;
    const recovered = traffic.recoveredAfter(back);
    const crashed = stack.web.exitCode !== null || stack.web.signalCode !== null;
    const verified = crashed ? {checked: 0, lost: []} : await traffic.verify();
    const failures = [];
    if (crashed) failures.push('the web server ended');
    if (traffic.unanswered) failures.push(`${traffic.unanswered} requests unanswered within ${kDeadlineMs} ms`);
    // Failed answers to requests that started once the service was due
    // back; those of the outage itself are only counted.
    const late = traffic.faultFailures.filter(([t]) => t > back + kRecoverSeconds * 1000);
    if (traffic.unexpectedCount - traffic.unanswered > 0 || late.length) {
      failures.push(`${traffic.unexpectedCount - traffic.unanswered + late.length} failed answers outside the ` +
                    `outage: ${[...traffic.unexpected, ...late.map(([, w]) => w)].slice(0, 3).join('; ')}`);
    }
    if (recovered === null || recovered > kRecoverSeconds) {
      failures.push(`service back ${recovered === null ? 'never' : `after ${recovered.toFixed(2)} s`}`);
    }
    if (verified.lost.length) failures.push(`${verified.lost.length} acknowledged saves lost: ${verified.lost[0]}`);
    return {scenario: name, note, requests: traffic.requests(), beforeFault: mark,
            duringOutage: traffic.faultFailures.length - late.length,
            renderErrors: stack.renderErrors().slice(0, 3),
            kinds: traffic.summary(), recoverSeconds: recovered, saves: verified.checked,
            memoryKiB: stack.memory(), failures};
  });
}

// The document server's disk fills up under load (a small tmpfs), and
// frees up again.
async function diskFull({seconds}) {
  if (process.getuid() !== 0) return {scenario: 'disk', skipped: 'needs root to mount a tmpfs', failures: []};
  const mount = fs.mkdtempSync('/tmp/plexora-soak-disk-');
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=24m,mode=0700', 'tmpfs', mount], {stdio: 'ignore'});
  } catch {
    fs.rmdirSync(mount);
    return {scenario: 'disk', skipped: 'cannot mount a tmpfs here', failures: []};
  }
  try {
    return await withStack({dbDir: path.join(mount, 'db')}, async (stack) => {
      const traffic = new Traffic(stack, {connections: 32, users: 4, deadlineMs: kDeadlineMs, saveSize: 20000,
                                          replace: false});
      await traffic.prepare();
      const filler = path.join(mount, 'filler');
      // Room for a few hundred saves, then none.
      const free = () => Number(execFileSync('df', ['--output=avail', '-k', mount], {encoding: 'utf8'})
                                    .split('\n')[1]);
      fs.writeFileSync(filler, Buffer.alloc(Math.max(0, free() - 3 * 1024) * 1024));
      traffic.expectOk = false;
      const running = traffic.run();
      const until = Date.now() + seconds * 1000;
      let full = false;
      while (Date.now() < until && !full) {
        await sleep(250);
        full = free() < 64;
      }
      await sleep(2000);  // full for a while, under load
      const acceptedWhileFull = traffic.acked.size;
      fs.rmSync(filler);
      // From here saves replace what they stored instead of adding to it: at
      // full speed, new 20 kB dashboards would fill the freed room again
      // within a second or two, and the disk would never be back.
      traffic.replace = true;
      const back = Date.now();
      await sleep((kRecoverSeconds + 2) * 1000);
      await traffic.stop();
      await running;
      const recovered = traffic.recoveredAfter(back);
      const failures = [];
      if (!stack.running()) failures.push('a server ended');
      if (!full) failures.push('the disk never filled up');
      if (traffic.unanswered) failures.push(`${traffic.unanswered} requests unanswered within ${kDeadlineMs} ms`);
      if (recovered === null || recovered > kRecoverSeconds) {
        failures.push(`service back ${recovered === null ? 'never' : `after ${recovered.toFixed(2)} s`}`);
      }
      const late = traffic.faultFailures.filter(([t]) => t > back + kRecoverSeconds * 1000);
      if (late.length) failures.push(`${late.length} failed answers after the space came back: ${late[0][1]}`);
      const whileFull = {};
      for (const [, what] of traffic.faultFailures) whileFull[what.slice(0, 60)] = (whileFull[what.slice(0, 60)] || 0) + 1;
      const verified = stack.running() ? await traffic.verify() : {checked: 0, lost: []};
      if (verified.lost.length) failures.push(`${verified.lost.length} acknowledged saves lost: ${verified.lost[0]}`);
      return {scenario: 'disk', requests: traffic.requests(), kinds: traffic.summary(), full, whileFull,
              savesBeforeFree: acceptedWhileFull, recoverSeconds: recovered, saves: verified.checked, failures};
    });
  } finally {
    try {
      execFileSync('umount', ['-l', mount], {stdio: 'ignore'});
    } catch {
      // left mounted: say so below
    }
    fs.rmSync(mount, {recursive: true, force: true});
  }
}

// Raw connections that hold the server: `idle` send nothing; `slow` send a
// request head a byte at a time, one byte a second.
function holdConnections(port, idle, slow) {
  const sockets = [];
  let refused = 0;
  const open = (kind) => {
    const sock = net.connect(port, '127.0.0.1');
    sock.on('error', () => refused++);
    sock.setNoDelay(true);
    if (kind === 'slow') {
      const head = 'GET /app/app.css HTTP/1.1\r\nHost: soak\r\nX-Slow: ' + 'a'.repeat(4000);
      let i = 0;
      sock.on('connect', () => {
        sock.timer = setInterval(() => {
          if (!sock.destroyed) sock.write(head[i++ % head.length]);
        }, 1000);
      });
    }
    sockets.push(sock);
  };
  for (let i = 0; i < idle; i++) open('idle');
  for (let i = 0; i < slow; i++) open('slow');
  return {
    closedByServer: () => sockets.filter((s) => s.destroyed || s.readableEnded).length,
    refused: () => refused,
    close() {
      for (const s of sockets) {
        clearInterval(s.timer);
        s.destroy();
      }
    },
  };
}

async function idleAndSlow({seconds, idle = 1000, slow = 1000}) {
  return withStack({}, async (stack) => {
    const traffic = new Traffic(stack, {connections: 32, users: 8, deadlineMs: kDeadlineMs});
    await traffic.prepare();
    const held = holdConnections(stack.port, idle, slow);
    await sleep(1000);
    const running = traffic.run();
    await sleep(seconds * 1000);
    await traffic.stop();
    await running;
    const memory = stack.memory();
    const closed = held.closedByServer();
    held.close();
    const failures = [];
    if (!stack.running()) failures.push('a server ended');
    if (traffic.unexpectedCount) {
      failures.push(`${traffic.unexpectedCount} normal requests failed: ${traffic.unexpected.slice(0, 3).join('; ')}`);
    }
    return {scenario: 'idle', idle, slow, renderErrors: stack.renderErrors().slice(0, 3), requests: traffic.requests(), kinds: traffic.summary(),
            heldClosedByServer: closed, memoryKiB: memory, failures};
  });
}

// `connections` connections that each send `head`, then the buffers
// `next(sent)` gives until it gives none, as fast as the server takes them,
// and hold the connection there. Resolves the web server's memory before
// and at its peak, whether it still runs, and the statuses it answered.
async function holdBodies(stack, connections, head, next) {
  const before = rssKiB(stack.web.pid);
  let peak = before;
  const sockets = [];
  const statuses = {};
  await Promise.all(Array.from({length: connections}, () => new Promise((resolve) => {
    const sock = net.connect(stack.port, '127.0.0.1');
    sockets.push(sock);
    let reply = '';
    sock.on('data', (d) => {
      if (sock.counted) return;
      reply += d.toString('latin1');
      const m = /^HTTP\/1\.1 (\d+)/.exec(reply);
      if (m) {
        sock.counted = true;
        statuses[m[1]] = (statuses[m[1]] || 0) + 1;
      }
    });
    sock.on('error', resolve);
    sock.on('close', resolve);
    sock.on('connect', async () => {
      sock.write(head);
      let sent = 0;
      for (let buf = next(sent); buf && !sock.destroyed; buf = next(sent)) {
        const ok = sock.write(buf);
        sent += buf.length;
        if (!ok) {
          const drained = await Promise.race([
            new Promise((r) => sock.once('drain', () => r(true))),
            sleep(3000).then(() => false),
          ]);
          if (!drained) break;  // the server reads no more: held there
        }
      }
      resolve();
    });
  })).concat((async () => {
    for (let i = 0; i < 20; i++) {
      await sleep(250);
      peak = Math.max(peak, rssKiB(stack.web.pid));
    }
  })()));
  for (let i = 0; i < 8; i++) {
    await sleep(250);
    peak = Math.max(peak, rssKiB(stack.web.pid));
  }
  const alive = stack.running();
  for (const s of sockets) s.destroy();
  return {before, peak, alive, statuses};
}

// Connections that each send nearly 10 MiB to an unknown path and hold
// the last byte back; the server's memory must stay bounded.
async function heldBodies({connections = 300, limitMiB = 256} = {}) {
  return withStack({}, async (stack) => {
    const size = 10 * 1024 * 1024 - 1;
    const chunk = Buffer.alloc(64 * 1024, 'a');
    const head = `POST /no/such/path HTTP/1.1\r\nHost: soak\r\nContent-Type: application/octet-stream\r\n` +
                 `Content-Length: ${size}\r\n\r\n`;
    // All but the last byte.
    const {before, peak, alive, statuses} = await holdBodies(
        stack, connections, head, (sent) => sent < size - 1 ? chunk.subarray(0, Math.min(chunk.length, size - 1 - sent)) : null);
    const growthMiB = (peak - before) / 1024;
    const failures = [];
    if (!alive) failures.push('the web server ended');
    if (growthMiB > limitMiB) failures.push(`web server memory grew by ${growthMiB.toFixed(0)} MiB (limit ${limitMiB})`);
    return {scenario: 'bodies', connections, memoryKiB: {before, peak}, growthMiB: Math.round(growthMiB),
            connectionsAnswered: Object.values(statuses).reduce((a, b) => a + b, 0), failures};
  });
}

// Like heldBodies, but chunked and to a route that reads its body: the
// budget must hold for bodies whose length nobody announced.
async function heldChunkedBodies({connections = 100, budgetMiB = 64, slackMiB = 16} = {}) {
  return withStack({}, async (stack) => {
    const size = 10 * 1024 * 1024;
    const chunk = Buffer.alloc(64 * 1024, 'a');
    const frame = Buffer.concat([Buffer.from(`${chunk.length.toString(16)}\r\n`), chunk, Buffer.from('\r\n')]);
    const head = 'POST /login HTTP/1.1\r\nHost: soak\r\nContent-Type: application/json\r\n' +
                 'Transfer-Encoding: chunked\r\n\r\n';
    // Never the last chunk: each body stays open.
    const {before, peak, alive, statuses} = await holdBodies(
        stack, connections, head, (sent) => sent < size * frame.length / chunk.length ? frame : null);
    const growthMiB = (peak - before) / 1024;
    const failures = [];
    if (!alive) failures.push('the web server ended');
    if (growthMiB > budgetMiB + slackMiB) {
      failures.push(`web server memory grew by ${growthMiB.toFixed(0)} MiB (budget ${budgetMiB} MiB + ${slackMiB})`);
    }
    if (!statuses['503']) failures.push('no body was refused 503 over the budget');
    return {scenario: 'chunked', connections, memoryKiB: {before, peak}, growthMiB: Math.round(growthMiB),
            statuses, failures};
  });
}

// Saves of 4 MB dashboards, one after another: once they are done the
// server must be back near where it started, not holding what it freed.
async function bigSaves({saves = 40, sizeMiB = 4, limitMiB = 32} = {}) {
  return withStack({}, async (stack) => {
    const {cookie} = await account(stack.port, `big-${process.pid}@example.com`);
    const before = rssKiB(stack.web.pid);
    const big = 'x'.repeat(sizeMiB * 1024 * 1024);
    const statuses = {};
    for (let i = 0; i < saves; i++) {
      const body = JSON.stringify({dashboard: {id: null, title: `Big ${i}`,
                                               rows: [{panels: [{type: 'text', content: `${big}${i}`}]}]}});
      const got = await request(stack.port, {method: 'POST', path: '/api/dashboard', body, timeoutMs: 60000,
                                             headers: {'Content-Type': 'application/json', Cookie: cookie}});
      statuses[got.status] = (statuses[got.status] || 0) + 1;
    }
    await sleep(1000);
    const idle = rssKiB(stack.web.pid);
    const growthMiB = (idle - before) / 1024;
    const failures = [];
    if (!stack.running()) failures.push('a server ended');
    if (statuses['200'] !== saves) failures.push(`not every save was answered 200: ${JSON.stringify(statuses)}`);
    if (growthMiB > limitMiB) failures.push(`idle memory after the saves grew by ${growthMiB.toFixed(0)} MiB (limit ${limitMiB})`);
    return {scenario: 'saves', saves, sizeMiB, memoryKiB: {before, idle}, growthMiB: Math.round(growthMiB),
            statuses, failures};
  });
}

// Connections to the document server that never say a word, more than
// its descriptors allow: the web server's own connections must still get
// in, and the silent ones must be closed after the handshake deadline.
async function docserverIdle({idle = 400, fileLimit = 256, seconds = 8} = {}) {
  return withStack({dbFileLimit: fileLimit}, async (stack) => {
    const {cookie} = await account(stack.port, `idle-${process.pid}@example.com`);
    const sockets = [];
    let closedByServer = 0;
    for (let i = 0; i < idle; i++) {
      const sock = net.connect(stack.dbPort, '127.0.0.1');
      sock.on('error', () => {});
      sock.on('close', () => closedByServer++);
      sockets.push(sock);
    }
    // The web server's pool opens new connections while they sit there.
    const statuses = {};
    let slowest = 0;
    const started = Date.now();
    let n = 0;
    // Many at once, so that the pool needs connections beyond those it has.
    while (Date.now() - started < seconds * 1000) {
      const batch = await Promise.all(Array.from({length: 32}, () => request(stack.port, {
        method: 'POST', path: '/api/dashboard', timeoutMs: kDeadlineMs,
        headers: {'Content-Type': 'application/json', Cookie: cookie},
        body: JSON.stringify({dashboard: {id: null, title: `Idle ${n++}`, rows: []}})})));
      for (const got of batch) {
        statuses[got.status] = (statuses[got.status] || 0) + 1;
        slowest = Math.max(slowest, got.ms || 0);
      }
      await sleep(100);
    }
    const closedInTime = closedByServer;
    for (const s of sockets) s.destroy();
    const failures = [];
    if (!stack.running()) failures.push('a server ended');
    const bad = Object.entries(statuses).filter(([k]) => k !== '200');
    if (bad.length) failures.push(`saves not answered 200 while ${idle} connections sat idle: ${JSON.stringify(statuses)}`);
    if (closedInTime < idle) failures.push(`only ${closedInTime} of ${idle} silent connections were closed within ${seconds} s`);
    return {scenario: 'docidle', idle, fileLimit, statuses, slowestMs: Math.round(slowest),
            closedByServer: closedInTime, failures};
  });
}

// The resident memory (PSS, KiB) of `roots` and every process under them.
function treePssKiB(roots) {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      parent.set(Number(name), Number(/^PPid:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${name}/status`, 'utf8'))[1]));
    } catch {
      // gone meanwhile
    }
  }
  const under = (pid) => {
    for (let p = pid, depth = 0; p && depth < 64; p = parent.get(p), depth++) if (roots.includes(p)) return true;
    return false;
  };
  let total = 0;
  for (const pid of parent.keys()) {
    if (!under(pid)) continue;
    try {
      total += Number(/^Pss:\s+(\d+)/m.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))?.[1] || 0);
    } catch {
      // gone meanwhile
    }
  }
  return total;
}

// Pages that allocate until something stops them, several at once: each
// fails its render, the memory of the whole process tree stays within the
// per-process limit times the renders, and a plain render works after.
async function renderBombs({bombs = 8, limitMiB = 512} = {}) {
  return withStack({env: {PLEXORA_RENDER_MEMORY: `${limitMiB}M`}}, async (stack) => {
    const {cookie} = await account(stack.port, `bomb-${process.pid}@example.com`);
    const get = (url) => request(stack.port, {path: `/api/render?url=${encodeURIComponent(url)}`,
                                             headers: {Cookie: cookie}, timeoutMs: 30000});
    const warm = await get(`${stack.pageUrl}?warm`);
    // The warm browser stands apart from the server (its own session).
    const browserPid = () => {
      try {
        return Number(fs.readFileSync(path.join(stack.work, 'data', 'render', `browser-${stack.web.pid}.sock.pid`), 'utf8'));
      } catch {
        return 0;
      }
    };
    const tree = () => treePssKiB([stack.web.pid, browserPid()]);
    const before = tree();
    let peak = before;
    let done = false;
    const sampler = (async () => {
      while (!done) {
        peak = Math.max(peak, tree());
        await sleep(100);
      }
    })();
    const started = Date.now();
    const answers = await Promise.all(Array.from({length: bombs}, (_, i) => get(`${stack.bombUrl}?${i}`)));
    const tookMs = Date.now() - started;
    done = true;
    await sampler;
    const after = await get(`${stack.pageUrl}?after`);
    const statuses = {};
    for (const a of answers) statuses[a.status] = (statuses[a.status] || 0) + 1;
    const boundMiB = bombs * limitMiB + 1024;
    const failures = [];
    if (!stack.running()) failures.push('a server ended');
    if (warm.status !== 200) failures.push(`the first render answered ${warm.status}`);
    if (answers.some((a) => a.status === 200 || a.status === 0)) failures.push(`a bomb was answered with an image or not at all: ${JSON.stringify(statuses)}`);
    if (after.status !== 200) failures.push(`a render after the bombs answered ${after.status}`);
    if (peak / 1024 > boundMiB) failures.push(`the server and its browsers reached ${Math.round(peak / 1024)} MiB (bound ${boundMiB})`);
    return {scenario: 'render', bombs, limitMiB, statuses, tookMs, memoryMiB: {before: Math.round(before / 1024), peak: Math.round(peak / 1024)},
            afterStatus: after.status, renderErrors: stack.renderErrors().slice(0, 3), failures};
  });
}

// Wrong passwords for one account as fast as a client can send them: after
// a few, the answers are 429 with Retry-After, the right password is held
// back too, and another account from elsewhere is not.
async function loginBruteForce({attempts = 100} = {}) {
  return withStack({}, async (stack) => {
    const email = `victim-${process.pid}@example.com`;
    await account(stack.port, email);
    const statuses = {};
    let retryAfter = '';
    const started = Date.now();
    for (let i = 0; i < attempts; i++) {
      const got = await request(stack.port, {method: 'POST', path: '/login', headers: {'Content-Type': 'application/json'},
                                             body: JSON.stringify({email, password: `guess ${i}`})});
      statuses[got.status] = (statuses[got.status] || 0) + 1;
      if (got.status === 429) retryAfter = got.headers?.['retry-after'] || '';
    }
    const tookMs = Date.now() - started;
    const right = await login(stack.port, email);
    const failures = [];
    if (!stack.running()) failures.push('a server ended');
    if ((statuses['401'] || 0) > 5) failures.push(`${statuses['401']} wrong passwords were checked (at most 5 before the hold)`);
    if (!statuses['429']) failures.push('no attempt was held back');
    if (!/^\d+$/.test(retryAfter)) failures.push(`429 without a Retry-After in seconds: "${retryAfter}"`);
    if (right.status !== 429) failures.push(`the right password after the burst answered ${right.status}, not 429`);
    return {scenario: 'logins', attempts, statuses, tookMs, retryAfter, rightPasswordStatus: right.status, failures};
  });
}

export async function faults({seconds = 30, only = ['kill', 'stop', 'disk', 'idle', 'bodies', 'chunked', 'saves', 'docidle', 'render', 'logins'], outageMs, stallMs,
                              idle = 1000, slow = 1000, bodyConnections = 300, deadlineMs} = {}) {
  if (deadlineMs) kDeadlineMs = deadlineMs;
  const reports = [];
  const run = async (name, f) => {
    if (!only.includes(name)) return;
    try {
      reports.push(await f());
    } catch (err) {
      reports.push({scenario: name, failures: [`the run itself failed: ${err.stack || err}`]});
    }
  };
  await run('kill', () => underLoad('kill', docserverKilled, {seconds, outageMs: outageMs ?? 8000}));
  // Longer than the deadline: only the database calls' own deadline keeps
  // the answers in time.
  await run('stop', () => underLoad('stop', docserverStalled, {seconds, outageMs: stallMs ?? 15000}));
  await run('disk', () => diskFull({seconds}));
  await run('idle', () => idleAndSlow({seconds: Math.min(seconds, 10), idle, slow}));
  await run('bodies', () => heldBodies({connections: bodyConnections}));
  await run('chunked', () => heldChunkedBodies());
  await run('saves', () => bigSaves());
  await run('docidle', () => docserverIdle());
  await run('render', () => renderBombs());
  await run('logins', () => loginBruteForce());
  return reports;
}

async function main() {
  const [mode, ...rest] = process.argv.slice(2);
  const opts = {};
  for (let i = 0; i < rest.length; i += 2) {
    const key = rest[i].replace(/^--/, '');
    // --only a,b picks scenarios; --mix kind=share,... overrides shares.
    if (key === 'only') opts.only = rest[i + 1].split(',');
    else if (key === 'mix') opts.weights = Object.fromEntries(rest[i + 1].split(',').map((kv) => kv.split('=')).map(([k, v]) => [k, Number(v)]));
    else opts[key] = Number(rest[i + 1]);
  }
  let reports;
  if (mode === 'soak') reports = [await soak(opts)];
  else if (mode === 'faults') reports = await faults(opts);
  else {
    console.error('usage: harness.mjs soak|faults [--seconds N] [--connections N] [--only a,b]');
    process.exit(2);
  }
  let failed = 0;
  for (const r of reports) {
    console.log(JSON.stringify(r));
    const verdict = r.skipped ? `SKIPPED (${r.skipped})` : r.failures.length ? 'FAILED' : 'held';
    console.error(`${r.scenario}: ${verdict}${r.failures.map((f) => `\n  - ${f}`).join('')}`);
    failed += r.failures.length;
  }
  process.exit(failed ? 1 : 0);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main();
