#include "harness/mcp_flight.h"

namespace vs::harness::mcp {

std::vector<uint64_t> FlightLog::flying(Clock::time_point now) {
  for (auto it = landed_.begin(); it != landed_.end();) {
    if (now - it->second > grace_) {
      flying_.erase(it->first);
      it = landed_.erase(it);
    } else {
      ++it;
    }
  }
  return {flying_.begin(), flying_.end()};
}

std::vector<uint64_t> FlightLog::take_off(uint64_t id, Clock::time_point now) {
  forget(id);
  std::vector<uint64_t> beside = flying(now);
  flying_.insert(id);
  return beside;
}

void FlightLog::land(uint64_t id, Clock::time_point now) {
  if (flying_.count(id) != 0) landed_[id] = now;
}

void FlightLog::forget(uint64_t id) {
  flying_.erase(id);
  landed_.erase(id);
}

}  // namespace vs::harness::mcp
