/*
 * Builds connection errors and converts them to and from JSON, where the code is required.
 */
#include "core/model/ConnectionError.hpp"

namespace tovik {

ConnectionError::ConnectionError(std::optional<ConnectionStage> stage_, Code code_, std::optional<std::string> detail_)
    : stage(stage_), code(code_), detail(std::move(detail_)) {}

// The table's texts are string literals, so data() is null-terminated and outlives the error.
const char* ConnectionError::what() const noexcept { return rawValue(code).data(); }

void to_json(Json& j, const ConnectionError& error) {
  j = Json::object();
  js::put(j, "code", error.code);
  js::put(j, "detail", error.detail);
  js::put(j, "stage", error.stage);
}

void from_json(const Json& j, ConnectionError& error) {
  // If decoding throws, error keeps its old value.
  error = ConnectionError(js::optional<ConnectionStage>(j, "stage"), js::required<ConnectionError::Code>(j, "code"),
                          js::optional<std::string>(j, "detail"));
}

}  // namespace tovik
