// The texts of one substitution: Workflow_engine's substitute and
// json_substitute expand their templates through it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workflow/workflow_engine.hpp"

namespace vey::Workflow_engine::Template_texts {

// Why a substitution stops: the index of the template to name, which limit,
// and the limit's value.
struct refusal {
  enum class limit { size, search, replacements };
  std::size_t text;
  limit passed;
  std::size_t value = 0;
};

// What a substitution gives, and what it cost.
struct outcome {
  std::optional<refusal> stopped;
  // The texts as the pairs left them, in the order of the templates; none
  // when it stopped.
  std::vector<std::string> texts;
  // Bytes read, compared, copied or split, records made and pairs looked at.
  std::size_t work = 0;
  // Bytes placed in the texts: the templates', then each insertion's.
  std::size_t built = 0;
  // The most bytes held at once besides `texts`: the texts' records, their
  // buffers, the tables and the strings made on the way.
  std::size_t held = 0;
};

// Applies the pairs in list order to the templates together, as substitute
// describes: the texts may hold `cap` bytes together at every step, and
// replace `replacements` placeholders (or half the templates' size, when
// more); names holding a brace search within max_braced_search (or 64 times
// the templates' size). Stops, before the pair that would pass a limit
// replaces anything, at the first template holding a placeholder that pair
// takes (for the search, the first holding "{{"). Each template holds "{{";
// the templates and the variables' values must outlive the call. Any thread
// may call it.
outcome substitute(const std::vector<std::string_view>& templates, const variable_list& variables, std::size_t cap,
                   std::size_t replacements);

}  // namespace vey::Workflow_engine::Template_texts
