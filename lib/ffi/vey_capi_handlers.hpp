// Request handlers behind the exported functions. They run on the calling host
// thread under the interface lock; those that need a runtime hand their work
// to its worker (vey_capi.hpp).
#pragma once

#include <string>

namespace vey::Vey_capi {

// The library's version text. Needs no runtime.
std::string do_version();

// The next value of the id counter that also numbers runtimes; the runtime id
// is neither looked up nor used, and nothing is subscribed.
int do_event_subscribe(int runtime_id);

}  // namespace vey::Vey_capi
