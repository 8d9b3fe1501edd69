// The request that starts a tunnel, and its check before the helper stages
// an engine for it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/model/Enums.hpp"
#include "core/json/TovikJSON.hpp"
#include "core/profile/TunnelCredentials.hpp"
#include "core/model/UUID.hpp"

namespace tovik {

struct TunnelStartRequest {
  static constexpr std::int64_t minimumMTU = 576;
  static constexpr std::int64_t maximumMTU = 9000;

  UUID sessionID;
  std::optional<UUID> profileID;
  TunnelCredentials credentials;
  std::optional<std::int64_t> mtu;
  bool disableUDP = false;
  LogLevel logLevel = LogLevel::info;

  // Throws HelperFailure "invalid_request" with the message of the first
  // rule the request breaks; changes nothing.
  void validate() const;

  friend bool operator==(const TunnelStartRequest&, const TunnelStartRequest&) = default;
};

void to_json(Json& j, const TunnelStartRequest& request);
TunnelStartRequest fromJSON(const Json& j, std::type_identity<TunnelStartRequest>);

}  // namespace tovik
