// The journal logger against a real journal socket: in a child process with a
// private mount namespace and an empty /run, a datagram socket stands where
// journald listens, so the test sees exactly the fields the logger sends, and
// without it the line the logger falls back to on stderr.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "platform/journal/SystemLogger.hpp"

namespace tovik {
namespace {

using Level = SystemLogger::Level;

std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
}

// Runs `body` in a child whose /run is a fresh tmpfs, with the child's stdout
// and stderr going into the returned texts. The child's exit code must be 0.
struct ChildOutput {
  std::string out;
  std::string err;
};
ChildOutput inPrivateRun(const std::function<int()>& body) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) throw std::runtime_error("pipe");
  pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::close(out[0]), ::close(err[0]), ::close(out[1]), ::close(err[1]);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0)
      ::_exit(90);
    ::_exit(body());
  }
  ::close(out[1]), ::close(err[1]);
  ChildOutput output;
  output.err = readAll(err[0]);  // the child writes little to either; no deadlock
  output.out = readAll(out[0]);
  ::close(out[0]), ::close(err[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status << ": " << output.err;
  return output;
}

// journald's native datagram: "KEY=value\n", or "KEY\n", a 64-bit
// little-endian length, the value and "\n" for a value with line feeds.
std::map<std::string, std::string> journalFields(const std::string& datagram) {
  std::map<std::string, std::string> fields;
  std::size_t at = 0;
  while (at < datagram.size()) {
    std::size_t end = datagram.find_first_of("=\n", at);
    if (end == std::string::npos) break;
    std::string key = datagram.substr(at, end - at);
    if (datagram[end] == '=') {
      std::size_t line = datagram.find('\n', end);
      fields[key] = datagram.substr(end + 1, line - end - 1);
      at = line + 1;
    } else {
      std::uint64_t length = 0;
      for (int i = 7; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(datagram[end + 1 + i]);
      fields[key] = datagram.substr(end + 9, length);
      at = end + 9 + length + 1;
    }
  }
  return fields;
}

TEST(JournalLoggerTests, SendsTheIdentifierCategoryAndPriorityToTheJournal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  auto output = inPrivateRun([] {
    if (::mkdir("/run/systemd", 0755) != 0 || ::mkdir("/run/systemd/journal", 0755) != 0) return 91;
    int journal = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/journal/socket");
    if (::bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 92;

    JournalLogger("com.tovik.vpn.helper", "tunnel").log(Level::error, "tunnel A ended:\nengine_crashed");
    char buffer[65536];
    ssize_t n = ::recv(journal, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n <= 0) return 93;
    ::write(STDOUT_FILENO, buffer, static_cast<std::size_t>(n));
    return 0;
  });
  auto fields = journalFields(output.out);
  EXPECT_EQ(fields["MESSAGE"], "tunnel A ended:\nengine_crashed");
  EXPECT_EQ(fields["PRIORITY"], "3");
  EXPECT_EQ(fields["SYSLOG_IDENTIFIER"], "com.tovik.vpn.helper");
  EXPECT_EQ(fields["TOVIK_CATEGORY"], "tunnel");
  EXPECT_EQ(output.err, "") << "nothing goes to stderr while the journal takes the line";
}

TEST(JournalLoggerTests, WritesOneLineToStderrWithoutAJournal) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  auto output = inPrivateRun([] {
    JournalLogger logger("com.tovik.vpn.helper", "xpc");
    logger.log(Level::notice, "helper listening");
    logger.log(Level::fault, "two\nlines");
    return 0;
  });
  // The child's pid is not known here; compare around it.
  auto first = output.err.substr(0, output.err.find('\n') + 1);
  EXPECT_TRUE(first.starts_with("com.tovik.vpn.helper[")) << first;
  EXPECT_TRUE(first.ends_with("] xpc default: helper listening\n")) << first;
  EXPECT_TRUE(output.err.ends_with("] xpc fault: two\\nlines\n")) << output.err;
}

TEST(JournalLoggerTests, KeepsEachMessageOnOneStderrLine) {
  struct Case {
    const char* name;
    Level level;
    std::string message;
    std::string line;
  };
  const Case cases[] = {
      {"plain", Level::info, "subscriber A left", "h[7] tunnel info: subscriber A left\n"},
      {"line feeds", Level::debug, "a\r\nb", "h[7] tunnel debug: a\\r\\nb\n"},
      {"other controls", Level::error, std::string("a\tb\x1b[0m\x7f", 8), "h[7] tunnel error: a\\x09b\\x1b[0m\\x7f\n"},
      {"UTF-8 kept", Level::notice, "Ağ değişti", "h[7] tunnel default: Ağ değişti\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JournalLogger::stderrLine("h", "tunnel", c.level, c.message, 7), c.line) << c.name;
}

}  // namespace
}  // namespace tovik
