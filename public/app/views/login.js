// The login page: e-mail, password and "remember me". A successful login
// goes to the dashboard list; any refusal shows one message, so the page
// never tells whether the address or the password was wrong.

import * as api from '../api.js';
import {field, h} from '../dom.js';
import {logo, renderPublicShell} from './shell.js';

export const kWrongCredentials = 'Wrong e-mail or password';

// Only a path of this site: "//host/..." or "https://..." would send a
// freshly logged-in user elsewhere.
function safeNext(next) {
  return typeof next === 'string' && /^\/(?![/\\])/.test(next) ? next : '/';
}

export function renderLogin(root, {params}) {
  const main = renderPublicShell(root);
  document.title = 'Log in · Plexora';

  const email = h('input', {type: 'email', name: 'email', autocomplete: 'username', required: true});
  const password = h('input',
                     {type: 'password', name: 'password', autocomplete: 'current-password',
                      required: true});
  const remember = h('input', {type: 'checkbox', name: 'remember', id: 'login-remember'});
  const submit = h('button', {type: 'submit', class: 'button primary'}, 'Log in');
  const error = h('p', {class: 'message error', role: 'alert', hidden: true});

  const notice = params.get('registered') === '1'
      ? h('p', {class: 'message success', role: 'status'},
          'Your account has been created. Log in to continue.')
      : null;

  const form = h('form', {class: 'card'},
      h('div', {class: 'card-brand'}, logo(), h('span', {}, 'Plexora')),
      h('h1', {tabindex: '-1'}, 'Log in'),
      notice,
      error,
      field('E-mail', email),
      field('Password', password),
      h('div', {class: 'field checkbox'}, remember,
        h('label', {for: remember.id}, 'Remember me')),
      submit,
      h('p', {class: 'alt-action'}, 'No account yet? ',
        h('a', {href: '/register/'}, 'Create one')));

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    error.hidden = true;
    submit.disabled = true;
    submit.textContent = 'Logging in…';
    const reply = await api.login(email.value, password.value, remember.checked);
    if (reply.ok) {
      window.location.assign(safeNext(params.get('next')));
      return;
    }
    submit.disabled = false;
    submit.textContent = 'Log in';
    if (reply.status === 400 || reply.status === 401) {
      error.textContent = kWrongCredentials;
    } else if (reply.status === 429) {
      error.textContent = 'Too many failed attempts. Wait a minute, then try again.';
    } else if (reply.status === 0) {
      error.textContent = 'The server cannot be reached. Check your connection and try again.';
    } else {
      error.textContent = 'Logging in failed on the server. Please try again in a moment.';
    }
    error.hidden = false;
    password.select();
    password.focus();
  });

  main.append(form);
  email.focus();
}
