/*
 * Keeps a per-thread deadline that nested scopes can only tighten, and caps waits by the time
 * left.
 */
#include "base/deadline_scope.h"

#include <algorithm>

namespace vs {

namespace {

thread_local std::optional<DeadlineScope::Clock::time_point> current_deadline;

}  // namespace

DeadlineScope::DeadlineScope(Clock::time_point deadline) : outer_(current_deadline) {
  current_deadline = outer_ ? std::min(*outer_, deadline) : deadline;
}

// Scopes must end in reverse order of creation, or a stale deadline is restored.
DeadlineScope::~DeadlineScope() { current_deadline = outer_; }

std::optional<DeadlineScope::Clock::time_point> DeadlineScope::current() { return current_deadline; }

std::chrono::milliseconds bounded_wait(std::chrono::milliseconds limit) {
  if (!current_deadline) return limit;
  const auto now = DeadlineScope::Clock::now();
  std::chrono::milliseconds left{0};
  if (*current_deadline > now)
    left = std::chrono::ceil<std::chrono::milliseconds>(*current_deadline - now);
  // Once the deadline has passed, left is 0 and kLeastBoundedWait applies, unless limit is
  // smaller.
  return std::min(limit, std::max(left, kLeastBoundedWait));
}

}  // namespace vs
