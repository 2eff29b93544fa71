// Registration of tools and agents, and the tool handler that calls the host.
#include <fmt/format.h>

#include "core/engine/host_callback_lock.hpp"
#include "runtime/runtime.hpp"
#include "ffi/guard.hpp"
#include "ffi/vey_capi.hpp"
#include "ffi/vey_capi_handlers.hpp"
#include "ffi/vey_capi_parse.hpp"
#include "ffi/vey_capi_reply.hpp"
#include "ffi/vey_capi_surface.hpp"
#include "platform/log.hpp"

namespace vey::Vey_capi {

using H = Types::handler_result;

namespace {

// Puts tools and agents into a runtime and answers integer codes: 0 for success, a negative number
// for failure. Each entry point first checks that the runtime id is known, then does its work in a
// dispatched item, where the worker's runtime can be used. The two tool registrations share
// register_tool_with and differ in the factory that makes the handler: one handler echoes its
// input after a warning, the other sends it to the host and reads the answer as JSON.
tool_handler noop_handler(std::string name) {
  return [name = std::move(name)](const Json& input, const Cancellation::token&) -> H {
    Log::warn(fmt::format("FFI tool '{}': no-op handler invoked (Python callback not yet supported)", name));
    return H::Success{input};
  };
}

H internal_error(std::string category_text, std::string message) {
  return H::Error{.category = Types::error_category::Internal{std::move(category_text)},
                  .message = std::move(message),
                  .retryable = false,
                  .metadata = {}};
}

// Answers -3 for an empty name, -2 for a schema that is not a JSON object, -4 when the runtime
// refuses the tool and -1 for the rest. The name is checked first, so an empty name with a broken
// schema gives -3.
int register_tool_with(int runtime_id, const std::string& name, const std::string& description,
                       const std::string& schema_text, std::function<tool_handler(Runtime::t&)> make_handler) {
  if (!get_state(runtime_id)) return -1;
  auto code = dispatch(runtime_id, [&](worker& w) {
    if (name.empty()) return -3;
    auto schema = Json::parse(schema_text);
    if (!schema || !schema->is_object()) return -2;
    auto registered = capture([&] {
      Runtime::t& rt = w.runtime();
      return Runtime::register_tool(rt, name, description, std::move(*schema), make_handler(rt)).has_value();
    });
    // Two levels of result: no value means that making the handler or registering threw, a value
    // of false that the runtime refused.
    if (!registered) return -1;
    return *registered ? 0 : -4;
  });
  return code.value_or(-1);
}

}  // namespace

// The handler keeps just the number, which is handed to the host at each call. Any JSON value is a
// success, so the reply "null" gives a null result, while "oops" gives the invalid JSON error.
tool_handler host_tool_handler(int handler_id) {
  return [handler_id](const Json& input, const Cancellation::token&) -> H {
    auto request = input.write();
    if (!request) return internal_error(request.error(), "Tool input cannot be sent to the Python handler");
    std::string reply = invoke_python_handler(handler_id, *request);
    // Tested before parsing, so that an empty reply gets an error naming the handler rather than
    // the one for invalid JSON.
    if (reply.empty())
      return internal_error("python handler returned empty",
                            fmt::format("Python handler {} returned empty", handler_id));
    auto value = Json::parse(reply);
    if (!value) return internal_error("invalid JSON from Python handler", "Python handler returned invalid JSON");
    return H::Success{std::move(*value)};
  };
}

int do_register_tool(int runtime_id, const std::string& name, const std::string& description,
                     const std::string& schema) {
  return register_tool_with(runtime_id, name, description, schema,
                            [&](Runtime::t&) { return noop_handler(name); });
}

int do_register_tool_with_handler(int runtime_id, const std::string& name, const std::string& description,
                                  const std::string& schema, int handler_id) {
  // The host sees its handlers one at a time, as on one thread.
  return register_tool_with(runtime_id, name, description, schema, [&](Runtime::t& rt) {
    // The lock belongs to the runtime, which is why the factory is given the runtime and runs
    // inside the dispatched item.
    return Host_callback_lock::guard(rt.host_lock, host_tool_handler(handler_id));
  });
}

int do_register_agent(int runtime_id, const std::string& agent_json) {
  if (!get_state(runtime_id)) return -1;
  auto code = dispatch(runtime_id, [&](worker& w) {
    auto json = parse_request(agent_json, "do_register_agent");
    if (!json) return -1;
    auto config = parse_agent_config(*json);
    // Every failure here answers -1; the trace line is what tells a rejected descriptor from a
    // refusal by the runtime.
    if (!config) {
      fd_log("[do_register_agent] EXCEPTION: " + config.error());
      return -1;
    }
    return Runtime::register_agent(w.runtime(), std::move(*config)) ? 0 : -1;
  });
  return code.value_or(-1);
}

}  // namespace vey::Vey_capi
