/*
 * Runs a link's name, servers and both domain lists through the value checks; the first bad one
 * throws.
 */
#include "platform/network/DNSBackend.hpp"

#include "platform/network/NetworkValues.hpp"

namespace tovik {

void requireValid(const LinkDNS& dns) {
  netvalues::requireInterfaceName(dns.link);
  netvalues::requireServers(dns.servers);
  netvalues::requireDomains(dns.searchDomains);
  netvalues::requireDomains(dns.routingDomains);
}

}  // namespace tovik
