/*
 * Takes servers through spawn, handshake, calls and stop, with a Python fake whose mode argument
 * picks how it behaves or misbehaves. The tests check the exact error, the resulting status and,
 * where signals are involved, the time taken. The client tests at the end need no process: a
 * scripted transport hands out prepared results and records the params it was sent. Server ids
 * come from a counter shared by the whole process, and the log sink is global too, so tests
 * compare ids relative to each other and put the sink back afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mcp/mcp_client.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp_fixture.hpp"
#include "platform/log.hpp"
#include "unit/process/group_probe.hpp"

namespace vey {
namespace {

using Types::error_category;
using Clock = std::chrono::steady_clock;

// The mode becomes the script's argument. The startup timeout bounds the handshake, so failure
// tests pass a short one to end quickly.
Mcp_types::server_config fake(std::string name, std::string mode, double startup_timeout = 10.0,
                              Types::text_pairs env = {}) {
  return Mcp_types::stdio_server{std::move(name), VEY_PYTHON3, {test::fake_stdio_server(), std::move(mode)},
                                 std::move(env), std::nullopt, startup_timeout};
}

// Passes a process manager but no network, so it suits stdio configurations; an HTTP one would be
// refused.
Result<std::shared_ptr<Mcp_server::t>> start(const Mcp_types::server_config& config) {
  return Mcp_server::spawn(Mcp_server::process_manager{}, std::nullopt, Mcp_server::clock{}, config);
}

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Warnings logged while the object lives.
struct warnings {
  std::mutex m;
  std::vector<std::string> lines;
  warnings() {
    Log::set_sink_for_tests([this](Log::Level level, std::string_view text) {
      // Log calls may come from other threads, so the list is changed under the lock.
      std::lock_guard l(m);
      if (level == Log::Level::Warning) lines.emplace_back(text);
    });
  }
  // The sink holds a pointer to this object and has to be replaced before the object goes.
  ~warnings() { Log::set_sink_for_tests({}); }
};

TEST(Mcp_server, HandshakeIdsAndRequestNumbers) {
  auto log = std::filesystem::temp_directory_path() / ("mcp_fake_log_" + std::to_string(::getpid()));
  std::filesystem::remove(log);
  auto first = start(fake("weather", "normal", 10.0, {{"FAKE_LOG", log.string()}}));
  ASSERT_TRUE(first) << error_text(first.error());
  // Started without FAKE_LOG, so its traffic stays out of the lines counted below.
  auto second = start(fake("weather", "bare"));
  ASSERT_TRUE(second) << error_text(second.error());
  auto& s = **first;

  // Ids count up across the process.
  const std::string a = Mcp_types::server_id_to_string(Mcp_server::id(s));
  const std::string b = Mcp_types::server_id_to_string(Mcp_server::id(**second));
  ASSERT_TRUE(a.starts_with("weather#"));
  // "weather#" is 8 characters, so substr(8) leaves the number: weather#4 gives 4 and the next
  // server must have 5. No other server may be started between the two.
  EXPECT_EQ(std::stoll(b.substr(8)), std::stoll(a.substr(8)) + 1);

  EXPECT_EQ(Mcp_server::capabilities(s), (Mcp_types::capabilities{true, false, true, true, false}));
  EXPECT_EQ(Mcp_server::current_status(s), Mcp_server::status(Mcp_server::Ready{Mcp_server::capabilities(s)}));
  EXPECT_EQ(Mcp_server::capabilities(**second), Mcp_types::capabilities{});
  EXPECT_TRUE(Mcp_server::pid(s));

  EXPECT_EQ(*Mcp_server::call_method(s, "echo", Json::object({{"x", 1}})), *Json::parse(R"({"params":{"x":1}})"));
  // A null value is sent with no params member at all, as the fourth logged line shows, and the
  // fake reports it back as null.
  EXPECT_EQ(*Mcp_server::call_method(s, "echo", Json()), *Json::parse(R"({"params":null})"));
  EXPECT_EQ(Mcp_server::call_method(s, "nope", Json()).error(),
            error_category(error_category::Invalid_input{"MCP server returned error -32601: unknown method nope"}));
  // The error code decides the category: -32601 above gives Invalid_input, while the custom -32042
  // gives External_failure.
  EXPECT_EQ(Mcp_server::call_method(s, "fail", Json()).error(),
            error_category(error_category::External_failure{"MCP server returned error -32042: custom"}));

  EXPECT_TRUE(Mcp_server::stop(s));
  EXPECT_EQ(Mcp_server::current_status(s), Mcp_server::status(Mcp_server::Stopped{}));
  // Stopping a server that is already stopped succeeds again.
  EXPECT_TRUE(Mcp_server::stop(s));
  EXPECT_TRUE(Mcp_server::stop(**second));

  // Read after stop, when the fake has finished writing.
  std::ifstream in(log);
  std::vector<std::string> seen;
  for (std::string line; std::getline(in, line);) seen.push_back(line);
  std::filesystem::remove(log);
  // One initialize, one notification and four calls make six lines, so stopping sent no message.
  // The handshake takes id 0, the notification has none, and calls count from 1.
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0],
            R"({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": {"protocolVersion": "2025-06-18", )"
            R"("capabilities": {}, "clientInfo": {"name": "vey", "version": "0.3.0"}}})");
  EXPECT_EQ(seen[1], R"({"jsonrpc": "2.0", "method": "notifications/initialized", "params": {}})");
  EXPECT_EQ(seen[2], R"({"jsonrpc": "2.0", "id": 1, "method": "echo", "params": {"x": 1}})");
  EXPECT_EQ(seen[3], R"({"jsonrpc": "2.0", "id": 2, "method": "echo"})");
}

TEST(Mcp_server, RefusalsBeforeAnythingStarts) {
  EXPECT_EQ(start(fake("my server", "normal")).error(),
            error_category(error_category::Invalid_input{
                "server_id: contains forbidden characters (allowed: [A-Za-z0-9_-#])"}));
  EXPECT_EQ(Mcp_server::spawn(std::nullopt, std::nullopt, {}, fake("s", "normal")).error(),
            error_category(error_category::Invalid_input{"Mcp_server.spawn: Stdio_server requires ~process_mgr"}));
  // Connecting passes neither a process manager nor a network here, so the refusal comes before
  // the address is tried.
  EXPECT_EQ(Mcp_client::connect({}, {}, Mcp_types::http_server{"h", "http://127.0.0.1:1/", {}, 1.0}).error(),
            error_category(error_category::Invalid_input{"Mcp_server.spawn: Http_server requires ~net"}));
  auto long_name = start(fake(std::string(64, 'n'), "bare"));
  ASSERT_TRUE(long_name);
  // 64 letters, the # and at least one digit make 66 characters or more. The length is accepted
  // and the id is not cut.
  EXPECT_GT(Mcp_types::server_id_to_string(Mcp_server::id(**long_name)).size(), 64u);
  Mcp_server::stop(**long_name);
}

TEST(Mcp_server, HandshakeFailures) {
  auto refused = start(fake("refusing", "refuse"));
  EXPECT_EQ(refused.error(),
            error_category(error_category::Invalid_input{"MCP server returned error -32601: no initialize here"}));

  // Installed after the refused server, so that the single line expected below belongs to the
  // silent one.
  warnings w;
  auto t0 = Clock::now();
  auto silent = start(fake("silent", "silent", 0.5));
  EXPECT_EQ(silent.error(), error_category(error_category::Timeout{}));
  // The child exits once its input is closed: no signal wait.
  EXPECT_LT(seconds_since(t0), 2.0);
  ASSERT_EQ(w.lines.size(), 1u);
  // The pid differs from run to run, so just the text around it is compared.
  EXPECT_TRUE(w.lines[0].starts_with("MCP server silent (pid ")) << w.lines[0];
  EXPECT_TRUE(w.lines[0].ends_with(") handshake failed: Timeout")) << w.lines[0];
}

TEST(Mcp_server, StopEscalatesToSignalsForAServerIgnoringSigterm) {
  auto t0 = Clock::now();
  auto stubborn = start(fake("stubborn", "stubborn", 0.3));
  EXPECT_EQ(stubborn.error(), error_category(error_category::Timeout{}));
  // 2 s for end of input, 2 s after SIGTERM, then SIGKILL.
  const double took = seconds_since(t0);
  // 0.3 s of handshake plus two waits of 2 s make about 4.3 s. Skipping one wait would end near
  // 2.3 s. All of it passes inside start, which stops the child before it returns the timeout.
  EXPECT_GT(took, 4.0);
  EXPECT_LT(took, 8.0);
}

// Runs `release` on a thread of its own; when it has not returned after
// `limit`, kills `pid` to set it free and answers false.
bool returns_within(std::chrono::seconds limit, pid_t pid, std::function<void()> release) {
  std::promise<void> done;
  auto returned = done.get_future();
  std::thread t([&] {
    release();
    done.set_value();
  });
  const bool in_time = returned.wait_for(limit) == std::future_status::ready;
  // The kill has to come before join: a release still waiting for the process would otherwise
  // block join forever. Joining before the return also keeps the references held by the thread
  // valid.
  if (!in_time) ::kill(pid, SIGKILL);
  t.join();
  return in_time;
}

TEST(Mcp_server, StopEndsAServerThatLeftItsProcessGroup) {
  auto escapee = start(fake("escapee", "escape"));
  ASSERT_TRUE(escapee) << error_text(escapee.error());
  const pid_t pid = *Mcp_server::pid(**escapee);
  // A group leader's pid equals its group id. This server has moved to another group, so a signal
  // sent to its first group does not reach it.
  ASSERT_NE(::getpgid(pid), pid);
  // It ignores end of input and SIGTERM: SIGKILL after 2 s and 2 s more.
  auto t0 = Clock::now();
  EXPECT_TRUE(Mcp_server::stop(**escapee));
  const double took = seconds_since(t0);
  EXPECT_GT(took, 3.9);
  EXPECT_LT(took, 20.0);
  // Signal 0 delivers nothing and just tests whether the pid exists. A process that has ended but
  // was not waited for still counts, so failure here shows it was reaped as well.
  EXPECT_NE(::kill(pid, 0), 0) << "the server outlived stop";
  // Dropping the test's reference must not hang either. The pid lets the helper break a wait that
  // does.
  EXPECT_TRUE(returns_within(std::chrono::seconds(20), pid, [&] { escapee->reset(); }));
}

TEST(Mcp_server, WhatAServerLeavesInItsGroupGetsSigtermBeforeSigkill) {
  const auto mark = std::filesystem::temp_directory_path() / ("mcp_fake_mark_" + std::to_string(::getpid()));
  std::filesystem::remove(mark);
  auto s = start(fake("lingering", "lingering", 10.0, {{"FAKE_MARK", mark.string()}}));
  ASSERT_TRUE(s) << error_text(s.error());
  // The server leads its group, so its pid is also the group id. It is kept from before the stop
  // to look for survivors afterwards.
  const pid_t group = *Mcp_server::pid(**s);
  // The server leaves at end of input; its child stays until SIGTERM after
  // 2 s and takes half a second to go.
  auto t0 = Clock::now();
  EXPECT_TRUE(Mcp_server::stop(**s));
  const double took = seconds_since(t0);
  // 2 s of waiting and half a second for the child make about 2.5 s. A SIGKILL sent straight after
  // the wait would end near 2.0 s.
  EXPECT_GT(took, 2.4);
  EXPECT_LT(took, 20.0);
  std::string seen;
  std::ifstream(mark) >> seen;
  std::filesystem::remove(mark);
  // SIGKILL cannot be handled, so a mark written by the child means SIGTERM reached it first.
  EXPECT_EQ(seen, "term");
  EXPECT_FALSE(testing::group_alive(group));
}

TEST(Mcp_server, ACallWithoutAnswerTimesOutAndStopsTheServer) {
  auto s = start(fake("quiet", "init_only"));
  ASSERT_TRUE(s) << error_text(s.error());
  (*s)->request_timeout = 0.5;
  // Atomic because the callback may run on a thread other than this one.
  std::atomic<int> expired = 0;
  (*s)->on_expired = [&] { ++expired; };
  auto t0 = Clock::now();
  EXPECT_EQ(Mcp_server::call_method(**s, "echo", Json()).error(), error_category(error_category::Timeout{}));
  EXPECT_LT(seconds_since(t0), 3.0);
  EXPECT_EQ(expired.load(), 1);
  // Nobody called stop: the expired request alone brought the server to this state. The next call
  // then fails too.
  EXPECT_EQ(Mcp_server::current_status(**s), Mcp_server::status(Mcp_server::Stopped{}));
  EXPECT_FALSE(Mcp_server::call_method(**s, "echo", Json()));
}

TEST(Mcp_server, NoisyServerAndOversizeAnswer) {
  auto chatty = start(fake("chatty", "chatty"));
  ASSERT_TRUE(chatty) << error_text(chatty.error());
  // The answer must match this request whatever else the fake writes. A bare number passes through
  // as params unchanged.
  EXPECT_EQ(*Mcp_server::call_method(**chatty, "echo", Json(3)), *Json::parse(R"({"params":3})"));
  Mcp_server::stop(**chatty);

  auto huge = start(fake("huge", "huge"));
  ASSERT_TRUE(huge) << error_text(huge.error());
  // The limit is 1 MiB, 1024 * 1024 bytes. Exceeding it also ends the connection, so the second
  // call gets a different error from the first.
  EXPECT_EQ(Mcp_server::call_method(**huge, "echo", Json()).error(),
            error_category(error_category::External_failure{"MCP message exceeds 1048576-byte limit"}));
  EXPECT_EQ(Mcp_server::call_method(**huge, "echo", Json()).error(),
            error_category(error_category::External_failure{"MCP server closed connection"}));
  Mcp_server::stop(**huge);
}

TEST(Mcp_server, CallsToAServerThatExitedFailWithoutSigpipe) {
  auto s = start(fake("gone", "exit"));
  ASSERT_TRUE(s) << error_text(s.error());
  // Waits until the child is gone, so the writes below go to a pipe with no reader. By default
  // that raises SIGPIPE, which ends the writing process.
  ASSERT_TRUE((*s)->child->wait(Process::deadline_after(10), {}));
  // Reaching this line at all means no SIGPIPE ended the process.
  for (int i = 0; i < 3; ++i) {
    auto r = Mcp_server::call_method(**s, "echo", Json());
    ASSERT_FALSE(r);
    // Just the category is fixed, as the message may depend on how the exit is noticed.
    EXPECT_TRUE(std::holds_alternative<error_category::External_failure>(r.error())) << error_text(r.error());
  }
  EXPECT_TRUE(Mcp_server::stop(**s));
}

TEST(Mcp_server, ConcurrentCallersGetTheirOwnAnswers) {
  auto s = start(fake("shared", "normal"));
  ASSERT_TRUE(s) << error_text(s.error());
  std::atomic<int> wrong = 0;
  std::vector<std::thread> callers;
  for (int c = 0; c < 4; ++c)
    callers.emplace_back([&, c] {
      for (int i = 0; i < 25; ++i) {
        // The caller and i pair is different for each of the 100 calls, and echo returns it, so an
        // answer handed to the wrong thread is counted.
        Json mine = Json::object({{"caller", c}, {"i", i}});
        auto r = Mcp_server::call_method(**s, "echo", mine);
        if (!r || *r->find("params") != mine) ++wrong;
      }
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  Mcp_server::stop(**s);
}

TEST(Mcp_server, StringOfCategory) {
  // Puts the message in parentheses, unlike error_text, which writes "Internal: " before it. A
  // category without a message is its bare name.
  EXPECT_EQ(Mcp_server::string_of_category(error_category::Internal{"boom"}), "Internal(boom)");
  EXPECT_EQ(Mcp_server::string_of_category(error_category::Timeout{}), "Timeout");
}

// A server whose transport answers each request from a script, for the
// client's decoding.
std::shared_ptr<Mcp_server::t> scripted_server(std::vector<Json> results, std::vector<Json>* params_seen) {
  // Built directly and not spawned, so there is no handshake and the recorded params begin with
  // the client's first call.
  auto server = std::make_shared<Mcp_server::t>();
  // Shared because std::function may copy its closure, and the copies have to draw from one queue.
  auto queue = std::make_shared<std::vector<Json>>(std::move(results));
  server->transport.request = [queue, params_seen](const Mcp_types::jsonrpc_request& r)
      -> Result<Mcp_types::jsonrpc_response> {
    if (params_seen) params_seen->push_back(r.params.value_or(Json()));
    // Each request uses up one result, in order. The script must hold at least as many results as
    // the test makes requests, since front() on an empty vector is undefined. The vector behind
    // params_seen must outlive the server.
    Json next = queue->front();
    queue->erase(queue->begin());
    return Mcp_types::jsonrpc_response{r.id, next};
  };
  server->transport.close = [] {};
  return server;
}

TEST(Mcp_client, ListsDecodeOnePage) {
  // An error of "none" is a marker for an empty list, not a message; other non-empty texts must
  // match exactly.
  struct Case {
    std::string result;
    std::string error;  // empty: two tools
  } cases[] = {
      {R"({"tools":[{"name":"a"},{"name":"b"}],"nextCursor":"x"})", ""},
      {R"({"tools":[]})", "none"},
      {R"({})", "Internal: tools/list: missing 'tools' array"},
      {R"([])", "Internal: tools/list: response is not an object"},
      {R"({"tools":[{"name":"a"},{"description":"no name"}]})", "Internal: tool missing name"},
  };
  for (const auto& c : cases) {
    std::vector<Json> params;
    auto client = Mcp_client::of_server(scripted_server({*Json::parse(c.result)}, &params));
    auto tools = Mcp_client::list_tools(client);
    if (c.error.empty()) {
      ASSERT_TRUE(tools) << c.result;
      EXPECT_EQ(tools->size(), 2u);
    } else if (c.error == "none") {
      ASSERT_TRUE(tools);
      EXPECT_TRUE(tools->empty());
    } else {
      // "listed" stands in when the call unexpectedly succeeds, so the mismatch is reported
      // without reading an error that is not there.
      EXPECT_EQ(tools ? "listed" : error_text(tools.error()), c.error);
    }
    // Exactly one request with empty params: the nextCursor in the first case is not followed.
    EXPECT_EQ(params, std::vector<Json>{Json::object()});
  }
  // The results are used in call order: the prompts call gets the number 5 and the resources call
  // gets an empty object. A value of the wrong type gives the same "missing" error as an absent
  // one.
  auto client = Mcp_client::of_server(scripted_server({*Json::parse(R"({"prompts":5})"), Json::object()}, nullptr));
  EXPECT_EQ(error_text(Mcp_client::list_prompts(client).error()), "Internal: prompts/list: missing 'prompts' array");
  EXPECT_EQ(error_text(Mcp_client::list_resources(client).error()),
            "Internal: resources/list: missing 'resources' array");
}

TEST(Mcp_client, RequestParams) {
  std::vector<Json> params;
  // Five empty results for the five calls below, which shows that these calls accept a result with
  // no members.
  auto client = Mcp_client::of_server(scripted_server(std::vector<Json>(5, Json::object()), &params));
  EXPECT_EQ(*Mcp_client::get_prompt(client, "p", {{"city", "Lyon"}, {"units", "metric"}}), Json::object());
  EXPECT_TRUE(Mcp_client::get_prompt(client, "p"));
  EXPECT_TRUE(Mcp_client::call_tool(client, "t", Json::object({{"a", 1}})));
  EXPECT_TRUE(Mcp_client::read_resource(client, "file:///x"));
  EXPECT_TRUE(Mcp_client::ping(client));
  ASSERT_EQ(params.size(), 5u);
  // Comparing the dumped text fixes the order of the members as well as their values.
  EXPECT_EQ(params[0].dump(), R"({"name":"p","arguments":{"city":"Lyon","units":"metric"}})");
  // Without arguments the member is still sent, as an empty object.
  EXPECT_EQ(params[1].dump(), R"({"name":"p","arguments":{}})");
  EXPECT_EQ(params[2].dump(), R"({"name":"t","arguments":{"a":1}})");
  EXPECT_EQ(params[3].dump(), R"({"uri":"file:///x"})");
  EXPECT_EQ(params[4].dump(), "{}");
}

}  // namespace
}  // namespace vey
