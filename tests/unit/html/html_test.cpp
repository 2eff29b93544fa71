#include "platform/html/html.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/html/html_nesting.hpp"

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
  auto start = std::chrono::steady_clock::now();
  doc.remove(selector("script"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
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
      {repeat("<div>", 4095), false, false},  // html and body make it 4097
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
      // Formatting closed early is opened again at the next text.
      {[] {
         std::string page;
         for (int i = 0; i < 5000; ++i) page += "<div><b id=" + std::to_string(i) + "></div>x";
         return page;
       }(),
       false},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto doc = Html::Document::parse(c.page);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(doc.has_value(), c.accepted) << c.page.substr(0, 40) << " (" << c.page.size() << " bytes)";
    if (!doc) {
      EXPECT_EQ(doc.error(), "HTML nesting deeper than 4096 levels");
      if (c.refused_before_parsing) {
        EXPECT_GT(Html::estimated_depth(c.page, Html::kMaxNesting), std::size_t{Html::kMaxNesting})
            << c.page.substr(0, 40);
      }
    }
    EXPECT_LT(elapsed, std::chrono::seconds(2)) << c.page.substr(0, 40);
  }
}

TEST(Html, NestingEstimateSkipsRawTextCommentsAndQuotedValues) {
  EXPECT_EQ(Html::estimated_depth("<script>" + repeat("<div>", 100) + "</SCRIPT><p>", 4096), 1u);
  EXPECT_EQ(Html::estimated_depth("<!--" + repeat("<div>", 100) + "--><p>", 4096), 1u);
  EXPECT_EQ(Html::estimated_depth("<a title='>" + repeat("<div>", 100) + "'>x</a>", 4096), 1u);
  EXPECT_EQ(Html::estimated_depth("<div><span><i>x</div><p>", 4096), 3u);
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
