/*
 * Sorts failed writes by their database result code, and builds two values: a run's definition
 * with its digest, and the failure for a definition replaced meanwhile.
 */
#include "storage/persistence_service.hpp"

#include <fmt/format.h>

#include "platform/digest.hpp"
#include "sqlite/sqlite.hpp"

namespace vey {

bool write_failure::may_land_later() const { return code != 0 && Sqlite::may_pass(code); }

bool write_failure::refuses_every_write() const {
  const int primary = Sqlite::primary(code);
  return primary == Sqlite::kCorrupt || primary == Sqlite::kNotadb || primary == Sqlite::kCantopen ||
         primary == Sqlite::kReadonly;
}

bool write_failure::met_a_lock() const { return code == Sqlite::kBusy || code == Sqlite::kLocked; }

run_definition run_definition::of_text(std::string text) {
  // Hashed before the move below, which leaves `text` with unspecified contents.
  std::string digest = Digest::sha256_hex(text);
  return run_definition{std::move(digest), std::move(text)};
}

// Code 0 keeps may_land_later false, so this is not taken for a failure that a retry could cure;
// definition_replaced tells it from other failures with code 0.
write_failure write_failure::replaced(const std::string& workflow_id) {
  write_failure failure{Types::error_category::Internal{fmt::format(
                            "workflow_def upsert: another definition of '{}' was stored since its submission",
                            workflow_id)},
                        0};
  failure.definition_replaced = true;
  return failure;
}

}  // namespace vey
