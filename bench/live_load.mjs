// Live views: 1,000 open event streams on one web server (the dashboard
// pages of one account, all on one dashboard), then saves one at a time;
// for each save, the time until every stream has its "saved" event. Prints
// the p50 and p99 of those times over the streams of all saves, and the
// web server's memory and CPU with the streams open (idle, and per save
// fanned out).
//
//   BUILD=build node bench/live_load.mjs
//
// Starts the soak runs' stack (a document server and a web server on
// loopback) and stops both by PID at the end.
import fs from 'node:fs';
import http from 'node:http';

import {account, request, rssKiB, sleep, Stack} from '../tests/soak/stack.mjs';

const STREAMS = Number(process.env.LIVE_STREAMS || 1000);
const SAVES = Number(process.env.LIVE_SAVES || 20);

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime + stime, in ticks of 10 ms
}

function percentile(sorted, p) {
  const i = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1));
  return sorted[i];
}

// One stream; `onSaved(n)` for each save event (its "n" from the data).
function open(port, cookie, onSaved) {
  return new Promise((resolve, reject) => {
    const agent = new http.Agent({keepAlive: false});
    const req = http.get({host: '127.0.0.1', port, path: '/api/live?id=live-bench', agent,
                          headers: {Cookie: cookie, Accept: 'text/event-stream'}}, (res) => {
      if (res.statusCode !== 200) {
        reject(new Error(`stream: ${res.statusCode}`));
        return;
      }
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => {
        text += chunk;
        for (let end; (end = text.indexOf('\n\n')) >= 0;) {
          const block = text.slice(0, end);
          text = text.slice(end + 2);
          if (block.startsWith('event: saved')) onSaved();
        }
      });
      resolve(req);
    });
    req.on('error', reject);
  });
}

const stack = await new Stack().start();
try {
  const {cookie} = await account(stack.port, `live-${process.pid}@example.test`);
  const headers = {'Content-Type': 'application/json', Cookie: cookie};
  const save = (n) => request(stack.port, {method: 'POST', path: '/api/dashboard', headers,
                                           body: JSON.stringify({dashboard: {id: 'live-bench', title: 'Live Bench', n}})});
  if ((await save(0)).status !== 200) throw new Error('first save failed');

  const rssBefore = rssKiB(stack.web.pid);
  let current = null;  // {started, seen, done}
  const streams = [];
  for (let i = 0; i < STREAMS; i += 100) {
    const batch = [];
    for (let j = i; j < Math.min(STREAMS, i + 100); ++j) {
      batch.push(open(stack.port, cookie, () => {
        if (!current) return;
        current.times.push(performance.now() - current.started);
        if (current.times.length === STREAMS) current.done();
      }));
    }
    streams.push(...(await Promise.all(batch)));
  }
  await sleep(1000);
  const rssOpen = rssKiB(stack.web.pid);
  const cpuIdle0 = cpuSeconds(stack.web.pid);
  await sleep(5000);
  const cpuIdle = (cpuSeconds(stack.web.pid) - cpuIdle0) / 5;

  const all = [];
  const lastSeen = [];
  const cpu0 = cpuSeconds(stack.web.pid);
  for (let n = 1; n <= SAVES; ++n) {
    const times = [];
    const finished = new Promise((resolve) => {
      current = {started: performance.now(), times, done: resolve};
    });
    const reply = await save(n);
    if (reply.status !== 200) throw new Error(`save ${n}: ${reply.status}`);
    const timeout = sleep(5000).then(() => 'timeout');
    if ((await Promise.race([finished, timeout])) === 'timeout') {
      console.log(`save ${n}: only ${times.length} of ${STREAMS} streams heard it within 5 s`);
    }
    current = null;
    all.push(...times);
    lastSeen.push(Math.max(...times));
    await sleep(200);
  }
  const cpuPerSave = (cpuSeconds(stack.web.pid) - cpu0) / SAVES;
  all.sort((a, b) => a - b);
  lastSeen.sort((a, b) => a - b);
  const missing = STREAMS * SAVES - all.length;
  const p50 = percentile(all, 50), p99 = percentile(all, 99);
  const memMiB = (rssOpen - rssBefore) / 1024;
  console.log(`live views: ${STREAMS} streams, ${SAVES} saves; save to event p50 ${p50.toFixed(1)} ms, ` +
              `p99 ${p99.toFixed(1)} ms, last stream p50 ${percentile(lastSeen, 50).toFixed(1)} ms, ` +
              `max ${lastSeen.at(-1).toFixed(1)} ms; ${missing} events missing`);
  console.log(`  web server RSS ${(rssBefore / 1024).toFixed(1)} MiB before, ${(rssOpen / 1024).toFixed(1)} MiB ` +
              `with the streams open (${(memMiB * 1024 / STREAMS).toFixed(1)} KiB a stream); ` +
              `CPU ${(cpuIdle * 100).toFixed(2)} % idle with them open, ${(cpuPerSave * 1000).toFixed(1)} ms a save fanned out`);
  if (process.env.RESULTS_ROWS) {
    const row = [`live views, ${STREAMS} streams, a save heard by all`, '', `${p50.toFixed(2)}ms`,
                 `${p99.toFixed(2)}ms`, String(missing),
                 `RSS +${memMiB.toFixed(1)} MiB for the streams (${(memMiB * 1024 / STREAMS).toFixed(1)} KiB each); ` +
                 `CPU ${(cpuIdle * 100).toFixed(2)} % idle, ${(cpuPerSave * 1000).toFixed(1)} ms per save fanned out`];
    fs.appendFileSync(process.env.RESULTS_ROWS, row.join('\t') + '\n');
  }
  for (const s of streams) s.destroy();
  if (!stack.running()) throw new Error('a server stopped during the run');
  if (missing > 0 || p99 > 1000) process.exitCode = 1;
} finally {
  await stack.stop();
}
