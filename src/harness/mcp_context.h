// The MCP wiring of one agent-flow run: a private run directory, a plan file
// per stdio server (for the stdio stand-in the agent starts), an HTTP
// stand-in per HTTP server, the variables that point the agent at them, and
// after the agent has finished the recorded lanes (record) or the verdict
// on the replay.
//
// The run directory "vornstead-mcp-{pid}-{n}-{mode}-XXXXXX" (n a process-wide
// counter from 1, XXXXXX random) is created fresh in the temporary
// directory with mode 0700 and removed when the context ends or its setup
// fails, or by remove_mcp_run_dirs_now when a signal ends the engine. Its
// first file, `.owner`, holds "{pid} {start time}" of the engine (the start
// time as /proc/PID/stat gives it), so that the next start of an engine
// removes the directory of one that was killed (remove_orphaned_run_dirs). Plan
// files may hold resolved secrets: they are created exclusively with mode
// 0600; a replay's plans carry the run's secret values, which the stand-in
// masks in the agent's calls before it compares them (the lanes are stored
// masked: mask_lanes), as the HTTP stand-ins do with the run's set. Server names are checked as file names, and a stdio
// server's name also as a word of the agent's command line, before anything
// is written.
//
// Threads: every operation runs on the caller's thread; the HTTP stand-ins
// serve on their own and are read through copies. Reading a stdio
// stand-in's output waits at most 10 s, polling every 20 ms, for its final
// write (marked by "NAME.out.done"), then takes the last whole file.
//
// Ownership: the caller owns the context; destroying it removes the run
// directory and stops the HTTP stand-ins in list order.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "flow/agent.h"
#include "harness/agent_trace.h"
#include "harness/mcp_http.h"
#include "harness/mcp_stdio.h"
#include "trace/leak_scan.h"

namespace vs::harness::mcp {

// "VORNSTEAD_MCP_EXE": the stand-in executable, when set and not blank. The
// command boundary reads it (into the run context) and hands it to `setup`.
inline constexpr std::string_view kMcpExeVar = "VORNSTEAD_MCP_EXE";
inline constexpr std::string_view kMcpServerVarPrefix = "VORNSTEAD_MCP_SERVER_";
inline constexpr std::string_view kMcpUrlVarPrefix = "VORNSTEAD_MCP_URL_";

// Lower-case ASCII letters upper-cased, upper-case letters and digits kept,
// every other character "_": "db.v2" -> "DB_V2".
std::string env_suffix(std::string_view name);
// The entries whose result is not null, by name; a later entry wins.
std::map<std::string, json::Value> server_mocks(const std::vector<flow::ToolMock>& tools);
std::map<std::string, json::Value> mocks_of(const std::vector<flow::ToolMock>& tools);

// The `vornstead` executable the stdio stand-in runs as, when the command's
// settings name none. `image` is the shared object this
// code was loaded from, none when it is linked into the running program
// `program`: inside the program the stand-in is the program itself; inside
// the Python module the running program is the interpreter, so it is the
// `vornstead` installed beside the module.
std::filesystem::path stand_in_executable(const std::optional<std::filesystem::path>& image,
                                          const std::filesystem::path& program);

// Waits up to `limit` for a stand-in's output file: its final write once
// marked, else the last whole file; nothing when none appeared.
std::optional<McpOut> read_out(const std::string& path,
                               std::chrono::milliseconds limit = std::chrono::seconds(10));

// The run's secrets masked ("<masked>") in every recorded request, answer
// and event of the lanes: what the trace stores of them.
void mask_lanes(const trace::SecretSet& secrets, std::map<std::string, McpServerTrace>& lanes);

// Removes the run directory of every live context at once, for the thread
// that ends the engine on a signal (after the programs that write into them
// were ended); the contexts themselves are not touched.
void remove_mcp_run_dirs_now();

// Removes the run directories in `temp_root` (none: "/tmp") that engines
// killed before they could remove them left behind: those of this user
// (not links) whose engine no longer runs, by the pid and start time in
// their `.owner` file (or, without one, the pid in their name). A live
// engine's directory, this process's included, is never touched. Bounded:
// at most 100,000 entries looked at and 256 directories removed per call.
// For the start of a command.
void remove_orphaned_run_dirs(const std::optional<std::string>& temp_root);

class McpContext {
 public:
  // Nothing when `servers` is empty. `recorded` is the stored trace's lanes
  // in replay, nothing in record. Resolved secrets join `secrets`.
  // `stand_in_exe` is the stand-in executable the command's settings name
  // (VORNSTEAD_MCP_EXE); none: `stand_in_executable`. `temp_root` is the
  // command's temporary directory (TMPDIR); none: "/tmp".
  static Result<std::unique_ptr<McpContext>, std::string> setup(
      const std::vector<flow::McpServerSpec>& servers, const std::string& mode,
      const std::optional<std::map<std::string, McpServerTrace>>& recorded, trace::SecretSet& secrets,
      const std::optional<std::string>& stand_in_exe = std::nullopt,
      const std::optional<std::string>& temp_root = std::nullopt);
  ~McpContext();
  McpContext(const McpContext&) = delete;
  McpContext& operator=(const McpContext&) = delete;

  const std::string& dir() const { return dir_; }
  const std::string& mode() const { return mode_; }
  // The variables the agent runs with.
  Result<std::map<std::string, std::string>, std::string> env_vars() const;
  // After a recording: every server's lane, or why one left nothing usable.
  Result<std::map<std::string, McpServerTrace>, std::string> collect_record(
      const std::vector<flow::McpServerSpec>& servers) const;
  // After a recording: the first failure a stand-in recorded (a
  // server-initiated request, a real server that exited or failed a call),
  // worded as collect_record words it; nothing when none did. A stdio
  // stand-in that has written output is waited for until its final write
  // (at most the output wait); one that has written nothing is passed over.
  std::optional<std::string> recording_failure() const;
  // The stdio servers whose stand-in has written no output yet (looked at
  // once, no wait), in declared order.
  std::vector<std::string> silent_stdio_servers() const;
  // After a replay: the first server whose calls left the recording, as
  // check_replay words it ("the MCP server `{}` diverged at call {}: {}"),
  // from what the stand-ins have written so far (no wait); nothing when
  // none did.
  std::optional<std::string> divergence() const;
  // After a replay: nothing when every server was replayed as recorded.
  std::optional<std::string> check_replay(
      const std::optional<std::map<std::string, McpServerTrace>>& recorded) const;

  // Shorter waits for tests.
  void set_out_wait(std::chrono::milliseconds limit) { out_wait_ = limit; }

 private:
  McpContext() = default;
  struct Stdio {
    std::string name;
    std::string var;
  };
  struct Http {
    std::string name;
    std::string var;
    std::unique_ptr<McpHttpServer> server;
  };
  std::string out_path(const std::string& name) const { return dir_ + "/" + out_file_name(name); }
  std::string no_recording(const Stdio& s) const;

  std::string dir_;
  std::string mode_;
  std::optional<std::string> stand_in_exe_;
  std::vector<Stdio> stdio_;
  std::vector<Http> http_;
  std::chrono::milliseconds out_wait_{10'000};
};

}  // namespace vs::harness::mcp
