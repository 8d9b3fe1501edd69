/*
 * Reads and writes the start request as JSON and holds a request against the rules for its kind of
 * credentials. validate() picks one of three checks by the type the credentials hold, then looks
 * at the MTU; small predicates over text, shared by those checks, judge the single fields. The
 * first broken rule ends everything by throwing through refuse(), so later steps may rely on what
 * earlier ones admitted. Reading the JSON does not run the check, so the caller has to call
 * validate() before using the request.
 */
#include "helper-protocol/TunnelStartRequest.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <arpa/inet.h>
#include <unicode/uchar.h>

#include "core/openvpn/OpenVPNConfig.hpp"
#include "core/text/ASCII.hpp"
#include "core/text/UTF8.hpp"
#include "helper-protocol/HelperReplies.hpp"

namespace tovik {

void to_json(Json& j, const TunnelStartRequest& request) {
  j = Json::object();
  js::put(j, "session_id", request.sessionID);
  js::put(j, "profile_id", request.profileID);
  js::put(j, "credentials", request.credentials);
  js::put(j, "mtu", request.mtu);
  js::put(j, "disable_udp", request.disableUDP);
  js::put(j, "log_level", request.logLevel);
}

// The braces fill the members by position, so the order must stay that of the struct's fields.
// They are also read in that order, so the first faulty key is the one reported. Ranges are not
// looked at: an "mtu" of 5 is read and fails only in validate().
TunnelStartRequest fromJSON(const Json& j, std::type_identity<TunnelStartRequest>) {
  return TunnelStartRequest{js::required<UUID>(j, "session_id"),
                            js::optional<UUID>(j, "profile_id"),
                            js::required<TunnelCredentials>(j, "credentials"),
                            js::optional<std::int64_t>(j, "mtu"),
                            js::required<bool>(j, "disable_udp"),
                            js::required<LogLevel>(j, "log_level")};
}

namespace {

// Must not return: the checks dereference optional values right after a refusal has ruled out
// their absence.
[[noreturn]] void refuse(const std::string& message) { throw HelperFailure(HelperFailure::invalidRequest, message); }

// A byte that is not UTF-8 counts as both, so that no check admits it.
bool isControl(char32_t c) { return c == utf8::illFormed || u_charType(static_cast<UChar32>(c)) == U_CONTROL_CHAR; }
// Goes by the Unicode property, so a no-break space (U+00A0) counts as well as the ASCII blanks.
bool isWhitespace(char32_t c) {
  return c == utf8::illFormed || u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

// NUL, tab, line feed and carriage return are control characters too, so text that passes stays on
// one line. Length is left to the callers, which test for empty text themselves.
bool hasNoControl(std::string_view text) {
  return utf8::everyCodePoint(text, [](char32_t c, std::string_view) { return !isControl(c); });
}
bool hasNoWhitespaceOrControl(std::string_view text) {
  return utf8::everyCodePoint(text, [](char32_t c, std::string_view) { return !isControl(c) && !isWhitespace(c); });
}
// The length 3 has to be given: a view made from the literal alone would end at its leading NUL,
// hold no characters and find nothing in any text.
bool hasNoLineBreakOrNUL(std::string_view text) {
  return text.find_first_of(std::string_view("\0\n\r", 3)) == text.npos;
}
bool hasNoNUL(std::string_view text) { return text.find('\0') == text.npos; }
// Both bounds are included, and bytes are counted, not characters: "ö" in UTF-8 has length 2.
bool lengthIn(std::string_view text, std::size_t low, std::size_t high) {
  return text.size() >= low && text.size() <= high;
}

// The parser reads up to the first NUL; text after one would pass unseen.
bool isIPAddress(const std::string& text) {
  // Sized for the larger of the two results, 16 bytes for IPv6 against 4 for IPv4, so both
  // attempts can use it. Only the parser's verdict matters; the bytes are dropped.
  unsigned char buffer[sizeof(in6_addr)];
  if (!hasNoNUL(text)) return false;
  return inet_pton(AF_INET, text.c_str(), buffer) == 1 || inet_pton(AF_INET6, text.c_str(), buffer) == 1;
}

// [A-Za-z0-9][A-Za-z0-9.:-]*, 1 to 253 bytes: host names, IPv4 and IPv6
// addresses, and nothing a program could take for an option or a second word.
bool isHostOrAddress(std::string_view text) {
  // The length goes first, since text[0] needs at least one byte. The rule for the first byte is
  // what refuses "-v", whose characters would all pass the test below.
  if (!lengthIn(text, 1, 253) || !ascii::isAlnum(text[0])) return false;
  return ascii::all(text, [](char c) { return ascii::isAlnum(c) || c == '.' || c == ':' || c == '-'; });
}

// [A-Za-z0-9._@+-]+
bool isLocalID(std::string_view text) {
  return !text.empty() && ascii::all(text, [](char c) {
    return ascii::isAlnum(c) || std::string_view("._@+-").find(c) != std::string_view::npos;
  });
}

std::string rangeText(IPsecOptions::ClosedRange range) {
  return std::to_string(range.lowerBound) + "..." + std::to_string(range.upperBound);
}

// An https URL with a host and no user or password: the scheme as written
// (lower case), then "//", an authority without "@", a host that is not
// empty and at most a numeric port.
bool isConnectURL(const std::string& text) {
  // Covers the whole text, so a blank or a line break in the path or query is refused as well,
  // though the steps below look at nothing after the authority.
  if (text.size() > 2048 || !hasNoWhitespaceOrControl(text)) return false;
  std::string_view rest(text);
  if (!rest.starts_with("https://")) return false;
  rest.remove_prefix(8);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Looked for in the authority alone, so an "@" in the path or query does no harm to the result.
  if (authority.find('@') != authority.npos) return false;
  std::string_view host = authority, port;
  // An IPv6 host stands in brackets, as its own colons would be mistaken for the one before the
  // port: "[2001:db8::1]:443" gives the host "2001:db8::1" and the port "443". After the bracket
  // only the end or a colon may follow.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == authority.npos) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (!after.starts_with(":")) return false;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != authority.npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return false;
  // The port is still empty when the URL names none, and an empty one passes.
  return ascii::all(port, ascii::isDigit);
}

// The messages name the broken rule and never quote the value, which keeps the cookie out of
// errors.
void validateOpenConnect(const AuthResult& result) {
  if (!isConnectURL(result.connectURL.absoluteString())) refuse("connect URL must be https with a host");
  const std::string& cookie = result.cookie.revealed();
  if (!lengthIn(cookie, 1, 8192) || !hasNoLineBreakOrNUL(cookie)) refuse("cookie must be 1 to 8192 bytes on one line");
  if (result.resolve) {
    const auto& pin = *result.resolve;
    if (!lengthIn(pin.host, 1, 253) || !hasNoWhitespaceOrControl(pin.host) || !isIPAddress(pin.ip))
      refuse("resolve must pin a host name to an IP address");
  }
  // The bridge hands the host to the engine running as root.
  if (!isHostOrAddress(result.host)) refuse("the gateway host must be a host name or an IP address");
}

void validateIPsec(const IPsecStart& start) {
  const IPsecOptions& options = start.options;
  if (!isHostOrAddress(start.gateway)) refuse("the IPsec gateway must be a host name or an IP address");
  // These two are not opposites: with only one of username and password given, both are false and
  // the request is refused whatever options.xauth says. Past the next test, xauth means that both
  // values are there and may be dereferenced.
  bool hasBoth = start.username && start.password, hasNeither = !start.username && !start.password;
  if (options.xauth ? !hasBoth : !hasNeither) refuse("XAuth needs a username and a password, and only XAuth does");
  if (options.xauth && (!lengthIn(*start.username, 1, 256) || !hasNoWhitespaceOrControl(*start.username)))
    refuse("the XAuth username must be 1 to 256 bytes without spaces");
  // Holds pointers into the request, so the secrets are not copied. The password joins only with
  // XAuth, the one case where it exists. Of the characters only NUL is refused, so spaces and line
  // breaks are admitted.
  std::vector<std::pair<const char*, const SecretString*>> secrets{{"pre-shared key", &start.preSharedKey}};
  if (options.xauth) secrets.emplace_back("password", &*start.password);
  for (const auto& [name, secret] : secrets)
    if (!lengthIn(secret->revealed(), 1, 1024) || !hasNoNUL(secret->revealed()))
      refuse(std::string("the ") + name + " must be 1 to 1024 bytes");
  if (options.localID && (!lengthIn(*options.localID, 1, 256) || !isLocalID(*options.localID)))
    refuse("the local ID may hold only letters, digits and . _ @ + -");
  for (std::size_t count : {options.phase1.proposals.size(), options.phase2.proposals.size()})
    if (count < 1 || count > IPsecOptions::maxProposals)
      refuse("each phase takes 1 to " + std::to_string(IPsecOptions::maxProposals) + " proposals");
  // Asked of phase 1 alone; a GCM proposal in phase 2 passes.
  for (const auto& proposal : options.phase1.proposals)
    if (isGCM(proposal.encryption)) refuse("phase 1 has no GCM");
  const auto& groups = options.phase1.dhGroups;
  // A set drops repeats, so its size gives them away: three groups with one named twice leave a
  // set of 2 against a list of 3.
  if (groups.empty() || std::set(groups.begin(), groups.end()).size() != groups.size())
    refuse("phase 1 takes one or more DH groups, each once");
  constexpr auto seconds = IPsecOptions::keyLifeSecondsRange;
  constexpr auto kilobytes = IPsecOptions::keyLifeKilobytesRange;
  if (!seconds.contains(options.phase1.keyLife))
    refuse("the phase 1 key life must be " + rangeText(seconds) + " seconds");
  const auto& phase2 = options.phase2;
  if (phase2.keyLifeSeconds && !seconds.contains(*phase2.keyLifeSeconds))
    refuse("the phase 2 key life must be " + rangeText(seconds) + " seconds");
  // Needed on its own, because the range tests skip an absent value and would let a phase 2
  // without any limit through.
  if (!phase2.keyLifeSeconds && !phase2.keyLifeKilobytes)
    refuse("the phase 2 key life needs seconds, kilobytes or both");
  if (phase2.keyLifeKilobytes && !kilobytes.contains(*phase2.keyLifeKilobytes))
    refuse("the phase 2 key life must be " + rangeText(kilobytes) + " kilobytes");
  // charon is given every backup gateway as a further remote address.
  if (options.backupGateways.size() > IPsecOptions::maxBackupGateways ||
      !std::all_of(options.backupGateways.begin(), options.backupGateways.end(),
                   [](const std::string& g) { return isHostOrAddress(g); }))
    refuse("the IPsec backup gateways must be at most " + std::to_string(IPsecOptions::maxBackupGateways) +
           " host names or IP addresses");
}

// The configuration is parsed first, since it decides which credentials must come with it and
// which must not. A missing credential is refused just as one it does not ask for.
void validateOpenVPN(const OpenVPNStart& start) {
  OpenVPNConfig config;
  try {
    config = OpenVPNConfig::parse(start.config, start.secrets);
  } catch (const OpenVPNConfig::Problem& problem) {
    refuse("the OpenVPN configuration is not valid: " + problem.description());
  }
  // The parsed configuration is written out again and compared byte for byte with the text
  // received. Text that parses but is spelled in another way than the writer's is thus refused, as
  // is any from which the parser left something out.
  if (!config.leftOut.empty() || config.text() != start.config)
    refuse("the OpenVPN configuration is not as Tovik VPN writes it");
  constexpr std::size_t maximum = OpenVPNStart::maximumCredentialLength;
  if (config.hasAuthUserPass()) {
    if (!start.username || !lengthIn(*start.username, 1, maximum) || !hasNoControl(*start.username))
      refuse("the OpenVPN username must be 1 to " + std::to_string(maximum) + " bytes on one line");
  } else if (start.username) {
    refuse("the OpenVPN configuration asks for no username");
  }
  // Gathers whichever of the three secrets are present, as pointers into the request: *secret
  // tests the optional, **secret reaches the value.
  std::vector<const SecretString*> secrets;
  for (const auto* secret : {&start.password, &start.otp, &start.challengeResponse})
    if (*secret) secrets.push_back(&**secret);
  // Returns early, so a configuration that asks for no credentials passes only with none of the
  // three secrets, and the rules below may assume that it does ask.
  if (!config.asksForCredentials()) {
    if (!secrets.empty()) refuse("the OpenVPN configuration asks for no password");
    return;
  }
  if (!start.password) refuse("the OpenVPN configuration asks for a password");
  // Compares two yes-or-no answers: a code without a format and a format without a code both
  // differ and are refused, while both or neither pass.
  if (start.otp.has_value() != (start.otpMode != OpenVPNOptions::OTP::none))
    refuse("a one-time code needs its format, and a format its code");
  auto challenge = config.staticChallenge();
  if (start.challengeResponse.has_value() != challenge.has_value())
    refuse("the answer goes with the configuration's static challenge, and only with it");
  for (const auto* secret : secrets)
    if (secret->empty() || !hasNoControl(secret->revealed()))
      refuse("the OpenVPN password, code and answer must not be empty or hold control characters");
  // Limits on the single parts would not bound the joined line, so the line is built as it will be
  // sent and measured then. The challenge is tested before its concatenate flag is read, as there
  // may be none.
  auto line = start.managementPassword(challenge && challenge->concatenate);
  if (!line || line->revealed().size() > maximum)
    refuse("the OpenVPN password as sent, with its code and answer, must be at most " + std::to_string(maximum) +
           " bytes");
}

}  // namespace

// The type is chosen at compile time, and the last branch takes whatever is neither of the first
// two. A new kind of credentials therefore needs a branch of its own here.
void TunnelStartRequest::validate() const {
  std::visit(
      [](const auto& credentials) {
        using T = std::decay_t<decltype(credentials)>;
        if constexpr (std::is_same_v<T, AuthResult>)
          validateOpenConnect(credentials);
        else if constexpr (std::is_same_v<T, IPsecStart>)
          validateIPsec(credentials);
        else
          validateOpenVPN(credentials);
      },
      credentials);
  // No MTU is fine, and both bounds are included: 576 and 9000 pass, 575 and 9001 do not. The
  // message spells the numbers out, so it has to change along with the constants.
  if (mtu && (*mtu < minimumMTU || *mtu > maximumMTU)) refuse("MTU must be between 576 and 9000");
}

}  // namespace tovik
