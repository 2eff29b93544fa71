#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include <fmt/format.h>

#include "loader_fixture.hpp"
#include "rag/pdf_fonts.hpp"
#include "rag/pdf_loader.hpp"

namespace vey {
namespace {

using namespace testing_rag;

// A PDF file from its objects (numbered from 1; the first is the catalog),
// with a correct cross-reference table.
std::string pdf_of(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

std::string stream(const std::string& data) {
  return fmt::format("<< /Length {} >>\nstream\n{}\nendstream", data.size(), data);
}

const std::string kCmap = R"(/CIDInit /ProcSet findresource begin
12 dict begin begincmap /CMapName /Test def
1 begincodespacerange <0000> <FFFF> endcodespacerange
2 beginbfchar <0001> <0048> <0005> <00660069> endbfchar
2 beginbfrange <0002> <0003> <0069> <0004> <0004> [<D83DDE00>] endbfrange
endcmap CMapName currentdict /CMap defineresource pop end end)";

// Page 1 uses two simple fonts inherited from the page tree, page 2 is blank,
// page 3 has a composite font with a ToUnicode map of its own.
std::string three_pages() {
  return pdf_of({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /MediaBox [0 0 612 792]"
      " /Resources << /Font << /F1 6 0 R /F2 7 0 R /F4 10 0 R >> >> >>",
      "<< /Type /Page /Parent 2 0 R /Contents 8 0 R >>",
      "<< /Type /Page /Parent 2 0 R >>",
      "<< /Type /Page /Parent 2 0 R /Contents 9 0 R /Resources << /Font << /F3 11 0 R >> >> >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [65 /eacute /fi /uni20AC] >> >>",
      stream("BT (before) Tj /F1 12 Tf (Hello) Tj ( World) Tj 0 -12 Td [(Ke) -250 (rn)] TJ 0 -10 Td (A) Tj"
             " 0 -5 TD (B) Tj T* (C) Tj 1 2 (q) \" (dropped) ' (caf\\351) Tj /F9 12 Tf (lost) Tj"
             " /F4 9 Tf (x) Tj /F2 12 Tf (ABC) Tj /Im1 Do ET"),
      stream("BT <41> Tj /F3 10 Tf <00010002> Tj <0004> Tj <0005> Tj <0003> ' ET"),
      "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H >>",
      "<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode 12 0 R >>",
      stream(kCmap),
  });
}

TEST_F(LoaderTest, PdfGivesOneDocumentPerPage) {
  std::string bytes = three_pages();
  write("doc.pdf", bytes);
  auto docs = load(&Pdf_loader::make, "doc.pdf");
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0].content, "Hello World\nKernABC\ncaf\xC3\xA9\xC3\xA9\xEF\xAC\x81\xE2\x82\xAC");
  EXPECT_EQ(docs[1].content, "");
  EXPECT_EQ(docs[2].content, "Hi\xF0\x9F\x98\x80" "fi\n");
  for (std::size_t i = 0; i < docs.size(); ++i) {
    EXPECT_EQ(docs[i].metadata.to_json().dump(),
              fmt::format(R"({{"page":{},"file_path":"{}/doc.pdf","file_name":"doc.pdf","file_size":{},)"
                          R"("file_type":"application/pdf"}})",
                          i + 1, root_, bytes.size()));
    EXPECT_EQ(docs[i].source, "doc.pdf");
  }
  EXPECT_TRUE(logged(Log::Level::Warning, "Pdf_loader: font /F9 not in resources"));
  EXPECT_TRUE(logged(Log::Level::Warning,
                     "Pdf_loader: font extractor failed for /F4: composite font without a ToUnicode map"));
}

TEST_F(LoaderTest, PdfPagesWithoutFontsOrReadableContentGiveEmptyTexts) {
  std::string text = stream("BT /F1 12 Tf (x) Tj ET");
  write("fonts.pdf",
        pdf_of({
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R 4 0 R 6 0 R] /Count 3 >>",
            "<< /Type /Page /Parent 2 0 R /Contents 5 0 R /Resources << >> >>",
            "<< /Type /Page /Parent 2 0 R /Contents 5 0 R /Resources << /Font 7 >> >>",
            text,
            "<< /Type /Page /Parent 2 0 R /Contents 7 0 R /Resources << /Font << /F1 8 0 R >> >> >>",
            "<< /Length 7 /Filter /FlateDecode >>\nstream\ngarbage\nendstream",
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
        }));
  auto docs = load(&Pdf_loader::make, "fonts.pdf");
  ASSERT_EQ(docs.size(), 3u);
  for (const auto& doc : docs) EXPECT_EQ(doc.content, "");
  bool parse_failed = false;
  for (const auto& line : lines(Log::Level::Warning))
    parse_failed = parse_failed || line.starts_with("Pdf_loader: operator parse failed: ");
  EXPECT_TRUE(parse_failed);
  EXPECT_TRUE(logged(Log::Level::Warning, "Pdf_loader: no /Font entry in resources"));
  EXPECT_TRUE(logged(Log::Level::Warning, "Pdf_loader: /Font is not a dictionary"));
}

TEST_F(LoaderTest, PdfThatDoesNotOpenGivesNoDocuments) {
  write("plain.pdf", three_pages());
  write("text.pdf", "just some text\n");
  ASSERT_EQ(::mkfifo((root_ + "/pipe.pdf").c_str(), 0600), 0);
  for (const char* name : {"text.pdf", "pipe.pdf"}) {
    EXPECT_TRUE(load(&Pdf_loader::make, name).empty()) << name;
    bool found = false;
    for (const auto& line : lines(Log::Level::Error))
      found = found || line.starts_with(fmt::format("Pdf_loader: extraction failed for {}: ", name));
    EXPECT_TRUE(found) << name;
  }

  // The encrypted copies are made by the command-line tool of the PDF reader.
  std::string plain = root_ + "/plain.pdf";
  std::string command = fmt::format(
      "qpdf --encrypt secret owner 256 -- '{0}' '{1}/locked.pdf' && "
      "qpdf --encrypt '' owner 256 -- '{0}' '{1}/open.pdf'",
      plain, root_);
  ASSERT_EQ(std::system(command.c_str()), 0);
  EXPECT_TRUE(load(&Pdf_loader::make, "locked.pdf").empty());
  EXPECT_TRUE(logged(Log::Level::Error, "Pdf_loader: PDF is encrypted/password-protected: " + root_ + "/locked.pdf"));
  // A file that opens without a password is read, encryption dictionary or not.
  auto open = load(&Pdf_loader::make, "open.pdf");
  ASSERT_EQ(open.size(), 3u);
  EXPECT_EQ(open[0].content.substr(0, 11), "Hello World");
}

TEST(Pdf_fonts, SimpleEncodingsAndCodeSpaces) {
  auto mac = Pdf_fonts::text_extractor::make({false, std::nullopt, Pdf_fonts::base_encoding::MacRoman, {}});
  EXPECT_EQ(mac->decode("\x8E\xD5\x01"), "\xC3\xA9\xE2\x80\x99");
  auto standard = Pdf_fonts::text_extractor::make(
      {false, std::nullopt, Pdf_fonts::base_encoding::Standard, {{0x41, "u1F600"}, {0x42, "nosuchglyph"}}});
  EXPECT_EQ(standard->decode("AB'a\xAE"), "\xF0\x9F\x98\x80\xE2\x80\x99" "a\xEF\xAC\x81");

  // One-byte and two-byte codes in one map; a simple font's unmapped codes
  // fall back to its encoding.
  std::string mixed = "begincodespacerange <00> <7F> <8000> <FFFF> endcodespacerange "
                      "beginbfchar <41> <0058> <8001> <263A> endbfchar";
  auto composite = Pdf_fonts::text_extractor::make({true, mixed, Pdf_fonts::base_encoding::Standard, {}});
  ASSERT_TRUE(composite.has_value());
  EXPECT_EQ(composite->decode("A\x80\x01" "A"), "X\xE2\x98\xBAX");
  auto simple = Pdf_fonts::text_extractor::make({false, mixed, Pdf_fonts::base_encoding::WinAnsi, {}});
  EXPECT_EQ(simple->decode("AB"), "XB");

  for (const char* bad : {"begincodespacerange <00> endcodespacerange", "beginbfrange <05> <01> <41> endbfrange",
                          "beginbfchar <41> 12 endbfchar", "beginbfrange <01> <02> [<41> endbfrange"}) {
    auto r = Pdf_fonts::to_unicode_map::parse(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

}  // namespace
}  // namespace vey
