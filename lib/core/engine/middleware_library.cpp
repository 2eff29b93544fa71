// The ready-made middleware values and the state each one keeps.
#include "core/engine/middleware_library.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include "core/engine/engine.hpp"
#include "core/engine/json_extract.hpp"
#include "core/types/deprecation.hpp"
#include "platform/clock.hpp"
#include "platform/log.hpp"
#include "platform/random.hpp"

namespace vey {

namespace {

using Types::conversation;
using Types::error_category;
using Types::handler_result;

// Compact JSON, or the indented form for a value holding a non-finite float.
std::string json_text(const Json& value) {
  auto text = value.write();
  return text ? std::move(*text) : value.write_indented();
}

}  // namespace

// --- Timeout --------------------------------------------------------------------------

Engine::middleware Timeout::timeout_middleware(double /*seconds*/) {
  Deprecation::warn_once("v0.6.4", "v0.8", "use agent_config.tool_timeout via Runtime.make_agent ~tool_timeout:<seconds>",
                         "Timeout.timeout_middleware");
  Engine::middleware m;
  m.name = "timeout";
  // The hook has to be set but changes nothing: the deprecation notice is raised while the value
  // is built, not on each tool call.
  m.before_tool = [](const Types::tool_call&) -> std::optional<Types::tool_call> { return std::nullopt; };
  return m;
}

// --- Think_tag_strip ------------------------------------------------------------------

Engine::middleware Think_tag_strip::create() {
  Engine::middleware m;
  m.name = "think_tag_strip";
  m.after_llm = [](const Types::llm_response& r) -> std::optional<Types::llm_response> {
    if (!r.text) return std::nullopt;
    std::string stripped = Json_extract::strip_think_tags(*r.text);
    // Comparing with the original lets an answer without reasoning spans pass on without copying
    // the whole response.
    if (stripped == *r.text) return std::nullopt;
    // The input is const, so the change goes into a copy; its other fields keep their values.
    Types::llm_response out = r;
    out.text = std::move(stripped);
    return out;
  };
  return m;
}

// --- Retry ----------------------------------------------------------------------------

namespace Retry {

namespace {

// Shared by default_policy and policy_of_config. It must stay above default_policy, whose
// initialiser copies it: objects of one source file are initialised in order of definition.
const std::vector<Types::retryable_condition> default_retry_on{
    Types::retryable_condition::Timeout, Types::retryable_condition::Rate_limited,
    Types::retryable_condition::External_failure};

bool matches(Types::retryable_condition condition, const error_category& e) {
  const bool timeout = std::holds_alternative<error_category::Timeout>(e);
  const bool rate_limited = std::holds_alternative<error_category::Rate_limited>(e);
  const bool external = std::holds_alternative<error_category::External_failure>(e);
  switch (condition) {
    case Types::retryable_condition::Timeout:
      return timeout;
    case Types::retryable_condition::Rate_limited:
      return rate_limited;
    case Types::retryable_condition::External_failure:
      return external;
    case Types::retryable_condition::Connection_error:
      return false;
    case Types::retryable_condition::Any_retryable:
      return timeout || rate_limited || external;
  }
  // Reached only by a value outside the enumerators; such a condition matches no error.
  return false;
}

// The smaller of the two, NaN when either is.
double nan_min(double a, double b) {
  // std::min alone would make the answer depend on argument order: std::min(30.0, NaN) yields
  // 30.0, because every comparison with NaN is false. The explicit test lets a NaN reach the
  // result from either side.
  if (std::isnan(a) || std::isnan(b)) return std::nan("");
  return std::min(a, b);
}

// Uniform in [0, 2].
double uniform_0_2() {
  std::uint64_t bits = 0;
  const std::string raw = Random::bytes(sizeof bits);
  std::memcpy(&bits, raw.data(), sizeof bits);
  // The shift keeps 53 random bits, which a double holds exactly. Dividing by 2^53 - 1 rather than
  // 2^53 makes both ends reachable: all zeros give 0.0 and all ones give 2.0.
  return 2.0 * static_cast<double>(bits >> 11) / static_cast<double>((std::uint64_t{1} << 53) - 1);
}

// Retries of one call see the same messages; the metadata is left out
// because before_llm hooks (the limiter) may add to it on every retry.
std::size_t conversation_key(const conversation& c) {
  // The messages are serialised in order, so equal messages give an equal key even from separate
  // conversation objects, while one appended message normally gives a new key and thus a fresh
  // count.
  Json::Array messages;
  messages.reserve(c.messages.size());
  for (const auto& m : c.messages) messages.push_back(Types::message_to_json(m));
  return std::hash<std::string>{}(json_text(Json(std::move(messages))));
}

// Retries made per conversation key.
class Attempt_table {
 public:
  // The count for `key` after one more retry, or none (and the key
  // forgotten) when the retries are used up or the error is not retryable.
  std::optional<std::int64_t> next(std::size_t key, const Types::retry_policy& policy, const error_category& e) {
    // One lock covers lookup, test and update, so two failures of the same conversation arriving
    // together get different attempt numbers.
    std::lock_guard lock(mu_);
    auto it = counts_.find(key);
    const std::int64_t count = it == counts_.end() ? 0 : it->second;
    // The count is tested before this retry is added. With max_attempts 3, successive failures
    // answer 1, 2, 3 and then none; erasing the entry there means a later failure with the same
    // key starts again at 1. With max_attempts 0 no retry is ever granted.
    if (count >= policy.max_attempts || !is_retryable(policy.retry_on, e)) {
      if (it != counts_.end()) counts_.erase(it);
      return std::nullopt;
    }
    counts_[key] = count + 1;
    return count + 1;
  }

 private:
  std::mutex mu_;
  // The 16 is an initial bucket count, not a limit on entries.
  std::unordered_map<std::size_t, std::int64_t> counts_ = std::unordered_map<std::size_t, std::int64_t>(16);  // guarded by mu_
};

}  // namespace

// compute_delay reads only the backoff and the jitter, so the 1.0 in the second field has no
// influence on its result.
const Types::retry_policy default_policy{3, 1.0, Types::backoff_strategy::Exponential{2.0, 30.0}, default_retry_on,
                                         std::nullopt};

Types::retry_policy policy_of_config(const config& c) {
  // base_delay is also the base of the power, not a factor in front of it: the default 2.0 gives
  // 2, 4 and 8 seconds for attempts 1 to 3, and 3.0 would give 3, 9 and 27.
  return Types::retry_policy{c.max_attempts, c.base_delay, Types::backoff_strategy::Exponential{c.base_delay, c.max_delay},
                             default_retry_on, std::nullopt};
}

double compute_delay(const Types::retry_policy& policy, std::int64_t attempt) {
  using B = Types::backoff_strategy;
  const double n = static_cast<double>(attempt);
  // The cast selects the variant base of the backoff type so that std::visit can dispatch on it.
  // The last branch takes whatever is neither Exponential nor Fixed, so a new alternative needs a
  // branch of its own. For a linear backoff with increment 5 and maximum 30, attempt 3 gives 15
  // and attempt 7 gives 30, not 35.
  double delay = std::visit(
      [&](const auto& b) -> double {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, B::Exponential>) return nan_min(b.max_delay, std::pow(b.base, n));
        else if constexpr (std::is_same_v<T, B::Fixed>) return b.delay;
        else return nan_min(b.max_delay, b.increment * n);
      },
      static_cast<const B::alternatives&>(policy.backoff));
  // The random value lies in [0, 2], so subtracting 1 centres it on zero. Jitter comes after the
  // cap: with jitter 0.5, a delay capped at 30 ends up between 15 and 45.
  if (policy.jitter) delay *= 1.0 + *policy.jitter * (uniform_0_2() - 1.0);
  return delay;
}

bool is_retryable(const std::vector<Types::retryable_condition>& conditions, const error_category& error) {
  // An empty condition list matches nothing, which turns retries off.
  return std::any_of(conditions.begin(), conditions.end(),
                     [&](Types::retryable_condition c) { return matches(c, error); });
}

Engine::middleware retry(const config& c, std::optional<Types::retry_policy> given) {
  // Held by shared_ptr because copying a middleware copies its closures; every copy then works on
  // the same counts.
  auto table = std::make_shared<Attempt_table>();
  // A given policy replaces the configuration entirely; the two are not merged.
  Types::retry_policy policy = given ? std::move(*given) : policy_of_config(c);
  Engine::middleware m;
  m.name = "retry";
  m.on_error = [table, policy](const conversation& conv, const error_category& e) -> std::optional<handler_result> {
    auto attempt = table->next(conversation_key(conv), policy, e);
    if (!attempt) return std::nullopt;
    const double delay = compute_delay(policy, *attempt);
    // The original error category is passed on unchanged, so only the message, the retryable flag
    // and the metadata describe the retry.
    return handler_result::Error{e,
                                 fmt::format("Retrying (attempt {}/{})...", *attempt, policy.max_attempts),
                                 true,
                                 {{"attempt", Json(*attempt)}, {"delay", Json(delay)}}};
  };
  return m;
}

}  // namespace Retry

// --- Rate_limit -----------------------------------------------------------------------

namespace Rate_limit {

namespace {

// Times of the counted calls, newest first.
class Call_window {
 public:
  Call_window(config c, std::function<double()> now) : config_(c), now_(std::move(now)) {}

  // Counts a call at now unless the window is full; whether it was counted.
  bool admit() {
    // Both methods call the clock before taking the lock, so it may be called from several threads
    // at once.
    const double now = now_();
    std::lock_guard lock(mu_);
    while (!times_.empty() && !(times_.back() > now - config_.window_seconds)) times_.pop_back();
    // Expired times have just been dropped from the back, so the size is the number of calls still
    // in the window; a call exactly window_seconds old no longer counts. The signed comparison
    // makes a limit of zero or below refuse every call.
    if (static_cast<std::int64_t>(times_.size()) >= config_.max_calls) return false;
    times_.push_front(now);
    return true;
  }

  // Seconds until the oldest call of the window leaves it; the whole window
  // when none is in it.
  double retry_after() {
    const double now = now_();
    std::lock_guard lock(mu_);
    std::optional<double> oldest;
    // The times run from newest to oldest, so the last one still inside the window is the oldest.
    // Expired entries are skipped here, not removed; admit does that.
    for (double t : times_)
      if (t > now - config_.window_seconds) oldest = t;
    if (!oldest) return config_.window_seconds;
    // With a 60 second window, an oldest call at 100 and now at 130, the answer is 30. The clamp
    // keeps rounding from producing a negative wait.
    return std::max(0.0, *oldest + config_.window_seconds - now);
  }

 private:
  // Never changes after construction, so it is read without the mutex.
  const config config_;
  const std::function<double()> now_;
  std::mutex mu_;
  std::deque<double> times_;  // guarded by mu_
};

}  // namespace

Engine::middleware rate_limit_with_clock_for_tests(const config& c, std::function<double()> now) {
  // Both hooks capture this one window, so the wait reported by on_error comes from the calls that
  // before_llm counted.
  auto window = std::make_shared<Call_window>(c, std::move(now));
  Engine::middleware m;
  m.name = "rate_limit";
  m.before_llm = [window](const conversation& conv) -> std::optional<conversation> {
    if (window->admit()) return std::nullopt;
    conversation out = conv;
    out.metadata.insert(out.metadata.begin(), {"rate_limited", Json(true)});
    return out;
  };
  m.on_error = [window](const conversation&, const error_category& e) -> std::optional<handler_result> {
    if (!std::holds_alternative<error_category::Rate_limited>(e)) return std::nullopt;
    const double after = window->retry_after();
    // The message rounds the wait to one decimal, while the metadata carries the full value.
    return handler_result::Error{error_category::Rate_limited{},
                                 fmt::format("Rate limit exceeded, retry after {:.1f}s", after),
                                 true,
                                 {{"retry_after", Json(after)}}};
  };
  return m;
}

Engine::middleware rate_limit(const config& c) { return rate_limit_with_clock_for_tests(c, [] { return Clock::now(); }); }

}  // namespace Rate_limit

// --- Logging --------------------------------------------------------------------------

namespace {

const char* finish_text(Types::finish_reason f) {
  switch (f) {
    case Types::finish_reason::Stop:
      return "stop";
    case Types::finish_reason::Tool_calls:
      return "tool_calls";
    case Types::finish_reason::Max_tokens:
      return "max_tokens";
    case Types::finish_reason::Content_filter:
      return "content_filter";
  }
  // Fallback for a value outside the enumerators, logged like an ordinary stop.
  return "stop";
}

// Only errors are logged as warnings. The final branch takes any alternative not tested above it,
// so a new kind of result would be logged as an approval request until it gets a branch.
void log_tool_result(const Types::tool_call& call, const handler_result& result) {
  using H = handler_result;
  if (std::holds_alternative<H::Success>(result))
    Log::info("Tool success: " + call.name);
  else if (auto* e = std::get_if<H::Error>(&result))
    Log::warn("Tool error: " + call.name + " \u2014 " + e->message);
  else if (std::holds_alternative<H::Handoff>(result))
    Log::info("Tool handoff signaled");
  else
    Log::info("Tool approval required");
}

}  // namespace

Engine::middleware Logging::logging() {
  // Every hook answers nullopt after writing its line, so adding this middleware leaves
  // conversations, calls and results as they were.
  Engine::middleware m;
  m.name = "logging";
  m.before_llm = [](const conversation& c) -> std::optional<conversation> {
    Log::info(fmt::format("LLM request: {} messages", c.messages.size()));
    return std::nullopt;
  };
  m.after_llm = [](const Types::llm_response& r) -> std::optional<Types::llm_response> {
    Log::info(fmt::format("LLM response: finish_reason={} model={}", finish_text(r.finish_reason), r.model));
    return std::nullopt;
  };
  m.before_tool = [](const Types::tool_call& call) -> std::optional<Types::tool_call> {
    Log::info("Tool call: " + call.name + "(" + json_text(call.arguments) + ")");
    return std::nullopt;
  };
  m.after_tool = [](const Types::tool_call& call, const handler_result& result) -> std::optional<handler_result> {
    log_tool_result(call, result);
    return std::nullopt;
  };
  m.on_error = [](const conversation&, const error_category& e) -> std::optional<handler_result> {
    Log::error("Error: " + Engine::error_category_to_string(e));
    return std::nullopt;
  };
  return m;
}

// --- Output_validation ----------------------------------------------------------------

namespace Output_validation {

namespace {

// Tool names whose next successful result is refused.
class Strict_tools {
 public:
  // Duplicate names collapse into one mark, so listing a tool twice still refuses a single result.
  // The 16 is a minimum bucket count.
  explicit Strict_tools(const std::vector<std::string>& marked) : names_(marked.begin(), marked.end(), 16) {}

  // Whether `name` was marked; the mark is used up.
  bool take(const std::string& name) {
    std::lock_guard lock(mu_);
    // Testing and removing are one step under the lock, so when two calls of the same tool succeed
    // in parallel only one of them finds the mark.
    return names_.erase(name) > 0;
  }

 private:
  std::mutex mu_;
  std::unordered_set<std::string> names_;  // guarded by mu_
};

}  // namespace

Engine::middleware validation_marked_for_tests(const std::vector<std::string>& marked) {
  auto strict = std::make_shared<Strict_tools>(marked);
  Engine::middleware m;
  m.name = "output_validation";
  m.after_tool = [strict](const Types::tool_call& call, const handler_result& result) -> std::optional<handler_result> {
    // The order of the tests matters: take runs only for a Success, so a failed call does not use
    // up the mark. With "search" marked, an Error passes and keeps the mark, the next Success is
    // refused, and the one after it passes.
    if (!std::holds_alternative<handler_result::Success>(result) || !strict->take(call.name)) return std::nullopt;
    std::string message = "Tool '" + call.name + "' output failed schema validation (strict mode)";
    return handler_result::Error{
        error_category::Invalid_input{message}, message, true, {{"validation_mode", Json("strict_output")}}};
  };
  return m;
}

// An empty table means take never finds a name, so each result passes through unchanged.
Engine::middleware validation(const std::optional<Json>& /*configuration*/) { return validation_marked_for_tests({}); }

}  // namespace Output_validation

}  // namespace vey
