// The gaps lane: one pass a minute over the producers and the worklist,
// telling what is pending through the intervention gate, one notice per
// domain, and deferring what the gate held back until it can have ended.
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "context/arrival.hpp"
#include "gaps/gaps.hpp"
#include "intervene/feedback_actions.hpp"
#include "intervene/gate.hpp"
#include "scheduler/scheduler.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/text.hpp"

namespace kavio::gaps {

using nlohmann::ordered_json;
using util::Instant;

namespace {

// Returns null when the section or key is absent or the section is not an object. The pointer
// refers into cfg and holds only while cfg is unchanged.
const ordered_json* setting(const ordered_json& cfg, const char* section, const char* key) {
  if (!cfg.is_object() || !cfg.contains(section) || !cfg[section].is_object()) return nullptr;
  const ordered_json& s = cfg[section];
  auto it = s.find(key);
  return it != s.end() ? &*it : nullptr;
}

// A value of another type, such as the text "6", gives the fallback and no error.
double number(const ordered_json& cfg, const char* section, const char* key, double fallback) {
  const ordered_json* v = setting(cfg, section, key);
  return v && v->is_number() ? v->get<double>() : fallback;
}

// The bar as the configuration holds it: a whole number stays whole.
std::string bar_text(const ordered_json& cfg) {
  const ordered_json* v = setting(cfg, "gaps", "salience_bar");
  if (v && v->is_number_integer()) return std::to_string(v->get<std::int64_t>());
  return util::float_repr(v && v->is_number() ? v->get<double>() : DEFAULT_SALIENCE_BAR);
}

// Rounds to whole microseconds, so fractional minutes survive: 0.5 becomes 30,000,000
// microseconds.
Instant plus_minutes(Instant t, double minutes) {
  return t + std::chrono::microseconds(static_cast<std::int64_t>(std::llround(minutes * 60e6)));
}

// Takes the end of the current local day from the zone's own bounds and not by adding 24 hours,
// which would miss on days when the clocks change. For Berlin in winter the result is 23:00Z.
Instant next_local_midnight(Instant now, const ordered_json& cfg) {
  const std::string tz = scheduler::zone_of(cfg);
  const auto local = util::to_local(now, tz);
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(local.wall)};
  return util::local_day_bounds(date, tz).second;
}

struct Arrival {
  std::string source;
  std::string marker;
};

// The producers whose inputs exist in this build. One that is not built is
// skipped and never reconciles its kind to an empty set, so nothing it
// would watch is closed as healed.
void run_producers(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  try {
    // A failure here is logged and its open transaction rolled back, so the lane goes on to tell
    // the rows already stored without committing half of a producer's work.
    produce_state_crossings(con, cfg, clock);
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: gaps producer state_crossings failed: " << e.what() << std::endl;
  }
}

}  // namespace

int run_lane(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const deliver::Push& push) {
  const ordered_json* enabled = setting(cfg, "gaps", "enabled");
  // A missing setting means the lane is on.
  if (enabled && !util::truthy(*enabled)) return 0;
  // Taken before any work and stored as the last check at the end, so a row stamped later than
  // this during the pass still counts as new in the next one.
  const Instant start = clock.now();
  const std::string start_text = util::iso_utc(start);

  std::vector<Arrival> arrivals;
  for (const auto& source : context::arrival::SOURCES()) {
    const auto marker = store::kv_get(con, context::arrival::key(source));
    if (!marker) continue;
    const auto seen = store::kv_get(con, "gaps.seen." + source);
    // Markers are compared as text, so they must sort in time order, as UTC timestamps of one
    // format do. The value read here is the one stored as seen, so a marker that changes during
    // the pass is picked up next time.
    if (!seen || *marker > *seen) arrivals.push_back({source, *marker});
  }
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const Arrival& a, const Arrival& b) { return a.marker < b.marker; });

  const std::optional<std::string> last_check = store::kv_get(con, "gaps.last_check");
  run_producers(con, cfg, clock);

  if (!intervene::spontaneous_enabled(cfg)) {
    // Nothing is told, so no arrival counts as consumed.
    store::kv_set(con, "gaps.last_check", start_text);
    con.commit();
    return 0;
  }

  const std::vector<Gap> rows = pending(con, cfg, clock);
  // Keeps the domains in the order in which pending() first names them, since the map would sort
  // them by name. The groups hold pointers into rows, which must therefore not change until the
  // loop ends.
  std::vector<std::string> domains;
  std::map<std::string, std::vector<const Gap*>> groups;
  for (const auto& g : rows) {
    if (!groups.count(g.domain)) domains.push_back(g.domain);
    groups[g.domain].push_back(&g);
  }

  const int level = static_cast<int>(number(cfg, "gaps", "proposed_level", 2));
  const double max_lines = number(cfg, "gaps", "max_lines", 6);
  const double retry = number(cfg, "gaps", "retry_minutes", 30);
  const double max_hold = number(cfg, "gaps", "max_hold_hours", 12);
  int said = 0;
  for (const auto& domain : domains) {
    const auto& group = groups[domain];
    // A negative max_lines is raised to 0 before the conversion to an unsigned size. Seven rows
    // with the default of 6 give six named rows and "and 1 more".
    const std::size_t named_count =
        domain == "prepared" ? 1 : std::min(group.size(), static_cast<std::size_t>(std::max(0.0, max_lines)));
    const std::vector<const Gap*> named(group.begin(), group.begin() + static_cast<long>(named_count));

    std::set<std::string> row_codes;
    for (const Gap* g : named) {
      // The first matching test decides, so a row opened since the last check is reported as
      // opened even if it also crossed the bar. The set then merges equal codes from several rows
      // and sorts them.
      if (!last_check || g->opened_at > *last_check) {
        row_codes.insert("gap_opened");
      } else if (g->deferred_until && *g->deferred_until > *last_check) {
        row_codes.insert("gap_deferral_expired");
      } else if (g->changed_at > *last_check) {
        row_codes.insert("gap_salience_crossed");
      } else {
        row_codes.insert("gap_pending");
      }
    }
    std::vector<std::string> reasons(row_codes.begin(), row_codes.end());
    for (const Gap* g : named) reasons.push_back("gap:" + g->key);
    std::vector<std::string> causes;
    for (const auto& a : arrivals) causes.push_back("arrival:" + a.source);
    for (const Gap* g : named) {
      const std::string prefix = "state.high:";
      if (g->kind == "state.high" && g->key.rfind(prefix, 0) == 0) causes.push_back("state:" + g->key.substr(prefix.size()));
    }
    if (causes.empty()) causes.push_back("clock");
    for (const auto& c : causes) reasons.push_back("cause:" + c);

    std::string body;
    for (const Gap* g : named) body += (body.empty() ? "- " : "\n- ") + g->title;
    if (group.size() > named.size()) body += "\nand " + std::to_string(group.size() - named.size()) + " more";

    intervene::Candidate c;
    c.domain = domain;
    c.type = "gap";
    c.level = level;
    c.title = domain == "prepared" ? "Kavio: ready for you" : "Kavio: something moved";
    c.body = body;
    c.reason_codes = reasons;
    for (const Gap* g : named) c.features_used.push_back("salience:" + util::two_decimals(g->salience));
    c.features_used.push_back("salience_bar:" + bar_text(cfg));
    for (const Gap* g : named) c.goal_refs.insert(c.goal_refs.end(), g->evidence.begin(), g->evidence.end());
    // The buttons carry the recommendation's id, which is not known yet, so the gate gets a
    // function to call with it.
    c.actions = [&cfg](std::int64_t id) { return intervene::feedback_actions(cfg, id); };
    c.speak = false;
    const std::int64_t rec = intervene::gate_and_deliver(con, cfg, clock, push, c);

    // The gate returns only an id, so the outcome is read back from the stored row.
    const auto stored = con.query_one(
        "SELECT intervention_level, delivered, reason_codes FROM recommendations WHERE id = ?", {rec});
    std::vector<std::int64_t> named_ids, all_ids;
    for (const Gap* g : named) named_ids.push_back(g->id);
    for (const Gap* g : group) all_ids.push_back(g->id);
    const Instant now = clock.now();
    if (stored && stored->get_int("intervention_level") > 0 && stored->get_int("delivered") == 1) {
      // Only the named rows are marked. The rest of the group stays pending for the next pass.
      mark_said(con, clock, named_ids, rec);
      said += static_cast<int>(named_ids.size());
      continue;
    }
    // The default wait, which stands when the push failed or when a held notice carries none of
    // the codes below.
    Instant until = plus_minutes(now, retry);
    if (stored && stored->get_int("intervention_level") == 0) {
      // Parsing without exceptions turns unreadable text into a value that is not an array, so no
      // code matches and the default wait applies.
      const ordered_json codes = ordered_json::parse(stored->get_text("reason_codes"), nullptr, false);
      auto has = [&](const char* code) {
        return codes.is_array() && std::find(codes.begin(), codes.end(), ordered_json(code)) != codes.end();
      };
      if (has("quiet_hours")) {
        // Whichever comes first, so a long quiet window cannot hold a row beyond the limit.
        until = std::min(quiet_end_after(now, cfg), plus_minutes(now, max_hold * 60));
      } else if (has("budget_exhausted")) {
        until = next_local_midnight(now, cfg);
      } else if (has("dismissal_cooldown")) {
        // The cooldown falls back to 0 hours, which would make the row due again at once, so the
        // wait is never shorter than the retry time.
        until = std::max(plus_minutes(now, number(cfg, "interventions", "cooldown_after_dismiss_hours", 0) * 60),
                         plus_minutes(now, retry));
      }
    }
    mark_deferred(con, clock, all_ids, rec, util::iso_utc(until));
  }

  // Moved only after every group is handled, so an exception in the loop leaves the arrivals and
  // the last check as they were. Arrivals are consumed here even when no row was pending.
  for (const auto& a : arrivals) store::kv_set(con, "gaps.seen." + a.source, a.marker);
  store::kv_set(con, "gaps.last_check", start_text);
  con.commit();
  return said;
}

}  // namespace kavio::gaps
