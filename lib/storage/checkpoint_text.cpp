#include "storage/checkpoint_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "storage/sqlite_persistence_steps.hpp"

namespace vey {

static_assert(Checkpoint_text::kMaxDepth == Json::kMaxDepth + Storage_steps::kStoredWrapping);

namespace {

// How deep `value` nests arrays and objects (0 for a scalar, 1 for []), as
// the JSON reader counts them; walked with an explicit stack.
int nesting(const Json& value) {
  struct Frame {
    const Json* container;
    std::size_t next;
  };
  std::vector<Frame> frames;
  int deepest = 0;
  const auto enter = [&](const Json& v) {
    if (!v.is_array() && !v.is_object()) return;
    frames.push_back({&v, 0});
    deepest = std::max(deepest, static_cast<int>(frames.size()));
  };
  enter(value);
  while (!frames.empty()) {
    Frame& f = frames.back();
    if (f.next == f.container->size()) {
      frames.pop_back();
      continue;
    }
    const std::size_t i = f.next++;
    enter(f.container->is_array() ? f.container->as_array()[i] : f.container->as_object()[i].second);  // f may dangle
  }
  return deepest;
}

// The levels of the members inside the checkpoint's object: the variables
// [["name", value], ...], the step results [value, ...]; the step path and
// the roles are arrays of scalars.
int variables_depth(const Types::json_pairs& variables) {
  int deepest = 1;
  for (const auto& [name, value] : variables) deepest = std::max(deepest, 2 + nesting(value));
  return deepest;
}

int results_depth(std::span<const Json> results) {
  int deepest = 1;
  for (const Json& value : results) deepest = std::max(deepest, 1 + nesting(value));
  return deepest;
}

std::optional<Types::error_category> refusal(const std::vector<std::int64_t>& path, int members_depth) {
  const int depth = 1 + members_depth;
  if (depth <= Checkpoint_text::kMaxDepth) return std::nullopt;
  return Types::error_category::Invalid_input{
      fmt::format("Workflow checkpoint at step_path [{}] would nest {} levels of arrays and objects, past the limit "
                  "of {} that a stored checkpoint may hold",
                  fmt::join(path, "."), depth, Checkpoint_text::kMaxDepth)};
}

}  // namespace

std::optional<Types::error_category> Checkpoint_text::too_deep(const Types::workflow_checkpoint& checkpoint) {
  return refusal(checkpoint.step_path,
                 std::max(variables_depth(checkpoint.variables), results_depth(checkpoint.step_results)));
}

std::expected<Checkpoint_text, std::string> Checkpoint_text::make(std::string workflow_id,
                                                                  const Types::json_pairs& variables) {
  const Json shape = Types::workflow_checkpoint_to_json(Types::workflow_checkpoint{.variables = variables});
  const Json* member = shape.find("variables");
  auto text = member ? member->write() : std::expected<std::string, std::string>(std::unexpected("no variables"));
  if (!text) return std::unexpected(text.error());
  return Checkpoint_text(std::move(workflow_id), std::move(*text), variables_depth(variables));
}

std::expected<std::string_view, std::string> Checkpoint_text::write(
    const std::vector<std::int64_t>& path, std::span<const Json> step_results,
    const std::optional<std::vector<std::string>>& allowed_roles) {
  // The members in the order of the converter, the two large ones left out
  // of `shape` and written from their own texts.
  const Json shape = Types::workflow_checkpoint_to_json(
      Types::workflow_checkpoint{.workflow_id = workflow_id_, .step_path = path, .allowed_roles = allowed_roles});
  buffer_.clear();
  too_deep_.reset();
  char separator = '{';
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
  buffer_ += separator == '{' ? "{}" : "}";
  too_deep_ = refusal(path, std::max(variables_depth_, results_depth(step_results)));
  return std::string_view(buffer_);
}

}  // namespace vey
