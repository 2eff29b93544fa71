// Skill registration and the user-activated skills.
#include "runtime/runtime.hpp"
#include "ffi/vey_capi.hpp"
#include "ffi/vey_capi_handlers.hpp"
#include "ffi/vey_capi_parse.hpp"
#include "ffi/vey_capi_reply.hpp"

namespace vey::Vey_capi {

// Registers skills, lists them and passes on the ids of those the user activated. Requests are
// parsed inside the dispatched item, so a broken text is noticed on the worker and traced there.
// For an unknown runtime the setters answer -1 and the readers an empty JSON array, whereas an
// absent text means that the dispatch gave no answer.
int do_register_skill(int runtime_id, const std::string& skill_json) {
  if (!get_state(runtime_id)) return -1;
  auto code = dispatch(runtime_id, [&](worker& w) {
    auto json = parse_request(skill_json, "do_register_skill");
    if (!json) return -1;
    auto descriptor = parse_skill_descriptor(*json);
    // The codes follow the stages: -1 for text that is not JSON, -2 for a rejected descriptor, -3
    // for a refusal by the runtime.
    if (!descriptor) return -2;
    return Runtime::register_skill(w.runtime(), std::move(*descriptor)) ? 0 : -3;
  });
  return code.value_or(-1);
}

std::optional<std::string> do_list_skills(int runtime_id) {
  if (!get_state(runtime_id)) return std::string("[]");
  return dispatch(runtime_id, [](worker& w) {
    Json list = Json::array();
    for (const auto& skill : Runtime::list_skills(w.runtime()))
      list.push_back(Json::object({{"id", skill.id}, {"name", skill.name}, {"description", skill.description}}));
    return list.dump();
  });
}

int do_set_user_activated_skills(int runtime_id, const std::string& ids_json) {
  if (!get_state(runtime_id)) return -1;
  auto code = dispatch(runtime_id, [&](worker& w) {
    auto json = parse_request(ids_json, "do_set_user_activated_skills");
    if (!json) return -1;
    std::vector<std::string> ids;
    // Elements that are not texts are skipped, so ["a", 3, "b"] gives a and b. JSON that is not an
    // array passes on an empty list and still answers 0.
    if (json->is_array())
      for (const Json& element : json->as_array())
        if (element.is_string()) ids.push_back(element.as_string());
    Runtime::set_user_activated_skills(w.runtime(), std::move(ids));
    return 0;
  });
  return code.value_or(-1);
}

std::optional<std::string> do_get_user_activated_skills(int runtime_id) {
  if (!get_state(runtime_id)) return std::string("[]");
  return dispatch(runtime_id, [](worker& w) { return string_array(Runtime::get_user_activated_skills(w.runtime())); });
}

}  // namespace vey::Vey_capi
