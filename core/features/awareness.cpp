/*
 * Measures how much of the local day a fixed set of questions about the owner had a current,
 * evidenced answer. candidates finds at most one answer per dimension, record stores the live ones
 * as time windows in awareness_windows, and read clips today's windows, merges them per dimension
 * and intersects the dimensions to find the time when all were covered. Source permission is
 * tested both when an answer is gathered and when its window is read, so withdrawing it also hides
 * windows stored earlier.
 */
#include "features/awareness.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "accounts/source_permissions.hpp"
#include "agenda/event_roles.hpp"
#include "context/situation.hpp"
#include "features/features.hpp"
#include "features/interruptibility.hpp"
#include "graph/knowledge.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"

namespace kavio::features::awareness {

namespace {

using Json = nlohmann::ordered_json;

std::optional<util::Instant> zoned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return util::parse_iso_instant(*text, false);
}

// Run on an id before std::stoll, which throws on text that is not a number. The empty text fails,
// so a bare "message:" names no row.
bool all_digits(const std::string& s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The source of one evidence reference, none when not known.
std::optional<std::string> source_of(store::Db& con, const std::string& ref) {
  // message:12 splits into message and 12; a reference without a colon is all head, with an empty
  // rest.
  const auto colon = ref.find(':');
  const std::string head = ref.substr(0, colon);
  const std::string rest = colon == std::string::npos ? "" : ref.substr(colon + 1);
  if (head == "owner") return "owner";
  if ((head == "message" || head == "messages") && all_digits(rest))
    return con.scalar_text("SELECT source FROM messages WHERE id = ?", {std::stoll(rest)});
  // The table test comes first because querying a missing table would fail. A conversation in a
  // state other than kept has no source.
  if (head == "phone_conversations" && all_digits(rest) && con.has_table("phone_conversations") &&
      con.query_one("SELECT 1 FROM phone_conversations WHERE id = ? AND state = 'kept'", {std::stoll(rest)}))
    return "phone_conversation";
  // Other heads, event and location among them, are unknown here, which makes permitted_sources
  // refuse the whole list.
  return std::nullopt;
}

// Every text reference has a known, permitted source; the first one's source.
std::optional<std::string> permitted_sources(store::Db& con, const std::vector<std::string>& refs) {
  std::optional<std::string> first;
  for (const auto& r : refs) {
    const auto s = source_of(con, r);
    // One unknown or barred reference voids the list, so an answer never rests partly on a source
    // that is not permitted. An empty list gives none as well.
    if (!s || !_permitted(con, *s)) return std::nullopt;
    if (!first) first = s;
  }
  return first;
}

// A non-empty JSON list of texts, else none.
std::optional<std::vector<std::string>> text_list(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  // With exceptions off, malformed text becomes a discarded value and fails the array test.
  const Json v = Json::parse(*text, nullptr, false);
  if (!v.is_array() || v.empty()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v) {
    // A single non-text item rejects the whole list instead of being dropped.
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Applied to both the status and the basis of an epistemic state.
bool basis_ok(const std::string& b) { return b == "observed" || b == "computed" || b == "inferred"; }

// Not the store's integer reads: any non-zero number and the texts "1" and "true" count.
bool truthy(const store::Row& r, const char* col) {
  // A missing column or NULL is false. Text that cannot be read as a number is judged in the
  // handler.
  if (!r.has(col) || r.is_null(col)) return false;
  try {
    return r.get_double(col) != 0;
  } catch (...) {
    const auto t = r.get_text(col);
    return t == "true" || t == "1";
  }
}

double seconds_of(const std::vector<Span>& spans) {
  double s = 0;
  // Overlapping spans would be counted twice, so read passes only spans that merge or intersect
  // has made disjoint.
  for (const auto& [a, b] : spans) s += std::chrono::duration<double>(b - a).count();
  return s;
}

}  // namespace

// This order is also the order of dimensions in read's result. read requires all of them for its
// complete time, so an added dimension without windows would bring that to zero.
const std::vector<std::string>& DIMENSIONS() {
  static const std::vector<std::string> d{"where", "who", "actual_activity", "feelings", "next_obligation", "upcoming"};
  return d;
}

const std::string& LABELS(const std::string& dimension) {
  static const std::map<std::string, std::string> labels{{"where", "Where"},
                                                         {"who", "Who is with you"},
                                                         {"actual_activity", "What you're actually doing"},
                                                         {"feelings", "How you feel"},
                                                         {"next_obligation", "What needs doing next"},
                                                         {"upcoming", "What's coming up"}};
  // Gives the returned reference something lasting to point at when the dimension is unknown.
  static const std::string none;
  auto it = labels.find(dimension);
  return it == labels.end() ? none : it->second;
}

bool _permitted(store::Db& con, const std::string& source) {
  const auto p = accounts::read(con, source);
  // Without a permission record a source is open, except phone_conversation, which needs an
  // explicit one. A record has to allow both collecting and deriving.
  if (!p) return source != "phone_conversation";
  return p->collect && p->derive;
}

// Results may already have expired or be dated in the future; record drops those.
std::vector<Candidate> candidates(store::Db& con, const Json& cfg, const util::Clock& clock) {
  const auto now = clock.now();
  std::vector<Candidate> out;
  // 1. Where.
  if (_permitted(con, "location")) {
    // Only the newest ping is tried. If its times or coordinates fail the test, no older ping
    // takes its place.
    if (auto r = con.query_one("SELECT ts, tid, lat, lon, ingested_at FROM location_pings ORDER BY ts DESC LIMIT 1")) {
      const auto ts = zoned(r->opt_text("ts"));
      const auto ingested = zoned(r->opt_text("ingested_at"));
      const double lat = r->get_double("lat"), lon = r->get_double("lon");
      if (ts && ingested && *ingested <= now && lat >= -90 && lat <= 90 && lon >= -180 && lon <= 180) {
        const std::string ref = "location:" + r->get_text("ts") + ":" + r->opt_text("tid").value_or("");
        // A ping counts as observed once ingested but ages from when it was taken: taken at 10:00
        // and ingested at 10:05, it is observed at 10:05 while its fresh period runs from 10:00.
        out.push_back({"where", std::max(*ts, *ingested), *ts + std::chrono::seconds(LOCATION_FRESH_SECONDS),
                       "location", ref, 0.8, "observed", {ref}});
      }
    }
  }
  // 2. The owner-confirmed epistemic questions.
  const std::pair<const char*, const char*> asked[] = {
      {"who", "current_company"}, {"actual_activity", "current_task"}, {"feelings", "current_feeling"}};
  for (const auto& [dimension, predicate] : asked) {
    // Takes the latest state for the predicate only; if it fails a check below, the dimension gets
    // no candidate.
    auto r = con.query_one(
        "SELECT state_key, value_json, status, basis, confidence, evidence_refs, observed_at, valid_until, "
        "user_confirmed, updated_at FROM epistemic_states WHERE predicate = ? ORDER BY updated_at DESC LIMIT 1",
        {predicate});
    if (!r) continue;
    const std::string status = r->opt_text("status").value_or(""), basis = r->opt_text("basis").value_or("");
    if (!basis_ok(status) || !basis_ok(basis) || !truthy(*r, "user_confirmed")) continue;
    const auto observed = zoned(r->opt_text("observed_at"));
    const auto until = zoned(r->opt_text("valid_until"));
    const auto refs = text_list(r->opt_text("evidence_refs"));
    if (!observed || !until || !refs) continue;
    const Json value = Json::parse(r->opt_text("value_json").value_or(""), nullptr, false);
    if (!value.is_string() || value.get<std::string>().find_first_not_of(" \t\r\n") == std::string::npos) continue;
    const auto source = permitted_sources(con, *refs);
    if (!source) continue;
    // Including updated_at gives an edited state a new reference. A missing confidence counts as
    // 0.
    out.push_back({dimension, *observed, *until, *source,
                   "epistemic:" + r->get_text("state_key") + ":" + r->opt_text("updated_at").value_or(""),
                   r->is_null("confidence") ? 0.0 : r->get_double("confidence"), basis, *refs});
  }
  // 3. The next owed obligation.
  for (const auto& r : graph::select(con, "obligations",
                                     "SELECT id, tau, updated_at, user_confirmed, confidence, evidence FROM obligations "
                                     "WHERE debtor = 'owner' AND state IN ('requested', 'promised') AND tau > ? "
                                     "ORDER BY tau, id LIMIT 8",
                                     {util::iso_utc(now)})
                           .fetchall()) {
    const auto updated = zoned(r.opt_text("updated_at"));
    const auto tau = zoned(r.opt_text("tau"));
    // The query compares tau as text, so the parsed instants are compared again. At 09:00 UTC, a
    // tau of 10:00+02:00 on the same day sorts later as text but is really 08:00 UTC and is
    // skipped.
    if (!updated || !tau || *tau <= now) continue;
    const double confidence = r.is_null("confidence") ? 0.0 : r.get_double("confidence");
    // An obligation the owner has not confirmed needs a confidence of at least 0.55.
    if (!truthy(r, "user_confirmed") && confidence < 0.55) continue;
    const Json evidence = Json::parse(r.opt_text("evidence").value_or(""), nullptr, false);
    if (!evidence.is_array() || evidence.empty()) continue;
    std::vector<std::string> refs;
    // Unlike text_list, this leaves out non-text entries and keeps the rest.
    for (const auto& e : evidence)
      if (e.is_string()) refs.push_back(e.get<std::string>());
    if (refs.empty()) continue;
    const auto source = permitted_sources(con, refs);
    if (!source) continue;
    // Holds for 24 hours after the last update but never past the due time: updated Monday 09:00,
    // it expires at 15:00 if due Monday 15:00, and on Tuesday 09:00 if due Wednesday.
    out.push_back({"next_obligation", *updated, std::min(*tau, *updated + std::chrono::hours(24)), *source,
                   "obligation:" + std::to_string(r.get_int("id")) + ":" + r.opt_text("updated_at").value_or(""),
                   confidence, "computed", refs});
    // Rows come in order of due time, so the first to pass is the next obligation.
    break;
  }
  // 4. What's coming up.
  if (_permitted(con, "calendar")) {
    for (const auto& e : agenda::calendar_constraints::attendance(con, cfg, clock)) {
      const auto start = zoned(e.ts);
      if (!start || *start <= now) continue;
      // The attendance rows carry no ingestion time; the event row has it.
      const std::string ingested_text =
          e.ingested_at.empty() ? con.scalar_text("SELECT ingested_at FROM events WHERE id = ?", {e.id}).value_or("")
                                : e.ingested_at;
      const auto ingested = util::parse_iso_instant(ingested_text, true);
      if (!ingested) continue;
      const std::string id = std::to_string(e.id);
      // Expiry follows the same pattern, capped by the start of the event. The evidence reference
      // lets read drop the window once the event row is gone.
      out.push_back({"upcoming", *ingested, std::min(*start, *ingested + std::chrono::hours(24)), "calendar",
                     "event:" + id + ":" + ingested_text, 1.0, "observed", {"event:" + id}});
      break;
    }
  }
  return out;
}

// Returns the number of windows added and makes no commit of its own.
int record(store::Db& con, const Json& cfg, const util::Clock& clock) {
  const auto now = clock.now();
  const std::string at = util::iso_utc(now);
  // Windows are kept for seven days after they end.
  con.exec("DELETE FROM awareness_windows WHERE end_at < ?", {util::iso_utc(now - std::chrono::hours(24 * 7))});
  // Ignoring the insert when row 1 exists preserves the first start time, which read reports as
  // tracked_since.
  con.exec("INSERT OR IGNORE INTO awareness_tracking (id, started_at) VALUES (1, ?)", {at});
  int inserted = 0;
  for (const auto& c : candidates(con, cfg, clock)) {
    // An answer must be live at this moment, so one that expires exactly now is left out.
    if (c.observed_at > now || c.expires_at <= now || c.evidence_refs.empty()) continue;
    Json refs = Json::array();
    for (const auto& r : c.evidence_refs) refs.push_back(r);
    // The window starts at the time of recording, not at observed_at, so no coverage is claimed
    // for time before this call. An ignored duplicate adds 0 to the count.
    inserted += static_cast<int>(con.exec(
        "INSERT OR IGNORE INTO awareness_windows (dimension, start_at, end_at, recorded_at, source, source_ref, "
        "confidence, basis, evidence_refs) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {c.dimension, at, util::iso_utc(c.expires_at), at, c.source, c.source_ref, c.confidence, c.basis,
         util::compact_json(refs)}));
  }
  return inserted;
}

Json read(store::Db& con, const Json& cfg, const util::Clock& clock) {
  const auto now = clock.now();
  const std::string zone = util::configured_zone(cfg);
  const auto day_start = util::local_day_bounds(local_date(now, zone), zone).first;
  std::map<std::string, std::vector<Span>> spans;
  std::map<std::string, std::vector<std::string>> current;
  // Selects windows that overlap the stretch from day start to now, including those begun the day
  // before.
  for (const auto& r : con.query(
           "SELECT id, dimension, start_at, end_at, source, source_ref, evidence_refs FROM awareness_windows "
           "WHERE end_at > ? AND start_at <= ? ORDER BY start_at, id",
           {util::iso_utc(day_start), util::iso_utc(now)})) {
    const std::string source = r.opt_text("source").value_or("");
    if (!_permitted(con, source)) continue;
    const auto refs = text_list(r.opt_text("evidence_refs"));
    if (!refs) continue;
    bool revoked = false;
    for (const auto& ref : *refs) {
      const auto colon = ref.find(':');
      const std::string head = ref.substr(0, colon), rest = colon == std::string::npos ? "" : ref.substr(colon + 1);
      // The stored evidence is tested again, so a conversation that is no longer kept, or an event
      // that was deleted, takes its window out of the totals.
      if (head == "phone_conversations" &&
          (!con.has_table("phone_conversations") || !all_digits(rest) ||
           !con.query_one("SELECT 1 FROM phone_conversations WHERE id = ? AND state = 'kept'", {std::stoll(rest)})))
        revoked = true;
      if (head == "event" && all_digits(rest) && !con.query_one("SELECT 1 FROM events WHERE id = ?", {std::stoll(rest)}))
        revoked = true;
    }
    if (revoked) continue;
    const auto start = zoned(r.opt_text("start_at"));
    const auto end = zoned(r.opt_text("end_at"));
    if (!start || !end || *end <= *start) continue;
    const std::string dimension = r.opt_text("dimension").value_or("");
    // Clips the window to today so far: with a day start of 00:00 and now at 01:00, a window from
    // 23:00 to 02:00 counts as one hour.
    const auto lo = std::max(*start, day_start), hi = std::min(*end, now);
    if (hi > lo) spans[dimension].push_back({lo, hi});
    // Tested on the unclipped times, so a window that starts exactly now is current although it
    // adds no covered time yet.
    if (*start <= now && now < *end) current[dimension].push_back(r.opt_text("source_ref").value_or(""));
  }
  Json dims = Json::array();
  std::optional<std::vector<Span>> complete;
  for (const auto& d : DIMENSIONS()) {
    const auto merged = merge(spans[d]);
    // The first dimension seeds the running result, because intersecting with an empty start would
    // stay empty. After that, a dimension with no windows empties it for good.
    complete = complete ? intersect(*complete, merged) : merged;
    Json refs = Json::array();
    const auto& cur = current[d];
    // Lists at most the first four current references, in order of window start.
    for (std::size_t i = 0; i < cur.size() && i < 4; ++i) refs.push_back(cur[i]);
    dims.push_back(Json{{"id", d},
                        {"label", LABELS(d)},
                        {"current", !cur.empty()},
                        {"covered_seconds", static_cast<std::int64_t>(seconds_of(merged))},
                        {"source_refs", refs}});
  }
  const auto tracked = con.scalar_text("SELECT started_at FROM awareness_tracking WHERE id = 1");
  // Never negative, and the zero case is caught below before dividing. With 9000 complete seconds
  // out of 36000 the fraction is 0.25.
  const std::int64_t elapsed =
      std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - day_start).count());
  const auto complete_seconds = static_cast<std::int64_t>(seconds_of(complete.value_or(std::vector<Span>{})));
  return Json{{"tracked_since", tracked ? Json(*tracked) : Json(nullptr)},
              {"day_start", util::iso_utc(day_start)},
              {"elapsed_seconds", elapsed},
              {"complete_seconds", complete_seconds},
              {"complete_fraction",
               elapsed > 0 ? context::epistemic::round_to(static_cast<double>(complete_seconds) / elapsed, 4) : 0.0},
              {"dimensions", dims}};
}

// Takes its argument by value because it sorts it. The result is in order and free of overlaps and
// of empty or reversed spans.
std::vector<Span> merge(std::vector<Span> windows) {
  std::sort(windows.begin(), windows.end());
  std::vector<Span> out;
  for (const auto& w : windows) {
    if (!(w.second > w.first)) continue;
    // Touching spans join: 09:00 to 10:00 and 10:00 to 11:00 become one. Taking the larger end
    // keeps 09:00 to 12:00 whole when 10:00 to 11:00 lies inside it.
    if (!out.empty() && w.first <= out.back().second) out.back().second = std::max(out.back().second, w.second);
    else out.push_back(w);
  }
  return out;
}

// Compares each pair, so the inputs need not be sorted; the closing merge restores order and
// removes overlaps. 08:00 to 12:00 against 10:00 to 14:00 gives 10:00 to 12:00.
std::vector<Span> intersect(const std::vector<Span>& left, const std::vector<Span>& right) {
  std::vector<Span> out;
  for (const auto& a : left)
    for (const auto& b : right) {
      const auto lo = std::max(a.first, b.first), hi = std::min(a.second, b.second);
      // Spans that merely touch share no time and add nothing.
      if (hi > lo) out.push_back({lo, hi});
    }
  return merge(std::move(out));
}

}  // namespace kavio::features::awareness
