// Server names and the names under which MCP tools are offered to a model.
// Stateless; any thread may call. The two length warnings go to the log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/types/error.hpp"

namespace vey::Mcp_naming {

inline constexpr std::size_t max_server_name = 32;
inline constexpr std::size_t max_tool_name = 60;
inline constexpr std::size_t long_tool_name = 50;

bool is_alphanum(char c);
// Every byte but A-Z a-z 0-9 _ - becomes "_"; the empty text gives "_".
std::string sanitize(std::string_view text);
// Invalid_input "server name must not be empty", "server name must be <=32
// chars (got %d)", "server name must contain only [a-zA-Z0-9_-]: \"...\""
// (the name quoted with escapes), in that order.
Result<void> validate_server_name(std::string_view name);
// "mcp__<server>__<tool>" or, short, "<server>_<tool>", both parts
// sanitised; cut to 60 bytes (with a warning), a warning from 50 bytes on.
std::string mangle_tool_name(bool short_form, std::string_view server, std::string_view tool);
// "<server>.<tool>", or "" when either is empty.
std::string display_title(std::string_view server, std::string_view tool);
// The new names found among the existing ones, in order, repeats kept.
std::vector<std::string> detect_collisions(const std::vector<std::string>& existing,
                                           const std::vector<std::string>& fresh);

}  // namespace vey::Mcp_naming
