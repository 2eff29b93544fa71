// Pulling JSON out of model text: fences, reasoning spans, balanced blocks.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/engine/json_extract.hpp"
#include "unit/cost_bounds.hpp"

namespace vey::Json_extract {
namespace {

TEST(Json_extract, ExtractTable) {
  struct Case {
    std::string text;
    std::string json;  // compact text of the value; empty: "no valid JSON found"
  };
  const Case cases[] = {
      {R"({"a":1})", R"({"a":1})"},
      {"Here is the answer: {\"a\": 1}", R"({"a":1})"},
      {"```json\n{\"a\": 1}\n```\nThat was it.", R"({"a":1})"},
      {"```\n[1, 2]\n```", "[1,2]"},
      {"  \n```json\n{\"a\": 1}\n``` trailing", R"({"a":1})"},
      // unclosed fence: text unchanged, the block search still finds the object
      {"```json\n{\"a\": 1}\n", R"({"a":1})"},
      // strings hide brackets and escaped quotes
      {R"(x {"s": "}{", "t": "a\"}b"} y)", R"({"s":"}{","t":"a\"}b"})"},
      {"<think>{\"wrong\": 1}</think> {\"right\": 2}", R"({"right":2})"},
      {"<reasoning>\n[0]\n</reasoning>\n{\"b\": true}", R"({"b":true})"},
      // greedy removal from the first opening tag to the last closing tag
      {"<think>a</think> {\"lost\": 1} <think>b</think>", ""},
      {"<think>a</think> {\"lost\": 1} <think>b</think> [3]", "[3]"},
      // an opening tag alone stays
      {"<think> {\"kept\": 1}", R"({"kept":1})"},
      // the first "{" never closes; a later array does
      {"{ oops [1, 2]", "[1,2]"},
      // the first block is taken, and only that one
      {"{bad} {\"good\": 1}", ""},
      {"", ""},
      {"   ", ""},
      {"just prose", ""},
      {"42", "42"},
      {"\"a string\"", "\"a string\""},
      {"The answer is 42", ""},
      {"prose {\"a\": [1, {\"b\": 2}]}", R"({"a":[1,{"b":2}]})"},
  };
  for (const Case& c : cases) {
    auto r = extract_json_from_text(c.text);
    if (c.json.empty()) {
      EXPECT_EQ(r, std::unexpected(std::string("no valid JSON found"))) << c.text;
    } else {
      ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
      EXPECT_EQ(r->dump(), c.json) << c.text;
    }
  }
}

TEST(Json_extract, StripMarkdownFences) {
  struct Case {
    std::string text, out;
  };
  const Case cases[] = {
      {"```json\nX\n```after", "X\n"},
      {"```\n```", ""},
      {"``` x", "``` x"},  // shorter than 6 bytes
      {"```json no newline ```", "```json no newline ```"},
      {"```json\nno closing", "```json\nno closing"},
      {" ```\nX\n```", " ```\nX\n```"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(strip_markdown_fences(c.text), c.out) << c.text;
  }
}

TEST(Json_extract, StripThinkTags) {
  EXPECT_EQ(strip_think_tags("a<think>x\ny</think>b"), "ab");
  EXPECT_EQ(strip_think_tags("<reasoning>r</reasoning><think>t</think>z"), "z");
  EXPECT_EQ(strip_think_tags("<THINK>x</THINK>"), "<THINK>x</THINK>");
  EXPECT_EQ(strip_think_tags("no tags"), "no tags");
}

TEST(Json_extract, ScanAndBlocks) {
  EXPECT_EQ(scan_to_close("{}", '{', '}', 0), 1u);
  EXPECT_EQ(scan_to_close("{[}", '{', '}', 0), 2u);  // the other bracket kind is ignored
  EXPECT_EQ(scan_to_close("{\"\\\\\"}", '{', '}', 0), 5u);  // an escaped backslash ends the escape
  EXPECT_EQ(scan_to_close("{", '{', '}', 0), std::nullopt);
  EXPECT_EQ(scan_to_close("x{}", '{', '}', 0), std::nullopt);
  EXPECT_EQ(scan_to_close("{}", '{', '}', 5), std::nullopt);
  EXPECT_EQ(find_balanced_block("ab [1] {}"), (block_span{3, 5}));
  EXPECT_EQ(find_balanced_block("{ [ ]"), (block_span{2, 4}));
  EXPECT_EQ(find_balanced_block("none"), std::nullopt);
  EXPECT_EQ(try_parse("{} x"), std::unexpected(std::string("invalid JSON")));
}

// The search as its definition reads: every opening byte in turn, each with
// a scan of its own.
std::optional<block_span> first_block_by_scans(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::optional<std::size_t> end;
    if (text[i] == '{') end = scan_to_close(text, '{', '}', i);
    if (text[i] == '[') end = scan_to_close(text, '[', ']', i);
    if (end) return block_span{i, *end};
  }
  return std::nullopt;
}

TEST(Json_extract, BalancedBlockAgreesWithScansOnRandomTexts) {
  static constexpr char kBytes[] = {'{', '}', '[', ']', '"', '\\', 'a'};
  std::mt19937 rng(7);
  for (int n = 0; n < 20000; ++n) {
    std::string text(rng() % 24, ' ');
    for (char& c : text) c = kBytes[rng() % sizeof kBytes];
    EXPECT_EQ(find_balanced_block(text), first_block_by_scans(text)) << text;
  }
}

TEST(Json_extract, LongRunOfUnbalancedBracketsIsSearchedInLinearTime) {
  // One scan per opening byte would take minutes here.
  constexpr std::size_t kRun = 1 << 18;
  const std::string text = "{\"" + std::string(kRun, '[') + std::string(kRun, '{');
  const double start = test::thread_seconds();
  EXPECT_EQ(find_balanced_block(text), std::nullopt);
  EXPECT_EQ(find_balanced_block(text + "}"), (block_span{2 * kRun + 1, 2 * kRun + 2}));
  EXPECT_LT(test::thread_seconds() - start, test::scaled(5.0));
}

}  // namespace
}  // namespace vey::Json_extract
