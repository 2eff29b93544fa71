/*
 * Checks what stands between a requested path and a loaded document: the metadata table, the
 * wording of load errors, admission through the workspace, the look-up and the read. The fixture
 * tests put real files, directories, a pipe and links under `root_`, then compare exact error
 * texts and, for admission and loading, log lines. The order of make and load matters in the last
 * suite, which changes the path between the two.
 */
#include "rag/document.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "loader_fixture.hpp"
#include "unit/child_process.hpp"
#include "rag/csv_loader.hpp"
#include "rag/docx_loader.hpp"
#include "rag/html_loader.hpp"
#include "rag/markdown_loader.hpp"
#include "rag/pdf_loader.hpp"
#include "rag/text_loader.hpp"

namespace vey {
namespace {

using namespace testing_rag;
using E = Types::error_category;

TEST(Document, MetadataKeepsOneValuePerKey) {
  auto m = Document::Metadata::of_json(*Json::parse(R"({"a":1,"b":"x","a":2})"));
  EXPECT_EQ(m.to_json(), *Json::parse(R"({"a":2,"b":"x"})"));
  // JSON that is not an object has no keys to take, so it gives an empty table and not a failure.
  EXPECT_EQ(Document::Metadata::of_json(*Json::parse("[1,2]")).size(), 0u);
  m.add_string("b", "y");
  m.add_int("c", 3);
  // Comparing the dumped text also fixes the order: `b` written again stays between `a` and `c`
  // and does not move to the end.
  EXPECT_EQ(m.to_json().dump(), R"({"a":2,"b":"y","c":3})");
  EXPECT_EQ(Document::Metadata::singleton("k", nullptr).to_json().dump(), R"({"k":null})");

  // A table of many keys (searched through an index) keeps the same rules.
  Document::Metadata big;
  for (int i = 0; i < 40; ++i) big.add_int("k" + std::to_string(i), i);
  // Rewrites the first key, the last and two neighbours in the middle. If a rewrite appended, the
  // size would be 44 and not 40.
  for (int i : {0, 16, 17, 39}) big.add_string("k" + std::to_string(i), "again");
  ASSERT_EQ(big.size(), 40u);
  for (int i = 0; i < 40; ++i) {
    const Json* value = big.find("k" + std::to_string(i));
    ASSERT_NE(value, nullptr) << i;
    EXPECT_EQ(*value, i == 0 || i == 16 || i == 17 || i == 39 ? Json("again") : Json(i)) << i;
    // Entries keep the order of first insertion even after a rewrite, so `k16` is still entry 16
    // though its value is now "again".
    EXPECT_EQ(big.entries()[i].first, "k" + std::to_string(i));
  }
  EXPECT_EQ(big.find("k40"), nullptr);
  EXPECT_EQ(m.find("z"), nullptr);
}

TEST(Document, ErrorTexts) {
  struct Case {
    Document::load_error error;
    std::string text;
  };
  // A rejected workspace puts its own prefix before the text of the category it wraps. Categories
  // without a payload end at their name, the others append the payload after a colon.
  const Case cases[] = {
      {Document::File_not_found{"a.txt"}, "File not found: a.txt"},
      {Document::Permission_denied{"p"}, "Permission denied: p"},
      {Document::Unsupported_format{"u"}, "Unsupported format: u"},
      {Document::Extraction_failed{"x", "y"}, "Extraction failed: x (y)"},
      {Document::Workspace_rejected{E::Timeout{}}, "Workspace rejected: timeout"},
      {Document::Workspace_rejected{E::Rate_limited{}}, "Workspace rejected: rate limited"},
      {Document::Workspace_rejected{E::Embedding_unsupported{}}, "Workspace rejected: embedding unsupported"},
      {Document::Workspace_rejected{E::Invalid_input{"path contains .."}},
       "Workspace rejected: invalid input: path contains .."},
      {Document::Workspace_rejected{E::External_failure{"e"}}, "Workspace rejected: external failure: e"},
      {Document::Workspace_rejected{E::Permission_denied{"/etc/x"}}, "Workspace rejected: permission denied: /etc/x"},
      {Document::Workspace_rejected{E::Internal{"i"}}, "Workspace rejected: internal error: i"},
  };
  for (const auto& c : cases) EXPECT_EQ(Document::load_error_to_string(c.error), c.text);
}

TEST_F(LoaderTest, AdmissionRefusesAndLogs) {
  write("a.txt", "x");
  auto ok = Document::admit("Text_loader", ws_, "a.txt");
  ASSERT_TRUE(ok.has_value());
  // The admission carries both spellings: the one the caller gave, which refusals and log lines
  // quote, and the absolute one under the root.
  EXPECT_EQ(ok->requested, "a.txt");
  EXPECT_EQ(ok->canonical, root_ + "/a.txt");
  EXPECT_TRUE(logged(Log::Level::Info, "Text_loader: loading a.txt"));

  // The refusal text gives only the reason; the path that caused it stands in the log line alone.
  auto dots = Document::admit("Csv_loader", ws_, "../a.txt");
  ASSERT_FALSE(dots.has_value());
  EXPECT_EQ(Document::load_error_to_string(dots.error()), "Workspace rejected: invalid input: path contains ..");
  EXPECT_TRUE(logged(Log::Level::Warning, "Csv_loader: workspace rejected ../a.txt"));

  auto missing = Document::admit("Csv_loader", ws_, "none.csv");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(Document::load_error_to_string(missing.error()), "File not found: none.csv");
  EXPECT_TRUE(logged(Log::Level::Warning, "Csv_loader: file not found none.csv"));

  fs::create_directories(root_ + "/dir");
  // Admission asks whether something stands at the path, not what kind it is, so a directory
  // passes here and fails only when it is read.
  EXPECT_TRUE(Document::admit("Csv_loader", ws_, "dir").has_value());
}

// What the look-up after the admission answers: "File not found" only when
// nothing stands there; a look-up that fails otherwise (no descriptor free,
// no permission on the way) refuses the path as the resolver words it, and
// every loader logs its refusal as one (the HTML loader logs none).
TEST_F(LoaderTest, RegressionALookUpThatFailsIsARefusalNotAMissingFile) {
  write("a.txt", "a");
  const std::string cannot = "Workspace rejected: invalid input: path cannot be resolved: ";
  struct Maker {
    const char* module;
    Document::maker make;
  } makers[] = {
      {"Text_loader", &Text_loader::make},         {"Csv_loader", &Csv_loader::make},
      {"Docx_loader", &Docx_loader::make},         {"Markdown_loader", &Markdown_loader::make},
      {"Pdf_loader", &Pdf_loader::make},           {"Html_loader", &Html_loader::make},
  };
  // Turns either outcome into one string, so the same comparison serves admitted and refused paths
  // and the answer can be handed back from the child process.
  const auto refusal = [](const Document::make_result& made) {
    return made ? std::string("admitted") : Document::load_error_to_string(made.error());
  };
  for (const auto& m : makers) {
    SCOPED_TRACE(m.module);
    EXPECT_EQ(refusal(m.make(ws_, "none.txt")), "File not found: none.txt");
    // `a.txt` is a regular file, so nothing can stand below it, and this counts as missing, not as
    // a look-up that failed.
    EXPECT_EQ(refusal(m.make(ws_, "a.txt/x")), "File not found: a.txt/x");
    // The descriptors run out in a child process, so the test's own table stays usable. The log is
    // searched in the child too, since lines recorded there do not reach the parent's memory; the
    // suffix " (logged)" carries the result back.
    const auto full = test::in_child([&]() -> std::optional<std::string> {
      auto held = test::fill_descriptors(0);
      if (!held) return std::nullopt;
      std::string text = refusal(m.make(ws_, "a.txt"));
      // Released only after the refusal has been taken with the table full.
      for (int fd : *held) ::close(fd);
      return text + (logged(Log::Level::Warning, std::string(m.module) + ": workspace rejected a.txt")
                         ? " (logged)"
                         : "");
    });
    ASSERT_TRUE(full.has_value()) << "no descriptor table to fill here";
    EXPECT_EQ(*full, cannot + "Too many open files" + (m.module == std::string("Html_loader") ? "" : " (logged)"));
    EXPECT_EQ(refusal(m.make(ws_, "a.txt")), "admitted");
  }
  // A look-up made where the way is closed (the admission refuses such a
  // path itself; a directory closed after it meets this).
  fs::permissions(base_, fs::perms(0755));
  fs::create_directories(root_ + "/closed");
  write("closed/b.txt", "b");
  // Only the owner may pass through this directory. Permission bits do not stop root, hence the
  // look-up below runs unprivileged.
  fs::permissions(root_ + "/closed", fs::perms::owner_all);
  const std::string denied = test::as_unprivileged([&] {
    // `look_up` returns the error if there is one, so an empty result means the file was found.
    auto refused = Document::look_up(root_ + "/closed/b.txt", "closed/b.txt");
    return refused ? Document::load_error_to_string(*refused) : "found";
  });
  EXPECT_EQ(denied, cannot + "Permission denied");
}

TEST_F(LoaderTest, ReadsOnlyRegularFilesWithoutBlocking) {
  // The length is given because the bytes hold a NUL, where a plain literal would end. The read
  // must return all six unchanged, the carriage return and the invalid UTF-8 byte included.
  std::string bytes("a\r\nb\0\xff", 6);
  write("a.bin", bytes);
  EXPECT_EQ(Document::read_regular_file(root_ + "/a.bin"), bytes);
  // Nobody writes to this pipe, so an ordinary open for reading would wait forever and hang the
  // test.
  ASSERT_EQ(::mkfifo((root_ + "/pipe.txt").c_str(), 0600), 0);
  fs::create_directories(root_ + "/dir");
  // A directory fails with the system's reading error.
  for (auto [name, why] : {std::pair{"/pipe.txt", ": not a regular file"}, std::pair{"/dir", ": Is a directory"}}) {
    auto r = Document::read_regular_file(root_ + name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), root_ + name + why);
  }
  EXPECT_FALSE(Document::read_regular_file(root_ + "/none").has_value());
  EXPECT_EQ(Document::file_name("/a/b.txt"), "b.txt");
  EXPECT_EQ(Document::file_name("b.txt"), "b.txt");
}

using CheckedLoads = CheckedLoaderTest;

TEST_P(CheckedLoads, APathThatGainedALinkSinceItsMakeIsNotRead) {
  struct Case {
    Document::maker make;
    std::string extension;
    bool fails;          // `load` fails with the text; else it gives no documents
    std::string logged;  // the line the loader logs before the text, if any
    Log::Level level = Log::Level::Warning;
  };
  const Case cases[] = {
      {&Text_loader::make, ".txt", true, ""},
      {&Markdown_loader::make, ".md", true, ""},
      {&Html_loader::make, ".html", true, ""},
      {&Csv_loader::make, ".csv", true, "Csv_loader: parse failed for sub/x.csv: "},
      {&Docx_loader::make, ".docx", true, ""},
      {&Pdf_loader::make, ".pdf", false, "Pdf_loader: extraction failed for sub/x.pdf: ", Log::Level::Error},
  };
  for (const auto& c : cases) {
    const std::string name = "sub/x" + c.extension, path = root_ + "/" + name;
    write(name, "k\ninside\n");
    std::ofstream(base_ + "/outside/x" + c.extension) << "k\nOUTSIDE\n";
    // The directory on the way, then the file itself, becomes a link out.
    for (const auto& [swapped, target] : {std::pair{root_ + "/sub", base_ + "/outside"},
                                          std::pair{path, base_ + "/outside/x" + c.extension}}) {
      SCOPED_TRACE(swapped + " for " + c.extension);
      // Made while the path is still genuine, so admission succeeds and `load` itself has to
      // notice the change.
      auto loader = c.make(ws_, name);
      ASSERT_TRUE(loader.has_value());
      swap_for_link(swapped, base_ + "/aside", target);
      auto docs = loader->load();
      // Restored before the assertions, because a failing ASSERT leaves the test at once and the
      // next swap needs the original in place.
      put_back(swapped, base_ + "/aside");
      ASSERT_EQ(docs.has_value(), !c.fails);
      if (c.fails) {
        // The text names the file's full path in both cases, even when the directory above it was
        // the part replaced.
        EXPECT_EQ(docs.error(), changed_text(path));
      } else {
        EXPECT_TRUE(docs->empty());
      }
      // An empty `logged` means the log is not checked, not that it must be silent.
      if (!c.logged.empty()) {
        EXPECT_TRUE(logged(c.level, c.logged + changed_text(path)));
      }
    }
    // Put back, the file loads as before.
    auto loader = c.make(ws_, name);
    ASSERT_TRUE(loader.has_value());
    EXPECT_TRUE(loader->load().has_value()) << c.extension;
  }
}

// The test body never reads the parameter; it acts through the fixture. False runs under the
// suffix `Openat2` and true under `Walk`, and both must give the same outcomes.
INSTANTIATE_TEST_SUITE_P(Resolution, CheckedLoads, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace vey
