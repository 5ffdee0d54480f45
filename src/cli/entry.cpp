#include "cli/entry.h"

#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>
#include <variant>

#include "base/end_signal.h"
#include "base/spawn.h"
#include "cli/parser.h"
#include "cli/table.h"
#include "base/os_error.h"
#include "commands/audit.h"
#include "commands/console.h"
#include "commands/drafting.h"
#include "commands/doctor.h"
#include "commands/export.h"
#include "commands/heal.h"
#include "commands/outcome.h"
#include "commands/record.h"
#include "web/shared_browser.h"
#include "commands/run.h"
#include "ops/capture.h"
#include "ops/config.h"
#include "ops/config_cmd.h"
#include "ops/doctor.h"
#include "ops/update_check.h"
#include "harness/mcp_context.h"
#include "harness/mcp_stdio.h"
#include "suite/journal.h"
#include "suite/runner.h"

namespace vs::cli {

namespace {

void write_stream(FILE* f, const std::string& text) {
  if (f == stderr)
    commands::write_err(text);
  else
    commands::write_out(text);
}

// Reports on standard error (while it still works) a write to standard
// output or error that failed during the command, and turns a success or a
// failed flow into an error status: output the caller never got is no
// success.
uint8_t with_write_failures(uint8_t code) {
  const std::optional<int> out = commands::take_write_failure(stdout);
  const std::optional<int> err = commands::take_write_failure(stderr);
  auto text = [](const char* stream, int e) {
    return std::string("error: writing ") + stream + " failed" + (e != 0 ? ": " + os_error_text(e) : "") + "\n";
  };
  if (out) commands::write_err(text("standard output", *out));
  if (err) commands::write_err(text("standard error", *err));
  // A report that failed too: its flag is cleared for the next command this
  // process runs (the Python module runs many).
  (void)commands::take_write_failure(stderr);
  if ((out || err) && code < 2) return 2;
  return code;
}

int signal_pipe[2] = {-1, -1};

void on_signal(int sig) {
  note_end_signal(sig);
  const char b = static_cast<char>(sig);
  ssize_t n = write(signal_pipe[1], &b, 1);
  (void)n;
}

// How long a command that writes the records of what it ran (a run, a
// suite) may take to return once the process is being ended, before the
// process ends without them.
constexpr int kRecordsGraceMs = 10000;

// The status of a process ended by `sig`: 130 for SIGINT, as a program
// ended by Ctrl-C conventionally exits; 143 for SIGTERM and SIGHUP.
int end_status(int sig) { return sig == SIGINT ? 130 : 143; }

// Says once, on standard error, that the command was interrupted by `sig`:
// whatever else it met on the way (a browser shut under it, a killed hook)
// came of that.
void say_interrupted(int sig) {
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) write_stream(stderr, "error: " + interrupted_text(sig) + "\n");
}

// Ends the process after a signal: removes the checkpoint locks this
// process holds, ends the programs it started and everything they started,
// the MCP run folders and the browsers, says the command was interrupted
// (unless that was said) and exits with the signal's status. The first
// caller ends the process; a second one waits here for the end.
[[noreturn]] void end_process(int sig) {
  static std::mutex ending;
  ending.lock();
  // A checkpoint lock left behind would refuse the next run.
  suite::remove_checkpoint_locks_now();
  // The agent, the MCP servers and the hooks' processes end with us, and
  // whatever they started, wherever it went.
  end_child_groups_now();
  // The MCP run folders hold the flow's plan (and resolved secrets).
  harness::mcp::remove_mcp_run_dirs_now();
  web::shutdown_shared_browser_now();
  say_interrupted(sig);
  _exit(end_status(sig));
}

// SIGINT, SIGTERM and SIGHUP note the signal (base/end_signal.h) and wake
// one waiting thread. When the running command writes the records of what
// it ran, that thread ends the programs the command started and the
// browsers at once, so that nothing it waits on holds it, and leaves the
// command a bounded time to stop and write them (the command line then ends
// the process when the command returns); a second signal or the end of that
// time ends the process without them. Any other command ends with the
// process at once. Installed once.
void install_interrupt_handler() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(signal_pipe, O_CLOEXEC) != 0) return;
    try {
      std::thread([] {
        char b = 0;
        while (read(signal_pipe[0], &b, 1) < 0 && errno == EINTR) {
        }
        const int sig = end_signal() != 0 ? end_signal() : static_cast<unsigned char>(b);
        if (records_on_end_signal()) {
          end_child_groups_now();
          web::shutdown_shared_browser_now();
          pollfd again{signal_pipe[0], POLLIN, 0};
          while (poll(&again, 1, kRecordsGraceMs) < 0 && errno == EINTR) {
          }
        }
        end_process(sig);
      }).detach();
    } catch (...) {
      return;
    }
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
  });
}

bool is_directory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The parser lets through only commands and options the dispatch knows;
// this answers an option combination a case does not handle.
commands::Outcome unhandled(const Command& cmd) {
  return commands::Outcome::error("internal error: the `" + cmd.name + "` command has no handler");
}

// The run options of `run`, with the engine path in its recovery options.
commands::RunOptions run_options(const Command& cmd, const std::optional<std::string>& engine_path) {
  commands::RunOptions o;
  if (auto vars = cmd.value("vars")) o.values.vars = Path(*vars);
  o.values.var = cmd.list("var");
  if (auto trace = cmd.value("trace")) o.trace = Path(*trace);
  o.recovery.engine = engine_path;
  if (auto checkpoint = cmd.value("checkpoint")) o.recovery.checkpoint = Path(*checkpoint);
  o.recovery.stop_after = cmd.value("stop_after");
  o.recovery.resume = cmd.flag("resume");
  o.json = cmd.flag("json");
  o.recording.video = cmd.flag("video");
  o.recording.highlight_cursor = cmd.flag("highlight_cursor");
  o.recording.detail = static_cast<evidence::RecordingDetail>(cmd.recording_detail());
  o.missing_trace = cmd.flag("record_missing") ? commands::MissingTracePolicy::Record
                    : cmd.flag("strict")       ? commands::MissingTracePolicy::Strict
                                               : commands::MissingTracePolicy::Skip;
  o.author = static_cast<uint8_t>(cmd.author());
  o.retries = static_cast<uint8_t>(cmd.number("retries"));
  return o;
}

// The options of `record`.
commands::RecordOptions record_options(const Command& cmd, bool headed_by_default) {
  commands::RecordOptions o;
  o.headed_by_default = headed_by_default;
  if (auto vars = cmd.value("vars")) o.values.vars = Path(*vars);
  o.values.var = cmd.list("var");
  if (auto out = cmd.value("out")) o.out = Path(*out);
  o.json = cmd.flag("json");
  o.reuse = cmd.flag("reuse");
  o.verify = cmd.flag("verify");
  o.recording.video = cmd.flag("video");
  o.recording.highlight_cursor = cmd.flag("highlight_cursor");
  o.recording.detail = static_cast<evidence::RecordingDetail>(cmd.recording_detail());
  o.no_repair = cmd.flag("no_repair");
  o.agent_conversation = cmd.flag("agent_conversation");
  o.author = static_cast<recorder::Author>(cmd.author());
  return o;
}

ops::SharedArgs shared_args(const Command& cmd) {
  ops::SharedArgs a;
  a.user = cmd.value("user");
  a.password = cmd.value("password");
  a.client = cmd.value("client");
  a.language = cmd.value("language");
  a.clear_user = cmd.flag("clear_user");
  a.clear_password = cmd.flag("clear_password");
  a.clear_client = cmd.flag("clear_client");
  a.clear_language = cmd.flag("clear_language");
  return a;
}

commands::Outcome dispatch_config(const Command& cmd) {
  const std::string& action = cmd.config_action;
  if (action == "sap")
    return ops::cmd_sap({shared_args(cmd), cmd.value("connection"), cmd.flag("clear_connection"),
                         cmd.flag("clear_all")});
  if (action == "fiori")
    return ops::cmd_fiori(
        {shared_args(cmd), cmd.value("base_url"), cmd.flag("clear_base_url"), cmd.flag("clear_all")});
  if (action == "ai") {
    ops::AiArgs a;
    if (auto p = cmd.value("provider")) a.provider = ops::provider_from_name(*p);
    a.api_key = cmd.value("api_key");
    a.model = cmd.value("model");
    a.workspace_id = cmd.value("workspace_id");
    a.clear_api_key = cmd.flag("clear_api_key");
    a.clear_model = cmd.flag("clear_model");
    a.clear_workspace_id = cmd.flag("clear_workspace_id");
    return ops::cmd_ai(a);
  }
  if (action == "show") return ops::cmd_show();
  if (action == "path") return ops::cmd_path();
  if (action == "skill") {
    ops::SkillArgs a;
    a.claude = cmd.flag("claude");
    a.agents = cmd.flag("agents");
    if (auto dir = cmd.value("dir")) a.dir = Path(*dir);
    a.force = cmd.flag("force");
    return ops::cmd_skill(a);
  }
  return unhandled(cmd);
}

// The options of `heal`.
commands::HealOptions heal_options(const Command& cmd) {
  commands::HealOptions o;
  if (auto trace = cmd.value("trace")) o.trace = Path(*trace);
  if (auto vars = cmd.value("vars")) o.values.vars = Path(*vars);
  o.values.var = cmd.list("var");
  o.apply = cmd.flag("apply");
  o.json = cmd.flag("json");
  o.author = static_cast<uint8_t>(cmd.author());
  if (auto run = cmd.value("from_run")) o.from_run = Path(*run);
  o.steps = cmd.list("steps");
  return o;
}

commands::Outcome dispatch(const Command& cmd, const std::optional<std::string>& engine_path) {
  using K = Command::Kind;
  switch (cmd.kind) {
    case K::Config: return dispatch_config(cmd);
    case K::Capture: {
      std::optional<Path> out;
      if (auto o = cmd.value("out")) out = Path(*o);
      return ops::cmd_capture(static_cast<uint16_t>(cmd.number("port")), out, cmd.flag("json"));
    }
    case K::McpStdio: {
      auto ran = harness::mcp::run_stand_in(cmd.text("server"));
      if (!ran.ok()) return commands::Outcome::error(ran.error());
      return commands::Outcome::code(harness::mcp::ended_by_signal() ? 143 : 0);
    }
    case K::Export: return commands::cmd_export(cmd.text("path"), cmd.value("out"));
    case K::AuthorFromDoc: {
      commands::DocDraftArgs a;
      a.doc = Path(cmd.text("doc"));
      a.app = cmd.value("app");
      a.name = cmd.value("name");
      if (auto out = cmd.value("out")) a.out = Path(*out);
      a.check = cmd.flag("check");
      a.json = cmd.flag("json");
      return commands::cmd_author_from_doc(a);
    }
    case K::AuthorFromCode: {
      commands::CodeDraftArgs a;
      a.repo = Path(cmd.text("repo"));
      a.goal = cmd.text("goal");
      a.app = cmd.text("app");
      a.name = cmd.text("name");
      a.out = Path(cmd.text("out"));
      a.url = cmd.value("url");
      a.json = cmd.flag("json");
      return commands::cmd_author_from_code(a);
    }
    case K::Audit:
      return commands::cmd_audit(Path(cmd.text("dir")), cmd.flag("json"), cmd.value("run"), cmd.value("since"));
    case K::Doctor:
      if (!cmd.value("agent") && !cmd.flag("sap") && !cmd.flag("fiori") && !cmd.flag("ai"))
        return commands::Outcome::error("specify one of --agent <command>, --sap, --fiori, or --ai");
      if (cmd.flag("ai")) return ops::cmd_doctor_ai(cmd.flag("json"));
      if (cmd.flag("sap")) return ops::cmd_doctor_sap(cmd.flag("json"));
      if (cmd.flag("fiori")) return ops::cmd_doctor_fiori(cmd.number("timeout"), cmd.flag("json"));
      if (auto agent = cmd.value("agent"))
        return commands::cmd_doctor_agent(*agent, cmd.text("prompt"), cmd.number("timeout"), cmd.flag("json"));
      return unhandled(cmd);
    case K::Record:
    case K::Run: {
      if (cmd.kind == K::Run && cmd.flag("keep_open")) {
        if (is_directory(cmd.text("spec")))
          return commands::Outcome::error("--keep-open accepts one flow, not a suite directory");
        if (cmd.number("retries") != 0)
          return commands::Outcome::error(
              "--keep-open cannot be combined with --retries; inspect one final run at a time");
      }
      // The flags become environment variables for the command's duration:
      // hooks and child processes see them, and the command reads its
      // browser settings from the environment once its values are placed.
      bool headed = resolve_headed(cmd.flag("headed"), cmd.flag("headless"), cmd.kind == K::Record);
      // Whether `record` shows Chromium only because it does unless told
      // otherwise: nobody asked for a window, so a failed launch says so.
      const bool headed_by_default = cmd.kind == K::Record && !cmd.flag("headed") && !cmd.flag("headless") &&
                                     !cmd.flag("keep_open") && !env_get(commands::kHeadedVar).has_value() &&
                                     !env_get(commands::kKeepOpenVar).has_value();
      EnvSaver saver;
      if (headed)
        saver.set(commands::kHeadedVar, "1");
      else
        saver.unset(commands::kHeadedVar);
      EnvSaver keep_open;
      if (cmd.flag("keep_open")) keep_open.set(commands::kKeepOpenVar, "1");
      if (cmd.kind == K::Run) {
        // A directory is a suite.
        const Path spec(cmd.text("spec"));
        if (is_directory(spec.str())) return suite::cmd_run_suite(spec, run_options(cmd, engine_path));
        return commands::cmd_run(spec, run_options(cmd, engine_path));
      }
      return commands::cmd_record(Path(cmd.text("spec")), record_options(cmd, headed_by_default));
    }
    case K::Heal:
      if (cmd.flag("apply_proposal")) {
        std::optional<Path> trace;
        if (auto t = cmd.value("trace")) trace = Path(*t);
        return commands::cmd_heal_apply_proposal(Path(cmd.text("spec")), trace, cmd.flag("json"));
      }
      if (cmd.value("from_run")) return commands::cmd_heal_fallbacks(Path(cmd.text("spec")), heal_options(cmd));
      return with_headed_mode(resolve_headed(cmd.flag("headed"), cmd.flag("headless"), false), [&] {
        return commands::cmd_heal(Path(cmd.text("spec")), heal_options(cmd), commands::heal_record_entry());
      });
  }
  // Every kind has its case above (the switch has no default, so a command
  // row without one does not compile); a value outside the kinds ends here.
  return unhandled(cmd);
}

}  // namespace

uint64_t active_invocations() { return web::active_invocations(); }

bool resolve_headed(bool headed, bool headless, bool default_headed) {
  if (headed || headless) return headed;
  if (env_get(commands::kHeadedVar).has_value()) return true;
  return default_headed;
}

uint8_t run_cli_for_engine(const std::vector<std::string>& args, const std::optional<std::string>& engine_path) {
  // Counted for the invocation's whole life; the last one to end shuts the
  // shared browser down.
  web::InvocationGuard guard;
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.emplace_back("vornstead");
  argv.insert(argv.end(), args.begin(), args.end());

  auto parsed = parse(command_table(), argv);
  if (auto* stop = std::get_if<ParseStop>(&parsed)) {
    write_stream(stop->to_stdout ? stdout : stderr, stop->text);
    return with_write_failures(static_cast<uint8_t>(stop->exit_code));
  }
  auto cli = read_cli(std::get<Matches>(parsed));
  if (!cli.ok()) {
    write_stream(stderr, "error: " + cli.error() + "\n");
    return with_write_failures(2);
  }
  const Command& cmd = cli->command;
  // The flow commands and the suite runner fill unset variables from the
  // per-user configuration file before they read the environment.
  ops::install_seeder();
  // The stdio MCP stand-in handles the end signals itself: it writes its
  // record of the calls before it exits.
  if (!engine_path && cmd.kind != Command::Kind::Capture && cmd.kind != Command::Kind::McpStdio)
    install_interrupt_handler();

  // The MCP run folders (the flow's plan, its resolved secrets) that an
  // engine killed outright left behind go at the next start.
  if (cmd.kind != Command::Kind::McpStdio) harness::mcp::remove_orphaned_run_dirs(commands::read_temp_root());

  commands::Outcome outcome = dispatch(cmd, engine_path);
  // The update check's fetch, when one is due, runs while the shared browser
  // ends (the invocation's end, when it is the last one, ends it). The
  // notice comes before a handler's error, so the error stays the last
  // line. The stdio MCP stand-in's standard streams belong to its protocol.
  ops::PendingUpdateCheck update;
  if (cmd.kind != Command::Kind::McpStdio) update = ops::start_update_check(kEngineVersion);
  guard.end();
  update.notify();
  // A command that returned while the process is being ended by a signal
  // was interrupted, whatever it returned: that is its error.
  if (const int sig = end_signal())
    say_interrupted(sig);
  else if (outcome.is_error())
    write_stream(stderr, "error: " + outcome.error_text() + "\n");
  // The stand-in's streams belong to its protocol, which reports its own
  // failures.
  if (cmd.kind == Command::Kind::McpStdio) return outcome.exit_code();
  const uint8_t code = with_write_failures(outcome.exit_code());
  // A command that returned while the process is being ended by a signal
  // has written what it had; the process ends with the signal's status.
  if (const int sig = end_signal()) end_process(sig);
  return code;
}

}  // namespace vs::cli
