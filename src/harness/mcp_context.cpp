#include "harness/mcp_context.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/number.h"
#include "base/unicode.h"
#include "codec/codec.h"
#include "harness/mcp_describe.h"
#include "trace/refs.h"

namespace vs::harness::mcp {

namespace {

// Shared by all contexts of the process, so that two runs set up at the same time get different
// directory numbers.
std::atomic<uint64_t> g_run_counter{1};

std::string context_os_text(int e) { return std::strerror(e); }

// The run directories of the live contexts, for remove_mcp_run_dirs_now.
std::mutex& live_dirs_mutex() {
  static std::mutex m;
  return m;
}
// Touch this set only with live_dirs_mutex held: contexts and the thread that cleans up on a
// signal may use it at the same time.
std::set<std::string>& live_dirs() {
  static std::set<std::string> dirs;
  return dirs;
}
void track_dir(const std::string& dir) {
  std::lock_guard<std::mutex> g(live_dirs_mutex());
  live_dirs().insert(dir);
}
void untrack_dir(const std::string& dir) {
  std::lock_guard<std::mutex> g(live_dirs_mutex());
  live_dirs().erase(dir);
}

// Written as a new file only: a plan never replaces or follows anything.
Result<void, std::string> write_plan(const std::string& path, const McpPlan& plan) {
  const std::string text = to_json(plan);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(fmt("writing {}: {}", {path, context_os_text(errno)}));
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    // A write cut short by a signal before any byte went out is simply tried again. A partial
    // write is handled below by dropping the bytes already written and going round again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is saved before close, which may change errno. A write that returns 0 sets no
      // errno, so it is reported as EIO instead of looping for ever.
      int e = n < 0 ? errno : EIO;
      ::close(fd);
      return err(fmt("writing {}: {}", {path, context_os_text(e)}));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // Close can be the first call to report a failed write on some filesystems, so its result counts
  // too.
  if (::close(fd) != 0) return err(fmt("writing {}: {}", {path, context_os_text(errno)}));
  return {};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The shared object this code was loaded from; none when it is part of the
// running program (whose link map entry has an empty name).
std::optional<std::filesystem::path> this_image() {
  Dl_info info{};
  link_map* map = nullptr;
  // dladdr1 returns 0 when the address belongs to no loaded object. The link map is asked for
  // because its name is what tells a shared object from the main program.
  if (::dladdr1(reinterpret_cast<void*>(&this_image), &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) ==
          0 ||
      map == nullptr || map->l_name == nullptr || map->l_name[0] == '\0')
    return std::nullopt;
  return std::filesystem::path(map->l_name);
}

// Maps "x.out.json" to "x.out.done". A path without the .json ending just gets .done added.
std::string done_path(const std::string& out_path) {
  std::string p = out_path;
  if (p.ends_with(".json")) p.resize(p.size() - 5);
  return p + ".done";
}

// Quoted when it holds anything outside [A-Za-z0-9._-], so it stays one word.
// Inside the quotes nothing of it is read: names holding a quote, a
// backslash, "$", a backtick, white space or a control character were
// refused by `setup`.
std::string command_word(std::string_view name) {
  // Only ASCII letters, digits and three signs count as plain, so "db.v2" stays bare while "db@2"
  // becomes "\"db@2\"".
  for (char c : name) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
                 c == '-';
    if (!plain) return "\"" + std::string(name) + "\"";
  }
  return std::string(name);
}

std::vector<json::Value> values_of(const std::vector<McpCall>& calls) {
  std::vector<json::Value> out;
  for (const auto& c : calls) out.push_back(to_value(c));
  return out;
}
std::vector<json::Value> values_of(const std::vector<McpServerEvent>& events) {
  std::vector<json::Value> out;
  for (const auto& e : events) out.push_back(to_value(e));
  return out;
}

template <class T>
Result<std::vector<T>, std::string> records_of(const std::vector<json::Value>& values, std::string_view server) {
  std::vector<T> out;
  for (const auto& v : values) {
    auto r = codec::from_value<T>(v);
    // One record that does not decode fails the whole lane, since a replay with a gap would
    // compare the agent's calls with the wrong entries.
    if (!r.ok()) return err(fmt("the recorded MCP lane of `{}` is unreadable", {std::string(server)}));
    out.push_back(std::move(r).value());
  }
  return out;
}

// The prefix of every run directory's name, and the file in it that names
// the engine the directory belongs to.
constexpr std::string_view kRunDirPrefix = "vornstead-mcp-";
constexpr char kOwnerFile[] = ".owner";
// What one sweep of the temporary directory looks at and removes at most,
// and how deep and wide a run directory it removes may be.
constexpr size_t kSweepEntries = 100'000;
constexpr size_t kSweepRemovals = 256;
constexpr int kRemoveDepth = 4;
constexpr size_t kRemoveEntries = 4096;

// The start time of process `pid` (field 22 of /proc/PID/stat, in clock
// ticks since boot), which with the pid names one process for good; none
// when no such process runs.
std::optional<std::string> start_time(pid_t pid) {
  const std::optional<std::string> stat = proc_stat_fields(std::to_string(pid));
  if (!stat) return std::nullopt;
  // The start time is the 20th field after the name.
  std::string_view rest = *stat;
  // The text from proc_stat_fields starts after the process name, so its first word is field 3.
  // Counting from there keeps the numbers in step with the proc manual. Text that ends before
  // field 22 gives nothing.
  for (int field = 3;; ++field) {
    rest = trim_start(rest);
    const size_t end = rest.find(' ');
    const std::string_view word = rest.substr(0, end);
    if (word.empty()) return std::nullopt;
    if (field == 22) return std::string(word);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
}

// "{pid} {start time}": the running engine, as the owner file holds it.
std::string owner_line() {
  const pid_t self = ::getpid();
  // If the start time cannot be read, the line holds just the pid. owner_gone then finds no space
  // in the trimmed line and falls back on the pid in the directory's name.
  return std::to_string(self) + " " + start_time(self).value_or("") + "\n";
}

// The owner file, written once as a new file.
Result<void, std::string> write_owner(const std::string& dir) {
  const std::string path = dir + "/" + kOwnerFile;
  const std::string text = owner_line();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(fmt("writing {}: {}", {path, context_os_text(errno)}));
  // The line is short, so one write is expected to take it whole; anything less is treated as a
  // failure and not continued.
  const bool whole = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int e = whole ? 0 : (errno ? errno : EIO);
  if (::close(fd) != 0 || !whole) return err(fmt("writing {}: {}", {path, context_os_text(e ? e : errno)}));
  return {};
}

// Whether the process that made run directory `name` (open as `dir_fd`) no
// longer runs: the pid its owner file names is gone or now another
// process's (another start time); without an owner file (an engine killed
// before it wrote one), the pid in the name is gone.
bool owner_gone(int dir_fd, std::string_view name) {
  // O_NONBLOCK keeps the open from hanging should the entry be a FIFO, and O_NOFOLLOW refuses a
  // link.
  int fd = ::openat(dir_fd, kOwnerFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n > 0) {
      const std::string_view line = trim(std::string_view(buf, static_cast<size_t>(n)));
      const size_t space = line.find(' ');
      const auto pid = parse_u64(line.substr(0, space));
      // The pid must fit a positive pid_t, because kill and /proc would give 0 or a wrapped value
      // another meaning. A line that does not pass is ignored and the name decides.
      if (space != std::string_view::npos && pid && *pid > 0 && *pid <= INT32_MAX) {
        const auto now = start_time(static_cast<pid_t>(*pid));
        // A pid can be reused. If the file says "4321 900" and process 4321 now has start time
        // 5000, the engine is gone although the pid is taken.
        return !now || *now != line.substr(space + 1);
      }
    }
  }
  std::string_view rest = name.substr(kRunDirPrefix.size());
  const auto pid = parse_u64(rest.substr(0, rest.find('-')));
  // When no pid can be read from the name, the directory counts as owned and stays.
  if (!pid || *pid == 0 || *pid > INT32_MAX) return false;
  // Signal 0 only tests for existence. ESRCH alone proves the process gone; EPERM means that it
  // runs under another user.
  return ::kill(static_cast<pid_t>(*pid), 0) != 0 && errno == ESRCH;
}

// Removes the entry `name` of `parent_fd` and, for a directory, what it
// holds, without following a link: a link is removed as a link. Bounded in
// depth and width; false when something stayed.
bool remove_tree_at(int parent_fd, const char* name, int depth) {
  struct stat st {};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent_fd, name, 0) == 0;
  // The run directory itself is depth 0, so directories down to depth 4 are emptied and anything
  // deeper is left, which also keeps its parents in place.
  if (depth > kRemoveDepth) return false;
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  // Names are gathered before anything is removed, because removing entries while readdir walks
  // the directory may make it skip some.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    const std::string_view entry = e->d_name;
    if (entry == "." || entry == "..") continue;
    if (names.size() == kRemoveEntries) break;
    names.emplace_back(entry);
  }
  for (const std::string& entry : names) remove_tree_at(fd, entry.c_str(), depth + 1);
  ::closedir(dir);
  // Results of the inner removals are not needed: rmdir fails on a directory that still holds
  // something, so this one call tells whether all of it went.
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0;
}

}  // namespace

// Runs in two passes, first finding the orphans and then removing them, so the directory stream is
// not disturbed while it is read. Problems with one entry skip that entry, and an unusable root
// ends the sweep silently, since cleaning up must not stop a command from starting.
void remove_orphaned_run_dirs(const std::optional<std::string>& temp_root) {
  const std::string root = temp_root.value_or("/tmp");
  int root_fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root_fd < 0) return;
  DIR* dir = ::fdopendir(root_fd);
  if (dir == nullptr) {
    ::close(root_fd);
    return;
  }
  std::vector<std::string> orphans;
  size_t seen = 0;
  while (dirent* e = ::readdir(dir)) {
    if (++seen > kSweepEntries || orphans.size() == kSweepRemovals) break;
    const std::string_view name = e->d_name;
    if (!name.starts_with(kRunDirPrefix)) continue;
    // A directory of this user's own, not a link to one.
    struct stat st {};
    if (::fstatat(root_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid())
      continue;
    // Opened again without following links, as the entry may have changed since the stat.
    // owner_gone then reads the owner file through this descriptor and not through a path.
    int fd = ::openat(root_fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (owner_gone(fd, name)) orphans.emplace_back(name);
    ::close(fd);
  }
  // root_fd now belongs to `dir`, so the removals must come before closedir, which closes it.
  for (const std::string& name : orphans) remove_tree_at(root_fd, name.c_str(), 0);
  ::closedir(dir);
}

std::string env_suffix(std::string_view name) {
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x80) {
      // One "_" per character: continuation bytes add nothing.
      if ((c & 0xC0) != 0x80) out += '_';
      continue;
    }
    if (c >= 'a' && c <= 'z')
      out += static_cast<char>(c - 'a' + 'A');
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
      out += static_cast<char>(c);
    else
      out += '_';
  }
  return out;
}

std::map<std::string, json::Value> server_mocks(const std::vector<flow::ToolMock>& tools) {
  std::map<std::string, json::Value> out;
  for (const auto& t : tools)
    if (!t.result.is_null()) out[t.name] = t.result;
  return out;
}

std::map<std::string, json::Value> mocks_of(const std::vector<flow::ToolMock>& tools) { return server_mocks(tools); }

// Polls until the marked final write has been read or the time is up. A limit of 0 still makes one
// full pass, which is how `divergence` looks without waiting.
std::optional<McpOut> read_out(const std::string& path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string marker = done_path(path);
  std::optional<McpOut> last;
  while (true) {
    // The marker is tested before the file is read. The other way round, a final write landing
    // between the two steps would let older content pass as final.
    const bool final_write = exists(marker);
    if (auto text = read_text_file(path, limits::kStoredRecord); text.ok()) {
      if (auto out = out_from_json(*text); out.ok()) {
        if (final_write) return std::move(out).value();
        last = std::move(out).value();
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The order matters: names are checked before anything is created, the directory is tracked and
// given its owner file, then plans are built and listeners started, and plan files come last. Any
// early return destroys `ctx`, which removes the directory and stops the listeners already
// running.
Result<std::unique_ptr<McpContext>, std::string> McpContext::setup(
    const std::vector<flow::McpServerSpec>& servers, const std::string& mode,
    const std::optional<std::map<std::string, McpServerTrace>>& recorded, trace::SecretSet& secrets,
    const std::optional<std::string>& stand_in_exe, const std::optional<std::string>& temp_root) {
  // A null context is a success here, so callers must test the pointer before using it.
  if (servers.empty()) return std::unique_ptr<McpContext>();
  for (const auto& s : servers) {
    if (auto ok = check_server_name(s.name); !ok.ok()) return err(ok.error());
    // A stdio server's name goes into the command line the agent runs.
    if (s.command)
      if (auto refused = flow::mcp_command_name_refusal(s.name)) return err(std::move(*refused));
  }

  const uint64_t n = g_run_counter.fetch_add(1);
  std::string tmpl = fmt("{}/vornstead-mcp-{}-{}-{}-XXXXXX",
                         {temp_root.value_or("/tmp"), std::to_string(::getpid()), std::to_string(n), mode});
  // mkdtemp fills in the X characters in place, so from here on `tmpl` is the real path.
  if (::mkdtemp(tmpl.data()) == nullptr) return err(fmt("creating MCP run dir: {}", {context_os_text(errno)}));
  std::unique_ptr<McpContext> ctx(new McpContext());  // removes the directory if setup fails below
  ctx->dir_ = tmpl;
  track_dir(tmpl);
  // First, so a later start knows the directory as this engine's.
  if (auto owned = write_owner(tmpl); !owned.ok()) return err(owned.error());
  ctx->mode_ = mode;
  ctx->stand_in_exe_ = stand_in_exe;
  const bool replay = mode == "replay";

  // Plans are written once every reference is resolved, so each holds all
  // of the run's secrets.
  std::vector<std::pair<std::string, McpPlan>> plans;
  for (const auto& s : servers) {
    McpPlan plan;
    plan.mode = mode;
    plan.mocks = server_mocks(s.tools);
    // A replayed server without a recorded lane keeps empty calls and events; it is not refused at
    // this point.
    if (replay && recorded) {
      auto lane = recorded->find(s.name);
      if (lane != recorded->end()) {
        auto calls = records_of<McpCall>(lane->second.calls, s.name);
        if (!calls.ok()) return err(calls.error());
        auto events = records_of<McpServerEvent>(lane->second.events, s.name);
        if (!events.ok()) return err(events.error());
        plan.calls = std::move(calls).value();
        plan.events = std::move(events).value();
      }
    }
    if (s.command) {
      auto command = trace::resolve_refs(*s.command, secrets);
      if (!command.ok()) return err(command.error().display());
      plan.command = std::move(command).value();
      plans.emplace_back(ctx->dir_ + "/" + plan_file_name(s.name), std::move(plan));
      ctx->stdio_.push_back(Stdio{s.name, std::string(kMcpServerVarPrefix) + env_suffix(s.name)});
    } else if (s.url) {
      const uint16_t port = s.port.value_or(0);
      // Only a placeholder, as a Result must hold something; both branches below replace it.
      Result<std::unique_ptr<McpHttpServer>, ProxyError> started = err(ProxyError{});
      if (replay) {
        // The listener is given the address of the caller's set, so keep that set alive as long as
        // the context. The URL is not resolved on this path, since a replay has no real server to
        // reach.
        started = McpHttpServer::spawn(McpHttpReplay{plan.calls, plan.events, &secrets}, plan.mocks, port);
      } else {
        auto url = trace::resolve_refs(*s.url, secrets);
        if (!url.ok()) return err(url.error().display());
        started = McpHttpServer::record(*url, plan.mocks, port);
      }
      if (!started.ok())
        return err(fmt("starting the MCP HTTP listener for `{}`: {}", {s.name, started.error().text()}));
      ctx->http_.push_back(
          Http{s.name, std::string(kMcpUrlVarPrefix) + env_suffix(s.name), std::move(started).value()});
    } else {
      return err(fmt("mcp server `{}` names no transport (should have been rejected at parse)", {s.name}));
    }
  }
  // A second pass is needed because resolving a later server adds to `secrets`. With servers A and
  // B, writing A's plan inside the first loop would leave B's secrets out of it.
  for (auto& [path, plan] : plans) {
    if (replay) plan.secrets = secrets.values();
    auto written = write_plan(path, plan);
    if (!written.ok()) return err(written.error());
  }
  return ctx;
}

std::filesystem::path stand_in_executable(const std::optional<std::filesystem::path>& image,
                                          const std::filesystem::path& program) {
  if (!image) return program;
  std::error_code ec;
  // A loader path may be relative, and its parent could then be empty. "/opt/lib/mod.so" leads to
  // "/opt/lib/vornstead".
  std::filesystem::path beside = std::filesystem::absolute(*image, ec);
  if (ec) beside = *image;
  return beside.parent_path() / "vornstead";
}

void mask_lanes(const trace::SecretSet& secrets, std::map<std::string, McpServerTrace>& lanes) {
  // With no secrets there is nothing to mask, and the copying of every value is saved.
  if (secrets.size() == 0) return;
  for (auto& [_, lane] : lanes) {
    for (json::Value& call : lane.calls) call = secrets.scrub_value(call);
    for (json::Value& event : lane.events) event = secrets.scrub_value(event);
  }
}

// The set is left as it is. A context destroyed later finds its directory already gone, which
// remove_all does not treat as an error. Since this takes a mutex and allocates, call it from an
// ordinary thread and not from inside a signal handler.
void remove_mcp_run_dirs_now() {
  std::lock_guard<std::mutex> g(live_dirs_mutex());
  for (const std::string& dir : live_dirs()) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
}

McpContext::~McpContext() {
  std::error_code ec;
  if (!dir_.empty()) {
    // The directory is untracked only after its removal, so a signal arriving in between still
    // finds it in the set.
    std::filesystem::remove_all(dir_, ec);
    untrack_dir(dir_);
  }
  // Reset one by one to fix the order in which the listeners stop, which destroying the vector
  // would leave to the library.
  for (auto& h : http_) h.server.reset();
}

Result<std::map<std::string, std::string>, std::string> McpContext::env_vars() const {
  std::map<std::string, std::string> vars;
  vars[std::string(kMcpDirVar)] = dir_;
  vars[std::string(kMcpModeVar)] = mode_;
  if (!stdio_.empty()) {
    std::string exe;
    if (stand_in_exe_) {
      // A configured path is used as given, without a check that it exists or can be run.
      exe = *stand_in_exe_;
    } else {
      std::error_code ec;
      auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
      if (ec) return err(fmt("finding the vornstead executable for mcp-stdio: {}", {ec.message()}));
      const std::optional<std::filesystem::path> image = this_image();
      const std::filesystem::path found = stand_in_executable(image, self);
      // Only the path derived from a shared object is a guess that may miss, so only it is tested.
      // Without an image the path is that of the program now running.
      if (image && ::access(found.c_str(), X_OK) != 0)
        return err(fmt("finding the vornstead executable for mcp-stdio: {}: {}", {found.string(), context_os_text(errno)}));
      exe = found.string();
    }
    for (const auto& s : stdio_)
      vars[s.var] = fmt("\"{}\" mcp-stdio --server {}", {exe, command_word(s.name)});
  }
  for (const auto& h : http_) vars[h.var] = fmt("http://{}/mcp", {h.server->addr()});
  return vars;
}

std::optional<std::string> McpContext::recording_failure() const {
  for (const auto& s : stdio_) {
    const std::string path = out_path(s.name);
    if (!exists(path)) continue;
    auto out = read_out(path, out_wait_);
    if (out && out->error) return fmt("recording the MCP server `{}` failed: {}", {s.name, *out->error});
  }
  for (const auto& h : http_) {
    McpHttpLog log = h.server->log();
    if (log.error) return fmt("recording the MCP server `{}` failed: {}", {h.name, *log.error});
  }
  return std::nullopt;
}

std::vector<std::string> McpContext::silent_stdio_servers() const {
  std::vector<std::string> out;
  for (const auto& s : stdio_) {
    struct stat st {};
    if (::stat(out_path(s.name).c_str(), &st) != 0) out.push_back(s.name);
  }
  return out;
}

std::string McpContext::no_recording(const Stdio& s) const {
  return fmt(
      "no recording appeared for the MCP server `{}`: vornstead's stand-in wrote nothing to {}.\nMost likely its "
      "config still points at the real server, so the stand-in never ran (point it at ${VORNSTEAD_MCP_SERVER_{}}). "
      "If the stand-in DID run, it was killed before it could write - check whether the agent terminates its MCP "
      "servers abruptly.",
      {s.name, out_path(s.name), env_suffix(s.name)});
}

// Stops at the first server without a usable lane, so a recording is either complete or refused.
// For each server a reported error is looked at before an empty call list, because the error
// explains more.
Result<std::map<std::string, McpServerTrace>, std::string> McpContext::collect_record(
    const std::vector<flow::McpServerSpec>& servers) const {
  auto mocks_for = [&](const std::string& name) {
    for (const auto& s : servers)
      if (s.name == name) return server_mocks(s.tools);
    // Reached when `servers` does not name the lane's server; the lane then has no mocks.
    return std::map<std::string, json::Value>{};
  };
  std::map<std::string, McpServerTrace> lanes;
  for (const auto& s : stdio_) {
    auto out = read_out(out_path(s.name), out_wait_);
    if (!out) return err(no_recording(s));
    if (out->error) return err(fmt("recording the MCP server `{}` failed: {}", {s.name, *out->error}));
    if (out->calls.empty())
      return err(fmt(
          "vornstead's MCP stand-in for `{}` ran and wrote {}, but captured no calls - not even the `initialize` "
          "handshake every MCP client sends.\nThe wiring is therefore NOT the obvious suspect: the stand-in was "
          "reached. Either the agent connected and disconnected without handshaking, or it spawned a SECOND copy "
          "for the calls it actually made. Recording stops here because an empty lane would replay as a boundary "
          "that proves nothing.",
          {s.name, out_path(s.name)}));
    lanes[s.name] = McpServerTrace{mocks_for(s.name), values_of(out->calls), values_of(out->events)};
  }
  for (const auto& h : http_) {
    McpHttpLog log = h.server->log();
    if (log.error) return err(fmt("recording the MCP server `{}` failed: {}", {h.name, *log.error}));
    auto calls = h.server->captured();
    // Calls are read only after the log shows no error, so a listener that failed is not reported
    // as one the agent never contacted.
    if (calls.empty())
      return err(fmt("the agent never contacted vornstead's MCP listener for `{}`; its config still points at the "
                     "real server (point it at ${VORNSTEAD_MCP_URL_{}})",
                     {h.name, env_suffix(h.name)}));
    lanes[h.name] = McpServerTrace{mocks_for(h.name), values_of(calls), values_of(h.server->events())};
  }
  return lanes;
}

namespace {

// `index` counts from 0 and the text from 1, so index 2 reads as call 3.
std::string diverged_text(const std::string& name, const McpDivergence& d) {
  return fmt("the MCP server `{}` diverged at call {}: {}", {name, std::to_string(d.index + 1), d.detail});
}

}  // namespace

std::optional<std::string> McpContext::divergence() const {
  for (const auto& s : stdio_) {
    auto out = read_out(out_path(s.name), std::chrono::milliseconds(0));
    if (out && out->divergence) return diverged_text(s.name, *out->divergence);
  }
  for (const auto& h : http_) {
    McpHttpLog log = h.server->log();
    if (log.divergence) return diverged_text(h.name, *log.divergence);
  }
  return std::nullopt;
}

std::optional<std::string> McpContext::check_replay(
    const std::optional<std::map<std::string, McpServerTrace>>& recorded) const {
  // A server missing from the recording counts as 0 calls, so any call served for it fails the
  // check.
  auto recorded_count = [&](const std::string& name) -> uint64_t {
    if (!recorded) return 0;
    auto it = recorded->find(name);
    return it == recorded->end() ? 0 : it->second.calls.size();
  };
  auto verdict = [&](const std::string& name, const std::optional<McpDivergence>& d,
                     uint64_t served) -> std::optional<std::string> {
    if (d) return diverged_text(name, *d);
    const uint64_t want = recorded_count(name);
    // Catches what a divergence cannot show, such as an agent that stops early: with 5 calls
    // recorded and 3 served, each one matched but the replay is incomplete.
    if (served != want)
      return fmt("the agent made {} MCP calls to `{}`, the recording has {}",
                 {std::to_string(served), name, std::to_string(want)});
    return std::nullopt;
  };
  for (const auto& s : stdio_) {
    auto out = read_out(out_path(s.name), out_wait_);
    if (!out) return no_recording(s);
    // Output without a served count is taken as 0, which passes only if the recording is empty as
    // well.
    if (auto v = verdict(s.name, out->divergence, out->served.value_or(0))) return v;
  }
  for (const auto& h : http_) {
    McpHttpLog log = h.server->log();
    if (auto v = verdict(h.name, log.divergence, log.served)) return v;
  }
  return std::nullopt;
}

}  // namespace vs::harness::mcp
