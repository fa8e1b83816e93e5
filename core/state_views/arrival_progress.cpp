/*
 * Builds two JSON status views from the database. One summarises what has been imported, read and
 * noticed within a lookback window; the other reports what is happening at this moment. Both count
 * messages source by source, filter them through the same permission check, then move processed
 * messages that still lack an interpretation from the processed total to the pending one. They
 * combine those totals with queued graph changes, mail backfill markers and the health of the jobs
 * and the last model call, and an ordered chain of conditions picks one state with its wording.
 * The code shown here issues only SELECTs and keeps no counts between calls.
 */
#include "state_views/arrival_progress.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/processing_floor.hpp"
#include "intake/admission.hpp"
#include "intake/conversation.hpp"
#include "intake/extract.hpp"
#include "intake/intake_state.hpp"
#include "intake/settings.hpp"
#include "intake/sources.hpp"
#include "llm/inference.hpp"
#include "llm/managed_limit.hpp"
#include "llm/model_activity.hpp"
#include "modules/scope.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "state_views/arrival_profile.hpp"
#include "store/db.hpp"
#include "threads/views/thread_index.hpp"
#include "util/json_values.hpp"
#include "work/work_activity.hpp"

namespace kavio::state_views::arrival_progress {

using Json = nlohmann::ordered_json;
using store::Db;
using store::Row;

namespace {

// A count of 51 means "51 or more", while 50 or fewer is exact; activity reports that difference
// as work_pending_capped.
constexpr int WORK_CAP = 51;
constexpr int STALL_SECONDS = 300;
// This total includes calendar entries. Those stop at three, so at least two places stay open for
// message readings.
constexpr int OBSERVATION_LIMIT = 5;

// A column absent from the row and a NULL value both come back as an empty string, so callers
// can't tell the two apart.
std::string text_col(const Row& r, const char* c) { return r.has(c) ? r.opt_text(c).value_or("") : std::string(); }
// The name is checked here because date::make_zoned throws on a zone it can't find. Later
// formatting relies on getting either a known zone or UTC.
std::string zone_of(const Json& cfg) {
  const auto z = util::optional_text(cfg, "timezone");
  return z && util::zone_exists(*z) ? *z : "UTC";
}

std::int64_t lookback_hours(const Json& cfg) {
  // Each level is type-checked before it is read, so a malformed config falls through to the
  // default instead of throwing. Only an integer is taken: 48 is used, while "48" or 48.5 gives
  // DEFAULT_HOURS.
  if (cfg.is_object() && cfg.contains("processing") && cfg["processing"].is_object()) {
    const auto& p = cfg["processing"];
    if (p.contains("lookback_hours") && p["lookback_hours"].is_number_integer())
      return p["lookback_hours"].get<std::int64_t>();
  }
  return config::processing_floor::DEFAULT_HOURS;
}

std::optional<std::string> kv(Db& con, const std::string& key) { return store::kv_get(con, key); }

std::optional<util::Instant> instant(const std::optional<std::string>& t) {
  if (!t) return std::nullopt;
  return util::parse_iso_instant(*t, false);
}

// A missing time loses to a present one, so the result is empty only when both are missing.
std::optional<util::Instant> later(std::optional<util::Instant> a, std::optional<util::Instant> b) {
  if (!a) return b;
  if (!b) return a;
  return std::max(*a, *b);
}

std::optional<std::string> text_of(const std::optional<util::Instant>& t) {
  if (!t) return std::nullopt;
  return util::iso_utc(*t);
}

// Gives an explicit JSON null for a missing value, so the key stays in the reply.
Json nullable(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

// The recent living threads, as the thread index counts them.
std::int64_t recent_threads(Db& con, const Json& cfg, const util::Clock& clock, const std::string& zone) {
  // Only the total is wanted, so the page is limited to one row and its contents are ignored. A
  // reply without an integer total counts as zero threads.
  threads::IndexRequest req;
  req.state = "recent";
  req.limit = 1;
  req.timezone = zone;
  req.stall_days = threads::stall_days(cfg);
  const Json page = threads::index(con, clock, req);
  return page.contains("total") && page["total"].is_number_integer() ? page["total"].get<std::int64_t>() : 0;
}

// The graph changes waiting for judgement, at most WORK_CAP.
std::vector<std::int64_t> waiting_changes(Db& con, const WaitingWork& queue) {
  // A queue supplied by the caller replaces the built-in query entirely. It is told the cap, and
  // the resize enforces it even if more ids come back.
  if (queue) {
    auto ids = queue(con, WORK_CAP);
    if (ids.size() > static_cast<std::size_t>(WORK_CAP)) ids.resize(WORK_CAP);
    return ids;
  }
  std::vector<std::int64_t> ids;
  // A database without this table simply has nothing waiting. Otherwise the oldest unconsidered
  // changes on active nodes come first, so beyond the cap it is the newest that are left out.
  if (!con.has_table("graph_changes")) return ids;
  for (const auto& r : con.query("SELECT c.node_id FROM graph_changes c JOIN graph_nodes n ON n.id = c.node_id"
                                 " WHERE c.considered_at IS NULL AND n.status = 'active' ORDER BY c.at, c.node_id"
                                 " LIMIT ?",
                                 {WORK_CAP}))
    ids.push_back(r.get_int("node_id"));
  return ids;
}

// The latest model call. When known is false no call has been logged and ok means nothing; at can
// be empty even for a known call, if its timestamp doesn't parse.
struct Model {
  std::optional<util::Instant> at;
  bool ok = false;
  bool known = false;
};
// "Last" goes by id, not by timestamp. Only that single row counts, so one failure hides any
// earlier success.
Model last_model_call(Db& con) {
  Model m;
  if (auto r = con.query_one("SELECT ts, ok FROM llm_calls ORDER BY id DESC LIMIT 1")) {
    m.known = true;
    m.ok = r->int_or("ok") != 0;
    m.at = util::parse_iso_instant(text_col(*r, "ts"), true);
  }
  return m;
}

// Shared by both views, so they agree on consent, allowance and job errors. They differ in how
// they derive the last progress time.
struct Health {
  bool activated = true, limited = false, failed = false;
  std::optional<util::Instant> last_check;
  Model model;
  std::optional<util::Instant> last_progress;   // snapshot's rule
};
Health health(Db& con, const Json& cfg, const util::Clock& clock) {
  Health h;
  // Consent matters only for remote inference; a configuration that isn't remote counts as
  // activated without it.
  h.activated = !llm::inference::remote(cfg) || llm::inference::consent(cfg);
  // The day is formatted without applying the configured zone, so it turns over at midnight UTC.
  // The stored day must match this text exactly; an absent key never equals it and leaves limited
  // false.
  const std::string today = date::format("%F", date::floor<date::days>(clock.now()));
  h.limited = llm::managed_limit::applies(cfg) && kv(con, "model.kavio_cloud.exhausted_day") == today;
  // The mere presence of either key means failure, whatever text it holds. The flag therefore
  // stays set until both keys are gone.
  h.failed = kv(con, "job.last_error.messages").has_value() || kv(con, "job.last_error.work").has_value();
  h.last_check = later(instant(kv(con, "job.last_ok.messages")), instant(kv(con, "job.last_ok.work")));
  h.model = last_model_call(con);
  // A successful latest call wins even over a newer job check. With a good call at 09:00 and a
  // good check at 10:00 this gives 09:00, whereas activity takes the later of the two and gives
  // 10:00.
  h.last_progress = h.model.known && h.model.ok ? h.model.at : h.last_check;
  return h;
}

// Counts the stored markers by key prefix without reading their values. If mail may not be derived
// from, the answer is zero even when markers exist, so they can't hold a view in its importing
// state.
std::int64_t backfill_pages(Db& con) {
  if (!_allowed(con, "mail", true)) return 0;
  return static_cast<std::int64_t>(store::kv_prefix(con, "imap.mcp_backfill_since.").size());
}

// One row of the source list. has_messages stays false for a source that is configured but has no
// stored messages, and that decides whether its interpretation figures are written out.
struct SourceCounts {
  std::string id;
  std::int64_t imported = 0, recent = 0, processed = 0, pending = 0;
  bool has_messages = false;
  InterpretationCounts interp;
};

Json weekday_text(const std::string& summary, const Json& payload, util::Instant start, const std::string& zone) {
  // The start is shifted to the given zone before both day and time are printed, so an event at
  // 23:30 UTC appears under the next day at 00:30 in a zone one hour ahead.
  const auto local = date::make_zoned(zone, date::floor<std::chrono::seconds>(start));
  std::string text = summary + " \u2014 " + date::format("%a %d %b", local);
  // Only a JSON true suppresses the time; a missing key, null or the string "true" still prints
  // it.
  const bool all_day = payload.is_object() && payload.value("all_day", Json(false)) == true;
  if (!all_day) text += " at " + date::format("%H:%M", local);
  return text;
}

}  // namespace

// Decides whether a source may be shown (derive false) or also interpreted (derive true). A
// permission row can only refuse: when it doesn't, or when there is no row or no table, the module
// scope has the final say.
bool _allowed(Db& con, const std::string& source, bool derive) {
  if (con.has_table("source_permissions")) {
    if (auto r = con.query_one("SELECT collect, derive FROM source_permissions WHERE source = ?", {source})) {
      if (r->int_or("collect") == 0) return false;
      if (derive && r->int_or("derive") == 0) return false;
    }
  }
  return modules::scope::readable_without_writing(con, source);
}

// Counts messages already marked processed that still need interpreting, for one source or for
// all. Each counted row is either due or held, so pending equals due plus held.
InterpretationCounts _interpretation_counts(Db& con, const Json& cfg, const util::Clock& clock,
                                            const std::optional<std::string>& source) {
  InterpretationCounts c;
  const Json lm = cfg.is_object() && cfg.contains("local_model") ? cfg["local_model"] : Json::object();
  // Without a named local model all counts stay zero, and callers then leave their processed and
  // pending totals unchanged.
  if (!lm.is_object() || util::optional_text(lm, "name").value_or("").empty()) return c;
  const std::string floor =
      config::processing_floor::lower_bound(cfg, clock, intake::read_intake_settings(cfg).digest_from);
  // A message qualifies if it has no intake decision, or if it was ignored as having no actionable
  // content without any reasoning recorded for it. An ignore that does have reasoning counts as
  // settled. Messages whose content is deferred are left out, as they are from the unprocessed
  // counts in both views.
  std::string sql =
      "SELECT m.* FROM messages m LEFT JOIN intake_decisions d ON d.source_ref = 'message:' || m.id"
      " WHERE m.processed = 1"
      " AND NOT EXISTS (SELECT 1 FROM message_repair_status r WHERE r.message_id = m.id"
      " AND r.reason = 'content_deferred')"
      " AND (d.id IS NULL OR (d.decision = 'ignore' AND d.action_type = 'no_actionable_content'"
      " AND NOT EXISTS (SELECT 1 FROM intake_reasoning i WHERE i.source_ref = 'message:' || m.id)))";
  // Parameters are positional, so each must be appended in the same order as its clause: floor
  // first, then source. An empty floor adds no time limit.
  std::vector<store::Param> params;
  if (!floor.empty()) {
    sql += " AND m.ts >= ?";
    params.emplace_back(floor);
  }
  if (source) {
    sql += " AND m.source = ?";
    params.emplace_back(*source);
  }
  // Remembers the verdict per source for this call, so the permission queries run once per source
  // instead of once per message.
  std::map<std::string, bool> allowed;
  for (const Row& m : con.query(sql, params)) {
    const std::string src = text_col(m, "source");
    auto it = allowed.find(src);
    if (it == allowed.end()) {
      bool ok = _allowed(con, src, true);
      // Interpretation needs more than derive permission: a row with proactive = 0 also excludes
      // the source. The comparison with nullopt is true when no such row exists.
      if (ok && con.has_table("source_permissions"))
        ok = con.scalar_int("SELECT 1 FROM source_permissions WHERE source = ? AND proactive = 0", {src}) ==
             std::nullopt;
      it = allowed.emplace(src, ok).first;
    }
    if (!it->second) continue;
    // Messages admitted as source only, or from conversations that aren't eligible, are never
    // counted, since they would otherwise look like work still to come.
    if (intake::admission::for_message(con, m).source_only) continue;
    if (!intake::conversation::relationship_eligible(src, m.opt_text("chat_id"), m.opt_text("conversation_kind")))
      continue;
    ++c.pending;
    if (intake::intake_state::due(con, m, clock))
      ++c.due;
    else
      ++c.held;
  }
  return c;
}

namespace {

// The message sources shown, each with its counts since the floor.
std::vector<SourceCounts> ap_sources_with_messages(Db& con, const std::string& floor) {
  std::vector<SourceCounts> listed;
  for (const auto& r : con.query("SELECT DISTINCT source FROM messages WHERE source IS NOT NULL ORDER BY source")) {
    const std::string s = text_col(r, "source");
    if (!_allowed(con, s, false)) continue;
    SourceCounts c;
    c.id = s;
    c.has_messages = true;
    // An aggregate without GROUP BY always returns one row, so the result is used unchecked. A
    // message with a NULL ts counts as imported but not as recent, processed or pending, because
    // SUM skips NULL; COALESCE covers the case where nothing is left to sum.
    const auto counts = con.query_one(
        "SELECT COUNT(*) AS imported, COALESCE(SUM(ts >= ?1), 0) AS recent,"
        " COALESCE(SUM(ts >= ?1 AND processed = 1), 0) AS processed,"
        " COALESCE(SUM(ts >= ?1 AND processed = 0 AND NOT EXISTS (SELECT 1 FROM message_repair_status r"
        " WHERE r.message_id = messages.id AND r.reason = 'content_deferred')), 0) AS pending"
        " FROM messages WHERE source = ?2",
        {floor, s});
    c.imported = counts->int_or("imported");
    c.recent = counts->int_or("recent");
    c.processed = counts->int_or("processed");
    // A source that may be collected but not derived from still shows its imports, but its unread
    // messages are not reported as pending work.
    c.pending = _allowed(con, s, true) ? counts->int_or("pending") : 0;
    listed.push_back(c);
  }
  return listed;
}

// A few scheduled entries of the coming week, then the readings of recent
// messages that asked, promised or offered something.
Json ap_observations(Db& con, util::Instant now, const std::string& floor, const std::string& zone,
                     bool calendar_allowed) {
  Json observations = Json::array();
  if (calendar_allowed) {
    const std::string until = util::iso_utc(now + std::chrono::hours(24 * 7));
    for (const auto& e : con.query("SELECT id, ts, payload FROM events WHERE source = 'calendar' AND ts >= ? AND"
                                   " ts <= ? ORDER BY ts, id",
                                   {util::iso_utc(now), until})) {
      // The check looks at accepted entries, and the query has no LIMIT, so entries skipped below
      // for a bad payload, date or summary don't use up a place.
      if (observations.size() >= 3) break;
      // Parsing runs with exceptions off: bad JSON yields a discarded value, which fails the
      // is_object test below, and the entry is skipped.
      const Json payload = Json::parse(text_col(e, "payload"), nullptr, false);
      const auto start = util::parse_iso_instant(text_col(e, "ts"), true);
      if (!payload.is_object() || !start) continue;
      // The emptiness test comes after stripping, so a summary with nothing left produces no
      // entry.
      const std::string summary = privacy::strip(util::optional_text(payload, "summary").value_or(""));
      if (summary.empty()) continue;
      observations.push_back(Json{{"text", weekday_text(summary, payload, *start, zone)},
                                  {"source", "Calendar"},
                                  {"evidence", Json::array({"events:" + std::to_string(e.int_or("id"))})},
                                  {"kind", "scheduled"}});
    }
  }
  // Fetches up to 12 rows for at most five places because the permission check comes afterwards
  // and may drop some. Newest readings come first, while the time limit applies to the message and
  // not to its reading.
  for (const auto& r : con.query(
           "SELECT r.what, m.id, m.source, m.is_from_me FROM message_readings r JOIN messages m ON m.id = r.message_id"
           " WHERE m.ts >= ? AND r.confidence >= 0.7 AND r.speech_act IN ('request', 'commitment', 'offer')"
           " ORDER BY r.created_at DESC, r.id DESC LIMIT 12",
           {floor})) {
    if (observations.size() >= OBSERVATION_LIMIT) break;
    const std::string src = text_col(r, "source");
    if (!_allowed(con, src, true)) continue;
    observations.push_back(Json{{"text", privacy::cut_chars(text_col(r, "what"), 240)},
                                {"source", intake::sources::label(src)},
                                {"evidence", Json::array({"message:" + std::to_string(r.int_or("id"))})},
                                {"kind", "tentative"},
                                {"attribution", r.int_or("is_from_me") ? "From your message" : "From a message to you"}});
  }
  return observations;
}

// The sources as shown; those with nothing imported are named in `missing`.
Json ap_sources(const std::vector<SourceCounts>& listed, Json& missing) {
  Json sources = Json::array();
  for (const auto& c : listed) {
    Json s = {{"id", c.id}, {"label", intake::sources::label(c.id)}, {"imported", c.imported},
              {"recent", c.recent}, {"processed", c.processed}, {"pending", c.pending}};
    // The interpretation keys are omitted, not set to zero, for a source without stored messages,
    // so readers of this JSON must allow for their absence.
    if (c.has_messages) {
      s["interpretation_pending"] = c.interp.pending;
      s["interpretation_due"] = c.interp.due;
      s["interpretation_held"] = c.interp.held;
    }
    if (c.imported == 0) missing.push_back(intake::sources::label(c.id));
    sources.push_back(s);
  }
  return sources;
}

}  // namespace

// Gathers counts first, then chooses the state, then builds the display lists. The totals must be
// complete before the state chain runs, since its conditions read them.
Json snapshot(Db& con, const Json& cfg, const util::Clock& clock, const WaitingWork& queue) {
  const util::Instant now = clock.now();
  const std::int64_t hours = lookback_hours(cfg);
  // This floor comes directly from the lookback hours, while the interpretation counts get theirs
  // from processing_floor::lower_bound. The two windows need not match.
  const std::string floor = util::iso_utc(now - std::chrono::hours(hours));
  const std::string zone = zone_of(cfg);

  std::vector<SourceCounts> listed = ap_sources_with_messages(con, floor);
  std::int64_t imported = 0, recent = 0, processed = 0, pending = 0;
  for (const auto& c : listed) {
    imported += c.imported;
    recent += c.recent;
    processed += c.processed;
    pending += c.pending;
  }
  // Keeps the number of unprocessed messages before interpretation work is added to pending. The
  // state chain needs it to tell unread messages from ones waiting for a retry.
  const std::int64_t backlog = pending;
  const InterpretationCounts all = _interpretation_counts(con, cfg, clock);
  pending += all.pending;
  // With 80 processed, 20 pending and 15 awaiting interpretation, the result is 65 processed and
  // 35 pending, still 100 together. The lower limit of zero matters when the interpretation window
  // reaches further back than the floor used here.
  processed = std::max<std::int64_t>(0, processed - all.pending);
  for (auto& c : listed) {
    c.interp = _interpretation_counts(con, cfg, clock, c.id);
    c.pending += c.interp.pending;
    c.processed = std::max<std::int64_t>(0, c.processed - c.interp.pending);
  }
  // Adds configured sources that have no messages yet. Their counts are all zero, so adding them
  // after the totals changes no sum, but it does make empty_source true.
  for (const auto& s : intake::sources::configured(&con, cfg)) {
    if (std::any_of(listed.begin(), listed.end(), [&](const SourceCounts& c) { return c.id == s.id; })) continue;
    if (!_allowed(con, s.id, false)) continue;
    SourceCounts c;
    c.id = s.id;
    listed.push_back(c);
  }

  const std::int64_t backfill = backfill_pages(con);
  const std::int64_t work_pending = static_cast<std::int64_t>(waiting_changes(con, queue).size());
  const std::int64_t threads = recent_threads(con, cfg, clock, zone);
  const bool calendar_allowed = _allowed(con, "calendar", false);
  const std::int64_t calendar_count =
      calendar_allowed ? con.scalar_int("SELECT COUNT(*) FROM events WHERE source = 'calendar'").value_or(0) : 0;
  const Health h = health(con, cfg, clock);
  // A stall or a failed model call matters only while something is queued, so a quiet system isn't
  // blocked by an old timestamp. A recorded job error, by contrast, blocks regardless.
  const bool busy = pending > 0 || work_pending > 0;
  // The comparison is strict: 300 seconds is not yet a stall, 301 is. Without any recorded
  // progress there is nothing to measure from, so stalled stays false.
  const bool stalled = busy && h.last_progress && now - *h.last_progress > std::chrono::seconds(STALL_SECONDS);
  const bool model_failed = h.model.known && !h.model.ok && busy;
  const bool empty_source = std::any_of(listed.begin(), listed.end(), [](const SourceCounts& c) { return c.imported == 0; });

  // The first matching branch wins and the conditions overlap, so their order is the priority.
  // With the allowance used up and messages pending, for instance, the state is "limited" and not
  // "interpreting".
  std::string state, headline;
  if (!h.activated) {
    state = "consent", headline = "Connect Kavio cloud to make sense of your sources";
  } else if (h.limited) {
    state = "limited", headline = "Cloud processing has reached today\u2019s allowance";
  } else if (h.failed || stalled || model_failed) {
    state = "blocked", headline = "Processing needs attention";
  } else if (backfill > 0) {
    state = "importing", headline = "Bringing in your recent history";
  } else if (all.held > 0 && all.due == 0 && backlog == 0) {
    // Must be tested before pending > 0, because held messages are part of pending and would
    // otherwise appear as active interpretation.
    state = "waiting", headline = "Waiting to retry reading your recent history";
  } else if (pending > 0) {
    state = "interpreting", headline = "Making sense of your recent history";
  } else if (work_pending > 0) {
    state = "preparing", headline = "Checking what would be useful to take forward";
  } else if (empty_source) {
    state = "waiting", headline = "Waiting for connected source history";
  } else if (listed.empty() && threads == 0 && calendar_count == 0) {
    // An empty source list never makes empty_source true, so it gets past the branch above.
    // Threads or calendar events alone are enough to avoid this state.
    state = "connect", headline = "Connect a source to begin";
  } else {
    state = "ready", headline = "Here\u2019s what I\u2019ve picked up so far";
  }

  const Json observations = ap_observations(con, now, floor, zone, calendar_allowed);
  Json missing = Json::array();
  // Fills missing as a side effect, so it has to run before the reply is put together.
  const Json sources = ap_sources(listed, missing);
  return Json{{"profile", arrival_profile::snapshot(con)},
              {"state", state},
              {"headline", headline},
              {"lookback_hours", hours},
              {"calendar_count", calendar_count},
              {"imported", imported},
              {"recent", recent},
              {"processed", processed},
              {"pending", pending},
              {"interpretation_pending", all.pending},
              {"interpretation_due", all.due},
              {"interpretation_held", all.held},
              {"work_pending", work_pending},
              {"threads", threads},
              {"sources", sources},
              {"observations", observations},
              {"last_progress", nullable(text_of(h.last_progress))},
              {"missing_history", missing},
              {"backfill_pending", backfill}};
}

// Reports present activity. If the caller passes requests_in, it replaces the model activity
// lookup; the rest is read afresh from the database.
Json activity(Db& con, const Json& cfg, const util::Clock& clock, const std::optional<Json>& requests_in,
              const WaitingWork& queue) {
  const util::Instant now = clock.now();
  const std::string zone = zone_of(cfg);
  const std::string bound = config::processing_floor::lower_bound(cfg, clock);

  std::int64_t processed = 0, pending = 0;
  for (const auto& r : con.query("SELECT DISTINCT source FROM messages WHERE source IS NOT NULL ORDER BY source")) {
    const std::string s = text_col(r, "source");
    // Asks for derive permission, unlike the source list in snapshot, so a source that is only
    // collected adds nothing here, not even to processed.
    if (!_allowed(con, s, true)) continue;
    const auto counts = con.query_one(
        "SELECT COALESCE(SUM(processed = 1), 0) AS processed,"
        " COALESCE(SUM(processed = 0 AND NOT EXISTS (SELECT 1 FROM message_repair_status r"
        " WHERE r.message_id = messages.id AND r.reason = 'content_deferred')), 0) AS pending"
        " FROM messages WHERE source = ?1 AND (?2 = '' OR ts >= ?2)",
        {s, bound});
    processed += counts->int_or("processed");
    pending += counts->int_or("pending");
  }
  const std::int64_t backlog = pending;
  const InterpretationCounts interp = _interpretation_counts(con, cfg, clock);
  processed = std::max<std::int64_t>(0, processed - interp.pending);
  pending += interp.pending;

  const std::vector<std::int64_t> work = waiting_changes(con, queue);
  std::map<std::string, std::int64_t> per_module;
  if (con.has_table("responsibilities")) {
    for (const std::int64_t node : work) {
      // Credits each change to the module of its newest open responsibility. A change without one
      // still counts as work: with three changes, two of them matched, the module counts add up to
      // 2 while work_pending is 3.
      const auto m = con.scalar_text(
          "SELECT module FROM responsibilities WHERE source_node_id = ? AND module IS NOT NULL AND module != ''"
          " AND state IN ('pending', 'working', 'waiting_owner', 'waiting_action', 'waiting_evidence')"
          " ORDER BY id DESC LIMIT 1",
          {node});
      if (m) ++per_module[*m];
    }
  }

  // Stays true when requests are passed in, and turns false if the lookup doesn't report itself
  // available. It affects only the last branch of the state chain.
  bool markers = true;
  Json running = Json::array();
  if (requests_in) {
    // A supplied value that isn't an array counts as no requests; the lookup isn't tried in its
    // place.
    if (requests_in->is_array()) running = *requests_in;
  } else {
    const Json snap = llm::model_activity::snapshot(con, cfg);
    markers = snap.value("available", Json(false)) == true;
    if (snap.contains("models") && snap["models"].is_array())
      for (const auto& m : snap["models"])
        if (m.contains("requests") && m["requests"].is_array())
          for (const auto& r : m["requests"]) running.push_back(r);
  }
  std::vector<Json> reqs(running.begin(), running.end());
  // A missing or non-numeric elapsed time counts as 0, which sorts the request behind those with a
  // positive time. Fractions are cut off.
  const auto elapsed_of = [](const Json& r) -> std::int64_t {
    return r.is_object() && r.contains("elapsed_seconds") && r["elapsed_seconds"].is_number()
               ? r["elapsed_seconds"].get<std::int64_t>()
               : 0;
  };
  // Longest running first, with ties left in their incoming order. The front element then supplies
  // the purpose, the elapsed text and request_elapsed_seconds, so those agree.
  std::stable_sort(reqs.begin(), reqs.end(), [&](const Json& a, const Json& b) { return elapsed_of(a) > elapsed_of(b); });

  const Health h = health(con, cfg, clock);
  const std::int64_t backfill = backfill_pages(con);
  const auto last_progress = later(h.last_check, h.model.known && h.model.ok ? h.model.at : std::nullopt);
  // Stays empty when no progress was ever recorded, in which case the branch for waiting without
  // progress can't apply.
  std::optional<std::int64_t> since;
  if (last_progress) since = std::chrono::duration_cast<std::chrono::seconds>(now - *last_progress).count();

  bool refresh_pending = false;
  // A request stays pending until a successful read at or after it. Asked at 10:00, a read at
  // 09:59 leaves it pending and one at exactly 10:00 clears it. A missing or unreadable read
  // record also leaves it pending, while an absent or unparsable request time means nothing is
  // pending.
  if (const auto asked = instant(kv(con, "calendar.refresh_requested_at"))) {
    refresh_pending = true;
    const Json read = Json::parse(kv(con, "calendar_google.first_read").value_or(""), nullptr, false);
    if (read.is_object() && read.value("ok", Json(false)) == true && read.contains("at") && read["at"].is_string()) {
      const auto at = util::parse_iso_instant(read["at"].get<std::string>(), false);
      if (at && *at >= *asked) refresh_pending = false;
    }
  }

  // Covers messages and graph changes but not mail backfill, which the no-progress branch below
  // tests separately.
  const bool waiting = pending > 0 || !work.empty();
  std::string state = "idle", label = "Up to date", detail = "No source reading or work review is queued.";
  // Purposes listed here are shown as reading; any other purpose, including a missing one, is
  // shown as preparing.
  static const std::set<std::string> reading = {"event-detail",      "sender-triage",     "profile-repair",
                                                "message-extract",   "message-reasoning", "calendar-subject-and-claim",
                                                "message_judgment"};
  if (!reqs.empty()) {
    // A running request outranks every condition below, so even with consent missing or the
    // allowance spent the reply describes the request in progress.
    const std::string purpose = util::optional_text(reqs.front(), "purpose").value_or("");
    const bool reads = reading.count(purpose) > 0;
    state = reads ? "reading" : "preparing";
    label = reads ? "Reading your sources" : "Working on your behalf";
    detail = "Current request: " + std::to_string(elapsed_of(reqs.front())) + "s elapsed. No finish estimate yet.";
    if (refresh_pending) detail += " Reading your calendar.";
  } else if (!h.activated) {
    state = "blocked", label = "Cloud permission needed", detail = "Open Settings to connect Kavio cloud.";
  } else if (h.limited) {
    state = "blocked", label = "Cloud allowance reached", detail = "Processing is paused until capacity is available.";
  } else if (h.model.known && !h.model.ok && waiting &&
             (!last_progress || (h.model.at && *h.model.at > *last_progress))) {
    // Applies only while the failure is newer than the last progress. After a failure at 10:05, a
    // good check at 10:00 leaves this state in place, but one at 10:06 lets the chain move on.
    state = "blocked", label = "The last model request failed",
    detail = "Waiting for the next check; your queued sources and work are retained.";
  } else if ((waiting || backfill > 0) && since && *since >= STALL_SECONDS) {
    // Here exactly 300 seconds already counts. Minutes are whole, so 359 seconds reads as "5 min".
    state = "blocked", label = "Waiting without recent progress",
    detail = "No successful check or model response for " + std::to_string(*since / 60) + " min.";
  } else if (refresh_pending) {
    state = "queued", label = "Reading your calendar",
    detail = "The provider confirmed the change; the local calendar has not refreshed yet.";
  } else if (backfill > 0) {
    state = "importing", label = "Recent history import is queued",
    detail = "More history pages remain. No finish estimate yet.";
  } else if (interp.held > 0 && interp.due == 0 && backlog == 0) {
    // With four messages held, none due and no backlog, pending is 4 and this branch answers. One
    // unprocessed message makes the backlog 1, and the next branch answers instead.
    state = "queued", label = "Waiting to retry reading",
    detail = "Some sources could not be interpreted. Their next reading is held for a later check.";
  } else if (pending > 0) {
    state = "queued", label = "Waiting to read your sources", detail = "Queued for a background check. No finish estimate yet.";
  } else if (!work.empty()) {
    state = "queued", label = "Waiting to review possible work",
    detail = "Queued for a background check; a thread is not guaranteed.";
  } else if (!markers) {
    // Reached only when nothing is queued. Without a reliable request list, "Up to date" would
    // claim more than is known.
    state = "unknown", label = "Activity cannot be verified",
    detail = "Queue counts are available; current request status is unavailable.";
  }

  Json modules = Json::object();
  for (const auto& [m, n] : per_module)
    modules[m] = Json{{"state", state == "blocked" ? "blocked" : "queued"}, {"pending", n}};
  // The live work line, with this reply's own status as its fallback.
  const Json fallback = Json{{"state", state}, {"label", label}, {"detail", detail}};
  // The inputs hold pointers to this value and to fallback, so both must be named locals that
  // outlive the work::snapshot call.
  const Json requests_now(reqs);
  work::SnapshotInputs live;
  live.requests = &requests_now;
  live.fallback = &fallback;
  live.restore = [&con](const std::string& text) { return privacy::rehydrate(con, text); };
  live.timezone = zone;
  const Json agenda = work::snapshot(con, clock, live);

  // Uses the configured zone, unlike last_check, which goes out as UTC text. It is null when
  // neither job has recorded a good check.
  std::optional<std::string> check_label;
  if (h.last_check)
    check_label = date::format("%H:%M", date::make_zoned(zone, date::floor<std::chrono::seconds>(*h.last_check)));
  // estimate_seconds is always null, in line with the wording above that gives no finish estimate.
  return Json{{"state", state},
              {"label", label},
              {"detail", detail},
              {"calendar_refresh_pending", refresh_pending},
              {"processed", processed},
              {"pending", pending},
              {"interpretation_pending", interp.pending},
              {"interpretation_due", interp.due},
              {"interpretation_held", interp.held},
              {"agenda", agenda},
              {"work_pending", static_cast<std::int64_t>(work.size())},
              {"work_pending_capped", static_cast<int>(work.size()) >= WORK_CAP},
              {"modules", modules},
              {"last_check", nullable(text_of(h.last_check))},
              {"last_check_label", nullable(check_label)},
              {"last_progress", nullable(text_of(last_progress))},
              {"request_elapsed_seconds", reqs.empty() ? Json(nullptr) : Json(elapsed_of(reqs.front()))},
              {"estimate_seconds", nullptr}};
}

}  // namespace kavio::state_views::arrival_progress
