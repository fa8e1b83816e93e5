/*
 * Turns stored dated events into preparation cases and closes those cases once the date behind
 * them has changed or passed. read_dated loads and sorts candidate rows, is_due narrows them to
 * those inside their lead time, and fingerprint ties a case to the exact row it was opened for.
 * check retires stale cases first and opens new ones second, so a moved date has lost its old case
 * before the search for an existing one runs. source_version digests the same due fingerprints
 * without writing. The admission callback is process-wide state.
 */
#include "responsibility/deadline_watch.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "privacy/regex.hpp"
#include "privacy/text.hpp"
#include "responsibility/duty_checks.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/seams.hpp"

namespace kavio::deadline_watch {

using nlohmann::ordered_json;
using store::Db;

namespace {

// check appends a blank line, the label and the date to this text, for example "Renewal: Thu 04
// Jun". That last line is the date "as the request states it", so the two must stay together.
const char* const REQUEST =
    "Prepare what the owner needs to act before this date closes: what falls due, the date exactly as the request "
    "states it, what follows if nothing is done, and the concrete next step with any form, reference or wording it "
    "needs. State a consequence only when the supplied records establish it, and cite those records in source_refs. "
    "Nothing is paid, cancelled or sent. Answer no_useful_output when the matter is not the owner's to act on or the "
    "records establish nothing beyond the date.";

// Built on first call, so the setter, the seam and work_admitted share one instance whatever the
// order of static initialization.
WorkAdmitted& admitted_slot() {
  static WorkAdmitted fn;
  return fn;
}

// A bare "return" is not enough: it needs a following word such as "by" or "the". The leading word
// boundary keeps "unrefundable" from matching refund, and the umlaut classes also accept spellings
// with a plain u.
const privacy::Regex& return_pattern() {
  static const privacy::Regex re(
      R"(\b(?:returns?\s+(?:window|period|by|the|until|before)|returning\s+(?:window|period|by|the|until|before)|)"
      R"(refund\w*|money.back|widerruf\w*|r[üu]ckgabe\w*|r[üu]cksend\w*|umtausch\w*))",
      privacy::Regex::Caseless);
  return re;
}

// The split German verb "läuft ... ab" may span at most 20 characters. "läuft am Freitag ab" has
// 12 between the two words and matches; a long sentence that merely ends in "ab" does not.
const privacy::Regex& renewal_pattern() {
  static const privacy::Regex re(
      R"(\b(?:renew\w*|expir\w*|auto.?renew\w*|free trial|trial ends|notice period|verl[äa]nger\w*|)"
      R"(k[üu]ndigung\w*|abl[äa]uf\w*|l[äa]uft\b.{0,20}?\bab\b|probeabo\w*))",
      privacy::Regex::Caseless);
  return re;
}

// Parses without throwing: empty or malformed text comes back as a JSON null, so callers test
// is_object() or read fields with a fallback.
ordered_json decode(const std::string& text) {
  ordered_json v = ordered_json::parse(text, nullptr, false);
  return v.is_discarded() ? ordered_json() : v;
}

// An unknown zone name falls back to UTC here, so the day calculations below can rely on a zone
// that exists.
std::string zone_of(const ordered_json& cfg) {
  const std::string zone = util::configured_zone(cfg);
  return util::zone_exists(zone) ? zone : "UTC";
}

std::string day_text(std::chrono::year_month_day d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return buf;
}

std::string day_when(std::chrono::year_month_day d) {
  // Indexed by c_encoding(), which counts from Sunday = 0, so the order of this list matters.
  // Months count from 1, hence the minus one below.
  static const std::array<const char*, 7> WEEKDAYS = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::weekday wd{std::chrono::sys_days(d)};
  char buf[24];
  std::snprintf(buf, sizeof buf, "%s %02u %s", WEEKDAYS[wd.c_encoding()], unsigned(d.day()),
                MONTHS[unsigned(d.month()) - 1]);
  return buf;
}

// Keeps the other keys of the stored result and sets only the reason: {"receipt":
// "artifact_saved"} keeps its receipt beside the new reason. A stored value that is not an object
// is replaced by a fresh one.
ordered_json with_reason(const std::string& stored, const std::string& reason) {
  ordered_json result = decode(stored);
  if (!result.is_object()) result = ordered_json::object();
  result["reason"] = reason;
  return result;
}

}  // namespace

// The same five states are spelled out in both SQL statements in check; a state added here must be
// added there too.
const std::vector<std::string>& OPEN_STATES() {
  static const std::vector<std::string> states = {"pending", "working", "waiting_owner", "waiting_evidence",
                                                  "blocked"};
  return states;
}

const std::string& label(const std::string& kind) {
  static const std::map<std::string, std::string> labels = {
      {"renewal", "Renewal"}, {"return_window", "Return window"}, {"deadline", "Deadline"}};
  // The function returns a reference, so the fallback for an unknown kind has to outlive the call.
  static const std::string none;
  auto it = labels.find(kind);
  return it == labels.end() ? none : it->second;
}

// The summary wins over the row type: a `deadline` row reading "Return the library books by
// Monday" is a return_window, and only a summary that matches neither pattern falls back to the
// type.
std::string kind_of(const std::string& summary, const std::string& type) {
  const std::string text = privacy::valid_utf8(summary);
  if (return_pattern().search(text)) return "return_window";
  if (renewal_pattern().search(text)) return "renewal";
  if (type == "deadline") return "deadline";
  return "";
}

void set_work_admitted(WorkAdmitted fn) { admitted_slot() = std::move(fn); }
KAVIO_SEAM("responsibility.deadline_watch.work_admitted", admitted_slot());

// With no callback installed the left side is true and the empty function is never called, which
// would throw.
bool work_admitted(Db& con, const ordered_json& cfg, const util::Clock& clock, std::int64_t node_id) {
  return !admitted_slot() || admitted_slot()(con, cfg, clock, node_id);
}

// Subtracts calendar days first and converts to an instant second, so a clock change in between
// does not shift the start. Seven days before 2026-04-02 in Berlin is midnight on 26 March,
// 2026-03-25T23:00:00Z, although 2 April itself is already on summer time.
util::Instant prepare_at(std::chrono::year_month_day day, int days, const std::string& zone) {
  const std::chrono::year_month_day start{std::chrono::sys_days(day) - std::chrono::days(days)};
  return util::local_day_bounds(start, zone).first;
}

util::Instant day_ends(std::chrono::year_month_day day, const std::string& zone) {
  return util::local_day_bounds(day, zone).second;
}

namespace {

// One watched row, read once; its JSON form is built only where it is used.
struct Dated {
  std::int64_t id = 0;
  std::string ts, type, summary, precision;
  std::string kind;   // found while reading for `date` rows; a `deadline` row always has one
  std::chrono::year_month_day day;
  bool timed = false;
  util::Instant closes;
  // Text form of `closes`; it is the sort key in read_dated and the value check later compares
  // with the current time.
  std::string closes_at;
  ordered_json provenance;
};

// Returns a wider set than what is due: the 48 hours added at both ends leave room for zone
// offsets and for day-long dates whose stored time lies before their closing midnight. A row is
// dropped when a later one repeats its source, type, source_record_id and summary. Rows without a
// source_record_id never hide each other, because NULL = NULL is not true in SQL.
std::vector<Dated> read_dated(Db& con, int lead_days, const util::Clock& clock, const std::string& zone) {
  using namespace std::chrono;
  const util::Instant now = clock.now();
  const auto rows = con.query(
      "SELECT e.id, e.ts, e.type, e.payload FROM events e"
      " WHERE e.type IN ('deadline', 'date') AND e.ts >= ? AND e.ts <= ? AND e.source <> 'calendar'"
      " AND NOT EXISTS (SELECT 1 FROM events n WHERE n.source = e.source"
      "  AND (CASE WHEN json_valid(n.payload) THEN json_extract(n.payload, '$.source_record_id') END)"
      "   = (CASE WHEN json_valid(e.payload) THEN json_extract(e.payload, '$.source_record_id') END)"
      "  AND n.type = e.type AND n.id > e.id"
      "  AND json_extract(n.payload, '$.summary') IS json_extract(e.payload, '$.summary'))"
      " ORDER BY e.ts, e.id LIMIT 100",
      {util::iso_utc(now - hours(48)), util::iso_utc(now + days(lead_days) + hours(48))});
  std::vector<Dated> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    ordered_json payload = decode(r.get_text("payload"));
    if (!payload.is_object()) continue;
    Dated d;
    d.summary = privacy::strip(util::text_of(payload, "summary"));
    d.ts = r.get_text("ts");
    const auto at = util::parse_iso_instant(d.ts, false);
    // Unusable rows are skipped rather than reported: without a summary there is nothing to
    // classify, and without a readable time there is no closing instant.
    if (d.summary.empty() || !at) continue;
    d.type = r.get_text("type");
    // A `date` row is watched only when its summary names a kind; a
    // `deadline` row always is, so its patterns run only for its JSON form.
    if (d.type != "deadline") {
      d.kind = kind_of(d.summary, d.type);
      if (d.kind.empty()) continue;
    }
    d.id = r.get_int("id");
    // The day is taken on the owner's wall clock, not in UTC: 2026-03-11T23:30:00Z in Berlin is 12
    // March.
    d.day = year_month_day{floor<days>(util::to_local(*at, zone).wall)};
    d.precision = util::text_of(payload, "date_precision");
    d.timed = d.precision == "datetime";
    // Only "datetime" precision closes at the stored instant; other values stay open until the
    // local midnight that ends the day.
    d.closes = d.timed ? *at : day_ends(d.day, zone);
    d.closes_at = util::iso_utc(d.closes);
    // Anything but an array becomes an empty one, so check can loop over provenance without
    // testing it.
    if (auto p = payload.find("provenance"); p != payload.end() && p->is_array()) d.provenance = std::move(*p);
    else d.provenance = ordered_json::array();
    out.push_back(std::move(d));
  }
  // The SQL order by ts is not the closing order: a timed row at 15:00 closes before a day-long
  // row stored at 00:00 of the same day. The id breaks ties and keeps the digest in source_version
  // stable.
  std::stable_sort(out.begin(), out.end(), [](const Dated& a, const Dated& b) {
    if (a.closes_at != b.closes_at) return a.closes_at < b.closes_at;
    return a.id < b.id;
  });
  return out;
}

// Covers id, time and summary only. A change to any of these makes a case stale; a change to
// provenance or precision alone does not.
std::string fingerprint(const Dated& d) { return duty_checks::digest(ordered_json::array({d.id, d.ts, d.summary})); }

// Resolves the kind that read_dated left empty for `deadline` rows, so source_version, which never
// builds this form, avoids running the patterns on them.
ordered_json item_json(const Dated& d, const ordered_json& cfg) {
  return ordered_json{{"id", d.id},
                      {"ref", "event:" + std::to_string(d.id)},
                      {"kind", d.kind.empty() ? kind_of(d.summary, d.type) : d.kind},
                      {"summary", d.summary},
                      {"at", d.ts},
                      {"day", day_text(d.day)},
                      {"provenance", d.provenance},
                      {"vague", d.precision == "relative_vague"},
                      {"closes_at", d.closes_at},
                      {"when", d.timed ? duty_checks::_when(d.ts, cfg) : day_when(d.day)},
                      {"fingerprint", fingerprint(d)}};
}

// Inside its lead: from local midnight `lead` days before its day until it
// closes (to the second, as the stored text reads).
bool is_due(const Dated& d, int lead, const std::string& zone, util::Instant now) {
  // The closing second itself is already outside. Flooring keeps this test in step with check,
  // which compares closing times as text, so an item cannot be both due and passed.
  const util::Instant closes = std::chrono::floor<std::chrono::seconds>(d.closes);
  return prepare_at(d.day, lead, zone) <= now && now < closes;
}

std::vector<ordered_json> due_items(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const std::string zone = zone_of(cfg);
  const int lead = responsibility::read_deadline_watch_settings(cfg).lead_days;
  std::vector<ordered_json> out;
  for (const auto& d : read_dated(con, lead, clock, zone))
    if (is_due(d, lead, zone, clock.now())) out.push_back(item_json(d, cfg));
  return out;
}

}  // namespace

// Applies no is_due filter, so the result can hold rows from the 48-hour margins that check would
// not act on.
std::vector<ordered_json> items(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  std::vector<ordered_json> out;
  const int lead = responsibility::read_deadline_watch_settings(cfg).lead_days;
  for (const auto& d : read_dated(con, lead, clock, zone_of(cfg))) out.push_back(item_json(d, cfg));
  return out;
}

// The digest changes when an item enters its lead, closes, or has its time or summary edited.
// Graph state and open cases do not feed into it, so opening a case leaves it unchanged.
std::string source_version(Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const std::string zone = zone_of(cfg);
  const int lead = responsibility::read_deadline_watch_settings(cfg).lead_days;
  ordered_json prints = ordered_json::array();
  for (const auto& d : read_dated(con, lead, clock, zone))
    if (is_due(d, lead, zone, clock.now())) prints.push_back(fingerprint(d));
  return duty_checks::digest(prints);
}

ordered_json check(Db& con, const ordered_json& cfg, const util::Clock& clock, const ordered_json* previous) {
  const auto due = due_items(con, cfg, clock);
  std::map<std::int64_t, std::string> due_prints;
  for (const auto& item : due) due_prints[item["id"].get<std::int64_t>()] = item["fingerprint"].get<std::string>();
  const std::string now = util::iso_utc(clock.now());
  ordered_json retired = ordered_json::array();
  // Cases that already carry an action_id are left alone, even when their date moves or passes.
  const auto cases = con.query(
      "SELECT id, operation_payload, result FROM responsibilities WHERE source_reason = ? AND action_id IS NULL"
      " AND state IN ('pending', 'working', 'waiting_owner', 'waiting_evidence', 'blocked') ORDER BY id",
      {REASON});
  for (const auto& c : cases) {
    const std::int64_t case_id = c.get_int("id");
    const ordered_json guard = util::object_field(decode(c.get_text("operation_payload")), "deadline_watch");
    const auto id = util::optional_int(guard, "id");
    const std::string print = util::text_of(guard, "fingerprint");
    // A case whose guard has no id finds nothing here, and with no closes_at either it falls
    // through to the withdrawal below.
    const auto found = id ? due_prints.find(*id) : due_prints.end();
    if (found != due_prints.end() && found->second == print) continue;
    const std::string closes = util::text_of(guard, "closes_at");
    const std::string result = c.opt_text("result").value_or("");
    // Passed means the item is gone from the due set and its own closing time has been reached. An
    // item that is still due under another fingerprint has changed, and one that is gone before
    // closing was moved, removed or fell outside the lead; both are withdrawn instead.
    if (found == due_prints.end() && !closes.empty() && closes <= now) {
      // A case with a saved document ends as done because its preparation was delivered; without
      // one it is cancelled.
      const bool saved = util::text_of(decode(result), "receipt") == "artifact_saved";
      responsibility::Transition t;
      t.result = with_reason(result, "deadline_passed");
      responsibility::transition(con, clock, case_id, saved ? "done" : "cancelled", t);
      continue;
    }
    // The drafts and the case change in one commit: a crash leaves either both or neither.
    if (!con.in_transaction()) con.begin_immediate();
    con.exec("UPDATE prepared_drafts SET disposition = 'superseded', decided_at = ? WHERE responsibility_id = ?"
             " AND disposition = 'draft'",
             {now, case_id});
    responsibility::Transition t;
    t.result = with_reason(result, "deadline_changed");
    responsibility::transition(con, clock, case_id, "cancelled", t);
    retired.push_back("responsibility:" + std::to_string(case_id));
  }
  ordered_json findings = ordered_json::array(), missing = ordered_json::array(), facts = ordered_json::array();
  std::vector<std::string> lines;
  int opened = 0;
  for (const auto& item : due) {
    facts.push_back(item);
    const std::string ref = item["ref"].get<std::string>();
    // An unresolved date stays in `facts` but gets no case, since a request needs a definite day.
    if (item["vague"].get<bool>()) {
      missing.push_back(ordered_json{{"source_ref", ref}, {"reason", "date_unresolved"}});
      continue;
    }
    const auto node = con.query_one("SELECT id, status, props FROM graph_nodes WHERE type = 'event' AND node_key = ?",
                                    {ref});
    if (!node || node->get_text("status") != "active") {
      missing.push_back(ordered_json{{"source_ref", ref}, {"reason", "not_in_graph"}});
      continue;
    }
    const std::int64_t node_id = node->get_int("id");
    const ordered_json props = decode(node->opt_text("props").value_or(""));
    // Every event carries the mark; only a custody event (true) is left out.
    if (props.is_object() && props.value("custody", ordered_json()) == true) continue;
    if (!work_admitted(con, cfg, clock, node_id)) continue;
    if (con.in_transaction()) con.commit();
    // Continues instead of breaking, so later items still reach `facts` and `missing`. Those left
    // over are opened by a later round.
    if (opened >= MAX_PER_ROUND) continue;
    // Opening: the change feed's pair, and a date not taken already.
    const auto change = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node_id});
    if (!change) continue;
    const std::string print = item["fingerprint"].get<std::string>();
    // Two reasons to skip: the node has an open case of whatever origin, or a case in any state
    // already carries this fingerprint. The second keeps a finished or cancelled date from being
    // opened again unchanged.
    const bool taken =
        con.scalar_int("SELECT 1 FROM responsibilities WHERE source_node_id = ? AND (state IN ('pending', 'working',"
                       " 'waiting_owner', 'waiting_evidence', 'blocked') OR (json_valid(operation_payload) AND"
                       " json_extract(operation_payload, '$.deadline_watch.fingerprint') = ?)) LIMIT 1",
                       {node_id, print})
            .has_value();
    if (taken) continue;
    const std::string kind = item["kind"].get<std::string>();
    const std::string summary = item["summary"].get<std::string>();
    const std::string when = item["when"].get<std::string>();
    // Read back by the next check: id and fingerprint decide whether the case still stands,
    // closes_at whether its date has passed.
    const ordered_json guard = {{"id", item["id"]}, {"kind", kind}, {"fingerprint", print},
                                {"closes_at", item["closes_at"]}, {"when", when}};
    responsibility::OpenCase oc;
    // The case is tied to the node's change pair. If the date moved but the pair did not,
    // open_case takes the cancelled row up again instead of adding one.
    oc.source_node_id = node_id;
    oc.source_changed_at = change->get_text("at");
    oc.source_revision = change->get_int("revision");
    oc.source_reason = REASON;
    oc.judgment = label(kind) + ": " + privacy::cut_chars(summary, 120);
    oc.rationale = "A dated item is close enough to prepare what it needs.";
    oc.operation = "prepare";
    oc.evidence = {ref};
    for (const auto& p : item["provenance"]) oc.evidence.push_back(p.is_string() ? p.get<std::string>() : util::compact_json(p));
    oc.operation_payload = ordered_json{{"deliverable", true},
                                        {"prepared", std::string(REQUEST) + "\n\n" + label(kind) + ": " + when},
                                        {"tier0_local_only", true},
                                        {"deadline_watch", guard}};
    const std::int64_t case_id = responsibility::open_case(con, clock, oc);
    // The module order is a preference: admin is tried before finance.
    duty_checks::_place_by_code(con, clock, case_id, node_id, oc.source_revision, {"admin", "finance"}, oc.evidence);
    ++opened;
    ordered_json f = {{"kind", kind},
                      {"title", summary},
                      {"source_refs", {ref, "responsibility:" + std::to_string(case_id)}},
                      {"due_at", item["closes_at"]}};
    findings.push_back(std::move(f));
    lines.push_back(when + " · " + summary);
  }
  const ordered_json extra = {
      {"retired", retired},
      {"next_step", opened ? "responsibility_lane_prepares_the_action" : "wait_for_source_or_due_date"}};
  return duty_checks::_receipt("Dates coming due", facts, findings, lines, previous, missing, extra);
}

}  // namespace kavio::deadline_watch
