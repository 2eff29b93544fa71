// The DOCX document loader over a file of the input's bytes.
#include "fuzz/loader_input.hpp"
#include "rag/docx_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vey::Fuzz::Loader_input input("doc.docx");
  input.load(vey::Docx_loader::make, data, size);
  return 0;
}
