// The two log files read together: the merge in time order with the
// application first at equal times, the count, skipped lines, and a helper
// log that the desktop user may not read, which is said rather than hidden.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TovikVPN/logs/LogSources.hpp"
#include "tests/support/InChild.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;

// Times are seconds after a fixed moment, so the small numbers in a test alone decide the order.
LogEvent event(int second, LogEvent::Source source, std::string message) {
  LogEvent e;
  e.time = Date(std::chrono::seconds(1'700'000'000 + second));
  e.source = source;
  e.message = std::move(message);
  return e;
}

std::string line(const LogEvent& e) { return TovikJSON::encode(e) + "\n"; }

// Appends, so a second call adds to the file, and makes the folders first.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::app) << text;
}

std::vector<std::string> messages(const std::vector<LogEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.message);
  return out;
}

class LogSourcesTest : public ::testing::Test {
 protected:
  // The order of these members matters: both sets of paths are made from the folder, and the
  // sources from both.
  TempDir home{"logsources"};
  Paths paths = Paths::under(home.path() / "root");
  UserPaths user = UserPaths::under(home.path() / "home");
  LogSources sources = LogSources::at(user, paths);
};

TEST_F(LogSourcesTest, LiveWhereTheSystemKeepsThemAndShareTheirFiles) {
  EXPECT_EQ(sources.app->url(), user.stateFolder / "app.log");
  EXPECT_EQ(sources.helper->url(), home.path() / "root/var/log/tovik-vpn/helper.log");
  LogSources copy = sources;
  EXPECT_EQ(copy.app.get(), sources.app.get());
  EXPECT_EQ(&LogSources::shared(), &LogSources::shared());
  // The shared instance uses the real system paths, so the test looks at its address and its path
  // but reads no events through it.
  EXPECT_EQ(LogSources::shared().helper->url(), "/var/log/tovik-vpn/helper.log");
}

TEST_F(LogSourcesTest, NeitherFileGivesNothingAndNoNotice) {
  EXPECT_TRUE(sources.recent(5000).empty());
  EXPECT_EQ(sources.helperAccess().state, LogAccess::State::absent);
  EXPECT_EQ(LogSources::helperNotice(sources.helperAccess()), std::nullopt);
}

TEST_F(LogSourcesTest, MergesBothFilesInTimeOrderKeepingTheNewest) {
  using S = LogEvent::Source;
  // The application's file through its LogFile, the helper's as the helper writes it.
  for (auto e : {event(1, S::app, "a1"), event(3, S::app, "a3"), event(3, S::app, "a3'"), event(5, S::app, "a5")})
    sources.app->append(e);
  // The events must be in the file before recent() reads it.
  sources.app->drain();
  // Between the good lines stand an empty line, one that is not JSON, and one that is JSON but not
  // a whole event. None of them may appear in the result or stop the lines after them from being
  // read.
  write(sources.helper->url(), line(event(2, S::helper, "h2")) + "\n" + "not json\n" + "{\"time\":1}\n" +
                                   line(event(3, S::helper, "h3")) + line(event(4, S::engine, "e4")));

  struct Case {
    int count;
    std::vector<std::string> expected;
  };
  // For a count of 3 the first four of the seven events are dropped. The cut falls within second
  // 3: h3 stays while a3' goes, because the application's events come first at equal times.
  const Case cases[] = {
      {100, {"a1", "h2", "a3", "a3'", "h3", "e4", "a5"}},  // at equal times: application first, each file in order
      {3, {"h3", "e4", "a5"}},
      {1, {"a5"}},
      {0, {}},
      {-4, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(messages(sources.recent(c.count)), c.expected) << "count " << c.count;
  EXPECT_EQ(sources.helperAccess().state, LogAccess::State::readable);
}

TEST_F(LogSourcesTest, AHelperLogTheUserMayNotReadIsSaidNotHidden) {
  // Only root can change to another user and give the log to a group that is not its own.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  using S = LogEvent::Source;
  write(sources.app->url(), line(event(1, S::app, "mine")));
  write(sources.helper->url(), line(event(2, S::helper, "the helper's")));
  // As the helper leaves it: 0640, the group "adm", in a folder the user may enter.
  fs::permissions(home.path(), fs::perms(0755));
  // A folder that cannot be entered would make even the application's log unreadable, so the way
  // down from the temporary folder is opened for both files.
  for (auto folder = sources.app->url().parent_path(); folder != home.path(); folder = folder.parent_path())
    fs::permissions(folder, fs::perms(0755));
  for (auto folder = sources.helper->url().parent_path(); folder != home.path(); folder = folder.parent_path())
    fs::permissions(folder, fs::perms(0755));
  fs::permissions(sources.app->url(), fs::perms(0644));
  ASSERT_EQ(::chown(sources.helper->url().c_str(), 0, groupNamed("adm")), 0);
  fs::permissions(sources.helper->url(), fs::perms(0640));

  // Reads both logs as another user with the given groups and returns the messages and the notice
  // as one string. The sources are made anew inside, so the files are opened with that user's
  // rights.
  auto seen = [&](const std::vector<gid_t>& groups) {
    return runAsOtherUser(OtherUser::nobody(), groups, [&] {
      LogSources fresh = LogSources::at(user, paths);
      std::string out;
      for (const auto& m : messages(fresh.recent(10))) out += m + ";";
      return out + (LogSources::helperNotice(fresh.helperAccess()) ? "notice" : "no notice");
    });
  };
  // The unreadable log does not cost the user the events of the readable one.
  EXPECT_EQ(seen({}), "mine;notice");
  EXPECT_EQ(seen({groupNamed("adm")}), "mine;the helper's;no notice");
  EXPECT_EQ(*LogSources::helperNotice({LogAccess::State::unreadable, EACCES}),
            "The helper’s log cannot be read, so its events are missing. Members of the group “adm” may read it.");
}

}  // namespace
}  // namespace tovik
