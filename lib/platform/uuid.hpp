// Random identifiers.
#pragma once

#include <string>

namespace vey::Uuid {

// A version 4 UUID in lower-case 8-4-4-4-12 form, its 122 random bits taken
// from Random::bytes. Thread-safe.
std::string v4();

}  // namespace vey::Uuid
