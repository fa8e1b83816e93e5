/*
 * Computes three composite scores between 0 and 1 from stored feature values and keeps each as a
 * state_estimates row. compute_states runs the three scorers in turn under one frozen clock and
 * one transaction, writing a row for a score and deleting the row when there is none. The scorers
 * read through read_current_feature, so stale input counts as missing, and scale with norm. Two of
 * them blend fixed components in _weighted; drift averages how far active goals fall short of
 * their targets.
 */
#include "features/states.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "graph/knowledge.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::features {

namespace {

using Json = nlohmann::ordered_json;

// A missing or stale feature stays empty instead of becoming 0, so _weighted can leave it out. A
// sign of -1 makes a falling feature raise the score: an hrv_trend of -6 over 0 to 15 gives 0.4,
// and a positive trend clamps to 0.
std::optional<double> normed(store::Db& con, const util::Clock& clock, const char* name, const char* window,
                             double sign, double lo, double hi) {
  const auto v = read_current_feature(con, name, window, clock);
  if (!v) return std::nullopt;
  return norm(sign * *v, lo, hi);
}

// With sleep_debt 3.5 (0.5), resting_hr_dev 2 (0.25) and no hrv_trend, the value is (0.25 + 0.05)
// / 0.7, about 0.43, with confidence 2/3.
std::optional<Weighted> strain(store::Db& con, const util::Clock& clock) {
  return _weighted({{0.5, normed(con, clock, "sleep_debt", "7d", 1, 0, 7), "sleep_debt:7d"},
                    {0.3, normed(con, clock, "hrv_trend", "7d", -1, 0, 15), "hrv_trend:7d"},
                    {0.2, normed(con, clock, "resting_hr_dev", "7d", 1, 0, 8), "resting_hr_dev:7d"}});
}

std::optional<Weighted> overload_risk(store::Db& con, const util::Clock& clock) {
  return _weighted({{0.4, normed(con, clock, "evening_load", "7d", 1, 0, 6), "evening_load:7d"},
                    {0.3, normed(con, clock, "calendar_density", "7d", 1, 0, 5), "calendar_density:7d"},
                    {0.3, normed(con, clock, "promise_pressure", "24h", 1, 0, 8), "promise_pressure:24h"}});
}

// Every well-formed metric counts towards total, but only those with a current feature add a
// shortfall. Four metrics with three readable give confidence 0.75.
std::optional<Weighted> drift(store::Db& con, const util::Clock& clock) {
  int total = 0;
  std::vector<double> shortfalls;
  std::vector<std::string> refs;
  auto goals = graph::select(con, "goals", "SELECT id, success_metrics FROM goals WHERE status = 'active' ORDER BY id")
                   .fetchall();
  for (const auto& g : goals) {
    const auto text = g.opt_text("success_metrics");
    if (!text || text->find_first_not_of(" \t\r\n") == std::string::npos) continue;
    const Json metrics = Json::parse(*text, nullptr, false);
    // A literal JSON null means no metrics and is skipped. Text that fails to parse is discarded
    // rather than null, so it reaches the throw below.
    if (metrics.is_null()) continue;
    if (metrics.is_discarded() || !metrics.is_array()) throw util::ValueError("goal success_metrics must be a JSON list");
    for (const auto& m : metrics) {
      // One malformed metric stops the whole run: the exception reaches compute_states, which also
      // rolls back the scores written before it.
      if (!m.is_object() || !m.contains("feature") || !m.contains("window") || !m.contains("op") ||
          !m.contains("target"))
        throw util::ValueError("goal metric needs feature, window, op and target");
      const std::string op = m["op"].is_string() ? m["op"].get<std::string>() : m["op"].dump();
      if (op != ">=" && op != "<=") throw util::ValueError("unsupported goal metric op: '" + op + "'");
      if (!m["target"].is_number() || !m["feature"].is_string() || !m["window"].is_string())
        throw util::ValueError("goal metric needs feature, window, op and target");
      ++total;
      const std::string feature = m["feature"].get<std::string>();
      const auto actual = read_current_feature(con, feature, m["window"].get<std::string>(), clock);
      if (!actual) continue;
      const double target = m["target"].get<double>();
      // The gap is measured as a share of the target: ">=" 8 with an actual 6 gives 0.25, "<=" 2
      // with an actual 3 gives 0.5. A met target clamps to 0.
      shortfalls.push_back(op == ">=" ? norm(target - *actual, 0, target) : norm(*actual - target, 0, target));
      refs.push_back("goal:" + std::to_string(g.get_int("id")) + ":" + feature);
    }
  }
  if (total == 0 || shortfalls.empty()) return std::nullopt;
  Weighted w;
  for (double s : shortfalls) w.value += s;
  // A plain mean over metrics, so a goal with more readable metrics weighs more.
  w.value /= static_cast<double>(shortfalls.size());
  w.confidence = static_cast<double>(shortfalls.size()) / total;
  w.evidence_refs = refs;
  return w;
}

}  // namespace

double norm(double v, double lo, double hi) {
  // Avoids dividing by zero; drift gets here with a target of 0, where any miss scores a full 1.
  if (hi == lo) return v <= lo ? 0.0 : 1.0;
  return std::clamp((v - lo) / (hi - lo), 0.0, 1.0);
}

// Returns the stored value whatever its age, unlike read_current_feature.
std::optional<double> read_feature(store::Db& con, const std::string& name, const std::string& window) {
  auto r = con.query_one("SELECT value FROM features WHERE name = ? AND \"window\" = ?", {name, window});
  if (!r || r->is_null("value")) return std::nullopt;
  return r->get_double("value");
}

std::optional<double> read_current_feature(store::Db& con, const std::string& name, const std::string& window,
                                           const util::Clock& clock) {
  auto r = con.query_one("SELECT value, computed_at FROM features WHERE name = ? AND \"window\" = ?", {name, window});
  if (!r || r->is_null("value")) return std::nullopt;
  const auto at = util::parse_iso_instant(r->opt_text("computed_at").value_or(""), false);
  const auto now = clock.now();
  if (!at || *at > now || now - *at > FEATURE_CURRENT_FOR) return std::nullopt;
  return r->get_double("value");
}

// Dividing by the weights present, not by their full sum, keeps a missing input from pulling the
// value down.
std::optional<Weighted> _weighted(const std::vector<Component>& components) {
  double num = 0, den = 0;
  Weighted w;
  for (const auto& c : components) {
    if (!c.value) continue;
    num += c.weight * *c.value;
    den += c.weight;
    w.evidence_refs.push_back(c.ref);
  }
  if (w.evidence_refs.empty()) return std::nullopt;
  w.value = num / den;
  // Confidence is a share by count, not by weight: strain with sleep_debt alone gets 1/3, although
  // that component weighs 0.5.
  w.confidence = static_cast<double>(w.evidence_refs.size()) / static_cast<double>(components.size());
  return w;
}

void _upsert(store::Db& con, const std::string& state_key, double value, double confidence,
             const std::vector<std::string>& evidence_refs, const std::string& updated_at) {
  // Starting from an array stores an empty list as [] rather than null.
  Json refs = Json::array();
  for (const auto& r : evidence_refs) refs.push_back(r);
  graph::put(con, "state_estimates",
             Json{{"state_key", state_key},
                  {"value", value},
                  {"confidence", confidence},
                  {"evidence_refs", util::readable_json(refs)},
                  {"updated_at", updated_at}});
}

int compute_states(store::Db& con, const Json&, const util::Clock& clock) {
  // Age checks and the updated_at stamp share this instant across all three states.
  const util::FixedClock run_clock(clock.now());
  const std::string updated_at = util::iso_utc(run_clock.now());
  int written = 0;
  if (!con.in_transaction()) con.begin_immediate();
  try {
    const std::pair<const char*, std::optional<Weighted> (*)(store::Db&, const util::Clock&)> states[] = {
        {"strain", strain}, {"overload_risk", overload_risk}, {"drift", drift}};
    for (const auto& [key, fn] : states) {
      const auto w = fn(con, run_clock);
      if (!w) {
        // Without the delete, the last score would remain and look like a present one. Deleted
        // rows are not counted in the result, and a later failure brings them back.
        con.exec("DELETE FROM state_estimates WHERE state_key = ?", {key});
        continue;
      }
      _upsert(con, key, w->value, w->confidence, w->evidence_refs, updated_at);
      ++written;
    }
    con.commit();
  } catch (...) {
    con.rollback();
    throw;
  }
  return written;
}

}  // namespace kavio::features
