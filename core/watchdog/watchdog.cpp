/*
 * Looks for enabled connectors whose last good heartbeat is too old and raises one notice naming
 * them all. check_connectors first claims a lease, then gathers the silent connectors, drops those
 * whose silence is explained by a gap in the passes themselves, and compares the rest with the
 * last alarm before going to the gate. Lease, pass record and alarm are JSON rows in the database,
 * so they outlive the process. The closing write of a pass also gives back the lease, in the same
 * commit.
 */
#include "watchdog/watchdog.hpp"

#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "capabilities/doctor.hpp"
#include "intake/sources.hpp"
#include "intervene/gate.hpp"
#include "modules/scope.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/strict_json.hpp"

namespace kavio::watchdog {

using nlohmann::ordered_json;
using std::chrono::hours;

namespace {

// The owner's collection switches, read once per pass.
std::map<std::string, bool> collect_switches(store::Db& con) {
  // A null switch reads as off, but a source without a row is absent from the map and
  // idle_by_choice does not take it as switched off.
  std::map<std::string, bool> out;
  for (const auto& r : con.query("SELECT source, collect FROM source_permissions"))
    out[r.get_text("source")] = r.opt_int("collect").value_or(0) != 0;
  return out;
}

// True when silence is expected: the source is switched off, its collection is off, or it is gated
// and not readable at present. Such connectors are left out of the stale list.
bool idle_by_choice(store::Db& con, const std::map<std::string, bool>& collect, const std::string& key) {
  if (intake::sources::switched_off(con, key)) return true;
  if (const auto it = collect.find(key); it != collect.end() && !it->second) return true;
  const auto& gated = modules::scope::GATED_SOURCES();
  if (std::find(gated.begin(), gated.end(), key) != gated.end() && !modules::scope::readable_without_writing(con, key))
    return true;
  return false;
}

// Missing, malformed and non-object text all read as absent, so a damaged row acts like a first
// run and is replaced by the next write.
std::optional<ordered_json> kv_json(store::Db& con, const char* key) {
  const auto text = store::kv_get(con, key);
  if (!text) return std::nullopt;
  auto v = util::try_parse_strict_json(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return v;
}

// A field that must be stored time text or null; false when it is neither.
bool read_instant(const ordered_json& o, const char* key, std::optional<util::Instant>& out) {
  out.reset();
  if (!o.contains(key) || o[key].is_null()) return true;
  if (!o[key].is_string()) return false;
  out = util::parse_iso_utc(o[key].get<std::string>());
  return out.has_value();
}

ordered_json text_or_null(const std::optional<util::Instant>& t) {
  return t ? ordered_json(util::iso_utc(*t)) : ordered_json(nullptr);
}

// The text must parse, as the result is dereferenced unchecked; stale_connectors_since keeps a
// last_ok only after parsing it.
std::string since_text(const std::string& last_ok, const std::string& zone) {
  static const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto t = util::parse_iso_instant(last_ok, true);
  util::LocalTime local;
  try {
    local = util::to_local(*t, zone);
  } catch (const std::exception&) {
    local = util::to_local(*t, "UTC");   // an unknown zone name reads as UTC here
  }
  const auto day = std::chrono::floor<std::chrono::days>(local.wall);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::weekday wd{day};
  // Minutes since local midnight, split below into hours and minutes: 547 prints as 09:07.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(local.wall - day).count();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s %02u %s %02lld:%02lld", DAYS[wd.c_encoding()], static_cast<unsigned>(ymd.day()),
                MONTHS[static_cast<unsigned>(ymd.month()) - 1], static_cast<long long>(minutes / 60),
                static_cast<long long>(minutes % 60));
  return buf;
}

// The pass lease: one row claimed under BEGIN IMMEDIATE, so of two passes
// that start together exactly one goes on. A claim older than PASS_LEASE
// (a pass that was killed) is taken over.
class PassLease {
 public:
  PassLease(store::Db& con, util::Instant now) : con_(con) {
    // SQLite cannot begin a transaction inside another, so work the caller left open is committed
    // first.
    if (con_.in_transaction()) con_.commit();
    store::ImmediateTx tx(con_);
    if (const auto held = kv_json(con_, PASS_KEY)) {
      std::optional<util::Instant> at;
      if (read_instant(*held, "claimed_at", at) && at) {
        const auto age = now - *at;
        // A claim dated slightly ahead, as after the clock was set back, still holds. One dated a
        // full lease or more ahead is taken over, so it cannot block passes until that time comes.
        if (age < PASS_LEASE && age > -PASS_LEASE) {
          tx.commit();
          return;
        }
      }
    }
    // The random holder makes the stored value unique to this pass. Release deletes by key and
    // value, so a pass that overran its lease cannot remove the claim of the one that took over.
    value_ = util::json_text(ordered_json{{"claimed_at", util::iso_utc(now)}, {"holder", util::random_hex(16)}},
                             util::JsonForm::Compact);
    store::kv_set(con_, PASS_KEY, value_);
    tx.commit();
    held_ = true;
  }
  // Serves the exits that never reached release_with_pass, such as an exception. Unfinished writes
  // are rolled back first, so that the commit here covers the deletion alone.
  ~PassLease() {
    if (!held_) return;
    try {
      if (con_.in_transaction()) con_.rollback();
      con_.exec("DELETE FROM sys_kv WHERE key = ? AND value = ?", {PASS_KEY, value_});
      con_.commit();
    } catch (...) {
      // the claim expires on its own
    }
  }
  // Gives the claim back inside the caller's transaction, which commits it
  // with the pass's last write.
  void release_with_pass() {
    if (!held_) return;
    con_.exec("DELETE FROM sys_kv WHERE key = ? AND value = ?", {PASS_KEY, value_});
    // From here the destructor does nothing, so the caller has to commit.
    held_ = false;
  }
  PassLease(const PassLease&) = delete;
  PassLease& operator=(const PassLease&) = delete;
  bool held() const { return held_; }

 private:
  store::Db& con_;
  std::string value_;
  bool held_ = false;
};

}  // namespace

std::vector<Silent> stale_connectors_since(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  std::vector<Silent> out;
  const auto now = clock.now();
  const auto connectors = capabilities::doctor::enabled_connectors(con, cfg);
  if (connectors.empty()) return out;
  const auto collect = collect_switches(con);
  std::map<std::string, std::optional<std::string>> beats;
  for (const auto& r : con.query("SELECT connector, last_ok FROM heartbeats"))
    beats[r.get_text("connector")] = r.opt_text("last_ok");
  for (const auto& [label, key] : connectors) {
    if (idle_by_choice(con, collect, key)) continue;
    const auto it = beats.find(key);
    const auto last = it == beats.end() ? std::nullopt : it->second;
    // No row, a null or empty time and an unreadable one all end as a Silent without last_ok,
    // which the notice words as "never once".
    const auto at = last && !last->empty() ? util::parse_iso_instant(*last, true) : std::nullopt;
    if (!at) {
      out.push_back({label, std::nullopt});
      continue;
    }
    if (now - *at > hours(STALE_AFTER_HOURS)) out.push_back({label, *last});
  }
  return out;
}

// Labels only, without the allowance for gaps that check_connectors makes, so it may list
// connectors which that pass leaves out.
std::vector<std::string> stale_connectors(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  std::vector<std::string> out;
  for (const auto& s : stale_connectors_since(con, cfg, clock)) out.push_back(s.label);
  return out;
}

// Records this pass and returns when the latest gap between passes began, or nothing once that gap
// has settled. "began" is the last pass before the gap and "woke" the first one after it. With
// commit false the write stays in the caller's transaction.
std::optional<util::Instant> _gap_began(store::Db& con, const util::Clock& clock, bool commit) {
  const auto now = clock.now();
  std::optional<util::Instant> last_pass, began, woke;
  if (const auto rec = kv_json(con, AWAKE_KEY)) {
    if (!(read_instant(*rec, "last_pass", last_pass) && read_instant(*rec, "began", began) &&
          read_instant(*rec, "woke", woke))) {
      // One unreadable field discards all three, since a gap pieced together from part of a record
      // could excuse the wrong silence.
      last_pass.reset();
      began.reset();
      woke.reset();
    }
  }
  // A new gap replaces one still settling. If passes ran at 22:00 and 07:00 and nine hours exceeds
  // AWAY_AFTER, began is 22:00 and woke 07:00.
  if (last_pass && now - *last_pass > AWAY_AFTER) {
    began = last_pass;
    woke = now;
  }
  // Connectors have had SETTLE_HOURS since waking to report, so the gap excuses nothing more.
  if (woke && now - *woke >= hours(SETTLE_HOURS)) {
    began.reset();
    woke.reset();
  }
  store::kv_set(con, AWAKE_KEY,
                util::json_text(ordered_json{{"last_pass", util::iso_utc(now)},
                                             {"began", text_or_null(began)},
                                             {"woke", text_or_null(woke)}}));
  if (commit) con.commit();
  return began;
}

std::string notice_body(const std::vector<Silent>& silent, const ordered_json& cfg) {
  const std::string zone = util::configured_zone(cfg);
  std::vector<std::string> parts;
  for (const auto& s : silent)
    parts.push_back(intake::sources::label(s.label) + " (" +
                    (s.last_ok ? "silent since " + since_text(*s.last_ok, zone) : std::string("never once")) + ")");
  std::string joined;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Three parts join as "A, B and C", two as "A and B".
    if (i > 0) joined += i + 1 == parts.size() ? " and " : ", ";
    joined += parts[i];
  }
  return "I haven't heard from " + joined + " in over a day \xE2\x80\x94 I might be missing things there.";
}

Result check_connectors(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const deliver::Push& push) {
  const auto now = clock.now();
  PassLease lease(con, now);
  if (!lease.held()) return {{}, false, "running"};

  std::vector<Silent> silent = stale_connectors_since(con, cfg, clock);
  // The pass record commits with the pass's first commit (the gate's, or the last write).
  if (const auto began = _gap_began(con, clock, false)) {
    // Keeps what was already overdue when the gap began. Were the threshold 24 hours and the gap
    // begun on Monday at 20:00, a last beat on Monday at 09:00 would be excused and one on Sunday
    // at 19:00 would stay. Connectors without a readable beat stay too.
    std::erase_if(silent, [&](const Silent& s) {
      const auto at = s.last_ok ? util::parse_iso_instant(*s.last_ok, true) : std::nullopt;
      return at && *at + hours(STALE_AFTER_HOURS) > *began;
    });
  }
  if (silent.empty()) {
    // Forgetting the alarm lets the next silence be announced at once instead of waiting out
    // RENOTIFY_HOURS.
    if (store::kv_get(con, ALARM_KEY)) store::kv_delete(con, ALARM_KEY);
    lease.release_with_pass();
    con.commit();
    return {{}, false, "ok"};
  }

  Result result;
  std::set<std::string> names;
  for (const auto& s : silent) {
    result.stale.push_back(s.label);
    names.insert(s.label);
  }
  // A missing or unreadable alarm record leaves this true, so doubt leads to a notice rather than
  // to silence.
  bool speak = true;
  std::optional<util::Instant> said_at;
  if (const auto rec = kv_json(con, ALARM_KEY)) {
    std::set<std::string> known;
    bool readable = rec->contains("names") && (*rec)["names"].is_array();
    if (readable)
      for (const auto& n : (*rec)["names"]) {
        if (n.is_string()) known.insert(n.get<std::string>());
        else readable = false;
      }
    if (readable && read_instant(*rec, "said_at", said_at) && said_at) {
      // Only a newcomer counts: after an alarm for A and B, finding A alone stays quiet, while A
      // and C speaks.
      const bool joined = std::any_of(names.begin(), names.end(), [&](const auto& n) { return !known.count(n); });
      speak = joined || now - *said_at >= hours(RENOTIFY_HOURS);
    }
  }
  auto store_alarm = [&](util::Instant at) {
    store::kv_set(con, ALARM_KEY,
                  util::json_text(ordered_json{{"names", std::vector<std::string>(names.begin(), names.end())},
                                               {"said_at", util::iso_utc(at)}}));
    lease.release_with_pass();
    con.commit();
  };
  if (!speak) {
    // The old time is kept so that quiet passes do not push the reminder back. The names are
    // narrowed to the present set, so a connector that recovers and fails again counts as new.
    store_alarm(*said_at);
    result.reason = "suppressed";
    return result;
  }

  intervene::Candidate c;
  c.domain = "admin";
  c.type = "connector_down";
  c.level = 4;
  c.title = "Connector down";
  c.body = notice_body(silent, cfg);
  c.reason_codes.push_back("heartbeat_stale");
  for (const auto& s : silent) c.reason_codes.push_back("stale:" + s.label);
  c.speak = false;
  intervene::gate_and_deliver(con, cfg, clock, push, c);
  // Stored after the gate returns: if the gate throws, no new alarm is recorded and a later pass
  // can try again.
  store_alarm(now);
  result.notified = true;
  result.reason = "notified";
  return result;
}

std::string summary_line(const Result& r) {
  // Tested first because a refused pass also has an empty stale list and would otherwise read as
  // all reporting.
  if (r.reason == "running") return "watchdog: another pass is running";
  if (r.stale.empty()) return "watchdog: all connectors reporting";
  std::string labels;
  for (const auto& l : r.stale) labels += (labels.empty() ? "" : ", ") + l;
  return "watchdog: " + std::to_string(r.stale.size()) + " connector(s) silent (" + labels + ") \xE2\x80\x94 " +
         r.reason;
}

}  // namespace kavio::watchdog
