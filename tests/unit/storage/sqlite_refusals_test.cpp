// Writes that the machine refuses for now, with the real faults: a folder
// that takes no journal, no descriptor free, the file moved from its name.
// Each failure says a later try may land it, and once the fault passes the
// same write lands, in the file the handle opened, back under its name.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <vector>

#include "platform/log.hpp"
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
                      Refusal_case{"RenamedAndBack", renamed, "READONLY"}),
    [](const ::testing::TestParamInfo<Refusal_case>& info) { return info.param.name; });

// Moved away, the file is never taken for whatever stands at its name then:
// nothing, a file without the schema, a copy of it, or a database made
// there anew by another handle. The writes stay refused, none lands in that
// file, the first one logs what stands there, once; reads go on from the
// file opened; and once the same file is back under its name, they land in
// it.
// The bytes of the file at `path`; "(no file)" when there is none.
std::string bytes_at(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "(no file)";
}

struct Put_at_the_name {
  std::string name;
  // Puts something at `path` (the file itself is at `path`.away).
  std::function<void(const std::string& path)> put;
  std::string logged;  // what the log says stands there
};

void PrintTo(const Put_at_the_name& c, std::ostream* out) { *out << c.name; }

class Sqlite_moved_file : public testing::Storage_dir, public ::testing::WithParamInterface<Put_at_the_name> {};

TEST_P(Sqlite_moved_file, IsNeverTakenForWhatStandsAtItsName) {
  const auto& c = GetParam();
  std::vector<std::string> warnings;
  Log::set_sink_for_tests([&](Log::Level level, std::string_view text) {
    if (level == Log::Level::Warning) warnings.emplace_back(text);
  });
  struct Sink_reset {
    ~Sink_reset() { Log::set_sink_for_tests({}); }
  } reset;
  auto db = open();
  ASSERT_TRUE(db);
  const auto before = Types::Workflow_run_id::of_string("before");
  const auto run = Types::Workflow_run_id::of_string("r");
  ASSERT_TRUE(db->save_suspended_workflow(before, 1, refusal_checkpoint()));
  std::filesystem::rename(path_, path_ + ".away");
  c.put(path_);
  const auto stood = bytes_at(path_);
  for (int i = 0; i < 3; ++i) {
    auto refused = db->save_suspended_workflow(run, 1, refusal_checkpoint(), lock_wait::Brief);
    ASSERT_FALSE(refused) << i;
    EXPECT_EQ(error_text(refused.error().error), "Internal: Workflow state upsert: READONLY");
    EXPECT_TRUE(refused.error().may_land_later());
    // A claim is refused too, whether the file at the name holds the run or not.
    EXPECT_FALSE(db->claim_suspended_workflow(before, 1, Types::workflow_status::Wf_running{})) << i;
  }
  auto read = db->load_workflow_state(before);
  EXPECT_TRUE(read.has_value() && read->has_value()) << (read ? "nothing read" : error_text(read.error()));
  EXPECT_EQ(bytes_at(path_), stood);  // nothing written there
  ASSERT_EQ(warnings.size(), 1u);
  const std::string name = std::filesystem::canonical(dir_).string() + "/state.db";
  EXPECT_NE(warnings[0].find("moved from " + name + ", where " + c.logged + " stands now"), std::string::npos)
      << warnings[0];

  std::filesystem::rename(path_ + ".away", path_);
  EXPECT_TRUE(db->save_suspended_workflow(run, 1, refusal_checkpoint(), lock_wait::Brief).value_or(false));
  db->close();
  EXPECT_EQ(testing::Raw_db(path_).rows("SELECT id, status FROM workflow_states ORDER BY id"),
            (std::vector<std::string>{"before|suspended", "r|suspended"}));
  EXPECT_EQ(warnings.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Holders, Sqlite_moved_file,
    ::testing::Values(
        Put_at_the_name{"Nothing", [](const std::string&) {}, "nothing"},
        Put_at_the_name{"AFileWithoutTheSchema",
                        [](const std::string& path) { testing::Raw_db(path).exec("CREATE TABLE other (x)"); },
                        "another file"},
        Put_at_the_name{"ACopy",
                        [](const std::string& path) { std::filesystem::copy_file(path + ".away", path); },
                        "another file"},
        Put_at_the_name{"ADatabaseMadeThereAnew",
                        [](const std::string& path) {
                          auto made = Sqlite_persistence::create(path, 0.0);
                          ASSERT_TRUE(made);
                          (*made)->close();
                        },
                        "another file"}),
    [](const ::testing::TestParamInfo<Put_at_the_name>& info) { return info.param.name; });

}  // namespace
}  // namespace vey
