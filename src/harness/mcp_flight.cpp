/*
 * Maps each request id to its landing moment and tells, at each take-off, which other requests
 * were in flight. `land` stamps the entry but keeps it, because an arrival with an earlier moment
 * may still be logged. The next take-off that arrived after the landing drops it.
 */
#include "harness/mcp_flight.h"

namespace vs::harness::mcp {

FlightLog::Moment FlightLog::now() { return clock_.fetch_add(1) + 1; }

std::vector<uint64_t> FlightLog::take_off_locked(uint64_t id, Moment arrived) {
  ids_.erase(id);
  std::vector<uint64_t> beside;
  for (auto it = ids_.begin(); it != ids_.end();) {
    const std::optional<Moment>& landed = it->second;
    // With `arrived` 5, an id that landed at 7 was still flying and is listed; one that landed at
    // 3 is dropped.
    if (!landed || *landed > arrived) {
      beside.push_back(it->first);
      ++it;
    } else {
      // Landed before this arrival, so before every later one too.
      it = ids_.erase(it);
    }
  }
  ids_[id] = std::nullopt;
  return beside;
}

std::vector<uint64_t> FlightLog::take_off(uint64_t id, Moment arrived) {
  MutexLock lock(mu_);
  return take_off_locked(id, arrived);
}

std::vector<uint64_t> FlightLog::take_off(uint64_t id) {
  MutexLock lock(mu_);
  return take_off_locked(id, now());
}

void FlightLog::land(uint64_t id) {
  MutexLock lock(mu_);
  auto it = ids_.find(id);
  if (it != ids_.end() && !it->second) it->second = now();
}

void FlightLog::forget(uint64_t id) {
  MutexLock lock(mu_);
  ids_.erase(id);
}

size_t FlightLog::flying() const {
  MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [_, landed] : ids_)
    if (!landed) ++n;
  return n;
}

}  // namespace vs::harness::mcp
