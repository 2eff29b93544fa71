#include "rag/pdf_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <qpdf/Pipeline.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <set>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "platform/log.hpp"
#include "rag/pdf_content.hpp"
#include "rag/pdf_fonts.hpp"

namespace vey::Pdf_loader {

namespace {

constexpr std::size_t kMaxDecoded = Document::max_decoded_bytes;

// Levels of /Pages nodes the reader's own (recursive) walk is let into.
constexpr std::size_t kMaxPageTreeDepth = 1000;

using extractor = std::shared_ptr<const Pdf_fonts::text_extractor>;
// A page's fonts by resource name.
using font_table = std::unordered_map<std::string, extractor>;

std::string object_key(QPDFObjectHandle object) { return object.getObjGen().unparse(' '); }

// Where decoded stream data go, through the reader's decoders, which stop
// when a write fails: `take` says whether to go on. A failure of `take`
// itself is kept and raised again once the decoders have stopped.
class stream_sink final : public Pipeline {
 public:
  explicit stream_sink(std::function<bool(std::string_view)> take) : Pipeline("sink", nullptr), take_(std::move(take)) {}

  void write(unsigned char const* data, size_t length) override {
    bool go_on = false;
    try {
      go_on = take_({reinterpret_cast<const char*>(data), length});
    } catch (...) {
      failure_ = std::current_exception();
    }
    if (!go_on) {
      stopped_ = true;
      throw std::runtime_error("stream data refused");
    }
  }
  void finish() override {}

  // Pipes the stream's decoded data here: true when they all were taken;
  // false when decoding failed or `take` stopped it.
  bool pipe(QPDFObjectHandle stream, qpdf_stream_decode_level_e level) {
    bool attempted = false, ok = false;
    try {
      ok = stream.pipeStreamData(this, &attempted, 0, level, true, false);
    } catch (const std::exception&) {
      if (!stopped_) throw;
    }
    if (failure_) std::rethrow_exception(failure_);
    return ok && attempted && !stopped_;
  }
  bool stopped() const { return stopped_; }

 private:
  std::function<bool(std::string_view)> take_;
  bool stopped_ = false;
  std::exception_ptr failure_;
};

// The decoded data of a ToUnicode stream, at most kMaxDecoded bytes of them.
std::expected<std::string, std::string> to_unicode_data(QPDFObjectHandle stream) {
  std::string data;
  stream_sink sink([&](std::string_view piece) {
    if (piece.size() > kMaxDecoded - data.size()) return false;
    data += piece;
    return true;
  });
  std::string name = "ToUnicode stream object " + object_key(stream);
  try {
    if (sink.pipe(stream, qpdf_dl_generalized)) return data;
  } catch (const std::exception& e) {
    return std::unexpected(name + ": " + e.what());
  }
  if (sink.stopped()) return std::unexpected(fmt::format("{}: decodes to more than {} bytes", name, kMaxDecoded));
  return std::unexpected(name + ": errors while decoding");
}

// Values that several pages share, each made at its first use and kept
// until the last use that was planned for it.
template <class Value>
class shared_values {
 public:
  void plan(const std::string& key) { ++entries_[key].uses; }
  bool planned(const std::string& key) const { return entries_.contains(key); }

  template <class Make>
  Value take(const std::string& key, Make make) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return make();
    if (!it->second.value) it->second.value = make();
    Value value = *it->second.value;
    if (--it->second.uses == 0) entries_.erase(it);
    return value;
  }

 private:
  struct entry {
    std::size_t uses = 0;
    std::optional<Value> value;
  };
  std::unordered_map<std::string, entry> entries_;
};

std::optional<Pdf_fonts::base_encoding> base_of(QPDFObjectHandle name) {
  if (!name.isName()) return std::nullopt;
  std::string n = name.getName();
  if (n == "/WinAnsiEncoding") return Pdf_fonts::base_encoding::WinAnsi;
  if (n == "/MacRomanEncoding") return Pdf_fonts::base_encoding::MacRoman;
  if (n == "/StandardEncoding") return Pdf_fonts::base_encoding::Standard;
  return std::nullopt;
}

std::vector<std::pair<int, std::string>> differences_of(QPDFObjectHandle array) {
  std::vector<std::pair<int, std::string>> out;
  if (!array.isArray()) return out;
  int code = 0;
  for (auto& item : array.aitems()) {
    if (item.isInteger()) {
      code = static_cast<int>(item.getIntValue());
    } else if (item.isName()) {
      out.emplace_back(code++, item.getName().substr(1));
    }
  }
  return out;
}

// The strings of a TJ operand: a string, or the strings of an array.
std::span<const std::string> extract_strings_from_tj(const Pdf_content::operand* object) {
  using kind = Pdf_content::operand::kind;
  if (object && object->type == kind::String) return {&object->text, 1};
  if (object && object->type == kind::Array) return object->strings;
  return {};
}

// What text extraction takes from a page's operators: the fonts that Tf
// selects, the strings shown, the line feeds. Each call answers whether to
// read on.
class text_events {
 public:
  virtual ~text_events() = default;
  virtual bool select(std::string_view font) = 0;
  virtual bool show(std::string_view bytes) = 0;
  virtual bool line() = 0;

  // Hands over the events of one operator.
  bool take(const Pdf_content::operation& op) {
    using kind = Pdf_content::operand::kind;
    if (op.name == "Td" || op.name == "TD") {
      if (op.second && op.second->type == kind::Number && op.second->number < -10.0) return line();
    } else if (op.name == "Tj" || op.name == "TJ") {
      for (const std::string& s : extract_strings_from_tj(op.last))
        if (!show(s)) return false;
    } else if (op.name == "Tf") {
      return select(op.first && op.first->type == kind::Name ? std::string_view(op.first->text) : "");
    } else if (op.name == "'") {
      return line();
    }
    return true;
  }
};

// The text of a page with its fonts, at most kMaxDecoded bytes.
class page_text final : public text_events {
 public:
  explicit page_text(const font_table& fonts) : fonts_(fonts) { text_.reserve(1024); }

  bool select(std::string_view name) override {
    auto it = fonts_.find(std::string(name));
    font_ = it == fonts_.end() ? nullptr : it->second.get();
    if (!font_) Log::warn(fmt::format("Pdf_loader: font {} not in resources", name));
    return true;
  }
  bool show(std::string_view bytes) override { return !font_ || font_->decode(text_, bytes, kMaxDecoded); }
  bool line() override {
    text_ += '\n';
    return text_.size() <= kMaxDecoded;
  }

  bool too_long() const { return text_.size() > kMaxDecoded; }
  std::string take() { return std::move(text_); }

 private:
  const font_table& fonts_;
  const Pdf_fonts::text_extractor* font_ = nullptr;
  std::string text_;
};

// The events of a content, kept to be replayed with other fonts: a kind
// byte, then for a font or a string its length (7 bits a byte, the last
// byte below 128) and its bytes. Each event takes no more bytes than the
// content that gave it.
class recorded_events final : public text_events {
 public:
  bool select(std::string_view font) override { return add('F', font); }
  bool show(std::string_view bytes) override { return add('S', bytes); }
  bool line() override { return add('N', {}); }

  std::string take() { return std::move(events_); }

  // Hands the recorded `events` over to `to`, until it says to stop.
  static void replay(std::string_view events, text_events& to) {
    for (std::size_t i = 0; i < events.size();) {
      char kind = events[i++];
      std::size_t length = 0;
      for (int shift = 0; kind != 'N'; shift += 7) {
        auto byte = static_cast<unsigned char>(events[i++]);
        length |= static_cast<std::size_t>(byte & 0x7F) << shift;
        if (byte < 0x80) break;
      }
      std::string_view bytes = events.substr(i, length);
      i += length;
      if (!(kind == 'F' ? to.select(bytes) : kind == 'S' ? to.show(bytes) : to.line())) return;
    }
  }

 private:
  bool add(char kind, std::string_view bytes) {
    events_ += kind;
    if (kind != 'N') {
      std::size_t length = bytes.size();
      for (; length >= 0x80; length >>= 7) events_ += static_cast<char>((length & 0x7F) | 0x80);
      events_ += static_cast<char>(length);
    }
    events_ += bytes;
    return true;
  }

  std::string events_;
};

// The text of the pages of one document. Content is read as it is decoded,
// never held whole. A page's content streams are decoded once per load:
// pages that share them and their fonts share the text, and when pages with
// other fonts share them too, the content's text events are recorded once
// and replayed with each page's fonts. Fonts and ToUnicode maps are read once
// per load. (The warnings of a page whose text is shared are logged once.)
class page_reader {
 public:
  explicit page_reader(std::vector<QPDFPageObjectHelper>& pages) {
    std::unordered_map<std::string, std::unordered_set<std::string>> fonts_of_content;
    for (auto& page : pages) {
      page_plan p;
      p.resources = page.getObjectHandle().getKey("/Resources");
      p.fonts_key = fonts_key(p.resources);
      tables_.plan(p.fonts_key);
      try {
        p.contents = page.getPageContents();
      } catch (const std::exception& e) {
        p.contents_failure = e.what();
      }
      if (!p.contents_failure) {
        for (auto& stream : p.contents) p.contents_key += object_key(stream) + ",";
        texts_.plan(p.contents_key + p.fonts_key);
        fonts_of_content[p.contents_key].insert(p.fonts_key);
      }
      plans_.push_back(std::move(p));
    }
    for (const auto& [contents, fonts] : fonts_of_content)
      if (fonts.size() > 1)
        for (std::size_t i = 0; i < fonts.size(); ++i) recordings_.plan(contents);
  }

  // The text of page `i`; each page is asked for once, in order.
  std::string text(std::size_t i) {
    const page_plan& p = plans_[i];
    if (p.contents_failure) return extract_page_text(p);
    return *texts_.take(p.contents_key + p.fonts_key,
                        [&] { return std::make_shared<const std::string>(extract_page_text(p)); });
  }

 private:
  struct page_plan {
    QPDFObjectHandle resources;
    std::string fonts_key;
    std::vector<QPDFObjectHandle> contents;
    std::optional<std::string> contents_failure;
    std::string contents_key;
  };

  // What the page's font table is built from: the indirect resource or font
  // dictionary, or else the entries of its own font dictionary, indirect
  // fonts by their object.
  static std::string fonts_key(QPDFObjectHandle resources) {
    if (resources.isIndirect()) return "R " + object_key(resources);
    QPDFObjectHandle fonts = resources.isDictionary() ? resources.getKey("/Font") : QPDFObjectHandle::newNull();
    if (fonts.isIndirect()) return "F " + object_key(fonts);
    if (!fonts.isDictionary()) return fonts.isNull() ? "none" : "bad";
    std::string key = "D";
    for (auto& [name, font] : fonts.ditems()) {
      std::string value = font.unparse();  // an indirect font as its reference
      key += fmt::format(" {}:{}{}:{}", name.size(), name, value.size(), value);
    }
    return key;
  }

  std::string extract_page_text(const page_plan& p) {
    auto fonts = tables_.take(p.fonts_key, [&] { return build_font_extractors(p.resources); });
    page_text text(*fonts);
    std::expected<void, std::string> read;
    if (p.contents_failure) {
      read = std::unexpected(*p.contents_failure);
    } else if (recordings_.planned(p.contents_key)) {
      auto recorded = recordings_.take(p.contents_key, [&]() -> std::expected<std::string, std::string> {
        recorded_events events;
        auto r = read_content(p, events);
        if (!r) return std::unexpected(r.error());
        return events.take();
      });
      if (recorded)
        recorded_events::replay(*recorded, text);
      else
        read = std::unexpected(recorded.error());
    } else {
      read = read_content(p, text);
    }
    if (read && text.too_long()) read = std::unexpected(fmt::format("page text longer than {} bytes", kMaxDecoded));
    if (!read) {
      Log::warn(fmt::format("Pdf_loader: operator parse failed: {}", read.error()));
      return "";
    }
    return text.take();
  }

  // Reads the page's content streams as one content, decoded a piece at a
  // time, a line feed between two where the first does not end with one;
  // hands the text events of its operators over to `to`, until it says to
  // stop. Fails on a stream that does not decode, a content past
  // kMaxDecoded bytes, or one that does not parse.
  static std::expected<void, std::string> read_content(const page_plan& p, text_events& to) {
    Pdf_content::reader reader([&](const Pdf_content::operation& op) { return to.take(op); });
    std::size_t size = 0;
    bool past_limit = false;
    bool line_ended = true;  // by the stream before
    auto take = [&](std::string_view piece) {
      if (piece.size() > kMaxDecoded - size) {
        past_limit = true;
        return false;
      }
      size += piece.size();
      if (!piece.empty()) line_ended = piece.back() == '\n';
      return reader.feed(piece);
    };
    for (std::size_t i = 0; i < p.contents.size(); ++i) {
      if (i > 0 && !line_ended && !take("\n")) break;
      line_ended = false;
      stream_sink sink(take);
      bool decoded = sink.pipe(p.contents[i], qpdf_dl_specialized);
      if (sink.stopped()) break;  // past the limit, or the reader is done
      if (!decoded) return std::unexpected("content stream object " + object_key(p.contents[i]) + ": errors while decoding");
    }
    if (past_limit && p.contents.size() == 1)
      return std::unexpected(fmt::format("content stream object {}: decodes to more than {} bytes",
                                         object_key(p.contents[0]), kMaxDecoded));
    if (past_limit) return std::unexpected(fmt::format("page content decodes to more than {} bytes", kMaxDecoded));
    return reader.finish();
  }

  std::shared_ptr<const font_table> build_font_extractors(QPDFObjectHandle resources) {
    auto table = std::make_shared<font_table>();
    QPDFObjectHandle fonts = resources.isDictionary() ? resources.getKey("/Font") : QPDFObjectHandle::newNull();
    if (fonts.isNull()) {
      Log::warn("Pdf_loader: no /Font entry in resources");
      return table;
    }
    if (!fonts.isDictionary()) {
      Log::warn("Pdf_loader: /Font is not a dictionary");
      return table;
    }
    for (auto& [name, font] : fonts.ditems()) {
      auto x = font.isIndirect() ? font_of_object(font) : read_font(font);
      if (x)
        table->emplace(name, std::move(*x));
      else
        Log::warn(fmt::format("Pdf_loader: font extractor failed for {}: {}", name, x.error()));
    }
    return table;
  }

  std::expected<extractor, std::string> font_of_object(QPDFObjectHandle font) {
    QPDFObjGen og = font.getObjGen();
    auto it = fonts_.find(og);
    if (it == fonts_.end()) it = fonts_.emplace(og, read_font(font)).first;
    return it->second;
  }

  std::expected<extractor, std::string> read_font(QPDFObjectHandle font) {
    try {
      if (!font.isDictionary()) return std::unexpected(std::string("font is not a dictionary"));
      Pdf_fonts::font_description d;
      QPDFObjectHandle subtype = font.getKey("/Subtype");
      d.composite = subtype.isName() && subtype.getName() == "/Type0";
      if (subtype.isName() && subtype.getName() == "/TrueType") d.base = Pdf_fonts::base_encoding::WinAnsi;
      if (QPDFObjectHandle map = font.getKey("/ToUnicode"); map.isStream()) {
        auto parsed = to_unicode(map);
        if (!parsed) return std::unexpected(parsed.error());
        d.to_unicode = *parsed;
      }
      QPDFObjectHandle encoding = font.getKey("/Encoding");
      if (auto base = base_of(encoding)) d.base = *base;
      if (encoding.isDictionary()) {
        if (auto base = base_of(encoding.getKey("/BaseEncoding"))) d.base = *base;
        d.differences = differences_of(encoding.getKey("/Differences"));
      }
      auto x = Pdf_fonts::text_extractor::make(d);
      if (!x) return std::unexpected(x.error());
      return std::make_shared<const Pdf_fonts::text_extractor>(std::move(*x));
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
  }

  std::expected<std::shared_ptr<const Pdf_fonts::to_unicode_map>, std::string> to_unicode(QPDFObjectHandle stream) {
    QPDFObjGen og = stream.getObjGen();
    auto it = maps_.find(og);
    if (it != maps_.end()) return it->second;
    std::expected<std::shared_ptr<const Pdf_fonts::to_unicode_map>, std::string> map;
    if (auto data = to_unicode_data(stream); !data) {
      map = std::unexpected(data.error());
    } else if (auto parsed = Pdf_fonts::to_unicode_map::parse(*data); !parsed) {
      map = std::unexpected(parsed.error());
    } else {
      map = std::make_shared<const Pdf_fonts::to_unicode_map>(std::move(*parsed));
    }
    return maps_.emplace(og, std::move(map)).first->second;
  }

  std::vector<page_plan> plans_;
  shared_values<std::shared_ptr<const font_table>> tables_;                 // by fonts key
  shared_values<std::shared_ptr<const std::string>> texts_;                 // by contents and fonts key
  shared_values<std::expected<std::string, std::string>> recordings_;       // by contents key
  std::map<QPDFObjGen, std::expected<extractor, std::string>> fonts_;  // indirect fonts
  std::map<QPDFObjGen, std::expected<std::shared_ptr<const Pdf_fonts::to_unicode_map>, std::string>> maps_;
};

// Why the page tree is too deep for the reader's recursive walk, found
// without recursion, each node entered once; absent when it is not.
std::optional<std::string> page_tree_too_deep(QPDF& pdf) {
  std::vector<std::pair<QPDFObjectHandle, std::size_t>> stack;
  std::set<QPDFObjGen> entered;
  auto enter = [&](QPDFObjectHandle node, std::size_t depth) {
    if (!node.isDictionary() || !node.hasKey("/Kids")) return true;
    if (node.isIndirect() && !entered.insert(node.getObjGen()).second) return true;
    if (depth > kMaxPageTreeDepth) return false;
    stack.emplace_back(node, depth);
    return true;
  };
  bool shallow = enter(pdf.getRoot().getKey("/Pages"), 1);
  while (shallow && !stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    QPDFObjectHandle kids = node.getKey("/Kids");
    if (!kids.isArray()) continue;
    for (auto& kid : kids.aitems())
      if (!(shallow = enter(kid, depth + 1))) break;
  }
  if (shallow) return std::nullopt;
  return fmt::format("page tree deeper than {} levels", kMaxPageTreeDepth);
}

// The reason the reader refused the file. A refusal for want of a password
// begins with "Encryption".
std::string open_failure() {
  try {
    throw;
  } catch (const QPDFExc& e) {
    std::string detail = e.getMessageDetail();
    if (e.getErrorCode() == qpdf_e_password) return "Encryption: the file needs a password (" + detail + ")";
    return e.what();
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::shared_ptr<QPDFLogger> silent_logger() {
  auto logger = QPDFLogger::create();
  auto discard = logger->discard();
  logger->setInfo(discard);
  logger->setWarn(discard);
  logger->setError(discard);
  return logger;
}

Document::load_result read_pages(QPDF& pdf, const Document::admitted& file) {
  QPDFPageDocumentHelper pages_helper(pdf);
  pages_helper.pushInheritedAttributesToPage();
  std::vector<QPDFPageObjectHelper> pages = pages_helper.getAllPages();
  auto size = Document::file_size(file.canonical);
  if (!size) return std::unexpected(size.error());
  page_reader reader(pages);
  std::vector<Document::t> docs;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    Document::t doc{reader.text(i), Document::Metadata::empty(), file.requested};
    doc.metadata.add_int("page", static_cast<std::int64_t>(i + 1));
    Document::add_file_keys(doc.metadata, file.canonical, *size, "application/pdf");
    docs.push_back(std::move(doc));
  }
  return docs;
}

Document::load_result load_file(const Document::admitted& file) {
  auto bytes = Document::read_regular_file(file.canonical);
  QPDF pdf;
  pdf.setLogger(silent_logger());
  pdf.setSuppressWarnings(true);
  std::string failure;
  if (!bytes) {
    failure = bytes.error();
  } else {
    try {
      pdf.processMemoryFile(file.canonical.c_str(), bytes->data(), bytes->size(), nullptr);
    } catch (const std::exception&) {
      failure = open_failure();
    }
  }
  if (failure.starts_with("Encryption")) {
    Log::error(fmt::format("Pdf_loader: PDF is encrypted/password-protected: {}", file.canonical));
    return std::vector<Document::t>{};
  }
  try {
    if (failure.empty())
      if (auto deep = page_tree_too_deep(pdf)) failure = *deep;
    if (!failure.empty()) {
      Log::error(fmt::format("Pdf_loader: extraction failed for {}: {}", file.requested, failure));
      return std::vector<Document::t>{};
    }
    return read_pages(pdf, file);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

Document::make_result make(const Workspace::t& workspace, std::string_view path) {
  return Document::make_loader("Pdf_loader", workspace, path, &load_file);
}

}  // namespace vey::Pdf_loader
