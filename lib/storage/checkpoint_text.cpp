#include "storage/checkpoint_text.hpp"

#include <utility>

namespace vey {

std::expected<Checkpoint_text, std::string> Checkpoint_text::make(std::string workflow_id,
                                                                  const Types::json_pairs& variables) {
  const Json shape = Types::workflow_checkpoint_to_json(Types::workflow_checkpoint{.variables = variables});
  const Json* member = shape.find("variables");
  auto text = member ? member->write() : std::expected<std::string, std::string>(std::unexpected("no variables"));
  if (!text) return std::unexpected(text.error());
  return Checkpoint_text(std::move(workflow_id), std::move(*text));
}

std::expected<std::string_view, std::string> Checkpoint_text::write(
    const std::vector<std::int64_t>& path, std::span<const Json> step_results,
    const std::optional<std::vector<std::string>>& allowed_roles) {
  // The members in the order of the converter, the two large ones left out
  // of `shape` and written from their own texts.
  const Json shape = Types::workflow_checkpoint_to_json(
      Types::workflow_checkpoint{.workflow_id = workflow_id_, .step_path = path, .allowed_roles = allowed_roles});
  buffer_.clear();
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
  return std::string_view(buffer_);
}

}  // namespace vey
