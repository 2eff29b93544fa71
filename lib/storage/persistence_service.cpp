#include "storage/persistence_service.hpp"

#include <fmt/format.h>

#include "sqlite/sqlite.hpp"

namespace vey {

bool write_failure::may_land_later() const { return code != 0 && Sqlite::may_pass(code); }

write_failure write_failure::replaced(const std::string& workflow_id) {
  write_failure failure{Types::error_category::Internal{fmt::format(
                            "workflow_def upsert: another definition of '{}' was stored since its submission",
                            workflow_id)},
                        0};
  failure.definition_replaced = true;
  return failure;
}

}  // namespace vey
