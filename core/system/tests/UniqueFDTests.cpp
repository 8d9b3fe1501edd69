// The descriptor holder: each descriptor closed exactly once, by whoever
// holds it last, and never by one that gave it up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "core/system/UniqueFD.hpp"

namespace tovik {
namespace {

// F_GETFD only asks about the descriptor and changes nothing; any error but EBADF still counts as
// open.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int anOpenDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFDTest, ClosesWhatItHoldsWhenItGoes) {
  const int fd = anOpenDescriptor();
  ASSERT_GE(fd, 0);
  {
    UniqueFD held(fd);
    EXPECT_TRUE(held);
    EXPECT_EQ(held.get(), fd);
  }
  // The kernel may hand a closed number out again, so nothing is opened between the close and this
  // check.
  EXPECT_FALSE(isOpen(fd));
}

TEST(UniqueFDTest, AMoveHandsTheDescriptorOnAndAssignmentClosesTheOldOne) {
  const int first = anOpenDescriptor();
  const int second = anOpenDescriptor();
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  UniqueFD a(first);
  UniqueFD b(std::move(a));
  // The move released it, so only b is left to close the descriptor.
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), first);

  UniqueFD c(second);
  c = std::move(b);
  // Assignment resets c to the descriptor released by b, and reset closes the old one before
  // taking the new.
  EXPECT_FALSE(isOpen(second)) << "the descriptor it held before";
  EXPECT_TRUE(isOpen(first));
  EXPECT_EQ(c.get(), first);

  // Named through a reference, because compilers may warn about a plain move of c onto itself.
  auto& self = c;
  c = std::move(self);
  EXPECT_TRUE(isOpen(first)) << "a move onto itself keeps the descriptor";
  EXPECT_EQ(c.get(), first);
}

TEST(UniqueFDTest, ReleaseGivesUpWithoutClosingAndResetCloses) {
  const int fd = anOpenDescriptor();
  ASSERT_GE(fd, 0);
  UniqueFD held(fd);
  EXPECT_EQ(held.release(), fd);
  EXPECT_FALSE(held);
  EXPECT_TRUE(isOpen(fd));

  // After release nobody owns the open descriptor, so the holder takes it back and the empty reset
  // closes it.
  held.reset(fd);
  held.reset();
  EXPECT_FALSE(isOpen(fd));
  EXPECT_FALSE(held);
}

TEST(UniqueFDTest, AnEmptyHolderClosesNothing) {
  UniqueFD empty;
  EXPECT_FALSE(empty);
  EXPECT_EQ(empty.get(), -1);
  // The -1 of a failed open counts as empty, so the destructor makes no close call for it.
  UniqueFD failed(-1);
  EXPECT_FALSE(failed);
}

}  // namespace
}  // namespace tovik
