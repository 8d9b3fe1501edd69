// The one log record of the system: every line of both log files, the log
// entries of the helper's tunnel events and what the logs window shows.
#pragma once

#include <optional>
#include <string>

#include "core/model/Enums.hpp"
#include "core/logging/Redactor.hpp"
#include "core/json/TovikJSON.hpp"
#include "core/model/UUID.hpp"

namespace tovik {

struct LogEvent {
  // Which part of the system produced the line.
  enum class Source { app, helper, bridge, script, engine };

  Date time{};
  std::optional<UUID> session;
  std::optional<UUID> profile;
  std::optional<EngineKind> engine;
  std::optional<ConnectionStage> stage;
  LogLevel level = LogLevel::info;
  Source source = Source::app;
  std::optional<std::string> code;
  std::string message;

  // A copy whose message went through `redactor`; `code` and every other
  // field are copied unchanged.
  LogEvent redacted(const Redactor& redactor) const;

  friend bool operator==(const LogEvent&, const LogEvent&) = default;
};

template <>
struct EnumTable<LogEvent::Source> {
  static constexpr std::string_view name = "Source";
  static constexpr std::array<std::pair<LogEvent::Source, std::string_view>, 5> cases{{
      {LogEvent::Source::app, "app"},
      {LogEvent::Source::helper, "helper"},
      {LogEvent::Source::bridge, "bridge"},
      {LogEvent::Source::script, "script"},
      {LogEvent::Source::engine, "engine"},
  }};
};

void to_json(Json& j, const LogEvent& event);
void from_json(const Json& j, LogEvent& event);

}  // namespace tovik
