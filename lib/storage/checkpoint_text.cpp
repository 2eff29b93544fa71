/*
 * Builds the compact JSON text of a workflow checkpoint and tells whether a checkpoint can be
 * stored at all. `make` serialises the variables once and measures their depth; each `write` then
 * joins that text with the members that change, in the order the converter gives them.
 * `unstorable` answers the same depth question for a whole checkpoint without writing it. Both
 * paths measure depth through the same helpers and `refusal`, so they apply one limit and one
 * message.
 */
#include "storage/checkpoint_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "storage/sqlite_persistence_steps.hpp"

namespace vey {

// Ties the literal 3 in the header to the wrapping that the storage steps count, so a change to
// one alone stops the build.
static_assert(Checkpoint_text::kMaxDepth == Json::kMaxDepth + Storage_steps::kStoredWrapping);

namespace {

// The stored checkpoint's member "variables" is [["name", value], ...]; the
// step results are [value, ...]; the step path and the roles are arrays of
// scalars. Where a number lies is told as in the object {"name": value}.
struct Members_shape {
  int depth = 1;  // of the member, as the reader counts its levels
  std::optional<std::string> non_finite_at;
};

// An empty list is `[]`, one level. Otherwise the stored pairs nest one level deeper than the
// object measured here: {"a": [1]} has depth 2, while [["a", [1]]] has depth 3, hence the added 1.
Members_shape variables_shape(const Types::json_pairs& variables) {
  if (variables.empty()) return {};
  Json object = Json::object();
  for (const auto& [name, value] : variables) object.push_back(name, value);  // shares the values
  auto shape = object.shape();
  return {1 + shape.depth, shape.non_finite_at ? std::optional("/variables" + *shape.non_finite_at) : std::nullopt};
}

Members_shape results_shape(std::span<const Json> results) {
  Json array = Json::array();
  for (const Json& value : results) array.push_back(value);
  auto shape = array.shape();
  return {shape.depth, shape.non_finite_at ? std::optional("/step_results" + *shape.non_finite_at) : std::nullopt};
}

// The added 1 is the checkpoint object itself. With the limit at 10003, a member of depth 10002
// passes and one of 10003 is refused.
std::optional<Types::error_category> refusal(const std::vector<std::int64_t>& path, int members_depth) {
  const int depth = 1 + members_depth;
  if (depth <= Checkpoint_text::kMaxDepth) return std::nullopt;
  return Types::error_category::Invalid_input{
      fmt::format("Workflow checkpoint at step_path [{}] would nest {} levels of arrays and objects, past the limit "
                  "of {} that a stored checkpoint may hold",
                  fmt::join(path, "."), depth, Checkpoint_text::kMaxDepth)};
}

}  // namespace

std::optional<Types::error_category> Checkpoint_text::unstorable(const Types::workflow_checkpoint& checkpoint) {
  const auto variables = variables_shape(checkpoint.variables);
  const auto results = results_shape(checkpoint.step_results);
  // Depth is judged first, so a checkpoint that is both too deep and non-finite reports the depth.
  if (auto deep = refusal(checkpoint.step_path, std::max(variables.depth, results.depth))) return deep;
  const auto& at = variables.non_finite_at ? variables.non_finite_at : results.non_finite_at;
  if (!at) return std::nullopt;
  return Types::error_category::Invalid_input{
      fmt::format("Workflow checkpoint at step_path [{}] holds a non-finite number at {}, which a stored checkpoint "
                  "cannot hold",
                  fmt::join(checkpoint.step_path, "."), *at)};
}

std::expected<Checkpoint_text, std::string> Checkpoint_text::make(std::string workflow_id,
                                                                  const Types::json_pairs& variables) {
  const Json shape = Types::workflow_checkpoint_to_json(Types::workflow_checkpoint{.variables = variables});
  const Json* member = shape.find("variables");
  auto text = member ? member->write() : std::expected<std::string, std::string>(std::unexpected("no variables"));
  if (!text) return std::unexpected(text.error());
  return Checkpoint_text(std::move(workflow_id), std::move(*text), variables_shape(variables).depth);
}

std::expected<std::string_view, std::string> Checkpoint_text::write(
    const std::vector<std::int64_t>& path, std::span<const Json> step_results,
    const std::optional<std::vector<std::string>>& allowed_roles) {
  // The members in the order of the converter, the two large ones left out
  // of `shape` and written from their own texts.
  const Json shape = Types::workflow_checkpoint_to_json(
      Types::workflow_checkpoint{.workflow_id = workflow_id_, .step_path = path, .allowed_roles = allowed_roles});
  buffer_.clear();
  // Cleared before anything can fail, so a failed write does not leave the previous checkpoint's
  // refusal behind.
  too_deep_.reset();
  char separator = '{';
  // Only members the converter emits are visited, so it must emit "variables" and "step_results"
  // even when they are empty, as they are in `shape`.
  for (const auto& [name, value] : shape.as_object()) {
    buffer_ += separator;
    separator = ',';
    buffer_ += Json(name).dump();
    buffer_ += ':';
    if (name == "variables") {
      buffer_ += variables_;
    } else if (name == "step_results") {
      buffer_ += '[';
      for (std::size_t i = 0; i < step_results.size(); ++i) {
        auto text = step_results[i].write();
        if (!text) return std::unexpected(text.error());
        if (i > 0) buffer_ += ',';
        buffer_ += *text;
      }
      buffer_ += ']';
    } else {
      auto text = value.write();
      if (!text) return std::unexpected(text.error());
      buffer_ += *text;
    }
  }
  // If no member was visited, the opening brace is still unwritten, so both braces are added here.
  buffer_ += separator == '{' ? "{}" : "}";
  // Excess depth does not fail the write: the text is still returned, and the caller has to ask
  // `too_deep`. The path and roles need no measuring, since an array of scalars is one level and
  // `variables_depth_` is at least 1.
  too_deep_ = refusal(path, std::max(variables_depth_, results_shape(step_results).depth));
  return std::string_view(buffer_);
}

}  // namespace vey
