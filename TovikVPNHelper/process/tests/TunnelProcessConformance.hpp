// The conformance suite every TunnelProcess runs: with stand-in engines it
// checks what the tunnel service relies on. Each run ends in exactly one
// `exited`, with the engine's status, as the last output; a stream still held
// by a child of the engine delays it by the drain and no more; a line longer
// than any limit is never delivered whole; stop() always leads to `exited`
// and to its completion.
//
// A supervisor's test program links tovik_process_conformance and
// instantiates the suite with a factory for its own process:
//
//   INSTANTIATE_TEST_SUITE_P(BridgeSupervisor, TunnelProcessConformance,
//       ::testing::Values(TunnelProcessTarget{"BridgeSupervisor", makeForTest, 2s}),
//       TunnelProcessConformance::name);
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <asio.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "TovikVPNHelper/process/tests/ProcessTestSupport.hpp"
#include "TovikVPNHelper/service/TunnelProcess.hpp"

namespace tovik::testing {

using namespace std::chrono_literals;

struct TunnelProcessTarget {
  std::string name;
  // Builds, without starting it, the process that runs `executable` as its
  // engine, with stop timings short enough for a test.
  std::function<std::unique_ptr<TunnelProcess>(asio::any_io_executor executor, const std::string& executable,
                                               SupervisorOutputHandler output)>
      make;
  // The longest its whole staged stop takes with those timings.
  std::chrono::milliseconds stopTakesAtMost;

  friend void PrintTo(const TunnelProcessTarget& target, std::ostream* out) { *out << target.name; }
};

class TunnelProcessConformance : public ::testing::TestWithParam<TunnelProcessTarget> {
 public:
  static std::string name(const ::testing::TestParamInfo<TunnelProcessTarget>& info) { return info.param.name; }

 protected:
  void TearDown() override { process_.reset(); }

  void start(const std::string& standInName) {
    process_ = GetParam().make(context_.executor(), standIn(standInName), recorder_.handler());
    ASSERT_NE(process_, nullptr);
    process_->start();
    ASSERT_TRUE(process_->pid().has_value()) << "a started process has a pid";
    group_ = *process_->pid();
  }

  // How long `exited` may take at most after a stop began.
  std::chrono::milliseconds stopLimit() const { return GetParam().stopTakesAtMost + 10s; }

  // True once the stand-in's SIGTERM is ignored, so that a stop tests the
  // escalation rather than a race with its start.
  bool waitUntilIgnoringSigterm() {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::ifstream status("/proc/" + std::to_string(group_) + "/status");
      std::string line;
      while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))))
          return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Ends the run: waits until every process of the engine's group has gone
  // (nothing can write any more), then drops the process, after which no
  // output can come; returns everything it delivered.
  std::vector<SupervisorOutput> finish() {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (kill(-group_, 0) == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    process_.reset();
    return recorder_.outputs();
  }

  // Exactly one `exited`, the last output, with `status`.
  static void expectOneExitedLast(const std::vector<SupervisorOutput>& outputs, std::int32_t status) {
    std::size_t exited = 0;
    for (const auto& output : outputs) exited += std::holds_alternative<SupervisorOutput::Exited>(output.value);
    EXPECT_EQ(exited, 1u) << "exited is delivered exactly once";
    ASSERT_FALSE(outputs.empty());
    const auto* last = std::get_if<SupervisorOutput::Exited>(&outputs.back().value);
    ASSERT_NE(last, nullptr) << "nothing follows exited";
    EXPECT_EQ(last->status, status);
  }

  RunningContext context_;
  OutputRecorder recorder_;
  Completions stops_;
  std::unique_ptr<TunnelProcess> process_;
  pid_t group_ = 0;
};

TEST_P(TunnelProcessConformance, EngineThatExitsAtOnceEndsInOneExitedWithItsStatus) {
  start("ExitsAtOnce");
  ASSERT_TRUE(recorder_.waitForExited(10s));
  expectOneExitedLast(finish(), 7);
}

TEST_P(TunnelProcessConformance, StopAfterTheEngineExitedCompletesAndAddsNothing) {
  start("ExitsAtOnce");
  ASSERT_TRUE(recorder_.waitForExited(10s));
  process_->stop(stops_.next());
  process_->stop(stops_.next());
  EXPECT_TRUE(stops_.waitFor(2, 10s));
  expectOneExitedLast(finish(), 7);
}

TEST_P(TunnelProcessConformance, EngineThatIgnoresSigtermIsKilledWithItsGroup) {
  start("IgnoresSigterm");
  ASSERT_TRUE(waitUntilIgnoringSigterm());
  process_->stop(stops_.next());
  ASSERT_TRUE(recorder_.waitForExited(stopLimit()));
  EXPECT_TRUE(stops_.waitFor(1, stopLimit())) << "stop() completes";
  expectOneExitedLast(finish(), 128 + SIGKILL);
}

TEST_P(TunnelProcessConformance, RepeatedStopsLeadToOneExitedAndEachCompletes) {
  start("IgnoresSigterm");
  ASSERT_TRUE(waitUntilIgnoringSigterm());
  process_->stop(stops_.next());
  process_->stop(stops_.next());
  std::thread third([&] { process_->stop(stops_.next()); });
  third.join();
  ASSERT_TRUE(recorder_.waitForExited(stopLimit()));
  EXPECT_TRUE(stops_.waitFor(3, stopLimit()));
  expectOneExitedLast(finish(), 128 + SIGKILL);
}

TEST_P(TunnelProcessConformance, EngineEndedByTheStopReportsItsSignal) {
  start("Sleeper");
  process_->stop(stops_.next());
  ASSERT_TRUE(recorder_.waitForExited(stopLimit()));
  EXPECT_TRUE(stops_.waitFor(1, stopLimit()));
  expectOneExitedLast(finish(), 128 + SIGTERM);
}

TEST_P(TunnelProcessConformance, GrandchildHoldingTheStreamsDelaysExitedOnlyByTheDrain) {
  start("GrandchildHoldsOutput");
  ASSERT_TRUE(recorder_.waitForExited(10s));
  EXPECT_EQ(kill(-group_, 0), 0) << "exited came while the grandchild still held the streams";
  // The grandchild's late lines come after exited and must be dropped.
  expectOneExitedLast(finish(), 5);
}

TEST_P(TunnelProcessConformance, LineLongerThanTheLimitIsNeverDeliveredWhole) {
  start("LongLine");
  ASSERT_TRUE(recorder_.waitForExited(10s));
  auto outputs = finish();
  for (const auto& output : outputs) EXPECT_LT(longestText(output), 300000u);
  expectOneExitedLast(outputs, 3);
}

TEST_P(TunnelProcessConformance, SendAfterTheEngineExitedDoesNothing) {
  struct sigaction defaultAction {}, old {};
  defaultAction.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &defaultAction, &old);  // a SIGPIPE would end this test program
  start("ExitsAtOnce");
  ASSERT_TRUE(recorder_.waitForExited(10s));
  process_->send(BridgeInput{BridgeInput::Reconnect{}});
  process_->send(BridgeInput{BridgeInput::Reconnect{}});
  process_->stop(stops_.next());
  EXPECT_TRUE(stops_.waitFor(1, 10s));
  expectOneExitedLast(finish(), 7);
  sigaction(SIGPIPE, &old, nullptr);
}

}  // namespace tovik::testing
