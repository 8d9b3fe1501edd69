/*
 * Keeps Booleans in QSettings, and also reads the texts that an INI file gives back in their
 * place.
 */
#include "TovikVPN/usage/UserDefaults.hpp"

#include <QSettings>
#include <QString>
#include <QVariant>

namespace tovik {

std::optional<bool> QSettingsDefaults::boolean(const std::string& key) const {
  const QVariant value = settings_.value(QString::fromStdString(key));
  if (value.typeId() == QMetaType::Bool) return value.toBool();
  // Compared by hand because toBool() would turn a text such as "no" into true.
  if (value.typeId() == QMetaType::QString) {
    if (value.toString() == u"true") return true;
    if (value.toString() == u"false") return false;
  }
  return std::nullopt;
}

void QSettingsDefaults::setBoolean(const std::string& key, bool value) {
  settings_.setValue(QString::fromStdString(key), value);
  // Writes the change out now instead of leaving it to the event loop.
  settings_.sync();
}

}  // namespace tovik
