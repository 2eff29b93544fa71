// Random bytes from the operating system's entropy source.
#pragma once

#include <cstddef>
#include <string>

namespace vey::Random {

// `n` bytes from the kernel's entropy pool (getrandom; OpenSSL's generator
// where a sandbox refuses that call). Blocks only until the pool is first
// initialised at boot. Aborts if neither source supplies randomness: nothing
// that asks for random bytes (identifiers, secrets) can safely go on without.
// Small requests are served from a per-thread reserve fetched from the kernel
// a few hundred bytes at a time; a forked child never sees its parent's
// reserve, and a core dump does not hold it. Thread-safe.
std::string bytes(std::size_t n);

// The same, written to `out` (n bytes).
void fill(unsigned char* out, std::size_t n);

}  // namespace vey::Random
