/*
 * Turns stored evidence into knowledge fields: the calendar heartbeat, the state_estimates rows
 * and the relationship_profiles rows each become a Claim, and resolve makes a StateField from it.
 * project_product_states gathers the fields in that order, calendar first. refresh_product_states
 * runs the projection inside a transaction, deletes the old `product.` rows and persists the new
 * fields. Both depend on the shared key prefix: a field whose key lacked it would not be cleared
 * by the next refresh.
 */
#include "features/product_states.hpp"

#include <nlohmann/json.hpp>

#include "calendar/feed_status.hpp"
#include "context/heartbeats.hpp"
#include "graph/knowledge.hpp"
#include "store/db.hpp"

namespace kavio::features {

namespace {

using context::Claim;
using context::epistemic::resolve;
using context::epistemic::StateField;
using Json = nlohmann::ordered_json;

util::DateTime aware(util::Instant t) { return util::DateTime::aware(t); }

}  // namespace

// Items that are not strings are dropped one by one, so ["a", 3, "b"] gives a and b.
std::vector<std::string> text_items(const std::optional<std::string>& json_text) {
  std::vector<std::string> out;
  if (!json_text) return out;
  // The last argument turns parse exceptions off. Malformed text then yields a discarded value,
  // which is not an array, and so takes the same exit as a JSON object or number.
  const Json v = Json::parse(*json_text, nullptr, false);
  if (!v.is_array()) return out;
  for (const auto& item : v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

StateField calendar_read_field(store::Db& con, const util::Clock& clock) {
  const std::string key = "product.calendar.read", subject = "source:calendar", predicate = "read_health";
  const auto now = clock.now();
  const auto hb = context::heartbeats::get(con, "calendar");
  const auto last_ok = hb ? util::parse_iso_instant(hb->last_ok, false) : std::nullopt;
  // Without a readable last success there is no claim to make, even if an error is recorded;
  // resolve gets an empty list. Past this point hb is known to be set, because last_ok can only
  // come from it.
  if (!last_ok) return resolve(key, subject, predicate, {}, now);
  std::string value, why;
  const auto feeds = calendar::feed_status::read(con);
  const std::string verdict = calendar::feed_status::verdict(feeds);
  // The heartbeat's error decides first. With none recorded the value is "working" whatever the
  // feed verdict says; the verdict only grades a recorded error.
  if (!hb->last_error || hb->last_error->empty()) {
    value = "working", why = "The calendar connector completed a successful read.";
  } else if (verdict == "down") {
    value = "stopped", why = "No calendar completed its last read.";
  } else if (verdict == "partial") {
    const auto [ok, total] = calendar::feed_status::counts(feeds);
    value = "partly_working";
    why = std::to_string(ok) + " of " + std::to_string(total) + " calendars completed their last read; the rest did not.";
  } else {
    value = "partly_working", why = "The calendar connector recorded a feed problem.";
  }
  Claim c;
  c.ref = "heartbeat:calendar";
  c.subject = subject, c.predicate = predicate, c.value = value, c.confidence = 1.0;
  c.observed_at = aware(*last_ok);
  // Freshness runs from the last success, not from now, so repeated failures do not extend it.
  c.fresh_until = aware(*last_ok + context::epistemic::CALENDAR_TTL);
  c.basis = "observed";
  c.explanation = why;
  return resolve(key, subject, predicate, {c}, now);
}

context::epistemic::EpistemicState project_product_states(store::Db& con, const Json&, const util::Clock& clock) {
  const auto now = clock.now();
  std::vector<StateField> fields;
  fields.push_back(calendar_read_field(con, clock));
  const auto& ttls = context::epistemic::STATE_TTLS();
  for (const auto& r : graph::select(con, "state_estimates",
                                     "SELECT state_key, value, confidence, evidence_refs, user_confirmed, updated_at "
                                     "FROM state_estimates ORDER BY state_key")
                           .fetchall()) {
    const std::string state_key = r.opt_text("state_key").value_or("");
    const auto ttl = ttls.find(state_key);
    // The TTL table also selects what is projected: an estimate whose key has no entry there is
    // left out.
    if (ttl == ttls.end()) continue;
    const auto updated = util::parse_iso_instant(r.opt_text("updated_at").value_or(""), false);
    // Both claim times derive from updated_at, so a row without a readable one is skipped.
    if (!updated) continue;
    Claim c;
    c.ref = "state_estimate:" + state_key;
    c.subject = "owner", c.predicate = state_key;
    c.value = context::epistemic::round_to(r.is_null("value") ? 0.0 : r.get_double("value"), 4);
    c.confidence = r.is_null("confidence") ? 0.0 : r.get_double("confidence");
    c.observed_at = aware(*updated);
    c.fresh_until = aware(*updated + ttl->second);
    c.basis = "computed";
    c.evidence_refs = text_items(r.opt_text("evidence_refs"));
    // NULL and 0 both mean unconfirmed; any other number counts as confirmed.
    c.user_confirmed = !r.is_null("user_confirmed") && r.get_double("user_confirmed") != 0;
    c.explanation = "Computed from the named local sensor and state evidence.";
    fields.push_back(resolve("product.state." + state_key, "owner", state_key, {c}, now));
  }
  // Relationship classifications exist only once their room has made the table.
  if (con.has_table("relationship_profiles")) {
    for (const auto& r : con.query(
             "SELECT id, relationship_kind, confidence, evidence, user_confirmed, updated_at FROM relationship_profiles "
             "ORDER BY id")) {
      const auto updated = util::parse_iso_instant(r.opt_text("updated_at").value_or(""), false);
      if (!updated) continue;
      const std::string id = std::to_string(r.get_int("id"));
      const bool confirmed = !r.is_null("user_confirmed") && r.get_double("user_confirmed") != 0;
      Claim c;
      c.ref = "relationship_profile:" + id;
      c.subject = c.ref, c.predicate = "relationship_kind";
      c.value = r.opt_text("relationship_kind").value_or("");
      c.confidence = r.is_null("confidence") ? 0.0 : r.get_double("confidence");
      // Unlike the claims above, this one gets no fresh_until.
      c.observed_at = aware(*updated);
      c.basis = confirmed ? "observed" : "inferred";
      c.user_confirmed = confirmed;
      c.evidence_refs = text_items(r.opt_text("evidence"));
      c.explanation = confirmed ? "The owner confirmed this relationship classification."
                                : "A local relationship extraction proposed this classification.";
      fields.push_back(resolve("product.relationship." + id, c.subject, "relationship_kind", {c}, now));
    }
  }
  return context::epistemic::EpistemicState(std::move(fields));
}

int refresh_product_states(store::Db& con, const Json& cfg, const util::Clock& clock) {
  // One frozen instant serves the projection and the persisting, so all rows of a run carry the
  // same time.
  const util::FixedClock run_clock(clock.now());
  // A transaction the caller already opened is joined, and the commit or rollback below ends that
  // one too.
  if (!con.in_transaction()) con.begin_immediate();
  try {
    const auto state = project_product_states(con, cfg, run_clock);
    // Deleting the whole prefix also removes fields whose source row has gone or no longer
    // qualifies.
    con.exec("DELETE FROM epistemic_states WHERE state_key LIKE 'product.%'");
    for (const auto& f : state) context::epistemic::persist(con, f, run_clock);
    con.commit();
    return static_cast<int>(state.size());
  } catch (...) {
    // The rollback brings the deleted rows back, so a failed run leaves the previous set in place.
    con.rollback();
    throw;
  }
}

}  // namespace kavio::features
