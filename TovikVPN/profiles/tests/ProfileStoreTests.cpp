// The profile store against a real keyring and real files: the file's
// folder, modes, order and atomic replacement; each secret kind saved, read,
// replaced and deleted, with the invariants put() keeps; a locked keyring
// and no keyring as errors the caller hears of; a profile file that cannot
// be read, is cut short or comes from a newer version, kept aside before the
// first write; and two stores writing the same file in turn.
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "TovikVPN/profiles/tests/ProfileStoreFixture.hpp"
#include "core/json/TovikJSON.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using testing::finish;
using testing::KeyringLab;
using testing::keyringFailure;
using testing::ProfileStoreTest;
using Kind = KeyringError::Kind;
using Block = OpenVPNConfig::Block;

const CertificatePin kPin = *CertificatePin::fromRaw("pin-sha256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=");
const CertificatePin kOtherPin = *CertificatePin::fromRaw("pin-sha256:LPJNul+wow4m6DsqxbninhsWHlwfp0JecwQzYpOLmCQ=");

Profile globalProtect(const std::string& name, bool rememberPassword = false) {
  Profile p;
  p.id = UUID::random();
  p.name = name;
  p.vendor = Vendor::globalProtect;
  p.server = "vpn.example.com";
  p.rememberPassword = rememberPassword;
  return p;
}

Profile fortinetIPsec(const std::string& name) {
  Profile p = globalProtect(name);
  p.vendor = Vendor::fortinet;
  p.fortinet = FortinetOptions{FortinetOptions::Connection::ipsec, std::nullopt, FortinetOptions::SignIn::password};
  p.ipsec = IPsecOptions{};
  return p;
}

Profile openvpnProfile(const std::string& name) {
  Profile p = globalProtect(name);
  p.vendor = Vendor::openvpn;
  p.openvpn = OpenVPNOptions{"client\nremote vpn.example.com\n", OpenVPNOptions::OTP::none, false};
  return p;
}

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

fs::perms mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::mask; }

std::vector<Profile> onDisk(const fs::path& file) { return TovikJSON::decode<std::vector<Profile>>(readFile(file)); }

std::vector<fs::path> keptAside(const fs::path& file) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    if (entry.path().filename().string().starts_with(file.filename().string() + ".unreadable-"))
      found.push_back(entry.path());
  return found;
}

class ProfileStoreTests : public ProfileStoreTest {};

TEST_F(ProfileStoreTests, WritesTheFileInAPrivateFolderAndKeepsTheOrder) {
  auto store = makeStore();
  EXPECT_TRUE(store->profiles().empty());
  EXPECT_EQ(store->problem(), std::nullopt);
  EXPECT_FALSE(fs::exists(paths.configFolder));

  auto a = globalProtect("A"), b = globalProtect("B"), c = globalProtect("C");
  store->put(a);
  EXPECT_EQ(mode(paths.configFolder), fs::perms::owner_all);
  EXPECT_EQ(mode(paths.profilesFile()), fs::perms::owner_read | fs::perms::owner_write);
  store->put(b);
  store->put(c);
  b.name = "B renamed";
  store->put(b);
  EXPECT_EQ(store->profiles(), (std::vector<Profile>{a, b, c}));
  EXPECT_EQ(onDisk(paths.profilesFile()), store->profiles());
  EXPECT_EQ(store->profile(b.id), b);
  EXPECT_EQ(store->profile(std::nullopt), std::nullopt);
  EXPECT_EQ(store->profile(UUID::random()), std::nullopt);

  // Readable by people, and no temporary file left behind.
  EXPECT_NE(readFile(paths.profilesFile()).find("\n  {"), std::string::npos);
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.configFolder), fs::directory_iterator()), 1);

  // A file someone widened is narrowed again by the next write.
  fs::permissions(paths.profilesFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                            fs::perms::others_read);
  store->remove(a.id);
  EXPECT_EQ(mode(paths.profilesFile()), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(makeStore()->profiles(), (std::vector<Profile>{b, c}));
}

TEST_F(ProfileStoreTests, ObserversHearOnlyRealChanges) {
  auto store = makeStore();
  std::vector<ProfileStore::Change> heard;
  int id = store->addObserver([&](ProfileStore::Change change) { heard.push_back(change); });
  auto a = globalProtect("A");
  store->put(a);
  store->put(a);
  store->setProblem("x");
  store->setProblem("x");
  store->save();
  EXPECT_EQ(heard, (std::vector<ProfileStore::Change>{ProfileStore::Change::profiles, ProfileStore::Change::problem,
                                                       ProfileStore::Change::problem}));
  store->removeObserver(id);
  store->remove(a.id);
  EXPECT_EQ(heard.size(), 3u);
}

TEST_F(ProfileStoreTests, SavesReadsReplacesAndDeletesEachKindOfSecret) {
  auto store = makeStore();
  auto vpn = globalProtect("Passwords");
  auto ipsec = fortinetIPsec("IPsec");
  auto openvpn = openvpnProfile("OpenVPN");
  for (const auto& p : {vpn, ipsec, openvpn}) store->put(p);

  // Saved password: remembering turns the profile's switch on.
  finish(main, store->rememberPassword("first", vpn.id));
  EXPECT_TRUE(store->profile(vpn.id)->rememberPassword);
  EXPECT_TRUE(onDisk(paths.profilesFile())[0].rememberPassword);
  EXPECT_EQ(finish(main, store->passwords().read(vpn.id)), "first");
  finish(main, store->rememberPassword("second", vpn.id));
  EXPECT_EQ(finish(main, store->passwords().read(vpn.id)), "second");
  EXPECT_EQ(lab.itemCount(store->passwords().service(), vpn.id.uuidString()), 1u);

  // Pre-shared key.
  finish(main, store->setPreSharedKey("psk one", ipsec.id));
  EXPECT_EQ(finish(main, store->preSharedKeys().read(ipsec.id)), "psk one");
  finish(main, store->setPreSharedKey("psk two", ipsec.id));
  EXPECT_EQ(finish(main, store->preSharedKeys().read(ipsec.id)), "psk two");

  // OpenVPN key material: one JSON object of blocks.
  OpenVPNConfig::Secrets keys{{Block::key, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----"},
                              {Block::tlsAuth, "static key"}};
  finish(main, store->setOpenVPNKeys(keys, openvpn.id));
  EXPECT_EQ(finish(main, store->openvpnSecrets(openvpn.id)), keys);
  auto item = finish(main, store->openvpnKeys().read(openvpn.id));
  ASSERT_TRUE(item);
  EXPECT_EQ(Json::parse(*item), Json({{"key", keys[Block::key].revealed()}, {"tls-auth", "static key"}}));
  keys.erase(Block::tlsAuth);
  finish(main, store->setOpenVPNKeys(keys, openvpn.id));
  EXPECT_EQ(finish(main, store->openvpnSecrets(openvpn.id)), keys);
  finish(main, store->setOpenVPNKeys({}, openvpn.id));
  EXPECT_FALSE(hasItem(store->openvpnKeys(), openvpn.id));
  EXPECT_EQ(finish(main, store->openvpnSecrets(openvpn.id)), OpenVPNConfig::Secrets{});

  // Deletion: turning remembering off, and deleting the profiles.
  auto forgetful = *store->profile(vpn.id);
  forgetful.rememberPassword = false;
  store->put(forgetful);
  EXPECT_FALSE(hasItem(store->passwords(), vpn.id));
  store->remove(ipsec.id);
  EXPECT_FALSE(hasItem(store->preSharedKeys(), ipsec.id));
  EXPECT_EQ(store->profiles(), (std::vector<Profile>{forgetful, openvpn}));
}

TEST_F(ProfileStoreTests, PutDeletesTheSecretsAProfileNoLongerUses) {
  auto store = makeStore();
  auto ipsec = fortinetIPsec("IPsec");
  ipsec.rememberPassword = true;
  store->put(ipsec);
  finish(main, store->rememberPassword("pw", ipsec.id));
  finish(main, store->setPreSharedKey("psk", ipsec.id));
  finish(main, store->setOpenVPNKeys({{Block::key, "k"}}, ipsec.id));

  // Still IPsec: the pre-shared key and the password stay, the OpenVPN keys go.
  store->put(ipsec);
  EXPECT_TRUE(hasItem(store->passwords(), ipsec.id));
  EXPECT_TRUE(hasItem(store->preSharedKeys(), ipsec.id));
  EXPECT_FALSE(hasItem(store->openvpnKeys(), ipsec.id));

  // Now GlobalProtect without remembering: everything goes.
  auto moved = ipsec;
  moved.vendor = Vendor::globalProtect;
  moved.fortinet.reset();
  moved.rememberPassword = false;
  store->put(moved);
  EXPECT_FALSE(hasItem(store->passwords(), ipsec.id));
  EXPECT_FALSE(hasItem(store->preSharedKeys(), ipsec.id));

  // An OpenVPN profile keeps its keys.
  auto openvpn = openvpnProfile("OpenVPN");
  store->put(openvpn);
  finish(main, store->setOpenVPNKeys({{Block::key, "k"}}, openvpn.id));
  store->put(openvpn);
  EXPECT_TRUE(hasItem(store->openvpnKeys(), openvpn.id));
}

TEST_F(ProfileStoreTests, RemembersServersByHostInAnyCaseAndPort) {
  auto store = makeStore();
  auto p = globalProtect("A");
  p.advanced = AdvancedOptions{1400, true, {{"VPN.example.com", 443, kPin}, {"vpn.example.com", 8443, kPin}}};
  store->put(p);

  store->rememberServers({{"vpn.EXAMPLE.com", 443, kOtherPin}}, p.id);
  auto advanced = *store->profile(p.id)->advanced;
  EXPECT_EQ(advanced.mtu, 1400);
  EXPECT_EQ(advanced.trustedServers,
            (std::vector<TrustedServer>{{"vpn.example.com", 8443, kPin}, {"vpn.EXAMPLE.com", 443, kOtherPin}}));
  EXPECT_EQ(onDisk(paths.profilesFile())[0], *store->profile(p.id));

  // A profile without advanced options gets them; an empty list changes nothing.
  auto bare = globalProtect("B");
  store->put(bare);
  store->rememberServers({{"a", 1, kPin}, {"A", 1, kOtherPin}}, bare.id);
  EXPECT_EQ(store->profile(bare.id)->advanced, (AdvancedOptions{std::nullopt, false, {{"A", 1, kOtherPin}}}));
  fs::remove(paths.profilesFile());
  store->rememberServers({}, p.id);
  store->rememberServers({{"a", 1, kPin}}, UUID::random());
  EXPECT_FALSE(fs::exists(paths.profilesFile()));
}

TEST_F(ProfileStoreTests, RememberingAPasswordAlreadyRememberedWritesOnlyTheKeyring) {
  auto store = makeStore();
  auto p = globalProtect("A", true);
  store->put(p);
  fs::remove(paths.profilesFile());
  finish(main, store->rememberPassword("pw", p.id));
  EXPECT_FALSE(fs::exists(paths.profilesFile()));
  EXPECT_EQ(finish(main, store->passwords().read(p.id)), "pw");

  // An unknown profile gets no password at all.
  auto unknown = UUID::random();
  finish(main, store->rememberPassword("pw", unknown));
  EXPECT_FALSE(hasItem(store->passwords(), unknown));
}

TEST_F(ProfileStoreTests, ReadsItemsThatAreNotTextOrNotKeyBlocks) {
  auto store = makeStore();
  auto id = UUID::random();
  auto put = [&](const PasswordStore& s, const std::string& bytes) {
    bool done = false;
    keyring.store(s.query(id), bytes, "Tovik VPN", [&](Outcome<void>) { done = true; });
    main.runUntil([&] { return done; });
  };
  put(store->passwords(), "pass\xffword");
  EXPECT_EQ(finish(main, store->passwords().read(id)), "pass\xef\xbf\xbdword");
  for (const char* item : {"{}", "not JSON", R"({"key":"k","unknown":"x"})", R"({"key":1})", "[\"key\"]"}) {
    SCOPED_TRACE(item);
    put(store->openvpnKeys(), item);
    EXPECT_EQ(finish(main, store->openvpnSecrets(id)), OpenVPNConfig::Secrets{});
  }
  EXPECT_TRUE(logged.empty());
}

TEST_F(ProfileStoreTests, ALockedKeyringIsReportedAndNeverTakenForNoSecret) {
  auto store = makeStore();
  auto p = openvpnProfile("A");
  store->put(p);
  finish(main, store->setOpenVPNKeys({{Block::key, "k"}}, p.id));
  lab.lock();

  EXPECT_EQ(keyringFailure(main, store->passwords().read(p.id)), Kind::locked);
  EXPECT_EQ(keyringFailure(main, store->openvpnSecrets(p.id)), Kind::locked);
  EXPECT_EQ(keyringFailure(main, store->rememberPassword("pw", p.id)), Kind::locked);
  EXPECT_FALSE(store->profile(p.id)->rememberPassword);
  EXPECT_EQ(keyringFailure(main, store->setPreSharedKey("psk", p.id)), Kind::locked);
  EXPECT_EQ(keyringFailure(main, store->setOpenVPNKeys({{Block::key, "new"}}, p.id)), Kind::locked);
  EXPECT_EQ(keyringFailure(main, store->setOpenVPNKeys({}, p.id)), Kind::locked);
  ASSERT_EQ(logged.size(), 4u);
  EXPECT_TRUE(logged[0].starts_with("cannot save the password: the keyring is locked")) << logged[0];
  EXPECT_TRUE(logged[1].starts_with("cannot save the pre-shared key: ")) << logged[1];
  EXPECT_TRUE(logged[2].starts_with("cannot save the OpenVPN keys: ")) << logged[2];

  lab.unlock();
  EXPECT_EQ(finish(main, store->openvpnSecrets(p.id)), (OpenVPNConfig::Secrets{{Block::key, "k"}}));
}

class ProfileStoreWithoutKeyringTests : public ProfileStoreTest {
 protected:
  ProfileStoreWithoutKeyringTests() : ProfileStoreTest(KeyringLab::Start::busOnly) {}
};

TEST_F(ProfileStoreWithoutKeyringTests, AKeyringThatDoesNotRunIsAnErrorNeverNoSecret) {
  auto store = makeStore();
  auto p = globalProtect("A");
  store->put(p);
  EXPECT_EQ(store->profiles(), std::vector<Profile>{p});
  EXPECT_EQ(keyringFailure(main, store->passwords().read(p.id)), Kind::unavailable);
  EXPECT_EQ(keyringFailure(main, store->preSharedKeys().read(p.id)), Kind::unavailable);
  EXPECT_EQ(keyringFailure(main, store->openvpnSecrets(p.id)), Kind::unavailable);
  EXPECT_EQ(keyringFailure(main, store->rememberPassword("pw", p.id)), Kind::unavailable);
  EXPECT_FALSE(store->profile(p.id)->rememberPassword);
  EXPECT_EQ(keyringFailure(main, store->setPreSharedKey("psk", p.id)), Kind::unavailable);
  EXPECT_EQ(keyringFailure(main, store->setOpenVPNKeys({{Block::key, "k"}}, p.id)), Kind::unavailable);
  // The put's deletions failed too, and said so in the log.
  EXPECT_NE(std::find_if(logged.begin(), logged.end(),
                         [](const std::string& l) { return l.starts_with("cannot delete the password: "); }),
            logged.end());
}

struct BadFile {
  const char* name;
  std::string bytes;  // empty: a folder stands where the file should be
};

TEST_F(ProfileStoreTests, ABadProfileFileIsKeptAsideBeforeTheFirstWrite) {
  auto good = globalProtect("Stored");
  std::string valid = TovikJSON::encode(std::vector<Profile>{good});
  std::string newer = valid;
  newer.replace(newer.find("globalprotect"), 13, "ciscosecure");
  const BadFile cases[] = {
      {"unreadable", ""},
      {"not JSON", std::string("\x00\x01garbage", 9)},
      {"truncated", valid.substr(0, valid.size() / 2)},
      {"from a newer version", newer},
      {"not an array", R"({"profiles":[]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(paths.configFolder);
    if (c.bytes.empty())
      fs::create_directories(paths.profilesFile());
    else
      writeFile(paths.profilesFile(), c.bytes);
    logged.clear();

    auto store = makeStore();
    EXPECT_TRUE(store->profiles().empty());
    EXPECT_EQ(store->problem(), "Your profiles could not be read.");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("cannot read " + paths.profilesFile().string() + ": ")) << logged[0];
    EXPECT_TRUE(keptAside(paths.profilesFile()).empty());

    auto added = globalProtect("Added");
    store->put(added);
    EXPECT_EQ(store->problem(), std::nullopt);
    EXPECT_EQ(onDisk(paths.profilesFile()), std::vector<Profile>{added});
    auto aside = keptAside(paths.profilesFile());
    ASSERT_EQ(aside.size(), 1u);
    if (c.bytes.empty())
      EXPECT_TRUE(fs::is_directory(aside[0]));
    else
      EXPECT_EQ(readFile(aside[0]), c.bytes);

    // Only the first write sets a file aside.
    store->put(globalProtect("More"));
    EXPECT_EQ(keptAside(paths.profilesFile()).size(), 1u);
  }
}

TEST_F(ProfileStoreTests, AFailedWriteKeepsTheChangeInMemoryAndTheNextOneClearsTheProblem) {
  auto store = makeStore();
  auto a = globalProtect("A");
  store->put(a);
  // The folder's place taken by a file: nothing can be written below it.
  fs::remove_all(paths.configFolder);
  writeFile(paths.configFolder, "");
  auto b = globalProtect("B");
  store->put(b);
  EXPECT_EQ(store->profiles(), (std::vector<Profile>{a, b}));
  EXPECT_EQ(store->problem(), "Your profiles could not be saved.");
  ASSERT_FALSE(logged.empty());
  EXPECT_TRUE(logged.back().starts_with("cannot write " + paths.profilesFile().string() + ": ")) << logged.back();

  fs::remove(paths.configFolder);
  store->remove(UUID::random());
  EXPECT_EQ(store->problem(), std::nullopt);
  EXPECT_EQ(onDisk(paths.profilesFile()), (std::vector<Profile>{a, b}));
}

TEST_F(ProfileStoreTests, TwoStoresWritingInTurnKeepEachOthersProfiles) {
  auto first = makeStore();
  auto second = makeStore();
  auto a = globalProtect("A"), b = globalProtect("B"), c = globalProtect("C"), d = globalProtect("D");

  first->put(a);
  second->put(b);
  EXPECT_EQ(onDisk(paths.profilesFile()), (std::vector<Profile>{a, b}));
  first->put(c);
  EXPECT_EQ(first->profiles(), (std::vector<Profile>{a, b, c}));
  second->remove(a.id);
  first->rememberServers({{"vpn.example.com", 443, kPin}}, c.id);
  c = *first->profile(c.id);
  second->put(d);
  EXPECT_EQ(second->profiles(), (std::vector<Profile>{b, c, d}));
  EXPECT_EQ(onDisk(paths.profilesFile()), second->profiles());
  EXPECT_EQ(makeStore()->profiles(), second->profiles());
  EXPECT_EQ(std::distance(fs::directory_iterator(paths.configFolder), fs::directory_iterator()), 1);
}

TEST_F(ProfileStoreTests, RememberingAPasswordKeepsWhatAnotherStoreChangedMeanwhile) {
  auto first = makeStore();
  auto p = globalProtect("Office");
  first->put(p);
  auto second = makeStore();
  auto renamed = p;
  renamed.name = "Head office";
  second->put(renamed);

  finish(main, first->rememberPassword("pw", p.id));
  renamed.rememberPassword = true;
  EXPECT_EQ(first->profile(p.id), renamed);
  EXPECT_EQ(onDisk(paths.profilesFile()), std::vector<Profile>{renamed});

  // A profile the other store deleted is not brought back, nor given a password.
  second = makeStore();
  second->remove(p.id);
  ASSERT_FALSE(hasItem(second->passwords(), p.id));
  finish(main, first->rememberPassword("again", p.id));
  EXPECT_EQ(first->profile(p.id), std::nullopt);
  EXPECT_TRUE(onDisk(paths.profilesFile()).empty());
  EXPECT_FALSE(hasItem(first->passwords(), p.id));
}

}  // namespace
}  // namespace tovik
