// A line of a sign-in for the delegate's log. Only the OpenConnect engine's
// sign-ins (and the certificate decision they share) log: the other engines
// report nothing but their questions.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "core/logging/LogEvent.hpp"

namespace tovik {

// Now, without tunnel or profile: the coordinator adds what it knows.
inline LogEvent openConnectLogLine(std::optional<ConnectionStage> stage, LogLevel level, LogEvent::Source source,
                                   std::optional<std::string> code, std::string message) {
  LogEvent line;
  line.time = std::chrono::system_clock::now();
  line.engine = EngineKind::openconnect;
  line.stage = stage;
  line.level = level;
  line.source = source;
  line.code = std::move(code);
  line.message = std::move(message);
  return line;
}

}  // namespace tovik
