/*
 * Keeps counts of outcomes and unclean exits and turns them into a report, at most one sent per
 * calendar day. Changes run as turns on executor_, alter state_ there and then write the whole
 * state to disk through saveNow. Sending takes two steps: makeReport hands out a capped copy and
 * changes nothing, then markSent subtracts what that copy carried. Until markSent is called, the
 * same counts are offered again.
 */
#include "core/logging/UsageLog.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <sstream>

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

#include "core/system/WriteAll.hpp"
#include "core/text/ASCII.hpp"

namespace tovik {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMaxUncleanExits = 1000;
// Caps the copy in a report, not the stored count: with 1500 stored, a report carries 1000 and
// markSent leaves 500 for the next.
constexpr std::int64_t kMaxReportedCount = 1000;
constexpr std::size_t kMaxReportedEvents = 64;

// [a-z0-9_]{1,40}, the whole text.
bool isVocabularyWord(const std::string& text) {
  if (text.empty() || text.size() > 40) return false;
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return ascii::isLower(c) || ascii::isDigit(c) || c == '_'; });
}

// [0-9]+\.[0-9]+\.[0-9]+, the whole text.
bool isVersionNumber(const std::string& text) {
  int groups = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (ascii::isDigit(c)) {
      ++digits;
    } else if (c == '.' && digits > 0 && groups < 2) {
      ++groups;
      digits = 0;
    } else {
      return false;
    }
  }
  return groups == 2 && digits > 0;
}

// The calendar fields that decide "same day", "same week" and "same month".
// Each comparison carries the year: week 1 of one year is not week 1 of the
// next, and the week's own year (which may differ from the date's around
// New Year) is the one that counts for weeks.
struct CalendarPosition {
  int era, year, month, dayOfYear, weekYear, week;
};

std::optional<std::pair<CalendarPosition, CalendarPosition>> positions(const UsageLog::Calendar& c, Date a, Date b) {
  icu::TimeZone* zone = c.timeZone ? icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(*c.timeZone))
                                   : icu::TimeZone::detectHostTimeZone();
  icu::Locale locale = c.locale ? icu::Locale(c.locale->c_str()) : icu::Locale::getDefault();
  // One status serves the ICU calls below: once it holds a failure, later calls do nothing, so a
  // single test after the six reads covers them.
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(zone, locale, status));  // adopts zone
  if (U_FAILURE(status) || !calendar) return std::nullopt;
  auto at = [&](Date d) -> std::optional<CalendarPosition> {
    using namespace std::chrono;
    calendar->setTime(static_cast<UDate>(duration_cast<milliseconds>(d.time_since_epoch()).count()), status);
    CalendarPosition p{calendar->get(UCAL_ERA, status),          calendar->get(UCAL_YEAR, status),
                       calendar->get(UCAL_MONTH, status),        calendar->get(UCAL_DAY_OF_YEAR, status),
                       calendar->get(UCAL_YEAR_WOY, status),     calendar->get(UCAL_WEEK_OF_YEAR, status)};
    if (U_FAILURE(status)) return std::nullopt;
    return p;
  };
  auto pa = at(a);
  auto pb = at(b);
  if (!pa || !pb) return std::nullopt;
  return std::make_pair(*pa, *pb);
}

std::optional<UsageLog::State> load(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  try {
    DateStrategyScope scope(DateStrategy::iso8601Seconds);
    return js::decode<UsageLog::State>(TovikJSON::parse(text.str()));
  } catch (const JSONError&) {
    return std::nullopt;
  }
}

// Temporary file in the same folder, then rename over the old one: a reader
// sees the old state or the new one, never a part.
bool writeAtomically(const fs::path& file, const std::string& bytes) {
  std::string name(".");
  name += file.filename().string();
  name += ".XXXXXX";
  std::string temp = (file.parent_path() / name).string();
  // mkostemp writes the chosen name into temp itself, which is why rename and unlink below can use
  // it.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) == bytes.size();
  // Flushed before the rename, so that after a crash the final name does not stand for contents
  // that never reached the disk.
  ok = ok && ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when an earlier
  // step failed.
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), file.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace

void to_json(OrderedJson& j, const UsageLog::State& s) {
  j = OrderedJson::object();
  OrderedJson events = OrderedJson::array();
  for (const auto& e : s.events) events.push_back(e);
  j["events"] = std::move(events);
  j["uncleanExits"] = s.uncleanExits;
  if (s.lastReport) j["lastReport"] = TovikJSON::formatDateSeconds(*s.lastReport);
  if (s.running) j["running"] = *s.running;
}

void from_json(const Json& j, UsageLog::State& s) {
  DateStrategyScope scope(DateStrategy::iso8601Seconds);
  s.events = js::required<std::vector<UsageReport::Event>>(j, "events");
  s.uncleanExits = js::required<std::int64_t>(j, "uncleanExits");
  s.lastReport = js::optional<Date>(j, "lastReport");
  s.running = js::optional<std::int32_t>(j, "running");
}

// The load reads file_ because the parameter has been moved from by then; this relies on file_
// being declared before state_ in the class.
UsageLog::UsageLog(fs::path file, Calendar calendar, bool enabled)
    : file_(std::move(file)), calendar_(std::move(calendar)), state_(load(file_).value_or(State{})), enabled_(enabled) {}

// Turning off drops the unsent counts but keeps lastReport, so turning on again the same day gives
// no second report and does not reopen the install period.
void UsageLog::setEnabled(bool enabled) {
  executor_.run([&] {
    enabled_ = enabled;
    if (enabled) return;
    state_.events.clear();
    state_.uncleanExits = 0;
    state_.running.reset();
    saveNow();
  });
}

// A number still in running belongs to a run that has not called markStopped. It counts as an
// unclean exit only if it differs from pid and isAlive denies it; a run still alive is just
// replaced. isAlive is called inside the turn, so other callers wait for it.
void UsageLog::markRunning(std::int32_t pid, const LivenessTest& isAlive) {
  executor_.run([&] {
    if (!enabled_) return;
    if (state_.running && *state_.running != pid && !isAlive(*state_.running))
      state_.uncleanExits = std::min(state_.uncleanExits + 1, kMaxUncleanExits);
    state_.running = pid;
    saveNow();
  });
}

void UsageLog::markStopped() {
  executor_.run([&] {
    if (!enabled_ || !state_.running) return;
    state_.running.reset();
    saveNow();
  });
}

// Adds one to the entry with the same outcome or appends a new one. A single word outside the
// vocabulary, such as "Bad Gateway", discards the whole event and nothing is written.
void UsageLog::record(UsageReport::Event::Kind kind, const std::string& vendor, const std::string& engine,
                      std::optional<std::string> stage, std::optional<std::string> code) {
  executor_.run([&] {
    if (!enabled_) return;
    using Kind = UsageReport::Event::Kind;
    // Cleared before the check and the comparison: otherwise a stray code would split connected
    // events into separate entries, or discard one over a value it does not keep.
    if (kind != Kind::failed) stage.reset();
    if (kind == Kind::connected) code.reset();
    if (!isVocabularyWord(vendor) || !isVocabularyWord(engine) || (stage && !isVocabularyWord(*stage)) ||
        (code && !isVocabularyWord(*code)))
      return;
    UsageReport::Event outcome(kind, vendor, engine, std::move(stage), std::move(code), 1);
    auto found = std::find_if(state_.events.begin(), state_.events.end(),
                              [&](const auto& e) { return e.sameOutcome(outcome); });
    if (found != state_.events.end())
      ++found->count;
    else
      state_.events.push_back(std::move(outcome));
    saveNow();
  });
}

std::optional<UsageReport> UsageLog::makeReport(const std::string& appVersion, std::int64_t osMajor,
                                                const std::string& arch, Date now) {
  return executor_.run([&]() -> std::optional<UsageReport> {
    if (!enabled_ || !isVersionNumber(appVersion)) return std::nullopt;
    using Period = UsageReport::Period;
    std::vector<Period> first;
    if (!state_.lastReport) {
      first = {Period::week, Period::month, Period::install};
    } else {
      // Also covers a clock that was set back: nothing is due until now has passed lastReport
      // again.
      if (*state_.lastReport >= now) return std::nullopt;
      auto p = positions(calendar_, *state_.lastReport, now);
      if (!p) return std::nullopt;  // no calendar, no decision: no report rather than a wrong one
      const auto& [last, current] = *p;
      if (last.era == current.era && last.year == current.year && last.dayOfYear == current.dayOfYear)
        return std::nullopt;
      // Under de_DE rules 31 December 2024 and 1 January 2025 both lie in week 1 of week year
      // 2025, so a report on each day opens a month with the second but no week.
      if (last.era != current.era || last.weekYear != current.weekYear || last.week != current.week)
        first.push_back(Period::week);
      if (last.era != current.era || last.year != current.year || last.month != current.month)
        first.push_back(Period::month);
    }
    std::vector<UsageReport::Event> events = state_.events;
    // Largest counts first, so the cut to 64 drops the rarest outcomes; equal counts keep the
    // order first recorded. Entries cut from this copy stay in state_ for a later report.
    std::stable_sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
    if (events.size() > kMaxReportedEvents) events.resize(kMaxReportedEvents);
    for (auto& e : events) e.count = std::min(e.count, kMaxReportedCount);
    return UsageReport(appVersion, osMajor, arch, std::move(first), std::move(events), state_.uncleanExits);
  });
}

// Subtracts instead of clearing: 5 reported and 2 more recorded since leave 7 - 5 = 2. If the log
// was turned off in between, the entries are gone and the max holds uncleanExits at 0.
void UsageLog::markSent(const UsageReport& report, Date at) {
  executor_.run([&] {
    for (const auto& sent : report.events) {
      auto found = std::find_if(state_.events.begin(), state_.events.end(),
                                [&](const auto& e) { return e.sameOutcome(sent); });
      if (found != state_.events.end()) found->count -= sent.count;
    }
    std::erase_if(state_.events, [](const auto& e) { return e.count <= 0; });
    state_.uncleanExits = std::max<std::int64_t>(state_.uncleanExits - report.uncleanExits, 0);
    state_.lastReport = at;
    saveNow();
  });
}

void UsageLog::save() {
  executor_.run([&] { saveNow(); });
}

// Reads state_ directly, so it must be called from inside a turn. A failure is dropped: the old
// file stays, and because each save writes the whole state, the next successful one catches up.
void UsageLog::saveNow() {
  std::string bytes;
  try {
    bytes = OrderedJson(state_).dump();
  } catch (const std::exception&) {
    return;
  }
  std::error_code ignored;
  fs::create_directories(file_.parent_path(), ignored);
  writeAtomically(file_, bytes);
}

UsageLog::State UsageLog::state() {
  return executor_.run([&] { return state_; });
}

bool UsageLog::enabled() {
  return executor_.run([&] { return enabled_; });
}

bool UsageLog::processIsAlive(std::int32_t pid) {
  if (pid <= 0) return false;  // 0 and negative numbers address process groups, not one process
  // A run of this application is this user's process: one we may not signal
  // (EPERM) took over the number of a run that has ended.
  return ::kill(pid, 0) == 0;
}

}  // namespace tovik
