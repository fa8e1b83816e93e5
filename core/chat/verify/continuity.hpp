// continuity: one record per recommendation offered to the owner, so that he
// can answer it later in chat. It keeps how far delivery got and whether the
// conversation it opened is still open; settling one is an acknowledgement
// only, never a confirmation, an action or proof the task is done. A record
// made under other source or module permissions is withheld until they
// return. conversation_bridges: the authored lines the window shows while a
// reply is composed; no model chooses them.
//
// Contract: every call works on the caller's connection and commits at once.
// register_for_delivery never raises for a database failure, so a delivery
// never waits on the handoff.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "intervene/interactions.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::chat::continuity {

using Json = nlohmann::ordered_json;

inline constexpr const char* NOTE = "Historical notification, not proof of current facts or permission to act.";
inline constexpr const char* UNAVAILABLE_REPLY = "This earlier message is unavailable. Refresh before replying.";

// Registration and delivery states live with the gate that delivers.
using intervene::interactions::DELIVERY_STATES;
using intervene::interactions::delivered;
using intervene::interactions::register_for_delivery;
using intervene::interactions::register_interaction;
using intervene::interactions::signature;
std::optional<Json> phone_delivery(store::Db& con, std::int64_t recommendation_id);
// {items, withheld, open_count, has_more, next_offset}; util::ValueError for bad arguments.
Json snapshot(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& limit = 8,
              const Json& interaction_id = Json(), const Json& offset = 0);
Json resolve(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& interaction_id, const Json& state,
             const Json& owner_quote, const Json& request_key);

}  // namespace kavio::chat::continuity

namespace kavio::chat::conversation_bridges {

using Json = nlohmann::ordered_json;

struct Family {
  std::string name, purpose;
  std::array<std::string, 4> endings;
};
const std::vector<std::string>& OPENINGS();
const std::vector<Family>& FAMILIES();
const std::vector<std::string>& DIALOGUE();
// {id, family, text} of a valid family line identifier, else none.
std::optional<Json> line(const Json& identifier);
Json catalog();
// No model chooses a bridge: always none.
std::optional<Json> select(store::Db& con, const Json& cfg, const Json& message, const Json& identifiers);

}  // namespace kavio::chat::conversation_bridges
