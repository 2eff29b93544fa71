#include "rag/docx_loader.hpp"

#include <expat.h>
#include <fmt/format.h>

#include <algorithm>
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

// The text of a document part read in pieces, so that reading stops as soon
// as the part turns out malformed. The XML reader reads a token it could not
// finish again from its start with the next run of bytes it is handed, so
// while a token is unfinished the pieces are gathered into a run four times
// as long as what it carries over: however long one token (a comment, an
// attribute value, a tag with a million attributes), the reader reads again
// at most a quarter of the part before its last run and the unfinished token
// at that run, and the runs of one token are few. Neither copied nor moved:
// the parser holds its address.
class text_reader {
 public:
  text_reader() : parser_(XML_ParserCreateNS(nullptr, kNamespaceSeparator)), x_{parser_.get(), {}, {}, {}, {}} {
    if (!parser_) {
      x_.refusal = "out of memory";
      status_ = XML_STATUS_ERROR;
      return;
    }
    x_.out.reserve(4096);
    XML_SetUserData(parser_.get(), &x_);
    XML_SetElementHandler(parser_.get(), &on_start, &on_end);
    XML_SetCharacterDataHandler(parser_.get(), &on_text);
    XML_SetEntityDeclHandler(parser_.get(), &on_entity_declaration);
    XML_SetSkippedEntityHandler(parser_.get(), &on_skipped_entity);
    XML_SetParamEntityParsing(parser_.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  }
  text_reader(const text_reader&) = delete;
  text_reader& operator=(const text_reader&) = delete;

  // The next piece of the part; false once it is malformed (nothing more
  // need be read).
  bool feed(std::string_view piece) {
    if (status_ != XML_STATUS_OK) return false;
    std::size_t run = std::max(kFirstRun, 4 * carried_);
    if (pending_.empty() && piece.size() >= run) return hand(piece, false);
    pending_.append(piece);
    return pending_.size() < run || hand_pending(false);
  }

  std::size_t reread() const { return reread_; }

  // The text after the last piece, or the reader's failure text.
  std::expected<std::string, std::string> finish() {
    hand_pending(true);
    if (!x_.refusal.empty()) return std::unexpected(x_.refusal);
    if (status_ != XML_STATUS_OK)
      return std::unexpected(fmt::format("{} at line {}", XML_ErrorString(XML_GetErrorCode(parser_.get())),
                                         XML_GetCurrentLineNumber(parser_.get())));
    return std::move(x_.out);
  }

 private:
  static constexpr std::size_t kFirstRun = 64 * 1024;

  bool hand_pending(bool last) {
    bool ok = hand(pending_, last);
    pending_.clear();
    return ok;
  }
  bool hand(std::string_view run, bool last) {
    reread_ += carried_;
    handed_ += run.size();
    bool ok = parse(run, last);
    // The parser stands at the start of the token it could not finish.
    XML_Index at = XML_GetCurrentByteIndex(parser_.get());
    carried_ = ok && at >= 0 ? handed_ - std::min(handed_, static_cast<std::size_t>(at)) : 0;
    return ok;
  }
  bool parse(std::string_view piece, bool last) {
    // One call takes an int length.
    constexpr std::size_t kPiece = std::size_t{1} << 30;
    while (status_ == XML_STATUS_OK) {
      std::size_t n = std::min(kPiece, piece.size());
      bool final = last && n == piece.size();
      status_ = XML_Parse(parser_.get(), piece.data(), static_cast<int>(n), final ? XML_TRUE : XML_FALSE);
      piece.remove_prefix(n);
      if (piece.empty()) break;
    }
    if (x_.failure) std::rethrow_exception(x_.failure);
    return status_ == XML_STATUS_OK;
  }

  std::unique_ptr<std::remove_pointer_t<XML_Parser>, parser_free> parser_;
  extraction x_;
  XML_Status status_ = XML_STATUS_OK;
  std::string pending_;      // pieces not yet handed to the parser
  std::size_t handed_ = 0;   // bytes handed to it so far
  std::size_t carried_ = 0;  // bytes of the token it could not finish, read again with the next run
  std::size_t reread_ = 0;   // bytes it read again at the start of a run
};

Document::load_result load_file(const Document::admitted& file) {
  auto fd = Document::open_admitted(file.canonical);
  if (!fd) return std::unexpected(fd.error());
  auto size = Document::file_size(fd->get(), file.canonical);
  if (!size) return std::unexpected(size.error());
  text_reader reader;
  auto archive = Document::read_regular(fd->get(), file.canonical);
  auto read = archive ? Zip_archive::read_entry(*archive, "word/document.xml",
                                                [&](std::string_view piece) { return reader.feed(piece); })
                      : std::unexpected(archive.error());
  if (!read) {
    Log::warn(fmt::format("Docx_loader: extraction failed for {}: {}", file.requested, read.error()));
    return std::vector<Document::t>{};
  }
  auto text = reader.finish();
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

std::expected<std::string, std::string> extract_text(std::string_view xml) {
  text_reader reader;
  reader.feed(xml);
  return reader.finish();
}

std::size_t bytes_reread_for_tests(std::string_view xml, std::size_t piece) {
  text_reader reader;
  for (std::size_t at = 0; at < xml.size(); at += piece) reader.feed(xml.substr(at, piece));
  (void)reader.finish();
  return reader.reread();
}

Document::make_result make(const Workspace::t& workspace, std::string_view path) {
  return Document::make_loader("Docx_loader", workspace, path, &load_file);
}

}  // namespace vey::Docx_loader
