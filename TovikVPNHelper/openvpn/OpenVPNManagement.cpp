// Reading management lines and writing commands.
#include "TovikVPNHelper/openvpn/OpenVPNManagement.hpp"

#include <unicode/uchar.h>

#include <charconv>
#include <limits>

#include "core/text/Base64.hpp"
#include "core/text/UTF8.hpp"
#include "core/text/WholeMatch.hpp"

namespace tovik::OpenVPN {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The tab is a control character, outside the space separator category that takes in the ordinary
// and the no-break space, so it is tested apart.
bool isBlank(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }

// Without blanks (spaces, tabs and the other space separators) at either
// end; line breaks stay.
std::string trimmed(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    std::size_t length = utf8::sequenceLength(text, begin, c);
    // A byte that starts no valid sequence has length 0 and counts as text: trimming stops there,
    // before c is read.
    if (length == 0 || !isBlank(c)) break;
    begin += length;
  }
  // One forward pass finds the end: it moves past each non-blank character and stays put over
  // blanks. For " a b " begin is 1 and end goes to 2, then 4, leaving "a b". A text of blanks
  // alone leaves end at begin, so the result is empty.
  std::size_t end = begin;
  for (std::size_t at = begin; at < text.size();) {
    char32_t c;
    std::size_t length = utf8::sequenceLength(text, at, c);
    // An invalid byte is kept and stepped over singly; with length 0 the loop would never advance.
    if (length == 0) length = 1, c = 0;
    at += length;
    if (!isBlank(c)) end = at;
  }
  return std::string(text.substr(begin, end - begin));
}

// At most `splits` splits at `separator`, keeping empty parts.
std::vector<std::string_view> split(std::string_view text, char separator, std::size_t splits) {
  // The parts are views into the caller's text and must not outlive it. The remainder is pushed in
  // any case, so there is at least one part: "a,b,c,d,e" with 3 splits gives "a", "b", "c" and
  // "d,e".
  std::vector<std::string_view> parts;
  while (parts.size() < splits) {
    auto at = text.find(separator);
    if (at == std::string_view::npos) break;
    parts.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  parts.push_back(text);
  return parts;
}

// Whether one of the comma-separated flags (empty ones dropped) is "E".
bool echoFlag(std::string_view flags) {
  for (auto flag : split(flags, ',', std::numeric_limits<std::size_t>::max()))
    if (flag == "E") return true;
  return false;
}

}  // namespace

std::optional<std::int64_t> decimalNumber(std::string_view text) {
  bool negative = false;
  // The sign is taken off by hand because from_chars accepts no plus sign, and no minus sign for
  // an unsigned type. The digit check below then refuses a bare sign and a second one, as in
  // "+-5".
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative range reaches one further than the positive: 9223372036854775808 passes only with
  // a minus sign. Its int64 value is returned as min() below, since the positive number does not
  // exist in that type and could not be negated.
  if (magnitude > largest + (negative ? 1 : 0)) return std::nullopt;
  if (!negative) return static_cast<std::int64_t>(magnitude);
  return magnitude == largest + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

namespace {

Line stateLine(std::string_view line, std::string_view payload) {
  // Three splits part the name and the description from the fields after them, which are dropped:
  // "17,CONNECTED,SUCCESS,x,y" gives CONNECTED and SUCCESS. With fewer than two commas the whole
  // line becomes Other.
  auto parts = split(payload, ',', 3);
  if (parts.size() < 3) return {Line::Other{std::string(line)}};
  return {Line::State{std::string(parts[1]), std::string(parts[2])}};
}

Line upDownLine(std::string_view line, std::string_view payload) {
  constexpr std::string_view environment = "ENV,";
  if (!startsWith(payload, environment)) return {Line::UpDown{std::string(payload)}};
  auto rest = payload.substr(environment.size());
  if (rest == "END") return {Line::EnvironmentEnd{}};
  // Only the first equals sign divides, so "ENV,a=b=c" gives the value "b=c". END has to be tested
  // before this, as it has no equals sign and would become Other.
  auto equals = rest.find('=');
  if (equals == std::string_view::npos) return {Line::Other{std::string(line)}};
  return {Line::Environment{std::string(rest.substr(0, equals)), std::string(rest.substr(equals + 1))}};
}

Line::Hold holdLine(std::string_view payload) {
  // The number follows the last colon: "Waiting for hold release:10" pauses 10 seconds. A missing,
  // malformed or negative number becomes 0, so the pause is never negative.
  auto colon = payload.rfind(':');
  if (colon == std::string_view::npos) return {};
  auto seconds = decimalNumber(payload.substr(colon + 1));
  return {seconds && *seconds > 0 ? *seconds : 0};
}

}  // namespace

Line parseLine(std::string_view line) {
  if (startsWith(line, "SUCCESS:")) return {Line::Success{trimmed(line.substr(8))}};
  if (startsWith(line, "ERROR:")) return {Line::Error{trimmed(line.substr(6))}};
  if (!startsWith(line, ">")) return {Line::Other{std::string(line)}};
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return {Line::Other{std::string(line)}};
  // The line starts with ">", so colon is at least 1 and the length cannot wrap. Later colons stay
  // in the payload.
  auto name = line.substr(1, colon - 1);
  auto payload = line.substr(colon + 1);
  if (name == "HOLD") return {holdLine(payload)};
  if (name == "STATE") return stateLine(line, payload);
  if (name == "PASSWORD") {
    if (auto parsed = parsePasswordLine(payload)) return std::move(*parsed);
    return {Line::Other{std::string(line)}};
  }
  if (name == "INFOMSG") return {Line::InfoMessage{std::string(payload)}};
  if (name == "UPDOWN") return upDownLine(line, payload);
  if (name == "NOTIFY") return {Line::Notify{std::string(payload)}};
  if (name == "FATAL") return {Line::Fatal{std::string(payload)}};
  return {Line::Other{std::string(line)}};
}

std::optional<Line> parsePasswordLine(std::string_view payload) {
  static const WholeMatch verificationFailed(R"(Verification Failed: '([^']+)'(?: \['(.*)'\])?)");
  static const WholeMatch need(R"(Need '([^']+)' (username\/password|username|password)(?: SC:([0-9]+),(.*))?)");

  if (startsWith(payload, "Auth-Token:")) return Line{Line::AuthToken{}};
  if (auto groups = verificationFailed.match(payload)) {
    // Groups count from 0. For the type Auth the form without a reason is 23 + 4 = 27 bytes; a
    // trailing " ['']" makes it longer and gives an empty reason, not a missing one.
    Line::VerificationFailed failed{(*groups)[0], std::nullopt};
    // The bracketed part took part exactly when the payload is longer than
    // the form without it.
    if (payload.size() > std::string_view("Verification Failed: ''").size() + failed.type.size())
      failed.reason = (*groups)[1];
    return Line{std::move(failed)};
  }
  if (auto groups = need.match(payload)) {
    Prompt prompt{(*groups)[0], Prompt::Need::account, std::nullopt};
    if ((*groups)[1] == "username") prompt.need = Prompt::Need::username;
    if ((*groups)[1] == "password") prompt.need = Prompt::Need::password;
    // Group 3 is never empty when it took part ([0-9]+).
    if (!(*groups)[2].empty()) {
      // Digits alone fail to parse only when they overflow; the prompt then carries no challenge.
      // The two lowest bits are read separately: 1 sets the first switch, 3 sets both.
      if (auto flags = decimalNumber((*groups)[2]))
        prompt.staticChallenge = OpenVPNConfig::StaticChallenge{(*groups)[3], (*flags & 1) != 0, (*flags & 2) != 0};
    }
    return Line{std::move(prompt)};
  }
  return std::nullopt;
}

std::optional<DynamicChallenge> parseDynamicChallenge(std::string_view text) {
  constexpr std::string_view prefix = "CRV1:";
  if (!startsWith(text, prefix)) return std::nullopt;
  // Three splits leave colons in the question alone: "E:id:dXNlcg==:Code: now" gives echo, state
  // "id", user name "user" and text "Code: now".
  auto parts = split(text.substr(prefix.size()), ':', 3);
  if (parts.size() != 4 || parts[1].empty()) return std::nullopt;
  auto bytes = base64::decode(parts[2]);
  if (!bytes) return std::nullopt;
  std::string username(bytes->begin(), bytes->end());
  if (!utf8::isValid(username)) return std::nullopt;
  return DynamicChallenge{echoFlag(parts[0]), std::string(parts[1]), std::move(username), std::string(parts[3])};
}

std::optional<std::pair<bool, std::string>> parseCRText(std::string_view text) {
  constexpr std::string_view prefix = "CR_TEXT:";
  if (!startsWith(text, prefix)) return std::nullopt;
  auto parts = split(text.substr(prefix.size()), ':', 1);
  if (parts.size() != 2) return std::nullopt;
  return std::pair{echoFlag(parts[0]), std::string(parts[1])};
}

bool isManagementArgument(std::string_view argument) {
  // The length 3 is spelled out because a view built from the bare literal would stop at its NUL
  // and miss that character.
  return argument.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::optional<std::string> managementCommand(std::string_view command, const std::vector<std::string>& arguments) {
  // The command itself is copied unquoted and unchecked, so callers must pass only fixed text here
  // and put variable values in the arguments.
  std::string out(command);
  for (const auto& argument : arguments) {
    if (!isManagementArgument(argument)) return std::nullopt;
    out += " \"";
    for (char c : argument) {
      if (c == '\\' || c == '"') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  // Measured after escaping and with the line feed, as openvpn will receive it: each quote or
  // backslash in an argument counts as two bytes.
  if (out.size() > managementLineLimit) return std::nullopt;
  return out;
}

}  // namespace tovik::OpenVPN
