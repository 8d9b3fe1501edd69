/*
 * Turns a stage, or an error code with an engine, into string-table keys and fetches their texts.
 * A private table of engine variants serves two uses: errorKey() consults it to decide whether a
 * key gets the engine's suffix, and keys() walks it to list the suffixed keys, so a variant added
 * there is both read and listed. The lookup itself is left to EngineStrings, whose table has to be
 * loaded first for real texts.
 */
#include "TovikEngines/catalog/ErrorCatalog.hpp"

#include <map>
#include <set>

#include "TovikEngines/catalog/EngineStrings.hpp"

namespace tovik {

namespace {

// The keys that an engine reads in a form of its own. Made once, on first
// use (a function-local static: safe against concurrent first use).
const std::map<EngineKind, std::set<std::string, std::less<>>>& variants() {
  static const std::map<EngineKind, std::set<std::string, std::less<>>> table{
      {EngineKind::openvpn,
       {"error.cert_rejected.suggestion", "error.proposal_mismatch.suggestion", "error.session_not_resumed.reason",
        "error.session_not_resumed.suggestion"}},
      {EngineKind::strongswan, {"error.session_not_resumed.reason", "error.session_not_resumed.suggestion"}},
      {EngineKind::openconnect, {}},
  };
  return table;
}

std::string plainErrorKey(ConnectionError::Code code, std::string_view part) {
  return "error." + std::string(rawValue(code)) + "." + std::string(part);
}

}  // namespace

std::string ErrorCatalog::stageKey(ConnectionStage stage) { return "stage." + std::string(rawValue(stage)); }

std::string ErrorCatalog::errorKey(ConnectionError::Code code, std::string_view part, std::optional<EngineKind> engine) {
  std::string key = plainErrorKey(code, part);
  if (engine) {
    auto found = variants().find(*engine);
    // The sets hold plain keys, so the test comes before the suffix is added: for openvpn,
    // certRejected keeps "error.cert_rejected.reason", but its suggestion becomes
    // "error.cert_rejected.suggestion.openvpn".
    if (found != variants().end() && found->second.contains(key)) key += "." + std::string(rawValue(*engine));
  }
  return key;
}

ErrorExplanation ErrorCatalog::explanation(const ConnectionError& error, std::optional<EngineKind> engine,
                                           const std::vector<std::string>& arguments) {
  ErrorExplanation out;
  // An error without a stage leaves out.stage unset.
  if (error.stage) out.stage = stageTitle(*error.stage);
  out.reason = EngineStrings::text(errorKey(error.code, "reason", engine), arguments);
  out.suggestion = EngineStrings::text(errorKey(error.code, "suggestion", engine), arguments);
  return out;
}

std::string ErrorCatalog::stageTitle(ConnectionStage stage) { return EngineStrings::text(stageKey(stage)); }

std::vector<std::string> ErrorCatalog::keys() {
  std::vector<std::string> out;
  for (auto stage : allCases<ConnectionStage>()) out.push_back(stageKey(stage));
  for (auto code : allCases<ConnectionError::Code>()) {
    out.push_back(plainErrorKey(code, "reason"));
    out.push_back(plainErrorKey(code, "suggestion"));
  }
  // Adds four openvpn keys and two strongswan keys; the empty openconnect set adds none.
  for (const auto& [engine, keys] : variants())
    for (const auto& key : keys) out.push_back(key + "." + std::string(rawValue(engine)));
  return out;
}

}  // namespace tovik
