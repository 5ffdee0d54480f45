// The DevTools client: a browser's start and its connection (transport,
// target tracking and event dispatch put together), and the Browser and
// Tab handles.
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
#include <map>
#include <mutex>

#include "base/deadline_scope.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/time.h"
#include "base/unicode.h"
#include "web/cdp_internal.h"

namespace vs::cdp {

namespace {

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
  auto text = read_file(path, limits::kSystemFile);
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

// What Chromium adds to a temporary folder's path for its single-instance
// socket: "/org.chromium.Chromium.XXXXXX/SingletonSocket". The whole path
// must fit a socket address (107 bytes), or the browser refuses to start.
constexpr size_t kSocketTail = 45;
constexpr size_t kSocketPathMax = 107;

// The temporary folder the browser gets: one inside its profile, so that
// nothing it puts there outlives the profile, when its socket path fits;
// else `root`, the folder the profile was made in.
std::string browser_temp_dir(const std::string& profile, const std::string& root) {
  std::string dir = profile + "/tmp";
  return dir.size() + kSocketTail <= kSocketPathMax ? dir : root;
}

// Removes a browser's profile directory, and the single-instance socket
// with its folder when the browser made them in a temporary folder outside
// the profile (the profile links to the socket): Chromium removes them
// only when it exits on its own. Only the socket and its cookie link are
// removed, each when it is of that type and ours, and the folder only when
// that leaves it empty.
void remove_profile(const std::string& profile) {
  std::error_code ec;
  const std::filesystem::path link = std::filesystem::path(profile) / "SingletonSocket";
  const std::filesystem::path socket = std::filesystem::read_symlink(link, ec);
  auto remove_own = [](const std::filesystem::path& p, mode_t type) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type &&
           st.st_uid == ::geteuid() && ::unlink(p.c_str()) == 0;
  };
  if (!ec && socket.is_absolute() && socket.has_parent_path()) {
    const std::filesystem::path folder = socket.parent_path();
    if (folder.string().rfind(profile + "/", 0) != 0 && remove_own(socket, S_IFSOCK)) {
      (void)remove_own(folder / "SingletonCookie", S_IFLNK);
      ::rmdir(folder.c_str());
    }
  }
  std::filesystem::remove_all(profile, ec);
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
      remove_profile(entry.path().string());
    }
  });
}

// The browsers of this process that `end_all_browsers_now` ends: each
// from its start until its Core's shutdown begins, which is before the
// browser is reaped, so an entry's pid always names our unreaped child.
struct LiveBrowser {
  pid_t pid;
  std::string user_data_dir;
};

struct LiveBrowsers {
  std::mutex mu;
  std::map<const Core*, LiveBrowser> live;
};

LiveBrowsers& live_browsers() {
  static LiveBrowsers* l = new LiveBrowsers();  // never destroyed: read by the signal thread at exit
  return *l;
}

void forget_browser(const Core* core) {
  LiveBrowsers& l = live_browsers();
  std::lock_guard lk(l.mu);
  l.live.erase(core);
}

}  // namespace

void kill_all_browsers_now() {
  LiveBrowsers& l = live_browsers();
  std::lock_guard lk(l.mu);
  for (const auto& [_, b] : l.live) kill_browser_group(b.pid);
}

void end_all_browsers_now() {
  LiveBrowsers& l = live_browsers();
  std::lock_guard lk(l.mu);
  for (const auto& [_, b] : l.live) kill_browser_group(b.pid);
  for (const auto& [_, b] : l.live) {
    // The helpers end before the profile they write into goes.
    (void)end_browser_group(b.pid);
    remove_profile(b.user_data_dir);
  }
  l.live.clear();
}

// ---------------------------------------------------------------- Conn

Conn::Conn(int write_fd, int read_fd, int wake_fd, Millis call_timeout, Millis startup_timeout)
    : transport(write_fd, read_fd, wake_fd,
                [this] {
                  // Every wait ends with the connection.
                  targets.close();
                  dispatch.close();
                }),
      call_timeout(call_timeout),
      startup_timeout(startup_timeout) {}

CdpResult<json::Value> Conn::call(std::string_view method, json::Value params,
                                  const std::string& session_id, Millis timeout) {
  std::vector<Command> one;
  one.push_back(Command{std::string(method), std::move(params)});
  return std::move(transport.call_batch(std::move(one), session_id, timeout).front());
}

void Conn::on_event(Event ev) {
  // The browser writes a session's answers before the event that ends the
  // session or its document, and the reader handles both in that order:
  // what fails here could not have been answered any more.
  Targets::Change change = targets.apply(ev);
  // A crashed renderer answers nothing more: every call of its tab fails,
  // the screenshot bound to its document too.
  for (const std::string& sid : change.crashed)
    transport.fail_calls(sid, AnswerBound::Session, CdpError::page_crashed());
  for (const std::string& sid : change.left_document)
    transport.fail_calls(sid, AnswerBound::Document, CdpError::document_gone());
  for (const std::string& ended : change.ended) {
    transport.fail_calls(ended, AnswerBound::Session, CdpError::tab_gone());
    dispatch.end_session(ended);
  }
  dispatch.offer(std::move(ev));
}

void Conn::mark_closed() { transport.close(); }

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

// A browser slow to answer its first command is waited for past its
// start-up limit while it is making headway: on a loaded machine Chromium
// can take well over the limit to start and still start fine. Each further
// wait lasts one slice (the limit, at most kStartSlice) and follows only a
// slice in which the browser's processes used processor time; an idle
// browser is stuck, and one still busy kBusyStartGrace past the limit is
// given up on.
constexpr Millis kStartSlice{5000};
constexpr Millis kBusyStartGrace{120000};

CdpResult<json::Value> first_answer(Conn& conn, pid_t pid, Millis limit) {
  std::vector<Command> one;
  one.push_back(Command{"Target.setDiscoverTargets", obj({{"discover", json::Value(true)}})});
  Transport::Batch batch = conn.transport.send_batch(std::move(one), "", limit + kBusyStartGrace);
  const auto backstop = batch.deadline;
  long long used = group_cpu_ticks(pid);
  auto until = std::min(deadline_after(limit), backstop);
  while (!conn.transport.settled(batch, until) && until < backstop) {
    const long long now_used = group_cpu_ticks(pid);
    if (now_used == used) break;
    used = now_used;
    until = std::min(deadline_after(std::min(limit, kStartSlice)), backstop);
  }
  batch.deadline = std::min(batch.deadline, Clock::now());
  return std::move(conn.transport.await_batch(batch).front());
}

}  // namespace

// ---------------------------------------------------------------- Core

Core::~Core() { shutdown(); }

void Core::shutdown() {
  forget_browser(this);
  if (conn) stop_process_and_threads();
  if (!user_data_dir.empty()) {
    remove_profile(user_data_dir);
    user_data_dir.clear();
  }
}

void Core::stop_process_and_threads() {
  // Writers finish by their own deadline; no command goes out after this.
  conn->transport.close_write_end();
  conn->mark_closed();
  if (pid > 0 && !reaped) {
    // Ended at once, its helpers with it, before the profile directory is
    // removed. Nothing the browser would do on its way out is wanted: its
    // own shutdown takes a second or more, and all it writes goes with the
    // profile. (A page's last navigation is let finish by its driver before
    // the handles go.)
    exit_status = end_browser_group(pid);
    reaped = true;
  }
  conn->transport.wake();
  if (reader.joinable()) {
    if (reader.get_id() == std::this_thread::get_id())
      reader.detach();
    else
      reader.join();
  }
  conn->dispatch.stop();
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
  core_->conn->dispatch.forget(slot_);
}

CdpResult<Event> EventWait::wait(Millis limit) {
  if (!core_ || !slot_ || !core_->conn) return err(CdpError::closed());
  return core_->conn->dispatch.wait(slot_, limit);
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
  // The browser's temporary files (its single-instance socket among them)
  // go inside the profile where they can, so they go with it however the
  // browser ends.
  const std::string temp_dir = browser_temp_dir(tmpl, root);
  if (temp_dir != root && ::mkdir(temp_dir.c_str(), 0700) != 0)
    return err(CdpError::launch("creating the browser's temporary folder: " + os_error_text(errno)));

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

  auto spawned = spawn_browser(exe, argv, core->stderr_path, temp_dir);
  if (!spawned) return err(std::move(spawned).error());  // the Core removes the profile
  core->pid = spawned->pid;
  {
    LiveBrowsers& l = live_browsers();
    std::lock_guard lk(l.mu);
    l.live[core.get()] = LiveBrowser{core->pid, core->user_data_dir};
  }
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int wake_errno = errno;
  // The connection owns the pipe ends from here, so a failure below still
  // ends the browser (the Core's shutdown).
  auto conn = std::make_shared<Conn>(spawned->write_fd, spawned->read_fd, wake_fd,
                                     options.call_timeout, options.startup_timeout);
  core->conn = conn;
  if (wake_fd < 0)
    return err(CdpError::launch("creating the browser connection: " + os_error_text(wake_errno)));
  try {
    core->reader = std::thread(
        [conn] { conn->transport.read_loop([&](Event ev) { conn->on_event(std::move(ev)); }); });
    core->events = std::thread([conn] {
      conn->dispatch.run([&](const Event& paused, const std::shared_ptr<Interceptor>& interceptor) {
        answer_paused(*conn, paused, interceptor);
      });
    });
  } catch (const std::exception& e) {
    return err(
        CdpError::launch(std::string("starting the browser connection threads: ") + e.what()));
  }

  Browser browser(core);
  auto first = first_answer(*conn, core->pid, options.startup_timeout);
  if (!first) {
    // Give an exiting browser a moment to end, so the message can say how
    // it ended.
    std::string how;
    for (int i = 0; i < 100; ++i) {
      if (child_exited(core->pid)) {
        forget_browser(core.get());
        core->exit_status = end_browser_group(core->pid);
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
  c.targets.attached(sid, target_id);
  c.dispatch.open_session(sid, tc);
  // The page domain, its lifecycle events and the frame tree: none needs
  // another's answer, and the browser handles them in this order, so the
  // tree is read after lifecycle events are on. One round trip for the
  // three; the first failure in this order is the error.
  std::vector<Command> setup;
  setup.push_back(Command{"Page.enable", json::Value::object()});
  setup.push_back(Command{"Page.setLifecycleEventsEnabled", obj({{"enabled", json::Value(true)}})});
  setup.push_back(Command{"Page.getFrameTree", json::Value::object()});
  auto answers = c.transport.call_batch(std::move(setup), sid, c.call_timeout);
  for (auto& a : answers)
    if (!a) return err(std::move(a).error());
  const json::Value* ft = answers[2]->get("frameTree");
  c.targets.frame_tree(sid, ft ? ft->get("frame") : nullptr);
  return TabFactory::make(std::move(tc));
}

}  // namespace

CdpResult<std::string> Browser::wait_for_initial_page() const {
  Conn& c = *core_->conn;
  auto target = c.targets.wait_for_first_page(c.startup_timeout);
  if (!target) return err(c.targets.closed() ? CdpError::closed() : CdpError::timed_out());
  return std::move(*target);
}

CdpResult<Tab> Browser::wait_for_initial_tab() const {
  auto target = wait_for_initial_page();
  if (!target) return err(std::move(target).error());
  return attach(core_, *target, "");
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
  core_->conn->targets.add_created_context(id);
  return id;
}

CdpResult<void> Browser::dispose_browser_context(const std::string& context_id) const {
  auto r =
      call("Target.disposeBrowserContext", obj({{"browserContextId", json::Value(context_id)}}));
  if (!r) return err(std::move(r).error());
  core_->conn->targets.remove_created_context(context_id);
  return {};
}

CdpResult<void> Browser::close_context_unanswered(const std::optional<std::string>& target_id,
                                                  const std::string& context_id) const {
  Conn& c = *core_->conn;
  std::vector<Command> commands;
  if (target_id)
    commands.push_back(Command{"Target.closeTarget", obj({{"targetId", json::Value(*target_id)}})});
  commands.push_back(
      Command{"Target.disposeBrowserContext", obj({{"browserContextId", json::Value(context_id)}})});
  Transport::Batch batch = c.transport.send_batch(std::move(commands), "", c.call_timeout);
  c.transport.forget_batch(batch);
  c.targets.remove_created_context(context_id);
  if (batch.failure) return err(std::move(*batch.failure));
  return {};
}

std::vector<TargetInfo> Browser::tabs() const { return core_->conn->targets.pages(); }

bool Browser::has_target(const std::string& target_id) const {
  return core_->conn->targets.has_target(target_id);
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

bool Browser::connected() const { return !core_->conn->transport.closed(); }

ListenerId Browser::add_event_listener(std::function<void(const Event&)> listener) const {
  return core_->conn->dispatch.add_browser_listener(std::move(listener));
}

void Browser::remove_event_listener(ListenerId id) const {
  core_->conn->dispatch.remove_browser_listener(id);
}

EventWait Browser::expect_event(std::string method, std::function<bool(const Event&)> match) const {
  EventWait w;
  w.slot_ = core_->conn->dispatch.expect("", std::move(method), std::move(match));
  w.core_ = core_;
  return w;
}

Millis Browser::call_timeout() const { return core_->conn->call_timeout; }

// ---------------------------------------------------------------- Tab

const std::string& Tab::target_id() const { return core_->target_id; }
const std::string& Tab::session_id() const { return core_->session_id; }
const std::string& Tab::context_id() const { return core_->context_id; }
Browser Tab::browser() const { return Browser(core_->core); }

bool answered_by_page(std::string_view method) {
  // The domains the renderer's main thread serves.
  static constexpr std::string_view kPageDomains[] = {"Runtime.", "DOM.", "Input.",
                                                      "Accessibility."};
  for (std::string_view domain : kPageDomains)
    if (method.substr(0, domain.size()) == domain) return true;
  return false;
}

namespace {

// What is left of a command's time once it has passed the fence.
Millis left_until(Clock::time_point deadline) {
  if (deadline == Clock::time_point::max()) return Millis::max();
  return std::max(Millis(0), std::chrono::duration_cast<Millis>(deadline - Clock::now()));
}

// How long the page, and then the browser, are given to show that they
// still answer when a call to the page got no answer.
constexpr Millis kProbe{1000};
// How long a page that has not answered since its last call went
// unanswered is given for the next one: enough for a page that has
// yielded meanwhile, short for one that still does not, so that what
// follows (the failure's evidence, the tab's closing) is not held up call
// after call.
constexpr Millis kSilentPageWait{1000};

// The methods that load the page anew, which a crashed page still takes.
bool loads_document(std::string_view method) {
  return method == "Page.navigate" || method == "Page.reload";
}

// The refusal of a command sent to a page whose renderer crashed, which
// would never be answered; none while the page runs or for a command that
// loads it again.
std::optional<CdpError> crash_refusal(const TabCore& tab, std::string_view method) {
  if (loads_document(method) || !tab.core->conn->targets.crashed(tab.session_id))
    return std::nullopt;
  return CdpError::page_crashed();
}

// The limit of a command: the caller's, else the call limit. When the page
// answers it: within a DeadlineScope no longer than the scope has left,
// and while the page is silent no longer than kSilentPageWait.
Millis command_limit(TabCore& tab, std::string_view method, std::optional<Millis> timeout) {
  const Millis limit = timeout.value_or(tab.core->conn->call_timeout);
  if (!answered_by_page(method)) return limit;
  return tab.silent() ? std::min(limit, kSilentPageWait) : bounded_wait(limit);
}

// The silence of a page as its tab's core names it (`Tab::unanswered`).
// The call may have waited for something other than the page's script (a
// promise it awaited): a page that evaluates a bare expression at once is
// not silent. One that does not, in a browser that answers at once, is.
CdpError name_silence(TabCore& tab, Millis waited) {
  Conn& c = *tab.core->conn;
  if (c.targets.crashed(tab.session_id)) return CdpError::page_crashed();
  auto page = c.call("Runtime.evaluate",
                     json::Value(json::Object{{"expression", json::Value("0")},
                                              {"returnByValue", json::Value(true)}}),
                     tab.session_id, kProbe);
  if (page || page.error().code != CdpError::Code::TimedOut) {
    if (!page && page.error().code == CdpError::Code::PageCrashed) return CdpError::page_crashed();
    return CdpError::timed_out();
  }
  auto browser = c.call("Target.getTargetInfo",
                        json::Value(json::Object{{"targetId", json::Value(tab.target_id)}}), "",
                        kProbe);
  if (!browser) {
    if (browser.error().code == CdpError::Code::Protocol) return CdpError::tab_gone();
    if (browser.error().code == CdpError::Code::Closed) return CdpError::closed();
    return CdpError::timed_out();
  }
  // The crash may have been reported meanwhile.
  if (c.targets.crashed(tab.session_id)) return CdpError::page_crashed();
  const uint64_t document = c.targets.documents_left(tab.session_id);
  MutexLock lk(tab.fault_mu);
  if (tab.silent_document != document) tab.silent_since.reset();
  tab.silent_document = document;
  // The silence is counted from the first call of it, so several calls
  // bounded by a short budget say how long the page has been silent.
  const auto now = Clock::now();
  if (!tab.silent_since)
    tab.silent_since = waited < now.time_since_epoch() ? now - waited : Clock::time_point{};
  const auto silent_for = std::chrono::duration_cast<Millis>(now - *tab.silent_since);
  // Tenths of a second are enough to say it.
  const Millis shown((silent_for.count() + 50) / 100 * 100);
  tab.silent_page = CdpError::unresponsive(
      fmt("the page's script did not yield within {} (a script that loops or blocks)",
          {format_duration_debug(shown)}));
  return *tab.silent_page;
}

bool timed_out(const CdpResult<json::Value>& r) {
  return !r && r.error().code == CdpError::Code::TimedOut;
}

// Whether the page answered the call, with a value or with its refusal.
bool page_answered(const CdpResult<json::Value>& r) {
  return r || r.error().code == CdpError::Code::Protocol ||
         r.error().code == CdpError::Code::Evaluation;
}

}  // namespace

std::optional<CdpError> TabCore::silent() {
  const uint64_t document = core->conn->targets.documents_left(session_id);
  MutexLock lk(fault_mu);
  if (silent_page && silent_document != document) {
    // The silence was of a document the page has left.
    silent_page.reset();
    silent_since.reset();
  }
  return silent_page;
}

void TabCore::note_page_outcome(CdpResult<json::Value>& r, Millis waited) {
  if (timed_out(r)) {
    r = err(name_silence(*this, waited));
  } else if (page_answered(r)) {
    MutexLock lk(fault_mu);
    silent_page.reset();
    silent_since.reset();
  }
}

CdpResult<json::Value> Tab::call(std::string_view method, json::Value params,
                                 std::optional<Millis> timeout) const {
  Conn& c = *core_->core->conn;
  if (auto refused = crash_refusal(*core_, method)) return err(std::move(*refused));
  const Millis limit = command_limit(*core_, method, timeout);
  const auto deadline = deadline_after(limit);
  if (!core_->pass_fence(deadline)) return err(CdpError::timed_out());
  auto r = c.call(method, std::move(params), core_->session_id, left_until(deadline));
  if (answered_by_page(method)) core_->note_page_outcome(r, limit);
  return r;
}

std::vector<CdpResult<json::Value>> Tab::call_each(std::vector<Command> commands,
                                                   std::optional<Millis> timeout) const {
  Conn& c = *core_->core->conn;
  Millis limit = timeout.value_or(c.call_timeout);
  bool to_page = false;
  for (const Command& command : commands) {
    if (auto refused = crash_refusal(*core_, command.method))
      return std::vector<CdpResult<json::Value>>(commands.size(), err(std::move(*refused)));
    limit = std::min(limit, command_limit(*core_, command.method, limit));
    to_page = to_page || answered_by_page(command.method);
  }
  const auto deadline = deadline_after(limit);
  if (!core_->pass_fence(deadline))
    return std::vector<CdpResult<json::Value>>(commands.size(), err(CdpError::timed_out()));
  std::vector<bool> page;
  for (const Command& command : commands) page.push_back(answered_by_page(command.method));
  auto answers = c.transport.call_batch(std::move(commands), core_->session_id, left_until(deadline));
  if (!to_page) return answers;
  // The page commands that timed out share one naming of the silence.
  std::optional<size_t> first_silent;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (!page[i] || !timed_out(answers[i])) continue;
    if (!first_silent) {
      first_silent = i;
      core_->note_page_outcome(answers[i], limit);
    } else {
      answers[i] = err(answers[*first_silent].error());
    }
  }
  if (!first_silent) {
    for (size_t i = 0; i < answers.size(); ++i)
      if (page[i] && page_answered(answers[i])) core_->note_page_outcome(answers[i], limit);
  }
  return answers;
}

namespace {
thread_local int reading_depth = 0;
}  // namespace

ReadingScope::ReadingScope() { ++reading_depth; }
ReadingScope::~ReadingScope() { --reading_depth; }

bool PendingCall::State::settle(Clock::time_point until) {
  // Waits without the handle's lock, so that a wait bounded by another
  // deadline is not held up behind this one.
  if (!conn->transport.settled(batch, until)) return false;
  MutexLock lk(mu);
  if (!answer) answer = std::move(conn->transport.await_batch(batch).front());
  return true;
}

PendingCall::State::~State() {
  if (!answer) conn->transport.forget_batch(batch);
}

bool TabCore::pass_fence(Clock::time_point deadline) {
  if (reading_depth > 0) return true;
  std::shared_ptr<PendingCall::State> waited;
  {
    MutexLock lk(fence_mu);
    if (!fence || fence_owner != std::this_thread::get_id()) return true;
    waited = fence;
  }
  if (!waited->settle(deadline)) return false;
  MutexLock lk(fence_mu);
  if (fence == waited) fence.reset();
  return true;
}

CdpResult<void> TabCore::pass_fence_for_call() {
  if (!pass_fence(deadline_after(core->conn->call_timeout))) return err(CdpError::timed_out());
  return {};
}

PendingCall::PendingCall() = default;
PendingCall::PendingCall(PendingCall&&) noexcept = default;
PendingCall& PendingCall::operator=(PendingCall&&) noexcept = default;
PendingCall::~PendingCall() = default;

CdpResult<json::Value> PendingCall::wait() {
  if (!state_) return err(CdpError::protocol("the answer of this call was already handed over"));
  // Waits until the batch's own deadline at the latest.
  state_->settle(Clock::time_point::max());
  MutexLock lk(state_->mu);
  if (state_->handed_over)
    return err(CdpError::protocol("the answer of this call was already handed over"));
  state_->handed_over = true;
  return std::move(*state_->answer);
}

PendingCall Tab::send(std::string_view method, json::Value params, std::optional<Millis> timeout,
                      AnswerBound bound) const {
  std::shared_ptr<Conn> conn = core_->core->conn;
  const auto deadline = deadline_after(command_limit(*core_, method, timeout));
  PendingCall call;
  call.state_ = std::make_shared<PendingCall::State>();
  if (auto refused = crash_refusal(*core_, method)) {
    // Not sent: the handle answers with the refusal.
    call.state_->batch.failure = std::move(*refused);
    call.state_->batch.slots.resize(1);
  } else if (!core_->pass_fence(deadline)) {
    // Not sent: the handle answers with the time-out.
    call.state_->batch.failure = CdpError::timed_out();
    call.state_->batch.slots.resize(1);
  } else {
    std::vector<Command> one;
    one.push_back(Command{std::string(method), std::move(params)});
    call.state_->batch =
        conn->transport.send_batch(std::move(one), core_->session_id, left_until(deadline), bound);
  }
  call.state_->conn = std::move(conn);
  return call;
}

PendingCall Tab::send_fenced(std::string_view method, json::Value params,
                             std::optional<Millis> timeout, AnswerBound bound) const {
  PendingCall call = send(method, std::move(params), timeout, bound);
  MutexLock lk(core_->fence_mu);
  core_->fence = call.state_;
  core_->fence_owner = std::this_thread::get_id();
  return call;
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
  return core_->core->conn->targets.url(core_->session_id, core_->target_id);
}

uint64_t Tab::documents_left() const {
  return core_->core->conn->targets.documents_left(core_->session_id);
}

std::optional<CdpError> Tab::page_fault() const {
  if (core_->core->conn->targets.crashed(core_->session_id)) return CdpError::page_crashed();
  return core_->silent();
}

CdpError Tab::unanswered(Millis waited) const { return name_silence(*core_, waited); }

bool Tab::is_open() const {
  Conn& c = *core_->core->conn;
  return !c.targets.closed() && c.targets.has_target(core_->target_id);
}

CdpResult<void> Tab::navigate(std::string_view url, std::optional<Millis> limit) const {
  Targets& targets = core_->core->conn->targets;
  const Targets::Mark before = targets.mark(core_->session_id);
  auto r = call("Page.navigate", obj({{"url", json::Value(url)}}), limit);
  if (!r) return err(std::move(r).error());
  const json::Value* download = r->get("isDownload");
  const bool is_download = download && download->is_bool() && download->as_bool();
  // A download aborts the navigation ("net::ERR_ABORTED") but did what was
  // asked: it is no failure.
  if (std::string e = str_or_empty(&r.value(), "errorText"); !e.empty() && !is_download)
    return err(CdpError::protocol(std::move(e)));
  std::string loader = str_or_empty(&r.value(), "loaderId");
  // Without a loader the navigation stays within the document; a download
  // leaves the current document in place, with nothing to wait for.
  const Targets::Expect kind = is_download      ? Targets::Expect::None
                               : loader.empty() ? Targets::Expect::SameDocument
                                                : Targets::Expect::Loader;
  targets.expect(core_->session_id, kind, std::move(loader), before);
  return {};
}

CdpResult<void> Tab::reload() const {
  Targets& targets = core_->core->conn->targets;
  const Targets::Mark before = targets.mark(core_->session_id);
  auto r = call("Page.reload", obj({{"ignoreCache", json::Value(false)}}));
  if (!r) return err(std::move(r).error());
  targets.expect(core_->session_id, Targets::Expect::NewDocument, {}, before);
  return {};
}

CdpResult<void> Tab::wait_until_navigated(std::optional<Millis> limit,
                                          const std::function<bool()>& ready_counts) const {
  Targets& targets = core_->core->conn->targets;
  const Millis whole = limit.value_or(Millis(30000));
  Targets::Outcome outcome = Targets::Outcome::TimedOut;
  if (!ready_counts) {
    outcome = targets.wait_navigated(core_->session_id, whole);
  } else {
    // Whether a ready document may count depends on what the caller sees
    // of the page's requests, which the targets' lock may not ask about:
    // the wait goes in short slices, asking between them.
    constexpr Millis kSlice{50};
    const auto deadline = std::chrono::steady_clock::now() + whole;
    for (;;) {
      const bool ready = ready_counts();
      const auto left =
          std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
      outcome = targets.wait_navigated(core_->session_id, std::clamp(left, Millis(0), kSlice), ready);
      if (outcome != Targets::Outcome::TimedOut || left <= kSlice) break;
    }
  }
  switch (outcome) {
    case Targets::Outcome::Done:
      return {};
    case Targets::Outcome::Closed:
      return err(CdpError::closed());
    case Targets::Outcome::Gone:
      // The browser reported the target gone: not a transport fault.
      return err(CdpError::protocol("the tab was closed while its page was loading"));
    case Targets::Outcome::Crashed:
      return err(CdpError::page_crashed());
    case Targets::Outcome::TimedOut:
      break;
  }
  return err(CdpError::timed_out());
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
  VS_TRY_VOID(core_->pass_fence_for_call());
  auto r = browser().call("Target.closeTarget", obj({{"targetId", json::Value(core_->target_id)}}));
  if (!r) return err(std::move(r).error());
  return {};
}

CdpResult<void> Tab::detach() const {
  VS_TRY_VOID(core_->pass_fence_for_call());
  auto r = browser().call("Target.detachFromTarget",
                          obj({{"sessionId", json::Value(core_->session_id)}}));
  Conn& c = *core_->core->conn;
  c.targets.forget_session(core_->session_id);
  c.dispatch.end_session(core_->session_id);
  if (!r) return err(std::move(r).error());
  return {};
}

CdpResult<void> Tab::activate() const {
  VS_TRY_VOID(core_->pass_fence_for_call());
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
  VS_TRY_VOID(core_->pass_fence_for_call());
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
  core_->core->conn->dispatch.set_interceptor(core_->session_id, std::move(interceptor));
}

ListenerId Tab::add_event_listener(EventListener listener) const {
  return core_->core->conn->dispatch.add_listener(core_->session_id, std::move(listener));
}

void Tab::remove_event_listener(ListenerId id) const {
  core_->core->conn->dispatch.remove_listener(core_->session_id, id);
}

EventWait Tab::expect_event(std::string method, std::function<bool(const Event&)> match) const {
  EventWait w;
  w.slot_ =
      core_->core->conn->dispatch.expect(core_->session_id, std::move(method), std::move(match));
  w.core_ = core_->core;
  return w;
}

}  // namespace vs::cdp
