#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/unique_fd.hpp"

namespace {

using qm::UniqueFd;

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Both ends of a fresh pipe; the test closes what the owner does not.
struct PipeEnds {
  int read = -1;
  int write = -1;
  PipeEnds() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read = fds[0];
    write = fds[1];
  }
};

TEST(UniqueFd, ClosesWhatItHoldsOnceAndOnlyThat) {
  PipeEnds a;
  PipeEnds b;
  {
    UniqueFd owner(a.read);
    EXPECT_TRUE(owner.valid());
    // Holding another descriptor closes the first at once.
    owner.reset(b.read);
    EXPECT_FALSE(is_open(a.read));
    EXPECT_TRUE(is_open(b.read));
    // A moved-from owner holds nothing and closes nothing.
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner.valid());
    EXPECT_EQ(moved.get(), b.read);
    // Move-assigning over an owner closes what it held before.
    UniqueFd target(a.write);
    target = std::move(moved);
    EXPECT_FALSE(is_open(a.write));
    EXPECT_EQ(target.get(), b.read);
    // Given up, the descriptor outlives the owner.
    EXPECT_EQ(target.release(), b.read);
    EXPECT_FALSE(target);
  }
  EXPECT_TRUE(is_open(b.read));
  ::close(b.read);
  { UniqueFd owner(b.write); }
  EXPECT_FALSE(is_open(b.write));
}

TEST(UniqueFd, CheckedCloseReportsCloseErrorAndLetsGo) {
  PipeEnds ends;
  UniqueFd owner(ends.read);
  EXPECT_EQ(owner.close_checked(), 0);
  EXPECT_FALSE(owner.valid());
  EXPECT_FALSE(is_open(ends.read));
  // Nothing held: nothing to close, and no error.
  EXPECT_EQ(owner.close_checked(), 0);
  // A descriptor closed behind the owner's back: close's own error comes
  // back instead of being lost. A high number, which no other open of this
  // process takes meanwhile.
  UniqueFd stale(::fcntl(ends.write, F_DUPFD_CLOEXEC, 1000));
  ASSERT_GE(stale.get(), 1000);
  ::close(stale.get());
  EXPECT_EQ(stale.close_checked(), EBADF);
  ::close(ends.write);
}

}  // namespace
