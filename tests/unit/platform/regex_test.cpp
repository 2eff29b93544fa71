/*
 * Pins down the regex dialect and its cost: which patterns compile, what they match, and how long
 * compiling and matching may take. Tests are tables of rows run through one loop, where a pattern
 * is compiled and then searched, matched at an offset, listed or used for replacement. Spans are
 * half-open byte offsets into the whole text, and group 0 is the whole match. Errors must come
 * back as values, with nothing on standard error. Time limits go through test::scaled and are
 * compared with readings of test::thread_seconds.
 */
#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/regex.hpp"
#include "unit/cost_bounds.hpp"

namespace vey {

// Sits outside the unnamed namespace because gtest finds it by argument-dependent lookup in vey,
// the namespace that encloses Span; that lookup would not see it one level deeper.
static void PrintTo(const Regex::Span& s, std::ostream* os) { *os << "[" << s.begin << "," << s.end << ")"; }

namespace {

using Case = Regex::Case;
using Span = Regex::Span;

// Returns a value, so it can't use ASSERT, which needs a void function. A pattern that fails to
// compile is reported and replaced by the empty pattern, so the caller goes on with a usable
// object.
Regex compiled(std::string_view pattern, Case c = Case::Sensitive) {
  auto re = Regex::compile(pattern, c);
  EXPECT_TRUE(re.has_value()) << pattern << ": " << (re ? "" : re.error());
  return re ? *re : *Regex::compile("");
}

// The text is a std::string so that a row can hold a NUL byte. Rows that leave out the last field
// are case-sensitive.
struct Search_case {
  const char* pattern;
  std::string text;
  std::optional<Span> want;  // leftmost match, or none
  Case letter_case = Case::Sensitive;
};

// Every case searches anywhere in the text and checks the leftmost match.
TEST(Regex, DialectSearch) {
  // Some rows need a second look. In "**" the first star is literal and the second repeats it, so
  // on "a***" zero stars match at offset 0, giving [0,0). "[[:alpha:]]" is no named class: the set
  // ends at the first "]" and holds "[", ":", "a", "l", "p" and "h", and a literal "]" must
  // follow. So "a]" matches as [0,2) and "x]" does not.
  const Search_case cases[] = {
      {"abc", "xabcx", Span{1, 4}},
      // Group and alternation are backslashed; the bare forms are literal.
      {"a\\|b", "xb", Span{1, 2}},
      {"a|b", "a", std::nullopt},
      {"a|b", "xa|b", Span{1, 4}},
      {"f(x)", "call f(x)", Span{5, 9}},
      {"a{2}", "aa", std::nullopt},
      {"a{2}", "a{2}", Span{0, 4}},
      {":(){:|:&}:", "x :(){:|:&}: y", Span{2, 12}},
      {"\\(ab\\)+", "ababx", Span{0, 4}},
      {"x\\(\\)y", "xy", Span{0, 2}},
      {"a\\|", "b", Span{0, 0}},
      // Operators are greedy, stacked ones apply in turn and never go lazy.
      {"a*?", "aaa", Span{0, 3}},
      {"a+?", "aaa", Span{0, 3}},
      {"a??", "a", Span{0, 1}},
      {"a**", "aaab", Span{0, 3}},
      {"a*+b", "aab", Span{0, 3}},
      {"\\(a\\(b\\)*?\\)+?c", "xababbc", Span{1, 7}},
      {"<\\(.\\|\n\\)*>", "<a> <\nb>", Span{0, 8}},
      // An operator with nothing before it is literal.
      {"*a", "x*a", Span{1, 3}},
      {"+", "a+b", Span{1, 2}},
      {"\\(*\\)", "a*", Span{1, 2}},
      {"x\\|?", "?", Span{0, 1}},
      {"**", "a***", Span{0, 0}},
      {"a**b", "a**c", std::nullopt},
      // Leftmost, then the first alternative that matches (not the longest).
      {"a\\|ab", "ab", Span{0, 1}},
      {"b\\|ab", "ab", Span{0, 2}},
      // Anchors work at every line.
      {"^b", "a\nb", Span{2, 3}},
      {"^b", "ab", std::nullopt},
      {"a$", "a\nb", Span{0, 1}},
      {"b$", "a\nb", Span{2, 3}},
      {"^$", "x\n\ny", Span{2, 2}},
      {"a^b", "a\nb", std::nullopt},
      {"^*x", "x", Span{0, 1}},
      {"^[Aa][Ww][Ss]_\\|^[Gg][Cc][Pp]_", "MY\naws_KEY", Span{3, 7}},
      // Dot: any byte but newline.
      {"a.c", "a\nc abc", Span{4, 7}},
      {".", std::string("\xff"), Span{0, 1}},
      {".", std::string(1, '\0'), Span{0, 1}},
      // Classes.
      {"[a-c]+", "xbcay", Span{1, 4}},
      {"[^a]", "a\n", Span{1, 2}},
      {"[]a]+", "x]a]", Span{1, 4}},
      {"[^]a]", "]ab", Span{2, 3}},
      {"[a-]+", "x-a-", Span{1, 4}},
      {"[-a]+", "x-a-", Span{1, 4}},
      {"[\\]+", "a\\\\b", Span{1, 3}},
      {"[.*]+", "a.*b", Span{1, 3}},
      {"[[:alpha:]]", "x]", std::nullopt},
      {"[[:alpha:]]", "a]", Span{0, 2}},
      {"[\x80-\xff]", "ab\xc3\xa9", Span{2, 3}},
      {"[0-9]*[4-7][4-7][4-7]", "chmod 4755 /", Span{6, 10}},
      // Escapes.
      {"\\.", "a.b", Span{1, 2}},
      {"\\^\\[x\\]\\*\\+\\?", "a^[x]*+?", Span{1, 8}},
      {"\\$(.*)", "echo $(id)", Span{5, 10}},
      {"eval[ \t]+\\$", "eval\t$x", Span{0, 6}},
      {"stratum\\+tcp://", "stratum+tcp://pool", Span{0, 14}},
      {"\\\\", "a\\b", Span{1, 2}},
      {"a\\", "xa\\", Span{1, 3}},
      {"\\d", "1d", Span{1, 2}},
      {"\\{", "{", Span{0, 1}},
      {"\\bfoo\\b", "afoo foo", Span{5, 8}},
      {"\\bfoo\\b", "foo_", std::nullopt},
      // Blacklist-style command lines.
      {"curl.*|.*sh", "curl x | sh", Span{0, 11}},
      {"curl.*|.*sh", "curl x ; sh", std::nullopt},
      {"chmod[ \t]+\\(-R[ \t]+\\)?777[ \t]+/", "chmod -R 777 /", Span{0, 14}},
      {"dd[ \t]+.*of=/dev/\\(sd\\|hd\\|nvme\\|vd\\)", "dd if=x of=/dev/nvme0", Span{0, 20}},
      {"https?://\\|ftp://", "get ftp://x", Span{4, 10}},
      // Empty pattern and empty text.
      {"", "abc", Span{0, 0}},
      {"x*", "", Span{0, 0}},
      {"x", "", std::nullopt},
      // Letter case: folded only when asked, and for ASCII letters only.
      {"abc", "xABC", std::nullopt},
      {"abc", "xABC", Span{1, 4}, Case::Insensitive},
      {"[a-c]+", "xAbC", Span{1, 4}, Case::Insensitive},
      {"[^a]", "Ab", Span{1, 2}, Case::Insensitive},
      {".*\\(secret\\|key\\).*", "MY_API_KEY", Span{0, 10}, Case::Insensitive},
      {"\xc3", "\xe3\xc3", Span{1, 2}, Case::Insensitive},
      {"[\xe0-\xef]", "\xc3\xe3", Span{1, 2}, Case::Insensitive},
  };
  for (const auto& c : cases) {
    auto re = Regex::compile(c.pattern, c.letter_case);
    // ASSERT leaves the whole test here, since the lines below dereference `re`.
    ASSERT_TRUE(re.has_value()) << c.pattern << ": " << re.error();
    auto m = re->find(c.text);
    SCOPED_TRACE(testing::Message() << "pattern '" << c.pattern << "' text '" << c.text << "'");
    // search() answers only yes or no and must agree with find() on whether there is a match.
    EXPECT_EQ(re->search(c.text), c.want.has_value());
    EXPECT_EQ(m ? m->groups[0] : std::nullopt, c.want);
  }
}

TEST(Regex, InvalidPatternsAreErrors) {
  // A "]" right after "[" or "[^" is a member of the set, so "[]" and "[^]" are still open at
  // their end. "[z-a]" is a range that runs backwards, and back-references such as "\1" are
  // refused even when the group exists.
  const char* bad[] = {
      "\\(a", "a\\)", "\\(a\\|b", "\\)\\(", "[a", "[]", "[^]", "[a-", "[z-a]", "\\1", "\\(a\\)\\1",
  };
  for (const char* p : bad) {
    // gtest allows one capture at a time, so it must be closed by GetCapturedStderr before the
    // next round starts one.
    testing::internal::CaptureStderr();
    auto re = Regex::compile(p);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << p;
    EXPECT_FALSE(re.has_value()) << p;
    // error() is read only when there is no value; the check above does not stop the test if the
    // pattern compiled.
    if (!re) {
      EXPECT_FALSE(re.error().empty()) << p;
    }
  }
}

std::string repeated(std::string_view unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Shapes that make the engine's internal walks longest, just under and over
// the length limit: compile or fail, but never write to standard error.
TEST(Regex, LargePatternsStayQuiet) {
  struct Case {
    std::string pattern;
    bool ok;
  };
  // The unit times the count gives the size: "\(\)" is 4 bytes, so 16384 of them make 65536 bytes,
  // which must still compile. Likewise 21845 times 3 is 65535. The last row has 1200000 bytes and
  // must fail.
  const Case cases[] = {
      {repeated("\\(\\)", 16384), true},
      {repeated("\\(", 16384) + repeated("\\)", 16384), true},
      {repeated("x\\|", 21845), true},
      {repeated(".", 65536), true},
      {repeated("\\(\\)", 300000), false},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    auto re = Regex::compile(c.pattern);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // Only the first 20 bytes are printed, as a failure would otherwise dump up to a megabyte of
    // pattern.
    EXPECT_EQ(re.has_value(), c.ok) << c.pattern.substr(0, 20) << "... " << c.pattern.size() << " bytes";
  }
}

// Stacked operators and nested groups at the length limit: each piece is
// written once, so compiling stays fast however the pieces nest.
TEST(Regex, CompileTimeIsLinearInThePattern) {
  // `hit` must match from its first byte and `miss` must not, which shows that the large pattern
  // was compiled correctly and not just quickly.
  struct Case {
    std::string pattern;
    const char* hit;
    const char* miss;
    double seconds = 2.0;  // processor time allowed: 20 times a Release build's or more
  };
  // Rows stay within 65536 bytes: "a", 65534 stars and "b" make exactly that, and the nested row
  // is 21844 + 1 + 43688 + 1 = 65534. Stacked operators collapse in meaning, so the first pattern
  // acts like "a*b": "aab" matches and "aac" does not.
  const Case cases[] = {
      {"a" + repeated("*", 65534) + "b", "aab", "aac"},
      {"a" + repeated("*?+", 21844) + "b", "aab", "ac"},
      {"b" + repeated("?", 65534) + "a", "ba", "c"},
      {repeated("\\(", 10922) + "a" + repeated("\\)*?", 10922) + "b", "aab", "aac"},
      // Thousands of alternatives cost the engine underneath more than linear
      // time: about 0.3 s here.
      {repeated("ca*+\\|", 10922) + "b", "caab", "x", 8.0},
  };
  for (const auto& c : cases) {
    const double start = test::thread_seconds();
    auto re = Regex::compile(c.pattern);
    // Taken before the checks below, so that only compiling is measured.
    const double took = test::thread_seconds() - start;
    SCOPED_TRACE(testing::Message() << c.pattern.substr(0, 20) << "... " << c.pattern.size() << " bytes");
    EXPECT_LT(took, test::scaled(c.seconds));
    ASSERT_TRUE(re.has_value()) << re.error();
    EXPECT_TRUE(re->matches_at(c.hit));
    EXPECT_FALSE(re->matches_at(c.miss));
  }
}

TEST(Regex, GroupsAndPositions) {
  // Groups are numbered by their opening bracket across both alternatives: 1 and 2 belong to the
  // address form, 3 to the number form. A match therefore leaves the groups of the other
  // alternative unset.
  Regex re = compiled("\\([a-z]+\\)@\\([a-z]+\\)\\|\\(#[0-9]+\\)");
  EXPECT_EQ(re.group_count(), 3);
  std::string text = "to bob@host or #42";
  auto m = re.find(text);
  ASSERT_TRUE(m);
  // Three groups plus group 0. "bob@host" starts at byte 3 and is 8 bytes long, so it ends at 11.
  EXPECT_EQ(m->groups.size(), 4u);
  EXPECT_EQ(m->begin(), 3u);
  EXPECT_EQ(m->end(), 11u);
  EXPECT_EQ(m->group(text, 1), "bob");
  EXPECT_EQ(m->group(text, 2), "host");
  EXPECT_FALSE(m->groups[3].has_value());
  EXPECT_EQ(m->group(text, 3), "");
  // A group number past the last one gives an empty string, just like a group that took no part;
  // only groups[] tells an unset group from an empty one.
  EXPECT_EQ(m->group(text, 9), "");

  // Resumes where the first match ended. Spans still count from the start of the text, which is
  // why group() gets the full text again.
  auto next = re.find(text, m->end());
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->groups[1].has_value());
  EXPECT_EQ(next->group(text, 3), "#42");
  EXPECT_FALSE(re.find(text, text.size()).has_value());
  // A start beyond the end of the text is allowed and finds nothing.
  EXPECT_FALSE(re.find(text, text.size() + 5).has_value());

  // An empty group that took part is told apart from one that did not.
  Regex opt = compiled("a\\(x*\\)b");
  auto e = opt.find("ab");
  ASSERT_TRUE(e);
  // The parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(e->groups[1], (Span{1, 1}));

  // A group inside a repetition reports its last iteration.
  Regex rep = compiled("\\([a-c]\\)+");
  auto r = rep.find("xabc");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->groups[1], (Span{3, 4}));
}

TEST(Regex, MatchAtIsAPrefixMatch) {
  struct Case {
    const char* pattern;
    std::string text;
    std::size_t at;
    std::optional<std::size_t> end;
  };
  // The match must begin exactly at `at`, so "b" on "abc" fails at 0 and ends at 2 when started at
  // 1. Starting at the text's length is valid, and the empty pattern matches there (3 in "abc");
  // one further, at 4, nothing does.
  const Case cases[] = {
      {"ab", "abc", 0, 2},
      {"b", "abc", 0, std::nullopt},
      {"b", "abc", 1, 2},
      {".*alpha", "  // alpha", 0, 10},
      {"alpha", "  // alpha", 0, std::nullopt},
      {"^b", "ab", 1, std::nullopt},  // "^" sees the byte before `at`
      {"^b", "a\nb", 2, 3},
      {"\\bb", "ab", 1, std::nullopt},
      {"", "abc", 3, 3},
      {"a", "abc", 4, std::nullopt},
  };
  for (const auto& c : cases) {
    Regex re = compiled(c.pattern);
    SCOPED_TRACE(testing::Message() << c.pattern << " at " << c.at);
    EXPECT_EQ(re.matches_at(c.text, c.at), c.end.has_value());
    auto m = re.match_at(c.text, c.at);
    // Once both sides agree, a match guarantees that c.end holds a value, so it can be
    // dereferenced below.
    ASSERT_EQ(m.has_value(), c.end.has_value());
    if (m) {
      EXPECT_EQ(m->begin(), c.at);
      EXPECT_EQ(m->end(), *c.end);
    }
  }
  // Resuming a search keeps the line anchors' meaning.
  EXPECT_FALSE(compiled("^a").search("ba", 1));
  EXPECT_TRUE(compiled("^a").search("b\na", 1));
}

TEST(Regex, FindAllStepsOverEmptyMatches) {
  struct Case {
    const char* pattern;
    std::string text;
    std::vector<Span> want;
  };
  // After an empty match the search must move on by a byte, or it would find the same spot
  // forever. On "xxa", "x*" gives [0,2), then the empty [2,2), then steps over "a" to [3,3). The
  // position after a final newline counts as a line start, hence [4,4) for "^".
  const Case cases[] = {
      {"x*", "xxa", {{0, 2}, {2, 2}, {3, 3}}},
      {"x*", "", {{0, 0}}},
      {"a", "aaa", {{0, 1}, {1, 2}, {2, 3}}},
      {"^", "a\nb\n", {{0, 0}, {2, 2}, {4, 4}}},
      {"q", "abc", {}},
  };
  for (const auto& c : cases) {
    std::vector<Span> got;
    for (const auto& m : compiled(c.pattern).find_all(c.text)) got.push_back(*m.groups[0]);
    EXPECT_EQ(got, c.want) << c.pattern << " on '" << c.text << "'";
  }
}

TEST(Regex, ReplaceAllWithTemplates) {
  // The separators are optional, so ten plain digits count as a phone number too: from a run of 16
  // digits the first ten are replaced and "123456" stays.
  const std::string phone = "[0-9][0-9][0-9][-.]?[0-9][0-9][0-9][-.]?[0-9][0-9][0-9][0-9]";
  const std::string email = "[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z][a-zA-Z]+";
  struct Case {
    std::string pattern, text, replacement, want;
  };
  // Text between matches is copied as it is. For "x*" on "xxa" the matches [0,2), [2,2) and [3,3)
  // each become "-", with "a" copied before the last: "--a-". A group reference takes one digit,
  // so "\10" is group 1 followed by "0", and a group that took no part inserts nothing.
  const Case cases[] = {
      {"x*", "abc", "-", "-a-b-c-"},
      {"x*", "xxa", "-", "--a-"},
      {"\\([a-z]+\\)@\\([a-z]+\\)", "mail bob@host now", "\\2 at \\1 (\\0)", "mail host at bob (bob@host) now"},
      {"a", "banana", "\\\\", "b\\n\\n\\"},
      {"\\(a\\)\\|b", "ab", "[\\1]", "[a][]"},
      {"\\(a\\)", "a", "\\10", "a0"},
      {"^", "a\nb", ">", ">a\n>b"},
      {"$", "a\nb", "<", "a<\nb<"},
      {"a", "", "x", ""},
      {"z", "abc", "\\0\\0", "abc"},
      {phone, "call 555-123-4567 or mail j.doe@example.org", "[REDACTED]",
       "call [REDACTED] or mail j.doe@example.org"},
      {email, "mail j.doe@example.org.", "[REDACTED]", "mail [REDACTED]."},
      {phone, "1234567890123456", "[REDACTED]", "[REDACTED]123456"},
      {"<think>\\(.\\|\n\\)*</think>", "a<think>x</think>b<think>\ny</think>c", "", "ac"},
      {"<think>\\(.\\|\n\\)*</think>", "a<think>x", "", "a<think>x"},
      {"\x1b\\[[0-9;?]*[a-zA-Z]\\|\x1b][^\x07]*\x07\\|\x1b[=>]", "\x1b[1;31mred\x1b[0m \x1b]0;t\x07ok\x1b=",
       "", "red ok"},
  };
  for (const auto& c : cases) {
    auto out = compiled(c.pattern).replace_all(c.text, c.replacement);
    ASSERT_TRUE(out.has_value()) << c.pattern << ": " << out.error();
    EXPECT_EQ(*out, c.want) << c.pattern << " / " << c.replacement;
  }
}

TEST(Regex, BadTemplatesAreErrorsEvenWithoutMatch) {
  Regex re = compiled("\\(a\\)");
  // The pattern has one group, so "\2" names none; "\x" and "\n" are unknown escapes, and "abc\"
  // ends in the middle of one. The text "zzz" has no match, so the template must be checked even
  // when it is never filled in.
  for (const char* t : {"\\x", "abc\\", "\\2", "\\n"}) {
    for (const char* text : {"a", "zzz"}) {
      auto out = re.replace_all(text, t);
      EXPECT_FALSE(out.has_value()) << t << " on " << text;
    }
  }
}

TEST(Regex, QuoteRoundTripsEveryByte) {
  std::string all;
  // An int counter can reach 256 and end the loop, which an 8-bit one could not.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  all += "\\(\\)\\|ab*";
  auto re = Regex::compile(Regex::quote(all));
  ASSERT_TRUE(re.has_value()) << re.error();
  auto m = re->match_at(all);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->end(), all.size());
  // The quoted text is a literal of 265 bytes (256 + 9), so a text one byte shorter can't contain
  // it.
  EXPECT_FALSE(re->search(all.substr(1)));
}

TEST(Regex, LinearTimeOnPathologicalPatterns) {
  struct Case {
    const char* pattern;
    std::string text;
    double max_seconds;
  };
  // In the first row each "a" fits either alternative, so a matcher that backtracks would double
  // its work with every further "a" before giving up at the "b". In the other rows the final
  // letter never occurs, and nested repeats can split the run in countless ways.
  const Case cases[] = {
      {"^\\(a\\|a?\\)+$", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", 0.010},  // 29 a's
      {"\\(a*\\)*b", std::string(20000, 'a'), 1.0},
      {"\\(x+x+\\)+y", std::string(20000, 'x'), 1.0},
  };
  for (const auto& c : cases) {
    Regex re = compiled(c.pattern);
    // The pattern is already compiled here; the limit covers find() and search() together.
    const double start = test::thread_seconds();
    EXPECT_FALSE(re.find(c.text).has_value());
    EXPECT_FALSE(re.search(c.text));
    const double took = test::thread_seconds() - start;
    EXPECT_LT(took, test::scaled(c.max_seconds)) << c.pattern;
  }
}

}  // namespace
}  // namespace vey
