// Observation handlers.
#include "core/types/version.hpp"
#include "ffi/vey_capi.hpp"
#include "ffi/vey_capi_handlers.hpp"

namespace vey::Vey_capi {

std::string do_version() { return std::string(Version::version); }

int do_event_subscribe(int /*runtime_id*/) { return next_id(); }

}  // namespace vey::Vey_capi
