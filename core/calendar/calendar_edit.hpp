// calendar_edit: the window's small form over one calendar entry (title,
// local start and end, location). `metadata` fills it and says whether the
// entry can be written; `submit` checks what the owner typed and turns the
// edit into exactly one typed calendar action through the proposal seam,
// which persists the action before anything runs. One request id makes one
// action: a second submit with it answers the first one's receipt.
//
// Contract: the caller's connection, on its thread. `submit` opens its own
// BEGIN IMMEDIATE (no transaction may be open) and rolls it back on any
// failure. The action room's proposal and probes and the plan mirror's edit
// reach this room through `Seams` (they live above it); every member must
// be set.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "util/clock.hpp"
#include "util/errors.hpp"

namespace kavio::store { class Db; }

namespace kavio::calendar::calendar_edit {

using Json = nlohmann::ordered_json;

// An owner-visible refusal; nothing was proposed.
class CalendarEditError : public util::ValueError {
 public:
  using util::ValueError::ValueError;
};

inline constexpr const char* GOOGLE_UID_SUFFIX = "@google.com";
inline constexpr const char* HIGH_WATER_KEY = "calendar.event_id_high_water";
inline constexpr const char* REASON_CODE = "owner_calendar_editor";

struct Seams {
  // Whether a create, update or cancel could land now (no network).
  std::function<bool(const Json& cfg)> writable;
  // Whether a Google calendar name resolves without a network call.
  std::function<bool(store::Db&, const Json& cfg, const std::string& name)> resolvable_name;
  // Proposes the action (reason codes, title, body, source refs and the
  // owner-as-proposer options applied by the caller); the outbox id. Commits
  // the open transaction with the row.
  std::function<std::int64_t(store::Db&, const Json& cfg, const util::Clock&, const std::string& action_type,
                             const Json& params, const std::vector<std::string>& source_refs)>
      propose;
  // Applies the owner's executed edit of a plan entry to the plan map: the
  // new (title, start, end) as UTC text, or none for a deletion.
  std::function<void(store::Db&, const Json& cfg, const util::Clock&, const std::string& event_id,
                     const std::optional<std::tuple<std::string, std::string, std::string>>& content)>
      apply_owner_edit;
};

// actions.calendar.default_calendar, else (CalDAV) the first of
// calendars.include and calendars.custody_calendar that is no ICS feed; else empty.
std::string default_write_calendar(const Json& cfg);

// `YYYY-MM-DDTHH:MM` as a wall time in the zone; CalendarEditError otherwise.
util::Instant parse_local_form_time(const Json& value, const std::string& zone);
// SHA-256 hex of the canonical JSON of the body without `request_id`.
std::string request_fingerprint(const Json& body);

Json metadata(store::Db& con, const Json& cfg, const util::Clock& clock, const std::optional<std::string>& event_ref,
              const Seams& seams);
Json submit(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& body, const Seams& seams);
// The receipt of an outbox row.
Json receipt(store::Db& con, std::int64_t action_id);

}  // namespace kavio::calendar::calendar_edit
