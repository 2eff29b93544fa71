// Claims of suspended workflow runs: numbered suspensions, claims the file's
// lock refuses, claims whose holder is gone, waiting runs found by their
// definition, and stored forms as deep as the values they hold.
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
  EXPECT_EQ(db->claim_suspended_workflow(run, 0, running, "holder"), false);
  EXPECT_EQ(db->claim_suspended_workflow(run, 1, running, "holder"), true);
  EXPECT_EQ(row(), "running|1|'w'|'holder'");

  // Suspended again at a later step: a claim of the earlier suspension, held
  // by a runtime that saw only that one, is refused.
  ASSERT_TRUE(db->save_suspended_workflow(run, 2, waiting_at("w", 2)));
  EXPECT_EQ(row(), "suspended|2|'w'|NULL");
  EXPECT_EQ(db->is_workflow_suspended(run, 1), false);
  EXPECT_EQ(db->claim_suspended_workflow(run, 1, running, "stale"), false);
  EXPECT_EQ(db->claim_suspended_workflow(run, 2, St::Wf_failed{Types::error_category::Timeout{}}, std::nullopt), true);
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
  EXPECT_EQ(db->claim_suspended_workflow(run_named("old"), 0, St::Wf_running{}, "h"), true);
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
    std::string claim, check, waiting;
  };
  const std::vector<Case> cases = {
      {"BEGIN IMMEDIATE", "Internal: Workflow state claim: BUSY", "(ok)", "(ok)"},
      {"BEGIN EXCLUSIVE", "Internal: Workflow state claim: BUSY", "Internal: Load workflow status: BUSY",
       "Internal: Find suspended runs: BUSY"},
  };
  for (const auto& c : cases) {
    Raw_db other(path_);
    other.exec(c.lock);
    EXPECT_EQ(failure(db->claim_suspended_workflow(run, 1, St::Wf_running{}, "h")), c.claim) << c.lock;
    EXPECT_EQ(failure(db->is_workflow_suspended(run, 1)), c.check) << c.lock;
    EXPECT_EQ(failure(db->has_suspended_workflow_runs("w")), c.waiting) << c.lock;
    EXPECT_TRUE(db->release_abandoned_claims([](std::string_view) { return true; }).has_value() == false) << c.lock;
    other.exec("ROLLBACK");
    EXPECT_EQ(Raw_db(path_).one("SELECT status, quote(claim_holder) FROM workflow_states"), "suspended|NULL");
  }
  // Released in time: the claim waits for it and wins.
  db->set_busy_timeout_for_tests(5000);
  testing::Lock_released_later held(path_, "BEGIN IMMEDIATE", 100);
  EXPECT_EQ(db->claim_suspended_workflow(run, 1, St::Wf_running{}, "h"), true);
}

TEST_F(Sqlite_claims, ClaimsWhoseHolderIsGoneWaitAgain) {
  auto db = open();
  ASSERT_TRUE(db);
  Raw_db raw(path_);
  const St running = St::Wf_running{};
  for (const char* id : {"gone", "alive", "gone-without-checkpoint"}) {
    ASSERT_TRUE(db->save_suspended_workflow(run_named(id), 3, waiting_at("w", 1)));
    ASSERT_TRUE(db->claim_suspended_workflow(run_named(id), 3, running, std::string("holder-") + id));
  }
  raw.exec("UPDATE workflow_states SET checkpoint = NULL WHERE id = 'gone-without-checkpoint'");
  // Never suspended, and claimed for a timeout: not claims for a resume.
  ASSERT_TRUE(db->save_workflow_state(run_named("fresh"), running, waiting_at("w", 0)));
  ASSERT_TRUE(db->save_suspended_workflow(run_named("timed-out"), 1, waiting_at("w", 1)));
  ASSERT_TRUE(db->claim_suspended_workflow(run_named("timed-out"), 1, St::Wf_failed{Types::error_category::Timeout{}},
                                           std::nullopt));
  std::vector<std::string> asked;
  auto released = db->release_abandoned_claims([&](std::string_view holder) {
    asked.emplace_back(holder);
    return holder != "holder-alive";
  });
  ASSERT_TRUE(released) << failure(released);
  EXPECT_EQ(*released, std::vector<Types::Workflow_run_id>{run_named("gone")});
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"holder-alive", "holder-gone"}));
  EXPECT_EQ(raw.rows("SELECT id, status, suspension, quote(claim_holder) FROM workflow_states ORDER BY id"),
            (std::vector<std::string>{"alive|running|3|'holder-alive'", "fresh|running|0|NULL",
                                      "gone|suspended|3|NULL", "gone-without-checkpoint|running|3|'holder-gone-without-checkpoint'",
                                      "timed-out|failed|1|NULL"}));
  // Released under its old number: whoever still holds that suspension may
  // take it.
  EXPECT_EQ(db->claim_suspended_workflow(run_named("gone"), 3, running, "next"), true);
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
