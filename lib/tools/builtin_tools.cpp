/*
 * Builds the built-in tool table from two parallel lists, one of descriptors and one of handlers,
 * which are joined by position alone. The descriptors are made once and shared, while the handlers
 * are made anew for each table, because they are bound to its workspace, its network choice and
 * its file lock. Adding, removing or moving a tool therefore means changing both lists in the same
 * place.
 */
#include "tools/builtin_tools.hpp"

#include <memory>
#include <mutex>

#include "tools/bash_tool.hpp"
#include "tools/file_tools.hpp"
#include "tools/jsonschema.hpp"
#include "tools/tool_inputs.hpp"
#include "tools/utility_tools.hpp"
#include "tools/web_tools.hpp"

namespace vey::Builtin_tools {
namespace {

// Fields not set here keep the defaults of the descriptor type. The timeout is in seconds and
// comes before the description, unlike the order in which the fields are filled.
Types::tool_descriptor make(std::string name, double timeout, std::string description, Json schema) {
  Types::tool_descriptor d;
  d.name = std::move(name);
  d.description = std::move(description);
  d.input_schema = std::move(schema);
  d.timeout = timeout;
  return d;
}

// Applied to the schemas generated from input records; the hand-written ones, for edit, bash and
// the tools without input, go into the table as they are.
Json strict(const Json& generated) { return Jsonschema::to_strict_object_schema(generated); }

Json empty_object_schema() { return Json::object({{"type", Json("object")}, {"properties", Json::object()}}); }

// Written by hand, with an array of objects nested inside: each edit must have both "old" and
// "new". The value() call relies on the literal being valid JSON, so a typing slip shows when the
// table is first built, not at compile time.
Json edit_schema() {
  return Json::parse(
             R"({"type":"object","properties":{"path":{"type":"string","description":"File path relative to CWD"},)"
             R"("edits":{"type":"array","items":{"type":"object","properties":{"old":{"type":"string"},)"
             R"("new":{"type":"string"}},"required":["old","new"]}}},"required":["path","edits"]})")
      .value();
}

// The order of the rows is binding, since builtin_tools pairs row i with handler i. The text of
// the find row takes one directory name from kSkippedNames[3], so reordering that list changes
// what models read.
std::vector<Types::tool_descriptor> make_descriptors() {
  return {
      make("calculator", 5.0,
           R"(Evaluate a mathematical expression and return the numeric result. Input: {"expression": "2 + 3 * 4"}. Supports +, -, *, /, parentheses.)",
           strict(calculator_input_schema())),
      make("get_time", 2.0, "Get the current date and time in UTC. Input: {}", empty_object_schema()),
      make("echo", 2.0, R"(Echo back the input text. Input: {"text": "..."})", strict(echo_input_schema())),
      make("generate_uuid", 1.0, "Generate a random UUID v4. Input: {}", empty_object_schema()),
      make("hash_text", 2.0,
           R"(Compute a hash of text. Input: {"text": "...", "algorithm": "sha256"}. Supported: md5, sha1, sha256 (default).)",
           strict(hash_text_input_schema())),
      make("generate_password", 1.0,
           R"(Generate a random password. Input: {"length": 16, "include_symbols": true})",
           strict(generate_password_input_schema())),
      make("string_stats", 1.0, R"(Count characters, words, and lines in text. Input: {"text": "..."})",
           strict(string_stats_input_schema())),
      make("json_format", 2.0, R"(Format and validate a JSON string. Input: {"json": "{\"key\": \"value\"}"})",
           strict(json_format_input_schema())),
      make("convert_temperature", 1.0,
           R"(Convert temperature between Celsius, Fahrenheit, and Kelvin. Input: {"value": 100, "from": "C", "to": "F"})",
           strict(convert_temperature_input_schema())),
      make("url_encode", 1.0,
           R"(URL-encode or URL-decode a string. Input: {"text": "hello world", "decode": false})",
           strict(url_encode_input_schema())),
      make("fetch_url", 15.0,
           R"(Fetch the content of a URL and return the raw text. Input: {"url": "https://example.com", "max_length": 10000})",
           strict(fetch_url_input_schema())),
      make("read_webpage", 15.0,
           R"(Fetch a URL, parse the HTML, and extract readable text content. Input: {"url": "https://example.com", "max_length": 10000})",
           strict(read_webpage_input_schema())),
      make("web_search", 15.0,
           R"(Search the web using DuckDuckGo and return results. Input: {"query": "search terms", "max_results": 5})",
           strict(web_search_input_schema())),
      make("read", 30.0,
           R"(Read a file from the current working directory. Input: {"path": "relative/path.txt", "offset": 0, "limit": 100}. Returns file content with line numbers. Binary files are detected and returned as base64. Maximum 10MB.)",
           strict(read_input_schema())),
      make("ls", 10.0,
           R"(List directory contents. Input: {"path": "."} (relative to CWD). Returns list of {name, type, size, modified} entries.)",
           strict(ls_input_schema())),
      make("find", 30.0,
           R"(Find files matching a glob pattern. Input: {"pattern": "**/*.ml", "path": "."}. Skips .git, node_modules, _build, )" +
               std::string(kSkippedNames[3]) + " directories.",
           strict(find_input_schema())),
      make("grep", 30.0,
           R"(Search for regex pattern in files. Input: {"pattern": "TODO", "path": ".", "glob": "*.ml"}. Returns matching lines with file:line prefix. Timeout 30s.)",
           strict(grep_input_schema())),
      make("write", 30.0,
           R"(Write content to a file. Input: {"path": "relative/file.txt", "content": "...", "create_dirs": true}.)",
           strict(write_input_schema())),
      make("edit", 30.0,
           R"(Apply batch edits to a file. Input: {"path": "file.txt", "edits": [{"old": "foo", "new": "bar"}]}. Each edit is an exact string match. Overlapping edits are rejected.)",
           edit_schema()),
      bash_tool(),
  };
}

// The parameter type fixes the signature, so a function name passed in resolves to the overload
// that takes input and token, and the result has the one type the handler list needs.
tool_handler plain(Types::handler_result (*f)(const Json&, const Cancellation::token&)) { return f; }

}  // namespace

// Built on the first call, which the language makes safe among threads, and never changed after,
// so the reference stays valid and can be read without a lock.
const std::vector<Types::tool_descriptor>& descriptors() {
  static const std::vector<Types::tool_descriptor> table = make_descriptors();
  return table;
}

// A linear search for the exact name, case included: "bash" is found, "Bash" is not. The caller
// gets a copy and cannot alter the shared table through it.
std::optional<Types::tool_descriptor> descriptor(std::string_view name) {
  for (const auto& d : descriptors())
    if (d.name == name) return d;
  return std::nullopt;
}

std::vector<tool_pair> builtin_tools(std::string_view, bool network, const Workspace::t& workspace) {
  // Chosen once per table and copied into the three web handlers below; switching network access
  // later takes a new table. Wrapping both functions gives the two branches one type.
  const http_get_fn get = network ? http_get_fn(http_get) : http_get_fn(no_network_get);
  // These thirteen handlers must stand in the order of the first thirteen descriptors, from
  // calculator to web_search.
  std::vector<tool_handler> handlers = {
      plain(calculator),
      plain(get_time),
      plain(echo),
      plain(generate_uuid),
      plain(hash_text),
      plain(generate_password),
      plain(string_stats),
      plain(json_format),
      plain(convert_temperature),
      plain(url_encode),
      [get](const Json& input, const Cancellation::token&) { return fetch_url(get, input); },
      [get](const Json& input, const Cancellation::token&) { return read_webpage(get, input); },
      [get](const Json& input, const Cancellation::token&) { return web_search(get, kSearchPage, input); },
  };
  // Only the handlers are taken from the pairs, so file_tools has to return them in the order
  // read, ls, find, grep, write, edit. The lock is created here for this call: handlers of two
  // tables do not exclude each other.
  for (auto& [name, handler] : file_tools(workspace, std::make_shared<std::mutex>())) handlers.push_back(std::move(handler));
  // Last, to meet the bash descriptor that closes the list.
  handlers.push_back(bash_placeholder_handler(workspace));
  std::vector<tool_pair> table;
  const auto& ds = descriptors();
  table.reserve(ds.size());
  // Position is the only link: index 13 joins read to the first file handler, and index 19 joins
  // bash to the placeholder. With fewer handlers than descriptors this would read past the end,
  // and a missing one in the middle would give every later tool its neighbour's handler.
  // Descriptors are copied because the shared table must stay whole; the local handlers can be
  // moved.
  for (std::size_t i = 0; i < ds.size(); ++i) table.emplace_back(ds[i], std::move(handlers[i]));
  return table;
}

}  // namespace vey::Builtin_tools
