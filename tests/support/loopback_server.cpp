/*
 * Finds a free loopback port, starts a server on it and holds the caller back until a connection
 * to that port succeeds. The server runs behind a small Python launcher, and the returned Program
 * owns the process. The start function polls the port, and between tries checks whether the child
 * has ended or the time is up, so an early crash is reported without waiting out the whole limit.
 */
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace vs::test {
namespace {

// Debian's interpreter, used only to start the server set to die with the
// test process.
constexpr const char* kPython = "/usr/bin/python3";

// Starts the program named by the arguments in its place, set to be killed
// when the test process goes, however it goes.
constexpr const char* kDieWithParent = R"(import ctypes, os, sys
PR_SET_PDEATHSIG, SIGKILL = 1, 9
ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, SIGKILL)
os.execv(sys.argv[1], sys.argv[1:])
)";

// Whether the child has ended (without reaping it).
bool has_ended(pid_t pid) {
  siginfo_t info{};
  // With WNOHANG, waitid also returns 0 when nothing has ended and leaves si_pid at 0, so the pid
  // comparison tells the two apart. WNOWAIT leaves the exit status for Program's own waitpid.
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

}  // namespace

bool accepts_connections(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

uint16_t free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  // The port in the address is still 0, so the kernel picks a free one; getsockname then reads it
  // back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

std::unique_ptr<Program> start_loopback_server(const std::string& name, const std::string& dir, uint16_t port,
                                               const std::string& exe, std::vector<std::string> args,
                                               const Launch& how, std::chrono::milliseconds start_within) {
  const std::string script = dir + "/die_with_parent.py";
  std::ofstream(script, std::ios::binary | std::ios::trunc) << kDieWithParent;
  // The launcher sees `exe` as sys.argv[1] and execs it with the remaining arguments. The exec
  // keeps the process id, so the Program's pid is the server's own.
  args.insert(args.begin(), {script, exe});
  auto server = std::make_unique<Program>(kPython, std::move(args), how);
  const auto deadline = std::chrono::steady_clock::now() + start_within;
  while (!accepts_connections(port)) {
    // The message reads the error file before unwinding destroys `server`, which kills the child
    // and deletes that file.
    if (server->pid() < 0 || has_ended(server->pid()) || std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error(name + " did not start: " + server->err_so_far());
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return server;
}

}  // namespace vs::test
