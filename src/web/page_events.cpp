#include "web/page_events.h"

namespace vs::web {

namespace {

std::string str_of(const json::Value* v, std::string_view key) {
  if (!v) return {};
  const json::Value* m = v->get(key);
  return m && m->is_string() ? m->as_string() : std::string();
}

}  // namespace

void NetworkActivity::on_event(const cdp::Event& ev, Instant now) {
  if (ev.method == "Network.requestWillBeSent") {
    std::string type = str_of(&ev.params, "type");
    if (type == "Media" || type == "EventSource" || type == "WebSocket") return;
    std::string id = str_of(&ev.params, "requestId");
    MutexLock lk(mu_);
    in_flight_[id] = now;
  } else if (ev.method == "Network.loadingFinished" || ev.method == "Network.loadingFailed") {
    std::string id = str_of(&ev.params, "requestId");
    MutexLock lk(mu_);
    if (in_flight_.erase(id) > 0) last_finished_ = now;
  } else if (ev.method == "Inspector.targetCrashed") {
    MutexLock lk(mu_);
    loading_ = false;
    requested_at_.reset();
  } else if (ev.method.starts_with("Page.frame") && !main_frame_.empty() &&
             str_of(&ev.params, "frameId") == main_frame_) {
    MutexLock lk(mu_);
    if (ev.method == "Page.frameRequestedNavigation") {
      requested_at_ = now;
    } else if (ev.method == "Page.frameStartedLoading") {
      loading_ = true;
      requested_at_.reset();
    } else if (ev.method == "Page.frameStoppedLoading") {
      loading_ = false;
      requested_at_.reset();
    }
  }
}

namespace {

// Requests this old or older no longer count as in flight.
constexpr std::chrono::seconds kStaleRequest{5};

}  // namespace

bool NetworkActivity::idle_at(Instant now) {
  MutexLock lk(mu_);
  for (auto it = in_flight_.begin(); it != in_flight_.end();) {
    if (it->second <= now && now - it->second >= kStaleRequest)
      it = in_flight_.erase(it);
    else
      ++it;
  }
  return in_flight_.empty();
}

bool NetworkActivity::navigating_at(Instant now) const {
  MutexLock lk(mu_);
  return loading_ || (requested_at_ && now < *requested_at_ + kRequestedNavigation);
}

bool NetworkActivity::quiet_since(Instant since, Instant now, std::chrono::milliseconds calm) {
  if (!idle_at(now)) {
    MutexLock lk(mu_);
    for (const auto& [id, sent] : in_flight_)
      if (sent >= since) return false;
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
