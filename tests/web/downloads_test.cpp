// Waiting for a download: on a real directory that files land in, and
// through the driver with Chromium saving a linked file.
#include "web/downloads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fs.h"
#include "support/temp_dir.h"
#include "web/web_driver.h"
#include "web_fixture.h"

namespace vs::web {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void put(const std::string& path, std::string_view bytes) {
  ASSERT_TRUE(atomic_write(path, bytes).ok()) << path;
}

class DownloadsDir : public ::testing::Test {
 protected:
  std::string path(std::string_view name) const { return dir_.path() + "/" + std::string(name); }
  std::string nothing_text(std::string_view timeout) const {
    return "browser driver failed: wait for download: no download landed in " + dir_.path() +
           " within " + std::string(timeout);
  }
  test::TempDir dir_;
  std::set<std::string> claimed_;
};

TEST_F(DownloadsDir, OneNewFileIsReturnedOnceAndStaysClaimed) {
  put(path("old.csv"), "left by an earlier run");
  claimed_ = {path("old.csv")};
  put(path("new.csv"), "a,b\n");
  auto got = wait_for_new_download(dir_.path(), claimed_, 2s);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, path("new.csv"));
  EXPECT_EQ(claimed_, (std::set<std::string>{path("old.csv"), path("new.csv")}));

  auto again = wait_for_new_download(dir_.path(), claimed_, 250ms);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().text(), nothing_text("250ms"));
}

TEST_F(DownloadsDir, AFileStillBeingWrittenIsWaitedFor) {
  // Chromium writes into "*.crdownload" and renames the finished file.
  put(path("report.csv.crdownload"), "partial");
  auto none = wait_for_new_download(dir_.path(), claimed_, 0ms);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), nothing_text("0ns"));

  // A file that keeps growing is returned once it holds still.
  const std::string growing = path("report.csv");
  std::thread writer([&] {
    std::ofstream out(growing, std::ios::binary);
    for (int i = 0; i < 8; ++i) {
      out << std::string(1000, 'x') << std::flush;
      std::this_thread::sleep_for(40ms);
    }
  });
  std::this_thread::sleep_for(10ms);
  auto got = wait_for_new_download(dir_.path(), claimed_, 5s);
  writer.join();
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, growing);
  EXPECT_EQ(std::filesystem::file_size(growing), 8000u);
}

TEST_F(DownloadsDir, SeveralNewFilesAtOnceFailAndStayUnclaimed) {
  put(path("a.csv"), "a");
  put(path("b.csv"), "b");
  const auto t0 = Clock::now();
  auto got = wait_for_new_download(dir_.path(), claimed_, 5s);
  ASSERT_FALSE(got.ok());
  EXPECT_LT(Clock::now() - t0, 4s);
  EXPECT_EQ(got.error().text(),
            "browser driver failed: wait for download: 2 files landed at once - only one "
            "download was expected");
  EXPECT_TRUE(claimed_.empty());
}

TEST_F(DownloadsDir, AStableFileBeatsAZeroTimeoutAndDirectoriesCount) {
  ASSERT_TRUE(create_dir_all(path("unpacked")).ok());
  auto got = wait_for_new_download(dir_.path(), claimed_, 0ms);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, path("unpacked"));
}

TEST_F(DownloadsDir, AMissingDirectoryIsAnError) {
  auto got = wait_for_new_download(path("gone"), claimed_, 1s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(),
            "browser driver failed: reading the downloads directory: No such file or directory "
            "(os error 2)");
}

TEST(WebDownloads, ALinkedFileLandsInThePrivateFolder) {
  testing::FixtureServer pages([&](const test::RecordedRequest& req) -> std::optional<test::Reply> {
    if (req.target != "/report.csv") return std::nullopt;
    return test::Reply::make(200, "a,b\n1,2\n",
                             {{"Content-Disposition", "attachment; filename=\"report.csv\""}},
                             "text/csv");
  });
  auto made = WebAppDriver::create();
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto d = std::move(made).value();

  auto before = d->wait_for_download(1s);
  ASSERT_FALSE(before.ok());
  EXPECT_EQ(before.error().text(), "browser driver failed: no page open: call launch first");

  ASSERT_TRUE(d->launch(pages.url("/downloads.html"), "", 10s).ok());
  const std::string dir = d->downloads_dir().value();
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  testing::eval(d->tab().value(), "document.getElementById('report').click(); 0");
  auto got = d->wait_for_download(10s);
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, dir + "/report.csv");
  EXPECT_EQ(read_file(*got).value(), "a,b\n1,2\n");

  // The file is claimed: nothing new lands afterwards.
  auto next = d->wait_for_download(300ms);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(
      next.error().text(),
      "browser driver failed: wait for download: no download landed in " + dir + " within 300ms");
  std::filesystem::remove(*got);
}

}  // namespace
}  // namespace vs::web
