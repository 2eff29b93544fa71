// Watching which descriptors a call opens, and marking them close-on-exec.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/descriptors.hpp"

namespace vey::Descriptors {
namespace {

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Descriptors, MarksWhatOpenedMeanwhileWithoutTheMark) {
  for (const scope what : {scope::Lowest_free, scope::Whole_table}) {
    int kept[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, kept), 0);
    Watch watch(what);
    int opened[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, opened), 0);
    const int marked_already = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(watch.mark_opened(), 2u);
    EXPECT_TRUE(close_on_exec(opened[0]) && close_on_exec(opened[1]));
    // What was open before the watch is left as it was.
    EXPECT_FALSE(close_on_exec(kept[0]) || close_on_exec(kept[1]));
    for (int fd : {kept[0], kept[1], opened[0], opened[1], marked_already}) ::close(fd);
  }
}

// A descriptor opened at a number that another was freed from meanwhile is
// seen over the whole table only; a caller learns it from the count.
TEST(Descriptors, LowestFreeMissesANumberFreedMeanwhile) {
  const int low = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(low, 0);
  for (const scope what : {scope::Lowest_free, scope::Whole_table}) {
    const int freed = ::fcntl(low, F_DUPFD_CLOEXEC, 0);
    Watch watch(what);
    ::close(freed);
    const int opened = ::open("/dev/null", O_RDONLY);
    ASSERT_EQ(opened, freed);
    EXPECT_EQ(watch.mark_opened(), what == scope::Whole_table ? 1u : 0u);
    EXPECT_EQ(close_on_exec(opened), what == scope::Whole_table);
    ::close(opened);
  }
  ::close(low);
}

}  // namespace
}  // namespace vey::Descriptors
