// The workspace file tools through their handlers, in a temporary workspace.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "platform/checked_open.hpp"
#include "platform/log.hpp"
#include "tools/file_io.hpp"
#include "tools/file_tools.hpp"
#include "unit/child_process.hpp"
#include "unit/deep_chain.hpp"
#include "unit/providers/fake_server.hpp"
#include "unit/tools/tool_test_support.hpp"

namespace vey::Builtin_tools {
namespace {

namespace fs = std::filesystem;
using test::json;
using test::outcome;

class File_tools : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path() / ".").string() + "/ws";
    fs::create_directory(root_);
    workspace_ = Workspace::of_dir(std::nullopt, root_).value();
    for (auto& [name, handler] : file_tools(workspace_, std::make_shared<std::mutex>())) tools_[name] = handler;
  }

  void put(const std::string& relative, std::string_view content) {
    fs::create_directories(fs::path(root_ + "/" + relative).parent_path());
    test::write_file(root_ + "/" + relative, content);
  }
  std::string get(const std::string& relative) { return test::read_file(root_ + "/" + relative); }

  Types::handler_result call(const std::string& tool, const Json& input) { return test::call(tools_.at(tool), input); }
  std::string run(const std::string& tool, const Json& input) { return outcome(call(tool, input)); }
  std::string run(const std::string& tool, const char* input) { return run(tool, json(input)); }

  test::Temp_dir dir_;
  std::string root_;
  Workspace::t workspace_;
  std::map<std::string, tool_handler> tools_;
};

Json path_input(const std::string& path) { return Json::object({{"path", Json(path)}}); }

TEST_F(File_tools, ReadSelectsNumberedLines) {
  put("abcd.txt", "a\nb\nc\nd");
  put("crlf.txt", "x\r\ny\r\n");
  put("empty.txt", "");
  std::string many;
  for (int i = 1; i <= 10000; ++i) many += "l" + std::to_string(i) + "\n";
  put("many.txt", many);
  const std::pair<const char*, const char*> cases[] = {
      {R"({"path":"abcd.txt"})", R"("   1\ta\n   2\tb\n   3\tc\n   4\td")"},
      {R"({"path":"abcd.txt","offset":2,"limit":1})", R"("   3\tc")"},
      {R"({"path":"abcd.txt","offset":-3,"limit":-1})", R"("   1\ta\n   2\tb\n   3\tc\n   4\td")"},
      {R"({"path":"abcd.txt","offset":4})", R"("")"},
      {R"({"path":"abcd.txt","offset":null,"limit":null})", R"("   1\ta\n   2\tb\n   3\tc\n   4\td")"},
      {R"({"path":"./abcd.txt","limit":2})", R"("   1\ta\n   2\tb")"},
      {R"({"path":"crlf.txt"})", R"("   1\tx\r\n   2\ty\r")"},
      {R"({"path":"empty.txt"})", R"("")"},
      {R"({"path":"many.txt","offset":9998})", R"("9999\tl9999\n10000\tl10000")"},
      {R"({"path":""})", "ERROR Invalid_input: Empty path | Path is required"},
      {R"({"path":"../x"})", "ERROR Invalid_input: path contains .. | Path validation failed"},
      {R"({"path":"/etc/hostname"})", "ERROR Invalid_input: absolute path not under any workspace root | Path validation failed"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(run("read", in), want) << in;
  EXPECT_THROW(call("read", json(R"({"path":"abcd.txt","limit":"2"})")), std::invalid_argument);
  EXPECT_THROW(call("read", json(R"({"path":"abcd.txt","limit":2.0})")), std::invalid_argument);
  EXPECT_THROW(call("read", json(R"({"path":3})")), std::invalid_argument);
}

TEST_F(File_tools, ReadReturnsBinaryContentAsBase64) {
  put("nul.bin", std::string("a\0b", 3));
  put("latin1.txt", "caf\xE9\n");
  put("utf8.txt", "caf\xC3\xA9\n");
  EXPECT_EQ(run("read", path_input("nul.bin")), R"("YQBi")");
  EXPECT_EQ(run("read", path_input("latin1.txt")), R"("Y2Fm6Qo=")");
  EXPECT_EQ(run("read", path_input("utf8.txt")), "\"   1\\tcaf\xC3\xA9\"");
}

TEST_F(File_tools, ReadRefusesWhatIsNoRegularFileAndLargeFiles) {
  put("big.txt", std::string(kMaxReadBytes, 'x'));
  auto ok = call("read", json(R"({"path":"big.txt","limit":1})"));
  EXPECT_EQ(test::success(ok).as_string().size(), 5 + kMaxReadBytes);
  put("big.txt", std::string(kMaxReadBytes + 1, 'x'));
  EXPECT_EQ(run("read", path_input("big.txt")), "ERROR Invalid_input: File too large (>10MB) | File exceeds 10MB limit");

  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  fs::create_directory(root_ + "/sub");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(run("read", path_input("fifo")),
            "ERROR Internal: " + root_ + "/fifo: Not a regular file | " + root_ + "/fifo: Not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));  // no wait for a writer
  EXPECT_EQ(run("read", path_input("sub")),
            "ERROR Internal: " + root_ + "/sub: Is a directory | " + root_ + "/sub: Is a directory");
  EXPECT_EQ(run("read", path_input("missing")), "ERROR Internal: " + root_ + "/missing: No such file or directory | " +
                                                    root_ + "/missing: No such file or directory");
  // A link leading out of the workspace is refused by the sandbox.
  put("../outside.txt", "secret");
  fs::create_symlink(dir_.path() / "outside.txt", root_ + "/out");
  EXPECT_EQ(run("read", path_input("out")),
            "ERROR Invalid_input: absolute path not under any workspace root | Path validation failed");
}

TEST_F(File_tools, LsListsEntriesByName) {
  put("b.txt", "12345");
  put(".hidden", "");
  put("Z/inner", "");
  fs::create_symlink("b.txt", root_ + "/link");
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  const Json listing = test::success(call("ls", path_input(".")));
  EXPECT_EQ(listing.find("path")->as_string(), ".");
  std::string summary;
  for (const Json& e : listing.find("entries")->as_array()) {
    summary += e.find("name")->as_string() + ":" + e.find("type")->as_string() + ":" + e.find("size")->dump() + " ";
    EXPECT_TRUE(e.find("modified")->is_float());
  }
  struct stat z {};
  ASSERT_EQ(::lstat((root_ + "/Z").c_str(), &z), 0);
  EXPECT_EQ(summary, ".hidden:file:0 Z:dir:" + std::to_string(z.st_size) + " b.txt:file:5 fifo:other:0 link:link:5 ");
  EXPECT_EQ(run("ls", path_input("b.txt")), "ERROR Invalid_input: Not a directory | Not a directory: b.txt");
  EXPECT_EQ(run("ls", "{}"), "ERROR Invalid_input: Empty path | Path is required");
  EXPECT_EQ(run("ls", path_input("nope")),
            "ERROR Internal: lstat " + root_ + "/nope: No such file or directory | ls failed");
  EXPECT_EQ(run("ls", path_input("b.txt/x")), "ERROR Internal: lstat " + root_ + "/b.txt/x: Not a directory | ls failed");
}

TEST_F(File_tools, FindMatchesLastComponentsAnywhere) {
  for (const char* f : {"a.txt", "a.txt.bak", "notes.txtx", "src/readme.md", "src/deep/README", "src/deep/x.txt",
                        ".git/config.txt", "node_modules/m.txt", "_opam/o.txt", "lib/_build"})
    put(f, "");
  fs::create_symlink(root_ + "/src", root_ + "/linked");
  const std::pair<const char*, const char*> cases[] = {
      {R"({"pattern":"*.txt"})", R"(["a.txt","a.txt.bak","notes.txtx","src/deep/x.txt"])"},
      {R"({"pattern":"readme"})", R"(["src/readme.md"])"},
      {R"({"pattern":"**/*.txt"})", "[]"},
      {R"({"pattern":"_build"})", R"(["lib/_build"])"},
      {R"({"pattern":"deep","path":"src"})", R"(["src/deep"])"},
      {R"({"pattern":"link"})", R"(["linked"])"},
      {R"({"pattern":"a.t"})", R"(["a.txt","a.txt.bak"])"},
      {R"({"pattern":""})", "ERROR Invalid_input: Empty pattern | Pattern is required"},
      {R"({"pattern":"x","path":"/tmp/.."})", "ERROR Invalid_input: path contains .. | Path validation failed"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(run("find", in), want) << in;

  // A directory under a sensitive prefix is not entered by find or grep.
  put("home/.ssh/id_key.txt", "secret");
  auto guarded = Workspace::of_dir(Workspace::make_policy({root_ + "/home/.ssh"}), root_).value();
  auto tools = file_tools(guarded, std::make_shared<std::mutex>());
  EXPECT_EQ(outcome(test::call(tools[2].second, json(R"({"pattern":"id_key"})"))), "[]");
  EXPECT_EQ(outcome(test::call(tools[2].second, json(R"({"pattern":"ssh"})"))), R"(["home/.ssh"])");
  EXPECT_EQ(outcome(test::call(tools[3].second, json(R"({"pattern":"secret"})"))), "[]");
}

TEST_F(File_tools, GrepMatchesAtLineStarts) {
  put("a.txt", "alpha: x\n  // alpha\nbeta\n");
  put("b.md", "alpha\n");
  put("test_c.py", "alpha beta\n");
  put("sub/d.txt", "gamma\nalpha\n");
  put("node_modules/e.txt", "alpha\n");
  put(".git", "alpha\n");  // a file with a skipped name
  const std::pair<const char*, const char*> cases[] = {
      {R"({"pattern":"alpha"})", R"(["test_c.py:1:alpha beta","sub/d.txt:2:alpha","b.md:1:alpha","a.txt:1:alpha: x"])"},
      {R"({"pattern":".*alpha","glob":"*.txt"})", R"(["sub/d.txt:2:alpha","a.txt:2:  // alpha","a.txt:1:alpha: x"])"},
      {R"({"pattern":"alpha","glob":"test"})", R"(["test_c.py:1:alpha beta"])"},
      {R"({"pattern":"alpha","glob":"*.md"})", R"(["b.md:1:alpha"])"},
      {R"({"pattern":"\\(gam\\|bet\\)ma$","path":"sub"})", R"(["sub/d.txt:1:gamma"])"},
      {R"({"pattern":"alpha","path":"a.txt"})", "[]"},
      {R"({"pattern":""})", "ERROR Invalid_input: Empty pattern | Pattern is required"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(run("grep", in), want) << in;
  EXPECT_THROW(call("grep", json(R"({"pattern":"\\(a"})")), std::invalid_argument);
  EXPECT_THROW(call("grep", json(R"({"pattern":"a","context_lines":"2"})")), std::invalid_argument);
}

TEST_F(File_tools, GrepOrdersDescendingAndSkipsWhatItMustNotRead) {
  put("a.txt", "y\ny\ny\ny\ny\ny\ny\ny\ny\ny\n");
  put("b.txt", "x\n");
  put("../outside.txt", "x\n");
  fs::create_symlink(dir_.path() / "outside.txt", root_ + "/out.txt");
  fs::create_symlink(root_ + "/b.txt", root_ + "/in.txt");
  ASSERT_EQ(::mkfifo((root_ + "/fifo.txt").c_str(), 0600), 0);
  std::vector<std::string> warnings;
  Log::set_sink_for_tests([&](Log::Level level, std::string_view m) {
    if (level == Log::Level::Warning) warnings.emplace_back(m);
  });
  const Json found = test::success(call("grep", json(R"({"pattern":"[xy]"})")));
  Log::set_sink_for_tests({});
  std::vector<std::string> lines;
  for (const Json& e : found.as_array()) lines.push_back(e.as_string());
  const std::vector<std::string> want = {"in.txt:1:x", "b.txt:1:x", "a.txt:9:y", "a.txt:8:y", "a.txt:7:y",
                                         "a.txt:6:y",  "a.txt:5:y", "a.txt:4:y", "a.txt:3:y", "a.txt:2:y",
                                         "a.txt:1:y",  "a.txt:10:y"};
  EXPECT_EQ(lines, want);
  EXPECT_EQ(warnings, std::vector<std::string>{"grep: failed to read file: " + root_ + "/fifo.txt: Not a regular file"});
}

TEST_F(File_tools, WriteReplacesWholeFiles) {
  EXPECT_EQ(run("write", R"({"path":"new.txt","content":"\u00e9\u00e9"})"), R"("Wrote 4 bytes to new.txt")");
  EXPECT_EQ(get("new.txt"), "\xC3\xA9\xC3\xA9");
  const mode_t mask = ::umask(022);
  ::umask(mask);
  EXPECT_EQ(fs::status(root_ + "/new.txt").permissions(), fs::perms(0666 & ~mask));

  put("kept.sh", "old");
  fs::permissions(root_ + "/kept.sh", fs::perms(0750));
  EXPECT_EQ(run("write", R"({"path":"kept.sh","content":"new"})"), R"("Wrote 3 bytes to kept.sh")");
  EXPECT_EQ(get("kept.sh"), "new");
  EXPECT_EQ(fs::status(root_ + "/kept.sh").permissions(), fs::perms(0750));

  EXPECT_EQ(run("write", R"({"path":"x/y/z.txt","content":"deep"})"),
            "ERROR Internal: " + root_ + "/x/y/z.txt: No such file or directory | " + root_ +
                "/x/y/z.txt: No such file or directory");
  EXPECT_EQ(run("write", R"({"path":"x/y/z.txt","content":"deep","create_dirs":true})"), R"("Wrote 4 bytes to x/y/z.txt")");
  EXPECT_EQ(get("x/y/z.txt"), "deep");
  EXPECT_EQ(run("write", R"({"path":"x","content":""})"),
            "ERROR Internal: " + root_ + "/x: Is a directory | " + root_ + "/x: Is a directory");
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  EXPECT_EQ(run("write", R"({"path":"fifo","content":""})"),
            "ERROR Internal: " + root_ + "/fifo: Not a regular file | " + root_ + "/fifo: Not a regular file");
  EXPECT_TRUE(fs::is_fifo(root_ + "/fifo"));
  if (::geteuid() != 0) {
    put("ro.txt", "keep");
    fs::permissions(root_ + "/ro.txt", fs::perms(0444));
    EXPECT_EQ(run("write", R"({"path":"ro.txt","content":"lost"})"),
              "ERROR Internal: " + root_ + "/ro.txt: Permission denied | " + root_ + "/ro.txt: Permission denied");
    EXPECT_EQ(get("ro.txt"), "keep");
  }
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fifo", "kept.sh", "new.txt", "x"}));
  EXPECT_EQ(run("write", R"({"content":"x"})"), "ERROR Invalid_input: Empty path | Path is required");
  EXPECT_THROW(call("write", json(R"({"path":"p","create_dirs":1})")), std::invalid_argument);
}

using test::as_unprivileged;
using test::in_child;

// A file that a rename would change (one with another name, one of another
// owner, one in a directory the writer may not write) is written in place;
// any other file is replaced by a renamed temporary file.
TEST_F(File_tools, WriteInPlaceWhereARenameWouldChangeTheFile) {
  const bool root = ::geteuid() == 0;
  const passwd* nobody = ::getpwnam("nobody");
  if (root && nobody == nullptr) GTEST_SKIP() << "no account nobody to write as";
  // The writer: nobody when the test runs as root, else the test's own user.
  const uid_t uid = root ? nobody->pw_uid : ::geteuid();
  const gid_t gid = root ? nobody->pw_gid : ::getegid();
  const auto at = [&](const std::string& relative) { return root_ + "/" + relative; };
  const auto status = [&](const std::string& relative) {
    struct stat st {};
    EXPECT_EQ(::stat(at(relative).c_str(), &st), 0) << relative;
    return st;
  };
  const auto give = [&](const std::string& relative) { ASSERT_EQ(::chown(at(relative).c_str(), uid, gid), 0); };
  fs::permissions(dir_.path(), fs::perms(0755));
  fs::create_directories(at("own"));
  fs::create_directories(at("fixed"));
  give("own");

  struct Case {
    std::string path;
    bool in_place;
  };
  std::vector<Case> cases = {{"own/plain.txt", false}, {"own/linked.txt", true}, {"fixed/mine.txt", true}};
  // Only root can make a file of another owner (and group) for the writer.
  if (root) cases.push_back({"own/theirs.txt", true});
  for (const Case& c : cases) {
    put(c.path, "old");
    if (c.path != "own/theirs.txt") give(c.path);
    fs::permissions(at(c.path), fs::perms(0666));
  }
  fs::create_hard_link(at("own/linked.txt"), at("own/linked.txt.2"));
  fs::permissions(at("fixed"), fs::perms(0555));
  std::map<std::string, struct stat> before;
  for (const Case& c : cases) before[c.path] = status(c.path);

  const std::string results = as_unprivileged([&] {
    std::string out;
    for (const Case& c : cases) out += run("write", Json::object({{"path", Json(c.path)}, {"content", Json("new")}})) + "\n";
    return out + run("write", R"({"path":"fixed/new.txt","content":"new"})");
  });
  fs::permissions(at("fixed"), fs::perms(0755));
  std::string want_results;
  for (const Case& c : cases) want_results += "\"Wrote 3 bytes to " + c.path + "\"\n";
  // A new file in a directory the writer may not write fails as a plain open does.
  want_results += "ERROR Internal: " + at("fixed/new.txt") + ": Permission denied | " + at("fixed/new.txt") +
                  ": Permission denied";
  EXPECT_EQ(results, want_results);
  for (const Case& c : cases) {
    const struct stat now = status(c.path);
    const struct stat& old = before[c.path];
    EXPECT_EQ(get(c.path), "new") << c.path;
    EXPECT_EQ(now.st_ino != old.st_ino, !c.in_place) << c.path;
    EXPECT_EQ(now.st_uid, old.st_uid) << c.path;
    EXPECT_EQ(now.st_gid, old.st_gid) << c.path;
    EXPECT_EQ(now.st_mode, old.st_mode) << c.path;
  }
  EXPECT_EQ(get("own/linked.txt.2"), "new");
  // No temporary file is left behind.
  std::vector<std::string> names;
  for (const char* d : {"own", "fixed"})
    for (const auto& e : fs::directory_iterator(at(d))) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {"linked.txt", "linked.txt.2", "mine.txt", "plain.txt"};
  if (root) want.push_back("theirs.txt");
  EXPECT_EQ(names, want);
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A temporary file that cannot be made because the file system is full used
// to send the write in place, which truncated the file and then failed too.
// Only a directory that refuses the name (or a name too long for a temporary
// one) writes in place now; any other failure leaves the file as it was.
TEST_F(File_tools, AWriteThatCannotMakeItsTemporaryFileKeepsTheOldContent) {
  struct Case {
    int err;
    bool in_place;
  };
  const Case cases[] = {{ENOSPC, false}, {EDQUOT, false}, {EMFILE, false}, {EIO, false},
                        {EACCES, true},  {EPERM, true},   {EROFS, true},   {ENAMETOOLONG, true}};
  const std::string old = "the original 27 bytes here.";
  const auto inode = [&](const std::string& relative) {
    struct stat st {};
    EXPECT_EQ(::stat((root_ + "/" + relative).c_str(), &st), 0);
    return st.st_ino;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::strerrorname_np(c.err));
    put("w.txt", old);
    put("e.txt", old);
    const ino_t w_inode = inode("w.txt"), e_inode = inode("e.txt");
    File_io::fail_temporary_files_for_tests(c.err);
    const std::string wrote = run("write", R"({"path":"w.txt","content":"new"})");
    const std::string edited = run("edit", R"({"path":"e.txt","edits":[{"old":"original","new":"first"}]})");
    const std::string created = run("write", R"({"path":"fresh.txt","content":"new"})");
    File_io::fail_temporary_files_for_tests(0);
    EXPECT_EQ(inode("w.txt"), w_inode);  // never renamed over
    EXPECT_EQ(inode("e.txt"), e_inode);
    if (c.in_place) {
      EXPECT_EQ(wrote, R"("Wrote 3 bytes to w.txt")");
      EXPECT_EQ(edited, R"("Applied 1 edit(s) to e.txt")");
      EXPECT_EQ(created, R"("Wrote 3 bytes to fresh.txt")");
      EXPECT_EQ(get("w.txt"), "new");
      EXPECT_EQ(get("e.txt"), "the first 27 bytes here.");
      EXPECT_EQ(names_in(root_), (std::vector<std::string>{"e.txt", "fresh.txt", "w.txt"}));
    } else {
      const auto failed = [&](const std::string& relative) {
        const std::string text = File_io::system_text(root_ + "/" + relative, c.err);
        return "ERROR Internal: " + text + " | " + text;
      };
      EXPECT_EQ(wrote, failed("w.txt"));
      EXPECT_EQ(edited, failed("e.txt"));
      EXPECT_EQ(created, failed("fresh.txt"));
      EXPECT_EQ(get("w.txt"), old);
      EXPECT_EQ(get("e.txt"), old);
      EXPECT_EQ(names_in(root_), (std::vector<std::string>{"e.txt", "w.txt"}));
    }
    fs::remove(root_ + "/fresh.txt");
  }
  // A name with no room for the temporary's additions is written in place.
  const std::string longest(250, 'n');
  put(longest, old);
  EXPECT_EQ(run("write", Json::object({{"path", Json(longest)}, {"content", Json("new")}})),
            "\"Wrote 3 bytes to " + longest + "\"");
  EXPECT_EQ(get(longest), "new");
}

// The same on a real file system with no free inode: a small tmpfs mounted
// in a user and mount namespace of a child process. Skipped where the
// system allows neither.
TEST_F(File_tools, AFileSystemWithNoFreeInodeKeepsTheOldContent) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  const std::string mount_point = fs::canonical(dir_.path()).string() + "/mnt";
  fs::create_directory(mount_point);
  auto out = in_child([&]() -> std::optional<std::string> {
    const auto put_text = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    // Inodes: the root directory and one file.
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !put_text("/proc/self/setgroups", "deny") ||
        !put_text("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !put_text("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1") ||
        ::mount("none", mount_point.c_str(), "tmpfs", 0, "size=256k,nr_inodes=2") != 0)
      return std::nullopt;
    const std::string target = mount_point + "/t.txt";
    test::write_file(target, "the original 27 bytes here.");
    auto replaced = File_io::replace_file(target, std::string(1 << 20, 'x'));
    return (replaced ? std::string("replaced") : replaced.error()) + "\n" + test::read_file(target);
  });
  if (!out) GTEST_SKIP() << "no user and mount namespace to mount a tmpfs in";
  EXPECT_EQ(*out, mount_point + "/t.txt: No space left on device\nthe original 27 bytes here.");
}

TEST_F(File_tools, EditAppliesExactReplacementsOrNothing) {
  struct Case {
    std::string content;
    const char* edits;
    const char* want_result;
    std::string want_content;
  };
  const Case cases[] = {
      {"ab", R"([{"old":"b","new":"y"},{"old":"ab","new":"x"}])", "ERROR Invalid_input: Edit 2 old text not found: ab | Edit old text not found", "ab"},
      {"ab", R"([{"old":"ab","new":"x"},{"old":"b","new":"y"}])", "ERROR Invalid_input: Overlapping edits | Edit ranges overlap, rejected", "ab"},
      {"abab", R"([{"old":"ab","new":"x"},{"old":"ab","new":"y"}])", "ERROR Invalid_input: Overlapping edits | Edit ranges overlap, rejected", "abab"},
      {"abcd", R"([{"old":"a","new":"1"},{"old":"bc","new":"2"},{"old":"d","new":"3"}])",
       R"("Applied 3 edit(s) to f.txt")", "123"},
      // Each edit works on the text the earlier ones left.
      {"abcd", R"([{"old":"a","new":"1"},{"old":"bc","new":"2"},{"old":"cd","new":"3"}])",
       "ERROR Invalid_input: Edit 3 old text not found: cd | Edit old text not found", "abcd"},
      {"abcd", R"([{"old":"cd","new":"3"},{"old":"b","new":"2"}])", R"("Applied 2 edit(s) to f.txt")", "a23"},
      {"x", R"([{"old":"x","new":"\\1 & \\\\"}])", R"("Applied 1 edit(s) to f.txt")", R"(\1 & \\)"},
      {"x", R"([{"old":"","new":"pre-"}])", R"("Applied 1 edit(s) to f.txt")", "pre-x"},
      {"x", R"([{"old":"x"},{"old":1,"new":"y"}])", R"("Applied 0 edit(s) to f.txt")", "x"},
      {"x", R"("not an array")", R"("Applied 0 edit(s) to f.txt")", "x"},
      {"x", R"([{"old":"x","new":"y"},{"old":"q","new":"z"}])", "ERROR Invalid_input: Edit 2 old text not found: q | Edit old text not found", "x"},
  };
  for (const Case& c : cases) {
    put("f.txt", c.content);
    Json input = json(std::string(R"({"path":"f.txt","edits":)") + c.edits + "}");
    EXPECT_EQ(run("edit", input), c.want_result) << c.edits;
    EXPECT_EQ(get("f.txt"), c.want_content) << c.edits;
  }
  EXPECT_THROW(call("edit", json(R"({"path":"f.txt","edits":[1]})")), std::invalid_argument);
  EXPECT_EQ(run("edit", R"({"path":"missing","edits":[]})"),
            "ERROR Internal: " + root_ + "/missing: No such file or directory | " + root_ +
                "/missing: No such file or directory");
  // The overlap test is linear in the occurrences, not their product.
  put("f.txt", std::string(200000, 'a'));
  EXPECT_EQ(run("edit", R"({"path":"f.txt","edits":[{"old":"b","new":""},{"old":"a","new":"b"}]})"),
            "ERROR Invalid_input: Edit 1 old text not found: b | Edit old text not found");
}

TEST_F(File_tools, OneRuntimeRunsOneFileToolAtATime) {
  auto lock = std::make_shared<std::mutex>();
  auto tools = file_tools(workspace_, lock);
  std::unique_lock held(*lock);
  std::atomic<bool> done{false};
  std::thread t([&] {
    test::call(tools[4].second, json(R"({"path":"w.txt","content":"x"})"));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(done.load());
  held.unlock();
  t.join();
  EXPECT_EQ(get("w.txt"), "x");
}

// Links inside the workspace lead where they did: the tools work on the
// canonical path that the admission resolved.
TEST_F(File_tools, LinksInsideTheWorkspaceLeadToTheirTargets) {
  put("src/a.txt", "one\n");
  fs::create_symlink(root_ + "/src", root_ + "/linked");
  fs::create_symlink("src/a.txt", root_ + "/alias.txt");
  EXPECT_EQ(run("read", path_input("linked/a.txt")), R"("   1\tone")");
  EXPECT_EQ(run("write", R"({"path":"alias.txt","content":"two\n"})"), R"("Wrote 4 bytes to alias.txt")");
  EXPECT_EQ(get("src/a.txt"), "two\n");
  EXPECT_TRUE(fs::is_symlink(root_ + "/alias.txt"));
  EXPECT_EQ(run("edit", R"({"path":"linked/a.txt","edits":[{"old":"two","new":"three"}]})"),
            R"("Applied 1 edit(s) to linked/a.txt")");
  EXPECT_EQ(run("write", R"({"path":"linked/n/m/b.txt","content":"x","create_dirs":true})"),
            R"("Wrote 1 bytes to linked/n/m/b.txt")");
  EXPECT_EQ(get("src/n/m/b.txt"), "x");
  const Json listing = test::success(call("ls", path_input("linked")));
  EXPECT_EQ(listing.find("entries")->as_array().size(), 2u);
  EXPECT_EQ(run("grep", R"({"pattern":"three","path":"linked"})"), R"(["src/a.txt:1:three"])");
}

// A canonical path in which a symbolic link has come to stand, handed to the
// file operations as the admission would have: refused with a text that says
// so, nothing outside read, written, truncated or made. The same with the
// opening walked component by component.
TEST_F(File_tools, APathThatBecameALinkIsRefused) {
  const std::string outside = dir_.path().string() + "/outside";
  fs::create_directory(outside);
  test::write_file(outside + "/f.txt", "OUTSIDE\n");
  fs::create_symlink(outside, root_ + "/d");
  fs::create_symlink(outside + "/f.txt", root_ + "/f.txt");
  const auto changed = [](const std::string& path) {
    return path + ": a symbolic link stands in it (it changed since it was checked)";
  };
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walked" : "openat2");
    Checked_open::force_walk_for_tests(walk);
    for (const std::string& path : {root_ + "/d/f.txt", root_ + "/f.txt"}) {
      auto read = File_io::open_regular_checked(path);
      EXPECT_EQ(read ? "opened" : read.error(), changed(path));
      auto written = File_io::replace_file(path, "x");
      EXPECT_EQ(written ? "written" : written.error(), changed(path));
    }
    auto listed = File_io::open_directory(root_ + "/d", true);
    EXPECT_EQ(listed ? 0 : listed.error(), ELOOP);
    std::vector<std::string> warnings;
    Log::set_sink_for_tests([&](Log::Level, std::string_view m) { warnings.emplace_back(m); });
    mkdir_p(root_ + "/d/new/deeper");
    Log::set_sink_for_tests({});
    const std::string deeper = root_ + "/d/new/deeper";
    EXPECT_EQ(warnings, std::vector<std::string>{"write: failed to mkdir " + deeper + ": " + changed(deeper)});
    // Ordinary paths still open.
    put("plain/g.txt", "g");
    EXPECT_TRUE(File_io::replace_file(root_ + "/plain/g.txt", "h").has_value());
    mkdir_p(root_ + "/plain/a/b");
    EXPECT_TRUE(fs::is_directory(root_ + "/plain/a/b"));
    EXPECT_EQ(run("read", path_input("plain/g.txt")), R"("   1\th")");
    fs::remove_all(root_ + "/plain");
  }
  Checked_open::force_walk_for_tests(false);
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"f.txt"});
  EXPECT_EQ(test::read_file(outside + "/f.txt"), "OUTSIDE\n");
}

// Another process keeps swapping a directory of the workspace, and a file of
// it, for a link to a directory (a file) outside and back while the tools run:
// each call works on what it admitted or is refused, and nothing outside is
// ever read, listed, written, truncated or made.
TEST_F(File_tools, ASwapForALinkWhileToolsRunNeverReachesOutside) {
  const std::string outside = dir_.path().string() + "/outside";
  fs::create_directory(outside);
  const std::string secret = "OUTSIDE secret_line\n";
  test::write_file(outside + "/f.txt", secret);
  test::write_file(outside + "/secret_name.txt", secret);
  put("d/f.txt", "inside\n");
  put("e/f.txt", "inside\n");
  fs::create_symlink(outside, root_ + "/d.swap");
  fs::create_symlink(outside + "/f.txt", root_ + "/e/f.swap");
  const auto exchange = [&](const std::string& a, const std::string& b) {
    return ::renameat2(AT_FDCWD, (root_ + a).c_str(), AT_FDCWD, (root_ + b).c_str(), RENAME_EXCHANGE) == 0;
  };
  const auto leaked = [&](const std::string& text) {
    return text.find("OUTSIDE") != std::string::npos || text.find("secret_name") != std::string::npos;
  };
  if (!exchange("/d", "/d.swap") || !exchange("/d", "/d.swap"))
    GTEST_SKIP() << "no exchanging rename here: " << std::strerror(errno);
  for (const bool walk : {false, true}) {
    SCOPED_TRACE(walk ? "walked" : "openat2");
    Checked_open::force_walk_for_tests(walk);
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (!stop.load())
        if (exchange("/d", "/d.swap") && exchange("/e/f.txt", "/e/f.swap")) swaps.fetch_add(1);
    });
    std::vector<std::string> leaks;
    for (int round = 0; round < 100; ++round) {
      const std::string texts[] = {
          run("read", path_input("d/f.txt")),
          run("read", path_input("e/f.txt")),
          run("ls", path_input("d")),
          run("grep", R"({"pattern":".*OUTSIDE"})"),
          run("find", R"({"pattern":"secret"})"),
          run("write", R"({"path":"d/f.txt","content":"inside\n"})"),
          run("write", R"({"path":"e/f.txt","content":"inside\n"})"),
          run("write", R"({"path":"d/made/x.txt","content":"inside\n","create_dirs":true})"),
          run("edit", R"({"path":"e/f.txt","edits":[{"old":"inside","new":"inside"}]})"),
      };
      for (const std::string& text : texts)
        if (leaked(text)) leaks.push_back(text);
    }
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(leaks, std::vector<std::string>{});
    EXPECT_EQ(names_in(outside), (std::vector<std::string>{"f.txt", "secret_name.txt"}));
    EXPECT_EQ(test::read_file(outside + "/f.txt"), secret);
    EXPECT_EQ(test::read_file(outside + "/secret_name.txt"), secret);
    if (fs::is_symlink(root_ + "/d")) exchange("/d", "/d.swap");
    if (fs::is_symlink(root_ + "/e/f.txt")) exchange("/e/f.txt", "/e/f.swap");
  }
  Checked_open::force_walk_for_tests(false);
}

// A directory beside the workspace whose name is the root's followed by a
// backslash and more is outside it: no tool reads, lists, searches, writes or
// edits it, named by its absolute path or through a link in the workspace.
TEST_F(File_tools, ASiblingNamedWithABackslashIsOutside) {
  const std::string sibling = root_ + "\\evil";
  fs::create_directory(sibling);
  test::write_file(sibling + "/secret.txt", "SECRET\n");
  fs::create_directory_symlink(sibling, root_ + "/link");
  const std::string refused =
      "ERROR Invalid_input: absolute path not under any workspace root | Path validation failed";
  for (const std::string& at : {sibling, std::string("link")}) {
    SCOPED_TRACE(at);
    const Json file = Json(at + "/secret.txt");
    const Json inputs[][2] = {
        {Json("read"), Json::object({{"path", file}})},
        {Json("ls"), Json::object({{"path", Json(at)}})},
        {Json("find"), Json::object({{"pattern", Json("secret")}, {"path", Json(at)}})},
        {Json("grep"), Json::object({{"pattern", Json(".*SECRET")}, {"path", Json(at)}})},
        {Json("write"), Json::object({{"path", file}, {"content", Json("x")}})},
        {Json("edit"),
         Json::object({{"path", file}, {"edits", Json(Json::Array{Json::object({{"old", Json("SECRET")},
                                                                                 {"new", Json("x")}})})}})},
    };
    for (const auto& [tool, input] : inputs) EXPECT_EQ(run(tool.as_string(), input), refused) << tool.as_string();
  }
  // A walk of the workspace does not enter the link either.
  EXPECT_EQ(run("grep", R"({"pattern":".*SECRET"})"), "[]");
  EXPECT_EQ(run("find", R"({"pattern":"secret"})"), "[]");
  EXPECT_EQ(names_in(sibling), std::vector<std::string>{"secret.txt"});
  EXPECT_EQ(test::read_file(sibling + "/secret.txt"), "SECRET\n");
}

// A path names the file it names: with a sibling <root>\evil (outside) that
// lacks a file the workspace's evil/ holds, a path into the sibling, by its
// name or through a link, is refused and nothing inside is read or written;
// a model's "src\main.c" still names src/main.c where only src/ exists.
TEST_F(File_tools, AWriteLandsOnlyOnTheFileItsPathNames) {
  const std::string sibling = root_ + "\\evil";
  fs::create_directory(sibling);
  put("evil/inner.txt", "inner\n");
  fs::create_directory_symlink("../ws\\evil", root_ + "/ld");
  // Links that climb out with a ".." split off by a backslash.
  fs::create_directory(dir_.path() / "outside");
  test::write_file((dir_.path() / "outside/inner.txt").string(), "inner\n");
  fs::create_directory(root_ + "/x");
  fs::create_symlink("x\\..\\..\\outside", root_ + "/l");
  fs::create_symlink("..\\outside", root_ + "/m");
  const std::string refused =
      "ERROR Invalid_input: absolute path not under any workspace root | Path validation failed";
  for (const std::string& path : {sibling + "/inner.txt", sibling + "\\sub/x.txt", std::string("ld/inner.txt"),
                                  std::string("ld/new.txt"), std::string("l/inner.txt"), std::string("m/inner.txt"),
                                  std::string("m/new.txt")}) {
    SCOPED_TRACE(path);
    const Json edits = Json(Json::Array{Json::object({{"old", Json("inner")}, {"new", Json("x")}})});
    EXPECT_EQ(run("write", Json::object({{"path", Json(path)}, {"content", Json("REPLACED\n")}, {"create_dirs", Json(true)}})),
              refused);
    EXPECT_EQ(run("edit", Json::object({{"path", Json(path)}, {"edits", edits}})), refused);
    EXPECT_EQ(run("read", path_input(path)), refused);
  }
  EXPECT_EQ(get("evil/inner.txt"), "inner\n");
  EXPECT_EQ(names_in(root_ + "/evil"), std::vector<std::string>{"inner.txt"});
  EXPECT_TRUE(fs::is_empty(sibling));
  fs::create_directory(root_ + "/src");
  EXPECT_EQ(run("write", R"({"path":"src\\main.c","content":"int x;\n"})"), R"("Wrote 7 bytes to src\\main.c")");
  EXPECT_EQ(get("src/main.c"), "int x;\n");
  EXPECT_EQ(test::read_file((dir_.path() / "outside/inner.txt").string()), "inner\n");
  EXPECT_FALSE(fs::exists(dir_.path() / "outside/new.txt"));
  // Windows habits: ".\\" is the directory it stands in.
  EXPECT_EQ(run("read", R"({"path":".\\src\\main.c"})"), run("read", R"({"path":"src/main.c"})"));
  EXPECT_EQ(run("read", R"({"path":"src\\.\\main.c"})"), run("read", R"({"path":"src/main.c"})"));
  EXPECT_EQ(test::success(call("ls", json(R"({"path":".\\src"})"))).find("entries")->dump(),
            test::success(call("ls", json(R"({"path":"src"})"))).find("entries")->dump());
  EXPECT_EQ(run("write", R"({"path":".\\src\\new.c","content":"int y;\n"})"), R"("Wrote 7 bytes to .\\src\\new.c")");
  EXPECT_EQ(get("src/new.c"), "int y;\n");
}

// The modes of the temporary files of replace_file, as each was made.
std::vector<mode_t> temporary_modes;

// The new content of an existing file goes to a temporary file that only its
// owner can open until it is written and given the file's mode, owner and
// group; a new file's temporary file is made as the file would be.
TEST_F(File_tools, AnExistingFilesNewContentIsItsOwnersAloneUntilItTakesTheFilesMode) {
  const mode_t mask = ::umask(022);
  ::umask(mask);
  struct Case {
    std::string path;
    mode_t mode;  // 0: a new file
  };
  // The set-user-ID bit survives the write of the content, which clears it
  // when it is set first (for a writer without the right to keep it).
  const std::vector<Case> cases = {{"private.txt", 0600}, {"shared.txt", 0644}, {"tool.sh", 04750}, {"new.txt", 0}};
  for (const Case& c : cases) {
    if (c.mode == 0) continue;
    put(c.path, "old");
    ASSERT_EQ(::chmod((root_ + "/" + c.path).c_str(), c.mode), 0);
  }
  temporary_modes.clear();
  File_io::observe_temporary_files_for_tests([](int fd) {
    struct stat st {};
    temporary_modes.push_back(::fstat(fd, &st) == 0 ? st.st_mode & 07777 : 07777);
  });
  for (const Case& c : cases)
    EXPECT_EQ(run("write", Json::object({{"path", Json(c.path)}, {"content", Json("new")}})),
              "\"Wrote 3 bytes to " + c.path + "\"");
  EXPECT_EQ(run("edit", R"({"path":"private.txt","edits":[{"old":"new","new":"newer"}]})"),
            R"("Applied 1 edit(s) to private.txt")");
  File_io::observe_temporary_files_for_tests(nullptr);
  EXPECT_EQ(temporary_modes, (std::vector<mode_t>{0600, 0600, 0600, 0666 & ~mask, 0600}));
  for (const Case& c : cases) {
    struct stat st {};
    ASSERT_EQ(::stat((root_ + "/" + c.path).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode == 0 ? 0666 & ~mask : c.mode) << c.path;
  }
  EXPECT_EQ(get("private.txt"), "newer");
}

// A chain of directories deeper than a path can name, walked under a limit
// of descriptors far below its depth, with openat2 and without: find and grep
// hold a few, look up a few components per level (opening each directory
// by its whole path cost the square of the depth), check again only the
// levels they climb back to with entries left (those holding a file), report
// what lies where a path can name it, and say where they stopped.
TEST_F(File_tools, ATreeDeeperThanAPathCanNameIsWalkedWithFewDescriptorsAndLittleWork) {
  const std::string top = root_ + "/deep";
  fs::create_directory(top);
  // Level n of top/a/a/... has a path of |top| + 2n bytes.
  const int nameable = static_cast<int>((PATH_MAX - 1 - top.size()) / 2);
  test::Deep_chain chain(top, nameable + 20, {{1000, "mid.txt"}, {nameable - 5, "low.txt"}, {nameable + 10, "far.txt"}});
  ASSERT_TRUE(chain.made());
  const auto last_names = [](const Json& found) {
    std::string names;
    for (const Json& path : found.as_array()) names += " " + path.as_string().substr(path.as_string().rfind('/') + 1);
    return names;
  };
  const auto out = in_child([&]() -> std::optional<std::string> {
    const rlimit limit{100, 100};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
    std::string text;
    for (const bool walk : {false, true}) {
      Checked_open::force_walk_for_tests(walk);
      check_levels_first_by_for_tests(walk ? Level_check::kernel_path : Level_check::resolve_beneath);
      std::vector<std::string> warnings;
      Log::set_sink_for_tests([&](Log::Level level, std::string_view m) {
        if (level == Log::Level::Warning) warnings.emplace_back(m);
      });
      const std::size_t before = Checked_open::components_for_tests() + Workspace::components_resolved_for_tests();
      const std::size_t checked_before = levels_checked_for_tests();
      text += "find:" + last_names(test::success(call("find", json(R"({"pattern":".txt"})")))) + "\n";
      text += "grep:" + last_names(test::success(call("grep", json(R"({"pattern":"level"})")))) + "\n";
      const std::size_t looked_up =
          Checked_open::components_for_tests() + Workspace::components_resolved_for_tests() - before;
      // Only a level holding a file has an entry left when it is climbed back to.
      const std::size_t checked = levels_checked_for_tests() - checked_before;
      Log::set_sink_for_tests({});
      for (const std::string& w : warnings) {
        const std::size_t path = w.find("dir: ") + 5, end = w.rfind(": ");
        text += w.substr(0, path) + "<" + std::to_string(end - path) + " bytes>" + w.substr(end) + "\n";
      }
      text += looked_up <= 4 * static_cast<std::size_t>(nameable) ? "a few per level\n"
                                                                   : std::to_string(looked_up) + " components\n";
      text += checked <= 2 * 3 ? "levels with files checked\n" : std::to_string(checked) + " levels checked\n";
    }
    Checked_open::force_walk_for_tests(false);
    check_levels_first_by_for_tests(Level_check::resolve_beneath);
    return text;
  });
  ASSERT_TRUE(out.has_value());
  const std::string cut = "find/grep: failed to read dir: <" + std::to_string(top.size() + 2 * (nameable + 1)) +
                          " bytes>: File name too long\n";
  const std::string once = "find: low.txt mid.txt\ngrep: mid.txt:1:level 1000 low.txt:1:level " +
                           std::to_string(nameable - 5) + "\n" + cut + cut + "a few per level\nlevels with files checked\n";
  EXPECT_EQ(*out, once + once);
}

// grep opens each file it finds in the directory it holds, following no
// link, without resolving its path again (which cost a look-up per component
// of every file's path); a link is admitted by its path. The policy still
// judges every file: a sensitive prefix, a ":".
TEST_F(File_tools, GrepJudgesWhatItFindsWithoutResolvingItAgain) {
  const std::string top = root_ + "/deep";
  fs::create_directory(top);
  constexpr int kDepth = 300, kFiles = 200;
  std::vector<std::pair<int, std::string>> files = {{1, "secret.txt"}, {1, "x:y.txt"}};
  for (int i = 0; i < kFiles; ++i) files.emplace_back(kDepth, "m" + std::to_string(i) + ".txt");
  test::Deep_chain chain(top, kDepth, files);
  ASSERT_TRUE(chain.made());
  std::string bottom = top;
  for (int level = 0; level < kDepth; ++level) bottom += "/a";
  test::write_file(dir_.path().string() + "/outside.txt", "level OUTSIDE\n");
  fs::create_symlink("m0.txt", bottom + "/in.txt");
  fs::create_symlink(dir_.path() / "outside.txt", bottom + "/out.txt");
  auto guarded = Workspace::of_dir(Workspace::make_policy({top + "/a/secret"}), root_).value();
  const tool_handler grep = file_tools(guarded, std::make_shared<std::mutex>())[3].second;
  const std::size_t before = Workspace::components_resolved_for_tests();
  const Json found = test::success(test::call(grep, json(R"({"pattern":"level"})")));
  const std::size_t resolved = Workspace::components_resolved_for_tests() - before;
  std::map<std::string, int> names;
  for (const Json& entry : found.as_array()) {
    const std::string& text = entry.as_string();
    const std::size_t slash = text.rfind('/');
    ++names[text.substr(slash + 1, text.find(':', slash) - slash - 1) == "in.txt" ? "in.txt" : text.substr(text.find(':') + 1)];
  }
  EXPECT_EQ(names, (std::map<std::string, int>{{"1:level 300", kFiles}, {"in.txt", 1}}));
  // The root, and the two links: a few times the depth, not once per file.
  EXPECT_LT(resolved, 4u * kDepth);
}

// grep admits a link it finds from the directory it stands in, by the name it
// read there (one name, never split at its backslashes), and resolves only
// its target: links named with many backslashes and links whose targets are
// Windows-style paths cost a few dozen look-ups each, not a listing of their
// directory each. Their answers are those of a path naming the link: a
// target climbing with "..\\" to a file of the workspace is read, one that
// climbs out is skipped, and a link whose name holds a ".." piece or a colon
// is refused by its name.
TEST_F(File_tools, GrepAdmitsALinkFromWhereItStands) {
  put("f.txt", "top line\n");
  put("d/x/a/b/c/d/e/f/g/h/i0.txt", "windows line\n");
  put("../outside.txt", "outside line\n");
  constexpr std::size_t kLinks = 300;
  const std::string nine = "\\a\\b\\c\\d\\e\\f\\g\\h\\i";
  for (std::size_t i = 0; i < kLinks; ++i) {
    fs::create_symlink("nowhere", root_ + "/d/l" + std::to_string(i) + nine + ".txt");
    fs::create_symlink("x" + nine + std::to_string(i) + ".txt", root_ + "/d/w" + std::to_string(i));
  }
  fs::create_symlink("..\\f.txt", root_ + "/d/up" + nine + ".txt");
  fs::create_symlink("..\\..\\outside.txt", root_ + "/d/out" + nine + ".txt");
  fs::create_symlink("../f.txt", root_ + "/d/dots\\..\\f.txt");
  fs::create_symlink("../f.txt", root_ + "/d/colon:f.txt");
  const std::size_t before = Workspace::components_resolved_for_tests();
  EXPECT_EQ(run("grep", R"({"pattern":".*line","path":"d"})"),
            R"(["d/x/a/b/c/d/e/f/g/h/i0.txt:1:windows line","d/w0:1:windows line",)"
            R"("d/up\\a\\b\\c\\d\\e\\f\\g\\h\\i.txt:1:top line"])");
  EXPECT_LT(Workspace::components_resolved_for_tests() - before, 2 * kLinks * 50);
}

// Makes every openat2 call of this process fail with `err`, as a system-call
// filter does; false where no filter can be installed.
bool deny_openat2(int err) {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A link whose target climbs out of the directory grep stands in costs its
// admission no more descriptors than any link: with three free (grep's
// directory, and two for the admission), grep finds what such links lead
// to, whether openat2 checks the level climbed to or it is walked to from
// the root a name at a time.
TEST_F(File_tools, GrepFollowsLinksOutOfItsDirectoryWithThreeDescriptorsFree) {
  put("f.txt", "top line\n");
  put("d/g.txt", "inner line\n");
  fs::create_symlink("../f.txt", root_ + "/d/up");
  fs::create_symlink("..\\f.txt", root_ + "/d/back");
  const std::string expected = R"(["d/up:1:top line","d/g.txt:1:inner line","d/back:1:top line"])";
  for (const int denied : {0, ENOSYS}) {
    const auto out = in_child([&]() -> std::optional<std::string> {
      if (denied != 0 && !deny_openat2(denied)) return std::nullopt;
      const auto held = test::fill_descriptors(3);
      if (!held) return std::nullopt;
      return run("grep", R"({"pattern":".*line","path":"d"})");
    });
    // Without openat2 only where a system-call filter can be installed.
    ASSERT_TRUE(out.has_value() || denied != 0) << "no descriptor table to fill here";
    EXPECT_EQ(out.value_or(expected), expected) << (denied != 0 ? "openat2 denied" : "openat2");
  }
}

// The ways a walk finds a level again: each forced here, then openat2
// denied by a filter (the walk finds that out itself), in a child.
struct Way {
  const char* name;
  Level_check first;
  int denied;  // the error openat2 is denied with; 0: not denied
};
constexpr Way kWays[] = {{"openat2", Level_check::resolve_beneath, 0},
                         {"/proc", Level_check::kernel_path, 0},
                         {"each name", Level_check::each_name, 0},
                         {"openat2 EPERM", Level_check::resolve_beneath, EPERM},
                         {"openat2 ENOSYS", Level_check::resolve_beneath, ENOSYS}};

// Runs `f` with the walks finding levels `way`: the text it returns, or none
// where that way cannot be had here.
std::optional<std::string> walking(const Way& way, const std::function<std::string()>& f) {
  if (way.denied == 0) {
    check_levels_first_by_for_tests(way.first);
    std::string out = f();
    check_levels_first_by_for_tests(Level_check::resolve_beneath);
    return out;
  }
  return in_child([&]() -> std::optional<std::string> {
    if (!deny_openat2(way.denied)) return std::nullopt;
    return f();
  });
}

// A directory moved out of the workspace while the walk is in it: in every
// way a level is found again, the walk climbs back into the level it left,
// found again from its start (through ".." of the moved one only while that
// is the level), not into the directory that ".." now leads to.
std::string moved_at;
std::string moved_from;
std::string moved_to;

TEST_F(File_tools, AWalkClimbsBackOnlyIntoTheDirectoryItLeft) {
  const std::string outside = dir_.path().string() + "/outside";
  for (const char* branch : {"/a", "/b"}) {
    fs::create_directories(outside + branch);
    test::write_file(outside + branch + "/f.txt", "outside\n");
  }
  // Two branches below level 80, past the levels whose descriptors are held.
  const std::string top = root_ + "/deep";
  fs::create_directory(top);
  test::Deep_chain chain(top, 80, {});
  ASSERT_TRUE(chain.made());
  std::string level = top;
  for (int i = 0; i < 80; ++i) level += "/a";
  for (const char* branch : {"/a", "/b"}) put(level.substr(root_.size() + 1) + branch + "/f.txt", "inside\n");
  moved_at = level;
  moved_to = outside + "/moved";
  const std::string shown = level.substr(root_.size() + 1);
  // Both branches are read as they were found: the moved one through the
  // descriptor held on it, the other in the level climbed back to.
  const std::string expected = "[\"" + shown + "/b/f.txt:1:inside\",\"" + shown + "/a/f.txt:1:inside\"]";
  for (const Way& way : kWays) {
    const auto found = walking(way, [&] {
      // The branch entered first is moved out as soon as the walk is in it.
      moved_from.clear();
      observe_entered_directories_for_tests([](const std::string& path) {
        if (moved_from.empty() && path.size() == moved_at.size() + 2 && path.starts_with(moved_at + "/")) {
          moved_from = path;
          fs::rename(path, moved_to);
        }
      });
      const std::string text = run("grep", R"({"pattern":".*side"})");
      observe_entered_directories_for_tests(nullptr);
      if (moved_from.empty()) return std::string("never moved");
      fs::rename(moved_to, moved_from);
      return text;
    });
    EXPECT_EQ(found.value_or(expected), expected) << way.name;
  }
}

// What stands at a directory's name once it has been moved out.
enum class left_in_place { nothing, link_to_it, empty_directory };

// The directory that the walk moves out of the workspace once it is in a
// child of it, and what happened.
struct Move_out {
  std::string dir;
  std::string outside;
  left_in_place left;
  std::string first;  // the child the walk was in
} move_out;

// Moves move_out.dir to move_out.outside when the walk enters a child of it,
// fills its other children there with files from outside, and leaves
// move_out.left at its name.
void move_out_when_in_a_child(const std::string& path) {
  Move_out& m = move_out;
  if (!m.first.empty() || !path.starts_with(m.dir + "/") || path.find('/', m.dir.size() + 1) != std::string::npos)
    return;
  m.first = path;
  std::error_code e;
  fs::rename(m.dir, m.outside, e);
  const std::string first = path.substr(m.dir.size() + 1);
  for (const auto& child : fs::directory_iterator(m.outside, e))
    if (child.path().filename() != first) test::write_file(child.path() / "outside.txt", "OUTSIDE\n");
  if (m.left == left_in_place::link_to_it) fs::create_directory_symlink(m.outside, m.dir, e);
  if (m.left == left_in_place::empty_directory) fs::create_directory(m.dir, e);
}

// grep (and find, `with_find`) from `start` in the workspace at `root`,
// each while the directory `dir` (children c1, c2, c3, each holding f.txt)
// is moved out to `outside` once the walk is in its first child, with each
// of `lefts` left at its name: every answer that is not just that child's
// f.txt, and every grep warning but "<dir>: No such file or directory", one
// line each. Puts dir back each time.
std::string walks_past_a_moved_directory(const tool_handler& find, const tool_handler& grep, const std::string& root,
                                         const std::string& start, const std::string& dir, const std::string& outside,
                                         const std::vector<left_in_place>& lefts, bool with_find) {
  std::string wrong;
  for (const left_in_place left : lefts) {
    for (const bool is_grep : {false, true}) {
      if (!is_grep && !with_find) continue;
      move_out = {dir, outside, left, ""};
      std::vector<std::string> warnings;
      Log::set_sink_for_tests([&](Log::Level level, std::string_view m) {
        if (level == Log::Level::Warning) warnings.emplace_back(m);
      });
      observe_entered_directories_for_tests(move_out_when_in_a_child);
      const Json input = Json::object({{"pattern", Json(is_grep ? ".*" : "txt")}, {"path", Json(start)}});
      const std::string found = outcome(test::call(is_grep ? grep : find, input));
      observe_entered_directories_for_tests(nullptr);
      Log::set_sink_for_tests({});
      std::error_code e;
      fs::remove(dir, e);
      fs::rename(outside, dir, e);
      for (const char* child : {"/c1", "/c2", "/c3"}) fs::remove(dir + child + "/outside.txt", e);
      const std::string file = move_out.first.substr(root.size() + 1) + "/f.txt";
      const std::string expected = "[\"" + file + (is_grep ? ":1:inside\"]" : "\"]");
      const std::vector<std::string> told =
          is_grep ? std::vector<std::string>{"find/grep: failed to read dir: " + dir + ": No such file or directory"}
                  : std::vector<std::string>{};
      const char* left_names[] = {"nothing", "a link", "an empty directory"};
      const std::string shape =
          fmt::format("{}, {} left: ", is_grep ? "grep" : "find", left_names[static_cast<int>(left)]);
      if (move_out.first.empty()) wrong += shape + "never moved\n";
      else if (found != expected) wrong += shape + found + "\n";
      for (const std::string& w : warnings)
        if (std::find(told.begin(), told.end(), w) == told.end()) wrong += shape + w + "\n";
      if (is_grep && warnings.empty()) wrong += shape + "no warning\n";
    }
  }
  return wrong;
}

// A directory moved out of the workspace while the walk is in its first
// child, its other children then filled from outside, at held depths below
// the walk's start (the first 64, every 256th) and at depths opened again,
// in every way a level is found again: the walk goes no further in it,
// whether nothing, a link to it or another directory stands at its name,
// and grep tells it unreadable.
TEST_F(File_tools, AWalkGoesNoFurtherInADirectoryMovedOutOfTheWorkspace) {
  const tool_handler find = tools_.at("find"), grep = tools_.at("grep");
  const std::string outside = dir_.path().string() + "/outside";
  // A walk's start for each depth, with the directory at that depth below it.
  std::vector<std::tuple<int, std::string, std::string>> cases;
  std::vector<std::unique_ptr<test::Deep_chain>> chains;
  for (const int depth : {10, 63, 64, 65, 100, 255, 256, 257, 511, 512, 513}) {
    const std::string start = "d" + std::to_string(depth);
    fs::create_directory(root_ + "/" + start);
    std::string dir = root_ + "/" + start;
    for (int level = 1; level <= depth; ++level) dir += "/a";
    chains.push_back(std::make_unique<test::Deep_chain>(root_ + "/" + start, depth,
                                                        std::vector<std::pair<int, std::string>>{}));
    ASSERT_TRUE(chains.back()->made());
    for (const char* child : {"/c1", "/c2", "/c3"}) put(dir.substr(root_.size() + 1) + child + "/f.txt", "inside\n");
    cases.emplace_back(depth, start, dir);
  }
  for (const Way& way : kWays) {
    // The kernel's path of a level tells a move whatever stands at its name,
    // and a denied openat2 leads to that path; find walks as grep does.
    const std::vector<left_in_place> lefts =
        way.first == Level_check::kernel_path || way.denied != 0
            ? std::vector{left_in_place::nothing}
            : std::vector{left_in_place::nothing, left_in_place::link_to_it, left_in_place::empty_directory};
    const bool with_find = way.first == Level_check::resolve_beneath && way.denied == 0;
    const auto wrong = walking(way, [&] {
      std::string text;
      for (const auto& [depth, start, dir] : cases) {
        const std::string at = walks_past_a_moved_directory(find, grep, root_, start, dir, outside, lefts, with_find);
        if (!at.empty()) text += fmt::format("depth {}:\n{}", depth, at);
      }
      return text;
    });
    EXPECT_EQ(wrong.value_or(""), "") << way.name;
  }
  for (const auto& [depth, start, dir] : cases)
    for (const char* child : {"/c1", "/c2", "/c3"}) fs::remove_all(dir + child);
}

// What find and grep answer over the workspace of `find` and `grep`, the
// warnings logged, and whether each call checked at most `checks` levels.
std::string walk_answers(const tool_handler& find, const tool_handler& grep, std::size_t checks) {
  std::string text;
  std::vector<std::string> warnings;
  Log::set_sink_for_tests([&](Log::Level level, std::string_view m) {
    if (level == Log::Level::Warning) warnings.emplace_back(m);
  });
  for (const auto& [handler, input] : {std::pair{&find, R"({"pattern":"txt"})"}, {&grep, R"({"pattern":"level"})"}}) {
    const std::size_t before = levels_checked_for_tests();
    text += outcome(test::call(*handler, json(input))) + "\n";
    const std::size_t checked = levels_checked_for_tests() - before;
    text += checked <= checks ? "few checks\n" : std::to_string(checked) + " checks\n";
  }
  Log::set_sink_for_tests({});
  for (const std::string& w : warnings) text += w + "\n";
  return text;
}

// A chain whose every level also holds a file and an empty directory, so
// that the walk climbs back into a level with entries left at every depth:
// in every way a level is found again, with the workspace's root named as it
// is, through a link and through a bind mount, find and grep answer every
// file, and each level is checked at most twice (once after each directory
// it holds).
TEST_F(File_tools, LevelsClimbedBackToAreFoundAgainWhereverTheRootIsReachedFrom) {
  constexpr int kDepth = 260;
  const std::string top = root_ + "/deep";
  fs::create_directory(top);
  std::vector<std::pair<int, std::string>> files;
  for (int level = 1; level <= kDepth; ++level) files.emplace_back(level, "f.txt");
  test::Deep_chain chain(top, kDepth, files);
  ASSERT_TRUE(chain.made());
  std::string level = top;
  for (int i = 1; i <= kDepth; ++i) fs::create_directory((level += "/a") + "/e");
  const auto answers = [&](const std::string& root) {
    auto tools = file_tools(Workspace::of_dir(std::nullopt, root).value(), std::make_shared<std::mutex>());
    return walk_answers(tools[2].second, tools[3].second, 2 * kDepth);
  };
  const std::string expected = answers(root_);
  EXPECT_EQ(std::count(expected.begin(), expected.end(), ','), 2 * (kDepth - 1)) << expected.substr(0, 500);
  EXPECT_TRUE(expected.ends_with("\"]\nfew checks\n")) << expected.substr(expected.size() - 100);
  const std::string linked = dir_.path().string() + "/linked";
  fs::create_directory_symlink(root_, linked);
  // Looking each name up from the root's descriptor does not depend on how
  // the root was reached (and takes the longest).
  for (const Way& way : kWays) {
    const auto wrong = walking(way, [&] {
      std::string text;
      for (const std::string& root : {root_, linked}) {
        if (root == linked && way.first == Level_check::each_name) continue;
        if (const std::string found = answers(root); found != expected) text += root + ":\n" + found;
      }
      return text;
    });
    EXPECT_EQ(wrong.value_or(""), "") << way.name;
  }
  // The kernel names a level below a bind mount by the mount's path.
  const std::string bound = dir_.path().string() + "/bound";
  fs::create_directory(bound);
  const auto in_bind_mount = in_child([&]() -> std::optional<std::string> {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(root_.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0)
      return std::nullopt;
    std::string wrong;
    for (const Way& way : kWays) {
      if (way.first == Level_check::each_name) continue;
      if (way.denied != 0 && !deny_openat2(way.denied)) return std::nullopt;
      check_levels_first_by_for_tests(way.first);
      if (const std::string found = answers(bound); found != expected) wrong += way.name + (": " + found);
    }
    return wrong;
  });
  if (!in_bind_mount) GTEST_SKIP() << "no bind mount here";
  EXPECT_EQ(*in_bind_mount, "");
}

// What the system cannot open by its path is not written either, and a path
// whose links loop is refused as such.
TEST_F(File_tools, APathTooLongToOpenIsNotWrittenAndALoopIsToldAsOne) {
  // A directory whose path is 10 bytes short of PATH_MAX, and a file name of
  // 20 bytes in it.
  std::string dir = root_;
  while (dir.size() < PATH_MAX - 10) {
    const std::size_t room = PATH_MAX - 10 - dir.size() - 1;
    dir += "/" + std::string(room <= 200 ? room : std::min<std::size_t>(200, room - 2), 'd');
  }
  ASSERT_EQ(dir.size(), std::size_t{PATH_MAX - 10});
  fs::create_directories(dir);
  const std::string file = dir.substr(root_.size() + 1) + "/" + std::string(20, 'f');
  const std::string too_long = "ERROR Internal: " + dir + "/" + std::string(20, 'f') + ": File name too long";
  EXPECT_EQ(run("write", Json::object({{"path", Json(file)}, {"content", Json("x")}})),
            too_long + " | " + too_long.substr(6 + 10));
  EXPECT_EQ(run("read", Json::object({{"path", Json(file)}})), too_long + " | " + too_long.substr(6 + 10));
  EXPECT_TRUE(fs::is_empty(dir));

  fs::create_symlink("self", root_ + "/self");
  fs::create_symlink("loop_b", root_ + "/loop_a");
  fs::create_symlink("loop_a", root_ + "/loop_b");
  const std::string loop =
      "ERROR Invalid_input: path contains symbolic links that loop, or nest too deep to follow | Path validation failed";
  for (const std::string& name : {std::string("self"), std::string("loop_a/x.txt"), root_ + "/loop_b/new/x.txt"}) {
    EXPECT_EQ(run("read", path_input(name)), loop);
    EXPECT_EQ(run("write", Json::object({{"path", Json(name)}, {"content", Json("x")}, {"create_dirs", Json(true)}})),
              loop);
  }
}

TEST(File_tools_helpers, GlobAndPositions) {
  EXPECT_TRUE(glob_match("*.txt", "a.txt.bak"));
  EXPECT_FALSE(glob_match("*.txt", "a.tx"));
  EXPECT_TRUE(glob_match("a.b", "xa.by"));
  EXPECT_FALSE(glob_match("a.b", "axb"));
  EXPECT_TRUE(glob_match("a**b", "a/x/b"));
  EXPECT_FALSE(glob_match("a*b", "a/b"));
  EXPECT_TRUE(glob_match("(x)[y]", "(x)[y]"));
  EXPECT_EQ(positions_in_content("aa", "aaaa"), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(positions_in_content("", "ab"), (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(positions_in_content("z", "ab"), std::vector<std::size_t>{});
}

}  // namespace
}  // namespace vey::Builtin_tools
