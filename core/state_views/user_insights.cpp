/*
 * Turns stored rows into the JSON reply of snapshot, which builds one ui_Read from a single clock
 * reading and passes it through every step. ui_count_messages has to run first: it fills the
 * permitted sources, the sender-class flag, the per-day tallies and the source coverage that later
 * steps read. The section builders then each produce their part and raise the shared ready flag
 * when they have a value to show. Throughout, a figure without current evidence becomes null, so
 * that a zero means something was observed and counted as zero.
 */
#include "state_views/user_insights.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/epistemic.hpp"
#include "privacy/text.hpp"
#include "state_views/arrival_progress.hpp"
#include "store/db.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::state_views::user_insights {

using Json = nlohmann::ordered_json;
using store::Db;
using store::Row;
using util::Instant;

namespace {

// Applies to recorded features and relationship metrics alike. The limit is inclusive, so a value
// computed exactly two hours ago still counts as fresh.
constexpr auto FEATURE_FRESH = std::chrono::hours(2);
constexpr const char* PARTIAL = "partial_or_unknown";

// Folds an absent column and a null into the empty string, so callers can compare or parse without
// testing for either first.
std::string text_col(const Row& r, const char* c) { return r.has(c) ? r.opt_text(c).value_or("") : std::string(); }

// A missing or unrecognised timezone falls back to UTC, because local_day looks the zone up by
// name and that lookup throws on an unknown one.
std::string zone_of(const Json& cfg) {
  const auto z = util::optional_text(cfg, "timezone");
  return z && util::zone_exists(*z) ? *z : "UTC";
}

// Days are cut in the owner's zone, not in UTC: with Europe/London, 2026-07-01T23:30:00Z is 00:30
// local time and so belongs to 2 July.
date::year_month_day local_day(Instant t, const std::string& zone) {
  const auto z = date::make_zoned(zone, date::floor<std::chrono::seconds>(t));
  return date::year_month_day{date::floor<date::days>(z.get_local_time())};
}

std::string iso_date(const date::year_month_day& d) { return date::format("%F", d); }

struct Feature {
  const char* name;
  const char* label;
  const char* unit;
  const char* source;
};
// Doubles as the allow-list for ui_patterns: a stored feature whose name is not here is skipped.
// The source decides which permission is checked and how the window is worded, so a new entry
// needs the right one.
const std::vector<Feature>& FEATURES() {
  static const std::vector<Feature> f = {
      {"sleep_hours", "Sleep recorded", "hours", "health"},
      {"sleep_debt", "Sleep shortfall against baseline", "hours", "health"},
      {"movement_volume", "Movement recorded", "steps", "health"},
      {"daylight_minutes", "Mean daily daylight recorded", "minutes/day", "health"},
      {"gym_sessions", "Gym sessions recorded", "sessions", "health"},
      {"calendar_density", "Upcoming calendar events per day", "events/day", "calendar"},
      {"evening_load", "Upcoming evenings with calendar events", "evenings", "calendar"},
  };
  return f;
}

// The shape shared by every figure in the reply. The JSON type keeps insertion order, so the keys
// are written out in the order given here. Value, computed_at and evidence_count are taken as JSON
// so that callers can pass null.
Json item(const std::string& id, const std::string& label, const Json& value, const std::string& unit,
          const std::string& window, const std::string& freshness, const Json& computed_at, const Json& evidence_count,
          const Json& coverage) {
  return Json{{"id", id},          {"label", label},         {"value", value},
              {"unit", unit},      {"window", window},       {"freshness", freshness},
              {"computed_at", computed_at}, {"evidence_count", evidence_count}, {"coverage", coverage}};
}

// Only the payload's text is lowered, so the words passed in must already be lower case. The whole
// value has to match, and a missing or non-string field is simply false.
bool field_is(const Json& payload, const char* key, std::initializer_list<const char*> words) {
  if (!payload.contains(key) || !payload[key].is_string()) return false;
  const std::string v = util::ascii_lower(payload[key].get<std::string>());
  return std::any_of(words.begin(), words.end(), [&](const char* w) { return v == w; });
}

// The plan calendar's event id behind a payload's record id: up to its first
// colon, without the provider's event-id domain.
std::string plan_id_of(const Json& payload) {
  std::string id = util::optional_text(payload, "source_record_id").value_or("");
  if (const auto colon = id.find(':'); colon != std::string::npos) id.resize(colon);
  static const std::string suffix = "@google.com";
  if (id.size() >= suffix.size() && id.compare(id.size() - suffix.size(), suffix.size(), suffix) == 0)
    id.resize(id.size() - suffix.size());
  return id;
}

// Two decimals for the hours total: 6000 seconds is 1.666… hours and reads 1.67.
double round2(double v) { return std::nearbyint(v * 100.0) / 100.0; }

// What the snapshot reads: the window, and the messages counted in it.
struct ui_Read {
  Db& con;
  // Members are initialised in declaration order, and each of the ones below is built from earlier
  // ones: now and zone give today, today gives first_day, and first_day gives start. Reordering
  // them would read values that are not set yet.
  Instant now;
  std::string zone;
  std::string now_text;
  date::year_month_day today;
  // Six days before today, so the window is seven calendar days with today's unfinished one
  // included: on 18 March it begins on 12 March.
  date::sys_days first_day;
  Instant start;

  std::set<std::string> allowed;
  bool has_classes = false;
  // For each source, the number of counted messages and the distinct local days they fall on.
  std::map<std::string, std::pair<std::int64_t, std::set<std::string>>> per_source;
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> per_day;   // day -> sent, received
  // Each counted message is either identified or unidentified, so those two add up to counted.
  // with_chat is the part of identified that carries a chat id.
  std::int64_t sent = 0, received = 0, identified = 0, unidentified = 0, with_chat = 0;
  // Source, kind ("chat" or "sender") and id. The kind keeps a chat id and a sender with the same
  // text from being taken for one thread.
  std::set<std::tuple<std::string, std::string, std::string>> conversations;
  // For each chat, the set of is_from_me values seen. Two elements mean that messages went both
  // ways.
  std::map<std::pair<std::string, std::string>, std::set<bool>> directions;
  std::int64_t counted = 0;
  std::int64_t reciprocal = 0;
  Json source_cov = Json::array();
  bool ready = false;

  ui_Read(Db& c, const Json& cfg, const util::Clock& clock)
      : con(c),
        now(clock.now()),
        zone(zone_of(cfg)),
        now_text(util::iso_utc(now)),
        today(local_day(now, zone)),
        first_day(date::sys_days{today} - date::days{6}),
        start(util::local_day_bounds(std::chrono::year_month_day{first_day}, zone).first) {}
};

// Hides the value unless its evidence exists. The argument is evaluated either way, so it must be
// valid to compute even when k is false.
Json ui_known(bool k, const Json& v) { return k ? v : Json(nullptr); }
const char* ui_fresh(bool k) { return k ? "fresh" : "unknown"; }

// Makes one pass over the window's messages and fills every tally in r. It adds to the tallies
// without clearing them, so it is meant to run once per ui_Read.
void ui_count_messages(ui_Read& r) {
  std::vector<std::string> sources;
  for (const auto& row : r.con.query("SELECT DISTINCT source FROM messages WHERE source IS NOT NULL ORDER BY source"))
    if (arrival_progress::_allowed(r.con, text_col(row, "source"), true)) sources.push_back(text_col(row, "source"));
  r.allowed = std::set<std::string>(sources.begin(), sources.end());
  // Indexing creates a zero entry, so a permitted source with no message in the window still
  // appears in the coverage, with 0 records.
  for (const auto& s : sources) r.per_source[s];
  r.has_classes = r.con.has_table("mail_sender_class");
  // The owner's own messages are kept whatever their bulk flag or sender class. Incoming ones must
  // be neither bulk nor from a sender classed as broadcast, where owner_class takes precedence
  // over class. A sender without a class row compares as an empty string and stays in. Without the
  // class table, the bulk flag alone decides.
  const std::string sql =
      std::string("SELECT m.source, m.ts, m.is_from_me, m.chat_id, m.sender_raw FROM messages m") +
      (r.has_classes ? " LEFT JOIN mail_sender_class c ON m.source = 'mail' AND c.sender = lower(m.sender_raw)" : "") +
      " WHERE m.ts >= ? AND m.ts <= ? AND (m.is_from_me = 1 OR (COALESCE(m.is_bulk, 0) = 0" +
      (r.has_classes ? " AND COALESCE(c.owner_class, c.class, '') != 'broadcast'" : "") + "))";
  for (const auto& row : r.con.query(sql, {util::iso_utc(r.start), r.now_text})) {
    const std::string source = text_col(row, "source");
    if (!r.allowed.count(source)) continue;
    // The query compared ts as text; the parsed instant is checked again here. A time that does
    // not parse, such as one without a UTC offset, is dropped.
    const auto at = util::parse_iso_instant(text_col(row, "ts"), false);
    if (!at || *at < r.start || *at > r.now) continue;
    const date::year_month_day day = local_day(*at, r.zone);
    // Keeps each counted message on one of the seven days that ui_daily prints, so the daily
    // figures add up to the totals.
    if (date::sys_days{day} < r.first_day || date::sys_days{day} > date::sys_days{r.today}) continue;
    const bool own = row.opt_int("is_from_me").value_or(0) != 0;
    const auto chat = row.opt_text("chat_id");
    std::optional<std::pair<std::string, std::string>> identity;
    // A chat id wins over the sender. The sender stands in only for incoming messages, so an own
    // message without a chat id stays unidentified and adds no thread.
    if (chat && !chat->empty()) identity = {"chat", *chat};
    else if (!own && row.opt_text("sender_raw") && !row.opt_text("sender_raw")->empty()) identity = {"sender", *row.opt_text("sender_raw")};
    if (identity) {
      ++r.identified;
      r.conversations.insert({source, identity->first, identity->second});
    } else {
      ++r.unidentified;
    }
    if (chat && !chat->empty()) {
      ++r.with_chat;
      r.directions[{source, *chat}].insert(own);
    }
    (own ? r.sent : r.received) += 1;
    // A day gets an entry only when a message falls on it. The map's size is therefore the number
    // of active days, and a missing key is what ui_daily reports as null.
    auto& d = r.per_day[iso_date(day)];
    (own ? d.first : d.second) += 1;
    r.per_source[source].first += 1;
    r.per_source[source].second.insert(iso_date(day));
  }
  r.counted = r.sent + r.received;
  // The comparison adds 1 for a chat seen in both directions and 0 otherwise.
  for (const auto& [k, dirs] : r.directions) r.reciprocal += dirs.size() == 2;
  for (const auto& [s, c] : r.per_source)
    r.source_cov.push_back(Json{{"source", s}, {"records", c.first}, {"observed_days", static_cast<std::int64_t>(c.second.size())}});
}

Json ui_communication(ui_Read& r) {
  const Json short_cov = {{"sources", r.source_cov}};
  const Json long_cov = {{"sources", r.source_cov},
                         {"identified_records", r.identified},
                         {"unidentified_records", r.unidentified},
                         {"completeness", PARTIAL}};
  // Once one message is counted, both totals are known: three received and none sent gives 0 sent,
  // not null.
  const bool any = r.counted > 0;
  const std::string& now_text = r.now_text;
  Json comm_items = Json::array();
  comm_items.push_back(item("messages.sent", "Messages sent", ui_known(any, r.sent), "messages", "7d", ui_fresh(any),
                            now_text, ui_known(any, r.sent), short_cov));
  comm_items.push_back(item("messages.received", "Messages received", ui_known(any, r.received), "messages", "7d",
                            ui_fresh(any), now_text, ui_known(any, r.received), short_cov));
  Json active = item("messages.active_days", "Days with observed messages",
                     ui_known(any, static_cast<std::int64_t>(r.per_day.size())), "days", "7d", ui_fresh(any), now_text,
                     ui_known(any, r.counted), long_cov);
  active["detail"] = "Days represented in the available history. Missing history does not mean you were inactive.";
  comm_items.push_back(active);
  // Has its own condition: a window holding only own messages without chat ids shows a sent count,
  // but null threads, since none of them could be attributed to one.
  Json threads = item("messages.conversations", "Message threads observed",
                      ui_known(r.identified > 0, static_cast<std::int64_t>(r.conversations.size())), "threads", "7d",
                      ui_fresh(r.identified > 0), now_text, ui_known(any, r.counted), long_cov);
  threads["detail"] =
      "Message threads represented in the available history. Where a thread is unavailable, incoming messages are "
      "grouped by sender.";
  comm_items.push_back(threads);
  // Depends on with_chat, because direction is tracked per chat id alone. Incoming messages
  // grouped by sender do not enter into it.
  Json both = item("messages.reciprocal", "Threads with messages in both directions",
                   ui_known(r.with_chat > 0, r.reciprocal), "threads", "7d", ui_fresh(r.with_chat > 0), now_text,
                   ui_known(any, r.counted), long_cov);
  both["detail"] = "Conversations where both your messages and replies are present in the available history.";
  comm_items.push_back(both);
  // This assigns where the later steps combine with the earlier value, so it must run before them
  // or it would wipe out what they found.
  r.ready = any;
  return Json{{"id", "communication"}, {"label", "Communication observed"}, {"items", comm_items}};
}

// The calendar's timed entries from now to the end of the seventh day.
struct ui_CalendarEntries {
  // The later of the connector's heartbeat and the newest ingestion time among the calendar rows;
  // empty when neither exists.
  std::optional<Instant> last_sync;
  // records counts every calendar row with a readable payload, before any filter. entries counts
  // those that pass the filters, and it includes the multi_day ones.
  std::int64_t records = 0, multi_day = 0, entries = 0;
  double seconds = 0;   // overlapping time once
};

ui_CalendarEntries ui_read_calendar(const ui_Read& r, Instant horizon) {
  Db& con = r.con;
  const Instant now = r.now;
  ui_CalendarEntries out;
  if (con.has_table("heartbeats"))
    if (const auto hb = con.scalar_text("SELECT last_ok FROM heartbeats WHERE connector = 'calendar'"))
      out.last_sync = util::parse_iso_instant(*hb, true);
  std::set<std::string> plan_ids;
  if (con.has_table("plan_calendar_events"))
    for (const auto& row : con.query("SELECT event_id FROM plan_calendar_events")) plan_ids.insert(text_col(row, "event_id"));
  std::set<std::tuple<std::string, std::string, std::string, std::string>> seen;
  std::vector<std::pair<Instant, Instant>> spans;
  for (const auto& row : con.query("SELECT id, ts, ts_end, type, payload, ingested_at FROM events WHERE source = 'calendar'")) {
    // Parsing without exceptions turns malformed text into a discarded value, which the object
    // test then skips, so one bad row cannot stop the whole reply.
    const Json p = Json::parse(text_col(row, "payload"), nullptr, false);
    if (!p.is_object()) continue;
    ++out.records;
    // An ingestion time later than now is ignored, so such a row cannot make the calendar look
    // more recently synced.
    if (const auto ing = util::parse_iso_instant(text_col(row, "ingested_at"), true); ing && *ing <= now)
      out.last_sync = out.last_sync ? std::max(*out.last_sync, *ing) : *ing;
    if (text_col(row, "type") != "appointment") continue;
    // Reading the field as JSON and comparing it with true means a value of another type is just
    // unequal; asking for a bool directly would throw on it.
    if (p.value("all_day", Json(false)) == true) continue;
    if (p.value("transparent", Json(false)) == true || field_is(p, "transparency", {"transparent"}) ||
        field_is(p, "transp", {"transparent"}))
      continue;
    if (field_is(p, "status", {"canceled", "cancelled"})) continue;
    if (plan_ids.count(plan_id_of(p))) continue;
    const auto s = util::parse_iso_instant(text_col(row, "ts"), false);
    const auto e = util::parse_iso_instant(text_col(row, "ts_end"), false);
    // Needs both ends and a positive length, and must overlap the stretch from now to the horizon.
    // An entry ending exactly now or starting exactly at the horizon is out.
    if (!s || !e || *e <= *s || *e <= now || *s >= horizon) continue;
    // Without a record id the row id stands in, so two such rows are never taken for duplicates.
    // Times are compared in their UTC form, which makes the same moment written with different
    // offsets equal.
    const std::string ident = util::optional_text(p, "source_record_id").value_or(std::to_string(row.get_int("id")));
    if (!seen.insert({util::optional_text(p, "calendar").value_or(""), ident, util::iso_utc(*s), util::iso_utc(*e)}).second)
      continue;
    ++out.entries;
    // Tests the full length before clipping, so a 48-hour entry with one hour left is still
    // multi-day: it is counted as an entry but adds no hours.
    if (*e - *s >= std::chrono::hours(24)) {
      ++out.multi_day;
      continue;
    }
    spans.emplace_back(std::max(*s, now), std::min(*e, horizon));
  }
  // The merge below looks only at the current run, which works because the spans arrive ordered by
  // start.
  std::sort(spans.begin(), spans.end());
  std::optional<std::pair<Instant, Instant>> run;
  for (const auto& sp : spans) {
    // Overlapping or touching spans extend the run: 09:00–10:00 and 09:30–11:00 become
    // 09:00–11:00, adding 7200 seconds and not 9000. Taking the later end matters when a span lies
    // wholly inside the run.
    if (run && sp.first <= run->second) {
      run->second = std::max(run->second, sp.second);
      continue;
    }
    if (run) out.seconds += std::chrono::duration<double>(run->second - run->first).count();
    run = sp;
  }
  // The loop adds a run only when the next one begins, so the last is added here. With no spans
  // there is no run and the total stays 0.
  if (run) out.seconds += std::chrono::duration<double>(run->second - run->first).count();
  return out;
}

Json ui_calendar(ui_Read& r) {
  const Instant horizon =
      util::local_day_bounds(std::chrono::year_month_day{date::sys_days{r.today} + date::days{6}}, r.zone).second;
  const ui_CalendarEntries c = ui_read_calendar(r, horizon);
  // The calendar is allowed a day where features get two hours. An older sync is "stale" and no
  // sync at all is "unknown"; in both cases the figures below are null even though they were
  // computed.
  const bool is_fresh = c.last_sync && r.now - *c.last_sync <= std::chrono::hours(24);
  const std::string freshness = is_fresh ? "fresh" : c.last_sync ? "stale" : "unknown";
  const Json computed = c.last_sync ? Json(util::iso_utc(*c.last_sync)) : Json(nullptr);
  const Json cov = {{"source", "calendar"},   {"records", c.records},
                    {"window_start", r.now_text}, {"window_end", util::iso_utc(horizon)},
                    {"completeness", PARTIAL}, {"multi_day_entries", c.multi_day}};
  const std::string detail =
      "Available calendar entries from now to the end of the seventh day. Overlapping time counts once. Known "
      "all-day, free, cancelled and Kavio plan entries are left out, as are entries without an end time. Some "
      "calendars do not provide availability information, and the available history may be incomplete. Calendar "
      "entries do not establish attendance.";
  Json timed = item("calendar.timed_entries", "Timed calendar entries recorded", ui_known(is_fresh, c.entries), "entries",
                    "next 7d", freshness, computed, ui_known(is_fresh, c.entries), cov);
  timed["detail"] = detail;
  // The evidence count leaves out the multi-day entries, since they contribute nothing to the
  // hours.
  Json hours = item("calendar.recorded_hours", "Time in calendar entries under 24 hours",
                    ui_known(is_fresh, round2(c.seconds / 3600.0)), "hours", "next 7d", freshness, computed,
                    ui_known(is_fresh, c.entries - c.multi_day), cov);
  hours["detail"] = detail + " Entries lasting 24 hours or more are excluded from this hours total.";
  r.ready = r.ready || is_fresh;
  return Json{{"id", "calendar_observed"}, {"label", "Calendar recorded"}, {"items", Json::array({timed, hours})}};
}

Json ui_patterns(ui_Read& r) {
  Json patterns = Json::array();
  if (!r.con.has_table("features")) return patterns;
  for (const auto& row : r.con.query("SELECT name, \"window\", value, computed_at FROM features ORDER BY name, \"window\"")) {
    const std::string name = text_col(row, "name");
    const auto f = std::find_if(FEATURES().begin(), FEATURES().end(), [&](const Feature& x) { return name == x.name; });
    if (f == FEATURES().end() || !arrival_progress::_allowed(r.con, f->source, true)) continue;
    const std::string window = text_col(row, "window");
    const auto at = util::parse_iso_instant(text_col(row, "computed_at"), true);
    // A null value becomes NAN so that the one finiteness test below rejects it together with
    // stored non-finite numbers.
    const double v = row.is_null("value") ? NAN : row.get_double("value");
    // Recency and value are judged apart: a recent row without a usable number is listed as
    // "fresh" with a null value, and an old row is listed as "stale" with its number withheld.
    const bool recent = at && *at <= r.now && r.now - *at <= FEATURE_FRESH;
    const bool shown = recent && std::isfinite(v);
    std::string label = f->label, unit = f->unit;
    if (name == "movement_volume" && window == "7d") label = "Mean daily steps recorded", unit = "steps/day";
    const bool calendar = std::string(f->source) == "calendar";
    // A mean reads to two decimals at most: 0.71 events/day, not its seventeen digits.
    const Json value = shown ? Json(context::epistemic::round_to(v, 2)) : Json(nullptr);
    // The id keeps the stored window even where the displayed one is replaced by "next 7d", so
    // rows of one calendar feature with different windows remain distinct.
    patterns.push_back(item(name + ":" + window, label, value, unit,
                            calendar ? "next 7d" : window, recent ? "fresh" : "stale",
                            row.is_null("computed_at") ? Json(nullptr) : Json(text_col(row, "computed_at")), nullptr,
                            Json{{"source", f->source}}));
    r.ready = r.ready || shown;
  }
  return patterns;
}

// Correspondents with a fresh measurement, broadcast mail senders left out.
std::int64_t ui_measured_correspondents(const ui_Read& r) {
  std::int64_t measured = 0;
  for (const auto& row : r.con.query("SELECT source, sender_raw, computed_at FROM relationship_metrics")) {
    // allowed holds permitted sources that have at least one stored message, so a metric from a
    // source without messages is skipped too.
    if (!r.allowed.count(text_col(row, "source"))) continue;
    const auto at = util::parse_iso_instant(text_col(row, "computed_at"), true);
    if (!at || *at > r.now || r.now - *at > FEATURE_FRESH) continue;
    if (text_col(row, "source") == "mail" && r.has_classes) {
      // Classes are looked up under the lower-cased address, as in the message query. A sender
      // with no class row yields no value, which is not equal to "broadcast", and is therefore
      // counted.
      const auto cls = r.con.scalar_text("SELECT COALESCE(owner_class, class) FROM mail_sender_class WHERE sender = ?",
                                         {util::ascii_lower(text_col(row, "sender_raw"))});
      if (cls == "broadcast") continue;
    }
    ++measured;
  }
  return measured;
}

// Gives seven entries, oldest first. A day without messages has null for both figures, while a day
// with only sent messages shows 0 received.
Json ui_daily(const ui_Read& r) {
  Json daily = Json::array();
  for (int i = 0; i < 7; ++i) {
    const std::string d = iso_date(date::year_month_day{r.first_day + date::days{i}});
    const auto it = r.per_day.find(d);
    daily.push_back(it == r.per_day.end() ? Json{{"day", d}, {"sent", nullptr}, {"received", nullptr}}
                                          : Json{{"day", d}, {"sent", it->second.first}, {"received", it->second.second}});
  }
  return daily;
}

}  // namespace

Json snapshot(Db& con, const Json& cfg, const util::Clock& clock) {
  ui_Read r(con, cfg, clock);
  ui_count_messages(r);
  Json sections = Json::array();
  sections.push_back(ui_communication(r));
  if (arrival_progress::_allowed(con, "calendar", true)) sections.push_back(ui_calendar(r));
  const Json patterns = ui_patterns(r);
  // The patterns and relationships sections are left out when they have nothing to list. The
  // calendar section depends on permission alone and can appear with null figures.
  if (!patterns.empty()) sections.push_back(Json{{"id", "recorded_patterns"}, {"label", "Recorded patterns"}, {"items", patterns}});
  if (con.has_table("relationship_metrics")) {
    const std::int64_t measured = ui_measured_correspondents(r);
    if (measured > 0) {
      r.ready = true;
      sections.push_back(Json{{"id", "relationships"},
                              {"label", "Conversation coverage"},
                              {"items", Json::array({item("relationships.measured", "Correspondents with measured exchanges",
                                                          measured, "correspondents", "existing measurement windows",
                                                          "fresh", r.now_text, measured, Json{{"sources", r.source_cov}})})}});
    }
  }
  // "ready" needs at least one real value: a counted message, a calendar synced within the day, a
  // feature that is shown, or a measured correspondent.
  return Json{{"state", r.ready ? "ready" : "empty"},
              {"generated_at", r.now_text},
              {"window", {{"start", util::iso_utc(r.start)}, {"end", r.now_text}, {"days", 7}, {"timezone", r.zone}}},
              {"coverage", {{"sources", r.source_cov}, {"records", r.counted}, {"completeness", PARTIAL}}},
              {"sections", sections},
              {"daily_messages", ui_daily(r)}};
}

}  // namespace kavio::state_views::user_insights
