// The JSON reader and both writers: whatever reads must write, and the compact
// text must read back to the same value.
#include <cstdlib>

#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vey;
  auto value = Fuzz::json_of(Fuzz::text_of(data, size));
  if (!value) return 0;
  (void)value->write_indented();
  auto compact = value->write();
  if (!compact) return 0;  // a float literal beyond the double range
  auto again = Json::parse(*compact);
  if (!again || !(*again == *value)) std::abort();
  return 0;
}
