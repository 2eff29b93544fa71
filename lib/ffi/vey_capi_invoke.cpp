// Invocation, generation, structured invocation and the two kinds of
// streamed invocation.
#include <atomic>
#include <functional>
#include <utility>
#include <vector>

#include "core/engine/stream_stop.hpp"
#include "runtime/runtime.hpp"
#include "ffi/guard.hpp"
#include "ffi/vey_capi.hpp"
#include "ffi/vey_capi_handlers.hpp"
#include "ffi/vey_capi_reply.hpp"
#include "ffi/vey_capi_stream.hpp"
#include "providers/http_client.hpp"

namespace vey::Vey_capi {

namespace {

// f(runtime) on the worker, its failure made the error reply of its printed
// text. Absent for an unknown runtime or when the worker gave no reply.
template <class F>
std::optional<std::string> on_runtime(int runtime_id, F f) {
  if (!get_state(runtime_id)) return std::nullopt;
  return dispatch(runtime_id, [f = std::move(f)](worker& w) mutable {
    auto reply = capture([&] { return f(w.runtime()); });
    return reply ? std::move(*reply) : error_json(reply.error());
  });
}

// The chunks of a run as the reply lists them: [{"chunk": <text>}, ...] in
// arrival order, built as they come. Their bytes count against the limit of
// a whole response body, so that an endless stream cannot grow the process
// without bound.
class Chunk_record {
 public:
  // Whether `text` can be added without taking the record over the limit.
  bool fits(const std::string& text) const { return value_.size() + text.size() + kEntry <= Http_client::kMaxBody; }
  void add(const std::string& text) {
    value_ += value_.empty() ? R"([{"chunk":)" : R"(,{"chunk":)";
    value_ += text;
    value_ += '}';
  }
  std::string value() const { return value_.empty() ? "[]" : value_ + "]"; }

 private:
  static constexpr std::size_t kEntry = 12;  // ,{"chunk":} and the closing ]
  std::string value_;
};

struct stream_outcome {
  std::string reply;
  bool failed = false;  // the run failed unexpectedly (not an error answer)
};

std::string cancelled_reply(const Chunk_record& chunks) {
  return R"({"status": "cancelled", "chunks": )" + chunks.value() + "}";
}

// Runs the agent with a chunk callback that stops the run once
// `stop_requested` says so (and from then on, through the runtime's
// stream-cancel flag), and otherwise hands each chunk to `deliver` before
// recording it. Chunks beyond the record's limit end the run with the error
// of a body over the limit. When the worker's item stop is asked (a shutdown
// whose drain time is up), the run is cancelled and answers as a stopped one.
stream_outcome run_streamed(worker& w, const std::string& agent_id, const std::string& input,
                            const std::function<bool()>& stop_requested,
                            const std::function<void(const std::string&)>& deliver) {
  Runtime::t& rt = w.runtime();
  const std::shared_ptr<std::atomic<bool>> flag = rt.cancel_stream_requested;
  flag->store(false);
  Chunk_record chunks;
  bool too_large = false;
  Runtime::invoke_options options;
  const std::stop_token item_stop = w.item_stop();
  options.stop = item_stop;
  options.on_chunk = [&](const Types::llm_response_chunk& chunk) {
    if (flag->load() || stop_requested()) {
      flag->store(true);
      throw Stream_cancelled();
    }
    std::string text = Types::llm_response_chunk_to_json(chunk).dump();
    if (!chunks.fits(text)) {
      too_large = true;
      throw Stream_cancelled();
    }
    (void)capture([&] { deliver(text); });
    chunks.add(text);
  };
  // The stop reaches the providers' stream readers too: it ends a stream
  // that brings no chunk at its next line.
  auto requested = [&] { return flag->load() || stop_requested(); };
  try {
    auto reply = capture([&] {
      auto result = Stream_stop::with_request(
          requested, [&] { return Runtime::invoke(rt, agent_id, input, std::move(options)); });
      if (!result) return error_json("Invoke_stream failed: " + error_json_text(result.error().error));
      return ok_reply({{"content", Types::llm_response_to_json(result->response).dump()},
                       {"chunks", chunks.value()}});
    });
    if (!reply) return {error_json(reply.error()), true};
    return {std::move(*reply), false};
  } catch (const Stream_cancelled&) {
    flag->store(false);
    if (too_large) {
      Types::error_category over = Types::error_category::Invalid_input{Http_client::body_too_large_message()};
      return {error_json("Invoke_stream failed: " + error_json_text(over)), false};
    }
    return {cancelled_reply(chunks), false};
  } catch (const Cancelled&) {
    if (!item_stop.stop_requested()) throw;
    flag->store(false);
    return {cancelled_reply(chunks), false};
  }
}

}  // namespace

std::optional<std::string> do_invoke(int runtime_id, const std::string& agent_id, const std::string& input,
                                     std::optional<bool> persist_conversation, std::optional<bool> keep_conversation) {
  return on_runtime(runtime_id, [&](Runtime::t& rt) {
    Runtime::invoke_options options;
    if (persist_conversation) options.save_conversation = *persist_conversation;
    if (keep_conversation) options.keep_conversation = *keep_conversation;
    auto result = Runtime::invoke(rt, agent_id, input, std::move(options));
    if (!result) return error_json("Invoke failed: " + error_json_text(result.error().error));
    return ok_reply({{"content", Types::llm_response_to_json(result->response).dump()}});
  });
}

std::optional<std::string> do_invoke_generate(int runtime_id, const std::string& agent_id, const std::string& input,
                                              std::optional<bool> persist_conversation,
                                              std::optional<bool> keep_conversation) {
  return on_runtime(runtime_id, [&](Runtime::t& rt) {
    Runtime::generate_options options;
    if (persist_conversation) options.save_conversation = *persist_conversation;
    if (keep_conversation) options.keep_conversation = *keep_conversation;
    auto result = Runtime::invoke_generate(rt, agent_id, input, std::move(options));
    if (!result) return error_json("Generate failed: " + error_json_text(result.error().error));
    return ok_reply({{"result", Types::generate_result_to_json(*result).dump()}});
  });
}

std::optional<std::string> do_invoke_structured(int runtime_id, const std::string& agent_id,
                                                const std::string& input, const std::string& schema) {
  return on_runtime(runtime_id, [&](Runtime::t& rt) {
    auto parsed_schema = Json::parse(schema);
    if (!parsed_schema) return error_json(parsed_schema.error());
    auto result = Runtime::invoke_structured(rt, agent_id, input, *parsed_schema);
    if (!result) return error_json("Invoke_structured failed: " + error_json_text(result.error().error));
    return ok_reply({{"value", result->value.dump()},
                     {"raw", Types::llm_response_to_json(result->response).dump()},
                     {"attempts", std::to_string(result->attempts)}});
  });
}

std::string do_invoke_stream(int runtime_id, const std::string& agent_id, const std::string& input) {
  if (!get_state(runtime_id)) return error_json("Invalid runtime handle");
  auto reply = dispatch(runtime_id, [&](worker& w) {
    return run_streamed(
               w, agent_id, input, [] { return stream_cancel_requested(); },
               [](const std::string& text) { dispatch_chunk_to_c(text); })
        .reply;
  });
  return reply ? std::move(*reply) : std::string(no_response_reply);
}

void do_invoke_stream_start(vey_stream* handle, int runtime_id, const std::string& agent_id,
                            const std::string& input) {
  if (!get_state(runtime_id)) {
    stream_finish_to_c(handle, error_json("Invalid runtime handle"), true);
    return;
  }
  // When the run cannot be queued, its share of the handle finishes it; a
  // shutdown that drops it unrun finishes it as stopped.
  dispatch_async(
      runtime_id,
      [run = stream_run(handle), agent_id, input](worker& w) {
        vey_stream* h = run.handle();
        auto outcome = run_streamed(
            w, agent_id, input, [h] { return stream_cancel_state(h) == STREAM_CANCELLING; },
            [h](const std::string& text) { dispatch_chunk_to_c_with_handle(h, text); });
        stream_finish_to_c(h, outcome.reply, outcome.failed);
      },
      [dropped = stream_run(handle)] { stream_finish_to_c(dropped.handle(), cancelled_reply({}), false); });
}

}  // namespace vey::Vey_capi
