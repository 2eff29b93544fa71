#include <gtest/gtest.h>
#include <sys/stat.h>


#include "loader_fixture.hpp"
#include "rag/csv_loader.hpp"
#include "rag/csv_reader.hpp"
#include "rag/html_loader.hpp"
#include "rag/markdown_loader.hpp"
#include "rag/text_loader.hpp"
#include "unit/cost_bounds.hpp"

namespace vey {
namespace {

using namespace testing_rag;
using records = std::vector<Csv_reader::record>;

TEST_F(LoaderTest, TextKeepsBytesAndSetsFileKeys) {
  std::string bytes("a\r\nb\xff\0z", 7);
  write("notes/a.txt", bytes);
  write("empty.txt", "");
  auto docs = load(&Text_loader::make, "notes/a.txt");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].content, bytes);
  EXPECT_EQ(docs[0].source, "notes/a.txt");
  EXPECT_EQ(docs[0].metadata.to_json().dump(),
            R"({"file_path":")" + root_ + R"(/notes/a.txt","file_name":"a.txt","file_size":7,"file_type":"text/plain"})");
  auto empty = load(&Text_loader::make, root_ + "/empty.txt");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].content, "");
  EXPECT_EQ(empty[0].metadata.find("file_size")->as_int(), 0);
  EXPECT_EQ(empty[0].source, root_ + "/empty.txt");
}

TEST_F(LoaderTest, TextRefusesAndFailsLikeTheSystem) {
  write("a.txt", "x");
  EXPECT_EQ(Document::load_error_to_string(Text_loader::make(ws_, "sub/../a.txt").error()),
            "Workspace rejected: invalid input: path contains ..");
  EXPECT_EQ(Document::load_error_to_string(Text_loader::make(ws_, "/etc/passwd").error()),
            "Workspace rejected: invalid input: absolute path not under any workspace root");
  // Each load reads anew; a file gone between make and load fails the load.
  auto loader = Text_loader::make(ws_, "a.txt");
  ASSERT_TRUE(loader.has_value());
  write("a.txt", "changed");
  EXPECT_EQ(loader->load()->at(0).content, "changed");
  fs::remove(root_ + "/a.txt");
  EXPECT_FALSE(loader->load().has_value());
  // A FIFO named like a text file fails at once instead of waiting for a writer.
  ASSERT_EQ(::mkfifo((root_ + "/pipe.txt").c_str(), 0600), 0);
  auto pipe = Text_loader::make(ws_, "pipe.txt");
  ASSERT_TRUE(pipe.has_value());
  auto r = pipe->load();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), root_ + "/pipe.txt: not a regular file");
}

// Files were read whole whatever their size: a 1 GiB text file ended in a
// failed allocation after 47 s at 6 GB. Past the limit a file is refused by
// its size alone: reading the sparse terabyte here would fail otherwise. The
// refusal names the file as it was asked for (it named the canonical path).
TEST_F(LoaderTest, RegressionOversizedFilesAreRefusedBeforeReading) {
  struct Case {
    std::string name;
    Document::maker make;
  };
  const Case cases[] = {
      {"big.txt", &Text_loader::make}, {"big.md", &Markdown_loader::make}, {"big.html", &Html_loader::make}};
  for (const auto& c : cases) {
    fs::resize_file(write(c.name, ""), std::uintmax_t{1} << 40);
    auto docs = c.make(ws_, c.name)->load();
    ASSERT_FALSE(docs.has_value()) << c.name;
    EXPECT_EQ(docs.error(), c.name + ": file of 1099511627776 bytes is larger than the 104857600-byte limit");
  }
  // A file of the limit's size still loads.
  fs::resize_file(write("limit.txt", ""), Document::max_decoded_bytes);
  auto docs = load(&Text_loader::make, "limit.txt");
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0].content.size(), Document::max_decoded_bytes);
}

TEST(Csv_reader, Table) {
  struct Case {
    std::string text;
    records expected;
  };
  const Case cases[] = {
      {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}},
      {" Ada , 36\t\n", {{"Ada", "36"}}},
      {"\"x, y\",\"line\nbreak\"\n", {{"x, y", "line\nbreak"}}},
      {"\" keep \",\"say \"\"hi\"\"\"", {{" keep ", "say \"hi\""}}},
      {"=\"007\",=x", {{"007", "=x"}}},
      {"\"a\"0b\"", {{std::string("a\0b", 3)}}},
      {"a\\,b\\\"", {{"a\\", "b\\\""}}},
      {"a\n\nb,c,d\n,\n", {{"a"}, {"b", "c", "d"}, {"", ""}}},
      {"\xEF\xBB\xBFname\n", {{"name"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto r = Csv_reader::parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error();
    EXPECT_EQ(*r, c.expected) << c.text;
  }
  EXPECT_EQ(Csv_reader::parse("a\n\"open,b\n").error(), "line 2: unterminated quoted field");
  EXPECT_EQ(Csv_reader::parse("\"a\"b,c").error(), "line 1: unexpected character after quoted field");
}

TEST_F(LoaderTest, CsvGivesOneDocumentPerRow) {
  write("p.csv", "name,age\nAda,36\nCy\nDee,50,x\nEve,1,2,3\n");
  auto docs = load(&Csv_loader::make, "p.csv");
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(docs[0].content, "name: Ada\nage: 36\n");
  EXPECT_EQ(docs[0].metadata.to_json().dump(),
            R"({"row_index":1,"csv_name":"Ada","csv_age":"36","file_path":")" + root_ +
                R"(/p.csv","file_name":"p.csv","file_size":38,"file_type":"text/csv"})");
  EXPECT_EQ(docs[1].content, "name: Cy\n");
  EXPECT_EQ(docs[1].metadata.find("csv_age"), nullptr);
  EXPECT_EQ(docs[2].content, "name: Dee\nage: 50\ncol_2: x\n");
  EXPECT_EQ(meta_string(docs[2], "csv_col_2"), "x");
  EXPECT_EQ(docs[3].content, "name: Eve\nage: 1\ncol_2: 2\ncol_3: 3\n");
  EXPECT_EQ(docs[3].metadata.find("row_index")->as_int(), 4);
  EXPECT_EQ(docs[3].source, "p.csv");

  // Two columns of one name: a line for each, the later value in the key.
  write("dup.csv", "k,k\n1,2\n");
  auto dup = load(&Csv_loader::make, "dup.csv");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].content, "k: 1\nk: 2\n");
  EXPECT_EQ(meta_string(dup[0], "csv_k"), "2");
}

TEST_F(LoaderTest, CsvWithoutRowsOrUnreadableGivesNothing) {
  write("header.csv", "a,b\n");
  write("empty.csv", "");
  write("broken.csv", "a,b\n\"open,1\n");
  fs::create_directories(root_ + "/dir.csv");
  ASSERT_EQ(::mkfifo((root_ + "/pipe.csv").c_str(), 0600), 0);
  for (const char* name : {"header.csv", "empty.csv", "broken.csv", "dir.csv", "pipe.csv"})
    EXPECT_TRUE(load(&Csv_loader::make, name).empty()) << name;
  EXPECT_TRUE(logged(Log::Level::Warning, "Csv_loader: parse failed for broken.csv: line 2: unterminated quoted field"));
  EXPECT_TRUE(logged(Log::Level::Warning,
                     "Csv_loader: parse failed for pipe.csv: " + root_ + "/pipe.csv: not a regular file"));
}

TEST_F(LoaderTest, RegressionCsvWhoseDocumentsPassTheBoundGivesNone) {
  // Each row's document repeats the column names and the file keys: a small
  // file can stand for gigabytes of documents.
  struct Case {
    std::string name;
    std::string header;
    std::string row;
    int rows;
  };
  const Case cases[] = {
      {"wide.csv", std::string(32 * 1024, 'n'), "x", 8000},  // 256 MB of content
      {"tall.csv", "k", "1", 1000000},                      // a million small documents
  };
  for (const auto& c : cases) {
    std::string text = c.header + "\n";
    for (int i = 0; i < c.rows; ++i) text += c.row + "\n";
    write(c.name, text);
    const double started = test::thread_seconds();
    EXPECT_TRUE(load(&Csv_loader::make, c.name).empty()) << c.name;
    EXPECT_LT(test::thread_seconds() - started, test::scaled(2.0)) << c.name;
    EXPECT_TRUE(logged(Log::Level::Warning,
                       "Csv_loader: parse failed for " + c.name + ": its documents would pass 104857600 bytes"))
        << c.name;
  }
}

TEST(Csv_reader, ScanStopsWhenTheSinkSaysSo) {
  std::vector<std::pair<std::string, bool>> seen;
  auto r = Csv_reader::scan("a,\"b\"\"\"\nc,d\n\"broken", [&](std::string_view field, bool ends_record) {
    seen.emplace_back(field, ends_record);
    return seen.size() < 3;
  });
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b\"", true}, {"c", false}}));
}

}  // namespace
}  // namespace vey
