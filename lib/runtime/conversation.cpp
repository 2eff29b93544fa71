// The current conversation and the conversations kept by persistence.
#include <fmt/format.h>

#include "runtime/runtime.hpp"
#include "platform/log.hpp"

namespace vey::Runtime {

// Answers a copy made under the mutex, so the caller can read it afterwards without holding any
// lock.
std::optional<Types::conversation> get(t& rt) {
  return with_cc_mutex(rt, [&] { return rt.current_conversation; });
}

void set(t& rt, std::optional<Types::conversation> conversation) {
  with_cc_mutex(rt, [&] { rt.current_conversation = std::move(conversation); });
}

// `f` runs with the mutex held, so no set or other update can slip in between its reading the old
// conversation and the storing of its answer.
void update(t& rt,
            const std::function<std::optional<Types::conversation>(const std::optional<Types::conversation>&)>& f) {
  with_cc_mutex(rt, [&] { rt.current_conversation = f(rt.current_conversation); });
}

Result<void> save_conversation(t& rt, const std::optional<Types::conversation>& conversation,
                               const std::optional<std::string>& scope) {
  auto chosen = conversation ? conversation : get(rt);
  auto session = rt.session_id.get();
  // Without a session id or a conversation there is nothing to save, and that counts as success.
  if (!session || !chosen) return {};
  return rt.services.persistence.save_conversation(scope, *session, *chosen);
}

namespace {

// The loaded conversation becomes the runtime's session and current one.
void adopt(t& rt, const std::string& session_id, const Types::conversation& conversation) {
  rt.session_id.set(session_id);
  set(rt, conversation);
  // Done here too so that events published after the load carry the resumed session's id.
  rt.services.events.set_session_id(session_id);
}

}  // namespace

Result<std::optional<Types::conversation>> load_conversation(t& rt, const std::string& session_id) {
  auto loaded = rt.services.persistence.load_conversation(session_id);
  // A failed load and an absent conversation both leave before adopt, so the runtime keeps the
  // session and conversation it had.
  if (!loaded || !*loaded) return loaded;
  adopt(rt, session_id, **loaded);
  Log::debug(fmt::format("Session resumed: sid={} ({} messages)", session_id, (*loaded)->messages.size()));
  return loaded;
}

Result<std::optional<std::pair<std::string, Types::conversation>>> load_most_recent_conversation(
    t& rt, const std::optional<std::string>& scope) {
  auto loaded = rt.services.persistence.load_most_recent_conversation(scope);
  // The id of the session found travels in the pair's first member, since the caller did not name
  // one.
  if (loaded && *loaded) adopt(rt, (*loaded)->first, (*loaded)->second);
  return loaded;
}

}  // namespace vey::Runtime
