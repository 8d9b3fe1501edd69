// What tovik-oc-bridge writes to its host: its greeting, stages, log lines,
// challenges, the sign-in result, the tunnel's description and the failure
// that ends its work.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/bridge/AuthResult.hpp"
#include "core/bridge/BridgeChallenge.hpp"
#include "core/model/ConnectionError.hpp"
#include "core/model/Enums.hpp"
#include "core/json/TovikJSON.hpp"
#include "core/bridge/TunnelInfo.hpp"

namespace tovik {

// The first line of the bridge in every mode.
struct BridgeHello {
  enum class Mode { auth, connect, version };

  Mode mode = Mode::version;
  std::string bridgeVersion;
  std::string engineVersion;           // libopenconnect's
  std::vector<std::string> protocols;  // in the library's order

  friend bool operator==(const BridgeHello&, const BridgeHello&) = default;
};

struct BridgeLog {
  LogLevel level = LogLevel::info;
  std::optional<std::string> code{};  // free snake_case text, not limited to ConnectionError codes
  std::string message;

  friend bool operator==(const BridgeLog&, const BridgeLog&) = default;
};

struct BridgeError {
  std::optional<ConnectionStage> stage{};
  ConnectionError::Code code = ConnectionError::Code::internal;
  std::optional<std::string> message{};

  // The same failure as the hosts pass it on: the message becomes the detail.
  ConnectionError connectionError() const { return ConnectionError(stage, code, message); }

  friend bool operator==(const BridgeError&, const BridgeError&) = default;
};

struct BridgeEvent {
  // hello, stage, log, challenge, result, tunnelInfo, error
  std::variant<BridgeHello, ConnectionStage, BridgeLog, BridgeChallenge, AuthResult, TunnelInfo, BridgeError> value;

  friend bool operator==(const BridgeEvent&, const BridgeEvent&) = default;
};

template <>
struct EnumTable<BridgeHello::Mode> {
  static constexpr std::string_view name = "Mode";
  static constexpr std::array<std::pair<BridgeHello::Mode, std::string_view>, 3> cases{{
      {BridgeHello::Mode::auth, "auth"},
      {BridgeHello::Mode::connect, "connect"},
      {BridgeHello::Mode::version, "version"},
  }};
};

void to_json(Json& j, const BridgeHello& hello);
void from_json(const Json& j, BridgeHello& hello);
void to_json(Json& j, const BridgeLog& log);
void from_json(const Json& j, BridgeLog& log);
void to_json(Json& j, const BridgeError& error);
void from_json(const Json& j, BridgeError& error);

}  // namespace tovik
