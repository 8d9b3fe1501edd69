// Engine staging on a bundle made for each test: what a build holds, every
// planted fault refused with its error and nothing left behind, and the
// build a tunnel runs from never touched by a later staging.
#include "TovikVPNHelper/staging/EngineStager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "platform/paths/Paths.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using CSR = CodeSigningRequirement;
using StagingError = EngineStager::StagingError;

// The bundle and the four code requirements name the same team, so they agree until a test swaps
// in another one.
constexpr const char* kTeam = "AB12CD34EF";
// A user id that is neither root nor the configured owner, which stays 0 here, so a folder or file
// given to it must be refused.
constexpr uid_t kNobody = 65534;

// Fixture with a bundle of six small scripts and settings under a temporary root. The
// configuration is computed from the bundle as written, so a test that changes a file afterwards
// creates a mismatch unless it also updates the digest.
class EngineStagerTest : public ::testing::Test {
 protected:
  // The files must be written before makeConfiguration() runs, because it hashes them. The fault
  // test calls this again for each case, so it has to work on a root that is already filled.
  void SetUp() override {
    // Files made here belong to the effective user, and the stager refuses sources that root does
    // not own. Without root the stagings would fail for that reason alone, so the test body is
    // skipped.
    if (::geteuid() != 0) GTEST_SKIP() << "staging checks root's ownership";
    for (const auto& [file, text] :
         std::vector<std::pair<std::string, std::string>>{{"libexec/tovik-oc-bridge", "#!/bin/sh\necho bridge\n"},
                                                          {"libexec/tovik-ovpn-dns", "#!/bin/sh\necho dns\n"},
                                                          {"engines/charon", "#!/bin/sh\necho charon\n"},
                                                          {"engines/openvpn", "#!/bin/sh\necho openvpn\n"},
                                                          {"engines/vpnc-script", "#!/bin/sh\necho vpnc-script\n"},
                                                          {"share/strongswan.conf", "charon {}\n"}}) {
      write(file, text);
    }
    // This is the parent of the engines folder, which the stager expects to exist. The engines
    // folder itself is left for the stager to create.
    fs::create_directories(paths.stateFolder());
    // Set explicitly because the umask decides the mode at creation: with umask 002 the folder
    // would be 0775, and group-writable parents are refused.
    fs::permissions(paths.stateFolder(), fs::perms(0755));
    configuration = makeConfiguration();
  }

  // The default mode also applies to strongswan.conf, so finding it as 0644 in a build shows that
  // the mode comes from stagedFiles and not from the source file.
  void write(const std::string& relative, const std::string& text, mode_t mode = 0755) {
    const fs::path path = bundle() / relative;
    fs::create_directories(path.parent_path());
    // Removing first gives a new file with a new owner and mode, and replaces a symbolic link
    // instead of writing through it.
    fs::remove(path);
    std::ofstream(path) << text;
    ::chmod(path.c_str(), mode);
  }

  fs::path bundle() const { return root.path() / "bundle"; }

  // Describes the bundle as it is on disk at this moment; call it only after the files exist.
  EngineStager::Configuration makeConfiguration() const {
    EngineStager::Configuration c;
    c.source = bundle();
    c.destination = paths.enginesFolder();
    c.bundle = CSR::Bundle{bundle(), std::string(kTeam), {}};
    const std::pair<std::string, std::string> codes[] = {{"libexec/tovik-oc-bridge", "tovik.oc-bridge"},
                                                         {"engines/charon", "tovik.charon"},
                                                         {"engines/openvpn", "tovik.openvpn"},
                                                         {"libexec/tovik-ovpn-dns", "tovik.openvpn-dns"}};
    // Digests are keyed by code identifier, not by path, so the same map serves the copies after
    // the stager moves the bundle root to the build folder.
    for (const auto& [file, identifier] : codes) c.bundle.digests[identifier] = CSR::cdhash(bundle() / file);
    c.bridgeRequirement = CSR::requirement("tovik.oc-bridge", kTeam, false);
    c.charonRequirement = CSR::requirement("tovik.charon", kTeam, false);
    c.openvpnRequirement = CSR::requirement("tovik.openvpn", kTeam, false);
    c.openvpnDNSRequirement = CSR::requirement("tovik.openvpn-dns", kTeam, false);
    c.vpncScriptSHA256 = CSR::cdhash(bundle() / "engines/vpnc-script");
    c.strongswanConfSHA256 = CSR::cdhash(bundle() / "share/strongswan.conf");
    // Reads the fixture's field at call time, so a stager that already holds a copy of the
    // configuration still sees later changes to it.
    c.recordedEngine = [this]() { return recorded; };
    return c;
  }

  // Lists staging folders too, so comparing the result with a single build identifier also proves
  // that no staging folder was left. A missing engines folder gives an empty list, and sorting
  // removes the dependence on directory order.
  std::vector<std::string> engines() const {
    std::vector<std::string> names;
    if (fs::exists(paths.enginesFolder()))
      for (const auto& entry : fs::directory_iterator(paths.enginesFolder())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  // Tells an untouched file from a replacement with equal content. A missing file gives 0, which
  // then differs from the number noted earlier.
  static ino_t inode(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  // Must be declared before paths, whose initializer uses it.
  TempDir root{"tovik-staging"};
  Paths paths = Paths::under(root.path() / "system", "com.tovik.test.helper");
  EngineStager::Configuration configuration;
  // The executable that recordedEngine reports; empty means that no engine of an earlier run is
  // left.
  std::optional<fs::path> recorded;
};

TEST_F(EngineStagerTest, AStagedBuildHoldsEveryFileWithItsModeAndTheSameBundleGivesTheSameBuild) {
  EngineStager stager(configuration);
  const auto staged = stager.stage();
  EXPECT_EQ(staged.root, paths.enginesFolder() / staged.buildID);
  EXPECT_EQ(staged.buildID.size(), 16u);
  for (const auto& entry : EngineStager::stagedFiles) {
    SCOPED_TRACE(std::string(entry.staged));
    struct stat st {};
    ASSERT_EQ(::lstat((staged.root / entry.staged).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, entry.mode);
    EXPECT_EQ(st.st_uid, 0u);
    // Compares content through the digest, so a truncated or altered copy would show.
    EXPECT_EQ(CSR::cdhash(staged.root / entry.staged), CSR::cdhash(bundle() / entry.source));
  }
  struct stat folder {};
  ASSERT_EQ(::stat(paths.enginesFolder().c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0755u);

  // The second run makes a full new copy, arrives at the same identifier, finds that the installed
  // folder still holds that build and drops its own copy.
  EXPECT_EQ(stager.stage(), staged);
  EXPECT_EQ(engines(), std::vector<std::string>{staged.buildID});

  // Another bundle is another build, and the older one goes.
  write("engines/vpnc-script", "#!/bin/sh\necho another vpnc-script\n");
  auto changed = configuration;
  // Without the new digest the changed script would fail with pinnedHashMismatch instead of
  // forming another build.
  changed.vpncScriptSHA256 = CSR::cdhash(bundle() / "engines/vpnc-script");
  // A new stager remembers no tunnel build and nothing is recorded, so pruning keeps only the
  // build just made.
  const auto next = EngineStager(changed).stage();
  EXPECT_NE(next.buildID, staged.buildID);
  EXPECT_EQ(engines(), std::vector<std::string>{next.buildID});
}

TEST_F(EngineStagerTest, RefusesEveryPlantedFaultAndLeavesNothingBehind) {
  // Hides the fixture's engines() method inside this test, which is why the method is called
  // through this-> below.
  const fs::path engines = paths.enginesFolder();
  // The fault is planted after a fresh SetUp(). The expected error is built earlier, with the
  // table, which works because the root path stays the same across cases.
  struct Case {
    const char* name;
    std::function<void()> plant;
    StagingError expected;
  };
  const Case cases[] = {
      {"an engines folder that is a symbolic link",
       [&] {
         fs::create_directory(root.path() / "elsewhere");
         // mkdirat reports EEXIST for the link, which is tolerated; the following open with
         // O_NOFOLLOW is what fails.
         fs::create_directory_symlink(root.path() / "elsewhere", engines);
       },
       StagingError::unsafeDirectory(engines.string())},
      {"an engines folder of another user",
       [&] {
         fs::create_directory(engines);
         ASSERT_EQ(::chown(engines.c_str(), kNobody, kNobody), 0);
       },
       StagingError::unsafeDirectory(engines.string())},
      {"a group-writable engines folder",
       [&] {
         fs::create_directory(engines);
         ::chmod(engines.c_str(), 0775);
       },
       StagingError::unsafeDirectory(engines.string())},
      {"a group-writable state folder", [&] { ::chmod(paths.stateFolder().c_str(), 0775); },
       StagingError::unsafeDirectory(paths.stateFolder().string())},
      {"a symbolic link in the path of the state folder",
       [&] {
         // The real state folder remains reachable through the link, but the path is opened
         // component by component without following links. The error names the whole parent path,
         // not the component that failed.
         fs::rename(paths.stateFolder().parent_path(), root.path() / "lib");
         fs::create_directory_symlink(root.path() / "lib", paths.stateFolder().parent_path());
       },
       StagingError::unsafeDirectory(paths.stateFolder().string())},
      {"an engine that is a symbolic link",
       [&] {
         fs::rename(bundle() / "engines/charon", root.path() / "charon");
         // The last component is opened without O_DIRECTORY, so the link gives ELOOP; a linked
         // folder, as in the next case, gives ENOTDIR.
         fs::create_symlink(root.path() / "charon", bundle() / "engines/charon");
       },
       StagingError::cannotCopy("engines/charon", ELOOP)},
      {"a bundle folder that is a symbolic link",
       [&] {
         fs::rename(bundle() / "engines", root.path() / "engines");
         // charon is named because it is the first entry in stagedFiles under engines; the bridge,
         // from libexec, has already been copied.
         fs::create_directory_symlink(root.path() / "engines", bundle() / "engines");
       },
       StagingError::cannotCopy("engines/charon", ENOTDIR)},
      {"an engine that is a folder",
       [&] {
         fs::remove(bundle() / "engines/openvpn");
         // A folder can be opened read-only, so the open succeeds and the file type check refuses
         // it.
         fs::create_directory(bundle() / "engines/openvpn");
       },
       StagingError::notARegularFile("engines/openvpn")},
      {"an engine that is a FIFO",
       [&] {
         fs::remove(bundle() / "engines/openvpn");
         // Opening a FIFO for reading normally waits for a writer; the stager opens it
         // non-blocking, otherwise this case would hang.
         ASSERT_EQ(::mkfifo((bundle() / "engines/openvpn").c_str(), 0644), 0);
       },
       StagingError::notARegularFile("engines/openvpn")},
      {"a missing engine", [&] { fs::remove(bundle() / "engines/openvpn"); },
       StagingError::cannotCopy("engines/openvpn", ENOENT)},
      {"an engine of another user",
       [&] { ASSERT_EQ(::chown((bundle() / "engines/charon").c_str(), kNobody, kNobody), 0); },
       StagingError::signatureRejected("charon")},
      {"a group-writable engine", [&] { ::chmod((bundle() / "libexec/tovik-ovpn-dns").c_str(), 0775); },
       StagingError::signatureRejected("tovik-ovpn-dns")},
      {"an engine changed by one byte", [&] { write("engines/openvpn", "#!/bin/sh\necho openvpm\n"); },
       StagingError::signatureRejected("openvpn")},
      {"an engine of another team",
       [&] { configuration.bridgeRequirement = CSR::requirement("tovik.oc-bridge", "ZZ12CD34EF", false); },
       StagingError::signatureRejected("tovik-oc-bridge")},
      {"an engine without a recorded digest", [&] { configuration.bundle.digests.erase("tovik.charon"); },
       StagingError::signatureRejected("charon")},
      {"a vpnc-script changed by one byte", [&] { write("engines/vpnc-script", "#!/bin/sh\necho vpnc-scripT\n"); },
       StagingError::pinnedHashMismatch("vpnc-script")},
      {"a pinned digest in upper case",
       [&] {
         // The value is the same number, but digests are compared as text and the computed one is
         // lowercase.
         std::transform(configuration.strongswanConfSHA256.begin(), configuration.strongswanConfSHA256.end(),
                        configuration.strongswanConfSHA256.begin(), ::toupper);
       },
       StagingError::pinnedHashMismatch("strongswan.conf")},
      {"a resource of another user",
       [&] { ASSERT_EQ(::chown((bundle() / "engines/vpnc-script").c_str(), kNobody, kNobody), 0); },
       StagingError::cannotCopy("engines/vpnc-script", EPERM)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    // Runs before the stager is built, since some cases edit the configuration and the stager
    // takes its own copy.
    c.plant();
    try {
      EngineStager(configuration).stage();
      ADD_FAILURE() << "staged";
    } catch (const StagingError& error) {
      // Equality covers kind, subject and error number but not the description, so the text is
      // compared separately.
      EXPECT_EQ(error, c.expected) << error.what();
      EXPECT_STREQ(error.what(), c.expected.what());
    }
    // No staging folder stays, and nothing is installed.
    if (fs::is_directory(engines) && !fs::is_symlink(engines)) {
      // Several cases fail after files were already copied; for a missing openvpn, the bridge and
      // charon are in the staging folder by then. An empty list shows that the run's destructor
      // removed it.
      EXPECT_EQ(this->engines(), std::vector<std::string>{});
    }
    std::error_code ignored;
    // Planted links, moved folders and changed owners would carry over into the next case. The
    // root itself is recreated because the fixture keeps using its path.
    fs::remove_all(root.path(), ignored);
    fs::create_directory(root.path());
  }
}

TEST_F(EngineStagerTest, ErrorsSayWhatFailedInTheirOwnWords) {
  EXPECT_STREQ(StagingError::unsafeDirectory("/var/lib/x/engines").what(), "unsafe directory: /var/lib/x/engines");
  // The tail is the system's text for the error number, here ENOENT.
  EXPECT_STREQ(StagingError::cannotCopy("engines/charon", ENOENT).what(),
               "cannot copy engines/charon: No such file or directory");
  EXPECT_STREQ(StagingError::notARegularFile("engines/openvpn").what(), "engines/openvpn is not a regular file");
  EXPECT_STREQ(StagingError::signatureRejected("charon").what(), "charon is not signed as expected");
  EXPECT_STREQ(StagingError::pinnedHashMismatch("vpnc-script").what(), "vpnc-script does not match its pinned hash");
}

TEST_F(EngineStagerTest, TheBuildATunnelRunsFromIsNeverTouchedByALaterStaging) {
  EngineStager stager(configuration);
  const auto running = stager.stageForTunnel();
  const fs::path script = running.root / "Resources/vpnc-script";
  const fs::path charon = running.root / "Helpers/charon";
  // Noted before the later stagings, because a rebuilt copy would have the same path and digest
  // and differ only in its inode.
  const ino_t scriptInode = inode(script);
  const ino_t charonInode = inode(charon);

  // Engine information while the tunnel runs: the same build, whose files
  // stay the very ones the tunnel uses.
  EXPECT_EQ(stager.stage(), running);
  // Repeated because stage() must leave the remembered tunnel build in place, not use up its
  // protection on the first call.
  EXPECT_EQ(stager.stage(), running);
  EXPECT_EQ(inode(script), scriptInode);
  EXPECT_EQ(inode(charon), charonInode);
  EXPECT_EQ(engines(), std::vector<std::string>{running.buildID});

  // A build folder that no longer holds its build is never replaced while a
  // tunnel may run from it...
  std::ofstream(script, std::ios::app) << "# changed\n";
  try {
    // The fresh copy gives the same identifier, the installed folder fails its hash check because
    // of the added line, and the build is in use, so install() throws EBUSY.
    stager.stage();
    ADD_FAILURE() << "staged over the running tunnel's build";
  } catch (const StagingError& error) {
    EXPECT_EQ(error, StagingError::cannotCopy(running.buildID, EBUSY));
  }
  EXPECT_EQ(inode(script), scriptInode);
  // ...and is, once that tunnel has ended and the next one stages.
  EXPECT_EQ(stager.stageForTunnel(), running);
  // The new copy was written while the old file still existed, so it cannot have reused its inode
  // number.
  EXPECT_NE(inode(script), scriptInode);
  EXPECT_EQ(CSR::cdhash(script), configuration.vpncScriptSHA256);
  EXPECT_EQ(engines(), std::vector<std::string>{running.buildID});
}

TEST_F(EngineStagerTest, TheBuildAnEarlierRunsEngineUsesStaysUntilItIsEnded) {
  // The temporary stager takes its memory of the tunnel build with it, so only the recorded
  // executable can protect this build later.
  const auto earlier = EngineStager(configuration).stageForTunnel();
  const fs::path openvpn = earlier.root / "Helpers/openvpn";
  const ino_t openvpnInode = inode(openvpn);
  // The stager takes the first component below the engines folder, so <buildID>/Helpers/openvpn
  // protects the whole build, not just this file.
  recorded = openvpn;

  // This run of the helper ships another vpnc-script.
  write("engines/vpnc-script", "#!/bin/sh\necho upgraded\n");
  configuration.vpncScriptSHA256 = CSR::cdhash(bundle() / "engines/vpnc-script");
  EngineStager stager(configuration);
  const auto current = stager.stage();
  EXPECT_NE(current.buildID, earlier.buildID);
  // Identifiers are hash prefixes, so their order says nothing about age; both lists are sorted
  // before comparing.
  std::vector<std::string> both{earlier.buildID, current.buildID};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(engines(), both);
  EXPECT_EQ(inode(openvpn), openvpnInode);

  // Once recovery has ended it, the earlier build goes with the next staging.
  recorded.reset();
  // The current build is found intact and kept as this run's own result, while the earlier one no
  // longer has anything to protect it.
  EXPECT_EQ(stager.stage(), current);
  EXPECT_EQ(engines(), std::vector<std::string>{current.buildID});
}

TEST_F(EngineStagerTest, StagingsFromSeveralThreadsNeverOverlap) {
  // One shared stager, because the mutex that serializes stagings belongs to the object.
  EngineStager stager(configuration);
  std::atomic<int> failures{0};
  auto work = [&](bool forTunnel) {
    for (int i = 0; i < 15; ++i) {
      try {
        const auto staged = forTunnel ? stager.stageForTunnel() : stager.stage();
        // Checked after the lock is released, while other threads may be staging. It holds because
        // the bundle does not change, so later runs find the same build and leave its folder in
        // place.
        for (const auto& entry : EngineStager::stagedFiles)
          if (!fs::exists(staged.root / entry.staged)) ++failures;
      } catch (const StagingError&) {
        ++failures;
      }
    }
  };
  // One thread stages for tunnels and two for information, 45 stagings in total.
  std::thread a(work, true), b(work, false), c(work, false);
  a.join();
  b.join();
  c.join();
  EXPECT_EQ(failures.load(), 0);
  // One entry means the runs agreed on the build and none left a staging folder.
  EXPECT_EQ(engines().size(), 1u);
}

}  // namespace
}  // namespace tovik
