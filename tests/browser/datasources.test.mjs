// Live metrics end to end: Debian's Prometheus, started on a free port,
// scrapes the server under test; the user adds it as a data source and
// tests it, opens a dashboard with a variable and a query on the server's
// own request counter, sees the series drawn and rise after requests are
// sent, changes the variable and the range, and a reload of the address
// shows the same view.

import assert from 'node:assert/strict';
import {spawn} from 'node:child_process';
import http from 'node:http';
import {mkdtempSync, rmSync, writeFileSync} from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {after, before, test} from 'node:test';

import {endsWithThisProcess} from '../node/docserver_helper.mjs';
import {signedInPage, useStack} from './session.mjs';

const state = useStack();
const kArtifacts = process.env.PLEXORA_ARTIFACTS_DIR ?? os.tmpdir();
let prometheus = null;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = net.createServer();
    probe.on('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const {port} = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function until(what, check, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error(`timed out waiting for ${what}`);
}

before(async () => {
  // (The stack's own hook may still be starting it.)
  await until('the stack', () => state.stack && state.browser);
  const webPort = new URL(state.stack.baseURL).port;
  const dir = mkdtempSync(path.join(os.tmpdir(), 'plexora-prom-'));
  const port = await freePort();
  writeFileSync(path.join(dir, 'prometheus.yml'), `global:
  scrape_interval: 500ms
  scrape_timeout: 500ms
scrape_configs:
  - job_name: plexora
    static_configs: [{targets: ["127.0.0.1:${webPort}"]}]
  - job_name: other
    static_configs: [{targets: ["127.0.0.1:${webPort}"]}]
`);
  const child = spawn('prometheus', [`--config.file=${path.join(dir, 'prometheus.yml')}`,
                                     `--storage.tsdb.path=${path.join(dir, 'tsdb')}`,
                                     `--web.listen-address=127.0.0.1:${port}`], {stdio: ['ignore', 'pipe', 'pipe']});
  endsWithThisProcess(child);
  let output = '';
  child.stdout.on('data', (d) => { output = (output + d).slice(-20000); });
  child.stderr.on('data', (d) => { output = (output + d).slice(-20000); });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  prometheus = {url: `http://127.0.0.1:${port}`, child, dir, exited, output: () => output};
  // Ready once it has scraped the server at least once.
  await until('Prometheus to scrape the server', async () => {
    try {
      const r = await fetch(`${prometheus.url}/api/v1/query?query=up`);
      const body = await r.json();
      return body.data.result.filter((s) => s.value[1] === '1').length === 2;
    } catch {
      return false;
    }
  });
});

after(async () => {
  if (prometheus) {
    prometheus.child.kill('SIGTERM');
    await prometheus.exited;
    rmSync(prometheus.dir, {recursive: true, force: true});
  }
});

// The series the panel's chart holds: {label: last value}.
async function chartSeries(page, title) {
  return page.locator('.panel-frame', {has: page.getByRole('heading', {name: title})}).locator('.chart')
      .evaluate((el) => {
        const out = {};
        if (!el.plot) return out;
        el.plot.series.slice(1).forEach((s, i) => {
          const ys = el.plot.data[i + 1].filter((v) => v !== null && v !== undefined);
          out[s.label] = ys.length ? ys[ys.length - 1] : null;
        });
        return out;
      }).catch(() => ({}));
}

test('a Prometheus data source feeds a dashboard with a variable, live', async (t) => {
  const {context, page} = await signedInPage(t, 'prom');

  // Add the data source and test it, through the page.
  await page.getByRole('link', {name: 'Data sources'}).click();
  await page.getByRole('heading', {name: 'Data sources', level: 1}).waitFor();
  await page.getByLabel('Name').fill('Local Prometheus');
  await page.getByLabel('URL').fill(prometheus.url);
  await page.getByLabel('Credential').selectOption('bearer');
  await page.getByLabel('Token').fill('tok-never-in-the-page');
  await page.getByRole('button', {name: 'Add'}).click();
  const item = page.locator('.ds-item', {hasText: 'Local Prometheus'});
  await item.waitFor();
  assert.match(await item.textContent(), /bearer token/);
  await item.getByRole('button', {name: 'Test'}).click();
  await assert.doesNotReject(item.locator('.ds-test.success', {hasText: /^Prometheus 2\./}).waitFor());
  assert.ok(!(await page.content()).includes('tok-never-in-the-page'), 'the token is not in the page');
  // The dashboard, built in the editor: a variable on the data source, and
  // a panel whose query is completed from the data source's metric names.
  await page.goto('/dashboard/');
  await page.getByLabel('Title').fill('Live requests');
  await page.getByRole('button', {name: 'Variables'}).click();
  const vars = page.getByRole('dialog', {name: 'Variables'});
  await vars.getByRole('button', {name: 'Add variable'}).click();
  await vars.getByLabel('Name').fill('job');
  await vars.getByLabel('Label', {exact: true}).fill('Job');
  await vars.getByLabel('Kind').selectOption('query');
  await vars.getByLabel('Data source').selectOption({label: 'Local Prometheus'});
  await vars.getByLabel('Query').fill('label_values(plexora_http_requests_total, job)');
  await vars.getByLabel('Offer “All”').check();
  await vars.getByRole('button', {name: 'Apply'}).click();
  await vars.waitFor({state: 'detached'});

  await page.getByRole('button', {name: 'Add panel'}).click();
  await page.getByRole('dialog', {name: 'Add a panel'}).getByRole('button', {name: 'Time series', exact: true}).click();
  const settings = page.getByRole('dialog', {name: 'Time series settings'});
  await settings.getByLabel('Panel title').fill('Logins of $job');
  await settings.getByLabel('Prometheus', {exact: true}).check();
  await settings.getByLabel('Data source', {exact: true}).selectOption({label: 'Local Prometheus'});
  const promql = settings.getByLabel('PromQL');
  await promql.pressSequentially('sum by (job) (plexora_http_req');
  await settings.getByRole('option', {name: 'plexora_http_requests_total', exact: true}).click();
  await promql.press('End');
  await promql.pressSequentially('{job=~"$job",gr');
  await settings.getByRole('option', {name: 'group', exact: true}).click();
  await promql.press('End');
  await promql.pressSequentially('="log');
  await settings.getByRole('option', {name: 'login', exact: true}).click();
  await promql.press('End');
  await promql.pressSequentially('"})');
  assert.equal(await promql.inputValue(), 'sum by (job) (plexora_http_requests_total{job=~"$job",group="login"})');
  await settings.getByLabel('Legend').fill('{{job}}');
  await page.screenshot({path: path.join(kArtifacts, 'datasources-settings.png')});
  await settings.getByRole('button', {name: 'Apply'}).click();
  await settings.waitFor({state: 'detached'});
  await page.getByRole('button', {name: 'Save'}).click();
  await page.waitForURL((u) => u.pathname === '/dashboard/live-requests');
  await page.getByRole('button', {name: 'Done'}).click();

  await page.goto('/dashboard/live-requests?from=now-1h&to=now');
  const jobSelect = page.getByLabel('Job');
  await jobSelect.waitFor();
  // "All" at first: both jobs drawn, and named in the title.
  const first = await until('both series', async () => {
    const s = await chartSeries(page, 'Logins of other, plexora');
    return Object.keys(s).length === 2 ? s : null;
  });
  assert.deepEqual(Object.keys(first).sort(), ['other', 'plexora']);

  // Requests the server counts; the series rises once Prometheus scraped it.
  const before = first.plexora;
  for (let i = 0; i < 5; i++) {
    const r = await context.request.get('/login/');
    assert.equal(r.status(), 200);
  }
  await until('the series to rise', async () => {
    await page.getByLabel('Time range').selectOption('now-1h');  // draws the panels again
    await page.getByLabel('Time range').selectOption('now-6h');
    const s = await chartSeries(page, 'Logins of other, plexora');
    return s.plexora >= before + 5 ? s : null;
  });

  // One job: the address says so, the title too, one series.
  await jobSelect.selectOption('plexora');
  await until('one series', async () => {
    const s = await chartSeries(page, 'Logins of plexora');
    return Object.keys(s).join() === 'plexora';
  });
  const url = new URL(page.url());
  assert.equal(url.searchParams.get('var-job'), 'plexora');
  assert.equal(url.searchParams.get('from'), 'now-6h');

  await page.reload();
  await page.getByRole('heading', {name: 'Logins of plexora'}).waitFor();
  assert.equal(await page.getByLabel('Job').inputValue(), 'plexora');
  assert.equal(await page.getByLabel('Time range').inputValue(), 'now-6h');
  await until('the series after the reload', async () => {
    const s = await chartSeries(page, 'Logins of plexora');
    return Object.keys(s).join() === 'plexora';
  });
  await page.screenshot({path: path.join(kArtifacts, 'datasources-live.png'), fullPage: true});
});

test('the example dashboard of the server imports onto the account’s Prometheus and draws', async (t) => {
  const {context, page} = await signedInPage(t, 'example');
  const made = await context.request.post('/api/datasources', {data: {name: 'P', kind: 'prometheus', url: prometheus.url}});
  assert.equal(made.status(), 201);
  const {id} = await made.json();
  await page.getByRole('button', {name: 'Import example'}).click();
  await page.waitForURL((u) => u.pathname === '/dashboard/plexora-server');
  await page.getByLabel('Job').waitFor();
  const stored = await (await context.request.get('/api/dashboards/plexora-server')).json();
  assert.ok(stored.widgets.length >= 8);
  assert.ok(stored.widgets.every((w) => w.data?.datasource === id), 'every panel is bound to the data source');
  assert.equal(stored.variables[0].datasource, id);
  // The request panel draws a series of the server's own job; no panel
  // shows an error.
  await until('the requests panel', async () => {
    const s = await chartSeries(page, 'Requests by route group and status (other, plexora)');
    return Object.keys(s).length > 0;
  });
  assert.deepEqual(await page.locator('.panel-message.error').allTextContents(), []);
  await page.screenshot({path: path.join(kArtifacts, 'datasources-example.png'), fullPage: true});
});

// A CSV document on a free port for the test's length; `asked` collects
// the targets it was asked for.
async function serveSheet(t) {
  const asked = [];
  const sheet = http.createServer((req, res) => {
    asked.push(req.url);
    res.writeHead(200, {'Content-Type': 'text/csv'});
    res.end('name,score\nb,2\na,10\n');
  });
  await new Promise((r) => sheet.listen(0, '127.0.0.1', r));
  t.after(() => new Promise((r) => sheet.close(r)));
  return {asked, port: sheet.address().port};
}

test('a panel reads a CSV document through a URL data source, with the range', async (t) => {
  const {asked, port} = await serveSheet(t);
  const {context, page} = await signedInPage(t, 'sheet');
  const made = await context.request.post('/api/datasources', {
    data: {name: 'Sheet', kind: 'url', url: `http://127.0.0.1:${port}/scores.csv?tab=1`}});
  assert.equal(made.status(), 201);
  const {id} = await made.json();
  const saved = await context.request.post('/api/dashboard', {data: {dashboard: {
    id: crypto.randomUUID(), title: 'Scores', version: 1,
    widgets: [{id: crypto.randomUUID(), type: 'table', title: 'Scores', layout: {x: 0, y: 0, w: 6, h: 4},
               data: {source: 'stored', datasource: id, text: ''}}]}}});
  assert.equal(saved.status(), 200);
  await page.goto('/dashboard/scores?from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z');
  await page.locator('.data-table tbody tr').nth(1).waitFor();
  assert.deepEqual(await page.locator('.data-table tbody tr').allTextContents(), ['b2', 'a10']);
  assert.deepEqual(asked, ['/scores.csv?tab=1&from=1767225600&to=1767312000']);
});

test('a share link draws the Prometheus panels and runs only the queries stored in the dashboard', async (t) => {
  const {context} = await signedInPage(t, 'shared-prom');
  const made = await context.request.post('/api/datasources', {data: {name: 'P', kind: 'prometheus', url: prometheus.url}});
  assert.equal(made.status(), 201);
  const {id} = await made.json();
  const save = await context.request.post('/api/dashboard', {data: {dashboard: {
    id: 'sp', title: 'Shared Prom', version: 1,
    variables: [{name: 'job', label: 'Job', kind: 'custom', options: 'plexora, other'}],
    widgets: [{id: 'up', type: 'timeseries', title: 'Up of $job', layout: {x: 0, y: 0, w: 8, h: 4},
               data: {source: 'prometheus', datasource: id, queries: [{refId: 'A', expr: 'up{job="$job"}', legend: '{{job}}'}]}}],
  }}});
  assert.equal(save.status(), 200, await save.text());
  const link = await (await context.request.post('/api/dashboards/shared-prom/shares', {data: {}})).json();

  const stranger = await state.browser.newContext({baseURL: state.stack.baseURL});
  t.after(() => stranger.close());
  const viewer = await stranger.newPage();
  await viewer.goto(`${link.url}?var-job=other`);
  await until('the shared Prometheus panel', async () => Object.keys(await chartSeries(viewer, 'Up of other')).length > 0);
  assert.deepEqual(await chartSeries(viewer, 'Up of other'), {other: 1});

  // The viewer's own query text is never run: not through the link (the
  // stored one answers), not through the data source (a session is needed).
  const ask = (body) => stranger.request.post(`/api/s/${link.token}/query`, {data: body});
  const now = Math.floor(Date.now() / 1000);
  const reply = await ask({panel: 'up', vars: {job: 'plexora'}, from: now - 60, to: now, step: 15,
                           queries: [{refId: 'A', expr: 'count(up)'}]});
  assert.equal(reply.status(), 200);
  const frames = (await reply.json()).frames;
  assert.deepEqual(frames[0].series.map((s) => s.labels.job), ['plexora'], 'the stored query, with the value put in');
  assert.equal((await ask({panel: 'up', vars: {job: 'x"} or vector(1) #'}, from: now - 60, to: now, step: 15})).status(), 400);
  assert.equal((await ask({panel: 'none', from: now - 60, to: now, step: 15})).status(), 404);
  const own = await stranger.request.post(`/api/datasources/${id}/query`, {
    data: {queries: [{refId: 'A', expr: 'up'}], from: now - 60, to: now, step: 15}, maxRedirects: 0});
  assert.ok([302, 401].includes(own.status()), `the data source refuses the viewer: ${own.status()}`);

  // Revoked: the panel's data stops too.
  await context.request.delete(`/api/dashboards/shared-prom/shares/${link.share.id}`);
  assert.equal((await ask({panel: 'up', from: now - 60, to: now, step: 15})).status(), 404);
  await viewer.screenshot({path: path.join(kArtifacts, 'shared-prometheus.png'), fullPage: true});
});

test('a share link lists a query variable\'s options from its stored query only', async (t) => {
  const {context} = await signedInPage(t, 'shared-vars');
  const made = await context.request.post('/api/datasources', {data: {name: 'P', kind: 'prometheus', url: prometheus.url}});
  assert.equal(made.status(), 201);
  const {id} = await made.json();
  const save = await context.request.post('/api/dashboard', {data: {dashboard: {
    id: 'sv', title: 'Shared Vars', version: 1,
    variables: [{name: 'job', label: 'Job', kind: 'query', datasource: id, query: 'label_values(up, job)'},
                {name: 'env', label: 'Env', kind: 'custom', options: 'prod, test'}],
    widgets: [{id: 'up', type: 'timeseries', title: 'Up of $job', layout: {x: 0, y: 0, w: 8, h: 4},
               data: {source: 'prometheus', datasource: id, queries: [{refId: 'A', expr: 'up{job="$job"}', legend: '{{job}}'}]}}],
  }}});
  assert.equal(save.status(), 200, await save.text());
  const link = await (await context.request.post('/api/dashboards/shared-vars/shares', {data: {}})).json();

  const stranger = await state.browser.newContext({baseURL: state.stack.baseURL});
  t.after(() => stranger.close());
  const viewer = await stranger.newPage();
  await viewer.goto(link.url);
  const job = viewer.getByLabel('Job');
  await until('the query variable\'s options', async () => (await job.locator('option').count()) === 2);
  assert.deepEqual(await job.locator('option').allTextContents(), ['other', 'plexora']);
  // The first option is chosen, and the panel draws with it.
  await until('the panel with the first value', async () => Object.keys(await chartSeries(viewer, 'Up of other')).length > 0);
  await job.selectOption('plexora');
  await until('the panel with the chosen value', async () => Object.keys(await chartSeries(viewer, 'Up of plexora')).length > 0);
  await viewer.screenshot({path: path.join(kArtifacts, 'shared-query-variable.png'), fullPage: true});

  // Only a query variable of the dashboard, by its name; the query is never
  // the viewer's.
  const values = (name, q = '') => stranger.request.get(`/api/s/${link.token}/variables/${name}/values${q}`);
  const listed = await values('job', `?query=${encodeURIComponent('label_values(__name__)')}&match=up`);
  assert.equal(listed.status(), 200);
  assert.deepEqual(await listed.json(), ['other', 'plexora']);
  for (const name of ['env', 'nope']) assert.equal((await values(name)).status(), 404, name);
  await context.request.delete(`/api/dashboards/shared-vars/shares/${link.share.id}`);
  assert.equal((await values('job')).status(), 404, 'nothing once revoked');
});

test('a share link draws a URL data source\'s panel, fetched by the server from the stored address', async (t) => {
  const {asked, port} = await serveSheet(t);
  const {context} = await signedInPage(t, 'shared-sheet');
  const made = await context.request.post('/api/datasources', {
    data: {name: 'Sheet', kind: 'url', url: `http://127.0.0.1:${port}/scores.csv`}});
  assert.equal(made.status(), 201);
  const {id} = await made.json();
  const saved = await context.request.post('/api/dashboard', {data: {dashboard: {
    id: 'ss', title: 'Shared Sheet', version: 1,
    widgets: [{id: 'tb', type: 'table', title: 'Scores', layout: {x: 0, y: 0, w: 6, h: 4},
               data: {source: 'stored', datasource: id, text: ''}}]}}});
  assert.equal(saved.status(), 200);
  const link = await (await context.request.post('/api/dashboards/shared-sheet/shares', {data: {}})).json();

  const stranger = await state.browser.newContext({baseURL: state.stack.baseURL});
  t.after(() => stranger.close());
  const viewer = await stranger.newPage();
  await viewer.goto(`${link.url}?from=2026-01-01T00:00:00Z&to=2026-01-02T00:00:00Z`);
  await viewer.locator('.data-table tbody tr').nth(1).waitFor();
  assert.deepEqual(await viewer.locator('.data-table tbody tr').allTextContents(), ['b2', 'a10']);
  assert.deepEqual(asked, ['/scores.csv?from=1767225600&to=1767312000'], 'the stored address, with the range');
  await viewer.screenshot({path: path.join(kArtifacts, 'shared-url-panel.png'), fullPage: true});

  // Whatever the viewer sends, only the stored address is fetched; a
  // revoked link fetches nothing.
  const ask = (body) => stranger.request.post(`/api/s/${link.token}/query`, {data: body});
  const reply = await ask({panel: 'tb', from: 1, to: 2, step: 0, url: 'http://127.0.0.1:1/elsewhere',
                           queries: [{refId: 'A', expr: '/elsewhere'}]});
  assert.equal(reply.status(), 200);
  assert.match((await reply.json()).frames[0].text, /^name,score/);
  assert.deepEqual(asked.slice(1), ['/scores.csv?from=1&to=2']);
  await context.request.delete(`/api/dashboards/shared-sheet/shares/${link.share.id}`);
  assert.equal((await ask({panel: 'tb', from: 1, to: 2, step: 0})).status(), 404);
  assert.equal(asked.length, 2);
});
