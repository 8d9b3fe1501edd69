// The helper status model driven through every state change with a scripted
// registration, a scripted helper client, a real embedded helper file in a
// temporary bundle and the manual executor's virtual clock.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "TovikVPN/status/HelperStatus.hpp"
#include "helper-protocol/CodeSigningRequirement.hpp"
#include "tests/support/ManualExecutor.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Status = HelperRegistration::Status;
using State = HelperStatus::State;

// A plain runtime_error rather than a HelperFailure or HelperRegistrationError. Its text is what
// the tests below look for in the log, in the unavailable state and in the engine's failure.
std::exception_ptr transportError() { return std::make_exception_ptr(std::runtime_error("the helper went away")); }

// Nothing in this fake reaches systemd: each status reading takes the next
// scripted value (the last one repeats), and every answer comes later on the
// main thread as the real registration's do.
class ScriptedRegistration : public HelperRegistration {
 public:
  // The base class gets placeholder arguments because the three methods that matter here are
  // overridden. The commands object passed on fails the test if anything still runs a command
  // through it.
  ScriptedRegistration(MainExecutor& main, ServiceCommands& none) : HelperRegistration("x", "/", none), main_(main) {}
  void status(Completion<Status> done) const override {
    Status s = statuses.front();
    // The last value stays in the queue, so front() has something to read however often a check
    // polls. A test that replaces the script must leave at least one value in it.
    if (statuses.size() > 1) statuses.pop_front();
    ++statusReads;
    // The value is captured by copy, because the queue may have moved on by the time the executor
    // runs the answer.
    main_.post([done, s] { done(s); });
  }
  // Registering does not touch the scripted statuses. Whether an attempt "took" is decided by the
  // next status reading alone, so a test can script a registration that succeeds and still leaves
  // the helper notFound.
  void registerHelper(Completion<void> done) const override {
    ++registrations;
    // Copied at the time of the call, so a test that changes registerError later does not alter an
    // answer already on its way. A null pointer gives the successful outcome.
    auto error = registerError;
    main_.post([done, error] { done(error ? Outcome<void>(error) : Outcome<void>()); });
  }
  void unregister(Completion<void> done) const override {
    ++unregistrations;
    auto error = unregisterError;
    main_.post([done, error] { done(error ? Outcome<void>(error) : Outcome<void>()); });
  }

  // Mutable, like the counters, because the overridden methods are const.
  mutable std::deque<Status> statuses{Status::enabled};
  std::exception_ptr registerError;
  std::exception_ptr unregisterError;
  mutable int statusReads = 0;
  mutable int registrations = 0;
  mutable int unregistrations = 0;

 private:
  MainExecutor& main_;
};

// Adds a failure and leaves the completion uncalled; it exists only to satisfy the registration's
// constructor.
class NoCommands : public ServiceCommands {
  void run(std::vector<std::string>, Completion<Result>) override { ADD_FAILURE() << "no command expected"; }
};

class ScriptedClient : public HelperStatus::Client {
 public:
  explicit ScriptedClient(MainExecutor& main) : main_(main) {}
  void hello(Completion<HelperHello> done) override {
    // A failed ASSERT returns from this function, so `done` is not called and the call is not
    // counted. A check with too few scripted greetings therefore also fails to end, and check()
    // reports it after its last clock step.
    ASSERT_FALSE(hellos.empty()) << "unexpected hello";
    auto next = hellos.front();
    hellos.pop_front();
    ++helloCalls;
    main_.post([done, next] { done(next); });
  }
  void engineInfo(Completion<EngineInfo> done) override {
    ++engineCalls;
    auto next = engine;
    main_.post([done, next] { done(next); });
  }
  void invalidate() override { ++invalidations; }

  std::deque<Outcome<HelperHello>> hellos;
  // The log line expected in the first test, "engine 9.01, bridge 0.9, staged staged-1", shows the
  // order of the fields: the bridge version comes first, then the engine version.
  Outcome<EngineInfo> engine = EngineInfo{"0.9", "9.01", {"gp", "fortinet"}, "staged-1"};
  int helloCalls = 0;
  int engineCalls = 0;
  int invalidations = 0;

 private:
  MainExecutor& main_;
};

class HelperStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/tovik-app-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    bundle = pattern;
    fs::create_directories(bundle / "libexec");
    // The stream is a temporary, closed at the end of this statement, so the content is on disk
    // before the next line hashes it.
    std::ofstream(bundle / "libexec/TovikVPNHelper") << "the helper of this build\n";
    // Taken from the file just written, so a greeting that carries this value counts as the same
    // build and any other string as a different one.
    embeddedBuild = CodeSigningRequirement::cdhash(bundle / "libexec/TovikVPNHelper");
    status = std::make_unique<HelperStatus>(client, registration, bundle, main,
                                            [this](LogLevel level, const std::string& line) {
                                              log.push_back((level == LogLevel::error ? "E " : "I ") + line);
                                            });
    // The observer reads the state back from the model, so seenStates records what is visible at
    // the moment of the notification. A change of any other kind is counted as an engine change.
    status->addObserver([this](HelperStatus::Change change) {
      if (change == HelperStatus::Change::state)
        seenStates.push_back(HelperStatus::describe(status->state()));
      else
        ++engineChanges;
    });
  }
  void TearDown() override {
    // The model goes first, by hand: `log` and `seenStates` are declared after it and would
    // otherwise be destroyed before it, while its logger and observer still refer to them.
    status.reset();
    fs::remove_all(bundle);
  }

  // `tunnel` has three values: true, false, and empty for a helper that does not say. The defaults
  // describe an idle helper of version 1.0.
  HelperHello greeting(std::string build, std::optional<bool> tunnel = false, std::string version = "1.0") {
    return HelperHello{std::move(version), std::move(build), tunnel};
  }
  // Runs one check to its end, moving the clock as far as it needs.
  void check() {
    bool done = false;
    status->refresh([&] { done = true; });
    // At most 100 steps of 250 ms, 25 s of virtual time, which is well above the 7.75 s that the
    // longest series of registration attempts takes. The loop stops at the first step that finds
    // the check ended.
    for (int i = 0; i < 100 && !done; ++i) main.advance(250ms);
    ASSERT_TRUE(done) << "the check did not end";
  }
  int linesWith(const std::string& text) const {
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
  }
  std::vector<std::string> logWith(const std::string& text) const {
    std::vector<std::string> out;
    for (const auto& l : log)
      if (l.find(text) != std::string::npos) out.push_back(l);
    return out;
  }

  ManualExecutor main;
  NoCommands noCommands;
  ScriptedRegistration registration{main, noCommands};
  ScriptedClient client{main};
  fs::path bundle;
  std::string embeddedBuild;
  std::unique_ptr<HelperStatus> status;
  std::vector<std::string> log;
  std::vector<std::string> seenStates;
  int engineChanges = 0;
};

TEST_F(HelperStatusTest, SameBuildGivesReadyWithEngineAndARepeatedCheckChangesNothing) {
  EXPECT_EQ(status->state(), State(HelperStatus::Checking{}));
  EXPECT_FALSE(status->engine());
  // One greeting for each of the two checks; a third hello would fail in the client.
  client.hellos = {greeting(embeddedBuild), greeting(embeddedBuild)};
  check();
  EXPECT_EQ(status->state(), State(HelperStatus::Ready{greeting(embeddedBuild)}));
  ASSERT_TRUE(status->engine());
  EXPECT_EQ(std::get<EngineInfo>(*status->engine()).stagedBuildID, "staged-1");
  EXPECT_EQ(registration.registrations, 0) << "an enabled helper is not registered again";
  // The status is read before and after the registration step even when nothing has to be
  // registered, hence the "enabled -> enabled" line.
  EXPECT_EQ(logWith("registration"), std::vector<std::string>{"I registration enabled -> enabled"});
  EXPECT_EQ(linesWith("I engine 9.01, bridge 0.9, staged staged-1"), 1);
  // "checking" is missing from the list because the model starts in that state, and entering the
  // state it is already in is not a change.
  EXPECT_EQ(seenStates, std::vector<std::string>{"ready(1.0, build " + embeddedBuild + ", no tunnel)"});
  EXPECT_EQ(engineChanges, 1);

  log.clear();
  check();
  EXPECT_EQ(seenStates.size(), 1u) << "no checking shown over ready, no change told";
  EXPECT_EQ(engineChanges, 1);
  EXPECT_EQ(linesWith("helper state"), 0);
  EXPECT_EQ(client.invalidations, 0);
}

// Approval is up to the user, so trying again would not help: the model must settle on the first
// requiresApproval reading, with no retry timer and no hello.
TEST_F(HelperStatusTest, RequiresApprovalComesWithoutAnyWait) {
  struct Case {
    const char* name;
    std::deque<Status> statuses;
    int registrations;
  };
  const Case cases[] = {
      {"already_waiting", {Status::requiresApproval}, 0},
      {"after_one_attempt", {Status::notRegistered, Status::requiresApproval}, 1},
      {"not_found_then_waiting", {Status::notFound, Status::requiresApproval}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The framework has already run SetUp, so its model and bundle are dropped first. Each case
    // then gets a fresh model in the checking state, while the registration, the client and the
    // clock carry over; that is why the counter is reset by hand.
    TearDown();
    log.clear();
    seenStates.clear();
    registration.registrations = 0;
    registration.statuses = c.statuses;
    SetUp();
    status->refresh();
    // Runs only what is posted and leaves the clock alone, so an implementation that waited before
    // reporting would still be in the checking state on the next line.
    main.runPending();
    EXPECT_EQ(status->state(), State(HelperStatus::RequiresApproval{}));
    EXPECT_EQ(main.elapsed(), 0s);
    EXPECT_EQ(main.pendingTimers(), 0u);
    EXPECT_EQ(registration.registrations, c.registrations);
    EXPECT_EQ(client.helloCalls, 0);
  }
}

TEST_F(HelperStatusTest, ARegistrationThatNeverTakesGivesUpAfterSixAttemptsAnd775Seconds) {
  registration.statuses = {Status::notFound};
  // The error of an attempt is logged at info level and does not end the series; the status read
  // afterwards decides whether to try again.
  registration.registerError = std::make_exception_ptr(
      HelperRegistrationError(HelperRegistrationError::Kind::commandFailed, "registering the helper: dismissed", 126));
  bool done = false;
  status->refresh([&] { done = true; });
  // Six attempts have five waits between them. Doubling from 0.25 s they add up to 0.25 + 0.5 + 1
  // + 2 + 4 = 7.75 s, so one millisecond earlier the sixth attempt has not been made.
  main.advance(7750ms - 1ms);
  EXPECT_FALSE(done);
  EXPECT_EQ(registration.registrations, 5);
  main.advance(1ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(registration.registrations, 6);
  // The state carries a fixed sentence, and the command's own message is found only in the log.
  EXPECT_EQ(status->state(), State(HelperStatus::Unavailable{"The helper could not be registered."}));
  EXPECT_EQ(linesWith("I register: registering the helper: dismissed (code 126)"), 6);
  EXPECT_EQ(linesWith("I registration notFound -> notFound"), 6);
  EXPECT_EQ(seenStates, (std::vector<std::string>{"unavailable(The helper could not be registered.)"}));
}

TEST_F(HelperStatusTest, ARegistrationThatTakesOnTheThirdAttemptWaitsOnlyTheFirstTwoWaits) {
  // Each attempt takes two readings, one before and one after. Six values thus cover three
  // attempts, and only the reading after the third finds the helper enabled. The waits are 0.25 s
  // and 0.5 s, so the check ends at 750 ms.
  registration.statuses = {Status::notRegistered, Status::notRegistered, Status::notRegistered,
                           Status::notRegistered, Status::notRegistered, Status::enabled};
  client.hellos = {greeting(embeddedBuild)};
  bool done = false;
  status->refresh([&] { done = true; });
  main.advance(749ms);
  EXPECT_FALSE(done);
  main.advance(1ms);
  EXPECT_TRUE(done);
  EXPECT_EQ(registration.registrations, 3);
  EXPECT_TRUE(std::holds_alternative<HelperStatus::Ready>(status->state()));
  EXPECT_EQ(logWith("registration").back(), "I registration notRegistered -> enabled");
}

TEST_F(HelperStatusTest, AnotherBuildIsKeptWhileATunnelRuns) {
  // Only one greeting is scripted: a helper that is kept is not greeted a second time. It is still
  // asked for its engine, although its build is not the embedded one.
  client.hellos = {greeting("other-build", true)};
  check();
  EXPECT_EQ(status->state(), State(HelperStatus::Ready{greeting("other-build", true)}));
  EXPECT_EQ(logWith("keeping"), std::vector<std::string>{"I keeping helper other-build while a tunnel runs"});
  EXPECT_EQ(registration.unregistrations, 0);
  EXPECT_EQ(client.invalidations, 0);
  EXPECT_EQ(client.engineCalls, 1);
}

TEST_F(HelperStatusTest, AnotherBuildWithoutATunnelIsReplaced) {
  // A helper that does not say whether a tunnel runs is treated like one that says no. Both rounds
  // use the same model, so the counters are compared with their values at the start of the round.
  for (std::optional<bool> tunnel : {std::optional<bool>(false), std::optional<bool>()}) {
    SCOPED_TRACE(tunnel ? "tunnel_false" : "tunnel_missing");
    // The first greeting comes from the old helper, the second from its replacement; version 1.1
    // tells them apart in the final state.
    client.hellos = {greeting("other-build", tunnel), greeting(embeddedBuild, false, "1.1")};
    int unregistrations = registration.unregistrations;
    int invalidations = client.invalidations;
    check();
    EXPECT_EQ(status->state(), State(HelperStatus::Ready{greeting(embeddedBuild, false, "1.1")}));
    EXPECT_EQ(client.invalidations, invalidations + 1);
    EXPECT_EQ(registration.unregistrations, unregistrations + 1);
    EXPECT_EQ(logWith("re-registering").back(),
              "I running helper other-build is not the embedded " + embeddedBuild + "; re-registering");
  }
}

TEST_F(HelperStatusTest, UnknownBuildsShowAsAQuestionMarkAndAlwaysReRegister) {
  // The model was made while the file was still there, so the "?" expected below shows that the
  // embedded build is read no earlier than the check.
  fs::remove(bundle / "libexec/TovikVPNHelper");
  // Two greetings per check, before and after re-registering. The first one failing is not fatal:
  // it only makes the running build unknown.
  client.hellos = {Outcome<HelperHello>(transportError()), greeting("b1"), greeting("b1"), greeting("b1")};
  check();
  EXPECT_EQ(linesWith("I the running helper does not answer: the helper went away"), 1);
  // Two unknown builds do not count as equal, although both are printed as "?".
  EXPECT_EQ(logWith("re-registering").back(), "I running helper ? is not the embedded ?; re-registering");
  // The greeting after re-registering is accepted without comparing builds again; otherwise an
  // unknown embedded build would keep one check re-registering.
  EXPECT_EQ(status->state(), State(HelperStatus::Ready{greeting("b1")}));
  check();
  EXPECT_EQ(logWith("re-registering").back(), "I running helper b1 is not the embedded ?; re-registering");
  EXPECT_EQ(registration.unregistrations, 2) << "every check re-registers while the build is unknown";
  EXPECT_EQ(client.helloCalls, 4);
}

TEST_F(HelperStatusTest, FailuresWhileReRegisteringEndUnavailableAndKeepTheEngine) {
  client.hellos = {greeting(embeddedBuild)};
  check();
  ASSERT_TRUE(status->engine());
  // A copy taken before the failures, to compare with what the model holds after each of them.
  auto engine = *status->engine();

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"unregister_fails",
       [&] {
         registration.unregisterError = std::make_exception_ptr(HelperRegistrationError(
             HelperRegistrationError::Kind::commandFailed, "unregistering the helper: Not authorized", 127));
         client.hellos = {greeting("other")};
       },
       "unregistering the helper: Not authorized"},
      {"second_hello_fails",
       [&] {
         // The cases share one registration, so the error of the case before has to be cleared for
         // this one to get as far as the second hello.
         registration.unregisterError = nullptr;
         // Unlike a failed first hello, which leads to re-registering, a failure after it ends the
         // check as unavailable with the error's own text.
         client.hellos = {greeting("other"), Outcome<HelperHello>(transportError())};
       },
       "the helper went away"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    check();
    EXPECT_EQ(status->state(), State(HelperStatus::Unavailable{c.message}));
    EXPECT_EQ(logWith("helper check failed").back(), "E helper check failed: " + c.message);
    EXPECT_EQ(*status->engine(), engine) << "nothing clears the engine";
  }
  // From unavailable, the next check shows checking first.
  seenStates.clear();
  client.hellos = {greeting(embeddedBuild)};
  check();
  EXPECT_EQ(seenStates, (std::vector<std::string>{"checking", "ready(1.0, build " + embeddedBuild + ", no tunnel)"}));
}

TEST_F(HelperStatusTest, ReRegistrationThatNeedsApprovalStopsThere) {
  client.hellos = {greeting("other")};
  // The first two readings belong to the normal registration step and let the old helper be
  // greeted. The third comes after it was found to be another build, and stops the check before
  // the second hello and the engine query.
  registration.statuses = {Status::enabled, Status::enabled, Status::requiresApproval};
  check();
  EXPECT_EQ(status->state(), State(HelperStatus::RequiresApproval{}));
  EXPECT_EQ(client.helloCalls, 1);
  EXPECT_EQ(client.engineCalls, 0);
}

// A check whose engine query fails still ends ready. A HelperFailure is kept as it is, while any
// other exception becomes one with the code "xpc" and the exception's text.
TEST_F(HelperStatusTest, EngineFailuresShowInTheEngineOnly) {
  struct Case {
    const char* name;
    Outcome<EngineInfo> reply;
    HelperFailure expected;
    int errorLines;
  };
  const Case cases[] = {
      {"helper_failure",
       Outcome<EngineInfo>(std::make_exception_ptr(
           HelperFailure(HelperFailure::engineNotConfigured, "the helper has no engine configuration"))),
       HelperFailure(HelperFailure::engineNotConfigured, "the helper has no engine configuration"), 1},
      {"transport_error", Outcome<EngineInfo>(transportError()), HelperFailure("xpc", "the helper went away"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    client.engine = c.reply;
    client.hellos = {greeting(embeddedBuild)};
    check();
    EXPECT_TRUE(std::holds_alternative<HelperStatus::Ready>(status->state()));
    ASSERT_TRUE(status->engine());
    EXPECT_EQ(std::get<HelperFailure>(*status->engine()), c.expected);
    // This looks for the first case's message, so the count for the transport error says only that
    // this line does not appear there.
    EXPECT_EQ(linesWith("E engine unavailable: the helper has no engine configuration"), c.errorLines);
  }
}

TEST_F(HelperStatusTest, RefreshesAtOnceShareOneCheck) {
  client.hellos = {greeting(embeddedBuild), greeting(embeddedBuild), greeting(embeddedBuild)};
  int ended = 0;
  status->refresh([&] { ++ended; });
  // Made before the executor has run anything, so it joins the check in progress: both completions
  // are called, after one hello and one pair of status readings.
  status->refresh([&] { ++ended; });
  main.runPending();
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(client.helloCalls, 1);
  EXPECT_EQ(registration.statusReads, 2);

  // The awaitable form, and a waiter that starts the next check at once.
  bool second = false;
  // The closure must be a named variable that outlives the job: a coroutine lambda reads its
  // captures through the closure object, not from its own frame.
  auto twice = [&]() -> MainTask<void> {
    co_await status->refreshed();
    // Reached while the first check is handing out its completions. It must start a new check
    // rather than join the one just ended, which brings the hello count from 1 to 3.
    co_await status->refreshed();
    second = true;
  };
  MainJob job(twice(), [](std::exception_ptr e) { EXPECT_FALSE(e); });
  job.start();
  main.runPending();
  EXPECT_TRUE(second);
  EXPECT_EQ(client.helloCalls, 3);
}

TEST_F(HelperStatusTest, AModelDestroyedMidCheckIgnoresLateAnswers) {
  // registerError is null here, so every registration reports success; the attempts go on only
  // because the status stays notFound.
  registration.statuses = {Status::notFound};
  status->refresh();
  main.advance(1s);  // attempts at 0, 0.25 and 0.75 s
  // The fourth attempt would come at 1.75 s, so the model is destroyed in the middle of a wait.
  EXPECT_EQ(registration.registrations, 3);
  status.reset();
  main.advance(10s);  // the timer and the answers find nobody waiting
  EXPECT_EQ(registration.registrations, 3);
}

TEST_F(HelperStatusTest, ObserversMayLeaveWhileBeingTold) {
  int calls = 0;
  int id = 0;
  // `id` is captured by reference because addObserver returns it only after the lambda has been
  // made. By the time a change is told it has its value.
  id = status->addObserver([&](HelperStatus::Change) {
    ++calls;
    status->removeObserver(id);
  });
  client.hellos = {greeting(embeddedBuild)};
  check();
  // A successful first check tells two changes, one of the state and one of the engine. The
  // observer removed itself during the first and must not get the second.
  EXPECT_EQ(calls, 1);
}

TEST_F(HelperStatusTest, AnObserverRemovedByAnotherIsNotToldAnyMore) {
  // The second observer stands for a view that the first one closes.
  int second = 0;
  int secondID = 0;
  // Added before its victim and so told before it. The removal has to work within the notification
  // already under way, not just from the next one on. The engine change then removes the same id
  // again, which must do no harm.
  status->addObserver([&](HelperStatus::Change) { status->removeObserver(secondID); });
  secondID = status->addObserver([&](HelperStatus::Change) { ++second; });
  client.hellos = {greeting(embeddedBuild)};
  check();
  EXPECT_EQ(second, 0);
}

}  // namespace
}  // namespace tovik
