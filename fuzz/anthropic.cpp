// The Messages API readers: an event stream's lines (first byte odd) or a
// whole answer (first byte even).
#include "fuzz/fuzz_input.hpp"
#include "providers/anthropic_provider.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vey;
  if (size == 0) return 0;
  auto text = Fuzz::text_of(data + 1, size - 1);
  if (data[0] & 1) {
    Fuzz::Text_lines lines(text);
    (void)Anthropic_provider::read_stream(lines, [](const Types::llm_response_chunk&) {});
  } else if (auto json = Fuzz::json_of(text)) {
    (void)Anthropic_provider::parse_llm_response(*json);
  }
  return 0;
}
