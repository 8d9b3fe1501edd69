// The usage report's JSON form and the usage log: counting, the once-a-day
// report across day, week, month and year boundaries, removal of what was
// sent, unclean exits of real processes, and the state file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/logging/UsageLog.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using Kind = UsageReport::Event::Kind;
using Period = UsageReport::Period;

// Noon is the default so that instants given by date alone stay clear of midnight, where the
// day-boundary cases would become ambiguous.
Date utc(int y, unsigned mo, unsigned d, int h = 12, int mi = 0) {
  using namespace std::chrono;
  return time_point_cast<Date::duration>(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi});
}

std::string slurp(const fs::path& p) {
  // Binary mode keeps the bytes as stored for exact comparison. A file that cannot be opened gives
  // an empty string.
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const fs::path& p, const std::string& text) {
  // The log's folder does not exist in a fresh temporary directory, and opening the stream does
  // not create it.
  fs::create_directories(p.parent_path());
  // The unnamed stream is destroyed at the end of the statement, so the text is flushed and the
  // file closed before a log loads it.
  std::ofstream(p, std::ios::binary) << text;
}

// With en_US the week starts on Sunday; the week cases below depend on that.
const UsageLog::Calendar kUTC{"UTC", "en_US"};

class UsageLogTest : public ::testing::Test {
 protected:
  TempDir tmp{"tovik-usage"};
  fs::path dir = tmp.path();
  // The fixture does not create the tovik-vpn folder, so a log's first save has to. The members
  // initialise in this order: tmp must exist before dir and file are derived from it.
  fs::path file = dir / "tovik-vpn" / "usage.json";
};

// --- The report's JSON form ---

TEST(UsageReport, BodyKeepsDeclarationOrderAndWritesOptionalKeysOnlyWhenPresent) {
  UsageReport r("1.4.2", 12, "x86_64", {Period::week, Period::month, Period::install},
                {UsageReport::Event(Kind::failed, "fortinet", "openconnect", "auth", "auth_failed", 3),
                 UsageReport::Event(Kind::dropped, "openvpn", "openvpn", std::nullopt, "engine_crashed", 2),
                 UsageReport::Event(Kind::connected, "globalprotect", "openconnect", std::nullopt, std::nullopt, 1)},
                4);
  EXPECT_EQ(
      r.body(),
      R"({"v":1,"app_version":"1.4.2","os_major":12,"arch":"x86_64","first":["week","month","install"],"events":[)"
      R"({"kind":"failed","vendor":"fortinet","engine":"openconnect","stage":"auth","code":"auth_failed","count":3},)"
      R"({"kind":"dropped","vendor":"openvpn","engine":"openvpn","code":"engine_crashed","count":2},)"
      R"({"kind":"connected","vendor":"globalprotect","engine":"openconnect","count":1}],"unclean_exits":4})");
  // Decoding the encoded body must restore an equal report, including the optional stage and code
  // that were left out.
  EXPECT_EQ(js::decode<UsageReport>(Json::parse(r.body())), r);
  UsageReport later("1.4.2", 12, "x86_64", {}, {}, 0);
  EXPECT_NE(later.body().find(R"("first":[])"), std::string::npos);
}

TEST(UsageReport, EventsDifferingOnlyInCountDifferAndUnknownWordsFailTheWhole) {
  UsageReport::Event a(Kind::connected, "sophos", "openvpn", std::nullopt, std::nullopt, 1);
  UsageReport::Event b = a;
  b.count = 2;
  EXPECT_NE(a, b);
  // The count takes part in both equality and hash, while sameOutcome leaves it out; recording
  // relies on that last comparison to find the entry to increment.
  EXPECT_NE(std::hash<UsageReport::Event>{}(a), std::hash<UsageReport::Event>{}(b));
  EXPECT_TRUE(a.sameOutcome(b));
  // Each text has one unknown word, "year" as a period or "lost" as an event kind, and is
  // otherwise well formed, so the throw can be put down to that word.
  for (
      const char* text :
      {R"({"v":1,"app_version":"1.0.0","os_major":1,"arch":"x","first":["year"],"events":[],"unclean_exits":0})",
       R"({"v":1,"app_version":"1.0.0","os_major":1,"arch":"x","first":[],"events":[{"kind":"lost","vendor":"a","engine":"b","count":1}],"unclean_exits":0})"})
    EXPECT_THROW(js::decode<UsageReport>(Json::parse(text)), JSONError) << text;
}

// --- Counting ---

TEST_F(UsageLogTest, RecordNormalisesByKindAndCountsEqualOutcomesTogether) {
  UsageLog log(file, kUTC, true);
  // Stage and code are passed for each kind, but a connected event keeps neither, a dropped one
  // keeps the code and a failed one keeps both. The three calls therefore fold into one event with
  // count 3.
  for (int i = 0; i < 3; ++i) log.record(Kind::connected, "globalprotect", "openconnect", "tunnel", "engine_crashed");
  log.record(Kind::dropped, "globalprotect", "openconnect", "tunnel", "engine_crashed");
  log.record(Kind::failed, "globalprotect", "openconnect", "tunnel", "engine_crashed");
  // A drop without a code is a different outcome from the drop with engine_crashed above, so it
  // gets its own entry instead of raising that count.
  log.record(Kind::dropped, "globalprotect", "openconnect", std::nullopt, std::nullopt);
  const std::vector<UsageReport::Event> expected = {
      {Kind::connected, "globalprotect", "openconnect", std::nullopt, std::nullopt, 3},
      {Kind::dropped, "globalprotect", "openconnect", std::nullopt, "engine_crashed", 1},
      {Kind::failed, "globalprotect", "openconnect", "tunnel", "engine_crashed", 1},
      {Kind::dropped, "globalprotect", "openconnect", std::nullopt, std::nullopt, 1},
  };
  EXPECT_EQ(log.state().events, expected);
  EXPECT_EQ(UsageLog(file, kUTC, true).state().events, expected);  // saved after each change
}

TEST_F(UsageLogTest, OutcomeWithATextOutsideTheVocabularyIsDroppedAndNothingIsWritten) {
  // 41 characters is one more than the longest text accepted; the 40-character vendor at the end
  // of the test passes.
  const std::pair<const char*, std::string> cases[] = {
      {"upper case", "GlobalProtect"},         {"hyphen", "global-protect"}, {"blank", "global protect"}, {"empty", ""},
      {"41 characters", std::string(41, 'a')},
  };
  UsageLog log(file, kUTC, true);
  for (const auto& [name, bad] : cases) {
    // The bad text takes each position in turn: vendor, engine, stage and code. The other texts
    // are valid, so one bad position is enough to drop the outcome.
    log.record(Kind::connected, bad, "openconnect", std::nullopt, std::nullopt);
    log.record(Kind::failed, "fortinet", bad, std::nullopt, std::nullopt);
    log.record(Kind::failed, "fortinet", "openconnect", bad, "auth_failed");
    log.record(Kind::dropped, "fortinet", "openconnect", std::nullopt, bad);
    EXPECT_TRUE(log.state().events.empty()) << name;
  }
  // A dropped outcome must not trigger a save either, so the file has not come into being after
  // all these calls.
  EXPECT_FALSE(fs::exists(file));
  // A connected event sheds its stage and code before the check, so these two ill-formed texts do
  // not cost the outcome.
  log.record(Kind::connected, std::string(40, 'a'), "openconnect", "Not Checked", "NOR THIS");  // dropped first
  EXPECT_EQ(log.state().events.size(), 1u);
}

// --- Reports ---

struct ReportCase {
  const char* name;
  // Without a value the test writes no state file, which stands for a new installation.
  std::optional<Date> lastReport;
  Date now;
  UsageLog::Calendar calendar;
  // An empty list differs from none: a report is due, but it is not the first of any period.
  std::optional<std::vector<Period>> first;  // none: no report
};

// GoogleTest finds this function by argument lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class ReportDue : public UsageLogTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ReportDue, OpensThePeriodsThatChanged) {
  const auto& c = GetParam();
  // The previous report is planted through the state file, so each case also exercises loading.
  // The file holds whole seconds; the case times have no fractions, which lets the equality check
  // below hold.
  if (c.lastReport)
    spit(file,
         R"({"events":[],"uncleanExits":0,"lastReport":")" + TovikJSON::formatDateSeconds(*c.lastReport) + R"("})");
  UsageLog log(file, c.calendar, true);
  ASSERT_EQ(log.state().lastReport, c.lastReport);
  auto report = log.makeReport("2.0.1", 12, "x86_64", c.now);
  // This must be an ASSERT: if a report came back where none was expected, the body below would
  // dereference an empty optional.
  ASSERT_EQ(report.has_value(), c.first.has_value());
  if (report) {
    EXPECT_EQ(report->first, *c.first);
  }
}

// Writing {} in a case would make the optional itself empty, meaning no report, so the empty list
// needs a typed constant.
const std::vector<Period> kNone{};
// The dates are chosen so that one boundary moves at a time. 30 April and 1 May 2025 are Wednesday
// and Thursday of one week, so only the month opens. 31 December 2025 and 1 January 2026 also
// share a week, so the new year opens a month but no week. 5 March 2025 and 4 March 2026 show that
// equal month numbers in different years are different periods. 23:30 and 00:30 UTC are 19:30 and
// 20:30 on 10 June in New York, so no report is due there.
INSTANTIATE_TEST_SUITE_P(
    UsageLog, ReportDue,
    ::testing::Values(
        ReportCase{"FirstEver", std::nullopt, utc(2025, 6, 10), kUTC,
                   std::vector{Period::week, Period::month, Period::install}},
        ReportCase{"SameDay", utc(2025, 6, 10, 0, 5), utc(2025, 6, 10, 23, 55), kUTC, std::nullopt},
        ReportCase{"NextDaySameWeekAndMonth", utc(2025, 6, 10), utc(2025, 6, 11), kUTC, kNone},
        ReportCase{"NextWeekSameMonth", utc(2025, 6, 10), utc(2025, 6, 17), kUTC, std::vector{Period::week}},
        ReportCase{"NextMonthSameWeek", utc(2025, 4, 30), utc(2025, 5, 1), kUTC, std::vector{Period::month}},
        ReportCase{"NextWeekAndMonth", utc(2025, 5, 30), utc(2025, 6, 2), kUTC,
                   std::vector{Period::week, Period::month}},
        ReportCase{"NewYearInsideOneWeek", utc(2025, 12, 31), utc(2026, 1, 1), kUTC, std::vector{Period::month}},
        ReportCase{"SameWeekNumberAndMonthAYearLater", utc(2025, 3, 5), utc(2026, 3, 4), kUTC,
                   std::vector{Period::week, Period::month}},
        ReportCase{"SameDayOfAnotherYear", utc(2024, 6, 10), utc(2025, 6, 10), kUTC,
                   std::vector{Period::week, Period::month}},
        ReportCase{"SundayToMondayWithSundayWeeks", utc(2025, 6, 15), utc(2025, 6, 16), kUTC, kNone},
        ReportCase{"SundayToMondayWithMondayWeeks", utc(2025, 6, 15), utc(2025, 6, 16),
                   UsageLog::Calendar{"UTC", "de_DE"}, std::vector{Period::week}},
        ReportCase{"MidnightInUTC", utc(2025, 6, 10, 23, 30), utc(2025, 6, 11, 0, 30), kUTC, kNone},
        ReportCase{"SameEveningInNewYork", utc(2025, 6, 10, 23, 30), utc(2025, 6, 11, 0, 30),
                   UsageLog::Calendar{"America/New_York", "en_US"}, std::nullopt},
        ReportCase{"ClockSetBackADay", utc(2025, 6, 10), utc(2025, 6, 9), kUTC, std::nullopt},
        ReportCase{"ClockBackButLaterThanLastOnItsDay", utc(2025, 6, 10, 8), utc(2025, 6, 10, 9), kUTC, std::nullopt},
        ReportCase{"ClockBackThenADayAfterLast", utc(2025, 6, 10), utc(2025, 6, 11, 0, 1), kUTC, kNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsageLogTest, ReportNeedsAThreePartVersionAndCountingOn) {
  UsageLog log(file, kUTC, true);
  // The refused forms are two parts, a suffix, an empty part, letters, four parts and nothing at
  // all. A refusal does not use up the day: the valid version below still gets its report.
  for (const char* version : {"1.2", "1.2.3-beta", "1..3", "a.b.c", "1.2.3.4", ""})
    EXPECT_FALSE(log.makeReport(version, 12, "x86_64", utc(2025, 6, 10))) << version;
  EXPECT_TRUE(log.makeReport("10.20.30", 12, "x86_64", utc(2025, 6, 10)));
  log.setEnabled(false);
  EXPECT_FALSE(log.makeReport("10.20.30", 12, "x86_64", utc(2025, 6, 10)));
}

TEST_F(UsageLogTest, ReportCarriesTheSixtyFourLargestCappedAndSendingRemovesExactlyThat) {
  UsageLog log(file, kUTC, true);
  // Vendor v0 is recorded once and v69 seventy times, so each count is different and the order by
  // size is fully determined.
  for (int i = 0; i < 70; ++i)
    for (int n = 0; n <= i; ++n) log.record(Kind::connected, "v" + std::to_string(i), "openvpn", {}, {});
  // One large count, stored last: sorted to the front and capped.
  {
    // The large count is written into the file instead of being recorded 1500 times. The first log
    // does not see this edit, so a second one is loaded from the file.
    auto state = log.state();
    state.events.push_back({Kind::failed, "fortinet", "openconnect", "auth", "auth_failed", 1500});
    spit(file, OrderedJson(state).dump());
  }
  UsageLog reloaded(file, kUTC, true);
  auto report = reloaded.makeReport("1.0.0", 12, "x86_64", utc(2025, 6, 10));
  ASSERT_TRUE(report);
  ASSERT_EQ(report->events.size(), 64u);
  EXPECT_EQ(report->events[0].vendor, "fortinet");
  // The stored 1500 is capped at 1000 in the report; the remaining 500 must survive the sending.
  EXPECT_EQ(report->events[0].count, 1000);
  EXPECT_EQ(report->events[1].vendor, "v69");
  // Fortinet takes one of the 64 places, leaving 63 for v69 down to v7; v0 to v6 have the smallest
  // counts and wait.
  EXPECT_EQ(report->events[63].vendor, "v7");
  reloaded.record(Kind::connected, "v69", "openvpn", {}, {});  // recorded between building and sending
  // The counts in the report are subtracted, not the entries erased: v69 stood at 70 when the
  // report was built and at 71 now, so 1 stays.
  reloaded.markSent(*report, utc(2025, 6, 10));
  auto left = reloaded.state().events;
  ASSERT_EQ(left.size(), 9u);  // v0..v6 unsent, fortinet's 500 over the cap, v69's new one
  // What is left keeps its stored order, not the report's order by size, so v0 comes first and
  // fortinet last.
  EXPECT_EQ(left[0].vendor, "v0");
  EXPECT_EQ(left[6].vendor, "v6");
  EXPECT_EQ(left[7].vendor, "v69");
  EXPECT_EQ(left[7].count, 1);
  EXPECT_EQ(left[8].count, 500);
  // Nine events are waiting, yet the day already has its report, so nothing is due at 20:00.
  EXPECT_FALSE(reloaded.makeReport("1.0.0", 12, "x86_64", utc(2025, 6, 10, 20)));
  auto next = reloaded.makeReport("1.0.0", 12, "x86_64", utc(2025, 6, 11));
  ASSERT_TRUE(next);
  // 11 June lies in the same week and month as the report of 10 June, so no period opens.
  EXPECT_TRUE(next->first.empty());
  EXPECT_EQ(next->events.size(), 9u);
}

TEST_F(UsageLogTest, SendingSubtractsUncleanExitsButNeverBelowZero) {
  // The missing lastReport and running keys are accepted on loading; both are optional.
  spit(file, R"({"events":[],"uncleanExits":3})");
  UsageLog log(file, kUTC, true);
  // Five were sent but three are stored; the result must stop at 0 instead of becoming -2.
  UsageReport sent("1.0.0", 1, "x86_64", {}, {}, 5);
  log.markSent(sent, utc(2025, 1, 31, 8, 5));
  EXPECT_EQ(log.state().uncleanExits, 0);
  EXPECT_EQ(log.state().lastReport, utc(2025, 1, 31, 8, 5));
}

TEST_F(UsageLogTest, SwitchingOffClearsCountsButKeepsTheLastReport) {
  UsageLog log(file, kUTC, true);
  log.record(Kind::connected, "sophos", "openvpn", {}, {});
  log.markRunning(4242, [](std::int32_t) { return true; });
  log.markSent(UsageReport("1.0.0", 1, "x86_64", {}, {}, 0), utc(2025, 6, 10));
  log.record(Kind::connected, "sophos", "openvpn", {}, {});
  // Switching off clears the events and the running pid, and the following calls must not bring
  // either back.
  log.setEnabled(false);
  log.record(Kind::connected, "sophos", "openvpn", {}, {});
  log.markRunning(1, [](std::int32_t) { return false; });
  UsageLog::State expected;
  expected.lastReport = utc(2025, 6, 10);
  EXPECT_EQ(log.state(), expected);
  // A log loaded afresh sees the same state, so the clearing reached the file and not just memory.
  EXPECT_EQ(UsageLog(file, kUTC, false).state(), expected);
  log.markSent(UsageReport("1.0.0", 1, "x86_64", {}, {}, 0), utc(2025, 6, 12));  // works while off
  log.setEnabled(true);
  // 12 and 13 June share a week and a month. Had switching off lost the last report, install would
  // be listed again.
  auto report = log.makeReport("1.0.0", 1, "x86_64", utc(2025, 6, 13));
  ASSERT_TRUE(report);
  EXPECT_TRUE(report->first.empty());  // not the installation's first
}

// --- Unclean exits ---

TEST_F(UsageLogTest, MarkRunningCountsOnlyAPreviousRunThatIsGone) {
  // The run under test has pid 200; stored is the pid found in the file, and alive is what the
  // liveness check answers for it.
  struct Case {
    const char* name;
    std::optional<std::int32_t> stored;
    std::int64_t uncleanBefore;
    bool alive;
    std::int64_t uncleanAfter;
  };
  const Case cases[] = {
      {"first run", std::nullopt, 0, false, 0}, {"gone", 100, 0, false, 1},
      {"same pid", 200, 0, false, 0},           {"still alive", 100, 0, true, 0},
      {"at the cap", 100, 1000, false, 1000},
  };
  for (const auto& c : cases) {
    UsageLog::State s;
    s.running = c.stored;
    s.uncleanExits = c.uncleanBefore;
    spit(file, OrderedJson(s).dump());
    UsageLog log(file, kUTC, true);
    std::vector<std::int32_t> asked;
    // The liveness check is passed in, so the test decides the answer without real processes. A
    // stored pid equal to this run's own counts nothing even though the check would answer false.
    log.markRunning(200, [&](std::int32_t pid) {
      asked.push_back(pid);
      return c.alive;
    });
    EXPECT_EQ(log.state().uncleanExits, c.uncleanAfter) << c.name;
    // The new pid replaces the stored one in each case, also when the earlier run is still alive.
    EXPECT_EQ(log.state().running, 200) << c.name;
    EXPECT_LE(asked.size(), 1u) << c.name;
  }
}

TEST_F(UsageLogTest, ChildKilledWithSIGKILLCountsExactlyOneUncleanExit) {
  // The pipe tells the parent when the child has stored its pid; killing it earlier could leave no
  // running entry to find.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    {
      UsageLog log(file, kUTC, true);
      log.markRunning(::getpid(), UsageLog::processIsAlive);
    }
    char byte = 1;
    (void)::write(ready[1], &byte, 1);
    // The child must not return from here, or it would go on running the parent's tests.
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // If the child died before writing, the read would return 0 at end of file, because the parent
  // has closed its own write end.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  // SIGKILL cannot be caught, so the child has no chance to call markStopped.
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  // Until it is reaped, a killed child remains as a zombie that signal 0 still finds, so the
  // liveness check needs this wait.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));

  for (int run = 0; run < 2; ++run) {  // this run, then the same run again
    UsageLog log(file, kUTC, true);
    // The first pass finds the child's pid and counts it. The second finds the pid this process
    // stored in the first, so the count stays at 1.
    EXPECT_EQ(log.state().running, run == 0 ? std::optional<std::int32_t>(child) : ::getpid());
    log.markRunning(::getpid(), UsageLog::processIsAlive);
    EXPECT_EQ(log.state().uncleanExits, 1);
  }
  UsageLog(file, kUTC, true).markStopped();
  UsageLog next(file, kUTC, true);
  EXPECT_FALSE(next.state().running);
  // A different pid stands for a later run; with the running entry cleared there is no earlier run
  // to count.
  next.markRunning(::getpid() + 1, UsageLog::processIsAlive);
  EXPECT_EQ(next.state().uncleanExits, 1);  // an orderly stop is not unclean
}

TEST(UsageLogLiveness, SignalZeroAnswersAndAnotherUsersProcessIsNotARunOfOurs) {
  EXPECT_TRUE(UsageLog::processIsAlive(::getpid()));
  EXPECT_FALSE(UsageLog::processIsAlive(0));  // the process group, not a process
  pid_t gone = ::fork();
  // _exit skips the exit handlers and buffers inherited from the test process.
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  EXPECT_FALSE(UsageLog::processIsAlive(gone));

  // Another user's process: as root, ask from a child that gave root up.
  pid_t asker = ::fork();
  if (asker == 0) {
    // Root may signal any process, so the permission error under test would not occur. Exit code 3
    // reports that root could not be given up, which fails the test.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
    errno = 0;
    // This checks the premise first: signal 0 to process 1 must be refused with EPERM. Otherwise
    // code 2 makes the parent skip the test.
    if (::kill(1, 0) == 0 || errno != EPERM) ::_exit(2);
    ::_exit(UsageLog::processIsAlive(1) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(asker, &status, 0), asker);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "process 1 belongs to this user here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a process that is not ours counted as a run still alive";
}

// --- The state file ---

TEST_F(UsageLogTest, StateFileIsCamelCaseUnsortedWholeSecondsAndPrivate) {
  UsageLog log(file, kUTC, true);
  log.record(Kind::failed, "fortinet", "openconnect", "auth", "auth_failed");
  log.markRunning(4242, [](std::int32_t) { return true; });
  // The empty report subtracts nothing, so the failed event stays at 1 and the next record raises
  // it to 2. The 900 milliseconds show that the file cuts the fraction off instead of rounding up.
  log.markSent(UsageReport("1.0.0", 1, "x86_64", {}, {}, 0), utc(2025, 1, 31, 8, 5) + std::chrono::milliseconds(900));
  log.record(Kind::failed, "fortinet", "openconnect", "auth", "auth_failed");
  EXPECT_EQ(
      slurp(file),
      R"({"events":[{"kind":"failed","vendor":"fortinet","engine":"openconnect","stage":"auth","code":"auth_failed","count":2}],)"
      R"("uncleanExits":0,"lastReport":"2025-01-31T08:05:00Z","running":4242})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask also covers the setuid, setgid and sticky bits, so none of them may be set.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);  // no temp left
  UsageLog::State expected = log.state();
  expected.lastReport = utc(2025, 1, 31, 8, 5);  // the file keeps whole seconds
  // Loading with counting off leaves the stored events and pid in place, unlike a call to
  // setEnabled(false).
  EXPECT_EQ(UsageLog(file, kUTC, false).state(), expected);
}

TEST_F(UsageLogTest, UnreadableStateFilesStartEmptyAndAreReplacedAtTheNextSave) {
  const std::pair<const char*, std::string> cases[] = {
      {"not JSON", "{"},
      {"without uncleanExits", R"({"events":[]})"},
      {"without events", R"({"uncleanExits":1})"},
      {"date with a fraction", R"({"events":[],"uncleanExits":1,"lastReport":"2025-01-31T08:05:09.042Z"})"},
      {"pid beyond 32 bits", R"({"events":[],"uncleanExits":1,"running":4294967296})"},
      {"unknown kind", R"({"events":[{"kind":"x","vendor":"a","engine":"b","count":1}],"uncleanExits":1})"},
  };
  // One bad value discards the whole file: the unclean exit that several of these texts hold is
  // not carried over.
  for (const auto& [name, text] : cases) {
    spit(file, text);
    UsageLog log(file, kUTC, true);
    EXPECT_EQ(log.state(), UsageLog::State{}) << name;
    EXPECT_EQ(slurp(file), text) << name;  // loading writes nothing
    // The save writes although nothing has changed since loading. Keys without a value are left
    // out, so two remain.
    log.save();
    EXPECT_EQ(slurp(file), R"({"events":[],"uncleanExits":0})") << name;
  }
}

TEST_F(UsageLogTest, FailedSaveKeepsGoingInMemory) {
  // The folder has an entry inside, so neither renaming a file over it nor a plain remove can
  // clear the way.
  fs::create_directories(file / "occupied");  // the state file's place is taken by a folder
  UsageLog log(file, kUTC, true);
  log.record(Kind::connected, "sophos", "openvpn", {}, {});
  log.record(Kind::connected, "sophos", "openvpn", {}, {});
  EXPECT_EQ(log.state().events.at(0).count, 2);
  EXPECT_TRUE(fs::is_directory(file));
  // The blocked folder is the one entry, so the failed saves left no temporary file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
  fs::remove_all(file);
  // With the way clear, one save writes everything counted in memory, including what the two
  // failed saves could not store.
  log.save();
  EXPECT_EQ(UsageLog(file, kUTC, true).state().events.at(0).count, 2);
}

}  // namespace
}  // namespace tovik
