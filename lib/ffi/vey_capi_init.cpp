// Start-up and shutdown of a runtime: the configuration, the services built
// on the worker thread, Runtime::create inside the worker's scope, and close.
#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "runtime/runtime.hpp"
#include "core/types/config.hpp"
#include "ffi/guard.hpp"
#include "ffi/vey_capi.hpp"
#include "ffi/vey_capi_handlers.hpp"
#include "ffi/vey_capi_memory.hpp"
#include "ffi/vey_capi_retrieval.hpp"
#include "ffi/vey_capi_start.hpp"
#include "providers/anthropic_provider.hpp"
#include "providers/http_client.hpp"
#include "providers/openai_provider.hpp"
#include "storage/sqlite_persistence.hpp"
#include "platform/text.hpp"

namespace vey::Vey_capi {

using Types::llm_provider_config;

namespace {

// A failed setup stops the start: its text passes from build_services through l.fail back to
// do_init. A successful setup may still hold nullopt or a null pointer, which means the runtime
// goes on without that service.
template <class T>
using setup = std::expected<T, std::string>;

// "Timeout", "Invalid_input: <message>", or "other".
std::string create_error_text(const Types::error_category& error) {
  if (std::holds_alternative<Types::error_category::Timeout>(error)) return "Timeout";
  if (auto* invalid = std::get_if<Types::error_category::Invalid_input>(&error))
    return "Invalid_input: " + invalid->message;
  return "other";
}

// An OpenAI-compatible provider that may send requests, or nothing.
std::shared_ptr<Openai_provider::t> openai_compatible(llm_provider_config::Openai settings) {
  // The error of a refused create is dropped here, so callers see only null and answer "no
  // service". Sending is enabled on the instance before it is shared with a caller.
  auto provider = Openai_provider::create(llm_provider_config{std::move(settings)});
  if (!provider) return nullptr;
  Openai_provider::set_network(**provider);
  return *provider;
}

// Settings for an endpoint where the key is only a fixed filler text. The caller gives the
// complete base URL: "/v1" is appended for Ollama before the call, while other endpoints are
// passed as configured.
llm_provider_config::Openai keyless(std::string api_key, std::string base_url) {
  return {.api_key = std::move(api_key),
          .base_url = std::move(base_url),
          .organization = std::nullopt,
          .embedding_model = std::nullopt,
          .prompt_cache_key = std::nullopt};
}

// The JSON member `key` of `object` when present and not null.
const Json* member(const Json& object, std::string_view key) {
  // JSON null counts as absent, so {"memory": null} behaves like a configuration without that key.
  // The pointer refers into `object` and must not outlive it.
  const Json* v = object.find(key);
  return v && !v->is_null() ? v : nullptr;
}

// An optional text member; another type fails the start.
setup<std::optional<std::string>> optional_text(const Json& object, std::string_view section, std::string_view key) {
  // Three outcomes: absent or null gives nullopt, text gives the text, anything else an error
  // naming section and key, such as "memory.path must be a string".
  const Json* v = member(object, key);
  if (!v) return std::nullopt;
  if (!v->is_string()) return std::unexpected(fmt::format("{}.{} must be a string", section, key));
  return v->as_string();
}

setup<std::int64_t> optional_integer(const Json& object, std::string_view key, std::int64_t fallback) {
  const Json* v = member(object, key);
  if (!v) return fallback;
  if (!v->is_int()) return std::unexpected(fmt::format("vector_store.{} must be an integer", key));
  return v->as_int();
}

// The state database of a starting runtime: opened, with a new file's schema
// committed, by the starting thread while the worker thread gets going
// (`open`), and taken by the worker's build before it opens any other store.
struct state_database {
  using opened = std::expected<std::shared_ptr<Sqlite_persistence>, Sqlite_persistence::Create_error>;
  std::string path;
  // Carries the result from the starting thread, which puts it in open(), to the worker thread,
  // which takes it in open_persistence.
  slot<opened> opening;

  void open() noexcept {
    // open() is noexcept and the worker depends on a result being put, so a raised exception is
    // captured and stored as an Internal error. The flag set to true makes open_persistence fail
    // the start rather than go on without a database.
    auto db = capture_all([&] { return Sqlite_persistence::create(path); });
    opening.put(db ? std::move(*db) : opened(std::unexpected(Sqlite_persistence::Create_error{
                                          true, Types::error_category::Internal{db.error()}})));
  }
};

// The state database: an adapter over it, none when a schema step fails or
// the file may only be read, a failure when the file cannot be opened at all,
// is damaged or is locked by another connection past the busy timeout.
setup<std::shared_ptr<const persistence_service>> open_persistence(state_database& state_db) {
  fd_log("[do_init] creating SQLite persistence at " + state_db.path);
  // An empty slot is treated like a database that could not be opened, so the start fails instead
  // of running silently without persistence.
  auto db = state_db.opening.take().value_or(std::unexpected(
      Sqlite_persistence::Create_error{true, Types::error_category::Internal{"the state database was not opened"}}));
  if (db) return std::make_shared<const persistence_service>(Sqlite_persistence::service(std::move(*db)));
  const auto* internal = std::get_if<Types::error_category::Internal>(&db.error().error);
  std::string message = internal ? internal->message : "unknown error";
  fd_log("[do_init] SQLite persistence create failed: " + message);
  // The locked case is tested first, so its text wins when both flags are set. With neither flag
  // set, the null pointer below is a success value: launch_runtime sees it as `without_database`
  // and tells the worker.
  if (db.error().locked) return std::unexpected("the state database is locked by another connection: " + message);
  if (db.error().open_failed) return std::unexpected("cannot open the state database: " + message);
  return nullptr;
}

// The long-term memory store; none when it is not configured or does not open.
setup<std::optional<memory_json_service>> open_memory(const Json& config) {
  const Json* memory = member(config, "memory");
  // An empty object means "not configured", just as an absent key does, and logs nothing.
  if (!memory || (memory->is_object() && memory->size() == 0)) return std::nullopt;
  if (!memory->is_object()) return std::unexpected(std::string("memory must be an object"));
  // Wrong types fail the start, while unusable values only cost the memory store. {"backend": 5}
  // ends with "memory.backend must be a string", but an unknown backend name is logged and the
  // runtime starts without memory.
  auto backend = optional_text(*memory, "memory", "backend");
  if (!backend) return std::unexpected(backend.error());
  auto path = optional_text(*memory, "memory", "path");
  if (!path) return std::unexpected(path.error());
  if (!*backend) {
    fd_log("[do_init] memory config missing backend or path");
    return std::nullopt;
  }
  if (**backend == "sqlite" && *path) {
    fd_log("[do_init] creating SQLite memory at " + **path);
    auto service = memory_service_of_store(**path);
    // Unlike the state database, a memory store that does not open never stops the start; the
    // reason is found only in the trace.
    if (!service) {
      fd_log("[do_init] memory service create failed: " + service.error());
      return std::nullopt;
    }
    fd_log("[do_init] memory service created OK");
    return std::move(*service);
  }
  fd_log("[do_init] unknown memory backend: " + **backend);
  return std::nullopt;
}

// Settings are checked in full only for the hnsw backend. For another name, or none, the answer is
// nullopt before `dimension` is looked at, so a missing dimension is an error for hnsw alone. The
// name is compared in lower case, so "HNSW" is accepted too.
setup<std::optional<Vector_store::Hnsw_backend>> read_vector_store(const Json& config) {
  const Json* settings = member(config, "vector_store");
  if (!settings) return std::nullopt;
  if (!settings->is_object()) return std::unexpected(std::string("vector_store must be an object"));
  auto backend = optional_text(*settings, "vector_store", "backend");
  if (!backend) return std::unexpected(backend.error());
  const std::string name = Text::lower_ascii(backend->value_or("sqlite_vec"));
  if (name != "hnsw") return std::nullopt;
  const Json* dimension = member(*settings, "dimension");
  if (!dimension || !dimension->is_int())
    return std::unexpected(std::string("vector_store.dimension is required for hnsw backend"));
  Vector_store::Hnsw_backend hnsw;
  hnsw.dimension = dimension->as_int();
  // Each tuple holds a pointer into `hnsw`, so writing through `field` fills the struct itself.
  // With {"m": 32} the result is m 32, ef_construction 200 and ef_search 50; the first value that
  // is not an integer ends the reading with its error.
  for (auto [key, field, fallback] : {std::tuple{"m", &hnsw.m, 16},
                                      std::tuple{"ef_construction", &hnsw.ef_construction, 200},
                                      std::tuple{"ef_search", &hnsw.ef_search, 50}}) {
    auto value = optional_integer(*settings, key, fallback);
    if (!value) return std::unexpected(value.error());
    *field = *value;
  }
  if (const Json* path = member(*settings, "persist_path"); path && path->is_string())
    hnsw.persist_path = path->as_string();
  fd_log(fmt::format("[do_init] vector_store backend=hnsw dim={}", hnsw.dimension));
  return hnsw;
}

// Everything Runtime::create is given besides the configuration.
setup<Runtime::create_options> build_services(const Json& config_json, const Types::runtime_config& config,
                                              state_database& state_db) {
  Runtime::create_options options;
  options.network = true;
  fd_log(fmt::format("[do_init] providers={}", config.llm_providers.size()));
  // Only the first configured provider is turned into the chat and embedding services. Either may
  // come back as nullopt, for example embeddings with Anthropic, and the start still goes on.
  if (!config.llm_providers.empty()) {
    const llm_provider_config& provider = config.llm_providers.front().second;
    options.embed = build_embed_from_provider(provider);
    options.llm = build_llm_from_provider(provider);
  }
  auto persistence = open_persistence(state_db);
  if (!persistence) return std::unexpected(persistence.error());
  options.persistence = std::move(*persistence);
  // The memory and vector_store sections are read from the raw JSON, not from the parsed `config`,
  // which is why do_init hands both to the build.
  auto memory = open_memory(config_json);
  if (!memory) return std::unexpected(memory.error());
  options.memory = std::move(*memory);
  auto vector_store = read_vector_store(config_json);
  if (!vector_store) return std::unexpected(vector_store.error());
  options.vector_store_backend = std::move(*vector_store);
  return options;
}

}  // namespace

// Answers nullopt when the provider refuses its settings; the refusal is neither logged nor
// reported here. The branch is picked at compile time for each alternative of the configuration
// variant.
std::optional<Engine::llm_service> build_llm_from_provider(const llm_provider_config& provider) {
  return std::visit(
      [](const auto& p) -> std::optional<Engine::llm_service> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, llm_provider_config::Anthropic>) {
          auto created = Anthropic_provider::create(llm_provider_config{p});
          if (!created) return std::nullopt;
          Anthropic_provider::set_network(**created);
          return Anthropic_provider::service(*created);
        } else if constexpr (std::is_same_v<P, llm_provider_config::Openai>) {
          // Works on a copy, so the configuration handed to the runtime keeps its embedding model
          // and prompt cache key.
          auto settings = p;
          settings.embedding_model = std::nullopt;
          settings.prompt_cache_key = std::nullopt;
          auto created = openai_compatible(std::move(settings));
          if (!created) return std::nullopt;
          return Openai_provider::service(created, true);
        } else {
          // Takes every alternative not named above. Both arms of the conditional are compiled for
          // each of them, so a new provider kind ending up here needs a `base_url` member.
          auto created = std::is_same_v<P, llm_provider_config::Ollama>
                             ? openai_compatible(keyless("local-keyless1", p.base_url + "/v1"))
                             : openai_compatible(keyless("vey-hosted-keyless", p.base_url));
          if (!created) return std::nullopt;
          return Openai_provider::service(created, false);
        }
      },
      provider);
}

// Supports fewer kinds than build_llm_from_provider: only Openai and Ollama give a service. The
// Openai branch keeps `embedding_model`, which the chat variant clears.
std::optional<Engine::embed_service> build_embed_from_provider(const llm_provider_config& provider) {
  return std::visit(
      [](const auto& p) -> std::optional<Engine::embed_service> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, llm_provider_config::Openai>) {
          auto settings = p;
          settings.prompt_cache_key = std::nullopt;
          auto created = openai_compatible(std::move(settings));
          if (!created) return std::nullopt;
          return Openai_provider::embedding_service(created);
        } else if constexpr (std::is_same_v<P, llm_provider_config::Ollama>) {
          fd_log(fmt::format("[embed] wiring Ollama (base_url={})", p.base_url));
          // Calls create directly because openai_compatible would discard the error that the trace
          // line below prints; it therefore has to enable the network itself.
          auto created = Openai_provider::create(llm_provider_config{keyless("local-keyless1", p.base_url + "/v1")});
          if (!created) {
            fd_log("[embed] Ollama->Openai create Error: " + create_error_text(created.error()));
            return std::nullopt;
          }
          Openai_provider::set_network(**created);
          fd_log("[embed] Ollama->Openai compat provider created OK");
          return Openai_provider::embedding_service(*created);
        } else if constexpr (std::is_same_v<P, llm_provider_config::Anthropic>) {
          fd_log("[embed] Anthropic not supported for embeddings");
          return std::nullopt;
        } else {
          fd_log("[embed] Custom provider not supported");
          return std::nullopt;
        }
      },
      provider);
}

// Allocates the id, then starts a worker that builds the services, creates the runtime and serves
// requests, while `meanwhile` runs on the starting thread. Each path through the worker's function
// ends in l.fail or l.serve, which settles whether the caller gets an error or the id.
std::expected<int, std::string> launch_runtime(Types::runtime_config config, service_builder build,
                                               std::move_only_function<void() noexcept> meanwhile) {
  int id = alloc_state();
  fd_log(fmt::format("[do_init] state_id={} allocated", id));
  // Must come before the next statement, which moves `config` into the worker's function.
  get_state(id)->set_shutdown_limits({config.shutdown.drain_timeout, config.shutdown.cancel_grace_period});
  auto started = start_worker(id, [config = std::move(config), build = std::move(build)](launch& l) mutable {
    fd_log("[do_init] worker event loop running");
    Http_client::set_clock();
    auto options = build();
    if (!options) {
      fd_log("[do_init] EXCEPTION: " + options.error());
      l.fail(options.error());
      return;
    }
    // Read now because the options are moved into Runtime::create below.
    const bool without_database = !options->persistence;
    fd_log("[do_init] about to call Runtime.create");
    // Serving happens inside the scope that the runtime was created in, so `rt` and `w`, both
    // locals of this function, stay alive until l.serve returns.
    Scope::run([&](Scope& root) {
      auto rt = Runtime::create(root, config, std::move(*options));
      if (!rt) {
        std::string text = Runtime::string_of_error_category(rt.error());
        fd_log("[do_init] Runtime.create Error: " + text);
        l.fail(std::move(text));
        return;
      }
      fd_log("[do_init] Runtime.create Ok, putting init slot");
      worker w(**rt, without_database);
      l.serve(w);
    });
  }, std::move(meanwhile));
  if (!started) return std::unexpected(std::move(started.error()));
  return id;
}

// The error text shows how far the start got: a parse error is passed on bare, an unreadable
// configuration gets "Invalid config JSON: ", and everything raised on the worker gets
// "Runtime.create failed: ". A configuration with "memory": 5 thus gives "Runtime.create failed:
// memory must be an object".
std::expected<int, std::string> do_init(const std::string& config_text) {
  fd_log("[do_init] enter");
  auto json = Json::parse(config_text);
  if (!json) return std::unexpected(std::move(json.error()));
  std::expected<Types::runtime_config, std::string> config;
  // The reader can report failure by its result or by std::invalid_argument; both are folded into
  // one error. Other exceptions pass through to the caller.
  try {
    config = Types::runtime_config_of_json(*json);
  } catch (const std::invalid_argument& e) {
    config = std::unexpected(std::string(e.what()));
  }
  if (!config) {
    fd_log("[do_init] config parse error: " + config.error());
    return std::unexpected("Invalid config JSON: " + config.error());
  }
  // The state database opens, and a new file's schema commits, here while the
  // worker thread starts: before the memory store (which may name the same
  // file) opens and before the start is answered.
  auto state_db = std::make_shared<state_database>();
  // Set before launch_runtime, since afterwards both threads read the path. The two functions
  // passed below share ownership of `state_db`, so it lasts until the later of them is done with
  // it.
  state_db->path = std::get<Types::persistence_config::Sqlite>(config->persistence).path;
  auto started = launch_runtime(
      *config, [json = std::move(*json), read = *config, state_db] { return build_services(json, read, *state_db); },
      [state_db]() noexcept { state_db->open(); });
  if (!started) return std::unexpected("Runtime.create failed: " + started.error());
  return *started;
}

std::string do_shutdown(int runtime_id) {
  // The runtime is closed through the worker before its vector store is released, so the store is
  // not taken away from under a running request. The no_runtimes test has to follow too, because
  // stop_worker is what removes this id.
  bool known = stop_worker(runtime_id, [](worker& w) { Runtime::close(w.runtime()); });
  release_vector_store(runtime_id);
  // With the last runtime gone, no request runs: the transfer handles kept
  // for reuse are closed, so the process holds no descriptor of ours.
  if (no_runtimes()) Http_client::release_idle_transfers();
  return known ? std::string(R"({"status": "ok"})") : error_json("Invalid runtime handle");
}

}  // namespace vey::Vey_capi
