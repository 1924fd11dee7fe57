// A choice between buttons in a modal dialog.

import {h, uniqueId} from '../../dom.js';

// Answers the chosen value, or null when the dialog was dismissed.
// `choices` is [[label, value, class], ...]; `focus` names the label that
// starts with the focus, which should be the choice that loses nothing, so
// that a hasty Enter is harmless.
export function ask(container, titleText, text, choices, {focus = null} = {}) {
  return new Promise((resolve) => {
    const id = uniqueId('ask');
    const dialog = h('dialog', {class: 'dialog', 'aria-labelledby': id, role: 'alertdialog'},
        h('h2', {id}, titleText), h('p', {}, text),
        h('div', {class: 'dialog-actions'}, choices.map(([label, value, cls]) =>
          h('button', {type: 'button', class: `button ${cls ?? ''}`, onclick: () => {
            dialog.close();
            dialog.remove();
            resolve(value);
          }}, label))));
    dialog.addEventListener('cancel', () => {
      dialog.remove();
      resolve(null);
    });
    container.append(dialog);
    dialog.showModal();
    if (focus) [...dialog.querySelectorAll('button')].find((b) => b.textContent === focus)?.focus();
  });
}
