// The event log and task states.
#include "storage/persistence_common.hpp"
#include "storage/sqlite_persistence.hpp"
#include "storage/sqlite_persistence_steps.hpp"

namespace vey {

namespace {

using Storage_steps::for_each_row;

constexpr std::string_view kEventInsert = "Event insert";

// One envelope taken apart into its columns before the lock is taken.
struct Event_row {
  const Types::event_envelope* envelope;
  std::string task_id;
  Result<std::string> payload;
};

struct Insert_outcome {
  Result<void> first_error;
  // SQLite ended the explicit transaction on its own (after a failure that
  // rolls back the whole transaction): rows inserted before it are gone.
  bool transaction_lost = false;
};

Insert_outcome insert_rows(Sqlite::Connection& db, const std::vector<Event_row>& rows,
                           const std::optional<std::string>& scope, bool in_transaction) {
  Insert_outcome out;
  auto note = [&](Types::error_category e) {
    if (out.first_error) out.first_error = std::unexpected(std::move(e));
  };
  auto stmt = db.cached(
      "INSERT OR IGNORE INTO events (id, task_id, payload, timestamp, idempotency_key, session_id, actions_json, "
      "scope) VALUES (?, ?, ?, ?, ?, ?, NULL, ?)");
  if (!stmt) {
    note(Sqlite::error(kEventInsert, stmt.error()));
    return out;
  }
  Sqlite::Statement& insert = **stmt;
  // The texts are read in place: rows, envelopes and scope outlive the loop,
  // and the bindings are cleared before it returns.
  for (const auto& row : rows) {
    if (!row.payload) {
      note(row.payload.error());
      continue;
    }
    const auto& env = *row.envelope;
    insert.bind_text_in_place(1, env.id);
    insert.bind_text_in_place(2, row.task_id);
    insert.bind_text_in_place(3, *row.payload);
    insert.bind_double(4, env.metadata.timestamp);
    insert.bind_text_in_place(5, env.idempotency_key);
    insert.bind_text_in_place(6, Persistence_common::extract_session_id(env));
    if (scope) {
      insert.bind_text_in_place(7, *scope);
    } else {
      insert.bind_null(7);
    }
    int rc = insert.step();
    insert.reset();
    if (rc == Sqlite::kRow || rc == Sqlite::kDone) continue;
    note(Sqlite::error(kEventInsert, rc));
    if (in_transaction && !db.in_transaction()) {
      out.transaction_lost = true;
      break;
    }
  }
  insert.clear_bindings();
  return out;
}

// Rows in query order; a payload that is not JSON, or no event, is skipped.
Result<std::vector<Types::event>> read_events(Sqlite::Connection& db, const char* sql, std::string_view context,
                                              const Storage_steps::Binder& bind) {
  std::vector<Types::event> events;
  auto read = for_each_row(db, sql, context, bind, [&](const Sqlite::Statement& row) -> Result<void> {
    auto json = Json::parse(row.column_text(0));
    if (!json) return {};
    if (auto ev = Types::event_of_json(*json)) events.push_back(std::move(*ev));
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return events;
}

}  // namespace

Result<void> Sqlite_persistence::save_events(const std::optional<std::string>& scope,
                                             const std::vector<Types::event_envelope>& envelopes) {
  if (envelopes.empty()) return {};
  std::vector<Event_row> rows;
  rows.reserve(envelopes.size());
  for (const auto& env : envelopes) {
    rows.push_back(Event_row{&env, Persistence_common::extract_task_id(env.payload),
                             Storage_steps::compact(Types::event_to_json(env.payload), kEventInsert)});
  }
  return writing([&]() -> Result<void> {
    if (!db_.is_open()) return std::unexpected(Sqlite::error(kEventInsert, Storage_steps::kMisuse));
    // One transaction per batch: one sync for the batch instead of one per
    // row. BEGIN IMMEDIATE takes the write lock up front, so the inserts
    // cannot meet a lock they would have to give up. A file locked by another
    // connection, at BEGIN or at COMMIT, would refuse every row as well: the
    // batch is refused whole (and tried again while the wait lasts).
    const int begun = db_.exec_cached("BEGIN IMMEDIATE");
    if (Sqlite::primary(begun) == Sqlite::kBusy) return std::unexpected(Sqlite::error(kEventInsert, begun));
    if (begun == Sqlite::kOk) {
      auto out = insert_rows(db_, rows, scope, true);
      if (!out.transaction_lost) {
        int committed = db_.exec_cached("COMMIT");
        if (committed == Sqlite::kOk) return out.first_error;
        if (db_.in_transaction()) db_.exec("ROLLBACK");
        if (Sqlite::primary(committed) == Sqlite::kBusy) return std::unexpected(Sqlite::error(kEventInsert, committed));
      }
      if (db_.in_transaction()) db_.exec("ROLLBACK");
    }
    // The batch did not go through as one: store what can be stored row by row.
    return insert_rows(db_, rows, scope, false).first_error;
  });
}

Result<std::vector<Types::event>> Sqlite_persistence::load_events(const Types::Task_id& task_id) {
  return reading([&] {
    return read_events(db_, "SELECT payload FROM events WHERE task_id = ? ORDER BY timestamp ASC", "Load events",
                       [&](Sqlite::Statement& s) { s.bind_text(1, Types::Task_id::to_string(task_id)); });
  });
}

Result<std::vector<Types::event>> Sqlite_persistence::load_events_by_session(const std::optional<std::string>& scope,
                                                                             const std::string& session_id) {
  const char* sql = scope ? "SELECT payload FROM events WHERE session_id = ? AND scope = ? ORDER BY timestamp ASC"
                          : "SELECT payload FROM events WHERE session_id = ? ORDER BY timestamp ASC";
  return reading([&] {
    return read_events(db_, sql, "Load events by session", [&](Sqlite::Statement& s) {
      s.bind_text(1, session_id);
      if (scope) s.bind_text(2, *scope);
    });
  });
}

Result<std::vector<Types::event>> Sqlite_persistence::load_recent_events(std::int64_t limit) {
  return reading([&] {
    return read_events(db_, "SELECT payload FROM events ORDER BY timestamp DESC LIMIT ?", "Load recent",
                       [&](Sqlite::Statement& s) { s.bind_int(1, limit); });
  });
}

Result<std::vector<Types::session_summary>> Sqlite_persistence::load_sessions(const std::optional<std::string>& scope,
                                                                              std::int64_t limit) {
  const char* sql = scope ? "SELECT session_id, COUNT(*) AS cnt, MIN(timestamp) AS first_at, MAX(timestamp) AS "
                            "last_at FROM events WHERE scope = ? GROUP BY session_id ORDER BY last_at DESC LIMIT ?"
                          : "SELECT session_id, COUNT(*) AS cnt, MIN(timestamp) AS first_at, MAX(timestamp) AS "
                            "last_at FROM events GROUP BY session_id ORDER BY last_at DESC LIMIT ?";
  return reading([&]() -> Result<std::vector<Types::session_summary>> {
    std::vector<Types::session_summary> sessions;
    auto read = for_each_row(
        db_, sql, "Load sessions",
        [&](Sqlite::Statement& s) {
          if (scope) s.bind_text(1, *scope);
          s.bind_int(scope ? 2 : 1, limit);
        },
        [&](const Sqlite::Statement& row) -> Result<void> {
          sessions.push_back(Types::session_summary{row.column_text(0), row.column_int(1), row.column_double(2),
                                                    row.column_double(3)});
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return sessions;
  });
}

Result<void> Sqlite_persistence::save_task_state(const Types::task_state& state) {
  constexpr std::string_view context = "Task upsert";
  auto text = Storage_steps::compact(Types::task_state_to_json(state), context);
  if (!text) return std::unexpected(text.error());
  return writing([&] {
    return Storage_steps::run_change(db_, "INSERT OR REPLACE INTO task_states (id, state, updated_at) VALUES (?, ?, ?)",
                                     context, [&](Sqlite::Statement& s) {
                                       s.bind_text(1, Types::Task_id::to_string(state.id));
                                       s.bind_text(2, *text);
                                       s.bind_double(3, state.updated_at);
                                     });
  });
}

Result<std::optional<Types::task_state>> Sqlite_persistence::load_task_state(const Types::Task_id& task_id) {
  using Answer = Result<std::optional<Types::task_state>>;
  return reading([&]() -> Answer {
    std::optional<Types::task_state> found;
    auto read = for_each_row(
        db_, "SELECT state FROM task_states WHERE id = ?", "Load task state",
        [&](Sqlite::Statement& s) { s.bind_text(1, Types::Task_id::to_string(task_id)); },
        [&](const Sqlite::Statement& row) -> Result<void> {
          // Text that is not JSON at all is a decode error too.
          auto json = Json::parse(row.column_text(0));
          if (!json) return std::unexpected(Storage_steps::internal("Task state decode", json.error()));
          auto state = Types::task_state_of_json(*json);
          if (!state) return std::unexpected(Storage_steps::internal("Task state decode", state.error()));
          found = std::move(*state);
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return found;
  });
}

}  // namespace vey
