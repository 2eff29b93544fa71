/*
 * Expands the json_form macros for the chat types and checks that a model answer holds something
 * to act on.
 */
#include "core/types/chat.hpp"

#include "core/types/json_form.hpp"

namespace vey::Types {

// The _SET macros serve the types the header declares with VEY_FORM_LINK instead of
// VEY_CONVERTERS.
VEY_JSON_NAMES(cache_ttl)
VEY_JSON_NAMES_SET(cache_control_type)
VEY_JSON_RECORD(cache_control)
VEY_JSON_VARIANT(image_source)
VEY_JSON_VARIANT(content_block)
VEY_JSON_NAMES(message_role)
VEY_JSON_RECORD(tool_call)
VEY_JSON_RECORD(message)
VEY_JSON_RECORD(conversation)

VEY_JSON_NAMES(finish_reason)
VEY_JSON_RECORD(usage_stats)
VEY_JSON_RECORD(llm_response)
VEY_JSON_VARIANT(llm_response_chunk)
VEY_JSON_RECORD(stream_config)
VEY_JSON_RECORD(stream_complete)

VEY_JSON_VARIANT_SET(model_provider)
VEY_JSON_RECORD(model_config)
VEY_JSON_RECORD(generate_result)
VEY_JSON_RECORD(approval_pending_info)

std::expected<void, std::string> llm_response_validate(const llm_response& response) {
  if (response.text) return {};
  if (response.tool_calls && !response.tool_calls->empty()) return {};
  // Reached only without a text or a tool call; an empty tool_calls list also gets here. Presence
  // alone counts, so even an empty reasoning text gives this error.
  if (response.reasoning_content) {
    return std::unexpected(std::string(
        "reasoning_only_response: model produced reasoning but no actionable output "
        "(consider increasing max_tokens)"));
  }
  return std::unexpected(std::string("llm_response must have text or tool_calls"));
}

}  // namespace vey::Types
