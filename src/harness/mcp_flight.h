// Which requests a recording MCP stand-in had in flight together. A request
// is in flight from the moment it arrives until the agent has taken its
// answer, and for a short grace after: an agent's requests sent together
// may reach the stand-in a moment apart (its client library sends one only
// once it has the other's answer, or the machine is busy), and the stand-in
// cannot tell that moment from a request the agent made after it had the
// answer, so it errs towards calls in flight together. What it records
// only loosens the order a replay holds the calls to, never the content.
//
// Threads: not thread-safe; each stand-in holds it under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace vs::harness::mcp {

inline constexpr std::chrono::milliseconds kFlightGrace{100};

class FlightLog {
 public:
  using Clock = std::chrono::steady_clock;
  explicit FlightLog(std::chrono::milliseconds grace = kFlightGrace) : grace_(grace) {}

  // The requests in flight now (landed within the grace included), in
  // ascending order of their ids.
  std::vector<uint64_t> flying(Clock::time_point now = Clock::now());
  // `id` arrives: the requests in flight beside it; it is in flight from now on.
  std::vector<uint64_t> take_off(uint64_t id, Clock::time_point now = Clock::now());
  // The agent has taken the answer to `id`; it stays in flight for the grace.
  void land(uint64_t id, Clock::time_point now = Clock::now());
  // `id` will never be answered (another request took its place): it is
  // in flight no more.
  void forget(uint64_t id);

 private:
  std::chrono::milliseconds grace_;
  std::set<uint64_t> flying_;
  std::map<uint64_t, Clock::time_point> landed_;  // id -> when it landed
};

}  // namespace vs::harness::mcp
