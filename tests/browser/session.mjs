// What the browser suites share: one live stack and one Chromium per file,
// a fresh context per test that fails the test on any script error or
// dialog the app did not mean to raise, and accounts made through the API.

import assert from 'node:assert/strict';
import {createRequire} from 'node:module';
import {after, before} from 'node:test';

import {chromium} from 'playwright-core';

import {findChromium, startStack} from './stack.mjs';

export const kPassword = 'correct horse battery';
const state = {stack: null, browser: null, accounts: 0};

// Registers the before/after hooks of a file; answers the shared state.
// `start` makes the stack (a cluster's, for one).
export function useStack(start = startStack) {
  before(async () => {
    state.stack = await start();
    state.browser = await chromium.launch({executablePath: findChromium()});
  });
  after(async () => {
    await state.browser?.close();
    try {
      state.stack?.assertRunning();
    } finally {
      await state.stack?.stop();
    }
  });
  return state;
}

// `dialogs` lists the dialogs the test expects, as [text, accept]; any
// other is a fault.
export async function openPage(t, {viewport = {width: 1280, height: 800}, context: given} = {}) {
  state.stack.assertRunning();
  const context = given ?? await state.browser.newContext({baseURL: state.stack.baseURL, viewport,
                                                            acceptDownloads: true});
  if (!given) t.after(() => context.close());
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('dialog', (dialog) => {
    problems.push(`unexpected dialog: ${dialog.message()}`);
    dialog.dismiss();
  });
  // Whatever the page's Content-Security-Policy refuses is a fault of the
  // app: a refused style or script is a colour or a behaviour the user
  // never gets.
  await page.exposeFunction('plexoraPolicyViolation', (text) => problems.push(`policy violation: ${text}`));
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      window.plexoraPolicyViolation(`${e.violatedDirective} refused ${e.blockedURI || 'inline'} ` +
                                    `at ${e.sourceFile}:${e.lineNumber} ${e.sample}`);
    });
  });
  t.after(() => assert.deepEqual(problems, [], 'the page ran without errors or dialogs'));
  return {context, page};
}

// Waits until `fn` answers true, for at most `ms`; answers the time taken.
export async function within(ms, fn) {
  const started = Date.now();
  for (;;) {
    if (await fn()) return Date.now() - started;
    if (Date.now() - started > ms) assert.fail(`not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

export function newEmail(tag) {
  state.accounts += 1;
  return `${tag}-${state.accounts}-${process.pid}@example.test`;
}

export async function registerByApi(context, email) {
  const reply = await context.request.post('/api/register/user', {data: {email, password: kPassword}});
  assert.equal(reply.status(), 200, await reply.text());
}

export async function logIn(page, email, password = kPassword) {
  if (new URL(page.url()).pathname !== '/login/') await page.goto('/login/');
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('Password').fill(password);
  await page.getByRole('button', {name: 'Log in'}).click();
}

// A fresh account, logged in, on the dashboard list.
export async function signedInPage(t, tag, options) {
  const {context, page} = await openPage(t, options);
  const email = newEmail(tag);
  await registerByApi(context, email);
  await logIn(page, email);
  await page.waitForURL((url) => url.pathname === '/');
  await page.getByRole('heading', {name: 'Dashboards', level: 1}).waitFor();
  return {context, page, email};
}

export async function saveByApi(context, dashboard) {
  const reply = await context.request.post('/api/dashboard', {data: {dashboard}});
  assert.equal(reply.status(), 200, await reply.text());
  return (await reply.json()).slug;
}

export async function loadByApi(context, slug) {
  const reply = await context.request.get(`/api/dashboards/${encodeURIComponent(slug)}`);
  assert.equal(reply.status(), 200, `load ${slug}: ${await reply.text()}`);
  return reply.json();
}

export async function searchByApi(context, q) {
  const reply = await context.request.get(`/api/search/?q=${encodeURIComponent(q)}`);
  assert.equal(reply.status(), 200);
  return reply.json();
}

export function pathOf(page) {
  return new URL(page.url()).pathname;
}

// axe-core's checks on the page as it stands: answers the violations of
// impact "serious" or "critical", each as "rule: target, ...".
const axeSource = createRequire(import.meta.url)('axe-core').source;
// `all` counts every impact, minor ones included.
export async function seriousViolations(page, {all = false} = {}) {
  // Evaluated through the debugging protocol rather than added as a script
  // tag, which the page's Content-Security-Policy rightly refuses.
  if (!(await page.evaluate(() => Boolean(window.axe)))) await page.evaluate(axeSource);
  const result = await page.evaluate(() => window.axe.run(document, {resultTypes: ['violations']}));
  return result.violations.filter((v) => all || v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}
