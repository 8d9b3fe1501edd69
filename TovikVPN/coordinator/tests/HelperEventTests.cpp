// The helper's events with a fake helper and the manual clock: which events
// apply, reconnects, the server-wait hint, engine-crash restarts, backup
// gateways, refused passwords, the ends of a tunnel, stopping, and catching
// up with the helper at launch and after the link was lost.
#include "TovikVPN/coordinator/tests/CoordinatorTestKit.hpp"

namespace tovik::testing {
namespace {

using C = Coordinator;

// The events carry hand-picked numbers instead of nextSeq(), so number and session can be wrong
// one at a time. An event has to pass both checks before it touches the phase or the tunnel
// information.
TEST_F(CoordinatorTest, AppliesOnlyNewerEventsOfTheCurrentSession) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  const UUID session = connectUntilConnected(profile);
  const std::int64_t last = seq;

  // The first event has the right session but the number already applied. The other two have fresh
  // numbers but a foreign session. If the first or second got through, the phase would fall back
  // to connecting at tls; the third would fill in tunnel information.
  helper.push(stageEvent(last, session, Stage::tls));
  helper.push(stageEvent(last + 1, UUID::random(), Stage::tls));
  helper.push(infoEvent(last + 2, UUID::random(), "10.9.9.9"));
  main.runPending();
  EXPECT_EQ(phase(), C::Phase(C::Connected{}));
  EXPECT_FALSE(coordinator().tunnel());

  // Numbers need not be consecutive, only rising.
  helper.push(infoEvent(last + 5, session, "10.0.0.2"));
  helper.push(infoEvent(last + 4, session, "10.0.0.3"));
  main.runPending();
  ASSERT_TRUE(coordinator().tunnel());
  EXPECT_EQ(coordinator().tunnel()->ipv4->address, "10.0.0.2");
}

// A helper that leaves connected and returns within one session is still the same connection to
// the user. The log notes both arrivals, while the start time and the usage count belong to the
// first.
TEST_F(CoordinatorTest, AReconnectOfTheHelperKeepsTheConnectionsStartAndCountsItOnce) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  const UUID session = connectUntilConnected(profile);
  // Read before the clock moves, so that a start time taken anew at the second connected event
  // would differ by at least 30 seconds.
  const Date since = *coordinator().connectedSince();

  main.advance(30s);
  helper.push(stageEvent(nextSeq(), session, Stage::tls));
  // Waiting for the tls phase proves that the connection really left connected. Without it, the
  // second connected event could pass as a repeat of the first.
  ASSERT_TRUE(untilPhase(C::Connecting{Stage::tls}));
  helper.push(stageEvent(nextSeq(), session, Stage::connected));
  ASSERT_TRUE(untilPhase(C::Connected{}));
  EXPECT_EQ(coordinator().connectedSince(), since);
  const auto messages = recordedMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "connected"), 2);
  finishCoordinator();
  EXPECT_EQ(counted(), std::vector<std::string>{"connected globalprotect openconnect - -"});
}

TEST_F(CoordinatorTest, WaitingAtAuthShowsTheServerWaitHintAfterFiveSecondsWithoutNews) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  const UUID session = connectUntilStarted(profile);

  helper.push(stageEvent(nextSeq(), session, Stage::auth));
  ASSERT_TRUE(untilPhase(C::Connecting{Stage::auth}));
  // The clock stops 100 ms short of the limit and then lands exactly on 5000 ms, so both a hint
  // that comes early and one that needs more than five seconds are caught.
  main.advance(4900ms);
  EXPECT_FALSE(coordinator().waitingForServer());
  main.advance(100ms);
  EXPECT_TRUE(coordinator().waitingForServer());
  // The next stage takes the hint away.
  helper.push(stageEvent(nextSeq(), session, Stage::tunnel));
  ASSERT_TRUE(untilPhase(C::Connecting{Stage::tunnel}));
  EXPECT_FALSE(coordinator().waitingForServer());

  // A stage within the five seconds cancels the hint before it shows.
  helper.push(stageEvent(nextSeq(), session, Stage::auth));
  ASSERT_TRUE(untilPhase(C::Connecting{Stage::auth}));
  main.advance(3s);
  helper.push(stageEvent(nextSeq(), session, Stage::config));
  ASSERT_TRUE(untilPhase(C::Connecting{Stage::config}));
  // Thirteen seconds have now passed since the auth stage, well beyond five. A timer left running
  // from auth would have fired at the fifth second and shown the hint during config.
  main.advance(10s);
  EXPECT_FALSE(coordinator().waitingForServer());
}

TEST_F(CoordinatorTest, WhileDisconnectingStagesChangeNothingButTheTunnelInformationDoes) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  const UUID session = connectUntilConnected(profile);
  // The helper's answer to the stop is held back, which keeps the connection disconnecting while
  // the events below arrive.
  helper.stops.hold = true;
  coordinator().disconnect();
  ASSERT_EQ(phase(), C::Phase(C::Disconnecting{}));

  // The list includes connected and disconnect on purpose: neither a late success nor the helper's
  // own report of the teardown may move the phase. Leaving this phase takes the end of the tunnel.
  for (Stage stage : {Stage::tls, Stage::auth, Stage::connected, Stage::disconnect})
    helper.push(stageEvent(nextSeq(), session, stage));
  helper.push(infoEvent(nextSeq(), session, "10.0.0.4"));
  main.runPending();
  EXPECT_EQ(phase(), C::Phase(C::Disconnecting{}));
  ASSERT_TRUE(coordinator().tunnel());
  EXPECT_EQ(coordinator().tunnel()->ipv4->address, "10.0.0.4");

  // An error ending a tunnel that is being stopped is no failure.
  helper.stops.release(true);
  // The same kind of error ends a running tunnel as failed and counts it as dropped when nobody
  // asked for a stop. Here the requested stop wins, so the phase is idle and the usage log keeps
  // its single connected entry.
  helper.push(endedEvent(nextSeq(), session, ConnectionError(Stage::disconnect, Code::serverTerminated)));
  ASSERT_TRUE(untilPhase(C::Idle{}));
  EXPECT_NE(recorded("disconnected"), nullptr);
  finishCoordinator();
  EXPECT_EQ(counted(), std::vector<std::string>{"connected globalprotect openconnect - -"});
}

// The clock is driven through both sides of the 300-second window: a crash 200 s after the first
// restart fails, and one at 301 s restarts. The last part then separates a refused restart from
// one the window forbids.
TEST_F(CoordinatorTest, AnEngineCrashWhileConnectedRestartsTheTunnelOncePerFiveMinutes) {
  Profile profile = ipsecProfile();
  putProfile(profile);
  UUID session = connectUntilConnected(profile);
  // Taken by value, since the restart appends to startRequests and the comparison below needs the
  // earlier request unchanged.
  const TunnelStartRequest original = helper.startRequests.back();

  helper.push(endedEvent(nextSeq(), session, ConnectionError(Stage::tunnel, Code::engineCrashed, "signal 9")));
  ASSERT_TRUE(untilPhase(C::Connecting{Stage::resolve}));
  ASSERT_TRUE(until([&] { return helper.startRequests.size() == 2; }));
  // The whole request is compared, session included. The helper's later events for the restarted
  // tunnel therefore still match the session the coordinator follows.
  EXPECT_EQ(helper.startRequests.back(), original);
  const LogEvent* warning = recorded("the VPN engine stopped (signal 9); connecting again");
  ASSERT_NE(warning, nullptr);
  EXPECT_EQ(warning->level, LogLevel::warning);
  EXPECT_EQ(warning->code, "engine_restarted");
  EXPECT_EQ(warning->session, session);
  // A restart is told to the user as a notice as well as logged, unlike the change to a backup
  // gateway, which leaves the notices empty.
  ASSERT_EQ(coordinator().notices().size(), 1u);
  EXPECT_EQ(coordinator().notices()[0].code, "engine_restarted");
  EXPECT_TRUE(logger.has("default: restarting session " + session.uuidString() + " after the engine crashed"));

  // The same session comes back; a second crash within the window fails.
  helper.push(stageEvent(nextSeq(), session, Stage::connected));
  ASSERT_TRUE(untilPhase(C::Connected{}));
  main.advance(200s);
  helper.push(endedEvent(nextSeq(), session, ConnectionError(Stage::tunnel, Code::engineCrashed, "again")));
  ASSERT_TRUE(untilPhase(C::Failed{ConnectionError(Stage::tunnel, Code::engineCrashed, "again")}));
  EXPECT_EQ(helper.startRequests.size(), 2u);

  // Beyond the window (301 s after the restart began) it restarts again.
  session = connectUntilConnected(profile);
  // Together with the 200 s above this makes 301 s since the first restart. The window is measured
  // from that restart, although a failure and a new connection by the user lie in between.
  main.advance(101s);
  helper.push(endedEvent(nextSeq(), session, ConnectionError(Stage::tunnel, Code::engineCrashed)));
  ASSERT_TRUE(untilPhase(C::Connecting{Stage::resolve}));
  EXPECT_NE(recorded("the VPN engine stopped (no reason given); connecting again"), nullptr);

  // A restart the helper refuses ends the connection as dropped.
  helper.push(stageEvent(nextSeq(), session, Stage::connected));
  ASSERT_TRUE(untilPhase(C::Connected{}));
  // Moves past the window opened by the second restart. Otherwise the crash would fail for that
  // reason, and the helper's refusal would never be reached.
  main.advance(301s);
  helper.starts.answer = [] { return Outcome<TunnelStatus>(helperFailure("engine_unavailable", "no charon")); };
  helper.push(endedEvent(nextSeq(), session, ConnectionError(Stage::tunnel, Code::engineCrashed)));
  // The code stays engine_crashed, because the crash is what ended the tunnel. The refusal
  // supplies the text, and the stage is left empty.
  ASSERT_TRUE(untilPhase(
      C::Failed{ConnectionError(std::nullopt, Code::engineCrashed, "the tunnel could not be restarted: no charon")}));
  finishCoordinator();
  // The two connected entries are the two connections the user made; coming back after a restart
  // adds none. The two drops are the crash inside the window and the refused restart.
  EXPECT_EQ(counted(), (std::vector<std::string>{"connected fortinet strongswan - -", "connected fortinet strongswan - -",
                                                 "dropped fortinet strongswan - engine_crashed",
                                                 "dropped fortinet strongswan - engine_crashed"}));
}

// Each gateway that fails hands over to the next within one session. The user sees one connection
// attempt, and the usage log counts one failure at the very end, not three.
TEST_F(CoordinatorTest, BackupGatewaysAreTriedInTheProfilesOrderOnceEach) {
  Profile profile = ipsecProfile({"b1.example.com", "b2.example.com"});
  putProfile(profile);
  const UUID session = connectUntilStarted(profile);
  const ConnectionError unreachable(Stage::resolve, Code::resolveFailed, "no such host");

  for (const char* next : {"b1.example.com", "b2.example.com"}) {
    SCOPED_TRACE(next);
    // In the first round this is the profile's own gateway, in the second b1.example.com. The log
    // line has to name the gateway that just failed, not the one the profile began with.
    const std::string before = std::get<IPsecStart>(helper.startRequests.back().credentials).gateway;
    // Reaching auth first shows that a stage already reported does not rule out a backup, and it
    // makes the return to resolve below a visible change.
    helper.push(stageEvent(nextSeq(), session, Stage::auth));
    helper.push(endedEvent(nextSeq(), session, unreachable));
    ASSERT_TRUE(until([&] {
      return std::get<IPsecStart>(helper.startRequests.back().credentials).gateway == next;
    }));
    EXPECT_EQ(phase(), C::Phase(C::Connecting{Stage::resolve}));
    EXPECT_EQ(helper.startRequests.back().sessionID, session);
    const LogEvent* switched = recorded(before + " did not answer (resolve_failed); trying " + next);
    ASSERT_NE(switched, nullptr);
    EXPECT_EQ(switched->code, "backup_server");
    EXPECT_EQ(switched->level, LogLevel::warning);
  }
  EXPECT_TRUE(coordinator().notices().empty());

  // Both backups are used up, so this third failure is final. The three starts are the profile's
  // gateway plus one for each backup; the list is not begun again.
  helper.push(endedEvent(nextSeq(), session, unreachable));
  ASSERT_TRUE(untilPhase(C::Failed{unreachable}));
  EXPECT_EQ(helper.startRequests.size(), 3u);
  finishCoordinator();
  EXPECT_EQ(counted(), std::vector<std::string>{"failed fortinet strongswan resolve resolve_failed"});
}

// Moving on needs three things at once: an error that says the gateway could not be reached, a
// stage that places it early, and a profile that runs on the IPsec engine. Each refused case lacks
// exactly one of them.
TEST_F(CoordinatorTest, OnlyAnUnreachableGatewayEarlyOnMovesToABackup) {
  const ConnectionError connectNoStage(std::nullopt, Code::connectFailed, "refused");
  const ConnectionError authFailed(Stage::auth, Code::authFailed, "wrong password");
  const ConnectionError connectAtAuth(Stage::auth, Code::connectFailed, "timed out");
  Profile openconnectWithBackups = globalProtectProfile();
  // The profile is given a backup it must not use. With the same error as the case that moves on,
  // the engine is the deciding difference.
  openconnectWithBackups.ipsec = IPsecOptions{};
  openconnectWithBackups.ipsec->backupGateways = {"b1.example.com"};
  const struct {
    const char* name;
    Profile profile;
    ConnectionError error;
    bool movesOn;
  } cases[] = {
      {"connect_failed without a stage", ipsecProfile({"b1.example.com"}), connectNoStage, false},
      {"auth_failed at auth", ipsecProfile({"b1.example.com"}), authFailed, false},
      {"connect_failed at auth", ipsecProfile({"b1.example.com"}), connectAtAuth, true},
      {"an OpenConnect profile's IPsec options", openconnectWithBackups, connectAtAuth, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putProfile(c.profile);
    const UUID session = connectUntilStarted(c.profile);
    // The fake helper gathers requests over all cases, so each case compares against the count
    // after its own first start.
    const auto starts = helper.startRequests.size();
    helper.push(endedEvent(nextSeq(), session, c.error));
    if (c.movesOn) {
      ASSERT_TRUE(until([&] { return helper.startRequests.size() == starts + 1; }));
      // The case that moved on still has a live session on the backup. It is ended in an orderly
      // way so that the next case does not connect on top of it.
      helper.push(endedEvent(nextSeq(), session));
      ASSERT_TRUE(untilPhase(C::Idle{}));
    } else {
      ASSERT_TRUE(untilPhase(C::Failed{c.error}));
      EXPECT_EQ(helper.startRequests.size(), starts);
    }
  }
}

TEST_F(CoordinatorTest, ABackupGatewayTheHelperRefusesEndsTheConnection) {
  Profile profile = ipsecProfile({"b1.example.com"});
  putProfile(profile);
  const UUID session = connectUntilStarted(profile);
  // Set after the first start was accepted, so that the refusal hits the backup's start alone.
  helper.starts.answer = [] { return Outcome<TunnelStatus>(helperFailure("tunnel_busy", "busy")); };
  helper.push(endedEvent(nextSeq(), session, ConnectionError(Stage::resolve, Code::resolveFailed)));
  // The final error describes the failed switch and replaces the resolve failure that led to it.
  // It has no stage, which is why the usage entry shows a dash and internal instead of resolve and
  // resolve_failed.
  ASSERT_TRUE(
      untilPhase(C::Failed{ConnectionError(std::nullopt, Code::internal, "the backup server could not be tried: busy")}));
  // The session is over: its late events change nothing.
  helper.push(stageEvent(nextSeq(), session, Stage::connected));
  main.runPending();
  EXPECT_TRUE(std::holds_alternative<C::Failed>(phase()));
  finishCoordinator();
  EXPECT_EQ(counted(), std::vector<std::string>{"failed fortinet strongswan - internal"});
}

// Three attempts per profile: the first offers the saved password and is refused, the second shows
// whether it is held back, and the third shows that a successful connection makes it available
// again.
TEST_F(CoordinatorTest, ARefusedSavedPasswordIsNotOfferedAgainUntilTheProfileConnects) {
  Profile ipsec = ipsecProfile();
  ipsec.rememberPassword = true;
  Profile globalProtect = globalProtectProfile();
  globalProtect.rememberPassword = true;
  for (const Profile& profile : {ipsec, globalProtect}) {
    putProfile(profile);
    run(profiles.passwords().save("saved", profile.id));
  }
  // Reads the password from the latest request the engine received, so it has to be called after
  // the connection attempt it is meant to check.
  auto offered = [&](const Profile& profile) {
    FakeEngine& engine = profile.engine() == EngineKind::strongswan ? strongswan : openconnect;
    return engine.requests().back().savedPassword;
  };
  const ConnectionError refused(Stage::auth, Code::authFailed, "bad password");

  for (const Profile& profile : {ipsec, globalProtect}) {
    SCOPED_TRACE(profile.name);
    // Withholding applies to engines other than OpenConnect. An OpenConnect profile is offered the
    // saved password again straight after the refusal.
    const bool waits = profile.engine() != EngineKind::openconnect;
    UUID session = connectUntilStarted(profile);
    EXPECT_EQ(offered(profile), SecretString("saved"));
    helper.push(endedEvent(nextSeq(), session, refused));
    ASSERT_TRUE(untilPhase(C::Failed{refused}));

    // This attempt has to go all the way to connected, because that is what lifts the refusal;
    // stopping at started would leave the third attempt without the saved password.
    session = connectUntilConnected(profile);
    EXPECT_EQ(offered(profile), waits ? std::nullopt : std::optional<SecretString>("saved"));
    helper.push(endedEvent(nextSeq(), session));
    ASSERT_TRUE(untilPhase(C::Idle{}));

    connectUntilStarted(profile);
    EXPECT_EQ(offered(profile), SecretString("saved"));
    helper.push(endedEvent(nextSeq(), helper.startRequests.back().sessionID));
    ASSERT_TRUE(untilPhase(C::Idle{}));
  }
}

TEST_F(CoordinatorTest, TheEndOfATunnelEndsTheConnectionAsItsErrorSays) {
  const ConnectionError terminated(Stage::tunnel, Code::serverTerminated, "bye");
  // The error and whether the tunnel ever connected decide the ending together. The same
  // server_terminated counts as dropped after connected and as failed before it, while a cancelled
  // question ends idle and counts nothing.
  const struct {
    const char* name;
    bool reachConnected;
    std::optional<ConnectionError> error;
    C::Phase ending;
    std::vector<std::string> counts;
  } cases[] = {
      {"an orderly end", true, std::nullopt, C::Idle{}, {"connected globalprotect openconnect - -"}},
      {"a cancelled question", false, ConnectionError(Stage::auth, Code::authCancelled), C::Idle{}, {}},
      {"a drop after connected", true, terminated, C::Failed{terminated},
       {"connected globalprotect openconnect - -", "dropped globalprotect openconnect - server_terminated"}},
      {"a failure before connected", false, terminated, C::Failed{terminated},
       {"failed globalprotect openconnect tunnel server_terminated"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir again("coordinator-usage");
    // Each case gets an empty usage log in its own directory, so its expected counts need not
    // include those of the cases before it.
    usage = std::make_shared<UsageLog>(again.path() / "usage.json", UsageLog::Calendar{}, true);
    Profile profile = globalProtectProfile();
    putProfile(profile);
    const UUID session = c.reachConnected ? connectUntilConnected(profile) : connectUntilStarted(profile);
    // Gives the session tunnel information to lose; otherwise the check that none is left after
    // the end would prove little.
    helper.push(infoEvent(nextSeq(), session, "10.0.0.5"));
    helper.push(endedEvent(nextSeq(), session, c.error));
    ASSERT_TRUE(untilPhase(c.ending));
    EXPECT_FALSE(coordinator().tunnel());
    EXPECT_FALSE(coordinator().connectedSince());
    if (std::holds_alternative<C::Idle>(c.ending)) {
      ASSERT_NE(recorded("disconnected"), nullptr);
      EXPECT_EQ(recorded("disconnected")->session, session);
    }
    // The ended session's late events change nothing.
    helper.push(stageEvent(nextSeq(), session, Stage::connected));
    main.runPending();
    EXPECT_EQ(phase(), c.ending);
    finishCoordinator();
    EXPECT_EQ(counted(), c.counts);
  }
}

// The helper's failure texts reach journald masked, as they reach the log.
TEST_F(CoordinatorTest, AFailureTextIsMaskedBeforeJournaldHearsIt) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  connectUntilConnected(profile);
  helper.stops.answer = [] { return Outcome<bool>(helperFailure("tunnel_not_found", "no tunnel; password=hunter2")); };
  // The refused stop leads to a reconcile. With no tunnel at the helper, that reconcile finds the
  // connection gone and lets the phase reach idle.
  helper.tunnel.reset();

  coordinator().disconnect();
  ASSERT_TRUE(untilPhase(C::Idle{}));
  // Not finding the secret would also succeed on an empty log. This flag makes sure that the
  // failure was written, beginning with the harmless part of its text.
  bool seen = false;
  for (const auto& line : logger.lines()) {
    EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
    seen = seen || line.rfind("error: stop failed: no tunnel;", 0) == 0;
  }
  EXPECT_TRUE(seen);
}

// A failed stop does not tell whether the tunnel still runs, so the coordinator asks the helper.
// The single call for the current tunnel finds none, and the connection ends idle instead of
// staying disconnecting.
TEST_F(CoordinatorTest, AStopTheHelperRefusesIsFollowedByAReconcile) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  connectUntilConnected(profile);
  helper.stops.answer = [] { return Outcome<bool>(helperFailure("tunnel_not_found", "no such tunnel")); };
  helper.tunnel.reset();

  coordinator().disconnect();
  EXPECT_EQ(phase(), C::Phase(C::Disconnecting{}));
  ASSERT_TRUE(untilPhase(C::Idle{}));
  EXPECT_TRUE(logger.has("error: stop failed: no such tunnel"));
  EXPECT_EQ(helper.currentCalls, 1);
}

TEST_F(CoordinatorTest, AtLaunchTheHelpersTunnelIsAdoptedWithItsBufferedEvents) {
  const UUID session = UUID::random();
  const UUID profileID = UUID::random();
  for (Stage stage : {Stage::connected, Stage::tls}) {
    SCOPED_TRACE(rawValue(stage));
    TunnelInfo info;
    info.ifname = "tun0";
    info.ipv4 = TunnelInfo::IPv4{"10.0.0.8"};
    // An hour before the test's start, so the expected time can only come from the helper's status
    // and not from the moment of adoption.
    const Date since = start - 1h;
    helper.tunnel = TunnelStatus{session, profileID, stage, info, since, 7};
    helper.backlog = {stageEvent(6, session, Stage::tls), infoEvent(8, session, "10.0.0.9"),
                      logEvent(9, session, "udp_unavailable", "falling back to TLS")};

    run(coordinator().reconcile());
    EXPECT_EQ(helper.subscribedAfter.back(), 7);
    EXPECT_EQ(phase(), stage == Stage::connected ? C::Phase(C::Connected{}) : C::Phase(C::Connecting{stage}));
    EXPECT_EQ(coordinator().profileID(), profileID);
    EXPECT_EQ(coordinator().connectedSince(), since);
    ASSERT_TRUE(coordinator().tunnel());
    EXPECT_EQ(coordinator().tunnel()->ipv4->address, "10.0.0.9");
    ASSERT_NE(recorded("falling back to TLS"), nullptr);
    // The log entry takes both the session and the adopted profile, so lines from before this
    // run's knowledge of the tunnel can still be matched to it.
    EXPECT_EQ(recorded("falling back to TLS")->session, session);
    EXPECT_EQ(recorded("falling back to TLS")->profile, profileID);
    EXPECT_TRUE(logger.has("default: resumed session " + session.uuidString()));
    finishCoordinator();
  }
}

// A Connect made while the helper ran a tunnel this run did not know (its
// start's reply was lost with the link): the reconcile after the link comes
// back adopts that tunnel. The sign-in still under way is then over, with
// its question, and Disconnect stops the adopted tunnel.
TEST_F(CoordinatorTest, AdoptingATunnelDuringASignInEndsTheSignInSoThatDisconnectStopsTheTunnel) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  // The question keeps the sign-in waiting, so it is still open when the reconcile finds the
  // tunnel.
  openconnect.setPlan({.steps = {askStep(passwordForm("stale"))}});
  coordinator().connect(profile);
  ASSERT_TRUE(until([&] { return coordinator().challenge().has_value(); }));
  const int closedBefore = presenter->closed;

  const UUID adopted = UUID::random();
  helper.tunnel = TunnelStatus{adopted, profile.id, Stage::connected, std::nullopt, start - 1min, 4};
  run(coordinator().reconcile());
  ASSERT_EQ(phase(), C::Phase(C::Connected{}));
  EXPECT_FALSE(coordinator().challenge());
  EXPECT_EQ(presenter->closed, closedBefore + 1);
  ASSERT_TRUE(until([&] { return openconnect.endings().size() == 1; }));
  // Lets the cancelled sign-in deliver whatever it still has queued. Its ending must not overwrite
  // the adopted connection's phase, nor may it send a start to the helper.
  main.runPending();
  EXPECT_EQ(phase(), C::Phase(C::Connected{}));
  EXPECT_TRUE(helper.startRequests.empty());

  coordinator().disconnect();
  EXPECT_EQ(phase(), C::Phase(C::Disconnecting{}));
  ASSERT_TRUE(until([&] { return helper.stopped.size() == 1; }));
  // Were the sign-in still regarded as current, Disconnect would cancel that and leave the tunnel
  // running. The stop has to name the adopted session, which the coordinator knows from the status
  // alone.
  EXPECT_EQ(helper.stopped.back(), adopted);
  // The adopted status stood at number 4, so 5 is the first number that counts as new.
  helper.push(endedEvent(5, adopted));
  ASSERT_TRUE(untilPhase(C::Idle{}));
}

TEST_F(CoordinatorTest, ALinkLostAndRegainedReplaysOnlyTheMissedEvents) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  const UUID session = connectUntilConnected(profile);
  const std::int64_t last = seq;
  // The helper still runs the same session and is two events ahead, at last + 2. The coordinator
  // therefore catches up instead of restarting the tunnel.
  helper.tunnel = TunnelStatus{session, profile.id, Stage::connected, std::nullopt, std::nullopt, last + 2};
  // The first event was applied before the link broke. Applied again, it would throw the
  // connection back to tls, so the phase check below also guards against replaying too much.
  helper.backlog = {stageEvent(last, session, Stage::tls), infoEvent(last + 1, session, "10.0.0.6"),
                    logEvent(last + 2, session, std::nullopt, "rekeyed")};

  helper.interrupt();
  main.runPending();
  // The reconcile waits a full second after the interruption: at 999 ms the helper has not been
  // asked, and one more millisecond sets it off.
  main.advance(999ms);
  EXPECT_EQ(helper.currentCalls, 0);
  main.advance(1ms);
  ASSERT_TRUE(until([&] { return recorded("rekeyed") != nullptr; }));
  EXPECT_EQ(helper.subscribedAfter.back(), last);
  EXPECT_EQ(phase(), C::Phase(C::Connected{}));
  EXPECT_EQ(coordinator().tunnel()->ipv4->address, "10.0.0.6");
  // Events the listener applies after the replay are not applied twice.
  helper.push(logEvent(last + 2, session, std::nullopt, "rekeyed"));
  main.runPending();
  const auto messages = recordedMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "rekeyed"), 1);
}

// When the helper has no tunnel left, the outcome depends on what the coordinator holds: a start
// request allows a restart, an adopted tunnel has none and fails, and a stop in progress is simply
// complete.
TEST_F(CoordinatorTest, ALinkLostWhileTheHelperLostItsTunnelEndsOrRestartsAsTheCoordinatorKnowsIt) {
  const UUID adopted = UUID::random();
  const struct {
    const char* name;
    std::function<void(CoordinatorTest&)> arrange;
    C::Phase ending;
    std::vector<std::string> counts;
  } cases[] = {
      {"a tunnel this run started is restarted with its request",
       [](CoordinatorTest& t) { t.connectUntilConnected(t.profiles.profiles()[0]); }, C::Connecting{Stage::resolve},
       {"connected globalprotect openconnect - -"}},
      {"a restart the helper refuses ends it",
       [](CoordinatorTest& t) {
         t.connectUntilConnected(t.profiles.profiles()[0]);
         t.helper.starts.answer = [] { return Outcome<TunnelStatus>(helperFailure("engine_unavailable", "gone")); };
       },
       C::Failed{ConnectionError(std::nullopt, Code::internal, "the tunnel could not be restarted: gone")},
       {"connected globalprotect openconnect - -", "dropped globalprotect openconnect - internal"}},
      {"an adopted tunnel has no request and ended while away",
       [adopted](CoordinatorTest& t) {
         // The tunnel is shown for one reconcile and then taken away. The coordinator follows a
         // session it never started, so its end counts as dropped with no connected entry before
         // it.
         t.helper.tunnel =
             TunnelStatus{adopted, t.profiles.profiles()[0].id, Stage::connected, std::nullopt, std::nullopt, 3};
         t.run(t.coordinator().reconcile());
         t.helper.tunnel.reset();
       },
       C::Failed{ConnectionError(std::nullopt, Code::internal, "the tunnel ended while Tovik VPN was away")},
       {"dropped globalprotect openconnect - internal"}},
      {"a tunnel being stopped is gone",
       [](CoordinatorTest& t) {
         t.connectUntilConnected(t.profiles.profiles()[0]);
         t.helper.stops.hold = true;
         t.coordinator().disconnect();
       },
       C::Idle{}, {"connected globalprotect openconnect - -"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir again("coordinator-usage");
    usage = std::make_shared<UsageLog>(again.path() / "usage.json", UsageLog::Calendar{}, true);
    // Emptied first, so that profiles()[0] in the arrange functions is the profile put in the next
    // line.
    profiles.setProfiles({});
    putProfile(globalProtectProfile());
    c.arrange(*this);
    // Both counts are taken after the arrangement, which makes its own starts and subscriptions.
    // What is added from here on comes from the lost link.
    const auto starts = helper.startRequests.size();
    const auto subscriptions = helper.subscribedAfter.size();

    helper.interrupt();
    main.runPending();
    main.advance(C::interruptionDelay);
    ASSERT_TRUE(untilPhase(c.ending));
    EXPECT_FALSE(coordinator().tunnel());
    if (std::holds_alternative<C::Connecting>(c.ending)) {
      ASSERT_TRUE(until([&] { return helper.startRequests.size() == starts + 1; }));
      // Index starts - 1 is the last request sent before the link was lost, so the restart repeats
      // it unchanged.
      EXPECT_EQ(helper.startRequests.back(), helper.startRequests[starts - 1]);
      EXPECT_EQ(helper.subscribedAfter.size(), subscriptions + 1);
      // No event can have a number above the largest one, so this subscription replays nothing
      // that the helper may have buffered.
      EXPECT_EQ(helper.subscribedAfter.back(), std::numeric_limits<std::int64_t>::max());
      // The numbering starts again with the new run of the helper.
      helper.push(stageEvent(1, helper.startRequests.back().sessionID, Stage::connected));
      // Number 1 is far behind what this session had reached. It is accepted because the restart
      // also forgot the old numbering; if it had not, the connection would ignore the new helper's
      // events.
      ASSERT_TRUE(untilPhase(C::Connected{}));
    }
    finishCoordinator();
    EXPECT_EQ(counted(), c.counts);
    // The fake helper is shared by all cases, so a refusing answer or a held stop is undone here
    // before the next one connects.
    helper.starts.answer = [this] { return Outcome<TunnelStatus>(FakeHelper::status(helper.startRequests.back())); };
    helper.stops.hold = false;
    helper.stops.held.clear();
  }
}

// The restart after losing the helper awaits the helper twice. The user may
// stop that connection meanwhile and start the next one; a late answer to
// the old restart then leaves the newer connection alone.
TEST_F(CoordinatorTest, ARestartAfterLosingTheHelperThatAnswersLateLeavesANewerConnectionAlone) {
  Profile first = globalProtectProfile();
  Profile next = globalProtectProfile();
  putProfile(first);
  putProfile(next);
  const struct {
    const char* name;
    bool holdSubscription;  // else the start is held
  } cases[] = {{"the old restart's start fails late", false}, {"the old restart's subscription returns late", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const UUID old = connectUntilConnected(first);
    const auto startsBefore = helper.startRequests.size();
    // With no tunnel at the helper, the reconcile after the interruption chooses the restart,
    // which then stops at whichever call is held.
    helper.tunnel.reset();
    (c.holdSubscription ? helper.subscriptions.hold : helper.starts.hold) = true;
    helper.interrupt();
    main.runPending();
    main.advance(C::interruptionDelay);
    ASSERT_TRUE(until([&] { return !helper.subscriptions.held.empty() || !helper.starts.held.empty(); }));
    ASSERT_EQ(phase(), C::Phase(C::Connecting{Stage::resolve}));

    // The user stops it; the helper ends it; the user connects the next one.
    coordinator().disconnect();
    // The list of stopped sessions carries over from the first round, so the identifier is
    // compared; a list that is merely not empty could be left over.
    ASSERT_TRUE(until([&] { return !helper.stopped.empty() && helper.stopped.back() == old; }));
    helper.push(endedEvent(nextSeq(), old));
    ASSERT_TRUE(untilPhase(C::Idle{}));
    // New calls must go through for the next connection, while the old restart's call stays held
    // and unanswered.
    helper.subscriptions.hold = false;
    helper.starts.hold = false;
    const UUID newer = connectUntilStarted(next);
    ASSERT_NE(newer, old);
    const auto startsOfNewer = helper.startRequests.size();

    // A late subscription must not go on to send the old request, and a late refusal must not fail
    // the connection that is now current. After each wait the restart has to notice that its
    // connection is over.
    if (c.holdSubscription)
      helper.subscriptions.release(std::vector<TunnelEvent>{});
    else
      helper.starts.release(helperFailure("engine_unavailable", "gone"));
    main.runPending();
    EXPECT_EQ(phase(), C::Phase(C::Connecting{Stage::resolve}));
    EXPECT_EQ(helper.startRequests.size(), startsOfNewer) << "the old request was started again";
    EXPECT_EQ(recorded("failed at -: the tunnel could not be restarted: gone"), nullptr);
    // The newer connection still follows its own events, which shows that the late answer left its
    // session and event numbering usable.
    helper.push(stageEvent(nextSeq(), newer, Stage::connected));
    ASSERT_TRUE(untilPhase(C::Connected{}));
    EXPECT_EQ(coordinator().profileID(), next.id);
    EXPECT_GT(helper.startRequests.size(), startsBefore);

    coordinator().disconnect();
    helper.push(endedEvent(nextSeq(), newer));
    ASSERT_TRUE(untilPhase(C::Idle{}));
  }
}

// Disconnect while the restart after losing the helper still subscribes: the
// stop reaches the helper first and finds no tunnel, and the reconcile after
// the failed stop joins the restart. The restart then starts nothing, and
// the connection ends idle rather than disconnecting for ever over a tunnel
// the helper runs.
TEST_F(CoordinatorTest, ADisconnectWhileARestartAfterLosingTheHelperSubscribesStartsNothing) {
  Profile profile = ipsecProfile();
  putProfile(profile);
  connectUntilConnected(profile);
  const auto startsBefore = helper.startRequests.size();
  helper.tunnel.reset();
  // The restart subscribes before it starts the tunnel. Holding the subscription stops it at the
  // point where nothing has been sent to the helper yet.
  helper.subscriptions.hold = true;
  helper.stops.answer = [] { return Outcome<bool>(helperFailure("tunnel_not_found", "no such tunnel")); };
  helper.interrupt();
  main.runPending();
  main.advance(C::interruptionDelay);
  ASSERT_TRUE(until([&] { return helper.subscriptions.held.size() == 1; }));

  coordinator().disconnect();
  EXPECT_EQ(phase(), C::Phase(C::Disconnecting{}));
  // The order matters: the stop has to have failed before the subscription returns, so that the
  // restart wakes to a disconnect whose stop found nothing to end.
  ASSERT_TRUE(until([&] { return logger.has("error: stop failed: no such tunnel"); }));
  helper.subscriptions.release(std::vector<TunnelEvent>{});
  ASSERT_TRUE(untilPhase(C::Idle{}));
  main.runPending();
  EXPECT_EQ(helper.startRequests.size(), startsBefore);
  // The one call belongs to the reconcile after the lost link. A separate reconcile for the failed
  // stop would have raised this to two.
  EXPECT_EQ(helper.currentCalls, 1);
}

// No answer is not the same as the answer that there is no tunnel. The latter would end or restart
// the connection; an unreachable helper says nothing about it, so the phase stays and the error is
// logged.
TEST_F(CoordinatorTest, AHelperThatCannotBeReachedLeavesEverythingAsItWas) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  connectUntilConnected(profile);
  helper.current.answer = [] {
    return Outcome<std::optional<TunnelStatus>>(std::make_exception_ptr(std::runtime_error("connection refused")));
  };
  run(coordinator().reconcile());
  EXPECT_EQ(phase(), C::Phase(C::Connected{}));
  EXPECT_TRUE(logger.has("error: cannot reach the helper: connection refused"));
}

TEST_F(CoordinatorTest, TheUpdaterHearsOfTheNextPhaseChangeOnce) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  EXPECT_TRUE(coordinator().isIdle());
  int heard = 0;
  coordinator().observeNextPhaseChange([&] { ++heard; });
  // The sign-in reports tls and then holds, so the connection passes through signing in without
  // ever needing the helper.
  openconnect.setPlan({.steps = {progressStep(Stage::tls), holdStep()}});
  coordinator().connect(profile);
  // Checked without running the main queue: connect() leaves idle at once, so a caller asking
  // right afterwards cannot mistake the connection for idle.
  EXPECT_FALSE(coordinator().isIdle());
  ASSERT_TRUE(untilPhase(C::SigningIn{Stage::tls}));
  EXPECT_EQ(heard, 1);
  coordinator().disconnect();
  main.runPending();
  // Cancelling the sign-in changes the phase again, back to idle. The observer was used up by the
  // first change, and whoever wants to hear of another has to register again.
  EXPECT_EQ(heard, 1);
  EXPECT_TRUE(coordinator().isIdle());
}

}  // namespace
}  // namespace tovik::testing
