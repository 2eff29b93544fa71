#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "storage_fixture.hpp"

namespace vey {
namespace {

using testing::Raw_db;
using Sqlite_schema = testing::Storage_dir;

std::vector<std::string> columns(Raw_db& raw, const std::string& table) {
  std::vector<std::string> names;
  for (const auto& row : raw.rows("SELECT name FROM pragma_table_info('" + table + "')")) names.push_back(row);
  return names;
}

TEST_F(Sqlite_schema, NewFileGetsEveryTableColumnAndIndexOwnerOnly) {
  ASSERT_TRUE(open());
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Raw_db raw(path_);
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rowid"),
            (std::vector<std::string>{"events", "task_states", "workflow_states", "conversations",
                                      "workflow_definitions", "approvals", "workflow_definition_texts"}));
  EXPECT_EQ(columns(raw, "events"), (std::vector<std::string>{"id", "task_id", "payload", "timestamp", "idempotency_key",
                                                              "session_id", "actions_json", "scope"}));
  EXPECT_EQ(columns(raw, "conversations"), (std::vector<std::string>{"session_id", "messages_json", "metadata_json",
                                                                     "updated_at", "turn_count", "scope"}));
  EXPECT_EQ(columns(raw, "workflow_states"),
            (std::vector<std::string>{"id", "workflow_id", "status", "checkpoint", "updated_at", "suspension",
                                      "definition_id", "claim_holder", "definition_digest"}));
  EXPECT_EQ(columns(raw, "workflow_definition_texts"), (std::vector<std::string>{"digest", "def_json"}));
  EXPECT_EQ(raw.rows("SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL ORDER BY rowid"),
            (std::vector<std::string>{"idx_events_task_id", "idx_events_session_id", "idx_events_scope",
                                      "idx_conversations_scope", "conv_updated", "idx_approvals_expires",
                                      "idx_approvals_agent", "idx_workflow_states_waiting"}));
  auto before = raw.rows("SELECT sql FROM sqlite_master ORDER BY rowid");
  ASSERT_TRUE(open());
  EXPECT_EQ(raw.rows("SELECT sql FROM sqlite_master ORDER BY rowid"), before);
}

// A new file takes the schema in one script; it must hold what the step by
// step path (tables, then added columns, then indexes) leaves in an empty
// database, object for object, page for page and text for text.
TEST_F(Sqlite_schema, NewFileMatchesTheStepByStepSchema) {
  ASSERT_TRUE(open());
  auto stepwise = Sqlite::Connection::open(dir_ + "/stepwise.db");
  ASSERT_TRUE(stepwise);
  ASSERT_TRUE(Sqlite_persistence::create_schema(*stepwise));
  const std::string objects = "SELECT type, name, tbl_name, rootpage, quote(sql) FROM sqlite_master ORDER BY rowid";
  auto expected = Raw_db(dir_ + "/stepwise.db").rows(objects);
  EXPECT_EQ(expected.size(), 23u);
  EXPECT_EQ(Raw_db(path_).rows(objects), expected);
}

// While the handle stays open, another connection to the file (the memory
// store may name the same one) sees the whole schema and writes at once: no
// transaction of the schema is left open.
TEST_F(Sqlite_schema, SchemaIsCommittedWhenCreateAnswers) {
  for (bool existing : {false, true}) {
    std::filesystem::remove(path_);
    if (existing) {
      ASSERT_TRUE(open());
    }
    auto db = open();
    ASSERT_TRUE(db);
    Raw_db raw(path_);
    EXPECT_EQ(raw.one("SELECT count(*) FROM sqlite_master"), "23") << existing;
    raw.exec("INSERT INTO task_states VALUES ('t', 's', 1.0)");
    db->close();
  }
}

TEST_F(Sqlite_schema, LegacyTablesGainTheLaterColumns) {
  {
    Raw_db raw(path_);
    raw.exec(
        "CREATE TABLE events (id TEXT PRIMARY KEY, task_id TEXT NOT NULL, payload TEXT NOT NULL, "
        "timestamp REAL NOT NULL, idempotency_key TEXT UNIQUE NOT NULL);"
        "INSERT INTO events VALUES ('e1', 't1', '[\"Approval_timeout\"]', 1.0, 'k1');"
        "CREATE TABLE conversations (session_id TEXT PRIMARY KEY, messages_json TEXT NOT NULL, "
        "metadata_json TEXT NOT NULL, updated_at REAL NOT NULL, turn_count INTEGER NOT NULL);");
  }
  ::chmod(path_.c_str(), 0644);
  auto db = open();
  ASSERT_TRUE(db);
  Raw_db raw(path_);
  EXPECT_EQ(columns(raw, "events"), (std::vector<std::string>{"id", "task_id", "payload", "timestamp", "idempotency_key",
                                                              "session_id", "actions_json", "scope"}));
  EXPECT_EQ(columns(raw, "conversations").back(), "scope");
  EXPECT_EQ(raw.one("SELECT quote(session_id), quote(actions_json), quote(scope) FROM events"), "''|NULL|NULL");
  // An existing file keeps its mode.
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Rows from before the migration form one session with the empty id.
  auto sessions = db->load_sessions(std::nullopt, -1);
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_EQ((*sessions)[0].session_id, "");
}

TEST_F(Sqlite_schema, PruneDeletesOldEventsAtOpening) {
  ASSERT_TRUE(open());
  double now = Clock::now();
  {
    Raw_db raw(path_);
    raw.exec("INSERT INTO events (id, task_id, payload, timestamp, idempotency_key) VALUES "
             "('old', '', 'x', " + Json::float_text(now - 8 * 86400.0) + ", 'k-old'), "
             "('new', '', 'x', " + Json::float_text(now - 6 * 86400.0) + ", 'k-new')");
  }
  Raw_db raw(path_);
  ASSERT_TRUE(open(0.0));
  EXPECT_EQ(raw.one("SELECT count(*) FROM events"), "2");
  auto db = open(Sqlite_persistence::kDefaultMaxEventAge);
  ASSERT_TRUE(db);
  EXPECT_EQ(raw.rows("SELECT id FROM events"), std::vector<std::string>{"new"});
  ASSERT_TRUE(db->prune_old_events(5 * 86400.0));
  EXPECT_EQ(raw.one("SELECT count(*) FROM events"), "0");
}

// A start reads first, and takes the file's write lock only for a part of
// the schema that is missing or an event old enough to go: another
// connection that keeps out writers holds up no start that needs neither.
// A lock held past the busy timeout where the start must read or write fails
// the opening as locked (a lock passes: the runtime is not to go on without
// the file); old events under a lock are left for a later start.
TEST_F(Sqlite_schema, AStartBesideAnotherConnectionsLockTakesTheWriteLockOnlyWhereItMust) {
  const double old = Clock::now() - 8 * 86400.0;
  auto whole = [](const std::string& path) {
    auto db = Sqlite_persistence::create(path, 0.0);
    ASSERT_TRUE(db);
    (*db)->close();
  };
  auto with_old_event = [&](const std::string& path) {
    whole(path);
    Raw_db(path).exec("INSERT INTO events (id, task_id, payload, timestamp, idempotency_key) VALUES "
                      "('old', '', 'x', " + Json::float_text(old) + ", 'k')");
  };
  auto index_missing = [&](const std::string& path) {
    whole(path);
    Raw_db(path).exec("DROP INDEX idx_approvals_agent");
  };
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    const char* lock;
    int held_ms;  // 0: until the start has answered
    std::string outcome;
    std::string query;  // of the file after the start
    std::string holds;  // its answer
  };
  const std::string locked = "Internal: SQLite error: BUSY (locked, fails the start)";
  const std::string events = "SELECT count(*) FROM events";
  const std::string index = "SELECT count(*) FROM sqlite_master WHERE name = 'idx_approvals_agent'";
  const std::vector<Case> cases = {
      {"the whole schema, writers kept out", whole, "BEGIN IMMEDIATE", 0, "ok", index, "1"},
      {"an old event, writers kept out", with_old_event, "BEGIN IMMEDIATE", 0, "ok", events, "1"},
      {"an index missing, writers kept out", index_missing, "BEGIN IMMEDIATE", 0, locked, index, "0"},
      {"the whole schema, all kept out", whole, "BEGIN EXCLUSIVE", 0, locked, index, "1"},
      {"an index missing, all kept out for a while", index_missing, "BEGIN EXCLUSIVE", 1000, "ok", index, "1"},
      {"an old event, nobody kept out", with_old_event, "BEGIN", 0, "ok", events, "0"},
  };
  std::mutex logged_m;
  int unpruned = 0;  // guarded by logged_m
  Log::set_sink_for_tests([&](Log::Level, std::string_view text) {
    std::lock_guard l(logged_m);
    unpruned += text == "sqlite_persistence: old events not pruned: the file is locked by another connection";
  });
  // Side by side, each on its own file: the locked ones wait one busy
  // timeout each.
  std::vector<std::string> outcomes(cases.size()), holds(cases.size());
  std::vector<std::thread> starts;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    starts.emplace_back([&, i] {
      const auto& c = cases[i];
      const std::string path = dir_ + "/" + std::to_string(i) + ".db";
      c.make(path);
      std::optional<Raw_db> holder;
      std::optional<testing::Lock_released_later> brief;
      if (c.held_ms > 0) {
        brief.emplace(path, c.lock, c.held_ms);
      } else {
        holder.emplace(path);
        holder->exec(c.lock);
      }
      auto db = Sqlite_persistence::create(path);
      if (holder) holder->exec("ROLLBACK");
      if (db) {
        outcomes[i] = "ok";
        (*db)->close();
      } else {
        outcomes[i] = error_text(db.error().error) + (db.error().locked ? " (locked" : " (") +
                      (db.error().open_failed ? ", fails the start)" : ")");
      }
      brief.reset();
      holds[i] = Raw_db(path).one(c.query);
    });
  }
  for (auto& start : starts) start.join();
  Log::set_sink_for_tests(nullptr);
  EXPECT_EQ(unpruned, 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(outcomes[i], cases[i].outcome) << cases[i].name;
    EXPECT_EQ(holds[i], cases[i].holds) << cases[i].name;
  }
}

TEST_F(Sqlite_schema, OpenFailuresAndCreationErrors) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& dir)> make_path;
    bool open_failed;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {"missing directory", [](const std::string& d) { return d + "/no/such/dir/state.db"; }, true,
       "Internal: cannot create database file "},
      {"a directory", [](const std::string& d) { return d; }, true, "Internal: cannot open database "},
      {"a schema that cannot take the tables",
       [](const std::string& d) {
         Raw_db(d + "/view.db").exec("CREATE VIEW conversations AS SELECT 1 AS x; CREATE TABLE events (x)");
         return d + "/view.db";
       },
       false, "Internal: SQLite error: "},
  };
  for (const auto& c : cases) {
    auto db = Sqlite_persistence::create(c.make_path(dir_));
    ASSERT_FALSE(db.has_value()) << c.name;
    EXPECT_EQ(db.error().open_failed, c.open_failed) << c.name;
    EXPECT_EQ(error_text(db.error().error).substr(0, c.error_prefix.size()), c.error_prefix) << c.name;
  }
}

// A damaged file used to leave the runtime without persistence while every
// save reported success.
TEST_F(Sqlite_schema, DamagedFileFailsTheOpening) {
  auto write = [](const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  };
  std::string noise;
  for (int i = 0; i < 8192; ++i) noise.push_back(static_cast<char>((i * 7919 + 13) % 251));
  auto truncated = [&](const std::string& d) {
    std::string path = d + "/half.db";
    {
      Raw_db raw(path);
      raw.exec("CREATE TABLE filler (x TEXT)");
      for (int i = 0; i < 64; ++i) raw.exec("INSERT INTO filler VALUES (hex(randomblob(2000)))");
    }
    auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, size / 2);
    return path;
  };
  const std::vector<std::pair<std::string, std::function<std::string(const std::string&)>>> cases = {
      {"random bytes", [&](const std::string& d) { return write(d + "/noise.db", noise); }},
      {"a text file behind a link",
       [&](const std::string& d) {
         write(d + "/notes.txt", std::string(4096, 'x'));
         std::filesystem::create_symlink(d + "/notes.txt", d + "/link.db");
         return d + "/link.db";
       }},
      {"a database cut in half", truncated},
  };
  for (const auto& [name, make_path] : cases) {
    auto db = Sqlite_persistence::create(make_path(dir_));
    ASSERT_FALSE(db.has_value()) << name;
    EXPECT_TRUE(db.error().open_failed) << name;
    EXPECT_EQ(error_text(db.error().error).substr(0, 23), "Internal: SQLite error:") << name;
  }
}

TEST_F(Sqlite_schema, PathIsAFileNameNeverAUri) {
  // Each name must open the file of that very name: nothing else is created
  // but its claims lock file, named after it.
  const std::vector<std::string> names = {"file:state.db", "file:state.db?mode=ro", "file::memory:"};
  struct Cwd {
    std::filesystem::path old = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(old); }
  } cwd;
  std::filesystem::current_path(dir_);
  for (const auto& name : names) {
    auto db = Sqlite_persistence::create(name, 0.0);
    ASSERT_TRUE(db.has_value()) << name << ": " << error_text(db.error().error);
    ASSERT_TRUE((*db)->save_workflow_def("w", Json::array({})));
    (*db)->close();
    Raw_db raw(dir_ + "/" + name);
    EXPECT_EQ(raw.rows("SELECT workflow_id FROM workflow_definitions"), std::vector<std::string>{"w"}) << name;
    std::filesystem::remove(dir_ + "/" + name);
    EXPECT_TRUE(std::filesystem::remove(dir_ + "/" + name + std::string(Sqlite_persistence::kClaimsSuffix))) << name;
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << name;
  }
}

// A cached statement is prepared once, comes back reset with its bindings
// cleared whatever its last user left, and does not keep the connection open.
TEST(Sqlite_connection, CachedStatements) {
  auto db = Sqlite::Connection::open(":memory:");
  ASSERT_TRUE(db);
  ASSERT_EQ(db->exec("CREATE TABLE t (a TEXT)"), Sqlite::kOk);
  static constexpr const char* kInsert = "INSERT INTO t VALUES (?)";
  static constexpr const char* kSelect = "SELECT coalesce(a, 'null') FROM t ORDER BY rowid";
  auto insert = db->cached(kInsert);
  ASSERT_TRUE(insert);
  (*insert)->bind_text(1, "x");
  EXPECT_EQ((*insert)->step(), Sqlite::kDone);  // left without a reset
  auto again = db->cached(kInsert);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *insert);
  EXPECT_EQ((*again)->step(), Sqlite::kDone);  // the binding was cleared: NULL
  auto select = db->cached(kSelect);
  ASSERT_TRUE(select);
  ASSERT_EQ((*select)->step(), Sqlite::kRow);  // mid-query, read lock held
  select = db->cached(kSelect);
  ASSERT_EQ((*select)->step(), Sqlite::kRow);
  EXPECT_EQ((*select)->column_text(0), "x");
  ASSERT_EQ((*select)->step(), Sqlite::kRow);
  EXPECT_EQ((*select)->column_text(0), "null");
  EXPECT_EQ(db->exec_cached("BEGIN IMMEDIATE"), Sqlite::kOk);
  EXPECT_TRUE(db->in_transaction());
  EXPECT_EQ(db->exec_cached("COMMIT"), Sqlite::kOk);
  EXPECT_EQ(db->exec_cached("COMMIT"), 1);  // SQLITE_ERROR: no transaction
  auto broken = db->cached("SELECT FROM nowhere");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), 1);
  EXPECT_EQ(db->close(), Sqlite::kOk);
  EXPECT_FALSE(db->is_open());
}

// A cached statement stays where it is while later statements join the cache.
TEST(Sqlite_connection, CachedStatementSurvivesLaterPrepares) {
  auto db = Sqlite::Connection::open(":memory:");
  ASSERT_TRUE(db);
  static constexpr const char* kLater[] = {"SELECT 1", "SELECT 2", "SELECT 3", "SELECT 4", "SELECT 5",
                                           "SELECT 6", "SELECT 7", "SELECT 8", "SELECT 9"};
  auto first = db->cached("SELECT 0");
  ASSERT_TRUE(first);
  for (const char* sql : kLater) ASSERT_TRUE(db->cached(sql));
  ASSERT_EQ((*first)->step(), Sqlite::kRow);
  EXPECT_EQ((*first)->column_int(0), 0);
}

}  // namespace
}  // namespace vey
