// The signal that is ending the process, for the work that must notice it.
//
// The command line's interrupt handler notes here the first of SIGINT,
// SIGTERM and SIGHUP that reaches the program, before it ends the process.
// Work that keeps records of what it did (a replay, a suite run) reads it to
// stop where it is and write what it has; lower layers read it to start no
// new child process and to end an HTTP transfer that waits.
//
// A command that writes its records when it is ended says so for its
// duration with a RecordsOnEndSignal: the handler then lets it return, for
// a bounded time, before it ends the process. Without one the handler ends
// the process at once.
//
// Nothing here is ever set in a process that installed no handler (the
// Python module), so its readers see 0 there.
//
// Threads: every function is safe from any thread; note_end_signal and
// end_signal are also async-signal-safe (one lock-free atomic each).
#pragma once

#include <string>

namespace vs {

// The signal ending the process, or 0 while none has arrived.
int end_signal();

// Notes `sig` as the signal ending the process; the first one noted stays.
void note_end_signal(int sig) noexcept;

// "SIGINT", "SIGTERM", "SIGHUP", or "signal N" for any other number.
std::string signal_name(int sig);

// What a run stopped by the end signal reports: "interrupted by SIGINT".
std::string interrupted_text(int sig);

// While one lives, a command is writing records it wants kept if the
// process is ended: the interrupt handler waits (a bounded time) for the
// command to return. Instances nest and may live on any thread.
class RecordsOnEndSignal {
 public:
  RecordsOnEndSignal();
  ~RecordsOnEndSignal();
  RecordsOnEndSignal(const RecordsOnEndSignal&) = delete;
  RecordsOnEndSignal& operator=(const RecordsOnEndSignal&) = delete;
};

// Whether a RecordsOnEndSignal lives now.
bool records_on_end_signal();

}  // namespace vs
