// A private dbus-daemon with the fake systemd-resolved (tovik_fake_resolve1)
// on it, for one test: both run from construction to destruction, in a fresh
// temporary folder, and die with the test process even when it is killed
// (PR_SET_PDEATHSIG). calls() gives the resolve1 calls made so far, one JSON
// line each, in order.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace tovik {

class FakeResolved {
 public:
  static std::string program() { return std::string(TOVIK_BINARY_DIR) + "/platform/network/tovik_fake_resolve1"; }

  // Why it cannot run here; empty when it can.
  static std::string unavailableReason() {
    if (::access("/usr/bin/dbus-daemon", X_OK) != 0) return "dbus-daemon is missing";
    if (::access(program().c_str(), X_OK) != 0) return program() + " is missing";
    return {};
  }

  // `state` seeds the fake's links (see FakeResolve1.cpp); `failing` names a
  // method that answers an error.
  explicit FakeResolved(const std::string& state = "{}", const std::string& failing = "") : folder_("tovik-resolve1") {
    const std::string socket = (folder_.path() / "bus").string();
    std::ofstream(folder_.path() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    std::ofstream(folder_.path() / "state.json") << state;
    std::ofstream{record()};
    bus_ = spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (folder_.path() / "bus.conf").string(),
                  "--print-address=1"});
    address_ = firstLine(bus_, "dbus-daemon");
    if (address_.rfind("unix:", 0) != 0) throw std::runtime_error("dbus-daemon printed " + address_);
    std::vector<std::string> fake{program(), "--address", address_, "--record", record().string(), "--state",
                                  (folder_.path() / "state.json").string()};
    if (!failing.empty()) {
      fake.push_back("--fail");
      fake.push_back(failing);
    }
    resolved_ = spawn(fake);
    if (const auto line = firstLine(resolved_, "fake resolve1"); line != "ready")
      throw std::runtime_error("fake resolve1 printed " + line);
  }

  ~FakeResolved() = default;
  FakeResolved(const FakeResolved&) = delete;
  FakeResolved& operator=(const FakeResolved&) = delete;

  const std::string& address() const { return address_; }
  const std::filesystem::path& folder() const { return folder_.path(); }
  // What the bus and the fake wrote to their standard error.
  std::string log() const {
    std::ifstream in(folder_.path() / "log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::string> calls() const {
    std::ifstream in(record());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  void clearCalls() const { std::ofstream{record(), std::ios::trunc}; }

 private:
  // Killed and reaped when let go, also when the constructor throws half-way.
  struct Child {
    pid_t pid = -1;
    int output = -1;

    Child() = default;
    Child(pid_t p, int fd) : pid(p), output(fd) {}
    Child(Child&& other) noexcept : pid(other.pid), output(other.output) { other.pid = other.output = -1; }
    Child& operator=(Child&& other) noexcept {
      std::swap(pid, other.pid);
      std::swap(output, other.output);
      return *this;
    }
    ~Child() {
      if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
      if (output >= 0) ::close(output);
    }
  };

  std::filesystem::path record() const { return folder_.path() / "calls.jsonl"; }

  Child spawn(const std::vector<std::string>& argv) const {
    const int log = ::open((folder_.path() / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      ::dup2(pipeFds[1], 1);
      if (log >= 0) ::dup2(log, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      char* environment[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("LC_ALL=C"), nullptr};
      ::execve(args[0], args.data(), environment);
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    if (log >= 0) ::close(log);
    return Child{pid, pipeFds[0]};
  }

  // The child's first line of output, waited for with a deadline.
  static std::string firstLine(const Child& child, const std::string& what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string text;
    while (text.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{child.output, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error(what + " did not start in time");
      char buffer[256];
      const ssize_t n = ::read(child.output, buffer, sizeof buffer);
      if (n <= 0) throw std::runtime_error(what + " ended before it was ready");
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
  }

  TempDir folder_;
  // Declared after the folder so that they end before it is removed; the fake
  // after the bus so that it ends first.
  Child bus_;
  Child resolved_;
  std::string address_;
};

}  // namespace tovik
