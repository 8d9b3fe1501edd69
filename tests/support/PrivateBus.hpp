// A private dbus-daemon for one test, and the fake services a test puts on
// it: child processes that die with the test process even when it is killed
// (PR_SET_PDEATHSIG), are killed and reaped when let go, and speak to the
// test in lines on their standard input and output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tovik {

class TestChild {
 public:
  TestChild() = default;
  // Starts `argv` (argv[0] absolute) with PATH and LC_ALL only, its standard
  // error appended to `log`, a pipe on its standard output and, with
  // `withInput`, one on its standard input.
  TestChild(const std::vector<std::string>& argv, const std::filesystem::path& log, bool withInput = false) {
    const int logFD = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int out[2], in[2] = {-1, -1};
    if (::pipe2(out, O_CLOEXEC) != 0 || (withInput && ::pipe2(in, O_CLOEXEC) != 0))
      throw std::runtime_error("pipe failed");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      ::setpgid(0, 0);
      ::dup2(out[1], 1);
      if (withInput) ::dup2(in[0], 0);
      if (logFD >= 0) ::dup2(logFD, 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      char* environment[] = {const_cast<char*>("PATH=/usr/bin:/bin"), const_cast<char*>("LC_ALL=C"), nullptr};
      ::execve(args[0], args.data(), environment);
      ::_exit(127);
    }
    ::close(out[1]);
    output_ = out[0];
    if (withInput) {
      ::close(in[0]);
      input_ = in[1];
    }
    if (logFD >= 0) ::close(logFD);
  }
  TestChild(TestChild&& other) noexcept { swap(other); }
  TestChild& operator=(TestChild&& other) noexcept {
    swap(other);
    return *this;
  }
  ~TestChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
    if (input_ >= 0) ::close(input_);
  }

  pid_t pid() const { return pid_; }

  // The next line of its output, waited for with a deadline.
  std::string readLine(const std::string& what, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (buffer_.find('\n') == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{output_, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        throw std::runtime_error(what + " did not answer in time");
      char bytes[256];
      const ssize_t n = ::read(output_, bytes, sizeof bytes);
      if (n <= 0) throw std::runtime_error(what + " ended");
      buffer_.append(bytes, static_cast<std::size_t>(n));
    }
    const auto end = buffer_.find('\n');
    std::string line = buffer_.substr(0, end);
    buffer_.erase(0, end + 1);
    return line;
  }

  void writeLine(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(input_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("cannot write to the child");
  }

 private:
  void swap(TestChild& other) noexcept {
    std::swap(pid_, other.pid_);
    std::swap(output_, other.output_);
    std::swap(input_, other.input_);
    std::swap(buffer_, other.buffer_);
  }

  pid_t pid_ = -1;
  int output_ = -1;
  int input_ = -1;
  std::string buffer_;
};

// A dbus-daemon that listens at `socket`, lets everyone own any name and
// talk to anyone, and logs to `folder`/log.
class PrivateBus {
 public:
  static std::string unavailableReason() {
    return ::access("/usr/bin/dbus-daemon", X_OK) == 0 ? std::string() : "dbus-daemon is missing";
  }

  PrivateBus(const std::filesystem::path& folder, const std::filesystem::path& socket) : folder_(folder) {
    std::ofstream(folder / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:path="
        << socket.string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    daemon_ = TestChild(
        {"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + (folder / "bus.conf").string(), "--print-address=1"},
        log());
    address_ = daemon_.readLine("dbus-daemon");
    if (address_.rfind("unix:", 0) != 0) throw std::runtime_error("dbus-daemon printed " + address_);
  }

  const std::string& address() const { return address_; }
  std::filesystem::path log() const { return folder_ / "log"; }

 private:
  std::filesystem::path folder_;
  TestChild daemon_;
  std::string address_;
};

}  // namespace tovik
