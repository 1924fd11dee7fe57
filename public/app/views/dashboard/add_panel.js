// "Add panel": the dialog with a button per kind; the new panel takes the
// first free place and opens its settings.

import {kAddableKinds, kPanelKinds, newPanel} from '../../dashboard_model.js';
import {h} from '../../dom.js';
import {freePlace} from './layout.js';

export function createAddPanel(page) {
  const addPanel = (type) => {
    const panel = newPanel(type, freePlace(page.model.widgets, kPanelKinds[type].size));
    page.model.widgets.push(panel);
    page.renderPanels();
    page.refreshDirty();
    page.offerUndo(null);
    page.openSettings(panel, {onCancel: () => {
      const i = page.model.widgets.indexOf(panel);
      if (i >= 0) page.model.widgets.splice(i, 1);
      page.renderPanels();
      page.refreshDirty();
      page.setStatus('No panel added.');
      page.toolbar.addButton.focus();
    }});
  };
  const dialog = h('dialog', {class: 'dialog', 'aria-labelledby': 'add-panel-title'},
      h('h2', {id: 'add-panel-title'}, 'Add a panel'),
      h('div', {class: 'kind-choices'}, kAddableKinds.map((type) =>
        h('button', {type: 'button', class: 'button kind-choice', onclick: () => {
          dialog.close();
          addPanel(type);
        }}, kPanelKinds[type].label))),
      h('div', {class: 'dialog-actions'},
        h('button', {type: 'button', class: 'button ghost', onclick: () => dialog.close()}, 'Cancel')));
  page.main.append(dialog);
  page.toolbar.addButton.addEventListener('click', () => dialog.showModal());
  return {dialog, addPanel};
}
