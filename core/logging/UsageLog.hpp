// The application's local store of anonymous usage counts between two usage
// reports, kept in one small JSON state file that is rewritten atomically
// after every change. One operation runs at a time on the object's own
// worker; callers wait for their turn. No operation reports an error.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/system/SerialExecutor.hpp"
#include "core/json/TovikJSON.hpp"
#include "core/logging/UsageReport.hpp"

namespace tovik {

class UsageLog {
 public:
  // Decides days, weeks and months. An absent value follows the system at
  // the moment of each decision, so a change of the user's settings is seen.
  struct Calendar {
    std::optional<std::string> timeZone;  // an IANA zone, "Europe/Berlin"
    std::optional<std::string> locale;    // an ICU locale, "de_DE": first weekday, first week, calendar system
  };

  struct State {
    std::vector<UsageReport::Event> events;  // unsent counts, in the order first recorded
    std::int64_t uncleanExits = 0;           // never above 1000
    std::optional<Date> lastReport;
    std::optional<std::int32_t> running;  // the run that is (or was last) running

    friend bool operator==(const State&, const State&) = default;
  };

  using LivenessTest = std::function<bool(std::int32_t pid)>;

  // Loads the state file; one that is missing or unreadable in any way gives
  // the initial state. Writes nothing.
  UsageLog(std::filesystem::path file, Calendar calendar, bool enabled);

  void setEnabled(bool enabled);
  void markRunning(std::int32_t pid, const LivenessTest& isAlive);
  void markStopped();
  void record(UsageReport::Event::Kind kind, const std::string& vendor, const std::string& engine,
              std::optional<std::string> stage, std::optional<std::string> code);
  // The report that is due now, if any. Changes nothing.
  std::optional<UsageReport> makeReport(const std::string& appVersion, std::int64_t osMajor, const std::string& arch,
                                        Date now);
  // Removes exactly what `report` carried; works also while disabled.
  void markSent(const UsageReport& report, Date at);
  void save();

  State state();
  bool enabled();

  // The liveness test the application gives markRunning: signal 0. A
  // process that exists but is not ours to signal (EPERM) is another user's,
  // so not a run of ours: not alive.
  static bool processIsAlive(std::int32_t pid);

 private:
  void saveNow();

  const std::filesystem::path file_;
  const Calendar calendar_;
  State state_;
  bool enabled_;
  SerialExecutor executor_;  // last: stops before the state goes
};

void to_json(OrderedJson& j, const UsageLog::State& state);
// Reads "lastReport" in the whole-second ISO 8601 form only.
void from_json(const Json& j, UsageLog::State& state);

}  // namespace tovik
