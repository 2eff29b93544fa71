/*
 * Expands the JSON form macros for the three report types.
 */
#include "core/types/report.hpp"

#include "core/types/json_form.hpp"

namespace vey::Types {

VEY_JSON_RECORD(session_summary)
VEY_JSON_VARIANT_SET(llm_call_status)
VEY_JSON_RECORD(health_status)

}  // namespace vey::Types
