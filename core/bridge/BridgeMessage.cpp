/*
 * Wraps a bridge payload in the envelope of one protocol line and takes it out again. Writing goes
 * from encodedLine through to_json to the payloadOf overload for the direction, which yields the
 * payload's JSON and its row in the type-name table. Reading goes from decode through from_json,
 * which checks the version, looks up the row of the type and decodes the payload from the same
 * flat object. Both ways share the one table, and decode turns JSON errors into
 * BridgeProtocolError.
 */
#include "core/bridge/BridgeMessage.hpp"

#include <array>

#include "core/text/UTF8.hpp"

namespace tovik {

namespace {

// The "type" names; the position is the row of the lookup.
constexpr std::array<std::string_view, 11> kTypeNames{
    "hello", "stage", "log", "challenge", "result", "error", "start", "answer", "cancel", "reconnect", "tunnel_info",
};
// Must keep the order of kTypeNames: tunnelInfo is 10 because "tunnel_info" is the eleventh name.
// A row out of step would send a payload under another type's name.
enum Row : std::size_t { hello, stage, log, challenge, result, error, start, answer, cancel, reconnect, tunnelInfo };

std::size_t rowOf(std::string_view type) {
  for (std::size_t i = 0; i < kTypeNames.size(); ++i)
    if (kTypeNames[i] == type) return i;
  // One past the last row, here 11, matches no case in from_json and so reaches its default.
  return kTypeNames.size();
}

// The payload's own keys, and the row it travels under.
std::pair<Json, Row> payloadOf(const BridgeEvent& event) {
  return std::visit(
      [](const auto& p) -> std::pair<Json, Row> {
        using P = std::decay_t<decltype(p)>;
        // A stage is a bare enum without keys of its own, so it gets an object here that can also
        // hold "v" and "type".
        if constexpr (std::is_same_v<P, ConnectionStage>) {
          Json j = Json::object();
          j["stage"] = p;
          return {std::move(j), stage};
        } else {
          // error is the fallback: a payload type added to BridgeEvent without a branch here would
          // travel as "error" if it converts to Json.
          constexpr Row row = std::is_same_v<P, BridgeHello>       ? hello
                              : std::is_same_v<P, BridgeLog>       ? log
                              : std::is_same_v<P, BridgeChallenge> ? challenge
                              : std::is_same_v<P, AuthResult>      ? result
                              : std::is_same_v<P, TunnelInfo>      ? tunnelInfo
                                                                   : error;
          return {Json(p), row};
        }
      },
      event.value);
}

std::pair<Json, Row> payloadOf(const BridgeInput& input) {
  return std::visit(
      [](const auto& p) -> std::pair<Json, Row> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, BridgeInput::Cancel>)
          return {Json::object(), cancel};
        else if constexpr (std::is_same_v<P, BridgeInput::Reconnect>)
          return {Json::object(), reconnect};
        else
          return {Json(p), std::is_same_v<P, BridgeStart> ? start : answer};
      },
      input.value);
}

BridgeMessage eventMessage(auto payload) { return BridgeMessage{BridgeEvent{std::move(payload)}}; }
BridgeMessage inputMessage(auto payload) { return BridgeMessage{BridgeInput{std::move(payload)}}; }

}  // namespace

void to_json(Json& j, const BridgeMessage& message) {
  auto [payload, row] = std::visit([](const auto& m) { return payloadOf(m); }, message.value);
  j = std::move(payload);
  // The envelope keys come after the move, which replaces everything j held.
  j["v"] = 1;
  j["type"] = kTypeNames[row];
}

void from_json(const Json& j, BridgeMessage& message) {
  // The version comes first: a newer bridge may well have types we lack.
  const auto version = js::required<std::int64_t>(j, "v");
  // A line with "v" = 2 and a type not in the table therefore ends as unsupportedVersion(2), not
  // as unknownType.
  if (version != 1) throw BridgeProtocolError::unsupportedVersion(version);
  const auto name = js::required<std::string>(j, "type");
  switch (rowOf(name)) {
    case hello:
      message = eventMessage(js::decode<BridgeHello>(j));
      return;
    case stage:
      message = eventMessage(js::required<ConnectionStage>(j, "stage"));
      return;
    case log:
      message = eventMessage(js::decode<BridgeLog>(j));
      return;
    case challenge:
      message = eventMessage(js::decode<BridgeChallenge>(j));
      return;
    case result:
      message = eventMessage(js::decode<AuthResult>(j));
      return;
    case error:
      message = eventMessage(js::decode<BridgeError>(j));
      return;
    case start:
      message = inputMessage(js::decode<BridgeStart>(j));
      return;
    case answer:
      message = inputMessage(js::decode<BridgeAnswer>(j));
      return;
    case cancel:
      message = inputMessage(BridgeInput::Cancel{});
      return;
    case reconnect:
      message = inputMessage(BridgeInput::Reconnect{});
      return;
    case tunnelInfo:
      message = eventMessage(js::decode<TunnelInfo>(j));
      return;
    default:
      throw BridgeProtocolError::unknownType(name);
  }
}

BridgeMessage BridgeMessage::decode(std::string_view line) {
  if (!utf8::isValid(line)) throw BridgeProtocolError::invalidUTF8();
  try {
    DateStrategyScope scope(DateStrategy::rfc3339Milliseconds);
    return js::decode<BridgeMessage>(TovikJSON::parse(line));
  } catch (const JSONError& e) {
    // Only the parser fails at the top with corrupt data: the text is not JSON.
    if (e.kind() == JSONError::Kind::dataCorrupted && e.codingPath().empty()) throw BridgeProtocolError::malformedJSON();
    // The line {"v":1} is JSON but lacks "type", so it ends here. A BridgeProtocolError thrown by
    // from_json is no JSONError and passes this handler unchanged.
    throw BridgeProtocolError::invalidMessage(e.what());
  }
}

std::string BridgeMessage::encodedLine() const { return TovikJSON::encode(*this) + '\n'; }

}  // namespace tovik
