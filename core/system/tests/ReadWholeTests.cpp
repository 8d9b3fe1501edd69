// Reading a descriptor to its end: every byte across many reads, the cap
// refusing (never cutting) a larger file, and a failing read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "core/system/ReadWhole.hpp"

namespace tovik {
namespace {

// An anonymous file holding `bytes`, its offset at `from`.
int fileHolding(const std::string& bytes, off_t from = 0) {
  // The file lives in memory only and goes with its last descriptor, so there is no path to clean
  // up.
  int fd = ::memfd_create("tovik-read-whole", MFD_CLOEXEC);
  if (fd < 0) return -1;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) return -1;
  ::lseek(fd, from, SEEK_SET);
  return fd;
}

// The i / 251 term shifts the pattern as it goes. With i * 7 alone the bytes would repeat every
// 256, and a lost or swapped 64 KiB buffer would go unseen; here index 0 holds 0 and index 256
// holds 1 (1792 + 1, cut to a byte).
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

TEST(ReadWhole, ReadsEveryByteUpToTheLimitAndRefusesMore) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t limit;
    // Whether the whole text is expected back; if not, the refusal must be EFBIG.
    bool read;
  } const cases[] = {
      {"an empty file", 0, kNoReadLimit, true},
      {"an empty file with no room at all", 0, 0, true},
      {"one byte over a limit of nothing", 1, 0, false},
      {"many buffers' worth, no limit", 300'000, kNoReadLimit, true},
      {"exactly the limit", 300'000, 300'000, true},
      {"one byte over the limit", 300'001, 300'000, false},
      {"far over a small limit", 300'000, 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string bytes = patterned(c.size);
    int fd = fileHolding(bytes);
    ASSERT_GE(fd, 0);
    // Cleared so that an EFBIG left by an earlier case cannot pass for this one's.
    errno = 0;
    auto got = readWhole(fd, c.limit);
    // Kept before close, which may set errno itself.
    const int error = errno;
    ::close(fd);
    if (c.read) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, bytes);
    } else {
      EXPECT_FALSE(got.has_value());
      EXPECT_EQ(error, EFBIG);
    }
  }
}

TEST(ReadWhole, StartsWhereTheDescriptorStands) {
  // "header" and its line feed are 7 bytes, so offset 7 stands on the "b" of "body".
  int fd = fileHolding("header\nbody", 7);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readWhole(fd), "body");
  ::close(fd);
}

TEST(ReadWhole, ReadsAStreamUntilItsWriterCloses) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::string bytes = patterned(200'000);  // more than a pipe holds at once
  // Writing needs its own thread, as a full pipe blocks until someone reads. The size is a
  // multiple of 1000, so the last piece stays within the text, and closing the write end is what
  // gives the reader its end.
  std::thread writer([&] {
    for (std::size_t at = 0; at < bytes.size(); at += 1000)
      if (::write(ends[1], bytes.data() + at, 1000) != 1000) break;
    ::close(ends[1]);
  });
  // The limit is the exact size: the last bytes must fit, and the read that finds the end must not
  // count against it.
  auto got = readWhole(ends[0], bytes.size());
  writer.join();
  ::close(ends[0]);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), bytes.size());
  EXPECT_TRUE(*got == bytes);
}

TEST(ReadWhole, AFailingReadGivesNothingAndItsError) {
  // A directory can be opened for reading, but read on it fails with EISDIR: a valid descriptor
  // whose very first read fails.
  int folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  errno = 0;
  EXPECT_FALSE(readWhole(folder).has_value());
  EXPECT_EQ(errno, EISDIR);
  ::close(folder);

  errno = 0;
  EXPECT_FALSE(readWhole(-1).has_value());
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace tovik
