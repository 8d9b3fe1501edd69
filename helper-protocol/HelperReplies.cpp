/*
 * Converts the helper's greeting, engine description and failure to and from JSON, and finds which
 * case a tagged reply holds. The HelperResponse templates in the header build on these: decoding
 * asks caseIndex for the case, then reads that payload with the matching from_json. Key names are
 * spelled once for writing and once for reading, so both must change together.
 */
#include "helper-protocol/HelperReplies.hpp"

namespace tovik {

void to_json(Json& j, const HelperHello& hello) {
  j = Json::object();
  js::put(j, "helper_version", hello.helperVersion);
  js::put(j, "build_id", hello.buildID);
  js::put(j, "tunnel_running", hello.tunnelRunning);
}

void from_json(const Json& j, HelperHello& hello) {
  hello.helperVersion = js::required<std::string>(j, "helper_version");
  hello.buildID = js::required<std::string>(j, "build_id");
  // Read as optional, so a greeting that lacks this key can still be decoded.
  hello.tunnelRunning = js::optional<bool>(j, "tunnel_running");
}

void to_json(Json& j, const EngineInfo& info) {
  j = Json::object();
  js::put(j, "bridge_version", info.bridgeVersion);
  js::put(j, "engine_version", info.engineVersion);
  js::put(j, "protocols", info.protocols);
  js::put(j, "staged_build_id", info.stagedBuildID);
}

void from_json(const Json& j, EngineInfo& info) {
  info.bridgeVersion = js::required<std::string>(j, "bridge_version");
  info.engineVersion = js::required<std::string>(j, "engine_version");
  info.protocols = js::required<std::vector<std::string>>(j, "protocols");
  info.stagedBuildID = js::required<std::string>(j, "staged_build_id");
}

void to_json(Json& j, const HelperFailure& failure) {
  j = Json::object();
  js::put(j, "code", failure.code);
  js::put(j, "message", failure.message);
}

void from_json(const Json& j, HelperFailure& failure) {
  failure.code = js::required<std::string>(j, "code");
  failure.message = js::required<std::string>(j, "message");
}

namespace js {

std::size_t caseIndex(const Json& j, std::initializer_list<const char*> cases) {
  expectObject(j);
  // For cases success and failure, an object with just "failure" gives index 1 and count 1. With
  // both keys, or neither, count is 2 or 0 and the call throws, so the initial cases.size() is
  // never returned.
  std::size_t found = cases.size(), count = 0, index = 0;
  for (const char* name : cases) {
    if (j.contains(name)) {
      found = index;
      ++count;
    }
    ++index;
  }
  if (count != 1) throw JSONError(JSONError::Kind::typeMismatch, keyCountMismatch);
  return found;
}

}  // namespace js

}  // namespace tovik
