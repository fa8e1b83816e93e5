/*
 * Gathers what the database knows about the owner's situation into one fenced block of plain text
 * for the chat model. build_context drives everything: it appends sections to a list of lines in a
 * fixed order and joins them at the end, and the helpers above it turn single rows into lines.
 * Most sections are left out when they have no rows, while calendar freshness is stated either
 * way. Times are stored as ISO text and shown in the configured zone. The question influences only
 * the connected context near the end.
 */
#include "chat/talk/context.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include "agenda/store.hpp"
#include "calendar/custody_signal.hpp"
#include "capabilities/doctor.hpp"
#include "capabilities/snapshot.hpp"
#include "chat/tools/read_tools.hpp"
#include "commitments/obligations.hpp"
#include "context/heartbeats.hpp"
#include "features/situation_runtime.hpp"
#include "graph/knowledge.hpp"
#include "graph/utility.hpp"
#include "memory/behavior.hpp"
#include "memory/memory.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "promises/promises.hpp"
#include "scheduler/scheduler.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::chat::context {

using nlohmann::ordered_json;

namespace {

// Indexed by the C encoding of a weekday, in which Sunday is 0, so the order must stay as it is.
const char* const CTX_WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

struct CtxLocal {
  std::string date;   // YYYY-MM-DD
  std::string hm;     // HH:MM
  std::string weekday;
};

// Converts an instant to the wall clock of the zone before splitting it, so the date and weekday
// are the local ones. Seconds are dropped, not rounded: 09:05:59 gives "09:05".
CtxLocal ctx_local(util::Instant t, const std::string& zone) {
  using namespace std::chrono;
  const auto wall = util::to_local(t, zone).wall;
  // floor, unlike a plain duration cast, also gives the right day for times before 1970.
  const auto day = floor<days>(wall);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<seconds>(wall - day)};
  char date[16], hm[8];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  std::snprintf(hm, sizeof hm, "%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()));
  return {date, hm, CTX_WEEKDAYS[weekday{day}.c_encoding()]};
}

// Text passes through unchanged and numbers are printed; any other kind of value, such as null,
// becomes empty text.
std::string ctx_value_text(const store::Value& v) {
  if (std::holds_alternative<std::string>(v)) return std::get<std::string>(v);
  if (std::holds_alternative<std::int64_t>(v)) return std::to_string(std::get<std::int64_t>(v));
  if (std::holds_alternative<double>(v)) return util::float_repr(std::get<double>(v));
  return "";
}

// A stored JSON list of texts; anything unreadable reads as empty.
std::vector<std::string> ctx_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text) return out;
  // With exceptions turned off a broken text parses to a discarded value, which is no array and so
  // ends in the empty list below.
  const auto v = ordered_json::parse(*text, nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    // Strings are taken without their quotes, nulls are dropped and other values keep their JSON
    // form: ["a", null, 3] gives "a" and "3".
    if (e.is_string()) out.push_back(e.get<std::string>());
    else if (!e.is_null()) out.push_back(e.dump());
  }
  return out;
}

std::string ctx_join(const std::vector<std::string>& items, const char* sep) {
  std::string out;
  for (const auto& s : items) {
    // Tests the text built so far, not the position, so empty items at the front add no separator:
    // "", "a" gives "a".
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

std::chrono::year_month_day ctx_local_day(util::Instant t, const std::string& zone) {
  return std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(util::to_local(t, zone).wall)};
}

std::string ctx_date_text(std::chrono::year_month_day ymd) {
  char date[16];
  std::snprintf(date, sizeof date, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return date;
}

std::chrono::year_month_day ctx_plus_days(std::chrono::year_month_day ymd, int n) {
  // Goes through a day count, so month ends roll over: 2025-02-28 plus 1 is 2025-03-01.
  return std::chrono::year_month_day{std::chrono::sys_days(ymd) + std::chrono::days(n)};
}

std::pair<util::Instant, util::Instant> ctx_today(const util::Clock& clock, const std::string& zone) {
  return util::local_day_bounds(ctx_local_day(clock.now(), zone), zone);
}

// Treats the span as half-open: an event from 23:00 to 01:00 belongs to both days, and one that
// ends exactly at the start belongs only to the day before. Without a readable end the event
// counts as the single moment of its start; without a readable start it never matches.
bool ctx_overlaps(const ordered_json& occ, util::Instant start, util::Instant end) {
  const auto s = util::parse_iso_instant(util::text_or_json(occ, "ts"), true);
  if (!s) return false;
  const auto e = util::parse_iso_instant(util::text_or_json(occ, "ts_end"), true);
  if (e) return *s < end && *e > start;
  return *s >= start && *s < end;
}

// Reads the interval from the job table, so the staleness limit follows the schedule. One hour is
// assumed if the job is not listed or has no interval.
int ingest_interval_seconds() {
  for (const auto& j : scheduler::JOBS())
    if (j.name == "ingest" && j.interval_seconds) return *j.interval_seconds;
  return 3600;
}

void ctx_block_lines(std::vector<std::string>& lines, const ordered_json& agenda, const std::string& zone) {
  if (!agenda.contains("blocks") || !agenda["blocks"].is_array()) return;
  for (const auto& b : agenda["blocks"]) {
    // Only planned blocks are told, and free time is left out, so the model does not take a gap
    // for an appointment.
    if (util::text_or_json(b, "status") != "planned" || util::text_or_json(b, "kind") == "free") continue;
    const auto s = util::parse_iso_instant(util::text_or_json(b, "start_at"), true);
    const auto e = util::parse_iso_instant(util::text_or_json(b, "end_at"), true);
    // A block without both times cannot be placed in the day, so it is skipped while the rest are
    // still listed.
    if (!s || !e) continue;
    const std::string goal = util::text_or_json(b, "goal_ref");
    std::string line = "- " + ctx_local(*s, zone).hm + "-" + ctx_local(*e, zone).hm + " " + util::text_or_json(b, "title") +
                       " [" + util::text_or_json(b, "flexibility") + "] goal=" + (goal.empty() ? "none" : goal);
    // Marked in words, because otherwise a guessed block would look just like one the owner agreed
    // to.
    if (util::text_or_json(b, "kind") == "guess") line += " (a guess for this slot; not something they agreed to)";
    lines.push_back(std::move(line));
  }
}

// Guards the callers, which dereference the agenda right after: absent, not an object and
// superseded all count as no agenda.
bool ctx_usable_agenda(const std::optional<ordered_json>& a) {
  return a && a->is_object() && util::text_or_json(*a, "status") != "superseded";
}

// Adds today's agenda and then tomorrow's. Execution evidence and the follow-up hang on today's
// agenda and are dropped with it; tomorrow's is looked up in either case.
void ctx_agendas(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& zone,
                 std::vector<std::string>& lines) {
  const std::string today = ctx_local(clock.now(), zone).date;
  const auto agenda = agenda::agenda_for_date(con, today);
  if (ctx_usable_agenda(agenda)) {
    lines.push_back("Today's supervised agenda (" + util::text_or_json(*agenda, "status") + "):");
    ctx_block_lines(lines, *agenda, zone);
    if (const auto state = agenda::execution_state(con, cfg, clock)) {
      std::string line = "Execution evidence: " + state->feasibility;
      if (!state->reason_codes.empty()) line += " (" + ctx_join(state->reason_codes, ",") + ")";
      lines.push_back(std::move(line));
    }
    if (const auto f = agenda::latest_followup(con, (*agenda)["id"].get<std::int64_t>())) {
      const std::string outcome = util::text_or_json(*f, "outcome");
      lines.push_back("Manager follow-up: " + util::text_or_json(*f, "kind") + " " + util::text_or_json(*f, "status") + " due " +
                      util::text_or_json(*f, "due_at") + " outcome=" + (outcome.empty() ? "pending" : outcome) + ".");
    }
  }
  // Steps one calendar day instead of 24 hours, so a day of 23 or 25 hours neither skips nor
  // repeats a date.
  const std::string next_date = ctx_date_text(ctx_plus_days(ctx_local_day(clock.now(), zone), 1));
  const auto next = agenda::agenda_for_date(con, next_date);
  if (ctx_usable_agenda(next)) {
    lines.push_back("Tomorrow's agenda (" + next_date + ", " + util::text_or_json(*next, "status") + "):");
    ctx_block_lines(lines, *next, zone);
  }
}

// Unicode lower case, for names in any script.
std::string ctx_lower(const std::string& text) { return privacy::to_lower(privacy::valid_utf8(text)); }

// Picks the starting points for a question that names nobody: first events still to come, soonest
// first, then those something is owed to. Both share one limit, so enough events leave no room for
// the second group.
std::vector<std::string> ctx_standing_anchors(store::Db& con, const util::Clock& clock) {
  const std::string now = util::iso_utc(clock.now());
  std::vector<std::string> labels;
  auto add = [&](const std::string& l) {
    // Checks the limit, empty labels and repeats in one place for both queries; the first
    // occurrence keeps its position.
    if (labels.size() < static_cast<std::size_t>(STANDING_ANCHORS) && !l.empty() &&
        std::find(labels.begin(), labels.end(), l) == labels.end())
      labels.push_back(l);
  };
  // An event's next date goes before its valid_from. The comparison is between texts, so it
  // follows time only for stored values in the same ISO form as now.
  for (const auto& r : con.query(
           "SELECT label, COALESCE(json_extract(props, '$.next'), valid_from) AS at FROM graph_nodes"
           " WHERE type = 'event' AND status = 'active' AND json_valid(props)"
           " AND COALESCE(json_extract(props, '$.next'), valid_from) >= ? ORDER BY at, id LIMIT ?",
           {now, STANDING_ANCHORS}))
    add(r.get_text("label"));
  for (const auto& r : con.query(
           "SELECT DISTINCT n.label FROM graph_edges e JOIN graph_nodes n ON n.id = e.dst_id"
           " WHERE e.type = 'owed_to' AND e.status = 'active' AND n.status = 'active' ORDER BY e.id LIMIT ?",
           {STANDING_ANCHORS}))
    add(r.get_text("label"));
  return labels;
}

}  // namespace

// Any channel other than "voice", an empty one included, is treated as typing.
std::string channel_block(const std::string& channel) {
  if (channel == "voice")
    return "The owner is SPEAKING to you out loud right now and will hear this answer in the voice conversation.";
  return "The owner is typing to you.";
}

std::string age_words(double seconds) {
  // A time slightly in the future, as from clocks that differ, reads as "just now" instead of a
  // negative age.
  if (seconds < 0) seconds = 0;
  // Rounds down: 59 seconds are "just now", 60 are "1 minute ago" and 3599 are "59 minutes ago".
  // From an hour on the wording comes from ago.
  const long long minutes = static_cast<long long>(std::floor(seconds / 60.0));
  if (minutes < 1) return "just now";
  if (minutes < 60) return std::to_string(minutes) + (minutes == 1 ? " minute ago" : " minutes ago");
  return capabilities::doctor::ago(seconds);
}

// Says how far the calendar list can be relied on. The wording is addressed to the model, because
// an empty list looks the same whether the day is free or the calendar was never read.
std::string calendar_state(store::Db& con, const util::Clock& clock) {
  const auto hb = ::kavio::context::heartbeats::get(con, "calendar");
  if (!hb || hb->last_ok.empty())
    return "calendar mirror never synced \xe2\x80\x94 an empty or short list here is not evidence of an empty day, say "
           "so rather than implying the day is free";
  const auto at = util::parse_iso_instant(hb->last_ok, true);
  // A time that does not parse is reported as unverified and not as never synced, since a sync did
  // leave a record.
  if (!at) return "calendar mirror sync time unreadable \xe2\x80\x94 treat this list as unverified";
  const double age = std::chrono::duration<double>(clock.now() - *at).count();
  const std::string words = age_words(age);
  // Twice the interval tolerates one missed run. With the one-hour fallback, 7200 seconds still
  // count as synced and anything above is stale.
  if (age > 2.0 * ingest_interval_seconds())
    return "calendar mirror last synced " + words +
           " \xe2\x80\x94 TREAT AS STALE, recent changes may be missing; say so before advising from it";
  return "calendar mirror synced " + words;
}

std::string kid_day_text(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  std::string custody;
  if (cfg.is_object() && cfg.contains("calendars") && cfg["calendars"].is_object())
    custody = util::text_or_json(cfg["calendars"], "custody_calendar");
  // The name is checked first, so without a configured calendar the history is not queried. Both
  // cases answer unknown, because a calendar with no entries says nothing about today.
  if (privacy::strip(custody).empty() || !calendar::custody_signal::custody_has_history(con, custody))
    return KID_DAY_UNKNOWN;
  const auto [start, end] = ctx_today(clock, util::configured_zone(cfg));
  std::vector<ordered_json> payloads;
  // Only events touching the local day are passed on, including one that began yesterday and runs
  // into today.
  for (const auto& occ : _week_events(con, start, end))
    if (ctx_overlaps(occ, start, end)) payloads.push_back(occ["payload"]);
  const auto names = calendar::custody_signal::aliases(con);
  const auto day = calendar::custody_signal::read_day(payloads, custody, names.owner, names.coparent);
  const auto kid = calendar::custody_signal::kid_day(day);
  return calendar::custody_signal::KID_DAY_TEXT(kid);
}

// Narrows what the reading tool returns to events that overlap the given span, by the half-open
// rule of ctx_overlaps, and keeps their order.
std::vector<ordered_json> _week_events(store::Db& con, util::Instant start, util::Instant end) {
  std::vector<ordered_json> out;
  for (auto& occ : read_tools::week_events(con, start, end))
    if (ctx_overlaps(occ, start, end)) out.push_back(std::move(occ));
  return out;
}

std::string _event_line(const ordered_json& occurrence, const std::string& zone) {
  // Falls back to an empty object, so the reads below yield empty text when an event has no
  // payload.
  const ordered_json payload = occurrence.contains("payload") && occurrence["payload"].is_object()
                                   ? occurrence["payload"]
                                   : ordered_json::object();
  const std::string summary = util::text_or_json(payload, "summary");
  const auto start = util::parse_iso_instant(util::text_or_json(occurrence, "ts"), true);
  // An event with an unreadable start is still listed, without a time, so it does not vanish from
  // the week.
  if (!start) return "- " + summary;
  const CtxLocal l = ctx_local(*start, zone);
  if (payload.value("all_day", false) == true) return "- " + l.weekday + " " + l.date + " all day: " + summary;
  std::string line = "- " + l.weekday + " " + l.date + " " + l.hm + " " + summary;
  const std::string place = util::text_or_json(payload, "location");
  if (!place.empty()) line += " @ " + place;
  return line;
}

// Writes one commitment in one of two forms. An unconfirmed one names its source and says that it
// waits for confirmation, with no due date; a confirmed one gets its date if that can be read.
std::string _promise_line(const ordered_json& commitment, const std::string& zone,
                          const std::optional<std::string>& source) {
  std::string ref = util::text_or_json(commitment, "ref");
  if (ref.empty()) ref = util::text_or_json(commitment, "id");
  std::string line = "- " + ref + ": " + promises::promise_sentence(commitment);
  // A missing field counts as confirmed. Only a number equal to 0 or the value false make the
  // commitment pending.
  const auto confirmed = commitment.contains("user_confirmed") ? commitment["user_confirmed"] : ordered_json(1);
  const bool pending = (confirmed.is_number() && confirmed.get<double>() == 0) || confirmed == false;
  if (pending) {
    // The caller's source goes before the stored one, and if the text is empty the line says so
    // rather than showing an empty bracket.
    std::string src = source.value_or(util::text_or_json(commitment, "source"));
    if (src.empty()) src = "source message unknown";
    return line + " (" + src + "; detected, awaiting your confirmation)";
  }
  const std::string due = util::text_or_json(commitment, "due_by");
  if (const auto at = util::parse_iso_instant(due, true)) {
    // A stored due is the exclusive end of the local day: the listed date is a second before it.
    line += " (due " + ctx_local(*at - std::chrono::seconds(1), zone).date + ")";
  }
  return line;
}

// Finds who or what a question is about by looking for known names inside its lower-cased text.
// Known people come first and are returned by alias, not by the name found; graph labels follow.
// The match is on substrings, so the name "Ann" is also found in "planning".
std::vector<std::string> _question_names(store::Db& con, const std::string& question) {
  std::vector<std::string> names;
  const std::string q = ctx_lower(question);
  if (privacy::strip(q).empty()) return names;
  auto add = [&](const std::string& n) {
    if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
  };
  for (const auto& [surface, alias] : privacy::replacement_table(con)) {
    // A single character would be found in nearly any question.
    if (privacy::char_count(surface) < 2) continue;
    if (q.find(ctx_lower(surface)) != std::string::npos) add(alias);
  }
  // Longer labels come first, so the scan limit cuts off the shortest ones, which are also the
  // most likely to match by chance.
  for (const auto& r : con.query("SELECT label FROM graph_nodes WHERE status = 'active' AND type <> 'claim'"
                                 " AND length(label) >= ? ORDER BY length(label) DESC, id LIMIT ?",
                                 {static_cast<int>(SHORTEST_LABEL), LABEL_SCAN_LIMIT})) {
    const std::string& label = r.get_text("label");
    if (privacy::char_count(label) < SHORTEST_LABEL) continue;
    if (q.find(ctx_lower(label)) != std::string::npos) add(label);
  }
  return names;
}

// Turns graph facts around the question into lines. The standing anchors are used only when the
// question names nothing known. If it does name something but the graph has no anchor for it, the
// result stays empty rather than offering unrelated facts.
std::vector<std::string> connected_lines(store::Db& con, const util::Clock& clock, const std::string& question) {
  std::vector<std::string> lines;
  if (privacy::strip(question).empty()) return lines;
  const auto now = clock.now();
  const auto names = _question_names(con, question);
  std::vector<graph::utility::GraphFact> facts;
  if (!names.empty()) {
    const auto anchors = graph::utility::anchor_ids_for_labels(con, "chat.connected_context", names, now);
    if (!anchors.empty()) facts = graph::utility::query(con, "chat.connected_context", anchors, now);
  } else {
    const auto labels = ctx_standing_anchors(con, clock);
    if (!labels.empty()) {
      const auto anchors = graph::utility::anchor_ids_for_labels(con, "chat.connected_context", labels, now);
      if (!anchors.empty()) facts = graph::utility::query(con, "chat.connected_context", anchors, now);
    }
  }
  for (const auto& f : facts) {
    // Counts the lines kept, so facts that render to the same text do not use up the limit.
    if (lines.size() >= static_cast<std::size_t>(CONNECTED_LINES)) break;
    std::string line = "- " + graph::utility::render_path(f);
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(std::move(line));
  }
  return lines;
}

// Writes the sections in the order in which the model reads them. A new section belongs between
// the two fence lines and should add its heading only when it has rows.
std::string build_context(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& question,
                          const std::string& channel) {
  const std::string zone = util::configured_zone(cfg);
  // The header's date and the calendar window come from this one reading, so they agree even if
  // midnight passes while the rest is built.
  const auto now = clock.now();
  const CtxLocal local = ctx_local(now, zone);
  std::vector<std::string> lines;
  lines.push_back(FENCE_OPEN);
  lines.push_back(channel_block(channel));
  lines.push_back("Now: " + local.date + " " + local.hm + " (" + zone + "). Today: " + local.date +
                  ". Kid day: " + kid_day_text(con, cfg, clock) + ".");
  // A stored row that no longer reads leaves the evidence unknown here.
  try {
    // The call returns before the first line is added, so a throw from it leaves no half-written
    // section, only the line saying that the evidence is unknown.
    for (auto& l : features::context_lines(con, cfg, clock).first) lines.push_back(std::move(l));
  } catch (const std::exception&) {
    lines.push_back(SENSOR_UNKNOWN);
  }

  // Calendar: the local start of today to the local end of today plus six days.
  const auto today = ctx_local_day(now, zone);
  const auto day_start = util::local_day_bounds(today, zone).first;
  // Today is the first day of the window, hence the minus one. The texts below say "7 days"
  // literally, so they have to change together with WINDOW_DAYS.
  const auto window_end = util::local_day_bounds(ctx_plus_days(today, WINDOW_DAYS - 1), zone).second;
  const auto events = _week_events(con, day_start, window_end);
  const std::string state = calendar_state(con, clock);
  if (events.empty()) {
    // The freshness is given here as well, since an empty week is where a failed sync would
    // mislead most.
    lines.push_back("No calendar events in the next 7 days (" + state + ").");
  } else {
    lines.push_back("Next 7 days (" + state + "):");
    for (const auto& e : events) lines.push_back(_event_line(e, zone));
  }

  ctx_agendas(con, cfg, clock, zone, lines);

  commitments::obligations::ContextOptions opts;
  // Unconfirmed commitments are not listed as open; they appear only as a number in the next
  // section.
  opts.confirmed_only = true;
  opts.limit = 12;
  opts.refresh = false;
  const auto open = commitments::obligations::for_context(con, cfg, clock, opts);
  if (!open.empty()) {
    lines.push_back("Loose ends still open:");
    for (const auto& c : open) lines.push_back(_promise_line(c, zone));
  }

  // Gives the count without the promises themselves, so there is nothing here for the model to
  // recite as fact.
  if (const auto pending = promises::pending_promise_count(con); pending > 0)
    lines.push_back("Awaiting your confirmation: " + std::to_string(pending) + " detected " +
                    (pending == 1 ? "promise" : "promises") +
                    " from their messages that they have not confirmed. These are guesses, not facts. Do not recite them, "
                    "do not count them at the owner, and do not raise them unless they ask.");

  // Only confirmed facts are read, and sorting by key keeps their order the same from one turn to
  // the next.
  const auto facts = graph::select(con, "person_profile",
                                   "SELECT key, value FROM person_profile WHERE user_confirmed = 1 ORDER BY key")
                         .fetchall();
  if (!facts.empty()) {
    lines.push_back("Confirmed facts about you:");
    for (const auto& r : facts) lines.push_back("- " + ctx_value_text(r["key"]) + ": " + ctx_value_text(r["value"]));
  }

  const auto memories = memory::context_lines(con, clock, 12);
  if (!memories.empty()) {
    lines.push_back("Durable memory:");
    // These lines arrive finished and are copied as they are.
    lines.insert(lines.end(), memories.begin(), memories.end());
  }

  const auto lessons = memory::behavior::active_changes(con, 5);
  if (!lessons.empty()) {
    lines.push_back("Active behavior lessons:");
    for (const auto& l : lessons) {
      const std::string why = privacy::strip(l.why);
      // A lesson without a reason says so openly, which keeps the model from inventing one.
      lines.push_back("- when " + l.cue + ": do " + l.desired_behavior +
                      (why.empty() ? std::string(" why=(ask the owner)") : " why=" + why));
    }
  }

  // Newest first, so the limit drops the oldest notifications.
  const auto recs = con.query("SELECT id, type, intervention_level, message, reason_codes, features_used, goal_refs,"
                              " outcome FROM recommendations ORDER BY id DESC LIMIT ?",
                              {MAX_RECOMMENDATIONS});
  if (!recs.empty()) {
    lines.push_back("Recent notifications I sent (id / text / why / context):");
    for (const auto& r : recs) {
      // Real names are restored before the text is cut; cutting first could split an alias and
      // leave a fragment that no longer matches. Line breaks become blanks so that each
      // notification stays on its one line.
      std::string said = privacy::rehydrate(con, r.get_text("message"));
      std::replace(said.begin(), said.end(), '\n', ' ');
      std::replace(said.begin(), said.end(), '\r', ' ');
      said = privacy::cut_chars(said, SAID_CUT);
      const std::string outcome = r.opt_text("outcome").value_or("");
      // Gives lines of the form - #12 type L0 said="text" why=[a, b] outcome=none, where a missing
      // level prints as 0 and an empty outcome as none.
      std::string line = "- #" + std::to_string(r.get_int("id")) + " " + r.get_text("type") + " L" +
                         std::to_string(r.opt_int("intervention_level").value_or(0)) + " said=\"" + said + "\" why=[" +
                         ctx_join(ctx_list(r.opt_text("reason_codes")), ", ") + "] outcome=" +
                         (outcome.empty() ? "none" : outcome);
      // Context and linked goals are added only when the stored lists hold something; an
      // unreadable list counts as empty.
      const auto features = ctx_list(r.opt_text("features_used"));
      if (!features.empty()) line += " context=" + ctx_join(features, ", ");
      const auto goals = ctx_list(r.opt_text("goal_refs"));
      if (!goals.empty()) line += " linked=" + ctx_join(goals, ", ");
      lines.push_back(std::move(line));
    }
  }

  const auto connected = connected_lines(con, clock, question);
  if (!connected.empty()) {
    lines.push_back("Connected context:");
    lines.insert(lines.end(), connected.begin(), connected.end());
  }

  lines.push_back(capabilities::chat_block(con, clock));
  // Closes the fence after the last section; a line added after this one would stand outside the
  // block.
  lines.push_back(FENCE_CLOSE);
  return ctx_join(lines, "\n");
}

}  // namespace kavio::chat::context
