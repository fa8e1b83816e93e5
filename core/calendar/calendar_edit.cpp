/*
 * Backs a calendar edit form: metadata fills it and submit turns it into a proposed calendar
 * action. Both run the configuration through gate, which yields a refusal text or an empty string,
 * and both load existing entries with read_entry, whose token ties a submission to the state the
 * form was filled from. submit looks for an earlier receipt of the same request, repeats its
 * checks inside a transaction, builds the parameters and hands them to the propose seam. Nothing
 * here contacts a calendar directly; connection checks and proposals go through the Seams
 * callbacks.
 */
#include "calendar/calendar_edit.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <sstream>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "calendar/calendar_view.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::calendar::calendar_edit {

namespace {

using util::Instant;

// Returns a reference into cfg, or to a shared static empty object when the key is absent or not
// an object, so callers can chain find without checks. The result must not outlive cfg.
const Json& section(const Json& cfg, const char* key) {
  static const Json empty = Json::object();
  if (!cfg.is_object()) return empty;
  const auto it = cfg.find(key);
  return it != cfg.end() && it->is_object() ? *it : empty;
}

// A blank or missing setting means "caldav". The text is trimmed but not lowercased, so gate's
// comparison is case-sensitive.
std::string provider(const Json& cfg) {
  const std::string p = util::trim(util::text_of(section(cfg, "calendars"), "write_provider"), util::kLineBlanks);
  return p.empty() ? "caldav" : p;
}

// Feed entries may be plain strings or objects carrying a "name". Names are trimmed here because
// gate and default_write_calendar look up trimmed names.
std::set<std::string> feeds(const Json& cfg) {
  std::set<std::string> out;
  const Json& cals = section(cfg, "calendars");
  if (const auto ics = cals.find("ics"); ics != cals.end() && ics->is_array())
    for (const auto& f : *ics) {
      if (f.is_string()) out.insert(util::trim(f.get<std::string>(), util::kLineBlanks));
      else if (f.is_object()) out.insert(util::trim(util::text_of(f, "name"), util::kLineBlanks));
    }
  // A nameless feed yields an empty string; left in the set, it would make an empty calendar name
  // count as a feed.
  out.erase("");
  return out;
}

std::string zone_of(const Json& cfg) {
  const std::string z = util::text_of(cfg, "timezone");
  if (z.empty() || !util::zone_exists(z)) throw CalendarEditError("Your timezone is not configured");
  return z;
}

bool all_digits(const std::string& s) {
  // The lambda takes unsigned char because std::isdigit is undefined for negative char values,
  // which bytes outside ASCII can produce. An empty string is refused, so std::stoll is not handed
  // one.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

// One shape for both kinds of entry, a row of events or of plan_calendar_events, so that gate,
// metadata and submit need not care which table it came from.
struct Entry {
  bool plan = false;
  std::string ref;         // the ref asked for
  Json row;                // events row or plan map row
  Json payload = Json::object();
  std::string calendar, summary, location;
  std::optional<std::string> start, end;   // stored texts
  // Hash of the stored row. metadata gives it out as stale_token and submit compares it to detect
  // a change made in between.
  std::string token;
};

std::string compact(const Json& v) { return util::json_text(v, util::JsonForm::Compact); }

// Accepts "plan:" plus 1 to 1024 characters from letters, digits, "_" and "-". A ref failing this
// falls through to the "event:" form in read_entry and is refused there.
bool plan_ref_form(const std::string& ref) {
  if (ref.rfind("plan:", 0) != 0) return false;
  const std::string id = ref.substr(5);
  return !id.empty() && id.size() <= 1024 &&
         std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; });
}

// Builds for a plan row the payload keys that gate and read_entry expect of an events row.
// plan_event_id lets stand_in find the row again on a later edit.
Json plan_payload(store::Db& con, const Json& row) {
  const std::string id = util::text_of(row, "event_id");
  // The record id is event id, suffix, colon, start time. gate cuts at the first colon and checks
  // that what precedes it ends in the suffix, so this order matters.
  return {{"source_record_id", id + GOOGLE_UID_SUFFIX + ":" + util::text_of(row, "start_at")},
          {"summary", util::text_of(row, "summary")},
          {"location", ""},
          {"calendar", calendar_view::plan_calendar_name(con, util::text_of(row, "calendar_id"))},
          {"all_day", false},
          {"sensitivity", 1},
          {"provenance", "google"},
          {"provider", "google"},
          {"confidence", 1.0},
          {"freshness_ttl", "24h"},
          {"plan_calendar", true},
          {"plan_event_id", id}};
}

// Loads a "plan:" or "event:" ref or throws CalendarEditError; it does not return a half-filled
// entry. It only reads, so submit can call it both before and inside its transaction.
Entry read_entry(store::Db& con, const std::string& ref) {
  Entry e;
  e.ref = ref;
  if (plan_ref_form(ref)) {
    if (!con.has_table("plan_calendar_events")) throw CalendarEditError("That calendar event is no longer available");
    const auto r = con.query_one("SELECT * FROM plan_calendar_events WHERE event_id = ? AND status = 'live'",
                                 {ref.substr(5)});
    if (!r) throw CalendarEditError("That calendar event is no longer available");
    e.plan = true;
    e.row = store::row_json(*r);
    e.payload = plan_payload(con, e.row);
    e.calendar = util::text_of(e.payload, "calendar");
    e.summary = util::text_of(e.row, "summary");
    e.start = util::text_of(e.row, "start_at");
    e.end = util::text_of(e.row, "end_at");
    // The hash covers the etag, hold flag and status as well as the visible fields, so a change to
    // one of those also makes an open form stale.
    e.token = util::sha256_hex(compact(Json::array({e.row["event_id"], e.row["summary"], e.row["start_at"],
                                                    e.row["end_at"], e.row["etag"], e.row["owner_held"],
                                                    e.row["status"]})));
    return e;
  }
  // A leading zero is refused, so "event:07" is not a second spelling of "event:7". The
  // 24-character cap leaves at most 18 digits after the prefix, which fits std::stoll without
  // overflow.
  if (ref.rfind("event:", 0) != 0 || !all_digits(ref.substr(6)) || ref[6] == '0' || ref.size() > 24)
    throw CalendarEditError("Select a calendar event first");
  const auto r = con.query_one("SELECT id, ts, ts_end, source, type, payload FROM events WHERE id = ?",
                               {std::stoll(ref.substr(6))});
  if (!r || r->get_text("source") != "calendar" || r->get_text("type") != "appointment")
    throw CalendarEditError("That calendar event is no longer available");
  // With exceptions turned off, malformed JSON parses to a discarded value, which is not an
  // object, so the next check covers both bad syntax and a wrong type.
  const Json payload = Json::parse(r->get_text("payload"), nullptr, false);
  if (!payload.is_object()) throw CalendarEditError("That calendar event cannot be edited");
  e.row = store::row_json(*r);
  e.payload = payload;
  e.calendar = util::text_of(payload, "calendar");
  e.summary = util::text_of(payload, "summary");
  e.location = util::text_of(payload, "location");
  e.start = r->get_text("ts");
  e.end = r->opt_text("ts_end");
  // Hashes the whole stored payload text, so a change to a field the form doesn't show still
  // alters the token.
  e.token = util::sha256_hex(compact(Json::array({e.row["id"], e.row["ts"], e.row["ts_end"], e.row["payload"]})));
  return e;
}

// Returns an empty string when the edit may go on, otherwise the text shown to the user. The first
// failing check wins. A null entry means a create, which is judged by the default calendar and
// skips the per-event checks.
std::string gate(store::Db& con, const Json& cfg, const Entry* entry, bool check_writable, const Seams& seams) {
  const std::string p = provider(cfg);
  if (p != "caldav" && p != "google") return "The configured calendar write provider is unsupported";
  // An unset writable callback counts as a refusal. submit passes check_writable as false inside
  // its transaction, having already run this check before opening it.
  if (check_writable && !(seams.writable && seams.writable(cfg))) return "No writable calendar connection is available";
  const std::string name = entry ? util::trim(entry->calendar, util::kLineBlanks) : default_write_calendar(cfg);
  // Feed names are refused before the provider rules, so a name listed both as a feed and under
  // "include" stays read-only.
  if (!name.empty() && feeds(cfg).count(name)) return "This calendar is a read-only feed";
  if (p == "caldav") {
    // Only CalDAV insists on a name here. With Google an empty default passes, and submit then
    // leaves "calendar" out of the parameters.
    if (name.empty()) return "Choose a writable CalDAV calendar in settings first";
    const Json& cals = section(cfg, "calendars");
    bool known = util::trim(util::text_of(cals, "custody_calendar"), util::kLineBlanks) == name;
    if (const auto inc = cals.find("include"); inc != cals.end() && inc->is_array())
      for (const auto& n : *inc) known = known || (n.is_string() && util::trim(n.get<std::string>(), util::kLineBlanks) == name);
    if (!known) return "This calendar is not in the connected CalDAV set";
  }
  if (entry) {
    // The form works in minutes of a day and has no way to express an all-day entry.
    if (entry->payload.value("all_day", false) == true) return "All-day events cannot be edited in this time form";
    const std::string sid = util::text_of(entry->payload, "source_record_id");
    if (sid.empty() || util::text_of(entry->payload, "calendar").empty()) return "This event has no editable upstream identity";
    if (p == "google") {
      // Takes the part before the first colon, or the whole id when there is none. For "abc" +
      // suffix + ":2024-05-01T09:00:00Z" the head is "abc" + suffix, which passes.
      const std::string head = sid.substr(0, sid.find(':'));
      const std::string suffix = GOOGLE_UID_SUFFIX;
      if (head.size() < suffix.size() || head.compare(head.size() - suffix.size(), suffix.size(), suffix) != 0)
        return "This event has no verified Google event ID";
      if (!(seams.resolvable_name && seams.resolvable_name(con, cfg, name))) return "I can't change entries on " + name + ".";
    }
  }
  return "";
}

// Gives the stored instant as the form's text, cut to the minute: 09:30:45 local becomes "09:30".
// Missing or unparseable times give an empty string. submit compares against this same output to
// spot an untouched field, so the format must match what the form sends back.
std::string local_minute(const std::optional<std::string>& stored, const std::string& zone) {
  if (!stored) return "";
  const auto t = util::parse_iso_instant(*stored, false);
  if (!t) return "";
  const auto wall = std::chrono::floor<std::chrono::minutes>(util::to_local(*t, zone).wall);
  return date::format("%Y-%m-%dT%H:%M", date::local_time<std::chrono::minutes>{wall.time_since_epoch()});
}

// Accepts looser spellings too: a "urn:uuid:" prefix, braces, upper case and hyphens anywhere, as
// long as 32 hex digits remain. canonical is written only on success. submit then demands the
// canonical spelling, so a loose one gets its own message.
bool parse_uuid(const std::string& text, std::string& canonical) {
  std::string hex;
  std::string t = text;
  if (t.rfind("urn:uuid:", 0) == 0) t = t.substr(9);
  if (t.size() >= 2 && t.front() == '{' && t.back() == '}') t = t.substr(1, t.size() - 2);
  for (char c : t) {
    if (c == '-') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    hex += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (hex.size() != 32) return false;
  canonical = hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
              hex.substr(20);
  return true;
}

// Makes a retry harmless: the same id with the same fingerprint yields the receipt of the recorded
// action, while the same id with other content throws. No match gives nullopt. Rows whose params
// are not valid JSON are not matched.
std::optional<Json> prior_receipt(store::Db& con, const std::string& request_id, const std::string& fingerprint) {
  const auto r = con.query_one("SELECT id, params FROM action_outbox WHERE action_type LIKE 'calendar.%' ESCAPE '\\' "
                               "AND json_valid(params) AND json_extract(params, '$.editor_request_id') = ? "
                               "ORDER BY id DESC LIMIT 1",
                               {request_id});
  if (!r) return std::nullopt;
  const Json p = Json::parse(r->get_text("params"), nullptr, false);
  if (util::text_of(p, "editor_input_hash") != fingerprint) throw CalendarEditError("That request ID belongs to a different edit");
  return receipt(con, r->get_int("id"));
}

// Missing and null are treated alike: an error if required, else an empty string. The limit
// applies before trimming, so surrounding blanks count. A title of blanks alone comes back empty
// without an error, which is why submit checks for that separately.
std::string checked_text(const Json& body, const char* key, std::size_t limit, const char* invalid, bool required) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) {
    if (required) throw CalendarEditError(invalid);
    return "";
  }
  if (!it->is_string()) throw CalendarEditError(invalid);
  const std::string v = it->get<std::string>();
  if (privacy::char_count(v) > limit || v.find('\0') != std::string::npos) throw CalendarEditError(invalid);
  return util::trim(v, util::kLineBlanks);
}

// Stands a plan entry in as an `events` row; the row's ref.
std::string stand_in(store::Db& con, const Entry& e) {
  // Must run inside submit's transaction, since it picks an id from the current maximum and then
  // inserts with it.
  const std::string id = util::text_of(e.row, "event_id");
  const std::string payload = compact(e.payload);
  // Reuses the row made by an earlier edit of the same plan event, so repeated edits refresh one
  // row and its ref stays stable.
  if (const auto r = con.scalar_int("SELECT id FROM events WHERE source = 'calendar' AND json_valid(payload) AND "
                                    "json_extract(payload, '$.plan_event_id') = ? ORDER BY id DESC LIMIT 1",
                                    {id})) {
    con.exec("UPDATE events SET ts = ?, ts_end = ?, payload = ?, ingested_at = strftime('%Y-%m-%dT%H:%M:%SZ', 'now') "
             "WHERE id = ?",
             {*e.start, *e.end, payload, *r});
    return "event:" + std::to_string(*r);
  }
  const std::int64_t highest = con.scalar_int("SELECT COALESCE(MAX(id), 0) FROM events").value_or(0);
  std::int64_t mark = 0;
  // A missing, non-numeric or overlong stored mark counts as 0. Fewer than 19 digits always fits
  // std::stoll.
  if (const auto kv = store::kv_get(con, HIGH_WATER_KEY); kv && all_digits(*kv) && kv->size() < 19) mark = std::stoll(*kv);
  // Taking the larger of the two keeps ids from being reused after the top rows are deleted. With
  // a highest id of 40 and a mark of 57, the new row gets 58, so an old "event:57" ref can't point
  // at it.
  const std::int64_t fresh = std::max(highest, mark) + 1;
  con.exec("INSERT INTO events(id, ts, ts_end, source, type, tier, payload) VALUES (?, ?, ?, 'calendar', "
           "'appointment', 1, ?)",
           {fresh, *e.start, *e.end, payload});
  store::kv_set(con, HIGH_WATER_KEY, std::to_string(fresh));
  return "event:" + std::to_string(fresh);
}

}  // namespace

// An explicit default wins and is returned even if it names a feed; gate refuses that case.
// Otherwise CalDAV takes the first "include" name that is not a feed, then custody_calendar. With
// include "Holidays", "Work" and a feed "Holidays", the result is "Work".
std::string default_write_calendar(const Json& cfg) {
  const Json& actions = section(cfg, "actions");
  if (const auto cal = actions.find("calendar"); cal != actions.end() && cal->is_object())
    if (const std::string c = util::trim(util::text_of(*cal, "default_calendar"), util::kLineBlanks); !c.empty()) return c;
  if (provider(cfg) == "google") return "";
  const Json& cals = section(cfg, "calendars");
  std::vector<std::string> candidates;
  if (const auto inc = cals.find("include"); inc != cals.end() && inc->is_array())
    for (const auto& n : *inc)
      if (n.is_string()) candidates.push_back(util::trim(n.get<std::string>(), util::kLineBlanks));
  candidates.push_back(util::trim(util::text_of(cals, "custody_calendar"), util::kLineBlanks));
  const auto ics = feeds(cfg);
  for (const auto& c : candidates)
    if (!c.empty() && !ics.count(c)) return c;
  return "";
}

// Accepts exactly the 16-character form "2024-03-05T09:30" and returns the UTC instant. The zone
// must exist; submit gets it from zone_of, which checks that.
util::Instant parse_local_form_time(const Json& value, const std::string& zone) {
  static const char* FORM = "Use a local date and time, including minutes";
  if (!value.is_string()) throw CalendarEditError(FORM);
  const std::string t = value.get<std::string>();
  if (t.size() != 16 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':') throw CalendarEditError(FORM);
  // These are the positions between the separators. Checking them first means the number
  // conversions below can't throw or accept signs and blanks.
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u})
    if (!std::isdigit(static_cast<unsigned char>(t[i]))) throw CalendarEditError(FORM);
  const int y = std::stoi(t.substr(0, 4));
  const unsigned mo = std::stoul(t.substr(5, 2)), d = std::stoul(t.substr(8, 2));
  const int h = std::stoi(t.substr(11, 2)), mi = std::stoi(t.substr(14, 2));
  const date::year_month_day ymd{date::year{y}, date::month{mo}, date::day{d}};
  // Catches well-formed but impossible values such as February 30 or 24:00.
  if (!ymd.ok() || h > 23 || mi > 59) throw CalendarEditError("That calendar time is invalid");
  const auto local = date::local_days{ymd} + std::chrono::hours(h) + std::chrono::minutes(mi);
  const auto info = date::locate_zone(zone)->get_info(local);
  // A local time skipped when clocks go forward has no instant, and one repeated when they go back
  // has two, so both are refused instead of guessed at.
  if (info.result != date::local_info::unique)
    throw CalendarEditError("That local time is missing or repeats at a clock change");
  // For a unique time, info.first holds the offset in force. At an offset of +2 hours, 09:30 local
  // becomes 07:30 UTC.
  return Instant{std::chrono::duration_cast<Instant::duration>((local - info.first.offset).time_since_epoch())};
}

// Hashes every field except request_id, so stale_token and event_ref count as well. prior_receipt
// relies on this to tell a true retry from an id reused for another edit.
std::string request_fingerprint(const Json& body) {
  Json copy = body;
  if (copy.is_object()) copy.erase("request_id");
  return util::sha256_hex(util::canonical_json(copy));
}

// Reports the action's status at the time of the call, so a retry can return a newer state than
// the first answer. An unknown id or unlisted status falls to "being processed".
Json receipt(store::Db& con, std::int64_t action_id) {
  const auto r = con.query_one("SELECT action_type, status FROM action_outbox WHERE id = ?", {action_id});
  const std::string status = r ? r->get_text("status") : "";
  std::string op = r ? r->get_text("action_type") : "";
  // "calendar." is 9 characters, so "calendar.update" becomes "update".
  if (op.rfind("calendar.", 0) == 0) op = op.substr(9);
  const char* result = status == "executed"   ? "Calendar change saved"
                       : status == "proposed" ? "Calendar change is awaiting approval in Review"
                       : status == "failed"   ? "Calendar change failed; check the calendar before retrying"
                       : status == "rejected" ? "Calendar change was blocked"
                                              : "Calendar change is being processed";
  return {{"action_id", action_id},
          {"status", status},
          {"operation", op},
          {"review_url", status == "proposed" ? Json("/review") : Json()},
          {"mirror_state", status == "executed" ? Json("awaiting_sync") : Json()},
          {"result", result}};
}

// Without an event_ref this describes an empty create form. With one, refusals from gate come back
// as writable false plus a reason, while an unusable ref or timezone throws.
Json metadata(store::Db& con, const Json& cfg, const util::Clock& clock, const std::optional<std::string>& event_ref,
              const Seams& seams) {
  (void)clock;
  const std::string zone = zone_of(cfg);
  Json out = Json::object();
  out["event_ref"] = event_ref ? Json(*event_ref) : Json();
  out["timezone"] = zone;
  if (!event_ref) {
    const std::string reason = gate(con, cfg, nullptr, true, seams);
    out["writable"] = reason.empty();
    out["reason"] = reason;
    out["stale_token"] = nullptr;
    out["calendar"] = default_write_calendar(cfg);
    out["fields"] = {{"title", ""}, {"start", ""}, {"end", ""}, {"location", ""}};
    return out;
  }
  const Entry e = read_entry(con, *event_ref);
  std::string reason = gate(con, cfg, &e, true, seams);
  // The form needs both times, so an entry without an end is shown but not editable. submit
  // enforces the same rule.
  if (reason.empty() && (!e.end || e.end->empty())) reason = "This event has no recorded end time";
  out["writable"] = reason.empty();
  out["reason"] = reason;
  out["stale_token"] = e.token;
  out["calendar"] = e.calendar;
  // Title and location pass through privacy::rehydrate for display; submit rehydrates the stored
  // texts again before comparing them with what was sent.
  out["fields"] = {{"title", privacy::rehydrate(con, e.summary)},
                   {"start", local_minute(e.start, zone)},
                   {"end", local_minute(e.end, zone)},
                   {"location", privacy::rehydrate(con, e.location)}};
  return out;
}

// Refusals throw CalendarEditError with a text for the user. On success the result is the receipt
// of the new action, or of the earlier one for a repeated request.
Json submit(store::Db& con, const Json& cfg, const util::Clock& clock, const Json& body, const Seams& seams) {
  if (!body.is_object()) throw CalendarEditError("Expected calendar fields.");
  const std::string op = util::text_of(body, "operation");
  if (op != "create" && op != "update" && op != "cancel") throw CalendarEditError("Choose create, update, or delete");
  const std::string raw_id = util::text_of(body, "request_id");
  std::string request_id;
  if (!parse_uuid(raw_id, request_id)) throw CalendarEditError("This edit needs a new request ID");
  if (request_id != raw_id) throw CalendarEditError("This edit needs a canonical request ID");
  const std::string fingerprint = request_fingerprint(body);
  // Comes before the event and gate checks so that a retry still gets its receipt when the first
  // attempt has since changed the event or the connection has gone.
  if (auto prior = prior_receipt(con, request_id, fingerprint)) return *prior;
  const std::string zone = zone_of(cfg);
  const std::string ref = util::text_of(body, "event_ref");
  // This first pass runs the writable check outside the transaction. Its findings are not kept:
  // the entry is read again below.
  if (op != "create") {
    const Entry e = read_entry(con, ref);
    if (const std::string r = gate(con, cfg, &e, true, seams); !r.empty()) throw CalendarEditError(r);
  } else if (const std::string r = gate(con, cfg, nullptr, true, seams); !r.empty()) {
    throw CalendarEditError(r);
  }

  store::ImmediateTx tx(con);
  // Looked up again because the same request may have been recorded between the first lookup and
  // the start of the transaction.
  if (auto prior = prior_receipt(con, request_id, fingerprint)) {
    tx.commit();
    return *prior;
  }
  // prior_receipt searches action_outbox params for these two keys, so renaming them here alone
  // would break retry detection.
  Json params = {{"editor_request_id", request_id}, {"editor_input_hash", fingerprint}};
  std::vector<std::string> source_refs{"calendar-editor:" + request_id};
  std::optional<Entry> entry;
  std::string plan_event_id;
  if (op != "create") {
    Entry e = read_entry(con, ref);
    // Must precede stand_in: a plan entry's token is hashed from its plan row, and the events row
    // it is swapped for has a different one.
    if (util::text_of(body, "stale_token") != e.token) throw CalendarEditError("That event changed; refresh it before editing");
    if (e.plan) {
      plan_event_id = util::text_of(e.row, "event_id");
      // From here on the entry is an events row with an "event:" ref, which is what the proposal
      // refers to. plan_event_id keeps the link back to the plan row.
      e = read_entry(con, stand_in(con, e));
    }
    if (const std::string r = gate(con, cfg, &e, false, seams); !r.empty()) throw CalendarEditError(r);
    if (!e.end || e.end->empty()) throw CalendarEditError("This event has no recorded end time");
    params["event_ref"] = e.ref;
    source_refs.push_back(e.ref);
    entry = std::move(e);
  } else if (const std::string r = gate(con, cfg, nullptr, false, seams); !r.empty()) {
    throw CalendarEditError(r);
  }
  // Title, start and end in that order, for apply_owner_edit. It stays empty for a cancel.
  std::optional<std::tuple<std::string, std::string, std::string>> content;
  if (op == "cancel") {
    params["summary"] = entry->summary.empty() ? std::string("Calendar event") : entry->summary;
    params["reason"] = "Owner deleted this event in the calendar editor";
  } else {
    const std::string title = checked_text(body, "title", 240, "Title is invalid", true);
    if (title.empty()) throw CalendarEditError("Title is required");
    const std::string location = checked_text(body, "location", 500, "Location is invalid", false);
    // An untouched field returns the exact stored instant. If 09:30:45 was shown as 09:30, sending
    // 09:30 back keeps the seconds and records no change. It also lets an event in a repeated
    // clock-change hour keep its time, which parse_local_form_time would refuse.
    auto read_time = [&](const char* key, const std::optional<std::string>& stored) {
      if (stored && !stored->empty()) {
        const auto at = util::parse_iso_instant(*stored, false);
        if (!at) throw CalendarEditError("The saved event time is invalid");
        if (body.contains(key) && body[key].is_string() && body[key].get<std::string>() == local_minute(stored, zone))
          return *at;
      }
      return parse_local_form_time(body.contains(key) ? body[key] : Json(), zone);
    };
    const Instant start = read_time("start", entry ? entry->start : std::nullopt);
    const Instant end = read_time("end", entry ? entry->end : std::nullopt);
    // Equal times are refused too, so an event needs a positive length.
    if (!(end > start)) throw CalendarEditError("End must be after start");
    if (op == "create") {
      params["summary"] = title;
      params["start"] = util::iso_utc(start);
      params["end"] = util::iso_utc(end);
      params["location"] = location;
      // When no default is known the key is left out altogether, not sent as an empty string.
      if (const std::string cal = default_write_calendar(cfg); !cal.empty()) params["calendar"] = cal;
    } else {
      Json changes = Json::object();
      // Compared with the rehydrated text because that is what the form displayed; against the
      // stored text, an untouched title could look edited.
      if (title != privacy::rehydrate(con, entry->summary)) changes["summary"] = title;
      if (start != *util::parse_iso_instant(*entry->start, false)) changes["start"] = util::iso_utc(start);
      if (end != *util::parse_iso_instant(*entry->end, false)) changes["end"] = util::iso_utc(end);
      if (location != privacy::rehydrate(con, entry->location)) changes["location"] = location;
      if (changes.empty()) throw CalendarEditError("There are no changes to save");
      params["changes"] = changes;
      params["reason"] = "Owner edited this event in the calendar editor";
    }
    content = std::make_tuple(title, util::iso_utc(start), util::iso_utc(end));
  }
  // A missing callback is a wiring error, so it throws std::runtime_error and not the
  // CalendarEditError used for user-facing refusals.
  if (!seams.propose) throw std::runtime_error("calendar edit has no proposal seam");
  const std::int64_t id = seams.propose(con, cfg, clock, "calendar." + op, params, source_refs);
  if (con.in_transaction()) con.commit();
  Json out = receipt(con, id);
  // The plan row is updated only once the action has executed. A proposed, failed or rejected
  // action leaves it as it was.
  if (!plan_event_id.empty() && out["status"] == "executed" && seams.apply_owner_edit) {
    seams.apply_owner_edit(con, cfg, clock, plan_event_id, op == "cancel" ? std::nullopt : content);
    if (con.in_transaction()) con.commit();
  }
  return out;
}

}  // namespace kavio::calendar::calendar_edit
