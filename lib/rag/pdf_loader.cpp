#include "rag/pdf_loader.hpp"

#include <fmt/format.h>

#include <exception>
#include <qpdf/Buffer.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFExc.hh>
#include <qpdf/QPDFLogger.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>

#include "platform/log.hpp"
#include "rag/pdf_fonts.hpp"

namespace vey::Pdf_loader {

namespace {

using font_table = std::vector<std::pair<std::string, Pdf_fonts::text_extractor>>;

// A content-stream operator with its operands.
struct operation {
  std::string name;
  std::vector<QPDFObjectHandle> operands;
};

class operation_collector : public QPDFObjectHandle::ParserCallbacks {
 public:
  std::vector<operation> operations;

  void handleObject(QPDFObjectHandle object, size_t, size_t) override {
    if (object.isOperator()) {
      operations.push_back({object.getOperatorValue(), std::move(operands_)});
      operands_.clear();
    } else {
      operands_.push_back(object);
    }
  }
  void handleEOF() override {}

 private:
  std::vector<QPDFObjectHandle> operands_;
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

std::expected<Pdf_fonts::text_extractor, std::string> read_font(QPDFObjectHandle font) {
  if (!font.isDictionary()) return std::unexpected(std::string("font is not a dictionary"));
  Pdf_fonts::font_description d;
  QPDFObjectHandle subtype = font.getKey("/Subtype");
  d.composite = subtype.isName() && subtype.getName() == "/Type0";
  if (subtype.isName() && subtype.getName() == "/TrueType") d.base = Pdf_fonts::base_encoding::WinAnsi;
  if (QPDFObjectHandle map = font.getKey("/ToUnicode"); map.isStream()) {
    auto data = map.getStreamData(qpdf_dl_generalized);
    d.to_unicode = std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
  }
  QPDFObjectHandle encoding = font.getKey("/Encoding");
  if (auto base = base_of(encoding)) d.base = *base;
  if (encoding.isDictionary()) {
    if (auto base = base_of(encoding.getKey("/BaseEncoding"))) d.base = *base;
    d.differences = differences_of(encoding.getKey("/Differences"));
  }
  return Pdf_fonts::text_extractor::make(d);
}

font_table build_font_extractors(QPDFObjectHandle resources) {
  QPDFObjectHandle fonts = resources.isDictionary() ? resources.getKey("/Font") : QPDFObjectHandle::newNull();
  if (fonts.isNull()) {
    Log::warn("Pdf_loader: no /Font entry in resources");
    return {};
  }
  if (!fonts.isDictionary()) {
    Log::warn("Pdf_loader: /Font is not a dictionary");
    return {};
  }
  font_table table;
  for (auto& [name, font] : fonts.ditems()) {
    std::expected<Pdf_fonts::text_extractor, std::string> extractor;
    try {
      extractor = read_font(font);
    } catch (const std::exception& e) {
      extractor = std::unexpected(std::string(e.what()));
    }
    if (extractor)
      table.emplace_back(name, std::move(*extractor));
    else
      Log::warn(fmt::format("Pdf_loader: font extractor failed for {}: {}", name, extractor.error()));
  }
  return table;
}

// The strings of a TJ operand: a string, or the strings of an array.
std::vector<std::string> extract_strings_from_tj(QPDFObjectHandle object) {
  if (object.isString()) return {object.getStringValue()};
  std::vector<std::string> out;
  if (object.isArray())
    for (auto& item : object.aitems())
      if (item.isString()) out.push_back(item.getStringValue());
  return out;
}

std::vector<operation> page_operations(QPDFPageObjectHelper& page) {
  operation_collector collector;
  try {
    page.parseContents(&collector);
  } catch (const std::exception& e) {
    Log::warn(fmt::format("Pdf_loader: operator parse failed: {}", e.what()));
    return {};
  }
  return std::move(collector.operations);
}

std::string extract_page_text(QPDFPageObjectHelper& page) {
  font_table fonts = build_font_extractors(page.getObjectHandle().getKey("/Resources"));
  std::string text;
  text.reserve(1024);
  const Pdf_fonts::text_extractor* font = nullptr;
  auto show = [&](const std::string& bytes) {
    if (font) text += font->decode(bytes);
  };
  for (operation& op : page_operations(page)) {
    auto& args = op.operands;
    if (op.name == "Tf") {
      std::string name = !args.empty() && args.front().isName() ? args.front().getName() : "";
      font = nullptr;
      for (const auto& [n, extractor] : fonts)
        if (n == name) {
          font = &extractor;
          break;
        }
      if (!font) Log::warn(fmt::format("Pdf_loader: font {} not in resources", name));
    } else if (op.name == "Tj" || op.name == "TJ") {
      if (!args.empty())
        for (const std::string& s : extract_strings_from_tj(args.back())) show(s);
    } else if (op.name == "Td" || op.name == "TD") {
      if (args.size() >= 2 && args[1].isNumber() && args[1].getNumericValue() < -10.0) text += '\n';
    } else if (op.name == "'") {
      text += '\n';
    }
  }
  return text;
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
  std::vector<Document::t> docs;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    Document::t doc{extract_page_text(pages[i]), Document::Metadata::empty(), file.requested};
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
  if (!failure.empty()) {
    Log::error(fmt::format("Pdf_loader: extraction failed for {}: {}", file.requested, failure));
    return std::vector<Document::t>{};
  }
  try {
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
