// A question that signing in puts to the user (a form, a server certificate
// to decide on, a sign-in on the gateway's web page) and the user's answer.
// In-memory values of the application: they never cross a process, so they
// have no JSON form; the engines translate the bridge's and the helper's own
// challenge types to and from these.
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
#include "core/profile/TrustedServer.hpp"
#include "core/model/URL.hpp"

namespace tovik {

struct AuthChallenge {
  enum class Kind { form, serverTrust, saml };

  struct Field {
    enum class FieldType { text, password, otp, select };

    struct Option {
      std::string value;  // what is submitted when chosen
      std::string label;  // what is shown

      friend bool operator==(const Option&, const Option&) = default;
    };

    std::string id;  // key of this field's value in the answer
    FieldType type = FieldType::text;
    std::string label;
    std::optional<std::string> value{};  // what the field starts with
    std::vector<Option> options{};       // a select field's choices; empty otherwise
    bool rememberable = false;

    friend bool operator==(const Field&, const Field&) = default;
  };

  struct Form {
    std::vector<Field> fields;

    friend bool operator==(const Form&, const Form&) = default;
  };

  // The certificate a server presented and what was found wrong with it.
  struct ServerTrust {
    enum class Validity { current, expired, notYetValid };
    // The one problem by which the sign-in window names a certificate.
    enum class Problem { revoked, outOfDate, unknownIssuer, otherName, other };

    std::string host;
    std::int64_t port = 0;
    CertificatePin fingerprint;
    std::string reason;
    std::optional<std::string> subject{};
    std::optional<std::string> issuer{};
    std::optional<std::string> root{};
    std::vector<std::string> names{};
    std::optional<Date> notValidBefore{};
    std::optional<Date> notValidAfter{};
    Validity validity = Validity::current;
    bool issuerTrusted = false;
    bool nameMatches = false;
    bool revoked = false;
    bool acceptedBefore = false;  // the kept pin for this server equals fingerprint
    std::optional<CertificatePin> previouslyAcceptedFingerprint{};  // only when it differs

    // The first that applies of revoked, outOfDate, unknownIssuer, otherName;
    // other otherwise. What was accepted before does not enter into it.
    Problem problem() const;

    friend bool operator==(const ServerTrust&, const ServerTrust&) = default;
  };

  struct SAMLSignIn {
    URL url;                // where the web sign-in starts
    TrustedServer server;   // the gateway and the pin its web connection is held to
    std::string cookie;     // the cookie that carries the session when done ("SVPNCOOKIE")
    std::string landingPath;  // the page shown after a successful sign-in ("/sslvpn/portal")

    friend bool operator==(const SAMLSignIn&, const SAMLSignIn&) = default;
  };

  using Content = std::variant<Form, ServerTrust, SAMLSignIn>;

  std::string id;  // carried back as the answer's challengeID
  std::optional<std::string> title{};
  std::optional<std::string> message{};
  std::optional<std::string> error{};  // about the previous attempt
  bool rejected = false;               // the previous answer was not accepted
  Content content;

  Kind kind() const noexcept { return static_cast<Kind>(content.index()); }

  friend bool operator==(const AuthChallenge&, const AuthChallenge&) = default;
};

struct AuthAnswer {
  enum class Action { submit, cancel, trustOnce, reject };

  std::string challengeID;
  Action action = Action::cancel;
  std::map<std::string, SecretString> values{};  // a form's entries by field id
  bool remember = false;

  friend bool operator==(const AuthAnswer&, const AuthAnswer&) = default;
};

template <>
struct EnumTable<AuthChallenge::Kind> {
  using K = AuthChallenge::Kind;
  static constexpr std::string_view name = "Kind";
  static constexpr std::array<std::pair<K, std::string_view>, 3> cases{{
      {K::form, "form"},
      {K::serverTrust, "server_trust"},
      {K::saml, "saml"},
  }};
};

template <>
struct EnumTable<AuthChallenge::Field::FieldType> {
  using T = AuthChallenge::Field::FieldType;
  static constexpr std::string_view name = "FieldType";
  static constexpr std::array<std::pair<T, std::string_view>, 4> cases{{
      {T::text, "text"},
      {T::password, "password"},
      {T::otp, "otp"},
      {T::select, "select"},
  }};
};

template <>
struct EnumTable<AuthAnswer::Action> {
  using A = AuthAnswer::Action;
  static constexpr std::string_view name = "Action";
  static constexpr std::array<std::pair<A, std::string_view>, 4> cases{{
      {A::submit, "submit"},
      {A::cancel, "cancel"},
      {A::trustOnce, "trust_once"},
      {A::reject, "reject"},
  }};
};

}  // namespace tovik
