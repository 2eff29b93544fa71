// Document loading handlers, and the exported functions that reach them.
#include "ffi/vey_capi_documents.hpp"

#include "ffi/guard.hpp"
#include "ffi/vey_capi.hpp"
#include "ffi/vey_capi_surface.hpp"
#include "platform/memory.hpp"
#include "platform/text.hpp"
#include "rag/csv_loader.hpp"
#include "rag/docx_loader.hpp"
#include "rag/html_loader.hpp"
#include "rag/markdown_loader.hpp"
#include "rag/pdf_loader.hpp"
#include "rag/text_loader.hpp"
#include "runtime/runtime.hpp"

namespace vey::Vey_capi {

namespace {

// Kinds are names, not extensions: "PDF" matches once lowered, but "htm" and ".pdf" match nothing.
// An absent answer makes parse_loaders_json skip that member without an error.
std::optional<Document::maker> loader_of_kind(std::string_view kind) {
  std::string k = Text::lower_ascii(kind);
  if (k == "html") return &Html_loader::make;
  if (k == "text" || k == "txt") return &Text_loader::make;
  if (k == "docx") return &Docx_loader::make;
  if (k == "pdf") return &Pdf_loader::make;
  if (k == "csv") return &Csv_loader::make;
  if (k == "md" || k == "markdown") return &Markdown_loader::make;
  return std::nullopt;
}

// Documents whose text passes this many bytes held enough memory to hand
// back to the system once they are written.
constexpr std::size_t kLargeReply = 1 << 20;

// The array of the documents, each let go of once written, the text made at
// its exact size; what large ones held is handed back to the system.
std::string documents_json(std::vector<Document::t>&& documents) {
  // The pieces are made first because the final size is known only when each document has been
  // written.
  std::vector<std::string> pieces;
  pieces.reserve(documents.size());
  // Two brackets and one comma per document, which is one byte more than needed: three pieces of
  // 10 bytes reserve 35 and fill 34. Without documents the answer is "[]".
  std::size_t size = 2 + documents.size();
  for (auto& d : documents) {
    pieces.push_back(document_to_json(d).dump());
    size += pieces.back().size();
    d = {};
  }
  documents = {};
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) out += ',';
    out += pieces[i];
    pieces[i] = {};
  }
  out += ']';
  pieces = {};
  // `size` counts the JSON, with its escapes and metadata, rather than the raw document text. The
  // test is strict, so a size of exactly 1048576 does not trigger the release.
  if (size > kLargeReply) Memory::release_free();
  return out;
}

// Runs `load` on the runtime's worker with its workspace; a failure it raises
// answers error_json of its text.
template <class F>
std::string on_worker(int runtime_id, F load) {
  // Tested here because dispatch answers absent both for an unknown id and for a dead worker, and
  // the host is to get a different text for each. The interface lock, held by the caller, keeps
  // the id from being freed before the dispatch.
  if (!get_state(runtime_id)) return error_json("Invalid runtime handle");
  // Capturing by reference is enough because dispatch waits for the answer, so `load` and the
  // texts it refers to outlive the run.
  auto reply = dispatch(runtime_id, [&](worker& w) {
    // Caught inside the item, since an exception leaving it would reach the caller only as an
    // absent reply, without its text. Control exceptions still pass through capture; they end the
    // work loop and the caller gets the no-response reply.
    auto answer = capture([&] { return load(w.runtime().workspace); });
    return answer ? std::move(*answer) : error_json(answer.error());
  });
  return or_no_response(std::move(reply));
}

}  // namespace

Json document_to_json(const Document::t& document) {
  return Json::object({{"content", Json(document.content)},
                       {"metadata", document.metadata.to_json()},
                       {"source", Json(document.source)}});
}

std::string lower_extension(std::string_view path) {
  // The directory part is cut off first so that a dot in it does not count: "v1.2/notes" gives "",
  // not ".2/notes".
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // "a/Report.TAR.GZ" gives ".gz" and ".env" gives "". A trailing dot counts as an extension, so
  // "notes." gives ".", which has no loader.
  if (dot == std::string_view::npos || dot == 0) return "";
  return Text::lower_ascii(name.substr(dot));
}

// Expects the form lower_extension gives, dot included and lower case. ".markdown" is absent here
// although "markdown" is a kind in a loaders table.
std::optional<Document::maker> loader_for_extension(std::string_view extension) {
  if (extension == ".html" || extension == ".htm") return &Html_loader::make;
  if (extension == ".docx") return &Docx_loader::make;
  if (extension == ".pdf") return &Pdf_loader::make;
  if (extension == ".txt") return &Text_loader::make;
  if (extension == ".csv") return &Csv_loader::make;
  if (extension == ".md") return &Markdown_loader::make;
  return std::nullopt;
}

std::expected<Directory_loader::loader_table, std::string> parse_loaders_json(std::string_view text) {
  auto json = Json::parse(text);
  if (!json) return std::unexpected(json.error());
  Directory_loader::loader_table table;
  // Valid JSON such as [] or 3 is no failure, but its empty table still replaces the default one
  // in do_load_directory.
  if (!json->is_object()) return table;
  for (const auto& [key, value] : json->as_object()) {
    // Comes before the look at the value, so {"": 5} fails although a number is otherwise skipped.
    // It must also precede the prefixing, which would turn the empty key into ".".
    if (key.empty()) return std::unexpected(std::string("loaders: empty extension"));
    if (!value.is_string()) continue;
    // {"log": "TEXT", ".x": "other"} gives one entry, ".log" with the text loader. The key keeps
    // its case, and "md" next to ".md" gives two entries.
    if (auto make = loader_of_kind(value.as_string()))
      table.emplace_back(key.starts_with('.') ? key : "." + key, *make);
  }
  return table;
}

std::string do_load_document(int runtime_id, const std::string& path) {
  return on_worker(runtime_id, [&](const Workspace::t& workspace) {
    std::string extension = lower_extension(path);
    auto make = loader_for_extension(extension);
    // A name without an extension, such as "README", also ends here, with nothing after the colon.
    if (!make) return error_json("Unsupported file extension: " + extension);
    // Failures come in two stages: making the loader can refuse with a load_error, which needs
    // converting, while load fails with a text that is passed on as it is.
    auto loader = (*make)(workspace, path);
    if (!loader) return error_json(Document::load_error_to_string(loader.error()));
    auto documents = loader->load();
    if (!documents) return error_json(documents.error());
    return documents_json(std::move(*documents));
  });
}

std::string do_load_directory(int runtime_id, const std::string& directory, const std::optional<std::string>& loaders) {
  return on_worker(runtime_id, [&](const Workspace::t& workspace) {
    Directory_loader::loader_table table = Directory_loader::default_loaders();
    if (loaders) {
      auto parsed = parse_loaders_json(*loaders);
      if (!parsed) return error_json(parsed.error());
      // The host's table replaces the default one and is not merged with it.
      table = std::move(*parsed);
    }
    auto documents = Directory_loader::load(workspace, directory, table);
    if (!documents) {
      const auto& failure = documents.error();
      if (const auto* refusal = std::get_if<Document::load_error>(&failure))
        return error_json(Document::load_error_to_string(*refusal));
      return error_json(std::get<std::string>(failure));
    }
    return documents_json(std::move(*documents));
  });
}

}  // namespace vey::Vey_capi

using namespace vey::Vey_capi;

extern "C" {

char* vey_load_document(vey_runtime* runtime, const char* path) {
  if (!path) return nullptr;
  return c_entry("vey_load_document", static_cast<char*>(nullptr), [&] {
    std::string copy(path);
    int id = runtime_id(runtime);
    // Must come before the handler: an inherited id is in no table here, so do_load_document would
    // answer "Invalid runtime handle" instead of the no-response reply.
    if (made_elsewhere("vey_load_document", id)) return c_text(no_response_reply);
    return c_text(locked([&] { return do_load_document(id, copy); }));
  });
}

char* vey_load_directory(vey_runtime* runtime, const char* directory, const char* loaders_json) {
  if (!directory) return nullptr;
  return c_entry("vey_load_directory", static_cast<char*>(nullptr), [&] {
    std::string copy(directory);
    // NULL and the empty text both mean the default table.
    std::optional<std::string> loaders;
    // The empty text has to be caught here, because parse_loaders_json would refuse it as not
    // being JSON.
    if (loaders_json && *loaders_json) loaders = std::string(loaders_json);
    int id = runtime_id(runtime);
    if (made_elsewhere("vey_load_directory", id)) return c_text(no_response_reply);
    return c_text(locked([&] { return do_load_directory(id, copy, loaders); }));
  });
}

}  // extern "C"
