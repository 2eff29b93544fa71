// The outcome of a human approval of a tool call, and its JSON form.
#pragma once

#include <expected>
#include <string>

#include "core/types/form.hpp"
#include "platform/json.hpp"

namespace vey::Approval {

// Approved and Timeout carry nothing; Rejected a reason, Modified the input
// to run the tool with instead, Escalated the agent to hand the run to.
#define VEY_CTORS_approval_outcome(C0, C, R, F) \
  C0(Approved)                                  \
  C0(Timeout)                                   \
  C(Rejected, F(std::string, reason))           \
  C(Modified, F(Json, new_input))               \
  C(Escalated, F(std::string, target))
VEY_VARIANT(approval_outcome)

// Seconds a pending approval waits when its request names no timeout.
inline constexpr double default_timeout = 300.0;

// "Approved", "Timeout", {"tag": "Rejected", "reason": r},
// {"tag": "Modified", "new_input": v}, {"tag": "Escalated", "target": t}.
Json outcome_to_json(const approval_outcome& outcome);

// Reads the form above. The string forms are matched exactly; of an object
// the first "tag" member decides and other members are ignored; a Modified
// without "new_input" carries null. Errors: "approval_outcome_of_json:
// unknown tag" (tag missing, not a string or unknown),
// "approval_outcome_of_json: invalid shape" (another string or kind), and
// "approval_outcome_of_json: Expected string, got <kind>" for a reason or
// target that is missing or not a string.
std::expected<approval_outcome, std::string> outcome_of_json(const Json& json);

// Whether a decision can be acted on: every text it carries (the reason, the
// target, the strings and member names of the new input) is well-formed
// UTF-8, and the new input holds no non-finite number, which its compact JSON
// form cannot hold. Errors: "approval outcome: reason is not valid UTF-8"
// (target likewise), "approval outcome: new_input holds text that is not
// valid UTF-8" and "approval outcome: new_input holds a non-finite number",
// each followed by " (at <JSON Pointer>)" below the top of new_input.
std::expected<void, std::string> check_outcome(const approval_outcome& outcome);

}  // namespace vey::Approval
