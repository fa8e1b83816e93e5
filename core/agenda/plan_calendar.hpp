// The plan calendar pass: one Google calendar carries the day plan, and
// plan_calendar_events maps its events to agenda blocks. Each pass first
// reads the calendar back (an entry the owner moved, renamed, deleted or
// added becomes his and is held in the agenda) and only then writes the
// differences through auto-approved outbox actions. A pass whose read-back
// failed writes nothing. Passes are serialised across processes by an
// exclusive flock on plan-calendar.lock beside the database. Every applied
// edit, heal, adoption and write commits on its own, so a pass cut short
// leaves the map true to the calendar.
#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::agenda::plan_mirror {

using Json = nlohmann::ordered_json;

inline constexpr const char* STATE_KEY = "plan_mirror.state";
inline constexpr const char* LOGGED_KEY = "plan_mirror.logged";
inline constexpr const char* BACKOFF_KEY = "plan_mirror.backoff_until";
inline constexpr const char* PUBLISHED_KEY = "plan_mirror.published_days";
inline constexpr const char* HEARTBEAT = "plan_calendar";
// The heartbeat's note while writes fail or wait out their back-off.
inline constexpr const char* WRITE_FAILED_PREFIX = "The last write to the plan calendar failed: ";
inline const std::string BACKOFF_SKIP = "backing off after a failed write until ";
inline constexpr const char* LOCK_FILE = "plan-calendar.lock";
inline constexpr const char* TENTATIVE = "Tentative. My guess for this time.";
inline constexpr const char* REASON_CODE = "plan_mirror";
inline constexpr const char* READ_FAILED_PREFIX = "Could not read the plan calendar back, so nothing was written: ";

// (title, start, end) with both times as UTC text.
using Content = std::tuple<std::string, std::string, std::string>;
// A Google event's content; none for a cancelled, all-day or unreadable one.
std::optional<Content> event_content(const Json& item);

// The provider reads the pass needs; empty members use the native server.
struct Reads {
  // (account, calendar id, time min, time max) -> {items, complete, scope_refused}.
  std::function<Json(const std::string&, const std::string&, const std::string&, const std::string&)> list;
  // (account, calendar id, event id) -> the event, or null when gone.
  std::function<Json(const std::string&, const std::string&, const std::string&)> get;
};

struct PassResult {
  std::string state;
  int edits = 0;
  int writes = 0;
};

struct RunOptions {
  Reads reads;
  std::string lock_dir;                       // empty: the database's folder
  std::chrono::milliseconds lock_wait{60000};
};

PassResult run(store::Db& con, const Json& cfg, const util::Clock& clock, const RunOptions& options = {});
std::vector<std::string> window_dates(const Json& cfg, const util::Clock& clock);

struct ReadBack {
  int seen = 0;
  int edits = 0;
};
// Raises when the calendar cannot be read (a refused scope included).
ReadBack read_back(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& account,
                   const std::string& calendar_id, const std::vector<std::string>& dates, const Reads& reads = {});
// remote: the content, or none for a deletion.
bool apply_owner_edit(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& event_id,
                      const std::optional<Content>& remote);
Json status(store::Db& con);
std::vector<std::string> pending_replans(store::Db& con);
int mark_replanned(store::Db& con, const util::Clock& clock, const std::string& local_date, bool commit = true);

// The write half.
struct WriteResult {
  int writes = 0;
  int deferred = 0;
  std::string failure;
  std::string skipped;
};
WriteResult write_pass(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& calendar_id,
                       const std::vector<std::string>& dates);
void publish_day(store::Db& con, const util::Clock& clock, std::int64_t agenda_id);
int unwritten(store::Db& con, const Json& cfg, const util::Clock& clock, std::int64_t agenda_id);
int left_behind(store::Db& con, const util::Clock& clock, const std::string& calendar_id);

// Whether a block's cited evidence is still permitted; the chat room's
// evidence gate is installed above this room. Unset: every block is.
using BlockAllowed = std::function<bool(store::Db&, const Json& block)>;
void set_block_allowed(BlockAllowed fn);

// Pairing desired entries with map rows (exposed for tests).
struct Desired {
  std::int64_t block_id = 0;
  std::string calendar_event_id;
  Content content;
};
struct MapRow {
  std::int64_t id = 0;
  std::string event_id;
  Content content;
};
struct Pairing {
  std::vector<std::pair<std::size_t, std::size_t>> pairs;   // (desired index, row index)
  std::vector<std::size_t> creates;                          // desired indexes
  std::vector<std::size_t> deletes;                          // row indexes
};
Pairing _pair(const std::vector<Desired>& desired, const std::vector<MapRow>& rows);

// `calendar plan-calendar [<calendar>]`.
int plan_calendar_command(store::Db& con, const Json& cfg, const util::Clock& clock,
                          const std::optional<std::string>& argument,
                          const std::function<void(const std::string&)>& store_setting, std::ostream& out,
                          std::ostream& err);

}  // namespace kavio::agenda::plan_mirror
