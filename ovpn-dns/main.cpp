// tovik-ovpn-dns: run by openvpn (as root) when the tunnel comes up or goes down. Takes no arguments; openvpn's
// positional ones (device, MTU, addresses) are ignored.
#include "ovpn-dns/DnsHook.hpp"

#include <iostream>

extern char** environ;

int main() {
  tovik::HookEnvironment environment;
  for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  return tovik::tovik_dns_hook(tovik::kOpenVPNRunFolder, environment, std::cerr);
}
