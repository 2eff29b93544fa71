#include "core/types/workflow.hpp"

#include "core/types/json_form.hpp"

namespace vey::Types {

VEY_JSON_NAMES_SET(reduce_strategy)
VEY_JSON_VARIANT(workflow_step)
VEY_JSON_VARIANT(failure_policy)
VEY_JSON_RECORD(workflow_def)

VEY_JSON_NAMES_SET(workflow_result_status)
VEY_JSON_RECORD(workflow_result)
VEY_JSON_RECORD(workflow_checkpoint)
VEY_JSON_VARIANT(workflow_status)
VEY_JSON_RECORD(workflow_run)

}  // namespace vey::Types
