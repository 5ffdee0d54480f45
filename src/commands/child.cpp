#include "commands/child.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "base/env.h"
#include "base/os_error.h"
#include "base/spawn.h"

namespace vs::commands {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Reads both pipes until each reports end of file, so a child that fills
// one of them never blocks on it.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open = 2;
  char buf[8192];
  while (open > 0) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

Result<ShellRun, std::string> run_shell(const std::string& command, const ShellOptions& options) {
  // The environment of the child: the process environment taken under the
  // lock, with the extra entries replacing or adding names.
  std::vector<std::pair<std::string, std::string>> env = env_snapshot();
  for (const auto& [name, value] : options.extra_env) {
    bool replaced = false;
    for (auto& entry : env) {
      if (entry.first == name) {
        entry.second = value;
        replaced = true;
      }
    }
    if (!replaced) env.emplace_back(name, value);
  }
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", command};
  spec.env.reserve(env.size());
  for (const auto& [name, value] : env) spec.env.push_back(name + "=" + value);
  spec.cwd = options.cwd;

  Fd out_r, out_w, err_r, err_w;
  if (options.capture) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return err(os_error_text(errno));
    out_r.fd = p[0];
    out_w.fd = p[1];
    if (pipe2(p, O_CLOEXEC) != 0) return err(os_error_text(errno));
    err_r.fd = p[0];
    err_w.fd = p[1];
    spec.fds = {{0, kDevNull}, {1, out_w.fd}, {2, err_w.fd}};
  } else if (options.output_to_stderr) {
    spec.fds = {{STDOUT_FILENO, STDERR_FILENO}};
  }

  // What this process has buffered comes before the child's output.
  std::fflush(stdout);
  std::fflush(stderr);
  auto spawned = spawn_child(spec);
  if (!spawned) return err(os_error_text(spawned.error()));
  const pid_t pid = *spawned;

  ShellRun run;
  if (options.capture) {
    close(out_w.fd);
    out_w.fd = -1;
    close(err_w.fd);
    err_w.fd = -1;
    drain(out_r.fd, err_r.fd, run.out, run.err);
  }
  int status = 0;
  if (wait_child(pid, &status, true) < 0) return err(os_error_text(errno));
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace vs::commands
