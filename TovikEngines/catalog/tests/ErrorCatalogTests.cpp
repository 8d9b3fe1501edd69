// The error catalog: which key each code and engine reads (the engine
// variants), the texts it gives in English and Turkish, and stage titles.
#include <gtest/gtest.h>

#include <QLocale>

#include "TovikEngines/catalog/EngineStrings.hpp"
#include "TovikEngines/catalog/ErrorCatalog.hpp"

namespace tovik {
namespace {

using Code = ConnectionError::Code;
const std::filesystem::path kBuilt = TOVIK_BINARY_DIR "/share/translations";

// Each code with variants is tried both with an engine that has its own text and with one that
// does not, so a missing suffix and a stray one both fail. authFailed stands for the codes without
// variants.
TEST(ErrorCatalogTests, EngineVariantsApplyOnlyToTheirKeys) {
  struct Case {
    Code code;
    std::optional<EngineKind> engine;
    const char* reason;
    const char* suggestion;
  };
  const Case cases[] = {
      {Code::sessionNotResumed, EngineKind::openvpn, "error.session_not_resumed.reason.openvpn",
       "error.session_not_resumed.suggestion.openvpn"},
      {Code::sessionNotResumed, EngineKind::strongswan, "error.session_not_resumed.reason.strongswan",
       "error.session_not_resumed.suggestion.strongswan"},
      {Code::sessionNotResumed, EngineKind::openconnect, "error.session_not_resumed.reason",
       "error.session_not_resumed.suggestion"},
      {Code::sessionNotResumed, std::nullopt, "error.session_not_resumed.reason", "error.session_not_resumed.suggestion"},
      {Code::certRejected, EngineKind::openvpn, "error.cert_rejected.reason", "error.cert_rejected.suggestion.openvpn"},
      {Code::certRejected, EngineKind::strongswan, "error.cert_rejected.reason", "error.cert_rejected.suggestion"},
      {Code::proposalMismatch, EngineKind::openvpn, "error.proposal_mismatch.reason",
       "error.proposal_mismatch.suggestion.openvpn"},
      {Code::proposalMismatch, EngineKind::strongswan, "error.proposal_mismatch.reason",
       "error.proposal_mismatch.suggestion"},
      {Code::authFailed, EngineKind::openvpn, "error.auth_failed.reason", "error.auth_failed.suggestion"},
  };
  for (const auto& c : cases) {
    // Names the code and engine of the failing row, with "none" for a row without an engine.
    SCOPED_TRACE(std::string(rawValue(c.code)) + " / " + (c.engine ? std::string(rawValue(*c.engine)) : "none"));
    EXPECT_EQ(ErrorCatalog::errorKey(c.code, "reason", c.engine), c.reason);
    EXPECT_EQ(ErrorCatalog::errorKey(c.code, "suggestion", c.engine), c.suggestion);
  }
}

TEST(ErrorCatalogTests, KeysAreEveryStageEveryCodeAndTheSixVariants) {
  auto keys = ErrorCatalog::keys();
  // Eight stages, a reason and a suggestion for each code, and six variants. The number of codes
  // is taken from the enum, so a new code needs no change here, while a new stage or variant does.
  EXPECT_EQ(keys.size(), 8u + 2u * allCases<Code>().size() + 6u);
  // Holds because keys() lists the stages before the errors, in the order of allCases().
  EXPECT_EQ(keys.front(), "stage.resolve");
  EXPECT_NE(std::find(keys.begin(), keys.end(), "stage.routes_dns"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "error.internal.suggestion"), keys.end());
  EXPECT_NE(std::find(keys.begin(), keys.end(), "error.cert_rejected.suggestion.openvpn"), keys.end());
}

// The loaded table is shared by the whole process, so the test loads the one it needs before each
// group of checks. The same failure value is explained under both tables, which shows that only
// the table decides the language.
TEST(ErrorCatalogTests, ExplanationReadsTheTableInTheUsersLanguage) {
  EngineStrings::load(kBuilt, QLocale("en_US"));
  // The detail is a text that is easy to recognise, so that the reason can be searched for it
  // below.
  ConnectionError failure(ConnectionStage::tls, Code::certPinMismatch, "pin-sha256:not shown");
  auto english = ErrorCatalog::explanation(failure, EngineKind::openconnect);
  EXPECT_EQ(english.stage, "Secure connection");
  EXPECT_EQ(english.reason, "The server presented a different certificate from the one you accepted before.");
  EXPECT_EQ(english.reason.find("pin-sha256"), std::string::npos) << "the detail is not used";

  // No stage in the error means no title, rather than an empty one.
  EXPECT_EQ(ErrorCatalog::explanation(ConnectionError(std::nullopt, Code::internal), std::nullopt).stage, std::nullopt);
  // Goes through the suffixed key "error.session_not_resumed.reason.openvpn", so it checks the
  // variant's text and not only its key.
  EXPECT_EQ(ErrorCatalog::explanation(ConnectionError(std::nullopt, Code::sessionNotResumed), EngineKind::openvpn).reason,
            "The connection was lost and the OpenVPN session could not be restarted.");
  EXPECT_EQ(ErrorCatalog::stageTitle(ConnectionStage::routesDNS), "Routes and DNS");

  // Replaces the English table for every later lookup; the texts already in `english` are strings
  // of their own and do not change.
  EngineStrings::load(kBuilt, QLocale("tr_TR"));
  auto turkish = ErrorCatalog::explanation(failure, EngineKind::openconnect);
  EXPECT_EQ(turkish.stage, "Güvenli bağlantı");
  EXPECT_EQ(turkish.reason, "Sunucu, daha önce kabul ettiğiniz sertifikadan farklı bir sertifika sundu.");
  // The strongswan variant again, this time for a suggestion and in Turkish.
  EXPECT_EQ(ErrorCatalog::explanation(ConnectionError(std::nullopt, Code::sessionNotResumed), EngineKind::strongswan)
                .suggestion,
            "Yeniden bağlanın. Parolanız kayıtlı değilse yeniden oturum açmanız istenecek.");
}

}  // namespace
}  // namespace tovik
