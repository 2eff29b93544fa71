/*
 * Reads one named entry of a ZIP archive held in memory and hands it to a callback in pieces of at
 * most 64 KiB, so the entry is not gathered whole here. The declared size and compression method
 * are checked before inflating, and the bytes really produced are counted during it. The open
 * entry is declared after the archive and so is closed before it.
 */
#include "rag/zip_archive.hpp"

#include <zip.h>

#include <memory>

namespace vey::Zip_archive {

namespace {

struct archive_closer {
  void operator()(zip_t* za) const { zip_discard(za); }
};
struct file_closer {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string error_text(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  // The text is copied first because the error owns the string; after this call the error must not
  // be read again.
  zip_error_fini(error);
  return text;
}

std::string too_large(std::string_view name) {
  return std::string(name) + " is larger than " + std::to_string(kMaxEntrySize) + " bytes";
}

}  // namespace

std::expected<void, std::string> read_entry(std::string_view archive, std::string_view name,
                                           const std::function<bool(std::string_view piece)>& take) {
  zip_error_t error;
  zip_error_init(&error);
  // The 0 tells libzip not to free the buffer, which stays the caller's and must outlive the read.
  zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
  if (!source) return std::unexpected(error_text(&error));
  std::unique_ptr<zip_t, archive_closer> za(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!za) {
    // libzip takes over the source only when the open succeeds, so it is freed by hand here and by
    // the archive otherwise.
    zip_source_free(source);
    return std::unexpected(error_text(&error));
  }
  zip_error_fini(&error);

  std::string entry_name(name);
  zip_int64_t index = zip_name_locate(za.get(), entry_name.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return std::unexpected(entry_name + " not found in archive");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za.get(), static_cast<zip_uint64_t>(index), 0, &st) != 0)
    return std::unexpected(std::string(zip_strerror(za.get())));
  if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxEntrySize) return std::unexpected(too_large(name));
  // Other methods (bzip2, LZMA, ...) reach far higher ratios than deflate.
  if (!(st.valid & ZIP_STAT_COMP_METHOD) || (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE))
    return std::unexpected(entry_name + ": compression method " + std::to_string(st.comp_method) +
                           " not supported (only stored and deflated)");

  std::unique_ptr<zip_file_t, file_closer> file(zip_fopen_index(za.get(), static_cast<zip_uint64_t>(index), 0));
  if (!file) return std::unexpected(std::string(zip_strerror(za.get())));
  char buffer[65536];
  for (std::uint64_t read = 0;;) {
    zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
    if (n < 0) return std::unexpected(std::string(zip_file_strerror(file.get())));
    if (n == 0) return {};
    // The declared size may lie: count what actually inflates.
    read += static_cast<std::uint64_t>(n);
    if (read > kMaxEntrySize) return std::unexpected(too_large(name));
    // The piece points into `buffer`, which the next read overwrites, so `take` must copy what it
    // wants to keep.
    if (!take(std::string_view(buffer, static_cast<std::size_t>(n)))) return {};
  }
}

}  // namespace vey::Zip_archive
