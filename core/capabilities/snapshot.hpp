// The stored capability snapshot (sys_kv `capabilities.snapshot`, readable
// JSON text) that every surface reads, the owner phrase of a row, the
// deterministic capability answers and the chat capability block. Only the
// refresh points collect; chat and the direct answers only ever read.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "capabilities/registry.hpp"
#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::capabilities {

inline constexpr const char* SNAPSHOT_KEY = "capabilities.snapshot";
// The health check's rows of the same collection, details included; kept
// beside the snapshot because their details name paths and errors, which
// never enter a capability text.
inline constexpr const char* CHECKS_KEY = "capabilities.checks";
inline constexpr int SNAPSHOT_MAX_AGE_MINUTES = 15;
inline constexpr int SNAPSHOT_STALE_AFTER_MINUTES = 30;

// Collects, stores (insert or replace, committed) and returns the snapshot.
nlohmann::ordered_json refresh_snapshot(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                        const Probes& probes = {});
// The one health count every surface shows (doctor, capabilities, the
// strip, Set up). The snapshot stores `attention`: one entry per thing that
// needs attention, {label, from: "capability"|"check"}: every problem row,
// then every failing check, so each surface's count is its cross lines; and
// `attention_count`, its length.
nlohmann::ordered_json attention_of(const nlohmann::ordered_json& rows, const nlohmann::ordered_json& checks);
// The stored check rows of the last collection, [] when none.
nlohmann::ordered_json load_checks(store::Db& con);
// The checks as a surface lists them, then every problem row as one more
// failing check ({name: label, ok: false, detail: phrase}).
nlohmann::ordered_json checks_with_rows(const nlohmann::ordered_json& snapshot, const nlohmann::ordered_json& checks);
// groups, state_counts, problem_count and states of any snapshot mapping.
nlohmann::ordered_json snapshot_view(const nlohmann::ordered_json& snapshot);
// The stored mapping; none when absent, empty or not a JSON object.
std::optional<nlohmann::ordered_json> load_snapshot(store::Db& con);
// The stored text exactly as written.
std::optional<std::string> load_snapshot_text(store::Db& con);
// How long the window's reads answer a stored snapshot before collecting
// afresh; the owner's recheck and `kavio-core capabilities` always collect.
inline constexpr int ROUTE_FRESH_SECONDS = 300;
// The stored text when it was computed at most max_age_seconds ago (its
// computed_at read from the text's head, without parsing the rows); else a
// fresh collection's stored text.
std::string stored_or_refreshed_text(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                     int max_age_seconds, const Probes& probes = {});
bool _is_fresh(const std::optional<nlohmann::ordered_json>& snapshot, const util::Clock& clock,
               int max_age_minutes = SNAPSHOT_MAX_AGE_MINUTES);
nlohmann::ordered_json refresh_if_stale(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                        int max_age_minutes = SNAPSHOT_MAX_AGE_MINUTES, const Probes& probes = {});
bool snapshot_is_stale(const nlohmann::ordered_json& snapshot, const util::Clock& clock);
std::string _phrase(const nlohmann::ordered_json& row);
// Answer text, or none to let the chat ask the model.
std::optional<std::string> answer_direct(store::Db& con, const util::Clock& clock, const std::string& question);

// The chat capability block (first person, counts removed).
std::string chat_block(store::Db& con, const util::Clock& clock);
std::string _coverage_only(const std::string& phrase);
std::string _counts_free(const nlohmann::ordered_json& row);
std::string _write_actions_line(store::Db& con);

}  // namespace kavio::capabilities
