// The definitions a runtime holds, one per distinct text, and the texts that
// runs taken up wait for: read again by the timer, by an approval or a
// resume, and given to their runs once read.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "runtime/workflow_drivers_internal.hpp"

namespace vey::Runtime::drivers {

std::shared_ptr<const held_definition> find_held(workflow_background& b, const std::string& digest) {
  std::shared_ptr<const held_definition> found;
  {
    std::lock_guard lock(b.held->m);
    if (auto it = b.held->by_digest.find(digest); it != b.held->by_digest.end()) found = it->second.lock();
  }
  return found;
}

std::shared_ptr<const held_definition> hold(workflow_background& b, run_definition text, Types::workflow_def def) {
  std::shared_ptr<const held_definition> made(
      new held_definition{std::move(text), std::move(def)},
      [table = std::weak_ptr<definition_table>(b.held)](const held_definition* gone) {
        if (auto held = table.lock()) {
          std::lock_guard lock(held->m);
          // A newer entry of the digest may have taken the slot since.
          auto it = held->by_digest.find(gone->text.digest);
          if (it != held->by_digest.end() && it->second.expired()) held->by_digest.erase(it);
        }
        delete gone;
      });
  std::shared_ptr<const held_definition> existing;
  {
    std::lock_guard lock(b.held->m);
    auto& slot = b.held->by_digest[made->text.digest];
    existing = slot.lock();
    if (!existing) slot = made;
  }
  return existing ? existing : made;
}

run_definition text_of(const Types::workflow_def& def) {
  return run_definition::of_text(Types::workflow_def_to_json(def).dump());
}

std::shared_ptr<const workflow_registration> registration_of(workflow_background& b, W::registered_workflow workflow,
                                                             const Json& json) {
  return std::make_shared<const workflow_registration>(workflow_registration{
      hold(b, run_definition::of_text(json.dump()), std::move(workflow.def)), std::move(workflow.on_complete)});
}

std::expected<Types::workflow_def, std::string> definition_of_text(std::string_view text) {
  auto json = Json::parse(text, Json::kMaxDepth + 3);
  if (!json) return std::unexpected(json.error());
  return Types::workflow_def_of_json(*json);
}

Write_result<text_found> held_or_stored(t& rt, const std::string& digest, lock_wait wait) {
  if (auto held = find_held(bg(rt), digest)) return text_found{std::move(held), {}};
  auto text = rt.services.persistence.load_definition_text(digest, wait);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return text_found{nullptr, "is missing from the state database"};
  auto def = definition_of_text(**text);
  if (!def) return text_found{nullptr, "does not read: " + def.error()};
  return text_found{hold(bg(rt), run_definition{digest, std::move(**text)}, std::move(*def)), {}};
}

error_category lost_definition(const std::string& run_id, const std::string& workflow_id, const std::string& digest,
                               const std::string& why) {
  return error_category::Internal{fmt::format(
      "Workflow run {} of '{}': the definition it was submitted with (text {}) {}", run_id, workflow_id, digest, why)};
}

void log_unread_text(const std::string& digest, const write_failure& failure) {
  Log::error(fmt::format("the definition text {} cannot be read, and the runs taken up that run it wait for it with "
                         "no deadline (read again every second): {}",
                         digest, string_of_error_category(failure.error)));
}

namespace {

// One look at the runs held: the texts they wait for, by digest, each with
// the runs that wait for it; every text, or `only`.
std::map<std::string, std::vector<std::string>> awaited_texts(workflow_background& b,
                                                              const std::string* only = nullptr) {
  std::map<std::string, std::vector<std::string>> texts;
  std::lock_guard lock(b.m);
  for (const auto& [run_id, held] : b.suspensions)
    if (held.awaiting && (!only || held.awaiting->digest == *only)) texts[held.awaiting->digest].push_back(run_id);
  return texts;
}

// Gives the runs of `runs` still waiting for the text `digest` what its read
// found: the definition, each run's deadline armed from when it was taken up
// (firing at once when that has passed); its failure, for a text missing or
// not reading, which the run's deadline, due at once, fails it with (but for
// `acting`, whose approval or resume fails it). A read that failed leaves
// them waiting for the next.
void settle_awaited(t& rt, const std::string& digest, const Write_result<text_found>& read,
                    const std::vector<std::string>& runs, const std::string& acting = {}) {
  auto& b = bg(rt);
  struct due {
    std::string run_id;
    double deadline;
    std::int64_t suspension;
    bool approval;  // a deadline of the run's approval step, not a failure due
  };
  std::vector<due> deadlines;
  std::lock_guard finishing(b.finish_m);
  {
    std::lock_guard lock(b.m);
    for (const auto& run_id : runs) {
      auto it = b.suspensions.find(run_id);
      if (it == b.suspensions.end()) continue;
      auto& held = it->second;
      if (!held.awaiting || held.awaiting->digest != digest || !read) continue;
      const awaited_text waiting = std::move(*held.awaiting);
      held.awaiting.reset();
      if (!read->held) {
        held.lost = lost_definition(run_id, waiting.workflow_id, waiting.digest, read->why);
        if (run_id != acting) deadlines.push_back({run_id, Clock::now(), held.suspension, false});
        continue;
      }
      held.definition = run_workflow{read->held};
      auto step = W::step_at(held.definition.def().steps, waiting.step);
      const auto* approval = step ? std::get_if<Types::workflow_step::Human_approval>(&*step) : nullptr;
      if (approval)
        deadlines.push_back(
            {run_id, W::deadline_after(waiting.taken_up_at, approval->timeout), held.suspension, true});
    }
  }
  for (const auto& d : deadlines) {
    if (d.approval) W::record(d.run_id, d.deadline, rt.cancellation_root.token());
    arm_deadline(rt, d.run_id, d.deadline, d.suspension);
  }
}

}  // namespace

bool read_awaited_texts(t& rt) {
  for (const auto& [digest, runs] : awaited_texts(bg(rt))) {
    if (!between_steps(rt)) return true;
    auto read = held_or_stored(rt, digest, lock_wait::Brief);
    settle_awaited(rt, digest, read, runs);
    // Every later read of this pass would meet the same lock.
    if (!read && read.error().met_a_lock()) return true;
  }
  return false;
}

bool awaits_a_text(workflow_background& b) {
  std::lock_guard lock(b.m);
  return std::any_of(b.suspensions.begin(), b.suspensions.end(),
                     [](const auto& held) { return held.second.awaiting.has_value(); });
}

Result<resume_definition> definition_for_resume(t& rt, const std::string& run_id,
                                                const Types::workflow_checkpoint& checkpoint) {
  auto& b = bg(rt);
  held_run held;
  {
    std::lock_guard lock(b.m);
    if (auto it = b.suspensions.find(run_id); it != b.suspensions.end()) held = it->second;
  }
  if (held.lost) return resume_definition{{}, std::move(held.lost)};
  if (held.definition.definition) return resume_definition{std::move(held.definition), std::nullopt};
  if (held.awaiting) {
    const std::string& digest = held.awaiting->digest;
    auto read = held_or_stored(rt, digest, lock_wait::Busy_timeout);
    if (!read) {
      log_unread_text(digest, read.error());
      return std::unexpected(read.error().error);
    }
    text_found got = *read;
    settle_awaited(rt, digest, read, awaited_texts(b, &digest)[digest], run_id);
    if (!got.held) return resume_definition{{}, lost_definition(run_id, checkpoint.workflow_id, digest, got.why)};
    return resume_definition{run_workflow{std::move(got.held)}, std::nullopt};
  }
  auto registered = Types::htbl_get(rt.workflow_defs, checkpoint.workflow_id);
  if (!registered)
    return std::unexpected(error_category::Invalid_input{
        fmt::format("Workflow definition '{}' not found (needed for resume)", checkpoint.workflow_id)});
  return resume_definition{run_workflow{(*registered)->definition}, std::nullopt};
}

}  // namespace vey::Runtime::drivers
