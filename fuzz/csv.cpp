// The CSV document loader over a file of the input's bytes (it reads them with
// the CSV reader).
#include "fuzz/loader_input.hpp"
#include "rag/csv_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vey::Fuzz::Loader_input input("data.csv");
  input.load(vey::Csv_loader::make, data, size);
  return 0;
}
