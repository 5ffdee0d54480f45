#include "ops/update_check.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>

#include "base/env.h"
#include "base/fs.h"
#include "base/http.h"
#include "base/number.h"
#include "codec/describe.h"
#include "codec/json.h"
#include "ops/config.h"

namespace vs::codec {

template <>
struct Record<ops::UpdateCache> {
  using T = ops::UpdateCache;
  static constexpr std::string_view name = "Cache";
  static constexpr auto fields =
      std::tuple{field("checked_at_unix", &T::checked_at_unix), field("latest_version", &T::latest_version)};
};

}  // namespace vs::codec

VS_CODEC_INSTANTIATE(vs::ops::UpdateCache);

namespace vs::ops {

namespace {

constexpr uint64_t kDay = 86'400;
constexpr std::string_view kYellow = "\x1b[33m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kReset = "\x1b[0m";
// How much sooner than the check's time-out the transfer itself gives up.
constexpr std::chrono::milliseconds kTransferMargin{100};

// Set when a check stops waiting for its fetch; never cleared.
std::atomic<bool> g_fetch_abandoned{false};

}  // namespace

// A fetch under way, kept in a pending check's state; named outside the
// file's unnamed namespace because that state is a member of a class the
// header declares.
namespace update_fetch {

// What a fetch hands back to the check that started it. Shared by the two,
// so it lives as long as the longer of them.
struct FetchSlot {
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<std::string> version;
};

// fetch_latest on a thread of its own, started by `start_fetch` and waited
// for by `wait` until `source.timeout` from the start has passed, then
// abandoned: a name resolution that never ends (which the transfer's limit
// does not cover, as the resolver is not ours to stop) cannot hold the
// command, and nothing waits for the thread afterwards. The thread owns all
// it touches (a copy of the source, its share of the slot), so it may
// outlive the check, the command and the caller's state. What it cannot own
// is the libraries' global state, which their exit-time clean-up frees (the
// TLS library frees every thread's state from an exit handler): a fetch
// that ended in time is joined, an abandoned one is marked, so that the
// program ends without that clean-up.
struct Fetch {
  std::shared_ptr<FetchSlot> slot;
  std::thread thread;
  std::chrono::steady_clock::time_point deadline;

  // The fetched version; none on failure, at the deadline, or when no
  // fetch was started. Waits once; later calls give none.
  std::optional<std::string> wait() {
    if (!thread.joinable()) return std::nullopt;
    std::unique_lock<std::mutex> lock(slot->mutex);
    if (!slot->done_cv.wait_until(lock, deadline, [&] { return slot->done; })) {
      g_fetch_abandoned.store(true);
      thread.detach();
      return std::nullopt;
    }
    std::optional<std::string> version = std::move(slot->version);
    lock.unlock();
    // A fetch that ended in time has only its thread's own clean-up left
    // (the TLS library's per-thread state among it), which must not meet
    // the process's exit.
    thread.join();
    return version;
  }
};

}  // namespace update_fetch

using update_fetch::Fetch;
using update_fetch::FetchSlot;

namespace {

// The newest release's version, or none on any failure. The transfer's own
// limit is a little shorter than the check's, so that a fetch that does
// not hang ends before the check stops waiting for it.
std::optional<std::string> fetch_latest(const ReleaseSource& source) {
  const auto limit = std::max(source.timeout - kTransferMargin, std::chrono::milliseconds(1));
  http::Request req;
  req.url = source.latest_url;
  req.headers.push_back({"User-Agent", "vornstead-cli"});
  req.connect_timeout = limit;
  req.total_timeout = limit;
  req.body_cap = http::kDefaultBodyCap;
  auto res = http::send(req);
  if (!res || res->status < 200 || res->status > 299 || res->body_over_cap) return std::nullopt;
  auto doc = json::parse(res->body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto& obj = doc->as_object();
  auto tag = obj.find("tag_name");
  if (tag == obj.end() || !tag->second.is_string()) return std::nullopt;
  std::string_view version = tag->second.as_string();
  while (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return std::string(version);
}

Fetch start_fetch(const ReleaseSource& source) {
  Fetch fetch;
  fetch.slot = std::make_shared<FetchSlot>();
  fetch.deadline = std::chrono::steady_clock::now() + source.timeout;
  try {
    fetch.thread = std::thread([slot = fetch.slot, source] {
      std::optional<std::string> version = fetch_latest(source);
      std::lock_guard<std::mutex> lock(slot->mutex);
      slot->version = std::move(version);
      slot->done = true;
      slot->done_cv.notify_all();
    });
  } catch (const std::system_error&) {
    // No thread to be had: as silent as any failure.
  }
  return fetch;
}

void save_cache(const Path& path, const UpdateCache& cache) {
  if (auto folder = path.parent(); folder && !folder->empty()) (void)create_dir_all(folder->str());
  (void)atomic_write(path.str(), cache_text(cache), 0644);
}

}  // namespace

std::string cache_text(const UpdateCache& cache) { return codec::to_json(cache); }

std::optional<UpdateCache> parse_cache(std::string_view text) {
  auto cache = codec::from_json_text<UpdateCache>(text);
  if (!cache) return std::nullopt;
  return *cache;
}

std::optional<std::array<uint64_t, 3>> parse_version_triple(std::string_view text) {
  std::array<uint64_t, 3> out{};
  size_t piece = 0;
  for (;;) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (piece == 3) return std::nullopt;
    auto n = parse_u64(part);
    if (!n) return std::nullopt;
    out[piece++] = *n;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (piece != 3) return std::nullopt;
  return out;
}

ReleaseSource default_release_source() {
  return ReleaseSource{"https://api.github.com/repos/vornstead/vornstead/releases/latest",
                       "https://github.com/vornstead/vornstead/releases/tag/", std::chrono::milliseconds(1500)};
}

UpdateSettings read_update_settings() {
  UpdateSettings s;
  // Present with any value, even an empty or non-UTF-8 one.
  s.disabled = env_present("VORNSTEAD_NO_UPDATE_CHECK");
  if (s.disabled) return s;
  if (auto dir = user_dir()) s.cache_path = dir->join(Path("update_check.json"));
  s.color = ::isatty(STDERR_FILENO) && !env_present("NO_COLOR");
  return s;
}

struct PendingUpdateCheck::State {
  std::string current_version;
  UpdateSettings settings;
  ReleaseSource source;
  uint64_t now = 0;
  std::optional<UpdateCache> cache;
  // Started only when the cache is missing, unreadable or a day old.
  Fetch fetch;

  ~State() { (void)fetch.wait(); }
};

PendingUpdateCheck::PendingUpdateCheck() = default;
PendingUpdateCheck::PendingUpdateCheck(std::unique_ptr<State> state) : state_(std::move(state)) {}
PendingUpdateCheck::~PendingUpdateCheck() = default;
PendingUpdateCheck::PendingUpdateCheck(PendingUpdateCheck&&) noexcept = default;
PendingUpdateCheck& PendingUpdateCheck::operator=(PendingUpdateCheck&&) noexcept = default;

PendingUpdateCheck start_update_check(std::string_view current_version, const UpdateSettings& settings,
                                      const ReleaseSource& source, uint64_t now) {
  if (settings.disabled || !settings.cache_path) return {};
  auto state = std::make_unique<PendingUpdateCheck::State>();
  state->current_version = std::string(current_version);
  state->settings = settings;
  state->source = source;
  state->now = now;
  if (auto text = read_file(settings.cache_path->str(), limits::kStoredRecord)) state->cache = parse_cache(*text);
  const std::optional<UpdateCache>& cache = state->cache;
  const bool fresh = cache && (now > cache->checked_at_unix ? now - cache->checked_at_unix : 0) < kDay;
  if (!fresh) state->fetch = start_fetch(source);
  return PendingUpdateCheck(std::move(state));
}

PendingUpdateCheck start_update_check(std::string_view current_version) {
  const UpdateSettings settings = read_update_settings();
  if (settings.disabled) return {};
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  return start_update_check(current_version, settings, default_release_source(),
                            secs > 0 ? static_cast<uint64_t>(secs) : 0);
}

std::string PendingUpdateCheck::finish() {
  if (!state_) return {};
  const std::unique_ptr<State> state = std::move(state_);
  const UpdateSettings& settings = state->settings;
  std::optional<std::string> latest;
  if (auto fetched = state->fetch.wait()) {
    save_cache(*settings.cache_path, UpdateCache{state->now, *fetched});
    latest = std::move(fetched);
  } else if (state->cache) {
    latest = state->cache->latest_version;
  }
  if (!latest) return {};
  const std::string_view current_version = state->current_version;
  auto have = parse_version_triple(current_version);
  auto newest = parse_version_triple(*latest);
  if (!have || !newest || !(*newest > *have)) return {};
  const std::string_view y = settings.color ? kYellow : "";
  const std::string_view b = settings.color ? kBold : "";
  const std::string_view r = settings.color ? kReset : "";
  std::string out = "\n";
  out.append(y).append("Update available!").append(r).append(" vornstead ").append(current_version);
  out.append(" -> ").append(y).append(*latest).append(r);
  out.append("\n  pip:  ").append(b).append("pip install --upgrade vornstead").append(r);
  out.append("\n  npm:  ").append(b).append("npm install --save-dev vornstead@latest").append(r);
  out.append("\n  see:  ").append(state->source.release_page_prefix).append("v").append(*latest).append("\n");
  return out;
}

void PendingUpdateCheck::notify() {
  const std::string notice = finish();
  if (notice.empty()) return;
  std::fwrite(notice.data(), 1, notice.size(), stderr);
  std::fflush(stderr);
}

std::string update_notice(std::string_view current_version, const UpdateSettings& settings,
                          const ReleaseSource& source, uint64_t now) {
  return start_update_check(current_version, settings, source, now).finish();
}

bool fetch_abandoned() { return g_fetch_abandoned.load(); }

}  // namespace vs::ops
