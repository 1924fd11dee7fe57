// Auto-refresh of the whole dashboard, for a screen left open: every panel
// drawn again (data from URLs fetched again, relative ranges such as "last
// 6 hours" moved on to now) at the chosen interval, kept in the address as
// ?refresh=5s. Nothing runs while the tab is hidden; a refresh missed
// meanwhile happens as soon as it is shown again.

import {field, h} from '../../dom.js';
import {drawBody} from './panel_frames.js';

// Panels whose data polls by itself at page.refreshSeconds (live sources).
const kSelfRefreshing = ['prometheus', 'stored'];

export const kRefreshChoices = [
  ['', 'Off'], ['5s', '5 s'], ['10s', '10 s'], ['30s', '30 s'], ['1m', '1 min'], ['5m', '5 min'],
  ['15m', '15 min'], ['1h', '1 h'],
];

// The interval an address value names, in milliseconds; null for "off" and
// for anything not on the list (a hand-made ?refresh=1ms must not hammer
// the data sources).
export function refreshInterval(text) {
  if (!text || !kRefreshChoices.some(([value]) => value === text)) return null;
  const n = Number(text.slice(0, -1));
  return n * {s: 1000, m: 60_000, h: 3_600_000}[text.at(-1)];
}

export function createRefreshPicker(page, params) {
  const select = h('select', {name: 'refresh'}, kRefreshChoices.map(([value, label]) => h('option', {value}, label)));
  const now = h('button', {type: 'button', class: 'button small', title: 'Refresh now'}, 'Refresh now');
  const element = h('div', {class: 'refresh-picker'}, field('Auto-refresh', select), now);
  let chosen = refreshInterval(params.get('refresh')) ? params.get('refresh') : '';
  select.value = chosen;
  // Live panels poll by themselves, at this many seconds (0: never).
  page.refreshSeconds = (refreshInterval(chosen) ?? 0) / 1000;
  let timer = null;
  let missed = false;

  // The timer leaves live panels to their own polling; "Refresh now" takes
  // every panel.
  const refresh = ({all = false} = {}) => {
    missed = false;
    for (const entry of page.frames.values()) {
      if (all || !kSelfRefreshing.includes(entry.panel?.data?.source)) drawBody(page, entry);
    }
    page.refreshCount = (page.refreshCount ?? 0) + 1;
  };
  const schedule = () => {
    clearTimeout(timer);
    const every = refreshInterval(chosen);
    if (!every) return;
    timer = setTimeout(() => {
      if (document.hidden) missed = true;
      else refresh();
      schedule();
    }, every);
  };
  const onVisibility = () => {
    if (!document.hidden && missed) refresh();
  };
  document.addEventListener('visibilitychange', onVisibility);
  page.view.cleanups.push(() => {
    clearTimeout(timer);
    document.removeEventListener('visibilitychange', onVisibility);
  });

  select.addEventListener('change', () => {
    chosen = select.value;
    const url = new URL(window.location.href);
    if (chosen) url.searchParams.set('refresh', chosen);
    else url.searchParams.delete('refresh');
    page.replacePath(url.pathname + url.search);
    page.refreshSeconds = (refreshInterval(chosen) ?? 0) / 1000;
    // Live panels take the new interval when drawn again; the others wait
    // for the timer.
    for (const entry of page.frames.values()) {
      if (kSelfRefreshing.includes(entry.panel?.data?.source)) drawBody(page, entry);
    }
    schedule();
  });
  now.addEventListener('click', () => {
    refresh({all: true});
    schedule();
  });
  schedule();
  return {element};
}
