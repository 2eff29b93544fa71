// Test helpers for the agent loop: a scripted model service, agents and
// tools, an event recorder and a run inside a scope of its own.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/agent_loop.hpp"
#include "core/engine/engine.hpp"
#include "core/types/message.hpp"
#include "platform/fiber.hpp"
#include "platform/log.hpp"

namespace vey::test {

using Types::error_category;
using Types::finish_reason;
using H = Types::handler_result;

inline Types::llm_response answer(std::optional<std::string> text, finish_reason finish = finish_reason::Stop,
                                  std::optional<std::vector<Types::tool_call>> calls = std::nullopt) {
  Types::llm_response r;
  r.text = std::move(text);
  r.tool_calls = std::move(calls);
  r.finish_reason = finish;
  r.usage.total_tokens = 7;
  r.model = "m";
  return r;
}

inline Types::tool_call call(std::string id, std::string name, Json arguments = Json::object()) {
  return Types::tool_call{std::move(id), std::move(name), std::move(arguments)};
}

inline Types::llm_response calls_answer(std::vector<Types::tool_call> calls) {
  return answer(std::nullopt, finish_reason::Tool_calls, std::move(calls));
}

// A model service answering from a script, one entry per call (complete or
// stream), recording every request. An exhausted script answers Internal
// "script exhausted". Safe to call from several threads.
class Script {
 public:
  using Entry = std::function<Result<Types::llm_response>(const Types::conversation&)>;

  Script& then(Result<Types::llm_response> r) {
    return then_do([r](const Types::conversation&) { return r; });
  }
  Script& then_do(Entry e) {
    std::lock_guard l(m_);
    entries_.push_back(std::move(e));
    return *this;
  }

  Engine::llm_service service() {
    Engine::llm_service s;
    s.complete = [this](const Types::model_config&, const std::vector<Types::tool_descriptor>& tools,
                        const Types::conversation& c) { return next(tools, c); };
    // Streams the answer's text as one piece.
    s.stream = [this](const Types::model_config&, const std::vector<Types::tool_descriptor>& tools,
                      const Types::conversation& c, const Types::stream_config&,
                      const Engine::chunk_callback& on_chunk) -> Result<Types::stream_complete> {
      auto r = next(tools, c);
      if (!r) return std::unexpected(r.error());
      if (r->text) on_chunk(Types::llm_response_chunk::Text_delta{*r->text});
      return Types::stream_complete{r->usage, r->finish_reason, 1};
    };
    s.close = [] {};
    if (native_tools) s.supports_native_tools = [v = *native_tools] { return v; };
    return s;
  }

  std::vector<Types::conversation> requests() const {
    std::lock_guard l(m_);
    return requests_;
  }
  std::vector<std::vector<std::string>> tool_names_sent() const {
    std::lock_guard l(m_);
    return tools_;
  }
  std::size_t calls() const {
    std::lock_guard l(m_);
    return requests_.size();
  }

  std::optional<bool> native_tools;

 private:
  Result<Types::llm_response> next(const std::vector<Types::tool_descriptor>& tools, const Types::conversation& c) {
    Entry e;
    {
      std::lock_guard l(m_);
      requests_.push_back(c);
      std::vector<std::string> names;
      for (const auto& t : tools) names.push_back(t.name);
      tools_.push_back(std::move(names));
      if (entries_.empty()) return std::unexpected(error_category::Internal{"script exhausted"});
      e = std::move(entries_.front());
      entries_.pop_front();
    }
    return e(c);
  }

  mutable std::mutex m_;
  std::deque<Entry> entries_;                      // guarded by m_
  std::vector<Types::conversation> requests_;      // guarded by m_
  std::vector<std::vector<std::string>> tools_;    // guarded by m_
};

inline Types::tool_descriptor tool(std::string name, Json schema = Json::object({{"type", "object"}})) {
  Types::tool_descriptor d;
  d.name = std::move(name);
  d.description = "test tool";
  d.input_schema = std::move(schema);
  return d;
}

inline Engine::agent_config agent(std::string id, std::vector<Types::tool_descriptor> tools = {}) {
  Engine::agent_config a;
  a.id = std::move(id);
  a.system_prompt = Types::stable_prompt("You are " + a.id + ".");
  a.model.model_name = "m";
  a.tools = std::move(tools);
  return a;
}

// The names of recorded events, in order ("Tool_invoked", ...).
class Events {
 public:
  Engine::event_callback sink() {
    return [this](const Types::event& e) {
      std::lock_guard l(m_);
      events_.push_back(e);
    };
  }
  std::vector<Types::event> all() const {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : all()) out.push_back(Types::event_to_json(e).as_array()[0].as_string());
    return out;
  }
  template <class T>
  std::vector<T> of() const {
    std::vector<T> out;
    for (const auto& e : all())
      if (const auto* x = std::get_if<T>(&e)) out.push_back(*x);
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<Types::event> events_;  // guarded by m_
};

// The roles and texts of a conversation's messages, "role:text" each.
inline std::vector<std::string> transcript(const Types::conversation& c) {
  std::vector<std::string> out;
  for (const auto& m : c.messages) {
    std::string role = Types::message_role_to_json(m.role).as_array()[0].as_string();
    out.push_back(role + ":" + Message::text_of_message(m));
  }
  return out;
}

// run_agent in a scope of its own, with a token on that scope.
inline Engine::run_result run(const Engine::run_options& options, const Engine::agent_config& a,
                              const std::string& input, Script& script, const Tool_registry& registry) {
  return Scope::run([&](Scope& scope) {
    auto token = Cancellation::create_token(scope);
    return Engine::run_agent(options, token, a, input, script.service(), registry);
  });
}

// A scripted service, an event recorder and run options that feed it.
struct Harness {
  Script script;
  Events events;
  Engine::run_options options;
  Harness() { options.on_event = events.sink(); }
  Engine::run_result run(const Engine::agent_config& a, const Tool_registry& registry, const std::string& input = "go") {
    return test::run(options, a, input, script, registry);
  }
};

// Collects log lines of one level while alive.
struct Log_capture {
  explicit Log_capture(Log::Level wanted = Log::Level::Warning) {
    Log::set_sink_for_tests([this, wanted](Log::Level level, std::string_view text) {
      std::lock_guard l(m);
      if (level == wanted) lines.emplace_back(text);
    });
  }
  ~Log_capture() { Log::set_sink_for_tests({}); }
  std::vector<std::string> taken() {
    std::lock_guard l(m);
    return lines;
  }
  std::mutex m;
  std::vector<std::string> lines;
};

}  // namespace vey::test
