// HTTP responses: the streamed reader (status line, headers, chunked or plain
// body, delivered in pieces) and the whole-message readers, the providers'
// and the plain-HTTP client's.
#include "fuzz/fuzz_input.hpp"
#include "net/http_timeout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vey;
  auto text = Fuzz::text_of(data, size);
  Fuzz::Split_source pieces(text);
  // A small buffer limit so that overlong lines are reached too.
  (void)Http_client::do_request_streaming_with_flow(
      pieces.source(),
      [](int, const std::string&, Http_client::Line_reader& lines) {
        while (lines.next_line()) {
        }
      },
      4096);
  auto [head, body] = Http_client::split_response(text);
  (void)Http_client::parse_status_line(head);
  (void)Http_client::decode_body(head, body);
  (void)Http_timeout::header_fields(head);
  (void)Http_timeout::is_chunked(head);
  (void)Http_timeout::dechunk(body, 4096);
  return 0;
}
