// A panel's settings, in a modal dialog: its title, where its data comes
// from (data_sources.js) and the fields of its kind (kKindFields).

import {formatThresholds, kindOf, kMaxLabel, kMaxTitle, kMaxUnit, parseThresholds} from '../../dashboard_model.js';
import {field, h, uniqueId} from '../../dom.js';
import {decimalsOf, formatSeriesUnits, kMaxDecimals, parseSeriesUnits} from '../../units.js';
import {dataSourceFields} from './data_sources.js';
import {drawBody} from './panel_frames.js';

// The fields each kind adds, as controls.<name> for the submit to read.
// `controls.unit` is made for every data kind; a kind shows it or keeps the
// stored one.
const kKindFields = {
  timeseries(panel, controls) {
    controls.style = h('select', {}, h('option', {value: 'line'}, 'Lines'), h('option', {value: 'area'}, 'Areas'));
    controls.style.value = panel.style === 'area' ? 'area' : 'line';
    controls.seriesUnits = h('input', {type: 'text', value: formatSeriesUnits(panel.seriesUnits),
                                       placeholder: 'e.g. latency=s, errors=percent'});
    return [h('div', {class: 'field-row'}, field('Draw as', controls.style), field('Unit', controls.unit)),
            field('Units of series', controls.seriesUnits,
                  'Series with a unit of their own; a second unit gets an axis on the right.')];
  },
  bar(panel, controls) {
    return [field('Unit', controls.unit)];
  },
  stat(panel, controls) {
    controls.label = h('input', {type: 'text', value: panel.label, maxlength: kMaxLabel});
    controls.thresholds = h('input', {type: 'text', value: formatThresholds(panel.thresholds),
                                      placeholder: 'e.g. 80 orange, 95 red'});
    controls.sparkline = h('input', {type: 'checkbox', checked: panel.sparkline, id: uniqueId('spark')});
    return [h('div', {class: 'field-row'}, field('Label', controls.label), field('Unit', controls.unit)),
            field('Thresholds', controls.thresholds, 'A value at or above a threshold takes its colour.'),
            h('div', {class: 'field checkbox'}, controls.sparkline,
              h('label', {for: controls.sparkline.id}, 'Show a sparkline of the last values'))];
  },
  text(panel, controls) {
    controls.markdown = h('textarea', {rows: 10});
    controls.markdown.value = panel.markdown;
    return [field('Markdown', controls.markdown)];
  },
  link(panel, controls) {
    controls.link = h('input', {type: 'url', value: panel.url, placeholder: 'https://example.com/'});
    return [field('Link URL', controls.link)];
  },
  note(panel, controls) {
    controls.note = h('textarea', {rows: 6});
    controls.note.value = panel.text;
    return [field('Text', controls.note)];
  },
};

// `onCancel` runs when the dialog is left without "Apply" (a new panel's
// settings then take the empty panel away again).
export function openSettings(page, panel, {onCancel = null} = {}) {
  const kind = kindOf(panel);
  if (!kind) return;
  const controls = {};
  const titleField = h('input', {type: 'text', value: panel.title, maxlength: kMaxTitle, autocomplete: 'off'});
  const parts = [field('Panel title', titleField)];
  const problem = h('p', {class: 'message error', role: 'alert', hidden: true});
  let source = null;
  if (kind.data) {
    source = dataSourceFields(panel.data, uniqueId);
    parts.push(source.parts);
    controls.unit = h('input', {type: 'text', value: panel.unit ?? '', maxlength: kMaxUnit,
                                placeholder: 'e.g. bytes, s, ms, percent, short, °C'});
    controls.decimals = h('input', {type: 'number', min: 0, max: kMaxDecimals, step: 1, inputmode: 'numeric',
                                    value: decimalsOf(panel.decimals) ?? ''});
  }
  parts.push(kKindFields[panel.type]?.(panel, controls) ?? []);
  if (controls.decimals) {
    parts.push(field('Decimals', controls.decimals,
                     'Digits after the point; empty for as many as needed. bytes, s, ms and short scale to KiB…, ms…h, 1.2k….'));
  }

  const titleId = uniqueId('settings-title');
  const apply = h('button', {type: 'submit', class: 'button primary'}, 'Apply');
  const cancel = h('button', {type: 'button', class: 'button ghost'}, 'Cancel');
  const form = h('form', {method: 'dialog', novalidate: true}, parts, problem,
                 h('div', {class: 'dialog-actions'}, cancel, apply));
  const dialog = h('dialog', {class: 'dialog settings', 'aria-labelledby': titleId},
                   h('h2', {id: titleId}, `${kind.label} settings`), form);
  page.main.append(dialog);
  const close = () => {
    dialog.close();
    dialog.remove();
    page.frames.get(panel)?.frame.focus();
  };
  const dismiss = () => {
    if (!onCancel) return close();
    dialog.close();
    dialog.remove();
    onCancel();
  };
  cancel.addEventListener('click', dismiss);
  dialog.addEventListener('cancel', (e) => {
    e.preventDefault();
    dismiss();
  });
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    const refused = source?.check();
    if (refused) {
      problem.textContent = refused.error;
      problem.hidden = false;
      refused.field.setAttribute('aria-invalid', 'true');
      refused.field.focus();
      return;
    }
    let thresholds = null;
    if (controls.thresholds) {
      const t = parseThresholds(controls.thresholds.value);
      if (!t.ok) {
        problem.textContent = t.error;
        problem.hidden = false;
        controls.thresholds.focus();
        return;
      }
      thresholds = t.thresholds;
    }
    // A field that holds no valid value says why and takes the focus.
    const refuse = (control, text) => {
      problem.textContent = text;
      problem.hidden = false;
      control.setAttribute('aria-invalid', 'true');
      control.focus();
    };
    let decimals = null;
    if (controls.decimals && controls.decimals.value.trim() !== '') {
      decimals = decimalsOf(Number(controls.decimals.value));
      if (decimals === null) {
        refuse(controls.decimals, `Decimals must be a whole number from 0 to ${kMaxDecimals}, or empty.`);
        return;
      }
    }
    let seriesUnits = null;
    if (controls.seriesUnits) {
      const read = parseSeriesUnits(controls.seriesUnits.value);
      if (!read.ok) {
        refuse(controls.seriesUnits, read.error);
        return;
      }
      seriesUnits = read.units;
    }
    panel.title = titleField.value.trim();
    if (source) {
      panel.data = source.read();
      panel.unit = controls.unit.value.trim();
      if (decimals === null) delete panel.decimals;
      else panel.decimals = decimals;
    }
    if (controls.style) panel.style = controls.style.value;
    if (seriesUnits && Object.keys(seriesUnits).length > 0) panel.seriesUnits = seriesUnits;
    else if (seriesUnits) delete panel.seriesUnits;
    if (controls.label) panel.label = controls.label.value.trim();
    if (thresholds) panel.thresholds = thresholds;
    if (controls.sparkline) panel.sparkline = controls.sparkline.checked;
    if (controls.markdown) panel.markdown = controls.markdown.value;
    if (controls.link) panel.url = controls.link.value.trim();
    if (controls.note) panel.text = controls.note.value;
    const entry = page.frames.get(panel);
    entry.nameControls();
    drawBody(page, entry);
    page.showVariables?.();
    page.refreshDirty();
    close();
  });
  dialog.showModal();
  titleField.focus();
}
