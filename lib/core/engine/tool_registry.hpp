// The table from tool name to handler of a runtime or of one invocation.
// Every member may be called from any thread: the table is guarded by a
// mutex, and handlers are called only after it is released.
#pragma once

#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/engine/cancellation.hpp"
#include "core/engine/tool_descriptor.hpp"
#include "core/types/tools.hpp"
#include "platform/json.hpp"

namespace vey {

// Carries out one tool call: the input (normally an object) and the call's
// token, which the handler may consult to stop early. Failures are answered
// as Error results; whatever a handler throws is turned into one by the
// engine's tool execution.
using tool_handler = std::function<Types::handler_result(const Json& input, const Cancellation::token& token)>;

class Tool_registry {
 public:
  // Registry refusals, each carrying the tool name.
  #define VEY_CTORS_registry_error(C0, C, R, F) \
    C(Duplicate_tool, F(std::string, name))     \
    C(Tool_not_found, F(std::string, name))
  VEY_VARIANT(registry_error)
  #undef VEY_CTORS_registry_error

  Tool_registry() { handlers_.reserve(16); }
  Tool_registry(const Tool_registry&) = delete;
  Tool_registry& operator=(const Tool_registry&) = delete;

  // Stores `handler` under the descriptor's name (the descriptor itself is
  // not kept), or Duplicate_tool leaving the registry unchanged.
  std::expected<void, registry_error> register_(const Types::tool_descriptor& descriptor, tool_handler handler);
  // Stores `handler` under `name`, overwriting any handler there.
  void replace(const std::string& name, tool_handler handler);
  // Removes the entry, or Tool_not_found leaving the registry unchanged.
  std::expected<void, registry_error> unregister(const std::string& name);
  // A copy of the handler registered under `name` (compared byte by byte),
  // or nullopt.
  std::optional<tool_handler> resolve(std::string_view name) const;
  // Every registered name, sorted by bytes (upper case before lower case).
  std::vector<std::string> names() const;

  // Stores every entry of `source` into `target`, overwriting entries of the
  // same name; `target`'s other entries stay. Takes one lock at a time.
  static void copy_all(const Tool_registry& source, Tool_registry& target);

  // The first descriptor of `tools` whose name equals `name`, or nullopt.
  static std::optional<Types::tool_descriptor> find_descriptor(const std::vector<Types::tool_descriptor>& tools,
                                                               std::string_view name);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex m_;
  std::unordered_map<std::string, tool_handler, Hash, std::equal_to<>> handlers_;  // guarded by m_
};

}  // namespace vey
