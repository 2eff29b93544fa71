/*
 * Shortens conversations to fit a token budget and decides when that is worth doing. Sizes are
 * byte sums divided once by kBytesPerToken, and the estimates, the truncation loop and the
 * compression decision all rest on that same measure. The truncating paths split off the System
 * messages, cut the rest into groups that are dropped whole, and join what is left behind the
 * System messages. Summarizing instead replaces the older part with a model's answer and falls
 * back to truncation when it gets none. Strategy dispatch and the default summarization both end
 * in these same functions, so a change to the byte count shifts each threshold at once.
 */
#include "core/engine/context_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <numeric>
#include <variant>

#include "core/types/ids.hpp"
#include "core/types/message.hpp"
#include "platform/text.hpp"

namespace vey::Context_manager {
namespace {

using Types::conversation;
using Types::message;
using Types::message_role;

// The indented form serves as a size estimate when the compact writer refuses the value, so
// counting needs no error path.
std::int64_t json_bytes(const Json& value) {
  auto compact = value.write();
  // Only a non-finite float is refused; count it as the indented writer spells it.
  return static_cast<std::int64_t>(compact ? compact->size() : value.write_indented().size());
}

// The dropping loop subtracts this figure from a total that bytes_of built with it, so both must
// keep using this function or the running total drifts. A message with 10 bytes of text and one
// call with a 2-byte id, a 2-byte name and 20 bytes of arguments counts 34.
std::int64_t message_bytes(const message& m) {
  auto bytes = static_cast<std::int64_t>(Message::string_of_content(m.content_blocks).size());
  if (m.tool_calls) {
    for (const Types::tool_call& call : *m.tool_calls) {
      bytes += static_cast<std::int64_t>(call.id.size() + call.name.size()) + json_bytes(call.arguments);
    }
  }
  if (m.tool_call_id) bytes += static_cast<std::int64_t>(m.tool_call_id->size());
  if (m.name) bytes += static_cast<std::int64_t>(m.name->size());
  return bytes;
}

// Returns undivided bytes, so that rounding happens once on the total and not once per message.
std::int64_t bytes_of(const std::vector<message>& messages, std::size_t from = 0) {
  std::int64_t sum = 0;
  for (std::size_t i = from; i < messages.size(); ++i) sum += message_bytes(messages[i]);
  return sum;
}

struct Split {
  std::vector<message> system;
  std::vector<message> others;
};

// Relative order is kept within both halves, but the position of a System message among the others
// is lost; join puts them all in front.
Split split(const std::vector<message>& messages) {
  Split s;
  for (const message& m : messages) {
    (m.role == message_role::System ? s.system : s.others).push_back(m);
  }
  return s;
}

// Takes `system` by value so that callers can move their list in and have it extended in place.
conversation join(std::vector<message> system, const std::vector<message>& others, std::size_t from,
                  const Types::json_pairs& metadata) {
  system.insert(system.end(), others.begin() + static_cast<std::ptrdiff_t>(from), others.end());
  return conversation{std::move(system), metadata};
}

// The non-system messages cut into groups that are dropped whole: a message
// with the tool results that follow it. The newest user message (the
// question of the run) and the newest assistant group (the round in progress)
// are never dropped, however large.
class Groups {
 public:
  // A group's index is starts_.size() just before its start is pushed, and later groups overwrite
  // the newest markers. For User, Assistant, Tool, Tool, Assistant the starts are 0, 1, 4 and the
  // closing 5, with newest user group 0 and newest assistant group 2. A Tool message at the very
  // front opens a group of its own.
  explicit Groups(const std::vector<message>& others) : others_(others), kept_(others.size(), true) {
    for (std::size_t i = 0; i < others.size();) {
      std::size_t end = i + 1;
      while (end < others.size() && others[end].role == message_role::Tool) ++end;
      if (others[i].role == message_role::User) newest_user_ = starts_.size();
      if (others[i].role == message_role::Assistant) newest_assistant_ = starts_.size();
      starts_.push_back(i);
      i = end;
    }
    starts_.push_back(others.size());
    counted_ = others.size();
  }

  // Drops the oldest droppable groups, one at a time, while `over(kept
  // messages, their bytes)` holds and dropping the next group leaves at least
  // `min_counted` messages.
  template <class Over>
  void drop_oldest(std::int64_t min_counted, Over over) {
    // Starts from the bytes of the whole list, so this expects that nothing has been dropped yet:
    // one call per Groups object.
    std::int64_t bytes = bytes_of(others_);
    for (std::size_t g = 0; g + 1 < starts_.size(); ++g) {
      // An unset marker compares unequal to any index, so a list without User or Assistant
      // messages has no group protected on that account.
      if (g == newest_user_ || g == newest_assistant_) continue;
      if (!over(static_cast<std::int64_t>(counted_), bytes)) return;
      // Stops here instead of trying a smaller later group, so that the drops stay oldest first.
      // With 5 kept, a minimum of 4 and a group of 3, nothing more goes.
      if (static_cast<std::int64_t>(counted_ - size(g)) < min_counted) return;
      for (std::size_t i = starts_[g]; i < starts_[g + 1]; ++i) {
        kept_[i] = false;
        bytes -= message_bytes(others_[i]);
      }
      counted_ -= size(g);
    }
  }

  std::vector<message> kept() const {
    std::vector<message> out;
    for (std::size_t i = 0; i < others_.size(); ++i)
      if (kept_[i]) out.push_back(others_[i]);
    return out;
  }

 private:
  std::size_t size(std::size_t g) const { return starts_[g + 1] - starts_[g]; }

  // A reference, not a copy: the list must outlive this object and stay unchanged while it is
  // used.
  const std::vector<message>& others_;
  std::vector<bool> kept_;
  // The closing entry lets size() and the dropping loop read starts_[g + 1] for the last group
  // too.
  std::vector<std::size_t> starts_;  // first message of each group, then others_.size()
  std::optional<std::size_t> newest_user_, newest_assistant_;
  std::size_t counted_ = 0;  // messages kept
};

const char* role_name(message_role role) {
  switch (role) {
    case message_role::System: return "System";
    case message_role::User: return "User";
    case message_role::Assistant: return "Assistant";
    case message_role::Tool: return "Tool";
  }
  // Reached only by a value outside the enumerators above.
  return "";
}

// Needles must be lower case, since they are searched in a lower-cased name. A longer name must
// stand before one it contains: "gpt-4o" comes ahead of "gpt-4", or it would get 8192 instead of
// 128000.
struct Window_entry {
  std::string_view needle;
  std::int64_t tokens;
};

// Tested in order; the first substring of the lower-cased name decides.
constexpr Window_entry kWindows[] = {
    {"gpt-4o", 128000},           {"gpt-4-turbo", 128000},      {"gpt-3.5-turbo", 16385},
    {"gpt-4", 8192},              {"claude-sonnet-4", 200000},  {"claude-opus-4", 200000},
    {"claude-haiku-3.5", 200000}, {"claude-3-5-sonnet", 200000}, {"claude-3-5-haiku", 200000},
    {"claude-3-opus", 200000},    {"claude-3-haiku", 100000},   {"o4-mini", 200000},
    {"o1", 200000},               {"o3", 200000},
};

constexpr std::string_view kSummarySystem =
    "You are a helpful assistant that summarizes conversations concisely.";
constexpr std::string_view kSummaryRequest =
    "Summarize the following conversation, preserving key facts, decisions, and context needed "
    "for continuation:\n\n";
constexpr std::string_view kSummaryPrefix = "[Conversation Summary]\n";

message plain(message_role role, std::string text) {
  return message{role, Message::content_of_string(std::move(text)), std::nullopt, std::nullopt,
                 std::nullopt, std::nullopt};
}

conversation fallback_truncation(const conversation& c) {
  return truncate_conversation(true, kFallbackMinMessages, kFallbackMaxTokens, c);
}

// Calling an empty std::function throws, hence the test.
void report(const event_callback& on_event, Types::event e) {
  if (on_event) on_event(e);
}

}  // namespace

std::int64_t estimate_tokens(const conversation& c) { return bytes_of(c.messages) / kBytesPerToken; }

std::int64_t estimated_tokens_with_margin(const conversation& c) {
  return static_cast<std::int64_t>(static_cast<double>(estimate_tokens(c)) * kSafetyMargin);
}

conversation truncate_conversation(bool keep_system, std::int64_t min_messages,
                                   std::int64_t max_tokens, const conversation& c) {
  Split s = split(c.messages);
  std::vector<message> kept_system = keep_system ? std::move(s.system) : std::vector<message>{};
  const auto n = static_cast<std::int64_t>(s.others.size());
  // Tested before the size, so a short conversation keeps all its others even when it is far over
  // max_tokens.
  if (n <= min_messages) return join(std::move(kept_system), s.others, 0, c.metadata);
  if (estimate_tokens(c) <= max_tokens) return c;

  const std::int64_t system_bytes = bytes_of(kept_system);
  Groups groups(s.others);
  // System bytes are added to the running total because they use up budget though they are not
  // dropped here. With max_tokens 4000, dropping ends once the total is 16003 bytes or less, as
  // 16003 / 4 truncates to 4000.
  groups.drop_oldest(min_messages, [&](std::int64_t counted, std::int64_t others_bytes) {
    return (system_bytes + others_bytes) / kBytesPerToken > max_tokens && counted > min_messages;
  });
  return join(std::move(kept_system), groups.kept(), 0, c.metadata);
}

conversation apply_truncate_oldest(bool keep_system, std::int64_t min_messages, const conversation& c) {
  return truncate_conversation(keep_system, min_messages, kTruncateOldestBudget, c);
}

conversation apply_sliding_window(std::int64_t max_messages, std::int64_t max_tokens,
                                  const conversation& c) {
  Split s = split(c.messages);
  Groups groups(s.others);
  // A minimum of 0 leaves max_messages as the sole count limit. The result can land below it,
  // because groups go whole, or above it, because the newest groups stay: groups of 1 (newest
  // User), 3 and 2 (newest Assistant) with a limit of 4 end at 3 messages.
  groups.drop_oldest(0, [&](std::int64_t counted, std::int64_t) { return counted > max_messages; });
  // Must be read before the next statement moves s.system away.
  const auto system_count = static_cast<std::int64_t>(s.system.size());
  conversation window = join(std::move(s.system), groups.kept(), 0, c.metadata);
  if (estimate_tokens(window) <= max_tokens) return window;
  return truncate_conversation(true, std::max<std::int64_t>(2, system_count), max_tokens, window);
}

std::string format_messages_for_summary(const std::vector<message>& messages) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += '\n';
    out += fmt::format("[{}]: {}", role_name(messages[i].role), Message::text_of_message(messages[i]));
  }
  return out;
}

Result<conversation> apply_summarize(std::int64_t max_tokens,
                                     const std::optional<Types::model_config>& summary_model,
                                     const conversation& c, const Engine::llm_service* service,
                                     const event_callback& on_event) {
  if (estimate_tokens(c) <= max_tokens) return c;
  const std::size_t n = c.messages.size();
  // Being at least one short of n for a non-empty list, the boundary is a valid index in the loop
  // below; for an empty list it is 0 and nothing is read. With 10 messages it starts at 6, and if
  // 5 and 6 are Tool results of the Assistant message at 4, it moves back to 4 and six messages
  // are kept.
  std::size_t boundary = n - std::min<std::size_t>(kRecentKept, n);
  while (boundary > 0 && c.messages[boundary].role == message_role::Tool) --boundary;
  // Nothing older is left to summarize, so the conversation is returned as it is, even over
  // max_tokens.
  if (boundary == 0) return c;
  if (!service || !summary_model) return fallback_truncation(c);

  std::vector<message> older(c.messages.begin(), c.messages.begin() + static_cast<std::ptrdiff_t>(boundary));
  conversation request{{plain(message_role::System, std::string(kSummarySystem)),
                        plain(message_role::User,
                              std::string(kSummaryRequest) + format_messages_for_summary(older))},
                       {}};
  // Both events carry this one id, which ties the response to its request. When the call fails,
  // just the first of them is reported.
  Types::Task_id task_id = Types::Task_id::create();
  report(on_event, Types::event::Llm_request_sent{task_id, summary_model->model_name});
  auto answer = service->complete(*summary_model, {}, request);
  if (!answer) return fallback_truncation(c);
  // Reported before the text is checked, so the usage of an answer without text is still passed
  // on.
  report(on_event, Types::event::Llm_response_received{task_id, answer->usage});
  if (!answer->text) return fallback_truncation(c);

  std::vector<message> messages;
  messages.reserve(n - boundary + 1);
  messages.push_back(plain(message_role::System, std::string(kSummaryPrefix) + *answer->text));
  messages.insert(messages.end(), c.messages.begin() + static_cast<std::ptrdiff_t>(boundary),
                  c.messages.end());
  return conversation{std::move(messages), c.metadata};
}

Result<conversation> apply_strategy(const Types::context_strategy& strategy, const conversation& c,
                                    const Engine::llm_service* service,
                                    const event_callback& on_event) {
  using S = Types::context_strategy;
  if (const auto* t = std::get_if<S::Truncate_oldest>(&strategy)) {
    return apply_truncate_oldest(t->keep_system, t->min_messages, c);
  }
  if (const auto* w = std::get_if<S::Sliding_window>(&strategy)) {
    return apply_sliding_window(w->max_messages, w->max_tokens, c);
  }
  // std::get throws on any other alternative, so a strategy added to the variant needs its own
  // branch above.
  const auto& summarize = std::get<S::Summarize>(strategy);
  return apply_summarize(summarize.max_tokens, summarize.summary_model, c, service, on_event);
}

std::int64_t default_context_window(std::string_view model_name) {
  const std::string lower = Text::lower_ascii(model_name);
  for (const Window_entry& e : kWindows) {
    if (lower.find(e.needle) != std::string::npos) return e.tokens;
  }
  return kDefaultContextWindow;
}

std::int64_t resolve_context_window(const Engine::llm_service& service, std::string_view model_name,
                                    std::optional<std::int64_t> override_window) {
  // Taken as given, even 0 or below; should_compress answers No_window_size for such a window.
  if (override_window) return *override_window;
  if (service.context_window) {
    if (std::int64_t w = service.context_window(); w > 0) return w;
  }
  return default_context_window(model_name);
}

compression_decision should_compress(std::optional<double> threshold,
                                     std::optional<std::int64_t> cooldown,
                                     const Engine::llm_service& service, std::string_view model_name,
                                     const conversation& c, std::int64_t messages_since_last,
                                     std::optional<std::int64_t> override_window) {
  using R = Types::context_compression_skip_reason;
  if (!threshold) return {};
  std::int64_t window = resolve_context_window(service, model_name, override_window);
  if (window <= 0) return {false, R::No_window_size{}};
  // An estimate of 5000 tokens becomes 6000 with the margin; in a window of 8000 that is a ratio
  // of 0.75, which a threshold of 0.8 rejects and one of 0.75 accepts.
  double ratio = static_cast<double>(estimated_tokens_with_margin(c)) / static_cast<double>(window);
  if (ratio < *threshold) return {false, R::Below_threshold{ratio}};
  // Checked after the threshold, so a conversation that is both small and in cooldown reports
  // Below_threshold. A cooldown of 5 with 3 messages passed reports 2 remaining.
  if (cooldown && messages_since_last < *cooldown) {
    return {false, R::Cooldown_active{*cooldown - messages_since_last}};
  }
  return {true, std::nullopt};
}

Result<conversation> apply_default_summarize(const Engine::llm_service& service,
                                             const Types::model_config& model, std::int64_t window,
                                             const event_callback& on_event, const conversation& c) {
  // A window of 200000 gives a target of 25000; one of 32000 would give 4000 and is raised to the
  // floor of 8000.
  std::int64_t target = std::max(kMinSummarizeTarget, window / 8);
  return apply_summarize(target, model, c, &service, on_event);
}

}  // namespace vey::Context_manager
