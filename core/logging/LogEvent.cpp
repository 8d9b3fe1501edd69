/*
 * Turns a log record into a JSON object and back, and makes the masked copy that LogFile writes.
 * Both directions must use the same keys: a record lacking its time, level, source or message
 * fails to decode.
 */
#include "core/logging/LogEvent.hpp"

namespace tovik {

LogEvent LogEvent::redacted(const Redactor& redactor) const {
  LogEvent copy = *this;
  copy.message = redactor.redact(message);
  return copy;
}

void to_json(Json& j, const LogEvent& e) {
  j = Json::object();
  js::put(j, "time", e.time);
  js::put(j, "session", e.session);
  js::put(j, "profile", e.profile);
  js::put(j, "engine", e.engine);
  js::put(j, "stage", e.stage);
  js::put(j, "level", e.level);
  js::put(j, "source", e.source);
  js::put(j, "code", e.code);
  js::put(j, "message", e.message);
}

// A failure part-way leaves the earlier fields already set; LogFile::recent skips such a line and
// reads on.
void from_json(const Json& j, LogEvent& e) {
  e.time = js::required<Date>(j, "time");
  e.session = js::optional<UUID>(j, "session");
  e.profile = js::optional<UUID>(j, "profile");
  e.engine = js::optional<EngineKind>(j, "engine");
  e.stage = js::optional<ConnectionStage>(j, "stage");
  e.level = js::required<LogLevel>(j, "level");
  e.source = js::required<LogEvent::Source>(j, "source");
  e.code = js::optional<std::string>(j, "code");
  e.message = js::required<std::string>(j, "message");
}

}  // namespace tovik
