/*
 * Answers questions about a loaded FlowSpec and fills in two of its settings from a suite. The
 * search for plain steps goes down into blocks, while the two secret-leak queries look at
 * top-level steps only. dereference_session puts an inline setup in place of an identity name, and
 * adopt_suite_browser fills in missing browser blocks. Both leave alone what the spec already
 * gives, so repeating a call with the same arguments changes nothing.
 */
#include "flow/queries.h"

#include <set>

#include "base/env.h"
#include "flow/spec.h"

namespace vs::flow {

namespace {

using Kind = FlowStep::Kind;

// The bodies of `in:` blocks are walked too: the recorder authors a plain
// step inside a block by the same routes as any other, so a multi-surface
// flow with plain steps needs the model backend as much as a single-surface
// one (without it, a model-only recording of such a flow would fail).
bool contains_plain(const FlowStep& s) {
  if (s.is(Kind::Plain)) return true;
  if (s.is(Kind::Repeat) || s.is(Kind::When) || s.is(Kind::In)) {
    // body() returns null for other forms, so the kind test above has to come first.
    for (const auto& inner : *s.body())
      if (contains_plain(inner)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> skip_reason(const FlowSpec& flow) {
  std::string missing;
  for (const auto& name : flow.skip_unless_env) {
    const auto value = env_get(name);
    // One missing variable does not end the loop: with A unset and B empty the result names both,
    // as "A, B".
    if (value && !value->empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += name;
  }
  if (missing.empty()) return std::nullopt;
  return "required env not set: " + missing;
}

bool has_plain_steps(const FlowSpec& flow) {
  for (const auto& s : flow.steps)
    if (contains_plain(s)) return true;
  return false;
}

Result<void, std::string> dereference_session(FlowSpec& flow, const trace::Identities* identities) {
  if (!flow.session) return {};
  const std::string* name = flow.session->identity_name();
  // An inline session needs no manifest, so this return must come before the null check on
  // identities.
  if (!name) return {};
  if (!identities)
    return err("`session: " + *name +
               "` names a suite identity, but this flow has no governing suite.yaml to resolve it "
               "against; add a `suite.yaml` with an `identities:` block, or write an inline "
               "`session:` mapping");
  auto it = identities->find(*name);
  if (it == identities->end()) {
    std::string declared;
    for (const auto& [key, setup] : *identities) {
      if (!declared.empty()) declared += ", ";
      declared += key;
    }
    if (declared.empty()) declared = "none declared";
    return err("`session: " + *name +
               "` names an identity the suite does not declare; declared identities: " + declared);
  }
  flow.session = SessionRef::inline_setup(it->second);
  return {};
}

void adopt_suite_browser(FlowSpec& flow, const std::optional<trace::BrowserSetup>& browser) {
  if (!browser) return;
  auto drives_browser = [](const AppSpec& app) {
    return trace::app_kind(app.kind()).driver == trace::AppKind::Driver::Web;
  };
  // Once `apps` has entries, the flow's own `app` and `browser` are not looked at.
  if (flow.apps.empty()) {
    if (!flow.browser && drives_browser(flow.app)) flow.browser = browser;
    return;
  }
  for (auto& [name, surface] : flow.apps)
    if (!surface.browser && drives_browser(surface.app)) surface.browser = browser;
}

std::vector<std::string> secret_leak_selectors(const FlowSpec& flow) {
  std::vector<std::string> out;
  // The set only tells whether a text was seen; the vector keeps the order of the steps.
  std::set<std::string> seen;
  for (const auto& s : flow.steps) {
    const auto* leak = s.get<SecretLeakStep>();
    if (!leak) continue;
    for (const auto& sel : leak->selectors)
      if (seen.insert(sel).second) out.push_back(sel);
  }
  return out;
}

std::vector<trace::LeakAssertion> secret_leak_assertions(const FlowSpec& flow) {
  std::vector<trace::LeakAssertion> out;
  for (size_t i = 0; i < flow.steps.size(); ++i) {
    const auto* leak = flow.steps[i].get<SecretLeakStep>();
    if (!leak) continue;
    // With a plain step first and the leak step second, i is 1 and the position is 2.
    out.push_back(trace::LeakAssertion{leak->selectors, static_cast<uint64_t>(i + 1)});
  }
  return out;
}

}  // namespace vs::flow
