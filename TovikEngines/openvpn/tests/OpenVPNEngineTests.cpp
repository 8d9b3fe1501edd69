// The OpenVPN sign-in engine with a scripted delegate, over configurations
// the importer made: one that asks for nothing, a key with a passphrase (which
// openvpn asks for later, through the helper), user name and password, a
// one-time code and a static challenge; the form it asks, answers it asks
// again, and stored configurations it refuses. Every start data it builds
// is one the helper's start-request check accepts.
#define QT_NO_KEYWORDS

#include <gtest/gtest.h>

#include <QLocale>
#include <fstream>
#include <sstream>

#include "TovikEngines/catalog/EngineStrings.hpp"
#include "TovikEngines/catalog/EngineTextKeys.hpp"
#include "TovikEngines/openvpn/OpenVPNEngine.hpp"
#include "TovikEngines/signin/tests/EngineTestSupport.hpp"

namespace tovik {
namespace {

using FieldType = AuthChallenge::Field::FieldType;
using OTP = OpenVPNOptions::OTP;

// Reads the file in binary, so its line endings reach the parser unchanged. A file that cannot be
// opened gives an empty string and no error; a missing fixture shows up later, in the tests that
// use it.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TOVIK_SOURCE_DIR) + "/core/openvpn/tests/fixtures/" + name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Has to stand above the configurations below: client() reads it while they are initialised, and
// the objects of one file are initialised from top to bottom.
const std::string kFingerprint =
    "46:69:AF:A6:76:1F:6E:7A:11:B6:86:4D:FA:0A:23:5D:5D:CB:0D:E6:14:3D:FA:7F:71:D1:4C:5B:7F:ED:06:3F";

// A client configuration that pins its server, with `lines` added.
std::string client(const std::string& lines) {
  // Nothing is added after `lines`, so a caller ends its last line itself.
  return "client\nremote vpn.example\npeer-fingerprint " + kFingerprint + "\n" + lines;
}
// The closing tag follows `body` directly, so `body` must end with a newline: block("key", "x\n")
// gives "<key>\nx\n</key>\n", while "x" alone would put the tag on the same line.
std::string block(const std::string& tag, const std::string& body) {
  return "<" + tag + ">\n" + body + "</" + tag + ">\n";
}

const std::string kUserPassword = client("auth-user-pass\n");
const std::string kNothingAsked = fixture("good-inline.ovpn");
const std::string kKeyWithPassphrase =
    client(block("cert", fixture("client.crt")) + block("key", fixture("client-encrypted.key")));
const std::string kStaticChallenge = fixture("good-challenge.ovpn");  // echo 1, concat
// The final 0 means the answer is not echoed, which turns the challenge field from type otp into
// type password; the quoted text becomes its label.
const std::string kHiddenChallenge = client("auth-user-pass\nstatic-challenge \"Token\" 0\n");

// A profile holding `raw` as the importer stores it, and its key blocks.
AuthenticationRequest requestFor(const std::string& raw, std::optional<std::string> user = std::nullopt,
                                 std::optional<std::string> saved = std::nullopt, OTP otp = OTP::none) {
  // The request stores imported.text() and not `raw`. The engine refuses a text it takes for
  // changed since the import, so a test that wants a usable profile has to go through the parser.
  // The key blocks are kept apart from the text, in openvpnSecrets.
  OpenVPNConfig imported = OpenVPNConfig::parse(raw);
  AuthenticationRequest request;
  request.profile.vendor = Vendor::openvpn;
  request.profile.server = "vpn.example";
  request.profile.username = std::move(user);
  request.profile.openvpn = OpenVPNOptions{imported.text(), otp, true};
  request.openvpnSecrets = imported.secrets;
  if (saved) request.savedPassword = SecretString(*saved);
  return request;
}

// The engine is shared by all sign-ins of a test. The delegate member serves tests with a single
// sign-in; the table tests make their own inside the loop, so that no answer or recorded question
// of one case reaches the next.
class OpenVPNEngineTests : public ::testing::Test {
 protected:
  // The language is fixed to English, so the labels do not depend on the machine's locale. Loaded
  // before the first test because the expected texts are looked up through text() as well.
  static void SetUpTestSuite() { EngineStrings::load(TOVIK_BINARY_DIR "/share/translations", QLocale("en")); }

  static std::string text(std::string_view key) { return EngineStrings::text(key); }

  OpenVPNEngine engine;
  ScriptedDelegate delegate;
};

TEST_F(OpenVPNEngineTests, IsTheEngineOfTheOpenVPNVendors) {
  EXPECT_EQ(engine.kind(), EngineKind::openvpn);
  EXPECT_EQ(engine.supportedVendors(), (std::set<Vendor>{Vendor::watchguard, Vendor::sophos, Vendor::openvpn}));
}

TEST_F(OpenVPNEngineTests, BuildsStartDataTheHelperAccepts) {
  // The answers are given in order, and `questions` is how many forms the engine may show. The
  // optional members after it are what the start data must hold, where none means absent and not
  // empty. `remembered` defaults to none, so a case names it only when a password is to be kept.
  struct Case {
    const char* name;
    AuthenticationRequest request;
    std::vector<AuthAnswer> answers;
    std::size_t questions;
    std::optional<std::string> username;
    std::optional<std::string> password, otp, challengeResponse;
    std::optional<std::string> remembered{};
  };
  // The first case has a user name and a saved password, yet expects neither in the start data,
  // because its configuration does not ask for them. The case with a typed user name submits with
  // the remember flag set and still expects nothing remembered, since its profile names no user. A
  // one-time code or challenge answer stays in its own member and is not joined to the password
  // here.
  const Case cases[] = {
      {"asks for nothing", requestFor(kNothingAsked, "alice", "saved"), {}, 0, {}, {}, {}, {}},
      {"a key with a passphrase", requestFor(kKeyWithPassphrase), {}, 0, {}, {}, {}, {}},
      {"user name and saved password", requestFor(kUserPassword, "alice", "saved"), {}, 0, "alice", "saved", {}, {}},
      {"password asked and remembered",
       requestFor(kUserPassword, "alice"),
       {submit({{"password", "typed"}}, true)},
       1,
       "alice",
       "typed",
       {},
       {},
       "typed"},
      {"user name typed with spaces around",
       requestFor(kUserPassword),
       {submit({{"username", " \tbob "}, {"password", "typed"}}, true)},
       1,
       "bob",
       "typed",
       {},
       {}},
      {"one-time code",
       requestFor(kUserPassword, "alice", "saved", OTP::append),
       {submit({{"password", "typed"}, {"otp", "123456"}})},
       1,
       "alice",
       "typed",
       "123456",
       {}},
      {"static challenge",
       requestFor(kStaticChallenge, "alice", "saved"),
       {submit({{"password", "typed"}, {"challenge", "654321"}})},
       1,
       "alice",
       "typed",
       {},
       "654321"},
      {"hidden static challenge",
       requestFor(kHiddenChallenge, "alice"),
       {submit({{"password", "typed"}, {"challenge", "secret answer"}})},
       1,
       "alice",
       "typed",
       {},
       "secret answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDelegate scripted;
    for (const auto& a : c.answers) scripted.answers.push_back(a);
    auto result = signIn(engine, c.request, scripted);
    // The session is dereferenced below, so a failed sign-in has to end the test here, with the
    // engine's error in the output.
    ASSERT_TRUE(result.session) << describe(result.connectionError());
    EXPECT_EQ(scripted.asked.size(), c.questions);
    EXPECT_TRUE(scripted.stages.empty());
    EXPECT_TRUE(scripted.logged.empty());
    const auto& start = std::get<OpenVPNStart>(result.session->credentials);
    // The configuration and its secrets must arrive exactly as the profile stored them; what the
    // user typed travels beside them and is not written into the text.
    EXPECT_EQ(start.config, c.request.profile.openvpn->config);
    EXPECT_EQ(start.secrets, c.request.openvpnSecrets);
    EXPECT_TRUE(start.reconnect);
    EXPECT_EQ(start.username, c.username);
    // Turns an optional secret into an optional plain string that can be compared with the table.
    // None stays none, so a missing password is not mistaken for an empty one.
    auto revealed = [](const std::optional<SecretString>& s) {
      return s ? std::optional<std::string>(s->revealed()) : std::nullopt;
    };
    EXPECT_EQ(revealed(start.password), c.password);
    EXPECT_EQ(revealed(start.otp), c.otp);
    // The expected mode is derived from the code: "123456" means append, no code means none. This
    // holds because append is the one code mode in this table; a case with OTP::comma would need a
    // column of its own.
    EXPECT_EQ(start.otpMode, c.otp ? OTP::append : OTP::none);
    EXPECT_EQ(revealed(start.challengeResponse), c.challengeResponse);
    EXPECT_EQ(revealed(result.session->passwordToRemember), c.remembered);
    EXPECT_TRUE(result.session->acceptedServers.empty());
    // helperRefusal gives the reason for refusing the start data, so an empty text means it was
    // accepted.
    EXPECT_EQ(helperRefusal(result.session->credentials), "");
  }
}

TEST_F(OpenVPNEngineTests, AsksForWhatTheProfileDoesNotHold) {
  const std::string user = text(textkeys::fieldUsername), password = text(textkeys::fieldPassword),
                    code = text(textkeys::fieldOneTimeCode);
  // Each expected field is written as id:type:label, with ":rememberable" added where the form
  // offers to keep the password. "challenge:otp:Enter your one-time code" is thus the field
  // `challenge`, of type otp, under the label from the configuration.
  struct Case {
    const char* name;
    AuthenticationRequest request;
    std::vector<std::string> fields;
  };
  // Two rules run through the cases. A password can be remembered only if the profile names the
  // user. A saved password is passed over as soon as something else has to be asked, be it a user
  // name, a code or a challenge answer, and the password is then asked along with it. The fields
  // keep the order user name, password, code, challenge.
  const Case cases[] = {
      {"no user name", requestFor(kUserPassword), {"username:text:" + user, "password:password:" + password}},
      {"user name, no saved password",
       requestFor(kUserPassword, "alice"),
       {"password:password:" + password + ":rememberable"}},
      {"an empty user name counts as none",
       requestFor(kUserPassword, "", "saved"),
       {"username:text:" + user, "password:password:" + password}},
      {"one-time code: the saved password is not used",
       requestFor(kUserPassword, "alice", "saved", OTP::comma),
       {"password:password:" + password + ":rememberable", "otp:otp:" + code}},
      {"static challenge, echoed",
       requestFor(kStaticChallenge, "alice", "saved"),
       {"password:password:" + password + ":rememberable", "challenge:otp:Enter your one-time code"}},
      {"static challenge, hidden, with a code",
       requestFor(kHiddenChallenge, std::nullopt, std::nullopt, OTP::append),
       {"username:text:" + user, "password:password:" + password, "otp:otp:" + code, "challenge:password:Token"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDelegate scripted;
    // Closing the form ends the sign-in after its first question, which is all that is examined
    // here.
    scripted.answers.push_back(closed());
    auto result = signIn(engine, c.request, scripted);
    EXPECT_EQ(result.connectionError(), ConnectionError(std::nullopt, ConnectionError::Code::authCancelled));
    ASSERT_EQ(scripted.asked.size(), 1u);
    const AuthChallenge& question = scripted.asked[0];
    EXPECT_EQ(question.id, "openvpn");
    // A first question carries no error; that appears when an answer was incomplete or too long.
    EXPECT_FALSE(question.title || question.message || question.error || question.rejected);
    EXPECT_EQ(formShape(question), c.fields);
    // No field is filled in beforehand, so a saved password that is passed over does not show up
    // in the form either.
    for (const auto& field : std::get<AuthChallenge::Form>(question.content).fields)
      EXPECT_TRUE(!field.value && field.options.empty()) << field.id;
  }
}

// Each case gives one unusable answer and then closes the form. The second question must state the
// error and have the same fields as the first.
TEST_F(OpenVPNEngineTests, IncompleteOrOverlongAnswersAreAskedAgain) {
  const std::string missing = text(textkeys::openvpnFieldsMissing), tooLong = text(textkeys::openvpnPasswordTooLong);
  struct Case {
    const char* name;
    AuthenticationRequest request;
    AuthAnswer first;
    std::string error;
  };
  // The limit is 127 bytes for the whole password line, counted in bytes and not characters. 126
  // letters and one two-byte character make 128 bytes but 127 characters. With OTP::comma the
  // separator counts too: 121 + 1 + 6 = 128, although the password alone would fit.
  const Case cases[] = {
      {"user name of spaces", requestFor(kUserPassword), submit({{"username", "   "}, {"password", "pw"}}), missing},
      {"no user name", requestFor(kUserPassword), submit({{"password", "pw"}}), missing},
      {"empty password", requestFor(kUserPassword, "alice"), submit({{"password", ""}}), missing},
      {"no one-time code", requestFor(kUserPassword, "alice", std::nullopt, OTP::append), submit({{"password", "pw"}}),
       missing},
      {"no challenge answer", requestFor(kStaticChallenge, "alice"), submit({{"password", "pw"}, {"challenge", ""}}),
       missing},
      {"password line of 128 bytes", requestFor(kUserPassword, "alice"),
       submit({{"password", std::string(126, 'p') + "\xC3\xA9"}}), tooLong},
      {"with the code joined on, 128 bytes", requestFor(kUserPassword, "alice", std::nullopt, OTP::comma),
       submit({{"password", std::string(121, 'p')}, {"otp", "123456"}}), tooLong},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDelegate scripted;
    scripted.answers.push_back(c.first);
    scripted.answers.push_back(closed());
    signIn(engine, c.request, scripted);
    // Must stop here when there was no second question, because asked[1] is read next.
    ASSERT_EQ(scripted.asked.size(), 2u);
    EXPECT_EQ(scripted.asked[1].error, c.error);
    EXPECT_EQ(formShape(scripted.asked[1]), formShape(scripted.asked[0])) << "the same fields, empty";
  }

  // 127 bytes fit.
  ScriptedDelegate scripted;
  // 125 letters and one two-byte character, 125 + 2 = 127 bytes, the longest line that is
  // accepted.
  scripted.answers.push_back(submit({{"password", std::string(125, 'p') + "\xC3\xA9"}}));
  auto result = signIn(engine, requestFor(kUserPassword, "alice"), scripted);
  ASSERT_TRUE(result.session);
  EXPECT_EQ(helperRefusal(result.session->credentials), "");
}

// A saved password of 128 bytes is one over the limit. The engine treats it as if none were saved:
// it asks, and the newly typed password becomes the one to remember.
TEST_F(OpenVPNEngineTests, ASavedPasswordTooLongForOpenVPNIsAskedForInstead) {
  delegate.answers.push_back(submit({{"password", "shorter"}}, true));
  auto result = signIn(engine, requestFor(kUserPassword, "alice", std::string(128, 's')), delegate);
  ASSERT_TRUE(result.session);
  ASSERT_EQ(delegate.asked.size(), 1u);
  EXPECT_EQ(formShape(delegate.asked[0]),
            std::vector<std::string>{"password:password:" + text(textkeys::fieldPassword) + ":rememberable"});
  // The user has not typed anything yet, so the form opens without the "too long" error.
  EXPECT_FALSE(delegate.asked[0].error);
  EXPECT_EQ(std::get<OpenVPNStart>(result.session->credentials).password, SecretString("shorter"));
  EXPECT_EQ(result.session->passwordToRemember, SecretString("shorter"));
}

TEST_F(OpenVPNEngineTests, RefusesStoredConfigurationsItCannotUseBeforeAsking) {
  // These errors name no stage.
  auto refused = [](const std::string& detail) {
    return ConnectionError(std::nullopt, ConnectionError::Code::invalidInput, detail);
  };
  // Every request below starts out usable and has one thing changed after the import, so its
  // refusal can be put down to that change.
  auto noKey = requestFor(kKeyWithPassphrase);
  noKey.openvpnSecrets.clear();  // the key block is missing from the keyring
  auto edited = requestFor(kUserPassword, "alice");
  edited.profile.openvpn->config += "verb 4\n# edited by hand\n";
  auto fileArgument = requestFor(kUserPassword, "alice");
  // This text has not been through the importer, unlike what requestFor stores. It expects the
  // same error as a configuration edited by hand.
  fileArgument.profile.openvpn->config = client("auth-user-pass credentials.txt\n");
  auto noOptions = requestFor(kUserPassword, "alice");
  noOptions.profile.openvpn.reset();
  auto otherVendor = requestFor(kUserPassword, "alice");
  // The OpenVPN options are still there, so this shows that the vendor is checked as well as the
  // options.
  otherVendor.profile.vendor = Vendor::globalProtect;

  const std::string changed = "the profile's OpenVPN configuration was changed; import its .ovpn again";
  const std::string none = "the profile has no OpenVPN configuration; import its .ovpn";
  struct Case {
    const char* name;
    AuthenticationRequest request;
    ConnectionError error;
  };
  // With its secrets cleared, the first profile still has the certificate block but no key for it.
  // The expected error joins the engine's own words to the parser's description of that problem.
  const Case cases[] = {
      {"key block missing", noKey,
       refused("the profile's OpenVPN configuration cannot be used: " +
               OpenVPNConfig::Problem::certificateWithoutKey().description())},
      {"edited by hand", edited, refused(changed)},
      {"a line the importer leaves out", fileArgument, refused(changed)},
      {"no OpenVPN options", noOptions, refused(none)},
      {"another engine's profile", otherVendor, refused(none)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDelegate scripted;
    // The delegate has no answers ready; the check on `asked` below proves that the refusal came
    // before any question.
    auto result = signIn(engine, c.request, scripted);
    EXPECT_EQ(result.connectionError(), c.error) << describe(result.connectionError());
    EXPECT_TRUE(scripted.asked.empty());
  }
}

TEST_F(OpenVPNEngineTests, AnswersThatAreNoSubmitCancelAndAWithdrawnQuestionPassesThrough) {
  for (auto action : {AuthAnswer::Action::cancel, AuthAnswer::Action::reject, AuthAnswer::Action::trustOnce}) {
    ScriptedDelegate scripted;
    // The answer carries the question's id and a usable password, so the action alone decides that
    // it counts as a cancellation.
    scripted.answers.push_back(AuthAnswer{"openvpn", action, {{"password", "typed"}}});
    auto result = signIn(engine, requestFor(kUserPassword, "alice"), scripted);
    EXPECT_EQ(result.connectionError(), ConnectionError(std::nullopt, ConnectionError::Code::authCancelled));
  }
  // An exception from the delegate must come out with its own type. Were it turned into a
  // ConnectionError, the caller could no longer tell a withdrawn question from a cancelled one.
  delegate.answers.push_back(Outcome<AuthAnswer>(std::make_exception_ptr(std::runtime_error("replaced"))));
  auto result = signIn(engine, requestFor(kUserPassword, "alice"), delegate);
  ASSERT_TRUE(result.failure);
  EXPECT_THROW(std::rethrow_exception(result.failure), std::runtime_error);
}

TEST_F(OpenVPNEngineTests, APasswordIsRememberedOnlyWhenTheProfileNamesTheUser) {
  // The remember flag is set although the form did not offer it, since the profile has no user
  // name. The engine must decide by the profile and not by the flag in the answer.
  delegate.answers.push_back(submit({{"username", "bob"}, {"password", "typed"}}, true));
  auto result = signIn(engine, requestFor(kUserPassword), delegate);
  ASSERT_TRUE(result.session);
  EXPECT_FALSE(result.session->passwordToRemember);
}

}  // namespace
}  // namespace tovik
