// What each kind of panel draws inside its frame. Loaded only by the
// dashboard page, since it brings the chart and Markdown libraries along.
//
// drawPanel(panel, body, ctx) fills `body` and answers {dispose}. ctx holds
// the dashboard's time range ({from, to} in ms, null for an open end).
// Every failure (bad data, an unreachable URL, a wrong shape) is a message
// inside the panel; nothing a panel holds can break the page.

import {axisSpan, breakGaps, filterByTime, parseDelimited, parseFetched, sortByTime, timeColumnIndex} from './data.js';
import {kindOf} from './dashboard_model.js';
import {h} from './dom.js';
import {watchPrometheus, watchStoredUrl} from './prometheus_watch.js';

// The third-party libraries, at the versioned address the page names (kept
// by the browser until they change), or else at their plain one.
const kVendor = globalThis.document?.documentElement.dataset.vendor || '/public/vendor';

// uPlot and DOMPurify come as minified classic scripts, a third of their
// module builds; the module waits for both before it is ready.
function loadScript(src, name) {
  if (globalThis[name]) return Promise.resolve(globalThis[name]);
  return new Promise((resolve, reject) => {
    const script = document.createElement('script');
    script.src = src;
    script.onload = () => (globalThis[name] ? resolve(globalThis[name]) : reject(new Error(`${src} defined no ${name}`)));
    script.onerror = () => reject(new Error(`${src} could not be loaded`));
    document.head.append(script);
  });
}
const uPlot = await loadScript(`${kVendor}/uplot/uPlot.iife.min.js`, 'uPlot');

const kPalette = ['#3b5bdb', '#e8590c', '#2b8a3e', '#c2255c', '#1098ad', '#7048e8', '#f08c00', '#5c940d'];
const kTableRowLimit = 500;
const kMinRefreshSeconds = 5;

let stylesLoaded = false;
function loadChartStyles() {
  if (stylesLoaded) return;
  stylesLoaded = true;
  document.head.append(h('link', {rel: 'stylesheet', href: `${kVendor}/uplot/uPlot.min.css`}));
}

// The page's policy refuses style attributes; a colour picked by script
// goes in through the CSSOM, as a custom property the style sheet reads.
function swatch(colour) {
  const el = h('span', {class: 'swatch'});
  el.style.setProperty('--swatch', colour);
  return el;
}

function message(text, kind = 'error') {
  return h('p', {class: `panel-message ${kind}`}, text);
}

function formatValue(v, unit) {
  if (v === null || v === undefined || Number.isNaN(v)) return '—';
  const text = typeof v === 'number' ? v.toLocaleString(undefined, {maximumFractionDigits: 4}) : String(v);
  return unit ? `${text} ${unit}` : text;
}

// The panel's data: the table read from its text, or fetched from its URL
// (again every `refresh` seconds). `onTable` gets {ok, table|error}.
function watchData(panel, onTable, ctx, body) {
  const data = panel.data ?? {};
  if (data.source === 'prometheus') return watchPrometheus(panel, onTable, ctx, body);
  if (data.source === 'stored') return watchStoredUrl(panel, onTable, ctx);
  if (data.source !== 'url') {
    onTable(parseDelimited(data.text ?? '', {timeColumn: data.timeColumn}));
    return () => {};
  }
  // Only a whole address: "not a url" must not be fetched from the app's
  // own server as a path.
  let url;
  try {
    url = new URL(data.url ?? '');
  } catch {
    onTable({ok: false, error: 'The data address is not a full web address (https://…).'});
    return () => {};
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') {
    onTable({ok: false, error: 'The data address must start with http:// or https://.'});
    return () => {};
  }
  let stopped = false;
  let controller = null;
  const load = async () => {
    controller?.abort();
    controller = new AbortController();
    let text;
    let type;
    try {
      const res = await fetch(url, {signal: controller.signal, cache: 'no-store',
                                    credentials: url.origin === window.location.origin ? 'same-origin' : 'omit'});
      if (!res.ok) {
        if (!stopped) onTable({ok: false, error: `The data address answered ${res.status} ${res.statusText}.`.replace(/ \.$/, '.')});
        return;
      }
      type = res.headers.get('Content-Type') ?? '';
      text = await res.text();
    } catch (err) {
      if (err.name === 'AbortError' || stopped) return;
      onTable({ok: false, error: `The data could not be loaded from ${url.host}: it is unreachable or does not allow this site to read it.`});
      return;
    }
    if (!stopped) onTable(parseFetched(text, type, {timeColumn: data.timeColumn}));
  };
  load();
  const every = Number(data.refresh);
  const timer = Number.isFinite(every) && every > 0
      ? setInterval(load, Math.max(kMinRefreshSeconds, every) * 1000) : null;
  return () => {
    stopped = true;
    controller?.abort();
    if (timer) clearInterval(timer);
  };
}

function numberColumns(table) {
  return table.columns.map((c, i) => ({...c, i})).filter((c) => c.kind === 'number');
}

// A live size for a chart: the body's box, followed as it changes.
function followSize(el, onSize) {
  const ro = new ResizeObserver((entries) => {
    const box = entries[0].contentRect;
    if (box.width > 0 && box.height > 0) onSize(Math.floor(box.width), Math.floor(box.height));
  });
  ro.observe(el);
  return () => ro.disconnect();
}

// A read-out that floats by the cursor: the time and every series' value
// there. Charts of one dashboard share their cursor (ctx.syncKey), so each
// shows its own values at the same moment. Placed through the CSSOM, as
// the page's policy wants.
function tooltipPlugin(unit) {
  let tip = null;
  return {hooks: {
    init: (u) => {
      tip = h('div', {class: 'chart-tooltip', hidden: true});
      u.over.append(tip);
    },
    setCursor: (u) => {
      const {left, top, idx} = u.cursor;
      if (idx === null || idx === undefined || !(left >= 0) || u.data[0][idx] === undefined) {
        tip.hidden = true;
        return;
      }
      tip.replaceChildren(h('div', {class: 'tip-time'}, new Date(u.data[0][idx]).toLocaleString()),
          ...u.series.slice(1).map((s, i) => h('div', {class: 'tip-row'}, swatch(kPalette[i % kPalette.length]),
                                             `${s.label}: ${formatValue(u.data[i + 1][idx], unit)}`)));
      tip.hidden = false;
      const width = u.over.clientWidth;
      const x = left + 14 + tip.offsetWidth > width ? left - 14 - tip.offsetWidth : left + 14;
      const y = top >= 0 ? Math.min(top + 14, u.over.clientHeight - tip.offsetHeight) : 4;
      tip.style.setProperty('transform', `translate(${Math.max(0, x)}px, ${Math.max(0, y)}px)`);
    },
  }};
}

function drawTimeSeries(panel, body, table, ctx) {
  const t = timeColumnIndex(table);
  if (t < 0) return {node: message('A time series needs a time column (ISO 8601 or epoch seconds/milliseconds).')};
  const series = numberColumns(table);
  if (series.length === 0) return {node: message('A time series needs at least one column of numbers.')};
  const shown = sortByTime(filterByTime(table, ctx.range));
  if (shown.rows.length === 0) return {node: message('No data in the chosen time range.', 'empty')};
  const times = new Array(shown.rows.length);
  const columns = series.map(() => new Array(shown.rows.length));
  for (let r = 0; r < shown.rows.length; r++) {
    const row = shown.rows[r];
    times[r] = row[t];
    for (let s = 0; s < series.length; s++) columns[s][r] = row[series[s].i];
  }
  const gapped = breakGaps(times, columns);
  const xs = Float64Array.from(gapped.xs);
  const ys = gapped.series;
  const span = axisSpan(ctx.range, times);
  const unit = panel.unit ?? '';
  const area = panel.style === 'area';
  loadChartStyles();
  const holder = h('div', {class: 'chart', role: 'img',
                           'aria-label': `${series.map((s) => s.name).join(', ')} over time, ${shown.rows.length} points`});
  body.append(holder);
  const options = {
    ms: 1,
    // Dragging across the chart chooses a time range (ctx.onZoom).
    cursor: {drag: {x: Boolean(ctx.onZoom), y: false, setScale: false},
             sync: ctx.syncKey ? {key: ctx.syncKey} : undefined},
    plugins: [tooltipPlugin(unit)],
    hooks: {setSelect: [(u) => {
      if (u.select.width < 5 || !ctx.onZoom) return;
      const from = u.posToVal(u.select.left, 'x');
      const to = u.posToVal(u.select.left + u.select.width, 'x');
      u.setSelect({left: 0, top: 0, width: 0, height: 0}, false);
      // After uPlot has finished with the pointer: the zoom draws this
      // chart anew.
      setTimeout(() => ctx.onZoom(from, to), 0);
    }]},
    legend: {live: true},
    scales: {x: {time: true, range: () => span}},
    axes: [{}, {values: (u, ticks) => ticks.map((v) => formatValue(v, unit)), size: 70}],
    series: [{label: 'Time'}, ...series.map((s, i) => ({
      label: s.name,
      stroke: kPalette[i % kPalette.length],
      fill: area ? `${kPalette[i % kPalette.length]}33` : undefined,
      width: 1.5,
      value: (u, v) => formatValue(v, unit),
      // A series of one or two values (a young series, a coarse step) has
      // no line to speak of; its points show that it is there.
      points: {show: ys[i].filter((v) => v !== null && v !== undefined).length < 3},
    }))],
  };
  // The chart is made once the panel's size is known: the size observer
  // reports every panel of a page in one go after layout, so a grid of
  // charts costs one layout, not one per chart.
  let plot = null;
  let size = null;
  const stop = followSize(body, (w, hgt) => {
    const next = {width: w, height: Math.max(80, hgt - 40)};
    if (size && size.width === next.width && size.height === next.height) return;
    size = next;
    if (plot) {
      plot.setSize(next);
      return;
    }
    plot = new uPlot({...options, ...next}, [xs, ...ys], holder);
    // The chart's own data, for whoever inspects the page (tests, devtools).
    holder.plot = plot;
  });
  return {dispose: () => { stop(); plot?.destroy(); }};
}

function drawBars(panel, body, table) {
  const series = numberColumns(table);
  if (series.length === 0) return {node: message('A bar chart needs at least one column of numbers.')};
  const cat = table.columns.findIndex((c) => c.kind !== 'number');
  const categories = table.rows.map((row, r) => (cat >= 0 ? (row[cat] === null ? '' :
      (table.columns[cat].kind === 'time' ? new Date(row[cat]).toISOString().slice(0, 10) : String(row[cat])))
                                                         : String(r + 1)));
  const unit = panel.unit ?? '';
  let max = 0;
  let min = 0;
  for (const row of table.rows) {
    for (const s of series) {
      const v = row[s.i];
      if (v !== null) {
        max = Math.max(max, v);
        min = Math.min(min, v);
      }
    }
  }
  if (max === min) max = min + 1;
  const ns = 'http://www.w3.org/2000/svg';
  const svgEl = (tag, attrs, text) => {
    const el = document.createElementNS(ns, tag);
    for (const [k, v] of Object.entries(attrs)) el.setAttribute(k, String(v));
    if (text !== undefined) el.textContent = text;
    return el;
  };
  const svg = svgEl('svg', {class: 'bars', role: 'img',
                            'aria-label': `${series.map((s) => s.name).join(', ')} by ${cat >= 0 ? table.columns[cat].name : 'row'}`});
  const ticks = [min, (min + max) / 2, max];
  const names = categories.map((name) => (name.length > 12 ? `${name.slice(0, 11)}…` : name));

  // Drawn at the size the panel gives it, one unit a pixel, so text keeps
  // its shape; the margins are the widths of the labels as drawn.
  const draw = (W, H) => {
    svg.replaceChildren();
    svg.setAttribute('viewBox', `0 0 ${W} ${H}`);
    const widest = (texts) => {
      const probe = svgEl('g', {});
      svg.append(probe);
      const w = Math.max(0, ...texts.map((t) => {
        const el = svgEl('text', {class: 'tick'}, t);
        probe.append(el);
        return el.getComputedTextLength();
      }));
      probe.remove();
      return w;
    };
    const left = Math.ceil(widest(ticks.map((v) => formatValue(v, unit)))) + 10;
    const top = 8;
    const labelW = widest(names) + 6;
    const groupW = (W - left - 8) / Math.max(1, categories.length);
    // Every k-th category is named where there is no room for them all.
    const every = Math.max(1, Math.ceil(labelW / Math.max(1, groupW)));
    const bottom = H > 90 ? 24 : 4;
    const plotH = Math.max(1, H - bottom - top);
    const yOf = (v) => top + plotH * (max - v) / (max - min);
    const barW = Math.max(1, (groupW * 0.8) / series.length);
    for (const v of ticks) {
      svg.append(svgEl('line', {x1: left, x2: W, y1: yOf(v), y2: yOf(v), class: 'gridline'}),
                 svgEl('text', {x: left - 6, y: yOf(v) + 4, 'text-anchor': 'end', class: 'tick'}, formatValue(v, unit)));
    }
    categories.forEach((name, r) => {
      const gx = left + r * groupW + groupW * 0.1;
      series.forEach((s, i) => {
        const v = table.rows[r][s.i];
        if (v === null) return;
        const y0 = yOf(0);
        const y1 = yOf(v);
        const rect = svgEl('rect', {x: gx + i * barW, y: Math.min(y0, y1), width: Math.max(1, barW - 1),
                                    height: Math.max(1, Math.abs(y0 - y1)), fill: kPalette[i % kPalette.length],
                                    'data-series': s.name, 'data-category': name, 'data-value': v});
        rect.append(svgEl('title', {}, `${name}, ${s.name}: ${formatValue(v, unit)}`));
        svg.append(rect);
      });
      if (bottom > 4 && r % every === 0) {
        svg.append(svgEl('text', {x: gx + groupW * 0.4, y: H - 6, 'text-anchor': 'middle', class: 'tick category'},
                         names[r]));
      }
    });
  };
  let size = null;
  const stop = followSize(svg, (w, hgt) => {
    if (size && size.w === w && size.h === hgt) return;
    size = {w, h: hgt};
    draw(w, hgt);
  });
  const legend = h('ul', {class: 'legend', 'aria-label': 'Series'},
                   series.map((s, i) => h('li', {}, swatch(kPalette[i % kPalette.length]), s.name)));
  return {node: h('div', {class: 'bar-chart'}, svg, legend), dispose: stop};
}

function drawStat(panel, table, ctx) {
  const series = numberColumns(table);
  if (series.length === 0) return {node: message('A stat needs a column of numbers.')};
  const col = series.find((s) => s.name === panel.column) ?? series[0];
  const shown = sortByTime(filterByTime(table, ctx.range));
  const values = shown.rows.map((r) => r[col.i]).filter((v) => v !== null);
  if (values.length === 0) return {node: message('No data in the chosen time range.', 'empty')};
  const value = values[values.length - 1];
  let colour = null;
  for (const t of panel.thresholds ?? []) if (value >= t.value) colour = t.color;
  // The colour comes from the style sheet by data-threshold, in light and
  // dark themes alike.
  const number = h('output', {class: 'stat-value', dataset: {threshold: colour ?? 'none'}},
                   formatValue(value, panel.unit));
  const parts = [number, h('p', {class: 'stat-label'}, panel.label || col.name)];
  if (panel.sparkline !== false && values.length > 1) {
    const last = values.slice(-60);
    const lo = Math.min(...last);
    const hi = Math.max(...last);
    const pts = last.map((v, i) => `${(i / (last.length - 1)) * 100},${hi === lo ? 15 : 28 - ((v - lo) / (hi - lo)) * 26}`);
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.setAttribute('viewBox', '0 0 100 30');
    svg.setAttribute('preserveAspectRatio', 'none');
    svg.setAttribute('class', 'sparkline');
    svg.setAttribute('aria-hidden', 'true');
    const line = document.createElementNS('http://www.w3.org/2000/svg', 'polyline');
    line.setAttribute('points', pts.join(' '));
    svg.append(line);
    parts.push(svg);
  }
  return {node: h('div', {class: 'stat'}, parts)};
}

function drawTable(panel, table) {
  let sortBy = -1;
  let descending = false;
  const wrap = h('div', {class: 'table-wrap', tabindex: '0', role: 'region', 'aria-label': `${panel.title || 'Table'} data`});
  const cellText = (v, kind) => (v === null ? '' : kind === 'time' ? new Date(v).toISOString().replace('.000Z', 'Z')
                                 : kind === 'number' ? formatValue(v, '') : v);
  const render = () => {
    let rows = table.rows;
    if (sortBy >= 0) {
      const kind = table.columns[sortBy].kind;
      rows = [...rows].sort((a, b) => {
        const x = a[sortBy];
        const y = b[sortBy];
        if (x === null || y === null) return (x === null) - (y === null);
        const c = kind === 'text' ? String(x).localeCompare(String(y)) : x - y;
        return descending ? -c : c;
      });
    }
    const head = h('tr', {}, table.columns.map((c, i) => h('th', {scope: 'col',
        'aria-sort': i === sortBy ? (descending ? 'descending' : 'ascending') : null},
      h('button', {type: 'button', class: 'sort', onclick: () => {
        descending = sortBy === i ? !descending : false;
        sortBy = i;
        render();
        wrap.querySelectorAll('th button')[i].focus();
      }}, c.name, h('span', {'aria-hidden': 'true'}, i === sortBy ? (descending ? ' ▼' : ' ▲') : '')))));
    const shown = rows.slice(0, kTableRowLimit);
    wrap.replaceChildren(...[h('table', {class: 'data-table'}, h('thead', {}, head),
        h('tbody', {}, shown.map((row) => h('tr', {}, row.map((v, i) => h('td', {class: table.columns[i].kind}, cellText(v, table.columns[i].kind))))))),
      rows.length > kTableRowLimit ? h('p', {class: 'hint'}, `Showing ${kTableRowLimit} of ${rows.length} rows.`) : null]
      .filter(Boolean));
  };
  render();
  return {node: wrap};
}

// Raw HTML in Markdown loses its event handler and style attributes before
// any parser sees them: the browser checks the page's policy as a parser
// sets such an attribute, even in a document that never runs script, and
// reports each one as a violation. DOMPurify remains what makes the result
// safe; this only renames the attributes (to "x-on...", which it drops).
const kTag = /<[A-Za-z][^>"']*(?:(?:"[^"]*"|'[^']*')[^>"']*)*>?/g;
const kRefusedAttribute = /([\s/"'])(on[\w-]*|style)(?=[\s=/>]|$)/gi;
export function defuseAttributes(html) {
  return html.replace(kTag, (tag) => tag.replace(kRefusedAttribute, '$1x-$2'));
}

// The Markdown renderer and the sanitiser, fetched the first time a Text
// panel is drawn: most dashboards have none.
let markdownTools = null;
function loadMarkdownTools() {
  markdownTools ??= Promise.all([
    import(`${kVendor}/marked/marked.esm.js`),
    loadScript(`${kVendor}/dompurify/purify.min.js`, 'DOMPurify'),
  ]).then(([{marked}, DOMPurify]) => {
    marked.use({renderer: {html: ({text}) => defuseAttributes(text)}});
    // Links open in a new tab.
    DOMPurify.addHook('afterSanitizeAttributes', (node) => {
      if (node.tagName === 'A' && node.hasAttribute('href')) {
        node.setAttribute('target', '_blank');
        node.setAttribute('rel', 'noopener noreferrer');
      }
    });
    return {marked, DOMPurify};
  });
  markdownTools.catch(() => { markdownTools = null; });
  return markdownTools;
}

// Markdown to safe HTML: no script, no event handler attributes, no
// javascript: or other non-web links.
export async function renderMarkdown(text) {
  const {marked, DOMPurify} = await loadMarkdownTools();
  const html = marked.parse(text ?? '', {async: false, gfm: true});
  return DOMPurify.sanitize(html, {
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'iframe'],
    FORBID_ATTR: ['style'],
    ALLOWED_URI_REGEXP: /^(?:https?:|mailto:|#|\/(?!\/)|[^a-z:]*$)/i,
  });
}

function drawText(panel, ctx) {
  const box = h('div', {class: 'markdown'}, message('Loading…', 'loading'));
  let live = true;
  renderMarkdown(ctx?.interpolate ? ctx.interpolate(panel.markdown ?? '') : panel.markdown).then((html) => {
    if (live) box.innerHTML = html;
  }, () => {
    if (live) box.replaceChildren(message('The text could not be shown: check your connection and reload.'));
  });
  return {node: box, dispose: () => { live = false; }};
}

function webUrl(text) {
  try {
    const u = new URL(text);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u : null;
  } catch {
    return null;
  }
}

function drawLink(panel, ctx) {
  const url = webUrl(panel.url ?? '');
  if (!url) return {node: message(panel.url ? 'The link must be a web address starting with http:// or https://.' : 'No link yet.', panel.url ? 'error' : 'empty')};
  // A shared page has no session: its thumbnails come through the link,
  // which renders the address stored in this panel (ctx.thumbnailSrc).
  const base = ctx?.thumbnailSrc ? ctx.thumbnailSrc(panel) : `/api/render?url=${encodeURIComponent(url.href)}`;
  const thumbSrc = (bust) => `${base}${bust ? `&v=${bust}` : ''}`;
  const status = h('p', {class: 'hint', role: 'status'});
  // A new thumbnail takes the renderer seconds; the bar shows it is coming.
  const progress = h('progress', {class: 'thumb-progress', 'aria-label': 'Making a new thumbnail', hidden: true});
  const img = h('img', {class: 'thumbnail', alt: `Thumbnail of ${url.host}`, src: thumbSrc(0), loading: 'lazy'});
  let refreshing = false;
  const settle = (text) => {
    status.textContent = text;
    progress.hidden = true;
    refresh.disabled = false;
    refreshing = false;
  };
  img.addEventListener('error', () => settle('No thumbnail could be made for this address.'));
  img.addEventListener('load', () => settle(refreshing ? 'Thumbnail refreshed.' : ''));
  const refresh = h('button', {type: 'button', class: 'button small', onclick: () => {
    refreshing = true;
    status.textContent = 'Making a new thumbnail…';
    progress.hidden = false;
    refresh.disabled = true;
    img.src = thumbSrc(Date.now());
  }}, 'Refresh thumbnail');
  return {node: h('div', {class: 'link-panel'},
                  h('a', {href: url.href, target: '_blank', rel: 'noopener noreferrer', class: 'thumb-link'}, img),
                  progress, status,
                  h('div', {class: 'link-row'}, h('a', {href: url.href, target: '_blank', rel: 'noopener noreferrer'}, url.href), refresh))};
}

function drawUnknown(panel) {
  const type = typeof panel?.type === 'string' ? panel.type : JSON.stringify(panel?.type ?? null);
  return {node: h('div', {class: 'unknown-panel'},
                  h('p', {}, 'A panel of the kind ', h('code', {}, type),
                    ', which this version of the app does not draw. It is kept as it is.'),
                  h('pre', {class: 'json'}, JSON.stringify(panel, null, 2)))};
}

function drawLegacy(panel) {
  if (panel.type === 'note') return {node: h('p', {class: 'note-text'}, panel.text)};
  return {node: h('div', {class: 'stat'}, h('output', {class: 'stat-value'}, formatValue(panel.value, panel.unit)))};
}

export function drawPanel(panel, body, ctx) {
  const kind = kindOf(panel);
  const show = (result) => {
    body.replaceChildren();
    if (result.node) body.append(result.node);
    return result.dispose ?? (() => {});
  };
  if (!kind) return {dispose: show(drawUnknown(panel))};
  if (!kind.data) {
    const draw = {text: drawText, link: drawLink}[panel.type] ?? drawLegacy;
    return {dispose: show(draw(panel, ctx))};
  }
  let disposeDrawing = () => {};
  const stopData = watchData(panel, (read) => {
    disposeDrawing();
    const {count, reason} = read.skipped ?? {};
    ctx.setNote?.(count ? `${count} ${count === 1 ? 'row' : 'rows'} left out. ${reason}` : null);
    if (!read.ok) {
      disposeDrawing = show({node: message(read.error, read.error === 'There is no data yet.' ? 'empty' : 'error')});
      return;
    }
    try {
      body.replaceChildren();
      const result = panel.type === 'timeseries' ? drawTimeSeries(panel, body, read.table, ctx)
          : panel.type === 'bar' ? drawBars(panel, body, read.table)
          : panel.type === 'stat' ? drawStat(panel, read.table, ctx)
          : drawTable(panel, read.table);
      disposeDrawing = result.node ? show(result) : (result.dispose ?? (() => {}));
    } catch (err) {
      disposeDrawing = show({node: message(`This panel could not be drawn: ${err.message}`)});
    }
  }, ctx, body);
  return {dispose: () => { stopData(); disposeDrawing(); }};
}
