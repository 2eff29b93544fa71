/*
 * Exercises five small services: digests, UUIDs, random bytes, clocks and logging. Digests are
 * compared with fixed hex strings, while random output can only be checked for shape, length and
 * not repeating. The random tests also look at process behaviour, namely what a forked child draws
 * and which memory mappings go into a core dump. The log tests share one sink, so a fixture
 * detaches it after each of them.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/clock.hpp"
#include "platform/digest.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"
#include "platform/uuid.hpp"

namespace vey {
namespace {

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// Both ends are included: bytes_from(1, 25) gives 25 bytes. The int counter lets `last` be 255
// without wrapping.
std::string bytes_from(int first, int last) {
  std::string s;
  for (int b = first; b <= last; ++b) s.push_back(static_cast<char>(b));
  return s;
}

TEST(Digest, KnownVectors) {
  // 56 bytes long: with the padding byte and the 8-byte length that makes 65, one more than a
  // 64-byte block, so the padding spills into a second block.
  const std::string abc448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  struct Case {
    std::string (*fn)(std::string_view);
    std::string input;
    const char* hex;
  };
  // A million bytes fill exactly 15625 blocks of 64, leaving the padding a block of its own. The
  // row with a NUL passes its length of 2, as the string would otherwise end before its first
  // byte.
  const Case cases[] = {
      {Digest::md5_hex, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {Digest::md5_hex, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {Digest::md5_hex, "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {Digest::md5_hex, "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {Digest::sha1_hex, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {Digest::sha1_hex, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {Digest::sha1_hex, abc448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {Digest::sha256_hex, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {Digest::sha256_hex, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {Digest::sha256_hex, abc448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {Digest::sha256_hex, repeat('a', 1000000),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      // Embedded NUL and high bytes are data like any other.
      {Digest::sha256_hex, std::string("\0\xff", 2),
       "06eb7d6a69ee19e5fbdf749018d3d2abfa04bcbd1365db312eb86dc7169389b8"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.fn(c.input), c.hex) << c.input.substr(0, 60);
}

TEST(Digest, HmacSha256Rfc4231) {
  // 131 bytes exceed SHA-256's 64-byte block, so HMAC must hash this key before using it.
  const std::string big_key = repeat('\xaa', 131);
  struct Case {
    std::string key, data;
    const char* hex;
  };
  const Case cases[] = {
      {repeat('\x0b', 20), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {repeat('\xaa', 20), repeat('\xdd', 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {bytes_from(1, 25), repeat('\xcd', 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {big_key, "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {big_key,
       "This is a test using a larger than block-size key and a larger than block-size data. The key "
       "needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
      {"", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) EXPECT_EQ(Digest::hmac_sha256_hex(c.key, c.data), c.hex) << c.data;
}

// Accepts only the lower-case 36-character form. The size is checked first, which keeps the fixed
// indexes below in range.
bool is_uuid_v4(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 is the version digit. Index 19 carries the variant, whose top two bits must be 10, so
  // only 8, 9, a and b (1000 to 1011) fit.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

TEST(Uuid, V4FormatVersionVariantAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string id = Uuid::v4();
    ASSERT_TRUE(is_uuid_v4(id)) << id;
    // insert() reports false in `second` when the identifier is already in the set.
    ASSERT_TRUE(seen.insert(id).second) << "repeated " << id;
  }
}

TEST(Random, BytesHaveRequestedLengthAndVary) {
  EXPECT_EQ(Random::bytes(0), "");
  EXPECT_EQ(Random::bytes(1000).size(), 1000u);
  EXPECT_NE(Random::bytes(32), Random::bytes(32));
}

// Bytes fetched ahead must not be handed out twice: once in a process and once
// in a child forked from it.
TEST(Random, ForkedChildDrawsBytesOfItsOwn) {
  (void)Random::bytes(16);  // the calling thread now holds bytes fetched ahead
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must not return into gtest, or the remaining tests would run twice. It reports
  // success through its exit status alone.
  if (child == 0) {
    const std::string drawn = Random::bytes(16);
    const bool written = ::write(fds[1], drawn.data(), drawn.size()) == static_cast<ssize_t>(drawn.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent has closed its write end, so the read below sees the end of the pipe if the child
  // dies without writing, and does not block forever.
  const std::string mine = Random::bytes(16);
  std::string theirs(16, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until 16 have arrived or the
  // pipe ends.
  while (got < theirs.size()) {
    const ssize_t n = ::read(fds[0], theirs.data() + got, theirs.size() - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // With a short read the rest of `theirs` would still be zeros, and the comparison below would
  // pass without proving anything.
  ASSERT_EQ(got, theirs.size());
  EXPECT_NE(mine, theirs);
}

// The reserve holds the next identifiers' and passwords' bytes: a core dump
// must not. It is the process's only mapping wiped on fork ("wf"), so each
// such mapping must also be left out of dumps ("dd").
TEST(Random, ReserveIsLeftOutOfCoreDumps) {
  (void)Random::bytes(16);
  std::ifstream smaps("/proc/self/smaps");
  if (!smaps) GTEST_SKIP() << "no /proc/self/smaps to read mapping flags from";
  int wiped = 0;
  for (std::string line; std::getline(smaps, line);) {
    if (!line.starts_with("VmFlags:")) continue;
    std::set<std::string> flags;
    // "VmFlags:" is 8 bytes long; the rest of the line is flags separated by spaces.
    std::istringstream words(line.substr(8));
    for (std::string w; words >> w;) flags.insert(w);
    if (!flags.contains("wf")) continue;
    ++wiped;
    EXPECT_TRUE(flags.contains("dd")) << line;
  }
  // Without this the test would pass when no such mapping was found and nothing had been checked.
  EXPECT_GE(wiped, 1);
}

TEST(Clock, WallAndMonotonic) {
  double wall = Clock::now();
  // The two bounds also catch a wrong unit: the same time in milliseconds would be above 1.6e12.
  EXPECT_GT(wall, 1.6e9);  // after 2020
  EXPECT_LT(wall, 1e10);
  double a = Clock::monotonic();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  double b = Clock::monotonic();
  // The lower bound leaves 1 ms of slack below the 5 ms sleep. A clock counting in milliseconds
  // would show about 5 or more and fail the upper bound.
  EXPECT_GE(b - a, 0.004);
  EXPECT_LT(b - a, 5.0);
}

// The sinks capture local variables of the test body by reference. TearDown runs even after a
// failed ASSERT, so no later log call reaches a sink whose variables are gone.
class Log_sink : public ::testing::Test {
 protected:
  void TearDown() override { Log::set_sink_for_tests({}); }
};

TEST_F(Log_sink, ReceivesLevelAndText) {
  std::vector<std::pair<Log::Level, std::string>> got;
  Log::debug("before any sink");
  Log::set_sink_for_tests([&](Log::Level l, std::string_view m) { got.emplace_back(l, std::string(m)); });
  Log::error("e");
  Log::warn("w");
  Log::info("i");
  // The explicit length carries the NUL through; the sink must receive all three bytes.
  Log::debug(std::string_view("d\0x", 3));
  Log::set_sink_for_tests({});
  Log::error("after detach");
  const std::vector<std::pair<Log::Level, std::string>> want = {
      {Log::Level::Error, "e"},
      {Log::Level::Warning, "w"},
      {Log::Level::Info, "i"},
      {Log::Level::Debug, std::string("d\0x", 3)},
  };
  // Equality also proves the order, and that the messages logged before attaching and after
  // detaching were not delivered.
  EXPECT_EQ(got, want);
}

TEST_F(Log_sink, ConcurrentLoggingDeliversEveryMessage) {
  // Atomic because the sink may be called from several threads at once.
  std::atomic<int> count{0};
  Log::set_sink_for_tests([&](Log::Level, std::string_view) { count.fetch_add(1); });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) Log::info("x");
    });
  // Joining first makes the count final: 4 threads times 1000 messages.
  for (auto& th : threads) th.join();
  EXPECT_EQ(count.load(), 4000);
}

}  // namespace
}  // namespace vey
