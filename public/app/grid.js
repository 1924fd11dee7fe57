// The panel grid's rules: 12 columns, rows of a fixed height, and panels
// that never overlap. A panel that is moved or resized keeps the place it
// was given; the panels it lands on are pushed down, in order, until the
// grid is clear again.

export const kColumns = 12;

export function overlaps(a, b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

export function clampLayout(l) {
  const w = Math.max(1, Math.min(kColumns, Math.round(l.w)));
  const h = Math.max(1, Math.min(40, Math.round(l.h)));
  return {x: Math.max(0, Math.min(kColumns - w, Math.round(l.x))), y: Math.max(0, Math.round(l.y)), w, h};
}

// Puts `id` at `layout` and pushes the others down out of its way.
// `items` is [{id, layout}]; answers new layouts by id, for every item.
export function place(items, id, layout) {
  const fixed = [{id, layout: clampLayout(layout)}];
  const rest = items.filter((it) => it.id !== id)
      .map((it) => ({id: it.id, layout: {...it.layout}}))
      .sort((a, b) => a.layout.y - b.layout.y || a.layout.x - b.layout.x);
  for (const it of rest) {
    for (;;) {
      const hit = fixed.find((f) => overlaps(f.layout, it.layout));
      if (!hit) break;
      it.layout.y = hit.layout.y + hit.layout.h;
    }
    fixed.push(it);
  }
  return new Map(fixed.map((it) => [it.id, it.layout]));
}

// Closes the holes: each panel, from the top, rises as far as it can
// without landing on another, and one that overlaps those above it (an
// imported layout) first goes down until it is clear. The panel `keep`
// stays where it is (the one the user just moved). `items` is [{id,
// layout}]; answers new layouts by id.
export function pack(items, keep = null) {
  const placed = items.filter((it) => it.id === keep).map((it) => ({id: it.id, layout: {...it.layout}}));
  const rest = items.filter((it) => it.id !== keep)
      .map((it) => ({id: it.id, layout: {...it.layout}}))
      .sort((a, b) => a.layout.y - b.layout.y || a.layout.x - b.layout.x);
  const side = (a, b) => a.x < b.x + b.w && b.x < a.x + a.w;
  for (const it of rest) {
    const l = it.layout;
    // Down below whatever it lands on, then up onto the nearest panel
    // beneath which it stands (or the top).
    for (let hits = placed.filter((p) => overlaps(p.layout, l)); hits.length;
      hits = placed.filter((p) => overlaps(p.layout, l))) {
      l.y = Math.max(...hits.map((p) => p.layout.y + p.layout.h));
    }
    let floor = 0;
    for (const p of placed) {
      const bottom = p.layout.y + p.layout.h;
      if (side(p.layout, l) && bottom <= l.y) floor = Math.max(floor, bottom);
    }
    l.y = floor;
    placed.push(it);
  }
  return new Map(placed.map((it) => [it.id, it.layout]));
}

// The layout after a key press on a focused panel: arrows move it by one
// cell, shift and arrows change its size by one. Answers null for any other
// key.
export function keyStep(layout, key, shift) {
  const d = {ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1]}[key];
  if (!d) return null;
  const next = shift ? {...layout, w: layout.w + d[0], h: layout.h + d[1]}
                     : {...layout, x: layout.x + d[0], y: layout.y + d[1]};
  return clampLayout(next);
}

// Reading order for one column (phones) and for keyboard users: by row,
// then by column.
export function readingOrder(entries) {
  return [...entries].sort((a, b) => a.layout.y - b.layout.y || a.layout.x - b.layout.x);
}
