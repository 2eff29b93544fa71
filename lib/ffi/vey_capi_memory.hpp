// The memory store as the runtime and the memory tools see it: its
// operations over JSON objects, every error Internal with the store's text.
#pragma once

#include <expected>
#include <string>

#include "memory/memory.hpp"
#include "memory/memory_json_service.hpp"

namespace vey::Vey_capi {

// The JSON form of `store`'s operations: objects cross as
// Memory_object::to_json; update and upsert decode their object first (a
// decoding failure is Internal with the decoder's text and the store is not
// called); search runs in the store's default mode. The record shares the
// store; any thread may call it.
memory_json_service memory_json_of_service(Vey_memory::Memory_service store);

// Opens the store at `path` (default dimension, no embedding function) and
// wraps it; the store's error text on failure.
std::expected<memory_json_service, std::string> memory_service_of_store(const std::string& path);

}  // namespace vey::Vey_capi
