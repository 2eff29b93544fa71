// Plain generation: the run's loop over model calls with its continuation
// rules, and its tool-less model call.
#include "core/engine/generate.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "core/engine/json_extract.hpp"
#include "core/types/ids.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace vey::Generate {

namespace {

using Types::conversation;
using Types::error_category;
using Types::finish_reason;

// How the failure warning names an error.
std::string failure_text(const error_category& e) {
  // Only these four kinds get a text of their own; the rest log as "<other>", while the caller of
  // the run still receives the full error.
  if (auto* i = std::get_if<error_category::Invalid_input>(&e)) return i->message;
  if (auto* i = std::get_if<error_category::External_failure>(&e)) return i->message;
  if (auto* i = std::get_if<error_category::Internal>(&e)) return i->message;
  if (std::holds_alternative<error_category::Timeout>(e)) return "Timeout";
  return "<other>";
}

// Serves the log line alone: a Content_filter ending is named here, but the result reports Stop
// for it.
const char* final_finish_text(finish_reason f) {
  switch (f) {
    case finish_reason::Stop:
      return "Stop";
    case finish_reason::Content_filter:
      return "Content_filter";
    default:
      return "Other";
  }
}

// One run: its fixed inputs and the state its loop carries from call to call.
class Run {
 public:
  // Keeps references to the options and the service, so both must outlive the Run. The model
  // settings are copied, so the max_tokens override stays within this run.
  Run(const options& o, const Engine::agent_config& agent, const Engine::llm_service& service)
      : options_(o), service_(service), start_(Clock::monotonic()),
        session_(o.session_id.value_or("unknown")), model_(agent.model) {
    if (o.max_tokens) model_.max_tokens = *o.max_tokens;
  }

  // Each pass checks the limits, asks the model, appends its answer to c, then either ends or
  // appends a continuation request and goes round again. The conversation is moved from step to
  // step, so every exit hands back what was reached.
  generate_run_result loop(conversation c, const Cancellation::token& token) {
    for (;;) {
      Cancellation::check_cancel(token);
      // Reached before the first call too. With a limit of 10 s, a first call that takes 12 s and
      // is cut off after 800 bytes is kept, and the next pass returns those 800 bytes as a partial
      // success. The conversation then ends with a continuation request that got no answer.
      if (options_.total_timeout && elapsed() > *options_.total_timeout) {
        if (!text_.empty()) return succeed(finish_reason::Max_tokens, std::move(c));
        Log::warn(fmt::format("[generate] total_timeout={:.1f}s exceeded with no accumulated text (elapsed={:.2f}s)",
                              *options_.total_timeout, elapsed()));
        return fail(error_category::Timeout{}, std::move(c));
      }

      const Types::Task_id task_id = Types::Task_id::create();
      emit(Types::event::Llm_request_sent{task_id, model_.model_name});
      auto answer = run_llm_with_optional_streaming(service_, model_, c, options_.on_chunk);
      if (!answer) {
        Log::warn("[generate] LLM call failed: " + failure_text(answer.error()));
        return fail(std::move(answer.error()), std::move(c));
      }
      const Types::llm_response& r = *answer;
      emit(Types::event::Llm_response_received{task_id, r.usage});
      token_sum_ += r.usage.total_tokens;
      answered_ = true;
      const std::string piece = r.text.value_or("");
      // Appended before the finish reason is looked at, so the failures below also return a
      // conversation that includes this answer.
      c = add_assistant_message(std::move(c), r);

      switch (r.finish_reason) {
        case finish_reason::Stop:
        case finish_reason::Content_filter:
          Log::info(fmt::format("[generate] final answer: finish={}, {} chars, {} continuations",
                                final_finish_text(r.finish_reason), piece.size(), continuations_));
          text_ += piece;
          return succeed(finish_reason::Stop, std::move(c));
        case finish_reason::Tool_calls:
          Log::warn(fmt::format(
              "[generate] unexpected tool_calls in pure-generation mode; treating as Stop and ignoring {} tool call(s)",
              r.tool_calls ? r.tool_calls->size() : 0));
          text_ += piece;
          return succeed(finish_reason::Stop, std::move(c));
        case finish_reason::Max_tokens:
          break;
      }

      // Cut off by the output limit.
      if (text_.empty() && !r.text) {
        Log::warn("[generate] initial response returned no content with Max_tokens; treating as hard error");
        return fail(error_category::Internal{"Generate failed: model returned no content"}, std::move(c));
      }
      // Empty pieces never reach the diminishing-returns cut (nothing has
      // been generated yet), so without this bound a model that keeps
      // answering nothing would be asked again forever.
      if (text_.empty() && piece.empty() && ++empty_pieces_ >= max_empty_pieces) {
        Log::warn(fmt::format("[generate] {} empty responses with Max_tokens in a row; giving up", empty_pieces_));
        return fail(error_category::Internal{"model returned no content"}, std::move(c));
      }
      emit(Types::event::Llm_response_truncated{task_id, model_.model_name, finish_reason::Max_tokens});
      // Must be read before the piece is joined, or the first piece would pass for a continuation.
      // A first piece of 300 bytes is therefore continued, however short it is.
      const bool continuation = !text_.empty();
      const std::size_t previous = text_.size();
      text_ += piece;
      const std::size_t trimmed = Text::trim_blanks(piece).size();
      // The piece is already joined untrimmed, so a short one still counts towards the answer.
      // Pieces of 2000 and then 120 bytes, both cut off, give 2120 bytes with one continuation; a
      // trimmed size of exactly 500 would go on.
      if (continuation && trimmed < min_continuation_bytes) {
        Log::info(fmt::format("[generate] diminishing-returns: new chunk={} chars (trimmed), terminating partial",
                              trimmed));
        return succeed(finish_reason::Max_tokens, std::move(c));
      }
      c = add_user_feedback(std::move(c), continuation_request);
      // Sent before the increment, so the event numbers the first continuation 0 while the log
      // line below says 1.
      emit(Types::event::Generate_continuation{task_id, continuations_, static_cast<std::int64_t>(piece.size())});
      ++continuations_;
      Log::info(fmt::format("[generate] continue chunk={}: previous={} chars, new_chunk={} chars", continuations_,
                            previous, piece.size()));
    }
  }

 private:
  double elapsed() const { return Clock::monotonic() - start_; }

  void emit(Types::event e) const {
    if (options_.on_event) options_.on_event(e);
  }

  // Moves the joined text out of the Run, so it has to be the last step of a run.
  generate_run_result succeed(finish_reason finish, conversation c) {
    Types::generate_result result{std::move(text_),
                                  finish,
                                  continuations_,
                                  answered_ ? std::optional<std::int64_t>(token_sum_) : std::nullopt,
                                  session_,
                                  elapsed()};
    return generate_output{std::move(result), std::move(c)};
  }

  static generate_run_result fail(error_category e, conversation c) {
    return std::unexpected(invoke_failure{std::move(e), std::move(c)});
  }

  const options& options_;
  const Engine::llm_service& service_;
  const double start_;
  const std::string session_;
  Types::model_config model_;

  // Whether this is empty also steers the loop: it decides between Timeout and partial success,
  // whether empty answers are counted, and whether a piece is a continuation.
  std::string text_;
  std::int64_t continuations_ = 0;
  std::int64_t token_sum_ = 0;
  bool answered_ = false;
  int empty_pieces_ = 0;
};

}  // namespace

generate_run_result run(const options& options, const Engine::agent_config& agent, const std::string& user_text,
                        const Cancellation::token& token, const Engine::llm_service& service) {
  // The clock for total_timeout starts here.
  Run run(options, agent, service);
  // The appendix comes from the context bound to the calling thread, so a caller that wants it
  // must call run inside with_context.
  const std::string system_prompt = Types::prompt_text(agent.system_prompt) + Invoke_context::appendix_text();
  Log::info(fmt::format(
      "[generate] starting pure generation: session={} model={} system_prompt={} chars user_message={} chars "
      "total_timeout={}",
      options.session_id.value_or("unknown"), agent.model.model_name, system_prompt.size(), user_text.size(),
      options.total_timeout ? fmt::format("{:.1f}s", *options.total_timeout) : std::string("none")));
  return run.loop(make_conversation(system_prompt, user_text), token);
}

Result<Types::llm_response> run_llm_with_optional_streaming(const Engine::llm_service& service,
                                                            const Types::model_config& model,
                                                            const conversation& conversation,
                                                            const Engine::chunk_callback& on_chunk) {
  auto answer = Engine::run_llm_with_optional_streaming(service, model, {}, conversation, on_chunk);
  // Done before the loop appends the answer, so add_assistant_message never sees the reasoning of
  // a streamed answer. Without on_chunk it is left in place.
  if (answer && on_chunk) answer->reasoning_content.reset();
  return answer;
}

conversation make_conversation(const std::string& system_prompt, const std::string& user_text) {
  conversation c = Engine::make_conversation(system_prompt, user_text);
  // Drops every metadata entry, not just the appendix one.
  c.metadata.clear();
  return c;
}

}  // namespace vey::Generate
