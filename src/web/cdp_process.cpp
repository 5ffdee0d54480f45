// Starting the browser process: the executable search, the argument
// refusals, and the fork/exec that puts the pipe ends on fds 3 and 4.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "base/env.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/spawn.h"
#include "web/cdp_internal.h"

namespace vs::cdp {

namespace {

bool is_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// What a refused argument does, by its switch name (without dashes and
// without "=value"); none for an allowed one.
std::optional<std::string_view> refusal_reason(std::string_view name) {
  auto ends_with = [&](std::string_view s) {
    return name.size() >= s.size() && name.substr(name.size() - s.size()) == s;
  };
  auto starts_with = [&](std::string_view s) { return name.substr(0, s.size()) == s; };
  static constexpr std::string_view kRunsPrograms[] = {"browser-subprocess-path",
                                                       "gpu-launcher",
                                                       "renderer-cmd-prefix",
                                                       "utility-cmd-prefix",
                                                       "ppapi-plugin-launcher",
                                                       "plugin-launcher",
                                                       "nacl-gdb",
                                                       "nacl-gdb-script",
                                                       "zygote-cmd-prefix"};
  for (auto s : kRunsPrograms)
    if (name == s) return "makes Chromium run another program";
  if (ends_with("-cmd-prefix") || ends_with("-launcher"))
    return "makes Chromium run another program";
  if (starts_with("remote-debugging") || name == "remote-allow-origins")
    return "opens a debugging endpoint";
  if (name == "user-data-dir" || name == "profile-directory")
    return "replaces the browser profile the engine gives Chromium";
  // Switches that make Chromium write to a path they name: a log, a net
  // log, a trace, crash dumps, a cache, a capture. The file would be
  // created or truncated wherever the spec points, with page text in it.
  // Any other switch named like a file or folder is taken as one too.
  static constexpr std::string_view kWritesFiles[] = {"log-file",
                                                      "log-net-log",
                                                      "ssl-key-log-file",
                                                      "trace-startup-file",
                                                      "trace-shutdown-file",
                                                      "trace-to-file",
                                                      "trace-to-file-name",
                                                      "enable-tracing-output",
                                                      "crash-dumps-dir",
                                                      "disk-cache-dir",
                                                      "media-cache-dir",
                                                      "screenshot",
                                                      "print-to-pdf"};
  for (auto s : kWritesFiles)
    if (name == s) return "makes Chromium write files to a path it names";
  if (ends_with("-file") || ends_with("-dir") || ends_with("-directory"))
    return "makes Chromium write files to a path it names";
  return std::nullopt;
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

CdpResult<Spawned> spawn_here(const std::string& exe, const std::vector<std::string>& argv,
                              const std::string& stderr_path, const std::string& temp_dir) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  std::vector<std::string> envs;
  for (auto& [k, v] : env_snapshot())
    if (temp_dir.empty() || k != "TMPDIR") envs.push_back(k + "=" + v);
  if (!temp_dir.empty()) envs.push_back("TMPDIR=" + temp_dir);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  int cmd[2] = {-1, -1}, out[2] = {-1, -1}, errp[2] = {-1, -1};
  int devnull = -1, errfile = -1;
  auto cleanup = [&] {
    for (int* fd : {&cmd[0], &cmd[1], &out[0], &out[1], &errp[0], &errp[1], &devnull, &errfile})
      close_fd(*fd);
  };
  if (::pipe2(cmd, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
      ::pipe2(errp, O_CLOEXEC) != 0) {
    int e = errno;
    cleanup();
    return err(CdpError::launch("creating the browser pipes: " + os_error_text(e)));
  }
  devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  errfile = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (devnull < 0 || errfile < 0) {
    int e = errno;
    cleanup();
    return err(CdpError::launch("opening the browser's output files: " + os_error_text(e)));
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    cleanup();
    return err(CdpError::launch("starting " + exe + ": " + os_error_text(e)));
  }
  if (pid == 0) {
    // The child. Die with the engine (the signal is sent when the thread
    // that forked us, the launcher thread, ends, that is with the process),
    // in a process group of its own led by the browser: its helper
    // processes (zygotes, renderers, GPU, network service) stay in it, so
    // the client can end all of them together (`end_browser_group`).
    become_child_of(parent);
    // Move every descriptor we place above 4 first: a pipe end already on
    // fd 3 or 4 would keep close-on-exec through a dup2 onto itself.
    int in_hi = ::fcntl(cmd[0], F_DUPFD_CLOEXEC, 10);
    int out_hi = ::fcntl(out[1], F_DUPFD_CLOEXEC, 10);
    int err_hi = ::fcntl(errp[1], F_DUPFD_CLOEXEC, 10);
    int null_hi = ::fcntl(devnull, F_DUPFD_CLOEXEC, 10);
    int log_hi = ::fcntl(errfile, F_DUPFD_CLOEXEC, 10);
    if (in_hi < 0 || out_hi < 0 || err_hi < 0 || null_hi < 0 || log_hi < 0) {
      int e = errno;
      if (err_hi >= 0) (void)!::write(err_hi, &e, sizeof e);
      ::_exit(127);
    }
    if (::dup2(null_hi, 0) < 0 || ::dup2(null_hi, 1) < 0 || ::dup2(log_hi, 2) < 0 ||
        ::dup2(in_hi, 3) < 0 || ::dup2(out_hi, 4) < 0) {
      int e = errno;
      (void)!::write(err_hi, &e, sizeof e);
      ::_exit(127);
    }
    ::execve(exe.c_str(), cargv.data(), cenv.data());
    int e = errno;
    (void)!::write(err_hi, &e, sizeof e);
    ::_exit(127);
  }

  // The parent. The group is made from this side too, so it exists before
  // any signal is sent to it whichever side runs first (after the child's
  // exec this fails harmlessly: the child made it already).
  ::setpgid(pid, pid);
  close_fd(cmd[0]);
  close_fd(out[1]);
  close_fd(errp[1]);
  close_fd(devnull);
  close_fd(errfile);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(errp[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  close_fd(errp[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_fd(cmd[1]);
    close_fd(out[0]);
    return err(CdpError::launch("cannot start " + exe + ": " + os_error_text(child_errno)));
  }
  int fl = ::fcntl(cmd[1], F_GETFL);
  if (fl >= 0) ::fcntl(cmd[1], F_SETFL, fl | O_NONBLOCK);
  return Spawned{pid, cmd[1], out[0]};
}

// Calls `visit` with the fields after the name ("state ppid pgrp ...") of
// every process of the group `pgid` that still runs (zombies do not count:
// they write nothing any more) until it returns false.
void for_each_running_member(pid_t pgid, const std::function<bool(const char* fields)>& visit) {
  DIR* d = ::opendir("/proc");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const char* name = e->d_name;
    if (*name < '1' || *name > '9') continue;
    const std::optional<std::string> stat = proc_stat_fields(name);
    if (!stat) continue;  // gone meanwhile
    const char* fields = stat->c_str();
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(fields, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == pgid && state != 'Z' && state != 'X' && !visit(fields)) break;
  }
  ::closedir(d);
}

bool group_has_running_member(pid_t pgid) {
  bool found = false;
  for_each_running_member(pgid, [&](const char*) {
    found = true;
    return false;
  });
  return found;
}

}  // namespace

bool child_exited(pid_t pid) {
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  // ECHILD: not a child of ours (any more), so nothing to wait for.
  return r < 0 || info.si_pid == pid;
}

void kill_browser_group(pid_t pid) {
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

long long group_cpu_ticks(pid_t pid) {
  long long total = 0;
  for_each_running_member(pid, [&](const char* fields) {
    // After the name: state, ppid, pgrp, session, tty, tpgid, flags, minflt,
    // cminflt, majflt, cmajflt, then utime, stime, cutime and cstime.
    long long utime = 0, stime = 0, cutime = 0, cstime = 0;
    if (std::sscanf(fields, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lld %lld %lld %lld",
                    &utime, &stime, &cutime, &cstime) == 4)
      total += utime + stime + cutime + cstime;
    return true;
  });
  return total;
}

int end_browser_group(pid_t pid) {
  // Whatever still runs in the group ends now, the leader included: a
  // helper that outlived the browser would go on writing into the profile
  // directory the caller removes next. The leader is not reaped yet, so the
  // group's id still names this group.
  kill_browser_group(pid);
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  // Killed processes end within moments; one stuck in the kernel does not
  // hold the caller for ever.
  const auto members_until = deadline_after(Millis(10000));
  while (group_has_running_member(pid) && Clock::now() < members_until)
    std::this_thread::sleep_for(Millis(5));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

std::optional<std::string> check_browser_args(const std::vector<std::string>& args) {
  for (const auto& arg : args) {
    std::string_view a = arg;
    // Chromium reads "--name", "-name" and "--name=value" alike; after a bare
    // "--" every argument is a page address, not a switch.
    if (a == "--") break;
    if (a.empty() || a[0] != '-') continue;
    std::string_view name = a.substr(a.size() > 1 && a[1] == '-' ? 2 : 1);
    if (auto eq = name.find('='); eq != std::string_view::npos) name = name.substr(0, eq);
    if (auto why = refusal_reason(name))
      return fmt("browser argument `{}` is refused: it {}", {arg, *why});
  }
  return std::nullopt;
}

std::optional<std::string> find_browser_executable(const std::optional<std::string>& path) {
  if (is_executable_file("/usr/bin/chromium")) return std::string("/usr/bin/chromium");
  if (!path) return std::nullopt;
  for (std::string_view name :
       {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome"}) {
    std::string_view rest = *path;
    while (true) {
      auto colon = rest.find(':');
      std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        std::string cand = std::string(dir) + "/" + std::string(name);
        if (is_executable_file(cand)) return cand;
      }
      if (colon == std::string_view::npos) break;
      rest = rest.substr(colon + 1);
    }
  }
  return std::nullopt;
}

CdpResult<Spawned> spawn_browser(const std::string& exe, const std::vector<std::string>& argv,
                                 const std::string& stderr_path, const std::string& temp_dir) {
  // Forked on the thread every child is forked on, so that the browser's
  // parent-death signal fires only when the process ends.
  std::optional<CdpResult<Spawned>> spawned;
  try {
    auto ran = on_launcher_thread([&] { spawned = spawn_here(exe, argv, stderr_path, temp_dir); });
    if (!ran.ok())
      return err(CdpError::launch("cannot start the browser launcher thread: " + os_error_text(ran.error())));
  } catch (const std::exception& e) {
    return err(CdpError::launch(std::string("starting ") + exe + ": " + e.what()));
  }
  return std::move(*spawned);
}

}  // namespace vs::cdp
