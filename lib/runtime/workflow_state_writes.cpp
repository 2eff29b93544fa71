// Writes of runs' states and of registered definitions: made for their
// callers, kept when the file refuses them in a way a later try may change,
// and tried again by the timer, before a run is acted on, and at close.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/log.hpp"
#include "runtime/workflow_drivers_internal.hpp"

namespace vey::Runtime::drivers {

namespace {

void log_lost_write(const std::string& run_id) {
  Log::error(fmt::format("save_workflow_state: run {} is held by another runtime's claim; nothing was written", run_id));
}

void log_failed_write(const write_failure& failure) {
  Log::error("save_workflow_state failed: " + string_of_error_category(failure.error));
}

using pending_write = workflow_background::pending_write;

// A write of the run's state, or of the workflow's definition, landed (or,
// for a run, found the row held by another runtime's claim, whose writes it
// is then): whatever an earlier write of it that was dropped held is
// replaced.
void note_landed(workflow_background& b, const pending_write& write) {
  std::lock_guard saving(b.saving_m);
  b.dropped.erase(write);
}

// A write that no later try can land is dropped: logged with its run's (or
// definition's) id, and counted until a later write of it lands.
void note_dropped(workflow_background& b, const pending_write& write, const write_failure& failure) {
  Log::error(fmt::format("{} {}: a write of it was dropped, no later try can store it: {}",
                         write.definition ? "workflow definition" : "workflow run", write.id,
                         string_of_error_category(failure.error)));
  std::lock_guard saving(b.saving_m);
  b.dropped.insert(write);
}

}  // namespace

void retry_writes_later(t& rt) {
  auto& b = bg(rt);
  {
    std::lock_guard lock(b.m);
    if (b.closing || b.retry_at) return;
    b.retry_at = workflow_background::clock::now() + duration_from_seconds(kSaveRetry);
    b.cv.notify_all();
  }
  start_timer(rt);
}

namespace {

// A turn to write a run's state or a workflow's definition: the `order` of
// its entry in `all` taken (at once when `wait`, else only when free) for the
// life of the turn.
template <class Kept>
class write_turn {
 public:
  using entries = std::map<std::string, workflow_background::ordered_writes<Kept>>;
  write_turn(workflow_background& b, entries& all, const std::string& key, bool wait) : b_(b), all_(all), key_(key) {
    {
      std::lock_guard saving(b_.saving_m);
      writes_ = &all_[key_];
      ++writes_->users;
    }
    held_ = wait ? (writes_->order.lock(), true) : writes_->order.try_lock();
  }
  ~write_turn() {
    if (held_) writes_->order.unlock();
    std::lock_guard saving(b_.saving_m);
    if (--writes_->users == 0 && !writes_->pending) all_.erase(key_);
  }
  write_turn(const write_turn&) = delete;
  write_turn& operator=(const write_turn&) = delete;

  bool held() const { return held_; }
  // The pending write, if any (a copy: it is tried without saving_m).
  std::optional<Kept> pending() const {
    std::lock_guard saving(b_.saving_m);
    return writes_->pending;
  }
  void set_pending(std::optional<Kept> write) {
    std::lock_guard saving(b_.saving_m);
    writes_->pending = std::move(write);
  }

 private:
  workflow_background& b_;
  entries& all_;
  std::string key_;
  workflow_background::ordered_writes<Kept>* writes_ = nullptr;
  bool held_ = false;
};

using run_turn = write_turn<workflow_background::kept_write>;
using definition_turn = write_turn<workflow_background::kept_definition>;

// After a try of the workflow's pending definition of `version`, not of a
// newer one registered since (with the definition's turn held): keeps it as
// refused by the file, or ends it.
void settle_definition(workflow_background& b, const std::string& workflow_id, std::uint64_t version, bool keep) {
  std::lock_guard saving(b.saving_m);
  auto& pending = b.definitions[workflow_id].pending;
  if (!pending || pending->version != version) return;
  if (keep)
    pending->refused = true;
  else
    pending.reset();
}

}  // namespace

std::optional<write_failure> land_definition(t& rt, const std::string& workflow_id, lock_wait wait, bool wait_turn,
                                             bool last) {
  auto& b = bg(rt);
  definition_turn turn(b, b.definitions, workflow_id, wait_turn);
  const auto kept = turn.held() ? turn.pending() : std::nullopt;
  if (!kept) return std::nullopt;
  auto saved = rt.services.persistence.save_workflow_def(*kept->write, wait);
  const pending_write key{true, workflow_id};
  if (!saved && saved.error().definition_replaced) {
    // Runs of the id resume into their own definitions: only the
    // registration is given up.
    settle_definition(b, workflow_id, kept->version, false);
    Log::error(fmt::format("save_workflow_def: another runtime stored a different definition of {} since it was "
                           "submitted here; it was not stored",
                           workflow_id));
    return std::nullopt;
  }
  settle_definition(b, workflow_id, kept->version, !saved && !last && saved.error().may_land_later());
  if (saved) {
    note_landed(b, key);
    return std::nullopt;
  }
  if (!saved.error().may_land_later()) note_dropped(b, key, saved.error());
  return std::move(saved.error());
}

void log_failed_definition(const std::string& workflow_id, const write_failure& failure) {
  Log::error(fmt::format("save_workflow_def failed for {}: {}", workflow_id, string_of_error_category(failure.error)));
}

void write_state(t& rt, const std::string& run_id, const state_write& write,
                 const std::function<state_write()>& keep) {
  auto& b = bg(rt);
  {
    run_turn turn(b, b.writes, run_id, true);
    turn.set_pending(std::nullopt);  // this write replaces it
    auto written = write(rt.services.persistence, lock_wait::Busy_timeout);
    if (written) {
      if (!*written) log_lost_write(run_id);
      note_landed(b, {false, run_id});
      return;
    }
    if (!written.error().may_land_later()) {
      note_dropped(b, {false, run_id}, written.error());
      return;
    }
    log_failed_write(written.error());
    turn.set_pending(workflow_background::kept_write{keep ? keep() : write});
  }
  retry_writes_later(rt);
}

Result<void> land_pending_write(t& rt, const std::string& run_id, lock_wait wait) {
  run_turn turn(bg(rt), bg(rt).writes, run_id, true);
  auto pending = turn.pending();
  if (!pending) return {};
  auto written = pending->write(rt.services.persistence, wait);
  if (!written) {
    if (written.error().may_land_later()) {
      log_failed_write(written.error());
    } else {
      note_dropped(bg(rt), {false, run_id}, written.error());
      turn.set_pending(std::nullopt);
    }
    return std::unexpected(std::move(written.error().error));
  }
  if (!*written) log_lost_write(run_id);
  note_landed(bg(rt), {false, run_id});
  turn.set_pending(std::nullopt);
  return {};
}

namespace {

// How retry_writes' try of a pending write went: Done when nothing of it is
// left for this pass (it landed, was dropped, or is being written
// meanwhile); else kept, and Locked or Refused when it met another
// connection's lock or a refusal that every write meets.
enum class retried { Done, Kept, Locked, Refused };

// How a write that stays kept after `failure` went.
retried kept_after(const write_failure& failure) {
  return failure.met_a_lock() ? retried::Locked : failure.refuses_every_write() ? retried::Refused : retried::Kept;
}

// Tries the run's pending write once, as retry_writes does.
retried retry_run_write(t& rt, const std::string& run_id, lock_wait wait, bool last) {
  auto& b = bg(rt);
  run_turn turn(b, b.writes, run_id, last);
  if (!turn.held()) return retried::Done;
  auto pending = turn.pending();
  if (!pending) return retried::Done;
  auto written = pending->write(rt.services.persistence, wait);
  if (written) {
    if (!*written) log_lost_write(run_id);
    note_landed(b, {false, run_id});
  } else if (!written.error().may_land_later()) {
    note_dropped(b, {false, run_id}, written.error());
  } else if (last) {
    Log::error(fmt::format("workflow run {}: its state was not saved before close: {}", run_id,
                           string_of_error_category(written.error().error)));
  } else {
    return kept_after(written.error());  // stays pending
  }
  turn.set_pending(std::nullopt);
  return retried::Done;
}

// Tries the workflow's pending definition once, as retry_writes does.
retried retry_definition_write(t& rt, const std::string& workflow_id, lock_wait wait, bool last) {
  auto failed = land_definition(rt, workflow_id, wait, last, last);
  if (!failed || !failed->may_land_later()) return retried::Done;  // a drop is logged as it is dropped
  if (!last) return kept_after(*failed);
  Log::error(fmt::format("workflow definition {}: it was not saved before close: {}", workflow_id,
                         string_of_error_category(failed->error)));
  return retried::Done;
}

}  // namespace

void retry_writes(t& rt, bool last) {
  auto& b = bg(rt);
  std::vector<pending_write> writes;  // the runs', then the definitions', each in key order
  bool release = false;
  {
    std::lock_guard saving(b.saving_m);
    for (const auto& [run_id, kept] : b.writes)
      if (kept.pending) writes.push_back({false, run_id});
    for (const auto& [workflow_id, kept] : b.definitions)
      if (kept.pending) writes.push_back({true, workflow_id});
    release = b.release_pending && !last;
    // A pass starts after the write whose refusal ended the last one's.
    if (b.refused_at && !last)
      std::rotate(writes.begin(), std::upper_bound(writes.begin(), writes.end(), *b.refused_at), writes.end());
  }
  const lock_wait wait = last ? lock_wait::Busy_timeout : lock_wait::Brief;
  // The file locked by another connection: every later step of this pass
  // would wait for it too, so the rest waits for the next one.
  bool locked = false;
  // A write that met a refusal the writes after it meet too (a damaged page
  // of a disk that fails its reads or of a file damaged for good, no
  // descriptor or inode for the journal, a file moved from its name): the
  // writes wait for the next pass, which starts after it, so that such a
  // file costs a try a second, not one for every write kept.
  std::optional<pending_write> refused;
  for (const auto& write : writes) {
    if (!last && !between_steps(rt)) return;
    const retried how = write.definition ? retry_definition_write(rt, write.id, wait, last)
                                         : retry_run_write(rt, write.id, wait, last);
    locked = how == retried::Locked;
    if (how == retried::Refused) refused = write;
    if (locked || refused) break;
  }
  if (!last && !locked) {
    std::lock_guard saving(b.saving_m);
    b.refused_at = refused;
  }
  if (last) return;
  // The texts runs wait for before the release, whose take-up reads the
  // texts of the runs it takes up itself: no text is read twice in a pass.
  if (!locked) locked = read_awaited_texts(rt);
  if (release && !locked) {
    if (!between_steps(rt)) return;
    auto released = release_abandoned_claims(rt, true, wait);
    if (released || !released.error().may_land_later()) {
      if (!released)
        Log::error("release_abandoned_claims failed: " + string_of_error_category(released.error().error));
      std::lock_guard saving(b.saving_m);
      b.release_pending = false;
    } else {
      locked = released.error().met_a_lock();
    }
  }
  // A definition in its first try is left out: its writer arms the retry
  // when the file refuses it.
  if (locked || awaits_a_text(b) || writes_kept(rt)) retry_writes_later(rt);
}

void save_state(t& rt, const std::string& run_id, const workflow_status& status,
                const std::optional<Types::workflow_checkpoint>& checkpoint,
                std::shared_ptr<const run_definition> definition) {
  write_state(rt, run_id,
              [id = Types::Workflow_run_id::of_string(run_id), status, checkpoint, definition = std::move(definition)](
                  const persistence_service& p, lock_wait wait) {
                return p.save_workflow_state(id, status, checkpoint, wait, definition.get());
              });
}

void save_suspended(t& rt, const std::string& run_id, std::int64_t suspension,
                    const Types::workflow_checkpoint& checkpoint, std::shared_ptr<const run_definition> definition) {
  write_state(rt, run_id,
              [id = Types::Workflow_run_id::of_string(run_id), suspension, checkpoint,
               definition = std::move(definition)](const persistence_service& p, lock_wait wait) {
                return p.save_suspended_workflow(id, suspension, checkpoint, wait, definition.get());
              });
}

}  // namespace vey::Runtime::drivers

namespace vey::Runtime {

bool writes_dropped(t& rt) {
  if (!rt.workflows) return false;
  auto& b = drivers::bg(rt);
  std::lock_guard saving(b.saving_m);
  return !b.dropped.empty();
}

bool writes_kept(t& rt) {
  if (!rt.workflows) return false;
  auto& b = drivers::bg(rt);
  std::lock_guard saving(b.saving_m);
  return b.release_pending ||
         std::any_of(b.writes.begin(), b.writes.end(), [](const auto& w) { return w.second.pending.has_value(); }) ||
         std::any_of(b.definitions.begin(), b.definitions.end(),
                     [](const auto& d) { return d.second.pending && d.second.pending->refused; });
}

}  // namespace vey::Runtime
