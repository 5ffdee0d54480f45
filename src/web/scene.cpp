/*
 * Supplies a page script that describes the current document as JSON text, and reduces the entries
 * of such a description to their targets. The script takes form fields first, then other
 * interactive elements, then readable leaves, until 100 rendered elements are chosen: with 30
 * inputs and 150 links, 30 inputs and 70 links get in and no plain text does. Entries for lists,
 * tables and same-origin frames are added afterwards and do not count towards that limit. The
 * script's selector caches live inside one run, so each run looks at the document anew.
 */
#include "web/scene.h"

namespace vs::web {

namespace {

// Kept as one raw literal so it reads as the JavaScript it is.
constexpr std::string_view kSceneScript = R"JS((() => {
  const LIMIT = 100;
  const CONTROLS = 'input, select, textarea';
  const INTERACTIVE = 'input, button, a, select, textarea, [role=textbox], [role=combobox], ' +
      '[role=button], [role=checkbox], [role=radio], [role=menuitem], [draggable], [ondrop], ' +
      '.draggable-row, .droparea';
  const CLICK_KEEPERS = 'a[href], area[href], button, details, embed, iframe, audio[controls], ' +
      'video[controls], img[usemap]';
  const FRAME_CANDIDATES = 'input, button, select, textarea, a, [role=button], [role=checkbox], ' +
      '[role=radio], [role=menuitem], [id]';
  const FRAME_ACTIONABLE = 'input, button, select, textarea, a, [role=button], [role=checkbox], ' +
      '[role=radio], [role=menuitem]';
  const ATTRS = ['data-testid', 'data-test', 'data-qa', 'aria-label', 'name'];
  const INVALID_CLASS = /(^|\s)(invalid|error|has-error|is-invalid)(\s|$)/;
  const STYLED = /(?:background|color)\s*:/i;

  // Texts are measured and cut in characters, never inside a surrogate pair.
  const chars = (s) => Array.from(s);
  const cut = (s, n) => { const c = chars(s); return c.length > n ? c.slice(0, n).join('') : s; };
  const trimmed = (s) => (s == null ? '' : String(s)).trim();
  const textOf = (el) => trimmed(el.textContent);
  const tagOf = (el) => el.tagName.toLowerCase();
  const esc = (s) => CSS.escape(s);
  const all = (root, sel) => { try { return Array.from(root.querySelectorAll(sel)); } catch (e) { return []; } };
  const count = (root, sel) => { try { return root.querySelectorAll(sel).length; } catch (e) { return 0; } };
  const matches = (el, sel) => { try { return el.matches(sel); } catch (e) { return false; } };
  const nonEmpty = (s) => (s ? s : undefined);

  // Selector builders.
  const semanticCache = new Map();
  function semantic(el) {
    if (semanticCache.has(el)) return semanticCache.get(el);
    let found = null;
    if (el.id) {
      found = '#' + esc(el.id);
    } else {
      const tag = tagOf(el);
      for (const a of ATTRS) {
        const v = el.getAttribute(a);
        if (!v) continue;
        const c = tag + '[' + a + '="' + esc(v) + '"]';
        if (count(document, c) === 1) { found = c; break; }
      }
      if (!found) {
        for (const cls of Array.from(el.classList)) {
          const c = tag + '.' + esc(cls);
          if (count(document, c) === 1) { found = c; break; }
        }
      }
    }
    semanticCache.set(el, found);
    return found;
  }
  function cssPath(el) {
    const s = semantic(el);
    if (s) return s;
    const steps = [];
    for (let e = el; e && e !== document.body && e.nodeType === 1; e = e.parentElement) {
      let i = 1;
      for (let p = e.previousElementSibling; p; p = p.previousElementSibling)
        if (p.tagName === e.tagName) i++;
      steps.unshift(tagOf(e) + ':nth-of-type(' + i + ')');
    }
    return 'body > ' + steps.join(' > ');
  }
  function compound(el) {
    const classes = Array.from(el.classList);
    if (!classes.length) return null;
    return tagOf(el) + classes.map((c) => '.' + esc(c)).join('');
  }
  function relative(el, container) {
    const s = semantic(el);
    if (s && count(container, s) === 1) return s;
    const comp = compound(el);
    if (!comp) return null;
    if (count(container, comp) === 1) return comp;
    const extra = [];
    for (const other of all(container, comp)) {
      if (other === el) continue;
      for (const c of Array.from(other.classList))
        if (!el.classList.contains(c) && !extra.includes(c)) extra.push(c);
    }
    for (const c of extra) {
      const cand = comp + ':not(.' + esc(c) + ')';
      if (count(container, cand) === 1) return cand;
    }
    return null;
  }
  // For a container selector: how many of its containers have a child with
  // each trimmed text.
  const holderCache = new Map();
  function anchorHolders(csel) {
    if (holderCache.has(csel)) return holderCache.get(csel);
    const counts = new Map();
    for (const k of all(document, csel)) {
      const texts = new Set(Array.from(k.children).map(textOf));
      for (const t of texts) counts.set(t, (counts.get(t) || 0) + 1);
    }
    holderCache.set(csel, counts);
    return counts;
  }
  const scopedCache = new Map();
  function scopedToken(el) {
    if (scopedCache.has(el)) return scopedCache.get(el);
    let token = null;
    const parent = el.parentElement;
    const csel = parent && (semantic(parent) || compound(parent));
    const inner = csel && relative(el, parent);
    if (inner) {
      const kids = Array.from(parent.children);
      const at = kids.indexOf(el);
      const candidates = kids.slice(0, at).reverse().concat(kids.slice(at + 1));
      const holders = anchorHolders(csel);
      for (const c of candidates) {
        const anchor = textOf(c);
        if (!anchor || chars(anchor).length > 120) continue;
        // The parent holds the anchor in a child other than the element (the
        // candidate itself), so it is the only holder exactly when one
        // container of the selector holds it.
        if (holders.get(anchor) === 1) {
          token = {
            target: 'scoped:css:' + csel + ' containing ' + JSON.stringify(anchor) + ' > css:' + inner,
            scope: { container: 'css:' + csel, anchor: anchor, inner: 'css:' + inner },
          };
          break;
        }
      }
    }
    scopedCache.set(el, token);
    return token;
  }

  // Element tests.
  const styledLeaf = (el) => el.childElementCount === 0 &&
      (el.tagName === 'DIV' || el.tagName === 'SPAN') && STYLED.test(el.getAttribute('style') || '');
  function renderedIn(win, el, allowHiddenChoice) {
    const cs = win.getComputedStyle(el);
    if (cs.display === 'none' || cs.visibility === 'hidden') return false;
    const r = el.getBoundingClientRect();
    if (!(r.width > 0 && r.height > 0)) return false;
    if (parseFloat(cs.opacity) > 0) return true;
    // A see-through checkbox or radio button that still takes the click.
    if (!allowHiddenChoice || el.tagName !== 'INPUT' || (el.type !== 'checkbox' && el.type !== 'radio'))
      return false;
    if (!(r.width > 1 && r.height > 1)) return false;
    return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) === el;
  }
  const rendered = (el) => renderedIn(window, el, false);
  function invalid(el) {
    let e = el;
    for (let i = 0; i < 4 && e; i++, e = e.parentElement)
      if (INVALID_CLASS.test(e.getAttribute('class') || '')) return true;
    return false;
  }
  function fieldRule(el) {
    const host = el.closest('.field') || el.parentElement;
    const note = host && host.querySelector('.error, .hint, .help, .invalid-feedback');
    const text = note ? textOf(note) : '';
    return text ? cut(text, 100) : undefined;
  }

  const candidates = Array.from(document.querySelectorAll('body *'));

  const labelHosts = new Set();
  for (const control of all(document, CONTROLS)) {
    if (control.type === 'hidden') continue;
    if (rendered(control) || control.disabled || control.closest('fieldset[disabled]')) continue;
    const label = control.parentElement && control.parentElement.closest('label');
    if (!label || !rendered(label)) continue;
    if (!control.labels || !Array.from(control.labels).includes(label)) continue;
    if (count(label, CONTROLS) !== 1 || count(label, CLICK_KEEPERS) !== 0) continue;
    labelHosts.add(label);
  }

  const interactive = (el) => matches(el, INTERACTIVE) ||
      (!!el.id && el.childElementCount === 0 && (el.tagName === 'DIV' || el.tagName === 'SPAN')) ||
      styledLeaf(el) || labelHosts.has(el);
  function readableLeaf(el) {
    if (el.tagName === 'SCRIPT' || el.tagName === 'STYLE' || el.tagName === 'NOSCRIPT') return false;
    if (!textOf(el)) return false;
    for (const ch of Array.from(el.children)) if (textOf(ch)) return false;
    return !!(semantic(el) || scopedToken(el));
  }

  const firstRows = new Map();
  for (const el of all(document, '[role=textbox], [role=combobox]')) {
    const cell = el.closest('[role=gridcell]');
    if (!cell || !rendered(el)) continue;
    const row = cell.closest('tr, [role=row]');
    const grid = cell.closest('table, [role=grid]');
    if (row && !firstRows.has(grid)) firstRows.set(grid, row);
  }
  const firstRowSet = new Set(firstRows.values());
  const priority = (el) => matches(el, CONTROLS) ||
      (matches(el, '[role=textbox], [role=combobox]') && firstRowSet.has(el.closest('tr, [role=row]')));

  // Choice of elements: priority fields, interactive elements, readable
  // leaves, each in document order; the first LIMIT rendered ones.
  const taken = [];
  const takenSet = new Set();
  const take = (el) => {
    if (taken.length >= LIMIT || takenSet.has(el) || !renderedIn(window, el, true)) return;
    takenSet.add(el);
    taken.push(el);
  };
  for (const el of candidates) if (priority(el)) take(el);
  for (const el of candidates) if (interactive(el)) take(el);
  for (const el of candidates) {
    if (taken.length >= LIMIT) break;
    if (takenSet.has(el) || interactive(el) || !renderedIn(window, el, true)) continue;
    if (readableLeaf(el)) take(el);
  }

  function labelOf(el) {
    const first = el.labels && el.labels.length ? textOf(el.labels[0]) : '';
    if (first) return first;
    const aria = trimmed(el.getAttribute('aria-label'));
    if (aria) return aria;
    const ids = trimmed(el.getAttribute('aria-labelledby')).split(/\s+/).filter(Boolean);
    const named = ids.map((id) => document.getElementById(id)).filter(Boolean)
        .map(textOf).filter(Boolean).join(' ');
    if (named) return named;
    return trimmed(el.getAttribute('placeholder')) || trimmed(el.getAttribute('title')) || '';
  }
  function rowOf(el) {
    const cell = el.closest('[role=gridcell]');
    if (!cell) return undefined;
    const row = cell.closest('[role=row]');
    return nonEmpty(cell.getAttribute('aria-rowindex') || cell.getAttribute('lsmatrixrowindex') ||
        (row && row.getAttribute('aria-rowindex')));
  }

  const entries = [];
  for (const el of taken) {
    const act = interactive(el);
    const css = cssPath(el);
    const e = { target: 'css:' + css, css: css, tag: tagOf(el), actionable: act };
    if (!act && !semantic(el)) {
      const scoped = scopedToken(el);
      if (scoped) { e.target = scoped.target; e.scope = scoped.scope; }
    }
    const type = el.getAttribute('type');
    if (type !== null) e.type = type;
    const text = textOf(el);
    if (text) e.text = cut(text, 80);
    const label = labelOf(el);
    if (label) e.label = cut(label, 160);
    e.row = rowOf(el);
    e.role = el.getAttribute('role') ?? undefined;
    const isControl = el.tagName === 'INPUT' || el.tagName === 'SELECT' || el.tagName === 'TEXTAREA';
    const choice = el.tagName === 'INPUT' && (el.type === 'checkbox' || el.type === 'radio');
    if (isControl && !choice && !(el.tagName === 'INPUT' && el.type === 'password')) {
      const v = trimmed(el.value);
      if (v) e.value = cut(v, 80);
    }
    if (choice) e.checked = el.checked;
    if (isControl || matches(el, '[role=textbox], [role=combobox]')) {
      if (el.required) e.required = true;
      if (invalid(el)) e.invalid = true;
      e.rule = fieldRule(el);
    }
    if (el.tagName === 'SELECT')
      e.options = Array.from(el.options).map((o) => trimmed(o.text)).filter(Boolean).slice(0, 60);
    if (styledLeaf(el)) e.background_color = getComputedStyle(el).backgroundColor;
    entries.push(e);
  }

  // Collections: lists, then tables.
  for (const list of all(document, 'ul, ol, [role="list"]')) {
    const s = semantic(list);
    if (!s) continue;
    const sel = s + ' > :is(li, [role="listitem"])';
    const items = Array.from(list.children).filter((c) => matches(c, ':is(li, [role="listitem"])'));
    entries.push({ target: 'css:' + sel, css: sel, tag: 'collection', actionable: false,
        count: items.length, label: 'items in ' + (trimmed(list.getAttribute('aria-label')) || s) });
  }
  for (const table of all(document, 'table')) {
    const t = semantic(table);
    if (!t) continue;
    const rows = table.querySelectorAll('tr').length;
    if (rows > 0)
      entries.push({ target: 'css:' + t + ' tr', css: t + ' tr', tag: 'collection',
          actionable: false, count: rows, label: 'rows in ' + t });
    const last = table.querySelector('tr:last-child td:last-child');
    if (last) {
      const sel = t + ' tr:last-child td:last-child';
      entries.push({ target: 'css:' + sel, css: sel, tag: 'td', actionable: false,
          text: nonEmpty(cut(textOf(last), 80)), label: 'last cell in the final row of ' + t });
    }
  }

  // Same-origin frames.
  for (const frame of all(document, 'iframe, frame')) {
    if (!rendered(frame)) continue;
    const name = frame.getAttribute('title') || frame.getAttribute('name') || frame.id ||
        frame.getAttribute('aria-label');
    if (!name) continue;
    let doc = null;
    try { doc = frame.contentDocument; } catch (e) { doc = null; }
    if (!doc || !doc.body) continue;
    const win = doc.defaultView;
    if (!win) continue;
    const inFrame = [doc.body].concat(Array.from(doc.querySelectorAll(FRAME_CANDIDATES)));
    for (const el of inFrame) {
      if (!renderedIn(win, el, false)) continue;
      const isBody = el === doc.body;
      let sel = null;
      if (isBody) {
        sel = 'body';
      } else if (el.id) {
        sel = '#' + esc(el.id);
      } else {
        for (const a of ATTRS) {
          const v = el.getAttribute(a);
          if (!v) continue;
          const c = tagOf(el) + '[' + a + '="' + esc(v) + '"]';
          if (count(doc, c) === 1) { sel = c; break; }
        }
      }
      if (!sel) continue;
      const e = { target: 'framed:' + JSON.stringify(name) + ' > css:' + sel, css: sel,
          tag: tagOf(el), actionable: matches(el, FRAME_ACTIONABLE) };
      if (!isBody) {
        const fieldLike = el.tagName === 'INPUT' || el.tagName === 'SELECT' || el.tagName === 'TEXTAREA';
        const t = trimmed(fieldLike && !(el.tagName === 'INPUT' && el.type === 'password')
            ? el.value : (fieldLike ? '' : el.textContent));
        if (t) e.text = cut(t, 80);
        const l = (el.labels && el.labels.length ? textOf(el.labels[0]) : '') ||
            trimmed(el.getAttribute('aria-label')) || trimmed(el.getAttribute('placeholder')) ||
            trimmed(el.getAttribute('title'));
        if (l) e.label = cut(l, 160);
      } else {
        e.label = 'scroll surface';
      }
      e.scope = { frame: name, inner: 'css:' + sel };
      entries.push(e);
    }
  }

  // How long ago the document became ready (its DOMContentLoaded handlers
  // ended), -1 before: the driver decides whether a document still waiting
  // for its load event counts as loaded, from what it sees in flight.
  const nav = performance.getEntriesByType ? performance.getEntriesByType('navigation')[0] : null;
  const readyFor = document.readyState !== 'loading' && nav && nav.domContentLoadedEventEnd > 0
    ? Math.floor(performance.now() - nav.domContentLoadedEventEnd) : -1;
  return JSON.stringify({ ready: document.readyState === 'complete', ready_for: readyFor, entries: entries });
})())JS";

}  // namespace

// The view points at static storage, so it stays valid without a copy. The script is one
// expression whose value is a JSON string. Its selectors take an id as it stands, else a tag with
// an attribute or class that matches exactly one element, else a path such as `body >
// div:nth-of-type(1) > button:nth-of-type(2)`. A readable leaf that has only a path is named
// through a sibling's text instead: among many `tr.row` rows, the `td.qty` beside the only "Ann"
// becomes `scoped:css:tr.row containing "Ann" > css:td.qty`. Password fields are listed without
// their value, in frames too.
std::string_view scene_script() { return kSceneScript; }

// Keeps just the targets, in entry order and with duplicates, so two descriptions with the same
// targets in the same order give equal shapes even if their texts, values or checked states
// differ. A collection's item count is not part of its target either, so a change of the count
// alone does not show here. Entries with the targets "css:#a" and "css:#b" give those two strings;
// swapping them gives a different shape, and an empty array gives an empty vector.
std::vector<std::string> scene_shape(const json::Array& entries) {
  // The result holds its own strings, so it can be kept after the JSON it was read from is gone.
  std::vector<std::string> out;
  // An entry whose target is absent or not a string is skipped rather than given an empty place.
  // The result can therefore be shorter than the input, and an index into one must not be used for
  // the other. The pointer test has to come first, since a missing key is seen here as a null
  // pointer.
  for (const json::Value& e : entries)
    if (const json::Value* t = e.get("target"); t && t->is_string()) out.push_back(t->as_string());
  return out;
}

}  // namespace vs::web
