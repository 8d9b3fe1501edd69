// The user texts of the editor and the store: each import problem and each
// reason a line is left out in English, and every text the models make
// present in the application's Turkish table.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFile>
#include <QXmlStreamReader>
#include <QTranslator>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "TovikVPN/editor/ProfileEditor.hpp"
#include "tests/support/TempDir.hpp"

namespace tovik {
namespace {

using Problem = OpenVPNConfig::Problem;
using Reason = OpenVPNConfig::Reason;

// Holds an entry for each kind, and the test compares the size with the enum's table, so a new
// kind fails until it is added here. The line numbers differ to show which value ends up in which
// text. The file name with "%1" in it is deliberate: it must come out unchanged, not be taken for
// a placeholder.
const std::pair<Problem, const char*> kProblems[] = {
    {Problem::notUTF8(3), "Line 3 is not text."},
    {Problem::syntax(4, "a backslash escapes only \\, \" and spaces"),
     "Line 4 cannot be read the way OpenVPN reads it: check its quotes and backslashes."},
    {Problem::lineTooLong(5), "Line 5 is longer than OpenVPN reads."},
    {Problem::unclosedBlock(6, "ca"), "<ca> on line 6 is never closed."},
    {Problem::invalidBlock(7, "cert"), "<cert> on line 7 does not hold what it should."},
    {Problem::duplicateBlock(8, "key"), "<key> appears again on line 8."},
    {Problem::nestedBlock(9), "Line 9 puts a file inside <connection>, which Tovik VPN does not take."},
    {Problem::invalidArguments(10, "remote"), "The values of remote on line 10 are not valid."},
    {Problem::notInConnection(11, "ca"), "ca on line 11 cannot be inside <connection>."},
    {Problem::missingFile(12, "keys/%1.key"), "Line 12 names keys/%1.key, which is not next to the configuration."},
    {Problem::fileOutsideFolder(13, "/etc/passwd"), "Line 13 names /etc/passwd, outside the configuration's folder."},
    {Problem::tap(14), "The configuration asks for a TAP device (line 14), which Tovik VPN does not support."},
    {Problem::staticKey(15),
     "The configuration uses a static key instead of certificates (line 15), which OpenVPN 2.7 no longer allows."},
    {Problem::tooLarge(), "The file is larger than an OpenVPN configuration can be."},
    {Problem::notAClient(), "This is not a client configuration."},
    {Problem::noServer(), "The configuration names no server."},
    {Problem::noTrust(), "The configuration has no CA certificate to check the server with."},
    {Problem::certificateWithoutKey(), "The configuration has a client certificate but not its key."},
    {Problem::keyWithoutCertificate(), "The configuration has a client key but not its certificate."},
    {Problem::noClientAuthentication(), "The configuration has no client certificate and asks for no password."},
    {Problem::conflict(16, "tls-crypt", "tls-auth"), "tls-crypt on line 16 cannot be used together with tls-auth."},
};

// Checked against the enum's table in the same way. These are fragments that leftOutCaption puts
// in parentheses, hence the small initials.
const std::pair<Reason, const char*> kReasons[] = {
    {Reason::setByTovikVPN, "Tovik VPN sets this itself"},
    {Reason::runsProgram, "runs a program"},
    {Reason::loadsCode, "loads code into OpenVPN"},
    {Reason::serverOnly, "for servers only"},
    {Reason::otherPlatform, "for Windows or Linux only"},
    {Reason::notSupported, "not supported yet"},
    {Reason::removed, "OpenVPN 2.7 no longer has it"},
    {Reason::passwordFile, "a password file: Tovik VPN asks, or keeps it in the keyring"},
    {Reason::unknown, "unknown to Tovik VPN"},
};

TEST(ProfileEditorTexts, NamesEveryImportProblemAndReason) {
  // ASSERT, since comparing texts says nothing about completeness when an entry is missing.
  ASSERT_EQ(std::size(kProblems), EnumTable<Problem::Kind>::cases.size());
  for (const auto& [problem, text] : kProblems) EXPECT_EQ(ProfileEditor::openvpnProblemText(problem), text);
  ASSERT_EQ(std::size(kReasons), EnumTable<Reason>::cases.size());
  for (const auto& [reason, text] : kReasons) EXPECT_EQ(ProfileEditor::leftOutReasonText(reason), text);
  EXPECT_EQ(ProfileEditor::leftOutCaption({12, "up", Reason::runsProgram}), "Line 12: up (runs a program)");
  // The error travels as an exception pointer, and for this kind the keyring's own message is part
  // of the text.
  EXPECT_EQ(ProfileEditor::keyringProblemText(std::make_exception_ptr(KeyringError(KeyringError::Kind::failed, "No such object"))),
            "The keyring reported: No such object");
}

std::size_t count(const std::string& text, const std::string& marker) {
  std::size_t n = 0;
  // The search goes on one character after each hit, so "%1 and %1" counts 2 and a text without
  // the marker counts 0.
  for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + 1)) ++n;
  return n;
}

// A keyring no test here reaches.
class NoKeyring : public Keyring {
  // The three overrides record a failure and leave the completion uncalled, so a test that reaches
  // the keyring fails instead of getting a made-up answer.
  void store(KeyringItem, std::string, std::string, Completion<void>) override { ADD_FAILURE(); }
  void lookup(KeyringItem, Completion<std::optional<std::string>>) override { ADD_FAILURE(); }
  void remove(KeyringItem, Completion<void>) override { ADD_FAILURE(); }
};

// Every text the draft, the editor and the store make, as they make them.
std::vector<std::string> everyText() {
  // Runs once without a table, once with the English and once with the Turkish one, and the lists
  // are compared by index. It must therefore make the same texts in the same order on every run,
  // whatever the language.
  std::vector<std::string> texts;
  auto add = [&](const std::vector<std::string>& more) { texts.insert(texts.end(), more.begin(), more.end()); };

  // The empty draft has to stay first: the test expects the first Turkish text to be the one about
  // the missing name.
  ProfileEditorDraft d;
  add(d.problems());
  d.vendor = Vendor::openvpn;
  add(d.problems());
  d.vendor = Vendor::fortinet;
  d.mtu = "1";
  add(d.problems());
  d.fortinetConnection = FortinetOptions::Connection::ipsec;
  // Many fields are made wrong at once, so that one call yields many texts. The limit by kilobytes
  // is switched on so that its zero value is in use.
  d.server = "a:1";
  d.backupGateways = {"b/c"};
  d.localID = "!";
  d.ipsec.phase1.dhGroups.clear();
  d.phase1KeyLife = d.phase2Seconds = d.phase2Kilobytes = "0";
  d.limitsByKilobytes = true;
  add(d.ipsecProblems());
  // Both limits off is a state the pass above cannot have at the same time, so the draft is asked
  // a second time.
  d.limitsBySeconds = d.limitsByKilobytes = false;
  add(d.ipsecProblems());

  for (const auto& [problem, text] : kProblems) texts.push_back(ProfileEditor::openvpnProblemText(problem));
  for (const auto& [reason, text] : kReasons) texts.push_back(ProfileEditor::leftOutReasonText(reason));
  texts.push_back(ProfileEditor::leftOutCaption({1, "up", Reason::runsProgram}));
  for (auto kind : {KeyringError::Kind::locked, KeyringError::Kind::unavailable, KeyringError::Kind::timedOut,
                    KeyringError::Kind::failed})
    texts.push_back(ProfileEditor::keyringProblemText(std::make_exception_ptr(KeyringError(kind, "x"))));

  TempDir folder("editor-texts");
  NoKeyring keyring;
  // A file where the profiles' folder should be: it can be neither read nor written.
  std::ofstream(folder.path() / "in the way");
  // The parent of this path is a regular file, so opening fails even for root, whom plain
  // permissions would not stop.
  ProfileStore store(folder.path() / "in the way" / "profiles.json", PasswordStore(keyring, "p"),
                     PasswordStore(keyring, "k"), PasswordStore(keyring, "o"));
  // Taken before save(), whose failure gives a text of its own.
  texts.push_back(*store.problem());
  store.save();
  texts.push_back(*store.problem());

  ProfileEditor editor(UUID::random(), store, [] {});
  editor.draft.name = "Office";
  // The three pairs cover the three wordings of the message, which follows the draft and needs no
  // stored profile.
  for (auto [vendor, connection] : {std::pair{Vendor::fortinet, FortinetOptions::Connection::ipsec},
                                    {Vendor::fortinet, FortinetOptions::Connection::sslVPN},
                                    {Vendor::watchguard, FortinetOptions::Connection::sslVPN}}) {
    editor.draft.vendor = vendor;
    editor.draft.fortinetConnection = connection;
    texts.push_back(editor.deleteMessage());
  }
  texts.push_back(editor.deleteTitle());
  editor.importFile(folder.path() / "none.ovpn");
  texts.push_back(*editor.draft.openvpnProblem);
  return texts;
}

TEST(ProfileEditorTexts, EveryTextHasATurkishEntry) {
  // QCoreApplication keeps references to argc and argv, so these variables must live as long as it
  // does. The name is an array because argv takes writable characters.
  int argc = 1;
  char name[] = "tests";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);
  // The source texts, made before any translator is installed, are the measure for both tables.
  // Repeated texts collapse in the set, so its size changes when a text is added or lost.
  const std::vector<std::string> english = everyText();
  // All but the three lead sentences of keyring failures, which only a Save
  // or a load that fails makes (the editor's tests see those).
  EXPECT_EQ(std::set<std::string>(english.begin(), english.end()).size(), 55u);

  const std::string folder = std::string(TOVIK_BINARY_DIR) + "/share/translations/";
  QTranslator englishTable;
  ASSERT_TRUE(englishTable.load(QString::fromStdString(folder + "tovikvpn_en.qm")));
  QCoreApplication::installTranslator(&englishTable);
  // The English table may not alter a single text.
  EXPECT_EQ(everyText(), english);
  QCoreApplication::removeTranslator(&englishTable);

  QTranslator turkish;
  ASSERT_TRUE(turkish.load(QString::fromStdString(folder + "tovikvpn_tr.qm")));
  QCoreApplication::installTranslator(&turkish);
  // The texts are translated while they are made, so the table must be installed during this call.
  // Afterwards the translator is asked directly.
  const std::vector<std::string> translated = everyText();
  QCoreApplication::removeTranslator(&turkish);
  ASSERT_EQ(translated.size(), english.size());
  for (std::size_t i = 0; i < english.size(); ++i) {
    // Qt falls back to the source text when an entry is missing, so an equal text means no
    // translation. Counting markers then finds a value left out, or one put into the payload:
    // keys/%1.key must keep its "%1" in both languages.
    EXPECT_NE(translated[i], english[i]) << "no Turkish text for: " << english[i];
    // Every value is put in, and only once (one payload holds "%1").
    for (const char* marker : {"%1", "%2", "%3"})
      EXPECT_EQ(count(translated[i], marker), count(english[i], marker)) << translated[i];
  }
  EXPECT_EQ(translated.front(), "Bir ad girin.");
  EXPECT_NE(std::find(translated.begin(), translated.end(), "12. satır keys/%1.key dosyasını anıyor; bu dosya "
                                                            "yapılandırmanın yanında değil."),
            translated.end());

  // And every entry of the Turkish source table is finished and compiled.
  QFile source(QString::fromStdString(std::string(TOVIK_SOURCE_DIR) + "/TovikVPN/translations/tovikvpn_tr.ts"));
  // The source table is read as well, to reach entries that everyText() does not make.
  ASSERT_TRUE(source.open(QIODevice::ReadOnly));
  QXmlStreamReader xml(&source);
  QString context;
  int entries = 0;
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    // Reading the text moves on to the closing tag, whose name is still "name", so the next line
    // skips it. The context is kept for the messages that follow.
    if (xml.name() == u"name") context = xml.readElementText();
    if (xml.name() != u"source") continue;
    const QString key = xml.readElementText();
    ++entries;
    // Asked directly, the translator returns an empty string for a missing entry instead of
    // falling back to the source.
    const QString text = turkish.translate(context.toUtf8().constData(), key.toUtf8().constData());
    EXPECT_FALSE(text.isEmpty()) << "unfinished: " << key.toStdString();
    EXPECT_NE(text, key) << key.toStdString();
  }
  // The loop also ends on malformed XML, so without this check a broken table would pass with the
  // entries before the break.
  EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
  // The 55 texts above and the three lead sentences of keyring failures make 58.
  EXPECT_GE(entries, 58);
}

}  // namespace
}  // namespace tovik
