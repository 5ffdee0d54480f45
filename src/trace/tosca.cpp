/*
 * Turns a recorded SAP or web trace into a Tosca test case in JSON, plus a list of notes on what
 * was left out. export_trace settles the application name and walks the steps in order.
 * export_step maps a step either to a keyword action, which needs no element, or to a module
 * action, whose element is built from the step's selectors. assemble then groups neighbouring
 * actions into numbered test steps. References are never resolved here: tosca_value rewrites them
 * as Tosca placeholders. A step that cannot be mapped becomes a note and the walk goes on, while
 * an unsupported adapter fails the whole export.
 */
#include "trace/tosca.h"

#include <optional>

#include "base/hash.h"
#include "base/number.h"
#include "codec/codec.h"
#include "trace/params.h"

namespace vs::trace::tosca {

namespace {

constexpr std::string_view kGuardNote = "repeat:/when: blocks are exported as the one recorded path";

json::Value property(std::string_view name, std::string_view value) {
  json::Object o;
  o["name"] = json::Value(name);
  o["value"] = json::Value(value);
  return json::Value(std::move(o));
}

json::Value keyword_action(std::string_view keyword, std::string_view name, std::string_view value) {
  json::Object o;
  o["keyword"] = json::Value(keyword);
  o["name"] = json::Value(name);
  o["value"] = json::Value(value);
  return json::Value(std::move(o));
}

// The text under `key` of the first rung of `tier` that holds a text there.
std::optional<std::string_view> first_text(const std::vector<Selector>& selectors, SelectorTier tier,
                                           std::string_view key) {
  // A rung of the right tier that lacks the key, or holds something other than text there, is
  // passed over and the search goes on. The returned view points into the rung's payload, so the
  // selectors must outlive it.
  for (const auto& s : selectors) {
    if (s.tier != tier) continue;
    auto it = s.payload.find(std::string(key));
    if (it != s.payload.end() && it->second.is_string()) return std::string_view(it->second.as_string());
  }
  return std::nullopt;
}

// The launch address of an action's open parameters, if it holds one.
std::optional<std::string> launch_url(const Action& a) {
  // Parameters that cannot be read and parameters without an address both give nullopt, so callers
  // cannot tell the two apart.
  auto p = params_of<Action::Kind::Launch>(a);
  return p.ok() ? std::move(p->url) : std::nullopt;
}

// What a module action does to its element, before the element is known.
struct ModuleSpec {
  std::string mode;
  std::string value;
  // The business type used when the element's own selectors do not reveal a better one.
  std::string_view default_type;
  std::optional<std::string> outputvalue;
  // Set only for a check that the element is absent; export_step then writes a "not" expression
  // beside the mode.
  bool negate = false;
};

ModuleSpec module(std::string mode, std::string value, std::string_view default_type) {
  ModuleSpec m;
  m.mode = std::move(mode);
  m.value = std::move(value);
  m.default_type = default_type;
  return m;
}

// The element's JSON with its display name kept beside it, because export_step repeats that name
// on the action itself.
struct Element {
  std::string name;
  json::Value object;
};

// Maps the lower-case type prefix of a scripting id's last segment to a business type. A prefix
// not listed here keeps the type the action suggested.
std::string_view sap_business_type(std::string_view prefix, std::string_view fallback) {
  if (prefix == "ctxt" || prefix == "txt" || prefix == "pwd") return "TextBox";
  if (prefix == "btn") return "Button";
  if (prefix == "chk") return "CheckBox";
  if (prefix == "rad") return "RadioButton";
  if (prefix == "cmb") return "ComboBox";
  if (prefix == "tbl") return "Table";
  if (prefix == "lbl") return "Label";
  return fallback;
}

std::string_view web_business_type(std::string_view role, std::string_view fallback) {
  if (role == "button") return "Button";
  if (role == "link") return "Link";
  if (role == "radio") return "RadioButton";
  if (role == "searchbox" || role == "textbox") return "TextBox";
  if (role == "checkbox") return "CheckBox";
  if (role == "combobox") return "ComboBox";
  return fallback;
}

json::Value element_object(std::string_view application, std::string_view business_type,
                           std::string_view context, std::string_view engine, std::string_view name,
                           json::Array properties, std::string_view steering) {
  json::Object o;
  o["application"] = json::Value(application);
  o["business_type"] = json::Value(business_type);
  o["context"] = json::Value(context);
  o["engine"] = json::Value(engine);
  o["interface_type"] = json::Value("GUI");
  o["name"] = json::Value(name);
  o["properties"] = json::Value(std::move(properties));
  o["steering_strategy"] = json::Value(steering);
  return json::Value(std::move(o));
}

// Prefers the scripting id, because its last segment yields both the business type and a technical
// name. With only a label, the label is the sole property and the type stays the action's default;
// with neither, the step cannot be exported.
Result<Element, std::string> sap_element(const std::vector<Selector>& selectors,
                                         std::string_view application,
                                         std::string_view default_type) {
  const auto label = first_text(selectors, SelectorTier::TextAnchor, "text");
  const auto id = first_text(selectors, SelectorTier::NativeId, "id");
  if (!id) {
    if (!label) return err(std::string("the SAP target has neither a scripting id nor a label"));
    json::Array props{property("text", *label)};
    return Element{std::string(*label),
                   element_object(application, default_type, "", "SAP", *label, std::move(props),
                                  "SAPGUI_CBTA")};
  }
  // Only the last path segment names the control. "wnd[0]/usr/ctxtVBAK-AUART" gives the segment
  // "ctxtVBAK-AUART", which splits into the prefix "ctxt" (a TextBox) and the rest "VBAK-AUART".
  const size_t slash = id->rfind('/');
  const std::string_view segment = slash == std::string_view::npos ? *id : id->substr(slash + 1);
  size_t p = 0;
  while (p < segment.size() && segment[p] >= 'a' && segment[p] <= 'z') ++p;
  const std::string_view prefix = segment.substr(0, p);
  const std::string_view rest = segment.substr(p);
  json::Array props{property("RelativeId", *id)};
  // A rest that is empty or starts with "[" is a position, not a name: "btn[8]" splits into "btn"
  // and "[8]". No Name property is written then, and without a label the whole segment serves as
  // the display name.
  const bool named = !rest.empty() && rest[0] != '[';
  if (named) props.push_back(property("Name", rest));
  const std::string_view name = label ? *label : named ? rest : segment;
  return Element{std::string(name),
                 element_object(application, sap_business_type(prefix, default_type), "", "SAP", name,
                                std::move(props), "SAPGUI_CBTA")};
}

// Accepts "#" followed by at least one ASCII letter, digit, "-" or "_". Combinators, classes,
// attribute tests and escapes are refused, since the text after "#" is exported as a literal id
// and not as a selector.
bool plain_dom_id(std::string_view css) {
  if (css.size() < 2 || css[0] != '#') return false;
  for (char c : css.substr(1)) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The DOM id is the only property that identifies a web element here, so a step without a plain
// one is refused however good its other rungs are. Role and caption only refine the business type
// and the display name.
Result<Element, std::string> web_element(const std::vector<Selector>& selectors,
                                         std::string_view application,
                                         std::string_view default_type) {
  const auto css = first_text(selectors, SelectorTier::NativeId, "css");
  if (!css) return err(std::string("the web target has no DOM id"));
  if (!plain_dom_id(*css)) return err("css selector " + std::string(*css) + " is not a plain DOM id");
  const std::string_view id = css->substr(1);
  const auto role = first_text(selectors, SelectorTier::A11y, "role");
  const std::string_view type = role ? web_business_type(*role, default_type) : default_type;
  // The display name is the accessible name if there is one, then the anchor text, then the id
  // itself.
  std::string_view name = id;
  if (auto n = first_text(selectors, SelectorTier::A11y, "name")) {
    name = *n;
  } else if (auto t = first_text(selectors, SelectorTier::TextAnchor, "text")) {
    name = *t;
  }
  json::Array props{property("html id", id)};
  return Element{std::string(name), element_object(application, type, "*", "Html", name,
                                                   std::move(props), "Html_NWBC")};
}

// The Tosca spelling of a key pressed without modifiers.
std::optional<std::string> tosca_key(const PressKeyParams& p) {
  // Any modifier rules the key out, even for a key that has a spelling on its own.
  if (!p.modifiers.empty()) return std::nullopt;
  if (p.key == "Tab") return "TAB";
  if (p.key == "Escape") return "ESC";
  if (p.key == "Enter") return "ENTER";
  // The length test keeps the plain letter "F" out. Numbers outside 1 to 12 fall through to
  // nullopt, so "F12" is kept and "F13" is refused.
  if (p.key.size() > 1 && p.key[0] == 'F') {
    // "F5", "F05" and "F+5" all name F5 and keep the text as written.
    if (auto n = parse_u64(std::string_view(p.key).substr(1)); n && *n >= 1 && *n <= 12) return p.key;
  }
  return std::nullopt;
}

// Takes the wording from the action's JSON form, so the note uses the same names as the trace. An
// assertion is named by the kind inside its params; other actions are named by their type.
std::string no_equivalent(const Action& a) {
  const json::Value v = codec::to_value(a);
  std::string description;
  const json::Value* params = v.get("params");
  const json::Value* kind = params ? params->get("kind") : nullptr;
  if (kind != nullptr && kind->is_string()) {
    description = kind->as_string() + " assertion";
  } else if (const json::Value* type = v.get("type"); type != nullptr && type->is_string()) {
    description = type->as_string();
  }
  return description + " has no Tosca equivalent";
}

// The module action an element_state check becomes, or the skip reason.
Result<ModuleSpec, std::string> element_state_spec(const json::Value& expect) {
  // The order of the tests matters: the first expectation that is set decides the mode, with exact
  // value ahead of contained value, then checked, present and enabled.
  const ElementExpectation e = expectation_of(expect);
  if (e.scope == "surface") return err(std::string("page-wide checks have no Tosca module to verify against"));
  if (e.value_equals) return module("Verify", tosca_value(*e.value_equals), "TextBox");
  if (e.value_contains && e.value_contains->value) {
    // The asterisks are added around the converted text as wildcards for "contains": an expected
    // "4711" becomes "*4711*".
    return module("Verify", "*" + tosca_value(*e.value_contains->value) + "*", "TextBox");
  }
  if (e.checked) return module("Verify", *e.checked ? "True" : "False", "CheckBox");
  // Presence and absence share the Exist mode; absence is told apart only by the negate flag.
  if (e.present) {
    ModuleSpec m = module("Exist", "", "TextBox");
    m.negate = !*e.present;
    return m;
  }
  // Only a check for enabled has a mode. A check for disabled falls through to the error below,
  // which quotes the whole expectation.
  if (e.enabled == true) return module("Enabled", "", "TextBox");
  return err("the check " + json::write(expect) + " has no Tosca equivalent");
}

}  // namespace

// Rewrites references in one pass: "${captured.po}" becomes "{B[po]}", a buffer, and "${USER}"
// becomes "{CP[USER]}", a configuration parameter. Other text is copied unchanged, and inserted
// placeholders are never scanned again.
std::string tosca_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t at = text.find("${", pos);
    // When no "${" is found, close takes the same npos, so one test below covers both a missing
    // opening and a missing "}".
    const size_t close = at == std::string_view::npos ? at : text.find('}', at + 2);
    if (close == std::string_view::npos) {
      // No later "${" can be closed either.
      out += text.substr(pos);
      return out;
    }
    // For "${}${A}" this copies "$" and resumes at "{"; the next round copies "{}" and converts
    // the real reference, giving "${}{CP[A]}".
    if (close == at + 2) {
      // "${}" is no reference; a match may still begin after its "$".
      out += text.substr(pos, at + 1 - pos);
      pos = at + 1;
      continue;
    }
    out += text.substr(pos, at - pos);
    const std::string_view inner = text.substr(at + 2, close - at - 2);
    if (inner.starts_with("captured.")) {
      out += "{B[";
      // Nine is the length of "captured.", so only the capture's name goes into the brackets.
      out += inner.substr(9);
    } else {
      out += "{CP[";
      out += inner;
    }
    out += "]}";
    pos = close + 1;
  }
}

// Reduces a command-field entry to the bare transaction code: "/nva01" loses "/" and "n" and
// becomes "VA01". The n or o is dropped only after a slash, so "nb01" becomes "NB01" with its
// first letter intact.
std::string transaction(std::string_view text) {
  if (text.starts_with("/")) {
    text.remove_prefix(1);
    if (!text.empty() && (text[0] == 'n' || text[0] == 'N' || text[0] == 'o' || text[0] == 'O')) {
      text.remove_prefix(1);
    }
  }
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string absolute(std::string_view app_url, std::string_view link) {
  // Only links that start with "/" are joined to the app's address; anything else is returned as
  // written.
  if (!link.starts_with("/")) return std::string(link);
  const size_t scheme = app_url.find("://");
  // The search for the path starts after "://", otherwise the scheme's own slashes would be taken
  // for its beginning. The app's path is cut off, because a link starting with "/" counts from the
  // host.
  const size_t from = scheme == std::string_view::npos ? 0 : scheme + 3;
  const size_t slash = app_url.find('/', from);
  const std::string_view origin = slash == std::string_view::npos ? app_url : app_url.substr(0, slash);
  return std::string(origin) + std::string(link);
}

Result<Exported, std::string> export_step(const Step& step, bool sap, std::string_view app_name,
                                          std::string_view app_url) {
  const Action& a = step.action;
  ModuleSpec m;
  // Launch and PressKey return from inside the switch because they act on no element. The other
  // supported kinds only fill in the module spec, and the shared code below finds the element.
  switch (a.kind) {
    case Action::Kind::Launch: {
      auto url = launch_url(a);
      if (!url) return err(std::string("a reload has no Tosca keyword"));
      if (sap) {
        return Exported{step.intent, keyword_action("StartTransaction", "Start transaction", transaction(*url)),
                        true};
      }
      return Exported{step.intent,
                      keyword_action("NavigateBrowser", "Open URL", tosca_value(absolute(app_url, *url))),
                      true};
    }
    case Action::Kind::PressKey: {
      const auto* p = a.params_as<PressKeyParams>();
      if (p == nullptr) return err(no_equivalent(a));
      auto key = tosca_key(*p);
      if (!key) return err("key " + p->key + " has no Tosca spelling");
      return Exported{step.intent, keyword_action("SendKey", "Send keys", "{" + *key + "}"), true};
    }
    case Action::Kind::Click:
      m = module("Input", "Click", "Button");
      break;
    case Action::Kind::DoubleClick:
      m = module("Input", "DoubleClick", "Button");
      break;
    case Action::Kind::RightClick:
      m = module("Input", "RightClick", "Button");
      break;
    case Action::Kind::TypeText: {
      const auto* p = a.params_as<TypeTextParams>();
      if (p == nullptr) return err(no_equivalent(a));
      m = module("Input", tosca_value(p->text), "TextBox");
      // Added after the conversion, so the text "${USER}" with submit becomes "{CP[USER]}{ENTER}".
      if (p->submit == true) m.value += "{ENTER}";
      break;
    }
    case Action::Kind::Capture: {
      auto capture = params_of<Action::Kind::Capture>(a);
      const std::string name = capture.ok() ? capture->name.value_or("") : std::string();
      m = module("Buffer", name, "TextBox");
      // The capture's name is the buffer that tosca_value later reads as "{B[name]}", so both
      // sides must spell it the same way.
      m.outputvalue = name;
      break;
    }
    case Action::Kind::SetChecked: {
      auto set = params_of<Action::Kind::SetChecked>(a);
      const bool checked = set.ok() ? set->checked : true;
      m = module("Input", checked ? "true" : "false", "CheckBox");
      break;
    }
    case Action::Kind::Assert: {
      // Only element-state assertions can become a module action; every other assertion is
      // reported by its kind.
      const auto* state = a.assertion() ? std::get_if<assertion::ElementState>(a.assertion()) : nullptr;
      if (state == nullptr) return err(no_equivalent(a));
      m = VS_TRY(element_state_spec(state->expect));
      break;
    }
    default:
      return err(no_equivalent(a));
  }

  // A failed lookup returns here with its reason, which export_trace puts into the step's note.
  auto element = VS_TRY(sap ? sap_element(step.selectors, app_name, m.default_type)
                            : web_element(step.selectors, app_name, m.default_type));
  json::Object action;
  action["actionmode"] = json::Value(m.mode);
  action["element"] = std::move(element.object);
  action["name"] = json::Value(element.name);
  if (!m.value.empty()) action["value"] = json::Value(m.value);
  if (m.outputvalue) action["outputvalue"] = json::Value(*m.outputvalue);
  if (m.negate) {
    json::Object expression;
    expression["operator"] = json::Value("not");
    action["expression"] = json::Value(std::move(expression));
  }
  return Exported{step.intent, json::Value(std::move(action)), false};
}

// Joins only neighbouring actions with the same step name and the same keyword flag, so keyword
// and module actions never share a test step. Names A, A, B, A give three steps, the first with
// two actions.
json::Array assemble(const std::vector<Exported>& exported) {
  // Group first, then build the test-step objects.
  std::vector<std::pair<const Exported*, json::Array>> groups;
  for (const auto& e : exported) {
    // Each group points at its first action inside the caller's vector, which must stay unchanged
    // until the steps are built.
    if (groups.empty() || groups.back().first->step_name != e.step_name ||
        groups.back().first->keyword != e.keyword) {
      groups.emplace_back(&e, json::Array{});
    }
    groups.back().second.push_back(e.action);
  }
  json::Array steps;
  steps.reserve(groups.size());
  for (auto& [first, actions] : groups) {
    json::Object step;
    step.emplace("actions", json::Value(std::move(actions)));
    step.emplace("name", json::Value(first->step_name));
    // The order is text and counts from 1; the size is read before the new step is added.
    step.emplace("order", json::Value(std::to_string(steps.size() + 1)));
    steps.emplace_back(std::move(step));
  }
  return steps;
}

// Fails only for an adapter other than SAP or web. Steps that cannot be exported are listed in
// skipped, so a successful result may cover just part of the trace.
Result<ToscaExport, std::string> export_trace(const Header& header, const std::vector<Step>& steps) {
  bool sap = false;
  switch (header.app.adapter) {
    case Adapter::SapCom:
      sap = true;
      break;
    case Adapter::Web:
      break;
    default:
      return err("Tosca export supports sap and web traces; this trace uses the " +
                 std::string(adapter_display(header.app.adapter)) + " adapter");
  }
  const std::string app_url = header.app.url.value_or("");
  const std::string fallback_name = header.spec ? header.spec->name : "web";

  std::string app_name;
  if (sap) {
    app_name = "SAP";
  } else {
    std::string_view host;
    if (size_t scheme = app_url.find("://"); scheme != std::string::npos) {
      host = std::string_view(app_url).substr(scheme + 3);
      host = host.substr(0, host.find_first_of(":/"));
    }
    // A host holding "$" may contain an unresolved reference and would make a poor application
    // name, so the spec's name, or "web" without a spec, is used instead. The port was already cut
    // off at ":".
    app_name = !host.empty() && host.find('$') == std::string_view::npos ? std::string(host)
                                                                        : fallback_name;
  }

  ToscaExport out;
  std::vector<Exported> exported;
  // The trace header holds the web app's start address, so opening it is added as an action ahead
  // of the recorded steps.
  if (!sap && !app_url.empty()) {
    exported.push_back(Exported{"Open " + app_url,
                                keyword_action("NavigateBrowser", "Open URL", tosca_value(app_url)), true});
  }
  for (const auto& s : steps) {
    // One note covers the whole trace, hence the break. The guarded or repeated steps themselves
    // are still exported below, flat and in recorded order.
    if (!s.guards.empty() || s.repeat) {
      out.skipped.emplace_back(kGuardNote);
      break;
    }
  }
  for (const auto& s : steps) {
    if (sap && s.action.kind == Action::Kind::Launch) {
      // Must run before export_step: in SAP the elements that follow belong to the transaction
      // just started, so its code replaces the application name until the next launch with an
      // address.
      if (auto url = launch_url(s.action)) app_name = transaction(*url);
    }
    auto e = export_step(s, sap, app_name, app_url);
    if (e.ok()) {
      exported.push_back(std::move(e).value());
    } else {
      out.skipped.push_back(s.id + " (" + s.intent + "): not exported, " + e.error());
    }
  }

  json::Array test_steps = assemble(exported);
  // Hashed before the steps are moved into the test case. Only the steps count, so a new trace id
  // or spec name alone leaves the hash unchanged.
  const std::string hash = fnv1a64_hex(json::write(json::Value(test_steps), json::Style::Compact));
  json::Object tc;
  tc["description"] = json::Value("Exported from vornstead trace " + header.trace_id);
  tc["hash"] = json::Value(hash);
  tc["name"] = json::Value(header.spec ? header.spec->name : std::string("vornstead trace"));
  tc["steps"] = json::Value(std::move(test_steps));
  tc["testcasetype"] = json::Value("TestCase");
  out.test_case = json::Value(std::move(tc));
  return out;
}

}  // namespace vs::trace::tosca
