#include "TovikVPNHelper/service/OrphanedEngine.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>

#include "core/system/UniqueFD.hpp"

namespace tovik {

namespace {

// Linux 6.9 signals a process group through a pidfd of its leader; older
// kernels refuse the flag with EINVAL.
#ifndef PIDFD_SIGNAL_PROCESS_GROUP
#define PIDFD_SIGNAL_PROCESS_GROUP (1U << 2)
#endif

constexpr std::chrono::milliseconds kCheckInterval{100};

// glibc 2.36 declares its pidfd wrappers without C linkage; the system calls
// themselves are plain.
int openPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)); }
int signalPidfd(int pidfd, int signal, unsigned int flags = 0) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, flags));
}

// A pidfd turns readable once its process has exited, zombie or reaped.
bool hasExited(int pidfd) {
  pollfd entry{pidfd, POLLIN, 0};
  int ready;
  do ready = ::poll(&entry, 1, 0);
  while (ready < 0 && errno == EINTR);
  return ready != 0;
}

std::string engineName(EngineKind engine) {
  switch (engine) {
    case EngineKind::openconnect:
      return "bridge";
    case EngineKind::strongswan:
      return "charon";
    case EngineKind::openvpn:
      return "OpenVPN";
  }
  return "engine";
}

// Seconds as a decimal number that always shows a fraction: "10.0", "0.25".
std::string secondsText(std::chrono::milliseconds timeout) {
  double seconds = std::chrono::duration<double>(timeout).count();
  char buffer[64];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, seconds).ptr;
  std::string text(buffer, end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// The group shares the leader's number, which stays taken while the leader
// lives; the older path checks that it still does just before.
void killGroup(int pidfd, pid_t pid) {
  if (signalPidfd(pidfd, SIGKILL, PIDFD_SIGNAL_PROCESS_GROUP) == 0 || errno != EINVAL) return;
  if (!hasExited(pidfd)) ::kill(-pid, SIGKILL);
  signalPidfd(pidfd, SIGKILL);
}

}  // namespace

bool runsRecordedExecutable(int pidfd, const StateFile::Bridge& bridge) {
  if (pidfd < 0 || hasExited(pidfd)) return false;
  const std::string exe = "/proc/" + std::to_string(bridge.pid) + "/exe";
  char target[PATH_MAX];
  ssize_t length = ::readlink(exe.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return false;
  const std::string_view running(target, static_cast<std::size_t>(length));
  const std::string& recorded = bridge.canonicalPath ? *bridge.canonicalPath : bridge.path;
  if (running != recorded && running != recorded + " (deleted)") return false;
  if (bridge.device && bridge.inode) {
    struct stat st {};
    if (::stat(exe.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_dev) != *bridge.device ||
        static_cast<std::uint64_t>(st.st_ino) != *bridge.inode)
      return false;
  }
  // Still alive after the look: what /proc showed was this process, not one
  // that took over its number meanwhile.
  return !hasExited(pidfd);
}

asio::awaitable<std::optional<std::string>> endOrphan(StateFile::Bridge bridge, std::chrono::milliseconds timeout,
                                                     std::shared_ptr<ServiceClock> clock) {
  // No engine runs as process 0 or 1, and a negated 1 would name every process.
  if (bridge.pid <= 1) co_return std::nullopt;
  UniqueFD process(openPidfd(bridge.pid));
  if (!runsRecordedExecutable(process.get(), bridge)) co_return std::nullopt;

  const std::string name = engineName(bridge.engine);
  if (bridge.engine != EngineKind::openconnect) signalPidfd(process.get(), SIGTERM);

  const std::string tookItDown = "the previous " + name + " took its tunnel down";
  const auto deadline = clock->monotonicNow() + timeout;
  while (clock->monotonicNow() < deadline) {
    co_await clock->sleep(kCheckInterval);
    if (!runsRecordedExecutable(process.get(), bridge)) co_return tookItDown;
  }
  if (!runsRecordedExecutable(process.get(), bridge)) co_return tookItDown;
  killGroup(process.get(), bridge.pid);
  co_return "ended the previous " + name + ", still running after " + secondsText(timeout) + " seconds";
}

}  // namespace tovik
