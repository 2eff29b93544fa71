// The records of operations through which the engine and the runtime reach a
// model service and an embedding service. A provider fills one; callers hold
// it by value (copies share the provider's state through the closures).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/engine/tool_descriptor.hpp"
#include "core/types/chat.hpp"
#include "core/types/error.hpp"
#include "platform/json.hpp"

namespace vey::Engine {

using Types::tool_descriptor;

// What a provider accepts of prompt caching. `supports_ttl` is carried only.
struct cache_capabilities {
  bool supports_ttl = false;
  // The most prompt-cache breakpoints one request may carry; 0: none.
  std::int64_t max_breakpoints = 0;
  bool operator==(const cache_capabilities&) const = default;
};

// Receives each streamed piece in the order the provider delivers it, on the
// thread that called `stream`. It may throw (Stream_cancelled stops a
// streamed invocation); what a provider does with that is its own contract.
using chunk_callback = std::function<void(const Types::llm_response_chunk&)>;

// A model service. `complete`, `stream` and `close` are always set; the
// other operations are optional and an empty function means absent:
//   complete_structured  absent: structured output prompts with the schema
//                        and calls `complete`;
//   list_models          absent: "list_models not supported for this
//                        provider";
//   supports_native_tools absent: native tool calling;
//   context_window       absent (or not above 0): unknown window;
//   cache_capabilities   absent: cache_capabilities{} (no breakpoints).
// Failures are answered as error values, never thrown; cancellation
// (Cancelled) and a chunk callback's exception may pass through.
struct llm_service {
  std::function<Result<Types::llm_response>(const Types::model_config&,
                                            const std::vector<tool_descriptor>&,
                                            const Types::conversation&)>
      complete;
  std::function<Result<Types::stream_complete>(
      const Types::model_config&, const std::vector<tool_descriptor>&,
      const Types::conversation&, const Types::stream_config&, const chunk_callback&)>
      stream;
  std::function<void()> close;
  // The last argument is the JSON schema the answer must follow.
  std::function<Result<Types::llm_response>(const Types::model_config&,
                                            const std::vector<tool_descriptor>&,
                                            const Types::conversation&, const Json&)>
      complete_structured;
  std::function<Result<std::vector<std::string>>()> list_models;
  std::function<bool()> supports_native_tools;
  // Tokens.
  std::function<std::int64_t()> context_window;
  std::function<Engine::cache_capabilities()> cache_capabilities;
};

// An embedding service. `embed` answers one vector per text, in input
// order, or an error value; `close` releases the service. Both always set.
struct embed_service {
  std::function<Result<std::vector<std::vector<double>>>(const std::vector<std::string>&)> embed;
  std::function<void()> close;
};

}  // namespace vey::Engine
