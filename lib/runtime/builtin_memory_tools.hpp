// The memory tools: "recall_memory" and "remember_memory" over the memory
// service, "search_history" over the stored conversations. Their memories
// are scoped to the session id of the invoke context bound to the running
// thread; called outside an invocation, a handler fails with that context's
// error. Handlers may run on any thread; they hold nothing between calls.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/engine/tool_descriptor.hpp"
#include "core/engine/tool_registry.hpp"
#include "memory/memory_json_service.hpp"
#include "storage/persistence_service.hpp"

namespace vey::Builtin_tools {

// The descriptors of the three tools (timeout 10 seconds each), in the order
// recall_memory, remember_memory, search_history. No agent gets them by
// itself: a host lists them in an agent's tools.
const std::vector<Types::tool_descriptor>& memory_tool_descriptors();

// ("recall_memory", over `memory`), ("remember_memory", over `memory`),
// ("search_history", over `persistence`); none without a memory service.
std::vector<std::pair<std::string, tool_handler>> build_memory_tools(const std::optional<memory_json_service>& memory,
                                                                    const persistence_service& persistence);

}  // namespace vey::Builtin_tools
