// Dashboard variables: a bar of choices above the panels whose values are
// put into queries, panel titles and Markdown wherever `$name` or
// `${name}` stands, and kept in the address as `var-name=value` (repeated
// for several values), so a link or a reload shows the same view.
//
// A variable, as stored in the dashboard's "variables" list:
//   {"name": "job", "label": "Job", "kind": "custom" | "query" | "text",
//    "options": "a, b, c",                       (custom)
//    "datasource": "<id>", "query": "label_values(up, job)",   (query)
//    "default": "...", "multi": false, "includeAll": false}

export const kAll = '$__all';
const kNameRule = /^[A-Za-z_][A-Za-z0-9_]*$/;

export function validVariableName(name) {
  return typeof name === 'string' && kNameRule.test(name);
}

// The well-formed variables of a dashboard.
export function variablesOf(dashboard) {
  const list = Array.isArray(dashboard?.variables) ? dashboard.variables : [];
  return list.filter((v) => v && typeof v === 'object' && validVariableName(v.name));
}

// "a, b, c" (or one a line) as the list of a custom variable.
export function customOptions(text) {
  return String(text ?? '').split(/[,\n]/).map((s) => s.trim()).filter(Boolean);
}

// label_values(metric, label) or label_values(label): {metric, label}, or
// null for anything else.
export function parseLabelValues(text) {
  const m = /^\s*label_values\(\s*(?:([^,()]+?)\s*,\s*)?([A-Za-z_][A-Za-z0-9_]*)\s*\)\s*$/.exec(String(text ?? ''));
  return m ? {metric: m[1] ?? '', label: m[2]} : null;
}

// The values chosen in the address, by variable name: lists, [kAll] for
// "All". A variable without a value in the address takes its default, else
// its first option (the caller passes the options it knows).
export function valuesFromParams(params, variables, optionsOf = () => []) {
  const out = {};
  for (const v of variables) {
    let chosen = params.getAll(`var-${v.name}`);
    if (chosen.length === 0) {
      const options = optionsOf(v);
      if (typeof v.default === 'string' && v.default !== '') chosen = v.multi ? customOptions(v.default) : [v.default];
      else if (v.includeAll && v.kind !== 'text') chosen = [kAll];
      else chosen = options.length > 0 ? [options[0]] : (v.kind === 'text' ? [''] : []);
    }
    if (!v.multi && chosen.length > 1) chosen = [chosen[0]];
    out[v.name] = chosen.map((c) => (c === 'All' && v.includeAll ? kAll : c));
  }
  return out;
}

// The address's query with the variables' values in place of the old ones.
export function withValues(search, values) {
  const params = new URLSearchParams(search);
  for (const key of [...params.keys()]) if (key.startsWith('var-')) params.delete(key);
  for (const [name, list] of Object.entries(values)) {
    for (const v of list) params.append(`var-${name}`, v === kAll ? 'All' : v);
  }
  return params;
}

// Regular-expression metacharacters of PromQL's RE2, escaped.
function escapeRegex(text) {
  return text.replace(/[\\^$.|?*+()[\]{}]/g, '\\$&');
}

// `text` with every `$name` / `${name}` of a known variable replaced.
// In a query (regex: true) several values become `(a|b)` and "All" `.*`,
// for `label=~"$name"`; in titles and Markdown they are joined by ", ".
// `all` lists the options "All" stands for, for the text form.
export function interpolate(text, values, {regex = false, all = {}} = {}) {
  if (typeof text !== 'string' || text.indexOf('$') < 0) return text;
  return text.replace(/\$\{([A-Za-z_][A-Za-z0-9_]*)\}|\$([A-Za-z_][A-Za-z0-9_]*)/g, (whole, braced, bare) => {
    const name = braced ?? bare;
    if (!Object.hasOwn(values, name)) return whole;
    const list = values[name];
    if (list.includes(kAll)) return regex ? '.*' : (all[name] ?? ['All']).join(', ');
    if (!regex) return list.join(', ');
    if (list.length === 1) return list[0];
    return `(${list.map(escapeRegex).join('|')})`;
  });
}

// The names of the variables `text` uses.
export function usedVariables(text) {
  const out = new Set();
  if (typeof text !== 'string') return out;
  for (const m of text.matchAll(/\$\{([A-Za-z_][A-Za-z0-9_]*)\}|\$([A-Za-z_][A-Za-z0-9_]*)/g)) out.add(m[1] ?? m[2]);
  return out;
}

// Whether a panel's title, Markdown or queries use any of `names`.
export function panelUses(panel, names) {
  const texts = [panel?.title, panel?.markdown, ...(Array.isArray(panel?.data?.queries)
      ? panel.data.queries.map((q) => q?.expr) : [])];
  return texts.some((t) => [...usedVariables(t)].some((n) => names.has(n)));
}
