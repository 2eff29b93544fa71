#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <qpdf/QPDFObjGen.hh>
#include <qpdf/QPDFXRefEntry.hh>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "loader_fixture.hpp"
#include "pdf_allocations.hpp"
#include "pdf_fixture.hpp"
#include "rag/pdf_content.hpp"
#include "rag/pdf_filters.hpp"
#include "rag/pdf_fonts.hpp"
#include "rag/pdf_loader.hpp"
#include "rag/pdf_xref.hpp"
#include "unit/cost_bounds.hpp"

namespace vey {
namespace {

using namespace testing_rag;
using namespace std::string_literals;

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

// What the PDF reader says of a file named it by its canonical path where the
// caller gave a relative one; it names it as the caller did (the encrypted
// file's line above keeps the canonical path).
TEST_F(LoaderTest, PdfReaderFailuresNameTheFileAsItWasAskedFor) {
  const std::string pages = "1 0 obj\n<< /Type /Pages /Kids [] >>\nendobj\n";
  write("sub/no_root.pdf", "%PDF-1.4\n" + pages +
                               fmt::format("xref\n0 2\n0000000000 65535 f \n0000000009 00000 n \n"
                                           "trailer\n<< /Size 2 >>\nstartxref\n{}\n%%EOF\n",
                                           9 + pages.size()));
  auto failed = Pdf_loader::make(ws_, "sub/no_root.pdf")->load();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "sub/no_root.pdf: unable to find /Root dictionary");

  write("sub/text.pdf", "just some text\n");
  EXPECT_TRUE(load(&Pdf_loader::make, "sub/text.pdf").empty());
  auto logged_lines = lines(Log::Level::Error);
  ASSERT_EQ(logged_lines.size(), 1u);
  EXPECT_TRUE(logged_lines[0].starts_with("Pdf_loader: extraction failed for sub/text.pdf: sub/text.pdf"))
      << logged_lines[0];
  EXPECT_EQ(logged_lines[0].find(root_), std::string::npos) << logged_lines[0];
}

// A page's content streams read as one, a line feed put between two where
// the first does not end a line.
TEST_F(LoaderTest, PdfContentStreamsOfAPageReadAsOne) {
  write("parts.pdf", pdf_of_pages({"/Contents [4 0 R 5 0 R 6 0 R] /Resources << /Font << /F1 7 0 R >> >>"},
                                  {stream("BT /F1 1 Tf (A"), stream("B) Tj (C\n"), stream("D) Tj ET"),
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 8 0 R >>",
                                   stream("beginbfchar <0A> <007C> endbfchar")}));
  auto docs = load(&Pdf_loader::make, "parts.pdf");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].content, "A|BC|D");
}

// Each image's end, when no "EI" after it reads as content, was searched for
// to the end of the content again.
TEST(Pdf_content, InlineImagesAreDelimitedInTimeOfTheContent) {
  std::string content;
  for (int i = 0; i < 1000000; ++i) content += "ID x EI \x01 ";
  std::size_t operators = 0;
  auto read = within(3.0, 100, [&] {  // 0.13 s
    return Pdf_content::read(content, [&](const Pdf_content::operation&) { return ++operators > 0; });
  });
  EXPECT_TRUE(read.has_value());
  EXPECT_EQ(operators, 3000000u);
}

// Every operator of a page used to be kept before any was read.
TEST_F(LoaderTest, PdfPageOfMillionsOfOperatorsIsReadAsItGoes) {
  std::string content = "BT /F1 12 Tf ";
  for (int i = 0; i < 3000000; ++i) content += "0 0 Td\n";
  write("many.pdf", pdf_of_pages({"/Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >>"},
                                 {flate_stream(flate(content + "(end) Tj ET")),
                                  "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}));
  auto docs = within(2.5, 240, [&] { return load(&Pdf_loader::make, "many.pdf"); });  // 0.11 s
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].content, "end");
}

// 1.5 GB of spaces in a few megabytes, compressed twice.
std::string bomb_stream() { return flate_stream(flate(spaces_zlib(1500000000 / 258)), 2); }

// A page whose content, compressed twice, decoded to 1.5 GB.
TEST_F(LoaderTest, PdfContentCompressedTwiceStopsAtTheLimit) {
  write("bomb.pdf", pdf_of_pages({"/Contents 5 0 R", "/Contents 6 0 R /Resources << /Font << /F1 7 0 R >> >>"},
                                 {bomb_stream(), stream("BT /F1 1 Tf (fine) Tj ET"),
                                  "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}));
  auto docs = within(10.0, 460, [&] { return load(&Pdf_loader::make, "bomb.pdf"); });  // 0.42 s
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].content, "");
  EXPECT_EQ(docs[1].content, "fine");
  EXPECT_TRUE(logged(Log::Level::Warning, "Pdf_loader: operator parse failed: content stream object 5 0: decodes "
                                          "to more than 104857600 bytes"));
}

// A page's content as a whole and a font's map are bounded as a stream is;
// only the page or the font concerned is lost.
TEST_F(LoaderTest, PdfContentOrFontPastTheLimitLosesOnlyThem) {
  write("limits.pdf",
        pdf_of_pages({"/Contents [6 0 R 6 0 R]",  // objects from 6 on
                      "/Contents 7 0 R /Resources << /Font << /F1 8 0 R /F2 9 0 R >> >>",
                      "/Contents 11 0 R /Resources << /Font << /F2 9 0 R >> >>"},
                     {flate_stream(spaces_zlib((60 << 20) / 258)), stream("BT /F1 1 Tf (lost) Tj /F2 1 Tf (kept) Tj ET"),
                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 10 0 R >>",
                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", bomb_stream(),
                      stream("BT /F2 1 Tf (fine) Tj ET")}));
  std::vector<Document::t> docs;
  EXPECT_LT(peak_mib_added([&] { docs = load(&Pdf_loader::make, "limits.pdf"); }), test::scaled(460.0));
  std::vector<std::string> contents;
  for (const auto& doc : docs) contents.push_back(doc.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"", "kept", "fine"}));
  for (const char* line : {
           "Pdf_loader: operator parse failed: page content decodes to more than 104857600 bytes",
           "Pdf_loader: font extractor failed for /F1: ToUnicode stream object 10 0: decodes to more than "
           "104857600 bytes",
       })
    EXPECT_TRUE(logged(Log::Level::Warning, line)) << line;
}

// Pages sharing a content stream or a font's map decoded it again for each.
TEST_F(LoaderTest, PdfStreamsAndFontsSharedByPagesAreDecodedOnce) {
  std::string content = "BT /F1 1 Tf ";
  for (int i = 0; i < 1000000; ++i) content += "0 0 Td\n";
  std::string map = "begincodespacerange <0000> <FFFF> endcodespacerange beginbfchar\n";
  for (int i = 0; i < 200000; ++i) map += fmt::format("<{:04X}> <0041>\n", 0x200 + i % 0xFE00);
  // 100 pages share their content and resources; 100 more the content and
  // the map, each with a font of its own; two more the content, with fonts
  // of other maps or none.
  const int n = 100, objects = 2 * n + 5;  // the number of the first object after the pages
  const int shared_content = objects, shared_map = objects + 2, other_map = objects + 3;
  std::vector<std::string> pages(n, fmt::format("/Contents {} 0 R /Resources {} 0 R", shared_content, objects + 1));
  auto page = [&](const std::string& font) {
    return fmt::format("/Contents {} 0 R /Resources << /Font << /F1 {} >> >>", shared_content, font);
  };
  auto font = [](int i, int map) {
    return fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /X{} /Encoding /Identity-H /ToUnicode {} 0 R >>", i, map);
  };
  for (int i = 0; i < n; ++i) pages.push_back(page(font(i, shared_map)));
  pages.push_back(page(font(n, other_map)));
  pages.push_back(page("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"));
  write("shared.pdf", pdf_of_pages(pages, {flate_stream(flate(content + "<0101> Tj ET")),
                                           "<< /Font << /F1 << /Type /Font /Subtype /Type0 /Encoding /Identity-H"
                                           " /ToUnicode " + std::to_string(shared_map) + " 0 R >> >> >>",
                                           flate_stream(flate(map + "<0101> <0041> endbfchar")),
                                           stream("beginbfchar <0101> <0042> endbfchar")}));
  auto docs = within(3.0, 240, [&] { return load(&Pdf_loader::make, "shared.pdf"); });  // 0.10 s
  ASSERT_EQ(docs.size(), 2u * n + 2);
  for (int i = 0; i < 2 * n; ++i) EXPECT_EQ(docs[i].content, "A") << i;
  EXPECT_EQ(docs[2 * n].content, "B");
  EXPECT_EQ(docs[2 * n + 1].content, "");  // a simple font has no characters for these codes
}

// The PDF reader walks the page tree recursively: 20,000 levels crashed it.
TEST_F(LoaderTest, PdfPageTreeDeeperThanAThousandLevelsIsRefused) {
  auto chain = [](int levels, bool loop) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
    for (int i = 0; i < levels; ++i)
      objects.push_back(fmt::format("<< /Type /Pages /Kids [{} 0 R] /Count 1 >>", loop && i + 1 == levels ? 2 : i + 3));
    objects.push_back("<< /Type /Page >>");
    return pdf_of(objects);
  };
  write("1000.pdf", chain(1000, false));
  EXPECT_EQ(load(&Pdf_loader::make, "1000.pdf").size(), 1u);
  for (int levels : {1001, 20000}) {
    write("deep.pdf", chain(levels, false));
    EXPECT_TRUE(load(&Pdf_loader::make, "deep.pdf").empty()) << levels;
  }
  EXPECT_EQ(lines(Log::Level::Error),
            std::vector<std::string>(2, "Pdf_loader: extraction failed for deep.pdf: page tree deeper than 1000 levels"));
  write("loop.pdf", chain(50, true));
  EXPECT_TRUE(load(&Pdf_loader::make, "loop.pdf").empty());
  EXPECT_TRUE(logged(Log::Level::Error, "Pdf_loader: extraction failed for loop.pdf: page tree node 2 0 reached more "
                                        "than once"));
}

// 25 chains of 990 /Pages levels, the last node of each listing the next
// chain's first and the root listing every chain's first: the depth check
// entered each node once and measured 991 levels, the reader's recursive
// walk then went 24,750 levels deep and the process died. A /Pages node
// reached twice is a damaged tree, refused before anything walks it; a
// page listed twice is two pages.
TEST_F(LoaderTest, PdfPageTreeWhoseNodesAreReachedTwiceIsRefused) {
  const std::string page = "<< /Type /Page /Contents 9 0 R /Resources << /Font << /F1 << /Type /Font /Subtype "
                           "/Type1 /BaseFont /Helvetica >> >> >> >>";
  const std::string text = stream("BT /F1 1 Tf (p) Tj ET");
  // Objects 1 (catalog) and 2 (root) come first, 9 is the content.
  auto tree = [&](std::string root_kids, std::vector<std::string> nodes) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                        "<< /Type /Pages /Kids [" + root_kids + "] >>"};
    nodes.resize(6, "null");
    objects.insert(objects.end(), nodes.begin(), nodes.end());
    objects.push_back(text);
    return pdf_of(objects);
  };
  auto joined = [] {
    const int chains = 25, levels = 990, first = 3, leaf = first + chains * levels;
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string heads;
    for (int c = 0; c < chains; ++c) {
      heads += fmt::format("{} 0 R ", first + c * levels);
      for (int i = 0; i < levels; ++i) {
        int n = first + c * levels + i;
        int kid = i + 1 < levels ? n + 1 : c + 1 < chains ? n + 1 : leaf;
        objects.push_back(fmt::format("<< /Type /Pages /Kids [{} 0 R] >>", kid));
      }
    }
    objects[1] = "<< /Type /Pages /Kids [" + heads + "] >>";
    objects.push_back("<< /Type /Page >>");
    return pdf_of(objects);
  };
  struct row {
    const char* name;
    std::string pdf;
    std::size_t pages;        // when it loads
    const char* refusal;      // when it does not
  };
  const row rows[] = {
      // Walked chain into chain, its path passes 1,000 levels first.
      {"chains joined chain into chain", joined(), 0, "page tree deeper than 1000 levels"},
      {"a node listed twice", tree("3 0 R 3 0 R", {"<< /Type /Pages /Kids [4 0 R] >>", page}), 0,
       "page tree node 3 0 reached more than once"},
      {"a node of two parents",
       tree("3 0 R 4 0 R", {"<< /Type /Pages /Kids [5 0 R] >>", "<< /Type /Pages /Kids [5 0 R] >>",
                            "<< /Type /Pages /Kids [6 0 R] >>", page}),
       0, "page tree node 5 0 reached more than once"},
      {"a direct node in a /Kids array of two parents",
       tree("3 0 R 4 0 R", {"<< /Type /Pages /Kids 5 0 R >>", "<< /Type /Pages /Kids 5 0 R >>",
                            "[<< /Type /Pages /Kids [6 0 R] >>]", page}),
       0, "page tree node reached more than once"},
      {"a page listed three times", tree("3 0 R 3 0 R 3 0 R", {page}), 3, nullptr},
      {"a page in a /Kids array of two parents",
       tree("3 0 R 4 0 R", {"<< /Type /Pages /Kids 5 0 R >>", "<< /Type /Pages /Kids 5 0 R >>", "[6 0 R 6 0 R]", page}),
       4, nullptr},
      {"a catalog naming a page below the root",
       pdf_of({"<< /Type /Catalog /Pages 3 0 R >>", "<< /Type /Pages /Kids [3 0 R 3 0 R] >>",
               "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 "
               "/BaseFont /Helvetica >> >> >> >>",
               text}),
       2, nullptr},
  };
  for (const auto& r : rows) {
    write("tree.pdf", r.pdf);
    auto docs = load(&Pdf_loader::make, "tree.pdf");
    ASSERT_EQ(docs.size(), r.pages) << r.name;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      EXPECT_EQ(docs[i].content, "p") << r.name;
      EXPECT_EQ(docs[i].metadata.find("page")->as_int(), static_cast<std::int64_t>(i + 1)) << r.name;
    }
    if (r.refusal) {
      EXPECT_TRUE(logged(Log::Level::Error, std::string("Pdf_loader: extraction failed for tree.pdf: ") + r.refusal))
          << r.name;
    }
  }
}

// Pages each showing 100 MiB of text made 100 MB of reply from 930 bytes,
// 1.7 GB from 2.5 KB. A file's documents (contents, sources, metadata) stop
// at 100 MiB in all, as a CSV file's do.
TEST_F(LoaderTest, PdfDocumentsPastAHundredMebibytesGiveNone) {
  // A code that shows 256 letters, so that a few bytes of content show much.
  const std::string font = "<< /Type /Font /Subtype /Type1 /BaseFont /X /ToUnicode 4 0 R >>";
  std::string letters;
  for (int i = 0; i < 256; ++i) letters += "0041";
  const std::string map = stream("begincodespacerange <00> <FF> endcodespacerange beginbfchar <01> <" + letters +
                                 "> endbfchar");
  // Content showing `mib` MiB of letters.
  auto text = [](std::size_t mib) {
    std::string codes;
    codes.reserve(mib * 8192);
    for (std::size_t i = 0; i < mib * 4096; ++i) codes += "01";
    return flate_stream(flate("BT /F1 1 Tf <" + codes + "> Tj ET"));
  };
  // Objects: 1 catalog, 2 root, 3 font, 4 map, then the pages and contents.
  auto file = [&](const std::vector<std::size_t>& contents, const std::string& kids) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [" + kids + "] >>",
                                        font, map};
    for (std::size_t i = 0; i < contents.size(); ++i) {
      objects.push_back(fmt::format("<< /Type /Page /Contents {} 0 R /Resources << /Font << /F1 3 0 R >> >> >>",
                                    objects.size() + 2));
      objects.push_back(text(contents[i]));
    }
    return pdf_of(objects);
  };
  std::string million;
  for (int i = 0; i < 1000000; ++i) million += "5 0 R ";
  struct row {
    const char* name;
    std::string pdf;
    std::size_t pages;          // 0: refused
    std::size_t most_decoded;   // bytes of content and maps
  };
  const std::size_t content = 2 * 4096 * 60 + 20;  // of 60 MiB of text
  const row rows[] = {
      {"a page of 90 MiB", file({90}, "5 0 R"), 1, 2 * 4096 * 90 + 20},
      {"two pages of 60 MiB", file({60, 60}, "5 0 R 7 0 R"), 0, 2 * content},
      {"a page of 60 MiB listed twice", file({60}, "5 0 R 5 0 R"), 0, content},
      // Refused before any page is read.
      {"a page of no text listed a million times", file({0}, million), 0, 0},
      {"a page of no text listed 100,000 times", file({0}, million.substr(0, 600000)), 100000, 20},
  };
  for (const auto& r : rows) {
    write("docs.pdf", r.pdf);
    std::uint64_t before = Pdf_filters::bytes_decoded_for_tests();
    std::vector<Document::t> docs;
    EXPECT_LT(peak_mib_added([&] { docs = load(&Pdf_loader::make, "docs.pdf"); }), test::scaled(300.0)) << r.name;
    EXPECT_LE(Pdf_filters::bytes_decoded_for_tests() - before, r.most_decoded) << r.name;
    EXPECT_EQ(docs.size(), r.pages) << r.name;
    if (r.pages == 0) {
      EXPECT_TRUE(logged(Log::Level::Error, "Pdf_loader: extraction failed for docs.pdf: its documents would pass "
                                            "104857600 bytes"))
          << r.name;
    }
  }
}

// A 2 GiB PDF took 2 GB: the reader read a copy of the file in memory. It
// reads the file where it needs it.
TEST_F(LoaderTest, PdfIsReadFromTheFileNotFromACopyInMemory) {
  // An unused stream of 1 GiB of zeros, not written: the file is sparse.
  std::string head = "%PDF-1.4\n";
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] >>",
                                      "<< /Type /Page /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
                                      stream("BT /F1 1 Tf (far) Tj ET"),
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(head.size());
    head += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  offsets.push_back(head.size());
  const std::size_t gib = std::size_t{1} << 30;
  head += fmt::format("6 0 obj\n<< /Length {} >>\nstream\n", gib);
  std::size_t xref = head.size() + gib + 18;
  std::string tail = "\nendstream\nendobj\n";
  tail += "xref\n0 7\n0000000000 65535 f \n";
  for (std::size_t offset : offsets) tail += fmt::format("{:010} 00000 n \n", offset);
  tail += fmt::format("trailer\n<< /Size 7 /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", xref);
  std::string path = write("big.pdf", head);
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(head.size() + gib));
    out << tail;
  }
  auto docs = within(1.0, 64, [&] { return load(&Pdf_loader::make, "big.pdf"); });
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].content, "far");
  EXPECT_EQ(docs[0].metadata.find("file_size")->as_int(), static_cast<std::int64_t>(head.size() + gib + tail.size()));
}

// One indirect array of 1,000,000 references used by 100 pages took 2.45 GB
// and 31 s; one page listed 200 times 4.75 GB: every page read the array
// anew. What pages share is read once: the array by its identity, its text
// by the content together with the page's fonts, a stream it repeats by the
// stream.
TEST_F(LoaderTest, PdfPagesSharingAContentArrayReadItOnce) {
  const int n = 10000;
  const std::string first = flate("BT /F1 1 Tf\n"), each = flate("(x) Tj\n"), last = flate("ET\n");
  std::string refs = "[5 0 R";
  for (int i = 0; i < n; ++i) refs += " 6 0 R";
  refs += " 7 0 R]";
  const std::string helvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";
  const std::string x_as_y =
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 8 0 R >>";
  // Objects: 1 catalog, 2 root, 3 and 4 pages, 5 to 7 streams, 8 a map, then
  // the array (9) and the fonts.
  auto file = [&](const std::string& kids, bool other_fonts) {
    return pdf_of({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [" + kids + "] >>",
                   "<< /Type /Page /Contents 9 0 R /Resources << /Font << /F1 10 0 R >> >> >>",
                   "<< /Type /Page /Contents 9 0 R /Resources << /Font << /F1 11 0 R >> >> >>",
                   flate_stream(first), flate_stream(each), flate_stream(last),
                   stream("beginbfchar <78> <0079> endbfchar"), refs, helvetica,
                   other_fonts ? x_as_y : helvetica});
  };
  std::string hundred, listed;
  for (int i = 0; i < 100; ++i) hundred += i % 2 ? "3 0 R " : "4 0 R ";
  for (int i = 0; i < 200; ++i) listed += "3 0 R ";
  const std::string xs(n, 'x'), ys(n, 'y');
  struct row {
    const char* name;
    std::string pdf;
    std::vector<std::string> texts;
  };
  const row rows[] = {
      {"100 pages", file(hundred, false), std::vector<std::string>(100, xs)},
      {"one page listed 200 times", file(listed, false), std::vector<std::string>(200, xs)},
      {"two pages of other fonts", file("3 0 R 4 0 R", true), {xs, ys}},
  };
  const std::size_t once = 12 + 7 + 3;
  for (const auto& r : rows) {
    write("shared.pdf", r.pdf);
    std::uint64_t before = Pdf_filters::bytes_decoded_for_tests();
    auto docs = load(&Pdf_loader::make, "shared.pdf");
    EXPECT_EQ(Pdf_filters::bytes_decoded_for_tests() - before, once) << r.name;
    std::vector<std::string> texts;
    for (const auto& d : docs) texts.push_back(d.content);
    EXPECT_EQ(texts, r.texts) << r.name;
  }
}

// A letterhead kept as one stream in every page's /Contents array was decoded
// again for each page: 300 pages of a 2 MiB drawing were refused whole after
// 5 s. A stream that reads alone (nothing of the stream before it open) is
// decoded once and its text replayed with each page's fonts; one that goes on
// with what the stream before it began, or leaves something open, is read
// with its neighbours each time. Either way a page shows what it would show
// with a copy of the stream of its own.
TEST_F(LoaderTest, PdfStreamSharedByPagesArraysIsDecodedOnce) {
  std::string drawing;
  for (int i = 0; drawing.size() < (1 << 20); ++i)
    drawing += fmt::format("{} {} m {} {} l S\n", i % 612, i % 791, i * 7 % 612, i * 13 % 791);
  const std::string map = stream("beginbfchar <48> <0058> endbfchar");  // H shows as X
  struct row {
    const char* name;
    int pages;
    std::string shared;
    std::function<std::string(int)> own;
    bool shared_first;
    bool decoded_once;
  };
  const row rows[] = {
      {"a drawing before each page's text", 100, drawing,
       [](int i) { return fmt::format("BT /F1 1 Tf (page {}) Tj ET", i); }, true, true},
      {"a heading shown in each page's font", 20, "BT /F1 1 Tf (Head) Tj ET",
       [](int i) { return fmt::format("BT /F1 1 Tf ({}) Tj ET", i); }, true, true},
      {"the end of an operator the page's stream begins", 20, "Tj ET",
       [](int i) { return fmt::format("BT /F1 1 Tf (page {})", i); }, false, false},
      {"a string the page's stream ends", 20, "BT /F1 1 Tf (Hea",
       [](int i) { return fmt::format("d {}) Tj ET", i); }, true, false},
      {"a text past what recordings keep", 3, "BT /F1 1 Tf (" + std::string(9 << 20, 'x') + ") Tj ET",
       [](int) { return std::string(); }, true, false},
  };
  for (const auto& r : rows) {
    const std::string shared_stream = flate_stream(flate(r.shared));
    // Objects after the pages: their own streams, the shared stream (or a
    // copy for each page), two fonts, a map.
    auto file = [&](bool copies) {
      const int own = r.pages + 3, shared = own + r.pages, fonts = shared + (copies ? r.pages : 1);
      std::vector<std::string> pages, objects;
      for (int i = 0; i < r.pages; ++i) {
        int s = copies ? shared + i : shared;
        pages.push_back(fmt::format("/Contents [{} 0 R {} 0 R] /Resources << /Font << /F1 {} 0 R >> >>",
                                    r.shared_first ? s : own + i, r.shared_first ? own + i : s, fonts + i % 2));
        objects.push_back(flate_stream(flate(r.own(i))));
      }
      for (int i = 0; i < (copies ? r.pages : 1); ++i) objects.push_back(shared_stream);
      objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
      objects.push_back(
          fmt::format("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode {} 0 R >>", fonts + 2));
      objects.push_back(map);
      return pdf_of_pages(pages, objects);
    };
    std::vector<std::string> texts[2];
    std::uint64_t decoded[2];
    for (bool copies : {false, true}) {
      write("letters.pdf", file(copies));
      std::uint64_t before = Pdf_filters::bytes_decoded_for_tests();
      for (const auto& doc : load(&Pdf_loader::make, "letters.pdf")) texts[copies].push_back(doc.content);
      decoded[copies] = Pdf_filters::bytes_decoded_for_tests() - before;
    }
    ASSERT_EQ(texts[0].size(), static_cast<std::size_t>(r.pages)) << r.name;
    EXPECT_EQ(texts[0], texts[1]) << r.name;
    const std::size_t times = r.decoded_once ? r.pages - 1 : 0;  // decodes saved
    EXPECT_EQ(decoded[0], decoded[1] - times * r.shared.size()) << r.name;
  }
  // The heading in each font, the pages' own text after it.
  write("check.pdf", pdf_of_pages({"/Contents [5 0 R 6 0 R] /Resources << /Font << /F1 8 0 R >> >>",
                                   "/Contents [5 0 R 7 0 R] /Resources << /Font << /F1 9 0 R >> >>"},
                                  {stream("BT /F1 1 Tf (Head) Tj ET"), stream("BT /F1 1 Tf (1) Tj ET"),
                                   stream("BT /F1 1 Tf (2) Tj ET"),
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 10 0 R >>", map}));
  std::vector<std::string> shown;
  for (const auto& doc : load(&Pdf_loader::make, "check.pdf")) shown.push_back(doc.content);
  EXPECT_EQ(shown, (std::vector<std::string>{"Head1", "Xead2"}));
}

// A Flate stream of a ToUnicode map of codes 1 and 2 to `to`, followed by
// some `mib` MiB of spaces; `decoded` is set to its size decoded.
std::string padded_map(char32_t to, std::size_t mib, std::size_t* decoded = nullptr) {
  std::string text = fmt::format("begincodespacerange <0000> <FFFF> endcodespacerange\n"
                                 "beginbfchar <0001> <{0:04X}> <0002> <{0:04X}> endbfchar\n",
                                 static_cast<unsigned>(to));
  const std::size_t matches = (mib << 20) / 258;
  if (decoded) *decoded = text.size() + 1 + 258 * matches;
  return flate_stream(repeat_zlib(text, ' ', matches));
}

// Every font map read stayed until the end of the load: five maps of 99 MiB
// took 731 MB for a reply of 1 KB. A map is kept while pages still to be read
// use it, however far apart (it is decoded once), and the maps alive at once
// decode to 100 MiB at most: past that, a font fails as one whose map does
// not decode, and its text is dropped.
TEST_F(LoaderTest, PdfFontMapsAreHeldOnlyWhilePagesUseThem) {
  // A page showing code 1 in each of its fonts; fonts and maps are objects.
  auto page = [](std::vector<int> fonts, int content) {
    std::string names;
    for (std::size_t i = 0; i < fonts.size(); ++i) names += fmt::format("/F{} {} 0 R ", i + 1, fonts[i]);
    return fmt::format("/Contents {} 0 R /Resources << /Font << {}>> >>", content, names);
  };
  auto font = [](int map) {
    return fmt::format("<< /Type /Font /Subtype /Type0 /BaseFont /X /Encoding /Identity-H /ToUnicode {} 0 R >>", map);
  };
  const std::string one = stream("BT /F1 1 Tf <0001> Tj ET");
  const std::string two = stream("BT /F1 1 Tf <0001> Tj /F2 1 Tf <0001> Tj ET");
  // Four pages of a 30 MiB map each, which could not all be held at once:
  // objects 7 and 8 the contents, 9 to 12 the fonts, 13 to 16 the maps.
  std::vector<std::string> objects = {one, two};
  for (int i = 0; i < 4; ++i) objects.push_back(font(13 + i));
  for (int i = 0; i < 4; ++i) objects.push_back(padded_map(U'A' + i, 30));
  write("own.pdf", pdf_of_pages({page({9}, 7), page({10}, 7), page({11}, 7), page({12}, 7)}, objects));
  std::vector<std::string> texts;
  for (const auto& d : load(&Pdf_loader::make, "own.pdf")) texts.push_back(d.content);
  EXPECT_EQ(texts, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_TRUE(lines(Log::Level::Warning).empty());

  // One map for the fonts of the first and last pages, others between; then
  // a page whose two maps pass 100 MiB together.
  std::size_t small = 0, padded = 0;
  const std::string shared = padded_map(U'a', 0, &small), big = padded_map(U'z', 52, &padded);
  write("apart.pdf", pdf_of_pages({page({10}, 8), page({11}, 8), page({12}, 8), page({13}, 8), page({14, 15}, 9)},
                                  {one, two, font(16), font(17), font(17), font(16), font(18), font(19), shared,
                                   padded_map(U'b', 0), big, big}));
  std::uint64_t before = Pdf_filters::bytes_decoded_for_tests();
  texts.clear();
  for (const auto& d : load(&Pdf_loader::make, "apart.pdf")) texts.push_back(d.content);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "b", "a", "z"}));
  EXPECT_EQ(Pdf_filters::bytes_decoded_for_tests() - before, 2 * small + 2 * padded);  // each map once
  EXPECT_TRUE(logged(Log::Level::Warning, "Pdf_loader: font extractor failed for /F2: ToUnicode stream object 19 0: "
                                          "the maps in use would hold more than 104857600 bytes"));
}

// Object streams were decoded whole into the reader's buffers and parsed
// there: five padded to 99 MiB each took 25 s and 235 MB from 3.2 KB, an
// array of 40 MiB of zeros beside a page 87 s and 5.3 GB from 42 KB. The
// reader reads a compact copy of their objects, made as they decode, and
// what it will build for them is charged as the copy grows, within 16 MiB
// and 320 bytes per byte of the file.
TEST_F(LoaderTest, PdfObjectStreamsCostWhatTheirObjectsHold) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  // Pages 3 on in object streams of their own, each stream ending with
  // `spaces` spaces; their contents after them, then the font and `extra`.
  auto file = [](int pages, std::size_t spaces, const std::string& page_inside = "",
                 const std::string& extra = "null") {
    std::string kids;
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    for (int i = 0; i < pages; ++i) {
      kids += fmt::format("{} 0 R ", 3 + i);
      objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R{} /Contents {} 0 R /Resources << /Font << /F1 {} 0 R "
                                    ">> >> >>",
                                    page_inside, 3 + pages + i, 3 + 2 * pages));
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] >>";
    for (int i = 0; i < pages; ++i) objects.push_back(stream(fmt::format("BT /F1 1 Tf (p{}) Tj ET", i)));
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    objects.push_back(extra);
    std::vector<packed_objects> packed;
    for (int i = 0; i < pages; ++i) packed.push_back({{3 + i}, "", spaces});
    packed[0].numbers.push_back(4 + 2 * pages);  // `extra` beside the first page
    return pdf_with_object_streams(objects, packed);
  };
  std::string zeros, numbers = "[";
  for (std::size_t i = 0; i < 5 * mib / 2; ++i) zeros += "0 ";
  // The widths of a large composite font, as written: 30,000 numbers.
  std::mt19937 widths(7);
  for (int i = 0; i < 30000; ++i) numbers += fmt::format("{} ", 200 + widths() % 800);
  struct row {
    const char* name;
    std::string pdf;
    std::size_t pages;  // 0: refused
    long mib;           // the peak it may add
    bool streams = false;  // refused for what its streams decode to, else for their objects
  };
  const row rows[] = {
      {"pages padded with 60 MiB of spaces", file(3, 60 * mib), 3, 24},
      {"a page padded inside its dictionary", file(3, 0, std::string(20 * mib, ' ')), 3, 24},
      {"pages padded with 90 MiB of spaces, six of them", file(6, 90 * mib), 0, 24, true},
      {"an array of 5 MiB of zeros beside a page", file(3, 0, "", "[" + zeros + "]"), 0, 24},
      {"an array of 30,000 numbers beside a page", file(3, 0, "", numbers + "]"), 3, 64},
  };
  for (const auto& r : rows) {
    write("objects.pdf", r.pdf);
    std::vector<Document::t> docs;
    // What the load allocates at its peak, counted: the resident size would
    // count a sanitizer's own memory too.
    std::size_t peak = peak_allocated([&] { docs = load(&Pdf_loader::make, "objects.pdf"); });
    EXPECT_LT(peak, static_cast<std::size_t>(r.mib) * mib) << r.name;
    ASSERT_EQ(docs.size(), r.pages) << r.name;
    for (std::size_t i = 0; i < docs.size(); ++i) EXPECT_EQ(docs[i].content, fmt::format("p{}", i)) << r.name;
    if (r.pages == 0) {
      const std::string why =
          r.streams ? fmt::format("its streams decode to more than {} bytes", 512 * mib + 64 * r.pdf.size())
                    : fmt::format("the objects of its object streams would take the reader more than {} bytes",
                                  16 * mib + 320 * r.pdf.size());
      EXPECT_TRUE(logged(Log::Level::Error, "Pdf_loader: extraction failed for objects.pdf: " + why)) << r.name;
    }
  }
}

// Objects read from object streams as they read written in the file, with
// white space, comments, strings, numbers and anything else around them.
TEST_F(LoaderTest, PdfObjectsReadTheSameFromObjectStreams) {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages %c)\n /Kids [3 0 R\r\n4 0 R]\t/Count 2 >>",
      "<</Type/Page/Parent 2 0 R/Contents 5 0 R/Resources 7 0 R/Note (a (nested) \\) % not a comment) <41\n42>>>",
      "<< /Type /Page /Contents [6 0 R 5 0 R] /Resources << /Font << /F1 8 0 R /F2 9 0 R >> >> /Rotate -90 >>",
      stream("BT /F1 1 Tf (AB) Tj ET"),
      stream("BT /F2 1 Tf (AB) Tj ET"),
      "<< /Font << /F1 8 0 R >> >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding 10 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding << /Differences [14 0 R 11 0 R 12 0 R] >> >>",
      "<< /Differences 13 0 R >>",
      "/eacute",
      "/fi",
      "[65 /Euro /oe]",
      "65",
  };
  const std::vector<std::string> expected = {"\u20AC\u0153", "\u00E9\uFB01\u20AC\u0153"};
  auto texts = [&](const std::string& pdf) {
    write("same.pdf", pdf);
    std::vector<std::string> out;
    for (const auto& d : load(&Pdf_loader::make, "same.pdf")) out.push_back(d.content);
    return out;
  };
  EXPECT_EQ(texts(pdf_of(objects)), expected);
  const std::vector<int> packable = {1, 2, 3, 4, 7, 8, 9, 10, 11, 12, 13, 14};
  // What follows an object does not change it: an integer followed by
  // another and "R" would be a reference, anything else is not read.
  for (const std::string& after : std::vector<std::string>{"", " ", "\n% a comment ) ] >>\n", "   \r\n\t",
                                                           " garbage ) ] >> ( [ <<", "\nendobj\n", " 0 obj", "<41>",
                                                           std::string(100000, ' ')}) {
    EXPECT_EQ(texts(pdf_with_object_streams(objects, {{packable, after}})), expected) << after.substr(0, 20);
    std::vector<packed_objects> apart;
    for (int n : packable) apart.push_back({{n}, after});
    EXPECT_EQ(texts(pdf_with_object_streams(objects, apart)), expected) << after.substr(0, 20);
  }
}

// A PDF 1.5 of `pages` pages, each with a content of its own, the pages in
// object streams of 100, found through a cross-reference stream.
std::string pages_in_object_streams(std::size_t pages) {
  // Objects: 1 catalog, 2 root, the pages from 3, their contents, the font.
  const std::size_t content = 3 + pages, font = content + pages;
  std::string kids;
  for (std::size_t i = 0; i < pages; ++i) kids += fmt::format("{} 0 R ", 3 + i);
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>",
                                      fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages)};
  for (std::size_t i = 0; i < pages; ++i)
    objects.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /Contents {} 0 R /Resources << /Font << /F1 {} 0 R "
                                  ">> >> >>",
                                  content + i, font));
  for (std::size_t i = 0; i < pages; ++i) objects.push_back(stream(fmt::format("BT /F1 1 Tf (page {}) Tj ET", i)));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  std::vector<packed_objects> packed;
  for (std::size_t i = 0; i < pages; ++i) {
    if (i % 100 == 0) packed.push_back({});
    packed.back().numbers.push_back(static_cast<int>(3 + i));
  }
  return pdf_with_object_streams(objects, packed);
}

// One page listed 500,000 times answered 95 MB at 1.46 GB (the reader copied
// the page for every listing); 200,000 pages in object streams 646 MB for
// 38 MB (every page and content the reader parsed stayed). A load holds
// little more than its documents.
TEST_F(LoaderTest, PdfOfManyPagesHoldsLittleMoreThanItsDocuments) {
  std::string listed;
  for (int i = 0; i < 100000; ++i) listed += "3 0 R ";
  struct row {
    const char* name;
    std::string pdf;
    std::size_t pages;
    long mib;  // the peak it may add: the documents and a few times their size
  };
  const row rows[] = {
      {"one page listed 100,000 times",
       pdf_of({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [" + listed + "] >>",
               "<< /Type /Page /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
               stream("BT /F1 1 Tf (x) Tj ET"), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}),
       100000, 80},
      {"50,000 pages in object streams", pages_in_object_streams(50000), 50000, 80},
  };
  for (const auto& r : rows) {
    write("many.pdf", r.pdf);
    std::vector<Document::t> docs;
    long added = peak_mib_added([&] { docs = load(&Pdf_loader::make, "many.pdf"); });
    if (!kKeepsFreedMemory) {
      EXPECT_LT(added, test::scaled(static_cast<double>(r.mib))) << r.name;
    }
    ASSERT_EQ(docs.size(), r.pages) << r.name;
    EXPECT_EQ(docs.back().metadata.find("page")->as_int(), static_cast<std::int64_t>(r.pages)) << r.name;
  }
}

// The one page of pdf_with_xref_sections and `count` objects more (null,
// numbered from 7), all listed by one cross-reference stream as writers
// write it: compressed, each row of 7 bytes after the row above it.
std::string objects_listed_by_a_stream(std::size_t count) {
  std::string head = pdf_with_xref_sections({});
  head.resize(head.find("6 0 obj"));
  std::vector<std::size_t> offsets;
  for (int k = 1; k <= 5; ++k) offsets.push_back(head.find(fmt::format("\n{} 0 obj\n", k)) + 1);
  std::string out = head;
  for (std::size_t i = 0; i < count; ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\nnull\nendobj\n", 7 + i);
  }
  std::size_t at = out.size();
  std::vector<std::string> rows = {xref_entry(0, 0, 65535)};
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    rows.push_back(xref_entry(1, offsets[i], 0));
    if (i == 4) rows.push_back(xref_entry(1, at, 0));  // the stream itself, number 6
  }
  std::string above(7, '\0'), data;
  for (const auto& row : rows) {
    data += '\x02';  // each byte less the one above it
    for (std::size_t k = 0; k < 7; ++k) data += static_cast<char>(row[k] - above[k]);
    above = row;
  }
  data = flate(data);
  return out + fmt::format("6 0 obj\n<< /Type /XRef /Size {} /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /DecodeParms "
                           "<< /Predictor 12 /Columns 7 >> /Length {} >>\nstream\n{}\nendstream\nendobj\nstartxref\n{}\n"
                           "%%EOF\n",
                           rows.size(), data.size(), data, at);
}

// Raw cross-reference streams of two-byte entries, each one's data running
// to one end shared by all, over the dictionaries of the streams after it:
// what each lists grows with the file, what all list with its square.
std::string nested_cross_reference_streams(std::size_t streams) {
  std::string out = pdf_with_xref_sections({});
  std::size_t last = out.rfind("6 0 obj");
  // The rows of the page's objects, before the one of the stream that lists them.
  std::string rows = out.substr(out.find("stream\n", last) + 7, 6 * 7);
  out.resize(last);
  auto keys = [](std::size_t k, std::size_t length, std::size_t prev) {
    return fmt::format("{} 0 obj\n<< /Type /XRef /Size 7 /W [0 2 0] /Index [{:010} {:010}] /Prev {:010} /Length {:010} "
                       ">>\nstream\n",
                       100 + k, 1000000 * (k + 1), length / 2, prev, length);
  };
  const std::size_t first = out.size(), each = keys(0, 0, 0).size(), end = first + streams * each + 4096;
  for (std::size_t k = 0; k < streams; ++k) {
    std::size_t at = first + k * each;
    out += keys(k, end - at - each, k + 1 < streams ? at + each : 0);
  }
  out.replace(out.rfind("/Prev 0000000000"), 16, std::string(16, ' '));
  out += std::string(4096, '\0') + "\nendstream\nendobj\n";
  std::size_t at = out.size();
  rows += xref_entry(1, at, 0);
  return out + fmt::format("6 0 obj\n<< /Type /XRef /Size 7 /W [1 4 2] /Root 1 0 R /Prev {} /Length {} >>\nstream\n{}\n"
                           "endstream\nendobj\nstartxref\n{}\n%%EOF\n",
                           first, rows.size(), rows, at);
}

// What the reader builds for a file's cross-reference, about 80 bytes an
// entry, is bounded by what the file holds: 16 MiB and 64 bytes per byte of
// it. A 26 KB file whose stream listed 3,000,000 entries took 458 MB; two
// byte entries from 99 MiB of zeros, 7.9 GB; raw streams reaching each
// other, 278 MB from 31 KB. Each is refused while its entries decode, or
// once a stream the reader did not decode through ours listed them; the
// ordinary ones load, their entries counted.
TEST_F(LoaderTest, PdfCrossReferenceHoldsWhatTheFileHolds) {
  constexpr std::size_t mib = std::size_t{1} << 20;
  // A stream of `bytes` of `byte`, compressed twice.
  auto run = [](unsigned char byte, std::size_t bytes, const std::string& keys) {
    std::string data = flate(repeat_zlib("", byte, (bytes - 1) / 258));
    return xref_section{keys + " /Filter [/FlateDecode /FlateDecode]", data};
  };
  auto entries = [](std::size_t bytes, std::size_t width) { return (1 + (bytes - 1) / 258 * 258) / width; };
  std::vector<xref_section> subsections, sections;
  {
    std::string index;
    for (std::size_t k = 0; k < 1000; ++k) index += fmt::format("{} 3000 ", 1000 + 4000 * k);
    subsections.push_back(run(1, 21 * mib, fmt::format("/Size 5000000 /W [1 4 2] /Index [{}]", index)));
    for (std::size_t k = 0; k < 10; ++k)
      sections.push_back(run(1, 350000, fmt::format("/Size 2000000 /W [1 4 2] /Index [{} {}]", 1000 + 100000 * k,
                                                    entries(350000, 7))));
  }
  std::vector<std::string> nulls(200000, "null");
  std::vector<std::string> classic = {stream("BT /F1 1 Tf (hello) Tj ET"),
                                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  classic.insert(classic.end(), nulls.begin(), nulls.begin() + 100000);
  const std::string page = "/Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >>";
  std::string table = pdf_of_pages({page}, classic);
  // Every object listed again by an update that gives the page new text.
  std::string updated = table;
  {
    std::size_t prev = std::stoul(updated.substr(updated.rfind("startxref\n") + 10));
    std::string section = updated.substr(prev, updated.find("trailer", prev) - prev);
    std::size_t rows = section.find('\n', 5) + 1;
    section.replace(rows + 20 * 4, 10, fmt::format("{:010}", updated.size()));
    updated += "4 0 obj\n" + stream("BT /F1 1 Tf (hello again) Tj ET") + "\nendobj\n";
    std::size_t xref = updated.size();
    updated += section + fmt::format("trailer\n<< /Size {} /Root 1 0 R /Prev {} >>\nstartxref\n{}\n%%EOF\n",
                                     classic.size() + 4, prev, xref);
  }
  std::string sized = table;
  sized.replace(sized.rfind("/Size "), 6 + std::to_string(classic.size() + 4).size(), "/Size 2147483647");
  std::string scanned = table;
  scanned.replace(scanned.rfind("startxref\n") + 10, std::string::npos, "0\n%%EOF\n");
  std::vector<std::string> packed_objects_of = {"<< /Type /Catalog /Pages 2 0 R >>",
                                                "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                                                "<< /Type /Page /Parent 2 0 R " + page + " >>"};
  packed_objects_of.insert(packed_objects_of.end(), classic.begin(), classic.end());
  std::vector<packed_objects> packed;
  for (int n = 6; n < static_cast<int>(packed_objects_of.size()) + 1; ++n) {
    if ((n - 6) % 100 == 0) packed.push_back({});
    packed.back().numbers.push_back(n);
  }

  struct row {
    const char* name;
    std::string pdf;
    std::vector<std::string> texts;  // none: refused
    std::size_t entries;             // at least counted, when it loads
  };
  const row rows[] = {
      // Refused, each with little held and decoded.
      {"3,000,000 entries in use", pdf_with_xref_sections({run(1, 21 * mib, "/Size 3001000 /W [1 4 2] /Index [1000 "
                                                                         + std::to_string(entries(21 * mib, 7)) + "]")}),
       {}, 0},
      {"400 MiB of free entries", pdf_with_xref_sections({run(0, 400 * mib, "/Size 60000000 /W [1 4 2] /Index [1000 "
                                                                        + std::to_string(entries(400 * mib, 7)) + "]")}),
       {}, 0},
      {"entries of two bytes from 99 MiB", pdf_with_xref_sections({run(0, 99 * mib, "/Size 52000000 /W [0 2 0] /Index "
                                                                                 "[1000 "
                                                                         + std::to_string(entries(99 * mib, 2)) + "]")}),
       {}, 0},
      {"a thousand subsections", pdf_with_xref_sections(subsections), {}, 0},
      {"ten streams by /Prev, each within the limit", pdf_with_xref_sections(sections), {}, 0},
      {"raw streams over each other", nested_cross_reference_streams(200), {}, 0},
      // Ordinary: they load. The reader drops a stream of one-byte entries
      // (it would hold twice what it is charged for them).
      {"entries of one byte", pdf_with_xref_sections({run(0, 400000, "/Size 500000 /W [0 1 0] /Index [1000 "
                                                                  + std::to_string(entries(400000, 1)) + "]")}),
       {"hello"}, 5},
      {"a table of 100,000 objects", table, {"hello"}, 100000},
      {"a compressed stream of 200,000 objects", objects_listed_by_a_stream(200000), {"hello"}, 200000},
      {"an update listing them all again", updated, {"hello again"}, 100000},
      {"a /Size of 2,147,483,647", sized, {"hello"}, 100000},
      {"no cross-reference: found by a scan", scanned, {"hello"}, 100000},
      {"100,000 objects in object streams", pdf_with_object_streams(packed_objects_of, packed), {"hello"}, 100000},
  };
  for (const auto& r : rows) {
    write("xref.pdf", r.pdf);
    const std::size_t limit = 16 * mib + 64 * r.pdf.size();
    Pdf_filters::most_held_for_tests();
    std::uint64_t before = Pdf_filters::bytes_decoded_for_tests();
    std::vector<Document::t> docs;
    std::size_t peak = peak_allocated([&] { docs = load(&Pdf_loader::make, "xref.pdf"); });
    std::size_t held = Pdf_filters::most_held_for_tests();
    std::vector<std::string> texts;
    for (const auto& d : docs) texts.push_back(d.content);
    EXPECT_EQ(texts, r.texts) << r.name;
    if (r.texts.empty()) {
      // One raw stream may list its entries before they are counted.
      EXPECT_LE(held, limit + 40 * r.pdf.size()) << r.name;
      EXPECT_LT(Pdf_filters::bytes_decoded_for_tests() - before, 4 * mib) << r.name;
      EXPECT_LT(peak, 48 * mib) << r.name;
      EXPECT_TRUE(logged(Log::Level::Error, fmt::format("Pdf_loader: extraction failed for xref.pdf: its "
                                                        "cross-reference would take more than {} bytes",
                                                        limit)))
          << r.name;
    } else {
      EXPECT_GE(held, r.entries * 80) << r.name;
      EXPECT_LE(held, limit) << r.name;
    }
  }
}

// What the loader charges for an entry of the reader's cross-reference is
// what the allocator takes for one.
TEST(Pdf_xref, EntriesCostWhatTheAllocatorTakesForThem) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizer's allocator keeps its own figures";
#else
  constexpr int n = 100000;
  auto taken = [&](auto fill) {
    std::size_t before = ::mallinfo2().uordblks;
    auto kept = fill();
    return (::mallinfo2().uordblks - before) / n;
  };
  EXPECT_LE(taken([] {
              std::map<QPDFObjGen, QPDFXRefEntry> table;
              for (int i = 0; i < n; ++i) table[QPDFObjGen(i, 0)] = QPDFXRefEntry(1);
              return table;
            }),
            Pdf_xref::entry_bytes);
  EXPECT_LE(taken([] {
              std::set<int> numbers;
              for (int i = 0; i < n; ++i) numbers.insert(i);
              return numbers;
            }),
            Pdf_xref::free_entry_bytes);
#endif
}

std::shared_ptr<const Pdf_fonts::to_unicode_map> cmap_of(std::string_view text) {
  auto map = Pdf_fonts::to_unicode_map::parse(text);
  EXPECT_TRUE(map.has_value()) << map.error();
  return map ? std::make_shared<const Pdf_fonts::to_unicode_map>(std::move(*map)) : nullptr;
}

std::string decoded(const std::expected<Pdf_fonts::text_extractor, std::string>& font, std::string_view bytes) {
  std::string out;
  EXPECT_TRUE(font.has_value());
  if (font) font->decode(out, bytes, Document::max_decoded_bytes);
  return out;
}

TEST(Pdf_fonts, SimpleEncodingsAndCodeSpaces) {
  auto mac = Pdf_fonts::text_extractor::make({false, nullptr, Pdf_fonts::base_encoding::MacRoman, {}});
  EXPECT_EQ(decoded(mac, "\x8E\xD5\x01"), "\xC3\xA9\xE2\x80\x99");
  auto standard = Pdf_fonts::text_extractor::make(
      {false, nullptr, Pdf_fonts::base_encoding::Standard, {{0x41, "u1F600"}, {0x42, "nosuchglyph"}}});
  EXPECT_EQ(decoded(standard, "AB'a\xAE"), "\xF0\x9F\x98\x80\xE2\x80\x99" "a\xEF\xAC\x81");

  // One-byte and two-byte codes in one map; a simple font's unmapped codes
  // fall back to its encoding.
  auto mixed = cmap_of("begincodespacerange <00> <7F> <8000> <FFFF> endcodespacerange "
                       "beginbfchar <41> <0058> <8001> <263A> endbfchar");
  auto composite = Pdf_fonts::text_extractor::make({true, mixed, Pdf_fonts::base_encoding::Standard, {}});
  EXPECT_EQ(decoded(composite, "A\x80\x01" "A"), "X\xE2\x98\xBAX");
  auto simple = Pdf_fonts::text_extractor::make({false, mixed, Pdf_fonts::base_encoding::WinAnsi, {}});
  EXPECT_EQ(decoded(simple, "AB"), "XB");
  EXPECT_FALSE(Pdf_fonts::text_extractor::make({true, nullptr, Pdf_fonts::base_encoding::Standard, {}}));

  for (const char* bad : {"begincodespacerange <00> endcodespacerange", "beginbfrange <05> <01> <41> endbfrange",
                          "beginbfchar <41> 12 endbfchar", "beginbfrange <01> <02> [<41> endbfrange"}) {
    auto r = Pdf_fonts::to_unicode_map::parse(bad);
    EXPECT_FALSE(r.has_value()) << bad;
  }
}

// Which entry maps a code when entries overlap, as the maps always decided:
// the last bfchar for a code, then the first range in the text that maps it.
TEST(Pdf_fonts, OverlappingMapsKeepTheirWinner) {
  struct case_t {
    const char* map;
    std::vector<std::pair<std::string, std::optional<std::string>>> codes;
  };
  const case_t cases[] = {
      {"beginbfchar <01> <0041> <01> <0042> <02> <0043> <02> /nosuchglyph <03> <> endbfchar",
       {{"\x01", "B"}, {"\x02", "C"}, {"\x03", ""}, {"\x04", std::nullopt}}},
      {"beginbfrange <00> <10> <0041> endbfrange beginbfchar <05> <007A> endbfchar",
       {{"\x05", "z"}, {"\x06", "G"}, {"\x10", "Q"}, {"\x11", std::nullopt}}},
      {"beginbfrange <00> <10> <0041> <05> <05> <0061> endbfrange", {{"\x05", "F"}}},
      {"beginbfrange <05> <06> <0061> <00> <10> <0041> endbfrange",
       {{"\x04", "E"}, {"\x05", "a"}, {"\x06", "b"}, {"\x07", "H"}}},
      // An array shorter than its range, and an empty destination, leave
      // their codes to later ranges; an empty array element maps to nothing.
      {"beginbfrange <00> <05> [<0061> <> <0063>] <08> <09> <> <00> <10> <0041> endbfrange",
       {{"\x00"s, "a"}, {"\x01", ""}, {"\x02", "c"}, {"\x03", "D"}, {"\x08", "I"}}},
      {"beginbfrange <10> <20> [] <00> <FF> <0030> endbfrange", {{"\x10", "@"}}},
      // Codes of another length are another code.
      {"beginbfrange <0005> <0005> <0078> <05> <05> <0079> endbfrange",
       {{"\x00\x05"s, "x"}, {"\x05", "y"}}},
      // Destinations count up in their last unit, surrogates joined.
      {"beginbfrange <01> <03> <D83DDE00> <04> <05> <0066FFFF> endbfrange",
       {{"\x02", "\xF0\x9F\x98\x81"}, {"\x05", "f\0"s}}},
      {"beginbfrange <FFFFFFF0> <FFFFFFFF> <0041> endbfrange", {{"\xFF\xFF\xFF\xFF", "P"}}},
  };
  for (const auto& c : cases) {
    auto map = Pdf_fonts::to_unicode_map::parse(c.map);
    ASSERT_TRUE(map.has_value()) << c.map;
    for (const auto& [code, text] : c.codes) EXPECT_EQ(map->lookup(code), text) << c.map << " code " << code.size();
  }
}

TEST(Pdf_fonts, CodeLengthIsTheShortestRangeThatHoldsEveryByte) {
  auto map = cmap_of("begincodespacerange <00> <80> <8140> <9FFC> <A0A0A0> <A1FFA2> <FF000000> <FF0F0F0F> "
                     "endcodespacerange");
  const std::pair<std::string, std::optional<std::size_t>> cases[] = {
      {"\x41", 1}, {"\x80\x41", 1}, {"\x81\x40", 2}, {"\x9F\xFC", 2}, {"\x82\x30", std::nullopt},
      {"\xA0\xA0\xA0", 3}, {"\xA1\xA5\xA2", 3}, {"\xA1\xA5\xA3", std::nullopt}, {"\xFF\x0F\x00\x0F"s, 4},
      {"\xFF\x10\x00\x00"s, std::nullopt}, {"\x81", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [bytes, length] : cases) EXPECT_EQ(map->code_length(bytes), length) << bytes.size();

  // Wide ranges are few in real maps; past the limit the map is refused.
  std::string many = "begincodespacerange ";
  for (std::size_t i = 0; i <= Pdf_fonts::to_unicode_map::max_wide_ranges; ++i)
    many += fmt::format("<{:06X}> <{:06X}> <{:06X}> <{:06X}> ", i, i, i, i);  // repeats count once
  EXPECT_EQ(Pdf_fonts::to_unicode_map::parse(many + "endcodespacerange").error(),
            "more than 256 code space ranges of three or four bytes in ToUnicode map");
}

// Decoding once scanned every range and code space range per code.
TEST(Pdf_fonts, MapOfManyRangesDecodesInTimeOfItsCodes) {
  std::string text = "begincodespacerange <0000> <FFFF> endcodespacerange beginbfrange\n";
  for (int i = 0; i < 60000; ++i) text += "<FF00> <FF00> <0041>\n";
  text += "<0000> <FEFF> <0061> endbfrange";
  std::string codes;
  for (int i = 0; i < 600000; ++i) codes += "\x00\x01"s;
  auto shown = within(3.4, 100, [&] {  // 0.03 s
    auto font = Pdf_fonts::text_extractor::make({true, cmap_of(text), Pdf_fonts::base_encoding::Standard, {}});
    return decoded(font, codes);
  });
  EXPECT_EQ(shown, std::string(600000, 'b'));
}

// The operators of a content handed over in pieces of `piece` bytes, as
// "name(count first second last)", each operand shown by its kind: a
// number, a /name, a (string), an [array of its strings], _ for any other, -
// for none.
std::string trace(std::string_view content, std::size_t piece = SIZE_MAX, std::size_t stop_after = SIZE_MAX) {
  using kind = Pdf_content::operand::kind;
  auto show = [](const Pdf_content::operand* o) -> std::string {
    if (!o) return "-";
    switch (o->type) {
      case kind::Number: return fmt::format("{}", o->number);
      case kind::Name: return o->text;
      case kind::String: return "(" + o->text + ")";
      case kind::Array: {
        std::vector<std::string_view> strings;
        std::string_view packed = o->strings, s;
        while (Pdf_content::take_packed(packed, s)) strings.push_back(s);
        return "[" + fmt::format("{}", fmt::join(strings, "|")) + "]";
      }
      default: return "_";
    }
  };
  std::string out;
  std::size_t seen = 0;
  Pdf_content::reader reader([&](const Pdf_content::operation& op) {
    out += fmt::format("{}({} {} {} {}) ", op.name, op.operand_count, show(op.first), show(op.second), show(op.last));
    return ++seen < stop_after;
  });
  for (std::size_t at = 0; at < content.size(); at += piece) reader.feed(content.substr(at, piece));
  if (auto read = reader.finish(); !read) out += "failed: " + read.error();
  return out;
}

TEST(Pdf_content, ReadsOperatorsAndOperandsAsContentSyntaxHasThem) {
  const std::pair<std::string, std::string> cases[] = {
      {"BT /F1 12 Tf (Hi) Tj 0 -12.5 Td ET", "BT(0 - - -) Tf(2 /F1 12 12) Tj(1 (Hi) - (Hi)) Td(2 0 -12.5 -12.5) ET(0 - - -) "},
      // Escapes, line ends in strings, nested parentheses; hex strings.
      {"(a\\nb\\101\\7777\\q\\\r\nc(d)\re\r\nf) Tj", "Tj(1 (a\nbA\xFF" "7qc(d)\ne\nf) - (a\nbA\xFF" "7qc(d)\ne\nf)) "},
      {"<41 42\n4> <> Tj", "Tj(2 (AB@) () ()) "},
      // Names: "#" with two hex digits, else a zero byte; "#00" is invalid.
      {"/A#20B /F#31 /A#00B X /A#zz Y", "X(3 /A B /F1 _) Y(1 /A\0zz - /A\0zz) "s},
      // Numbers, and words that look like them; keywords.
      {"5. +.5 -0 1e5 - 1.2.3 true null Op", "1e5(3 5 0.5 0) -(0 - - -) 1.2.3(0 - - -) Op(2 _ _ _) "},
      // An array keeps its own strings; other elements and nested ones are not read.
      {"[(a) -250 [(b)] << /x (c) >> (d)] TJ", "TJ(1 [a|d] - [a|d]) "},
      // Stray closers and invalid tokens are operands of no use; a container
      // cut by the end is dropped.
      {"] } > ) <4g> (x) Tj [(y)", "Tj(7 _ _ (x)) "},
      {"<< /A ] (x) >> BDC", "BDC(1 _ - _) "},
      // Six invalid tokens close together give up the container.
      {"[(a) ) ) ) ) ) ) Q (b) Tj", "Q(1 _ - _) Tj(1 (b) - (b)) "},
      {"[(a) ) ) ) ) ) 1 2 3 4 ) ] TJ", "TJ(1 [a] - [a]) "},
      // Inline image data run to an "EI" followed by what reads as content.
      {"BI /W 1 ID \x01(EI\x02 EI x1 EI Q (t) Tj", "BI(0 - - -) ID(2 /W 1 1) EI(1 _ - _) Q(0 - - -) Tj(1 (t) - (t)) "},
      {"BI ID ab EI0 cd EI", "BI(0 - - -) ID(0 - - -) EI(1 _ - _) "},
      {"% a comment ) Tj\r(x) Tj", "Tj(1 (x) - (x)) "},
      {"-9223372036854775808 9223372036854775807 Td", "Td(2 -9.223372036854776e+18 9.223372036854776e+18 9.223372036854776e+18) "},
      {"9223372036854775808 Td", "failed: integer out of range: 9223372036854775808"},
      {"1 99999999999999999999 Td", "failed: integer out of range: 99999999999999999999"},
      {"[ -99999999999999999999 ] TJ", "failed: integer out of range: -99999999999999999999"},
  };
  // Read whole or a few bytes at a time, a content gives the same operators.
  for (const auto& [content, expected] : cases)
    for (std::size_t piece : {SIZE_MAX, std::size_t{1}, std::size_t{7}})
      EXPECT_EQ(trace(content, piece), expected) << content << " in pieces of " << piece;
  EXPECT_EQ(trace("a b c", 1, 2), "a(0 - - -) b(0 - - -) ");
}

}  // namespace
}  // namespace vey
