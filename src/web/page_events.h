// What the web driver learns from its tab's events while a page runs:
// requests in flight, console lines, and the JavaScript dialogs it answers.
// The listeners run on the DevTools client's event thread; each structure
// has its own lock, held only for a few statements, a leaf: no other lock
// is taken while it is held.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "driver/records.h"
#include "web/cdp.h"

namespace vs::web {

// Requests the tab has sent and not yet finished, by request id.
class NetworkActivity {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // Network.requestWillBeSent stores the request (not media, event streams
  // or web sockets); Network.loadingFinished and Network.loadingFailed
  // remove it.
  void on_event(const cdp::Event& ev, Instant now);
  // Drops requests 5 seconds old or older, then answers whether none is
  // left.
  bool idle_at(Instant now);
  size_t in_flight_count() const;

 private:
  mutable Mutex mu_;
  std::map<std::string, Instant> in_flight_ GUARDED_BY(mu_);
};

// The page's console lines, oldest first, at most 100.
class ConsoleLines {
 public:
  static constexpr size_t kCapacity = 100;
  void push(std::string line);
  std::vector<std::string> snapshot() const;

 private:
  mutable Mutex mu_;
  std::deque<std::string> lines_ GUARDED_BY(mu_);
};

// The console line an event makes: "[Level] text" for Log.entryAdded and
// for the page's console calls (Runtime.consoleAPICalled: debug is
// Verbose, warning Warning, error and assert Error, the rest Info; the
// arguments joined with blanks), "[exception] text" for
// Runtime.exceptionThrown; none for other events.
std::optional<std::string> console_line(const cdp::Event& ev);

struct DialogState {
  std::optional<driver::FiredDialog> fired;
  std::optional<driver::FiredDialog> unexpected;
  std::optional<driver::DialogArm> armed;
};

// The dialog slots shared by the driver and its dialog listener.
struct SharedDialogs {
  Mutex mu;
  DialogState state GUARDED_BY(mu);
};

cdp::EventListener network_listener(std::shared_ptr<NetworkActivity> network);
cdp::EventListener console_listener(std::shared_ptr<ConsoleLines> console);
// Answers every Page.javascriptDialogOpening: as armed (and records it as
// fired), or, with nothing armed, by dismissing it and recording it as
// unexpected. The record is written before the answer is sent.
cdp::EventListener dialog_listener(std::shared_ptr<SharedDialogs> dialogs);

}  // namespace vs::web
