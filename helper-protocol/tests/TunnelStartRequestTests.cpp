/*
 * Checks TunnelStartRequest::validate() for the three kinds of credentials: an OpenConnect
 * sign-in, an IPsec start and an OpenVPN start. Each test takes a valid base request, and each row
 * of its table changes a copy and names the exact message expected, or none if the request must
 * pass. expectCases() does the running, and on() lets a row change one credential type directly.
 * Rows that break two rules at once fix the order of the checks, so moving a check inside
 * validate() can fail a row even when each rule still holds.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "core/openvpn/OpenVPNConfig.hpp"
#include "helper-protocol/HelperReplies.hpp"
#include "helper-protocol/TunnelStartRequest.hpp"

namespace tovik {
namespace {

using Mutation = std::function<void(TunnelStartRequest&)>;

struct Case {
  const char* name;
  // Changes a fresh copy of the base request, so rows do not affect one another and may stand in
  // any order.
  Mutation change;
  std::string message;  // empty: the request passes
};

// The importer's own rendering of a client configuration with these lines.
OpenVPNConfig imported(const std::string& lines) {
  // The given lines go in front of a fixed ending that supplies a server and a peer fingerprint,
  // since "client" alone is refused by parse(). Each given line needs its own line end, or it
  // would run into "client".
  return OpenVPNConfig::parse(lines +
                              "client\nremote vpn.example\npeer-fingerprint "
                              "46:69:AF:A6:76:1F:6E:7A:11:B6:86:4D:FA:0A:23:5D:5D:CB:0D:E6:14:3D:FA:7F:71:"
                              "D1:4C:5B:7F:ED:06:3F\n");
}
// Returns the text alone and drops the secrets, which suits configurations without inline key
// material; certificateOnly() keeps both.
std::string rendered(const std::string& lines) { return imported(lines).text(); }

std::string fixture(const std::string& name) {
  // TOVIK_SOURCE_DIR has to be defined by the build as a string literal. A file that cannot be
  // opened gives an empty string with no error at this point.
  std::ifstream in(std::string(TOVIK_SOURCE_DIR) + "/core/openvpn/tests/fixtures/" + name);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A start that signs in with a client certificate only: no password asked.
OpenVPNStart certificateOnly() {
  // The closing tags are joined straight onto the file texts, so each fixture must end in a line
  // end for its tag to stand on a line of its own.
  auto config = imported("<cert>\n" + fixture("client.crt") + "</cert>\n<key>\n" + fixture("client.key") + "</key>\n");
  OpenVPNStart s;
  s.config = config.text();
  // Must travel with the text: a row below clears the secrets, and the same configuration is then
  // no longer valid.
  s.secrets = config.secrets;
  return s;
}

// resolve stays unset, so the base also shows that a sign-in without a pinned address passes.
AuthResult openConnect() {
  return AuthResult{VPNProtocol::gp, SecretString("authcookie=abc"),
                    URL::fromString("https://vpn.example/ssl-vpn").value(), "vpn.example",
                    CertificatePin::fromRaw("pin-sha256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=").value()};
}

// The default options have XAuth on, which is why the base carries both a username and a password.
// A row that turns XAuth off has to remove both.
IPsecStart ipsec() { return IPsecStart{"vpn.example", IPsecOptions{}, "alice", SecretString("xauth"), "psk"}; }

OpenVPNStart openVPN() {
  OpenVPNStart s;
  // auth-user-pass makes the configuration ask for a username and a password, which are filled in
  // next. The code, its format and the challenge answer stay unset, as this configuration calls
  // for none of them.
  s.config = rendered("auth-user-pass\n");
  s.username = "alice";
  s.password = SecretString("password");
  return s;
}

// Takes the credentials by value, so moving them into the request leaves the caller's base
// untouched. The MTU is absent and the identifier random; neither affects the result of a
// credential row.
TunnelStartRequest requestWith(TunnelCredentials credentials) {
  return TunnelStartRequest{UUID::random(), std::nullopt, std::move(credentials), std::nullopt, false, LogLevel::info};
}

// Runs validate() on a changed copy of base for each row. A HelperFailure must carry the code
// invalid_request and exactly the row's message, so a request refused for another reason than the
// one under test still fails the row.
void expectCases(TunnelCredentials base, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = requestWith(base);
    // Outside the try block on purpose of the check: an exception from the change itself is a
    // mistake in the row, not a verdict of validate(), and it ends the test.
    c.change(request);
    try {
      request.validate();
      // Reached only when validate() accepted the request, so a row that names a message fails
      // here. The opposite slip, a refusal where the message is empty, fails in the handler below.
      EXPECT_EQ(c.message, "") << "passed";
    } catch (const HelperFailure& f) {
      EXPECT_EQ(f.code, "invalid_request");
      EXPECT_EQ(f.message, c.message);
    }
  }
}

template <class T>
Mutation on(std::function<void(T&)> change) {
  // std::get throws std::bad_variant_access if the request holds another credential type, so T
  // must match the base given to expectCases().
  return [change](TunnelStartRequest& r) { change(std::get<T>(r.credentials)); };
}

// The filler is ASCII, so n characters are also n bytes, which is the unit of the length limits.
std::string bytes(std::size_t n, char c = 'a') { return std::string(n, c); }

// Both ends of the range 576 to 9000 are allowed, and an absent MTU passes.
TEST(TunnelStartRequest, ChecksTheMTUAfterTheCredentials) {
  const char* mtu = "MTU must be between 576 and 9000";
  auto withMTU = [](std::optional<std::int64_t> value) { return [value](TunnelStartRequest& r) { r.mtu = value; }; };
  expectCases(openConnect(), {
                                 {"absent", withMTU(std::nullopt), ""},
                                 {"575", withMTU(575), mtu},
                                 {"576", withMTU(576), ""},
                                 {"9000", withMTU(9000), ""},
                                 {"9001", withMTU(9001), mtu},
                                 {"bad credentials first",
                                  [](TunnelStartRequest& r) {
                                    // Two faults at once: an MTU of 1 and an empty cookie. The
                                    // cookie's message is expected, which shows that credentials
                                    // are checked before the MTU.
                                    r.mtu = 1;
                                    std::get<AuthResult>(r.credentials).cookie = "";
                                  },
                                  "cookie must be 1 to 8192 bytes on one line"},
                             });
}

// The connect URL needs a lower-case https scheme, a host and no user part; a port, a query and a
// bracketed IPv6 host are fine. Length limits are tested on both sides, 2048 against 2049 bytes
// for the URL and 8192 against 8193 for the cookie. The cookie may hold a tab, but no line feed,
// return or NUL.
TEST(TunnelStartRequest, ChecksAnOpenConnectSignIn) {
  const char* url = "connect URL must be https with a host";
  const char* cookie = "cookie must be 1 to 8192 bytes on one line";
  const char* resolve = "resolve must pin a host name to an IP address";
  const char* host = "the gateway host must be a host name or an IP address";
  auto withURL = [](std::string text) {
    // The text of a refused row must still get through URL::fromString(), because the refusal
    // under test is the one from validate().
    return on<AuthResult>([text](AuthResult& a) { a.connectURL = URL::fromString(text).value(); });
  };
  auto withCookie = [](std::string text) { return on<AuthResult>([text](AuthResult& a) { a.cookie = text; }); };
  auto withPin = [](std::string h, std::string ip) {
    // The address is judged over its whole length: the row with a NUL has 12 bytes, a good IPv4
    // address followed by three more, and must be refused. An IPv6 address is written here without
    // the brackets that a URL needs.
    return on<AuthResult>([h, ip](AuthResult& a) { a.resolve = ResolvePin{h, ip}; });
  };
  // A leading hyphen is refused, as such a host could be taken for an option on a command line. A
  // plain IPv6 address passes.
  auto withHost = [](std::string text) { return on<AuthResult>([text](AuthResult& a) { a.host = text; }); };
  // The prefix has 20 bytes, so 2028 filler bytes make exactly 2048 and one more goes over the
  // limit.
  std::string prefix = "https://vpn.example/";
  expectCases(openConnect(), {
                                 {"as signed in", [](TunnelStartRequest&) {}, ""},
                                 {"http", withURL("http://vpn.example/"), url},
                                 {"scheme in upper case", withURL("HTTPS://vpn.example/"), url},
                                 {"a user part", withURL("https://alice@vpn.example/"), url},
                                 {"a user and password", withURL("https://alice:pw@vpn.example/"), url},
                                 {"no host", withURL("https:///ssl-vpn"), url},
                                 {"only a port", withURL("https://:443/"), url},
                                 {"no authority", withURL("https:vpn.example"), url},
                                 {"a port and a query", withURL("https://vpn.example:8443/a?b=c"), ""},
                                 {"an IPv6 host", withURL("https://[2001:db8::1]:443/"), ""},
                                 {"2048 bytes", withURL(prefix + bytes(2048 - prefix.size())), ""},
                                 {"2049 bytes", withURL(prefix + bytes(2049 - prefix.size())), url},
                                 {"cookie of 8192 bytes", withCookie(bytes(8192)), ""},
                                 {"cookie of 8193 bytes", withCookie(bytes(8193)), cookie},
                                 {"empty cookie", withCookie(""), cookie},
                                 {"cookie with a line feed", withCookie("a\nb"), cookie},
                                 {"cookie with a return", withCookie("a\rb"), cookie},
                                 {"cookie with NUL", withCookie(std::string("a\0b", 3)), cookie},
                                 {"cookie with a tab", withCookie("a\tb"), ""},
                                 {"pin to IPv4", withPin("vpn.example", "192.0.2.1"), ""},
                                 {"pin to IPv6", withPin("vpn.example", "2001:db8::1"), ""},
                                 {"pin to a name", withPin("vpn.example", "other.example"), resolve},
                                 {"pin to a bracketed IPv6", withPin("vpn.example", "[2001:db8::1]"), resolve},
                                 {"pin to an address with text after a NUL",
                                  withPin("vpn.example", std::string("192.0.2.1\0-x", 12)), resolve},
                                 {"pin host of 253 bytes", withPin(bytes(253), "192.0.2.1"), ""},
                                 {"pin host of 254 bytes", withPin(bytes(254), "192.0.2.1"), resolve},
                                 {"pin host empty", withPin("", "192.0.2.1"), resolve},
                                 {"pin host with a no-break space", withPin("vpn\u00a0example", "192.0.2.1"), resolve},
                                 {"host empty", withHost(""), host},
                                 {"host like an option", withHost("-oProxyCommand=x"), host},
                                 {"host with a blank", withHost("vpn example"), host},
                                 {"host of 254 bytes", withHost(bytes(254)), host},
                                 {"host an IPv6 address", withHost("2001:db8::1"), ""},
                             });
}

// Covers the gateway, the XAuth pair, the pre-shared key, the local ID, both phases and the backup
// gateways. Ranges include both of their ends. Repeated entries are treated differently by list: a
// DH group may appear only once, while the same backup gateway eight times passes.
TEST(TunnelStartRequest, ChecksAnIPsecStart) {
  const char* gateway = "the IPsec gateway must be a host name or an IP address";
  const char* xauth = "XAuth needs a username and a password, and only XAuth does";
  const char* user = "the XAuth username must be 1 to 256 bytes without spaces";
  const char* psk = "the pre-shared key must be 1 to 1024 bytes";
  const char* password = "the password must be 1 to 1024 bytes";
  // One message serves three faults: a character outside the set, an empty ID and one longer than
  // 256 bytes.
  const char* localID = "the local ID may hold only letters, digits and . _ @ + -";
  const char* proposals = "each phase takes 1 to 2 proposals";
  const char* gcm = "phase 1 has no GCM";
  // An empty list and a repeated group share this message.
  const char* groups = "phase 1 takes one or more DH groups, each once";
  const char* life1 = "the phase 1 key life must be 120...172800 seconds";
  const char* life2 = "the phase 2 key life must be 120...172800 seconds";
  const char* neither = "the phase 2 key life needs seconds, kilobytes or both";
  const char* kb = "the phase 2 key life must be 5120...4294967295 kilobytes";
  const char* backups = "the IPsec backup gateways must be at most 8 host names or IP addresses";
  using S = IPsecStart;
  using E = IPsecOptions::Encryption;
  using A = IPsecOptions::Authentication;
  using G = IPsecOptions::DHGroup;
  auto set = [](std::function<void(S&)> f) { return on<S>(std::move(f)); };
  // Sets both limits each time, so a row never inherits a default for the one it leaves out. The
  // values are 64-bit because 4294967296, one above the kilobyte limit, does not fit in 32 bits.
  // With 50 seconds and 4096 kilobytes both are out of range, and the message about seconds comes
  // first.
  auto phase2Life = [](std::optional<std::int64_t> s, std::optional<std::int64_t> k) {
    return on<S>([s, k](S& x) {
      x.options.phase2.keyLifeSeconds = s;
      x.options.phase2.keyLifeKilobytes = k;
    });
  };
  expectCases(
      ipsec(),
      {
          {"the defaults", [](TunnelStartRequest&) {}, ""},
          {"gateway with an underscore", set([](S& s) { s.gateway = "vpn_gw.example"; }), gateway},
          {"gateway beginning with a hyphen", set([](S& s) { s.gateway = "-vpn.example"; }), gateway},
          {"gateway an IPv6 address", set([](S& s) { s.gateway = "2001:db8::1"; }), ""},
          {"gateway of 253 bytes", set([](S& s) { s.gateway = bytes(253); }), ""},
          {"gateway of 254 bytes", set([](S& s) { s.gateway = bytes(254); }), gateway},
          {"XAuth with a password but no user", set([](S& s) { s.username.reset(); }), xauth},
          {"XAuth off with a user", set([](S& s) {
             // The username stays behind, and without XAuth even one half of the pair is refused.
             s.options.xauth = false;
             s.password.reset();
           }),
           xauth},
          {"XAuth off with neither", set([](S& s) {
             // With XAuth off, the request passes only once both the password and the username are
             // gone.
             s.options.xauth = false;
             s.password.reset();
             s.username.reset();
           }),
           ""},
          {"user of 256 bytes", set([](S& s) { s.username = bytes(256); }), ""},
          {"user of 257 bytes", set([](S& s) { s.username = bytes(257); }), user},
          {"empty user", set([](S& s) { s.username = ""; }), user},
          {"user with a space", set([](S& s) { s.username = "al ice"; }), user},
          {"key of 1024 bytes", set([](S& s) { s.preSharedKey = bytes(1024); }), ""},
          {"key of 1025 bytes before a long password", set([](S& s) {
             // Both secrets are one byte too long; the message about the key shows that it is
             // checked before the password.
             s.preSharedKey = bytes(1025);
             s.password = bytes(1025);
           }),
           psk},
          {"key with NUL", set([](S& s) { s.preSharedKey = std::string("a\0b", 3); }), psk},
          {"empty key", set([](S& s) { s.preSharedKey = ""; }), psk},
          {"password of 1025 bytes", set([](S& s) { s.password = bytes(1025); }), password},
          {"empty password", set([](S& s) { s.password = ""; }), password},
          {"local ID of 256 bytes", set([](S& s) { s.options.localID = bytes(256); }), ""},
          {"local ID of 257 bytes", set([](S& s) { s.options.localID = bytes(257); }), localID},
          {"local ID as an address", set([](S& s) { s.options.localID = "me+vpn@corp.example"; }), ""},
          {"local ID with a blank", set([](S& s) { s.options.localID = "me vpn"; }), localID},
          {"local ID empty", set([](S& s) { s.options.localID = ""; }), localID},
          {"three phase 1 proposals", set([](S& s) { s.options.phase1.proposals.resize(3); }), proposals},
          {"no phase 1 proposal", set([](S& s) { s.options.phase1.proposals.clear(); }), proposals},
          {"no phase 2 proposal", set([](S& s) { s.options.phase2.proposals.clear(); }), proposals},
          {"phase 2 with AES-256-GCM", set([](S& s) {
             // GCM is refused in phase 1 only, so the same kind of cipher passes here.
             s.options.phase2.proposals = {{E::aes256GCM, A::sha256}};
           }),
           ""},
          {"phase 1 with AES-128-GCM", set([](S& s) {
             // The second proposal is changed and the first left alone, so a check that looked
             // only at the first would miss it. The default list must hold at least two proposals
             // for this index to be valid.
             s.options.phase1.proposals[1] = {E::aes128GCM, A::sha256};
           }),
           gcm},
          {"DH group twice", set([](S& s) {
             s.options.phase1.dhGroups = {G::modp2048, G::modp2048};
           }),
           groups},
          {"no DH group", set([](S& s) { s.options.phase1.dhGroups.clear(); }), groups},
          {"two DH groups", set([](S& s) {
             // Differs from the row with a repeated group only in the second entry, so it is the
             // repetition that is refused there, not the number of groups.
             s.options.phase1.dhGroups = {G::modp2048, G::ecp256};
           }),
           ""},
          {"phase 1 life 119", set([](S& s) { s.options.phase1.keyLife = 119; }), life1},
          {"phase 1 life 120", set([](S& s) { s.options.phase1.keyLife = 120; }), ""},
          {"phase 1 life 172800", set([](S& s) { s.options.phase1.keyLife = 172800; }), ""},
          {"phase 1 life 172801", set([](S& s) { s.options.phase1.keyLife = 172801; }), life1},
          {"phase 2 3600 seconds only", phase2Life(3600, std::nullopt), ""},
          {"phase 2 neither", phase2Life(std::nullopt, std::nullopt), neither},
          {"phase 2 4096 kilobytes only", phase2Life(std::nullopt, 4096), kb},
          {"phase 2 50 seconds and 4096 kilobytes", phase2Life(50, 4096), life2},
          {"phase 2 119 seconds", phase2Life(119, std::nullopt), life2},
          {"phase 2 172801 seconds", phase2Life(172801, std::nullopt), life2},
          {"phase 2 5120 kilobytes", phase2Life(std::nullopt, 5120), ""},
          {"phase 2 5119 kilobytes", phase2Life(std::nullopt, 5119), kb},
          {"phase 2 4294967295 kilobytes", phase2Life(std::nullopt, 4294967295), ""},
          {"phase 2 4294967296 kilobytes", phase2Life(std::nullopt, 4294967296), kb},
          {"eight backup gateways", set([](S& s) { s.options.backupGateways.assign(8, "192.0.2.2"); }), ""},
          {"nine backup gateways", set([](S& s) { s.options.backupGateways.assign(9, "192.0.2.2"); }), backups},
          {"a backup gateway like an option", set([](S& s) { s.options.backupGateways = {"--help"}; }), backups},
          {"an empty backup gateway", set([](S& s) { s.options.backupGateways = {""}; }), backups},
      });
}

// The configuration must equal the importer's own rendering byte for byte: an added directive, a
// second blank or a missing last line end is refused even though the rest is unchanged. The
// username, password, code and answer must then fit what that configuration asks for, with nothing
// missing and nothing extra.
TEST(TunnelStartRequest, ChecksAnOpenVPNStart) {
  const char* notAsWritten = "the OpenVPN configuration is not as Tovik VPN writes it";
  const char* user = "the OpenVPN username must be 1 to 127 bytes on one line";
  const char* otp = "a one-time code needs its format, and a format its code";
  const char* answer = "the answer goes with the configuration's static challenge, and only with it";
  const char* secret = "the OpenVPN password, code and answer must not be empty or hold control characters";
  // The limit applies to the joined text that is sent, not to each part, so parts that are short
  // enough alone can fail together.
  const char* length = "the OpenVPN password as sent, with its code and answer, must be at most 127 bytes";
  using S = OpenVPNStart;
  using OTP = OpenVPNOptions::OTP;
  auto set = [](std::function<void(S&)> f) { return on<S>(std::move(f)); };
  // With concat the answer is joined directly to the password, so each of its bytes counts once.
  std::string challenge = rendered("auth-user-pass\nstatic-challenge PIN 1 concat\n");
  // Without a format word OpenVPN uses the SCRV1 form, which encodes password and answer in Base64
  // and so makes them longer.
  std::string scrv1 = rendered("auth-user-pass\nstatic-challenge PIN 0\n");
  // Rows copy this over the whole base, which replaces the configuration that asks for a password
  // by one that asks for nothing.
  const OpenVPNStart noCredentials = certificateOnly();
  // If the rendering lost the challenge's format, both texts would be equal and the two length
  // rows for answers would no longer test different forms.
  ASSERT_NE(challenge, scrv1);

  // Only a starting value, needed because the variable must exist outside the try block. The
  // handler replaces it with the problem parse() reports, and the expected message is built from
  // that, so its wording is not repeated here.
  OpenVPNConfig::Problem problem = OpenVPNConfig::Problem::noServer();
  try {
    OpenVPNConfig::parse("client\n");
  } catch (const OpenVPNConfig::Problem& p) {
    problem = p;
  }
  expectCases(
      openVPN(),
      {
          {"as rendered", [](TunnelStartRequest&) {}, ""},
          {"not a configuration", set([](S& s) { s.config = "client\n"; }),
           "the OpenVPN configuration is not valid: " + problem.description()},
          {"a directive the importer leaves out", set([](S& s) { s.config = "up /bin/sh\n" + s.config; }),
           notAsWritten},
          {"other spacing", set([](S& s) { s.config.replace(s.config.find("remote "), 7, "remote  "); }), notAsWritten},
          {"a missing line end", set([](S& s) { s.config.pop_back(); }), notAsWritten},
          {"no user", set([](S& s) { s.username.reset(); }), user},
          {"user of 127 bytes", set([](S& s) { s.username = bytes(127); }), ""},
          {"user of 128 bytes", set([](S& s) { s.username = bytes(128); }), user},
          {"user with a line feed", set([](S& s) { s.username = "al\nice"; }), user},
          {"a user the configuration does not ask for", set([noCredentials](S& s) {
             s = noCredentials;
             s.username = "alice";
           }),
           "the OpenVPN configuration asks for no username"},
          {"a password the configuration does not ask for", set([noCredentials](S& s) {
             s = noCredentials;
             s.password = SecretString("password");
           }),
           "the OpenVPN configuration asks for no password"},
          {"a code the configuration does not ask for", set([noCredentials](S& s) {
             // A code counts as part of the password, so it gets the password's message.
             s = noCredentials;
             s.otp = SecretString("123456");
           }),
           "the OpenVPN configuration asks for no password"},
          {"nothing asked, nothing given, the code's format not looked at", set([noCredentials](S& s) {
             // The same format without a code is refused when the configuration asks for a
             // password. Here nothing is asked, so the format is ignored and the request passes.
             s = noCredentials;
             s.otpMode = OTP::append;
           }),
           ""},
          {"key material missing", set([noCredentials](S& s) {
             // The text is still exactly as rendered; the loss of the key material alone makes the
             // configuration invalid.
             s = noCredentials;
             s.secrets.clear();
           }),
           "the OpenVPN configuration is not valid: " +
               [&] {
                 // Parses the text without its secrets to get the expected description. The lambda
                 // is called on the spot, while the table is being built.
                 try {
                   OpenVPNConfig::parse(noCredentials.config);
                 } catch (const OpenVPNConfig::Problem& p) {
                   return p.description();
                 }
                 // Reached only if parse() accepts the text; the expected message then ends in
                 // "(parsed)", which shows the cause in the test output.
                 return std::string("(parsed)");
               }()},
          {"no password", set([](S& s) { s.password.reset(); }), "the OpenVPN configuration asks for a password"},
          {"a code without its format", set([](S& s) { s.otp = SecretString("123456"); }), otp},
          {"a format without its code", set([](S& s) { s.otpMode = OTP::append; }), otp},
          {"a code with its format", set([](S& s) {
             s.otpMode = OTP::comma;
             s.otp = SecretString("123456");
           }),
           ""},
          {"an answer without a challenge", set([](S& s) { s.challengeResponse = SecretString("4321"); }), answer},
          {"a challenge without an answer", set([challenge](S& s) { s.config = challenge; }), answer},
          {"a challenge with its answer", set([challenge](S& s) {
             // The configuration and the answer change together, since each without the other is
             // refused in the rows above.
             s.config = challenge;
             s.challengeResponse = SecretString("4321");
           }),
           ""},
          {"an empty password", set([](S& s) { s.password = SecretString(""); }), secret},
          {"a code with a tab", set([](S& s) {
             // The format is set so that the rule pairing code and format is met and the tab is
             // the only fault. An OpenConnect cookie, by contrast, may hold a tab.
             s.otpMode = OTP::append;
             s.otp = SecretString("12\t34");
           }),
           secret},
          {"a password of 127 bytes", set([](S& s) { s.password = SecretString(bytes(127)); }), ""},
          {"a password of 128 bytes", set([](S& s) { s.password = SecretString(bytes(128)); }), length},
          {"with its code at 127 bytes", set([](S& s) {
             // 124 bytes of password and 3 of code make 127 when appended, exactly the limit.
             s.password = SecretString(bytes(124));
             s.otpMode = OTP::append;
             s.otp = SecretString("123");
           }),
           ""},
          {"with its code at 128 bytes", set([](S& s) {
             // One more digit gives 124 + 4 = 128, so the request is refused although the password
             // alone would pass.
             s.password = SecretString(bytes(124));
             s.otpMode = OTP::append;
             s.otp = SecretString("1234");
           }),
           length},
          {"concatenated answer at 128 bytes", set([challenge](S& s) {
             // 120 bytes of password and 8 of answer make 128 once joined.
             s.config = challenge;
             s.password = SecretString(bytes(120));
             s.challengeResponse = SecretString(bytes(8, '9'));
           }),
           length},
          {"an answer in the SCRV1 form over 127 bytes", set([scrv1](S& s) {
             // The parts have only 90 bytes together, but Base64 turns 80 into 108 and 10 into 16.
             // With "SCRV1:" and the colon between them that is 6 + 108 + 1 + 16 = 131 bytes, so
             // the check has to measure the encoded form.
             s.config = scrv1;
             s.password = SecretString(bytes(80));
             s.challengeResponse = SecretString(bytes(10, '9'));
           }),
           length},
      });
}

}  // namespace
}  // namespace tovik
