#include "commands/console.h"

#include <cstdio>

namespace vs::commands {
namespace {

void write_stream(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

void write_out(std::string_view text) { write_stream(stdout, text); }

void write_err(std::string_view text) { write_stream(stderr, text); }

}  // namespace vs::commands
