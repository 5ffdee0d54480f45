// The deadline of the wait the calling thread is in. A wait that must end by
// an instant (a check polled until its time-out) opens a `DeadlineScope` for
// it; the blocking calls that honour the scope (the DevTools client's calls
// that the page itself answers) wait no longer than the time it has left, so
// one call to a page that does not answer cannot hold the wait far past its
// end. A call made when the deadline is near or past still gets
// `kLeastBoundedWait`, so a page that answers, if slowly (a large page whose
// scripts start up on a loaded machine, busy for seconds at a time), is
// still read, while one whose script never yields is named within a
// quarter of a minute rather than after call limit upon call limit.
//
// Threads: the scope belongs to the thread that opens it; other threads
// (workers, listeners) are not bounded by it. Scopes nest: the earliest
// deadline holds while an inner scope lives, and the outer one again after.
#pragma once

#include <chrono>
#include <optional>

namespace vs {

// The least time a call bounded by a scope may wait, however little the
// scope has left.
inline constexpr std::chrono::milliseconds kLeastBoundedWait{15000};

class DeadlineScope {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DeadlineScope(Clock::time_point deadline);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;

  // The deadline that holds on the calling thread now; none outside any
  // scope.
  static std::optional<Clock::time_point> current();

 private:
  std::optional<Clock::time_point> outer_;
};

// How long a call made now may wait when its own limit is `limit`: within a
// scope, the time the scope has left but at least kLeastBoundedWait, and
// never more than `limit`; outside any scope, `limit`.
std::chrono::milliseconds bounded_wait(std::chrono::milliseconds limit);

}  // namespace vs
