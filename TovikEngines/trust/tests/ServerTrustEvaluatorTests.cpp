// Trust evaluation against a PKI made in the test: a root that the evaluator
// is given as its only anchor, an intermediate, and leaves that are valid,
// expired, not yet valid, for another name, from an unknown issuer, for the
// wrong purpose or with a weak key; each with its verdict and its text. The
// time is the evaluator's clock, set per evaluation.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <QLocale>

#include "TovikEngines/catalog/EngineStrings.hpp"
#include "TovikEngines/trust/ServerTrustEvaluator.hpp"
#include "tests/support/TempDir.hpp"
#include "tests/support/TestPKI.hpp"

namespace tovik {
namespace {

namespace pki = testpki;
using Verdict = ServerTrustEvaluator::Verdict;
using Validity = AuthChallenge::ServerTrust::Validity;
using DER = pki::DER;

// Adjacent string literals are joined at compile time, so TOVIK_BINARY_DIR has to be a string
// literal. The reason texts expected below come from the translation tables in this folder.
const std::filesystem::path kTables = TOVIK_BINARY_DIR "/share/translations";

// Takes seconds since 1970. Certificate dates carry whole seconds too, so the verdict's dates can
// be compared with these for exact equality.
Date at(std::int64_t seconds) { return Date(std::chrono::seconds(seconds)); }

// Keeps one PKI for the whole suite, while each evaluator is built afresh with its own clock.
// Tests get the PKI only as const, so none can change the certificates another one relies on.
class ServerTrustEvaluatorTests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The reasons are compared as English text, so the tables are loaded before the first test
    // runs. A test that loads another language has to load English again.
    EngineStrings::load(kTables, QLocale("en"));
    pki_ = new PKI();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  // Members are initialised in declaration order: the root must stay above the intermediate, whose
  // initialiser signs with it.
  struct PKI {
    std::int64_t now = pki::now();
    pki::Certificate root = pki::issue(pki::rootPlan("Test Root CA"));
    pki::Certificate intermediate = [&] {
      auto plan = pki::rootPlan("Test Intermediate CA");
      plan.organization = "Tovik Test";
      return pki::issue(plan, &root);
    }();
    // Signed by the intermediate, not the root, so a chain verifies only if the intermediate is
    // sent along with the leaf.
    pki::Certificate leaf(pki::Plan plan) const { return pki::issue(plan, &intermediate); }
    pki::Plan gateway() const {
      auto plan = pki::serverPlan("gateway.test");
      plan.organization = "Gateway Org";
      // The IPv6 address is written long and in capitals on purpose: the evaluator prints the
      // address bytes through inet_ntop, so the verdict must show 2001:db8::10.
      plan.ipAddresses = {"192.0.2.10", "2001:DB8:0:0::10"};
      return plan;
    }
  };
  static inline PKI* pki_ = nullptr;

  const PKI& p() const { return *pki_; }
  // Giving anchors keeps the system's folder out of the evaluation, so the result does not depend
  // on the machine. The clock value is captured by copy because the lambda outlives this call.
  ServerTrustEvaluator evaluator(std::int64_t clock) const {
    ServerTrustEvaluator e;
    e.anchors = std::vector<DER>{p().root.der()};
    e.clock = [clock] { return at(clock); };
    return e;
  }
  Verdict evaluate(const std::vector<DER>& chain, std::string_view host) const {
    return evaluator(p().now).evaluate(chain, host);
  }
  // The order matters: the evaluator judges the first certificate and uses the rest only as
  // helpers for building the path. The root is left out because it is already the anchor.
  std::vector<DER> chainOf(const pki::Certificate& leaf) const { return {leaf.der(), p().intermediate.der()}; }
};

TEST_F(ServerTrustEvaluatorTests, ValidChainIsTrustedSilently) {
  auto leaf = p().leaf(p().gateway());
  auto plan = p().gateway();
  // Comparing the whole struct also checks what stays unset. A trusted verdict returns before the
  // reason, the root and the validity are worked out, so those keep their defaults.
  Verdict expected;
  expected.trusted = expected.issuerTrusted = expected.nameMatches = true;
  expected.subject = "gateway.test (Gateway Org)";
  expected.issuer = "Test Intermediate CA (Tovik Test)";
  expected.names = {"gateway.test", "192.0.2.10", "2001:db8::10"};
  expected.notValidBefore = at(plan.notBefore);
  expected.notValidAfter = at(plan.notAfter);
  EXPECT_EQ(evaluate(chainOf(leaf), "gateway.test"), expected);

  // The first host passes because outer dots are stripped and names are compared without regard to
  // case; the other two take the address path and are checked against the certificate's IP
  // entries.
  for (const char* host : {"GATEWAY.Test.", "192.0.2.10", "2001:db8::10"}) {
    SCOPED_TRACE(host);
    EXPECT_TRUE(evaluate(chainOf(leaf), host).trusted);
  }
  EXPECT_TRUE(evaluate({leaf.der(), p().intermediate.der(), p().root.der()}, "gateway.test").trusted)
      << "the root sent along";
}

// One row of the table below: how the leaf differs from the gateway's plan, the host asked for,
// and the verdict expected. Rows are filled by position, so a new field must be added to each of
// them in the same place.
struct Case {
  const char* name;
  std::function<pki::Plan(const pki::Plan&, std::int64_t now)> leaf;  // from the gateway's plan
  const char* host;
  bool fromUnknownRoot = false;
  // The verdict:
  const char* reason;
  // Worked out from the leaf's own dates against the clock, apart from the error that OpenSSL
  // reports.
  Validity validity;
  // Comes from a second verification without host name, purpose or key strength, so it can be true
  // although the chain was refused.
  bool issuerTrusted;
  bool nameMatches;
};

TEST_F(ServerTrustEvaluatorTests, UntrustedChainsCarryTheFactsToDecideOn) {
  const std::int64_t day = pki::kDay;
  const Case cases[] = {
      {"expired",
       [&](pki::Plan s, std::int64_t now) {
         // The second verification runs one second before notAfter, here ten days and one second
         // ago. The root and the intermediate must have been valid then, or issuerTrusted would be
         // false.
         s.notBefore = now - 400 * day;
         s.notAfter = now - 10 * day;
         return s;
       },
       "gateway.test", false, "The certificate has expired.", Validity::expired, true, true},
      {"not yet valid",
       [&](pki::Plan s, std::int64_t now) {
         // Here the second verification is moved forward to one second after notBefore, so the
         // issuers have to be valid ten days from now.
         s.notBefore = now + 10 * day;
         s.notAfter = now + 400 * day;
         return s;
       },
       "gateway.test", false, "The certificate is not valid yet.", Validity::notYetValid, true, true},
      {"wrong host", [](pki::Plan s, std::int64_t) { return s; }, "other.test", false,
       "The certificate was issued for a different server name.", Validity::current, true, false},
      {"address of another host", [](pki::Plan s, std::int64_t) { return s; }, "192.0.2.11", false,
       "The certificate was issued for a different server name.", Validity::current, true, false},
      {"unknown issuer", [](pki::Plan s, std::int64_t) { return s; }, "gateway.test", true,
       "The certificate was issued by an authority that this computer does not trust.", Validity::current, false,
       true},
      {"client certificate only",
       [](pki::Plan s, std::int64_t) {
         // Only the TLS server policy sets a purpose, so this leaf fails the first verification
         // and passes the second.
         s.usage = pki::Plan::Usage::clientOnly;
         return s;
       },
       "gateway.test", false, "The certificate is not meant for a server.", Validity::current, true, true},
      {"weak key",
       [](pki::Plan s, std::int64_t) {
         // A 1024-bit RSA key falls short of the 112 bits that the TLS server policy demands. The
         // second verification sets no such level, which is why the issuer still counts as
         // trusted.
         s.keyType = pki::KeyType::rsa1024;
         return s;
       },
       "gateway.test", false, "The certificate uses a key or signature that is too weak.", Validity::current, true,
       true},
  };
  auto otherRoot = pki::issue(pki::rootPlan("Unknown Root CA"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = c.leaf(p().gateway(), p().now);
    auto leaf = c.fromUnknownRoot ? pki::issue(plan, &otherRoot) : p().leaf(plan);
    // The unknown root is sent along, yet that does not make it an anchor: certificates from the
    // server only help to build the path.
    auto chain = c.fromUnknownRoot ? std::vector<DER>{leaf.der(), otherRoot.der()} : chainOf(leaf);
    auto verdict = evaluate(chain, c.host);
    EXPECT_FALSE(verdict.trusted);
    EXPECT_EQ(verdict.reason, c.reason);
    EXPECT_EQ(verdict.validity, c.validity);
    EXPECT_EQ(verdict.issuerTrusted, c.issuerTrusted);
    // The root is the last certificate of the path that OpenSSL built, so it is named although the
    // server never sent it. It stays empty when the second verification fails.
    EXPECT_EQ(verdict.root, c.issuerTrusted ? std::optional<std::string>("Test Root CA") : std::nullopt);
    EXPECT_EQ(verdict.nameMatches, c.nameMatches);
    EXPECT_FALSE(verdict.revoked);
    EXPECT_EQ(verdict.notValidBefore, at(plan.notBefore));
    EXPECT_EQ(verdict.notValidAfter, at(plan.notAfter));
    EXPECT_EQ(verdict.subject, "gateway.test (Gateway Org)");
  }
}

TEST_F(ServerTrustEvaluatorTests, SelfSignedCertificateHasNoTrustedIssuer) {
  auto plan = pki::serverPlan("gateway.test");
  plan.organization = "gateway.test";  // equal to the common name: not repeated
  // Issued without an issuer, so the certificate signs itself. The path ends at depth zero, which
  // gives a reason of its own instead of the unknown issuer text.
  auto self = pki::issue(plan);
  auto verdict = evaluate({self.der()}, "gateway.test");
  EXPECT_FALSE(verdict.trusted);
  EXPECT_EQ(verdict.reason, "The certificate is self-signed: no authority that this computer trusts vouches for it.");
  EXPECT_FALSE(verdict.issuerTrusted);
  EXPECT_EQ(verdict.root, std::nullopt);
  // Names are matched apart from the chain, so a certificate nobody vouches for can still carry
  // the right name.
  EXPECT_TRUE(verdict.nameMatches);
  EXPECT_EQ(verdict.subject, "gateway.test");
  EXPECT_EQ(verdict.issuer, "gateway.test");
}

TEST_F(ServerTrustEvaluatorTests, ChainIsJudgedAtTheClocksTimeNotTheSystems) {
  auto plan = p().gateway();
  plan.notBefore = p().now - 400 * pki::kDay;
  plan.notAfter = p().now - 10 * pki::kDay;
  auto expired = chainOf(p().leaf(plan));
  auto current = chainOf(p().leaf(p().gateway()));

  // One day before notAfter is eleven days ago, inside the window that runs from 400 to 10 days
  // ago.
  EXPECT_TRUE(evaluator(plan.notAfter - pki::kDay).evaluate(expired, "gateway.test").trusted)
      << "at a time inside its window the expired chain holds";
  // The opposite case: a leaf that is valid today is judged one day after its end.
  auto later = evaluator(p().gateway().notAfter + pki::kDay).evaluate(current, "gateway.test");
  EXPECT_FALSE(later.trusted);
  EXPECT_EQ(later.validity, Validity::expired);
  EXPECT_TRUE(later.issuerTrusted);

  // Two evaluators with their own clocks, at once: each sees its own time.
  std::atomic<int> wrong{0};
  // Each thread builds its own evaluator and only reads the shared chain and PKI. Failures are
  // counted in an atomic, as both threads may add to it, and checked once both have been joined.
  auto run = [&](std::int64_t clock, bool trusted) {
    auto e = evaluator(clock);
    for (int i = 0; i < 20; ++i)
      if (e.evaluate(expired, "gateway.test").trusted != trusted) ++wrong;
  };
  std::thread past(run, plan.notAfter - pki::kDay, true);
  std::thread present(run, p().now, false);
  past.join();
  present.join();
  EXPECT_EQ(wrong, 0);
}

TEST_F(ServerTrustEvaluatorTests, UnreadableChainsGiveTheUnreadableVerdict) {
  DER garbage{0x30, 0x03, 0x02, 0x01, 0x01};
  DER trailing = p().leaf(p().gateway()).der();
  // The parser stops at the end of the certificate and leaves this byte over; the evaluator then
  // rejects the whole entry.
  trailing.push_back(0);
  // An empty chain, a readable leaf followed by garbage, and a leaf with a byte too many. In the
  // second, one unreadable entry spoils the chain even though the leaf could be parsed.
  for (const auto& chain : {std::vector<DER>{}, std::vector<DER>{p().leaf(p().gateway()).der(), garbage},
                            std::vector<DER>{trailing}}) {
    // Apart from the reason everything keeps its default: the evaluator returns before it reads
    // any subject, name or date, even from a readable leaf.
    Verdict expected;
    expected.reason = "The server sent a certificate that cannot be read.";
    EXPECT_EQ(evaluate(chain, "gateway.test"), expected);
  }
}

TEST_F(ServerTrustEvaluatorTests, HostThatNamesNothingCannotBeEvaluated) {
  auto leaf = p().leaf(p().gateway());
  // Both hosts are empty once their outer dots are stripped. Verification cannot be set up without
  // a name, so the evaluator returns before it checks issuer or names.
  for (const char* host : {"", "..."}) {
    auto verdict = evaluate(chainOf(leaf), host);
    EXPECT_FALSE(verdict.trusted);
    EXPECT_EQ(verdict.reason, "The certificate could not be evaluated.");
    EXPECT_FALSE(verdict.issuerTrusted);
    EXPECT_FALSE(verdict.nameMatches);
    EXPECT_EQ(verdict.subject, "gateway.test (Gateway Org)") << "the facts are still read";
  }
  // The explicit length carries the NUL and the text after it into the string. Built from the
  // literal alone, the host would end at gateway.test and be trusted.
  EXPECT_FALSE(evaluate(chainOf(leaf), std::string("gateway.test\0.evil", 17)).trusted);
  // An address followed by a NUL is no address: only its first part would be checked.
  auto addressed = evaluate(chainOf(leaf), std::string("192.0.2.10\0.evil", 16));
  EXPECT_FALSE(addressed.trusted);
  EXPECT_FALSE(addressed.nameMatches);
}

TEST_F(ServerTrustEvaluatorTests, CertificateWithoutAlternativeNamesIsMatchedByItsSummary) {
  auto plan = pki::serverPlan("legacy.test");
  // With no alternative names in the certificate, the verdict's list falls back to the subject's
  // common name.
  plan.dnsNames.clear();
  auto verdict = evaluate(chainOf(p().leaf(plan)), "LEGACY.test");
  EXPECT_EQ(verdict.names, std::vector<std::string>{"legacy.test"});
  EXPECT_TRUE(verdict.nameMatches);
  // The summary names the server for the question, but a common name alone
  // never makes a chain trusted silently: TLS names come from the alternative
  // names.
  EXPECT_FALSE(verdict.trusted);
  EXPECT_TRUE(verdict.issuerTrusted);
}

TEST_F(ServerTrustEvaluatorTests, DatesPastTheClocksRangeAreShownAtItsEnd) {
  auto plan = p().gateway();
  // Where the clock counts nanoseconds in 64 bits its range ends in the year 2262, so this date
  // has to be clamped before it is shown.
  plan.notAfter = 253402300799;  // 9999-12-31T23:59:59Z
  auto verdict = evaluate({p().leaf(plan).der()}, "other.test");
  ASSERT_TRUE(verdict.notValidAfter);
  // The LL makes the product 64 bits wide whatever the type of kDay: 200 years are about 6.3
  // billion seconds, too many for 32 bits.
  EXPECT_GT(*verdict.notValidAfter, at(p().now + 200LL * 365 * pki::kDay));
  // Validity is decided on the unclamped seconds, so the clamped date has no part in it.
  EXPECT_EQ(verdict.validity, Validity::current);
}

TEST_F(ServerTrustEvaluatorTests, ReasonsAreInTheUsersLanguage) {
  EngineStrings::load(kTables, QLocale("tr_TR"));
  auto plan = p().gateway();
  plan.notBefore = p().now - 400 * pki::kDay;
  plan.notAfter = p().now - 10 * pki::kDay;
  // EXPECT rather than ASSERT, so that a mismatch does not leave the test before English is loaded
  // again.
  EXPECT_EQ(evaluate(chainOf(p().leaf(plan)), "gateway.test").reason, "Sertifikanın süresi dolmuş.");
  EngineStrings::load(kTables, QLocale("en"));
}

// The system's anchors: a hashed folder as update-ca-certificates keeps one.
TEST_F(ServerTrustEvaluatorTests, SystemAnchorsComeFromTheHashedFolder) {
  auto chain = chainOf(p().leaf(p().gateway()));
  ServerTrustEvaluator system;
  system.clock = [&] { return at(p().now); };
  EXPECT_FALSE(system.evaluate(chain, "gateway.test").trusted) << "a test root is no system anchor";

  TempDir folder("tovik-anchors");
  p().root.writePEM(folder.path() / "test-root.pem");
  std::string line = "openssl rehash '" + folder.path().string() + "' 2>&1";
  // OpenSSL looks anchors up by file names made from the subject's hash. The rehash adds such a
  // name for the PEM file, which would not be found under its own.
  ASSERT_EQ(std::system(line.c_str()), 0);
  // The same evaluator can be pointed elsewhere between calls because each verification opens the
  // folder anew.
  system.systemAnchors = folder.path();
  EXPECT_TRUE(system.evaluate(chain, "gateway.test").trusted);
  EXPECT_FALSE(system.evaluate({p().intermediate.der()}, "gateway.test").trusted)
      << "an intermediate is no anchor of the system";
}

TEST(CertificateNameTests, NamesMatchHostsByTheRules) {
  struct Case {
    const char* name;
    const char* host;
    bool matches;
  };
  // A wildcard stands for the text before the host's first dot. For a.b.example.com the remainder
  // is .b.example.com, which differs from .example.com, so the row expects no match.
  const Case cases[] = {
      {"gateway.test", "gateway.test", true},
      {"Gateway.TEST", "gateway.test", true},
      {"gateway.test", "GATEWAY.test.", true},
      {"gateway.test", ".gateway.test", true},
      {"gateway.test.", "gateway.test", false},  // the pattern keeps its dot
      {"gateway.test", "gateway.tes", false},
      {"*.example.com", "vpn.example.com", true},
      {"*.example.com", "VPN.Example.Com.", true},
      {"*.example.com", "example.com", false},
      {"*.example.com", "a.b.example.com", false},
      {"*.example.com", "vpnexample.com", false},
      {"*.", "a", false},
      {"v*.example.com", "vpn.example.com", false},
      {"192.0.2.1", "192.0.2.1", true},
      {"192.0.2.1", "192.0.2.2", false},
      {"::ffff:192.0.2.1", "192.0.2.1", false},  // IPv4 never matches IPv6
      {"2001:db8::1", "2001:DB8:0:0:0:0:0:1", true},
      {"*.2.1", "192.0.2.1", false},           // an address never matches a wildcard
      {"gateway.test", "192.0.2.1", false},
      {"192.0.2.1", "192.0.2.1.", true},       // not an address but a name, written with its dot
  };
  for (const auto& c : cases)
    EXPECT_EQ(certificateNameMatches(c.name, c.host), c.matches) << c.name << " against " << c.host;
  // A NUL ends neither text: what follows it is part of the name or the host.
  EXPECT_FALSE(certificateNameMatches(std::string("192.0.2.1\0.evil.test", 19), "192.0.2.1"));
  // The NUL keeps the host from being read as an address, so both texts are compared in full as
  // names, and differ.
  EXPECT_FALSE(certificateNameMatches("192.0.2.1", std::string("192.0.2.1\0.evil.test", 19)));
  EXPECT_FALSE(certificateNameMatches("gateway.test", std::string("gateway.test\0.evil", 17)));
}

}  // namespace
}  // namespace tovik
