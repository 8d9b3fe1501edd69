// The management dialogue against recorded effects: the lines are those
// openvpn 2.6.14 sends in the flows shown (taken from real runs).
#include "TovikVPNHelper/openvpn/ManagementDialogue.hpp"
#include "TovikVPNHelper/openvpn/tests/OpenVPNTestSupport.hpp"
#include "core/text/Base64.hpp"

#include <gtest/gtest.h>

namespace tovik {
namespace {

using Code = ConnectionError::Code;
using namespace std::chrono_literals;

// Keeps whatever the dialogue asks of the outside world, in call order, so a test can compare it
// afterwards. Immediate and delayed commands share one list, which preserves their order relative
// to each other.
class RecordedEffects : public ManagementDialogue::Effects {
 public:
  void output(SupervisorOutput output) override { outputs.push_back(std::move(output)); }
  void send(std::string commands) override { written.push_back(std::move(commands)); }
  // Nothing waits here: the pause is noted and the commands count as written at once, so the tests
  // need no clock. Only delayed sends add to delays, so its indexes do not line up with those of
  // written.
  void sendLater(std::chrono::seconds delay, std::string commands) override {
    delays.push_back(delay);
    written.push_back(std::move(commands));
  }
  void terminate() override { ++terminations; }
  std::optional<OpenVPN::DNSFile> readDNSFile() override { return dnsFile; }

  std::vector<SupervisorOutput> outputs;
  std::vector<std::string> written;
  std::vector<std::chrono::seconds> delays;
  int terminations = 0;
  std::optional<OpenVPN::DNSFile> dnsFile;
};

// An account that can answer a plain prompt without a question, in a profile that reconnects by
// itself. Tests change single fields of it to reach the other paths.
OpenVPNStart savedPassword() {
  OpenVPNStart start;
  start.username = "alice";
  start.password = SecretString("secret");
  start.reconnect = true;
  return start;
}

const char* const kAccountPrompt = ">PASSWORD:Need 'Auth' username/password";
const char* const kConnected = ">STATE:1798343899,CONNECTED,SUCCESS,10.8.0.2,10.77.0.1,1194,,";
const char* const kReconnecting = ">STATE:1798343968,RECONNECTING,SIGUSR1,,,,,";
// The challenge text itself contains a colon, so the parser has to stop splitting after the user
// name field; the tests expect "Enter the code: now" in one piece.
const char* const kCRV1Refusal = ">PASSWORD:Verification Failed: 'Auth' ['CRV1:R,E:st123:Y3J2dXNlcg==:Enter the code: now']";

// Drives one dialogue by hand: begin() creates it, feed() plays openvpn's lines into it, and the
// helpers read back what it did through effects_. Everything runs on the test's own thread, so
// each effect is visible as soon as the call returns.
class DialogueTest : public ::testing::Test {
 protected:
  // Calling this again replaces the earlier dialogue with a fresh one whose question ids start
  // over. The recorded effects are not cleared, so a test that begins twice must reset them
  // itself.
  void begin(OpenVPNStart start) {
    dialogue_.emplace(std::move(start), effects_);
    dialogue_->begin();
  }
  void feed(std::initializer_list<std::string_view> lines) {
    for (auto line : lines) dialogue_->handle(line);
  }
  // The up-down environment of a tunnel on tun0 with 10.8.0.2.
  void upDown() {
    feed({">UPDOWN:UP", ">UPDOWN:ENV,dev=tun0", ">UPDOWN:ENV,ifconfig_local=10.8.0.2",
          ">UPDOWN:ENV,ifconfig_netmask=255.255.255.0", ">UPDOWN:ENV,END"});
  }
  // The usual way up to a connected tunnel. With a saved password it leaves three writes: the
  // introduction at index 0, the hold release at 1 and the account at 2, which is why tests look
  // at written.at(2). The environment comes before CONNECTED, so the connected stage need not
  // wait.
  void connect() {
    feed({">HOLD:Waiting for hold release:0", kAccountPrompt, ">STATE:1,WAIT,,,,,,", ">STATE:1,AUTH,,,,,,",
          ">STATE:1,ASSIGN_IP,,10.8.0.2,,,,", ">STATE:1,ADD_ROUTES,,,,,,"});
    upDown();
    feed({kConnected});
  }

  std::vector<ConnectionStage> stages() const { return testing::stagesOf(effects_.outputs); }
  std::vector<TunnelChallenge> challenges() const { return testing::challengesOf(effects_.outputs); }
  std::vector<BridgeError> errors(const std::vector<SupervisorOutput>& outputs) const {
    return testing::errorsOf(outputs);
  }
  std::vector<BridgeError> errors() const { return errors(effects_.outputs); }
  std::vector<TunnelInfo> tunnels() const { return testing::tunnelsOf(effects_.outputs); }
  // Runs both halves of an answer back to back: takeAnswer closes the question and deliverAnswer
  // acts on it. No response means the user dismissed it. The assertion leaves only this helper, so
  // after a failure the calling test still runs on.
  void answer(const std::string& id, std::optional<SecretString> response) {
    auto question = dialogue_->takeAnswer(id, response);
    ASSERT_TRUE(question) << id << " was not open";
    dialogue_->deliverAnswer(*question, response);
  }

  // Declared before dialogue_, which writes into it, so that it is destroyed after it.
  RecordedEffects effects_;
  std::optional<ManagementDialogue> dialogue_;
};

// Both commands go out in one write, so a prompt answered from the saved account adds exactly one
// entry to written.
const std::string kAccount = "username \"Auth\" \"alice\"\npassword \"Auth\" \"secret\"\n";

TEST_F(DialogueTest, TheFirstHoldIntroducesAndEveryHoldIsReleasedAfterOpenVPNsOwnPause) {
  begin(savedPassword());
  feed({">INFO:OpenVPN Management Interface Version 5 -- type 'help' for more info",
        ">HOLD:Waiting for hold release:0", ">HOLD:Waiting for hold release:1", ">HOLD:Waiting for hold release:9999"});
  // The introduction is sent once, ahead of the first release, and is not repeated for later
  // holds.
  EXPECT_EQ(effects_.written, (std::vector<std::string>{"version \"5\"\nstate \"on\"\n", "hold \"release\"\n",
                                                         "hold \"release\"\n", "hold \"release\"\n"}));
  // A hold of 0 is released directly and adds no delay, 1 waits one second, and 9999 is cut to the
  // longest pause the dialogue allows.
  EXPECT_EQ(effects_.delays, (std::vector<std::chrono::seconds>{1s, ManagementDialogue::longestHoldPause}));
  EXPECT_EQ(stages(), std::vector<ConnectionStage>{ConnectionStage::resolve});
}

TEST_F(DialogueTest, ASavedPasswordAnswersEveryPromptAndAReconnectionGoesBackToTLS) {
  begin(savedPassword());
  connect();
  EXPECT_EQ(effects_.written.at(2), kAccount);
  using S = ConnectionStage;
  // The state lines map one to one here: WAIT gives tls, AUTH auth, ASSIGN_IP tunnel, ADD_ROUTES
  // routesDNS and CONNECTED connected, after the resolve stage the dialogue starts in.
  EXPECT_EQ(stages(), (std::vector<S>{S::resolve, S::tls, S::auth, S::tunnel, S::routesDNS, S::connected}));
  ASSERT_EQ(tunnels().size(), 1u);
  EXPECT_EQ(tunnels()[0].ifname, "tun0");

  feed({">UPDOWN:DOWN", kReconnecting, ">HOLD:Waiting for hold release:1", kAccountPrompt});
  EXPECT_EQ(effects_.written.back(), kAccount) << "asked again after the reconnection, answered without a question";
  upDown();
  feed({">STATE:2,AUTH,,,,,,", kConnected});
  // The second round has no ASSIGN_IP or ADD_ROUTES line, yet tunnel and routesDNS must still
  // appear before connected. They must also follow auth, although the environment ended before the
  // AUTH line came.
  EXPECT_EQ(stages(), (std::vector<S>{S::resolve, S::tls, S::auth, S::tunnel, S::routesDNS, S::connected, S::tls,
                                      S::auth, S::tunnel, S::routesDNS, S::connected}));
  EXPECT_TRUE(challenges().empty());
  EXPECT_TRUE(errors().empty());
  // Every completed environment is reported, so a reconnection gives fresh tunnel information even
  // when its values are the same.
  EXPECT_EQ(tunnels().size(), 2u);
}

// openvpn signs in with the session token the server pushed; refused (the
// server restarted, or the token expired), it drops the token and asks for
// the account again. Only a refusal of the account itself ends the tunnel.
TEST_F(DialogueTest, ARefusedSessionTokenIsNoSignInFailure) {
  for (std::string_view refusal :
       {">PASSWORD:Verification Failed: 'Auth'", ">PASSWORD:Verification Failed: 'Auth' ['SESSION: token expired']"}) {
    SCOPED_TRACE(refusal);
    // Each refusal needs its own record, or the error of the first round would be counted in the
    // second.
    effects_ = {};
    begin(savedPassword());
    connect();
    feed({">PASSWORD:Auth-Token:c2VjcmV0", ">UPDOWN:DOWN", kReconnecting, ">HOLD:Waiting for hold release:1"});
    // Counted after the release for the reconnection, so that only what follows the refusal is
    // measured.
    const auto written = effects_.written.size();
    feed({refusal, ">HOLD:Waiting for hold release:0", kAccountPrompt});
    EXPECT_TRUE(errors().empty());
    EXPECT_EQ(effects_.terminations, 0);
    // The two new writes are the hold release and the account. The refusal of the token itself
    // causes none.
    ASSERT_EQ(effects_.written.size(), written + 2);
    EXPECT_EQ(effects_.written.back(), kAccount) << "the saved password, without a question";

    // The same line now has the opposite meaning: the token was used up by the first refusal and
    // the account has been sent since, so this one refuses the account.
    feed({">PASSWORD:Verification Failed: 'Auth'"});
    ASSERT_EQ(errors().size(), 1u);
    EXPECT_EQ(errors()[0].code, Code::authFailed);
    EXPECT_EQ(effects_.terminations, 1);
  }
}

TEST_F(DialogueTest, AOneTimeCodeIsAskedForAgainAfterAReconnection) {
  auto start = savedPassword();
  start.otpMode = OpenVPNOptions::OTP::comma;
  start.otp = SecretString("111111");
  begin(start);
  connect();
  // In comma mode the code is joined to the password by a comma and sent as one password, so the
  // prompt needs no challenge reply.
  EXPECT_EQ(effects_.written.at(2), "username \"Auth\" \"alice\"\npassword \"Auth\" \"secret,111111\"\n");
  // The code given at the start serves a single prompt. Sending it again after the drop would
  // offer a spent code, so the dialogue has to ask for a new one while the saved password stays in
  // use.
  feed({kReconnecting, ">HOLD:Waiting for hold release:1", kAccountPrompt});
  ASSERT_EQ(challenges().size(), 1u);
  EXPECT_EQ(challenges()[0], (TunnelChallenge{"question-1", TunnelChallenge::Kind::oneTimeCode, std::nullopt, true}));
  answer("question-1", SecretString("222222"));
  EXPECT_EQ(effects_.written.back(), "username \"Auth\" \"alice\"\npassword \"Auth\" \"secret,222222\"\n");
}

TEST_F(DialogueTest, AStaticChallengeIsAnsweredFromTheStartThenAskedAsItsQuestion) {
  auto start = savedPassword();
  // A response known beforehand spares the user the first question. It is used once; a second
  // static challenge is put to the user with the text the server sent.
  start.challengeResponse = SecretString("123456");
  begin(start);
  feed({">HOLD:Waiting for hold release:0", ">PASSWORD:Need 'Auth' username/password SC:1,Enter PIN"});
  // With flag 1 the password and the response travel apart, each in base64, behind the SCRV1 mark.
  EXPECT_EQ(effects_.written.back(), "username \"Auth\" \"alice\"\npassword \"Auth\" \"SCRV1:c2VjcmV0:MTIzNDU2\"\n");
  feed({">PASSWORD:Need 'Auth' username/password SC:3,Enter PIN"});
  ASSERT_EQ(challenges().size(), 1u);
  EXPECT_EQ(challenges()[0], (TunnelChallenge{"question-1", TunnelChallenge::Kind::question, "Enter PIN", true}));
  answer("question-1", SecretString("654321"));
  // Flag 3 asks for the answer appended to the password.
  EXPECT_EQ(effects_.written.back(), "username \"Auth\" \"alice\"\npassword \"Auth\" \"secret654321\"\n");
}

TEST_F(DialogueTest, ACRV1ChallengeHoldsThePromptUntilItsAnswer) {
  begin(savedPassword());
  // The refusal carries a challenge, so it opens a question and is not a failed sign-in. openvpn
  // then reconnects and prompts for the account anew; that prompt has to stay unanswered, because
  // replying with the saved password would start the sign-in over.
  feed({">HOLD:Waiting for hold release:0", kAccountPrompt, kCRV1Refusal,
        ">STATE:1798343930,RECONNECTING,auth-failure,,,,,", ">HOLD:Waiting for hold release:1", kAccountPrompt});
  ASSERT_EQ(challenges().size(), 1u);
  EXPECT_EQ(challenges()[0],
            (TunnelChallenge{"question-1", TunnelChallenge::Kind::question, "Enter the code: now", true}));
  const auto writtenBefore = effects_.written.size();
  answer("question-1", SecretString("4242"));
  // One write exactly: the held prompt is answered by the delivery and by nothing else.
  ASSERT_EQ(effects_.written.size(), writtenBefore + 1);
  // Both parts of the account are replaced. The user name is the one in the challenge, not alice,
  // and the password joins the challenge's state st123 and the answer 4242.
  EXPECT_EQ(effects_.written.back(), "username \"Auth\" \"crvuser\"\npassword \"Auth\" \"CRV1::st123::4242\"\n");
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(effects_.terminations, 0);
  EXPECT_FALSE(dialogue_->takeAnswer("question-1", SecretString("again"))) << "answered once only";
}

TEST_F(DialogueTest, ACRV1AnswerGivenBeforeOpenVPNAsksAgainWaitsForThePrompt) {
  begin(savedPassword());
  feed({">HOLD:Waiting for hold release:0", kAccountPrompt, kCRV1Refusal});
  // No prompt is open at this moment, so the answer has to be kept until openvpn asks. The next
  // prompt must then use it in place of the saved account.
  answer("question-1", SecretString("4242"));
  feed({kAccountPrompt});
  EXPECT_EQ(effects_.written.back(), "username \"Auth\" \"crvuser\"\npassword \"Auth\" \"CRV1::st123::4242\"\n");
}

// The answer is taken on the caller's thread and delivered later on the
// serial context; a prompt handled in between must not see the question
// gone with no answer, or it sends the plain password once more.
TEST_F(DialogueTest, APromptBetweenTakingAndDeliveringACRV1AnswerRepliesWithIt) {
  begin(savedPassword());
  feed({">HOLD:Waiting for hold release:0", kAccountPrompt, kCRV1Refusal});
  const auto writtenBefore = effects_.written.size();
  // The answer() helper is not used here because the prompt has to fall between its two steps.
  auto question = dialogue_->takeAnswer("question-1", SecretString("4242"));
  ASSERT_TRUE(question);
  feed({kAccountPrompt});
  dialogue_->deliverAnswer(*question, SecretString("4242"));
  // All writes since the refusal are compared, not just the last, so a saved password sent first
  // or a reply sent twice would show.
  std::vector<std::string> after(effects_.written.begin() + static_cast<long>(writtenBefore), effects_.written.end());
  EXPECT_EQ(after,
            (std::vector<std::string>{"username \"Auth\" \"crvuser\"\npassword \"Auth\" \"CRV1::st123::4242\"\n"}));
}

// A server that chooses the CRV1 user name could otherwise end a line and
// hand the root openvpn a command of its own.
TEST_F(DialogueTest, AHostileCRV1UserNameFailsTheTunnelWithoutACommand) {
  begin(savedPassword());
  feed({">HOLD:Waiting for hold release:0", kAccountPrompt});
  const auto writtenBefore = effects_.written.size();
  // base64 of x"\nsignal SIGUSR2\n, the challenge a real server sent in a test.
  feed({">PASSWORD:Verification Failed: 'Auth' ['CRV1:R,E:st9:eCIKc2lnbmFsIFNJR1VTUjIK:Code']", kAccountPrompt});
  // The count covers the prompt after the refusal as well: once the challenge is rejected, not
  // even the saved account is sent.
  EXPECT_EQ(effects_.written.size(), writtenBefore);
  EXPECT_TRUE(challenges().empty());
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].code, Code::protocolError);
  // The later prompt comes after the failure, so the test leaves open whether termination is asked
  // for more than once; what matters is that there is a single error.
  EXPECT_GE(effects_.terminations, 1);
}

// A user name past openvpn's command buffer would be cut there, and its end
// read as a command the server wrote.
TEST_F(DialogueTest, ACRV1UserNameTooLongForOneCommandFailsTheTunnelWithoutAQuestion) {
  begin(savedPassword());
  feed({">HOLD:Waiting for hold release:0", kAccountPrompt});
  const auto writtenBefore = effects_.written.size();
  // The command opens with username "Auth" and a quote, 17 characters, so 1007 letters fill it to
  // 1024 and the word signal starts right behind. Cut at that point, the rest would stand as a
  // command of its own.
  const std::string username = std::string(1007, 'u') + "signal SIGTERM #";
  dialogue_->handle(">PASSWORD:Verification Failed: 'Auth' ['CRV1:R,E:st9:" + base64::encode(username) + ":Code']");
  feed({kAccountPrompt});
  EXPECT_EQ(effects_.written.size(), writtenBefore);
  // The length is checked when the challenge arrives, before the user is asked, since no answer
  // could make the command fit.
  EXPECT_TRUE(challenges().empty());
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].code, Code::protocolError);
  EXPECT_GE(effects_.terminations, 1);
}

TEST_F(DialogueTest, AnAnswerTooLongForOneCommandIsRefusedWithoutACommand) {
  struct Case {
    const char* prompt;
    std::string answer;
  };
  // The first answer puts 1025 characters, 24 of them the command's opening, ahead of the word
  // signal. The second is only 800 bytes, but base64 turns it into 1068 characters, so the limit
  // has to be applied to the encoded form.
  const Case cases[] = {
      {">PASSWORD:Need 'Private Key' password", std::string(1001, 'A') + "signal SIGTERM #"},
      {">INFOMSG:CR_TEXT:R,E:Your token?", std::string(800, 't')},
  };
  for (const auto& c : cases) {
    effects_ = RecordedEffects();
    begin(savedPassword());
    feed({">HOLD:Waiting for hold release:0", c.prompt});
    const auto writtenBefore = effects_.written.size();
    answer("question-1", SecretString(c.answer));
    EXPECT_EQ(effects_.written.size(), writtenBefore) << c.prompt;
    ASSERT_EQ(errors().size(), 1u) << c.prompt;
    // The user's own text is at fault here, hence invalidInput; a user name sent by the server
    // that does not fit gives protocolError.
    EXPECT_EQ(errors()[0].code, Code::invalidInput) << c.prompt;
  }
}

TEST_F(DialogueTest, AnAnswerWithALineBreakIsRefusedWithoutACommand) {
  begin(savedPassword());
  feed({">HOLD:Waiting for hold release:0", kAccountPrompt, ">PASSWORD:Need 'Private Key' password"});
  const auto writtenBefore = effects_.written.size();
  // Management commands end at a line break, so the part after it would be read as a second
  // command.
  answer("question-1", SecretString("pass\nsignal SIGTERM"));
  EXPECT_EQ(effects_.written.size(), writtenBefore);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].code, Code::invalidInput);
}

TEST_F(DialogueTest, AKeyPassphraseIsAskedAndARefusedOneFails) {
  begin(savedPassword());
  // The key prompt comes while the account has already been answered, so the question concerns the
  // key alone.
  feed({">HOLD:Waiting for hold release:0", kAccountPrompt, ">PASSWORD:Need 'Private Key' password"});
  ASSERT_EQ(challenges().size(), 1u);
  EXPECT_EQ(challenges()[0], (TunnelChallenge{"question-1", TunnelChallenge::Kind::keyPassword, std::nullopt, false}));
  answer("question-1", SecretString("key\"pass"));
  // A quote inside the passphrase is escaped with a backslash; left bare, it would end the
  // argument early.
  EXPECT_EQ(effects_.written.back(), "password \"Private Key\" \"key\\\"pass\"\n");
  feed({">PASSWORD:Verification Failed: 'Private Key'"});
  ASSERT_EQ(errors().size(), 1u);
  // The stage is still resolve because no state line was fed. An error carries the stage the
  // dialogue is in, not one derived from the kind of prompt.
  EXPECT_EQ(errors()[0], (BridgeError{ConnectionStage::resolve, Code::authFailed,
                                      "OpenVPN could not use the Private Key password"}));
}

TEST_F(DialogueTest, ACRTextChallengeIsAnsweredInBase64) {
  begin(savedPassword());
  connect();
  // This challenge arrives as an information message on a tunnel that is already up, not as a
  // password prompt, so its reply is a command of its own and the account is left alone.
  feed({">INFOMSG:CR_TEXT:R,E:Your token?"});
  ASSERT_EQ(challenges().size(), 1u);
  EXPECT_EQ(challenges()[0], (TunnelChallenge{"question-1", TunnelChallenge::Kind::question, "Your token?", true}));
  answer("question-1", SecretString("tok"));
  EXPECT_EQ(effects_.written.back(), "cr-response \"dG9r\"\n");
}

// A run of lines that must end the tunnel by itself, with the full error expected: stage, code and
// message. The lines are fed after the first hold was released.
struct FailureCase {
  const char* name;
  std::vector<std::string> lines;
  BridgeError expected;
};

// GoogleTest prints parameters through this, so a failure shows the case's name in place of the
// raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// Only RefusedAccount feeds an AUTH line, so it alone expects the auth stage. NoSharedCipher and
// RefusedWithReason arrive in the same form and differ only in the reason text, which is what
// selects proposalMismatch over authFailed.
const FailureCase kFailures[] = {
    {"ProxyPrompt",
     {">PASSWORD:Need 'HTTP Proxy' username/password"},
     {ConnectionStage::resolve, Code::protocolError, "OpenVPN asked for HTTP Proxy, which Tovik VPN cannot answer"}},
    {"RefusedAccount",
     {">STATE:1,AUTH,,,,,,", ">PASSWORD:Verification Failed: 'Auth'"},
     {ConnectionStage::auth, Code::authFailed, "the server refused the username or password"}},
    {"RefusedWithReason",
     {">PASSWORD:Verification Failed: 'Auth' ['Account locked']"},
     {ConnectionStage::resolve, Code::authFailed, "the server refused the sign-in: Account locked"}},
    // What an openvpn 2.6 server says to a client without a shared data cipher.
    {"NoSharedCipher",
     {">PASSWORD:Verification Failed: 'Auth' ['Data channel cipher negotiation failed (no shared cipher)']"},
     {ConnectionStage::resolve, Code::proposalMismatch,
      "the server refused the sign-in: Data channel cipher negotiation failed (no shared cipher)"}},
    {"WebSignIn",
     {">INFOMSG:OPEN_URL:https://sso.example/x"},
     {ConnectionStage::resolve, Code::samlUnsupported,
      "the server asks for a sign-in in a web browser, which Tovik VPN does not offer for OpenVPN yet"}},
    {"TunnelWithoutAddress",
     {">UPDOWN:UP", ">UPDOWN:ENV,dev=tun0", ">UPDOWN:ENV,END"},
     {ConnectionStage::resolve, Code::tunnelSetupFailed,
      "OpenVPN reported the tunnel without an address on a tun interface"}},
};

class DialogueFailureTest : public DialogueTest, public ::testing::WithParamInterface<FailureCase> {};

// Termination is asked for once per failure, and the later exit adds no second error. Without that
// last rule the user would see the real cause followed by a general one.
TEST_P(DialogueFailureTest, FailsAtOnceAndTerminates) {
  begin(savedPassword());
  feed({">HOLD:Waiting for hold release:0"});
  for (const auto& line : GetParam().lines) dialogue_->handle(line);
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0], GetParam().expected);
  EXPECT_EQ(effects_.terminations, 1);
  EXPECT_TRUE(dialogue_->exitReport(1).empty()) << "the failure was reported already";
}

// The names become part of the test names, so they must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Dialogue, DialogueFailureTest, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogueTest, ADismissedQuestionCancels) {
  begin(savedPassword());
  feed({">HOLD:Waiting for hold release:0", kAccountPrompt, kCRV1Refusal});
  // An answer without a response is a dismissal. It still closes the question, so the next prompt
  // must not fall back to the saved password.
  answer("question-1", std::nullopt);
  feed({kAccountPrompt});
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].code, Code::authCancelled);
  // The three writes are the introduction, the hold release and the account sent before the
  // challenge.
  EXPECT_EQ(effects_.written.size(), 3u) << "no account after the dismissal";
}

TEST_F(DialogueTest, APasswordOpenVPNWouldCutIsRefused) {
  auto start = savedPassword();
  // One byte past the 127 that the message names, so this is the shortest password to be refused.
  // The check falls at the prompt, since one-time codes and challenge replies change the length of
  // what is sent.
  start.password = SecretString(std::string(128, 'p'));
  begin(start);
  feed({">HOLD:Waiting for hold release:0", kAccountPrompt});
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0].message, "the password, as OpenVPN would send it, is longer than 127 bytes");
  EXPECT_EQ(effects_.written.size(), 2u) << "nothing after the hold release";
}

TEST_F(DialogueTest, ReconnectActsOnlyWhenConnected) {
  auto start = savedPassword();
  begin(start);
  feed({">HOLD:Waiting for hold release:0", ">STATE:1,AUTH,,,,,,"});
  // With only AUTH reached there is no tunnel to move, so the request is dropped without a signal
  // or an error.
  dialogue_->reconnect();
  EXPECT_EQ(effects_.written.size(), 2u) << "no signal before the tunnel is up";
  feed({kAccountPrompt, ">STATE:1,ASSIGN_IP,,10.8.0.2,,,,"});
  upDown();
  feed({kConnected});
  dialogue_->reconnect();
  // Once connected, the dialogue does not rebuild anything itself; it has openvpn restart the
  // connection and then follows the usual RECONNECTING lines.
  EXPECT_EQ(effects_.written.back(), "signal \"SIGUSR1\"\n");
  EXPECT_TRUE(errors().empty());
}

TEST_F(DialogueTest, WithoutReconnectingByItselfADroppedOrMovedTunnelEnds) {
  auto start = savedPassword();
  start.reconnect = false;
  begin(start);
  connect();
  // The same call that sends a signal in a reconnecting profile must end the tunnel here.
  dialogue_->reconnect();
  ASSERT_EQ(errors().size(), 1u);
  EXPECT_EQ(errors()[0], (BridgeError{ConnectionStage::connected, Code::sessionNotResumed,
                                      "the network changed, and the profile does not reconnect by itself"}));

  begin(start);
  // Cleared after the new dialogue began, so its opening stage is dropped too; only the errors are
  // compared below, and the one from the first half must not count.
  effects_.outputs.clear();
  connect();
  feed({">STATE:1,RECONNECTING,ping-restart,,,,,"});
  ASSERT_EQ(errors().size(), 1u);
  // The reason is taken from the field after RECONNECTING in the state line and quoted in the
  // message.
  EXPECT_EQ(errors()[0].message,
            "the connection dropped (ping-restart), and the profile does not reconnect by itself");
}

TEST_F(DialogueTest, ConnectedBeforeTheEnvironmentWaitsForItsEnd) {
  begin(savedPassword());
  // CONNECTED comes with no environment seen yet. Reporting connected now would announce a tunnel
  // whose interface and addresses are unknown, so the stage stays at tunnel.
  feed({">HOLD:Waiting for hold release:0", kAccountPrompt, ">STATE:1,ASSIGN_IP,,10.8.0.2,,,,", kConnected});
  using S = ConnectionStage;
  EXPECT_EQ(stages(), (std::vector<S>{S::resolve, S::tunnel}));
  upDown();
  // The end of the environment releases what was held: routesDNS and then connected, with no
  // second CONNECTED line needed.
  EXPECT_EQ(stages(), (std::vector<S>{S::resolve, S::tunnel, S::routesDNS, S::connected}));
}

TEST_F(DialogueTest, EnvironmentOutsideAnUpIsDroppedAndItsSizeIsBounded) {
  begin(savedPassword());
  // The first two lines come before any UP and must leave nothing behind, or tun9 and its address
  // could end up in the tunnel that follows.
  feed({">UPDOWN:ENV,dev=tun9", ">UPDOWN:ENV,ifconfig_local=10.9.0.9", ">UPDOWN:UP", ">UPDOWN:ENV,dev=tun0",
        ">UPDOWN:ENV,ifconfig_local=10.8.0.2"});
  // dev and ifconfig_local already take two places, so counting from 2 fills the environment
  // exactly to its limit.
  for (std::size_t i = 2; i < ManagementDialogue::environmentLimit; ++i)
    dialogue_->handle(">UPDOWN:ENV,filler_" + std::to_string(i) + "=x");
  // Past the limit a new name is dropped, so tun_mtu is missing from the result. The second dev
  // must not replace the first either, while the END line still has to work.
  feed({">UPDOWN:ENV,tun_mtu=1400", ">UPDOWN:ENV,dev=tun7", ">UPDOWN:ENV,END"});
  ASSERT_EQ(tunnels().size(), 1u);
  EXPECT_EQ(tunnels()[0].ifname, "tun0") << "a name already held is not replaced past the limit";
  EXPECT_EQ(tunnels()[0].mtu, std::nullopt);
}

TEST_F(DialogueTest, TheHooksDNSJoinsTheTunnelInformation) {
  // The device has to be tun0 to match the environment, or the settings would be ignored. The
  // address has no port and the server names no transport or DNSSEC, so it qualifies as a plain
  // resolver; its domain comes from the search domains alone.
  effects_.dnsFile = OpenVPN::DNSFile{1, "tun0", {"corp.example"}, {{{{"10.8.0.53", std::nullopt}}, {}, {}, {}}}};
  begin(savedPassword());
  connect();
  ASSERT_EQ(tunnels().size(), 1u);
  EXPECT_EQ(tunnels()[0].dns, std::vector<std::string>{"10.8.0.53"});
  EXPECT_EQ(tunnels()[0].domains, std::vector<std::string>{"corp.example"});
}

// What openvpn said before it ended: management lines first, then log lines, then the exit status.
// The order within logLines matters, since some cases differ in nothing else.
struct ExitCase {
  const char* name;
  std::vector<std::string> managementLines;
  std::vector<std::string> logLines;
  std::int32_t status;
  std::optional<BridgeError> expected;
};

void PrintTo(const ExitCase& c, std::ostream* out) { *out << c.name; }

// A log line starts with a time and a flags field. The expected messages lack both, so the
// dialogue has to strip them before it reports the text.
const char* const kRefused = "1798344933.575065 1000021 TCP: connect to [AF_INET]10.77.0.1:1195 failed: Connection refused";
const char* const kVerify =
    "1798344132.803107 3000021 VERIFY ERROR: depth=1, error=self-signed certificate in certificate chain";

// When nothing explains the exit, the stage picks the code: resolveFailed at resolve,
// protocolError at auth. Otherwise the most telling cause wins whatever the order: the certificate
// error beats the refused connection both ways round, and a halt announced by the server beats a
// certificate error logged after it.
const ExitCase kExits[] = {
    {"SilentAtResolve", {}, {}, 1,
     BridgeError{ConnectionStage::resolve, Code::resolveFailed, "OpenVPN gave up without saying why"}},
    {"SilentAtAuth", {">STATE:1,AUTH,,,,,,"}, {}, 1,
     BridgeError{ConnectionStage::auth, Code::protocolError, "OpenVPN gave up without saying why"}},
    {"ConnectThenCertificate", {}, {kRefused, kVerify}, 1,
     BridgeError{ConnectionStage::resolve, Code::certRejected,
                 "VERIFY ERROR: depth=1, error=self-signed certificate in certificate chain"}},
    {"CertificateThenConnect", {}, {kVerify, kRefused}, 1,
     BridgeError{ConnectionStage::resolve, Code::certRejected,
                 "VERIFY ERROR: depth=1, error=self-signed certificate in certificate chain"}},
    // The server pushed Windows' block-outside-dns, then the tun device could
    // not be opened: the device is why the tunnel ended.
    {"PushedOptionThenNoTunDevice", {}, {
         "1798344928.119795 b008021 Options error: Unrecognized option or missing or extra parameter(s) in "
         "[PUSH-OPTIONS]:4: block-outside-dns (2.6.14)",
         "1798344928.120126 110 ERROR: Cannot open TUN/TAP dev /dev/net/tun: No such file or directory (errno=2)"},
     1, BridgeError{ConnectionStage::resolve, Code::tunnelSetupFailed,
                    "ERROR: Cannot open TUN/TAP dev /dev/net/tun: No such file or directory (errno=2)"}},
    {"ServerHalt", {">NOTIFY:info,server-pushed-halt,maintenance"}, {kVerify}, 1,
     BridgeError{ConnectionStage::resolve, Code::serverTerminated, "the server ended the connection"}},
    {"FatalWithACode", {">FATAL:ERROR: Cannot open TUN/TAP dev /dev/net/tun: No such device (errno=19)"}, {}, 1,
     BridgeError{ConnectionStage::resolve, Code::tunnelSetupFailed,
                 "ERROR: Cannot open TUN/TAP dev /dev/net/tun: No such device (errno=19)"}},
};

class DialogueExitTest : public DialogueTest, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(DialogueExitTest, TheExitReportsTheMostTellingFailure) {
  begin(savedPassword());
  for (const auto& line : GetParam().managementLines) dialogue_->handle(line);
  for (const auto& line : GetParam().logLines) dialogue_->handleLogLine(line);
  // The final error is returned by exitReport, not sent through the effects, so the overload that
  // takes a list is used.
  auto report = errors(dialogue_->exitReport(GetParam().status));
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0], GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Dialogue, DialogueExitTest, ::testing::ValuesIn(kExits),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DialogueTest, ExitAfterConnectingForgetsEarlierFailures) {
  begin(savedPassword());
  // Logged during an attempt that later succeeded, so it says nothing about why the running tunnel
  // ended.
  dialogue_->handleLogLine(kRefused);
  connect();
  // Even status 0 is a failure here: no stop was asked for, so any end of the process is
  // unexpected.
  const BridgeError expected{ConnectionStage::connected, Code::engineCrashed, "OpenVPN stopped without being asked"};
  EXPECT_EQ(errors(dialogue_->exitReport(0)), std::vector<BridgeError>{expected});
}

TEST_F(DialogueTest, AfterAStopOnlyTheExitIsReported) {
  begin(savedPassword());
  feed({">HOLD:Waiting for hold release:0", ">STATE:1,AUTH,,,,,,"});
  // From here on the lines that follow are the effects of stopping. The certificate error, the new
  // state and the refusal must all leave errors and stage as they were.
  dialogue_->stopAsked();
  dialogue_->handleLogLine(kVerify);
  feed({">STATE:1,GET_CONFIG,,,,,,", ">PASSWORD:Verification Failed: 'Auth'"});
  EXPECT_TRUE(errors().empty());
  EXPECT_EQ(stages().back(), ConnectionStage::auth);
  // Empty although the status is not zero, since an exit after a requested stop is the expected
  // end.
  EXPECT_TRUE(dialogue_->exitReport(143).empty());
}

TEST_F(DialogueTest, LogLinesBecomeLogEventsWithTheirCode) {
  begin(savedPassword());
  dialogue_->handleLogLine(kVerify);
  dialogue_->handleLogLine("1798344154.698734 1 Initialization Sequence Completed");
  // This line comes from the DNS hook and has no time or flags in front, so its whole text has to
  // be kept.
  dialogue_->handleLogLine("tovik-ovpn-dns: leaving out foreign_option_6, which is not a domain name");
  // A recognised failure is logged as an error with its code, the others as information without
  // one. The order of the lines is kept.
  EXPECT_EQ(testing::logsOf(effects_.outputs), (std::vector<BridgeLog>{
                      {LogLevel::error, "cert_rejected",
                       "VERIFY ERROR: depth=1, error=self-signed certificate in certificate chain"},
                      {LogLevel::info, std::nullopt, "Initialization Sequence Completed"},
                      {LogLevel::info, std::nullopt,
                       "tovik-ovpn-dns: leaving out foreign_option_6, which is not a domain name"}}));
}

TEST_F(DialogueTest, AnAnswerToAQuestionNeverAskedIsRefused) {
  begin(savedPassword());
  EXPECT_FALSE(dialogue_->takeAnswer("question-1", SecretString("x")));
  feed({">PASSWORD:Need 'Private Key' password"});
  // A wrong id is refused without closing the open question, so the right id still works on the
  // next line.
  EXPECT_FALSE(dialogue_->takeAnswer("question-2", SecretString("x")));
  EXPECT_TRUE(dialogue_->takeAnswer("question-1", SecretString("x")));
}

}  // namespace
}  // namespace tovik
