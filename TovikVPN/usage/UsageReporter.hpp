// The daily anonymous usage report. While reports are on and the user has
// seen the usage notice, the reporter asks the usage log for the report that
// is due, posts it over HTTPS, and has the log mark it sent when the server
// answers 204. It also tells the log when this run starts and stops, so that
// the next run can count an unclean exit. Triggers: the start, every 24
// hours of the main executor's clock, every wake from sleep, and the notice
// being marked seen. One send runs at a time: a trigger that comes while one
// runs waits for it, so one report is never posted or subtracted twice.
//
// A main-thread object. The usage log's calls run in order on a worker of
// the reporter's, the requests on another.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TovikVPN/observers/ObserverList.hpp"
#include "TovikVPN/usage/HTTPTransport.hpp"
#include "TovikVPN/usage/UserDefaults.hpp"
#include "core/logging/UsageLog.hpp"
#include "core/model/Enums.hpp"
#include "core/model/URL.hpp"
#include "core/system/SerialExecutor.hpp"
#include "platform/mainthread/JoinedFlow.hpp"
#include "platform/mainthread/MainExecutor.hpp"
#include "platform/mainthread/MainTask.hpp"
#include "platform/osinfo/OSInfo.hpp"

namespace tovik {

class UsageReporter {
 public:
  static constexpr const char* sendUsageKey = "sendUsage";
  static constexpr const char* noticeSeenKey = "usageNoticeSeen";
  static constexpr std::chrono::hours interval{24};
  static constexpr std::chrono::seconds requestTimeout{30};
  static constexpr std::chrono::seconds quitWait{1};

  // One line for the log ("usage" category); info stands for the log's
  // default level.
  using Logger = std::function<void(LogLevel, const std::string&)>;

  // What the reporter runs on and reads; the defaults are the real system's.
  struct Environment {
    MainExecutor& main;
    UserDefaults& defaults;
    std::shared_ptr<HTTPTransport> transport;
    Logger logger;
    std::function<Date()> now = [] { return std::chrono::system_clock::now(); };
    std::int64_t osMajor = OSInfo::current().majorVersion();
    std::int32_t processID = 0;        // this run's; 0: getpid()
    UsageLog::Calendar calendar = {};  // the system's
  };

  enum class Change { enabled, noticeSeen };

  // The telemetry URL when it is an "https" URL with a host; none makes no
  // reporter, so nothing is counted or sent.
  static std::optional<URL> acceptedTelemetryURL(const std::string& text);

  // Reads both flags and makes the usage log of `usageFile`, counting
  // exactly when reports are on. Sends nothing until start().
  UsageReporter(URL url, std::string version, std::filesystem::path usageFile, Environment environment);
  ~UsageReporter();
  UsageReporter(const UsageReporter&) = delete;
  UsageReporter& operator=(const UsageReporter&) = delete;

  bool isEnabled() const noexcept { return isEnabled_; }
  bool noticeSeen() const noexcept { return noticeSeen_; }
  // Shared with the connection coordinator, which records into it.
  const std::shared_ptr<UsageLog>& log() const noexcept { return log_; }

  // Records this run as running and sends what is due now, then every 24
  // hours. Once.
  void start();
  // Sends what is due: the platform's wake-from-sleep notice calls it.
  void systemDidWake() { sendIfDue(); }
  // Sends the report that is due, if any, or joins the send that runs;
  // `done` runs when it has ended. Never fails.
  void sendIfDue(std::function<void()> done = {});
  MainTask<void> sentIfDue();

  void markNoticeSeen();
  // Turning reports off makes the log drop its counts; turning them on
  // records this run as running again and sends nothing until a trigger.
  void setEnabled(bool enabled);
  // Tells the log that this run stops, waiting at most a second; whether
  // it was told in time.
  bool flushBeforeQuit();

  int addObserver(ObserverList<Change>::Observer observer) { return observers_.add(std::move(observer)); }
  void removeObserver(int id) { observers_.remove(id); }

 private:
  MainTask<void> daily();
  MainTask<void> sendOnce();

  const URL url_;
  const std::string version_;
  Environment environment_;
  bool isEnabled_;
  bool noticeSeen_;
  std::shared_ptr<UsageLog> log_;
  ObserverList<Change> observers_;
  bool started_ = false;

  std::unique_ptr<MainJob> daily_;
  JoinedFlow sends_{[this] { return sendOnce(); }};
  // The usage log's calls (in the order they were made) and the requests,
  // each on a worker; when the reporter goes, a request in flight is
  // abandoned.
  struct Background;
  std::unique_ptr<Background> background_;
};

}  // namespace tovik
