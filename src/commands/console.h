// The command handlers' output to the process's standard streams.
//
// Each call writes the text (no newline added) with the control characters
// a terminal would act on shown escaped (`terminal_safe`: "\x1b",
// "\u202e"; text without them is written as it is; a JSON document stays
// valid and means the same) and flushes the stream, so output reaches a pipe in the
// order the handlers wrote it, also when a child process or the other stream
// writes in between. Safe from any thread: stdio locks the stream per call.
//
// A failed write (a closed pipe: the program ignores SIGPIPE, so the write
// fails with EPIPE; a full disk) does not stop the handler; the stream
// keeps the first failure, which the command line reports when the handler
// is done (`take_write_failure`), so a command whose output was lost never
// ends with status 0.
#pragma once

#include <cstdio>
#include <optional>
#include <string_view>

namespace vs::commands {

void write_out(std::string_view text);
void write_err(std::string_view text);

// Flushes `stream` (stdout or stderr) and returns how a write to it failed
// since the last call: the error number of the first failure, or 0 when
// the stream's error flag was set by a writer that kept no error number.
// None when every write succeeded. Clears the record and the flag.
std::optional<int> take_write_failure(std::FILE* stream);

}  // namespace vs::commands
