// Map_reduce steps, whole runs and the resume walk.
#include <fmt/format.h>

#include <span>
#include <unordered_map>

#include "core/types/nesting.hpp"
#include "platform/clock.hpp"
#include "workflow/expression.hpp"
#include "workflow/workflow_engine.hpp"

namespace vey::Workflow_engine {

using Types::error_category;
using S = Types::workflow_step;

// Runs the step once per element of the named array, one after another, and hands the successful
// outputs to apply_reduce. The strategy is applied only after the loop, so First_success still
// runs the step for every element. A missing variable or one that isn't an array is an
// Invalid_input error before any step runs.
Result<Json> execute_map_reduce(const step_path& path, const execution_context& ctx, const std::string& over,
                                const S& step, Types::reduce_strategy reduce) {
  const std::shared_ptr<const Json> items = ctx.variables.find(over);
  if (!items) return std::unexpected(error_category::Invalid_input{"Map_reduce variable not found: " + over});
  if (!items->is_array())
    return std::unexpected(error_category::Invalid_input{"Map_reduce variable is not an array: " + over});
  std::vector<Json> outputs;
  const auto& elements = items->as_array();
  // Each element's variables: the element under the array's name, then the
  // others, shared rather than copied.
  const variable_list others = ctx.variables.without(over);
  execution_context element_ctx = ctx;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    // The shared_ptr points at one element but shares ownership of the whole array, so no element
    // is copied and the array lives as long as a variable list refers into it.
    element_ctx.variables =
        variable_list::shared({{over, std::shared_ptr<const Json>(items, &elements[i])}}).then(others);
    // The element's index becomes the next part of the step path, so the runs of the same step for
    // different elements have distinct paths.
    step_path at = path;
    at.push_back(static_cast<std::int64_t>(i));
    // A failed element is dropped without ending the loop. If the second of three elements fails,
    // outputs holds two values, so a position in outputs is not an element index.
    if (auto result = execute_step(at, element_ctx, step)) outputs.push_back(std::move(*result));
  }
  return apply_reduce(reduce, outputs);
}

namespace {

// Scrambles 64 bits. The addition, the xor-shifts and the multiplications by odd constants are
// each reversible modulo 2^64, so two different inputs never give the same result here.
std::uint64_t mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// A hash on which values that Expression::json_equal calls equal agree:
// kinds apart, 0.0 as -0.0, object members in any order.
std::uint64_t equal_hash(const Json& v) {
  const auto kind = static_cast<std::uint64_t>(v.kind());
  switch (v.kind()) {
    case Json::Kind::Null:
      return mix(kind);
    case Json::Kind::Bool:
      return mix(kind * 31 + (v.as_bool() ? 1 : 0));
    case Json::Kind::Int:
      return mix(kind ^ mix(static_cast<std::uint64_t>(v.as_int())));
    case Json::Kind::Bigint:
      return mix(kind ^ std::hash<std::string>{}(v.bigint_digits()));
    case Json::Kind::Float:
      return mix(kind ^ std::hash<double>{}(v.as_float() == 0 ? 0.0 : v.as_float()));
    case Json::Kind::String:
      return mix(kind ^ std::hash<std::string>{}(v.as_string()));
    case Json::Kind::Array: {
      std::uint64_t h = mix(kind);
      // The running hash is mixed again after each element, which makes the order count: [1,2] and
      // [2,1] go through different states.
      for (const Json& e : v.as_array()) h = mix(h ^ Types::nesting::descend([&] { return equal_hash(e); }));
      return h;
    }
    case Json::Kind::Object: {
      std::uint64_t sum = 0;  // order-free
      // Name and value are mixed together before the sum, so exchanging the values of two members
      // changes the terms. Addition makes the order irrelevant, and unsigned wrap-around does no
      // harm to that.
      for (const auto& [name, member] : v.as_object())
        sum += mix(std::hash<std::string>{}(name) ^ mix(Types::nesting::descend([&] { return equal_hash(member); })));
      return mix(kind ^ sum);
    }
  }
  return 0;
}

// For each output, how many outputs are JSON-equal to it. Equality is an
// equivalence but for values holding a NaN, which equal nothing (themselves
// included): the others are sorted into classes through their hash.
std::vector<std::size_t> equal_counts(const std::vector<Json>& outputs) {
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> class_of(outputs.size(), kNone);
  std::vector<std::size_t> sizes;
  // Unequal values may share a hash, so a bucket lists one representative per class and json_equal
  // decides. A hash match alone never joins two outputs.
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> first_of_class;  // hash -> first member of each class
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    // Comparing an output with itself finds those holding a NaN. They stay at kNone and end with a
    // count of 0.
    if (!Expression::json_equal(outputs[i], outputs[i])) continue;
    auto& firsts = first_of_class[equal_hash(outputs[i])];
    for (std::size_t f : firsts)
      if (Expression::json_equal(outputs[f], outputs[i])) {
        class_of[i] = class_of[f];
        break;
      }
    // No representative matched, so this output starts a new class and becomes the one that later
    // outputs are compared with.
    if (class_of[i] == kNone) {
      class_of[i] = sizes.size();
      sizes.push_back(0);
      firsts.push_back(i);
    }
    ++sizes[class_of[i]];
  }
  // Spreads the class sizes back over the outputs. For the outputs 1, 2, 1 the classes are 0, 1, 0
  // and the sizes 2, 1, which gives the counts 2, 1, 2.
  std::vector<std::size_t> counts(outputs.size(), 0);
  for (std::size_t i = 0; i < outputs.size(); ++i)
    if (class_of[i] != kNone) counts[i] = sizes[class_of[i]];
  return counts;
}

}  // namespace

// Without outputs the strategies differ: First_success fails, Collect_all gives an empty array and
// Majority gives null.
Result<Json> apply_reduce(Types::reduce_strategy reduce, const std::vector<Json>& outputs) {
  switch (reduce) {
    case Types::reduce_strategy::First_success:
      if (outputs.empty())
        return std::unexpected(error_category::Internal{"Map_reduce First_success: no successful results"});
      return outputs.front();
    case Types::reduce_strategy::Collect_all: {
      Json all = Json::array();
      for (const Json& o : outputs) all.push_back(o);
      return all;
    }
    case Types::reduce_strategy::Majority: {
      if (outputs.empty()) return Json();
      const std::vector<std::size_t> counts = equal_counts(outputs);
      // The most frequent output wins, even with less than half of the total. The strict
      // comparison keeps the earliest on a tie: for a, b, b, a all counts are 2 and a is returned.
      std::size_t best = 0;
      for (std::size_t i = 1; i < outputs.size(); ++i)
        if (counts[i] > counts[best]) best = i;
      return outputs[best];
    }
  }
  return Json();
}

Result<Types::workflow_result> execute_workflow(const execution_context& ctx, const registered_workflow& workflow) {
  return execute_workflow(ctx, workflow.def, workflow.on_complete);
}

// Runs the definition's steps from the empty path and calls on_complete, if set, once on each way
// out, before returning.
Result<Types::workflow_result> execute_workflow(const execution_context& ctx, const Types::workflow_def& def,
                                                const completion& on_complete) {
  const double started = Clock::now();
  auto output = execute_step({}, ctx, def.steps);
  Types::workflow_result result{
      .outputs = {},
      .status = Types::workflow_result_status::Success,
      .elapsed = Clock::now() - started,
      .metadata = {{"workflow_id", def.id}, {"workflow_name", def.name}},
  };
  if (output) {
    result.outputs = {{"result", std::move(*output)}};
  } else {
    // Under Continue_on_failure a failed run still returns a result, with status Partial and no
    // outputs. Under other policies the caller receives only the error, while on_complete sees the
    // Failed result.
    const bool partial = std::holds_alternative<Types::failure_policy::Continue_on_failure>(ctx.failure_policy);
    result.status = partial ? Types::workflow_result_status::Partial : Types::workflow_result_status::Failed;
    if (!partial) {
      if (on_complete) on_complete(result);
      return std::unexpected(output.error());
    }
  }
  if (on_complete) on_complete(result);
  return result;
}

// The variables come from the checkpoint, everything else in the context from the caller. The walk
// then follows the checkpoint's step path from the root.
Result<Json> resume_from_checkpoint(const execution_context& ctx, const S& root,
                                    const Types::workflow_checkpoint& checkpoint) {
  execution_context resumed = ctx;
  resumed.variables = checkpoint.variables;
  return resume_step({}, resumed, root, checkpoint.step_path);
}

namespace {

// The walk of resume_step with the path walked so far extended and restored
// on the way down, and the path remaining as a view: a deep path costs no
// copy of itself per level.
Result<Json> resume_below(step_path& walked, const execution_context& ctx, const S& step,
                          std::span<const std::int64_t> remaining) {
  auto internal = [](std::string text) { return std::unexpected(error_category::Internal{std::move(text)}); };
  // Reached when the root itself or the branch of a Conditional is the suspended step; Sequential
  // handles its own last index below. A passed approval yields null.
  if (remaining.empty()) {
    if (std::holds_alternative<S::Human_approval>(step)) return Json();
    return internal(fmt::format("resume: leaf step at path [{}] is {}, not Human_approval", dotted(walked),
                                step_type_name(step)));
  }
  auto full = [&] {
    step_path out = walked;
    out.insert(out.end(), remaining.begin(), remaining.end());
    return dotted(out);
  };
  const std::int64_t i = remaining.front();
  const auto rest = remaining.subspan(1);
  // Takes the child's index onto the path for the descent and off again on success and error
  // alike, because the messages and execute_sequential below need the path of the current step.
  auto below = [&](std::int64_t index, const S& child) {
    walked.push_back(index);
    auto inner = Types::nesting::descend([&] { return resume_below(walked, ctx, child, rest); });
    walked.pop_back();
    return inner;
  };

  if (const auto* seq = std::get_if<S::Sequential>(&step)) {
    if (i < 0 || static_cast<std::size_t>(i) >= seq->steps.size())
      return internal(fmt::format("resume: index {} out of bounds for Sequential at [{}]", i, dotted(walked)));
    const S& child = *seq->steps[static_cast<std::size_t>(i)];
    // The path ends at this child, which must be the approval that suspended the run. It counts as
    // done and is not executed again.
    if (rest.empty()) {
      if (!std::holds_alternative<S::Human_approval>(child))
        return internal(fmt::format(
            "resume: step at Sequential index {} (path [{}]) is {}, not Human_approval (only Human_approval can suspend)",
            i, dotted(walked), step_type_name(child)));
    } else if (auto inner = below(i, child); !inner) {
      return inner;
    }
    // Only the steps behind the resumed child still have to run. With i = 1 in a sequence of four,
    // these are steps 2 and 3, and passing i + 1 = 2 tells execute_sequential where they start in
    // the full sequence.
    std::vector<Types::Box<S>> after(seq->steps.begin() + i + 1, seq->steps.end());
    return execute_sequential(walked, i + 1, ctx, after);
  }
  if (const auto* cond = std::get_if<S::Conditional>(&step)) {
    auto chosen = condition_holds(ctx.variables, cond->condition);
    if (!chosen) return std::unexpected(chosen.error());
    // The branch's result serves only to pass on an error; a resumed Conditional yields null, also
    // when the condition is false and there is no else step.
    Result<Json> inner = Json();
    if (*chosen)
      inner = below(0, *cond->then_step);
    else if (cond->else_step)
      inner = below(1, **cond->else_step);
    if (!inner) return inner;
    return Json();
  }
  if (std::holds_alternative<S::Parallel>(step) || std::holds_alternative<S::Map_reduce>(step))
    return internal(fmt::format("Resume not supported for {} at step_path [{}] (only Sequential + Conditional)",
                                step_type_name(step), full()));
  return internal(fmt::format("resume: leaf step {} at non-empty step_path [{}]", step_type_name(step), full()));
}

}  // namespace

Result<Json> resume_step(const step_path& walked, const execution_context& ctx, const S& step,
                         const step_path& remaining) {
  // A copy, since resume_below grows and shrinks the path in place.
  step_path path = walked;
  return resume_below(path, ctx, step, remaining);
}

}  // namespace vey::Workflow_engine
