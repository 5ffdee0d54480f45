/*
 * Sets up a private PostgreSQL server in a temporary directory, runs SQL on it through libpq and
 * tears it down again. The constructor goes through finding the programs, making the directory,
 * initdb and pg_ctl start; a step that fails leaves its reason in error_ and running_ false
 * instead of throwing, so callers check the state before they connect. The server programs go
 * through one fork-and-exec helper that switches user when the tests run as root. The destructor
 * uses running_ and dir_ to undo just what was reached.
 */
#include "support/pg_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <glob.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace vs::test {

namespace {

// The newest installed server's bin directory, or empty.
std::string find_bin_dir() {
  glob_t g{};
  std::vector<std::pair<int, std::string>> found;
  if (::glob("/usr/lib/postgresql/*/bin/pg_ctl", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string path = g.gl_pathv[i];
      std::string dir = path.substr(0, path.size() - std::string("/pg_ctl").size());
      // The version is the path part after the common prefix, such as 15 in
      // /usr/lib/postgresql/15/bin. It is compared as a number, so 10 ranks above 9, which a text
      // sort would reverse.
      std::string version = dir.substr(std::string("/usr/lib/postgresql/").size());
      version = version.substr(0, version.find('/'));
      if (::access((dir + "/initdb").c_str(), X_OK) == 0) found.emplace_back(std::atoi(version.c_str()), dir);
    }
  }
  ::globfree(&g);
  if (found.empty()) return {};
  std::sort(found.begin(), found.end());
  return found.back().second;
}

uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  // The port stays 0, which lets the kernel choose one. It is free again once the socket closes,
  // so another process may take it before the server does.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  uint16_t port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Runs a program as the postgres user (through runuser when we are root),
// its output appended to `log`. The exit status, or -1.
int run_as_postgres(const std::vector<std::string>& args, const std::string& log) {
  std::vector<std::string> argv;
  if (::geteuid() == 0) argv = {"/usr/sbin/runuser", "-u", "postgres", "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  // These pointers refer to the strings in `argv`, which must stay unchanged until the exec.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) return -1;
  // The child opens the log before runuser changes the user, so the log is opened with the test's
  // own rights. If the exec fails, the child leaves with 127 through _exit, which skips the exit
  // handlers and buffered output copied from the test process.
  if (pid == 0) {
    int in = ::open("/dev/null", O_RDONLY);
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (in >= 0) ::dup2(in, 0);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // The server lives on after pg_ctl returns: it must not keep any of
    // the test process's descriptors (ctest waits for its pipes to close).
    ::close_range(3, ~0U, 0);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  int status = 0;
  // A signal can interrupt the wait while the child still runs, so EINTR means wait again.
  while (::waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string tail(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string text = ss.str();
  // Keeps the last 2000 bytes; a leading ellipsis shows that something was cut.
  if (text.size() > 2000) text = "…" + text.substr(text.size() - 2000);
  return text;
}

}  // namespace

PgCluster& PgCluster::shared() {
  static PgCluster cluster;
  return cluster;
}

PgCluster::PgCluster() {
  bin_dir_ = find_bin_dir();
  if (bin_dir_.empty()) {
    binaries_absent_ = true;
    error_ = "PostgreSQL server programs not found in /usr/lib/postgresql";
    return;
  }
  char tmpl[] = "/tmp/vs-pg-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    error_ = "cannot create a temporary directory";
    return;
  }
  dir_ = tmpl;
  // initdb refuses to run as root, so the postgres user does the work. mkdtemp makes the directory
  // accessible to its owner alone, hence the change of owner.
  if (::geteuid() == 0) {
    passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr || ::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      error_ = "cannot hand " + dir_ + " to the postgres user";
      return;
    }
  }
  const std::string data = dir_ + "/data";
  const std::string log = dir_ + "/setup.log";
  int rc = run_as_postgres({bin_dir_ + "/initdb", "-D", data, "-A", "trust", "-U", "postgres", "-E", "UTF8",
                            "--locale=C", "--no-sync", "--no-instructions"},
                           log);
  if (rc != 0) {
    error_ = "initdb failed (" + std::to_string(rc) + "):\n" + tail(log);
    return;
  }
  // A port found free can be taken before the server binds it: try a few.
  for (int attempt = 0; attempt < 3 && !running_; ++attempt) {
    port_ = free_port();
    // The Unix socket goes into the cluster's own directory, away from the system's default place.
    // Turning off fsync and full page writes gives up crash recovery for speed, which is fine for
    // data that is thrown away.
    std::string opts = "-p " + std::to_string(port_) + " -k " + dir_ +
                       " -c listen_addresses=127.0.0.1 -c fsync=off -c full_page_writes=off";
    // With -w, pg_ctl returns 0 only once the server is ready, waiting up to 30 seconds, so
    // running_ means that connections can be made.
    rc = run_as_postgres({bin_dir_ + "/pg_ctl", "-D", data, "-l", dir_ + "/server.log", "-w", "-t", "30", "-o",
                          opts, "start"},
                         log);
    running_ = rc == 0;
  }
  if (!running_) error_ = "pg_ctl start failed:\n" + tail(log) + "\n" + tail(dir_ + "/server.log");
}

PgCluster::~PgCluster() {
  // An immediate stop skips the shutdown checkpoint, as the data is deleted next. Waiting for it
  // keeps the server from writing into the directory during the removal.
  if (running_)
    run_as_postgres({bin_dir_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"},
                    dir_ + "/setup.log");
  // Runs after a failed setup too, since dir_ is set as soon as the directory exists.
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

std::string PgCluster::conninfo() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) + " user=postgres dbname=postgres";
}

std::string PgCluster::exec(const std::string& sql) const {
  PGconn* conn = PQconnectdb(conninfo().c_str());
  std::string error;
  if (PQstatus(conn) != CONNECTION_OK) {
    // The text belongs to the connection, so it is copied before PQfinish frees it.
    error = PQerrorMessage(conn);
  } else {
    // Several statements in one call run as one transaction unless the SQL has its own BEGIN or
    // COMMIT. An error stops the rest, and the result is that of the last statement run.
    PGresult* r = PQexec(conn, sql.c_str());
    ExecStatusType st = PQresultStatus(r);
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) error = PQresultErrorMessage(r);
    PQclear(r);
  }
  PQfinish(conn);
  return error;
}

}  // namespace vs::test
