// The phone's read-only workspace and the periodic snapshot: modules with
// their open threads, bounded in bytes before sealing, and a generation (a
// digest over what the pages are made of) so a later page is never stitched
// onto a view that has changed since.
//
// Threads come from the thread index (open threads; a module's first 4 in
// the snapshot, pages of 4 from an offset); the generation holds the index
// stamp and reads the tables that exist.
// Pure reads on the given connection, apart from the page's savepoint.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::companion::workspace {

inline constexpr std::size_t MAX_WORKSPACE_BYTES = 256000;
inline constexpr int PAGE_SIZE = 4;
inline constexpr std::int64_t MAX_OFFSET = 10000;
// The snapshot's own bound: below the envelope's 512,000 bytes with room
// for the row's other fields.
inline constexpr std::size_t MAX_SNAPSHOT_BYTES = 500000;
inline constexpr std::size_t MAX_TURNS = 40;

inline constexpr const char* CHOOSE_MODULE = "Choose an enabled module";
inline constexpr const char* INVALID_OFFSET = "Invalid workspace offset";
inline constexpr const char* REFRESH_FIRST = "Refresh the workspace before loading more";
inline constexpr const char* WORKSPACE_CHANGED = "Workspace changed; refresh before loading more";

// A refused page; `changed` when the workspace moved past base_generation.
class PageRefused : public util::ValueError {
 public:
  PageRefused(const std::string& msg, bool changed) : util::ValueError(msg), changed_(changed) {}
  bool changed() const { return changed_; }

 private:
  bool changed_;
};

// Text cut to at most n UTF-8 bytes without splitting a character.
std::string cut_bytes(const std::string& text, std::size_t n);

// The 64-hex digest over the workspace's metadata rows (never bodies).
std::string generation(store::Db& con);

// {"modules", "unassigned_count", "permissions_shared", "generation"},
// fitted to MAX_WORKSPACE_BYTES.
nlohmann::ordered_json snapshot(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& cfg);

// Removes thread parts, last module and last thread first, until the
// workspace's compact JSON fits `bound` bytes (or nothing is left to drop).
void size_fit(nlohmann::ordered_json& workspace, std::size_t bound = MAX_WORKSPACE_BYTES);

// One page of a module's threads; PageRefused for bad arguments or a
// changed workspace.
nlohmann::ordered_json page(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                            const nlohmann::ordered_json& module_id, const nlohmann::ordered_json& offset,
                            const nlohmann::ordered_json& base_generation, const std::string& request_id);

// The phone's snapshot object {day, turns, workspace, generated_at,
// valid_until, sensing}, bounded below MAX_SNAPSHOT_BYTES: the oldest turns
// go first, then the workspace's size fit tightens.
nlohmann::ordered_json build_snapshot(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& cfg,
                                      const nlohmann::ordered_json& day, nlohmann::ordered_json turns);

// The sensing instructions for the phone.
nlohmann::ordered_json sensing(store::Db& con, const util::Clock& clock);

}  // namespace kavio::companion::workspace
