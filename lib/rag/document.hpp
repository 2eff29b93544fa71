// Documents: what every loader produces, how a loader refuses a path, and the
// loader contract itself (a `make` that admits a path and a deferred `load`).
//
// Values are plain values; nothing here is shared between threads. Loaders
// keep no state between calls and may run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/types/error.hpp"
#include "core/workspace/workspace.hpp"
#include "platform/descriptors.hpp"
#include "platform/json.hpp"

namespace vey::Document {

// The most a loader decodes from any one stream, entry or file (100 MiB).
inline constexpr std::size_t max_decoded_bytes = 100 * 1024 * 1024;

// A table from text keys to JSON values, one value per key: setting a key
// again replaces its value where it stands. Members keep the order in which
// their keys first appeared (an order that carries no meaning).
class Metadata {
 public:
  static Metadata empty();
  static Metadata singleton(std::string key, Json value);
  // Each member of an object in turn (a later duplicate replaces an earlier
  // one); any other value gives an empty table.
  static Metadata of_json(const Json& json);

  void set(std::string key, Json value);
  void add_string(std::string key, std::string value) { set(std::move(key), Json(std::move(value))); }
  void add_int(std::string key, std::int64_t value) { set(std::move(key), Json(value)); }

  // Null when the key is absent.
  const Json* find(std::string_view key) const;
  std::size_t size() const { return entries_.size(); }
  const std::vector<std::pair<std::string, Json>>& entries() const { return entries_; }

  // An object with one member per entry.
  Json to_json() const;

 private:
  // A small table is searched in order; a larger one keeps an index.
  static constexpr std::size_t kScanned = 16;
  // The position of the key's entry; size() when it has none.
  std::size_t position(std::string_view key) const;

  std::vector<std::pair<std::string, Json>> entries_;
  std::unordered_map<std::string, std::size_t> index_;  // key -> position in entries_; empty while small
};

// A loaded document.
struct t {
  std::string content;  // the extracted text, bytes as the loader produced them
  Metadata metadata;    // this document's own table
  std::string source;   // the path exactly as the caller gave it to `make`
};

// A loader's refusal.
struct File_not_found {
  std::string path;
};
struct Permission_denied {
  std::string message;
};
struct Unsupported_format {
  std::string message;
};
struct Extraction_failed {
  std::string subject;
  std::string cause;
};
struct Workspace_rejected {
  Types::error_category error;
};
using load_error = std::variant<File_not_found, Permission_denied, Unsupported_format, Extraction_failed,
                                Workspace_rejected>;

// "timeout", "rate limited", "embedding unsupported", "invalid input: <m>",
// "external failure: <m>", "permission denied: <m>", "internal error: <m>".
std::string string_of_error_category(const Types::error_category& error);
// "File not found: <path>", "Permission denied: <m>", "Unsupported format:
// <m>", "Extraction failed: <subject> (<cause>)", "Workspace rejected: <the
// category as string_of_error_category renders it>".
std::string load_error_to_string(const load_error& error);

// What a successful `load` gives: the documents of the file, or the text of a
// failure the loader did not handle itself (an unreadable file, a failed size
// query).
using load_result = std::expected<std::vector<t>, std::string>;

// What a successful `make` gives. It holds the requested and the canonical
// path fixed at `make`; each call of `load` reads the file anew.
struct loader {
  std::function<load_result()> load;
};

// The shape of every loader module's `make`.
using make_result = std::expected<loader, load_error>;
using maker = make_result (*)(const Workspace::t& workspace, std::string_view path);

// A path that passed admission.
struct admitted {
  std::string requested;  // as the caller gave it
  std::string canonical;  // the admitted canonical path
};

// The admission every loader's `make` follows, `module` naming the loader in
// its log lines: logs "<module>: loading <path>", admits the path through the
// workspace (refusal: warning "<module>: workspace rejected <path>" and
// Workspace_rejected), then looks at the canonical path (look_up):
// File_not_found (warning "<module>: file not found <path>") when nothing
// exists there (a directory counts as existing), Workspace_rejected (warning
// "<module>: workspace rejected <path>") when the look-up itself fails.
std::expected<admitted, load_error> admit(std::string_view module, const Workspace::t& workspace,
                                          std::string_view path);

// The usual `make`: the admission above, then a loader that runs
// `load_file` on the admitted file at each `load`.
make_result make_loader(std::string_view module, const Workspace::t& workspace, std::string_view path,
                        std::function<load_result(const admitted& file)> load_file);

// A list holding the one document.
std::vector<t> single(t document);

// Looks at the canonical path `path` (given as `requested`) following no
// symbolic link. Nothing when something stands there (a file, a directory,
// anything; a link that now stands in the path counts as something: the load
// then refuses it); File_not_found {requested} when nothing does (ENOENT,
// ENOTDIR, or a component longer than NAME_MAX); Workspace_rejected
// {Invalid_input "path cannot be resolved: <the system's text>"} when the
// look-up fails otherwise (no descriptor free, no permission on the way, an
// I/O error, a path of PATH_MAX bytes or more).
std::optional<load_error> look_up(const std::string& path, std::string_view requested);

// The text after the last "/" of a path; the whole path when it has none.
std::string file_name(std::string_view path);

// The four file keys every loader sets: "file_path" (the canonical path),
// "file_name", "file_size" and "file_type".
void add_file_keys(Metadata& metadata, const std::string& canonical, std::int64_t size, std::string_view mime);

// Owns a descriptor: closes it when the value ends.
using file_descriptor = Descriptors::owned;

// The admitted file at the canonical path `path`, opened for reading as it
// was admitted: no symbolic link is followed on the way, so a path in which a
// link stands (come since it was checked, or a loop of links that had no
// canonical form) is refused with "<path>: a symbolic link stands in it
// (...)" (Checked_open::error_text).
// Opened without blocking on what is not a regular file (a FIFO waits for no
// writer). Other failures carry the system's message.
std::expected<file_descriptor, std::string> open_admitted(const std::string& path);

// The whole content of the regular file open at `fd` (the file at `path`),
// read without blocking on what is not a regular file: a FIFO, a socket, a
// device or a directory is refused with "<path>: not a regular file" (a
// directory with the system's message for reading one). A file larger than
// `max_bytes` is refused before anything is read, with "<named>: file of
// <size> bytes is larger than the <max_bytes>-byte limit", `named` being the
// path as the caller was given it (`path` when empty). Other failures carry
// the system's message.
std::expected<std::string, std::string> read_regular(int fd, const std::string& path,
                                                     std::size_t max_bytes = SIZE_MAX, std::string_view named = {});

// The admitted file at `path` opened (open_admitted) and read whole
// (read_regular).
std::expected<std::string, std::string> read_regular_file(const std::string& path,
                                                          std::size_t max_bytes = SIZE_MAX,
                                                          std::string_view named = {});

// The size in bytes of the file open at `fd` (the file at `path`), or the
// system's message.
std::expected<std::int64_t, std::string> file_size(int fd, const std::string& path);

// A descriptor of the admitted regular file at `path` opened for reading
// (open_admitted), refused as read_regular refuses what is not one; the
// caller closes it.
std::expected<int, std::string> open_regular_file(const std::string& path);

}  // namespace vey::Document
