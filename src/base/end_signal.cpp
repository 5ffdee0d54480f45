/*
 * Keeps two process-wide atomics, the first signal noted and a count of live record keepers; free
 * functions read them and an RAII type moves the count.
 */
#include "base/end_signal.h"

#include <signal.h>

#include <atomic>

namespace vs {

namespace {

std::atomic<int> g_end_signal{0};
std::atomic<int> g_record_keepers{0};

static_assert(std::atomic<int>::is_always_lock_free, "the end signal is read from signal context");

}  // namespace

int end_signal() { return g_end_signal.load(); }

void note_end_signal(int sig) noexcept {
  // The exchange succeeds only while the stored value is 0, so once SIGINT is noted a later
  // SIGTERM changes nothing.
  int none = 0;
  g_end_signal.compare_exchange_strong(none, sig);
}

std::string signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(sig);
  }
}

std::string interrupted_text(int sig) { return "interrupted by " + signal_name(sig); }

RecordsOnEndSignal::RecordsOnEndSignal() { g_record_keepers.fetch_add(1); }
RecordsOnEndSignal::~RecordsOnEndSignal() { g_record_keepers.fetch_sub(1); }

bool records_on_end_signal() { return g_record_keepers.load() > 0; }

}  // namespace vs
