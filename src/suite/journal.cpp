#include "suite/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>

#include "base/hash.h"
#include "base/os_error.h"
#include "codec/describe.h"
#include "report/describe.h"

namespace vs::codec {

template <>
struct Record<suite::Confirmed> {
  using T = suite::Confirmed;
  static constexpr std::string_view name = "Confirmed";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields =
      std::tuple{field("spec", &T::spec), field("report", &T::report), field("exports", &T::exports)};
};

template <>
struct Record<suite::State> {
  using T = suite::State;
  static constexpr std::string_view name = "State";
  static constexpr Unknown unknown = Unknown::Refuse;
  // `started` is always written, null when no flow is started.
  static constexpr auto fields = std::tuple{field("schema", &T::schema), field("fingerprint", &T::fingerprint),
                                            field("started", &T::started).def(),
                                            field("confirmed", &T::confirmed)};
};

template <>
struct Record<suite::Saved> {
  using T = suite::Saved;
  static constexpr std::string_view name = "Saved";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{field("state", &T::state), field("checksum", &T::checksum)};
};

}  // namespace vs::codec

VS_CODEC_INSTANTIATE(vs::suite::State);
VS_CODEC_INSTANTIATE(vs::suite::Saved);

namespace vs::suite {

namespace {

// The lock files this process holds, for remove_checkpoint_locks_now.
std::mutex& held_mutex() {
  static std::mutex m;
  return m;
}
std::vector<std::string>& held_locks() {
  static std::vector<std::string> paths;
  return paths;
}

// Flushes a folder to stable storage, repeating while a signal interrupts.
Result<void, int> sync_dir(const Path& dir) {
  int fd;
  do {
    fd = ::open(dir.empty() ? "." : dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(errno);
  OwnedFd owned(fd);
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return err(errno);
  }
  return {};
}

}  // namespace

std::string checksum(const State& state) { return sha256_hex(codec::to_json(state)); }

std::string compact_json(const std::map<std::string, std::string>& map) {
  json::Object o;
  for (const auto& [k, v] : map) o.emplace(k, json::Value(v));
  return json::write(json::Value(std::move(o)), json::Style::Compact);
}

std::string checksum(const std::map<std::string, std::string>& map) { return sha256_hex(compact_json(map)); }

std::string saved_json(const Saved& saved) { return codec::to_json(saved, json::Style::Pretty); }

Result<Saved, std::string> read_saved(std::string_view text) { return codec::from_json_text<Saved>(text); }

OwnedFd::~OwnedFd() { close(); }

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

int OwnedFd::close() {
  if (fd_ < 0) return 0;
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? 0 : errno;
}

Result<OwnedFd, SuiteError> private_file(const Path& path) {
  int fd;
  do {
    fd = ::open(path.str().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(SuiteError::make(SuiteError::Kind::Creating, {path.display(), os_error_text(errno)}));
  return OwnedFd(fd);
}

Result<void, int> write_synced(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return err(errno);
  }
  return {};
}

Path lock_path(const Path& journal) { return Path(journal.str() + ".lock"); }

Lock::Lock(Path path) : path_(std::move(path)) {
  std::lock_guard<std::mutex> g(held_mutex());
  held_locks().push_back(path_->str());
}

Lock::~Lock() {
  if (!path_) return;
  std::lock_guard<std::mutex> g(held_mutex());
  auto& held = held_locks();
  held.erase(std::find(held.begin(), held.end(), path_->str()));
  ::unlink(path_->str().c_str());
}

Result<Lock, SuiteError> Lock::acquire(const Path& journal) {
  const Path path = lock_path(journal);
  auto file = private_file(path);
  if (!file) return err(SuiteError::make(SuiteError::Kind::CheckpointLocked, {file.error().text}));
  // From here the lock owns the file: a failure below removes it.
  Lock lock(path);
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (auto w = write_synced(file->get(), pid); !w) return err(SuiteError::os(os_error_text(w.error())));
  if (int e = file->close()) return err(SuiteError::os(os_error_text(e)));
  return lock;
}

void remove_checkpoint_locks_now() {
  std::lock_guard<std::mutex> g(held_mutex());
  for (const std::string& path : held_locks()) ::unlink(path.c_str());
}

Path temporary_path(const Path& journal, long pid) {
  const std::string suffix = std::to_string(pid) + ".tmp";
  const auto name = journal.file_name();
  if (!name) return Path(journal.str() + "." + suffix);
  if (journal.extension()) return journal.with_file_name(std::string(*journal.file_stem()) + "." + suffix);
  return journal.with_file_name(std::string(*name) + "." + suffix);
}

Result<void, SuiteError> Journal::save() {
  checksum_ = checksum(state_);
  const Path temp = temporary_path(path_, static_cast<long>(::getpid()));
  std::string text;
  text.reserve(128);
  text = saved_json(Saved{state_, checksum_});
  OwnedFd file = VS_TRY(private_file(temp));
  // Until the rename, a failure takes the temporary file away again and the
  // old journal stays as it was.
  auto fail = [&](int e) {
    file.close();
    ::unlink(temp.str().c_str());
    return err(SuiteError::os(os_error_text(e)));
  };
  if (auto w = write_synced(file.get(), text); !w) return fail(w.error());
  if (int e = file.close()) return fail(e);
  if (::rename(temp.str().c_str(), path_.str().c_str()) != 0) return fail(errno);
  const std::optional<Path> parent = path_.parent();
  VS_TRY_VOID(sync_dir(parent ? *parent : Path()).map_err([](int e) { return SuiteError::os(os_error_text(e)); }));
  return {};
}

}  // namespace vs::suite
