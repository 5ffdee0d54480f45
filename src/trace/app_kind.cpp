/*
 * Filters the kind table by a predicate and joins the matching names, building each list once on
 * first use.
 */
#include "trace/app_kind.h"

namespace vs::trace {

namespace {

template <class Keep>
std::string names_where(Keep keep) {
  std::string out;
  for (const AppKind& k : kAppKinds) {
    if (!keep(k)) continue;
    // Tests the text, not the row position, so skipped leading rows leave no stray separator.
    if (!out.empty()) out += ", ";
    out += k.name;
  }
  return out;
}

}  // namespace

const std::string& grammar_kind_names() {
  // Initialised once even under concurrent first calls; the returned reference stays valid until
  // program exit.
  static const std::string names = names_where([](const AppKind& k) { return k.grammar != AppKind::Grammar::None; });
  return names;
}

const std::string& launched_kind_names() {
  static const std::string names = names_where([](const AppKind& k) { return k.launched_by_name(); });
  return names;
}

}  // namespace vs::trace
