// Helpers of the command-line web tests: `vornstead` run as a real process
// in a test's folder without the caller's settings that would change what
// it does, its record and replay commands as these tests give them, pages
// and flows built from a few words, and a loopback site whose pages a test
// changes between commands.
//
// Contract: the including source defines VORNSTEAD_EXE, the program's path
// (tests/commands/CMakeLists.txt sets it on the sources that run it). Each
// run waits for the program to end, at most run_program's deadline. A Site
// answers on its server's thread while the test changes it: its pages, its
// answer to a POST and the requests it noted sit behind one mutex, which is
// not held while that answer is made; every method is thread-safe. A target
// with no page is answered 404 "not found".
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "support/http_server.h"
#include "support/program.h"

namespace vs::commands {

// Variables of the caller's environment that would change what a recording
// or a run does: the model backend, the progress lines and a headed browser.
inline const std::vector<std::string> kNotInherited = {"VORNSTEAD_AI_", "OPENAI_", "ANTHROPIC_",
                                                       "VORNSTEAD_PROGRESS=", "VORNSTEAD_HEADED="};

// The environment of a test whose run or heal waits out the step budget (a
// renamed control): two and a half seconds in place of the default five (a
// loopback page draws every control at once, so a passing step never needs
// that long).
inline const std::vector<std::string> kShortSteps = {"VORNSTEAD_STEP_TIMEOUT_MS=2500"};

// `vornstead` with `args` in `cwd`, `env` added to its environment.
inline test::Ran vornstead(const std::string& cwd, std::vector<std::string> args, std::vector<std::string> env = {}) {
  return test::run_program(VORNSTEAD_EXE, std::move(args), {.cwd = cwd, .env = std::move(env), .drop = kNotInherited});
}

// Records `flow` headless by the step grammar, without recording detail;
// `more` follows the usual arguments.
inline test::Ran record(const std::string& cwd, const std::string& flow, std::vector<std::string> more = {},
                        std::vector<std::string> env = {}) {
  std::vector<std::string> args = {"record", flow, "--author", "rules", "--headless", "--recording-detail", "off"};
  args.insert(args.end(), more.begin(), more.end());
  return vornstead(cwd, std::move(args), std::move(env));
}

// Replays `flow`'s trace headless, without recording detail.
inline test::Ran replay(const std::string& cwd, const std::string& flow, std::vector<std::string> env = {}) {
  return vornstead(cwd, {"run", flow, "--headless", "--recording-detail", "off"}, std::move(env));
}

inline std::string html(const std::string& body, const std::string& title = "Page") {
  return "<!doctype html><html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
}

// A web flow named `name` that opens `url` and takes `steps`.
inline std::string flow(const std::string& name, const std::string& url, const std::vector<std::string>& steps) {
  std::string out = "name: " + name + "\napp: web\nurl: " + url + "\nsteps:\n";
  for (const auto& s : steps) out += "  - " + s + "\n";
  return out;
}

// Pages a test changes between commands, each under its title. A request is
// answered with the page of its whole target, else of its path (the query
// left out), with that page's status; a POST with the body answer_posts
// gives (by default "Posted to {target}"), status 200. Every request is
// noted, from the last forget() on.
class Site {
 public:
  using PostAnswer = std::function<std::string(const test::RecordedRequest&)>;

  explicit Site(std::string title = "Page")
      : title_(std::move(title)), server_([this](const test::RecordedRequest& req) { return answer(req); }) {}

  void page(const std::string& target, std::string body, int status = 200) {
    MutexLock lock(mu_);
    pages_[target] = {status, std::move(body)};
  }
  void answer_posts(PostAnswer answer) {
    MutexLock lock(mu_);
    post_answer_ = std::move(answer);
  }

  // "{method} {target}" of every request noted.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const auto& req : noted()) out.push_back(req.method + " " + req.target);
    return out;
  }
  bool saw(const std::string& request) const {
    for (const auto& s : seen())
      if (s == request) return true;
    return false;
  }
  // "{target} {body}" of every POST noted.
  std::vector<std::string> posts() const {
    std::vector<std::string> out;
    for (const auto& req : noted())
      if (req.method == "POST") out.push_back(req.target + " " + req.body);
    return out;
  }
  // Notes nothing of the requests so far.
  void forget() {
    MutexLock lock(mu_);
    noted_.clear();
  }

  std::string url(const std::string& path) const { return server_.url(path); }

 private:
  struct Page {
    int status = 200;
    std::string body;
  };

  // Notes the request as it arrives, before it is answered: a program that
  // ends before the answer comes has still been seen to send it.
  test::Reply answer(const test::RecordedRequest& req) {
    if (req.method == "POST") {
      PostAnswer post;
      {
        MutexLock lock(mu_);
        noted_.push_back(req);
        post = post_answer_;
      }
      return test::Reply::make(200, html(post(req), title_), {}, "text/html");
    }
    MutexLock lock(mu_);
    noted_.push_back(req);
    auto it = pages_.find(req.target);
    if (it == pages_.end()) it = pages_.find(req.target.substr(0, req.target.find('?')));
    if (it == pages_.end()) return test::Reply::make(404, "not found", {}, "text/plain");
    return test::Reply::make(it->second.status, html(it->second.body, title_), {}, "text/html");
  }

  std::vector<test::RecordedRequest> noted() const {
    MutexLock lock(mu_);
    return noted_;
  }

  const std::string title_;
  mutable Mutex mu_;
  std::map<std::string, Page> pages_ GUARDED_BY(mu_);
  PostAnswer post_answer_ GUARDED_BY(mu_) = [](const test::RecordedRequest& req) {
    return "<p>Posted to " + req.target + "</p>";
  };
  std::vector<test::RecordedRequest> noted_ GUARDED_BY(mu_);
  // Last: stopped (its thread joined) before what its answers read.
  test::HttpServer server_;
};

}  // namespace vs::commands
