#include "rag/docx_loader.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <climits>
#include <exception>
#include <vector>

#include "platform/log.hpp"
#include "rag/zip_archive.hpp"

namespace vey::Docx_loader {

namespace {

constexpr std::string_view kMainNamespace = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr char kNamespaceSeparator = '\x01';
const std::string kTooDeep = "XML nesting deeper than " + std::to_string(kMaxNesting) + " levels";

struct element {
  bool main;  // in the WordprocessingML main namespace
  std::string local;
};

// The state of one extraction, reached from expat's callbacks.
struct extraction {
  XML_Parser parser;
  std::vector<element> stack;
  std::string out;
  std::string refusal;         // set when a callback stops the parser
  std::exception_ptr failure;  // what a callback raised, rethrown after parsing

  static extraction& of(void* user) { return *static_cast<extraction*>(user); }

  void stop(std::string why) {
    if (refusal.empty()) refusal = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
  // Runs a callback's body; nothing may unwind through the parser.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      failure = std::current_exception();
      XML_StopParser(parser, XML_FALSE);
    }
  }
};

element split_name(const XML_Char* name) {
  std::string_view full(name);
  auto sep = full.find(kNamespaceSeparator);
  if (sep == std::string_view::npos) return {false, std::string(full)};
  return {full.substr(0, sep) == kMainNamespace, std::string(full.substr(sep + 1))};
}

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** /*attributes*/) {
  auto& x = extraction::of(user);
  x.guarded([&] {
    if (x.stack.size() >= kMaxNesting) return x.stop(kTooDeep);
    element e = split_name(name);
    if (e.main && e.local == "tab") x.out += '\t';
    if (e.main && e.local == "br") x.out += '\n';
    x.stack.push_back(std::move(e));
  });
}

void XMLCALL on_end(void* user, const XML_Char* /*name*/) {
  auto& x = extraction::of(user);
  x.guarded([&] {
    if (x.stack.empty()) return;
    element e = std::move(x.stack.back());
    x.stack.pop_back();
    if (e.main && e.local == "p") x.out += '\n';
  });
}

void XMLCALL on_text(void* user, const XML_Char* data, int length) {
  auto& x = extraction::of(user);
  x.guarded([&] {
    if (!x.stack.empty() && x.stack.back().main && x.stack.back().local == "t")
      x.out.append(data, static_cast<std::size_t>(length));
  });
}

// Only the predefined entities are known: a declaration could expand without
// bound, and an entity left undeclared is malformed.
void XMLCALL on_entity_declaration(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                   const XML_Char*, const XML_Char*, const XML_Char*) {
  extraction::of(user).stop("entity declarations are not allowed");
}

void XMLCALL on_skipped_entity(void* user, const XML_Char* name, int /*is_parameter*/) {
  extraction::of(user).stop(fmt::format("undeclared entity '{}'", name));
}

struct parser_free {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::expected<std::string, std::string> extract_text(std::string_view xml) {
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, parser_free> parser(
      XML_ParserCreateNS(nullptr, kNamespaceSeparator));
  if (!parser) return std::unexpected(std::string("out of memory"));
  extraction x{parser.get(), {}, {}, {}, {}};
  x.out.reserve(4096);
  XML_SetUserData(parser.get(), &x);
  XML_SetElementHandler(parser.get(), &on_start, &on_end);
  XML_SetCharacterDataHandler(parser.get(), &on_text);
  XML_SetEntityDeclHandler(parser.get(), &on_entity_declaration);
  XML_SetSkippedEntityHandler(parser.get(), &on_skipped_entity);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // Fed in pieces: one call takes an int length.
  constexpr std::size_t kPiece = 1 << 20;
  XML_Status status = XML_STATUS_OK;
  std::size_t at = 0;
  do {
    std::size_t n = std::min(kPiece, xml.size() - at);
    bool last = at + n == xml.size();
    status = XML_Parse(parser.get(), xml.data() + at, static_cast<int>(n), last ? XML_TRUE : XML_FALSE);
    at += n;
  } while (status == XML_STATUS_OK && at < xml.size());
  if (x.failure) std::rethrow_exception(x.failure);
  if (!x.refusal.empty()) return std::unexpected(x.refusal);
  if (status != XML_STATUS_OK)
    return std::unexpected(fmt::format("{} at line {}", XML_ErrorString(XML_GetErrorCode(parser.get())),
                                       XML_GetCurrentLineNumber(parser.get())));
  return std::move(x.out);
}

namespace {

Document::load_result load_file(const Document::admitted& file) {
  auto size = Document::file_size(file.canonical);
  if (!size) return std::unexpected(size.error());
  auto archive = Document::read_regular_file(file.canonical);
  auto xml = archive ? Zip_archive::read_entry(*archive, "word/document.xml") : std::unexpected(archive.error());
  if (!xml) {
    Log::warn(fmt::format("Docx_loader: extraction failed for {}: {}", file.requested, xml.error()));
    return std::vector<Document::t>{};
  }
  auto text = extract_text(*xml);
  if (!text) {
    Log::warn(fmt::format("Docx_loader: XML parse failed for {}: {}", file.requested, text.error()));
    return std::vector<Document::t>{};
  }
  Document::t doc{std::move(*text), Document::Metadata::empty(), file.requested};
  Document::add_file_keys(doc.metadata, file.canonical, *size,
                          "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  return Document::single(std::move(doc));
}

}  // namespace

Document::make_result make(const Workspace::t& workspace, std::string_view path) {
  return Document::make_loader("Docx_loader", workspace, path, &load_file);
}

}  // namespace vey::Docx_loader
