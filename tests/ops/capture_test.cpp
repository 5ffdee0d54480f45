// The capture server: its report pieces, and the `capture` command run as
// a program on a free port, fed over loopback and stopped with signals.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "codec/json.h"
#include "ops/capture.h"
#include "program.h"
#include "support/temp_dir.h"

namespace vs::ops {
namespace {

using test::mode_of;
using test::slurp;

TEST(CaptureReport, NamespaceFields) {
  struct Case {
    std::string body;
    std::vector<std::string> names;
  };
  // A name is two non-empty parts, and the scan goes on after the end of a match. In /A/B/C the
  // pair /A/B is taken and /C is left without a partner, while /A/B/C/D gives two pairs. A name
  // that occurs twice is listed once.
  const Case cases[] = {
      {"/BA1/F_NAME", {"/BA1/F_NAME"}},
      {"/A/B/C", {"/A/B"}},
      {"/A/B/C/D", {"/A/B", "/C/D"}},
      {"//X", {}},
      {"/A/", {}},
      {"x=/BA1/F_NAME&y=/ZZ/Q1&z=/BA1/F_NAME", {"/BA1/F_NAME", "/ZZ/Q1"}},
      {"/", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(namespace_fields(c.body), c.names) << c.body;
}

TEST(CaptureReport, HexdumpLines) {
  EXPECT_TRUE(hexdump("").empty());
  // The literal is split because "\xffA" would read the A as one more hex digit. The hex column is
  // 48 wide, three for each of 16 bytes: "ff 41" takes 5, so 43 spaces follow, then two more
  // before the text column, where a byte that cannot be printed shows as a dot.
  EXPECT_EQ(hexdump("\xff" "A"),
            std::vector<std::string>{"00000000  ff 41" + std::string(43, ' ') + "  .A"});
  auto lines = hexdump("0123456789abcdef!");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "00000000  30 31 32 33 34 35 36 37 38 39 61 62 63 64 65 66   0123456789abcdef");
  // The offset is in hex, so the 17th byte starts the row 00000010. Its two digits leave 46 spaces
  // of padding.
  EXPECT_EQ(lines[1], "00000010  21" + std::string(46, ' ') + "  !");
}

TEST(CaptureReport, HumanReportLayout) {
  Captured empty{"GET", "/x?q=1", "HTTP/1.1", {{"Host", "h"}}, ""};
  EXPECT_EQ(human_report(empty, 7, "2026-01-15T09:00:00.067"),
            "=== request #7  2026-01-15T09:00:00.067 ===\nGET /x?q=1 HTTP/1.1\n\n-- headers --\nHost: h\n\n"
            "-- body (0 bytes) --\n\n\n-- namespace-style field names found (/X/Y) --\n"
            "(none - already stripped?)\n\n-- body hexdump --\n");
  Captured binary{"POST", "/", "HTTP/1.0", {}, "\xff" "A"};
  const std::string r = human_report(binary, 1, "t");
  // The count is of raw bytes, 2 here. The byte ff is not valid UTF-8, so it is shown as the
  // character with that code, which takes the two bytes c3 bf in the report, and a note points to
  // the hexdump for the real content.
  EXPECT_NE(r.find("-- body (2 bytes) --\n\xc3\xbf" "A\n[non-utf8: see hexdump]\n\n"), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("-- body hexdump --\n00000000  ff 41" + std::string(43, ' ') + "  .A"));
}

// `vornstead capture` on a free port, its standard streams in files.
class CaptureProgram {
 public:
  // Returns once the port is known or the wait runs out, 1000 rounds of 20 ms. In the second case
  // port() stays 0, so a test must check it before it connects.
  CaptureProgram(const std::string& cwd, std::vector<std::string> args)
      : program_(test::vornstead_exe(), with_command(std::move(args)),
                 {.cwd = cwd, .env = {"VORNSTEAD_NO_UPDATE_CHECK=1"}, .drop = test::kOpsVariables,
                  .deadline = std::chrono::minutes(1)}) {
    // The listening line names the port actually bound; an instrumented
    // build under load can take seconds to start (at most 20 s here).
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      const std::string err = program_.err_so_far();
      const std::string marker = "listening on http://0.0.0.0:";
      if (auto at = err.find(marker); at != std::string::npos) {
        // The file may be read while the line is only partly written. Waiting for the slash after
        // the number keeps a port such as 43127 from being taken as 431.
        const size_t end = err.find('/', at + marker.size());
        if (end != std::string::npos) port_ = static_cast<uint16_t>(std::stoi(err.substr(at + marker.size())));
      }
      if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  uint16_t port() const { return port_; }
  std::string out() const { return program_.out_so_far(); }
  std::string err() const { return program_.err_so_far(); }
  // Sends the signal and waits for the exit status.
  int stop(int sig) {
    program_.signal(sig);
    return program_.wait().code;
  }

 private:
  // Static because it runs in the initializer list, before program_ has been built.
  static std::vector<std::string> with_command(std::vector<std::string> args) {
    args.insert(args.begin(), "capture");
    return args;
  }

  test::Program program_;
  uint16_t port_ = 0;
};

// Sends `bytes` to the loopback port (optionally closing the sending side)
// and returns everything answered, within a few seconds.
std::string exchange(uint16_t port, const std::string& bytes, bool half_close = false) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    // Returned as text, so that the caller's comparison fails and shows the reason.
    return "<no connection>";
  }
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  // Tells the server that no more bytes will come while the answer can still be read. Requests
  // that stop short need it: without it the server could go on waiting for the rest.
  if (half_close) ::shutdown(fd, SHUT_WR);
  std::string got;
  char buf[4096];
  // At most 100 rounds of up to 50 ms each, so about 5 s of silence. The usual end is recv
  // returning 0 when the server closes, as its "connection: close" header announces.
  for (int i = 0; i < 100; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// Fits only the first request to a fresh server, because both the number and the content length of
// 19 are fixed in it.
const std::string kOk1 =
    "HTTP/1.1 200 OK\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 19\r\nconnection: close\r\n\r\n"
    "captured request #1";
const std::string kBad =
    "HTTP/1.1 400 Bad Request\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: 17\r\nconnection: "
    "close\r\n\r\nmalformed request";

TEST(CaptureServer, SavesAPrivateRequestFileAndAJsonLineAndStopsOnSigterm) {
  test::TempDir dir;
  CaptureProgram server(dir.path(), {"--port", "0", "--out", "caps/here", "--json"});
  ASSERT_NE(server.port(), 0) << server.err();
  // The line without a colon is skipped and the request still succeeds. CONTENT-length is
  // recognized whatever its case but is reported as it was sent. The body is 12 bytes: 11 for
  // /BA1/F_NAME and one for the "!", which ends the field name.
  EXPECT_EQ(exchange(server.port(),
                     "POST /sap/x?y=1 HTTP/1.1\r\nHost: h\r\nno colon here\r\nCONTENT-length: 12\r\n\r\n/BA1/F_NAME!"),
            kOk1);
  const std::string file = dir.path() + "/caps/here/req-001.txt";
  EXPECT_EQ(mode_of(dir.path() + "/caps/here"), 0700);
  EXPECT_EQ(mode_of(file), 0600);
  const std::string report = slurp(file);
  EXPECT_EQ(report.rfind("=== request #1  ", 0), 0u);
  EXPECT_NE(report.find("POST /sap/x?y=1 HTTP/1.1\n\n-- headers --\nHost: h\nCONTENT-length: 12\n\n"), std::string::npos)
      << report;
  // Stopping comes before the output is compared, so that the streams are complete, including the
  // closing "stopped." line.
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_EQ(server.out(),
            "{\"body_len\":12,\"headers\":[[\"Host\",\"h\"],[\"CONTENT-length\",\"12\"]],\"http_version\":\"HTTP/1.1\","
            "\"method\":\"POST\",\"namespace_fields\":[\"/BA1/F_NAME\"],\"path\":\"/sap/x?y=1\",\"request\":1,"
            "\"saved\":\"caps/here/req-001.txt\"}\n");
  const std::string err = server.err();
  // The warning repeats the port as it was asked for, 0, while the listening line read by
  // CaptureProgram gives the one actually bound.
  EXPECT_NE(err.find("WARNING: vornstead capture listens on 0.0.0.0:0 (ALL network interfaces), is UNAUTHENTICATED, "
                     "and saves raw request bodies to caps/here."),
            std::string::npos)
      << err;
  EXPECT_TRUE(err.ends_with("\nstopped.\n")) << err;
}

TEST(CaptureServer, MalformedRequestsGet400AndUseUpTheirNumber) {
  test::TempDir dir;
  CaptureProgram server(dir.path(), {"--port", "0", "--out", "out"});
  ASSERT_NE(server.port(), 0) << server.err();
  // 67108865 is one byte more than 64 MiB and is refused on the header alone, as no body is sent.
  // The last request lacks the blank line that ends the headers, so it depends on the half close
  // in exchange.
  const std::string cases[] = {
      "POST / HTTP/1.1\r\nContent-Length: x\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: \r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 67108865\r\n\r\n",
      "JUSTONE\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: h\r\n",
  };
  for (const std::string& c : cases) EXPECT_EQ(exchange(server.port(), c, true), kBad) << c;
  // A body shorter than announced, then closed.
  EXPECT_EQ(exchange(server.port(), "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true), kBad);
  // The five cases and the short body have used up numbers 1 to 6, so this request is number 7. A
  // request line without a version is accepted and reported as HTTP/1.1.
  const std::string good = exchange(server.port(), "GET /only-two\r\n\r\n");
  EXPECT_NE(good.find("captured request #7"), std::string::npos) << good;
  EXPECT_EQ(server.stop(SIGINT), 0);
  for (int i = 1; i <= 6; ++i) EXPECT_FALSE(test::exists(dir.path() + "/out/req-00" + std::to_string(i) + ".txt"));
  const std::string report = slurp(dir.path() + "/out/req-007.txt");
  EXPECT_NE(report.find("GET /only-two HTTP/1.1\n"), std::string::npos) << report;
  const std::string out = server.out();
  // Without --json the standard output carries readable text, where a line naming the saved file
  // and a rule of 70 dashes follow the request.
  EXPECT_NE(out.find("\n[saved -> out/req-007.txt]\n" + std::string(70, '-') + "\n"), std::string::npos) << out;
}

TEST(CaptureServer, ASilentClientCannotHoldItAndSighupStopsIt) {
  test::TempDir dir;
  CaptureProgram server(dir.path(), {"--port", "0"});
  ASSERT_NE(server.port(), 0) << server.err();
  // A connection that never sends anything: a signal still ends the run.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(server.port());
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Gives the server time to accept the connection and start waiting on it, so that the signal
  // arrives while a client is being served.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(server.stop(SIGHUP), 0);
  ::close(fd);
  // Without --out the folder is "captured" in the working directory, and it is made even though no
  // request was saved.
  EXPECT_EQ(mode_of(dir.path() + "/captured"), 0700);
}

TEST(CaptureServer, AnOutputFolderThatCannotBeMadeIsReportedByItsOwnError) {
  test::TempDir dir;
  test::write_text(dir.path() + "/file", "x");
  struct Case {
    std::string out;
    std::string err;
  };
  // The first path is itself a regular file, and the second has one as its parent, so the system
  // gives two different errors.
  const Case cases[] = {
      {"file", "error: could not create out dir file: File exists (os error 17)\n"},
      {"file/sub", "error: could not create out dir file/sub: Not a directory (os error 20)\n"},
  };
  for (const Case& c : cases) {
    test::Ran r = test::run_vornstead(dir.path(), {"capture", "--port", "0", "--out", c.out},
                                      {"VORNSTEAD_NO_UPDATE_CHECK=1"});
    EXPECT_EQ(r.code, 2) << c.out;
    // The whole stream is compared, so the folder must be made before the network warning or the
    // listening line is printed.
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(CaptureServer, RefusesAPortInUse) {
  test::TempDir dir;
  CaptureProgram first(dir.path(), {"--port", "0"});
  ASSERT_NE(first.port(), 0);
  test::Ran r = test::run_vornstead(dir.path(), {"capture", "--port", std::to_string(first.port())},
                                    {"VORNSTEAD_NO_UPDATE_CHECK=1"});
  EXPECT_EQ(r.code, 2);
  // Only the start is compared; whatever follows the system's message is left open.
  EXPECT_EQ(r.err.rfind("error: could not bind 0.0.0.0:" + std::to_string(first.port()) + ": Address already in use", 0),
            0u)
      << r.err;
  EXPECT_EQ(first.stop(SIGTERM), 0);
}

}  // namespace
}  // namespace vs::ops
