// What the tunnel service needs of the system's DNS and routing state around
// one tunnel: a snapshot before it starts, publish when the tunnel reports its
// information, verify after it connects, restore when it ends or after a crash.
// NetworkStateGuard implements it over SystemNetwork; tests give the service
// a fake.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/bridge/TunnelInfo.hpp"
#include "core/json/TovikJSON.hpp"

namespace tovik {

struct NetworkSnapshot {
  // The persistent DNS servers of every network service (on Linux: every
  // link under systemd-resolved; resolv.conf's own servers under the service
  // "resolv.conf" where the file is all there is), possibly empty lists; JSON
  // key "persistentDNS".
  std::map<std::string, std::vector<std::string>> persistentDNS;
  // Linux keeps no record of the router a full tunnel replaces: the default
  // route before the tunnel, so that restore can bring it back. Older state
  // files lack both keys ("defaultGateway", "defaultDevice").
  std::optional<std::string> defaultGateway{};
  std::optional<std::string> defaultDevice{};

  friend bool operator==(const NetworkSnapshot&, const NetworkSnapshot&) = default;
};

void to_json(Json& j, const NetworkSnapshot& snapshot);
void from_json(const Json& j, NetworkSnapshot& snapshot);

class NetworkGuard {
 public:
  virtual ~NetworkGuard() = default;

  // The state to restore later. Throws when the persistent DNS settings cannot
  // be read; the service then starts no tunnel.
  virtual NetworkSnapshot snapshot() = 0;

  // Publishes the tunnel's DNS; the note says what was done (none: nothing).
  virtual std::optional<std::string> publish(const TunnelInfo& info) = 0;

  // The problems found with a connected tunnel, in the order found.
  virtual std::vector<std::string> verify(const TunnelInfo& info) = 0;

  // Undoes what a tunnel left behind; the notes say what was done. Never throws.
  virtual std::vector<std::string> restore(const NetworkSnapshot& snapshot, const std::optional<TunnelInfo>& info) = 0;
};

}  // namespace tovik
