// The helper's replies: its greeting, its engines, the failure of a call and
// the success-or-failure wrapper every reply but the greeting travels in,
// written {"success":{"_0":V}} or {"failure":{"_0":{"code":C,"message":M}}}.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/json/TovikJSON.hpp"

namespace tovik {

struct HelperHello {
  std::string helperVersion;
  std::string buildID;
  std::optional<bool> tunnelRunning;

  friend bool operator==(const HelperHello&, const HelperHello&) = default;
};

struct EngineInfo {
  std::string bridgeVersion;
  std::string engineVersion;
  std::vector<std::string> protocols;
  std::string stagedBuildID;

  friend bool operator==(const EngineInfo&, const EngineInfo&) = default;
};

// The failure of one helper call; thrown by HelperResponse::get().
class HelperFailure : public std::exception {
 public:
  // The codes the helper sends; "xpc" is made only by the application.
  static constexpr const char* engineNotConfigured = "engine_not_configured";
  static constexpr const char* engineUnavailable = "engine_unavailable";
  static constexpr const char* invalidRequest = "invalid_request";
  static constexpr const char* tunnelBusy = "tunnel_busy";
  static constexpr const char* networkUnavailable = "network_unavailable";
  static constexpr const char* tunnelNotFound = "tunnel_not_found";
  static constexpr const char* noQuestion = "no_question";
  static constexpr const char* xpc = "xpc";

  HelperFailure() = default;
  HelperFailure(std::string code, std::string message) : code(std::move(code)), message(std::move(message)) {}

  // The helper's fixed failures.
  static HelperFailure noEngineConfiguration() {
    return {engineNotConfigured, "the helper has no engine configuration"};
  }
  static HelperFailure noSuchTunnel() { return {tunnelNotFound, "no such tunnel"}; }
  static HelperFailure noSuchQuestion() { return {noQuestion, "the tunnel asks no such question"}; }
  // How the helper answers an error met while serving a call: a HelperFailure
  // as it is, any other error as "invalid_request" with the error's text.
  static HelperFailure answering(const std::exception& error) {
    if (auto* failure = dynamic_cast<const HelperFailure*>(&error)) return *failure;
    return {invalidRequest, error.what()};
  }

  std::string code;
  std::string message;

  const char* what() const noexcept override { return message.c_str(); }
  friend bool operator==(const HelperFailure& a, const HelperFailure& b) {
    return a.code == b.code && a.message == b.message;
  }
};

void to_json(Json& j, const HelperHello& hello);
void from_json(const Json& j, HelperHello& hello);
void to_json(Json& j, const EngineInfo& info);
void from_json(const Json& j, EngineInfo& info);
void to_json(Json& j, const HelperFailure& failure);
void from_json(const Json& j, HelperFailure& failure);

namespace js {

// The helper protocol's form of a tagged variant: one key naming the case,
// whose value holds the payload under "_0". Keys other than `cases` are
// ignored; anything but exactly one of them is the key-count error.
// Returns the index of the case found.
std::size_t caseIndex(const Json& j, std::initializer_list<const char*> cases);
inline constexpr const char* keyCountMismatch = "Invalid number of keys found, expected one.";

template <class T>
Json tagged(const char* name, const T& payload) {
  Json inner = Json::object();
  if constexpr (IsOptional<T>::value)
    inner["_0"] = payload ? Json(*payload) : Json(nullptr);
  else
    inner["_0"] = Json(payload);
  Json out = Json::object();
  out[name] = std::move(inner);
  return out;
}

// The payload of case `name`, required under "_0" (null reads as absent for
// an optional T).
template <class T>
T taggedPayload(const Json& j, const char* name) {
  try {
    return required<T>(j.at(name), "_0");
  } catch (const JSONError& e) {
    throw e.nested(name);
  }
}

}  // namespace js

template <class T>
class HelperResponse {
 public:
  static HelperResponse success(T value) { return HelperResponse(std::move(value)); }
  static HelperResponse failure(HelperFailure failure) { return HelperResponse(std::move(failure)); }

  bool isSuccess() const noexcept { return value_.index() == 0; }
  const std::variant<T, HelperFailure>& value() const noexcept { return value_; }

  // The success value, or the carried failure thrown as it is.
  T get() const {
    if (auto* failure = std::get_if<HelperFailure>(&value_)) throw *failure;
    return std::get<0>(value_);
  }

  friend bool operator==(const HelperResponse&, const HelperResponse&) = default;

  HelperResponse() : value_(HelperFailure{}) {}  // for decoding only

 private:
  explicit HelperResponse(T value) : value_(std::in_place_index<0>, std::move(value)) {}
  explicit HelperResponse(HelperFailure failure) : value_(std::in_place_index<1>, std::move(failure)) {}
  std::variant<T, HelperFailure> value_;
};

template <class T>
void to_json(Json& j, const HelperResponse<T>& response) {
  if (response.isSuccess())
    j = js::tagged("success", std::get<0>(response.value()));
  else
    j = js::tagged("failure", std::get<1>(response.value()));
}

template <class T>
void from_json(const Json& j, HelperResponse<T>& response) {
  if (js::caseIndex(j, {"success", "failure"}) == 0)
    response = HelperResponse<T>::success(js::taggedPayload<T>(j, "success"));
  else
    response = HelperResponse<T>::failure(js::taggedPayload<HelperFailure>(j, "failure"));
}

}  // namespace tovik
