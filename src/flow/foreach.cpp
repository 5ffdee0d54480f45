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

namespace {

// Copies template nodes for one iteration value. With a budget, every node
// a copy creates is spent from it (a text by its weight), and a copy stops
// before it would hold more than the budget allows; without one (single
// nodes) nothing is counted.
class Copier {
 public:
  Copier(const yaml::Value& value, yaml::Expansion* budget) : value_(value), budget_(budget) {}

  // The copy, or a refusal message; an empty message with limit_hit()
  // when the budget ran out.
  Result<yaml::Value, std::string> copy(const yaml::Value& node) {
    switch (node.kind()) {
      case yaml::Value::String: {
        const std::string& text = node.as_string();
        if (text == "${each}") return whole(value_);
        if (auto key = whole_key_lookup(text)) {
          if (!value_.is_mapping())
            return err("`" + text + "` needs a mapping iteration value, but got a scalar (value: " +
                       yaml::debug(value_) + ")");
          const yaml::Value* v = entry(value_, *key);
          if (!v) return err("`" + text + "`: iteration value has no key `" + *key + "`");
          return whole(*v);
        }
        if (text.find(kToken) == std::string::npos) {
          if (!spend(yaml::Expansion::weight(text.size()))) return limit();
          return node;
        }
        return rewrite(text);
      }
      case yaml::Value::Sequence: {
        if (!spend(1)) return limit();
        yaml::Sequence out;
        out.reserve(node.as_sequence().size());
        for (const auto& e : node.as_sequence()) {
          auto c = copy(e);
          if (!c.ok()) return c;
          out.push_back(std::move(c).value());
        }
        return yaml::Value(std::move(out));
      }
      case yaml::Value::Mapping: {
        if (!spend(1)) return limit();
        yaml::Mapping out;
        out.reserve(node.as_mapping().size());
        for (const auto& [k, v] : node.as_mapping()) {
          // The key is copied as it stands.
          if (!spend(weight_of(k))) return limit();
          auto c = copy(v);
          if (!c.ok()) return c;
          out.emplace_back(k, std::move(c).value());
        }
        return yaml::Value(std::move(out));
      }
      default:
        if (!spend(1)) return limit();
        return node;
    }
  }

  bool limit_hit() const { return limit_hit_; }

 private:
  const yaml::Value& value_;
  yaml::Expansion* budget_;
  bool limit_hit_ = false;

  Result<yaml::Value, std::string> limit() {
    limit_hit_ = true;
    return err(std::string());
  }

  size_t remaining() const { return budget_->limit - std::min(budget_->used, budget_->limit); }

  bool spend(size_t weight) {
    if (!budget_ || budget_->spend(weight)) return true;
    limit_hit_ = true;
    return false;
  }

  // The weight of a whole value, counted only up to one past what remains
  // (a value beyond the budget is not walked to its end).
  size_t weight_of(const yaml::Value& v) const {
    if (!budget_) return 0;
    const size_t cap = remaining() + 1;
    size_t total = 0;
    std::vector<const yaml::Value*> todo{&v};
    while (!todo.empty() && total < cap) {
      const yaml::Value* n = todo.back();
      todo.pop_back();
      switch (n->kind()) {
        case yaml::Value::String: total += yaml::Expansion::weight(n->as_string().size()); break;
        case yaml::Value::Sequence:
          total += 1;
          for (const auto& e : n->as_sequence()) todo.push_back(&e);
          break;
        case yaml::Value::Mapping:
          total += 1;
          for (const auto& [k, e] : n->as_mapping()) {
            todo.push_back(&k);
            todo.push_back(&e);
          }
          break;
        default: total += 1; break;
      }
    }
    return total;
  }

  // A copy of a whole value (the node stands for it), spent before it is
  // made.
  Result<yaml::Value, std::string> whole(const yaml::Value& v) {
    if (!spend(weight_of(v))) return limit();
    return v;
  }

  // A text holding tokens, each replaced by the text of what it names. The
  // text's growth is checked against the budget before each replacement.
  Result<yaml::Value, std::string> rewrite(const std::string& text) {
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
      std::optional<std::string> piece;
      if (token == "${each}") {
        piece = scalar_text(value_);
        if (!piece)
          return err("`${each}` needs a scalar iteration value, but got a mapping — use `${each.<key>}` (value: " +
                     yaml::debug(value_) + ")");
      } else if (text[start + kToken.size()] != '.') {
        return err("malformed token `" + token + "` (expected `${each}` or `${each.<key>}`)");
      } else {
        std::string key = text.substr(start + kToken.size() + 1, close - start - kToken.size() - 1);
        if (!value_.is_mapping())
          return err("`" + token + "` needs a mapping iteration value, but got a scalar — use `${each}` (value: " +
                     yaml::debug(value_) + ")");
        const yaml::Value* v = entry(value_, key);
        if (!v) return err("`" + token + "`: iteration value has no key `" + key + "`");
        piece = scalar_text(*v);
        if (!piece) return err("`" + token + "`: key `" + key + "` is not a scalar");
      }
      if (budget_ && yaml::Expansion::weight(out.size() + piece->size()) > remaining()) return limit();
      out += *piece;
      pos = close + 1;
    }
    if (!spend(yaml::Expansion::weight(out.size()))) return limit();
    return yaml::Value(std::move(out));
  }
};

}  // namespace

Result<yaml::Value, std::string> substitute_node(const yaml::Value& node, const yaml::Value& value) {
  return Copier(value, nullptr).copy(node);
}

Result<void, ForeachError> expand_foreach(yaml::Value& document, yaml::Expansion& budget) {
  auto refused = [](std::string message) { return ForeachError{ForeachError::Kind::Refused, std::move(message), 0}; };
  if (!document.is_mapping()) return {};
  yaml::Value* steps = document.get("steps");
  if (!steps || !steps->is_sequence()) return {};

  yaml::Sequence expanded;
  const auto& list = steps->as_sequence();
  for (size_t index = 0; index < list.size(); ++index) {
    const auto& step = list[index];
    if (!is_foreach_step(step)) {
      expanded.push_back(step);
      continue;
    }
    const codec::Road road = codec::Road::yaml_value();
    auto spec = codec::read<ForeachSpec>(yaml::to_content(step.as_mapping()[0].second), road);
    if (!spec.ok()) return err(refused("in `foreach` step: " + spec.error().render(road)));
    if (spec->values.empty()) return err(refused("`values` must not be empty"));
    if (spec->steps.empty()) return err(refused("`steps` (the template) must not be empty"));
    for (const auto& t : spec->steps)
      if (is_foreach_step(t))
        return err(refused("nested foreach is not supported — flatten the matrix into one `values` list"));
    for (const auto& value : spec->values) {
      Copier copier(value, &budget);
      for (const auto& t : spec->steps) {
        auto copy = copier.copy(t);
        if (copier.limit_hit()) return err(ForeachError{ForeachError::Kind::Limit, {}, index});
        if (!copy.ok()) return err(refused("for value " + yaml::debug(value) + ": " + copy.error()));
        if (has_each_token(*copy))
          return err(refused("unsubstituted `${each...}` token remains after expansion for value " +
                             yaml::debug(value) + " — check the token spelling"));
        expanded.push_back(std::move(copy).value());
      }
    }
  }
  *steps = yaml::Value(std::move(expanded));
  return {};
}

Result<void, std::string> expand_foreach(yaml::Value& document) {
  yaml::Expansion budget;
  auto r = expand_foreach(document, budget);
  if (r.ok()) return {};
  if (r.error().kind == ForeachError::Kind::Limit) return err(std::string(kForeachLimitText));
  return err(std::move(r).error().message);
}

}  // namespace vs::flow
