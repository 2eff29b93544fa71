#include "rag/pdf_loader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <new>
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

// Bytes grown with realloc, which moves a large block by remapping its pages
// rather than copying them into fresh ones: a stream of many megabytes is
// gathered touching each page once.
class byte_buffer {
 public:
  byte_buffer() = default;
  byte_buffer(const byte_buffer&) = delete;
  byte_buffer& operator=(const byte_buffer&) = delete;
  ~byte_buffer() { std::free(data_); }

  void append(std::string_view bytes) {
    if (bytes.size() > capacity_ - size_) {
      std::size_t capacity = std::max({size_ + bytes.size(), 2 * capacity_, std::size_t{4096}});
      void* grown = std::realloc(data_, capacity);
      if (!grown) throw std::bad_alloc();
      data_ = static_cast<char*>(grown);
      capacity_ = capacity;
    }
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
  }
  std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0, capacity_ = 0;
};

using decoded = std::expected<std::shared_ptr<const byte_buffer>, std::string>;

std::string object_key(QPDFObjectHandle object) {
  QPDFObjGen og = object.getObjGen();
  return fmt::format("{} {}", og.getObj(), og.getGen());
}

// Gathers a stream's decoded bytes, refusing any past the limit: the reader's
// decoders stop when a write fails.
class bounded_sink final : public Pipeline {
 public:
  bounded_sink() : Pipeline("bounded sink", nullptr) {}

  void write(unsigned char const* data, size_t length) override {
    if (over_ || length > kMaxDecoded - data_->view().size()) {
      over_ = true;
      throw std::length_error("decoded data past the limit");
    }
    data_->append({reinterpret_cast<const char*>(data), length});
  }
  void finish() override {}

  bool over() const { return over_; }
  std::shared_ptr<const byte_buffer> take() { return std::move(data_); }

 private:
  std::shared_ptr<byte_buffer> data_ = std::make_shared<byte_buffer>();
  bool over_ = false;
};

// The decoded bytes of a stream, at most kMaxDecoded of them; `what` names
// the stream in the failure.
decoded decode_stream(QPDFObjectHandle stream, qpdf_stream_decode_level_e level, std::string_view what) {
  std::string name = fmt::format("{} object {}", what, object_key(stream));
  bounded_sink sink;
  bool attempted = false;
  bool ok = false;
  try {
    ok = stream.pipeStreamData(&sink, &attempted, 0, level, true, false);
  } catch (const std::exception& e) {
    if (!sink.over()) return std::unexpected(name + ": " + e.what());
  }
  if (sink.over()) return std::unexpected(fmt::format("{}: decodes to more than {} bytes", name, kMaxDecoded));
  if (!ok || !attempted) return std::unexpected(name + ": errors while decoding");
  return sink.take();
}

// Values that several pages share, each made at its first use and kept
// until the last use that was planned for it.
template <class Value>
class shared_values {
 public:
  void plan(const std::string& key) { ++entries_[key].uses; }

  template <class Make>
  Value take(const std::string& key, Make make) {
    auto it = entries_.find(key);
    if (it == entries_.end()) return make();
    if (!it->second.value) it->second.value = make();
    Value value = *it->second.value;
    if (--it->second.uses == 0) entries_.erase(it);
    return value;
  }
  // A planned use that will not take the value.
  void drop(const std::string& key) {
    auto it = entries_.find(key);
    if (it != entries_.end() && --it->second.uses == 0) entries_.erase(it);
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
std::vector<std::string_view> extract_strings_from_tj(const Pdf_content::operand* object) {
  using kind = Pdf_content::operand::kind;
  std::vector<std::string_view> out;
  if (object && object->type == kind::String) out.push_back(object->text);
  if (object && object->type == kind::Array) out.assign(object->strings.begin(), object->strings.end());
  return out;
}

// The text of the pages of one document. Fonts, ToUnicode maps and content
// streams are decoded once per load however many pages share them, and pages
// that share both their content streams and their fonts share their text
// (each page's warnings are then logged once).
class page_reader {
 public:
  explicit page_reader(std::vector<QPDFPageObjectHelper>& pages) {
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
      std::string contents_key;
      for (auto& stream : p.contents) {
        streams_.plan(object_key(stream));
        contents_key += object_key(stream) + ",";
      }
      if (!p.contents_failure) {
        p.text_key = contents_key + p.fonts_key;
        texts_.plan(p.text_key);
      }
      plans_.push_back(std::move(p));
    }
  }

  // The text of page `i`; each page is asked for once, in order.
  std::string text(std::size_t i) {
    const page_plan& p = plans_[i];
    if (p.text_key.empty()) return extract_page_text(p);
    return *texts_.take(p.text_key, [&] { return std::make_shared<const std::string>(extract_page_text(p)); });
  }

 private:
  struct page_plan {
    QPDFObjectHandle resources;
    std::string fonts_key;
    std::vector<QPDFObjectHandle> contents;
    std::optional<std::string> contents_failure;
    std::string text_key;  // contents and fonts; empty when the contents cannot be listed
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
      std::string value = font.isIndirect() ? object_key(font) : font.unparse();
      key += fmt::format(" {}:{}{}:{}", name.size(), name, value.size(), value);
    }
    return key;
  }

  std::string extract_page_text(const page_plan& p) {
    auto fonts = tables_.take(p.fonts_key, [&] { return build_font_extractors(p.resources); });
    auto content = page_content(p);
    if (!content) {
      Log::warn(fmt::format("Pdf_loader: operator parse failed: {}", content.error()));
      return "";
    }
    std::string text;
    text.reserve(1024);
    const Pdf_fonts::text_extractor* font = nullptr;
    auto read = Pdf_content::read((*content)->view(), [&](const Pdf_content::operation& op) {
      if (op.name == "Tf") {
        std::string name = op.first && op.first->type == Pdf_content::operand::kind::Name ? op.first->text : "";
        auto it = fonts->find(name);
        font = it == fonts->end() ? nullptr : it->second.get();
        if (!font) Log::warn(fmt::format("Pdf_loader: font {} not in resources", name));
      } else if (op.name == "Tj" || op.name == "TJ") {
        if (font)
          for (std::string_view s : extract_strings_from_tj(op.last))
            if (!font->decode(text, s, kMaxDecoded)) return false;
      } else if (op.name == "Td" || op.name == "TD") {
        if (op.second && op.second->type == Pdf_content::operand::kind::Number && op.second->number < -10.0)
          text += '\n';
      } else if (op.name == "'") {
        text += '\n';
      }
      return text.size() <= kMaxDecoded;
    });
    if (read && text.size() > kMaxDecoded)
      read = std::unexpected(fmt::format("page text longer than {} bytes", kMaxDecoded));
    if (!read) {
      Log::warn(fmt::format("Pdf_loader: operator parse failed: {}", read.error()));
      return "";
    }
    return text;
  }

  // The page's content streams decoded and joined as one content, a line
  // feed between two where the first does not end with one.
  decoded page_content(const page_plan& p) {
    if (p.contents_failure) return std::unexpected(*p.contents_failure);
    std::vector<std::shared_ptr<const byte_buffer>> parts;
    std::optional<std::string> failure;
    std::size_t size = 0;  // of the joined content
    for (auto& stream : p.contents) {
      std::string key = object_key(stream);
      if (failure) {
        streams_.drop(key);
        continue;
      }
      decoded part = streams_.take(key, [&] { return decode_stream(stream, qpdf_dl_specialized, "content stream"); });
      if (!part) {
        failure = part.error();
        continue;
      }
      size += separated(parts) + (*part)->view().size();
      if (size > kMaxDecoded) failure = fmt::format("page content decodes to more than {} bytes", kMaxDecoded);
      parts.push_back(std::move(*part));
    }
    if (failure) return std::unexpected(*failure);
    if (parts.size() == 1) return parts.front();
    auto joined = std::make_shared<byte_buffer>();
    for (auto part = parts.begin(); part != parts.end(); ++part) {
      if (separated({parts.begin(), part})) joined->append("\n");
      joined->append((*part)->view());
    }
    return joined;
  }

  // Whether a line feed goes between these parts and the next.
  static bool separated(std::span<const std::shared_ptr<const byte_buffer>> before) {
    return !before.empty() && !before.back()->view().ends_with('\n');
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
    if (decoded data = decode_stream(stream, qpdf_dl_generalized, "ToUnicode stream"); !data) {
      map = std::unexpected(data.error());
    } else if (auto parsed = Pdf_fonts::to_unicode_map::parse((*data)->view()); !parsed) {
      map = std::unexpected(parsed.error());
    } else {
      map = std::make_shared<const Pdf_fonts::to_unicode_map>(std::move(*parsed));
    }
    return maps_.emplace(og, std::move(map)).first->second;
  }

  std::vector<page_plan> plans_;
  shared_values<decoded> streams_;                              // by stream object
  shared_values<std::shared_ptr<const font_table>> tables_;    // by fonts key
  shared_values<std::shared_ptr<const std::string>> texts_;    // by text key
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
