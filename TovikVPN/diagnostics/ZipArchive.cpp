#include "TovikVPN/diagnostics/ZipArchive.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace tovik {
namespace {

std::string problem(::archive* a, const std::string& what) {
  const char* text = archive_error_string(a);
  return what + ": " + (text ? text : "unknown error");
}

struct EntryFree {
  void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

}  // namespace

ZipWriter::ZipWriter(int fd) : archive_(archive_write_new()) {
  if (!archive_) throw ZipError("out of memory");
  if (archive_write_set_format_zip(archive_) != ARCHIVE_OK ||
      archive_write_set_options(archive_, "zip:compression=deflate") != ARCHIVE_OK) {
    auto message = problem(archive_, "cannot set up the zip format");
    archive_write_free(archive_);
    throw ZipError(message);
  }
  // Unpadded: the file ends with the archive's last byte.
  archive_write_set_bytes_in_last_block(archive_, 1);
  if (archive_write_open_fd(archive_, fd) != ARCHIVE_OK) {
    auto message = problem(archive_, "cannot start the archive");
    archive_write_free(archive_);
    throw ZipError(message);
  }
}

ZipWriter::~ZipWriter() {
  // An archive that was not finished is abandoned: its file is the caller's
  // to remove.
  archive_write_fail(archive_);
  archive_write_free(archive_);
}

void ZipWriter::addFolder(const std::string& name, Date modified) { add(name, true, {}, modified); }

void ZipWriter::addFile(const std::string& name, std::string_view contents, Date modified) {
  add(name, false, contents, modified);
}

void ZipWriter::add(const std::string& name, bool folder, std::string_view contents, Date modified) {
  const std::size_t size = contents.size();
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  if (!entry) throw ZipError("out of memory");
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), folder ? AE_IFDIR : AE_IFREG);
  archive_entry_set_perm(entry.get(), folder ? 0755 : 0644);
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(contents.size()));
  archive_entry_set_mtime(entry.get(), std::chrono::system_clock::to_time_t(modified), 0);
  if (archive_write_header(archive_, entry.get()) != ARCHIVE_OK)
    throw ZipError(problem(archive_, "cannot add " + name));
  while (!contents.empty()) {
    la_ssize_t n = archive_write_data(archive_, contents.data(), contents.size());
    if (n <= 0) throw ZipError(problem(archive_, "cannot write " + name));
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  if (archive_write_finish_entry(archive_) != ARCHIVE_OK) throw ZipError(problem(archive_, "cannot write " + name));
  written_.push_back(ZipEntry{name, folder, {}, size});
}

void ZipWriter::finish() {
  if (archive_write_close(archive_) != ARCHIVE_OK) throw ZipError(problem(archive_, "cannot finish the archive"));
}

std::vector<ZipEntry> readZip(int fd) {
  std::unique_ptr<::archive, int (*)(::archive*)> reader(archive_read_new(), archive_read_free);
  if (!reader) throw ZipError("out of memory");
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_fd(reader.get(), fd, 65536) != ARCHIVE_OK)
    throw ZipError(problem(reader.get(), "cannot open the archive"));
  std::vector<ZipEntry> entries;
  for (;;) {
    archive_entry* header = nullptr;
    int status = archive_read_next_header(reader.get(), &header);
    if (status == ARCHIVE_EOF) break;
    if (status != ARCHIVE_OK) throw ZipError(problem(reader.get(), "cannot read the archive"));
    ZipEntry entry;
    const char* name = archive_entry_pathname_utf8(header);
    entry.name = name ? name : "";
    entry.folder = archive_entry_filetype(header) == AE_IFDIR;
    char buffer[65536];
    for (;;) {
      la_ssize_t n = archive_read_data(reader.get(), buffer, sizeof buffer);
      if (n == 0) break;
      if (n < 0) throw ZipError(problem(reader.get(), "cannot read " + entry.name));
      entry.contents.append(buffer, static_cast<std::size_t>(n));
    }
    entry.size = entry.contents.size();
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::vector<ZipEntry> readZip(const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) throw ZipError("cannot open " + file.string() + ": " + std::strerror(errno));
  try {
    auto entries = readZip(fd);
    ::close(fd);
    return entries;
  } catch (...) {
    ::close(fd);
    throw;
  }
}

}  // namespace tovik
