// What a loopback listener of the harness (the model-API proxy, the HTTP
// MCP stand-in) does after a failed accept, and the pauses it takes: one
// table of accept failures for both.
//
// A listener never ends on a transient failure: an empty queue is polled
// again, a connection that went away before it was taken is skipped, and
// running out of descriptors or kernel memory makes it pause and try again
// while the waiting connections stay queued in the kernel. Only a listening
// socket that is itself unusable ends it.
//
// Threads: pure functions and constants.
#pragma once

#include <chrono>
#include <cstdint>

namespace vs::harness {

enum class AcceptFailure : uint8_t {
  Idle,       // no connection waiting: poll again after kAcceptPoll
  Gone,       // a connection failed while it waited: accept the next at once
  Exhausted,  // out of descriptors, kernel memory or threads: pause kExhaustedBackOff
  Broken,     // the listening socket is unusable: nothing will ever be accepted
};

// The failure an accept's errno stands for.
AcceptFailure classify_accept_failure(int error);

inline constexpr std::chrono::milliseconds kAcceptPoll{5};
// Long enough not to spin while resources are short, short enough that a
// waiting client hardly notices.
inline constexpr std::chrono::milliseconds kExhaustedBackOff{50};

}  // namespace vs::harness
