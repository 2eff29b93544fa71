// The host's stop request of a streamed run, as the readers of model streams
// see it.
//
// The chunk callback notices a stop only when a chunk comes; a server that
// sends nothing the run passes on (keep-alive comments) would hold the run
// for ever. So whoever runs a streamed invocation also binds its stop request
// here for the length of the run (threads the run starts see the binding),
// and a stream reader asks at each line it receives. Any thread may call.
#pragma once

#include <functional>
#include <utility>

#include "platform/fiber.hpp"

namespace vey::Stream_stop {

using request = std::function<bool()>;

Fiber_local<request>& binding();

// Runs f() with `requested` bound. `requested` is called on the run's threads
// at every line read; it must be cheap and thread-safe.
template <class F>
auto with_request(request requested, F&& f) -> std::invoke_result_t<F&> {
  return binding().with_binding(std::move(requested), std::forward<F>(f));
}

// Throws Stream_cancelled when the bound request answers true; nothing when
// none is bound.
void check();

}  // namespace vey::Stream_stop
