/*
 * Checks how MCP values are read from JSON and written back: server ids and configurations,
 * JSON-RPC messages, and descriptions of tools, prompts and resources. Two families of readers are
 * kept apart. Those for data from a peer fill in defaults and overlook some wrong types, while
 * those for the derived forms demand every member and refuse unknown ones. Tests parse literal
 * text, then compare either the resulting value or the exact error message. Written output is
 * compared as text, so the order of members is part of what is fixed here.
 */
#include <gtest/gtest.h>

#include <string>

#include "mcp/mcp_types.hpp"

namespace vey {
namespace {

using namespace Mcp_types;

// A text that doesn't parse is recorded as a failure and replaced by a null value, so the calling
// test can continue without reading an absent result.
Json parse(std::string_view text) {
  auto j = Json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

std::string invalid_text(const Result<server_id>& r) {
  EXPECT_FALSE(r);
  // The error may be read only when there is one, so an unexpected success returns "" after the
  // failure has been recorded.
  if (r) return "";
  // get_if gives null for any other category, which the check below reports before the message is
  // used.
  auto* e = std::get_if<Types::error_category::Invalid_input>(&r.error());
  EXPECT_NE(e, nullptr);
  return e ? e->message : "";
}

TEST(Mcp_types, ServerIdChecks) {
  const std::string forbidden = "server_id: contains forbidden characters (allowed: [A-Za-z0-9_-#])";
  // Exactly 64 characters are still accepted; the row with 65 below shows where the refusal
  // starts.
  EXPECT_EQ(server_id_of_string(std::string(64, 'a'))->text(), std::string(64, 'a'));
  EXPECT_EQ(server_id_of_string("weather#2")->text(), "weather#2");
  EXPECT_EQ(invalid_text(server_id_of_string("")), "server_id: empty string");
  EXPECT_EQ(invalid_text(server_id_of_string(std::string(65, 'a'))), "server_id: length 65 exceeds 64");
  EXPECT_EQ(invalid_text(server_id_of_string("my.server")), forbidden);
  EXPECT_EQ(invalid_text(server_id_of_string("my server")), forbidden);
  // The length is checked before the characters.
  EXPECT_EQ(invalid_text(server_id_of_string(std::string(70, '.'))), "server_id: length 70 exceeds 64");

  // The length limit applies to reading an id, not to adding a suffix: 64 characters plus "#1"
  // gives 66 without an error.
  auto long_id = server_id_with_suffix(*server_id_of_string(std::string(64, 'x')), "#1");
  EXPECT_EQ(server_id_to_string(long_id).size(), 66u);
  // Only the sign is checked for different ids, so callers should not rely on a particular
  // negative number.
  EXPECT_LT(server_id_compare(*server_id_of_string("a"), *server_id_of_string("b")), 0);
  EXPECT_EQ(server_id_compare(*server_id_of_string("b"), *server_id_of_string("b")), 0);
}

TEST(Mcp_types, ServerConfigReadsAndRoundTrips) {
  auto minimal = server_config_of_json(parse(R"({"type":"stdio","name":"w","command":"x","startup_timeout":5})"));
  ASSERT_TRUE(minimal) << minimal.error();
  // Members that are absent become empty lists and an absent cwd, and the whole number 5 is read
  // as 5.0.
  EXPECT_EQ(*minimal, server_config(stdio_server{"w", "x", {}, {}, std::nullopt, 5.0}));

  server_config stdio = stdio_server{"fs", "node", {"a.js", "--x"}, {{"PATH", "/bin"}, {"K", "v"}}, "/tmp", 30.0};
  // The environment is written in the order given, with PATH before K, so the pairs are not sorted
  // by name. The timeout keeps its decimal point as 30.0.
  EXPECT_EQ(server_config_to_json(stdio).dump(),
            R"({"type":"stdio","name":"fs","command":"node","args":["a.js","--x"],"env":{"PATH":"/bin","K":"v"},)"
            R"("cwd":"/tmp","startup_timeout":30.0})");
  server_config http = http_server{"web", "http://127.0.0.1:9/mcp", {{"Authorization", "Bearer t"}}, 2.5};
  // The round trip goes through text and not only through the JSON value, so number formatting is
  // covered too. The minimal configuration takes part to show that its filled-in defaults are
  // written in a form the reader accepts.
  for (const auto& config : {stdio, http, *minimal}) {
    auto back = server_config_of_json(parse(server_config_to_json(config).dump()));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, config);
  }
  // The first occurrence counts; members of the other kind are ignored.
  auto first = server_config_of_json(
      parse(R"({"type":"stdio","name":"a","name":"b","command":"c","url":5,"startup_timeout":1.5})"));
  // The number under "url" would be refused for an http server, but it is not looked at for a
  // stdio one.
  ASSERT_TRUE(first);
  EXPECT_EQ(server_name(*first), "a");
  EXPECT_EQ(server_startup_timeout(*first), 1.5);
}

TEST(Mcp_types, ServerConfigRefusals) {
  // The text has no braces, so a row can add one faulty member to an otherwise complete
  // configuration.
  const std::string base = R"("type":"stdio","name":"n","command":"c","startup_timeout":1)";
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {"[]", "server_config: must be a JSON object"},
      {R"({"name":"n"})", "server_config: missing type"},
      {R"({"type":1})", "server_config: type must be a string"},
      {R"({"type":"Stdio"})", "server_config: unknown type Stdio"},
      {R"({"type":"stdio","command":"c","startup_timeout":1})", "server_config missing name"},
      {R"({"type":"stdio","name":2,"command":"c","startup_timeout":1})", "server_config.name must be a string"},
      {R"({"type":"http","name":"n","startup_timeout":1})", "server_config missing url"},
      {R"({"type":"http","name":"n","url":"u"})", "server_config missing startup_timeout"},
      {"{" + base + R"(,"args":"a"})", "server_config.args must be a list"},
      {"{" + base + R"(,"args":["a",1]})", "server_config.args must be a string list"},
      {"{" + base + R"(,"env":{"A":1}})", "server_config.env must be string pairs"},
      {R"({"type":"http","name":"n","url":"u","headers":[],"startup_timeout":1})",
       "server_config.headers must be an object"},
      {"{" + base + R"(,"cwd":3})", "server_config.cwd must be a string or null"},
      {R"({"type":"stdio","name":"n","command":"c","startup_timeout":"5"})",
       "server_config.startup_timeout must be a number"},
      {R"({"type":"stdio","name":"n","command":"c","startup_timeout":99999999999999999999})",
       "server_config.startup_timeout must be a number"},
  };
  // The errors here are plain strings without a category. The table separates a missing member
  // from one of the wrong type, compares the type name with exact case, and gives startup_timeout
  // no default. An integer literal too large for 64 bits doesn't count as a number, although a
  // float would be able to hold its approximate value.
  for (const auto& c : cases) {
    auto r = server_config_of_json(parse(c.json));
    ASSERT_FALSE(r) << c.json;
    EXPECT_EQ(r.error(), c.error) << c.json;
  }
}

TEST(Mcp_types, MessagesAreWrittenWithOptionalMembersLeftOut) {
  // An absent optional leaves its member out, while an empty object is a value and is written as
  // {} in the next line.
  EXPECT_EQ(request_to_json({3, "tools/list", std::nullopt}).dump(), R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})");
  EXPECT_EQ(request_to_json({"a", "m", Json::object()}).dump(), R"({"jsonrpc":"2.0","id":"a","method":"m","params":{}})");
  EXPECT_EQ(notification_to_json({"n", std::nullopt}).dump(), R"({"jsonrpc":"2.0","method":"n"})");
  EXPECT_EQ(jsonrpc_error_to_json({-1, "m", std::nullopt}).dump(), R"({"code":-1,"message":"m"})");
  EXPECT_EQ(jsonrpc_response_to_json({1, jsonrpc_error{-2, "x", Json(1)}}).dump(),
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-2,"message":"x","data":1}})");
  // A null result is still a result, so its member is written. Leaving it out would produce a
  // response that response_of_json refuses as having neither result nor error.
  EXPECT_EQ(jsonrpc_response_to_json({1, Json()}).dump(), R"({"jsonrpc":"2.0","id":1,"result":null})");
}

// The version member is not enforced: it may be missing or say "1.0". An id may be a whole float
// such as 7.0, but an error code may not, even as -32601.0. Ids run from -2^62 inclusive to 2^62
// exclusive. The check for result and error together comes before the content of the error is
// examined, so an empty error object is reported as a conflict and not as a missing code.
TEST(Mcp_types, ResponseReader) {
  struct Case {
    std::string json;
    std::string error;  // empty: accepted
  } cases[] = {
      {R"({"id":1,"result":null})", ""},
      {R"({"jsonrpc":"1.0","id":"x","error":{"code":-32601,"message":"m","data":null}})", ""},
      {R"({"id":7.0,"result":1})", ""},
      {"5", "response: must be a JSON object"},
      {R"({"result":1})", "response: missing id"},
      {R"({"id":1})", "response: neither result nor error present"},
      {R"({"id":1,"result":1,"error":{}})", "response: both result and error present"},
      {R"({"id":null,"error":{"code":1,"message":"m"}})", "request_id: null is not accepted (JSON-RPC 2.0)"},
      {R"({"id":2.5,"result":1})", "request_id: non-integer float is not a valid JSON-RPC id"},
      {R"({"id":true,"result":1})", "request_id: boolean is not a valid JSON-RPC id"},
      {R"({"id":[],"result":1})", "request_id: array is not a valid JSON-RPC id"},
      {R"({"id":{},"result":1})", "request_id: object is not a valid JSON-RPC id"},
      {R"({"id":99999999999999999999,"result":1})", "request_id: integer literal is not a valid JSON-RPC id"},
      // Whole floats at the ends of the integer range (2^62 would write out as a big literal).
      {R"({"id":4611686018427387904.0,"result":1})", "request_id: integer literal is not a valid JSON-RPC id"},
      {R"({"id":-4611686018427387904.0,"result":1})", ""},
      {R"({"id":1,"error":5})", "jsonrpc_error must be a JSON object"},
      {R"({"id":1,"error":{"message":"m"}})", "jsonrpc_error missing code"},
      {R"({"id":1,"error":{"code":-32601.0,"message":"m"}})", "jsonrpc_error.code must be an int"},
      {R"({"id":1,"error":{"code":1}})", "jsonrpc_error missing message"},
      {R"({"id":1,"error":{"code":1,"message":2}})", "jsonrpc_error.message must be a string"},
  };
  for (const auto& c : cases) {
    auto r = response_of_json(parse(c.json));
    // The two kinds of row are split so that error() is called only on a failed result. A wrongly
    // accepted row is then compared as "accepted", which makes the failure message readable.
    if (c.error.empty())
      EXPECT_TRUE(r) << c.json << ": " << (r ? "" : r.error());
    else
      EXPECT_EQ(r ? "accepted" : r.error(), c.error) << c.json;
  }
  auto seven = response_of_json(parse(R"({"id":7.0,"id":"later","result":{"a":1}})"));
  ASSERT_TRUE(seven);
  // Of two ids the first counts, and 7.0 is stored as the integer 7. The id is built from an int64
  // so that it has the integer form and not the text one.
  EXPECT_EQ(seven->id, request_id(std::int64_t{7}));
  EXPECT_EQ(std::get<Json>(seven->outcome), parse(R"({"a":1})"));
}

TEST(Mcp_types, RequestAndNotificationReaders) {
  auto request = jsonrpc_request_of_json(parse(R"({"id":"r","method":"m","params":null})"));
  ASSERT_TRUE(request);
  // Null params are read as absent, so a request with "params":null is written back without that
  // member.
  EXPECT_EQ(*request, (jsonrpc_request{"r", "m", std::nullopt}));
  EXPECT_EQ(jsonrpc_request_of_json(parse(R"({"method":"m"})")).error(), "request: missing id");
  EXPECT_EQ(jsonrpc_request_of_json(parse(R"({"id":1})")).error(), "request: missing method");
  EXPECT_EQ(jsonrpc_request_of_json(parse(R"({"id":1,"method":2})")).error(), "request: method must be a string");

  auto n = notification_of_json(parse(R"({"method":"x","params":[1]})"));
  ASSERT_TRUE(n);
  // Params may be an array; the reader does not insist on an object.
  EXPECT_EQ(*n, (notification{"x", parse("[1]")}));
  // The mere presence of an id decides, so even a null one turns the message away as a
  // notification.
  EXPECT_EQ(notification_of_json(parse(R"({"id":null,"method":"x"})")).error(),
            "notification: must not carry an id field");
  EXPECT_EQ(notification_of_json(parse(R"({})")).error(), "notification: missing method");
  EXPECT_EQ(notification_of_json(parse(R"({"method":1})")).error(), "notification: method must be a string");
  EXPECT_FALSE(notification_of_json(parse("[]")));

  // Ids match only within the same type: the number 1 and the text "1" belong to different
  // requests, even though they look alike when printed.
  EXPECT_FALSE(request_id_matches(std::int64_t{1}, std::string("1")));
  EXPECT_TRUE(request_id_matches(std::string("ab"), std::string("ab")));
  EXPECT_TRUE(request_id_matches(std::int64_t{5}, std::int64_t{5}));
}

TEST(Mcp_types, WireReadersFillDefaults) {
  auto echo = tool_of_json(parse(R"({"name":"echo","description":5})"));
  ASSERT_TRUE(echo);
  // A description of the wrong type is treated as absent, not as an error, and a missing
  // inputSchema becomes the schema for any object.
  EXPECT_EQ(*echo, (mcp_tool{"echo", std::nullopt, std::nullopt, parse(R"({"type":"object"})")}));
  // Null gets the same default as a missing schema, while the next line shows that any other value
  // is kept as it came, even a string.
  EXPECT_EQ(tool_of_json(parse(R"({"name":"e","inputSchema":null})"))->input_schema, parse(R"({"type":"object"})"));
  EXPECT_EQ(tool_of_json(parse(R"({"name":"e","inputSchema":"x"})"))->input_schema, Json("x"));
  EXPECT_EQ(tool_of_json(parse(R"({"name":5})")).error(), "tool.name must be a string");
  EXPECT_EQ(tool_of_json(parse("[]")).error(), "tool: must be a JSON object");

  // The uri is checked before the name, so the wrong type of the name doesn't come up here.
  EXPECT_EQ(resource_of_json(parse(R"({"name":5})")).error(), "resource missing uri");
  EXPECT_EQ(resource_of_json(parse(R"({"uri":"u"})")).error(), "resource missing name");
  EXPECT_EQ(*resource_of_json(parse(R"({"uri":"u","name":"n","mimeType":"text/plain"})")),
            (mcp_resource{"u", "n", std::nullopt, "text/plain", std::nullopt}));

  // One faulty argument refuses the whole prompt; the good argument before it is not returned on
  // its own.
  EXPECT_EQ(prompt_of_json(parse(R"({"name":"p","arguments":[{"name":"a"},{"required":true}]})")).error(),
            "prompt argument missing name");
  EXPECT_EQ(prompt_of_json(parse(R"({"name":"p","arguments":{}})")).error(), "prompt.arguments must be an array");
  EXPECT_EQ(prompt_of_json(parse(R"({})")).error(), "prompt missing name");
  auto p = prompt_of_json(parse(R"({"name":"p","arguments":[{"name":"a","required":"yes"},{"name":"b","required":true}]})"));
  ASSERT_TRUE(p);
  // A value for "required" that isn't a boolean is read as false, so "yes" does not make the
  // argument mandatory.
  EXPECT_EQ(p->arguments, (std::vector<mcp_prompt_arg>{{"a", std::nullopt, false}, {"b", std::nullopt, true}}));

  // The flags stand in the order tools, resources, prompts, logging, sampling. A capability counts
  // as present unless it is missing or literally false, so the empty object and even null give
  // true here.
  EXPECT_EQ(*capabilities_of_json(parse(R"({"tools":{},"prompts":false,"logging":null,"resources":false})")),
            (capabilities{true, false, false, true, false}));
  EXPECT_EQ(*capabilities_of_json(parse(R"({"sampling":3})")), (capabilities{false, false, false, false, true}));
  EXPECT_EQ(server_info_of_json(parse(R"({"name":"n"})")).error(), "serverInfo missing version");
  EXPECT_EQ(*server_info_of_json(parse(R"({"name":"n","version":"1"})")), (server_info{"n", "1"}));
}

TEST(Mcp_types, DerivedFormsAreStrict) {
  mcp_tool tool{"t", std::nullopt, "T", parse(R"({"type":"object"})")};
  Json written = mcp_tool_to_json(tool);
  // Unlike in the JSON-RPC messages, absent values are written as null, and the schema's member is
  // called input_schema and not inputSchema as in data from a peer.
  EXPECT_EQ(written.dump(), R"({"name":"t","description":null,"title":"T","input_schema":{"type":"object"}})");
  EXPECT_EQ(*mcp_tool_of_json(written), tool);
  // All members are missing, and the error names the last one in written order. A change in the
  // order of the checks would change this text.
  EXPECT_EQ(mcp_tool_of_json(parse("{}")).error(), "Mcp_types.mcp_tool.input_schema");
  // A title that may be null must still be present. The schema, on the other hand, may be any JSON
  // value, so the 1 is not what is reported.
  EXPECT_EQ(mcp_tool_of_json(parse(R"({"name":"t","description":null,"input_schema":1})")).error(),
            "Mcp_types.mcp_tool.title");
  // An unknown member is reported with the type's name alone, before any missing member is
  // mentioned; a value that is no object gets the same text.
  EXPECT_EQ(mcp_tool_of_json(parse(R"({"extra":1})")).error(), "Mcp_types.mcp_tool");
  EXPECT_EQ(mcp_tool_of_json(parse("3")).error(), "Mcp_types.mcp_tool");
  // The later occurrence counts.
  EXPECT_EQ(mcp_tool_of_json(parse(R"({"name":1,"name":"n","description":null,"title":null,"input_schema":{}})"))->name,
            "n");

  mcp_prompt prompt{"p", "d", std::nullopt, {{"a", std::nullopt, true}}};
  Json pj = mcp_prompt_to_json(prompt);
  EXPECT_EQ(pj.dump(),
            R"({"name":"p","description":"d","title":null,"arguments":[{"name":"a","description":null,"required":true}]})");
  EXPECT_EQ(*mcp_prompt_of_json(pj), prompt);
  // The error names the nested type and its member, not the prompt. The argument lacks both
  // description and required, and again the later one is reported.
  EXPECT_EQ(mcp_prompt_of_json(parse(R"({"name":"p","description":null,"title":null,"arguments":[{"name":"a"}]})"))
                .error(),
            "Mcp_types.mcp_prompt_arg.required");
  mcp_resource resource{"u", "n", std::nullopt, "m", std::nullopt};
  EXPECT_EQ(*mcp_resource_of_json(mcp_resource_to_json(resource)), resource);
  // Each flag is written, false ones included. The output holds plain booleans, where a peer's
  // capabilities may hold objects.
  EXPECT_EQ(capabilities_to_json({true, false, true, false, true}).dump(),
            R"({"tools":true,"resources":false,"prompts":true,"logging":false,"sampling":true})");
  EXPECT_EQ(server_info_to_json({"n", "1"}).dump(), R"({"name":"n","version":"1"})");
}

}  // namespace
}  // namespace vey
