// Three ways the coordinator's flows could step on each other, each shown
// with a fake helper and the manual clock: an old sign-in that ends after a
// newer connect, two reconciliations at once, and a declined helper
// question while the start is still awaited.
#include "TovikVPN/coordinator/tests/CoordinatorTestKit.hpp"

namespace tovik::testing {
namespace {

using C = Coordinator;

// Disconnect cancels the sign-in without waiting for it; a connect right
// after it starts the next connection while the old sign-in task still runs.
// When the old task ends, it leaves the new connection alone: its phase, its
// fields and its handle.
TEST_F(CoordinatorTest, AnOldSignInThatEndsAfterANewerConnectLeavesTheNewConnectionAlone) {
  const struct {
    const char* name;
    FakeEngine::Step oldEngine;
  } cases[] = {
      {"the old engine ends cancelled", holdStep()},
      {"the old engine ignores the cancel and returns a session", holdIgnoringCancelStep()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Profile old = globalProtectProfile();
    Profile newer = globalProtectProfile();
    putProfile(old);
    putProfile(newer);
    openconnect.rearm();
    openconnect.planNext({.steps = {c.oldEngine}});
    openconnect.planNext({.steps = {askStep(passwordForm("newer"))}});
    const auto endingsBefore = openconnect.endings().size();
    const auto startsBefore = helper.startRequests.size();
    const auto signInsBefore = openconnect.requests().size();

    coordinator().connect(old);
    ASSERT_TRUE(until([&] { return openconnect.requests().size() == signInsBefore + 1; }));
    coordinator().disconnect();
    coordinator().connect(newer);
    ASSERT_EQ(phase(), C::Phase(C::SigningIn{}));
    ASSERT_TRUE(until([&] { return coordinator().challenge().has_value(); }));
    EXPECT_EQ(coordinator().challenge()->id, "newer");

    // The old sign-in ends now.
    openconnect.release();
    ASSERT_TRUE(until([&] { return openconnect.endings().size() == endingsBefore + 1; }));
    main.runPending();
    EXPECT_EQ(phase(), C::Phase(C::SigningIn{}));
    EXPECT_EQ(coordinator().profileID(), newer.id);
    EXPECT_EQ(helper.startRequests.size(), startsBefore);

    // The newer connection still has its handle: Disconnect cancels it, and
    // its answer takes it on to the helper.
    coordinator().answer(submitted(*coordinator().challenge()));
    ASSERT_TRUE(until([&] { return helper.startRequests.size() == startsBefore + 1; }));
    const UUID session = helper.startRequests.back().sessionID;
    EXPECT_EQ(helper.startRequests.back().profileID, newer.id);
    EXPECT_EQ(phase(), C::Phase(C::Connecting{Stage::resolve}));
    helper.push(stageEvent(nextSeq(), session, Stage::connected));
    ASSERT_TRUE(untilPhase(C::Connected{}));
    coordinator().disconnect();
    EXPECT_EQ(phase(), C::Phase(C::Disconnecting{}));
    ASSERT_TRUE(until([&] { return !helper.stopped.empty() && helper.stopped.back() == session; }));
    helper.push(endedEvent(nextSeq(), session));
    ASSERT_TRUE(untilPhase(C::Idle{}));
  }
}

// The interruption listener's reconcile restarts a tunnel the restarted
// helper lost; a second reconcile meanwhile (the launch, a failed stop, a
// second interruption) must not find the tunnel missing and the request
// put aside, and end the connection as lost while away.
TEST_F(CoordinatorTest, ASecondReconcileWaitsForTheFirstInsteadOfEndingTheRestart) {
  Profile profile = ipsecProfile();
  putProfile(profile);
  const UUID session = connectUntilConnected(profile);
  const auto startsBefore = helper.startRequests.size();

  // The helper was restarted and lost the tunnel.
  helper.tunnel.reset();
  helper.starts.hold = true;
  helper.interrupt();
  main.runPending();
  main.advance(C::interruptionDelay);
  ASSERT_TRUE(until([&] { return helper.starts.held.size() == 1; }));
  EXPECT_EQ(phase(), C::Phase(C::Connecting{Stage::resolve}));
  EXPECT_TRUE(logger.has("default: restarting session " + session.uuidString() + " after losing the helper"));

  bool secondDone = false;
  MainJob second(coordinator().reconcile(), [&](std::exception_ptr) { secondDone = true; });
  second.start();
  main.runPending();
  EXPECT_FALSE(secondDone);
  EXPECT_EQ(helper.currentCalls, 1);
  EXPECT_EQ(phase(), C::Phase(C::Connecting{Stage::resolve}));

  helper.starts.release(FakeHelper::status(helper.startRequests.back()));
  ASSERT_TRUE(until([&] { return secondDone; }));
  EXPECT_EQ(phase(), C::Phase(C::Connecting{Stage::resolve}));
  EXPECT_EQ(helper.startRequests.size(), startsBefore + 1);
  EXPECT_EQ(helper.startRequests.back(), helper.startRequests[startsBefore - 1]);
  EXPECT_EQ(recorded("failed at -: the tunnel ended while Tovik VPN was away"), nullptr);

  // The restarted tunnel comes up with the same session, and the kept
  // request still serves a later restart.
  helper.push(stageEvent(1, session, Stage::connected));
  ASSERT_TRUE(untilPhase(C::Connected{}));
  helper.starts.hold = false;
  helper.push(endedEvent(2, session, ConnectionError(Stage::tunnel, Code::engineCrashed, "killed")));
  ASSERT_TRUE(untilPhase(C::Connecting{Stage::resolve}));
  EXPECT_EQ(helper.startRequests.size(), startsBefore + 2);
}

// The helper relays a question while the sign-in task still awaits the
// start. Declining it leaves the start's own failure to show.
TEST_F(CoordinatorTest, ADeclinedHelperQuestionDoesNotHideTheStartsOwnFailure) {
  Profile profile = openvpnProfile();
  putProfile(profile);
  helper.starts.hold = true;
  coordinator().connect(profile);
  ASSERT_TRUE(until([&] { return helper.starts.held.size() == 1; }));
  const UUID session = helper.startRequests.back().sessionID;

  helper.push(challengeEvent(1, session, TunnelChallenge{"cr-1", TunnelChallenge::Kind::keyPassword, std::nullopt, false}));
  ASSERT_TRUE(until([&] { return coordinator().challenge().has_value(); }));
  coordinator().answer(std::nullopt);
  ASSERT_TRUE(until([&] { return helper.challengeAnswers.size() == 1; }));
  EXPECT_EQ(helper.challengeAnswers.back(), (TunnelChallengeAnswer{session, "cr-1", std::nullopt}));

  helper.starts.release(helperFailure("engine_unavailable", "cannot start the engine: openvpn is missing"));
  const ConnectionError shown(std::nullopt, Code::internal, "cannot start the engine: openvpn is missing");
  EXPECT_EQ(phase(), C::Phase(C::Failed{shown}));
  EXPECT_NE(recorded("failed at -: cannot start the engine: openvpn is missing"), nullptr);
  finishCoordinator();
  EXPECT_EQ(counted(), std::vector<std::string>{"failed openvpn openvpn - internal"});
}

}  // namespace
}  // namespace tovik::testing
