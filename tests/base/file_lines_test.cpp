// Lines of a file read through a bounded buffer: the same lines as
// splitting the whole text, wherever the reads cut it, read again after a
// rewind, and read_file's errors (a pipe refused at once).
#include "base/file_lines.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <vector>

#include "support/temp_dir.h"

namespace vs {
namespace {

// The lines of a whole text as the trace reader has always split it.
std::vector<std::string> split_whole(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.emplace_back(line);
  }
  return out;
}

std::vector<std::string> read_all(FileLines& f) {
  std::vector<std::string> out;
  std::string_view line;
  for (;;) {
    auto more = f.next(line);
    EXPECT_TRUE(more.ok()) << more.error();
    if (!more.ok() || !*more) return out;
    out.emplace_back(line);
  }
}

TEST(FileLines, SameLinesAsTheWholeTextWhereverReadsEnd) {
  constexpr size_t kChunk = 64 * 1024;  // the reader's first read
  const std::string big(3 * kChunk + 5, 'x');
  std::vector<std::string> texts = {
      "", "\n", "\n\n", "a", "a\n", "a\r\n", "a\r", "\r", "\r\n", "\r\r\n", "a\nb", "a\n\nb\n", " \t\n\r\n",
      "a\r\nb\rc\n", big, big + "\n" + big, "a\n" + big + "\r\n" + "b",
  };
  // A line end falling on, just before and just after the end of a read.
  for (size_t at : {kChunk - 2, kChunk - 1, kChunk, kChunk + 1, 2 * kChunk - 1, 2 * kChunk}) {
    texts.push_back(std::string(at, 'y') + "\r\nz\n");
    texts.push_back(std::string(at, 'y') + "\nz");
    texts.push_back(std::string(at, 'y') + "\r");
  }
  test::TempDir dir;
  const std::string path = dir / "lines.txt";
  for (const auto& text : texts) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    auto f = FileLines::open(path, limits::kTraceLine, limits::kTraceFile);
    ASSERT_TRUE(f.ok()) << f.error();
    EXPECT_EQ(f->size_hint(), text.size());
    const auto want = split_whole(text);
    EXPECT_EQ(read_all(*f), want) << text.size() << " bytes";
    // Reading on after the end stays at the end; a rewind starts again.
    std::string_view line;
    EXPECT_FALSE(*f->next(line));
    ASSERT_TRUE(f->rewind().ok());
    EXPECT_EQ(read_all(*f), want) << "again, " << text.size() << " bytes";
  }
}

// A pipe is refused when it is opened, with its kind: nothing waits for a
// writer that may never come.
TEST(FileLines, APipeIsRefusedWithoutWaitingForItsWriter) {
  test::TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = FileLines::open(fifo, limits::kTraceLine, limits::kTraceFile);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "it is a FIFO, not a regular file");
}

TEST(FileLines, ErrorsAreReadFilesTexts) {
  test::TempDir dir;
  auto missing = FileLines::open(dir / "missing", limits::kTraceLine, limits::kTraceFile);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  auto nul = FileLines::open(std::string("a\0b", 3), limits::kTraceLine, limits::kTraceFile);
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error(), "file name contained an unexpected NUL byte");

  // A folder opens, and its first read fails.
  auto folder = FileLines::open(dir.path(), limits::kTraceLine, limits::kTraceFile);
  ASSERT_TRUE(folder.ok());
  std::string_view line;
  auto read = folder->next(line);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace vs
