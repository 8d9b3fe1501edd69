// The policy-routing table our charon routes a tunnel through. The staged
// strongswan.conf gives charon a table of its own rather than strongSwan's
// usual 220, so that a system strongSwan beside it keeps its rule and routes
// when ours ends. charon adds the rule to the table at start and removes it
// and its routes when it shuts down cleanly; a charon ended by a signal during
// its start-up, or killed, leaves them behind, so the supervisor removes what
// is left once charon has gone, and before it starts the next one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tovik {

// routing_table in the staged strongswan.conf.
inline constexpr std::uint32_t kCharonRoutingTable = 4220;

// Removes, in the caller's network namespace, every IPv4 and IPv6 rule that
// leads to `table` and every route in it. Never throws; what it removed, and
// what it could not, come back as sentences.
std::vector<std::string> removeRoutingTable(std::uint32_t table = kCharonRoutingTable);

}  // namespace tovik
