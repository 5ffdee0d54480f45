// The program's absolute input bounds, run as a real process under a 512 MB
// address-space limit: a spec whose `foreach` multiplies is refused with the
// limit error whatever its size, and an endless file (/dev/zero) given as
// a spec, a values file or a trace is refused with an error naming it,
// never an abort for want of memory. A FIFO or a socket is refused at once,
// never waited on.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "support/descriptors.h"
#include "support/foreach_bomb.h"
#include "support/program.h"
#include "support/processes.h"
#include "support/temp_dir.h"

namespace {

using vs::test::kSanitized;

using vs::test::Ran;


// `vornstead` with `args` under an address-space limit of 512 MB (the
// program's own mappings included; under the sanitizers a resident-memory
// limit of 1 GB), stopped at 60 s at the latest.
Ran bounded_run(std::vector<std::string> args, const std::string& cwd) {
  vs::test::Launch how;
  how.cwd = cwd;
  how.deadline = std::chrono::seconds(60);
  if (kSanitized) {
    const char* given = std::getenv("ASAN_OPTIONS");
    how.env.push_back(std::string("ASAN_OPTIONS=") + (given ? std::string(given) + ":" : "") +
                      "hard_rss_limit_mb=1024");
    return vs::test::run_program(VORNSTEAD_EXE, std::move(args), how);
  }
  std::vector<std::string> all = {"--as=536870912", "--", VORNSTEAD_EXE};
  all.insert(all.end(), args.begin(), args.end());
  return vs::test::run_program("/usr/bin/prlimit", std::move(all), how);
}

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string describe(const Ran& r) {
  return "exit " + std::to_string(r.code) + " signal " + std::to_string(r.signal) + "\nstderr: " +
         r.err.substr(0, 600);
}

TEST(InputBounds, ForeachThatMultipliesIsRefusedInBoundedMemory) {
  vs::test::TempDir dir;
  struct Case {
    const char* name;
    size_t bytes, values, steps;
  };
  // Few values copied by many steps, each a long list copied whole (the
  // copies run until the budget is spent), and many values times many
  // steps (refused before any copy is made).
  const std::vector<Case> cases = {
      {"deep63", 63 * 1024, 20, 100},
      {"deep603", 603 * 1024, 20, 100},
      {"wide63", 63 * 1024, 1000, 2000},
      {"wide603", 603 * 1024, 20000, 20000},
  };
  for (const Case& c : cases) {
    const std::string spec = dir / (std::string(c.name) + ".flow.yaml");
    const std::string text = vs::test::foreach_bomb(c.bytes, c.values, c.steps);
    ASSERT_NEAR(static_cast<double>(text.size()), static_cast<double>(c.bytes), c.bytes * 0.1) << c.name;
    write(spec, text);
    Ran r = bounded_run({"run", spec}, dir.path());
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.signal, 0) << c.name << ": " << describe(r);
    EXPECT_NE(r.code, 0) << c.name;
    EXPECT_NE(r.err.find("invalid spec: foreach expansion limit exceeded at line 6 column 5"), std::string::npos)
        << c.name << ": " << describe(r);
  }
}

TEST(InputBounds, AnEndlessFileIsRefusedWithAnErrorNamingIt) {
  vs::test::TempDir dir;
  const std::string spec = dir / "ok.flow.yaml";
  write(spec, "name: ok\napp: web\nurl: http://127.0.0.1:9/\nsteps:\n  - Open the page\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"spec", {"run", "/dev/zero"}, "cannot read spec /dev/zero: it is a character device, not a regular file"},
      {"values", {"run", spec, "--vars", "/dev/zero"},
       "reading /dev/zero: it is a character device, not a regular file"},
      {"trace", {"run", spec, "-t", "/dev/zero"},
       "cannot read trace /dev/zero: it is a character device, not a regular file"},
  };
  for (const Case& c : cases) {
    Ran r = bounded_run(c.args, dir.path());
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.signal, 0) << c.name << ": " << describe(r);
    EXPECT_NE(r.code, 0) << c.name;
    EXPECT_NE(r.code, 134) << c.name;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.name << ": " << describe(r);
  }
}

// A FIFO (or a socket) where a file is read, as the spec, the trace, the
// values file or a spec lying in a suite folder, is refused at once with
// its name and kind: nothing waits for a writer that never comes.
TEST(InputBounds, AFileThatIsNotRegularIsRefusedAtOnce) {
  vs::test::TempDir dir;
  const std::string spec = dir / "ok.flow.yaml";
  write(spec, "name: ok\napp: web\nurl: http://127.0.0.1:9/\nsteps:\n  - Open the page\n");
  write(dir / "ok.trace.jsonl", "");
  const std::string fifo = dir / "pipe.flow.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string suite = dir / "suite";
  ASSERT_EQ(::mkdir(suite.c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((suite + "/waits.flow.yaml").c_str(), 0600), 0);
  const std::string sock = dir / "sock.flow.yaml";
  const int fd = vs::test::bind_unix_socket(sock);
  ASSERT_GE(fd, 0);
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;
  };
  const std::string is_fifo = ": it is a FIFO, not a regular file";
  const std::vector<Case> cases = {
      {"spec", {"run", fifo}, "error: cannot read spec " + fifo + is_fifo},
      {"trace", {"run", spec, "-t", fifo}, "error: cannot read trace " + fifo + is_fifo},
      {"values", {"run", spec, "--vars", fifo}, "error: reading " + fifo + is_fifo},
      {"suite folder", {"run", suite},
       "[ERROR] " + suite + "/waits.flow.yaml (cannot read spec " + suite + "/waits.flow.yaml" + is_fifo + ")"},
      {"socket", {"run", sock}, "error: cannot read spec " + sock + ": it is a socket, not a regular file"},
  };
  for (const Case& c : cases) {
    vs::test::Launch how;
    how.cwd = dir.path();
    how.env = {"VORNSTEAD_NO_UPDATE_CHECK=1"};
    how.deadline = std::chrono::seconds(20);
    Ran r = vs::test::run_program(VORNSTEAD_EXE, c.args, how);
    EXPECT_FALSE(r.timed_out) << c.name;
    EXPECT_EQ(r.code, 2) << c.name << ": " << describe(r);
    EXPECT_NE((r.out + r.err).find(c.error), std::string::npos) << c.name << ": " << describe(r) << r.out;
  }
  ::close(fd);
}

}  // namespace
