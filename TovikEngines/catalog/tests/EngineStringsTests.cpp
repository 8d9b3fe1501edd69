// The engines' string table as the build made it: a text in English and in
// Turkish for every key the code reads, no key in the sources that the code
// does not know, the language chosen by locale, and a missing table reported
// when it is opened.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <QFile>
#include <QLocale>
#include <QTranslator>
#include <QXmlStreamReader>

#include "TovikEngines/catalog/EngineStrings.hpp"
#include "TovikEngines/catalog/EngineTextKeys.hpp"

namespace tovik {
namespace {

// The compiled .qm tables are read from the build tree and the .ts sources from the source tree;
// the build defines both roots as macros.
const std::filesystem::path kBuilt = TOVIK_BINARY_DIR "/share/translations";
const std::filesystem::path kSources = TOVIK_SOURCE_DIR "/TovikEngines/catalog/translations";
const char* const kLanguages[] = {"en", "tr"};

TEST(EngineStringsTests, WithoutATableEveryKeyIsItsOwnText) {
  // Runs first in its own process (as ctest runs every case): nothing loaded.
  ASSERT_EQ(EngineStrings::language(), "");
  EXPECT_EQ(EngineStrings::text("field.password"), "field.password");
}

// Reads each .qm with its own QTranslator instead of EngineStrings, whose fallbacks would hide a
// gap: a missing language gives the English table and a missing key gives the key.
TEST(EngineStringsTests, EveryKeyHasATextInEveryLanguage) {
  for (const char* language : kLanguages) {
    SCOPED_TRACE(language);
    QTranslator translator;
    auto file = kBuilt / (std::string(EngineStrings::fileBase) + "_" + language + ".qm");
    ASSERT_TRUE(translator.load(QString::fromStdString(file.string()))) << file;
    for (const auto& key : textkeys::all()) {
      QString text = translator.translate(EngineStrings::context, key.c_str());
      EXPECT_FALSE(text.trimmed().isEmpty()) << "no " << language << " text for " << key;
      // A text that only repeats its key is not empty, but the user would see the same as for a
      // missing one.
      EXPECT_NE(text.toStdString(), key) << key;
    }
  }
}

TEST(EngineStringsTests, SourcesHoldExactlyTheKeysTheCodeReads) {
  auto expected = textkeys::all();
  std::set<std::string> known(expected.begin(), expected.end());
  // The set drops duplicates, so equal sizes prove that each key is listed once.
  ASSERT_EQ(known.size(), expected.size()) << "a key is listed twice";
  for (const char* language : kLanguages) {
    SCOPED_TRACE(language);
    QFile file(QString::fromStdString((kSources / (std::string(EngineStrings::fileBase) + "_" + language + ".ts")).string()));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QXmlStreamReader xml(&file);
    std::set<std::string> seen;
    // Kept across loop turns because a .ts message has its source before its translation; the
    // translation checks name the key they belong to.
    std::string source;
    while (!xml.atEnd()) {
      if (xml.readNext() != QXmlStreamReader::StartElement) continue;
      if (xml.name() == u"name") {
        // readElementText() moves the reader on to the closing tag, so the loop goes on with the
        // next element.
        EXPECT_EQ(xml.readElementText().toStdString(), EngineStrings::context);
      } else if (xml.name() == u"source") {
        source = xml.readElementText().toStdString();
        EXPECT_TRUE(known.contains(source)) << "a text for a key the code does not read: " << source;
        EXPECT_TRUE(seen.insert(source).second) << "twice: " << source;
      } else if (xml.name() == u"translation") {
        // Qt marks a translation that is unfinished or out of use with a type attribute; a
        // finished one has none.
        EXPECT_TRUE(xml.attributes().value("type").isEmpty()) << source << " is not finished";
        EXPECT_FALSE(xml.readElementText().trimmed().isEmpty()) << source;
      }
    }
    // atEnd() is also true after a parse error, so a broken file would otherwise just look
    // shorter.
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString() << " at line " << xml.lineNumber();
    // The loop has already caught unknown keys; this catches keys that have no message in the
    // file.
    EXPECT_EQ(seen, known);
  }
}

TEST(EngineStringsTests, TableFollowsTheLocaleAndFallsBackToEnglish) {
  struct Case {
    const char* locale;
    const char* language;
    const char* password;
  };
  // The expected language is the one the table declares, not the one asked for: en_GB gives "en",
  // and de_DE and C, having no table, fall back to English.
  const Case cases[] = {
      {"tr_TR", "tr_TR", "Parola"},
      {"en_GB", "en", "Password"},
      {"de_DE", "en", "Password"},
      {"C", "en", "Password"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.locale);
    EngineStrings::load(kBuilt, QLocale(c.locale));
    EXPECT_EQ(EngineStrings::language(), c.language);
    EXPECT_EQ(EngineStrings::text(textkeys::fieldPassword), c.password);
  }
}

TEST(EngineStringsTests, MissingTableIsReportedWhenOpenedAndTheLoadedOneKept) {
  EngineStrings::load(kBuilt, QLocale("tr_TR"));
  // The process id keeps test processes running at the same time out of each other's folder.
  auto empty = std::filesystem::temp_directory_path() / ("tovik-no-table-" + std::to_string(::getpid()));
  std::filesystem::create_directories(empty);
  // Neither the Turkish nor the English table is in the empty folder, so the fallback fails as
  // well.
  EXPECT_THROW(EngineStrings::load(empty, QLocale("tr_TR")), StringTableError);
  std::filesystem::remove(empty);
  EXPECT_EQ(EngineStrings::text(textkeys::fieldUsername), "Kullanıcı adı");
}

TEST(EngineStringsTests, MissingKeyShowsTheKeyAndArgumentsFillTheirPlaces) {
  EngineStrings::load(kBuilt, QLocale("en"));
  EXPECT_EQ(EngineStrings::text("error.no_such_code.reason"), "error.no_such_code.reason");
  EXPECT_EQ(EngineStrings::text(textkeys::trustOther, {"unsupported certificate purpose"}),
            "The certificate could not be verified: unsupported certificate purpose");
  // Two traps in one argument: its "%1" must not be replaced by the argument itself, and its "%2"
  // must stay although no second argument exists.
  EXPECT_EQ(EngineStrings::text(textkeys::trustOther, {"%2 stays %1"}), "The certificate could not be verified: %2 stays %1")
      << "an argument is not formatted again";
  // Without arguments the place mark stays in the text.
  EXPECT_EQ(EngineStrings::text(textkeys::trustOther), "The certificate could not be verified: %1");
}

}  // namespace
}  // namespace tovik
