// The MCP readers: JSON-RPC requests, responses, notifications, errors and
// ids, the protocol objects found in results and the server configurations.
// Whatever a reader accepts must write out and read back to the same value.
// An input whose first byte is odd is instead an event stream answering
// request 1 over the HTTP transport.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "fuzz/fuzz_input.hpp"
#include "mcp/mcp_transport_http.hpp"
#include "mcp/mcp_transport_stdio.hpp"
#include "mcp/mcp_types.hpp"

namespace {

// Reads `json`; when it reads, writes the value and reads that again.
template <class Read, class Write>
void round_trip(const vey::Json& json, Read read, Write write) {
  auto value = read(json);
  if (!value) return;
  vey::Json out = write(*value);
  vey::Fuzz::write_out(out);
  auto again = read(out);
  if (!again || !(*again == *value)) std::abort();
}

// The event stream in reads of up to 7 bytes; a sampling request is answered
// by a handler, and its reply goes to a network that refuses every POST.
void read_event_stream(std::string_view text) {
  using namespace vey;
  Mcp_transport_http::network refusing{[](auto&&...) {
    return std::expected<Http_timeout::response, Http_timeout::failure>(
        std::unexpect, Http_timeout::failure{Http_timeout::failure::Kind::Io, "refused"});
  }};
  auto state = Mcp_transport_http::create("http://127.0.0.1:9/mcp", refusing);
  state->set_sampling_handler([](const Json& params) -> Result<Json> { return params; });
  Mcp_transport_stdio::byte_source source = [&text](std::span<char> into, std::stop_token)
      -> Mcp_transport_stdio::read_outcome {
    std::size_t n = std::min({into.size(), text.size(), std::size_t{7}});
    std::memcpy(into.data(), text.data(), n);
    text.remove_prefix(n);
    return n;
  };
  (void)state->parse_sse_response(Mcp_types::request_id{std::int64_t{1}}, source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vey;
  using namespace vey::Mcp_types;
  if (size == 0) return 0;
  auto text = Fuzz::text_of(data + 1, size - 1);
  if (data[0] & 1) {
    read_event_stream(text);
    return 0;
  }
  (void)Mcp_transport_http::parse_response_json(text);
  auto json = Fuzz::json_of(text);
  if (!json) return 0;
  (void)Mcp_transport_stdio::classify(*json);
  round_trip(*json, request_id_of_json, request_id_to_json);
  round_trip(*json, jsonrpc_error_of_json, jsonrpc_error_to_json);
  round_trip(*json, jsonrpc_request_of_json, request_to_json);
  round_trip(*json, notification_of_json, notification_to_json);
  round_trip(*json, response_of_json, jsonrpc_response_to_json);
  round_trip(*json, server_config_of_json, server_config_to_json);
  round_trip(*json, mcp_tool_of_json, mcp_tool_to_json);
  round_trip(*json, mcp_resource_of_json, mcp_resource_to_json);
  round_trip(*json, mcp_prompt_arg_of_json, mcp_prompt_arg_to_json);
  round_trip(*json, mcp_prompt_of_json, mcp_prompt_to_json);
  // The wire readers, over the message and over the members of its result.
  auto wire = [](const Json& v) {
    if (auto tool = tool_of_json(v)) Fuzz::write_out(mcp_tool_to_json(*tool));
    if (auto resource = resource_of_json(v)) Fuzz::write_out(mcp_resource_to_json(*resource));
    if (auto prompt = prompt_of_json(v)) Fuzz::write_out(mcp_prompt_to_json(*prompt));
    if (auto caps = capabilities_of_json(v)) Fuzz::write_out(capabilities_to_json(*caps));
    if (auto info = server_info_of_json(v)) Fuzz::write_out(server_info_to_json(*info));
  };
  wire(*json);
  if (const Json* result = json->find("result"); result && result->is_object()) {
    for (const auto& [key, member] : result->as_object()) {
      wire(member);
      if (member.is_array())
        for (const Json& item : member.as_array()) wire(item);
    }
  }
  return 0;
}
