// Session summaries and the health report.
#include <gtest/gtest.h>

#include "cases.hpp"
#include "core/types/report.hpp"

namespace vey::Types {
namespace {

using testing::Bad;
using testing::Good;

// A row carries a third text where the form written back differs from the one read. In the session
// row first_event_at 3 is a float field and comes back as 3.0, while event_count 3 is an integer
// field and keeps its form. The health rows take the call status without an argument and with a
// nested error.
const Good kGoodReports[] = {
    {VEY_RW(session_summary), R"({"session_id":"","event_count":3,"first_event_at":3,"last_event_at":4.5})",
     R"({"session_id":"","event_count":3,"first_event_at":3.0,"last_event_at":4.5})"},
    {VEY_RW(health_status),
     R"({"runtime_alive":true,"last_llm_call_at":null,"last_llm_call_status":["Never_called"],"persistence_ok":true})"},
    {VEY_RW(health_status),
     R"({"runtime_alive":false,"last_llm_call_at":12.5,"last_llm_call_status":["Success"],"persistence_ok":false})"},
    {VEY_RW(health_status),
     R"({"runtime_alive":true,"last_llm_call_at":1.0,"last_llm_call_status":["Error",["Internal","x"]],"persistence_ok":true})"},
};

// The text stops after a comma with the object still open, so a row must add last_llm_call_status
// and the closing brace. The members given here are good, which leaves the status as the only
// cause of refusal.
const std::string kHealthHead = R"({"runtime_alive":true,"last_llm_call_at":null,"persistence_ok":true,)";

// The last text is the expected refusal. A bad or missing member is named as type and field, while
// an unknown key or a non-object gives the type alone. ["Error"] lacks its argument and takes the
// field's text, but in ["Error",["Success"]] the argument is refused under its own type,
// Types.error_category.
const Bad kBadReports[] = {
    {VEY_RW(session_summary), R"({"session_id":"s","event_count":3.0,"first_event_at":3,"last_event_at":4})",
     "Types.session_summary.event_count"},
    {VEY_RW(session_summary), R"({"session_id":"s","event_count":3,"first_event_at":3})",
     "Types.session_summary.last_event_at"},
    {VEY_RW(session_summary), R"({"session_id":"s","other":1})", "Types.session_summary"},
    {VEY_RW(health_status), kHealthHead + R"("last_llm_call_status":["Error"]})",
     "Types.health_status.last_llm_call_status"},
    {VEY_RW(health_status), kHealthHead + R"("last_llm_call_status":["Success",1]})",
     "Types.health_status.last_llm_call_status"},
    {VEY_RW(health_status), kHealthHead + R"("last_llm_call_status":"Success"})",
     "Types.health_status.last_llm_call_status"},
    {VEY_RW(health_status), kHealthHead + R"("last_llm_call_status":["Error",["Success"]]})",
     "Types.error_category"},
    {VEY_RW(health_status),
     R"({"runtime_alive":true,"last_llm_call_status":["Success"],"persistence_ok":true})",
     "Types.health_status.last_llm_call_at"},
    {VEY_RW(health_status),
     R"({"runtime_alive":1,"last_llm_call_at":null,"last_llm_call_status":["Success"],"persistence_ok":true})",
     "Types.health_status.runtime_alive"},
    {VEY_RW(health_status), R"(5)", "Types.health_status"},
};

TEST(Types_report, Forms) {
  for (const Good& c : kGoodReports) check(c);
  for (const Bad& c : kBadReports) check(c);
}

TEST(Types_report, FreshRuntimeHealth) {
  // This value is built in code, so only the writer is at work. The empty optional must be written
  // as null and not left out, because the reader refuses a health_status without last_llm_call_at.
  health_status fresh{true, std::nullopt, llm_call_status::Never_called{}, true};
  EXPECT_EQ(health_status_to_json(fresh).dump(),
            R"({"runtime_alive":true,"last_llm_call_at":null,"last_llm_call_status":["Never_called"],"persistence_ok":true})");
}

}  // namespace
}  // namespace vey::Types
