/*
 * Turns JSON tool calls into calls on the memory and persistence services, and wraps the answers
 * as handler results. A handler parses its input first: a value of the wrong type throws, while an
 * empty required text or a refused service call comes back as an error result. The session id is
 * read from the invoke context at call time, so the handlers keep just their services. Descriptors
 * and handlers are separate lists tied together by tool name, so a renamed tool has to change in
 * both.
 */
#include "runtime/builtin_memory_tools.hpp"

#include <algorithm>
#include <stdexcept>

#include "core/engine/invoke_context.hpp"
#include "platform/utf8.hpp"
#include "runtime/runtime_seams.hpp"
#include "platform/text.hpp"

namespace vey::Builtin_tools {

namespace {

using H = Types::handler_result;
using Types::error_category;

// The same bound is written as a literal in limit_property, so a new value has to go into both.
constexpr std::int64_t kMaxLimit = 50;
// Counted in bytes and before the "..." is appended, so a shortened excerpt can be up to three
// bytes longer.
constexpr std::size_t kExcerptBytes = 500;

// A text input: "" when absent or null; another type makes the handler fail.
std::string text_input(const Json& input, std::string_view key) {
  const Json* v = input.find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) throw std::invalid_argument(std::string(key) + " must be a string");
  return v->as_string();
}

// "limit" clamped to 1..50; `fallback` when absent or null; a value that is
// not a JSON integer makes the handler fail.
std::int64_t limit_input(const Json& input, std::int64_t fallback) {
  const Json* v = input.find("limit");
  if (!v || v->is_null()) return fallback;
  if (!v->is_int()) throw std::invalid_argument("limit must be an integer");
  // Out-of-range numbers are pulled to the nearest bound rather than refused: 200 gives 50, 0 and
  // -3 give 1, 7 stays 7. The fallback above skips this step, so callers must pass one already in
  // range.
  return std::max<std::int64_t>(1, std::min(v->as_int(), kMaxLimit));
}

// Throws instead of returning an error result, so the handlers can use the id directly as an
// argument. An Internal error passes on its bare message; other categories go through error_text.
std::string current_session_id() {
  auto context = Invoke_context::get_current_exn();
  if (!context) {
    const auto* internal = std::get_if<error_category::Internal>(&context.error());
    throw std::runtime_error(internal ? internal->message : error_text(context.error()));
  }
  return (*context)->session_id;
}

// Failures built here are marked as not retryable, whatever their category, including those handed
// back by a service.
H error(error_category category, std::string message) {
  return H::Error{.category = std::move(category), .message = std::move(message), .retryable = false, .metadata = {}};
}

H missing_query() { return error(error_category::Invalid_input{"Missing query parameter"}, "query is required"); }

Json list_result(std::vector<Json> items) {
  // Counted before the move in the next statement, which leaves `items` unusable.
  auto count = static_cast<std::int64_t>(items.size());
  return Json::object({{"results", Json(Json::Array(std::move(items)))}, {"count", count}});
}

// Both inputs are parsed before the empty test, so an empty query with "limit": "x" throws instead
// of reporting the missing query. The session id is looked up after that test, so an empty query
// gets its error result even outside an invocation.
H recall(const memory_json_service& memory, const Json& input) {
  std::string query = text_input(input, "query");
  std::int64_t limit = limit_input(input, 5);
  if (query.empty()) return missing_query();
  auto found = memory.search(current_session_id(), limit, query);
  // The service's category is kept for the caller, while its message text is replaced by a fixed
  // one.
  if (!found) return error(found.error(), "Memory search failed");
  return H::Success{list_result(std::move(*found))};
}

// Lenient about the container but strict about its elements. A plain string instead of an array
// yields no categories, ["a", null, "b"] yields a and b, and ["a", 3] throws.
std::vector<std::string> categories_input(const Json& input) {
  std::vector<std::string> out;
  const Json* v = input.find("categories");
  if (!v || !v->is_array()) return out;
  for (const auto& element : v->as_array()) {
    if (element.is_null()) continue;
    if (!element.is_string()) throw std::invalid_argument("categories must hold strings");
    out.push_back(element.as_string());
  }
  return out;
}

H remember(const memory_json_service& memory, const Json& input) {
  auto categories = categories_input(input);
  std::string content = text_input(input, "content");
  std::optional<std::string> summary;
  // The key is tested here because text_input turns an absent or null value into "". This way no
  // summary stays nullopt, while an explicit "" reaches the service as an empty string.
  if (const Json* s = input.find("summary"); s && !s->is_null()) summary = text_input(input, "summary");
  if (content.empty()) return error(error_category::Invalid_input{"Missing content parameter"}, "content is required");
  auto stored = memory.add(content, summary, current_session_id(), std::nullopt, categories, std::string("tool"));
  if (!stored) return error(stored.error(), "Failed to store memory");
  return H::Success{std::move(*stored)};
}

// The message's text blocks joined in order; other blocks add nothing.
std::string text_blocks(const Types::message& m) {
  std::string text;
  for (const auto& block : m.content_blocks)
    if (const auto* t = std::get_if<Types::content_block::Text_block>(&block)) text += t->text;
  return text;
}

const char* role_name(Types::message_role role) {
  switch (role) {
    case Types::message_role::System: return "system";
    case Types::message_role::User: return "user";
    case Types::message_role::Assistant: return "assistant";
    case Types::message_role::Tool: return "tool";
  }
  // Reached just for a value outside the four enumerators. With no default label in the switch,
  // compilers can warn when a new role is left out.
  return "user";
}

// The matching messages of the session's stored conversation, appended to
// `items`; nothing when it cannot be loaded or is absent.
void collect_matches(const persistence_service& persistence, const std::string& session_id,
                     const std::string& needle, std::vector<Json>& items) {
  auto conversation = persistence.load_conversation(session_id);
  // The first test catches a failed load, the second a session with no conversation. Either way
  // `items` is left as it was, so one unreadable session does not fail the whole search.
  if (!conversation || !*conversation) return;
  for (const auto& m : (*conversation)->messages) {
    std::string text = text_blocks(m);
    // `needle` must arrive already lowered by the same function; here just the message text is
    // lowered, for the comparison alone, and the excerpt keeps its original case.
    if (text.empty() || Text::lower_ascii(text).find(needle) == std::string::npos) continue;
    // A text of exactly 500 bytes is moved through whole; from 501 bytes it is cut and marked. The
    // excerpt starts at the beginning of the message, wherever the match lies.
    std::string content =
        text.size() > kExcerptBytes ? std::string(Utf8::prefix(text, kExcerptBytes)) + "..." : std::move(text);
    items.push_back(Json::object({{"session_id", session_id}, {"role", role_name(m.role)}, {"content", content}}));
  }
}

// The limit counts sessions, not matches: one session may add many items, and the result list has
// no cap of its own. With a limit of 10 and ten listed sessions that lack the current one, eleven
// conversations are loaded.
H search_history(const persistence_service& persistence, const Json& input) {
  std::string query = text_input(input, "query");
  std::int64_t limit = limit_input(input, 10);
  if (query.empty()) return missing_query();
  std::string needle = Text::lower_ascii(query);
  auto sessions = persistence.load_sessions(std::nullopt, limit);
  if (!sessions) return error(sessions.error(), "Failed to load sessions");
  // Fetched before the loop because it throws outside an invocation; that way no conversation is
  // loaded in vain.
  std::string current = current_session_id();
  std::vector<Json> items;
  bool current_searched = false;
  for (const auto& session : *sessions) {
    collect_matches(persistence, session.session_id, needle, items);
    current_searched = current_searched || session.session_id == current;
  }
  // The current session may be missing from the list just loaded, so its messages are added last.
  // The flag keeps them from appearing twice when it was listed.
  if (!current_searched) collect_matches(persistence, current, needle, items);
  return H::Success{list_result(std::move(items))};
}

Json property(const char* type, const char* description) {
  return Json::object({{"type", type}, {"description", description}});
}

// Tells the model the same range that limit_input enforces by clamping.
Json limit_property(const char* description) {
  return Json::object({{"type", "integer"}, {"description", description}, {"minimum", 1}, {"maximum", 50}});
}

// Takes a single required name and wraps it in a one-element array; a tool with two required
// inputs would need a different signature.
Json schema(Json properties, const char* required) {
  return Json::object(
      {{"type", "object"}, {"properties", std::move(properties)}, {"required", Json::array({Json(required)})}});
}

// Starts from a default descriptor, so fields not set here keep the defaults of their type.
Types::tool_descriptor descriptor(const char* name, const char* description, Json input_schema) {
  Types::tool_descriptor d;
  d.name = name;
  d.description = description;
  d.input_schema = std::move(input_schema);
  d.timeout = 10.0;
  return d;
}

}  // namespace

// The list is built on the first call, which the language makes thread-safe for a local static,
// and the reference stays valid until the program's statics are destroyed. The defaults named in
// the texts, 5 and 10, repeat the fallbacks passed to limit_input and must follow them.
const std::vector<Types::tool_descriptor>& memory_tool_descriptors() {
  static const std::vector<Types::tool_descriptor> descriptors = {
      descriptor("recall_memory",
                 "Search stored memories by query. Returns matching memories scoped to the current session. Input: "
                 "{\"query\": \"search terms\", \"limit\": 5}",
                 schema(Json::object({{"query", property("string", "Search query to find relevant memories")},
                                      {"limit", limit_property("Maximum number of results (default 5)")}}),
                        "query")),
      descriptor("remember_memory",
                 "Store a new memory for future recall. Memories are scoped to the current session. Input: "
                 "{\"content\": \"fact to remember\", \"summary\": \"short summary\", \"categories\": [\"category1\"]}",
                 schema(Json::object({{"content", property("string", "The full content to remember")},
                                      {"summary", property("string", "A short summary of the memory (optional)")},
                                      {"categories", Json::object({{"type", "array"},
                                                                   {"items", Json::object({{"type", "string"}})},
                                                                   {"description", "Tags for categorization (optional)"}})}}),
                        "content")),
      descriptor("search_history", "Search conversation history from recent sessions. Input: {\"query\": \"search terms\", \"limit\": 10}",
                 schema(Json::object({{"query", property("string", "Search query to find in conversation messages")},
                                      {"limit", limit_property("Maximum number of sessions to search (default 10)")}}),
                        "query")),
  };
  return descriptors;
}

// The closures capture copies of the service objects, so a handler does not refer back to these
// arguments and may outlive them. Without a memory service search_history is left out too,
// although it uses persistence alone.
std::vector<std::pair<std::string, tool_handler>> build_memory_tools(const std::optional<memory_json_service>& memory,
                                                                    const persistence_service& persistence) {
  if (!memory) return {};
  return {
      {"recall_memory", [memory = *memory](const Json& input, const Cancellation::token&) { return recall(memory, input); }},
      {"remember_memory",
       [memory = *memory](const Json& input, const Cancellation::token&) { return remember(memory, input); }},
      {"search_history", [persistence](const Json& input, const Cancellation::token&) {
         return search_history(persistence, input);
       }},
  };
}

}  // namespace vey::Builtin_tools

namespace vey::Runtime::seams {

// The plain service converts to a filled optional, so the empty answer for a lacking memory
// service cannot occur on this path.
named_handlers build_memory_tools(const memory_json_service& memory, const persistence_service& persistence) {
  return Builtin_tools::build_memory_tools(memory, persistence);
}

}  // namespace vey::Runtime::seams
