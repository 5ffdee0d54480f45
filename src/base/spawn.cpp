#include "base/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/end_signal.h"
#include "base/mutex.h"

namespace vs {

namespace {

// How often a keeper looks whether the engine is gone and what ended.
constexpr long kKeeperSliceNs = 100'000'000;
constexpr int kKeeperSliceMs = 100;
// How often a keeper that ends everything looks again for what is left.
constexpr long kEndingSliceNs = 10'000'000;
// How long `end_child_groups_now` waits for the keepers to end everything.
constexpr auto kKeepersEndWait = std::chrono::seconds(5);
// How long `wait_child` waits for a keeper with nothing left to watch to
// exit once the child's status is taken (it does so at once).
constexpr auto kIdleKeeperWait = std::chrono::seconds(1);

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
      // A process forked from ours has no launcher thread, whatever its
      // copy of this says: it starts its own.
      if (owner_ != ::getpid()) {
        try {
          std::thread(&Launcher::loop, this).detach();
          owner_ = ::getpid();
          jobs_.clear();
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
  // The process whose launcher thread runs; 0 before the first start.
  pid_t owner_ GUARDED_BY(mu_) = 0;
};

// A child started here: its keeper (our child) and the pipe on which the
// keeper sends the child's wait status.
struct Group {
  pid_t leader;  // the child; the group's id
  pid_t keeper;
  int status_fd;  // ours; -1 once the status was taken
  bool keeper_reaped = false;
};

struct Groups {
  std::mutex mu;
  std::vector<Group> live;
};

Groups& groups() {
  static Groups* g = new Groups();  // never destroyed: read by the signal thread at exit
  return *g;
}

// Reaps the keepers that have exited, and forgets a child once its keeper
// is reaped and its status taken; the caller holds the lock.
void reap_keepers(std::vector<Group>& live) {
  for (Group& g : live) {
    if (g.keeper_reaped) continue;
    pid_t r;
    do {
      r = ::waitpid(g.keeper, nullptr, WNOHANG);
    } while (r < 0 && errno == EINTR);
    g.keeper_reaped = r == g.keeper || (r < 0 && errno == ECHILD);
  }
  std::erase_if(live, [](const Group& g) { return g.keeper_reaped && g.status_fd < 0; });
}

// Reaps the keeper of `group` once it exits, looking every `step` until
// `until`; the caller holds the lock.
void reap_keeper_by(Group& group, std::chrono::steady_clock::time_point until, std::chrono::microseconds step) {
  while (!group.keeper_reaped) {
    const pid_t r = ::waitpid(group.keeper, nullptr, WNOHANG);
    if (r == group.keeper || (r < 0 && errno != EINTR)) {
      group.keeper_reaped = true;
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(step);
  }
}

// What the keeper and the child tell the engine on the report pipe, one
// record of two ints each (written whole: far below PIPE_BUF).
enum : int { kReportPid = 1, kReportErrno = 2 };

void write_report(int fd, int kind, int value) noexcept {
  const int record[2] = {kind, value};
  while (::write(fd, record, sizeof record) < 0 && errno == EINTR) {
  }
}

// The keeper's record of the child's end on the status pipe: its wait
// status, and whether nothing else is left below the keeper (which then
// exits as soon as the engine has taken the status).
struct StatusRecord {
  int status;
  int alone;
};

void write_status(int fd, StatusRecord record) noexcept {
  while (::write(fd, &record, sizeof record) < 0 && errno == EINTR) {
  }
}

// Reports `e` on the report pipe and ends the child.
[[noreturn]] void fail_child(int report_fd, int e) {
  write_report(report_fd, kReportErrno, e);
  ::_exit(127);
}

// Everything the child needs, prepared before the first fork: after it only
// async-signal-safe calls are made.
struct Prepared {
  char* const* argv;
  char* const* envp;
  bool search;
  const char* cwd;
  // (child's fd, our fd), and room for the copies of our fds.
  const std::pair<int, int>* fds;
  int* moved;
  size_t nfds;
  // Our descriptors are first copied at or above this, above every child
  // descriptor, so placing one never overwrites another not yet placed.
  int above;
};

// The child, forked by its keeper: places its descriptors and runs the
// program.
[[noreturn]] void start_child(const Prepared& p, pid_t keeper, int report_fd) {
  become_child_of(keeper);
  if (report_fd < p.above) {
    report_fd = ::fcntl(report_fd, F_DUPFD_CLOEXEC, p.above);
    if (report_fd < 0) ::_exit(127);
  }
  for (size_t i = 0; i < p.nfds; ++i) {
    p.moved[i] = ::fcntl(p.fds[i].second, F_DUPFD_CLOEXEC, p.above);
    if (p.moved[i] < 0) fail_child(report_fd, errno);
  }
  for (size_t i = 0; i < p.nfds; ++i)
    if (::dup2(p.moved[i], p.fds[i].first) < 0) fail_child(report_fd, errno);
  if (p.cwd && ::chdir(p.cwd) != 0) fail_child(report_fd, errno);
  if (p.search)
    ::execvpe(p.argv[0], p.argv, p.envp);
  else
    ::execve(p.argv[0], p.argv, p.envp);
  fail_child(report_fd, errno);
}

// Writes the decimal digits of `n` at `out`; returns the end.
char* put_number(char* out, long n) {
  char digits[24];
  int k = 0;
  do {
    digits[k++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  while (k > 0) *out++ = digits[--k];
  return out;
}

// The keeper, in the forked process: only async-signal-safe calls. It is
// the child's parent and the reaper of every descendant that loses its
// parent (a child subreaper), so everything the child starts stays below
// it wherever it moves (a session of its own included).
class Keeper {
 public:
  Keeper(pid_t engine, int status_fd) : engine_(engine), status_fd_(status_fd) {
    char* end = put_number(children_path_ + 6, ::getpid());
    const char task[] = "/task/";
    for (const char* c = task; *c; ++c) *end++ = *c;
    end = put_number(end, ::getpid());
    const char tail[] = "/children";
    for (const char* c = tail; *c; ++c) *end++ = *c;
    *end = '\0';
  }

  void set_child(pid_t child) { child_ = child; }

  // Leaves the child and what it started alone while the engine lives:
  // passes on the child's status when it ends, and reaps the child once the
  // engine took the status, and every other descendant that ended. Exits
  // once nothing is left, or ends everything when the engine dies or sends
  // SIGTERM.
  [[noreturn]] void watch() {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGTERM);
    sigaddset(&wake, SIGCHLD);
    for (;;) {
      if (::getppid() != engine_) break;
      int woken;
      if (alone_ && !child_reaped_) {
        // Only the ended child is left: the engine's taking its status
        // (closing its end of the pipe) ends the wait at once, so the engine
        // can reap this keeper right after.
        pollfd p{status_fd_, 0, 0};
        (void)::poll(&p, 1, kKeeperSliceMs);
        const timespec now{0, 0};
        woken = ::sigtimedwait(&wake, nullptr, &now);
      } else {
        const timespec slice{0, kKeeperSliceNs};
        woken = ::sigtimedwait(&wake, nullptr, &slice);
      }
      if (woken == SIGTERM) break;
      if (!child_reaped_) {
        // Something below ended (a SIGCHLD of before the watch began is
        // still pending, so none is missed).
        if (woken == SIGCHLD) {
          note_child_end();
          reap_others();
        }
        if (status_sent_ && engine_took_status()) {
          int status = 0;
          while (::waitpid(child_, &status, 0) < 0 && errno == EINTR) {
          }
          child_reaped_ = true;
        }
      }
      if (child_reaped_ && reap_all() == Left::Nothing) ::_exit(0);
    }
    end_everything();
  }

  // Ends the child, its group and every descendant, reaps them, and exits.
  [[noreturn]] void end_everything() {
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGCHLD);
    for (;;) {
      // The child's id still names its group while the child is unreaped.
      if (!child_reaped_) ::kill(-child_, SIGKILL);
      // What a killed process started comes to us when it ends, and is
      // ended in the next round.
      for_each_child([](pid_t pid) { ::kill(pid, SIGKILL); });
      if (reap_all() == Left::Nothing) ::_exit(0);
      const timespec slice{0, kEndingSliceNs};
      (void)::sigtimedwait(&wake, nullptr, &slice);
    }
  }

 private:
  enum class Left { Some, Nothing };

  // Calls `visit` with each child of the keeper; false when the list cannot
  // be read.
  template <typename Visit>
  bool for_each_child(Visit visit) {
    const int fd = ::open(children_path_, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[512];
    long pid = -1;
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] >= '0' && buf[i] <= '9') {
          pid = (pid < 0 ? 0 : pid * 10) + (buf[i] - '0');
        } else if (pid >= 0) {
          visit(static_cast<pid_t>(pid));
          pid = -1;
        }
      }
    }
    if (pid >= 0) visit(static_cast<pid_t>(pid));
    ::close(fd);
    return true;
  }

  // Sends the child's wait status once it has ended, leaving it unreaped:
  // its id stays its own while the engine may still signal its group.
  void note_child_end() {
    if (status_sent_) return;
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(P_PID, static_cast<id_t>(child_), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (r < 0 && errno == EINTR);
    if (r != 0 || info.si_pid != child_) return;
    int status = 0;
    if (info.si_code == CLD_EXITED) status = (info.si_status & 0xff) << 8;
    if (info.si_code == CLD_KILLED) status = info.si_status & 0x7f;
    if (info.si_code == CLD_DUMPED) status = (info.si_status & 0x7f) | 0x80;
    // What the child left behind came to us before it ended: with no other
    // child now, nothing can come any more.
    reap_others();
    bool others = false;
    for_each_child([&](pid_t pid) { others = others || pid != child_; });
    alone_ = !others;
    send_status(status);
  }

  void send_status(int status) {
    if (status_sent_) return;
    write_status(status_fd_, StatusRecord{status, alone_ ? 1 : 0});
    status_sent_ = true;
  }

  // Whether the engine has closed its end of the status pipe.
  bool engine_took_status() const {
    pollfd p{status_fd_, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR) != 0;
  }

  // Reaps the descendants other than the unreaped child that have ended.
  void reap_others() {
    for_each_child([this](pid_t pid) {
      if (pid != child_) ::waitpid(pid, nullptr, WNOHANG);
    });
  }

  // Reaps whatever has ended; the child too, whose status is sent first.
  Left reap_all() {
    for (;;) {
      int status = 0;
      const pid_t r = ::waitpid(-1, &status, WNOHANG);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Left::Nothing;
      if (r == 0) return Left::Some;
      if (r == child_ && !child_reaped_) {
        send_status(status);
        child_reaped_ = true;
      }
    }
  }

  pid_t engine_;
  int status_fd_;
  pid_t child_ = -1;
  bool status_sent_ = false;
  bool child_reaped_ = false;
  // Nothing but the ended child is below the keeper.
  bool alone_ = false;
  char children_path_[64] = "/proc/";
};

// Closes every descriptor but `keep`.
void close_all_descriptors_but(int keep) {
  if (keep > 0) ::close_range(0, static_cast<unsigned>(keep - 1), 0);
  if (::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0) return;
  rlimit lim{};
  rlim_t top = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 ? lim.rlim_cur : 1024;
  if (top > 65536) top = 65536;
  for (rlim_t fd = static_cast<rlim_t>(keep) + 1; fd < top; ++fd) ::close(static_cast<int>(fd));
  for (int fd = 0; fd < keep; ++fd) ::close(fd);
}

// The keeper process from its fork on: starts the child below itself and
// watches it.
[[noreturn]] void keep(const Prepared& p, pid_t engine, int report_fd, int status_fd) {
  ::prctl(PR_SET_NAME, kKeeperName);
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  // A group of its own: a signal to the engine's group (a terminal's
  // Ctrl-C) or to the child's spares it.
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // An engine already gone starts nothing.
  if (::getppid() != engine) ::_exit(0);
  // What the child's descendants leave behind comes to us, not to init.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    write_report(report_fd, kReportErrno, errno);
    ::_exit(0);
  }
  // The ends of children are waited for here, whatever the engine made of
  // SIGCHLD (ignoring it would reap them unseen).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &dfl, nullptr);
  Keeper keeper(engine, status_fd);
  const pid_t self = ::getpid();
  // No fork handlers: they are not ours to run in this process.
  const pid_t child = ::_Fork();
  if (child < 0) {
    write_report(report_fd, kReportErrno, errno);
    ::_exit(0);
  }
  if (child == 0) start_child(p, self, report_fd);
  // The group is made from this side too, so it exists before anyone
  // signals it, whichever side runs first (after the child's exec this
  // fails harmlessly: the child made it already).
  ::setpgid(child, child);
  keeper.set_child(child);
  write_report(report_fd, kReportPid, child);
  // It holds nothing of the engine's but the status pipe, so it keeps no
  // other pipe open.
  close_all_descriptors_but(status_fd);
  keeper.watch();
}

Result<pid_t, int> spawn_here(const ChildSpec& spec) {
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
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
  const Prepared prepared{argv.data(),
                          envp.data(),
                          spec.search_path && spec.argv[0].find('/') == std::string::npos,
                          spec.cwd ? spec.cwd->c_str() : nullptr,
                          fds.data(),
                          moved.data(),
                          fds.size(),
                          above};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const int e = errno;
    if (devnull >= 0) ::close(devnull);
    return err(e);
  }
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(report[0]), ::close(report[1]);
    if (devnull >= 0) ::close(devnull);
    return err(e);
  }

  const pid_t engine = ::getpid();
  const pid_t keeper = ::fork();
  if (keeper < 0) {
    const int e = errno;
    ::close(report[0]), ::close(report[1]), ::close(status[0]), ::close(status[1]);
    if (devnull >= 0) ::close(devnull);
    return err(e);
  }
  if (keeper == 0) keep(prepared, engine, report[1], status[1]);

  ::close(report[1]);
  ::close(status[1]);
  if (devnull >= 0) ::close(devnull);
  // The child's pid from the keeper, then (at the end of the pipe, once the
  // child's program runs) nothing more, or the error that stopped it.
  pid_t child = -1;
  int child_errno = 0;
  int record[2];
  size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(report[0], reinterpret_cast<char*>(record) + got, sizeof record - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
    if (got < sizeof record) continue;
    got = 0;
    if (record[0] == kReportPid) child = record[1];
    if (record[0] == kReportErrno && child_errno == 0) child_errno = record[1];
  }
  ::close(report[0]);
  if (child <= 0 || child_errno != 0) {
    // The keeper ends what it started (a child that failed to run its
    // program) and itself.
    ::close(status[0]);
    ::kill(keeper, SIGTERM);
    while (::waitpid(keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
    return err(child_errno != 0 ? child_errno : EAGAIN);
  }
  Groups& g = groups();
  std::lock_guard lk(g.mu);
  reap_keepers(g.live);
  g.live.push_back(Group{child, keeper, status[0]});
  // An end signal noted since the start was allowed may have had every
  // keeper ended before this one was listed: the signal is noted before
  // `end_child_groups_now` takes this lock, so either that call sees this
  // keeper or this check sees the signal. The keeper ends the child and
  // passes its status on as it would have there.
  if (end_signal() != 0) ::kill(keeper, SIGTERM);
  return child;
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

pid_t wait_child(pid_t child, int* status, bool block) {
  Groups& g = groups();
  int fd = -1;
  {
    std::lock_guard lk(g.mu);
    for (const Group& group : g.live)
      if (group.leader == child && group.status_fd >= 0) fd = group.status_fd;
  }
  if (fd < 0) {
    errno = ECHILD;
    return -1;
  }
  // The descriptor stays ours until the status is taken below: only this
  // call closes it, and one caller waits for a child.
  if (!block) {
    pollfd p{fd, POLLIN, 0};
    int r;
    do {
      r = ::poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return 0;
  }
  StatusRecord record{};
  size_t got = 0;
  while (got < sizeof record) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&record) + got, sizeof record - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const bool whole = got == sizeof record;
  {
    std::lock_guard lk(g.mu);
    for (Group& group : g.live) {
      if (group.leader != child || group.status_fd != fd) continue;
      // Closing our end tells the keeper to reap the child.
      ::close(group.status_fd);
      group.status_fd = -1;
      // A keeper with nothing else to watch exits at once: reaped now, it
      // leaves no zombie behind in a host program that starts nothing more.
      if (whole && record.alone != 0)
        reap_keeper_by(group, std::chrono::steady_clock::now() + kIdleKeeperWait, std::chrono::microseconds(200));
    }
    reap_keepers(g.live);
  }
  if (!whole) {
    // The keeper ended without the status (it was killed).
    errno = ECHILD;
    return -1;
  }
  if (status) *status = record.status;
  return child;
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
  // A reaped keeper's id may be reused: only live ones are told.
  reap_keepers(g.live);
  for (const Group& group : g.live)
    if (!group.keeper_reaped) ::kill(group.keeper, SIGTERM);
  // Each keeper ends its child's descendants wherever they went, then
  // itself; the wait is bounded, for a process stuck in the kernel.
  const auto until = std::chrono::steady_clock::now() + kKeepersEndWait;
  for (Group& group : g.live) reap_keeper_by(group, until, std::chrono::milliseconds(2));
  std::erase_if(g.live, [](const Group& group) { return group.keeper_reaped && group.status_fd < 0; });
}

}  // namespace vs
