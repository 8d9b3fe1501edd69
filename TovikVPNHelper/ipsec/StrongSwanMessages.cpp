// The VICI messages of a tunnel, the tunnel of a child SA's up event and the
// DNS servers charon writes.
#include "TovikVPNHelper/ipsec/StrongSwanMessages.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <array>
#include <memory>
#include <utility>

#include "core/text/WholeMatch.hpp"

namespace tovik {

namespace {

using List = VICIMessage::Value::List;
using Encryption = IPsecOptions::Encryption;
using Authentication = IPsecOptions::Authentication;
using DHGroup = IPsecOptions::DHGroup;

// A dash goes in only once the text is non-empty, so {"aes256", "sha256", "modp2048"} becomes
// "aes256-sha256-modp2048" and a single part gets no dash.
std::string joined(const std::vector<std::string_view>& parts) {
  std::string text;
  for (auto part : parts) {
    if (!text.empty()) text += '-';
    text += part;
  }
  return text;
}

std::string seconds(std::int64_t value) { return std::to_string(value) + "s"; }

bool isIPv4(const std::string& text) {
  in_addr address{};
  return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIPv6(const std::string& text) {
  in6_addr address{};
  return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// "10.99.0.0/24", a subnet as charon prints a selector; not a range
// ("10.99.0.1..10.99.0.9") nor one bound to a protocol or port
// ("10.99.0.0/24[udp/53]"), which the gateway may also send.
bool isIPv4Subnet(const std::string& text) {
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::string_view length = std::string_view(text).substr(slash + 1);
  // At most two digits also keeps the sum below at 99 or less, so it cannot overflow; "/33" passes
  // this test and falls to the limit of 32 at the end.
  if (length.empty() || length.size() > 2) return false;
  int bits = 0;
  for (char c : length) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
  }
  return bits <= 32 && isIPv4(text.substr(0, slash));
}

// Null covers both a missing key and a value that is not a section, so callers treat a malformed
// message like an incomplete one.
const VICIMessage* sectionAt(const VICIMessage& message, std::string_view key) {
  const auto* value = message.value(key);
  return value ? value->section() : nullptr;
}

const List* listAt(const VICIMessage& message, std::string_view key) {
  const auto* value = message.value(key);
  return value ? value->list() : nullptr;
}

template <class E, std::size_t N>
using NameTable = std::array<std::pair<E, std::string_view>, N>;

// The count in the type must equal the number of rows. Too many rows do not compile, but too few
// do, and the rest of the array is then filled with the enum's zero value and an empty name.
constexpr NameTable<Encryption, 7> kEncryptionNames{{
    {Encryption::des, "des"},
    {Encryption::tripleDES, "3des"},
    {Encryption::aes128, "aes128"},
    {Encryption::aes192, "aes192"},
    {Encryption::aes256, "aes256"},
    {Encryption::aes128GCM, "aes128gcm16"},
    {Encryption::aes256GCM, "aes256gcm16"},
}};
constexpr NameTable<Authentication, 5> kAuthenticationNames{{
    {Authentication::md5, "md5"},
    {Authentication::sha1, "sha1"},
    {Authentication::sha256, "sha256"},
    {Authentication::sha384, "sha384"},
    {Authentication::sha512, "sha512"},
}};
constexpr NameTable<DHGroup, 11> kGroupNames{{
    {DHGroup::modp768, "modp768"},
    {DHGroup::modp1024, "modp1024"},
    {DHGroup::modp1536, "modp1536"},
    {DHGroup::modp2048, "modp2048"},
    {DHGroup::modp3072, "modp3072"},
    {DHGroup::modp4096, "modp4096"},
    {DHGroup::modp6144, "modp6144"},
    {DHGroup::modp8192, "modp8192"},
    {DHGroup::ecp256, "ecp256"},
    {DHGroup::ecp384, "ecp384"},
    {DHGroup::ecp521, "ecp521"},
}};

// A value without a row yields an empty view instead of an error, so a new algorithm needs its row
// here before a proposal can name it. The views point at string literals and therefore outlive any
// call.
template <class E, std::size_t N>
std::string_view nameIn(const NameTable<E, N>& table, E value) {
  for (const auto& [key, name] : table)
    if (key == value) return name;
  return {};
}

VICIMessage childSection(const IPsecStart& start, std::optional<std::uint32_t> interfaceID) {
  const auto& phase2 = start.options.phase2;
  VICIMessage child{
      {"esp_proposals", List(espProposals(phase2.proposals, phase2.pfs, phase2.dhGroup))},
      {"remote_ts", List{"0.0.0.0/0"}},
      {"dpd_action", "clear"},
      {"start_action", "none"},
      {"close_action", "none"},
  };
  // Rekeying is due at nine tenths of the life, so that the new keys are there before the old ones
  // expire: 3600 gives a rekey_time of "3240s" and a life_time of "3600s". Multiplying before
  // dividing keeps the integer result exact to the second.
  if (phase2.keyLifeSeconds) {
    child.entries.push_back({"rekey_time", seconds(*phase2.keyLifeSeconds * 9 / 10)});
    child.entries.push_back({"life_time", seconds(*phase2.keyLifeSeconds)});
  } else {
    // Both zeros are sent explicitly, since leaving the keys out would bring in charon's own
    // default lifetimes instead of no limit.
    child.entries.push_back({"rekey_time", "0s"});
    child.entries.push_back({"life_time", "0s"});
  }
  if (phase2.keyLifeKilobytes) {
    // A kilobyte counts as 1000 bytes here: 5120 gives life_bytes 5120000 and rekey_bytes 4608000.
    // Without a volume limit neither key is sent.
    std::int64_t bytes = *phase2.keyLifeKilobytes * 1000;
    child.entries.push_back({"rekey_bytes", std::to_string(bytes * 9 / 10)});
    child.entries.push_back({"life_bytes", std::to_string(bytes)});
  }
  if (interfaceID) {
    child.entries.push_back({"if_id_in", std::to_string(*interfaceID)});
    child.entries.push_back({"if_id_out", std::to_string(*interfaceID)});
  }
  return child;
}

}  // namespace

std::string_view charonName(Encryption encryption) { return nameIn(kEncryptionNames, encryption); }
std::string_view charonName(Authentication authentication) { return nameIn(kAuthenticationNames, authentication); }
std::string_view charonName(DHGroup group) { return nameIn(kGroupNames, group); }

// The pre-shared key carries no owner, while the XAuth password is tied to the user name. That
// name must stay the same as the xauth_id in connectionMessage, by which charon looks the password
// up.
std::vector<VICIMessage> sharedSecretMessages(const IPsecStart& start) {
  std::vector<VICIMessage> messages{{{"type", "IKE"}, {"data", start.preSharedKey.revealed()}}};
  if (start.options.xauth && start.username && start.password)
    messages.push_back({{"type", "XAUTH"}, {"data", start.password->revealed()}, {"owners", List{*start.username}}});
  return messages;
}

std::vector<std::string> ikeProposals(const std::vector<IPsecOptions::Proposal>& proposals,
                                      const std::vector<DHGroup>& groups) {
  std::vector<std::string> texts;
  // Groups do not multiply the texts: two proposals with two groups give two texts of four parts,
  // not four texts. The order of proposals and groups is kept, as it expresses preference.
  for (const auto& proposal : proposals) {
    std::vector<std::string_view> parts{charonName(proposal.encryption), charonName(proposal.authentication)};
    for (DHGroup group : groups) parts.push_back(charonName(group));
    texts.push_back(joined(parts));
  }
  return texts;
}

std::vector<std::string> espProposals(const std::vector<IPsecOptions::Proposal>& proposals, bool pfs, DHGroup group) {
  std::vector<std::string> texts;
  for (const auto& proposal : proposals) {
    std::vector<std::string_view> parts{charonName(proposal.encryption)};
    // GCM authenticates what it encrypts, so a separate integrity algorithm has no place in an ESP
    // proposal. aes256GCM with sha256, PFS and modp2048 therefore gives "aes256gcm16-modp2048".
    if (!isGCM(proposal.encryption)) parts.push_back(charonName(proposal.authentication));
    if (pfs) parts.push_back(charonName(group));
    texts.push_back(joined(parts));
  }
  return texts;
}

VICIMessage connectionMessage(const IPsecStart& start, std::optional<std::uint32_t> interfaceID) {
  const auto& options = start.options;
  VICIMessage local{{"auth", "psk"}};
  if (options.localID) local.entries.push_back({"id", *options.localID});

  VICIMessage ike{
      {"version", "1"},
      {"aggressive", options.exchangeMode == IPsecOptions::ExchangeMode::aggressive ? "yes" : "no"},
      {"remote_addrs", List{start.gateway}},
      {"proposals", List(ikeProposals(options.phase1.proposals, options.phase1.dhGroups))},
      {"vips", List{"0.0.0.0"}},
      {"dpd_delay", options.phase1.deadPeerDetection ? "15s" : "0s"},
      {"dpd_timeout", "30s"},
      {"rekey_time", "0s"},
      {"reauth_time", "0s"},
      {"over_time", seconds(options.phase1.keyLife)},
      {"local-1", std::move(local)},
  };
  // XAuth is a second local authentication round after the pre-shared key of local-1.
  if (options.xauth && start.username)
    ike.entries.push_back({"local-2", VICIMessage{{"auth", "xauth"}, {"xauth_id", *start.username}}});
  // The gateway may present any identity; it is the pre-shared key that authenticates it.
  ike.entries.push_back({"remote-1", VICIMessage{{"auth", "psk"}, {"id", "%any"}}});
  // Connection and child share one name. initiateMessage asks for both by it, and tunnelInfo finds
  // the IKE SA in an event by it, so the three have to change together.
  ike.entries.push_back({"children", VICIMessage{{kCharonConnectionName, childSection(start, interfaceID)}}});
  return VICIMessage{{kCharonConnectionName, std::move(ike)}};
}

VICIMessage initiateMessage() {
  return {{"child", kCharonConnectionName}, {"ike", kCharonConnectionName}, {"timeout", "0"}, {"init-limits", "no"}};
}

// The event's "up" value is not looked at here, so the caller must check it first. Any missing
// piece ends in nullopt rather than in a partly filled tunnel.
std::optional<TunnelInfo> tunnelInfo(const VICIMessage& childUpdown, const std::vector<std::string>& dns,
                                     const InterfaceLookup& interfaceFor) {
  const VICIMessage* sa = sectionAt(childUpdown, kCharonConnectionName);
  if (!sa) return std::nullopt;
  const List* vips = listAt(*sa, "local-vips");
  if (!vips) return std::nullopt;
  // Points into the event's own list, which outlives this call; IPv6 addresses before the first
  // IPv4 one are passed over.
  const std::string* address = nullptr;
  for (const auto& vip : *vips) {
    if (isIPv4(vip)) {
      address = &vip;
      break;
    }
  }
  if (!address) return std::nullopt;
  // An empty lookup function counts as "no interface", as calling it would throw.
  std::optional<std::string> ifname = interfaceFor ? interfaceFor(*address) : std::nullopt;
  if (!ifname || !ifname->starts_with(kCharonInterfacePrefix)) return std::nullopt;

  std::vector<std::string> routes;
  bool full = false;
  if (const VICIMessage* children = sectionAt(*sa, "child-sas")) {
    for (const auto& entry : children->entries) {
      const VICIMessage* child = entry.value.section();
      if (!child) continue;
      const List* selectors = listAt(*child, "remote-ts");
      if (!selectors) continue;
      for (const auto& selector : *selectors) {
        if (!isIPv4Subnet(selector)) continue;
        if (selector == "0.0.0.0/0") full = true;
        routes.push_back(selector);
      }
    }
  }

  TunnelInfo info;
  info.ifname = *ifname;
  // The virtual address is a single host, hence the all-ones mask; what else the tunnel reaches
  // comes from the routes.
  info.ipv4 = TunnelInfo::IPv4{*address, "255.255.255.255"};
  if (!dns.empty()) info.dns = dns;
  if (!routes.empty() && !full) info.splitInclude = routes;
  info.transport = TunnelInfo::Transport::esp;
  return info;
}

std::optional<std::string> interfaceName(const std::string& ipv4) {
  in_addr wanted{};
  if (::inet_pton(AF_INET, ipv4.c_str(), &wanted) != 1) return std::nullopt;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  // Frees the list on each way out of the loop, including the early return with a match.
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owned(list, &::freeifaddrs);
  for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test has to come before the
    // family is read.
    if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
    if (address->sin_addr.s_addr == wanted.s_addr) return std::string(entry->ifa_name);
  }
  return std::nullopt;
}

std::vector<std::string> resolvConfNameservers(std::string_view text) {
  static const WholeMatch line(R"(nameserver (\S+) +# by strongSwan)");
  std::vector<std::string> servers;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view current = text.substr(0, end);
    // A last line without a newline must empty the text explicitly: npos + 1 wraps to 0, and the
    // same line would be read for ever.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (current.empty()) continue;
    auto groups = line.match(current);
    if (!groups || groups->empty()) continue;
    const std::string& server = groups->front();
    // The pattern accepts any run of non-blanks as the server, so the address itself is checked
    // here; a line with a host name is skipped.
    if (isIPv4(server) || isIPv6(server)) servers.push_back(server);
  }
  return servers;
}

}  // namespace tovik
