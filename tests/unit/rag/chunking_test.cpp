/*
 * Checks how text is cut into chunks by bytes, by whitespace tokens and recursively by a list of
 * separators, along with the helper steps of the recursive way. Most tests compare the chunk texts
 * or offsets with tables written out by hand. Where offsets matter, spans also cuts the input at
 * each chunk's offsets and compares the result with the chunk's own text, so text and position
 * cannot drift apart.
 */
#include "rag/chunking.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vey {
namespace {

using Chunking::chunk;

// (start, end) pairs of a result, checked against the input text as well.
std::vector<std::pair<std::int64_t, std::int64_t>> spans(std::string_view text, const std::vector<chunk>& chunks) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& c : chunks) {
    EXPECT_EQ(c.text, text.substr(static_cast<std::size_t>(c.start_offset),
                                  static_cast<std::size_t>(c.end_offset - c.start_offset)));
    out.emplace_back(c.start_offset, c.end_offset);
  }
  return out;
}

std::vector<std::string> texts(const std::vector<chunk>& chunks) {
  std::vector<std::string> out;
  for (const auto& c : chunks) out.push_back(c.text);
  return out;
}

// Each bad pair is tried on all three chunkers with an empty and a filled text, 5 x 3 x 2 = 30
// calls, so an empty input must not hide a bad parameter. The pair -3/-1 breaks two rules and
// fixes which is reported first: the size.
TEST(Chunking, EveryChunkerRefusesBadParametersFirst) {
  struct Case {
    std::int64_t max_size, overlap;
    const char* message;
  } cases[] = {
      {0, 0, "max_size must be > 0"},   {-3, -1, "max_size must be > 0"},
      {4, -1, "overlap must be >= 0"},  {4, 4, "overlap must be < max_size"},
      {4, 9, "overlap must be < max_size"},
  };
  using chunker = std::vector<chunk> (*)(std::string_view, std::int64_t, std::int64_t);
  // The cast picks the overload of chunk_recursive without a separator list; its name alone would
  // be ambiguous.
  chunker chunkers[] = {&Chunking::chunk_by_chars, &Chunking::chunk_by_tokens,
                        static_cast<chunker>(&Chunking::chunk_recursive)};
  for (const auto& c : cases)
    for (auto f : chunkers)
      for (std::string_view text : {"", "some text"}) {
        try {
          f(text, c.max_size, c.overlap);
          ADD_FAILURE() << "accepted " << c.max_size << "/" << c.overlap;
        } catch (const std::invalid_argument& e) {
          EXPECT_STREQ(e.what(), c.message);
        }
      }
}

TEST(Chunking, ByChars) {
  // Starts advance by max_size - overlap = 2. The last start, 8, still gives a chunk, though its
  // two bytes already lie in the chunk 6 to 10.
  EXPECT_EQ(spans("0123456789", Chunking::chunk_by_chars("0123456789", 4, 2)),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 4}, {2, 6}, {4, 8}, {6, 10}, {8, 10}}));
  EXPECT_EQ(spans("abcdefg", Chunking::chunk_by_chars("abcdefg", 3, 0)),
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3}, {3, 6}, {6, 7}}));
  EXPECT_TRUE(Chunking::chunk_by_chars("", 3, 1).empty());
  // Bytes, not characters: "é" is two bytes and may be cut.
  EXPECT_EQ(texts(Chunking::chunk_by_chars("\xc3\xa9x", 1, 0)),
            (std::vector<std::string>{"\xc3", "\xa9", "x"}));
}

TEST(Chunking, ByTokens) {
  const std::string text = "  one two\t\tthree\r\nfour  five ";
  // A chunk runs from the start of its first token to the end of its last, so whitespace between
  // tokens is kept as it was and the outer blanks are dropped. With an overlap of 1 each chunk
  // begins one token later, down to "five" alone.
  EXPECT_EQ(texts(Chunking::chunk_by_tokens(text, 2, 1)),
            (std::vector<std::string>{"one two", "two\t\tthree", "three\r\nfour", "four  five", "five"}));
  // Called for the offset checks inside it; the returned pairs are not needed.
  spans(text, Chunking::chunk_by_tokens(text, 2, 1));
  EXPECT_EQ(texts(Chunking::chunk_by_tokens(text, 10, 0)), (std::vector<std::string>{"one two\t\tthree\r\nfour  five"}));
  EXPECT_TRUE(Chunking::chunk_by_tokens(" \t\r\n ", 3, 0).empty());
  EXPECT_TRUE(Chunking::chunk_by_tokens("", 3, 0).empty());
  // Only the four whitespace bytes separate tokens.
  EXPECT_EQ(texts(Chunking::tokenize_whitespace("a\vb\fc d")), (std::vector<std::string>{"a\vb\fc", "d"}));
}

TEST(Chunking, SplitWithPositionsKeepsEmptyPieces) {
  struct Case {
    const char* separator;
    const char* text;
    std::vector<std::pair<std::int64_t, std::int64_t>> expected;
  } cases[] = {
      {",", "a,,b,", {{10, 11}, {12, 12}, {13, 14}, {15, 15}}},
      {",", "", {{10, 10}}},
      {"", "ab", {{10, 11}, {11, 12}}},
      {"", "", {}},
      {"--", "x--y-", {{10, 11}, {13, 15}}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::int64_t, std::int64_t>> got;
    for (const auto& p : Chunking::split_with_positions(c.separator, 10, c.text))
      got.emplace_back(p.start_offset, p.end_offset);
    EXPECT_EQ(got, c.expected) << c.separator << " in " << c.text;
  }
}

TEST(Chunking, FindSeparator) {
  const std::vector<std::string> seps = {"\n\n", "\n", " ", ""};
  // The result is the first separator that occurs in the text, with those after it left for the
  // next level. The empty one matches whatever the text, and when nothing matches the answer is
  // the same as for it.
  EXPECT_EQ(Chunking::find_separator(seps, "a b"), (std::pair<std::string, std::vector<std::string>>{" ", {""}}));
  EXPECT_EQ(Chunking::find_separator(seps, "ab"), (std::pair<std::string, std::vector<std::string>>{"", {}}));
  EXPECT_EQ(Chunking::find_separator({"x", "y"}, "ab"), (std::pair<std::string, std::vector<std::string>>{"", {}}));
  EXPECT_EQ(Chunking::find_separator({}, "ab"), (std::pair<std::string, std::vector<std::string>>{"", {}}));
}

TEST(Chunking, MergeSplitsCountsTheSeparatorOfAnEmptiedGroup) {
  // Pieces of 5, 5 and 4 bytes joined by one blank, max_size 10.
  const std::string whole = "AAAAA BBBBB CCCC";
  auto pieces = Chunking::split_with_positions(" ", 0, whole);
  // "BBBBB CCCC" would be exactly 10 bytes, yet the two stay apart: the separator counted before
  // BBBBB remains in the sum after the group is emptied, so it is 1 + 5 + 1 + 4 = 11.
  EXPECT_EQ(texts(Chunking::merge_splits(whole, " ", 10, 0, pieces)),
            (std::vector<std::string>{"AAAAA", "BBBBB", "CCCC"}));
  // An overlap that keeps the whole group: the next group grows past max_size.
  const std::string two = "AAAAA BBBBBB";
  // AAAAA has 5 bytes and fits the overlap of 8, so it stays in the group, which then grows to 5 +
  // 1 + 6 = 12 bytes.
  EXPECT_EQ(texts(Chunking::merge_splits(two, " ", 10, 8, Chunking::split_with_positions(" ", 0, two))),
            (std::vector<std::string>{"AAAAA", "AAAAA BBBBBB"}));
}

TEST(Chunking, Recursive) {
  struct Case {
    std::string text;
    std::int64_t max_size, overlap;
    std::vector<std::string> expected;
  } cases[] = {
      // Two paragraphs that fit alone but not together.
      {"first para\n\nsecond one", 12, 0, {"first para", "second one"}},
      // A long paragraph of short lines groups whole lines.
      {"l1 aa\nl2 bb\nl3 cc\nl4 dd", 12, 0, {"l1 aa\nl2 bb", "l3 cc\nl4 dd"}},
      // A word longer than max_size falls to single bytes.
      {"abcdefgh ij", 3, 0, {"abc", "def", "gh", "ij"}},
      // Trailing words that fit in the overlap open the next chunk.
      {"a b c d e f", 5, 2, {"a b c", "c d e", "e f"}},
      {"", 5, 0, {}},
  };
  for (const auto& c : cases) {
    // For "a b c d e f" the group "a b c" fills the 5 bytes; "c" fits the overlap of 2 but "b c"
    // does not, so the next chunk opens with "c".
    auto chunks = Chunking::chunk_recursive(c.text, c.max_size, c.overlap);
    EXPECT_EQ(texts(chunks), c.expected) << c.text;
    spans(c.text, chunks);
  }
}

TEST(Chunking, RecursiveWithoutEmptySeparatorKeepsLongPieces) {
  // The list has no empty separator to fall back on, so the 8-byte word stays whole although
  // max_size is 3.
  EXPECT_EQ(texts(Chunking::chunk_recursive("abcdefgh ij", std::vector<std::string>{" "}, 3, 0)),
            (std::vector<std::string>{"abcdefgh", "ij"}));
}

}  // namespace
}  // namespace vey
