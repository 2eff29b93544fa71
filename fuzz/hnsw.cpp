// The HNSW index file reader, then what the vector store does with a loaded
// index: search it, add and delete a node, save it and load the saved file
// again (which must succeed).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/fuzz_input.hpp"
#include "rag/hnsw.hpp"

namespace {

// Two files in a directory of this process's own, rewritten for every input.
struct Paths {
  Paths() {
    auto dir = vey::Fuzz::scratch_dir();
    input = dir + "/index.hnsw";
    saved = dir + "/saved.hnsw";
  }
  std::string input;
  std::string saved;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vey;
  static const Paths paths;
  std::remove(paths.input.c_str());
  std::FILE* file = std::fopen(paths.input.c_str(), "wb");
  if (!file) std::abort();
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  auto index = Hnsw::t::load(paths.input);
  if (!index) return 0;
  index->reseed_for_tests(size);
  std::vector<double> query(static_cast<std::size_t>(index->dimension()), 1.0);
  (void)index->search(query, 5);
  query[0] = -0.5;
  (void)index->insert("fuzz", query, "payload");
  (void)index->search(query, index->ef_search());
  (void)index->delete_("fuzz");
  if (!index->save(paths.saved)) std::abort();
  auto again = Hnsw::t::load(paths.saved);
  if (!again || again->size() != index->size()) std::abort();
  return 0;
}
