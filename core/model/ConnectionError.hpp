// The one failure value that travels from bridge, engine or helper to the
// user: an optional stage, a code from a closed list and an optional detail.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "core/model/Enums.hpp"
#include "core/json/TovikJSON.hpp"

namespace tovik {

// It can be thrown and caught as a std::exception, or stored, compared and sent as JSON like a
// plain value.
class ConnectionError : public std::exception {
 public:
  // A new case needs a row in the table below. Without one, rawValue gives an empty view and
  // what() a null pointer.
  enum class Code {
    invalidInput,
    resolveFailed,
    connectFailed,
    tlsFailed,
    certRejected,
    certPinMismatch,
    authFailed,
    authCancelled,
    samlUnsupported,
    sessionRejected,
    sessionExpired,
    sessionNotResumed,
    proposalMismatch,
    pskRejected,
    ikePortBusy,
    authTimeout,
    serverTerminated,
    tunnelSetupFailed,
    scriptFailed,
    reconnectTimeout,
    protocolError,
    engineCrashed,
    internal,
  };

  // Leaves the code at internal, with no stage or detail; decoding fills such an object.
  ConnectionError() = default;
  ConnectionError(std::optional<ConnectionStage> stage, Code code, std::optional<std::string> detail = std::nullopt);

  std::optional<ConnectionStage> stage;
  Code code = Code::internal;
  std::optional<std::string> detail;

  // The code's raw text: for diagnostics, never shown to users.
  const char* what() const noexcept override;

  // Written out because std::exception has no operator==, so a defaulted comparison would be
  // deleted.
  friend bool operator==(const ConnectionError& a, const ConnectionError& b) {
    return a.stage == b.stage && a.code == b.code && a.detail == b.detail;
  }
};

template <>
struct EnumTable<ConnectionError::Code> {
  using C = ConnectionError::Code;
  // Appears in the error text when a code cannot be decoded.
  static constexpr std::string_view name = "Code";
  // The size must match the rows. More rows do not compile; one too few leaves an entry pairing
  // invalidInput with empty text, which enumFromRaw would then accept.
  static constexpr std::array<std::pair<C, std::string_view>, 23> cases{{
      {C::invalidInput, "invalid_input"},
      {C::resolveFailed, "resolve_failed"},
      {C::connectFailed, "connect_failed"},
      {C::tlsFailed, "tls_failed"},
      {C::certRejected, "cert_rejected"},
      {C::certPinMismatch, "cert_pin_mismatch"},
      {C::authFailed, "auth_failed"},
      {C::authCancelled, "auth_cancelled"},
      {C::samlUnsupported, "saml_unsupported"},
      {C::sessionRejected, "session_rejected"},
      {C::sessionExpired, "session_expired"},
      {C::sessionNotResumed, "session_not_resumed"},
      {C::proposalMismatch, "proposal_mismatch"},
      {C::pskRejected, "psk_rejected"},
      {C::ikePortBusy, "ike_port_busy"},
      {C::authTimeout, "auth_timeout"},
      {C::serverTerminated, "server_terminated"},
      {C::tunnelSetupFailed, "tunnel_setup_failed"},
      {C::scriptFailed, "script_failed"},
      {C::reconnectTimeout, "reconnect_timeout"},
      {C::protocolError, "protocol_error"},
      {C::engineCrashed, "engine_crashed"},
      {C::internal, "internal"},
  }};
};

void to_json(Json& j, const ConnectionError& error);
// An unknown code throws instead of becoming internal.
void from_json(const Json& j, ConnectionError& error);

}  // namespace tovik
