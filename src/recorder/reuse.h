// Reusing the steps of an earlier trace: the cursor that groups the earlier
// steps by the spec step that produced them, and the reading of one trace
// step back into the action it was encoded from.
//
// `decode_step` is a partial inverse of `step_for`: it gives an action only
// when the step can be performed again exactly enough, and none otherwise
// (the spec step is then authored afresh; a refusal is never an error).
//
// Contract: pure functions and plain values; any thread. The cursor owns
// copies of the steps and only moves forward.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/json.h"
#include "grammar/resolved.h"
#include "trace/step.h"

namespace vs::recorder {

struct ReuseGroup {
  std::string intent;
  std::vector<trace::Step> steps;  // at least one
};

class ReuseCursor {
 public:
  // Consecutive steps with the same intent form one group, unless they
  // were recorded under another guard set or another repeat pass, or one
  // repeats the other exactly: those came from different spec steps that
  // read alike, and two spec steps are never merged.
  explicit ReuseCursor(const std::vector<trace::Step>& old_steps);

  const std::vector<ReuseGroup>& groups() const { return groups_; }
  size_t position() const { return position_; }
  uint64_t reused() const { return reused_; }

  // The index of the first group at or after the position whose intent
  // equals `intent` byte for byte.
  std::optional<size_t> find(std::string_view intent) const;
  // Takes group `index`: the position moves past it and its steps count
  // as reused.
  void take(size_t index);
  // Takes the first `count` steps of group `index`; fewer than the group
  // holds leaves the rest as that group, the position on it (they belong
  // to the next spec step that reads alike).
  void take(size_t index, size_t count);

 private:
  std::vector<ReuseGroup> groups_;
  size_t position_ = 0;
  uint64_t reused_ = 0;
};

// The element address of a ladder's first rung (behind a leading
// accessibility rung, which holds no address): its "css", else its
// "automation_id" or "id", else (text-anchor rungs only) its "text";
// wrapped in an ordinal when the rung holds a non-negative "nth".
std::optional<grammar::Target> target_from_selector(const std::vector<trace::Selector>& ladder);

// The declared dialog under "dialog", when it reads.
std::optional<trace::Dialog> dialog_from_params(const json::Object* params);

// The action a trace step was encoded from, when it can be rebuilt.
std::optional<grammar::ResolvedAction> decode_step(const trace::Step& step);

}  // namespace vs::recorder
