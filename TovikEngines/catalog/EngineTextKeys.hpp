// The fixed keys of the engines' string table beyond the error catalog's:
// form labels, sign-in messages and the reasons of a certificate's verdict.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovik::textkeys {

inline constexpr std::string_view fieldUsername = "field.username";
inline constexpr std::string_view fieldPassword = "field.password";
inline constexpr std::string_view fieldCode = "field.code";
inline constexpr std::string_view fieldOneTimeCode = "field.one_time_code";

inline constexpr std::string_view openvpnFieldsMissing = "openvpn.fields_missing";
inline constexpr std::string_view openvpnPasswordTooLong = "openvpn.password_too_long";
inline constexpr std::string_view ipsecUsernameMissing = "ipsec.username_missing";

inline constexpr std::string_view trustUnreadable = "trust.reason.unreadable";
inline constexpr std::string_view trustNotEvaluated = "trust.reason.not_evaluated";
inline constexpr std::string_view trustNotTrusted = "trust.reason.not_trusted";
inline constexpr std::string_view trustSelfSigned = "trust.reason.self_signed";
inline constexpr std::string_view trustUnknownIssuer = "trust.reason.unknown_issuer";
inline constexpr std::string_view trustExpired = "trust.reason.expired";
inline constexpr std::string_view trustIssuerExpired = "trust.reason.issuer_expired";
inline constexpr std::string_view trustNotYetValid = "trust.reason.not_yet_valid";
inline constexpr std::string_view trustIssuerNotYetValid = "trust.reason.issuer_not_yet_valid";
inline constexpr std::string_view trustOtherName = "trust.reason.other_name";
inline constexpr std::string_view trustWrongPurpose = "trust.reason.wrong_purpose";
inline constexpr std::string_view trustWeak = "trust.reason.weak";
inline constexpr std::string_view trustBadSignature = "trust.reason.bad_signature";
inline constexpr std::string_view trustRevoked = "trust.reason.revoked";
// "%1" is the verification library's own description of the problem.
inline constexpr std::string_view trustOther = "trust.reason.other";

// Every key the string table must hold a text for: the catalog's and these.
std::vector<std::string> all();

}  // namespace tovik::textkeys
