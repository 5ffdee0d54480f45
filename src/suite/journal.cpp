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

template <>
struct Record<suite::JournalEvent> {
  using T = suite::JournalEvent;
  static constexpr std::string_view name = "JournalEvent";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields =
      std::tuple{field("schema", &T::schema).opt(), field("fingerprint", &T::fingerprint).opt(),
                 field("started", &T::started).opt(), field("confirmed", &T::confirmed).opt()};
};

template <>
struct Record<suite::JournalLine> {
  using T = suite::JournalLine;
  static constexpr std::string_view name = "JournalLine";
  static constexpr Unknown unknown = Unknown::Refuse;
  static constexpr auto fields = std::tuple{field("event", &T::event), field("checksum", &T::checksum)};
};

}  // namespace vs::codec

VS_CODEC_INSTANTIATE(vs::suite::State);
VS_CODEC_INSTANTIATE(vs::suite::Saved);
VS_CODEC_INSTANTIATE(vs::suite::JournalEvent);
VS_CODEC_INSTANTIATE(vs::suite::JournalLine);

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

using K = SuiteError::Kind;

SuiteError changed() { return SuiteError::make(K::CheckpointChanged); }

// A reader's error about one line read alone ("... at line 1 column 9")
// names the line of the file instead.
std::string at_file_line(std::string error, size_t line) {
  const std::string_view at = " at line ";
  const size_t pos = error.rfind(at);
  if (pos == std::string::npos) return error;
  const size_t digits = pos + at.size();
  const size_t end = error.find(' ', digits);
  return error.replace(digits, (end == std::string::npos ? error.size() : end) - digits, std::to_string(line));
}

// The first line of a journal written as lines: an object with an event.
bool written_as_lines(std::string_view text) {
  const size_t end = text.find('\n');
  auto first = json::parse(text.substr(0, end));
  return first.ok() && first->is_object() && first->get("event");
}

// Replays one event of a journal read as lines onto its state; false when
// the event cannot come at this place.
bool apply(const JournalEvent& e, bool first, State& state) {
  if (first) {
    if (!e.schema || *e.schema != kJournalLinesSchema || !e.fingerprint || e.started || e.confirmed) return false;
    state.fingerprint = *e.fingerprint;
    return true;
  }
  if (e.schema || e.fingerprint || e.started.has_value() == e.confirmed.has_value()) return false;
  if (e.started) {
    if (state.started) return false;
    state.started = *e.started;
    return true;
  }
  if (state.started && *state.started != e.confirmed->spec) return false;
  state.started.reset();
  state.confirmed.push_back(*e.confirmed);
  return true;
}

Result<LoadedJournal, SuiteError> read_lines(std::string_view text) {
  LoadedJournal out;
  size_t line = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      // Torn by a crash in the middle of its append: never confirmed.
      out.rewrite = true;
      break;
    }
    ++line;
    auto read = codec::from_json_text<JournalLine>(text.substr(start, end - start));
    if (!read) return err(SuiteError::make(K::CheckpointInvalid, {at_file_line(std::move(read).error(), line)}));
    const JournalLine& l = *read;
    start = end + 1;
    std::string sum;
    journal_line(out.chain, event_json(l.event), sum);
    if (sum != l.checksum || !apply(l.event, line == 1, out.state)) return err(changed());
    out.chain = std::move(sum);
  }
  if (line == 0) return err(changed());
  return out;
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

std::string event_json(const JournalEvent& event) { return codec::to_json(event); }

std::string journal_line(std::string_view previous, std::string_view event, std::string& checksum) {
  Sha256 h;
  h.update(previous);
  h.update(event);
  checksum = hex_bytes(h.finish());
  std::string line;
  line.reserve(event.size() + 96);
  line += R"({"event":)";
  line += event;
  line += R"(,"checksum":")";
  line += checksum;
  line += "\"}\n";
  return line;
}

Result<LoadedJournal, SuiteError> read_journal(std::string_view text) {
  if (written_as_lines(text)) return read_lines(text);
  Saved saved = VS_TRY(read_saved(text).map_err([](std::string e) {
    return SuiteError::make(K::CheckpointInvalid, {std::move(e)});
  }));
  if (saved.state.schema != kJournalSchema || checksum(saved.state) != saved.checksum) return err(changed());
  return LoadedJournal{std::move(saved.state), {}, true};
}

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

std::string journal_lines(const State& state, std::string& chain) {
  std::string text;
  chain.clear();
  auto add = [&](const JournalEvent& e) {
    std::string sum;
    text += journal_line(chain, event_json(e), sum);
    chain = std::move(sum);
  };
  JournalEvent created;
  created.schema = kJournalLinesSchema;
  created.fingerprint = state.fingerprint;
  add(created);
  for (const Confirmed& c : state.confirmed) {
    JournalEvent e;
    e.confirmed = c;
    add(e);
  }
  if (state.started) {
    JournalEvent e;
    e.started = state.started;
    add(e);
  }
  return text;
}

Result<void, SuiteError> Journal::save() {
  std::string chain;
  const std::string text = journal_lines(state_, chain);
  const Path temp = temporary_path(path_, static_cast<long>(::getpid()));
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
  // The file on disk is the new one from here on, even should flushing its
  // folder fail.
  chain_ = std::move(chain);
  rewrite_ = false;
  const std::optional<Path> parent = path_.parent();
  VS_TRY_VOID(sync_dir(parent ? *parent : Path()).map_err([](int e) { return SuiteError::os(os_error_text(e)); }));
  return {};
}

Result<void, SuiteError> Journal::append(const JournalEvent& event) {
  if (rewrite_) return save();
  std::string sum;
  const std::string line = journal_line(chain_, event_json(event), sum);
  int fd;
  do {
    fd = ::open(path_.str().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(SuiteError::os(os_error_text(errno)));
  OwnedFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(SuiteError::os(os_error_text(errno)));
  auto written = write_synced(fd, line);
  int e = written ? file.close() : written.error();
  if (e != 0) {
    // Whatever part of the line reached the file goes again: the journal
    // stays as it was (should cutting fail too, a reader drops a torn last
    // line, and a whole one the next save writes over).
    int back;
    do {
      back = ::truncate(path_.str().c_str(), st.st_size);
    } while (back != 0 && errno == EINTR);
    if (back != 0) rewrite_ = true;
    return err(SuiteError::os(os_error_text(e)));
  }
  chain_ = std::move(sum);
  return {};
}

Result<void, SuiteError> Journal::start(const std::string& spec) {
  std::optional<std::string> before = std::exchange(state_.started, spec);
  JournalEvent e;
  e.started = spec;
  auto saved = append(e);
  if (!saved) state_.started = std::move(before);
  return saved;
}

Result<void, SuiteError> Journal::confirm(Confirmed confirmed) {
  JournalEvent e;
  e.confirmed = std::move(confirmed);
  std::optional<std::string> before = std::exchange(state_.started, std::nullopt);
  state_.confirmed.push_back(*e.confirmed);
  auto saved = append(e);
  if (!saved) {
    state_.confirmed.pop_back();
    state_.started = std::move(before);
  }
  return saved;
}

}  // namespace vs::suite
