#include "harness/cassette.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "base/unicode.h"
#include "codec/codec.h"
#include "codec/describe.h"
#include "harness/describe.h"

VS_CODEC_INSTANTIATE(vs::harness::Cassette);

namespace vs::harness {

std::optional<json::Value> ToolCall::arguments_json() const {
  auto v = json::parse(arguments);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

std::string Divergence::text() const {
  return fmt("turn {}: {}", {std::to_string(turn_index + 1), detail});
}

std::string to_json(const Cassette& c, json::Style style) { return codec::to_json(c, style); }

Result<Cassette, std::string> cassette_from_json(std::string_view text) {
  return codec::from_json_text<Cassette>(text);
}

std::string render(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  return json::write(v);
}

std::string abbreviate(std::string_view text) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  if (char_count(flat) <= 160) return flat;
  return truncate_chars(flat, 160) + "...";
}

namespace {

std::vector<std::string> roles(const TurnRequest& r) {
  std::vector<std::string> out;
  for (const auto& m : r.messages) out.push_back(m.role);
  return out;
}

std::vector<std::string> call_names(const Message& m) {
  std::vector<std::string> out;
  for (const auto& c : m.tool_calls) out.push_back(c.name);
  return out;
}

void walk(const json::Value& rec, const json::Value& live, const std::string& path,
          std::vector<ArgumentChange>& out) {
  if (rec.is_array() && live.is_array() && rec.as_array().size() == live.as_array().size()) {
    for (size_t i = 0; i < rec.as_array().size(); ++i)
      walk(rec.as_array()[i], live.as_array()[i], path + "." + std::to_string(i), out);
    return;
  }
  if (rec.is_object() && live.is_object()) {
    std::set<std::string> keys;
    for (const auto& [k, _] : rec.as_object()) keys.insert(k);
    for (const auto& [k, _] : live.as_object()) keys.insert(k);
    for (const auto& k : keys) {
      const std::string child = path.empty() ? k : path + "." + k;
      const json::Value* a = rec.get(k);
      const json::Value* b = live.get(k);
      if (a && b)
        walk(*a, *b, child, out);
      else if (a)
        out.push_back({child, render(*a), "(absent)"});
      else
        out.push_back({child, "(absent)", render(*b)});
    }
    return;
  }
  if (!json::equal(rec, live)) out.push_back({path, render(rec), render(live)});
}

bool same_content(const Message& a, const Message& b) { return a.content == b.content; }

}  // namespace

std::vector<ArgumentChange> argument_changes(const ToolCall& recorded, const ToolCall& live) {
  auto a = recorded.arguments_json();
  auto b = live.arguments_json();
  if (!a || !b) {
    if (recorded.arguments == live.arguments) return {};
    return {{"arguments", recorded.arguments, live.arguments}};
  }
  std::vector<ArgumentChange> out;
  walk(*a, *b, "", out);
  std::stable_sort(out.begin(), out.end(), [](const ArgumentChange& x, const ArgumentChange& y) {
    if (x.path != y.path) return x.path < y.path;
    if (x.recorded != y.recorded) return x.recorded < y.recorded;
    return x.live < y.live;
  });
  return out;
}

std::optional<std::string> message_divergence(const std::vector<Message>& recorded,
                                              const std::vector<Message>& live) {
  const size_t n = std::min(recorded.size(), live.size());
  for (size_t i = 0; i < n; ++i) {
    const Message& r = recorded[i];
    const Message& l = live[i];
    const bool calls_agree = r.tool_calls == l.tool_calls;
    if (r.role == l.role && same_content(r, l) && calls_agree && r.tool_call_id == l.tool_call_id) continue;
    const std::string idx = std::to_string(i);
    if (!same_content(r, l))
      return fmt("message {} ({}) content changed\n  recorded: {}\n  replayed: {}",
                 {idx, r.role, abbreviate(r.content.value_or("")), abbreviate(l.content.value_or(""))});
    if (calls_agree) return fmt("message {} ({}) changed", {idx, r.role});
    const std::string rn = join(call_names(r), ", ");
    const std::string ln = join(call_names(l), ", ");
    const std::string names_changed =
        fmt("message {} ({}) tool calls changed\n  recorded: [{}]\n  replayed: [{}]", {idx, r.role, rn, ln});
    if (rn != ln) return names_changed;
    std::vector<std::string> lines;
    for (size_t c = 0; c < r.tool_calls.size(); ++c)
      for (const auto& ch : argument_changes(r.tool_calls[c], l.tool_calls[c]))
        lines.push_back(fmt("{}.{}: recorded {}, replayed {}", {r.tool_calls[c].name, ch.path, ch.recorded, ch.live}));
    if (lines.empty()) return names_changed;
    return fmt("message {} ({}) tool call arguments changed\n  {}", {idx, r.role, join(lines, "\n  ")});
  }
  return std::nullopt;
}

std::optional<std::string> turn_divergence(const Turn& recorded, const TurnRequest& live,
                                           std::string_view protocol) {
  if (recorded.protocol != protocol)
    return fmt("protocol changed: recorded {}, replayed {}", {recorded.protocol, protocol});
  const TurnRequest& r = recorded.request;
  if (r.model != live.model) return fmt("model changed: recorded {}, replayed {}", {r.model, live.model});
  if (r.tools != live.tools)
    return fmt("tools offered changed\n  recorded: [{}]\n  replayed: [{}]", {join(r.tools, ", "), join(live.tools, ", ")});
  const auto rr = roles(r);
  const auto lr = roles(live);
  if (rr != lr)
    return fmt("conversation shape changed: recorded {} messages [{}], replayed {} [{}]",
               {std::to_string(rr.size()), join(rr, ", "), std::to_string(lr.size()), join(lr, ", ")});
  return message_divergence(r.messages, live.messages);
}

Result<Matched, Divergence> Cassette::match_turn(std::vector<bool>& marks, const TurnRequest& live,
                                                 std::string_view protocol) const {
  if (marks.size() < turns.size()) marks.resize(turns.size(), false);
  const uint64_t consumed = static_cast<uint64_t>(std::count(marks.begin(), marks.end(), true));
  size_t first = turns.size();
  for (size_t i = 0; i < turns.size(); ++i)
    if (!marks[i]) {
      first = i;
      break;
    }
  if (first == turns.size())
    return err(Divergence{consumed, fmt("the system under test made {} model calls, the recording has {}",
                                        {std::to_string(consumed + 1), std::to_string(turns.size())})});
  std::optional<std::string> first_detail;
  for (size_t i = first; i < turns.size(); ++i) {
    if (marks[i]) continue;
    auto d = turn_divergence(turns[i], live, protocol);
    if (!d) {
      marks[i] = true;
      return Matched{i, &turns[i].response};
    }
    if (i == first) first_detail = std::move(d);
  }
  return err(Divergence{first, *first_detail});
}

std::vector<IndexedCall> Cassette::tool_calls() const {
  std::vector<IndexedCall> out;
  for (size_t t = 0; t < turns.size(); ++t)
    for (const auto& c : turns[t].response.message.tool_calls) out.push_back({t, &c});
  return out;
}

std::vector<size_t> Cassette::primary_thread() const {
  struct Group {
    std::string prompt;
    std::vector<size_t> turns;
    uint64_t weight = 0;
  };
  std::vector<Group> groups;
  for (size_t t = 0; t < turns.size(); ++t) {
    const TurnRequest& r = turns[t].request;
    std::string prompt;
    for (const auto& m : r.messages)
      if (m.role == "system") {
        prompt = m.content.value_or("");
        break;
      }
    uint64_t weight = 0;
    for (const auto& m : r.messages)
      if (m.content) weight += m.content->size();
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.prompt == prompt; });
    if (it == groups.end()) {
      groups.push_back({prompt, {}, 0});
      it = groups.end() - 1;
    }
    it->turns.push_back(t);
    it->weight += weight;
  }
  if (groups.size() < 2) {
    std::vector<size_t> all(turns.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  }
  const Group* best = &groups[0];
  for (const auto& g : groups) {
    // Ties go to the later group.
    if (g.turns.size() > best->turns.size() ||
        (g.turns.size() == best->turns.size() && g.weight >= best->weight))
      best = &g;
  }
  return best->turns;
}

std::optional<std::string> Cassette::reply() const {
  const auto thread = primary_thread();
  for (auto it = thread.rbegin(); it != thread.rend(); ++it) {
    const Message& m = turns[*it].response.message;
    if (m.role == "assistant" && m.content) return m.content;
  }
  return std::nullopt;
}

}  // namespace vs::harness
