// Inside the DevTools client: event dispatch of one browser connection.
// It holds the registered event waits, the browser-level listeners, and per
// attached session the listeners, the request interceptor and a weak
// handle to the session's tab; it feeds every event to the waits that want
// it and queues it for the event thread, which calls the listeners and the
// interceptor one event at a time in arrival order. Only the client's own
// .cpp files include this.
//
// Threads: the reader thread offers events; the event thread runs `run`;
// any thread registers, removes and waits. No caller code (a wait's match
// predicate, a listener, an interceptor) runs under a lock of the
// dispatcher: predicates run on the reader thread after the lock is
// released, listeners and interceptors on the event thread.
//
// Lock order: `mu_` (waits, listeners, sessions) and `queue_mu_` (the event
// thread's queue) are never held together, and neither is held while
// another lock of the client is taken.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "web/cdp.h"

namespace vs::cdp {

// A registered event wait. `got` and `closed` change only under the
// dispatcher's lock.
struct WaitSlot {
  std::string session_id;
  std::string method;
  std::function<bool(const Event&)> match;
  std::deque<Event> got;
  bool closed = false;
};

class Dispatch {
 public:
  // What the event thread does with a paused request of a session: answer
  // it through its interceptor (none: continue it unchanged).
  using PausedHandler =
      std::function<void(const Event& paused, const std::shared_ptr<Interceptor>& interceptor)>;

  ListenerId add_browser_listener(std::function<void(const Event&)> listener);
  void remove_browser_listener(ListenerId id);

  // A session the client attached, with its tab for the listeners' calls.
  // Listeners and interceptors of a session that is not open are dropped.
  void open_session(const std::string& session_id, std::weak_ptr<TabCore> tab);
  // Drops the session's listeners and interceptor.
  void end_session(const std::string& session_id);
  ListenerId add_listener(const std::string& session_id, EventListener listener);
  void remove_listener(const std::string& session_id, ListenerId id);
  void set_interceptor(const std::string& session_id, Interceptor interceptor);

  // Registers a wait for `method` on `session_id` (empty: browser-level);
  // a wait registered after the connection closed is closed at once.
  std::shared_ptr<WaitSlot> expect(std::string session_id, std::string method,
                                   std::function<bool(const Event&)> match);
  void forget(const std::shared_ptr<WaitSlot>& slot);
  // The slot's first event; `TimedOut` when none came within `limit`,
  // `Closed` when the connection went first.
  CdpResult<Event> wait(const std::shared_ptr<WaitSlot>& slot, Millis limit);

  // One event from the reader: to every wait on its session and method
  // whose predicate accepts it (a throwing predicate does not), and to the
  // event thread when anyone listens (a paused request always goes).
  void offer(Event ev);
  // The connection has gone: every wait ends.
  void close();

  // The event thread's body, until `stop`: browser-level events to the
  // browser listeners, a session's events to its listeners (with a handle
  // to its tab, while the tab is alive), paused requests to `paused`. A
  // throwing listener does not stop it.
  void run(const PausedHandler& paused);
  void stop();

 private:
  struct SessionListeners {
    std::weak_ptr<TabCore> tab;
    std::vector<std::pair<ListenerId, std::shared_ptr<EventListener>>> listeners;
    std::shared_ptr<Interceptor> interceptor;
  };

  Mutex mu_;
  CondVar cv_;  // waits
  bool closed_ GUARDED_BY(mu_) = false;
  ListenerId next_listener_ GUARDED_BY(mu_) = 1;
  std::vector<std::shared_ptr<WaitSlot>> waits_ GUARDED_BY(mu_);
  std::vector<std::pair<ListenerId, std::shared_ptr<std::function<void(const Event&)>>>>
      browser_listeners_ GUARDED_BY(mu_);
  std::map<std::string, SessionListeners> sessions_ GUARDED_BY(mu_);

  Mutex queue_mu_;
  CondVar queue_cv_;
  std::deque<std::shared_ptr<Event>> queue_ GUARDED_BY(queue_mu_);
  bool stopped_ GUARDED_BY(queue_mu_) = false;
};

}  // namespace vs::cdp
