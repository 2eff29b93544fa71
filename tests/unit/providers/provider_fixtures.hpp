// Small fixtures of the provider tests: a JSON parser, scripted line readers,
// a chunk recorder, a log capture and builders of conversations.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/llm_service.hpp"
#include "core/types/chat.hpp"
#include "core/types/error.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "providers/http_client.hpp"

namespace vey::test {

// A JSON text the test knows to be well formed.
inline Json parsed(std::string_view text) { return Json::parse(text).value(); }

// Hands out prepared lines, then the end of the body.
class Script_lines final : public Http_client::Line_reader {
 public:
  explicit Script_lines(std::vector<std::string> lines) : lines_(std::move(lines)) {}
  std::optional<std::string> next_line() override {
    if (taken_ == lines_.size()) return std::nullopt;
    return lines_[taken_++];
  }
  std::size_t taken() const { return taken_; }

 private:
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
};

// "event: <name>", "data: <data>", "" for each (name, data).
inline std::vector<std::string> sse(std::initializer_list<std::pair<std::string, std::string>> events) {
  std::vector<std::string> out;
  for (const auto& [name, data] : events) {
    if (!name.empty()) out.push_back("event: " + name);
    out.push_back("data: " + data);
    out.push_back("");
  }
  return out;
}

// One chunk per line, as its JSON form: readable when a comparison fails.
inline std::string chunks_text(const std::vector<Types::llm_response_chunk>& chunks) {
  std::string out;
  for (const auto& chunk : chunks) out += Types::llm_response_chunk_to_json(chunk).dump() + "\n";
  return out;
}

// Records every chunk passed to its callback.
struct Chunk_log {
  std::vector<Types::llm_response_chunk> chunks;
  Engine::chunk_callback callback() {
    return [this](const Types::llm_response_chunk& chunk) { chunks.push_back(chunk); };
  }
  std::string text() const { return chunks_text(chunks); }
};

// Collects the warnings logged while it lives.
class Log_capture {
 public:
  Log_capture() {
    Log::set_sink_for_tests([this](Log::Level, std::string_view message) {
      std::lock_guard lock(mutex_);
      messages_.emplace_back(message);
    });
  }
  ~Log_capture() { Log::set_sink_for_tests(nullptr); }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  bool has(std::string_view part) const {
    for (const auto& m : messages()) {
      if (m.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

template <class T>
std::string outcome_text(const Result<T>& result) {
  return result ? std::string("ok") : error_text(result.error());
}

inline Types::model_config model_named(std::string name) {
  Types::model_config out{};
  out.provider = Types::model_provider::Openai{};
  out.model_name = std::move(name);
  out.temperature = 0.7;
  return out;
}

inline Types::message text_message(Types::message_role role, std::string text) {
  Types::message out{};
  out.role = role;
  out.content_blocks.push_back(Types::content_block::Text_block{std::move(text), std::nullopt});
  return out;
}

inline Types::conversation conversation_of(std::vector<Types::message> messages) {
  return Types::conversation{std::move(messages), {}};
}

}  // namespace vey::test
