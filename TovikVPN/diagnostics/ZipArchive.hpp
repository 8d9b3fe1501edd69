// Zip files through libarchive: a writer that streams entries into an open
// file, and a reader that reads every entry back whole (checking each
// entry's CRC as it goes), which is how a written archive is checked before
// it is put in place. Failures are ZipError with libarchive's own words.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/TovikJSON.hpp"

struct archive;

namespace tovik {

class ZipError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ZipEntry {
  std::string name;  // "folder/" for a folder
  bool folder = false;
  std::string contents;  // what was read; the writer's list keeps only the size
  std::size_t size = 0;

  friend bool operator==(const ZipEntry&, const ZipEntry&) = default;
};

class ZipWriter {
 public:
  // Writes into `fd`, which stays open and stays the caller's.
  explicit ZipWriter(int fd);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A folder entry; `name` ends in "/".
  void addFolder(const std::string& name, Date modified);
  void addFile(const std::string& name, std::string_view contents, Date modified);
  // Writes the central directory. Nothing may be added afterwards.
  void finish();

  // The entries written so far, without their contents.
  const std::vector<ZipEntry>& entries() const noexcept { return written_; }

 private:
  void add(const std::string& name, bool folder, std::string_view contents, Date modified);

  ::archive* archive_ = nullptr;
  std::vector<ZipEntry> written_;
};

// Every entry of the zip file that `fd` reads from its current offset, in
// order.
std::vector<ZipEntry> readZip(int fd);
std::vector<ZipEntry> readZip(const std::filesystem::path& file);

}  // namespace tovik
