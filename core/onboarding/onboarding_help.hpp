// The first-help intention: the window's last onboarding step. The owner
// writes one real thing they want help with and picks its area; it becomes
// an owner instruction on a thread of its own, and the snapshot shows
// honestly how far the assistant got with it. The work state is computed on
// every read; nothing but the pointer under KEY is kept here.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"

namespace kavio::store {
class Db;
}

namespace kavio::onboarding::onboarding_help {

inline constexpr const char* KEY = "onboarding.first_help_v2";
inline constexpr const char* PREFIX = "onboarding-help:";

inline constexpr const char* NOT_JSON = "Write an intention to save";
inline constexpr const char* BAD_SHAPE = "Write one intention and choose its area";
inline constexpr const char* BAD_IDENTITY = "This intention needs a request identity";
inline constexpr const char* BAD_MODULE = "Choose an available area";
inline constexpr const char* CHANGED = "The intention changed; save it with a new request identity";

inline constexpr const char* DETAIL_NONE = "Start with one thing you want help with.";
inline constexpr const char* DETAIL_WAITING = "Your intention is saved and waiting for consideration.";
inline constexpr const char* DETAIL_CONSIDERING = "Kavio is considering this intention. No finished result is ready yet.";
inline constexpr const char* DETAIL_REVIEW = "Kavio has something for you to review in this thread.";
inline constexpr const char* DETAIL_BLOCKED = "No useful result is ready for this intention yet.";
inline constexpr const char* DETAIL_ALLOWANCE =
    "The daily AI allowance is used up. Your intention is saved; no result has been produced.";
inline constexpr const char* DETAIL_READY = "A prepared result is ready for you to inspect.";

// Saves the intention and returns the snapshot. util::ValueError with one of
// the messages above (or the instruction's own) before anything is written.
nlohmann::ordered_json save(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                            const nlohmann::ordered_json& payload);

// {modules, instruction, result, can_finish, work {state, detail, reset_at}}.
nlohmann::ordered_json snapshot(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::onboarding::onboarding_help
