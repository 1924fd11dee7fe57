// Live views and sessions on a real RethinkDB cluster: three nodes, a web
// server on each of two of them, two browsers on one dashboard, one on each
// web server. A save through one is seen by the other within a second; a
// cookie copied before a logout on one is refused by both. Skipped without
// a real RethinkDB.

import assert from 'node:assert/strict';
import {test} from 'node:test';

import {skipWithoutRealServer} from '../node/docserver_helper.mjs';
import {kPassword, useStack, within} from './session.mjs';
import {startClusterStack} from './stack.mjs';

// The suite needs a real RethinkDB whatever the variant; it runs once, as
// rethinkdb.browser.cluster.
if (process.env.PLEXORA_TEST_SERVER !== 'rethinkdb') {
  console.log('the cluster suite runs on a real RethinkDB only: see rethinkdb.browser.cluster');
  process.exit(0);
}
skipWithoutRealServer();

const state = useStack(startClusterStack);

// A browser on web server `i`, logged in as `email`.
async function browserOn(t, i, email) {
  const context = await state.browser.newContext({baseURL: state.stack.baseURLs[i], viewport: {width: 1280, height: 800}});
  t.after(() => context.close());
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(err.message));
  t.after(() => assert.deepEqual(problems, []));
  await page.goto('/login/');
  await page.getByLabel('E-mail').fill(email);
  await page.getByLabel('Password').fill(kPassword);
  await page.getByRole('button', {name: 'Log in'}).click();
  await page.waitForURL((url) => url.pathname === '/');
  return {context, page};
}

test('two browsers on two web servers of a cluster see each other\'s saves; a logout holds on both', async (t) => {
  const email = `cluster-${process.pid}@example.test`;
  const setup = await state.browser.newContext({baseURL: state.stack.baseURLs[0]});
  t.after(() => setup.close());
  assert.equal((await setup.request.post('/api/register/user', {data: {email, password: kPassword}})).status(), 200);

  const one = await browserOn(t, 0, email);
  const two = await browserOn(t, 1, email);
  const text = (words) => [{id: 'p', type: 'text', title: 'Words', markdown: words, layout: {x: 0, y: 0, w: 4, h: 2}}];
  const saved = await one.context.request.post('/api/dashboard',
                                               {data: {dashboard: {id: 'cl', title: 'Cluster View', version: 1, widgets: text('first')}}});
  assert.equal(saved.status(), 200, await saved.text());
  const words = (page) => page.getByRole('listitem', {name: 'Words', exact: true});
  await one.page.goto('/dashboard/cluster-view');
  await two.page.goto('/dashboard/cluster-view');
  await words(two.page).getByText('first').waitFor();
  await new Promise((r) => setTimeout(r, 300));

  // Edited and saved in the first browser's editor, through the first web server.
  await one.page.getByRole('button', {name: 'Edit'}).click();
  await one.page.getByRole('button', {name: 'Settings of “Words”'}).click();
  const dialog = one.page.getByRole('dialog');
  await dialog.getByLabel('Markdown').fill('second');
  await dialog.getByRole('button', {name: 'Apply'}).click();
  const savedAt = Date.now();
  await one.page.getByRole('button', {name: 'Done'}).click();
  await one.page.getByRole('alertdialog', {name: 'Save your changes?'}).getByRole('button', {name: 'Save'}).click();
  await one.page.getByRole('button', {name: 'Edit'}).waitFor();
  await within(1000 + (Date.now() - savedAt), async () => (await words(two.page).getByText('second').count()) > 0);
  const seen = Date.now() - savedAt;
  console.log(`a save through web server 1 was shown by web server 2's page ${seen} ms after Done`);

  // And the other way round, by the API of the second.
  const back = await two.context.request.post('/api/dashboard',
                                              {data: {dashboard: {id: 'cl', title: 'Cluster View', version: 3, widgets: text('third')}}});
  assert.equal(back.status(), 200);
  await within(1000, async () => (await words(one.page).getByText('third').count()) > 0);

  // A cookie copied from the first browser, then "Log out" there: refused by both.
  const copied = (await one.context.cookies()).find((c) => c.name === 'plexora-session');
  await one.page.getByRole('button', {name: 'Log out', exact: true}).click();
  await one.page.waitForURL((url) => url.pathname === '/login/');
  for (const baseURL of state.stack.baseURLs) {
    const thief = await state.browser.newContext({baseURL});
    t.after(() => thief.close());
    await thief.addCookies([{...copied, domain: '127.0.0.1'}]);
    await within(1000, async () => {
      const r = await thief.request.get('/', {maxRedirects: 0});
      return r.status() === 302 && r.headers().location === '/login';
    });
  }
});
