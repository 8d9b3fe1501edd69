/*
 * Gives the importer a callback that turns a relative path into the file's bytes, or into nothing
 * as soon as a check fails. The path is cut into steps, and each directory is opened from the one
 * before it. The last step is examined both before and after it is opened.
 */
#include "core/openvpn/OpenVPNConfigLoader.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <optional>
#include <vector>

#include "core/system/ReadWhole.hpp"
#include "core/system/UniqueFD.hpp"
#include "core/text/Split.hpp"

namespace tovik {

namespace {

std::optional<std::string> readBelow(const std::string& folder, const std::string& path, std::size_t cap) {
  if (path.empty() || path[0] == '/') return std::nullopt;
  std::vector<std::string> steps;
  bool climbs = false;
  // Empty and "." steps are dropped, so "keys//./ca.crt" leaves keys and ca.crt; ".." refuses the
  // whole path.
  text::forEachPiece(path, '/', [&](std::string_view step) {
    if (step == "..") return !(climbs = true);
    if (!step.empty() && step != ".") steps.emplace_back(step);
    return true;
  });
  if (climbs || steps.empty()) return std::nullopt;

  UniqueFD dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::nullopt;
  for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
    UniqueFD next(::openat(dir.get(), steps[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return std::nullopt;
    dir = std::move(next);
  }

  // Look before opening, so that a device or FIFO is never opened at all;
  // then check that the opened file is the one looked at.
  struct stat before {};
  if (::fstatat(dir.get(), steps.back().c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode))
    return std::nullopt;
  // Should a FIFO take the file's place after the look above, O_NONBLOCK keeps this open from
  // waiting for a writer, and the fstat below then refuses it.
  UniqueFD file(::openat(dir.get(), steps.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!file) return std::nullopt;
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino)
    return std::nullopt;
  if (opened.st_size < 0 || static_cast<std::size_t>(opened.st_size) > cap) return std::nullopt;
  return readWhole(file.get(), cap);  // none also when it grew while being read
}

}  // namespace

OpenVPNConfig::LoadFile OpenVPNConfigLoader::forFolder(std::string folder, std::size_t maximumSize) {
  // The folder is captured by value, so the callback may outlive the caller's string.
  return [folder = std::move(folder), maximumSize](const std::string& path) {
    return readBelow(folder, path, maximumSize);
  };
}

}  // namespace tovik
