// The frame around the signed-in pages: a top bar with the logo, the link
// home, "Log out" and "Log out everywhere", and the main region the page
// renders into.

import * as api from '../api.js';
import {h} from '../dom.js';

export function logo() {
  return h('img', {class: 'logo', src: '/img/logo.svg', alt: '', width: 28, height: 28});
}

// A page with unsaved work may hold a logout back: `guard` answers (maybe
// after asking) whether to go on. Answers the function that takes it away.
let logoutGuard = null;
export function guardLogout(guard) {
  logoutGuard = guard;
  return () => {
    if (logoutGuard === guard) logoutGuard = null;
  };
}

async function logOut(button) {
  if (logoutGuard && !(await logoutGuard())) {
    button.focus();
    return;
  }
  button.disabled = true;
  // Whatever the reply, the way on is the login page: a failed logout
  // there shows the user is still signed in rather than hiding it.
  await api.logout();
  window.location.assign('/login/');
}

// Ends every session of the account, in every browser that holds one (a
// lost phone, a shared computer), then goes to the login page.
async function logOutEverywhere(button) {
  if (!window.confirm('Log out of Plexora in every browser and device, this one included?')) return;
  button.disabled = true;
  await api.logoutEverywhere();
  window.location.assign('/login/');
}

// Answers the <main> element to render a signed-in page into.
export function renderSignedInShell(root) {
  const logoutButton = h('button', {type: 'button', class: 'button ghost', id: 'logout'}, 'Log out');
  logoutButton.addEventListener('click', () => logOut(logoutButton));
  const everywhereButton = h('button', {type: 'button', class: 'button ghost', id: 'logout-everywhere'},
                             'Log out everywhere');
  everywhereButton.addEventListener('click', () => logOutEverywhere(everywhereButton));
  // The rarer of the two stays folded away until asked for.
  const more = h('details', {class: 'account-menu'}, h('summary', {class: 'button ghost'}, 'Sessions'),
                 h('div', {class: 'account-menu-body'},
                   h('p', {}, 'End this account\'s sessions in every browser and device.'), everywhereButton));
  const main = h('main', {id: 'main', class: 'page', tabindex: '-1'});
  root.replaceChildren(
      h('a', {class: 'skip-link', href: '#main'}, 'Skip to content'),
      h('header', {class: 'topbar'},
        h('a', {class: 'brand', href: '/', 'data-route': ''}, logo(), h('span', {}, 'Plexora')),
        h('nav', {'aria-label': 'Account'}, more, logoutButton)),
      main);
  return main;
}

// The frame of the login and register pages: a centred card.
export function renderPublicShell(root) {
  const main = h('main', {id: 'main', class: 'page page-narrow', tabindex: '-1'});
  root.replaceChildren(main);
  return main;
}
