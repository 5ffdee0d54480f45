/*
 * Replaces known secret values in a recorded step with `${NAME}` references, and refuses the step
 * if a value sits in a field that replay compares literally. `refer_secrets` turns the step into
 * JSON, picks the table rows matching its action type and check kind, and lets `visit_path` walk
 * to each field. `visit_texts` then rewrites or checks the strings found there, both relying on
 * `first_named` to locate a value. The edits happen on the JSON copy, which is converted back into
 * a step only if something changed.
 */
#include "recorder/secret_refs.h"

#include <algorithm>
#include <string_view>

#include "codec/json.h"

namespace vs::recorder {

namespace {

// How replay reads a field of a step's `action.params`.
enum class FieldReading { Resolved, AsWritten };

// A field of the parameters of one action type (and, for assertions, one
// check kind): a path of object members from `params`. "*" stands for every
// member of an object; a field that is an array or object has all its texts
// read the same way.
struct SecretField {
  std::string_view action;
  // Compared with the step's `params.kind`, which counts as empty when absent. The launch and
  // typing rows therefore leave it empty.
  std::string_view kind;
  // The views point at string literals in the table, which live as long as the program.
  std::vector<std::string_view> path;
  // Decides what a hit means: a reference can stand in a resolved field, but in one read as
  // written it would be compared literally, so the hit becomes an error.
  FieldReading reading;
};

// Where replay resolves `${NAME}` in a recorded step, and the expectation
// fields it compares as written.
const std::vector<SecretField>& fields() {
  // Built on the first call and shared afterwards. Rows are visited in this order, so when several
  // literal fields hold a secret, the earliest matching row is the one reported.
  static const std::vector<SecretField> table = {
      {"launch", "", {"url"}, FieldReading::Resolved},
      {"type_text", "", {"text"}, FieldReading::Resolved},
      {"assert", "element_state", {"expect", "value_equals"}, FieldReading::Resolved},
      {"assert", "element_state", {"expect", "value_contains"}, FieldReading::Resolved},
      {"assert", "element_state", {"expect", "value_not_contains"}, FieldReading::Resolved},
      {"assert", "element_state", {"expect", "url_equals"}, FieldReading::Resolved},
      {"assert", "element_state", {"expect", "url_contains"}, FieldReading::Resolved},
      {"assert", "element_state", {"expect", "title_equals"}, FieldReading::Resolved},
      {"assert", "element_state", {"expect", "title_contains"}, FieldReading::Resolved},
      {"assert", "element_state", {"expect", "cookie"}, FieldReading::AsWritten},
      {"assert", "api", {"request", "url"}, FieldReading::Resolved},
      {"assert", "api", {"request", "headers", "*"}, FieldReading::Resolved},
      {"assert", "api", {"request", "body"}, FieldReading::Resolved},
      {"assert", "api", {"expect", "body_contains"}, FieldReading::Resolved},
      {"assert", "api", {"expect", "header_equals"}, FieldReading::Resolved},
      {"assert", "api", {"expect", "header_contains"}, FieldReading::Resolved},
      {"assert", "api", {"expect", "equals"}, FieldReading::Resolved},
      {"assert", "api", {"expect", "body_json"}, FieldReading::AsWritten},
      {"assert", "api", {"expect", "header"}, FieldReading::AsWritten},
      {"assert", "sql", {"query"}, FieldReading::Resolved},
      {"assert", "sql", {"expect", "equals"}, FieldReading::Resolved},
      {"assert", "spreadsheet", {"path"}, FieldReading::Resolved},
      {"assert", "spreadsheet", {"expect", "equals"}, FieldReading::AsWritten},
      {"assert", "spreadsheet", {"expect", "contains"}, FieldReading::AsWritten},
      {"assert", "spreadsheet", {"row_contains"}, FieldReading::AsWritten},
  };
  return table;
}

// The named value found first in the text, as (position, index).
std::optional<std::pair<size_t, size_t>> first_named(std::string_view text, const std::vector<NamedSecret>& named) {
  std::optional<std::pair<size_t, size_t>> best;
  for (size_t i = 0; i < named.size(); ++i) {
    // An empty value would be found at position 0 of any text, and the loop in `refer_in_text`
    // would then remove nothing and never end.
    if (named[i].value.empty()) continue;
    const size_t at = text.find(named[i].value);
    if (at == std::string_view::npos) continue;
    // Earliest first; at one position the longest value.
    if (!best || at < best->first || (at == best->first && named[i].value.size() > named[best->second].value.size()))
      best = std::make_pair(at, i);
  }
  // With the values "abc" and "abcdef", the text "xabcdef" matches both at position 1. The longer
  // one wins, so no "def" is left behind. Of two equal values, the one listed first is kept.
  return best;
}

// Every text of a value, rewritten (Resolved) or checked (AsWritten).
bool visit_texts(json::Value& v, FieldReading reading, const std::vector<NamedSecret>& named, std::string* found) {
  // Returns false only for a secret in a field read as written, with its name in `found`; that
  // stops the whole walk. Rewriting cannot fail. Numbers, booleans and nulls are passed over, and
  // object keys are not examined.
  if (v.is_string()) {
    if (reading == FieldReading::Resolved) {
      v.as_string() = refer_in_text(v.as_string(), named);
      return true;
    }
    if (auto hit = first_named(v.as_string(), named)) {
      *found = named[hit->second].name;
      return false;
    }
    return true;
  }
  if (v.is_array()) {
    for (json::Value& item : v.as_array())
      if (!visit_texts(item, reading, named, found)) return false;
  } else if (v.is_object()) {
    for (auto& [key, item] : v.as_object())
      if (!visit_texts(item, reading, named, found)) return false;
  }
  return true;
}

// Follows `path` from `v`; "*" visits every member.
bool visit_path(json::Value& v, const std::vector<std::string_view>& path, size_t depth, FieldReading reading,
                const std::vector<NamedSecret>& named, std::string* found) {
  // The path is used up, so `v` is the field itself, and everything nested in it is read the same
  // way.
  if (depth == path.size()) return visit_texts(v, reading, named, found);
  // A path that does not fit the step is no failure: most steps carry only some of the fields
  // their rows name.
  if (!v.is_object()) return true;
  if (path[depth] == "*") {
    for (auto& [key, item] : v.as_object())
      if (!visit_path(item, path, depth + 1, reading, named, found)) return false;
    return true;
  }
  auto it = v.as_object().find(std::string(path[depth]));
  if (it == v.as_object().end()) return true;
  return visit_path(it->second, path, depth + 1, reading, named, found);
}

std::string dotted(const std::vector<std::string_view>& path) {
  std::string out;
  for (std::string_view part : path) {
    // Member names under the wildcard are not known here, so the name ends before it: "request",
    // "headers", "*" gives "request.headers".
    if (part == "*") break;
    if (!out.empty()) out += '.';
    out += part;
  }
  return out;
}

}  // namespace

std::string refer_in_text(std::string_view text, const std::vector<NamedSecret>& named) {
  std::string out;
  out.reserve(text.size());
  // Each round copies the text before the hit, adds the reference and cuts both from the input.
  // With NAME standing for "abc", "k=abc;" becomes "k=${NAME};". Inserted references go only to
  // `out`, so a value that happens to occur inside a secret's name is not replaced there.
  while (auto hit = first_named(text, named)) {
    const NamedSecret& s = named[hit->second];
    out.append(text.substr(0, hit->first));
    out += "${" + s.name + "}";
    text.remove_prefix(hit->first + s.value.size());
  }
  out.append(text);
  return out;
}

Result<trace::Step, SecretInLiteralField> refer_secrets(const trace::Step& step,
                                                       const std::vector<NamedSecret>& named) {
  if (named.empty()) return step;
  json::Value value = trace::step_value(step);
  // Returns a pointer into `value`, not a copy, so that edits made through `params` show up when
  // `value` is converted back.
  auto member = [](json::Value& v, const char* key) -> json::Value* {
    if (!v.is_object()) return nullptr;
    auto it = v.as_object().find(key);
    return it == v.as_object().end() ? nullptr : &it->second;
  };
  json::Value* action = member(value, "action");
  if (action == nullptr) return step;
  json::Value* type = member(*action, "type");
  json::Value* params = member(*action, "params");
  if (type == nullptr || !type->is_string() || params == nullptr || !params->is_object()) return step;
  json::Value* kind = member(*params, "kind");
  const std::string kind_text = kind != nullptr && kind->is_string() ? kind->as_string() : std::string();

  bool changed = false;
  for (const SecretField& f : fields()) {
    if (f.action != type->as_string() || f.kind != kind_text) continue;
    // The walk does not say whether it rewrote anything, so the parameters are copied before each
    // row and compared afterwards.
    const json::Value before = *params;
    std::string found;
    // The first literal hit abandons the whole step. Rewrites from earlier rows exist only in
    // `value` and are dropped with it.
    if (!visit_path(*params, f.path, 0, f.reading, named, &found))
      return err(SecretInLiteralField{dotted(f.path), std::move(found)});
    if (!(*params == before)) changed = true;
  }
  // Returning the original avoids a needless round trip through JSON when no secret occurred.
  if (!changed) return step;
  auto back = trace::step_from_value(value);
  if (!back.ok()) return step;
  return std::move(*back);
}

}  // namespace vs::recorder
