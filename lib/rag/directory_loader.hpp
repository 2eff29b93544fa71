// Every document under a directory: the tree below an admitted directory is
// walked depth first in the order the system lists entries, each file handed
// to the loader its extension selects. Files without a loader, refused by
// their loader or failing to load, and directories that cannot be listed, are
// logged and skipped; the walk goes on.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "rag/document.hpp"

namespace vey::Directory_loader {

// Pairs of (extension with its ".", make); the first pair that matches wins.
using loader_table = std::vector<std::pair<std::string, Document::maker>>;

// ".txt" text, ".md" Markdown, ".html" and ".htm" HTML, ".csv" CSV, ".pdf"
// PDF, ".docx" DOCX.
const loader_table& default_loaders();

// The extension of a path: its last component from the last "." on, when a
// character other than "." stands before that dot ("notes.tar.md" gives
// ".md", "file." gives ".", ".md" none).
std::optional<std::string> extension(std::string_view path);

// The make of the first pair whose extension equals the path's, compared
// exactly (".MD" is not ".md"); absent when none.
std::optional<Document::maker> dispatch_by_extension(const loader_table& table, std::string_view path);

// A refusal of the directory (a load_error), or the text of a failure: the
// system's, or a passed bound.
using failure = std::variant<Document::load_error, std::string>;

// A load stops when its walk passes this many entries (a directory reached
// again through a link counts again) ...
inline constexpr std::size_t kMaxEntries = 100'000;
// ... or its documents this many bytes of content.
inline constexpr std::size_t kMaxContentBytes = std::size_t{1} << 30;

// The documents of every file below `dir`, each with the source its loader
// gives it (the walk's path: the canonical root followed by the names on the
// way). Fails with Workspace_rejected (nothing logged) when the workspace
// refuses `dir`, File_not_found with `dir` when it names something that is no
// directory, and "<dir>: <the system's text>" when it names nothing or cannot
// be listed. Each directory is opened as it was checked, following no
// symbolic link that came to stand in its path since, and listed through
// that descriptor; links in place when the walk resolves them are followed.
// Below it, what cannot be named or opened (a path longer than the system
// takes, a directory without permission, one replaced by a link since it was
// listed or resolved) is skipped and logged like a file that cannot be
// loaded, and the load goes on. A directory that leads back to one of its
// ancestors is not entered again, nor one whose real path lies outside every
// workspace root. A file reached again (through links) gives the documents it
// gave the first time, with the new path as source; its loader does not run
// again. A walk past kMaxEntries fails with "<dir>: more than 100000
// entries", documents past kMaxContentBytes with "<dir>: more than 1 GiB of
// document content"; nothing gathered is returned then. The walk keeps its
// own stack: however deep the tree, it costs no stack of the calling thread.
// Warnings: "Directory_loader: cannot resolve <p>, skipping", "...: not
// entering <p>: outside the workspace roots", "...: no loader for <p>,
// skipping", "...: skipping <p>: <load error or the system's text, or
// "a symbolic link stands in it (...)">",
// "...: extraction failed for <p>: <why>".
std::expected<std::vector<Document::t>, failure> load(const Workspace::t& workspace, std::string_view dir,
                                                       const loader_table& table = default_loaders());

}  // namespace vey::Directory_loader
