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
#include "util/seams.hpp"
#include "util/text.hpp"

namespace kavio::gaps {

using nlohmann::ordered_json;
using util::Instant;

namespace {

// Like the lookup in gaps.cpp, but for any section, since the lane also reads the interventions
// settings. Null means the section or the key is absent.
const ordered_json* setting(const ordered_json& cfg, const char* section, const char* key) {
  if (!cfg.is_object() || !cfg.contains(section) || !cfg[section].is_object()) return nullptr;
  const ordered_json& s = cfg[section];
  auto it = s.find(key);
  return it != s.end() ? &*it : nullptr;
}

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

// Fractions survive: 0.5 minutes becomes 30,000,000 microseconds, rounded rather than cut.
Instant plus_minutes(Instant t, double minutes) {
  return t + std::chrono::microseconds(static_cast<std::int64_t>(std::llround(minutes * 60e6)));
}

// Takes the end of the current local day instead of adding 24 hours, so it follows the configured
// zone's own calendar.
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
void run_producers(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& cause) {
  // Each producer has its own try block, so one failing does not stop the other. The rollback
  // matters because a throw can leave a transaction open, and the next producer's commit would
  // then save the half-finished writes.
  try {
    produce_law_audits(con, cfg, clock, cause);
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: gaps producer law_audits failed: " << e.what() << std::endl;
  }
  try {
    produce_state_crossings(con, cfg, clock);
  } catch (const std::exception& e) {
    if (con.in_transaction()) con.rollback();
    std::cerr << "quendo: gaps producer state_crossings failed: " << e.what() << std::endl;
  }
}

// A static inside the function is built on first use, so the table exists no matter how early the
// audits are installed.
std::vector<LawAudit>& audit_table() {
  static std::vector<LawAudit> audits;
  return audits;
}

// The day-keyed audits wait out the first minutes after the owner's midnight
// until the hourly ingest has had its chance to write the day's plan.
bool day_audits_premature(store::Db& con, const ordered_json& cfg, const util::Clock& clock) {
  const auto zone = util::optional_text(cfg, "timezone");
  // Without a configured timezone there is no local midnight to wait for, so nothing is held back.
  if (!zone || zone->empty()) return false;
  const Instant now = clock.now();
  const auto local = util::to_local(now, *zone);
  const std::chrono::year_month_day date{std::chrono::floor<std::chrono::days>(local.wall)};
  const Instant midnight = util::local_day_bounds(date, *zone).first;
  // With the default of 60 minutes, at 00:20 an ingest that last succeeded at 23:50 still counts
  // as premature, while one from 00:10 does not. From 01:00 on the audits count whatever the
  // ingest did.
  if (now - midnight >= std::chrono::minutes(static_cast<std::int64_t>(number(cfg, "gaps", "midnight_grace_minutes", 60))))
    return false;
  const auto ok = store::kv_get(con, "job.last_ok.ingest");
  // Within the grace time, an ingest time that is absent or unreadable counts as not yet run.
  if (!ok) return true;
  const auto t = util::parse_iso_instant(*ok, true);
  return !t || *t < midnight;
}

}  // namespace

void set_law_audits(std::vector<LawAudit> audits) { audit_table() = std::move(audits); }
KAVIO_SEAM("gaps.law_audits", !audit_table().empty());
const std::vector<LawAudit>& law_audits() { return audit_table(); }

int produce_law_audits(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const std::string& cause) {
  const auto& audits = audit_table();
  // Must come before the loop over the plan kinds: with no audits to report findings, those kinds
  // would be reconciled against nothing and their open rows closed.
  if (audits.empty()) return 0;
  bool failed = false;
  // Keeps the kinds in the order they first turn up, which the map below would lose by sorting
  // them.
  std::vector<std::string> kinds;
  std::map<std::string, std::vector<std::pair<std::string, Wanted>>> wanted;
  const bool premature = day_audits_premature(con, cfg, clock);
  for (const auto& audit : audits) {
    std::vector<AuditFinding> findings;
    try {
      findings = audit.run(con, cfg, clock);
    } catch (const std::exception& e) {
      if (con.in_transaction()) con.rollback();
      std::cerr << "quendo: gaps audit " << audit.name << " failed: " << e.what() << std::endl;
      // A failed audit's findings are unknown, not absent. The flag stops all closing in this
      // pass, so its open gaps are not taken for healed.
      failed = true;
      continue;
    }
    for (const auto& f : findings) {
      // The kind is the part before the first colon, so "plan.budget:x" gives "plan.budget". A key
      // with no colon is its own kind.
      const std::string kind = f.key.substr(0, f.key.find(':'));
      if (premature && (kind == "plan.missing" || kind == "plan.unassigned")) continue;
      if (!wanted.count(kind)) kinds.push_back(kind);
      wanted[kind].push_back({f.key, Wanted{f.line, f.salience, {"audit:" + kind}, "plan", cause}});
    }
  }
  // Every kind the audits own is reconciled, so a healed divergence closes.
  for (const char* kind : {"plan.missing", "plan.unassigned", "plan.budget"})
    if (!wanted.count(kind)) {
      kinds.push_back(kind);
      // Indexing the map creates an empty list, and reconciling against it closes whatever is
      // still open under this kind.
      wanted[kind];
    }
  int touched = 0;
  for (const auto& kind : kinds) {
    if (!failed) {
      const Reconciled r = reconcile(con, clock, kind, wanted[kind]);
      touched += r.opened + r.refreshed + r.closed;
    } else {
      for (const auto& [key, w] : wanted[kind]) {
        open_or_refresh(con, clock, kind, key, w);
        ++touched;
      }
    }
  }
  return touched;
}

// Runs in a fixed order: collect new arrivals, let the producers update the rows, group what is
// pending by domain, pass one candidate per domain through the gate, then record the pass. Each
// group ends up either marked said or deferred, and both commit at once, so an error in a later
// domain does not undo an earlier one.
int run_lane(store::Db& con, const ordered_json& cfg, const util::Clock& clock, const deliver::Push& push) {
  if (!util::setting_flag(setting(cfg, "gaps", "enabled"), "gaps.enabled", true)) return 0;
  const Instant start = clock.now();
  const std::string start_text = util::iso_utc(start);

  std::vector<Arrival> arrivals;
  for (const auto& source : context::arrival::SOURCES()) {
    const auto marker = store::kv_get(con, context::arrival::key(source));
    if (!marker) continue;
    const auto seen = store::kv_get(con, "gaps.seen." + source);
    // An arrival is new when its marker is greater, as text, than the one last consumed for that
    // source.
    if (!seen || *marker > *seen) arrivals.push_back({source, *marker});
  }
  // Puts the latest arrival last, and the next step names that one as the cause of gaps found in
  // this pass.
  std::stable_sort(arrivals.begin(), arrivals.end(),
                   [](const Arrival& a, const Arrival& b) { return a.marker < b.marker; });

  const std::optional<std::string> last_check = store::kv_get(con, "gaps.last_check");
  run_producers(con, cfg, clock, arrivals.empty() ? "clock" : "arrival:" + arrivals.back().source);

  // The producers have already run, so rows stay current even while nothing may be told.
  if (!intervene::spontaneous_enabled(cfg)) {
    // Nothing is told, so no arrival counts as consumed.
    store::kv_set(con, "gaps.last_check", start_text);
    con.commit();
    return 0;
  }

  const std::vector<Gap> rows = pending(con, cfg, clock);
  // pending() sorts by salience, so the domain holding the most salient gap comes first to the
  // gate. The groups point into rows, which must stay unchanged until the loop is done.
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
    // A prepared notice names one gap, others up to max_lines. A negative setting is raised to
    // zero first, since converting it to an unsigned size would be undefined.
    const std::size_t named_count =
        domain == "prepared" ? 1 : std::min(group.size(), static_cast<std::size_t>(std::max(0.0, max_lines)));
    const std::vector<const Gap*> named(group.begin(), group.begin() + static_cast<long>(named_count));

    // Says why each named gap is told now, with the first match winning. If the last pass began at
    // 12:00:00, a row opened at 12:00:30 is gap_opened, and an older one held until 12:00:20 is
    // gap_deferral_expired. The set drops repeated codes.
    std::set<std::string> row_codes;
    for (const Gap* g : named) {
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
    // Only when neither an arrival nor a state lies behind the notice is the passing of time named
    // as its cause.
    if (causes.empty()) causes.push_back("clock");
    for (const auto& c : causes) reasons.push_back("cause:" + c);

    std::string body;
    for (const Gap* g : named) body += (body.empty() ? "- " : "\n- ") + g->title;
    // Counts the rows left out of the list. They are not marked said below, so after a delivery
    // they are still pending for the next pass.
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
    // Holds cfg by reference, so the callback must not be used after cfg is gone.
    c.actions = [&cfg](std::int64_t id) { return intervene::feedback_actions(cfg, id); };
    c.speak = false;
    const std::int64_t rec = intervene::gate_and_deliver(con, cfg, clock, push, c);

    // The gate's decision is read from the stored row, because the call returns only the id.
    const auto stored = con.query_one(
        "SELECT intervention_level, delivered, reason_codes FROM recommendations WHERE id = ?", {rec});
    std::vector<std::int64_t> named_ids, all_ids;
    for (const Gap* g : named) named_ids.push_back(g->id);
    for (const Gap* g : group) all_ids.push_back(g->id);
    const Instant now = clock.now();
    // Both are required: a level above zero that was not delivered is no telling, and falls
    // through to the plain retry delay.
    if (stored && stored->get_int("intervention_level") > 0 && stored->get_int("delivered") == 1) {
      mark_said(con, clock, named_ids, rec);
      said += static_cast<int>(named_ids.size());
      continue;
    }
    Instant until = plus_minutes(now, retry);
    if (stored && stored->get_int("intervention_level") == 0) {
      // Unreadable codes parse to a value that is not an array, so no code matches and the retry
      // delay stands.
      const ordered_json codes = ordered_json::parse(stored->get_text("reason_codes"), nullptr, false);
      auto has = [&](const char* code) {
        return codes.is_array() && std::find(codes.begin(), codes.end(), ordered_json(code)) != codes.end();
      };
      if (has("quiet_hours")) {
        // The earlier of the two wins: with a 12 hour limit, quiet hours ending in 8 hours hold
        // the rows for 8, and ending in 14 for 12.
        until = std::min(quiet_end_after(now, cfg), plus_minutes(now, max_hold * 60));
      } else if (has("budget_exhausted")) {
        until = next_local_midnight(now, cfg);
      } else if (has("dismissal_cooldown")) {
        // The later of the two wins: a 2 hour cooldown outlasts a 30 minute retry, and with no
        // cooldown set the retry delay applies.
        until = std::max(plus_minutes(now, number(cfg, "interventions", "cooldown_after_dismiss_hours", 0) * 60),
                         plus_minutes(now, retry));
      }
    }
    // Holds the whole group, not just the named rows; otherwise the rest would form a new notice
    // for the same domain on the next pass.
    mark_deferred(con, clock, all_ids, rec, util::iso_utc(until));
  }

  // Arrivals are consumed only here, so if the pass throws earlier they count as new again next
  // time. last_check takes the start of the pass, so changes made while it ran still compare as
  // later.
  for (const auto& a : arrivals) store::kv_set(con, "gaps.seen." + a.source, a.marker);
  store::kv_set(con, "gaps.last_check", start_text);
  con.commit();
  return said;
}

}  // namespace kavio::gaps
