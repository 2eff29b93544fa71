// The runtime: the one object a host works with. It owns the agents, the tool
// and skill registries, the model providers, the event service, the metrics,
// the session id and the current conversation, the task and workflow tables,
// and runs agents with provider fallback and approval pauses.
//
// Threads. A runtime is made by `create` inside a scope that lives as long as
// it (the foreign-call interface's worker scope); its daemons (the event
// bus's dispatcher and the persistence writer's drain thread) run in that
// scope. Every operation may be called from any thread:
// - the tables are locked tables; the provider registry and the bus have
//   their own locks;
// - the fields that change after creation (session id, list fields, fallback
//   policy, the last model call) are each guarded by a mutex of their own,
//   held only to copy or replace the value;
// - the current conversation has its own mutex (`with_cc_mutex`);
// - host callbacks (chunk callbacks, host tool handlers, approval callbacks)
//   take the runtime's host-callback lock, so they run one at a time.
// Every invocation runs in a scope of its own, a child of the runtime's, so
// that a failing run never stops the runtime's daemons and every thread a run
// starts is joined before the invocation answers.
//
// Errors are answered as results; only Cancelled, Stream_cancelled and
// Engine::Approval_pending (inside the engine) travel as exceptions.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/engine/agent_config.hpp"
#include "core/engine/agent_loop.hpp"
#include "core/engine/cancellation.hpp"
#include "core/engine/hook.hpp"
#include "core/engine/host_callback_lock.hpp"
#include "core/engine/invoke_context.hpp"
#include "core/engine/llm_service.hpp"
#include "core/engine/metrics.hpp"
#include "core/engine/steering_queue.hpp"
#include "core/engine/structured.hpp"
#include "core/engine/tool_registry.hpp"
#include "runtime/event_bus.hpp"
#include "runtime/provider_registry.hpp"
#include "memory/memory_json_service.hpp"
#include "core/skills/skill_descriptor.hpp"
#include "core/skills/skill_registry.hpp"
#include "core/skills/skills.hpp"
#include "core/types/chat.hpp"
#include "core/types/config.hpp"
#include "core/types/error.hpp"
#include "core/types/event.hpp"
#include "core/types/locked_table.hpp"
#include "core/types/report.hpp"
#include "core/types/task.hpp"
#include "rag/vector_store.hpp"
#include "core/types/workflow.hpp"
#include "core/workspace/workspace.hpp"
#include "mcp/mcp_server.hpp"
#include "platform/fiber.hpp"
#include "platform/json.hpp"
#include "storage/persistence_service.hpp"
#include "storage/persistence_writer.hpp"
#include "tools/bash_runner.hpp"

// Values the runtime holds by pointer, declared here so that this header
// need not include their modules.
namespace vey::Bash_policy {
struct t;  // the shell-command policy
}
namespace vey::Runtime {

struct workflow_background;    // the runtime's timers and background workflow runs
struct workflow_registration;  // a workflow definition registered under its id

// A value shared between threads, copied out and replaced whole under its
// own mutex (never held across a call out).
template <class T>
class guarded {
 public:
  guarded() = default;
  explicit guarded(T value) : value_(std::move(value)) {}
  guarded(const guarded&) = delete;
  guarded& operator=(const guarded&) = delete;

  T get() const {
    std::lock_guard lock(m_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(m_);
    value_ = std::move(value);
  }
  // Runs f(value&) under the mutex; f must not block or call out.
  template <class F>
  auto update(F&& f) {
    std::lock_guard lock(m_);
    return f(value_);
  }

 private:
  mutable std::mutex m_;
  T value_{};  // guarded by m_
};

// The services a runtime is made with (the `services` field).
struct runtime_services {
  persistence_service persistence;
  Engine::llm_service llm;
  std::optional<Engine::embed_service> embed;
  std::optional<memory_json_service> memory;
  Event_bus::event_service events;
  Types::runtime_config config;
};

// When the model was last called and how that call ended; the two change
// together.
struct llm_call_record {
  std::optional<double> at;  // seconds since the epoch
  Types::llm_call_status status = Types::llm_call_status::Never_called{};
};

using named_handlers = std::vector<std::pair<std::string, tool_handler>>;

// Builds the shell tool's handler for one call's workspace (set by the shell
// tool's installer).
using bash_handler_builder = std::function<tool_handler(const struct t& runtime, const Workspace::t& workspace)>;
// Builds the file tools for one call's workspace.
using file_tools_builder = std::function<named_handlers(const Workspace::t& workspace)>;

// The runtime record. Fields above the line are fixed at creation (their
// contents may change through their own locks); those below change through
// the operations of this module.
struct t : std::enable_shared_from_this<t> {
  explicit t(Scope& root) : cancellation_root(root) {}
  t(const t&) = delete;
  t& operator=(const t&) = delete;

  Types::locked_table<std::string, Engine::agent_config> agents{16};
  runtime_services services;
  std::shared_ptr<Provider_registry::t> providers;
  // The scope that owns the runtime: its daemons, MCP servers and forked
  // invocations run there; each invocation opens a child scope of it.
  Scope& cancellation_root;
  // Permits: the configuration's default_quota.max_concurrent_tasks.
  std::shared_ptr<Semaphore> task_semaphore;
  std::atomic<bool> closed{false};
  Fiber_mutex close_mutex;  // held in write mode only to set `closed`
  Types::locked_table<std::string, Types::task_state> tasks{256};
  Types::locked_table<std::string, Types::workflow_run> workflow_runs{16};
  Types::locked_table<std::string, std::shared_ptr<const workflow_registration>> workflow_defs{16};
  Tool_registry tool_registry;
  Skill_registry::t skill_registry;
  std::shared_ptr<Steering_queue> steering_queue;
  std::shared_ptr<Steering_queue> follow_up_queue;
  // Given to the agent loop as its run id.
  std::string runtime_run_id;
  bool parallel_tool_execution = false;
  // The event service's publish: every event the runtime emits goes there.
  std::function<void(const Types::event&)> publish;
  std::shared_ptr<Metrics> metrics = Metrics::empty();
  // The command policy of the shell tool ("Coder" unless creation is given
  // another).
  std::shared_ptr<const Bash_policy::t> bash_policy;
  std::atomic<bool> bash_tool_installed{false};
  Workspace::t workspace;
  Types::locked_table<std::string, std::shared_ptr<Mcp_server::t>> mcp_servers{4};
  // Present only when a real persistence was given.
  std::shared_ptr<Event_bus::t> event_bus;
  std::shared_ptr<Persistence_writer::t<Types::event_envelope>> persistence_writer;
  // Set by the interface's streaming handlers, read by its chunk callbacks.
  std::shared_ptr<std::atomic<bool>> cancel_stream_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Vector_store::t> vector_store;
  // Whether runs may use the network (webhook approvals).
  bool network = false;
  // Taken by every call into the host.
  std::shared_ptr<Host_callback_lock> host_lock = Host_callback_lock::create();
  // Made at creation (with the reload of stored workflows).
  std::shared_ptr<workflow_background> workflows;

  // ---------------------------------------------------------------------
  guarded<Types::text_pairs> tool_description_overrides;
  guarded<std::vector<std::string>> user_activated_skills;
  guarded<std::vector<Hook::tool_call_hook>> tool_call_hooks;
  guarded<llm_call_record> last_llm_call;
  guarded<std::optional<std::string>> session_id;
  guarded<Types::fallback_policy> fallback_policy;
  guarded<bash_handler_builder> bash_tool_builder;
  guarded<file_tools_builder> file_tools_rebuild;
  guarded<std::optional<named_handlers>> memory_tools;
  // Not consulted: the provider registry holds the default id.
  guarded<std::optional<std::string>> default_provider_id;

  // The current conversation; read and written only under current_conversation_mutex.
  std::mutex current_conversation_mutex;
  std::optional<Types::conversation> current_conversation;  // guarded by current_conversation_mutex
};

// ---------------------------------------------------------------------------
// Module values

// The configuration of the runtime's own event bus (buffer 10000, dead
// letters 10); the configuration's event_bus is validated, not used.
const Types::event_bus_config& default_event_bus_config();
const Types::shutdown_config& default_shutdown_config();
// {10, 5, absent, absent}.
const Types::resource_quota& default_quota();
const Types::bash_confirm_config& default_bash_confirm();
// The persistence that stores nothing: every storage operation succeeds with
// the empty value. `create` takes this very pointer (not an equal record) as
// the absence of persistence.
const std::shared_ptr<const persistence_service>& noop_persistence();
// publish, unsubscribe, set_session_id and start do nothing; subscribe
// answers "".
const Event_bus::event_service& noop_event_service();
// complete and stream answer Internal "LLM not initialized"; close does
// nothing; the optional operations are absent.
const Engine::llm_service& uninitialized_llm_service();

// ---------------------------------------------------------------------------
// Creation and close

// What `create` takes besides the scope and the configuration; each unset
// member takes the default beside it.
struct create_options {
  // Null or noop_persistence(): none (no event bus, no writer).
  std::shared_ptr<const persistence_service> persistence{};
  // Used only without persistence. Absent: noop_event_service().
  std::optional<Event_bus::event_service> events{};
  // Registered as provider "default". Absent: uninitialized_llm_service().
  std::optional<Engine::llm_service> llm{};
  std::optional<Engine::embed_service> embed{};
  std::optional<memory_json_service> memory{};
  // Absent: the runtime keeps no store of its own. Present: opened once; a
  // failure is logged and the runtime goes on without a store.
  std::optional<Vector_store::vector_store_backend> vector_store_backend{};
  // Null: the default command policy.
  std::shared_ptr<const Bash_policy::t> bash_policy{};
  // Absent: the current directory.
  std::optional<Workspace::t> workspace{};
  bool network = false;
  // MCP servers started in order at the end of creation. A stdio server
  // needs mcp_process_mgr, an HTTP server mcp_net, any server mcp_clock.
  std::vector<Mcp_types::server_config> mcp_servers{};
  std::optional<Mcp_server::process_manager> mcp_process_mgr{};
  std::optional<Mcp_server::network> mcp_net{};
  std::optional<Mcp_server::clock> mcp_clock{};
  // True: a server that fails to start is left out (Mcp_server_failed is
  // published). False: the servers started so far are stopped and creation
  // fails with that server's error.
  bool mcp_continue_on_error = true;
};

// Makes a runtime inside `root`, which must outlive it (the runtime's daemons
// are forked there and end with it). In order: validates the configuration
// (its Invalid_input is answered unchanged, nothing else happens), resolves
// the workspace, makes the task semaphore, makes the event bus with its
// persistence writer when a real persistence is given (both daemons started
// in `root`), registers the model service as provider "default", opens the
// vector store (a failure is logged at error level, "Runtime.create:
// vector_store_backend init failed: <error>", and the runtime goes on without
// one), builds the memory tools, reloads workflows and starts MCP servers:
// missing MCP capabilities answer Invalid_input before any server starts.
// Call on a thread of `root`.
Result<std::shared_ptr<t>> create(Scope& root, Types::runtime_config config, create_options options = {});

// Stops MCP servers, stops workflow runs and their timer (trying the runs'
// writes still pending once more), closes the steering and follow-up queues,
// marks the runtime closed, closes the event bus (which returns once every
// accepted event has reached the writer), flushes the writer, then closes
// persistence, the default model service, the embedding service, the memory
// service and the vector store. From the stop of the runs on, every wait for
// the state database's lock ends within one busy timeout in all.
// Never fails: what goes wrong is logged and the next step still runs. Every
// operation still works afterwards (the services behind it may fail). Call
// once.
void close(t& runtime);

// ---------------------------------------------------------------------------
// Agents and tools

// An agent_config holding make_agent's defaults: an empty stable prompt, no
// template, no tools, 1000000 iterations, Summarize {8000, none}, compression
// threshold 0.8, cooldown 6, No_caching, no approval handler.
Engine::agent_config default_agent(std::string id, Types::model_config model);

// The definition unchanged when it passes every check, else Invalid_input
// with every failed check's message, the last found first, joined by "; ":
// "id must not be empty", "system_prompt must be non-empty or
// system_prompt_template must be provided", "max_iterations must be > 0 (got
// %d)", "tool_timeout must be > 0 (got %g)", "tool name must not be empty",
// "duplicate tool name: %s", "cache_strategy=With_cache_of requires
// Zone_stable system_prompt, but got Zone_volatile".
Result<Engine::agent_config> make_agent(Engine::agent_config config);

// Checks as make_agent, then stores the agent under its id (replacing one of
// that id). A refused definition changes nothing.
Result<void> register_agent(t& runtime, Engine::agent_config config);
// Every stored agent, in the table's order.
std::vector<Engine::agent_config> list_agents(t& runtime);

// The optional descriptor fields of a tool registration.
struct tool_options {
  std::optional<Json> output_schema{};
  std::optional<double> timeout{};
  std::optional<std::int64_t> concurrency_limit{};
  std::function<void(std::string_view)> progress_callback{};
  std::optional<Types::cache_control> cache_control{};
};

// Registers the handler under `name`. Invalid_input "Tool already
// registered: %s" when the name is taken. Adds the tool to no agent.
Result<std::pair<Types::tool_descriptor, tool_handler>> register_tool(t& runtime, std::string name,
                                                                       std::string description, Json input_schema,
                                                                       tool_handler handler, tool_options options = {});
// As register_tool with `schema` made strict (every property required, no
// other property); Internal "schema must be a JSON object" for another
// value. options.cache_control is not used.
Result<std::pair<Types::tool_descriptor, tool_handler>> register_tool_typed(t& runtime, std::string name,
                                                                             std::string description,
                                                                             const Json& schema, tool_handler handler,
                                                                             tool_options options = {});
// Registers the tool, or, when its name is registered, replaces only the
// handler.
void register_or_replace_tool_handler(t& runtime, const Types::tool_descriptor& descriptor, tool_handler handler);
// The agent's tools without those named in `remove`, then `add` (whose
// handlers are registered or replaced). Invalid_input "Agent not found: %s".
Result<void> update_agent_tools(t& runtime, const std::string& agent_id,
                                const std::vector<std::pair<Types::tool_descriptor, tool_handler>>& add,
                                const std::vector<std::string>& remove);
// Invalid_input "Tool not registered: %s". Agents keep their descriptors.
Result<void> unregister_tool(t& runtime, const std::string& name);
// Descriptions used instead of the agents' for the named tools (the first
// pair of a name wins).
void set_tool_description_overrides(t& runtime, Types::text_pairs overrides);
// Replaces the handler and every agent's descriptor of that name.
// Invalid_input "name (%s) and descriptor.name (%s) must match", "Tool not
// registered: %s (call register_tool first)".
Result<void> replace_tool(t& runtime, const std::string& name, const Types::tool_descriptor& descriptor,
                          tool_handler handler);

// ---------------------------------------------------------------------------
// Metrics, health and conversations

// "Timeout", "Rate_limited", "Embedding_unsupported", "Invalid_input: %s",
// "External_failure: %s", "Permission_denied: %s", "Internal: %s".
std::string string_of_error_category(const Types::error_category& error);

// The model-call and tool counters go to the bound invoke context's metrics
// when there is one, else to the runtime's; the task counters always to the
// runtime's. A model call's time and outcome are recorded together.
void record_llm_success(t& runtime);
void record_llm_error(t& runtime, const Types::error_category& error);
void record_tool_invocation(t& runtime);
void record_task_completed(t& runtime);
void record_task_failed(t& runtime);
void publish_event(t& runtime, const Types::event& event);

// runtime_alive: not closed; persistence_ok: a task-state lookup of a fresh id
// answered without an error, no write is kept because the file refused it
// (writes_kept), and none of a run or definition was dropped that a later
// write has not replaced (writes_dropped); the last model call as recorded.
Types::health_status health(t& runtime);
std::vector<std::pair<std::string, std::int64_t>> metrics_snapshot(t& runtime);

// Runs f() holding the current-conversation mutex; f must not block or take
// it again.
template <class F>
auto with_cc_mutex(t& runtime, F&& f) {
  std::lock_guard lock(runtime.current_conversation_mutex);
  return f();
}
std::optional<Types::conversation> get(t& runtime);
void set(t& runtime, std::optional<Types::conversation> conversation);
void update(t& runtime,
            const std::function<std::optional<Types::conversation>(const std::optional<Types::conversation>&)>& f);

// Stores `conversation` (absent: the current one) under the session id. With
// no session id or no conversation, stores nothing and succeeds.
Result<void> save_conversation(t& runtime, const std::optional<Types::conversation>& conversation = std::nullopt,
                               const std::optional<std::string>& scope = std::nullopt);
// Found: the session id and the current conversation become the loaded ones
// and the session id goes to the event service. Nothing found changes
// nothing. Persistence errors are answered unchanged.
Result<std::optional<Types::conversation>> load_conversation(t& runtime, const std::string& session_id);
Result<std::optional<std::pair<std::string, Types::conversation>>> load_most_recent_conversation(
    t& runtime, const std::optional<std::string>& scope = std::nullopt);

// ---------------------------------------------------------------------------
// Sessions, queues, hooks, providers, fallback and skills

// Stores the id and hands it to the event service.
void set_session_id(t& runtime, std::string session_id);
// The session id, made (a fresh UUID), stored and handed on when absent.
std::string get_session_id(t& runtime);

// The runtime's own queues; no invocation reads them (an invocation reads
// the queues of its invoke context).
void steer(t& runtime, std::string message);
void follow_up(t& runtime, std::string message);
std::vector<std::string> drain_steering(t& runtime);
std::vector<std::string> drain_followup(t& runtime);
bool has_pending_steering(t& runtime);
bool has_pending_followup(t& runtime);

void register_tool_call_hook(t& runtime, Hook::tool_call_hook hook);
void clear_tool_call_hooks(t& runtime);
// The hooks' decision, in registration order.
Hook::hook_decision run_tool_call_hooks(t& runtime, const Hook::hook_context& context);

// Internal "Duplicate provider id: %s" when the id is taken. The first
// provider registered becomes the default.
Result<void> register_llm_provider(t& runtime, const std::string& id, Engine::llm_service service);
// Invalid_input "Unknown LLM provider id: %s"; the default is then unchanged.
Result<void> set_default_provider(t& runtime, const std::string& id);
std::optional<std::string> get_default_provider_id(t& runtime);
// Sorted by bytes.
std::vector<std::string> list_llm_providers(t& runtime);
// The default provider (no id) or the one registered under `id`. Internal
// "No default LLM provider configured" / "Unknown LLM provider id: %s".
Result<Engine::llm_service> get_llm_service(t& runtime, const std::optional<std::string>& id = std::nullopt);
// The provider's models; the errors of get_llm_service, or Internal
// "list_models not supported for this provider".
Result<std::vector<std::string>> list_models(t& runtime, const std::optional<std::string>& id = std::nullopt);

void set_fallback_policy(t& runtime, Types::fallback_policy policy);
Types::fallback_policy get_fallback_policy(t& runtime);

// The started MCP server of that id, or Invalid_input "MCP server '%s' not
// found". A server whose call timed out is stopped and no longer found.
Result<std::shared_ptr<Mcp_server::t>> mcp_server(t& runtime, const Mcp_types::server_id& id);

void set_user_activated_skills(t& runtime, std::vector<std::string> ids);
void clear_user_activated_skills(t& runtime);
std::vector<std::string> get_user_activated_skills(t& runtime);

// ---------------------------------------------------------------------------
// Skills

// Invalid_input "Skill already registered: %s" when the id is taken.
Result<Skill_registry::skill> register_skill(t& runtime, Skills::skill_descriptor descriptor);
// Ascending by id.
std::vector<Skills::skill_descriptor> list_skills(t& runtime);
// The effects (and ids) of the skills active for a request with text `text`;
// `user_skills` absent: the runtime's user-activated skills.
std::vector<Skills::skill_effect> compute_active_skill_effects(t& runtime,
                                                               const std::optional<std::vector<std::string>>& user_skills,
                                                               std::string_view text);
std::vector<std::string> get_active_skill_ids(t& runtime, const std::optional<std::vector<std::string>>& user_skills,
                                              std::string_view text);
using Skills::apply_skill_effect_to_config;
using Skills::compose_skill_effects;
using Skills::contains_substring;
using Skills::make_skill;

// ---------------------------------------------------------------------------
// Tool registry of one call

// A fresh registry: the runtime's handlers, then the file tools of
// `workspace`, then the shell tool, then the memory tools, a later entry
// replacing an earlier one of the same name. The runtime's registry is not
// changed.
std::unique_ptr<Tool_registry> per_call_registry(t& runtime, const Workspace::t& workspace);
// Stores the builder of the file tools of a call's workspace.
void register_file_tools_rebuild(t& runtime, file_tools_builder rebuild);

// ---------------------------------------------------------------------------
// Shell tool

// Puts the shell runner in place: stores a builder of its handler (used by
// per_call_registry for each call's workspace) and registers the handler for
// the runtime's workspace under "bash", replacing any handler of that name.
// The services default to the real ones; a null clock means the real clock.
// Invalid_input "bash tool already installed" on a second call, and, before
// anything is stored, when the process manager or the file system is null
// (texts beginning "install_bash_tool requires ?process_mgr" / "...?fs").
Result<void> install_bash_tool(t& runtime,
                               std::shared_ptr<Bash_runner::process_manager> processes =
                                   Bash_runner::real_process_manager(),
                               std::shared_ptr<Bash_runner::clock> clock = Bash_runner::real_clock(),
                               std::shared_ptr<Bash_runner::file_system> files = Bash_runner::real_file_system());
// The runner's handler over the runtime's command policy and event service,
// for `workspace` (see Bash_runner::make_handler).
tool_handler make_bash_handler(const t& runtime, const Workspace::t& workspace,
                               std::shared_ptr<Bash_runner::process_manager> processes,
                               std::shared_ptr<Bash_runner::clock> clock,
                               std::shared_ptr<Bash_runner::file_system> files);

// ---------------------------------------------------------------------------
// Invocation

// Where a run stopped for a tool approval: the id the pending approval is
// stored under, and its expiry (seconds since the epoch).
struct approval_pause {
  std::string run_id{};
  std::string agent_id{};
  std::string tool_name{};
  double expires_at = 0;
};

struct invoke_success {
  Types::llm_response response{};
  Types::conversation conversation{};
  std::optional<approval_pause> pause{};
};

// Failure: the error and the conversation reached (empty when the run did
// not start).
using invoke_result = std::expected<invoke_success, invoke_failure>;

// The optional arguments of invoke; each default is given beside it.
struct invoke_options {
  std::optional<Workspace::t> workspace{};                   // the runtime's
  std::optional<Cancellation::token> cancel{};               // fresh, in the run's scope
  std::optional<Types::conversation> conversation{};         // a new one
  Engine::event_callback on_event{};                         // none; called after publishing
  Engine::chunk_callback on_chunk{};                         // none (no streaming)
  bool enable_handoff = false;
  std::optional<std::string> system_prompt_appendix{};
  std::optional<std::vector<std::string>> user_activated_skills{};  // the runtime's
  std::optional<Invoke_context> context{};                   // a fresh one
  bool keep_conversation = true;
  bool save_conversation = false;
  std::stop_token stop{};                                    // none; when it stops, so does the run (Cancelled)
};

// Runs the agent once per provider, the default first, then the fallback
// policy's backups, moving on only after Timeout, Rate_limited or
// External_failure. Unknown agent: Invalid_input "Agent not found: %s". No
// registered provider: Invalid_input "No default LLM provider configured.".
// A tool that waits for approval ends the run successfully with a pause: the
// pending approval is stored and the answer says so. Throws Cancelled when
// the run is cancelled and Stream_cancelled from on_chunk.
invoke_result invoke(t& runtime, const std::string& agent_id, const std::string& input, invoke_options options = {});

// invoke on a thread of the runtime's scope (keep_conversation true,
// save_conversation false); the handle's promise gives its result.
invoke_handle<invoke_success> invoke_async(t& runtime, const std::string& agent_id, const std::string& input,
                                           invoke_options options = {});

// True exactly for Timeout, Rate_limited and External_failure.
bool should_fallback(const Types::error_category& error);

// ---------------------------------------------------------------------------
// Generation, structured invocation, embeddings and retrieval

struct generate_options {
  std::optional<std::int64_t> max_tokens{};   // the agent's
  std::optional<double> timeout{};            // seconds; none
  bool save_conversation = true;
  bool keep_conversation = true;
  Engine::event_callback on_event{};
  Engine::chunk_callback on_chunk{};
  std::optional<std::string> system_prompt_appendix{};
};

// Plain generation with the default provider (no fallback, no tools).
// Invalid_input "Unknown agent: %s", "Agent '%s' has tools but generate mode
// requires tools=[]", "No default LLM provider configured.".
std::expected<Types::generate_result, invoke_failure> invoke_generate(t& runtime, const std::string& agent_id,
                                                                      const std::string& input,
                                                                      generate_options options = {});

struct structured_invoke_options {
  std::int64_t retry_limit = 3;
  std::optional<Cancellation::token> cancel{};
  std::optional<Types::conversation> conversation{};
  std::optional<std::string> system_prompt_appendix{};
  Engine::event_callback on_event{};
  std::function<void(std::int64_t, const Types::error_category&, const Types::conversation&)> on_failure{};
};

// A JSON answer validated against `schema`, from the default provider (no
// fallback); an agent with tools runs its loop first. Invalid_input "Agent
// not found: %s", "No default LLM provider configured. Register one via
// Runtime.register_llm_provider or configure llm_providers.". Keeps and
// saves no conversation; uses a session id of its own.
std::expected<Engine::structured_output, invoke_failure> invoke_structured(t& runtime, const std::string& agent_id,
                                                                           const std::string& input,
                                                                           const Json& schema,
                                                                           structured_invoke_options options = {});

// One vector per text. Internal "Embeddings not initialized" without an
// embedding service.
Result<std::vector<std::vector<double>>> embed(t& runtime, const std::vector<std::string>& texts);

struct rag_success {
  invoke_success invocation{};
  // Ids of the retrieved documents, best first.
  std::vector<std::string> document_ids{};
};

// The query answered with retrieved context: embeds it, searches
// `vector_store` (null: the runtime's own) for its `top_k` nearest documents
// and invokes the agent with "Context:\n<their contents joined by blank
// lines>\n\nQuestion: <query>" (keep_conversation true, save_conversation
// false). Without a store, or when nothing is found, the agent gets the bare
// query. Errors: the embedding's, Internal "embed returned empty list", the
// search's, or the invocation's. Throws the search's std::invalid_argument
// when the query's vector does not fit the store.
Result<rag_success> invoke_with_rag(t& runtime, const std::string& agent_id, const std::string& query,
                                    std::int64_t top_k = 4,
                                    std::shared_ptr<Vector_store::t> vector_store = nullptr);

}  // namespace vey::Runtime
