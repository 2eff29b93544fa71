// Workflow definitions as they are stored and reloaded, and the run records
// beside them.
#include "core/types/workflow.hpp"
#include "fuzz/fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vey;
  auto json = Fuzz::json_of(Fuzz::text_of(data, size));
  if (!json) return 0;
  if (auto def = Types::workflow_def_of_json(*json)) Fuzz::write_out(Types::workflow_def_to_json(*def));
  if (auto checkpoint = Types::workflow_checkpoint_of_json(*json)) {
    Fuzz::write_out(Types::workflow_checkpoint_to_json(*checkpoint));
  }
  if (auto run = Types::workflow_run_of_json(*json)) Fuzz::write_out(Types::workflow_run_to_json(*run));
  return 0;
}
