/*
 * Gives loaders their common steps: admitting a path, reading the file behind it, building its
 * metadata table and wording errors. A loader's make goes through make_loader, which calls admit,
 * which asks the workspace and then look_up; the resulting closure runs the loader's own function
 * on the admitted paths at each load. That function opens the canonical path again, since no
 * descriptor is kept from admission, and failures then come back as text instead of a load_error.
 * Checks on an opened file go through its descriptor, so they concern the very file that is read.
 */
#include "rag/document.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/checked_open.hpp"
#include "platform/log.hpp"

namespace vey::Document {

namespace {

std::string system_message(const std::string& path, int err) { return path + ": " + std::strerror(err); }

// Refuses what is not a regular file, as read_regular says.
std::expected<void, std::string> regular(const struct stat& st, const std::string& path) {
  // A directory gets its own case so that its message is the system's EISDIR text; FIFOs, sockets
  // and devices share the fixed wording below.
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_message(path, EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(path + ": not a regular file");
  return {};
}

// Whether a component of `path` is longer than any directory's entry can be
// named: nothing stands there, nor below it.
bool has_longer_name_than_any_entry(std::string_view path) {
  // Measures each component between slashes. With a NAME_MAX of 255, "/a/" followed by 256 letters
  // gives lengths 0, 1 and 256, and the last returns true. The last component has no slash after
  // it, so find gives npos, which min cuts to the path's size; at then passes the size and the
  // loop ends.
  for (std::size_t at = 0; at < path.size();) {
    const std::size_t end = std::min(path.find('/', at), path.size());
    if (end - at > NAME_MAX) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// Metadata

Metadata Metadata::empty() { return Metadata(); }

Metadata Metadata::singleton(std::string key, Json value) {
  Metadata m;
  m.set(std::move(key), std::move(value));
  return m;
}

Metadata Metadata::of_json(const Json& json) {
  Metadata m;
  if (json.is_object())
    for (const auto& [key, value] : json.as_object()) m.set(key, value);
  return m;
}

std::size_t Metadata::position(std::string_view key) const {
  // An empty index means the table is still small, so the entries themselves are scanned.
  if (index_.empty()) {
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (entries_[i].first == key) return i;
    return entries_.size();
  }
  // The map is looked up by std::string, so the view is copied into one first.
  auto it = index_.find(std::string(key));
  return it == index_.end() ? entries_.size() : it->second;
}

// Keeps keys unique, and entries are never removed or reordered, so the positions held in index_
// stay right, also in a copy of the table.
void Metadata::set(std::string key, Json value) {
  if (std::size_t at = position(key); at < entries_.size()) {
    entries_[at].second = std::move(value);
    return;
  }
  entries_.emplace_back(std::move(key), std::move(value));
  // Once the index exists, each new key must enter it too, or position would report that key
  // absent and a later set would append a duplicate. The key is read back from the entry because
  // the parameter has been moved from.
  if (!index_.empty()) {
    index_.emplace(entries_.back().first, entries_.size() - 1);
  } else if (entries_.size() > kScanned) {
    // Runs once, when the 17th entry goes past kScanned: all 17 keys are indexed together.
    for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].first, i);
  }
}

// The pointer leads into entries_, so adding a new key may invalidate it; setting an existing key
// keeps it valid but changes the value it shows.
const Json* Metadata::find(std::string_view key) const {
  std::size_t at = position(key);
  return at < entries_.size() ? &entries_[at].second : nullptr;
}

Json Metadata::to_json() const {
  Json::Object members;
  members.reserve(entries_.size());
  for (const auto& entry : entries_) members.push_back(entry);
  return Json(std::move(members));
}

// ---------------------------------------------------------------------------
// Errors

std::string string_of_error_category(const Types::error_category& error) {
  using E = Types::error_category;
  // The final else takes whichever alternative is not named above it, so a new one with a message
  // would be worded as an internal error until it gets its own branch.
  return std::visit(
      [](const auto& e) -> std::string {
        using C = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<C, E::Timeout>) return "timeout";
        else if constexpr (std::is_same_v<C, E::Rate_limited>) return "rate limited";
        else if constexpr (std::is_same_v<C, E::Embedding_unsupported>) return "embedding unsupported";
        else if constexpr (std::is_same_v<C, E::Invalid_input>) return "invalid input: " + e.message;
        else if constexpr (std::is_same_v<C, E::External_failure>) return "external failure: " + e.message;
        else if constexpr (std::is_same_v<C, E::Permission_denied>) return "permission denied: " + e.message;
        else return "internal error: " + e.message;
      },
      error);
}

std::string load_error_to_string(const load_error& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using C = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<C, File_not_found>) return "File not found: " + e.path;
        else if constexpr (std::is_same_v<C, Permission_denied>) return "Permission denied: " + e.message;
        else if constexpr (std::is_same_v<C, Unsupported_format>) return "Unsupported format: " + e.message;
        else if constexpr (std::is_same_v<C, Extraction_failed>)
          return "Extraction failed: " + e.subject + " (" + e.cause + ")";
        else return "Workspace rejected: " + string_of_error_category(e.error);
      },
      error);
}

// ---------------------------------------------------------------------------
// Admission and files

std::expected<admitted, load_error> admit(std::string_view module, const Workspace::t& workspace,
                                          std::string_view path) {
  Log::info(fmt::format("{}: loading {}", module, path));
  auto sandboxed = Workspace::admit(workspace, path);
  if (!sandboxed) {
    Log::warn(fmt::format("{}: workspace rejected {}", module, path));
    return std::unexpected(Workspace_rejected{sandboxed.error()});
  }
  std::string canonical = Workspace::to_string(*sandboxed);
  if (auto refused = look_up(canonical, path)) {
    // Must be read before the refusal is moved into the result below.
    const bool missing = std::holds_alternative<File_not_found>(*refused);
    Log::warn(fmt::format("{}: {} {}", module, missing ? "file not found" : "workspace rejected", path));
    return std::unexpected(std::move(*refused));
  }
  return admitted{std::string(path), std::move(canonical)};
}

make_result make_loader(std::string_view module, const Workspace::t& workspace, std::string_view path,
                        std::function<load_result(const admitted& file)> load_file) {
  auto file = admit(module, workspace, path);
  if (!file) return std::unexpected(file.error());
  // The closure owns both paths and the loader's function, so load can run after the caller's path
  // view is gone, and repeatedly. Admission is not repeated.
  return loader{[file = std::move(*file), load_file = std::move(load_file)] { return load_file(file); }};
}

std::vector<t> single(t document) {
  std::vector<t> docs;
  docs.push_back(std::move(document));
  return docs;
}

std::optional<load_error> look_up(const std::string& path, std::string_view requested) {
  // O_PATH only locates the file: it needs no read permission on it and does not wait on a FIFO.
  auto fd = Checked_open::open(path, O_PATH);
  if (fd) ::close(*fd);
  if (fd || fd.error() == ELOOP) return std::nullopt;
  // ENAMETOOLONG has two meanings. A single component over the limit cannot exist, so the file is
  // missing; a path too long as a whole says nothing about the file and falls through to the
  // refusal.
  const bool missing = fd.error() == ENOENT || fd.error() == ENOTDIR ||
                       (fd.error() == ENAMETOOLONG && has_longer_name_than_any_entry(path));
  if (missing) return File_not_found{std::string(requested)};
  // Not an answer about the file: a refusal, as the workspace's resolver
  // words one it cannot make.
  return Workspace_rejected{
      Types::error_category::Invalid_input{std::string("path cannot be resolved: ") + std::strerror(fd.error())}};
}

std::string file_name(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Keys already in the table are replaced. The name comes from the canonical path, so a file
// requested through a link is listed under its target's name.
void add_file_keys(Metadata& metadata, const std::string& canonical, std::int64_t size, std::string_view mime) {
  metadata.add_string("file_path", canonical);
  metadata.add_string("file_name", file_name(canonical));
  metadata.add_int("file_size", size);
  metadata.add_string("file_type", std::string(mime));
}

std::expected<file_descriptor, std::string> open_admitted(const std::string& path) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  auto fd = Checked_open::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::unexpected(Checked_open::error_text(path, fd.error()));
  return file_descriptor(*fd);
}

std::expected<int, std::string> open_regular_file(const std::string& path) {
  auto fd = open_admitted(path);
  if (!fd) return std::unexpected(fd.error());
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(system_message(path, errno));
  if (auto r = regular(st, path); !r) return std::unexpected(r.error());
  // Gives up ownership so that the descriptor stays open for the caller; on the error returns
  // above, the owner closes it.
  return fd->release();
}

std::expected<std::string, std::string> read_regular(int fd, const std::string& path, std::size_t max_bytes,
                                                     std::string_view named) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_message(path, errno));
  if (auto r = regular(st, path); !r) return std::unexpected(r.error());
  // Tested before the buffer is allocated, so an oversized file costs no memory. A file of exactly
  // max_bytes passes.
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(
        fmt::format("{}: file of {} bytes is larger than the {}-byte limit", named.empty() ? path : named,
                    st.st_size, max_bytes));
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  // One read may return fewer bytes than asked, so the loop goes on until the buffer is full.
  // Reading starts at the descriptor's current offset, which must be 0 for the whole content.
  // Bytes appended after fstat are not read.
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_message(path, errno));
    if (n == 0) break;  // the file shrank since fstat
    filled += static_cast<std::size_t>(n);
  }
  // Drops the unused zero bytes: if fstat said 10 and the reads gave 6 and then 0, the result is 6
  // bytes long.
  bytes.resize(filled);
  return bytes;
}

std::expected<std::string, std::string> read_regular_file(const std::string& path, std::size_t max_bytes,
                                                          std::string_view named) {
  auto fd = open_admitted(path);
  if (!fd) return std::unexpected(fd.error());
  return read_regular(fd->get(), path, max_bytes, named);
}

// Does not check the file's kind, and the size is that of the moment of the call, so it can differ
// from a read made later.
std::expected<std::int64_t, std::string> file_size(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(system_message(path, errno));
  return static_cast<std::int64_t>(st.st_size);
}

}  // namespace vey::Document
