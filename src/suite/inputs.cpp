#include "suite/inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/env.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "codec/json.h"
#include "commands/suite_context.h"
#include "flow/queries.h"
#include "flow/spec.h"
#include "flow/spec_error.h"
#include "replay/load_trace.h"
#include "suite/journal.h"
#include "trace/paths.h"

namespace vs::suite {

namespace {

using K = SuiteError::Kind;

constexpr size_t kBlock = 65536;

// The names besides the prefixed ones that every flow's environment holds
// when they are set: the browser and the proxy and certificate settings.
constexpr std::string_view kAmbientNames[] = {"CHROME",      "HTTP_PROXY", "http_proxy", "HTTPS_PROXY",
                                              "https_proxy", "ALL_PROXY",  "all_proxy",  "NO_PROXY",
                                              "no_proxy",    "SSL_CERT_FILE"};
constexpr std::string_view kAmbientPrefixes[] = {"VORNSTEAD_", "FIORI_", "SAP_"};

bool ambient(std::string_view name) {
  for (std::string_view p : kAmbientPrefixes)
    if (name.substr(0, p.size()) == p) return true;
  for (std::string_view n : kAmbientNames)
    if (name == n) return true;
  return false;
}

SuiteError os_error(int e) { return SuiteError::os(os_error_text(e)); }

Result<Path, SuiteError> real_path(const Path& p) {
  if (p.str().find('\0') != std::string::npos) return err(os_error(EINVAL));
  char* real = ::realpath(p.empty() ? "." : p.str().c_str(), nullptr);
  if (!real) return err(os_error(errno));
  Path out{std::string(real)};
  ::free(real);
  return out;
}

// The file's folder resolved (links and all), joined with its own name,
// which is not resolved.
Result<Path, SuiteError> canonical_input_path(const Path& p) {
  const auto name = p.file_name();
  if (!name) return err(SuiteError::make(K::InputNeedsFileName));
  std::optional<Path> parent = p.parent();
  if (!parent || parent->empty()) parent = Path(".");
  const Path dir = VS_TRY(real_path(*parent));
  return dir.join(Path(std::string(*name)));
}

// Reads an open file to its end into the hasher, block by block.
Result<void, int> hash_fd(int fd, Sha256& h) {
  std::string block(kBlock, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    if (n == 0) return {};
    h.update(std::string_view(block.data(), static_cast<size_t>(n)));
  }
}

Result<std::string, SuiteError> engine_digest(const std::optional<std::string>& engine) {
  std::string path;
  if (engine) {
    path = *engine;
  } else {
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    if (n < 0) return err(os_error(errno));
    path.assign(buf, static_cast<size_t>(n));
  }
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return err(os_error(errno));
  OwnedFd owned(fd);
  Sha256 h;
  VS_TRY_VOID(hash_fd(fd, h).map_err(os_error));
  return h.finish();
}

std::string map_of_files_json(const std::map<Path, std::optional<std::string>>& files) {
  std::string out = "{";
  bool first = true;
  for (const auto& [path, digest] : files) {
    if (!first) out += ',';
    first = false;
    json::write_string(out, path.display());
    out += ':';
    if (digest)
      json::write_string(out, *digest);
    else
      out += "null";
  }
  out += '}';
  return out;
}

}  // namespace

std::string relative_spec_path(const Path& spec, const Path& dir) {
  if (auto rel = spec.strip_prefix(dir)) return rel->display();
  return spec.display();
}

void scan_references(std::string_view text, std::set<std::string>& names) {
  size_t pos = text.find("${");
  while (pos != std::string_view::npos) {
    const size_t start = pos + 2;
    const size_t next = text.find("${", start);
    const std::string_view part = text.substr(start, next == std::string_view::npos ? next : next - start);
    const size_t close = part.find('}');
    if (close != std::string_view::npos && commands::valid_env_name(part.substr(0, close)))
      names.emplace(part.substr(0, close));
    pos = next;
  }
}

bool depends_on(const flow::SuiteManifest& manifest, std::string_view flow, std::string_view prerequisite) {
  auto it = manifest.depends_on.find(std::string(flow));
  if (it == manifest.depends_on.end()) return false;
  for (const std::string& name : it->second) {
    if (name == prerequisite || depends_on(manifest, name, prerequisite)) return true;
  }
  return false;
}

namespace {

// A file whose metadata changed less than this before it was hashed may
// change again within the same tick of the file system's clock and keep
// its stamp; it is read again at every check.
constexpr int64_t kSettledNs = 2'000'000'000;

int64_t ns_of(const struct timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

FileStamp stamp_of(const struct stat& st) {
  return FileStamp{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
                   ns_of(st.st_mtim), ns_of(st.st_ctim)};
}

// One look at an input file.
struct InputRead {
  // The stamp given was the file's: it was not read.
  bool unchanged = false;
  // Its digest when it was read (none: it does not exist).
  std::optional<std::string> digest;
  // Its stamp when it was read and its last change lay kSettledNs or more
  // before.
  std::optional<FileStamp> settled;
};

// Opens the file; unless `known` is its stamp, hashes it.
Result<InputRead, SuiteError> read_input(const Path& path, const FileStamp* known) {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // A FIFO or device is refused rather than waited on.
  auto opened = open_for_reading(path.str());
  if (!opened) {
    if (opened.error() == ENOENT) return InputRead{};
    return err(SuiteError::make(K::ReadingInput, {path.display(), os_error_text(opened.error())}));
  }
  const int fd = *opened;
  OwnedFd owned(fd);
  // The stamp is taken before the content is read: a write while it is read
  // leaves a newer stamp, so the next check reads the file again.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(os_error(errno));
  const FileStamp stamp = stamp_of(st);
  if (known && *known == stamp) return InputRead{true, {}, {}};
  Sha256 h;
  VS_TRY_VOID(hash_fd(fd, h).map_err(os_error));
  InputRead read{false, hex_bytes(h.finish()), {}};
  if (stamp.changed_ns <= ns_of(now) - kSettledNs) read.settled = stamp;
  return read;
}

}  // namespace

Result<std::optional<std::string>, SuiteError> file_digest(const Path& path) {
  return VS_TRY(read_input(path, nullptr)).digest;
}

Result<std::map<std::string, std::string>, SuiteError> environment(const std::set<std::string>& referenced,
                                                                   const std::set<std::string>& excluded) {
  std::map<std::string, std::string> out;
  for (const std::string& name : referenced) {
    if (excluded.count(name)) continue;
    auto value = env_get(name);
    if (!value) return err(SuiteError::make(K::InputMissing, {name}));
    out[name] = std::move(*value);
  }
  for (auto& [name, value] : env_snapshot()) {
    if (!ambient(name) || excluded.count(name) || !is_valid_utf8(name) || !is_valid_utf8(value)) continue;
    out[name] = std::move(value);
  }
  return out;
}

Result<void, SuiteError> PinnedInputs::verify_files() {
  for (const auto& [path, digest] : files) {
    auto known = stamps.find(path);
    const InputRead read = VS_TRY(read_input(path, known == stamps.end() ? nullptr : &known->second));
    if (read.unchanged) continue;
    if (read.digest != digest) return err(SuiteError::make(K::InputFileChanged, {path.display()}));
    if (read.settled)
      stamps[path] = *read.settled;
    else if (known != stamps.end())
      stamps.erase(known);
  }
  return {};
}

Result<void, SuiteError> PinnedInputs::verify_stage(const Path& spec) {
  VS_TRY_VOID(verify_files());
  auto it = stages.find(spec);
  if (it == stages.end()) return err(SuiteError::make(K::StageNotPinned));
  const auto env = VS_TRY(environment(it->second.referenced, it->second.excluded));
  if (checksum(env) != it->second.environment_checksum) return err(SuiteError::make(K::EffectiveInputsChanged));
  return {};
}

namespace {

// The values file of a spec: the one `--vars` names, else the spec's own.
Path values_path(const commands::ValuesArgs& values, const Path& spec) {
  return values.vars ? *values.vars : trace::default_values_path(spec);
}

// Pins the digest of every input file under its canonical path: each
// spec, its trace and its values file, and the suite file.
Result<void, SuiteError> pin_input_files(const Path& dir, const std::vector<Path>& specs,
                                         const commands::ValuesArgs& values, PinnedInputs& pinned) {
  std::vector<Path> inputs;
  for (const Path& spec : specs) {
    inputs.push_back(spec);
    inputs.push_back(trace::default_trace_path(spec));
    inputs.push_back(values_path(values, spec));
  }
  inputs.push_back(dir.join(Path(std::string(flow::kSuiteFileName))));
  for (const Path& input : inputs) {
    const Path canonical = VS_TRY(canonical_input_path(input));
    InputRead read = VS_TRY(read_input(canonical, nullptr));
    pinned.files[canonical] = std::move(read.digest);
    if (read.settled)
      pinned.stamps[canonical] = *read.settled;
    else
      pinned.stamps.erase(canonical);
  }
  return {};
}

// The chunks the digest opens with: the suite folder, the manifest, its
// file and the engine.
Result<std::vector<std::string>, SuiteError> suite_chunks(const Path& dir, const flow::SuiteManifest& manifest,
                                                          const std::optional<std::string>& engine) {
  std::vector<std::string> chunks;
  chunks.push_back(VS_TRY(real_path(dir)).display());
  chunks.push_back(manifest.to_json());
  chunks.push_back(VS_TRY(read_file(dir.join(Path(std::string(flow::kSuiteFileName))).str(), limits::kSuiteManifest).map_err(SuiteError::os)));
  chunks.push_back(VS_TRY(engine_digest(engine)));
  return chunks;
}

// Loads every spec, in the order given.
Result<std::vector<flow::FlowSpec>, SuiteError> load_flows(const std::vector<Path>& specs) {
  std::vector<flow::FlowSpec> flows;
  for (const Path& spec : specs)
    flows.push_back(VS_TRY(flow::FlowSpec::load(spec).map_err(&flow::SpecError::text).map_err(SuiteError::passed)));
  return flows;
}

// The spec that produces each export, by the export's name (its path
// relative to the suite folder); an export with two producers is refused.
Result<std::map<std::string, std::string>, SuiteError> export_producers(const Path& dir,
                                                                        const std::vector<Path>& specs,
                                                                        const std::vector<flow::FlowSpec>& flows) {
  std::map<std::string, std::string> producers;
  for (size_t i = 0; i < specs.size(); ++i) {
    for (const auto& [name, tmpl] : flows[i].exports) {
      if (!producers.emplace(name, relative_spec_path(specs[i], dir)).second)
        return err(SuiteError::make(K::ExportProducers, {name}));
    }
  }
  return producers;
}

// What pinning the flows one by one shares: the suite, its exports, and
// what has been gathered so far.
struct FlowPinning {
  const Path& dir;
  const flow::SuiteManifest& manifest;
  const commands::ValuesArgs& values;
  // The producing spec of each export, by the export's name.
  const std::map<std::string, std::string>& producers;
  // Every export name of the suite's flows.
  const std::set<std::string>& all_exports;
  // The exports of the flows pinned so far.
  std::set<std::string> exported;
  std::vector<std::string>& chunks;
  PinnedInputs& pinned;
};

// The flow's trace must load, hold steps and be recorded for the flow's app.
Result<void, SuiteError> check_trace(const Path& spec, const Path& trace_path, const flow::FlowSpec& flow) {
  auto trace = replay::load_trace(trace_path.str());
  if (!trace) return err(SuiteError::make(K::TraceInvalid, {spec.display(), trace.error().text()}));
  if (trace->steps.empty() || trace->header.app.name != flow.app_kind() || trace->header.app.command)
    return err(SuiteError::make(K::TraceMismatch));
  return {};
}

// Neither the manifest's environment nor the flow's values may set the
// name of an export.
Result<void, SuiteError> check_exports_not_overwritten(const flow::SuiteManifest& manifest,
                                                       const commands::EnvOverlay& overlay,
                                                       const std::set<std::string>& all_exports) {
  for (const std::string& name : all_exports) {
    const auto& set = overlay.names();
    if (manifest.env.count(name) || std::find(set.begin(), set.end(), name) != set.end())
      return err(SuiteError::make(K::ExportsOverwritten));
  }
  return {};
}

// The environment names a flow refers to: its skip_unless_env names and
// the references in its spec and in its trace.
std::set<std::string> referenced_names(const flow::FlowSpec& flow, const std::string& spec_json,
                                       const std::string& trace_text) {
  std::set<std::string> referenced(flow.skip_unless_env.begin(), flow.skip_unless_env.end());
  scan_references(spec_json, referenced);
  scan_references(trace_text, referenced);
  return referenced;
}

// An export the flow refers to must come from a flow pinned before it,
// one it depends on.
Result<void, SuiteError> check_producers_come_first(const FlowPinning& p, const std::string& rel,
                                                    const std::set<std::string>& referenced) {
  for (const std::string& name : referenced) {
    auto producer = p.producers.find(name);
    if (producer == p.producers.end()) continue;
    if (!p.exported.count(name) || !depends_on(p.manifest, rel, producer->second))
      return err(SuiteError::make(K::InputNotPrerequisite, {name}));
  }
  return {};
}

// Adds a flow's chunks: its relative path, its file, its spec and its
// trace, its environment, its values file (empty when there is none) and
// the `--var` values.
Result<void, SuiteError> add_flow_chunks(const Path& spec, const std::string& rel, const std::string& spec_json,
                                         const std::string& trace_text,
                                         const std::map<std::string, std::string>& env, FlowPinning& p) {
  std::vector<std::string>& chunks = p.chunks;
  chunks.push_back(rel);
  chunks.push_back(VS_TRY(read_file(spec.str(), limits::kFlowSpec).map_err(SuiteError::os)));
  chunks.push_back(spec_json);
  chunks.push_back(trace_text);
  chunks.push_back(compact_json(env));
  auto values_bytes = read_file_os(values_path(p.values, spec).str(), limits::kValuesFile);
  if (values_bytes)
    chunks.push_back(std::move(*values_bytes));
  else if (values_bytes.error() == ENOENT)
    chunks.emplace_back();
  else
    return err(os_error(values_bytes.error()));
  json::Array var;
  for (const std::string& item : p.values.var) var.emplace_back(item);
  chunks.push_back(json::write(json::Value(std::move(var)), json::Style::Compact));
  return {};
}

// Pins one flow: checks its trace, its exports and the producers of what
// it refers to, keeps its environment's checksum and adds its chunks.
Result<void, SuiteError> pin_flow(const Path& spec, const flow::FlowSpec& flow, FlowPinning& p) {
  const std::string rel = relative_spec_path(spec, p.dir);
  if (flow.is_agent_flow() || !flow.apps.empty()) return err(SuiteError::make(K::UnsupportedFlow));
  const Path trace_path = trace::default_trace_path(spec);
  VS_TRY_VOID(check_trace(spec, trace_path, flow));
  const std::string spec_json = flow.to_json();
  const std::string trace_text = VS_TRY(read_text_file(trace_path.str(), limits::kTraceFile).map_err(SuiteError::os));
  // The flow's business data, restored when this function returns.
  commands::EnvOverlay overlay =
      VS_TRY(commands::apply_values_context(spec, p.values).map_err(SuiteError::passed));
  if (flow::skip_reason(flow)) return err(SuiteError::make(K::FlowGated, {spec.display()}));
  VS_TRY_VOID(check_exports_not_overwritten(p.manifest, overlay, p.all_exports));
  const std::set<std::string> referenced = referenced_names(flow, spec_json, trace_text);
  VS_TRY_VOID(check_producers_come_first(p, rel, referenced));
  const auto env = VS_TRY(environment(referenced, p.all_exports));
  p.pinned.stages[spec] = StageInputs{checksum(env), referenced, p.all_exports};
  for (const auto& [name, tmpl] : flow.exports) p.exported.insert(name);
  return add_flow_chunks(spec, rel, spec_json, trace_text, env, p);
}

// The hex SHA-256 over the chunks, each preceded by its length in eight
// little-endian bytes.
std::string digest_of_chunks(const std::vector<std::string>& chunks) {
  Sha256 h;
  for (const std::string& chunk : chunks) {
    uint64_t n = chunk.size();
    char le[8];
    for (int b = 0; b < 8; ++b) le[b] = static_cast<char>((n >> (8 * b)) & 0xFF);
    h.update(std::string_view(le, 8));
    h.update(chunk);
  }
  return hex_bytes(h.finish());
}

}  // namespace

Result<PinnedInputs, SuiteError> fingerprint(const Path& dir, const std::vector<Path>& specs,
                                             const flow::SuiteManifest& manifest,
                                             const commands::ValuesArgs& values,
                                             const std::optional<std::string>& engine) {
  PinnedInputs pinned;

  // 1. The input files and their digests.
  VS_TRY_VOID(pin_input_files(dir, specs, values, pinned));

  // 2-4. The suite folder, the manifest, its file and the engine.
  std::vector<std::string> chunks = VS_TRY(suite_chunks(dir, manifest, engine));

  // 5, 6. The specs and the producer of each export.
  const std::vector<flow::FlowSpec> flows = VS_TRY(load_flows(specs));
  const std::map<std::string, std::string> producers = VS_TRY(export_producers(dir, specs, flows));
  std::set<std::string> all_exports;
  for (const auto& [name, producer] : producers) all_exports.insert(name);

  // 7. Each flow.
  FlowPinning pinning{dir, manifest, values, producers, all_exports, {}, chunks, pinned};
  for (size_t i = 0; i < specs.size(); ++i) VS_TRY_VOID(pin_flow(specs[i], flows[i], pinning));

  // 8, 9. The pinned files, then the digest over length-prefixed chunks.
  chunks.push_back(map_of_files_json(pinned.files));
  pinned.fingerprint = digest_of_chunks(chunks);
  // 10. Nothing may have changed while the fingerprint was taken.
  VS_TRY_VOID(pinned.verify_files());
  return pinned;
}

}  // namespace vs::suite
