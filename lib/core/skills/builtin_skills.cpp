/*
 * Builds a fixed list of skill descriptors at the first call and hands out that same list
 * afterwards. Nothing here touches a registry: a descriptor takes effect only once a caller
 * registers it, for example through Skills::register_skill, which turns its prompt and tool filter
 * into an activation. The trigger then decides when that activation runs without the user choosing
 * the skill.
 */
#include "core/skills/builtin_skills.hpp"

#include <string>
#include <utility>

namespace vey::Builtin_skills {

namespace {

using Skills::skill_descriptor;
using Skills::skill_trigger;
using Skills::tool_filter;

// Fills skill_descriptor by position, so the values must follow the order of its fields: schema
// version 1 first, no expected output and an empty source path last.
skill_descriptor builtin(std::string id, std::string name, std::string description, std::string prompt,
                         tool_filter filter, skill_trigger trigger) {
  return {1,
          std::move(id),
          std::move(name),
          std::move(description),
          Types::skill_prompt_zone::Stable_prompt{std::move(prompt)},
          std::move(filter),
          std::move(trigger),
          std::nullopt,
          ""};
}

// Keywords match as case-sensitive substrings: "review" is found in "preview" but not in "Review".
// An Auto skill loses its prompt override when triggered, so with All_tools the summarizer and the
// RAG assistant change nothing until a user activates them.
std::vector<skill_descriptor> make_all() {
  return {
      builtin("code-reviewer", "Code Reviewer",
              "Review code for bugs, security issues, and style problems. Use when the user asks to review, audit, "
              "or check code quality.",
              "You are a meticulous code reviewer. Analyze code for correctness, security, performance, and style. "
              "Provide specific, actionable feedback with file:line references.",
              tool_filter::Only{{"read", "grep", "find"}},
              skill_trigger::Keyword{{"review", "audit", "code review"}, true}),
      builtin("summarizer", "Summarizer",
              "Summarize long text, documents, or conversations into concise key points. Use when the user asks for "
              "a summary or TL;DR.",
              "You are an expert summarizer. Distill information into clear, concise summaries. Preserve key facts, "
              "drop redundancy. Use bullet points for readability.",
              tool_filter::All_tools{}, skill_trigger::Auto{}),
      builtin("translator", "Translator",
              "Translate text between languages. Use when the user asks to translate or asks about translation.",
              "You are a professional translator. Translate accurately while preserving tone and context. If the "
              "target language is ambiguous, ask for clarification.",
              tool_filter::All_tools{}, skill_trigger::Keyword{{"translate", "翻译", "translation"}, true}),
      builtin("rag-assistant", "RAG Assistant",
              "Answer questions using retrieved document context. Use when the user asks about indexed documents or "
              "wants knowledge-grounded answers.",
              "You are a RAG assistant. Answer questions using the provided retrieved context. If the context "
              "doesn't contain the answer, say so clearly. Always cite which document the information came from.",
              tool_filter::All_tools{}, skill_trigger::Auto{}),
  };
}

}  // namespace

const std::vector<skill_descriptor>& all() {
  // A function-local static is initialised once even under concurrent first calls, and the
  // returned reference stays valid until program exit.
  static const std::vector<skill_descriptor> descriptors = make_all();
  return descriptors;
}

}  // namespace vey::Builtin_skills
