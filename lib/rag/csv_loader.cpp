#include "rag/csv_loader.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "rag/csv_reader.hpp"

namespace vey::Csv_loader {

namespace {

// The header's column names in one text: a wide header costs its bytes and
// one offset per column.
class header_names {
 public:
  void add(std::string_view name) {
    text_ += name;
    ends_.push_back(text_.size());
  }
  std::size_t size() const { return ends_.size(); }
  std::string_view operator[](std::size_t j) const {
    std::size_t begin = j == 0 ? 0 : ends_[j - 1];
    return std::string_view(text_).substr(begin, ends_[j] - begin);
  }
  // The name of the field at position j of a row; `scratch` holds a name
  // made for a field past the header.
  std::string_view name(std::size_t j, std::string& scratch) const {
    if (j < size()) return (*this)[j];
    return scratch = fmt::format("col_{}", j);
  }
  std::size_t name_size(std::size_t j) const { return j < size() ? (*this)[j].size() : 4 + digits(j); }

  static std::size_t digits(std::size_t n) { return fmt::formatted_size("{}", n); }

 private:
  std::string text_;
  std::vector<std::size_t> ends_;  // where each name ends in text_
};

// What the documents of a file would hold, counted before they are built:
// content, source and every metadata key and value.
class size_tally {
 public:
  size_tally(const Document::admitted& file, std::size_t file_size) {
    per_row_ = file.requested.size() + file.canonical.size() + Document::file_name(file.canonical).size() +
               header_names::digits(file_size);
    for (std::string_view fixed : {"row_index", "file_path", "file_name", "file_size", "file_type", "text/csv"})
      per_row_ += fixed.size();
  }
  // False once the total passes the limit.
  bool add_row(std::size_t index) { return add(per_row_ + header_names::digits(index + 1)); }
  // The line "<name>: <value>\n" and the pair ("csv_<name>", value).
  bool add_field(std::size_t name_size, std::size_t value_size) { return add(2 * (name_size + value_size) + 7); }

 private:
  bool add(std::size_t bytes) {
    total_ += bytes;
    return total_ <= Document::max_decoded_bytes;
  }
  std::size_t per_row_ = 0;
  std::size_t total_ = 0;
};

// Reads the text, handing the fields of its first record (the header) to
// `on_header` and every later field to `on_field` with its column (0 starts a
// row) and whether it ends its row; `on_field` answering false stops the
// reading.
template <class Header, class Field>
std::expected<void, Csv_reader::parse_error> scan_rows(std::string_view text, Header on_header, Field on_field) {
  bool in_header = true;
  std::size_t column = 0;
  return Csv_reader::scan(text, [&](std::string_view field, bool ends_record) {
    if (in_header) {
      on_header(field);
      in_header = !ends_record;
      return true;
    }
    std::size_t at = column;
    column = ends_record ? 0 : column + 1;
    return on_field(field, at, ends_record);
  });
}

// The header, after the whole text was read and the documents it would give
// were counted; why the file gives no documents otherwise.
std::expected<header_names, std::string> read_header(const Document::admitted& file, std::string_view text) {
  header_names header;
  size_tally tally(file, text.size());
  bool within_limit = true;
  std::size_t row = 0;
  auto read = scan_rows(
      text, [&](std::string_view name) { header.add(name); },
      [&](std::string_view field, std::size_t column, bool /*ends_row*/) {
        if (column == 0) within_limit = tally.add_row(row++);
        within_limit = within_limit && tally.add_field(header.name_size(column), field.size());
        return within_limit;
      });
  if (!read) return std::unexpected(read.error());
  if (!within_limit)
    return std::unexpected(fmt::format("its documents would pass {} bytes", Document::max_decoded_bytes));
  return header;
}

// One document per data row.
std::vector<Document::t> row_documents(const Document::admitted& file, std::int64_t size, std::string_view text,
                                       const header_names& header) {
  std::vector<Document::t> docs;
  std::string scratch;
  (void)scan_rows(
      text, [](std::string_view) {},
      [&](std::string_view field, std::size_t column, bool ends_row) {
        if (column == 0) {
          docs.push_back({"", Document::Metadata::empty(), file.requested});
          docs.back().metadata.add_int("row_index", static_cast<std::int64_t>(docs.size()));
        }
        auto& doc = docs.back();
        std::string_view name = header.name(column, scratch);
        doc.content.append(name).append(": ").append(field).append("\n");
        std::string key;
        key.reserve(4 + name.size());
        doc.metadata.add_string(std::move(key.append("csv_").append(name)), std::string(field));
        if (ends_row) Document::add_file_keys(doc.metadata, file.canonical, size, "text/csv");
        return true;
      });
  return docs;
}

Document::load_result load_file(const Document::admitted& file) {
  auto fd = Document::open_admitted(file.canonical);
  auto bytes = fd ? Document::read_regular(fd->get(), file.canonical) : std::unexpected(fd.error());
  auto header = bytes ? read_header(file, *bytes) : std::unexpected(bytes.error());
  if (!header) Log::warn(fmt::format("Csv_loader: parse failed for {}: {}", file.requested, header.error()));
  // The size of the file read: a file that could not be opened has none.
  auto size = fd ? Document::file_size(fd->get(), file.canonical) : std::unexpected(fd.error());
  if (!size) return std::unexpected(size.error());
  if (!header) return std::vector<Document::t>{};
  return row_documents(file, *size, *bytes, *header);
}

}  // namespace

Document::make_result make(const Workspace::t& workspace, std::string_view path) {
  return Document::make_loader("Csv_loader", workspace, path, &load_file);
}

}  // namespace vey::Csv_loader
