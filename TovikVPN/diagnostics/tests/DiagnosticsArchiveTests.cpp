// The diagnostics archive, opened with libarchive: every file in its place,
// both logs with every planted secret masked, command output masked and
// redacted, an unreadable helper log named, and destinations that cannot
// be written failing without leaving a partial or losing an earlier archive.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "TovikVPN/diagnostics/DiagnosticCommands.hpp"
#include "TovikVPN/diagnostics/DiagnosticsArchive.hpp"
#include "TovikVPN/diagnostics/ZipArchive.hpp"
#include "TovikVPN/logs/LogSources.hpp"
#include "tests/support/InChild.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;

const Date kExportTime = Date(std::chrono::seconds(1715004189));  // 2024-05-06 14:03:09 UTC
const std::string kTop = "Tovik VPN Diagnostics 2024-05-06 140309/";

// What the planted lines hide; none of it may reach the archive.
const std::vector<std::string> kSecrets = {"hunter2",       "fortiCookieValue42", "MIIEvQIBADANBgkqhkiG9w0BAQEFAASC",
                                           "IkePskValue99", "gpAuthCookie77",     "OtpAnswer314",
                                           "SAMLResp0nse",  "s3cretPass",         "MgmtPassword55",
                                           "U2NydjFQYXNz",  "TlsCryptKey6a",      "StaticKeyHex0a1b"};

std::string eventLine(LogEvent::Source source, int second, const std::string& message) {
  LogEvent e;
  e.time = kExportTime - std::chrono::seconds(100 - second);
  e.source = source;
  e.message = message;
  return TovikJSON::encode(e) + "\n";
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::map<std::string, std::string> contentsOf(const std::vector<ZipEntry>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries) out[e.name] = e.contents;
  return out;
}

std::vector<std::string> namesOf(const std::vector<ZipEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.name);
  return out;
}

std::vector<std::string> folderListing(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class DiagnosticsArchiveTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // Secrets planted as a writer that does not mask would leave them: in
  // event messages (where JSON escapes them), in a foreign multi-line key
  // block, in the helper's log and in a rotated file.
  void plantSecrets() {
    using S = LogEvent::Source;
    write(sources.app->url(), eventLine(S::app, 1, "login with password=hunter2 ok") +
                                  eventLine(S::bridge, 2, "cookie SVPNCOOKIE=fortiCookieValue42; path=/") +
                                  eventLine(S::engine, 2, R"(sent password "Auth" "MgmtPassword55")") +
                                  eventLine(S::app, 3, R"(answer {"otp":"OtpAnswer314"})"));
    write(sources.app->rotatedURL(1),
          "-----BEGIN PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n"
          "-----END PRIVATE KEY-----\n" +
              eventLine(S::app, 0, "SAMLResponse=SAMLResp0nse&RelayState=x"));
    write(sources.helper->url(),
          eventLine(S::helper, 4, R"(start {"pre_shared_key":"IkePskValue99","password":"s3cretPass"})") +
              eventLine(S::engine, 5, "portal-userauthcookie=gpAuthCookie77"));
  }
  // OpenVPN's keys, inline and in a line cut off inside an indented block,
  // and its static-challenge password, in the helper's rotated log.
  void plantSecretsInARotatedHelperLog() {
    using S = LogEvent::Source;
    write(sources.helper->rotatedURL(1),
          std::string(R"({"level":"info","message":"client\n  <tls-crypt> \n  TlsCryptKey6a)") + "\n" +
              eventLine(S::engine, 7, "SCRV1:U2NydjFQYXNz:MTIzNDU2") +
              eventLine(S::helper, 8, "  <secret>\r\nStaticKeyHex0a1b\r\n  </secret>"));
  }

  void exportTo(const fs::path& destination) { exportFrom(sources, destination); }
  void exportFrom(const LogSources& from, const fs::path& destination) {
    exportDiagnostics(destination, {"1.2.3", std::nullopt, std::nullopt}, *from.app, *from.helper, setup);
  }
  // A forked child has none of the parent's threads, so none of its log
  // files' workers: it makes its own.
  LogSources freshSources() const { return LogSources::at(UserPaths::under(dir.path() / "home"), paths); }

  // A setup whose command files are known programs with known output.
  static DiagnosticsSetup fixedSetup() {
    DiagnosticsSetup s;
    s.os = OSInfo{"6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm)", "12", "ThinkPad X1"};
    s.now = [] { return kExportTime; };
    return s;
  }

  TempDir dir{"diagnostics"};
  Paths paths = Paths::under(dir.path() / "root");
  LogSources sources = LogSources::at(UserPaths::under(dir.path() / "home"), paths);
  DiagnosticsSetup setup = fixedSetup();
  fs::path out = dir.path() / "out";
  fs::path destination = out / "Tovik VPN Diagnostics.zip";

  void SetUp() override { fs::create_directories(out); }
};

TEST_F(DiagnosticsArchiveTest, HoldsEveryFileAndBothLogsWithNoPlantedSecret) {
  write(paths.resolvConf(), "nameserver 10.0.0.53\nsearch corp.example\n");
  setup = DiagnosticsSetup::system(paths);
  setup.now = [] { return kExportTime; };
  plantSecrets();
  plantSecretsInARotatedHelperLog();
  exportTo(destination);

  const auto entries = readZip(destination);
  EXPECT_EQ(
      namesOf(entries),
      (std::vector<std::string>{
          kTop, kTop + "versions.txt", kTop + "dns.txt", kTop + "proxy.txt", kTop + "vpn-configurations.txt",
          kTop + "routes.txt", kTop + "interfaces.txt", kTop + "system-extensions.txt", kTop + "tunnel-interfaces.txt",
          kTop + "other-vpn-clients.txt", kTop + "logs/", kTop + "logs/app-app.log", kTop + "logs/app-app.log.1",
          kTop + "logs/helper-helper.log", kTop + "logs/helper-helper.log.1"}));
  for (const auto& entry : entries)
    for (const auto& secret : kSecrets)
      EXPECT_EQ(entry.contents.find(secret), std::string::npos) << secret << " in " << entry.name;

  auto files = contentsOf(entries);
  const OSInfo os = OSInfo::current();
  EXPECT_EQ(files[kTop + "versions.txt"], "Tovik VPN 1.2.3\nhelper unavailable\nengine unavailable\nLinux " +
                                              os.kernelRelease + " (" + os.prettyName + ")\nhardware " +
                                              os.hardwareModel);
  EXPECT_NE(files[kTop + "dns.txt"].find("# " + paths.resolvConf().string() + "\nnameserver 10.0.0.53\n"),
            std::string::npos);
  EXPECT_NE(files[kTop + "routes.txt"].find(" dev lo table local "), std::string::npos);
  EXPECT_NE(files[kTop + "interfaces.txt"].find("lo"), std::string::npos);
  EXPECT_EQ(files[kTop + "other-vpn-clients.txt"].empty(), false);
  // What was around the secrets is kept, and the event lines stay events.
  const std::string& appLog = files[kTop + "logs/app-app.log"];
  EXPECT_NE(appLog.find("login with password=<redacted> ok"), std::string::npos);
  EXPECT_NE(appLog.find("SVPNCOOKIE=<redacted>; path=/"), std::string::npos);
  EXPECT_NE(files[kTop + "logs/app-app.log.1"].find("-----BEGIN PRIVATE KEY-----<redacted>-----END PRIVATE KEY-----"),
            std::string::npos);
  auto lastLine = appLog.substr(appLog.rfind('\n', appLog.size() - 2) + 1);
  EXPECT_EQ(TovikJSON::decode<LogEvent>(lastLine).source, LogEvent::Source::app);
  EXPECT_EQ(folderListing(out), std::vector<std::string>{"Tovik VPN Diagnostics.zip"});
}

TEST_F(DiagnosticsArchiveTest, MasksAndRedactsCommandOutputAndSaysWhatIsMissing) {
  const std::string line = "via 3c:22:fb:0a:1b:2c password=hunter2\n";
  setup.files = {
      {"routes.txt", [&] { return line; }},
      {"tunnel-interfaces.txt", [&] { return line; }, false},
      {"dns.txt",
       [] {
         return runCommand({"/nonexistent/resolvectl", "status"}).text;
       }},
      {"other-vpn-clients.txt", [] { return std::string("none running"); }, false},
  };
  exportTo(destination);
  const auto entries = readZip(destination);
  auto files = contentsOf(entries);
  EXPECT_EQ(files[kTop + "routes.txt"], "via <mac> password=<redacted>\n");
  EXPECT_EQ(files[kTop + "tunnel-interfaces.txt"], "via 3c:22:fb:0a:1b:2c password=<redacted>\n");
  EXPECT_EQ(files[kTop + "dns.txt"], "could not run /nonexistent/resolvectl: No such file or directory");
  EXPECT_EQ(files[kTop + "other-vpn-clients.txt"], "none running");
  EXPECT_EQ(files[kTop + "versions.txt"],
            "Tovik VPN 1.2.3\nhelper unavailable\nengine unavailable\n"
            "Linux 6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))\nhardware ThinkPad X1");
  // Neither log exists: the logs folder is there, empty.
  EXPECT_EQ(namesOf(entries).back(), kTop + "logs/");
  EXPECT_TRUE(entries.back().folder);
}

TEST_F(DiagnosticsArchiveTest, ReplacesAnEarlierArchive) {
  write(destination, "an earlier archive");
  exportTo(destination);
  EXPECT_EQ(readZip(destination).front().name, kTop);
  EXPECT_EQ(folderListing(out), std::vector<std::string>{"Tovik VPN Diagnostics.zip"});
}

TEST_F(DiagnosticsArchiveTest, ADestinationThatCannotBeWrittenFailsAndLeavesNothing) {
  auto failure = [&](const fs::path& target) -> std::string {
    try {
      exportTo(target);
    } catch (const DiagnosticsError& e) {
      EXPECT_EQ(e.localizedDescription(), "The file couldn’t be saved.");
      EXPECT_EQ(e.code(), DiagnosticsError::Code::fileWriteUnknown);
      return e.debugDescription();
    }
    return "succeeded";
  };
  EXPECT_EQ(failure(dir.path() / "missing" / "d.zip"),
            "zip failed: cannot create a file in " + (dir.path() / "missing").string() + ": No such file or directory");
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));

  fs::create_directory(destination);
  EXPECT_EQ(failure(destination), "zip failed: cannot replace " + destination.string() + ": Is a directory");
  EXPECT_EQ(folderListing(out), std::vector<std::string>{"Tovik VPN Diagnostics.zip"});
  EXPECT_TRUE(fs::is_directory(destination));
}

TEST_F(DiagnosticsArchiveTest, AWriteThatFailsMidwayKeepsTheEarlierArchive) {
  write(destination, "an earlier archive");
  // A log too large for the file-size limit of the exporting process: the
  // zip breaks off part-way, as on a full disk.
  std::string big;
  std::uint64_t noise = 88172645463325252u;
  char hex[17];
  while (big.size() < 600'000) {
    std::string message = "line";
    for (int i = 0; i < 4; ++i) {
      noise ^= noise << 13, noise ^= noise >> 7, noise ^= noise << 17;
      std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(noise));
      message += std::string(" ") + hex;
    }
    big += eventLine(LogEvent::Source::app, 1, message);
  }
  write(sources.app->url(), big);
  std::string result = runInChild(
      [&] {
        try {
          exportFrom(freshSources(), destination);
          return std::string("succeeded");
        } catch (const DiagnosticsError& e) {
          return e.debugDescription();
        }
      },
      [] {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{100'000, 100'000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
      });
  EXPECT_TRUE(result.starts_with("zip failed: ")) << result;
  EXPECT_TRUE(slurp(destination) == "an earlier archive");
  EXPECT_EQ(folderListing(out), std::vector<std::string>{"Tovik VPN Diagnostics.zip"});
}

TEST_F(DiagnosticsArchiveTest, AFolderTheUserMayNotWriteFailsAndLeavesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  fs::permissions(dir.path(), fs::perms(0755));
  fs::permissions(out, fs::perms(0755));
  std::string result = runAsOtherUser(OtherUser::nobody(), {}, [&] {
    try {
      exportFrom(freshSources(), destination);
      return std::string("succeeded");
    } catch (const DiagnosticsError& e) {
      return e.debugDescription();
    }
  });
  EXPECT_EQ(result, "zip failed: cannot create a file in " + out.string() + ": Permission denied");
  EXPECT_TRUE(folderListing(out).empty());
}

TEST_F(DiagnosticsArchiveTest, AHelperLogTheUserMayNotReadIsNamedNotSilentlyLeftOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  plantSecrets();
  const fs::path helperFolder = sources.helper->url().parent_path();
  for (fs::path folder :
       {dir.path(), dir.path() / "root", dir.path() / "root/var", dir.path() / "root/var/log", dir.path() / "home",
        dir.path() / "home/.local", dir.path() / "home/.local/state", sources.app->url().parent_path()})
    fs::permissions(folder, fs::perms(0755));
  fs::permissions(out, fs::perms(0777));
  for (const auto& file : {sources.app->url(), sources.app->rotatedURL(1)}) fs::permissions(file, fs::perms(0644));
  fs::permissions(sources.helper->url(), fs::perms(0640));

  struct Case {
    const char* name;
    fs::perms folderMode;
  };
  for (const auto& c : {Case{"the file is the group's", fs::perms(0755)}, Case{"so is its folder", fs::perms(0750)}}) {
    fs::permissions(helperFolder, c.folderMode);
    std::string names = runAsOtherUser(OtherUser::nobody(), {}, [&] {
      LogSources mine = freshSources();
      exportDiagnostics(destination, {"1.2.3", "1.2.3", std::nullopt}, *mine.app, *mine.helper, setup);
      auto files = contentsOf(readZip(destination));
      std::string listed;
      for (const auto& [name, text] : files)
        if (name.find("/logs/") != std::string::npos) listed += name.substr(kTop.size()) + "\n";
      return listed + files[kTop + "logs/helper-unreadable.txt"];
    });
    EXPECT_EQ(names,
              "logs/\nlogs/app-app.log\nlogs/app-app.log.1\nlogs/helper-unreadable.txt\n"
              "could not read " +
                  sources.helper->url().string() +
                  ": Permission denied\n"
                  "The helper's events are missing: its log is readable by root and the members of the group adm.\n")
        << c.name;
  }
}

}  // namespace
}  // namespace tovik
