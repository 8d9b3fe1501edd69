// One line of the bridge protocol, either direction, and the codec between
// a message and its line: one flat JSON object with "v" = 1, "type" and the
// payload's own keys beside them.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "core/bridge/BridgeEvent.hpp"
#include "core/bridge/BridgeInput.hpp"
#include "core/bridge/BridgeProtocolError.hpp"
#include "core/json/TovikJSON.hpp"

namespace tovik {

struct BridgeMessage {
  std::variant<BridgeEvent, BridgeInput> value;

  // One line as the framer delivers it (no line feed). Throws only
  // BridgeProtocolError: invalidUTF8, malformedJSON, unsupportedVersion,
  // unknownType, or invalidMessage with the reader's description. Keeps no
  // state between calls.
  static BridgeMessage decode(std::string_view line);

  // The compact JSON object with sorted keys, and one line feed. Throws the
  // writer's JSONError only for a string that is not UTF-8.
  std::string encodedLine() const;

  friend bool operator==(const BridgeMessage&, const BridgeMessage&) = default;
};

// The envelope form, for any TovikJSON reader or writer. Reading throws
// BridgeProtocolError for a wrong version, an unknown type or an unknown
// start mode or challenge kind, and JSONError for everything else.
void to_json(Json& j, const BridgeMessage& message);
void from_json(const Json& j, BridgeMessage& message);

}  // namespace tovik
