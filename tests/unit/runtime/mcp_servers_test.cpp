// The runtime's MCP servers, started at creation from their configurations
// (servers are python fakes from tests/fakes).
#include <gtest/gtest.h>

#include "mcp/mcp_client.hpp"
#include "runtime_fixture.hpp"

namespace vey::test {
namespace {

// Describes a server process that runs the fake script with `mode` as its last argument. The mode
// picks the behaviour: the tests use "normal", "refuse", "silent" and "init_only".
Mcp_types::server_config fake_server(std::string name, std::string mode) {
  return Mcp_types::stdio_server{std::move(name), VEY_PYTHON3,
                                 {std::string(VEY_SOURCE_DIR) + "/tests/fakes/mcp_stdio_fake.py", std::move(mode)},
                                 {}, std::nullopt, 10.0};
}

// Supplies the process manager and the clock that stdio servers need, but no network capability,
// which the HTTP case further down relies on. The events go to the caller's log, so the log has to
// outlive the runtime.
Runtime::create_options with_servers(Event_log& log, std::vector<Mcp_types::server_config> servers) {
  Runtime::create_options o;
  o.events = log.service();
  o.mcp_servers = std::move(servers);
  o.mcp_process_mgr = Mcp_server::process_manager{};
  o.mcp_clock = Mcp_server::clock{};
  return o;
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class Runtime_mcp : public Runtime_test {};

// One server starts and one refuses to initialize. Creation goes on with the good one, and the
// failure shows up as an event instead of an error from create.
TEST_F(Runtime_mcp, StartedServersAreFoundAndStoppedAtClose) {
  Event_log log;
  std::string id;
  with_runtime(with_servers(log, {fake_server("weather", "normal"), fake_server("broken", "refuse")}),
               [&](Runtime::t& rt) {
                 auto started = events_of<Types::event::Mcp_server_started>(log.events());
                 ASSERT_EQ(started.size(), 1u);
                 id = started[0].server_id;
                 // A started server gets an id made of its name, "#" and a suffix, so it has to be
                 // read from the event. The failed server is reported under its plain configured
                 // name.
                 EXPECT_TRUE(id.starts_with("weather#"));
                 EXPECT_EQ(started[0].server_name, "weather");
                 auto failed = events_of<Types::event::Mcp_server_failed>(log.events());
                 ASSERT_EQ(failed.size(), 1u);
                 EXPECT_EQ(failed[0].server_id, "broken");
                 EXPECT_EQ(failed[0].error, error_category(error_category::Invalid_input{
                                                "MCP server returned error -32601: no initialize here"}));

                 auto server = Runtime::mcp_server(rt, *Mcp_types::server_id_of_string(id));
                 ASSERT_TRUE(server);
                 auto tools = Mcp_client::list_tools(Mcp_client::of_server(*server));
                 ASSERT_TRUE(tools) << error_text(tools.error());
                 EXPECT_EQ(tools->size(), 2u);
                 // Has the right name and form but is not the id that was handed out: lookup goes
                 // by the whole id, not by the name in front of "#".
                 EXPECT_EQ(Runtime::mcp_server(rt, *Mcp_types::server_id_of_string("weather#0")).error(),
                           error_category(error_category::Invalid_input{"MCP server 'weather#0' not found"}));
               });
  auto stopped = events_of<Types::event::Mcp_server_stopped>(log.events());
  // Closing the runtime stops the one server that was running. The refused one must not produce a
  // stop event.
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].server_id, id);
}

// With mcp_continue_on_error off, one failed start undoes the whole creation: the caller gets the
// second server's error, and the first server, already running, is stopped.
TEST_F(Runtime_mcp, AFailedServerStopsTheOthersWhenCreationMustNotGoOn) {
  Event_log log;
  auto options = with_servers(log, {fake_server("first", "normal"), fake_server("second", "silent")});
  // The silent server does not answer, so its start ends by timeout. A short limit keeps the test
  // from waiting long for it.
  std::get<Mcp_types::stdio_server>(options.mcp_servers[1]).startup_timeout = 0.3;
  options.mcp_continue_on_error = false;
  Scope::run([&](Scope& root) {
    auto rt = Runtime::create(root, config(), std::move(options));
    ASSERT_FALSE(rt);
    EXPECT_EQ(rt.error(), error_category(error_category::Timeout{}));
  });
  auto events = log.events();
  // The order matters as well as the number: first server started, second failed, first stopped.
  // The ids are compared to show that the stop belongs to the server that had started.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<Types::event::Mcp_server_started>(events[0]));
  EXPECT_TRUE(std::holds_alternative<Types::event::Mcp_server_failed>(events[1]));
  ASSERT_TRUE(std::holds_alternative<Types::event::Mcp_server_stopped>(events[2]));
  EXPECT_EQ(std::get<Types::event::Mcp_server_stopped>(events[2]).server_id,
            std::get<Types::event::Mcp_server_started>(events[0]).server_id);
}

// The same two servers, one stdio and one HTTP, are tried with different capabilities missing.
// Each message names the first gap found, in the order clock, process manager, network.
TEST_F(Runtime_mcp, MissingCapabilitiesAreRefusedBeforeAnyServerStarts) {
  Event_log log;
  Mcp_types::server_config http = Mcp_types::http_server{"web", "http://127.0.0.1:1/", {}, 1.0};
  struct Case {
    std::function<void(Runtime::create_options&)> change;
    std::string prefix;
  } cases[] = {
      {[](auto& o) {
         // Both are removed, yet the message must name the clock, which proves that it is checked
         // first. The next case lacks the process manager and the network and must name the
         // former.
         o.mcp_clock.reset();
         o.mcp_process_mgr.reset();
       },
       "Runtime.create: ?mcp_servers requires ?mcp_clock"},
      {[](auto& o) { o.mcp_process_mgr.reset(); }, "Runtime.create: stdio MCP servers require ?mcp_process_mgr"},
      {[](auto&) {}, "Runtime.create: HTTP MCP servers require ?mcp_net"},
  };
  for (const auto& c : cases) {
    auto options = with_servers(log, {fake_server("s", "normal"), http});
    c.change(options);
    Scope::run([&](Scope& root) {
      auto rt = Runtime::create(root, config(), std::move(options));
      ASSERT_FALSE(rt);
      auto* e = std::get_if<error_category::Invalid_input>(&rt.error());
      ASSERT_NE(e, nullptr);
      // Compares the beginning of the message, so the rest of its wording stays free to change.
      EXPECT_TRUE(e->message.starts_with(c.prefix)) << e->message;
    });
  }
  // The log is shared by the three cases, so this covers them all: not even the valid stdio server
  // was started before the refusal.
  EXPECT_TRUE(log.events().empty());
}

// The server completes its start and then leaves the ping unanswered. The timeout must make the
// runtime drop the server at once, not at close.
TEST_F(Runtime_mcp, AServerWhoseCallTimesOutIsForgotten) {
  Event_log log;
  with_runtime(with_servers(log, {fake_server("quiet", "init_only")}), [&](Runtime::t& rt) {
    const std::string id = events_of<Types::event::Mcp_server_started>(log.events()).at(0).server_id;
    auto server = Runtime::mcp_server(rt, *Mcp_types::server_id_of_string(id));
    ASSERT_TRUE(server);
    (*server)->request_timeout = 0.3;
    // The limit just lowered on the shared server object applies to this call. After the timeout
    // the same id is no longer found, and the stop event is already in the log.
    EXPECT_EQ(Mcp_client::ping(Mcp_client::of_server(*server)).error(), error_category(error_category::Timeout{}));
    EXPECT_FALSE(Runtime::mcp_server(rt, *Mcp_types::server_id_of_string(id)));
    auto stopped = events_of<Types::event::Mcp_server_stopped>(log.events());
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].server_id, id);
  });
  // Close finds nothing left to stop.
  EXPECT_EQ(events_of<Types::event::Mcp_server_stopped>(log.events()).size(), 1u);
}

}  // namespace
}  // namespace vey::test
