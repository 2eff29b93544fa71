/*
 * Holds the one binding key, created on first use, that with_request and check share.
 */
#include "core/engine/stream_stop.hpp"

namespace vey::Stream_stop {

Fiber_local<request>& binding() {
  static Fiber_local<request> key;
  return key;
}

void check() {
  auto requested = binding().get();
  if (requested && *requested && (*requested)()) throw Stream_cancelled();
}

}  // namespace vey::Stream_stop
