// PDF files made by tests: objects, streams, compressed data, and bounds on
// the time and memory a load takes.
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

// The PDF reader's stream filters compress the tests' fixtures.
#define POINTERHOLDER_TRANSITION 4
#include <gtest/gtest.h>
#include <qpdf/Pl_Flate.hh>
#include <qpdf/Pl_String.hh>

#include "unit/cost_bounds.hpp"

namespace vey::testing_rag {

// A PDF file from its objects (numbered from 1; the first is the catalog),
// with a correct cross-reference table.
inline std::string pdf_of(const std::vector<std::string>& objects) {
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

inline std::string stream(const std::string& data) {
  return fmt::format("<< /Length {} >>\nstream\n{}\nendstream", data.size(), data);
}

// `data` compressed with Flate.
inline std::string flate(std::string_view data) {
  std::string out;
  Pl_String sink("sink", nullptr, out);
  Pl_Flate deflate("deflate", &sink, Pl_Flate::a_deflate);
  deflate.write(reinterpret_cast<const unsigned char*>(data.data()), data.size());
  deflate.finish();
  return out;
}

// A stream of `encoded` data that decodes through `flates` Flate filters.
inline std::string flate_stream(const std::string& encoded, int flates = 1) {
  std::string filters;
  for (int i = 0; i < flates; ++i) filters += " /FlateDecode";
  return fmt::format("<< /Length {} /Filter [{}] >>\nstream\n{}\nendstream", encoded.size(), filters, encoded);
}

// A zlib stream of `prefix`, then 1 + 258 * `matches` times `byte`, written
// without compressing them: one fixed-Huffman block of the literals, then
// matches of 258 bytes at distance 1.
inline std::string repeat_zlib(std::string_view prefix, unsigned char byte, std::size_t matches) {
  std::string out = "\x78\x01";
  std::uint64_t bits = 0;
  int used = 0;
  auto put = [&](std::uint32_t value, int count) {  // least significant bit first
    bits |= std::uint64_t{value} << used;
    for (used += count; used >= 8; used -= 8, bits >>= 8) out += static_cast<char>(bits & 0xFF);
  };
  auto huffman = [](std::uint32_t code, int count) {  // sent most significant bit first
    std::uint32_t reversed = 0;
    for (int i = 0; i < count; ++i) reversed |= (code >> i & 1) << (count - 1 - i);
    return reversed;
  };
  auto literal = [&](unsigned char c) {
    if (c < 144) put(huffman(0x30 + c, 8), 8);
    else put(huffman(0x190 + c - 144, 9), 9);
  };
  put(1, 1);  // the last block,
  put(1, 2);  // with the fixed codes:
  std::uint64_t a = 1, b = 0;  // Adler-32 of what is written
  for (unsigned char c : prefix) {
    literal(c);
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  literal(byte);
  const std::uint32_t match = huffman(0xC5, 8) | huffman(0, 5) << 8;  // length 258, distance 1
  for (std::size_t i = 0; i < matches; ++i) put(match, 13);
  put(huffman(0, 7), 7);  // end of block
  put(0, 7);
  // n bytes of value v after (a, b): a grows by v each, b by the a after each.
  std::uint64_t n = 1 + 258 * matches;
  std::uint64_t half = (n % 2 ? n : n / 2) % 65521, other = (n % 2 ? (n + 1) / 2 : n + 1) % 65521;
  b = (b + n % 65521 * a + byte * (half * other % 65521)) % 65521;
  a = (a + byte * (n % 65521)) % 65521;
  for (std::uint64_t v : {b >> 8, b, a >> 8, a}) out += static_cast<char>(v & 0xFF);
  return out;
}

// A zlib stream of 1 + 258 * `matches` spaces.
inline std::string spaces_zlib(std::size_t matches) { return repeat_zlib("", ' ', matches); }

// A PDF of pages (each gets /Type /Page and its parent, then the given
// entries) and other objects, these numbered from pages.size() + 3 on.
inline std::string pdf_of_pages(const std::vector<std::string>& pages, const std::vector<std::string>& objects) {
  std::vector<std::string> all = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
  std::string kids;
  for (std::size_t i = 0; i < pages.size(); ++i) {
    kids += fmt::format("{} 0 R ", i + 3);
    all.push_back("<< /Type /Page /Parent 2 0 R " + pages[i] + " >>");
  }
  all[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
  all.insert(all.end(), objects.begin(), objects.end());
  return pdf_of(all);
}

// An entry of a cross-reference stream of widths 1, 4 and 2.
inline std::string xref_entry(int type, std::size_t a, std::size_t b) {
  std::string e(1, static_cast<char>(type));
  for (int shift = 24; shift >= 0; shift -= 8) e += static_cast<char>(a >> shift & 0xFF);
  return e + static_cast<char>(b >> 8 & 0xFF) + static_cast<char>(b & 0xFF);
}

// Objects of a file kept in an object stream: their numbers, the text
// written after each of them there (white space, comments, anything), and
// spaces ending the stream.
struct packed_objects {
  std::vector<int> numbers;
  std::string after;
  std::size_t spaces = 0;
};

// A PDF 1.5 of `objects` (numbered from 1; the first is the catalog) found
// through a cross-reference stream, those of `packed` in object streams of
// their own (numbered after the objects), each compressed with Flate, twice
// when spaces end it.
inline std::string pdf_with_object_streams(const std::vector<std::string>& objects,
                                           const std::vector<packed_objects>& packed) {
  const std::size_t streams = objects.size() + 1, xref = streams + packed.size();
  std::string out = "%PDF-1.5\n";
  auto entry = xref_entry;
  std::vector<std::string> entries(xref + 1, entry(0, 0, 65535));
  auto put = [&](std::size_t number, const std::string& body) {
    entries[number] = entry(1, out.size(), 0);
    out += fmt::format("{} 0 obj\n{}\nendobj\n", number, body);
  };
  std::vector<bool> in_stream(objects.size() + 1, false);
  for (const auto& p : packed)
    for (int n : p.numbers) in_stream[static_cast<std::size_t>(n)] = true;
  for (std::size_t n = 1; n <= objects.size(); ++n)
    if (!in_stream[n]) put(n, objects[n - 1]);
  for (std::size_t s = 0; s < packed.size(); ++s) {
    std::string header, body;
    for (std::size_t i = 0; i < packed[s].numbers.size(); ++i) {
      int n = packed[s].numbers[i];
      header += fmt::format("{} {} ", n, body.size());
      body += objects[static_cast<std::size_t>(n) - 1] + packed[s].after;
      entries[static_cast<std::size_t>(n)] = entry(2, streams + s, i);
    }
    std::size_t spaces = packed[s].spaces;
    std::string data = spaces == 0 ? flate(header + body) : flate(repeat_zlib(header + body, ' ', (spaces - 1) / 258));
    put(streams + s, fmt::format("<< /Type /ObjStm /N {} /First {} /Length {} /Filter [/FlateDecode{}] >>\nstream\n{}"
                                 "\nendstream",
                                 packed[s].numbers.size(), header.size(), data.size(),
                                 spaces == 0 ? "" : " /FlateDecode", data));
  }
  std::size_t at = out.size();
  entries[xref] = entry(1, at, 0);
  std::string table;
  for (const auto& e : entries) table += e;
  out += fmt::format("{} 0 obj\n<< /Type /XRef /Size {} /W [1 4 2] /Root 1 0 R /Length {} >>\nstream\n{}\nendstream\n"
                     "endobj\nstartxref\n{}\n%%EOF\n",
                     xref, xref + 1, table.size(), table, at);
  return out;
}

// A cross-reference stream written before the last one: the keys of its
// dictionary besides /Type, /Prev and /Length (its /W, /Index, /Filter), and
// its data as written.
struct xref_section {
  std::string keys;
  std::string data;
};

// A PDF 1.5 of one page that shows "hello", its objects listed by a
// cross-reference stream that reaches `sections`, written before it, by
// /Prev one after the other.
inline std::string pdf_with_xref_sections(const std::vector<xref_section>& sections) {
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>",
      stream("BT /F1 1 Tf (hello) Tj ET"), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string out = "%PDF-1.5\n", table = xref_entry(0, 0, 65535);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    table += xref_entry(1, out.size(), 0);
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  std::string prev;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    std::size_t at = out.size();
    out += fmt::format("{} 0 obj\n<< /Type /XRef {}{} /Length {} >>\nstream\n", 100 + i, sections[i].keys, prev,
                       sections[i].data.size());
    out += sections[i].data + "\nendstream\nendobj\n";
    prev = fmt::format(" /Prev {}", at);
  }
  std::size_t at = out.size();
  table += xref_entry(1, at, 0);
  out += fmt::format("6 0 obj\n<< /Type /XRef /Size 7 /W [1 4 2] /Root 1 0 R{} /Length {} >>\nstream\n{}\nendstream\n"
                     "endobj\nstartxref\n{}\n%%EOF\n",
                     prev, table.size(), table, at);
  return out;
}

// A line of this process's status, in MiB.
inline long status_mib(std::string_view key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::stol(line.substr(key.size())) / 1024;
  return 0;
}

// How far `run` raises this process's resident memory at its peak, in MiB:
// the peak is first brought down to what the process holds now.
template <class Run>
long peak_mib_added(Run run) {
  std::ofstream("/proc/self/clear_refs") << "5";
  long before = status_mib("VmRSS:");
  run();
  return status_mib("VmHWM:") - before;
}

// The address sanitizer keeps what is freed for a while: what a test frees
// shows in its peak there.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kKeepsFreedMemory = true;
#else
inline constexpr bool kKeepsFreedMemory = false;
#endif

// What `run` gives, checked to take less than `seconds` of this thread's
// processor time and to raise the peak memory by less than `mib`.
template <class Run>
auto within(double seconds, long mib, Run run) {
  double started = test::thread_seconds();
  decltype(run()) result;
  EXPECT_LT(peak_mib_added([&] { result = run(); }), test::scaled(static_cast<double>(mib)));
  EXPECT_LT(test::thread_seconds() - started, test::scaled(seconds));
  return result;
}

}  // namespace vey::testing_rag
