// The model call with or without streaming, and the classification of model
// errors.
#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "core/engine/engine.hpp"
#include "platform/text.hpp"

namespace vey::Engine {

namespace {

// Folds the pieces of one streamed answer. Private to one call.
class Stream_fold {
 public:
  Stream_fold() {
    text_.reserve(256);
    reasoning_.reserve(256);
    calls_.reserve(4);
  }

  void fold(const Types::llm_response_chunk& chunk) {
    using C = Types::llm_response_chunk;
    if (auto* t = std::get_if<C::Text_delta>(&chunk)) {
      text_ += t->text;
    } else if (auto* r = std::get_if<C::Reasoning_delta>(&chunk)) {
      reasoning_ += r->text;
    } else if (auto* s = std::get_if<C::Tool_call_start>(&chunk)) {
      start(*s);
    } else if (auto* d = std::get_if<C::Tool_call_delta>(&chunk)) {
      delta(*d);
    }
    // Usage and finish reason come from the stream's summary.
  }

  Types::llm_response response(const Types::stream_complete& summary, const std::string& model) && {
    Types::llm_response r;
    if (!text_.empty()) r.text = std::move(text_);
    if (!reasoning_.empty()) r.reasoning_content = std::move(reasoning_);
    if (!order_.empty()) {
      std::vector<Types::tool_call> calls;
      calls.reserve(order_.size());
      for (const auto& id : order_) {
        auto& call = calls_.at(id);
        calls.push_back({id, std::move(call.name), arguments_of(call.arguments)});
      }
      r.tool_calls = std::move(calls);
    }
    r.finish_reason = summary.finish_reason;
    r.usage = summary.final_usage;
    r.model = model;
    return r;
  }

 private:
  struct Open_call {
    std::string name;
    std::string arguments;
  };

  // A repeated start keeps the call's place but restarts its name and
  // arguments.
  void start(const Types::llm_response_chunk::Tool_call_start& s) {
    auto [it, fresh] = calls_.try_emplace(s.tool_call_id);
    if (fresh) order_.push_back(s.tool_call_id);
    it->second.name = s.name;
    it->second.arguments.clear();
    it->second.arguments.reserve(64);
  }

  // A delta without a known id lands in the one open call, if there is
  // exactly one; otherwise it is dropped.
  void delta(const Types::llm_response_chunk::Tool_call_delta& d) {
    auto it = calls_.find(d.tool_call_id);
    if (it == calls_.end() && calls_.size() == 1) it = calls_.begin();
    if (it != calls_.end()) it->second.arguments += d.args_json;
  }

  // An empty argument text is a call without arguments, as the unstreamed
  // answer reads it; text that is no JSON becomes null for the tool's input
  // check to report.
  static Json arguments_of(const std::string& text) {
    if (text.empty()) return Json::object();
    auto parsed = Json::parse(text);
    return parsed ? std::move(*parsed) : Json();
  }

  std::string text_;
  std::string reasoning_;
  std::unordered_map<std::string, Open_call> calls_;
  std::vector<std::string> order_;  // ids by first start
};

// The message the overflow test reads; the constants and Permission_denied
// carry none that counts.
std::string_view classified_message(const Types::error_category& e) {
  using E = Types::error_category;
  if (auto* x = std::get_if<E::Invalid_input>(&e)) return x->message;
  if (auto* x = std::get_if<E::External_failure>(&e)) return x->message;
  if (auto* x = std::get_if<E::Internal>(&e)) return x->message;
  return {};
}

constexpr std::array<std::string_view, 6> kOverflowPhrases = {
    "context length", "context window", "maximum context", "too many tokens", "token limit", "context_length_exceeded",
};

}  // namespace

Types::stream_config default_stream_config() {
  return Types::stream_config{.chunk_timeout = 30.0, .total_timeout = std::nullopt, .buffer_size = 4096};
}

Result<Types::llm_response> run_llm_with_optional_streaming(const llm_service& service,
                                                            const Types::model_config& model,
                                                            const std::vector<tool_descriptor>& tools,
                                                            const Types::conversation& conversation,
                                                            const chunk_callback& on_chunk) {
  if (!on_chunk) return service.complete(model, tools, conversation);
  Stream_fold fold;
  auto summary = service.stream(model, tools, conversation, default_stream_config(),
                                [&](const Types::llm_response_chunk& chunk) {
                                  on_chunk(chunk);
                                  fold.fold(chunk);
                                });
  if (!summary) return std::unexpected(std::move(summary.error()));
  return std::move(fold).response(*summary, model.model_name);
}

engine_error_class classify_engine_error(const Types::error_category& error) {
  const std::string message = Text::lower_ascii(classified_message(error));
  const bool overflow = std::any_of(kOverflowPhrases.begin(), kOverflowPhrases.end(),
                                    [&](std::string_view p) { return message.find(p) != std::string::npos; });
  if (overflow) return engine_error_class::Context_length_exceeded{};
  return engine_error_class::Other{error};
}

std::string error_category_to_string(const Types::error_category& error) { return error_text(error); }

}  // namespace vey::Engine
