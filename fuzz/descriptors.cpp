// The host's agent, tool and skill descriptors and the parts they hold.
#include "ffi/vey_capi_parse.hpp"
#include "fuzz/fuzz_input.hpp"

// Hands the same JSON value to all eight parsers whatever its shape, so each also meets documents
// meant for the others. Results are dropped: a parser may refuse the input but must not crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vey;
  auto json = Fuzz::json_of(Fuzz::text_of(data, size));
  if (!json) return 0;
  (void)Vey_capi::parse_agent_config(*json);
  (void)Vey_capi::parse_tool_descriptor(*json);
  (void)Vey_capi::parse_skill_descriptor(*json);
  (void)Vey_capi::parse_model_config(*json);
  (void)Vey_capi::parse_system_prompt_template(*json);
  (void)Vey_capi::parse_resource_quota(*json);
  (void)Vey_capi::parse_context_strategy(*json);
  (void)Vey_capi::parse_cache_strategy(*json);
  return 0;
}
