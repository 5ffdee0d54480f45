/*
 * Unrolls a tree of flow steps into a deque, one popped item at a time. The caller pops an item
 * and passes a container to its expand method together with the condition's answer; the method
 * wraps the inner steps and puts them back at the front. Conditions become guards and pass markers
 * through the grammar and the step encoder, the same way assertion steps are encoded. Guards and
 * markers travel by copy inside each item, so nested blocks inherit them without a stack. An
 * expand method given another kind of step changes nothing.
 */
#include "recorder/queue.h"

#include <limits>
#include <string>

#include "base/unicode.h"
#include "grammar/resolver.h"
#include "recorder/encode.h"
#include "trace/params.h"

namespace vs::recorder {

namespace {

uint64_t saturating_inc(uint64_t n) {
  return n == std::numeric_limits<uint64_t>::max() ? n : n + 1;
}
uint32_t saturating_inc(uint32_t n) {
  return n == std::numeric_limits<uint32_t>::max() ? n : n + 1;
}

}  // namespace

Queued queued(const flow::FlowStep& step, const std::vector<trace::Guard>& guards,
              const std::optional<trace::Repeat>& repeat) {
  return Queued{step, guards, repeat, std::nullopt, 0};
}

std::optional<trace::Guard> guard_for(std::string_view app, std::string_view condition,
                                      uint64_t number) {
  std::string text(trim(condition));
  auto actions = grammar::resolve_step(app, flow::FlowStep::assertion(text));
  // A condition that cannot be resolved is no error here: the caller goes on without a guard.
  if (!actions || actions.value().empty()) return std::nullopt;
  const grammar::ResolvedAction& first = actions.value().front();
  if (first.kind() != grammar::ResolvedAction::Kind::AssertText &&
      first.kind() != grammar::ResolvedAction::Kind::AssertPresence)
    return std::nullopt;
  // The wait budget does not matter: assertions carry no wait.
  trace::Step step = step_for(0, text, app, first, 0);
  const trace::Assertion* assertion = step.action.assertion();
  const auto* state =
      assertion ? std::get_if<trace::assertion::ElementState>(assertion) : nullptr;
  // The write below needs an object to write into.
  if (state == nullptr || !state->expect.is_object()) return std::nullopt;
  json::Value expect = state->expect;
  // A guard reads the state as it is, without waiting for it. The
  // expectation was encoded just now, so it reads back whole.
  trace::ElementExpectation e = trace::expectation_of(expect);
  e.timeout_ms = 0;
  trace::write_params(e, expect.as_object());
  return trace::Guard{trace::numbered_id('g', number), std::move(text), std::move(expect),
                      std::move(step.selectors)};
}

std::optional<trace::Repeat> repeat_for(std::string_view app, std::string_view condition,
                                        uint64_t number, uint32_t max, uint32_t pass) {
  std::optional<trace::Guard> g = guard_for(app, condition, number);
  if (!g) return std::nullopt;
  // The guard's own "g" id is dropped; only its condition, expectation and selectors are kept.
  return trace::Repeat{trace::numbered_id('l', number), pass, max, std::move(g->condition),
                       std::move(g->expect), std::move(g->selectors)};
}

StepQueue::StepQueue(const std::vector<flow::FlowStep>& steps) {
  for (const flow::FlowStep& s : steps) items_.push_back(queued(s, {}, std::nullopt));
}

Queued StepQueue::pop() {
  Queued q = std::move(items_.front());
  items_.pop_front();
  return q;
}

void StepQueue::push_block_front(std::vector<Queued> block) {
  // Pushed in reverse to keep block order: [a, b] before c pushes b, then a, giving a, b, c.
  for (auto it = block.rbegin(); it != block.rend(); ++it) items_.push_front(std::move(*it));
}

void StepQueue::expand_when(const Queued& item, bool holds, std::string_view app) {
  const auto* when = item.step.get<flow::WhenSpec>();
  if (when == nullptr || !holds) return;
  // The number is used up even when no guard results, so guard ids may have gaps.
  guard_counter_ = saturating_inc(guard_counter_);
  std::vector<trace::Guard> guards = item.guards;
  if (auto g = guard_for(app, when->when, guard_counter_)) guards.push_back(std::move(*g));
  std::vector<Queued> block;
  for (const flow::FlowStep& s : when->steps) block.push_back(queued(s, guards, item.repeat));
  push_block_front(std::move(block));
}

Result<void, RecordError> StepQueue::expand_repeat(const Queued& item, bool holds,
                                                   std::string_view app) {
  const auto* rep = item.step.get<flow::RepeatSpec>();
  if (rep == nullptr || holds) return {};
  // Tested only after the condition failed: with max 3 the condition is judged up to four times,
  // and holding after the third pass still succeeds.
  if (item.passes >= rep->max) {
    std::string max = std::to_string(rep->max);
    return err(RecordError::assertion_failed(
        item.step.intent(), "`" + rep->until + "` to hold within " + max + " passes",
        "it never did. The bound is the author saying what they believe about the application "
        "- if " + max + " passes is genuinely too few, raise it; if the condition can never "
        "hold, the loop is not the bug"));
  }
  uint32_t loop = 0;
  // Later passes reuse the first pass's number, so one loop's markers share an id and differ in
  // the pass.
  if (item.loop_number) {
    loop = *item.loop_number;
  } else {
    loop_counter_ = saturating_inc(loop_counter_);
    loop = loop_counter_;
  }
  uint32_t pass = saturating_inc(item.passes);
  // A loop inside another loop's body keeps the enclosing loop's marker.
  std::optional<trace::Repeat> marker =
      item.repeat ? item.repeat : repeat_for(app, rep->until, loop, rep->max, pass);
  std::vector<Queued> block;
  for (const flow::FlowStep& s : rep->steps) block.push_back(queued(s, item.guards, marker));
  // The copy keeps the enclosing marker, not this pass's: storing `marker` here would make the
  // next pass reuse it with the old pass number.
  Queued again = item;
  again.passes = pass;
  again.loop_number = loop;
  // Last in the block, so the condition is judged again only after the body has run.
  block.push_back(std::move(again));
  push_block_front(std::move(block));
  return {};
}

void StepQueue::expand_in(const Queued& item) {
  const auto* in = item.step.get<flow::InBlock>();
  if (in == nullptr) return;
  std::vector<Queued> block;
  for (const flow::FlowStep& s : in->steps) block.push_back(queued(s, item.guards, item.repeat));
  push_block_front(std::move(block));
}

}  // namespace vs::recorder
