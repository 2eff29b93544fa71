#include <fcntl.h>
#include <gtest/gtest.h>

#include <vector>

#include <fmt/format.h>

#include "loader_fixture.hpp"
#include "pdf_allocations.hpp"
#include "pdf_fixture.hpp"
#include "rag/pdf_filters.hpp"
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

// What the reader builds for the objects of an object stream, which it
// parses all at once when one of them is first used (at its peak, what it
// keeps of them once parsed, what it allocated in all), beside the most they
// were charged at once as the stream decoded and what stays charged.
struct stream_cost {
  std::size_t most = 0, charged = 0;
  allocations built;
};

stream_cost parse_object_stream(const std::string& path, int stream) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  auto source = Pdf_input::of_file(fd, path);
  Pdf_filters::budget budget(SIZE_MAX / 4, SIZE_MAX / 4);
  Pdf_filters::scope counted(budget);
  QPDF pdf;
  pdf.setSuppressWarnings(true);
  pdf.processInputSource(source);
  EXPECT_TRUE(Pdf_filters::compact_object_stream(pdf.getObjectByID(stream, 0)));
  stream_cost cost;
  cost.built = count_allocations([&] { pdf.getObjectByID(3, 0).getTypeCode(); });  // parsed when used
  const auto& charged = budget.objects(Pdf_filters::budget::parsed::Object_streams);
  cost.most = charged.most;
  cost.charged = charged.count;
  return cost;
}

// Objects of an object stream are charged as its data decode: one long array
// or dictionary what the reader takes at the peak of parsing it, many small
// objects what it keeps of each once parsed. Hostile shapes beside ordinary
// objects of tagged documents.
TEST_F(LoaderTest, PdfObjectStreamsAreChargedWhatTheReaderBuildsForThem) {
  const std::size_t n = 20000, small = 2000;
  auto many = [](std::size_t count, const std::function<std::string(std::size_t)>& object) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(object(i));
    return out;
  };
  struct row {
    const char* name;
    std::vector<std::string> objects;  // numbered from 3, all in the stream
    bool ordinary = false;
  };
  const row rows[] = {
      {"empty strings", {"[" + items(n, [](auto) { return "() "; }) + "]"}},
      {"empty names", {"[" + items(n, [](auto) { return "/a "; }) + "]"}},
      {"zeros", {"[" + items(n, [](auto) { return "0 "; }) + "]"}},
      {"arrays in arrays", {"[" + items(n, [](auto) { return "[[]]"; }) + "]"}},
      {"empty dictionaries", {"[" + items(n, [](auto) { return "<<>>"; }) + "]"}},
      {"distinct keys", {"<<" + items(n, [](auto i) { return fmt::format("/k{} 0 ", i); }) + ">>"}},
      {"references to objects not in the file",
       {"[" + items(n, [](auto i) { return fmt::format("{} 0 R ", 9 + i); }) + "]"}},
      {"keywords", {"[" + items(n, [](auto) { return "true null obj stream endobj "; }) + "]"}},
      {"a name of 4 MiB", {"/" + std::string(4 << 20, 'x')}},
      {"a string of 4 MiB with line ends", {"(" + items(1 << 18, [](auto) { return "abcdefghijklmno\n"; }) + ")"}},
      {"many zeros", many(small, [](auto) { return "0"; })},
      // The reader parses each object from its offset until it is complete:
      // through every object after a cut one, for each of them.
      {"arrays that the next object's offset cuts", [&] {
         auto cut = many(200, [](auto) { return "[" + items(1000, [](auto) { return "0 "; }); });
         cut.push_back(std::string(200, ']'));
         return cut;
       }()},
      {"many dictionaries of one entry", many(small, [](auto i) { return fmt::format("<< /k{} {} >>", i, i); })},
      {"many references", many(small, [](auto i) { return fmt::format("{} 0 R", 3 + i); })},
      {"paragraphs of a tagged document",
       many(small, [](auto i) {
         return fmt::format("<< /Type /StructElem /S /P /P 4 0 R /Pg 5 0 R /K [{} {} {}] /Lang (en-GB) >>", i, i + 1,
                            i + 2);
       }),
       true},
      {"table cells of a tagged document",
       many(small, [](auto i) {
         return fmt::format("<< /Type /StructElem /S /TD /P {} 0 R /Pg 5 0 R /K {} >>", 3 + i / 6, i);
       }),
       true},
      {"links", many(small, [](auto i) {
         return fmt::format("<< /Type /Annot /Subtype /Link /Rect [72 {} 300 {}] /BS << /W 0 >> /F 4 /A << /Type "
                            "/Action /S /URI /URI (https://example.com/reports/{}) >> /StructParent {} >>",
                            i % 700, i % 700 + 12, i, i);
       }),
       true},
  };
  for (const auto& r : rows) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"};
    packed_objects packed;
    for (const auto& o : r.objects) {
      objects.push_back(o);
      packed.numbers.push_back(static_cast<int>(objects.size()));
    }
    std::string path = write("objects.pdf", pdf_with_object_streams(objects, {packed}));
    stream_cost cost = parse_object_stream(path, static_cast<int>(objects.size()) + 1);
    EXPECT_GE(cost.most, cost.built.peak) << r.name;
    EXPECT_GE(cost.charged, cost.built.kept) << r.name;
    EXPECT_LE(cost.built.total, 4 * cost.most) << r.name;
    if (r.ordinary) {
      EXPECT_LE(cost.most, 3 * cost.built.peak) << r.name;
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
