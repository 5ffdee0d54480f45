// Which requests a recording MCP stand-in had in flight together. A request
// is in flight from the moment it reached the stand-in (read whole) until
// its answer is handed to the agent; two requests were in flight together
// when each reached the stand-in before the other's answer was handed over.
// Moments are counted on the log's own clock (`now`), one ordering for all
// threads: an arrival is stamped once the request has been read, a landing
// just before the answer is written. An agent that sends a request only
// once it has another's answer therefore never has the two in flight
// together, however quickly the one follows the other.
//
// Threads: thread-safe. `now` takes no lock; the log's own lock is held
// only inside its calls and never while taking another, so callers may
// hold their own locks around them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "base/mutex.h"

namespace vs::harness::mcp {

class FlightLog {
 public:
  using Moment = uint64_t;

  // A moment on the log's clock, later than every moment taken before.
  Moment now();
  // `id`, which reached the stand-in at `arrived`, takes off: the ids in
  // flight at that moment (taken off before, and not landed before it), in
  // ascending order; `id` is in flight from now on. Every caller gives its
  // arrivals in the order of their moments (one reader thread); callers on
  // several threads use the form below.
  std::vector<uint64_t> take_off(uint64_t id, Moment arrived) EXCLUDES(mu_);
  // As above, arrived now: the moment is taken under the log's lock, so
  // arrivals from several threads stay in order.
  std::vector<uint64_t> take_off(uint64_t id) EXCLUDES(mu_);
  // The answer to `id` is about to be handed to the agent. Landing twice,
  // or an id never taken off, changes nothing.
  void land(uint64_t id) EXCLUDES(mu_);
  // `id` will never be answered (another request took its place): it is
  // in flight no more, and was never beside anything that comes later.
  void forget(uint64_t id) EXCLUDES(mu_);
  // How many requests are in flight now (taken off, not landed).
  size_t flying() const EXCLUDES(mu_);

 private:
  std::vector<uint64_t> take_off_locked(uint64_t id, Moment arrived) REQUIRES(mu_);

  std::atomic<Moment> clock_{0};
  mutable Mutex mu_;
  // id -> when it landed (none: in flight). A landed id stays only while a
  // later arrival could still come before its landing.
  std::map<uint64_t, std::optional<Moment>> ids_ GUARDED_BY(mu_);
};

}  // namespace vs::harness::mcp
