// The runtime configuration readers, lenient and strict.
#include <stdexcept>

#include "core/types/config.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vey;
  auto json = Fuzz::json_of(Fuzz::text_of(data, size));
  if (!json) return 0;
  try {
    if (auto config = Types::runtime_config_of_json(*json)) Fuzz::write_out(Types::runtime_config_to_json(*config));
  } catch (const std::invalid_argument&) {
    // not an object: the start-up path answers it as an error
  }
  if (auto config = Types::runtime_config_of_json_strict(*json)) {
    Fuzz::write_out(Types::runtime_config_to_json(*config));
  }
  return 0;
}
