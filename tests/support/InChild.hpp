// Runs a piece of a test in a forked child and hands back what it returned:
// for limits that must not reach the test program itself (a file-size
// limit), and, with root given up for the user "nobody" and chosen groups,
// to show what a desktop user cannot read when the tests run as root, which
// reads everything. Without root the child stays the same user.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace tovik {

struct OtherUser {
  uid_t uid = 65534;
  gid_t gid = 65534;

  static OtherUser nobody() {
    OtherUser user;
    if (const passwd* pw = ::getpwnam("nobody")) {
      user.uid = pw->pw_uid;
      user.gid = pw->pw_gid;
    }
    return user;
  }
};

inline gid_t groupNamed(const char* name) {
  const group* gr = ::getgrnam(name);
  if (!gr) throw std::runtime_error(std::string("no group ") + name);
  return gr->gr_gid;
}

// The body runs only in the child, after `prepare`; only its result (or its
// exception's text) comes back. Throws std::runtime_error when the child
// fails. The child leaves with _exit: the parent's objects are not torn down
// twice.
inline std::string runInChild(const std::function<std::string()>& body, const std::function<void()>& prepare = {}) {
  int pipeFDs[2];
  if (::pipe2(pipeFDs, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  pid_t pid = ::fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    ::close(pipeFDs[0]);
    std::string out;
    int code = 0;
    try {
      if (prepare) prepare();
      out = body();
    } catch (const std::exception& e) {
      out = e.what();
      code = 1;
    }
    for (std::size_t at = 0; at < out.size();) {
      ssize_t n = ::write(pipeFDs[1], out.data() + at, out.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::_exit(code);
  }
  ::close(pipeFDs[1]);
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(pipeFDs[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFDs[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the child failed: " + out);
  return out;
}

inline std::string runAsOtherUser(const OtherUser& user, const std::vector<gid_t>& groups,
                                  const std::function<std::string()>& body) {
  return runInChild(body, [&] {
    if (::geteuid() != 0) return;
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user.gid) != 0 || ::setuid(user.uid) != 0)
      throw std::system_error(errno, std::generic_category(), "dropping root");
  });
}

}  // namespace tovik
