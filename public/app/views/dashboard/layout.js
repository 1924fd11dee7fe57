// Where panels stand in the 12-column grid, and the editor's ways of
// changing it: drag the head to move, drag the corner to resize, arrow keys
// on a focused panel. The grid's rules themselves are in grid.js.

import {kColumns, kindOf, layoutOf} from '../../dashboard_model.js';
import {keyStep, overlaps, pack, place, readingOrder} from '../../grid.js';

const kRowHeight = 80;
const kGap = 12;

export const describeLayout = (l) => `column ${l.x + 1}, row ${l.y + 1}, ${l.w} wide, ${l.h} high`;

// Puts every frame at its panel's place; the document order is the reading
// order, as on a phone's single column.
export function applyLayout(page) {
  const widgets = page.model.widgets;
  const order = readingOrder(widgets.map((w, i) => ({w, layout: layoutOf(w, i, widgets)})));
  order.forEach(({w, layout}, i) => {
    const entry = page.frames.get(w);
    if (!entry) return;
    const {frame} = entry;
    frame.style.gridColumn = `${layout.x + 1} / span ${layout.w}`;
    frame.style.gridRow = `${layout.y + 1} / span ${layout.h}`;
    frame.style.order = String(i);
    frame.style.setProperty('--h', String(layout.h));
    frame.dataset.layout = `${layout.x},${layout.y},${layout.w},${layout.h}`;
  });
}

// Gives `panel` the layout and pushes the panels it lands on out of its way;
// the others then close the holes left behind. With no panel, only closes
// the holes (after a removal).
export function setLayout(page, panel, layout) {
  const known = page.model.widgets.filter((w) => kindOf(w));
  const items = known.map((w) => ({id: w.id, layout: w.layout}));
  const placed = panel ? place(items, panel.id, layout) : new Map(items.map((it) => [it.id, it.layout]));
  const next = pack(known.map((w) => ({id: w.id, layout: placed.get(w.id)})), panel?.id ?? null);
  for (const w of known) {
    const l = next.get(w.id);
    if (l.x !== w.layout.x || l.y !== w.layout.y || l.w !== w.layout.w || l.h !== w.layout.h) w.layout = l;
  }
  applyLayout(page);
  page.refreshDirty();
}

// A new panel takes the first place where it fits, row by row.
export function freePlace(widgets, {w, h: height}) {
  const taken = widgets.filter((p) => kindOf(p)).map((p) => p.layout);
  for (let y = 0; ; y++) {
    for (let x = 0; x + w <= kColumns; x++) {
      const spot = {x, y, w, h: height};
      if (!taken.some((l) => overlaps(l, spot))) return spot;
    }
  }
}

// Arrow keys move a focused panel, Shift with arrows resizes it; Delete
// removes it and Enter opens its settings.
export function editByKeys(page, frame, panel, name) {
  frame.addEventListener('keydown', (event) => {
    if (!page.editing || event.target !== frame) return;
    const next = keyStep(panel.layout, event.key, event.shiftKey);
    if (!next) {
      if (event.key === 'Delete') page.removePanel(panel);
      if (event.key === 'Enter') page.openSettings(panel);
      return;
    }
    event.preventDefault();
    setLayout(page, panel, next);
    page.setStatus(`“${name()}”: ${describeLayout(panel.layout)}.`);
  });
}

// Drag on `el` to move (`what` = 'move') or resize the panel, in whole
// cells of the grid.
export function dragToChange(page, el, panel, what, name) {
  el.addEventListener('pointerdown', (event) => {
    if (!page.editing || event.button !== 0 || event.target.closest('button')) return;
    event.preventDefault();
    el.setPointerCapture(event.pointerId);
    const start = {...panel.layout};
    const cellW = (page.grid.clientWidth + kGap) / kColumns;
    const cellH = kRowHeight + kGap;
    const frame = page.frames.get(panel).frame;
    frame.classList.add('dragging');
    const onMove = (e) => {
      const dx = Math.round((e.clientX - event.clientX) / cellW);
      const dy = Math.round((e.clientY - event.clientY) / cellH);
      const next = what === 'move' ? {...start, x: start.x + dx, y: start.y + dy}
                                   : {...start, w: start.w + dx, h: start.h + dy};
      setLayout(page, panel, next);
    };
    const onUp = () => {
      el.removeEventListener('pointermove', onMove);
      el.removeEventListener('pointerup', onUp);
      el.removeEventListener('pointercancel', onUp);
      frame.classList.remove('dragging');
      page.setStatus(`“${name()}”: ${describeLayout(panel.layout)}.`);
    };
    el.addEventListener('pointermove', onMove);
    el.addEventListener('pointerup', onUp);
    el.addEventListener('pointercancel', onUp);
  });
}
