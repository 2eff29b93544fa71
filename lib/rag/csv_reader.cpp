/*
 * Reads CSV text in one forward pass and hands each field to a callback as soon as it is complete.
 * The reader keeps a position and a line number, and its steps rely on where the one before
 * stopped: a field read leaves the position on a comma, a line end or the end of the text, which
 * decides whether the record goes on. parse builds its records on top of scan by copying the
 * fields.
 */
#include "rag/csv_reader.hpp"

namespace vey::Csv_reader {

namespace {

class reader {
 public:
  explicit reader(std::string_view text) : s_(text) {
    // Skips the three bytes of the mark, so they do not become part of the first field.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
  }

  std::expected<void, parse_error> run(const field_sink& sink) {
    while (i_ < s_.size()) {
      // Tested only at the start of a record. A line holding just blanks is not skipped: it gives
      // a record with one empty field.
      if (at_line_end()) {  // a blank line
        skip_line_end();
        continue;
      }
      for (;;) {
        auto field = read_field();
        if (!field) return std::unexpected(field.error());
        bool more = i_ < s_.size() && s_[i_] == ',';
        // A sink that stops the reading is no error, so the result is still success.
        if (!sink(*field, !more)) return {};
        if (!more) break;  // line end or end of text
        // Past a comma another field is always read, so "a," gives "a" and an empty field.
        ++i_;
      }
      skip_line_end();
    }
    return {};
  }

 private:
  bool at_line_end() const { return i_ < s_.size() && (s_[i_] == '\n' || s_[i_] == '\r'); }
  bool at_field_end() const { return i_ >= s_.size() || s_[i_] == ',' || at_line_end(); }
  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  // Takes CR, LF or CRLF as one line end, so that CRLF counts as a single line.
  void skip_line_end() {
    if (i_ < s_.size() && s_[i_] == '\r') ++i_;
    if (i_ < s_.size() && s_[i_] == '\n') ++i_;
    ++line_;
  }
  parse_error error(std::string_view what) const { return "line " + std::to_string(line_) + ": " + std::string(what); }

  // An unquoted field is a view of the text; a quoted one, of `quoted_`.
  std::expected<std::string_view, parse_error> read_field() {
    skip_blanks();
    std::size_t start = i_;
    if (i_ + 1 < s_.size() && s_[i_] == '=' && s_[i_ + 1] == '"') ++i_;  // ="x"
    if (i_ < s_.size() && s_[i_] == '"') return read_quoted();
    i_ = start;
    while (!at_field_end()) ++i_;
    std::string_view field = s_.substr(start, i_ - start);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
    return field;
  }

  std::expected<std::string_view, parse_error> read_quoted() {
    // Line breaks inside the quotes advance line_, so the opening line is kept for the error
    // message.
    std::size_t opened_line = line_;
    ++i_;
    // The buffer is reused, so a view of a quoted field holds only until the next one is read.
    quoted_.clear();
    for (;;) {
      if (i_ >= s_.size())
        return std::unexpected("line " + std::to_string(opened_line) + ": unterminated quoted field");
      char c = s_[i_++];
      if (c == '"') {
        if (i_ < s_.size() && s_[i_] == '"') {
          quoted_ += '"';
          ++i_;
        } else if (i_ < s_.size() && s_[i_] == '0') {
          quoted_ += '\0';
          ++i_;
        } else {
          break;
        }
      } else {
        // i_ is already past c here. The CR of a CRLF is left uncounted because the LF that
        // follows counts the line; a lone CR counts itself.
        if (c == '\n' || (c == '\r' && (i_ >= s_.size() || s_[i_] != '\n'))) ++line_;
        quoted_ += c;
      }
    }
    skip_blanks();
    if (!at_field_end()) return std::unexpected(error("unexpected character after quoted field"));
    return std::string_view(quoted_);
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
  std::string quoted_;  // the quoted field last read
};

}  // namespace

std::expected<void, parse_error> scan(std::string_view text, const field_sink& sink) { return reader(text).run(sink); }

std::expected<std::vector<record>, parse_error> parse(std::string_view text) {
  std::vector<record> records;
  // Starting a record only when a field arrives means an empty text gives no records, not one
  // empty record.
  bool open = false;  // the last record still takes fields
  auto done = scan(text, [&](std::string_view field, bool ends_record) {
    if (!open) records.emplace_back();
    records.back().emplace_back(field);
    open = !ends_record;
    return true;
  });
  if (!done) return std::unexpected(done.error());
  return records;
}

}  // namespace vey::Csv_reader
