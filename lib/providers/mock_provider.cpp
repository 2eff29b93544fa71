/*
 * Answers completion, streaming and embedding calls inside the process from scripted replies and
 * settings, and records them for later inspection. The functions handed out by create share one
 * Service, and with it the position in the replies and a history that the caller holds too. A
 * completion or stream waits for the set delay, is recorded and then takes the next reply; a
 * structured one builds its answer from the settings or the schema instead. Histories append under
 * a mutex and hand out copies, latest first. Embedding vectors depend on nothing but the text, so
 * equal texts give equal vectors.
 */
#include "providers/mock_provider.hpp"

#include "platform/clock.hpp"
#include "platform/fiber.hpp"

namespace vey::Mock_provider {
namespace {

using Types::error_category;
using Types::llm_response_chunk;

template <class T>
std::optional<T> nth_latest(const std::vector<T>& oldest_first, std::int64_t n) {
  // n counts back from the newest entry. With three entries, 0 reads index 2 and 2 reads index 0;
  // 3 and -1 give nothing.
  if (n < 0 || n >= static_cast<std::int64_t>(oldest_first.size())) return std::nullopt;
  return oldest_first[oldest_first.size() - 1 - static_cast<std::size_t>(n)];
}

template <class T>
std::vector<T> latest_first(const std::vector<T>& oldest_first) {
  return std::vector<T>(oldest_first.rbegin(), oldest_first.rend());
}

// The shared state of one scripted service.
class Service {
 public:
  Service(std::vector<mock_reply> replies, options settings, std::shared_ptr<call_history> history)
      : replies_(std::move(replies)), settings_(std::move(settings)), history_(std::move(history)) {}

  Result<Types::llm_response> complete(const Types::model_config& model, const std::vector<Types::tool_descriptor>& tools,
                                       const Types::conversation& conversation) {
    maybe_delay();
    // Recorded before the reply is chosen, so calls that end in a scripted error are in the
    // history too. The time is taken after the delay.
    history_->add_complete_call({model, tools, conversation, Clock::now()});
    auto response = next_response();
    // Whatever kind of error was scripted, the caller gets Internal with the text from
    // format_error, for example "rate_limited".
    if (!response) return std::unexpected(error_category::Internal{response.error()});
    apply_reasoning(*response);
    return std::move(*response);
  }

  // Plays one reply as chunks in a fixed order: reasoning, text, a start and a delta for each tool
  // call, usage, done. count_chunks computes the total from the response instead of counting the
  // calls, so a change to the chunks sent here needs the same change there.
  Result<Types::stream_complete> stream(const Types::model_config& model,
                                        const std::vector<Types::tool_descriptor>& tools,
                                        const Types::conversation& conversation,
                                        const Engine::chunk_callback& on_chunk) {
    maybe_delay();
    history_->add_stream_call({model, tools, conversation, Clock::now()});
    auto response = next_response();
    if (!response) return std::unexpected(error_category::Internal{response.error()});
    try {
      if (settings_.reasoning) {
        on_chunk(llm_response_chunk::Reasoning_delta{*settings_.reasoning});
        // Set on the response as well, because count_chunks reads it there to count the reasoning
        // chunk.
        response->reasoning_content = settings_.reasoning;
      }
      if (response->text) on_chunk(llm_response_chunk::Text_delta{*response->text});
      for (const auto& call : response->tool_calls.value_or(std::vector<Types::tool_call>{})) {
        on_chunk(llm_response_chunk::Tool_call_start{call.id, call.name});
        // The arguments go out whole in a single delta, with "null" in their place when they
        // cannot be written as JSON.
        on_chunk(llm_response_chunk::Tool_call_delta{call.id, call.arguments.write().value_or("null")});
      }
      on_chunk(llm_response_chunk::Usage_update{response->usage});
      on_chunk(llm_response_chunk::Done{response->finish_reason});
    } catch (const Control_exception&) {
      // This handler has to stand before the general one, so that a control exception thrown by
      // the callback reaches the caller and does not become an Internal error.
      throw;
    } catch (const std::exception& e) {
      // Any other standard exception from the callback ends the stream as a failure; chunks
      // already delivered are not taken back.
      return std::unexpected(error_category::Internal{e.what()});
    }
    return Types::stream_complete{response->usage, response->finish_reason, count_chunks(*response)};
  }

  // Takes no scripted reply and leaves the reply position alone, so structured calls can be mixed
  // in without shifting the script. They are recorded among the complete calls.
  Result<Types::llm_response> complete_structured(const Types::model_config& model,
                                                  const std::vector<Types::tool_descriptor>& tools,
                                                  const Types::conversation& conversation, const Json& schema) {
    maybe_delay();
    history_->add_complete_call({model, tools, conversation, Clock::now()});
    Json answer = settings_.structured ? *settings_.structured : synthesize_from_schema(schema);
    Types::llm_response out{};
    out.text = answer.write().value_or("null");
    out.finish_reason = Types::finish_reason::Stop;
    out.usage = settings_.usage;
    out.model = settings_.model;
    return out;
  }

  void close() { history_->add_close(); }

 private:
  std::expected<Types::llm_response, std::string> next_response() {
    // An empty script answers each call with the text "mock".
    if (replies_.empty()) return to_response(Text_reply{"mock"}, settings_);
    std::size_t at = 0;
    if (replies_.size() > 1) {
      // Reading and advancing the position under one lock gives concurrent calls different turns.
      // With three replies the positions run 0, 1, 2, 0. A single reply needs neither counter nor
      // lock.
      std::lock_guard lock(counter_mutex_);
      at = next_;
      next_ = (next_ + 1) % replies_.size();
    }
    return to_response(replies_[at], settings_);
  }

  void apply_reasoning(Types::llm_response& response) const {
    if (settings_.reasoning) response.reasoning_content = settings_.reasoning;
  }

  void maybe_delay() const {
    // A missing, zero or negative delay does not sleep at all. The wait is given the current stop
    // token along with the duration.
    if (settings_.delay && *settings_.delay > 0.0) sleep_for(current_stop_token(), duration_from_seconds(*settings_.delay));
  }

  // The replies and settings never change after construction, so concurrent calls read them
  // without a lock.
  const std::vector<mock_reply> replies_;
  const options settings_;
  const std::shared_ptr<call_history> history_;
  std::mutex counter_mutex_;
  std::size_t next_ = 0;  // guarded by counter_mutex_: position of the next reply
};

// Each call moves the caller's state on by a fixed odd step and returns a scrambled copy of it.
// Repeated calls on one state thus give a series that its starting value fully determines.
std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

std::vector<recorded_call> call_history::complete_calls() const {
  std::lock_guard lock(mutex_);
  // The copy is made while the lock is held, so calls recorded later do not alter the caller's
  // list.
  return latest_first(complete_);
}

std::vector<recorded_call> call_history::stream_calls() const {
  std::lock_guard lock(mutex_);
  return latest_first(stream_);
}

void call_history::add_complete_call(recorded_call call) {
  std::lock_guard lock(mutex_);
  // Entries must be added at the back: nth_latest and latest_first both rely on the oldest being
  // first.
  complete_.push_back(std::move(call));
}

void call_history::add_stream_call(recorded_call call) {
  std::lock_guard lock(mutex_);
  stream_.push_back(std::move(call));
}

std::optional<recorded_call> call_history::nth_complete(std::int64_t n) const {
  std::lock_guard lock(mutex_);
  return nth_latest(complete_, n);
}

std::optional<recorded_call> call_history::nth_stream(std::int64_t n) const {
  std::lock_guard lock(mutex_);
  return nth_latest(stream_, n);
}

std::int64_t call_history::count() const {
  std::lock_guard lock(mutex_);
  // Both sizes are read under one lock, so the sum matches a single moment. Two complete calls and
  // one stream give 3.
  return static_cast<std::int64_t>(complete_.size() + stream_.size());
}

std::vector<embed_call> embed_history::embed_calls() const {
  std::lock_guard lock(mutex_);
  return latest_first(calls_);
}

void embed_history::add(embed_call call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

std::optional<embed_call> embed_history::nth(std::int64_t n) const {
  std::lock_guard lock(mutex_);
  return nth_latest(calls_, n);
}

std::int64_t embed_history::count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::int64_t>(calls_.size());
}

// Each function that uses the service captures the shared pointer, so it lives as long as any copy
// of them. The returned history is the very object the service writes to, so calls show up in it
// at once.
std::pair<Engine::llm_service, std::shared_ptr<call_history>> create(std::vector<mock_reply> replies,
                                                                     options settings) {
  auto history = create_history();
  auto service = std::make_shared<Service>(std::move(replies), std::move(settings), history);
  Engine::llm_service out;
  out.complete = [service](const auto& model, const auto& tools, const auto& conversation) {
    return service->complete(model, tools, conversation);
  };
  // The fourth argument is accepted to fit the signature and ignored.
  out.stream = [service](const auto& model, const auto& tools, const auto& conversation, const auto&,
                         const auto& on_chunk) { return service->stream(model, tools, conversation, on_chunk); };
  out.close = [service] { service->close(); };
  out.complete_structured = [service](const auto& model, const auto& tools, const auto& conversation,
                                      const Json& schema) {
    return service->complete_structured(model, tools, conversation, schema);
  };
  // Does not touch the service, so listing models leaves no trace in the history.
  out.list_models = []() -> Result<std::vector<std::string>> { return std::vector<std::string>{std::string(kListedModel)}; };
  return {std::move(out), std::move(history)};
}

std::shared_ptr<call_history> create_history() { return std::make_shared<call_history>(); }
std::int64_t call_count(const call_history& history) { return history.count(); }
// Index 0 is the newest entry; the result is empty when no such call was recorded.
std::optional<recorded_call> last_complete_call(const call_history& history) { return history.nth_complete(0); }
std::optional<recorded_call> last_stream_call(const call_history& history) { return history.nth_stream(0); }
std::optional<recorded_call> nth_complete_call(const call_history& history, std::int64_t n) {
  return history.nth_complete(n);
}
std::optional<recorded_call> nth_stream_call(const call_history& history, std::int64_t n) {
  return history.nth_stream(n);
}

std::pair<Engine::embed_service, std::shared_ptr<embed_history>> mock_embed_service() {
  auto history = create_embed_history();
  Engine::embed_service out;
  out.embed = [history](const std::vector<std::string>& texts) -> Result<std::vector<std::vector<double>>> {
    history->add({texts, Clock::now()});
    std::vector<std::vector<double>> vectors;
    vectors.reserve(texts.size());
    // One vector for each text, in the order of the input; an empty input gives an empty list but
    // is still recorded.
    for (const auto& text : texts) vectors.push_back(vector_for_input(text));
    return vectors;
  };
  // Unlike the function that create installs, closing records nothing here.
  out.close = [] {};
  return {std::move(out), std::move(history)};
}

std::shared_ptr<embed_history> create_embed_history() { return std::make_shared<embed_history>(); }
std::int64_t embed_call_count(const embed_history& history) { return history.count(); }
std::optional<embed_call> last_embed_call(const embed_history& history) { return history.nth(0); }
std::optional<embed_call> nth_embed_call(const embed_history& history, std::int64_t n) { return history.nth(n); }

std::string format_error(const error_category& error) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, error_category::Timeout>) {
          return "timeout";
        } else if constexpr (std::is_same_v<E, error_category::Rate_limited>) {
          return "rate_limited";
        } else if constexpr (std::is_same_v<E, error_category::Embedding_unsupported>) {
          return "embedding_unsupported";
        } else {
          // All remaining kinds are expected to carry a message. A new kind without that member
          // fails to compile here until it gets a branch of its own.
          return e.message;
        }
      },
      error);
}

// Usage and model come from the settings whatever the reply holds; the reply supplies text, tool
// calls and finish reason. A scripted error leaves by the error path, already turned into text.
std::expected<Types::llm_response, std::string> to_response(const mock_reply& reply, const options& settings) {
  Types::llm_response out{};
  out.usage = settings.usage;
  out.model = settings.model;
  if (const auto* text = std::get_if<Text_reply>(&reply)) {
    out.text = text->text;
    out.finish_reason = Types::finish_reason::Stop;
  } else if (const auto* calls = std::get_if<Tool_calls_reply>(&reply)) {
    out.text = calls->text;
    out.tool_calls = calls->calls;
    out.finish_reason = Types::finish_reason::Tool_calls;
  } else {
    // std::get relies on Error_reply being the one alternative left; another reply type without
    // its own branch would make it throw.
    return std::unexpected(format_error(std::get<Error_reply>(reply).error));
  }
  return out;
}

std::int64_t count_chunks(const Types::llm_response& response) {
  std::int64_t calls = response.tool_calls ? static_cast<std::int64_t>(response.tool_calls->size()) : 0;
  // Tool calls count twice, for start and delta, and the closing 2 stands for usage and done. A
  // reply with text and two tool calls gives 1 + 0 + 4 + 2 = 7.
  return (response.text ? 1 : 0) + (response.reasoning_content ? 1 : 0) + 2 * calls + 2;
}

// An object schema whose property "n" has type "integer" gives {"n": 0}. Only one level is filled:
// a nested object property becomes an empty object, and its own properties are not visited.
Json synthesize_from_schema(const Json& schema) {
  if (!schema.is_object()) return Json();
  const Json* type = schema.find("type");
  if (!type) return Json::object();
  // A type other than "object" at the top gives that type's bare default, not an object around it.
  if (!type->is_string() || type->as_string() != "object") return default_for_type(*type);
  const Json* properties = schema.find("properties");
  Json out = Json::object();
  if (!properties || !properties->is_object()) return out;
  for (const auto& [name, property] : properties->as_object()) {
    const Json* property_type = property.is_object() ? property.find("type") : nullptr;
    out.push_back(name, property_type ? default_for_type(*property_type) : Json());
  }
  return out;
}

Json default_for_type(const Json& type) {
  // A type given as a list, such as ["string", "null"], ends here, as do unknown names at the end.
  if (!type.is_string()) return Json();
  const std::string& name = type.as_string();
  if (name == "string") return Json("");
  if (name == "number") return Json(0.0);
  if (name == "integer") return Json(0);
  if (name == "boolean") return Json(false);
  if (name == "array") return Json::array();
  if (name == "object") return Json::object();
  return Json();
}

std::vector<double> vector_for_input(std::string_view text) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;  // FNV-1a
  // Reading bytes as unsigned keeps those above 127 from being sign-extended, which would flip the
  // upper bits of the hash and make it depend on the platform's char.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001B3ULL;
  }
  // The hash seeds the generator, so the numbers below follow from the text alone. An empty text
  // keeps the starting hash and still gets a full vector.
  std::uint64_t state = hash;
  std::vector<double> out;
  out.reserve(kEmbeddingLength);
  for (std::size_t i = 0; i < kEmbeddingLength; ++i) {
    // 53 random bits, offset by half a step: strictly inside (0, 1).
    double u = (static_cast<double>(splitmix64(state) >> 11) + 0.5) * 0x1.0p-53;
    // Stretches the unit range to -1 to 1: 0.75 becomes 0.5 and 0.25 becomes -0.5. The vector is
    // not scaled to unit length.
    out.push_back(2.0 * u - 1.0);
  }
  return out;
}

}  // namespace vey::Mock_provider
