// The DevTools client: the connection, its reader and event threads, and
// the Browser and Tab handles.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/time.h"
#include "base/unicode.h"
#include "web/cdp_internal.h"

namespace vs::cdp {

namespace {

std::mutex& command_count_mutex() {
  static std::mutex mu;
  return mu;
}

std::map<std::string, std::uint64_t>& command_count_table() {
  static auto* table = new std::map<std::string, std::uint64_t>();
  return *table;
}

void count_commands(const std::vector<Command>& commands) {
  std::lock_guard lk(command_count_mutex());
  auto& table = command_count_table();
  for (const auto& c : commands) ++table[c.method];
}


// A message longer than this without its terminating NUL ends the
// connection instead of growing the buffer without bound.
constexpr size_t kMaxMessageBytes = size_t{512} << 20;
// Loaders remembered per tab as loaded.
constexpr size_t kLoadedMemory = 64;

const std::string* str_member(const json::Value* v, std::string_view key) {
  if (!v) return nullptr;
  const json::Value* m = v->get(key);
  return m && m->is_string() ? &m->as_string() : nullptr;
}

std::string str_or_empty(const json::Value* v, std::string_view key) {
  const std::string* s = str_member(v, key);
  return s ? *s : std::string();
}

TargetInfo parse_target_info(const json::Value* v) {
  TargetInfo t;
  t.target_id = str_or_empty(v, "targetId");
  t.type = str_or_empty(v, "type");
  t.url = str_or_empty(v, "url");
  t.title = str_or_empty(v, "title");
  t.browser_context_id = str_or_empty(v, "browserContextId");
  return t;
}

json::Value obj(std::initializer_list<std::pair<const std::string, json::Value>> members) {
  return json::Value(json::Object(members));
}

std::string temp_root(const std::optional<std::string>& temp_dir) {
  if (temp_dir && !temp_dir->empty()) return *temp_dir;
  return "/tmp";
}

std::string status_text(int status) {
  if (WIFEXITED(status)) return fmt("exit status {}", {std::to_string(WEXITSTATUS(status))});
  if (WIFSIGNALED(status)) return fmt("killed by signal {}", {std::to_string(WTERMSIG(status))});
  return "status " + std::to_string(status);
}

// The last few non-empty lines the browser wrote to standard error.
std::string stderr_tail(const std::string& path) {
  auto text = read_file(path);
  if (!text) return {};
  std::vector<std::string> lines;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!line.empty()) lines.push_back(lossy_utf8(line.substr(0, 300)));
    if (nl == std::string_view::npos) break;
    rest = rest.substr(nl + 1);
  }
  size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
  std::string out;
  for (size_t i = from; i < lines.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += lines[i];
  }
  return out;
}

// Profiles of engine processes that ended without shutting their browser
// down (the browser died with them, the directory stayed): removed once per
// process, by the pid in their name, only when that process is gone and the
// directory is ours.
void sweep_stale_profiles(const std::string& root) {
  static std::once_flag once;
  std::call_once(once, [&] {
    std::error_code ec;
    const std::string prefix = "vornstead-chromium-";
    for (const auto& entry : std::filesystem::directory_iterator(root, ec)) {
      std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) != 0) continue;
      std::string rest = name.substr(prefix.size());
      auto dash = rest.find('-');
      if (dash == std::string::npos || dash == 0) continue;
      pid_t pid = 0;
      bool digits = true;
      for (char ch : rest.substr(0, dash)) {
        if (ch < '0' || ch > '9')
          digits = false;
        else
          pid = pid * 10 + (ch - '0');
      }
      if (!digits || pid <= 0 || pid == ::getpid()) continue;
      if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
      struct stat st {};
      if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
          st.st_uid != ::geteuid())
        continue;
      std::error_code rm;
      std::filesystem::remove_all(entry.path(), rm);
    }
  });
}

}  // namespace

Clock::time_point deadline_after(Millis limit) {
  const auto now = Clock::now();
  if (limit.count() <= 0) return now;
  const auto room = std::chrono::duration_cast<Millis>(Clock::time_point::max() - now);
  return limit >= room ? Clock::time_point::max() : now + limit;
}

bool SessionState::has_loaded(const std::string& loader) const {
  return !loader.empty() && std::find(loaded.begin(), loaded.end(), loader) != loaded.end();
}

// ---------------------------------------------------------------- Conn

Conn::~Conn() {
  for (int fd : {write_fd, read_fd, wake_fd})
    if (fd >= 0) ::close(fd);
}

void Conn::mark_closed() {
  {
    std::lock_guard lk(mu);
    closed = true;
    for (auto& [id, p] : pending) {
      p->closed = true;
      p->done = true;
    }
    pending.clear();
    for (auto& w : waits) w->closed = true;
  }
  cv.notify_all();
}

namespace {

// The result of one answered call: its "result", or the protocol's error
// as "Method call error {code}: {message}" (with ": {data}" when given).
CdpResult<json::Value> answer_of(json::Value message) {
  if (const json::Value* e = message.get("error")) {
    std::string code = "0";
    if (const json::Value* c = e->get("code"); c && c->is_number()) {
      code = c->is_i64()   ? std::to_string(c->as_i64())
             : c->is_u64() ? std::to_string(c->as_u64())
                           : json::write(*c);
    }
    std::string text = str_or_empty(e, "message");
    if (std::string d = str_or_empty(e, "data"); !d.empty()) text += ": " + d;
    return err(CdpError::protocol(fmt("Method call error {}: {}", {code, text}),
                                  str_or_empty(e, "message")));
  }
  if (json::Value* r = const_cast<json::Value*>(message.get("result"))) return std::move(*r);
  return json::Value::object();
}

}  // namespace

CdpResult<json::Value> Conn::call(std::string_view method, json::Value params,
                                  const std::string& session_id, Millis timeout) {
  std::vector<Command> one;
  one.push_back(Command{std::string(method), std::move(params)});
  return std::move(call_batch(std::move(one), session_id, timeout).front());
}

std::vector<CdpResult<json::Value>> Conn::call_batch(std::vector<Command> commands,
                                                     const std::string& session_id,
                                                     Millis timeout) {
  const auto deadline = deadline_after(timeout);
  const size_t n = commands.size();
  std::vector<CdpResult<json::Value>> out;
  out.reserve(n);
  if (n == 0) return out;
  auto fail_all = [&](const CdpError& failure) {
    out.clear();
    for (size_t i = 0; i < n; ++i) out.push_back(err(failure));
    return std::move(out);
  };

  std::vector<std::shared_ptr<Pending>> slots(n);
  uint64_t first_id;
  {
    std::lock_guard lk(mu);
    if (closed) return fail_all(CdpError::closed());
    first_id = next_id;
    next_id += n;
    for (size_t i = 0; i < n; ++i) {
      slots[i] = std::make_shared<Pending>();
      pending[first_id + i] = slots[i];
    }
  }
  count_commands(commands);
  // One write for the whole batch: the browser reads the commands in the
  // order they stand here.
  std::string text;
  for (size_t i = 0; i < n; ++i) {
    json::Object msg;
    msg["id"] = json::Value(static_cast<unsigned long long>(first_id + i));
    msg["method"] = json::Value(commands[i].method);
    msg["params"] =
        commands[i].params.is_null() ? json::Value::object() : std::move(commands[i].params);
    if (!session_id.empty()) msg["sessionId"] = json::Value(session_id);
    text += json::write(json::Value(std::move(msg)));
    text.push_back('\0');
  }

  bool write_failed = false;
  bool broken = false;
  {
    std::unique_lock<std::timed_mutex> wl(write_mu, std::defer_lock);
    if (!wl.try_lock_until(deadline)) {
      write_failed = true;
    } else if (write_fd < 0) {
      write_failed = true;
      broken = true;
    } else if (auto w = write_all(write_fd, text, deadline); !w) {
      // Part of a message may have gone out: the stream cannot be trusted
      // any more, so the connection ends here.
      write_failed = true;
      broken = true;
      ::close(write_fd);
      write_fd = -1;
    }
  }
  if (write_failed) {
    if (broken) mark_closed();
    std::lock_guard lk(mu);
    for (size_t i = 0; i < n; ++i) pending.erase(first_id + i);
    return fail_all(closed ? CdpError::closed() : CdpError::timed_out());
  }

  std::vector<json::Value> messages(n);
  std::vector<std::optional<CdpError>> failures(n);
  {
    std::unique_lock lk(mu);
    cv.wait_until(lk, deadline, [&] {
      for (const auto& s : slots)
        if (!s->done) return false;
      return true;
    });
    for (size_t i = 0; i < n; ++i) {
      Pending& s = *slots[i];
      if (!s.done) {
        pending.erase(first_id + i);
        failures[i] = CdpError::timed_out();
      } else if (s.closed) {
        failures[i] = CdpError::closed();
      } else if (s.unreadable) {
        failures[i] = CdpError::protocol("unreadable answer from the browser: " + *s.unreadable);
      } else {
        messages[i] = std::move(s.message);
      }
    }
  }
  for (size_t i = 0; i < n; ++i) {
    if (failures[i])
      out.push_back(err(std::move(*failures[i])));
    else
      out.push_back(answer_of(std::move(messages[i])));
  }
  return out;
}

void Conn::on_message(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) {
    // The browser writes an answer's id first: fail that call now rather
    // than let it run into its deadline.
    constexpr std::string_view kIdStart = "{\"id\":";
    if (text.substr(0, kIdStart.size()) != kIdStart) return;
    uint64_t id = 0;
    size_t i = kIdStart.size(), digits = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 19; ++i, ++digits)
      id = id * 10 + static_cast<uint64_t>(text[i] - '0');
    if (digits == 0) return;
    {
      std::lock_guard lk(mu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      it->second->unreadable = parsed.error();
      it->second->done = true;
      pending.erase(it);
    }
    cv.notify_all();
    return;
  }
  if (!parsed->is_object()) return;
  json::Value m = std::move(parsed).value();
  if (const json::Value* id = m.get("id"); id && id->is_u64()) {
    {
      std::lock_guard lk(mu);
      auto it = pending.find(id->as_u64());
      if (it == pending.end()) return;
      it->second->message = std::move(m);
      it->second->done = true;
      pending.erase(it);
    }
    cv.notify_all();
    return;
  }
  const std::string* method = str_member(&m, "method");
  if (!method) return;
  Event ev;
  ev.method = *method;
  ev.session_id = str_or_empty(&m, "sessionId");
  auto& o = m.as_object();
  if (auto it = o.find("params"); it != o.end()) ev.params = std::move(it->second);
  if (!ev.params.is_object()) ev.params = json::Value::object();
  on_event(std::move(ev));
}

void Conn::on_event(Event ev) {
  bool deliver = false;
  {
    std::lock_guard lk(mu);
    const json::Value& p = ev.params;
    if (ev.session_id.empty()) {
      if (ev.method == "Target.targetCreated" || ev.method == "Target.targetInfoChanged") {
        TargetInfo info = parse_target_info(p.get("targetInfo"));
        if (!info.target_id.empty()) {
          if (!targets.count(info.target_id)) target_order.push_back(info.target_id);
          targets[info.target_id] = std::move(info);
        }
      } else if (ev.method == "Target.targetDestroyed") {
        std::string id = str_or_empty(&p, "targetId");
        targets.erase(id);
        target_order.erase(std::remove(target_order.begin(), target_order.end(), id),
                           target_order.end());
        for (auto it = sessions.begin(); it != sessions.end();) {
          if (it->second.target_id == id)
            it = sessions.erase(it);
          else
            ++it;
        }
      } else if (ev.method == "Target.attachedToTarget") {
        std::string sid = str_or_empty(&p, "sessionId");
        TargetInfo info = parse_target_info(p.get("targetInfo"));
        if (!sid.empty()) {
          auto& st = sessions[sid];
          st.target_id = info.target_id;
          if (st.main_frame_id.empty()) st.main_frame_id = info.target_id;
        }
      } else if (ev.method == "Target.detachedFromTarget") {
        sessions.erase(str_or_empty(&p, "sessionId"));
      }
      deliver = !browser_listeners.empty();
    } else {
      auto it = sessions.find(ev.session_id);
      if (it != sessions.end()) {
        SessionState& st = it->second;
        if (ev.method == "Page.frameNavigated") {
          const json::Value* frame = p.get("frame");
          if (frame && !frame->get("parentId")) {
            st.main_frame_id = str_or_empty(frame, "id");
            st.current_loader = str_or_empty(frame, "loaderId");
            st.url = str_or_empty(frame, "url") + str_or_empty(frame, "urlFragment");
          }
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
            } else if (name == "load" && !st.has_loaded(loader)) {
              st.loaded.push_back(loader);
              if (st.loaded.size() > kLoadedMemory) st.loaded.pop_front();
            }
          }
        }
        deliver = !st.listeners.empty();
      }
      if (ev.method == "Fetch.requestPaused") deliver = true;
    }
    for (auto& w : waits) {
      if (w->session_id == ev.session_id && w->method == ev.method && (!w->match || w->match(ev)))
        w->got.push_back(ev);
    }
  }
  cv.notify_all();
  if (deliver) {
    {
      std::lock_guard lk(ev_mu);
      events.push_back(std::make_shared<Event>(std::move(ev)));
    }
    ev_cv.notify_one();
  }
}

// ---------------------------------------------------------------- threads

void reader_loop(std::shared_ptr<Conn> conn) {
  try {
    std::string buf;
    size_t scanned = 0;  // bytes of buf known to hold no NUL
    std::vector<char> chunk(1 << 16);
    for (;;) {
      pollfd fds[2] = {{conn->read_fd, POLLIN, 0}, {conn->wake_fd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents) break;
      if (!fds[0].revents) continue;
      ssize_t n = ::read(conn->read_fd, chunk.data(), chunk.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        break;
      }
      if (n == 0) break;
      buf.append(chunk.data(), static_cast<size_t>(n));
      size_t start = 0;
      for (;;) {
        size_t z = buf.find('\0', std::max(scanned, start));
        if (z == std::string::npos) break;
        try {
          conn->on_message(std::string_view(buf).substr(start, z - start));
        } catch (...) {
          // One message that cannot be handled does not end the connection.
        }
        start = z + 1;
      }
      buf.erase(0, start);
      scanned = buf.size();
      if (buf.size() > kMaxMessageBytes) break;
    }
  } catch (...) {
  }
  conn->mark_closed();
}

namespace {

void answer_paused(Conn& conn, const Event& ev, const std::shared_ptr<Interceptor>& interceptor) {
  PausedRequest req;
  req.request_id = str_or_empty(&ev.params, "requestId");
  const json::Value* request = ev.params.get("request");
  req.url = str_or_empty(request, "url");
  req.method = str_or_empty(request, "method");
  req.resource_type = str_or_empty(&ev.params, "resourceType");
  InterceptDecision decision = ContinueRequest{};
  if (interceptor && *interceptor) {
    try {
      decision = (*interceptor)(req);
    } catch (...) {
      decision = ContinueRequest{};
    }
  }
  if (auto* f = std::get_if<FulfillRequest>(&decision)) {
    json::Array headers;
    for (auto& [name, value] : f->headers)
      headers.push_back(obj({{"name", json::Value(name)}, {"value", json::Value(value)}}));
    json::Object params;
    params["requestId"] = json::Value(req.request_id);
    params["responseCode"] = json::Value(static_cast<unsigned>(f->status));
    params["responseHeaders"] = json::Value(std::move(headers));
    if (f->body) params["body"] = json::Value(base64_encode(*f->body));
    (void)conn.call("Fetch.fulfillRequest", json::Value(std::move(params)), ev.session_id,
                    conn.call_timeout);
  } else {
    (void)conn.call("Fetch.continueRequest", obj({{"requestId", json::Value(req.request_id)}}),
                    ev.session_id, conn.call_timeout);
  }
}

}  // namespace

// Builds tab handles for listeners; a friend of Tab.
struct TabFactory {
  static Tab make(std::shared_ptr<TabCore> core) { return Tab(std::move(core)); }
};

void event_loop(std::shared_ptr<Conn> conn) {
  for (;;) {
    std::shared_ptr<Event> ev;
    {
      std::unique_lock lk(conn->ev_mu);
      conn->ev_cv.wait(lk, [&] { return conn->ev_stop || !conn->events.empty(); });
      if (conn->ev_stop) return;
      ev = std::move(conn->events.front());
      conn->events.pop_front();
    }
    try {
      if (ev->session_id.empty()) {
        std::vector<std::shared_ptr<std::function<void(const Event&)>>> ls;
        {
          std::lock_guard lk(conn->mu);
          for (auto& [id, l] : conn->browser_listeners) ls.push_back(l);
        }
        for (auto& l : ls) {
          try {
            (*l)(*ev);
          } catch (...) {
          }
        }
        continue;
      }
      std::vector<std::shared_ptr<EventListener>> ls;
      std::shared_ptr<Interceptor> interceptor;
      std::weak_ptr<TabCore> weak_tab;
      {
        std::lock_guard lk(conn->mu);
        if (auto it = conn->sessions.find(ev->session_id); it != conn->sessions.end()) {
          for (auto& [id, l] : it->second.listeners) ls.push_back(l);
          interceptor = it->second.interceptor;
          weak_tab = it->second.tab;
        }
      }
      if (ev->method == "Fetch.requestPaused") answer_paused(*conn, *ev, interceptor);
      if (ls.empty()) continue;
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

// ---------------------------------------------------------------- Core

Core::~Core() { shutdown(); }

void Core::shutdown() {
  if (conn) stop_process_and_threads();
  if (!user_data_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(user_data_dir, ec);
    user_data_dir.clear();
  }
}

void Core::stop_process_and_threads() {
  {
    // Writers finish by their own deadline; once ours is closed the browser
    // reads end of input and exits.
    std::lock_guard<std::timed_mutex> wl(conn->write_mu);
    if (conn->write_fd >= 0) ::close(conn->write_fd);
    conn->write_fd = -1;
  }
  conn->mark_closed();
  if (pid > 0 && !reaped) {
    // A second to exit on its own, then the kill; its helpers go with it
    // before the profile directory is removed.
    exit_status = end_browser_group(pid, Millis(1000));
    reaped = true;
  }
  if (conn->wake_fd >= 0) {
    uint64_t one = 1;
    (void)!::write(conn->wake_fd, &one, sizeof one);
  }
  if (reader.joinable()) {
    if (reader.get_id() == std::this_thread::get_id())
      reader.detach();
    else
      reader.join();
  }
  {
    std::lock_guard lk(conn->ev_mu);
    conn->ev_stop = true;
  }
  conn->ev_cv.notify_all();
  if (events.joinable()) {
    // The last handle may be released by a listener on the event thread.
    if (events.get_id() == std::this_thread::get_id())
      events.detach();
    else
      events.join();
  }
  conn.reset();
}

// ---------------------------------------------------------------- EventWait

EventWait& EventWait::operator=(EventWait&& o) noexcept {
  if (this != &o) {
    EventWait gone(std::move(*this));
    core_ = std::move(o.core_);
    slot_ = std::move(o.slot_);
  }
  return *this;
}

EventWait::~EventWait() {
  if (!core_ || !slot_ || !core_->conn) return;
  std::lock_guard lk(core_->conn->mu);
  auto& w = core_->conn->waits;
  w.erase(std::remove(w.begin(), w.end(), slot_), w.end());
}

CdpResult<Event> EventWait::wait(Millis limit) {
  if (!core_ || !slot_ || !core_->conn) return err(CdpError::closed());
  Conn& c = *core_->conn;
  std::unique_lock lk(c.mu);
  c.cv.wait_until(lk, deadline_after(limit), [&] { return !slot_->got.empty() || slot_->closed; });
  if (!slot_->got.empty()) {
    Event ev = std::move(slot_->got.front());
    slot_->got.pop_front();
    return ev;
  }
  if (slot_->closed) return err(CdpError::closed());
  return err(CdpError::timed_out());
}

// ---------------------------------------------------------------- Browser

CdpResult<Browser> Browser::launch(const LaunchOptions& options) {
  if (auto bad = check_browser_args(options.args)) return err(CdpError::launch(*bad));
  std::string exe;
  if (options.path) {
    exe = *options.path;
  } else if (auto found = find_browser_executable(options.search_path)) {
    exe = *found;
  } else {
    return err(CdpError::launch(
        "no Chromium executable was found (looked for /usr/bin/chromium, then chromium, "
        "chromium-browser, google-chrome-stable and google-chrome on PATH): install Chromium or "
        "set CHROME to the browser's path"));
  }

  const std::string root = temp_root(options.temp_dir);
  sweep_stale_profiles(root);
  std::string tmpl = root + "/vornstead-chromium-" + std::to_string(::getpid()) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data()))
    return err(CdpError::launch("creating the browser profile directory: " + os_error_text(errno)));
  auto core = std::make_shared<Core>();
  core->user_data_dir = tmpl;
  core->stderr_path = tmpl + "/chromium-stderr.log";

  std::vector<std::string> argv = {
      exe,
      "--remote-debugging-pipe",
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--user-data-dir=" + tmpl,
      fmt("--window-size={},{}",
          {std::to_string(options.window_width), std::to_string(options.window_height)})};
  if (options.headless) argv.push_back("--headless");
  // The sandbox needs privileges root does not get in it; other users keep
  // it.
  if (!options.sandbox && ::geteuid() == 0) {
    argv.push_back("--no-sandbox");
    argv.push_back("--disable-setuid-sandbox");
  }
  for (const auto& a : options.args) argv.push_back(a);
  argv.push_back("about:blank");

  auto spawned = spawn_browser(exe, argv, core->stderr_path);
  if (!spawned) return err(std::move(spawned).error());  // the Core removes the profile
  core->pid = spawned->pid;
  auto conn = std::make_shared<Conn>();
  conn->write_fd = spawned->write_fd;
  conn->read_fd = spawned->read_fd;
  conn->call_timeout = options.call_timeout;
  conn->startup_timeout = options.startup_timeout;
  conn->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  core->conn = conn;
  if (conn->wake_fd < 0)
    return err(CdpError::launch("creating the browser connection: " + os_error_text(errno)));
  try {
    core->reader = std::thread(reader_loop, conn);
    core->events = std::thread(event_loop, conn);
  } catch (const std::exception& e) {
    return err(
        CdpError::launch(std::string("starting the browser connection threads: ") + e.what()));
  }

  Browser browser(core);
  auto first = conn->call("Target.setDiscoverTargets", obj({{"discover", json::Value(true)}}), "",
                          options.startup_timeout);
  if (!first) {
    // Give an exiting browser a moment to end, so the message can say how
    // it ended.
    std::string how;
    for (int i = 0; i < 100; ++i) {
      if (child_exited(core->pid)) {
        core->exit_status = end_browser_group(core->pid, Millis(0));
        core->reaped = true;
        how = status_text(core->exit_status);
        break;
      }
      if (first.error().code == CdpError::Code::TimedOut) break;
      std::this_thread::sleep_for(Millis(10));
    }
    std::string text =
        how.empty() ? fmt("Chromium did not answer within {} ({})",
                          {format_duration_debug(options.startup_timeout), first.error().message})
                    : fmt("Chromium exited during startup ({})", {how});
    if (std::string tail = stderr_tail(core->stderr_path); !tail.empty()) text += ":\n" + tail;
    return err(CdpError::launch(std::move(text)));
  }
  return browser;
}

CdpResult<json::Value> Browser::call(std::string_view method, json::Value params,
                                     std::optional<Millis> timeout) const {
  return core_->conn->call(method, std::move(params), "",
                           timeout.value_or(core_->conn->call_timeout));
}

namespace {

CdpResult<Tab> attach(const std::shared_ptr<Core>& core, const std::string& target_id,
                      const std::string& context_id) {
  Conn& c = *core->conn;
  auto r = c.call("Target.attachToTarget",
                  obj({{"targetId", json::Value(target_id)}, {"flatten", json::Value(true)}}), "",
                  c.call_timeout);
  if (!r) return err(std::move(r).error());
  std::string sid = str_or_empty(&r.value(), "sessionId");
  if (sid.empty())
    return err(CdpError::protocol("Target.attachToTarget answered without a session id"));
  auto tc = std::make_shared<TabCore>();
  tc->core = core;
  tc->target_id = target_id;
  tc->session_id = sid;
  tc->context_id = context_id;
  {
    std::lock_guard lk(c.mu);
    auto& st = c.sessions[sid];
    st.target_id = target_id;
    if (st.main_frame_id.empty()) st.main_frame_id = target_id;
    st.tab = tc;
  }
  // The page domain, its lifecycle events and the frame tree: none needs
  // another's answer, and the browser handles them in this order, so the
  // tree is read after lifecycle events are on. One round trip for the
  // three; the first failure in this order is the error.
  std::vector<Command> setup;
  setup.push_back(Command{"Page.enable", json::Value::object()});
  setup.push_back(Command{"Page.setLifecycleEventsEnabled", obj({{"enabled", json::Value(true)}})});
  setup.push_back(Command{"Page.getFrameTree", json::Value::object()});
  auto answers = c.call_batch(std::move(setup), sid, c.call_timeout);
  for (auto& a : answers)
    if (!a) return err(std::move(a).error());
  const json::Value* ft = answers[2]->get("frameTree");
  const json::Value* frame = ft ? ft->get("frame") : nullptr;
  {
    std::lock_guard lk(c.mu);
    auto& st = c.sessions[sid];
    if (frame) {
      st.main_frame_id = str_or_empty(frame, "id");
      if (st.current_loader.empty()) st.current_loader = str_or_empty(frame, "loaderId");
      if (st.url.empty()) st.url = str_or_empty(frame, "url");
    }
    // The document the tab shows when we attach counts as loaded.
    if (!st.has_loaded(st.current_loader)) st.loaded.push_back(st.current_loader);
  }
  return TabFactory::make(std::move(tc));
}

}  // namespace

CdpResult<Tab> Browser::wait_for_initial_tab() const {
  Conn& c = *core_->conn;
  std::string target;
  {
    std::unique_lock lk(c.mu);
    auto find = [&] {
      for (const auto& id : c.target_order) {
        const TargetInfo& t = c.targets.at(id);
        if (t.type == "page" && std::find(c.created_contexts.begin(), c.created_contexts.end(),
                                          t.browser_context_id) == c.created_contexts.end()) {
          target = id;
          return true;
        }
      }
      return false;
    };
    c.cv.wait_until(lk, deadline_after(c.startup_timeout), [&] { return c.closed || find(); });
    if (target.empty()) return err(c.closed ? CdpError::closed() : CdpError::timed_out());
  }
  return attach(core_, target, "");
}

CdpResult<Tab> Browser::new_tab(std::string_view url,
                                const std::optional<std::string>& context_id) const {
  json::Object params;
  params["url"] = json::Value(url);
  if (context_id) params["browserContextId"] = json::Value(*context_id);
  auto r = call("Target.createTarget", json::Value(std::move(params)));
  if (!r) return err(std::move(r).error());
  std::string id = str_or_empty(&r.value(), "targetId");
  if (id.empty())
    return err(CdpError::protocol("Target.createTarget answered without a target id"));
  return attach(core_, id, context_id.value_or(""));
}

CdpResult<std::string> Browser::create_browser_context() const {
  auto r = call("Target.createBrowserContext");
  if (!r) return err(std::move(r).error());
  std::string id = str_or_empty(&r.value(), "browserContextId");
  if (id.empty())
    return err(CdpError::protocol("Target.createBrowserContext answered without a context id"));
  std::lock_guard lk(core_->conn->mu);
  core_->conn->created_contexts.push_back(id);
  return id;
}

CdpResult<void> Browser::dispose_browser_context(const std::string& context_id) const {
  auto r =
      call("Target.disposeBrowserContext", obj({{"browserContextId", json::Value(context_id)}}));
  if (!r) return err(std::move(r).error());
  std::lock_guard lk(core_->conn->mu);
  auto& cc = core_->conn->created_contexts;
  cc.erase(std::remove(cc.begin(), cc.end(), context_id), cc.end());
  return {};
}

std::vector<TargetInfo> Browser::tabs() const {
  std::lock_guard lk(core_->conn->mu);
  std::vector<TargetInfo> out;
  for (const auto& id : core_->conn->target_order) {
    const TargetInfo& t = core_->conn->targets.at(id);
    if (t.type == "page") out.push_back(t);
  }
  return out;
}

bool Browser::has_target(const std::string& target_id) const {
  std::lock_guard lk(core_->conn->mu);
  return core_->conn->targets.count(target_id) > 0;
}

std::optional<pid_t> Browser::pid() const {
  if (core_->pid > 0) return core_->pid;
  return std::nullopt;
}

std::string Browser::user_data_dir() const { return core_->user_data_dir; }

void Browser::kill() const {
  // The process is reaped only when the last handle goes, so while this
  // handle exists the pid still names our child and its group. The helpers
  // go too, so none of them lives on without its browser.
  if (core_->pid > 0 && !core_->reaped) kill_browser_group(core_->pid);
}

bool Browser::connected() const {
  std::lock_guard lk(core_->conn->mu);
  return !core_->conn->closed;
}

ListenerId Browser::add_event_listener(std::function<void(const Event&)> listener) const {
  std::lock_guard lk(core_->conn->mu);
  ListenerId id = core_->conn->next_listener++;
  core_->conn->browser_listeners.emplace_back(
      id, std::make_shared<std::function<void(const Event&)>>(std::move(listener)));
  return id;
}

void Browser::remove_event_listener(ListenerId id) const {
  std::lock_guard lk(core_->conn->mu);
  auto& ls = core_->conn->browser_listeners;
  ls.erase(std::remove_if(ls.begin(), ls.end(), [&](auto& p) { return p.first == id; }), ls.end());
}

namespace {

std::shared_ptr<WaitSlot> register_wait(const std::shared_ptr<Core>& core, std::string session,
                                        std::string method,
                                        std::function<bool(const Event&)> match) {
  auto slot = std::make_shared<WaitSlot>();
  slot->session_id = std::move(session);
  slot->method = std::move(method);
  slot->match = std::move(match);
  std::lock_guard lk(core->conn->mu);
  if (core->conn->closed) slot->closed = true;
  core->conn->waits.push_back(slot);
  return slot;
}

}  // namespace

EventWait Browser::expect_event(std::string method, std::function<bool(const Event&)> match) const {
  EventWait w;
  w.slot_ = register_wait(core_, "", std::move(method), std::move(match));
  w.core_ = core_;
  return w;
}

Millis Browser::call_timeout() const { return core_->conn->call_timeout; }

// ---------------------------------------------------------------- Tab

const std::string& Tab::target_id() const { return core_->target_id; }
const std::string& Tab::session_id() const { return core_->session_id; }
const std::string& Tab::context_id() const { return core_->context_id; }
Browser Tab::browser() const { return Browser(core_->core); }

CdpResult<json::Value> Tab::call(std::string_view method, json::Value params,
                                 std::optional<Millis> timeout) const {
  Conn& c = *core_->core->conn;
  return c.call(method, std::move(params), core_->session_id, timeout.value_or(c.call_timeout));
}

std::vector<CdpResult<json::Value>> Tab::call_each(std::vector<Command> commands,
                                                   std::optional<Millis> timeout) const {
  Conn& c = *core_->core->conn;
  return c.call_batch(std::move(commands), core_->session_id, timeout.value_or(c.call_timeout));
}

CdpResult<std::vector<json::Value>> Tab::call_all(std::vector<Command> commands,
                                                  std::optional<Millis> timeout) const {
  std::vector<json::Value> answers;
  answers.reserve(commands.size());
  for (auto& r : call_each(std::move(commands), timeout)) {
    if (!r) return err(std::move(r).error());
    answers.push_back(std::move(r).value());
  }
  return answers;
}

std::string Tab::url() const {
  Conn& c = *core_->core->conn;
  std::lock_guard lk(c.mu);
  if (auto it = c.sessions.find(core_->session_id);
      it != c.sessions.end() && !it->second.url.empty())
    return it->second.url;
  if (auto it = c.targets.find(core_->target_id); it != c.targets.end()) return it->second.url;
  return {};
}

bool Tab::is_open() const {
  Conn& c = *core_->core->conn;
  std::lock_guard lk(c.mu);
  return !c.closed && c.targets.count(core_->target_id) > 0;
}

CdpResult<void> Tab::navigate(std::string_view url) const {
  Conn& c = *core_->core->conn;
  std::string before;
  uint64_t count = 0;
  {
    std::lock_guard lk(c.mu);
    if (auto it = c.sessions.find(core_->session_id); it != c.sessions.end()) {
      before = it->second.current_loader;
      count = it->second.same_document_count;
    }
  }
  auto r = call("Page.navigate", obj({{"url", json::Value(url)}}));
  if (!r) return err(std::move(r).error());
  const json::Value* download = r->get("isDownload");
  const bool is_download = download && download->is_bool() && download->as_bool();
  // A download aborts the navigation ("net::ERR_ABORTED") but did what was
  // asked: it is no failure.
  if (std::string e = str_or_empty(&r.value(), "errorText"); !e.empty() && !is_download)
    return err(CdpError::protocol(std::move(e)));
  std::string loader = str_or_empty(&r.value(), "loaderId");
  std::lock_guard lk(c.mu);
  if (auto it = c.sessions.find(core_->session_id); it != c.sessions.end()) {
    auto& st = it->second;
    // Without a loader the navigation stays within the document; a download
    // leaves the current document in place, with nothing to wait for.
    st.expect = is_download      ? SessionState::Expect::None
                : loader.empty() ? SessionState::Expect::SameDocument
                                 : SessionState::Expect::Loader;
    st.expect_loader = loader;
    st.expect_before = before;
    st.expect_count = count;
  }
  return {};
}

CdpResult<void> Tab::reload() const {
  Conn& c = *core_->core->conn;
  std::string before;
  {
    std::lock_guard lk(c.mu);
    if (auto it = c.sessions.find(core_->session_id); it != c.sessions.end())
      before = it->second.current_loader;
  }
  auto r = call("Page.reload", obj({{"ignoreCache", json::Value(false)}}));
  if (!r) return err(std::move(r).error());
  std::lock_guard lk(c.mu);
  if (auto it = c.sessions.find(core_->session_id); it != c.sessions.end()) {
    it->second.expect = SessionState::Expect::NewDocument;
    it->second.expect_loader.clear();
    it->second.expect_before = before;
  }
  return {};
}

CdpResult<void> Tab::wait_until_navigated(std::optional<Millis> limit) const {
  Conn& c = *core_->core->conn;
  std::unique_lock lk(c.mu);
  enum { Waiting, Done, Closed, Gone };
  auto state = [&] {
    if (c.closed) return Closed;
    auto it = c.sessions.find(core_->session_id);
    if (it == c.sessions.end()) return Gone;
    const SessionState& st = it->second;
    switch (st.expect) {
      case SessionState::Expect::None:
        return st.current_loader.empty() || st.has_loaded(st.current_loader) ? Done : Waiting;
      case SessionState::Expect::Loader:
        if (st.has_loaded(st.expect_loader)) return Done;
        // Another navigation took over (a script redirect): its load counts.
        if (st.current_loader != st.expect_loader && st.current_loader != st.expect_before &&
            st.has_loaded(st.current_loader))
          return Done;
        return Waiting;
      case SessionState::Expect::NewDocument:
        return st.current_loader != st.expect_before && st.has_loaded(st.current_loader) ? Done
                                                                                         : Waiting;
      case SessionState::Expect::SameDocument:
        return st.same_document_count > st.expect_count ? Done : Waiting;
    }
    return Waiting;
  };
  c.cv.wait_until(lk, deadline_after(limit.value_or(Millis(30000))),
                  [&] { return state() != Waiting; });
  switch (state()) {
    case Done:
      c.sessions[core_->session_id].expect = SessionState::Expect::None;
      return {};
    case Closed:
      return err(CdpError::closed());
    case Gone:
      // The browser reported the target gone: not a transport fault.
      return err(CdpError::protocol("the tab was closed while its page was loading"));
    default:
      return err(CdpError::timed_out());
  }
}

CdpResult<RemoteObject> Tab::evaluate(std::string_view expression, EvalOptions options) const {
  auto r = call("Runtime.evaluate",
                obj({{"expression", json::Value(expression)},
                     {"returnByValue", json::Value(options.return_by_value)},
                     {"awaitPromise", json::Value(options.await_promise)}}),
                options.timeout);
  if (!r) return err(std::move(r).error());
  if (const json::Value* ex = r->get("exceptionDetails")) {
    std::string text = str_or_empty(ex->get("exception"), "description");
    if (text.empty()) text = str_or_empty(ex, "text");
    return err(CdpError::evaluation(text));
  }
  const json::Value* o = r->get("result");
  RemoteObject ro;
  ro.type = str_or_empty(o, "type");
  if (const std::string* s = str_member(o, "subtype")) ro.subtype = *s;
  if (const std::string* s = str_member(o, "className")) ro.class_name = *s;
  if (o) {
    if (const json::Value* v = o->get("value")) ro.value = *v;
  }
  if (const std::string* s = str_member(o, "unserializableValue")) ro.unserializable_value = *s;
  if (const std::string* s = str_member(o, "description")) ro.description = *s;
  if (const std::string* s = str_member(o, "objectId")) ro.object_id = *s;
  return ro;
}

CdpResult<std::string> Tab::add_script_to_evaluate_on_new_document(std::string_view source) const {
  auto r = call("Page.addScriptToEvaluateOnNewDocument", obj({{"source", json::Value(source)}}));
  if (!r) return err(std::move(r).error());
  return str_or_empty(&r.value(), "identifier");
}

CdpResult<void> Tab::remove_script_to_evaluate_on_new_document(std::string_view id) const {
  auto r = call("Page.removeScriptToEvaluateOnNewDocument", obj({{"identifier", json::Value(id)}}));
  if (!r) return err(std::move(r).error());
  return {};
}

CdpResult<void> Tab::close() const {
  auto r = browser().call("Target.closeTarget", obj({{"targetId", json::Value(core_->target_id)}}));
  if (!r) return err(std::move(r).error());
  return {};
}

CdpResult<void> Tab::detach() const {
  auto r = browser().call("Target.detachFromTarget",
                          obj({{"sessionId", json::Value(core_->session_id)}}));
  Conn& c = *core_->core->conn;
  {
    std::lock_guard lk(c.mu);
    c.sessions.erase(core_->session_id);
  }
  if (!r) return err(std::move(r).error());
  return {};
}

CdpResult<void> Tab::activate() const {
  auto r =
      browser().call("Target.activateTarget", obj({{"targetId", json::Value(core_->target_id)}}));
  if (!r) return err(std::move(r).error());
  return {};
}

CdpResult<void> Tab::bring_to_front() const {
  auto r = call("Page.bringToFront");
  if (!r) return err(std::move(r).error());
  return {};
}

CdpResult<void> Tab::maximize_window() const {
  Browser b = browser();
  auto w = b.call("Browser.getWindowForTarget", obj({{"targetId", json::Value(core_->target_id)}}));
  if (!w) return err(std::move(w).error());
  const json::Value* id = w->get("windowId");
  if (!id)
    return err(CdpError::protocol("Browser.getWindowForTarget answered without a window id"));
  auto r = b.call(
      "Browser.setWindowBounds",
      obj({{"windowId", *id}, {"bounds", obj({{"windowState", json::Value("maximized")}})}}));
  if (!r) return err(std::move(r).error());
  return {};
}

CdpResult<void> Tab::enable_fetch() const {
  auto r = call("Fetch.enable");
  if (!r) return err(std::move(r).error());
  return {};
}

void Tab::set_request_interceptor(Interceptor interceptor) const {
  Conn& c = *core_->core->conn;
  std::lock_guard lk(c.mu);
  if (auto it = c.sessions.find(core_->session_id); it != c.sessions.end())
    it->second.interceptor = std::make_shared<Interceptor>(std::move(interceptor));
}

ListenerId Tab::add_event_listener(EventListener listener) const {
  Conn& c = *core_->core->conn;
  std::lock_guard lk(c.mu);
  ListenerId id = c.next_listener++;
  if (auto it = c.sessions.find(core_->session_id); it != c.sessions.end())
    it->second.listeners.emplace_back(id, std::make_shared<EventListener>(std::move(listener)));
  return id;
}

void Tab::remove_event_listener(ListenerId id) const {
  Conn& c = *core_->core->conn;
  std::lock_guard lk(c.mu);
  if (auto it = c.sessions.find(core_->session_id); it != c.sessions.end()) {
    auto& ls = it->second.listeners;
    ls.erase(std::remove_if(ls.begin(), ls.end(), [&](auto& p) { return p.first == id; }),
             ls.end());
  }
}

EventWait Tab::expect_event(std::string method, std::function<bool(const Event&)> match) const {
  EventWait w;
  w.slot_ = register_wait(core_->core, core_->session_id, std::move(method), std::move(match));
  w.core_ = core_->core;
  return w;
}

std::map<std::string, std::uint64_t> command_counts() {
  std::lock_guard lk(command_count_mutex());
  return command_count_table();
}

}  // namespace vs::cdp
