#include "agentflow/surface.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <utility>
#include <vector>

#include "agentflow/record.h"
#include "agentflow/replay.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/uuid.h"
#include "driver/basic_drivers.h"
#include "flow/step.h"

namespace vs::agentflow {

namespace {

using driver::DriverError;
using driver::DriverResult;

Err<DriverError> refused(std::string text) { return Err<DriverError>{DriverError::element_query(std::move(text))}; }

// ---- captured values ----

constexpr std::string_view kCapturedOpen = "${captured.";

// What becomes of a text of the derived flow once the agent flow runs.
enum class TextUse : uint8_t {
  Plain,     // used as written
  Resolved,  // `${NAME}` references in it are resolved from the environment
  Command,   // resolved, then split into argument words
};

// The texts of a one-surface agent flow that are not used as written, by
// their place in the flow's JSON value: object keys, "#" for any array
// element, "*" for any key.
struct ResolvedText {
  std::array<std::string_view, 3> place;
  TextUse use;
};
constexpr ResolvedText kResolvedTexts[] = {
    {{"agent", "command", ""}, TextUse::Command},  {{"agent", "url", ""}, TextUse::Resolved},
    {{"agent", "env", "*"}, TextUse::Resolved},    {{"agent", "headers", "*"}, TextUse::Resolved},
    {{"agent", "allow_egress", "#"}, TextUse::Resolved}, {{"mcp", "#", "command"}, TextUse::Command},
    {{"mcp", "#", "url"}, TextUse::Resolved},
};

TextUse use_of(const std::vector<std::string_view>& path) {
  for (const ResolvedText& t : kResolvedTexts) {
    size_t len = 0;
    while (len < t.place.size() && !t.place[len].empty()) ++len;
    if (path.size() != len) continue;
    bool fits = true;
    for (size_t i = 0; i < len && fits; ++i) fits = t.place[i] == "*" || t.place[i] == path[i];
    if (fits) return t.use;
  }
  return TextUse::Plain;
}

std::string path_text(const std::vector<std::string_view>& path) {
  std::string out;
  for (std::string_view p : path) {
    if (p == "#") {
      out += "[]";
      continue;
    }
    if (!out.empty()) out += ".";
    out += p;
  }
  return out;
}

// A command line with each captured value inserted as one argument word:
// outside double quotes the value is wrapped in them (the command syntax
// groups quoted text and drops the quotes), inside them it goes in as it
// is. Every reference is known to resolve (the caller substituted first).
Result<std::string, std::string> command_with_captures(std::string_view text, const trace::CaptureMap& captures) {
  std::string out;
  bool quoted = false;
  size_t pos = 0;
  for (;;) {
    const size_t at = text.find(kCapturedOpen, pos);
    const std::string_view literal = text.substr(pos, at == std::string_view::npos ? std::string_view::npos : at - pos);
    for (char c : literal)
      if (c == '"') quoted = !quoted;
    out += literal;
    if (at == std::string_view::npos) return out;
    const size_t name_at = at + kCapturedOpen.size();
    const size_t close = text.find('}', name_at);
    const std::string name(text.substr(name_at, close - name_at));
    const std::string& value = captures.at(name);
    if (value.find('"') != std::string::npos)
      return err(fmt("capture '{}' holds a double quote, which a command line cannot pass inside one argument word",
                     {name}));
    if (quoted) {
      out += value;
    } else {
      out += '"';
      out += value;
      out += '"';
    }
    pos = close + 1;
  }
}

Result<std::string, std::string> substitute_text(const std::string& text, const trace::CaptureMap& captures,
                                                 const std::vector<std::string_view>& path) {
  std::string plain = VS_TRY(trace::captures::substitute(text, captures));
  const TextUse use = use_of(path);
  if (use == TextUse::Plain || plain == text) return plain;
  std::string out = use == TextUse::Command ? VS_TRY(command_with_captures(text, captures)) : std::move(plain);
  // Captured text is data: it may not add, remove or change a `${NAME}`
  // reference that the agent flow would then resolve.
  if (trace::ref_names(out) != trace::ref_names(text))
    return err("a captured value in `" + path_text(path) +
               "` would form a ${NAME} secret reference; captured values are inserted literally");
  return out;
}

Result<json::Value, std::string> substitute_walk(const json::Value& v, const trace::CaptureMap& captures,
                                                 std::vector<std::string_view>& path) {
  switch (v.kind()) {
    case json::Value::String:
      return json::Value(VS_TRY(substitute_text(v.as_string(), captures, path)));
    case json::Value::Array: {
      json::Array out;
      out.reserve(v.as_array().size());
      path.push_back("#");
      for (const json::Value& e : v.as_array()) {
        auto done = substitute_walk(e, captures, path);
        if (!done) {
          path.pop_back();
          return done;
        }
        out.push_back(std::move(done).value());
      }
      path.pop_back();
      return json::Value(std::move(out));
    }
    case json::Value::Object: {
      json::Object out;
      for (const auto& [key, member] : v.as_object()) {
        path.push_back(key);
        auto done = substitute_walk(member, captures, path);
        path.pop_back();
        if (!done) return done;
        out.emplace(key, std::move(done).value());
      }
      return json::Value(std::move(out));
    }
    default:
      return v;
  }
}

// ---- the segment's private folder ----

// A fresh folder directly inside the temporary directory, removed with
// everything in it when the value goes away (a failed removal is ignored).
class SegmentDir {
 public:
  static Result<SegmentDir, std::string> create(const std::optional<std::string>& temp_dir) {
    const std::string root = temp_dir && !temp_dir->empty() ? *temp_dir : std::string("/tmp");
    std::string path = root;
    if (path.back() != '/') path += '/';
    path += kSegmentDirPrefix;
    path += uuid_v4();
    if (::mkdir(path.c_str(), 0700) != 0) return err(os_error_text(errno));
    // The umask may have narrowed the mode; it can only have taken bits away.
    return SegmentDir(std::move(path));
  }
  SegmentDir(SegmentDir&& other) noexcept : path_(std::exchange(other.path_, std::string())) {}
  SegmentDir& operator=(SegmentDir&&) = delete;
  SegmentDir(const SegmentDir&) = delete;
  ~SegmentDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit SegmentDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Writes a new file that only its owner may read (it holds a whole
// conversation); the folder is fresh, so nothing is replaced.
Result<void, std::string> write_private(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(os_error_text(errno));
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      return err(os_error_text(e));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) return err(os_error_text(errno));
  return {};
}

// The steps of every `in:` block of surface `name`, in the flow file's
// order (blocks inside `when` and `repeat` bodies included).
void collect_blocks(const std::vector<flow::FlowStep>& steps, std::string_view name, std::vector<json::Value>& out) {
  for (const flow::FlowStep& s : steps) {
    if (const auto* in = s.get<flow::InBlock>()) {
      if (in->in == name) out.push_back(flow::steps_value(in->steps));
    } else if (const auto* body = s.body()) {
      collect_blocks(*body, name, out);
    }
  }
}

}  // namespace

DriverResult<json::Value> substitute_captures(const json::Value& flow, const trace::CaptureMap& captures) {
  std::vector<std::string_view> path;
  auto done = substitute_walk(flow, captures, path);
  if (!done) return refused(std::move(done).error());
  return std::move(done).value();
}

DriverResult<flow::FlowSpec> segment_flow(const flow::FlowSpec& spec, std::string_view name, const json::Value& steps,
                                          const trace::CaptureMap& captures) {
  auto framed = [&](std::string cause) { return refused(fmt("agent surface {}: {}", {name, cause})); };
  auto read_steps = flow::steps_from_value(steps);
  if (!read_steps) return framed(std::move(read_steps).error());
  auto derived = flow::surface_flow(spec, name, std::move(read_steps).value());
  if (!derived) return framed(derived.error().text());
  const json::Value value = VS_TRY(substitute_captures(derived->to_value(), captures));
  auto parsed = flow::FlowSpec::parse(json::write(value));
  if (!parsed) return framed(parsed.error().text());
  return std::move(parsed).value();
}

AgentSurface::AgentSurface(flow::FlowSpec spec, std::string name, SegmentContext context)
    : spec_(std::move(spec)), name_(std::move(name)), context_(std::move(context)) {}

DriverResult<json::Value> AgentSurface::agent_segment(const json::Value& steps,
                                                      const std::optional<json::Value>& cassette,
                                                      const trace::CaptureMap& captures) {
  auto framed = [&](std::string cause) { return refused(fmt("agent surface {}: {}", {name_, cause})); };
  // The agent flow's failure keeps its class: a check that could not be
  // certified stays one for the control verdict.
  auto failed = [&](const AgentOutcome& outcome) {
    Err<DriverError> e = framed(*outcome.failure);
    e.error.cannot_certify = outcome.capability();
    return e;
  };
  // A replay runs the block as the flow file has it now: its prompts reach
  // the agent (a changed one diverges from the stored conversation) and its
  // checks are judged against that conversation.
  const json::Value block = cassette ? VS_TRY(current_block(steps)) : steps;
  const flow::FlowSpec derived = VS_TRY(segment_flow(spec_, name_, block, captures));
  auto dir = SegmentDir::create(context_.temp_dir);
  if (!dir) return framed(std::move(dir).error());
  const std::string trace_path = dir->path() + "/" + std::string(kSegmentTraceName);
  if (cassette) {
    if (auto written = write_private(trace_path, json::write(*cassette)); !written)
      return framed(std::move(written).error());
    const AgentOutcome outcome = replay(derived, trace_path, *context_.secrets, context_.limits, context_.agent);
    if (outcome.failure) return failed(outcome);
  } else {
    const AgentOutcome outcome = record(derived, trace_path, *context_.secrets, context_.limits, context_.agent);
    if (outcome.failure) return failed(outcome);
  }
  auto text = read_file(trace_path, limits::kTraceFile);
  if (!text) return framed(std::move(text).error());
  auto value = json::parse(*text);
  if (!value) return framed(std::move(value).error());
  return std::move(value).value();
}

DriverResult<json::Value> AgentSurface::current_block(const json::Value& recorded) {
  std::vector<json::Value> blocks;
  collect_blocks(spec_.steps, name_, blocks);
  const std::string key = json::write(recorded);
  std::optional<size_t> chosen;
  if (auto known = block_of_.find(key); known != block_of_.end() && known->second < blocks.size())
    chosen = known->second;
  // A block the flow file still holds as recorded, the next one in the
  // file's order first.
  for (size_t i = next_block_; !chosen && i < blocks.size(); ++i)
    if (json::equal(blocks[i], recorded)) chosen = i;
  for (size_t i = 0; !chosen && i < blocks.size(); ++i)
    if (json::equal(blocks[i], recorded)) chosen = i;
  // Else the block was edited since: the one after the block run last.
  if (!chosen && next_block_ < blocks.size()) chosen = next_block_;
  if (!chosen && blocks.size() == 1) chosen = 0;
  if (!chosen)
    return refused(fmt("agent surface {}: the flow file holds no `in: {}` block for this recorded segment; record the "
                       "flow again",
                       {name_, name_}));
  block_of_[key] = *chosen;
  next_block_ = *chosen + 1;
  return blocks[*chosen];
}

DriverResult<void> AgentSurface::launch(std::string_view, std::string_view, std::chrono::milliseconds) { return {}; }

DriverResult<bool> AgentSurface::element_exists(const driver::UiaSelector&) { return false; }

DriverResult<void> AgentSurface::invoke(const driver::UiaSelector&) {
  return refused(driver::api_refusal_text("click"));
}

DriverResult<std::string> AgentSurface::read_text(const driver::UiaSelector&) {
  return refused(driver::api_refusal_text("read_text"));
}

DriverResult<void> AgentSurface::type_text(const driver::UiaSelector&, std::string_view) {
  return refused(driver::api_refusal_text("type_text"));
}

DriverResult<driver::ScreenSize> AgentSurface::screen_size() { return driver::ScreenSize{1, 1}; }

}  // namespace vs::agentflow
