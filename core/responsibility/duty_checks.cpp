/*
 * Runs the owner's standing checks over stored obligations, responsibilities and calendar events,
 * and turns each result into a JSON receipt. A caller finds a check by template id in HANDLERS;
 * the checks written out here read their rows, sort them into findings and missing facts, and hand
 * both to _receipt, which hashes them into a marker and compares it with the previous receipt.
 * Calendar data takes one path: _calendar_entries filters and deduplicates, _events turns the
 * entries into JSON, and the calendar checks and source_version read that. source_version hashes a
 * check's input rows without running the check. The only state held between calls that can be
 * changed here is the crossings hook, which commitments calls before it reads.
 */
#include "responsibility/duty_checks.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <unordered_set>

#include "modules/module_birth.hpp"
#include "modules/scope.hpp"
#include "responsibility/deadline_watch.hpp"
#include "responsibility/meeting_brief.hpp"
#include "responsibility/social_attention.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/json_walk.hpp"
#include "util/seams.hpp"

namespace kavio::duty_checks {

using nlohmann::ordered_json;
using store::Db;

namespace {

// A function-local static is built on first use, so the hook can be set or read during static
// initialisation in any order. It stays empty until set, which is why commitments tests it before
// calling.
Crossings& crossings_slot() {
  static Crossings fn;
  return fn;
}

// The first sort term is 0 for dated rows and 1 for undated ones, so when the limit of 100 cuts
// the list, undated rows go first. The id settles equal deadlines, which keeps the row order, and
// so the digests over it, stable.
const char* const Q_COMMITMENTS =
    "SELECT id, what, tau, state, user_confirmed, updated_at FROM obligations"
    " WHERE debtor = 'owner' AND state IN ('requested', 'promised')"
    " ORDER BY (tau IS NULL OR tau = ''), tau, id LIMIT 100";
// Rows in waiting_owner are read although waiting() makes no finding of them: they still count as
// facts, so a change in one alters the marker and the source version.
const char* const Q_WAITING =
    "SELECT id, judgment, state, next_wakeup, updated_at FROM responsibilities"
    " WHERE state IN ('waiting_evidence', 'waiting_owner', 'blocked')"
    " ORDER BY (next_wakeup IS NULL OR next_wakeup = ''), next_wakeup, id LIMIT 100";
const char* const Q_WEEK =
    "SELECT id, judgment, state, updated_at FROM responsibilities WHERE updated_at >= ?"
    " ORDER BY updated_at DESC, id DESC LIMIT 100";

std::vector<ordered_json> rows_of(Db& con, const char* sql, const std::vector<store::Param>& params = {}) {
  std::vector<ordered_json> out;
  for (const auto& r : con.query(sql, params)) out.push_back(store::row_json(r));
  return out;
}

std::vector<ordered_json> week_rows(Db& con, const util::Clock& clock) {
  // A rolling window of 168 hours back from now, not a calendar week, so a row can leave it merely
  // because time passes.
  return rows_of(con, Q_WEEK, {util::iso_utc(clock.now() - std::chrono::hours(24 * 7))});
}

// Row objects as lists of their values in the order named.
ordered_json value_lists(const std::vector<ordered_json>& rows, std::initializer_list<const char*> cols) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) {
    ordered_json row = ordered_json::array();
    // A column the row lacks becomes null instead of being skipped, so each value keeps its
    // position in the list.
    for (const char* c : cols) row.push_back(r.contains(c) ? r[c] : ordered_json());
    out.push_back(std::move(row));
  }
  return out;
}

// Text passes through unquoted, null becomes empty and anything else its compact JSON, so an id of
// 42 gives "42" and can be appended to a reference prefix.
std::string as_text(const ordered_json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  return util::compact_json(v);
}

ordered_json finding(const std::string& kind, const std::string& title, const std::vector<std::string>& refs) {
  return ordered_json{{"kind", kind}, {"title", title}, {"source_refs", refs}};
}

ordered_json missing_entry(const std::string& ref, const std::string& reason) {
  return ordered_json{{"source_ref", ref}, {"reason", reason}};
}

std::string event_ref(const ordered_json& e) { return "event:" + as_text(e["id"]); }

}  // namespace

void set_deadline_crossings(Crossings fn) { crossings_slot() = std::move(fn); }
KAVIO_SEAM("responsibility.duty_checks.deadline_crossings", crossings_slot());

// Keys are sorted before hashing, so two objects that differ only in member order give one digest;
// the order of array elements still counts. Changing the text form here changes every marker and
// source version, and stored ones would no longer match.
std::string digest(const ordered_json& value) {
  return util::sha256_hex(util::json_text(util::sorted_keys(value), util::JsonForm::Readable));
}

// Binds a node to the home that code_home picks from its matter sources, the preferred names and
// the evidence. The sources are worked out first because the choice takes them as input.
void _place_by_code(store::Db& con, const util::Clock& clock, std::int64_t case_id, std::int64_t node_id,
                    std::int64_t revision, const std::vector<std::string>& preferred,
                    const std::vector<std::string>& evidence) {
  namespace mb = modules::module_birth;
  const auto node = mb::node_record(con, node_id);
  // A node without a record is left unbound, and the caller is not told.
  if (!node) return;
  const auto sources = modules::scope::matter_sources(con, *node, evidence);
  mb::bind(con, clock, case_id, mb::code_home(con, clock, *node, revision, preferred, sources, evidence), node_id);
}

// Null and other non-text values give no instant rather than an error, so callers can pass a
// nullable column straight in and treat absent and unreadable dates alike.
std::optional<util::Instant> _stamp(const ordered_json& text) {
  if (!text.is_string()) return std::nullopt;
  return util::parse_iso_instant(text.get<std::string>(), false);
}

// Gives local wall time without a year, such as "Tue 05 Mar 14:30" for that minute on 5 March
// 2024. A value that _stamp cannot read yields a fixed phrase, so the result can go into a report
// line unchecked.
std::string _when(const ordered_json& text, const ordered_json& cfg) {
  const auto at = _stamp(text);
  if (!at) return "Date unresolved";
  using namespace std::chrono;
  static const std::array<const char*, 7> WEEKDAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  util::LocalTime local;
  // A configured zone that cannot be used must not stop a report, so the time is then shown in
  // UTC.
  try {
    local = util::to_local(*at, util::configured_zone(cfg));
  } catch (const std::exception&) {
    local = util::to_local(*at, "UTC");
  }
  // Flooring to the day splits the wall time into a date and the time since midnight. The weekday
  // encoding starts at 0 for Sunday, as WEEKDAYS does, while months count from 1, hence the minus
  // one below.
  const auto day = floor<days>(local.wall);
  const year_month_day ymd{day};
  const weekday wd{day};
  const hh_mm_ss<minutes> hm{floor<minutes>(local.wall - day)};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s %02u %s %02d:%02d", WEEKDAYS[wd.c_encoding()], unsigned(ymd.day()),
                MONTHS[unsigned(ymd.month()) - 1], int(hm.hours().count()), int(hm.minutes().count()));
  return buf;
}

namespace {

// One event row as stored, with the payload still unparsed; ts_end is empty only where the column
// is null.
struct WindowRow {
  std::int64_t id;
  std::string ts;
  std::optional<std::string> ts_end;
  std::string payload;
};

// The payload fields the window reads, from the payload text without
// building it: as the decoded object would give them (a key given twice
// holds its last value), all empty when the text is no JSON object.
class PayloadFields : public util::JsonWalk {
 public:
  std::string title, summary, location, calendar, status;
  // Holds the id only when it is text. With {"source_record_id": 7} this stays empty while
  // names_record turns true, so the store is still asked about a newer copy.
  std::optional<std::string> record_id;
  bool names_record = false;   // a `source_record_id` key of any value
  bool deleted = false, all_day = false;

  // False when the text does not parse.
  bool read(std::string_view text) {
    // A text that breaks off midway may have filled some fields already, so they are all reset. A
    // valid text that is no object, such as [1], is reset too but still returns true, because it
    // did parse.
    const bool ok = walk(text);
    if (!ok || !object_) *this = PayloadFields();
    return ok;
  }

  bool null() override { return member(nullptr, nullptr); }
  bool boolean(bool v) override { return member(nullptr, &v); }
  bool number_integer(number_integer_t) override { return member(nullptr, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return member(nullptr, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return member(nullptr, nullptr); }
  bool string(string_t& v) override { return member(&v, nullptr); }
  bool binary(binary_t&) override { return member(nullptr, nullptr); }
  bool start_object(std::size_t n) override {
    // Depth 0 means this object is the whole payload. The member call has to come before the base
    // call, while the walk still stands in the parent: that way a nested object counts as the
    // value of its parent's key.
    if (depth() == 0) object_ = true;
    member(nullptr, nullptr);   // a member's value that is no text
    return JsonWalk::start_object(n);
  }
  bool start_array(std::size_t n) override {
    member(nullptr, nullptr);
    return JsonWalk::start_array(n);
  }
  bool key(string_t& k) override {
    // Keys inside nested objects are ignored, so a "title" deeper down cannot replace the
    // top-level one.
    if (!in_top_object()) return true;
    static const std::map<std::string_view, Field> FIELDS = {
        {"title", Field::Title},       {"summary", Field::Summary},   {"location", Field::Location},
        {"calendar", Field::Calendar}, {"status", Field::Status},     {"source_record_id", Field::RecordId},
        {"deleted", Field::Deleted},   {"all_day", Field::AllDay}};
    const auto it = FIELDS.find(k);
    field_ = it == FIELDS.end() ? Field::None : it->second;
    // Set once and not cleared by a later duplicate key, even when that one holds null.
    if (field_ == Field::RecordId) names_record = true;
    return true;
  }

 private:
  enum class Field { None, Title, Summary, Location, Calendar, Status, RecordId, Deleted, AllDay };

  // A top-level member's value: text, a boolean, or neither (both null).
  bool member(string_t* text, const bool* flag) {
    // Values below the top level, and the payload's own outermost value, belong to no field and
    // change nothing.
    if (!in_top_object()) return true;
    std::string* slot = nullptr;
    switch (field_) {
      case Field::Title: slot = &title; break;
      case Field::Summary: slot = &summary; break;
      case Field::Location: slot = &location; break;
      case Field::Calendar: slot = &calendar; break;
      case Field::Status: slot = &status; break;
      case Field::RecordId:
        // Each occurrence overwrites the last, so a text id followed by a null one ends as no id,
        // matching what a decoded object would hold.
        record_id = text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
        break;
      case Field::Deleted: deleted = flag && *flag; break;
      case Field::AllDay: all_day = flag && *flag; break;
      case Field::None: break;
    }
    // The parser lets a string handler take its buffer, so the text is moved, not copied. A value
    // that is no text clears the slot: {"title": "A", "title": null} ends with an empty title.
    if (slot) *slot = text ? std::move(*text) : std::string();
    field_ = Field::None;
    return true;
  }

  bool object_ = false;
  Field field_ = Field::None;
};

}  // namespace

// Works in stages: read the candidate rows, sort them, drop superseded ones up to the limit, fetch
// the roles of the rest in one query, then drop cancelled and repeated entries while building the
// result. The result is in start order, which day_readiness and next_event depend on.
std::vector<CalendarEntry> _calendar_entries(Db& con, const util::Clock& clock, int hours, int limit) {
  // Read once so that all three bounds of the query refer to the same moment.
  const util::Instant now = clock.now();
  // Entries found by their start, which lies at most four days before now
  // for any entry of up to two days (offsets of stored texts included), and
  // the longer ones starting earlier (and texts that do not parse) through
  // their own index. The two reads are disjoint, and neither walks the
  // calendar's future.
  std::vector<WindowRow> rows;
  {
    // With now at 10 June 12:00 and 48 hours, the first half takes starts from 6 June 12:00 to
    // before 12 June 12:00, the second half longer events that began before 6 June 12:00. An event
    // without an end counts as ending at its start, so it drops out once begun. SQLite refuses the
    // statement if an index named by INDEXED BY cannot be used, so the conditions and the two
    // indexes must change together.
    auto st = con.prepare(
        "SELECT id, ts, ts_end, payload FROM events INDEXED BY idx_events_source_ts"
        " WHERE source = 'calendar' AND ts >= ?3 AND ts < ?2 AND COALESCE(ts_end, ts) >= ?1"
        " UNION ALL SELECT id, ts, ts_end, payload FROM events INDEXED BY idx_events_calendar_long"
        " WHERE source = 'calendar' AND COALESCE(julianday(COALESCE(ts_end, ts)) - julianday(ts), 1e9) > 2"
        "  AND COALESCE(ts_end, ts) >= ?1 AND ts < ?3");
    st.bind(1, util::iso_utc(now))
        .bind(2, util::iso_utc(now + std::chrono::hours(hours)))
        .bind(3, util::iso_utc(now - std::chrono::hours(4 * 24)));
    // SQLite's column text lasts only until the next step, so the views are copied into the row.
    while (st.step())
      rows.push_back({st.get_int(0), std::string(st.text_view(1)),
                      st.is_null(2) ? std::nullopt : std::optional<std::string>(st.text_view(2)),
                      std::string(st.text_view(3))});
  }
  // By start, the newer of one start first; the texts sort as SQLite sorts
  // them (byte by byte), and the rows are sorted, not their payloads.
  std::vector<std::size_t> order(rows.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Of two rows with one start, ids 3 and 9, row 9 comes first. The duplicate filter below keeps
  // the first it meets, so this is also what makes the newest copy win.
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const int c = rows[a].ts.compare(rows[b].ts);
    return c != 0 ? c < 0 : rows[a].id > rows[b].id;
  });
  // A row whose source record has a newer copy in the same calendar is left
  // out. Only a payload that names a record id (or does not parse here) can
  // have one; the store decides, as its record index reads the id.
  auto newer = con.prepare(
      "SELECT 1 FROM events e WHERE e.id = ?1"
      " AND (CASE WHEN json_valid(e.payload) THEN json_extract(e.payload, '$.source_record_id') END) IS NOT NULL"
      " AND EXISTS (SELECT 1 FROM events n WHERE n.source = 'calendar'"
      "  AND (CASE WHEN json_valid(n.payload) THEN json_extract(n.payload, '$.source_record_id') END) ="
      "   (CASE WHEN json_valid(e.payload) THEN json_extract(e.payload, '$.source_record_id') END)"
      "  AND n.id > e.id"
      "  AND COALESCE(json_extract(n.payload, '$.calendar'), '') = COALESCE(json_extract(e.payload, '$.calendar'), ''))");
  // Points into rows, which must not grow or be reordered from here on; that is why only the index
  // list was sorted.
  struct Kept {
    WindowRow* row;
    PayloadFields payload;
  };
  std::vector<Kept> kept;
  for (const std::size_t i : order) {
    // The limit counts rows before cancelled and repeated ones are dropped below, so the result
    // can hold fewer entries than the limit. Superseded rows do not use it up.
    if (static_cast<int>(kept.size()) >= limit) break;
    WindowRow& r = rows[i];
    PayloadFields payload;
    const bool parsed = payload.read(r.payload);
    if (!parsed || payload.names_record) {
      // SQLite takes no new binding on a statement that has been stepped until it is reset, and
      // this one is reused for each row.
      newer.reset();
      newer.bind(1, r.id);
      // The newer copy need not lie in the window: an event moved to next month still hides its
      // old row here.
      if (newer.step()) continue;
    }
    kept.push_back({&r, std::move(payload)});
  }
  std::map<std::string, std::pair<ordered_json, ordered_json>> roles;
  // One query covers all kept rows, with the references bound as a single JSON text such as
  // ["event:4","event:9"]. With nothing kept there is nothing to ask.
  if (!kept.empty()) {
    // The references need no escapes: the list's text is written directly.
    std::string list = "[";
    for (const auto& k : kept) {
      if (list.size() > 1) list += ',';
      list += "\"event:";
      list += std::to_string(k.row->id);
      list += '"';
    }
    list += ']';
    auto st = con.prepare("SELECT event_ref, role, subject FROM agenda_event_roles"
                          " WHERE event_ref IN (SELECT value FROM json_each(?))");
    st.bind(1, list);
    while (st.step()) roles[st.get_text(0)] = {store::value_json(st.value(1)), store::value_json(st.value(2))};
  }
  std::vector<CalendarEntry> out;
  out.reserve(kept.size());
  std::unordered_set<std::string> seen;
  for (auto& k : kept) {
    WindowRow& r = *k.row;
    PayloadFields& payload = k.payload;
    const std::string& status = payload.status;
    // Checked only after the search for newer copies. A cancelled newer copy therefore first hides
    // the older row and is then dropped itself, so the event disappears altogether.
    if (status == "cancelled" || status == "canceled" || status == "deleted") continue;
    if (payload.deleted) continue;
    CalendarEntry e;
    e.title = std::move(payload.title);
    // The fallbacks must run before the key is built, since the key uses the title as it will be
    // shown.
    if (e.title.empty()) e.title = std::move(payload.summary);
    if (e.title.empty()) e.title = "Calendar event";
    e.location = std::move(payload.location);
    // (calendar, title, start, end, location), each field length-prefixed.
    std::string key;
    // The length prefixes stop neighbouring fields from running together: "ab","c" gives 2:ab1:c
    // while "a","bc" gives 1:a2:bc. A null end is written as "-;" and so differs from an empty
    // one, "0:".
    const std::string* parts[] = {&payload.calendar, &e.title, &r.ts, r.ts_end ? &*r.ts_end : nullptr, &e.location};
    for (const std::string* part : parts) {
      if (!part) {
        key += "-;";
        continue;
      }
      key += std::to_string(part->size());
      key += ':';
      key += *part;
    }
    if (!seen.insert(std::move(key)).second) continue;
    e.id = r.id;
    // The row's texts may be moved out only now, because the key above was built from them.
    e.start = std::move(r.ts);
    e.end = std::move(r.ts_end);
    e.all_day = payload.all_day;
    const auto role = roles.find("event:" + std::to_string(r.id));
    if (role != roles.end()) {
      e.claim = role->second.first;
      e.subject = role->second.second;
    }
    e.record_id = std::move(payload.record_id);
    e.calendar = std::move(payload.calendar);
    out.push_back(std::move(e));
  }
  return out;
}

// The record id and calendar name are not carried over, so a change in those alone does not show
// in digests made from these objects.
std::vector<ordered_json> _events(Db& con, const util::Clock& clock, int hours, int limit) {
  std::vector<ordered_json> out;
  for (auto& c : _calendar_entries(con, clock, hours, limit)) {
    // Built member by member: an initializer list copies every value twice.
    ordered_json event = ordered_json::object();
    event["id"] = c.id;
    event["start"] = std::move(c.start);
    // A missing end becomes null, which _stamp reads as no date, so the key is present in every
    // event.
    event["end"] = c.end ? ordered_json(std::move(*c.end)) : ordered_json();
    event["title"] = std::move(c.title);
    event["location"] = std::move(c.location);
    event["all_day"] = c.all_day;
    event["claim"] = std::move(c.claim);
    event["subject"] = std::move(c.subject);
    out.push_back(std::move(event));
  }
  return out;
}

// Tells whether an event occupies the owner. An event nobody has classed counts as taking time;
// day_readiness then marks its overlaps as unconfirmed instead of dropping them.
bool takes_time(const ordered_json& e) {
  if (e.value("all_day", false)) return false;
  const std::string claim = util::text_of(e, "claim");
  return claim != "notice" && claim != "do";
}

ordered_json _receipt(const std::string& title, const ordered_json& facts, const ordered_json& findings,
                      const std::vector<std::string>& lines, const ordered_json* previous, const ordered_json& missing,
                      const ordered_json& extra) {
  // Title, report lines and extra stay out of the marker, so rewording a report is no change.
  // Findings are in it because they can change while the rows do not: a commitment passing from
  // due_soon to overdue gives a new marker.
  const std::string marker = digest(ordered_json::array({facts, findings, missing}));
  // With no previous receipt, or one that is no object, the result counts as new. A match outranks
  // the findings: the status is then checked_no_change even though the findings are still listed.
  const bool same = previous && previous->is_object() && util::text_of(*previous, "marker") == marker;
  // The set lists each reference once and in sorted order, for example when one event takes part
  // in two overlaps.
  std::set<std::string> refs;
  for (const auto& f : findings)
    if (f.contains("source_refs"))
      for (const auto& r : f["source_refs"])
        if (r.is_string()) refs.insert(r.get<std::string>());
  std::string report;
  for (std::size_t i = 0; i < lines.size(); ++i) report += (i ? "\n" : "") + lines[i];
  const std::size_t n = findings.size();
  // When the number of facts reaches LIMIT, a complete read cannot be told from one that was cut,
  // so partial is then true.
  ordered_json out = {
      {"status", same ? "checked_no_change" : (n ? "findings" : "checked_clear")},
      {"effect", "local_report"},
      {"title", title},
      {"marker", marker},
      {"findings", findings},
      {"report", report},
      {"source_refs", std::vector<std::string>(refs.begin(), refs.end())},
      {"missing", missing},
      {"summary", n ? title + ": " + std::to_string(n) + " finding(s)." : title + ": no actionable change found."},
      {"verification",
       {{"method", "structured_source_comparison"},
        {"checked", facts.size()},
        {"limit", LIMIT},
        {"partial", facts.size() >= static_cast<std::size_t>(LIMIT)}}}};
  // Applied last, so a key in extra replaces a standard one of the same name; callers have to
  // avoid names such as status or marker unless they mean that.
  for (auto it = extra.begin(); it != extra.end(); ++it) out[it.key()] = it.value();
  return out;
}

// ---- the checks ----

ordered_json commitments(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json* previous) {
  long long queued = 0;
  // The hook runs before the rows are read, so that the rows reflect whatever it changed.
  if (crossings_slot()) queued = crossings_slot()(con, clock);
  // Commits whatever transaction is open on the connection, including one begun by the caller. Do
  // not call this check inside work that may have to be rolled back.
  if (con.in_transaction()) con.commit();
  const auto rows = rows_of(con, Q_COMMITMENTS);
  const util::Instant now = clock.now();
  const util::Instant horizon = now + std::chrono::hours(48);
  ordered_json findings = ordered_json::array(), missing = ordered_json::array();
  std::vector<std::string> lines;
  for (const auto& r : rows) {
    const std::string ref = "obligation:" + as_text(r["id"]);
    // Confirmation is tested before the date, so an unconfirmed commitment is listed as missing
    // and never as overdue, however old its deadline.
    if (!util::truthy(r["user_confirmed"])) {
      missing.push_back(missing_entry(ref, "commitment_unconfirmed"));
      continue;
    }
    const auto due = _stamp(r["tau"]);
    if (!due) {
      missing.push_back(missing_entry(ref, "deadline_unresolved"));
      continue;
    }
    // With now at Monday 09:00, a deadline of Monday 09:00 is overdue, Wednesday 09:00 is due soon
    // and Wednesday 09:01 is left out. Rows left out here remain in the facts.
    if (*due > horizon) continue;
    const bool overdue = *due <= now;
    const std::string what = as_text(r["what"]);
    ordered_json f = finding(overdue ? "overdue" : "due_soon", what, {ref});
    f["due_at"] = r["tau"];
    findings.push_back(std::move(f));
    lines.push_back(std::string(overdue ? "Overdue · " : "Due soon · ") + _when(r["tau"], cfg) + " · " + what);
  }
  const ordered_json extra = {{"deadline_changes_queued", queued},
                              {"next_step", queued ? "existing_consequence_review" : "wait_for_source_or_due_time"}};
  return _receipt("Commitments needing attention", rows, findings, lines, previous, missing, extra);
}

ordered_json day_readiness(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json* previous) {
  const auto events = _events(con, clock);
  ordered_json findings = ordered_json::array(), missing = ordered_json::array();
  std::vector<std::string> lines;
  // Gives start and end only when both parse and the end lies after the start, so the overlap sums
  // below never see an empty or reversed interval.
  auto span = [](const ordered_json& e) -> std::optional<std::pair<util::Instant, util::Instant>> {
    const auto s = _stamp(e["start"]), t = _stamp(e["end"]);
    if (!s || !t || *t <= *s) return std::nullopt;
    return std::make_pair(*s, *t);
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& a = events[i];
    const auto sa = span(a);
    if (!sa) {
      // Noted before takes_time is asked, so an event that would not occupy the owner is also
      // reported when its duration is unknown.
      missing.push_back(missing_entry(event_ref(a), "duration_unresolved"));
      continue;
    }
    if (!takes_time(a)) continue;
    // Starting at i + 1 compares each pair once and leaves b as the later starter.
    for (std::size_t j = i + 1; j < events.size(); ++j) {
      const auto& b = events[j];
      const auto sb = span(b);
      if (!sb || !takes_time(b)) continue;
      // Events come in start order, so once one begins at or after the end of a, the rest are
      // taken to do so too. Without that order this would have to be a continue.
      if (sb->first >= sa->second) break;
      // The overlap runs from the later start to the earlier end: 10:00–11:00 against 10:30–12:00
      // gives 11:00 minus 10:30, 30 minutes. Part minutes are cut off, so an overlap under one
      // minute becomes 0 and is skipped.
      const auto minutes =
          std::chrono::duration_cast<std::chrono::minutes>(std::min(sa->second, sb->second) - sb->first).count();
      if (minutes <= 0) continue;
      const bool unjudged = a["claim"].is_null() || b["claim"].is_null();
      const std::string title = as_text(a["title"]) + " / " + as_text(b["title"]);
      ordered_json f = finding(unjudged ? "possible_overlap" : "overlap", title, {event_ref(a), event_ref(b)});
      f["minutes"] = minutes;
      findings.push_back(std::move(f));
      std::string line = _when(b["start"], cfg) + " · " + std::to_string(minutes) + "-minute overlap: " + title + ".";
      if (unjudged) line += " Whether both require your attendance is unconfirmed.";
      lines.push_back(std::move(line));
    }
  }
  const ordered_json extra = {{"next_step", findings.empty() ? "wait_for_calendar_change" : "owner_calendar_review"}};
  return _receipt("Calendar conflicts in the next two days", events, findings, lines, previous, missing, extra);
}

ordered_json next_event(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json* previous) {
  const util::Instant now = clock.now();
  // Points into the events list, which therefore has to stay alive and unchanged until the receipt
  // is built.
  const ordered_json* next = nullptr;
  const auto events = _events(con, clock);
  for (const auto& e : events) {
    const auto s = _stamp(e["start"]);
    // Strictly later than now: the list also holds events already running, and those are passed
    // over.
    if (s && *s > now && takes_time(e)) {
      next = &e;
      break;
    }
  }
  // Facts, findings and missing are all empty here, so the marker is the same each time and a
  // second round without an event reports no change.
  if (!next)
    return _receipt("Next event", ordered_json::array(), ordered_json::array(), {}, previous, ordered_json::array(),
                    {{"next_step", "wait_for_calendar_change"}});
  const ordered_json& e = *next;
  const std::string title = as_text(e["title"]);
  const ordered_json findings = ordered_json::array({finding("itinerary", title, {event_ref(e)})});
  std::vector<std::string> lines = {title, _when(e["start"], cfg) + " – " + _when(e["end"], cfg)};
  ordered_json missing = ordered_json::array();
  const std::string location = as_text(e["location"]);
  if (!location.empty()) lines.push_back("Location: " + location);
  else missing.push_back(missing_entry(event_ref(e), "location_not_recorded"));
  const ordered_json extra = {
      {"next_step", "wait_for_event_change"},
      {"scope", "Recorded time and location only; no document research or travel-time estimate."}};
  // Only the chosen event is passed as fact, so changes to other events leave the marker alone,
  // although they do alter source_version.
  return _receipt("Next event itinerary", ordered_json::array({e}), findings, lines, previous, missing, extra);
}

ordered_json waiting(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json* previous) {
  const auto rows = rows_of(con, Q_WAITING);
  const util::Instant now = clock.now();
  ordered_json findings = ordered_json::array(), missing = ordered_json::array();
  std::vector<std::string> lines;
  for (const auto& r : rows) {
    if (util::text_of(r, "state") == "waiting_owner") continue;
    const std::string ref = "responsibility:" + as_text(r["id"]);
    const auto wake = _stamp(r["next_wakeup"]);
    // Without a readable wake time nothing can be called due, so the row is listed as missing
    // instead.
    if (!wake) {
      missing.push_back(missing_entry(ref, "no_dated_wake"));
      continue;
    }
    // A wake time equal to now already counts as due.
    if (*wake > now) continue;
    const std::string judgment = as_text(r["judgment"]);
    findings.push_back(finding("follow_up_due", judgment, {ref}));
    lines.push_back("Review due " + _when(r["next_wakeup"], cfg) + " · " + judgment);
  }
  const ordered_json extra = {{"next_step", "existing_responsibility_review"},
                              {"scope", "No reply inferred and no outgoing follow-up sent."}};
  return _receipt("Waiting work due for review", rows, findings, lines, previous, missing, extra);
}

ordered_json weekly(Db& con, const ordered_json&, const util::Clock& clock, const ordered_json* previous) {
  const auto rows = week_rows(con, clock);
  static const std::set<std::string> OPEN = {"pending", "working", "waiting_owner", "waiting_action",
                                             "waiting_evidence"};
  std::vector<const ordered_json*> done, blocked, open;
  std::map<std::string, std::int64_t> counts;
  for (const auto& r : rows) {
    const std::string state = util::text_of(r, "state");
    // Counts every row read, also those beyond the four shown per group.
    ++counts[state];
    // Rows arrive newest first, so each group keeps its four latest. A fifth done row matches no
    // later branch, because neither done nor blocked is in OPEN, and is only counted. Three groups
    // of four give the report_limit of 12.
    if (state == "done" && done.size() < 4) done.push_back(&r);
    else if (state == "blocked" && blocked.size() < 4) blocked.push_back(&r);
    else if (OPEN.count(state) && open.size() < 4) open.push_back(&r);
  }
  ordered_json findings = ordered_json::array();
  std::vector<std::string> lines;
  for (const auto* group : {&done, &blocked, &open})
    for (const ordered_json* r : *group) {
      // A copy, because the underscores are replaced for the report line only; the finding keeps
      // waiting_owner as its kind while the line reads "waiting owner".
      std::string state = util::text_of(*r, "state");
      const std::string judgment = as_text((*r)["judgment"]);
      findings.push_back(finding(state, judgment, {"responsibility:" + as_text((*r)["id"])}));
      std::replace(state.begin(), state.end(), '_', ' ');
      lines.push_back(state + " · " + judgment);
    }
  ordered_json state_counts = ordered_json::object();
  for (const auto& [state, n] : counts) state_counts[state] = n;
  const ordered_json extra = {{"next_step", "wait_for_next_week_or_changed_work"},
                              {"state_counts", state_counts},
                              {"report_limit", 12}};
  return _receipt("This week’s progress and open work", rows, findings, lines, previous, ordered_json::array(),
                  extra);
}

ordered_json social_attention(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json* previous) {
  return kavio::social_attention::check(con, cfg, clock, previous);
}

// An id added here also needs its own branch in source_version, which otherwise gives it the
// digest of the weekly rows.
const std::map<std::string, Check>& HANDLERS() {
  static const std::map<std::string, Check> handlers = {
      {"commitment_check", commitments}, {"day_readiness", day_readiness}, {"next_event", next_event},
      {"waiting_followup", waiting},     {"weekly_review", weekly},        {"social_attention", social_attention},
      {"deadline_watch", deadline_watch::check},  {"meeting_brief", meeting_brief::check}};
  return handlers;
}

bool is_check(const std::string& template_id) { return HANDLERS().count(template_id) > 0; }

// Covers the rows a check reads, not its outcome: a commitment whose deadline merely passes keeps
// its version. When reads is given, the calendar events and their digest are kept in it and
// reused; nothing here clears them, so one object should serve one round only.
std::string source_version(Db& con, const std::string& template_id, const util::Clock& clock,
                           const ordered_json& cfg, RoundReads* reads) {
  if (template_id == "commitment_check")
    return digest(value_lists(rows_of(con, Q_COMMITMENTS), {"id", "tau", "state", "user_confirmed", "updated_at", "what"}));
  if (template_id == "day_readiness" || template_id == "next_event") {
    // The two calendar checks read the same events, so the digest worked out for one serves the
    // other.
    if (reads && reads->events_digest) return *reads->events_digest;
    ordered_json list = ordered_json::array();
    if (reads) {
      if (!reads->events) reads->events = _events(con, clock);
      // Copied, not moved, because meeting_brief may still need the cached events later in the
      // round.
      for (const auto& e : *reads->events) list.push_back(e);
    } else {
      for (auto& e : _events(con, clock)) list.push_back(std::move(e));
    }
    std::string d = digest(list);
    if (reads) reads->events_digest = d;
    return d;
  }
  if (template_id == "waiting_followup")
    return digest(value_lists(rows_of(con, Q_WAITING), {"id", "judgment", "state", "next_wakeup", "updated_at"}));
  if (template_id == "social_attention") return kavio::social_attention::source_version(con, cfg, clock);
  if (template_id == "deadline_watch") return deadline_watch::source_version(con, cfg, clock);
  if (template_id == "meeting_brief") {
    // Fills the same cache, so whichever calendar template comes first pays for the read. Without
    // reads, a null pointer is passed on.
    if (reads && !reads->events) reads->events = _events(con, clock);
    return meeting_brief::source_version(con, cfg, clock, reads ? &*reads->events : nullptr);
  }
  // Serves weekly_review and any id not named above.
  return digest(value_lists(week_rows(con, clock), {"id", "judgment", "state", "updated_at"}));
}

}  // namespace kavio::duty_checks
