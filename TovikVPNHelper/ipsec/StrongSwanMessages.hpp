// What the helper says to charon and reads back from it, as pure functions:
// the VICI messages that load a tunnel's secrets and connection and start it,
// charon's proposal texts, the tunnel information of a child SA's up event,
// the DNS servers of the file charon's resolve plugin writes, and the
// interface that carries an address. The connection and its one child SA are
// both named "tovik".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "TovikVPNHelper/ipsec/VICIMessage.hpp"
#include "core/bridge/TunnelInfo.hpp"
#include "core/profile/TunnelCredentials.hpp"

namespace tovik {

// The name of the connection and of its child SA in every message.
inline constexpr const char* kCharonConnectionName = "tovik";

// charon's names of the algorithms.
std::string_view charonName(IPsecOptions::Encryption encryption);
std::string_view charonName(IPsecOptions::Authentication authentication);
std::string_view charonName(IPsecOptions::DHGroup group);

// One "load-shared" body each: the IKE pre-shared key, then the XAuth password
// when XAuth is on and both a user name and a password are there.
std::vector<VICIMessage> sharedSecretMessages(const IPsecStart& start);

// "aes256-sha256-modp2048-modp1536": one per proposal, every group in each.
std::vector<std::string> ikeProposals(const std::vector<IPsecOptions::Proposal>& proposals,
                                      const std::vector<IPsecOptions::DHGroup>& groups);
// "aes128-sha1", "aes256gcm16-modp2048": no authentication for GCM, the
// group only with PFS.
std::vector<std::string> espProposals(const std::vector<IPsecOptions::Proposal>& proposals, bool pfs,
                                      IPsecOptions::DHGroup group);

// The "load-conn" body. With an interface ID the child SA's policies are
// bound to the XFRM interface of that ID ("if_id_in", "if_id_out").
VICIMessage connectionMessage(const IPsecStart& start, std::optional<std::uint32_t> interfaceID = std::nullopt);

// The "initiate" body: the child "tovik" of the connection "tovik", waiting
// as long as it takes, without charon's log over VICI.
VICIMessage initiateMessage();

// kernel-libipsec's tun device (ipsec0) and an XFRM interface of ours are
// both named so.
inline constexpr std::string_view kCharonInterfacePrefix = "ipsec";

// Finds the interface that holds an IPv4 address.
using InterfaceLookup = std::function<std::optional<std::string>(const std::string& ipv4)>;

// The tunnel of a "child-updown" event whose "up" is "yes": the first IPv4
// virtual address on the interface that holds it, `dns` when not empty, and
// the IPv4 subnets among the remote selectors of every child SA as split
// routes unless one is 0.0.0.0/0. None when the IKE SA, an IPv4 virtual
// address or its interface is missing, and when that interface is not one
// of charon's tunnels (its name starts with kCharonInterfacePrefix): the
// gateway picks the address, and one the host already holds on another link
// would put the tunnel's DNS on that link, where nothing takes it away when
// the tunnel ends.
std::optional<TunnelInfo> tunnelInfo(const VICIMessage& childUpdown, const std::vector<std::string>& dns,
                                     const InterfaceLookup& interfaceFor);

// The interface that holds this IPv4 address now (getifaddrs); none for an
// address that does not parse or that no interface holds.
std::optional<std::string> interfaceName(const std::string& ipv4);

// The servers of the lines charon's resolve plugin writes
// ("nameserver 10.0.0.1   # by strongSwan") that hold an IPv4 or IPv6
// address, in the file's order.
std::vector<std::string> resolvConfNameservers(std::string_view text);

}  // namespace tovik
