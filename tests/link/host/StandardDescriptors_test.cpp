// Descriptors moved off the standard three, in a process whose standard input is closed.
#include "link/host/StandardDescriptors.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace Vesk {
namespace test {
namespace {

TEST(StandardDescriptors, AStandardNumberIsMovedAboveAndClosed) {
    int saved = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 10);
    ASSERT_GE(saved, 0);
    close(STDIN_FILENO);
    int fds[2] = {-1, -1};
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fds[0], STDIN_FILENO);  // the lowest free number
    int moved = OffStandard(fds[0]);
    EXPECT_GT(moved, STDERR_FILENO);
    EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFD), -1);  // closed where it was
    EXPECT_NE(fcntl(moved, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(write(fds[1], "x", 1), 1);
    char got = 0;
    EXPECT_EQ(read(moved, &got, 1), 1);
    EXPECT_EQ(OffStandard(fds[1]), fds[1]);  // above already: as it is
    EXPECT_EQ(OffStandard(-1), -1);
    close(moved);
    close(fds[1]);
    dup2(saved, STDIN_FILENO);
    close(saved);
}

}  // namespace
}  // namespace test
}  // namespace Vesk
