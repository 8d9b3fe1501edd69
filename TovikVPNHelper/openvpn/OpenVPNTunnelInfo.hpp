// The tunnel information the helper reports for an openvpn tunnel: built
// from the environment openvpn sends over the management interface when the
// tunnel comes up, and the DNS settings the hook left in "dns.json" of the
// run folder. Every value comes from the server; the system network checks
// each again before it uses it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bridge/TunnelInfo.hpp"

namespace tovik::OpenVPN {

// The reader's view of dns.json; other keys are ignored.
struct DNSFile {
  struct Server {
    struct Address {
      std::string address;
      std::optional<std::int64_t> port;
      friend bool operator==(const Address&, const Address&) = default;
    };
    std::vector<Address> addresses;
    std::vector<std::string> resolveDomains;
    std::optional<std::string> dnssec;
    std::optional<std::string> transport;
    friend bool operator==(const Server&, const Server&) = default;
  };

  std::int64_t v = 0;  // required; its value is not used
  std::string dev;
  std::vector<std::string> searchDomains;
  std::vector<Server> servers;

  friend bool operator==(const DNSFile&, const DNSFile&) = default;
};

// The file's text; none when it is not JSON or lacks a required key.
std::optional<DNSFile> parseDNSFile(std::string_view text);

// None when openvpn reported no usable tunnel: no tunN interface, or an
// address of neither family.
std::optional<TunnelInfo> tunnelInfo(const std::map<std::string, std::string>& environment,
                                     const std::optional<DNSFile>& dnsFile);

// The first server one can use as a plain resolver on port 53 (no DNS over
// TLS, no required DNSSEC): its addresses, and its resolve domains followed by
// the search domains without repeats.
std::optional<std::pair<std::vector<std::string>, std::vector<std::string>>> chooseDNS(
    const std::vector<std::string>& searchDomains, const std::vector<DNSFile::Server>& servers);

// The prefix length of a contiguous dotted IPv4 netmask (0 to 32).
std::optional<int> prefixLength(std::string_view netmask);

}  // namespace tovik::OpenVPN
