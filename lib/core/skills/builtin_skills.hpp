// Ready-made skill descriptors, for a host or runtime that wants them
// registered.
#pragma once

#include <vector>

#include "core/skills/skill_descriptor.hpp"

namespace vey::Builtin_skills {

// "code-reviewer", "summarizer", "translator" and "rag-assistant", in this
// order. Made once; thread-safe.
const std::vector<Skills::skill_descriptor>& all();

}  // namespace vey::Builtin_skills
