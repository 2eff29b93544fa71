// The runtime's module values, creation and close.
#include "runtime/runtime.hpp"

#include <fmt/format.h>

#include <exception>

#include "core/engine/validation.hpp"
#include "runtime/runtime_seams.hpp"
#include "core/types/ids.hpp"
#include "platform/log.hpp"

namespace vey::Runtime {

using Types::error_category;
using Envelope = Types::event_envelope;

// ---------------------------------------------------------------------------
// Module values

const Types::event_bus_config& default_event_bus_config() {
  // start_event_bus hands this value to the bus it creates, so a change here reaches every runtime
  // with real persistence. An event service supplied by the host is not affected.
  static const Types::event_bus_config config{
      .buffer_capacity = 10000,
      .delivery = {.max_delivery_attempts = 5,
                   .initial_retry_delay = 1.0,
                   .retry_backoff = Types::backoff_strategy::Exponential{.base = 1.0, .max_delay = 30.0},
                   .delivery_timeout = 30.0},
      .dlq_enabled = true,
      .dlq_max_size = 10,
      .critical_event_types = {"Shutdown_initiated", "Shutdown_completed"},
  };
  return config;
}

const Types::shutdown_config& default_shutdown_config() {
  static const Types::shutdown_config config{.drain_timeout = 30.0, .cancel_grace_period = 5.0, .flush_batch_size = 100};
  return config;
}

const Types::resource_quota& default_quota() {
  // create sizes the task semaphore from the default_quota of the configuration it is given, not
  // from this value directly.
  static const Types::resource_quota quota{.max_concurrent_tasks = 10,
                                           .max_concurrent_tools_per_agent = 5,
                                           .max_tokens_per_turn = std::nullopt,
                                           .max_total_tokens = std::nullopt};
  return quota;
}

const Types::bash_confirm_config& default_bash_confirm() { return Types::default_bash_confirm; }

const std::shared_ptr<const persistence_service>& noop_persistence() {
  // Built once and shared, so its address can stand for "no persistence" in is_real_persistence.
  // create copies the record into the runtime, and close calls its close member without testing
  // it, so that member has to stay set.
  static const auto noop = std::make_shared<const persistence_service>(persistence_service{
      .save_events = [](const auto&, const auto&) -> Result<void> { return {}; },
      .load_events = [](const auto&) -> Result<std::vector<Types::event>> { return {}; },
      .load_events_by_session = [](const auto&, const auto&) -> Result<std::vector<Types::event>> { return {}; },
      .load_sessions = [](const auto&, std::int64_t) -> Result<std::vector<Types::session_summary>> { return {}; },
      .save_task_state = [](const auto&) -> Result<void> { return {}; },
      .load_task_state = [](const auto&) -> Result<std::optional<Types::task_state>> { return std::nullopt; },
      .save_workflow_state = [](const auto&, const auto&, const auto&, lock_wait, const auto*) -> Write_result<bool> {
        // Answers true although nothing is kept: a later load_workflow_state of the same run still
        // finds nothing.
        return true;
      },
      .load_workflow_state = [](const auto&) -> Result<std::optional<Types::workflow_checkpoint>> {
        // A successful result holding an absent checkpoint, not an error; callers see "nothing
        // stored".
        return std::nullopt;
      },
      .load_all_suspended_workflows =
          []() -> Result<std::vector<std::pair<Types::Workflow_run_id, Types::workflow_checkpoint>>> { return {}; },
      .save_workflow_def = [](const auto&, lock_wait) -> Write_result<void> { return {}; },
      .load_all_workflow_defs = []() -> Result<std::vector<std::pair<std::string, Json>>> { return {}; },
      .save_conversation = [](const auto&, const auto&, const auto&) -> Result<void> { return {}; },
      .load_conversation = [](const auto&) -> Result<std::optional<Types::conversation>> { return std::nullopt; },
      .load_most_recent_conversation =
          [](const auto&) -> Result<std::optional<std::pair<std::string, Types::conversation>>> {
        return std::nullopt;
      },
      .save_pending_approval = [](const auto&, const auto&, const auto&, double) -> Result<void> { return {}; },
      .load_pending_approval = [](const auto&) -> Result<std::optional<Json>> { return std::nullopt; },
      .delete_pending_approval = [](const auto&) -> Result<bool> { return true; },
      .close = [] {},
      .claim_suspended_workflow = [](const auto&, std::int64_t, const auto&) -> Result<bool> { return true; },
      .is_workflow_suspended = [](const auto&, std::int64_t) -> Result<bool> { return true; },
      .has_suspended_workflow_runs = [](const auto&) -> Result<bool> { return false; },
      .save_workflow_state_text = [](const auto&, const auto&, std::string_view, lock_wait,
                                     const auto*) -> Write_result<bool> {
        return true;
      },
      .save_suspended_workflow = [](const auto&, std::int64_t, const auto&, lock_wait,
                                    const auto*) -> Write_result<bool> {
        return true;
      },
      .load_suspended_workflow_runs = []() -> Result<std::vector<suspended_run>> { return {}; },
      .release_abandoned_claims = [](lock_wait) -> Write_result<std::vector<Types::Workflow_run_id>> { return {}; },
      .begin_close = [] {},
      .load_workflow_def_text = [](const auto&) -> Write_result<stored_definition> { return stored_definition{}; },
      .load_definition_text = [](const auto&, lock_wait) -> Write_result<std::optional<std::string>> {
        return std::nullopt;
      },
  });
  return noop;
}

const Event_bus::event_service& noop_event_service() {
  // create copies publish out of this record into the runtime, so it must be callable even when no
  // one listens. A handler given to subscribe is dropped and never called.
  static const Event_bus::event_service noop{
      .publish = [](const Types::event&) {},
      .subscribe = [](Event_bus::handler) { return std::string(); },
      .unsubscribe = [](const std::string&) {},
      .set_session_id = [](std::string) {},
      .start = [](Scope&) {},
  };
  return noop;
}

const Engine::llm_service& uninitialized_llm_service() {
  // Only complete, stream and close are assigned; the remaining members keep their defaults.
  // Because create registers this service when the host gives none, looking up the default
  // provider still succeeds and the error appears at the first model call.
  static const Engine::llm_service service = [] {
    Engine::llm_service s;
    s.complete = [](const auto&, const auto&, const auto&) -> Result<Types::llm_response> {
      return std::unexpected(error_category::Internal{"LLM not initialized"});
    };
    s.stream = [](const auto&, const auto&, const auto&, const auto&, const auto&) -> Result<Types::stream_complete> {
      return std::unexpected(error_category::Internal{"LLM not initialized"});
    };
    s.close = [] {};
    return s;
  }();
  return service;
}

// ---------------------------------------------------------------------------
// Creation

namespace {

bool is_real_persistence(const std::shared_ptr<const persistence_service>& p) {
  // Compares addresses, not contents: a separate record that also stores nothing counts as real
  // and gets a bus and a writer. Null counts as no persistence.
  return p && p != noop_persistence();
}

// The runtime's own bus with the persistence writer subscribed to it. One
// daemon of `root` serves both: the bus's dispatcher saves what the writer
// holds whenever its queue runs empty, at the writer's pace (a batch at most
// every flush interval), so a batch is every event delivered since the last.
// The writer's overflow handler reaches the bus weakly: the bus holds the
// writer through its subscription.
Event_bus::event_service start_event_bus(t& rt, Scope& root, const persistence_service& persistence) {
  auto bus = Event_bus::create(default_event_bus_config());
  // The save function is captured by value because `persistence` refers to a local of create that
  // is moved away later, while the writer lives on.
  auto writer = Persistence_writer::create<Envelope>(
      [save = persistence.save_events](const std::vector<Envelope>& batch) { return save(std::nullopt, batch); },
      1000, 0.05, [weak = std::weak_ptr(bus)](const Envelope& envelope) {
        constexpr const char* reason = "persistence buffer overflow";
        // Holding the bus strongly here would close a cycle (bus, subscription, writer, this
        // handler, bus) and keep them all alive. Once the bus is gone there is no dead-letter
        // queue left, so the handler does nothing.
        if (auto b = weak.lock()) Event_bus::push_to_dlq(*b, envelope, reason, error_category::Internal{reason});
      });
  writer->start_drained_by_caller();
  // Subscribed before the dispatcher starts, so the writer is in place for the first event
  // delivered. The handler shares ownership of the writer.
  Event_bus::subscribe(*bus, [writer](const Envelope& envelope) { writer->push(envelope); });
  Event_bus::start_dispatcher(*bus, root, Event_bus::Idle_work([writer] { return writer->drain_when_due(); }));
  // close needs both pointers: it closes the bus first and then flushes the writer. They stay null
  // in a runtime without real persistence, and close tests for that.
  rt.event_bus = bus;
  rt.persistence_writer = writer;
  return Event_bus::to_service(bus);
}

void install_memory_tools(t& rt) {
  // Reads rt.services, so create may call this only after filling that record.
  if (!rt.services.memory) return;
  auto tools = seams::build_memory_tools(*rt.services.memory, rt.services.persistence);
  // replace rather than a plain registration, so a handler already under the same name gives way.
  // The loop copies each handler, which leaves the list whole for the move into memory_tools
  // below.
  for (const auto& [name, handler] : tools) rt.tool_registry.replace(name, handler);
  rt.memory_tools.set(std::move(tools));
}

std::shared_ptr<Vector_store::t> open_vector_store(const create_options& options) {
  if (!options.vector_store_backend) return nullptr;
  auto store = Vector_store::create_for_backend(*options.vector_store_backend);
  if (store) return std::move(*store);
  // A store that cannot be opened does not fail creation. The caller gets the same null as when no
  // backend was asked for, and close skips a null store.
  Log::error("Runtime.create: vector_store_backend init failed: " + error_text(store.error()));
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<t>> create(Scope& root, Types::runtime_config config, create_options options) {
  // Checked before anything is made or started, so a refused configuration leaves nothing to undo.
  if (auto valid = Validation::validate_runtime_config_result(config); !valid)
    return std::unexpected(std::move(valid.error()));

  auto rt = std::make_shared<t>(root);
  rt->workspace = options.workspace ? std::move(*options.workspace) : Workspace::of_cwd();
  // Read from `config` here, since the record is moved into the services further down.
  rt->task_semaphore =
      std::make_shared<Semaphore>(static_cast<std::size_t>(config.default_quota.max_concurrent_tasks));

  // Decides where events go. With real persistence the runtime builds its own bus and
  // options.events is ignored; without it the host's event service is used, or the one that does
  // nothing.
  const bool persistent = is_real_persistence(options.persistence);
  persistence_service persistence = persistent ? *options.persistence : *noop_persistence();
  Event_bus::event_service events = persistent ? start_event_bus(*rt, root, persistence)
                                    : options.events.value_or(noop_event_service());

  Engine::llm_service llm = options.llm ? std::move(*options.llm) : uninitialized_llm_service();
  // The registry is new and empty, so the registration below cannot meet a duplicate and its
  // result can be dropped. Being the first, "default" also becomes the default id. It receives a
  // copy of `llm`; the original is moved into the services later.
  rt->providers = std::make_shared<Provider_registry::t>();
  (void)Provider_registry::register_(*rt->providers, "default", llm);

  rt->vector_store = open_vector_store(options);

  // Copied before `events` is moved into the services record below.
  rt->publish = events.publish;
  rt->services = runtime_services{
      .persistence = std::move(persistence),
      .llm = std::move(llm),
      .embed = std::move(options.embed),
      .memory = std::move(options.memory),
      .events = std::move(events),
      .config = std::move(config),
  };
  rt->steering_queue = Steering_queue::create();
  rt->follow_up_queue = Steering_queue::create();
  // Only a fresh unique text for the agent loop; the runtime's session_id field is not set by this
  // and stays absent.
  rt->runtime_run_id = Types::Session_id::to_string(Types::Session_id::create());
  // Taken from the stored configuration, because the local `config` has been moved from by now.
  rt->parallel_tool_execution = rt->services.config.parallel_tool_execution;
  rt->bash_policy = options.bash_policy ? options.bash_policy : seams::default_bash_policy();
  rt->network = options.network;

  // From here on the steps receive the whole runtime, so the fields set above must be in place
  // first.
  install_memory_tools(*rt);
  seams::reload_workflows(*rt);
  // Several members of `options` (llm, embed, memory, workspace) have been moved from at this
  // point; the MCP members are still intact.
  if (auto started = seams::start_mcp_servers(*rt, options); !started) return std::unexpected(started.error());
  return rt;
}

// ---------------------------------------------------------------------------
// Close

namespace {

// One step of close: a failure is logged and close goes on.
template <class F>
void close_step(const char* what, F&& f) {
  try {
    f();
  } catch (const Control_exception&) {
    // Passed on instead of being logged as a failed step. Handlers are tried in order, so this one
    // must stay ahead of the general ones, which would swallow it.
    throw;
  } catch (const std::exception& e) {
    Log::error(fmt::format("Runtime.close: {} failed: {}", what, e.what()));
  } catch (...) {
    // Something thrown that is not a std::exception carries no text to show, so only the step is
    // named.
    Log::error(fmt::format("Runtime.close: {} failed", what));
  }
}

}  // namespace

void close(t& rt) {
  // Detached from the caller's cancellation: a close begun is finished, so
  // that nothing accepted is lost.
  Scope::run(std::stop_token{}, [&](Scope&) {
    // Runs while the queues, the bus and persistence are still open, ahead of every other step.
    close_step("stopping MCP servers", [&] { seams::stop_mcp_servers(rt); });
    // From here on every wait for the state database's lock (a write in
    // flight, the runs' last writes, the events' last batches) ends within
    // one busy timeout, however many there are.
    if (rt.services.persistence.begin_close) close_step("bounding storage waits", rt.services.persistence.begin_close);
    // Must come before the bus and persistence are closed, as the runs' last writes still need
    // storage.
    close_step("stopping workflow runs", [&] { seams::stop_workflows(rt); });
    rt.steering_queue->close();
    rt.follow_up_queue->close();
    // `closed` is atomic, so it can be read without the mutex; the write lock orders the change
    // against other holders of close_mutex.
    close_step("marking closed", [&] { rt.close_mutex.with_write([&] { rt.closed.store(true); }); });
    // Every event accepted so far reaches the writer, then the writer saves
    // everything it holds.
    if (rt.event_bus) close_step("closing the event bus", [&] { Event_bus::close(*rt.event_bus); });
    // Has to sit between its neighbours: earlier, the bus could still deliver events to the
    // writer; later, save_events would be called on a closed persistence.
    if (rt.persistence_writer) close_step("flushing events", [&] { rt.persistence_writer->flush_sync(); });
    close_step("closing persistence", [&] { rt.services.persistence.close(); });
    // Closes the service held in rt.services, the one given to create. Providers registered
    // afterwards are not visited here.
    close_step("closing the model service", [&] { rt.services.llm.close(); });
    if (rt.services.embed) close_step("closing the embedding service", [&] { rt.services.embed->close(); });
    if (rt.services.memory) close_step("closing the memory service", [&] { rt.services.memory->close(); });
    if (rt.vector_store) close_step("closing the vector store", [&] { Vector_store::close(*rt.vector_store); });
  });
}

}  // namespace vey::Runtime
