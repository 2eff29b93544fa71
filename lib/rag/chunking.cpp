/*
 * Cuts a text into chunks that carry both their bytes and their offsets in the input. The window
 * chunkers step over byte or token positions and cut straight from the text. The recursive one
 * picks the first listed separator that occurs, splits there, groups the pieces that fit and goes
 * into the longer ones with the separators that remain. Offsets stay relative to the whole input
 * at every depth, so a group is cut from it in one go, with its inner separators in place.
 */
#include "rag/chunking.hpp"

#include <deque>
#include <stdexcept>

namespace vey::Chunking {

namespace {

using std::int64_t;

int64_t size_of(std::string_view s) { return static_cast<int64_t>(s.size()); }

// Needs 0 <= start <= end <= whole.size(): the unsigned casts would turn a negative offset or
// length into a huge one. The text is copied, so a chunk does not depend on the input staying
// alive.
chunk cut(std::string_view whole, int64_t start, int64_t end) {
  return chunk{.text = std::string(whole.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start))),
               .start_offset = start,
               .end_offset = end};
}

int64_t length_of(const chunk& c) { return c.end_offset - c.start_offset; }

void append(std::vector<chunk>& to, std::vector<chunk>&& from) {
  for (auto& c : from) to.push_back(std::move(c));
}

}  // namespace

// Built on first use and shared by reference. The order runs from coarse to fine, and the closing
// "" lets a piece be split down to single bytes, which fit any valid max_size.
const std::vector<std::string>& default_separators() {
  static const std::vector<std::string> separators = {"\n\n", "\n", " ", ""};
  return separators;
}

bool is_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The last rule keeps max_size - overlap at 1 or more. The window loops advance by that step and
// would not end if it were 0.
void validate_params(int64_t max_size, int64_t overlap) {
  if (max_size <= 0) throw std::invalid_argument("max_size must be > 0");
  if (overlap < 0) throw std::invalid_argument("overlap must be >= 0");
  if (overlap >= max_size) throw std::invalid_argument("overlap must be < max_size");
}

std::vector<chunk> chunk_by_chars(std::string_view text, int64_t max_size, int64_t overlap) {
  validate_params(max_size, overlap);
  std::vector<chunk> chunks;
  const int64_t length = size_of(text);
  const int64_t step = max_size - overlap;
  // For 10 bytes, max_size 4 and overlap 2 the starts are 0, 2, 4, 6 and 8, giving [0,4), [2,6),
  // [4,8), [6,10) and [8,10).
  for (int64_t start = 0; start < length; start += step)
    chunks.push_back(cut(text, start, std::min(start + max_size, length)));
  return chunks;
}

std::vector<chunk> tokenize_whitespace(std::string_view text) {
  std::vector<chunk> tokens;
  const int64_t length = size_of(text);
  int64_t i = 0;
  while (i < length) {
    while (i < length && is_whitespace(text[static_cast<std::size_t>(i)])) ++i;
    // Trailing whitespace ends the scan here; going on would add an empty token.
    if (i == length) break;
    int64_t start = i;
    while (i < length && !is_whitespace(text[static_cast<std::size_t>(i)])) ++i;
    tokens.push_back(cut(text, start, i));
  }
  return tokens;
}

std::vector<chunk> chunk_by_tokens(std::string_view text, int64_t max_size, int64_t overlap) {
  validate_params(max_size, overlap);
  const auto tokens = tokenize_whitespace(text);
  const auto count = static_cast<int64_t>(tokens.size());
  std::vector<chunk> chunks;
  const int64_t step = max_size - overlap;
  for (int64_t i = 0; i < count; i += step) {
    // As i < count and max_size >= 1, j is at least i + 1, so tokens[j - 1] exists.
    int64_t j = std::min(i + max_size, count);
    chunks.push_back(cut(text, tokens[static_cast<std::size_t>(i)].start_offset,
                         tokens[static_cast<std::size_t>(j - 1)].end_offset));
  }
  return chunks;
}

bool contains_substring(std::string_view needle, std::string_view haystack) {
  return haystack.find(needle) != std::string_view::npos;
}

std::pair<std::string, std::vector<std::string>> find_separator(const std::vector<std::string>& separators,
                                                                 std::string_view text) {
  for (std::size_t i = 0; i < separators.size(); ++i)
    if (separators[i].empty() || contains_substring(separators[i], text))
      return {separators[i], std::vector<std::string>(separators.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                                                      separators.end())};
  return {"", {}};
}

std::vector<chunk> split_with_positions(std::string_view separator, int64_t base, std::string_view text) {
  std::vector<chunk> pieces;
  const int64_t length = size_of(text);
  if (separator.empty()) {
    for (int64_t i = 0; i < length; ++i)
      pieces.push_back(chunk{.text = std::string(1, text[static_cast<std::size_t>(i)]),
                             .start_offset = base + i,
                             .end_offset = base + i + 1});
    return pieces;
  }
  const int64_t sep = size_of(separator);
  int64_t s = 0;
  int64_t i = 0;
  // s marks where the current piece starts, i where the separator is tried. The lengths are
  // signed, so a separator longer than the text gives a negative bound and the text stays one
  // piece.
  while (i <= length - sep) {
    if (text.substr(static_cast<std::size_t>(i), static_cast<std::size_t>(sep)) == separator) {
      pieces.push_back(chunk{.text = std::string(text.substr(static_cast<std::size_t>(s), static_cast<std::size_t>(i - s))),
                             .start_offset = base + s,
                             .end_offset = base + i});
      // Resuming behind the match keeps matches from overlapping: "\n\n\n" split at "\n\n" gives
      // an empty piece and then "\n".
      s = i = i + sep;
    } else {
      ++i;
    }
  }
  pieces.push_back(chunk{.text = std::string(text.substr(static_cast<std::size_t>(s))),
                         .start_offset = base + s,
                         .end_offset = base + length});
  return pieces;
}

// With separator " ", max_size 5 and overlap 2, "aa bb cc" first fills a group with aa and bb (2 +
// 3 = 5). Adding cc would make 8, so "aa bb" is emitted, aa is dropped with its separator (5 - 3 =
// 2), and bb is carried into "bb cc".
std::vector<chunk> merge_splits(std::string_view whole, std::string_view separator, int64_t max_size,
                                int64_t overlap, const std::vector<chunk>& splits) {
  const int64_t sep = size_of(separator);
  std::vector<chunk> chunks;
  // Points into splits, which must stay unchanged during the call.
  std::deque<const chunk*> group;
  int64_t total = 0;
  auto emit = [&] {
    if (!group.empty()) chunks.push_back(cut(whole, group.front()->start_offset, group.back()->end_offset));
  };
  for (const chunk& piece : splits) {
    const int64_t added = length_of(piece) + (group.empty() ? 0 : sep);
    if (!group.empty() && total + added > max_size) {
      emit();
      // The test for an empty group matters: total can still exceed overlap once the last piece is
      // gone, and front() needs an element.
      while (total > overlap && !group.empty()) {
        total -= length_of(*group.front()) + (group.size() > 1 ? sep : 0);
        group.pop_front();
      }
    }
    group.push_back(&piece);
    total += added;
  }
  emit();
  return chunks;
}

// Each level passes on a strictly shorter separator list, which bounds the depth of the recursion.
std::vector<chunk> split_recursive(std::string_view whole, int64_t base, const std::vector<std::string>& separators,
                                   int64_t max_size, int64_t overlap, std::string_view piece) {
  auto [separator, remaining] = find_separator(separators, piece);
  const auto pieces = split_with_positions(separator, base, piece);
  std::vector<chunk> result;
  std::vector<chunk> good;
  auto flush = [&] {
    if (good.empty()) return;
    append(result, merge_splits(whole, separator, max_size, overlap, good));
    good.clear();
  };
  for (const chunk& p : pieces) {
    if (length_of(p) <= max_size) {
      good.push_back(p);
      continue;
    }
    // Emitting the waiting pieces before the long one keeps the result in text order; it also
    // means no overlap is carried across a long piece.
    flush();
    // p.start_offset already includes base, so it serves as the base of the next level.
    if (remaining.empty())
      result.push_back(p);
    else
      append(result, split_recursive(whole, p.start_offset, remaining, max_size, overlap, p.text));
  }
  flush();
  return result;
}

std::vector<chunk> chunk_recursive(std::string_view text, const std::vector<std::string>& separators,
                                   int64_t max_size, int64_t overlap) {
  validate_params(max_size, overlap);
  return split_recursive(text, 0, separators, max_size, overlap, text);
}

std::vector<chunk> chunk_recursive(std::string_view text, int64_t max_size, int64_t overlap) {
  return chunk_recursive(text, default_separators(), max_size, overlap);
}

}  // namespace vey::Chunking
