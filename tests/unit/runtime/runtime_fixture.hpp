// Runtimes for tests: a state database in a temporary directory, a runtime
// made and closed inside a scope of its own, small model services and an
// event service that records what it is given.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/runtime.hpp"
#include "core/types/message.hpp"
#include "platform/log.hpp"
#include "providers/mock_provider.hpp"
#include "storage/sqlite_persistence.hpp"
#include "unit/temp_dir.hpp"

namespace vey::test {

using Types::error_category;
using H = Types::handler_result;

inline Types::model_config model(std::string name = "m") {
  Types::model_config m;
  m.provider = Types::model_provider::Openai{};
  m.model_name = std::move(name);
  m.temperature = 0.2;
  return m;
}

// A checked agent with a plain prompt and the given tools.
inline Engine::agent_config agent(std::string id, std::vector<Types::tool_descriptor> tools = {}) {
  auto a = Runtime::default_agent(std::move(id), model());
  a.system_prompt = Types::stable_prompt("You are terse.");
  a.tools = std::move(tools);
  return a;
}

inline Types::tool_descriptor tool(std::string name, std::string description = "a tool") {
  Types::tool_descriptor d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.input_schema = Json::object({{"type", "object"}});
  return d;
}

inline tool_handler answering(Json value) {
  return [value](const Json&, const Cancellation::token&) -> H { return H::Success{value}; };
}

inline Types::tool_call call(std::string id, std::string name, Json arguments = Json::object()) {
  return Types::tool_call{std::move(id), std::move(name), std::move(arguments)};
}

// A model service that answers every call with `error` and counts its calls.
struct failing_service {
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Engine::llm_service service;

  explicit failing_service(error_category error) {
    service.complete = [calls = calls, error](const auto&, const auto&, const auto&) -> Result<Types::llm_response> {
      ++*calls;
      return std::unexpected(error);
    };
    service.stream = [calls = calls, error](const auto&, const auto&, const auto&, const auto&,
                                            const auto&) -> Result<Types::stream_complete> {
      ++*calls;
      return std::unexpected(error);
    };
    service.close = [] {};
  }
};

// Records the events and session ids a runtime hands its event service.
class Event_log {
 public:
  Event_bus::event_service service() {
    Event_bus::event_service s;
    s.publish = [this](const Types::event& e) {
      std::lock_guard l(m_);
      events_.push_back(e);
    };
    s.subscribe = [](Event_bus::handler) { return std::string("sub"); };
    s.unsubscribe = [](const std::string&) {};
    s.set_session_id = [this](std::string id) {
      std::lock_guard l(m_);
      session_ids_.push_back(std::move(id));
    };
    s.start = [](Scope&) {};
    return s;
  }
  std::vector<Types::event> events() const {
    std::lock_guard l(m_);
    return events_;
  }
  std::vector<std::string> session_ids() const {
    std::lock_guard l(m_);
    return session_ids_;
  }

 private:
  mutable std::mutex m_;
  std::vector<Types::event> events_;      // guarded by m_
  std::vector<std::string> session_ids_;  // guarded by m_
};

class Runtime_test : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = test::fresh_dir("vey_runtime");
    ASSERT_FALSE(dir_.empty());
    db_path_ = dir_ + "/state.db";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A configuration that passes validation.
  Types::runtime_config config() const {
    Types::runtime_config c;
    c.persistence = Types::persistence_config::Sqlite{db_path_};
    c.event_bus = Runtime::default_event_bus_config();
    c.default_quota = Runtime::default_quota();
    c.shutdown = Runtime::default_shutdown_config();
    c.eval_limits = Types::eval_limits{32, 10000};
    c.parallel_tool_execution = false;
    c.bash_confirm = Runtime::default_bash_confirm();
    c.event_retention_seconds = 604800.0;
    return c;
  }

  // The state database as the runtime's persistence.
  std::shared_ptr<const persistence_service> database() {
    auto db = Sqlite_persistence::create(db_path_);
    EXPECT_TRUE(db.has_value());
    if (!db) return nullptr;
    return std::make_shared<const persistence_service>(Sqlite_persistence::service(*db));
  }

  // The events stored for a session, read from the file after the runtime
  // has closed it.
  std::vector<Types::event> stored_events(const std::string& session_id) {
    auto db = Sqlite_persistence::create(db_path_);
    EXPECT_TRUE(db.has_value());
    if (!db) return {};
    auto events = (*db)->load_events_by_session(std::nullopt, session_id);
    (*db)->close();
    EXPECT_TRUE(events.has_value());
    return events ? *events : std::vector<Types::event>{};
  }

  // Makes a runtime in a scope of its own, runs body on it, closes it (unless
  // body did) and ends the scope, which joins the runtime's threads.
  void with_runtime(Runtime::create_options options, const std::function<void(Runtime::t&)>& body) {
    Scope::run([&](Scope& root) {
      auto rt = Runtime::create(root, config(), std::move(options));
      ASSERT_TRUE(rt.has_value()) << error_text(rt.error());
      body(**rt);
      if (!(*rt)->closed) Runtime::close(**rt);
    });
  }

  std::string dir_, db_path_;
};

template <class E>
std::vector<E> events_of(const std::vector<Types::event>& events) {
  std::vector<E> out;
  for (const auto& e : events)
    if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
  return out;
}

// The runtime's count of model calls.
inline std::int64_t llm_count(Runtime::t& rt) {
  for (const auto& [name, n] : Runtime::metrics_snapshot(rt))
    if (name == "llm_requests_total") return n;
  return -1;
}

// Collects the error-level log lines while it lives.
class Error_lines {
 public:
  Error_lines() {
    Log::set_sink_for_tests([this](Log::Level level, std::string_view text) {
      std::lock_guard l(m_);
      if (level == Log::Level::Error) lines_.emplace_back(text);
    });
  }
  ~Error_lines() { Log::set_sink_for_tests({}); }
  Error_lines(const Error_lines&) = delete;
  Error_lines& operator=(const Error_lines&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard l(m_);
    return lines_;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;  // guarded by m_
};

inline std::string text_of(const Runtime::invoke_result& r) {
  return r && r->response.text ? *r->response.text : std::string("<none>");
}

}  // namespace vey::test
