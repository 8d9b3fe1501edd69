// The connect road with fake engines and a fake helper: the phases from
// connect to connected and back, what the sign-in and start requests carry,
// how sign-in and start failures end, and Disconnect on the way.
#include <thread>

#include "TovikVPN/coordinator/tests/CoordinatorTestKit.hpp"

namespace tovik::testing {
namespace {

using C = Coordinator;

// An observer collects the text of each phase change while a plan of engine steps and hand-pushed
// helper events drives one connection. The phases are compared as one list at the end, so a phase
// that is skipped, repeated or out of order fails the test even where no check stands at that
// moment.
TEST_F(CoordinatorTest, GoesFromConnectToConnectedAndBackThroughThePhases) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  const std::uint8_t digest[32] = {4};
  TrustedServer accepted{"gp.example.com", 443, CertificatePin::fromSHA256(digest, sizeof digest)};
  // The fake engine's question after the auth stage holds the sign-in until the test answers it.
  // The accepted server and the password to remember come with the result of the sign-in, and the
  // checks on the stored profile further down look for both.
  openconnect.setPlan({.steps = {progressStep(Stage::tls), progressStep(Stage::auth), askStep(passwordForm())},
                       .acceptedServers = {accepted},
                       .passwordToRemember = SecretString("remembered secret")});
  std::vector<std::string> phases;
  coordinator().addObserver([&](C::Change change) {
    if (change == C::Change::phase) phases.push_back(phaseText());
  });

  coordinator().connect(profile);
  // Checked before the main queue runs: connect must set the phase and the profile itself, with no
  // stage yet, because the engine has reported nothing.
  EXPECT_EQ(phase(), C::Phase(C::SigningIn{}));
  EXPECT_EQ(coordinator().profileID(), profile.id);
  ASSERT_NE(recorded("connecting to GlobalProtect at gp.example.com"), nullptr);
  // The session's id is made inside connect, so the test takes it from the recorded event. The
  // start request, the stop and the pushed helper events must all carry this same id.
  const UUID connection = *recorded("connecting to GlobalProtect at gp.example.com")->session;
  EXPECT_TRUE(logger.has("default: connecting profile " + profile.id.uuidString() + " as session " +
                         connection.uuidString()));

  ASSERT_TRUE(until([&] { return coordinator().challenge().has_value(); }));
  EXPECT_EQ(presenter->shown, 1);
  EXPECT_EQ(phase(), C::Phase(C::SigningIn{Stage::auth}));
  coordinator().answer(submitted(*coordinator().challenge(), {{"password", "typed"}}));
  EXPECT_EQ(presenter->closed, 1);
  EXPECT_FALSE(coordinator().challenge());

  ASSERT_TRUE(until([&] { return !helper.startRequests.empty(); }));
  EXPECT_EQ(phase(), C::Phase(C::Connecting{Stage::resolve}));
  // One subscription is expected, after the largest 64-bit number. No event can have a higher
  // number, so a fresh connect asks for nothing from the past.
  EXPECT_EQ(helper.subscribedAfter, std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::max()});
  const TunnelStartRequest& request = helper.startRequests.back();
  EXPECT_EQ(request.sessionID, connection);
  EXPECT_EQ(request.profileID, profile.id);
  // The expected credentials are computed from the sign-in request the engine last received, which
  // shows that its result reaches the helper unchanged.
  EXPECT_EQ(request.credentials, FakeEngine::credentialsFor(openconnect.requests().back()));
  // What the user accepted is saved before the start.
  auto stored = profiles.profile(profile.id);
  ASSERT_TRUE(stored && stored->advanced);
  EXPECT_EQ(stored->advanced->trustedServers, std::vector<TrustedServer>{accepted});
  EXPECT_TRUE(stored->rememberPassword);
  // The profile holds just the flag; the password itself goes to the password store under the
  // profile's id.
  EXPECT_EQ(run(profiles.passwords().read(profile.id)), std::optional<std::string>("remembered secret"));

  helper.push(stageEvent(1, connection, Stage::tls));
  helper.push(infoEvent(2, connection, "10.0.0.7"));
  helper.push(stageEvent(3, connection, Stage::connected));
  ASSERT_TRUE(untilPhase(C::Connected{}));
  ASSERT_TRUE(coordinator().tunnel());
  EXPECT_EQ(coordinator().tunnel()->ipv4->address, "10.0.0.7");
  // The manual clock moves only when told to, so the time can be compared exactly. The cast brings
  // the elapsed time to the resolution of Date.
  EXPECT_EQ(coordinator().connectedSince(), start + std::chrono::duration_cast<Date::duration>(main.elapsed()));
  EXPECT_NE(recorded("connected"), nullptr);

  coordinator().disconnect();
  // Disconnecting shows at once, but Idle has to wait for the helper's ended event. The stage
  // event pushed before it must not change the phase, which is why "disconnecting" stands once in
  // the list below.
  EXPECT_EQ(phase(), C::Phase(C::Disconnecting{}));
  ASSERT_TRUE(until([&] { return !helper.stopped.empty(); }));
  EXPECT_EQ(helper.stopped, std::vector<UUID>{connection});
  helper.push(stageEvent(4, connection, Stage::disconnect));
  helper.push(endedEvent(5, connection));
  ASSERT_TRUE(untilPhase(C::Idle{}));
  EXPECT_FALSE(coordinator().tunnel());
  EXPECT_FALSE(coordinator().connectedSince());
  ASSERT_NE(recorded("disconnected"), nullptr);
  EXPECT_EQ(recorded("disconnected")->session, connection);
  // The profile stays selected after the end, while the tunnel and the connected time are cleared.
  EXPECT_EQ(coordinator().profileID(), profile.id);

  // The info event between tls and connected adds no entry, as it changes the tunnel and not the
  // phase. The resolve stage is there before the helper reports one: the coordinator sets it when
  // it turns to the start.
  EXPECT_EQ(phases, (std::vector<std::string>{"signingIn()", "signingIn(tls)", "signingIn(auth)", "connecting(resolve)",
                                              "connecting(tls)", "connected", "disconnecting", "idle"}));
  finishCoordinator();
  // The fields are kind, vendor, engine, stage and code, with "-" for one that is absent. The
  // user's own disconnect adds no second line.
  EXPECT_EQ(counted(), std::vector<std::string>{"connected globalprotect openconnect - -"});
}

// One connection is walked through its four busy phases, and in each of them a second connect is
// tried. The second profile uses another engine, so an empty request list of the OpenVPN engine
// proves that no sign-in was begun for it.
TEST_F(CoordinatorTest, ConnectDoesNothingWhileAConnectionIsUnderWay) {
  Profile first = globalProtectProfile();
  Profile second = openvpnProfile();
  putProfile(first);
  putProfile(second);
  openconnect.setPlan({.steps = {askStep(passwordForm())}});

  struct Step {
    const char* phase;
    // Each step goes on from where the one before it left the connection, so their order in the
    // table matters. The connecting step also stores the session that the connected step puts in
    // its event.
    std::function<void(CoordinatorTest&)> reach;
  };
  UUID session;
  const Step steps[] = {
      {"signingIn", [](CoordinatorTest& t) { t.until([&] { return t.coordinator().challenge().has_value(); }); }},
      {"connecting",
       [&](CoordinatorTest& t) {
         t.coordinator().answer(submitted(*t.coordinator().challenge()));
         t.until([&] { return !t.helper.startRequests.empty(); });
         session = t.helper.startRequests.back().sessionID;
       }},
      {"connected",
       [&](CoordinatorTest& t) {
         t.helper.push(stageEvent(1, session, Stage::connected));
         t.untilPhase(C::Connected{});
       }},
      {"disconnecting", [](CoordinatorTest& t) { t.coordinator().disconnect(); }},
  };
  coordinator().connect(first);
  for (const auto& step : steps) {
    SCOPED_TRACE(step.phase);
    step.reach(*this);
    const auto before = phase();
    coordinator().connect(second);
    // Running the queue gives work that the refused connect might have posted a chance to show
    // before the phase is compared.
    main.runPending();
    EXPECT_EQ(phase(), before);
    EXPECT_EQ(coordinator().profileID(), first.id);
    EXPECT_TRUE(openvpn.requests().empty());
  }
}

TEST_F(CoordinatorTest, AConnectAfterAFailureStartsAfresh) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  UUID session = connectUntilConnected(profile);
  // This log event becomes the one notice counted below. It outlives the failure, so the next
  // connect has something to clear.
  helper.push(logEvent(nextSeq(), session, "udp_unavailable", "no DTLS"));
  helper.push(infoEvent(nextSeq(), session, "10.0.0.9"));
  helper.push(endedEvent(nextSeq(), session, ConnectionError(Stage::tunnel, Code::serverTerminated, "bye")));
  ASSERT_TRUE(untilPhase(C::Failed{ConnectionError(Stage::tunnel, Code::serverTerminated, "bye")}));
  EXPECT_EQ(coordinator().notices().size(), 1u);

  // The held step keeps the new sign-in waiting, so the checks see the state that connect itself
  // leaves, with no later event mixed in.
  openconnect.setPlan({.steps = {holdStep()}});
  coordinator().connect(profile);
  EXPECT_EQ(phase(), C::Phase(C::SigningIn{}));
  EXPECT_TRUE(coordinator().notices().empty());
  EXPECT_EQ(recordedMessages(), std::vector<std::string>{"connecting to GlobalProtect at gp.example.com"});
  EXPECT_FALSE(coordinator().tunnel());
  EXPECT_FALSE(coordinator().connectedSince());
}

TEST_F(CoordinatorTest, TheRequestsCarryWhatTheProfileTheStoreAndTheSettingSay) {
  struct Case {
    const char* name;
    Profile profile;
    // No value removes the setting, which differs from storing false; both must give the info
    // level.
    std::optional<bool> detailedLogs;
    std::optional<std::string> savedPassword;
    std::optional<std::string> preSharedKey;
    // Expected.
    std::optional<SecretString> offeredPassword;
    std::optional<SecretString> offeredKey;
    LogLevel level;
    std::optional<std::int64_t> mtu;
    bool disableUDP;
  };
  Profile remembering = globalProtectProfile();
  remembering.rememberPassword = true;
  Profile forgetting = globalProtectProfile();
  Profile advanced = globalProtectProfile();
  // An MTU of 1400, UDP disabled and no trusted servers. The first two must appear in the start
  // request as 1400 and true.
  advanced.advanced = AdvancedOptions{1400, true, {}};
  Profile ipsec = ipsecProfile({"b1.example.com", "b2.example.com", "b3.example.com"});
  const Case cases[] = {
      {"a remembered password is offered", remembering, std::nullopt, "saved", std::nullopt, SecretString("saved"),
       std::nullopt, LogLevel::info, std::nullopt, false},
      {"a stored password of a profile that does not remember it is not", forgetting, false, "saved", std::nullopt,
       std::nullopt, std::nullopt, LogLevel::info, std::nullopt, false},
      {"detailed logs ask both for debug", advanced, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       LogLevel::debug, 1400, true},
      {"the pre-shared key whatever rememberPassword says", ipsec, std::nullopt, "saved", "the psk", std::nullopt,
       SecretString("the psk"), LogLevel::info, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putProfile(c.profile);
    if (c.savedPassword) run(profiles.passwords().save(*c.savedPassword, c.profile.id));
    if (c.preSharedKey) run(profiles.preSharedKeys().save(*c.preSharedKey, c.profile.id));
    // The setting outlives a case. The third case stores true, so without the removal the fourth
    // would run at debug level instead of the expected info.
    if (c.detailedLogs)
      defaults.setBoolean("detailedLogs", *c.detailedLogs);
    else
      settings.remove("detailedLogs");
    FakeEngine& engine = c.profile.engine() == EngineKind::strongswan ? strongswan : openconnect;

    UUID session = connectUntilStarted(c.profile);
    // The sign-in request is checked for what the engine is offered, the start request for what
    // the helper is told. The log level has to be the same in both.
    const AuthenticationRequest signIn = engine.requests().back();
    EXPECT_EQ(signIn.profile, c.profile);
    EXPECT_EQ(signIn.savedPassword, c.offeredPassword);
    EXPECT_EQ(signIn.preSharedKey, c.offeredKey);
    EXPECT_TRUE(signIn.openvpnSecrets.empty());
    EXPECT_EQ(signIn.logLevel, c.level);
    const TunnelStartRequest& start = helper.startRequests.back();
    EXPECT_EQ(start.logLevel, c.level);
    EXPECT_EQ(start.mtu, c.mtu);
    EXPECT_EQ(start.disableUDP, c.disableUDP);

    // The tunnel must end before the next case, since a connect during a running connection does
    // nothing.
    helper.push(endedEvent(nextSeq(), session));
    untilPhase(C::Idle{});
  }
}

// The key blocks are stored apart from the profile under its id, and the sign-in request must
// bring them back whole. A pre-shared key has no place in it.
TEST_F(CoordinatorTest, AnOpenVPNSignInGetsTheStoredKeyBlocks) {
  Profile profile = openvpnProfile();
  putProfile(profile);
  OpenVPNConfig::Secrets keys{{OpenVPNConfig::Block::ca, SecretString("-----BEGIN CERTIFICATE-----")}};
  run(profiles.setOpenVPNKeys(keys, profile.id));
  connectUntilStarted(profile);
  EXPECT_EQ(openvpn.requests().back().openvpnSecrets, keys);
  EXPECT_FALSE(openvpn.requests().back().preSharedKey);
}

// Each case breaks one part of the road and names the phase it must end in, the usage lines and
// the recorded error. A case without an error line is a cancelled sign-in, which ends idle and
// counts nothing.
TEST_F(CoordinatorTest, SignInAndStartFailuresEndAsTheirKindSays) {
  struct Case {
    const char* name;
    std::function<void(CoordinatorTest&)> arrange;
    C::Phase ending;
    std::vector<std::string> counts;
    std::optional<std::string> failureLine;  // the recorded error event's message
  };
  const auto invalid = ConnectionError(std::nullopt, Code::invalidInput, "mtu out of range");
  const auto tls = ConnectionError(Stage::tls, Code::tlsFailed, "handshake failed");
  const Case cases[] = {
      {"the helper refuses the request",
       [](CoordinatorTest& t) {
         // The helper's invalid_request becomes invalidInput, while tunnel_busy in the next case
         // has no code of its own here and becomes internal. Neither has a stage, so the recorded
         // line says "failed at -".
         t.helper.starts.answer = [] {
           return Outcome<TunnelStatus>(helperFailure("invalid_request", "mtu out of range"));
         };
       },
       C::Failed{invalid}, {"failed globalprotect openconnect - invalid_input"}, "failed at -: mtu out of range"},
      {"the helper is busy",
       [](CoordinatorTest& t) {
         t.helper.starts.answer = [] { return Outcome<TunnelStatus>(helperFailure("tunnel_busy", "a tunnel runs")); };
       },
       C::Failed{ConnectionError(std::nullopt, Code::internal, "a tunnel runs")},
       {"failed globalprotect openconnect - internal"}, "failed at -: a tunnel runs"},
      {"the link breaks on subscribe",
       [](CoordinatorTest& t) {
         // A plain exception from the link, not a ConnectionError, must still end in Failed: its
         // text becomes the detail and its code is internal.
         t.helper.subscriptions.answer = [] {
           return Outcome<std::vector<TunnelEvent>>(std::make_exception_ptr(std::runtime_error("link lost")));
         };
       },
       C::Failed{ConnectionError(std::nullopt, Code::internal, "link lost")},
       {"failed globalprotect openconnect - internal"}, "failed at -: link lost"},
      {"the engine fails",
       [tls](CoordinatorTest& t) { t.openconnect.setPlan({.failure = std::make_exception_ptr(tls)}); },
       C::Failed{tls}, {"failed globalprotect openconnect tls tls_failed"}, "failed at tls: handshake failed"},
      {"the engine fails without a detail",
       [](CoordinatorTest& t) {
         // With no detail, the recorded line falls back to the name of the code, which gives
         // "failed at auth: auth_failed".
         t.openconnect.setPlan({.failure = std::make_exception_ptr(ConnectionError(Stage::auth, Code::authFailed))});
       },
       C::Failed{ConnectionError(Stage::auth, Code::authFailed)}, {"failed globalprotect openconnect auth auth_failed"},
       "failed at auth: auth_failed"},
      {"the engine reports a cancelled sign-in",
       [](CoordinatorTest& t) {
         t.openconnect.setPlan({.failure = std::make_exception_ptr(ConnectionError(Stage::auth, Code::authCancelled))});
       },
       C::Idle{}, {}, std::nullopt},
      {"the keyring is locked",
       [](CoordinatorTest& t) {
         t.keyring.locked = true;
       },
       C::Failed{ConnectionError(std::nullopt, Code::internal, "the keyring is locked")},
       {"failed globalprotect openconnect - internal"}, "failed at -: the keyring is locked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir again("coordinator-usage");
    // A new log for each case keeps the counts apart. It is set before the case first uses the
    // coordinator.
    usage = std::make_shared<UsageLog>(again.path() / "usage.json", UsageLog::Calendar{}, true);
    Profile profile = globalProtectProfile();
    // A remembered password is one the sign-in offers from the store, so this profile brings the
    // keyring into play for the locked case.
    profile.rememberPassword = true;
    putProfile(profile);
    c.arrange(*this);

    coordinator().connect(profile);
    ASSERT_TRUE(until([&] { return phase() == c.ending; })) << phaseText();
    EXPECT_FALSE(coordinator().challenge());
    if (c.failureLine) {
      const LogEvent* line = recorded(*c.failureLine);
      ASSERT_NE(line, nullptr);
      EXPECT_EQ(line->level, LogLevel::error);
      EXPECT_EQ(line->profile, profile.id);
      EXPECT_EQ(line->session, recorded("connecting to GlobalProtect at gp.example.com")->session);
      const auto& error = std::get<C::Failed>(c.ending).error;
      // For the tls case this reads "error: connection failed: tls_failed at tls"; for a busy
      // helper it reads "error: connection failed: internal at -".
      EXPECT_TRUE(logger.has("error: connection failed: " + std::string(rawValue(error.code)) + " at " +
                             (error.stage ? std::string(rawValue(*error.stage)) : "-")));
    } else {
      EXPECT_EQ(recordedMessages(), std::vector<std::string>{"connecting to GlobalProtect at gp.example.com"});
    }
    finishCoordinator();
    EXPECT_EQ(counted(), c.counts);

    // Every case starts from a fresh environment.
    keyring.locked = false;
    // The arrange functions replace these answers on the shared fixture, so the usual ones are put
    // back: a start that succeeds with the status of the last request, and a subscription with no
    // events.
    helper.starts.answer = [this] { return Outcome<TunnelStatus>(FakeHelper::status(helper.startRequests.back())); };
    helper.subscriptions.answer = [] { return Outcome<std::vector<TunnelEvent>>(std::vector<TunnelEvent>{}); };
    openconnect.setPlan({});
  }
}

TEST_F(CoordinatorTest, DisconnectWhileTheHelperStartsTheTunnelStopsItOnceStarted) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  // The held start leaves the coordinator waiting for the helper's reply, the window in which the
  // Disconnect falls.
  helper.starts.hold = true;
  coordinator().connect(profile);
  ASSERT_TRUE(until([&] { return !helper.starts.held.empty(); }));
  const UUID session = helper.startRequests.back().sessionID;

  coordinator().disconnect();
  EXPECT_EQ(phase(), C::Phase(C::Idle{}));
  // The new tunnel's events still arrive before the start returns.
  helper.push(stageEvent(1, session, Stage::tls));
  ASSERT_TRUE(untilPhase(C::Connecting{Stage::tls}));

  helper.starts.release(FakeHelper::status(helper.startRequests.back()));
  // The late reply is the moment to stop: the tunnel now exists, so the coordinator goes to
  // Disconnecting and sends one stop for this session. The phase is read with no wait after the
  // release.
  EXPECT_EQ(phase(), C::Phase(C::Disconnecting{}));
  ASSERT_TRUE(until([&] { return !helper.stopped.empty(); }));
  EXPECT_EQ(helper.stopped, std::vector<UUID>{session});
  helper.push(endedEvent(2, session));
  ASSERT_TRUE(untilPhase(C::Idle{}));
  EXPECT_NE(recorded("disconnected"), nullptr);
  finishCoordinator();
  // The user ended it before it was connected, so it counts neither as connected nor as failed.
  EXPECT_TRUE(counted().empty());
}

TEST_F(CoordinatorTest, DisconnectWhileSigningInCancelsTheEngineAndTheOpenQuestion) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  const struct {
    const char* name;
    FakeEngine::Step waiting;
  } cases[] = {{"a question is open", askStep(passwordForm())}, {"the engine works", holdStep()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openconnect.setPlan({.steps = {progressStep(Stage::tls), c.waiting}});
    // Endings add up over the cases, so each case waits for one more than it found.
    const auto endingsBefore = openconnect.endings().size();
    coordinator().connect(profile);
    ASSERT_TRUE(untilPhase(C::SigningIn{Stage::tls}));
    main.runPending();

    coordinator().disconnect();
    EXPECT_EQ(phase(), C::Phase(C::Idle{}));
    EXPECT_FALSE(coordinator().challenge());
    // The engine is told and ends; the connection stays idle.
    ASSERT_TRUE(until([&] { return openconnect.endings().size() > endingsBefore; }));
    main.runPending();
    EXPECT_EQ(phase(), C::Phase(C::Idle{}));
    EXPECT_TRUE(helper.startRequests.empty());
  }
  // The open question is cancelled along with the sign-in; no answer, not even an empty one, may
  // reach the engine.
  EXPECT_TRUE(openconnect.answers().empty());
  finishCoordinator();
  EXPECT_TRUE(counted().empty());
}

// The engine's question may be on its way to the main thread when the user
// disconnects, before the engine hears of it: it is not put to the user.
// The question must be caught queued and not yet run; a try that sees it
// put before the Disconnect is ended and made again.
TEST_F(CoordinatorTest, AQuestionOnItsWayWhenTheUserDisconnectsIsNotPut) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  // The log line comes just before the question and tells the test that the engine is about to
  // ask.
  openconnect.setPlan({.steps = {logStep("before the question"), askStep(passwordForm())}});
  auto logged = [&] {
    const auto& lines = coordinator().recentLogs();
    return std::any_of(lines.begin(), lines.end(),
                       [](const LogEvent& e) { return e.message == "before the question"; });
  };
  bool caught = false;
  // Whether the question is caught depends on the timing between the engine and the main thread,
  // so up to 20 tries are made.
  for (int attempt = 0; attempt < 20 && !caught; ++attempt) {
    const auto endingsBefore = openconnect.endings().size();
    coordinator().connect(profile);
    ASSERT_TRUE(main.runUntil(logged));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The loop looks at the queue without running it, so a question that arrives stays queued. The
    // deadline is real time, as the manual clock does not move while the engine works.
    while (main.queued() == 0 && !coordinator().challenge() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    caught = main.queued() > 0 && !coordinator().challenge();

    coordinator().disconnect();
    // The queued question runs now, after the Disconnect, and must be dropped.
    main.runPending();
    EXPECT_FALSE(coordinator().challenge());
    ASSERT_TRUE(until([&] { return openconnect.endings().size() > endingsBefore; }));
    main.runPending();
    EXPECT_EQ(phase(), C::Phase(C::Idle{}));
    EXPECT_FALSE(coordinator().challenge());
  }
  // Without this check the test could pass without having met the case it is about.
  EXPECT_TRUE(caught) << "the question was never caught on its way";
  EXPECT_TRUE(helper.startRequests.empty());
}

TEST_F(CoordinatorTest, AFailureOfAProfileDeletedMeanwhileIsShownButNotCounted) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  helper.starts.hold = true;
  coordinator().connect(profile);
  ASSERT_TRUE(until([&] { return !helper.starts.held.empty(); }));
  // The profile goes while the start is held, so the failure arrives for an id the store no longer
  // knows. The phase and the recorded line must still show it, but the usage log gets nothing.
  profiles.remove(profile.id);
  helper.starts.release(helperFailure("invalid_request", "no"));
  EXPECT_EQ(phase(), C::Phase(C::Failed{ConnectionError(std::nullopt, Code::invalidInput, "no")}));
  EXPECT_NE(recorded("failed at -: no"), nullptr);
  finishCoordinator();
  EXPECT_TRUE(counted().empty());
}

TEST_F(CoordinatorTest, WithoutAUsageLogNothingIsCounted) {
  // Set before the coordinator is first used. The connection then comes up and is dropped by the
  // server, so it passes two points where usage could be counted, and both must do without a log.
  withUsage = false;
  Profile profile = globalProtectProfile();
  putProfile(profile);
  UUID session = connectUntilConnected(profile);
  helper.push(endedEvent(nextSeq(), session, ConnectionError(Stage::tunnel, Code::serverTerminated)));
  ASSERT_TRUE(untilPhase(C::Failed{ConnectionError(Stage::tunnel, Code::serverTerminated)}));
  finishCoordinator();
  EXPECT_TRUE(counted().empty());
}

}  // namespace
}  // namespace tovik::testing
