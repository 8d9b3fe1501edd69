// What the failure card, the connection card and the logs window show of a
// failure and a stage: texts of the engines' string table by fixed keys,
// with a few engine-specific variants.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/ConnectionError.hpp"
#include "core/model/Enums.hpp"

namespace tovik {

struct ErrorExplanation {
  std::optional<std::string> stage;  // the title of the failure's stage
  std::string reason;
  std::string suggestion;

  friend bool operator==(const ErrorExplanation&, const ErrorExplanation&) = default;
};

class ErrorCatalog {
 public:
  ErrorCatalog() = delete;

  // `engine` is the engine of the profile whose connection failed, none
  // without a profile. The error's detail is not used. With arguments, both
  // texts are formatted with them (see EngineStrings::text).
  static ErrorExplanation explanation(const ConnectionError& error, std::optional<EngineKind> engine,
                                      const std::vector<std::string>& arguments = {});
  static std::string stageTitle(ConnectionStage stage);

  // "stage." + the stage's raw text.
  static std::string stageKey(ConnectionStage stage);
  // "error." + code + "." + part ("reason" or "suggestion"), with "." + the
  // engine's raw text when the engine has its own text for that key.
  static std::string errorKey(ConnectionError::Code code, std::string_view part, std::optional<EngineKind> engine);
  // Every key the catalog can read: the stage keys, both keys of every code
  // and the engine variants.
  static std::vector<std::string> keys();
};

}  // namespace tovik
