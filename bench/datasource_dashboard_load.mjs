// A dashboard of live metrics, end to end on loopback: Debian's Prometheus
// holding 24 hours of 24 series (backfilled with promtool), a dashboard of
// 12 full-width Prometheus panels over those 24 hours (two series each, at
// the step the panel's width gives: 721 points a series at 1600 px), opened
// in Debian's Chromium. Reports the time from opening the address to the last panel
// drawn, warm (the page, the app's modules and a session already loaded),
// and the web server's CPU per proxied query.
//
//   BUILD=build-release node bench/datasource_dashboard_load.mjs
//
// Starts the soak runs' stack (document server and web server) and
// Prometheus on free ports, and stops all of them by PID at the end.

import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {chromium} from 'playwright-core';

import {account, freePort, percentile, request, sleep, Stack} from '../tests/soak/stack.mjs';

const kPanels = 12;
const kRuns = Number(process.env.DS_RUNS || 9);
const kApiQueries = Number(process.env.DS_API_QUERIES || 240);
const kDay = 86400;

function cpuTicks(pid) {
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  return Number(f[11]) + Number(f[12]);  // utime + stime, in clock ticks
}
const kTickUs = 1e6 / Number(execFileSync('getconf', ['CLK_TCK']).toString().trim());

// 24 h of one sample a minute for 24 series, as OpenMetrics text.
function backfill(dir, now) {
  const lines = ['# TYPE bench_value gauge'];
  const start = now - kDay;
  for (let t = start; t <= now; t += 60) {
    for (let p = 0; p < kPanels; p++) {
      for (const s of ['a', 'b']) {
        const v = Math.sin((t - start) / 3600 + p) * 50 + 50 + (s === 'b' ? 10 : 0);
        lines.push(`bench_value{panel="${p}",series="${s}"} ${v.toFixed(3)} ${t}`);
      }
    }
  }
  lines.push('# EOF');
  const input = path.join(dir, 'backfill.om');
  fs.writeFileSync(input, lines.join('\n') + '\n');
  execFileSync('promtool', ['tsdb', 'create-blocks-from', 'openmetrics', input, path.join(dir, 'tsdb')],
               {stdio: 'ignore'});
}

const stack = await new Stack().start();
let prom = null;
let browser = null;
try {
  const now = Math.floor(Date.now() / 1000);
  const promDir = path.join(stack.work, 'prometheus');
  fs.mkdirSync(promDir);
  backfill(promDir, now);
  fs.writeFileSync(path.join(promDir, 'prometheus.yml'), 'global: {scrape_interval: 15s}\nscrape_configs: []\n');
  const promPort = await freePort();
  prom = spawn('prometheus', [`--config.file=${path.join(promDir, 'prometheus.yml')}`,
                              `--storage.tsdb.path=${path.join(promDir, 'tsdb')}`,
                              `--web.listen-address=127.0.0.1:${promPort}`],
               {stdio: ['ignore', 'ignore', fs.openSync(path.join(stack.work, 'prometheus.log'), 'w')]});
  const promUrl = `http://127.0.0.1:${promPort}`;
  for (let i = 0; ; i++) {
    try {
      const r = await fetch(`${promUrl}/api/v1/query?query=count(bench_value)&time=${now}`);
      const body = await r.json();
      if (body.data?.result?.[0]?.value?.[1] === String(kPanels * 2)) break;
    } catch {
      // not up yet
    }
    if (i > 300) throw new Error('Prometheus did not serve the backfilled series');
    await sleep(100);
  }

  const {cookie} = await account(stack.port, 'bench-datasources@example.test');
  const headers = {'Content-Type': 'application/json', Cookie: cookie};
  const created = await request(stack.port, {method: 'POST', path: '/api/datasources', headers,
                                             body: JSON.stringify({name: 'Bench', kind: 'prometheus', url: promUrl})});
  const source = JSON.parse(created.body);
  const widgets = [];
  for (let p = 0; p < kPanels; p++) {
    widgets.push({id: `bench-${p}`, type: 'timeseries', title: `Panel ${p}`,
                  layout: {x: 0, y: p * 3, w: 12, h: 3}, unit: '',
                  data: {source: 'prometheus', datasource: source.id, text: '',
                         queries: [{refId: 'A', expr: `bench_value{panel="${p}"}`, legend: '{{series}}'}]}});
  }
  const saved = await request(stack.port, {method: 'POST', path: '/api/dashboard', headers,
                                           body: JSON.stringify({dashboard: {id: 'bench-live', title: 'Bench live',
                                                                             version: 1, widgets}})});
  const slug = JSON.parse(saved.body).slug;
  const from = new Date((now - kDay) * 1000).toISOString();
  const to = new Date(now * 1000).toISOString();
  const address = `http://127.0.0.1:${stack.port}/dashboard/${slug}?from=${from}&to=${to}`;

  browser = await chromium.launch({executablePath: process.env.PLEXORA_CHROMIUM ?? '/usr/bin/chromium'});
  const context = await browser.newContext({viewport: {width: 1600, height: 1000}});
  await context.addCookies([{name: cookie.split('=')[0], value: cookie.slice(cookie.indexOf('=') + 1),
                             url: `http://127.0.0.1:${stack.port}`}]);
  const page = await context.newPage();
  const times = [];
  let points = 0;
  const cpuBefore = cpuTicks(stack.web.pid);
  for (let run = 0; run <= kRuns; run++) {
    const start = Date.now();
    await page.goto(address);
    points = await page.waitForFunction((n) => {
      const charts = [...document.querySelectorAll('.chart')];
      if (charts.length < n || !charts.every((c) => c.plot && c.plot.data[0].length > 0)) return false;
      return charts.map((c) => c.plot.data[0].length);
    }, kPanels, {polling: 'raf', timeout: 30000}).then((h) => h.jsonValue());
    // The last chart is painted on the frame after it was made.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    if (run > 0) times.push(Date.now() - start);  // the first run warms the cache
  }
  const pageCpuUs = (cpuTicks(stack.web.pid) - cpuBefore) * kTickUs / ((kRuns + 1) * kPanels);

  // The server's CPU per proxied query, without the page around it.
  const body = JSON.stringify({queries: [{refId: 'A', expr: 'bench_value{panel="3"}'}],
                               from: now - kDay, to: now, step: 120});
  const cpu0 = cpuTicks(stack.web.pid);
  let errors = 0;
  for (let i = 0; i < kApiQueries; i++) {
    const r = await request(stack.port, {method: 'POST', path: `/api/datasources/${source.id}/query`, headers, body});
    if (r.status !== 200 || !String(r.body).includes('"series"')) errors += 1;
  }
  const queryCpuUs = (cpuTicks(stack.web.pid) - cpu0) * kTickUs / kApiQueries;

  times.sort((a, b) => a - b);
  const p50 = percentile(times, 50);
  const p99 = percentile(times, 99);
  const perPanel = points.length ? Math.round(points.reduce((a, b) => a + b, 0) / points.length) : 0;
  console.log(`datasource dashboard: ${kPanels} Prometheus panels over 24 h, ${perPanel} points a series, ` +
              `2 series a panel; warm runs ${times.length}: p50 ${p50} ms, max ${times.at(-1)} ms ` +
              `(goal < 1000 ms: ${p50 < 1000 ? 'met' : 'NOT met'})`);
  console.log(`  server CPU per proxied query: ${queryCpuUs.toFixed(0)} µs alone, ${pageCpuUs.toFixed(0)} µs ` +
              'with the page\'s own requests counted in; errors ' + errors);
  if (process.env.RESULTS_ROWS) {
    const row = [`Prometheus dashboard, ${kPanels} panels over 24 h, open to last panel drawn, warm`,
                 (1000 / (times.reduce((a, b) => a + b, 0) / times.length)).toFixed(2), `${p50}ms`, `${p99}ms`,
                 String(errors), `${perPanel} points a series, 2 series a panel; CPU server ${queryCpuUs.toFixed(0)} µs ` +
                 'per proxied query'];
    fs.appendFileSync(process.env.RESULTS_ROWS, row.join('\t') + '\n');
  }
} finally {
  await browser?.close();
  prom?.kill('SIGKILL');
  await stack.stop();
}
