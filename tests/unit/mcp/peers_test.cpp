// The client against real MCP servers from npm: server-everything and
// server-filesystem over standard streams, an HTTP server built on the
// protocol's SDK, and server-everything's event-stream mode as the case the
// HTTP transport does not speak. Skipped when node_modules is absent.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "mcp/mcp_client.hpp"
#include "mcp/mcp_server.hpp"
#include "mcp_fixture.hpp"
#include "net/http_timeout.hpp"

namespace vey {
namespace {

using Types::error_category;

// Runs each peer as a child process, speaks to it through the client, and compares the answers
// with values the test itself put in. Stdio peers are started by the client under test. HTTP peers
// are started first by http_peer, which waits for the announced port, and are then reached by URL.
// This helper returns a value, so ASSERT_* cannot be used in it: it records the error and throws,
// which ends the calling test before it can use a missing client.
Mcp_client::t connect_stdio(const std::string& name, std::vector<std::string> args, Types::text_pairs env = {}) {
  auto client = Mcp_client::connect({}, {},
                                    Mcp_types::stdio_server{name, VEY_NODE, std::move(args), std::move(env),
                                                            std::nullopt, 30.0});
  EXPECT_TRUE(client) << error_text(client.error());
  if (!client) throw std::runtime_error("no server");
  return *client;
}

// The text of the first content block of a tools/call result.
std::string first_text(const Json& result) {
  const Json* content = result.find("content");
  // Missing, non-array or empty content yields an empty string, so a caller sees a failed
  // comparison and not a bad index.
  if (!content || !content->is_array() || content->size() == 0) return "";
  const Json* text = content->as_array()[0].find("text");
  return text && text->is_string() ? text->as_string() : "";
}

bool has_tool(const std::vector<Mcp_types::mcp_tool>& tools, std::string_view name) {
  for (const auto& t : tools)
    if (t.name == name) return true;
  return false;
}

TEST(Mcp_peers, EverythingOverStdio) {
  VEY_REQUIRE_NPM(entry, "@modelcontextprotocol/server-everything", "dist/index.js");
  // Set in this process before the child is spawned, so that its absence from the child's
  // variables below shows it was held back.
  test::scoped_env lang("VEY_HOST_ONLY", "secret");
  auto client = connect_stdio("everything", {entry, "stdio"}, {{"VEY_CONFIGURED", "yes"}});
  auto caps = Mcp_client::capabilities(client);
  EXPECT_TRUE(caps.tools);
  EXPECT_TRUE(caps.resources);
  EXPECT_TRUE(caps.prompts);

  auto tools = Mcp_client::list_tools(client);
  ASSERT_TRUE(tools) << error_text(tools.error());
  EXPECT_TRUE(has_tool(*tools, "echo"));
  EXPECT_TRUE(has_tool(*tools, "get-env"));

  auto echo = Mcp_client::call_tool(client, "echo", Json::object({{"message", "hi"}}));
  ASSERT_TRUE(echo) << error_text(echo.error());
  EXPECT_EQ(first_text(*echo), "Echo: hi");

  // The child sees the inherited few and the configured variables only.
  auto env = Mcp_client::call_tool(client, "get-env", Json::object());
  ASSERT_TRUE(env) << error_text(env.error());
  // The tool returns the environment as JSON inside a text block, so the text is parsed a second
  // time.
  auto vars = Json::parse(first_text(*env));
  ASSERT_TRUE(vars) << first_text(*env);
  EXPECT_EQ(vars->find("VEY_CONFIGURED")->as_string(), "yes");
  EXPECT_NE(vars->find("PATH"), nullptr);
  EXPECT_EQ(vars->find("VEY_HOST_ONLY"), nullptr);

  auto resources = Mcp_client::list_resources(client);
  ASSERT_TRUE(resources) << error_text(resources.error());
  // Guards front() below, which needs at least one element.
  ASSERT_FALSE(resources->empty());
  auto read = Mcp_client::read_resource(client, resources->front().uri);
  ASSERT_TRUE(read) << error_text(read.error());
  EXPECT_NE(read->find("contents"), nullptr);

  auto prompts = Mcp_client::list_prompts(client);
  ASSERT_TRUE(prompts) << error_text(prompts.error());
  auto prompt = Mcp_client::get_prompt(client, "args-prompt", {{"city", "Lyon"}});
  ASSERT_TRUE(prompt) << error_text(prompt.error());
  // Searching the whole dump shows that the argument reached the prompt without fixing the shape
  // of its messages.
  EXPECT_NE(prompt->dump().find("Lyon"), std::string::npos);

  EXPECT_EQ(*Mcp_client::ping(client), Json::object());
  // Goes to the server beneath the client, since the client's own calls choose their method names.
  // In JSON-RPC -32601 means method not found, and it comes back as Invalid_input. Just the prefix
  // is compared, as the wording after it is the server's.
  auto unknown = Mcp_server::call_method(*Mcp_client::server(client), "no/such/method", Json::object());
  ASSERT_FALSE(unknown);
  auto* invalid = std::get_if<error_category::Invalid_input>(&unknown.error());
  ASSERT_NE(invalid, nullptr) << error_text(unknown.error());
  EXPECT_TRUE(invalid->message.starts_with("MCP server returned error -32601: ")) << invalid->message;

  EXPECT_TRUE(Mcp_client::disconnect(client));
}

TEST(Mcp_peers, FilesystemInATemporaryDirectory) {
  VEY_REQUIRE_NPM(entry, "@modelcontextprotocol/server-filesystem", "dist/index.js");
  // The pid keeps test processes running at the same time out of each other's directory.
  auto dir = std::filesystem::temp_directory_path() / ("vey_mcp_fs_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // Resolves symbolic links, so the directory given to the server and the paths sent in tool calls
  // have the same spelling. The directory has to exist first, because canonical fails on a missing
  // path.
  dir = std::filesystem::canonical(dir);
  auto client = connect_stdio("files", {entry, dir.string()});
  const std::string path = (dir / "note.txt").string();
  auto written = Mcp_client::call_tool(client, "write_file", Json::object({{"path", path}, {"content", "bonjour"}}));
  ASSERT_TRUE(written) << error_text(written.error());
  // Reads the file from disk directly, so the write is proved without relying on the server's own
  // reading tool.
  std::ifstream in(path);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "bonjour");
  auto read = Mcp_client::call_tool(client, "read_text_file", Json::object({{"path", path}}));
  ASSERT_TRUE(read) << error_text(read.error());
  EXPECT_EQ(first_text(*read), "bonjour");
  // Outside its directory the server refuses (a tool error, not a failure).
  auto outside = Mcp_client::call_tool(client, "read_text_file", Json::object({{"path", "/etc/hostname"}}));
  ASSERT_TRUE(outside) << error_text(outside.error());
  EXPECT_EQ(outside->find("isError")->as_bool(), true);
  Mcp_client::disconnect(client);
  std::filesystem::remove_all(dir);
}

// A node program listening on 127.0.0.1; the port comes from its "LISTENING
// <port>" line. The child's group is killed when the object goes.
struct http_peer {
  std::optional<Process::Child> child;
  // Stays 0 when the spawn fails or no port is announced; the tests check for that before using
  // url().
  int port = 0;

  explicit http_peer(std::vector<std::string> argv, Types::text_pairs env = {}) {
    Process::spawn_options o;
    o.argv = std::move(argv);
    o.env = Mcp_transport_stdio::default_child_env();
    o.env.insert(o.env.end(), env.begin(), env.end());
    o.stdin_mode = Process::input::Pipe;
    // What the program writes to its error output appears with the test's own, which helps when it
    // fails to start.
    o.stderr_mode = Process::error_output::Inherit;
    auto c = Process::Child::spawn(o);
    if (!c) {
      ADD_FAILURE() << c.error().message;
      return;
    }
    child.emplace(std::move(*c));
    std::string out;
    // One deadline for the whole loop: 30 s in total, not for each read.
    auto until = Process::deadline_after(30);
    char buf[4096];
    while (port == 0) {
      auto r = child->read(Process::stream::Out, buf, until, {});
      // A failed or empty read ends the wait with port still 0, and the check after the loop then
      // prints the output collected so far.
      if (!r || r->bytes == 0) break;
      out.append(buf, r->bytes);
      // Waits for the newline as well, because a read may end inside the number: "LISTENING 80"
      // followed by "80\n" must give 8080, not 80. The word and its space are 10 characters, hence
      // at + 10, and stoi stops at the newline.
      if (auto at = out.find("LISTENING "); at != std::string::npos && out.find('\n', at) != std::string::npos)
        port = std::stoi(out.substr(at + 10));
    }
    EXPECT_NE(port, 0) << out;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/mcp"; }
};

TEST(Mcp_peers, HttpServerWithJsonRepliesAndSessions) {
  VEY_REQUIRE_NPM(sdk, "@modelcontextprotocol/sdk", "package.json");
  VEY_REQUIRE_NPM(express, "express", "package.json");
  http_peer peer({VEY_NODE, test::source_path("tests/fakes/mcp_http_server.mjs")});
  ASSERT_NE(peer.port, 0);
  Http_timeout::set_clock();
  // Given a network but no process manager, as the node process belongs to peer. That is also why
  // pid is empty below.
  auto server = Mcp_server::spawn(std::nullopt, Mcp_server::network{}, {},
                                  Mcp_types::http_server{"web", peer.url(), {}, 20.0});
  ASSERT_TRUE(server) << error_text(server.error());
  EXPECT_EQ(Mcp_server::pid(**server), std::nullopt);
  EXPECT_TRUE(Mcp_server::capabilities(**server).tools);
  auto client = Mcp_client::of_server(*server);
  auto tools = Mcp_client::list_tools(client);
  ASSERT_TRUE(tools) << error_text(tools.error());
  EXPECT_TRUE(has_tool(*tools, "add"));
  auto sum = Mcp_client::call_tool(client, "add", Json::object({{"a", 2}, {"b", 3}}));
  ASSERT_TRUE(sum) << error_text(sum.error());
  EXPECT_EQ(first_text(*sum), "5");
  // The server saw the session id it handed out.
  auto session = Mcp_client::call_tool(client, "session", Json::object());
  ASSERT_TRUE(session) << error_text(session.error());
  auto http = Mcp_server::http_transport(**server);
  // Checks the transport and then the session id, since both are dereferenced on the next line.
  ASSERT_TRUE(http && http->session_id());
  EXPECT_EQ(first_text(*session), *http->session_id());
  Mcp_server::stop(**server);
  // The client shares the stopped server, so a later call returns an error.
  EXPECT_EQ(Mcp_client::ping(client).error(), error_category(error_category::Internal{"transport closed"}));
}

TEST(Mcp_peers, EventStreamRepliesAreNotSpoken) {
  VEY_REQUIRE_NPM(entry, "@modelcontextprotocol/server-everything", "dist/index.js");
  // Port 0 asks the system for a free port, which http_peer then learns from the announcement.
  // Node loads the --import module before the server's entry file.
  http_peer peer({VEY_NODE, "--import", test::source_path("tests/fakes/mcp_loopback.mjs"), entry, "streamableHttp"},
                 {{"PORT", "0"}});
  ASSERT_NE(peer.port, 0);
  Http_timeout::set_clock();
  // Taken once the peer is listening, so node's start-up is not counted.
  auto t0 = std::chrono::steady_clock::now();
  // The server keeps its event stream open: the handshake runs out of time.
  auto server = Mcp_server::spawn(std::nullopt, Mcp_server::network{}, {},
                                  Mcp_types::http_server{"stream", peer.url(), {}, 2.0});
  EXPECT_EQ(server.error(), error_category(error_category::Timeout{}));
  // The handshake limit is 2 s. The wide margin allows for a slow machine and still catches a wait
  // that never ends.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 20.0);
}

}  // namespace
}  // namespace vey
