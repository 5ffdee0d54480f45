#include "suite/journal.h"

#include <fcntl.h>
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

// The line form of the previous version. Its state is the document's: the
// schema of the state read is the document's own.
Result<State, SuiteError> read_lines(std::string_view text) {
  State state;
  std::string chain;
  size_t line = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    // A last line without its line feed was torn by a crash in the middle
    // of its append: left out (a torn start never ran; a torn confirmation
    // leaves its flow started).
    if (end == std::string_view::npos) break;
    ++line;
    auto read = codec::from_json_text<JournalLine>(text.substr(start, end - start));
    if (!read) return err(SuiteError::make(K::CheckpointInvalid, {at_file_line(std::move(read).error(), line)}));
    const JournalLine& l = *read;
    start = end + 1;
    std::string sum = line_checksum(chain, event_json(l.event));
    if (sum != l.checksum || !apply(l.event, line == 1, state)) return err(changed());
    chain = std::move(sum);
  }
  if (line == 0) return err(changed());
  return state;
}

// Continues a pretty text written at depth 0 at `depth`: the writer escapes
// every line feed inside a string, so each one in its output starts a line
// of the layout, indented two spaces a level.
std::string indented(std::string_view pretty, size_t depth) {
  const size_t lines = static_cast<size_t>(std::count(pretty.begin(), pretty.end(), '\n'));
  std::string out;
  out.reserve(pretty.size() + lines * depth * 2);
  for (char c : pretty) {
    out.push_back(c);
    if (c == '\n') out.append(depth * 2, ' ');
  }
  return out;
}

// A confirmed flow's place in the document: top object, `state`,
// `confirmed`, the entry itself.
constexpr size_t kConfirmedDepth = 3;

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

std::string line_checksum(std::string_view previous, std::string_view event) {
  Sha256 h;
  h.update(previous);
  h.update(event);
  return hex_bytes(h.finish());
}

Result<State, SuiteError> read_journal(std::string_view text) {
  if (written_as_lines(text)) return read_lines(text);
  Saved saved = VS_TRY(read_saved(text).map_err([](std::string e) {
    return SuiteError::make(K::CheckpointInvalid, {std::move(e)});
  }));
  if (saved.state.schema != kJournalSchema || checksum(saved.state) != saved.checksum) return err(changed());
  return std::move(saved.state);
}

ConfirmedText confirmed_text(const Confirmed& confirmed) {
  const codec::Content content = codec::write(confirmed);
  return ConfirmedText{json::write(content, json::Style::Compact),
                       indented(json::write(content, json::Style::Pretty), kConfirmedDepth)};
}

std::string journal_document(const State& state, const std::vector<ConfirmedText>& kept, std::string& sum) {
  // The state's own fields in their declared order (the codec description
  // above), each written by the JSON writer; `confirmed` comes last.
  std::string fingerprint, started;
  json::write_string(fingerprint, state.fingerprint);
  if (state.started)
    json::write_string(started, *state.started);
  else
    started = "null";
  const std::string schema = std::to_string(state.schema);

  Sha256 h;
  h.update(R"({"schema":)");
  h.update(schema);
  h.update(R"(,"fingerprint":)");
  h.update(fingerprint);
  h.update(R"(,"started":)");
  h.update(started);
  h.update(R"(,"confirmed":[)");
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) h.update(",");
    h.update(kept[i].compact);
  }
  h.update("]}");
  sum = hex_bytes(h.finish());

  size_t size = 256 + fingerprint.size() + started.size();
  for (const ConfirmedText& t : kept) size += t.pretty.size() + 8;
  std::string out;
  out.reserve(size);
  out += "{\n  \"state\": {\n    \"schema\": ";
  out += schema;
  out += ",\n    \"fingerprint\": ";
  out += fingerprint;
  out += ",\n    \"started\": ";
  out += started;
  out += ",\n    \"confirmed\": [";
  for (size_t i = 0; i < kept.size(); ++i) {
    out += i > 0 ? ",\n      " : "\n      ";
    out += kept[i].pretty;
  }
  if (!kept.empty()) out += "\n    ";
  out += "]\n  },\n  \"checksum\": \"";
  out += sum;
  out += "\"\n}";
  return out;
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

Journal::Journal(Path path, Lock lock, std::vector<std::string> flows, State state)
    : path_(std::move(path)), lock_(std::move(lock)), flows_(std::move(flows)), state_(std::move(state)) {
  kept_.reserve(state_.confirmed.size());
  for (const Confirmed& c : state_.confirmed) kept_.push_back(confirmed_text(c));
}

Result<void, SuiteError> Journal::save() {
  const std::string text = journal_document(state_, kept_, checksum_);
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
  const std::optional<Path> parent = path_.parent();
  VS_TRY_VOID(sync_dir(parent ? *parent : Path()).map_err([](int e) { return SuiteError::os(os_error_text(e)); }));
  return {};
}

Result<void, SuiteError> Journal::start(const std::string& spec) {
  std::optional<std::string> before = std::exchange(state_.started, spec);
  auto saved = save();
  if (!saved) state_.started = std::move(before);
  return saved;
}

Result<void, SuiteError> Journal::confirm(Confirmed confirmed) {
  kept_.push_back(confirmed_text(confirmed));
  std::optional<std::string> before = std::exchange(state_.started, std::nullopt);
  state_.confirmed.push_back(std::move(confirmed));
  auto saved = save();
  if (!saved) {
    state_.confirmed.pop_back();
    kept_.pop_back();
    state_.started = std::move(before);
  }
  return saved;
}

}  // namespace vs::suite
