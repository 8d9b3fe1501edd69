// The rotating JSON-lines log file on a real file system: rotation, read-back
// order, modes and group, refused file kinds, several writers and a reader in
// other processes, and write failures injected through a file-size limit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/logging/LogFile.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;

LogEvent event(const std::string& message) {
  LogEvent e;
  e.time = Date(std::chrono::milliseconds(1'700'000'000'000));
  e.level = LogLevel::info;
  e.source = LogEvent::Source::app;
  e.message = message;
  return e;
}

std::size_t lineLength(const std::string& message) { return TovikJSON::encode(event(message)).size() + 1; }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::stringstream s(slurp(p));
  for (std::string line; std::getline(s, line);) out.push_back(line);
  return out;
}

std::vector<std::string> messages(const std::vector<LogEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.message);
  return out;
}

class LogFileTest : public ::testing::Test {
 protected:
  TempDir dir{"tovik-logfile"};
  fs::path url = dir.path() / "logs" / "app.log";
};

TEST_F(LogFileTest, RotatesBeforeALineThatWouldNotFit) {
  // Three lines of equal length; the limit holds two and a half.
  std::size_t length = lineLength("m1");
  LogFile log(url, static_cast<std::int64_t>(length * 5 / 2), 3, 0600, std::nullopt);
  for (const char* m : {"m1", "m2", "m3"}) log.append(event(m));
  log.drain();
  EXPECT_EQ(lines(url).size(), 1u);
  EXPECT_EQ(lines(log.rotatedURL(1)).size(), 2u);
  EXPECT_EQ(messages(log.recent(10)), (std::vector<std::string>{"m1", "m2", "m3"}));
}

// Far more long lines than the queue may hold in memory: the producer writes
// them in its turn, and every line still lands once and in order.
TEST_F(LogFileTest, FloodOfLongLinesKeepsEveryLineInOrder) {
  LogFile log(url, std::int64_t{1} << 40, 3, 0600, std::nullopt);
  const std::string body(1 << 20, 'x');
  for (int i = 0; i < 18; ++i) log.append(event(std::to_string(i) + body));
  auto got = messages(log.recent(100));
  ASSERT_EQ(got.size(), 18u);
  for (int i = 0; i < 18; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], std::to_string(i) + body) << i;
}

TEST_F(LogFileTest, LineThatExactlyFillsTheFileDoesNotRotate) {
  std::size_t length = lineLength("m1");
  LogFile log(url, static_cast<std::int64_t>(length * 2), 3, 0600, std::nullopt);
  log.append(event("m1"));
  log.append(event("m2"));
  log.drain();
  EXPECT_EQ(log.existingFiles(), std::vector<fs::path>{url});
}

TEST_F(LogFileTest, OversizedLineGoesIntoAnEmptyFileAndTheNextOneRotatesIt) {
  LogFile log(url, 10, 3, 0600, std::nullopt);
  log.append(event("far longer than ten bytes"));
  log.drain();
  EXPECT_EQ(log.existingFiles().size(), 1u);
  log.append(event("next"));
  log.drain();
  EXPECT_EQ(messages(log.recent(1)), std::vector<std::string>{"next"});
  EXPECT_EQ(log.existingFiles(), (std::vector<fs::path>{url, log.rotatedURL(1)}));
}

TEST_F(LogFileTest, RotationShiftsKeepsThreeAndSkipsMissingFiles) {
  LogFile log(url, 1, 3, 0600, std::nullopt);  // every line after the first rotates
  log.append(event("a"));
  log.append(event("b"));  // app.log.1 = a; 2 and 3 are missing and skipped
  log.drain();
  EXPECT_EQ(log.existingFiles(), (std::vector<fs::path>{url, log.rotatedURL(1)}));
  for (const char* m : {"c", "d", "e"}) log.append(event(m));
  log.drain();
  EXPECT_EQ(log.existingFiles().size(), 4u);
  EXPECT_FALSE(fs::exists(log.rotatedURL(4)));
  EXPECT_EQ(messages(log.recent(10)), (std::vector<std::string>{"b", "c", "d", "e"}));
  EXPECT_EQ(messages(log.recent(2)), (std::vector<std::string>{"d", "e"}));
  EXPECT_TRUE(log.recent(0).empty());
}

TEST_F(LogFileTest, RecentCrossesIntoRotatedFilesInWrittenOrderAndSkipsForeignLines) {
  LogFile log(url, 5'000'000, 3, 0600, std::nullopt);
  fs::create_directories(url.parent_path());
  {
    std::ofstream older(log.rotatedURL(1));
    for (int i = 0; i < 10; ++i) older << TovikJSON::encode(event("old" + std::to_string(i))) << "\n";
  }
  {
    std::ofstream current(url);
    current << TovikJSON::encode(event("new0")) << "\n\n"
            << "not json\n"
            << R"({"level":"info","message":"m","source":"daemon","time":"2025-03-04T05:06:07.089Z"})"
            << "\n"
            << TovikJSON::encode(event("new1")) << "\n"
            << TovikJSON::encode(event("new2")) << "\n";
  }
  EXPECT_EQ(messages(log.recent(5)), (std::vector<std::string>{"old8", "old9", "new0", "new1", "new2"}));
}

TEST_F(LogFileTest, ExistingFilesIsEmptyUntilTheFirstWrite) {
  LogFile log(url, 5'000'000, 3, 0600, std::nullopt);
  EXPECT_TRUE(log.existingFiles().empty());
  EXPECT_TRUE(log.recent(10).empty());
  EXPECT_FALSE(fs::exists(url.parent_path()));
  log.append(event("first"));
  EXPECT_EQ(log.existingFiles(), std::vector<fs::path>{url});
}

TEST_F(LogFileTest, EveryLineIsMaskedEvenIfTheCallerForgot) {
  LogFile log(url, 5'000'000, 3, 0600, std::nullopt);
  log.append(event("POST user=bob&password=hunter2"));
  log.drain();
  std::string text = slurp(url);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("password=<redacted>"), std::string::npos);
}

// An engine's standard error is often Latin-1: such a line is kept, each
// byte that is not UTF-8 shown as U+FFFD, rather than dropped.
TEST_F(LogFileTest, EventThatIsNotUTF8IsWrittenRepaired) {
  LogFile log(url, 5'000'000, 3, 0600, std::nullopt);
  auto latin1 = event("Verbindung zu Gr\xfc\xdf" "e fehlgeschlagen");
  latin1.code = "bad_\xff";
  log.append(latin1);
  log.append(event("password=\xe9t\xe9 next"));
  log.append(event("good"));
  const std::string fffd = "\xEF\xBF\xBD";
  auto got = log.recent(10);
  EXPECT_EQ(messages(got), (std::vector<std::string>{"Verbindung zu Gr" + fffd + fffd + "e fehlgeschlagen",
                                                     "password=<redacted> next", "good"}));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].code, "bad_" + fffd);
}

struct ModeCase {
  const char* name;
  mode_t permissions;
  std::optional<std::string> group;
};

// The lines that explain a crash are the last ones written before it: each
// is in the file when append returns, with nothing left to flush.
TEST_F(LogFileTest, ALineIsInTheFileWhenAppendReturnsEvenIfTheProcessDiesNext) {
  LogFile log(url, 5'000'000, 3, 0600, std::nullopt);
  for (int i = 0; i < 20; ++i) {
    log.append(event("line " + std::to_string(i)));
    ASSERT_EQ(lines(url).size(), static_cast<std::size_t>(i + 1));
  }
  for (int signal : {SIGKILL, SIGSEGV, SIGABRT}) {
    const fs::path file = dir.path() / ("dying-" + std::to_string(signal) + ".log");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::signal(signal, SIG_DFL);
      LogFile dying(file, 5'000'000, 3, 0600, std::nullopt);
      dying.append(event("last words"));
      ::raise(signal);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << signal;
    ASSERT_EQ(lines(file).size(), 1u) << signal;
    EXPECT_NE(lines(file)[0].find("last words"), std::string::npos);
  }
}

TEST_F(LogFileTest, NewFilesGetTheirModeAndGroupWhateverTheUmask) {
  const std::optional<gid_t> adm = []() -> std::optional<gid_t> {
    if (auto* g = ::getgrnam("adm")) return g->gr_gid;
    return std::nullopt;
  }();
  const ModeCase cases[] = {
      {"application", 0600, std::nullopt},
      {"helper", 0640, std::string("adm")},
      {"missing group", 0640, std::string("tovik-no-such-group")},
  };
  mode_t oldMask = ::umask(0077);
  for (const auto& c : cases) {
    fs::path file = dir.path() / c.name / "x.log";
    {
      LogFile log(file, 5'000'000, 3, c.permissions, c.group);
      log.append(event("line"));
    }
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.permissions) << c.name;
    const gid_t expected = c.group && *c.group == "adm" && adm ? *adm : ::getegid();
    EXPECT_EQ(st.st_gid, expected) << c.name;
    EXPECT_EQ(lines(file).size(), 1u) << c.name;  // a missing group never costs the line
  }
  ::umask(oldMask);
}

TEST_F(LogFileTest, ExistingFileKeepsItsModeAndGroup) {
  fs::create_directories(url.parent_path());
  int fd = ::open(url.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ::fchmod(fd, 0604);
  ::close(fd);
  {
    LogFile log(url, 5'000'000, 3, 0600, std::string("adm"));
    log.append(event("line"));
  }
  struct stat st {};
  ASSERT_EQ(::stat(url.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0604u);
  EXPECT_EQ(st.st_gid, ::getegid());
}

TEST_F(LogFileTest, RefusesEverythingButARegularFile) {
  fs::path target = dir.path() / "target";
  { std::ofstream(target) << "precious\n"; }
  struct Kind {
    const char* name;
    std::function<void(const fs::path&)> make;
  };
  const Kind kinds[] = {
      {"symlink", [&](const fs::path& p) { fs::create_symlink(target, p); }},
      {"dangling symlink", [&](const fs::path& p) { fs::create_symlink(dir.path() / "nowhere", p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"directory", [](const fs::path& p) { fs::create_directory(p); }},
  };
  for (const auto& k : kinds) {
    fs::path file = dir.path() / (std::string(k.name) + ".log");
    k.make(file);
    LogFile log(file, 5'000'000, 3, 0600, std::nullopt);
    log.append(event("line"));  // must neither block nor write through
    EXPECT_TRUE(log.recent(10).empty()) << k.name;
    EXPECT_TRUE(log.existingFiles().empty()) << k.name;
  }
  EXPECT_EQ(slurp(target), "precious\n");
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST_F(LogFileTest, RotatedFileThatIsASymlinkIsNeitherReadNorListed) {
  fs::path target = dir.path() / "secret";
  { std::ofstream(target) << TovikJSON::encode(event("not yours")) << "\n"; }
  LogFile log(url, 5'000'000, 3, 0600, std::nullopt);
  log.append(event("mine"));
  log.drain();
  fs::create_symlink(target, log.rotatedURL(1));
  EXPECT_EQ(messages(log.recent(10)), std::vector<std::string>{"mine"});
  EXPECT_EQ(log.existingFiles(), std::vector<fs::path>{url});
}

TEST_F(LogFileTest, RotationThatCannotMoveTheFileKeepsAppending) {
  LogFile log(url, 1, 1, 0600, std::nullopt);
  fs::create_directories(log.rotatedURL(1) / "occupied");  // a non-empty folder: neither removable nor a target
  for (const char* m : {"a", "b", "c"}) log.append(event(m));
  EXPECT_EQ(messages(log.recent(10)), (std::vector<std::string>{"a", "b", "c"}));
  fs::remove_all(log.rotatedURL(1));
  log.append(event("d"));  // the rotation is tried again and now succeeds
  log.drain();
  EXPECT_EQ(lines(url).size(), 1u);
  EXPECT_EQ(lines(log.rotatedURL(1)).size(), 3u);
}

TEST_F(LogFileTest, CutOffLineNeverGluesOntoTheNext) {
  fs::create_directories(url.parent_path());
  { std::ofstream(url) << TovikJSON::encode(event("whole")) << "\n{\"level\":\"inf"; }  // a writer died here
  LogFile log(url, 5'000'000, 3, 0600, std::nullopt);
  log.append(event("after"));
  EXPECT_EQ(messages(log.recent(10)), (std::vector<std::string>{"whole", "after"}));
  EXPECT_EQ(lines(url).size(), 3u);
}

TEST_F(LogFileTest, FailedWriteCostsOnlyItsLineAndTheNextStartsANewLine) {
  // A file-size limit makes the kernel cut the second write short (and
  // refuse the line feed that would end it); no permission is involved.
  LogFile log(url, 5'000'000, 3, 0600, std::nullopt);
  log.append(event("before"));
  log.drain();
  auto size = fs::file_size(url);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &previous);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit tight = old;
  tight.rlim_cur = size + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  log.append(event(std::string(200, 'x')));
  log.drain();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::sigaction(SIGXFSZ, &previous, nullptr);
  EXPECT_EQ(fs::file_size(url), size + 20);
  log.append(event("after"));
  EXPECT_EQ(messages(log.recent(10)), (std::vector<std::string>{"before", "after"}));
  auto written = lines(url);
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written[1].size(), 20u);
}

pid_t spawnWriter(const fs::path& url, std::int64_t maxBytes, const std::string& prefix, int count,
                  std::size_t padding) {
  pid_t pid = ::fork();
  if (pid == 0) {
    {
      LogFile log(url, maxBytes, 3, 0600, std::nullopt);
      for (int i = 0; i < count; ++i) log.append(event(prefix + std::to_string(i) + " " + std::string(padding, 'p')));
    }
    ::_exit(0);
  }
  return pid;
}

bool exitedCleanly(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(LogFileTest, WritersInTwoProcessesNeverGlueLines) {
  constexpr int kCount = 1000;
  pid_t a = spawnWriter(url, 1'000'000'000, "a", kCount, 300);
  pid_t b = spawnWriter(url, 1'000'000'000, "b", kCount, 700);
  ASSERT_TRUE(exitedCleanly(a));
  ASSERT_TRUE(exitedCleanly(b));
  auto written = lines(url);
  // A writer that opens the file while the other is in the middle of a line
  // may start with a line feed of its own: a blank line, which readers skip.
  std::erase(written, "");
  EXPECT_EQ(written.size(), 2u * kCount);
  int next[2] = {0, 0};
  for (const auto& line : written) {
    auto e = TovikJSON::decode<LogEvent>(line);  // throws on a glued or torn line
    int who = e.message[0] == 'a' ? 0 : 1;
    EXPECT_EQ(e.message.substr(1, e.message.find(' ') - 1), std::to_string(next[who]++));  // each in its own order
  }
}

TEST_F(LogFileTest, ReaderInOneProcessWhileAWriterRotatesInAnother) {
  constexpr int kCount = 3000;
  pid_t writer = spawnWriter(url, 40'000, "w", kCount, 100);
  LogFile reader(url, 40'000, 3, 0600, std::nullopt);
  int reads = 0;
  for (int status = 0; ::waitpid(writer, &status, WNOHANG) == 0; ++reads) {
    for (const auto& e : reader.recent(50)) ASSERT_EQ(e.message[0], 'w');  // whole lines only, whatever the timing
  }
  auto last = messages(reader.recent(3));
  ASSERT_EQ(last.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(last[i].substr(0, last[i].find(' ')), "w" + std::to_string(kCount - 3 + i));
  EXPECT_GT(reads, 0);
}

}  // namespace
}  // namespace tovik
