// A scripted model service for tests of the engine and the runtime: answers
// from prepared replies, records every call, can wait before answering,
// streams a fixed sequence of chunks, invents structured answers from a
// schema and computes embeddings that depend only on the text.
//
// Thread safety: a service and its histories may be used from several threads
// at once. Replies are handed out in order, one per call, whatever the threads
// (the reply counter and the histories are guarded by mutexes).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/engine/llm_service.hpp"
#include "core/engine/tool_descriptor.hpp"
#include "core/types/chat.hpp"
#include "core/types/error.hpp"
#include "platform/json.hpp"

namespace vey::Mock_provider {

// A text answer (finish reason Stop).
struct Text_reply {
  std::string text;
};
// A tool-call answer (finish reason Tool_calls), with an optional text.
struct Tool_calls_reply {
  std::optional<std::string> text;
  std::vector<Types::tool_call> calls;
};
// The call fails: complete and stream answer Internal with format_error(error).
struct Error_reply {
  Types::error_category error;
};
using mock_reply = std::variant<Text_reply, Tool_calls_reply, Error_reply>;

// Prompt 10, completion 20, total 30, the cache counts 0.
inline constexpr Types::usage_stats kDefaultUsage{10, 20, 30, 0, 0, 0};
inline constexpr std::string_view kDefaultModel = "mock-llm";
inline constexpr std::string_view kListedModel = "mock-model";
inline constexpr std::size_t kEmbeddingLength = 1536;

// Settings fixed at creation.
struct options {
  std::optional<double> delay;          // seconds to wait before every answer (when above 0)
  Types::usage_stats usage = kDefaultUsage;  // of every answer
  std::string model = std::string(kDefaultModel);  // of every answer
  std::optional<std::string> reasoning;  // added to the answers of complete and stream
  std::optional<Json> structured;        // complete_structured's answer (else synthesized)
};

// One call of complete, complete_structured or stream; `timestamp` is the wall
// clock (seconds since the epoch) after the delay.
struct recorded_call {
  Types::model_config model;
  std::vector<Types::tool_descriptor> tools;
  Types::conversation conversation;
  double timestamp = 0;
};

// What a service received. Lists are given most recent first.
class call_history {
 public:
  std::vector<recorded_call> complete_calls() const;  // complete and complete_structured
  std::vector<recorded_call> stream_calls() const;
  std::int64_t close_count() const { return close_count_.load(); }

  void add_complete_call(recorded_call call);
  void add_stream_call(recorded_call call);
  void add_close() { ++close_count_; }

  // The n-th most recent call of a kind (0: the latest); nothing when out of range.
  std::optional<recorded_call> nth_complete(std::int64_t n) const;
  std::optional<recorded_call> nth_stream(std::int64_t n) const;
  std::int64_t count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<recorded_call> complete_;  // guarded by mutex_; oldest first
  std::vector<recorded_call> stream_;    // guarded by mutex_; oldest first
  std::atomic<std::int64_t> close_count_{0};
};

// One call of an embedding service's embed.
struct embed_call {
  std::vector<std::string> texts;
  double timestamp = 0;
};

class embed_history {
 public:
  std::vector<embed_call> embed_calls() const;  // most recent first
  void add(embed_call call);
  std::optional<embed_call> nth(std::int64_t n) const;
  std::int64_t count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<embed_call> calls_;  // guarded by mutex_; oldest first
};

// A service answering from `replies`: none gives the text "mock" every time;
// one gives that reply every time; several are handed out in order, starting
// again after the last. Fills complete, stream, close, complete_structured and
// list_models (["mock-model"]). complete_structured answers `structured` or
// synthesize_from_schema(schema), written compactly, and leaves the replies
// alone. A chunk callback that throws a std::exception ends stream with
// Internal and its text; Cancelled, Stream_cancelled and other exceptions pass
// through. The delay is cancellable (Cancelled passes through).
std::pair<Engine::llm_service, std::shared_ptr<call_history>> create(std::vector<mock_reply> replies,
                                                                     options settings = {});

std::shared_ptr<call_history> create_history();
std::int64_t call_count(const call_history& history);
std::optional<recorded_call> last_complete_call(const call_history& history);
std::optional<recorded_call> last_stream_call(const call_history& history);
std::optional<recorded_call> nth_complete_call(const call_history& history, std::int64_t n);
std::optional<recorded_call> nth_stream_call(const call_history& history, std::int64_t n);

// An embedding service answering vector_for_input of each text, recording
// every call; it never fails and never waits.
std::pair<Engine::embed_service, std::shared_ptr<embed_history>> mock_embed_service();
std::shared_ptr<embed_history> create_embed_history();
std::int64_t embed_call_count(const embed_history& history);
std::optional<embed_call> last_embed_call(const embed_history& history);
std::optional<embed_call> nth_embed_call(const embed_history& history, std::int64_t n);

// "timeout", "rate_limited", "embedding_unsupported", or the carried message.
std::string format_error(const Types::error_category& error);
// The answer a reply gives (an Error_reply gives its error text instead).
std::expected<Types::llm_response, std::string> to_response(const mock_reply& reply, const options& settings);
// Chunks a stream passes for `response`: 1 per text, 1 per reasoning text,
// 2 per tool call, and 2 (usage and done).
std::int64_t count_chunks(const Types::llm_response& response);
// An object schema gives its properties, each with default_for_type of its
// "type" (nested objects stay {}); another "type" its default; no "type" {};
// a value that is not an object null.
Json synthesize_from_schema(const Json& schema);
// "string" "", "number" 0.0, "integer" 0, "boolean" false, "array" [],
// "object" {}, anything else null.
Json default_for_type(const Json& type);
// kEmbeddingLength numbers strictly between -1 and 1, the same for the same
// text in every run.
std::vector<double> vector_for_input(std::string_view text);

}  // namespace vey::Mock_provider
