// The input records of the built-in tools, with their JSON readers, writers
// and generated schemas.
//
// The handlers read their inputs key by key (see tool_input.hpp); these
// records are the typed form of the same inputs, offered beside them. Every
// record is declared once in the table below and expands into its struct, its
// reader `<record>_of_json`, its writer `<record>_to_json` and its schema
// `<record>_schema`. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "platform/json.hpp"

namespace vey::Builtin_tools {

// Each record's fields in declaration order, as a macro of its own:
// REQ(type, name, key) for a field without default, OPT(type, name, key,
// default) for one with. Types: std::string (a JSON string), std::int64_t (a
// JSON integer), bool (a JSON boolean), double (any JSON number, converted).
#define VEY_FIELDS_calculator_input(REQ, OPT) REQ(std::string, expression, "expression")
#define VEY_FIELDS_echo_input(REQ, OPT) REQ(std::string, text, "text")
#define VEY_FIELDS_string_stats_input(REQ, OPT) REQ(std::string, text, "text")
#define VEY_FIELDS_json_format_input(REQ, OPT) REQ(std::string, json, "json")
#define VEY_FIELDS_hash_text_input(REQ, OPT) \
  REQ(std::string, text, "text") OPT(std::string, algorithm, "algorithm", "sha256")
#define VEY_FIELDS_generate_password_input(REQ, OPT) \
  OPT(std::int64_t, length, "length", 16) OPT(bool, include_symbols, "include_symbols", true)
#define VEY_FIELDS_fetch_url_input(REQ, OPT) \
  REQ(std::string, url, "url") OPT(std::int64_t, max_length, "max_length", 50000)
#define VEY_FIELDS_read_webpage_input(REQ, OPT) \
  REQ(std::string, url, "url") OPT(std::int64_t, max_length, "max_length", 10000)
#define VEY_FIELDS_web_search_input(REQ, OPT) \
  REQ(std::string, query, "query") OPT(std::int64_t, max_results, "max_results", 5)
#define VEY_FIELDS_read_input(REQ, OPT)                                      \
  REQ(std::string, path, "path") OPT(std::int64_t, offset, "offset", 0) \
      OPT(std::int64_t, limit, "limit", 100)
#define VEY_FIELDS_write_input(REQ, OPT)                                           \
  REQ(std::string, path, "path") REQ(std::string, content, "content") \
      OPT(bool, create_dirs, "create_dirs", false)
#define VEY_FIELDS_ls_input(REQ, OPT) REQ(std::string, path, "path") OPT(std::string, pattern, "pattern", "")
#define VEY_FIELDS_find_input(REQ, OPT)                                            \
  REQ(std::string, path, "path") REQ(std::string, pattern, "pattern") \
      OPT(std::int64_t, max_depth, "max_depth", 0)
#define VEY_FIELDS_grep_input(REQ, OPT) \
  REQ(std::string, pattern, "pattern") REQ(std::string, path, "path") OPT(std::string, glob, "glob", "")
#define VEY_FIELDS_convert_temperature_input(REQ, OPT)                         \
  REQ(double, value, "value") OPT(std::string, from_, "from", "C") \
      OPT(std::string, to_, "to", "F")
#define VEY_FIELDS_url_encode_input(REQ, OPT) REQ(std::string, text, "text") OPT(bool, decode, "decode", false)

// The sixteen records.
#define VEY_TOOL_INPUTS(X)                                                                       \
  X(calculator_input) X(echo_input) X(string_stats_input) X(json_format_input) X(hash_text_input) \
  X(generate_password_input) X(fetch_url_input) X(read_webpage_input) X(web_search_input)        \
  X(read_input) X(write_input) X(ls_input) X(find_input) X(grep_input)                           \
  X(convert_temperature_input) X(url_encode_input)

#define VEY_TOOL_INPUT_REQ_FIELD(type, name, key) type name{};
#define VEY_TOOL_INPUT_OPT_FIELD(type, name, key, dflt) type name = dflt;
#define VEY_TOOL_INPUT_DECLARE(record)                                                       \
  struct record {                                                                            \
    VEY_FIELDS_##record(VEY_TOOL_INPUT_REQ_FIELD, VEY_TOOL_INPUT_OPT_FIELD)                 \
    bool operator==(const record&) const = default;                                          \
  };                                                                                         \
  /* The record, or the failure text "Builtin_tools.<record>" (not an object) or          */ \
  /* "Builtin_tools.<record>.<field>" of the last declared field that is missing (without */ \
  /* default) or of the wrong JSON type. Later members of a key override earlier ones;    */ \
  /* other keys are ignored. Never throws.                                                */ \
  std::expected<record, std::string> record##_of_json(const Json& json);                     \
  /* One member per field in declaration order; a field equal to its default left out. */    \
  Json record##_to_json(const record& value);                                                \
  /* {"type":"object","properties":{...},"required":[...]}, fields last first. */            \
  const Json& record##_schema();
VEY_TOOL_INPUTS(VEY_TOOL_INPUT_DECLARE)
#undef VEY_TOOL_INPUT_DECLARE

}  // namespace vey::Builtin_tools
