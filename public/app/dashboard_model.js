// The dashboard object as the app stores it on the server, and the pure
// rules around it. The server keeps the object whole and only reads "title"
// (to make the address) and "id" (the key of the stored document):
//
//   {"id": "<uuid>", "title": "Sales", "widgets": [
//     {"id": "<uuid>", "type": "note", "title": "Plan", "text": "..."},
//     {"id": "<uuid>", "type": "number", "title": "Revenue", "value": 42, "unit": "EUR"}]}
//
// Keys the app does not know are kept as they came, so a save never drops
// what another version of the app wrote.

export const kWidgetTypes = {
  note: {label: 'Note'},
  number: {label: 'Number'},
};

function makeId() {
  if (globalThis.crypto?.randomUUID) return crypto.randomUUID();
  // Pages served over plain http from another host than localhost are not a
  // secure context and lack randomUUID; random bytes make an equally good key.
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

// A new dashboard carries its own key from the start: the save reply does not
// name the stored document, so without it every later save would store a
// further copy instead of replacing the first.
export function newDashboard() {
  return {id: makeId(), title: '', widgets: []};
}

export function newWidget(type) {
  if (type === 'number') return {id: makeId(), type, title: '', value: null, unit: ''};
  return {id: makeId(), type: 'note', title: '', text: ''};
}

// Makes a loaded object safe to edit: a text key, a text title and a list of
// widget objects. Anything else in it is left alone.
export function normalizeDashboard(loaded) {
  const d = loaded && typeof loaded === 'object' && !Array.isArray(loaded) ? {...loaded} : {};
  if (typeof d.id !== 'string' || d.id === '') d.id = makeId();
  if (typeof d.title !== 'string') d.title = d.title == null ? '' : String(d.title);
  const widgets = Array.isArray(d.widgets) ? d.widgets : [];
  d.widgets = widgets
    .filter((w) => w && typeof w === 'object' && !Array.isArray(w))
    .map((w) => {
      const copy = {...w};
      if (typeof copy.id !== 'string' || copy.id === '') copy.id = makeId();
      if (typeof copy.title !== 'string') copy.title = '';
      if (copy.type === 'note' && typeof copy.text !== 'string') copy.text = '';
      if (copy.type === 'number') {
        if (typeof copy.value !== 'number' || !Number.isFinite(copy.value)) copy.value = null;
        if (typeof copy.unit !== 'string') copy.unit = '';
      }
      return copy;
    });
  return d;
}

// The address name the server derives from a title: lower case, everything
// but ASCII letters, digits, "_" and " " removed, each space a "-".
export function slugOf(title) {
  return title.toLowerCase().replace(/[^\w ]+/g, '').replace(/\s/g, '-');
}

// Why the dashboard cannot be saved as it is, or null when it can.
export function validationError(dashboard) {
  if (dashboard.title.trim() === '') return 'Give the dashboard a title.';
  // A title without any of these characters gives an empty address, and a
  // dashboard without an address could never be opened again.
  if (!/[A-Za-z0-9_]/.test(slugOf(dashboard.title))) {
    return 'The title needs at least one letter (A–Z) or digit, so the dashboard gets an address.';
  }
  return null;
}

// Reads the text of a number field: a finite number, null for an empty
// field, or undefined when the text is not a number.
export function parseNumber(text) {
  const t = text.trim().replace(',', '.');
  if (t === '') return null;
  const n = Number(t);
  return Number.isFinite(n) ? n : undefined;
}
