// The bridge's questions to its host while it signs in (a sign-in form, or a
// server certificate that libopenconnect cannot vouch for) and the host's
// answers. On a line the challenge's "kind" stands beside its own keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/model/Enumeration.hpp"
#include "core/model/Secrets.hpp"
#include "core/json/TovikJSON.hpp"

namespace tovik {

struct FormChallenge {
  struct Field {
    enum class FieldType { text, password, select };

    struct Option {
      std::string value;  // what the answer sends
      std::string label;  // what the user sees

      friend bool operator==(const Option&, const Option&) = default;
    };

    std::string id;  // the key of this input's value in the answer
    FieldType type = FieldType::text;
    std::optional<std::string> label{};
    std::optional<std::string> value{};  // never sent for password inputs
    std::optional<bool> numeric{};
    std::optional<std::vector<Option>> options{};

    friend bool operator==(const Field&, const Field&) = default;
  };

  std::string id;
  std::optional<std::string> authID{};
  std::optional<std::string> banner{};
  std::optional<std::string> message{};
  std::optional<std::string> error{};
  std::optional<bool> rejected{};  // the previous answer to this form was refused
  std::vector<Field> fields{};

  friend bool operator==(const FormChallenge&, const FormChallenge&) = default;
};

struct ServerCertChallenge {
  std::string id;
  std::string host;
  std::int64_t port = 0;
  std::string reason;
  CertificatePin fingerprint;
  std::vector<std::vector<std::uint8_t>> chain;  // DER, the server's own certificate first

  friend bool operator==(const ServerCertChallenge&, const ServerCertChallenge&) = default;
};

// "kind" = "form" or "server_cert".
struct BridgeChallenge {
  std::variant<FormChallenge, ServerCertChallenge> value;

  const std::string& id() const;

  friend bool operator==(const BridgeChallenge&, const BridgeChallenge&) = default;
};

struct BridgeAnswer {
  enum class Action { submit, cancel, accept, reject };

  std::string id;  // the id of the challenge answered
  Action action = Action::cancel;
  std::optional<std::map<std::string, SecretString>> values{};  // by field id; plain strings on the line

  friend bool operator==(const BridgeAnswer&, const BridgeAnswer&) = default;
};

template <>
struct EnumTable<FormChallenge::Field::FieldType> {
  using T = FormChallenge::Field::FieldType;
  static constexpr std::string_view name = "FieldType";
  static constexpr std::array<std::pair<T, std::string_view>, 3> cases{{
      {T::text, "text"},
      {T::password, "password"},
      {T::select, "select"},
  }};
};

template <>
struct EnumTable<BridgeAnswer::Action> {
  using A = BridgeAnswer::Action;
  static constexpr std::string_view name = "Action";
  static constexpr std::array<std::pair<A, std::string_view>, 4> cases{{
      {A::submit, "submit"},
      {A::cancel, "cancel"},
      {A::accept, "accept"},
      {A::reject, "reject"},
  }};
};

void to_json(Json& j, const FormChallenge::Field::Option& option);
void from_json(const Json& j, FormChallenge::Field::Option& option);
void to_json(Json& j, const FormChallenge::Field& field);
void from_json(const Json& j, FormChallenge::Field& field);
void to_json(Json& j, const FormChallenge& form);
void from_json(const Json& j, FormChallenge& form);
void to_json(Json& j, const ServerCertChallenge& challenge);
ServerCertChallenge fromJSON(const Json& j, std::type_identity<ServerCertChallenge>);
// An unknown "kind" throws BridgeProtocolError invalidMessage.
void to_json(Json& j, const BridgeChallenge& challenge);
void from_json(const Json& j, BridgeChallenge& challenge);
void to_json(Json& j, const BridgeAnswer& answer);
void from_json(const Json& j, BridgeAnswer& answer);

}  // namespace tovik
