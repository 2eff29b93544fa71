/*
 * Parses HTML and copies the few texts the web tools need into plain strings. Both readers build a
 * document of their own and hand on the parser's error text when that fails. They pick elements by
 * CSS selector, then take short texts through leaf_text and longer ones through
 * Html::joined_texts.
 */
#include "tools/web_html.hpp"

#include <algorithm>

#include "platform/html/html.hpp"
#include "platform/text.hpp"

namespace vey::Builtin_tools::Web_html {
namespace {

// value() throws on a selector that does not parse, so pass only fixed, valid ones.
Html::Selector selector(std::string_view text) { return Html::Selector::parse(text).value(); }

// The single text an element holds, white-space-only texts set aside,
// looking through one single child element (not two); nullopt otherwise.
std::optional<std::string> leaf_text(Html::Node node) {
  // The second round finds the text of a link whose only child is a bold element; text one element
  // deeper gives nullopt.
  for (int level = 0; level < 2; ++level) {
    std::vector<Html::Node> kept;
    for (const Html::Node& child : node.children()) {
      if (child.kind() == Html::Node::Kind::Text && Text::trim_blanks(child.text()).empty()) continue;
      kept.push_back(child);
    }
    if (kept.size() != 1) return std::nullopt;
    if (kept[0].kind() == Html::Node::Kind::Text) return std::string(kept[0].text());
    if (kept[0].kind() != Html::Node::Kind::Element) return std::nullopt;
    node = kept[0];
  }
  return std::nullopt;
}

}  // namespace

std::expected<page, std::string> page_of(std::string_view html) {
  auto doc = Html::Document::parse(html);
  if (!doc) return std::unexpected(doc.error());
  // Must come before the reads below, or script and style sources would appear in the text.
  for (std::string_view tag : {"script", "style", "noscript"}) doc->remove(selector(tag));
  page out;
  const auto titles = doc->select(selector("title"));
  if (!titles.empty()) out.title = leaf_text(titles.front()).value_or("");
  out.text = Html::joined_texts(doc->root(), " ");
  return out;
}

std::expected<std::vector<search_result>, std::string> search_results_of(std::string_view html) {
  auto doc = Html::Document::parse(html);
  if (!doc) return std::unexpected(doc.error());
  const auto links = doc->select(selector("a.result-link"));
  const auto snippets = doc->select(selector("td.result-snippet"));
  std::vector<search_result> results;
  // Pairs by position alone; three links and two snippets give two results.
  for (std::size_t i = 0; i < std::min(links.size(), snippets.size()); ++i) {
    results.push_back({leaf_text(links[i]).value_or(""), std::string(links[i].attribute("href").value_or("")),
                       Html::joined_texts(snippets[i], " ")});
  }
  return results;
}

}  // namespace vey::Builtin_tools::Web_html
