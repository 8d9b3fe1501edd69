/*
 * Turns tunnel events, challenges and the user's answers into JSON objects and back, with one
 * writer and one reader for each type. An event nests its kind, and a kind nests its payload under
 * the name of its case, so an event in either direction passes through the pair of functions for
 * the kind. Readers assign field by field, so one that throws midway leaves its target partly
 * filled.
 */
#include "helper-protocol/TunnelEvent.hpp"

#include "helper-protocol/HelperReplies.hpp"

namespace tovik {

void to_json(Json& j, const TunnelChallenge& challenge) {
  j = Json::object();
  js::put(j, "id", challenge.id);
  js::put(j, "kind", challenge.kind);
  js::put(j, "text", challenge.text);
  js::put(j, "echo", challenge.echo);
}

void from_json(const Json& j, TunnelChallenge& challenge) {
  challenge.id = js::required<std::string>(j, "id");
  challenge.kind = js::required<TunnelChallenge::Kind>(j, "kind");
  // A question may come without text; the other three keys must be there.
  challenge.text = js::optional<std::string>(j, "text");
  challenge.echo = js::required<bool>(j, "echo");
}

void to_json(Json& j, const TunnelChallengeAnswer& answer) {
  j = Json::object();
  js::put(j, "session_id", answer.sessionID);
  js::put(j, "challenge_id", answer.challengeID);
  js::put(j, "response", answer.response);
}

void from_json(const Json& j, TunnelChallengeAnswer& answer) {
  answer.sessionID = js::required<UUID>(j, "session_id");
  answer.challengeID = js::required<std::string>(j, "challenge_id");
  answer.response = js::optional<SecretString>(j, "response");
}

namespace {
// The writer and the reader below share these names, which are part of the form both ends of the
// link read.
constexpr const char* kStage = "stage";
constexpr const char* kTunnelInfo = "tunnelInfo";
constexpr const char* kLog = "log";
constexpr const char* kChallenge = "challenge";
constexpr const char* kEnded = "ended";
}  // namespace

void to_json(Json& j, const TunnelEvent::Kind& kind) {
  // The index is the alternative's place in the variant, so the cases here must follow its order;
  // a moved alternative would be written under another one's name.
  switch (kind.index()) {
    case 0:
      j = js::tagged(kStage, std::get<0>(kind));
      break;
    case 1:
      j = js::tagged(kTunnelInfo, std::get<1>(kind));
      break;
    case 2:
      j = js::tagged(kLog, std::get<2>(kind));
      break;
    case 3:
      j = js::tagged(kChallenge, std::get<3>(kind));
      break;
    default: {
      const auto& ended = std::get<4>(kind);
      // An end without error leaves the inner object empty, so no "_0" is written at all.
      j = ended.error ? js::tagged(kEnded, *ended.error) : Json{{kEnded, Json::object()}};
    }
  }
}

void from_json(const Json& j, TunnelEvent::Kind& kind) {
  // The index is the name's place in this list, which therefore has to match the variant too:
  // "log" stands third, gives 2 and is read as a LogEvent. The default branch is index 4, the end.
  switch (js::caseIndex(j, {kStage, kTunnelInfo, kLog, kChallenge, kEnded})) {
    case 0:
      kind = js::taggedPayload<ConnectionStage>(j, kStage);
      break;
    case 1:
      kind = js::taggedPayload<TunnelInfo>(j, kTunnelInfo);
      break;
    case 2:
      kind = js::taggedPayload<LogEvent>(j, kLog);
      break;
    case 3:
      kind = js::taggedPayload<TunnelChallenge>(j, kChallenge);
      break;
    default:
      // "_0" may be missing or null: an end without error.
      try {
        kind = TunnelEvent::Ended{js::optional<ConnectionError>(j.at(kEnded), "_0")};
      } catch (const JSONError& e) {
        // The inner object was read without its name, so the case name is added to the error here.
        throw e.nested(kEnded);
      }
  }
}

void to_json(Json& j, const TunnelEvent& event) {
  j = Json::object();
  js::put(j, "seq", event.seq);
  js::put(j, "session_id", event.sessionID);
  js::put(j, "kind", event.kind);
}

void from_json(const Json& j, TunnelEvent& event) {
  event.seq = js::required<std::int64_t>(j, "seq");
  event.sessionID = js::required<UUID>(j, "session_id");
  event.kind = js::required<TunnelEvent::Kind>(j, "kind");
}

}  // namespace tovik
