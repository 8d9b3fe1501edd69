// The run folder and the management socket in it.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "TovikVPNHelper/openvpn/OpenVPNSupervisor.hpp"

namespace tovik {

OpenVPNSupervisor::SetupError::SetupError(Kind kind, std::string path, std::int32_t errorNumber,
                                          const std::string& text)
    : TunnelProcessError(text), kind_(kind), path_(std::move(path)), errorNumber_(errorNumber) {}

OpenVPNSupervisor::SetupError OpenVPNSupervisor::SetupError::unsafeRunDirectory(const std::filesystem::path& path) {
  return {Kind::unsafeRunDirectory, path.string(), 0, path.string() + " is not a directory of the helper's own"};
}

OpenVPNSupervisor::SetupError OpenVPNSupervisor::SetupError::socket(const std::filesystem::path& path,
                                                                    std::int32_t errorNumber) {
  return {Kind::socket, path.string(), errorNumber,
          "cannot listen on " + path.string() + ": " + std::strerror(errorNumber)};
}

void OpenVPNSupervisor::prepareRunDirectory(const std::filesystem::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw SetupError::unsafeRunDirectory(folder);
  // Through one descriptor from here on, so the folder checked is the folder
  // cleaned; a symbolic link or a file in its place is refused.
  UniqueFD descriptor(::open(folder.c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC));
  if (!descriptor) throw SetupError::unsafeRunDirectory(folder);
  struct stat status {};
  if (::fstat(descriptor.get(), &status) != 0 || status.st_uid != ::geteuid() || ::fchmod(descriptor.get(), 0700) != 0)
    throw SetupError::unsafeRunDirectory(folder);
  for (const char* name : {managementSocketName, dnsFileName, dnsTemporaryFileName})
    (void)::unlinkat(descriptor.get(), name, 0);
}

UniqueFD OpenVPNSupervisor::listenManagementSocket(const std::filesystem::path& path) {
  UniqueFD listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) throw SetupError::socket(path, errno);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // One byte stays for the terminating NUL; a NUL inside would name another path.
  if (text.size() >= sizeof(address.sun_path)) throw SetupError::socket(path, ENAMETOOLONG);
  if (text.find('\0') != std::string::npos) throw SetupError::socket(path, EINVAL);
  std::memcpy(address.sun_path, text.data(), text.size());
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener.get(), 1) != 0)
    throw SetupError::socket(path, errno);
  return listener;
}

}  // namespace tovik
