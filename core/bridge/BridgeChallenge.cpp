/*
 * Turns sign-in challenges and their answers into JSON objects and back. A BridgeChallenge is
 * written by the writer of the alternative it holds and then tagged with "kind"; on reading, the
 * tag picks the decoder, which takes its keys from the same flat object. A failed read of a
 * required key ends the whole decode by exception. The readers build a complete value before they
 * assign or return it, so a throw while reading leaves the caller's old value as it was.
 */
#include "core/bridge/BridgeChallenge.hpp"

#include "core/text/Base64.hpp"
#include "core/bridge/BridgeProtocolError.hpp"

namespace tovik {

using Field = FormChallenge::Field;
using Bytes = std::vector<std::uint8_t>;

// The lambda names its return type because a deduced one would drop the reference and return a
// temporary copy. The result points into value, so it lasts only until value is assigned anew or
// the challenge is destroyed.
const std::string& BridgeChallenge::id() const {
  return std::visit([](const auto& c) -> const std::string& { return c.id; }, value);
}

void to_json(Json& j, const Field::Option& option) {
  j = Json::object();
  js::put(j, "value", option.value);
  js::put(j, "label", option.label);
}

void from_json(const Json& j, Field::Option& option) {
  option = Field::Option{js::required<std::string>(j, "value"), js::required<std::string>(j, "label")};
}

void to_json(Json& j, const Field& field) {
  j = Json::object();
  js::put(j, "id", field.id);
  js::put(j, "type", field.type);
  js::put(j, "label", field.label);
  js::put(j, "value", field.value);
  js::put(j, "numeric", field.numeric);
  js::put(j, "options", field.options);
}

void from_json(const Json& j, Field& field) {
  // The braces fill the members by position, so this order must follow the declaration in the
  // header; label and value share a type and would swap without a compile error.
  field = Field{js::required<std::string>(j, "id"),          js::required<Field::FieldType>(j, "type"),
                js::optional<std::string>(j, "label"),       js::optional<std::string>(j, "value"),
                js::optional<bool>(j, "numeric"),            js::optional<std::vector<Field::Option>>(j, "options")};
}

void to_json(Json& j, const FormChallenge& form) {
  j = Json::object();
  js::put(j, "id", form.id);
  js::put(j, "auth_id", form.authID);
  js::put(j, "banner", form.banner);
  js::put(j, "message", form.message);
  js::put(j, "error", form.error);
  js::put(j, "rejected", form.rejected);
  js::put(j, "fields", form.fields);
}

void from_json(const Json& j, FormChallenge& form) {
  form = FormChallenge{js::required<std::string>(j, "id"),         js::optional<std::string>(j, "auth_id"),
                       js::optional<std::string>(j, "banner"),     js::optional<std::string>(j, "message"),
                       js::optional<std::string>(j, "error"),      js::optional<bool>(j, "rejected"),
                       js::required<std::vector<Field>>(j, "fields")};
}

void to_json(Json& j, const ServerCertChallenge& challenge) {
  j = Json::object();
  js::put(j, "id", challenge.id);
  js::put(j, "host", challenge.host);
  js::put(j, "port", challenge.port);
  js::put(j, "reason", challenge.reason);
  js::put(j, "fingerprint", challenge.fingerprint);
  Json chain = Json::array();
  for (const auto& der : challenge.chain) chain.push_back(base64::encode(der));
  j["chain"] = std::move(chain);
}

ServerCertChallenge fromJSON(const Json& j, std::type_identity<ServerCertChallenge>) {
  ServerCertChallenge c{js::required<std::string>(j, "id"),     js::required<std::string>(j, "host"),
                        js::required<std::int64_t>(j, "port"),  js::required<std::string>(j, "reason"),
                        js::required<CertificatePin>(j, "fingerprint"), {}};
  auto texts = js::required<std::vector<std::string>>(j, "chain");
  c.chain.reserve(texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    // One bad entry rejects the whole chain. For "AA==" and "?" the first becomes a single zero
    // byte and the second throws with the path chain[1]; having a path, the error reaches the host
    // as invalidMessage and not as malformedJSON.
    auto der = base64::decode(texts[i]);
    if (!der)
      throw JSONError(JSONError::Kind::dataCorrupted, "Encountered Data is not valid Base64.",
                      "chain[" + std::to_string(i) + "]");
    c.chain.push_back(std::move(*der));
  }
  return c;
}

void to_json(Json& j, const BridgeChallenge& challenge) {
  if (const auto* form = std::get_if<FormChallenge>(&challenge.value)) {
    // The writer starts j afresh as an empty object, so "kind" has to be added after it.
    to_json(j, *form);
    j["kind"] = "form";
  } else {
    to_json(j, std::get<ServerCertChallenge>(challenge.value));
    j["kind"] = "server_cert";
  }
}

void from_json(const Json& j, BridgeChallenge& challenge) {
  // The tag is read before any payload key, so an unknown kind is reported as such and not as a
  // missing field.
  auto kind = js::required<std::string>(j, "kind");
  if (kind == "form")
    challenge = BridgeChallenge{js::decode<FormChallenge>(j)};
  else if (kind == "server_cert")
    challenge = BridgeChallenge{js::decode<ServerCertChallenge>(j)};
  else
    throw BridgeProtocolError::invalidMessage("unknown challenge kind " + kind);
}

void to_json(Json& j, const BridgeAnswer& answer) {
  j = Json::object();
  js::put(j, "id", answer.id);
  js::put(j, "action", answer.action);
  js::put(j, "values", answer.values);
}

void from_json(const Json& j, BridgeAnswer& answer) {
  answer = BridgeAnswer{js::required<std::string>(j, "id"), js::required<BridgeAnswer::Action>(j, "action"),
                        js::optional<std::map<std::string, SecretString>>(j, "values")};
}

}  // namespace tovik
