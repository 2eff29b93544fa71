#include "platform/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ where the C library is glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vey::Memory {

void release_free() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace vey::Memory
