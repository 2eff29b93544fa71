/*
 * Supplies the JSON converters of the event types and the members of event kept out of its header.
 */
#include "core/types/event.hpp"

#include "core/types/json_form.hpp"

namespace vey::Types {

VEY_JSON_NAMES(drop_reason)
VEY_JSON_VARIANT(breakpoint_location)
VEY_JSON_VARIANT(cache_skip_reason)
VEY_VARIANT_OUTLINED_MEMBERS(event)
VEY_JSON_VARIANT(event)

VEY_JSON_RECORD(event_metadata)
VEY_JSON_RECORD(event_envelope)
VEY_JSON_RECORD(dead_letter_entry)

}  // namespace vey::Types
