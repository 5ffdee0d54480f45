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
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "driver/records.h"
#include "web/cdp.h"

namespace vs::web {

// What the tab has under way: the requests it has sent and not yet
// finished, by request id, and whether its main frame is loading another
// document.
//
// What a step needs of a page is its document and what the page's own code
// builds it with, not every resource the document names. A request for an
// image, a font, a stylesheet, a text track, a manifest, a ping, a
// prefetch or a CSP report, or for a script of another origin than the
// document's, is a side request: it counts as in flight for at most
// cdp::kLoadGrace and never keeps a document from counting as loaded. The
// rest (the page's own scripts, its fetches, its documents) block: each
// counts up to 5 seconds. A document whose load event has not come counts
// as loaded early once it has been ready (DOMContentLoaded) for
// cdp::kLoadGrace, no blocking request is in flight and the last one
// finished at least cdp::kLoadGrace before, so a script loader that
// chains request, run, request has its moment between the links.
class NetworkActivity {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // How long a navigation the page asked for (Page.frameRequestedNavigation)
  // counts as under way before it starts loading; one that never does (a
  // leave-page question answered no) stops counting then.
  static constexpr std::chrono::milliseconds kRequestedNavigation{1000};

  // `main_frame` is the id of the tab's main frame (a page target's id);
  // frame events of other frames are not looked at.
  explicit NetworkActivity(std::string main_frame = {}) : main_frame_(std::move(main_frame)) {}

  // Network.requestWillBeSent stores the request (not media, event streams
  // or web sockets), and one for the main frame's document starts a
  // document loading; Network.loadingFinished and Network.loadingFailed
  // remove it (a failed document request of the main frame that committed
  // nothing leaves the page on the document it had). Of the main frame,
  // Page.frameRequestedNavigation notes a navigation asked for,
  // Page.frameStartedLoading a document loading, Page.frameNavigated a new
  // document committed, Page.domContentEventFired the document ready,
  // Page.frameStoppedLoading (and a crash) the end of all of them.
  void on_event(const cdp::Event& ev, Instant now);
  // Drops the requests that no longer count (side requests cdp::kLoadGrace
  // old or older, the rest 5 seconds), then answers whether none is left.
  bool idle_at(Instant now);
  size_t in_flight_count() const;
  // Whether the main frame is loading a document at `now` (and it does not
  // count as loaded early: `ready_early_at`), or was asked to navigate
  // less than kRequestedNavigation before.
  bool navigating_at(Instant now) const;
  // Whether no blocking request is in flight at `now` and the last one
  // finished at least cdp::kLoadGrace before (or none ever did).
  bool blocking_quiet_at(Instant now) const;
  // Whether the main frame's document, still waiting for its load event,
  // counts as loaded at `now`: ready at least cdp::kLoadGrace before and
  // `blocking_quiet_at`. False once the load has ended (the document is
  // loaded outright) and while another document is on its way.
  bool ready_early_at(Instant now) const;
  // Whether every request sent at or after `since` has finished (requests
  // that no longer count are dropped first, as `idle_at` does) and the
  // last of them finished at least `calm` before `now`, so the page has
  // had a moment to show what it brought.
  bool quiet_since(Instant since, Instant now, std::chrono::milliseconds calm);

 private:
  struct Request {
    Instant sent;
    // Not a side request (see above).
    bool blocking;
  };
  // How long a request counts as in flight.
  static std::chrono::milliseconds counts_for(const Request& request);
  bool blocking_quiet_locked(Instant now) const REQUIRES(mu_);
  bool ready_early_locked(Instant now) const REQUIRES(mu_);

  const std::string main_frame_;
  mutable Mutex mu_;
  std::map<std::string, Request> in_flight_ GUARDED_BY(mu_);
  // When the last request, and the last blocking one, finished.
  std::optional<Instant> last_finished_ GUARDED_BY(mu_);
  std::optional<Instant> last_blocking_finished_ GUARDED_BY(mu_);
  bool loading_ GUARDED_BY(mu_) = false;
  std::optional<Instant> requested_at_ GUARDED_BY(mu_);
  // When the main frame's current document became ready, while it loads.
  std::optional<Instant> ready_at_ GUARDED_BY(mu_);
  // The main frame's document request under way, not yet committed, and
  // the loading state of the document it would replace.
  std::optional<std::string> pending_document_ GUARDED_BY(mu_);
  bool loading_before_ GUARDED_BY(mu_) = false;
  std::optional<Instant> ready_before_ GUARDED_BY(mu_);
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
