// The step queue of one recording: the spec's tree of steps (`when`,
// `repeat` and `in` blocks around plain and assertion steps) flattened one
// decision at a time. The recording loop always handles the front item; a
// container puts its inner steps back at the front, in block order, ahead of
// everything already queued. Every step recorded under a `when` that held
// carries its guard, and every step of a `repeat` pass the pass marker, so
// that replay can check those conditions again.
//
// Contract: a queue belongs to one recording and is used on the caller's
// thread only. It never touches a driver: the loop evaluates a block's
// condition against the live application and hands the answer to the
// block's handler. Guard and loop numbers start at 1 in every queue and
// saturate instead of wrapping.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "flow/step.h"
#include "recorder/results.h"
#include "trace/step.h"

namespace vs::recorder {

// One item of work.
struct Queued {
  flow::FlowStep step;
  std::vector<trace::Guard> guards;      // of the enclosing `when` blocks, outermost first
  std::optional<trace::Repeat> repeat;   // the enclosing `repeat` pass, if any
  std::optional<uint32_t> loop_number;   // a `repeat` item after its first pass
  uint32_t passes = 0;                   // a `repeat` item: passes made
};

Queued queued(const flow::FlowStep& step, const std::vector<trace::Guard>& guards,
              const std::optional<trace::Repeat>& repeat);

// The guard of a `when` condition: "g" and the number zero-padded to four
// digits ("g0001"; readers take any id text, so older "g1" ids still load),
// the trimmed condition, the condition's element-state expectation with
// "timeout_ms" 0 and its ladder. None when the condition does not resolve to
// a text or visibility check of `app` (for example a comparison of two
// numbers).
std::optional<trace::Guard> guard_for(std::string_view app, std::string_view condition,
                                      uint64_t number);
// The pass marker of a `repeat` block, "l" and the number padded the same
// way ("l0001"): the guard's condition, expectation and ladder with the pass
// and bound. None when guard_for gives none.
std::optional<trace::Repeat> repeat_for(std::string_view app, std::string_view condition,
                                        uint64_t number, uint32_t max, uint32_t pass);

class StepQueue {
 public:
  // One item per top-level step, in spec order, without guards or marker.
  explicit StepQueue(const std::vector<flow::FlowStep>& steps);

  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }
  const Queued& front() const { return items_.front(); }
  // Removes and gives the front item. The queue must not be empty.
  Queued pop();

  // A `when` item whose condition `holds` (or not) on `app`: when it holds,
  // the block runs next under one more guard; otherwise it is skipped.
  void expand_when(const Queued& item, bool holds, std::string_view app);
  // A `repeat` item whose until-condition `holds` (or not) on `app`: a
  // holding condition ends the loop; otherwise one more pass is queued with
  // the item behind it, unless the bound is reached, which fails with
  // AssertionFailed.
  Result<void, RecordError> expand_repeat(const Queued& item, bool holds, std::string_view app);
  // An `in` item on a surface other than an agent's: the block runs next
  // with the item's guards and marker.
  void expand_in(const Queued& item);

 private:
  void push_block_front(std::vector<Queued> block);

  std::deque<Queued> items_;
  uint64_t guard_counter_ = 0;
  uint32_t loop_counter_ = 0;
};

}  // namespace vs::recorder
