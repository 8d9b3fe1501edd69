// One numbered event of a tunnel, and the questions an engine puts to the
// user while the tunnel runs with the user's answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/model/ConnectionError.hpp"
#include "core/model/Enumeration.hpp"
#include "core/model/Enums.hpp"
#include "core/logging/LogEvent.hpp"
#include "core/model/Secrets.hpp"
#include "core/json/TovikJSON.hpp"
#include "core/bridge/TunnelInfo.hpp"
#include "core/model/UUID.hpp"

namespace tovik {

struct TunnelChallenge {
  enum class Kind { question, oneTimeCode, keyPassword };

  std::string id;
  Kind kind = Kind::question;
  std::optional<std::string> text;
  bool echo = false;

  friend bool operator==(const TunnelChallenge&, const TunnelChallenge&) = default;
};

template <>
struct EnumTable<TunnelChallenge::Kind> {
  using K = TunnelChallenge::Kind;
  static constexpr std::string_view name = "Kind";
  static constexpr std::array<std::pair<K, std::string_view>, 3> cases{{
      {K::question, "question"},
      {K::oneTimeCode, "one_time_code"},
      {K::keyPassword, "key_password"},
  }};
};

struct TunnelChallengeAnswer {
  UUID sessionID;
  std::string challengeID;
  std::optional<SecretString> response;  // none: the user cancelled the question

  friend bool operator==(const TunnelChallengeAnswer&, const TunnelChallengeAnswer&) = default;
};

struct TunnelEvent {
  // The end of the tunnel, with the error that ended it if any.
  struct Ended {
    std::optional<ConnectionError> error;
    friend bool operator==(const Ended&, const Ended&) = default;
  };

  // Cases stage, tunnelInfo, log, challenge and ended, in this order; JSON
  // {"stage":{"_0":"tls"}}, ..., {"ended":{}} or {"ended":{"_0":E}}.
  using Kind = std::variant<ConnectionStage, TunnelInfo, LogEvent, TunnelChallenge, Ended>;

  std::int64_t seq = 0;
  UUID sessionID;
  Kind kind;

  friend bool operator==(const TunnelEvent&, const TunnelEvent&) = default;
};

void to_json(Json& j, const TunnelChallenge& challenge);
void from_json(const Json& j, TunnelChallenge& challenge);
void to_json(Json& j, const TunnelChallengeAnswer& answer);
void from_json(const Json& j, TunnelChallengeAnswer& answer);
void to_json(Json& j, const TunnelEvent::Kind& kind);
void from_json(const Json& j, TunnelEvent::Kind& kind);
void to_json(Json& j, const TunnelEvent& event);
void from_json(const Json& j, TunnelEvent& event);

}  // namespace tovik
