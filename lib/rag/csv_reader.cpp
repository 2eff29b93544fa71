#include "rag/csv_reader.hpp"

namespace vey::Csv_reader {

namespace {

class reader {
 public:
  explicit reader(std::string_view text) : s_(text) {
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
  }

  std::expected<std::vector<record>, std::string> run() {
    std::vector<record> records;
    while (i_ < s_.size()) {
      if (at_line_end()) {  // a blank line
        skip_line_end();
        continue;
      }
      record r;
      for (;;) {
        auto field = read_field();
        if (!field) return std::unexpected(field.error());
        r.push_back(std::move(*field));
        if (i_ < s_.size() && s_[i_] == ',') {
          ++i_;
          continue;
        }
        break;  // line end or end of text
      }
      skip_line_end();
      records.push_back(std::move(r));
    }
    return records;
  }

 private:
  bool at_line_end() const { return i_ < s_.size() && (s_[i_] == '\n' || s_[i_] == '\r'); }
  bool at_field_end() const { return i_ >= s_.size() || s_[i_] == ',' || at_line_end(); }
  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  void skip_line_end() {
    if (i_ < s_.size() && s_[i_] == '\r') ++i_;
    if (i_ < s_.size() && s_[i_] == '\n') ++i_;
    ++line_;
  }
  std::string error(std::string_view what) const { return "line " + std::to_string(line_) + ": " + std::string(what); }

  std::expected<std::string, std::string> read_field() {
    skip_blanks();
    std::size_t start = i_;
    if (i_ + 1 < s_.size() && s_[i_] == '=' && s_[i_ + 1] == '"') ++i_;  // ="x"
    if (i_ < s_.size() && s_[i_] == '"') return read_quoted();
    i_ = start;
    while (!at_field_end()) ++i_;
    std::string_view field = s_.substr(start, i_ - start);
    while (!field.empty() && (field.back() == ' ' || field.back() == '\t')) field.remove_suffix(1);
    return std::string(field);
  }

  std::expected<std::string, std::string> read_quoted() {
    std::size_t opened_line = line_;
    ++i_;
    std::string field;
    for (;;) {
      if (i_ >= s_.size())
        return std::unexpected("line " + std::to_string(opened_line) + ": unterminated quoted field");
      char c = s_[i_++];
      if (c == '"') {
        if (i_ < s_.size() && s_[i_] == '"') {
          field += '"';
          ++i_;
        } else if (i_ < s_.size() && s_[i_] == '0') {
          field += '\0';
          ++i_;
        } else {
          break;
        }
      } else {
        if (c == '\n' || (c == '\r' && (i_ >= s_.size() || s_[i_] != '\n'))) ++line_;
        field += c;
      }
    }
    skip_blanks();
    if (!at_field_end()) return std::unexpected(error("unexpected character after quoted field"));
    return field;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  std::size_t line_ = 1;
};

}  // namespace

std::expected<std::vector<record>, std::string> parse(std::string_view text) { return reader(text).run(); }

}  // namespace vey::Csv_reader
