// A dashboard of 10 panels (time series, bars, stats, tables, one text)
// loaded in Debian's Chromium through a throttled link (1.6 Mbit/s each
// way, 150 ms of latency, Chromium's own network emulation): cold, in a
// fresh profile, and warm, reloaded with the cache of the first load. Each
// time runs from the start of the navigation until every panel has drawn.
// Starts its own stack (document server and web server) and stops it by PID.
//
//   BUILD=build node bench/page_load.mjs [runs]
//
// PAGE_LOAD_SCREENSHOT=file.png keeps a picture of the first warm load.
import fs from 'node:fs';

import {chromium} from 'playwright-core';

import {account, percentile, request, Stack} from '../tests/soak/stack.mjs';

const runs = Number(process.argv[2] ?? 5);
const kLink = {offline: false, latency: 150, downloadThroughput: 1.6e6 / 8, uploadThroughput: 1.6e6 / 8};

function csv(rows, cols) {
  const lines = [['time', ...cols].join(',')];
  const t0 = Date.UTC(2026, 0, 1);
  for (let i = 0; i < rows; i++) {
    lines.push([new Date(t0 + i * 60_000).toISOString(), ...cols.map((_, k) => ((i * (k + 3)) % 97).toString())].join(','));
  }
  return lines.join('\n');
}

function dashboard() {
  const data = (rows, cols) => ({source: 'inline', text: csv(rows, cols)});
  const at = (i, w, h) => ({x: (i % 2) * 6, y: Math.floor(i / 2) * 4, w, h});
  const widgets = [
    ...[0, 1, 2, 3].map((i) => ({id: `ts${i}`, type: 'timeseries', title: `Series ${i}`, layout: at(i, 6, 4),
                                  data: data(300, ['cpu', 'mem']), style: 'line', unit: '%'})),
    {id: 'bar', type: 'bar', title: 'Bars', layout: at(4, 6, 4), data: data(12, ['sales']), unit: ''},
    ...[0, 1].map((i) => ({id: `st${i}`, type: 'stat', title: `Stat ${i}`, layout: at(5 + i, 3, 2),
                           data: data(50, ['v']), unit: 'ms', label: '', thresholds: [], sparkline: true})),
    ...[0, 1].map((i) => ({id: `tb${i}`, type: 'table', title: `Table ${i}`, layout: at(7 + i, 6, 4),
                           data: data(40, ['a', 'b', 'c'])})),
    {id: 'txt', type: 'text', title: 'Notes', layout: at(9, 4, 3),
     markdown: '# Notes\n\nThe **load** bench: *ten* panels, one of them [text](https://example.org).'},
  ];
  return {title: 'Load Bench', version: 1, widgets};
}

const stack = await new Stack().start();
const browser = await chromium.launch({executablePath: process.env.PLEXORA_CHROMIUM ?? '/usr/bin/chromium'});
try {
  const {cookie} = await account(stack.port, 'page-load@example.org');
  const saved = await request(stack.port, {method: 'POST', path: '/api/dashboard', body: JSON.stringify({dashboard: dashboard()}),
                                           headers: {'Content-Type': 'application/json', Cookie: cookie}});
  if (saved.status !== 200) throw new Error(`save: ${saved.status} ${saved.body}`);
  const [name, value] = cookie.split('=');
  const url = `http://127.0.0.1:${stack.port}/dashboard/load-bench`;

  // Milliseconds from the navigation's start until all ten panels drew.
  const drawn = (page) => page.waitForFunction(() => {
    const bodies = [...document.querySelectorAll('.panel-body')];
    return bodies.length === 10 && bodies.every((b) => b.childElementCount > 0 &&
        !b.querySelector('.panel-message.loading')) ? performance.now() : false;
  }, null, {polling: 'raf', timeout: 30_000}).then((h) => h.jsonValue());

  const cold = [], warm = [];
  let bytes = 0;
  for (let run = 0; run < runs; run++) {
    const context = await browser.newContext({viewport: {width: 1400, height: 1000}});
    await context.addCookies([{name, value, domain: '127.0.0.1', path: '/'}]);
    const page = await context.newPage();
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', kLink);
    let received = 0;
    cdp.on('Network.loadingFinished', (e) => { received += e.encodedDataLength; });
    await page.goto(url, {waitUntil: 'commit'});
    cold.push(await drawn(page));
    bytes = received;
    await page.reload({waitUntil: 'commit'});
    warm.push(await drawn(page));
    if (process.env.PAGE_LOAD_SCREENSHOT && run === 0) await page.screenshot({path: process.env.PAGE_LOAD_SCREENSHOT, fullPage: true});
    await context.close();
  }
  cold.sort((a, b) => a - b);
  warm.sort((a, b) => a - b);
  const link = '1.6 Mbit/s, 150 ms';
  for (const [kind, ms, aim] of [['cold', cold, 1200], ['warm', warm, 400]]) {
    const p50 = percentile(ms, 50), worst = ms.at(-1);
    console.log(`${kind} load of a 10-panel dashboard over ${link}: p50 ${p50.toFixed(0)} ms, worst ${worst.toFixed(0)} ms ` +
                `(aim < ${aim} ms)${kind === 'cold' ? `; ${(bytes / 1024).toFixed(0)} KiB on the wire` : ''}`);
    if (process.env.RESULTS_ROWS) {
      const row = [`dashboard of 10 panels, ${kind} load over ${link}`, '', `${p50.toFixed(0)}ms`, `${worst.toFixed(0)}ms`, '0',
                   `${runs} loads until the last panel drew${kind === 'cold' ? `; ${(bytes / 1024).toFixed(0)} KiB on the wire` : ''}`];
      fs.appendFileSync(process.env.RESULTS_ROWS, row.join('\t') + '\n');
    }
  }
} finally {
  await browser.close();
  await stack.stop();
}
