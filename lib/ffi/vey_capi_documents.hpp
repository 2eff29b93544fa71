// The document handlers behind vey_load_document and vey_load_directory, and
// the pieces they are built from. The handlers run on the calling host thread
// under the interface lock and load on the runtime's worker, through the
// runtime's workspace.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json.hpp"
#include "rag/directory_loader.hpp"
#include "rag/document.hpp"

namespace vey::Vey_capi {

// {"content": ..., "metadata": {...}, "source": ...}.
Json document_to_json(const Document::t& document);

// The last component's text from its last "." on, in ASCII lower case; ""
// when the component has no "." or its only one is its first character.
std::string lower_extension(std::string_view path);

// The loader of an extension (".html", ".htm", ".docx", ".pdf", ".txt",
// ".csv", ".md", compared exactly); absent for any other.
std::optional<Document::maker> loader_for_extension(std::string_view extension);

// The loader table a host's {"<extension>": "<kind>", ...} gives: each member
// whose value is a kind ("html", "text", "txt", "docx", "pdf", "csv", "md",
// "markdown", in any case) in order, the key with a "." put in front when it
// lacks one; other members are skipped and any value but an object gives an
// empty table. Fails for text that is not JSON or a member with an empty key.
std::expected<Directory_loader::loader_table, std::string> parse_loaders_json(std::string_view text);

// The documents of the file as a compact JSON array of document objects, or
// {"error": "<text>"}: "Unsupported file extension: <lower_extension>", the
// loader's refusal (Document::load_error_to_string), or the text of a failed
// load. {"error": "Invalid runtime handle"} for an unknown runtime.
std::string do_load_document(int runtime_id, const std::string& path);

// As do_load_document for every file below `directory`, with the table of
// parse_loaders_json when `loaders` is given, else the directory loader's
// default one.
std::string do_load_directory(int runtime_id, const std::string& directory, const std::optional<std::string>& loaders);

}  // namespace vey::Vey_capi
