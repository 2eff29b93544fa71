// Waiting for the file's lock: result codes carried as data (extended ones
// named by their primary code), operations that share the connection while
// they wait, commits that wait for readers, and close's shared deadline.
#include <gmock/gmock.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <thread>

#include "failing_reads.hpp"
#include "storage_fixture.hpp"

namespace vey {
namespace {

using testing::Raw_db;
using Sqlite_waits = testing::Storage_dir;
using St = Types::workflow_status;
using Seconds = std::chrono::duration<double>;

TEST(Sqlite_codes, ExtendedCodesAreNamedAndJudgedByTheirPrimaryCode) {
  // Every code that tells of the file, the disk or the process may pass
  // while the process lives; only those that tell what the statement or its
  // values are never do. A refusal that every write meets ends a pass of
  // retries.
  struct Case {
    int rc;
    std::string name;
    bool may_pass;
    bool every_write;
  };
  const std::vector<Case> cases = {
      {5, "BUSY", true, false},        {517, "BUSY", true, false},     // SQLITE_BUSY_SNAPSHOT
      {261, "BUSY", true, false},                                      // SQLITE_BUSY_RECOVERY
      {6, "LOCKED", true, false},      {262, "LOCKED", true, false},   // SQLITE_LOCKED_SHAREDCACHE
      {13, "FULL", true, false},       {10, "IOERR", true, false},
      {266, "IOERR", true, false},                                     // SQLITE_IOERR_READ
      {8458, "IOERR", true, false},                                    // SQLITE_IOERR_CORRUPTFS
      {11, "CORRUPT", true, true},     {267, "CORRUPT", true, true},   // _VTAB
      {26, "NOTADB", true, true},
      {14, "CANTOPEN", true, true},                                    // no descriptor, inode or folder for the journal
      {8, "READONLY", true, true},     {1032, "READONLY", true, true},  // SQLITE_READONLY_DBMOVED
      {1544, "READONLY", true, true},                                  // SQLITE_READONLY_DIRECTORY
      {7, "NOMEM", true, false},       {15, "PROTOCOL", true, false},  {3, "PERM", true, false},
      {4, "ABORT", true, false},       {2, "INTERNAL", true, false},   {17, "SCHEMA", true, false},
      {19, "CONSTRAINT", false, false}, {2067, "CONSTRAINT", false, false},  // SQLITE_CONSTRAINT_UNIQUE
      {18, "TOOBIG", false, false},    {20, "MISMATCH", false, false}, {25, "RANGE", false, false},
      {1, "ERROR", false, false},      {21, "MISUSE", false, false},   {23, "AUTH", false, false},
      {0, "UNKNOWN 0", false, false},  {100, "UNKNOWN 100", false, false}, {101, "UNKNOWN 101", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sqlite::code_name(c.rc), c.name) << c.rc;
    EXPECT_EQ(Sqlite::may_pass(c.rc), c.may_pass) << c.rc;
    const write_failure failure{Types::error_category::Internal{"x"}, c.rc};
    EXPECT_EQ(failure.may_land_later(), c.may_pass) << c.rc;
    EXPECT_EQ(failure.refuses_every_write(), c.every_write) << c.rc;
  }
}

Types::workflow_checkpoint waits_checkpoint(Json value = Json(1)) {
  return Types::workflow_checkpoint{"w", {0}, {{"x", std::move(value)}}, {}, std::nullopt};
}

std::string waits_outcome(const Write_result<bool>& written) {
  if (written) return *written ? "landed" : "held by another claim";
  return error_text(written.error().error) + " (code " + std::to_string(written.error().code) +
         (written.error().may_land_later() ? ", may land later)" : ")");
}

// A failed write, or read of a definition text, says by its code whether a
// later try may land it.
TEST_F(Sqlite_waits, AFailedWriteCarriesTheCodeOfItsStep) {
  auto db = open();
  ASSERT_TRUE(db);
  db->set_busy_timeout_for_tests(50);
  const auto run = Types::Workflow_run_id::of_string("r");
  const double inf = std::numeric_limits<double>::infinity();
  {
    Raw_db other(path_);
    other.exec("BEGIN IMMEDIATE");
    EXPECT_EQ(waits_outcome(db->save_workflow_state(run, St::Wf_running{}, waits_checkpoint())),
              "Internal: Workflow state upsert: BUSY (code 5, may land later)");
    EXPECT_EQ(waits_outcome(db->save_suspended_workflow(run, 1, waits_checkpoint(), lock_wait::Brief)),
              "Internal: Workflow state upsert: BUSY (code 5, may land later)");
    other.exec("ROLLBACK");
  }
  {
    // A read of a definition text, which only an exclusive lock holds off.
    Raw_db other(path_);
    other.exec("BEGIN EXCLUSIVE");
    auto read = db->load_definition_text("d", lock_wait::Brief);
    ASSERT_FALSE(read);
    EXPECT_EQ(error_text(read.error().error), "Internal: Load definition text: BUSY");
    EXPECT_TRUE(read.error().may_land_later());
    other.exec("ROLLBACK");
  }
  EXPECT_EQ(waits_outcome(db->save_workflow_state(run, St::Wf_running{}, waits_checkpoint(Json(inf)))),
            "Internal: Workflow state upsert: " + Json(inf).write().error() + " (code 0)");
  Raw_db(path_).exec("CREATE TRIGGER refuse BEFORE INSERT ON workflow_states BEGIN SELECT RAISE(ABORT, 'no'); END");
  EXPECT_EQ(waits_outcome(db->save_workflow_state_text(run, St::Wf_running{}, "{}")),
            "Internal: Workflow state upsert: CONSTRAINT (code 19)");
  db->close();
  EXPECT_EQ(waits_outcome(db->save_workflow_state(run, St::Wf_running{}, std::nullopt)),
            "Internal: Workflow state upsert: MISUSE (code 0)");
}

// A disk whose reads of a table's pages fail: SQLite tells EIO and ENXIO as
// a damaged page and ESTALE as an I/O error, and each is a read, or a write
// (which reads the pages it changes), to try again; once the disk reads
// again, so does the text, and the write lands.
TEST_F(Sqlite_waits, AReadOrWriteThatADiskFailsIsOneToTryAgain) {
  testing::Failing_reads disk;
  const auto text = run_definition::of_text(R"({"id":"w","large":")" + std::string(20000, 'x') + R"("})");
  const auto run = Types::Workflow_run_id::of_string("r");
  {
    auto db = open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->save_suspended_workflow(run, 1, waits_checkpoint(), lock_wait::Busy_timeout, &text));
    db->close();
  }
  std::set<std::int64_t> text_pages, state_pages;
  int page_size = 0;
  {
    Raw_db raw(path_);
    for (const auto& page : raw.rows("SELECT pageno FROM dbstat WHERE name = 'workflow_definition_texts'"))
      text_pages.insert(std::stoll(page));
    for (const auto& page : raw.rows("SELECT pageno FROM dbstat WHERE name = 'workflow_states'"))
      state_pages.insert(std::stoll(page));
    page_size = std::stoi(raw.one("PRAGMA page_size"));
  }
  ASSERT_GE(text_pages.size(), 5u);  // the text's own pages, beyond the table's
  ASSERT_FALSE(state_pages.empty());
  struct Case {
    int error;
    std::string code;
  };
  const std::vector<Case> cases = {{EIO, "CORRUPT"}, {ENXIO, "CORRUPT"}, {ESTALE, "IOERR"}};
  for (const auto& c : cases) {
    auto db = open();  // nothing of the tables in its cache
    ASSERT_TRUE(db);
    disk.fail(path_, text_pages, page_size, c.error);
    int before = disk.failed();
    auto read = db->load_definition_text(text.digest, lock_wait::Brief);
    ASSERT_FALSE(read) << c.code;
    EXPECT_GT(disk.failed(), before) << c.code;
    EXPECT_EQ(error_text(read.error().error), "Internal: Load definition text: " + c.code);
    EXPECT_TRUE(read.error().may_land_later()) << c.code;
    disk.stop();
    EXPECT_EQ(db->load_definition_text(text.digest, lock_wait::Brief).value(), std::optional<std::string>(text.text))
        << c.code;

    disk.fail(path_, state_pages, page_size, c.error);
    before = disk.failed();
    auto written = db->save_suspended_workflow(run, 1, waits_checkpoint(Json(c.error)), lock_wait::Brief, nullptr);
    ASSERT_FALSE(written) << c.code;
    EXPECT_GT(disk.failed(), before) << c.code;
    EXPECT_EQ(waits_outcome(written),
              "Internal: Workflow state upsert: " + c.code + " (code " + std::to_string(written.error().code) +
                  ", may land later)");
    disk.stop();
    EXPECT_EQ(waits_outcome(db->save_suspended_workflow(run, 1, waits_checkpoint(Json(c.error)), lock_wait::Brief,
                                                        nullptr)),
              "landed")
        << c.code;
    auto stored = db->load_suspended_workflow_runs();
    ASSERT_TRUE(stored && stored->size() == 1u) << c.code;
    EXPECT_EQ(stored->front().checkpoint.variables.front().second, Json(c.error)) << c.code;
  }
}

// A read that the disk cuts short (no bytes) SQLite takes for the end of the
// file: the page it caches holds zeros, which read as a damaged page. Once
// the failed statement has ended, in a transaction or not, the next read of
// the page reaches the file again instead of meeting the cached zeros for as
// long as no other connection writes the file.
TEST_F(Sqlite_waits, APageADiskReadAsNothingIsReadFromTheFileAgain) {
  testing::Failing_reads disk;
  std::set<std::int64_t> pages;
  int page_size = 0;
  {
    Raw_db raw(path_);
    raw.exec("CREATE TABLE t (x TEXT);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 200) "
             "INSERT INTO t SELECT printf('%0500d', i) FROM c");
    for (const auto& page : raw.rows("SELECT pageno FROM dbstat WHERE name = 't'")) pages.insert(std::stoll(page));
    page_size = std::stoi(raw.one("PRAGMA page_size"));
  }
  static constexpr const char* kCount = "SELECT count(*) FROM t";
  using Count = std::function<int(Sqlite::Connection&)>;
  const Count prepared = [](Sqlite::Connection& db) {
    auto stmt = Sqlite::Statement::prepare(db, kCount);
    return stmt ? stmt->step() : stmt.error();
  };
  const Count cached = [](Sqlite::Connection& db) {
    auto stmt = db.cached(kCount);
    return stmt ? (*stmt)->step() : stmt.error();  // left unreset: the next fetch resets it
  };
  struct Case {
    std::string name;
    const char* begin;  // run before the failing read, and ended by a ROLLBACK after it
    Count count;
  };
  const std::vector<Case> cases = {
      {"a statement on its own", nullptr, prepared},
      {"a cached statement", nullptr, cached},
      {"a statement in a transaction", "BEGIN", prepared},
      {"a cached statement in a write transaction", "BEGIN IMMEDIATE", cached},
  };
  for (const auto& c : cases) {
    auto db = Sqlite::Connection::open(path_);  // nothing of the table in its cache
    ASSERT_TRUE(db) << c.name;
    disk.fail(path_, pages, page_size, testing::Failing_reads::kNoBytes);
    if (c.begin) {
      ASSERT_EQ(db->exec(c.begin), Sqlite::kOk) << c.name;
    }
    EXPECT_EQ(c.count(*db), Sqlite::kCorrupt) << c.name;
    if (c.begin) {
      ASSERT_EQ(db->exec("ROLLBACK"), Sqlite::kOk) << c.name;
    }
    disk.lift();
    EXPECT_EQ(c.count(*db), Sqlite::kRow) << c.name;
    EXPECT_GT(disk.passed(), 0) << c.name;
  }
  disk.stop();
  EXPECT_EQ(Raw_db(path_).one("PRAGMA integrity_check"), "ok");
}

// Several operations waiting for a lock another connection holds: each
// holds the connection only a moment at a time, so together they take about
// one timeout, not one after another; an event batch is refused whole, not
// row by row. Once the lock is gone, they land.
TEST_F(Sqlite_waits, OperationsWaitingForTheFileShareTheConnection) {
  constexpr int kTimeoutMs = 600;
  constexpr int kWriters = 6;
  auto db = open();
  ASSERT_TRUE(db);
  db->set_busy_timeout_for_tests(kTimeoutMs);
  std::vector<Types::event_envelope> batch;
  for (int i = 0; i < 50; ++i)
    batch.push_back(Types::event_envelope{"e" + std::to_string(i), {}, Types::event::Approval_timeout{},
                                          "k" + std::to_string(i), 0});
  auto all_at_once = [&] {
    std::vector<std::string> answers(kWriters + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&, i] {
        answers[i] = waits_outcome(
            db->save_workflow_state(Types::Workflow_run_id::of_string("r" + std::to_string(i)), St::Wf_running{},
                                    waits_checkpoint()));
      });
    }
    threads.emplace_back([&] {
      auto saved = db->save_events(std::nullopt, batch);
      answers[kWriters] = saved ? "landed" : error_text(saved.error());
    });
    for (auto& t : threads) t.join();
    return answers;
  };
  Raw_db other(path_);
  other.exec("BEGIN IMMEDIATE");
  const auto start = std::chrono::steady_clock::now();
  auto refused = all_at_once();
  const double took = Seconds(std::chrono::steady_clock::now() - start).count();
  other.exec("ROLLBACK");
  std::vector<std::string> expected(kWriters, "Internal: Workflow state upsert: BUSY (code 5, may land later)");
  expected.push_back("Internal: Event insert: BUSY");
  EXPECT_EQ(refused, expected);
  // One after another they would take 7 timeouts (the batch row by row, 51).
  EXPECT_LT(took, 3 * kTimeoutMs / 1000.0);
  EXPECT_EQ(other.one("SELECT count(*) FROM events"), "0");
  auto landed = all_at_once();
  EXPECT_EQ(landed, std::vector<std::string>(kWriters + 1, "landed"));
  EXPECT_EQ(other.one("SELECT count(*) FROM workflow_states"), std::to_string(kWriters));
  EXPECT_EQ(other.one("SELECT count(*) FROM events"), "50");
}

// A write that finds the file locked before it has changed anything lets go
// and starts again; one that has changed a row outside a transaction waits
// on instead, and none of its statements runs twice.
TEST_F(Sqlite_waits, OnlyAWriteThatChangedNothingStartsAgain) {
  struct Case {
    std::string name;
    bool locked_before_the_first;
    bool starts_again;
  };
  const std::vector<Case> cases = {{"locked before its first statement", true, true},
                                   {"locked between its statements", false, false}};
  for (const auto& c : cases) {
    auto db = open();
    ASSERT_TRUE(db);
    Raw_db(path_).exec("DELETE FROM task_states");
    std::unique_ptr<testing::Lock_released_later> lock;
    auto lock_for_a_while = [&] {
      lock = std::make_unique<testing::Lock_released_later>(path_, "BEGIN IMMEDIATE",
                                                            6 * Sqlite_persistence::kLockSliceMs);
    };
    if (c.locked_before_the_first) lock_for_a_while();
    int runs = 0;
    auto written = db->write_for_tests([&](Sqlite::Connection& conn) -> Result<void> {
      ++runs;
      const std::string first = "INSERT INTO task_states VALUES ('first " + std::to_string(runs) + "', 's', 0)";
      if (auto r = Sqlite_persistence::exec_sql(conn, first.c_str()); !r) return r;
      if (!lock) lock_for_a_while();
      return Sqlite_persistence::exec_sql(conn, "INSERT INTO task_states VALUES ('second', 's', 0)");
    });
    lock.reset();
    EXPECT_TRUE(written) << c.name;
    EXPECT_EQ(runs > 1, c.starts_again) << c.name;
    EXPECT_EQ(Raw_db(path_).rows("SELECT id FROM task_states ORDER BY id"),
              (std::vector<std::string>{"first " + std::to_string(runs), "second"}))
        << c.name;
  }
}

// Readers whose read transactions overlap, so that the file always has one:
// a write waits for them to finish, holding off new ones meanwhile, and lands
// (one that gave up at once, at every reader, would never land); a brief
// write gives up, since a reader holds on for longer than its wait.
TEST_F(Sqlite_waits, ACommitWaitsForReadersInTurns) {
  auto db = open();
  ASSERT_TRUE(db);
  db->set_busy_timeout_for_tests(3000);
  const auto run = Types::Workflow_run_id::of_string("r");
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  // Two readers whose read transactions overlap, each holding its shared
  // lock six moments of waiting long, three apart: at any time one of them
  // holds it for longer than a brief wait.
  auto reader = [&](int offset_ms) {
    Raw_db mine(path_);
    sqlite3_busy_timeout(mine.get(), 10000);
    std::this_thread::sleep_for(std::chrono::milliseconds(offset_ms));
    while (!stop) {
      mine.exec("BEGIN");
      mine.one("SELECT count(*) FROM workflow_states");
      ++reads;
      std::this_thread::sleep_for(std::chrono::milliseconds(6 * Sqlite_persistence::kLockSliceMs));
      mine.exec("COMMIT");
    }
  };
  std::thread first(reader, 0), second(reader, 3 * Sqlite_persistence::kLockSliceMs);
  while (reads < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(waits_outcome(db->save_workflow_state(run, St::Wf_running{}, waits_checkpoint(), lock_wait::Brief)),
            "Internal: Workflow state upsert: BUSY (code 5, may land later)");
  EXPECT_EQ(waits_outcome(db->save_workflow_state(run, St::Wf_running{}, waits_checkpoint())), "landed");
  stop = true;
  first.join();
  second.join();
}

// begin_close bounds every wait from then on, also one going on at the time,
// to one timeout from the call, however many operations wait.
TEST_F(Sqlite_waits, CloseBoundsEveryWaitByOneTimeout) {
  auto db = open();
  ASSERT_TRUE(db);
  db->set_busy_timeout_for_tests(20000);
  Raw_db other(path_);
  other.exec("BEGIN IMMEDIATE");
  std::string in_flight;
  std::thread waiting([&] {
    in_flight = waits_outcome(db->save_workflow_state(Types::Workflow_run_id::of_string("r"), St::Wf_running{},
                                                      std::nullopt));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  constexpr int kCloseMs = 500;
  db->set_busy_timeout_for_tests(kCloseMs);
  const auto start = std::chrono::steady_clock::now();
  db->begin_close();
  std::vector<std::string> later;
  for (int i = 0; i < 5; ++i) {
    auto saved = db->save_events(std::nullopt, {Types::event_envelope{"e", {}, Types::event::Approval_timeout{}, "k", 0}});
    later.push_back(saved ? "landed" : error_text(saved.error()));
  }
  waiting.join();
  const double took = Seconds(std::chrono::steady_clock::now() - start).count();
  other.exec("ROLLBACK");
  EXPECT_EQ(in_flight, "Internal: Workflow state upsert: BUSY (code 5, may land later)");
  EXPECT_EQ(later, std::vector<std::string>(5, "Internal: Event insert: BUSY"));
  // Without the bound: 20 s for the one in flight, and 0.5 s each after it.
  EXPECT_LT(took, 4 * kCloseMs / 1000.0);
}

}  // namespace
}  // namespace vey
