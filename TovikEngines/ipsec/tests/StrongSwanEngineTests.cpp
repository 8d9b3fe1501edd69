// The IPsec sign-in engine with a scripted delegate: a pre-shared key with
// and without XAuth, the XAuth form for what the profile does not hold, a
// missing user name asked again, and the profiles it refuses before asking.
// Every start data it builds is one the helper's start-request check accepts.
#define QT_NO_KEYWORDS

#include <gtest/gtest.h>

#include <QLocale>

#include "TovikEngines/catalog/EngineStrings.hpp"
#include "TovikEngines/catalog/EngineTextKeys.hpp"
#include "TovikEngines/ipsec/StrongSwanEngine.hpp"
#include "TovikEngines/signin/tests/EngineTestSupport.hpp"

namespace tovik {
namespace {

using Code = ConnectionError::Code;

// Builds a Fortinet IPsec request that passes the profile checks unless a test says otherwise. An
// argument of nullopt leaves the value out, while "" stores an empty one; the engine has to treat
// both as missing, and the tests use both.
AuthenticationRequest requestFor(std::optional<IPsecOptions> options, std::optional<std::string> user = std::nullopt,
                                 std::optional<std::string> saved = std::nullopt,
                                 std::optional<std::string> psk = std::string("shared secret")) {
  AuthenticationRequest request;
  request.profile.vendor = Vendor::fortinet;
  request.profile.server = "vpn.example.test";
  request.profile.username = std::move(user);
  // The connection kind makes this a profile of the strongswan engine; RefusesProfilesBeforeAsking
  // switches it to sslVPN to get the refusal.
  request.profile.fortinet = FortinetOptions{FortinetOptions::Connection::ipsec, std::nullopt};
  request.profile.ipsec = std::move(options);
  if (saved) request.savedPassword = SecretString(*saved);
  if (psk) request.preSharedKey = SecretString(*psk);
  return request;
}

// Sets an exchange mode and a local ID besides turning XAuth off, so that comparing the start
// data's options shows whether the profile's options were carried over whole.
IPsecOptions withoutXAuth() {
  IPsecOptions options;
  options.xauth = false;
  options.exchangeMode = IPsecOptions::ExchangeMode::main;
  options.localID = "branch@example.test";
  return options;
}

class StrongSwanEngineTests : public ::testing::Test {
 protected:
  // Loaded once for all tests of the fixture, because the engine takes its form labels and
  // messages from the process-wide table.
  static void SetUpTestSuite() { EngineStrings::load(TOVIK_BINARY_DIR "/share/translations", QLocale("en")); }
  static std::string text(std::string_view key) { return EngineStrings::text(key); }

  StrongSwanEngine engine;
};

TEST_F(StrongSwanEngineTests, IsTheEngineOfFortinetIPsec) {
  EXPECT_EQ(engine.kind(), EngineKind::strongswan);
  EXPECT_EQ(engine.supportedVendors(), std::set<Vendor>{Vendor::fortinet});
}

// Each case gives a request, the answers to script and the start data expected from them. The
// number of questions is checked too, so a form that was not needed fails the test even when the
// result is right.
TEST_F(StrongSwanEngineTests, BuildsStartDataTheHelperAccepts) {
  struct Case {
    const char* name;
    AuthenticationRequest request;
    std::vector<AuthAnswer> answers;
    std::size_t questions;
    IPsecOptions options;
    std::optional<std::string> username;
    std::optional<std::string> password;
    // Has a default so that the rows expecting nothing to remember can leave it out.
    std::optional<std::string> remembered{};
  };
  // The last row has a saved password and an answer that asks to remember, and neither counts,
  // because the profile has no user name: the typed password is used, "\t bob " becomes "bob" and
  // nothing is remembered.
  const Case cases[] = {
      {"PSK without XAuth asks nothing, even without a user name",
       requestFor(withoutXAuth()),
       {},
       0,
       withoutXAuth(),
       {},
       {}},
      {"no IPsec options: the defaults, XAuth on",
       requestFor(std::nullopt, "alice", "saved"),
       {},
       0,
       IPsecOptions{},
       "alice",
       "saved"},
      {"XAuth password asked and remembered",
       requestFor(IPsecOptions{}, "alice"),
       {submit({{"password", "typed"}}, true)},
       1,
       IPsecOptions{},
       "alice",
       "typed",
       "typed"},
      {"XAuth user name typed",
       requestFor(IPsecOptions{}, std::nullopt, "saved"),
       {submit({{"username", "\t bob "}, {"password", "typed"}}, true)},
       1,
       IPsecOptions{},
       "bob",
       "typed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDelegate scripted;
    for (const auto& a : c.answers) scripted.answers.push_back(a);
    auto result = signIn(engine, c.request, scripted);
    // An assertion, not an expectation, because the lines below read through result.session.
    ASSERT_TRUE(result.session) << describe(result.connectionError());
    EXPECT_EQ(scripted.asked.size(), c.questions);
    // The engine contacts no server, so it has no stage or log line to report.
    EXPECT_TRUE(scripted.stages.empty() && scripted.logged.empty());
    const auto& start = std::get<IPsecStart>(result.session->credentials);
    EXPECT_EQ(start.gateway, "vpn.example.test");
    EXPECT_EQ(start.options, c.options);
    EXPECT_EQ(start.preSharedKey, SecretString("shared secret"));
    EXPECT_EQ(start.username, c.username);
    // Compared as an optional, so that a password that is absent and one that is empty do not pass
    // for each other.
    EXPECT_EQ(start.password ? std::optional<std::string>(start.password->revealed()) : std::nullopt, c.password);
    EXPECT_EQ(result.session->passwordToRemember
                  ? std::optional<std::string>(result.session->passwordToRemember->revealed())
                  : std::nullopt,
              c.remembered);
    EXPECT_TRUE(result.session->acceptedServers.empty());
    // An empty refusal text means that the helper's check accepts the start data.
    EXPECT_EQ(helperRefusal(result.session->credentials), "");
  }
}

// Every form is closed at once, since only its shape matters here. A field is written as id, type
// and label, with ":rememberable" at the end when the form offers to remember it. An empty saved
// password leads to the same form as none.
TEST_F(StrongSwanEngineTests, TheXAuthFormAsksForWhatIsMissing) {
  const std::string user = text(textkeys::fieldUsername), password = text(textkeys::fieldPassword);
  struct Case {
    const char* name;
    AuthenticationRequest request;
    std::vector<std::string> fields;
  };
  const Case cases[] = {
      {"user name, no saved password",
       requestFor(IPsecOptions{}, "alice"),
       {"password:password:" + password + ":rememberable"}},
      {"an empty saved password",
       requestFor(IPsecOptions{}, "alice", ""),
       {"password:password:" + password + ":rememberable"}},
      {"no user name",
       requestFor(IPsecOptions{}, std::nullopt, "saved"),
       {"username:text:" + user, "password:password:" + password}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDelegate scripted;
    scripted.answers.push_back(closed());
    auto result = signIn(engine, c.request, scripted);
    EXPECT_EQ(result.connectionError(), ConnectionError(std::nullopt, Code::authCancelled));
    ASSERT_EQ(scripted.asked.size(), 1u);
    EXPECT_EQ(scripted.asked[0].id, "xauth");
    // The first question carries no error; a reason appears only when the form is asked again.
    EXPECT_FALSE(scripted.asked[0].title || scripted.asked[0].message || scripted.asked[0].error);
    EXPECT_EQ(formShape(scripted.asked[0]), c.fields);
  }
}

// The first half answers three times: with a user name of blanks only, with no user name at all,
// and with a complete form. The first two each bring the question back with the reason.
TEST_F(StrongSwanEngineTests, AMissingUserNameIsAskedAgainAndAMissingPasswordCancels) {
  ScriptedDelegate again;
  again.answers.push_back(submit({{"username", "  "}, {"password", "typed"}}, true));
  again.answers.push_back(submit({{"password", "typed"}}));
  again.answers.push_back(submit({{"username", "bob"}, {"password", "typed"}}, true));
  auto result = signIn(engine, requestFor(IPsecOptions{}), again);
  ASSERT_TRUE(result.session);
  ASSERT_EQ(again.asked.size(), 3u);
  EXPECT_EQ(again.asked[1].error, text(textkeys::ipsecUsernameMissing));
  EXPECT_EQ(again.asked[2].error, text(textkeys::ipsecUsernameMissing));
  // Asking again changes only the error, not the fields.
  EXPECT_EQ(formShape(again.asked[2]), formShape(again.asked[0]));
  EXPECT_FALSE(result.session->passwordToRemember) << "the form asked for the user name";

  // A password that is absent, an empty one, and a rejected form that does hold a password all
  // cancel. The first two give a user name, so the password alone is the cause; the third gives
  // none, which shows that cancelling is decided before the user name is looked at.
  for (auto answer : {submit({{"username", "bob"}}), submit({{"username", "bob"}, {"password", ""}}),
                      AuthAnswer{"xauth", AuthAnswer::Action::reject, {{"password", "typed"}}}}) {
    ScriptedDelegate scripted;
    scripted.answers.push_back(answer);
    auto cancelled = signIn(engine, requestFor(IPsecOptions{}), scripted);
    EXPECT_EQ(cancelled.connectionError(), ConnectionError(std::nullopt, Code::authCancelled));
    // One question means that the engine gave up instead of asking again.
    EXPECT_EQ(scripted.asked.size(), 1u);
  }
}

TEST_F(StrongSwanEngineTests, RefusesProfilesBeforeAsking) {
  // This request has a pre-shared key, so only the connection kind can be the reason for the
  // refusal.
  auto sslVPN = requestFor(IPsecOptions{});
  sslVPN.profile.fortinet->connection = FortinetOptions::Connection::sslVPN;
  const ConnectionError noPSK(std::nullopt, Code::invalidInput,
                              "the profile has no pre-shared key; edit it to enter one");
  struct Case {
    const char* name;
    AuthenticationRequest request;
    ConnectionError error;
  };
  // The key is required with XAuth off as well as on, and a saved user name and password do not
  // make up for it.
  const Case cases[] = {
      {"an SSL VPN profile", sslVPN,
       ConnectionError(std::nullopt, Code::invalidInput, "the profile does not use IPsec")},
      {"no pre-shared key", requestFor(withoutXAuth(), "alice", "saved", std::nullopt), noPSK},
      {"an empty pre-shared key", requestFor(IPsecOptions{}, std::nullopt, std::nullopt, ""), noPSK},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedDelegate scripted;
    EXPECT_EQ(signIn(engine, c.request, scripted).connectionError(), c.error);
    EXPECT_TRUE(scripted.asked.empty());
  }
}

// A failure of the question itself must reach the caller with its own type, not turned into a
// ConnectionError such as authCancelled.
TEST_F(StrongSwanEngineTests, AWithdrawnQuestionPassesThrough) {
  ScriptedDelegate scripted;
  // The scripted outcome holds an exception in place of an answer.
  scripted.answers.push_back(Outcome<AuthAnswer>(std::make_exception_ptr(std::runtime_error("replaced"))));
  auto result = signIn(engine, requestFor(IPsecOptions{}), scripted);
  // Must stop the test on a null pointer, which rethrow_exception() does not allow.
  ASSERT_TRUE(result.failure);
  EXPECT_THROW(std::rethrow_exception(result.failure), std::runtime_error);
}

}  // namespace
}  // namespace tovik
