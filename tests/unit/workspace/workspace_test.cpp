#include "core/workspace/workspace.hpp"
#include "unit/child_process.hpp"
#include "unit/cost_bounds.hpp"
#include "unit/temp_dir.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace vey {
namespace {

namespace fs = std::filesystem;
using E = Types::error_category;

// A temporary tree:
//   w/sub/           w/file.txt       w/secret/
//   w/out_link -> outside/            w/dangling -> outside/new.txt
//   w/inner_link -> w/sub/            w/secret_link -> w/secret/
//   w/loop_a <-> w/loop_b             w/rel_out -> ../outside
//   w/detour -> missing/../out_link (dangling: "missing" does not exist)
//   w/sibling_link -> w\evil/       (a sibling: its name begins with "w\")
//   w/rel_sibling -> ../w\evil      w/evil/inner.txt    w/a\b.txt
//   w/sub/L -> ../../outside
//   w2/  outside/secret.txt  w\evil/secret.txt
class WorkspaceTree : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string made = test::fresh_dir("vey_ws");
    ASSERT_FALSE(made.empty());
    base_ = fs::canonical(made).string();
    w_ = base_ + "/w";
    for (auto d : {"/w/sub", "/w/secret", "/w/evil", "/w/x", "/w2", "/outside", "/w\\evil"}) {
      fs::create_directories(base_ + d);
    }
    for (auto f : {"/file.txt", "/evil/inner.txt", "/a\\b.txt", "/..\\lit"}) std::ofstream(w_ + f) << "x";
    for (auto [name, target] : {std::pair{"/l", "x\\..\\..\\outside"}, std::pair{"/m", "..\\outside"},
                                std::pair{"/L2", "x\\..\\.."}, std::pair{"/dot_link", ".\\sub"},
                                std::pair{"/lit_link", "..\\lit"}}) {
      fs::create_symlink(target, w_ + name);
    }
    std::ofstream(base_ + "/w\\evil/secret.txt") << "x";
    std::ofstream(base_ + "/outside/secret.txt") << "x";
    fs::create_symlink("../../outside", w_ + "/sub/L");
    fs::create_directory_symlink(base_ + "/w\\evil", w_ + "/sibling_link");
    fs::create_directory_symlink("../w\\evil", w_ + "/rel_sibling");
    fs::create_directory_symlink(base_ + "/outside", w_ + "/out_link");
    fs::create_symlink(base_ + "/outside/new.txt", w_ + "/dangling");
    fs::create_directory_symlink(w_ + "/sub", w_ + "/inner_link");
    fs::create_directory_symlink(w_ + "/secret", w_ + "/secret_link");
    fs::create_symlink(w_ + "/loop_b", w_ + "/loop_a");
    fs::create_symlink(w_ + "/loop_a", w_ + "/loop_b");
    fs::create_directory_symlink("../outside", w_ + "/rel_out");
    fs::create_symlink("missing/../out_link", w_ + "/detour");
  }
  void TearDown() override { fs::remove_all(base_); }

  Workspace::t workspace() {
    auto ws = Workspace::of_dir(Workspace::make_policy({w_ + "/secret"}), w_);
    EXPECT_TRUE(ws.has_value());
    return *ws;
  }

  std::string base_, w_;
};

std::string outcome(const Result<Workspace::sandboxed_path>& r) {
  return r ? "ok " + Workspace::to_string(*r) : error_text(r.error());
}

TEST_F(WorkspaceTree, AdmitTable) {
  struct Case {
    std::string path;
    std::string expected;  // "@" stands for the root, "#" for the temp base
  };
  const std::vector<Case> cases = {
      {"", "ok @"},
      {".", "ok @"},
      {"./a", "ok @/a"},
      {"sub", "ok @/sub"},
      {"a/./b//c/", "ok @/a/b/c"},
      {"a..b", "ok @/a..b"},
      {"new/dir/file.txt", "ok @/new/dir/file.txt"},
      {"@", "ok @"},
      {"@/sub", "ok @/sub"},
      {"@/file.txt", "ok @/file.txt"},
      {"inner_link/x", "ok @/sub/x"},
      {"a/../b", "Invalid_input: path contains .."},
      {"..", "Invalid_input: path contains .."},
      {"@/..", "Invalid_input: path contains .."},
      {"a\\..\\b", "Invalid_input: path contains .."},
      {"C:data", "Invalid_input: path contains :"},
      {"a:b", "Invalid_input: path contains :"},
      {"C:/a:b", "Invalid_input: path contains :"},
      {"C:/data/x", "Invalid_input: absolute path not under any workspace root"},
      {"#/w2", "Invalid_input: absolute path not under any workspace root"},
      {"#/outside/x", "Invalid_input: absolute path not under any workspace root"},
      // Symbolic links leading out, for relative paths as for absolute ones.
      {"out_link", "Invalid_input: absolute path not under any workspace root"},
      {"out_link/x", "Invalid_input: absolute path not under any workspace root"},
      {"@/out_link/x", "Invalid_input: absolute path not under any workspace root"},
      {"out_link/new/dir/f.txt", "Invalid_input: absolute path not under any workspace root"},
      {"rel_out/f.txt", "Invalid_input: absolute path not under any workspace root"},
      {"dangling", "Invalid_input: absolute path not under any workspace root"},
      // A backslash is an ordinary character of a name: w\evil is a sibling.
      {"#/w\\evil", "Invalid_input: absolute path not under any workspace root"},
      {"#/w\\evil/secret.txt", "Invalid_input: absolute path not under any workspace root"},
      {"@\\evil/secret.txt", "Invalid_input: absolute path not under any workspace root"},
      {"sibling_link/secret.txt", "Invalid_input: absolute path not under any workspace root"},
      // Also where the sibling lacks the file and the workspace has evil/ with
      // it: the path names the sibling's file, whether or not it exists.
      {"#/w\\evil/inner.txt", "Invalid_input: absolute path not under any workspace root"},
      {"#/w\\evil\\sub/x.txt", "Invalid_input: absolute path not under any workspace root"},
      {"sibling_link/inner.txt", "Invalid_input: absolute path not under any workspace root"},
      {"rel_sibling/new.txt", "Invalid_input: absolute path not under any workspace root"},
      // A backslash separates only where no entry is named with it.
      {"sub\\main.c", "ok @/sub/main.c"},
      {"sub\\new\\x.txt", "ok @/sub/new/x.txt"},
      {"a\\b.txt", "ok @/a\\b.txt"},
      {"evil\\inner.txt", "ok @/evil/inner.txt"},
      {"new\\x.txt", "ok @/new/x.txt"},
      // A "." or ".." that a backslash splits off is a dot: it stays or climbs.
      {".\\sub\\main.c", "ok @/sub/main.c"},
      {"sub\\.\\main.c", "ok @/sub/main.c"},
      {".\\sub", "ok @/sub"},
      {".\\new\\x.txt", "ok @/new/x.txt"},
      {"new\\.\\x.txt", "ok @/new/x.txt"},
      {"@\\.\\sub", "ok @/sub"},
      {"dot_link\\x", "ok @/sub/x"},
      {"l", "Invalid_input: absolute path not under any workspace root"},
      {"l/secret.txt", "Invalid_input: absolute path not under any workspace root"},
      {"m/x", "Invalid_input: absolute path not under any workspace root"},
      {"L2", "Invalid_input: absolute path not under any workspace root"},
      {"#/w\\evil\\.\\secret.txt", "Invalid_input: absolute path not under any workspace root"},
      {"sub\\L", "Invalid_input: absolute path not under any workspace root"},
      {"sub\\L\\secret.txt", "Invalid_input: absolute path not under any workspace root"},
      {"sub/L\\new.txt", "Invalid_input: absolute path not under any workspace root"},
      // An entry named so is that entry, dots and all.
      {"lit_link", "ok @/..\\lit"},
      // A missing component undone by ".." leaves the rest to be resolved.
      {"detour/f.txt", "Invalid_input: absolute path not under any workspace root"},
      {"secret/key", "Permission_denied: @/secret/key"},
      {"secret_link/key", "Permission_denied: @/secret/key"},
      {"secret_link/new/key", "Permission_denied: @/secret/new/key"},
      {"@/secret", "Permission_denied: @/secret"},
      // A loop of links cannot be resolved.
      {"loop_a/x", "Invalid_input: path contains symbolic links that loop, or nest too deep to follow"},
      {"@/loop_b", "Invalid_input: path contains symbolic links that loop, or nest too deep to follow"},
  };
  auto ws = workspace();
  auto expand = [&](std::string s) {
    for (auto [mark, with] : {std::pair{'@', w_}, std::pair{'#', base_}}) {
      for (auto at = s.find(mark); at != std::string::npos; at = s.find(mark, at + with.size())) {
        s.replace(at, 1, with);
      }
    }
    return s;
  };
  for (const auto& c : cases) {
    const auto admitted = Workspace::admit(ws, expand(c.path));
    EXPECT_EQ(outcome(admitted), expand(c.expected)) << "path: " << c.path;
    if (!admitted) continue;
    // A canonical path holds no ".", ".." or empty component.
    const std::string& text = Workspace::to_string(*admitted);
    for (std::size_t at = 1, end; at <= text.size(); at = end + 1) {
      end = std::min(text.find('/', at), text.size());
      const std::string_view component = std::string_view(text).substr(at, end - at);
      EXPECT_TRUE(component != "" && component != "." && component != "..") << c.path << " gave " << text;
    }
  }
}

// Dots and backslashes, about n bytes, in an order that does not repeat.
std::string mixed(std::size_t n) {
  std::string text;
  for (std::uint32_t x = 12345; text.size() < n;) {
    x = x * 1103515245u + 12345u;
    text += (x >> 16) & 1 ? ".\\" : "\\";
  }
  return text;
}

// `unit` repeated to at least n bytes.
std::string repeated(std::string_view unit, std::size_t n) {
  std::string text;
  while (text.size() < n) text += unit;
  return text;
}

// What admitting a path costs grows with the bytes of the path and of the
// link targets it follows, whatever their names: backslashes in runs, dots
// split off by them, names below a missing component, a directory whose
// names are all backslashes, a link of backslashes (in one run, or in short
// pieces between slashes) followed again and again at the bottom of a deep
// tree.
TEST_F(WorkspaceTree, AdmissionLooksUpLinearlyInThePathsBytes) {
  const std::string deep = w_ + "/deep";
  std::string bottom = deep;
  for (int level = 0; level < 200; ++level) bottom += "/a";
  fs::create_directories(bottom);
  fs::create_directories(w_ + "/a/a");
  fs::create_directories(w_ + "/names");
  for (const std::string& name : {std::string("\\"), std::string("\\\\"), std::string(254, '\\') + "x"}) {
    std::ofstream(w_ + "/names/" + name) << "x";
  }
  struct Shape {
    const char* name;
    std::function<std::string(std::size_t)> path;  // of about n bytes, and the link it needs
    std::function<void(std::size_t)> prepare;
    std::string expected;                          // "@" stands for the root
  };
  std::string hops;
  for (int hop = 0; hop < 10; ++hop) hops += "/L";
  const std::string to_bottom = bottom.substr(w_.size() + 1);
  const std::vector<Shape> shapes = {
      {"a run of backslashes", [&](std::size_t n) { return w_ + std::string(n, '\\'); }, nullptr, "@"},
      {"dots and backslashes", [&](std::size_t n) { return w_ + "\\" + mixed(n); }, nullptr, "@"},
      {"names below a missing one", [&](std::size_t n) { return "nothere/" + repeated("a\\", n); }, nullptr, ""},
      {"names below existing ones", [&](std::size_t n) { return repeated("a\\", n); }, nullptr, ""},
      {"backslashes among such names", [&](std::size_t n) { return "names/" + std::string(n, '\\'); }, nullptr,
       "@/names/\\\\"},
      {"a link of backslashes, deep",
       [&](std::size_t) { return to_bottom + hops + "/f.txt"; },
       [&](std::size_t n) {
         fs::remove(bottom + "/L");
         fs::create_symlink(std::string(n, '\\'), bottom + "/L");
       },
       "@/" + to_bottom + "/f.txt"},
      {"a link of short pieces, deep",
       [&](std::size_t) { return to_bottom + hops + "/f.txt"; },
       [&](std::size_t n) {
         fs::remove(bottom + "/L");
         fs::create_symlink(repeated("\\\\\\\\\\\\\\\\/", n), bottom + "/L");
       },
       "@/" + to_bottom + "/f.txt"},
  };
  auto ws = workspace();
  for (const Shape& shape : shapes) {
    std::size_t counts[2], bytes[2];
    for (int i = 0; i < 2; ++i) {
      const std::size_t n = i == 0 ? 1000 : 4000;
      if (shape.prepare) shape.prepare(n);
      const std::string path = shape.path(n);
      const std::size_t before = Workspace::components_resolved_for_tests();
      const auto admitted = Workspace::admit(ws, path);
      counts[i] = Workspace::components_resolved_for_tests() - before;
      bytes[i] = w_.size() + path.size() + (shape.prepare ? 10 * n : 0);
      ASSERT_TRUE(admitted.has_value()) << shape.name << ": " << error_text(admitted.error());
      if (!shape.expected.empty()) {
        std::string expected = shape.expected;
        expected.replace(0, 1, w_);
        EXPECT_EQ(Workspace::to_string(*admitted), expected) << shape.name;
      }
    }
    // A few look-ups per byte at most, and no more per byte of a longer path.
    EXPECT_LE(counts[1], 2 * bytes[1]) << shape.name;
    EXPECT_LE(counts[1] - counts[0], 2 * (bytes[1] - bytes[0])) << shape.name;
  }
  // A model's "src\\main.c" looks up a name or two, and a Windows-style path
  // of ten components a few dozen, whatever else their directories hold
  // (names with backslashes among them).
  fs::create_directories(w_ + "/big/src");
  fs::create_directories(w_ + "/big/s1/s2/s3");
  for (int i = 0; i < 2000; ++i) std::ofstream(w_ + "/big/f\\" + std::to_string(i));
  const std::pair<const char*, const char*> windows_paths[] = {
      {"big/src\\main.c", "/big/src/main.c"},
      {"big\\s1\\s2\\s3\\s4\\s5\\s6\\s7\\s8\\s9\\f.txt", "/big/s1/s2/s3/s4/s5/s6/s7/s8/s9/f.txt"},
  };
  for (const auto& [path, expected] : windows_paths) {
    const std::size_t before = Workspace::components_resolved_for_tests();
    EXPECT_EQ(outcome(Workspace::admit(ws, path)), "ok " + w_ + expected);
    EXPECT_LT(Workspace::components_resolved_for_tests() - before, 100u) << path;
  }
}

// In a directory not listed yet, the names a component may begin with are
// looked up; past a floor of look-ups its listing is read in steps as the
// look-ups go on, each read on from the open that began it (one listing
// opened, each entry read once), and read to its end once the look-ups would
// cost more than what its size says is left. The size is a hint, whatever it
// says: one block for 10,000 entries (as an overlay's directory reports)
// lists nothing for a path of 26 components, and stops being believed past
// eight times its count; a fifth of the truth lists once a few look-ups
// have priced look-ups there; 110 MB (an emptied ext4 directory) or nothing
// (0) leaves the look-ups bounded by the reading they pay for, and 1 GB,
// which 2 KB of pieces could not cost as much as, by a listing read at an
// eighth of that pace past a cap. A short path lists nothing where its
// look-ups could not cost what the size says.
// Prices are set here (a look-up costs 32 entries), so that what is done is
// the same on every machine.
TEST_F(WorkspaceTree, ADirectoryCostsTheCheaperOfItsLookUpsAndOneListing) {
  constexpr std::size_t kEntries = 10000;
  // A look-up costs 32 entries' reading.
  constexpr std::int64_t kLookUpNs = 32;
  std::string windows = "plain", chain = w_ + "/plain";
  for (int level = 1; level <= 24; ++level) {
    windows += "\\s" + std::to_string(level);
    chain += "/s" + std::to_string(level);
  }
  fs::create_directories(chain);
  for (std::size_t i = 1; i < kEntries; ++i) std::ofstream(w_ + "/plain/e" + std::to_string(i));
  const std::string two_kb = "plain/" + mixed(2048) + "f.txt";
  std::string deeper = windows;
  for (int level = 25; level <= 40; ++level) deeper += "\\t" + std::to_string(level);
  struct Case {
    const char* size_says;
    std::optional<off_t> size;  // that plain/ reports; nullopt: its own
    std::string path, expected;
    std::size_t most_look_ups, least_entries, most_entries, most_listings;
  };
  const std::size_t all = kEntries + 2;  // with "." and ".."
  const off_t truly = 32 * kEntries;
  const std::vector<Case> cases = {
      {"its own", std::nullopt, two_kb, "/plain/f.txt", kEntries / 8, all, all, 1},
      {"its own", std::nullopt, "plain\\s1\\s2\\f.txt", "/plain/s1/s2/f.txt", 40, 0, 0, 0},
      {"one block", 4096, windows + "\\f.txt", chain.substr(w_.size()) + "/f.txt", 26 * 27 / 2 + 60, 0, 0, 0},
      {"one block", 4096, deeper,
       chain.substr(w_.size()) + "/t25/t26/t27/t28/t29/t30/t31/t32/t33/t34/t35/t36/t37/t38/t39/t40", 600, 1,
       kEntries / 2, 24},
      {"a fifth of the truth", truly / 5, two_kb, "/plain/f.txt", 32, all, all, 1},
      {"the truth", truly, two_kb, "/plain/f.txt", 300, all, all, 1},
      {"four times the truth", 4 * truly, "plain/" + mixed(60) + "f.txt", "/plain/f.txt", 1000, 0, 0, 0},
      {"110 MB", off_t{110} << 20, two_kb, "/plain/f.txt", 300, all, all, 1},
      {"1 GB", off_t{1} << 30, two_kb, "/plain/f.txt", 1024 + 8 * kEntries / 32 + 800, all, all, 1},
      {"nothing", 0, two_kb, "/plain/f.txt", (all + 1024) / 32 + 256, all, all, 1},
  };
  auto ws = workspace();
  Workspace::prices_for_tests(Workspace::prices{kLookUpNs, 1});
  for (const Case& c : cases) {
    if (c.size) ASSERT_TRUE(Workspace::directory_size_for_tests(w_ + "/plain", *c.size));
    else Workspace::directory_size_for_tests(w_, std::nullopt);
    const std::string label = std::string(c.size_says) + ": " + c.path.substr(0, 60);
    const std::size_t looked_up = Workspace::components_resolved_for_tests();
    const std::size_t read = Workspace::entries_read_for_tests();
    const std::size_t opened = Workspace::listings_opened_for_tests();
    EXPECT_EQ(outcome(Workspace::admit(ws, c.path)), "ok " + w_ + c.expected) << label;
    const std::size_t look_ups = Workspace::components_resolved_for_tests() - looked_up;
    const std::size_t entries = Workspace::entries_read_for_tests() - read;
    EXPECT_LE(look_ups, c.most_look_ups) << label;
    EXPECT_GE(entries, c.least_entries) << label;
    EXPECT_LE(entries, c.most_entries) << label;
    EXPECT_LE(Workspace::listings_opened_for_tests() - opened, c.most_listings) << label;
  }
  Workspace::prices_for_tests(std::nullopt);
  Workspace::directory_size_for_tests(w_, std::nullopt);
}

// Makes files `prefix`0, `prefix`1, ... in `dir` (made if missing).
void fill(const std::string& dir, std::size_t entries, const char* prefix) {
  fs::create_directories(dir);
  for (std::size_t i = 0; i < entries; ++i) {
    ::close(::open((dir + "/" + prefix + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
  }
}

// Runs `check` in a child of its own, on trees that `make` makes, on those
// of `kinds` that the machine allows: in a fresh directory of the test's own
// file system ("own"), and, in a mount namespace of the child's own, on a
// tmpfs, a ramfs and overlays (`make` makes their lower
// layer; every top-level directory of it is also made in the upper one,
// holding each of `upper_files` files in turn, so that the merged directory
// reports the upper's size and builds its merged listing at the first read
// of each open). `check(root)` answers "ok" or what went wrong; the lines of
// those that are not "ok", with what the machine refused printed, or what
// the child did.
std::string on_file_systems(const std::function<void(const std::string& root)>& make,
                            const std::function<std::string(const std::string& root)>& check,
                            const std::vector<std::size_t>& upper_files = {0},
                            const std::vector<std::string>& kinds = {"own", "tmpfs", "ramfs", "overlay"}) {
  const std::string made = test::fresh_dir("vey_fs");
  if (made.empty()) return "no fresh directory";
  const std::string base = fs::canonical(made).string();
  const auto out = test::in_child([&]() -> std::optional<std::string> {
    std::string text;
    const auto run = [&](const std::string& kind, const std::string& root) {
      text += kind + ": " + check(root) + "\n";
    };
    struct statfs st {};
    const bool ext4 = ::statfs(base.c_str(), &st) == 0 && st.f_type == 0xEF53;
    const auto wanted = [&](const std::string& kind) { return std::ranges::count(kinds, kind) > 0; };
    if (wanted("own")) {
      make(base + "/own");
      run(ext4 ? "ext4" : "the test's own", base + "/own");
    }
    const std::string mounted = base + "/mounted";
    fs::create_directories(mounted);
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return text + "tmpfs, ramfs, overlay: skipped (no mount namespace: " + std::strerror(errno) + ")\n";
    }
    for (const char* kind : {"tmpfs", "ramfs"}) {
      if (!wanted(kind)) continue;
      if (::mount(kind, mounted.c_str(), kind, 0, nullptr) != 0) {
        text += std::string(kind) + ": skipped (" + std::strerror(errno) + ")\n";
        continue;
      }
      make(mounted);
      run(kind, mounted);
      ::umount(mounted.c_str());
    }
    if (!wanted("overlay")) return text;
    const std::string lower = base + "/lower";
    make(lower);
    for (const std::size_t files : upper_files) {
      const std::string upper = base + "/upper" + std::to_string(files), work = base + "/work" + std::to_string(files);
      for (const auto& entry : fs::directory_iterator(lower)) {
        if (entry.is_directory()) fill(upper + "/" + entry.path().filename().string(), files, "u");
      }
      fs::create_directories(upper);
      fs::create_directories(work);
      const std::string kind = "overlay, " + std::to_string(files) + " files above";
      const std::string options = "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
      if (::mount("overlay", mounted.c_str(), "overlay", 0, options.c_str()) != 0) {
        text += kind + ": skipped (" + std::strerror(errno) + ")\n";
        continue;
      }
      run(kind, mounted);
      ::umount(mounted.c_str());
    }
    return text;
  });
  fs::remove_all(base);
  if (!out) return "child failed";
  std::string wrong;
  for (std::size_t at = 0; at < out->size();) {
    const std::size_t end = out->find('\n', at);
    const std::string line = out->substr(at, end - at);
    at = end == std::string::npos ? out->size() : end + 1;
    if (line.find(": skipped (") != std::string::npos) std::cout << line << "\n";
    else if (!line.ends_with(": ok")) wrong += line + "\n";
  }
  return wrong;
}

// What admitting `path` in the workspace `root` did: "ok" where it answered
// `root` + `expected` within the look-ups, entries read and listings opened
// given, else what it answered or did.
std::string admitted_within(const std::string& root, const std::string& path, const std::string& expected,
                            std::size_t most_look_ups, std::size_t most_entries, std::size_t most_listings) {
  auto ws = Workspace::of_dir(Workspace::make_policy({}), root);
  if (!ws) return "no workspace";
  const std::size_t looked_up = Workspace::components_resolved_for_tests();
  const std::size_t read = Workspace::entries_read_for_tests();
  const std::size_t opened = Workspace::listings_opened_for_tests();
  const std::string answer = outcome(Workspace::admit(*ws, path));
  const std::size_t look_ups = Workspace::components_resolved_for_tests() - looked_up;
  const std::size_t entries = Workspace::entries_read_for_tests() - read;
  const std::size_t listings = Workspace::listings_opened_for_tests() - opened;
  if (answer != "ok " + root + expected) return answer;
  if (look_ups > most_look_ups || entries > most_entries || listings > most_listings) {
    return std::to_string(look_ups) + " look-ups, " + std::to_string(entries) + " entries, " +
           std::to_string(listings) + " listings";
  }
  return "ok";
}

// The same bounds on the file systems this machine mounts, where a
// directory's size says little: tmpfs (20 bytes an entry), ramfs (0), an
// overlay whose directory is in both layers (it reports its upper one's
// size, one block, and builds the whole merged listing at its first read),
// each with 5,000 entries (the overlay's upper directory empty, and with
// 1,000 files), and an ext4 directory that held 20,000 names of
// 250 bytes and keeps their blocks. A path of 26 components lists nothing;
// 2 KB of pieces read a listing once, and in the emptied directory after a
// few dozen look-ups. Prices are set (a look-up costs 32 entries), so that
// what is done is the same on every machine.
TEST(WorkspaceFileSystems, ASizeThatMisleadsCostsNoMore) {
  constexpr std::size_t kEntries = 20000, kMounted = 5000;
  Workspace::prices_for_tests(Workspace::prices{32, 1});
  std::string windows = "big", chain = "/big";
  for (int level = 1; level <= 24; ++level) {
    windows += "\\s" + std::to_string(level);
    chain += "/s" + std::to_string(level);
  }
  const auto make = [&](const std::string& root) {
    fill(root + "/big", kMounted, "e");
    fs::create_directories(root + chain);
    std::ofstream(root + chain + "/f.txt") << "x";
  };
  EXPECT_EQ(on_file_systems(make,
                            [&](const std::string& root) {
                              const std::string windows_answer = admitted_within(
                                  root, windows + "\\f.txt", chain + "/f.txt", 26 * 27 / 2 + 60, 0, 0);
                              const std::string pieces_answer = admitted_within(
                                  root, "big/" + mixed(2048) + "f.txt", "/big/f.txt", 2 * kMounted / 32 + 300,
                                  kMounted + 1100, 1);
                              return windows_answer == "ok" && pieces_answer == "ok"
                                         ? std::string("ok")
                                         : windows_answer + " / " + pieces_answer;
                            },
                            {0, 1000}),
            "");
  // An ext4 directory made big, then emptied.
  const std::string made = test::fresh_dir("vey_fs");
  ASSERT_FALSE(made.empty());
  const std::string base = fs::canonical(made).string();
  struct statfs st {};
  if (::statfs(base.c_str(), &st) != 0 || st.f_type != 0xEF53) {
    std::cout << "emptied ext4: skipped (" << base << " is no ext4)\n";
  } else {
    const auto name = [](std::size_t i) { return (std::to_string(i) + std::string(250, 'x')).substr(0, 250); };
    fs::create_directories(base + "/big");
    for (std::size_t i = 0; i < kEntries; ++i) {
      ::close(::open((base + "/big/" + name(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
    }
    for (std::size_t i = 2; i < kEntries; ++i) ::unlink((base + "/big/" + name(i)).c_str());
    EXPECT_EQ(admitted_within(base, "big/" + mixed(2048) + "f.txt", "/big/f.txt", 100, 10, 1), "ok");
  }
  fs::remove_all(base);
  Workspace::prices_for_tests(std::nullopt);
}

// Units of a link's target that leave big/ and come back: "s1\<k>" is one
// new look-up in big/ (no entry is so named), then s1 is entered, <k> is
// missing there, and ".." twice climbs back; about `visits` of them, in
// links big/L0 -> ... -> big/L<n> of at most `per_link` units each, the
// last ending in `end`.
void make_visits(const std::string& big, std::size_t visits, const std::string& end,
                 std::size_t per_link = SIZE_MAX) {
  std::size_t k = 0;
  for (int link = 0; k < visits; ++link) {
    std::string target;
    for (std::size_t units = 0; k < visits && target.size() < 3900 && units < per_link; ++units) {
      target += "s1\\" + std::to_string(k++) + "/../../";
    }
    target += k < visits ? "L" + std::to_string(link + 1) : end;
    fs::create_symlink(target, big + "/L" + std::to_string(link));
  }
}

// A path that leaves a directory and comes back, again and again: past the
// floor, big/'s listing is read on from the one open that began it, however
// often the path comes back, on every file system here: no listing opened
// again, no entry read twice.
TEST(WorkspaceFileSystems, APathThatComesBackReadsOneListing) {
  constexpr std::size_t kEntries = 5000, kVisits = 800;
  const auto make = [&](const std::string& root) {
    fill(root + "/big", kEntries, "e");
    fs::create_directories(root + "/big/s1");
    std::ofstream(root + "/big/f.txt") << "x";
    make_visits(root + "/big", kVisits, "f.txt");
  };
  EXPECT_EQ(on_file_systems(make,
                            [&](const std::string& root) {
                              return admitted_within(root, "big/L0", "/big/f.txt", 20 * kVisits,
                                                     2 * (kEntries + 10), 2);
                            }),
            "");
}

// Past the cap, where what is left of the path could never make its
// look-ups cost what the size says big/'s listing would: a chain of links
// holding a few dozen visits each (so that the rest of the path holds few
// backslashes at any time) makes 1,600 look-ups in big/, whose size tells
// the truth. Nothing is read before the cap; past it the listing is read at
// an eighth of the look-ups' pace, so that it costs at most an eighth more
// than they do: not read whole at the cap, nor at their pace. Prices are set
// (a look-up costs 8 entries), so that what is done is the same on every
// machine.
TEST_F(WorkspaceTree, PastTheCapARestTooShortReadsAtAnEighthOfThePace) {
  constexpr std::size_t kEntries = 10000, kVisits = 1600, kPerLink = 42, kCap = 1024;
  fill(w_ + "/big", kEntries, "e");
  fs::create_directories(w_ + "/big/s1");
  std::ofstream(w_ + "/big/f.txt") << "x";
  make_visits(w_ + "/big", kVisits, "f.txt", kPerLink);
  const auto ws = workspace();
  ASSERT_TRUE(Workspace::directory_size_for_tests(w_ + "/big", 32 * kEntries));
  Workspace::prices_for_tests(Workspace::prices{32, 4});
  const std::size_t read = Workspace::entries_read_for_tests();
  EXPECT_EQ(outcome(Workspace::admit(ws, "big/L0")), "ok " + w_ + "/big/f.txt");
  const std::size_t entries = Workspace::entries_read_for_tests() - read;
  Workspace::prices_for_tests(std::nullopt);
  Workspace::directory_size_for_tests(w_, std::nullopt);
  // The look-ups past the cap cost an entry each at an eighth of their pace;
  // a call reads at most 4 KB of records more.
  EXPECT_LE(entries, kVisits - kCap + 4096 / 24);
}

// The same on ramfs, admitted over and over while another thread makes and
// removes other files in big/: the listing, read in steps as the path comes
// back, holds every entry that stayed (there an offset is a place in the
// list, which removals before it move), so k\v, listed last, is found every
// time.
TEST(WorkspaceFileSystems, ListingsReadInStepsUnderChurnMissNoEntry) {
  constexpr std::size_t kEntries = 20000, kVisits = 1000, kAdmissions = 100;
  const auto make = [&](const std::string& root) {
    fs::create_directories(root + "/big/k\\v");
    fill(root + "/big", kEntries, "e");
    fs::create_directories(root + "/big/s1");
    std::ofstream(root + "/big/k\\v/f.txt") << "x";
    make_visits(root + "/big", kVisits, "k\\v\\f.txt");
  };
  // Look-ups priced high against entries, so that the listing is read to
  // its end over the visits.
  Workspace::prices_for_tests(Workspace::prices{32, 1});
  const std::string wrong = on_file_systems(make, [&](const std::string& root) {
    std::atomic<bool> done{false};
    std::thread churn([&] {
      for (std::size_t round = 0; !done.load(); ++round) {
        for (int i = 0; i < 100; ++i) {
          const std::string name = root + "/big/churn" + std::to_string(i);
          if (round % 2 == 0) ::close(::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
          else ::unlink(name.c_str());
        }
      }
    });
    std::map<std::string, int> answers;
    std::size_t listed = 0;
    for (std::size_t i = 0; i < kAdmissions; ++i) {
      const std::size_t read = Workspace::entries_read_for_tests();
      auto ws = Workspace::of_dir(Workspace::make_policy({}), root);
      ++answers[ws ? outcome(Workspace::admit(*ws, "big/L0")) : "no workspace"];
      listed += Workspace::entries_read_for_tests() - read >= kEntries;
    }
    done = true;
    churn.join();
    std::string text;
    for (const auto& [answer, times] : answers) {
      if (answer != "ok " + root + "/big/k\\v/f.txt") text += std::to_string(times) + " times " + answer + "; ";
    }
    if (listed < kAdmissions / 2) text += "listed whole " + std::to_string(listed) + " times; ";
    return text.empty() ? std::string("ok") : text;
  }, {}, {"ramfs"});
  Workspace::prices_for_tests(std::nullopt);
  EXPECT_EQ(wrong, "");
}

// A directory that may be searched but not listed: each name a component
// could begin with is looked up once, within a budget that grows with the
// path and is capped (a run of backslashes or of ".\\" costs its first
// step's look-ups), and names checked again within an allowance of their
// own; one that may not be searched cannot be resolved.
TEST_F(WorkspaceTree, DirectoriesThatCannotBeListedOrSearched) {
  fs::create_directories(w_ + "/locked/sub");
  fs::create_directories(w_ + "/locked/d\\e");
  fs::create_directories(w_ + "/closed/sub");
  fs::permissions(base_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(w_ + "/locked", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(w_ + "/closed", fs::perms::owner_read | fs::perms::owner_write);
  const auto ws = workspace();
  const std::string too_many =
      "Invalid_input: path holds too many backslashes to resolve in a directory that cannot be listed";
  const std::string denied = "Invalid_input: path cannot be resolved: Permission denied";
  // 55 execute-only directories, one in another.
  std::string nested = "locked", nested_path = "/locked";
  for (int level = 1; level <= 55; ++level) {
    const std::string name = (level < 10 ? "d0" : "d") + std::to_string(level);
    nested += "\\" + name;
    nested_path += "/" + name;
    fs::create_directory(w_ + nested_path);
  }
  std::ofstream(w_ + nested_path + "/f.txt") << "x";
  for (std::string at = nested_path; at != "/locked"; at.resize(at.rfind('/'))) {
    fs::permissions(w_ + at, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  // Every directory of xo/a/d1/.../d72 (and of dir1..., folder1...) may be
  // searched only: each prefix of the path is admitted.
  constexpr int kDeepest = 72;
  const auto search_only = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  std::vector<std::string> deepest;
  for (const std::string name : {"d", "dir", "folder"}) {
    std::string at = w_ + "/xo/a";
    for (int level = 1; level <= kDeepest; ++level) at += "/" + name + std::to_string(level);
    fs::create_directories(at);
    deepest.push_back(at);
  }
  for (std::string at : deepest) {
    for (; at != w_; at.resize(at.rfind('/'))) fs::permissions(at, search_only);
  }
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"locked/d\\e\\new.txt", "ok @/locked/d\\e/new.txt"},
      {"locked/sub\\x.txt", "ok @/locked/sub/x.txt"},
      {"locked/.\\sub", "ok @/locked/sub"},
      {nested + "\\f.txt", "ok @" + nested_path + "/f.txt"},
      {"locked/" + std::string(8192, '\\'), "ok @/locked"},
      {"locked/" + repeated(".\\", 16000) + "sub", "ok @/locked/sub"},
      // Names checked again are not charged to the look-ups' budget.
      {"locked/" + std::string(154, '\\') + "x", "ok @/locked/x"},
      {"locked/" + std::string(255, '\\') + "x", "ok @/locked/x"},
      {"locked/" + std::string(600, '\\') + "x", "ok @/locked/x"},
      {"locked/" + mixed(8192), too_many},
      {"closed", "ok @/closed"},
      {"closed/x", denied},
      {"closed\\x", denied},
      {"closed/sub/new.txt", denied},
  };
  // 64 KB of distinct pieces would be allowed four look-ups per byte: they
  // stop at the cap, and so does the table that remembers them.
  const std::string out = test::as_unprivileged([&] {
    std::string text;
    for (const auto& [path, expected] : cases) text += outcome(Workspace::admit(ws, path)) + "\n";
    for (const std::string name : {"d", "dir", "folder"}) {
      std::string path = "xo\\a", canonical = w_ + "/xo/a";
      for (int level = 1; level <= kDeepest; ++level) {
        path += "\\" + name + std::to_string(level);
        canonical += "/" + name + std::to_string(level);
        const std::string answer = outcome(Workspace::admit(ws, path));
        if (answer != "ok " + canonical) text += name + std::to_string(level) + ": " + answer + "\n";
      }
    }
    const std::size_t before = Workspace::components_resolved_for_tests();
    text += outcome(Workspace::admit(ws, "locked/" + mixed(64 * 1024))) + "\n";
    const std::size_t looked_up = Workspace::components_resolved_for_tests() - before;
    text += looked_up <= 65536 + 100 ? "capped\n" : std::to_string(looked_up) + " look-ups\n";
    return text;
  });
  std::string expected;
  for (const auto& c : cases) expected += (c.second.starts_with("ok @") ? "ok " + w_ + c.second.substr(4) : c.second) + "\n";
  EXPECT_EQ(out, expected + too_many + "\ncapped\n");
  fs::permissions(w_ + "/closed", fs::perms::owner_all);
  for (std::string at : deepest) {
    for (; at != w_; at.resize(at.rfind('/'))) fs::permissions(at, fs::perms::owner_all);
  }
}

// With the descriptor table full but for one, no directory below "/" can be
// opened, nor listed: a path that must be resolved a component at a time is
// refused, never laid out as text past a link that could not be read (sub\L
// leads out), while what realpath resolves whole is judged as ever. With one
// more free, the same paths resolve.
TEST_F(WorkspaceTree, DescriptorsRunningOutFailTheAdmission) {
  const auto ws = workspace();
  // Its first component, followed by backslashes, has "/" listed.
  const std::size_t second = base_.find('/', 1);
  const std::string through_root =
      base_.substr(0, second) + std::string(40, '\\') + base_.substr(second) + "/w/sub\\L\\secret.txt";
  const std::vector<std::string> paths = {"sub\\L",      "sub\\L\\secret.txt", "sub\\L\\new.txt", "sub/L\\new.txt",
                                          "sub\\main.c", through_root,          "sub/L/secret.txt", "file.txt"};
  const auto admitted_with = [&](int left) {
    return test::in_child([&]() -> std::optional<std::string> {
      const auto held = test::fill_descriptors(left);
      if (!held) return std::nullopt;
      std::string text;
      for (const std::string& path : paths) text += outcome(Workspace::admit(ws, path)) + "\n";
      return text;
    });
  };
  const std::string no_descriptor = "Invalid_input: path cannot be resolved: Too many open files\n";
  const std::string outside = "Invalid_input: absolute path not under any workspace root\n";
  const std::string file = "ok " + w_ + "/file.txt\n";
  const auto one = admitted_with(1), two = admitted_with(2);
  ASSERT_TRUE(one && two) << "no descriptor table to fill here";
  EXPECT_EQ(*one, no_descriptor + no_descriptor + no_descriptor + no_descriptor + no_descriptor + no_descriptor +
                      outside + file);
  EXPECT_EQ(*two, outside + outside + outside + outside + "ok " + w_ + "/sub/main.c\n" + outside + outside + file);
}

// A listing begun and not ended keeps its descriptor while the path goes on,
// but lets it go where another open finds none left: with two descriptors
// free (the directory held and one more), a path that begins a listing in
// many/ and then enters many/sub is admitted, as where listings are read
// whole. Prices are set (a look-up costs 32 entries) and many/ tells no
// size, so that the listing is begun and not ended there.
TEST_F(WorkspaceTree, AListingBegunIsLetGoWhereDescriptorsRunOut) {
  fill(w_ + "/many", 5000, "e");
  fs::create_directories(w_ + "/many/sub");
  std::ofstream(w_ + "/many/sub/file.txt") << "x";
  const auto ws = workspace();
  const std::string path = "many/" + std::string(40, '\\') + "sub/file.txt";
  Workspace::prices_for_tests(Workspace::prices{32, 1});
  const auto admitted_with = [&](int left) {
    return test::in_child([&]() -> std::optional<std::string> {
      const auto held = test::fill_descriptors(left);
      if (!held || !Workspace::directory_size_for_tests(w_ + "/many", 0)) return std::nullopt;
      const std::size_t opened = Workspace::listings_opened_for_tests();
      const std::size_t read = Workspace::entries_read_for_tests();
      const std::string answer = outcome(Workspace::admit(ws, path));
      const bool begun = Workspace::listings_opened_for_tests() > opened && Workspace::entries_read_for_tests() - read < 5000;
      return answer + (begun ? "" : " (no listing begun and not ended)");
    });
  };
  const auto two = admitted_with(2), many = admitted_with(20);
  Workspace::prices_for_tests(std::nullopt);
  ASSERT_TRUE(two && many) << "no descriptor table to fill here";
  EXPECT_EQ(*two, "ok " + w_ + "/many/sub/file.txt");
  EXPECT_EQ(*many, "ok " + w_ + "/many/sub/file.txt");
}

// Threads admitting at once, with two descriptors free for each (what a
// resolution needs where it keeps no listing: the directory held and one
// more): each path begins listings in big directories and goes on below
// them, and every admission is answered, none refused for want of a
// descriptor that another resolution keeps for a listing. Prices are set (a
// look-up costs 32 entries) and the directories tell no size (as on ramfs),
// so that listings are begun and kept there.
TEST_F(WorkspaceTree, ListingsKeptByOneResolutionLeaveOthersTheirDescriptors) {
  constexpr int kThreads = 4, kAdmissions = 25, kLevels = 8;
  std::string dir = w_, path, expected;
  std::vector<std::string> dirs;
  for (int level = 1; level <= kLevels; ++level) {
    const std::string name = "d" + std::to_string(level);
    dir += "/" + name;
    fill(dir, 2000, "e");
    dirs.push_back(dir);
    path += name + repeated("\\.", 60) + "/";
    expected += "/" + name;
  }
  std::ofstream(dir + "/f.txt") << "x";
  path += "f.txt";
  expected = "ok " + w_ + expected + "/f.txt";
  const auto ws = workspace();
  const auto answers = test::in_child([&]() -> std::optional<std::string> {
    Workspace::prices_for_tests(Workspace::prices{32, 1});
    for (const std::string& each : dirs) {
      if (!Workspace::directory_size_for_tests(each, 0)) return "no size set for " + each;
    }
    const auto held = test::fill_descriptors(2 * kThreads);
    if (!held) return std::nullopt;
    std::mutex lock;
    std::map<std::string, int> answered;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kAdmissions; ++i) {
          const std::string answer = outcome(Workspace::admit(ws, path));
          const std::lock_guard guard(lock);
          ++answered[answer == expected ? "ok" : answer];
        }
      });
    }
    for (auto& thread : threads) thread.join();
    std::string text;
    for (const auto& [answer, times] : answered) text += std::to_string(times) + " " + answer + "\n";
    return text;
  });
  ASSERT_TRUE(answers) << "no descriptor table to fill here";
  EXPECT_EQ(*answers, std::to_string(kThreads * kAdmissions) + " ok\n");
}

// A path that goes round six big directories, coming back to each many
// times, while a resolution keeps at most four listings begun: one let go a
// second time is read to its end then, so that each directory costs at most
// two of its listings (where each let-go dropped its listing, one was opened
// again at most visits: 195 here). Prices are set (a look-up costs 8
// entries, so that the look-ups alone never have a listing read to its end).
TEST_F(WorkspaceTree, ListingsLetGoAreReadAtMostTwice) {
  constexpr std::size_t kEntries = 3000, kDirectories = 6, kRounds = 120;
  for (std::size_t i = 0; i < kDirectories; ++i) {
    fill(w_ + "/d" + std::to_string(i), kEntries, "e");
    fs::create_directories(w_ + "/d" + std::to_string(i) + "/s1");
  }
  std::ofstream(w_ + "/d0/f.txt") << "x";
  // Links in d0 whose units enter each directory in turn, look one new name
  // up there (s1\<k>), step into s1 and climb back.
  std::size_t k = 0;
  for (int link = 0; k < kRounds * kDirectories; ++link) {
    std::string target;
    while (k < kRounds * kDirectories && target.size() < 3900) {
      target += "../d" + std::to_string(k % kDirectories) + "/s1\\" + std::to_string(k) + "/../../";
      ++k;
    }
    target += k < kRounds * kDirectories ? "../d0/L" + std::to_string(link + 1) : "../d0/f.txt";
    fs::create_symlink(target, w_ + "/d0/L" + std::to_string(link));
  }
  const auto ws = workspace();
  Workspace::prices_for_tests(Workspace::prices{32, 4});
  const std::size_t opened = Workspace::listings_opened_for_tests();
  const std::size_t read = Workspace::entries_read_for_tests();
  EXPECT_EQ(outcome(Workspace::admit(ws, "d0/L0")), "ok " + w_ + "/d0/f.txt");
  const std::size_t listings = Workspace::listings_opened_for_tests() - opened;
  const std::size_t entries = Workspace::entries_read_for_tests() - read;
  Workspace::prices_for_tests(std::nullopt);
  EXPECT_GE(listings, kDirectories);
  EXPECT_LE(listings, 2 * kDirectories);
  EXPECT_LE(entries, 2 * kDirectories * (kEntries + 3));
}

// grep's admission of a link it found: `name` is one entry of the directory
// held, never a path nor a dot; the link's target is resolved from there.
TEST_F(WorkspaceTree, AdmitLinkTakesOneEntrysName) {
  const auto ws = workspace();
  const int dir = ::open(w_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const std::string not_a_name = "Invalid_input: link name is not the name of one entry";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", not_a_name},
      {".", not_a_name},
      {"..", not_a_name},
      {"out_link/secret.txt", not_a_name},
      {"inner_link/", not_a_name},
      {"dot_link", "ok @/sub"},
      {"l", "Invalid_input: absolute path not under any workspace root"},
      {"lit_link", "ok @/..\\lit"},
  };
  for (const auto& [name, expected] : cases) {
    const std::string wanted = expected.starts_with("ok @") ? "ok " + w_ + expected.substr(4) : expected;
    EXPECT_EQ(outcome(Workspace::admit_link(ws, dir, w_, name)), wanted) << "name: " << name;
  }
  ::close(dir);
}

// A ".." is followed through the directory held, so the text built must
// still name the directory reached: where a directory the resolution stood
// in was moved meanwhile (mv, moved below deep/deeper between the descent and
// the climb), the path is resolved once more from the root, and refused
// where that happens again (m exchanged with another directory at every
// climb). J and K climb out of mv to s, a link out of the workspace, which a
// text trimmed blindly would have admitted as <ws>/s without reading it.
class MovedWhileResolved : public WorkspaceTree {
 protected:
  void SetUp() override {
    WorkspaceTree::SetUp();
    fs::create_directories(w_ + "/mv");
    fs::create_directories(w_ + "/deep/deeper/mv2");
    fs::create_directories(w_ + "/d");
    fs::create_symlink("../outside", w_ + "/s");
    fs::create_symlink("mv\\..\\s", w_ + "/J");
    fs::create_symlink("mv/../s", w_ + "/K");
    fs::create_symlink("..\\s", w_ + "/d/up");
  }
  void TearDown() override {
    Workspace::before_climbing_for_tests({});
    WorkspaceTree::TearDown();
  }

  // What admitting each way to J and K answers, one line each.
  std::string admissions() {
    const auto ws = workspace();
    const int dir = ::open(w_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    std::string text;
    for (const char* link : {"J", "K"}) {
      text += outcome(Workspace::admit(ws, std::string(link) + "/new.txt")) + "\n";
      text += outcome(Workspace::admit_link(ws, dir, w_, link)) + "\n";
    }
    ::close(dir);
    return text;
  }

  std::string moved_away() const { return w_ + "/deep/deeper/mv"; }
};

TEST_F(MovedWhileResolved, AClimbThatMissesItsDirectoryResolvesAgain) {
  const std::string outside = "Invalid_input: absolute path not under any workspace root\n";
  const std::string changed = "Invalid_input: path cannot be resolved: the path changed while it was resolved\n";
  EXPECT_EQ(admissions(), outside + outside + outside + outside);
  // Moved once, before the first climb of each admission.
  Workspace::before_climbing_for_tests([&] {
    if (fs::exists(w_ + "/mv")) fs::rename(w_ + "/mv", moved_away());
  });
  std::string once;
  for (int i = 0; i < 4; ++i) {
    const std::string all = admissions();
    fs::rename(moved_away(), w_ + "/mv");
    once = all;
  }
  EXPECT_EQ(once, outside + outside + outside + outside);
  // Exchanged at every climb: the second resolution meets a move too.
  Workspace::before_climbing_for_tests([&] {
    ::renameat2(AT_FDCWD, (w_ + "/mv").c_str(), AT_FDCWD, (w_ + "/deep/deeper/mv2").c_str(), RENAME_EXCHANGE);
  });
  EXPECT_EQ(admissions(), changed + changed + changed + changed);
}

// admit_link starts in the directory that grep holds, which may have moved
// since grep reached it: a target that climbs above it is resolved from the
// root, by the names grep came by (d, now gone: laid out as written).
TEST_F(MovedWhileResolved, AClimbAboveTheLinksDirectoryResolvesFromTheRoot) {
  const auto ws = workspace();
  const int d = ::open((w_ + "/d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(d, 0);
  EXPECT_EQ(outcome(Workspace::admit_link(ws, d, w_ + "/d", "up")),
            "Invalid_input: absolute path not under any workspace root");
  fs::rename(w_ + "/d", w_ + "/deep/deeper/d");
  EXPECT_EQ(outcome(Workspace::admit_link(ws, d, w_ + "/d", "up")), "ok " + w_ + "/d/up");
  ::close(d);
}

// The level a climb above admit_link's directory reaches is checked by its
// path; where that path is too long to open whole (22 levels of 200-byte
// names), the entry is resolved again from the root, a name at a time, and
// admitted as any other.
TEST_F(WorkspaceTree, AClimbAboveTheLinksDirectoryPastThePathLimitIsAdmitted) {
  const std::string name(200, 'n');
  constexpr int kLevels = 22, kHalf = kLevels / 2;
  std::string path = w_, above;
  int fd = ::open(w_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC), half = -1;
  for (int level = 1; level <= kLevels; ++level) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0700), 0);
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0);
    if (level == kHalf) half = next;
    if (level != kHalf + 1) ::close(fd);
    fd = next;
    above = path;
    path += "/" + name;
  }
  ASSERT_GT(above.size(), static_cast<std::size_t>(PATH_MAX));
  const int file = ::openat(fd, "../f.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  ::close(file);
  ASSERT_EQ(::symlinkat("../f.txt", fd, "up"), 0);
  ASSERT_EQ(::symlinkat("..\\f.txt", fd, "back"), 0);
  const auto ws = workspace();
  const auto admitted = [&](const char* link) {
    std::string text = outcome(Workspace::admit_link(ws, fd, path, link));
    if (const auto at = text.find(above); at != std::string::npos) text.replace(at, above.size(), "<level 21>");
    return text;
  };
  EXPECT_EQ(admitted("up"), "ok <level 21>/f.txt");
  EXPECT_EQ(admitted("back"), "ok <level 21>/f.txt");
  ::close(fd);
  // Halved, so that each half has a path short enough to be removed by it.
  EXPECT_EQ(::renameat(half, name.c_str(), AT_FDCWD, (w_ + "/rest").c_str()), 0);
  ::close(half);
}

// The same with a real race: a thread moves mv to deep/deeper/mv and back
// while J and K are admitted; no admission names s.
TEST_F(MovedWhileResolved, RacingMovesNeverAdmitWhatWasNotRead) {
  std::atomic<bool> stop{false};
  std::thread mover([&] {
    const std::string here = w_ + "/mv", there = moved_away();
    while (!stop.load()) {
      ::rename(here.c_str(), there.c_str());
      ::rename(there.c_str(), here.c_str());
    }
  });
  std::map<std::string, int> answers;
  for (int i = 0; i < 1000; ++i) {
    std::string all = admissions();
    for (std::size_t at = 0, end; at < all.size(); at = end + 1) {
      end = all.find('\n', at);
      ++answers[all.substr(at, end - at)];
    }
  }
  stop = true;
  mover.join();
  for (const auto& [answer, times] : answers) EXPECT_FALSE(answer.starts_with("ok")) << times << " times " << answer;
}

// Matching a component against the sorted names of its directory answers
// what looking each name up answers: random names of "a", "b", "." and
// backslashes in a tree of two levels (names that begin others among them),
// random paths through it, each admitted with every directory listed whole
// at once and with none listed.
TEST_F(WorkspaceTree, ListedAndLookedUpNamesAgree) {
  const std::string top = w_ + "/r";
  fs::create_directory(top);
  std::uint32_t x = 2024;
  const auto next = [&](std::uint32_t n) {
    x = x * 1103515245u + 12345u;
    return (x >> 8) % n;
  };
  const auto word = [&](std::size_t most) {
    static constexpr char kLetters[] = {'a', 'b', '.', '\\', '\\', '\\'};
    std::string w;
    for (std::size_t n = 1 + next(static_cast<std::uint32_t>(most)); w.size() < n;) w += kLetters[next(6)];
    return w;
  };
  const auto fill = [&](const std::string& dir, int names, bool with_directories) {
    for (int i = 0; i < names; ++i) {
      const std::string name = word(6);
      if (name == "." || name == ".." || fs::exists(dir + "/" + name)) continue;
      if (with_directories && next(2) == 0) fs::create_directory(dir + "/" + name);
      else std::ofstream(dir + "/" + name) << "x";
    }
  };
  fill(top, 80, true);
  for (const auto& entry : fs::directory_iterator(top))
    if (entry.is_directory()) fill(entry.path().string(), 20, false);
  auto ws = workspace();
  int compared = 0, listings = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string path = "r/" + word(20);
    if (next(2) == 0) path += "/" + word(12);
    if (Workspace::has_parent_component(path)) continue;
    const std::size_t before = Workspace::entries_read_for_tests();
    Workspace::list_directories_for_tests(true);
    const std::string listed = outcome(Workspace::admit(ws, path));
    const std::size_t between = Workspace::entries_read_for_tests();
    Workspace::list_directories_for_tests(false);
    const std::string looked_up = outcome(Workspace::admit(ws, path));
    EXPECT_EQ(Workspace::entries_read_for_tests(), between) << path;
    EXPECT_EQ(listed, looked_up) << path;
    listings += between > before;
    ++compared;
  }
  Workspace::list_directories_for_tests(std::nullopt);
  EXPECT_GT(compared, 2000);
  // Most paths hold a backslash in a directory that exists.
  EXPECT_GT(listings, compared / 2);
}

// A component matched in a listed directory costs a few comparisons of
// whole names, however many bytes its path shares with them: 64 KB of
// backslashes, or of ".\\", beside 1,000 names that begin with 248 bytes of
// the same.
TEST_F(WorkspaceTree, NamesSharingALongPrefixWithThePathCostLittle) {
  for (const std::string unit : {"\\", ".\\"}) {
    const std::string dir = w_ + "/planted";
    fs::create_directory(dir);
    const std::string prefix = repeated(unit, 248).substr(0, 248);
    for (int i = 0; i < 1000; ++i) std::ofstream(dir + "/" + prefix + std::to_string(i));
    auto ws = workspace();
    const std::string path = "planted/" + repeated(unit, 64 * 1024) + "x";
    Result<Workspace::sandboxed_path> admitted = std::unexpected(E::Internal{""});
    const double took = test::thread_seconds_of([&] { admitted = Workspace::admit(ws, path); });
    EXPECT_EQ(outcome(admitted), "ok " + dir + "/x") << unit;
    EXPECT_LT(took, test::scaled(0.1)) << unit;
    fs::remove_all(dir);
  }
}

TEST_F(WorkspaceTree, RootUnderSensitivePrefixRefusesEverything) {
  auto ws = Workspace::of_dir(Workspace::make_policy({base_}), w_);
  ASSERT_TRUE(ws);
  EXPECT_EQ(outcome(Workspace::admit(*ws, "x")), "Permission_denied: " + w_ + "/x");
  EXPECT_EQ(outcome(Workspace::admit(*ws, "")), "Permission_denied: " + w_);
}

TEST_F(WorkspaceTree, DefaultPolicyRefusesSystemPaths) {
  auto ws = Workspace::of_dir(std::nullopt, "/");
  ASSERT_TRUE(ws);
  EXPECT_EQ(outcome(Workspace::admit(*ws, "/etc/passwd")), "Permission_denied: /etc/passwd");
  EXPECT_EQ(outcome(Workspace::admit(*ws, "/etcetera")), "Permission_denied: /etcetera");
  EXPECT_EQ(outcome(Workspace::admit(*ws, w_ + "/file.txt")), "ok " + w_ + "/file.txt");
}

TEST_F(WorkspaceTree, Constructors) {
  EXPECT_EQ(error_text(Workspace::of_dir(std::nullopt, "").error()),
            "Invalid_input: workspace root must not be empty");
  EXPECT_EQ(error_text(Workspace::of_dir(std::nullopt, "rel/dir").error()),
            "Invalid_input: workspace root must be absolute (got: rel/dir)");
  EXPECT_EQ(error_text(Workspace::of_dir(std::nullopt, base_ + "/none").error()),
            "Invalid_input: workspace root does not exist: " + base_ + "/none");
  EXPECT_EQ(error_text(Workspace::of_dirs(std::nullopt, {}).error()),
            "Invalid_input: workspace must have at least one root");
  EXPECT_EQ(error_text(Workspace::of_dirs(std::nullopt, {w_, base_ + "/none"}).error()),
            "Invalid_input: workspace root does not exist: " + base_ + "/none");

  auto file_root = Workspace::of_dir(std::nullopt, w_ + "/file.txt");
  ASSERT_TRUE(file_root);
  EXPECT_EQ(file_root->roots, std::vector<std::string>{w_ + "/file.txt"});

  auto many = Workspace::of_dirs(std::nullopt, {w_, w_ + "/", base_ + "/w2", w_ + "/inner_link", w_ + "/sub"});
  ASSERT_TRUE(many);
  EXPECT_EQ(many->roots, (std::vector<std::string>{w_, base_ + "/w2", w_ + "/sub"}));
  EXPECT_EQ(Workspace::root(*many), w_);
  EXPECT_EQ(outcome(Workspace::admit(*many, base_ + "/w2/f")), "ok " + base_ + "/w2/f");
}

TEST_F(WorkspaceTree, OfCwdIsTheCanonicalCurrentDirectory) {
  auto old = fs::current_path();
  fs::current_path(w_ + "/inner_link");
  auto ws = Workspace::of_cwd(Workspace::make_policy({}));
  fs::current_path(old);
  EXPECT_EQ(ws.roots, std::vector<std::string>{w_ + "/sub"});
}

TEST(Workspace, DefaultPolicyFromEnvironment) {
  struct Case {
    const char* home;
    const char* userprofile;
    const char* drive;
    const char* path;
    std::vector<std::string> home_prefixes;
  };
  const std::vector<Case> cases = {
      {"/home/u/", nullptr, nullptr, nullptr, {"/home/u/.ssh", "/home/u/.aws", "/home/u/.gnupg"}},
      {"/home/u", nullptr, nullptr, nullptr, {"/home/u/.ssh", "/home/u/.aws", "/home/u/.gnupg"}},
      {"/", nullptr, nullptr, nullptr, {"/.ssh", "/.aws", "/.gnupg"}},
      {"", "/prof", nullptr, nullptr, {"/prof/.ssh", "/prof/.aws", "/prof/.gnupg"}},
      {nullptr, nullptr, "D:", "\\u\\", {"D:\\u/.ssh", "D:\\u/.aws", "D:\\u/.gnupg"}},
      {nullptr, nullptr, "", "", {}},
      {nullptr, nullptr, "D:", nullptr, {}},
      {nullptr, nullptr, nullptr, nullptr, {}},
  };
  const char* names[] = {"HOME", "USERPROFILE", "HOMEDRIVE", "HOMEPATH"};
  std::vector<std::optional<std::string>> saved;
  for (auto name : names) {
    const char* v = std::getenv(name);
    saved.push_back(v ? std::optional<std::string>(v) : std::nullopt);
  }
  for (const auto& c : cases) {
    const char* values[] = {c.home, c.userprofile, c.drive, c.path};
    for (int i = 0; i < 4; ++i) {
      if (values[i]) ::setenv(names[i], values[i], 1);
      else ::unsetenv(names[i]);
    }
    std::vector<std::string> expected = {"/etc", "/var", "/proc", "/sys", "/dev"};
    expected.insert(expected.end(), c.home_prefixes.begin(), c.home_prefixes.end());
    EXPECT_EQ(Workspace::default_policy().sensitive_prefixes, expected) << "HOME=" << (c.home ? c.home : "(unset)");
  }
  for (int i = 0; i < 4; ++i) {
    if (saved[static_cast<std::size_t>(i)]) ::setenv(names[i], saved[static_cast<std::size_t>(i)]->c_str(), 1);
    else ::unsetenv(names[i]);
  }
}

TEST(Workspace, PathPredicates) {
  struct Case {
    std::string path;
    bool absolute, parent, colon;
    std::string lexical;
  };
  const std::vector<Case> cases = {
      {"/a/b", true, false, false, "/a/b"},
      {"a/./b//c/", false, false, false, "a/b/c"},
      {"\\\\srv\\share", true, false, false, "/srv/share"},
      {"C:\\x", true, false, false, "C:/x"},
      {"C:", false, false, true, "C:"},
      {"", false, false, false, "."},
      {"./", false, false, false, "."},
      {"/", true, false, false, "/"},
      {"...", false, false, false, "..."},
      {"a/..", false, true, false, "a/.."},
      {"x:/y", true, false, false, "x:/y"},
      {"ab:/y", false, false, true, "ab:/y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Workspace::is_absolute_path(c.path), c.absolute) << c.path;
    EXPECT_EQ(Workspace::has_parent_component(c.path), c.parent) << c.path;
    EXPECT_EQ(Workspace::has_suspicious_colon(c.path), c.colon) << c.path;
    EXPECT_EQ(Workspace::lexical_normalize(c.path), c.lexical) << c.path;
  }
}

TEST(Workspace, Containment) {
  struct Case {
    std::string root, path;
    bool under;
  };
  const std::vector<Case> cases = {
      {"/", "/anything", true},       {"/", "rel", false},
      {"/w", "/w", true},             {"/w", "/w/sub", true},
      {"/w", "/w\\sub", false},       {"/w", "/w2", false},
      {"/work/ab", "/work/abc", false}, {"C:/", "C:/x", true},
      {"C:\\", "c:/x", false},        {"C:/x", "C:/x/y", true},
      {"C:/x", "C:/y", false},        {"C:/xy", "C:/xz", false},
      {"/:/x", "/:/y/secret.txt", false},  // a drive root begins with a letter
  };
  for (const auto& c : cases) EXPECT_EQ(Workspace::is_under(c.root, c.path), c.under) << c.root << " " << c.path;
  for (const char* root : {"C:/", "z:\\"}) EXPECT_TRUE(Workspace::is_drive_root(root)) << root;
  for (const char* root : {"C:/x", "/:/x", "/:/", "1:/", "C:x"}) EXPECT_FALSE(Workspace::is_drive_root(root)) << root;
  auto p = Workspace::make_policy({"/dev"});
  EXPECT_TRUE(Workspace::hits_sensitive_prefix(p, "/devel"));
  EXPECT_FALSE(Workspace::hits_sensitive_prefix(p, "/de"));
}

}  // namespace
}  // namespace vey
