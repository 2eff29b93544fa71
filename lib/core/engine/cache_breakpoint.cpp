/*
 * Chooses where prompt-cache marks go and sets them on copies, leaving the inputs unchanged.
 * build_breakpoint_candidates proposes positions, plan_breakpoints splits them by priority against
 * a limit, and apply_breakpoints marks the kept message and system positions; tool positions pass
 * through it without effect, and mark_tool marks a single descriptor. Message positions are plain
 * indices, so a plan must be applied to a conversation whose messages and blocks still stand where
 * they did when the candidates were built.
 */
#include "core/engine/cache_breakpoint.hpp"

#include <algorithm>
#include <variant>

namespace vey::Cache_breakpoint {
namespace {

Types::cache_control ephemeral(Types::cache_ttl ttl) {
  return Types::cache_control{Types::cache_control_type::Ephemeral, ttl};
}

}  // namespace

plan plan_breakpoints(std::optional<std::int64_t> maximum, const Engine::llm_service& service,
                      const std::vector<breakpoint_candidate>& candidates) {
  std::int64_t limit = 0;
  // An explicit maximum wins over the service's figure, even when it is 0. With neither present
  // the limit stays 0, and every candidate is dropped as unsupported rather than over budget.
  if (maximum) {
    limit = *maximum;
  } else if (service.cache_capabilities) {
    limit = service.cache_capabilities().max_breakpoints;
  }

  plan out;
  if (limit <= 0) {
    for (const breakpoint_candidate& c : candidates) {
      out.dropped.emplace_back(c, Types::drop_reason::Unsupported_by_provider);
    }
    return out;
  }
  std::vector<breakpoint_candidate> ranked = candidates;
  // Stability matters: candidates of equal priority keep their incoming order, so the earlier one
  // survives when the limit falls between them.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.priority > b.priority; });
  // The limit is positive here, so the cast cannot wrap. With limit 2 and three candidates, two
  // are kept and the third is dropped as Over_budget; with limit 4 and three, all are kept.
  const auto keep = static_cast<std::size_t>(std::min<std::int64_t>(limit, std::ssize(ranked)));
  out.kept.assign(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(keep));
  for (std::size_t i = keep; i < ranked.size(); ++i) {
    out.dropped.emplace_back(ranked[i], Types::drop_reason::Over_budget);
  }
  return out;
}

Types::tool_descriptor mark_tool(Types::cache_ttl ttl, const Types::tool_descriptor& tool) {
  Types::tool_descriptor marked = tool;
  marked.cache_control = ephemeral(ttl);
  return marked;
}

Types::message mark_message(Types::cache_ttl ttl, const Types::message& message) {
  Types::message marked = message;
  // back() on an empty vector is undefined, so a message without blocks is returned unmarked.
  if (!marked.content_blocks.empty()) {
    marked.content_blocks.back() = Engine::set_cache_control(ephemeral(ttl), marked.content_blocks.back());
  }
  return marked;
}

}  // namespace vey::Cache_breakpoint

namespace vey::Engine {

using Cache_breakpoint::breakpoint_candidate;
using Location = Types::breakpoint_location;

std::vector<breakpoint_candidate> build_breakpoint_candidates(
    Types::cache_ttl ttl, const std::vector<Types::tool_descriptor>& tools,
    const Types::conversation& conversation) {
  namespace C = Cache_breakpoint;
  const auto& messages = conversation.messages;
  std::vector<breakpoint_candidate> out;

  auto last_user = std::find_if(messages.rbegin(), messages.rend(), [](const Types::message& m) {
    return m.role == Types::message_role::User;
  });
  if (last_user != messages.rend() && !last_user->content_blocks.empty()) {
    // base() of a reverse iterator points one past its element, hence the subtraction: for a user
    // message at index 1, base() is at 2 and the result is 1.
    const auto index = static_cast<std::int64_t>(std::distance(messages.begin(), last_user.base()) - 1);
    const auto block = static_cast<std::int64_t>(last_user->content_blocks.size() - 1);
    out.push_back({Location::Message{index, block}, ttl, C::kMessageTokens, C::kMessagePriority});
  }
  bool has_system = std::any_of(messages.begin(), messages.end(), [](const Types::message& m) {
    return m.role == Types::message_role::System;
  });
  if (has_system) out.push_back({Location::System{}, ttl, C::kSystemTokens, C::kSystemPriority});

  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& mark = tools[i].cache_control;
    // Only tools already marked with a ttl become candidates, each keeping its own ttl instead of
    // the argument.
    if (!mark || !mark->ttl) continue;
    out.push_back({Location::Tool{static_cast<std::int64_t>(i)}, *mark->ttl, C::kToolTokens,
                   C::kToolPriority});
  }
  return out;
}

Types::conversation apply_breakpoints(Types::cache_ttl ttl,
                                      const std::vector<breakpoint_candidate>& kept,
                                      const Types::conversation& conversation) {
  if (kept.empty()) return conversation;
  const Types::cache_control mark{Types::cache_control_type::Ephemeral, ttl};
  // A System location carries no index, so one kept candidate marks the last block of every system
  // message that has blocks.
  bool system = false;
  for (const breakpoint_candidate& c : kept) {
    system = system || std::holds_alternative<Location::System>(c.location);
  }

  Types::conversation out = conversation;
  auto& messages = out.messages;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto& blocks = messages[i].content_blocks;
    if (system && messages[i].role == Types::message_role::System && !blocks.empty()) {
      blocks.back() = set_cache_control(mark, blocks.back());
    }
    for (const breakpoint_candidate& c : kept) {
      const auto* at = std::get_if<Location::Message>(&c.location);
      if (!at) continue;
      const auto [message_index, block_index] = *at;
      if (message_index != static_cast<std::int64_t>(i)) continue;
      // An index outside the blocks is skipped, so a stale position leaves the message unmarked
      // instead of writing out of bounds.
      if (block_index >= 0 && block_index < std::ssize(blocks)) {
        blocks[static_cast<std::size_t>(block_index)] =
            set_cache_control(mark, blocks[static_cast<std::size_t>(block_index)]);
      }
    }
  }
  return out;
}

Types::content_block set_cache_control(const std::optional<Types::cache_control>& mark,
                                       const Types::content_block& block) {
  Types::content_block out = block;
  // The generic lambda needs a cache_control member in every block alternative. An empty mark
  // clears an existing one.
  std::visit([&](auto& b) { b.cache_control = mark; }, static_cast<Types::content_block::base&>(out));
  return out;
}

bool ends_with(std::string_view text, std::string_view suffix) { return text.ends_with(suffix); }

}  // namespace vey::Engine
