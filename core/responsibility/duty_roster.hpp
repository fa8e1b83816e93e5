// The duty roster: the recurring duties the owner picked from a fixed menu
// plus the system's own, each run as a work item of the work scheme when it
// falls due or when its inputs change. A duty writes a local report, calls
// no model and adds no way of writing to the outside world.
//
// Contract: every call takes a connection owned by the caller, with no
// transaction open; the work scheme's claim, guarded finish and the
// assignment's revision keep two processes from publishing for one duty.
// Settings refusals are util::ValueError with the owner's text; nothing is
// written then. The seams below are installed once per process, before any
// round runs.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::duty_roster {

inline constexpr const char* CADENCE_REFUSAL = "Choose frequent, hourly, daily or weekly";
inline constexpr const char* BLOCKED_SUMMARY = "The selected source is unavailable. The duty will check again next round.";
inline constexpr int SCAN_LIMIT = 500;

struct Template {
  const char* id;
  const char* title;
  const char* executor;   // "code", "existing", "goal"; nullptr: cannot be added yet
  const char* scope;      // "folder", "goal", "none"
  bool internal;
  const char* description;
};

const std::vector<Template>& CATALOG();
const Template* find_template(const std::string& id);
const std::vector<std::string>& CADENCES();
// (template, cadence) of the duties the system adds once.
const std::vector<std::pair<std::string, std::string>>& DEFAULTS();

// `frequent` +5 minutes, `hourly` +1 hour (elapsed time), `daily` 09:00 local
// on the next local day, `weekly` 09:00 local seven local days after today,
// always counted from now (missed rounds are never replayed). Any other
// cadence raises util::ValueError(CADENCE_REFUSAL). Stored time text (UTC).
std::string next_due(const std::string& cadence, util::Instant now, const std::string& zone);

// The folder a folder duty may look after, resolved once; ValueError with
// the owner's text when the rules refuse it.
struct Folder {
  std::string path;
  unsigned long long device = 0, inode = 0;
};
Folder resolve_folder(const nlohmann::ordered_json& text);
std::string folder_path(const nlohmann::ordered_json& text);

// Scans the folder's own entries through one descriptor opened without
// following links and checked to be the resolved folder: names, sizes and
// times only, at most SCAN_LIMIT. The previous result (or null) gives the
// changes.
nlohmann::ordered_json folder_scan(const nlohmann::ordered_json& path, const nlohmann::ordered_json& previous);

// The engagement standing duties the `existing` templates hand over to.
struct StandingDuties {
  std::function<bool(store::Db&, const nlohmann::ordered_json& cfg, const std::string& duty)> enabled;
  std::function<void(store::Db&, const std::string& duty, bool on)> set;
};
void set_standing_duties(StandingDuties duties);

void configure(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
               const nlohmann::ordered_json& settings);
nlohmann::ordered_json snapshot(store::Db& con, const nlohmann::ordered_json& cfg);
void ensure_defaults(store::Db& con, const util::Clock& clock);
void enqueue_due(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);
// A step record, or none when nothing could be claimed.
std::optional<nlohmann::ordered_json> run_one(store::Db& con, const nlohmann::ordered_json& cfg,
                                              const util::Clock& clock);
// ValueError "A duty round must contain 1 to 12 steps" outside 1..12.
nlohmann::ordered_json run_cycle(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                 int max_steps = 12);

// The heartbeat check and the unsubscribe duty, run by run_one.
nlohmann::ordered_json connector_check(store::Db& con, const util::Clock& clock);
nlohmann::ordered_json unsubscribe(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock);

}  // namespace kavio::duty_roster
