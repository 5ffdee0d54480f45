#include "flow/foreach.h"

#include <algorithm>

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

using codec::Content;

constexpr std::string_view kToken = "${each";

bool is_foreach_step(const Content& c) {
  return c.kind == Content::Map && c.entries.size() == 1 && c.entries[0].first.kind == Content::Str &&
         c.entries[0].first.s == "foreach";
}

// The entry of a mapping whose key is the text `key`.
const Content* entry(const Content& mapping, std::string_view key) {
  for (const auto& [k, v] : mapping.entries)
    if (k.kind == Content::Str && k.s == key) return &v;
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

// The generic value of composed content, for texts and the scalar rules.
// Content that the generic value refuses (a repeated key) renders as Null:
// an expansion reads every iteration value as a generic value first, so it
// never meets such content.
yaml::Value value_of(const Content& c) {
  auto v = yaml::value_of(c);
  return v.ok() ? std::move(v).value() : yaml::Value();
}

std::string debug(const Content& c) { return yaml::debug(value_of(c)); }

std::optional<std::string> scalar_text(const Content& c) {
  switch (c.kind) {
    case Content::Str: return c.s;
    case Content::Bool:
    case Content::U64:
    case Content::I64:
    case Content::F64: return flow::scalar_text(value_of(c));
    default: return std::nullopt;
  }
}

bool has_each_token(const Content& node) {
  switch (node.kind) {
    case Content::Str: return node.s.find(kToken) != std::string::npos;
    case Content::Seq:
      for (const auto& e : node.items)
        if (has_each_token(e)) return true;
      return false;
    case Content::Map:
      for (const auto& [k, v] : node.entries)
        if (has_each_token(v)) return true;
      return false;
    default: return false;
  }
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

bool has_each_token(const yaml::Value& node) { return has_each_token(yaml::to_content(node)); }

namespace {

// Copies template nodes for one iteration value. A copy is composed content
// like the rest of the document: every node keeps its position, its style
// and, for a plain scalar, the text it was written with, so a copy reads
// exactly as the same text written out by hand would. With a budget, every
// node a copy creates is spent from it (a text by its weight), and a copy
// stops before it would hold more than the budget allows; without one
// (single nodes) nothing is counted.
class Copier {
 public:
  Copier(const Content& value, yaml::Expansion* budget) : value_(value), budget_(budget) {}

  // The copy, or a refusal message; an empty message with limit_hit()
  // when the budget ran out.
  Result<Content, std::string> copy(const Content& node) {
    switch (node.kind) {
      case Content::Str: {
        const std::string& text = node.s;
        if (text == "${each}") return whole(value_);
        if (auto key = whole_key_lookup(text)) {
          if (value_.kind != Content::Map)
            return err("`" + text + "` needs a mapping iteration value, but got a scalar (value: " + debug(value_) +
                       ")");
          const Content* v = entry(value_, *key);
          if (!v) return err("`" + text + "`: iteration value has no key `" + *key + "`");
          return whole(*v);
        }
        if (text.find(kToken) == std::string::npos) {
          if (!spend(yaml::Expansion::weight(text.size()))) return limit();
          return node;
        }
        return rewrite(node);
      }
      case Content::Seq: {
        if (!spend(1)) return limit();
        Content out = shell(node);
        out.items.reserve(node.items.size());
        for (const auto& e : node.items) {
          auto c = copy(e);
          if (!c.ok()) return c;
          out.items.push_back(std::move(c).value());
        }
        return out;
      }
      case Content::Map: {
        if (!spend(1)) return limit();
        Content out = shell(node);
        out.entries.reserve(node.entries.size());
        for (const auto& [k, v] : node.entries) {
          // The key is copied as it stands.
          if (!spend(weight_of(k))) return limit();
          auto c = copy(v);
          if (!c.ok()) return c;
          out.entries.emplace_back(k, std::move(c).value());
        }
        return out;
      }
      default:
        if (!spend(1)) return limit();
        return node;
    }
  }

  bool limit_hit() const { return limit_hit_; }

 private:
  const Content& value_;
  yaml::Expansion* budget_;
  bool limit_hit_ = false;

  // A collection node without its items or entries.
  static Content shell(const Content& node) {
    Content out;
    out.kind = node.kind;
    out.style = node.style;
    out.has_marks = node.has_marks;
    out.tag = node.tag;
    out.start = node.start;
    out.end = node.end;
    return out;
  }

  Result<Content, std::string> limit() {
    limit_hit_ = true;
    return err(std::string());
  }

  size_t remaining() const { return budget_->limit - std::min(budget_->used, budget_->limit); }

  bool spend(size_t weight) {
    if (!budget_ || budget_->spend(weight)) return true;
    limit_hit_ = true;
    return false;
  }

  // The weight of a whole node, counted only up to one past what remains
  // (a node beyond the budget is not walked to its end).
  size_t weight_of(const Content& v) const {
    if (!budget_) return 0;
    return weight_within(v, remaining() + 1);
  }

 public:
  // The weight of a whole node, counted up to `cap` at most.
  static size_t weight_within(const Content& v, size_t cap) {
    size_t total = 0;
    std::vector<const Content*> todo{&v};
    while (!todo.empty() && total < cap) {
      const Content* n = todo.back();
      todo.pop_back();
      switch (n->kind) {
        case Content::Str: total += yaml::Expansion::weight(n->s.size()); break;
        case Content::Seq:
          total += 1;
          for (const auto& e : n->items) todo.push_back(&e);
          break;
        case Content::Map:
          total += 1;
          for (const auto& [k, e] : n->entries) {
            todo.push_back(&k);
            todo.push_back(&e);
          }
          break;
        default: total += 1; break;
      }
    }
    return total;
  }

 private:
  // A copy of a whole node (the token stands for it), spent before it is
  // made.
  Result<Content, std::string> whole(const Content& v) {
    if (!spend(weight_of(v))) return limit();
    return v;
  }

  // A text holding tokens, each replaced by the text of what it names. The
  // text's growth is checked against the budget before each replacement.
  Result<Content, std::string> rewrite(const Content& node) {
    const std::string& text = node.s;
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
                     debug(value_) + ")");
      } else if (text[start + kToken.size()] != '.') {
        return err("malformed token `" + token + "` (expected `${each}` or `${each.<key>}`)");
      } else {
        std::string key = text.substr(start + kToken.size() + 1, close - start - kToken.size() - 1);
        if (value_.kind != Content::Map)
          return err("`" + token + "` needs a mapping iteration value, but got a scalar — use `${each}` (value: " +
                     debug(value_) + ")");
        const Content* v = entry(value_, key);
        if (!v) return err("`" + token + "`: iteration value has no key `" + key + "`");
        piece = scalar_text(*v);
        if (!piece) return err("`" + token + "`: key `" + key + "` is not a scalar");
      }
      if (budget_ && yaml::Expansion::weight(out.size() + piece->size()) > remaining()) return limit();
      out += *piece;
      pos = close + 1;
    }
    // The scan of the template text is paid for as well as the text it
    // gives, so a long text whose tokens give little is bounded too.
    if (!spend(yaml::Expansion::weight(std::max(text.size(), out.size())))) return limit();
    Content copy = node;
    copy.s = std::move(out);
    return copy;
  }
};

// What a copy of a template node costs whatever the iteration value.
struct LeastCost {
  // Each node one, a text by its weight, a text that a token replaces whole
  // one.
  size_t weight = 0;
  // The texts that are the whole `${each}` token: each copies the whole
  // value.
  size_t whole_tokens = 0;
};

// The least cost of a copy of the node. The walk stops once the weight
// reaches `cap` (a node beyond it is not walked to its end).
LeastCost least_cost(const Content& node, size_t cap) {
  LeastCost cost;
  std::vector<const Content*> todo{&node};
  while (!todo.empty() && cost.weight < cap) {
    const Content* n = todo.back();
    todo.pop_back();
    switch (n->kind) {
      case Content::Str:
        if (n->s == "${each}") ++cost.whole_tokens;
        cost.weight += n->s == "${each}" || whole_key_lookup(n->s) ? 1 : yaml::Expansion::weight(n->s.size());
        break;
      case Content::Seq:
        cost.weight += 1;
        for (const auto& e : n->items) todo.push_back(&e);
        break;
      case Content::Map:
        cost.weight += 1;
        for (const auto& [k, e] : n->entries) {
          cost.weight += 1;
          todo.push_back(&e);
        }
        break;
      default: cost.weight += 1; break;
    }
  }
  return cost;
}

}  // namespace

Result<yaml::Value, std::string> substitute_node(const yaml::Value& node, const yaml::Value& value) {
  const Content iteration = yaml::to_content(value);
  auto copy = VS_TRY(Copier(iteration, nullptr).copy(yaml::to_content(node)));
  return value_of(copy);
}

Result<void, ForeachError> expand_foreach(Content& document, yaml::Expansion& budget) {
  auto refused = [](std::string message) { return ForeachError{ForeachError::Kind::Refused, std::move(message), 0}; };
  if (document.kind != Content::Map) return {};
  // The entry the spec reader takes: the last one of that name.
  Content* steps = nullptr;
  for (auto& [k, v] : document.entries)
    if (k.kind == Content::Str && k.s == "steps") steps = &v;
  if (!steps || steps->kind != Content::Seq) return {};
  const auto& list = steps->items;
  if (std::none_of(list.begin(), list.end(), [](const Content& s) { return is_foreach_step(s); })) return {};

  std::vector<Content> expanded;
  for (size_t index = 0; index < list.size(); ++index) {
    const Content& step = list[index];
    if (!is_foreach_step(step)) {
      expanded.push_back(step);
      continue;
    }
    const Content& body = step.entries[0].second;
    const codec::Road road = codec::Road::yaml_value();
    auto spec = codec::read<ForeachSpec>(body, road);
    if (!spec.ok()) return err(refused("in `foreach` step: " + spec.error().render(road)));
    if (spec->values.empty()) return err(refused("`values` must not be empty"));
    if (spec->steps.empty()) return err(refused("`steps` (the template) must not be empty"));
    // The reading above holds both lists, as written.
    const std::vector<Content>& values = entry(body, "values")->items;
    const std::vector<Content>& templates = entry(body, "steps")->items;
    for (const auto& t : templates)
      if (is_foreach_step(t))
        return err(refused("nested foreach is not supported — flatten the matrix into one `values` list"));
    // Every value copies the whole template, which spends at least its
    // least weight: when that many copies cannot fit, the expansion is
    // refused before any copy is made, in time that follows the file and
    // not what it would expand to.
    // A text that is the whole `${each}` token copies the whole value, so
    // each value adds its own weight for each such text.
    const size_t left = budget.limit - std::min(budget.used, budget.limit);
    size_t per_value = 0;
    size_t whole_tokens = 0;
    for (const auto& t : templates) {
      const LeastCost cost = least_cost(t, left + 1);
      per_value += cost.weight;
      whole_tokens += cost.whole_tokens;
    }
    if (per_value > left) return err(ForeachError{ForeachError::Kind::Limit, {}, index});
    size_t least = 0;
    for (const auto& v : values) {
      const size_t extra = whole_tokens == 0 ? 0 : Copier::weight_within(v, left + 1) - 1;
      least += per_value + std::min(extra, left + 1) * std::min(whole_tokens, left + 1);
      if (least > left) return err(ForeachError{ForeachError::Kind::Limit, {}, index});
    }
    for (size_t v = 0; v < values.size(); ++v) {
      Copier copier(values[v], &budget);
      for (const auto& t : templates) {
        auto copy = copier.copy(t);
        if (copier.limit_hit()) return err(ForeachError{ForeachError::Kind::Limit, {}, index});
        if (!copy.ok()) return err(refused("for value " + yaml::debug(spec->values[v]) + ": " + copy.error()));
        if (has_each_token(*copy))
          return err(refused("unsubstituted `${each...}` token remains after expansion for value " +
                             yaml::debug(spec->values[v]) + " — check the token spelling"));
        expanded.push_back(std::move(copy).value());
      }
    }
  }
  steps->items = std::move(expanded);
  return {};
}

Result<void, std::string> expand_foreach(yaml::Value& document) {
  Content content = yaml::to_content(document);
  yaml::Expansion budget;
  auto r = expand_foreach(content, budget);
  if (!r.ok()) {
    if (r.error().kind == ForeachError::Kind::Limit) return err(std::string(kForeachLimitText));
    return err(std::move(r).error().message);
  }
  document = value_of(content);
  return {};
}

}  // namespace vs::flow
