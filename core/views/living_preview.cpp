/*
 * Builds the scene from a private copy of the database, so the matters, the week and the graph
 * describe the same state at the same frozen instant. The sections run in a fixed order because
 * the node ids of the matters become the seeds of the graph; if the matters fail, the graph falls
 * back to the owner or the lowest ids. Finished matters are kept in a process-wide map and reused
 * while the index stamp is unchanged and the entry is young enough. Each section has its own
 * handler, so one failure does not take the others down.
 */
#include "views/living_preview.hpp"

#include <cxxabi.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include "agenda/store.hpp"
#include "calendar/calendar_view.hpp"
#include "config/config.hpp"
#include "graph/nodes.hpp"
#include "privacy/scrub.hpp"
#include "privacy/text.hpp"
#include "store/db.hpp"
#include "threads/care/care_markers.hpp"
#include "threads/views/thread_detail.hpp"
#include "threads/views/thread_index.hpp"
#include "views/graph_display.hpp"

namespace kavio::views::living_preview {

namespace {

using util::Instant;

// The class name of a failure, without its namespaces.
std::string class_name(const std::exception& e) {
  int status = 0;
  // The demangler returns malloc memory, hence std::free as the deleter. If demangling fails, the
  // raw type name is used instead.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                              std::free);
  std::string full = status == 0 && name ? name.get() : typeid(e).name();
  const auto colon = full.rfind("::");
  return colon == std::string::npos ? full : full.substr(colon + 2);
}

std::string two(int v) { return (v < 10 ? "0" : "") + std::to_string(v); }

const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The steady clock measures age, so setting the system time neither prolongs nor shortens an
// entry's life. The runway_hours inside a cached card are relative to the clock of the capture
// that built it, not of the one that reads it.
struct Cached {
  std::string stamp;
  std::chrono::steady_clock::time_point built;
  Json matters;
  long long total = 0;
  bool has_more = false;
};
std::mutex g_cache_mu;
// Keyed by database path and zone. The zone belongs in the key because the evidence labels inside
// the cards are written in local time.
std::map<std::pair<std::string, std::string>, Cached> g_cache;

struct Matters {
  Json matters = Json::array();
  long long total = 0;
  bool has_more = false;
};

// Only an aware instant counts: a time without an offset has no place in time.
std::optional<Instant> aware_instant(const Json& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string text = v.get<std::string>();
  // Accepts a trailing Z or the shape +hh:mm, with the sign six characters from the end and the
  // colon three from the end. "2026-12-04T02:07:00+00:00" passes; "2026-12-04T06:07:00" has a
  // colon where the sign should be and is refused, as is an offset written +0100.
  const bool aware = !text.empty() && (text.back() == 'Z' || text.back() == 'z' ||
                                       (text.size() > 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
                                        text[text.size() - 3] == ':'));
  return aware ? util::parse_iso_instant(text, false) : std::nullopt;
}

std::string local_label(Instant t, const std::string& zone, const char* between);

const char* const CARD_FIELDS[] = {"id", "node_id", "display_title", "summary", "current_state", "importance",
                                   "importance_reason", "reader_current", "group", "lead", "needs_review", "prepared",
                                   "active_states", "timeline", "updated_at", "modules", "lifecycle", "closed",
                                   "stalled", "state"};
const char* const DETAIL_FIELDS[] = {"summary", "current_state", "timeline", "drafts", "replies",
                                     "pending_actions", "questions", "resolution", "revision"};

std::size_t list_size(const Json& snapshot, const char* key) {
  return snapshot.is_object() && snapshot.contains(key) && snapshot[key].is_array() ? snapshot[key].size() : 0;
}

Json matter_card(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& zone, const Json& row,
                 threads::thread_care::MarkerContext& care) {
  Json card = Json::object();
  // Absent fields become null, so a reader finds the same keys on each card.
  for (const char* k : CARD_FIELDS) card[k] = row.contains(k) ? row[k] : Json();
  std::string line;
  // The lead wins over the current state. A value that is empty, not a string or equal to
  // NOTHING_TO_DO is passed over; if both are, the line is an empty string, not null.
  for (const char* k : {"lead", "current_state"}) {
    const Json& v = card[k];
    if (v.is_string() && !v.get<std::string>().empty() && v.get<std::string>() != threads::NOTHING_TO_DO) {
      line = v.get<std::string>();
      break;
    }
  }
  card["line"] = line;
  // Zero stands for a row without an integer node_id. The snapshot then stays null, and the audit
  // counts below come out as zero.
  const std::int64_t node = row.contains("node_id") && row["node_id"].is_number_integer() ? row["node_id"].get<std::int64_t>() : 0;
  const Json snapshot = node ? threads::thread_care::source_snapshot(con, node, &clock, zone, &care) : Json();
  Json evidence = Json::array();
  std::optional<Instant> closing;
  std::size_t candidates = 0;
  if (snapshot.is_object())
    for (const auto& c : threads::thread_care::boundary_candidates_all(snapshot)) {
      // Counted before the instant is checked, so the audit may report more candidates than
      // timing_evidence holds.
      ++candidates;
      const auto at = aware_instant(c.value("at", Json()));
      if (!at) continue;
      Json e = c;
      e["label"] = local_label(*at, zone, " ");
      evidence.push_back(std::move(e));
      // Other kinds are kept as evidence but cannot set the closing point. Among deadlines the
      // earliest wins: 3 December and 5 December give 3 December.
      if (c.value("kind", std::string()) == "due_not_expiry" && (!closing || *at < *closing)) closing = *at;
    }
  // Work and waiting are passed as null, so slack_hours is null on these cards even when a runway
  // is known.
  const Json t = timing(closing ? Json(util::iso_utc(*closing)) : Json(), Json(), Json(), clock);
  card["runway_hours"] = t["runway_hours"];
  card["slack_hours"] = t["slack_hours"];
  card["timing_evidence"] = std::move(evidence);
  card["timing_audit"] = Json{{"linked_obligations", list_size(snapshot, "obligations")},
                              {"linked_promises", list_size(snapshot, "promises")},
                              {"linked_events", list_size(snapshot, "events")},
                              {"boundary_candidates", candidates}};
  card["timing_note"] = closing ? "Recorded deadline; remaining work and unavoidable waiting are unmeasured."
                                : "No supported closing point in the linked commitments or source boundaries. Work and "
                                  "waiting are unmeasured.";
  // A failing detail costs this card its `detail` and leaves the class name in detail_error; the
  // rest of the list is still built.
  try {
    const Json d = threads::detail(con, cfg, clock, node);
    Json kept = Json::object();
    for (const char* k : DETAIL_FIELDS) kept[k] = d.contains(k) ? d[k] : Json();
    card["detail"] = std::move(kept);
  } catch (const std::exception& e) {
    card["detail_error"] = class_name(e);
  }
  return card;
}

Matters matters_of(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& path,
                   const std::string& zone) {
  // Read from the same copy the cards are built from, so the stamp describes the data stored
  // beside it.
  const std::string stamp = threads::index_stamp(con).dump();
  const auto key = std::make_pair(path, zone);
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock covers the lookup but not the build. Two callers that miss together both build, and
    // the later one overwrites the entry.
    std::lock_guard lock(g_cache_mu);
    const auto it = g_cache.find(key);
    if (it != g_cache.end() && it->second.stamp == stamp &&
        now - it->second.built < std::chrono::seconds(MATTERS_CACHE_SECONDS))
      return Matters{it->second.matters, it->second.total, it->second.has_more};
  }
  threads::IndexRequest req;
  req.state = "all";
  req.limit = MATTERS_LIMIT;
  req.timezone = zone;
  req.stall_days = threads::stall_days(cfg);
  const Json index = threads::index(con, clock, req);
  threads::thread_care::IndexContext care(con, cfg);
  Matters m;
  long long trashed = 0;
  if (index.contains("items") && index["items"].is_array())
    for (const auto& row : index["items"]) {
      if (row.value("trashed", false) == true) {
        ++trashed;
        continue;
      }
      m.matters.push_back(matter_card(con, cfg, clock, zone, row, care));
    }
  // The trashed rows skipped above are taken off the index's own total: 3 with one trashed gives
  // 2.
  m.total = index.value("total", 0LL) - trashed;
  m.has_more = index.value("has_more", false);
  std::lock_guard lock(g_cache_mu);
  g_cache[key] = Cached{stamp, now, m.matters, m.total, m.has_more};
  return m;
}

Json calendar_of(store::Db& con, const Json& cfg, const util::Clock& clock, const std::string& zone) {
  Json view = calendar::calendar_view::view(con, cfg, clock, std::nullopt, "week");
  const util::LocalTime l = util::to_local(clock.now(), zone);
  const auto day = std::chrono::floor<std::chrono::days>(l.wall);
  // Minute of the local day, comparable with start_minute: 05:07 is 307.
  const int minute = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(l.wall - day).count());
  const std::chrono::year_month_day today{std::chrono::sys_days{day.time_since_epoch()}};
  char today_text[16];
  std::snprintf(today_text, sizeof today_text, "%04d-%02u-%02u", static_cast<int>(today.year()),
                static_cast<unsigned>(today.month()), static_cast<unsigned>(today.day()));
  Json glimpse;
  const auto search = [&](const Json& week) {
    if (!week.contains("days") || !week["days"].is_array()) return;
    for (const auto& d : week["days"]) {
      const std::string date = d.value("date", std::string());
      // Zero-padded year-month-day text sorts in date order, so a string comparison is enough. A
      // day without a date reads as empty text, sorts before today and is skipped.
      if (date < today_text || !d.contains("events") || !d["events"].is_array()) continue;
      for (const auto& e : d["events"]) {
        if (e.value("all_day", false) == true) continue;
        // The start time matters for today alone. At minute 307 an entry starting at 300 is
        // skipped and one starting at 307 still counts; later days take their first timed entry.
        if (date == today_text && e.value("start_minute", 0) < minute) continue;
        glimpse = e;
        glimpse["day_label"] = d.value("label", Json());
        return;
      }
    }
  };
  search(view);
  // Late in the week the next entry may be in the week after (on a Sunday
  // evening, Monday's first one).
  if (glimpse.is_null() && view.contains("next") && view["next"].is_string())
    search(calendar::calendar_view::view(con, cfg, clock, view["next"].get<std::string>(), "week"));
  // Stays null when neither week has a timed entry ahead, so the key is present either way.
  view["next_glimpse"] = glimpse;
  return view;
}

}  // namespace

namespace {
std::string local_label(Instant t, const std::string& zone, const char* between) {
  // An unknown zone name throws. capture makes its own label before the per-section handlers
  // begin, so there the exception ends the whole capture.
  const date::time_zone* tz = date::locate_zone(zone);
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const date::sys_info info = tz->get_info(date::sys_seconds{secs.time_since_epoch()});
  // The offset is the one in force at this very instant, so summer time is respected. Adding it
  // before splitting into day and time also moves the date when local midnight has passed: 23:30
  // UTC at +1 hour is 00:30 the next day.
  const auto wall = secs.time_since_epoch() + info.offset;
  const auto day = std::chrono::floor<std::chrono::days>(wall);
  const std::chrono::year_month_day d{std::chrono::sys_days{day}};
  const std::chrono::hh_mm_ss<std::chrono::seconds> hms{wall - day};
  return two(static_cast<int>(static_cast<unsigned>(d.day()))) + " " + MONTHS[static_cast<unsigned>(d.month()) - 1] +
         " " + std::to_string(static_cast<int>(d.year())) + between + two(static_cast<int>(hms.hours().count())) +
         ":" + two(static_cast<int>(hms.minutes().count())) + " " + info.abbrev;
}
}  // namespace

std::string captured_label(Instant t, const std::string& zone) { return local_label(t, zone, " \xC2\xB7 "); }

Json timing(const Json& closing, const Json& work, const Json& wait, const util::Clock& clock) {
  Json out = {{"runway_hours", nullptr}, {"slack_hours", nullptr}};
  const auto at = aware_instant(closing);
  if (!at) return out;
  // Negative once the closing point has passed: two hours ago gives -2.0.
  const double runway = std::chrono::duration<double>(*at - clock.now()).count() / 3600.0;
  out["runway_hours"] = runway;
  auto known = [](const Json& v) {
    return v.is_number() && !v.is_boolean() && std::isfinite(v.get<double>()) && v.get<double>() >= 0;
  };
  // Slack needs both amounts; one unknown leaves it null instead of counting as zero. A runway of
  // 2.0 with 0.5 of work and 1 of waiting leaves 0.5.
  if (known(work) && known(wait)) out["slack_hours"] = runway - work.get<double>() - wait.get<double>();
  return out;
}

Json canvas_graph(store::Db& con, const std::vector<std::int64_t>& seeds_in, const NodeLabel& label) {
  privacy::DisplayBatch batch;
  // One transaction keeps the edge list, the counts and the node reads on the same database state.
  // It is opened only if the caller has none, since SQLite does not nest BEGIN, and the matching
  // rollback discards nothing because only reads ran.
  const bool own_read = !con.in_transaction();
  if (own_read) con.begin();
  struct Edge {
    std::int64_t id, src, dst;
    std::string type;
    double confidence;
    bool confirmed;
  };
  std::vector<Edge> edges;
  // The joins drop edges with an inactive end, so total_edges counts links between active nodes.
  // The id order makes the selection below repeatable.
  for (const auto& r : con.query("SELECT e.id, e.src_id, e.dst_id, e.type, e.confidence, e.user_confirmed "
                                 "FROM graph_edges e JOIN graph_nodes s ON s.id = e.src_id AND s.status = 'active' "
                                 "JOIN graph_nodes d ON d.id = e.dst_id AND d.status = 'active' "
                                 "WHERE e.status = 'active' ORDER BY e.id"))
    edges.push_back(Edge{r.get_int("id"), r.get_int("src_id"), r.get_int("dst_id"), r.get_text("type"),
                         r.get_double("confidence"), r.opt_int("user_confirmed").value_or(0) != 0});
  const auto total_nodes = con.scalar_int("SELECT COUNT(*) FROM graph_nodes WHERE status = 'active'").value_or(0);
  const auto focus =
      con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'person' AND node_key = 'owner' AND status = 'active'");
  std::set<std::int64_t> seeds(seeds_in.begin(), seeds_in.end());
  if (focus) seeds.insert(*focus);
  // The growing set is kept apart from the seeds, and edges are tested against the seeds alone.
  // That limits the graph to direct neighbours: a neighbour's own neighbour does not get in
  // through it.
  std::set<std::int64_t> selected = seeds;
  for (const auto& e : edges) {
    // An edge that touches a seed adds at most one new id, so growth stops at the target of 36.
    // Seeds are not trimmed: 41 of them stay 41 and gain no neighbours.
    if (selected.size() >= GRAPH_TARGET) break;
    if (seeds.count(e.src) || seeds.count(e.dst)) {
      selected.insert(e.src);
      selected.insert(e.dst);
    }
  }
  // Reached only without seeds and without an active owner node.
  if (selected.empty())
    for (const auto& r : con.query("SELECT id FROM graph_nodes WHERE status = 'active' ORDER BY id LIMIT ?",
                                   {GRAPH_FALLBACK}))
      selected.insert(r.get_int("id"));
  Json nodes = Json::array();
  std::set<std::int64_t> shown;
  for (const auto id : selected) {
    const auto node = graph::get_node(con, id);
    // Caller seeds may name nodes that are gone or inactive. They are dropped here, and `shown`
    // then keeps edges from pointing at a node that is not in the output.
    if (!node || node->status != "active") continue;
    const std::string text = label ? label(con, *node) : privacy::rehydrate(con, node->label);
    nodes.push_back(Json{{"id", id},
                         {"type", node->type},
                         {"label", privacy::cut_chars(text, 120)},
                         {"confidence", node->confidence},
                         {"confirmed", node->user_confirmed != 0}});
    shown.insert(id);
  }
  Json kept = Json::array();
  for (const auto& e : edges)
    if (shown.count(e.src) && shown.count(e.dst))
      kept.push_back(Json{{"id", e.id}, {"src", e.src}, {"dst", e.dst}, {"type", e.type},
                          {"confidence", e.confidence}, {"confirmed", e.confirmed}});
  if (own_read) con.rollback();
  Json g = Json::object();
  g["scope"] = "all";
  g["status"] = "active";
  g["nodes"] = std::move(nodes);
  g["edges"] = std::move(kept);
  g["focus"] = focus ? Json(*focus) : Json();
  g["total_nodes"] = total_nodes;
  g["total_edges"] = static_cast<long long>(edges.size());
  return g;
}

Json capture(const std::string& profile, const util::Clock& clock, const std::string& source_root,
             const std::optional<std::string>& db_path, const Json* cfg_in, const NodeLabel& label) {
  const std::string path = db_path ? *db_path : profile + "/quendo.db";
  store::Db copy = store::Db::open(":memory:");
  {
    store::Db file = store::Db::open(path, store::OpenFlags{false, true});
    // SQLite records a failed init on the destination connection, which is why the error is read
    // from `copy`.
    sqlite3_backup* b = sqlite3_backup_init(copy.handle(), "main", file.handle(), "main");
    if (!b) throw store::SqliteError(sqlite3_extended_errcode(copy.handle()), sqlite3_errmsg(copy.handle()));
    // -1 asks for all remaining pages in a single step. A busy or locked source is not retried:
    // whatever is not SQLITE_DONE throws, after finish has released the backup handle.
    const int rc = sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) throw store::SqliteError(rc, sqlite3_errstr(rc));
  }
  // Must follow the backup, which has to write into the copy. From here on a builder that tries to
  // change data gets an error.
  copy.exec("PRAGMA query_only = 1");

  // With one frozen instant, captured_at, the runways and the choice of the next calendar entry
  // agree however long the build takes.
  const util::FixedClock frozen(clock.now());
  const Json cfg = cfg_in ? *cfg_in : config::load_config(profile + "/config.yaml");
  std::string zone = "UTC";
  if (cfg.is_object() && cfg.contains("timezone") && cfg["timezone"].is_string() &&
      !cfg["timezone"].get<std::string>().empty())
    zone = cfg["timezone"].get<std::string>();

  Json out = Json::object();
  out["captured_at"] = util::iso_utc(frozen.now());
  out["captured_label"] = captured_label(frozen.now(), zone);
  out["timezone"] = zone;
  out["source"] = SOURCE;
  out["source_root"] = source_root;
  Json errors = Json::object();
  std::vector<std::int64_t> seeds;
  out["matters"] = Json::array();
  try {
    Matters m = matters_of(copy, cfg, frozen, path, zone);
    // The ids are collected before the cards are moved into the output on the next statement.
    for (const auto& card : m.matters)
      if (card.contains("node_id") && card["node_id"].is_number_integer()) seeds.push_back(card["node_id"].get<std::int64_t>());
    out["matters"] = std::move(m.matters);
    out["total_matters"] = m.total;
    out["has_more"] = m.has_more;
  } catch (const std::exception& e) {
    // `matters` keeps the empty array set earlier, while total_matters and has_more are left out
    // of the scene.
    errors["matters"] = class_name(e);
  }
  try {
    out["calendar"] = calendar_of(copy, cfg, frozen, zone);
  } catch (const std::exception& e) {
    if (copy.in_transaction()) copy.rollback();
    errors["calendar"] = class_name(e);
    out["calendar"] = Json{{"days", Json::array()}};
  }
  try {
    // canvas_graph opens its own transaction only when none is active, so one left over from an
    // earlier section is ended first.
    if (copy.in_transaction()) copy.rollback();
    out["graph"] = canvas_graph(copy, seeds, label);
    if (copy.in_transaction()) copy.rollback();
  } catch (const std::exception& e) {
    // canvas_graph may have thrown between its begin and its rollback; the open transaction is
    // ended here.
    if (copy.in_transaction()) copy.rollback();
    errors["graph"] = class_name(e);
    out["graph"] = Json{{"nodes", Json::array()}, {"edges", Json::array()}};
  }
  out["errors"] = std::move(errors);
  copy.close();
  return out;
}

// A build already under way on another thread can still store its result after this returns.
void clear_matters_cache() {
  std::lock_guard lock(g_cache_mu);
  g_cache.clear();
}

NodeLabel canvas_label() {
  // The function captures nothing and uses the connection given at each call, so one instance can
  // serve several captures.
  return [](store::Db& con, const graph::Node& node) {
    if (node.type == "thread" || node.type == "contact" || node.type == "participant")
      return _graph_local_label(con, &node);
    return privacy::rehydrate(con, _graph_display_text(node));
  };
}

}  // namespace kavio::views::living_preview
