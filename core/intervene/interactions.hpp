// The conversational hand-off of a delivered recommendation: one
// interaction_continuity row per recommendation offered above level 0,
// registered before any channel is tried, with how far its delivery got.
// The chat reads and settles these rows (chat/verify/continuity.hpp).
//
// Contract: each call commits on the caller's connection.
// register_for_delivery never raises for a database failure: the
// recommendation stays deliverable and only the hand-off is lost.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::intervene::interactions {

inline constexpr std::array<const char*, 8> DELIVERY_STATES = {
    "queued", "spoken", "deferred", "notified", "listening", "registered", "unavailable", "attention_requested"};

// SHA-256 hex over the source permissions, modules and module-source bindings.
std::string signature(store::Db& con);
// The interaction id (the existing one when registered before), or none when
// the recommendation does not exist or its level is 0 or less.
// util::ValueError "A recommendation reference is required" for a non-integer.
std::optional<std::int64_t> register_interaction(store::Db& con, const nlohmann::ordered_json& cfg,
                                                 const util::Clock& clock,
                                                 const nlohmann::ordered_json& recommendation_id);
std::optional<std::int64_t> register_for_delivery(store::Db& con, const nlohmann::ordered_json& cfg,
                                                  const util::Clock& clock,
                                                  const nlohmann::ordered_json& recommendation_id);
// A settled interaction is left as it is; util::ValueError "Unknown delivery state".
void delivered(store::Db& con, const util::Clock& clock, const std::optional<std::int64_t>& interaction_id,
               const std::string& state);
// Voice out's mark of how far speech got (attention_requested, listening,
// spoken, deferred, unavailable), for the interaction the gate handed it as
// decimal text. The voice room calls it through its seam; a text that names
// no interaction, an unknown state or a storage failure marks nothing and
// raises nothing, since the notice stands whatever this does.
void mark_voice(store::Db& con, const util::Clock& clock, const std::string& interaction_id, const std::string& state);

}  // namespace kavio::intervene::interactions
