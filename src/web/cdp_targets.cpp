// The targets and session navigation state of one DevTools connection.
#include "web/cdp_targets.h"

#include <algorithm>
#include <limits>

#include "web/cdp_transport.h"

namespace vs::cdp {

namespace {

// Loaders remembered per session as loaded.
constexpr size_t kLoadedMemory = 64;

TargetInfo parse_target_info(const json::Value* v) {
  TargetInfo t;
  t.target_id = str_or_empty(v, "targetId");
  t.type = str_or_empty(v, "type");
  t.url = str_or_empty(v, "url");
  t.title = str_or_empty(v, "title");
  t.browser_context_id = str_or_empty(v, "browserContextId");
  return t;
}

}  // namespace

bool Targets::Session::load_fired(const std::string& loader) const {
  return !loader.empty() && std::find(loaded.begin(), loaded.end(), loader) != loaded.end();
}

bool Targets::Session::has_loaded(const std::string& loader, Instant now, bool ready_counts) const {
  if (load_fired(loader)) return true;
  if (loader.empty() || !ready_counts) return false;
  for (const auto& [id, at] : ready)
    if (id == loader) return now - at >= kLoadGrace;
  return false;
}

std::optional<Targets::Instant> Targets::Session::next_grace_end(Instant now) const {
  std::optional<Instant> next;
  for (const auto& [id, at] : ready)
    if (const Instant end = at + kLoadGrace; end > now && !load_fired(id) && (!next || end < *next)) next = end;
  return next;
}

Targets::Change Targets::apply(const Event& ev) {
  Change change;
  std::vector<std::string>& ended = change.ended;
  {
    MutexLock lk(mu_);
    const json::Value& p = ev.params;
    if (ev.session_id.empty()) {
      if (ev.method == "Target.targetCreated" || ev.method == "Target.targetInfoChanged") {
        TargetInfo info = parse_target_info(p.get("targetInfo"));
        if (!info.target_id.empty()) {
          if (!targets_.count(info.target_id)) target_order_.push_back(info.target_id);
          targets_[info.target_id] = std::move(info);
        }
      } else if (ev.method == "Target.targetDestroyed") {
        std::string id = str_or_empty(&p, "targetId");
        targets_.erase(id);
        target_order_.erase(std::remove(target_order_.begin(), target_order_.end(), id),
                            target_order_.end());
        for (auto it = sessions_.begin(); it != sessions_.end();) {
          if (it->second.target_id == id) {
            ended.push_back(it->first);
            it = sessions_.erase(it);
          } else {
            ++it;
          }
        }
      } else if (ev.method == "Target.attachedToTarget") {
        std::string sid = str_or_empty(&p, "sessionId");
        TargetInfo info = parse_target_info(p.get("targetInfo"));
        if (!sid.empty()) {
          auto& st = sessions_[sid];
          st.target_id = info.target_id;
          if (st.main_frame_id.empty()) st.main_frame_id = info.target_id;
        }
      } else if (ev.method == "Target.detachedFromTarget") {
        std::string sid = str_or_empty(&p, "sessionId");
        sessions_.erase(sid);
        if (!sid.empty()) ended.push_back(std::move(sid));
      } else if (ev.method == "Target.targetCrashed") {
        std::string id = str_or_empty(&p, "targetId");
        for (auto& [sid, st] : sessions_) {
          if (st.target_id != id) continue;
          ++st.documents_left;
          change.left_document.push_back(sid);
        }
      } else {
        return change;
      }
    } else {
      auto it = sessions_.find(ev.session_id);
      if (it == sessions_.end()) return change;
      Session& st = it->second;
      if (ev.method == "Page.frameNavigated") {
        const json::Value* frame = p.get("frame");
        if (frame && !frame->get("parentId")) {
          st.main_frame_id = str_or_empty(frame, "id");
          st.current_loader = str_or_empty(frame, "loaderId");
          st.url = str_or_empty(frame, "url") + str_or_empty(frame, "urlFragment");
          ++st.documents_left;
          st.crashed = false;
          change.left_document.push_back(ev.session_id);
        }
      } else if (ev.method == "Inspector.targetCrashed") {
        // The crash is taken from the session's own report only: the
        // browser's (Target.targetCrashed) may come after a navigation
        // that already brought the page back.
        ++st.documents_left;
        st.crashed = true;
        change.left_document.push_back(ev.session_id);
        change.crashed.push_back(ev.session_id);
      } else if (ev.method == "Inspector.targetReloadedAfterCrash") {
        st.crashed = false;
      } else if (ev.method == "Page.navigatedWithinDocument") {
        if (str_or_empty(&p, "frameId") == st.main_frame_id) {
          st.url = str_or_empty(&p, "url");
          ++st.same_document_count;
        }
      } else if (ev.method == "Page.lifecycleEvent") {
        if (str_or_empty(&p, "frameId") == st.main_frame_id) {
          std::string name = str_or_empty(&p, "name");
          std::string loader = str_or_empty(&p, "loaderId");
          if (name == "init") {
            st.current_loader = loader;
          } else if (name == "load" && !st.load_fired(loader)) {
            st.loaded.push_back(loader);
            if (st.loaded.size() > kLoadedMemory) st.loaded.pop_front();
          } else if (name == "DOMContentLoaded" && !loader.empty()) {
            st.ready.emplace_back(loader, Clock::now());
            if (st.ready.size() > kLoadedMemory) st.ready.pop_front();
          }
        }
      } else {
        return change;
      }
    }
  }
  cv_.notify_all();
  return change;
}

void Targets::close() {
  {
    MutexLock lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool Targets::closed() const {
  MutexLock lk(mu_);
  return closed_;
}

std::vector<TargetInfo> Targets::pages() const {
  MutexLock lk(mu_);
  std::vector<TargetInfo> out;
  for (const auto& id : target_order_) {
    const TargetInfo& t = targets_.at(id);
    if (t.type == "page") out.push_back(t);
  }
  return out;
}

bool Targets::has_target(const std::string& target_id) const {
  MutexLock lk(mu_);
  return targets_.count(target_id) > 0;
}

std::optional<std::string> Targets::first_page() const {
  for (const auto& id : target_order_) {
    const TargetInfo& t = targets_.at(id);
    if (t.type == "page" && std::find(created_contexts_.begin(), created_contexts_.end(),
                                      t.browser_context_id) == created_contexts_.end())
      return id;
  }
  return std::nullopt;
}

std::optional<std::string> Targets::wait_for_first_page(Millis limit) {
  const auto deadline = deadline_after(limit);
  MutexLock lk(mu_);
  while (true) {
    if (closed_) return std::nullopt;
    if (auto found = first_page()) return found;
    if (!cv_.wait_until(mu_, deadline)) return closed_ ? std::nullopt : first_page();
  }
}

void Targets::add_created_context(const std::string& context_id) {
  MutexLock lk(mu_);
  created_contexts_.push_back(context_id);
}

void Targets::remove_created_context(const std::string& context_id) {
  MutexLock lk(mu_);
  created_contexts_.erase(
      std::remove(created_contexts_.begin(), created_contexts_.end(), context_id),
      created_contexts_.end());
}

void Targets::attached(const std::string& session_id, const std::string& target_id) {
  {
    MutexLock lk(mu_);
    auto& st = sessions_[session_id];
    st.target_id = target_id;
    if (st.main_frame_id.empty()) st.main_frame_id = target_id;
  }
  cv_.notify_all();
}

void Targets::frame_tree(const std::string& session_id, const json::Value* frame) {
  {
    MutexLock lk(mu_);
    auto& st = sessions_[session_id];
    if (frame) {
      st.main_frame_id = str_or_empty(frame, "id");
      if (st.current_loader.empty()) st.current_loader = str_or_empty(frame, "loaderId");
      if (st.url.empty()) st.url = str_or_empty(frame, "url");
    }
    // The document the tab shows when we attach counts as loaded.
    if (!st.load_fired(st.current_loader)) st.loaded.push_back(st.current_loader);
  }
  cv_.notify_all();
}

void Targets::forget_session(const std::string& session_id) {
  {
    MutexLock lk(mu_);
    sessions_.erase(session_id);
  }
  cv_.notify_all();
}

std::string Targets::url(const std::string& session_id, const std::string& target_id) const {
  MutexLock lk(mu_);
  if (auto it = sessions_.find(session_id); it != sessions_.end() && !it->second.url.empty())
    return it->second.url;
  if (auto it = targets_.find(target_id); it != targets_.end()) return it->second.url;
  return {};
}

uint64_t Targets::documents_left(const std::string& session_id) const {
  MutexLock lk(mu_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? std::numeric_limits<uint64_t>::max() : it->second.documents_left;
}

bool Targets::crashed(const std::string& session_id) const {
  MutexLock lk(mu_);
  auto it = sessions_.find(session_id);
  return it != sessions_.end() && it->second.crashed;
}

Targets::Mark Targets::mark(const std::string& session_id) const {
  MutexLock lk(mu_);
  Mark m;
  if (auto it = sessions_.find(session_id); it != sessions_.end()) {
    m.loader = it->second.current_loader;
    m.same_document_count = it->second.same_document_count;
  }
  return m;
}

void Targets::expect(const std::string& session_id, Expect kind, std::string loader,
                     const Mark& before) {
  {
    MutexLock lk(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return;
    Session& st = it->second;
    // The browser accepted a navigation or reload: it loads the page anew,
    // in a new renderer when the old one crashed.
    st.crashed = false;
    st.expect = kind;
    st.expect_loader = std::move(loader);
    st.expect_before = before.loader;
    st.expect_count = before.same_document_count;
  }
  cv_.notify_all();
}

Targets::Navigation Targets::navigation(const std::string& session_id, Instant now, bool ready_counts) const {
  if (closed_) return Navigation::Closed;
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return Navigation::Gone;
  const Session& st = it->second;
  if (st.crashed) return Navigation::Crashed;
  switch (st.expect) {
    case Expect::None:
      return st.current_loader.empty() || st.has_loaded(st.current_loader, now, ready_counts) ? Navigation::Done
                                                                               : Navigation::Waiting;
    case Expect::Loader:
      if (st.has_loaded(st.expect_loader, now, ready_counts)) return Navigation::Done;
      // Another navigation took over (a script redirect): its load counts.
      if (st.current_loader != st.expect_loader && st.current_loader != st.expect_before &&
          st.has_loaded(st.current_loader, now, ready_counts))
        return Navigation::Done;
      return Navigation::Waiting;
    case Expect::NewDocument:
      return st.current_loader != st.expect_before && st.has_loaded(st.current_loader, now, ready_counts)
                 ? Navigation::Done
                 : Navigation::Waiting;
    case Expect::SameDocument:
      return st.same_document_count > st.expect_count ? Navigation::Done : Navigation::Waiting;
  }
  return Navigation::Waiting;
}

Targets::Outcome Targets::wait_navigated(const std::string& session_id, Millis limit, bool ready_counts) {
  const auto deadline = deadline_after(limit);
  MutexLock lk(mu_);
  Navigation state = Navigation::Waiting;
  for (;;) {
    const Instant now = Clock::now();
    state = navigation(session_id, now, ready_counts);
    if (state != Navigation::Waiting || now >= deadline) break;
    // A ready document counts as loaded once its grace is over, which no
    // event announces: the wait wakes for it.
    Instant wake = deadline;
    if (auto it = sessions_.find(session_id); ready_counts && it != sessions_.end())
      if (auto end = it->second.next_grace_end(now); end && *end < wake) wake = *end;
    (void)cv_.wait_until(mu_, wake);
  }
  switch (state) {
    case Navigation::Done:
      sessions_[session_id].expect = Expect::None;
      return Outcome::Done;
    case Navigation::Closed:
      return Outcome::Closed;
    case Navigation::Gone:
      return Outcome::Gone;
    case Navigation::Crashed:
      return Outcome::Crashed;
    case Navigation::Waiting:
      break;
  }
  return Outcome::TimedOut;
}

}  // namespace vs::cdp
