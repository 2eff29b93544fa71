#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "loader_fixture.hpp"
#include "pdf_fixture.hpp"
#include "rag/pdf_content.hpp"
#include "rag/pdf_filters.hpp"
#include "rag/pdf_loader.hpp"

namespace vey {
namespace {

using namespace testing_rag;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// ---------------------------------------------------------------------------
// Encoders of the filters, written from the formats, for the fixtures

std::string hex_encode(std::string_view data) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); ++i) {
    out += fmt::format("{:02x}", static_cast<unsigned char>(data[i]));
    if (i % 32 == 31) out += '\n';
  }
  return out + ">";
}

std::string base85_encode(std::string_view data) {
  std::string out;
  for (std::size_t i = 0; i < data.size(); i += 4) {
    std::size_t n = std::min<std::size_t>(4, data.size() - i);
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = v << 8 | (k < n ? static_cast<unsigned char>(data[i + k]) : 0u);
    if (n == 4 && v == 0) {
      out += 'z';
      continue;
    }
    char group[5];
    for (int k = 4; k >= 0; --k, v /= 85) group[k] = static_cast<char>('!' + v % 85);
    out.append(group, n + 1);
  }
  return out + "~>";
}

// LZW as an encoder writes it: codes from 9 bits, widened one code sooner
// with early change, a clear code when the table fills.
std::string lzw_encode(std::string_view data, bool early) {
  std::string out;
  std::uint32_t bits = 0;
  int held = 0, width = 9;
  auto emit = [&](unsigned code) {
    bits = bits << width | code;
    for (held += width; held >= 8; held -= 8) out += static_cast<char>(bits >> (held - 8) & 0xFF);
    bits &= (1u << held) - 1;
  };
  std::map<std::string, unsigned> table;
  unsigned next = 258;
  auto reset = [&] {
    table.clear();
    for (int i = 0; i < 256; ++i) table[std::string(1, static_cast<char>(i))] = static_cast<unsigned>(i);
    next = 258;
    width = 9;
  };
  reset();
  emit(256);
  std::string w;
  for (char c : data) {
    if (table.contains(w + c)) {
      w += c;
      continue;
    }
    emit(table[w]);
    table[w + c] = next++;
    if (next + (early ? 1 : 0) > (1u << width) && width < 12) ++width;
    if (next == 4093) {
      emit(256);
      reset();
    }
    w = std::string(1, c);
  }
  if (!w.empty()) emit(table[w]);
  emit(257);
  if (held > 0) out += static_cast<char>(bits << (8 - held) & 0xFF);
  return out;
}

std::string run_length_encode(std::string_view data) {
  std::string out;
  for (std::size_t i = 0; i < data.size();) {
    std::size_t run = 1;
    while (i + run < data.size() && run < 128 && data[i + run] == data[i]) ++run;
    if (run >= 3) {
      out += static_cast<char>(257 - run);
      out += data[i];
      i += run;
      continue;
    }
    std::size_t n = std::min<std::size_t>(data.size() - i, 128);
    out += static_cast<char>(n - 1);
    out += data.substr(i, n);
    i += n;
  }
  return out + '\x80';
}

// Rows of `row` bytes, each after its PNG filter type, the types taken in
// turn (None, Sub, Up, Average, Paeth); a last partial row as it is.
std::string png_encode(std::string_view data, std::size_t row, std::size_t pixel) {
  std::string out, previous(row, '\0');
  for (std::size_t at = 0, r = 0; at < data.size(); at += row, ++r) {
    std::string cur(data.substr(at, row));
    std::size_t n = cur.size();
    cur.resize(row, '\0');
    int type = static_cast<int>(r % 5);
    out += static_cast<char>(type);
    for (std::size_t i = 0; i < n; ++i) {
      int left = i >= pixel ? static_cast<unsigned char>(cur[i - pixel]) : 0;
      int up = static_cast<unsigned char>(previous[i]);
      int corner = i >= pixel ? static_cast<unsigned char>(previous[i - pixel]) : 0;
      int p = left + up - corner, pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - corner);
      int add[5] = {0, left, up, (left + up) / 2, pa <= pb && pa <= pc ? left : pb <= pc ? up : corner};
      out += static_cast<char>(static_cast<unsigned char>(cur[i]) - add[type]);
    }
    previous = cur;
  }
  return out;
}

// TIFF predictor 2 over bytes: each byte less the same component of the
// pixel before it.
std::string tiff_encode(std::string_view data, std::size_t row, std::size_t colors) {
  std::string out(data);
  for (std::size_t at = 0; at < data.size(); at += row)
    for (std::size_t i = std::min(at + row, data.size()); i-- > at + colors;)
      out[i] = static_cast<char>(static_cast<unsigned char>(data[i]) - static_cast<unsigned char>(data[i - colors]));
  return out;
}

const std::string kHelvetica = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

// A stream with the given dictionary entries over `data`.
std::string stream_with(const std::string& entries, const std::string& data) {
  return fmt::format("<< /Length {} {} >>\nstream\n{}\nendstream", data.size(), entries, data);
}

std::string repeated(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---------------------------------------------------------------------------

// Every filter the reader decodes is ours: each must decode what an encoder
// of its format writes.
TEST_F(LoaderTest, PdfStreamFiltersDecodeWhatTheirEncodersWrite) {
  // Zero bytes are white space in content: they give ASCII85 its "z".
  const std::string content = "BT /F1 1 Tf" + std::string(8, '\0') + repeated("(Hello) Tj ", 300) + "ET";
  struct row {
    const char* name;
    std::string entries;
    std::string data;
  };
  const row rows[] = {
      {"ASCIIHex", "/Filter /ASCIIHexDecode", hex_encode(content)},
      {"ASCIIHex abbreviated", "/Filter /AHx", hex_encode(content)},
      {"ASCII85", "/Filter /ASCII85Decode", base85_encode(content)},
      {"LZW with early change", "/Filter /LZWDecode", lzw_encode(content, true)},
      {"LZW without", "/Filter /LZWDecode /DecodeParms << /EarlyChange 0 >>", lzw_encode(content, false)},
      {"RunLength", "/Filter /RunLengthDecode", run_length_encode(content)},
      {"Flate", "/Filter /FlateDecode", flate(content)},
      {"Flate with PNG rows", "/Filter /FlateDecode /DecodeParms << /Predictor 15 /Columns 7 /Colors 3 >>",
       flate(png_encode(content, 21, 3))},
      {"Flate with 16-bit PNG rows",
       "/Filter /FlateDecode /DecodeParms << /Predictor 11 /Columns 5 /Colors 2 /BitsPerComponent 16 >>",
       flate(png_encode(content, 20, 4))},
      {"Flate with TIFF rows", "/Filter /FlateDecode /DecodeParms << /Predictor 2 /Columns 5 /Colors 3 >>",
       flate(tiff_encode(content, 15, 3))},
      {"LZW with PNG rows", "/Filter /LZWDecode /DecodeParms << /Predictor 10 /Columns 64 >>",
       lzw_encode(png_encode(content, 64, 1), true)},
      {"ASCII85 over Flate", "/Filter [/ASCII85Decode /FlateDecode]", base85_encode(flate(content))},
      {"ASCIIHex over RunLength", "/Filter [/AHx /RL]", hex_encode(run_length_encode(content))},
  };
  for (const auto& r : rows) {
    write("filters.pdf", pdf_of_pages({"/Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >>"},
                                      {stream_with(r.entries, r.data), kHelvetica}));
    auto docs = load(&Pdf_loader::make, "filters.pdf");
    ASSERT_EQ(docs.size(), 1u) << r.name;
    EXPECT_EQ(docs[0].content, repeated("Hello", 300)) << r.name;
  }
}

// Only what the last filter produced was counted, or nothing: `Flate,
// Flate, ASCIIHex` over 4 GiB of spaces decoded for 23 s from 7 KB. Every
// stage's output counts, once; raw data read from the file do not.
TEST_F(LoaderTest, PdfDecodingCountsEveryStageOfEveryStream) {
  const std::string content = "BT /F1 1 Tf (counted) Tj ET";
  const std::string hex = hex_encode(content);
  const std::string map = "begincodespacerange <00> <FF> endcodespacerange beginbfchar <63> <0043> endbfchar";
  write("stages.pdf",
        pdf_of_pages({"/Contents 5 0 R /Resources << /Font << /F1 7 0 R >> >>", "/Contents 6 0 R"},
                     {stream_with("/Filter [/FlateDecode /ASCIIHexDecode]", flate(hex)), stream(content),
                      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 8 0 R >>",
                      stream_with("/Filter /FlateDecode", flate(map))}));
  std::uint64_t before = Pdf_filters::bytes_decoded_for_tests();
  auto docs = load(&Pdf_loader::make, "stages.pdf");
  EXPECT_EQ(Pdf_filters::bytes_decoded_for_tests() - before, hex.size() + content.size() + map.size());
  ASSERT_EQ(docs.size(), 2u);
  EXPECT_EQ(docs[0].content, "Counted");
}

// Nothing bounded a file: pages, fonts and filter stages, each within its own
// limit, decoded gigabytes from a few kilobytes. A fixed bound then refused
// long documents whole. A file may decode 512 MiB and 64 bytes more per byte
// it holds, whatever decoded it: six streams of 90 MiB compressed twice (a
// few kilobytes) pass it, and load from a file two mebibytes larger.
TEST_F(LoaderTest, PdfFileDecodingIsBoundedByTheFilesSize) {
  const std::string inner = spaces_zlib(90 * kMiB / 258);
  const std::size_t stream_bytes = inner.size() + 1 + 258 * (90 * kMiB / 258);  // both stages
  const std::string spaces = flate_stream(flate(inner), 2);
  // Pages 1 to 5 show 90 MiB of spaces each (objects 9 to 13); page 6 the
  // content `last` (object 14) in the font of object 15; then a map (16) and
  // an unused stream of `padding` bytes.
  auto file = [&](const std::string& last, const std::string& font, std::size_t padding = 0) {
    std::vector<std::string> pages;
    for (int i = 0; i < 6; ++i) pages.push_back(fmt::format("/Contents {} 0 R /Resources << /Font << /F1 15 0 R >> >>", 9 + i));
    const std::string unused = stream(std::string(padding, 'p'));
    return pdf_of_pages(pages, {spaces, spaces, spaces, spaces, spaces, last, font, spaces, unused});
  };
  const std::string plain = stream("BT /F1 1 Tf (x) Tj ET");
  const std::string mapped = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 16 0 R >>";
  const std::string hidden =
      stream_with("/Filter [/FlateDecode /FlateDecode /ASCIIHexDecode]", flate(inner));  // decodes to nothing
  struct row {
    const char* name;
    std::string pdf;
    std::size_t pages;  // 0: refused
  };
  const row rows[] = {
      {"a sixth page", file(spaces, kHelvetica), 0},
      {"a font's map", file(plain, mapped), 0},
      {"a stream hiding it before its last filter", file(hidden, kHelvetica), 0},
      {"a sixth page in a larger file", file(spaces, kHelvetica, 2 * kMiB), 6},
  };
  for (const auto& r : rows) {
    write("budget.pdf", r.pdf);
    const std::size_t limit = 512 * kMiB + 64 * r.pdf.size();
    std::uint64_t before = Pdf_filters::bytes_decoded_for_tests();
    auto docs = load(&Pdf_loader::make, "budget.pdf");
    std::uint64_t decoded = Pdf_filters::bytes_decoded_for_tests() - before;
    EXPECT_EQ(docs.size(), r.pages) << r.name;
    if (r.pages > 0) {
      EXPECT_EQ(decoded, 6 * stream_bytes) << r.name;  // every stage's bytes, once
      continue;
    }
    EXPECT_LE(decoded, limit + 2 * 64 * 1024) << r.name;  // a piece more at most, per stage
    EXPECT_TRUE(logged(Log::Level::Error, fmt::format("Pdf_loader: extraction failed for budget.pdf: its streams "
                                                      "decode to more than {} bytes",
                                                      limit)))
        << r.name;
  }
}

// Each stage of a chain calls the next as it decodes and finishes: 300,000
// ASCIIHex filters overflowed the stack of the thread that loaded them, the
// 100,000 of this test that of the thread sanitizer's build. A chain past
// the limit is refused before a stage is built, and costs little: its page
// is empty, the others load.
TEST_F(LoaderTest, PdfChainsOfFiltersPastTheLimitLoseOnlyTheirStream) {
  const std::string text = "BT /F1 1 Tf (chained) Tj ET";
  // `text` through `n` Flate filters, or empty data through `n` of `filter`.
  auto chain = [&](const char* filter, std::size_t n) {
    std::string data = text;
    if (std::string_view(filter) == "/Fl")
      for (std::size_t i = 0; i < n; ++i) data = flate(data);
    else
      data = "";
    return stream_with("/Filter [" + repeated(std::string(filter) + " ", n) + "]", data);
  };
  struct row {
    const char* filter;
    std::size_t filters;
    bool decodes;
  };
  const row rows[] = {
      {"/Fl", Pdf_filters::max_filters, true},       {"/Fl", Pdf_filters::max_filters + 1, false},
      {"/AHx", Pdf_filters::max_filters + 1, false}, {"/RL", 1000, false},
      {"/LZW", 1000, false},                         {"/A85", 1000, false},
  };
  for (const auto& r : rows) {
    write("chain.pdf", pdf_of_pages({"/Contents 5 0 R /Resources << /Font << /F1 7 0 R >> >>",
                                     "/Contents 6 0 R /Resources << /Font << /F1 7 0 R >> >>"},
                                    {chain(r.filter, r.filters), stream("BT /F1 1 Tf (after) Tj ET"), kHelvetica}));
    auto docs = load(&Pdf_loader::make, "chain.pdf");
    ASSERT_EQ(docs.size(), 2u) << r.filter << r.filters;
    EXPECT_EQ(docs[0].content, r.decodes ? "chained" : "") << r.filter << r.filters;
    EXPECT_EQ(docs[1].content, "after") << r.filter << r.filters;
    EXPECT_EQ(logged(Log::Level::Warning, "Pdf_loader: operator parse failed: stream with more than 32 filters"),
              !r.decodes)
        << r.filter << r.filters;
  }
}

// A row of 16,777,216 pixels of four 16-bit components took 292 MB of row
// buffers; 67,108,864 made the reader refuse its own decoder, which failed
// the whole file. A row past 1 MiB makes its stream undecodable: the page
// (or the font) is lost, the others load.
TEST_F(LoaderTest, PdfPredictorRowsPastAMebibyteLoseOnlyTheirStream) {
  const std::string content = "BT /F1 1 Tf (two) Tj ET";
  struct row {
    std::string parms;
    bool decodes;
  };
  const row rows[] = {
      {"/Predictor 12 /Columns 349525 /Colors 3", true},  // 1,048,575 bytes
      {"/Predictor 2 /Columns 1048576", true},
      {"/Predictor 12 /Columns 349526 /Colors 3", false},
      {"/Predictor 12 /Columns 16777216 /Colors 4 /BitsPerComponent 16", false},
      {"/Predictor 12 /Columns 67108864 /Colors 4 /BitsPerComponent 16", false},
      {"/Predictor 2 /Columns 67108864 /Colors 4 /BitsPerComponent 16", false},
  };
  for (const auto& r : rows) {
    // One row cut short: the rest of it decodes to white space.
    std::string data = r.parms.starts_with("/Predictor 12") ? std::string(1, '\0') + content
                                                            : tiff_encode(content + " ", content.size() + 1, 1);
    std::string predicted = stream_with("/Filter /FlateDecode /DecodeParms << " + r.parms + " >>", flate(data));
    write("rows.pdf", pdf_of_pages({"/Contents 6 0 R /Resources << /Font << /F1 8 0 R >> >>",
                                    "/Contents 7 0 R /Resources << /Font << /F1 8 0 R >> >>",
                                    "/Contents 6 0 R /Resources << /Font << /F1 9 0 R >> >>"},
                                   {stream(content), predicted, kHelvetica,
                                    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 10 0 R >>",
                                    predicted}));
    auto docs = load(&Pdf_loader::make, "rows.pdf");
    ASSERT_EQ(docs.size(), 3u) << r.parms;
    EXPECT_EQ(docs[0].content, "two");
    EXPECT_EQ(docs[1].content, r.decodes ? "two" : "") << r.parms;
    if (!r.decodes) {
      EXPECT_TRUE(logged(Log::Level::Warning, "Pdf_loader: operator parse failed: predictor row longer than "
                                              "1048576 bytes"))
          << r.parms;
      // The map does not decode: the font fails, its text is dropped.
      EXPECT_TRUE(logged(Log::Level::Warning, "Pdf_loader: font extractor failed for /F1: ToUnicode stream object "
                                              "10 0: predictor row longer than 1048576 bytes"))
          << r.parms;
      EXPECT_EQ(docs[2].content, "");
    }
  }
}

// The reader decodes its object streams itself, whole: 3 GB of one took 84 s
// and 6 GB from 7.5 KB. Those stages are ours and counted too: the stream
// stops at 100 MiB, and the file, which cannot be read then, is refused for
// that limit. (Cross-reference streams: PdfCrossReferenceHoldsWhatTheFileHolds.)
TEST_F(LoaderTest, PdfReadersOwnStreamsAreBoundedToo) {
  // Three pages in an object stream that goes on with 400 MiB of zeros.
  const std::string catalog = "<< /Type /Catalog /Pages 2 0 R >>\n", root = "<< /Type /Pages /Kids [3 0 R] >>\n";
  const std::string objects = catalog + root + "<< /Type /Page >>\n";
  const std::string header = fmt::format("1 0 2 {} 3 {}\n", catalog.size(), catalog.size() + root.size());
  std::string data = flate(repeat_zlib(header + objects, 0, 400 * kMiB / 258));
  std::string out = "%PDF-1.5\n";
  std::size_t at = out.size();
  out += fmt::format("4 0 obj\n<< /Type /ObjStm /N 3 /First {} /Length {} /Filter [/FlateDecode /FlateDecode] >>\n"
                     "stream\n{}\nendstream\nendobj\n",
                     header.size(), data.size(), data);
  std::string table = xref_entry(0, 0, 0xFFFF) + xref_entry(2, 4, 0) + xref_entry(2, 4, 1) + xref_entry(2, 4, 2) +
                      xref_entry(1, at, 0);
  std::size_t xref = out.size();
  table += xref_entry(1, xref, 0);
  out += fmt::format("5 0 obj\n<< /Type /XRef /Size 6 /W [1 4 2] /Root 1 0 R /Length {} >>\nstream\n{}\nendstream\n"
                     "endobj\nstartxref\n{}\n%%EOF\n",
                     table.size(), table, xref);
  write("objects.pdf", out);
  std::uint64_t before = Pdf_filters::bytes_decoded_for_tests();
  EXPECT_TRUE(load(&Pdf_loader::make, "objects.pdf").empty());
  EXPECT_LE(Pdf_filters::bytes_decoded_for_tests() - before, 3 * 100 * kMiB);
  bool named = false;
  for (const auto& line : lines(Log::Level::Error))
    named = named || (line.starts_with("Pdf_loader: extraction failed for objects.pdf: ") &&
                      line.ends_with(": a stream decodes to more than 104857600 bytes"));
  EXPECT_TRUE(named);
}

// A TJ array of 99 MiB of empty strings kept each as a string of its own:
// 2.1 GB. An array keeps its strings' bytes and a length each, and nothing
// for an empty one.
TEST(Pdf_content, ArrayOperandsKeepOnlyTheirStringsBytes) {
  struct row {
    std::string element;
    std::size_t kept;  // bytes kept per element
  };
  const row rows[] = {{"()", 0}, {"(a)", 2}, {"<6162>", 3}, {"0 ", 0}};
  for (const auto& r : rows) {
    std::string content = "[" + repeated(r.element, 1000000) + "] TJ";
    std::size_t kept = 0;
    auto read = Pdf_content::read(content, [&](const Pdf_content::operation& op) {
      kept = op.last ? op.last->strings.size() : 0;
      return true;
    });
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(kept, r.kept * 1000000) << r.element;
  }
}

}  // namespace
}  // namespace vey
