// First-threads repair: retires the guesses of the first-impression
// shortcut that once seeded cases at setup (an owner obligation and an ask
// case per chat that looked unanswered, a prepare case per near calendar
// entry) while keeping every captured source. The seeding itself has no
// caller; only this repair runs, as the messages job's `first_threads`
// stage. It reads no message bodies and is idempotent.
//
// A seeded case is kept while anything of the owner's rests on it (an
// owner-confirmed or corrected source, an action, gap or follow-up, a thread
// instruction or preference, an owner home or module birth, an answered
// question, or other work on the same source); every other one is
// cancelled and its open questions withdrawn, and an obligation node the
// seeding created is rejected with a mark of its previous status.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::first_threads {

inline constexpr const char* ORIGIN = "first_threads";
inline constexpr const char* WINDOW_KEY = "first_threads.seed_window";
inline constexpr const char* REASON = "first_read_shortcut_retired";
inline constexpr const char* EVIDENCE_MARK = "origin:first_threads";
inline constexpr const char* WITHDRAWAL_KEY = "_first_read_withdrawal";

// Withdraws one open owner question (the inbox's withdraw, handed in from
// above); true when it was open.
using WithdrawQuestion =
    std::function<bool(store::Db& con, const util::Clock& clock, std::int64_t question_id, const std::string& reason)>;

// {retire: [{case_id, node_id, reject_node}], protected: [case ids]}; reads only.
nlohmann::ordered_json withdrawal_plan(store::Db& con);

// Deletes the seed window and commits: an old setup window creates no work.
void seed_if_window(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

// {withdrawn, protected}.
nlohmann::ordered_json withdraw_unsupported(store::Db& con, const nlohmann::ordered_json& cfg,
                                            const util::Clock& clock, const WithdrawQuestion& withdraw = {});

}  // namespace kavio::first_threads
