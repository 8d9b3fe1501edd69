// The application's one store of connection profiles, on the main thread:
// the ordered list, kept in one JSON file (profiles.json, mode 0600, in a
// 0700 folder, replaced atomically on every change), and the secrets that
// belong to each profile, kept in the keyring under three services (saved
// passwords, IPsec pre-shared keys, OpenVPN key material), never in the file.
//
// It publishes the list and a user text for the last failed read or write
// of the file. A file that could not be read is set aside next to itself
// before the first write, so that a bad start never overwrites the stored
// profiles; and a file that another store (a second instance) wrote since
// this one last read or wrote it is read again before a change is applied,
// so that neither loses the other's profiles. Writing a secret reports its
// failure to the caller.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TovikVPN/observers/ObserverList.hpp"
#include "TovikVPN/profiles/PasswordStore.hpp"
#include "core/model/Enums.hpp"
#include "core/model/Secrets.hpp"
#include "core/openvpn/OpenVPNConfig.hpp"
#include "core/profile/Profile.hpp"
#include "platform/mainthread/MainTask.hpp"

namespace tovik {

class ProfileStore {
 public:
  // One line for the log ("profiles" category).
  using Logger = std::function<void(LogLevel, const std::string&)>;
  enum class Change { profiles, problem };
  using Observer = std::function<void(Change)>;

  // Starts empty and without a problem, then reads the file (load()).
  ProfileStore(std::filesystem::path file, PasswordStore passwords, PasswordStore preSharedKeys,
               PasswordStore openvpnKeys, Logger logger = {});
  ProfileStore(const ProfileStore&) = delete;
  ProfileStore& operator=(const ProfileStore&) = delete;

  const std::vector<Profile>& profiles() const noexcept { return profiles_; }
  const std::optional<std::string>& problem() const noexcept { return problem_; }
  // Change only the values in memory; observers hear of real changes only.
  void setProfiles(std::vector<Profile> profiles);
  void setProblem(std::optional<std::string> problem);

  const std::filesystem::path& file() const noexcept { return file_; }
  const PasswordStore& passwords() const noexcept { return passwords_; }
  const PasswordStore& preSharedKeys() const noexcept { return preSharedKeys_; }
  const PasswordStore& openvpnKeys() const noexcept { return openvpnKeys_; }

  // The first profile with the identifier; none for none.
  std::optional<Profile> profile(const std::optional<UUID>& id) const;

  // The arguments are taken by value: they may come from the list these
  // calls change.
  //
  // Inserts or replaces the profile (in place), deletes the secrets it no
  // longer uses and writes the file.
  void put(Profile profile);
  // Removes every profile with the identifier and its three secrets, and
  // writes the file (also for an identifier that is not stored).
  void remove(UUID id);
  // Merges accepted servers into the profile's own, a later server of the
  // same host (in any letter case) and port replacing an earlier one.
  void rememberServers(std::vector<TrustedServer> servers, UUID id);

  // Saves the password and turns the profile's rememberPassword on. Throws
  // KeyringError when the password could not be saved; then nothing else
  // changes. A profile that is not stored is left alone.
  MainTask<void> rememberPassword(SecretString password, UUID id);
  // Saves the pre-shared key; throws KeyringError when it could not be.
  MainTask<void> setPreSharedKey(SecretString key, UUID id);
  // Saves the key blocks as one JSON object, or deletes the item for none;
  // throws KeyringError (or JSONError) when that could not be done.
  MainTask<void> setOpenVPNKeys(OpenVPNConfig::Secrets keys, UUID id);
  // The stored key blocks: none when there is no item or it does not read
  // as key blocks; throws KeyringError when the keyring cannot answer.
  MainTask<OpenVPNConfig::Secrets> openvpnSecrets(UUID id);

  // Reads the file: nothing happens when there is none; a file that cannot
  // be read or decoded leaves the list as it is and sets `problem`.
  void load();
  // Writes the list; a failure sets `problem`, a success clears it.
  void save();

  int addObserver(Observer observer);
  void removeObserver(int id);

 private:
  struct Stamp {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long modified = 0;
    bool operator==(const Stamp&) const = default;
  };

  void change(const std::function<void(std::vector<Profile>&)>& edit);
  void readAgainIfChangedElsewhere();
  bool read(const char* when);
  void keepUnreadableFileAside();
  void forget(const PasswordStore& store, const UUID& id, const char* what);
  void log(LogLevel level, const std::string& line) const;
  void notify(Change change);
  static std::optional<Stamp> stampOf(const std::filesystem::path& file);
  static Stamp stampOf(const struct stat& st);

  std::vector<Profile> profiles_;
  std::optional<std::string> problem_;
  std::filesystem::path file_;
  PasswordStore passwords_;
  PasswordStore preSharedKeys_;
  PasswordStore openvpnKeys_;
  Logger logger_;

  // The file as this store last read or wrote it.
  std::optional<Stamp> known_;
  // The file on disk could not be read: it is set aside before the next write.
  bool unreadable_ = false;
  ObserverList<Change> observers_;
  // Lets completions that arrive after the store has gone do nothing.
  std::shared_ptr<ProfileStore*> self_;
};

}  // namespace tovik
