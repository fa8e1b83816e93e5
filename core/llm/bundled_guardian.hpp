// The packaged engine's keeper. start() runs in the serving process and
// starts the guardian: a copy of this executable run as
// `private-model-runtime --parent <pid> --port <port>`, whose run() keeps
// `offline-ai/engine/ollama serve` going on that port (restarting it when it
// exits, with the first-run model acquisition beside it in download mode)
// and stops the engine's whole process group when its parent ends, however
// it ends. The engine is also started with a parent-death signal, so a
// guardian killed outright takes the engine with it.
#pragma once

#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>
#include <optional>

namespace kavio::llm::bundled_local {

// Starts the guardian when the packaged engine is needed and publishes its
// address (KAVIO_BUNDLED_MODEL_*) in this process's environment, pointing
// cfg at it. None when no guardian is needed or the port turned out to be
// held by another user's listener.
std::optional<pid_t> start(nlohmann::ordered_json& cfg);

// TERM, up to 10 seconds, then KILL; the guardian is reaped.
void stop(pid_t guardian);

// The body of `private-model-runtime`: 1 without a packaged engine, with a
// port outside 1..65535 or in download mode without a selection; 0 after an
// orderly stop.
int run(long long parent, long long port);

}  // namespace kavio::llm::bundled_local
