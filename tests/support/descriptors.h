// For tests of servers that must outlive a full descriptor table: a forked
// child to run such a test in (it changes process-wide limits), and a way
// to fill the table; a bound Unix socket, for readers that must refuse one.
// Header-only, for every test folder.
//
// Threads: `fill_descriptor_table` changes the whole process's limit and
// table, so only a child made by `expect_child_exits_zero` calls it.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace vs::test {

// Runs `body` in a forked child that ends with its return value, and fails
// the calling test unless that is 0 (a body numbers its steps by the
// values it returns, so the failure names the step). The child is ended
// after 30 s, so a body that hangs fails the test all the same.
inline void expect_child_exits_zero(const std::function<int()>& body) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(30);
    ::_exit(body());
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended with status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed, by the value the child returned";
}

// Lowers the soft descriptor limit to at most 512 and fills the table
// with copies of `fd` until the next descriptor fails with EMFILE. Returns
// the copies (the caller closes them to free the table), or nothing when
// the limit could not be set or the table filled with another error.
inline std::vector<int> fill_descriptor_table(int fd) {
  std::vector<int> copies;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return copies;
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 512);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return copies;
  for (int copy; (copy = ::dup(fd)) >= 0;) copies.push_back(copy);
  if (errno != EMFILE) {
    for (int copy : copies) ::close(copy);
    copies.clear();
  }
  return copies;
}

// A Unix stream socket bound at `path` (shorter than a socket address
// holds), as a file that is neither regular nor a pipe; -1, with a test
// failure recorded, when it cannot be made. The caller closes it.
inline int bind_unix_socket(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    ADD_FAILURE() << path << " is too long for a socket address";
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "binding a socket at " << path << ": " << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace vs::test
