#include "base/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/end_signal.h"
#include "base/mutex.h"

namespace vs {

namespace {

// How often a keeper looks whether its group is empty.
constexpr long kKeeperSliceNs = 100'000'000;

// The thread children are forked on: it lives as long as the process, so
// a child's parent-death signal fires only when the process ends.
class Launcher {
 public:
  static Launcher& get() {
    static Launcher* l = new Launcher();  // never destroyed: the thread outlives every caller
    return *l;
  }

  // Runs `task` on the launcher thread and waits for it; the error number
  // of starting the thread when it cannot be started. The thread is never
  // joined: it must outlive every child it forked, so it ends with the
  // process.
  Result<void, int> run(const std::function<void()>& task) {
    std::packaged_task<void()> job(task);
    auto done = job.get_future();
    {
      MutexLock lock(mu_);
      if (!started_) {
        try {
          std::thread(&Launcher::loop, this).detach();
          started_ = true;
        } catch (const std::system_error& e) {
          return err(e.code().value() != 0 ? e.code().value() : EAGAIN);
        }
      }
      jobs_.push_back(std::move(job));
    }
    cv_.notify_all();
    done.get();  // an exception the task threw reaches its caller here
    return {};
  }

 private:
  void loop() {
    for (;;) {
      std::packaged_task<void()> job;
      {
        MutexLock lock(mu_);
        // An idle launcher wakes once a minute to look again.
        while (jobs_.empty()) cv_.wait_for(mu_, std::chrono::minutes(1));
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  Mutex mu_;
  CondVar cv_;
  std::deque<std::packaged_task<void()>> jobs_ GUARDED_BY(mu_);
  bool started_ GUARDED_BY(mu_) = false;
};

// The groups of the children started here and their keepers.
struct Group {
  pid_t leader;  // the child; the group's id
  pid_t keeper;
};

struct Groups {
  std::mutex mu;
  std::vector<Group> live;
};

Groups& groups() {
  static Groups* g = new Groups();  // never destroyed: read by the signal thread at exit
  return *g;
}

// Reaps the keepers that have exited (their group was empty); the caller
// holds the lock.
void reap_keepers(std::vector<Group>& live) {
  std::erase_if(live, [](const Group& g) {
    pid_t r;
    do {
      r = ::waitpid(g.keeper, nullptr, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r == g.keeper || (r < 0 && errno == ECHILD);
  });
}

void close_all_descriptors() {
  if (::close_range(0, ~0U, 0) == 0) return;
  rlimit lim{};
  rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
  if (top > 65536) top = 65536;
  for (rlim_t fd = 0; fd < top; ++fd) ::close(static_cast<int>(fd));
}

// The keeper, in the forked process: only async-signal-safe calls. It
// leaves the child's group alone while the engine (`parent`) lives and the
// group has members, and ends the group when the engine dies.
[[noreturn]] void keep(pid_t group, pid_t parent) {
  ::prctl(PR_SET_NAME, kKeeperName);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // A group of its own: a signal to the engine's group (a terminal's
  // Ctrl-C) or to the child's spares it.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  close_all_descriptors();
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  for (;;) {
    if (::getppid() != parent) break;
    const timespec slice{0, kKeeperSliceNs};
    if (::sigtimedwait(&term, nullptr, &slice) == SIGTERM) break;
    if (::kill(-group, 0) != 0 && errno == ESRCH) ::_exit(0);
  }
  ::kill(-group, SIGKILL);
  ::_exit(0);
}

// Reports `e` on the error pipe and ends the child.
[[noreturn]] void fail_child(int report_fd, int e) {
  while (::write(report_fd, &e, sizeof e) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

Result<pid_t, int> spawn_here(const ChildSpec& spec) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const bool search = spec.search_path && spec.argv[0].find('/') == std::string::npos;
  // Our descriptors are first copied above every child descriptor, so
  // placing one never overwrites another not yet placed.
  int above = 3;
  for (const auto& [child_fd, _] : spec.fds)
    if (child_fd >= above) above = child_fd + 1;
  int devnull = -1;
  for (const auto& [_, ours] : spec.fds) {
    if (ours == kDevNull && devnull < 0) {
      devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (devnull < 0) return err(errno);
    }
  }
  std::vector<std::pair<int, int>> fds = spec.fds;
  for (auto& [_, ours] : fds)
    if (ours == kDevNull) ours = devnull;
  std::vector<int> moved(fds.size(), -1);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    if (devnull >= 0) ::close(devnull);
    return err(e);
  }
  // The child waits on `go` until its keeper runs: an engine killed as the
  // child starts (a loaded machine may pause the engine between the two
  // forks) would otherwise leave what the child started unwatched.
  int go[2];
  if (::pipe2(go, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(report[0]), ::close(report[1]);
    if (devnull >= 0) ::close(devnull);
    return err(e);
  }

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]), ::close(report[1]), ::close(go[0]), ::close(go[1]);
    if (devnull >= 0) ::close(devnull);
    return err(e);
  }
  if (pid == 0) {
    become_child_of(parent);
    // End of file instead of the byte: the keeper could not start (the
    // engine ends the group) or the engine is gone.
    ::close(go[1]);
    char word = 0;
    ssize_t got;
    do {
      got = ::read(go[0], &word, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(127);
    ::close(go[0]);
    int report_fd = report[1];
    if (report_fd < above) {
      report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, above);
      if (report_fd < 0) ::_exit(127);
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      moved[i] = ::fcntl(fds[i].second, F_DUPFD_CLOEXEC, above);
      if (moved[i] < 0) fail_child(report_fd, errno);
    }
    for (size_t i = 0; i < fds.size(); ++i)
      if (::dup2(moved[i], fds[i].first) < 0) fail_child(report_fd, errno);
    if (spec.cwd && ::chdir(spec.cwd->c_str()) != 0) fail_child(report_fd, errno);
    if (search)
      ::execvpe(argv[0], argv.data(), envp.data());
    else
      ::execve(argv[0], argv.data(), envp.data());
    fail_child(report_fd, errno);
  }

  // The group is made from this side too, so it exists before the keeper
  // joins the watch or anyone signals it, whichever side runs first (after
  // the child's exec this fails harmlessly: the child made it already).
  ::setpgid(pid, pid);
  ::close(report[1]);
  if (devnull >= 0) ::close(devnull);
  // The keeper starts before the child may go on to its exec, so nothing
  // the child starts is ever unwatched: once forked, the keeper ends the
  // group on the engine's death whenever that comes.
  const pid_t keeper = ::fork();
  const int keeper_errno = errno;
  if (keeper == 0) keep(pid, parent);
  // Our read end stays open until the word is written, so a child killed
  // meanwhile costs no SIGPIPE.
  if (keeper > 0) {
    const char word = 1;
    while (::write(go[1], &word, 1) < 0 && errno == EINTR) {
    }
  }
  ::close(go[0]), ::close(go[1]);
  int child_errno = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_errno, sizeof child_errno);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_errno) || keeper < 0) {
    const int e = n == static_cast<ssize_t>(sizeof child_errno) ? child_errno : keeper_errno;
    if (keeper < 0) ::kill(-pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (keeper > 0) {
      ::kill(keeper, SIGKILL);
      while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    return err(e);
  }
  Groups& g = groups();
  std::lock_guard lk(g.mu);
  reap_keepers(g.live);
  g.live.push_back(Group{pid, keeper});
  return pid;
}

}  // namespace

Result<pid_t, int> spawn_child(const ChildSpec& spec) {
  if (spec.argv.empty() || spec.argv[0].empty()) return err(ENOENT);
  // Nothing new starts while the process is being ended by a signal.
  if (end_signal() != 0) return err(ECANCELED);
  Result<pid_t, int> spawned = err(EAGAIN);
  VS_TRY_VOID(on_launcher_thread([&] { spawned = spawn_here(spec); }));
  return spawned;
}

Result<void, int> on_launcher_thread(const std::function<void()>& task) { return Launcher::get().run(task); }

void become_child_of(pid_t parent) noexcept {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) {
    if (s == SIGKILL || s == SIGSTOP) continue;
    ::sigaction(s, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void kill_child_group(pid_t child) {
  if (child <= 0) return;
  if (::kill(-child, SIGKILL) != 0) ::kill(child, SIGKILL);
}

void end_child_groups_now() {
  Groups& g = groups();
  std::lock_guard lk(g.mu);
  // A keeper that has exited found its group empty; its id may be reused.
  reap_keepers(g.live);
  for (const Group& group : g.live) ::kill(-group.leader, SIGKILL);
}

}  // namespace vs
