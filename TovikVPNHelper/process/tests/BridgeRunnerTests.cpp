// The one-shot runner against real programs, and the version probe against
// scripted bridges and the real tovik-oc-bridge of the build.
#include "TovikVPNHelper/process/BridgeRunner.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using BridgeRunner::RunError;

const std::string bridge = std::string(TOVIK_BINARY_DIR) + "/libexec/tovik-oc-bridge";

// Returns the RunError thrown by the body, or nothing if it returned normally. An exception of
// another type passes through and fails the test.
std::optional<RunError> failureOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const RunError& e) {
    return e;
  }
  return std::nullopt;
}

TEST(BridgeRunner, ErrorsSayWhatHappenedInTheirFixedTexts) {
  struct Case {
    RunError error;
    const char* text;
  };
  const Case cases[] = {
      {RunError::spawnFailed(ENOENT), "cannot start the bridge: No such file or directory"},
      {RunError::exited(3), "the bridge exited with status 3"},
      {RunError::unexpectedOutput("hi"), "unexpected bridge output: hi"},
      {RunError::timedOut(), "the bridge did not answer in time"},
  };
  // STREQ compares the characters; plain EQ on C strings would compare pointers.
  for (const Case& c : cases) EXPECT_STREQ(c.error.what(), c.text);
  EXPECT_EQ(RunError::exited(3), RunError::exited(3));
  EXPECT_FALSE(RunError::exited(3) == RunError::exited(4));
  // The same number under two kinds must differ, so equality has to look at the kind as well as
  // the value.
  EXPECT_FALSE(RunError::spawnFailed(3) == RunError::exited(3));
  EXPECT_EQ(RunError::timedOut(), RunError::timedOut());
  // It is also the spawn error every supervisor's start() throws.
  const TunnelProcessError& asStartError = RunError::spawnFailed(EACCES);
  // Read through the base class, as a caller that knows just TunnelProcessError would see it.
  EXPECT_STREQ(asStartError.what(), "cannot start the bridge: Permission denied");
}

TEST(BridgeRunner, RunsAProgramAndReportsHowItEnded) {
  struct Case {
    const char* name;
    std::string executable;
    std::vector<std::string> arguments;
    std::int32_t status;
    std::string output;
  };
  // A death by signal is expected as 128 plus the signal number: SIGTERM is 15, so 143. The octal
  // escapes print the bytes 0xFF and 0xFE, neither valid in UTF-8, and each becomes one
  // replacement character. The env row compares the whole environment, so one extra inherited
  // variable would fail it.
  const Case cases[] = {
      {"true", "/bin/true", {}, 0, ""},
      {"false", "/bin/false", {}, 1, ""},
      {"exit 3 without output", "/bin/sh", {"-c", "exit 3"}, 3, ""},
      {"output without a final line feed", "/bin/sh", {"-c", "printf 'a\\nb'"}, 0, "a\nb"},
      {"ended by SIGTERM", "/bin/sh", {"-c", "echo before; kill -TERM $$"}, 143, "before\n"},
      {"invalid UTF-8 is replaced", "/bin/sh", {"-c", "printf '\\377\\376'"}, 0, "\uFFFD\uFFFD"},
      {"exactly the fixed environment", "/usr/bin/env", {}, 0, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLC_ALL=C\n"},
      {"standard input is empty", "/bin/cat", {}, 0, ""},
      {"standard error is discarded", "/bin/sh", {"-c", "echo err >&2; echo out"}, 0, "out\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRunner::Result result = BridgeRunner::run(c.executable, c.arguments, 10s);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.output, c.output);
  }
}

TEST(BridgeRunner, AnyDeathBySigkillIsATimeOut) {
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::chrono::duration<double> limit;
  };
  // In the first row exec turns the shell into sleep, so the kill hits the process that holds the
  // output and no child is left with the pipe. The second row dies long before its 10 s limit and
  // must still count as a time-out.
  const Case cases[] = {
      {"outlives its limit", {"-c", "echo started; exec sleep 30"}, 300ms},
      {"killed by someone else", {"-c", "kill -KILL $$"}, 10s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto began = std::chrono::steady_clock::now();
    auto error = failureOf([&] { BridgeRunner::run("/bin/sh", c.arguments, c.limit); });
    EXPECT_EQ(error, RunError::timedOut());
    // 8 s lies below both the 30 s sleep of the first row and the 10 s limit of the second, so
    // waiting out either one fails.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 8s) << "returns once the limit is up, not when sleep ends";
  }
}

TEST(BridgeRunner, ProgramThatCannotStartFailsWithItsErrorNumber) {
  auto error = failureOf([] { BridgeRunner::run("/nonexistent/route", {"-n"}, 10s); });
  // An assertion that ends the test, because the next lines dereference the optional.
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, RunError::spawnFailed(ENOENT));
  EXPECT_STREQ(error->what(), "cannot start the bridge: No such file or directory");
}

TEST(BridgeRunner, EndlessOutputIsCutAtTheLimitAndTheProgramCannotBlockTheRun) {
  // yes never stops writing; once 64 KiB are read the pipe is closed and yes
  // dies of SIGPIPE, well inside the limit.
  BridgeRunner::Result result = BridgeRunner::run("/usr/bin/yes", {}, 20s);
  EXPECT_EQ(result.status, 128 + SIGPIPE);
  // The result may pass 64 KiB by less than one 4096-byte block, so 65536 to 69631 bytes are
  // accepted.
  EXPECT_GE(result.output.size(), 65536u);
  EXPECT_LT(result.output.size(), 65536u + 4096u);
}

TEST(BridgeRunner, ChildHoldingTheOutputDoesNotHoldTheRunPastItsLimit) {
  // The program exits at once with 4; its own child keeps the pipe for 3 s.
  auto began = std::chrono::steady_clock::now();
  BridgeRunner::Result result = BridgeRunner::run("/bin/sh", {"-c", "echo out; sleep 3 & exit 4"}, 500ms);
  // Just under the 3 s for which the background sleep keeps the pipe open; a run that waited for
  // the end of the output would take longer.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2900ms);
  EXPECT_EQ(result.status, 4) << "the program ended by itself: its own status, not a time-out";
  EXPECT_EQ(result.output, "out\n");
}

class VersionProbe : public ::testing::Test {
 protected:
  // A fake bridge: a shell script that ignores its argument.
  std::string script(const std::string& body) {
    // The counter gives each script of a test its own name (bridge1, bridge2), so a later one does
    // not overwrite a file that may still be running.
    std::string path = (folder_.path() / ("bridge" + std::to_string(++count_))).string();
    // The temporary stream closes at the end of the statement. That writes out the text and leaves
    // no open writer, with which Linux would refuse to execute the file.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    // A file made by ofstream has no execute permission, and without it the script could not be
    // started directly.
    chmod(path.c_str(), 0755);
    return path;
  }

  TempDir folder_{"tovik-version-probe"};
  int count_ = 0;
};

TEST_F(VersionProbe, FirstLineHelloIsTheAnswerWhateverFollows) {
  const char* hello =
      R"({"v":1,"type":"hello","mode":"version","bridge_version":"0.4.0","engine_version":"v9.01","protocols":["gp","fortinet"]})";
  // The tails reach the shell with a backslash and an n, which its printf turns into a line feed.
  // So the hello is tried with no line end, with one, and with further lines after it, the last of
  // them not even JSON.
  for (std::string tail : {"", "\\n", "\\n{\"v\":1,\"type\":\"stage\",\"stage\":\"resolve\"}\\nnoise\\n"}) {
    SCOPED_TRACE(tail);
    BridgeHello got = BridgeRunner::version(script("printf '%s" + tail + "' '" + hello + "'"), 10s);
    EXPECT_EQ(got.mode, BridgeHello::Mode::version);
    EXPECT_EQ(got.bridgeVersion, "0.4.0");
    EXPECT_EQ(got.engineVersion, "v9.01");
    EXPECT_EQ(got.protocols, (std::vector<std::string>{"gp", "fortinet"}));
  }
}

TEST_F(VersionProbe, AnythingElseFails) {
  std::string longLog = R"({"v":1,"type":"log","level":"info","message":")" + std::string(300, 'm') + "\"}";
  std::string wide(250, 'x');
  // Each pass turns one x into a two-byte character. The earlier passes have shifted the text by i
  // bytes, yet offset 3i still hits an x: 0, then 3 (after bytes 0-1 and an x at 2), then 6. The
  // result has 250 characters in 260 bytes.
  for (int i = 0; i < 10; ++i) wide.replace(static_cast<std::size_t>(i) * 3, 1, "\u00e9");
  struct Case {
    const char* name;
    std::string body;
    RunError error;
    std::string text;
  };
  // The second row prints a valid hello and exits with 1, so the status must win over the output.
  // In the last row the first 200 characters are 10 of two bytes and 190 of one, which makes 210
  // bytes.
  const Case cases[] = {
      {"exits with 3 and prints nothing", "exit 3", RunError::exited(3), "the bridge exited with status 3"},
      {"hello but a failing status", R"(echo '{"v":1,"type":"hello","mode":"version","bridge_version":"1","engine_version":"1","protocols":[]}'; exit 1)",
       RunError::exited(1), "the bridge exited with status 1"},
      {"first line is a log line", "echo '" + longLog + "'; echo more", RunError::unexpectedOutput(longLog),
       "unexpected bridge output: " + longLog.substr(0, 200)},
      {"first line is not JSON", "echo 'tovik-oc-bridge 0.4.0'", RunError::unexpectedOutput("tovik-oc-bridge 0.4.0"),
       "unexpected bridge output: tovik-oc-bridge 0.4.0"},
      {"first line is a host input", R"(echo '{"v":1,"type":"cancel"}')",
       RunError::unexpectedOutput(R"({"v":1,"type":"cancel"})"), R"(unexpected bridge output: {"v":1,"type":"cancel"})"},
      {"no output at all", "exit 0", RunError::unexpectedOutput(""), "unexpected bridge output: "},
      {"the text is cut after 200 characters, not bytes", "echo '" + wide + "'", RunError::unexpectedOutput(wide),
       // ten two-byte characters among the first 200
       "unexpected bridge output: " + wide.substr(0, 210)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto error = failureOf([&] { BridgeRunner::version(script(c.body), 10s); });
    ASSERT_TRUE(error);
    // The error keeps the whole first line, and this compares all of it; the shortening to 200
    // characters shows only in the text checked next.
    EXPECT_EQ(*error, c.error) << error->what();
    EXPECT_EQ(error->what(), c.text);
  }
}

TEST_F(VersionProbe, BridgeThatHangsTimesOut) {
  auto error = failureOf([&] { BridgeRunner::version(script("exec sleep 30"), 300ms); });
  // Also fails when nothing was thrown, since an empty optional equals no error.
  EXPECT_EQ(error, RunError::timedOut());
}

TEST(VersionProbeOfTheRealBridge, AnswersWithItsHello) {
  BridgeHello hello = BridgeRunner::version(bridge, 10s);
  EXPECT_EQ(hello.mode, BridgeHello::Mode::version);
  // Only checked for being present, so a new bridge or engine version does not break the test.
  EXPECT_FALSE(hello.bridgeVersion.empty());
  EXPECT_FALSE(hello.engineVersion.empty());
  EXPECT_NE(std::find(hello.protocols.begin(), hello.protocols.end(), "gp"), hello.protocols.end());
  EXPECT_NE(std::find(hello.protocols.begin(), hello.protocols.end(), "fortinet"), hello.protocols.end());
}

}  // namespace
}  // namespace tovik
