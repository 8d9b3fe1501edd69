// BridgeProcess with real children (/bin/sh scripts): how their output is cut
// into lines and decoded, what their error output becomes, writing to a
// child that has gone (which must fail, not raise SIGPIPE in this program),
// a grandchild that keeps the pipes open, SIGTERM to the child alone, and
// the exit status for several waiting parties.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "TovikEngines/bridge/BridgeProcess.hpp"
#include "TovikEngines/signin/tests/SignInTestSupport.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Turns each kind of item into one string with a prefix, so whole streams can be compared as
// lists. A message is encoded again, and the last character, its line feed, is cut off.
std::string describe(const BridgeOutput& output) {
  return std::visit(
      [](const auto& value) -> std::string {
        using T = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<T, BridgeMessage>) {
          std::string line = value.encodedLine();
          return "message " + line.substr(0, line.size() - 1);
        } else if constexpr (std::is_same_v<T, BridgeProtocolError>) {
          return "protocolError " + value.description();
        } else {
          return "diagnostic " + value.text;
        }
      },
      output.value);
}

// The script runs with the fixed default environment, so the commands it calls are found through
// that PATH.
std::unique_ptr<BridgeProcess> shell(const std::string& script) {
  return std::make_unique<BridgeProcess>("/bin/sh", std::vector<std::string>{"-c", script},
                                         BridgeProcess::defaultEnvironment());
}

class BridgeProcessTests : public ::testing::Test {
 protected:
  // Every case runs with SIGPIPE at its default: a write that raised it would
  // end this program.
  static void SetUpTestSuite() { ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR); }

  // No result means the time ran out; a stored exception is thrown again here, so a test can catch
  // what the coroutine threw.
  template <class T>
  T run(asio::awaitable<T> operation) {
    auto result = engine.run<T>(main, std::move(operation));
    if (!result) throw std::runtime_error("the operation did not finish in time");
    if (auto* failure = std::get_if<std::exception_ptr>(&*result)) std::rethrow_exception(*failure);
    return std::get<T>(std::move(*result));
  }

  // Returns only after the stream has ended, so a test that gets past it has also shown that both
  // pipes were closed.
  static asio::awaitable<Lines> drain(std::shared_ptr<BridgeOutputStream> stream) {
    Lines lines;
    while (auto item = co_await stream->next()) lines.push_back(describe(*item));
    co_return lines;
  }

  // Everything the child writes, once both pipes have ended.
  Lines outputOf(const std::string& script) {
    // The process has to outlive the drain: its destructor closes the pipes, and output not yet
    // read would be lost.
    auto process = shell(script);
    auto stream = run(process->start());
    return run(drain(stream));
  }

  ManualExecutor main;
  EngineThread engine;
};

// The pauses make the reads end inside the first object and inside the word "stage" of the second.
// The empty line and the one holding only a carriage return give no item, so three messages
// remain. Their keys come out in alphabetical order because describe encodes them anew.
TEST_F(BridgeProcessTests, LinesAreCutWhereverTheReadsEndAndLoseOneCarriageReturn) {
  EXPECT_EQ(
      outputOf(R"(printf '{"v":1,"type":"stage",'; sleep 0.1
                        printf '"stage":"tls"}\r\n{"v":1,"type":"st'; sleep 0.1
                        printf 'age","stage":"auth"}\n\n\r\n{"v":1,"type":"cancel"}\n')"),
      (Lines{R"(message {"stage":"tls","type":"stage","v":1})", R"(message {"stage":"auth","type":"stage","v":1})",
             // Decoded whatever its direction; telling the directions apart is the sign-in's job.
             R"(message {"type":"cancel","v":1})"}));
}

// 300000 bytes are 37856 over the limit of 262144, and the error counts the whole line, not just
// the part up to the limit. The three lines after it show that neither an overlong nor an
// undecodable line stops the reading.
TEST_F(BridgeProcessTests, AnOverlongLineIsSkippedAndTheNextOnesAreRead) {
  EXPECT_EQ(outputOf(R"(head -c 300000 /dev/zero | tr '\0' x; echo
                        echo '{"v":1,"type":"stage","stage":"auth"}'
                        echo 'not json'
                        echo '{"v":2,"type":"stage"}')"),
            (Lines{"protocolError lineTooLong(byteCount: 300000)", R"(message {"stage":"auth","type":"stage","v":1})",
                   "protocolError malformedJSON", "protocolError unsupportedVersion(2)"}));
}

// The second object is complete JSON, yet without its line feed it counts as truncated:
// OutputLines::end passes on the error that the framer reports at the end.
TEST_F(BridgeProcessTests, ALastLineWithoutLineFeedIsCutOff) {
  EXPECT_EQ(outputOf(R"(echo '{"v":1,"type":"stage","stage":"tls"}'; printf '{"v":1,"type":"stage","stage":"auth"}')"),
            (Lines{R"(message {"stage":"tls","type":"stage","v":1})", "protocolError truncatedLine"}));
}

// 20000 bytes exceed the 16384 allowed here, though they would fit on standard output. The byte
// \377 is not valid UTF-8 and becomes U+FFFD, three bytes long. The final "cut off" has no line
// feed, and ErrorLines::end drops it, so four items are expected.
TEST_F(BridgeProcessTests, ErrorLinesBecomeDiagnosticsAndAnOverlongOneANote) {
  Lines lines = outputOf(R"(echo first >&2
                            head -c 20000 /dev/zero | tr '\0' e >&2; echo >&2
                            printf 'bad \377 byte\r\n' >&2
                            echo "${TOVIK_BRIDGE_TEST-not passed} $PATH $LC_ALL" >&2
                            printf 'cut off' >&2)");
  EXPECT_EQ(lines, (Lines{"diagnostic first", "diagnostic stderr line dropped: lineTooLong(byteCount: 20000)",
                          "diagnostic bad \xEF\xBF\xBD byte",
                          // Only the fixed environment reaches the child.
                          "diagnostic not passed /usr/bin:/bin:/usr/sbin:/sbin C"}));
}

TEST_F(BridgeProcessTests, SendingToAChildThatHasExitedFailsWithoutASignal) {
  auto process = shell("exit 3");
  auto stream = run(process->start());
  // Waiting first makes sure the child's end of the socket is closed; a write before that could
  // still succeed.
  EXPECT_EQ(run(process->waitForExit()), 3);
  // run takes a value out of a variant, which cannot hold void, so the send is wrapped in a
  // coroutine that gives a bool.
  auto send = [&]() -> asio::awaitable<bool> {
    BridgeInput cancel{BridgeInput::Cancel{}};
    co_await process->send(std::move(cancel));
    co_return true;
  };
  try {
    run(send());
    ADD_FAILURE() << "the write succeeded";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::broken_pipe);
  }
  EXPECT_EQ(run(drain(stream)), Lines{});
}

// The child repeats the line on standard error, where it arrives as plain text. On standard output
// it would be decoded and encoded again, and the comparison would no longer show what was sent.
TEST_F(BridgeProcessTests, SendWritesOneLineTheChildReads) {
  auto process = shell(R"(read line; echo "$line" >&2)");
  auto stream = run(process->start());
  auto send = [&]() -> asio::awaitable<bool> {
    BridgeAnswer answer{"c1", BridgeAnswer::Action::submit, std::map<std::string, SecretString>{{"password", "p w"}}};
    BridgeInput input{answer};
    co_await process->send(std::move(input));
    co_return true;
  };
  run(send());
  EXPECT_EQ(run(drain(stream)),
            Lines{R"(diagnostic {"action":"submit","id":"c1","type":"answer","v":1,"values":{"password":"p w"}})"});
  EXPECT_EQ(run(process->waitForExit()), 0);
}

// The background sleep inherits both pipes while the shell exits at once, so the exit status
// arrives long before the pipes end. The script prints the process id of the sleep, needed to end
// it later.
TEST_F(BridgeProcessTests, AGrandchildHoldingThePipesKeepsTheStreamOpen) {
  auto process = shell("sleep 60 & echo $! >&2");
  auto stream = run(process->start());
  auto first = run(stream->next());
  ASSERT_TRUE(first);
  std::string line = describe(*first);
  ASSERT_EQ(line.rfind("diagnostic ", 0), 0u) << line;
  // "diagnostic " is 11 characters long; the process id follows it.
  pid_t grandchild = std::stoi(line.substr(11));
  EXPECT_EQ(run(process->waitForExit()), 0);

  // The child is gone, yet the stream does not end while its pipes are held.
  auto briefly = [&]() -> asio::awaitable<bool> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, 300ms);
    auto next = asio::co_spawn(executor, stream->next(), asio::experimental::deferred);
    // The deferred operations start together here, and the first to finish cancels the other. A
    // cancelled next() loses no item, so the stream can still be drained afterwards.
    auto [order, failure, item, timerError] = co_await asio::experimental::make_parallel_group(
                                                  std::move(next), timer.async_wait(asio::experimental::deferred))
                                                  .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)failure;
    (void)item;
    (void)timerError;
    // order lists the operations as they finished: 0 is next(), 1 the timer. If the stream had
    // ended early, 0 would come first.
    co_return order[0] == 1;  // the timer came first
  };
  EXPECT_TRUE(run(briefly()));
  // With the last holder of the pipes gone, both readers reach the end and the drain returns.
  ASSERT_EQ(kill(grandchild, SIGKILL), 0);
  EXPECT_EQ(run(drain(stream)), Lines{});
}

TEST_F(BridgeProcessTests, TerminateSignalsTheChildAloneAndEveryWaiterSeesTheStatus) {
  // The read keeps the shell itself alive, as its input stays open, so the signal is what ends it.
  auto process = shell("sleep 60 & echo $! >&2; read line");
  auto stream = run(process->start());
  auto first = run(stream->next());
  ASSERT_TRUE(first);
  pid_t grandchild = std::stoi(describe(*first).substr(11));

  auto waitTwice = [&]() -> asio::awaitable<std::pair<int, int>> {
    auto executor = co_await asio::this_coro::executor;
    // Depending on timing, a wait finds the status recorded or is queued for it; both ways must
    // give the same value. With SIGTERM as 15 that is 143.
    auto [order, e1, a, e2, b] = co_await asio::experimental::make_parallel_group(
                                     asio::co_spawn(executor, process->waitForExit(), asio::experimental::deferred),
                                     asio::co_spawn(executor, process->waitForExit(), asio::experimental::deferred))
                                     .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    (void)order;
    (void)e1;
    (void)e2;
    co_return std::pair<int, int>(a, b);
  };
  process->terminate();
  EXPECT_EQ(run(waitTwice()), (std::pair<int, int>(128 + SIGTERM, 128 + SIGTERM)));
  EXPECT_EQ(run(process->waitForExit()), 128 + SIGTERM) << "asked after the exit";
  // Signal 0 is not delivered; it only tests whether the process still exists.
  EXPECT_EQ(kill(grandchild, 0), 0) << "the signal reached the child's group";
  process->terminate();  // after the exit: nothing
  // The sleep still holds the pipes, and the drain below would otherwise wait for it until the
  // time ran out.
  kill(grandchild, SIGKILL);
  EXPECT_EQ(run(drain(stream)), Lines{});
}

TEST_F(BridgeProcessTests, MisuseFailsWithTheProcessErrors) {
  // Gives the kind of a ProcessError, or none when the operation succeeds; other exceptions pass
  // through to the test.
  auto kindOf = [&](auto operation) -> std::optional<BridgeProcess::ProcessError::Kind> {
    try {
      run(std::move(operation));
    } catch (const BridgeProcess::ProcessError& error) {
      return error.kind();
    }
    return std::nullopt;
  };
  auto process = shell("exit 0");
  auto send = [&]() -> asio::awaitable<bool> {
    BridgeInput cancel{BridgeInput::Cancel{}};
    co_await process->send(std::move(cancel));
    co_return true;
  };
  EXPECT_EQ(kindOf(send()), BridgeProcess::ProcessError::Kind::notStarted);
  EXPECT_EQ(kindOf(process->waitForExit()), BridgeProcess::ProcessError::Kind::notStarted);
  run(process->start());
  EXPECT_EQ(kindOf(process->start()), BridgeProcess::ProcessError::Kind::alreadyStarted);

  BridgeProcess missing("/nonexistent/tovik-oc-bridge", {"auth"}, BridgeProcess::defaultEnvironment());
  try {
    run(missing.start());
    // Without this the test would pass when nothing is thrown.
    ADD_FAILURE() << "a missing program started";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), ENOENT);
  }
  EXPECT_EQ(kindOf(missing.start()), BridgeProcess::ProcessError::Kind::alreadyStarted) << "started stays set";
  // running_ is still null after the failed launch, so this must do nothing.
  missing.terminate();
}

}  // namespace
}  // namespace tovik
