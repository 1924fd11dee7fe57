// Render load: latency of GET /api/render for a local page, cold (the warm
// browser has to be started) and warm, one at a time and 8 at once, and
// the peak memory of the renderers while the slots are all taken.
//
//   BUILD=build node bench/render_load.mjs
//
// Starts the soak runs' stack: a document server and a web server (in a
// temporary working directory whose _vendor, views and public point at the
// repository's, so the real phantomjs stand-in and Chromium are used) and a
// page server on loopback; stops all of them by PID at the end. Memory is summed over the
// web server's descendants (the stand-ins) and the warm browser with its
// Chromium processes,
// sampled every 50 ms: RSS counts shared pages once per process, PSS
// splits them, so the truth is nearer PSS.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import {account, sleep, Stack} from '../tests/soak/stack.mjs';

const SEQUENTIAL = Number(process.env.RENDER_SEQUENTIAL || 20);
const ROUNDS = Number(process.env.RENDER_ROUNDS || 5);
const AT_ONCE = 8;
const COLD = Number(process.env.RENDER_COLD || 3);
// Between the rounds of renders at once: a dashboard's panels come in a
// burst, and the browser makes its spare pages ready between bursts.
const PAUSE_MS = Number(process.env.RENDER_PAUSE_MS || 1000);
let rendererPids = () => [];
const BOUND = Math.min(Math.max(os.cpus().length, 2), 8);  // the server's DefaultMaxRunning()

let cookie = '';  // renders are for signed-in browsers

function get(port, target) {
  return new Promise((resolve) => {
    const start = process.hrtime.bigint();
    const req = http.get({host: '127.0.0.1', port, path: target, agent: false,
                          headers: {Cookie: cookie}}, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const ms = Number(process.hrtime.bigint() - start) / 1e6;
        resolve({status: res.statusCode, ms, bytes: Buffer.concat(chunks).length});
      });
    });
    req.on('error', (err) => resolve({status: 0, ms: 0, error: err.message}));
  });
}

function percentile(sorted, p) {
  if (!sorted.length) return NaN;
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

// `width`: how many of these ran at once, for the rate.
function summary(name, results, width = 1) {
  const ok = results.filter((r) => r.status === 200 && r.bytes > 0);
  const ms = ok.map((r) => r.ms).sort((a, b) => a - b);
  if (process.env.RESULTS_ROWS) {
    const mean = ms.reduce((a, b) => a + b, 0) / Math.max(ms.length, 1);
    const row = [`render, ${name}`, (width * 1000 / mean).toFixed(1),
                 `${percentile(ms, 50).toFixed(0)}ms`, `${percentile(ms, 99).toFixed(0)}ms`,
                 String(results.length - ok.length), `${results.length} renders of a local page`];
    fs.appendFileSync(process.env.RESULTS_ROWS, row.join('\t') + '\n');
  }
  const statuses = {};
  for (const r of results) statuses[r.status] = (statuses[r.status] || 0) + 1;
  console.log(
      `${name.padEnd(22)} n=${String(results.length).padStart(3)}  p50=${percentile(ms, 50).toFixed(0).padStart(5)} ms` +
      `  p95=${percentile(ms, 95).toFixed(0).padStart(5)} ms  max=${(ms.at(-1) ?? NaN).toFixed(0).padStart(5)} ms` +
      `  statuses=${JSON.stringify(statuses)}`);
}

// Where the time of the warm renders `from` to `to` (their ?i=) went: the
// browser's steps from its trace (from the job's arrival: a page ready,
// navigation committed, load event, drawn, screenshot taken), and the rest
// of the request (the server's spawn and wait, the stand-in, sending).
function breakdown(logFile, from, to, results) {
  let log = '';
  try {
    log = fs.readFileSync(logFile, 'utf8');
  } catch {
    return;
  }
  const steps = {};
  const outside = [];
  for (const line of log.split('\n')) {
    const m = /\?i=(\d+): (.*)$/.exec(line);
    const i = m ? Number(m[1]) : -1;
    if (i < from || i >= to) continue;
    for (const part of m[2].split(', ')) {
      const [name, ms] = part.split(' ');
      (steps[name] ||= []).push(Number(ms));
      if (name === 'shot' && results[i - from].status === 200) outside.push(results[i - from].ms - Number(ms));
    }
  }
  if (!outside.length) return;
  const p50 = (list) => percentile([...list].sort((a, b) => a - b), 50);
  const marks = Object.entries(steps).map(([name, list]) => `${name} ${p50(list).toFixed(0)}`).join(', ');
  console.log(`${''.padEnd(22)} in the browser, p50 ms since the job came: ${marks}; ` +
              `the rest of a request: p50 ${p50(outside).toFixed(0)} ms`);
}

// Descendants of `root` (not `root` itself), from /proc.
function descendants(root) {
  const parent = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const rest = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      parent.set(Number(name), Number(rest[1]));
    } catch {
      // gone meanwhile
    }
  }
  const out = [];
  for (const pid of parent.keys()) {
    let p = parent.get(pid);
    for (let depth = 0; p && depth < 64; depth++) {
      if (p === root) {
        out.push(pid);
        break;
      }
      p = parent.get(p);
    }
  }
  return out;
}

function memoryOf(pids) {
  let rss = 0;
  let pss = 0;
  for (const pid of pids) {
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)?.[1] || 0);
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)?.[1] || 0);
    } catch {
      // gone meanwhile
    }
  }
  return {rss, pss, count: pids.length};
}

async function main() {
  // The browser logs each render's steps, for the breakdown of warm renders.
  const stack = await new Stack({env: {PLEXORA_RENDER_TRACE: '1'}}).start();
  try {
    const {port, web, work, pageUrl} = stack;
    const target = (i) => `/api/render?url=${encodeURIComponent(`${pageUrl}?i=${i}`)}`;
    let n = 0;
    ({cookie} = await account(port, `render-bench-${process.pid}@example.com`));
    await get(port, target(n++));  // warm the disk cache for Chromium

    // The warm browser outlives each stand-in; a cold render is one that
    // has to start it.
    const browserPidFile = path.join(work, 'data', 'render', `browser-${web.pid}.sock.pid`);
    const browserPid = () => {
      try {
        return Number(fs.readFileSync(browserPidFile, 'utf8'));
      } catch {
        return 0;
      }
    };
    const stopBrowser = async () => {
      const pid = browserPid();
      if (!pid) return;
      try {
        process.kill(-pid, 'SIGKILL');
      } catch {
        // gone already
      }
      await sleep(300);
    };
    rendererPids = () => {
      const pid = browserPid();
      return [...descendants(web.pid), ...(pid ? [pid, ...descendants(pid)] : [])];
    };

    console.log(`render load: ${os.cpus().length} cores, render bound ${BOUND}, Chromium via the stand-in`);
    const cold = [];
    for (let i = 0; i < COLD; i++) {
      await stopBrowser();
      cold.push(await get(port, target(n++)));
    }
    summary('cold, one at a time', cold);
    const coldBatch = [];
    for (let r = 0; r < COLD; r++) {
      await stopBrowser();
      const batch = [];
      for (let i = 0; i < AT_ONCE; i++) batch.push(get(port, target(n++)));
      coldBatch.push(...(await Promise.all(batch)));
    }
    summary(`cold, ${AT_ONCE} at once`, coldBatch, AT_ONCE);
    await get(port, target(n++));
    await sleep(1000);  // the spare pages are made
    const sequential = [];
    const firstSequential = n;
    for (let i = 0; i < SEQUENTIAL; i++) sequential.push(await get(port, target(n++)));
    summary('warm, one at a time', sequential);
    breakdown(path.join(work, 'data', 'render', `browser-${web.pid}.sock.log`), firstSequential, n, sequential);

    async function rounds(width, label) {
      let peak = {rss: 0, pss: 0, count: 0};
      let sampling = true;
      const sampler = (async () => {
        while (sampling) {
          const m = memoryOf(rendererPids());
          if (m.pss > peak.pss) peak = m;
          await sleep(50);
        }
      })();
      const results = [];
      for (let r = 0; r < ROUNDS; r++) {
        await sleep(PAUSE_MS);
        const batch = [];
        for (let i = 0; i < width; i++) batch.push(get(port, target(n++)));
        results.push(...(await Promise.all(batch)));
      }
      sampling = false;
      await sampler;
      summary(label, results, width);
      console.log(`${''.padEnd(22)} peak renderer memory: RSS sum ${(peak.rss / 1024).toFixed(0)} MiB, ` +
                  `PSS sum ${(peak.pss / 1024).toFixed(0)} MiB over ${peak.count} processes`);
    }
    await rounds(AT_ONCE, `warm, ${AT_ONCE} at once`);
    if (BOUND !== AT_ONCE) await rounds(BOUND, `${BOUND} at once (bound)`);

    // Why any render failed, in the stand-in's own words.
    for (const line of stack.renderErrors().slice(0, 5)) console.log(`  ${line.slice(0, 300)}`);
  } finally {
    await stack.stop();
  }
}

main().catch((err) => {
  console.error(`render load failed: ${err.message}`);
  process.exit(1);
});
