/*
 * Turns a save's error into one error-level log line; the writer template calls it for a failed
 * batch, which it drops.
 */
#include "storage/persistence_writer.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"

namespace vey::Persistence_writer {

std::string string_of_error_category(const Types::error_category& error) { return error_text(error); }

void log_save_failure(std::string_view label, const Types::error_category& error) {
  Log::error(fmt::format("persistence_writer:{} save failed: {}", label, string_of_error_category(error)));
}

}  // namespace vey::Persistence_writer
