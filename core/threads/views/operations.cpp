/*
 * Applies one owner request to a thread, such as moving it, closing it, binning it or pausing it.
 * The public entry wraps the work in index invalidation; the inner function checks the node, the
 * operation and its arguments first, and only then opens the write. Writes made through the commit
 * helper are committed on return and rolled back on an exception. A thread's open, closed or trash
 * state is derived from timestamps in its preference row, so the operations set or clear those and
 * read the state back.
 */
#include "threads/views/operations.hpp"

#include <date/tz.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

#include "modules/catalog.hpp"
#include "modules/module_birth.hpp"
#include "store/db.hpp"
#include "threads/views/thread_detail.hpp"
#include "threads/views/thread_index.hpp"
#include "threads/threads.hpp"
#include "util/clock.hpp"
#include "util/errors.hpp"
#include "util/json_values.hpp"

namespace kavio::threads {

using nlohmann::ordered_json;
using util::ValueError;

namespace {

constexpr const char* op_SELECT_THREAD = "Select a thread";
constexpr const char* op_CHOOSE_MODULES = "Choose at least one recognised module";
constexpr const char* op_CHOOSE_ICE = "Choose an ice level from 1 to 3";
constexpr const char* op_CHOOSE_ZONE = "Choose a valid configured timezone";
constexpr const char* op_THREAD_CHANGED = "The thread changed; review its current version";
constexpr const char* op_UNKNOWN_OPERATION = "Unknown thread operation";

// An absent key and an explicit null both come back as null, so the checks that follow need only
// test the type they want.
ordered_json op_field(const ordered_json& o, const char* key) {
  auto it = o.find(key);
  return it == o.end() ? ordered_json() : *it;
}

// The number must be a JSON integer: 5 passes, while 5.0, "5", 0 and -5 give none. Unsigned values
// above INT64_MAX are refused before the conversion to a signed type could change them.
std::optional<std::int64_t> op_positive_whole(const ordered_json& v) {
  if (!v.is_number_integer()) return std::nullopt;
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  const auto n = v.get<std::int64_t>();
  if (n <= 0) return std::nullopt;
  return n;
}

// One trace is enough to make a node a thread: a case, an instruction, being an obligation node,
// or a home. The homes table is tested for existence first, because naming an absent table in a
// query is an SQL error.
bool op_node_has_thread(store::Db& con, std::int64_t node) {
  if (con.scalar_int("SELECT 1 FROM responsibilities WHERE source_node_id = ? LIMIT 1", {node})) return true;
  if (con.scalar_int("SELECT 1 FROM thread_instructions WHERE source_node_id = ? LIMIT 1", {node})) return true;
  if (con.scalar_int("SELECT 1 FROM graph_nodes WHERE id = ? AND type = 'obligation'", {node})) return true;
  return con.has_table("thread_homes") && con.scalar_int("SELECT 1 FROM thread_homes WHERE node_id = ? LIMIT 1", {node});
}

// The end of an ice period: local wall time in the zone, a day, a week or
// the same day of the next month (clamped), written as UTC. A wall time the
// zone skips moves forward by the gap; a repeated one is its first instance.
util::Instant op_ice_end(util::Instant now, const std::string& zone, int level) {
  // locate_zone throws for an unknown name, so the caller checks the zone before it gets here.
  const date::time_zone* tz = date::locate_zone(zone);
  using namespace std::chrono;
  const auto local = tz->to_local(time_point_cast<seconds>(now));
  const auto day = floor<days>(local);
  const auto time_of_day = local - day;
  date::local_seconds target;
  if (level == 1 || level == 2) {
    // The days are added to the local date and the time of day is put back afterwards, so the
    // pause ends at the same wall time even when a clock change makes one of those days 23 or 25
    // hours long.
    target = day + days(level == 1 ? 1 : 7) + time_of_day;
  } else {
    year_month_day ymd{sys_days(day.time_since_epoch())};
    // Adding to a year_month carries December into January of the next year. The day is then
    // limited to the length of the new month: from 31 January 2025 the target is 28 February, and
    // from 15 January it is 15 February.
    year_month next = year_month(ymd.year(), ymd.month()) + months(1);
    const auto last = year_month_day_last(next.year(), month_day_last(next.month())).day();
    const auto d = std::min(ymd.day(), last);
    const sys_days target_day = sys_days(year_month_day(next.year(), next.month(), d));
    target = date::local_seconds(target_day.time_since_epoch()) + time_of_day;
  }
  // For a skipped time, `first` is the offset before the change, and for a repeated time it is the
  // earlier one, so subtracting it serves each case. If clocks jump from 01:00 to 02:00 and the
  // offset goes from 0 to +1, a target of 01:30 becomes 01:30 UTC, which is 02:30 on the new local
  // clock.
  const auto info = tz->get_info(target);
  sys_seconds utc;
  if (info.result == date::local_info::nonexistent) utc = sys_seconds((target - info.first.offset).time_since_epoch());
  else utc = sys_seconds((target - info.first.offset).time_since_epoch());
  return time_point_cast<util::Instant::duration>(utc);
}

// Empty text is turned into null, and a node without a preference row gives an empty object.
// Callers test is_string, which treats both as not set.
ordered_json op_pref_row(store::Db& con, std::int64_t node) {
  ordered_json out = ordered_json::object();
  if (auto r = con.query_one("SELECT closed_at, trashed_at, paused_until, ice_level FROM thread_preferences "
                             "WHERE source_node_id = ?",
                             {node})) {
    for (const char* k : {"closed_at", "trashed_at", "paused_until"}) {
      auto t = r->opt_text(k);
      out[k] = t && !t->empty() ? ordered_json(*t) : ordered_json();
    }
  }
  return out;
}

// Trash is tested before closed, so a thread that is both reads as trash and shows as closed again
// once restored. A pause is not reflected: a paused thread still reads as open here.
std::string op_state_of(store::Db& con, std::int64_t node) {
  const auto p = op_pref_row(con, node);
  if (p.value("trashed_at", ordered_json()).is_string()) return "trash";
  if (p.value("closed_at", ordered_json()).is_string()) return "closed";
  return "open";
}

// Clears the considered mark, the outcome and the retry bookkeeping together, so the change reads
// as new and earlier failures do not delay it. This is an UPDATE only: a node without a
// graph_changes row gets none. The engagement view reads this reason as the owner having asked for
// a fresh look.
void op_requeue(store::Db& con, std::int64_t node, const std::string& now) {
  con.exec("UPDATE graph_changes SET at = ?, reason = 'owner_reopened_thread', considered_at = NULL, outcome = NULL, "
           "retry_after = NULL, retry_reason = NULL, retry_count = 0 WHERE node_id = ?",
           {now, node});
}

ordered_json op_ok_state(store::Db& con, std::int64_t node) { return ordered_json{{"ok", true}, {"state", op_state_of(con, node)}}; }

// Commits only after the callback has returned, and passes its result on. On an exception the
// rollback runs only if a transaction is still open, since an inner one may already have ended,
// and the original error is rethrown.
template <class F>
auto op_committed(store::Db& con, F&& write) {
  try {
    auto out = write();
    con.commit();
    return out;
  } catch (...) {
    if (con.in_transaction()) con.rollback();
    throw;
  }
}

ordered_json op_update_inner(store::Db& con, const util::Clock& clock, const ordered_json& request,
                          const ordered_json& cfg) {
  if (!request.is_object()) throw ValueError("Expected a thread request");
  const auto node_opt = op_positive_whole(op_field(request, "node_id"));
  if (!node_opt) throw ValueError(op_SELECT_THREAD);
  const std::int64_t node = *node_opt;
  if (!op_node_has_thread(con, node)) throw ValueError(THREAD_NOT_FOUND);
  const ordered_json op_v = op_field(request, "operation");
  const std::string op = op_v.is_string() ? op_v.get<std::string>() : "";
  const std::string now = util::iso_utc(clock.now());

  if (op == "move" || op == "modules") {
    ordered_json list = op_field(request, "modules");
    // A single `module` text is accepted in place of the list, but only when `modules` is absent
    // or null; a given list wins.
    if (list.is_null() && op_field(request, "module").is_string()) list = ordered_json::array({op_field(request, "module")});
    const auto enabled = modules::enabled_ids(con);
    if (!list.is_array() || list.empty()) throw ValueError(op_CHOOSE_MODULES);
    std::vector<std::string> ids;
    // Every entry is checked before the move begins, so one unknown or disabled module refuses the
    // whole request. Repeats are dropped and the first position kept: a, b, a becomes a, b.
    for (const auto& v : list) {
      if (!v.is_string() || std::find(enabled.begin(), enabled.end(), v.get<std::string>()) == enabled.end())
        throw ValueError(op_CHOOSE_MODULES);
      if (std::find(ids.begin(), ids.end(), v.get<std::string>()) == ids.end()) ids.push_back(v.get<std::string>());
    }
    return op_committed(con, [&] { return modules::module_birth::move(con, clock, node, ids); });
  }
  if (op == "no_commitment") return repudiate_commitment(con, clock, node);
  if (op == "reading") return correct_reading(con, clock, node, op_field(request, "message_id"), op_field(request, "verdict"));

  int level = 0;
  std::string zone;
  if (op == "ice" || op == "freeze") {
    const auto lv = op_field(request, "level");
    // The range is checked on the wide type before the value is narrowed to int, so a huge number
    // cannot turn into a valid level.
    if (!lv.is_number_integer() || lv.get<long long>() < 1 || lv.get<long long>() > 3) throw ValueError(op_CHOOSE_ICE);
    level = static_cast<int>(lv.get<long long>());
    zone = util::configured_zone(cfg);
    if (!util::zone_exists(zone)) throw ValueError(op_CHOOSE_ZONE);
  } else if (op == "seen") {
    const auto rev = op_field(request, "revision");
    // The caller must send the revision it displayed. If the thread has moved on since, the
    // request is refused, so a development the owner has not seen is not marked as seen.
    if (!rev.is_string() || rev.get<std::string>() != current_revision(con, clock, node)) throw ValueError(op_THREAD_CHANGED);
    return op_committed(con, [&] {
      write_preferences(con, clock, node, ordered_json{{"seen_revision", rev}, {"seen_at", now}});
      return op_ok_state(con, node);
    });
  } else if (op != "close" && op != "reopen" && op != "trash" && op != "restore" && op != "unfreeze") {
    throw ValueError(op_UNKNOWN_OPERATION);
  }

  const ordered_json pref = op_pref_row(con, node);
  const bool closed = pref.value("closed_at", ordered_json()).is_string();
  const bool trashed = pref.value("trashed_at", ordered_json()).is_string();
  return op_committed(con, [&]() -> ordered_json {
    if (op == "close") {
      // Closing twice changes nothing: the first closing time is kept and no case is cancelled
      // again. This reply carries no `state` key.
      if (closed) return ordered_json{{"ok", true}};
      // The closing mark, the cancelled cases and the change row belong to one transaction, so a
      // failure part way does not leave a closed thread with cases still running.
      store::ImmediateTx tx(con);
      write_preferences(con, clock, node, ordered_json{{"closed_at", now}});
      _close_cases(con, clock, node);
      // The change is recorded with `considered_at` already set, the opposite of op_requeue, so
      // closing does not itself queue the thread for another look. The upsert covers nodes with
      // and without an earlier change row.
      con.exec("INSERT INTO graph_changes (node_id, at, reason, considered_at, outcome) VALUES (?, ?, 'thread_closed', ?, "
               "NULL) ON CONFLICT(node_id) DO UPDATE SET at = excluded.at, reason = excluded.reason, "
               "considered_at = excluded.considered_at, outcome = NULL",
               {node, now, now});
      tx.commit();
      return op_ok_state(con, node);
    }
    if (op == "reopen") {
      const std::string key = std::string(STALL_RECEIPT) + std::to_string(node);
      // Reopening a thread that is not closed matters only when it has a stall receipt: the
      // receipt is removed and the thread queued again. Without one, the request succeeds and
      // changes nothing.
      if (!closed) {
        if (con.scalar_int("SELECT 1 FROM sys_kv WHERE key = ?", {key})) {
          con.exec("DELETE FROM sys_kv WHERE key = ?", {key});
          op_requeue(con, node, now);
        }
        return ordered_json{{"ok", true}};
      }
      // Only the closing mark is cleared and the node queued afresh. Cases cancelled by the close
      // keep that state.
      write_preferences(con, clock, node, ordered_json{{"closed_at", nullptr}});
      op_requeue(con, node, now);
      return op_ok_state(con, node);
    }
    if (op == "trash") {
      // Binning only hides: a commitment is repudiated only by the owner's own verdict.
      if (!trashed) write_preferences(con, clock, node, ordered_json{{"trashed_at", now}});
      return ordered_json{{"ok", true}, {"state", "trash"}};
    }
    if (op == "restore") {
      if (trashed) {
        write_preferences(con, clock, node, ordered_json{{"trashed_at", nullptr}});
        // A thread that was closed before it was binned comes back closed, so it is not queued for
        // work; only one that returns to open is.
        if (!closed) op_requeue(con, node, now);
      }
      return op_ok_state(con, node);
    }
    if (op == "unfreeze") {
      write_preferences(con, clock, node, ordered_json{{"paused_until", nullptr}, {"ice_level", nullptr}});
      return op_ok_state(con, node);
    }
    // ice
    const std::string until = util::iso_utc(op_ice_end(clock.now(), zone, level));
    // The end time and the level are written together, and unfreeze clears both together, so
    // neither is left without the other. The reply states "iced" itself because op_state_of does
    // not report pauses.
    write_preferences(con, clock, node, ordered_json{{"paused_until", until}, {"ice_level", level}});
    return ordered_json{{"ok", true}, {"state", "iced"}, {"ice_level", level}, {"paused_until", until}};
  });
}

}  // namespace

// Cancels the unfinished cases of a node and returns their ids in ascending order. Cases linked to
// an action are passed over whatever their state. It does not commit, so the caller decides what
// else belongs to the same transaction.
std::vector<std::int64_t> _close_cases(store::Db& con, const util::Clock& clock, std::int64_t node,
                                       const ordered_json* result) {
  const std::string now = util::iso_utc(clock.now());
  std::vector<std::int64_t> ids;
  for (const auto& r : con.query("SELECT id FROM responsibilities WHERE source_node_id = ? AND action_id IS NULL AND "
                                 "state IN ('pending', 'working', 'waiting_owner', 'waiting_evidence', 'blocked') "
                                 "ORDER BY id",
                                 {node}))
    ids.push_back(r.get_int("id"));
  for (auto id : ids) {
    // Without a `result` the stored one is left as it was; with one, its JSON text replaces it.
    // Clearing the next wake-up in both forms leaves a cancelled case with no scheduled time.
    if (result)
      con.exec("UPDATE responsibilities SET state = 'cancelled', next_wakeup = NULL, updated_at = ?, result = ? WHERE id = ?",
               {now, result->dump(), id});
    else
      con.exec("UPDATE responsibilities SET state = 'cancelled', next_wakeup = NULL, updated_at = ? WHERE id = ?",
               {now, id});
  }
  return ids;
}

// The lambda captures its arguments by reference, which holds because the wrapped function is
// called at once, before they go out of scope.
ordered_json update(store::Db& con, const util::Clock& clock, const ordered_json& request, const ordered_json& cfg) {
  return _invalidates_index([&](store::Db& c) { return op_update_inner(c, clock, request, cfg); })(con);
}

}  // namespace kavio::threads
