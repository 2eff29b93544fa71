/*
 * Turns a Markdown file into one document of plain text with metadata. load_file reads the bytes,
 * splits off the front matter, renders the body to HTML and joins its texts, and only then parses
 * the front matter into the metadata. A failure at one of these steps ends the load, so a
 * half-filled document is not returned.
 */
#include "rag/markdown_loader.hpp"

#include <utility>

#include "platform/html/html.hpp"
#include "rag/front_matter.hpp"
#include "rag/markdown_html.hpp"

namespace vey::Markdown_loader {

std::pair<std::optional<std::string>, std::string> split_frontmatter(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Drops a carriage return only right before a line feed: a lone one stays, and "a\r\r\n"
    // becomes "a\r\n".
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t += text[i];
  }
  constexpr std::string_view marker = "---\n";
  if (t.size() <= 4 || !t.starts_with(marker)) return {std::nullopt, std::move(t)};
  // The close is searched at every offset from 4, not only at line starts.
  auto close = t.find(marker, 4);
  if (close == std::string::npos) return {std::nullopt, std::move(t)};
  // For "---\na: 1\n---\nText" the close is at 9, giving "a: 1\n" and "Text". "---\n---\n" gives a
  // front matter that is present but empty.
  return {t.substr(4, close - 4), t.substr(close + 4)};
}

std::expected<void, std::string> merge_frontmatter(Document::Metadata& metadata, std::string_view frontmatter,
                                                  Front_matter::Budget& budget) {
  auto value = Front_matter::parse(frontmatter, budget);
  if (!value) {
    if (value.error().past_limit) return std::unexpected(std::move(value.error().reason));
    return {};
  }
  if (!value->is_object()) return {};
  // A table entry: its slot as the table grows, an index node and bucket,
  // and the key's text held twice.
  constexpr std::size_t kEntry = 160;
  for (auto& [key, member] : value->as_object()) {
    // Charged before the key is moved from and stored. On failure the keys set earlier stay in
    // `metadata`, so the caller must discard it, as load_file does.
    if (!budget.charge(kEntry + 2 * Front_matter::text_bytes(key.size())))
      return std::unexpected(Front_matter::past_budget(budget));
    metadata.set(std::move(key), std::move(member));
  }
  return {};
}

std::expected<std::string, std::string> markdown_to_plain_text(std::string_view markdown) {
  auto html = Markdown_html::render(markdown);
  if (!html) return std::unexpected(html.error());
  // The HTML may be several times the Markdown: its limits are those of a
  // page the Markdown's size.
  auto page = Html::Document::parse_rendered(std::move(*html), markdown.size());
  if (!page) return std::unexpected(page.error());
  return Html::joined_texts(page->root(), "\n");
}

namespace {

Document::load_result load_file(const Document::admitted& file) {
  auto bytes = Document::read_regular_file(file.canonical, Document::max_decoded_bytes, file.requested);
  if (!bytes) return std::unexpected(bytes.error());
  auto [frontmatter, body] = split_frontmatter(*bytes);
  auto text = markdown_to_plain_text(body);
  if (!text) return std::unexpected(file.requested + ": " + text.error());
  Document::t doc{std::move(*text), Document::Metadata::empty(), file.requested};
  if (frontmatter) {
    // The limit follows the size of the whole file as read, not that of the front matter alone.
    Front_matter::Budget budget{Front_matter::file_limit(bytes->size())};
    if (auto merged = merge_frontmatter(doc.metadata, *frontmatter, budget); !merged)
      return std::unexpected(file.requested + ": " + merged.error());
  }
  // Must follow the merge, or a front matter key of the same name would replace a file key.
  Document::add_file_keys(doc.metadata, file.canonical, static_cast<std::int64_t>(bytes->size()), "text/markdown");
  return Document::single(std::move(doc));
}

}  // namespace

Document::make_result make(const Workspace::t& workspace, std::string_view path) {
  return Document::make_loader("Markdown_loader", workspace, path, &load_file);
}

}  // namespace vey::Markdown_loader
