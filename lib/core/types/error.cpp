/*
 * Supplies the JSON converters of error_category and renders an error as text by visiting the
 * variant.
 */
#include "core/types/error.hpp"

#include "core/types/json_form.hpp"

namespace vey::Types {

VEY_JSON_VARIANT(error_category)

}  // namespace vey::Types

namespace vey {

std::string error_text(const Types::error_category& error) {
  using E = Types::error_category;
  // There is one overload per alternative and no catch-all, so a new constructor in error_category
  // stops std::visit from compiling until its text is added here.
  struct Render {
    std::string operator()(const E::Timeout&) const { return "Timeout"; }
    std::string operator()(const E::Rate_limited&) const { return "Rate_limited"; }
    std::string operator()(const E::Embedding_unsupported&) const {
      return "Embedding_unsupported";
    }
    std::string operator()(const E::Invalid_input& e) const {
      return "Invalid_input: " + e.message;
    }
    std::string operator()(const E::External_failure& e) const {
      return "External_failure: " + e.message;
    }
    std::string operator()(const E::Permission_denied& e) const {
      return "Permission_denied: " + e.message;
    }
    // Internal{"boom"} gives "Internal: boom"; an empty message still leaves the prefix and colon.
    std::string operator()(const E::Internal& e) const { return "Internal: " + e.message; }
  };
  return std::visit(Render{}, error);
}

}  // namespace vey
