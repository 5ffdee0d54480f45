// `vornstead record`: perform a flow spec once against the live application
// and write its trace, reporting to a person (route lines and a summary
// line) or to a program (`--json`), and with `--verify` replaying the new
// trace once through `run`.
//
// Contract: runs on the command thread. Builds the run context (secret set,
// business values, browser settings) once at its start; the business
// values stay in the environment until it returns. Writes the trace (only
// when the recording succeeds, through a temporary file beside it), the
// recordings folder beside it, and with `--verify` whatever `run` writes.
// Exit codes: 0 recorded, verified or skipped; 2 for everything else, as
// a code (clarification document, failed verification) or an error text.
#pragma once

#include <cstdint>
#include <optional>

#include "base/path.h"
#include "commands/outcome.h"
#include "commands/values.h"
#include "evidence/recorder.h"
#include "recorder/results.h"
#include "trace/leak_scan.h"

namespace vs::commands {

struct RecordOptions {
  ValuesArgs values;
  std::optional<Path> out;
  bool json = false;
  bool reuse = false;
  bool verify = false;
  evidence::RecordingOptions recording;
  // Accepted; a failed recording is reported at once in this build.
  bool no_repair = false;
  bool agent_conversation = false;
  recorder::Author author = recorder::Author::Auto;
};

Outcome cmd_record(const Path& spec, const RecordOptions& options);

// Replays a fresh trace once through `run` (strict, no retries) and
// refuses a recording that cannot reproduce itself (exit code 2).
Outcome verify_recording(const Path& spec, const Path& trace, const ValuesArgs& values, bool json,
                         const evidence::RecordingOptions& recording);

// The recorder's options word of the command's recording options.
recorder::RecordingOptions recorder_options(const evidence::RecordingOptions& recording);

// The clarification document of a failed recording, if it needs one:
// {"needs_clarification": …} with the secrets masked.
std::optional<json::Value> record_failure_json(const recorder::RecordError& error, const trace::SecretSet* secrets);

}  // namespace vs::commands
