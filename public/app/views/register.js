// The registration page. A new account is signed in at once with the
// password just chosen, and lands on the (empty) dashboard list; should that
// login fail, the login page says the account exists.

import * as api from '../api.js';
import {field, h} from '../dom.js';
import {logo, renderPublicShell} from './shell.js';

const kMinPasswordLength = 8;

export function renderRegister(root) {
  const main = renderPublicShell(root);
  document.title = 'Create an account · Plexora';

  const email = h('input', {type: 'email', name: 'email', autocomplete: 'email', required: true});
  const password = h('input', {type: 'password', name: 'password', autocomplete: 'new-password',
                               required: true, minlength: kMinPasswordLength});
  const confirm = h('input', {type: 'password', name: 'confirm', autocomplete: 'new-password',
                              required: true});
  const submit = h('button', {type: 'submit', class: 'button primary'}, 'Create account');
  const error = h('p', {class: 'message error', role: 'alert', hidden: true});

  const showError = (...parts) => {
    error.replaceChildren(...parts);
    error.hidden = false;
  };

  const form = h('form', {class: 'card'},
      h('div', {class: 'card-brand'}, logo(), h('span', {}, 'Plexora')),
      h('h1', {tabindex: '-1'}, 'Create an account'),
      error,
      field('E-mail', email),
      field('Password', password, `At least ${kMinPasswordLength} characters.`),
      field('Repeat password', confirm),
      submit,
      h('p', {class: 'alt-action'}, 'Already registered? ', h('a', {href: '/login/'}, 'Log in')));

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    error.hidden = true;
    if (password.value !== confirm.value) {
      showError('The two passwords differ.');
      confirm.focus();
      return;
    }
    submit.disabled = true;
    const reply = await api.register(email.value.trim(), password.value);
    if (reply.ok) {
      const signedIn = await api.login(email.value.trim(), password.value, false);
      window.location.assign(signedIn.ok ? '/' : '/login/?registered=1');
      return;
    }
    submit.disabled = false;
    if (reply.status === 409) {
      showError('An account already exists for this e-mail address. ',
                h('a', {href: '/login/'}, 'Log in instead'), '.');
      email.focus();
    } else if (reply.status === 400) {
      showError('Enter an e-mail address and a password.');
      email.focus();
    } else if (reply.status === 0) {
      showError('The server cannot be reached. Check your connection and try again.');
    } else {
      showError('The account could not be created. Please try again later.');
    }
  });

  main.append(form);
  email.focus();
}
