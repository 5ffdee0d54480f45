// The `vornstead` program's parsing, help, version, usage errors and exit
// codes, run as a real process.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>
#include "support/fixtures.h"
#include "support/program.h"
#include "support/files.h"

namespace {

using Outcome = vs::test::Ran;

using vs::test::slurp;

// Each call starts a fresh process, so no state carries over from one check to the next. The
// arguments leave out the program's own name: an empty list is the bare command.
Outcome run_cli(std::vector<std::string> args) { return vs::test::run_program(VORNSTEAD_EXE, std::move(args)); }

// Builds the whole expected standard error, not a fragment, with blank lines between its three
// parts. `msg` may itself span lines, as in the cases that list missing arguments. Errors about a
// bad or absent value carry no usage part, so the table below spells those out.
std::string usage_error(const std::string& msg, const std::string& usage) {
  return "error: " + msg + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

TEST(Cli, HelpAndVersion) {
  // With no command the help text is an error: it goes to standard error with exit code 2, while
  // `--help` prints to standard output and exits 0.
  Outcome bare = run_cli({});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.out, "");
  // `rfind(text, 0)` can match only at position 0, so this is a prefix test: what follows the
  // usage line may change without failing it.
  EXPECT_EQ(bare.err.rfind("vornstead command line: record, run, heal\n\nUsage: vornstead <COMMAND>\n", 0), 0u);

  Outcome help = run_cli({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.err, "");
  // At the top level the short and long forms must agree; `record` and `doctor` below have a
  // shorter `-h`.
  EXPECT_EQ(help.out, run_cli({"-h"}).out);
  EXPECT_NE(help.out.find("\n  help              Print this message or the help of the given subcommand(s)\n"),
            std::string::npos);
  EXPECT_EQ(help.out.find("mcp-stdio"), std::string::npos);  // hidden, but parsed

  Outcome version = run_cli({"--version"});
  EXPECT_EQ(version.code, 0);
  // The version is a literal here and on the next check, so both must change together with the
  // program's version.
  EXPECT_EQ(version.out, "vornstead 0.23.21\n");
  EXPECT_EQ(run_cli({"-V"}).out, "vornstead 0.23.21\n");

  Outcome record_help = run_cli({"help", "record"});
  EXPECT_EQ(record_help.code, 0);
  EXPECT_EQ(record_help.out, run_cli({"record", "--help"}).out);
  // The long help gives each value a line with its description; the short help, checked next,
  // folds the values into one bracketed list.
  EXPECT_NE(record_help.out.find("Possible values:\n          - auto:  Model-ground plain steps; visibly fall "
                                 "back to rules if no model exists\n"),
            std::string::npos);
  Outcome record_short = run_cli({"record", "-h"});
  EXPECT_NE(record_short.out.find("[default: auto] [possible values: auto, rules, llm]"), std::string::npos);

  Outcome doctor_long = run_cli({"doctor", "--help"});
  EXPECT_NE(doctor_long.out.find("`--ai`.\n\n`--agent` starts the proxy"), std::string::npos);
  Outcome doctor_short = run_cli({"doctor", "-h"});
  // The paragraph found in the long help must be absent here, which shows that `-h` stops before
  // it.
  EXPECT_EQ(doctor_short.out.find("`--agent` starts the proxy"), std::string::npos);

  // A command that needs a subcommand acts like the bare program: its help on standard error, exit
  // code 2.
  Outcome config = run_cli({"config"});
  EXPECT_EQ(config.code, 2);
  EXPECT_EQ(config.err.rfind("Manage vornstead's own global", 0), 0u);
}

TEST(Cli, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Optional flags are folded into `[OPTIONS]`, while options that are always required are written
  // out, as `--port` is for `capture`. `--from-run` stays out of the `heal` usage though `--step`
  // demands it.
  const std::string rec = "vornstead record [OPTIONS] <SPEC>";
  const std::string run_usage = "vornstead run [OPTIONS] <SPEC>";
  // The numeric rows sit one past the limit: 256 where 255 is the highest, 65536 where 65535 is.
  // `LLM` and `OpenAI` show that values are case-sensitive, and an empty `--out` counts as no
  // value. In conflicts the flag given first is named first. The flow files named here are not
  // created by the test, as parsing must fail before they matter.
  const std::vector<Case> cases = {
      {{"record", "--bogus", "f.flow.yaml"}, usage_error("unexpected argument '--bogus' found", rec)},
      {{"record", "--version"}, usage_error("unexpected argument '--version' found", rec)},
      {{"foo"}, usage_error("unrecognized subcommand 'foo'", "vornstead <COMMAND>")},
      {{"record", "--headed", "--headless", "f.flow.yaml"},
       usage_error("the argument '--headed' cannot be used with '--headless'", rec)},
      {{"record", "--keep-open", "--json", "f.flow.yaml"},
       usage_error("the argument '--keep-open' cannot be used with '--json'", rec)},
      {{"record", "--headless", "--keep-open", "f.flow.yaml"},
       usage_error("the argument '--headless' cannot be used with '--keep-open'", rec)},
      {{"run", "--strict", "--record-missing", "suite"},
       usage_error("the argument '--strict' cannot be used with '--record-missing'", run_usage)},
      {{"record", "--json", "--json", "f.flow.yaml"},
       usage_error("the argument '--json' cannot be used multiple times", rec)},
      {{"record", "-o", "a", "-o", "b", "f.flow.yaml"},
       usage_error("the argument '--out <OUT>' cannot be used multiple times", rec)},
      {{"run", "--retries", "256", "f.flow.yaml"},
       "error: invalid value '256' for '--retries <RETRIES>': 256 is not in 0..=255\n\nFor more information, "
       "try '--help'.\n"},
      {{"record", "--author", "LLM", "f.flow.yaml"},
       "error: invalid value 'LLM' for '--author <AUTHOR>'\n  [possible values: auto, rules, llm]\n\nFor more "
       "information, try '--help'.\n"},
      {{"record"}, usage_error("the following required arguments were not provided:\n  <SPEC>", rec)},
      {{"run", "--resume", "suite"},
       usage_error("the following required arguments were not provided:\n  --checkpoint <CHECKPOINT>", run_usage)},
      {{"record", "--out"},
       "error: a value is required for '--out <OUT>' but none was supplied\n\nFor more information, try "
       "'--help'.\n"},
      {{"record", "--out", "", "f.flow.yaml"},
       "error: a value is required for '--out <OUT>' but none was supplied\n\nFor more information, try "
       "'--help'.\n"},
      {{"record", "--json=x", "f.flow.yaml"},
       usage_error("unexpected value 'x' for '--json' found; no more were expected", rec)},
      {{"heal", "--step", "s1", "f.flow.yaml"},
       usage_error("the following required arguments were not provided:\n  --from-run <RUN>",
                   "vornstead heal [OPTIONS] <SPEC>")},
      {{"heal", "--from-run", "r", "--headed", "f.flow.yaml"},
       usage_error("the argument '--from-run <RUN>' cannot be used with '--headed'",
                   "vornstead heal [OPTIONS] <SPEC>")},
      {{"capture"},
       usage_error("the following required arguments were not provided:\n  --port <PORT>",
                   "vornstead capture [OPTIONS] --port <PORT>")},
      {{"capture", "--port", "65536"},
       "error: invalid value '65536' for '--port <PORT>': 65536 is not in 0..=65535\n\nFor more information, "
       "try '--help'.\n"},
      {{"audit", "suite", "--run", "r1", "--since", "r0"},
       usage_error("the argument '--run <RUN>' cannot be used with '--since <SINCE>'",
                   "vornstead audit [OPTIONS] <DIR>")},
      {{"doctor", "--sap", "--ai"},
       usage_error("the argument '--sap' cannot be used with '--ai'", "vornstead doctor [OPTIONS]")},
      {{"author-from-doc", "case.pdf", "--app", "web", "--name", "n"},
       usage_error("the following required arguments were not provided:\n  --out <OUT>",
                   "vornstead author-from-doc [OPTIONS] --app <APP> --name <NAME> --out <OUT> <DOC>")},
      {{"export", "t.trace.jsonl", "--format", "tosca"},
       "error: invalid value 'tosca' for '--format <FORMAT>'\n  [possible values: tosca-json]\n\nFor more "
       "information, try '--help'.\n"},
      {{"config", "show", "--json"},
       usage_error("unexpected argument '--json' found", "vornstead config show")},
      {{"config", "ai", "--provider", "OpenAI"},
       "error: invalid value 'OpenAI' for '--provider <PROVIDER>'\n  [possible values: anthropic, openai]\n\nFor "
       "more information, try '--help'.\n"},
  };
  for (const auto& c : cases) {
    Outcome r = run_cli(c.args);
    // All rows share the same three checks, so the joined arguments are what identifies a failing
    // row.
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    EXPECT_EQ(r.code, 2) << shown;
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err, c.err) << shown;
  }
}

// These command lines parse, and the command itself then refuses them: the message is a single
// line with no usage or `--help` hint, but the exit code is still 2.
TEST(Cli, HandlerErrorsAndRefusals) {
  Outcome doctor = run_cli({"doctor"});
  EXPECT_EQ(doctor.code, 2);
  EXPECT_EQ(doctor.err, "error: specify one of --agent <command>, --sap, --fiori, or --ai\n");

  std::string dir = ::testing::TempDir();
  // This breaks two rules at once, a directory and `--retries`, and so pins the order: the
  // directory is reported first.
  Outcome keep = run_cli({"run", "--keep-open", "--retries", "1", dir});
  EXPECT_EQ(keep.err, "error: --keep-open accepts one flow, not a suite directory\n");
  // With a flow file in place of the directory, the same flags reach the `--retries` refusal.
  Outcome keep_retry = run_cli({"run", "--keep-open", "--retries", "1", "f.flow.yaml"});
  EXPECT_EQ(keep_retry.err,
            "error: --keep-open cannot be combined with --retries; inspect one final run at a time\n");
  EXPECT_EQ(keep_retry.code, 2);
}

TEST(Cli, ExportWritesToscaJsonAndWarnings) {
  std::string fixtures = VS_FIXTURES;
  // No `--format` is given, so this also pins Tosca JSON as the default.
  Outcome r = run_cli({"export", fixtures + "/tosca/web.trace.jsonl"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, slurp(fixtures + "/tosca/web.tosca.json"));
  std::string warnings;
  std::ifstream skipped(fixtures + "/tosca/web.skipped.txt");
  // Each line of the fixture becomes one warning in file order: a line `x` is expected as
  // `warning: x`. Warnings leave the exit code at 0.
  for (std::string line; std::getline(skipped, line);) warnings += "warning: " + line + "\n";
  EXPECT_EQ(r.err, warnings);

  std::string out = ::testing::TempDir() + "export-out.json";
  Outcome to_file = run_cli({"export", fixtures + "/tosca/web.trace.jsonl", "-o", out});
  EXPECT_EQ(to_file.code, 0);
  EXPECT_EQ(to_file.out, "");
  // The file must hold the same bytes that went to standard output without `-o`.
  EXPECT_EQ(slurp(out), r.out);

  // A flow file name is accepted and mapped to its trace: `nope.flow.yaml` becomes
  // `nope.trace.jsonl`, and the error names the mapped file, not the argument.
  Outcome missing = run_cli({"export", "nope.flow.yaml"});
  EXPECT_EQ(missing.code, 2);
  EXPECT_EQ(missing.err, "error: cannot read trace nope.trace.jsonl: No such file or directory (os error 2)\n");
}

}  // namespace
