#include "platform/html/html.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/html/html_nesting.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "unit/cost_bounds.hpp"
#include "unit/html/encoded.hpp"

// Where the parser's failed checks go (see html.cpp).
extern "C" [[noreturn]] void html_parser_check_failed(const char* expression, const char* file, unsigned line,
                                                      const char* function);

namespace vey {
namespace {

Html::Document parse(std::string_view bytes) {
  auto doc = Html::Document::parse(bytes);
  EXPECT_TRUE(doc.has_value()) << doc.error();
  return std::move(*doc);
}

Html::Selector selector(std::string_view text) { return *Html::Selector::parse(text); }

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// `format` with each "#" replaced by the count of the copy, `n` times.
std::string numbered(std::string_view format, int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    for (char c : format) out += c == '#' ? std::to_string(i) : std::string(1, c);
  return out;
}

Html::markup_estimate estimate(std::string_view page) {
  return Html::estimate_markup(page, Html::limits_for(page.size()));
}

// Copies of what `part(i)` makes for i = 0, 1, ... until they reach `size` bytes.
template <class F>
std::string filled(std::size_t size, F part) {
  std::string out;
  for (int i = 0; out.size() < size; ++i) out += part(i);
  return out;
}

// Ordinary pages of about `size` bytes, as sites and generators write them.
std::string manual_page(std::size_t size) {
  return "<!DOCTYPE html>\n<html><head><title>Manual</title><style>body{}</style></head><body>\n"
         "<nav><a href=\"/\">Home</a></nav><main>\n" +
         filled(size,
                [](int i) {
                  std::string n = std::to_string(i);
                  std::string rows;
                  for (int r = 0; r < 4; ++r)
                    rows += "<tr><td>k" + std::to_string(r) + "</td><td>" + std::to_string(r) +
                            "</td><td>what value " + std::to_string(r) + " means here</td></tr>\n";
                  return "<h2 id=\"s" + n + "\">" + n + ". Option " + n + "</h2>\n<p>The option <code>opt_" + n +
                         "</code> sets how input is read. See <a href=\"#s" + n + "\">section " + n +
                         "</a> and the <em>notes</em> below.</p>\n<ul>\n<li>First: <b>on</b> keeps it.</li>\n"
                         "<li>Second: <b>off</b> drops it.</li>\n</ul>\n<table class=\"options\">\n<thead><tr>"
                         "<th>Key</th><th>Value</th><th>Meaning</th></tr></thead>\n<tbody>\n" +
                         rows + "</tbody>\n</table>\n<pre><code>tool --opt-" + n + "=on input.txt\n</code></pre>\n";
                }) +
         "</main><footer>last words</footer></body></html>\n";
}

std::string news_page(std::size_t size) {
  return "<!DOCTYPE html><html><body><div id=\"main\">\n" + filled(size, [](int i) {
           std::string n = std::to_string(i);
           return "<article class=\"story\"><h2><a href=\"/news/2024/05/story-" + n + ".html\">Headline " + n +
                  " about the day</a></h2>\n<p class=\"meta\">By <a href=\"/authors/" + std::to_string(i % 50) +
                  "\">Reporter</a> &middot; <time datetime=\"2024-05-01\">May 1</time></p>\n<p>" +
                  repeat("The council met on Tuesday to discuss the new budget, and agreed on most points. ", 3) +
                  "</p>\n</article>\n";
         }) + "</div></body></html>\n";
}

std::string search_results_page(std::size_t size) {
  return "<html><body><table>\n" + filled(size, [](int i) {
           std::string n = std::to_string(i);
           return "<tr><td>" + n + ".</td><td><a rel=\"nofollow\" href=\"https://example.org/page/" + n +
                  "\" class=\"result-link\">Result " + n + "</a></td></tr>\n<tr><td></td><td class=\"result-snippet\">"
                  "A snippet of the page, with <b>query</b> words in bold.</td></tr>\n";
         }) + "</table></body></html>\n";
}

// One-word cells: the densest ordinary markup.
std::string data_table_page(std::size_t size) {
  return "<html><body><table>\n<tr><th>id</th><th>a</th><th>b</th><th>c</th></tr>\n" + filled(size, [](int i) {
           return "<tr><td>" + std::to_string(i) + "</td><td>" + std::to_string(i % 97) + "</td><td>" +
                  std::to_string(i % 13) + ".5</td><td>x</td></tr>\n";
         }) + "</table></body></html>\n";
}

// Unclosed fonts and bold around tables: the parser opens them again in
// every paragraph.
std::string legacy_page(std::size_t size) {
  return "<html><body>\n" + filled(size, [](int i) {
           std::string n = std::to_string(i);
           return "<font face=\"Arial\" size=\"2\"><b>Notice " + n +
                  "\n<table border=1><tr><td><font color=\"#" + std::to_string(100000 + i * 7919 % 800000) +
                  "\">cell " + n + "</font></td><td>value</td></tr></table>\n<p>Text after the table, still bold.\n";
         }) + "</body></html>\n";
}

std::string forum_page(std::size_t size) {
  const std::string post = repeat("I tried the setting you suggested and it works, thanks. ", 6);
  return "<html><body>\n" + filled(size, [&](int i) {
           std::string u = std::to_string(i % 300);
           return "<div class=\"post\" id=\"p" + std::to_string(i) + "\"><div class=\"author\"><a href=\"/u/" + u +
                  "\">user" + u + "</a></div><div class=\"body\"><font size=2>" + post +
                  "</font><br>\n<blockquote>quoted <b>text</b></blockquote></div></div>\n";
         }) + "</body></html>\n";
}

// Posts written by hand with tags opened and closed at random, misnested and
// left open: the parser closes, reopens and adopts formatting elements at
// nearly every tag (about 0.26 µs a byte in Release, the costliest ordinary
// markup measured).
std::string misnested_posts_page(std::size_t size) {
  static const char* const tags[] = {"<b>", "<i>", "</b>", "</i>", "<p>", "<font color=red>", "</font>", "<u>",
                                     "</u>", "<a href=#>", "</a>", "<br>", "<div>", "</div>", "<table><tr><td>",
                                     "</td></tr></table>", "<blockquote>", "</blockquote>", "<span>", "</span>",
                                     "<em>", "</p>"};
  std::uint32_t state = 1;
  return "<html><body>\n" + filled(size, [&](int i) {
           std::string post = "<div class=post><p>Post " + std::to_string(i);
           for (int w = 0; w < 25; ++w) {
             state = state * 1103515245u + 12345u;
             post += std::string(" ") + tags[(state >> 16) % std::size(tags)] + "word" + std::to_string(state % 1000);
           }
           return post + "\n";
         }) + repeat("</table>", 1000) + "<p>end of posts";
}

// n distinct unclosed bold elements in a table, then n rows each followed by
// text that the parser moves out of the table, opening all n again for it.
std::string reopened_in_table(int n) {
  return "<table>" + numbered("<b id=#>", n) + repeat("<tr><td>y</td></tr>x", n) + "</table>";
}
// Icons as sites draw them: an svg with an accessible title (and a
// description, or a label in a foreignObject) in each item of a list.
std::string icon_page(int n, std::string_view kind) {
  std::string out = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Icons</title></head><body>"
                    "<main><ul class=\"icons\">\n";
  for (int i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    std::string svg;
    if (kind == "title")
      svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" role=\"img\" aria-labelledby=\"t" + k +
            "\"><title id=\"t" + k + "\">Icon " + k + "</title><path d=\"M10 20v-6h4v6h5v-8h3L12 3 2 12h3v8z\"/></svg>";
    else if (kind == "desc")
      svg = "<svg viewBox=\"0 0 24 24\"><title>Icon " + k + "</title><desc>A house, " + k +
            "</desc><g fill=\"none\"><circle cx=\"12\" cy=\"12\" r=\"10\"/><path d=\"M2 2L22 22\"/></g></svg>";
    else
      svg = "<svg width=\"120\" height=\"40\"><rect width=\"120\" height=\"40\" rx=\"4\"/><foreignObject x=\"4\" y=\"4\" "
            "width=\"112\" height=\"32\"><p class=\"label\">Label <b>" + k + "</b></p></foreignObject></svg>";
    out += "<li><a href=\"/icons/" + k + "\">" + svg + "<span>icon " + k + "</span></a></li>\n";
  }
  return out + "</ul></main><footer>end of icons</footer></body></html>\n";
}

// Formulas as encyclopaedia pages write them: MathML with its TeX as an
// annotation, inside a span beside a fallback image.
std::string encyclopaedia_page(int n) {
  std::string out = "<!DOCTYPE html><html><head><title>Algebra</title></head><body><div id=\"content\">\n";
  for (int i = 0; i < n; ++i) {
    std::string k = std::to_string(i);
    out += "<p>The equation <span class=\"mwe-math-element\"><span class=\"mwe-math-mathml-inline\" style=\"display: "
           "none;\"><math xmlns=\"http://www.w3.org/1998/Math/MathML\" alttext=\"x^{2}+" + k +
           "\"><semantics><mrow class=\"MJX-TeXAtom-ORD\"><mstyle displaystyle=\"true\" scriptlevel=\"0\"><msup><mi>x"
           "</mi><mrow class=\"MJX-TeXAtom-ORD\"><mn>2</mn></mrow></msup><mo>+</mo><mn>" + k +
           "</mn><mtext>&#xA0;for all&#xA0;</mtext><mi>x</mi></mstyle></mrow><annotation encoding=\"application/x-tex\">"
           "{\\displaystyle x^{2}+" + k + "}</annotation></semantics></math></span><img src=\"/m/" + k +
           ".svg\" class=\"mwe-math-fallback-image-inline\" alt=\"x^{2}\"></span> holds, as <a href=\"#r" + k +
           "\">shown</a>.</p>\n";
  }
  return out + "</div><p>Retrieved from the encyclopaedia.</p></body></html>\n";
}

// What a converter of documents to standalone HTML with MathML writes for a
// set of exercises: inline and display formulas, fractions, roots, matrices.
std::string mathml_export(int exercises) {
  std::string out =
      "<!DOCTYPE html>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" lang=\"\" xml:lang=\"\">\n<head>\n"
      "  <meta charset=\"utf-8\" />\n  <meta name=\"generator\" content=\"converter\" />\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, user-scalable=yes\" />\n"
      "  <title>Exercises</title>\n  <style>\n    code{white-space: pre-wrap;}\n    span.smallcaps{font-variant: "
      "small-caps;}\n    div.columns{display: flex; gap: min(4vw, 1.5em);}\n  </style>\n</head>\n<body>\n"
      "<header id=\"title-block-header\">\n<h1 class=\"title\">Exercises</h1>\n</header>\n";
  for (int i = 1; i <= exercises; ++i) {
    std::string k = std::to_string(i);
    out += "<h2 id=\"exercise-" + k + "\">Exercise " + k + "</h2>\n<p>Solve <math display=\"inline\" "
           "xmlns=\"http://www.w3.org/1998/Math/MathML\"><semantics><mrow><msup><mi>x</mi><mn>2</mn></msup><mo>+</mo>"
           "<mn>" + k + "</mn><mi>x</mi><mo>=</mo><mn>0</mn></mrow><annotation encoding=\"application/x-tex\">x^2 + " +
           k + "x = 0</annotation></semantics></math> for <math display=\"inline\" "
           "xmlns=\"http://www.w3.org/1998/Math/MathML\"><semantics><mi>x</mi><annotation encoding=\"application/x-tex\">"
           "x</annotation></semantics></math>.</p>\n<p><math display=\"block\" "
           "xmlns=\"http://www.w3.org/1998/Math/MathML\"><semantics><mrow><mi>x</mi><mo>=</mo><mfrac><mrow><mo>−</mo>"
           "<mi>b</mi><mo>±</mo><msqrt><mrow><msup><mi>b</mi><mn>2</mn></msup><mo>−</mo><mn>4</mn><mi>a</mi><mi>c</mi>"
           "</mrow></msqrt></mrow><mrow><mn>2</mn><mi>a</mi></mrow></mfrac><mspace width=\"1.0em\"></mspace><mtext>if"
           "</mtext><mspace width=\"0.333em\"></mspace><mrow><mo stretchy=\"true\" form=\"prefix\">(</mo><mtable><mtr>"
           "<mtd columnalign=\"center\"><mi>a</mi></mtd><mtd columnalign=\"center\"><mn>" + k + "</mn></mtd></mtr>"
           "</mtable><mo stretchy=\"true\" form=\"postfix\">)</mo></mrow></mrow><annotation encoding=\"application/x-tex\">"
           "x = \\frac{-b \\pm \\sqrt{b^2-4ac}}{2a}</annotation></semantics></math></p>\n<ol type=\"a\">\n"
           "<li><p>Check <math display=\"inline\" xmlns=\"http://www.w3.org/1998/Math/MathML\"><semantics><mrow>"
           "<msub><mi>x</mi><mn>1</mn></msub><mo>+</mo><msub><mi>x</mi><mn>2</mn></msub></mrow><annotation "
           "encoding=\"application/x-tex\">x_1 + x_2</annotation></semantics></math>.</p></li>\n<li><p>Done.</p></li>\n"
           "</ol>\n";
  }
  return out + "</body>\n</html>\n";
}

// A page of web components: templates of cards with svg icons and
// formulas, the cards themselves, and a sprite of symbols.
std::string component_page(std::size_t size) {
  std::string out =
      "<!DOCTYPE html><html><head><title>Components</title><script type=\"module\" src=\"/app.js\"></script></head>"
      "<body><svg style=\"display:none\"><defs><symbol id=\"star\" viewBox=\"0 0 24 24\"><title>Star</title><path "
      "d=\"M12 2l3 7h7l-6 4 2 7-6-4-6 4 2-7-6-4h7z\"/></symbol></defs></svg>\n"
      "<template id=\"card\"><article class=\"card\"><header><svg class=\"icon\"><use href=\"#star\"></use></svg>"
      "<slot name=\"title\"></slot></header><div class=\"body\"><slot></slot></div></article></template>\n"
      "<template id=\"row\"><tr><td class=\"name\"></td><td class=\"value\"></td></tr></template>\n<main>\n";
  return out + filled(size, [](int i) {
           std::string k = std::to_string(i);
           return "<my-card data-id=\"" + k + "\"><span slot=\"title\">Card " + k + "</span><p>Rated <svg "
                  "class=\"icon\" role=\"img\"><title>star</title><use href=\"#star\"></use></svg> with <math><mi>r</mi>"
                  "<mo>=</mo><mn>" + k + "</mn></math>.</p><template shadowrootmode=\"open\"><style>:host{display:"
                  "block}</style><slot></slot></template></my-card>\n";
         }) + "</main><p>end of components</p></body></html>\n";
}

// 40 distinct open bold elements, then paragraphs of one letter up to `size`.
std::string bold_paragraphs(std::size_t size) { return numbered("<b id=#>", 40) + filled(size, [](int) { return std::string("<p>x</p>"); }); }
// Rows of cells each with an unclosed link.
std::string link_cells(std::size_t size) {
  return "<table>" + filled(size, [](int r) {
           std::string row = "<tr>";
           for (int c = 0; c < 10; ++c)
             row += "<td><a href=\"/item/" + std::to_string(r) + "/" + std::to_string(c) + "\">item " + std::to_string(c);
           return row;
         });
}
// Cells each with 64 distinct unclosed inline tags.
std::string tag_cells(std::size_t size) {
  const char* inline_tags[] = {"b",    "i",   "u",   "s",    "em",   "strong", "small", "big",  "tt",  "code", "font",
                               "span", "sub", "sup", "abbr", "cite", "dfn",    "kbd",   "q",    "samp", "var", "mark",
                               "bdi",  "bdo", "data", "time", "ins", "del",   "nobr",  "strike", "label", "a"};
  std::string tags;
  for (int k = 0; k < 64; ++k) tags += "<" + std::string(inline_tags[k % 32]) + " id=" + std::to_string(k) + ">";
  return "<table><tr>" + filled(size, [&](int c) { return "<td>" + tags + "c" + std::to_string(c); });
}

TEST(Html, RemovesElementsAndJoinsTrimmedTexts) {
  auto doc = parse(
      "<html><head><title>T</title><style>p{}</style></head><body><script>var x;</script>"
      "<nav><a href='/'>Home</a></nav>\n  <p>Hello <b>world</b> &amp; more</p><!-- note -->"
      "<footer>f<nav>inner</nav></footer></body></html>");
  for (const char* s : {"script", "style", "nav", "footer"}) doc.remove(selector(s));
  EXPECT_EQ(Html::joined_texts(doc.root(), " "), "T Hello world & more");
  EXPECT_EQ(Html::joined_texts(doc.root(), "\n"), "T\nHello\nworld\n& more");
}

TEST(Html, RemovingManySiblingsStaysLinear) {
  auto doc = parse("<p>a</p>" + repeat("<script>s</script><i>x</i>", 100000) + "<p>b<script>t</script></p>");
  const double start = test::thread_seconds();
  doc.remove(selector("script"));
  // About 0.02 s in a Release build; removing one by one took seconds.
  EXPECT_LT(test::thread_seconds() - start, test::scaled(2.0));
  EXPECT_TRUE(doc.select(selector("script")).empty());
  auto is = doc.select(selector("i"));
  ASSERT_EQ(is.size(), 100000u);
  EXPECT_EQ(Html::joined_texts(doc.root(), ""), "a" + repeat("x", 100000) + "b");
  // What stays is renumbered among its siblings, so it can be removed in turn.
  doc.remove(selector("i"));
  EXPECT_EQ(Html::joined_texts(doc.root(), " "), "a b");
}

TEST(Html, SelectorsMatchTagAndClassWord) {
  auto doc = parse(
      "<table><tr><td class='result-snippet'>s1</td><td class='other'>x</td></tr></table>"
      "<a class='x result-link' href='http://a/'>A</a><a class='result-linkx'>B</a><A CLASS='result-link'>C</A>"
      "<custom-el>c</custom-el>");
  auto links = doc.select(selector("a.result-link"));
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].attribute("href"), "http://a/");
  EXPECT_EQ(links[1].attribute("href"), std::nullopt);
  EXPECT_EQ(links[1].tag(), "a");
  EXPECT_EQ(Html::joined_texts(links[1], " "), "C");
  EXPECT_EQ(doc.select(selector("td.result-snippet")).size(), 1u);
  EXPECT_EQ(doc.select(selector(".other")).size(), 1u);
  EXPECT_EQ(doc.select(selector("TD")).size(), 2u);
  EXPECT_EQ(doc.select(selector("custom-el")).size(), 1u);
  ASSERT_EQ(links[0].children().size(), 1u);
  EXPECT_EQ(links[0].children()[0].kind(), Html::Node::Kind::Text);
  EXPECT_EQ(links[0].children()[0].text(), "A");
  for (const char* bad : {"", "a.", "a b", "a > b", "a.b.c", "#id", "*"})
    EXPECT_FALSE(Html::Selector::parse(bad).has_value()) << bad;
}

TEST(Html, DeepNestingIsRefusedQuickly) {
  struct Case {
    std::string page;
    bool accepted;
    bool refused_before_parsing = true;
  };
  const Case cases[] = {
      {repeat("<div>", 4000), true},
      {repeat("<div>", 4094), true},
      {repeat("<div>", 4095), false},  // html and body make it 4097
      {repeat("<div>", 20000), false},
      {repeat("<div>", 200000), false},
      {repeat("<b>", 50000), false},
      {repeat("<span><i>", 3000), false},
      // Implicitly closed elements stay shallow however many there are.
      {repeat("<p>para", 20000), true},
      {"<ul>" + repeat("<li>item", 20000) + "</ul>", true},
      {"<table>" + repeat("<tr><td>a<td>b", 10000) + "</table>", true},
      {repeat("<div></div>", 20000), true},
      {repeat("<div><br><img src=x></div>", 10000), true},
      {repeat("<p><b>bold</p>", 20000), true},  // at most three alike are reopened
      {"<select>" + repeat("<select><option>a", 10000), true},
      // A list item, cell or link closes its kind only within its own list,
      // table or block; the parser's work grows with the square of the depth.
      {repeat("<ul><li>", 5000), false},
      {repeat("<ul><li>", 40000), false},
      {repeat("<dl><dd>", 5000), false},
      {repeat("<table><tr><td>", 2000), false},
      {repeat("<a><div>", 5000), false},
      {repeat("<form><div></form>", 5000), false},
      // A new link mends the open one around the button, and the copy stays
      // open: each group nests deeper.
      {repeat("<li><em a=1><a><button><b><td><nobr>", 2500), false},
  };
  for (const auto& c : cases) {
    const double start = test::thread_seconds();
    auto doc = Html::Document::parse(c.page);
    const double took = test::thread_seconds() - start;
    EXPECT_EQ(doc.has_value(), c.accepted) << c.page.substr(0, 40) << " (" << c.page.size() << " bytes)";
    if (!doc) {
      EXPECT_EQ(doc.error(), "HTML nesting deeper than 4096 levels");
      if (c.refused_before_parsing) {
        EXPECT_GT(estimate(c.page).depth, std::size_t{Html::kMaxNesting}) << c.page.substr(0, 40);
      }
      // What the parser takes on a page it accepts is its own; a refusal is ours.
      EXPECT_LT(took, test::scaled(2.0)) << c.page.substr(0, 40);
    }
  }
}

TEST(Html, NestingEstimateSkipsRawTextCommentsAndQuotedValues) {
  // The html and body elements are the first two levels.
  EXPECT_EQ(estimate("<script>" + repeat("<div>", 100) + "</SCRIPT><p>").depth, 3u);
  EXPECT_EQ(estimate("<!--" + repeat("<div>", 100) + "--><p>").depth, 3u);
  EXPECT_EQ(estimate("<a title='>" + repeat("<div>", 100) + "'>x</a>").depth, 3u);
  EXPECT_EQ(estimate("<div><span><i>x</div><p>").depth, 5u);
  EXPECT_EQ(estimate(repeat("<td><tr><caption>", 100) + "<p>").depth, 3u);  // no table to be part of
  // A script's text runs past a "</script>" in the part "<!--<script>" opens.
  EXPECT_EQ(estimate("<script><!--<script></script>" + repeat("<div>", 100) + "--></script><p>").depth, 3u);
  // Only "</title" followed by what ends a tag name ends a title's text.
  EXPECT_EQ(estimate("<title></titles>" + repeat("<div>", 100) + "</title><p>").depth, 3u);
}

TEST(Html, CountsAttributesAsTheTokenizerReadsThem) {
  struct Case {
    std::string tag;
    std::size_t attributes;
  };
  const Case cases[] = {
      {"<p a b c>", 3},          {"<p a=\"x y\" b='>' c=d>", 3}, {"<p a=1/b=2>", 1},  {"<p/a/b>", 2},
      {"<p a=\"1\"b='2'/c>", 3}, {"<p =a>", 1},                   {"</p a b>", 2},     {"<p a = 'x' >", 1},
      {"<p>", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(estimate(c.tag).attributes, c.attributes) << c.tag;
}

// One tag with many attributes: the parser compares each with all before it.
TEST(Html, TagsWithTooManyAttributesAreRefusedQuickly) {
  auto attributes = [](int n) { return numbered(" a#", n); };
  struct Case {
    std::string page;
    std::string error;  // empty when accepted
  };
  const Case cases[] = {
      {"<p" + attributes(4096) + ">x</p>", ""},
      {"<p" + attributes(4097) + ">x</p>", "HTML element with more than 4096 attributes"},
      {"<p>x</p" + attributes(40000) + ">", "HTML element with more than 4096 attributes"},
      {"<p" + attributes(500000) + ">", "HTML element with more than 4096 attributes"},
      // At the limit each tag costs millions of comparisons: a few hundred
      // such tags are too many.
      {repeat("<p" + attributes(4096) + ">", 300), "HTML markup would take the parser more than"},
  };
  for (const auto& c : cases) {
    const double start = test::thread_seconds();
    auto doc = Html::Document::parse(c.page);
    if (c.error.empty()) {
      EXPECT_TRUE(doc.has_value()) << doc.error();
    } else {
      EXPECT_LT(test::thread_seconds() - start, test::scaled(2.0)) << c.error;
      ASSERT_FALSE(doc.has_value()) << c.error;
      EXPECT_TRUE(doc.error().starts_with(c.error)) << doc.error();
    }
  }
}

// Pages that keep many elements open, nest deep or misnest as sloppy pages
// do, each of which the parser handles well within a second: none may be
// refused, and each keeps its text.
TEST(Html, OrdinaryPagesLoadWithTheirText) {
  const std::string post_text = repeat("I tried the setting you suggested and it works, thanks. ", 10);
  std::string documentation = "<!doctype html><title>Manual</title><nav><a href=/>Home</a></nav><main>";
  for (int s = 0; s < 300; ++s) {
    std::string n = std::to_string(s);
    documentation += "<h2 id=s" + n + ">Section " + n + "</h2><p>See <a href='#s" + n + "'>option " + n +
                     "</a>, its <code>default</code> and <em>when</em> to change it.</p>";
    documentation += "<ul>" + repeat("<li>Item<ul><li>Detail <b>a</b><ul><li>deep</li></ul></li></ul></li>", 5) +
                     "</ul><table><thead><tr><th>Key<th>Value</tr></thead><tbody>" +
                     repeat("<tr><td>k<td><table><tr><td>nested</td></tr></table></td></tr>", 6) +
                     "</tbody></table><pre><code>let x = 1;\n</code></pre>";
  }
  documentation += "</main><footer>last words</footer>";
  struct Case {
    std::string name;
    std::string page;
    std::string last_text;  // how the page's last trimmed text ends
  };
  const Case cases[] = {
      // 500 posts each leave a div and a font open: a thousand levels.
      {"forum", numbered("<div class=post><font size=2><b>user#</b> wrote:<br>" + post_text + "<br>\n", 500),
       std::string(Text::trim_blanks(post_text))},
      // Posts quoting the one before leave a blockquote and a b open.
      {"thread", numbered("<blockquote><b>Quote from member #: see the notes below.\n" + std::string(120, 'x'), 1000),
       "Quote from member 999: see the notes below.\n" + std::string(120, 'x')},
      // Bold text opened in a table stays listed after the rows close it.
      {"table", "<table>" + numbered("<b id=#>x", 3000) + repeat("<tr><td>y", 3000) + "</table>", "y"},
      {"deep bold", repeat("<div>", 1000) + "<b>" + repeat("word ", 200000) + "end", "end"},
      {"documentation", documentation, "last words"},
      {"closed fonts", numbered("<p><font color=red><b>Line #</b> of text</font></p>\n", 2000), "of text"},
      {"unclosed bold paragraphs", repeat("<p><b>bold</p>", 20000), "bold"},
      {"formatting around paragraphs", repeat("<b><i><p>", 3600) + repeat("</b>x", 3600), "x"},
      {"three fonts", "<font face=a><font size=2><font color=red>" + repeat("<p>text of a paragraph</p>\n", 20000),
       "text of a paragraph"},
      {"links", repeat("<div>", 50) + repeat("<p>Some <a href='/x'>linked <b>bold</b></a> text</p>", 20000), "text"},
      // Stray end tags of formatting elements nothing lists are ignored.
      {"stray formatting ends", "<body>" + repeat("<span>", 4000) + repeat("</i>", 100000) + "z", "z"},
  };
  for (const auto& c : cases) {
    auto doc = Html::Document::parse(c.page);
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error();
    auto texts = doc->root().texts();
    ASSERT_FALSE(texts.empty()) << c.name;
    std::string_view last;
    for (auto t : texts)
      if (!Text::trim_blanks(t).empty()) last = Text::trim_blanks(t);
    EXPECT_TRUE(last.ends_with(c.last_text)) << c.name << ": " << last.substr(0, 80);
  }
}

// Pages that ask the parser for many seconds or gigabytes: each is refused by
// the estimate, before the parser sees it.
TEST(Html, HostilePagesAreRefusedBeforeParsing) {
  const std::string depth = "HTML nesting deeper than 4096 levels";
  const std::string tree = "HTML markup would make the parser build a tree of more than";
  const std::string steps = "HTML markup would take the parser more than";
  const std::string spans = "<body>" + repeat("<span>", 4000);
  struct Case {
    std::string page;
    std::string error;
  };
  const Case cases[] = {
      // Each paragraph closes the formatting opened in the one before;
      // distinct attributes defeat the parser's limit of three alike.
      {numbered("<b id=#><i><p>", 3000) + repeat("</b>x", 3000), tree},
      {numbered("<p><font face=f#>x</p>", 3000) + repeat("<p>y</p>", 3000), tree},
      // A large attribute is copied whenever its element opens again.
      {"<p><b title='" + std::string(100000, 'a') + "'>x</p>" + repeat("<p>y</p>", 2000), tree},
      // The last formatting element deep in the stack is looked up at every
      // character, and every list entry at every formatting tag.
      {numbered("<b id=#>", 4000) + std::string(2000000, 'x'), steps},
      {numbered("<b id=#>", 4000) + repeat("<b></b>", 40000), steps},
      {numbered("<b id=#>", 4000) + repeat("</i>", 400000), steps},
      {"<body>" + numbered("<b id=#>", 2000) + "<p>" + repeat("<a></a>", 200000), steps},
      {numbered("<div><b id=#></div>x", 5000), depth},
      // Optgroups nest outside a select: a formatting end tag after them
      // takes each off the stack, searching the whole stack for each.
      {"<a>" + repeat("<optgroup>", 100000) + "<div></a>x", depth},
      {"<table><tr><td><p><em>" + repeat("<optgroup>", 100000) + "<div></em>x", depth},
      {std::string(500000, 'x') + repeat("<optgroup>", 4000) + repeat("</q>", 200000), steps},
      // Tags whose rules search the stack, under thousands of open elements,
      // whether or not their element is open.
      {spans + repeat("</p>", 1000000), steps},
      {spans + repeat("</div>", 1000000), steps},
      {spans + repeat("</x>", 1000000), steps},
      {spans + repeat("</body>", 1000000), steps},
      {spans + repeat("<div></div>", 1000000), steps},
      {spans + repeat("<dd></dd>", 200000), steps},
  };
  for (const auto& c : cases) {
    auto refusal = Html::passed_limit(estimate(c.page), Html::limits_for(c.page.size()));
    ASSERT_TRUE(refusal.has_value()) << c.page.substr(0, 40);
    EXPECT_TRUE(refusal->starts_with(c.error)) << c.page.substr(0, 40) << ": " << *refusal;
    auto doc = Html::Document::parse(c.page);
    ASSERT_FALSE(doc.has_value()) << c.page.substr(0, 40);
    EXPECT_EQ(doc.error(), *refusal);
  }
}

// The estimate returned before counting an end tag whose element was not
// open, while the parser searches its stack for it: a million such tags under
// 4,000 open elements took it 20 seconds and more.
TEST(Html, StrayEndTagsAreChargedTheStackTheParserSearches) {
  const std::string spans = "<body>" + repeat("<span>", 4000);
  auto steps = [&](std::string_view tag, int n) { return estimate(spans + repeat(tag, n)).steps; };
  struct Case {
    std::string tag;
    bool searched;
  };
  const Case cases[] = {
      {"</p>", true},    {"</div>", true},     {"</x>", true},       {"</body>", true}, {"</li>", true},
      {"</h1>", true},   {"</td>", true},      {"</form>", true},    {"</select>", true},
      {"</option>", true}, {"<div></div>", true}, {"<li></li>", true}, {"<table></table>", true},
      // The parser ignores the end tag of a formatting element it does not list.
      {"</i>", false},   {"</a>", false},
  };
  for (const auto& c : cases) {
    std::size_t more = steps(c.tag, 2000) - steps(c.tag, 1000);
    if (c.searched) {
      EXPECT_GE(more, std::size_t{1000} * 4000) << c.tag;
    } else {
      EXPECT_EQ(more, 0u) << c.tag;
    }
  }
}

TEST(Html, ConvertsDeclaredEncodingsToUtf8) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"<meta charset=\"iso-8859-1\"><p>caf\xE9 \x93q\x94</p>", "caf\xC3\xA9 \xE2\x80\x9Cq\xE2\x80\x9D"},
      {"<meta http-equiv='Content-Type' content='text/html; charset=windows-1251'><p>\xCF\xF0\xE8</p>",
       "\xD0\x9F\xD1\x80\xD0\xB8"},
      {"<META CHARSET=Shift_JIS><p>\x93\xFA</p>", "\xE6\x97\xA5"},
      {"\xEF\xBB\xBF<p>caf\xC3\xA9</p>", "caf\xC3\xA9"},
      {std::string("\xFF\xFE<\0p\0>\0\xE9\0", 10), "\xC3\xA9"},
      {"<meta charset=utf-8><p>caf\xC3\xA9</p>", "caf\xC3\xA9"},
      {"<meta charset=no-such-code><p>ok</p>", "ok"},
      // A byte the encoding lacks becomes U+FFFD; the rest goes on.
      {"<meta charset=shift_jis><p>a\x85\x40z</p>", "a\xEF\xBF\xBD@z"},
  };
  for (const auto& c : cases) EXPECT_EQ(Html::joined_texts(parse(c.bytes).root(), " "), c.text) << c.bytes;

  // Text made as UTF-8 stays so, whatever it declares.
  auto made = Html::Document::parse("<meta charset=iso-8859-1><p>caf\xC3\xA9</p>", Html::Encoding::Utf8);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(Html::joined_texts(made->root(), " "), "caf\xC3\xA9");
}

}  // namespace
}  // namespace vey

namespace vey {
namespace {

const std::string kTree = "HTML markup would make the parser build a tree of more than";

struct ordinary_page {
  std::string name;
  std::string page;
  std::string last_text;  // how the page's text ends
  // Whether the estimate follows the parser's stack to its depth exactly (it
  // may count a level or two more where tags are misnested at random).
  bool exact_depth = true;
};

// Ordinary pages of every kind the tree's bound was fitted to, with pages of
// svg icons and MathML formulas.
std::vector<ordinary_page> ordinary_pages() {
  constexpr std::size_t size = 1 << 20;
  return {
      {"manual", manual_page(size), "last words"},
      {"news", news_page(size), "agreed on most points."},
      {"search results", search_results_page(size), "words in bold."},
      {"data table", data_table_page(size), "x"},
      {"legacy fonts around tables", legacy_page(size), "still bold."},
      {"forum thread", forum_page(size), "text"},
      {"misnested posts", misnested_posts_page(size), "end of posts", false},
      // Bold reopened for text moved out of a table, as sloppy pages do.
      {"bold reopened in a table", reopened_in_table(60), "y"},
      // 1,400 icons with a title were refused as nesting 4096 levels deep.
      {"bare icons", "<body>" + numbered("<svg><title>Icon #</title></svg>\n", 1400) + "<p>end", "end"},
      {"icons with titles", icon_page(1400, "title"), "end of icons"},
      {"icons with descriptions", icon_page(1400, "desc"), "end of icons"},
      {"icons with labels in HTML", icon_page(1400, "foreign"), "end of icons"},
      {"encyclopaedia formulas", encyclopaedia_page(1000), "Retrieved from the encyclopaedia."},
      {"exercises with MathML", mathml_export(600), "Done."},
      {"components", component_page(1900000), "end of components"},
  };
}

// What the parser built, held against what the estimate charged: the count
// may never fall below it, in elements, in bytes held at once or in depth.
void expect_charge_covers_the_tree(const std::string& name, const Html::Document& doc) {
  Html::parse_cost cost = doc.cost();
  EXPECT_GE(cost.elements_charged, cost.elements_built) << name;
  EXPECT_GE(cost.bytes_charged, cost.peak_bytes) << name;
  EXPECT_GE(cost.depth_charged, cost.depth_built) << name;
  EXPECT_GT(cost.allocations, 0u) << name;
}

// The least processor time of up to three parses of `page`, the first
// `first`: a busy machine's other work can stretch one parse's own processor
// time (to a quarter of an ordinary page's budget under the address
// sanitizer with eight such tests at once), not all three.
std::chrono::nanoseconds least_processor_time(const std::string& page, std::chrono::nanoseconds first) {
  std::chrono::nanoseconds least = first;
  for (int again = 0; again < 2 && least * 4 >= Html::work_budget(page.size()); ++again) {
    auto doc = Html::Document::parse(page);
    if (doc) least = std::min(least, doc->cost().processor_time);
  }
  return least;
}

// Ordinary pages load with their text, each charged well inside the tree
// bound, followed to the depth of the tree the parser builds, and parsed in
// a quarter of its processor budget or less (about a tenth on an idle
// machine, in every build: the margin is for a busy one).
TEST(Html, OrdinaryPagesAreChargedWellInsideTheTreeBound) {
  for (const auto& c : ordinary_pages()) {
    auto doc = Html::Document::parse(c.page);
    ASSERT_TRUE(doc.has_value()) << c.name << ": " << doc.error();
    expect_charge_covers_the_tree(c.name, *doc);
    if (c.exact_depth) {
      EXPECT_EQ(doc->cost().depth_charged, doc->cost().depth_built) << c.name;
    }
    EXPECT_LE(doc->cost().bytes_charged, Html::limits_for(c.page.size()).tree / 10 * 9) << c.name;
    // A token takes a byte of the page at least (and one ends it).
    const Html::parse_cost cost = doc->cost();
    EXPECT_GT(cost.tokens, 0u) << c.name;
    EXPECT_LE(cost.tokens, c.page.size() + 1) << c.name;
    EXPECT_LT(least_processor_time(c.page, cost.processor_time) * 4, Html::work_budget(c.page.size())) << c.name;
    std::string text = Html::joined_texts(doc->root(), " ");
    EXPECT_TRUE(text.ends_with(c.last_text)) << c.name << ": " << text.substr(text.size() - std::min<std::size_t>(text.size(), 80));
  }
}

// The seeds of the fuzz targets, hostile and odd markup among them: each
// parse ends with a refusal or builds a tree within the bounds of its page,
// also where the estimate falls short of what the parser builds (the last
// seeds: after "</>", the estimate no longer follows the parser's stack).
TEST(Html, FuzzSeedsStayWithinTheBoundsOfTheirPage) {
  std::size_t seeds = 0;
  for (const char* corpus : {"html", "html_loader"}) {
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VEY_SOURCE_DIR) + "/fuzz/corpus/" + corpus)) {
      std::ifstream in(entry.path(), std::ios::binary);
      std::string page((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ++seeds;
      for (auto encoding : {Html::Encoding::Declared, Html::Encoding::Utf8}) {
        auto doc = Html::Document::parse(page, encoding);
        if (!doc) continue;
        EXPECT_LE(doc->cost().peak_bytes, Html::limits_for(page.size()).tree) << entry.path();
        EXPECT_LE(doc->cost().depth_built, std::size_t{Html::kMaxNesting}) << entry.path();
      }
    }
  }
  EXPECT_GT(seeds, 0u);
}

// Markup the parser reads otherwise than the estimate once did: comments
// that end early, a noscript's content, raw text in svg or a select, tables
// inside templates and foreign content, formatting moved out of tables. Each
// is charged at least what the parser builds.
TEST(Html, MarkupTheParserReadsItsOwnWayIsChargedWhatItBuilds) {
  const std::string pages[] = {
      "<body><!-->x<b>y</b>--><!--->z<i>w</i>--><!--a--!>q<u>r</u>-->",
      "<body><noscript><b>x</b></noscript>",
      "</ <script>" + repeat("<p>x", 50) + "</script>",
      "<iframe/><xmp>" + repeat("<p>x", 50) + "</iframe>",
      "<svg><style>" + repeat("<p>x", 50) + "</style>",
      "<svg id=0/>x<style><hr>" + repeat("<p>x", 50),
      "<svg title='q'/><a title='r'><i title='s'></a><u/>",
      "<select><style><input>" + repeat("<p>x", 50) + "</style>",
      "<frameset><script/>" + repeat("<frame>", 50),
      "<table><code><svg id=2/><tr id=0><xmp id=2/>",
      "<template><tr></tr>x<td>y",
      "<template><caption><td>y",
      "<table><svg><td>y<xmp><tr><td>y<math><wbr>",
      "<table><marquee><em><td>y</tr>x",
      "<table><math><foreignObject><caption>y<u><tr><option>",
      "<b><h1><math><foreignObject></b>",
      "<li><a><main><li>xx",
      "<u><html><dl>x<pre> </u>",
      "<image id=1><math></image><noembed><td>y",
      "<p><font id=2/>x<isindex/>y",
      "<table><a> <colgroup><span><table></tr>x",
      "<button>y <desc><em><button>",
      "<dd><font id=2></dd><param><table></tr>x<td>y</tr>x",
      "<nobr>x<button id=0><math><input></nobr>",
      // The parser takes every tag it does not know for one and the same.
      "<foo><u>r</bar><p>x",
      "<dd><em><frameset><dd></base>y </dd><ruby>x",
      "<math></></math><noframes id=3><nobr id=0>y ",
      // Outside quirks mode a table closes a p, and the formatting in it.
      "<!doctype html><p id=0><em/><table title='q'>&amp;",
      // The attributes of a tag the parser drops are held while it reads it.
      "<p>x</b" + numbered(" a#", 2000),
      "<p" + numbered(" a#", 2000),
      // The parser fails an assertion on a CDATA section followed by text in
      // a table's HTML inside svg: the section is read as a comment.
      "<table><svg><foreignObject><![CDATA[a]]>x",
      "<table><math><mi><![CDATA[a]]>x<p>after",
      reopened_in_table(100),
      bold_paragraphs(100000),
      link_cells(100000),
      tag_cells(100000),
  };
  for (const auto& page : pages) {
    auto doc = Html::Document::parse(page);
    ASSERT_TRUE(doc.has_value()) << page.substr(0, 60) << ": " << doc.error();
    expect_charge_covers_the_tree(page.substr(0, 60), *doc);
  }
}

// Pages whose tree grows faster than the page: formatting reopened for text
// moved out of a table (n elements for each of n rows), a paragraph of one
// letter per 8 bytes under 40 open bold elements, cells dense with
// unclosed inline tags. Each size either loads within its bound, charged what
// it built, or is refused as soon as the count passes the bound: the work
// counted stays near the bound at any size.
TEST(Html, TreesGrowingFasterThanThePageAreRefusedByTheirCount) {
  struct Case {
    std::string name;
    std::string page;
    bool loads;
  };
  const Case cases[] = {
      {"reopened 100", reopened_in_table(100), true},
      {"reopened 200", reopened_in_table(200), true},
      {"reopened 400", reopened_in_table(400), false},
      {"reopened 1000", reopened_in_table(1000), false},
      {"reopened 3000", reopened_in_table(3000), false},
      {"bold paragraphs 1 MB", bold_paragraphs(1 << 20), true},
      {"bold paragraphs 4 MB", bold_paragraphs(4 << 20), false},
      {"bold paragraphs 16 MB", bold_paragraphs(16 << 20), false},
      {"link cells 2 MB", link_cells(2 << 20), true},
      {"tag cells 1 MB", tag_cells(1 << 20), true},
      {"tag cells 8 MB", tag_cells(8 << 20), false},
  };
  for (const auto& c : cases) {
    Html::markup_limits limits = Html::limits_for(c.page.size());
    Html::markup_estimate counted = Html::estimate_markup(c.page, limits);
    // The count stops within one reopening of the bound.
    EXPECT_LE(counted.tree, limits.tree + (std::size_t{4} << 20)) << c.name;
    auto doc = Html::Document::parse(c.page);
    ASSERT_EQ(doc.has_value(), c.loads) << c.name << (doc ? "" : ": " + doc.error());
    if (doc) {
      expect_charge_covers_the_tree(c.name, *doc);
    } else {
      EXPECT_EQ(doc.error(), kTree + " " + std::to_string(limits.tree) + " bytes") << c.name;
    }
  }
  // Reopening is charged element by element: n rows reopen n elements each.
  EXPECT_GE(estimate(reopened_in_table(200)).elements, 200u * 200u);
}

// Should the estimate ever fall below what the parser builds, the parser's
// allocations stop at the same bound: the parse ends where its allocations
// would pass it, with the refusal of the bound, and nothing stays allocated.
// (What the allocator reserves for a block varies a little with what it
// holds: the ceilings keep clear of the peak.)
TEST(Html, AnAllocationPastTheCeilingEndsTheParse) {
  const std::string page = manual_page(200000);
  auto whole = Html::Document::parse(page);
  ASSERT_TRUE(whole.has_value());
  const std::size_t peak = whole->cost().peak_bytes;
  for (std::size_t ceiling : {std::size_t{0}, std::size_t{100}, peak / 2, peak / 10 * 9}) {
    auto doc = Html::Document::parse_with_ceiling_for_tests(page, ceiling);
    ASSERT_FALSE(doc.has_value()) << ceiling;
    EXPECT_EQ(doc.error(), kTree + " " + std::to_string(ceiling) + " bytes");
  }
  auto within = Html::Document::parse_with_ceiling_for_tests(page, peak / 10 * 11);
  ASSERT_TRUE(within.has_value());
  EXPECT_LE(within->cost().peak_bytes, peak / 10 * 11);
  EXPECT_EQ(Html::joined_texts(within->root(), " "), Html::joined_texts(whole->root(), " "));
}

// The parser cannot fail an allocation: one that fails ends the parse with
// an error instead of ending the process. A child process, its address space
// held to a little more than it has, parses a page whose tree does not fit.
TEST(Html, AnAllocationThatFailsEndsTheParseNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers reserve address space of their own";
#else
  const std::string page = data_table_page(8 << 20);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::size_t pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    const rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{size + (96 << 20), size + (96 << 20)};
    if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(3);
    try {
      auto doc = Html::Document::parse(page);
      ::_exit(!doc && doc.error() == "HTML parser ran out of memory" ? 0 : 1);
    } catch (...) {
      ::_exit(2);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
#endif
}

// Markup in svg and math, where the parser reads it as foreign content:
// each shape's estimate follows the parser to the depth of the tree it
// builds, neither deeper nor shallower.
TEST(Html, ForeignContentIsFollowedToTheDepthTheParserBuilds) {
  const std::string shapes[] = {
      // The points where svg and math read HTML, closed by their end tags.
      "<svg><title>t</title></svg><svg><desc>d</desc></svg><p>x",
      "<svg><foreignObject><p>a</p><div>b</div></foreignObject></svg><p>x",
      "<math><semantics><mrow><mi>x</mi><mo>=</mo><mn>1</mn><ms>s</ms><mtext>t</mtext></mrow>"
      "<annotation encoding=\"application/x-tex\">x=1</annotation></semantics></math><p>x",
      "<math><annotation-xml encoding=\"text/html\"><p>a</p></annotation-xml></math><p>x",
      "<math><annotation-xml encoding=\"APPLICATION/XHTML+XML\"><div><div>a</div></div></annotation-xml></math>",
      "<math><annotation-xml encoding=\"text&#x2F;html\"><p>a<p>b</annotation-xml></math>x",
      // An annotation not encoded as HTML reads markup, but an svg in it as HTML.
      "<math><annotation-xml><p>a</p></annotation-xml></math><p>x",
      "<math><annotation-xml><svg><title><p>a</p></title></svg></annotation-xml></math><p>x",
      // In math's points mglyph and malignmark stay math's.
      "<math><mi><mglyph><p>x</p></mglyph></mi></math>",
      "<math><mi><malignmark><b>x</b></malignmark></mi></math>",
      // HTML's tags that end foreign content, and a font only with its attributes.
      "<svg><g><g><p>x",
      "<svg><g><font>x</font><font color=red>y",
      "<math><mrow><mrow><table><tr><td>x",
      // End tags close the nearest foreign element of their name as written.
      "<svg><g><path></g><circle></svg><p>x",
      "<svg><clipPath><rect></clippath><use></SVG><p>x",
      "<svg><g></p><g></g></g></svg>",
      "<svg><title><p>a</svg>b",
      "<svg><foreignObject><p>a</foreignObject>b",
      // svg in math and math in svg take the kind of the element they are in.
      "<svg><math><mi><p>x",
      "<math><mrow><svg><title><p>x",
      // HTML's rules around foreign elements: scopes bounded by svg's title,
      // searches stopped by desc and mi.
      "<p><svg><title><div>x",
      "<li><svg><title><li>x",
      "<li><svg><desc><li>x",
      "<span><svg><title></span>x",
      "<table><svg><title><td>y",
      "<table><tr><td><svg><title><td>y",
      "<b><svg><desc></b>x",
      // Void and self-closing elements are levels of the tree too.
      "<div><svg><path/></svg><br><img><svg/><math/>",
      "<p><b>x</p><svg><title>y",
  };
  for (const auto& page : shapes) {
    auto doc = Html::Document::parse(page);
    ASSERT_TRUE(doc.has_value()) << page << ": " << doc.error();
    EXPECT_EQ(doc->cost().depth_charged, doc->cost().depth_built) << page;
    expect_charge_covers_the_tree(page, *doc);
  }
  // Closed foreign elements leave nothing open: a page of formulas and
  // titled icons stays shallow at any length.
  const std::string formula = "<math><semantics><mrow><mi>a</mi><mo>+</mo><mtext>b</mtext></mrow>"
                              "<annotation encoding=\"application/x-tex\">a+b</annotation></semantics></math>";
  EXPECT_EQ(estimate("<p>" + repeat(formula + "<svg><title>i</title><desc>d</desc></svg>", 20000)).depth, 7u);
}

// A CDATA section is read where the parser reads one, in svg and math,
// as a comment: the parser fails an assertion on some of them. Elsewhere its
// text stays as the page has it.
TEST(Html, CdataIsLeftAloneWhereTheParserReadsText) {
  struct Case {
    std::string page;
    std::string text;           // the page's trimmed texts joined with "|"
    std::string title_of_p{};  // the title attribute of the first p, when there is one
  };
  const Case cases[] = {
      {"<title>A <![CDATA[ b ]]> c</title><p>x", "A <![CDATA[ b ]]> c|x"},
      {"<textarea>x<![CDATA[y]]></textarea>", "x<![CDATA[y]]>"},
      {"<p title='<![CDATA[q]]>'>x", "x", "<![CDATA[q]]>"},
      {"<script>//<![CDATA[\nf()\n//]]></script>", "//<![CDATA[\nf()\n//]]>"},
      // After svg and math too, where the scan follows the parser.
      {"<svg><title>i</title></svg><textarea><![CDATA[y]]></textarea>", "i|<![CDATA[y]]>"},
      {"<math><mi>x</mi></math><title>A <![CDATA[b]]></title>", "x|A <![CDATA[b]]>"},
      {"<svg/><p title=\"<![CDATA[q]]>\">x", "x", "<![CDATA[q]]>"},
      {"<svg><title><style>s<![CDATA[t]]></style></title></svg>", "s<![CDATA[t]]>"},
      // In svg and math a section is read as a comment.
      {"<svg><title><![CDATA[t]]>u</title></svg>", "u"},
      {"<svg><style><![CDATA[s{}]]></style></svg>p", "p"},
      {"<svg><script><![CDATA[f()]]></script></svg>p", "p"},
      {"<math><mi><![CDATA[x]]></mi></math>p", "p"},
      // Where the scan cannot follow the parser (here after a template), it
      // cannot tell, and reads a section as a comment from the first svg on.
      {"<template></template><svg></svg><title>A <![CDATA[b]]></title>", "A <!?CDATA[b]]>"},
      // Shapes on which the parser failed its assertion.
      {"<table><svg><title><![CDATA[a]]>x", "x"},
      {"<table><svg><script><![CDATA[a]]>x", "x"},
      {"<table><svg><style><![CDATA[a]]>x", "x"},
      {"<table><svg><foreignObject><![CDATA[a]]>x", "x"},
      {"<table><math><mi><![CDATA[a]]>x<p>after", "x|after"},
      {"<title><![CDATA[t]]></title><table><svg><title><![CDATA[a]]>x", "<![CDATA[t]]>|x"},
  };
  for (const auto& c : cases) {
    auto doc = parse(c.page);
    EXPECT_EQ(Html::joined_texts(doc.root(), "|"), c.text) << c.page;
    if (!c.title_of_p.empty()) {
      auto ps = doc.select(selector("p"));
      ASSERT_FALSE(ps.empty()) << c.page;
      EXPECT_EQ(ps[0].attribute("title"), c.title_of_p) << c.page;
    }
  }
}

// The parser takes a foreign element named as a select or a part of a
// table for HTML's when it looks for what to read next, and fails an
// assertion on such an element of svg or math in a table. Such an element
// is renamed, with the end tag that closes it; the rest of the page reads as
// before.
TEST(Html, ForeignElementsNamedAsPartsOfTablesAreRenamed) {
  const std::string pages[] = {
      "<table><math><select><mo><select></table>x",
      "<table><svg><select><title><select></table>x",
      "<table><math><td><mo><select></table>x",
      "<table><svg><td><title><select></table></td>x",
      "<table><svg><tr><title><select></table><td>x",
      // Renamed, a cell and a row keep names of their own.
      "<svg><td><tr></td><textPath><svg>x",
  };
  for (const auto& page : pages) {
    auto doc = parse(page);
    EXPECT_EQ(Html::joined_texts(doc.root(), ""), "x") << page;
    EXPECT_EQ(doc.cost().depth_charged, doc.cost().depth_built) << page;
  }
  auto doc = parse("<svg><select><g></select><td>a</td></svg><select><option>b</select>");
  std::vector<std::string> tags;
  for (const auto& node : doc.select(selector("svg"))[0].children()) tags.push_back(node.tag());
  EXPECT_EQ(tags, (std::vector<std::string>{"s4lect", "t3"}));
  EXPECT_EQ(doc.select(selector("select")).size(), 1u);
  EXPECT_EQ(Html::joined_texts(doc.root(), " "), "a b");
}

using test::encoded;

// Pages in the charsets sites use load with their text.
TEST(Html, PagesInOtherCharsetsLoadWithTheirText) {
  struct Case {
    const char* label;
    const char* converter;
    std::string text;
  };
  const Case cases[] = {
      {"windows-1252", "WINDOWS-1252", "caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D \xE2\x80\x94 \xE2\x82\xAC" "5"},
      {"iso-8859-1", "WINDOWS-1252", "na\xC3\xAFve \xE2\x80\x9C\xC3\xA0\xE2\x80\x9D"},
      {"shift_jis", "SHIFT_JIS", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9\xE3\x83\x88"},
      {"euc-kr", "EUC-KR", "\xED\x95\x9C\xEA\xB5\xAD\xEC\x96\xB4"},
      {"gb18030", "GB18030", "\xE4\xB8\xAD\xE6\x96\x87 \xF0\xA0\x80\x80"},
      {"gbk", "GBK", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"koi8-r", "KOI8-R", "\xD0\xA0\xD1\x83\xD1\x81\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9"},
      {"windows-1251", "WINDOWS-1251", "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},
      {"big5", "BIG5", "\xE4\xB8\xAD\xE6\x96\x87"},
      {"iso-8859-7", "ISO-8859-7", "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC"},
  };
  for (const auto& c : cases) {
    std::string page = "<html><head><meta charset=\"" + std::string(c.label) + "\"></head><body><p>" +
                       encoded(c.text, c.converter) + "</p></body></html>";
    EXPECT_EQ(Html::joined_texts(parse(page).root(), " "), c.text) << c.label;
  }
  const std::string text = "\xD1\x82\xD0\xB5\xD0\xBA\xD1\x81\xD1\x82 \xF0\x9F\x98\x80";
  EXPECT_EQ(Html::joined_texts(parse("\xFF\xFE" + encoded("<p>" + text + "</p>", "UTF-16LE")).root(), " "), text);
  EXPECT_EQ(Html::joined_texts(parse("\xFE\xFF" + encoded("<p>" + text + "</p>", "UTF-16BE")).root(), " "), text);
}

// No encoding a page may declare makes more than three bytes of one byte;
// labels that would (tscii made twelve of one, utf-7 and ucs-4 several) are
// passed over, and the page read as one without a label.
TEST(Html, DeclaredEncodingsGrowAPageAtMostThreefold) {
  const char* labels[] = {"windows-1252", "windows-874", "windows-1258", "ibm866", "koi8-u", "macintosh",
                          "x-mac-cyrillic", "iso-8859-8-i", "gbk", "gb18030", "big5", "euc-jp", "iso-2022-jp",
                          "shift_jis", "euc-kr", "iso-2022-kr", "iso-2022-cn-ext", "x-user-defined", "cp932",
                          "cp936", "euc-cn", "cp949", "cp850", "ibm437"};
  for (const char* label : labels) {
    const std::string head = "<meta charset=" + std::string(label) + ">";
    std::size_t most = 0;
    for (int b = 0; b < 256; ++b) {
      const std::string page = head + std::string(4096, static_cast<char>(b));
      most = std::max(most, Html::to_utf8(page).size());
      EXPECT_LE(Html::to_utf8(page).size(), 3 * page.size()) << label << " " << b;
    }
    std::string pairs = head;
    for (int b = 0x80; b < 256; ++b)
      for (int c = 0x20; c < 256; ++c) pairs += {static_cast<char>(b), static_cast<char>(c)};
    EXPECT_LE(Html::to_utf8(pairs).size(), 3 * pairs.size()) << label;
    EXPECT_GT(most, 4096u) << label << " was not converted";
  }
  for (const char* label : {"tscii", "utf-7", "ucs-4", "utf-32", "no-such-code"}) {
    const std::string head = "<meta charset=" + std::string(label) + "><p>";
    EXPECT_EQ(Html::to_utf8(head + std::string(4096, '\x82')), head + repeat("\xE2\x80\x9A", 4096)) << label;
  }
  // The first usable label counts.
  EXPECT_EQ(Html::joined_texts(parse("<meta charset=tscii><meta charset=koi8-r><p>\xF2").root(), ""), "\xD0\xA0");
}

// Every limit is the page's as read: a page whose bytes its encoding turns
// into three each, and a page read as UTF-8 whose bytes the parser turns into
// three each, are held to the tree of their size.
TEST(Html, LimitsAreThoseOfThePageAsRead) {
  for (std::string_view head : {"<meta charset=windows-1252>", "<meta charset=tscii>"}) {
    const std::string page = std::string(head) + "<p><b title=\"" + std::string(1 << 20, '\x80') + "\">x" +
                             repeat("<p>x", 40);
    auto doc = Html::Document::parse(page);
    ASSERT_FALSE(doc.has_value()) << head;
    EXPECT_EQ(doc.error(), kTree + " " + std::to_string(Html::limits_for(page.size()).tree) + " bytes") << head;
  }
  // HTML made of a Markdown file takes the limits of the file.
  const std::string list = "<ul>\n" + repeat("<li>x</li>\n", 50000) + "</ul>\n";
  EXPECT_TRUE(Html::Document::parse(list).has_value());
  auto rendered = Html::Document::parse_rendered(list, 1000);
  ASSERT_FALSE(rendered.has_value());
  EXPECT_EQ(rendered.error(), kTree + " " + std::to_string(Html::limits_for_rendered(1000).tree) + " bytes");
  EXPECT_TRUE(Html::Document::parse_rendered(list, list.size() / 5).has_value());
}

// Pages on which the parser fails one of its own checks, which ended the
// process: the parse of each ends with the check's text, logged with the
// parser's file and line, and parsing goes on, on this thread and on others
// at once.
const std::pair<std::string, std::string> kFailedChecks[] = {
    {"<table><math></></math><select><mo><select></table>", "node (src/parser.c:714)"},
    {"<table><svg></></svg><select><desc><select></table>", "node (src/parser.c:714)"},
    {"<table><math></></math><td><mo><select></table>",
     "has_an_element_in_table_scope(parser, GUMBO_TAG_TH) (src/parser.c:1538)"},
};

TEST(Html, AFailedCheckOfTheParserEndsItsParseNotTheProcess) {
  std::vector<std::string> logged;
  std::mutex logged_mutex;
  Log::set_sink_for_tests([&](Log::Level level, std::string_view text) {
    std::lock_guard lock(logged_mutex);
    if (level == Log::Level::Warning) logged.emplace_back(text);
  });
  for (const auto& [page, check] : kFailedChecks) {
    for (auto encoding : {Html::Encoding::Declared, Html::Encoding::Utf8}) {
      auto doc = Html::Document::parse(page, encoding);
      ASSERT_FALSE(doc.has_value()) << page;
      EXPECT_EQ(doc.error(), "HTML parser failed its check: " + check);
    }
    EXPECT_EQ(logged.back(), "Html: the parser failed its check: " + check);
    EXPECT_EQ(Html::joined_texts(parse("<p>after <b>it</b>").root(), " "), "after it");
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        const auto& failing = kFailedChecks[(t + i) % 3];
        EXPECT_FALSE(Html::Document::parse(failing.first).has_value());
        auto doc = Html::Document::parse("<ul><li>one<li>two</ul>");
        ASSERT_TRUE(doc.has_value());
        EXPECT_EQ(Html::joined_texts(doc->root(), " "), "one two");
      }
    });
  for (auto& thread : threads) thread.join();
  Log::set_sink_for_tests(nullptr);
}

// Outside a parse, a failed check of the parser is the C library's, as
// before: the process ends with the check's text.
TEST(HtmlDeathTest, AFailedCheckOutsideAParseIsTheCLibrarys) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(html_parser_check_failed("checked_expression", "src/parser.c", 1, "f"), "checked_expression");
}

// `n` copies of `unit` after `head`.
std::string after(std::string_view head, std::string_view unit, std::size_t n) {
  std::string out(head);
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// Pages on which the parser works far past the budget of their size, where
// the estimate charged little of it: each parse is ended once it has taken
// more processor time than the budget fixed for its page (ordinary pages
// take an eighth of theirs or less: see
// OrdinaryPagesAreChargedWellInsideTheTreeBound).
TEST(Html, ParsesPastTheirWorkBudgetAreEnded) {
#if defined(__SANITIZE_THREAD__)
  // The thread sanitizer slows the parser by a factor that varies with the
  // markup, at times past the tenfold budget it gets: a page ended in the
  // other builds may then load.
  GTEST_SKIP() << "the thread sanitizer's slowdown varies with the markup";
#endif
  // About thirty times its budget (a minute in Release).
  const std::string page = after("", "<math></></math><image>", 40000);
  const auto budget = std::chrono::duration_cast<std::chrono::milliseconds>(Html::work_budget(page.size()));
  std::expected<Html::Document, std::string> doc = std::unexpected("");
  const double took = test::thread_seconds_of([&] { doc = Html::Document::parse(page); });
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error(), "HTML markup took the parser more than " + std::to_string(budget.count()) +
                             " ms of processor time, the budget of " + std::to_string(page.size()) + " bytes");
  // Past its budget, by no more than the time between two readings of the
  // clock (and what a busy machine adds).
  EXPECT_GE(took, budget.count() / 1000.0);
  EXPECT_LT(took, 1.5 * budget.count() / 1000.0 + 0.5);
}

// `<a>`, then n nested optgroups and the end tag of the `<a>` after a block:
// the parser takes the optgroups off its stack one at a time, searching the
// stack and moving what lies above for each.
std::string adoption(int n) { return "<a>" + repeat("<optgroup>", n) + "<div></a>x"; }

// The parser's searches and moves of its vectors are counted while one tag's
// work runs: the end tag above searches n entries for each of n elements.
TEST(Html, TheParsersWorkOnItsStackIsCounted) {
  for (int n : {1000, 4000}) {
    Html::parse_cost adopted = parse(adoption(n)).cost();
    Html::parse_cost nested = parse("<a>" + repeat("<optgroup>", n) + "<div>x").cost();
    EXPECT_GT(adopted.entries, std::size_t(n) * n / 2) << n;
    EXPECT_LT(nested.entries, std::size_t(n) * 10) << n;
  }
}

// That count reads the clock too: a parse of too few tokens and allocations
// for either to read it is ended, past its budget, inside the end tag's work.
TEST(Html, ATagsWorkOnTheStackEndsAParsePastItsBudget) {
  const std::string page = adoption(120);
  Html::parse_cost cost = parse(page).cost();
  ASSERT_LT(cost.tokens, 256u);
  ASSERT_LT(cost.allocations, 1024u);
  ASSERT_GT(cost.entries, 4096u);
  auto doc = Html::Document::parse_with_budget_for_tests(page, std::chrono::nanoseconds(0));
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error(), "HTML markup took the parser more than 0 ms of processor time, the budget of " +
                             std::to_string(page.size()) + " bytes");
}

// An optgroup closes an open optgroup only in a select; elsewhere they nest,
// and the estimate follows the parser's depth either way.
TEST(Html, OptgroupsNestOutsideASelect) {
  struct Case {
    std::string page;
    std::size_t depth;  // the tree's deepest element
  };
  const Case cases[] = {
      {repeat("<optgroup>", 50) + "x", 52},
      {"<option>" + repeat("<optgroup>", 50) + "x", 52},
      {"<select>" + repeat("<optgroup>", 50) + "x", 4},
      {"<select>" + repeat("<optgroup><option>", 50) + "x", 5},
      {"<select><optgroup></select>" + repeat("<optgroup>", 50) + "x", 52},
  };
  for (const auto& c : cases) {
    Html::parse_cost cost = parse(c.page).cost();
    EXPECT_EQ(cost.depth_built, c.depth) << c.page.substr(0, 40);
    EXPECT_EQ(cost.depth_charged, cost.depth_built) << c.page.substr(0, 40);
  }
}

}  // namespace
}  // namespace vey
