/*
 * Loads a regular file whole as a single plain-text document; make hands load_file to make_loader,
 * and a failed read is returned as its error.
 */
#include "rag/text_loader.hpp"

namespace vey::Text_loader {

namespace {

Document::load_result load_file(const Document::admitted& file) {
  auto bytes = Document::read_regular_file(file.canonical, Document::max_decoded_bytes, file.requested);
  if (!bytes) return std::unexpected(bytes.error());
  Document::t doc{std::move(*bytes), Document::Metadata::empty(), file.requested};
  // The size comes from doc.content, because bytes has been moved from by now.
  Document::add_file_keys(doc.metadata, file.canonical, static_cast<std::int64_t>(doc.content.size()), "text/plain");
  return Document::single(std::move(doc));
}

}  // namespace

Document::make_result make(const Workspace::t& workspace, std::string_view path) {
  return Document::make_loader("Text_loader", workspace, path, &load_file);
}

}  // namespace vey::Text_loader
