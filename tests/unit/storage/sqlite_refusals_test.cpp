// Writes that the machine refuses for now, with the real faults: a folder
// that takes no journal, no descriptor free, the file moved from its name.
// Each failure says a later try may land it, and once the fault passes the
// same write lands, in the file that has the database's name.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "storage_fixture.hpp"

namespace vey {
namespace {

// Ends a fault.
using Fault_end = std::function<void()>;
// Starts a fault on the database at `path` in `dir`: how to end it, or why
// the machine refuses it.
using Fault_start = std::function<std::expected<Fault_end, std::string>(const std::string& dir, const std::string& path)>;

// The folder made immutable (chattr +i): no file can be made in it, so the
// rollback journal cannot be opened.
std::expected<Fault_end, std::string> immutable_folder(const std::string& dir, const std::string&) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    const std::string why = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return std::unexpected("the folder's flags cannot be read: " + why);
  }
  int immutable = flags | FS_IMMUTABLE_FL;
  if (::ioctl(fd, FS_IOC_SETFLAGS, &immutable) != 0) {
    const std::string why = std::strerror(errno);
    ::close(fd);
    return std::unexpected("the folder cannot be made immutable: " + why);
  }
  return [fd, flags] {
    int back = flags;
    EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &back), 0) << std::strerror(errno);
    ::close(fd);
  };
}

// Every descriptor the process may open taken: the soft limit lowered to a
// few above those open, and the rest taken by dups.
std::expected<Fault_end, std::string> no_descriptor_free(const std::string&, const std::string&) {
  rlimit was{};
  if (::getrlimit(RLIMIT_NOFILE, &was) != 0) return std::unexpected(std::string("getrlimit: ") + std::strerror(errno));
  int highest = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  rlimit lowered = was;
  lowered.rlim_cur = std::min<rlim_t>(was.rlim_cur, static_cast<rlim_t>(highest) + 32);
  if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return std::unexpected(std::string("setrlimit: ") + std::strerror(errno));
  std::vector<int> taken;
  for (int fd; (fd = ::dup(STDERR_FILENO)) >= 0 || (fd = ::open("/dev/null", O_RDONLY)) >= 0;) taken.push_back(fd);
  EXPECT_EQ(errno, EMFILE);
  return [taken, was] {
    for (int fd : taken) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &was);
  };
}

// The file renamed, and renamed back (as a backup tool may).
std::expected<Fault_end, std::string> renamed(const std::string&, const std::string& path) {
  std::filesystem::rename(path, path + ".away");
  return [path] { std::filesystem::rename(path + ".away", path); };
}

// The file renamed, and a copy of it put under its name: another file.
std::expected<Fault_end, std::string> copied_back(const std::string&, const std::string& path) {
  std::filesystem::rename(path, path + ".away");
  return [path] { std::filesystem::copy_file(path + ".away", path); };
}

struct Refusal_case {
  std::string name;
  Fault_start start;
  std::string code;  // the code name the refused write carries
};

void PrintTo(const Refusal_case& c, std::ostream* out) { *out << c.name; }

class Sqlite_refusals : public testing::Storage_dir, public ::testing::WithParamInterface<Refusal_case> {};

Types::workflow_checkpoint refusal_checkpoint() {
  return Types::workflow_checkpoint{"w", {0}, {{"x", Json(1)}}, {}, std::nullopt};
}

TEST_P(Sqlite_refusals, AWriteRefusedForNowLandsOnceTheFaultPasses) {
  const auto& c = GetParam();
  auto db = open();
  ASSERT_TRUE(db);
  const auto before = Types::Workflow_run_id::of_string("before");
  const auto run = Types::Workflow_run_id::of_string("r");
  ASSERT_TRUE(db->save_suspended_workflow(before, 1, refusal_checkpoint()));
  auto end = c.start(dir_, path_);
  if (!end) GTEST_SKIP() << c.name << ": " << end.error();
  auto refused = db->save_suspended_workflow(run, 1, refusal_checkpoint(), lock_wait::Brief);
  // Reads go on.
  auto read = db->load_workflow_state(before);
  (*end)();
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error().error), "Internal: Workflow state upsert: " + c.code);
  EXPECT_TRUE(refused.error().may_land_later());
  EXPECT_TRUE(refused.error().refuses_every_write());
  EXPECT_TRUE(read.has_value() && read->has_value()) << (read ? "nothing read" : error_text(read.error()));

  auto landed = db->save_suspended_workflow(run, 1, refusal_checkpoint(), lock_wait::Brief);
  ASSERT_TRUE(landed) << error_text(landed.error().error);
  EXPECT_TRUE(*landed);
  EXPECT_EQ(testing::Raw_db(path_).rows("SELECT id, status FROM workflow_states ORDER BY id"),
            (std::vector<std::string>{"before|suspended", "r|suspended"}));
  db->close();
  if (std::filesystem::exists(path_ + ".away")) {
    // The file moved away took none of it.
    EXPECT_EQ(testing::Raw_db(path_ + ".away").rows("SELECT id FROM workflow_states"),
              std::vector<std::string>{"before"});
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Sqlite_refusals,
    ::testing::Values(Refusal_case{"ImmutableFolder", immutable_folder, "CANTOPEN"},
                      Refusal_case{"NoDescriptorFree", no_descriptor_free, "CANTOPEN"},
                      Refusal_case{"RenamedAndBack", renamed, "READONLY"},
                      Refusal_case{"RenamedAndACopyInItsPlace", copied_back, "READONLY"}),
    [](const ::testing::TestParamInfo<Refusal_case>& info) { return info.param.name; });

// Moved away with nothing in its place, the file is not opened again: its
// writes wait, and land once it is back. A file without the schema put in
// its place is not taken either.
using Sqlite_moved_file = testing::Storage_dir;

TEST_F(Sqlite_moved_file, IsOpenedAgainOnlyWhereADatabaseOfItsSchemaTakesItsName) {
  auto db = open();
  ASSERT_TRUE(db);
  const auto run = Types::Workflow_run_id::of_string("r");
  std::filesystem::rename(path_, path_ + ".away");
  for (int i = 0; i < 2; ++i) EXPECT_FALSE(db->save_suspended_workflow(run, 1, refusal_checkpoint(), lock_wait::Brief));
  EXPECT_FALSE(std::filesystem::exists(path_));  // no file made in its place
  testing::Raw_db(path_).exec("CREATE TABLE other (x)");
  auto refused = db->save_suspended_workflow(run, 1, refusal_checkpoint(), lock_wait::Brief);
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(refused.error().error), "Internal: Workflow state upsert: READONLY");
  std::filesystem::remove(path_);
  std::filesystem::rename(path_ + ".away", path_);
  EXPECT_TRUE(db->save_suspended_workflow(run, 1, refusal_checkpoint(), lock_wait::Brief).value_or(false));
  db->close();
  EXPECT_EQ(testing::Raw_db(path_).one("SELECT id FROM workflow_states"), "r");
}

}  // namespace
}  // namespace vey
