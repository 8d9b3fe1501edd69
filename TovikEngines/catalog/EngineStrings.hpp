// The sign-in engines' string table: every text the engines show is looked
// up by a fixed key ("stage.", "error.", "field.", "openvpn.", "ipsec." and
// "trust." families) in Qt's compiled translations, tovik_engines_<lang>.qm.
// The table is opened once at start-up, where a missing table is reported;
// a lookup never fails, and a key without a text comes back as the key.
// QtCore only.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class QLocale;

namespace tovik {

class StringTableError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EngineStrings {
 public:
  // The translation context of every key in the .ts sources.
  static constexpr const char* context = "TovikEngines";
  // "tovik_engines_en.qm", "tovik_engines_tr.qm", ...
  static constexpr const char* fileBase = "tovik_engines";

  EngineStrings() = delete;

  // share/translations of the bundle that holds the running program (two
  // folders above /proc/self/exe, as the build tree is laid out too).
  static std::filesystem::path bundleFolder();

  // Opens the table of the first of the locale's interface languages that
  // `folder` has, else the English one, and makes it the table of every
  // lookup from then on. Throws StringTableError when not even the English
  // table opens. Called once at start-up, before any sign-in.
  static void load(const std::filesystem::path& folder, const QLocale& locale);

  // The text of `key` in the loaded table; the key itself when the table
  // has none (or none was loaded). With arguments, "%1" ... "%9" in the text
  // stand for them, each replaced once, in one pass.
  static std::string text(std::string_view key, const std::vector<std::string>& arguments = {});

  // The language the loaded table was written for ("en", "tr_TR"); empty
  // before a table is loaded.
  static std::string language();
};

}  // namespace tovik
