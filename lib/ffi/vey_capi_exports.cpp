// The exported functions that take a runtime handle. Each copies its text
// arguments, takes the interface lock, calls its handler with the runtime id
// and copies the reply out; a NULL text argument answers the function's
// failure value without doing anything. A runtime of the process this one was
// forked from gets, before any lock, what the function answers when a
// runtime's worker gives no reply.
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "ffi/vey_capi_handlers.hpp"
#include "ffi/vey_capi_stream.hpp"
#include "ffi/vey_capi_surface.hpp"

using namespace vey::Vey_capi;

namespace {

// The common shape: answers `failure` when a text argument is NULL; otherwise
// copies the texts and answers elsewhere(copies...) for a runtime made by
// another process (made_elsewhere), or else takes the interface lock and
// answers handler(runtime id, copies...); `failure` when anything fails.
template <class R, class F, class E, class... Texts>
R entry(std::string_view name, R failure, vey_runtime* runtime, F&& handler, E&& elsewhere, Texts... texts) noexcept {
  // With no texts the fold over || is false, so functions that take only a runtime go on. The
  // runtime itself is not tested here.
  if (((texts == nullptr) || ...)) return failure;
  // The copies are made inside c_entry because building a string can raise, and this function is
  // noexcept: an exception outside would end the process.
  return c_entry(name, failure, [&]() -> R {
    // The conditional_t only repeats std::string once per text, so three pointers give a tuple of
    // three strings. They are copied before the lock is taken, so the host's buffers are not read
    // while waiting for it or during the handler.
    std::tuple<std::conditional_t<true, std::string, Texts>...> copies{std::string(texts)...};
    int id = runtime_id(runtime);
    // `elsewhere` gets the copies but no runtime id, and runs without the interface lock, so it
    // must not touch the runtime table.
    if (made_elsewhere(name, id)) return std::apply(elsewhere, copies);
    // The strings are passed as lvalues that live until the handler returns. This is why the
    // handlers' lambdas can take them as `text`.
    return locked([&] { return std::apply([&](auto&... args) -> R { return handler(id, args...); }, copies); });
  });
}

// An integer function; -1 elsewhere.
template <class F, class... Texts>
int code_call(std::string_view name, vey_runtime* runtime, F&& handler, Texts... texts) noexcept {
  // A NULL text, a failure inside c_entry and an inherited runtime all give -1, so the host cannot
  // tell them apart by the code.
  return entry(name, -1, runtime, std::forward<F>(handler), [](auto&...) { return -1; }, texts...);
}

// A text function: the handler's reply copied for the host; NULL for an
// absent reply, and elsewhere.
template <class F, class... Texts>
char* text_call(std::string_view name, vey_runtime* runtime, F&& handler, Texts... texts) noexcept {
  // Holds `handler` by reference, which is enough because entry calls it before returning. The
  // copy for the host is made while the interface lock is still held.
  auto reply_copy = [&](int id, auto&... args) -> char* {
    std::optional<std::string> reply = handler(id, args...);
    // Only an absent reply becomes NULL; an empty text is still a reply and is copied as one.
    return reply ? c_text(*reply) : nullptr;
  };
  // R is spelled out because a bare nullptr would be deduced as std::nullptr_t, which is not the
  // type of the answer.
  return entry<char*>(name, nullptr, runtime, reply_copy, [](auto&...) -> char* { return nullptr; }, texts...);
}

// A JSON function: the handler's reply copied for the host; the no-response
// reply for an absent reply, and elsewhere.
template <class F, class... Texts>
char* reply_call(std::string_view name, vey_runtime* runtime, F&& handler, Texts... texts) noexcept {
  auto reply_copy = [&](int id, auto&... args) -> char* {
    // The conversion to optional lets one wrapper serve handlers that answer a plain string, which
    // is then always present, and handlers that may answer nothing.
    return c_text(or_no_response(std::optional<std::string>(handler(id, args...))));
  };
  // The host can still get NULL from a JSON function: a NULL text or a failure inside c_entry
  // gives NULL, while a missing worker reply gives JSON.
  return entry<char*>(
      name, nullptr, runtime, reply_copy, [](auto&...) { return c_text(no_response_reply); }, texts...);
}

// Any non-zero value is true, -1 included. The answer is never absent, so a caller of the _ext
// functions cannot express the "not given" that vey_invoke and vey_generate pass.
std::optional<bool> flag(int value) { return value != 0; }

using text = const std::string&;

}  // namespace

extern "C" {

// ---- Registration ----

int vey_register_tool(vey_runtime* runtime, const char* name, const char* description, const char* parameters_json) {
  // The texts reach the handler in the order they are listed here, after the runtime id. All are
  // strings by then, so a swapped pair would still compile.
  return code_call("vey_register_tool", runtime, &do_register_tool, name, description, parameters_json);
}

int vey_register_tool_with_handler(vey_runtime* runtime, const char* name, const char* description,
                                   const char* parameters_json, int handler_id) {
  // handler_id is no text and cannot go through the NULL test and the string copies, so the lambda
  // carries it. Capturing it by reference is enough, since the lambda runs before this call
  // returns.
  return code_call(
      "vey_register_tool_with_handler", runtime,
      [&](int id, text n, text d, text p) { return do_register_tool_with_handler(id, n, d, p, handler_id); }, name,
      description, parameters_json);
}

int vey_register_agent(vey_runtime* runtime, const char* agent_json) {
  return code_call("vey_register_agent", runtime, &do_register_agent, agent_json);
}

// ---- Skills ----

int vey_register_skill(vey_runtime* runtime, const char* skill_json) {
  return code_call("vey_register_skill", runtime, &do_register_skill, skill_json);
}

// Without texts the NULL test cannot fail, so NULL here means an absent reply, an inherited
// runtime or a failure.
char* vey_list_skills(vey_runtime* runtime) { return text_call("vey_list_skills", runtime, &do_list_skills); }

int vey_set_user_activated_skills(vey_runtime* runtime, const char* skill_ids_json) {
  return code_call("vey_set_user_activated_skills", runtime, &do_set_user_activated_skills, skill_ids_json);
}

char* vey_get_user_activated_skills(vey_runtime* runtime) {
  return text_call("vey_get_user_activated_skills", runtime, &do_get_user_activated_skills);
}

// ---- Providers, sessions and conversations ----

char* vey_list_llm_providers(vey_runtime* runtime) {
  return text_call("vey_list_llm_providers", runtime, &do_list_llm_providers);
}

int vey_set_default_llm_provider(vey_runtime* runtime, const char* provider_id) {
  return code_call("vey_set_default_llm_provider", runtime, &do_set_default_llm_provider, provider_id);
}

void vey_set_session_id(vey_runtime* runtime, const char* session_id) {
  // The lambda answers 0 only to fit the integer shape. The code is dropped, so a NULL session id
  // or an inherited runtime leaves the session unset without telling the host.
  code_call(
      "vey_set_session_id", runtime,
      [](int id, text session) {
        do_set_session_id(id, session);
        return 0;
      },
      session_id);
}

char* vey_get_session_id(vey_runtime* runtime) { return text_call("vey_get_session_id", runtime, &do_get_session_id); }

// Written out by hand because entry answers the failure value for a NULL text. The order is the
// same as there: copy, test for an inherited runtime, then lock.
int vey_save_conversation(vey_runtime* runtime, const char* scope) {
  // A NULL scope is allowed: the conversation is stored without one.
  return c_entry("vey_save_conversation", -1, [&] {
    std::optional<std::string> copy = text_arg(scope);
    int id = runtime_id(runtime);
    if (made_elsewhere("vey_save_conversation", id)) return -1;
    return locked([&] { return do_save_conversation(id, copy); });
  });
}

int vey_load_conversation(vey_runtime* runtime, const char* session_id) {
  return code_call("vey_load_conversation", runtime, &do_load_conversation, session_id);
}

// ---- Invocation ----

char* vey_invoke(vey_runtime* runtime, const char* agent_id, const char* input) {
  // The two absent values say that the host made no choice about persisting or keeping the
  // conversation; vey_invoke_ext always passes a choice.
  return reply_call(
      "vey_invoke", runtime,
      [](int id, text agent, text in) { return do_invoke(id, agent, in, std::nullopt, std::nullopt); }, agent_id,
      input);
}

char* vey_invoke_ext(vey_runtime* runtime, const char* agent_id, const char* input, int persist_conversation,
                     int keep_conversation) {
  return reply_call(
      "vey_invoke_ext", runtime,
      [&](int id, text agent, text in) {
        // The order matters: both flags have the same type, so swapping them would compile. With 0
        // and 2 the handler gets false and true.
        return do_invoke(id, agent, in, flag(persist_conversation), flag(keep_conversation));
      },
      agent_id, input);
}

char* vey_generate(vey_runtime* runtime, const char* agent_id, const char* input) {
  // Same shape as vey_invoke, with both choices left absent, but it goes to do_invoke_generate.
  return reply_call(
      "vey_generate", runtime,
      [](int id, text agent, text in) { return do_invoke_generate(id, agent, in, std::nullopt, std::nullopt); },
      agent_id, input);
}

char* vey_generate_ext(vey_runtime* runtime, const char* agent_id, const char* input, int persist_conversation,
                       int keep_conversation) {
  return reply_call(
      "vey_generate_ext", runtime,
      [&](int id, text agent, text in) {
        return do_invoke_generate(id, agent, in, flag(persist_conversation), flag(keep_conversation));
      },
      agent_id, input);
}

char* vey_invoke_structured(vey_runtime* runtime, const char* agent_id, const char* input, const char* schema_json) {
  // The schema is required: a NULL schema_json answers NULL and does not fall back to a plain
  // invocation.
  return reply_call(
      "vey_invoke_structured", runtime,
      [](int id, text agent, text in, text schema) { return do_invoke_structured(id, agent, in, schema); }, agent_id,
      input, schema_json);
}

// ---- Streaming ----

char* vey_invoke_stream(vey_runtime* runtime, const char* agent_id, const char* input, vey_chunk_callback callback,
                        void* user_data) {
  // reply_call does not test the runtime, so a NULL one is turned away here, before any stream is
  // set up.
  if (!runtime) return nullptr;
  return reply_call(
      "vey_invoke_stream", runtime,
      [&](int id, text agent, text in) {
        // Built inside the handler so that it exists only while the interface lock is held and the
        // invocation runs. It is destroyed after do_invoke_stream has returned or raised, and is
        // never built for a NULL text or an inherited runtime.
        blocking_stream installed(callback, user_data);
        return do_invoke_stream(id, agent, in);
      },
      agent_id, input);
}

vey_stream* vey_stream_start(vey_runtime* runtime, const char* agent_id, const char* input) {
  // entry would also refuse NULL texts, but only after the handle had been created.
  if (!runtime || !agent_id || !input) return nullptr;
  // Created before entry because both of its branches need it: one starts the run on it, the other
  // ends it at once.
  vey_stream* handle = stream_create(runtime_id(runtime));
  if (!handle) return nullptr;
  // Elsewhere the handle ends as a run that no worker took.
  int started = entry(
      "vey_stream_start", -1, runtime,
      [&](int id, text agent, text in) {
        do_invoke_stream_start(handle, id, agent, in);
        return 0;
      },
      [&](auto&...) {
        // Answers 0 although nothing runs, so the host gets a handle that has already ended with
        // the no-response reply, not a NULL.
        stream_finish_to_c(handle, no_response_reply, true);
        return 0;
      },
      agent_id, input);
  // Only a 0 hands the handle to the host. After a failure no one else will get it, so it is freed
  // here.
  if (started == 0) return handle;
  vey_stream_free(handle);
  return nullptr;
}

// ---- Observation and steering ----

char* vey_health(vey_runtime* runtime) { return reply_call("vey_health", runtime, &do_health); }

char* vey_metrics(vey_runtime* runtime) { return reply_call("vey_metrics", runtime, &do_metrics); }

// The message is required; a NULL one gives -1 and queues nothing.
int vey_steer(vey_runtime* runtime, const char* message) { return code_call("vey_steer", runtime, &do_steer, message); }

int vey_follow_up(vey_runtime* runtime, const char* message) {
  return code_call("vey_follow_up", runtime, &do_follow_up, message);
}

// Does not use reply_call, because an inherited runtime gets a reply built from the run id here,
// not the fixed no-response text. A NULL run_id still answers NULL.
char* vey_workflow_status(vey_runtime* runtime, const char* run_id) {
  // No worker is asked: elsewhere too the status is unknown.
  return entry<char*>(
      "vey_workflow_status", nullptr, runtime, [](int id, text r) { return c_text(do_workflow_status(id, r)); },
      [](text r) { return c_text(workflow_status_reply(r)); }, run_id);
}

// ---- Workflows, approvals and parallel invocations ----

char* vey_submit_workflow(vey_runtime* runtime, const char* workflow_json) {
  return reply_call("vey_submit_workflow", runtime, &do_submit_workflow, workflow_json);
}

// Both texts are required: an approval with a NULL approver answers -1 and never reaches the
// handler.
int vey_approve_workflow(vey_runtime* runtime, const char* run_id, const char* approver) {
  return code_call("vey_approve_workflow", runtime, &do_approve_workflow, run_id, approver);
}

char* vey_resume_workflow(vey_runtime* runtime, const char* run_id) {
  return reply_call("vey_resume_workflow", runtime, &do_resume_workflow, run_id);
}

int vey_workflow_cancel(vey_runtime* runtime, const char* run_id) {
  return code_call("vey_workflow_cancel", runtime, &do_workflow_cancel, run_id);
}

int vey_register_approval_handler(vey_runtime* runtime, const char* config_json) {
  return code_call("vey_register_approval_handler", runtime, &do_register_approval_handler, config_json);
}

// run_id comes before outcome_json, as the handler receives them in this order.
int vey_resume_approval(vey_runtime* runtime, const char* run_id, const char* outcome_json) {
  return code_call("vey_resume_approval", runtime, &do_resume_approval, run_id, outcome_json);
}

char* vey_invoke_parallel(vey_runtime* runtime, const char* request_json) {
  return reply_call("vey_invoke_parallel", runtime, &do_invoke_parallel, request_json);
}

// ---- Embeddings ----

char* vey_embed(vey_runtime* runtime, const char* texts_json) {
  return reply_call("vey_embed", runtime, &do_embed, texts_json);
}

// ---- MCP ----

char* vey_mcp_server(vey_runtime* runtime, const char* server_id) {
  return reply_call("vey_mcp_server", runtime, &do_mcp_server, server_id);
}

char* vey_mcp_list_tools(vey_runtime* runtime, const char* server_id) {
  return reply_call("vey_mcp_list_tools", runtime, &do_mcp_list_tools, server_id);
}

// ---- Retrieval ----

int vey_add_documents(vey_runtime* runtime, const char* documents_json) {
  // Calls entry directly because its codes differ from those of code_call: -99 for NULL documents
  // or a failure inside c_entry, -5 for an inherited runtime. Both would be -1 through code_call.
  return entry(
      "vey_add_documents", -99, runtime, &do_add_documents, [](text) { return -5; }, documents_json);
}

char* vey_invoke_with_rag(vey_runtime* runtime, const char* agent_id, const char* query, const char* top_k) {
  // top_k travels as text like the others, so it is handed on unparsed, and a NULL one answers
  // NULL instead of choosing a default.
  return reply_call("vey_invoke_with_rag", runtime, &do_invoke_with_rag, agent_id, query, top_k);
}

}  // extern "C"
