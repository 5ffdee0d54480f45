// Inside the DevTools client: what one browser connection knows of the
// browser's targets and of each attached session's navigation, kept from
// the protocol's events (Target.*, Page.frameNavigated,
// Page.navigatedWithinDocument, Page.lifecycleEvent,
// Inspector.targetCrashed, Inspector.targetReloadedAfterCrash), and the
// waits on that state. It sends nothing
// and calls no caller code. Only the client's own .cpp files include this.
//
// Threads: the reader thread applies events; any thread queries and waits.
// One mutex guards the state; waits run in slices of their own deadline
// and wake on every change and when the connection closes.
//
// Lock order: `mu_` is a leaf: no other lock is taken while it is held.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "web/cdp.h"

namespace vs::cdp {

class Targets {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // What one event changed for the attached sessions.
  struct Change {
    // Sessions it ended (a detach, or the destruction of their target):
    // nothing of theirs will be answered, and the caller drops their
    // listeners.
    std::vector<std::string> ended;
    // Sessions whose document it replaced (the main frame committed another
    // document) or ended (the page crashed).
    std::vector<std::string> left_document;
    // Sessions whose page's renderer it reported crashed: none of their
    // calls will be answered.
    std::vector<std::string> crashed;
  };
  // Applies one event.
  Change apply(const Event& ev);
  // The connection has gone: every wait ends.
  void close();
  bool closed() const;

  // The open page targets, in the order the browser announced them.
  std::vector<TargetInfo> pages() const;
  bool has_target(const std::string& target_id) const;
  // The first page target of a context this client did not create; waits
  // for one until `limit`. None when the limit passed or the connection
  // closed first (`closed()` tells which).
  std::optional<std::string> wait_for_first_page(Millis limit);
  void add_created_context(const std::string& context_id);
  void remove_created_context(const std::string& context_id);

  // A session attached by the client: its target, and its main frame as
  // Page.getFrameTree reports it (none when it reported none). The
  // document shown when attaching counts as loaded.
  void attached(const std::string& session_id, const std::string& target_id);
  void frame_tree(const std::string& session_id, const json::Value* main_frame);
  void forget_session(const std::string& session_id);
  // The session's document address, else the target's as the target list
  // has it.
  std::string url(const std::string& session_id, const std::string& target_id) const;
  // How often the session's page has left its document (another committed
  // in the main frame, or the page crashed) since it was attached; the
  // largest number for a session not tracked (ended).
  uint64_t documents_left(const std::string& session_id) const;
  // Whether the session's page's renderer crashed and no document has been
  // loaded since (a navigation or reload the browser accepted, or a new
  // document committed in the main frame).
  bool crashed(const std::string& session_id) const;

  // Navigation: what `navigate` and `reload` note before they send (the
  // current loader and the count of in-document navigations), and what
  // they expect after the browser answered.
  struct Mark {
    std::string loader;
    uint64_t same_document_count = 0;
  };
  Mark mark(const std::string& session_id) const;
  enum class Expect { None, Loader, NewDocument, SameDocument };
  void expect(const std::string& session_id, Expect kind, std::string loader, const Mark& before);

  // Waits until the expected navigation has loaded its document (the main
  // frame's load event; with `ready_counts`, also kLoadGrace after its
  // DOMContentLoaded), or with none expected until the current document
  // has; a navigation within the document counts at once. Only a document
  // committed after the expectation was set counts. Clears the expectation
  // when done. A page whose renderer crashed meanwhile ends the wait
  // (`Crashed`). The caller says `ready_counts` when it knows, from what it
  // sees of the page's requests, that nothing the page needs is still
  // loading.
  enum class Outcome { Done, Closed, Gone, Crashed, TimedOut };
  Outcome wait_navigated(const std::string& session_id, Millis limit, bool ready_counts = false);

 private:
  // What is kept of one attached session.
  struct Session {
    std::string target_id;
    std::string main_frame_id;
    std::string current_loader;
    std::string url;
    // Loaders whose document fired its load event, newest last (bounded).
    std::deque<std::string> loaded;
    // Loaders whose document fired DOMContentLoaded, with when, newest last
    // (bounded).
    std::deque<std::pair<std::string, Instant>> ready;
    // Navigations within the main frame's document so far.
    uint64_t same_document_count = 0;
    // Documents the page has left so far (`documents_left`).
    uint64_t documents_left = 0;
    // The renderer crashed and no document has been loaded since.
    bool crashed = false;
    // The navigation the tab waits for: a new document's loader, any new
    // document (a reload), or one more navigation within the document.
    Expect expect = Expect::None;
    std::string expect_loader;
    std::string expect_before;
    uint64_t expect_count = 0;

    // Whether the loader's document fired its load event.
    bool load_fired(const std::string& loader) const;
    // Whether it counts as loaded at `now`: its load event fired, or, with
    // `ready_counts`, its DOMContentLoaded at least kLoadGrace before.
    bool has_loaded(const std::string& loader, Instant now, bool ready_counts) const;
    // The first instant after `now` at which a ready document starts to
    // count as loaded, if one is still to come.
    std::optional<Instant> next_grace_end(Instant now) const;
  };

  // The first page target of a context this client did not create.
  std::optional<std::string> first_page() const REQUIRES(mu_);
  enum class Navigation { Waiting, Done, Closed, Gone, Crashed };
  Navigation navigation(const std::string& session_id, Instant now, bool ready_counts) const REQUIRES(mu_);

  mutable Mutex mu_;
  CondVar cv_;  // targets, sessions, closing
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<std::string, TargetInfo> targets_ GUARDED_BY(mu_);
  std::vector<std::string> target_order_ GUARDED_BY(mu_);
  std::vector<std::string> created_contexts_ GUARDED_BY(mu_);
  std::map<std::string, Session> sessions_ GUARDED_BY(mu_);
};

}  // namespace vs::cdp
