/*
 * The handlers for reading, listing, writing and editing files, and the table that binds these and
 * the two directory walkers to a workspace. Each handler here takes its path from the JSON input,
 * has it admitted by the workspace, and from then on opens only the admitted path; the path as
 * given appears in messages and results. Writing and editing both end in File_io::replace_file, so
 * the target changes in one step or not at all. The handlers share no state except the mutex that
 * file_tools wraps around each of them.
 */
#include "tools/file_tools.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/checked_open.hpp"
#include "platform/log.hpp"
#include "platform/utf8.hpp"
#include "tools/file_io.hpp"
#include "tools/text_bytes.hpp"
#include "tools/tool_input.hpp"

namespace vey::Builtin_tools {
namespace {

using H = Types::handler_result;
using E = Types::error_category;
using File_io::error;
using File_io::internal_error;

H empty_path() { return error(E::Invalid_input{"Empty path"}, "Path is required"); }

// The numbered lines of `content` from line `offset` (0-based), at most
// `limit` of them (0: all).
std::string numbered_lines(std::string_view content, std::int64_t offset, std::int64_t limit) {
  // With offset 1 and limit 1, "a\nb\nc" skips "a" at index 0, emits "   2\tb" and stops because
  // selected has reached the limit. An offset past the last line gives an empty string.
  std::string out;
  std::int64_t index = 0;
  std::int64_t selected = 0;
  std::size_t pos = 0;
  // A final newline adds no empty last line: for "a\n", pos becomes 2, which is the size, and the
  // loop ends.
  while (pos < content.size() && (limit <= 0 || selected < limit)) {
    const std::size_t nl = content.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? content.size() : nl;
    if (index >= offset) {
      if (selected > 0) out += '\n';
      // While lines are being taken, offset + selected equals index, so the number is the line's
      // place in the whole file, not in the selection.
      out += fmt::format("{:>4}\t", offset + selected + 1);
      out.append(content.substr(pos, end - pos));
      ++selected;
    }
    ++index;
    // Without a closing newline, end is the content's size, so this puts pos one past it and ends
    // the loop.
    pos = end + 1;
  }
  return out;
}

const char* type_of(mode_t mode) {
  if (S_ISREG(mode)) return "file";
  if (S_ISDIR(mode)) return "dir";
  if (S_ISLNK(mode)) return "link";
  return "other";
}

// Describes one entry relative to the open directory. If its status cannot be taken, for instance
// because it was deleted after the names were read, the entry is still listed as "unknown", so one
// lost file does not fail the whole listing.
Json entry_of(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Json::object({{"name", Json(name)}, {"type", Json("unknown")}, {"size", Json()}, {"modified", Json()}});
  // Seconds with a fraction: 5 s and 500000000 ns become 5.5.
  const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  return Json::object({{"name", Json(name)},
                       {"type", Json(type_of(st.st_mode))},
                       {"size", Json(static_cast<std::int64_t>(st.st_size))},
                       {"modified", Json(modified)}});
}

// The names of a directory, without "." and "..", in the system's order.
std::expected<std::vector<std::string>, int> dir_names(File_io::Dir& d) {
  // Relies on errno still holding the reason the open failed, so nothing that may change errno
  // belongs between constructing the Dir and this call.
  if (!d.is_open()) return std::unexpected(errno);
  std::vector<std::string> names;
  while (auto name = d.next()) names.push_back(std::move(*name));
  // next() comes back empty both at the end and on a failure; only errno tells them apart, so it
  // has to be read straight after the loop.
  if (errno != 0) return std::unexpected(errno);
  return names;
}

struct edit {
  std::string old_text;
  std::string new_text;
};

// Elements dropped here are not counted later: the number in "Edit n old text not found" and the
// total in the success message refer to the edits that were kept.
std::vector<edit> edits_of(const Json& input) {
  std::vector<edit> edits;
  const Json* list = Input::member(input, "edits");
  if (list == nullptr || !list->is_array()) return edits;
  for (const Json& element : list->as_array()) {
    const Json* old_text = Input::member(element, "old");
    const Json* new_text = Input::member(element, "new");
    if (old_text != nullptr && new_text != nullptr && old_text->is_string() && new_text->is_string())
      edits.push_back({old_text->as_string(), new_text->as_string()});
  }
  return edits;
}

// Whether an occurrence of a later edit's old text starts inside an
// occurrence of the first edit's.
bool first_edit_overlaps(const std::vector<edit>& edits, std::string_view content) {
  if (edits.size() < 2) return false;
  // For content "abcabc", first old text "bc" and later old text "ca", firsts is {1, 4} and "ca"
  // occurs at 2. The latest first occurrence at or before 2 is 1, and 2 < 1 + 2, so they overlap.
  const std::vector<std::size_t> firsts = positions_in_content(edits[0].old_text, content);
  const std::size_t length = edits[0].old_text.size();
  for (std::size_t k = 1; k < edits.size(); ++k) {
    for (std::size_t q : positions_in_content(edits[k].old_text, content)) {
      // The latest occurrence of the first old text starting at or before q.
      auto it = std::upper_bound(firsts.begin(), firsts.end(), q);
      // All first occurrences have the same length, so the latest one starting at or before q
      // reaches furthest and is the only one to test. An empty first old text has length 0 and
      // therefore overlaps nothing.
      if (it != firsts.begin() && q < *std::prev(it) + length) return true;
    }
  }
  return false;
}

// Wraps f so that the mutex is held for the whole call and released even if f throws. The handler
// shares ownership of the mutex, which thus outlives the caller of file_tools. The mutex is not
// recursive: f must not call another handler locked with it.
template <class F>
tool_handler locked(std::shared_ptr<std::mutex> lock, F f) {
  return [lock = std::move(lock), f = std::move(f)](const Json& input, const Cancellation::token& token) {
    std::lock_guard guard(*lock);
    return f(input, token);
  };
}

}  // namespace

std::vector<std::size_t> positions_in_content(std::string_view needle, std::string_view content) {
  std::vector<std::size_t> positions;
  // Searching on from p + 1 rather than past the match is what finds overlapping occurrences: "aa"
  // in "aaa" gives 0 and 1. An empty needle in "ab" gives 0, 1 and 2, the end included.
  for (std::size_t p = content.find(needle); p != std::string_view::npos; p = content.find(needle, p + 1)) {
    positions.push_back(p);
    if (p >= content.size()) break;
  }
  return positions;
}

// Expects an absolute path, since each step up cuts at the last slash. For "/w/a/b" where only
// "/w" exists, the climb collects "b" and then "a"; the second loop takes them from the back,
// making "a" in "/w" and then "b" in "a".
void mkdir_p(const std::string& dir) {
  if (dir.empty() || dir == "/" || dir == ".") return;
  const auto failed = [](const std::string& at, int err) {
    const std::string reason = err == ELOOP ? File_io::failure_text(at, err) : File_io::system_text("mkdir", err);
    Log::warn(fmt::format("write: failed to mkdir {}: {}", at, reason));
  };
  // The deepest directory of the path that exists, opened following no link;
  // the missing ones are made below it one by one, each opened in turn.
  std::vector<std::string> missing;
  std::string existing = dir;
  std::expected<File_io::Fd, int> at = File_io::open_directory(existing, false);
  while (!at && (at.error() == ENOENT || at.error() == ENOTDIR) && existing != "/") {
    if (missing.empty() && at.error() == ENOTDIR) return;  // something else stands there
    const auto slash = existing.rfind('/');
    missing.push_back(existing.substr(slash + 1));
    // A slash at position 0 means the parent is the root, which has to stay "/" instead of
    // becoming an empty string.
    existing = slash == 0 ? "/" : existing.substr(0, slash);
    at = File_io::open_directory(existing, false);
  }
  if (!at) return failed(existing, at.error());
  while (!missing.empty()) {
    const std::string name = std::move(missing.back());
    missing.pop_back();
    existing = existing == "/" ? "/" + name : existing + "/" + name;
    // EEXIST is accepted because another process may have made the directory since the climb; the
    // open that follows decides whether it really is one.
    if (::mkdirat(at->get(), name.c_str(), 0755) != 0 && errno != EEXIST)
      return failed(existing, errno);
    auto next = File_io::open_directory_in(at->get(), name, false);
    if (!next) {
      // A file standing there fails the write with its own error.
      if (next.error() != ENOTDIR) failed(existing, next.error());
      return;
    }
    // The new directory becomes the parent for the next name, so each step works from a held
    // descriptor and not from a path that could be changed meanwhile.
    at = std::move(next);
  }
}

H read_file(const Workspace::t& workspace, const Json& input) {
  const std::string path = Input::string_or(input, "path", "");
  // A negative offset counts as 0.
  const std::int64_t offset = std::max<std::int64_t>(0, Input::int_or(input, "offset", 0));
  const std::int64_t limit = Input::int_or(input, "limit", 0);
  if (path.empty()) return empty_path();
  auto admitted = File_io::admit(workspace, path);
  if (!admitted) return admitted.error();
  auto fd = File_io::open_regular_checked(*admitted);
  if (!fd) return internal_error(fd.error());
  auto content = File_io::read_all(*fd, *admitted, kMaxReadBytes);
  // An empty error text is how read_all reports that the size limit was passed. This test must
  // precede the general one, which would otherwise return an internal error without a reason.
  if (!content && content.error().empty())
    return error(E::Invalid_input{"File too large (>10MB)"}, "File exceeds 10MB limit");
  if (!content) return internal_error(content.error());
  // NUL is valid UTF-8, so it needs its own search. Offset and limit play no part in the base64
  // form.
  if (content->find('\0') != std::string::npos || !Utf8::is_valid(*content))
    return H::Success{Json(Text_bytes::base64(*content))};
  return H::Success{Json(numbered_lines(*content, offset, limit))};
}

H list_dir(const Workspace::t& workspace, const Json& input) {
  const std::string path = Input::string_or(input, "path", "");
  if (path.empty()) return empty_path();
  auto admitted = File_io::admit(workspace, path);
  if (!admitted) return admitted.error();
  // Its own status first (a link standing there since the admission is
  // refused), then its names.
  auto opened = Checked_open::open(*admitted, O_PATH);
  if (!opened && opened.error() == ELOOP) return internal_error(File_io::failure_text(*admitted, ELOOP));
  if (!opened) {
    const std::string text = File_io::system_text("lstat " + *admitted, opened.error());
    return error(E::Internal{text}, "ls failed");
  }
  const File_io::Fd status_fd(*opened);
  struct stat st {};
  if (::fstat(status_fd.get(), &st) != 0) {
    const std::string text = File_io::system_text("lstat " + *admitted, errno);
    return error(E::Internal{text}, "ls failed");
  }
  // An O_PATH open that does not follow links can succeed on the link itself, so a link may show
  // up here instead of as ELOOP above.
  if (S_ISLNK(st.st_mode)) return internal_error(File_io::failure_text(*admitted, ELOOP));
  if (!S_ISDIR(st.st_mode)) return error(E::Invalid_input{"Not a directory"}, "Not a directory: " + path);
  auto directory = File_io::open_directory(*admitted, true);
  if (!directory) return internal_error(File_io::failure_text(*admitted, directory.error()));
  File_io::Dir d(std::move(*directory));
  auto names = dir_names(d);
  if (!names) return internal_error(File_io::system_text(*admitted, names.error()));
  std::sort(names->begin(), names->end());
  Json entries = Json::array();
  // Entries are looked up through the same open directory the names came from, so both describe
  // one directory even if the path is renamed in between.
  for (const std::string& name : *names) entries.push_back(entry_of(d.fd(), name));
  return H::Success{Json::object({{"path", Json(path)}, {"entries", std::move(entries)}})};
}

H write_file(const Workspace::t& workspace, const Json& input) {
  const std::string path = Input::string_or(input, "path", "");
  const std::string content = Input::string_or(input, "content", "");
  const bool create_dirs = Input::bool_or(input, "create_dirs", false);
  if (path.empty()) return empty_path();
  auto admitted = File_io::admit(workspace, path);
  if (!admitted) return admitted.error();
  if (create_dirs) {
    const auto slash = admitted->find_last_of('/');
    // mkdir_p reports nothing back; if a parent is still missing, replace_file below fails and its
    // error reaches the caller.
    if (slash != std::string::npos) mkdir_p(slash == 0 ? "/" : admitted->substr(0, slash));
  }
  if (auto written = File_io::replace_file(*admitted, content); !written) return internal_error(written.error());
  return H::Success{Json(fmt::format("Wrote {} bytes to {}", content.size(), path))};
}

H edit_file(const Workspace::t& workspace, const Json& input) {
  const std::string path = Input::string_or(input, "path", "");
  const std::vector<edit> edits = edits_of(input);
  if (path.empty()) return empty_path();
  auto admitted = File_io::admit(workspace, path);
  if (!admitted) return admitted.error();
  auto fd = File_io::open_regular_checked(*admitted);
  if (!fd) return internal_error(fd.error());
  // Unlike read_file, this sets no practical size limit.
  auto content = File_io::read_all(*fd, *admitted, std::string().max_size());
  if (!content) return internal_error(content.error());
  // Has to run on the content as read, before the first replacement shifts any offsets.
  if (first_edit_overlaps(edits, *content))
    return error(E::Invalid_input{"Overlapping edits"}, "Edit ranges overlap, rejected");
  std::string text = std::move(*content);
  for (std::size_t k = 0; k < edits.size(); ++k) {
    // Each search starts at the front of the already edited text, so an edit can hit what an
    // earlier one inserted: "a b" with a→b and then b→c becomes "b b" and then "c b". A missing
    // old text returns before anything is written, which discards the edits made so far in memory.
    const std::size_t at = text.find(edits[k].old_text);
    if (at == std::string::npos)
      return error(E::Invalid_input{fmt::format("Edit {} old text not found: {}", k + 1, edits[k].old_text)},
                   "Edit old text not found");
    text.replace(at, edits[k].old_text.size(), edits[k].new_text);
  }
  if (auto written = File_io::replace_file(*admitted, text); !written) return internal_error(written.error());
  return H::Success{Json(fmt::format("Applied {} edit(s) to {}", edits.size(), path))};
}

std::vector<std::pair<std::string, tool_handler>> file_tools(const Workspace::t& workspace,
                                                             std::shared_ptr<std::mutex> lock) {
  // These two helpers adapt the two handler signatures to one shape; plain drops the token,
  // walking passes it on. Each handler holds its own copy of the workspace, so it does not depend
  // on the caller's reference staying valid.
  const auto plain = [&](H (*f)(const Workspace::t&, const Json&)) {
    return locked(lock, [workspace, f](const Json& input, const Cancellation::token&) { return f(workspace, input); });
  };
  const auto walking = [&](H (*f)(const Workspace::t&, const Json&, const Cancellation::token&)) {
    return locked(lock, [workspace, f](const Json& input, const Cancellation::token& token) {
      return f(workspace, input, token);
    });
  };
  return {{"read", plain(read_file)},    {"ls", plain(list_dir)},       {"find", walking(find_files)},
          {"grep", walking(grep_files)}, {"write", plain(write_file)}, {"edit", plain(edit_file)}};
}

}  // namespace vey::Builtin_tools
