// Real processes for the orphan-ending tests: copies of system programs
// standing in for staged engines, and children started from them, each
// leading its own process group as an engine does. A child the test did not
// reap is killed with its group and reaped when it goes out of scope.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/ChildProcess.hpp"

namespace tovik::testing {

// Copies `program` to `to` as an executable, creating its folders.
inline std::filesystem::path stageCopy(const std::filesystem::path& program, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(program, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms(0755));
  return to;
}

class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) : child_(spawn(argv)) {}
  ~Child() {
    if (child_.status()) return;
    child_.signal(SIGKILL);
    reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const noexcept { return child_.pid(); }

  // Whether it still runs (a zombie does not).
  bool running() const {
    siginfo_t info{};
    return !child_.status() &&
           ::waitid(P_PIDFD, static_cast<id_t>(child_.pidfd()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == 0;
  }
  // Polls until it has ended, for up to ten seconds, leaving it unreaped.
  bool awaitEnd() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (running()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  // Its status once it has ended: the exit code, or 128 plus the signal.
  // Whatever it left running in its group goes first: until it is reaped,
  // no other group can have its number.
  std::int32_t reap() {
    child_.signalGroup(SIGKILL);
    return child_.reap();
  }

 private:
  static ChildProcess spawn(const std::vector<std::string>& argv) {
    SpawnRequest request;
    request.executable = argv.at(0);
    request.arguments.assign(argv.begin() + 1, argv.end());
    request.environment = {"PATH=/usr/bin:/bin"};
    return ChildProcess::spawn(request);
  }

  ChildProcess child_;
};

// The live (not zombie) processes of process group `group`.
inline std::vector<pid_t> groupMembers(pid_t group) {
  std::vector<pid_t> members;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Any process may end while it is read: its stat file then fails with
    // ESRCH, and that process is simply not a member any more.
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;
    }
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long parent = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') members.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return members;
}

// Polls until no live process is left in `group`, for up to ten seconds.
inline bool groupGone(pid_t group) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!groupMembers(group).empty()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The processes of `group` but its leader, once the leader has started them.
inline std::vector<pid_t> followersOf(pid_t leader) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto members = groupMembers(leader);
    std::erase(members, leader);
    if (!members.empty() || std::chrono::steady_clock::now() >= deadline) return members;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace tovik::testing
