#include "web/page_events.h"

namespace vs::web {

namespace {

std::string str_of(const json::Value* v, std::string_view key) {
  if (!v) return {};
  const json::Value* m = v->get(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

// Requests this old or older no longer count as in flight.
constexpr std::chrono::seconds kStaleRequest{5};

// "scheme://host:port" of an address; the whole of it when it has no "//".
std::string_view origin_of(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  return url.substr(0, url.find_first_of("/?#", scheme + 3));
}

// The resource types (Network.requestWillBeSent's "type") of what a
// document names for its looks or sends on the side, which no step waits
// for. (Media is not tracked at all.)
constexpr std::string_view kSideResources[] = {"Image",    "Font", "Stylesheet", "TextTrack",
                                               "Manifest", "Ping", "Prefetch",   "CSPViolationReport"};

// Whether a request is a side resource, or a script another origin than
// the document's serves (analytics, a tag manager): neither builds what a
// step acts on. The page's own scripts, its fetches and documents do.
bool is_side_request(std::string_view type, const json::Value& params) {
  for (std::string_view side : kSideResources)
    if (type == side) return true;
  if (type == "Script") {
    const std::string url = str_of(params.get("request"), "url");
    const std::string document = str_of(&params, "documentURL");
    return !document.empty() && origin_of(url) != origin_of(document);
  }
  return false;
}

// The frame a Page.frame* event is about.
std::string frame_of(const cdp::Event& ev) {
  if (ev.method == "Page.frameNavigated") return str_of(ev.params.get("frame"), "id");
  return str_of(&ev.params, "frameId");
}

}  // namespace

void NetworkActivity::on_event(const cdp::Event& ev, Instant now) {
  if (ev.method == "Network.requestWillBeSent") {
    std::string type = str_of(&ev.params, "type");
    if (type == "Media" || type == "EventSource" || type == "WebSocket") return;
    std::string id = str_of(&ev.params, "requestId");
    const bool main_document =
        type == "Document" && !main_frame_.empty() && str_of(&ev.params, "frameId") == main_frame_;
    MutexLock lk(mu_);
    in_flight_[id] = Request{now, !is_side_request(type, ev.params)};
    if (main_document) {
      // Another document is on its way: the page is loading until it is
      // ready, or until the request fails with no document committed.
      if (!pending_document_) {
        loading_before_ = loading_;
        ready_before_ = ready_at_;
      }
      pending_document_ = id;
      loading_ = true;
      ready_at_.reset();
    }
  } else if (ev.method == "Network.loadingFinished" || ev.method == "Network.loadingFailed") {
    std::string id = str_of(&ev.params, "requestId");
    MutexLock lk(mu_);
    if (auto it = in_flight_.find(id); it != in_flight_.end()) {
      if (it->second.blocking) last_blocking_finished_ = now;
      in_flight_.erase(it);
      last_finished_ = now;
    }
    if (ev.method == "Network.loadingFailed" && pending_document_ == id) {
      // Nothing committed (an aborted navigation, a download, an answer
      // with no content): the page stays as it was.
      pending_document_.reset();
      loading_ = loading_before_;
      ready_at_ = ready_before_;
    }
  } else if (ev.method == "Inspector.targetCrashed") {
    MutexLock lk(mu_);
    loading_ = false;
    requested_at_.reset();
    ready_at_.reset();
    pending_document_.reset();
  } else if (ev.method == "Page.domContentEventFired") {
    // The main frame's document is ready; while another is on its way, it
    // is the one the page stays on should that one commit nothing.
    MutexLock lk(mu_);
    (pending_document_ ? ready_before_ : ready_at_) = now;
  } else if (ev.method.starts_with("Page.frame") && !main_frame_.empty() && frame_of(ev) == main_frame_) {
    MutexLock lk(mu_);
    if (ev.method == "Page.frameRequestedNavigation") {
      requested_at_ = now;
    } else if (ev.method == "Page.frameStartedLoading") {
      loading_ = true;
      requested_at_.reset();
      if (!pending_document_) ready_at_.reset();
    } else if (ev.method == "Page.frameNavigated") {
      // The new document has committed; it is ready once its
      // DOMContentLoaded comes.
      pending_document_.reset();
      loading_ = true;
      ready_at_.reset();
    } else if (ev.method == "Page.frameStoppedLoading") {
      loading_ = false;
      requested_at_.reset();
      ready_at_.reset();
      pending_document_.reset();
    }
  }
}

bool NetworkActivity::idle_at(Instant now) {
  MutexLock lk(mu_);
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    if (it->second.sent <= now && now - it->second.sent >= counts_for(it->second))
      it = in_flight_.erase(it);
    else
      ++it;
  }
  return in_flight_.empty();
}

std::chrono::milliseconds NetworkActivity::counts_for(const Request& request) {
  return request.blocking ? kStaleRequest : cdp::kLoadGrace;
}

bool NetworkActivity::blocking_quiet_locked(Instant now) const {
  for (const auto& [id, request] : in_flight_)
    if (request.blocking && (request.sent > now || now - request.sent < counts_for(request))) return false;
  return !last_blocking_finished_ || now - *last_blocking_finished_ >= cdp::kLoadGrace;
}

bool NetworkActivity::blocking_quiet_at(Instant now) const {
  MutexLock lk(mu_);
  return blocking_quiet_locked(now);
}

bool NetworkActivity::ready_early_locked(Instant now) const {
  return ready_at_ && now - *ready_at_ >= cdp::kLoadGrace && blocking_quiet_locked(now);
}

bool NetworkActivity::ready_early_at(Instant now) const {
  MutexLock lk(mu_);
  return ready_early_locked(now);
}

bool NetworkActivity::navigating_at(Instant now) const {
  MutexLock lk(mu_);
  const bool loading = loading_ && !ready_early_locked(now);
  return loading || (requested_at_ && now < *requested_at_ + kRequestedNavigation);
}

bool NetworkActivity::quiet_since(Instant since, Instant now, std::chrono::milliseconds calm) {
  if (!idle_at(now)) {
    MutexLock lk(mu_);
    for (const auto& [id, request] : in_flight_)
      if (request.sent >= since) return false;
  }
  MutexLock lk(mu_);
  return !last_finished_ || *last_finished_ < since || now - *last_finished_ >= calm;
}

size_t NetworkActivity::in_flight_count() const {
  MutexLock lk(mu_);
  return in_flight_.size();
}

void ConsoleLines::push(std::string line) {
  MutexLock lk(mu_);
  while (lines_.size() >= kCapacity) lines_.pop_front();
  lines_.push_back(std::move(line));
}

std::vector<std::string> ConsoleLines::snapshot() const {
  MutexLock lk(mu_);
  return {lines_.begin(), lines_.end()};
}

std::optional<std::string> console_line(const cdp::Event& ev) {
  if (ev.method == "Log.entryAdded") {
    const json::Value* entry = ev.params.get("entry");
    std::string level = str_of(entry, "level");
    std::string word = level == "verbose"   ? "Verbose"
                       : level == "info"    ? "Info"
                       : level == "warning" ? "Warning"
                       : level == "error"   ? "Error"
                                            : level;
    return "[" + word + "] " + str_of(entry, "text");
  }
  if (ev.method == "Runtime.exceptionThrown")
    return "[exception] " + str_of(ev.params.get("exceptionDetails"), "text");
  if (ev.method == "Runtime.consoleAPICalled") {
    // The page's own console calls arrive here, not through the Log
    // domain; they get the same "[Level] text" form, the arguments joined
    // with blanks.
    std::string type = str_of(&ev.params, "type");
    std::string word = type == "debug"                        ? "Verbose"
                       : type == "warning"                    ? "Warning"
                       : type == "error" || type == "assert" ? "Error"
                                                              : "Info";
    std::string text;
    if (const json::Value* args = ev.params.get("args"); args && args->is_array()) {
      for (const json::Value& a : args->as_array()) {
        if (!text.empty()) text += ' ';
        const json::Value* value = a.get("value");
        if (value && value->is_string())
          text += value->as_string();
        else if (value && !a.get("objectId"))
          text += json::write(*value);
        else if (std::string d = str_of(&a, "description"); !d.empty())
          text += d;
        else if (std::string u = str_of(&a, "unserializableValue"); !u.empty())
          text += u;
        else
          text += str_of(&a, "type");
      }
    }
    return "[" + word + "] " + text;
  }
  return std::nullopt;
}

cdp::EventListener network_listener(std::shared_ptr<NetworkActivity> network) {
  return [network](const cdp::Event& ev, const cdp::Tab&) {
    network->on_event(ev, std::chrono::steady_clock::now());
  };
}

cdp::EventListener console_listener(std::shared_ptr<ConsoleLines> console) {
  return [console](const cdp::Event& ev, const cdp::Tab&) {
    if (auto line = console_line(ev)) console->push(std::move(*line));
  };
}

cdp::EventListener dialog_listener(std::shared_ptr<SharedDialogs> dialogs) {
  return [dialogs](const cdp::Event& ev, const cdp::Tab& tab) {
    if (ev.method != "Page.javascriptDialogOpening") return;
    std::string kind = str_of(&ev.params, "type");
    std::string message = str_of(&ev.params, "message");
    std::optional<driver::DialogArm> arm;
    {
      MutexLock lk(dialogs->mu);
      arm = std::exchange(dialogs->state.armed, std::nullopt);
    }
    json::Object answer;
    if (!arm) {
      {
        MutexLock lk(dialogs->mu);
        dialogs->state.unexpected = driver::FiredDialog{kind, message, std::nullopt, false};
      }
      answer["accept"] = json::Value(false);
    } else {
      const bool accept = arm->disposition == trace::DialogDisposition::Accept;
      std::optional<std::string> reply = accept ? arm->reply : std::nullopt;
      {
        MutexLock lk(dialogs->mu);
        dialogs->state.fired = driver::FiredDialog{kind, message, reply, accept};
      }
      answer["accept"] = json::Value(accept);
      if (reply) answer["promptText"] = json::Value(*reply);
    }
    (void)tab.call("Page.handleJavaScriptDialog", json::Value(std::move(answer)));
  };
}

}  // namespace vs::web
