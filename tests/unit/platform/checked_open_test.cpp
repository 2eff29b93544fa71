/*
 * Checks that opening a path refuses symbolic links in it, with ELOOP, instead of following them.
 * Every test runs twice, once for each way of resolving, and expects the same error numbers from
 * both. The fixture selects the way through a global switch and builds a small tree in which "in"
 * holds the paths to open and "out" is where planted links lead. The tests then add links, open
 * through a full path or through a directory descriptor, and compare the content or the error.
 */
#include "platform/checked_open.hpp"
#include "unit/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vey {
namespace {

// Both ways of resolving: openat2, and the walk used where it is missing.
class CheckedOpen : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    Checked_open::force_walk_for_tests(GetParam());
    std::string made = test::fresh_dir("checked_open");
    ASSERT_FALSE(made.empty());
    // The temporary directory may itself be reached through a link, which would make every open
    // below fail with ELOOP; the canonical path rules that out.
    char real[PATH_MAX];
    ASSERT_NE(::realpath(made.c_str(), real), nullptr);
    root_ = real;
    std::filesystem::create_directories(root_ + "/in/sub");
    std::filesystem::create_directories(root_ + "/out");
    std::ofstream(root_ + "/in/sub/f.txt") << "inside";
    std::ofstream(root_ + "/out/f.txt") << "OUTSIDE";
  }
  void TearDown() override {
    // The switch outlasts the test, so it goes back to the default for whatever runs next.
    Checked_open::force_walk_for_tests(false);
    std::filesystem::remove_all(root_);
  }

  // Takes over the descriptor and closes it. One read of up to 64 bytes is enough for the short
  // test files, and a failed read gives an empty text.
  std::string read_all(int fd) {
    std::string text(64, '\0');
    ssize_t n = ::read(fd, text.data(), text.size());
    ::close(fd);
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return text;
  }

  std::string root_;
};

TEST_P(CheckedOpen, OpensAPathWithoutLinksAndRefusesOneThatGainedALink) {
  auto fd = Checked_open::open(root_ + "/in/sub/f.txt", O_RDONLY);
  ASSERT_TRUE(fd.has_value()) << fd.error();
  EXPECT_EQ(read_all(*fd), "inside");
  // Close-on-exec is set although the flags did not ask for it.
  EXPECT_TRUE(::fcntl(*Checked_open::open(root_ + "/in", O_RDONLY | O_DIRECTORY), F_GETFD) & FD_CLOEXEC);

  // The directory swapped for a link to the outside after the check.
  std::filesystem::rename(root_ + "/in/sub", root_ + "/in/sub.away");
  // Both directories hold an f.txt, so following the link would succeed and read the wrong file;
  // without that, a plain ENOENT could hide the difference.
  std::filesystem::create_directory_symlink(root_ + "/out", root_ + "/in/sub");
  auto swapped = Checked_open::open(root_ + "/in/sub/f.txt", O_RDONLY);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error(), ELOOP);
  const std::string path = root_ + "/in/sub/f.txt";
  // The same ELOOP gets another text in the loop test below. Only the path and the number are
  // passed in, so the wording depends on the state of the path at the time of this call.
  EXPECT_EQ(Checked_open::error_text(path, swapped.error()),
            path + ": a symbolic link stands in it (it changed since it was checked)");

  // The file itself swapped for a link: neither read nor truncated through it.
  std::filesystem::create_symlink(root_ + "/out/f.txt", root_ + "/in/g.txt");
  EXPECT_EQ(Checked_open::open(root_ + "/in/g.txt", O_RDONLY).error(), ELOOP);
  // Following the link here would empty the outside file, which is why its content is read back
  // afterwards.
  EXPECT_EQ(Checked_open::open(root_ + "/in/g.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600).error(), ELOOP);
  std::ifstream outside(root_ + "/out/f.txt");
  std::string kept;
  outside >> kept;
  EXPECT_EQ(kept, "OUTSIDE");
}

// Links that loop stand in a path that had no canonical form, changed or
// not: the text says what was found.
TEST_P(CheckedOpen, ALoopOfLinksIsToldApartFromALinkThatCame) {
  std::filesystem::create_symlink("self", root_ + "/in/self");
  // The two links point at each other, one by an absolute and one by a relative target.
  std::filesystem::create_symlink(root_ + "/in/loop_b", root_ + "/in/loop_a");
  std::filesystem::create_symlink("loop_a", root_ + "/in/loop_b");
  const std::string loop = ": a symbolic link stands in it (its links loop, or nest too deep to follow)";
  // The loop is met both as the last component and in the middle of a path.
  for (const std::string name : {"self", "self/f.txt", "loop_a", "loop_b/sub/f.txt"}) {
    const std::string path = root_ + "/in/" + name;
    auto opened = Checked_open::open(path, O_RDONLY);
    ASSERT_FALSE(opened.has_value()) << name;
    EXPECT_EQ(opened.error(), ELOOP) << name;
    EXPECT_EQ(Checked_open::error_text(path, opened.error()), path + loop);
  }
  // Shown by another name than the path opened.
  EXPECT_EQ(Checked_open::error_text("self", ELOOP, root_ + "/in/self"), "self" + loop);
  // An ordinary error keeps the system's own text.
  EXPECT_EQ(Checked_open::error_text("d", ENOENT), "d: No such file or directory");
}

TEST_P(CheckedOpen, CreatesAndReportsOrdinaryErrors) {
  // O_EXCL makes the open fail if the file exists, so success means that this call created it.
  auto made = Checked_open::open(root_ + "/in/new.txt", O_WRONLY | O_CREAT | O_EXCL, 0600);
  ASSERT_TRUE(made.has_value()) << made.error();
  ::close(*made);
  EXPECT_TRUE(std::filesystem::is_regular_file(root_ + "/in/new.txt"));
  EXPECT_EQ(Checked_open::open(root_ + "/in/missing/f", O_RDONLY).error(), ENOENT);
  EXPECT_EQ(Checked_open::open(root_ + "/in/sub/f.txt/x", O_RDONLY).error(), ENOTDIR);
  auto slash = Checked_open::open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(slash.has_value());
  ::close(*slash);
  // Paths have to be absolute and free of "." and ".." components; they are refused, not
  // normalised.
  for (const char* bad : {"", "relative/f", "/a/../b", "/a/./b", "/.."})
    EXPECT_EQ(Checked_open::open(bad, O_RDONLY).error(), EINVAL) << bad;
}

TEST_P(CheckedOpen, OpensOneNameInADirectoryWithoutFollowingIt) {
  auto dir = Checked_open::open(root_ + "/in", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.has_value());
  std::filesystem::create_symlink(root_ + "/out/f.txt", root_ + "/in/link.txt");
  EXPECT_EQ(Checked_open::open_in(*dir, "link.txt", O_RDONLY).error(), ELOOP);
  auto sub = Checked_open::open_in(*dir, "sub", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(sub.has_value());
  auto file = Checked_open::open_in(*sub, "f.txt", O_RDONLY);
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(read_all(*file), "inside");
  // Only a single plain name is accepted, so a caller cannot climb out of the directory or skip a
  // level; deeper files are reached one open_in at a time, as with sub above.
  for (const char* bad : {"", ".", "..", "sub/f.txt"}) EXPECT_EQ(Checked_open::open_in(*dir, bad, O_RDONLY).error(), EINVAL);
  ::close(*sub);
  ::close(*dir);
}

TEST_P(CheckedOpen, ALinkInTheLastComponentIsRefusedWhateverTheFlags) {
  // O_DIRECTORY alone would answer ENOTDIR, O_PATH alone open the link.
  std::filesystem::create_directory_symlink(root_ + "/out", root_ + "/in/dir_link");
  std::filesystem::create_symlink(root_ + "/out/f.txt", root_ + "/in/file_link");
  // The error number of an open; 0 (the descriptor closed) when it opened.
  auto error_of = [](std::expected<int, int> opened) {
    if (opened) ::close(*opened);
    return opened ? 0 : opened.error();
  };
  auto dir = Checked_open::open(root_ + "/in", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(dir.has_value());
  for (const char* name : {"dir_link", "file_link"})
    for (int flags : {O_RDONLY | O_DIRECTORY, O_PATH, O_PATH | O_DIRECTORY}) {
      // Both entry points have to agree for each mix of flags, whether the link leads to a
      // directory or to a file.
      EXPECT_EQ(error_of(Checked_open::open(root_ + "/in/" + name, flags)), ELOOP) << name << " " << flags;
      EXPECT_EQ(error_of(Checked_open::open_in(*dir, name, flags)), ELOOP) << name << " " << flags;
    }
  // What is no link keeps its own answers.
  EXPECT_EQ(error_of(Checked_open::open(root_ + "/in/sub/f.txt", O_RDONLY | O_DIRECTORY)), ENOTDIR);
  EXPECT_EQ(error_of(Checked_open::open_in(*dir, "none", O_RDONLY | O_DIRECTORY)), ENOENT);
  EXPECT_EQ(error_of(Checked_open::open(root_ + "/in/sub", O_PATH | O_DIRECTORY)), 0);
  EXPECT_EQ(error_of(Checked_open::open_in(*dir, "sub", O_PATH)), 0);
  ::close(*dir);
  // A path the system cannot name is refused by the walk as by openat2.
  std::string named = root_ + "/in";
  while (named.size() < PATH_MAX - 1) named += named.size() == PATH_MAX - 2 ? "/" : "/a";
  // The padding ends in "a", or in "/" when a single character was left to fill; the "b" keeps the
  // path from ending in a slash.
  named.back() = 'b';
  ASSERT_EQ(named.size(), std::size_t{PATH_MAX} - 1);
  // PATH_MAX includes the closing NUL, so PATH_MAX - 1 characters still fit and the lookup fails
  // merely because the directories do not exist. One more character is too long.
  EXPECT_EQ(error_of(Checked_open::open(named, O_RDONLY)), ENOENT);
  EXPECT_EQ(error_of(Checked_open::open(named + "b", O_RDONLY)), ENAMETOOLONG);
}

// The parameter goes to force_walk_for_tests: false leaves the choice to the code, true forces the
// walk. The lambda puts the way into the test's name.
INSTANTIATE_TEST_SUITE_P(Resolution, CheckedOpen, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Walk" : "Openat2"; });

}  // namespace
}  // namespace vey
