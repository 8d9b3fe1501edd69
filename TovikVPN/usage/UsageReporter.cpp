/*
 * Runs each send as a coroutine on the main thread that hands its blocking steps to two workers:
 * the usage log makes the report, the network worker posts it, and the log then marks it sent. The
 * two flags stay on the main thread and are read between those steps. Work given to a worker
 * captures copies and shared pointers, not the reporter, so it touches no member from another
 * thread. A send that stops early leaves the log unmarked, and a later trigger tries again.
 */
#include "TovikVPN/usage/UsageReporter.hpp"

#include <unistd.h>

#include <curl/curl.h>

#include <future>

#include "platform/mainthread/OffMainThread.hpp"

namespace tovik {
// Two workers, so that a slow request does not hold up the log's calls, such as the stop that
// flushBeforeQuit() waits for.
struct UsageReporter::Background {
  SerialExecutor usageLog;
  SerialExecutor network;
};

std::optional<URL> UsageReporter::acceptedTelemetryURL(const std::string& text) {
  auto url = URL::fromString(text);
  if (!url || url->scheme() != "https") return std::nullopt;
  // "https:///path" has no host, though libcurl reads one into it.
  const std::size_t authority = text.find(':') + 1;
  if (text.compare(authority, 2, "//") != 0 || text.find_first_of("/?#", authority + 2) == authority + 2)
    return std::nullopt;
  std::unique_ptr<CURLU, void (*)(CURLU*)> parsed(curl_url(), curl_url_cleanup);
  char* host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK)
    return std::nullopt;
  const bool hasHost = host != nullptr && host[0] != '\0';
  // The host string belongs to the caller and is freed here, so it is examined first.
  curl_free(host);
  return hasHost ? url : std::nullopt;
}

// A flag that is missing or not a Boolean reads as reports on and notice unseen: a first run
// counts but sends nothing until markNoticeSeen(). The log's initialiser reads environment_ and
// isEnabled_, which must stay declared before it.
UsageReporter::UsageReporter(URL url, std::string version, std::filesystem::path usageFile, Environment environment)
    : url_(std::move(url)),
      version_(std::move(version)),
      environment_(std::move(environment)),
      isEnabled_(environment_.defaults.boolean(sendUsageKey).value_or(true)),
      noticeSeen_(environment_.defaults.boolean(noticeSeenKey).value_or(false)),
      log_(std::make_shared<UsageLog>(std::move(usageFile), environment_.calendar, isEnabled_)),
      background_(std::make_unique<Background>()) {
  if (environment_.processID == 0) environment_.processID = static_cast<std::int32_t>(::getpid());
}

// The order matters: the daily job goes first, so that it starts no more work, and the transport
// is abandoned before the workers go, so that a slow server does not hold up their end.
UsageReporter::~UsageReporter() {
  daily_.reset();
  // A request in flight ends within a second; the usage log's calls are
  // short.
  environment_.transport->abandon();
  background_.reset();
}

void UsageReporter::start() {
  if (daily_) return;
  daily_ = std::make_unique<MainJob>(daily(), [](std::exception_ptr) {});
  daily_->start();
}

MainTask<void> UsageReporter::daily() {
  auto markRunning = [log = log_, pid = environment_.processID] { log->markRunning(pid, UsageLog::processIsAlive); };
  // Awaited, so that the run is recorded before the first report is made.
  co_await onWorker<void>(background_->usageLog, environment_.main, markRunning);
  for (;;) {
    co_await sentIfDue();
    // Counted from the end of a send: one that takes 20 seconds puts the next 24 hours and 20
    // seconds after its own start.
    co_await sleepFor(environment_.main, interval);
  }
}

void UsageReporter::sendIfDue(std::function<void()> done) { sends_.run(std::move(done)); }

MainTask<void> UsageReporter::sentIfDue() { return sends_.joined(); }

MainTask<void> UsageReporter::sendOnce() {
  if (!isEnabled_ || !noticeSeen_) co_return;
  auto make = [log = log_, version = version_, os = environment_.osMajor, now = environment_.now()] {
    return log->makeReport(version, os, "x86_64", now);
  };
  std::optional<UsageReport> report =
      co_await onWorker<std::optional<UsageReport>>(background_->usageLog, environment_.main, make);
  // Reports turned off while the report was being made: it is not sent.
  if (!report || !isEnabled_) co_return;

  HTTPRequest request;
  request.url = url_.absoluteString();
  request.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Tovik VPN/" + version_}};
  request.timeout = requestTimeout;
  bool encoded = true;
  try {
    request.body = report->body();
  } catch (const JSONError&) {
    encoded = false;
  }
  // Nothing is marked sent, so the counts stay in the log.
  if (!encoded) co_return;

  auto post = [transport = environment_.transport, request] { return transport->post(request); };
  std::optional<HTTPResponse> response;
  std::string failure;
  try {
    response = co_await onWorker<HTTPResponse>(background_->network, environment_.main, post);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!response) {
    environment_.logger(LogLevel::info, "usage report not sent: " + failure);
    co_return;
  }
  // Even a 200 leaves the report unmarked, and the next trigger offers it again.
  if (response->status != 204) {
    environment_.logger(LogLevel::info, "the usage report was answered " + std::to_string(response->status));
    co_return;
  }
  // The log gets the very report that was posted, so outcomes recorded meanwhile survive: with 3
  // sent and 2 more counted during the request, 2 remain.
  auto sent = [log = log_, report = std::move(*report), at = environment_.now()] { log->markSent(report, at); };
  co_await onWorker<void>(background_->usageLog, environment_.main, sent);
}

void UsageReporter::markNoticeSeen() {
  if (!noticeSeen_) {
    noticeSeen_ = true;
    observers_.notify(Change::noticeSeen);
  }
  environment_.defaults.setBoolean(noticeSeenKey, true);
  // Comes after the flag is set, since a send that finds the notice unseen ends at once.
  sendIfDue();
}

// The flag changes at once, so a send still waiting for its report sees it and stops; a request
// already handed to the network worker is not called back. The log follows on its own worker,
// behind the calls queued before. The setting is stored even when it has not changed, but
// observers hear only of changes.
void UsageReporter::setEnabled(bool enabled) {
  if (isEnabled_ != enabled) {
    isEnabled_ = enabled;
    observers_.notify(Change::enabled);
  }
  environment_.defaults.setBoolean(sendUsageKey, enabled);
  background_->usageLog.post([log = log_, enabled, pid = environment_.processID] {
    log->setEnabled(enabled);
    if (enabled) log->markRunning(pid, UsageLog::processIsAlive);
  });
}

bool UsageReporter::flushBeforeQuit() {
  // Shared with the queued call, which may run after the wait has timed out and this function has
  // returned. A false result therefore does not mean that the stop goes unrecorded.
  auto told = std::make_shared<std::promise<void>>();
  auto future = told->get_future();
  background_->usageLog.post([log = log_, told] {
    log->markStopped();
    told->set_value();
  });
  return future.wait_for(quitWait) == std::future_status::ready;
}

}  // namespace tovik
