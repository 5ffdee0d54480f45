// Table cells and scoped containers: a page script picks the one cell or
// container and marks it (data-vornstead-cell / data-vornstead-scope), then
// an ordinary lookup finds the marked cell or the target inside the marked
// container. The recorder's cell and scope hints re-run the marking and
// read identifying attributes of what was marked.
#include "base/format.h"
#include "web/web_driver.h"
#include "web/web_internal.h"
#include "web/web_locate.h"
#include "web/web_xpath.h"

namespace vs::web {

namespace {

using driver::DriverError;
using driver::DriverResult;

// function(COL, ANCHOR, COLFIELD, ROWID, ALSO)
constexpr std::string_view kCellScript = R"JS(function(col, anchor, colField, rowId, also) {
  document.querySelectorAll('[data-vornstead-cell]').forEach(function(e) {
    e.removeAttribute('data-vornstead-cell');
  });
  var textOf = function(e) { return (e && e.textContent || '').trim(); };
  var fieldOf = function(e) {
    var f = e.getAttribute('data-field') || e.getAttribute('col-id');
    if (f) return f;
    var cls = typeof e.className === 'string' ? e.className : (e.getAttribute('class') || '');
    var m = /column-([\w-]+)/.exec(cls);
    return m ? m[1] : null;
  };
  var idOf = function(e) {
    return e.id || e.getAttribute('data-id') || e.getAttribute('row-id') || null;
  };
  var cellsOf = function(row) {
    return Array.prototype.slice.call(row.querySelectorAll(
      'td, th, [role=gridcell], [role=cell], [role=columnheader], [role=rowheader]'));
  };
  var holdsAll = function(e) {
    var t = textOf(e);
    return t.indexOf(anchor) >= 0 && also.every(function(a) { return t.indexOf(a) >= 0; });
  };
  var sawHeader = false;
  var tables = document.querySelectorAll('table, [role=grid], [role=table], [role=treegrid]');
  for (var ti = 0; ti < tables.length; ti++) {
    var table = tables[ti];
    var headers = table.querySelectorAll('th, [role=columnheader]');
    if (!headers.length) continue;
    sawHeader = true;
    var exact = [], partial = [], fieldIndex = -1;
    for (var i = 0; i < headers.length; i++) {
      var ht = textOf(headers[i]);
      if (ht === col) exact.push(i);
      else if (ht.indexOf(col) >= 0) partial.push(i);
      if (colField !== null && fieldOf(headers[i]) === colField) fieldIndex = i;
    }
    if (exact.length > 1) return 'dup_header';
    var index = exact.length === 1 ? exact[0] : (partial.length === 1 ? partial[0] : fieldIndex);
    if (index < 0) continue;
    var header = headers[index];
    var headerRow = header.closest('tr, [role=row]');
    var position = index;
    if (headerRow) {
      var p = cellsOf(headerRow).indexOf(header);
      if (p >= 0) position = p;
    }
    var rows = Array.prototype.slice.call(table.querySelectorAll('tr, [role=row]')).filter(
      function(r) { return !!r.querySelector('td, [role=gridcell], [role=cell]'); });
    if (!rows.length) continue;
    var idRow = null;
    if (rowId !== null) {
      for (var r = 0; r < rows.length; r++) {
        if (idOf(rows[r]) === rowId) { idRow = rows[r]; break; }
      }
    }
    var anchorRows = rows.filter(holdsAll);
    var chosen;
    if (idRow) {
      if (textOf(idRow).indexOf(anchor) >= 0) chosen = idRow;
      else if (!anchorRows.length) chosen = idRow;
      else if (anchorRows.length === 1) chosen = anchorRows[0];
      else return 'ambiguous_row:' + anchorRows.length;
    } else {
      if (!anchorRows.length) continue;
      if (anchorRows.length > 1) return 'ambiguous_row:' + anchorRows.length;
      chosen = anchorRows[0];
    }
    var cells = cellsOf(chosen);
    if (position >= cells.length) continue;
    cells[position].setAttribute('data-vornstead-cell', '1');
    return 'ok';
  }
  return sawHeader ? 'no_match' : 'no_header';
})JS";

// Depends on the mark left by the cell script, so it must run after tag_cell has answered ok. The
// field and row id are read in the same attribute order as fieldOf and idOf there, so a recorded
// hint compares equal when it is later passed back as colField or rowId; change both scripts
// together. With no data-field or col-id, a class of "cell column-price" gives the field "price".
// A missing mark answers the string 'null', not the value, because run_script keeps strings only.
constexpr std::string_view kCellHintsScript = R"JS(function() {
  var c = document.querySelector('[data-vornstead-cell]');
  if (!c) return 'null';
  var fieldOf = function(e) {
    var f = e.getAttribute('data-field') || e.getAttribute('col-id');
    if (f) return f;
    var cls = typeof e.className === 'string' ? e.className : (e.getAttribute('class') || '');
    var m = /column-([\w-]+)/.exec(cls);
    return m ? m[1] : null;
  };
  var row = c.closest('tr, [role=row]');
  var id = row ? (row.id || row.getAttribute('data-id') || row.getAttribute('row-id') || null)
               : null;
  return JSON.stringify({ field: fieldOf(c), id: id });
})JS";

// function(CONTAINER, ANCHOR, CONTAINERID, ITEMS, ALSO)
constexpr std::string_view kScopeScript =
    R"JS(function(container, anchor, containerId, items, also) {
  document.querySelectorAll('[data-vornstead-scope]').forEach(function(e) {
    e.removeAttribute('data-vornstead-scope');
  });
  var textOf = function(e) { return (e && e.textContent || '').trim(); };
  var idOf = function(e) {
    if (!e.getAttribute) return null;
    return e.id || e.getAttribute('data-id') || e.getAttribute('data-test') ||
      e.getAttribute('data-testid') || null;
  };
  var selector;
  if (container === 'item') {
    selector = items;
  } else if (container.indexOf('css:') === 0) {
    selector = container.slice(4);
  } else if (container.indexOf('id:') === 0) {
    var id = container.slice(3);
    selector = '#' + ((window.CSS && CSS.escape) ? CSS.escape(id)
                      : id.replace(/[^\w-]/g, function(c) { return '\\' + c; }));
  } else {
    return 'bad_container';
  }
  var candidates;
  try {
    candidates = Array.prototype.slice.call(document.querySelectorAll(selector));
  } catch (e) {
    return 'bad_container';
  }
  var matching = candidates.filter(function(c) {
    var t = textOf(c);
    return t.indexOf(anchor) >= 0 && also.every(function(a) { return t.indexOf(a) >= 0; });
  });
  var innermost = matching.filter(function(c) {
    return !matching.some(function(o) { return o !== c && c.contains(o); });
  });
  var idContainer = null;
  if (containerId !== null) {
    for (var i = 0; i < candidates.length; i++) {
      if (idOf(candidates[i]) === containerId) { idContainer = candidates[i]; break; }
    }
  }
  var chosen;
  if (idContainer) {
    if (textOf(idContainer).indexOf(anchor) >= 0) chosen = idContainer;
    else if (!innermost.length) chosen = idContainer;
    else if (innermost.length === 1) chosen = innermost[0];
    else return 'ambiguous:' + innermost.length;
  } else {
    if (innermost.length > 1) return 'ambiguous:' + innermost.length;
    if (!innermost.length)
      return textOf(document.body).indexOf(anchor) >= 0 ? 'anchor_without_container' : 'no_match';
    chosen = innermost[0];
  }
  chosen.setAttribute('data-vornstead-scope', '1');
  return 'ok';
})JS";

// Tries id, data-id, data-test and data-testid in the same order as idOf in the scope script. A
// different order could record an id that the containerId comparison then fails to find on the
// same element.
constexpr std::string_view kScopeHintsScript = R"JS(function() {
  var c = document.querySelector('[data-vornstead-scope]');
  if (!c || !c.getAttribute) return 'null';
  var id = c.id || c.getAttribute('data-id') || c.getAttribute('data-test') ||
    c.getAttribute('data-testid') || null;
  return JSON.stringify({ id: id });
})JS";

// Passed to the scope script on each call, but used as the selector there only when the container
// is the word item.
constexpr std::string_view kItems = driver::kItemContainers;

// Renders the strings as a JSON array, which doubles as a JavaScript literal, with quoting left to
// the JSON writer. An empty list becomes an empty array, and every() on that is true, so having no
// extra anchors adds no condition.
std::string js_list(const std::vector<std::string>& items) {
  json::Array a;
  for (const auto& s : items) a.push_back(json::Value(s));
  return json::write(json::Value(std::move(a)));
}

// Evaluates a page expression; a string result is the answer, anything
// else the empty text.
DriverResult<std::string> run_script(const WebAppDriver& driver, const std::string& expression,
                                     std::string_view context) {
  auto tab = driver.tab();
  if (!tab) return err(std::move(tab).error());
  auto r = tab->evaluate(expression);
  if (!r) return err(web_err(context, r.error()));
  // The scripts signal outcomes as strings, so undefined, null or a number ends up as empty text.
  // That equals no known verdict: the resolvers report it as an error, and the hint readers treat
  // it as nothing to report.
  if (r->value && r->value->is_string()) return r->value->as_string();
  return std::string();
}

// A hints script's JSON answer; anything unreadable counts as null.
json::Value parse_hints(const std::string& text) {
  auto v = json::parse(text);
  return v ? std::move(v).value() : json::Value();
}

// Tells a usable attribute from an absent one: the scripts write a missing id or field as JSON
// null, which is not a string and so comes back as nullopt.
std::optional<std::string> string_at(const json::Value& v, std::string_view key) {
  const json::Value* m = v.get(key);
  if (m && m->is_string()) return m->as_string();
  return std::nullopt;
}

// Takes the count off a verdict: in "ambiguous_row:3" the colon is at 13, so the text from 14 on,
// "3", is returned. Without a colon, npos + 1 wraps to 0 and the whole text comes back.
std::string after_colon(const std::string& verdict) {
  return verdict.substr(verdict.find(':') + 1);
}

}  // namespace

// Returns the script's verdict: ok, no_match, no_header, dup_header or ambiguous_row:N. The script
// clears old marks first and sets one only on ok, so at most one cell is marked and any earlier
// mark is lost. A header is chosen by exact text, then by a single partial match, then by field.
// Its position among its row's cells picks the cell: with headers Name, Qty, Price, asking for
// Price gives position 2, and the row containing the anchor yields its third cell.
DriverResult<std::string> tag_cell(const WebAppDriver& driver, const driver::CellQuery& cell) {
  // The parentheses turn the function text into an expression that is called at once. Arguments
  // are positional and must keep the order of the script's parameter list, where an absent field
  // or row id has to arrive as null because the script tests for exactly that.
  return run_script(
      driver,
      fmt("({})({},{},{},{},{})",
          {kCellScript, js_text(cell.column_text), js_text(cell.row_anchor),
           js_opt(cell.column_field), js_opt(cell.row_id), js_list(cell.row_anchor_also)}),
      "resolving a table cell");
}

// Verdicts are ok, no_match, anchor_without_container, bad_container or ambiguous:N. When matching
// containers are nested, those that contain another match are dropped, so an outer and an inner
// list item both holding the anchor count as one, the inner. A candidate with the recorded id wins
// if it holds the anchor; otherwise a single innermost match is preferred, and the id decides
// alone when nothing matches.
DriverResult<std::string> tag_scope(const WebAppDriver& driver, const driver::ScopeQuery& scope) {
  return run_script(driver,
                    fmt("({})({},{},{},{},{})",
                        {kScopeScript, js_text(scope.container), js_text(scope.anchor),
                         js_opt(scope.container_id), js_text(kItems), js_list(scope.anchor_also)}),
                    "resolving a scoped container");
}

DriverResult<std::optional<ElementHandle>> resolve_cell(const WebAppDriver& driver,
                                                        const driver::CellQuery& cell) {
  auto verdict = tag_cell(driver, cell);
  if (!verdict) return err(std::move(verdict).error());
  const std::string& v = *verdict;
  // The lookup is a separate trip to the page after the marking, so it finds the cell only while
  // the marked element is still in the document.
  if (v == "ok") {
    WebLocator marked;
    marked.css = "[data-vornstead-cell]";
    return try_find(driver, marked);
  }
  // Absence is an empty result, not an error; the verdicts handled below mean the query itself
  // cannot be settled and become errors.
  if (v == "no_match" || v == "no_header") return std::optional<ElementHandle>();
  if (v.rfind("ambiguous_row:", 0) == 0)
    return err(
        DriverError::browser(fmt("row anchor '{}' matches {} rows - use a more specific anchor",
                                 {cell.row_anchor, after_colon(v)})));
  // The script gives this verdict at the first table where two headers equal the column text,
  // without looking at later tables or at the field hint.
  if (v == "dup_header")
    return err(DriverError::browser(
        fmt("column header '{}' is not unique - use a `css:` selector for this table",
            {cell.column_text})));
  return err(DriverError::browser(fmt("could not resolve the cell ({})", {v})));
}

DriverResult<std::optional<ElementHandle>> resolve_scope(const WebAppDriver& driver,
                                                         const driver::ScopeQuery& scope) {
  auto verdict = tag_scope(driver, scope);
  if (!verdict) return err(std::move(verdict).error());
  const std::string& v = *verdict;
  // Both mean that no container was marked. The difference matters only to scope_hints, which
  // reports the first one separately.
  if (v == "anchor_without_container" || v == "no_match") return std::optional<ElementHandle>();
  if (v.rfind("ambiguous:", 0) == 0)
    return err(DriverError::browser(
        fmt("container anchor '{}' matches {} items - use a more specific anchor or a css: "
            "container",
            {scope.anchor, after_colon(v)})));
  // Comes from a container that is neither item nor prefixed with css: or id:, and also from a
  // selector the page refuses to parse, such as "css:div[".
  if (v == "bad_container")
    return err(DriverError::browser(
        fmt("'{}' is not a usable container - use the word `item` or a \"css:<selector>\"",
            {scope.container})));
  // Must stay ahead of the inner lookups: past this point the container is known to be marked.
  if (v != "ok") return err(DriverError::browser(fmt("could not resolve the container ({})", {v})));

  // The target is searched inside the marked container: the inner selector
  // is applied to the container's descendants (never prefixed textually, so
  // a selector list cannot escape it) and the text XPaths are rooted at it.
  constexpr std::string_view kMarked = "[data-vornstead-scope]";
  // A css selector takes precedence over an id when both are given, and the text is considered
  // only when neither is.
  if (scope.inner_css || scope.inner_id) {
    auto tab = driver.tab();
    if (!tab) return err(std::move(tab).error());
    // The id is escaped because it becomes part of a selector: unescaped, "a.b" would mean id a
    // with class b.
    const std::string inner =
        scope.inner_css ? *scope.inner_css : "#" + css_escape_ident(*scope.inner_id);
    return find_css_within(*tab, kMarked, inner);
  }
  if (scope.inner_text) {
    auto tab = driver.tab();
    if (!tab) return err(std::move(tab).error());
    // No container is passed here, so the XPaths themselves have to carry the restriction to the
    // marked element.
    return find_xpaths(*tab, rooted_text_xpaths(*scope.inner_text));
  }
  return err(DriverError::browser("a scoped target needs an inner css, id, or text"));
}

// Marks the cell afresh and then reads from it, so the hints describe the very cell that
// resolve_cell would pick for the same query on the same page.
DriverResult<std::optional<driver::CellHints>> WebAppDriver::cell_hints(
    const driver::UiaSelector& sel) {
  if (!sel.cell) return std::optional<driver::CellHints>();
  auto verdict = tag_cell(*this, *sel.cell);
  if (!verdict) return err(std::move(verdict).error());
  // Any other verdict, ambiguity included, yields no hints rather than an error; only a failed
  // page evaluation is passed on as one.
  if (*verdict != "ok") return std::optional<driver::CellHints>();
  auto text = run_script(*this, fmt("({})()", {kCellHintsScript}), "reading cell hints");
  if (!text) return err(std::move(text).error());
  json::Value v = parse_hints(*text);
  // The two hints are independent: {"field":"price","id":null} gives a field and no row id, and
  // the result is still present when both are missing.
  return std::optional<driver::CellHints>(
      driver::CellHints{string_at(v, "field"), string_at(v, "id")});
}

DriverResult<std::optional<driver::ScopeHints>> WebAppDriver::scope_hints(
    const driver::UiaSelector& sel) {
  if (!sel.scope) return std::optional<driver::ScopeHints>();
  auto verdict = tag_scope(*this, *sel.scope);
  if (!verdict) return err(std::move(verdict).error());
  // The page body contains the anchor, but no candidate holds it together with all the extra
  // anchors. This is reported as hints with the flag set and no id, so the caller can tell it from
  // an anchor that is not on the page.
  if (*verdict == "anchor_without_container")
    return std::optional<driver::ScopeHints>(driver::ScopeHints{std::nullopt, true});
  if (*verdict != "ok") return std::optional<driver::ScopeHints>();
  auto text = run_script(*this, fmt("({})()", {kScopeHintsScript}), "reading container hints");
  if (!text) return err(std::move(text).error());
  json::Value v = parse_hints(*text);
  // A marked container without any identifying attribute still gives hints, with an empty id and
  // the flag false.
  return std::optional<driver::ScopeHints>(driver::ScopeHints{string_at(v, "id"), false});
}

}  // namespace vs::web
