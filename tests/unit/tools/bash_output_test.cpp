#include "tools/bash_output.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "platform/regex.hpp"
#include "tools/bash_policy.hpp"
#include "unit/cost_bounds.hpp"

namespace vey {
namespace {

const std::string kEsc = "\x1b";

// The escapes as one pattern of the regex dialect, every match removed left
// to right: the reference the cleaners are held to.
std::string strip_by_pattern(std::string_view text) {
  static const Regex re = Regex::compile("\x1b\\[[0-9;?]*[A-Za-z]\\|\x1b\\][^\x07]*\x07\\|\x1b[=>]").value();
  return re.replace_all(text, "").value();
}

TEST(Bash_output, LineCounts) {
  struct Case {
    std::string text;
    std::size_t lines;
  } cases[] = {{"", 0}, {"a", 1}, {"a\nb\n", 2}, {"a\n\nb", 3}, {"\n", 0}, {"\na", 1}, {"\n\n", 1}, {"a\n\n", 2}};
  for (const auto& c : cases) EXPECT_EQ(Bash_output::line_count(c.text), c.lines) << c.text;
}

TEST(Bash_output, TruncateOutput) {
  struct Case {
    std::size_t bytes, lines;
    std::string text, out;
    bool cut;
  } cases[] = {
      {10, 2000, std::string(25, 'x'), std::string(10, 'x') + "\n[truncated: 15 bytes / 0 lines omitted]", true},
      {51200, 2, "a\nb\nc\n", "a\nb\n[truncated: 3 bytes / 1 lines omitted]", true},
      {51200, 2, "a\nb\n", "a\nb\n", false},
      {3, 2, "abc", "abc", false},
      {0, 0, "", "", false},
      // The line cut drops a leading newline and joins the kept lines.
      {100, 1, "\nab\ncd", "ab\n[truncated: 4 bytes / 1 lines omitted]", true},
      // Both limits: bytes first, then lines of the cut text; lines omitted
      // come from the uncut text.
      {5, 2, "a\nb\nc\nd\ne\n", "a\nb\n[truncated: 7 bytes / 3 lines omitted]", true},
      // A cut never splits a UTF-8 character.
      {2, 10, "a\xc3\xa9z", "a\n[truncated: 3 bytes / 0 lines omitted]", true},
      {4, 10, "a\xf0\x9f\x98\x80z", "a\n[truncated: 5 bytes / 0 lines omitted]", true},
      {3, 10, "\xc3\xa9\xc3\xa9", "\xc3\xa9\n[truncated: 2 bytes / 0 lines omitted]", true},
      // No byte limit at all.
      {SIZE_MAX, 2, "abc", "abc", false},
      {SIZE_MAX, 1, "a\nb", "a\n[truncated: 2 bytes / 1 lines omitted]", true},
  };
  for (const auto& c : cases) {
    auto [out, cut] = Bash_policy::truncate_output(c.bytes, c.lines, c.text);
    EXPECT_EQ(out, c.out) << c.text;
    EXPECT_EQ(cut, c.cut) << c.text;
  }
}

TEST(Bash_output, StripAnsi) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {kEsc + "[31mred" + kEsc + "[0m", "red"},
      {"plain", "plain"},
      {kEsc + "[?25l" + kEsc + "[1;2H", ""},
      {kEsc + "]0;title\x07" + "x", "x"},
      {kEsc + "]0;title" + kEsc + "\\x", kEsc + "]0;title" + kEsc + "\\x"},  // ended by ESC \ : kept
      {kEsc + "=" + kEsc + ">x", "x"},
      {kEsc + "[12~", kEsc + "[12~"},
      {kEsc + "[1" + kEsc + "[0mz", kEsc + "[1z"},
      {kEsc + "x" + kEsc, kEsc + "x" + kEsc},
      {kEsc + "]a\nb" + kEsc + "[1mc", kEsc + "]a\nbc"},  // unended OSC: the rest cleaned as text
      {kEsc + "]a" + kEsc + "[1m\x07z", "z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(strip_by_pattern(c.in), c.out);
    EXPECT_EQ(Bash_policy::strip_ansi(c.in), c.out);
    Bash_output::ansi_cleaner cleaner(1000);
    cleaner.feed(c.in);
    EXPECT_EQ(cleaner.finish().head(), c.out);
  }
}

// The stream cleaner, fed in chunks of any size and keeping a bounded head,
// gives what the pattern and truncate_output give on the whole text, and so
// does strip_ansi.
TEST(Bash_output, StreamingCleanerMatchesWholeTextRules) {
  std::mt19937 rng(12345);
  const std::string alphabet = std::string("\x1b\x1b\x1b[]=>;?0123\n\x07mHab", 20);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int len = std::uniform_int_distribution<int>(0, 60)(rng);
    for (int i = 0; i < len; ++i) text += alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(rng)];
    const std::size_t max_bytes = std::uniform_int_distribution<std::size_t>(0, 30)(rng);
    const std::size_t max_lines = std::uniform_int_distribution<std::size_t>(0, 5)(rng);

    Bash_output::ansi_cleaner cleaner(max_bytes + 1);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 7)(rng);
      cleaner.feed(std::string_view(text).substr(at, n));
      at += n;
    }
    auto streamed = Bash_output::truncate(max_bytes, max_lines, cleaner.finish());
    auto whole = Bash_policy::truncate_output(max_bytes, max_lines, strip_by_pattern(text));
    ASSERT_EQ(streamed, whole) << ::testing::PrintToString(text) << " " << max_bytes << " " << max_lines;
    ASSERT_EQ(Bash_policy::strip_ansi(text), strip_by_pattern(text)) << ::testing::PrintToString(text);
  }
}

// Many OSC openers that no BEL ends: one pass, not a search per opener.
TEST(Bash_output, StripAnsiOfUnendedOscsIsLinear) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += kEsc + "]" + kEsc + "=";
  const double start = test::thread_seconds();
  const auto out = Bash_policy::strip_ansi(text);
  EXPECT_LT(test::thread_seconds() - start, test::scaled(2.0));
  EXPECT_EQ(out.size(), text.size() / 2);
}

TEST(Bash_output, UnendedSequencesHoldBoundedMemory) {
  const std::size_t cap = 100;
  Bash_output::ansi_cleaner osc(cap);
  osc.feed(kEsc + "]");
  Bash_output::ansi_cleaner csi(cap);
  csi.feed(kEsc + "[");
  const std::string chunk(1 << 16, '1');
  for (int i = 0; i < 64; ++i) {  // 4 MiB each
    osc.feed(chunk);
    csi.feed(chunk);
  }
  auto a = osc.finish();
  auto b = csi.finish();
  EXPECT_EQ(a.length(), 2u + 64 * chunk.size());
  EXPECT_EQ(a.head().size(), cap);
  EXPECT_EQ(b.length(), 2u + 64 * chunk.size());
  EXPECT_EQ(b.head().size(), cap);
}

}  // namespace
}  // namespace vey
