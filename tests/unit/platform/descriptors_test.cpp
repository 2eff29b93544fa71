// Marking close-on-exec the descriptors that calls inside a watch open.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <vector>

#include "platform/descriptors.hpp"

namespace vey::Descriptors {
namespace {

bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

std::array<int, 2> unmarked_pair() {
  std::array<int, 2> fds{-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds.data()), 0);
  return fds;
}

TEST(Descriptors, MarksWhatCallsInsideTheWatchOpen) {
  Shared_watch watch;
  const auto before = unmarked_pair();
  const int low = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const auto [opened, reused] = watch.run([&] {
    const auto pair = unmarked_pair();
    // A number freed and taken again inside the watch is a new descriptor.
    ::close(low);
    const int again = ::open("/dev/null", O_RDONLY);
    EXPECT_EQ(again, low);
    return std::pair{pair, again};
  });
  EXPECT_TRUE(close_on_exec(opened[0]) && close_on_exec(opened[1]) && close_on_exec(reused));
  // What was open before, or opens after, is left as it is.
  EXPECT_FALSE(close_on_exec(before[0]) || close_on_exec(before[1]));
  const auto after = unmarked_pair();
  EXPECT_FALSE(close_on_exec(after[0]) || close_on_exec(after[1]));
  for (int fd : {before[0], before[1], opened[0], opened[1], reused, after[0], after[1]}) ::close(fd);
}

// Calls from many threads at once share watches, a new one opening beside
// one that still marks; every descriptor they open is marked once the calls
// have left, and a pair that no call opened stays as it is. Only a call that
// marks waits for the marking: the rest return with their own call.
TEST(Descriptors, ConcurrentCallsHaveTheirDescriptorsMarked) {
  Shared_watch watch;
  const auto outside = unmarked_pair();
  constexpr int kThreads = 16;
  constexpr int kCalls = 50;
  std::vector<std::vector<std::array<int, 2>>> opened(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) opened[t].push_back(watch.run([] { return unmarked_pair(); }));
    });
  }
  for (auto& t : threads) t.join();
  int unmarked = 0;
  for (const auto& pairs : opened)
    for (const auto& pair : pairs) {
      if (!close_on_exec(pair[0]) || !close_on_exec(pair[1])) ++unmarked;
      ::close(pair[0]);
      ::close(pair[1]);
    }
  EXPECT_EQ(unmarked, 0);
  EXPECT_FALSE(close_on_exec(outside[0]) || close_on_exec(outside[1]));
  ::close(outside[0]);
  ::close(outside[1]);
}

}  // namespace
}  // namespace vey::Descriptors
