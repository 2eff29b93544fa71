/*
 * Wraps text as content blocks and flattens blocks back to text; both message readers go through
 * string_of_content, so they agree on what counts.
 */
#include "core/types/message.hpp"

namespace vey::Message {

std::vector<Types::content_block> content_of_string(std::string s) {
  if (s.empty()) return {};
  return {Types::content_block::Text_block{std::move(s), std::nullopt}};
}

std::string string_of_content(const std::vector<Types::content_block>& blocks) {
  using B = Types::content_block;
  std::string out;
  for (const B& block : blocks) {
    if (const auto* t = std::get_if<B::Text_block>(&block)) {
      out += t->text;
    } else if (const auto* r = std::get_if<B::Tool_result_block>(&block)) {
      out += r->content;
    }
  }
  return out;
}

std::string text_of_message(const Types::message& m) { return string_of_content(m.content_blocks); }

// Absent also when blocks exist but give no text, such as a lone image or an empty tool result.
std::optional<std::string> content_opt(const Types::message& m) {
  std::string t = text_of_message(m);
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace vey::Message
