// The two toolbars of the page: the view's (time range, "Edit", export,
// duplicate, delete) and the editor's (title, "Add panel", "Save", "Done").
// Features that bring a button of their own add it with addViewItem or
// addEditItem instead of building a bar of their own.

import {kMaxTitle, slugOf} from '../../dashboard_model.js';
import {field, h} from '../../dom.js';

export function createToolbars(page, {rangePicker}) {
  const editButton = h('button', {type: 'button', class: 'button primary'}, 'Edit');
  const exportButton = h('button', {type: 'button', class: 'button'}, 'Export JSON');
  const duplicateButton = h('button', {type: 'button', class: 'button'}, 'Duplicate');
  const deleteButton = h('button', {type: 'button', class: 'button danger'}, 'Delete dashboard');
  const viewActions = h('div', {class: 'toolbar-actions'}, editButton, exportButton, duplicateButton, deleteButton);
  const viewBar = h('div', {class: 'toolbar', role: 'toolbar', 'aria-label': 'Dashboard'},
                    rangePicker, viewActions);

  const titleInput = h('input', {type: 'text', name: 'title', required: true, maxlength: kMaxTitle,
                                 autocomplete: 'off', value: page.model.title, placeholder: 'e.g. Weekly sales'});
  const address = h('span', {class: 'address'});
  const addButton = h('button', {type: 'button', class: 'button'}, 'Add panel');
  const saveButton = h('button', {type: 'button', class: 'button'}, 'Save');
  const discardButton = h('button', {type: 'button', class: 'button ghost'}, 'Discard changes');
  const doneButton = h('button', {type: 'button', class: 'button primary'}, 'Done');
  const editActions = h('div', {class: 'toolbar-actions'}, addButton, saveButton, discardButton, doneButton);
  const editBar = h('div', {class: 'toolbar editbar', role: 'toolbar', 'aria-label': 'Editor'},
      h('div', {class: 'title-box'}, field('Title', titleInput),
        h('p', {class: 'hint'}, 'The address follows the title: ', address)),
      editActions);

  return {
    viewBar, editBar, editButton, exportButton, duplicateButton, deleteButton,
    titleInput, addButton, saveButton, discardButton, doneButton,
    // Where the address the title would give is shown, as it is typed.
    showAddress() {
      const s = slugOf(page.model.title.trim());
      address.textContent = s ? `/dashboard/${s}` : '(needs a letter or digit)';
    },
    // Puts a control in the view's toolbar, before `before` if given.
    addViewItem(el, before = null) {
      viewActions.insertBefore(el, before);
    },
    addEditItem(el, before = null) {
      editActions.insertBefore(el, before);
    },
  };
}
