#include "flow/foreach.h"

#include "flow/describe_step.h"

namespace vs::codec {

template <>
struct Record<flow::ForeachSpec> {
  using T = flow::ForeachSpec;
  static constexpr std::string_view name = "ForeachSpec";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr bool array_form = false;
  static constexpr auto fields = std::tuple{field("values", &T::values), field("steps", &T::steps)};
};

}  // namespace vs::codec

namespace vs::flow {

namespace {

constexpr std::string_view kToken = "${each";

bool is_foreach_step(const yaml::Value& v) {
  if (!v.is_mapping()) return false;
  const auto& m = v.as_mapping();
  return m.size() == 1 && m[0].first.is_string() && m[0].first.as_string() == "foreach";
}

// The entry of a mapping whose key is the text `key`.
const yaml::Value* entry(const yaml::Value& mapping, std::string_view key) {
  for (const auto& [k, v] : mapping.as_mapping())
    if (k.is_string() && k.as_string() == key) return &v;
  return nullptr;
}

// A text holding tokens, each replaced by the text of what it names.
Result<yaml::Value, std::string> rewrite_text(const std::string& text, const yaml::Value& value) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t start = text.find(kToken, pos);
    if (start == std::string::npos) {
      out.append(text, pos);
      break;
    }
    out.append(text, pos, start - pos);
    size_t close = text.find('}', start + kToken.size());
    if (close == std::string::npos) return err("malformed `${each` token in `" + text + "`");
    std::string token = text.substr(start, close - start + 1);
    if (token == "${each}") {
      auto s = scalar_text(value);
      if (!s)
        return err("`${each}` needs a scalar iteration value, but got a mapping — use `${each.<key>}` (value: " +
                   yaml::debug(value) + ")");
      out += *s;
    } else if (text[start + kToken.size()] != '.') {
      return err("malformed token `" + token + "` (expected `${each}` or `${each.<key>}`)");
    } else {
      std::string key = text.substr(start + kToken.size() + 1, close - start - kToken.size() - 1);
      if (!value.is_mapping())
        return err("`" + token + "` needs a mapping iteration value, but got a scalar — use `${each}` (value: " +
                   yaml::debug(value) + ")");
      const yaml::Value* v = entry(value, key);
      if (!v) return err("`" + token + "`: iteration value has no key `" + key + "`");
      auto s = scalar_text(*v);
      if (!s) return err("`" + token + "`: key `" + key + "` is not a scalar");
      out += *s;
    }
    pos = close + 1;
  }
  return yaml::Value(std::move(out));
}

// Whether the whole text is one `${each.<key>}` lookup, and its key.
std::optional<std::string> whole_key_lookup(const std::string& text) {
  constexpr std::string_view head = "${each.";
  if (!text.starts_with(head) || !text.ends_with("}")) return std::nullopt;
  if (text.find("${", 1) != std::string::npos) return std::nullopt;
  std::string key = text.substr(head.size(), text.size() - head.size() - 1);
  if (key.find('}') != std::string::npos) return std::nullopt;
  return key;
}

}  // namespace

std::optional<std::string> scalar_text(const yaml::Value& value) {
  switch (value.kind()) {
    case yaml::Value::String: return value.as_string();
    case yaml::Value::Bool: return std::string(value.as_bool() ? "true" : "false");
    case yaml::Value::U64:
    case yaml::Value::I64:
    case yaml::Value::F64: return yaml::number_text(value);
    default: return std::nullopt;
  }
}

bool has_each_token(const yaml::Value& node) {
  switch (node.kind()) {
    case yaml::Value::String: return node.as_string().find(kToken) != std::string::npos;
    case yaml::Value::Sequence:
      for (const auto& e : node.as_sequence())
        if (has_each_token(e)) return true;
      return false;
    case yaml::Value::Mapping:
      for (const auto& [k, v] : node.as_mapping())
        if (has_each_token(v)) return true;
      return false;
    default: return false;
  }
}

Result<yaml::Value, std::string> substitute_node(const yaml::Value& node, const yaml::Value& value) {
  switch (node.kind()) {
    case yaml::Value::String: {
      const std::string& text = node.as_string();
      if (text == "${each}") return value;
      if (auto key = whole_key_lookup(text)) {
        if (!value.is_mapping())
          return err("`" + text + "` needs a mapping iteration value, but got a scalar (value: " +
                     yaml::debug(value) + ")");
        const yaml::Value* v = entry(value, *key);
        if (!v) return err("`" + text + "`: iteration value has no key `" + *key + "`");
        return *v;
      }
      if (text.find(kToken) == std::string::npos) return node;
      return rewrite_text(text, value);
    }
    case yaml::Value::Sequence: {
      yaml::Sequence out;
      out.reserve(node.as_sequence().size());
      for (const auto& e : node.as_sequence()) {
        auto c = substitute_node(e, value);
        if (!c.ok()) return c;
        out.push_back(std::move(c).value());
      }
      return yaml::Value(std::move(out));
    }
    case yaml::Value::Mapping: {
      yaml::Mapping out;
      out.reserve(node.as_mapping().size());
      for (const auto& [k, v] : node.as_mapping()) {
        auto c = substitute_node(v, value);
        if (!c.ok()) return c;
        out.emplace_back(k, std::move(c).value());
      }
      return yaml::Value(std::move(out));
    }
    default: return node;
  }
}

Result<void, std::string> expand_foreach(yaml::Value& document) {
  if (!document.is_mapping()) return {};
  yaml::Value* steps = document.get("steps");
  if (!steps || !steps->is_sequence()) return {};

  yaml::Sequence expanded;
  for (const auto& step : steps->as_sequence()) {
    if (!is_foreach_step(step)) {
      expanded.push_back(step);
      continue;
    }
    const codec::Road road = codec::Road::yaml_value();
    auto spec = codec::read<ForeachSpec>(yaml::to_content(step.as_mapping()[0].second), road);
    if (!spec.ok()) return err("in `foreach` step: " + spec.error().render(road));
    if (spec->values.empty()) return err("`values` must not be empty");
    if (spec->steps.empty()) return err("`steps` (the template) must not be empty");
    for (const auto& t : spec->steps)
      if (is_foreach_step(t)) return err("nested foreach is not supported — flatten the matrix into one `values` list");
    for (const auto& value : spec->values) {
      for (const auto& t : spec->steps) {
        auto copy = substitute_node(t, value);
        if (!copy.ok()) return err("for value " + yaml::debug(value) + ": " + copy.error());
        if (has_each_token(*copy))
          return err("unsubstituted `${each...}` token remains after expansion for value " + yaml::debug(value) +
                     " — check the token spelling");
        expanded.push_back(std::move(copy).value());
      }
    }
  }
  *steps = yaml::Value(std::move(expanded));
  return {};
}

}  // namespace vs::flow
