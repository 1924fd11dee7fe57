// The line under the toolbars that tells what just happened, with an
// "Undo" for the last step that can be taken back.

import {h} from '../../dom.js';

export function createStatus() {
  const line = h('p', {class: 'save-status', role: 'status', 'aria-live': 'polite'});
  const undoButton = h('button', {type: 'button', class: 'button small', hidden: true}, 'Undo');
  let undo = null;
  const status = {
    bar: h('div', {class: 'statusbar'}, line, undoButton),
    undoButton,
    set(text, kind = '') {
      line.textContent = text;
      line.className = `save-status ${kind}`;
    },
    isError: () => line.classList.contains('error'),
    offerUndo(fn) {
      undo = fn;
      undoButton.hidden = !fn;
    },
  };
  undoButton.addEventListener('click', () => {
    const fn = undo;
    status.offerUndo(null);
    fn?.();
  });
  return status;
}
