// What the owner can add to a thread of each module, and which figure the
// thread's lens draws: data for the add controls, never policy. Built-in
// module ids have a chassis spec, other ids the generic one; the persona
// pack's optional threadspace.yaml may override any id, entry by entry.
//
// Contract: nothing here fails outward or writes. Every spec returned is a
// fresh copy. pack_dir remembers a loaded pack's folder per persona name for
// the life of the process (safe from several threads); a failed load is
// tried again on the next call.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <filesystem>
#include <optional>
#include <string>

namespace kavio::store { class Db; }

namespace kavio::threads::threadspace {

inline constexpr std::array<const char*, 8> KINDS = {"file", "note",   "link",      "person",
                                                     "date", "amount", "reference", "place"};
inline constexpr std::array<const char*, 3> FIGURES = {"ledger", "timeline", "people"};
inline constexpr std::size_t MAX_LABEL = 80;
inline constexpr std::size_t MAX_PROMPT = 120;
inline constexpr std::size_t MAX_ADDS = 16;

bool is_kind(const std::string& kind);

// module_id: a text, or any other JSON value (the generic spec).
nlohmann::ordered_json spec(const nlohmann::ordered_json& module_id,
                            const std::optional<std::filesystem::path>& pack_folder);
std::optional<std::filesystem::path> pack_dir(const nlohmann::ordered_json& cfg);
// {"module", "label", "lens", "adds"} for the thread's primary module.
nlohmann::ordered_json for_thread(store::Db& con, const nlohmann::ordered_json& cfg,
                                  const nlohmann::ordered_json& module_id);

}  // namespace kavio::threads::threadspace
