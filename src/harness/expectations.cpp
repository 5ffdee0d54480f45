/*
 * Judges recorded tool calls against what a flow expects, and words the reason when they fall
 * short. A single call is tested by finding each expected argument through its dotted path,
 * turning it into text and applying the matcher. A whole run is tested by walking the expectations
 * in order through the calls, with the single-call test deciding each step, and stopping at the
 * first one left unmet. In both, an empty optional means success and a value carries the failure,
 * so a test for success negates the result.
 */
#include "harness/expectations.h"

#include "base/format.h"
#include "base/number.h"
#include "base/unicode.h"
#include "grammar/tool_calls_pattern.h"

namespace vs::harness {

namespace {

using Kind = ArgMatch::Kind;

// Takes one dot-separated segment per step: an object reads it as a key, an array as an index.
// "items.0.id" goes through key "items", element 0 and key "id". A key that itself holds a dot
// cannot be reached. The result points into `root` and must not outlive it.
const json::Value* lookup(const json::Value& root, const std::string& path) {
  const json::Value* cur = &root;
  size_t start = 0;
  while (true) {
    const size_t dot = path.find('.', start);
    const std::string seg = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (cur->is_object()) {
      cur = cur->get(seg);
      if (!cur) return nullptr;
    } else if (cur->is_array()) {
      auto idx = parse_u64(seg);
      if (!idx || *idx >= cur->as_array().size()) return nullptr;
      cur = &cur->as_array()[*idx];
    } else {
      // A scalar or null has nothing below it, so a path with segments left counts as absent.
      return nullptr;
    }
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

bool all_digits(std::string_view t) {
  if (!t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

// Integers exactly, everything else as doubles.
bool numbers_equal(std::string_view a, std::string_view b) {
  a = trim(a);
  b = trim(b);
  // Integers are compared as digits because a double cannot hold them all: 9007199254740993 would
  // round to 9007199254740992 and the two would pass as equal.
  if (all_digits(a) && all_digits(b)) {
    // Yields the sign and the digits without leading zeros, so "+007" and "7" both give (false,
    // "7"). Zero drops its sign, which makes "-0" equal to "0".
    auto strip = [](std::string_view t) {
      bool neg = false;
      if (!t.empty() && (t[0] == '-' || t[0] == '+')) {
        neg = t[0] == '-';
        t.remove_prefix(1);
      }
      while (t.size() > 1 && t[0] == '0') t.remove_prefix(1);
      if (t == "0") neg = false;
      return std::pair<bool, std::string_view>(neg, t);
    };
    return strip(a) == strip(b);
  }
  auto x = parse_f64(a);
  auto y = parse_f64(b);
  // Both sides must parse, so text that is no number is never equal by this route, while "1.0" and
  // "1" are.
  return x && y && *x == *y;
}

// How many calls a failure lists, and how much of each one's arguments.
constexpr size_t kListedCalls = 10;
constexpr size_t kShownArguments = 120;

std::string cut(const std::string& text, size_t limit) {
  return char_count(text) > limit ? truncate_chars(text, limit) + "..." : text;
}

// "name {args} at turn N, ..." or "no tool".
std::string list_calls(const std::vector<IndexedCall>& calls) {
  if (calls.empty()) return "no tool";
  std::vector<std::string> shown;
  for (size_t i = 0; i < calls.size() && i < kListedCalls; ++i) {
    const ToolCall& c = *calls[i].call;
    auto args = c.arguments_json();
    // Arguments that do not parse are shown as recorded, so a malformed call still appears in the
    // list. Turns are stored from 0 and shown from 1.
    shown.push_back(fmt("{} {} at turn {}", {c.name, cut(args ? json::write(*args) : c.arguments, kShownArguments),
                                             std::to_string(calls[i].turn_index + 1)}));
  }
  std::string out = join(shown, ", ");
  if (calls.size() > kListedCalls) out += fmt(" and {} more", {std::to_string(calls.size() - kListedCalls)});
  return out;
}

}  // namespace

std::string describe(const ArgMatch& m) {
  switch (m.kind) {
    case Kind::Equals: return fmt("equal {}", {m.value});
    case Kind::Contains: return fmt("contain {}", {m.value});
    case Kind::Matches: return fmt("match /{}/", {m.value});
    default: return m.describe();
  }
}

std::optional<std::string> check(const ToolCallExpectation& e, const ToolCall& call) {
  if (call.name != e.tool) return fmt("called {} instead", {call.name});
  // Without expected arguments the name alone decides, and arguments that are not valid JSON do no
  // harm.
  if (e.args.empty()) return std::nullopt;
  auto args = call.arguments_json();
  if (!args) {
    return fmt("its arguments are not valid JSON: {}", {cut(call.arguments, kShownArguments)});
  }
  for (const ArgExpectation& a : e.args) {
    const json::Value* v = lookup(*args, a.path);
    const ArgMatch& m = a.match;
    // Presence alone settles Exists and Absent. Their `continue` goes on with the next argument of
    // the loop around the switch; the other kinds need a value and fall out to the checks below.
    switch (m.kind) {
      case Kind::Exists:
        if (!v) return fmt("{} is absent", {a.path});
        continue;
      case Kind::Absent:
        if (v) return fmt("{} is present, as {}", {a.path, render(*v)});
        continue;
      default: break;
    }
    if (!v) return fmt("{} is absent, so it cannot {}", {a.path, describe(m)});
    const std::string text = render(*v);
    if (m.kind == Kind::Equals) {
      if (text == m.value || numbers_equal(text, m.value)) continue;
      return fmt("{} is {}, not {}", {a.path, text, m.value});
    }
    if (m.kind == Kind::Contains) {
      if (text.find(m.value) != std::string::npos) continue;
      return fmt("{} is {}, which does not contain {}", {a.path, text, m.value});
    }
    // Only Matches is left here. A pattern that does not compile becomes a reason like any other,
    // so the call counts as not satisfying the expectation.
    auto pattern = grammar::Pattern::compile(m.value);
    if (!pattern.ok()) return fmt("{} has an invalid pattern `{}`: {}", {a.path, m.value, pattern.error()});
    if (pattern->find(text)) continue;
    return fmt("{} is {}, which does not match /{}/", {a.path, text, m.value});
  }
  return std::nullopt;
}

std::string TrajectoryError::text() const {
  // Inside this member `Kind` is TrajectoryError::Kind, which hides the file's alias for
  // ArgMatch::Kind.
  switch (kind) {
    case Kind::NeverCalled: {
      std::string out = fmt("{} was never called", {expected.tool});
      if (!expected.args.empty()) out += " with the expected arguments";
      if (closest) out += fmt("; the closest call {}", {*closest});
      if (made) out += fmt("; the model called {}", {*made});
      return out;
    }
    case Kind::Unlisted:
      return fmt("{} was called at turn {} and the flow is strict, so no unlisted call is allowed",
                 {tool, std::to_string(turn_index + 1)});
    case Kind::Forbidden:
      return fmt("{} must not be called, but it was, at turn {}", {tool, std::to_string(turn_index + 1)});
  }
  return {};
}

std::optional<TrajectoryError> check_trajectory(const std::vector<ToolCallExpectation>& expected,
                                                const std::vector<IndexedCall>& calls, bool strict) {
  std::vector<bool> taken(calls.size(), false);
  size_t pos = 0;
  for (const auto& e : expected) {
    std::optional<size_t> found;
    // Taking the earliest match leaves the most calls for later expectations. The search starts
    // after the last match, so no call serves two expectations and order is kept.
    for (size_t i = pos; i < calls.size(); ++i)
      if (!check(e, *calls[i].call)) {
        found = i;
        break;
      }
    if (!found) {
      TrajectoryError te;
      te.kind = TrajectoryError::Kind::NeverCalled;
      te.expected = e;
      // Every call from `pos` on has just failed `e`, so the first one of the same name is sure to
      // give a reason. Calls before `pos` are not considered, though the list in `made` covers
      // them.
      for (size_t i = pos; i < calls.size(); ++i)
        if (calls[i].call->name == e.tool) {
          te.closest = check(e, *calls[i].call);
          break;
        }
      if (!te.closest) te.made = list_calls(calls);
      return te;
    }
    taken[*found] = true;
    pos = *found + 1;
  }
  // With expectations a, b and calls a, x, b, the walk takes calls 0 and 2, and a strict flow
  // reports x at index 1. Otherwise extra calls pass.
  if (strict)
    for (size_t i = 0; i < calls.size(); ++i)
      if (!taken[i]) {
        TrajectoryError te;
        te.kind = TrajectoryError::Kind::Unlisted;
        te.tool = calls[i].call->name;
        te.turn_index = calls[i].turn_index;
        return te;
      }
  return std::nullopt;
}

}  // namespace vs::harness
