// How the helper registration reaches systemd: by running `systemctl`, via
// `pkexec` where root is needed, as argv only (never a shell). An interface,
// so that every registration state can be shown without systemd.
#pragma once

#include <string>
#include <vector>

#include "platform/mainthread/MainExecutor.hpp"
#include "platform/mainthread/MainTask.hpp"

namespace tovik {

class ServiceCommands {
 public:
  struct Result {
    // The exit status; -1 when the program could not be started, was ended
    // by a signal, or its status could not be read.
    int exitStatus = -1;
    std::string output;       // standard output
    std::string errorOutput;  // standard error
  };

  virtual ~ServiceCommands() = default;
  // Runs argv[0] (an absolute path) with the rest as its arguments; the
  // completion comes on the main thread. Never fails: a program that cannot
  // run gives exit status -1 and the reason on errorOutput.
  virtual void run(std::vector<std::string> argv, Completion<Result> done) = 0;
};

// Runs each command in a child process waited for on a thread of its own
// (pkexec waits for the user's password), with the output posted back to the
// main thread. The executor must outlive every command.
class SpawnedServiceCommands : public ServiceCommands {
 public:
  explicit SpawnedServiceCommands(MainExecutor& main) : main_(main) {}
  void run(std::vector<std::string> argv, Completion<Result> done) override;

  // The same, on the calling thread.
  static Result runNow(const std::vector<std::string>& argv);

 private:
  MainExecutor& main_;
};

}  // namespace tovik
