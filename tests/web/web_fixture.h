// Shared pieces of the web tests: a loopback server for the fixture pages
// and a short way to evaluate JavaScript in a tab.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "support/fixtures.h"
#include "base/fs.h"
#include "codec/json.h"
#include "support/http_server.h"
#include "web/cdp.h"

namespace vs::json {
// gtest shows values as their JSON text.
inline void PrintTo(const Value& v, std::ostream* os) { *os << write(v); }
}  // namespace vs::json

namespace vs::web::testing {

// Serves tests/fixtures/web/page.html for every path ending in ".html",
// {"served":"real"} for paths under /api/, an empty favicon, a download at
// /report.csv, and 404 for anything else.
class PageServer {
 public:
  PageServer()
      : server_([](const test::RecordedRequest& req) {
          std::string path = req.target.substr(0, req.target.find('?'));
          if (path.size() > 5 && path.substr(path.size() - 5) == ".html") {
            auto page = read_file(std::string(VS_FIXTURES) + "/web/page.html");
            return test::Reply::make(200, page ? *page : "missing fixture", {}, "text/html");
          }
          if (path.rfind("/api/", 0) == 0) return test::Reply::make(200, R"({"served":"real"})");
          if (path == "/favicon.ico") return test::Reply::make(204, "", {}, "image/x-icon");
          if (path == "/report.csv")
            return test::Reply::make(
                200, "a,b\n1,2\n", {{"Content-Disposition", "attachment; filename=\"report.csv\""}},
                "text/csv");
          return test::Reply::make(404, "not found", {}, "text/plain");
        }) {}

  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<test::RecordedRequest> requests() const { return server_.requests(); }

 private:
  test::HttpServer server_;
};

// Serves the files under tests/fixtures/web by name ("/dialogs.html" is
// tests/fixtures/web/dialogs.html), after the routes `extra` answers; an
// empty favicon, and 404 for anything else.
class FixtureServer {
 public:
  using Route = std::function<std::optional<test::Reply>(const test::RecordedRequest&)>;

  explicit FixtureServer(Route extra = nullptr)
      : server_([extra = std::move(extra)](const test::RecordedRequest& req) {
          if (extra)
            if (auto r = extra(req)) return *r;
          std::string path = req.target.substr(0, req.target.find('?'));
          if (path == "/favicon.ico") return test::Reply::make(204, "", {}, "image/x-icon");
          if (path.find("..") == std::string::npos && path.size() > 1) {
            if (auto body = read_file(std::string(VS_FIXTURES) + "/web" + path)) {
              std::string type = path.ends_with(".html") ? "text/html" : "text/plain";
              return test::Reply::make(200, *body, {}, type);
            }
          }
          return test::Reply::make(404, "not found", {}, "text/plain");
        }) {}

  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<test::RecordedRequest> requests() const { return server_.requests(); }

 private:
  test::HttpServer server_;
};

// The value of a JavaScript expression (awaiting a promise), or null after
// a failed expectation.
inline json::Value eval(const cdp::Tab& tab, std::string_view expression) {
  cdp::EvalOptions opts;
  opts.await_promise = true;
  auto r = tab.evaluate(expression, opts);
  EXPECT_TRUE(r.ok()) << expression << ": " << (r.ok() ? "" : r.error().message);
  if (!r.ok() || !r->value) return json::Value();
  return *r->value;
}

// Whether a process runs (a zombie counts as gone).
inline bool process_alive(pid_t pid) {
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// Waits up to `limit` for a process to be gone.
inline bool process_ends(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (process_alive(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A loopback port nobody listens on (bound, then released).
inline uint16_t closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace vs::web::testing
