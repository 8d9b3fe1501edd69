// Sign-in questions (the engines' and those the helper relays), the sign-in
// delegate, and the log intake: tagging, masking, the 500 recent events,
// notices, the SAML page's lines and the drain into the application log.
#include <QCoreApplication>
#include <QTranslator>

#include "TovikVPN/coordinator/HelperQuestion.hpp"
#include "TovikVPN/coordinator/tests/CoordinatorTestKit.hpp"

namespace tovik::testing {
namespace {

using C = Coordinator;
using FieldType = AuthChallenge::Field::FieldType;

TEST_F(CoordinatorTest, ASubmittedFormStartsTheServerWaitAndACertificateDecisionDoesNot) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  const struct {
    const char* name;
    AuthChallenge question;
    AuthAnswer::Action action;
    bool hint;
  } cases[] = {
      {"a form", passwordForm(), AuthAnswer::Action::submit, true},
      {"a server certificate", certificateQuestion(), AuthAnswer::Action::trustOnce, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    openconnect.setPlan({.steps = {askStep(c.question), holdStep()}});
    coordinator().connect(profile);
    ASSERT_TRUE(until([&] { return coordinator().challenge().has_value(); }));
    EXPECT_EQ(*coordinator().challenge(), c.question);
    const int closedBefore = presenter->closed;
    coordinator().answer(AuthAnswer{c.question.id, c.action, {}, false});
    EXPECT_EQ(presenter->closed, closedBefore + 1);
    main.advance(4999ms);
    EXPECT_FALSE(coordinator().waitingForServer());
    main.advance(1ms);
    EXPECT_EQ(coordinator().waitingForServer(), c.hint);
    // A second answer to the same question does nothing.
    coordinator().answer(std::nullopt);
    EXPECT_EQ(presenter->closed, closedBefore + 1);
    // The cancelled sign-in takes the hint away as it ends.
    coordinator().disconnect();
    EXPECT_TRUE(until([&] { return !coordinator().waitingForServer(); }));
  }
  ASSERT_TRUE(until([&] { return openconnect.answers().size() == 2; }));
}

TEST_F(CoordinatorTest, AClosedQuestionAnswersTheEngineWithCancelAndEndsTheSignIn) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  openconnect.setPlan({.steps = {askStep(passwordForm("q7"))}});
  coordinator().connect(profile);
  ASSERT_TRUE(until([&] { return coordinator().challenge().has_value(); }));

  coordinator().answer(std::nullopt);
  ASSERT_TRUE(until([&] { return openconnect.answers().size() == 1; }));
  EXPECT_EQ(openconnect.answers()[0], (AuthAnswer{"q7", AuthAnswer::Action::cancel, {}, false}));
  ASSERT_TRUE(untilPhase(C::Idle{}));
  EXPECT_EQ(recordedMessages(), std::vector<std::string>{"connecting to GlobalProtect at gp.example.com"});
  finishCoordinator();
  EXPECT_TRUE(counted().empty());
}

TEST(HelperQuestion, BecomesAFormOfOneFieldByItsKind) {
  const struct {
    TunnelChallenge challenge;
    std::optional<std::string> message;
    std::string label;
    FieldType type;
  } cases[] = {
      {{"q1", TunnelChallenge::Kind::question, "Enter the PIN", false}, "Enter the PIN", "Answer", FieldType::password},
      {{"q2", TunnelChallenge::Kind::question, "Your token", true}, "Your token", "Answer", FieldType::otp},
      {{"q3", TunnelChallenge::Kind::question, std::nullopt, true}, std::nullopt, "Answer", FieldType::otp},
      {{"q4", TunnelChallenge::Kind::oneTimeCode, "ignored", false},
       "Signing in again takes a new one-time code.",
       "One-time code",
       FieldType::otp},
      {{"q5", TunnelChallenge::Kind::keyPassword, std::nullopt, true},
       "The profile's private key is protected by a password.",
       "Private key password",
       FieldType::password},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge.id);
    AuthChallenge::Field field{"answer", c.type, c.label, std::nullopt, {}, false};
    EXPECT_EQ(helperQuestion(c.challenge),
              (AuthChallenge{c.challenge.id, std::nullopt, c.message, std::nullopt, false, AuthChallenge::Form{{field}}}));
  }
}

TEST(HelperQuestion, HasTurkishTexts) {
  int argc = 1;
  char name[] = "tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  QTranslator turkish;
  ASSERT_TRUE(
      turkish.load(QString::fromStdString(std::string(TOVIK_BINARY_DIR) + "/share/translations/tovikvpn_tr.qm")));
  QCoreApplication::installTranslator(&turkish);
  auto texts = [](TunnelChallenge::Kind kind) {
    auto question = helperQuestion({"q", kind, std::nullopt, false});
    return question.message.value_or("") + " | " + std::get<AuthChallenge::Form>(question.content).fields[0].label;
  };
  EXPECT_EQ(texts(TunnelChallenge::Kind::question), " | Yanıt");
  EXPECT_EQ(texts(TunnelChallenge::Kind::oneTimeCode),
            "Yeniden oturum açmak için yeni bir tek kullanımlık kod gerekir. | Tek kullanımlık kod");
  EXPECT_EQ(texts(TunnelChallenge::Kind::keyPassword),
            "Profilin özel anahtarı bir parolayla korunuyor. | Özel anahtar parolası");
  QCoreApplication::removeTranslator(&turkish);
}

TEST_F(CoordinatorTest, AHelperQuestionIsAnsweredWithTheUsersEntryOrDeclined) {
  Profile profile = openvpnProfile();
  putProfile(profile);
  const UUID session = connectUntilConnected(profile);
  const struct {
    const char* name;
    std::optional<AuthAnswer> answer;
    std::optional<SecretString> response;
  } cases[] = {
      {"an entry", AuthAnswer{"", AuthAnswer::Action::submit, {{"answer", "123456"}}, false}, SecretString("123456")},
      {"no entry", AuthAnswer{"", AuthAnswer::Action::submit, {}, false}, std::nullopt},
      {"cancel", AuthAnswer{"", AuthAnswer::Action::cancel, {{"answer", "123456"}}, false}, std::nullopt},
      {"the window closed", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "cr-" + std::to_string(++n);
    helper.push(challengeEvent(nextSeq(), session, TunnelChallenge{id, TunnelChallenge::Kind::oneTimeCode, std::nullopt, false}));
    ASSERT_TRUE(until([&] { return coordinator().challenge().has_value(); }));
    EXPECT_EQ(coordinator().challenge()->id, id);
    coordinator().answer(c.answer);
    ASSERT_TRUE(until([&] { return helper.challengeAnswers.size() == static_cast<std::size_t>(n); }));
    EXPECT_EQ(helper.challengeAnswers.back(), (TunnelChallengeAnswer{session, id, c.response}));
    // Answered while connected: no hint follows.
    main.advance(10s);
    EXPECT_FALSE(coordinator().waitingForServer());
    EXPECT_EQ(phase(), C::Phase(C::Connected{}));
  }
}

TEST_F(CoordinatorTest, ANewerHelperQuestionWithdrawsTheOpenOneWhichIsDeclined) {
  Profile profile = openvpnProfile();
  putProfile(profile);
  const UUID session = connectUntilStarted(profile);
  helper.push(stageEvent(nextSeq(), session, Stage::auth));
  helper.push(challengeEvent(nextSeq(), session, TunnelChallenge{"first", TunnelChallenge::Kind::question, "PIN?", false}));
  ASSERT_TRUE(until([&] { return coordinator().challenge().has_value(); }));
  helper.push(challengeEvent(nextSeq(), session, TunnelChallenge{"second", TunnelChallenge::Kind::oneTimeCode, std::nullopt, false}));
  ASSERT_TRUE(until([&] { return helper.challengeAnswers.size() == 1; }));
  EXPECT_EQ(helper.challengeAnswers[0], (TunnelChallengeAnswer{session, "first", std::nullopt}));
  EXPECT_EQ(coordinator().challenge()->id, "second");
  EXPECT_EQ(presenter->shown, 2);

  // Answered while waiting at auth: the hint follows after five seconds.
  coordinator().answer(AuthAnswer{"second", AuthAnswer::Action::submit, {{"answer", "654321"}}, false});
  ASSERT_TRUE(until([&] { return helper.challengeAnswers.size() == 2; }));
  EXPECT_EQ(helper.challengeAnswers[1], (TunnelChallengeAnswer{session, "second", SecretString("654321")}));
  EXPECT_EQ(phase(), C::Phase(C::Connecting{Stage::auth}));
  main.advance(5s);
  EXPECT_TRUE(coordinator().waitingForServer());
}

TEST_F(CoordinatorTest, AnAnswerTheHelperCannotTakeIsOnlyLogged) {
  Profile profile = openvpnProfile();
  putProfile(profile);
  const UUID session = connectUntilConnected(profile);
  helper.answers.answer = [] { return Outcome<bool>(helperFailure("no_question", "the tunnel asks no such question")); };
  helper.push(challengeEvent(nextSeq(), session, TunnelChallenge{"cr", TunnelChallenge::Kind::keyPassword, std::nullopt, false}));
  ASSERT_TRUE(until([&] { return coordinator().challenge().has_value(); }));
  coordinator().answer(AuthAnswer{"cr", AuthAnswer::Action::submit, {{"answer", "x"}}, false});
  ASSERT_TRUE(until([&] { return logger.has("error: cannot answer the server's question: the tunnel asks no such question"); }));
  EXPECT_EQ(phase(), C::Phase(C::Connected{}));
}

TEST_F(CoordinatorTest, RecordedEventsAreMaskedTaggedKeptAndLiftedIntoNotices) {
  appLog = std::make_shared<LogFile>(folder.path() / "app.log", 5'000'000, 3, 0600, std::nullopt);
  Profile profile = globalProtectProfile();
  putProfile(profile);
  openconnect.setPlan({.steps = {logStep("signing in with password=hunter2"), askStep(passwordForm())}});
  coordinator().connect(profile);
  ASSERT_TRUE(until([&] { return coordinator().challenge().has_value(); }));
  const UUID connection = *coordinator().recentLogs()[0].session;

  // The engine's line, from before the session: the connection, masked.
  const LogEvent& engineLine = coordinator().recentLogs().at(1);
  EXPECT_EQ(engineLine.source, LogEvent::Source::engine);
  EXPECT_EQ(engineLine.session, connection);
  EXPECT_EQ(engineLine.profile, profile.id);
  EXPECT_EQ(engineLine.message.find("hunter2"), std::string::npos);
  EXPECT_NE(engineLine.message.find("<redacted>"), std::string::npos);

  coordinator().answer(submitted(*coordinator().challenge()));
  ASSERT_TRUE(until([&] { return !helper.startRequests.empty(); }));
  const UUID session = helper.startRequests.back().sessionID;
  for (const char* code : {"udp_unavailable", "backup_server", "udp_unavailable", "hip_report_requested"})
    helper.push(logEvent(nextSeq(), session, code, std::string(code) + " authcookie=abc123 seen"));
  ASSERT_TRUE(until([&] { return coordinator().recentLogs().size() == 6; }));
  std::vector<std::string> notices;
  for (const auto& notice : coordinator().notices()) notices.push_back(*notice.code);
  EXPECT_EQ(notices, (std::vector<std::string>{"udp_unavailable", "hip_report_requested"}));
  EXPECT_EQ(coordinator().notices()[0].session, session);
  EXPECT_EQ(coordinator().notices()[0].message.find("abc123"), std::string::npos);

  // The 501st event pushes out the first.
  for (int i = static_cast<int>(coordinator().recentLogs().size()); i < 501; ++i)
    helper.push(logEvent(nextSeq(), session, std::nullopt, "line " + std::to_string(i)));
  ASSERT_TRUE(until([&] { return recorded("line 500") != nullptr; }));
  EXPECT_EQ(coordinator().recentLogs().size(), 500u);
  EXPECT_EQ(coordinator().recentLogs().front().source, LogEvent::Source::engine);
  EXPECT_EQ(coordinator().recentLogs().back().message, "line 500");

  // Every event reached the application's log, masked, in order.
  finishCoordinator();
  auto written = appLog->recent(1000);
  ASSERT_EQ(written.size(), 501u);
  EXPECT_EQ(written.front().message, "connecting to GlobalProtect at gp.example.com");
  EXPECT_EQ(written.back().message, "line 500");
  for (const auto& event : written) EXPECT_EQ(event.message.find("hunter2"), std::string::npos);
}

TEST_F(CoordinatorTest, TheSAMLPagesLinesNameTheEngineAndTheAuthStage) {
  Profile profile = globalProtectProfile();
  profile.vendor = Vendor::fortinet;
  profile.fortinet = FortinetOptions{FortinetOptions::Connection::sslVPN, std::nullopt, FortinetOptions::SignIn::saml};
  putProfile(profile);
  openconnect.setPlan({.steps = {holdStep()}});
  coordinator().connect(profile);
  const UUID connection = *coordinator().recentLogs()[0].session;

  coordinator().log(LogLevel::warning, "the page is slow");
  const LogEvent* line = recorded("the page is slow");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->engine, EngineKind::openconnect);
  EXPECT_EQ(line->stage, Stage::auth);
  EXPECT_EQ(line->level, LogLevel::warning);
  EXPECT_EQ(line->source, LogEvent::Source::app);
  EXPECT_EQ(line->session, connection);
  EXPECT_EQ(line->profile, profile.id);

  profiles.remove(profile.id);
  coordinator().log(LogLevel::info, "the page finished");
  ASSERT_NE(recorded("the page finished"), nullptr);
  EXPECT_FALSE(recorded("the page finished")->engine);
}

TEST_F(CoordinatorTest, ObserversHearOnlyRealChanges) {
  Profile profile = globalProtectProfile();
  putProfile(profile);
  std::map<C::Change, int> heard;
  coordinator().addObserver([&](C::Change change) { ++heard[change]; });
  const UUID session = connectUntilStarted(profile);
  heard.clear();
  helper.push(infoEvent(nextSeq(), session, "10.0.0.1"));
  helper.push(infoEvent(nextSeq(), session, "10.0.0.1"));
  helper.push(stageEvent(nextSeq(), session, Stage::tls));
  helper.push(stageEvent(nextSeq(), session, Stage::tls));
  main.runPending();
  EXPECT_EQ(heard[C::Change::tunnel], 1);
  EXPECT_EQ(heard[C::Change::phase], 1);
  EXPECT_EQ(heard[C::Change::waitingForServer], 0);
}

}  // namespace
}  // namespace tovik::testing
