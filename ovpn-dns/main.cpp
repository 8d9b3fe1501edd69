// tovik-ovpn-dns: run by openvpn (as root) when the tunnel comes up or goes down. Takes no arguments; openvpn's
// positional ones (device, MTU, addresses) are ignored.
#include "ovpn-dns/DnsHook.hpp"
#include "platform/paths/Paths.hpp"

#include <iostream>

extern char** environ;

int main() {
  tovik::HookEnvironment environment;
  for (char** entry = environ; entry && *entry; ++entry) environment.emplace_back(*entry);
  // The run folder is the system's fixed one, never taken from the environment: openvpn hands its script
  // variables that a profile (setenv) or a server (setenv-safe) can set, and this program writes there as root.
  return tovik::tovik_dns_hook(tovik::Paths::system().openvpnRunFolder().string(), environment, std::cerr);
}
