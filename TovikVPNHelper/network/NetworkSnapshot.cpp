/*
 * Writes a snapshot to a JSON object and reads it back, so both functions must use the same three
 * keys.
 */
#include "TovikVPNHelper/network/NetworkGuard.hpp"

namespace tovik {

void to_json(Json& j, const NetworkSnapshot& snapshot) {
  j = Json::object();
  js::put(j, "persistentDNS", snapshot.persistentDNS);
  js::put(j, "defaultGateway", snapshot.defaultGateway);
  js::put(j, "defaultDevice", snapshot.defaultDevice);
}

void from_json(const Json& j, NetworkSnapshot& snapshot) {
  // Read as required, unlike the two route keys below.
  snapshot.persistentDNS = js::required<std::map<std::string, std::vector<std::string>>>(j, "persistentDNS");
  snapshot.defaultGateway = js::optional<std::string>(j, "defaultGateway");
  snapshot.defaultDevice = js::optional<std::string>(j, "defaultDevice");
}

}  // namespace tovik
