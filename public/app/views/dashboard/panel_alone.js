// One panel on its own: "?panel=<id>" in the address (the key a share link
// uses for the same thing) shows that panel across the whole page, so the
// view can be linked and bookmarked. Esc and Back return to the dashboard.
// "Inspect data" shows a data panel's table as it was read, with
// "Download CSV".

import {kindOf} from '../../dashboard_model.js';
import {tableToCsv} from '../../data.js';
import {h, uniqueId} from '../../dom.js';
import {drawTable} from '../../panels.js';

// The address the "View alone" button left, so that Esc can step back in
// the history rather than stack a new entry on it. Module state outlives
// the page's renders, as the history does.
let cameFrom = null;

function withPanel(id) {
  const url = new URL(window.location.href);
  if (id) url.searchParams.set('panel', id);
  else url.searchParams.delete('panel');
  // "?kiosk" rather than "?kiosk=", as the kiosk button writes it.
  return url.pathname + url.search.replace(/([?&]kiosk)=(?=&|$)/, '$1');
}

function fileName(title) {
  const base = title.normalize('NFC').replace(/[^\p{L}\p{N}]+/gu, '-').replace(/^-+|-+$/g, '').slice(0, 80);
  return `${base || 'panel'}.csv`;
}

function inspect(page, panel, name) {
  const entry = page.frames.get(panel);
  const read = entry?.read;
  const title = page.interpolate ? page.interpolate(name()) : name();
  const id = uniqueId('inspect');
  const dialog = h('dialog', {class: 'dialog inspect-dialog', 'aria-labelledby': id});
  const close = () => {
    dialog.close();
    dialog.remove();
  };
  const closeButton = h('button', {type: 'button', class: 'button ghost'}, 'Close');
  closeButton.addEventListener('click', close);
  let body;
  let download = null;
  if (!read) {
    body = h('p', {class: 'hint'}, 'No data has been read yet.');
  } else if (!read.ok) {
    body = h('p', {class: 'message error'}, read.error);
  } else {
    const {table} = read;
    body = h('div', {class: 'inspect-table'}, h('p', {class: 'hint'},
        `${table.rows.length.toLocaleString()} ${table.rows.length === 1 ? 'row' : 'rows'}, ` +
        `${table.columns.length} ${table.columns.length === 1 ? 'column' : 'columns'}.`),
             drawTable({title: `${title} data`}, table).node);
    download = h('button', {type: 'button', class: 'button primary'}, 'Download CSV');
    download.addEventListener('click', () => {
      const url = URL.createObjectURL(new Blob([tableToCsv(table)], {type: 'text/csv;charset=utf-8'}));
      const link = h('a', {href: url, download: fileName(title)});
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 10_000);
    });
  }
  dialog.append(h('h2', {id}, `Data of “${title}”`), body, h('div', {class: 'dialog-actions'}, download, closeButton));
  dialog.addEventListener('cancel', () => dialog.remove());
  page.main.append(dialog);
  dialog.showModal();
  (download ?? closeButton).focus();
}

export function installPanelAlone(page) {
  const alone = page.params.get('panel');
  const here = () => window.location.pathname + window.location.search;

  const leave = () => {
    if (cameFrom !== null && cameFrom === withPanel(null)) {
      cameFrom = null;
      window.history.back();
    } else {
      page.navigate(withPanel(null));
    }
  };

  page.panelViewControls = (panel, name) => {
    if (!kindOf(panel)) return null;
    const label = () => (page.interpolate ? page.interpolate(name()) : name());
    const view = h('button', {type: 'button', class: 'icon-button', 'data-control': 'alone'}, '⤢');
    view.addEventListener('click', () => {
      if (alone === panel.id) {
        leave();
        return;
      }
      cameFrom = here();
      page.navigate(withPanel(panel.id));
    });
    const controls = h('div', {class: 'panel-view-controls'}, view);
    if (kindOf(panel).data) {
      const look = h('button', {type: 'button', class: 'icon-button', 'data-control': 'inspect'}, '▤');
      look.addEventListener('click', () => inspect(page, panel, name));
      controls.append(look);
    }
    // Named when the frame is, and again when variables rename it.
    const named = () => {
      const n = label();
      const viewText = alone === panel.id ? `Back to the dashboard from “${n}”` : `View “${n}” alone`;
      view.setAttribute('aria-label', viewText);
      view.title = viewText;
      for (const b of controls.querySelectorAll('[data-control=inspect]')) {
        b.setAttribute('aria-label', `Inspect data of “${n}”`);
        b.title = `Inspect data of “${n}”`;
      }
    };
    named();
    controls.named = named;
    return controls;
  };

  if (!alone) return;
  page.main.classList.add('panel-alone-view');
  const back = h('button', {type: 'button', class: 'button alone-only'}, '← Back to the dashboard');
  back.addEventListener('click', leave);
  page.toolbar.addViewItem(back, page.toolbar.editButton);
  const missing = h('p', {class: 'message error alone-only', role: 'alert', hidden: true},
                    'This dashboard has no such panel.');
  page.grid.before(missing);
  const mark = () => {
    let found = false;
    for (const [w, {frame}] of page.frames) {
      frame.classList.toggle('alone', w.id === alone);
      found ||= w.id === alone;
    }
    missing.hidden = found;
  };
  const render = page.renderPanels;
  page.renderPanels = () => {
    render();
    mark();
  };
  const onKey = (event) => {
    if (event.key !== 'Escape' || event.defaultPrevented || document.querySelector('dialog[open]')) return;
    // In kiosk mode, Esc leaves the kiosk first.
    if (document.documentElement.classList.contains('kiosk')) return;
    leave();
  };
  document.addEventListener('keydown', onKey);
  page.view.cleanups.push(() => {
    document.removeEventListener('keydown', onKey);
    page.main.classList.remove('panel-alone-view');
  });
}
