#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "loader_fixture.hpp"
#include "pdf_allocations.hpp"
#include "pdf_fixture.hpp"
#include "rag/pdf_input.hpp"
#include "rag/pdf_object_cost.hpp"

#include <qpdf/QPDF.hh>

namespace vey {
namespace {

using namespace testing_rag;

std::string items(std::size_t n, const std::function<std::string(std::size_t)>& item) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += item(i);
  return out;
}

// What the reader builds for one object of a file, at its peak, beside what
// the object was charged, before the reader parsed it, through its input.
struct parse_cost {
  std::size_t charged = 0;
  std::size_t peak = 0;
};

parse_cost parse_object(const std::string& path) {
  std::int64_t charged = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto source = Pdf_input::of_file(fd, path, {}, [&](std::size_t charge, std::size_t credit) {
    charged += static_cast<std::int64_t>(charge) - static_cast<std::int64_t>(credit);
  });
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processInputSource(source);
  charged = 0;
  parse_cost cost;
  cost.peak = peak_allocated([&] {
    QPDFObjectHandle object = pdf.getObjectByID(3, 0);
    EXPECT_FALSE(object.isNull());
  });
  cost.charged = static_cast<std::size_t>(std::max<std::int64_t>(charged, 0));
  return cost;
}

// The reader builds 350 to 450 bytes for each value of an object's text,
// whatever its text, before the loader can look at the object: each is
// charged before the reader reads it, at least what the reader builds for
// it. Hostile shapes beside ordinary objects of pages, fonts and resources.
TEST_F(LoaderTest, PdfObjectsAreChargedWhatTheReaderBuildsForThem) {
  const std::size_t n = 20000;
  struct row {
    const char* name;
    std::string text;
    bool ordinary = false;
  };
  const row rows[] = {
      {"zeros", "[" + items(n, [](auto) { return "0 "; }) + "]"},
      {"reals", "[" + items(n, [](auto) { return "1.5 "; }) + "]"},
      {"empty names", "[" + items(n, [](auto) { return "/"; }) + "]"},
      {"empty strings", "[" + items(n, [](auto) { return "()"; }) + "]"},
      {"empty hex strings", "[" + items(n, [](auto) { return "<>"; }) + "]"},
      {"empty arrays", "[" + items(n, [](auto) { return "[]"; }) + "]"},
      {"arrays in arrays", "[" + items(n, [](auto) { return "[[]]"; }) + "]"},
      {"empty dictionaries", "[" + items(n, [](auto) { return "<<>>"; }) + "]"},
      {"dictionaries of one entry", "[" + items(n, [](auto) { return "<</a 0>>"; }) + "]"},
      {"a dictionary of many entries", "<<" + items(n, [](auto i) { return fmt::format("/k{} 0 ", i); }) + ">>"},
      {"long keys", "<<" + items(n, [](auto i) { return fmt::format("/KeyOfTwentyBytes{:06} 1 ", i); }) + ">>"},
      {"keywords", "[" + items(n, [](auto) { return "true null "; }) + "]"},
      {"references to one object", "[" + items(n, [](auto) { return "3 0 R "; }) + "]"},
      {"references to objects not in the file", "[" + items(n, [](auto i) { return fmt::format("{} 0 R ", 9 + i); }) + "]"},
      {"strings of 100 bytes", "[" + items(n / 10, [](auto) { return "(" + std::string(100, 'x') + ")"; }) + "]"},
      {"a string of 4 MiB", "(" + std::string(4 << 20, 'x') + ")"},
      {"a name of 4 MiB", "/" + std::string(4 << 20, 'x')},
      {"a hex string of 4 MiB", "<" + std::string(4 << 20, 'a') + ">"},
      {"escapes", "(" + items(n, [](auto) { return "\\101\\n"; }) + ")"},
      // Keywords of the file's structure where the reader reads values.
      {"a stream keyword among values", "[" + items(n / 5, [](auto) { return "stream 0 0 0 0 0 "; }) + "]"},
      {"values after comments", "[" + items(n / 5, [](auto) { return "% (\n0 0 0 0 0 "; }) + "]"},
      // Ordinary objects.
      {"a page", "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 "
                 "R /F2 6 0 R >> /XObject << /Im1 7 0 R >> /ProcSet [/PDF /Text /ImageC] >> /Annots [8 0 R 9 0 R] "
                 "/Group << /S /Transparency /CS /DeviceRGB >> /Tabs /S /StructParents 0 >>", true},
      {"a font", "<< /Type /Font /Subtype /TrueType /BaseFont /ABCDEF+LiberationSerif /FirstChar 32 /LastChar 255 "
                 "/Widths [" + items(224, [](auto i) { return fmt::format("{} ", 250 + i % 500); }) +
                 "] /FontDescriptor 9 0 R /Encoding /WinAnsiEncoding /ToUnicode 10 0 R >>", true},
      {"a page tree node", "<< /Type /Pages /Count 1000 /Kids [" +
                               items(1000, [](auto i) { return fmt::format("{} 0 R ", 9 + i); }) + "] >>", true},
      {"an encoding", "<< /Type /Encoding /BaseEncoding /WinAnsiEncoding /Differences [24 /breve /caron "
                      "/circumflex /dotaccent /hungarumlaut /ogonek /ring /tilde 39 /quotesingle 96 /grave] >>", true},
  };
  for (const auto& r : rows) {
    std::string path = write("object.pdf", pdf_of({"<< /Type /Catalog /Pages 2 0 R >>",
                                                   "<< /Type /Pages /Kids [] /Count 0 >>", r.text}));
    parse_cost cost = parse_object(path);
    EXPECT_GE(cost.charged, cost.peak) << r.name;
    // Ordinary objects are charged near what they cost, so that ordinary
    // files pass the rule the charges are held to.
    if (r.ordinary) {
      EXPECT_LE(cost.charged, 3 * cost.peak) << r.name;
    }
  }
}

// The reader may read a block that goes on from the last as going on with a
// token, or as the start of an object that begins right there: its values are
// charged either way, and so are values after text that only looks like a
// stream's start, in a comment or a string.
TEST(Pdf_object_cost, ValuesAreChargedWhereverTheReaderStarts) {
  const std::string zeros = items(50, [](auto) { return "0 "; });
  struct row {
    const char* name;
    std::vector<std::string> pieces;  // each going on from the one before
  };
  const row rows[] = {
      {"after a string the block before began", {"1 0 obj (abc", zeros}},
      {"after a stream's start", {"1 0 obj << /Length 0 >> stream\n", zeros}},
      {"after a name cut by the block's end", {"1 0 obj /Nam", zeros}},
      {"in the block of a stream's start written in a comment", {"1 0 obj % << >> stream\n" + zeros}},
      {"in the block of a stream's start written in a string", {"1 0 obj (\n<< >> stream\n) " + zeros}},
      {"after a hex string cut by a line's end", {"1 0 obj <41\n" + zeros}},
  };
  for (const auto& r : rows) {
    Pdf_object_cost::scanner scanner;
    std::int64_t net = 0;
    for (std::size_t i = 0; i < r.pieces.size(); ++i) {
      auto cost = scanner.feed(r.pieces[i], i > 0);
      net += static_cast<std::int64_t>(cost.charge) - static_cast<std::int64_t>(cost.credit);
    }
    EXPECT_GE(net, static_cast<std::int64_t>(50 * Pdf_object_cost::value_bytes)) << r.name;
  }
}

}  // namespace
}  // namespace vey
