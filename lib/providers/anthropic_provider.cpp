// Anthropic_provider: sending requests, reading answers and event streams.
#include "providers/anthropic_provider.hpp"

#include <fmt/format.h>

#include "platform/fiber.hpp"
#include "platform/log.hpp"
#include "providers/provider_common.hpp"
#include "platform/text.hpp"

namespace vey::Anthropic_provider {
namespace {

using Types::error_category;
using Types::llm_response_chunk;
using namespace Provider_common;

constexpr std::string_view kMessagesPath = "v1/messages";

error_category no_network() { return error_category::Internal{"Network not initialized; call set_network first"}; }

void warn_parse_error(std::string_view context, std::string_view what) {
  Log::warn(fmt::format("anthropic_provider: stream {} parse error: {}", context, what));
}

// Replaces `count` with the usage's integer under `key`, when it has one.
void take_count(const Json& usage, std::string_view key, std::int64_t& count) {
  // A missing or non-integer key leaves count alone, so a message_delta that carries just
  // output_tokens keeps the input count taken from message_start.
  if (auto value = int_member(&usage, key)) count = *value;
}

// The state of one event stream, from the response head to the last event.
class Event_reader {
 public:
  // Keeps a reference to the callback, which must therefore outlive the reader; read_stream holds
  // the reader for the length of one call.
  explicit Event_reader(const Engine::chunk_callback& on_chunk) : on_chunk_(on_chunk) {}

  // Ends the loop of read_stream. A stop reason sets tally_.completed but not stopped_, so reading
  // goes on after it until message_stop, an error or the last line.
  bool finished() const { return stopped_ || tally_.error.has_value(); }

  // The "message_stop" event line: the answer is whole; nothing more is read.
  void stop() {
    stopped_ = true;
    tally_.completed = true;
  }

  // Takes one whole event and dispatches it by name. Data that does not parse to a JSON object is
  // logged and dropped without ending the stream, and an event with a name not listed here has no
  // effect.
  void handle(std::string_view name, std::string_view data) {
    auto json = Json::parse(data);
    if (!json || !json->is_object()) {
      std::string why = json ? "event data is not an object" : json.error();
      Log::warn(fmt::format("anthropic_provider: stream event dropped: {} \xE2\x80\x94 type: {} data: {}", why, name,
                            prefix(data, 200)));
      return;
    }
    if (name == "message_start") {
      message_start(*json);
    } else if (name == "content_block_start") {
      content_block_start(*json);
    } else if (name == "content_block_delta") {
      content_block_delta(*json);
    } else if (name == "message_delta") {
      message_delta(*json);
    } else if (name == "error") {
      // Without a text message the raw event data becomes the error text, so the failure is
      // reported either way. Setting the error also makes finished() true, which stops the
      // reading.
      const std::string* message = string_member(member(*json, "error"), "message");
      tally_.error = message ? *message : std::string(data);
    }
  }

  Result<Types::stream_complete> result() const { return tally_.result(); }

 private:
  void message_start(const Json& data) {
    const Json* message = member(data, "message");
    if (!message || !message->is_object()) {
      warn_parse_error("message_start.usage", "no message object");
      return;
    }
    const Json* usage = member(message, "usage");
    // Replaces the usage as a whole, with 0 for counts that are missing. A later message_delta
    // overwrites just the counts it carries.
    tally_.usage = parse_usage(usage ? *usage : Json());
  }

  void content_block_start(const Json& data) {
    const Json* block = member(data, "content_block");
    const std::string* type = string_member(block, "type");
    // The start of a text block sends no chunk; its text comes with the text_delta events that
    // follow.
    if (!type || *type != "tool_use") return;
    const std::string* id = string_member(block, "id");
    const std::string* name = string_member(block, "name");
    if (!id || !name) {
      warn_parse_error("content_block_start", "tool_use block without a text id and name");
      return;
    }
    // Set before the chunk is delivered, so the argument pieces that follow carry this id even
    // when the callback failed on the start chunk and deliver logged it.
    tool_id_ = *id;
    deliver(llm_response_chunk::Tool_call_start{*id, *name}, "content_block_start");
  }

  // Passes on pieces of text and of tool arguments; a delta of another type is ignored without a
  // log line. The argument pieces are handed over as unparsed text, since one piece alone need not
  // be valid JSON.
  void content_block_delta(const Json& data) {
    const Json* delta = member(data, "delta");
    const std::string* type = string_member(delta, "type");
    if (!type) return;
    if (*type == "text_delta") {
      const std::string* text = string_member(delta, "text");
      if (!text) {
        warn_parse_error("text_delta", "text_delta without a text");
      } else {
        deliver(llm_response_chunk::Text_delta{*text}, "text_delta");
      }
    }
    if (*type == "input_json_delta") {
      const std::string* partial = string_member(delta, "partial_json");
      if (!partial) {
        warn_parse_error("input_json_delta", "input_json_delta without a partial_json text");
        return;
      }
      auto index = int_member(&data, "index");
      if (!index) warn_parse_error("json_delta.index", "no integer index");
      // The id of the last started tool_use block is preferred. When none has started, the block
      // index stands in as text: index 2 gives "2", and a missing index gives "0".
      std::string id = tool_id_.empty() ? std::to_string(index.value_or(0)) : tool_id_;
      deliver(llm_response_chunk::Tool_call_delta{std::move(id), *partial}, "input_json_delta");
    }
  }

  // The usage here is cumulative: counts it carries replace those kept so far.
  void message_delta(const Json& data) {
    // A stop reason already marks the answer as completed, so a stream that closes after it
    // without a message_stop event is not taken for one cut short.
    if (const std::string* reason = string_member(member(data, "delta"), "stop_reason")) {
      tally_.finish = parse_stop_reason(*reason);
      tally_.completed = true;
    } else {
      warn_parse_error("stop_reason", "no stop_reason text");
    }
    if (const Json* usage = member(data, "usage"); usage && usage->is_object()) {
      Types::usage_stats& kept = tally_.usage;
      take_count(*usage, "input_tokens", kept.prompt_tokens);
      take_count(*usage, "output_tokens", kept.completion_tokens);
      take_count(*usage, "cache_creation_input_tokens", kept.cache_creation_input_tokens);
      take_count(*usage, "cache_read_input_tokens", kept.cache_read_input_tokens);
      // Recomputed from the kept counts, because the event may have carried only one of them: 25
      // input tokens from message_start and 15 output tokens here give 40. Cache counts stay out
      // of the total, as in parse_usage.
      kept.total_tokens = kept.prompt_tokens + kept.completion_tokens;
    }
  }

  // Hands a chunk over and counts it once the callback returned; a callback
  // failure other than a stop is logged and the chunk is not counted.
  void deliver(const llm_response_chunk& chunk, std::string_view context) {
    try {
      on_chunk_(chunk);
      ++tally_.chunks;
    } catch (const Control_exception&) {
      // This handler must stand before the catch-all, which would otherwise log a stop as a failed
      // chunk and let the stream run on.
      throw;
    } catch (...) {
      warn_parse_error(context, Text::current_exception_text());
    }
  }

  const Engine::chunk_callback& on_chunk_;
  // Collects usage, finish reason, chunk count, completion and error while events arrive; result()
  // turns it into the outcome once reading has ended.
  Stream_tally tally_;
  std::string tool_id_;  // of the last tool_use block that started
  // Set by stop() alone; an error event ends the reading through tally_.error instead.
  bool stopped_ = false;
};

// complete and complete_structured.
Result<Types::llm_response> send_plain(const t& provider, const Types::model_config& model,
                                       const std::vector<Types::tool_descriptor>& tools,
                                       const Types::conversation& conversation, const std::optional<Json>& schema,
                                       std::string_view network_text) {
  // Tested before the body is built, so a provider that never had set_network called fails without
  // sending anything.
  if (!provider.net.load()) return std::unexpected(no_network());
  return guarded([&]() -> Result<Types::llm_response> {
    // The schema is absent for complete and present for complete_structured; apart from the
    // network error text, this is the one difference between the two.
    auto body = build_request_body(model, tools, conversation, false, schema);
    if (!body) return std::unexpected(body.error());
    auto headers = auth_headers(provider);
    auto answer = post_json({provider.base_url, kMessagesPath, headers, *body, network_text});
    if (!answer) return std::unexpected(answer.error());
    auto response = parse_llm_response(*answer);
    // An answer that arrived but lacks the expected shape becomes Internal, while a failed request
    // keeps the category that post_json gave it.
    if (!response) return std::unexpected(error_category::Internal{response.error()});
    return std::move(*response);
  });
}

}  // namespace

Types::error_category http_error_to_error_category(const Http_client::http_error& error) {
  return error_of_http(error);
}

Types::finish_reason parse_stop_reason(std::string_view reason) {
  if (reason == "tool_use") return Types::finish_reason::Tool_calls;
  if (reason == "max_tokens") return Types::finish_reason::Max_tokens;
  return Types::finish_reason::Stop;
}

Types::usage_stats parse_usage(const Json& usage) {
  auto count = [&](std::string_view key) { return int_member(&usage, key).value_or(0); };
  Types::usage_stats out{};
  out.prompt_tokens = count("input_tokens");
  out.completion_tokens = count("output_tokens");
  // Cache counts are reported beside the total and not added to it: 10 input, 5 output and 100
  // cache read tokens give a total of 15.
  out.total_tokens = out.prompt_tokens + out.completion_tokens;
  out.cache_creation_input_tokens = count("cache_creation_input_tokens");
  out.cache_read_input_tokens = count("cache_read_input_tokens");
  return out;
}

std::expected<std::pair<std::vector<std::string>, std::vector<Types::tool_call>>, std::string>
parse_content_blocks(const Json& content) {
  // The first malformed block fails the whole array, and what was gathered before it is dropped. A
  // block of a type other than text and tool_use is skipped, but it still needs a text "type".
  if (!content.is_array()) return std::unexpected(std::string("Anthropic answer: \"content\" is not an array"));
  std::pair<std::vector<std::string>, std::vector<Types::tool_call>> out;
  for (const Json& block : content.as_array()) {
    const std::string* type = string_member(&block, "type");
    if (!type) return std::unexpected(std::string("Anthropic answer: content block without a text \"type\""));
    if (*type == "text") {
      const std::string* text = string_member(&block, "text");
      if (!text) return std::unexpected(std::string("Anthropic answer: text block without a text \"text\""));
      out.first.push_back(*text);
    } else if (*type == "tool_use") {
      const std::string* id = string_member(&block, "id");
      const std::string* name = string_member(&block, "name");
      if (!id || !name) {
        return std::unexpected(std::string("Anthropic answer: tool_use block without a text \"id\" and \"name\""));
      }
      const Json* input = member(block, "input");
      // A missing input is accepted, unlike a missing id or name: the call then gets a default
      // Json as its arguments.
      out.second.push_back(Types::tool_call{*id, *name, input ? *input : Json()});
    }
  }
  return out;
}

std::expected<Types::llm_response, std::string> parse_llm_response(const Json& answer) {
  const std::string* model = string_member(&answer, "model");
  if (!model) return std::unexpected(std::string("Anthropic answer: no text \"model\""));
  const Json* content = member(answer, "content");
  // A missing "content" is passed on as a default Json, which parse_content_blocks rejects as not
  // being an array, so missing and malformed content share one error.
  auto blocks = parse_content_blocks(content ? *content : Json());
  if (!blocks) return std::unexpected(blocks.error());
  Types::llm_response out{};
  // The pieces are joined with nothing between them: "Hel" and "lo" give "Hello". When there is no
  // text block, out.text is not assigned, so an answer of tool calls alone differs from one with
  // an empty text block.
  if (!blocks->first.empty()) {
    std::string text;
    for (const auto& piece : blocks->first) text += piece;
    out.text = std::move(text);
  }
  if (!blocks->second.empty()) out.tool_calls = std::move(blocks->second);
  const std::string* stop = string_member(&answer, "stop_reason");
  // A missing stop reason does not fail the answer; it reads as Stop, like a reason that
  // parse_stop_reason does not know.
  out.finish_reason = stop ? parse_stop_reason(*stop) : Types::finish_reason::Stop;
  const Json* usage = member(answer, "usage");
  out.usage = parse_usage(usage ? *usage : Json());
  out.model = *model;
  return out;
}

// Gathers the event and data lines of one event until an empty line closes it, then hands both to
// the reader. The lines "event: message_start", "data: {...}" and an empty one lead to a single
// handle call with that name and that data. Lines with another prefix are passed over.
Result<Types::stream_complete> read_stream(Http_client::Line_reader& lines, const Engine::chunk_callback& on_chunk) {
  Event_reader reader(on_chunk);
  std::string event;
  std::string data;
  while (!reader.finished()) {
    auto line = lines.next_line();
    if (!line) {
      // The lines may end without the empty one that closes the last event. Data still held is
      // handled here, so a stop reason or error in it is not lost.
      if (!data.empty()) reader.handle(event, data);
      break;
    }
    std::string_view text = *line;
    if (text.starts_with("event: ")) {
      // The 7 is the length of "event: ", as the 6 below is that of "data: "; each must change
      // together with its prefix.
      event.assign(text.substr(7));
      // Acts on the name line itself, so the loop ends without waiting for the event's data or its
      // closing empty line.
      if (event == "message_stop") reader.stop();
    } else if (text.starts_with("data: ")) {
      data.assign(text.substr(6));
    } else if (text.empty() && !data.empty()) {
      reader.handle(event, data);
      // Cleared so that a following event without a name line is not handled under this one's
      // name.
      event.clear();
      data.clear();
    }
  }
  return reader.result();
}

Result<Types::llm_response> complete(const t& provider, const Types::model_config& model,
                                     const std::vector<Types::tool_descriptor>& tools,
                                     const Types::conversation& conversation) {
  return send_plain(provider, model, tools, conversation, std::nullopt, "Network error during Anthropic request");
}

Result<Types::llm_response> complete_structured(const t& provider, const Types::model_config& model,
                                                const std::vector<Types::tool_descriptor>& tools,
                                                const Types::conversation& conversation, const Json& schema) {
  return send_plain(provider, model, tools, conversation, schema,
                    "Network error during Anthropic structured request");
}

Result<Types::stream_complete> stream(const t& provider, const Types::model_config& model,
                                      const std::vector<Types::tool_descriptor>& tools,
                                      const Types::conversation& conversation, const Types::stream_config&,
                                      const Engine::chunk_callback& on_chunk) {
  if (!provider.net.load()) return std::unexpected(no_network());
  return guarded([&]() -> Result<Types::stream_complete> {
    // No schema is passed, so a streamed answer is never asked to follow one.
    auto body = build_request_body(model, tools, conversation, true);
    if (!body) return std::unexpected(body.error());
    auto headers = auth_headers(provider);
    // The lambda runs on the calling thread once the response head has arrived. An error status
    // therefore never reaches read_stream, and both references it captures are still alive.
    return post_event_stream({provider.base_url, kMessagesPath, headers, *body, "Network error during Anthropic stream"},
                             [&](Http_client::Line_reader& lines) { return read_stream(lines, on_chunk); });
  });
}

Result<std::vector<std::vector<double>>> embed(const t&, const std::vector<std::string>&) {
  return std::unexpected(error_category::Embedding_unsupported{});
}

// Exists because service() has to hand over a close operation.
void close(const t&) {}

Engine::llm_service service(std::shared_ptr<t> provider) {
  // embed is not handed over, so the service has no embedding operation; Embedding_unsupported
  // comes only from calling embed directly.
  return service_over<t>(std::move(provider), complete, stream, close, complete_structured);
}

}  // namespace vey::Anthropic_provider
