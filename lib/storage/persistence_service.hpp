// The record of 28 operations through which the runtime, the workflow
// drivers and the memory tools reach a persistence back end.
//
// Every operation but `close` answers a Result. Which threads may call each
// operation, and at the same time, is the back end's to say (the state
// database's record may be shared by any threads).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/chat.hpp"
#include "core/types/error.hpp"
#include "core/types/event.hpp"
#include "core/types/ids.hpp"
#include "core/types/report.hpp"
#include "core/types/task.hpp"
#include "core/types/workflow.hpp"
#include "platform/json.hpp"

namespace vey {

// Why a write of a run's state (or a read of the file) failed: its error,
// and the primary result code of the database step that failed (0 when it
// failed before reaching the file: a value the file cannot hold, a closed
// handle).
struct write_failure {
  Types::error_category error;
  int code = 0;
  // The file was locked by another connection past the wait allowed.
  bool met_a_lock() const;
  // A refusal that every write of the file meets for now, whatever it
  // writes: a page read as damaged (CORRUPT) or a header as no database's
  // (NOTADB), as a file damaged or a disk that failed a read (EIO, ENXIO) is
  // reported; a journal that cannot be opened (CANTOPEN: no descriptor free,
  // no inode, a folder that takes no file); a file that may not be written
  // (READONLY: moved from its name, made read-only).
  bool refuses_every_write() const;
  // Whether the same write (or read) may succeed when tried again later,
  // while the process lives: a failure of the file, the disk or the
  // process's resources (Sqlite::may_pass: a lock, a full disk, an I/O
  // error, a journal that cannot be opened, a file moved or made read-only,
  // a damaged page, which a disk's failed read gives too and nothing tells
  // from a file damaged for good, ...). Not a failure that says what the
  // write is (a value that cannot be stored, too big, refused by a
  // constraint, code 0: it failed before reaching the file), which no retry
  // changes.
  bool may_land_later() const;
  // The write carried a definition meant to land only over the one stored
  // when its workflow was submitted, and another was stored since: nothing
  // of the write landed.
  bool definition_replaced = false;

  // The failure of a write whose definition of `workflow_id` found another
  // stored than the one it replaces.
  static write_failure replaced(const std::string& workflow_id);
};

template <class T>
using Write_result = std::expected<T, write_failure>;

// What was stored for a workflow id when a submission looked: the
// definition's stored text, or none.
struct stored_definition {
  std::optional<std::string> text;
};

// A workflow definition stored under its id (save_workflow_def).
struct definition_write {
  std::string workflow_id;
  Json definition;
  // Given, the definition lands only while the stored one of its id is still
  // this (none stored: none) or is identical to `definition`; otherwise
  // nothing of the write lands and it fails with definition_replaced.
  std::optional<stored_definition> replaces{};
};

// The definition a run runs, as stored with the run: its compact JSON text
// (Types::workflow_def_to_json) under the lower-case hexadecimal SHA-256 of
// that text. Many runs name one text.
struct run_definition {
  std::string digest;
  std::string text;

  static run_definition of_text(std::string text);
};

// How long a write waits for another connection's lock on the file.
enum class lock_wait {
  Busy_timeout,  // the back end's busy timeout: a write made for its caller
  Brief,         // a few milliseconds: a retry, which must not hold anyone up
};

// A stored run waiting at a human approval: the suspension number counts the
// run's suspensions (0 for a row stored before numbers were kept), and the
// digest names the text of the definition it runs (none for a row stored
// before runs named theirs).
struct suspended_run {
  Types::Workflow_run_id run_id;
  std::int64_t suspension = 0;
  Types::workflow_checkpoint checkpoint;
  std::optional<std::string> definition_digest{};
};

struct persistence_service {
  using Scope_name = std::optional<std::string>;

  // 0: stores the envelopes (a repeated idempotency key is ignored).
  std::function<Result<void>(const Scope_name& scope, const std::vector<Types::event_envelope>& envelopes)>
      save_events;
  // 1: the events stored under a task (or run, or step) id, oldest first.
  std::function<Result<std::vector<Types::event>>(const Types::Task_id& task_id)> load_events;
  // 2: the events of a session, oldest first.
  std::function<Result<std::vector<Types::event>>(const Scope_name& scope, const std::string& session_id)>
      load_events_by_session;
  // 3: session summaries, the most recently active first.
  std::function<Result<std::vector<Types::session_summary>>(const Scope_name& scope, std::int64_t limit)>
      load_sessions;
  // 4, 5: task states by id.
  std::function<Result<void>(const Types::task_state& state)> save_task_state;
  std::function<Result<std::optional<Types::task_state>>(const Types::Task_id& task_id)> load_task_state;
  // 6-8: workflow runs. A save of a run's state (6, 21, 22) lands on a row
  // that no claim holds, or that this back end's own claim holds, and
  // clears the holder; it answers false, writing nothing of the run, when
  // another holder's claim holds the row. It waits for another connection's
  // lock as `wait` says. Given a `definition` (not null), the row names it,
  // and its text is stored in the same transaction unless a text of its
  // digest is stored already: the row never names a text that is not
  // there. Without one, the row keeps what it names. Texts are never
  // deleted.
  std::function<Write_result<bool>(const Types::Workflow_run_id& run_id, const Types::workflow_status& status,
                                   const std::optional<Types::workflow_checkpoint>& checkpoint, lock_wait wait,
                                   const run_definition* definition)>
      save_workflow_state;
  std::function<Result<std::optional<Types::workflow_checkpoint>>(const Types::Workflow_run_id& run_id)>
      load_workflow_state;
  std::function<Result<std::vector<std::pair<Types::Workflow_run_id, Types::workflow_checkpoint>>>()>
      load_all_suspended_workflows;
  // 9, 10: workflow definitions as JSON values, one per workflow id (a save
  // replaces the stored one, as definition_write::replaces allows). A save
  // waits for another connection's lock as `wait` says; its failure carries
  // its code as a save of a run's state does.
  std::function<Write_result<void>(const definition_write& definition, lock_wait wait)> save_workflow_def;
  std::function<Result<std::vector<std::pair<std::string, Json>>>()> load_all_workflow_defs;
  // 11-13: conversations by session id.
  std::function<Result<void>(const Scope_name& scope, const std::string& session_id,
                             const Types::conversation& conversation)>
      save_conversation;
  std::function<Result<std::optional<Types::conversation>>(const std::string& session_id)> load_conversation;
  std::function<Result<std::optional<std::pair<std::string, Types::conversation>>>(const Scope_name& scope)>
      load_most_recent_conversation;
  // 14-16: pending approvals; `expires_at` in seconds since the epoch.
  std::function<Result<void>(const std::string& run_id, const std::string& agent_id, const Json& payload,
                             double expires_at)>
      save_pending_approval;
  std::function<Result<std::optional<Json>>(const std::string& run_id)> load_pending_approval;
  // True when this call removed the pending approval, false when it was not
  // stored (another caller took it first); an error removes nothing.
  std::function<Result<bool>(const std::string& run_id)> delete_pending_approval;
  // 17: releases the back end; no operation is called afterwards.
  std::function<void()> close;
  // 18: moves a run stored as suspended under the suspension number
  // `suspension` to the given status, keeping its checkpoint; a claim to
  // Wf_running records this back end as the claim's holder, for as long as
  // it lives. False when it is stored with another status or under another
  // suspension (another runtime or process took it first, or it has
  // suspended again since), true when it is not stored at all.
  std::function<Result<bool>(const Types::Workflow_run_id& run_id, std::int64_t suspension,
                             const Types::workflow_status& status)>
      claim_suspended_workflow;
  // 19: false when the run is stored with another status than suspended or
  // under another suspension number (true when it is not stored).
  std::function<Result<bool>(const Types::Workflow_run_id& run_id, std::int64_t suspension)> is_workflow_suspended;
  // 20: true when a run of the definition `workflow_id` is stored as suspended.
  std::function<Result<bool>(const std::string& workflow_id)> has_suspended_workflow_runs;
  // 21: save_workflow_state with the checkpoint given in its stored form, the
  // compact JSON text of a workflow_checkpoint (storage/checkpoint_text.hpp
  // writes it); the text is stored as it is.
  std::function<Write_result<bool>(const Types::Workflow_run_id& run_id, const Types::workflow_status& status,
                                   std::string_view checkpoint_text, lock_wait wait,
                                   const run_definition* definition)>
      save_workflow_state_text;
  // 22: stores the run as suspended at `checkpoint` under the suspension
  // number `suspension`.
  std::function<Write_result<bool>(const Types::Workflow_run_id& run_id, std::int64_t suspension,
                                   const Types::workflow_checkpoint& checkpoint, lock_wait wait,
                                   const run_definition* definition)>
      save_suspended_workflow;
  // 23: the runs stored as suspended, with their suspension numbers; rows
  // whose checkpoint does not read are skipped with a log line naming the run.
  std::function<Result<std::vector<suspended_run>>()> load_suspended_workflow_runs;
  // 24: moves every run claimed for a resume whose holder is gone (it has
  // closed, or its process has ended) back to suspended at its stored
  // checkpoint and suspension number, waiting for another connection's lock
  // as `wait` says. Answers the runs moved.
  std::function<Write_result<std::vector<Types::Workflow_run_id>>(lock_wait wait)> release_abandoned_claims;
  // 25: close is coming: from now on every wait for another connection's
  // lock, of the operations running now and of those still to come, ends
  // within one busy timeout from now, however many there are.
  std::function<void()> begin_close;
  // 26: the stored text of the definition of `workflow_id`, none when none
  // is stored; a failure carries its code.
  std::function<Write_result<stored_definition>(const std::string& workflow_id)> load_workflow_def_text;
  // 27: the text of a run's definition stored under `digest`, none when none
  // is, waiting for another connection's lock as `wait` says; a failure
  // carries its code.
  std::function<Write_result<std::optional<std::string>>(const std::string& digest, lock_wait wait)>
      load_definition_text;
};

}  // namespace vey
