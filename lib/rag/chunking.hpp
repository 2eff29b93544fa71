// Cutting a text into overlapping pieces for indexing: by bytes, by
// whitespace-separated tokens, or recursively at the coarsest separator that
// keeps pieces within a size. Offsets count bytes (a chunk may cut a UTF-8
// sequence); every chunk's text is input[start_offset, end_offset). Result
// lists are in text order. Stateless; every function is thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vey::Chunking {

struct chunk {
  std::string text;
  std::int64_t start_offset = 0;
  std::int64_t end_offset = 0;
  bool operator==(const chunk&) const = default;
};

// "\n\n", "\n", " ", "" (the empty separator means single bytes).
const std::vector<std::string>& default_separators();

// Space, tab, line feed and carriage return; no other byte.
bool is_whitespace(char c);

// Throws std::invalid_argument, first failing rule wins: "max_size must be >
// 0", "overlap must be >= 0", "overlap must be < max_size".
void validate_params(std::int64_t max_size, std::int64_t overlap);

// Every chunker checks its parameters first (also for an empty text) and
// throws as validate_params does; an empty text gives no chunks.

// Windows of max_size bytes every max_size - overlap bytes; every start below
// the length gives a chunk, so the last ones may lie inside earlier ones.
std::vector<chunk> chunk_by_chars(std::string_view text, std::int64_t max_size, std::int64_t overlap);

// Windows of max_size tokens every max_size - overlap tokens, each cut from
// its first token's start to its last token's end (inner whitespace kept).
std::vector<chunk> chunk_by_tokens(std::string_view text, std::int64_t max_size, std::int64_t overlap);

// Pieces of at most max_size bytes where the separators allow, split at the
// coarsest separator present and grouped greedily with overlap carried.
// Separators lie between pieces, never at a chunk's ends. With a list that
// does not end in "", a long piece with no separator left stays one chunk
// longer than max_size.
std::vector<chunk> chunk_recursive(std::string_view text, std::int64_t max_size, std::int64_t overlap);
std::vector<chunk> chunk_recursive(std::string_view text, const std::vector<std::string>& separators,
                                   std::int64_t max_size, std::int64_t overlap);

// ---------------------------------------------------------------------------
// Building blocks of the chunkers

// Maximal runs of non-whitespace bytes.
std::vector<chunk> tokenize_whitespace(std::string_view text);

// Byte-wise substring test; the empty needle is always contained.
bool contains_substring(std::string_view needle, std::string_view haystack);

// The first separator that is empty or occurs in `text`, with the separators
// after it; an exhausted list gives ("", {}).
std::pair<std::string, std::vector<std::string>> find_separator(const std::vector<std::string>& separators,
                                                                 std::string_view text);

// The pieces between occurrences of `separator` (single bytes for ""), with
// offsets `base` + position. Empty pieces stay; an empty text with a
// non-empty separator gives one empty piece.
std::vector<chunk> split_with_positions(std::string_view separator, std::int64_t base, std::string_view text);

// Groups consecutive pieces (offsets into `whole`) into chunks of counted
// length at most max_size, carrying trailing pieces that fit in `overlap`
// into the next chunk. A separator's length is counted for every piece added
// to a non-empty group, even when the overflow drop then empties it.
std::vector<chunk> merge_splits(std::string_view whole, std::string_view separator, std::int64_t max_size,
                                std::int64_t overlap, const std::vector<chunk>& splits);

// The recursion of chunk_recursive over `piece`, which starts at `base` in
// `whole`.
std::vector<chunk> split_recursive(std::string_view whole, std::int64_t base,
                                   const std::vector<std::string>& separators, std::int64_t max_size,
                                   std::int64_t overlap, std::string_view piece);

}  // namespace vey::Chunking
