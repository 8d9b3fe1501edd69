// Reading and writing resolv.conf itself. A write replaces the file through a
// temporary file and rename, keeping its mode and owner; where the file is a
// mount point (a bind mount inside `ip netns exec` and in containers, where
// rename fails with EBUSY) or a symbolic link, it is rewritten in place.
// Callers hold the registry's lock around read, change and write.
#pragma once

#include <filesystem>
#include <string>

namespace tovik {

class ResolvConfFile {
 public:
  explicit ResolvConfFile(std::filesystem::path path) : path_(std::move(path)) {}

  // The file's text; a missing file reads as empty. Fails with NetworkError "open".
  std::string read() const;
  // Fails with NetworkError "save"; the file is then as it was, except where an
  // in-place rewrite failed half-way.
  void write(const std::string& text) const;

  const std::filesystem::path& path() const { return path_; }

 private:
  void writeInPlace(const std::string& text) const;

  std::filesystem::path path_;
};

}  // namespace tovik
