// What the PDF reader builds for the objects it parses, told from their text
// before it parses them. The reader builds a whole object (an array, a
// dictionary and all they hold directly) when it is first used, and some
// 350 to 450 bytes for each value in it, whatever its text: a file can make
// it hold hundreds of bytes for each of its own. Knows nothing of the reader;
// reads bytes as the PDF syntax of objects has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

namespace vey::Pdf_object_cost {

// What a value of the text takes the reader at most, while it parses it and
// once parsed: a number, name, string, keyword or an array or dictionary it
// opens, and a reference the first time its object is named. Closing an
// array or dictionary, which gathers what it holds, is within these.
inline constexpr std::size_t value_bytes = 512;
// For each byte of a value's text besides: a string or a name is held as
// text some six times at once while it is read (two copies grown by
// doubling, and the value's own).
inline constexpr std::size_t text_byte_bytes = 8;
// A reference to an object named before: a handle to the same object.
inline constexpr std::size_t repeated_reference_bytes = 128;

// The objects of an object stream are parsed one after the other, and what
// the reader builds to parse one is let go of once it has it: each value is
// charged what the reader keeps of it once parsed, and while its object is
// parsed, what it takes besides to parse it. So a stream of many small
// objects is charged near what the reader keeps of them, and one of a long
// array or dictionary what it takes at the peak of parsing it.
inline constexpr std::size_t kept_value_bytes = 320;
inline constexpr std::size_t kept_container_bytes = 448;  // an array or dictionary
inline constexpr std::size_t parsing_value_bytes = 256;
// What the reader keeps for each object of an object stream besides its
// values (its entry among the objects it holds).
inline constexpr std::size_t stream_object_bytes = 320;

// Reads the text of objects a piece at a time, as the reader's tokenizer
// does, and answers what the values that begin in each piece cost. "n g obj"
// headers, "endobj" and white space cost nothing; after "stream" the rest of
// the piece is the stream's data, which costs nothing.
//
// The reader reads a piece from a token's start when it does not go on
// from the last, and may have gone on with a token, or started one anew,
// when it does: a piece that goes on from the middle of a token is read
// from a token's start, as if it might be anywhere, also within a string.
// So that text read from the wrong start never hides values from it, the
// scanner reads as a string or hex string only up to the end of a line
// (the text may be a comment's), a hex string ends at the first character
// that is no hex digit, and comments are read as values; it skips a
// stream's data (after "stream" follows a dictionary it saw open and close
// at the top, to the end of the piece) only while it read every byte since
// the reader's start as the reader does. So it charges more than the reader
// builds rather than less.
//
// What a piece costs is known before the reader parses any of it: the two
// integers of a reference or a header count as values until the keyword
// after them, which gives back what they were charged (`credit`).
//
// The objects of an object stream (`text::Objects`) the reader reads whole
// from their start, every token a value: pieces always go on from the last,
// strings run to their end, and no keyword is one of the file's structure.
// The integers of a reference are given back, and so is what parsing an
// array or dictionary at the top took besides what is kept of its values,
// once it closes (see kept_value_bytes).
//
// Memory: the numbers of the objects named so far. Not shared between threads.
class scanner {
 public:
  enum class text { File, Objects };
  explicit scanner(text read = text::File) : objects_(read == text::Objects) {}

  struct cost {
    std::size_t charge = 0;  // of the values that begin in the piece
    std::size_t credit = 0;  // given back for values charged before
  };

  // Reads the next piece of the text: one that `goes_on` from the last,
  // or one from where the reader starts a token (for objects of an object
  // stream, always the next).
  cost feed(std::string_view piece, bool goes_on);

 private:
  void restart();
  enum class lex { Between, Literal, Escape, Hex, After_less, After_greater, Regular, Name, Data };

  void byte(char c, cost& out);
  std::size_t start_cost(std::size_t bytes) const;
  void start(cost& out, std::size_t bytes);
  void open(cost& out, std::size_t bytes);
  void closed(cost& out);
  void end_regular(cost& out);
  void other_token();

  bool objects_;
  std::size_t parsing_ = 0;  // of the object open at the top, given back once it closes
  lex lex_ = lex::Between;
  std::size_t parens_ = 0;
  std::size_t depth_ = 0;            // open arrays and dictionaries
  bool opened_dictionary_ = false;   // at the top, since the start
  bool closed_dictionary_ = false;   // the last token closed it
  bool aligned_ = false;             // read as the reader reads, since its start
  std::string regular_;  // a number or keyword, up to 32 bytes
  bool long_regular_ = false;
  // The integers just before the token being read, at most two, each
  // charged as a value: a reference or a header once a keyword follows.
  int integers_ = 0;
  std::int64_t numbers_[2] = {0, 0};
  std::size_t lengths_[2] = {0, 0};  // of their text
  std::unordered_set<std::uint64_t> named_;  // objects a reference named
};

}  // namespace vey::Pdf_object_cost
