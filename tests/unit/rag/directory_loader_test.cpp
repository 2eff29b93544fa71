/*
 * Loads directory trees built on disk and checks which files become documents, which are skipped
 * with a warning and what ends the load with an error. The tests share the workspace, its root and
 * the captured log of the loader fixture: they write files and links, run Directory_loader::load,
 * then compare sources, contents and log lines. Trouble below the requested directory is expected
 * to cost one entry, while trouble with that directory itself, or passing a bound on entries or
 * content, fails the whole load. The CheckedWalk tests run once for each of two ways of resolving
 * paths.
 */
#include "rag/directory_loader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <expected>
#include <functional>

#include "loader_fixture.hpp"
#include "unit/deep_chain.hpp"
#include "rag/markdown_loader.hpp"
#include "rag/text_loader.hpp"

namespace vey {
namespace {

using namespace testing_rag;

// A failure holds either a load_error or a ready message, so both kinds can be compared as text.
std::string failure_text(const Directory_loader::failure& f) {
  if (auto* e = std::get_if<Document::load_error>(&f)) return Document::load_error_to_string(*e);
  return std::get<std::string>(f);
}

class DirectoryTest : public LoaderTest {
 protected:
  std::vector<Document::t> load_dir(std::string_view dir,
                                    const Directory_loader::loader_table& table = Directory_loader::default_loaders()) {
    auto docs = Directory_loader::load(ws_, dir, table);
    if (!docs) {
      // ASSERT macros work only in functions returning void, so this records the failure and the
      // test goes on with an empty list.
      ADD_FAILURE() << failure_text(docs.error());
      return {};
    }
    return std::move(*docs);
  }
  // Sorted, because the system lists a directory in no fixed order. Duplicates stay: a file that
  // gives two documents appears twice.
  static std::vector<std::string> sources(const std::vector<Document::t>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.source);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(Directory_loader, ExtensionsAndDispatch) {
  struct Case {
    std::string path;
    std::optional<std::string> ext;
  };
  // The extension runs from the last dot of the file name, dot included, and keeps its case. Dots
  // that open the name do not count, so ".md" and "..md" have none while ".hidden.txt" has ".txt";
  // a dot in a directory name is ignored.
  const Case cases[] = {
      {"a/notes.tar.md", ".md"},
      {"file.", "."},
      {"a/.md", std::nullopt},
      {"..md", std::nullopt},
      {"README.MD", ".MD"},
      {"x.d/noext", std::nullopt},
      {"a..b", ".b"},
      {".hidden.txt", ".txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(Directory_loader::extension(c.path), c.ext) << c.path;
  // With the same extension listed twice, the first entry wins.
  Directory_loader::loader_table twice = {{".md", &Text_loader::make}, {".md", &Markdown_loader::make}};
  EXPECT_EQ(Directory_loader::dispatch_by_extension(twice, "x.md"), &Text_loader::make);
  // Lookup is case-sensitive: ".MD" finds nothing in a table that has ".md".
  EXPECT_EQ(Directory_loader::dispatch_by_extension(Directory_loader::default_loaders(), "README.MD"), std::nullopt);
}

TEST_F(DirectoryTest, WalksTheTreeAndSkipsWhatItCannotLoad) {
  write("d/a.txt", "alpha");
  write("d/b.csv", "k\n1\n2\n");
  write("d/c.bin", "x");
  write("d/A.TXT", "x");
  write("d/.txt", "x");
  write("d/.git/HEAD.md", "# head");
  write("d/sub/deep/e.html", "<p>deep</p>");
  // The pipe's name has a known extension, so it gets as far as a loader and must be refused there
  // by its file type; opening a pipe that has no writer for reading can block.
  ASSERT_EQ(::mkfifo((root_ + "/d/pipe.txt").c_str(), 0600), 0);
  // This link leads back to a directory the walk is already in. Following it would list the same
  // files again under ever longer paths, so no source below "back" may appear.
  fs::create_directory_symlink(root_ + "/d", root_ + "/d/sub/back");
  fs::create_symlink(root_ + "/d/none", root_ + "/d/broken.txt");

  auto docs = load_dir("d");
  std::string r = root_ + "/d";
  EXPECT_EQ(sources(docs), (std::vector<std::string>{r + "/.git/HEAD.md", r + "/a.txt", r + "/b.csv", r + "/b.csv",
                                                     r + "/sub/deep/e.html"}));
  // A file's documents stay together, in their own order.
  auto csv = std::find_if(docs.begin(), docs.end(), [](const auto& d) { return d.source.ends_with("b.csv"); });
  // Makes sure a second document exists before csv + 1 is read.
  ASSERT_LT(csv + 1, docs.end());
  EXPECT_EQ(csv->content, "k: 1\n");
  EXPECT_EQ((csv + 1)->content, "k: 2\n");
  // Three different reasons end in the same warning: an extension the table lacks, one in the
  // wrong case, and a name that has no extension at all.
  for (const char* name : {"c.bin", "A.TXT", ".txt"})
    EXPECT_TRUE(logged(Log::Level::Warning, "Directory_loader: no loader for " + r + "/" + name + ", skipping"))
        << name;
  EXPECT_TRUE(logged(Log::Level::Warning, "Directory_loader: cannot resolve " + r + "/broken.txt, skipping"));
  EXPECT_TRUE(logged(Log::Level::Warning, "Directory_loader: extraction failed for " + r + "/pipe.txt: " + r +
                                              "/pipe.txt: not a regular file"));
}

TEST_F(DirectoryTest, FilesPastTheSizeLimitAreSkipped) {
  write("d/a.txt", "alpha");
  // resize_file sets the length without writing the data, so a file one byte past the limit,
  // 104857600 + 1, costs little to make.
  fs::resize_file(write("d/big.txt", ""), Document::max_decoded_bytes + 1);
  std::string r = root_ + "/d";
  EXPECT_EQ(sources(load_dir("d")), std::vector<std::string>{r + "/a.txt"});
  EXPECT_TRUE(logged(Log::Level::Warning, "Directory_loader: extraction failed for " + r + "/big.txt: " + r +
                                              "/big.txt: file of 104857601 bytes is larger than the 104857600-byte "
                                              "limit"));
}

TEST_F(DirectoryTest, LinksLeavingTheWorkspaceAreNotFollowed) {
  // w\sibling lies beside the root w: a backslash is part of a name.
  for (const std::string outside : {"/outside", "/w\\sibling"}) {
    SCOPED_TRACE(outside);
    {
      // Without this the second round could be satisfied by warnings left from the first. The lock
      // is the one that guards the captured log.
      std::lock_guard lock(log_mutex_);
      log_.clear();
    }
    fs::create_directories(base_ + outside + "/inner");
    std::ofstream(base_ + outside + "/o.txt") << "secret";
    std::ofstream(base_ + outside + "/inner/i.txt") << "secret";
    write("d/in.txt", "mine");
    fs::create_symlink(base_ + outside + "/o.txt", root_ + "/d/file_link.txt");
    fs::create_directory_symlink(base_ + outside, root_ + "/d/dir_link");
    auto docs = load_dir("d");
    ASSERT_EQ(docs.size(), 1u);
    EXPECT_EQ(docs[0].content, "mine");
    std::string r = root_ + "/d";
    // A link to a file and a link to a directory are refused at different points, hence the two
    // different messages.
    EXPECT_TRUE(
        logged(Log::Level::Warning,
               "Directory_loader: skipping " + r +
                   "/file_link.txt: Workspace rejected: invalid input: absolute path not under any workspace root"));
    EXPECT_TRUE(
        logged(Log::Level::Warning, "Directory_loader: not entering " + r + "/dir_link: outside the workspace roots"));
    // The outside directory is now asked for directly, which fails the load where a link to it was
    // merely skipped.
    auto direct = Directory_loader::load(ws_, base_ + outside);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(failure_text(direct.error()),
              "Workspace rejected: invalid input: absolute path not under any workspace root");
    // Clears the tree for the next round, whose links have the same names and could not be created
    // over these. Removing a link leaves its target alone.
    fs::remove_all(root_ + "/d");
  }
}

TEST_F(DirectoryTest, HostTablesAndRefusals) {
  write("d/a.md", "# A");
  write("d/b.txt", "b");
  write("d/f.txt", "f");
  // The given table replaces the default one and does not add to it, so b.txt has no loader
  // although the defaults know ".txt".
  auto only_md = load_dir("d", {{".md", &Markdown_loader::make}});
  ASSERT_EQ(only_md.size(), 1u);
  EXPECT_EQ(only_md[0].content, "A");
  EXPECT_TRUE(logged(Log::Level::Warning, "Directory_loader: no loader for " + root_ + "/d/b.txt, skipping"));

  fs::create_directories(root_ + "/empty");
  EXPECT_TRUE(load_dir("empty").empty());

  struct Case {
    std::string dir;
    std::string error;
  };
  // "../w" names the root itself but is refused for containing "..", before it matters where it
  // leads.
  const Case cases[] = {
      {"d/f.txt", "File not found: d/f.txt"},
      {"../w", "Workspace rejected: invalid input: path contains .."},
      {"/etc", "Workspace rejected: invalid input: absolute path not under any workspace root"},
      // Named as the caller named it, not by the workspace's absolute path.
      {"none", "none: No such file or directory"},
      {"./none/", "./none/: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = Directory_loader::load(ws_, c.dir);
    ASSERT_FALSE(r.has_value()) << c.dir;
    EXPECT_EQ(failure_text(r.error()), c.error);
  }
  if (::geteuid() != 0) {  // root lists any directory
    // A directory below that cannot be listed is skipped; the one asked for
    // fails the load.
    fs::create_directories(root_ + "/d/locked");
    ::chmod((root_ + "/d/locked").c_str(), 0);
    // The mode is restored before anything is asserted, since an ASSERT that fails leaves the test
    // at once and would leave a directory behind that cannot be listed.
    auto docs = Directory_loader::load(ws_, "d");
    ::chmod((root_ + "/d/locked").c_str(), 0700);
    ASSERT_TRUE(docs.has_value()) << failure_text(docs.error());
    // The three files a.md, b.txt and f.txt all load in spite of the locked directory beside them.
    EXPECT_EQ(docs->size(), 3u);
    EXPECT_TRUE(logged(Log::Level::Warning, "Directory_loader: skipping " + root_ + "/d/locked: Permission denied"));
    ::chmod((root_ + "/d").c_str(), 0);
    auto r = Directory_loader::load(ws_, "d");
    ::chmod((root_ + "/d").c_str(), 0700);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(failure_text(r.error()), "d: Permission denied");
  }
}

// Runs f on a thread whose stack is far smaller than a walk that recursed once
// per level of a deep tree would need.
template <class F>
void on_small_stack(F f) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  // With 256 KiB for some 2030 levels, a walk that recursed would have about 129 bytes of stack
  // for each level, too few for its frames.
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  pthread_t thread;
  // A lambda without captures converts to the plain function pointer pthread needs. `f` is passed
  // by address, which holds because the thread is joined before this function returns.
  auto body = [](void* arg) -> void* {
    (*static_cast<F*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, body, &f), 0);
  ::pthread_join(thread, nullptr);
  ::pthread_attr_destroy(&attr);
}

TEST_F(DirectoryTest, RegressionTreeDeeperThanAPathCanNameIsSkippedWhereItCannotBeNamed) {
  // root/d/deep/a/a/...: level n's directory has a path of |root| + 7 + 2n
  // bytes, so the levels past about 2030 cannot be named.
  write("d/top.txt", "top");
  write("d/side/side.md", "# side");
  fs::create_directories(root_ + "/d/deep");
  // PATH_MAX counts the terminating zero, hence the - 1, and each level adds the two bytes "/a".
  // With a root of 20 bytes and a PATH_MAX of 4096 this gives (4095 - 27) / 2 = 2034 levels.
  const int nameable = static_cast<int>((PATH_MAX - 1 - (root_ + "/d/deep").size()) / 2);
  // Ten levels above the limit leave at least 20 bytes, enough for the 8 of "/low.txt", so that
  // file can still be named.
  const int mid = 1000, low = nameable - 10;
  test::Deep_chain chain(root_ + "/d/deep", nameable + 60,
                   {{mid, "mid.txt"}, {low, "low.txt"}, {nameable + 50, "unnamed.txt"}});
  ASSERT_TRUE(chain.made());
  write("d/zz/last.txt", "last");

  // Declared out here so that the thread can fill it and the test can read it after the join.
  std::expected<std::vector<Document::t>, Directory_loader::failure> r;
  on_small_stack([&] { r = Directory_loader::load(ws_, "d"); });
  ASSERT_TRUE(r.has_value()) << failure_text(r.error());
  std::vector<std::string> contents;
  for (const auto& doc : *r) contents.push_back(doc.content);
  std::sort(contents.begin(), contents.end());
  // "unnamed.txt" lies below the limit and must be missing. "side" and "last" come from
  // directories beside the chain, so giving up on the deep part must not end the rest of the walk.
  EXPECT_EQ(contents, (std::vector<std::string>{"last", "level " + std::to_string(mid),
                                                "level " + std::to_string(low), "side", "top"}));
  // The first directory that cannot be named is skipped, with the reason.
  const auto warnings = lines(Log::Level::Warning);
  std::vector<std::string> skipped;
  for (const auto& line : warnings)
    if (line.starts_with("Directory_loader: skipping ")) skipped.push_back(line);
  // One warning and no more: nothing below the skipped directory is visited, though the chain goes
  // on for dozens of levels.
  ASSERT_EQ(skipped.size(), 1u) << (warnings.empty() ? "" : warnings.back());
  EXPECT_TRUE(skipped[0].ends_with("/a/a: File name too long")) << skipped[0].substr(skipped[0].size() - 80);
  // The path in the warning is too long to be opened, yet it must be logged in full and not cut
  // short.
  EXPECT_GE(skipped[0].size(), std::size_t{PATH_MAX});
}

// Levels 0..depth under root/<name>: every level but the last holds two links,
// "a" and "b", to the next; the last holds "leaf.txt".
void linked_levels(const std::string& root, const std::string& name, int depth) {
  // Each link is made before the level it points to exists, which a symbolic link allows. The
  // levels lie side by side, so from level 0 the others are reached through links alone.
  for (int level = 0; level <= depth; ++level) {
    std::string dir = root + "/" + name + "/" + std::to_string(level);
    fs::create_directories(dir);
    if (level == depth) {
      std::ofstream(dir + "/leaf.txt") << "leaf";
      continue;
    }
    for (const char* link : {"a", "b"})
      fs::create_directory_symlink(root + "/" + name + "/" + std::to_string(level + 1), dir + "/" + link);
  }
}

TEST_F(DirectoryTest, RegressionLinkedLevelsStopAtTheEntryBound) {
  // Links that are not ancestors are entered again, as in any tree...
  linked_levels(root_, "small", 3);
  auto docs = load_dir("small/0");
  // Two links at each of three levels give 2 x 2 x 2 = 8 paths to the single leaf, and each path
  // loads it once more.
  EXPECT_EQ(docs.size(), 8u);
  // ... but a fan-out of 2^20 walks stops soon after 100000 entries (it
  // took minutes to load them all).
  linked_levels(root_, "deep", 20);
  auto r = Directory_loader::load(ws_, "deep/0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(failure_text(r.error()), "deep/0: more than 100000 entries");
}

// A loader whose every file gives 300 MiB of content.
Document::make_result make_large(const Workspace::t& workspace, std::string_view path) {
  // Each document is 300 x 2^20 bytes whatever the size of its file, so the empty files of the
  // next test reach the content bound without filling the disk.
  return Document::make_loader("Large_loader", workspace, path, [](const Document::admitted& file) {
    return Document::load_result(
        Document::single({std::string(300u << 20, 'x'), Document::Metadata::empty(), file.requested}));
  });
}

TEST_F(DirectoryTest, RegressionContentPastOneGibStopsTheLoad) {
  for (const char* name : {"1.big", "2.big", "3.big", "4.big"}) write(std::string("d/") + name, "");
  // Three files make 900 MiB and stay under the 1024 of a GiB; the fourth would bring it to 1200,
  // so the load fails as a whole and returns no partial list.
  auto r = Directory_loader::load(ws_, "d", {{".big", &make_large}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(failure_text(r.error()), "d: more than 1 GiB of document content");
}

class CheckedWalk : public CheckedLoaderTest {
 protected:
  // Each line joins source and content, so that a link leading to the wrong file shows up even
  // when its name is right. A failed load is recorded and gives an empty list.
  std::vector<std::string> sources_of(std::string_view dir) {
    auto docs = Directory_loader::load(ws_, dir);
    if (!docs) ADD_FAILURE() << failure_text(docs.error());
    std::vector<std::string> out;
    for (const auto& d : docs ? *docs : std::vector<Document::t>{}) out.push_back(d.source + " " + d.content);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_P(CheckedWalk, LinksInsideTheWorkspaceAreFollowed) {
  write("d/a.txt", "a");
  write("d/sub/b.txt", "b");
  write("other/c.txt", "c");
  fs::create_symlink(root_ + "/d/sub/b.txt", root_ + "/d/file_link.txt");
  fs::create_symlink("sub/b.txt", root_ + "/d/relative_link.txt");
  fs::create_directory_symlink(root_ + "/other", root_ + "/d/dir_link");
  fs::create_directory_symlink("../../other", root_ + "/d/sub/up_link");
  const std::string r = root_ + "/d";
  // A document found through a link is named by the path that was walked, link name included, so
  // b.txt appears three times with the same content. Relative targets count from the link's own
  // directory: "../../other" in d/sub leads to root/other.
  EXPECT_EQ(sources_of("d"), (std::vector<std::string>{r + "/a.txt a", r + "/dir_link/c.txt c", r + "/file_link.txt b",
                                                       r + "/relative_link.txt b", r + "/sub/b.txt b",
                                                       r + "/sub/up_link/c.txt c"}));
  // The directory asked for, through a link, is walked where it leads.
  fs::create_directory_symlink(root_ + "/d/sub", root_ + "/sub_link");
  // A link given as the starting directory is treated differently: the sources carry the real path
  // d/sub and not "sub_link".
  EXPECT_EQ(sources_of("sub_link"), (std::vector<std::string>{r + "/sub/b.txt b", r + "/sub/up_link/c.txt c"}));
}

// Run by the loader of ".swap" files.
std::function<void()> on_swap_file;

// Lets a test change the tree at a known moment, in the middle of the walk. It then reports its
// file as not found, so the trigger itself adds no document.
Document::make_result make_swapping(const Workspace::t&, std::string_view path) {
  if (on_swap_file) on_swap_file();
  return std::unexpected(Document::File_not_found{std::string(path)});
}

// The names of a directory in the order the system lists them.
std::vector<std::string> listing_order(const std::string& dir) {
  // Order matters here, so the names are not sorted. A directory that cannot be opened gives an
  // empty list, and names that start with a dot are left out, "." and ".." among them.
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = d ? ::readdir(d) : nullptr)
    if (e->d_name[0] != '.') names.push_back(e->d_name);
  if (d) ::closedir(d);
  return names;
}

TEST_P(CheckedWalk, DirectoriesSwappedForLinksOutDuringTheWalkAreSkipped) {
  std::ofstream(base_ + "/outside/f.txt") << "OUTSIDE";
  fs::create_directories(base_ + "/aside");
  // Shallow, the walk opens a directory by its name in its parent's
  // descriptor; deep, by its real path.
  for (const std::string& top : std::vector<std::string>{"d", "e" + repeat("/l", 70)}) {
    SCOPED_TRACE(top);
    const std::string x = root_ + "/" + top + "/x";
    write(top + "/x/t.swap", "");
    // Directories beside the trigger until one is listed after it.
    std::vector<std::string> names;
    // The file system decides the listing order, so the test cannot place a directory after the
    // trigger by choice. It adds one at a time and lists again until the trigger is no longer
    // last.
    for (int i = 0; i < 100; ++i) {
      write(top + "/x/s" + std::to_string(i) + "/f.txt", "inside " + std::to_string(i));
      names = listing_order(x);
      if (names.back() != "t.swap") break;
    }
    ASSERT_NE(names.back(), "t.swap");
    // Runs while the loader handles t.swap and replaces each directory beside it, walked or not,
    // with a link to the outside one.
    on_swap_file = [&] {
      for (const auto& name : names)
        if (name != "t.swap") swap_for_link(x + "/" + name, base_ + "/aside/" + name, base_ + "/outside");
    };
    auto docs = Directory_loader::load(ws_, top, {{".txt", &Text_loader::make}, {".swap", &make_swapping}});
    // The function holds references to locals of this round, so it is cleared before they go out
    // of scope.
    on_swap_file = nullptr;
    // The real directories are put back before the first assertion, so a failure leaves no swapped
    // tree behind.
    for (const auto& name : names)
      if (name != "t.swap") put_back(x + "/" + name, base_ + "/aside/" + name);
    ASSERT_TRUE(docs.has_value()) << failure_text(docs.error());
    // Those listed before the trigger load from inside; those after are refused.
    std::vector<std::string> expected;
    // The trigger's place in the listing divides the names: directories before it were walked
    // before the swap, those after it are met as links.
    auto trigger = std::find(names.begin(), names.end(), "t.swap");
    for (auto it = names.begin(); it != trigger; ++it) expected.push_back(x + "/" + *it + "/f.txt");
    std::vector<std::string> got;
    for (const auto& doc : *docs) {
      // Takes the number out of the source, which is x + "/s<i>/f.txt". "/s" and "/f.txt" are 2 +
      // 6 = 8 bytes, so for "/s12/f.txt" the length is 10 - 8 = 2, giving "12". A file read from
      // outside would say "OUTSIDE" instead.
      EXPECT_EQ(doc.content, "inside " + doc.source.substr(x.size() + 2, doc.source.size() - x.size() - 8));
      got.push_back(doc.source);
    }
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
    for (auto it = trigger + 1; it != names.end(); ++it)
      EXPECT_TRUE(logged(Log::Level::Warning, "Directory_loader: skipping " + changed_text(x + "/" + *it))) << *it;
  }
}

// Each CheckedWalk test runs twice: with false under the name "Openat2" and with true under
// "Walk". Both ways of resolving must give the same documents and the same warnings.
INSTANTIATE_TEST_SUITE_P(Resolution, CheckedWalk, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace vey
