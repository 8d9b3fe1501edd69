/*
 * Turns text typed into a form into settings that can be saved. A Profile is unpacked into
 * editable fields, with its numbers written out as text; problems() reads those fields and returns
 * messages, and makeProfile() builds a Profile from them. Both go through the same integer reader,
 * so a number means the same to the check and to the conversion. makeProfile() does not run the
 * check itself, so callers must ask problems() first. The vendor, and for Fortinet the connection
 * kind, decides which fields are checked and which option records are written.
 */
#include "TovikVPN/editor/ProfileEditorDraft.hpp"

#include <arpa/inet.h>

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <limits>

#include "core/text/ASCII.hpp"
#include "core/text/UTF8.hpp"

namespace tovik {
namespace {

// Gives the free functions and methods here a tr() in the "ProfileEditor" context, the same
// context rangeProblem() names by hand; the two must match for translations to be found.
struct Text {
  Q_DECLARE_TR_FUNCTIONS(ProfileEditor)
};

std::string text(const QString& s) { return s.toStdString(); }

bool isBlank(char32_t c) {
  return c == 0x09 || c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Builds on isBlank(), so whatever the blank trimming removes, this one removes too. U+2028 and
// U+2029 are in neither set and stay.
bool isWhiteSpace(char32_t c) { return isBlank(c) || (c >= 0x0A && c <= 0x0D) || c == 0x85; }

// The text without the leading and trailing characters `drop` matches; an
// ill-formed byte counts as a character that stays.
template <class Drop>
std::string trimmed(std::string_view text, Drop drop) {
  // Starting with begin past end means that a text in which nothing stays comes out empty. For " a
  // b " the scan ends with begin 1 and end 4, which keeps the inner space.
  std::size_t begin = text.size(), end = 0;
  for (std::size_t at = 0; at < text.size();) {
    char32_t c = 0;
    std::size_t length = utf8::sequenceLength(text, at, c);
    bool stays = length == 0 || !drop(c);
    // Stepping one byte over an ill-formed sequence keeps the loop moving.
    if (length == 0) length = 1;
    if (stays) {
      begin = std::min(begin, at);
      end = at + length;
    }
    at += length;
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

// The part after the first "://", or the whole text.
std::string withoutScheme(const std::string& text) {
  auto at = text.find("://");
  return at == std::string::npos ? text : text.substr(at + 3);
}

bool matchesLocalID(std::string_view text) {
  return !text.empty() && ascii::all(text, [](char c) {
    return ascii::isAlnum(c) || c == '.' || c == '_' || c == '@' || c == '+' || c == '-';
  });
}

// A missing value counts as out of range, so an empty or unreadable field gets the same message as
// a number beyond the bounds.
bool within(const std::optional<std::int64_t>& value, const IPsecOptions::ClosedRange& range) {
  return value && range.contains(*value);
}

// The key is the untranslated text, marked with QT_TRANSLATE_NOOP at the call so that the
// translation tools collect it. The bounds are filled in after translation, so the key must keep
// %1 and %2.
std::string rangeProblem(const char* key, const IPsecOptions::ClosedRange& range) {
  return text(QCoreApplication::translate("ProfileEditor", key)
                  .arg(QString::number(range.lowerBound), QString::number(range.upperBound)));
}

}  // namespace

// The vendors this accepts must agree with the OpenVPN cases of the switch in makeProfile().
bool isOpenVPNVendor(Vendor vendor) { return engine(vendor) == EngineKind::openvpn; }

std::string trimmedOfBlanks(std::string_view text) { return trimmed(text, isBlank); }

std::string trimmedOfWhiteSpace(std::string_view text) { return trimmed(text, isWhiteSpace); }

std::optional<std::string> trimmedOrNil(std::string_view text) {
  std::string t = trimmedOfWhiteSpace(text);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::int64_t> parsedInteger(std::string_view input) {
  const std::string t = trimmedOfBlanks(input);
  std::string_view digits = t;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Gathered as a negative number, whose range reaches one further.
  std::int64_t value = 0;
  // The limit divides toward zero. After 922337203685477580 a digit 8 still fits and gives exactly
  // the lowest value, while a 9 raises the limit to -922337203685477579 and is refused before the
  // multiplication can overflow.
  constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    if (value < (lowest + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The lowest value has no positive counterpart, so negating it would overflow.
  if (value == lowest) return std::nullopt;
  return -value;
}

bool isPlainHost(std::string_view text) {
  // inet_pton would read only the part before a NUL.
  if (text.find('\0') != std::string_view::npos) return false;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string address(text);
  in6_addr ipv6{};
  // Tried first because literals such as "::1" start with a colon and would fail the
  // first-character rule below.
  if (::inet_pton(AF_INET6, address.c_str(), &ipv6) == 1) return true;
  if (text.empty()) return false;
  auto alphanumeric = [](char c) { return ascii::isAlnum(c); };
  if (!alphanumeric(text[0])) return false;
  if (!std::all_of(text.begin(), text.end(),
                   [&](unsigned char c) { return alphanumeric(c) || c == '.' || c == ':' || c == '-'; }))
    return false;
  // Exactly one colon reads as host and port, as in "vpn.example.com:443". Two or more pass by
  // their characters alone, without being a valid address.
  return std::count(text.begin(), text.end(), ':') != 1;
}

ProfileEditorDraft::ProfileEditorDraft(const Profile& profile)
    : name(profile.name),
      description(profile.description.value_or("")),
      vendor(profile.vendor),
      server(profile.server),
      username(profile.username.value_or("")),
      rememberPassword(profile.rememberPassword),
      ipsec(profile.ipsec.value_or(IPsecOptions{})) {
  if (profile.globalProtect) {
    connectTo = profile.globalProtect->connectTo;
    preferredGateway = profile.globalProtect->preferredGateway.value_or("");
  }
  if (profile.fortinet) {
    realm = profile.fortinet->realm.value_or("");
    fortinetSignIn = profile.fortinet->signIn;
    fortinetConnection = profile.fortinet->connection;
  }
  // From here the typed fields are filled from the ipsec member, which already holds either the
  // stored record or the defaults.
  localID = ipsec.localID.value_or("");
  backupGateways = ipsec.backupGateways;
  phase1KeyLife = std::to_string(ipsec.phase1.keyLife);
  // Without a stored limit the text keeps its default, so switching the limit on in the draft
  // starts from a usable number.
  limitsBySeconds = ipsec.phase2.keyLifeSeconds.has_value();
  if (ipsec.phase2.keyLifeSeconds) phase2Seconds = std::to_string(*ipsec.phase2.keyLifeSeconds);
  limitsByKilobytes = ipsec.phase2.keyLifeKilobytes.has_value();
  if (ipsec.phase2.keyLifeKilobytes) phase2Kilobytes = std::to_string(*ipsec.phase2.keyLifeKilobytes);
  if (profile.advanced) {
    if (profile.advanced->mtu) mtu = std::to_string(*profile.advanced->mtu);
    disableUDP = profile.advanced->disableUDP;
    trustedServers = profile.advanced->trustedServers;
  }
  if (profile.openvpn) {
    otp = profile.openvpn->otp;
    reconnect = profile.openvpn->reconnect;
  }
}

bool ProfileEditorDraft::isIPsec() const {
  // The vendor is tested too because fortinetConnection keeps its value when another vendor is
  // chosen.
  return vendor == Vendor::fortinet && fortinetConnection == FortinetOptions::Connection::ipsec;
}

bool ProfileEditorDraft::usesSAML() const {
  return vendor == Vendor::fortinet && fortinetConnection != FortinetOptions::Connection::ipsec &&
         fortinetSignIn == FortinetOptions::SignIn::saml;
}

std::optional<std::int64_t> ProfileEditorDraft::parsedMTU() const { return parsedInteger(mtu); }

std::vector<std::string> ProfileEditorDraft::problems() const {
  std::vector<std::string> out;
  if (trimmedOfBlanks(name).empty()) out.push_back(text(Text::tr("Enter a name.")));
  if (isOpenVPNVendor(vendor)) {
    if (!openvpnConfig) out.push_back(text(Text::tr("Choose the profile's .ovpn file.")));
    // The server and the MTU are not asked for here, since the configuration file supplies the
    // server.
    return out;
  }
  if (trimmedOfBlanks(server).empty()) out.push_back(text(Text::tr("Enter the server address.")));
  if (isIPsec()) {
    auto more = ipsecProblems();
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
  if (!trimmedOfBlanks(mtu).empty()) {
    auto value = parsedMTU();
    // Both bounds are allowed. Text that is no number arrives as an empty optional and gets the
    // same message.
    if (!value || *value < 576 || *value > 9000) out.push_back(text(Text::tr("MTU must be between 576 and 9000.")));
  }
  return out;
}

std::vector<std::string> ProfileEditorDraft::ipsecProblems() const {
  std::vector<std::string> out;
  // An empty server is already reported by problems(), so it is skipped here to avoid a second
  // message.
  if (!trimmedOfBlanks(server).empty() && !isPlainHost(withoutScheme(trimmedOfWhiteSpace(server))))
    out.push_back(text(Text::tr("For IPsec, enter only the server's name or address, without a port or path.")));
  for (const auto& entry : backupGateways) {
    std::string gateway = trimmedOfWhiteSpace(entry);
    if (!gateway.empty() && !isPlainHost(gateway)) {
      out.push_back(text(Text::tr("Enter backup servers by name or address, without a port or path.")));
      // One message covers all the backup servers, however many are wrong.
      break;
    }
  }
  // The key is not trimmed: a single space counts as a key.
  if (preSharedKey.empty() && !hasPreSharedKey) out.push_back(text(Text::tr("Enter the pre-shared key.")));
  if (auto id = trimmedOrNil(localID); id && !matchesLocalID(*id))
    out.push_back(text(Text::tr("The local ID may hold only letters, digits and . _ @ + -")));
  if (ipsec.phase1.dhGroups.empty()) out.push_back(text(Text::tr("Choose at least one DH group for phase 1.")));
  if (!within(parsedInteger(phase1KeyLife), IPsecOptions::keyLifeSecondsRange))
    out.push_back(rangeProblem(QT_TRANSLATE_NOOP("ProfileEditor", "The phase 1 key life must be %1 to %2 seconds."),
                               IPsecOptions::keyLifeSecondsRange));
  if (limitsBySeconds) {
    if (!within(parsedInteger(phase2Seconds), IPsecOptions::keyLifeSecondsRange))
      out.push_back(rangeProblem(QT_TRANSLATE_NOOP("ProfileEditor", "The phase 2 key life must be %1 to %2 seconds."),
                                 IPsecOptions::keyLifeSecondsRange));
  } else if (!limitsByKilobytes) {
    // Reached only with both limits off; the texts of limits that are off are not checked.
    out.push_back(text(Text::tr("Limit the phase 2 key life by seconds, kilobytes or both.")));
  }
  if (limitsByKilobytes && !within(parsedInteger(phase2Kilobytes), IPsecOptions::keyLifeKilobytesRange))
    out.push_back(rangeProblem(QT_TRANSLATE_NOOP("ProfileEditor", "The phase 2 key life must be %1 to %2 kilobytes."),
                               IPsecOptions::keyLifeKilobytesRange));
  return out;
}

IPsecOptions ProfileEditorDraft::ipsecOptions() const {
  // The copy carries over what the form edits in place, such as the proposals and the exchange
  // mode; the typed fields then replace their counterparts.
  IPsecOptions options = ipsec;
  options.localID = trimmedOrNil(localID);
  options.backupGateways.clear();
  for (const auto& entry : backupGateways)
    if (auto gateway = trimmedOrNil(entry)) options.backupGateways.push_back(*gateway);
  // Sorting makes the result independent of the order in which the groups were chosen.
  std::stable_sort(options.phase1.dhGroups.begin(), options.phase1.dhGroups.end(),
                   [](auto a, auto b) { return rawValue(a) < rawValue(b); });
  options.phase1.keyLife = parsedInteger(phase1KeyLife).value_or(0);
  options.phase2.keyLifeSeconds = limitsBySeconds ? parsedInteger(phase2Seconds) : std::nullopt;
  options.phase2.keyLifeKilobytes = limitsByKilobytes ? parsedInteger(phase2Kilobytes) : std::nullopt;
  return options;
}

Profile ProfileEditorDraft::makeProfile(const UUID& id) const {
  Profile profile;
  profile.id = id;
  profile.vendor = vendor;
  profile.rememberPassword = rememberPassword;
  profile.name = trimmedOfWhiteSpace(name);
  profile.description = trimmedOrNil(description);
  profile.username = trimmedOrNil(username);

  std::vector<OpenVPNConfig::Remote> remotes;
  if (isOpenVPNVendor(vendor) && openvpnConfig) remotes = openvpnConfig->remotes();
  // The first remote of the configuration wins over the typed server, which is used only when
  // there is no remote.
  profile.server = remotes.empty() ? withoutScheme(trimmedOfWhiteSpace(server)) : remotes.front().host;

  switch (vendor) {
    case Vendor::globalProtect:
      profile.globalProtect = GlobalProtectOptions{connectTo, trimmedOrNil(preferredGateway)};
      break;
    case Vendor::fortinet:
      profile.fortinet = FortinetOptions{fortinetConnection, trimmedOrNil(realm), fortinetSignIn};
      if (fortinetConnection == FortinetOptions::Connection::ipsec) profile.ipsec = ipsecOptions();
      break;
    case Vendor::watchguard:
    case Vendor::sophos:
    case Vendor::openvpn:
      if (openvpnConfig) profile.openvpn = OpenVPNOptions{openvpnConfig->text(), otp, reconnect};
      break;
  }

  if (!isOpenVPNVendor(vendor)) {
    AdvancedOptions advanced{parsedMTU(), disableUDP, trustedServers};
    // The record is left out when it equals the defaults, so a profile that had none compares
    // equal after a round trip.
    if (advanced != AdvancedOptions{}) profile.advanced = std::move(advanced);
  }
  return profile;
}

}  // namespace tovik
