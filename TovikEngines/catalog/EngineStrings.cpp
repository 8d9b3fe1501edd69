/*
 * Looks up texts by key in a Qt translation table and fills in their arguments. load builds a new
 * translator and swaps it in under the mutex; text and language take a shared reference to the
 * current one and work on it without the lock. Before the first load, text falls back to the key
 * itself.
 */
#include "TovikEngines/catalog/EngineStrings.hpp"

#include <memory>
#include <mutex>

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <QTranslator>

namespace tovik {

namespace {

struct Table {
  std::mutex mutex;
  // Replaced whole by load(); a lookup keeps the one it started with.
  std::shared_ptr<const QTranslator> translator;
};

Table& table() {
  static Table instance;
  return instance;
}

std::shared_ptr<const QTranslator> current() {
  std::lock_guard lock(table().mutex);
  return table().translator;
}

// Replaces %1 to %9 in one pass, so inserted text is not searched again: "%1 of %2" with "%2" and
// "b" gives "%2 of b". A number without an argument stays as written, and "%10" is %1 followed by
// a 0.
std::string formatted(const std::string& text, const std::vector<std::string>& arguments) {
  if (arguments.empty()) return text;
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      std::size_t n = static_cast<std::size_t>(text[i + 1] - '1');
      if (n < arguments.size()) {
        out += arguments[n];
        ++i;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace

// For a program at /opt/x/bin/app this gives /opt/x/share/translations.
std::filesystem::path EngineStrings::bundleFolder() {
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  return program.parent_path().parent_path() / "share" / "translations";
}

void EngineStrings::load(const std::filesystem::path& folder, const QLocale& locale) {
  auto translator = std::make_shared<QTranslator>();
  const QString directory = QString::fromStdString(folder.string());
  // The locale's table is tried first, then the English one. If both fail, the throw comes before
  // the swap and the earlier table stays in use.
  if (!translator->load(locale, fileBase, "_", directory) &&
      !translator->load(QString(fileBase) + "_en", directory))
    throw StringTableError("the sign-in engines' string table (" + std::string(fileBase) + "_en.qm) is missing from " +
                           folder.string());
  std::lock_guard lock(table().mutex);
  table().translator = std::move(translator);
}

std::string EngineStrings::text(std::string_view key, const std::vector<std::string>& arguments) {
  std::string keyText(key);
  auto translator = current();
  if (!translator) return formatted(keyText, arguments);
  QString found = translator->translate(context, keyText.c_str());
  return formatted(found.isEmpty() ? keyText : found.toStdString(), arguments);
}

std::string EngineStrings::language() {
  auto translator = current();
  return translator ? translator->language().toStdString() : std::string();
}

}  // namespace tovik
