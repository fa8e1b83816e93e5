/*
 * Holds a per-thread current value that a scope swaps out and puts back, so scopes must end in
 * reverse order, on their own thread.
 */
#include "graph/trace.hpp"

namespace kavio::graph::trace {

namespace {
thread_local Current t_current;
}

scope::scope(std::optional<std::string> turn_id, std::optional<nlohmann::ordered_json> cfg)
    : previous_(std::move(t_current)) {
  t_current = Current{std::move(turn_id), std::move(cfg)};
}

scope::~scope() { t_current = std::move(previous_); }

Current current() { return t_current; }

}  // namespace kavio::graph::trace
