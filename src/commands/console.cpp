#include "commands/console.h"

#include <atomic>
#include <cerrno>
#include <string>

#include "base/unicode.h"

namespace vs::commands {
namespace {

// The first failure's error number per stream; 0 while none.
std::atomic<int> g_out_failure{0};
std::atomic<int> g_err_failure{0};

std::atomic<int>& failure_of(std::FILE* stream) { return stream == stderr ? g_err_failure : g_out_failure; }

void note_failure(std::FILE* stream, int e) {
  int none = 0;
  failure_of(stream).compare_exchange_strong(none, e != 0 ? e : EIO);
}

void write_stream(std::FILE* stream, std::string_view raw) {
  // Commands print what the application or agent under test showed or
  // said (page texts, dialogs, server bodies, replies): its control
  // characters are shown, never acted on by the terminal.
  const std::string text = terminal_safe(raw);
  errno = 0;
  if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) note_failure(stream, errno);
  errno = 0;
  if (std::fflush(stream) != 0) note_failure(stream, errno);
}

}  // namespace

void write_out(std::string_view text) { write_stream(stdout, text); }

void write_err(std::string_view text) { write_stream(stderr, text); }

std::optional<int> take_write_failure(std::FILE* stream) {
  errno = 0;
  if (std::fflush(stream) != 0) note_failure(stream, errno);
  const bool flagged = std::ferror(stream) != 0;
  std::clearerr(stream);
  const int noted = failure_of(stream).exchange(0);
  if (noted != 0) return noted;
  if (flagged) return 0;
  return std::nullopt;
}

}  // namespace vs::commands
