// Writing a text whole: across the many writes a pipe takes, and how much
// was written when a write fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <thread>

#include "core/system/ReadWhole.hpp"
#include "core/system/WriteAll.hpp"

namespace tovik {
namespace {

// The i / 241 term keeps bytes 256 apart from being equal, as i * 13 alone would make them, so a
// piece written twice or out of place shows up.
std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 13 + i / 241);
  return bytes;
}

TEST(WriteAll, WritesEveryByteToAFileFromWhereItStands) {
  int fd = ::memfd_create("tovik-write-all", MFD_CLOEXEC);
  ASSERT_GE(fd, 0);
  // This leaves the offset at 5, and the body must go on from there rather than overwrite the
  // head.
  ASSERT_EQ(writeAll(fd, "head:"), 5u);
  const std::string body = patterned(300'000);
  EXPECT_EQ(writeAll(fd, body), body.size());
  // The loop is never entered for an empty text, so 0 here means that everything was written.
  EXPECT_EQ(writeAll(fd, ""), 0u);
  ::lseek(fd, 0, SEEK_SET);
  // The rewind above is needed because readWhole starts where the descriptor stands, which is the
  // end after writing.
  EXPECT_TRUE(readWhole(fd) == "head:" + body);
  ::close(fd);
}

TEST(WriteAll, KeepsWritingWhileAReaderEmptiesAPipe) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::string bytes = patterned(500'000);  // several times what a pipe holds
  std::optional<std::string> got;
  // The reader must run alongside, as write blocks once the pipe is full. It returns only after
  // the write end is closed below.
  std::thread reader([&] { got = readWhole(ends[0]); });
  EXPECT_EQ(writeAll(ends[1], bytes), bytes.size());
  ::close(ends[1]);
  // The reader thread assigns got, so it may be looked at only after this join.
  reader.join();
  ::close(ends[0]);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got == bytes);
}

TEST(WriteAll, AFailingWriteSaysHowMuchWentAndWhy) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  // The pipe's capacity is asked for, not assumed. If it is 65,536, the text is 69,632 bytes: the
  // first write takes 65,536 and the next fails with EAGAIN, where a blocking pipe would wait for
  // ever.
  const long room = ::fcntl(ends[1], F_GETPIPE_SZ);
  ASSERT_GT(room, 0);
  errno = 0;
  EXPECT_EQ(writeAll(ends[1], patterned(static_cast<std::size_t>(room) + 4096)), static_cast<std::size_t>(room))
      << "a full pipe with nobody reading takes what it holds";
  EXPECT_EQ(errno, EAGAIN);
  ::close(ends[0]);
  ::close(ends[1]);

  errno = 0;
  // With no valid descriptor the first write fails, so the count is 0 and errno tells this from an
  // empty text.
  EXPECT_EQ(writeAll(-1, "lost"), 0u);
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace tovik
