// Reading charon's log lines: the message without charon's thread, group and
// connection prefix, and what a message means for the tunnel (a failure with
// its code, or a step of the negotiation).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/model/ConnectionError.hpp"

namespace tovik {

struct CharonSignal {
  enum class Kind {
    failure,           // carries the failure's code
    initiating,        // an IKE SA is being initiated
    xauthSucceeded,    // this side passed XAuth
    ikeSADeleted,      // the gateway deleted the IKE SA
    dpdTimeout,        // dead-peer detection gave up
    reauthenticating,  // charon re-authenticates or re-initiates the IKE SA
    none,              // nothing to act on
  };

  Kind kind = Kind::none;
  std::optional<ConnectionError::Code> code{};

  static CharonSignal failure(ConnectionError::Code code) { return {Kind::failure, code}; }
  static CharonSignal of(Kind kind) { return {kind, std::nullopt}; }

  friend bool operator==(const CharonSignal&, const CharonSignal&) = default;
};

// "12[IKE] <tovik|1> received DELETE for IKE_SA tovik[1]" gives
// "received DELETE for IKE_SA tovik[1]"; a line without the prefix stays as it is.
std::string_view stripCharonPrefix(std::string_view line);

// What a message (without its prefix) means; the first matching rule wins.
CharonSignal classifyCharonLog(std::string_view message);

}  // namespace tovik
