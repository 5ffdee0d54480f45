/*
 * Checks the file helpers against a real folder: reading, atomic replacement, creating folders and
 * syncing. Each test runs on a fresh fixture and so starts with an empty folder of its own; it
 * fills that with put, calls a helper and compares the result, or the exact error text, with what
 * is then on disk. The atomic write tests also list the folder at the end, so a leftover file
 * fails them just as wrong content does. Error texts carry Linux error numbers.
 */
#include "base/fs.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/file_lines.h"
#include "support/descriptors.h"
#include "support/temp_dir.h"

namespace vs {
namespace {

class FsTest : public testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  void put(const std::string& name, const std::string& data) const {
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a read
    // on the next line sees the data.
    std::ofstream(path(name), std::ios::binary) << data;
  }

  // Every entry of the folder, to show that no temporary file stays behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename());
    // directory_iterator gives no fixed order, so names are sorted before a test compares them
    // with a list. It does not descend: files inside a subfolder are not listed.
    std::sort(names.begin(), names.end());
    return names;
  }

  test::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it.
  std::string dir_ = tmp_.path();
};

TEST_F(FsTest, ReadFileBytesAndErrors) {
  // The length is given because the literal holds a NUL, at which the string would otherwise end.
  const std::string binary("a\0b\xFF\n", 5);
  put("bin", binary);
  auto r = read_file(path("bin"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, binary);

  put("empty", "");
  EXPECT_EQ(read_file(path("empty")).value(), "");

  EXPECT_EQ(read_file(path("missing")).error(), "No such file or directory (os error 2)");
  // A folder gets the system's own error text, not the "not a regular file" wording that devices
  // and sockets get.
  EXPECT_EQ(read_file(dir_).error(), "Is a directory (os error 21)");
  // Passed on as a C string, this name would end at the NUL and open "bin", which exists.
  EXPECT_EQ(read_file(path("bin") + std::string("\0x", 2)).error(),
            "file name contained an unexpected NUL byte");
}

// What is not a regular file (a device, a socket; a FIFO in the program's
// own tests) is refused by every reader before anything is read, with its
// kind; a link to a regular file reads as the file.
TEST_F(FsTest, ReadersRefuseWhatIsNotARegularFile) {
  const std::string sock = path("sock");
  const int fd = test::bind_unix_socket(sock);
  ASSERT_GE(fd, 0);
  put("plain", "a\nb\n");
  ASSERT_EQ(::symlink(path("plain").c_str(), path("link").c_str()), 0);
  struct Case {
    std::string path;
    std::string error;  // empty: it reads
  };
  const Case cases[] = {
      {"/dev/null", "it is a character device, not a regular file"},
      {sock, "it is a socket, not a regular file"},
      {path("link"), ""},
  };
  for (const Case& c : cases) {
    auto whole = read_file(c.path);
    auto lines = FileLines::open(c.path, limits::kTraceLine, limits::kTraceFile);
    if (c.error.empty()) {
      EXPECT_EQ(whole.value(), "a\nb\n") << c.path;
      EXPECT_TRUE(lines.ok()) << c.path;
    } else {
      EXPECT_EQ(whole.ok() ? "(read)" : whole.error(), c.error) << c.path;
      EXPECT_EQ(lines.ok() ? "(opened)" : lines.error(), c.error) << c.path;
    }
  }
  ::close(fd);
}

TEST_F(FsTest, ReadTextFileRequiresUtf8) {
  put("good", "Größe — ok\n");
  EXPECT_EQ(read_text_file(path("good")).value(), "Größe — ok\n");
  // C0 80 is an overlong form of NUL, which strict UTF-8 forbids.
  put("bad", "ok\xC0\x80");
  EXPECT_EQ(read_text_file(path("bad")).error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_text_file(path("missing")).error(), "No such file or directory (os error 2)");
}

TEST_F(FsTest, AtomicWriteCreatesAndReplaces) {
  ASSERT_TRUE(atomic_write(path("f.json"), "first", 0600).ok());
  EXPECT_EQ(read_file(path("f.json")).value(), "first");
  struct stat st;
  ASSERT_EQ(stat(path("f.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Goes from 5 bytes to 100000 and then to none, so remains of an earlier version would show.
  ASSERT_TRUE(atomic_write(path("f.json"), std::string(100000, 'x')).ok());
  EXPECT_EQ(read_file(path("f.json")).value(), std::string(100000, 'x'));
  ASSERT_TRUE(atomic_write(path("f.json"), "").ok());
  EXPECT_EQ(read_file(path("f.json")).value(), "");
  EXPECT_EQ(entries(), std::vector<std::string>{"f.json"});
}

TEST_F(FsTest, AtomicWriteFailureLeavesNoTrace) {
  auto r = atomic_write(path("missing/f.json"), "data");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");

  // The target is a directory: the rename fails after the data was written.
  ASSERT_EQ(mkdir(path("sub").c_str(), 0755), 0);
  put("sub/keep", "kept");
  r = atomic_write(path("sub"), "data");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(path("sub/keep")).value(), "kept");
  EXPECT_EQ(entries(), std::vector<std::string>{"sub"});
}

TEST_F(FsTest, AtomicWriteFailingWriteKeepsOldContent) {
  put("journal", "old content");
  // A file-size limit makes write() fail with EFBIG part-way through.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore {}, previous {};
  // By default SIGXFSZ ends the process; when it is ignored, write() returns EFBIG instead.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = saved;
  // Only the soft limit is lowered, so the saved value can be put back without privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto r = atomic_write(path("journal"), std::string(4096, 'n'));
  // Limit and signal action belong to the whole process, so both are restored before the checks,
  // where a failed ASSERT would leave the test.
  setrlimit(RLIMIT_FSIZE, &saved);
  sigaction(SIGXFSZ, &previous, nullptr);

  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(path("journal")).value(), "old content");
  EXPECT_EQ(entries(), std::vector<std::string>{"journal"});
}

TEST_F(FsTest, CreateDirAll) {
  ASSERT_TRUE(create_dir_all(path("a/b/c")).ok());
  EXPECT_TRUE(std::filesystem::is_directory(path("a/b/c")));
  EXPECT_TRUE(create_dir_all(path("a/b/c")).ok());
  EXPECT_TRUE(create_dir_all(path("a//d/e/")).ok());
  EXPECT_TRUE(std::filesystem::is_directory(path("a/d/e")));
  EXPECT_TRUE(create_dir_all("/").ok());

  put("file", "x");
  // The two errors differ by where the file stands: as the last part of the path it already
  // exists, further up it cannot hold a folder.
  EXPECT_EQ(create_dir_all(path("file")).error(), "File exists (os error 17)");
  EXPECT_EQ(create_dir_all(path("file/sub")).error(), "Not a directory (os error 20)");
}

TEST_F(FsTest, FsyncPath) {
  put("f", "x");
  EXPECT_TRUE(fsync_path(path("f")).ok());
  EXPECT_TRUE(fsync_path(dir_).ok());
  EXPECT_EQ(fsync_path(path("missing")).error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace vs
