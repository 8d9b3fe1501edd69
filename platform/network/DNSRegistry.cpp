/*
 * Stores one JSON file per link in a private folder, next to a lock file that serialises writers
 * across processes. Writing goes through prepare(), which makes the folder and throws if it is not
 * private; reading makes the same check but answers with nothing. put() renames a finished
 * temporary file into place, so a reader without the lock sees the old entry or the new one whole.
 * Neither put() nor erase() takes the lock, so a caller whose reads and writes belong together
 * holds lock() across them.
 */
#include "platform/network/DNSRegistry.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/json/TovikJSON.hpp"
#include "core/model/Enumeration.hpp"
#include "core/system/ReadWhole.hpp"
#include "core/system/WriteAll.hpp"
#include "platform/network/NetworkError.hpp"
#include "platform/network/NetworkValues.hpp"

namespace tovik {

template <>
struct EnumTable<DNSBackendKind> {
  static constexpr std::string_view name = "DNSBackendKind";
  static constexpr std::array<std::pair<DNSBackendKind, std::string_view>, 2> cases{{
      {DNSBackendKind::resolved, "systemd-resolved"},
      {DNSBackendKind::resolvConf, "resolv.conf"},
  }};
};

namespace fs = std::filesystem;

namespace {

std::string systemError(const std::string& what, int error) { return what + ": " + std::strerror(error); }

// The folder holds what restore will take out of the system's DNS, so it must
// be ours alone: a real folder (no symbolic link), owned by us, closed to others.
bool isPrivateFolder(const fs::path& folder) {
  // lstat looks at a symbolic link itself, which then fails S_ISDIR; stat would follow it to its
  // target. The mask covers group and others: 0700 passes, 0750 leaves 050 and fails.
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

}  // namespace

void to_json(Json& j, const ResolvConfEdit& edit) {
  j = Json::object();
  js::put(j, "nameserverLines", edit.nameserverLines);
  js::put(j, "searchLine", edit.searchLine);
  js::put(j, "replacedSearchLine", edit.replacedSearchLine);
}

void from_json(const Json& j, ResolvConfEdit& edit) {
  edit.nameserverLines = js::required<std::vector<std::string>>(j, "nameserverLines");
  // Both search fields may be missing: an edit made without search domains has neither, and one
  // that added its line has no replaced line.
  edit.searchLine = js::optional<std::string>(j, "searchLine");
  edit.replacedSearchLine = js::optional<std::string>(j, "replacedSearchLine");
}

// The LinkDNS fields lie flat beside "backend" and "edit", so the keys here and in the reader
// below must change together.
void to_json(Json& j, const RegistryEntry& entry) {
  j = Json::object();
  js::put(j, "link", entry.dns.link);
  js::put(j, "servers", entry.dns.servers);
  js::put(j, "searchDomains", entry.dns.searchDomains);
  js::put(j, "routingDomains", entry.dns.routingDomains);
  js::put(j, "allNames", entry.dns.allNames);
  js::put(j, "backend", entry.backend);
  js::put(j, "edit", entry.edit);
}

void from_json(const Json& j, RegistryEntry& entry) {
  entry.dns.link = js::required<std::string>(j, "link");
  entry.dns.servers = js::required<std::vector<std::string>>(j, "servers");
  entry.dns.searchDomains = js::required<std::vector<std::string>>(j, "searchDomains");
  entry.dns.routingDomains = js::required<std::vector<std::string>>(j, "routingDomains");
  entry.dns.allNames = js::required<bool>(j, "allNames");
  entry.backend = js::required<DNSBackendKind>(j, "backend");
  entry.edit = js::optional<ResolvConfEdit>(j, "edit");
}

// A moved-from lock holds -1, so the descriptor is closed once, by its last owner.
DNSRegistry::Lock::~Lock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the flock
}

void DNSRegistry::prepare() const {
  std::error_code ignored;
  // A failure here needs no report of its own: the mkdir below then fails too and gives the
  // reason.
  fs::create_directories(folder_.parent_path(), ignored);
  if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST)
    throw NetworkError::preferences("lock", systemError("cannot make " + folder_.string(), errno));
  // EEXIST passed above for whatever bears that name, so the check runs on an existing folder as
  // well as on a new one.
  if (!isPrivateFolder(folder_))
    throw NetworkError::preferences("lock", folder_.string() + " is not a private folder of the helper");
}

DNSRegistry::Lock DNSRegistry::lock() const {
  prepare();
  const fs::path path = folder_ / "lock";
  // O_CLOEXEC matters for the lock too: a program that inherited the descriptor would keep the
  // flock held after we close ours.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw NetworkError::preferences("lock", systemError("cannot open " + path.string(), errno));
  // Owns the descriptor before the wait, so the throw in the loop closes it.
  Lock held(fd);
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal may interrupt the wait; only other errors end it.
    if (errno != EINTR) throw NetworkError::preferences("lock", systemError("cannot lock " + path.string(), errno));
  }
  return held;
}

fs::path DNSRegistry::entryPath(const std::string& link) const {
  // The name becomes part of a path, so it is checked first: "../x" would lead out of the folder.
  netvalues::requireInterfaceName(link);
  return folder_ / (link + ".json");
}

std::vector<RegistryEntry> DNSRegistry::entries() const {
  std::vector<RegistryEntry> out;
  if (!isPrivateFolder(folder_)) return out;
  std::error_code error;
  for (const auto& item : fs::directory_iterator(folder_, error)) {
    const fs::path& path = item.path();
    // Passes over the lock file and what put() left unfinished: ".eth0.Ab12Cd" has the extension
    // ".Ab12Cd". A link name may hold dots itself, as "eth0.100.json" gives "eth0.100".
    if (path.extension() != ".json" || !netvalues::isInterfaceName(path.stem().string())) continue;
    if (auto entry = find(path.stem().string())) out.push_back(std::move(*entry));
  }
  // Directory order is arbitrary; sorting by bytes makes it stable, with "eth10" before "eth2".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.dns.link < b.dns.link; });
  return out;
}

std::optional<RegistryEntry> DNSRegistry::find(const std::string& link) const {
  // A bad name is answered with nothing here, before entryPath() could throw for it.
  if (!netvalues::isInterfaceName(link) || !isPrivateFolder(folder_)) return std::nullopt;
  const int fd = ::open(entryPath(link).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  auto text = readWhole(fd);
  ::close(fd);
  if (!text) return std::nullopt;
  try {
    auto entry = TovikJSON::decode<RegistryEntry>(*text);
    // The file name and the link inside must agree, so a file copied to another link's name is not
    // taken for that link's entry.
    if (entry.dns.link != link) return std::nullopt;
    return entry;
  } catch (const JSONError&) {
    return std::nullopt;
  }
}

void DNSRegistry::put(const RegistryEntry& entry) const {
  const fs::path path = entryPath(entry.dns.link);
  prepare();
  // In the same folder as the entry, since rename is atomic only within one file system.
  std::string temp = (folder_ / ("." + entry.dns.link + ".XXXXXX")).string();
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw NetworkError::preferences("save", systemError("cannot write " + path.string(), errno));
  const std::string text = TovikJSON::encode(entry) + "\n";
  // Synced before the rename, so that after a crash the entry's name does not stand for data that
  // never reached the disk.
  const bool written = writeAll(fd, text) == text.size() && ::fsync(fd) == 0;
  // Saved now because close may change errno.
  const int error = errno;
  ::close(fd);
  if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
    // A failed write reports the saved error, a failed rename the current one, read before unlink
    // can replace it.
    const int cause = written ? errno : error;
    ::unlink(temp.c_str());
    throw NetworkError::preferences("save", systemError("cannot write " + path.string(), cause));
  }
}

void DNSRegistry::erase(const std::string& link) const {
  if (!netvalues::isInterfaceName(link)) return;
  ::unlink(entryPath(link).c_str());
}

}  // namespace tovik
