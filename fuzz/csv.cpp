// The CSV reader, then the CSV document loader over a file of the input's bytes.
#include "fuzz/loader_input.hpp"
#include "rag/csv_loader.hpp"
#include "rag/csv_reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vey::Csv_reader::parse(vey::Fuzz::text_of(data, size));
  static vey::Fuzz::Loader_input input("data.csv");
  input.load(vey::Csv_loader::make, data, size);
  return 0;
}
