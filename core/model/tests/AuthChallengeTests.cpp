// The in-memory sign-in question and answer: the order in which certificate
// problems are named, kinds, raw texts and equality.
#include <gtest/gtest.h>

#include "core/model/AuthChallenge.hpp"

namespace tovik {
namespace {

using Trust = AuthChallenge::ServerTrust;
using Problem = Trust::Problem;
using Validity = Trust::Validity;

// Builds a well-formed pin that differs by one letter, so tests can tell fingerprints apart. 42
// letters carry 252 bits and the closing "A" the last 4 of 256, with its two spare bits zero,
// which keeps the text canonical. The result is dereferenced unchecked, so c must belong to the
// base64 alphabet.
CertificatePin pin(char c) {
  return *CertificatePin::fromRaw(std::string("pin-sha256:") + std::string(42, c) + "A=");
}

// Fixes the precedence: revoked, then out of date, unknown issuer, other name, and finally other
// when no check fails. Rows with several faults at once prove the order, and rows with a single
// fault prove that it is enough by itself.
TEST(AuthChallengeServerTrust, ProblemIsTheFirstThatApplies) {
  struct Case {
    const char* name;
    bool revoked;
    Validity validity;
    bool issuerTrusted;
    bool nameMatches;
    Problem problem;
  };
  const Case cases[] = {
      {"everything wrong", true, Validity::expired, false, false, Problem::revoked},
      {"revoked but otherwise fine", true, Validity::current, true, true, Problem::revoked},
      {"expired from an unknown issuer", false, Validity::expired, false, false, Problem::outOfDate},
      {"not yet valid", false, Validity::notYetValid, true, true, Problem::outOfDate},
      {"current, unknown issuer, other name", false, Validity::current, false, false, Problem::unknownIssuer},
      {"current, trusted, other name", false, Validity::current, true, false, Problem::otherName},
      {"current, trusted, matching", false, Validity::current, true, true, Problem::other},
  };
  for (const auto& c : cases) {
    // A new value for each row, so the acceptance fields set at the end of one pass don't reach
    // the next.
    Trust trust{.host = "vpn.example.com", .port = 443, .fingerprint = pin('A'), .reason = "r"};
    trust.revoked = c.revoked;
    trust.validity = c.validity;
    trust.issuerTrusted = c.issuerTrusted;
    trust.nameMatches = c.nameMatches;
    EXPECT_EQ(trust.problem(), c.problem) << c.name;
    // What was accepted before never changes the problem.
    trust.acceptedBefore = true;
    // The earlier fingerprint differs from the current one, as after a certificate change, and the
    // expected problem still stays the same.
    trust.previouslyAcceptedFingerprint = pin('B');
    EXPECT_EQ(trust.problem(), c.problem) << c.name << " (accepted before)";
  }
}

// The kind is not set anywhere here: it follows from which alternative the content holds.
TEST(AuthChallengeValues, KindFollowsTheContent) {
  AuthChallenge form{.id = "c1", .content = AuthChallenge::Form{}};
  AuthChallenge trust{.id = "c2", .content = Trust{.host = "h", .port = 443, .fingerprint = pin('A'), .reason = "r"}};
  AuthChallenge saml{.id = "c3",
                     .content = AuthChallenge::SAMLSignIn{*URL::fromString("https://gw/remote/saml"),
                                                          TrustedServer{"gw", 443, pin('A')}, "SVPNCOOKIE",
                                                          "/sslvpn/portal"}};
  EXPECT_EQ(form.kind(), AuthChallenge::Kind::form);
  EXPECT_EQ(trust.kind(), AuthChallenge::Kind::serverTrust);
  EXPECT_EQ(saml.kind(), AuthChallenge::Kind::saml);
  EXPECT_EQ(rawValue(saml.kind()), "saml");
  // The raw text has an underscore where the enumerator has a capital.
  EXPECT_EQ(rawValue(trust.kind()), "server_trust");
}

TEST(AuthChallengeValues, RawTextsAreExact) {
  EXPECT_EQ(enumFromRaw<AuthAnswer::Action>("trust_once"), AuthAnswer::Action::trustOnce);
  // The enumerator's own spelling is not a raw text.
  EXPECT_EQ(enumFromRaw<AuthAnswer::Action>("trustOnce"), std::nullopt);
  EXPECT_EQ(enumFromRaw<AuthChallenge::Field::FieldType>("otp"), AuthChallenge::Field::FieldType::otp);
  EXPECT_EQ(enumFromRaw<AuthChallenge::Kind>("serverTrust"), std::nullopt);
  auto kinds = allCases<AuthChallenge::Kind>();
  // First and last entries fix the order in which the cases are listed.
  EXPECT_EQ(kinds.front(), AuthChallenge::Kind::form);
  EXPECT_EQ(kinds.back(), AuthChallenge::Kind::saml);
  auto actions = allCases<AuthAnswer::Action>();
  EXPECT_EQ(actions.size(), 4u);
  // The index ties trustOnce to third place, so inserting or moving an action before it fails
  // here.
  EXPECT_EQ(actions[2], AuthAnswer::Action::trustOnce);
}

// Each step changes one field of a copy and expects inequality. The copy is restored in between,
// so a difference left from the previous step can't hide a field that the comparison skips.
TEST(AuthChallengeValues, EqualityComparesEveryField) {
  AuthChallenge a{.id = "c1",
                  .content = AuthChallenge::Form{{AuthChallenge::Field{"password",
                                                                       AuthChallenge::Field::FieldType::password,
                                                                       "Password", std::nullopt, {}, true}}}};
  auto b = a;
  EXPECT_EQ(a, b);
  b.rejected = true;
  EXPECT_NE(a, b);
  b = a;
  // The change sits inside a list inside the content variant, so equality has to reach down to the
  // single field.
  std::get<AuthChallenge::Form>(b.content).fields[0].rememberable = false;
  EXPECT_NE(a, b);

  AuthAnswer x{"c1", AuthAnswer::Action::submit, {{"password", "one"}}, false};
  auto y = x;
  EXPECT_EQ(x, y);
  // The key stays the same and just its value changes, so comparing the keys alone would not be
  // enough.
  y.values["password"] = "two";
  EXPECT_NE(x, y);
  y = x;
  y.remember = true;
  EXPECT_NE(x, y);
}

}  // namespace
}  // namespace tovik
