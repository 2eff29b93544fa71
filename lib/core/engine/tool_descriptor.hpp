// How a tool is described to models. Light on purpose: providers include it
// to build requests.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/types/chat.hpp"
#include "platform/json.hpp"

namespace vey::Types {

// A tool as models see it. `name` is the registry's key. `input_schema` is a
// JSON Schema object, checked before each call and sent to providers;
// `output_schema`, when present, checks a successful result. `timeout`
// (seconds) and `concurrency_limit` are carried from the host's descriptor
// and enforced nowhere: the agent's own tool timeout bounds a call.
// `progress_callback` receives every progress text of a call of this tool,
// on the thread running the call. `cache_control` is the prompt-cache mark
// sent with the tool's definition. No JSON form.
struct tool_descriptor {
  std::string name;
  std::string description;
  Json input_schema;
  std::optional<Json> output_schema;
  std::optional<double> timeout;
  std::optional<std::int64_t> concurrency_limit;
  std::function<void(std::string_view)> progress_callback;  // empty: none
  std::optional<Types::cache_control> cache_control;
};

}  // namespace vey::Types
