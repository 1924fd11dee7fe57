// Kiosk mode for a wall screen (?kiosk in the address): the app's header,
// the toolbars and the status line are hidden and the grid takes the whole
// screen. Esc leaves it, and so does the address without ?kiosk.

import {h} from '../../dom.js';

export function installKiosk(page, params) {
  const root = document.documentElement;
  const setKiosk = (on) => {
    root.classList.toggle('kiosk', on);
    const url = new URL(window.location.href);
    if (on) url.searchParams.set('kiosk', '');
    else url.searchParams.delete('kiosk');
    // "?kiosk" rather than "?kiosk=".
    page.replacePath(url.pathname + url.search.replace(/([?&]kiosk)=(?=&|$)/, '$1'));
  };
  const onKey = (event) => {
    if (event.key === 'Escape' && root.classList.contains('kiosk') && !document.querySelector('dialog[open]')) {
      setKiosk(false);
      page.toolbar.kioskButton.focus();
    }
  };
  const button = h('button', {type: 'button', class: 'button', title: 'Full screen for a wall display; Esc leaves it'},
                   'Kiosk');
  button.addEventListener('click', () => setKiosk(true));
  page.toolbar.kioskButton = button;
  page.toolbar.addViewItem(button, page.toolbar.exportButton);
  document.addEventListener('keydown', onKey);
  page.view.cleanups.push(() => {
    document.removeEventListener('keydown', onKey);
    root.classList.remove('kiosk');
  });
  if (params.has('kiosk')) root.classList.add('kiosk');
}
