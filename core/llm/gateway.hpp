// The model gateway: the only place where text leaves the core for a
// language model. Every call runs one path, whatever the provider: the
// effective seat (consent first), the refusal checks, the routing notice,
// scrub and leak check of both texts, then the provider call inside a usage
// receipt and an activity marker, with one llm_calls row on success and on
// failure (a call the owner stopped is logged as stopped). The reply stays
// ALIASED; rehydration belongs to delivery.
//
// The gateway keeps no state and takes no lock; it runs on the caller's
// thread and connection. With no transaction open, logging commits the row
// (and the gateway's own writes) at once. A transaction the caller holds
// across a call is left open: the row is written inside it and rolled back
// with it, and the caller's other writes wait as long, so callers should not
// hold one across a call.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::llm::gateway {

using Complete = std::function<std::string(const std::string& system, const std::string& user,
                                           const nlohmann::ordered_json& cfg)>;

struct Transport {
  std::string name;
  Complete complete;
};

// The provider registry; nullptr for an unknown name.
const Transport* transport(std::string_view name);

// Replaces a transport's own complete for one call (narration streams).
using TransportHook = std::function<std::string(const Transport& transport, const std::string& system,
                                                const std::string& user, const nlohmann::ordered_json& cfg)>;

std::string ask(store::Db& con, std::string_view system, std::string_view user, const nlohmann::ordered_json& cfg,
                std::string_view purpose = "cloud", const util::Clock* clock = nullptr);

std::string _ask(store::Db& con, std::string_view system, std::string_view user, const nlohmann::ordered_json& cfg,
                 std::string_view purpose, const util::Clock* clock, const TransportHook* hook);

// The provider call with its receipt, marker and log row; texts already scrubbed.
std::string _complete(store::Db& con, const std::string& system, const std::string& user,
                      const nlohmann::ordered_json& cfg, const std::string& purpose, const util::Clock* clock,
                      const TransportHook* hook);

// The routing paragraph appended in a remote mode.
std::string routing_notice(const std::string& route);

}  // namespace kavio::llm::gateway
