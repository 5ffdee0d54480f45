// Accessibility-tree lookup: an element named by its role and accessible
// name (optionally inside a named ancestor), and the recorder's hint of an
// element's role, name and nearest named ancestor below the document, given only when it leads
// back to that same element.
//
// The nodes are read as generic JSON; only "nodeId", "parentId", "ignored",
// "role", "name" and "backendDOMNodeId" are used. A lookup asks the browser
// for the nodes of the sought name only (Accessibility.queryAXTree) and for
// the ancestor chains of those (Accessibility.getAXNodeAndAncestors), so it
// costs what the matches need, not what the page holds; the whole tree
// (Accessibility.getFullAXTree) is read only where that narrow reading
// cannot tell, and both readings give the same answer.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "web/web_driver.h"
#include "web/web_internal.h"
#include "web/web_locate.h"

namespace vs::web {

namespace {

using driver::DriverError;
using driver::DriverResult;

constexpr size_t kAncestorLimit = 64;

// The text at node[key]["value"], when that is a JSON string.
std::optional<std::string> ax_node_value_string(const json::Value& node, std::string_view key) {
  const json::Value* m = node.get(key);
  const json::Value* v = m ? m->get("value") : nullptr;
  if (v && v->is_string()) return v->as_string();
  return std::nullopt;
}

// The same as ax_node_value_string and as node[key] when a string, without
// a copy: the tree holds hundreds of nodes and is read whole per lookup.
const std::string* value_text(const json::Value& node, std::string_view key) {
  const json::Value* m = node.get(key);
  const json::Value* v = m ? m->get("value") : nullptr;
  return v && v->is_string() ? &v->as_string() : nullptr;
}

const std::string* member_text(const json::Value& node, std::string_view key) {
  const json::Value* v = node.get(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// The node of a document (the page's, or an iframe's): its role is the
// browser's web-area role, or it is the top of the tree (no parent).
bool is_document_node(const json::Value& node) {
  const std::string* role = value_text(node, "role");
  if (role && (*role == "RootWebArea" || *role == "WebArea")) return true;
  return member_text(node, "parentId") == nullptr;
}

bool text_is(const std::string* text, const std::string& expected) { return text && *text == expected; }

// Accessibility.enable (its outcome ignored) and then a raw Accessibility
// call, pipelined; the "nodes" of the raw call's result, moved out of it. A
// result without them fails like any other call error.
cdp::CdpResult<json::Array> ax_nodes(const cdp::Tab& tab, std::string_view method,
                                     json::Value params) {
  auto answers = tab.call_each({cdp::Command{"Accessibility.enable", json::Value::object()},
                                cdp::Command{std::string(method), std::move(params)}});
  auto& r = answers[1];
  if (!r) return err(std::move(r).error());
  if (r->is_object()) {
    auto& members = r->as_object();
    if (auto it = members.find("nodes"); it != members.end() && it->second.is_array())
      return std::move(it->second.as_array());
  }
  return err(cdp::CdpError::protocol("missing field `nodes`"));
}

// The candidates as the whole tree gives them: every node of the page's
// accessibility tree is read, in the tree's order, and tested here.
DriverResult<std::vector<json::Value>> whole_tree_candidates(const cdp::Tab& tab, const A11yQuery& q) {
  auto nodes = ax_nodes(tab, "Accessibility.getFullAXTree", json::Value::object());
  if (!nodes) return err(web_err("reading the accessibility tree", nodes.error()));
  // The nodes by id, for the ancestor test only (a repeated id: the last).
  std::unordered_map<std::string_view, const json::Value*> index;
  if (q.ancestor_name) {
    index.reserve(nodes->size());
    for (const auto& n : *nodes)
      if (const std::string* id = member_text(n, "nodeId")) index[*id] = &n;
  }

  auto passes_ancestor = [&](const json::Value& node) {
    const json::Value* cur = &node;
    for (size_t seen = 0; seen < kAncestorLimit; ++seen) {
      const std::string* parent = member_text(*cur, "parentId");
      if (!parent) return false;
      auto it = index.find(*parent);
      if (it == index.end()) return false;
      cur = it->second;
      if (text_is(value_text(*cur, "name"), *q.ancestor_name) &&
          (!q.ancestor_role || text_is(value_text(*cur, "role"), *q.ancestor_role)))
        return true;
    }
    return false;
  };

  std::vector<json::Value> out;
  for (const auto& n : *nodes) {
    if (!n.is_object()) continue;
    const json::Value* ignored = n.get("ignored");
    if (ignored && ignored->is_bool() && ignored->as_bool()) continue;
    if (!text_is(value_text(n, "role"), q.role)) continue;
    if (!text_is(value_text(n, "name"), q.name)) continue;
    if (q.ancestor_name && !passes_ancestor(n)) continue;
    out.push_back(n);
  }
  return out;
}


// How many ancestor chains go to the browser in one write.
constexpr size_t kChainBatch = 256;

// The candidates read narrowly, or nothing when this reading cannot tell
// (the caller then reads the whole tree): the browser is asked only for the
// nodes with the accessible name (Accessibility.queryAXTree from the
// document), and for their ancestor chains (Accessibility.getAXNodeAndAncestors)
// only where the ancestor test or the order needs them. The result is the
// whole tree's: the same nodes pass the same tests, and their order is the
// tree's. The whole tree lists its nodes level by level, each level in
// document order, while the query lists them depth first; the two orders
// agree on nodes of one depth, so sorting the query's list by depth, stably,
// gives the tree's. The order matters only to an index among several.
DriverResult<std::optional<std::vector<json::Value>>> narrow_candidates(
    const cdp::Tab& tab, const A11yQuery& q, bool ordered) {
  using Out = std::optional<std::vector<json::Value>>;
  // An empty name matches nearly every node: no narrower than the tree.
  if (q.name.empty()) return Out();
  auto first = tab.call_each({cdp::Command{"Accessibility.enable", json::Value::object()},
                              cdp::Command{"DOM.getDocument", obj({{"depth", json::Value(0)}})}});
  auto& doc = first[1];
  if (!doc) return err(web_err("reading the accessibility tree", doc.error()));
  const json::Value* root = doc->get("root");
  const json::Value* root_backend = root ? root->get("backendNodeId") : nullptr;
  if (!root_backend || !root_backend->is_u64()) return Out();
  // The role is compared here, not by the browser, which maps role names
  // its own way; the name it compares exactly, as the tree gives it.
  auto queried = tab.call("Accessibility.queryAXTree",
                          obj({{"backendNodeId", *root_backend},
                               {"accessibleName", json::Value(q.name)}}));
  if (!queried) return err(web_err("reading the accessibility tree", queried.error()));
  json::Array listed;
  if (queried->is_object()) {
    auto& members = queried->as_object();
    if (auto it = members.find("nodes"); it != members.end() && it->second.is_array())
      listed = std::move(it->second.as_array());
    else
      queried = err(cdp::CdpError::protocol("missing field `nodes`"));
  } else {
    queried = err(cdp::CdpError::protocol("missing field `nodes`"));
  }
  if (!queried) return err(web_err("reading the accessibility tree", queried.error()));

  std::vector<json::Value> out;
  for (auto& n : listed) {
    if (!n.is_object()) continue;
    const json::Value* ignored = n.get("ignored");
    if (ignored && ignored->is_bool() && ignored->as_bool()) continue;
    if (!text_is(value_text(n, "role"), q.role)) continue;
    if (!text_is(value_text(n, "name"), q.name)) continue;
    out.push_back(std::move(n));
  }
  const bool need_chains = q.ancestor_name.has_value() || (ordered && out.size() > 1);
  if (!need_chains) return Out(std::move(out));

  // Each candidate's chain: the node itself, then its ancestors, nearest
  // first, as the tree's parent links give them.
  std::vector<std::pair<size_t, json::Value>> kept;  // depth, node
  for (size_t from = 0; from < out.size(); from += kChainBatch) {
    const size_t to = std::min(out.size(), from + kChainBatch);
    std::vector<cdp::Command> calls;
    for (size_t i = from; i < to; ++i) {
      const json::Value* backend = out[i].get("backendDOMNodeId");
      // A node of no element (generated content) has no chain to ask for.
      if (!backend || !backend->is_u64()) return Out();
      calls.push_back(
          cdp::Command{"Accessibility.getAXNodeAndAncestors", obj({{"backendNodeId", *backend}})});
    }
    auto chains = tab.call_each(std::move(calls));
    for (size_t i = from; i < to; ++i) {
      auto& chain = chains[i - from];
      if (!chain) return err(web_err("reading the accessibility tree", chain.error()));
      const json::Value* nodes = chain->get("nodes");
      if (!nodes || !nodes->is_array() || nodes->as_array().empty()) return Out();
      const json::Array& links = nodes->as_array();
      // The chain must start at this very node, else it tells nothing of it.
      const std::string* own = member_text(links.front(), "nodeId");
      const std::string* want = member_text(out[i], "nodeId");
      if (!own || !want || *own != *want) return Out();
      if (q.ancestor_name) {
        bool passes = false;
        for (size_t k = 1; k < links.size() && k <= kAncestorLimit && !passes; ++k)
          passes = text_is(value_text(links[k], "name"), *q.ancestor_name) &&
                   (!q.ancestor_role || text_is(value_text(links[k], "role"), *q.ancestor_role));
        if (!passes) continue;
      }
      kept.emplace_back(links.size(), std::move(out[i]));
    }
  }
  if (ordered)
    std::stable_sort(kept.begin(), kept.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
  out.clear();
  for (auto& [depth, node] : kept) out.push_back(std::move(node));
  return Out(std::move(out));
}

// The elements that can carry each role: a superset, widened by every
// element whose role attribute names the role (the attribute's first role
// that the browser knows wins, so any mention may). Roles not listed take
// the browser's query.
struct RoleElements {
  std::string_view role;
  std::string_view css;
};
constexpr RoleElements kRoleElements[] = {
    {"button", "button, input, summary, [role*='button' i]"},
    {"textbox", "input, textarea, body, [contenteditable], [role*='textbox' i]"},
    {"searchbox", "input, [role*='searchbox' i]"},
    {"link", "a, area, [role*='link' i]"},
    {"checkbox", "input, [role*='checkbox' i]"},
    {"radio", "input, [role*='radio' i]"},
    {"combobox", "input, select, button, [aria-haspopup], [role*='combobox' i]"},
    {"listbox", "select, datalist, [role*='listbox' i]"},
    {"option", "option, [role*='option' i]"},
    {"heading", "h1, h2, h3, h4, h5, h6, [role*='heading' i]"},
    {"spinbutton", "input, [role*='spinbutton' i]"},
    {"slider", "input, [role*='slider' i]"},
    {"switch", "input, [role*='switch' i]"},
};

// More elements than this to look at: the browser's one query is cheaper.
constexpr size_t kElementLimit = 2000;

// The page-side collection: the elements matching the selector in the
// document and its open shadow roots (the tree holds no frame's content);
// null when the page may hold accessible nodes the page's script cannot
// reach (a custom element, whose shadow root may be closed; the controls of
// media, of date and file fields and of embedded objects), where only the
// browser's own query can tell. The walk for shadow roots and opaque
// elements leaves out, by the browser's own selector matching, elements that
// can be neither: built-in elements that cannot hold a shadow root (only the
// few the DOM standard lists, and custom elements, can) and are no media,
// field or embedded object. A table of thousands of rows is mostly such
// elements, so the walk costs what the rest of the page holds.
constexpr std::string_view kCollectScript = R"JS((css => {
  const out = [];
  let opaque = false;
  const MAY_HIDE = '*:not(a, abbr, b, br, button, caption, code, col, colgroup, dd, dl, dt, em, form, hr, i, ' +
      'img, label, li, ol, optgroup, option, pre, s, select, small, strong, sub, sup, table, tbody, td, ' +
      'textarea, tfoot, th, thead, tr, u, ul)';
  const visit = root => {
    for (const el of root.querySelectorAll(css)) out.push(el);
    for (const el of root.querySelectorAll(MAY_HIDE)) {
      const tag = el.localName;
      if (el.shadowRoot) visit(el.shadowRoot);
      else if (tag.includes('-')) opaque = true;
      if (tag === 'video' || tag === 'audio' || tag === 'object' || tag === 'embed' ||
                 tag === 'input' && /^(date|datetime-local|month|week|time|file|color)$/i.test(el.type)) {
        opaque = true;
      }
    }
  };
  visit(document);
  return opaque ? null : out;
}))JS";

// The candidates read from the page's elements, or nothing when this
// reading cannot tell. The page collects the elements that can carry the
// role (a CSS selector per role, a superset), and the browser gives each
// one's accessibility node and ancestor chain, which pass the same tests as
// the whole tree's nodes; the browser's own query walks the whole tree,
// which on a page of thousands of rows takes seconds. Only the candidates'
// number and a single candidate are known here: their order among several
// is the query's to give.
DriverResult<std::optional<std::vector<json::Value>>> element_candidates(const cdp::Tab& tab,
                                                                         const A11yQuery& q) {
  using Out = std::optional<std::vector<json::Value>>;
  const RoleElements* kind = nullptr;
  for (const auto& r : kRoleElements)
    if (r.role == q.role) kind = &r;
  if (!kind || q.name.empty()) return Out();
  constexpr std::string_view kGroup = "vs-a11y-lookup";
  std::string expr(kCollectScript);
  expr += "(";
  json::write_string(expr, kind->css);
  expr += ")";
  auto first = tab.call_each(
      {cdp::Command{"Accessibility.enable", json::Value::object()},
       cdp::Command{"Runtime.evaluate", obj({{"expression", json::Value(expr)},
                                             {"objectGroup", json::Value(kGroup)},
                                             {"returnByValue", json::Value(false)}})}});
  auto release = [&] {
    (void)tab.call("Runtime.releaseObjectGroup", obj({{"objectGroup", json::Value(kGroup)}}));
  };
  auto& listed = first[1];
  if (!listed) return err(web_err("reading the accessibility tree", listed.error()));
  const json::Value* result = listed->get("result");
  const std::string* list_id = result ? member_text(*result, "objectId") : nullptr;
  if (listed->get("exceptionDetails") || !list_id) {
    release();
    return Out();
  }
  auto props = tab.call("Runtime.getProperties",
                        obj({{"objectId", json::Value(*list_id)}, {"ownProperties", json::Value(true)}}));
  if (!props) {
    release();
    return err(web_err("reading the accessibility tree", props.error()));
  }
  std::vector<cdp::Command> calls;
  if (const json::Value* items = props->get("result"); items && items->is_array()) {
    for (const auto& item : items->as_array()) {
      const std::string* name = member_text(item, "name");
      if (!name || name->empty() || name->find_first_not_of("0123456789") != std::string::npos)
        continue;
      const json::Value* value = item.get("value");
      const std::string* id = value ? member_text(*value, "objectId") : nullptr;
      if (!id) continue;
      calls.push_back(cdp::Command{"Accessibility.getAXNodeAndAncestors",
                                   obj({{"objectId", json::Value(*id)}})});
    }
  }
  if (calls.size() > kElementLimit) {
    release();
    return Out();
  }
  calls.push_back(
      cdp::Command{"Runtime.releaseObjectGroup", obj({{"objectGroup", json::Value(kGroup)}})});
  auto chains = tab.call_each(std::move(calls));
  std::vector<json::Value> out;
  for (size_t i = 0; i + 1 < chains.size(); ++i) {
    auto& chain = chains[i];
    if (!chain) return err(web_err("reading the accessibility tree", chain.error()));
    if (!chain->is_object()) continue;
    auto& members = chain->as_object();
    auto it = members.find("nodes");
    if (it == members.end() || !it->second.is_array() || it->second.as_array().empty()) continue;
    json::Array& links = it->second.as_array();
    const json::Value& n = links.front();
    if (!n.is_object()) continue;
    const json::Value* ignored = n.get("ignored");
    if (ignored && ignored->is_bool() && ignored->as_bool()) continue;
    if (!text_is(value_text(n, "role"), q.role)) continue;
    if (!text_is(value_text(n, "name"), q.name)) continue;
    if (q.ancestor_name) {
      bool passes = false;
      for (size_t k = 1; k < links.size() && k <= kAncestorLimit && !passes; ++k)
        passes = text_is(value_text(links[k], "name"), *q.ancestor_name) &&
                 (!q.ancestor_role || text_is(value_text(links[k], "role"), *q.ancestor_role));
      if (!passes) continue;
    }
    out.push_back(std::move(links.front()));
  }
  return Out(std::move(out));
}

// The candidates in the tree's order (`ordered`) or in any order: narrowly
// when that can tell, else from the whole tree.
DriverResult<std::vector<json::Value>> candidates(const cdp::Tab& tab, const A11yQuery& q,
                                                  bool ordered) {
  auto from_elements = element_candidates(tab, q);
  if (!from_elements) return err(std::move(from_elements).error());
  // Several candidates in the tree's order are the query's to give.
  if (*from_elements && (!ordered || (*from_elements)->size() <= 1))
    return std::move(**from_elements);
  auto narrow = narrow_candidates(tab, q, ordered);
  if (!narrow) return err(std::move(narrow).error());
  if (*narrow) return std::move(**narrow);
  return whole_tree_candidates(tab, q);
}

// The chosen candidate's element.
DriverResult<std::optional<ElementHandle>> element_of(const cdp::Tab& tab,
                                                      const std::vector<json::Value>& found,
                                                      std::optional<uint32_t> nth) {
  const json::Value* chosen = nullptr;
  if (nth) {
    const size_t i = *nth == 0 ? 0 : *nth - 1;
    if (i < found.size()) chosen = &found[i];
  } else if (found.size() == 1) {
    chosen = &found.front();
  }
  if (!chosen) return std::optional<ElementHandle>();
  const json::Value* backend = chosen->get("backendDOMNodeId");
  if (!backend || !backend->is_u64() || backend->as_u64() > static_cast<uint64_t>(INT64_MAX))
    return std::optional<ElementHandle>();
  const auto backend_id = static_cast<int64_t>(backend->as_u64());

  // Both calls name the node by its backend id: one round trip for both.
  auto answers = tab.call_each(
      {cdp::Command{"DOM.describeNode", obj({{"backendNodeId", json::Value::i64(backend_id)}})},
       cdp::Command{"DOM.resolveNode", obj({{"backendNodeId", json::Value::i64(backend_id)}})}});
  auto& desc = answers[0];
  if (!desc) return err(web_err("describing the accessibility-matched node", desc.error()));
  int64_t node_id = 0;
  if (const json::Value* node = desc->get("node"))
    if (const json::Value* id = node->get("nodeId"); id && id->is_u64())
      node_id = static_cast<int64_t>(id->as_u64());
  auto& resolved = answers[1];
  if (!resolved) return err(web_err("resolving the accessibility-matched node", resolved.error()));
  const json::Value* object = resolved->get("object");
  const json::Value* object_id = object ? object->get("objectId") : nullptr;
  if (!object_id || !object_id->is_string()) return std::optional<ElementHandle>();
  return std::optional<ElementHandle>(ElementHandle{object_id->as_string(), backend_id, node_id});
}

}  // namespace

DriverResult<std::optional<ElementHandle>> resolve_a11y(const cdp::Tab& tab, const A11yQuery& query,
                                                        std::optional<uint32_t> nth) {
  // Without an index the order does not matter: one candidate or none.
  auto found = candidates(tab, query, nth.has_value());
  if (!found) return err(std::move(found).error());
  return element_of(tab, *found, nth);
}

DriverResult<std::optional<ElementHandle>> resolve_a11y_whole_tree(const cdp::Tab& tab,
                                                                   const A11yQuery& query,
                                                                   std::optional<uint32_t> nth) {
  auto found = whole_tree_candidates(tab, query);
  if (!found) return err(std::move(found).error());
  return element_of(tab, *found, nth);
}

DriverResult<uint32_t> count_a11y(const cdp::Tab& tab, const A11yQuery& query) {
  auto found = candidates(tab, query, false);
  if (!found) return err(std::move(found).error());
  return static_cast<uint32_t>(std::min<size_t>(found->size(), UINT32_MAX));
}

DriverResult<std::optional<driver::A11yHints>> WebAppDriver::a11y_hint(
    const driver::UiaSelector& sel) {
  using Hints = std::optional<driver::A11yHints>;
  if (sel.cell || sel.scope || sel.frame) return Hints();
  auto loc = locator_of(sel);
  if (!loc) return Hints();
  auto found = try_find(*this, *loc);
  if (!found) return err(std::move(found).error());
  if (!*found) return Hints();
  if (!tab_) return err(DriverError::browser("no page open: call launch first"));
  const cdp::Tab& tab = *tab_;

  auto nodes = ax_nodes(tab, "Accessibility.getAXNodeAndAncestors",
                        obj({{"backendNodeId", json::Value::i64((*found)->backend_node_id)}}));
  if (!nodes) return err(web_err("reading the accessibility tree", nodes.error()));
  if (nodes->empty()) return Hints();
  auto role = ax_node_value_string(nodes->front(), "role");
  auto name = ax_node_value_string(nodes->front(), "name");
  // A blank name (white space only, as a dialog titled "&nbsp;" has) names
  // nothing: it is no hint, for the element as for its ancestors.
  if (!role || !name || is_blank(*name)) return Hints();

  driver::A11yHints hints{*role, *name, std::nullopt, std::nullopt};
  for (size_t i = 1; i < nodes->size(); ++i) {
    // The document's own name is the page title, which often names the
    // record shown ("Order 4 for ... | Change order"): an ancestor hint
    // taken from it would tie the rung to that one record.
    if (is_document_node((*nodes)[i])) continue;
    auto r = ax_node_value_string((*nodes)[i], "role");
    auto n = ax_node_value_string((*nodes)[i], "name");
    if (r && n && !is_blank(*n)) {
      hints.ancestor_role = r;
      hints.ancestor_name = n;
      break;
    }
  }

  // Only hints that lead back to this very element are worth recording.
  A11yQuery check{hints.role, hints.name, hints.ancestor_name, hints.ancestor_role};
  auto back = resolve_a11y(tab, check, std::nullopt);
  if (!back) return err(std::move(back).error());
  if (!*back || (*back)->backend_node_id != (*found)->backend_node_id) return Hints();
  return Hints(std::move(hints));
}

}  // namespace vs::web
