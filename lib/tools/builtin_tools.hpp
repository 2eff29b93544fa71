// The built-in tool table: the descriptors that models see, paired with
// their handlers.
//
// Nothing in the library registers the table by itself: a host that embeds
// the runtime registers the pairs it wants, and may store file_tools (see
// file_tools.hpp) as the runtime's file-tool rebuilder. Every function may be
// called from any thread; a table's handlers keep no state between calls,
// and its file tools share one lock (they run one at a time).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/tool_registry.hpp"
#include "core/workspace/workspace.hpp"

namespace vey::Builtin_tools {

using tool_pair = std::pair<Types::tool_descriptor, tool_handler>;

// The built-in tools in table order: calculator, get_time, echo,
// generate_uuid, hash_text, generate_password, string_stats, json_format,
// convert_temperature, url_encode, fetch_url, read_webpage, web_search, read,
// ls, find, grep, write, edit, bash (its placeholder until the runtime
// installs the shell runner). `identifier` is not used. Without
// `network` the web tools answer every request with the retryable error
// "HTTP request failed: network access is not enabled". The file tools and
// the shell placeholder are bound to `workspace`; the file tools share a
// lock made for this table. Built anew on every call.
std::vector<tool_pair> builtin_tools(std::string_view identifier, bool network, const Workspace::t& workspace);

// The descriptors of the table, in table order, with the timeouts of the
// table; the input schemas of the strict rows come from the input records
// (tool_inputs.hpp) through Jsonschema::to_strict_object_schema.
const std::vector<Types::tool_descriptor>& descriptors();
// The descriptor named `name`, or nullopt.
std::optional<Types::tool_descriptor> descriptor(std::string_view name);

}  // namespace vey::Builtin_tools
