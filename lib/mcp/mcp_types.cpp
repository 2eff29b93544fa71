/*
 * Converts between JSON values and the typed server settings, JSON-RPC messages and protocol
 * objects. Readers check one member at a time and answer the first problem as text, so a caller
 * gets either a complete value or a reason; only server ids fail with an Invalid_input error
 * instead. Tools, resources and prompts have two JSON shapes: the lenient wire readers take what a
 * server sends, with camelCase names and unknown members ignored, while the derived forms work
 * from field tables with snake_case names and refuse unknown keys. The two shapes are not
 * interchangeable.
 */
#include "mcp/mcp_types.hpp"

#include <cmath>

#include <fmt/format.h>

#include "core/types/json_form.hpp"

namespace vey::Mcp_types {

namespace {

using Types::error_category;

// T has to be named at each call, because the text argument says nothing about the success type.
template <class T>
std::expected<T, std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

}  // namespace

// ---------------------------------------------------------------------------
// Server ids

Result<server_id> server_id_of_string(std::string_view text) {
  if (text.empty()) return std::unexpected(error_category::Invalid_input{"server_id: empty string"});
  // Lengths are counted in bytes: 64 pass, 65 are refused.
  if (text.size() > 64)
    return std::unexpected(error_category::Invalid_input{fmt::format("server_id: length {} exceeds 64", text.size())});
  // The bytes are taken as unsigned and compared with ASCII ranges, so the result does not depend
  // on the locale and each byte of a multi-byte UTF-8 character is refused.
  for (unsigned char c : text) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
              c == '#';
    if (!ok)
      return std::unexpected(
          error_category::Invalid_input{"server_id: contains forbidden characters (allowed: [A-Za-z0-9_-#])"});
  }
  return server_id(std::string(text));
}

const std::string& server_id_to_string(const server_id& id) { return id.text(); }

// The checks of server_id_of_string are not repeated on the joined text, so the length and
// characters of the suffix are up to the caller.
server_id server_id_with_suffix(const server_id& id, std::string_view suffix) {
  return server_id(id.text() + std::string(suffix));
}

int server_id_compare(const server_id& a, const server_id& b) {
  // std::string::compare promises only the sign of its result, so it is reduced to exactly -1, 0
  // or 1. The order is by bytes, which puts "B" before "a".
  int c = a.text().compare(b.text());
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Server configurations

const std::string& server_name(const server_config& config) {
  // The spelled-out return type matters: without it the lambda would return a copy, and this
  // function a reference to a temporary. The reference answered here lives as long as `config`
  // does.
  return std::visit([](const auto& c) -> const std::string& { return c.name; }, config);
}

double server_startup_timeout(const server_config& config) {
  return std::visit([](const auto& c) { return c.startup_timeout; }, config);
}

namespace {

Json pairs_object(const text_pairs& pairs) {
  Json::Object o;
  for (const auto& [k, v] : pairs) o.emplace_back(k, Json(v));
  return Json(std::move(o));
}

// Only presence and type are checked; an empty string passes.
std::expected<std::string, std::string> required_text(const Json& json, std::string_view key) {
  const Json* v = json.find(key);
  if (!v) return fail<std::string>(fmt::format("server_config missing {}", key));
  if (!v->is_string()) return fail<std::string>(fmt::format("server_config.{} must be a string", key));
  return v->as_string();
}

// An absent key gives an empty list, but an explicit null is refused, as it is not an array. One
// element that is not a string fails the whole list.
std::expected<std::vector<std::string>, std::string> text_list(const Json& json, std::string_view key) {
  std::vector<std::string> out;
  const Json* v = json.find(key);
  if (!v) return out;
  if (!v->is_array()) return fail<std::vector<std::string>>(fmt::format("server_config.{} must be a list", key));
  for (const Json& e : v->as_array()) {
    if (!e.is_string()) return fail<std::vector<std::string>>(fmt::format("server_config.{} must be a string list", key));
    out.push_back(e.as_string());
  }
  return out;
}

// Follows the rules of text_list: absent gives no pairs, null is refused, and one value that is
// not a string, such as {"PORT": 80}, fails them all. The pairs keep the order of the object.
std::expected<text_pairs, std::string> string_pairs(const Json& json, std::string_view key) {
  text_pairs out;
  const Json* v = json.find(key);
  if (!v) return out;
  if (!v->is_object()) return fail<text_pairs>(fmt::format("server_config.{} must be an object", key));
  for (const auto& [k, value] : v->as_object()) {
    if (!value.is_string()) return fail<text_pairs>(fmt::format("server_config.{} must be string pairs", key));
    out.emplace_back(k, value.as_string());
  }
  return out;
}

// Whole and fractional numbers are both accepted, so 30 reads as 30.0. A number too large for Int,
// held as a Bigint, gets the last message.
std::expected<double, std::string> timeout_member(const Json& json) {
  const Json* v = json.find("startup_timeout");
  if (!v) return fail<double>("server_config missing startup_timeout");
  if (v->is_int()) return static_cast<double>(v->as_int());
  if (v->is_float()) return v->as_float();
  return fail<double>("server_config.startup_timeout must be a number");
}

// The members are checked in a fixed order, which decides the message when several are wrong: with
// both name and command missing, only the name is reported. Members it does not know are ignored.
std::expected<server_config, std::string> read_stdio(const Json& json) {
  stdio_server s;
  auto name = required_text(json, "name");
  if (!name) return fail<server_config>(name.error());
  auto command = required_text(json, "command");
  if (!command) return fail<server_config>(command.error());
  auto args = text_list(json, "args");
  if (!args) return fail<server_config>(args.error());
  auto env = string_pairs(json, "env");
  if (!env) return fail<server_config>(env.error());
  // Null means the same as absent here, because server_config_to_json writes null when there is no
  // cwd.
  if (const Json* cwd = json.find("cwd"); cwd && !cwd->is_null()) {
    if (!cwd->is_string()) return fail<server_config>("server_config.cwd must be a string or null");
    s.cwd = cwd->as_string();
  }
  auto timeout = timeout_member(json);
  if (!timeout) return fail<server_config>(timeout.error());
  s.name = std::move(*name);
  s.command = std::move(*command);
  s.args = std::move(*args);
  s.env = std::move(*env);
  s.startup_timeout = *timeout;
  return s;
}

// Differs from read_stdio in taking a url and headers; headers may be left out, the url and the
// timeout may not.
std::expected<server_config, std::string> read_http(const Json& json) {
  http_server s;
  auto name = required_text(json, "name");
  if (!name) return fail<server_config>(name.error());
  auto url = required_text(json, "url");
  if (!url) return fail<server_config>(url.error());
  auto headers = string_pairs(json, "headers");
  if (!headers) return fail<server_config>(headers.error());
  auto timeout = timeout_member(json);
  if (!timeout) return fail<server_config>(timeout.error());
  s.name = std::move(*name);
  s.url = std::move(*url);
  s.headers = std::move(*headers);
  s.startup_timeout = *timeout;
  return s;
}

}  // namespace

// Writes each member even when it is empty, under the names the readers above look for, so
// server_config_of_json accepts the result. The "type" member is what tells it which reader to
// use.
Json server_config_to_json(const server_config& config) {
  if (const auto* s = std::get_if<stdio_server>(&config)) {
    Json::Array args;
    for (const auto& a : s->args) args.emplace_back(a);
    return Json::object({{"type", "stdio"},
                         {"name", s->name},
                         {"command", s->command},
                         {"args", Json(std::move(args))},
                         {"env", pairs_object(s->env)},
                         {"cwd", s->cwd ? Json(*s->cwd) : Json()},
                         {"startup_timeout", Json(s->startup_timeout)}});
  }
  // std::get throws when the value is not an http_server, so a further kind of server needs its
  // own branch before this one.
  const auto& h = std::get<http_server>(config);
  return Json::object({{"type", "http"},
                       {"name", h.name},
                       {"url", h.url},
                       {"headers", pairs_object(h.headers)},
                       {"startup_timeout", Json(h.startup_timeout)}});
}

std::expected<server_config, std::string> server_config_of_json(const Json& json) {
  if (!json.is_object()) return fail<server_config>("server_config: must be a JSON object");
  const Json* type = json.find("type");
  if (!type) return fail<server_config>("server_config: missing type");
  if (!type->is_string()) return fail<server_config>("server_config: type must be a string");
  if (type->as_string() == "stdio") return read_stdio(json);
  if (type->as_string() == "http") return read_http(json);
  return fail<server_config>("server_config: unknown type " + type->as_string());
}

// ---------------------------------------------------------------------------
// JSON-RPC messages

Json request_id_to_json(const request_id& id) {
  // The kind of the id survives: the integer 7 is written as 7 and the text "7" as "7", which the
  // peer has to echo for request_id_matches to hold.
  return std::visit([](const auto& v) { return Json(v); }, id);
}

// Accepts integers, strings and floats with a whole value in the 64-bit range: 7.0 becomes the
// integer 7, while 7.5 is refused. Each other kind has a message of its own.
std::expected<request_id, std::string> request_id_of_json(const Json& json) {
  switch (json.kind()) {
    case Json::Kind::Int:
      return json.as_int();
    case Json::Kind::String:
      return json.as_string();
    case Json::Kind::Float: {
      double d = json.as_float();
      // NaN is refused here as well, since it differs from itself. Infinity passes this test and
      // is stopped by the range check below.
      if (std::trunc(d) != d) return fail<request_id>("request_id: non-integer float is not a valid JSON-RPC id");
      // kIntMax is not a double: the bound above is kIntMax + 1, exactly -kIntMin.
      if (d < static_cast<double>(Json::kIntMin) || d >= -static_cast<double>(Json::kIntMin))
        return fail<request_id>("request_id: integer literal is not a valid JSON-RPC id");
      // The range check has to come first, because converting a double that does not fit the
      // integer type is undefined behaviour.
      return static_cast<std::int64_t>(d);
    }
    case Json::Kind::Bigint:
      return fail<request_id>("request_id: integer literal is not a valid JSON-RPC id");
    case Json::Kind::Null:
      return fail<request_id>("request_id: null is not accepted (JSON-RPC 2.0)");
    case Json::Kind::Bool:
      return fail<request_id>("request_id: boolean is not a valid JSON-RPC id");
    case Json::Kind::Array:
      return fail<request_id>("request_id: array is not a valid JSON-RPC id");
    case Json::Kind::Object:
      break;
  }
  return fail<request_id>("request_id: object is not a valid JSON-RPC id");
}

// The ids must agree in kind as well as in value: the integer 1 does not match the text "1". A
// reply that writes the id as 1.0 still matches 1, because request_id_of_json has already made it
// an integer.
bool request_id_matches(const request_id& a, const request_id& b) { return a == b; }

Json jsonrpc_error_to_json(const jsonrpc_error& error) {
  Json out = Json::object({{"code", error.code}, {"message", error.message}});
  // The member is left out when there is no data, rather than written as null.
  if (error.data) out.push_back("data", *error.data);
  return out;
}

std::expected<jsonrpc_error, std::string> jsonrpc_error_of_json(const Json& json) {
  if (!json.is_object()) return fail<jsonrpc_error>("jsonrpc_error must be a JSON object");
  jsonrpc_error e;
  const Json* code = json.find("code");
  if (!code) return fail<jsonrpc_error>("jsonrpc_error missing code");
  // Stricter than request ids: a code written as -32600.0 is a float and is refused.
  if (!code->is_int()) return fail<jsonrpc_error>("jsonrpc_error.code must be an int");
  e.code = code->as_int();
  const Json* message = json.find("message");
  if (!message) return fail<jsonrpc_error>("jsonrpc_error missing message");
  if (!message->is_string()) return fail<jsonrpc_error>("jsonrpc_error.message must be a string");
  e.message = message->as_string();
  // A null counts as no data, so the error is later written without the member.
  if (const Json* data = json.find("data"); data && !data->is_null()) e.data = *data;
  return e;
}

namespace {

// The start of each outgoing message. The message readers below do not look at the "jsonrpc"
// member, so a message without it is still accepted.
Json envelope() { return Json::object({{"jsonrpc", "2.0"}}); }

// An explicit null reads as absent. Other values are copied whatever their kind, with no check
// that they are an object or an array.
std::optional<Json> params_of(const Json& json) {
  const Json* p = json.find(key_params);
  if (!p || p->is_null()) return std::nullopt;
  return *p;
}

}  // namespace

// The order of the pushes is the order of the members: jsonrpc, id, method, then params if there
// are any.
Json request_to_json(const jsonrpc_request& request) {
  Json out = envelope();
  out.push_back(std::string(key_id), request_id_to_json(request.id));
  out.push_back(std::string(key_method), Json(request.method));
  if (request.params) out.push_back(std::string(key_params), *request.params);
  return out;
}

// The id is judged before the method, so a message with faults in both reports the id.
std::expected<jsonrpc_request, std::string> jsonrpc_request_of_json(const Json& json) {
  if (!json.is_object()) return fail<jsonrpc_request>("request: must be a JSON object");
  const Json* id = json.find(key_id);
  if (!id) return fail<jsonrpc_request>("request: missing id");
  auto rid = request_id_of_json(*id);
  if (!rid) return fail<jsonrpc_request>(rid.error());
  const Json* method = json.find(key_method);
  if (!method) return fail<jsonrpc_request>("request: missing method");
  if (!method->is_string()) return fail<jsonrpc_request>("request: method must be a string");
  return jsonrpc_request{std::move(*rid), method->as_string(), params_of(json)};
}

Json notification_to_json(const notification& n) {
  Json out = envelope();
  out.push_back(std::string(key_method), Json(n.method));
  if (n.params) out.push_back(std::string(key_params), *n.params);
  return out;
}

std::expected<notification, std::string> notification_of_json(const Json& json) {
  if (!json.is_object()) return fail<notification>("notification: must be a JSON object");
  // Presence alone is enough to refuse: {"id": null, "method": "x"} is no notification either.
  if (json.find(key_id)) return fail<notification>("notification: must not carry an id field");
  const Json* method = json.find(key_method);
  if (!method) return fail<notification>("notification: missing method");
  if (!method->is_string()) return fail<notification>("notification: method must be a string");
  return notification{method->as_string(), params_of(json)};
}

// The outcome holds either a result or an error, so exactly one of the two members is written, as
// response_of_json demands.
Json jsonrpc_response_to_json(const jsonrpc_response& response) {
  Json out = envelope();
  out.push_back(std::string(key_id), request_id_to_json(response.id));
  if (const auto* result = std::get_if<Json>(&response.outcome))
    out.push_back(std::string(key_result), *result);
  else
    out.push_back(std::string(key_error), jsonrpc_error_to_json(std::get<jsonrpc_error>(response.outcome)));
  return out;
}

std::expected<jsonrpc_response, std::string> response_of_json(const Json& json) {
  if (!json.is_object()) return fail<jsonrpc_response>("response: must be a JSON object");
  const Json* id = json.find(key_id);
  if (!id) return fail<jsonrpc_response>("response: missing id");
  auto rid = request_id_of_json(*id);
  if (!rid) return fail<jsonrpc_response>(rid.error());
  const Json* result = json.find(key_result);
  const Json* error = json.find(key_error);
  // The test is for presence, not for null: {"id":1,"result":null} is a success whose result is
  // null, while a null result next to an error counts as both and is refused.
  if (result && error) return fail<jsonrpc_response>("response: both result and error present");
  if (!result && !error) return fail<jsonrpc_response>("response: neither result nor error present");
  if (result) return jsonrpc_response{std::move(*rid), *result};
  auto e = jsonrpc_error_of_json(*error);
  if (!e) return fail<jsonrpc_response>(e.error());
  return jsonrpc_response{std::move(*rid), std::move(*e)};
}

// ---------------------------------------------------------------------------
// Protocol objects: wire readers

namespace {

// An optional text member: absent or not a string reads as none.
std::optional<std::string> optional_text(const Json& json, std::string_view key) {
  const Json* v = json.find(key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

// A required text member, with the texts "<what> missing <key>" and
// "<what>.<key> must be a string".
std::expected<std::string, std::string> wire_text(const Json& json, std::string_view what, std::string_view key) {
  const Json* v = json.find(key);
  if (!v) return fail<std::string>(fmt::format("{} missing {}", what, key));
  if (!v->is_string()) return fail<std::string>(fmt::format("{}.{} must be a string", what, key));
  return v->as_string();
}

}  // namespace

std::expected<mcp_tool, std::string> tool_of_json(const Json& json) {
  if (!json.is_object()) return fail<mcp_tool>("tool: must be a JSON object");
  auto name = wire_text(json, "tool", "name");
  if (!name) return fail<mcp_tool>(name.error());
  // The wire name is camelCase. A missing or null schema becomes {"type":"object"}, which accepts
  // any object; any other value is copied without a check.
  const Json* schema = json.find("inputSchema");
  return mcp_tool{std::move(*name), optional_text(json, "description"), optional_text(json, "title"),
                  schema && !schema->is_null() ? *schema : Json::object({{"type", "object"}})};
}

std::expected<mcp_resource, std::string> resource_of_json(const Json& json) {
  if (!json.is_object()) return fail<mcp_resource>("resource: must be a JSON object");
  auto uri = wire_text(json, "resource", "uri");
  if (!uri) return fail<mcp_resource>(uri.error());
  auto name = wire_text(json, "resource", "name");
  if (!name) return fail<mcp_resource>(name.error());
  // The values are matched to the fields by position, so this list has to follow the order in
  // which mcp_resource declares them. A mimeType that is not text reads as none and does not fail
  // the resource.
  return mcp_resource{std::move(*uri), std::move(*name), optional_text(json, "description"),
                      optional_text(json, "mimeType"), optional_text(json, "title")};
}

std::expected<mcp_prompt_arg, std::string> prompt_arg_of_json(const Json& json) {
  if (!json.is_object()) return fail<mcp_prompt_arg>("prompt argument: must be a JSON object");
  const Json* name = json.find("name");
  if (!name) return fail<mcp_prompt_arg>("prompt argument missing name");
  if (!name->is_string()) return fail<mcp_prompt_arg>("prompt argument name must be a string");
  const Json* required = json.find("required");
  // Only a literal true makes an argument required; absent, null, or the text "true" all read as
  // false.
  return mcp_prompt_arg{name->as_string(), optional_text(json, "description"),
                        required && required->is_bool() && required->as_bool()};
}

std::expected<mcp_prompt, std::string> prompt_of_json(const Json& json) {
  if (!json.is_object()) return fail<mcp_prompt>("prompt: must be a JSON object");
  const Json* name = json.find("name");
  if (!name) return fail<mcp_prompt>("prompt missing name");
  if (!name->is_string()) return fail<mcp_prompt>("prompt.name must be a string");
  mcp_prompt p{name->as_string(), optional_text(json, "description"), optional_text(json, "title"), {}};
  const Json* args = json.find("arguments");
  // Absent and null both leave the list empty. Otherwise one bad argument fails the whole prompt,
  // with that argument's message.
  if (args && !args->is_null()) {
    if (!args->is_array()) return fail<mcp_prompt>("prompt.arguments must be an array");
    for (const Json& a : args->as_array()) {
      auto arg = prompt_arg_of_json(a);
      if (!arg) return fail<mcp_prompt>(arg.error());
      p.arguments.push_back(std::move(*arg));
    }
  }
  return p;
}

std::expected<capabilities, std::string> capabilities_of_json(const Json& json) {
  if (!json.is_object()) return fail<capabilities>("capabilities: must be a JSON object");
  // A capability counts as offered when its key is present with anything but false:
  // {"tools":{},"logging":false} gives tools true and logging false, and the absent ones are
  // false. Even a null counts as present.
  auto flag = [&](std::string_view key) {
    const Json* v = json.find(key);
    if (!v) return false;
    return v->is_bool() ? v->as_bool() : true;
  };
  // The flags are filled in by position, so the keys must stay in the order in which the struct
  // declares its members.
  return capabilities{flag("tools"), flag("resources"), flag("prompts"), flag("logging"), flag("sampling")};
}

// Both members must be there as text; further members are ignored.
std::expected<server_info, std::string> server_info_of_json(const Json& json) {
  if (!json.is_object()) return fail<server_info>("serverInfo: must be a JSON object");
  const Json* name = json.find("name");
  if (!name) return fail<server_info>("serverInfo missing name");
  if (!name->is_string()) return fail<server_info>("serverInfo.name must be a string");
  const Json* version = json.find("version");
  if (!version) return fail<server_info>("serverInfo missing version");
  if (!version->is_string()) return fail<server_info>("serverInfo.version must be a string");
  return server_info{name->as_string(), version->as_string()};
}

// ---------------------------------------------------------------------------
// Protocol objects: derived forms

namespace {

namespace jf = Types::json_form;

// The tables tie each struct member to its name in the derived form. Here it is "input_schema",
// where tool_of_json looks for "inputSchema"; a tool written from this table and read by
// tool_of_json would get the default schema.
constexpr jf::Field tool_fields[] = {
    jf::field<&mcp_tool::name>("name"),
    jf::field<&mcp_tool::description>("description"),
    jf::field<&mcp_tool::title>("title"),
    jf::field<&mcp_tool::input_schema>("input_schema"),
};
// The same split applies to "mime_type" here and "mimeType" on the wire.
constexpr jf::Field resource_fields[] = {
    jf::field<&mcp_resource::uri>("uri"),
    jf::field<&mcp_resource::name>("name"),
    jf::field<&mcp_resource::description>("description"),
    jf::field<&mcp_resource::mime_type>("mime_type"),
    jf::field<&mcp_resource::title>("title"),
};
constexpr jf::Field prompt_arg_fields[] = {
    jf::field<&mcp_prompt_arg::name>("name"),
    jf::field<&mcp_prompt_arg::description>("description"),
    jf::field<&mcp_prompt_arg::required>("required"),
};
constexpr jf::Field prompt_fields[] = {
    jf::field<&mcp_prompt::name>("name"),
    jf::field<&mcp_prompt::description>("description"),
    jf::field<&mcp_prompt::title>("title"),
    jf::field<&mcp_prompt::arguments>("arguments"),
};

// The shared reader behind the derived forms; the table's length N is deduced from the array.
// Unlike the wire readers it refuses unknown keys, and `type_text` names the type for the reader.
// The partly filled value is dropped on failure.
template <class T, std::size_t N>
std::expected<T, std::string> read_derived(const Json& json, const jf::Field (&fields)[N], std::string_view type_text) {
  T value{};
  std::string error;
  if (!jf::read_record(json, &value, fields, type_text, jf::Unknown_keys::Refuse, error))
    return std::unexpected(std::move(error));
  return value;
}

}  // namespace

Json json_form_write(const mcp_prompt_arg& value) { return jf::write_record(&value, prompt_arg_fields); }
// Uses the same table, type name and refusal of unknown keys as mcp_prompt_arg_of_json, but
// reports through `out` and `error`. The context is not used.
bool json_form_read(const Json& json, const json_form::Context&, mcp_prompt_arg& out, std::string& error) {
  return jf::read_record(json, &out, prompt_arg_fields, "Mcp_types.mcp_prompt_arg", jf::Unknown_keys::Refuse, error);
}

Json mcp_tool_to_json(const mcp_tool& v) { return jf::write_record(&v, tool_fields); }
std::expected<mcp_tool, std::string> mcp_tool_of_json(const Json& json) {
  return read_derived<mcp_tool>(json, tool_fields, "Mcp_types.mcp_tool");
}
Json mcp_resource_to_json(const mcp_resource& v) { return jf::write_record(&v, resource_fields); }
std::expected<mcp_resource, std::string> mcp_resource_of_json(const Json& json) {
  return read_derived<mcp_resource>(json, resource_fields, "Mcp_types.mcp_resource");
}
Json mcp_prompt_arg_to_json(const mcp_prompt_arg& v) { return json_form_write(v); }
std::expected<mcp_prompt_arg, std::string> mcp_prompt_arg_of_json(const Json& json) {
  return read_derived<mcp_prompt_arg>(json, prompt_arg_fields, "Mcp_types.mcp_prompt_arg");
}
Json mcp_prompt_to_json(const mcp_prompt& v) { return jf::write_record(&v, prompt_fields); }
std::expected<mcp_prompt, std::string> mcp_prompt_of_json(const Json& json) {
  return read_derived<mcp_prompt>(json, prompt_fields, "Mcp_types.mcp_prompt");
}

// Writes all five flags as plain booleans. capabilities_of_json takes a boolean at its value, so a
// flag that is off comes back as off and is not mistaken for a present capability.
Json capabilities_to_json(const capabilities& v) {
  return Json::object({{"tools", v.tools},
                       {"resources", v.resources},
                       {"prompts", v.prompts},
                       {"logging", v.logging},
                       {"sampling", v.sampling}});
}

// Uses the same two names that server_info_of_json requires, so the result can be read back.
Json server_info_to_json(const server_info& v) { return Json::object({{"name", v.name}, {"version", v.version}}); }

}  // namespace vey::Mcp_types
