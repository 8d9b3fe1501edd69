// The editor's actions against the real store and keyring: filling the
// draft once, Save and Delete with their secrets, a Save that keeps the
// window open when the keyring refuses a secret, and the import of
// configuration files, over the OpenVPN fixture corpus and files made here.
#include <fstream>
#include <iterator>

#include "TovikVPN/editor/ProfileEditor.hpp"
#include "TovikVPN/profiles/tests/ProfileStoreFixture.hpp"
#include "core/openvpn/OpenVPNConfigLoader.hpp"
#include "core/openvpn/tests/OpenVPNFixtures.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using testing::finish;
using testing::fixturePath;
using testing::ProfileStoreTest;
using Problem = OpenVPNConfig::Problem;

const char* const kGoodFiles[] = {"good-inline.ovpn", "good-files.ovpn", "good-connections.ovpn",
                                  "good-challenge.ovpn", "good-username-only.ovpn"};

class ProfileEditorTests : public ProfileStoreTest {
 protected:
  ProfileEditorTests() : store(makeStore()) {}

  // An editor whose window counts its closings.
  std::unique_ptr<ProfileEditor> open(const UUID& id) {
    // The callback captures the fixture and writes to its counter, so an editor must not outlive
    // the test that opened it.
    auto editor = std::make_unique<ProfileEditor>(id, *store, [this] { ++closed; });
    bool loaded = false;
    // The completion may run at once or after the keyring has answered. It writes to a local
    // variable, so the wait has to come before the return.
    editor->loadDraft([&] { loaded = true; });
    main.runUntil([&] { return loaded; });
    return editor;
  }

  // The completion runs for a refused save as well as for a successful one, so waiting here proves
  // nothing about the outcome: a test looks at closed and saveProblem for that. A failed ASSERT
  // returns from this helper alone, and the calling test goes on.
  void save(ProfileEditor& editor) {
    bool done = false;
    editor.save([&] { done = true; });
    ASSERT_TRUE(main.runUntil([&] { return done; }));
  }

  // Leaves the pre-shared key empty on purpose. The draft then has exactly one problem, and a test
  // that wants to save must set the key itself.
  static void fillIPsec(ProfileEditor& editor) {
    editor.draft.name = "Branch";
    editor.draft.vendor = Vendor::fortinet;
    editor.draft.fortinetConnection = FortinetOptions::Connection::ipsec;
    editor.draft.server = "fw.example.com";
  }

  std::unique_ptr<ProfileStore> store;
  // Counts over all editors of a test, not per window. Three saves through three editors of the
  // same profile therefore end at 3.
  int closed = 0;
};

TEST_F(ProfileEditorTests, ANewProfileIsStoredOnSaveAndOpensAgainAsStored) {
  const UUID id = UUID::random();
  auto editor = open(id);
  EXPECT_TRUE(editor->isNew());
  // An id the store does not know leaves the draft at its defaults.
  EXPECT_EQ(editor->draft, ProfileEditor::Draft());
  editor->draft.name = "Office";
  editor->draft.server = "vpn.example.com";
  editor->draft.username = "alice";
  save(*editor);
  EXPECT_EQ(closed, 1);
  EXPECT_FALSE(editor->isNew());
  // Comparing with the profile the draft makes covers all its fields at once, not just the three
  // typed above.
  EXPECT_EQ(store->profile(id), editor->draft.makeProfile(id));

  auto again = open(id);
  EXPECT_FALSE(again->isNew());
  EXPECT_EQ(again->draft.name, "Office");
  EXPECT_EQ(again->draft.username, "alice");
  // The first appearance fills the draft once per window.
  again->draft.name = "Edited";
  bool done = false;
  // No wait follows: on a draft already filled the completion has to run before loadDraft returns,
  // and the typed name must survive.
  again->loadDraft([&] { done = true; });
  EXPECT_TRUE(done);
  EXPECT_EQ(again->draft.name, "Edited");

  // Save does nothing while the draft has problems.
  again->draft.name = " ";
  // A name of one space counts as no name. The completion still runs, but the window count stays
  // at 1 and the store keeps the old name.
  save(*again);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(store->profile(id)->name, "Office");
}

TEST_F(ProfileEditorTests, KeepsASavedPreSharedKeyAndDropsItWhenTheProfileLeavesIPsec) {
  const UUID id = UUID::random();
  auto editor = open(id);
  fillIPsec(*editor);
  EXPECT_EQ(editor->draft.problems(), std::vector<std::string>{"Enter the pre-shared key."});
  editor->draft.preSharedKey = "first key";
  save(*editor);
  EXPECT_EQ(finish(main, store->preSharedKeys().read(id)), "first key");

  auto again = open(id);
  // The editor learns that a key exists but does not put it in the draft. An empty field together
  // with hasPreSharedKey means "keep the saved one", which is why this draft has no problem while
  // the new profile's did.
  EXPECT_TRUE(again->draft.hasPreSharedKey);
  EXPECT_EQ(again->draft.preSharedKey, "");
  EXPECT_TRUE(again->draft.problems().empty());
  again->draft.name = "Branch office";
  save(*again);
  EXPECT_EQ(finish(main, store->preSharedKeys().read(id)), "first key");
  EXPECT_EQ(store->profile(id)->name, "Branch office");

  auto ssl = open(id);
  // Leaving IPsec makes the saved key useless, so this save has to remove it from the keyring and
  // not merely ignore it.
  ssl->draft.fortinetConnection = FortinetOptions::Connection::sslVPN;
  save(*ssl);
  EXPECT_EQ(finish(main, store->preSharedKeys().read(id)), std::nullopt);
  EXPECT_EQ(closed, 3);
}

TEST_F(ProfileEditorTests, ASecretTheKeyringRefusesKeepsTheWindowOpenAndStoresNothing) {
  const UUID id = UUID::random();
  auto editor = open(id);
  fillIPsec(*editor);
  editor->draft.preSharedKey = "key";
  int changes = 0;
  // Set after the draft is filled, so that the count covers the save and nothing before it.
  editor->changed = [&] { ++changes; };

  lab.lock();
  save(*editor);
  EXPECT_EQ(closed, 0);
  EXPECT_EQ(changes, 1);
  EXPECT_FALSE(editor->saving());
  EXPECT_EQ(editor->saveProblem, "The pre-shared key was not saved. The keyring is locked: unlock it and try again.");
  EXPECT_TRUE(editor->isNew());
  // No file at all: a profile must not reach the disk when its secret was refused, or it would
  // later connect without its key.
  EXPECT_FALSE(fs::exists(paths.profilesFile()));

  lab.unlock();
  // The same editor saves again with nothing retyped, so the refused save must have left the key
  // in the draft. Success also clears the old problem.
  save(*editor);
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(editor->saveProblem, std::nullopt);
  EXPECT_EQ(finish(main, store->preSharedKeys().read(id)), "key");

  // The same for an OpenVPN configuration's keys.
  const UUID other = UUID::random();
  auto openvpn = open(other);
  openvpn->draft.vendor = Vendor::openvpn;
  openvpn->importFile(fixturePath("good-files.ovpn"));
  ASSERT_TRUE(openvpn->draft.openvpnConfig);
  lab.lock();
  save(*openvpn);
  // Still 1, from the first profile's successful save.
  EXPECT_EQ(closed, 1);
  EXPECT_EQ(openvpn->saveProblem,
            "The configuration's keys were not saved. The keyring is locked: unlock it and try again.");
  // The first profile has created the profiles file by now, so the check looks for this id instead
  // of a missing file.
  EXPECT_EQ(store->profile(other), std::nullopt);
}

TEST_F(ProfileEditorTests, DeletesTheProfileWithItsSecretsAndNamesThemInTheConfirmation) {
  const UUID id = UUID::random();
  auto editor = open(id);
  fillIPsec(*editor);
  editor->draft.preSharedKey = "key";
  save(*editor);
  // The password goes in through the store, not through the editor, so the confirmation must find
  // it among the saved secrets.
  finish(main, store->rememberPassword("pw", id));

  auto again = open(id);
  EXPECT_EQ(again->deleteTitle(), "Delete “Branch”?");
  EXPECT_EQ(again->deleteMessage(), "Its saved password and pre-shared key are deleted too.");
  // The message follows the vendor and connection in the draft, not those of the stored profile:
  // changing these fields changes the wording without a save.
  again->draft.fortinetConnection = FortinetOptions::Connection::sslVPN;
  EXPECT_EQ(again->deleteMessage(), "Its saved password is deleted too.");
  again->draft.vendor = Vendor::watchguard;
  EXPECT_EQ(again->deleteMessage(), "Its saved password and the configuration's keys are deleted too.");
  again->draft.vendor = Vendor::globalProtect;
  EXPECT_EQ(again->deleteMessage(), "Its saved password is deleted too.");

  // The draft now says globalProtect while the stored profile is IPsec, and the pre-shared key
  // must still go: what is deleted does not depend on the draft's vendor. The window count and the
  // profile list are checked without a wait, so both change before this call returns. The count of
  // 2 is one save and one deletion.
  again->deleteProfile();
  EXPECT_EQ(closed, 2);
  EXPECT_TRUE(store->profiles().empty());
  EXPECT_EQ(finish(main, store->preSharedKeys().read(id)), std::nullopt);
  EXPECT_EQ(finish(main, store->passwords().read(id)), std::nullopt);
}

TEST_F(ProfileEditorTests, GoodConfigurationsBecomeProfilesWithTheirKeysKeptApart) {
  for (const char* file : kGoodFiles) {
    SCOPED_TRACE(file);
    const UUID id = UUID::random();
    // The reference result comes from the parser directly, with a loader for the fixture folder so
    // that files named by a configuration are found there. The editor has to arrive at the same
    // configuration from the path alone.
    auto expected =
        OpenVPNConfig::parse(testing::readFixture(file), {}, OpenVPNConfigLoader::forFolder(fixturePath("")));

    auto editor = open(id);
    editor->draft.vendor = Vendor::openvpn;
    editor->importFile(fixturePath(file));
    ASSERT_EQ(editor->draft.openvpnProblem, std::nullopt);
    EXPECT_EQ(editor->draft.openvpnConfig, expected);
    EXPECT_EQ(editor->draft.openvpnFile, file);
    EXPECT_EQ(editor->draft.openvpnLeftOut, expected.leftOut);
    // The draft had no name, so it takes the file's without the extension: good-inline.ovpn gives
    // "good-inline".
    EXPECT_EQ(editor->draft.name, fs::path(file).stem().string());
    save(*editor);

    auto stored = store->profile(id);
    ASSERT_TRUE(stored && stored->openvpn);
    EXPECT_EQ(stored->openvpn->config, expected.text());
    // The profile's server is the host of the first remote, even where the configuration names
    // several.
    EXPECT_EQ(stored->server, expected.remotes().front().host);
    EXPECT_EQ(finish(main, store->openvpnSecrets(id)), expected.secrets);
    // Read past the store, to see the bytes that really lie on disk.
    std::ifstream in(paths.profilesFile());
    const std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (const auto& [block, secret] : expected.secrets)
      EXPECT_EQ(onDisk.find(secret.revealed().substr(0, 60)), std::string::npos) << rawValue(block);

    // Opened again, the stored text and the keyring's keys give the same configuration.
    auto again = open(id);
    ASSERT_TRUE(again->draft.openvpnConfig);
    EXPECT_EQ(again->draft.openvpnConfig->items, expected.items);
    EXPECT_EQ(again->draft.openvpnConfig->secrets, expected.secrets);
    // The file's name belongs to the import and is not stored, so a reopened profile has a
    // configuration but no file name.
    EXPECT_EQ(again->draft.openvpnFile, std::nullopt);
    EXPECT_TRUE(again->draft.problems().empty());
  }
}

TEST_F(ProfileEditorTests, HostileConfigurationsShowTheImportersProblemAndChangeNothing) {
  const std::pair<const char*, std::string> cases[] = {
      {"hostile-ca-absolute.ovpn", "Line 5 names /etc/ssl/certs/ca-certificates.crt, outside the configuration's folder."},
      {"hostile-cert-parent.ovpn", "Line 5 names ../../etc/ssl/cert.pem, outside the configuration's folder."},
      {"hostile-key-climb.ovpn", "Line 5 names keys/../../../root/.ssh/id_rsa, outside the configuration's folder."},
      {"hostile-tls-auth-backslash.ovpn", "Line 5 names ..\\ta.key, outside the configuration's folder."},
      {"hostile-file-in-connection.ovpn", "ca on line 7 cannot be inside <connection>."},
      {"hostile-block-in-connection.ovpn", "Line 7 puts a file inside <connection>, which Tovik VPN does not take."},
      {"hostile-escape-newline.ovpn",
       "Line 5 cannot be read the way OpenVPN reads it: check its quotes and backslashes."},
      {"hostile-quoted-host.ovpn", "The values of remote on line 5 are not valid."},
      {"hostile-dev-name.ovpn", "The values of dev on line 5 are not valid."},
      {"hostile-tap.ovpn", "The configuration asks for a TAP device (line 5), which Tovik VPN does not support."},
      {"hostile-static-key.ovpn",
       "The configuration uses a static key instead of certificates (line 5), which OpenVPN 2.7 no longer allows."},
      {"hostile-long-line.ovpn", "Line 5 is longer than OpenVPN reads."},
  };
  // One editor goes through all the cases, starting from a good import. Each refusal is thus
  // checked against a draft that has something to lose, and each new problem must replace the one
  // before it.
  auto editor = open(UUID::random());
  editor->draft.vendor = Vendor::sophos;
  editor->importFile(fixturePath("good-connections.ovpn"));
  const auto before = editor->draft;
  ASSERT_TRUE(before.openvpnConfig);
  for (const auto& [file, text] : cases) {
    SCOPED_TRACE(file);
    editor->importFile(fixturePath(file));
    EXPECT_EQ(editor->draft.openvpnProblem, text);
    auto rest = editor->draft;
    // With the problem taken out, the whole draft must equal the copy from before: a refused
    // import may touch no other field.
    rest.openvpnProblem.reset();
    EXPECT_EQ(rest, before);
  }
  // Lines left out are shown by line, directive and reason.
  editor->importFile(fixturePath("hostile-programs.ovpn"));
  ASSERT_FALSE(editor->draft.openvpnLeftOut.empty());
  EXPECT_EQ(ProfileEditor::leftOutCaption(editor->draft.openvpnLeftOut.front()),
            "Line 7: script-security (Tovik VPN sets this itself)");
  EXPECT_EQ(ProfileEditor::leftOutCaption(editor->draft.openvpnLeftOut.at(1)), "Line 8: up (runs a program)");
}

TEST_F(ProfileEditorTests, ReadsTheChosenFileWholeOrNotAtAll) {
  TempDir folder("editor-import");
  // Returns the path so that a call can stand as the argument of importFile. Binary mode keeps the
  // bytes exact, which the size limit and the encoding case depend on.
  auto write = [&](const std::string& name, const std::string& bytes) {
    fs::create_directories((folder.path() / name).parent_path());
    std::ofstream(folder.path() / name, std::ios::binary) << bytes;
    return folder.path() / name;
  };
  const std::string config = testing::clientWith("");
  // Fills up with comment lines to exactly `size` bytes. If 10 are missing, the last pass adds 2 +
  // 10 + 1 = 13, the cut goes back to size - 1, and the newline makes it exact. At most 200 filler
  // characters a line keep the line length from being the reason for a refusal.
  auto padded = [&](std::size_t size) {
    std::string text = config;
    while (text.size() < size) text += "# " + std::string(std::min<std::size_t>(200, size - text.size()), 'x') + "\n";
    text.resize(size - 1);
    return text + "\n";
  };
  const std::string readProblem = "The file cannot be read as an OpenVPN configuration.";

  auto editor = open(UUID::random());
  editor->draft.vendor = Vendor::openvpn;
  // Exactly the maximum is still accepted; the first case of the loop below is one byte more.
  editor->importFile(write("largest.ovpn", padded(OpenVPNConfig::maximumSize)));
  EXPECT_EQ(editor->draft.openvpnProblem, std::nullopt);
  EXPECT_EQ(editor->draft.openvpnFile, "largest.ovpn");
  EXPECT_EQ(editor->draft.name, "largest");

  // Too large, not UTF-8, missing, and a folder: all four get the same text without a line number,
  // even where the bad byte sits in a comment. The last good import stays in place.
  for (const auto& path : {write("too-large.ovpn", padded(OpenVPNConfig::maximumSize + 1)),
                           write("latin1.ovpn", "# caf\xe9\n" + config), folder.path() / "missing.ovpn", folder.path()}) {
    SCOPED_TRACE(path.string());
    editor->importFile(path);
    EXPECT_EQ(editor->draft.openvpnProblem, readProblem);
    EXPECT_EQ(editor->draft.openvpnFile, "largest.ovpn");
  }

  // A name already typed stays; the file's hints set the switches.
  editor->draft.name = "Mine";
  // Set against the file's hint, so that the import has to switch it off.
  editor->draft.rememberPassword = true;
  editor->importFile(write("hints.conf", "#remember_connection 0\n#auto_reconnect 1\n" + config));
  EXPECT_EQ(editor->draft.name, "Mine");
  EXPECT_FALSE(editor->draft.rememberPassword);
  EXPECT_TRUE(editor->draft.reconnect);
  EXPECT_EQ(editor->draft.openvpnFile, "hints.conf");

  // Files it names come from its folder, below it only.
  editor->draft.name = "";
  // This file exists for the cases below that name it, so those that are refused fail for where
  // the path leads, not for a missing file.
  write("keys/ca.crt", testing::readFixture("ca.crt"));
  editor->importFile(write("sub.ovpn", "ca keys/ca.crt\n" + config));
  EXPECT_EQ(editor->draft.openvpnProblem, std::nullopt);
  EXPECT_EQ(editor->draft.name, "sub");
  editor->importFile(write("absent.ovpn", "ca keys/none.crt\n" + config));
  EXPECT_EQ(editor->draft.openvpnProblem, "Line 1 names keys/none.crt, which is not next to the configuration.");
  // The limit is the configuration's own folder, here nested/, so a file one level up is outside
  // even though it exists.
  editor->importFile(write("nested/up.ovpn", "ca ../keys/ca.crt\n" + config));
  EXPECT_EQ(editor->draft.openvpnProblem, "Line 1 names ../keys/ca.crt, outside the configuration's folder.");
  // An absolute path is refused even when it leads to a file below the configuration's folder.
  editor->importFile(write("rooted.ovpn", "ca " + (folder.path() / "keys/ca.crt").string() + "\n" + config));
  EXPECT_EQ(editor->draft.openvpnProblem,
            "Line 1 names " + (folder.path() / "keys/ca.crt").string() + ", outside the configuration's folder.");
  EXPECT_EQ(editor->draft.openvpnFile, "sub.ovpn");
}

TEST_F(ProfileEditorTests, AStoredConfigurationThatNoLongerParsesAsksForTheFile) {
  Profile p;
  p.id = UUID::random();
  p.name = "Old";
  p.vendor = Vendor::openvpn;
  p.server = "vpn.example";
  p.openvpn = OpenVPNOptions{"remote vpn.example\n", OpenVPNOptions::OTP::none, false};
  // Put in the store directly, because the text is a lone remote line that the editor would not
  // take as a configuration.
  store->put(p);
  auto editor = open(p.id);
  EXPECT_EQ(editor->draft.openvpnConfig, std::nullopt);
  // No problem is shown for the stored text; the draft simply counts as having no configuration,
  // and its own problem asks for the file.
  EXPECT_EQ(editor->draft.openvpnProblem, std::nullopt);
  EXPECT_EQ(editor->draft.problems(), std::vector<std::string>{"Choose the profile's .ovpn file."});
}

TEST_F(ProfileEditorTests, KeysTheKeyringCannotGiveLeaveTheConfigurationUnset) {
  const UUID id = UUID::random();
  auto editor = open(id);
  editor->draft.vendor = Vendor::openvpn;
  editor->importFile(fixturePath("good-inline.ovpn"));
  save(*editor);

  // Locked after the save, so the keys are in the keyring but cannot be read. Loading must still
  // complete, or open() would wait in vain.
  lab.lock();
  auto again = open(id);
  EXPECT_EQ(again->draft.openvpnConfig, std::nullopt);
  EXPECT_EQ(again->draft.openvpnProblem,
            "The configuration's keys could not be read. The keyring is locked: unlock it and try again.");
  // A draft with problems is not saved, so a profile whose keys could not be read cannot be
  // overwritten by an incomplete one.
  EXPECT_FALSE(again->draft.problems().empty());
  lab.unlock();

  // A file imported while the stored keys were on their way wins.
  auto racing = std::make_unique<ProfileEditor>(id, *store, [] {});
  bool loaded = false;
  racing->loadDraft([&] { loaded = true; });
  racing->importFile(fixturePath("good-connections.ovpn"));
  main.runUntil([&] { return loaded; });
  ASSERT_TRUE(racing->draft.openvpnConfig);
  EXPECT_EQ(racing->draft.openvpnFile, "good-connections.ovpn");
  // The stored configuration came from good-inline.ovpn; the two remotes are those of the file
  // imported meanwhile.
  EXPECT_EQ(racing->draft.openvpnConfig->remotes().size(), 2u);
}

}  // namespace
}  // namespace tovik
