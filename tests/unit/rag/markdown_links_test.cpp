// What links cost the Markdown converter: references whose labels go beyond
// ASCII (labels the converter matches across case and white space, inline
// links that are no uses, pages in other scripts that must load, shapes that
// must stay refused), and the search for the lines of links in paragraphs of
// many lines.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <random>
#include <set>

#include "loader_fixture.hpp"
#include "platform/unicode.hpp"
#include "rag/markdown_html.hpp"
#include "rag/markdown_loader.hpp"
#include "unit/cost_bounds.hpp"

namespace vey {
namespace {

using namespace testing_rag;

std::string utf8_of(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | c >> 6);
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | c >> 12);
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | c >> 18);
    out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

const std::string kReferencesRefused = "Markdown link references would make the converter read more than ";

// Pairs of labels the converter matches, or not: the two share a key exactly
// where it does, and a long definition of one used a thousand times by the
// other is refused before converting.
TEST(Markdown_html, LabelsTheConverterMatchesShareAKey) {
  struct Case {
    std::string definition;
    std::string use;
    bool matches;
    bool quoted = false;  // the definition stands in a block quote
  };
  const Case cases[] = {
      {"Straße", "STRASSE", true},
      {"strasse", "Straße", true},
      {"ẞ", "ss", true},
      {"ΟΔΗΓΌΣ", "οδηγός", true},
      {"οδος", "ΟΔΟΣ", true},
      {"\u212A", "k", true},  // Kelvin
      {"K", "\u212A", true},
      {"ſtraße", "STRASSE", true},
      {"Документация", "ДОКУМЕНТАЦИЯ", true},
      {"Éléphant", "éLÉPHANT", true},
      {"İ", "i\u0307", true},
      {"ﬀ", "FF", true},
      {"\u1FB3", "\u03B1\u03B9", true},  // ᾳ and αι
      {"a\u00A0b", "a b", true},
      {"参考\u3000资料", "参考 资料", true},
      {"a  b", "A\n b", true},
      {"\u2000a\u3000", "a", true},
      {"a\n> b", "a b", true, true},
      {"文档", "文档", true},
      // Not UTF-8: the converter reads such bytes as it can.
      {"\xC1\x81", "a", true},          // an overlong "A"
      {"x\xC0\xA0y", "X Y", true},      // an overlong space
      {"\xE0\x81\x81", "a", true},      // a longer one
      {"a\x80", "A\x80", true},
      {"m\xE9moire", "M\xE9MOIRE", true},  // Latin-1
      {"m\xC9moire", "m\xE9moire", false},
      {"m\xE9moire", "mémoire", false},
      {"n\xB0 1", "n\xB0  1", true},
      {"\xC3", "\xC3\xA9", false},
      {"\xED\xA0\x80", "\xED\xA0\x80", true},  // a surrogate
      {"ä", "a", false},
      {"Σ", "Ξ", false},
      {"\u2C2F", "\u2C5F", false},  // folded by newer Unicode data than the converter's
  };
  const std::string target = "/" + std::string(100000, 'a');
  for (const auto& c : cases) {
    const std::string definition = (c.quoted ? "> [" : "[") + c.definition + "]: ";
    auto links = Markdown_html::converter_links_for_tests(definition + "/t\n\n[" + c.use + "]\n");
    EXPECT_EQ(!links.empty(), c.matches) << c.definition << " / " << c.use;
    EXPECT_EQ(Markdown_html::label_key(c.definition) == Markdown_html::label_key(c.use), c.matches)
        << c.definition << " / " << c.use;
    if (!c.matches) continue;
    auto refused = Markdown_html::render(definition + target + "\n\n" + repeat("[" + c.use + "] ", 1000) + "\n");
    ASSERT_FALSE(refused.has_value()) << c.definition << " / " << c.use;
    EXPECT_TRUE(refused.error().starts_with(kReferencesRefused)) << refused.error();
  }
}

// Every character as the converter reads it (every valid one, each folding
// longer than one character, and the forms of its lenient decoding: bytes on
// their own, overlong forms, surrogates, values past U+10FFFF) is defined as
// a label and used once. The converter takes each use to the first definition
// it matches, which must be the first of the use's key.
TEST(Markdown_html, EveryLabelTheConverterReadsAsOneSharesItsKey) {
  std::vector<std::string> labels;
  std::set<std::string> longer;
  for (char32_t c = '0'; c < 0x20000; ++c) {
    if (c < 0x80 && !std::isalnum(static_cast<int>(c))) continue;
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string label = utf8_of(c);
    if (Markdown_html::label_key(label).empty()) continue;  // white space
    std::string folded = Unicode::fold_case(label);
    if (std::count_if(folded.begin(), folded.end(), [](char b) { return (b & 0xC0) != 0x80; }) > 1)
      longer.insert(folded);
    labels.push_back(std::move(label));
  }
  labels.insert(labels.end(), longer.begin(), longer.end());
  auto bytes = [](std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
  };
  for (int b = 0x80; b <= 0xFF; ++b) {
    labels.push_back(bytes({b}));
    labels.push_back(bytes({b, 'x'}));
  }
  for (int b = 0xC0; b <= 0xC1; ++b)
    for (int t = 0x80; t <= 0xBF; ++t) labels.push_back(bytes({b, t}));
  for (int t = 0x80; t <= 0x9F; ++t)
    for (int u = 0x80; u <= 0xBF; u += 3) {
      labels.push_back(bytes({0xE0, t, u}));    // overlong
      labels.push_back(bytes({0xED, t + 0x20, u}));  // surrogates
      labels.push_back(bytes({0xF0, t, u, t}));  // overlong
      labels.push_back(bytes({0xF5, t, u, t}));  // past U+10FFFF
    }
  std::erase_if(labels, [](const std::string& l) { return Markdown_html::label_key(l).empty(); });
  std::string markdown;
  for (std::size_t i = 0; i < labels.size(); ++i) markdown += "[" + labels[i] + "]: /" + std::to_string(i) + "\n";
  markdown += "\n";
  for (const auto& label : labels) markdown += "[" + label + "]\n\n";
  auto links = Markdown_html::converter_links_for_tests(markdown);
  ASSERT_EQ(links.size(), labels.size());
  std::map<std::string, std::size_t> first;  // key -> first label of it
  for (std::size_t i = 0; i < labels.size(); ++i) first.emplace(Markdown_html::label_key(labels[i]), i);
  int differing = 0;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    const std::size_t matched = std::stoul(links[i].target.substr(1));
    const std::size_t expected = first.at(Markdown_html::label_key(labels[i]));
    if (matched != expected && ++differing <= 10)
      ADD_FAILURE() << "the converter matches \"" << labels[i] << "\" with \"" << labels[matched]
                    << "\", the key with \"" << labels[expected] << "\"";
  }
  EXPECT_EQ(differing, 0);
}

// Random labels of bytes, and variants of them in other case, spacing and
// encodings: "[x][L1]" links to the one definition "[L2]: /u" exactly when
// the two keys are equal. Over bytes that may stop a label being one, or
// whose ">" the keys take for white space, a link still needs equal keys.
TEST(Markdown_html, RandomLabelsLinkExactlyWhereTheirKeysAreEqual) {
  std::mt19937 random(50);
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(random); };
  const std::vector<std::string> pieces = {
      "a", "B", "s", "S", "k", "z", "7", " ", "  ", "\t", "\v", "\f", "ß", "ẞ", "Σ", "σ", "ς", "\u212A", "ſ",
      "ﬀ", "ΐ", "ᾳ", "İ", "\u00A0", "\u3000", "\u2000", "é", "É", "\xC1\x81", "\xC0\xA0", "\xE0\x81\x81",
      "\xC3", "\xA9", "\xE9", "\xC9", "\xB0", "\x80", "\xFF", "\xF5\x80\x80\x80", "\xED\xA0\x80", ".", "-"};
  auto random_label = [&] {
    std::string label;
    for (std::size_t n = 1 + pick(6); n > 0; --n) {
      if (pick(3) == 0)
        label += static_cast<char>(0x80 + pick(0x80));
      else
        label += pieces[pick(pieces.size())];
    }
    return label;
  };
  // Another spelling of some of the label: case, spacing, encoding.
  auto variant = [&](const std::string& label) {
    std::string out;
    for (char c : label) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x80 && std::isalpha(b) && pick(2) == 0) {
        out += static_cast<char>(std::isupper(b) ? std::tolower(b) : std::toupper(b));
      } else if (b < 0x80 && pick(4) == 0) {
        out += static_cast<char>(0xC0 | b >> 6);  // overlong
        out += static_cast<char>(0x80 | (b & 0x3F));
      } else if (c == ' ' && pick(2) == 0) {
        out += pick(2) == 0 ? "\u3000" : " \t ";
      } else {
        out += c;
      }
    }
    return out;
  };
  auto linked = [](const std::string& use, const std::string& definition) {
    for (const auto& link : Markdown_html::converter_links_for_tests("[" + definition + "]: /u\n\n[x][" + use + "]\n"))
      if (link.target == "/u") return true;
    return false;
  };
  int equal = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    const std::string first = random_label();
    const std::string second = pick(2) == 0 ? variant(first) : random_label();
    const std::string k1 = Markdown_html::label_key(first);
    const std::string k2 = Markdown_html::label_key(second);
    if (k2.empty()) continue;  // no definition
    equal += k1 == k2;
    ASSERT_EQ(linked(first, second), k1 == k2) << "[" << first << "] / [" << second << "]";
  }
  EXPECT_GT(equal, 1000);  // the variants give equal keys often
  // Any bytes but brackets, backslashes and line ends.
  for (int trial = 0; trial < 20000; ++trial) {
    std::string labels[2];
    for (auto& label : labels)
      for (std::size_t n = 1 + pick(8); n > 0; --n) {
        const char c = static_cast<char>(pick(256));
        if (c != '[' && c != ']' && c != '\\' && c != '\n' && c != '\r') label += c;
      }
    if (linked(labels[0], labels[1])) {
      ASSERT_EQ(Markdown_html::label_key(labels[0]), Markdown_html::label_key(labels[1]))
          << "[" << labels[0] << "] / [" << labels[1] << "]";
    }
  }
}

// A bracketed text before a "(" is no use of a reference only where the
// converter surely reads an inline link there; every other shape may fall
// back to a reference and is counted.
TEST(Markdown_html, OnlyTextsTheConverterTakesForInlineLinksAreNoUses) {
  struct Case {
    std::string text;
    bool read;     // the converter reads the definition of "r"
    bool counted;  // the estimate counts a use of it
  };
  const Case cases[] = {
      {"[r](/x)", false, false},
      {"[r](/x \"t\")", false, false},
      {"[r]( /x 't' )", false, false},
      {"[r](/x (t))", false, false},
      {"![r](/x)", false, false},
      {"[r]()", false, false},
      {"[r](/a(b)c)", false, false},
      {"[r](/x \"t\\\"u\")", false, false},
      // Inline links the estimate leaves to the converter's own reading.
      {"[r](<x>)", false, true},
      {"[r](/x \"a<b\")", false, true},
      {"[r](/x\n\"t\")", false, true},
      // The converter falls back to the reference.
      {"[r](/x \"t)", true, true},
      {"[r](/x y)", true, true},
      {"[r](/a(b)", true, true},
      {"[r](/x (t(u)))", true, true},
      {"[r](`)`)", true, true},                // a code span reaches past the ")"
      {"[r](<b c=\">)\">)", true, true},       // so does raw HTML
      {"[r] (/x)", true, true},
      {"[t][r](/x)", true, true},              // the label of a full reference
      {"[t]![r](/x)", true, true},
      {"[r][](/x)", true, true},
  };
  const std::string definition = "[r]: /" + std::string(1000, 'd') + "\n\n";
  for (const auto& c : cases) {
    const std::string markdown = definition + c.text + "\n";
    std::size_t read = 0;
    for (const auto& link : Markdown_html::converter_links_for_tests(markdown)) read += link.target.size() == 1001;
    EXPECT_EQ(read, c.read ? 1u : 0u) << c.text;
    // The definition's own label counts as one use.
    EXPECT_EQ(Markdown_html::reference_bytes(markdown), (c.counted ? 2 : 1) * 1001u) << c.text;
  }
}

// A changelog of 1,500 entries each citing a memo by its number, in the
// memo's reference, with a few short definitions and a logo written as a
// data: URI, in UTF-8 or in Latin-1 ("é" and "°" one byte each).
std::string memo_changelog(bool latin1) {
  const std::string e = latin1 ? "\xE9" : "é";
  const std::string degree = latin1 ? "\xB0" : "°";
  const std::string memo = "m" + e + "moire";
  std::string markdown = "![logo][logo]\n\n# Journal des modifications\n\n";
  for (int i = 0; i < 1500; ++i)
    markdown += "## Version 2." + std::to_string(i) + "\n\n* Corrige la fuite d" + e + "crite dans la [" + memo + " n" +
                degree + " " + std::to_string(i) + "][" + memo + "].\n\n";
  markdown += "[" + memo + "]: https://example.org/memoire\n";
  markdown += numbered("[ref-#]: https://example.org/ref/#\n", 11);
  return markdown + "[logo]: data:image/png;base64," + std::string(48000, 'A') + "\n";
}

// Ordinary pages in other scripts, with many links and long definitions
// (badges written as data: URIs), labels matching across case or holding
// non-breaking spaces: each loads with its text, and the estimate still
// covers what the converter hands out.
TEST_F(LoaderTest, OrdinaryPagesInOtherScriptsLoad) {
  const std::string badge = "data:image/svg+xml;base64," + std::string(6000, 'Q');
  struct Case {
    std::string name;
    std::string markdown;
    std::string text;  // how the content ends
  };
  const Case cases[] = {
      {"cyrillic.md",
       "# Документация\n\n" + numbered("См. [Ссылка на раздел #](https://example.org/#).\n", 20000) +
           "\n![значок][] Конец.\n\n[значок]: data:image/svg+xml;base64," + std::string(2048, 'A') + "\n",
       "Ссылка на раздел 19999\n.\nКонец."},
      {"greek.md",
       "# Οδηγός\n\n" + numbered("Δείτε τον [Οδηγό χρήσης][ΟΔΗΓΌΣ] και [ενότητα #](https://example.org/#).\n",
                                        5000) +
           "\n[οδηγός]: https://example.org/" + std::string(4000, 'g') + " \"Οδηγός χρήσης\"\n",
       "Οδηγό χρήσης\nκαι\nενότητα 4999\n."},
      {"cjk.md",
       "# 文档\n\n" + numbered("参见[第#节](https://example.org/#)和[参考\u3000资料]。\n", 5000) +
           "\n[参考 资料]: https://example.org/" + std::string(1000, 'c') + "\n",
       "第4999节\n和\n参考\u3000资料\n。"},
      {"latin.md",
       "# Développement\n\n" + numbered("[![État #][badge-#]][ci] ", 12) + "\n\n" +
           numbered("Voir [la section « Éléments » #](https://example.org/#), la [Straße][STRASSE], "
                           "l'[échelle][\u212Aelvin] et la [Wiſſenſchaft].\n",
                           5000) +
           "\n" + numbered("[badge-#]: " + badge + "\n", 12) +
           "[ci]: https://ci.example.org\n[straße]: https://example.org/strasse\n"
           "[kelvin]: https://example.org/kelvin\n[Wissenschaft]: https://example.org/wissenschaft\n",
       "la section « Éléments » 4999\n, la\nStraße\n, l'\néchelle\net la\nWiſſenſchaft\n."},
      {"nbsp.md",
       numbered("Voir le [Chapitre\u00A01] et [le chapitre #](https://example.org/#).\n", 5000) +
           "\n[chapitre 1]: https://example.org/" + std::string(3000, 'n') + " 'Le premier chapitre'\n",
       "le chapitre 4999\n."},
      {"changelog.md", memo_changelog(false), "mémoire n° 1499\n."},
      // Its bytes that are not UTF-8 read as the HTML parser reads them.
      {"latin1.md", memo_changelog(true), "m\uFFFDmoire n\uFFFD 1499\n."},
      // A collapsed reference is one use: 30 uses of a 1 MiB target.
      {"collapsed.md", "[x]: /" + std::string(1 << 20, 'a') + "\n\n" + repeat("[x][] ", 30) + "\n",
       "x"},
  };
  for (const auto& c : cases) {
    write(c.name, c.markdown);
    auto docs = load(&Markdown_loader::make, c.name);
    ASSERT_EQ(docs.size(), 1u) << c.name;
    const std::string& content = docs[0].content;
    EXPECT_TRUE(content.ends_with(c.text))
        << c.name << ": " << content.substr(content.size() - std::min<std::size_t>(content.size(), 120));
    std::size_t handed_out = Markdown_html::converter_reference_bytes_for_tests(c.markdown);
    EXPECT_GE(Markdown_html::reference_bytes(c.markdown) + c.markdown.size(), handed_out) << c.name;
  }
  // The Latin-1 changelog reads as its UTF-8 copy, links and all.
  std::string expected = load(&Markdown_loader::make, "changelog.md").at(0).content;
  for (std::string_view letter : {"é", "°"})
    for (auto at = expected.find(letter); at != std::string::npos; at = expected.find(letter, at))
      expected.replace(at, letter.size(), "\uFFFD");
  EXPECT_EQ(load(&Markdown_loader::make, "latin1.md").at(0).content, expected);
}

constexpr std::size_t kAll = std::size_t(-1);

// What the converter's blocks make each pair of brackets cost: the place of
// its "]" in its own block (a list item's paragraph, a heading, a paragraph
// of a block quote), more for lookups it may make twice and for labels it
// joins across lines, nothing in code, HTML and definitions. The first count
// by runs of lines never falls below it.
TEST(Markdown_html, LinkLineStepsCountPlacesInTheConvertersBlocks) {
  struct Case {
    std::string markdown;
    std::size_t steps;
  };
  const Case cases[] = {
      {"[a]\n[b]\n", 1 + 2},
      {"[a]\n \t\n[b]\n", 1 + 1},
      {"[a]\r\n[b]\r[c]\n", 1 + 2 + 3},
      {"x\ny [a] [b]", 2 + 2},
      {"> [a]\n>\n> [b]\n", 1 + 1},
      {"- [a]\n  [b]\n", 1 + 2},
      {"- [a]\n- [b]\n", 1 + 1},
      {"1. [a]\n2. [b]\n", 1 + 1},
      {"- [a]\n\n- [b]\n", 1 + 1},
      {"- [a]\n  - [b]\n", 1 + 1},
      {"> - [a]\n>   [b]\n> - [c]\n", 1 + 2 + 1},
      {"- x\n[a]\n[b]\n", 2 + 3},  // lazy lines of the item's paragraph
      {"# [a]\n[b]\n", 1 + 1},
      {"[a](b)\n===\n[c]\n", 1 + 2},  // counted from the underline on
      // Without the tables of other dialects, rows are lines of a paragraph.
      {"| [a](b) | x |\n| [c](d) | y |\n", 1 + 2},
      // Code, HTML, escapes and autolinks hold no pairs.
      {"```\n[a]\n[b]\n```\n", 0},
      {"    [a]\n    [b]\n", 0},
      {"<div>\n[a]\n[b]\n</div>\n", 0},
      {"<span x=[a]>\n[b]\n", 0},
      {"<![CDATA[\n```\n]]>\n[a]\n", 1},
      {"\\[a\\] [b]\n", 1},
      {"`[a]` <b title=\"]\"> [c]\n", 1},
      {"<https://example.org/[a]> [c]\n", 1},
      {"```\n[a]\n```\n[b]\n", 2},  // the closing fence hands out nothing
      // Lookups made twice: after a "(" that is no sure inline link, and for
      // the label of a full reference.
      {"[a](b)\n[c](d e f)\n", 1 + 2 * 2},
      {"[a][b]\n", 1 + 1},
      {"[a][]\n", 1 + 1},
      {"[a]![b]\n", 1 + 1},
      {"[a] [b]\n", 1 + 1},
      // Pairs nest; a label across lines is joined, twice.
      {"[a\n[b]\nc]\n", 2 + 3 + 2 * (8 + 2)},
      // Definitions that open a paragraph are taken out of it.
      {"[a]: /x 't'\n[b]:/y\n[c]\n", 1},
      {"[a]: /x\n\n[b]\n", 1},
      {"x\n[a]: /x\n[b]\n", 2 + 3},
      {"[a]: /x\n[^1]: a note\n[b]: /y\n", 1 + 2},
      // Not when the paragraph may start with a line that hands out nothing,
      // nor when the line does not start with the label.
      {"\\\n[a]: /x\n[b]\n", 2 + 3},
      {"`\n`\n[a]\n", 3},
      {"*[a]: /x*\n[b]\n", 1 + 2},
      {"<span [a]>\n[b]\n", 1 + 2},
      // A setext heading of definitions may leave its underline to open a
      // paragraph of what follows: from there the runs of lines count.
      {"[a]: /x\n===\n[b]\n", 3 * 3 + 2 * (14 + 3)},
      {"# [a]: /x\n[b]\n", 1 + 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Markdown_html::link_line_steps_by_blocks(c.markdown, kAll), c.steps) << c.markdown;
    EXPECT_GE(Markdown_html::link_line_steps(c.markdown, kAll), c.steps) << c.markdown;
  }
}

// Every "]" outside definitions that open a run of lines counts three times
// its place in the run and twice the bytes and lines since the run's start;
// past `enough`, the converter's blocks count.
TEST(Markdown_html, LinkLineStepsCountRunsOfLinesFirst) {
  struct Case {
    std::string markdown;
    std::size_t enough;
    std::size_t steps;
  };
  const Case cases[] = {
      {"[a]\n[b]\n", kAll, (3 * 1 + 2 * (2 + 1)) + (3 * 2 + 2 * (6 + 2))},
      {"[a]\n\n[b]\n", kAll, 2 * (3 * 1 + 2 * (2 + 1))},
      {"> [a]\n>\n> [b]\n", kAll, (3 * 1 + 2 * (4 + 1)) + (3 * 3 + 2 * (12 + 3))},
      {"[a]: /x\n[b]: /y\n\n[c]\n", kAll, 3 * 1 + 2 * (2 + 1)},
      {"```\n[a]\n```\n", kAll, 3 * 2 + 2 * (6 + 2)},
      {"```\n[a]\n```\n", 0, 0},
      {"[a]\n[b]\n", 0, 1 + 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Markdown_html::link_line_steps(c.markdown, c.enough), c.steps) << c.markdown;
}

// Ordinary pages with a link on each of many lines cost the converter one
// lookup in a block of a line or a few: the count grows with the links, not
// their square. Rows of a table are one paragraph to the converter.
TEST(Markdown_html, OrdinaryLinkPagesCostLinearSteps) {
  constexpr int n = 3000;
  struct Case {
    std::string name;
    std::string markdown;
    std::size_t steps;
  };
  const Case cases[] = {
      {"dashes", numbered("- [Project #](https://example.com/p/#) - a tool\n", n), n},
      {"stars", numbered("* [Проект #](https://example.com/p/#) — описание\n", n), n},
      {"pluses", numbered("+ [Project #](https://example.com/p/#)\n", n), n},
      {"numbered", numbered("1. [Project #](https://example.com/p/#)\n", n), n},
      {"loose", numbered("- [Project #](https://example.com/p/#)\n\n", n), n},
      {"nested", numbered("- [a #](x)\n  - [b #](y)\n    1. [c #](z)\n", n), 3 * n},
      {"quoted", numbered("> - [Project #](https://example.com/p/#)\n", n), n},
      {"lazy", numbered("- [Project #](https://example.com/p/#)\nsee [more](x)\n", n), 3 * n},
      {"references", numbered("- [Project #][p#]\n", n) + "\n" + numbered("[p#]: https://example.com/p/#\n", n),
       2 * n},
      {"changelog",
       numbered("[Release #](https://x/r/#)\n---\n\n* Fixed [issue #](https://x/i/#) by [@u#](https://x/u/#)\n"
                "* Added [a thing](https://x)\n\n",
                n),
       4 * n},
      {"prose", numbered("Hard-wrapped prose with [a link](https://x/#)\nthat goes on [here](y) and\nends.\n\n", n),
       3 * n},
      {"table", "| a | b |\n|---|---|\n" + numbered("| [x#](u#) | y |\n", n),
       (n + 2) * (n + 3) / 2 - 1 - 2},
  };
  for (const auto& c : cases) EXPECT_EQ(Markdown_html::link_line_steps_by_blocks(c.markdown, kAll), c.steps) << c.name;
}

// Paragraphs of many lines with links cost the converter time with the
// square of their lines, whatever the lines before them make of the blocks of
// a copy; link lists, tables and code of as many lines load.
TEST_F(LoaderTest, ParagraphsOfManyLinesWithLinksAreRefusedBeforeConverting) {
  struct Case {
    std::string name;
    std::string markdown;
    std::string text;  // how the content ends; "" for a refusal
  };
  const Case cases[] = {
      {"log.md", "```\n" + numbered("[12:#] ok\n", 70000) + "```\n", "[12:69999] ok"},
      {"html.md", "<div>\n" + numbered("<i>[#]</i>\n", 70000) + "</div>\n", "[69999]"},
      // Lists and tables long enough that their runs of lines pass the budget.
      {"list.md", numbered("- [p#](u)\n", 25000), "p24999"},
      {"stars.md", numbered("* [Проект #](u) — описание\n", 25000), "Проект 24999\n— описание"},
      {"quoted.md", numbered("> 1. [p#](u)\n", 25000), "p24999"},
      {"table.md", "| name | page |\n|---|---|\n" + numbered("| [name #](https://example.org/#) | # |\n", 20000),
       "name 19999\n| 19999 |"},
      {"lines.md", repeat("[a](b)\n", 200000), ""},
      {"shortcuts.md", repeat("> [a]\n", 200000), ""},
      {"item.md", "- x\n" + repeat("  [a](b)\n", 200000), ""},
      {"after_code.md", "```\n" + repeat("[x]\n", 1000) + "```\n" + repeat("[a]\n", 200000), ""},
      {"after_tag.md", "<span [a]>\n" + repeat("[a](b)\n", 200000), ""},
      {"after_cdata.md", "<![CDATA[\n```\n]]>\n" + repeat("[a](b)\n", 200000), ""},
      {"after_heading.md", "[a]: /x\n===\n" + repeat("    [a](b)\n", 200000), ""},
      {"after_spans.md", repeat("`\n`\n", 100000) + repeat("[a](b)\n", 100000), ""},
      {"after_break.md", "\\\n" + repeat("[a]: /x\n", 200000), ""},
      {"nested.md", repeat("[" + std::string(200, 'x') + "\n", 10000) + repeat("]\n", 10000), ""},
  };
  for (const auto& c : cases) {
    write(c.name, c.markdown);
    const double start = test::thread_seconds();
    auto docs = Markdown_loader::make(ws_, c.name)->load();
    const double seconds = test::thread_seconds() - start;
    if (c.text.empty()) {
      ASSERT_FALSE(docs.has_value()) << c.name;
      EXPECT_TRUE(docs.error().starts_with(c.name + ": Markdown links in paragraphs of many lines would make the "
                                                    "converter take more than "))
          << docs.error();
      EXPECT_LT(seconds, test::scaled(2.0)) << c.name;  // 0.1 s; 13 s converting the first
    } else {
      ASSERT_TRUE(docs.has_value()) << c.name << ": " << docs.error();
      EXPECT_TRUE(docs->at(0).content.ends_with(c.text)) << c.name << ": " << docs->at(0).content.substr(
          docs->at(0).content.size() - std::min<std::size_t>(docs->at(0).content.size(), 80));
    }
  }
}

}  // namespace
}  // namespace vey
