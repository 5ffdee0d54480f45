/*
 * Stores one JSON record per run, each in its own folder under `.vornstead/runs`, reads records
 * back and removes surplus ones. `RunRecord::write` claims a folder, masks a copy of the record,
 * writes report.json and then calls `prune_runs`. A folder counts as a record only once it holds a
 * regular report.json; `record_run_ids` applies that test, and `latest` and `prune_runs` both work
 * from its sorted list. Nothing is kept in memory between calls: the file system is the shared
 * state, and an exclusive mkdir settles clashes over an id.
 */
#include "report/run_record.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/fs.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "codec/json.h"
#include "report/describe_run_record.h"
#include "report/report.h"
#include "trace/leak_scan.h"

VS_CODEC_INSTANTIATE(vs::report::FlowStatus);
VS_CODEC_INSTANTIATE(vs::report::ControlVerdict);
VS_CODEC_INSTANTIATE(vs::report::RunEnv);
VS_CODEC_INSTANTIATE(vs::report::Evidence);
VS_CODEC_INSTANTIATE(vs::report::ControlRecord);
VS_CODEC_INSTANTIATE(vs::report::FlowRecord);
VS_CODEC_INSTANTIATE(vs::report::RunRecord);

namespace vs::report {

namespace {

constexpr std::string_view kReportFile = "report.json";
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
constexpr std::string_view kBadRunId =
    "a run id must be a single folder name: not empty, not \".\" or \"..\", and without \"/\", "
    "\"\\\" or NUL";

// System calls take the path through c_str() and stop at the first NUL, so a path holding one
// would act on a shorter path than the one given.
bool has_nul(const Path& p) { return p.str().find('\0') != std::string::npos; }

// mkdir that retries on EINTR; returns 0 or an errno.
int make_dir(const Path& p) {
  for (;;) {
    if (::mkdir(p.str().c_str(), 0777) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

bool is_directory(const Path& p) {
  struct stat st;
  return ::stat(p.str().c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `p` and its missing parents; an existing directory is fine.
Result<void, StoreError> create_dir_all(const Path& p) {
  if (p.empty()) return {};
  // The leaf is tried first and parents are visited only on ENOENT, so an existing store costs one
  // mkdir and one stat.
  int e = make_dir(p);
  if (e == 0) return {};
  if (e == EEXIST) {
    if (is_directory(p)) return {};
    return err(StoreError::os(EEXIST));
  }
  if (e != ENOENT) return err(StoreError::os(e));
  auto parent = p.parent();
  // Ends the recursion when there is nothing further up to create; the ENOENT of the leaf is what
  // the caller gets.
  if (!parent || parent->empty() || *parent == p) return err(StoreError::os(e));
  VS_TRY_VOID(create_dir_all(*parent));
  e = make_dir(p);
  // Another process may have created the directory since the first try, so EEXIST is accepted here
  // too, provided it is a directory.
  if (e == 0 || (e == EEXIST && is_directory(p))) return {};
  return err(StoreError::os(e));
}

Result<std::string, StoreError> read_whole(const Path& p) {
  if (has_nul(p)) return err(StoreError::invalid_input(std::string(kNulInPath)));
  return read_file_os(p.str(), limits::kStoredRecord).map_err(StoreError::os);
}

// Writes `data` to `dir`/report.json through a temporary file in `dir`
// renamed into place, so a half-written file is never taken for a record.
Result<Path, StoreError> write_report_file(const Path& dir, std::string_view data) {
  const Path target = dir.join(Path(kReportFile));
  VS_TRY_VOID(atomic_write_os(target.str(), data, 0666).map_err(StoreError::os));
  return target;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Every text of the flows with the run's secret values masked.
void scrub_flows(std::vector<FlowRecord>& flows, const trace::SecretSet& secrets) {
  if (secrets.size() == 0) return;
  auto scrub = [&](std::string& s) { secrets.scrub_in_place(s); };
  auto scrub_opt = [&](std::optional<std::string>& s) {
    if (s) scrub(*s);
  };
  auto scrub_all = [&](std::vector<std::string>& v) {
    for (auto& s : v) scrub(s);
  };
  // The fields are listed by hand: a text field added to the flow or control record is stored
  // unmasked until it is named here as well.
  for (FlowRecord& f : flows) {
    scrub(f.flow);
    if (!f.control) continue;
    ControlRecord& c = *f.control;
    scrub(c.id);
    scrub_opt(c.title);
    scrub_opt(c.reason);
    scrub_all(c.lanes);
    scrub_opt(c.containment);
    scrub(c.evidence.trace);
    scrub_all(c.evidence.blocked);
    scrub_all(c.secrets_checked);
    scrub_all(c.corpus);
    scrub_all(c.excluded);
  }
}

}  // namespace

std::string_view flow_status_name(FlowStatus s) { return codec::name_of(s); }
std::string_view verdict_name(ControlVerdict v) { return codec::name_of(v); }

StoreError StoreError::os(int errnum) { return StoreError{Kind::Os, errnum, os_error_text(errnum)}; }
StoreError StoreError::invalid_data(std::string text) {
  return StoreError{Kind::InvalidData, 0, std::move(text)};
}
StoreError StoreError::invalid_input(std::string text) {
  return StoreError{Kind::InvalidInput, 0, std::move(text)};
}
// The kind is checked first because `os_code` is an errno only for Kind::Os; the other two makers
// set it to 0.
bool StoreError::not_found() const { return kind == Kind::Os && os_code == ENOENT; }

Path runs_dir(const Path& root) { return root.join(Path(".vornstead")).join(Path("runs")); }

std::string make_run_id(SysTime now) {
  uint64_t subsec_ns = 0;
  const auto since = now.time_since_epoch();
  // Before the epoch the remainder would be negative and wrap in the unsigned cast, so the
  // fraction stays 0 there.
  if (since.count() >= 0) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since);
    subsec_ns = static_cast<uint64_t>(ns.count() % 1'000'000'000);
  }
  const uint64_t pid = static_cast<uint64_t>(::getpid());
  // Mixing the pid with the nanoseconds makes runs started together unlikely to share a suffix.
  // Pid 0x1234 with 500,000,000 ns (0x1DCD6500) gives 0x7734. Uniqueness does not rest on this:
  // `write` moves on when the folder exists.
  return format_run_record_id(now, static_cast<uint16_t>((pid ^ subsec_ns) & 0xFFFF));
}

std::string next_run_id(std::string_view id) {
  const size_t n = id.size();
  const bool system_made = n >= 5 && id[n - 5] == '-' &&
                           std::all_of(id.end() - 4, id.end(), is_lower_hex);
  // An id without a dash and four lower-case hex digits at its end gets a fresh suffix: "abc"
  // becomes "abc-0000", and the call after that gives "abc-0001".
  if (!system_made) return std::string(id) + "-0000";
  unsigned suffix = 0;
  for (char c : id.substr(n - 4)) suffix = suffix * 16 + (c <= '9' ? c - '0' : c - 'a' + 10);
  // Wraps within 16 bits, so "x-00ff" becomes "x-0100" and "x-ffff" becomes "x-0000"; the length
  // of the id never changes here.
  suffix = (suffix + 1) & 0xFFFF;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(id.substr(0, n - 4));
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(suffix >> shift) & 0xF];
  return out;
}

bool is_valid_run_id(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length of 3 keeps the NUL in the search set; without it the literal would end
  // before the NUL. Ids are joined to the store path, so a separator would lead to another folder.
  return id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string relative_flow(const Path& root, const Path& spec) {
  // A spec that does not lie under `root` keeps its path as given.
  if (auto rel = spec.strip_prefix(root)) return rel->display();
  return spec.display();
}

FlowStatus flow_status(const RunReport& report) {
  // Failure is decided first, so a failed report with degraded steps is Fail. A skipped flow's
  // report is marked passed and not degraded, so it comes out as Pass.
  if (!report.passed) return FlowStatus::Fail;
  return report.degraded ? FlowStatus::Degraded : FlowStatus::Pass;
}

RunRecord RunRecord::make(std::vector<FlowRecord> flows, SysTime now) {
  RunRecord r;
  // The id and the start time come from the same instant, so they agree with each other.
  r.run_id = make_run_id(now);
  r.started_at = format_rfc3339_utc(now);
  r.vornstead_version = std::string(kEngineVersion);
  r.env.os = std::string(kRecordOs);
  r.flows = std::move(flows);
  return r;
}

RunRecord RunRecord::make(std::vector<FlowRecord> flows) {
  return make(std::move(flows), std::chrono::system_clock::now());
}

std::vector<FlowControl> RunRecord::controls() const {
  std::vector<FlowControl> out;
  // Each entry points at the control inside this record, so the list is valid only while the
  // record lives and its flows are not changed. Flows without a control are left out.
  for (const FlowRecord& f : flows)
    if (f.control) out.push_back(FlowControl{f.flow, &*f.control});
  return out;
}

std::string RunRecord::to_json_pretty() const { return codec::to_json(*this, json::Style::Pretty); }

Result<RunRecord, std::string> RunRecord::from_json_text(std::string_view text) {
  return codec::from_json_text<RunRecord>(text);
}

Result<WrittenRecord, StoreError> RunRecord::write(const RunRecord& record, const Path& root,
                                                   size_t keep, const trace::SecretSet& secrets) {
  // Both checks come before the first directory is made, so rejected input leaves the disk
  // untouched.
  if (!is_valid_run_id(record.run_id)) return err(StoreError::invalid_input(std::string(kBadRunId)));
  if (has_nul(root)) return err(StoreError::invalid_input(std::string(kNulInPath)));
  const Path store = runs_dir(root);
  VS_TRY_VOID(create_dir_all(store));

  // Claim a folder of our own: a clash means another record (or another
  // process) already has that id, so the next suffix is tried.
  std::string id = record.run_id;
  Path dir;
  for (uint32_t attempt = 0;; ++attempt) {
    dir = store.join(Path(id));
    const int e = make_dir(dir);
    if (e == 0) break;
    // Allows 65,536 tries in all, which takes an id with a four-digit hex suffix through each
    // suffix once before EEXIST is reported. Any other error ends the search at once.
    if (e != EEXIST || attempt >= 0xFFFF) return err(StoreError::os(e));
    id = next_run_id(id);
  }

  RunRecord stored = record;
  // The id may have moved on during the search, so the stored copy takes the name of the claimed
  // folder; the caller's record keeps its own id and its unmasked texts.
  stored.run_id = id;
  scrub_flows(stored.flows, secrets);
  auto path = write_report_file(dir, stored.to_json_pretty());
  if (!path.ok()) {
    // The folder is ours and empty: leave nothing behind.
    ::rmdir(dir.str().c_str());
    return err(std::move(path).error());
  }
  WrittenRecord out{std::move(path).value(), std::move(id), {}};
  // Pruning runs last, so the new record counts towards `keep`: three older records and keep 3
  // means one is removed. A pruning error is returned even though the record was already written.
  out.pruned = VS_TRY(prune_runs(root, keep));
  return out;
}

Result<RunRecord, StoreError> RunRecord::load_file(const Path& path) {
  std::string text = VS_TRY(read_whole(path));
  // Checked before parsing, so bad bytes and bad JSON both come back as InvalidData, while a
  // failed read keeps its errno.
  if (!is_valid_utf8(text)) return err(StoreError::invalid_data(std::string(kNotUtf8)));
  return from_json_text(text).map_err(StoreError::invalid_data);
}

Result<RunRecord, StoreError> RunRecord::load(const Path& root, std::string_view run_id) {
  if (!is_valid_run_id(run_id)) return err(StoreError::invalid_input(std::string(kBadRunId)));
  return load_file(runs_dir(root).join(Path(run_id)).join(Path(kReportFile)));
}

Result<std::optional<RunRecord>, StoreError> RunRecord::latest(const Path& root) {
  // The list is ascending, so the greatest id in byte order is taken as the latest; file times
  // play no part. If that record cannot be read or parsed, its error is returned and earlier ones
  // are not tried.
  const std::vector<std::string> ids = VS_TRY(record_run_ids(root));
  if (ids.empty()) return std::optional<RunRecord>{};
  // Listed names are real folder names, so they are read as they are (the
  // run-id check guards names that come from users).
  RunRecord r = VS_TRY(load_file(runs_dir(root).join(Path(ids.back())).join(Path(kReportFile))));
  return std::optional<RunRecord>(std::move(r));
}

Result<std::vector<std::string>, StoreError> record_run_ids(const Path& root) {
  if (has_nul(root)) return err(StoreError::invalid_input(std::string(kNulInPath)));
  const Path store = runs_dir(root);
  DIR* d = ::opendir(store.str().c_str());
  if (!d) {
    // A store that does not exist yet means no records, not a failure.
    if (errno == ENOENT) return std::vector<std::string>{};
    return err(StoreError::os(errno));
  }
  std::vector<std::string> ids;
  // An entry that cannot be read ends the walk; the entries read so far
  // count.
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const Path report = store.join(Path(name)).join(Path(kReportFile));
    struct stat st;
    // Passes over folders that hold no report.json, such as replay run directories with only a
    // result.json, or a folder `write` has claimed but not filled. Pruning therefore leaves them
    // alone.
    if (::stat(report.str().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (!is_valid_utf8(name)) continue;
    ids.emplace_back(name);
  }
  ::closedir(d);
  // readdir gives no useful order; `latest` and `prune_runs` both rely on this sort.
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<std::vector<std::string>, StoreError> prune_runs(const Path& root, size_t keep) {
  std::vector<std::string> ids = VS_TRY(record_run_ids(root));
  std::vector<std::string> removed;
  // Also keeps the unsigned subtraction below from wrapping when there are fewer records than
  // `keep`.
  if (ids.size() <= keep) return removed;
  const Path store = runs_dir(root);
  // With five records and keep 3 this is 2, so the two lowest ids go, each with its whole folder.
  const size_t excess = ids.size() - keep;
  for (size_t i = 0; i < excess; ++i) {
    std::error_code ec;
    // remove_all takes a link for a link and never follows it.
    std::filesystem::remove_all(std::filesystem::path(store.join(Path(ids[i])).str()), ec);
    // The first failure stops the loop; folders removed before it stay removed, and the error does
    // not list them.
    if (ec) return err(StoreError::os(ec.value()));
    removed.push_back(std::move(ids[i]));
  }
  return removed;
}

}  // namespace vs::report
