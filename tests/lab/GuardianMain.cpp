// tovik-lab-guardian: keeps the list of what a test lab made and undoes what is left of it when the test
// process's end of the socket on standard input closes. Started by GuardianLink, in a session of its own.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/lab/Teardown.hpp"

namespace {

using namespace tovik::lab;

// glibc 2.36 declares pidfd_open() without C linkage, so the system calls are made directly.
struct Records {
  // A pidfd per process, opened when the record arrives: a pid reused after the test process died is never
  // signalled.
  std::map<pid_t, int> processes;
  std::vector<std::string> namespaces;
  std::vector<std::string> paths;
};

void say(const std::string& text) { std::fprintf(stderr, "tovik-lab-guardian: %s\n", text.c_str()); }

void erase(std::vector<std::string>& list, const std::string& value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

void take(Records& records, const std::string& message) {
  auto first = message.find(' ');
  auto second = message.find(' ', first == std::string::npos ? first : first + 1);
  if (first == std::string::npos || second == std::string::npos) {
    say("ignoring the message \"" + message + "\"");
    return;
  }
  std::string verb = message.substr(0, first);
  std::string kind = message.substr(first + 1, second - first - 1);
  std::string value = message.substr(second + 1);
  bool keep = verb == "record";
  if (!keep && verb != "forget") {
    say("ignoring the message \"" + message + "\"");
  } else if (kind == "process") {
    pid_t pid = pid_t(std::atol(value.c_str()));
    if (pid <= 1) return;
    auto known = records.processes.find(pid);
    if (known != records.processes.end()) {
      if (known->second >= 0) ::close(known->second);
      records.processes.erase(known);
    }
    if (keep) records.processes[pid] = int(::syscall(SYS_pidfd_open, pid, 0));
  } else if (kind == "netns") {
    if (!isLabNamespaceName(value)) {
      say("refusing to keep the namespace \"" + value + "\"");
      return;
    }
    erase(records.namespaces, value);
    if (keep) records.namespaces.push_back(value);
  } else if (kind == "path") {
    if (!isLabPath(value)) {
      say("refusing to keep the path \"" + value + "\"");
      return;
    }
    erase(records.paths, value);
    if (keep) records.paths.push_back(value);
  } else {
    say("ignoring the message \"" + message + "\"");
  }
}

bool exited(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1;
}

void undo(Records& records) {
  for (auto& [pid, pidfd] : records.processes) {
    if (pidfd < 0 || exited(pidfd)) continue;
    // While the program runs its pid is its group's id, and no other group can have it.
    ::kill(-pid, SIGKILL);
    ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    say("killed process " + std::to_string(pid));
  }
  for (const auto& name : records.namespaces)
    if (!killProcessesInNamespace(name, std::chrono::seconds(10))) say("processes still run in " + name);
  for (const auto& name : records.namespaces) say((deleteNamespace(name) ? "deleted " : "could not delete ") + name);
  for (auto path = records.paths.rbegin(); path != records.paths.rend(); ++path)
    say((removeLabPath(*path) ? "removed " : "could not remove ") + *path);
}

}  // namespace

int main() {
  for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) ::signal(number, SIG_IGN);
  if (::send(0, "ready", 5, MSG_NOSIGNAL) != 5) return 1;

  Records records;
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t got = ::recv(0, buffer.data(), buffer.size(), 0);
    if (got > 0) {
      take(records, std::string(buffer.data(), std::size_t(got)));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  undo(records);
  return 0;
}
