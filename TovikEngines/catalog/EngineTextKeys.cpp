/*
 * Joins the error catalog's keys and the fixed keys of the header into the one list the
 * string-table tests check translations against.
 */
#include "TovikEngines/catalog/EngineTextKeys.hpp"

#include "TovikEngines/catalog/ErrorCatalog.hpp"

namespace tovik::textkeys {

std::vector<std::string> all() {
  std::vector<std::string> keys = ErrorCatalog::keys();
  // A key added to the header must be added here too; otherwise those tests reject its text as
  // unknown.
  for (auto key : {fieldUsername, fieldPassword, fieldCode, fieldOneTimeCode, openvpnFieldsMissing,
                   openvpnPasswordTooLong, ipsecUsernameMissing, trustUnreadable, trustNotEvaluated, trustNotTrusted,
                   trustSelfSigned, trustUnknownIssuer, trustExpired, trustIssuerExpired, trustNotYetValid,
                   trustIssuerNotYetValid, trustOtherName, trustWrongPurpose, trustWeak, trustBadSignature,
                   trustRevoked, trustOther})
    keys.emplace_back(key);
  return keys;
}

}  // namespace tovik::textkeys
