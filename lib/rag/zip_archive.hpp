// Entries of ZIP archives. The one place that talks to the ZIP library.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "rag/document.hpp"

namespace vey::Zip_archive {

// The largest uncompressed entry read_entry gives (100 MiB): a small archive
// may declare, or inflate to, far more.
inline constexpr std::uint64_t kMaxEntrySize = Document::max_decoded_bytes;

// Hands the uncompressed content of the entry named exactly `name` in the
// archive whose bytes are `archive` to `take`, piece by piece in order, until
// its end or until `take` answers false (a success either way; nothing more
// is inflated). Only stored and deflated entries are read. Fails
// with a text for an archive that does not open or is damaged, "<name> not
// found in archive", an encrypted entry, "<name>: compression method <n> not
// supported (only stored and deflated)", a checksum mismatch, and "<name> is
// larger than 104857600 bytes" for an entry declared or found larger than
// kMaxEntrySize (then `take` may have had part of it).
std::expected<void, std::string> read_entry(std::string_view archive, std::string_view name,
                                           const std::function<bool(std::string_view piece)>& take);

}  // namespace vey::Zip_archive
