/*
 * Turns JSON configuration into the typed records of the engine: agents, models, tools, skills,
 * workflows, approval handlers and parallel requests. Most parsers put a reader over one object,
 * fill a record through it with defaults for what is absent, and end with result, which gives
 * either the record or the first failure. A nested object gets its own parser and reader, and take
 * carries its failure to the outer reader. Skills work differently: parse_skill_descriptor uses no
 * reader and refuses a skill with an empty optional and no message.
 */
#include "ffi/vey_capi_parse.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "platform/text.hpp"

namespace vey::Vey_capi {

namespace {

// Compact JSON text of a value for a message; a non-finite number (which the
// compact writer refuses) in its indented spelling.
std::string json_text(const Json& value) {
  auto text = value.write();
  return text ? std::move(*text) : value.write_indented();
}

// Reads the members of one object by the rules of the header. The first
// failure is kept and the reading goes on with defaults, so that a reader
// needs to check only once, at the end.
class reader {
 public:
  explicit reader(const Json& object) : object_(object) {}

  // The member's value when present and not null.
  const Json* value(std::string_view key) const {
    const Json* v = object_.find(key);
    return v && !v->is_null() ? v : nullptr;
  }

  // Nullopt means two things here: absent or null, which is no failure, and a wrong type, which is
  // recorded. A caller may therefore put value_or behind it without hiding a wrong type, since
  // result still fails.
  std::optional<std::string> text(std::string_view key) {
    const Json* v = value(key);
    if (!v) return std::nullopt;
    if (v->is_string()) return v->as_string();
    wrong_type(key, "a string");
    return std::nullopt;
  }

  std::string required_text(std::string_view key) {
    auto t = text(key);
    // A wrong type also arrives here as nullopt, but text has already recorded its failure and the
    // first one stays. So {"id": 5} reports that "id" must be a string, not that it is missing.
    if (!t) missing(key);
    return t.value_or(std::string());
  }

  std::optional<std::int64_t> integer(std::string_view key) {
    const Json* v = value(key);
    if (!v) return std::nullopt;
    if (v->is_int()) return v->as_int();
    wrong_type(key, "an integer");
    return std::nullopt;
  }

  // A number held as an integer is refused, not widened: a timeout of 30 fails where 30.0 is read.
  std::optional<double> fraction(std::string_view key) {
    const Json* v = value(key);
    if (!v) return std::nullopt;
    if (v->is_float()) return v->as_float();
    wrong_type(key, "a fractional number");
    return std::nullopt;
  }

  // The value of a required member of any type.
  const Json& required(std::string_view key) {
    // Gives the failure path something to return by reference that outlives the call. Callers test
    // for null to skip a member whose absence is already recorded.
    static const Json null;
    const Json* v = value(key);
    if (!v) {
      missing(key);
      return null;
    }
    return *v;
  }

  // The texts of an array, nulls dropped; another element type fails.
  std::vector<std::string> texts_of(std::string_view key, const Json& array) {
    // The array must already be known to be one. ["a", null, "b"] gives a and b; ["a", 1, "b"]
    // stops with only a, but the recorded failure keeps that partial list from leaving through
    // result.
    std::vector<std::string> out;
    for (const Json& element : array.as_array()) {
      if (element.is_null()) continue;
      if (!element.is_string()) {
        wrong_type(key, "an array of strings");
        break;
      }
      out.push_back(element.as_string());
    }
    return out;
  }

  std::vector<std::string> required_texts(std::string_view key) {
    const Json& v = required(key);
    // Null here means that required has recorded the missing key, so the type check is skipped.
    if (v.is_null()) return {};
    if (!v.is_array()) {
      wrong_type(key, "an array");
      return {};
    }
    return texts_of(key, v);
  }

  // Takes a nested reader's result: its value, or its failure kept.
  template <class T>
  std::optional<T> take(parsed<T> result) {
    // The nested message is kept as it is, without the outer key: a tool lacking its name reports
    // only the missing key "name", not which tool it was.
    if (result) return std::move(*result);
    fail(std::move(result.error()));
    return std::nullopt;
  }

  void fail(std::string message) {
    // Later failures are dropped because they may merely follow from the first, as in
    // required_text.
    if (!error_) error_ = std::move(message);
  }

  // A record with any failed member is withheld as a whole. The error is copied, not moved out, so
  // a parser may also ask midway, as parse_approval_handler does.
  template <class T>
  parsed<T> result(T value) const {
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  void missing(std::string_view key) { fail(fmt::format("missing required key \"{}\"", key)); }
  void wrong_type(std::string_view key, std::string_view expected) {
    fail(fmt::format("key \"{}\" must be {}", key, expected));
  }

  // A reference, not a copy: the object must outlive the reader, so do not build one over a
  // temporary that ends before the last read.
  const Json& object_;
  std::optional<std::string> error_;
};

// Inside a context_strategy object: a field absent, null or mistyped takes
// its default.
std::int64_t int_or(const Json& object, std::string_view key, std::int64_t fallback) {
  const Json* v = object.find(key);
  return v && v->is_int() ? v->as_int() : fallback;
}

bool bool_or(const Json& object, std::string_view key, bool fallback) {
  const Json* v = object.find(key);
  return v && v->is_bool() ? v->as_bool() : fallback;
}

// Used when an agent names no strategy. The same two numbers are the field defaults of
// Sliding_window in parse_context_strategy; change them together if {"tag": "Sliding_window"} is
// to keep meaning the same as no strategy.
const Types::context_strategy& default_context_strategy() {
  static const Types::context_strategy strategy =
      Types::context_strategy::Sliding_window{.max_messages = 100, .max_tokens = 200000};
  return strategy;
}

// Gives one name more than there are commas, empty ones included: "a, b" gives "a" and "b", "a,"
// gives "a" and "", and an empty list gives one empty name.
std::vector<std::string> split_names(std::string_view list) {
  std::vector<std::string> names;
  for (;;) {
    auto comma = list.find(',');
    names.emplace_back(Text::trim_c_space(list.substr(0, comma)));
    if (comma == std::string_view::npos) return names;
    list.remove_prefix(comma + 1);
  }
}

Skills::tool_filter parse_tool_filter(const Json* value) {
  if (!value || !value->is_string()) return Skills::tool_filter::All_tools{};
  std::string_view text = value->as_string();
  // The offsets 5 and 7 are the lengths of the prefixes with their space. "Only read, write"
  // leaves "read, write" and so the names read and write. The match is case-sensitive, and text of
  // another form falls through to All_tools.
  if (text.starts_with("Only ")) return Skills::tool_filter::Only{split_names(text.substr(5))};
  if (text.starts_with("Except ")) return Skills::tool_filter::Except{split_names(text.substr(7))};
  return Skills::tool_filter::All_tools{};
}

Skills::skill_trigger parse_trigger(const Json* value) {
  if (value && value->is_string()) {
    const std::string& text = value->as_string();
    if (text == "Manual") return Skills::skill_trigger::Manual{};
    // The keywords are not read: such a trigger never matches a message.
    if (text.starts_with("Keyword")) return Skills::skill_trigger::Keyword{.keywords = {}, .flag = true};
  }
  return Skills::skill_trigger::Auto{};
}

// Absent (no override) as nullopt inside the outer optional; the outer one
// empty when the override is rejected.
std::optional<std::optional<Types::skill_prompt_zone>> parse_prompt_override(const Json* value) {
  using Zone = Types::skill_prompt_zone;
  // The inner type is spelled out on purpose: a bare std::nullopt would empty the outer optional
  // and so reject the skill instead of saying that it has no override.
  if (!value || value->is_null()) return std::optional<Zone>();
  if (value->is_string()) return std::optional<Zone>(Zone::Stable_prompt{value->as_string()});
  if (!value->is_object()) return std::nullopt;
  const Json* zone = value->find("zone");
  // A zone that is absent or not a string counts as stable, so {"text": "x"} reads the same as the
  // plain string "x". Case does not matter in the zone name.
  const std::string name = zone && zone->is_string() ? Text::lower_ascii(zone->as_string()) : "stable";
  // The pointer leads into the JSON value; the zones built below copy the text.
  auto text_of = [&](std::string_view key) -> const std::string* {
    const Json* t = value->find(key);
    return t && t->is_string() ? &t->as_string() : nullptr;
  };
  if (name == "stable" || name == "volatile") {
    const std::string* text = text_of("text");
    if (!text) return std::nullopt;
    if (name == "stable") return std::optional<Zone>(Zone::Stable_prompt{*text});
    return std::optional<Zone>(Zone::Volatile_prompt{*text});
  }
  if (name == "both") {
    const std::string* stable = text_of("stable");
    const std::string* volatile_ = text_of("volatile");
    // Half a pair is refused, not filled with an empty prompt.
    if (!stable || !volatile_) return std::nullopt;
    return std::optional<Zone>(Zone::Both_prompts{.stable = *stable, .volatile_ = *volatile_});
  }
  return std::nullopt;
}

}  // namespace

// Cannot fail: a name outside the three known ones becomes a Custom provider in lower case, so
// "MyHost" gives Custom with "myhost" and a misspelled name is not reported here.
Types::model_provider parse_provider(std::string_view name) {
  std::string lower = Text::lower_ascii(name);
  if (lower == "ollama") return Types::model_provider::Ollama{};
  if (lower == "openai") return Types::model_provider::Openai{};
  if (lower == "anthropic") return Types::model_provider::Anthropic{};
  return Types::model_provider::Custom{std::move(lower)};
}

parsed<Types::model_config> parse_model_config(const Json& model) {
  reader r(model);
  Types::model_config config;
  config.provider = parse_provider(r.text("provider").value_or("openai"));
  config.model_name = r.required_text("model_name");
  config.api_base = r.text("api_base");
  config.temperature = r.fraction("temperature").value_or(0.7);
  config.max_tokens = r.integer("max_tokens");
  config.top_p = r.fraction("top_p");
  // Looser than the other members: a value that is not an array counts as no stop sequences, yet
  // an array holding anything but strings and nulls still fails the model.
  const Json* stops = r.value("stop_sequences");
  config.stop_sequences = stops && stops->is_array() ? r.texts_of("stop_sequences", *stops)
                                                     : std::vector<std::string>{};
  return r.result(std::move(config));
}

parsed<Types::system_prompt_template> parse_system_prompt_template(const Json& object) {
  reader r(object);
  Types::system_prompt_template result;
  result.template_ = r.required_text("template");
  // Both lists must be present, though either may be empty.
  result.variables = r.required_texts("variables");
  result.required = r.required_texts("required");
  return r.result(std::move(result));
}

parsed<Types::tool_descriptor> parse_tool_descriptor(const Json& tool) {
  reader r(tool);
  Types::tool_descriptor descriptor;
  descriptor.name = r.required_text("name");
  descriptor.description = r.required_text("description");
  // Copied whatever its JSON type; its shape is not checked here.
  if (const Json* schema = r.value("input_schema")) descriptor.input_schema = *schema;
  descriptor.timeout = r.fraction("timeout");
  descriptor.concurrency_limit = r.integer("concurrency_limit");
  return r.result(std::move(descriptor));
}

parsed<Types::resource_quota> parse_resource_quota(const Json& quota) {
  reader r(quota);
  Types::resource_quota result;
  // The two concurrency limits fall back to the largest integer, in effect no limit, while the
  // token limits stay empty when absent.
  result.max_concurrent_tasks = r.integer("max_concurrent_tasks").value_or(Json::kIntMax);
  result.max_concurrent_tools_per_agent = r.integer("max_concurrent_tools_per_agent").value_or(Json::kIntMax);
  result.max_tokens_per_turn = r.integer("max_tokens_per_turn");
  result.max_total_tokens = r.integer("max_total_tokens");
  return r.result(std::move(result));
}

// Strict about the tag, which is case-sensitive, and lenient about the rest. {"tag":
// "Truncate_oldest", "min_messages": "9"} is accepted with min_messages 4 and keep_system true,
// because a mistyped field takes its default.
parsed<Types::context_strategy> parse_context_strategy(const Json& strategy) {
  const Json* tag = strategy.find("tag");
  if (!tag || !tag->is_string())
    return std::unexpected(std::string("context_strategy object missing or invalid 'tag' field"));
  const std::string& name = tag->as_string();
  if (name == "Sliding_window")
    return Types::context_strategy::Sliding_window{.max_messages = int_or(strategy, "max_messages", 100),
                                                   .max_tokens = int_or(strategy, "max_tokens", 200000)};
  if (name == "Truncate_oldest")
    return Types::context_strategy::Truncate_oldest{.keep_system = bool_or(strategy, "keep_system", true),
                                                    .min_messages = int_or(strategy, "min_messages", 4)};
  if (name == "Summarize")
    return Types::context_strategy::Summarize{.max_tokens = int_or(strategy, "max_tokens", 4000),
                                              .summary_model = std::nullopt};
  return std::unexpected(
      fmt::format("Unknown context_strategy tag: {} (expected Truncate_oldest|Summarize|Sliding_window)", name));
}

// Accepts null, the string "no_caching", or a pair such as ["with_cache_of", "five_min"], all
// without regard to case.
parsed<Types::cache_strategy> parse_cache_strategy(const Json& value) {
  using Types::cache_strategy;
  if (value.is_null()) return cache_strategy::No_caching{};
  if (value.is_string()) {
    std::string lower = Text::lower_ascii(value.as_string());
    if (lower == "no_caching") return cache_strategy::No_caching{};
    // A known tag without its TTL gets its own message, which shows the pair to write instead of
    // calling the tag unknown.
    if (lower == "with_cache_of")
      return std::unexpected(std::string(
          "cache_strategy 'with_cache_of' requires a TTL argument. Use [\"with_cache_of\", \"five_min\"] or "
          "[\"with_cache_of\", \"one_hour\"]"));
  } else if (value.is_array() && value.size() == 2 && value.as_array()[0].is_string() &&
             value.as_array()[1].is_string()) {
    // The original spellings are kept beside the lower-case forms so that an error quotes what the
    // host sent.
    const std::string& tag = value.as_array()[0].as_string();
    const std::string& ttl = value.as_array()[1].as_string();
    if (Text::lower_ascii(tag) != "with_cache_of") return std::unexpected("Unknown cache_strategy tag: " + tag);
    std::string lower = Text::lower_ascii(ttl);
    if (lower == "five_min") return cache_strategy::With_cache_of{Types::cache_ttl::Five_min};
    if (lower == "one_hour") return cache_strategy::With_cache_of{Types::cache_ttl::One_hour};
    return std::unexpected("Unknown cache ttl: " + ttl);
  }
  // Reached by an unknown string, an array of another shape or any other type. The value is shown
  // as JSON, so a string appears in its quotes.
  return std::unexpected("Unknown cache_strategy: " + json_text(value));
}

// Reading continues past a failure, so the message returned is the first in the order of the lines
// below: with both "id" and "model" missing, it names "id". Moving a line can change which failure
// the host sees.
parsed<Engine::agent_config> parse_agent_config(const Json& agent) {
  reader r(agent);
  Engine::agent_config config;
  config.id = r.required_text("id");
  config.system_prompt = Types::stable_prompt(r.required_text("system_prompt"));
  // The template, the context strategy and the resource quota share a rule: a value that is not an
  // object is ignored, but an object that does not parse fails the whole agent.
  if (const Json* t = r.value("system_prompt_template"); t && t->is_object())
    config.system_prompt_template = r.take(parse_system_prompt_template(*t));
  // Three cases: an object is parsed, null means that required has already recorded the failure,
  // and any other type is recorded here. The tools below follow the same pattern with an array.
  if (const Json& model = r.required("model"); model.is_object()) {
    if (auto m = r.take(parse_model_config(model))) config.model = std::move(*m);
  } else if (!model.is_null()) {
    r.fail("key \"model\" must be an object");
  }
  if (const Json& tools = r.required("tools"); tools.is_array()) {
    // A tool that fails is left out and the loop goes on, but its failure makes the final result
    // an error, so an agent never comes out with fewer tools than were listed.
    for (const Json& tool : tools.as_array())
      if (auto d = r.take(parse_tool_descriptor(tool))) config.tools.push_back(std::move(*d));
  } else if (!tools.is_null()) {
    r.fail("key \"tools\" must be an array");
  }
  config.max_iterations = r.integer("max_iterations").value_or(1000000);
  // Set before the member is looked at, so that an absent or non-object strategy leaves the
  // default in place.
  config.context_strategy = default_context_strategy();
  if (const Json* s = r.value("context_strategy"); s && s->is_object())
    config.context_strategy = r.take(parse_context_strategy(*s));
  if (const Json* q = r.value("resource_quota"); q && q->is_object())
    config.resource_quota = r.take(parse_resource_quota(*q));
  config.max_execution_time = r.fraction("max_execution_time");
  if (auto method = r.text("early_stopping_method"))
    config.early_stopping_method = Engine::early_stopping_method_of_text(*method);
  // An unknown policy text can fail the agent through take, whereas the early stopping method
  // above is assigned directly and records no failure here.
  if (auto policy = r.text("on_max_tokens")) config.on_max_tokens = r.take(Engine::on_max_tokens_of_text(*policy));
  config.max_continuation_chunks = r.integer("max_continuation_chunks");
  config.context_compression_threshold = r.fraction("context_compression_threshold");
  config.compression_cooldown_messages = r.integer("compression_cooldown_messages");
  config.context_window_override = r.integer("context_window_override");
  // An absent strategy is handed on as a null value, so that parse_cache_strategy alone decides
  // what the default is: No_caching.
  const Json* cache = r.value("cache_strategy");
  if (auto strategy = r.take(parse_cache_strategy(cache ? *cache : Json()))) config.cache_strategy = *strategy;
  return r.result(std::move(config));
}

// A skill needs an integer schema_version, whose number is not checked here, and a string id and
// description. A missing or mistyped name falls back to the id, and an unreadable filter or
// trigger to its default; a malformed prompt override refuses the skill.
std::optional<Skills::skill_descriptor> parse_skill_descriptor(const Json& skill) {
  auto member = [&](std::string_view key) { return skill.find(key); };
  auto text_member = [&](std::string_view key) -> const std::string* {
    const Json* v = member(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  Skills::skill_descriptor d;
  const Json* version = member("schema_version");
  if (!version || !version->is_int()) return std::nullopt;
  d.schema_version = version->as_int();
  const std::string* id = text_member("id");
  if (!id) return std::nullopt;
  d.id = *id;
  const std::string* name = text_member("name");
  d.name = name ? *name : d.id;
  const std::string* description = text_member("description");
  if (!description) return std::nullopt;
  d.description = *description;
  auto prompt = parse_prompt_override(member("system_prompt_override"));
  // Tests the outer optional, a rejected override; the inner one, moved below, may be empty and
  // then means no override.
  if (!prompt) return std::nullopt;
  d.system_prompt_override = std::move(*prompt);
  d.tool_filter = parse_tool_filter(member("tool_filter"));
  d.trigger = parse_trigger(member("trigger"));
  if (const Json* expected = member("expected_output"); expected && !expected->is_null())
    d.expected_output = *expected;
  d.source_path = "";
  return d;
}

}  // namespace vey::Vey_capi

namespace vey::Vey_capi {

parsed<Types::workflow_def> parse_workflow(const Json& workflow) {
  reader r(workflow);
  Types::workflow_def def;
  def.id = r.required_text("id");
  def.name = r.required_text("name");
  def.version = r.integer("version").value_or(1);
  // Stands when "steps" is absent or null: the workflow is then accepted with a default sequence.
  def.steps = Types::workflow_step::Sequential{};
  // A step that does not read is refused rather than dropped: it may be the
  // approval that gates the rest.
  if (const Json* steps = r.value("steps")) {
    if (auto step = Types::workflow_step_of_json(*steps))
      def.steps = std::move(*step);
    else
      r.fail(fmt::format("key \"steps\" is not a workflow step: {}", step.error()));
  }
  // The member must be present even when there are no variables: {} is accepted, null or absence
  // is not. The values are copied with their JSON types unchanged.
  const Json& variables = r.required("variables");
  if (variables.is_object())
    for (const auto& [name, value] : variables.as_object()) def.variables.emplace_back(name, value);
  else if (!variables.is_null())
    r.fail("key \"variables\" must be an object");
  def.failure_policy = Types::failure_policy::Fail_fast{};
  def.parallel_limit = r.integer("parallel_limit").value_or(4);
  def.timeout = r.fraction("timeout").value_or(3600.0);
  return r.result(std::move(def));
}

parsed<approval_handler_config> parse_approval_handler(const Json& config) {
  reader r(config);
  approval_handler_config out;
  const std::string mode = r.required_text("mode");
  // Asks only for the error, hence the dummy 0. A missing or mistyped mode ends the parse here,
  // before an empty text could be compared with the modes.
  if (auto failed = r.result(0); !failed) return std::unexpected(failed.error());
  // Only the members of the chosen mode are read, so a mistyped "handler_id" in a webhook
  // configuration goes unnoticed.
  if (mode == "sync_callback") {
    out.handler_id = r.integer("handler_id");
    // Called for its failure alone. An absent id is recorded as missing; for a mistyped one,
    // integer has already recorded the wrong type and that message stays.
    if (!out.handler_id) r.required("handler_id");
  } else if (mode == "webhook") {
    out.url = r.required_text("url");
    out.secret = r.text("secret").value_or("");
    out.timeout = r.fraction("timeout_sec").value_or(300.0);
  } else {
    r.fail(fmt::format("Unknown approval handler mode: {} (expected sync_callback|webhook)", mode));
  }
  return r.result(std::move(out));
}

parsed<parallel_request> parse_parallel_request(const Json& request) {
  reader r(request);
  parallel_request out;
  const Json& specs = r.required("specs");
  if (!specs.is_null() && !specs.is_array()) r.fail("key \"specs\" must be an array");
  if (specs.is_array())
    for (const Json& spec : specs.as_array()) {
      // Each spec needs its own reader, since a reader serves one object. Its first failure passes
      // to the outer reader through take below, so one bad spec fails the whole request, even with
      // Continue_on_failure, which is read only afterwards.
      reader s(spec);
      parallel_spec_request one;
      one.agent_id = s.required_text("agent_id");
      // Stays empty when absent, so a spec without an input is told apart from one with an empty
      // text.
      one.input = s.text("input");
      if (const Json* b = s.value("blocking_approval")) {
        if (b->is_bool())
          one.blocking_approval = b->as_bool();
        else
          s.fail("key \"blocking_approval\" must be a boolean");
      }
      if (auto taken = r.take(s.result(std::move(one)))) out.specs.push_back(std::move(*taken));
    }
  out.parallel_limit = r.integer("parallel_limit").value_or(4);
  // Compares optionals, so an absent policy differs from the text and gives false. Another
  // spelling, such as "continue_on_failure", also gives false without an error, while a value that
  // is not a string fails the request.
  out.continue_on_failure = r.text("failure_policy") == std::optional<std::string>("Continue_on_failure");
  return r.result(std::move(out));
}

}  // namespace vey::Vey_capi
