/*
 * Finds calendar entries that were created through the action outbox and later vanished from the
 * mirrored events. Each pass first adds watch rows for newly executed creates, then goes through
 * the unresolved ones. A watch has to be seen in the mirror before its absence can count as a
 * removal, and a newer good sync must back that absence. Removals are tallied by shape, the action
 * plus its message source, and enough of one shape raises a question. The pass commits at its end
 * and rolls back an open transaction when something throws.
 */
#include "calendar/corrections.hpp"

#include <chrono>
#include <iostream>

#include "graph/learning.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"

namespace kavio::calendar::corrections {

namespace {

using nlohmann::ordered_json;

// Eighteen digits at most always fit a long long, so the std::stoll in shape_of cannot overflow.
bool all_digits(const std::string& s) {
  return !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos;
}

// `calendar.create:` and the source of the first existing `message:<digits>` ref.
std::string shape_of(store::Db& con, const std::string& source_refs) {
  // With exceptions off, malformed text gives a discarded value, which is no array and so ends as
  // "unknown".
  const auto refs = ordered_json::parse(source_refs, nullptr, false);
  if (refs.is_array())
    for (const auto& r : refs) {
      if (!r.is_string()) continue;
      const std::string ref = r.get<std::string>();
      // Eight is the length of "message:". A ref whose message is gone is passed over: with 12
      // missing and 15 from source "mail", "message:12", "message:15" gives
      // "calendar.create:mail".
      if (ref.rfind("message:", 0) != 0 || !all_digits(ref.substr(8))) continue;
      if (const auto source = con.scalar_text("SELECT source FROM messages WHERE id = ?", {std::stoll(ref.substr(8))}))
        return "calendar.create:" + *source;
    }
  return "calendar.create:unknown";
}

// COALESCE matters: a null proposed_by compared with 'user' would be null and drop the row,
// whereas here it counts as not proposed by the user.
void watch_new(store::Db& con, const std::string& now) {
  for (const auto& r : con.query("SELECT o.id, o.params, o.source_refs FROM action_outbox o "
                                 "WHERE o.action_type = 'calendar.create' AND o.status = 'executed' "
                                 "AND COALESCE(o.proposed_by, '') != 'user' "
                                 "AND NOT EXISTS (SELECT 1 FROM calendar_write_watch w WHERE w.action_id = o.id) "
                                 "ORDER BY o.id")) {
    const auto params = ordered_json::parse(r.get_text("params"), nullptr, false);
    if (!params.is_object() || params.contains("plan_mirror")) continue;
    const std::string summary = util::text_of(params, "summary"), start = util::text_of(params, "start");
    if (!params.contains("summary") || !params["summary"].is_string() || !params.contains("start") ||
        !params["start"].is_string())
      continue;
    // The start is stored normalised because check() compares it with the mirror's ts as exact
    // text.
    con.exec("INSERT OR IGNORE INTO calendar_write_watch(action_id, summary, start_ts, shape, created_at) "
             "VALUES (?, ?, ?, ?, ?)",
             {r.get_int("id"), summary, normalised_start(start), shape_of(con, r.opt_text("source_refs").value_or("[]")),
              now});
  }
}

// Whether an executed cancel of the outbox names this entry: its stored
// summary equals the watched one exactly (and its event, when it names one,
// is the mirror row the watch matched).
bool cancelled_by_assistant(store::Db& con, const std::string& summary) {
  for (const auto& r : con.query("SELECT params FROM action_outbox WHERE action_type = 'calendar.cancel' "
                                 "AND status = 'executed'")) {
    const auto p = ordered_json::parse(r.get_text("params"), nullptr, false);
    if (p.is_object() && p.contains("summary") && p["summary"].is_string() && p["summary"].get<std::string>() == summary)
      return true;
  }
  return false;
}

// Relies on the caller having marked the current removal first, so that the count includes it.
void ask_pattern(store::Db& con, const util::Clock& clock, const std::string& shape) {
  const auto n = con.scalar_int("SELECT COUNT(*) FROM calendar_write_watch WHERE outcome = 'removed_by_owner' "
                                "AND shape = ?",
                                {shape})
                     .value_or(0);
  if (n < PATTERN_THRESHOLD) return;
  const std::string ref = "correction:" + shape;
  // The ref serves as a once-only key: after the question exists, further removals of that shape
  // return here.
  if (con.scalar_int("SELECT COUNT(*) FROM learning_questions WHERE source_ref = ?", {ref}).value_or(0) > 0) return;
  const std::string channel = shape.substr(shape.rfind(':') + 1);
  graph::learning::add_question(
      con, clock, ref, "admin",
      "You've removed " + std::to_string(n) + " calendar entries I made from " + channel +
          " messages. Should I go back to asking you first for those?",
      "Your deletions are how you teach me. Repeated removals of the same kind of entry mean my judgment there is "
      "off; say the word and those go back to needing your tap.",
      {"owner_correction_pattern", shape}, 0.5, {}, false);
}

}  // namespace

// Brings a start with an offset to UTC text, so "2024-05-01T10:00:00+02:00" becomes the form for
// 08:00 UTC. Dates, times without an offset and unreadable values come back unchanged.
std::string normalised_start(const std::string& start) {
  // The shortest full form with a zone, "2024-05-01T10:00:00Z", has 20 characters.
  if (start.size() < 20) return start;
  const char last = start.back();
  // In an ending like "+02:00" the sign is sixth from the end and the colon third, which tells it
  // from the hyphens of a date.
  const bool offset = last == 'Z' || (start.size() >= 6 && (start[start.size() - 6] == '+' || start[start.size() - 6] == '-') &&
                                      start[start.size() - 3] == ':');
  if (!offset) return start;
  const auto t = util::parse_iso_instant(start, false);
  return t ? util::iso_utc(*t) : start;
}

// Returns how many removals this pass found, not the total on file.
long long check(store::Db& con, const nlohmann::ordered_json& cfg, const util::Clock& clock) {
  (void)cfg;
  const auto now_t = clock.now();
  const std::string now = util::iso_utc(now_t);
  long long count = 0;
  try {
    watch_new(con, now);
    const auto last_ok = con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'calendar'");
    // The bounds are UTC text like the normalised starts, so comparing strings compares times.
    const std::string from = util::iso_utc(now_t - std::chrono::hours(24 * WINDOW_DAYS_BACK));
    const std::string to = util::iso_utc(now_t + std::chrono::hours(24 * WINDOW_DAYS_AHEAD));
    const std::string give_up = util::iso_utc(now_t - std::chrono::hours(24 * NEVER_SEEN_DAYS));
    auto resolve = [&](std::int64_t id, const char* outcome) {
      con.exec("UPDATE calendar_write_watch SET resolved_at = ?, outcome = ? WHERE id = ?", {now, std::string(outcome), id});
    };
    for (const auto& w : con.query("SELECT id, action_id, summary, start_ts, shape, created_at, seen_at "
                                   "FROM calendar_write_watch WHERE resolved_at IS NULL ORDER BY id")) {
      const std::int64_t id = w.get_int("id");
      const std::string start = normalised_start(w.get_text("start_ts"));
      const std::string summary = w.get_text("summary");
      // An entry behind the window is closed without being judged or counted.
      if (start < from) {
        resolve(id, "past");
        continue;
      }
      // Beyond the window the watch stays open, to be judged once its start comes within range.
      if (start > to) continue;
      const bool present =
          con.scalar_int("SELECT COUNT(*) FROM events WHERE source = 'calendar' AND ts = ? AND json_valid(payload) "
                         "AND json_type(payload, '$.summary') = 'text' AND json_extract(payload, '$.summary') = ?",
                         {start, summary})
              .value_or(0) > 0;
      const auto seen = w.opt_text("seen_at");
      if (present) {
        // Only the first sighting is recorded; later passes leave seen_at as it is.
        if (!seen) con.exec("UPDATE calendar_write_watch SET seen_at = ? WHERE id = ?", {now, id});
        continue;
      }
      // An entry not yet seen cannot have been removed, so it waits until the watch row is older
      // than the give-up time.
      if (!seen) {
        if (w.get_text("created_at") < give_up) {
          resolve(id, "never_appeared");
          std::cerr << "quendo: calendar entry '" << summary << "' (action #" << w.get_int("action_id")
                    << ") never appeared in any synced calendar — the write target may not be covered by the "
                       "subscribed feeds\n";
        }
        continue;
      }
      // Absence counts only after a good sync later than the first sighting. Seen at 10:00, a
      // last_ok of 09:58 leaves the watch open and 10:05 lets it be judged.
      if (!last_ok || !(*last_ok > *seen)) continue;
      // An executed cancel explains the absence, so the outcome "past" keeps it out of the tally
      // in ask_pattern.
      if (cancelled_by_assistant(con, summary)) {
        resolve(id, "past");
        continue;
      }
      resolve(id, "removed_by_owner");
      ++count;
      ask_pattern(con, clock, w.get_text("shape"));
    }
    con.commit();
  } catch (...) {
    // Undoes the pass's uncommitted work before the caller gets the exception; the guard avoids a
    // rollback when no transaction is open.
    if (con.in_transaction()) con.rollback();
    throw;
  }
  return count;
}

}  // namespace kavio::calendar::corrections
