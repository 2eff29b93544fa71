/*
 * Builds and checks the names under which MCP tools are exposed. Server names are validated
 * strictly and rejected with a message, whereas the parts of a tool name are repaired by replacing
 * bytes outside the permitted set. Different inputs can therefore end up with the same name, and a
 * separate check compares new names with those already in use.
 */
#include "mcp/mcp_naming.hpp"

#include <unordered_set>

#include <fmt/format.h>

#include "platform/log.hpp"

namespace vey::Mcp_naming {

namespace {

bool name_byte(char c) { return is_alphanum(c) || c == '_' || c == '-'; }

// The name between double quotes with the escapes of a quoted literal:
// \" \\ \n \t \r \b, and \ddd (three decimal digits) for other control and
// non-ASCII bytes.
std::string quoted(std::string_view text) {
  std::string out = "\"";
  // Bytes are read as unsigned so that those above 127 print as positive numbers: a UTF-8 é comes
  // out as \195\169.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\b': out += "\\b"; break;
      default:
        if (c < 32 || c >= 127)
          out += fmt::format("\\{:03d}", static_cast<int>(c));
        else
          out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

bool is_alphanum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Works byte by byte and keeps the length, so a two-byte character becomes two underscores. Empty
// text becomes "_", so a name part is never empty.
std::string sanitize(std::string_view text) {
  if (text.empty()) return "_";
  std::string out(text);
  for (char& c : out)
    if (!name_byte(c)) c = '_';
  return out;
}

Result<void> validate_server_name(std::string_view name) {
  using Types::error_category;
  if (name.empty()) return std::unexpected(error_category::Invalid_input{"server name must not be empty"});
  if (name.size() > max_server_name)
    return std::unexpected(
        error_category::Invalid_input{fmt::format("server name must be <=32 chars (got {})", name.size())});
  for (char c : name)
    if (!name_byte(c))
      return std::unexpected(
          error_category::Invalid_input{"server name must contain only [a-zA-Z0-9_-]: " + quoted(name)});
  return {};
}

// Server "my.srv" and tool "run" give "my_srv_run" in short form and "mcp__my_srv__run" otherwise.
std::string mangle_tool_name(bool short_form, std::string_view server, std::string_view tool) {
  std::string name = short_form ? sanitize(server) + "_" + sanitize(tool)
                                : "mcp__" + sanitize(server) + "__" + sanitize(tool);
  if (name.size() > max_tool_name) {
    // The warning comes before the cut so that the log shows the full name and its real length.
    // Names that differ only beyond the limit become equal after it.
    Log::warn(fmt::format("MCP tool name exceeds 60 chars and will be truncated: {} (len={})", name, name.size()));
    name.resize(max_tool_name);
  } else if (name.size() >= long_tool_name) {
    Log::warn(fmt::format("MCP tool name is long ({} chars): {}", name.size(), name));
  }
  return name;
}

std::string display_title(std::string_view server, std::string_view tool) {
  if (server.empty() || tool.empty()) return "";
  return fmt::format("{}.{}", server, tool);
}

// Reports hits in the order of fresh, repeating a name that occurs there twice. Names that clash
// only within fresh are not reported.
std::vector<std::string> detect_collisions(const std::vector<std::string>& existing,
                                           const std::vector<std::string>& fresh) {
  std::unordered_set<std::string> known(existing.begin(), existing.end(), existing.size());
  std::vector<std::string> out;
  for (const auto& name : fresh)
    if (known.contains(name)) out.push_back(name);
  return out;
}

}  // namespace vey::Mcp_naming
