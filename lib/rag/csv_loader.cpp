#include "rag/csv_loader.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "rag/csv_reader.hpp"

namespace vey::Csv_loader {

namespace {

std::vector<Csv_reader::record> read_records(const Document::admitted& file) {
  auto bytes = Document::read_regular_file(file.canonical);
  auto records = bytes ? Csv_reader::parse(*bytes) : std::unexpected(bytes.error());
  if (!records) {
    Log::warn(fmt::format("Csv_loader: parse failed for {}: {}", file.requested, records.error()));
    return {};
  }
  return std::move(*records);
}

Document::t row_document(const Document::admitted& file, std::int64_t size, const Csv_reader::record& header,
                         const Csv_reader::record& row, std::size_t index) {
  Document::t doc{"", Document::Metadata::empty(), file.requested};
  doc.metadata.add_int("row_index", static_cast<std::int64_t>(index + 1));
  for (std::size_t j = 0; j < row.size(); ++j) {
    std::string name = j < header.size() ? header[j] : fmt::format("col_{}", j);
    doc.content += name + ": " + row[j] + "\n";
    doc.metadata.add_string("csv_" + name, row[j]);
  }
  Document::add_file_keys(doc.metadata, file.canonical, size, "text/csv");
  return doc;
}

Document::load_result load_file(const Document::admitted& file) {
  auto records = read_records(file);
  auto size = Document::file_size(file.canonical);
  if (!size) return std::unexpected(size.error());
  std::vector<Document::t> docs;
  for (std::size_t i = 1; i < records.size(); ++i)
    docs.push_back(row_document(file, *size, records.front(), records[i], i - 1));
  return docs;
}

}  // namespace

Document::make_result make(const Workspace::t& workspace, std::string_view path) {
  return Document::make_loader("Csv_loader", workspace, path, &load_file);
}

}  // namespace vey::Csv_loader
