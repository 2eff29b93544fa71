// Entries of ZIP archives. The one place that talks to the ZIP library.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "rag/document.hpp"

namespace vey::Zip_archive {

// The largest uncompressed entry read_entry gives (100 MiB): a small archive
// may declare, or inflate to, far more.
inline constexpr std::uint64_t kMaxEntrySize = Document::max_decoded_bytes;

// The uncompressed content of the entry named exactly `name` in the archive
// whose bytes are `archive`; only stored and deflated entries are read. Fails
// with a text for an archive that does not open or is damaged, "<name> not
// found in archive", an encrypted entry, "<name>: compression method <n> not
// supported (only stored and deflated)", a checksum mismatch, and "<name> is
// larger than 104857600 bytes" for an entry declared or found larger than
// kMaxEntrySize.
std::expected<std::string, std::string> read_entry(std::string_view archive, std::string_view name);

}  // namespace vey::Zip_archive
