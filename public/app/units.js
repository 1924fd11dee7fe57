// How a panel writes its numbers: a unit the app knows is scaled to a size
// a reader takes in at a glance (bytes to KiB…PiB, seconds to ms…h, large
// counts to 1.2k/3.4M), any other unit is written after the number as it
// was typed. `decimals` (0–10) fixes the digits after the point; without
// it, scaled numbers get one and plain ones up to four, as before.
// No DOM, so node's test runner loads it as it is.

export const kMaxDecimals = 10;

const kBytes = ['B', 'KiB', 'MiB', 'GiB', 'TiB', 'PiB', 'EiB'];
const kShort = ['', 'k', 'M', 'B', 'T'];

// Unit names the app scales, as typed in the settings (any case).
const kScaled = new Map([
  ['bytes', 'bytes'], ['byte', 'bytes'], ['b', 'bytes'],
  ['s', 'seconds'], ['sec', 'seconds'], ['seconds', 'seconds'],
  ['ms', 'milliseconds'], ['milliseconds', 'milliseconds'],
  ['percent', 'percent'],
  ['short', 'short'],
]);

export function scaledUnit(unit) {
  const text = String(unit ?? '').trim();
  // "B" is bytes, but "b" may well be bits: left as typed.
  if (text === 'b') return null;
  return kScaled.get(text.toLowerCase()) ?? null;
}

// A stored "decimals" as a number of digits, or null for "as needed".
export function decimalsOf(value) {
  return Number.isInteger(value) && value >= 0 && value <= kMaxDecimals ? value : null;
}

function digits(n, decimals, auto) {
  const d = decimalsOf(decimals);
  return n.toLocaleString(undefined, d === null ? {maximumFractionDigits: auto}
                                                : {minimumFractionDigits: d, maximumFractionDigits: d});
}

// The value and the suffix a scale gives: [n, suffix, joined with a blank].
function scale(v, kind) {
  const a = Math.abs(v);
  if (kind === 'bytes') {
    let i = 0;
    while (i < kBytes.length - 1 && Math.abs(v / 1024 ** i) >= 1024) i++;
    return [v / 1024 ** i, kBytes[i], true, i > 0];
  }
  if (kind === 'seconds' || kind === 'milliseconds') {
    const s = kind === 'milliseconds' ? v / 1000 : v;
    const as = Math.abs(s);
    if (as !== 0 && as < 1) return [s * 1000, 'ms', true, kind !== 'milliseconds'];
    if (as < 60) return [s, 's', true, kind !== 'seconds'];
    if (as < 3600) return [s / 60, 'min', true, true];
    return [s / 3600, 'h', true, true];
  }
  if (kind === 'percent') return [v, '%', false, false];
  let i = 0;
  while (i < kShort.length - 1 && a / 1000 ** i >= 1000) i++;
  return [v / 1000 ** i, kShort[i], false, i > 0];
}

// Writes `v` in `unit` with `decimals`; "—" for what is not a number.
export function formatValue(v, unit = '', decimals = null) {
  if (v === null || v === undefined || Number.isNaN(v)) return '—';
  if (typeof v !== 'number') return unit ? `${v} ${unit}` : String(v);
  if (!Number.isFinite(v)) return v > 0 ? '∞' : '−∞';
  const kind = scaledUnit(unit);
  if (!kind) {
    const text = digits(v, decimals, 4);
    return unit ? `${text} ${unit}` : text;
  }
  const [n, suffix, blank, scaled] = scale(v, kind);
  const text = digits(n, decimals, scaled ? 1 : 4);
  return suffix ? `${text}${blank ? ' ' : ''}${suffix}` : text;
}

// A time series' units per series, as typed in its settings:
// "latency=s, errors=percent" ({latency: 's', errors: 'percent'}). Series not
// named take the panel's unit.
export function parseSeriesUnits(text) {
  const units = {};
  for (const part of String(text ?? '').split(',')) {
    if (part.trim() === '') continue;
    const at = part.lastIndexOf('=');
    const name = part.slice(0, at).trim();
    const unit = part.slice(at + 1).trim();
    if (at < 0 || name === '' || unit === '') {
      return {ok: false, error: `“${part.trim()}” is not a series and its unit (e.g. latency=s).`};
    }
    units[name] = unit;
  }
  return {ok: true, units};
}

// What a stored panel holds may come from anywhere: only an object of texts
// counts.
function unitsObject(units) {
  if (units === null || typeof units !== 'object' || Array.isArray(units)) return {};
  return Object.fromEntries(Object.entries(units).filter(([, u]) => typeof u === 'string'));
}

export function formatSeriesUnits(units) {
  return Object.entries(unitsObject(units)).map(([name, unit]) => `${name}=${unit}`).join(', ');
}

// Which axis each series is drawn on: the first unit among the series owns
// the left axis; when another unit shows up, its series (and those of any
// third unit) share a right axis labelled in the second.
export function seriesAxes(names, unit = '', seriesUnits = {}) {
  const per = unitsObject(seriesUnits);
  const own = (name) => (Object.hasOwn(per, name) ? per[name] : unit ?? '');
  const units = names.map(own);
  const left = units[0] ?? (unit ?? '');
  const right = units.find((u) => u !== left) ?? null;
  return {units, left, right, scales: units.map((u) => (right !== null && u !== left ? 'y2' : 'y'))};
}
