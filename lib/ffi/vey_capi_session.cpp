// Session id, the current conversation in the state database, and the model
// providers of a runtime.
#include "runtime/runtime.hpp"
#include "ffi/vey_capi.hpp"
#include "ffi/vey_capi_handlers.hpp"
#include "ffi/vey_capi_reply.hpp"

namespace vey::Vey_capi {

// Forwards session, conversation and provider calls to the runtime on its worker. An unknown
// runtime id is answered at once, without dispatching: the setter does nothing, integer functions
// give -1 and text functions give an empty text or an empty JSON array. An absent text therefore
// means something else, namely that the dispatch brought no answer.
void do_set_session_id(int runtime_id, const std::string& session_id) {
  if (!get_state(runtime_id)) return;
  (void)dispatch(runtime_id, [&](worker& w) { Runtime::set_session_id(w.runtime(), session_id); });
}

std::optional<std::string> do_get_session_id(int runtime_id) {
  if (!get_state(runtime_id)) return std::string();
  return dispatch(runtime_id, [](worker& w) { return Runtime::get_session_id(w.runtime()); });
}

int do_save_conversation(int runtime_id, const std::optional<std::string>& scope) {
  if (!get_state(runtime_id)) return -1;
  auto code = dispatch(runtime_id, [&](worker& w) {
    return Runtime::save_conversation(w.runtime(), std::nullopt, scope) ? 0 : -1;
  });
  return code.value_or(-1);
}

int do_load_conversation(int runtime_id, const std::string& session_id) {
  if (!get_state(runtime_id)) return -1;
  auto code = dispatch(runtime_id, [&](worker& w) {
    // The result has three outcomes: a failed load gives -1, a load that worked but answered false
    // gives 1, and true gives 0.
    auto loaded = Runtime::load_conversation(w.runtime(), session_id);
    if (!loaded) return -1;
    return *loaded ? 0 : 1;
  });
  return code.value_or(-1);
}

std::optional<std::string> do_list_llm_providers(int runtime_id) {
  if (!get_state(runtime_id)) return std::string("[]");
  return dispatch(runtime_id, [](worker& w) { return string_array(Runtime::list_llm_providers(w.runtime())); });
}

int do_set_default_llm_provider(int runtime_id, const std::string& provider_id) {
  if (!get_state(runtime_id)) return -1;
  auto code = dispatch(runtime_id, [&](worker& w) {
    return Runtime::set_default_provider(w.runtime(), provider_id) ? 0 : -1;
  });
  // Here -1 covers an unknown runtime, a refused provider and a dispatch without an answer; the
  // caller cannot tell them apart.
  return code.value_or(-1);
}

}  // namespace vey::Vey_capi
