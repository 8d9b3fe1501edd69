// Judges the certificate chain a gateway presented for the host the user
// configured, with OpenSSL's verification over the system's trust anchors
// (or the anchors given): whether a TLS server of that name may be trusted
// now, and, when not, the facts a person needs to decide.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/TovikJSON.hpp"
#include "core/model/AuthChallenge.hpp"

namespace tovik {

struct ServerTrustEvaluator {
  using DER = std::vector<std::uint8_t>;
  using Clock = std::function<Date()>;

  struct Verdict {
    bool trusted = false;  // a TLS server of the host at the clock's time
    std::optional<std::string> reason{};  // why not, in the user's language; none when trusted
    std::optional<std::string> subject{};
    std::optional<std::string> issuer{};
    std::optional<std::string> root{};  // the anchor the issuer check reached; only when not trusted
    std::vector<std::string> names{};   // what the first certificate is valid for
    std::optional<Date> notValidBefore{};
    std::optional<Date> notValidAfter{};
    AuthChallenge::ServerTrust::Validity validity = AuthChallenge::ServerTrust::Validity::current;
    bool issuerTrusted = false;  // the chain holds apart from the name and the dates
    bool nameMatches = false;
    bool revoked = false;

    friend bool operator==(const Verdict&, const Verdict&) = default;
  };

  // When present, these certificates and only these are trust anchors (any
  // of them, self-signed or not); when absent, the system's anchors are.
  std::optional<std::vector<DER>> anchors{};
  // The time a chain is judged at; read once per evaluation.
  Clock clock = [] { return std::chrono::system_clock::now(); };
  // Where the system's anchors are: a folder of PEM certificates by subject
  // hash, as update-ca-certificates keeps it.
  std::filesystem::path systemAnchors = "/etc/ssl/certs";

  // `chain` is the server's, its own certificate first; `host` the name or
  // address literal the connection was made to. Never fails: every problem
  // is in the verdict. Keeps no state between calls.
  Verdict evaluate(const std::vector<DER>& chain, std::string_view host) const;
};

// Whether a name a certificate is valid for (a DNS name, a "*." wildcard of
// exactly one leading label, or an address) matches the host.
bool certificateNameMatches(std::string_view name, std::string_view host);

}  // namespace tovik
