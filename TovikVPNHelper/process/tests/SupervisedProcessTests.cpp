// The supervised engine process with real children: how its streams become
// handler calls and outputs, when `exited` comes, input, the staged stop and
// what its owner may rely on when it lets go.
#include "TovikVPNHelper/process/SupervisedProcess.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "TovikVPNHelper/process/BridgeRunner.hpp"
#include "TovikVPNHelper/process/tests/ProcessTestSupport.hpp"

namespace tovik::testing {
namespace {

using namespace std::chrono_literals;

using Clock = std::chrono::steady_clock;
using Plan = SupervisedProcess::StopPlan;

// Gives "" for an output that is not a diagnostic, so callers can compare texts without checking
// the case first.
std::string diagnosticText(const SupervisorOutput& output) {
  const auto* d = std::get_if<SupervisorOutput::Diagnostic>(&output.value);
  return d ? d->line : "";
}

// What one supervised child did, as outputs: standard output lines as
// diagnostics "out: <line>", framer failures as protocol errors, the hooks
// as diagnostics "exited: <status>" and "final: <status>", standard error
// lines as the process delivers them.
class SupervisedProcessTest : public ::testing::Test {
 protected:
  // Lets go of the process before any member is destroyed. lock_ and stamps_ are declared after
  // process_ and would otherwise go first, while a handler on a context thread could still be
  // using them.
  ~SupervisedProcessTest() override { process_.reset(); }

  // The limits are small so that short scripts can pass them: a line of 150 bytes is too long for
  // standard output (100), one of 80 for standard error (50).
  SupervisedProcess::Configuration shell(const std::string& script) {
    SupervisedProcess::Configuration c;
    c.spawn = {"/bin/sh", {"-c", script}, ChildProcess::defaultEnvironment()};
    c.spawn.input = SpawnRequest::Input::channel;
    c.spawn.output = SpawnRequest::Output::pipe;
    c.spawn.errors = SpawnRequest::Output::pipe;
    c.outputLineLimit = 100;
    c.errorLineLimit = 50;
    return c;
  }

  // Builds the process without starting it, so that a test can look at it before the spawn or
  // expect start() to throw.
  void make(SupervisedProcess::Configuration configuration) {
    SupervisedProcess::Handlers h;
    // The stamp is set for a refused line as well as for a whole one, so waiting for "line" means
    // waiting for the first framer result of either kind.
    h.outputLine = [this](const JSONLinesFramer::Result& line) {
      stamp("line");
      if (const auto* text = std::get_if<std::string>(&line))
        raw_->deliver({SupervisorOutput::Diagnostic{"out: " + *text}});
      else
        raw_->deliver({SupervisorOutput::ProtocolError{std::get<BridgeProtocolError>(line).description()}});
    };
    h.processExited = [this](std::int32_t status) {
      raw_->deliver({SupervisorOutput::Diagnostic{"exited: " + std::to_string(status)}});
    };
    // Unlike the other two hooks, this one returns its outputs instead of delivering them, which
    // leaves their place right before exited to the process.
    h.finalOutputs = [](std::int32_t status) {
      return std::vector<SupervisorOutput>{{SupervisorOutput::Diagnostic{"final: " + std::to_string(status)}}};
    };
    process_ = std::make_unique<SupervisedProcess>(context_.executor(), std::move(configuration), std::move(h),
                                                   recorder_.handler());
    // Set before start(), and so before the child can cause a handler call that uses it.
    raw_ = process_.get();
  }

  void run(SupervisedProcess::Configuration configuration) {
    make(std::move(configuration));
    process_->start();
  }

  // One text for each output, in order, with "" where the output is no diagnostic. Indices
  // therefore match those of recorder_.outputs(), and the closing exited counts towards the size.
  std::vector<std::string> diagnostics() {
    std::vector<std::string> texts;
    for (const auto& output : recorder_.outputs()) texts.push_back(diagnosticText(output));
    return texts;
  }

  // Called on the context's threads while the test thread polls stamped(), hence the lock.
  void stamp(const std::string& what) {
    std::lock_guard guard(lock_);
    stamps_.emplace_back(what, Clock::now());
  }
  // Finds the earliest stamp of that name; later ones with the same name are seen by stampCount()
  // alone.
  std::optional<Clock::time_point> stamped(const std::string& what) {
    std::lock_guard guard(lock_);
    for (const auto& [name, at] : stamps_)
      if (name == what) return at;
    return std::nullopt;
  }
  int stampCount(const std::string& what) {
    std::lock_guard guard(lock_);
    int count = 0;
    for (const auto& stamp : stamps_) count += stamp.first == what;
    return count;
  }

  // Declared first and so destroyed last: its threads are still running when the destructor lets
  // go of process_.
  RunningContext context_{3};
  OutputRecorder recorder_;
  Completions stops_;
  std::unique_ptr<SupervisedProcess> process_;
  // What the handlers use: unlike process_, it still points at the process
  // while process_.reset() destroys it (a handler may be running then).
  SupervisedProcess* raw_ = nullptr;
  std::mutex lock_;
  std::vector<std::pair<std::string, Clock::time_point>> stamps_;
};

TEST_F(SupervisedProcessTest, OutputLinesErrorLinesAndTheEndArriveInOrder) {
  // Standard output: a CRLF line, an over-long one, a normal one, then a
  // cut-off last piece. Standard error: a line, an over-long one, invalid
  // UTF-8, a cut-off piece (dropped).
  auto c = shell(
      "printf 'one\\r\\ntwo\\n'; head -c 150 /dev/zero | tr '\\0' x; printf '\\nthree\\ncut';"
      "printf 'err one\\n' >&2; head -c 80 /dev/zero | tr '\\0' y >&2; printf '\\n\\377bad\\nerr cut' >&2;"
      "exit 6");
  // Turns the unfinished "cut" at the end of standard output into a truncatedLine error. Without
  // it the piece would vanish, as the next test shows.
  c.reportCutOffLine = true;
  c.droppedErrorLine = "an over-long test line was dropped";
  run(std::move(c));
  ASSERT_TRUE(recorder_.waitForExited(10s));
  // Letting go first means that the copy taken next is complete: nothing can be added after it.
  process_.reset();
  auto outputs = recorder_.outputs();

  // The two streams are separate pipes, so the order between their lines is not fixed. Sorting the
  // outputs into three lists checks the order within each one.
  std::vector<SupervisorOutput> fromStdout, fromStderr, end;
  for (const auto& output : outputs) {
    std::string text = diagnosticText(output);
    if (std::holds_alternative<SupervisorOutput::ProtocolError>(output.value) || text.rfind("out: ", 0) == 0)
      fromStdout.push_back(output);
    else if (text.rfind("exited: ", 0) == 0 || text.rfind("final: ", 0) == 0 ||
             std::holds_alternative<SupervisorOutput::Exited>(output.value))
      end.push_back(output);
    else
      fromStderr.push_back(output);
  }
  // The carriage return of "one" is gone. The 150 bytes exceed the limit of 100 and become an
  // error that carries the full count, and "three" shows that framing picks up again after the
  // next newline.
  EXPECT_EQ(fromStdout, (std::vector<SupervisorOutput>{
                            {SupervisorOutput::Diagnostic{"out: one"}},
                            {SupervisorOutput::Diagnostic{"out: two"}},
                            {SupervisorOutput::ProtocolError{"lineTooLong(byteCount: 150)"}},
                            {SupervisorOutput::Diagnostic{"out: three"}},
                            {SupervisorOutput::ProtocolError{"truncatedLine"}},
                        }));
  // The 80 bytes exceed the limit of 50, so the configured text stands in for them. The byte 0377
  // can't occur in UTF-8 and becomes U+FFFD. "err cut" has no newline and leaves no trace,
  // although reportCutOffLine is set.
  EXPECT_EQ(fromStderr, (std::vector<SupervisorOutput>{
                            {SupervisorOutput::Diagnostic{"err one"}},
                            {SupervisorOutput::Diagnostic{"an over-long test line was dropped"}},
                            {SupervisorOutput::Diagnostic{"\uFFFDbad"}},
                        }));
  // The hooks come once each, the final outputs right before exited.
  ASSERT_EQ(end.size(), 3u);
  EXPECT_EQ(diagnosticText(end[0]), "exited: 6");
  EXPECT_EQ(diagnosticText(end[1]), "final: 6");
  EXPECT_EQ(end[2], (SupervisorOutput{SupervisorOutput::Exited{6}}));
  EXPECT_EQ(outputs.back(), end[2]);
  EXPECT_EQ(diagnosticText(outputs[outputs.size() - 2]), "final: 6");
}

TEST_F(SupervisedProcessTest, CutOffLastLineIsDroppedUnlessAsked) {
  run(shell("printf 'whole\\ncut'"));
  ASSERT_TRUE(recorder_.waitForExited(10s));
  process_.reset();
  // The reaping hook may come before or after the line; the end comes last.
  auto texts = diagnostics();
  // These are "out: whole", "exited: 0", "final: 0" and the empty text of exited itself; a report
  // of "cut" would make five.
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "out: whole"), 1);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "exited: 0"), 1);
  EXPECT_EQ(texts[2], "final: 0");
  EXPECT_EQ(recorder_.outputs().back(), (SupervisorOutput{SupervisorOutput::Exited{0}}));
}

TEST_F(SupervisedProcessTest, ExitedWaitsForOutputOfAChildThatEndsWithinTheDrain) {
  // The subshell in the background inherits standard output and keeps it open for 0.3 s after the
  // shell has ended. An exited sent as soon as the shell is reaped would lose "late".
  run(shell("(sleep 0.3; echo late) & exit 0"));
  ASSERT_TRUE(recorder_.waitForExited(10s));
  process_.reset();
  auto texts = diagnostics();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0], "exited: 0") << "the process ended first";
  EXPECT_EQ(texts[1], "out: late") << "its child's line still came before exited";
}

TEST_F(SupervisedProcessTest, StatusIsTheExitCodeOr128PlusTheSignal) {
  struct Case {
    const char* script;
    std::int32_t status;
  };
  // A signal's number is added to 128: SIGTERM is 15 and gives 143, SIGKILL is 9 and gives 137,
  // SIGSEGV is 11 and gives 139. A plain exit code passes through unchanged, up to its largest
  // value of 255.
  for (const Case& c : {Case{"exit 0", 0}, Case{"exit 255", 255}, Case{"kill -TERM $$", 143},
                        Case{"kill -KILL $$", 137}, Case{"kill -SEGV $$", 139}}) {
    SCOPED_TRACE(c.script);
    OutputRecorder recorder;
    SupervisedProcess::Configuration configuration = shell(c.script);
    // Runs without hooks, so exited is the sole output expected. The recorder is declared before
    // the process and therefore outlives it in each round.
    SupervisedProcess process(context_.executor(), configuration, {}, recorder.handler());
    process.start();
    ASSERT_TRUE(recorder.waitForExited(10s));
    EXPECT_EQ(recorder.outputs(), (std::vector<SupervisorOutput>{{SupervisorOutput::Exited{c.status}}}));
    EXPECT_EQ(process.status(), c.status);
  }
}

TEST_F(SupervisedProcessTest, PidIsKnownFromTheSpawnOn) {
  make(shell("exit 0"));
  EXPECT_EQ(process_->pid(), std::nullopt);
  process_->start();
  ASSERT_TRUE(process_->pid());
  EXPECT_GT(*process_->pid(), 0);
  // A second start() is refused, and the wait below shows that the refusal leaves the first run
  // undisturbed.
  EXPECT_THROW(process_->start(), std::logic_error);
  ASSERT_TRUE(recorder_.waitForExited(10s));
}

TEST_F(SupervisedProcessTest, SpawnFailureThrowsTheRunnersErrorAndDeliversNothing) {
  auto c = shell("");
  c.spawn.executable = "/nonexistent/tovik-oc-bridge";
  make(std::move(c));
  try {
    // The missing executable is reported by start() itself, as an exception with the errno of the
    // failed spawn, and not later through an output.
    process_->start();
    FAIL() << "started";
  } catch (const BridgeRunner::RunError& e) {
    EXPECT_EQ(e, BridgeRunner::RunError::spawnFailed(ENOENT));
    EXPECT_STREQ(e.what(), "cannot start the bridge: No such file or directory");
  }
  EXPECT_EQ(process_->pid(), std::nullopt);
  // There is no child whose end could complete this stop, so the completion must come without one.
  process_->stop(stops_.next());
  EXPECT_TRUE(stops_.waitFor(1, 10s)) << "a stop without a process completes at once";
  process_.reset();
  EXPECT_TRUE(recorder_.outputs().empty());
}

TEST_F(SupervisedProcessTest, InputIsWrittenInOrderAndClosedAfterTheQueuedBytes) {
  // cat sends its input back and ends at end of file. Its lines thus show what was written and in
  // which order, and its exit shows that the input was closed.
  run(shell("cat"));
  process_->write("first\n");
  process_->write(std::string(300000, 'z') + "\n");  // more than the socket holds at once
  process_->write("last\n");
  process_->closeInput();
  process_->write("dropped after the close\n");
  ASSERT_TRUE(recorder_.waitForExited(10s));
  process_.reset();
  // Without the reaping hook, whose place among the lines is not fixed.
  std::vector<SupervisorOutput> outputs;
  for (const auto& output : recorder_.outputs())
    if (diagnosticText(output) != "exited: 0") outputs.push_back(output);
  // "first", the refused long line, "last", "final: 0" and exited. The write after closeInput()
  // would make a sixth. The count of 300000 in the error shows that the long line went through in
  // full although it took several writes.
  ASSERT_EQ(outputs.size(), 5u);
  EXPECT_EQ(diagnosticText(outputs[0]), "out: first");
  EXPECT_EQ(outputs[1], (SupervisorOutput{SupervisorOutput::ProtocolError{"lineTooLong(byteCount: 300000)"}}));
  EXPECT_EQ(diagnosticText(outputs[2]), "out: last");
  EXPECT_EQ(outputs.back(), (SupervisorOutput{SupervisorOutput::Exited{0}}));
}

TEST_F(SupervisedProcessTest, WritesToAnEngineThatClosedItsInputOrEndedRaiseNoSignal) {
  struct sigaction defaultAction {}, old {};
  defaultAction.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &defaultAction, &old);  // a SIGPIPE would end this test program
  run(shell("exec 0<&-; echo closed; read never 2>/dev/null; sleep 0.5; exit 4"));
  // These writes race with the shell closing its input, so some may still find it open. In either
  // case the run has to end normally with status 4.
  for (int i = 0; i < 20; ++i) process_->write("a line nobody reads\n");
  ASSERT_TRUE(recorder_.waitForExited(10s));
  // By now the process has been reaped. Neither this write nor the stop after it may add an output
  // behind exited, which the check of the last output confirms.
  process_->write("after the end\n");
  process_->stop(stops_.next());
  EXPECT_TRUE(stops_.waitFor(1, 10s));
  process_.reset();
  EXPECT_EQ(recorder_.outputs().back(), (SupervisorOutput{SupervisorOutput::Exited{4}}));
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(SupervisedProcessTest, StagedStopTakesItsStepsInOrderAtTheirTimes) {
  // The shell notes SIGTERM and goes on; only the group's SIGKILL ends it
  // (and the sleep it runs, which SIGTERM of the process alone never reaches).
  auto c = shell("trap 'echo term' TERM; echo ready; while :; do sleep 0.05; done");
  // The command runs at 0 ms, SIGTERM follows after the grace of 300 ms and SIGKILL after another
  // 300 ms, so about 600 ms after the stop began. The last 2 s are how long the stop then waits
  // for the end.
  c.stopPlan = Plan::commandThenSignals([this] { stamp("command"); }, 300ms, 300ms, 2s);
  run(std::move(c));
  while (!stamped("line")) std::this_thread::sleep_for(5ms);  // "ready": the trap is set
  Clock::time_point asked = Clock::now();
  process_->stop([this] { stamp("done"); });
  ASSERT_TRUE(recorder_.waitForExited(10s));
  while (!stamped("done")) std::this_thread::sleep_for(5ms);
  Clock::time_point exitedAt = Clock::now();
  process_.reset();

  auto texts = diagnostics();
  auto term = std::find(texts.begin(), texts.end(), "out: term");
  ASSERT_NE(term, texts.end()) << "SIGTERM reached the process";
  // 137 is 128 + 9: SIGKILL ended the shell, as its trap had caught the SIGTERM.
  EXPECT_EQ(recorder_.outputs().back(), (SupervisorOutput{SupervisorOutput::Exited{137}}));
  ASSERT_TRUE(stamped("command"));
  EXPECT_EQ(stampCount("command"), 1);
  // The bound lies below the grace of 300 ms, so a command sent only with the SIGTERM step would
  // fail here.
  EXPECT_LT(*stamped("command") - asked, 250ms) << "the stop command goes first, at once";
  EXPECT_GE(exitedAt - *stamped("command"), 600ms) << "SIGKILL only after grace and kill wait";
}

TEST_F(SupervisedProcessTest, EngineThatLeftItsProcessGroupIsStillKilled) {
  // It ignores SIGTERM and moves into the group of a child of its own, so
  // SIGKILL of its first group reaches nobody; the stop must still end it.
  SupervisedProcess::Configuration c;
  // The child first makes a group of its own. After 0.2 s, time enough for that, the engine joins
  // this group and prints its number, which tells the test that the move is done.
  c.spawn = {"/usr/bin/perl",
             {"-e",
              "$SIG{TERM} = 'IGNORE'; $| = 1; my $k = fork();"
              "if (!$k) { setpgrp(0, 0); sleep 10; exit 0 }"
              "select(undef, undef, undef, 0.2); setpgrp(0, $k) or die; print \"$k\\n\"; sleep 30"},
             ChildProcess::defaultEnvironment()};
  c.spawn.output = SpawnRequest::Output::pipe;
  c.stopPlan = Plan::signals(200ms, 2s);
  run(std::move(c));
  while (!stamped("line")) std::this_thread::sleep_for(5ms);  // it has moved
  std::string line = diagnostics().front();
  // The line reads like "out: 1234", so the number starts after the first space.
  pid_t other = std::stoi(line.substr(line.find(' ') + 1));
  process_->stop(stops_.next());
  ASSERT_TRUE(recorder_.waitForExited(10s));
  EXPECT_EQ(recorder_.outputs().back(), (SupervisorOutput{SupervisorOutput::Exited{137}}));
  // The engine is dead, but its child still sleeps in the other group and would stay for the rest
  // of its 10 s.
  kill(-other, SIGKILL);
}

TEST_F(SupervisedProcessTest, SignalsOnlyStopEndsAPoliteEngineAtOnce) {
  // exec puts sleep in the shell's place, so SIGTERM reaches a program that keeps the default
  // action and dies of it, giving 128 + 15 = 143.
  auto c = shell("exec sleep 30");
  c.stopPlan = Plan::signals(5s, 5s);
  run(std::move(c));
  auto asked = Clock::now();
  process_->stop(stops_.next());
  ASSERT_TRUE(stops_.waitFor(1, 10s));
  EXPECT_LT(Clock::now() - asked, 4s) << "SIGTERM at once, not the group's SIGKILL 5 s later";
  ASSERT_TRUE(recorder_.waitForExited(10s));
  EXPECT_EQ(recorder_.outputs().back(), (SupervisorOutput{SupervisorOutput::Exited{143}}));
}

TEST_F(SupervisedProcessTest, TerminateBeginsTheStopOnceWithoutAWaiter) {
  auto c = shell("trap 'echo term' TERM; echo ready; while :; do sleep 0.05; done");
  c.stopPlan = Plan::signals(400ms, 1s);
  run(std::move(c));
  while (!stamped("line")) std::this_thread::sleep_for(5ms);
  process_->terminate();
  // The stop is already under way, so this call must not send a second SIGTERM, which the trap
  // would print as another "term".
  process_->terminate();
  ASSERT_TRUE(recorder_.waitForExited(10s));
  process_.reset();
  auto texts = diagnostics();
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "out: term"), 1) << "one SIGTERM for both calls";
  EXPECT_EQ(recorder_.outputs().back(), (SupervisorOutput{SupervisorOutput::Exited{137}}));
}

TEST_F(SupervisedProcessTest, StopThatGivesUpCompletesAndTheNextStopRunsTheStepsAgain) {
  auto c = shell("exec sleep 30");
  // A plan without any signal: the child never learns of the stop, so the steps run out and the
  // stop ends after finalWait with the engine still alive.
  c.stopPlan.steps = {{0ms, SupervisedProcess::StopStep::Action::command, [this] { stamp("command"); }}};
  c.stopPlan.finalWait = 100ms;
  run(std::move(c));
  process_->stop(stops_.next());
  ASSERT_TRUE(stops_.waitFor(1, 10s)) << "the last wait is over: the stop gives up";
  EXPECT_EQ(process_->status(), std::nullopt);
  // The first stop is over, so this one starts from the first step again, and the command is
  // stamped a second time.
  process_->stop(stops_.next());
  ASSERT_TRUE(stops_.waitFor(2, 10s));
  EXPECT_EQ(stampCount("command"), 2);
  kill(*process_->pid(), SIGKILL);  // our own child, not yet reaped
  ASSERT_TRUE(recorder_.waitForExited(10s));
}

TEST_F(SupervisedProcessTest, NothingIsDeliveredOnceTheOwnerLetsGo) {
  run(shell("echo one; sleep 0.3; echo two; exec sleep 30"));
  while (!stamped("line")) std::this_thread::sleep_for(5ms);
  pid_t pid = *process_->pid();
  process_.reset();
  // Counted after letting go: what was delivered before that is allowed, and just an increase from
  // here on would be wrong.
  auto seen = recorder_.outputs().size();
  std::this_thread::sleep_for(500ms);  // "two" would have come by now
  EXPECT_EQ(recorder_.outputs().size(), seen);
  EXPECT_EQ(kill(pid, 0), 0) << "the engine is left running for crash recovery";
  kill(-pid, SIGKILL);  // and reap it here, as nothing else will
  siginfo_t info{};
  waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED);
}

TEST_F(SupervisedProcessTest, OwnerMayLetGoFromInsideItsOwnOutputHandler) {
  std::mutex lock;
  std::condition_variable released;
  bool done = false;
  SupervisedProcess::Configuration c = shell("exit 2");
  process_ = std::make_unique<SupervisedProcess>(
      context_.executor(), c, SupervisedProcess::Handlers{},
      [&](SupervisorOutput output) {
        if (!std::holds_alternative<SupervisorOutput::Exited>(output.value)) return;
        // Destroys the process from within a call that it is making itself. If the destructor
        // waited for running handlers, this one included, it would never return and the wait below
        // would time out.
        process_.reset();  // the service drops a finished tunnel
        std::lock_guard guard(lock);
        done = true;
        // Notified with the lock held, so the test can't leave its wait and destroy the condition
        // variable before this call is done.
        released.notify_all();
      });
  process_->start();
  std::unique_lock guard(lock);
  EXPECT_TRUE(released.wait_for(guard, 10s, [&] { return done; }));
}

}  // namespace
}  // namespace tovik::testing
