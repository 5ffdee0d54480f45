/*
 * Declares the command line as data and turns a finished parse into a typed command. Small
 * builders create one argument spec each, and wrappers add one property at a time, so a command
 * function reads as a nested list. build_table calls the command functions in the order of
 * cli/commands.def, and command_table keeps the result for the process. After a parse, read_cli
 * finds the command's kind, copies the matches and checks positional arguments; the Command
 * accessors then read values by field name. Field names tie a spec to its reader, so change both
 * together.
 */
#include "cli/table.h"

#include <array>

#include "base/number.h"

namespace vs::cli {

namespace {

// The names here are compared as plain strings in Command::author(). A value added only to this
// array would be read back as Auto, because that function falls through to Auto for anything
// except "rules" and "llm".
constexpr std::array<EnumValue, 3> kAuthorValues = {{
    {"auto", "Model-ground plain steps; visibly fall back to rules if no model exists"},
    {"rules", "Deterministic rules only"},
    {"llm", "Model for every plain UI step; explicit/structured forms stay deterministic"},
}};

// Command::recording_detail() tests for "low" and "off" and treats the rest as Full, so a new
// density needs a branch there as well as a row here.
constexpr std::array<EnumValue, 3> kDetailValues = {{
    {"full", "Capture one screenshot per step"},
    {"low", "Capture the initial state, every fifth step, and the final state"},
    {"off", "Do not capture screenshots or create a video"},
}};

// export_command names "tosca-json" again as the default, so renaming the row means changing that
// default too.
constexpr std::array<EnumValue, 1> kExportFormats = {{
    {"tosca-json", "The Ostrandel Tosca migrator's test-case JSON (`file_format: JSON`)"},
}};

constexpr std::array<EnumValue, 2> kProviders = {{{"anthropic", ""}, {"openai", ""}}};

// Leaves long_name unset and marks the argument required. read_cli depends on the second point: it
// reports an error for a positional argument without a value, so an optional one would need a
// change there as well.
ArgSpec positional(std::string_view field, std::string_view value_name, ValueType type,
                   std::string_view help) {
  ArgSpec a;
  a.field = field;
  a.value_name = value_name;
  a.type = type;
  a.required = true;
  a.help = help;
  return a;
}

// Builds a named argument that takes a value. It is optional until required() wraps it, and
// without with_default an omitted option has no value, which lets a reader tell "not given" from
// "given".
ArgSpec option(std::string_view field, std::string_view long_name, std::string_view value_name,
               ValueType type, std::string_view help) {
  ArgSpec a;
  a.field = field;
  a.long_name = long_name;
  a.value_name = value_name;
  a.type = type;
  a.help = help;
  return a;
}

// Sets neither a value name nor a type, so both keep the defaults of ArgSpec. A flag is read by
// presence through Command::flag, not through text().
ArgSpec flag(std::string_view field, std::string_view long_name, std::string_view help) {
  ArgSpec a;
  a.field = field;
  a.long_name = long_name;
  a.help = help;
  return a;
}

// Like the other wrappers below, takes the spec by value and returns the changed copy. That is
// what allows nesting such as required(with_short(option(...), 'o')) inside an initializer list.
ArgSpec with_short(ArgSpec a, char s) {
  a.short_name = s;
  return a;
}
// The default is kept as text, whatever the argument's type: "60" for a U64 timeout, for instance,
// which Command::number() later parses like typed input.
ArgSpec with_default(ArgSpec a, std::string_view d) {
  a.default_value = d;
  return a;
}
// Takes a view of the values, not a copy. The arrays passed in this file are constexpr at
// namespace scope, so they last for the whole process, as the table does; a local array would not.
ArgSpec with_values(ArgSpec a, std::span<const EnumValue> v) {
  a.values = v;
  return a;
}
// The list holds field names, not the spellings on the command line: "keep_open", not "keep-open".
// The call replaces the list, so wrapping a spec twice keeps just the outer list; put all
// conflicts in one call.
ArgSpec with_conflicts(ArgSpec a, std::vector<std::string_view> c) {
  a.conflicts = std::move(c);
  return a;
}
// Names the fields that must accompany this argument, again by field name and again replacing an
// earlier list. The member has a trailing underscore because requires is a keyword since C++20.
ArgSpec with_requires(ArgSpec a, std::vector<std::string_view> r) {
  a.requires_ = std::move(r);
  return a;
}
// For options that may be given several times, such as var. Their values are read with
// Command::list, which returns a vector, whereas text() returns a single string.
ArgSpec repeatable(ArgSpec a) {
  a.repeatable = true;
  return a;
}
// The optional second argument names a field that lifts the requirement. With "check", as in
// author_from_doc_command, the option is needed unless check is given; left out, the requirement
// has no exception.
ArgSpec required(ArgSpec a, std::string_view unless = {}) {
  a.required = true;
  a.required_unless = unless;
  return a;
}

// Shared by record, run and heal, which differ only in the help text. The field must stay
// "author", since Command::author() looks it up by that name, and the default "auto" agrees with
// that function's fallback.
ArgSpec author_option(std::string_view help) {
  return with_default(with_values(option("author", "author", "AUTHOR", ValueType::Enum, help), kAuthorValues),
                      "auto");
}

// Shared by record and run. The default "full" is also what Command::recording_detail() returns
// for a value it does not single out, so the two should change together.
ArgSpec detail_option() {
  return with_default(with_values(option("recording_detail", "recording-detail", "RECORDING_DETAIL",
                                         ValueType::Enum, "Visual capture density: full, low, or off"),
                                  kDetailValues),
                      "full");
}

// The vars and var texts are shared by record, run and heal, and the video and cursor texts by
// record and run, so the same option is described in the same words in each command.
constexpr std::string_view kVarsHelp = "Business-data values file to load before resolving ${VAR}s";
constexpr std::string_view kVarHelp = "Business-data override, repeatable as KEY=VALUE";
constexpr std::string_view kVideoHelp = "Assemble screenshot checkpoints into recording.gif (off by default)";
constexpr std::string_view kCursorHelp = "Draw a visible cursor and prominent click halo into recordings";

// The one command here with a second level: it has no arguments of its own, and its subcommands
// carry them. read_cli therefore demands a second path element for it and stores that as
// config_action.
CommandSpec config_command() {
  CommandSpec c;
  // Adjacent string literals are joined with nothing between them, so each piece that continues a
  // sentence ends with its own space. Keep that when rewrapping help text, or words will run
  // together.
  c.about =
      "Manage vornstead's own global, per-machine config file: SAP GUI and Fiori credentials, seeded into "
      "the environment as a fallback so `${VAR}` resolution picks them up "
      "(plans/001-credential-config.md). Writes only — nothing here is checked against a live system, "
      "since SAP already gives a specific error the first time a bad value is actually used at "
      "record/run time";
  c.subcommand_required = true;
  c.help_subcommand = true;

  // Shortens the many free-text options below. The help text may be omitted and is then empty.
  auto text = [](std::string_view field, std::string_view name, std::string_view value,
                 std::string_view help = {}) { return option(field, name, value, ValueType::Text, help); };

  CommandSpec sap;
  sap.name = "sap";
  sap.about =
      "SAP GUI: user, password, client, language, and the SAP Logon connection name. Prompts "
      "interactively unless any flag is given";
  // None of these options has a default, so a setting the user left out stays absent instead of
  // looking like a value to store. Each setting is paired with a clear flag, because leaving an
  // option out cannot also mean removing it.
  sap.args = {text("user", "user", "USER"),
              text("password", "password", "PASSWORD"),
              text("client", "client", "CLIENT"),
              text("language", "language", "LANGUAGE"),
              text("connection", "connection", "CONNECTION"),
              flag("clear_user", "clear-user", ""),
              flag("clear_password", "clear-password", ""),
              flag("clear_client", "clear-client", ""),
              flag("clear_language", "clear-language", ""),
              flag("clear_connection", "clear-connection", ""),
              flag("clear_all", "clear-all",
                   "Remove the entire `sap:` block in one call. Rejected if combined with any other flag "
                   "on this command")};

  CommandSpec fiori;
  fiori.name = "fiori";
  fiori.about =
      "Fiori: user, password, client, language, and the launchpad base URL — an identity independent "
      "of `sap`, not shared with it (plans/001-credential-config.md, \"Two profiles, not one identity\")";
  // Uses several of the same field names as sap, such as user and password. They belong to
  // separate subcommands, so code reading them must look at config_action first to know which
  // profile is meant.
  fiori.args = {text("user", "user", "USER"),
                text("password", "password", "PASSWORD"),
                text("client", "client", "CLIENT"),
                text("language", "language", "LANGUAGE"),
                text("base_url", "base-url", "BASE_URL"),
                flag("clear_user", "clear-user", ""),
                flag("clear_password", "clear-password", ""),
                flag("clear_client", "clear-client", ""),
                flag("clear_language", "clear-language", ""),
                flag("clear_base_url", "clear-base-url", ""),
                flag("clear_all", "clear-all",
                     "Remove the entire `fiori:` block in one call. Rejected if combined with any other "
                     "flag on this command")};

  CommandSpec ai;
  ai.name = "ai";
  ai.about =
      "AI authoring: provider and API key for model-assisted recording/doc authoring. Prompts "
      "interactively unless any flag is given; model is an advanced flag-only override";
  // Only provider is restricted to a list; the model is free text, so new model names need no
  // change here. Like sap and fiori, these options have no defaults, so an omitted setting can be
  // told from a given one.
  ai.args = {with_values(option("provider", "provider", "PROVIDER", ValueType::Enum, ""), kProviders),
             text("api_key", "api-key", "API_KEY"),
             text("model", "model", "MODEL"),
             text("workspace_id", "workspace-id", "WORKSPACE_ID",
                  "Anthropic only: the workspace an organization-level key bills to (sent as "
                  "`anthropic-workspace-id`). A workspace-scoped key needs none"),
             flag("clear_api_key", "clear-api-key", ""),
             flag("clear_model", "clear-model", ""),
             flag("clear_workspace_id", "clear-workspace-id", "")};

  CommandSpec show;
  show.name = "show";
  show.about = "Print the config file's path and contents, password masked";

  CommandSpec path;
  path.name = "path";
  path.about = "Print the resolved config file path alone (for scripting or opening in an editor)";

  CommandSpec skill;
  skill.name = "skill";
  skill.about =
      "Install the `vornstead-config` Agent Skill into the current directory, so a coding agent (Claude "
      "Code, or anything reading the shared `.agents/skills/` convention — Codex CLI, GitHub Copilot, "
      "Cursor, Gemini CLI) can walk the user through `sap`/`fiori` (plans/003-agent-config-skill.md). "
      "Defaults to writing both `.claude/skills/` and `.agents/skills/`";
  // The help texts describe claude and agents as narrowing the default pair of targets, while dir
  // adds a further one. So dir is an option with a path and not a third flag of the same sort.
  skill.args = {flag("claude", "claude", "Write only `.claude/skills/vornstead-config/SKILL.md`"),
                flag("agents", "agents", "Write only `.agents/skills/vornstead-config/SKILL.md`"),
                option("dir", "dir", "DIR", ValueType::Path,
                       "Also write to `<dir>/vornstead-config/SKILL.md` — for a harness that reads neither "
                       "`.claude/skills/` nor `.agents/skills/`"),
                flag("force", "force", "Overwrite a target file that already exists with different content")};

  // These subcommands set their own names, unlike the top-level commands, whose names build_table
  // assigns. The names end up in config_action, so renaming one also affects the code that
  // compares it.
  c.subcommands = {sap, fiori, ai, show, path, skill};
  return c;
}

// Leaves the command's name unset, as do the other top-level builders below; build_table fills it
// in from cli/commands.def.
CommandSpec record_command() {
  CommandSpec c;
  c.about =
      "Record a flow from a YAML spec: perform it once against the live app and write a deterministic "
      "trace next to the spec";
  // The default for out depends on the spec's path, so it appears only in the help text and an
  // absent value stands for it. The window flags refuse contradictory pairs: headed with headless,
  // keep_open with headless, and keep_open with json. The headless entry is the one that names
  // keep_open.
  c.args = {
      positional("spec", "SPEC", ValueType::Path, "Path to the YAML flow spec (e.g. calc.flow.yaml)"),
      with_short(option("out", "out", "OUT", ValueType::Path,
                        "Output trace file (default: <spec>.trace.jsonl next to the spec)"),
                 'o'),
      option("vars", "vars", "VARS", ValueType::Path, kVarsHelp),
      repeatable(option("var", "var", "KEY=VALUE", ValueType::Text, kVarHelp)),
      flag("json", "json", "Emit the result as JSON on stdout (for programmatic callers)"),
      author_option("Authoring backend: rules, llm, or auto (model intent with a visible no-model fallback)"),
      flag("reuse", "reuse",
           "Incremental re-record: reuse every old step whose target still resolves; re-author only what "
           "drifted (needs an existing trace)"),
      flag("verify", "verify",
           "Replay the trace once, immediately, and refuse the recording if it cannot reproduce itself. "
           "PERFORMS THE FLOW A SECOND TIME against the live app, repeating whatever it does - orders, "
           "e-mails, payments - so it is opt-in rather than the default"),
      with_conflicts(flag("keep_open", "keep-open",
                          "Show Chromium and keep it open after the flow finishes. Close the flow window to "
                          "let Vornstead exit"),
                     {"json"}),
      with_conflicts(flag("headed", "headed",
                          "Show Chromium during recording. Already the default; this makes it explicit and "
                          "overrides VORNSTEAD_HEADED if unset elsewhere"),
                     {"headless"}),
      with_conflicts(flag("headless", "headless",
                          "Record headless (hide Chromium), overriding the default and any ambient "
                          "VORNSTEAD_HEADED for this run"),
                     {"headed", "keep_open"}),
      detail_option(),
      flag("video", "video", kVideoHelp),
      flag("highlight_cursor", "highlight-cursor", kCursorHelp),
      flag("no_repair", "no-repair",
           "Disable the autonomous repair loop: on a failure, stop and report it immediately instead of "
           "asking the configured model to patch the `.flow.yaml` and retry (bounded, default 3 attempts). "
           "Repair only engages when an authoring model is configured; it never edits anything other than "
           "the failing `steps:` entry"),
      flag("agent_conversation", "agent-conversation",
           "`app: agent` only: drive a live, interactive terminal conversation with the real agent instead "
           "of a one-shot recording. The spec's `steps:` must contain exactly one `conversation: "
           "interactive` placeholder; this replaces just that line with the deliveries you typed (plan 12 / "
           "issue #375). `command:` driver only for now"),
  };
  return c;
}

CommandSpec run_command() {
  CommandSpec c;
  c.about =
      "Deterministically replay a recorded flow (zero LLM calls). Point it at a DIRECTORY to run every "
      "*.flow.yaml under it as a suite with one merged junit.xml";
  // resume and stop_after make sense only with saved state, so both require checkpoint. strict and
  // record_missing give opposite answers to a missing trace, an error or a new recording, and so
  // conflict. The retries default of "0" makes number("retries") return 0 when the option is
  // omitted, which means no extra runs.
  c.args = {
      positional("spec", "SPEC", ValueType::Path,
                 "Path to the YAML flow spec the trace was recorded from, or a directory of specs"),
      with_short(option("trace", "trace", "TRACE", ValueType::Path,
                        "Trace file (default: the trace `record` wrote for this spec)"),
                 't'),
      option("vars", "vars", "VARS", ValueType::Path, kVarsHelp),
      repeatable(option("var", "var", "KEY=VALUE", ValueType::Text, kVarHelp)),
      flag("json", "json", "Emit the full report as JSON on stdout (for programmatic callers)"),
      with_default(option("retries", "retries", "RETRIES", ValueType::U8,
                          "Re-run a FAILED flow up to this many extra times before calling it failed — "
                          "absorbs infra flakiness (default 0, no retries)"),
                   "0"),
      option("checkpoint", "checkpoint", "CHECKPOINT", ValueType::Path,
             "Suite only: persist confirmed stages and exports to a private local file"),
      with_requires(flag("resume", "resume",
                         "Continue a checkpoint's unstarted stages; never retry an uncertain stage"),
                    {"checkpoint"}),
      with_requires(option("stop_after", "stop-after", "FLOW", ValueType::Text,
                           "Pause after this selected flow passes (relative *.flow.yaml path)"),
                    {"checkpoint"}),
      flag("record_missing", "record-missing",
           "Suite runs only: record any spec whose trace is missing, then replay it (default: traceless "
           "specs are reported as skipped)"),
      author_option("Authoring backend used only when --record-missing records a suite flow"),
      with_conflicts(flag("strict", "strict",
                          "Suite runs only: a missing trace is a hard error (pre-0.2.2 behavior) instead of a "
                          "skipped flow. For CI that must not let coverage silently shrink. Single-spec runs "
                          "always error"),
                     {"record_missing"}),
      with_conflicts(flag("keep_open", "keep-open",
                          "Show Chromium and keep it open after one flow finishes. Close the flow window to "
                          "let Vornstead exit. Not available for suites"),
                     {"json"}),
      with_conflicts(flag("headed", "headed",
                          "Show Chromium during this run, overriding the (headless) default and any ambient "
                          "VORNSTEAD_HEADED"),
                     {"headless"}),
      with_conflicts(flag("headless", "headless",
                          "Force headless (hide Chromium). Already the default; this makes it explicit and "
                          "overrides an ambient VORNSTEAD_HEADED"),
                     {"headed", "keep_open"}),
      detail_option(),
      flag("video", "video", kVideoHelp),
      flag("highlight_cursor", "highlight-cursor", kCursorHelp),
  };
  return c;
}

CommandSpec heal_command() {
  CommandSpec c;
  c.about =
      "Re-author the flow against the live app and propose a reviewable trace diff. Never modifies the "
      "trace unless --apply is passed";
  // from_run repairs from an earlier replay without re-recording, so the options that shape a
  // re-recording (vars, var, headed, headless) conflict with it. apply does not: a repair made
  // from a run may still be applied at once. The option typed as --step has the plural field name
  // steps, and that is the name to read it by.
  c.args = {
      positional("spec", "SPEC", ValueType::Path, "Path to the YAML flow spec"),
      with_short(option("trace", "trace", "TRACE", ValueType::Path,
                        "Trace file (default: the trace `record` wrote for this spec)"),
                 't'),
      flag("apply", "apply", "Replace the trace with the proposal (explicit opt-in)"),
      with_conflicts(flag("apply_proposal", "apply-proposal",
                          "Replace the trace with the proposal an earlier heal already wrote, without "
                          "re-recording: applies exactly what was reviewed"),
                     {"apply", "from_run"}),
      with_conflicts(option("vars", "vars", "VARS", ValueType::Path, kVarsHelp), {"from_run"}),
      with_conflicts(repeatable(option("var", "var", "KEY=VALUE", ValueType::Text, kVarHelp)), {"from_run"}),
      with_conflicts(flag("headed", "headed", "Show Chromium while re-recording"), {"headless", "from_run"}),
      with_conflicts(flag("headless", "headless", "Re-record headless, overriding any ambient VORNSTEAD_HEADED"),
                     {"from_run"}),
      flag("json", "json", "Emit the heal report as JSON on stdout (for programmatic callers)"),
      author_option("Authoring backend: rules, llm, or auto (model intent with a visible no-model fallback)"),
      option("from_run", "from-run", "RUN", ValueType::Path,
             "Repair only the steps this replay found through a fallback selector (its run directory or "
             "result.json), without re-recording"),
      with_requires(repeatable(option("steps", "step", "ID", ValueType::Text,
                                      "With --from-run, repair only this step (repeatable), so a reviewer can "
                                      "accept some of the fallback repairs and not others")),
                    {"from_run"}),
  };
  return c;
}

CommandSpec mcp_stdio_command() {
  CommandSpec mcp;
  // Marks the command as hidden because the agent starts it, not a person. It is otherwise an
  // ordinary command with a name and a kind.
  mcp.hidden = true;
  mcp.about =
      "Internal: the stdio MCP stand-in the agent spawns as its server command. Not run by hand - vornstead "
      "injects `VORNSTEAD_MCP_SERVER_<NAME>` into the agent's environment pointing here, and reads its "
      "context from `VORNSTEAD_MCP_DIR` / `VORNSTEAD_MCP_MODE`. Bridges JSON-RPC over stdin/stdout: record "
      "forwards to the real server and captures, replay serves the recorded lane with no external process";
  // A required option and not a positional argument, so the loop at the end of read_cli does not
  // look at it; the requirement is stated only through this spec.
  mcp.args = {required(option("server", "server", "SERVER", ValueType::Text,
                              "The server name, matching its `<name>.plan.json` in the run dir"))};
  return mcp;
}

CommandSpec capture_command() {
  CommandSpec capture;
  capture.about =
      "Capture what a tool sends on the wire: a byte-fidelity HTTP endpoint for debugging serialization. "
      "Point a tool-under-test's HTTP connection here instead of its real target; every request is printed "
      "and saved (method, path, all headers, raw body as text AND hexdump, plus any SAP `/BA1/`-style "
      "namespace field names), and answered 200 so the send side completes. Binds all interfaces, "
      "unauthenticated - run it deliberately, Ctrl-C to stop";
  // port has no default and must be chosen on each call, in keeping with the advice to run this
  // deliberately. U16 covers the range of TCP port numbers, 0 to 65535, although Command::number()
  // hands it back as 64 bits.
  capture.args = {
      required(option("port", "port", "PORT", ValueType::U16, "TCP port to listen on (binds 0.0.0.0)")),
      with_default(option("out", "out", "OUT", ValueType::Path,
                          "Directory for the per-request `req-NNN.txt` files (created if missing)"),
                   "./captured"),
      flag("json", "json",
           "Emit a structured JSON-Lines report on stdout, one object per request, instead of the human view"),
  };
  return capture;
}

CommandSpec audit_command() {
  CommandSpec audit;
  audit.about =
      "Fold a suite's control-bearing flows into a control-coverage report: one entry per `control:` block "
      "with its pass/fail/capability-error verdict, and for `assert_no_secret_leak` flows the "
      "secrets_checked / corpus / excluded fields. READS the persisted run record `vornstead run` wrote "
      "(never re-replays); emitted as YAML (default) or JSON. With `--since <run-id>` it diffs the latest "
      "record against that one instead";
  // With neither run nor since, the latest record is audited. run picks another record, while
  // since keeps the latest and compares it with an earlier one, so the two conflict. Both are Text
  // because they take a record's id, not a path.
  audit.args = {
      positional("dir", "DIR", ValueType::Path, "Directory of specs to audit as a suite"),
      flag("json", "json", "Emit JSON instead of YAML"),
      option("run", "run", "RUN", ValueType::Text, "Audit a specific run record by id, instead of the latest"),
      with_conflicts(option("since", "since", "SINCE", ValueType::Text,
                            "Diff the latest run record against this earlier run-id: emit added, removed, and "
                            "verdict-changed controls"),
                     {"run"}),
  };
  return audit;
}

CommandSpec doctor_command() {
  CommandSpec doctor;
  doctor.about =
      "Check that an agent's model traffic reaches vornstead, that SAP GUI / Fiori is reachable, or that AI "
      "authoring config can call a model, before you write a spec or spend a key or credential on it. "
      "Exactly one of `--agent`, `--sap`, `--fiori`, `--ai`";
  // The first paragraph repeats the short text above word for word, so an edit to one belongs in
  // the other too.
  doctor.long_about =
      "Check that an agent's model traffic reaches vornstead, that SAP GUI / Fiori is reachable, or that AI "
      "authoring config can call a model, before you write a spec or spend a key or credential on it. "
      "Exactly one of `--agent`, `--sap`, `--fiori`, `--ai`.\n\n"
      "`--agent` starts the proxy, runs the command once, and reports what ARRIVED — it deliberately does "
      "not tell you the wiring is correct, because an agent with two clients can reach the proxy with one "
      "and the real provider with the other. `--sap`/`--fiori` read whatever `vornstead config` seeded into "
      "the environment and report what they can reach: `--sap` only ever observes (never submits a "
      "credential — SAP already rejects a bad one on its own); `--fiori` also attempts a real login when "
      "`FIORI_USER`/`FIORI_PASSWORD` are both configured, so it must never run in CI or on any repeated "
      "trigger — see plans/002-sap-fiori-doctor.md.";
  // The four targets exclude each other, with each pair listed once, on the earlier entry: agent
  // names three, sap two, fiori one and ai none, which makes 3 + 2 + 1 = 6 pairs. A fifth target
  // must be added to the lists of the existing four. The conflicts rule out two targets together;
  // none of the four is marked required, so these specs do not rule out giving none.
  doctor.args = {
      with_conflicts(option("agent", "agent", "AGENT", ValueType::Text,
                            "The command that starts the agent, exactly as `agent.command:` would spell it"),
                     {"sap", "fiori", "ai"}),
      with_conflicts(flag("sap", "sap",
                          "Check SAP GUI: is SAP Logon reachable, and what does the configured connection "
                          "(`SAP_CONNECTION`) currently show? Observation only — never submits a credential"),
                     {"fiori", "ai"}),
      with_conflicts(flag("fiori", "fiori",
                          "Check Fiori: is the launchpad URL reachable, and — only when "
                          "FIORI_USER/FIORI_PASSWORD are configured — does a real login work? NOT CI-safe: a "
                          "wrong password is a real failed logon on a live system, so this is a manual, "
                          "occasional check only"),
                     {"ai"}),
      flag("ai", "ai",
           "Check AI authoring config: provider, key presence, endpoint, and a tiny model call. Prints no API "
           "key material"),
      with_default(option("timeout", "timeout", "TIMEOUT", ValueType::U64,
                          "Seconds to let the agent run before giving up (`--agent`), or the Fiori login "
                          "attempt before giving up (`--fiori`). Unused by `--sap`, which never waits on "
                          "anything external"),
                   "60"),
      with_default(option("prompt", "prompt", "PROMPT", ValueType::Text,
                          "The task handed to the agent through VORNSTEAD_PROMPT (`--agent` only)"),
                   "Say hello."),
      flag("json", "json",
           "Emit the whole report as one JSON object instead of human text (the exit code still carries "
           "pass/fail/error)"),
  };
  return doctor;
}

CommandSpec author_from_doc_command() {
  CommandSpec from_doc;
  from_doc.about =
      "EXPERIMENTAL: draft a `.flow.yaml` from a requirement/test-case document (PDF export from a "
      "test-management tool). DRAFT only — still needs a live `record` pass to resolve any flagged steps";
  // app, name and out describe the draft to be written. check only reads the document and writes
  // nothing, so it lifts the requirement on those three, while the document itself stays required.
  from_doc.args = {
      positional("doc", "DOC", ValueType::Path, "Path to the test-case document (PDF)"),
      required(option("app", "app", "APP", ValueType::Text, "Target app id (e.g. sap, web, calc)"), "check"),
      required(option("name", "name", "NAME", ValueType::Text, "Flow name, written into the draft's `name:` field"),
               "check"),
      required(with_short(option("out", "out", "OUT", ValueType::Path, ""), 'o'), "check"),
      flag("check", "check",
           "Only read the document and report how many steps it holds; nothing is sent to a model and nothing "
           "is written"),
      flag("json", "json",
           "Print the result as one JSON object: the files written and every drafted step with its kind "
           "(action, assert, flagged, out_of_scope)"),
  };
  return from_doc;
}

CommandSpec export_command() {
  CommandSpec export_cmd;
  export_cmd.about =
      "Convert a recorded trace to another tool's test format. Steps the target cannot express are listed "
      "on stderr, never dropped silently";
  // out has no default because its absence has a meaning of its own: the result goes to stdout.
  // format does have one, so text("format") gives "tosca-json" when the option is omitted.
  export_cmd.args = {
      positional("path", "PATH", ValueType::Path, "Trace file, or a flow spec whose trace `record` wrote"),
      with_default(with_values(option("format", "format", "FORMAT", ValueType::Enum, "Target format"),
                               kExportFormats),
                   "tosca-json"),
      with_short(option("out", "out", "OUT", ValueType::Path, "Write here instead of stdout"), 'o'),
  };
  return export_cmd;
}

CommandSpec author_from_code_command() {
  CommandSpec from_code;
  from_code.about =
      "EXPERIMENTAL: draft a `.flow.yaml` that reaches a stated outcome, from the app's own source code. "
      "DRAFT only: each step cites the line it came from, and a live `record` pass still proves it";
  // Unlike the draft from a document, there is no check mode here, so goal, name and out are
  // required without exception. app falls back to "web" and therefore needs no such mark.
  from_code.args = {
      positional("repo", "REPO", ValueType::Path, "The app's source checkout (or the folder the app lives in)"),
      required(option("goal", "goal", "GOAL", ValueType::Text,
                      "What the flow should prove, e.g. \"the order is confirmed with a number\"")),
      with_default(option("app", "app", "APP", ValueType::Text, "Target app id (e.g. web, fiori)"), "web"),
      required(option("name", "name", "NAME", ValueType::Text, "Flow name, written into the draft's `name:` field")),
      option("url", "url", "URL", ValueType::Text, "Starting address, written into the draft's `url:` field"),
      required(with_short(option("out", "out", "OUT", ValueType::Path, ""), 'o')),
      flag("json", "json",
           "Print the result as one JSON object: the file written and every drafted step with its kind and "
           "the source line it rests on"),
  };
  return from_code;
}

CommandSpec build_table() {
  CommandSpec root;
  root.name = "vornstead";
  root.about = "vornstead command line: record, run, heal";
  root.version = kEngineVersion;
  root.subcommand_required = true;
  root.help_subcommand = true;
// Each row of cli/commands.def calls its builder, appends the result and then names it, so back()
// is the command just added. The name is set last and would replace one set by the builder.
// table.h expands the same rows into Command::Kind and kCommandNames, which keeps the kinds, names
// and table in one order. A new command needs a row there and a builder defined above this point.
#define VS_CLI_COMMAND(kind, command_name, builder) \
  root.subcommands.push_back(builder());            \
  root.subcommands.back().name = command_name;
#include "cli/commands.def"
#undef VS_CLI_COMMAND
  return root;
}

}  // namespace

const CommandSpec& command_table() {
  // Built on the first call; the language makes that initialization happen once even if several
  // threads arrive together. Callers get a reference to the same object and need not copy it.
  static const CommandSpec table = build_table();
  return table;
}

// A linear search with an exact, case-sensitive comparison: "run" is found, "Run" and "ru" are
// not. An unknown name gives an empty optional, which read_cli turns into an error message.
std::optional<Command::Kind> command_kind(std::string_view name) {
  for (const auto& [kind, command_name] : kCommandNames)
    if (command_name == name) return kind;
  return std::nullopt;
}

uint64_t Command::number(std::string_view field) const {
  // A missing or unparsable value gives 0, so the result alone cannot tell those cases from a
  // typed 0. Where that matters, check value(field) first. For an omitted timeout, the default
  // "60" comes back as 60.
  return parse_u64(text(field)).value_or(0);
}

AuthorArg Command::author() const {
  std::string v = text("author");
  // "auto" shares the last branch with a command that has no author option, whose text is empty.
  // Calling this for such a command is thus harmless and yields Auto.
  return v == "rules" ? AuthorArg::Rules : v == "llm" ? AuthorArg::Llm : AuthorArg::Auto;
}

RecordingDetailArg Command::recording_detail() const {
  std::string v = text("recording_detail");
  // As with author(), the default value and an absent field both end in the last branch, here
  // Full.
  return v == "low" ? RecordingDetailArg::Low : v == "off" ? RecordingDetailArg::Off : RecordingDetailArg::Full;
}

Result<Cli, std::string> read_cli(const Matches& m) {
  // Must come before front(), which is undefined on an empty vector.
  if (m.path.empty()) return err(std::string("a subcommand is required but one was not provided"));
  const std::string& name = m.path.front();
  // Looked up before the Cli is filled in, so an unknown name returns early and no Command is left
  // with its initial kind, Run, by accident.
  auto kind = command_kind(name);
  if (!kind) return err("the subcommand '" + name + "' wasn't recognized");
  Cli cli;
  cli.command.kind = *kind;
  cli.command.name = name;
  // Copies the matches, so the Cli does not depend on the lifetime of the caller's object.
  cli.command.args = m;
  if (cli.command.kind == Command::Kind::Config) {
    // Guards the access to path[1] below. For a path of "config", "sap" the size is 2 and the
    // action becomes "sap"; with "config" alone the size is 1 and the error is returned.
    if (m.path.size() < 2) return err(std::string("a subcommand is required but one was not provided"));
    cli.command.config_action = m.path[1];
  }
  // Every command with a positional argument requires it.
  for (const auto& c : command_table().subcommands)
    if (c.name == name)
      for (const auto& a : c.args)
        if (a.positional() && !m.value(a.field))
          return err("the following required argument was not provided: " + std::string(a.field));
  // Reached only when the command is known, config has its action and each positional argument of
  // the command has a value. Missing required options are not reported here, since the loop skips
  // arguments that are not positional. For config the loop finds nothing to check, as its
  // arguments sit on its subcommands.
  return cli;
}

}  // namespace vs::cli
