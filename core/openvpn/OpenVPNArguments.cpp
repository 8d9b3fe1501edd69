/*
 * Decides whether the words after a directive name have an acceptable form. An Argument pairs a
 * kind with the data that kind needs, and its accepts() passes a word to the matching check.
 * Shape::accepts applies such arguments to a whole word list by position. The two dns checks stand
 * apart from shapes, because which words are allowed there depends on the words before them.
 */
#include "core/openvpn/OpenVPNArguments.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>

#include <unicode/uchar.h>

#include "core/openvpn/OpenVPNTokenizer.hpp"
#include "core/text/ASCII.hpp"
#include "core/text/DomainName.hpp"
#include "core/text/Split.hpp"
#include "core/text/UTF8.hpp"
#include "core/text/WholeMatch.hpp"

namespace tovik {

using Argument = OpenVPNConfig::Argument;

namespace {

using ascii::isDigit;
using ascii::isHexDigit;
using text::split;

bool acceptsIPv4(std::string_view word) {
  // Letting through only digits and dots also keeps out an embedded NUL, at which inet_pton would
  // stop and judge just the part before it.
  if (word.empty() || !std::all_of(word.begin(), word.end(), [](char c) { return isDigit(c) || c == '.'; }))
    return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string text(word);
  in_addr address;
  return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool acceptsIPv6(std::string_view word) {
  if (word.find(':') == std::string_view::npos) return false;
  // Dots are allowed for the mixed form, such as ::ffff:192.0.2.1. A zone suffix such as %eth0 is
  // refused here.
  if (!std::all_of(word.begin(), word.end(), [](char c) { return isHexDigit(c) || c == '.' || c == ':'; }))
    return false;
  std::string text(word);
  in6_addr address;
  return inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

bool acceptsNumber(std::string_view word, std::int64_t low, std::int64_t high) {
  // Ten digits give at most 9999999999, so the sum below cannot overflow 64 bits. Leading zeros
  // count towards the ten, and a sign is refused.
  if (word.empty() || word.size() > 10 || !std::all_of(word.begin(), word.end(), isDigit)) return false;
  std::int64_t value = 0;
  for (char c : word) value = value * 10 + (c - '0');
  return value >= low && value <= high;
}

bool acceptsDomain(std::string_view word) { return text::domainName(word).has_value(); }

bool acceptsText(std::string_view word) {
  // The limit counts bytes, so text outside ASCII reaches it with fewer characters.
  if (word.empty() || word.size() > 200) return false;
  return utf8::everyCodePoint(word, [](char32_t c, std::string_view) {
    // The marker for malformed UTF-8 is ruled out before the value goes to ICU as a code point.
    return c != utf8::illFormed && u_charType(static_cast<UChar32>(c)) != U_CONTROL_CHAR;
  });
}

bool acceptsCipherList(std::string_view word) {
  static const WholeMatch pattern(R"([A-Za-z0-9_:+!@=.\-]{1,250})");
  return pattern.matches(word);
}

}  // namespace

Argument Argument::number(std::int64_t low, std::int64_t high) {
  Argument a(Kind::number);
  a.low_ = low;
  a.high_ = high;
  return a;
}

Argument Argument::words(std::vector<std::string> set) {
  Argument a(Kind::words);
  a.words_ = std::move(set);
  return a;
}

Argument Argument::hex(int digits) {
  Argument a(Kind::hex);
  // A limit below 1 would become a huge one when accepts() casts it to size_t.
  a.digits_ = std::max(digits, 1);
  return a;
}

Argument Argument::fingerprint(std::vector<int> byteCounts) {
  Argument a(Kind::fingerprint);
  a.byteCounts_ = std::move(byteCounts);
  return a;
}

Argument Argument::either(Argument first, Argument second) {
  Argument a(Kind::either);
  // An Argument cannot hold another by value, so the pair sits behind a pointer. Copies share it,
  // which is fine because it is const. Nesting either() gives more than two choices.
  a.either_ = std::make_shared<const std::pair<Argument, Argument>>(std::move(first), std::move(second));
  return a;
}

bool Argument::accepts(std::string_view word) const {
  switch (kind_) {
    case Kind::number:
      return acceptsNumber(word, low_, high_);
    case Kind::words:
      return std::find(words_.begin(), words_.end(), word) != words_.end();
    case Kind::hex:
      return !word.empty() && word.size() <= static_cast<std::size_t>(digits_) &&
             std::all_of(word.begin(), word.end(), isHexDigit);
    case Kind::fingerprint: {
      // The number of pieces is the number of bytes: with 20 in byteCounts_, twenty pairs joined
      // by nineteen colons pass.
      auto pieces = split(word, ':');
      if (std::find(byteCounts_.begin(), byteCounts_.end(), static_cast<int>(pieces.size())) == byteCounts_.end())
        return false;
      return std::all_of(pieces.begin(), pieces.end(),
                         [](std::string_view p) { return p.size() == 2 && isHexDigit(p[0]) && isHexDigit(p[1]); });
    }
    case Kind::either:
      return either_->first.accepts(word) || either_->second.accepts(word);
    case Kind::host:
      return acceptsIPv4(word) || acceptsIPv6(word) || acceptsDomain(word);
    case Kind::ipv4:
      return acceptsIPv4(word);
    case Kind::ipv6:
      return acceptsIPv6(word);
    case Kind::ipv6Network: {
      auto pieces = split(word, '/');
      // The prefix length is mandatory: fd00::/8 passes, while fd00:: alone does not.
      return pieces.size() == 2 && acceptsIPv6(pieces[0]) && acceptsNumber(pieces[1], 0, 128);
    }
    case Kind::domain:
      return acceptsDomain(word);
    case Kind::cipherList:
      return acceptsCipherList(word);
    case Kind::text:
      return acceptsText(word);
  }
  return false;
}

bool OpenVPNConfig::Shape::accepts(const std::vector<std::string>& words) const {
  if (words.size() < static_cast<std::size_t>(required)) return false;
  // Past this check, an index beyond the fixed arguments implies that `repeating` is present,
  // which the dereference in the loop relies on.
  if (!repeating && words.size() > arguments.size()) return false;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Argument& kind = i < arguments.size() ? arguments[i] : *repeating;
    if (!kind.accepts(words[i])) return false;
  }
  return true;
}

bool OpenVPNConfig::dnsServerAddressIsValid(std::string_view word) {
  if (acceptsIPv4(word) || acceptsIPv6(word)) return true;
  static const WholeMatch bracketed(R"(\[([0-9A-Fa-f:.]+)\]:([0-9]{1,5}))");
  // An IPv6 address needs brackets to carry a port, since its own colons would hide where the port
  // begins. Five digits can still exceed the range, so [::1]:65536 matches the pattern but fails
  // here.
  if (auto groups = bracketed.match(word)) return acceptsIPv6((*groups)[0]) && acceptsNumber((*groups)[1], 1, 65535);
  static const WholeMatch withPort(R"(([0-9.]+):([0-9]{1,5}))");
  if (auto groups = withPort.match(word)) return acceptsIPv4((*groups)[0]) && acceptsNumber((*groups)[1], 1, 65535);
  return false;
}

bool OpenVPNConfig::dnsArgumentsAreValid(const std::vector<std::string>& words) {
  const std::size_t n = words.size();
  if (n == 0) return false;
  // `from` must not exceed n, so callers check the word count first.
  auto restAre = [&](std::size_t from, auto&& check) {
    return std::all_of(words.begin() + static_cast<std::ptrdiff_t>(from), words.end(), check);
  };
  if (words[0] == "search-domains") return n >= 2 && restAre(1, [](const std::string& w) { return acceptsDomain(w); });
  // Four words are the minimum: server, priority, setting and one value. The indexes up to 3 used
  // below depend on this.
  if (words[0] != "server" || n < 4) return false;

  // The priority: an optionally signed decimal that fits a signed byte.
  static const WholeMatch priority(R"(([+-]?)0*([0-9]{1,3}))");
  // Leading zeros fall outside the second group, which leaves stoi at most three digits. For
  // example, -0128 splits into "-" and "128" and gives -128, while 128 is refused by the range
  // check.
  auto parts = priority.match(words[1]);
  if (!parts) return false;
  int value = std::stoi((*parts)[1]) * ((*parts)[0] == "-" ? -1 : 1);
  if (value < -128 || value > 127) return false;

  const std::string& setting = words[2];
  // The values start at index 3, so 11 words allow eight addresses.
  if (setting == "address")
    return n <= 11 && restAre(3, [](const std::string& w) { return dnsServerAddressIsValid(w); });
  if (setting == "resolve-domains") return restAre(3, [](const std::string& w) { return acceptsDomain(w); });
  if (setting == "dnssec") return n == 4 && (words[3] == "yes" || words[3] == "optional" || words[3] == "no");
  if (setting == "transport") return n == 4 && (words[3] == "plain" || words[3] == "DoH" || words[3] == "DoT");
  if (setting == "sni") return n == 4 && acceptsDomain(words[3]);
  return false;
}

}  // namespace tovik
