// Drawing benchmark for the dashboard page, in Debian's Chromium: a grid of
// 20 time-series panels with 10,000 points each (two series), drawn from
// their CSV text. Reports the time from "the data is there" (the CSV in the
// panels' settings) to the frame that shows every chart, over several runs.
// The goal: under 300 ms.
//
//   node bench/panels_draw.mjs [runs]
//
// The app's files are served from public/ by a small static server here, at
// the addresses the real server uses (/public, /app), so no database or
// login is needed.

import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

import {chromium} from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const kPanels = 20;
const kPoints = 10_000;
const runs = Number(process.argv[2] ?? 7);
const types = {'.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.html': 'text/html'};

const page = `<!doctype html><html><head><link rel="stylesheet" href="/app/app.css"></head>
<body><main class="page"><div class="grid" id="grid"></div></main></body></html>`;

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://x');
  if (url.pathname === '/') {
    res.writeHead(200, {'Content-Type': 'text/html'});
    res.end(page);
    return;
  }
  const rel = url.pathname.startsWith('/app/') ? path.join('public', url.pathname)
            : url.pathname.startsWith('/public/') ? url.pathname.slice(1) : null;
  const file = rel && path.resolve(root, rel);
  if (!file || !file.startsWith(path.join(root, 'public')) || !fs.existsSync(file)) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, {'Content-Type': types[path.extname(file)] ?? 'application/octet-stream'});
  fs.createReadStream(file).pipe(res);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({executablePath: process.env.PLEXORA_CHROMIUM ?? '/usr/bin/chromium'});
try {
  const tab = await browser.newPage({viewport: {width: 1600, height: 1000}});
  await tab.goto(base);
  const times = [];
  const parses = [];
  for (let run = 0; run < runs; run++) {
    const ms = await tab.evaluate(async ({panels, points}) => {
      const {drawPanel} = await import('/app/panels.js');
      const {parseDelimited} = await import('/app/data.js');
      const grid = document.getElementById('grid');
      grid.replaceChildren();
      const t0 = Date.UTC(2026, 0, 1);
      const lines = ['time,a,b'];
      for (let i = 0; i < points; i++) {
        lines.push(`${new Date(t0 + i * 60_000).toISOString()},${Math.sin(i / 50).toFixed(4)},${(i % 97) / 10}`);
      }
      const text = lines.join('\n');
      const bodies = [];
      for (let p = 0; p < panels; p++) {
        const frame = document.createElement('section');
        frame.className = 'panel-frame kind-timeseries';
        frame.style.gridColumn = `${(p % 2) * 6 + 1} / span 6`;
        frame.style.gridRow = `${Math.floor(p / 2) * 3 + 1} / span 3`;
        const body = document.createElement('div');
        body.className = 'panel-body';
        frame.append(body);
        grid.append(frame);
        bodies.push(body);
      }
      await new Promise((r) => requestAnimationFrame(() => r()));
      const parseStart = performance.now();
      for (let p = 0; p < panels; p++) parseDelimited(text);
      const parsing = performance.now() - parseStart;
      const start = performance.now();
      const drawings = bodies.map((body, p) => drawPanel(
          {id: `p${p}`, type: 'timeseries', title: `P${p}`, data: {source: 'inline', text}},
          body, {range: {from: null, to: null}}));
      // uPlot paints on the next frame; the time ends when that frame is done.
      await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
      const elapsed = performance.now() - start;
      const drawn = [...grid.querySelectorAll('.chart')].filter((c) => c.plot?.data[0].length === points).length;
      if (drawn !== panels) throw new Error(`only ${drawn} of ${panels} charts were drawn`);
      for (const d of drawings) d.dispose();
      return {elapsed, parsing};
    }, {panels: kPanels, points: kPoints});
    times.push(ms.elapsed);
    parses.push(ms.parsing);
  }
  times.sort((a, b) => a - b);
  parses.sort((a, b) => a - b);
  const median = times[Math.floor(times.length / 2)];
  const parseMedian = parses[Math.floor(parses.length / 2)];
  console.log(`panels_draw: ${kPanels} time-series panels x ${kPoints} points (2 series), CSV to painted frame`);
  console.log(`  runs ${runs}: min ${times[0].toFixed(1)} ms, median ${median.toFixed(1)} ms, max ${times.at(-1).toFixed(1)} ms` +
              ` (goal < 300 ms: ${median < 300 ? 'met' : 'NOT met'})`);
  console.log(`  of which reading the CSV (median): ${parseMedian.toFixed(1)} ms; drawing alone about ` +
              `${(median - parseMedian).toFixed(1)} ms`);
} finally {
  await browser.close();
  server.close();
}
