// The parser end to end: the line loop, hints, secrets handed in, inline
// blocks, file references, <connection> blocks, the directives handled
// before the rule table and the client checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/text/Base64.hpp"
#include "core/openvpn/tests/OpenVPNFixtures.hpp"

namespace tovik {
namespace {

using Block = OpenVPNConfig::Block;
using Directive = OpenVPNConfig::Directive;
using Item = OpenVPNConfig::Item;
using LeftOut = OpenVPNConfig::LeftOut;
using Problem = OpenVPNConfig::Problem;
using Reason = OpenVPNConfig::Reason;
using testing::clientWith;
using testing::inlineBlock;
using testing::problemOf;
using testing::readFixture;
using testing::trimEnd;

// Read once, before the tests start. ca, cert and key are trimmed because the parser keeps a block
// without its final line break and the tests compare with it directly. ta stays as the file has
// it, so its expected form is taken from normalizeBlock.
const std::string ca = trimEnd(readFixture("ca.crt"));
const std::string cert = trimEnd(readFixture("client.crt"));
const std::string key = trimEnd(readFixture("client.key"));
const std::string ta = readFixture("ta.key");

// The number of the line after `lines` when they start the text.
int nextLine(const std::string& lines) { return static_cast<int>(std::count(lines.begin(), lines.end(), '\n')) + 1; }

// A loader over named fixture files that records what it was asked for.
struct FakeFolder {
  std::map<std::string, std::string> files;
  std::vector<std::string> asked;
  OpenVPNConfig::LoadFile loader() {
    // The lambda holds a pointer to this folder, so the folder must outlive the loader and stay
    // where it is.
    return [this](const std::string& path) -> std::optional<std::string> {
      // Recorded before the lookup, so that a missing file is logged too. A path that does not
      // show up in asked was refused before the loader was called.
      asked.push_back(path);
      auto it = files.find(path);
      if (it == files.end()) return std::nullopt;
      return it->second;
    };
  }
};

struct ProblemCase {
  const char* name;
  std::string text;
  Problem problem;
};

// Parses each text and expects exactly its problem, line and arguments included. The secrets and
// the loader are shared by the whole list, so a FakeFolder behind the loader gathers the requests
// of the cases in order.
void expectProblems(const std::vector<ProblemCase>& cases, const OpenVPNConfig::Secrets& secrets = {},
                    const OpenVPNConfig::LoadFile& load = {}) {
  for (const auto& c : cases) {
    try {
      OpenVPNConfig::parse(c.text, secrets, load);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Problem& p) {
      EXPECT_EQ(p, c.problem) << c.name << ": " << p.description();
    }
  }
}

TEST(OpenVPNConfigParser, LineLoopProblems) {
  expectProblems({
      {"empty text", "", Problem::notAClient()},
      {"tokenizer problem keeps its line", "client\n\nremote \"x\n", Problem::syntax(3, "a quotation is never closed")},
      {"not utf-8", "client\nremote \xFF\n", Problem::notUTF8(2)},
      {"static key", clientWith("secret static.key"), Problem::staticKey(1)},
      {"tls-client without pull", "tls-client\nremote vpn.example\npeer-fingerprint " + testing::serverFingerprint,
       Problem::notAClient()},
      {"no server", "client\n" + inlineBlock("ca", ca), Problem::noServer()},
      {"no trust", "client\nremote vpn.example\n", Problem::noTrust()},
      {"certificate without key", clientWith(inlineBlock("cert", cert)), Problem::certificateWithoutKey()},
      {"key without certificate", clientWith(inlineBlock("key", key)), Problem::keyWithoutCertificate()},
      {"line too long", clientWith("verify-x509-name '" + std::string(120, '"') + "'"), Problem::lineTooLong(1)},
  });
}

TEST(OpenVPNConfigParser, SizeLimitComesFirst) {
  std::string text = clientWith("");
  // The run of # is a comment, so the text stays a valid configuration at exactly 256 KiB. That
  // size is accepted and one byte more is not.
  text += std::string(OpenVPNConfig::maximumSize - text.size(), '#');
  ASSERT_EQ(text.size(), 262'144u);
  EXPECT_NO_THROW(OpenVPNConfig::parse(text));
  const OpenVPNConfig::Secrets bad{{Block::ca, SecretString("x")}};
  EXPECT_EQ(problemOf(text + "#", bad), Problem::tooLarge());
  EXPECT_EQ(problemOf(text, bad), Problem::invalidBlock(0, "ca"));
}

TEST(OpenVPNConfigParser, ReadsMarksDashesAndLineEnds) {
  // The mark is a literal of its own because a hex escape takes in every hex digit that follows,
  // and the c of client is one.
  auto config = OpenVPNConfig::parse(
      "\xEF\xBB\xBF"
      "client\r\n--remote vpn.example 443\r\npeer-fingerprint " +
      testing::serverFingerprint + "\r\nauth-user-pass\r\n");
  EXPECT_EQ(config.items[0], Item(Directive{"client", {}}));
  EXPECT_EQ(config.items[1], Item(Directive{"remote", {"vpn.example", "443"}}));
  // A mark elsewhere is part of its line; "<>" is too short for a tag.
  config = OpenVPNConfig::parse(clientWith("nobind\n\xEF\xBB\xBFnobind\n<>"));
  EXPECT_EQ(config.leftOut,
            (std::vector{LeftOut{2, "\xEF\xBB\xBFnobind", Reason::unknown}, LeftOut{3, "<>", Reason::unknown}}));
}

TEST(OpenVPNConfigParser, HintCommentsSetHints) {
  // An empty optional means that the hint was not set, which differs from false. "1" gives true,
  // "yes" gives false, and the last hint wins. A space after the # or a second value makes the
  // line a plain comment, while a tab before the value and a trailing carriage return are
  // accepted.
  struct Case {
    const char* lines;
    std::optional<bool> remember, reconnect;
  } cases[] = {
      {"#auto_reconnect 1", std::nullopt, true},
      {"#auto_reconnect yes", std::nullopt, false},
      {"#auto_reconnect 1\n;auto_reconnect 0", std::nullopt, false},
      {";remember_connection 1", true, std::nullopt},
      {"# remember_connection 1", std::nullopt, std::nullopt},
      {"#remember_connection 1 2", std::nullopt, std::nullopt},
      {"#other_hint 1", std::nullopt, std::nullopt},
      {"#remember_connection\t1\r", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto config = OpenVPNConfig::parse(clientWith(c.lines));
    EXPECT_EQ(config.hints.rememberPassword, c.remember) << c.lines;
    EXPECT_EQ(config.hints.reconnect, c.reconnect) << c.lines;
  }
  // Inside <connection> hint comments are plain comments.
  auto config = OpenVPNConfig::parse(clientWith("<connection>\n#auto_reconnect 1\n</connection>"));
  EXPECT_EQ(config.hints.reconnect, std::nullopt);
}

TEST(OpenVPNConfigParser, SecretsHandedInMustBeCanonicalKeyMaterial) {
  const std::string text = clientWith(inlineBlock("cert", cert));
  // Without the handed-in key this text would fail with certificateWithoutKey, so the key counts
  // for the pairing check just as an inline one does.
  auto config = OpenVPNConfig::parse(text, {{Block::key, SecretString(key)}});
  EXPECT_EQ(config.secrets.at(Block::key).revealed(), key);

  std::string wrapped = key;
  // Starting at 30 passes the line break after the header, so two lines of data are joined. The
  // key data is unchanged; only its wrapping is no longer canonical.
  wrapped.replace(wrapped.find('\n', 30), 1, "");  // one line of 128 characters
  EXPECT_EQ(problemOf(text, {{Block::key, SecretString(wrapped)}}), Problem::invalidBlock(0, "key"));
  // The certificate text is good, but ca is not a secret block and so is not taken from this map.
  EXPECT_EQ(problemOf(text, {{Block::ca, SecretString(ca)}}), Problem::invalidBlock(0, "ca"));
  // The handed-in key counts as the first one, so the inline key is the duplicate and gives the
  // line.
  EXPECT_EQ(
      problemOf(clientWith(inlineBlock("cert", cert) + inlineBlock("key", key)), {{Block::key, SecretString(key)}}),
      Problem::duplicateBlock(nextLine(inlineBlock("cert", cert)), "key"));
}

TEST(OpenVPNConfigParser, InlineBlocks) {
  auto config = OpenVPNConfig::parse(clientWith(inlineBlock("ca", ca) + inlineBlock("cert", cert) +
                                                inlineBlock("key", key) + inlineBlock("tls-auth", ta)));
  // ca and cert stay in the item list, while key and tls-auth go to the secrets map.
  EXPECT_EQ(config.items[0], Item(OpenVPNConfig::BlockItem{Block::ca, ca}));
  EXPECT_EQ(config.items[1], Item(OpenVPNConfig::BlockItem{Block::cert, cert}));
  EXPECT_EQ(config.secrets.size(), 2u);
  EXPECT_EQ(config.secrets.at(Block::key).revealed(), key);
  EXPECT_EQ(config.secrets.at(Block::tlsAuth), SecretString(*OpenVPNConfig::normalizeBlock(Block::tlsAuth, ta)));

  // A closing line may be indented and carry text after the tag.
  config = OpenVPNConfig::parse(clientWith("<ca>\n" + ca + "\n  \t</ca> trailing words"));
  EXPECT_EQ(config.items[0], Item(OpenVPNConfig::BlockItem{Block::ca, ca}));

  config = OpenVPNConfig::parse(clientWith("<dh>\nDH PARAMETERS\n</dh>\n<frobnicate>\nx\n</frobnicate>\n" +
                                           inlineBlock("auth-user-pass", "user\npassword")));
  EXPECT_EQ(config.leftOut,
            (std::vector{LeftOut{1, "<dh>", Reason::serverOnly}, LeftOut{4, "<frobnicate>", Reason::unknown},
                         LeftOut{7, "<auth-user-pass>", Reason::passwordFile}}));
  // The user name and password in the block are dropped and the directive stays without arguments,
  // so the credentials are still asked for.
  EXPECT_EQ(config.items[0], Item(Directive{"auth-user-pass", {}}));
  EXPECT_TRUE(config.asksForCredentials());

  // Tags are matched by exact case, so </CA> does not end <ca> and the block runs to the end of
  // the text. An unclosed block is reported at its opening line, ahead of what the block would
  // mean: an unclosed <secret> is reported as unclosed and not as a static key.
  expectProblems({
      {"second ca", clientWith(inlineBlock("ca", ca) + inlineBlock("ca", ca)),
       Problem::duplicateBlock(nextLine(inlineBlock("ca", ca)), "ca")},
      {"closing tag in another case", clientWith("<ca>\n" + ca + "\n</CA>"), Problem::unclosedBlock(1, "ca")},
      {"unclosed at the end", "client\n<key>\n" + key, Problem::unclosedBlock(2, "key")},
      {"inline static key", clientWith(inlineBlock("secret", ta)), Problem::staticKey(1)},
      {"unclosed static key", "client\n<secret>\n" + ta, Problem::unclosedBlock(2, "secret")},
      {"refused certificate", clientWith(inlineBlock("cert", "not a certificate")), Problem::invalidBlock(1, "cert")},
      {"unclosed connection", "client\n<connection>\nremote a\n", Problem::unclosedBlock(2, "connection")},
  });
}

TEST(OpenVPNConfigParser, FileReferences) {
  FakeFolder folder;
  folder.files = {
      {"ca.crt", readFixture("ca.crt")},         {"keys/ca.crt", readFixture("ca.crt")},    {"ta.key", ta},
      {"client.p12", readFixture("client.p12")}, {"client.crt", readFixture("client.crt")}, {"broken.crt", "nothing"}};
  auto load = folder.loader();

  // Both ways have to end in the same items: a file reference is replaced by the block's content,
  // and the path is not kept.
  auto fromFile = OpenVPNConfig::parse(clientWith("ca ca.crt"), {}, load);
  auto fromBlock = OpenVPNConfig::parse(clientWith(inlineBlock("ca", ca)));
  EXPECT_EQ(fromFile.items, fromBlock.items);

  auto config = OpenVPNConfig::parse(clientWith("ca keys/ca.crt\ntls-auth ta.key 1\npkcs12 client.p12"), {}, load);
  EXPECT_EQ(folder.asked, (std::vector<std::string>{"ca.crt", "keys/ca.crt", "ta.key", "client.p12"}));
  // The second argument of tls-auth becomes a key-direction directive of its own. It is item 1,
  // right after ca, because the key itself goes to the secrets.
  EXPECT_EQ(config.items[1], Item(Directive{"key-direction", {"1"}}));
  EXPECT_EQ(config.secrets.at(Block::tlsAuth).revealed(), *OpenVPNConfig::normalizeBlock(Block::tlsAuth, ta));
  // A pkcs12 file is binary, so it is kept as base64 text in lines of 64 characters. The breaks
  // are taken out before comparing, since base64::encode gives one unbroken string.
  const std::string p12 = config.secrets.at(Block::pkcs12).revealed();
  std::string joined;
  for (char c : p12)
    if (c != '\n') joined += c;
  EXPECT_EQ(joined, base64::encode(readFixture("client.p12")));
  EXPECT_EQ(p12.find('\n'), 64u);

  folder.asked.clear();
  // Paths are judged after the tokenizer has removed the quoting: the doubled backslash in quotes
  // reaches the check as a single one, and the path is refused for it.
  expectProblems(
      {
          {"absolute path", clientWith("ca /etc/ca.crt"), Problem::fileOutsideFolder(1, "/etc/ca.crt")},
          {"parent folder", clientWith("ca ../ca.crt"), Problem::fileOutsideFolder(1, "../ca.crt")},
          {"parent inside", clientWith("ca keys/../../ca.crt"), Problem::fileOutsideFolder(1, "keys/../../ca.crt")},
          {"backslash", clientWith("ca \"keys\\\\ca.crt\""), Problem::fileOutsideFolder(1, "keys\\ca.crt")},
          {"missing", clientWith("ca other.crt"), Problem::missingFile(1, "other.crt")},
          {"not a certificate", clientWith("ca broken.crt"), Problem::invalidBlock(1, "ca")},
          {"two paths", clientWith("ca ca.crt more.crt"), Problem::invalidArguments(1, "ca")},
          {"no path", clientWith("cert"), Problem::invalidArguments(1, "cert")},
          {"direction 2", clientWith("tls-auth ta.key 2"), Problem::invalidArguments(1, "tls-auth")},
          {"direction after tls-crypt", clientWith("tls-crypt ta.key 1"), Problem::invalidArguments(1, "tls-crypt")},
          {"file then inline", clientWith("ca ca.crt\n" + inlineBlock("ca", ca)), Problem::duplicateBlock(2, "ca")},
          {"inline then file", clientWith(inlineBlock("ca", ca) + "ca ca.crt"),
           Problem::duplicateBlock(nextLine(inlineBlock("ca", ca)), "ca")},
      },
      {}, load);
  // Twelve cases lead to four requests. Paths outside the folder and wrong arguments, a direction
  // of 2 included, are refused before the loader is called. The last ca.crt belongs to "inline
  // then file", where the file is still asked for although the block is a duplicate.
  EXPECT_EQ(folder.asked, (std::vector<std::string>{"other.crt", "broken.crt", "ca.crt", "ca.crt"}));

  // Without a loader even a refused path is missing: nothing is looked at.
  EXPECT_EQ(problemOf(clientWith("ca ca.crt")), Problem::missingFile(1, "ca.crt"));
  EXPECT_EQ(problemOf(clientWith("ca /etc/ca.crt")), Problem::missingFile(1, "/etc/ca.crt"));
}

TEST(OpenVPNConfigParser, ConnectionBlocks) {
  auto config = OpenVPNConfig::parse(
      "client\nauth-user-pass\npeer-fingerprint " + testing::serverFingerprint +
      "\n<connection>\nremote a.example 1195\n# comment\nport 443\ndev tun\n--up /bin/sh\nnobind\n</connection>\n"
      "<connection>\n; nothing\n</connection>\n");
  ASSERT_EQ(config.items.size(), 5u);
  EXPECT_EQ(config.items[3], Item(OpenVPNConfig::Connection{{Directive{"remote", {"a.example", "1195"}},
                                                             Directive{"port", {"443"}}, Directive{"nobind", {}}}}));
  EXPECT_EQ(config.items[4], Item(OpenVPNConfig::Connection{}));
  EXPECT_EQ(config.leftOut, (std::vector{LeftOut{8, "dev", Reason::unknown}, LeftOut{9, "up", Reason::runsProgram}}));

  const auto wrap = [](const std::string& body) {
    return clientWith("<connection>\nremote b.example\n" + body + "\n</connection>");
  };
  // No loader is given, yet the ca line is refused for its place and not as a missing file, so the
  // place is checked first. An inline file is refused at its opening tag, without waiting for a
  // closing one.
  expectProblems({
      {"file reference", wrap("ca ca.crt"), Problem::notInConnection(3, "ca")},
      {"top-level only", wrap("persist-tun"), Problem::notInConnection(3, "persist-tun")},
      {"remote-cert-tls", wrap("remote-cert-tls server"), Problem::notInConnection(3, "remote-cert-tls")},
      {"inline file", wrap("<ca>"), Problem::nestedBlock(3)},
      {"bad arguments", wrap("port 0"), Problem::invalidArguments(3, "port")},
      {"tokenizer", wrap("remote 'x"), Problem::syntax(3, "a single quotation is never closed")},
  });
}

TEST(OpenVPNConfigParser, DevicesAndStaticKeys) {
  for (const char* line : {"dev tun", "dev tun0", "dev-type tun"}) {
    auto config = OpenVPNConfig::parse(clientWith(line));
    EXPECT_EQ(OpenVPNConfig::topLevelDirectives(config.items)[0].name,
              std::string(line).substr(0, std::string(line).find(' ')));
  }
  // A tap device has its own problem, while the other wrong device values are invalid arguments.
  // The quoted "tun0 up" is one word with a space in it, so it fails as a name and not by the
  // number of arguments. dev-type takes tun but not a numbered name such as tun0.
  expectProblems({
      {"tap device", clientWith("dev tap0"), Problem::tap(1)},
      {"tap type", clientWith("dev-type tap"), Problem::tap(1)},
      {"no argument", clientWith("dev"), Problem::invalidArguments(1, "dev")},
      {"two arguments", clientWith("dev tun tun0"), Problem::invalidArguments(1, "dev")},
      {"not a tun name", clientWith("dev ../../x"), Problem::invalidArguments(1, "dev")},
      {"null device", clientWith("dev null"), Problem::invalidArguments(1, "dev")},
      {"quoted injection", clientWith("dev \"tun0 up\""), Problem::invalidArguments(1, "dev")},
      {"named type", clientWith("dev-type tun0"), Problem::invalidArguments(1, "dev-type")},
      {"secret with arguments", clientWith("secret a b c"), Problem::staticKey(1)},
  });
}

TEST(OpenVPNConfigParser, AuthUserPass) {
  auto config = OpenVPNConfig::parse(clientWith("auth-user-pass\nauth-user-pass\nauth-user-pass"));
  EXPECT_EQ(OpenVPNConfig::topLevelDirectives(config.items).size(), 4u);  // one auth-user-pass
  EXPECT_TRUE(config.leftOut.empty());

  config = OpenVPNConfig::parse(clientWith("auth-user-pass creds.txt"));
  // The path of the password file is dropped and reported, but the directive itself stays, as it
  // does for the inline form.
  EXPECT_EQ(config.leftOut, (std::vector{LeftOut{1, "auth-user-pass", Reason::passwordFile}}));
  EXPECT_EQ(config.items[0], Item(Directive{"auth-user-pass", {}}));

  // The flag is kept as written, also twice: only a user name is asked for.
  // (The text for openvpn 2.6, which lacks the flag, drops it there alone.)
  config = OpenVPNConfig::parse(clientWith("auth-user-pass username-only\nauth-user-pass username-only"));
  EXPECT_TRUE(config.leftOut.empty());
  EXPECT_EQ(config.items[0], Item(Directive{"auth-user-pass", {"username-only"}}));
  EXPECT_EQ(config.items[1], Item(Directive{"auth-user-pass", {"username-only"}}));
  EXPECT_TRUE(config.hasAuthUserPass());
  // hasAuthUserPass finds the directive in this form too, while asksForCredentials does not count
  // username-only.
  EXPECT_FALSE(config.asksForCredentials());
  // text() has to be stable: what it writes must parse, and writing that again must give the same
  // text.
  EXPECT_EQ(OpenVPNConfig::parse(config.text()).text(), config.text());

  EXPECT_EQ(problemOf(clientWith("auth-user-pass a b")), Problem::invalidArguments(1, "auth-user-pass"));
}

TEST(OpenVPNConfigParser, SetenvDhcpOptionAndDNS) {
  auto config = OpenVPNConfig::parse(
      clientWith("setenv UV_ROLE admin\ndhcp-option DNS 10.0.0.53\ndhcp-option DOMAIN corp.example\n"
                 "dns server 1 address 10.0.0.53\ndns server 1 sni dns.example\ndns search-domains corp.example"));
  EXPECT_TRUE(config.leftOut.empty());
  EXPECT_EQ(config.items[0], Item(Directive{"setenv", {"UV_ROLE", "admin"}}));
  EXPECT_EQ(config.items[4], Item(Directive{"dns", {"server", "1", "sni", "dns.example"}}));

  config =
      OpenVPNConfig::parse(clientWith("setenv PATH /tmp\nsetenv UV_ admin\nsetenv UV_ROLE\n"
                                      "setenv UV_ROLE \"a\tb\"\ndhcp-option WINS 10.0.0.1\ndhcp-option dns 10.0.0.1"));
  // A setenv that is not taken over is left out without stopping the parse: a name without the UV_
  // prefix, the bare prefix, a missing value or a value with a tab. The types of dhcp-option are
  // matched by case, so "dns" is not DNS.
  EXPECT_EQ(config.leftOut,
            (std::vector{LeftOut{1, "setenv", Reason::notSupported}, LeftOut{2, "setenv", Reason::notSupported},
                         LeftOut{3, "setenv", Reason::notSupported}, LeftOut{4, "setenv", Reason::notSupported},
                         LeftOut{5, "dhcp-option WINS", Reason::otherPlatform},
                         LeftOut{6, "dhcp-option dns", Reason::otherPlatform}}));

  expectProblems({
      {"dhcp-option alone", clientWith("dhcp-option"), Problem::invalidArguments(1, "dhcp-option")},
      {"DNS with a name", clientWith("dhcp-option DNS dns.example"), Problem::invalidArguments(1, "dhcp-option")},
      {"DNS6 with ipv4", clientWith("dhcp-option DNS6 10.0.0.1"), Problem::invalidArguments(1, "dhcp-option")},
      {"DOMAIN shell", clientWith("dhcp-option DOMAIN \"$(id)\""), Problem::invalidArguments(1, "dhcp-option")},
      {"DOMAIN twice", clientWith("dhcp-option DOMAIN a.example b.example"),
       Problem::invalidArguments(1, "dhcp-option")},
      {"dns priority", clientWith("dns server 128 address 10.0.0.1"), Problem::invalidArguments(1, "dns")},
      // openvpn refuses a server that has settings but no address.
      {"dns server without address",
       clientWith("dns server 1 address 10.0.0.1\ndns server 2 sni a.example\ndns server 2 dnssec yes"),
       Problem::invalidArguments(2, "dns")},
  });
  // The address may come after the other settings, and "+2" is the same server as "2", so servers
  // are matched by number and not by text.
  EXPECT_NO_THROW(OpenVPNConfig::parse(clientWith("dns server 2 sni a.example\ndns server +2 address 10.0.0.1")));
}

TEST(OpenVPNConfigParser, ClientChecks) {
  const std::string fp = testing::serverFingerprint;
  auto accepted = [](const std::string& text) {
    try {
      OpenVPNConfig::parse(text);
      return true;
    } catch (const Problem& p) {
      ADD_FAILURE() << text << ": " << p.description();
      return false;
    }
  };
  // The accepted texts meet the checks in different ways: tls-client with pull stands for client,
  // a remote inside a connection counts as a server, an inline fingerprint gives trust, and a
  // certificate with its key replaces the password.
  EXPECT_TRUE(accepted("tls-client\npull\nremote a.example\nauth-user-pass\npeer-fingerprint " + fp));
  EXPECT_TRUE(
      accepted("client\n<connection>\nremote a.example\n</connection>\nauth-user-pass\npeer-fingerprint " + fp));
  EXPECT_TRUE(accepted("client\nremote a.example\nauth-user-pass\n" + inlineBlock("peer-fingerprint", fp)));
  EXPECT_TRUE(accepted("client\nremote a.example\n" + inlineBlock("ca", ca) + inlineBlock("cert", cert) +
                       inlineBlock("key", key)));
  // openvpn needs some way to authenticate the client.
  EXPECT_EQ(problemOf("client\nremote a.example\n" + inlineBlock("ca", ca)), Problem::noClientAuthentication());
  EXPECT_EQ(problemOf(clientWith("", false)), Problem::noClientAuthentication());
  // A pkcs12 bundle carries the key, so a lone cert beside it passes the
  // pairing check; openvpn refuses the two together, and so does the import.
  FakeFolder folder;
  folder.files = {{"client.p12", readFixture("client.p12")}};
  EXPECT_EQ(problemOf(clientWith(inlineBlock("cert", cert) + "pkcs12 client.p12"), {}, folder.loader()).kind(),
            Problem::Kind::conflict);
  EXPECT_NO_THROW(OpenVPNConfig::parse(clientWith("pkcs12 client.p12"), {}, folder.loader()));
  // Remotes alone do not make a client.
  EXPECT_EQ(problemOf("remote a.example\n<connection>\nremote b.example\n</connection>\npeer-fingerprint " + fp),
            Problem::notAClient());
}

}  // namespace
}  // namespace tovik

namespace tovik {
namespace {

// Pairs that openvpn refuses together; the corpus tests show openvpn 2.6
// refusing each of these texts.
std::vector<ProblemCase> conflictCases() {
  const std::string p12 = "pkcs12 client.p12\n";
  // Here ta is a whole inline block and hides the ta at the top of the file, which is the bare
  // key.
  const std::string ta = testing::inlineBlock("tls-auth", readFixture("ta.key"));
  const std::string tc = testing::inlineBlock("tls-crypt", readFixture("ta.key"));
  const std::string v2 = testing::inlineBlock("tls-crypt-v2", readFixture("v2client.key"));
  auto lineAfter = [](const std::string& lines) { return nextLine(lines); };
  return {
      {"pkcs12 and cert", clientWith(p12 + inlineBlock("cert", cert)), Problem::conflict(2, "cert", "pkcs12")},
      {"cert and pkcs12", clientWith(inlineBlock("cert", cert) + inlineBlock("key", key) + p12),
       Problem::conflict(lineAfter(inlineBlock("cert", cert) + inlineBlock("key", key)), "pkcs12", "cert")},
      {"tls-auth and tls-crypt", clientWith(ta + tc), Problem::conflict(lineAfter(ta), "tls-crypt", "tls-auth")},
      {"tls-crypt and tls-crypt-v2", clientWith(tc + v2),
       Problem::conflict(lineAfter(tc), "tls-crypt-v2", "tls-crypt")},
      {"tls-auth and tls-crypt-v2", clientWith(v2 + ta), Problem::conflict(lineAfter(v2), "tls-auth", "tls-crypt-v2")},
      {"keepalive and ping", clientWith("ping 5\nkeepalive 10 60"), Problem::conflict(2, "keepalive", "ping")},
      {"keepalive and ping-restart", clientWith("keepalive 10 60\nping-restart 5"),
       Problem::conflict(2, "ping-restart", "keepalive")},
      {"keepalive and ping-exit", clientWith("keepalive 10 60\nping-exit 5"),
       Problem::conflict(2, "ping-exit", "keepalive")},
      {"keepalive and a later ping-exit", clientWith("keepalive 10 60\nping-restart 0\nping-exit 5"),
       Problem::conflict(3, "ping-exit", "keepalive")},
      {"tls versions", clientWith("tls-version-max 1.2\ntls-version-min 1.3"),
       Problem::conflict(2, "tls-version-min", "tls-version-max")},
      {"tun-mtu and link-mtu", clientWith("tun-mtu 1400\nlink-mtu 1500"), Problem::conflict(2, "link-mtu", "tun-mtu")},
      {"fragment with tcp", clientWith("proto tcp-client\nfragment 1300"),
       Problem::conflict(2, "fragment", "proto tcp-client")},
      {"fragment with a tcp remote", clientWith("remote c.example 443 tcp\nfragment 1300"),
       Problem::conflict(2, "fragment", "proto tcp")},
      {"tcp before a block with fragment",
       clientWith("proto tcp-client\n<connection>\nremote b.example\nfragment 1300\n</connection>"),
       Problem::conflict(4, "fragment", "proto tcp-client")},
      {"fragment before a tcp block",
       clientWith("fragment 1300\n<connection>\nremote b.example 443 tcp\n</connection>"),
       Problem::conflict(1, "fragment", "proto tcp")},
  };
}

TEST(OpenVPNConfigParser, RefusesWhatOpenVPNRefusesTogether) {
  FakeFolder folder;
  folder.files = {{"client.p12", readFixture("client.p12")}};
  expectProblems(conflictCases(), {}, folder.loader());

  // Settings after a <connection> block do not reach it, and a block's own
  // proto wins.
  for (const std::string& lines :
       {std::string("<connection>\nremote b.example 443 tcp\n</connection>\nfragment 1300"),
        std::string("proto tcp\n<connection>\nremote b.example\nproto udp\nfragment 1300\n</connection>"),
        std::string("tun-mtu 1400\n<connection>\nremote b.example\nlink-mtu 1500\ntun-mtu 1300\n</connection>"),
        std::string("remote c.example 443 tcp\n<connection>\nremote b.example\nfragment 1300\n</connection>"),
        std::string("tls-version-min 1.2\ntls-version-max 1.3\nping 10\nping-restart 60"),
        // Timers of 0 are off, and the last one of each counts.
        std::string("keepalive 10 60\nping 0\nping-restart 0"), std::string("keepalive 0 0\nping 5\nping-exit 30"),
        std::string("ping 5\nkeepalive 10 60\nping 0"), std::string("keepalive 10 60\nping-exit 5\nping-restart 00")}) {
    // In "ping 5", keepalive, "ping 0" the last line turns the early ping off, so a pair cannot be
    // judged for good when its second line is read. "ping-restart 00" after "ping-exit 5" also
    // lifts that conflict, while in conflictCases the restart of 0 stands before ping-exit and
    // does not.
    try {
      OpenVPNConfig::parse(clientWith(lines));
    } catch (const Problem& p) {
      ADD_FAILURE() << lines << ": " << p.description();
    }
  }
  // The first problem by line comes out, whichever check finds it: the checks
  // of the whole configuration against each other and against a later line.
  const std::string noAddress = "dns server 1 resolve-domains corp.example\n";
  expectProblems({
      {"conflict before a bad line", clientWith("tun-mtu 1400\nlink-mtu 1500\ndev tap0"),
       Problem::conflict(2, "link-mtu", "tun-mtu")},
      {"server without address before a bad line", clientWith(noAddress + "remote a.example 99999"),
       Problem::invalidArguments(1, "dns")},
      {"bad line before a conflict", clientWith("dev tap0\ntun-mtu 1400\nlink-mtu 1500"), Problem::tap(1)},
      {"conflict before a server without address", clientWith("tun-mtu 1400\nlink-mtu 1500\n" + noAddress),
       Problem::conflict(2, "link-mtu", "tun-mtu")},
      {"block conflict after a directive conflict",
       clientWith("tun-mtu 1400\nlink-mtu 1500\n" + testing::inlineBlock("tls-auth", readFixture("ta.key")) +
                  testing::inlineBlock("tls-crypt", readFixture("ta.key"))),
       Problem::conflict(2, "link-mtu", "tun-mtu")},
  });

  // A tls-crypt key handed in as a secret conflicts with an inline tls-auth.
  const std::string tc = *OpenVPNConfig::normalizeBlock(Block::tlsCrypt, readFixture("ta.key"));
  // The key is normalised first, because a secret in another form would be refused as an invalid
  // block. A handed-in secret has no line in the text, so the conflict is put on the inline
  // tls-auth.
  EXPECT_EQ(problemOf(clientWith(testing::inlineBlock("tls-auth", readFixture("ta.key"))),
                      {{Block::tlsCrypt, SecretString(tc)}}),
            Problem::conflict(1, "tls-auth", "tls-crypt"));
}

}  // namespace
}  // namespace tovik
