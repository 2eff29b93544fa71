// The interface's vector stores: one per runtime, made on the first document
// add (the runtime's own store when it has one, else an in-memory SQLite
// store with the vector extension) and released when the runtime shuts down.
// Thread-safe: the table has its own mutex; a store itself is used on its
// runtime's worker only.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "rag/vector_store.hpp"

namespace vey::Runtime {
struct t;
}

namespace vey::Vey_capi {

// The store of `runtime_id`, or null when none was made.
std::shared_ptr<Vector_store::t> interface_vector_store(int runtime_id);

// The store of `runtime_id`: the table's entry; else the runtime's own store,
// entered; else a new in-memory SQLite store of `dimension` over the
// extension file (vec_extension_path), entered. Throws std::runtime_error
// with the search's message, or with the compact JSON of the creation error.
std::shared_ptr<Vector_store::t> ensure_vector_store(Runtime::t& runtime, int runtime_id, std::int64_t dimension);

// `count` fresh ids "doc_<n>" for documents added to the store of
// `runtime_id` without one: from a counter kept per runtime, skipping ids the
// store holds and those in `taken`. Throws std::runtime_error when the store
// cannot be asked. Call on the runtime's worker.
std::vector<std::string> fresh_document_ids(int runtime_id, Vector_store::t& store, std::size_t count,
                                            const std::vector<std::string>& taken);

// Forgets the entry of `runtime_id` (and its counter); its store is released
// when nothing else holds it. Call once the runtime's worker has ended.
void release_vector_store(int runtime_id);

}  // namespace vey::Vey_capi
