// MediaWiki from Debian's `mediawiki` package as an application under test:
// a wiki on SQLite, installed once per build folder (maintenance/install.php,
// a few seconds) and copied for each fixture, served by PHP's built-in
// server (`php -S`) on a free loopback port.
//
// Contract: the constructor installs the build's wiki when it is missing
// (under a file lock, so test processes of one build install it once; a
// failed install leaves nothing behind), copies it into a temporary folder
// of its own and starts the server; it throws std::runtime_error when any
// of that fails. The server is stopped when the object goes, and with the
// test process if that is killed first. The administrator is "Admin" with
// `kPassword`. Not thread-safe: one thread makes, uses and drops it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/program.h"
#include "support/temp_dir.h"

namespace vs::test {

class MediaWiki {
 public:
  static constexpr const char* kAdmin = "Admin";
  static constexpr const char* kPassword = "correct-horse-battery";

  MediaWiki();
  ~MediaWiki();
  MediaWiki(const MediaWiki&) = delete;
  MediaWiki& operator=(const MediaWiki&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash; pages are at
  // url() + "/index.php?title=<Title>".
  std::string url() const;
  // The wiki's own folder (its LocalSettings.php and data/).
  const std::string& dir() const { return dir_.path(); }

  // Runs a maintenance script of the wiki (such as "edit.php") with the
  // arguments and standard input given.
  Ran maintenance(const std::string& script, std::vector<std::string> args, const std::string& input = "") const;
  // Saves a page (a system message too: "MediaWiki:Pt-login-button") with
  // the given wiki text as the administrator; throws when that fails.
  void edit_page(const std::string& title, const std::string& text) const;

 private:
  TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<Program> server_;
};

}  // namespace vs::test
