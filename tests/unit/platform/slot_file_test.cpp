#include "platform/slot_file.hpp"
#include "unit/platform/forked_child.hpp"
#include "unit/temp_dir.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vey {
namespace {

using state = Slot_file::slot_state;

class Slot_files : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_dir("vey_slots");
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/state.db-claims";
  }
  void TearDown() override {
    ::chmod(dir_.c_str(), 0700);
    std::filesystem::remove_all(dir_);
  }
  std::unique_ptr<Slot_file> open() { return Slot_file::open(path_, 0600); }

  std::string dir_, path_;
};

// Waits until the process's main thread has ended while the process goes on
// (its /proc stat shows the leader as a zombie).
bool leader_is_zombie(pid_t pid) {
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    if (FILE* f = std::fopen(stat.c_str(), "r")) {
      char buffer[512];
      text.assign(buffer, std::fread(buffer, 1, sizeof buffer, f));
      std::fclose(f);
    }
    const auto close = text.rfind(')');
    if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z') return true;
    ::usleep(10000);
  }
  return false;
}

std::string slot_text(const Slot_file& file) { return file.slot() ? std::to_string(*file.slot()) : "none"; }

TEST_F(Slot_files, OpensOfOneProcessHoldSlotsOfTheirOwn) {
  auto a = open();
  auto b = open();
  ASSERT_EQ(a->slot(), 0);
  ASSERT_EQ(b->slot(), 1);
  EXPECT_TRUE(a->problem().empty()) << a->problem();
  EXPECT_EQ(b->test(0), state::Held);
  EXPECT_EQ(a->test(1), state::Held);
  EXPECT_EQ(a->test(0), state::Held);  // its own
  EXPECT_EQ(a->test(7), state::Free);
  a.reset();
  EXPECT_EQ(b->test(0), state::Free);
  // The lowest free slot is taken again.
  auto c = open();
  EXPECT_EQ(c->slot(), 0);
  EXPECT_EQ(b->test(0), state::Held);
  EXPECT_TRUE(std::filesystem::exists(path_));
}

// A slot is held exactly while its holder lives, whatever its main thread
// does and however it ends.
TEST_F(Slot_files, ASlotIsHeldExactlyWhileItsHolderLives) {
  struct Case {
    std::string name;
    std::function<void()> then;  // what the holder does once it holds its slot
    int signal;                  // sent to the holder once it holds its slot (0: none)
    bool leader_ends;            // its main thread ends: the holder shows as a zombie leader
    state while_it_runs, afterwards;
  };
  const std::vector<Case> cases = {
      {"exits", [] { ::_exit(0); }, 0, false, state::Free, state::Free},
      {"is killed", [] { ::pause(); }, SIGKILL, false, state::Held, state::Free},
      {"ends its main thread while another runs",
       [] {
         pthread_t other;
         ::pthread_create(&other, nullptr, [](void*) -> void* { ::pause(); return nullptr; }, nullptr);
         ::syscall(SYS_exit, 0);  // this thread alone, without unwinding the test's frames
       },
       SIGKILL, true, state::Held, state::Free},
  };
  for (const auto& c : cases) {
    auto asking = open();
    ASSERT_EQ(asking->slot(), 0);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      auto mine = open();
      const char slot = mine->slot() == 1 ? '1' : '?';
      (void)!::write(ready[1], &slot, 1);
      c.then();
      ::_exit(0);
    }
    ::close(ready[1]);
    char slot = 0;
    ASSERT_EQ(::read(ready[0], &slot, 1), 1) << c.name;
    ::close(ready[0]);
    EXPECT_EQ(slot, '1') << c.name;
    if (c.leader_ends) {
      EXPECT_TRUE(leader_is_zombie(holder)) << c.name;
    }
    if (c.while_it_runs == state::Held) {
      EXPECT_EQ(asking->test(1), state::Held) << c.name;
    }
    if (c.signal) ::kill(holder, c.signal);
    int status = 0;
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(asking->test(1), c.afterwards) << c.name;
  }
}

// A child made by fork after its parent took a slot closes its copy: the
// parent's slot stays held, also once the child has ended, and the child's
// own opens take slots of their own.
TEST_F(Slot_files, AForkedChildLeavesItsParentsSlotAndTakesItsOwn) {
  auto parent = open();
  ASSERT_EQ(parent->slot(), 0);
  auto said = test::child_says([&] {
    auto own = open();
    return slot_text(*parent) + " " + std::to_string(static_cast<int>(parent->test(0))) + " " + slot_text(*own) + " " +
           std::to_string(static_cast<int>(own->test(0)));
  });
  ASSERT_TRUE(said);
  EXPECT_EQ(*said, "none " + std::to_string(static_cast<int>(state::Unknown)) + " 1 " +
                       std::to_string(static_cast<int>(state::Held)));
  auto other = open();
  EXPECT_EQ(other->test(0), state::Held);
  EXPECT_EQ(other->slot(), 1);
}

// A program the process starts (with posix_spawn, which runs no fork
// handler) finds no descriptor of the lock file.
TEST_F(Slot_files, ProgramsStartedInheritNoDescriptor) {
  auto held = open();
  ASSERT_EQ(held->slot(), 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {"sh", "-c", "for f in /proc/$$/fd/*; do readlink \"$f\"; done; true", nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char* const*>(argv), environ), 0);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  auto [listed, status] = test::read_and_wait(out[0], pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(listed.find("pipe:"), std::string::npos) << listed;  // the listing itself ran
  EXPECT_EQ(listed.find(path_), std::string::npos) << listed;
}

// Where the file cannot be written, it is still asked; where it cannot be
// opened or locked, nothing is held and nothing can be told.
TEST_F(Slot_files, FilesThatCannotBeWrittenOrLocked) {
  auto writer = open();
  ASSERT_EQ(writer->slot(), 0);
  const std::string missing = dir_ + "/other.db-claims";
  auto said = test::child_says([&]() -> std::string {
    // A read-only bind mount of the directory, in a user and mount namespace
    // of this child, so that the file system refuses writes to anyone.
    const auto put = [](const char* file, const std::string& text) {
      const int fd = ::open(file, O_WRONLY);
      const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
      if (fd >= 0) ::close(fd);
      return ok;
    };
    const auto uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0 || !put("/proc/self/setgroups", "deny") ||
        !put("/proc/self/uid_map", "0 " + uid + " 1") || !put("/proc/self/gid_map", "0 " + gid + " 1") ||
        ::mount(dir_.c_str(), dir_.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
        ::mount(nullptr, dir_.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return "";
    auto reader = Slot_file::open(path_, 0600);
    auto absent = Slot_file::open(missing, 0600);
    return slot_text(*reader) + " " + std::to_string(static_cast<int>(reader->test(0))) + " " +
           std::to_string(static_cast<int>(reader->test(1))) + " | " + reader->problem() + " | " + slot_text(*absent) +
           " " + std::to_string(static_cast<int>(absent->test(0))) + " | " + absent->problem();
  });
  if (!said) GTEST_SKIP() << "no user and mount namespace for a read-only mount";
  EXPECT_EQ(*said, "none " + std::to_string(static_cast<int>(state::Held)) + " " +
                       std::to_string(static_cast<int>(state::Free)) + " | " + path_ +
                       ": opened for reading only, so no slot is held | none " +
                       std::to_string(static_cast<int>(state::Unknown)) + " | cannot open " + missing +
                       ": Read-only file system");
  EXPECT_FALSE(std::filesystem::exists(missing));

  // Every byte locked by someone: no slot, and slots test as held.
  writer.reset();
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct ::flock all {};
  all.l_type = F_WRLCK;
  all.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &all), 0);
  auto crowded = open();
  EXPECT_EQ(slot_text(*crowded), "none");
  EXPECT_EQ(crowded->problem(), path_ + ": no byte left unlocked");
  EXPECT_EQ(crowded->test(12345), state::Held);
  ::close(fd);
  EXPECT_EQ(crowded->test(12345), state::Free);
}

// A missing file is made with the mode asked for, whatever the umask; a
// symbolic link in its place is not followed.
TEST_F(Slot_files, TheFileIsMadeWithItsModeAndLinksAreNotFollowed) {
  const mode_t old_mask = ::umask(077);
  auto made = Slot_file::open(path_, 0664);
  ::umask(old_mask);
  struct ::stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0664u);
  EXPECT_EQ(made->slot(), 0);
  const std::string link = dir_ + "/link.db-claims";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  auto through_link = Slot_file::open(link, 0600);
  EXPECT_EQ(slot_text(*through_link), "none");
  EXPECT_EQ(through_link->test(0), state::Unknown);
  EXPECT_EQ(made->test(1), state::Free);
}

}  // namespace
}  // namespace vey
