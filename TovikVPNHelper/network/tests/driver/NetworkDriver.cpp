// Runs one network state guard operation as the helper would inside a network
// namespace (`ip netns exec`: resolv.conf is the system's /etc/resolv.conf, a
// bind mount there), for tests that need the real file the namespace's
// programs see. Prints one JSON line with the result.
//
//   tovik_network_driver REGISTRY BUS snapshot
//   tovik_network_driver REGISTRY BUS publish|verify TUNNEL-INFO-JSON
//   tovik_network_driver REGISTRY BUS restore '{"snapshot": ..., "info": ...}'
#include <iostream>
#include <string>

#include "TovikVPNHelper/network/LinuxSystemNetwork.hpp"
#include "TovikVPNHelper/network/NetworkStateGuard.hpp"
#include "core/json/TovikJSON.hpp"

int main(int argc, char** argv) {
  using namespace tovik;
  if (argc < 4) {
    std::cerr << "usage: " << argv[0] << " REGISTRY BUS COMMAND [JSON]\n";
    return 64;
  }
  const std::string command = argv[3];
  const std::string argument = argc > 4 ? argv[4] : "{}";
  LinuxSystemNetwork network({Paths::system().resolvConf(), argv[1], argv[2]});
  NetworkStateGuard guard(network);
  Json out = Json::object();
  try {
    if (command == "snapshot") {
      out["snapshot"] = guard.snapshot();
    } else if (command == "publish") {
      const auto note = guard.publish(TovikJSON::decode<TunnelInfo>(argument));
      out["note"] = note ? Json(*note) : Json();
    } else if (command == "verify") {
      out["problems"] = guard.verify(TovikJSON::decode<TunnelInfo>(argument));
    } else if (command == "restore") {
      const Json request = TovikJSON::parse(argument);
      out["notes"] = guard.restore(js::required<NetworkSnapshot>(request, "snapshot"),
                                   js::optional<TunnelInfo>(request, "info"));
    } else {
      std::cerr << "unknown command " << command << "\n";
      return 64;
    }
  } catch (const std::exception& e) {
    out["error"] = e.what();
  }
  std::cout << TovikJSON::encode(out) << std::endl;
  return 0;
}
