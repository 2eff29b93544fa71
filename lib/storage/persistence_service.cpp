#include "storage/persistence_service.hpp"

#include "sqlite/sqlite.hpp"

namespace vey {

bool write_failure::may_land_later() const { return code != 0 && Sqlite::may_pass(code); }

}  // namespace vey
