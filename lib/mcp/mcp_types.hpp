// Model Context Protocol values: server ids and configurations, the JSON-RPC
// messages the transports carry, and the protocol objects found in results.
//
// Every reader answers its failure as a text (the server-id check as an
// Invalid_input); none raises. Everything here is a plain value: any thread
// may use it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/types/error.hpp"
#include "core/types/form.hpp"
#include "platform/json.hpp"

namespace vey::Mcp_types {

using Types::text_pairs;

// ---------------------------------------------------------------------------
// Server ids

// A server's id: 1 to 64 bytes of A-Z a-z 0-9 _ - # when made by
// server_id_of_string; server_id_with_suffix does not check.
class server_id {
 public:
  const std::string& text() const { return text_; }
  friend bool operator==(const server_id&, const server_id&) = default;

 private:
  friend Result<server_id> server_id_of_string(std::string_view text);
  friend server_id server_id_with_suffix(const server_id& id, std::string_view suffix);
  explicit server_id(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Invalid_input "server_id: empty string", "server_id: length %d exceeds
// 64", "server_id: contains forbidden characters (allowed:
// [A-Za-z0-9_-#])", checked in that order.
Result<server_id> server_id_of_string(std::string_view text);
const std::string& server_id_to_string(const server_id& id);
server_id server_id_with_suffix(const server_id& id, std::string_view suffix);
// Byte-wise: negative, zero or positive.
int server_id_compare(const server_id& a, const server_id& b);

// ---------------------------------------------------------------------------
// Server configurations

struct stdio_server {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  text_pairs env;                  // added to the inherited variables
  std::optional<std::string> cwd;  // carried, not applied
  double startup_timeout = 0;      // seconds for the initialize handshake
  bool operator==(const stdio_server&) const = default;
};

struct http_server {
  std::string name;
  std::string url;
  text_pairs headers;
  double startup_timeout = 0;
  bool operator==(const http_server&) const = default;
};

using server_config = std::variant<stdio_server, http_server>;

const std::string& server_name(const server_config& config);
double server_startup_timeout(const server_config& config);
// {"type": "stdio"|"http", ...} with members in declaration order.
Json server_config_to_json(const server_config& config);
// Strict reader; the first failure's text ("server_config missing name", ...).
std::expected<server_config, std::string> server_config_of_json(const Json& json);

// ---------------------------------------------------------------------------
// JSON-RPC messages

// An integer (63-bit range) or a text.
using request_id = std::variant<std::int64_t, std::string>;

struct jsonrpc_error {
  std::int64_t code = 0;
  std::string message;
  std::optional<Json> data;
  bool operator==(const jsonrpc_error&) const = default;
};

struct jsonrpc_request {
  request_id id;
  std::string method;
  std::optional<Json> params;
  bool operator==(const jsonrpc_request&) const = default;
};

struct notification {
  std::string method;
  std::optional<Json> params;
  bool operator==(const notification&) const = default;
};

struct jsonrpc_response {
  request_id id;
  // The result (null included) or the error object.
  std::variant<Json, jsonrpc_error> outcome;
  bool operator==(const jsonrpc_response&) const = default;
};

inline constexpr std::string_view method_initialize = "initialize";
inline constexpr std::string_view method_initialized = "notifications/initialized";
inline constexpr std::string_view method_tools_list = "tools/list";
inline constexpr std::string_view method_tools_call = "tools/call";
inline constexpr std::string_view method_resources_list = "resources/list";
inline constexpr std::string_view method_resources_read = "resources/read";
inline constexpr std::string_view method_resources_templates_list = "resources/templates/list";
inline constexpr std::string_view method_prompts_list = "prompts/list";
inline constexpr std::string_view method_prompts_get = "prompts/get";
inline constexpr std::string_view method_ping = "ping";
inline constexpr std::string_view method_shutdown = "shutdown";
inline constexpr std::string_view method_progress = "notifications/progress";
inline constexpr std::string_view method_cancelled = "notifications/cancelled";
inline constexpr std::string_view method_tools_list_changed = "notifications/tools/list_changed";
inline constexpr std::string_view method_sampling_create_message = "sampling/createMessage";
inline constexpr std::string_view protocol_version = "2025-06-18";

inline constexpr std::string_view key_result = "result";
inline constexpr std::string_view key_error = "error";
inline constexpr std::string_view key_id = "id";
inline constexpr std::string_view key_method = "method";
inline constexpr std::string_view key_params = "params";

// The readers ignore "jsonrpc" and unknown members; the first occurrence of
// a repeated member counts.
Json request_id_to_json(const request_id& id);
// 7.0 reads as 7; 2.5, big literals, null, booleans, arrays and objects are
// refused with their texts. A whole float beyond the integer range is
// refused like a big literal.
std::expected<request_id, std::string> request_id_of_json(const Json& json);
// Same kind and equal; 1 never matches "1".
bool request_id_matches(const request_id& a, const request_id& b);

Json jsonrpc_error_to_json(const jsonrpc_error& error);
std::expected<jsonrpc_error, std::string> jsonrpc_error_of_json(const Json& json);
Json request_to_json(const jsonrpc_request& request);
std::expected<jsonrpc_request, std::string> jsonrpc_request_of_json(const Json& json);
Json notification_to_json(const notification& n);
// Refuses any "id" member, null included; a non-object gives
// "notification: must be a JSON object".
std::expected<notification, std::string> notification_of_json(const Json& json);
Json jsonrpc_response_to_json(const jsonrpc_response& response);
std::expected<jsonrpc_response, std::string> response_of_json(const Json& json);

// ---------------------------------------------------------------------------
// Protocol objects

struct mcp_tool {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> title;
  Json input_schema;
  bool operator==(const mcp_tool&) const = default;
};

struct mcp_resource {
  std::string uri;
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
  std::optional<std::string> title;
  bool operator==(const mcp_resource&) const = default;
};

struct mcp_prompt_arg {
  std::string name;
  std::optional<std::string> description;
  bool required = false;
  bool operator==(const mcp_prompt_arg&) const = default;
};

struct mcp_prompt {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> title;
  std::vector<mcp_prompt_arg> arguments;
  bool operator==(const mcp_prompt&) const = default;
};

struct capabilities {
  bool tools = false;
  bool resources = false;
  bool prompts = false;
  bool logging = false;
  bool sampling = false;
  bool operator==(const capabilities&) const = default;
};

struct server_info {
  std::string name;
  std::string version;
  bool operator==(const server_info&) const = default;
};

// Wire readers: lenient, defaults filled, first occurrence counts.
std::expected<mcp_tool, std::string> tool_of_json(const Json& json);
std::expected<mcp_resource, std::string> resource_of_json(const Json& json);
std::expected<mcp_prompt_arg, std::string> prompt_arg_of_json(const Json& json);
std::expected<mcp_prompt, std::string> prompt_of_json(const Json& json);
// A member that is absent is false, a boolean its value, anything else true.
std::expected<capabilities, std::string> capabilities_of_json(const Json& json);
std::expected<server_info, std::string> server_info_of_json(const Json& json);

// Derived forms: one member per field, strict reading ("Mcp_types.<type>"
// and "Mcp_types.<type>.<field>" texts; the later occurrence counts).
Json mcp_tool_to_json(const mcp_tool& v);
std::expected<mcp_tool, std::string> mcp_tool_of_json(const Json& json);
Json mcp_resource_to_json(const mcp_resource& v);
std::expected<mcp_resource, std::string> mcp_resource_of_json(const Json& json);
Json mcp_prompt_arg_to_json(const mcp_prompt_arg& v);
std::expected<mcp_prompt_arg, std::string> mcp_prompt_arg_of_json(const Json& json);
Json mcp_prompt_to_json(const mcp_prompt& v);
std::expected<mcp_prompt, std::string> mcp_prompt_of_json(const Json& json);
Json capabilities_to_json(const capabilities& v);
Json server_info_to_json(const server_info& v);

// Links for the derived converters (found by argument-dependent lookup).
namespace json_form = Types::json_form;
VEY_FORM_LINK(mcp_prompt_arg)

}  // namespace vey::Mcp_types
