// The IKEv1 settings of a Fortinet IPsec profile with a pre-shared key. The
// same record, in the same JSON form, travels in the IPsec engine start data.
// The pre-shared key and the XAuth password are never part of it.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/model/Enumeration.hpp"
#include "core/json/TovikJSON.hpp"

namespace tovik {

struct IPsecOptions {
  enum class ExchangeMode { aggressive, main };
  enum class Encryption { des, tripleDES, aes128, aes192, aes256, aes128GCM, aes256GCM };
  enum class Authentication { md5, sha1, sha256, sha384, sha512 };
  // The value is the IKE group number, which is also the JSON form; the
  // declaration order is the numeric order, so comparisons follow it.
  enum class DHGroup : int {
    modp768 = 1,
    modp1024 = 2,
    modp1536 = 5,
    modp2048 = 14,
    modp3072 = 15,
    modp4096 = 16,
    modp6144 = 17,
    modp8192 = 18,
    ecp256 = 19,
    ecp384 = 20,
    ecp521 = 21,
  };

  struct Proposal {
    Encryption encryption = Encryption::aes128;
    Authentication authentication = Authentication::sha256;

    friend bool operator==(const Proposal&, const Proposal&) = default;
  };

  struct Phase1 {
    std::vector<Proposal> proposals{{Encryption::aes128, Authentication::sha256},
                                    {Encryption::aes256, Authentication::sha256}};
    std::vector<DHGroup> dhGroups{DHGroup::modp2048};
    std::int64_t keyLife = 86400;
    bool deadPeerDetection = true;

    friend bool operator==(const Phase1&, const Phase1&) = default;
  };

  struct Phase2 {
    std::vector<Proposal> proposals{{Encryption::aes128, Authentication::sha1},
                                    {Encryption::aes256, Authentication::sha256}};
    std::optional<std::int64_t> keyLifeSeconds = 43200;
    std::optional<std::int64_t> keyLifeKilobytes;
    bool pfs = true;
    DHGroup dhGroup = DHGroup::modp2048;

    friend bool operator==(const Phase2&, const Phase2&) = default;
  };

  // Limits kept by the profile editor and the start-request validation; the
  // JSON reader does not apply them.
  struct ClosedRange {
    std::int64_t lowerBound;
    std::int64_t upperBound;
    constexpr bool contains(std::int64_t value) const { return value >= lowerBound && value <= upperBound; }
  };
  static constexpr std::size_t maxProposals = 2;  // per phase, at least one
  static constexpr ClosedRange keyLifeSecondsRange{120, 172800};
  static constexpr ClosedRange keyLifeKilobytesRange{5120, 4294967295};
  static constexpr std::size_t maxBackupGateways = 8;

  // The members' defaults are those of a new IPsec profile in the editor and
  // those filled in for keys missing on reading.
  ExchangeMode exchangeMode = ExchangeMode::aggressive;
  std::optional<std::string> localID;
  bool xauth = true;
  std::vector<std::string> backupGateways;
  Phase1 phase1;
  Phase2 phase2;

  friend bool operator==(const IPsecOptions&, const IPsecOptions&) = default;
};

// Combined-mode ciphers; phase 1 must not use them.
constexpr bool isGCM(IPsecOptions::Encryption e) {
  return e == IPsecOptions::Encryption::aes128GCM || e == IPsecOptions::Encryption::aes256GCM;
}

// The group number of a case, and the case of a group number (none for any
// number but 1, 2, 5 and 14 to 21).
constexpr int rawValue(IPsecOptions::DHGroup group) { return static_cast<int>(group); }
std::optional<IPsecOptions::DHGroup> dhGroupFromRaw(std::int64_t number);

template <>
struct EnumTable<IPsecOptions::ExchangeMode> {
  using E = IPsecOptions::ExchangeMode;
  static constexpr std::string_view name = "ExchangeMode";
  static constexpr std::array<std::pair<E, std::string_view>, 2> cases{{
      {E::aggressive, "aggressive"},
      {E::main, "main"},
  }};
};

template <>
struct EnumTable<IPsecOptions::Encryption> {
  using E = IPsecOptions::Encryption;
  static constexpr std::string_view name = "Encryption";
  static constexpr std::array<std::pair<E, std::string_view>, 7> cases{{
      {E::des, "des"},
      {E::tripleDES, "3des"},
      {E::aes128, "aes128"},
      {E::aes192, "aes192"},
      {E::aes256, "aes256"},
      {E::aes128GCM, "aes128gcm"},
      {E::aes256GCM, "aes256gcm"},
  }};
};

template <>
struct EnumTable<IPsecOptions::Authentication> {
  using E = IPsecOptions::Authentication;
  static constexpr std::string_view name = "Authentication";
  static constexpr std::array<std::pair<E, std::string_view>, 5> cases{{
      {E::md5, "md5"},
      {E::sha1, "sha1"},
      {E::sha256, "sha256"},
      {E::sha384, "sha384"},
      {E::sha512, "sha512"},
  }};
};

// The groups travel as numbers, not texts, so they have no EnumTable; this
// gives them the same allCases<E>() as the other enumerations.
template <class E>
  requires std::same_as<E, IPsecOptions::DHGroup>
constexpr std::array<IPsecOptions::DHGroup, 11> allCases() {
  using G = IPsecOptions::DHGroup;
  return {G::modp768,  G::modp1024, G::modp1536, G::modp2048, G::modp3072, G::modp4096,
          G::modp6144, G::modp8192, G::ecp256,   G::ecp384,   G::ecp521};
}

void to_json(Json& j, IPsecOptions::DHGroup group);
void from_json(const Json& j, IPsecOptions::DHGroup& group);
void to_json(Json& j, const IPsecOptions::Proposal& proposal);
void from_json(const Json& j, IPsecOptions::Proposal& proposal);
void to_json(Json& j, const IPsecOptions::Phase1& phase);
void from_json(const Json& j, IPsecOptions::Phase1& phase);
void to_json(Json& j, const IPsecOptions::Phase2& phase);
void from_json(const Json& j, IPsecOptions::Phase2& phase);
void to_json(Json& j, const IPsecOptions& options);
void from_json(const Json& j, IPsecOptions& options);

}  // namespace tovik
