// Between plain text and message content. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/types/chat.hpp"

namespace vey::Message {

// No block for the empty text, else one Text_block holding `s` unchanged,
// without cache marker.
std::vector<Types::content_block> content_of_string(std::string s);
// The texts of the Text_blocks and the contents of the Tool_result_blocks,
// in order, joined without separator; tool-use and image blocks add nothing.
std::string string_of_content(const std::vector<Types::content_block>& blocks);
// `string_of_content` of the message's blocks; nothing else of it counts.
std::string text_of_message(const Types::message& m);
// The message's text, absent when it is empty.
std::optional<std::string> content_opt(const Types::message& m);

}  // namespace vey::Message
