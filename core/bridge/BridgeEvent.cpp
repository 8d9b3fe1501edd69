/*
 * Converts the bridge's greeting, log lines and failures between their structs and flat JSON
 * objects. The writers set only the payload's own keys; BridgeMessage.cpp adds "v" and "type" to
 * the finished object and, on reading, picks the reader by "type".
 */
#include "core/bridge/BridgeEvent.hpp"

namespace tovik {

void to_json(Json& j, const BridgeHello& hello) {
  j = Json::object();
  js::put(j, "mode", hello.mode);
  js::put(j, "bridge_version", hello.bridgeVersion);
  js::put(j, "engine_version", hello.engineVersion);
  js::put(j, "protocols", hello.protocols);
}

void from_json(const Json& j, BridgeHello& hello) {
  hello = BridgeHello{js::required<BridgeHello::Mode>(j, "mode"), js::required<std::string>(j, "bridge_version"),
                      js::required<std::string>(j, "engine_version"),
                      js::required<std::vector<std::string>>(j, "protocols")};
}

void to_json(Json& j, const BridgeLog& log) {
  j = Json::object();
  js::put(j, "level", log.level);
  js::put(j, "code", log.code);
  js::put(j, "message", log.message);
}

void from_json(const Json& j, BridgeLog& log) {
  log = BridgeLog{js::required<LogLevel>(j, "level"), js::optional<std::string>(j, "code"),
                  js::required<std::string>(j, "message")};
}

void to_json(Json& j, const BridgeError& error) {
  j = Json::object();
  js::put(j, "stage", error.stage);
  js::put(j, "code", error.code);
  js::put(j, "message", error.message);
}

void from_json(const Json& j, BridgeError& error) {
  // Only "code" is required, so a failure that names neither a stage nor a message can still be
  // read. The order follows the member declarations.
  error = BridgeError{js::optional<ConnectionStage>(j, "stage"), js::required<ConnectionError::Code>(j, "code"),
                      js::optional<std::string>(j, "message")};
}

}  // namespace tovik
