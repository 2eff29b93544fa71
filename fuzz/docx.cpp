// The DOCX document loader over a file of the input's bytes, and the
// document XML reader over the input itself (an archive's checksums keep most
// changes to a packed document from reaching that reader).
#include "fuzz/loader_input.hpp"
#include "rag/docx_loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static vey::Fuzz::Loader_input input("doc.docx");
  input.load(vey::Docx_loader::make, data, size);
  (void)vey::Docx_loader::extract_text(vey::Fuzz::text_of(data, size));
  return 0;
}
