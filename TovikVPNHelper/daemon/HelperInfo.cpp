/*
 * Turns the bundle's Info.json into a HelperInfo, or into one with an empty dictionary and a
 * stated problem. The checks run on the opened descriptor and come before the parsing, so bytes of
 * a refused file are never parsed. Later lookups need no error path of their own, as a refused
 * file just has no keys.
 */
#include "TovikVPNHelper/daemon/HelperInfo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/system/ReadWhole.hpp"
#include "core/system/UniqueFD.hpp"

namespace tovik {

namespace fs = std::filesystem;

namespace {

// The file is small; anything bigger is not ours.
constexpr std::size_t kMaxInfoBytes = 1 << 20;

}  // namespace

// Gives an empty path when the link cannot be read, which load() reports as a problem.
fs::path HelperInfo::bundleOfRunningProgram() {
  std::error_code ec;
  auto executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return executable.parent_path().parent_path();
}

HelperInfo HelperInfo::load(const fs::path& bundle) {
  const fs::path path = bundle / "share" / "Info.json";
  auto refused = [&](const std::string& why) { return HelperInfo(bundle, Json::object(), path.string() + " " + why); };
  // An empty bundle would make the path relative, and share/Info.json would be looked up in the
  // current folder.
  if (bundle.empty()) return HelperInfo(bundle, Json::object(), "the helper cannot find its own bundle");

  UniqueFD share(::open((bundle / "share").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // O_NONBLOCK keeps a FIFO of this name from blocking the open before the file type is checked.
  // When the folder did not open, errno still tells why.
  UniqueFD file(share ? ::openat(share.get(), "Info.json", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
  if (!file) return refused(std::string("cannot be opened: ") + std::strerror(errno));
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return refused("is not a regular file");
  // Mode 0644 passes, while 0664 and 0646 are refused.
  if (info.st_uid != 0 || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return refused("is not root's or others may write it");
  if (static_cast<std::size_t>(info.st_size) > kMaxInfoBytes) return refused("is too large");

  // The limit is given again because the file may have grown since fstat.
  const auto text = readWhole(file.get(), kMaxInfoBytes);
  if (!text && errno == EFBIG) return refused("is too large");
  if (!text) return refused(std::string("cannot be read: ") + std::strerror(errno));
  try {
    Json dictionary = TovikJSON::parse(*text);
    if (!dictionary.is_object()) return refused("does not hold an object");
    return HelperInfo(bundle, std::move(dictionary), std::nullopt);
  } catch (const JSONError& error) {
    return refused(std::string("does not decode: ") + error.what());
  }
}

std::optional<std::string> HelperInfo::string(const std::string& key) const {
  auto it = dictionary_.find(key);
  if (it == dictionary_.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

CodeSigningRequirement::Bundle HelperInfo::codeBundle() const {
  CodeSigningRequirement::Bundle out{bundle_, string("TovikTeamIdentifier"), {}};
  // Entries that are not strings are left out one by one, and the others are kept.
  if (auto digests = dictionary_.find("TovikCodeDigests"); digests != dictionary_.end() && digests->is_object())
    for (auto it = digests->begin(); it != digests->end(); ++it)
      if (it->is_string()) out.digests.emplace(it.key(), it->get<std::string>());
  return out;
}

}  // namespace tovik
