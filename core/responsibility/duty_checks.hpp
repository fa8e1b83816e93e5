// The duty checks: the bodies of the roster's check duties. Each reads at
// most LIMIT rows per table of data already held, calls no model, writes a
// local report (a receipt) and never changes what it read. Each check has a
// source version, an exact digest of its bounded inputs, by which the roster
// runs it early when the inputs change.
//
// Contract: every call runs on the caller's connection and thread; checks
// raise only on storage errors. Unreadable instants become `missing`
// entries or "Date unresolved", never an exception.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace kavio::store { class Db; }

namespace kavio::duty_checks {

inline constexpr int LIMIT = 100;

using Check = std::function<nlohmann::ordered_json(store::Db& con, const nlohmann::ordered_json& cfg,
                                                   const util::Clock& clock, const nlohmann::ordered_json* previous)>;
using Version = std::function<std::string(store::Db& con, const util::Clock& clock, const nlohmann::ordered_json& cfg)>;

// Template -> check, for the check templates this build runs.
const std::map<std::string, Check>& HANDLERS();
bool is_check(const std::string& template_id);

// Seams to rooms above this one. Deadline crossings (the obligation
// ledger's) are recorded before the commitments are read: the number
// queued. Unset: none are recorded and the count is 0.
using Crossings = std::function<long long(store::Db& con, const util::Clock& clock)>;
void set_deadline_crossings(Crossings fn);

// What the source versions of one round share: the calendar window of
// `_events`, read once for the day, the next event and the meeting briefs
// (the round writes no events between them).
struct RoundReads {
  std::optional<std::vector<nlohmann::ordered_json>> events;
  std::optional<std::string> events_digest;
};

// The digest of the template's inputs (weekly's rows for any other
// template). With `reads`, inputs already read this round are taken from it.
std::string source_version(store::Db& con, const std::string& template_id, const util::Clock& clock,
                           const nlohmann::ordered_json& cfg = nlohmann::ordered_json::object(),
                           RoundReads* reads = nullptr);

// Receipts of the five checks built here and of the social-attention duty.
nlohmann::ordered_json commitments(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                   const nlohmann::ordered_json* previous = nullptr);
nlohmann::ordered_json day_readiness(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                     const nlohmann::ordered_json* previous = nullptr);
nlohmann::ordered_json next_event(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                  const nlohmann::ordered_json* previous = nullptr);
nlohmann::ordered_json waiting(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                               const nlohmann::ordered_json* previous = nullptr);
nlohmann::ordered_json weekly(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                              const nlohmann::ordered_json* previous = nullptr);
nlohmann::ordered_json social_attention(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock,
                                        const nlohmann::ordered_json* previous = nullptr);

// ---- shared helpers ----
// Places a case a code duty opened, without a model call: the module home a
// model or the owner already gave the matter, else the first of `preferred`
// that reads the matter's sources, else the first module that does; a
// matter no module reads stays without one. Commits.
void _place_by_code(store::Db& con, const util::Clock& clock, std::int64_t case_id, std::int64_t node_id,
                    std::int64_t revision, const std::vector<std::string>& preferred,
                    const std::vector<std::string>& evidence);
// An ISO 8601 instant with an offset ("Z" reads as +00:00); none without.
std::optional<util::Instant> _stamp(const nlohmann::ordered_json& text);
// "Tue 08 Jul 14:05" in the configured zone; "Date unresolved" for none.
std::string _when(const nlohmann::ordered_json& text, const nlohmann::ordered_json& cfg);
// A calendar entry of the window, as plain fields.
struct CalendarEntry {
  std::int64_t id = 0;
  std::string start;                        // the stored start text
  std::optional<std::string> end;
  std::string title, location;
  bool all_day = false;
  nlohmann::ordered_json claim, subject;    // null while unjudged
  std::optional<std::string> record_id;     // the payload's `source_record_id`, when text
  std::string calendar;                     // the payload's `calendar`, when text
};
// The calendar entries that have not ended and start within the next
// `hours`, by start (the newer of one start first): at most `limit` rows,
// each the newest copy of its source record; cancelled and deleted entries
// and repeats of an entry already read are left out.
std::vector<CalendarEntry> _calendar_entries(store::Db& con, const util::Clock& clock, int hours = 48,
                                             int limit = LIMIT);
// The same entries as objects: id, start, end, title, location, all_day,
// claim, subject.
std::vector<nlohmann::ordered_json> _events(store::Db& con, const util::Clock& clock, int hours = 48,
                                            int limit = LIMIT);
// Whether an event takes the owner's time (timed, and not `notice` or `do`).
bool takes_time(const nlohmann::ordered_json& event);
nlohmann::ordered_json _receipt(const std::string& title, const nlohmann::ordered_json& facts,
                                const nlohmann::ordered_json& findings, const std::vector<std::string>& lines,
                                const nlohmann::ordered_json* previous,
                                const nlohmann::ordered_json& missing = nlohmann::ordered_json::array(),
                                const nlohmann::ordered_json& extra = nlohmann::ordered_json::object());
// SHA-256 hex of the value's sorted-key text.
std::string digest(const nlohmann::ordered_json& value);

}  // namespace kavio::duty_checks
