#include "TovikVPN/profiles/ProfileStore.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <system_error>
#include <utility>

#include "core/json/TovikJSON.hpp"
#include "core/system/ReadWhole.hpp"
#include "core/system/UniqueFD.hpp"
#include "core/system/WriteAll.hpp"

namespace tovik {
namespace {

namespace fs = std::filesystem;

struct Text {
  Q_DECLARE_TR_FUNCTIONS(ProfileStore)
};

std::system_error systemError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

std::string readFile(const fs::path& file) {
  UniqueFD fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) throw systemError("open");
  auto bytes = readWhole(fd.get());
  if (!bytes) throw systemError("read");
  return std::move(*bytes);
}

// Every missing folder on the way is made with mode 0700; folders that are
// there stay as they are.
void makeFolder(const fs::path& folder) {
  if (folder.empty()) return;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), "mkdir " + folder.string());
    return;
  }
  if (errno != ENOENT) throw systemError("stat " + folder.string());
  if (folder.has_parent_path() && folder.parent_path() != folder) makeFolder(folder.parent_path());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw systemError("mkdir " + folder.string());
  if (::chmod(folder.c_str(), 0700) != 0) throw systemError("chmod " + folder.string());
}

// The JSON writer's checked compact text, laid out for people to read.
std::string encodePretty(const std::vector<Profile>& profiles) {
  std::string compact = TovikJSON::encode(profiles);
  return Json::parse(compact).dump(2, ' ', false, Json::error_handler_t::strict) + "\n";
}

// A temporary file in the same folder, flushed to disk, then renamed over
// the file: a reader sees the old file or the new one, never a part.
void replaceAtomically(const fs::path& file, const std::string& bytes, struct stat& written) {
  std::string temporary = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
  UniqueFD fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) throw systemError("create a temporary file");
  auto fail = [&](const std::string& what) {
    auto error = systemError(what);
    ::unlink(temporary.c_str());
    return error;
  };
  if (::fchmod(fd.get(), 0600) != 0) throw fail("chmod");
  if (writeAll(fd.get(), bytes) != bytes.size()) throw fail("write");
  if (::fsync(fd.get()) != 0) throw fail("fsync");
  if (::fstat(fd.get(), &written) != 0) throw fail("stat");
  if (::close(fd.release()) != 0) throw fail("close");
  if (::rename(temporary.c_str(), file.c_str()) != 0) throw fail("rename");
  UniqueFD folder(::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() >= 0) ::fsync(folder.get());
}

// "20250131T080509Z": when an unreadable file was set aside.
std::string timestamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%SZ", &utc);
  return buffer;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

ProfileStore::ProfileStore(fs::path file, PasswordStore passwords, PasswordStore preSharedKeys,
                           PasswordStore openvpnKeys, Logger logger)
    : file_(std::move(file)),
      passwords_(std::move(passwords)),
      preSharedKeys_(std::move(preSharedKeys)),
      openvpnKeys_(std::move(openvpnKeys)),
      logger_(std::move(logger)),
      self_(std::make_shared<ProfileStore*>(this)) {
  load();
}

void ProfileStore::setProfiles(std::vector<Profile> profiles) {
  if (profiles == profiles_) return;
  profiles_ = std::move(profiles);
  notify(Change::profiles);
}

void ProfileStore::setProblem(std::optional<std::string> problem) {
  if (problem == problem_) return;
  problem_ = std::move(problem);
  notify(Change::problem);
}

std::optional<Profile> ProfileStore::profile(const std::optional<UUID>& id) const {
  if (!id) return std::nullopt;
  auto found = std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.id == *id; });
  if (found == profiles_.end()) return std::nullopt;
  return *found;
}

void ProfileStore::put(Profile profile) {
  change([&](std::vector<Profile>& list) {
    auto found = std::find_if(list.begin(), list.end(), [&](const Profile& p) { return p.id == profile.id; });
    if (found != list.end())
      *found = profile;
    else
      list.push_back(profile);
  });
  if (!profile.rememberPassword) forget(passwords_, profile.id, "password");
  if (profile.engine() != EngineKind::strongswan) forget(preSharedKeys_, profile.id, "pre-shared key");
  if (profile.engine() != EngineKind::openvpn) forget(openvpnKeys_, profile.id, "OpenVPN keys");
  save();
}

void ProfileStore::remove(UUID id) {
  change([&](std::vector<Profile>& list) { std::erase_if(list, [&](const Profile& p) { return p.id == id; }); });
  forget(passwords_, id, "password");
  forget(preSharedKeys_, id, "pre-shared key");
  forget(openvpnKeys_, id, "OpenVPN keys");
  save();
}

void ProfileStore::rememberServers(std::vector<TrustedServer> servers, UUID id) {
  if (servers.empty()) return;
  readAgainIfChangedElsewhere();
  auto stored = profile(id);
  if (!stored) return;
  AdvancedOptions advanced = stored->advanced.value_or(AdvancedOptions{});
  for (const auto& server : servers) {
    const std::string host = lowered(server.host);
    std::erase_if(advanced.trustedServers, [&](const TrustedServer& accepted) {
      return lowered(accepted.host) == host && accepted.port == server.port;
    });
    advanced.trustedServers.push_back(server);
  }
  stored->advanced = std::move(advanced);
  put(*stored);
}

MainTask<void> ProfileStore::rememberPassword(SecretString password, UUID id) {
  // The profile as the file has it now: another store may have changed or
  // deleted it, also while the keyring was being written.
  readAgainIfChangedElsewhere();
  if (!profile(id)) co_return;
  try {
    co_await passwords_.save(password.revealed(), id);
  } catch (const std::exception& e) {
    log(LogLevel::error, std::string("cannot save the password: ") + e.what());
    throw;
  }
  readAgainIfChangedElsewhere();
  auto stored = profile(id);
  if (!stored) {
    // Deleted while the password was being saved.
    forget(passwords_, id, "password");
    co_return;
  }
  if (!stored->rememberPassword) {
    stored->rememberPassword = true;
    put(*stored);
  }
}

MainTask<void> ProfileStore::setPreSharedKey(SecretString key, UUID id) {
  try {
    co_await preSharedKeys_.save(key.revealed(), id);
  } catch (const std::exception& e) {
    log(LogLevel::error, std::string("cannot save the pre-shared key: ") + e.what());
    throw;
  }
}

MainTask<void> ProfileStore::setOpenVPNKeys(OpenVPNConfig::Secrets keys, UUID id) {
  try {
    if (keys.empty()) {
      co_await openvpnKeys_.remove(id);
    } else {
      Json object;
      to_json(object, keys);
      co_await openvpnKeys_.save(TovikJSON::encode(object), id);
    }
  } catch (const std::exception& e) {
    log(LogLevel::error, std::string("cannot save the OpenVPN keys: ") + e.what());
    throw;
  }
}

MainTask<OpenVPNConfig::Secrets> ProfileStore::openvpnSecrets(UUID id) {
  auto text = co_await openvpnKeys_.read(id);
  if (!text) co_return OpenVPNConfig::Secrets{};
  try {
    co_return TovikJSON::decode<OpenVPNConfig::Secrets>(*text);
  } catch (const JSONError&) {
    co_return OpenVPNConfig::Secrets{};
  }
}

void ProfileStore::load() {
  struct stat st {};
  if (::lstat(file_.c_str(), &st) != 0 && errno == ENOENT) return;
  read("cannot read ");
}

void ProfileStore::save() {
  try {
    makeFolder(file_.parent_path());
    keepUnreadableFileAside();
    std::string body = encodePretty(profiles_);
    struct stat written {};
    replaceAtomically(file_, body, written);
    known_ = stampOf(written);
    setProblem(std::nullopt);
  } catch (const std::exception& e) {
    setProblem(Text::tr("Your profiles could not be saved.").toStdString());
    log(LogLevel::error, "cannot write " + file_.string() + ": " + e.what());
  }
}

// Reads the file into the list; on failure keeps the list, marks the file to
// be set aside and says so.
bool ProfileStore::read(const char* when) {
  known_ = stampOf(file_);
  try {
    auto decoded = TovikJSON::decode<std::vector<Profile>>(readFile(file_));
    unreadable_ = false;
    setProfiles(std::move(decoded));
    return true;
  } catch (const std::exception& e) {
    unreadable_ = true;
    setProblem(Text::tr("Your profiles could not be read.").toStdString());
    log(LogLevel::error, when + file_.string() + ": " + e.what());
    return false;
  }
}

void ProfileStore::change(const std::function<void(std::vector<Profile>&)>& edit) {
  readAgainIfChangedElsewhere();
  auto list = profiles_;
  edit(list);
  setProfiles(std::move(list));
}

// The list is replaced by what another writer left, so that this store's
// change applies to it instead of wiping it out.
void ProfileStore::readAgainIfChangedElsewhere() {
  auto now = stampOf(file_);
  if (!now || now == known_) return;
  read("cannot read again ");
}

void ProfileStore::keepUnreadableFileAside() {
  if (!unreadable_) return;
  struct stat st {};
  if (::lstat(file_.c_str(), &st) != 0) {
    if (errno != ENOENT) throw systemError("stat " + file_.string());
    unreadable_ = false;
    return;
  }
  const std::string base = file_.string() + ".unreadable-" + timestamp();
  for (int attempt = 0;; ++attempt) {
    std::string aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
    if (::renameat2(AT_FDCWD, file_.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      log(LogLevel::error, "kept the unreadable " + file_.string() + " as " + aside);
      unreadable_ = false;
      return;
    }
    if (errno != EEXIST || attempt >= 100) throw systemError("set aside " + file_.string());
  }
}

void ProfileStore::forget(const PasswordStore& store, const UUID& id, const char* what) {
  std::weak_ptr<ProfileStore*> self = self_;
  std::string thing = what;
  store.remove(id, [self, thing](Outcome<void> outcome) {
    auto alive = self.lock();
    if (!alive || outcome.hasValue()) return;
    try {
      std::move(outcome).value();
    } catch (const std::exception& e) {
      (*alive)->log(LogLevel::error, "cannot delete the " + thing + ": " + e.what());
    }
  });
}

std::optional<ProfileStore::Stamp> ProfileStore::stampOf(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return stampOf(st);
}

ProfileStore::Stamp ProfileStore::stampOf(const struct stat& st) {
  return Stamp{st.st_dev, st.st_ino, st.st_size,
               static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec};
}

void ProfileStore::log(LogLevel level, const std::string& line) const {
  if (logger_) logger_(level, line);
}

int ProfileStore::addObserver(Observer observer) { return observers_.add(std::move(observer)); }

void ProfileStore::removeObserver(int id) { observers_.remove(id); }

void ProfileStore::notify(Change change) { observers_.notify(change); }

}  // namespace tovik
