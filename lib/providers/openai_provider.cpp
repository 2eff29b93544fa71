// Openai_provider: sending requests, reading answers, event streams and
// embeddings.
#include "providers/openai_provider.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/fiber.hpp"
#include "platform/log.hpp"
#include "providers/provider_common.hpp"
#include "platform/text.hpp"

namespace vey::Openai_provider {
namespace {

using Types::error_category;
using Types::llm_response_chunk;
using namespace Provider_common;

constexpr std::string_view kChatPath = "chat/completions";
constexpr std::string_view kEmbeddingsPath = "embeddings";

error_category no_network() { return error_category::Internal{"Network not initialized; call set_network first"}; }

// Shape problems inside a chunk are logged through here and the reading goes on, so one odd member
// doesn't cost the rest of the chunk.
void warn_parse_error(std::string_view context, std::string_view what) {
  Log::warn(fmt::format("openai_provider: stream {} parse error: {}", context, what));
}

// The whole line, or what is left of it after a failing callback, is given up, while the stream
// continues. The payload is cut by prefix with a limit of 200, so that a huge chunk cannot flood
// the log.
void warn_dropped(std::string_view what, std::string_view payload) {
  Log::warn(fmt::format("openai_provider: stream chunk dropped: {} \xE2\x80\x94 data: {}", what, prefix(payload, 200)));
}

// The text of an optional member: the text, nothing for null or absence, an
// error for another kind.
std::expected<const std::string*, std::string> optional_text(const Json* object, std::string_view key) {
  // A missing object is an error and not an absence: a choice without "delta" therefore warns for
  // "content" and again for "reasoning_content" in parse_stream_delta.
  if (!object || !object->is_object()) return std::unexpected(fmt::format("no object to read \"{}\" from", key));
  const Json* value = object->find(key);
  if (!value || value->is_null()) return nullptr;
  if (!value->is_string()) return std::unexpected(fmt::format("\"{}\" is not a text", key));
  // The pointer leads into the parsed tree and holds only while that tree lives; the callers copy
  // the text at once.
  return &value->as_string();
}

// The chunks of one element of a delta's "tool_calls".
void read_tool_call(id_table* ids, const Json& element, std::vector<llm_response_chunk>& out) {
  // The index is what ties the fragments of one call together, since later fragments may come
  // without an id. An element without it is skipped whole.
  auto index = int_member(&element, "index");
  if (!index) {
    warn_parse_error("tool_calls", "tool call without an integer index");
    return;
  }
  std::optional<std::string> id;
  if (const std::string* given = string_member(&element, "id")) {
    // An empty id and the text "null" count as not given, without a warning, and fall through to
    // the remembered id below.
    if (!given->empty() && *given != "null") id = *given;
  } else {
    warn_parse_error("tool_id", "no text id");
  }
  std::string key = std::to_string(*index);
  // A given id is remembered under its index for later fragments. Index 0 with id "call_a" stores
  // "0" -> "call_a"; a later fragment with index 0 and no id then gets "call_a". With no table or
  // no entry, the index text "0" itself serves as the id.
  if (id && ids) (*ids)[key] = *id;
  std::string call_id = id ? *id : key;
  if (!id && ids) {
    if (auto known = ids->find(key); known != ids->end()) call_id = known->second;
  }
  const Json* function = member(element, "function");
  const std::string* name = string_member(function, "name");
  if (!name) warn_parse_error("tool_name", "no text name");
  const std::string* arguments = string_member(function, "arguments");
  if (!arguments) warn_parse_error("tool_args", "no text arguments");
  // The start goes out before the arguments of the same element, so a consumer knows the call
  // before its first delta. The id is copied here because the delta below moves it away.
  if (name && !name->empty()) out.push_back(llm_response_chunk::Tool_call_start{call_id, *name});
  // Empty arguments and the text "null" carry no fragment; passing "null" on would put it into the
  // argument text being joined.
  if (arguments && !arguments->empty() && *arguments != "null") {
    out.push_back(llm_response_chunk::Tool_call_delta{std::move(call_id), *arguments});
  }
}

// The state of one event stream, from the response head to "[DONE]".
class Chunk_reader {
 public:
  // The callback is kept by reference and must outlive the reader.
  explicit Chunk_reader(const Engine::chunk_callback& on_chunk) : on_chunk_(on_chunk) {}

  // A finish reason doesn't end the reading, because a later chunk may still bring the usage;
  // "[DONE]" or a reported error does.
  bool finished() const { return done_ || tally_.error.has_value(); }

  // Takes one line of the event stream and applies it to the tally. The chunks go out in a fixed
  // order: text, reasoning, then tool calls; finish reason and usage are noted after them.
  void handle_line(std::string_view line) {
    // Blank separator lines and other fields of the event stream are passed over without a
    // warning.
    if (!line.starts_with("data: ")) return;
    std::string_view payload = Text::trim_c_space(line.substr(6));
    // This has to come before the parse: the end mark is not JSON and would otherwise be logged as
    // a dropped chunk.
    if (payload == "[DONE]") {
      done_ = true;
      tally_.completed = true;
      return;
    }
    auto json = Json::parse(payload);
    if (!json) return warn_dropped(json.error(), payload);
    // An "error" member that is null doesn't count as an error. A real one is stored in the tally,
    // which makes finished() true and stops the loop in read_stream.
    if (const Json* error = member(*json, "error"); error && !error->is_null()) {
      tally_.error = error_message(*error);
      return;
    }
    auto delta = parse_stream_delta(&ids_, *json);
    if (!delta) return warn_dropped(delta.error(), payload);
    // A false from deliver leaves the line at once, so the later chunks, the finish reason and the
    // usage of this same line are not taken up.
    if (delta->text && !deliver(*delta->text, payload)) return;
    if (delta->reasoning && !deliver(*delta->reasoning, payload)) return;
    for (const auto& chunk : delta->tool_chunks) {
      if (!deliver(chunk, payload)) return;
    }
    // The finish reason also marks the stream as completed, so the tally knows of the end even
    // when the connection closes without "[DONE]".
    if (delta->finish) {
      tally_.finish = *delta->finish;
      tally_.completed = true;
    }
    // A later usage replaces an earlier one; nothing is added up.
    if (delta->usage) tally_.usage = *delta->usage;
  }

  Result<Types::stream_complete> result() const { return tally_.result(); }

 private:
  // Tries the "message" text first, then an error that is itself a text, and last the error
  // written out as JSON, with "error" when even that fails.
  static std::string error_message(const Json& error) {
    if (const std::string* message = string_member(&error, "message")) return *message;
    if (error.is_string()) return error.as_string();
    return error.write().value_or("error");
  }

  // False when the callback failed: the rest of the line is skipped.
  bool deliver(const llm_response_chunk& chunk, std::string_view payload) {
    try {
      on_chunk_(chunk);
      // Counted after the callback returns, so a chunk whose callback threw is not in the count.
      ++tally_.chunks;
      return true;
    } catch (const Control_exception&) {
      // Control exceptions must leave the reader. This handler stands before the catch-all, which
      // would log a cancellation as a dropped chunk and let the stream run on.
      throw;
    } catch (...) {
      warn_dropped(Text::current_exception_text(), payload);
      return false;
    }
  }

  const Engine::chunk_callback& on_chunk_;
  Stream_tally tally_;
  // Lives as long as the reader, since the id of a tool call and its argument fragments arrive on
  // different lines.
  id_table ids_;
  bool done_ = false;
};

// complete and complete_structured.
Result<Types::llm_response> send_chat(const t& provider, const Types::model_config& model,
                                      const std::vector<Types::tool_descriptor>& tools,
                                      const Types::conversation& conversation, const std::optional<Json>& schema,
                                      std::string_view network_text) {
  // Checked before anything is built, so a provider without a network answers with an error and
  // sends nothing.
  if (!provider.net.load()) return std::unexpected(no_network());
  return guarded([&]() -> Result<Types::llm_response> {
    // The false asks for a plain answer instead of an event stream; an empty schema leaves the
    // request unstructured.
    auto body = build_request_body(model, tools, conversation, false, schema, provider.prompt_cache_key);
    if (!body) return std::unexpected(body.error());
    auto headers = build_auth_headers(provider);
    auto answer = post_json({provider.base_url, kChatPath, headers, *body, network_text});
    if (!answer) return std::unexpected(answer.error());
    return parse_llm_response(*answer);
  });
}

}  // namespace

Types::error_category http_error_to_error_category(const Http_client::http_error& error) {
  return error_of_http(error);
}

// Every other reason, "stop" and unknown ones included, gives Stop. Null and absence are settled
// by the callers: a whole answer takes them as Stop, a stream chunk as not finished yet.
Types::finish_reason parse_finish_reason(std::string_view reason) {
  if (reason == "length") return Types::finish_reason::Max_tokens;
  if (reason == "tool_calls") return Types::finish_reason::Tool_calls;
  if (reason == "content_filter") return Types::finish_reason::Content_filter;
  return Types::finish_reason::Stop;
}

// The three counts are required together: if one is missing or not an integer, no usage is given
// at all.
std::expected<Types::usage_stats, std::string> parse_usage(const Json& usage) {
  auto prompt = int_member(&usage, "prompt_tokens");
  auto completion = int_member(&usage, "completion_tokens");
  auto total = int_member(&usage, "total_tokens");
  if (!prompt || !completion || !total) {
    return std::unexpected(std::string("usage without integer prompt_tokens, completion_tokens and total_tokens"));
  }
  Types::usage_stats out{};
  out.prompt_tokens = *prompt;
  out.completion_tokens = *completion;
  out.total_tokens = *total;
  // The cached count is optional. Without the details object or its member it is 0, and the other
  // counts still stand.
  out.cached_tokens = int_member(member(usage, "prompt_tokens_details"), "cached_tokens").value_or(0);
  return out;
}

// Something other than an array gives an empty list, but a single incomplete element fails the
// whole list.
std::expected<std::vector<Types::tool_call>, std::string> parse_tool_calls(const Json& calls) {
  std::vector<Types::tool_call> out;
  if (!calls.is_array()) return out;
  out.reserve(calls.size());
  for (const Json& element : calls.as_array()) {
    const std::string* id = string_member(&element, "id");
    const Json* function = member(element, "function");
    const std::string* name = string_member(function, "name");
    const std::string* arguments = string_member(function, "arguments");
    if (!id || !name || !arguments) {
      return std::unexpected(std::string("tool call without a text id, function name and arguments"));
    }
    // Arguments that are not JSON keep their call, with null arguments, so
    // that the tool's input validation answers the model (as for a stream).
    auto parsed = Json::parse(*arguments);
    out.push_back(Types::tool_call{*id, *name, parsed ? std::move(*parsed) : Json()});
  }
  return out;
}

Result<Types::llm_response> parse_llm_response(const Json& answer) {
  auto malformed = [](std::string_view why) {
    return std::unexpected(error_category::Internal{fmt::format("OpenAI answer: {}", why)});
  };
  const Json* choices = member(answer, "choices");
  const std::string* model = string_member(&answer, "model");
  if (!choices || !choices->is_array() || !model) return malformed("no \"choices\" array or no text \"model\"");
  const Json* usage = member(answer, "usage");
  // A missing usage is parsed as a null value, which fails in parse_usage. That failure is not
  // fatal: the usage is filled with zeros further down.
  auto parsed_usage = parse_usage(usage ? *usage : Json());
  // An empty list is well formed but has no answer in it, so it is an External_failure, unlike the
  // Internal errors for a wrong shape.
  if (choices->as_array().empty()) return std::unexpected(error_category::External_failure{"No choices in OpenAI response"});
  const Json& choice = choices->as_array().front();
  if (!choice.is_object()) return malformed("the first choice is not an object");
  Types::llm_response out{};
  if (const Json* finish = choice.find("finish_reason"); !finish || finish->is_null()) {
    out.finish_reason = Types::finish_reason::Stop;
  } else if (finish->is_string()) {
    out.finish_reason = parse_finish_reason(finish->as_string());
  } else {
    return malformed("\"finish_reason\" is neither a text nor null");
  }
  const Json* message = choice.find("message");
  // The content is null or absent when the model answers with tool calls alone; the text then
  // stays unset.
  if (const std::string* text = string_member(message, "content")) out.text = *text;
  if (const std::string* reasoning = string_member(message, "reasoning_content")) out.reasoning_content = *reasoning;
  if (const Json* calls = member(message, "tool_calls"); calls && calls->is_array()) {
    // When the list can't be read, tool_calls keeps its default and the rest of the answer is
    // still returned.
    if (auto parsed = parse_tool_calls(*calls)) out.tool_calls = std::move(*parsed);
  }
  out.usage = parsed_usage.value_or(Types::usage_stats{});
  out.model = *model;
  return out;
}

// Reads leniently: a member of the wrong kind is logged and left out. The error result is kept for
// a first choice that is not an object, and handle_line then drops the chunk.
std::expected<stream_delta, std::string> parse_stream_delta(id_table* ids, const Json& chunk) {
  stream_delta out;
  const Json* choices = member(chunk, "choices");
  if (!choices || !choices->is_array()) {
    warn_parse_error("choices", "no \"choices\" array");
    // Going on without choices instead of returning here lets the usage below still be read.
    choices = nullptr;
  }
  const Json* usage = member(chunk, "usage");
  // Read before the check for empty choices, because the chunk that reports the usage can come
  // with "choices": [].
  if (auto parsed = parse_usage(usage ? *usage : Json())) {
    out.usage = *parsed;
  } else {
    warn_parse_error("usage", parsed.error());
  }
  if (!choices || choices->as_array().empty()) return out;
  const Json& choice = choices->as_array().front();
  if (!choice.is_object()) return std::unexpected(std::string("the first choice is not an object"));
  const Json* delta = choice.find("delta");

  if (auto finish = optional_text(&choice, "finish_reason")) {
    // Two layers: the outer result says whether the member has a valid kind, the inner pointer
    // whether it is there. Null leaves the finish unset, as in the chunks before the last.
    if (*finish) out.finish = parse_finish_reason(**finish);
  } else {
    warn_parse_error("finish_reason", finish.error());
  }
  if (auto content = optional_text(delta, "content")) {
    // An empty text is still a text and gives a Text_delta; null and absence give none.
    if (*content) out.text = llm_response_chunk::Text_delta{**content};
  } else {
    warn_parse_error("content", content.error());
  }
  if (auto reasoning = optional_text(delta, "reasoning_content")) {
    if (*reasoning) out.reasoning = llm_response_chunk::Reasoning_delta{**reasoning};
  } else {
    warn_parse_error("reasoning_content", reasoning.error());
  }
  const Json* calls = member(delta, "tool_calls");
  if (!calls || !calls->is_array()) {
    warn_parse_error("tool_calls", "no \"tool_calls\" array");
    return out;
  }
  for (const Json& element : calls->as_array()) read_tool_call(ids, element, out.tool_chunks);
  return out;
}

// Feeds the lines one by one to a Chunk_reader until it is finished or the lines run out. The
// lines after "[DONE]" or a reported error are not read.
Result<Types::stream_complete> read_stream(Http_client::Line_reader& lines, const Engine::chunk_callback& on_chunk) {
  Chunk_reader reader(on_chunk);
  while (!reader.finished()) {
    auto line = lines.next_line();
    // Running out of lines is not judged here; the tally decides from what it has seen.
    if (!line) break;
    reader.handle_line(*line);
  }
  return reader.result();
}

Result<std::vector<std::vector<double>>> parse_embeddings_response(const Json& answer) {
  const Json* data = member(answer, "data");
  // Without "data" the answer is searched for an error. An error text, or an error without a
  // message, becomes an External_failure, while shapes that fit neither form are Internal.
  if (!data || !data->is_array()) {
    const Json* error = member(answer, "error");
    if (!error || !error->is_object()) {
      return std::unexpected(error_category::Internal{"OpenAI embeddings response: no \"data\" array and no \"error\" object"});
    }
    const Json* message = error->find("message");
    if (!message || message->is_null()) {
      return std::unexpected(error_category::External_failure{"OpenAI embeddings response missing 'data' field"});
    }
    if (!message->is_string()) {
      return std::unexpected(error_category::Internal{"OpenAI embeddings response: \"error\".\"message\" is not a text"});
    }
    return std::unexpected(error_category::External_failure{message->as_string()});
  }
  // Each vector keeps its index beside it, as the order in the answer is not relied on.
  std::vector<std::pair<std::int64_t, std::vector<double>>> entries;
  entries.reserve(data->size());
  bool malformed = false;
  for (const Json& element : data->as_array()) {
    auto index = int_member(&element, "index");
    const Json* embedding = member(element, "embedding");
    if (!index || !embedding || !embedding->is_array()) {
      malformed = true;
      continue;
    }
    std::vector<double> vector;
    vector.reserve(embedding->size());
    for (const Json& number : embedding->as_array()) {
      // Stopping at the first non-number leaves the vector short, which the size check below
      // detects: [0.1, "x", 0.3] gives 1 number against 3.
      if (!number.is_number()) break;
      vector.push_back(number.number_as_double());
    }
    if (vector.size() != embedding->size()) {
      malformed = true;
      continue;
    }
    entries.emplace_back(*index, std::move(vector));
  }
  // One bad entry fails the whole answer, since leaving it out would shift the later vectors
  // against the texts they belong to.
  if (malformed) {
    return std::unexpected(error_category::External_failure{"OpenAI embeddings response had malformed entries"});
  }
  // Brings the vectors into the order of the texts: indexes 2, 0, 1 come out as 0, 1, 2. Entries
  // with equal indexes keep the order in which they arrived.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<double>> out;
  out.reserve(entries.size());
  for (auto& entry : entries) out.push_back(std::move(entry.second));
  return out;
}

Result<Types::llm_response> complete(const t& provider, const Types::model_config& model,
                                     const std::vector<Types::tool_descriptor>& tools,
                                     const Types::conversation& conversation) {
  return send_chat(provider, model, tools, conversation, std::nullopt, "Network error during OpenAI request");
}

Result<Types::llm_response> complete_structured(const t& provider, const Types::model_config& model,
                                                const std::vector<Types::tool_descriptor>& tools,
                                                const Types::conversation& conversation, const Json& schema) {
  return send_chat(provider, model, tools, conversation, schema, "Network error during OpenAI structured request");
}

Result<Types::stream_complete> stream(const t& provider, const Types::model_config& model,
                                      const std::vector<Types::tool_descriptor>& tools,
                                      const Types::conversation& conversation, const Types::stream_config&,
                                      const Engine::chunk_callback& on_chunk) {
  if (!provider.net.load()) return std::unexpected(no_network());
  return guarded([&]() -> Result<Types::stream_complete> {
    // The true asks for an event stream; no schema is passed, so structured answers go through
    // send_chat.
    auto body = build_request_body(model, tools, conversation, true, std::nullopt, provider.prompt_cache_key);
    if (!body) return std::unexpected(body.error());
    auto headers = build_auth_headers(provider);
    // The body of the answer is handed to read_stream line by line, and on_chunk runs during this
    // call, before stream returns.
    return post_event_stream({provider.base_url, kChatPath, headers, *body, "Network error during OpenAI stream"},
                             [&](Http_client::Line_reader& lines) { return read_stream(lines, on_chunk); });
  });
}

Result<std::vector<std::vector<double>>> embed(const t& provider, const std::vector<std::string>& texts) {
  if (!provider.net.load()) return std::unexpected(no_network());
  return guarded([&]() -> Result<std::vector<std::vector<double>>> {
    // All texts go out in one request, in the caller's order, which is the order the answer's
    // indexes are sorted back into.
    Json body = Json::object({{"model", provider.embedding_model},
                              {"input", Json(Json::Array(texts.begin(), texts.end()))}});
    auto text = body_text(body);
    if (!text) return std::unexpected(text.error());
    auto headers = build_auth_headers(provider);
    auto answer =
        post_json({provider.base_url, kEmbeddingsPath, headers, *text, "Network error during OpenAI embedding request"});
    if (!answer) return std::unexpected(answer.error());
    return parse_embeddings_response(*answer);
  });
}

// Nothing is released here, so closing twice or calling on after a close changes nothing.
void close(const t&) {}

Engine::llm_service service(std::shared_ptr<t> provider, bool structured) {
  // Without structured support a null function is passed in place of complete_structured.
  return service_over<t>(std::move(provider), complete, stream, close, structured ? complete_structured : nullptr);
}

Engine::embed_service embedding_service(std::shared_ptr<t> provider) {
  Engine::embed_service out;
  // Both functions hold the shared pointer by value, so the provider lives as long as either of
  // them.
  out.embed = [provider](const std::vector<std::string>& texts) { return embed(*provider, texts); };
  out.close = [provider] { close(*provider); };
  return out;
}

}  // namespace vey::Openai_provider
