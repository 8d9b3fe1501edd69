#include "TovikVPN/diagnostics/DiagnosticsArchive.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "TovikVPN/diagnostics/DiagnosticCommands.hpp"
#include "TovikVPN/diagnostics/ZipArchive.hpp"
#include "TovikVPN/logs/LogSources.hpp"
#include "core/logging/Redactor.hpp"
#include "core/system/ReadWhole.hpp"

extern char** environ;

namespace tovik {
namespace {

namespace fs = std::filesystem;

struct Text {
  Q_DECLARE_TR_FUNCTIONS(DiagnosticsArchive)
};

constexpr const char* kIP = "/usr/sbin/ip";
constexpr const char* kResolvectl = "/usr/bin/resolvectl";
constexpr const char* kNmcli = "/usr/bin/nmcli";

std::string joined(const std::vector<std::string>& parts, const std::string& separator) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : separator) + part;
  return out;
}

// One source of a file that has several: a heading line, then its text.
std::string section(const std::string& heading, std::string text) {
  if (!text.empty() && text.back() != '\n') text += '\n';
  return "# " + heading + "\n" + text;
}

std::string commandSection(const std::vector<std::string>& argv) {
  return section(joined(argv, " "), runCommand(argv).text);
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

[[noreturn]] void fail(const std::string& what) { throw DiagnosticsError("zip failed: " + what); }

// The archive's file while it is written: a fresh name in the destination's
// folder (so the final rename stays on one file system), removed unless it
// was moved into place.
class PendingFile {
 public:
  explicit PendingFile(const fs::path& destination) {
    fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
    path_ = (folder / ("." + destination.filename().string() + ".XXXXXX")).string();
    fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
    if (fd_ < 0) fail("cannot create a file in " + folder.string() + ": " + std::strerror(errno));
  }
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!placed_) ::unlink(path_.c_str());
  }
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int fd() const noexcept { return fd_; }

  void moveTo(const fs::path& destination) {
    if (::fsync(fd_) != 0) fail(std::string("cannot write the archive: ") + std::strerror(errno));
    int closed = ::close(fd_);
    fd_ = -1;
    if (closed != 0) fail(std::string("cannot write the archive: ") + std::strerror(errno));
    if (::rename(path_.c_str(), destination.c_str()) != 0)
      fail("cannot replace " + destination.string() + ": " + std::strerror(errno));
    placed_ = true;
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool placed_ = false;
};

// A log file whole, when it is a regular file this process may read.
std::optional<std::string> readLog(const fs::path& file, int& error) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    error = errno;
    return std::nullopt;
  }
  struct stat st {};
  std::optional<std::string> bytes;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    bytes = readWhole(fd);
    if (!bytes) error = errno;
  } else {
    error = EINVAL;
  }
  ::close(fd);
  return bytes;
}

// A log file's text for the archive. A line written by anything but a
// LogFile has not been masked, and a secret inside a JSON line is escaped
// where the masking rules look for it plainly: so each line that is a log
// event has its message masked and is written anew (then masked as a whole),
// and each run of other lines is masked as one text, which keeps a key block
// that spans lines together.
std::string redactedLog(std::string_view text, const Redactor& redactor) {
  std::string out, other;
  auto flush = [&] {
    out += redactor.redact(other);
    other.clear();
  };
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const std::string_view ending = end == std::string_view::npos ? "" : "\n";
    std::optional<LogEvent> event;
    try {
      if (!line.empty() && line.front() == '{') event = TovikJSON::decode<LogEvent>(line);
    } catch (const JSONError&) {
    }
    if (!event) {
      other.append(line).append(ending);
      continue;
    }
    flush();
    out += redactor.redact(TovikJSON::encode(event->redacted(redactor)));
    out += ending;
  }
  flush();
  return out;
}

// Copies of one log file's current and rotated files, masked once more,
// and a note naming those that could not be read.
void addLogs(ZipWriter& zip, const std::string& folder, const std::string& source, LogFile& log, bool isHelper,
             const Redactor& redactor, Date now) {
  std::string unreadable;
  auto note = [&](const fs::path& file, int error) {
    unreadable += "could not read " + file.string() + ": " + std::strerror(error) + "\n";
  };
  const auto files = log.existingFiles();
  // A folder that may not be searched hides even that the file exists.
  if (std::find(files.begin(), files.end(), log.url()) == files.end())
    if (auto access = LogAccess::of(log.url()); access.state == LogAccess::State::unreadable)
      note(log.url(), access.errorNumber);
  for (const auto& file : files) {
    int error = 0;
    auto bytes = readLog(file, error);
    if (!bytes) {
      if (error != ENOENT) note(file, error);  // rotated away meanwhile: nothing is missing
      continue;
    }
    zip.addFile(folder + "logs/" + source + "-" + file.filename().string(), redactedLog(*bytes, redactor), now);
  }
  if (unreadable.empty()) return;
  if (isHelper)
    unreadable += "The helper's events are missing: its log is readable by root and the members of the group adm.\n";
  zip.addFile(folder + "logs/" + source + "-unreadable.txt", redactor.redact(unreadable), now);
}

}  // namespace

std::string DiagnosticsError::localizedDescription() const {
  return Text::tr("The file couldn’t be saved.").toStdString();
}

DiagnosticsSetup DiagnosticsSetup::system(const Paths& paths) {
  DiagnosticsSetup setup;
  setup.os = OSInfo::current();
  setup.now = [] { return std::chrono::system_clock::now(); };
  const fs::path resolvConf = paths.resolvConf();
  const std::string enginesFolder = paths.enginesFolder().string() + "/";
  setup.files = {
      {"dns.txt",
       [resolvConf] {
         return commandSection({kResolvectl, "status"}) + "\n" +
                section(resolvConf.string(), readSystemFile(resolvConf));
       }},
      {"proxy.txt", [] { return proxyVariables(currentEnvironment()); }},
      {"vpn-configurations.txt",
       [] {
         return vpnConnections(runCommand({kNmcli, "--terse", "--fields", "TYPE,NAME,DEVICE", "connection", "show"}));
       }},
      {"routes.txt",
       [] {
         return runCommand({kIP, "route", "show", "table", "all"}).text;
       }},
      {"interfaces.txt", [] { return joined(interfaceNames(), " ") + "\n"; }},
      {"system-extensions.txt", [] { return readSystemFile("/proc/modules"); }},
      {"tunnel-interfaces.txt",
       [] {
         std::vector<std::string> outputs;
         for (const auto& name : tunnelInterfaces(interfaceNames()))
           outputs.push_back(runCommand({kIP, "-d", "addr", "show", "dev", name}).text);
         return joined(outputs, "\n");
       },
       false},
      {"other-vpn-clients.txt",
       [enginesFolder] {
         auto clients = otherVPNClients(processCommandPaths(), enginesFolder);
         return clients.empty() ? std::string("none running") : joined(clients, "\n");
       },
       false},
  };
  return setup;
}

std::string diagnosticsFolderName(Date when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  ::localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H%M%S", &local);
  return std::string("Tovik VPN Diagnostics ") + stamp;
}

std::string versionText(const DiagnosticVersions& versions, const OSInfo& os) {
  std::string system = "Linux " + os.kernelRelease;
  if (!os.prettyName.empty()) system += " (" + os.prettyName + ")";
  return joined({"Tovik VPN " + versions.app, "helper " + versions.helper.value_or("unavailable"),
                 "engine " + versions.engine.value_or("unavailable"), system, "hardware " + os.hardwareModel},
                "\n");
}

void exportDiagnostics(const fs::path& destination, const DiagnosticVersions& versions, LogFile& app, LogFile& helper,
                       const DiagnosticsSetup& setup) {
  const Redactor& redactor = Redactor::defaultRedactor();
  const Date now = setup.now ? setup.now() : std::chrono::system_clock::now();
  const std::string folder = diagnosticsFolderName(now) + "/";
  PendingFile pending(destination);
  try {
    ZipWriter zip(pending.fd());
    zip.addFolder(folder, now);
    zip.addFile(folder + "versions.txt", redactor.redact(versionText(versions, setup.os)), now);
    for (const auto& file : setup.files) {
      std::string text = file.collect ? file.collect() : std::string();
      if (file.maskMACAddresses) text = maskMACAddresses(text);
      zip.addFile(folder + file.name, redactor.redact(text), now);
    }
    zip.addFolder(folder + "logs/", now);
    addLogs(zip, folder, "app", app, false, redactor, now);
    addLogs(zip, folder, "helper", helper, true, redactor, now);
    zip.finish();

    // What reaches the disk is what was written, entry by entry, every CRC right.
    if (::lseek(pending.fd(), 0, SEEK_SET) != 0)
      fail(std::string("cannot read the archive back: ") + std::strerror(errno));
    auto read = readZip(pending.fd());
    auto same = [](const ZipEntry& a, const ZipEntry& b) {
      return a.name == b.name && a.folder == b.folder && a.size == b.size;
    };
    if (!std::equal(read.begin(), read.end(), zip.entries().begin(), zip.entries().end(), same))
      fail("the archive does not read back as it was written");
  } catch (const ZipError& e) {
    fail(e.what());
  }
  pending.moveTo(destination);
}

}  // namespace tovik
