/*
 * Turns an HTML file of a workspace into one document, in two stages. make admits the path and
 * looks the file up, so a refused or missing path fails at once. The loader it returns reads,
 * parses and strips the page when called, and reports failures of those steps itself.
 */
#include "rag/html_loader.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/html/html.hpp"
#include "platform/log.hpp"

namespace vey::Html_loader {

Document::make_result make(const Workspace::t& workspace, std::string_view path) {
  auto sandboxed = Workspace::admit(workspace, path);
  if (!sandboxed) return std::unexpected(Document::Workspace_rejected{sandboxed.error()});
  Log::info(fmt::format("Html_loader: admitted path {}", path));
  Document::admitted file{std::string(path), Workspace::to_string(*sandboxed)};
  if (auto refused = Document::look_up(file.canonical, path)) {
    // Like a refused admission, a failed look-up logs nothing here.
    if (std::holds_alternative<Document::File_not_found>(*refused))
      Log::warn(fmt::format("Html_loader: file not found {}", path));
    return std::unexpected(std::move(*refused));
  }
  // Captures the paths by value, since the loader may run after the caller's string view is gone.
  return Document::loader{[file]() -> Document::load_result {
    auto bytes = Document::read_regular_file(file.canonical, Document::max_decoded_bytes, file.requested);
    if (!bytes) return std::unexpected(bytes.error());
    // Taken before the bytes are moved into the parser.
    const auto size = static_cast<std::int64_t>(bytes->size());
    auto page = Html::Document::parse_owned(std::move(*bytes));
    if (!page) return std::unexpected(file.requested + ": " + page.error());
    for (const char* removed : {"script", "style", "nav", "footer"}) page->remove(*Html::Selector::parse(removed));
    Document::t doc{Html::joined_texts(page->root(), " "), Document::Metadata::empty(), file.requested};
    Document::add_file_keys(doc.metadata, file.canonical, size, "text/html");
    return Document::single(std::move(doc));
  }};
}

}  // namespace vey::Html_loader
