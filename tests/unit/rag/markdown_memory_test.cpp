// What the Markdown converter holds at once: the charge made before it runs
// against the peak of its own allocations, over shapes that make it hold many
// records (marks of brackets and emphasis, lines, containers, definitions,
// attributes) and over ordinary pages; what passes the bound is refused
// before converting.
#include <gtest/gtest.h>

#include <string>

#include "allocation_peak.hpp"
#include "loader_fixture.hpp"
#include "rag/markdown_html.hpp"
#include "rag/markdown_loader.hpp"

namespace vey {
namespace {

using namespace testing_rag;

std::size_t budget(std::size_t markdown) { return (std::size_t{32} << 20) + 48 * markdown; }

std::size_t converter_peak(const std::string& markdown) {
  return test::peak_allocated_by([&] { Markdown_html::convert_for_tests(markdown); });
}

struct shape {
  std::string name;
  std::string markdown;
};

// Each shape near 200 KB: runs of one character or line, nesting, and
// definitions and links whose parts the converter copies.
std::vector<shape> hostile_shapes() {
  constexpr std::size_t n = 200000;
  auto times = [](const std::string& piece, std::size_t bytes) { return repeat(piece, bytes / piece.size()); };
  return {
      {"brackets", std::string(n, '[')},
      {"bracket lines", times("[\n", n)},
      {"brackets and ticks", times("[`", n)},
      {"images", times("![", n)},
      {"pairs", times("[]", n)},
      {"closers", std::string(n, ']')},
      {"stars", std::string(n, '*')},
      {"emphasis", times("*a", n)},
      {"underscores", times("_a", n)},
      {"ticks", times("`a", n)},
      {"ampersands", std::string(n, '&')},
      {"entities", times("&amp;", n)},
      {"tags", times("<a>", n)},
      {"escapes", times("\\*", n)},
      {"nuls", times(std::string("a\0", 2), n)},
      {"quotes", std::string(n, '>')},
      {"quote lines", times(">\n", n)},
      {"nested lists", times("- + ", n)},
      {"nested tabbed lists", times("-\t", n)},
      {"nested ordered lists", times("1. ", n)},
      {"indented lists", numbered("- x\n", 1) + [&] {
         std::string s;
         for (std::size_t i = 1; s.size() < n; ++i) s += std::string(2 * i, ' ') + "- x\n";
         return s;
       }()},
      {"tabbed lists", [&] {
         std::string s;
         for (std::size_t i = 0; s.size() < n; ++i) s += std::string(i, '\t') + "- x\n";
         return s;
       }()},
      {"empty items", times("-\n", n)},
      {"quoted items", times("> - > - a\n", n)},
      {"headings", times("#\n", n)},
      {"rules", times("***\n", n)},
      {"lines", times("a\n", n)},
      {"blank lines", std::string(n, '\n')},
      {"code lines", times("    a\n", n)},
      {"fenced blank lines", "```\n" + std::string(n, '\n') + "```\n"},
      {"html lines", "<div>\n" + times("a\n", n)},
      {"definitions", numbered("[d#]: u\n", n / 9)},
      {"definitions spanning lines", numbered("[d\n#]: u 't\nt'\n", n / 15)},
      {"one bucket", repeat("[a]: u\n", n / 7)},
      {"inline titles spanning lines", times("[a](b 't\nt') ", n)},
      {"labels spanning lines", "[a]: u\n\n" + times("[x][a\n] ", n)},
      {"long target", "[a](" + times("&amp;", n) + ")\n"},
      {"long target of nuls", "[a](" + times(std::string("\\\0", 2), n) + " '" + times("&a;", n) + "')\n"},
      {"long definition", "[a]: <" + times("&amp;x", n / 2) + "> '" + times("\\!", n / 2) + "'\n\n[a] [a]\n"},
      {"code info", "```" + times("&amp;x", n) + "\nx\n```\n"},
  };
}

// Ordinary pages: references with long definitions, link lists, tables,
// prose, code and HTML.
std::vector<shape> ordinary_shapes() {
  return {
      {"readme",
       "# Project\n\n[![build][badge]][ci] [![docs][docs-badge]][docs]\n\n" +
           numbered("## Section #\n\nSome *emphasis*, `code`, **bold** and [a link](https://example.org/#).\n\n"
                    "```sh\nrun --flag=# > out.txt\n```\n\n- item [one][r#]\n- item _two_\n\n",
                    2000) +
           numbered("[r#]: https://example.org/r/#\n", 2000) + "[badge]: data:image/svg+xml;base64," +
           std::string(40000, 'Q') + "\n[ci]: https://ci\n[docs-badge]: https://d/b.svg\n[docs]: https://d\n"},
      {"link list", numbered("- [Project #](https://example.com/p/#) - a tool\n", 20000)},
      {"table", "| a | b |\n|---|---|\n" + numbered("| [x#](u#) | **y** |\n", 20000)},
      {"prose", numbered("Hard-wrapped prose with [a link](https://x/#)\nthat goes on & on; *here* and\nends.\n\n",
                         10000)},
      {"html", numbered("<div class=\"c#\">\n<p>Paragraph # &amp; more</p>\n</div>\n\n", 10000)},
      {"quotes", numbered("> Quoted line # with [a link](u) and `code`.\n> > Nested reply #.\n\n", 10000)},
      {"changelog", numbered("## [1.#] - 2024-01-01\n\n### Fixed\n\n* Bug [#](https://x/i/#) by @u#.\n\n", 10000)},
  };
}

// The charge covers what the converter holds at its peak, shapes that make it
// hold up to some 70 bytes per byte included.
TEST(Markdown_html, ChargeCoversTheConvertersPeak) {
  for (const auto& [name, markdown] : hostile_shapes()) {
    const std::size_t peak = converter_peak(markdown);
    const std::size_t charge = Markdown_html::converter_peak_bytes(markdown);
    EXPECT_GE(charge, peak) << name;
    // Converted at this size.
    EXPECT_LE(charge, budget(markdown.size())) << name;
  }
  // The count sees the converter's marks: three of 20 bytes for each "[".
  EXPECT_GE(converter_peak(std::string(100000, '[')), 60u * 100000);
}

// Ordinary pages: the charge, a few bytes per byte (a table, one paragraph
// to the converter, some twenty), is far from the bound.
TEST(Markdown_html, OrdinaryPagesAreChargedLittle) {
  for (const auto& [name, markdown] : ordinary_shapes()) {
    const std::size_t peak = converter_peak(markdown);
    const std::size_t charge = Markdown_html::converter_peak_bytes(markdown);
    EXPECT_GE(charge, peak) << name;
    EXPECT_LT(charge, (std::size_t{1} << 20) + 24 * markdown.size()) << name;
    EXPECT_TRUE(Markdown_html::render(markdown).has_value()) << name;
  }
}

// Shapes that cost the converter more than 48 bytes per byte are refused
// once the file is large enough, naming the bound; the load does not convert.
TEST_F(LoaderTest, MarkdownTheConverterWouldHoldTooMuchOfIsRefused) {
  struct Case {
    std::string name;
    std::string markdown;
  };
  const std::size_t mib = std::size_t{1} << 20;
  const Case cases[] = {
      {"brackets.md", std::string(mib, '[')},
      {"brackets_and_ticks.md", repeat("[`", mib / 2)},
      {"quotes.md", std::string(mib, '>')},
  };
  for (const auto& c : cases) {
    write(c.name, c.markdown);
    auto loader = Markdown_loader::make(ws_, c.name);
    ASSERT_TRUE(loader.has_value()) << c.name;
    decltype(loader->load()) docs;
    const std::size_t peak = test::peak_allocated_by([&] { docs = loader->load(); });
    ASSERT_FALSE(docs.has_value()) << c.name;
    EXPECT_EQ(docs.error(), c.name + ": Markdown markup would make the converter hold more than 83886080 bytes");
    // The file, its body and the pre-check's counts; the converter took
    // about 70 bytes per byte and more.
    EXPECT_LT(peak, 4 * mib) << c.name;
  }
}

}  // namespace
}  // namespace vey
