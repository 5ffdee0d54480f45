// Element location: selectors to locators, one lookup attempt, the
// five-second wait, page-side resolver expressions, and element_exists.
#include "web/web_locate.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "base/deadline_scope.h"
#include "base/format.h"
#include "driver/field.h"
#include "driver/verdicts.h"
#include "web/web_driver.h"
#include "web/web_internal.h"
#include "web/web_xpath.h"

namespace vs::web {

namespace {

using driver::DriverError;
using driver::DriverResult;

// The pause between two attempts in `find`.
constexpr auto kFindPoll = std::chrono::milliseconds(100);

// Takes a null pointer, so callers can pass the result of a member lookup straight in. A missing
// member, a value that is no integer and an unsigned value above INT64_MAX all come out as none.
std::optional<int64_t> int_at(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->is_u64() && v->as_u64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v->as_u64());
  if (v->is_i64()) return v->as_i64();
  return std::nullopt;
}

// Empty without an index; an index of 3 gives " (match #3)".
std::string nth_suffix(const std::optional<uint32_t>& nth) {
  return nth ? fmt(" (match #{})", {std::to_string(*nth)}) : std::string();
}

// Goes through the JSON writer so that quotes and backslashes in a selector cannot end the literal
// early when it is pasted into a page expression.
std::string json_string(std::string_view s) {
  std::string out;
  json::write_string(out, s);
  return out;
}

// The index as a script literal. `null` is falsy in the page, which sends the resolver expressions
// down their branch for "no index"; an index of 0 takes the same branch.
std::string nth_text(const std::optional<uint32_t>& nth) {
  return nth ? std::to_string(*nth) : std::string("null");
}

// The node id of the document root; also makes node ids available for the
// DOM calls that follow. Node ids of an earlier call stop being valid.
std::optional<int64_t> document_node(const cdp::Tab& tab) {
  // Depth 0 asks for the root alone, since only its node id is used here.
  auto doc = tab.call("DOM.getDocument", obj({{"depth", json::Value(0)}}));
  if (!doc) return std::nullopt;
  const json::Value* root = doc->get("root");
  return int_at(root ? root->get("nodeId") : nullptr);
}

// A handle for a node id. A node id of 0 is the protocol's "no match": it
// is not an element.
std::optional<ElementHandle> handle_of_node(const cdp::Tab& tab, int64_t node_id) {
  if (node_id <= 0) return std::nullopt;
  // Neither call needs the other's answer: one round trip for both.
  auto answers =
      tab.call_each({cdp::Command{"DOM.describeNode", obj({{"nodeId", json::Value::i64(node_id)}})},
                     cdp::Command{"DOM.resolveNode", obj({{"nodeId", json::Value::i64(node_id)}})}});
  // The answers are read by position, in the order of the commands above. Both are needed: the
  // first gives the backend node id, the second the object id that page functions are called on.
  auto& desc = answers[0];
  if (!desc) return std::nullopt;
  const json::Value* node = desc->get("node");
  auto backend = int_at(node ? node->get("backendNodeId") : nullptr);
  if (!backend) return std::nullopt;
  auto& resolved = answers[1];
  if (!resolved) return std::nullopt;
  const json::Value* object = resolved->get("object");
  const json::Value* id = object ? object->get("objectId") : nullptr;
  if (!id || !id->is_string()) return std::nullopt;
  return ElementHandle{id->as_string(), *backend, node_id};
}

// The page expression that yields the first element of the first XPath
// matching anything, or null; a malformed XPath matches nothing.
std::string xpaths_resolver(const std::vector<std::string>& xpaths,
                            const std::optional<uint32_t>& nth) {
  json::Array list;
  for (const auto& x : xpaths) list.push_back(json::Value(x));
  // The parentheses make the index count over the whole result instead of per parent: "//a" with
  // index 2 becomes "(//a)[2]". The index applies to each XPath on its own, so an XPath with fewer
  // matches than that is passed over and the next one is tried.
  return fmt(
      "((xpaths, nth) => { for (const xp of xpaths) { "
      "const q = nth ? '(' + xp + ')[' + nth + ']' : xp; "
      "let r = null; try { r = document.evaluate(q, document, null, "
      "XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue; } catch (e) { r = null; } "
      "if (r) return r; } return null; })({}, {})",
      {json::write(json::Value(std::move(list))), nth_text(nth)});
}

}  // namespace

// Tests the forms in the same order as `try_find`, so a message names the form that was really
// looked up.
std::string WebLocator::display() const {
  if (cell)
    return fmt("the \"{}\" column of the row containing \"{}\"",
               {cell->column_text, cell->row_anchor});
  if (scope) {
    // Stays empty when the scope has no inner selector at all; otherwise css wins over id, and id
    // over text.
    std::string inner;
    if (scope->inner_css)
      inner = *scope->inner_css;
    else if (scope->inner_id)
      inner = "#" + *scope->inner_id;
    else if (scope->inner_text)
      inner = *scope->inner_text;
    return fmt("the \"{}\" in the {} containing \"{}\"", {inner, scope->container, scope->anchor});
  }
  if (a11y) {
    std::string out = fmt("a11y role '{}' name '{}'", {a11y->role, a11y->name});
    if (a11y->ancestor_name) out += fmt(" inside '{}'", {*a11y->ancestor_name});
    return out;
  }
  if (css) return fmt("css '{}'", {*css}) + nth_suffix(nth);
  if (text) return fmt(field ? "field '{}'" : "text '{}'", {*text}) + nth_suffix(nth);
  return "empty locator" + nth_suffix(nth);
}

// Escapes an id byte by byte so that it can follow "#" in a selector: "a.b" becomes "a\.b" and
// "1st" becomes "\31 st", 31 being the hex code of the digit 1.
std::string css_escape_ident(std::string_view ident) {
  std::string out;
  const size_t n = ident.size();
  for (size_t i = 0; i < n; ++i) {
    const auto c = static_cast<unsigned char>(ident[i]);
    const bool digit = c >= '0' && c <= '9';
    if (c == 0) {
      // NUL cannot be written as an escape in CSS, so it is replaced by U+FFFD, given here as its
      // three UTF-8 bytes.
      out += "\xEF\xBF\xBD";
    } else if ((c >= 0x01 && c <= 0x1F) || c == 0x7F || (i == 0 && digit) ||
               (i == 1 && digit && ident[0] == '-')) {
      // Holds at most a backslash, two hex digits, a space and the terminator. The space ends the
      // escape; without it a following character such as "a" would be read as one more hex digit.
      // A digit needs this form only where an identifier may not have one: first, or second after
      // a hyphen, as in "-1".
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%x ", c);
      out += buf;
    } else if (i == 0 && n == 1 && c == '-') {
      // A hyphen alone is not an identifier, though it needs no escape next to other characters.
      out += "\\-";
    } else if (c >= 0x80 || c == '-' || c == '_' || digit || (c >= 'A' && c <= 'Z') ||
               (c >= 'a' && c <= 'z')) {
      // Bytes from 0x80 up pass unchanged, which keeps multi-byte UTF-8 characters whole.
      out += static_cast<char>(c);
    } else {
      out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Fills exactly one form of the locator, the first in this order that the selector has: cell,
// scope, role with name, css, automation id, name. A role without a name does not count and falls
// through to the later forms. The index is carried over for all forms but cell and scope.
std::optional<WebLocator> locator_of(const driver::UiaSelector& sel) {
  WebLocator loc;
  if (sel.cell) {
    loc.cell = sel.cell;
  } else if (sel.scope) {
    loc.scope = sel.scope;
  } else if (sel.role && sel.name) {
    loc.a11y = A11yQuery{*sel.role, *sel.name, sel.ancestor_name, sel.ancestor_role};
    loc.nth = sel.nth;
  } else if (sel.css) {
    loc.css = sel.css;
    loc.nth = sel.nth;
  } else if (sel.automation_id) {
    // Ids are escaped, so an id such as "a.b" or "1st" still names the one
    // element that carries it.
    loc.css = "#" + css_escape_ident(*sel.automation_id);
    loc.nth = sel.nth;
  } else if (sel.name) {
    loc.text = sel.name;
    loc.nth = sel.nth;
    loc.text_match = sel.text_match;
    // An absent control type compares unequal, so the locator is then a plain text lookup. The
    // flag makes `text_lookup_xpaths` put its field XPaths first.
    loc.field = sel.control_type == std::optional<std::string>(driver::kFieldControl);
  } else {
    // Callers differ on this result: `require_locator` turns it into an error, while
    // `probe_element` and `text_match` treat it as no match.
    return std::nullopt;
  }
  return loc;
}

DriverError no_locator_error(const driver::UiaSelector& sel) {
  return DriverError::browser(
      fmt("selector [{}] has no css, automation_id, or text", {sel.web_display()}));
}

DriverResult<WebLocator> require_locator(const driver::UiaSelector& sel) {
  auto loc = locator_of(sel);
  if (!loc) return err(no_locator_error(sel));
  return std::move(*loc);
}

DriverResult<cdp::Tab> driver_tab(const WebAppDriver& driver) { return driver.tab(); }

// Runs the hook from the driver's options, if one is set, with the tab the lookup used.
void after_lookup(const WebAppDriver& driver, const cdp::Tab& tab) {
  if (driver.options().after_lookup) driver.options().after_lookup(tab);
}

// A deadline already set by an enclosing scope wins, so a repeated lookup does not start a fresh
// limit inside an operation that is already being timed.
std::chrono::steady_clock::time_point relookup_deadline(const WebAppDriver& driver) {
  if (auto scope = DeadlineScope::current()) return *scope;
  return std::chrono::steady_clock::now() + driver.options().find_limit;
}

std::optional<ElementHandle> handle_of_object(const cdp::Tab& tab, const std::string& object_id) {
  // The document is requested first so that DOM.requestNode can give the
  // node an id; the browser handles the three in order, so they go out
  // together.
  auto answers = tab.call_each(
      {cdp::Command{"DOM.getDocument", obj({{"depth", json::Value(0)}})},
       cdp::Command{"DOM.describeNode", obj({{"objectId", json::Value(object_id)}})},
       cdp::Command{"DOM.requestNode", obj({{"objectId", json::Value(object_id)}})}});
  // Only checks that the document request worked; the root id itself is not kept.
  const json::Value* root = answers[0] ? answers[0]->get("root") : nullptr;
  if (!int_at(root ? root->get("nodeId") : nullptr)) return std::nullopt;
  auto& desc = answers[1];
  if (!desc) return std::nullopt;
  const json::Value* node = desc->get("node");
  auto backend = int_at(node ? node->get("backendNodeId") : nullptr);
  if (!backend) return std::nullopt;
  // The node id is optional here: when the request for it fails, the handle is still returned with
  // 0, and its object id and backend id are what can be relied on. A missing backend id, by
  // contrast, gives no handle.
  int64_t node_id = 0;
  if (auto& req = answers[2]) node_id = int_at(req->get("nodeId")).value_or(0);
  return ElementHandle{object_id, *backend, node_id};
}

std::optional<ElementHandle> find_css(const cdp::Tab& tab, std::string_view css,
                                      std::optional<uint32_t> nth) {
  // The root is requested anew for each lookup, because node ids from an earlier document request
  // are no longer valid.
  auto root = document_node(tab);
  if (!root) return std::nullopt;
  if (!nth) {
    auto r = tab.call("DOM.querySelector",
                      obj({{"nodeId", json::Value::i64(*root)}, {"selector", json::Value(css)}}));
    if (!r) return std::nullopt;
    auto id = int_at(r->get("nodeId"));
    return id ? handle_of_node(tab, *id) : std::nullopt;
  }
  auto r = tab.call("DOM.querySelectorAll",
                    obj({{"nodeId", json::Value::i64(*root)}, {"selector", json::Value(css)}}));
  if (!r) return std::nullopt;
  const json::Value* ids = r->get("nodeIds");
  if (!ids || !ids->is_array()) return std::nullopt;
  // The index counts from 1, so 3 reads entry 2. Zero is taken as the first match; subtracting
  // from it would wrap around to a huge unsigned number.
  const size_t index = *nth == 0 ? 0 : *nth - 1;
  if (index >= ids->as_array().size()) return std::nullopt;
  auto id = int_at(&ids->as_array()[index]);
  return id ? handle_of_node(tab, *id) : std::nullopt;
}

// Searches only inside the first element that matches the container selector. Later containers are
// not tried when that one lacks the inner element.
std::optional<ElementHandle> find_css_within(const cdp::Tab& tab, std::string_view container_css,
                                             std::string_view inner_css) {
  auto root = document_node(tab);
  if (!root) return std::nullopt;
  auto c = tab.call("DOM.querySelector", obj({{"nodeId", json::Value::i64(*root)},
                                              {"selector", json::Value(container_css)}}));
  if (!c) return std::nullopt;
  auto container = int_at(c->get("nodeId"));
  // Zero means that no container matched, and there is then no node to start the second query
  // from.
  if (!container || *container <= 0) return std::nullopt;
  auto r = tab.call("DOM.querySelector", obj({{"nodeId", json::Value::i64(*container)},
                                              {"selector", json::Value(inner_css)}}));
  if (!r) return std::nullopt;
  auto id = int_at(r->get("nodeId"));
  return id ? handle_of_node(tab, *id) : std::nullopt;
}

std::optional<ElementHandle> find_xpaths(const cdp::Tab& tab,
                                         const std::vector<std::string>& xpaths,
                                         std::optional<uint32_t> nth) {
  cdp::EvalOptions opts;
  // The element must stay in the page as a remote object: returned by value it would have no
  // object id to build a handle from.
  opts.return_by_value = false;
  auto r = tab.evaluate(xpaths_resolver(xpaths, nth), opts);
  // A resolver that finds nothing returns null, which arrives with the subtype "null". A failed
  // evaluation is also taken as not found; `try_find` then asks the tab whether the page is at
  // fault.
  if (!r || !r->object_id || r->subtype == std::optional<std::string>("null")) return std::nullopt;
  return handle_of_object(tab, *r->object_id);
}

// One attempt without waiting. An error means the lookup could not be carried out, an empty
// optional that nothing matched; `find` repeats only the second.
DriverResult<std::optional<ElementHandle>> try_find(const WebAppDriver& driver,
                                                    const WebLocator& loc) {
  auto tab = driver.tab();
  if (!tab) return err(std::move(tab).error());
  // Wrapped in a lambda so that each form's result passes through the page check below.
  auto found = [&]() -> DriverResult<std::optional<ElementHandle>> {
    if (loc.cell) return resolve_cell(driver, *loc.cell);
    if (loc.scope) return resolve_scope(driver, *loc.scope);
    if (loc.a11y) return resolve_a11y(*tab, *loc.a11y, loc.nth);
    if (loc.css) return find_css(*tab, *loc.css, loc.nth);
    if (loc.text) return find_xpaths(*tab, text_lookup_xpaths(loc), loc.nth);
    return std::optional<ElementHandle>();
  }();
  // The lookups take a failed call for "not there": a page that crashed or
  // does not answer is said to be so instead.
  if (found && !*found) {
    if (auto fault = tab->page_fault()) return err(web_err("looking up " + loc.display(), *fault));
  }
  return found;
}

DriverResult<ElementHandle> find(const WebAppDriver& driver, const WebLocator& loc) {
  // The limit is checked after each attempt, so there is at least one attempt even with a limit of
  // zero. With a limit of 250 ms and instant lookups, attempts fall at about 0, 100, 200 and 300
  // ms, and the last one reports the failure.
  const auto deadline = std::chrono::steady_clock::now() + driver.options().find_limit;
  for (;;) {
    auto r = try_find(driver, loc);
    // An error ends the wait at once; only a missing element is worth another try.
    if (!r) return err(std::move(r).error());
    if (*r) return std::move(**r);
    if (std::chrono::steady_clock::now() >= deadline)
      return err(DriverError::browser(fmt("no element for {}", {loc.display()})));
    std::this_thread::sleep_for(kFindPoll);
  }
}

DriverResult<ElementHandle> locate(const WebAppDriver& driver, const driver::UiaSelector& sel) {
  // A selector that gives no locator fails here, before any waiting.
  auto loc = require_locator(sel);
  if (!loc) return err(std::move(loc).error());
  return find(driver, *loc);
}

// Gives the XPaths in the order they are to be tried. `every_rule` ignores the locator's match
// rule and takes the full list, which `text_match` needs to tell the rules apart by position.
std::vector<std::string> text_lookup_xpaths(const WebLocator& loc, bool every_rule) {
  if (!loc.text) return {};
  std::vector<std::string> plain =
      every_rule ? text_xpaths(*loc.text) : text_xpaths(*loc.text, loc.text_match);
  if (!loc.field) return plain;
  std::vector<std::string> out;
  // For a field, the wrapped XPaths come first and the plain ones follow in the same order, so
  // eight become sixteen and entries 2 and 10 belong to the same rule. `text_match` relies on this
  // layout.
  out.reserve(plain.size() * 2);
  for (const auto& x : plain) out.push_back(taking_text(x));
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}

std::optional<std::string> js_resolver(const WebLocator& loc) {
  // These forms are resolved by calls from the driver, not by one page expression, so callers must
  // fall back to `try_find`.
  if (loc.cell || loc.scope || loc.a11y) return std::nullopt;
  if (loc.css)
    return fmt(
        "((css, nth) => nth ? (document.querySelectorAll(css)[nth - 1] || null) : "
        "document.querySelector(css))({}, {})",
        {json_string(*loc.css), nth_text(loc.nth)});
  if (loc.text) return xpaths_resolver(text_lookup_xpaths(loc), loc.nth);
  return std::nullopt;
}

// Counts all matches and leaves the locator's index out of account.
DriverResult<uint32_t> count_matches(const WebAppDriver& driver, const WebLocator& loc) {
  auto tab = driver.tab();
  if (!tab) return err(std::move(tab).error());
  // A cell or scope lookup yields at most one element, so the count is 0 or 1.
  if (loc.cell || loc.scope) {
    auto r = try_find(driver, loc);
    if (!r) return err(std::move(r).error());
    return static_cast<uint32_t>(r->has_value() ? 1 : 0);
  }
  if (loc.a11y) return count_a11y(*tab, *loc.a11y);
  std::string expr;
  if (loc.css) {
    expr = fmt(
        "(css => { try { return document.querySelectorAll(css).length; } catch (e) { return 0; } "
        "})({})",
        {json_string(*loc.css)});
  } else if (loc.text) {
    json::Array list;
    for (const auto& x : text_lookup_xpaths(loc)) list.push_back(json::Value(x));
    // The count is that of the first XPath matching anything, not a sum: XPaths with 0, 2 and 5
    // matches give 2. This keeps the count in line with the lookup, which also stops at the first
    // XPath that matches.
    expr =
        fmt("(xpaths => { for (const xp of xpaths) { let n = 0; try { n = document.evaluate(xp, "
            "document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null).snapshotLength; } "
            "catch (e) { n = 0; } if (n) return n; } return 0; })({})",
            {json::write(json::Value(std::move(list)))});
  } else {
    return static_cast<uint32_t>(0);
  }
  auto r = tab->evaluate(expr);
  if (!r) return err(web_err(fmt("counting {}", {loc.display()}), r.error()));
  if (!r->value || !r->value->is_u64()) return static_cast<uint32_t>(0);
  const uint64_t n = r->value->as_u64();
  // Clamped, since a plain cast would keep only the low 32 bits.
  return static_cast<uint32_t>(n > UINT32_MAX ? UINT32_MAX : n);
}

// Only builds the command, so it can also go into a batch. The page runs the function with the
// element as `this`, and each argument is passed by value.
cdp::Command call_on_element_command(const ElementHandle& el, std::string_view function_source,
                                     const std::vector<json::Value>& args, bool return_by_value,
                                     bool await_promise) {
  json::Array arguments;
  for (const auto& a : args) arguments.push_back(obj({{"value", a}}));
  return cdp::Command{"Runtime.callFunctionOn",
                      obj({{"objectId", json::Value(el.object_id)},
                           {"functionDeclaration", json::Value(function_source)},
                           {"arguments", json::Value(std::move(arguments))},
                           {"returnByValue", json::Value(return_by_value)},
                           {"awaitPromise", json::Value(await_promise)}})};
}

cdp::CdpResult<cdp::RemoteObject> call_on_element(const cdp::Tab& tab, const ElementHandle& el,
                                                  std::string_view function_source,
                                                  const std::vector<json::Value>& args,
                                                  bool return_by_value, bool await_promise) {
  cdp::Command c =
      call_on_element_command(el, function_source, args, return_by_value, await_promise);
  return remote_object_from(tab.call(c.method, std::move(c.params)));
}

Result<cdp::RemoteObject, WebCause> call_on_attached(const cdp::Tab& tab, const ElementHandle& el,
                                                     std::string_view function_source,
                                                     const std::vector<json::Value>& args) {
  // The check and the function run in one page call, so no script of the
  // page runs between them.
  const std::string guarded =
      "async function(...args) {\n  if (!this.isConnected) return { detached: true };\n"
      "  return { value: await (" +
      std::string(function_source) + ").apply(this, args) };\n}";
  // Both flags are needed: the wrapper is async, so its promise must be awaited, and its answer
  // object is read here as JSON.
  auto r = call_on_element(tab, el, guarded, args, true, true);
  if (!r) return err(WebCause(std::move(r).error()));
  const json::Value* answer = r->value && r->value->is_object() ? &*r->value : nullptr;
  const json::Value* detached = answer ? answer->get("detached") : nullptr;
  if (detached && detached->is_bool() && detached->as_bool())
    return err(WebCause::detached_node(std::string(kDetachedNode)));
  // Only the value is filled in; type, subtype and object id keep their defaults. A function that
  // returns undefined leaves the value empty, because JSON drops such a member.
  cdp::RemoteObject out;
  if (const json::Value* value = answer ? answer->get("value") : nullptr) out.value = *value;
  return out;
}

cdp::CdpResult<cdp::RemoteObject> remote_object_from(cdp::CdpResult<json::Value> r) {
  if (!r) return err(std::move(r).error());
  // A script that throws still gives a successful protocol answer, with the exception inside it.
  // It becomes an error here, described by the exception's own description if there is one, else
  // by the general text.
  if (const json::Value* ex = r->get("exceptionDetails")) {
    std::string description;
    const json::Value* exception = ex->get("exception");
    const json::Value* d = exception ? exception->get("description") : nullptr;
    if (d && d->is_string()) {
      description = d->as_string();
    } else if (const json::Value* t = ex->get("text"); t && t->is_string()) {
      description = t->as_string();
    }
    return err(cdp::CdpError::evaluation(description));
  }
  cdp::RemoteObject out;
  const json::Value* res = r->get("result");
  if (!res) return out;
  // A member that is absent or not a string gives none, so each field below is optional in the
  // answer.
  auto text = [&](const char* key) -> std::optional<std::string> {
    const json::Value* v = res->get(key);
    if (v && v->is_string()) return v->as_string();
    return std::nullopt;
  };
  out.type = text("type").value_or("");
  out.subtype = text("subtype");
  out.class_name = text("className");
  if (const json::Value* v = res->get("value")) out.value = *v;
  out.unserializable_value = text("unserializableValue");
  out.description = text("description");
  out.object_id = text("objectId");
  return out;
}

DriverResult<std::optional<trace::TextMatch>> WebAppDriver::text_match(
    const driver::UiaSelector& sel) {
  using Match = std::optional<trace::TextMatch>;
  // Selectors in a frame, and those that do not look up by text, have no text rule to report.
  if (sel.frame) return Match();
  auto loc = locator_of(sel);
  if (!loc || !loc->text) return Match();
  if (!tab_) return err(DriverError::browser(std::string(kNoPage)));
  cdp::ReadingScope reading;
  // The index of the first of the eight XPaths that finds the element, as
  // the lookup takes them, or -1.
  json::Array list;
  const std::vector<std::string> xpaths = text_lookup_xpaths(*loc, true);
  for (const auto& x : xpaths) list.push_back(json::Value(x));
  // The same loop as in `xpaths_resolver`, but returning the position instead of the element. The
  // two must treat the index and malformed XPaths alike, or the rule reported would not be the one
  // that found the element.
  auto r = tab_->evaluate(
      fmt("((xpaths, nth) => { for (let i = 0; i < xpaths.length; i++) { "
          "const q = nth ? '(' + xpaths[i] + ')[' + nth + ']' : xpaths[i]; "
          "let r = null; try { r = document.evaluate(q, document, null, "
          "XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue; } catch (e) { r = null; } "
          "if (r) return i; } return -1; })({}, {})",
          {json::write(json::Value(std::move(list))), nth_text(loc->nth)}));
  if (!r) return err(web_err(fmt("matching [{}] by its text", {sel.web_display()}), r.error()));
  // The script's -1 is not an unsigned number, so it ends here as no match; the range check keeps
  // the position inside the list.
  if (!r->value || !r->value->is_u64() || r->value->as_u64() >= xpaths.size()) return Match();
  // Brings both halves of a field's list to the same rule: position 10 gives 10 % 8 = 2, as does
  // position 2.
  return Match(text_xpath_rule(static_cast<size_t>(r->value->as_u64()) % 8));
}

DriverResult<bool> WebAppDriver::element_exists(const driver::UiaSelector& sel) {
  // Reads only: goes ahead of a screenshot still being rendered.
  cdp::ReadingScope reading;
  // Without a tab there is no navigation to read across, so the probe runs directly and decides
  // itself what to report.
  if (!tab_) return probe_element(sel);
  return read_across_navigation(*tab_, [&] { return probe_element(sel); });
}

DriverResult<bool> WebAppDriver::probe_element(const driver::UiaSelector& sel) {
  if (sel.frame) {
    auto probe = probe_frame(*sel.frame);
    if (!probe) return err(std::move(probe).error());
    // Having reached the frame, the probe already knows whether the element is there. A frame that
    // does not exist means the element does not either; other outcomes are errors, since they
    // leave the question open.
    if (const auto* reached = std::get_if<driver::FrameProbe::Reached>(&probe->form))
      return reached->present;
    if (std::holds_alternative<driver::FrameProbe::NoFrame>(probe->form)) return false;
    return err(DriverError::browser(driver::frame_miss(sel.frame->frame, *probe)));
  }
  auto loc = locator_of(sel);
  // A selector that names nothing to look for is answered with false here, not with the error
  // `locate` gives.
  if (!loc) return false;
  if (auto expr = js_resolver(*loc)) {
    if (!tab_) return err(DriverError::browser(std::string(kNoPage)));
    // The double negation turns the element or null into a plain boolean, so no remote object is
    // created and one call is enough.
    auto r = tab_->evaluate(fmt("!!({})", {*expr}));
    if (!r) return err(web_err(fmt("probing for [{}]", {sel.web_display()}), r.error()));
    return r->value && r->value->is_bool() && r->value->as_bool();
  }
  // Cell, scope and role lookups have no page expression. They get a single attempt, as an
  // existence check does not wait for the element to appear.
  auto found = try_find(*this, *loc);
  if (!found) return err(std::move(found).error());
  return found->has_value();
}

}  // namespace vs::web
