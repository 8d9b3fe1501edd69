// The test process's end of the lab guardian: a separate program (tovik-lab-guardian) in a session of its own,
// started before a lab makes its first change. It reads what the lab made from a socket, one message each
// ("record netns NAME", "record process PID", "record path PATH", "forget KIND VALUE"), and when the socket
// closes, because the lab is done or because the test process died in any way (SIGKILL, a ctest time-out, an
// ASan abort), it ends the processes, deletes the namespaces and removes the paths that are still recorded.
// The lab undoes its own work on the normal path and forgets each item, so the guardian then finds nothing.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

namespace tovik::lab {

class GuardianLink {
 public:
  // Starts the guardian and waits until it reads. Throws LabError when it cannot.
  static std::shared_ptr<GuardianLink> start();
  // Closes the socket and waits (a bounded time) for the guardian to finish its work.
  ~GuardianLink();
  GuardianLink(const GuardianLink&) = delete;
  GuardianLink& operator=(const GuardianLink&) = delete;

  void record(std::string_view kind, std::string_view value);
  void forget(std::string_view kind, std::string_view value);
  // Our end of the socket (close-on-exec), for a child that records itself before it executes its program.
  int fd() const { return fd_; }
  pid_t pid() const { return pid_; }

 private:
  GuardianLink(int fd, pid_t pid) : fd_(fd), pid_(pid) {}
  void send(std::string_view verb, std::string_view kind, std::string_view value);

  int fd_;
  pid_t pid_;
};

// Where the guardian program is (the build tree).
std::string guardianProgram();

}  // namespace tovik::lab
