// The update check against a release service on loopback: the cache's
// freshness, what a fetch writes, the notice and its colours, silence on
// every failure; and through the program, the cached notice (before a
// handler's error), the switch that turns it off, a name server that
// never answers, and a fetch still running when the program ends.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "base/env.h"
#include "ops/update_check.h"
#include "program.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace vs::ops {
namespace {

using test::slurp;
using test::write_text;

constexpr uint64_t kNow = 1'800'000'000;

// The variables a program is started without, proxies among them (a proxy
// would be resolved in place of the release service).
std::vector<std::string> with_proxies(std::vector<std::string> drop) {
  for (const char* proxy : {"ALL_PROXY=", "all_proxy=", "HTTPS_PROXY=", "https_proxy=", "HTTP_PROXY=", "http_proxy="})
    drop.emplace_back(proxy);
  return drop;
}

class UpdateCheck : public ::testing::Test {
 protected:
  UpdateSettings settings(bool color = false) const {
    UpdateSettings s;
    s.cache_path = Path(cache());
    s.color = color;
    return s;
  }
  ReleaseSource source() const {
    return ReleaseSource{server_.url("/repos/o/r/releases/latest"), "https://releases.test/o/r/releases/tag/",
                         std::chrono::milliseconds(1500)};
  }
  std::string cache() const { return dir_.path() + "/vornstead/update_check.json"; }
  void write_cache(uint64_t at, const std::string& version) {
    ::mkdir((dir_.path() + "/vornstead").c_str(), 0700);
    write_text(cache(), cache_text(UpdateCache{at, version}));
  }
  void answer_tag(const std::string& tag) { server_.push(test::Reply::make(200, "{\"tag_name\":\"" + tag + "\"}")); }

  test::TempDir dir_;
  test::HttpServer server_;
};

TEST(UpdateVersions, TriplesAndCacheText) {
  EXPECT_EQ(parse_version_triple("1.2.3"), (std::array<uint64_t, 3>{1, 2, 3}));
  EXPECT_EQ(parse_version_triple("+1.02.3"), (std::array<uint64_t, 3>{1, 2, 3}));
  for (const char* bad : {"1.2", "1.2.3.4", "1.2.3-beta", "1..3", "", "a.b.c", "1.2.18446744073709551616", "-1.2.3"})
    EXPECT_FALSE(parse_version_triple(bad).has_value()) << bad;
  EXPECT_EQ(cache_text(UpdateCache{5, "0.24.0"}), "{\"checked_at_unix\":5,\"latest_version\":\"0.24.0\"}");
  EXPECT_EQ(parse_cache(" {\"latest_version\":\"1.0.0\",\"x\":[1],\"checked_at_unix\":7}\n"), (UpdateCache{7, "1.0.0"}));
  for (const char* bad : {"{\"checked_at_unix\":7}", "{\"checked_at_unix\":7,\"latest_version\":\"a\"} x",
                          "{\"checked_at_unix\":7,\"checked_at_unix\":8,\"latest_version\":\"a\"}",
                          "{\"checked_at_unix\":-1,\"latest_version\":\"a\"}", ""})
    EXPECT_FALSE(parse_cache(bad).has_value()) << bad;
}

TEST_F(UpdateCheck, AFreshCacheIsUsedAndADayOldOneIsRefreshed) {
  write_cache(kNow - 86'399, "0.30.0");
  EXPECT_NE(update_notice("0.23.21", settings(), source(), kNow), "");
  EXPECT_EQ(server_.request_count(), 0u);
  // From the future: fresh as well.
  write_cache(kNow + 1000, "0.30.0");
  EXPECT_NE(update_notice("0.23.21", settings(), source(), kNow), "");
  EXPECT_EQ(server_.request_count(), 0u);

  write_cache(kNow - 86'400, "0.30.0");
  answer_tag("v0.23.21");
  EXPECT_EQ(update_notice("0.23.21", settings(), source(), kNow), "");
  ASSERT_EQ(server_.request_count(), 1u);
  EXPECT_EQ(server_.requests()[0].header("User-Agent"), "vornstead-cli");
  EXPECT_EQ(server_.requests()[0].target, "/repos/o/r/releases/latest");
  EXPECT_EQ(slurp(cache()), cache_text(UpdateCache{kNow, "0.23.21"}));
}

TEST_F(UpdateCheck, TheNoticeComparesNumbersAndColoursOnlyWhenAsked) {
  struct Case {
    std::string tag;
    bool notice;
  };
  const Case cases[] = {{"0.23.22", true}, {"vv0.24.0", true}, {"0.24.0-rc1", false}, {"0.23.3", false},
                        {"0.23.21", false}};
  for (const Case& c : cases) {
    answer_tag(c.tag);
    EXPECT_EQ(!update_notice("0.23.21", settings(), source(), kNow + 86'400 * 10).empty(), c.notice) << c.tag;
    ::unlink(cache().c_str());
  }
  answer_tag("v0.24.0");
  EXPECT_EQ(update_notice("0.23.21", settings(), source(), kNow),
            "\nUpdate available! vornstead 0.23.21 -> 0.24.0\n  pip:  pip install --upgrade vornstead\n"
            "  npm:  npm install --save-dev vornstead@latest\n  see:  https://releases.test/o/r/releases/tag/v0.24.0\n");
  EXPECT_EQ(update_notice("0.23.21", settings(true), source(), kNow),
            "\n\x1b[33mUpdate available!\x1b[0m vornstead 0.23.21 -> \x1b[33m0.24.0\x1b[0m\n"
            "  pip:  \x1b[1mpip install --upgrade vornstead\x1b[0m\n"
            "  npm:  \x1b[1mnpm install --save-dev vornstead@latest\x1b[0m\n"
            "  see:  https://releases.test/o/r/releases/tag/v0.24.0\n");
}

TEST_F(UpdateCheck, FailuresAreSilentAndKeepTheOldCache) {
  // No cache, nothing answers: no notice, no file.
  ReleaseSource closed = source();
  closed.latest_url = "http://127.0.0.1:1/releases/latest";
  EXPECT_EQ(update_notice("0.23.21", settings(), closed, kNow), "");
  EXPECT_FALSE(test::exists(cache()));
  // A stale cache stays as it was and still gives its notice.
  write_cache(kNow - 2 * 86'400, "0.30.0");
  const std::string before = slurp(cache());
  EXPECT_NE(update_notice("0.23.21", settings(), closed, kNow).find("-> 0.30.0"), std::string::npos);
  EXPECT_EQ(slurp(cache()), before);
  // Bad answers count as failures too.
  for (auto reply : {test::Reply::make(500, "{\"tag_name\":\"9.9.9\"}"), test::Reply::make(200, "not json"),
                     test::Reply::make(200, "{\"tag_name\":9}")}) {
    server_.push(reply);
    EXPECT_NE(update_notice("0.23.21", settings(), source(), kNow).find("-> 0.30.0"), std::string::npos);
    EXPECT_EQ(slurp(cache()), before);
  }
  // A server that never answers costs at most the time-out.
  server_.push(test::Reply{"", std::chrono::milliseconds(1500)});
  ReleaseSource quick = source();
  quick.timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  (void)update_notice("0.23.21", settings(), quick, kNow);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2000));
}

TEST_F(UpdateCheck, AStartedFetchRunsWhileTheCallerWorks) {
  // The service answers only once the caller's work after the start is
  // done: a check that fetched within its start would wait out its time-out.
  std::promise<void> worked;
  std::shared_future<void> done = worked.get_future().share();
  server_.set_handler([done](const test::RecordedRequest&) {
    done.wait_for(std::chrono::seconds(5));
    return test::Reply::make(200, "{\"tag_name\":\"v0.30.0\"}");
  });
  PendingUpdateCheck check = start_update_check("0.23.21", settings(), source(), kNow);
  worked.set_value();
  EXPECT_NE(check.finish().find("vornstead 0.23.21 -> 0.30.0"), std::string::npos);
  EXPECT_EQ(parse_cache(slurp(cache())), (UpdateCache{kNow, "0.30.0"}));
}

TEST_F(UpdateCheck, SettingsComeFromTheEnvironment) {
  EnvSaver env;
  env.set("XDG_CONFIG_HOME", dir_.path());
  env.unset("VORNSTEAD_NO_UPDATE_CHECK");
  env.set("NO_COLOR", "");
  UpdateSettings s = read_update_settings();
  EXPECT_FALSE(s.disabled);
  EXPECT_EQ(s.cache_path, Path(cache()));
  EXPECT_FALSE(s.color);
  env.set("VORNSTEAD_NO_UPDATE_CHECK", "");
  EXPECT_TRUE(read_update_settings().disabled);
}

TEST_F(UpdateCheck, TheProgramPrintsTheCachedNoticeAfterACommandUnlessTurnedOff) {
  write_cache(static_cast<uint64_t>(std::time(nullptr)), "0.99.0");
  const std::string home = "XDG_CONFIG_HOME=" + dir_.path();
  test::Ran r = test::run_vornstead(dir_.path(), {"config", "path"}, {home});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err,
            "\nUpdate available! vornstead 0.23.21 -> 0.99.0\n  pip:  pip install --upgrade vornstead\n"
            "  npm:  npm install --save-dev vornstead@latest\n"
            "  see:  https://github.com/vornstead/vornstead/releases/tag/v0.99.0\n");
  // A handler's error comes after the notice, as the last line.
  test::Ran failed = test::run_vornstead(dir_.path(), {"doctor"}, {home});
  EXPECT_EQ(failed.code, 2);
  EXPECT_EQ(failed.err.rfind("\nUpdate available!", 0), 0u) << failed.err;
  EXPECT_TRUE(failed.err.ends_with("/releases/tag/v0.99.0\nerror: specify one of --agent <command>, --sap, --fiori, "
                                   "or --ai\n"))
      << failed.err;
  test::Ran off = test::run_vornstead(dir_.path(), {"config", "path"}, {home, "VORNSTEAD_NO_UPDATE_CHECK=1"});
  EXPECT_EQ(off.err, "");
  test::Ran usage = test::run_vornstead(dir_.path(), {"config", "--bogus"}, {home});
  EXPECT_EQ(usage.err.find("Update available!"), std::string::npos);
}

// A name server that takes the queries and never answers: with a stale
// cache the command still ends within the check's time-out (the fetch is
// abandoned, not waited for) and shows the cached notice. The program runs
// in a mount namespace of its own whose resolv.conf names a silent UDP
// socket on a loopback address, so this needs root.
TEST_F(UpdateCheck, ANameServerThatNeverAnswersCannotHoldTheCommand) {
  if (::geteuid() != 0 || std::system("unshare -m true 2>/dev/null") != 0)
    GTEST_SKIP() << "needs root and mount namespaces";
  // A loopback address of its own, so that concurrent runs never meet.
  const int silent = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(silent, 0);
  std::string address;
  std::random_device random;
  for (uint32_t attempt = 0; attempt < 50 && address.empty(); ++attempt) {
    const uint32_t host = (127u << 24) | (1 + random() % 0xfffffe);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    a.sin_addr.s_addr = htonl(host);
    if (::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      char text[INET_ADDRSTRLEN];
      address = ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    }
  }
  ASSERT_FALSE(address.empty());
  const std::string resolv = dir_.path() + "/resolv.conf";
  write_text(resolv, "nameserver " + address + "\noptions timeout:10 attempts:2\n");
  write_cache(static_cast<uint64_t>(std::time(nullptr)) - 2 * 86'400, "0.99.0");

  const auto start = std::chrono::steady_clock::now();
  test::Ran r = test::run_program(
      "/usr/bin/unshare",
      {"-m", "/bin/sh", "-c", "mount --bind \"$0\" /etc/resolv.conf && exec \"$1\" config path", resolv,
       test::vornstead_exe()},
      {.cwd = dir_.path(),
       .env = {"XDG_CONFIG_HOME=" + dir_.path()},
       .drop = with_proxies(test::kOpsVariables),
       .deadline = std::chrono::seconds(45)});
  const auto took = std::chrono::steady_clock::now() - start;
  ::close(silent);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.rfind("\nUpdate available! vornstead 0.23.21 -> 0.99.0\n", 0), 0u) << r.err;
  // 1.5 s for the check, with room for a slow start (a sanitizer build on a
  // loaded machine); the resolver alone would take 20 s.
  EXPECT_LT(took, std::chrono::milliseconds(8000));
}

// A fetch still inside the HTTP library when the check stops waiting for
// it (held there by a preloaded library, which also reports whether exit
// handlers ran): the program ends with the command's exit code and output
// without running the exit handlers, which would free the libraries' state
// under that fetch.
TEST_F(UpdateCheck, AFetchStillRunningAtTheEndIsNotCleanedUpUnderIt) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a preloaded library must not come before the sanitizer's runtime";
#endif
  const std::string home = "XDG_CONFIG_HOME=" + dir_.path();
  const std::string stall = std::string("LD_PRELOAD=") + VS_STALL_FETCH;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  for (const Case& c : {Case{{"config", "path"}, 0, ""},
                        Case{{"run", "missing.flow.yaml"}, 2,
                             "error: cannot read spec missing.flow.yaml: No such file or directory (os error 2)\n"}}) {
    test::Ran r = test::run_vornstead(dir_.path(), c.args, {home, stall});
    EXPECT_EQ(r.code, c.code) << c.args[0] << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  // Without a fetch the exit handlers run as usual.
  test::Ran off = test::run_vornstead(dir_.path(), {"config", "path"}, {home, stall, "VORNSTEAD_NO_UPDATE_CHECK=1"});
  EXPECT_EQ(off.code, 0);
  EXPECT_EQ(off.err, "exit handlers ran\n");
}

}  // namespace
}  // namespace vs::ops
