// The stored form of a workflow checkpoint: the compact JSON text of
// Types::workflow_checkpoint_to_json, written for the checkpoints of one run
// without copying their values.
//
// Every checkpoint a run saves after its steps carries the same workflow id
// and variables; only the step path, the step results and the roles change.
// The variables are written once, when the writer is made, and each
// checkpoint's text is put together around them in a buffer that the next
// checkpoint reuses, so a step costs the size of its own results, not a copy
// and a serialisation of the whole checkpoint.
//
// Thread safety: none. One thread at a time uses a writer; the text it
// answers lives in the writer until its next call.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/types/workflow.hpp"
#include "platform/json.hpp"

namespace vey {

class Checkpoint_text {
 public:
  // Deepest nesting of arrays and objects in a stored checkpoint that the
  // state database reads back: values as deep as the JSON reader admits,
  // inside the three levels the checkpoint puts around its variables.
  static constexpr int kMaxDepth = Json::kMaxDepth + 3;

  // Why `checkpoint` cannot be stored and read back: Invalid_input
  // "Workflow checkpoint at step_path [<dotted path>] would nest <n> levels
  // of arrays and objects, past the limit of 10003 that a stored checkpoint
  // may hold" when its stored form nests deeper than kMaxDepth, or "Workflow
  // checkpoint at step_path [<dotted path>] holds a non-finite number at
  // <place>, which a stored checkpoint cannot hold", the place a JSON Pointer
  // such as "/variables/<name>/0" or "/step_results/0"; none when it can.
  // Found in one walk over the values (Json::shape), without writing them.
  static std::optional<Types::error_category> unstorable(const Types::workflow_checkpoint& checkpoint);

  // A writer for checkpoints of `workflow_id` holding `variables`. Fails
  // with the JSON writer's error text when a variable holds a value JSON
  // cannot carry (a non-finite float).
  static std::expected<Checkpoint_text, std::string> make(std::string workflow_id,
                                                         const Types::json_pairs& variables);

  // The text of the checkpoint {workflow id, `path`, variables,
  // `step_results`, `allowed_roles`}: the same bytes as the compact JSON of
  // Types::workflow_checkpoint_to_json. Valid until the next call. Fails with
  // the JSON writer's error text when a result holds a non-finite float.
  std::expected<std::string_view, std::string> write(const std::vector<std::int64_t>& path,
                                                     std::span<const Json> step_results,
                                                     const std::optional<std::vector<std::string>>& allowed_roles);
  // The depth refusal of unstorable for the checkpoint that the last write
  // answered (a non-finite number fails the write itself).
  const std::optional<Types::error_category>& too_deep() const { return too_deep_; }

 private:
  Checkpoint_text(std::string workflow_id, std::string variables, int variables_depth)
      : workflow_id_(std::move(workflow_id)), variables_(std::move(variables)), variables_depth_(variables_depth) {}

  std::string workflow_id_;
  std::string variables_;  // the compact text of the variables member
  int variables_depth_;    // how deep the variables member nests
  std::string buffer_;     // the last text written; its capacity is kept
  std::optional<Types::error_category> too_deep_;  // of the last text written
};

}  // namespace vey
