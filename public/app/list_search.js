// The dashboard list's search as people type it: any letter case, any
// blanks, the words in any order ("PAYMENTS 05" finds "Payments KPIs 05").
// The server matches one text literally in any case; the list asks it for
// the longest word (the most selective, and the one its title index serves
// best) and keeps the hits whose titles hold every other word too.
// No DOM, so node's test runner loads it as it is.

export function searchWords(text) {
  return String(text ?? '').trim().split(/\s+/u).filter(Boolean);
}

// The word to ask the server for: the longest ('' lists everything).
export function serverWord(words) {
  return words.reduce((best, w) => ([...w].length > [...best].length ? w : best), '');
}

function escape(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// Answers a test of a title against every word, in any letter case as
// Unicode folds it (so "K" finds the Kelvin sign, as the server does).
export function titleMatcher(words) {
  const tests = words.map((w) => new RegExp(escape(w), 'iu'));
  return (title) => tests.every((re) => re.test(String(title ?? '')));
}

// The hits in the order asked for: "title" (A to Z, then by address) or
// "changed" (the last saved first; hits without a date last, by title).
export function sortHits(hits, by) {
  const byTitle = (a, b) => String(a.title).localeCompare(String(b.title)) || String(a.id).localeCompare(String(b.id));
  const at = (hit) => (Number.isFinite(hit.modifiedAt) ? hit.modifiedAt : -Infinity);
  return [...hits].sort(by === 'changed' ? (a, b) => at(b) - at(a) || byTitle(a, b) : byTitle);
}
