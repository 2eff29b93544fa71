// The objects of a PDF object stream rewritten compactly as its data
// decode, so that the PDF reader reads them from what they hold and not from
// what pads them. Knows nothing of the reader; reads bytes as the PDF syntax
// of objects has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vey::Pdf_object_stream {

// Rewrites the decoded data of an object stream of `count` objects, whose
// header of object numbers and offsets comes first and whose offsets count
// from `first`. The rewritten data hold a header of the same pairs in the same
// order, then the objects; their offsets count from the start of the data
// (the stream's /First is then 0). Each object keeps its tokens as they are,
// one space between two where its text has white space or comments, white
// space inside hex strings dropped, and nothing after its end: what follows
// a complete object up to the next object's offset is dropped, and a string,
// array or dictionary that the next object's offset cuts is closed there. An offset that
// the data do not reach points to their end. A header that does not read as
// 2 × `count` integers before `first` gives empty data, which the reader
// refuses as it refuses a bad header.
//
// Time linear in the data; memory: the rewritten objects. Not shared between
// threads.
class compactor {
 public:
  compactor(std::uint64_t count, std::uint64_t first) : count_(count), first_(first) {}

  // Reads on into the next piece of the data.
  void feed(std::string_view piece);
  // Bytes of body() that stay as they are: those after them may still be
  // dropped (what follows an integer that may begin a reference).
  std::size_t settled() const { return reference_ > 0 ? mark_ : body_.size(); }
  // Pairs of the header read so far: what the reader reads of it.
  std::size_t pairs() const { return pairs_.size(); }
  // Ends the data; header() and body() then hold the rewritten data.
  void finish();
  const std::string& header() const { return header_; }
  // The objects' text: what the reader will parse, as kept so far.
  const std::string& body() const { return body_; }

 private:
  enum class lex { Between, Comment, Literal, Escape, Hex, After_less, After_greater, Regular, Name };
  enum class kind { Integer, Other_number, Keyword, String, Name, Open, Close, Other };

  void header_byte(char c);
  void take_number();
  void end_header();
  void start_object();
  std::size_t object_bytes(std::string_view bytes);
  void object_byte(char c);
  void start_token();
  void end_regular();
  void token_done(kind k);
  void opened(std::string_view opener);
  void closed(std::string_view closer);
  void drop_tentative();
  void complete();
  void close_cut();

  std::uint64_t count_, first_;
  std::uint64_t position_ = 0;  // bytes read

  // The header
  std::vector<std::pair<int, int>> pairs_;  // object number, offset
  std::string number_;                      // the integer being read
  int object_number_ = 0;                   // of a pair whose offset is not read yet
  bool half_ = false;
  bool header_comment_ = false;
  bool header_ended_ = false;
  bool header_bad_ = false;

  // The objects
  std::vector<std::uint64_t> starts_;                           // offsets, sorted, distinct
  std::size_t next_start_ = 0;                                  // the next of them to reach
  std::vector<std::pair<std::uint64_t, std::size_t>> moved_;   // offset, its place in body_
  bool in_object_ = false;                                      // else skipping
  std::size_t object_start_ = 0;                                // its place in body_
  lex lex_ = lex::Between;
  bool space_ = false;       // white space before the next token
  std::size_t depth_ = 0;    // open arrays and dictionaries
  std::string closers_;      // of each open, "]" or ">" for ">>", the last opened last
  std::size_t parens_ = 0;   // open parentheses of a literal string
  std::string regular_;      // the start of a regular token, to tell its kind
  int reference_ = 0;        // at the top: an integer read (1), then another (2), maybe "R" next
  std::size_t mark_ = 0;     // body_ after the first integer of a possible reference

  std::string header_, body_;
};

}  // namespace vey::Pdf_object_stream
