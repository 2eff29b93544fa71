/*
 * Expands the JSON form macros for the types its header declares.
 */
#include "core/types/tools.hpp"

#include "core/types/json_form.hpp"

namespace vey::Types {

VEY_JSON_VARIANT(handler_result)
VEY_JSON_VARIANT(expression)
VEY_JSON_VARIANT(tool_permission)
VEY_JSON_NAMES(tool_mode)

}  // namespace vey::Types
