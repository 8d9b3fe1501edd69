// The application's user defaults as its models read and write them: typed
// values under fixed keys ("sendUsage", "usageNoticeSeen", ...). An
// interface, so that a model's tests keep their settings in memory;
// QSettingsDefaults keeps them in the application's QSettings.
#pragma once

#include <optional>
#include <string>

class QSettings;

namespace tovik {

class UserDefaults {
 public:
  virtual ~UserDefaults() = default;
  // The Boolean stored under `key`; none when the key is missing or holds
  // something else.
  virtual std::optional<bool> boolean(const std::string& key) const = 0;
  // Stored at once.
  virtual void setBoolean(const std::string& key, bool value) = 0;
};

class QSettingsDefaults : public UserDefaults {
 public:
  // The settings must outlive this object.
  explicit QSettingsDefaults(QSettings& settings) : settings_(settings) {}

  // A Boolean, or the text "true" or "false" that a settings file holds in
  // its place.
  std::optional<bool> boolean(const std::string& key) const override;
  void setBoolean(const std::string& key, bool value) override;

 private:
  QSettings& settings_;
};

}  // namespace tovik
