/*
 * Reduces a certificate's separate findings to one problem, so an expired one from an unknown
 * issuer is outOfDate.
 */
#include "core/model/AuthChallenge.hpp"

namespace tovik {

AuthChallenge::ServerTrust::Problem AuthChallenge::ServerTrust::problem() const {
  if (revoked) return Problem::revoked;
  if (validity != Validity::current) return Problem::outOfDate;
  if (!issuerTrusted) return Problem::unknownIssuer;
  if (!nameMatches) return Problem::otherName;
  return Problem::other;
}

}  // namespace tovik
