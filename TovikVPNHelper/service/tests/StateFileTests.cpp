// The crash-recovery file on a real file system: its exact JSON form, how it
// is replaced (mode 0600, a 0700 folder, no temporary left behind, never
// readable by others), older files, and files it refuses to read.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TovikVPNHelper/service/StateFile.hpp"
#include "TovikVPNHelper/service/tests/TestRun.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

using namespace tovik::testing;

// Given in lower case, while the JSON expected below has it in upper case: the text form is
// normalized on writing.
const UUID kSession = *UUID::fromString("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");

// Fills the optional parts as well, so a round trip through the file would show any that got lost.
StateFile::Contents sample() {
  // The empty list for wlan0 must come back as an empty list, not as a missing device.
  StateFile::Contents contents{kSession, 501, NetworkSnapshot{{{"eth0", {"192.0.2.53"}}, {"wlan0", {}}}}};
  contents.snapshot.defaultGateway = "192.0.2.1";
  contents.snapshot.defaultDevice = "eth0";
  // Has an address but no netmask, so the expected JSON has no key for one.
  contents.tunnel = TunnelInfo{"tun0", TunnelInfo::IPv4{"10.8.0.2"}};
  contents.tunnel->splitInclude = std::vector<std::string>{"10.0.0.0/8"};
  contents.bridge = StateFile::Bridge{4242, "/var/lib/h/engines/0123456789abcdef/Helpers/charon", EngineKind::strongswan,
                                      "/var/lib/h/engines/0123456789abcdef/Helpers/charon", 2049, 1234567};
  return contents;
}

class StateFileTest : public ::testing::Test {
 protected:
  TempDir root{"tovik-state"};
  // None of these folders exist at first, so write() has to make them. The members are initialized
  // in this order, each from the one before.
  fs::path url = root.path() / "var/lib/com.tovik.test.helper/tunnel.json";
  StateFile file{url};
};

TEST_F(StateFileTest, WritesCamelCaseKeysSortedAroundTheSnakeCaseTunnel) {
  file.write(sample());
  // The adjacent literals join into one line, so the comparison also rules out added spaces and a
  // final newline. Keys are in order at each level: bridge, owner, sessionID, snapshot, tunnel.
  EXPECT_EQ(slurp(url),
            R"({"bridge":{"canonicalPath":"/var/lib/h/engines/0123456789abcdef/Helpers/charon","device":2049,)"
            R"("engine":"strongswan","inode":1234567,"path":"/var/lib/h/engines/0123456789abcdef/Helpers/charon",)"
            R"("pid":4242},"owner":501,"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
            R"("snapshot":{"defaultDevice":"eth0","defaultGateway":"192.0.2.1",)"
            R"("persistentDNS":{"eth0":["192.0.2.53"],"wlan0":[]}},)"
            R"("tunnel":{"ifname":"tun0","ipv4":{"address":"10.8.0.2"},"split_include":["10.0.0.0/8"]}})");
  EXPECT_EQ(file.read(), sample());

  // Owner 0 is a real value and must be written, unlike the optional fields that are absent.
  StateFile::Contents bare{kSession, 0, {}};
  file.write(bare);
  EXPECT_EQ(slurp(url), R"({"owner":0,"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","snapshot":{"persistentDNS":{}}})")
      << "absent optional fields are left out";
  EXPECT_EQ(file.read(), bare);
}

TEST_F(StateFileTest, ReplacesTheFileWithAPrivateOneInAPrivateFolder) {
  // With no umask to remove bits, the modes checked below come from write() alone. The umask
  // belongs to the whole process, so it is put back straight after.
  const mode_t previous = ::umask(0);
  file.write(sample());
  ::umask(previous);
  EXPECT_EQ(fileMode(url), 0600);
  EXPECT_EQ(fileMode(url.parent_path()), 0700);
  EXPECT_EQ(fileMode(url.parent_path().parent_path()), 0700) << "every folder it made";

  // An older file that others could read is replaced by a new private one,
  // not rewritten in place.
  ::chmod(url.c_str(), 0644);
  // Taken before the second write, because the inode tells replacement from rewriting: writing in
  // place would keep the number.
  struct stat before {};
  ::stat(url.c_str(), &before);
  file.write(StateFile::Contents{kSession, 502, {}});
  struct stat after {};
  ::stat(url.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(fileMode(url), 0600);
  EXPECT_EQ(file.read()->owner, 502u);
  std::vector<fs::path> left;
  // Lists the folder itself, so a leftover temporary would show up whatever its name.
  for (const auto& entry : fs::directory_iterator(url.parent_path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{url}) << "no temporary file stays behind";

  file.remove();
  EXPECT_FALSE(fs::exists(url));
  file.remove();  // a missing file is no error
}

TEST_F(StateFileTest, ACachedWriteReplacesTheFileAsPrivatelyAsAFlushedOne) {
  file.write(sample());
  ::chmod(url.c_str(), 0644);
  const StateFile::Contents bare{kSession, 502, {}};
  // Repeats the checks with the other flush mode. The file was opened up to 0644 just before, so
  // finding 0600 afterwards shows that this write set it.
  file.write(bare, StateFile::Flush::cache);
  EXPECT_EQ(file.read(), bare);
  EXPECT_EQ(fileMode(url), 0600);
  std::vector<fs::path> left;
  for (const auto& entry : fs::directory_iterator(url.parent_path())) left.push_back(entry.path());
  EXPECT_EQ(left, std::vector<fs::path>{url}) << "no temporary file stays behind";
}

TEST_F(StateFileTest, IgnoresErrorsOfWriting) {
  fs::create_directories(url.parent_path().parent_path());
  // A regular file takes the folder's name, so nothing can be created beneath it, even by root,
  // whom a permission bit would not stop.
  std::ofstream(url.parent_path()) << "a file where the folder should be";
  // The calls pass by returning without an exception; read() then finds no state.
  file.write(sample());
  file.remove();
  EXPECT_EQ(file.read(), std::nullopt);
}

TEST_F(StateFileTest, ReadsFilesWrittenBeforeTheExecutableWasIdentified) {
  fs::create_directories(url.parent_path());
  // The bridge here has only engine, path and pid, and the snapshot has no default gateway or
  // device.
  std::ofstream(url) << R"({"bridge":{"engine":"openconnect","path":"/old/Helpers/tovik-oc-bridge","pid":77},)"
                        R"("owner":501,"sessionID":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F",)"
                        R"("snapshot":{"persistentDNS":{"eth0":[]}}})";
  ::chmod(url.c_str(), 0600);
  auto contents = file.read();
  ASSERT_TRUE(contents);
  // The keys missing from the file must leave the same values as a Bridge built without them.
  EXPECT_EQ(contents->bridge, (StateFile::Bridge{77, "/old/Helpers/tovik-oc-bridge", EngineKind::openconnect}));
  EXPECT_EQ(contents->snapshot, (NetworkSnapshot{{{"eth0", {}}}}));
}

TEST_F(StateFileTest, ReadsNothingFromAFileItCannotTrust) {
  fs::create_directories(url.parent_path());
  // The cases about mode, owner and link use these well-formed bytes, so their refusal can come
  // only from the file itself, not from its contents.
  const std::string valid = TovikJSON::encode(sample());
  struct Case {
    const char* name;
    // Runs with the parent folder present and nothing at `url`, which the loop clears first.
    std::function<void()> make;
  };
  const Case cases[] = {
      {"missing", [] {}},
      {"not JSON", [&] { std::ofstream(url) << "{\"owner\":"; }},
      {"wrong form", [&] { std::ofstream(url) << R"({"owner":-1,"sessionID":"x","snapshot":{}})"; }},
      {"a folder", [&] { fs::create_directory(url); }},
      {"writable by others",
       [&] {
         // The temporary stream closes at the end of the statement, so the text is on file before
         // the mode changes.
         std::ofstream(url) << valid;
         ::chmod(url.c_str(), 0602);
       }},
      {"writable by the group",
       [&] {
         std::ofstream(url) << valid;
         ::chmod(url.c_str(), 0620);
       }},
      {"owned by another user",
       [&] {
         // The group argument of -1 leaves the group as it is; only the owner changes.
         std::ofstream(url) << valid;
         ::chmod(url.c_str(), 0600);
         ::chown(url.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1));
       }},
      {"a symbolic link to a good file",
       [&] {
         // The target is valid and has mode 0600, which leaves the link as the only reason to
         // refuse it.
         std::ofstream(root.path() / "elsewhere.json") << valid;
         ::chmod((root.path() / "elsewhere.json").c_str(), 0600);
         fs::create_symlink(root.path() / "elsewhere.json", url);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ignored;
    // Clears a file, a folder or a link alike; for a link it removes the link and not its target.
    fs::remove_all(url, ignored);
    c.make();
    // Without root the chown fails and leaves a good file of the test's own user, which read()
    // would accept, so the expectation below would not hold.
    if (std::string(c.name) == "owned by another user" && ::geteuid() != 0) continue;  // chown needs root
    EXPECT_EQ(file.read(), std::nullopt);
  }
  fs::remove_all(url);
  std::ofstream(url) << valid;
  ::chmod(url.c_str(), 0600);
  // The counterpart to the cases above: without it, a read() that refused everything would pass
  // them all.
  EXPECT_EQ(file.read(), sample()) << "the same bytes in a file of the helper's own";
}

TEST_F(StateFileTest, IdentifiesTheExecutableOfAStartedEngine) {
  const fs::path helpers = root.path() / "engines/0123456789abcdef/Helpers";
  fs::create_directories(helpers);
  std::ofstream(helpers / "charon") << "#!/bin/sh\n";
  // A link in the middle of the path makes the started path and the canonical one differ, so the
  // checks below can tell them apart.
  fs::create_symlink(root.path() / "engines/0123456789abcdef", root.path() / "current");
  const fs::path started = root.path() / "current/Helpers/charon";

  auto bridge = StateFile::Bridge::started(4242, started, EngineKind::strongswan);
  struct stat st {};
  ASSERT_EQ(::stat((helpers / "charon").c_str(), &st), 0);
  EXPECT_EQ(bridge.pid, 4242);
  EXPECT_EQ(bridge.path, started.string()) << "the path as started";
  // Both sides are resolved, since the temporary folder's own path may contain links too.
  EXPECT_EQ(bridge.canonicalPath, fs::canonical(helpers / "charon").string());
  EXPECT_EQ(bridge.device, static_cast<std::uint64_t>(st.st_dev));
  EXPECT_EQ(bridge.inode, static_cast<std::uint64_t>(st.st_ino));

  // An executable that cannot be found is no error: pid, path and engine are kept, and the
  // canonical path, device and inode stay at their defaults, as when an older file is read.
  auto missing = StateFile::Bridge::started(7, root.path() / "missing", EngineKind::openvpn);
  EXPECT_EQ(missing, (StateFile::Bridge{7, (root.path() / "missing").string(), EngineKind::openvpn}));
}

}  // namespace
}  // namespace tovik
