/*
 * Stores event envelopes in a SQLite file and checks what comes back. Each test saves through the
 * persistence handle, then reads either through the handle's load calls or over a second raw
 * connection, which shows the rows as SQLite holds them. Events are compared by their JSON text.
 * The later tests put two handles, a foreign lock and a queued writer on the file, where saves
 * have to wait their turn instead of failing.
 */
#include <atomic>
#include <cmath>
#include <thread>

#include "platform/log.hpp"
#include "storage/persistence_common.hpp"
#include "storage/persistence_writer.hpp"
#include "storage_fixture.hpp"

namespace vey {
namespace {

using testing::Raw_db;
using Sqlite_events = testing::Storage_dir;
using Ev = Types::event;

// The idempotency key is built from the id, so distinct ids never collide on the key unless a test
// overwrites it.
Types::event_envelope envelope(const std::string& id, Ev ev, double ts, const std::string& session = "s1") {
  return Types::event_envelope{id, Types::event_metadata{std::nullopt, std::nullopt, ts, "event_bus", session},
                               std::move(ev), "key-" + id, 0};
}

// A failed load turns into one "error: ..." string, so a comparison with expected texts fails and
// shows the reason.
std::vector<std::string> event_texts(const Result<std::vector<Ev>>& events) {
  std::vector<std::string> out;
  if (!events) return {"error: " + error_text(events.error())};
  for (const auto& e : *events) out.push_back(Types::event_to_json(e).dump());
  return out;
}

std::string text(const Ev& e) { return Types::event_to_json(e).dump(); }

TEST_F(Sqlite_events, RowsIndexedByTaskRunStepOrNothing) {
  auto task = Types::Task_id::create();
  auto run = Types::Workflow_run_id::create();
  struct Case {
    Ev event;
    std::string task_id;
  };
  // The first two cases share a task and the last two have no id at all, so the lookups below must
  // each return a pair.
  const std::vector<Case> cases = {
      {Ev::Task_started{task}, Types::Task_id::to_string(task)},
      {Ev::Agent_handoff{"a", "b", task}, Types::Task_id::to_string(task)},
      {Ev::Workflow_started{run}, Types::Workflow_run_id::to_string(run)},
      {Ev::Workflow_step_completed{"0.2"}, "0.2"},
      {Ev::Approval_requested{"ok?", {}}, ""},
      {Ev::Approval_timeout{}, ""},
  };
  auto db = open();
  ASSERT_TRUE(db);
  std::vector<Types::event_envelope> batch;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(Persistence_common::extract_task_id(cases[i].event), cases[i].task_id) << i;
    batch.push_back(envelope("e" + std::to_string(i), cases[i].event, 100.0 + static_cast<double>(i)));
  }
  ASSERT_TRUE(db->save_events("sc", batch));
  Raw_db raw(path_);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // quote() turns a NULL into the text NULL. For i = 1 the tail of the row reads
    // "|101.0|key-e1|s1|NULL|sc".
    EXPECT_EQ(raw.one("SELECT task_id, payload, timestamp, idempotency_key, session_id, quote(actions_json), scope "
                      "FROM events WHERE id = 'e" + std::to_string(i) + "'"),
              cases[i].task_id + "|" + text(cases[i].event) + "|" + std::to_string(100 + i) + ".0|key-e" +
                  std::to_string(i) + "|s1|NULL|sc");
  }
  EXPECT_EQ(event_texts(db->load_events(task)), (std::vector<std::string>{text(cases[0].event), text(cases[1].event)}));
  EXPECT_EQ(event_texts(db->load_events(*Types::Task_id::of_json(Json(""))))
                , (std::vector<std::string>{text(cases[4].event), text(cases[5].event)}));
}

TEST_F(Sqlite_events, RedeliveryIsStoredOnce) {
  auto db = open();
  ASSERT_TRUE(db);
  auto e = envelope("e1", Ev::Approval_timeout{}, 1.0);
  ASSERT_TRUE(db->save_events(std::nullopt, {e}));
  auto same_key = envelope("e2", Ev::Approval_timeout{}, 2.0);
  // The id stays different, so only the key can mark this envelope as a repeat of the first.
  same_key.idempotency_key = e.idempotency_key;
  // Both envelopes are repeats, one by id and key, one by key alone. Dropping them counts as
  // success, so a sender may deliver again without handling an error.
  ASSERT_TRUE(db->save_events(std::nullopt, {e, same_key}));
  Raw_db raw(path_);
  EXPECT_EQ(raw.rows("SELECT id, quote(scope) FROM events"), std::vector<std::string>{"e1|NULL"});
}

TEST_F(Sqlite_events, FailingRowCostsOnlyItself) {
  // RAISE(ABORT) fails one statement; RAISE(ROLLBACK) takes the whole
  // transaction with it, which the batch must survive too.
  for (std::string action : {"ABORT", "ROLLBACK", "FAIL"}) {
    // A fresh file for each action; otherwise the trigger and rows of the previous round would
    // still be there.
    std::filesystem::remove(path_);
    auto db = open();
    ASSERT_TRUE(db);
    Raw_db raw(path_);
    raw.exec("CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.id = 'bad' BEGIN SELECT RAISE(" + action +
             ", 'refused'); END");
    // The refused row sits in the middle. Under ROLLBACK, SQLite also undoes "first", which was
    // already inserted, and it must still end up stored.
    auto saved = db->save_events(std::nullopt, {envelope("first", Ev::Approval_timeout{}, 1.0),
                                                 envelope("bad", Ev::Approval_timeout{}, 2.0),
                                                 envelope("third", Ev::Approval_timeout{}, 3.0)});
    // The save reports failure although two rows landed, so an error does not mean that nothing
    // was stored.
    ASSERT_FALSE(saved) << action;
    EXPECT_EQ(error_text(saved.error()), "Internal: Event insert: CONSTRAINT") << action;
    EXPECT_EQ(raw.rows("SELECT id FROM events ORDER BY timestamp"), (std::vector<std::string>{"first", "third"}))
        << action;
  }
}

TEST_F(Sqlite_events, NonFiniteNumberRefusedForItsRowOnly) {
  auto db = open();
  ASSERT_TRUE(db);
  auto task = Types::Task_id::create();
  auto saved = db->save_events(
      std::nullopt, {envelope("nan", Ev::Tool_completed{task, "t", std::nan(""), std::nullopt}, 1.0),
                     envelope("ok", Ev::Tool_completed{task, "t", 2.0, std::nullopt}, 2.0)});
  ASSERT_FALSE(saved);
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(error_text(saved.error()).rfind("Internal: Event insert: ", 0), 0u);
  Raw_db raw(path_);
  EXPECT_EQ(raw.rows("SELECT id FROM events"), std::vector<std::string>{"ok"});
  EXPECT_EQ(event_texts(db->load_events(task)).size(), 1u);
}

TEST_F(Sqlite_events, QueriesBySessionScopeAndRecency) {
  auto db = open();
  ASSERT_TRUE(db);
  auto a = Ev::Workflow_step_completed{"a"};
  auto b = Ev::Workflow_step_completed{"b"};
  auto c = Ev::Workflow_step_completed{"c"};
  auto d = Ev::Workflow_step_completed{"d"};
  // The later event is saved first, so insertion order and time order differ and the loads must
  // sort by timestamp.
  ASSERT_TRUE(db->save_events("sc", {envelope("1", b, 20.0, "s1"), envelope("2", a, 10.0, "s1")}));
  ASSERT_TRUE(db->save_events(std::nullopt, {envelope("3", c, 30.0, "s1"), envelope("4", d, 40.0, "s2")}));
  {
    Raw_db raw(path_);
    // Rows that are not JSON, or JSON of no event kind, are skipped.
    raw.exec("INSERT INTO events (id, task_id, payload, timestamp, idempotency_key, session_id) VALUES "
             "('x1', 'a', 'not json', 15.0, 'kx1', 's1'), ('x2', 'a', '[\"No_such_kind\"]', 16.0, 'kx2', 's1')");
  }
  // No scope means rows of every scope, including those stored without one.
  EXPECT_EQ(event_texts(db->load_events_by_session(std::nullopt, "s1")),
            (std::vector<std::string>{text(a), text(b), text(c)}));
  EXPECT_EQ(event_texts(db->load_events_by_session("sc", "s1")), (std::vector<std::string>{text(a), text(b)}));
  EXPECT_EQ(event_texts(db->load_events_by_session("other", "s1")), std::vector<std::string>{});
  // Both planted rows carry task id 'a' too, so this lookup also has to skip them.
  EXPECT_EQ(event_texts(db->load_events(*Types::Task_id::of_json(Json("a")))), std::vector<std::string>{text(a)});
  // Recent events come newest first (40.0, then 30.0), unlike the other loads.
  EXPECT_EQ(event_texts(db->load_recent_events(2)), (std::vector<std::string>{text(d), text(c)}));

  auto summaries = [&](std::optional<std::string> scope, std::int64_t limit) {
    std::vector<std::string> out;
    auto s = db->load_sessions(scope, limit);
    if (!s) return std::vector<std::string>{error_text(s.error())};
    for (const auto& x : *s) out.push_back(Types::session_summary_to_json(x).dump());
    return out;
  };
  // A limit of -1 lifts the limit. Session s1 counts 5 because the two undecodable rows are
  // included: the summary never decodes payloads. The session with the latest event comes first.
  EXPECT_EQ(summaries(std::nullopt, -1),
            (std::vector<std::string>{
                R"({"session_id":"s2","event_count":1,"first_event_at":40.0,"last_event_at":40.0})",
                R"({"session_id":"s1","event_count":5,"first_event_at":10.0,"last_event_at":30.0})"}));
  EXPECT_EQ(summaries(std::nullopt, 1).size(), 1u);
  EXPECT_EQ(summaries("sc", 10),
            std::vector<std::string>{R"({"session_id":"s1","event_count":2,"first_event_at":10.0,"last_event_at":20.0})"});
}

TEST_F(Sqlite_events, TwoHandlesOnOneFileLoseNoSave) {
  constexpr int kBatches = 40, kPerBatch = 25;
  auto first = open();
  auto second = open();
  ASSERT_TRUE(first && second);
  // The tag keeps the two threads' ids apart; within a thread b * kPerBatch + i runs from 0 to 999
  // without repeats, so no row is dropped as a duplicate.
  auto writer = [&](std::shared_ptr<Sqlite_persistence> db, std::string tag) {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<Types::event_envelope> batch;
      for (int i = 0; i < kPerBatch; ++i) {
        batch.push_back(envelope(tag + std::to_string(b * kPerBatch + i), Ev::Approval_timeout{}, 1.0));
      }
      auto saved = db->save_events(std::nullopt, batch);
      EXPECT_TRUE(saved) << (saved ? "" : error_text(saved.error()));
      auto approval = db->save_pending_approval(tag + std::to_string(b), "agent", Json(b), 1e12);
      EXPECT_TRUE(approval) << (approval ? "" : error_text(approval.error()));
    }
  };
  std::thread t1(writer, first, "a"), t2(writer, second, "b");
  t1.join();
  t2.join();
  Raw_db raw(path_);
  // 2 * 40 * 25 gives 2000 events, and 2 * 40 gives 80 approvals below.
  EXPECT_EQ(raw.one("SELECT count(*) FROM events"), std::to_string(2 * kBatches * kPerBatch));
  EXPECT_EQ(raw.one("SELECT count(*) FROM approvals"), std::to_string(2 * kBatches));
}

TEST_F(Sqlite_events, LockHeldByAnotherConnectionIsWaitedFor) {
  auto db = open();
  ASSERT_TRUE(db);
  Raw_db raw(path_);
  // The exclusive lock is held for about 200 ms, during which the save below cannot write and has
  // to wait.
  raw.exec("BEGIN EXCLUSIVE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    raw.exec("COMMIT");
  });
  auto saved = db->save_events(std::nullopt, {envelope("e", Ev::Approval_timeout{}, 1.0)});
  // Joined before the checks, so that the raw connection is not used by two threads at once.
  release.join();
  EXPECT_TRUE(saved) << (saved ? "" : error_text(saved.error()));
  EXPECT_EQ(raw.one("SELECT count(*) FROM events"), "1");
}

TEST_F(Sqlite_events, WriterDrainsIntoTheDatabase) {
  auto db = open();
  ASSERT_TRUE(db);
  std::atomic<int> overflowed = 0;
  // The callback holds its own reference to the handle, so the database outlives the local
  // variable if the writer does.
  auto writer = Persistence_writer::create<Types::event_envelope>(
      [db](const std::vector<Types::event_envelope>& batch) { return db->save_events(std::nullopt, batch); }, 1000,
      0.05, [&](const Types::event_envelope&) { ++overflowed; });
  constexpr int kEvents = 2500;
  Scope::run([&](Scope& scope) {
    writer->start_drain_fiber(scope);
    for (int i = 0; i < kEvents; ++i) writer->push(envelope(std::to_string(i), Ev::Approval_timeout{}, 1.0));
    writer->flush_sync();
  });
  // Closed only after the flush and the end of the scope, since a closed handle can store nothing
  // more.
  db->close();
  Raw_db raw(path_);
  // Every accepted envelope is stored, in push order; the rest overflowed.
  EXPECT_EQ(std::stoi(raw.one("SELECT count(*) FROM events")) + overflowed, kEvents);
  // Counts rows whose number is not above that of the row stored before. Gaps are fine: 7 then 9
  // passes, 9 then 8 counts one. The first row has a NULL predecessor and is not counted. The cast
  // is needed because as text '10' sorts before '9'.
  EXPECT_EQ(raw.one("SELECT count(*) FROM (SELECT CAST(id AS INTEGER) AS n, "
                    "lag(CAST(id AS INTEGER)) OVER (ORDER BY rowid) AS prev FROM events) WHERE n <= prev"),
            "0");
}

}  // namespace
}  // namespace vey
