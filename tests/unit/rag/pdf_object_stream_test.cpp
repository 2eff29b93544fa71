#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "rag/pdf_object_stream.hpp"

namespace vey {
namespace {

// An object of an object stream: its number, its text, what follows it there.
struct stored_object {
  int number;
  std::string text;
  std::string after;
};

// The objects as the reader finds them in the rewritten data, by the header:
// each number with the text at its offset, up to the end of that line.
struct rewritten_objects {
  std::vector<std::pair<int, std::string>> objects;
  std::size_t size = 0;  // of the rewritten data
};

rewritten_objects rewrite(const std::string& header, const std::string& body, std::size_t count, std::size_t piece) {
  Pdf_object_stream::compactor objects(count, header.size());
  const std::string data = header + body;
  // What was settled stays as it was: it is charged as it settles.
  std::string settled;
  auto still_settled = [&] {
    EXPECT_EQ(objects.body().substr(0, settled.size()), settled);
    EXPECT_LE(objects.settled(), objects.body().size());
    settled = objects.body().substr(0, objects.settled());
  };
  for (std::size_t at = 0; at < data.size(); at += piece) {
    objects.feed(std::string_view(data).substr(at, piece));
    still_settled();
  }
  objects.finish();
  if (!objects.body().empty()) {
    still_settled();
    EXPECT_EQ(objects.settled(), objects.body().size());
  }
  rewritten_objects out;
  const std::string all = objects.header() + objects.body();
  out.size = all.size();
  std::size_t at = 0;
  for (std::size_t i = 0; i < count && at < objects.header().size(); ++i) {
    std::size_t end = all.find('\n', at);
    int number = 0;
    std::size_t offset = 0;
    EXPECT_EQ(std::sscanf(all.substr(at, end - at).c_str(), "%d %zu", &number, &offset), 2);
    std::size_t stop = std::min(all.find('\n', offset), all.size());
    out.objects.emplace_back(number, offset <= all.size() ? all.substr(offset, stop - offset) : "?");
    at = end + 1;
  }
  return out;
}

// The header and body of a stream holding `objects` in order.
std::pair<std::string, std::string> stream_of(const std::vector<stored_object>& objects) {
  std::string header, body;
  for (const auto& o : objects) {
    header += fmt::format("{} {} ", o.number, body.size());
    body += o.text + o.after;
  }
  return {header, body};
}

TEST(Pdf_object_stream, ObjectsKeepTheirTokensAndNothingAround) {
  struct row {
    std::string text, after;
    std::string kept;
  };
  const row rows[] = {
      {"<<  /Type /Page\n/Note (a  b (c) \\) d)\t/H <41 42\n43>  >>", "  ",
       "<< /Type /Page /Note (a  b (c) \\) d) /H <414243> >>"},
      {"[ 1  2.5 -3 /N#20x [ (s) ]<<>>]", "", "[ 1 2.5 -3 /N#20x [ (s) ]<<>>]"},
      {"% before\r  << /A 1 % inside ) ]\n >>", "\n% after\n", "<< /A 1 >>"},
      // What follows a complete object is not kept.
      {"<< /A 1 >>", " trailing ) ] >> (", "<< /A 1 >>"},
      {"/Name", " /Other", "/Name"},
      {"(a string)", "(another)", "(a string)"},
      {"true", " false", "true"},
      {"]", " x", "]"},
      // An integer begins a reference only if another integer and R follow.
      {"12 0 R", " 13 0 R", "12 0 R"},
      {"12", " 0 obj", "12"},
      {"12", " 0 (x)", "12"},
      {"12", " [1]", "12"},
      {"12", " 1.5 R", "12"},
      {"12.5", " 0 R", "12.5"},
      {"12", " " + std::string(40, '7') + " 0 R", "12"},
      // A string or container the next object's offset cuts is closed there.
      {"(open", "", "(open)"},
      {"[1 2", "", "[1 2]"},
      {"(open (nested \\", "", "(open (nested \\\\))"},
      {"<< /A [1 <41", "", "<< /A [1 <41>]>>"},
      {"[<< /A (x", "", "[<< /A (x)>>]"},
  };
  for (const auto& r : rows) {
    auto [header, body] = stream_of({{4, r.text, r.after}, {9, "<< /Z 2 >>", " "}});
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, header.size() + body.size()}) {
      auto out = rewrite(header, body, 2, piece);
      std::vector<std::pair<int, std::string>> expected = {{4, r.kept}, {9, "<< /Z 2 >>"}};
      EXPECT_EQ(out.objects, expected) << r.text << " in pieces of " << piece;
    }
  }
}

TEST(Pdf_object_stream, HeaderPairsKeepTheirOrderAndFindTheirObjects) {
  const std::string body = "<< /A 1 >>   junk   [2]     (three)   ";
  const std::size_t b = body.find("[2]"), c = body.find("(three)");
  struct row {
    const char* name;
    std::string header;
    std::size_t count;
    std::vector<std::pair<int, std::string>> objects;  // none: the header does not read
  };
  const row rows[] = {
      {"in order", fmt::format("1 0 2 {} 3 {}", b, c), 3, {{1, "<< /A 1 >>"}, {2, "[2]"}, {3, "(three)"}}},
      {"out of order, one offset twice", fmt::format("3 {} 1 0 5 {} 2 {}", c, b, b), 4,
       {{3, "(three)"}, {1, "<< /A 1 >>"}, {5, "[2]"}, {2, "[2]"}}},
      {"an offset past the end", "1 0 2 500", 2, {{1, "<< /A 1 >>"}, {2, ""}}},
      {"comments and line ends between pairs", fmt::format("1 0 % c\n2\r{}", b), 2, {{1, "<< /A 1 >>"}, {2, "[2]"}}},
      {"more pairs than objects", fmt::format("1 0 2 {} 3 {}", b, c), 2, {{1, "<< /A 1 >>"}, {2, "[2]"}}},
      {"fewer pairs than objects", fmt::format("1 0 2 {}", b), 3, {}},
      {"a word among the pairs", fmt::format("1 0 two {}", b), 2, {}},
      {"a number past an integer", "1 0 2 99999999999", 2, {}},
  };
  for (const auto& r : rows) {
    // The header padded to where the objects begin, as writers do.
    const std::string header = r.header + "      ";
    auto out = rewrite(header, body, r.count, 5);
    EXPECT_EQ(out.objects, r.objects) << r.name;
    if (r.objects.empty()) {
      EXPECT_EQ(out.size, 0u) << r.name;
    }
  }
}

// Padding costs nothing kept: what is kept is the objects' text.
TEST(Pdf_object_stream, PaddingIsNotKept) {
  const std::string spaces(1 << 20, ' ');
  for (const auto& objects : std::vector<std::vector<stored_object>>{
           {{1, "<< /A 1 >>", spaces}, {2, "[1" + spaces + "2]", spaces + "%" + spaces}},
           {{1, "<< /A <" + spaces + "41> >>", "x" + spaces}}}) {
    auto [header, body] = stream_of(objects);
    auto out = rewrite(header, body, objects.size(), 64 * 1024);
    EXPECT_LT(out.size, 100u);
  }
}

}  // namespace
}  // namespace vey
