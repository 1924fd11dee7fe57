// Small DOM helpers for the app. Every piece of text from the user or the
// server goes in through text nodes or attribute values, never through HTML
// parsing, so a title such as "<script>" is shown as it was typed.

// h('button', {type: 'button', onclick: fn, class: 'primary'}, 'Save')
// Props: "class", "dataset" (an object), "on<event>" (a function) and plain
// attributes; `true` sets a boolean attribute, false/null/undefined omit it.
// Children: nodes, strings (as text), numbers, arrays of those, and
// null/false, which are skipped.
export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(props ?? {})) {
    if (value === null || value === undefined || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2), value);
    } else if (key === 'dataset') {
      Object.assign(el.dataset, value);
    } else if (key === 'value' && 'value' in el) {
      el.value = String(value);
    } else if (key === 'checked' && 'checked' in el) {
      el.checked = Boolean(value);
    } else {
      el.setAttribute(key, value === true ? '' : String(value));
    }
  }
  append(el, children);
  return el;
}

export function append(parent, children) {
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined || child === false) continue;
    parent.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return parent;
}

// Replaces everything inside `parent` with `children`.
export function replaceChildren(parent, ...children) {
  parent.replaceChildren();
  return append(parent, children);
}

// Ids for label/input pairs, unique within the page.
let nextId = 0;
export function uniqueId(prefix) {
  nextId += 1;
  return `${prefix}-${nextId}`;
}

// A labelled form field. `input` is the control (made with h); the label is
// tied to it by id, and an optional hint is announced with it.
export function field(labelText, input, hintText) {
  if (!input.id) input.id = uniqueId('field');
  const parts = [h('label', {for: input.id}, labelText), input];
  if (hintText) {
    const hint = h('p', {class: 'hint', id: uniqueId('hint')}, hintText);
    input.setAttribute('aria-describedby', hint.id);
    parts.push(hint);
  }
  return h('div', {class: 'field'}, parts);
}

// Calls `fn` once the calls have paused for `ms` milliseconds.
export function debounce(fn, ms) {
  let timer = null;
  const debounced = (...args) => {
    clearTimeout(timer);
    timer = setTimeout(() => fn(...args), ms);
  };
  debounced.cancel = () => clearTimeout(timer);
  return debounced;
}
