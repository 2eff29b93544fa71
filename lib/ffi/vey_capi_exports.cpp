// The exported functions that take a runtime handle. Each copies its text
// arguments, takes the interface lock, calls its handler with the runtime id
// and copies the reply out; a NULL text argument answers the function's
// failure value without doing anything.
#include <initializer_list>

#include "ffi/vey_capi_handlers.hpp"
#include "ffi/vey_capi_stream.hpp"
#include "ffi/vey_capi_surface.hpp"

using namespace vey::Vey_capi;

namespace {

bool any_null(std::initializer_list<const char*> texts) {
  for (const char* text : texts)
    if (!text) return true;
  return false;
}

// The common shape of a text function: body() answers the reply, absent for
// NULL; NULL too when anything fails.
template <class F>
char* text_entry(std::string_view name, F&& body) noexcept {
  return c_entry<char*>(name, nullptr, [&]() -> char* {
    std::optional<std::string> reply = body();
    return reply ? c_text(*reply) : nullptr;
  });
}

std::optional<bool> flag(int value) { return value != 0; }

}  // namespace

extern "C" {

// ---- Registration ----

int vey_register_tool(vey_runtime* runtime, const char* name, const char* description, const char* parameters_json) {
  if (any_null({name, description, parameters_json})) return -1;
  return c_entry("vey_register_tool", -1, [&] {
    std::string n(name), d(description), p(parameters_json);
    int id = runtime_id(runtime);
    return locked([&] { return do_register_tool(id, n, d, p); });
  });
}

int vey_register_tool_with_handler(vey_runtime* runtime, const char* name, const char* description,
                                   const char* parameters_json, int handler_id) {
  if (any_null({name, description, parameters_json})) return -1;
  return c_entry("vey_register_tool_with_handler", -1, [&] {
    std::string n(name), d(description), p(parameters_json);
    int id = runtime_id(runtime);
    return locked([&] { return do_register_tool_with_handler(id, n, d, p, handler_id); });
  });
}

int vey_register_agent(vey_runtime* runtime, const char* agent_json) {
  if (!agent_json) return -1;
  return c_entry("vey_register_agent", -1, [&] {
    std::string agent(agent_json);
    int id = runtime_id(runtime);
    return locked([&] { return do_register_agent(id, agent); });
  });
}

// ---- Skills ----

int vey_register_skill(vey_runtime* runtime, const char* skill_json) {
  if (!skill_json) return -1;
  return c_entry("vey_register_skill", -1, [&] {
    std::string skill(skill_json);
    int id = runtime_id(runtime);
    return locked([&] { return do_register_skill(id, skill); });
  });
}

char* vey_list_skills(vey_runtime* runtime) {
  return text_entry("vey_list_skills", [&] {
    int id = runtime_id(runtime);
    return locked([&] { return do_list_skills(id); });
  });
}

int vey_set_user_activated_skills(vey_runtime* runtime, const char* skill_ids_json) {
  if (!skill_ids_json) return -1;
  return c_entry("vey_set_user_activated_skills", -1, [&] {
    std::string ids(skill_ids_json);
    int id = runtime_id(runtime);
    return locked([&] { return do_set_user_activated_skills(id, ids); });
  });
}

char* vey_get_user_activated_skills(vey_runtime* runtime) {
  return text_entry("vey_get_user_activated_skills", [&] {
    int id = runtime_id(runtime);
    return locked([&] { return do_get_user_activated_skills(id); });
  });
}

// ---- Providers, sessions and conversations ----

char* vey_list_llm_providers(vey_runtime* runtime) {
  return text_entry("vey_list_llm_providers", [&] {
    int id = runtime_id(runtime);
    return locked([&] { return do_list_llm_providers(id); });
  });
}

int vey_set_default_llm_provider(vey_runtime* runtime, const char* provider_id) {
  if (!provider_id) return -1;
  return c_entry("vey_set_default_llm_provider", -1, [&] {
    std::string provider(provider_id);
    int id = runtime_id(runtime);
    return locked([&] { return do_set_default_llm_provider(id, provider); });
  });
}

void vey_set_session_id(vey_runtime* runtime, const char* session_id) {
  if (!session_id) return;
  c_entry("vey_set_session_id", [&] {
    std::string session(session_id);
    int id = runtime_id(runtime);
    locked([&] { do_set_session_id(id, session); });
  });
}

char* vey_get_session_id(vey_runtime* runtime) {
  return text_entry("vey_get_session_id", [&] {
    int id = runtime_id(runtime);
    return locked([&] { return do_get_session_id(id); });
  });
}

int vey_save_conversation(vey_runtime* runtime, const char* scope) {
  return c_entry("vey_save_conversation", -1, [&] {
    std::optional<std::string> s = text_arg(scope);
    int id = runtime_id(runtime);
    return locked([&] { return do_save_conversation(id, s); });
  });
}

int vey_load_conversation(vey_runtime* runtime, const char* session_id) {
  if (!session_id) return -1;
  return c_entry("vey_load_conversation", -1, [&] {
    std::string session(session_id);
    int id = runtime_id(runtime);
    return locked([&] { return do_load_conversation(id, session); });
  });
}

// ---- Invocation ----

char* vey_invoke(vey_runtime* runtime, const char* agent_id, const char* input) {
  if (any_null({agent_id, input})) return nullptr;
  return text_entry("vey_invoke", [&] {
    std::string agent(agent_id), text(input);
    int id = runtime_id(runtime);
    return locked([&] { return or_no_response(do_invoke(id, agent, text, std::nullopt, std::nullopt)); });
  });
}

char* vey_invoke_ext(vey_runtime* runtime, const char* agent_id, const char* input, int persist_conversation,
                     int keep_conversation) {
  if (any_null({agent_id, input})) return nullptr;
  return text_entry("vey_invoke_ext", [&] {
    std::string agent(agent_id), text(input);
    int id = runtime_id(runtime);
    return locked([&] {
      return or_no_response(do_invoke(id, agent, text, flag(persist_conversation), flag(keep_conversation)));
    });
  });
}

char* vey_generate(vey_runtime* runtime, const char* agent_id, const char* input) {
  if (any_null({agent_id, input})) return nullptr;
  return text_entry("vey_generate", [&] {
    std::string agent(agent_id), text(input);
    int id = runtime_id(runtime);
    return locked([&] { return or_no_response(do_invoke_generate(id, agent, text, std::nullopt, std::nullopt)); });
  });
}

char* vey_generate_ext(vey_runtime* runtime, const char* agent_id, const char* input, int persist_conversation,
                       int keep_conversation) {
  if (any_null({agent_id, input})) return nullptr;
  return text_entry("vey_generate_ext", [&] {
    std::string agent(agent_id), text(input);
    int id = runtime_id(runtime);
    return locked([&] {
      return or_no_response(
          do_invoke_generate(id, agent, text, flag(persist_conversation), flag(keep_conversation)));
    });
  });
}

char* vey_invoke_structured(vey_runtime* runtime, const char* agent_id, const char* input, const char* schema_json) {
  if (any_null({agent_id, input, schema_json})) return nullptr;
  return text_entry("vey_invoke_structured", [&] {
    std::string agent(agent_id), text(input), schema(schema_json);
    int id = runtime_id(runtime);
    return locked([&] { return or_no_response(do_invoke_structured(id, agent, text, schema)); });
  });
}

// ---- Streaming ----

char* vey_invoke_stream(vey_runtime* runtime, const char* agent_id, const char* input, vey_chunk_callback callback,
                        void* user_data) {
  if (!runtime || any_null({agent_id, input})) return nullptr;
  return text_entry("vey_invoke_stream", [&] {
    std::string agent(agent_id), text(input);
    int id = runtime_id(runtime);
    return locked([&] {
      blocking_stream installed(callback, user_data);
      return std::optional<std::string>(do_invoke_stream(id, agent, text));
    });
  });
}

vey_stream* vey_stream_start(vey_runtime* runtime, const char* agent_id, const char* input) {
  if (!runtime || any_null({agent_id, input})) return nullptr;
  int id = runtime_id(runtime);
  vey_stream* handle = stream_create(id);
  if (!handle) return nullptr;
  bool started = c_entry("vey_stream_start", false, [&] {
    std::string agent(agent_id), text(input);
    locked([&] { do_invoke_stream_start(handle, id, agent, text); });
    return true;
  });
  if (started) return handle;
  vey_stream_free(handle);
  return nullptr;
}

// ---- Observation and steering ----

char* vey_health(vey_runtime* runtime) {
  return text_entry("vey_health", [&] {
    int id = runtime_id(runtime);
    return locked([&] { return or_no_response(do_health(id)); });
  });
}

char* vey_metrics(vey_runtime* runtime) {
  return text_entry("vey_metrics", [&] {
    int id = runtime_id(runtime);
    return locked([&] { return or_no_response(do_metrics(id)); });
  });
}

int vey_steer(vey_runtime* runtime, const char* message) {
  if (!message) return -1;
  return c_entry("vey_steer", -1, [&] {
    std::string text(message);
    int id = runtime_id(runtime);
    return locked([&] { return do_steer(id, text); });
  });
}

int vey_follow_up(vey_runtime* runtime, const char* message) {
  if (!message) return -1;
  return c_entry("vey_follow_up", -1, [&] {
    std::string text(message);
    int id = runtime_id(runtime);
    return locked([&] { return do_follow_up(id, text); });
  });
}

char* vey_workflow_status(vey_runtime* runtime, const char* run_id) {
  if (!run_id) return nullptr;
  return text_entry("vey_workflow_status", [&] {
    std::string run(run_id);
    int id = runtime_id(runtime);
    return locked([&] { return std::optional<std::string>(do_workflow_status(id, run)); });
  });
}

// ---- Embeddings ----

char* vey_embed(vey_runtime* runtime, const char* texts_json) {
  if (!texts_json) return nullptr;
  return text_entry("vey_embed", [&] {
    std::string texts(texts_json);
    int id = runtime_id(runtime);
    return locked([&] { return std::optional<std::string>(do_embed(id, texts)); });
  });
}

}  // extern "C"
