// The command handlers' output to the process's standard streams.
//
// Each call writes the text's bytes as they are (no newline added, no
// encoding applied) and flushes the stream, so output reaches a pipe in the
// order the handlers wrote it, also when a child process or the other stream
// writes in between. Safe from any thread: stdio locks the stream per call.
// Write errors are ignored; there is nowhere left to report them.
#pragma once

#include <string_view>

namespace vs::commands {

void write_out(std::string_view text);
void write_err(std::string_view text);

}  // namespace vs::commands
