// Pieces of the reply templates beyond vey_capi.hpp's escaping and error reply.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/types/error.hpp"
#include "platform/json.hpp"

namespace vey::Vey_capi {

// {"status": "ok", "<key>": <value>, ...}: each value is pasted as it is
// (compact JSON, a number), one blank after each colon and comma.
std::string ok_reply(std::initializer_list<std::pair<std::string_view, std::string>> members);

// The compact JSON of an error, for example ["Internal","boom"].
std::string error_json_text(const Types::error_category& error);

// The request text read as JSON; absent for a text that is not JSON, after
// the trace line "[<handler>] EXCEPTION: <reader's message>".
std::optional<Json> parse_request(std::string_view text, std::string_view handler);

// The texts as a compact JSON array of strings.
std::string string_array(const std::vector<std::string>& texts);

}  // namespace vey::Vey_capi
