// What the PDF reader holds for the cross-reference of a file: its table of
// the objects the file lists (with their places) and, while it reads the
// table, its set of object numbers listed free. The reader offers no call
// that measures them or walks the table without copying it whole; these read
// its own table in place.
#pragma once

#include <cstddef>
#include <set>

class QPDF;

namespace vey::Pdf_xref {

// What the allocator takes for a block of `n` bytes: the block and a header
// of 8 bytes, in a multiple of 16, at least 32.
constexpr std::size_t chunk_bytes(std::size_t n) { return n + 8 <= 32 ? 32 : (n + 8 + 15) / 16 * 16; }

// What the allocator takes for one entry of the table, and for one number of
// the free set (a node of an ordered map and of an ordered set). The reader's
// types they rest on are checked where the table is read: a reader whose
// nodes differ fails the build.
inline constexpr std::size_t entry_bytes = 80;
inline constexpr std::size_t free_entry_bytes = 48;
// The reader takes no cross-reference stream whose entries are shorter than
// two bytes: each byte such a stream decodes to may make half an entry.
inline constexpr std::size_t least_stream_entry = 2;
inline constexpr std::size_t bytes_per_stream_byte = entry_bytes / least_stream_entry;
// What reading the header of an object stream may add for each pair of it:
// an entry when its number is new to the table, and a node of the reader's
// own map of the stream's offsets (from object number to offset).
inline constexpr std::size_t offset_entry_bytes = 48;
inline constexpr std::size_t bytes_per_header_pair = entry_bytes + offset_entry_bytes;

// Bytes the cross-reference of `pdf` holds now.
std::size_t held(const QPDF& pdf);

// The numbers of the object streams the table names, each once.
std::set<int> object_streams(const QPDF& pdf);

}  // namespace vey::Pdf_xref
