// The Mac readers' frame: the owner's switch, the three collect grants, one
// run of the readers (Messages, Calendar, Contacts, in that order, each only
// with its grant), the stored last result, the accounts row's summary and
// the `mac-readers` job's outcome. The readers only ever copy the Mac's
// stores; a reader that fails is rolled back, printed and recorded, and the
// next still runs; a store that is not on this Mac is nothing to read.
// Works on the caller's connection; commits.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "store/db.hpp"
#include "util/clock.hpp"

namespace kavio::connectors::mac {

inline constexpr const char* ENABLED_KEY = "mac.readers.enabled";
inline constexpr const char* LAST_KEY = "mac.readers.last";

bool enabled(store::Db& con);
// Switching off also forgets the last result.
void set_enabled(store::Db& con, bool on);
// The collect grant of the three sources (never proactive).
void grant(store::Db& con);
// Collection off for the three sources; the Messages heartbeat row (and,
// with a spool root, its .heartbeat file) removed. Cursors stay.
void revoke(store::Db& con, const std::optional<std::filesystem::path>& spool_root = std::nullopt);

// {reader: {ok, count[, error]}} for the readers that ran, in reader order;
// stored with ran_at under mac.readers.last. With `ingest` the new Messages
// records are inserted at once through the spool's record gate.
nlohmann::ordered_json run(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                           const std::optional<std::filesystem::path>& home = std::nullopt, bool ingest = false);

// The stored result; none when missing or unreadable.
std::optional<nlohmann::ordered_json> last_result(store::Db& con);
long long message_count(store::Db& con);
// None when no run is stored; else {brings: [shown names], detail: text or null}.
std::optional<nlohmann::ordered_json> summary(store::Db& con);

// The job's outcome: "off", "waiting for Full Disk Access", "nothing
// granted", or "<reader> ok|failed" per reader that ran, joined by ", ".
std::string scheduled(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                      const std::optional<std::filesystem::path>& home = std::nullopt);

}  // namespace kavio::connectors::mac
