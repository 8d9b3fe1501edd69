// tovik-oc-bridge against a real AnyConnect gateway: Debian's ocserv in a
// network namespace, the bridge in a client namespace, driven by a small host
// through its pipes. Connect mode makes a real tun device there and runs the
// Debian vpnc-script, which only ever sees the client namespace.
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "core/bridge/BridgeMessage.hpp"
#include "oc-bridge/tests/BridgeHost.hpp"
#include "tests/lab/SharedOcservPeer.hpp"

namespace tovik::testing {
namespace {

const char* kScript = "/usr/share/vpnc-scripts/vpnc-script";
// GlobalProtect and FortiGate have no Debian server: small fakes stand in for
// their sign-in (tests/lab/fake-gateway.py).
constexpr int kGlobalProtectPort = lab::SharedOcservPeer::globalProtectPort;
constexpr int kFortinetPort = lab::SharedOcservPeer::fortinetPort;

// A file that cannot be opened gives an empty text, so a before-and-after comparison still holds
// when the file is missing both times.
std::string fileContents(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The value of one name=value pair of a cookie text.
std::string cookieValue(const std::string& cookie, const std::string& name) {
  // The first group ties the name to the start or to a "; ", so a longer name that ends the same
  // way does not match. From "a=1; webvpn=xyz; b=2" the name "webvpn" gives "xyz". The name goes
  // into the pattern as it is, so it must hold no regex characters.
  std::smatch match;
  std::regex pattern("(^|; )" + name + "=([^;]+)");
  return std::regex_search(cookie, match, pattern) ? match[2].str() : "";
}

// One gateway per test process, shared by its tests.
lab::OcservPeer& gateway() { return lab::SharedOcservPeer::get(); }

// A program's output, run in the host's namespace.
std::string onHost(const std::vector<std::string>& argv) { return lab::run(lab::Program{.argv = argv}).output; }

// The helpers here write start lines, tell the bridge's lines apart and check whole transcripts.
// They are static and work on the gateway shared by the process, so a test that stops or holds
// that gateway has to restore it before it ends.
class BridgeOcservTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine that cannot run the lab skips the test, while a lab that should work but did not
    // start fails it. Either way GoogleTest does not run the test body.
    if (auto why = lab::OcservPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(lab::SharedOcservPeer::ready()) << lab::SharedOcservPeer::error();
  }

  // Takes the hello line off the stream, so the caller can send its start line next. The checks
  // are EXPECT because an ASSERT can only return from a function without a value.
  static std::unique_ptr<BridgeHost> startBridge(const std::string& mode) {
    auto bridge = std::make_unique<BridgeHost>(gateway().lab(), gateway().client(), mode);
    auto hello = bridge->untilType("hello");
    EXPECT_TRUE(hello);
    if (hello) {
      EXPECT_EQ((*hello)["mode"], mode);
    }
    return bridge;
  }

  static std::string fakeGatewayURL(int port, const char* path = "") {
    return "https://" + gateway().serverAddress() + ":" + std::to_string(port) + path;
  }

  // Members of extra replace the defaults of the same name and add the others. The "debug" level
  // makes the bridge log a lot, which gives expectNoSecrets more text to search.
  static Json authStart(const Json& extra = Json::object()) {
    Json start = {{"v", 1},
                  {"type", "start"},
                  {"mode", "auth"},
                  {"protocol", "anyconnect"},
                  {"server", gateway().serverURL()},
                  {"log_level", "debug"}};
    for (auto& [key, value] : extra.items()) start[key] = value;
    return start;
  }

  static bool isChallenge(const Json& line, const char* kind) {
    // The type is tested first because result and error lines have no "kind", and reading a
    // missing member of a const Json is not allowed.
    return line["type"] == "challenge" && line["kind"] == kind;
  }
  // ocserv asks for the name and the password in separate forms, so a test that wants to act at
  // the password must tell the two apart by their fields.
  static bool isPasswordForm(const Json& line) {
    if (!isChallenge(line, "form")) return false;
    for (const Json& field : line["fields"])
      if (field["type"] == "password") return true;
    return false;
  }
  static bool isEnd(const Json& line) { return line["type"] == "result" || line["type"] == "error"; }

  static Json signIn(BridgeHost& bridge, const std::string& password) {
    return signInAs(bridge, gateway().user(), password);
  }

  // Runs a full sign-in as the first half of the connect tests and waits for the auth bridge to
  // exit. Its checks do not stop the test, so callers assert the result's type again before they
  // use the cookie.
  static Json signedIn() {
    auto bridge = startBridge("auth");
    bridge->send(authStart());
    Json result = signIn(*bridge, gateway().password());
    EXPECT_EQ(bridge->wait(), 0);
    EXPECT_EQ(result["type"], "result") << result.dump();
    return result;
  }

  // Starts from the line the helper would build and lays extra over it, so a test can swap the pin
  // or the script, or lower the log level, without repeating the rest.
  static Json connectStart(const Json& result, const Json& extra = Json::object()) {
    Json start = connectStartFrom(result, kScript);
    start["log_level"] = "debug";
    for (auto& [key, value] : extra.items()) start[key] = value;
    return start;
  }

  // Every line the bridge wrote is an event the hosts' own decoder accepts.
  static void expectHostsDecodeEveryLine(const BridgeHost& bridge) {
    for (const std::string& line : bridge.lines()) {
      // A decoding error is caught for each line, so one bad line is reported with its text and
      // the remaining lines are still checked.
      try {
        BridgeMessage message = BridgeMessage::decode(line);
        EXPECT_TRUE(std::holds_alternative<BridgeEvent>(message.value)) << line.substr(0, 200);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what() << " in: " << line.substr(0, 300);
      }
    }
  }

  // No line but the result itself, and nothing on standard error, may hold a secret.
  static void expectNoSecrets(BridgeHost& bridge, const std::vector<std::string>& secrets) {
    // This is a copy of what has been read so far, so the check belongs after wait(), when the
    // bridge has exited.
    std::string errors = bridge.errors();
    for (const std::string& secret : secrets) {
      // An empty text is found in any other, and a very short one can turn up by chance. This also
      // catches a cookieValue that found nothing, which would otherwise be searched for as an
      // empty secret.
      ASSERT_GE(secret.size(), 8u);
      EXPECT_FALSE(contains(errors, secret)) << "standard error holds a secret";
      for (const std::string& line : bridge.lines()) {
        // The result line is meant to carry the cookie. It is recognised by its raw text, which
        // relies on the bridge writing JSON without spaces.
        if (contains(line, R"("type":"result")")) continue;
        EXPECT_FALSE(contains(line, secret)) << "a secret in: " << line.substr(0, 200);
      }
    }
  }
};

// Walks through one complete sign-in: the certificate, then the name form, then the password form,
// with stray lines sent in between. The user name in the start line should come back as the
// prefilled value of the name form.
TEST_F(BridgeOcservTest, AuthAsksAboutTheCertificateAndTheFormsAndHandsBackTheCookie) {
  auto bridge = startBridge("auth");
  bridge->send(authStart({{"username", gateway().user()}}));

  auto certificate = bridge->until([](const Json& j) { return j["type"] == "challenge"; });
  ASSERT_TRUE(certificate);
  EXPECT_EQ((*certificate)["kind"], "server_cert");
  // Certificate and form challenges share one counter that starts at 0, so the first question is
  // "c1".
  EXPECT_EQ((*certificate)["id"], "c1");
  EXPECT_EQ((*certificate)["host"], gateway().serverAddress());
  EXPECT_EQ((*certificate)["port"], 4443);
  EXPECT_EQ((*certificate)["fingerprint"], gateway().serverPin());
  EXPECT_FALSE((*certificate)["reason"].get<std::string>().empty());
  ASSERT_EQ((*certificate)["chain"].size(), 1u);
  // The leaf as DER: the same certificate ocserv was given.
  std::string pem = fileContents(gateway().serverCertificate());
  // Joining the PEM lines without the BEGIN and END lines leaves the plain base64 of the DER
  // bytes, which is the form the bridge uses in "chain".
  std::string body;
  std::istringstream pemLines(pem);
  for (std::string l; std::getline(pemLines, l);)
    if (l.rfind("-----", 0) != 0) body += l;
  EXPECT_EQ((*certificate)["chain"][0], body);
  // Lines that are no answer to this challenge change nothing: the bridge
  // warns about the bad ones, drops an answer to another challenge, and waits on.
  bridge->sendRaw("garbage\n");
  bridge->send(authStart());
  // No challenge with this id was asked, so the "reject" must not end the sign-in. The bridge
  // drops it without a warning, whether tovik_session_ask discards it or the next answer replaces
  // it first, so the list of warnings below has no entry for it.
  bridge->answer("c9", "reject");
  bridge->answer("c1", "accept");

  auto username = bridge->until([](const Json& j) { return j["type"] == "challenge"; });
  ASSERT_TRUE(username);
  EXPECT_EQ((*username)["kind"], "form");
  EXPECT_EQ((*username)["auth_id"], "main");
  EXPECT_EQ((*username)["fields"],
            Json::array({{{"id", "username"}, {"type", "text"}, {"label", "Username:"}, {"value", gateway().user()}}}));
  bridge->answer((*username)["id"], "submit", Json::object());  // the prefilled name stands

  auto password = bridge->until([](const Json& j) { return j["type"] == "challenge"; });
  ASSERT_TRUE(password);
  EXPECT_EQ((*password)["fields"], Json::array({{{"id", "password"}, {"type", "password"}, {"label", "Password:"}}}));
  bridge->answer((*password)["id"], "submit", {{"password", gateway().password()}});

  auto result = bridge->until(isEnd);
  ASSERT_TRUE(result);
  EXPECT_EQ(bridge->wait(), 0);
  ASSERT_EQ((*result)["type"], "result") << *result;
  // The raw line is compared because nlohmann::json sorts the members by name when it parses, so
  // the order in which the bridge wrote them would be lost.
  EXPECT_EQ(bridge->lines().back().rfind(R"({"v":1,"type":"result","protocol":"anyconnect","cookie":)", 0), 0u);
  EXPECT_EQ((*result)["host"], gateway().serverAddress());
  EXPECT_EQ((*result)["fingerprint"], gateway().serverPin());
  // The outer parentheses keep the commas inside the braces from being taken as separators of the
  // macro's arguments.
  EXPECT_EQ((*result)["resolve"], (Json{{"host", gateway().serverAddress()}, {"ip", gateway().serverAddress()}}));
  // Only the start is fixed: the URL may go on after the server's address.
  EXPECT_EQ((*result)["connect_url"].get<std::string>().rfind(gateway().serverURL(), 0), 0u);
  std::string cookie = (*result)["cookie"];
  std::string webvpn = cookieValue(cookie, "webvpn");
  EXPECT_FALSE(webvpn.empty()) << "no webvpn cookie";
  EXPECT_EQ(bridge->stages(), (std::vector<std::string>{"resolve", "tls", "auth"}));
  // One certificate and two forms: the stray lines did not make the bridge ask again.
  EXPECT_EQ(bridge->linesOfType("challenge").size(), 3u);
  expectNoSecrets(*bridge, {gateway().password(), webvpn, cookieValue(cookie, "openconnect_strapkey")});
  expectHostsDecodeEveryLine(*bridge);
  std::vector<Json> warnings;
  for (const Json& log : bridge->linesOfType("log"))
    if (log["level"] == "warning") warnings.push_back(log);
  // Comparing whole lists fixes both number and order. The first warning comes from the garbage
  // line, the second from the repeated start line, which is valid JSON but of a type readInput
  // does not take.
  EXPECT_EQ(
      warnings,
      (std::vector<Json>{
          {{"v", 1}, {"type", "log"}, {"level", "warning"}, {"code", "invalid_input"}, {"message", "malformed JSON"}},
          {{"v", 1},
           {"type", "log"},
           {"level", "warning"},
           {"code", "invalid_input"},
           {"message", "unexpected message type"}},
      }));
}

struct UsergroupCase {
  const char* name;
  const char* path;       // after the server's address
  const char* usergroup;  // the start line's "usergroup"
  bool signsIn;           // ocserv answers 404 to any path but its own ("/auth" is one)
};

// GoogleTest prints parameters in its messages; without this it would show the bytes of the struct
// instead of the case's name.
void PrintTo(const UsergroupCase& c, std::ostream* os) { *os << c.name; }

class BridgeUsergroupTest : public BridgeOcservTest, public ::testing::WithParamInterface<UsergroupCase> {};

// A "usergroup" becomes the URL path only when the server address has none;
// a path of its own stays as given.
TEST_P(BridgeUsergroupTest, FillsOnlyAnEmptyPath) {
  const UsergroupCase& c = GetParam();
  auto bridge = startBridge("auth");
  bridge->send(authStart({{"server", gateway().serverURL() + c.path}, {"usergroup", c.usergroup}}));
  Json end = signIn(*bridge, gateway().password());
  // Exit status 0 goes with a result line and 69 with an error line, so the status and the last
  // line are checked against each other.
  EXPECT_EQ(bridge->wait(), c.signsIn ? 0 : 69) << bridge->errors();
  EXPECT_EQ(end["type"], c.signsIn ? "result" : "error") << end.dump();
  if (!c.signsIn) {
    EXPECT_EQ(end["message"], "Unexpected 404 result from server");
  }
}

// With no path the group fills in: "auth" leads to "/auth", which ocserv serves, and "elsewhere"
// leads to a 404. In the last case "/auth" is already in the address, so "elsewhere" is not used
// and the sign-in works.
INSTANTIATE_TEST_SUITE_P(Bridge, BridgeUsergroupTest,
                         ::testing::Values(UsergroupCase{"NoPath", "", "auth", true},
                                           UsergroupCase{"NoPathOtherGroup", "", "elsewhere", false},
                                           UsergroupCase{"OwnPath", "/auth", "elsewhere", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The point at which a case acts. The certificate question belongs to stage "tls" and the password
// form to stage "auth", which is why the expected errors differ in their stage.
enum class Moment { certificate, passwordForm };

// One way to end a sign-in early: the test leads the bridge to the given moment, hands the open
// challenge to act, and compares the error line that follows.
struct EndingCase {
  const char* name;
  Moment moment;
  std::function<void(BridgeHost&, const Json& challenge)> act;
  Json error;  // the members of the one error line besides "v" and "type"
};

void PrintTo(const EndingCase& c, std::ostream* os) { *os << c.name; }

class BridgeAuthEndingTest : public BridgeOcservTest, public ::testing::WithParamInterface<EndingCase> {};

TEST_P(BridgeAuthEndingTest, EndsWithOneErrorLineAnd69) {
  const EndingCase& c = GetParam();
  auto bridge = startBridge("auth");
  bridge->send(authStart());
  // Answers correctly until the wanted moment, so that only the case's own action can end the
  // sign-in. A result or error before that means the case did not get to act, and fails the test.
  for (;;) {
    auto line = bridge->until([](const Json& j) { return j["type"] == "challenge" || isEnd(j); });
    ASSERT_TRUE(line);
    ASSERT_FALSE(isEnd(*line)) << *line;
    bool now = c.moment == Moment::certificate ? isChallenge(*line, "server_cert") : isPasswordForm(*line);
    if (now) {
      c.act(*bridge, *line);
      break;
    }
    if (isChallenge(*line, "server_cert")) {
      bridge->answer((*line)["id"], "accept");
    } else {
      bridge->answer((*line)["id"], "submit", {{"username", gateway().user()}});
    }
  }
  EXPECT_EQ(bridge->wait(), 69);
  auto errors = bridge->linesOfType("error");
  // Exactly one error line is allowed, and the assertion also makes errors[0] valid for the lines
  // below.
  ASSERT_EQ(errors.size(), 1u);
  Json expected = c.error;
  expected["v"] = 1;
  expected["type"] = "error";
  // A case without a "message" accepts any text, by taking over the one that was written.
  // WrongPassword uses this and fixes only the stage and the code.
  if (!expected.contains("message")) expected["message"] = errors[0]["message"];
  EXPECT_EQ(errors[0], expected);
  EXPECT_TRUE(bridge->linesOfType("result").empty());
  // The wrong passwords sent by wrongPasswordEveryTime contain the real one, so this finds a
  // leaked wrong password as well.
  expectNoSecrets(*bridge, {gateway().password()});
  expectHostsDecodeEveryLine(*bridge);
}

void wrongPasswordEveryTime(BridgeHost& bridge, const Json& challenge) {
  Json form = challenge;
  // The gateway decides how many tries it gives, so this goes on until an error line comes. The
  // limit of 10 keeps a bridge that asks forever from hanging the test. Each round takes the id
  // from the newest form, because an answer to an older one would be dropped.
  for (int answered = 0; answered < 10; ++answered) {
    bridge.answer(form["id"], "submit", {{"password", "not-" + gateway().password()}});
    auto next = bridge.until([](const Json& j) { return j["type"] == "challenge" || j["type"] == "error"; });
    if (!next || (*next)["type"] == "error") return;
    form = *next;
  }
}

// The message tells apart who ended the sign-in. A cancel line and a closed input both give
// "cancelled by the host", the text of tovik_session_report_failure, while an answer with the
// action "cancel" gives "sign-in was cancelled".
INSTANTIATE_TEST_SUITE_P(
    Bridge, BridgeAuthEndingTest,
    ::testing::Values(
        EndingCase{
            "CertificateRejected",
            Moment::certificate,
            [](BridgeHost& b, const Json& c) { b.answer(c["id"], "reject"); },
            {{"stage", "tls"}, {"code", "cert_rejected"}, {"message", "the server certificate was not accepted"}}},
        EndingCase{"CancelAtCertificate",
                   Moment::certificate,
                   [](BridgeHost& b, const Json&) {
                     b.send({{"v", 1}, {"type", "cancel"}});
                   },
                   {{"stage", "tls"}, {"code", "auth_cancelled"}, {"message", "cancelled by the host"}}},
        EndingCase{"CancelAtPassword",
                   Moment::passwordForm,
                   [](BridgeHost& b, const Json&) {
                     b.send({{"v", 1}, {"type", "cancel"}});
                   },
                   {{"stage", "auth"}, {"code", "auth_cancelled"}, {"message", "cancelled by the host"}}},
        EndingCase{"InputClosedAtPassword",
                   Moment::passwordForm,
                   [](BridgeHost& b, const Json&) { b.closeInput(); },
                   {{"stage", "auth"}, {"code", "auth_cancelled"}, {"message", "cancelled by the host"}}},
        EndingCase{"FormCancelled",
                   Moment::passwordForm,
                   [](BridgeHost& b, const Json& c) { b.answer(c["id"], "cancel"); },
                   {{"stage", "auth"}, {"code", "auth_cancelled"}, {"message", "sign-in was cancelled"}}},
        EndingCase{"AnswerTooLong",
                   Moment::passwordForm,
                   [](BridgeHost& b, const Json& c) {
                     // The bridge refuses this answer itself and ends with "invalid_input"; it
                     // does not show the form a second time.
                     b.answer(c["id"], "submit", {{"password", std::string(4097, 'p')}});
                   },
                   {{"stage", "auth"}, {"code", "invalid_input"}, {"message", "the answer does not fit the form"}}},
        EndingCase{"WrongPassword",
                   Moment::passwordForm,
                   wrongPasswordEveryTime,
                   {{"stage", "auth"}, {"code", "auth_failed"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// One preference for the sign-in group, with what the form should preselect and whether the bridge
// should warn about it.
struct GroupCase {
  const char* name;
  Json authgroup;  // the start line's "authgroup", or null
  Json chosen;     // the select field's "value", or null
  bool warned;     // "preferred_group_missing" was logged
};

void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class BridgeGroupTest : public BridgeOcservTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(BridgeGroupTest, OffersTheGroupsAndPicksThePreferredOne) {
  const GroupCase& c = GetParam();
  auto bridge = startBridge("auth");
  Json extra = {{"server", gateway().groupsURL()}};
  if (!c.authgroup.is_null()) extra["authgroup"] = c.authgroup;
  bridge->send(authStart(extra));
  auto certificate = bridge->until([](const Json& j) { return j["type"] == "challenge" || isEnd(j); });
  // An empty optional stops the condition before it is read. An early result or error line fails
  // here too, instead of leaving the test to wait for a question that does not come.
  ASSERT_TRUE(certificate && isChallenge(*certificate, "server_cert"));
  bridge->answer((*certificate)["id"], "accept");
  auto form = bridge->until([](const Json& j) { return j["type"] == "challenge" || isEnd(j); });
  ASSERT_TRUE(form && isChallenge(*form, "form")) << (form ? form->dump() : "nothing");
  Json group = (*form)["fields"][0];
  // "Sales" has a label that differs from its value, so the cases can show that a preference given
  // as a label is reported back as the value.
  Json expected = {{"id", "group_list"},
                   {"type", "select"},
                   {"label", "Group:"},
                   {"options", Json::array({{{"value", "Engineering"}, {"label", "Engineering"}},
                                            {{"value", "Sales"}, {"label", "Sales Team"}}})}};
  // Without a match the member must be missing altogether: a "value" of null would make the two
  // objects differ.
  if (!c.chosen.is_null()) expected["value"] = c.chosen;
  EXPECT_EQ(group, expected);
  // The log holds many other lines at the "debug" level, so the warning is searched for among
  // them, compared as a whole line.
  bool warned = false;
  for (const Json& log : bridge->linesOfType("log"))
    warned = warned || log == Json{{"v", 1},
                                   {"type", "log"},
                                   {"level", "warning"},
                                   {"code", "preferred_group_missing"},
                                   {"message", "the preferred gateway or group is not offered"}};
  EXPECT_EQ(warned, c.warned);

  // Sends "Engineering" whatever was preselected, so the four cases sign in the same way from here
  // on. signIn then answers the password form that follows.
  bridge->answer((*form)["id"], "submit", {{"group_list", "Engineering"}, {"username", gateway().user()}});
  Json result = signIn(*bridge, gateway().password());
  EXPECT_EQ(result["type"], "result") << result.dump();
  EXPECT_EQ(bridge->wait(), 0);
  expectHostsDecodeEveryLine(*bridge);
}

// "Sales Team" is the label of the option "Sales", so that case expects "Sales" as the chosen
// value. "Marketing" matches neither a value nor a label: nothing is preselected and the warning
// is logged, but the sign-in still goes on.
INSTANTIATE_TEST_SUITE_P(Bridge, BridgeGroupTest,
                         ::testing::Values(GroupCase{"NoPreference", nullptr, nullptr, false},
                                           GroupCase{"PreferredByName", "Engineering", "Engineering", false},
                                           GroupCase{"PreferredByLabel", "Sales Team", "Sales", false},
                                           GroupCase{"PreferredMissing", "Marketing", nullptr, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A preferred group that is missing only causes a warning, but an answer that names one ends the
// sign-in, with the same error as an answer that is too long.
TEST_F(BridgeOcservTest, AGroupThatIsNotOfferedDoesNotFitTheForm) {
  auto bridge = startBridge("auth");
  bridge->send(authStart({{"server", gateway().groupsURL()}}));
  for (;;) {
    auto line = bridge->until([](const Json& j) { return j["type"] == "challenge" || isEnd(j); });
    ASSERT_TRUE(line && !isEnd(*line));
    if (isChallenge(*line, "server_cert")) {
      bridge->answer((*line)["id"], "accept");
      continue;
    }
    // After this answer the loop is left at once; wait() reads the remaining lines, and they stay
    // available to linesOfType.
    bridge->answer((*line)["id"], "submit", {{"group_list", "Marketing"}, {"username", gateway().user()}});
    break;
  }
  EXPECT_EQ(bridge->wait(), 69);
  EXPECT_EQ(bridge->linesOfType("error"), (std::vector<Json>{{{"v", 1},
                                                              {"type", "error"},
                                                              {"stage", "auth"},
                                                              {"code", "invalid_input"},
                                                              {"message", "the answer does not fit the form"}}}));
}

// One fake gateway: where it listens, the path to sign in at, the fields its form must ask for,
// and the part of its cookie that must not show up in the log.
struct VendorCase {
  const char* name;
  const char* protocol;
  int port;
  const char* path;
  std::vector<std::string> fields;  // the sign-in form's field ids
  const char* cookieName;           // the secret pair of the cookie
};

void PrintTo(const VendorCase& c, std::ostream* os) { *os << c.name; }

class BridgeVendorAuthTest : public BridgeOcservTest, public ::testing::WithParamInterface<VendorCase> {};

TEST_P(BridgeVendorAuthTest, SignsInAsFarAsTheCookie) {
  const VendorCase& c = GetParam();
  auto bridge = startBridge("auth");
  bridge->send(authStart({{"protocol", c.protocol}, {"server", fakeGatewayURL(c.port, c.path)}}));
  Json result = signIn(*bridge, gateway().password());
  EXPECT_EQ(bridge->wait(), 0);
  ASSERT_EQ(result["type"], "result") << result.dump();
  EXPECT_EQ(result["protocol"], c.protocol);
  EXPECT_EQ(result["fingerprint"], gateway().serverPin());
  // The path used for signing in is not carried over: GlobalProtect starts at "/gateway", yet its
  // connect URL ends in "/".
  EXPECT_EQ(result["connect_url"], fakeGatewayURL(c.port, "/"));
  EXPECT_EQ(result["resolve"], (Json{{"host", gateway().serverAddress()}, {"ip", gateway().serverAddress()}}));
  std::string cookie = result["cookie"];
  std::smatch secret;
  // Here a pair may follow an "&", unlike the "; " that cookieValue looks for, and its value ends
  // at "&" or ";". The second group holds the value, which is checked as a secret below.
  ASSERT_TRUE(std::regex_search(cookie, secret, std::regex(std::string("(^|&)") + c.cookieName + "=([^&;]+)")))
      << cookie;

  auto forms = bridge->linesOfType("challenge");
  // The first challenge is the certificate and the second the sign-in form. The count is asserted
  // because forms[1] is read next.
  ASSERT_EQ(forms.size(), 2u);
  std::vector<std::string> ids;
  for (const Json& field : forms[1]["fields"]) ids.push_back(field["id"]);
  EXPECT_EQ(ids, c.fields);
  EXPECT_EQ(bridge->stages(), (std::vector<std::string>{"resolve", "tls", "auth"}));
  expectNoSecrets(*bridge, {gateway().password(), secret[2].str()});
  expectHostsDecodeEveryLine(*bridge);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, BridgeVendorAuthTest,
    ::testing::Values(
        VendorCase{"GlobalProtect", "gp", kGlobalProtectPort, "/gateway", {"user", "passwd"}, "authcookie"},
        VendorCase{"Fortinet", "fortinet", kFortinetPort, "", {"username", "credential"}, "SVPNCOOKIE"}),
    [](const auto& info) { return std::string(info.param.name); });

// signIn gives the same wrong password to each form until the fake gateway stops asking, so the
// number of forms is decided by the other side.
TEST_F(BridgeOcservTest, GlobalProtectEndsAfterTheThirdRejectedForm) {
  auto bridge = startBridge("auth");
  bridge->send(authStart({{"protocol", "gp"}, {"server", fakeGatewayURL(kGlobalProtectPort, "/gateway")}}));
  Json end = signIn(*bridge, "not-" + gateway().password());
  EXPECT_EQ(bridge->wait(), 69);
  EXPECT_EQ(end, (Json{{"v", 1},
                       {"type", "error"},
                       {"stage", "auth"},
                       {"code", "auth_failed"},
                       {"message", "Unexpected 512 result from server"}}));
  // Collects one flag for each form, reading a missing "rejected" as false. The first form follows
  // no failed try, and the next two follow one each. The third wrong answer brings the error
  // instead of a fourth form.
  std::vector<bool> rejected;
  for (const Json& challenge : bridge->linesOfType("challenge"))
    if (challenge["kind"] == "form") rejected.push_back(challenge.value("rejected", false));
  EXPECT_EQ(rejected, (std::vector<bool>{false, true, true}));
}

// A FortiGate answers a wrong password with 401, which libopenconnect 9.01
// takes as the end of the sign-in; the bridge does not count it as an error
// text of the engine, so the failure carries no message.
TEST_F(BridgeOcservTest, FortinetWrongPasswordEndsAsAuthFailed) {
  auto bridge = startBridge("auth");
  bridge->send(authStart({{"protocol", "fortinet"}, {"server", fakeGatewayURL(kFortinetPort)}}));
  Json end = signIn(*bridge, "not-" + gateway().password());
  EXPECT_EQ(bridge->wait(), 69);
  EXPECT_EQ(end, (Json{{"v", 1}, {"type", "error"}, {"stage", "auth"}, {"code", "auth_failed"}, {"message", ""}}));
  // The engine's text is not lost: it must appear in the log at level "info", while the error line
  // has an empty message because no engine error was recorded for it.
  bool demoted = false;
  for (const Json& log : bridge->linesOfType("log"))
    demoted =
        demoted ||
        log == Json{{"v", 1}, {"type", "log"}, {"level", "info"}, {"message", "Unexpected 401 result from server"}};
  EXPECT_TRUE(demoted);
}

// Follows one tunnel through its life: what the bridge reports, what the script set up, traffic, a
// reconnect, and a cancel. The host's own network settings are noted before and compared after, to
// show that the work stayed inside the client namespace.
TEST_F(BridgeOcservTest, ConnectBringsUpTheTunnelOcservPushesAndCancelEndsIt) {
  Json result = signedIn();
  ASSERT_EQ(result["type"], "result");
  std::string hostResolv = fileContents("/etc/resolv.conf");
  std::string netnsResolv = fileContents(gateway().client().resolvConf());
  std::string hostRoutes = onHost({"ip", "route", "show", "table", "all"});
  std::string hostLinks = onHost({"ip", "-o", "link", "show"});
  struct stat info;
  // The directory may already be there from other use of the host, so its absence is checked at
  // the end only if it was missing now.
  bool runVpncBefore = stat("/run/vpnc", &info) == 0;

  auto bridge = startBridge("connect");
  bridge->send(connectStart(result));
  auto connected = bridge->until([](const Json& j) { return j["type"] == "stage" && j["stage"] == "connected"; }, 60s);
  ASSERT_TRUE(connected) << (bridge->lines().empty() ? "" : bridge->lines().back()) << bridge->errors();
  // tovik_session_stage leaves out a stage that repeats the current one, so each step shows up
  // once here even if the engine reports it several times.
  EXPECT_EQ(bridge->stages(),
            (std::vector<std::string>{"resolve", "tls", "config", "tunnel", "routes_dns", "connected"}));

  auto infos = bridge->linesOfType("tunnel_info");
  // One report for one connect; the reconnect further down must bring the second.
  ASSERT_EQ(infos.size(), 1u);
  Json tunnel = infos[0];
  std::string ifname = tunnel["ifname"];
  EXPECT_TRUE(std::regex_match(ifname, std::regex("tun[0-9]+"))) << ifname;
  std::string address = tunnel["ipv4"]["address"];
  EXPECT_TRUE(std::regex_match(address, std::regex(R"(10\.232\.0\.[0-9]+)"))) << address;
  EXPECT_EQ(tunnel["ipv4"]["netmask"], "255.255.255.0");
  EXPECT_EQ(tunnel["dns"], Json::array({"10.232.0.53"}));
  std::string address6 = tunnel["ipv6"]["address"];
  EXPECT_TRUE(std::regex_match(address6, std::regex("fd00:232:[0-9a-f:]+"))) << address6;
  EXPECT_EQ(tunnel["ipv6"]["prefix_length"], 64);
  // ocserv sends its domain text as given: split at the comma and the space.
  EXPECT_EQ(tunnel["domains"], Json::array({"lab.test", "corp.lab.test"}));
  std::vector<std::string> routes = tunnel["split_include"];
  // Sorted so that the test does not depend on the order in which the routes arrive.
  std::sort(routes.begin(), routes.end());
  EXPECT_EQ(routes, (std::vector<std::string>{"10.232.0.0/255.255.255.0", "10.233.0.0/255.255.0.0"}));
  EXPECT_GT(tunnel["mtu"].get<int>(), 0);
  EXPECT_FALSE(tunnel.contains("transport"));

  // What the vpnc-script made of it, inside the client namespace.
  EXPECT_TRUE(
      contains(gateway().inClient({"ip", "-o", "-4", "addr", "show", "dev", ifname}).output, "inet " + address));
  EXPECT_TRUE(contains(gateway().inClient({"ip", "-o", "-6", "addr", "show", "dev", ifname}).output,
                       "inet6 " + address6 + "/64"));
  std::string clientRoutes = gateway().inClient({"ip", "route", "show"}).output;
  EXPECT_TRUE(contains(clientRoutes, "10.233.0.0/16 dev " + ifname)) << clientRoutes;
  EXPECT_TRUE(contains(clientRoutes, "10.232.0.0/24 dev " + ifname)) << clientRoutes;

  // Traffic: the gateway's own end of this client's tunnel answers a ping.
  std::smatch peer;
  // The server's tun device lists its own address and then the client's as the peer, so the first
  // group gives the address to ping. The output is kept in a variable because the match refers
  // into it, and peer[1] is used again after the reconnect.
  std::string serverAddresses = gateway().inServer({"ip", "-o", "-4", "addr", "show"}).output;
  ASSERT_TRUE(std::regex_search(serverAddresses, peer, std::regex("inet ([0-9.]+) peer " + address + "/32")))
      << serverAddresses;
  EXPECT_EQ(gateway().inClient({"ping", "-c", "1", "-W", "5", peer[1].str()}).status, 0);

  // A reconnect asked by the host goes back to "tls" and reports the tunnel again.
  bridge->send({{"v", 1}, {"type", "reconnect"}});
  // The earlier "connected" line has already been read, so this waits for a new one.
  ASSERT_TRUE(bridge->until([](const Json& j) { return j["type"] == "stage" && j["stage"] == "connected"; }, 60s));
  EXPECT_EQ(bridge->linesOfType("tunnel_info").size(), 2u);
  auto stages = bridge->stages();
  // Only the end of the list is compared, as the six stages of the first connect are still in
  // front of it. The interface and its routes are kept, so "config", "tunnel" and "routes_dns" do
  // not come again.
  EXPECT_EQ(std::vector<std::string>(stages.end() - 2, stages.end()), (std::vector<std::string>{"tls", "connected"}));
  EXPECT_EQ(gateway().inClient({"ping", "-c", "1", "-W", "5", peer[1].str()}).status, 0);

  bridge->send({{"v", 1}, {"type", "cancel"}});
  EXPECT_EQ(bridge->wait(60s), 0);
  EXPECT_EQ(bridge->stages().back(), "disconnect");
  EXPECT_TRUE(bridge->linesOfType("error").empty());
  // The command fails when there is no such device, so a status other than 0 is what is wanted
  // here.
  EXPECT_NE(gateway().inClient({"ip", "link", "show", "dev", ifname}).status, 0)
      << "the tun device outlived the bridge";

  // The host itself was never touched: the script only saw the namespace.
  EXPECT_EQ(fileContents("/etc/resolv.conf"), hostResolv);
  EXPECT_EQ(fileContents(gateway().client().resolvConf()), netnsResolv);
  EXPECT_EQ(onHost({"ip", "route", "show", "table", "all"}), hostRoutes);
  EXPECT_EQ(onHost({"ip", "-o", "link", "show"}), hostLinks);
  // The bridge runs with a private /run, so the script's state files must not appear in the
  // host's.
  if (!runVpncBefore) {
    EXPECT_NE(stat("/run/vpnc", &info), 0) << "the vpnc-script wrote into the host's /run";
  }

  std::string cookie = result["cookie"];
  expectNoSecrets(*bridge, {cookieValue(cookie, "webvpn"), cookieValue(cookie, "openconnect_strapkey")});
  expectHostsDecodeEveryLine(*bridge);
}

TEST_F(BridgeOcservTest, ConnectRefusesACertificateOtherThanTheAcceptedOne) {
  Json result = signedIn();
  ASSERT_EQ(result["type"], "result");
  auto bridge = startBridge("connect");
  // Replaces the pin from the sign-in with another one in the same format. Connect mode has nobody
  // to ask about a certificate, so a mismatch must end it in stage "tls", before a tunnel is
  // reported.
  bridge->send(connectStart(result, {{"server_cert_pin", "pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="}}));
  EXPECT_EQ(bridge->wait(60s), 69);
  auto errors = bridge->linesOfType("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (Json{{"v", 1},
                             {"type", "error"},
                             {"stage", "tls"},
                             {"code", "cert_pin_mismatch"},
                             {"message", "the server's certificate is not the one accepted at sign-in"}}));
  EXPECT_TRUE(bridge->linesOfType("tunnel_info").empty());
}

TEST_F(BridgeOcservTest, AFailingScriptEndsTheTunnelAsScriptFailed) {
  // Sets nothing up and fails when told to connect, as a broken vpnc-script would.
  std::string script = (gateway().folder() / "failing-script").string();
  {
    // The inner block closes the file before the bridge runs it: the text is then fully written,
    // and Linux refuses to execute a file that is still open for writing.
    std::ofstream out(script);
    // Only the call with the reason "connect" fails with 3. The other calls end with 0, so the
    // error can be traced to that one step and the cleanup afterwards adds no second failure.
    out << "#!/bin/sh\n[ \"$reason\" = connect ] && exit 3\nexit 0\n";
  }
  chmod(script.c_str(), 0755);
  Json result = signedIn();
  ASSERT_EQ(result["type"], "result");
  auto bridge = startBridge("connect");
  bridge->send(connectStart(result, {{"vpnc_script", script}}));
  EXPECT_EQ(bridge->wait(60s), 69);
  auto errors = bridge->linesOfType("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["stage"], "routes_dns");
  EXPECT_EQ(errors[0]["code"], "script_failed");
  // The message quotes the whole command the engine ran, including the two empty assignments in
  // front of the script's path, and ends with the script's own exit status.
  EXPECT_EQ(errors[0]["message"], "Script 'INTERNAL_IP4_DNS= CISCO_DEF_DOMAIN= " + script + "' returned error 3");
  EXPECT_TRUE(bridge->linesOfType("tunnel_info").empty());
  // The failed connect is still closed in order, so "disconnect" comes last, as it does after a
  // cancel.
  EXPECT_EQ(bridge->stages().back(), "disconnect");
}

TEST_F(BridgeOcservTest, ConnectCancelledWhileConnectingEndsQuietly) {
  if (lab::programPath("nft").empty()) GTEST_SKIP() << "nft is missing";
  // The sign-in needs a gateway that answers, so it is finished before the packets are held.
  Json result = signedIn();
  ASSERT_EQ(result["type"], "result");
  // With the gateway's packets held the bridge is still connecting when the stop arrives, however fast it is.
  gateway().holdServer();
  // Lets the packets through again when the test ends, also when an assertion returns early;
  // otherwise the shared gateway would stay unreachable for later tests. It is declared before the
  // bridge and so runs after the bridge has been destroyed.
  struct Release {
    ~Release() { gateway().releaseServer(); }
  } release;
  auto bridge = startBridge("connect");
  bridge->send(connectStart(result));
  ASSERT_TRUE(bridge->until([](const Json& j) { return j["type"] == "stage" && j["stage"] == "tls"; }));
  // A signal instead of a cancel line: the bridge must treat it as a wanted stop and exit with 0,
  // without an error line. It has not got past "tls", so there is no tunnel to take down and no
  // "disconnect" stage.
  kill(bridge->pid(), SIGTERM);
  EXPECT_EQ(bridge->wait(60s), 0);
  EXPECT_TRUE(bridge->linesOfType("error").empty());
  EXPECT_EQ(bridge->stages(), (std::vector<std::string>{"resolve", "tls"}));
  EXPECT_TRUE(bridge->linesOfType("tunnel_info").empty());
}

TEST_F(BridgeOcservTest, ConnectDetachesWhenTheHostGoesAway) {
  Json result = signedIn();
  ASSERT_EQ(result["type"], "result");
  auto bridge = startBridge("connect");
  // The log level here replaces the "debug" that connectStart puts in, and the tunnel is asked to
  // do without UDP.
  bridge->send(connectStart(result, {{"disable_udp", true}, {"log_level", "info"}}));
  ASSERT_TRUE(bridge->until([](const Json& j) { return j["type"] == "stage" && j["stage"] == "connected"; }, 60s));
  // The bridge sees a closed input as a host that has gone away. In auth mode this ends as
  // "auth_cancelled" with 69, but an open tunnel is closed in order and the exit status is 0.
  bridge->closeInput();
  EXPECT_EQ(bridge->wait(60s), 0);
  EXPECT_EQ(bridge->stages().back(), "disconnect");
  EXPECT_TRUE(bridge->linesOfType("error").empty());
  // Detached, not logged out: nothing said goodbye to the gateway.
  for (const std::string& line : bridge->lines()) EXPECT_FALSE(contains(line, "BYE")) << line;
}

TEST_F(BridgeOcservTest, ConnectEndsClassifiedWhenTheGatewayDies) {
  Json result = signedIn();
  ASSERT_EQ(result["type"], "result");
  auto bridge = startBridge("connect");
  // With 5 seconds for reconnecting the bridge gives up well within the 90 seconds that wait()
  // allows below.
  bridge->send(connectStart(result, {{"reconnect_timeout", 5}}));
  ASSERT_TRUE(bridge->until([](const Json& j) { return j["type"] == "stage" && j["stage"] == "connected"; }, 60s));
  gateway().stopServer();
  EXPECT_EQ(bridge->wait(90s), 69);
  // The gateway is started again before the assertion that could leave the test, and the checks
  // between stop and start are EXPECT, so this line is reached even when they fail.
  EXPECT_TRUE(gateway().startServer()) << "later tests of this process need the gateway";
  auto errors = bridge->linesOfType("error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0]["code"], "reconnect_timeout") << errors[0];
  // The error names the stage in which the connection was lost, although the last stage line
  // written is "disconnect".
  EXPECT_EQ(errors[0]["stage"], "connected") << errors[0];
  EXPECT_EQ(bridge->stages().back(), "disconnect");
}

}  // namespace
}  // namespace tovik::testing
