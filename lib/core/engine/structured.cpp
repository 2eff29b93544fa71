// Structured output: preparing the conversation, the attempt loop and the
// model call with or without the provider's structured mode.
#include "core/engine/structured.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "core/engine/engine.hpp"
#include "core/engine/json_extract.hpp"
#include "core/engine/template.hpp"
#include "core/engine/validation.hpp"
#include "core/types/message.hpp"
#include "platform/log.hpp"

namespace vey::Engine {

namespace {

using Types::conversation;
using Types::error_category;

// The message of a failed template rendering, as the fallback warning
// shows it.
std::string render_failure_text(const error_category& e) {
  if (auto* i = std::get_if<error_category::Invalid_input>(&e)) return i->message;
  if (auto* i = std::get_if<error_category::Internal>(&e)) return i->message;
  return "render failed";
}

// A template that fails to render does not end the exchange: the plain prompt takes its place. The
// appendix is added on both paths.
std::string system_prompt_text(const agent_config& agent) {
  auto prompt = Template::effective_system_prompt(agent, "structured");
  if (!prompt) {
    Log::warn(fmt::format("[engine] Template render failed (structured), falling back to plain system_prompt: {}",
                          render_failure_text(prompt.error())));
    return Types::prompt_text(agent.system_prompt) + Invoke_context::appendix_text();
  }
  return Types::prompt_text(*prompt) + Invoke_context::appendix_text();
}

conversation initial_conversation(const structured_options& options, const agent_config& agent,
                                  const std::string& user_text) {
  // The appendix text is added only by system_prompt_text, so a continued conversation gets none
  // here.
  if (!options.conversation) return make_conversation(system_prompt_text(agent), user_text);
  conversation c = *options.conversation;
  Types::message m;
  m.role = Types::message_role::User;
  m.content_blocks = Message::content_of_string(user_text);
  c.messages.push_back(std::move(m));
  return c;
}

// One model call. Without the provider's structured mode, the instruction
// goes into this request's first message only; the caller's conversation
// keeps its first message unchanged.
Result<Types::llm_response> call_model(const llm_service& service, const agent_config& agent,
                                       const conversation& c, const Json& schema,
                                       const std::string& instruction) {
  // The schema travels as an argument on this path, so the instruction goes unused.
  if (service.complete_structured) return service.complete_structured(agent.model, agent.tools, c, schema);
  // front() needs at least one message, and before_call may have returned an empty conversation;
  // that one is sent without the instruction.
  if (c.messages.empty()) return service.complete(agent.model, agent.tools, c);
  conversation request = c;
  Types::message& first = request.messages.front();
  first.content_blocks = Message::content_of_string(Message::text_of_message(first) + "\n\n" + instruction);
  return service.complete(agent.model, agent.tools, request);
}

}  // namespace

std::string structured_instruction(const std::string& schema_json) {
  return "You MUST respond with a valid JSON object matching this exact schema: " + schema_json +
         "\nDo not include any text outside the JSON object.";
}

structured_result run_structured(const structured_options& options, const Json& schema,
                                 const llm_service& service, const Cancellation::token& token,
                                 const agent_config& agent, const std::string& user_text) {
  // Built before anything can fail, because every failure carries the conversation.
  conversation c = initial_conversation(options, agent, user_text);
  // A schema read from JSON text is always writable; one built with a
  // non-finite number cannot be shown to the model.
  auto schema_json = schema.write();
  if (!schema_json) return std::unexpected(invoke_failure{error_category::Invalid_input{schema_json.error()}, c});
  const std::string instruction = structured_instruction(*schema_json);

  // Captures c by reference, so each failure holds the conversation as it stands when fail is
  // called, not as it was at the start.
  auto fail = [&](error_category e) { return std::unexpected(invoke_failure{std::move(e), c}); };
  for (std::int64_t attempt = 1;; ++attempt) {
    // The token is looked at between model calls only. A flag raised during a call is noticed if
    // another attempt begins; an answer that validates is still returned.
    if (Cancellation::is_cancelled(token)) return fail(error_category::Timeout{});
    if (options.before_call) {
      // The replacement overwrites c itself, so later answers and feedback build on it.
      if (auto replaced = options.before_call(c)) c = std::move(*replaced);
    }

    auto answer = call_model(service, agent, c, schema, instruction);
    if (!answer) return fail(std::move(answer.error()));
    Types::llm_response response = std::move(*answer);
    if (options.after_call) {
      // Replaced before it is stored, so the conversation, the parser and the returned response
      // all see the same answer.
      if (auto replaced = options.after_call(response)) response = std::move(*replaced);
    }
    c = add_assistant_message(std::move(c), response);

    // With retry_limit 3 this is false for attempts 1 and 2 and true for 3. With 0 or a negative
    // limit it is already true at attempt 1, after one model call.
    const bool last = attempt >= options.retry_limit;
    // An answer without text is parsed as an empty string and takes the same path as any other
    // unparsable one.
    auto parsed = Json_extract::extract_json_from_text(response.text.value_or(""));
    if (!parsed) {
      const std::string& why = parsed.error();
      // Reported before the test for the last attempt, so the final failure is reported too, and
      // before feedback is added, so the callback's conversation ends with the failed answer.
      if (options.on_failure) options.on_failure(attempt, error_category::Invalid_input{"JSON parse: " + why}, c);
      if (last)
        return fail(error_category::Invalid_input{fmt::format("JSON parse failed after {} attempt(s): {}", attempt, why)});
      // Feedback is added only when another call follows; the conversation in a final failure
      // therefore ends with the model's answer, not with an unanswered request.
      c = add_user_feedback(std::move(c), "Your previous response was not valid JSON: " + why +
                                              ". Please respond with valid JSON matching the schema.");
      continue;
    }

    auto valid = Validation::validate_tool_input_result(schema, *parsed);
    if (!valid) {
      if (options.on_failure) options.on_failure(attempt, valid.error(), c);
      // The error may be moved out here because on_failure has already been given it, and feedback
      // is built only when the exchange goes on.
      if (last) return fail(std::move(valid.error()));
      c = add_user_feedback(std::move(c), "Schema violation: " + error_category_to_string(valid.error()) +
                                              ". Please respond with JSON matching the schema.");
      continue;
    }
    // If the first answer is rejected and the second passes, attempts is 2 and the conversation
    // still holds the rejected answer and its feedback.
    return structured_output{std::move(*parsed), std::move(response), std::move(c), attempt};
  }
}

}  // namespace vey::Engine
