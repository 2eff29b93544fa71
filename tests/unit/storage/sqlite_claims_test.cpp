// Claims of suspended workflow runs: numbered suspensions, claims the file's
// lock refuses, claims whose holder is gone, saves that never overwrite
// another holder's claim, waiting runs found by their definition, and stored
// forms as deep as the values they hold.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "platform/log.hpp"
#include "storage_fixture.hpp"

namespace vey {
namespace {

using testing::Raw_db;
using Sqlite_claims = testing::Storage_dir;
using St = Types::workflow_status;

Types::workflow_checkpoint waiting_at(const std::string& workflow_id, std::int64_t step, Json value = Json(1)) {
  return Types::workflow_checkpoint{workflow_id, {step}, {{"x", std::move(value)}}, {}, std::vector<std::string>{"b"}};
}

template <class T>
std::string failure(const Result<T>& r) {
  return r ? "(ok)" : error_text(r.error());
}
template <class T>
std::string failure(const Write_result<T>& r) {
  return r ? "(ok)" : error_text(r.error().error);
}

Types::Workflow_run_id run_named(const std::string& id) { return Types::Workflow_run_id::of_string(id); }

TEST_F(Sqlite_claims, EachSuspensionIsNumberedAndClaimedByItsNumber) {
  auto db = open();
  ASSERT_TRUE(db);
  Raw_db raw(path_);
  const auto run = run_named("r");
  auto row = [&] { return raw.one("SELECT status, suspension, quote(definition_id), quote(claim_holder) FROM workflow_states"); };
  const St running = St::Wf_running{};

  // Saves after steps keep the number; each suspension raises it.
  ASSERT_TRUE(db->save_workflow_state_text(run, running, Types::workflow_checkpoint_to_json(waiting_at("w", 0)).dump()));
  EXPECT_EQ(row(), "running|0|NULL|NULL");
  ASSERT_TRUE(db->save_workflow_state(run, St::Wf_suspended{waiting_at("w", 0)}, waiting_at("w", 0)));
  EXPECT_EQ(row(), "suspended|1|'w'|NULL");
  EXPECT_EQ(db->is_workflow_suspended(run, 1), true);
  EXPECT_EQ(db->is_workflow_suspended(run, 0), false);

  // The claim of suspension 1 wins once and records its holder; a claim of
  // another number takes nothing.
  EXPECT_EQ(db->claim_suspended_workflow(run, 0, running), false);
  EXPECT_EQ(db->claim_suspended_workflow(run, 1, running), true);
  EXPECT_EQ(row(), "running|1|'w'|'" + db->claim_holder() + "'");

  // Suspended again at a later step: a claim of the earlier suspension, held
  // by a runtime that saw only that one, is refused.
  ASSERT_TRUE(db->save_suspended_workflow(run, 2, waiting_at("w", 2)));
  EXPECT_EQ(row(), "suspended|2|'w'|NULL");
  EXPECT_EQ(db->is_workflow_suspended(run, 1), false);
  EXPECT_EQ(db->claim_suspended_workflow(run, 1, running), false);
  EXPECT_EQ(db->claim_suspended_workflow(run, 2, St::Wf_failed{Types::error_category::Timeout{}}), true);
  EXPECT_EQ(row(), "failed|2|'w'|NULL");
  ASSERT_TRUE(db->save_workflow_state(run, St::Wf_failed{Types::error_category::Timeout{}}, std::nullopt));
  EXPECT_EQ(row(), "failed|2|'w'|NULL");

  auto runs = db->load_suspended_workflow_runs();
  ASSERT_TRUE(runs);
  EXPECT_TRUE(runs->empty());
  ASSERT_TRUE(db->save_suspended_workflow(run, 5, waiting_at("w", 3)));
  runs = db->load_suspended_workflow_runs();
  ASSERT_TRUE(runs && runs->size() == 1u);
  EXPECT_EQ(runs->front().suspension, 5);
  EXPECT_EQ(runs->front().checkpoint, waiting_at("w", 3));
}

// A row written by the previous schema: the columns come with their
// defaults, the definition id is read from the checkpoint once, and the run
// is claimed under the number 0.
TEST_F(Sqlite_claims, RowsOfThePreviousSchemaStayClaimable) {
  const std::string cp = Types::workflow_checkpoint_to_json(waiting_at("old-def", 0)).dump();
  {
    Raw_db raw(path_);
    raw.exec("CREATE TABLE workflow_states (id TEXT PRIMARY KEY, workflow_id TEXT NOT NULL, status TEXT NOT NULL, "
             "checkpoint TEXT, updated_at REAL NOT NULL);"
             "INSERT INTO workflow_states VALUES ('old', 'old', 'suspended', '" + cp + "', 1.0),"
             "('broken', 'broken', 'suspended', 'not json', 1.0), ('done', 'done', 'completed', NULL, 1.0)");
  }
  auto db = open();
  ASSERT_TRUE(db);
  Raw_db raw(path_);
  EXPECT_EQ(raw.rows("SELECT id, status, suspension, quote(definition_id), quote(claim_holder) FROM workflow_states "
                     "ORDER BY id"),
            (std::vector<std::string>{"broken|suspended|0|NULL|NULL", "done|completed|0|NULL|NULL",
                                      "old|suspended|0|'old-def'|NULL"}));
  EXPECT_EQ(db->has_suspended_workflow_runs("old-def"), true);
  EXPECT_EQ(db->claim_suspended_workflow(run_named("old"), 0, St::Wf_running{}), true);
}

// The lookup of a definition's waiting runs goes through its index and reads
// no checkpoint.
TEST_F(Sqlite_claims, WaitingRunsAreFoundByIndex) {
  auto db = open();
  ASSERT_TRUE(db);
  Raw_db raw(path_);
  auto plan = raw.rows("EXPLAIN QUERY PLAN SELECT 1 FROM workflow_states WHERE definition_id = 'w' AND "
                       "status = 'suspended' LIMIT 1");
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(plan[0].find("USING INDEX idx_workflow_states_waiting (definition_id=?)"), std::string::npos) << plan[0];
  // A checkpoint that is no JSON does not stand in the way.
  ASSERT_TRUE(db->save_suspended_workflow(run_named("a"), 1, waiting_at("w", 0)));
  raw.exec("UPDATE workflow_states SET checkpoint = 'not json'");
  EXPECT_EQ(db->has_suspended_workflow_runs("w"), true);
  EXPECT_EQ(db->has_suspended_workflow_runs("v"), false);
}

// Another connection holds the file's lock: reads go on under a write lock
// and stop under an exclusive one; a claim waits out the busy timeout and is
// then an error that changes nothing.
TEST_F(Sqlite_claims, ALockedFileFailsTheClaimAndChangesNothing) {
  auto db = open();
  ASSERT_TRUE(db);
  db->set_busy_timeout_for_tests(50);
  const auto run = run_named("r");
  ASSERT_TRUE(db->save_suspended_workflow(run, 1, waiting_at("w", 0)));
  struct Case {
    const char* lock;
    std::string claim, check, waiting, release;
  };
  // No holder is gone: the release only reads.
  const std::vector<Case> cases = {
      {"BEGIN IMMEDIATE", "Internal: Workflow state claim: BUSY", "(ok)", "(ok)", "(ok)"},
      {"BEGIN EXCLUSIVE", "Internal: Workflow state claim: BUSY", "Internal: Load workflow status: BUSY",
       "Internal: Find suspended runs: BUSY", "Internal: Release claims: BUSY"},
  };
  for (const auto& c : cases) {
    Raw_db other(path_);
    other.exec(c.lock);
    EXPECT_EQ(failure(db->claim_suspended_workflow(run, 1, St::Wf_running{})), c.claim) << c.lock;
    EXPECT_EQ(failure(db->is_workflow_suspended(run, 1)), c.check) << c.lock;
    EXPECT_EQ(failure(db->has_suspended_workflow_runs("w")), c.waiting) << c.lock;
    EXPECT_EQ(failure(db->release_abandoned_claims()), c.release) << c.lock;
    other.exec("ROLLBACK");
    EXPECT_EQ(Raw_db(path_).one("SELECT status, quote(claim_holder) FROM workflow_states"), "suspended|NULL");
  }
  {
    // A claim whose holder is gone: the release must write, which the lock
    // refuses.
    auto gone = open();
    ASSERT_TRUE(gone);
    ASSERT_TRUE(gone->save_suspended_workflow(run_named("g"), 1, waiting_at("w", 0)));
    ASSERT_EQ(gone->claim_suspended_workflow(run_named("g"), 1, St::Wf_running{}), true);
    gone->close();
    Raw_db other(path_);
    other.exec("BEGIN IMMEDIATE");
    EXPECT_EQ(failure(db->release_abandoned_claims()), "Internal: Release claims: BUSY");
    other.exec("ROLLBACK");
    EXPECT_EQ(Raw_db(path_).one("SELECT status FROM workflow_states WHERE id = 'g'"), "running");
  }
  // Released in time: the claim waits for it and wins.
  db->set_busy_timeout_for_tests(5000);
  testing::Lock_released_later held(path_, "BEGIN IMMEDIATE", 100);
  EXPECT_EQ(db->claim_suspended_workflow(run, 1, St::Wf_running{}), true);
}

// Who holds a claim is judged by the slot it recorded in the lock file beside
// the database: alive while some open of the file holds the slot's byte,
// gone once none does, or once the handle that has taken its slot since
// finds another token there. Holders it cannot judge count as alive.
TEST_F(Sqlite_claims, ClaimsWhoseHolderIsGoneWaitAgain) {
  auto live = open();
  auto closed = open();
  ASSERT_TRUE(live && closed);
  const St running = St::Wf_running{};
  auto claimed_by = [&](Sqlite_persistence& holder, const std::string& id) {
    ASSERT_TRUE(holder.save_suspended_workflow(run_named(id), 3, waiting_at("w", 1)));
    ASSERT_EQ(holder.claim_suspended_workflow(run_named(id), 3, running), true);
  };
  claimed_by(*live, "live");
  claimed_by(*closed, "closed-since");
  claimed_by(*closed, "closed-without-checkpoint");
  const std::string closed_holder = closed->claim_holder();
  closed->close();
  closed.reset();
  // Takes the slot the closed handle held, and holds a claim of its own.
  auto releasing = open();
  ASSERT_TRUE(releasing);
  EXPECT_EQ(Json::parse(releasing->claim_holder())->find("slot")->as_int(),
            Json::parse(closed_holder)->find("slot")->as_int());
  claimed_by(*releasing, "own");
  Raw_db raw(path_);
  raw.exec("UPDATE workflow_states SET checkpoint = NULL WHERE id = 'closed-without-checkpoint'");
  const std::vector<std::pair<std::string, std::string>> crafted = {
      {"free-slot", R"({"slot":57,"token":"t"})"},
      {"no-slot", R"({"token":"t"})"},
      {"previous-form", R"({"boot_id":"b","pid_namespace":"pid:[1]","pid":1,"start_time":"1","runtime":"t"})"},
      {"not-json", "garbage"},
  };
  for (const auto& [id, holder] : crafted) {
    claimed_by(*live, id);
    raw.exec("UPDATE workflow_states SET claim_holder = '" + holder + "' WHERE id = '" + id + "'");
  }
  // Never suspended, and claimed for a timeout: not claims for a resume.
  ASSERT_TRUE(releasing->save_workflow_state(run_named("fresh"), running, waiting_at("w", 0)));
  ASSERT_TRUE(releasing->save_suspended_workflow(run_named("timed-out"), 1, waiting_at("w", 1)));
  ASSERT_TRUE(releasing->claim_suspended_workflow(run_named("timed-out"), 1, St::Wf_failed{Types::error_category::Timeout{}}));

  auto released = releasing->release_abandoned_claims();
  ASSERT_TRUE(released) << failure(released);
  std::vector<std::string> ids;
  for (const auto& id : *released) ids.push_back(Types::Workflow_run_id::to_string(id));
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"closed-since", "free-slot"}));
  EXPECT_EQ(raw.rows("SELECT id, status, suspension, claim_holder IS NULL FROM workflow_states ORDER BY id"),
            (std::vector<std::string>{"closed-since|suspended|3|1", "closed-without-checkpoint|running|3|0",
                                      "free-slot|suspended|3|1", "fresh|running|0|1", "live|running|3|0",
                                      "no-slot|running|3|0", "not-json|running|3|0", "own|running|3|0",
                                      "previous-form|running|3|0", "timed-out|failed|1|1"}));
  // Released under its old number: whoever still holds that suspension may
  // take it. Once the live handle closes, its claim is released too.
  EXPECT_EQ(releasing->claim_suspended_workflow(run_named("closed-since"), 3, running), true);
  live->close();
  released = releasing->release_abandoned_claims();
  ASSERT_TRUE(released) << failure(released);
  EXPECT_EQ(*released, std::vector<Types::Workflow_run_id>{run_named("live")});
}

// A save of a run's state lands where no claim holds the row or where the
// saving handle's own claim does; on a row another holder has claimed it
// writes nothing and says so.
TEST_F(Sqlite_claims, SavesNeverOverwriteAnotherHoldersClaim) {
  auto mine = open();
  auto other = open();
  ASSERT_TRUE(mine && other);
  Raw_db raw(path_);
  using Save = std::function<Write_result<bool>(Sqlite_persistence&, const Types::Workflow_run_id&)>;
  const std::vector<std::pair<std::string, Save>> saves = {
      {"state", [](auto& db, const auto& run) {
         return db.save_workflow_state(run, St::Wf_completed{Types::workflow_result{}}, std::nullopt);
       }},
      {"text", [](auto& db, const auto& run) {
         return db.save_workflow_state_text(run, St::Wf_running{},
                                            Types::workflow_checkpoint_to_json(waiting_at("w", 4)).dump());
       }},
      {"suspended", [](auto& db, const auto& run) { return db.save_suspended_workflow(run, 9, waiting_at("w", 4)); }},
  };
  for (const auto& [name, save] : saves) {
    const auto run = run_named(name);
    auto row = [&] {
      return raw.one("SELECT status, suspension, claim_holder FROM workflow_states WHERE id = '" + name + "'");
    };
    EXPECT_EQ(save(*mine, run), true) << name;  // no row: inserted
    ASSERT_TRUE(mine->save_suspended_workflow(run, 2, waiting_at("w", 1)));
    ASSERT_EQ(other->claim_suspended_workflow(run, 2, St::Wf_running{}), true);
    const std::string claimed = "running|2|" + other->claim_holder();
    EXPECT_EQ(save(*mine, run), false) << name;
    EXPECT_EQ(row(), claimed) << name;
    EXPECT_EQ(save(*other, run), true) << name;
    EXPECT_NE(row(), claimed) << name;
    EXPECT_EQ(raw.one("SELECT claim_holder IS NULL FROM workflow_states WHERE id = '" + name + "'"), "1") << name;
    EXPECT_EQ(save(*mine, run), true) << name;  // no claim holds it now
  }
}

// How many open-file-description locks this process holds on the file `st`
// describes, as the fdinfo of each of its descriptors open on that file
// lists them: only the locks of that descriptor's open, none of another
// process's. A lock seen through two descriptors of one open counts once.
long ofd_locks_on(const struct ::stat& st) {
  std::set<std::string> locks;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    struct ::stat target {};
    if (::stat(fd.path().c_str(), &target) != 0 || target.st_dev != st.st_dev || target.st_ino != st.st_ino) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    // "lock:\t<n>: OFDLCK ADVISORY  WRITE -1 <dev>:<inode> <start> <end>"; n numbers the lines of this listing.
    for (std::string line; std::getline(info, line);) {
      const auto number_end = line.find(':', 5);
      if (line.starts_with("lock:") && number_end != std::string::npos && line.find(" OFDLCK ") != std::string::npos)
        locks.insert(line.substr(number_end));
    }
  }
  return static_cast<long>(locks.size());
}

// One lock file per database file, whatever the spelling of its path, made
// with the database file's mode; nothing of the database itself is locked,
// and the private databases have none.
TEST_F(Sqlite_claims, OneLockFileBesideEachDatabaseFile) {
  auto first = open();
  ASSERT_TRUE(first);
  const std::string lock = path_ + std::string(Sqlite_persistence::kClaimsSuffix);
  struct ::stat st {};
  ASSERT_EQ(::stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string link = dir_ + "/link.db";
  ASSERT_EQ(::symlink(path_.c_str(), link.c_str()), 0);
  auto through_link = Sqlite_persistence::create(link, 0.0);
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  auto relative = Sqlite_persistence::create("state.db", 0.0);
  ASSERT_EQ(::chdir(cwd.c_str()), 0);
  auto in_memory = Sqlite_persistence::create(":memory:", 0.0);
  ASSERT_TRUE(through_link && relative && in_memory);
  auto slot = [](const Sqlite_persistence& db) {
    const Json holder = *Json::parse(db.claim_holder());
    const Json* s = holder.find("slot");
    return s ? s->as_int() : -1;
  };
  EXPECT_EQ(slot(*first), 0);
  EXPECT_EQ(slot(**through_link), 1);
  EXPECT_EQ(slot(**relative), 2);
  EXPECT_EQ(slot(**in_memory), -1);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) files.push_back(entry.path().filename());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"link.db", "state.db", "state.db-claims"}));
  struct ::stat db {};
  ASSERT_EQ(::stat(path_.c_str(), &db), 0);
  EXPECT_EQ(ofd_locks_on(st), 3);
  EXPECT_EQ(ofd_locks_on(db), 0);
  // Closing gives the slot up; the file stays.
  first->close();
  EXPECT_EQ(ofd_locks_on(st), 2);
  EXPECT_TRUE(std::filesystem::exists(lock));
}

std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Values as deep as the reader admits come back from the stored forms that
// wrap them; what does not read is skipped with a log line naming it.
TEST_F(Sqlite_claims, DeepValuesComeBackFromTheirStoredForms) {
  auto db = open();
  ASSERT_TRUE(db);
  const Json deep = *Json::parse(nested_arrays(Json::kMaxDepth));
  ASSERT_TRUE(db->save_suspended_workflow(run_named("deep"), 1, waiting_at("w", 0, deep)));
  ASSERT_TRUE(db->save_workflow_def("deep-def", Json::object({{"variables", Json::array({Json::array({"v", deep})})}})));
  ASSERT_TRUE(db->save_workflow_def("fine", Json::object()));
  Raw_db raw(path_);
  raw.exec("INSERT INTO workflow_states (id, workflow_id, status, checkpoint, updated_at) VALUES "
           "('unreadable', 'unreadable', 'suspended', '" + nested_arrays(Json::kMaxDepth + 4) + "', 1.0);"
           "INSERT INTO workflow_definitions VALUES ('broken', '{', 1.0)");
  std::vector<std::string> logged;
  Log::set_sink_for_tests([&](Log::Level, std::string_view t) { logged.emplace_back(t); });
  auto runs = db->load_suspended_workflow_runs();
  auto defs = db->load_all_workflow_defs();
  Log::set_sink_for_tests({});
  ASSERT_TRUE(runs && runs->size() == 1u);
  EXPECT_EQ(runs->front().checkpoint.variables.front().second, deep);
  ASSERT_TRUE(defs && defs->size() == 2u);
  EXPECT_EQ((*defs)[0].first, "deep-def");
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0].rfind("load_all_suspended: skipping run unreadable, decode error: JSON parse error", 0), 0u);
  EXPECT_EQ(logged[1].rfind("load_all_workflow_defs: skipping definition broken: JSON parse error", 0), 0u);
}

}  // namespace
}  // namespace vey
