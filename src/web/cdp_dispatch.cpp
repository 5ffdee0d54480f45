// Event dispatch of one DevTools connection: waits, listeners, request
// interceptors and the event thread.
#include "web/cdp_dispatch.h"

#include <algorithm>

#include "web/cdp_internal.h"

namespace vs::cdp {

namespace {
constexpr Millis kIdleSlice{1000};
}  // namespace

// Ids come from the one counter that `add_listener` also uses, so a browser listener and a session
// listener never share a number. The callback sits behind a `shared_ptr` so that `run` can copy
// the pointer under the lock and call it after release.
ListenerId Dispatch::add_browser_listener(std::function<void(const Event&)> listener) {
  MutexLock lk(mu_);
  ListenerId id = next_listener_++;
  browser_listeners_.emplace_back(
      id, std::make_shared<std::function<void(const Event&)>>(std::move(listener)));
  return id;
}

// An unknown id changes nothing. If `run` has already copied its list for the current event, the
// removed listener can still be called for that event.
void Dispatch::remove_browser_listener(ListenerId id) {
  MutexLock lk(mu_);
  auto& ls = browser_listeners_;
  ls.erase(std::remove_if(ls.begin(), ls.end(), [&](auto& p) { return p.first == id; }), ls.end());
}

void Dispatch::open_session(const std::string& session_id, std::weak_ptr<TabCore> tab) {
  MutexLock lk(mu_);
  // Opening an id that is already present replaces only its tab; its listeners and interceptor
  // stay.
  sessions_[session_id].tab = std::move(tab);
}

void Dispatch::end_session(const std::string& session_id) {
  MutexLock lk(mu_);
  sessions_.erase(session_id);
}

ListenerId Dispatch::add_listener(const std::string& session_id, EventListener listener) {
  MutexLock lk(mu_);
  ListenerId id = next_listener_++;
  if (auto it = sessions_.find(session_id); it != sessions_.end())
    it->second.listeners.emplace_back(id, std::make_shared<EventListener>(std::move(listener)));
  // The id is used up and returned even when the session is not open; removing it later does
  // nothing.
  return id;
}

void Dispatch::remove_listener(const std::string& session_id, ListenerId id) {
  MutexLock lk(mu_);
  if (auto it = sessions_.find(session_id); it != sessions_.end()) {
    auto& ls = it->second.listeners;
    ls.erase(std::remove_if(ls.begin(), ls.end(), [&](auto& p) { return p.first == id; }),
             ls.end());
  }
}

void Dispatch::set_interceptor(const std::string& session_id, Interceptor interceptor) {
  MutexLock lk(mu_);
  // Swaps the pointer rather than the object behind it, so a request already being answered keeps
  // the interceptor it started with.
  if (auto it = sessions_.find(session_id); it != sessions_.end())
    it->second.interceptor = std::make_shared<Interceptor>(std::move(interceptor));
}

std::shared_ptr<WaitSlot> Dispatch::expect(std::string session_id, std::string method,
                                           std::function<bool(const Event&)> match) {
  auto slot = std::make_shared<WaitSlot>();
  slot->session_id = std::move(session_id);
  slot->method = std::move(method);
  slot->match = std::move(match);
  MutexLock lk(mu_);
  // Checking `closed_` and joining `waits_` under one lock leaves no gap for `close`: it either
  // finds this slot in the list or has already set the flag.
  if (closed_) slot->closed = true;
  waits_.push_back(slot);
  return slot;
}

// `wait` leaves its slot registered, so matching events keep collecting in `got` until this is
// called.
void Dispatch::forget(const std::shared_ptr<WaitSlot>& slot) {
  MutexLock lk(mu_);
  waits_.erase(std::remove(waits_.begin(), waits_.end(), slot), waits_.end());
}

CdpResult<Event> Dispatch::wait(const std::shared_ptr<WaitSlot>& slot, Millis limit) {
  const auto deadline = deadline_after(limit);
  MutexLock lk(mu_);
  // All waits share `cv_`, so a wake-up may be meant for another slot; the loop checks its own
  // slot again, against a deadline fixed once so that such wake-ups do not extend the limit.
  while (slot->got.empty() && !slot->closed && cv_.wait_until(mu_, deadline)) {
  }
  // Tested before `closed`, so an event that arrived ahead of the close is still returned, and
  // with two stored events two calls succeed before the third reports the close.
  if (!slot->got.empty()) {
    Event ev = std::move(slot->got.front());
    slot->got.pop_front();
    return ev;
  }
  if (slot->closed) return err(CdpError::closed());
  return err(CdpError::timed_out());
}

void Dispatch::offer(Event ev) {
  // The waits that could want the event are picked under the lock; their
  // predicates run after it is released, so a predicate that blocks or
  // calls back into the client holds up nobody else.
  std::vector<std::shared_ptr<WaitSlot>> candidates;
  bool deliver = false;
  {
    MutexLock lk(mu_);
    for (const auto& w : waits_)
      if (w->session_id == ev.session_id && w->method == ev.method) candidates.push_back(w);
    if (ev.session_id.empty()) {
      deliver = !browser_listeners_.empty();
    } else {
      auto it = sessions_.find(ev.session_id);
      // A paused request is queued even with no listener or session entry, because the browser
      // holds it until it gets an answer.
      deliver = (it != sessions_.end() && !it->second.listeners.empty()) ||
                ev.method == "Fetch.requestPaused";
    }
  }
  if (!candidates.empty()) {
    std::vector<std::shared_ptr<WaitSlot>> matched;
    for (auto& w : candidates) {
      bool wanted = false;
      try {
        // An empty predicate accepts every event of the slot's session and method.
        wanted = !w->match || w->match(ev);
      } catch (...) {
      }
      if (wanted) matched.push_back(std::move(w));
    }
    if (!matched.empty()) {
      {
        MutexLock lk(mu_);
        // Each slot gets its own copy, and `ev` must stay intact here because it is moved into the
        // queue further down.
        for (auto& w : matched) w->got.push_back(ev);
      }
      cv_.notify_all();
    }
  }
  if (deliver) {
    {
      MutexLock lk(queue_mu_);
      queue_.push_back(std::make_shared<Event>(std::move(ev)));
    }
    queue_cv_.notify_one();
  }
}

void Dispatch::close() {
  {
    MutexLock lk(mu_);
    closed_ = true;
    // Events already in `got` are kept. The event thread is not affected; `stop` ends that.
    for (auto& w : waits_) w->closed = true;
  }
  cv_.notify_all();
}

void Dispatch::stop() {
  {
    MutexLock lk(queue_mu_);
    stopped_ = true;
  }
  queue_cv_.notify_all();
}

void Dispatch::run(const PausedHandler& paused) {
  for (;;) {
    std::shared_ptr<Event> ev;
    {
      MutexLock lk(queue_mu_);
      // Idle until an event or the stop comes (both notify); the slice only
      // bounds each wait.
      while (!stopped_ && queue_.empty()) queue_cv_.wait_for(queue_mu_, kIdleSlice);
      // Checked before the queue, so events still queued at the stop are not dispatched.
      if (stopped_) return;
      ev = std::move(queue_.front());
      queue_.pop_front();
    }
    try {
      if (ev->session_id.empty()) {
        std::vector<std::shared_ptr<std::function<void(const Event&)>>> ls;
        {
          MutexLock lk(mu_);
          for (auto& [id, l] : browser_listeners_) ls.push_back(l);
        }
        for (auto& l : ls) {
          try {
            (*l)(*ev);
          } catch (...) {
          }
        }
        continue;
      }
      // Listeners are looked up now, not when the event was offered, so one added in between also
      // gets it.
      std::vector<std::shared_ptr<EventListener>> ls;
      std::shared_ptr<Interceptor> interceptor;
      std::weak_ptr<TabCore> weak_tab;
      {
        MutexLock lk(mu_);
        if (auto it = sessions_.find(ev->session_id); it != sessions_.end()) {
          for (auto& [id, l] : it->second.listeners) ls.push_back(l);
          interceptor = it->second.interceptor;
          weak_tab = it->second.tab;
        }
      }
      // Runs before the listeners, and with a null interceptor if the session has none or has
      // ended. If it throws, this event's listeners are skipped and the loop goes on.
      if (ev->method == "Fetch.requestPaused") paused(*ev, interceptor);
      if (ls.empty()) continue;
      // The strong reference passes into `tab`, which outlives the loop over the listeners; if the
      // tab is already gone, none of them is called.
      if (auto tc = weak_tab.lock()) {
        Tab tab = TabFactory::make(std::move(tc));
        for (auto& l : ls) {
          try {
            (*l)(*ev, tab);
          } catch (...) {
          }
        }
      }
    } catch (...) {
    }
  }
}

}  // namespace vs::cdp
