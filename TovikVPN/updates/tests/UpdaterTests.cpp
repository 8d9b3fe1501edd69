// The updater's states over a fake update framework and a fake connection:
// inert without a feed; the controller made, named and started with one;
// the automatic-check flag as the framework keeps it; a relaunch held back
// until the connection is idle; and the framework's other questions.
#include <gtest/gtest.h>

#include <vector>

#include "TovikVPN/updates/Updater.hpp"
#include "tests/support/ManualExecutor.hpp"

namespace tovik {
namespace {

// Writes into the fixture's list, which the application's activation also uses, so one vector
// shows the order of calls across both.
struct FakeFramework : UpdateFramework {
  explicit FakeFramework(std::vector<std::string>& calls) : calls(calls) {}
  std::string name() const override { return "FakeUpdates"; }
  void setUserAgent(const std::string& userAgent) override { calls.push_back("user agent " + userAgent); }
  void start() override { calls.push_back("start"); }
  bool automaticallyChecks() const override { return checks; }
  void setAutomaticallyChecks(bool on) override {
    // With `acceptsChecks` off the request is silently ignored, like a framework that keeps its
    // own setting. The updater can notice this only by reading the flag back.
    if (acceptsChecks) checks = on;
  }
  void checkForUpdates() override { calls.push_back("check"); }

  std::vector<std::string>& calls;
  bool checks = true;
  bool acceptsChecks = true;
};

enum class Phase { idle, signingIn, connecting, connected, disconnecting, failed };

struct FakeConnection : Updater::Connection {
  bool isIdle() const override { return phase == Phase::idle; }
  void observeNextPhaseChange(std::function<void()> changed) override { observers.push_back(std::move(changed)); }
  // Tells observers only of a real change. Tests that assign `phase` directly set the scene
  // without waking anybody.
  void become(Phase next) {
    if (next == phase) return;
    phase = next;
    // The list is detached before the calls: each observer is told once, and one that registers
    // again during its call waits for the next change instead of growing the vector being walked.
    auto told = std::exchange(observers, {});
    for (auto& observer : told) observer();
  }
  Phase phase = Phase::idle;
  std::vector<std::function<void()>> observers;
};

class UpdaterTest : public ::testing::Test {
 protected:
  ManualExecutor main;
  FakeConnection connection;
  std::vector<std::string> calls;  // what the framework and the application were asked, in order
  std::vector<std::string> logged;
  // Owned by the updater, so valid only as long as the updater made last is alive.
  FakeFramework* framework = nullptr;
  // Updater inherits the delegate interface privately, so a test cannot convert an updater to it.
  // The factory receives the reference and stores its address here.
  std::optional<UpdateFrameworkDelegate*> delegate;
  std::vector<Updater::Change> changes;

  std::unique_ptr<Updater> make(std::optional<std::string> feed, std::optional<std::string> version = "1.2.3",
                                bool haveFramework = true) {
    // Stays empty without a framework, which is how the updater recognises such a build.
    UpdateFrameworkFactory factory;
    if (haveFramework)
      factory = [this](const std::string& feed, UpdateFrameworkDelegate& d) {
        calls.push_back("make for " + feed);
        auto made = std::make_unique<FakeFramework>(calls);
        framework = made.get();
        delegate = &d;
        return made;
      };
    auto updater = std::make_unique<Updater>(
        std::move(feed), std::move(version),
        Updater::Environment{connection, main, [this](LogLevel, const std::string& line) { logged.push_back(line); },
                             [this] { calls.push_back("activate"); }, factory});
    // Added after construction, so the first reading of the automatic-check flag does not show up
    // in `changes`.
    updater->addObserver([this](Updater::Change change) { changes.push_back(change); });
    return updater;
  }

  // The framework's relaunch functions, each counting its calls.
  std::function<void()> relaunch(int& count) {
    return [&count] { ++count; };
  }
};

TEST_F(UpdaterTest, WithoutAFeedOrAFrameworkStaysInert) {
  struct Case {
    const char* name;
    std::optional<std::string> feed;
    bool haveFramework;
  };
  // An empty feed counts as a missing one. In each case the factory is not called, so bringing the
  // application to the front is the only entry in the list.
  for (const auto& c : {Case{"no feed key", std::nullopt, true}, Case{"an empty feed", "", true},
                        Case{"no framework in this build", "https://updates.tovik.example/apt", false}}) {
    calls.clear();
    auto updater = make(c.feed, "1.2.3", c.haveFramework);
    EXPECT_FALSE(updater->hasController()) << c.name;
    updater->checkForUpdates();
    updater->setAutomaticallyChecks(true);
    EXPECT_FALSE(updater->automaticallyChecks()) << c.name;
    EXPECT_EQ(calls, std::vector<std::string>{"activate"}) << c.name;
    EXPECT_FALSE(updater->updateWaiting() || updater->readyToInstall()) << c.name;
  }
  // Switching the checks on without a controller leaves the flag false, and false to false is not
  // told.
  EXPECT_TRUE(changes.empty());
}

TEST_F(UpdaterTest, MakesNamesAndStartsTheControllerForAFeed) {
  auto updater = make("https://updates.tovik.example/apt");
  EXPECT_TRUE(updater->hasController());
  // The exact order matters: the user agent has to be in place before start, which may send the
  // first request.
  EXPECT_EQ(calls, (std::vector<std::string>{"make for https://updates.tovik.example/apt",
                                             "user agent Tovik VPN/1.2.3 FakeUpdates", "start"}));
  EXPECT_TRUE(updater->automaticallyChecks());  // as the framework keeps it
  updater->checkForUpdates();
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), (std::vector<std::string>{"activate", "check"}));

  calls.clear();
  auto unversioned = make("feed", std::nullopt);
  // Entry 0 is the factory call, entry 1 the user agent, with "?" for the missing version.
  EXPECT_EQ(calls.at(1), "user agent Tovik VPN/? FakeUpdates");
}

TEST_F(UpdaterTest, ShowsTheAutomaticCheckFlagTheFrameworkKeeps) {
  auto updater = make("feed");
  updater->setAutomaticallyChecks(false);
  EXPECT_FALSE(updater->automaticallyChecks());
  framework->acceptsChecks = false;
  updater->setAutomaticallyChecks(true);  // the framework keeps them off: the toggle shows off again
  EXPECT_FALSE(updater->automaticallyChecks());
  // One change from two calls: the first turns true into false, the second is refused by the
  // framework and leaves false as it was.
  EXPECT_EQ(changes, std::vector<Updater::Change>{Updater::Change::automaticallyChecks});
}

TEST_F(UpdaterTest, HoldsARelaunchBackUntilTheConnectionIsIdle) {
  // A failed connection holds the relaunch back just like a connected one; only idle lets it
  // through.
  for (Phase busy : {Phase::connected, Phase::failed}) {
    connection.phase = busy;
    logged.clear();
    auto updater = make("feed");
    int relaunched = 0;
    EXPECT_TRUE((*delegate)->shouldPostponeRelaunch(relaunch(relaunched)));
    EXPECT_TRUE(updater->readyToInstall());

    // The first wait is used up by this change. The posted retry finds the connection still busy
    // and registers again; without that the change to idle below would go unnoticed.
    connection.become(Phase::disconnecting);  // still not idle
    main.runPending();
    EXPECT_EQ(relaunched, 0);
    EXPECT_TRUE(updater->readyToInstall());

    connection.become(Phase::idle);
    main.runPending();
    EXPECT_EQ(relaunched, 1);
    EXPECT_FALSE(updater->readyToInstall());
    EXPECT_EQ(logged, std::vector<std::string>{"installing the update now that the connection is idle"});

    // A further round through idle finds neither a waiting observer nor a held-back relaunch, so
    // the count stays at 1.
    connection.become(Phase::connecting);
    connection.become(Phase::idle);
    main.runPending();
    EXPECT_EQ(relaunched, 1);
  }
}

TEST_F(UpdaterTest, RelaunchesAtOnceWhenIdleAndOnlyTheNewestHeldBackRelaunch) {
  auto updater = make("feed");
  int first = 0, second = 0;
  EXPECT_FALSE((*delegate)->shouldPostponeRelaunch(relaunch(first)));  // idle: the framework relaunches now
  EXPECT_FALSE(updater->readyToInstall());

  connection.phase = Phase::connected;
  EXPECT_TRUE((*delegate)->shouldPostponeRelaunch(relaunch(first)));
  // Replaces the relaunch held before and adds a second wait. On idle both waits wake: the first
  // runs `second`, the other finds nothing left.
  EXPECT_TRUE((*delegate)->shouldPostponeRelaunch(relaunch(second)));
  connection.become(Phase::idle);
  main.runPending();
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST_F(UpdaterTest, APhaseChangeAfterTheUpdaterIsGoneFindsNothing) {
  connection.phase = Phase::connected;
  auto updater = make("feed");
  int relaunched = 0;
  (*delegate)->shouldPostponeRelaunch(relaunch(relaunched));
  updater.reset();
  // The connection still holds the callback and calls it. The callback posts to the executor,
  // where the weak pointer no longer leads to an updater.
  connection.become(Phase::idle);
  main.runPending();
  EXPECT_EQ(relaunched, 0);
}

TEST_F(UpdaterTest, AnswersTheFrameworksOtherQuestions) {
  auto updater = make("feed");
  UpdateFrameworkDelegate& d = **delegate;
  bool installedNow = false;
  // The installation is left to the framework, so the function passed in is not called; only the
  // ready flag goes up.
  EXPECT_FALSE(d.takesOverInstallOnQuit([&] { installedNow = true; }));
  EXPECT_TRUE(updater->readyToInstall());
  EXPECT_FALSE(installedNow);
  EXPECT_TRUE(d.supportsGentleReminders());
  EXPECT_TRUE(d.shouldShowScheduledUpdate(true));
  EXPECT_FALSE(d.shouldShowScheduledUpdate(false));

  d.willShowUpdate(true);
  EXPECT_FALSE(updater->updateWaiting());
  d.willShowUpdate(false);
  // Repeated on purpose: the flag is already up, so this adds no change.
  d.willShowUpdate(false);
  EXPECT_TRUE(updater->updateWaiting());
  d.didGiveUserAttention();
  EXPECT_FALSE(updater->updateWaiting());
  d.willShowUpdate(false);
  d.willFinishUpdateSession();
  EXPECT_FALSE(updater->updateWaiting());
  using C = Updater::Change;
  // One change for the install on quit, then up, down by attention, up again, and down by the
  // session's end: 1 + 4 = 5.
  EXPECT_EQ(changes, (std::vector<C>{C::readyToInstall, C::updateWaiting, C::updateWaiting, C::updateWaiting,
                                     C::updateWaiting}));
}

}  // namespace
}  // namespace tovik
