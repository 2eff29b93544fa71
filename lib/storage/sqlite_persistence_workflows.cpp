// Workflow run states and their checkpoints.
#include <fmt/format.h>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "storage/sqlite_persistence.hpp"
#include "storage/sqlite_persistence_steps.hpp"

namespace vey {

namespace {

using Storage_steps::for_each_row;

constexpr std::string_view kStateUpsert = "Workflow state upsert";

std::string_view status_text(const Types::workflow_status& status) {
  static constexpr std::string_view kTexts[] = {"pending", "running", "suspended", "completed", "failed"};
  return kTexts[status.index()];
}

std::expected<Types::workflow_checkpoint, std::string> checkpoint_of_text(const std::string& text) {
  auto json = Json::parse(text);
  if (!json) return std::unexpected(json.error());
  return Types::workflow_checkpoint_of_json(*json);
}

}  // namespace

Result<void> Sqlite_persistence::save_workflow_state(const Types::Workflow_run_id& run_id,
                                                     const Types::workflow_status& status,
                                                     const std::optional<Types::workflow_checkpoint>& checkpoint) {
  if (!checkpoint) return store_workflow_state(run_id, status, std::nullopt);
  auto text = Storage_steps::compact(Types::workflow_checkpoint_to_json(*checkpoint), kStateUpsert);
  if (!text) return std::unexpected(text.error());
  return store_workflow_state(run_id, status, *text);
}

Result<void> Sqlite_persistence::save_workflow_state_text(const Types::Workflow_run_id& run_id,
                                                          const Types::workflow_status& status,
                                                          std::string_view checkpoint_text) {
  return store_workflow_state(run_id, status, checkpoint_text);
}

Result<void> Sqlite_persistence::store_workflow_state(const Types::Workflow_run_id& run_id,
                                                      const Types::workflow_status& status,
                                                      std::optional<std::string_view> checkpoint_text) {
  const std::string& id = Types::Workflow_run_id::to_string(run_id);
  double now = Clock::now();
  return writing([&] {
    return Storage_steps::run_change(
        db_,
        "INSERT OR REPLACE INTO workflow_states (id, workflow_id, status, checkpoint, updated_at) "
        "VALUES (?, ?, ?, ?, ?)",
        kStateUpsert, [&](Sqlite::Statement& s) {
          s.bind_text(1, id);
          s.bind_text(2, id);
          s.bind_text(3, status_text(status));
          // The text outlives the statement: SQLite reads it where it lies.
          if (checkpoint_text) {
            if (int rc = s.bind_text_in_place(4, *checkpoint_text); rc != Sqlite::kOk) {
              Log::error(fmt::format("sqlite_persistence: bind_text failed: {}", Sqlite::code_name(rc)));
            }
          } else if (int rc = s.bind_null(4); rc != Sqlite::kOk) {
            Log::error(fmt::format("sqlite_persistence: bind failed: {}", Sqlite::code_name(rc)));
          }
          s.bind_double(5, now);
        });
  });
}

Result<std::optional<Types::workflow_checkpoint>> Sqlite_persistence::load_workflow_state(
    const Types::Workflow_run_id& run_id) {
  using Answer = Result<std::optional<Types::workflow_checkpoint>>;
  return reading([&]() -> Answer {
    std::optional<Types::workflow_checkpoint> found;
    auto read = for_each_row(
        db_, "SELECT checkpoint FROM workflow_states WHERE id = ?", "Load workflow state",
        [&](Sqlite::Statement& s) { s.bind_text(1, Types::Workflow_run_id::to_string(run_id)); },
        [&](const Sqlite::Statement& row) -> Result<void> {
          switch (row.column_type(0)) {
            case Sqlite::Column_type::Null: return {};
            case Sqlite::Column_type::Text: break;
            default:
              return std::unexpected(Types::error_category::Internal{"Workflow checkpoint: unexpected column type"});
          }
          auto checkpoint = checkpoint_of_text(row.column_text(0));
          if (!checkpoint) {
            return std::unexpected(Storage_steps::internal("Workflow checkpoint decode", checkpoint.error()));
          }
          found = std::move(*checkpoint);
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return found;
  });
}

Result<std::vector<std::pair<Types::Workflow_run_id, Types::workflow_checkpoint>>>
Sqlite_persistence::load_all_suspended_workflows() {
  using Runs = std::vector<std::pair<Types::Workflow_run_id, Types::workflow_checkpoint>>;
  return reading([&]() -> Result<Runs> {
    Runs runs;
    auto read = for_each_row(
        db_, "SELECT id, checkpoint FROM workflow_states WHERE status = 'suspended'", "Load suspended",
        [](Sqlite::Statement&) {},
        [&](const Sqlite::Statement& row) -> Result<void> {
          std::string id = row.column_text(0);
          auto checkpoint = checkpoint_of_text(row.column_text(1));
          if (!checkpoint) {
            Log::error(fmt::format("load_all_suspended: skipping run {}, decode error: {}", id, checkpoint.error()));
            return {};
          }
          runs.emplace_back(Types::Workflow_run_id::of_string(std::move(id)), std::move(*checkpoint));
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return runs;
  });
}

Result<bool> Sqlite_persistence::claim_suspended_workflow(const Types::Workflow_run_id& run_id,
                                                          const Types::workflow_status& status) {
  constexpr std::string_view context = "Workflow state claim";
  const std::string& id = Types::Workflow_run_id::to_string(run_id);
  const double now = Clock::now();
  return writing([&]() -> Result<bool> {
    auto changed = Storage_steps::run_change(
        db_, "UPDATE workflow_states SET status = ?, updated_at = ? WHERE id = ? AND status = 'suspended'", context,
        [&](Sqlite::Statement& s) {
          s.bind_text(1, status_text(status));
          s.bind_double(2, now);
          s.bind_text(3, id);
        });
    if (!changed) return std::unexpected(changed.error());
    if (db_.changes() > 0) return true;
    bool stored = false;
    auto read = for_each_row(
        db_, "SELECT 1 FROM workflow_states WHERE id = ?", context, [&](Sqlite::Statement& s) { s.bind_text(1, id); },
        [&](const Sqlite::Statement&) -> Result<void> {
          stored = true;
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return !stored;
  });
}

Result<bool> Sqlite_persistence::is_workflow_suspended(const Types::Workflow_run_id& run_id) {
  return reading([&]() -> Result<bool> {
    bool suspended = true;
    auto read = for_each_row(
        db_, "SELECT status = 'suspended' FROM workflow_states WHERE id = ?", "Load workflow status",
        [&](Sqlite::Statement& s) { s.bind_text(1, Types::Workflow_run_id::to_string(run_id)); },
        [&](const Sqlite::Statement& row) -> Result<void> {
          suspended = row.column_int(0) != 0;
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return suspended;
  });
}

Result<bool> Sqlite_persistence::has_suspended_workflow_runs(const std::string& workflow_id) {
  return reading([&]() -> Result<bool> {
    bool found = false;
    // A checkpoint that is not JSON belongs to no definition.
    auto read = for_each_row(
        db_,
        "SELECT 1 FROM workflow_states WHERE status = 'suspended' AND "
        "CASE WHEN json_valid(checkpoint) THEN json_extract(checkpoint, '$.workflow_id') END = ? LIMIT 1",
        "Find suspended runs", [&](Sqlite::Statement& s) { s.bind_text(1, workflow_id); },
        [&](const Sqlite::Statement&) -> Result<void> {
          found = true;
          return {};
        });
    if (!read) return std::unexpected(read.error());
    return found;
  });
}

}  // namespace vey
