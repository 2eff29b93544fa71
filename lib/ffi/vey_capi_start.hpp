// Starting a runtime on its own worker thread, and the model and embedding
// services built from the first configured provider.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/engine/llm_service.hpp"
#include "runtime/runtime.hpp"
#include "core/types/config.hpp"

namespace vey::Vey_capi {

// Builds what Runtime::create is given besides the configuration; runs on the
// new worker thread. A failure text fails the start.
using service_builder = std::move_only_function<std::expected<Runtime::create_options, std::string>()>;

// Host side, under the interface lock. Allocates a runtime id and starts its
// worker thread, which arms the HTTP clock, runs `build`, creates the runtime
// inside a scope that lives as long as the worker serves, and then serves
// work items. Answers the id once the runtime exists; otherwise the failure
// text (the thread has been joined and the id forgotten; the id stays used).
// `meanwhile` runs on the calling thread while the worker thread starts (see
// start_worker).
std::expected<int, std::string> launch_runtime(Types::runtime_config config, service_builder build,
                                               std::move_only_function<void() noexcept> meanwhile = nullptr);

// The model service over the provider a configuration entry names: Openai
// (with structured answers, without the embedding model and prompt-cache
// key), Anthropic (with structured answers), Ollama (its base URL + "/v1",
// key "local-keyless1") or Custom (its base URL alone, key
// "vey-hosted-keyless") through the OpenAI-compatible provider. Absent when
// the provider cannot be created.
std::optional<Engine::llm_service> build_llm_from_provider(const Types::llm_provider_config& provider);

// The embedding service of a configuration entry, over a provider of its own:
// Openai (with its embedding model) and Ollama (base URL + "/v1"); absent for
// Anthropic and Custom, and when the provider cannot be created.
std::optional<Engine::embed_service> build_embed_from_provider(const Types::llm_provider_config& provider);

}  // namespace vey::Vey_capi
