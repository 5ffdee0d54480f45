#include "support/mediawiki.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.h"

namespace vs::test {
namespace {

namespace fs = std::filesystem;

// Where Debian puts the wiki's code, and its PHP.
constexpr const char* kCode = "/usr/share/mediawiki";
constexpr const char* kPhp = "/usr/bin/php";

// The build's installed wiki (a definition of this source's build).
#ifndef VS_MEDIAWIKI_INSTALL_DIR
#error "VS_MEDIAWIKI_INSTALL_DIR must name the build folder's wiki"
#endif
constexpr const char* kInstalled = VS_MEDIAWIKI_INSTALL_DIR;

// The install is made here, then renamed into place; its LocalSettings.php
// names this folder, which each copy replaces by its own.
std::string partial_dir() { return std::string(kInstalled) + ".partial"; }

std::string slurp_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Every occurrence of `from` in `text` replaced by `to`.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// Installs the build's wiki once: under an exclusive lock on a file beside
// it, and only when it is not there yet.
void install_once() {
  if (fs::exists(fs::path(kInstalled) / "LocalSettings.php")) return;
  fs::create_directories(fs::path(kInstalled).parent_path());
  const std::string lock_path = std::string(kInstalled) + ".lock";
  const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) throw std::runtime_error("cannot open " + lock_path);
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{lock};
  if (::flock(lock, LOCK_EX) != 0) throw std::runtime_error("cannot lock " + lock_path);
  if (fs::exists(fs::path(kInstalled) / "LocalSettings.php")) return;

  const std::string partial = partial_dir();
  std::error_code ec;
  fs::remove_all(partial, ec);
  fs::create_directories(partial + "/data");
  Ran installed = run_program(
      kPhp,
      {std::string(kCode) + "/maintenance/install.php", "--dbtype", "sqlite", "--dbpath", partial + "/data",
       "--dbname", "wiki", "--server", "http://127.0.0.1", "--scriptpath", "", "--confpath", partial, "--pass",
       MediaWiki::kPassword, "--lang", "en", "--skins", "Vector", "Test Wiki", MediaWiki::kAdmin},
      {.deadline = std::chrono::minutes(3)});
  if (installed.code != 0 || !fs::exists(partial + "/LocalSettings.php")) {
    fs::remove_all(partial, ec);
    throw std::runtime_error("installing MediaWiki failed: " + installed.out + installed.err);
  }
  fs::rename(partial, kInstalled, ec);
  if (ec) throw std::runtime_error("cannot put the installed wiki in place: " + ec.message());
}

}  // namespace

MediaWiki::MediaWiki() {
  install_once();
  // The copy: the settings name its own data folder, take the address a
  // request came to (the port is this fixture's), and run no jobs on page
  // requests (they would only slow the pages down).
  fs::copy(std::string(kInstalled) + "/data", dir_ / "data", fs::copy_options::recursive);
  std::string settings = slurp_file(std::string(kInstalled) + "/LocalSettings.php");
  settings = replace_all(std::move(settings), partial_dir(), dir_.path());
  settings += "\n$wgServer = WebRequest::detectServer();\n$wgJobRunRate = 0;\n";
  write_file(dir_ / "LocalSettings.php", settings);

  port_ = free_loopback_port();
  server_ = start_loopback_server("the wiki's server", dir_.path(), port_, kPhp,
                                  {"-S", "127.0.0.1:" + std::to_string(port_), "-t", kCode},
                                  Launch{.cwd = dir_.path(), .env = {"MW_CONFIG_FILE=" + (dir_ / "LocalSettings.php")},
                                         .deadline = std::chrono::minutes(20)},
                                  std::chrono::seconds(30));
}

MediaWiki::~MediaWiki() = default;

std::string MediaWiki::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

Ran MediaWiki::maintenance(const std::string& script, std::vector<std::string> args, const std::string& input) const {
  args.insert(args.begin(), std::string(kCode) + "/maintenance/" + script);
  return run_program(kPhp, std::move(args),
                     {.cwd = dir_.path(), .env = {"MW_CONFIG_FILE=" + (dir_ / "LocalSettings.php")},
                      .input = input, .deadline = std::chrono::minutes(1)});
}

void MediaWiki::edit_page(const std::string& title, const std::string& text) const {
  Ran edited = maintenance("edit.php", {"--user", kAdmin, "--summary", "test fixture", title}, text);
  if (edited.code != 0) throw std::runtime_error("editing " + title + " failed: " + edited.out + edited.err);
}

}  // namespace vs::test
