// A model service for the structured-output and generation tests: answers
// from a script, one reply per request, and records every request.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/llm_service.hpp"
#include "core/types/message.hpp"

namespace vey::fake {

inline Types::llm_response reply(std::optional<std::string> text,
                                 Types::finish_reason finish = Types::finish_reason::Stop,
                                 std::int64_t total_tokens = 0) {
  Types::llm_response r;
  r.text = std::move(text);
  r.finish_reason = finish;
  r.usage.total_tokens = total_tokens;
  r.model = "scripted";
  return r;
}

struct Request {
  std::string operation;  // "complete", "stream" or "complete_structured"
  Types::model_config model;
  std::size_t tools = 0;
  Types::conversation conversation;
  std::optional<Json> schema;
};

class Scripted_service {
 public:
  // Replies in order; a request after the last answers Internal "script
  // exhausted". `structured`: the service has complete_structured.
  explicit Scripted_service(std::vector<Result<Types::llm_response>> replies, bool structured = false)
      : replies_(replies.begin(), replies.end()), structured_(structured) {}

  // Runs before each request is answered (to let time pass, for instance).
  std::function<void()> before_reply;

  const std::vector<Request>& requests() const { return requests_; }

  // The text of the first message of request i.
  std::string first_text(std::size_t i) const {
    return Message::text_of_message(requests_.at(i).conversation.messages.at(0));
  }

  Engine::llm_service service() {
    Engine::llm_service s;
    s.complete = [this](const Types::model_config& m, const std::vector<Types::tool_descriptor>& tools,
                        const Types::conversation& c) { return next({"complete", m, tools.size(), c, {}}); };
    // Streams the reply as its reasoning, then its text, then its usage and
    // finish reason.
    s.stream = [this](const Types::model_config& m, const std::vector<Types::tool_descriptor>& tools,
                      const Types::conversation& c, const Types::stream_config&,
                      const Engine::chunk_callback& on_chunk) -> Result<Types::stream_complete> {
      auto r = next({"stream", m, tools.size(), c, {}});
      if (!r) return std::unexpected(r.error());
      using Chunk = Types::llm_response_chunk;
      if (r->reasoning_content) on_chunk(Chunk::Reasoning_delta{*r->reasoning_content});
      if (r->text) on_chunk(Chunk::Text_delta{*r->text});
      on_chunk(Chunk::Usage_update{r->usage});
      on_chunk(Chunk::Done{r->finish_reason});
      return Types::stream_complete{r->usage, r->finish_reason, 4};
    };
    s.close = [] {};
    if (structured_) {
      s.complete_structured = [this](const Types::model_config& m, const std::vector<Types::tool_descriptor>& tools,
                                     const Types::conversation& c, const Json& schema) {
        return next({"complete_structured", m, tools.size(), c, schema});
      };
    }
    return s;
  }

 private:
  Result<Types::llm_response> next(Request r) {
    requests_.push_back(std::move(r));
    if (before_reply) before_reply();
    if (replies_.empty()) return std::unexpected(Types::error_category::Internal{"script exhausted"});
    auto out = std::move(replies_.front());
    replies_.pop_front();
    return out;
  }

  std::deque<Result<Types::llm_response>> replies_;
  bool structured_;
  std::vector<Request> requests_;
};

}  // namespace vey::fake
