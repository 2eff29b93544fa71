// YAML texts read as JSON values. The one place that talks to the YAML
// library.
//
// Scalars are typed by the YAML 1.2 core schema: null ("", "~", "null"),
// booleans ("true", "false" in three cases), integers (decimal, 0o octal, 0x
// hexadecimal) and floats, all numbers becoming JSON floats (3 gives 3.0);
// quoted scalars stay strings, and a core tag (!!str, !!int, !!float, !!bool,
// !!null) decides where it is given. The infinities and NaN, which JSON
// cannot carry, stay strings with their YAML text.
//
// Memory: the values built are charged to a Budget as they are built, and a
// read ends once it passes. The library's own stays within a few times the
// text: its buffers, the tokens it reads ahead (within one line and 1024
// characters), the scalar at hand; it expands no aliases (they are refused).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/json.hpp"

namespace vey::Front_matter {

// Deepest nesting of sequences and mappings read.
inline constexpr int kMaxDepth = 64;

// Most lines a text may begin with "%". The YAML library compares each
// directive with every one before it, and looks a tag up among them all.
inline constexpr std::size_t kMaxDirectiveLines = 64;

// What the values built from a text may take, in bytes, charged as they are
// built: each string, array and object part with its count, a string's text
// beyond the few bytes a value holds in place, every buffer an array or
// object grows into (the old one counted on, as both are held while it
// grows), and what freeing the values takes for each array or object inside
// another.
struct Budget {
  std::size_t limit = SIZE_MAX;
  std::size_t used = 0;

  // Adds `bytes`; false once the total passes the limit.
  bool charge(std::size_t bytes) {
    used = bytes > SIZE_MAX - used ? SIZE_MAX : used + bytes;
    return used <= limit;
  }
};

// What the values of a file's front matter may take: 64 MiB plus 10 bytes for
// each byte of the file as read. Data tables (rows of small maps or lists,
// lists of short scalars or numbers) take 3 to 25 bytes per byte, so any up
// to about 4.5 MB loads in any file; shapes of empty containers and
// one-letter values take 30 to 52.
inline constexpr std::size_t kBaseBytes = std::size_t{64} << 20;
inline constexpr std::size_t kBytesPerFileByte = 10;
constexpr std::size_t file_limit(std::size_t file_bytes) { return kBaseBytes + kBytesPerFileByte * file_bytes; }

struct Failure {
  std::string reason;
  bool past_limit = false;  // the budget or kMaxDirectiveLines, not malformed text
};

// What a string of `length` bytes allocates for its text: nothing while it
// fits in place, else its heap block.
std::size_t text_bytes(std::size_t length);

// "YAML front matter would take more than <limit> bytes of values".
std::string past_budget(const Budget& budget);

// The one document of the text (null when the text holds none). Fails with a
// reason for malformed YAML, an alias (its expansion could grow without
// bound), nesting deeper than kMaxDepth, a key that is not a scalar, or more
// than one document; past a limit with "YAML front matter would take more than
// <n> bytes of values" once the budget passes, or "YAML front matter holds
// more than 64 lines beginning with \"%\"". Lines are counted wherever a
// "%" follows a byte that may end a line or a byte-order mark in any encoding
// the library reads, or begins the text.
std::expected<Json, Failure> parse(std::string_view yaml, Budget& budget);
// The same with no limit on the values.
std::expected<Json, Failure> parse(std::string_view yaml);

// A plain scalar typed by the core schema, as parse types it.
Json plain_scalar(std::string_view text);

}  // namespace vey::Front_matter
