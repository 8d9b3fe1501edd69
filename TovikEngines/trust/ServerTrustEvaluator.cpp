#include "TovikEngines/trust/ServerTrustEvaluator.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "core/text/ASCII.hpp"
#include "TovikEngines/catalog/EngineStrings.hpp"
#include "TovikEngines/catalog/EngineTextKeys.hpp"

namespace tovik {

namespace {

using Validity = AuthChallenge::ServerTrust::Validity;
using Seconds = std::int64_t;  // since 1970, UTC

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct ContextFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct NamesFree {
  void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// The whole byte string must be one certificate: trailing bytes make it
// unreadable, as a pin refuses them too.
Certificate parse(const ServerTrustEvaluator::DER& der) {
  if (der.empty() || der.size() > static_cast<std::size_t>(std::numeric_limits<long>::max())) return nullptr;
  const unsigned char* p = der.data();
  Certificate cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (cert && p != der.data() + der.size()) cert.reset();
  return cert;
}

std::optional<Seconds> secondsOf(const ASN1_TIME* time) {
  std::tm tm{};
  if (!time || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  using namespace std::chrono;
  auto day = year{tm.tm_year + 1900} / month{static_cast<unsigned>(tm.tm_mon + 1)} / std::chrono::day{static_cast<unsigned>(tm.tm_mday)};
  if (!day.ok()) return std::nullopt;
  return sys_days(day).time_since_epoch().count() * Seconds{86400} + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

// Dates past the clock's range (certificates valid "until 9999" exist) are
// shown at the range's end; every comparison is made in whole seconds.
Date toDate(Seconds s) {
  using namespace std::chrono;
  constexpr Seconds high = duration_cast<seconds>(Date::duration::max()).count() - 1;
  constexpr Seconds low = duration_cast<seconds>(Date::duration::min()).count() + 1;
  return Date(duration_cast<Date::duration>(seconds(std::clamp(s, low, high))));
}

Seconds toSeconds(Date date) { return std::chrono::floor<std::chrono::seconds>(date).time_since_epoch().count(); }

std::optional<std::string> text(const ASN1_STRING* value) {
  if (!value) return std::nullopt;
  unsigned char* utf8 = nullptr;
  int size = ASN1_STRING_to_UTF8(&utf8, value);
  if (size < 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
  OPENSSL_free(utf8);
  return out;
}

std::optional<std::string> firstEntry(const X509_NAME* name, int nid) {
  int at = X509_NAME_get_index_by_NID(name, nid, -1);
  if (at < 0) return std::nullopt;
  return text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
}

// "CN (O)" when both are there and differ, CN alone, else O.
std::optional<std::string> nameText(const X509_NAME* name) {
  if (!name) return std::nullopt;
  auto cn = firstEntry(name, NID_commonName);
  auto o = firstEntry(name, NID_organizationName);
  if (cn && o && *o != *cn) return *cn + " (" + *o + ")";
  if (cn) return cn;
  return o;
}

std::string addressText(const unsigned char* bytes, int size) {
  char buffer[INET6_ADDRSTRLEN] = {};
  if (size == 4) return ::inet_ntop(AF_INET, bytes, buffer, sizeof buffer);
  return ::inet_ntop(AF_INET6, bytes, buffer, sizeof buffer);
}

// DNS names as written, addresses in their standard short text, in order.
std::vector<std::string> alternativeNames(X509* cert) {
  std::vector<std::string> out;
  std::unique_ptr<GENERAL_NAMES, NamesFree> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
    if (entry->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = entry->d.dNSName;
      out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                       static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (entry->type == GEN_IPADD) {
      int size = ASN1_STRING_length(entry->d.iPAddress);
      if (size == 4 || size == 16) out.push_back(addressText(ASN1_STRING_get0_data(entry->d.iPAddress), size));
    }
  }
  return out;
}

// A one-line summary of whom a certificate is for: its common name, else
// its first alternative name, else its organisation.
std::optional<std::string> subjectSummary(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  if (auto cn = firstEntry(subject, NID_commonName)) return cn;
  if (auto names = alternativeNames(cert); !names.empty()) return names.front();
  return firstEntry(subject, NID_organizationName);
}

// An address host, as IPv4 text first and IPv6 text second: its family and bytes.
// The whole text must be the address: inet_pton would stop at a NUL and
// judge only the part before it.
std::optional<std::pair<int, std::array<unsigned char, 16>>> address(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string s(text);
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET, s.c_str(), bytes.data()) == 1) return std::pair{AF_INET, bytes};
  if (::inet_pton(AF_INET6, s.c_str(), bytes.data()) == 1) return std::pair{AF_INET6, bytes};
  return std::nullopt;
}

std::string lower(std::string_view text) { return ascii::lowered(text); }

std::string withoutOuterDots(std::string_view host) {
  auto first = host.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  auto last = host.find_last_not_of('.');
  return std::string(host.substr(first, last - first + 1));
}

enum class Policy { tlsServer, basic };

struct Facts {
  std::vector<Certificate> certificates;
  std::optional<Seconds> notBefore;
  std::optional<Seconds> notAfter;
};

// One verification of the chain. An empty optional means the evaluation
// could not even be set up; otherwise the outcome with its error and the
// built chain's last certificate.
struct Outcome {
  bool trusted = false;
  int error = X509_V_OK;
  int depth = 0;
  std::optional<std::string> root;
};

std::unique_ptr<X509_STORE, StoreFree> makeStore(const ServerTrustEvaluator& evaluator) {
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (!store) return store;
  if (evaluator.anchors) {
    for (const auto& der : *evaluator.anchors)
      if (auto anchor = parse(der)) X509_STORE_add_cert(store.get(), anchor.get());  // the store takes a reference
  } else {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store.get(), X509_LOOKUP_hash_dir());
    if (!lookup || X509_LOOKUP_add_dir(lookup, evaluator.systemAnchors.c_str(), X509_FILETYPE_PEM) != 1)
      store.reset();
  }
  return store;
}

std::optional<Outcome> verify(const ServerTrustEvaluator& evaluator, const Facts& facts, Policy policy,
                              std::string_view host, Seconds at) {
  auto store = makeStore(evaluator);
  if (!store) return std::nullopt;
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  if (!untrusted) return std::nullopt;
  for (std::size_t i = 1; i < facts.certificates.size(); ++i)
    if (!sk_X509_push(untrusted.get(), facts.certificates[i].get())) return std::nullopt;
  std::unique_ptr<X509_STORE_CTX, ContextFree> ctx(X509_STORE_CTX_new());
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), facts.certificates.front().get(), untrusted.get()) != 1)
    return std::nullopt;

  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // The time of this evaluation alone, never the process's clock.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at));
  // Given anchors are anchors whether or not they are roots.
  if (evaluator.anchors) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (policy == Policy::tlsServer) {
    if (X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER) != 1) return std::nullopt;
    // 112 bits: RSA and DH keys of 2048 bits and more, no SHA-1 signatures.
    X509_VERIFY_PARAM_set_auth_level(param, 2);
    if (auto ip = address(host)) {
      if (X509_VERIFY_PARAM_set1_ip(param, ip->second.data(), ip->first == AF_INET ? 4 : 16) != 1) return std::nullopt;
    } else {
      // An empty name would clear the check instead of failing it.
      std::string name = withoutOuterDots(host);
      if (name.empty() || X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()) != 1) return std::nullopt;
      // Names come from the subject alternative names alone, as the platform's TLS
      // policy has it: a subject common name never stands in for them.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    }
  }

  Outcome outcome;
  outcome.trusted = X509_verify_cert(ctx.get()) == 1;
  outcome.error = X509_STORE_CTX_get_error(ctx.get());
  outcome.depth = X509_STORE_CTX_get_error_depth(ctx.get());
  if (outcome.trusted) {
    STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
    if (built && sk_X509_num(built) > 0) outcome.root = subjectSummary(sk_X509_value(built, sk_X509_num(built) - 1));
  }
  return outcome;
}

std::string reasonFor(int error, int depth) {
  using namespace textkeys;
  switch (error) {
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
      return EngineStrings::text(trustNotTrusted);
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return EngineStrings::text(trustSelfSigned);
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      return EngineStrings::text(trustUnknownIssuer);
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return EngineStrings::text(depth == 0 ? trustExpired : trustIssuerExpired);
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return EngineStrings::text(depth == 0 ? trustNotYetValid : trustIssuerNotYetValid);
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return EngineStrings::text(trustOtherName);
    case X509_V_ERR_INVALID_PURPOSE:
      return EngineStrings::text(trustWrongPurpose);
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return EngineStrings::text(trustWeak);
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return EngineStrings::text(trustBadSignature);
    case X509_V_ERR_CERT_REVOKED:
      return EngineStrings::text(trustRevoked);
    default:
      return EngineStrings::text(trustOther, {X509_verify_cert_error_string(error)});
  }
}

}  // namespace

bool certificateNameMatches(std::string_view name, std::string_view host) {
  if (auto hostAddress = address(host)) {
    auto nameAddress = address(name);
    return nameAddress && *nameAddress == *hostAddress;
  }
  std::string pattern = lower(name);
  std::string target = lower(withoutOuterDots(host));
  if (pattern.starts_with("*.")) {
    auto dot = target.find('.');
    return dot != std::string::npos && dot > 0 && std::string_view(target).substr(dot) == std::string_view(pattern).substr(1);
  }
  return pattern == target;
}

ServerTrustEvaluator::Verdict ServerTrustEvaluator::evaluate(const std::vector<DER>& chain, std::string_view host) const {
  const Seconds now = toSeconds(clock());
  Verdict verdict;

  Facts facts;
  for (const auto& der : chain)
    if (auto cert = parse(der)) facts.certificates.push_back(std::move(cert));
  if (chain.empty() || facts.certificates.size() < chain.size()) {
    verdict.reason = EngineStrings::text(textkeys::trustUnreadable);
    return verdict;
  }

  X509* leaf = facts.certificates.front().get();
  facts.notBefore = secondsOf(X509_get0_notBefore(leaf));
  facts.notAfter = secondsOf(X509_get0_notAfter(leaf));
  if (facts.notBefore) verdict.notValidBefore = toDate(*facts.notBefore);
  if (facts.notAfter) verdict.notValidAfter = toDate(*facts.notAfter);
  auto summary = subjectSummary(leaf);
  verdict.subject = nameText(X509_get_subject_name(leaf));
  if (!verdict.subject) verdict.subject = summary;
  verdict.issuer = nameText(X509_get_issuer_name(leaf));
  verdict.names = alternativeNames(leaf);
  if (verdict.names.empty() && summary) verdict.names = {*summary};

  auto server = verify(*this, facts, Policy::tlsServer, host, now);
  if (!server) {
    verdict.reason = EngineStrings::text(textkeys::trustNotEvaluated);
    return verdict;
  }
  if (server->trusted) {
    verdict.trusted = verdict.issuerTrusted = verdict.nameMatches = true;
    return verdict;
  }

  verdict.reason = reasonFor(server->error, server->depth);
  verdict.revoked = server->error == X509_V_ERR_CERT_REVOKED;
  if (facts.notBefore && now < *facts.notBefore)
    verdict.validity = Validity::notYetValid;
  else if (facts.notAfter && now > *facts.notAfter)
    verdict.validity = Validity::expired;

  // The issuers are judged at a moment inside the certificate's own window,
  // so that an expired certificate from a trusted issuer still says so.
  Seconds at = now;
  if (facts.notBefore && at < *facts.notBefore) at = *facts.notBefore + 1;
  if (facts.notAfter && at > *facts.notAfter) at = *facts.notAfter - 1;
  if (auto basic = verify(*this, facts, Policy::basic, host, at); basic && basic->trusted) {
    verdict.issuerTrusted = true;
    verdict.root = basic->root;
  }
  verdict.nameMatches =
      std::any_of(verdict.names.begin(), verdict.names.end(), [&](const auto& name) { return certificateNameMatches(name, host); });
  return verdict;
}

}  // namespace tovik
