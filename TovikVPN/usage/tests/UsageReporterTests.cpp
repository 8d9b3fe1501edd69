// The usage reporter against an HTTPS server on the loopback, whose
// certificate comes from a CA made in the test and handed to the reporter's
// transport: reports due by day, week and month on the manual clock, the
// setting and the notice, server errors and transport failures that keep
// the counts, and triggers that come while a send runs posting once.
#include <gtest/gtest.h>

#include <QSettings>

#include <map>
#include <variant>

#include <nlohmann/json.hpp>

#include "TovikVPN/usage/CurlTransport.hpp"
#include "TovikVPN/usage/UsageReporter.hpp"
#include "TovikVPN/usage/tests/LoopbackHTTPS.hpp"
#include "tests/support/ManualExecutor.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

using namespace std::chrono_literals;
using Kind = UsageReport::Event::Kind;

Date at(int year, int month, int day, int hour = 10) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  return std::chrono::system_clock::from_time_t(::timegm(&t));
}

testpki::Plan loopbackPlan() {
  testpki::Plan plan{"127.0.0.1"};
  plan.ipAddresses = {"127.0.0.1"};
  return plan;
}

struct MemoryDefaults : UserDefaults {
  std::map<std::string, std::variant<bool, std::string>> values;
  std::optional<bool> boolean(const std::string& key) const override {
    auto found = values.find(key);
    if (found == values.end() || !std::holds_alternative<bool>(found->second)) return std::nullopt;
    return std::get<bool>(found->second);
  }
  void setBoolean(const std::string& key, bool value) override { values[key] = value; }
};

class UsageReporterTest : public ::testing::Test {
 protected:
  TempDir dir{"usage"};
  testpki::Certificate ca = testpki::issue(testpki::rootPlan("Tovik Test CA"));
  testpki::Certificate leaf = testpki::issue(loopbackPlan(), &ca);
  LoopbackHTTPS server{leaf};
  ManualExecutor main;
  MemoryDefaults defaults;
  Date now = at(2024, 5, 6);  // a Monday
  std::vector<std::string> logged;
  std::unique_ptr<UsageReporter> reporter;

  void SetUp() override {
    ca.writePEM(dir.path() / "ca.pem");
    defaults.values[UsageReporter::noticeSeenKey] = true;
  }

  void make(const std::string& url, const std::string& version = "1.2.3", const std::filesystem::path& caFile = {}) {
    auto transport =
        std::make_shared<CurlTransport>(CurlTransport::Settings{caFile.empty() ? dir.path() / "ca.pem" : caFile});
    reporter = std::make_unique<UsageReporter>(
        *URL::fromString(url), version, dir.path() / "state/usage.json",
        UsageReporter::Environment{main, defaults, transport,
                                   [this](LogLevel, const std::string& line) { logged.push_back(line); },
                                   [this] { return now; }, 12, 4242, UsageLog::Calendar{"UTC", "en_US"}});
  }
  void make() { make(server.url()); }

  void record(int times) {
    for (int i = 0; i < times; ++i) reporter->log()->record(Kind::connected, "fortinet", "openconnect", {}, {});
  }
  std::int64_t counted() {
    auto events = reporter->log()->state().events;
    return events.empty() ? 0 : events.front().count;
  }

  // Starts the reporter and runs the main thread until its first send has
  // ended and the daily wait has begun.
  void start() {
    reporter->start();
    ASSERT_TRUE(main.runUntil([&] { return main.pendingTimers() == 1; }));
  }
  // One day later on both clocks: the daily send, to its end.
  void nextDay(Date wall) {
    now = wall;
    main.advance(UsageReporter::interval);
    ASSERT_TRUE(main.runUntil([&] { return main.pendingTimers() == 1; }));
  }
  // A trigger (a wake) and its send, to its end.
  void wake() {
    bool done = false;
    reporter->sendIfDue([&] { done = true; });
    ASSERT_TRUE(main.runUntil([&] { return done; }));
  }

  nlohmann::json body(std::size_t request) { return nlohmann::json::parse(server.requests().at(request).body); }
};

TEST_F(UsageReporterTest, PostsTheReportAtStartAndThenWhatEachDayWeekAndMonthOpen) {
  make();
  record(2);
  start();
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& first = requests.front();
  EXPECT_TRUE(first.head.starts_with("POST /v1/usage HTTP/1.1\r\n")) << first.head;
  EXPECT_NE(first.head.find("\r\nContent-Type: application/json"), std::string::npos);
  EXPECT_NE(first.head.find("\r\nUser-Agent: Tovik VPN/1.2.3"), std::string::npos);
  EXPECT_EQ(
      first.body,
      R"({"v":1,"app_version":"1.2.3","os_major":12,"arch":"x86_64","first":["week","month","install"],)"
      R"("events":[{"kind":"connected","vendor":"fortinet","engine":"openconnect","count":2}],"unclean_exits":0})");
  EXPECT_EQ(counted(), 0);
  EXPECT_EQ(reporter->log()->state().lastReport, now);
  EXPECT_EQ(reporter->log()->state().running, 4242);

  now += 3h;  // a wake later the same day
  wake();
  EXPECT_EQ(server.requests().size(), 1u);

  struct Case {
    Date when;
    nlohmann::json first;
  };
  const Case days[] = {
      {at(2024, 5, 7), nlohmann::json::array()},  // the next day
      {at(2024, 5, 13), {"week"}},                // the next week
      {at(2024, 6, 3), {"week", "month"}},        // a new month and week
      {at(2024, 7, 30), {"week", "month"}},       // a Tuesday
      {at(2024, 8, 1), {"month"}},                // the Thursday of the same week, in August
  };
  for (const auto& day : days) {
    nextDay(day.when);
    EXPECT_EQ(body(server.requests().size() - 1)["first"], day.first);
  }
  EXPECT_EQ(server.requests().size(), 1u + std::size(days));
  EXPECT_TRUE(logged.empty());
}

TEST_F(UsageReporterTest, SendsNothingWhileReportsAreOffOrTheNoticeIsUnseen) {
  defaults.values[UsageReporter::sendUsageKey] = false;
  make();
  record(1);
  start();
  wake();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(reporter->log()->state().running, std::nullopt);  // not counting: not even the run

  reporter->setEnabled(true);
  EXPECT_EQ(std::get<bool>(defaults.values[UsageReporter::sendUsageKey]), true);
  EXPECT_TRUE(reporter->isEnabled());
  EXPECT_TRUE(server.requests().empty());  // switching on sends nothing by itself
  wake();
  EXPECT_EQ(server.requests().size(), 1u);

  // Off again: the counts go; the time of the last report stays.
  record(3);
  reporter->setEnabled(false);
  EXPECT_FALSE(reporter->isEnabled());
  EXPECT_TRUE(main.runUntil([&] { return reporter->log()->state().events.empty(); }));
  EXPECT_TRUE(reporter->log()->state().lastReport.has_value());
}

TEST_F(UsageReporterTest, ReportsTurnedOffWhileTheReportIsMadeSendNothing) {
  make();
  record(2);
  bool done = false;
  reporter->sendIfDue([&] { done = true; });  // the usage log makes the report meanwhile
  reporter->setEnabled(false);
  ASSERT_TRUE(main.runUntil([&] { return done; }));
  EXPECT_TRUE(server.requests().empty());
  // The counts go on the usage log's worker, after the report it was making.
  EXPECT_TRUE(main.runUntil([&] { return reporter->log()->state().events.empty(); }));
}

TEST_F(UsageReporterTest, AnUnseenNoticeHoldsTheReportUntilItIsMarkedSeen) {
  defaults.values.erase(UsageReporter::noticeSeenKey);
  defaults.values[UsageReporter::sendUsageKey] = std::string("no");  // not a Boolean: reports are on
  make();
  std::vector<UsageReporter::Change> changes;
  reporter->addObserver([&](UsageReporter::Change change) { changes.push_back(change); });
  EXPECT_TRUE(reporter->isEnabled());
  EXPECT_FALSE(reporter->noticeSeen());
  start();
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(reporter->log()->state().running, 4242);  // counting goes on meanwhile

  reporter->markNoticeSeen();
  wake();  // joins the send that marking the notice started
  EXPECT_EQ(server.requests().size(), 1u);
  reporter->markNoticeSeen();
  EXPECT_EQ(changes, std::vector<UsageReporter::Change>{UsageReporter::Change::noticeSeen});
  EXPECT_EQ(std::get<bool>(defaults.values[UsageReporter::noticeSeenKey]), true);
}

TEST_F(UsageReporterTest, AVersionTheLogRefusesSendsNothing) {
  make(server.url(), "");
  start();
  wake();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UsageReporterTest, AnAnswerOtherThan204KeepsTheCountsForTheNextTrigger) {
  make();
  record(2);
  for (int status : {500, 200}) {
    server.answerWith(status);
    wake();
    EXPECT_EQ(logged.back(), "the usage report was answered " + std::to_string(status));
    EXPECT_EQ(counted(), 2);
    EXPECT_EQ(reporter->log()->state().lastReport, std::nullopt);
  }
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].body, server.requests()[1].body);  // the same report, offered again the same day

  server.answerWith(204);
  wake();
  EXPECT_EQ(counted(), 0);
  wake();
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(UsageReporterTest, ATransportFailureIsLoggedAndKeepsTheCounts) {
  testpki::Certificate otherCA = testpki::issue(testpki::rootPlan("Another CA"));
  otherCA.writePEM(dir.path() / "other.pem");
  struct Case {
    const char* name;
    std::string url;
    std::filesystem::path caFile;
    const char* says;
  };
  const Case cases[] = {
      {"a server the CA did not certify", server.url(), dir.path() / "other.pem", "certificate"},
      {"nothing listening", "https://127.0.0.1:1/v1/usage", {}, "onnect"},
  };
  for (const auto& c : cases) {
    logged.clear();
    make(c.url, "1.2.3", c.caFile);
    record(1);
    wake();
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_TRUE(logged[0].starts_with("usage report not sent: ")) << logged[0];
    EXPECT_NE(logged[0].find(c.says), std::string::npos) << logged[0];
    EXPECT_GE(counted(), 1) << c.name;
    EXPECT_EQ(reporter->log()->state().lastReport, std::nullopt) << c.name;
  }
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(UsageReporterTest, TriggersDuringASendJoinItAndTheReportIsPostedAndSubtractedOnce) {
  make();
  record(3);
  server.hold();
  bool firstDone = false;
  reporter->sendIfDue([&] { firstDone = true; });
  ASSERT_TRUE(main.runUntil([&] { return !server.requests().empty(); }));

  // While the answer is held: a wake, the notice, another trigger, and two
  // more outcomes counted.
  reporter->systemDidWake();
  reporter->markNoticeSeen();
  bool laterDone = false;
  reporter->sendIfDue([&] { laterDone = true; });
  record(2);
  server.release();
  ASSERT_TRUE(main.runUntil([&] { return firstDone && laterDone; }));

  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(counted(), 2);  // 5 counted, 3 sent
}

TEST_F(UsageReporterTest, AReporterThatGoesDoesNotWaitOutASlowServer) {
  make();
  server.hold();
  reporter->systemDidWake();
  ASSERT_TRUE(main.runUntil([&] { return !server.requests().empty(); }));
  auto started = std::chrono::steady_clock::now();
  reporter.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST_F(UsageReporterTest, QuittingRecordsTheStop) {
  make();
  start();
  EXPECT_EQ(reporter->log()->state().running, 4242);
  // It waits a second at most: on a loaded machine the stop may be written after it returns.
  reporter->flushBeforeQuit();
  EXPECT_TRUE(main.runUntil([&] { return !reporter->log()->state().running; }));
}

TEST(UsageReporterURL, AcceptsOnlyHTTPSWithAHost) {
  const std::pair<const char*, bool> cases[] = {
      {"https://telemetry.tovik.example/v1/usage", true},
      {"HTTPS://Telemetry.Tovik.Example", true},
      {"https://10.0.0.1:8443/u", true},
      {"http://telemetry.tovik.example/v1/usage", false},
      {"https://", false},
      {"https:///v1/usage", false},
      {"telemetry.tovik.example/v1", false},
      {"", false},
  };
  for (const auto& [text, accepted] : cases)
    EXPECT_EQ(UsageReporter::acceptedTelemetryURL(text).has_value(), accepted) << text;
}

TEST(QSettingsDefaults, ReadsBooleansAndTheirTextsOnly) {
  TempDir dir("defaults");
  const QString file = QString::fromStdString((dir.path() / "TovikVPN.conf").string());
  {
    QSettings settings(file, QSettings::IniFormat);
    settings.setValue("textTrue", "true");
    settings.setValue("text", "no");
    settings.setValue("number", 1);
    QSettingsDefaults defaults(settings);
    defaults.setBoolean("sendUsage", false);
    EXPECT_EQ(defaults.boolean("sendUsage"), false);
  }
  QSettings settings(file, QSettings::IniFormat);
  QSettingsDefaults defaults(settings);
  EXPECT_EQ(defaults.boolean("sendUsage"), false);  // read back from the file
  EXPECT_EQ(defaults.boolean("textTrue"), true);
  EXPECT_EQ(defaults.boolean("text"), std::nullopt);
  EXPECT_EQ(defaults.boolean("number"), std::nullopt);
  EXPECT_EQ(defaults.boolean("missing"), std::nullopt);
}

}  // namespace
}  // namespace tovik
