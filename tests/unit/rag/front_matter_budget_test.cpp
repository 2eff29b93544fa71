// What the values of a YAML front matter take: the charge made as they are
// built against the peak of real allocations, over ordinary front matter,
// dense data tables and shapes of many small values; the file's rule refuses
// the last long before they are built, while ordinary front matter and data
// tables of megabytes load.
#include <gtest/gtest.h>

#include <string>

#include "allocation_peak.hpp"
#include "loader_fixture.hpp"
#include "rag/front_matter.hpp"
#include "rag/markdown_loader.hpp"

namespace vey {
namespace {

using namespace testing_rag;

struct fm_shape {
  std::string name;
  std::string yaml;
  std::size_t longest_scalar = 1;
};

std::string fm_numbered(const std::string& before, const std::string& after, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += before + std::to_string(i) + after;
  return out;
}

// What a person writes: titles, tag lists, nested metadata, long texts.
std::vector<fm_shape> fm_ordinary() {
  return {
      {"titles", fm_numbered("title", ": A Title Of Some Length\n", 500)},
      {"tags in flow", "tags: [" + repeat("python, ", 1000) + "go]\n"},
      {"tags in blocks", "labels:\n" + repeat("  - tutorial\n", 1000)},
      {"nested", fm_numbered("author", ":\n  name: Jane Doe\n  email: jane@example.com\n  links:\n    web: https://e.org\n",
                             500)},
      {"long text", "description: " + std::string(200000, 'x') + "\n", 200000},
      {"folded text", "summary: >\n" + repeat("  A line of prose that goes on for a while.\n", 2000), 90000},
      {"numbers", "weights: [" + repeat("0.25, ", 5000) + "1]\n"},
  };
}

// Data tables: rows of small maps or lists, lists of short scalars and of
// numbers, 3 to 25 bytes of values per byte; each of `rows` rows.
std::vector<fm_shape> fm_tables(int rows) {
  return {
      {"flow maps", "rows:\n" + numbered("  - {a: 1, b: x#}\n", rows)},
      {"flow maps on one line", "rows: [" + repeat("{a: 1, b: 2},", rows) + "{}]\n"},
      {"block maps", "rows:\n" + numbered("  - id: #\n    name: n#\n", rows)},
      {"flow lists", "rows:\n" + numbered("  - [#, x, y]\n", rows)},
      {"short scalars", "tags: [" + numbered("t#, ", rows) + "z]\n"},
      {"short scalars in blocks", "tags:\n" + numbered("  - t#\n", rows)},
      {"digits", "xs: [" + repeat("7, ", rows) + "0]\n"},
      {"numbers in blocks", "xs:\n" + numbered("  - #.5\n", rows)},
  };
}

// Many small values for each byte, the same per byte at any length: the
// shape of about `n` bytes.
using fm_hostile = fm_shape (*)(int n);
const fm_hostile fm_hostile_shapes[] = {
    [](int n) { return fm_shape{"nested maps", "[" + repeat("{a: {b: {}}}, ", n / 14) + "{}]"}; },
    [](int n) { return fm_shape{"one-letter strings", "[" + repeat("a,", n / 2) + "a]"}; },
    [](int n) { return fm_shape{"empty maps", "[" + repeat("{},", n / 3) + "{}]"}; },
    [](int n) { return fm_shape{"empty lists in blocks", repeat("- []\n", n / 5)}; },
    [](int n) { return fm_shape{"keys", fm_numbered("k", ":\n", n / 7)}; },
};

// What the reader holds of its own besides the values: its buffers, the
// tokens it reads ahead on one line, and copies of the scalar at hand.
std::size_t fm_reader_bytes(const fm_shape& s) { return (std::size_t{512} << 10) + 2 * s.longest_scalar; }

TEST(Front_matter_budget, ChargeCoversTheValuesBuilt) {
  auto shapes = fm_ordinary();
  for (auto& table : fm_tables(20000)) shapes.push_back(std::move(table));
  for (auto make : fm_hostile_shapes) shapes.push_back(make(300000));
  for (const auto& s : shapes) {
    Front_matter::Budget budget;
    // Freeing the values counts too: it holds a work stack of containers.
    const std::size_t peak = test::peak_allocated_by([&] {
      Document::Metadata metadata = Document::Metadata::empty();
      ASSERT_TRUE(Markdown_loader::merge_frontmatter(metadata, s.yaml, budget).has_value()) << s.name;
    });
    EXPECT_LE(peak, budget.used + fm_reader_bytes(s)) << s.name;
    EXPECT_LE(budget.used, 2 * peak) << s.name;
  }
}

TEST(Front_matter_budget, HostileShapesFarPastTheRuleAreRefusedWithinIt) {
  constexpr int n = 8000000;  // each shape would take 1.6 to 2.8 times the rule of a file its size
  const std::size_t limit = Front_matter::file_limit(n);
  for (auto make : fm_hostile_shapes) {
    const fm_shape s = make(n);
    Front_matter::Budget budget{limit};
    Document::Metadata metadata = Document::Metadata::empty();
    decltype(Markdown_loader::merge_frontmatter(metadata, s.yaml, budget)) merged;
    const std::size_t peak =
        test::peak_allocated_by([&] { merged = Markdown_loader::merge_frontmatter(metadata, s.yaml, budget); });
    ASSERT_FALSE(merged.has_value()) << s.name;
    EXPECT_EQ(merged.error(), "YAML front matter would take more than " + std::to_string(limit) + " bytes of values");
    EXPECT_LE(peak, limit + fm_reader_bytes(s)) << s.name;
  }
}

// Many keys cost the table more than the values: a front matter whose values
// fit is refused for its entries.
TEST_F(LoaderTest, FrontMatterPastItsRuleFailsTheLoadNamingIt) {
  const std::string yaml = fm_numbered("k", ":\n", 400000);
  const std::string text = "---\n" + yaml + "---\nBody\n";
  Front_matter::Budget values{Front_matter::file_limit(text.size())};
  ASSERT_TRUE(Front_matter::parse(yaml, values).has_value());
  write("keys.md", text);
  auto loader = Markdown_loader::make(ws_, "keys.md");
  ASSERT_TRUE(loader.has_value());
  auto docs = loader->load();
  ASSERT_FALSE(docs.has_value());
  EXPECT_EQ(docs.error(), "keys.md: YAML front matter would take more than " +
                              std::to_string(Front_matter::file_limit(text.size())) + " bytes of values");
}

TEST_F(LoaderTest, OrdinaryFrontMatterFarUnderItsRuleLoadsAsBefore) {
  std::string yaml;
  for (const auto& s : fm_ordinary()) yaml += s.yaml;
  const std::string text = "---\n" + yaml + "---\n# Notes\n\nBody text.\n";
  Front_matter::Budget budget{Front_matter::file_limit(text.size())};
  Document::Metadata merged = Document::Metadata::empty();
  ASSERT_TRUE(Markdown_loader::merge_frontmatter(merged, yaml, budget).has_value());
  EXPECT_LT(budget.used, budget.limit / 10);

  write("notes.md", text);
  auto docs = load(&Markdown_loader::make, "notes.md");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].content, "Notes\nBody text.");
  auto expected = Front_matter::parse(yaml);
  ASSERT_TRUE(expected.has_value());
  for (const auto& [key, value] : expected->as_object()) {
    const Json* got = docs[0].metadata.find(key);
    ASSERT_NE(got, nullptr) << key;
    EXPECT_EQ(*got, value) << key;
  }
}

// Data tables of megabytes, which a rule of a few bytes of values per byte
// refused, load with every row.
TEST_F(LoaderTest, DataTablesOfMegabytesLoadWithEveryRow) {
  for (const auto& table : fm_tables(100000)) {
    const std::string text = "---\n" + table.yaml + "---\nBody\n";
    write("table.md", text);
    auto docs = load(&Markdown_loader::make, "table.md");
    ASSERT_EQ(docs.size(), 1u) << table.name;
    auto expected = Front_matter::parse(table.yaml);
    ASSERT_TRUE(expected.has_value()) << table.name;
    const auto& [key, rows] = expected->as_object().front();
    ASSERT_GE(rows.as_array().size(), 100000u) << table.name;
    const Json* got = docs[0].metadata.find(key);
    ASSERT_NE(got, nullptr) << table.name;
    EXPECT_EQ(*got, rows) << table.name;
  }
}

// The reader compares each directive with those before it and looks every
// tag up among them: lines that may be directives are few or refused.
TEST(Front_matter_budget, LinesThatMayBeDirectivesAreBounded) {
  auto directives = [](int n) { return fm_numbered("%TAG !t", "! tag:e.org,2000:\n", n) + "--- {a: !!str 1}\n"; };
  auto utf16le = [](const std::string& ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) out += std::string{c, '\0'};
    return out;
  };
  const std::string refused = "YAML front matter holds more than 64 lines beginning with \"%\"";
  struct Case {
    std::string yaml;
    bool accepted;
  };
  const Case cases[] = {
      {directives(64), true},
      {directives(65), false},
      {directives(1000000), false},
      {utf16le(directives(65)), false},
      {fm_numbered("%TAG !t", "! tag:e.org,2000:\r", 65) + "--- {}\r", false},
      {fm_numbered("p", ": 50% of 100%\n", 1000), true},
      {"note: |\n" + repeat("  % a comment in a text\n", 1000), true},
  };
  for (const auto& c : cases) {
    auto v = Front_matter::parse(c.yaml);
    if (c.accepted) {
      EXPECT_TRUE(v.has_value()) << c.yaml.substr(0, 40) << v.error().reason;
    } else {
      ASSERT_FALSE(v.has_value()) << c.yaml.substr(0, 40);
      EXPECT_TRUE(v.error().past_limit);
      EXPECT_EQ(v.error().reason, refused);
    }
  }
}

}  // namespace
}  // namespace vey
