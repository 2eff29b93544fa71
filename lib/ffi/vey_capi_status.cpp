// Observation, steering and embedding handlers.
#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "core/types/version.hpp"
#include "ffi/guard.hpp"
#include "ffi/vey_capi.hpp"
#include "ffi/vey_capi_handlers.hpp"

namespace vey::Vey_capi {

namespace {

// "Never_called", "Success", or "Error.<constructor>" (the message left out).
std::string status_text(const Types::llm_call_status& status) {
  return std::visit(
      [](const auto& s) -> std::string {
        using S = std::decay_t<decltype(s)>;
        // The last branch reads s.error, and if constexpr instantiates it just for alternatives
        // other than these two, which need no such member.
        if constexpr (std::is_same_v<S, Types::llm_call_status::Never_called>)
          return "Never_called";
        else if constexpr (std::is_same_v<S, Types::llm_call_status::Success>)
          return "Success";
        else
          return "Error." + Types::error_category_to_json(s.error).as_array().front().as_string();
      },
      status);
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

// Queues `message` with `queue` on the worker: 0, -1 for an unknown runtime.
int queue_message(int runtime_id, const std::string& message, void (*queue)(Runtime::t&, std::string)) {
  // Checked first because the reply of dispatch is discarded below, so an unknown runtime would
  // otherwise look the same as a queued message.
  if (!get_state(runtime_id)) return -1;
  (void)dispatch(runtime_id, [&](worker& w) { queue(w.runtime(), message); });
  // 0 tells that the runtime is in the table; it does not tell that its worker ran the item.
  return 0;
}

// The texts of an embedding request.
std::vector<std::string> texts_of(const Json& json) {
  // A bare string counts as a list of one text.
  if (json.is_string()) return {json.as_string()};
  std::vector<std::string> texts;
  // A non-string element becomes an empty text and keeps its place, so later texts keep their
  // index: ["a", 3, "b"] gives "a", "", "b".
  if (json.is_array())
    for (const Json& element : json.as_array()) texts.push_back(element.is_string() ? element.as_string() : "");
  // Still empty here when the JSON is neither a string nor an array, such as an object or a
  // number.
  return texts;
}

std::string vectors_json(const std::vector<std::vector<double>>& vectors) {
  Json out = Json::array();
  for (const auto& vector : vectors) {
    Json numbers = Json::array();
    for (double x : vector) numbers.push_back(Json(x));
    out.push_back(std::move(numbers));
  }
  return out.dump();
}

}  // namespace

std::string do_version() { return std::string(Version::version); }

// Draws from the counter that also numbers runtimes, so a subscription shares no id with a runtime
// of this process.
int do_event_subscribe(int /*runtime_id*/) { return next_id(); }

std::string workflow_status_reply(const std::string& run_id) {
  return R"({"run_id":")" + json_escape(run_id) + R"(","status":"unknown"})";
}

// Answered on the calling thread without going through the worker; a known runtime gets the status
// "unknown" whatever the run id is.
std::string do_workflow_status(int runtime_id, const std::string& run_id) {
  if (!get_state(runtime_id)) return error_json("Invalid runtime handle");
  return workflow_status_reply(run_id);
}

// Absent when the worker gave no reply; an unknown runtime gets an error text instead, so a caller
// can tell the two apart.
std::optional<std::string> do_health(int runtime_id) {
  if (!get_state(runtime_id)) return error_json("Invalid runtime handle");
  return dispatch(runtime_id, [](worker& w) {
    auto health = Runtime::health(w.runtime());
    // Unquoted in the reply, so the field is a JSON number or null: 12.5 is written as 12.500000.
    std::string at = health.last_llm_call_at ? fmt::format("{:.6f}", *health.last_llm_call_at) : "null";
    // Doubled braces are literal braces to fmt. A worker without a database reports persistence_ok
    // as false even when the runtime's own flag is true.
    return fmt::format(R"({{"status": "ok", "runtime_alive": {}, "persistence_ok": {}, )"
                       R"("last_llm_call_at": {}, "last_llm_call_status": "{}"}})",
                       bool_text(health.runtime_alive), bool_text(health.persistence_ok && !w.without_database()), at,
                       status_text(health.last_llm_call_status));
  });
}

std::optional<std::string> do_metrics(int runtime_id) {
  if (!get_state(runtime_id)) return error_json("Invalid runtime handle");
  return dispatch(runtime_id, [](worker& w) {
    std::string pairs;
    for (const auto& [name, value] : Runtime::metrics_snapshot(w.runtime())) {
      // No separator goes before the first pair; with no metrics at all the reply holds an empty
      // object.
      if (!pairs.empty()) pairs += ", ";
      pairs += fmt::format(R"("{}": {})", name, value);
    }
    return R"({"status": "ok", "metrics": {)" + pairs + "}}";
  });
}

int do_steer(int runtime_id, const std::string& message) {
  return queue_message(runtime_id, message, &Runtime::steer);
}

int do_follow_up(int runtime_id, const std::string& message) {
  return queue_message(runtime_id, message, &Runtime::follow_up);
}

std::string do_embed(int runtime_id, const std::string& texts_json) {
  if (!get_state(runtime_id)) return R"({"error":"runtime handle not found"})";
  auto reply = dispatch(runtime_id, [&](worker& w) {
    // Exceptions are caught inside the item, so the host gets their text. If one reached
    // work_loop, the item would be abandoned and the host would see just the no-response reply.
    auto embedded = capture([&] {
      auto json = Json::parse(texts_json);
      // Unparsable input shares the "exception: " prefix with raised exceptions, while a failure
      // answered by Runtime::embed gets "embed failed: ".
      if (!json) return R"({"error":"exception: )" + json_escape(json.error()) + "\"}";
      auto vectors = Runtime::embed(w.runtime(), texts_of(*json));
      if (!vectors)
        return R"({"error":"embed failed: )" + json_escape(Runtime::string_of_error_category(vectors.error())) + "\"}";
      return vectors_json(*vectors);
    });
    return embedded ? std::move(*embedded) : R"({"error":"exception: )" + json_escape(embedded.error()) + "\"}";
  });
  return reply ? std::move(*reply) : std::string(no_response_reply);
}

}  // namespace vey::Vey_capi
