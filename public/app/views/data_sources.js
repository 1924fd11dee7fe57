// The data sources page (/datasources/): the account's data sources, a form
// to add or change one, "Test" (the server asks the data source and says
// what it got) and "Delete". A stored credential is never shown: the form
// says that one is kept, and an empty secret field keeps it.

import * as api from '../api.js';
import {field, h} from '../dom.js';
import {renderSignedInShell} from './shell.js';

const kKinds = {prometheus: 'Prometheus', url: 'CSV or JSON at a URL'};
const kCredentials = {none: 'None', bearer: 'Bearer token', basic: 'Basic auth (user and password)'};

function describeCredential(c) {
  if (!c || c.type === 'none') return 'no credential';
  return c.type === 'basic' ? 'basic auth' : 'bearer token';
}

function failure(reply, what) {
  if (reply.status === 0) return `The server cannot be reached. ${what}`;
  return reply.body?.message ?? `${what} (HTTP ${reply.status}).`;
}

function testSummary(kind, info) {
  if (kind === 'url') return `The URL answered ${info.status} with ${info.bytes} bytes of ${info.contentType || 'data'}.`;
  return `Prometheus ${info.version ?? '(no version)'}${info.revision ? `, revision ${info.revision}` : ''}` +
         `${info.goVersion ? `, built with ${info.goVersion}` : ''}.`;
}

export function renderDataSources(root) {
  const main = renderSignedInShell(root);
  document.title = 'Data sources · Plexora';
  const status = h('p', {class: 'message', role: 'status', hidden: true});
  const show = (text, kind = '') => {
    status.textContent = text;
    status.className = `message ${kind}`;
    status.hidden = !text;
  };
  const list = h('ul', {class: 'ds-list', 'aria-label': 'Data sources'});
  const empty = h('p', {class: 'hint', hidden: true}, 'No data sources yet. Add your Prometheus below.');

  // --- The form, for a new one or the one being edited.
  let editing = null;  // the stored record, or null for a new one
  const name = h('input', {type: 'text', name: 'name', maxlength: 200, required: true, autocomplete: 'off'});
  const kind = h('select', {name: 'kind'}, Object.entries(kKinds).map(([v, l]) => h('option', {value: v}, l)));
  const url = h('input', {type: 'url', name: 'url', required: true, placeholder: 'http://prometheus:9090',
                          autocomplete: 'off'});
  const credential = h('select', {name: 'credential'},
                       Object.entries(kCredentials).map(([v, l]) => h('option', {value: v}, l)));
  const token = h('input', {type: 'password', name: 'token', autocomplete: 'new-password'});
  const user = h('input', {type: 'text', name: 'user', autocomplete: 'off'});
  const password = h('input', {type: 'password', name: 'password', autocomplete: 'new-password'});
  const tokenField = field('Token', token, 'Sent as “Authorization: Bearer …”; kept by the server only.');
  const basicFields = h('div', {class: 'field-row'}, field('User', user), field('Password', password));
  const kept = h('p', {class: 'hint', hidden: true});
  const heading = h('h2', {}, 'Add a data source');
  const submit = h('button', {type: 'submit', class: 'button primary'}, 'Add');
  const cancel = h('button', {type: 'button', class: 'button', hidden: true}, 'Cancel');
  const formProblem = h('p', {class: 'message error', role: 'alert', hidden: true});
  const sync = () => {
    tokenField.hidden = credential.value !== 'bearer';
    basicFields.hidden = credential.value !== 'basic';
    const same = editing && editing.credential?.type === credential.value && credential.value !== 'none';
    kept.hidden = !same;
    kept.textContent = same ? 'A credential is stored: leave a field empty to keep that part of it.' : '';
  };
  credential.addEventListener('change', sync);
  const resetForm = () => {
    editing = null;
    heading.textContent = 'Add a data source';
    submit.textContent = 'Add';
    cancel.hidden = true;
    name.value = '';
    kind.value = 'prometheus';
    url.value = '';
    credential.value = 'none';
    token.value = user.value = password.value = '';
    formProblem.hidden = true;
    sync();
  };
  const editSource = (source) => {
    editing = source;
    heading.textContent = `Edit “${source.name}”`;
    submit.textContent = 'Save';
    cancel.hidden = false;
    name.value = source.name;
    kind.value = source.kind;
    url.value = source.url;
    credential.value = source.credential?.type ?? 'none';
    token.value = user.value = password.value = '';
    formProblem.hidden = true;
    sync();
    name.focus();
  };
  cancel.addEventListener('click', resetForm);
  const form = h('form', {class: 'ds-form', 'aria-labelledby': 'ds-form-heading'},
                 heading, field('Name', name), field('Kind', kind),
                 field('URL', url, 'The address of Prometheus’s HTTP API (with its path prefix, if any), or of the document.'),
                 field('Credential', credential), tokenField, basicFields, kept, formProblem,
                 h('div', {class: 'form-actions'}, submit, cancel));
  heading.id = 'ds-form-heading';
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    const body = {name: name.value.trim(), kind: kind.value, url: url.value.trim()};
    const type = credential.value;
    const keep = editing && editing.credential?.type === type;
    if (type === 'none') body.credential = null;
    else if (type === 'bearer' && (token.value || !keep)) body.credential = {type, token: token.value};
    else if (type === 'basic' && (password.value || user.value || !keep)) {
      body.credential = {type, user: user.value, password: password.value};
    }
    submit.disabled = true;
    const reply = editing ? await api.updateDataSource(editing.id, body) : await api.createDataSource(body);
    submit.disabled = false;
    if (reply.signedOut) return;
    if (!reply.ok) {
      formProblem.textContent = failure(reply, 'The data source was not saved.');
      formProblem.hidden = false;
      return;
    }
    show(`Saved “${reply.body.name}”.`, 'success');
    resetForm();
    load();
  });

  const testSource = async (source, out) => {
    out.textContent = 'Testing…';
    out.className = 'ds-test';
    const reply = await api.testDataSource(source.id);
    if (reply.signedOut) return;
    out.textContent = reply.ok ? testSummary(source.kind, reply.body.info ?? {})
                               : failure(reply, 'The test failed.');
    out.className = `ds-test ${reply.ok ? 'success' : 'error'}`;
  };
  const deleteSource = async (source) => {
    if (!window.confirm(`Delete the data source “${source.name}”? Panels that use it show an error.`)) return;
    const reply = await api.deleteDataSource(source.id);
    if (reply.signedOut) return;
    if (!reply.ok) {
      show(failure(reply, 'The data source was not deleted.'), 'error');
      return;
    }
    show(`Deleted “${source.name}”.`, 'success');
    if (editing?.id === source.id) resetForm();
    load();
  };
  const item = (source) => {
    const out = h('p', {class: 'ds-test', role: 'status'});
    return h('li', {class: 'ds-item', dataset: {id: source.id}},
             h('div', {class: 'ds-main'},
               h('span', {class: 'ds-name'}, source.name),
               h('span', {class: 'ds-meta'}, `${kKinds[source.kind] ?? source.kind} · ${source.url} · ${describeCredential(source.credential)}`)),
             h('div', {class: 'ds-actions'},
               h('button', {type: 'button', class: 'button small', onclick: () => testSource(source, out)}, 'Test'),
               h('button', {type: 'button', class: 'button small', onclick: () => editSource(source)}, 'Edit'),
               h('button', {type: 'button', class: 'button small danger', onclick: () => deleteSource(source)}, 'Delete')),
             out);
  };
  const load = async () => {
    const reply = await api.listDataSources();
    if (reply.signedOut) return;
    if (!reply.ok || !Array.isArray(reply.body)) {
      show(failure(reply, 'The data sources could not be loaded.'), 'error');
      return;
    }
    const sources = [...reply.body].sort((a, b) => a.name.localeCompare(b.name));
    list.replaceChildren(...sources.map(item));
    empty.hidden = sources.length > 0;
  };

  main.append(h('div', {class: 'page-head'}, h('h1', {tabindex: '-1'}, 'Data sources')),
              h('p', {class: 'hint'}, 'Panels read live data through these. The server makes every call, so a ',
                'credential stays on the server and the data source needs no cross-origin access.'),
              status, list, empty, form);
  resetForm();
  load();
  return {};
}
