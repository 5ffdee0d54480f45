/*
 * Compares the model calls of a replay with recorded turns and words the difference when none
 * fits. Cassette::match_turn tries the unused turns through turn_divergence, which checks
 * protocol, model, tools and roles before message_divergence pairs tool results and looks into
 * content, parts and call arguments. The cassette itself is const throughout; which turns are used
 * up lives in the caller's marks, so the same vector has to be passed for every call of one
 * replay. The remaining methods read the recorded turns to list tool calls, find the main
 * conversation and return its last reply.
 */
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

// The arguments are kept as text and parsed on each call. Text that is not JSON gives nullopt,
// which argument_changes takes as the sign to compare the raw texts.
std::optional<json::Value> ToolCall::arguments_json() const {
  auto v = json::parse(arguments);
  if (!v.ok()) return std::nullopt;
  return std::move(v).value();
}

// turn_index counts from 0 and the text from 1, so index 0 reads as "turn 1".
std::string Divergence::text() const {
  return fmt("turn {}: {}", {std::to_string(turn_index + 1), detail});
}

std::string to_json(const Cassette& c, json::Style style) { return codec::to_json(c, style); }

Result<Cassette, std::string> cassette_from_json(std::string_view text) {
  return codec::from_json_text<Cassette>(text);
}

// A string is returned bare, without quotes or escapes; any other value is written as JSON.
std::string render(const json::Value& v) {
  if (v.is_string()) return v.as_string();
  return json::write(v);
}

namespace {

// How many characters a divergence shows of a text.
constexpr size_t kExcerptChars = 160;

}  // namespace

// Newlines become spaces so that an excerpt stays on one line of the report. The limit counts
// characters, not bytes: 160 characters pass whole, 161 are cut to 160 plus "...".
std::string abbreviate(std::string_view text) {
  std::string flat(text);
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  if (char_count(flat) <= kExcerptChars) return flat;
  return truncate_chars(flat, kExcerptChars) + "...";
}

// Picks excerpts in which the difference can be seen. With 20 shared characters both texts are
// shown from their start; with 200 the change would lie past the cut, so both are shown from the
// first differing character, after "...".
std::pair<std::string, std::string> excerpts(std::string_view recorded, std::string_view live) {
  // The byte offsets of the first character that differs, and how many
  // characters come before it.
  size_t at_recorded = 0;
  size_t at_live = 0;
  size_t shared = 0;
  while (true) {
    // Decoding moves these copies, so at_recorded and at_live still point at the start of the
    // differing character when the loop breaks.
    size_t next_recorded = at_recorded;
    size_t next_live = at_live;
    char32_t cp = 0;
    if (!decode_utf8(recorded, next_recorded, cp) || !decode_utf8(live, next_live, cp)) break;
    if (recorded.substr(at_recorded, next_recorded - at_recorded) != live.substr(at_live, next_live - at_live)) break;
    at_recorded = next_recorded;
    at_live = next_live;
    ++shared;
  }
  if (shared < kExcerptChars) return {abbreviate(recorded), abbreviate(live)};
  return {"..." + abbreviate(recorded.substr(at_recorded)), "..." + abbreviate(live.substr(at_live))};
}

// Takes the request by value, so its messages can be moved out while the caller's own request
// keeps its parts.
TurnRequest without_parts(TurnRequest request, std::string_view protocol) {
  std::vector<Message> kept;
  kept.reserve(request.messages.size());
  for (Message& m : request.messages) {
    // Has to be read before the clear below, as the test for a dropped message depends on it.
    const bool had_parts = !m.parts.empty();
    m.parts.clear();
    // An Anthropic message of only non-text blocks was no message at all.
    if (had_parts && protocol == kAnthropic && !m.content && m.tool_calls.empty() && !m.tool_call_id) continue;
    kept.push_back(std::move(m));
  }
  request.messages = std::move(kept);
  return request;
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

// Collects the differing leaves of two JSON values, with the dotted path to each. For {"a":[1,2]}
// against {"a":[1,3]} it adds one change: path "a.1", recorded 2, live 3.
void walk(const json::Value& rec, const json::Value& live, const std::string& path,
          std::vector<ArgumentChange>& out) {
  if (rec.is_array() && live.is_array() && rec.as_array().size() == live.as_array().size()) {
    for (size_t i = 0; i < rec.as_array().size(); ++i)
      walk(rec.as_array()[i], live.as_array()[i], path + "." + std::to_string(i), out);
    return;
  }
  if (rec.is_object() && live.is_object()) {
    // The union of both key sets, so a key that only one side has is reported too, with "(absent)"
    // for the other.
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
  // Arrays of different length and values of different kinds also end here and are reported whole,
  // since their elements cannot be paired by position.
  if (!json::equal(rec, live)) out.push_back({path, render(rec), render(live)});
}

// Absent content and empty text count as different, because the optionals themselves are compared.
bool same_content(const Message& a, const Message& b) { return a.content == b.content; }

// How a divergence names a message: its index and role, and for a tool
// result the call it answers.
std::string label(size_t index, const Message& m) {
  if (m.tool_call_id) return fmt("message {} ({}, call {})", {std::to_string(index), m.role, *m.tool_call_id});
  return fmt("message {} ({})", {std::to_string(index), m.role});
}

// A non-text part as a divergence shows it: "image, image/png, sha256 …",
// or "(absent)".
std::string part_text(const ContentPart* p) {
  if (!p) return "(absent)";
  std::string out = p->kind;
  if (p->media_type) out += ", " + *p->media_type;
  return out + ", sha256 " + p->sha256;
}

// The live message each recorded one is compared with: the same position,
// except inside a run of tool results (the answers to one assistant
// message), where a result is paired with the recorded one of its call id
// whatever its place, and the results left over keep their order.
std::vector<const Message*> pair_results(const std::vector<Message>& recorded, const std::vector<Message>& live) {
  std::vector<const Message*> out;
  out.reserve(live.size());
  // Every message starts out paired by position; only the runs of tool results below are
  // reordered. The pointers refer into live, which must outlive the returned vector.
  for (const Message& m : live) out.push_back(&m);
  const size_t n = std::min(recorded.size(), live.size());
  auto is_result = [&](size_t i) { return recorded[i].role == "tool" && live[i].role == "tool"; };
  for (size_t start = 0; start < n;) {
    if (!is_result(start)) {
      ++start;
      continue;
    }
    size_t end = start;
    while (end < n && is_result(end)) ++end;
    // taken marks live results already given away, placed marks recorded results already served;
    // both are indexed from the start of the run.
    std::vector<bool> taken(end - start, false);
    std::vector<bool> placed(end - start, false);
    // First pass, by call id: recorded ids a, b against live b, a gives the pairs 0-1 and 1-0. The
    // taken check lets a repeated id use up a different live result each time.
    for (size_t k = start; k < end; ++k) {
      if (!recorded[k].tool_call_id) continue;
      for (size_t m = start; m < end; ++m)
        if (!taken[m - start] && live[m].tool_call_id == recorded[k].tool_call_id) {
          out[k] = &live[m];
          taken[m - start] = placed[k - start] = true;
          break;
        }
    }
    // Second pass, for what is left. Each placed result took exactly one live one, so as many are
    // free as are still needed, and next finds one before the run ends.
    size_t next = start;
    for (size_t k = start; k < end; ++k) {
      if (placed[k - start]) continue;
      while (taken[next - start]) ++next;
      out[k] = &live[next];
      taken[next - start] = true;
    }
    start = end;
  }
  return out;
}

}  // namespace

// Compares arguments as JSON, so a change of spacing alone gives no entry. If either side does not
// parse, the raw texts are compared and a difference is reported under the path "arguments".
std::vector<ArgumentChange> argument_changes(const ToolCall& recorded, const ToolCall& live) {
  auto a = recorded.arguments_json();
  auto b = live.arguments_json();
  if (!a || !b) {
    if (recorded.arguments == live.arguments) return {};
    return {{"arguments", recorded.arguments, live.arguments}};
  }
  std::vector<ArgumentChange> out;
  walk(*a, *b, "", out);
  // Gives a fixed order by path. Paths compare as text, so "a.10" comes before "a.2".
  std::stable_sort(out.begin(), out.end(), [](const ArgumentChange& x, const ArgumentChange& y) {
    if (x.path != y.path) return x.path < y.path;
    if (x.recorded != y.recorded) return x.recorded < y.recorded;
    return x.live < y.live;
  });
  return out;
}

// Returns the first difference in recorded order. Only the length common to both lists is
// compared; turn_divergence has already refused a different number of messages through the roles.
std::optional<std::string> message_divergence(const std::vector<Message>& recorded,
                                              const std::vector<Message>& live) {
  const size_t n = std::min(recorded.size(), live.size());
  const std::vector<const Message*> paired = pair_results(recorded, live);
  for (size_t i = 0; i < n; ++i) {
    const Message& r = recorded[i];
    const Message& l = *paired[i];
    // Whole messages are compared first; the checks below only find out which field to name,
    // content before parts before tool calls.
    if (r == l) continue;
    const std::string idx = std::to_string(i);
    const std::string at = label(i, r);
    if (!same_content(r, l)) {
      const auto [was, is] = excerpts(r.content.value_or(""), l.content.value_or(""));
      return fmt("{} content changed\n  recorded: {}\n  replayed: {}", {at, was, is});
    }
    if (r.parts != l.parts) {
      // Stops at the first unequal part, or at the end of the shorter list, where the missing side
      // is shown as "(absent)".
      size_t p = 0;
      while (p < r.parts.size() && p < l.parts.size() && r.parts[p] == l.parts[p]) ++p;
      return fmt("{} part {} changed\n  recorded: {}\n  replayed: {}",
                 {at, std::to_string(p), part_text(p < r.parts.size() ? &r.parts[p] : nullptr),
                  part_text(p < l.parts.size() ? &l.parts[p] : nullptr)});
    }
    if (r.tool_calls == l.tool_calls) {
      if (r.tool_call_id != l.tool_call_id)
        return fmt("message {} ({}) tool call id changed\n  recorded: {}\n  replayed: {}",
                   {idx, r.role, r.tool_call_id.value_or("(absent)"), l.tool_call_id.value_or("(absent)")});
      // Content, parts, calls and call id are all equal here, so the text can name no field.
      return fmt("message {} ({}) changed", {idx, r.role});
    }
    const std::string rn = join(call_names(r), ", ");
    const std::string ln = join(call_names(l), ", ");
    const std::string names_changed =
        fmt("{} tool calls changed\n  recorded: [{}]\n  replayed: [{}]", {at, rn, ln});
    if (rn != ln) return names_changed;
    std::vector<std::string> lines;
    for (size_t c = 0; c < r.tool_calls.size(); ++c)
      for (const auto& ch : argument_changes(r.tool_calls[c], l.tool_calls[c]))
        lines.push_back(fmt("{}.{}: recorded {}, replayed {}", {r.tool_calls[c].name, ch.path, ch.recorded, ch.live}));
    // The calls were unequal, yet no argument differs as JSON. The divergence is still reported,
    // with the names of both sides.
    if (lines.empty()) return names_changed;
    return fmt("{} tool call arguments changed\n  {}", {at, join(lines, "\n  ")});
  }
  return std::nullopt;
}

// The checks run from the outside in and stop at the first difference, so a changed model hides
// any change in the messages.
std::optional<std::string> turn_divergence(const Turn& recorded, const TurnRequest& live,
                                           std::string_view protocol) {
  if (recorded.protocol != protocol)
    return fmt("protocol changed: recorded {}, replayed {}", {recorded.protocol, protocol});
  const TurnRequest& r = recorded.request;
  if (r.model != live.model) return fmt("model changed: recorded {}, replayed {}", {r.model, live.model});
  if (r.tools != live.tools)
    return fmt("tools offered changed\n  recorded: [{}]\n  replayed: [{}]", {join(r.tools, ", "), join(live.tools, ", ")});
  // Equal role lists also mean equal message counts, which message_divergence relies on.
  const auto rr = roles(r);
  const auto lr = roles(live);
  if (rr != lr)
    return fmt("conversation shape changed: recorded {} messages [{}], replayed {} [{}]",
               {std::to_string(rr.size()), join(rr, ", "), std::to_string(lr.size()), join(lr, ", ")});
  return message_divergence(r.messages, live.messages);
}

// Takes the first unused turn that agrees with the live request, not just the next one, so calls
// that arrive in another order than recorded still match. A mark is set only on success; a
// divergence uses up no turn.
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
  // All turns are used. With three recorded and three marked, the report is turn 4: 4 model calls
  // made, the recording has 3.
  if (first == turns.size())
    return err(Divergence{consumed, fmt("the system under test made {} model calls, the recording has {}",
                                        {std::to_string(consumed + 1), std::to_string(turns.size())})});
  // Pictures and other non-text parts are compared when the recording kept
  // them: it says so, or (written by a program that kept them without
  // saying so) holds one.
  const bool keeps_parts = parts_kept || std::any_of(turns.begin(), turns.end(), [](const Turn& t) {
                             return std::any_of(t.request.messages.begin(), t.request.messages.end(),
                                                [](const Message& m) { return !m.parts.empty(); });
                           });
  // Declared out here because compared may refer to it for the rest of the method.
  std::optional<TurnRequest> partless;
  if (!keeps_parts) partless = without_parts(live, protocol);
  const TurnRequest& compared = partless ? *partless : live;
  std::optional<std::string> first_detail;
  for (size_t i = first; i < turns.size(); ++i) {
    if (marks[i]) continue;
    auto d = turn_divergence(turns[i], compared, protocol);
    if (!d) {
      marks[i] = true;
      // The response pointer refers into turns and stays valid only while that vector is left
      // unchanged.
      return Matched{i, &turns[i].response};
    }
    // Later turns are tried as well, but the report describes the earliest unused one.
    if (i == first) first_detail = std::move(d);
  }
  // first_detail is set by now: the loop began at first, which was unmarked, and did not match
  // there.
  return err(Divergence{first, *first_detail});
}

// Lists calls by turn, then in their order within the response. The pointers refer into turns, so
// changing the cassette invalidates them.
std::vector<IndexedCall> Cassette::tool_calls() const {
  std::vector<IndexedCall> out;
  for (size_t t = 0; t < turns.size(); ++t)
    for (const auto& c : turns[t].response.message.tool_calls) out.push_back({t, &c});
  return out;
}

// Groups turns by the text of their first system message and returns the indexes of the largest
// group. Prompts A, B, A give turns 0 and 2. Turns without a system message share the group of the
// empty prompt.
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
    // The bytes of all message content in the request, used only to decide between groups with
    // equally many turns.
    uint64_t weight = 0;
    for (const auto& m : r.messages)
      if (m.content) weight += m.content->size();
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.prompt == prompt; });
    if (it == groups.end()) {
      groups.push_back({prompt, {}, 0});
      // push_back may move the elements, so the iterator is taken afresh.
      it = groups.end() - 1;
    }
    it->turns.push_back(t);
    it->weight += weight;
  }
  // Covers the empty cassette too, which returns an empty list; below this point groups[0] exists.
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

// Searches the main conversation from its end and skips responses without content, such as one
// that only calls tools. Empty text still counts as a reply; nullopt means no assistant response
// had content.
std::optional<std::string> Cassette::reply() const {
  const auto thread = primary_thread();
  for (auto it = thread.rbegin(); it != thread.rend(); ++it) {
    const Message& m = turns[*it].response.message;
    if (m.role == "assistant" && m.content) return m.content;
  }
  return std::nullopt;
}

}  // namespace vs::harness
