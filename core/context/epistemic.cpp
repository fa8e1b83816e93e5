/*
 * Reduces the claims about one proposition to a single field, answers whether that field may be
 * used, and writes it out as JSON or as a database row. resolve sorts claims into started and
 * current ones, then takes the first outcome that fits: unknown, not yet in effect, stale,
 * conflicted, or a winning value. The helpers work on pointers into the caller's claim vector,
 * which must outlive the call; the finished field holds copies. Low confidence doesn't change the
 * status here: the usable methods apply that test later, with the reader's own threshold.
 */
#include "context/epistemic.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <tuple>

#include "store/db.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"

namespace kavio::context::epistemic {

namespace {

// The claim's own ref comes first, then its evidence in the given order, with repeats dropped. A
// claim that lists itself as evidence is therefore cited once.
std::vector<std::string> refs_of(const Claim& c) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& r) {
    if (seen.insert(r).second) out.push_back(r);
  };
  add(c.ref);
  for (const auto& r : c.evidence_refs) add(r);
  return out;
}

// Keeps first-seen order across claims: refs a, b from the first claim and b, c from the second
// give a, b, c.
std::vector<std::string> refs_of(const std::vector<const Claim*>& claims) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const Claim* c : claims)
    for (const auto& r : refs_of(*c))
      if (seen.insert(r).second) out.push_back(r);
  return out;
}

// Confirmed beats unconfirmed, then confidence, then the later observation;
// a full tie keeps the earliest claim.
const Claim* strongest(const std::vector<const Claim*>& claims) {
  const Claim* best = nullptr;
  // Tuples compare left to right, so a confirmed claim at 0.6 beats an unconfirmed one at 0.95.
  // Times are compared as instants, which keeps differing offsets from affecting the order.
  auto rank = [](const Claim* c) { return std::make_tuple(c->user_confirmed, c->confidence, util::to_instant(c->observed_at)); };
  for (const Claim* c : claims)
    if (!best || rank(c) > rank(best)) best = c;
  return best;
}

// The earliest fresh_until or valid_until among the claims, since a field is only as durable as
// its first expiring support. Ends at 14:00 and 13:00 give 13:00; no ends at all give no deadline.
std::optional<util::Instant> deadline(const std::vector<const Claim*>& claims) {
  std::optional<util::Instant> out;
  auto take = [&](const std::optional<util::DateTime>& t) {
    if (!t) return;
    const auto at = util::to_instant(*t);
    if (!out || at < *out) out = at;
  };
  for (const Claim* c : claims) take(c->fresh_until), take(c->valid_until);
  return out;
}

// Two values count as the same when this text is the same. Grouping alternatives and choosing the
// winner's support both use it, so they agree on what a distinct value is.
std::string value_key(const Json& v) { return util::canonical_json(v); }

// One alternative per distinct value. The map sorts by key text, so a separate list keeps the
// order in which the values first appeared.
std::vector<Alternative> alternatives_of(const std::vector<const Claim*>& claims) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const Claim*>> groups;
  for (const Claim* c : claims) {
    const auto k = value_key(c->value);
    auto [it, fresh] = groups.try_emplace(k);
    if (fresh) order.push_back(k);
    it->second.push_back(c);
  }
  std::vector<Alternative> out;
  for (const auto& k : order) {
    const auto& g = groups[k];
    Alternative a;
    a.value = g.front()->value;
    // Confidence is the group's highest, while the basis comes from its strongest claim, and these
    // can be different claims: a confirmed 0.6 supplies the basis even when an unconfirmed 0.9
    // supplies the number.
    for (const Claim* c : g) a.confidence = std::max(a.confidence, c->confidence);
    a.evidence_refs = refs_of(g);
    a.basis = strongest(g)->basis;
    out.push_back(std::move(a));
  }
  return out;
}

Json text_list(const std::vector<std::string>& items) {
  Json out = Json::array();
  for (const auto& s : items) out.push_back(s);
  return out;
}

Json instant_or_null(const std::optional<util::Instant>& t) { return t ? Json(util::iso_utc(*t)) : Json(nullptr); }

// An absent end never passes. An end equal to now has already passed, which matches the half-open
// window of a claim.
bool after(const std::optional<util::DateTime>& t, const util::Instant& now) {
  return !t || util::to_instant(*t) > now;
}

}  // namespace

// These are also the three basis words of a claim. resolve copies the winner's basis into the
// status, so a field with a winning value passes the status test.
const std::vector<std::string>& USABLE_STATUSES() {
  static const std::vector<std::string> s{"computed", "inferred", "observed"};
  return s;
}

double round_to(double v, int digits) {
  // A double at or above 2^52 holds no fraction, and printing it in full
  // would need hundreds of characters: it is its own rounding.
  if (!std::isfinite(v) || std::fabs(v) >= 4503599627370496.0) return v;
  // Fixed notation rounds the exact binary value (as printf does); reading
  // the digits back gives the nearest double to the rounded decimal.
  const auto round_in = [&](char* first, char* last) -> std::optional<double> {
    const auto printed = std::to_chars(first, last, v, std::chars_format::fixed, digits);
    if (printed.ec != std::errc()) return std::nullopt;
    double out = v;
    std::from_chars(first, printed.ptr, out);
    return out;
  };
  // Below 2^52 the whole part has at most 16 digits, so with sign and point this buffer suffices
  // up to 46 decimals. More decimals fall through to the heap buffer sized from digits.
  char buf[64];
  if (const auto r = round_in(buf, buf + sizeof buf)) return *r;
  std::string wide(static_cast<std::size_t>(std::max(digits, 0)) + 32, '\0');
  return round_in(wide.data(), wide.data() + wide.size()).value_or(v);
}

Json Alternative::as_dict() const {
  return Json{{"value", value}, {"confidence", round_to(confidence, 4)}, {"evidence_refs", text_list(evidence_refs)},
              {"basis", basis}};
}

// Confirmation waives only the confidence test, not the status or the deadline. At a minimum of
// 0.55, an unconfirmed 0.55 passes and 0.54 fails, while a confirmed 0.54 passes. At valid_until
// itself the field is no longer usable.
bool StateField::usable(const util::Instant& now, double minimum_confidence) const {
  const auto& ok = USABLE_STATUSES();
  if (std::find(ok.begin(), ok.end(), status) == ok.end()) return false;
  if (!user_confirmed && confidence < minimum_confidence) return false;
  return !valid_until || now < *valid_until;
}

bool StateField::usable(const util::DateTime& now, double minimum_confidence) const {
  if (!now.is_aware()) throw util::ValueError("now must be timezone-aware");
  return usable(util::to_instant(now), minimum_confidence);
}

Json StateField::as_dict() const {
  Json alts = Json::array();
  for (const auto& a : alternatives) alts.push_back(a.as_dict());
  return Json{{"key", key},
              {"subject", subject},
              {"predicate", predicate},
              {"value", value},
              {"status", status},
              {"basis", basis},
              {"confidence", round_to(confidence, 4)},
              {"evidence_refs", text_list(evidence_refs)},
              {"alternatives", alts},
              {"observed_at", instant_or_null(observed_at)},
              {"valid_until", instant_or_null(valid_until)},
              {"user_confirmed", user_confirmed},
              {"explanation", explanation}};
}

// The pointer refers into this object's own vector, so it must not outlive the state. With a
// repeated key the first field is returned.
const StateField* EpistemicState::get(const std::string& key) const {
  for (const auto& f : fields_)
    if (f.key == key) return &f;
  return nullptr;
}

// Null covers both a missing key and a field that fails the usable test at the default minimum; a
// caller that must tell them apart uses get.
const StateField* EpistemicState::for_decision(const std::string& key, const util::Instant& now) const {
  const StateField* f = get(key);
  return f && f->usable(now) ? f : nullptr;
}

Json EpistemicState::as_dict() const {
  Json out = Json::object();
  for (const auto& f : fields_) out[f.key] = f.as_dict();
  return out;
}

// The claims are not matched against the subject and predicate passed in, which only label the
// result. The caller must hand over claims about that one proposition.
StateField resolve(const std::string& key, const std::string& subject, const std::string& predicate,
                   const std::vector<Claim>& claims, const util::DateTime& now_dt) {
  if (!now_dt.is_aware()) throw util::ValueError("now must be timezone-aware");
  if (key.empty() || subject.empty() || predicate.empty())
    throw util::ValueError("key, subject and predicate are required");
  // Runs over the whole list before any filtering, so a malformed claim is refused even when it is
  // expired or not yet started.
  evaluate_claims(claims, now_dt);   // validation only: it raises on a bad claim
  const util::Instant now = util::to_instant(now_dt);

  StateField f;
  f.key = key, f.subject = subject, f.predicate = predicate;
  f.value = nullptr;
  if (claims.empty()) {
    f.explanation = "I don't know this yet.";
    return f;
  }
  std::vector<const Claim*> all, started, current;
  for (const auto& c : claims) {
    all.push_back(&c);
    // A claim that begins exactly at now has started. One that begins later is left out of every
    // later step unless no claim has started at all.
    if (c.valid_from && util::to_instant(*c.valid_from) > now) continue;
    started.push_back(&c);
    if (after(c.fresh_until, now) && after(c.valid_until, now)) current.push_back(&c);
  }
  // The future values are shown as alternatives only; value stays null and status stays unknown,
  // so no decision can use them early.
  if (started.empty()) {
    f.alternatives = alternatives_of(all);
    f.valid_until = deadline(all);
    f.explanation = "That isn't in effect yet.";
    return f;
  }
  // The last known value is kept for display, but the stale status bars it from decisions.
  // Evidence and alternatives draw on every started claim, not just the strongest.
  if (current.empty()) {
    const Claim* s = strongest(started);
    f.value = s->value;
    f.basis = s->basis;
    f.confidence = s->confidence;
    f.observed_at = util::to_instant(s->observed_at);
    f.status = "stale";
    f.evidence_refs = refs_of(started);
    f.alternatives = alternatives_of(started);
    f.valid_until = deadline(started);
    f.user_confirmed = std::any_of(started.begin(), started.end(), [](const Claim* c) { return c->user_confirmed; });
    f.explanation = "That's too old to trust.";
    return f;
  }
  // Only current claims are compared, so an expired claim that disagrees can't turn a fresh answer
  // into a conflict. Copies are needed because evaluate_claims takes claims by value in a vector.
  std::vector<Claim> current_copy;
  for (const Claim* c : current) current_copy.push_back(*c);
  bool contradicted = false;
  for (const auto& issue : evaluate_claims(current_copy, now_dt))
    if (issue.code == "contradiction") contradicted = true;
  // value, basis and confidence keep their defaults: null, unknown and 0. The competing values
  // appear only in the alternatives.
  if (contradicted) {
    f.status = "conflicted";
    f.evidence_refs = refs_of(current);
    f.alternatives = alternatives_of(current);
    for (const Claim* c : current) {
      const auto at = util::to_instant(c->observed_at);
      if (!f.observed_at || at > *f.observed_at) f.observed_at = at;
    }
    f.valid_until = deadline(current);
    f.user_confirmed = std::any_of(current.begin(), current.end(), [](const Claim* c) { return c->user_confirmed; });
    f.explanation = "My sources disagree, so I'm not picking one.";
    return f;
  }
  // Only claims with the winner's value support it. Matching claims at 0.6 and 0.8 give 0.8, not a
  // combined score, and the deadline is the earliest among them, so a different current value
  // can't shorten it.
  const Claim* winner = strongest(current);
  const std::string winner_key = value_key(winner->value);
  std::vector<const Claim*> support;
  for (const Claim* c : current)
    if (value_key(c->value) == winner_key) support.push_back(c);
  f.value = winner->value;
  f.status = f.basis = winner->basis;
  for (const Claim* c : support) {
    f.confidence = std::max(f.confidence, c->confidence);
    const auto at = util::to_instant(c->observed_at);
    if (!f.observed_at || at > *f.observed_at) f.observed_at = at;
    f.user_confirmed = f.user_confirmed || c->user_confirmed;
  }
  f.evidence_refs = refs_of(support);
  f.valid_until = deadline(support);
  f.alternatives = alternatives_of(current);
  f.explanation = winner->explanation.empty() ? "From " + winner->basis + " evidence." : winner->explanation;
  return f;
}

// Marks the instant as aware, so the check for a naive now can't fail on this path.
StateField resolve(const std::string& key, const std::string& subject, const std::string& predicate,
                   const std::vector<Claim>& claims, const util::Instant& now) {
  return resolve(key, subject, predicate, claims, util::DateTime::aware(now));
}

// The row keeps the field's confidence unrounded, while the alternatives pass through as_dict and
// are stored with four decimals. A null value is written as SQL NULL, not as the JSON text null.
void persist(store::Db& con, const StateField& field, const util::Clock& clock) {
  Json alts = Json::array();
  for (const auto& a : field.alternatives) alts.push_back(a.as_dict());
  auto opt_time = [](const std::optional<util::Instant>& t) {
    return t ? store::Param(util::iso_utc(*t)) : store::Param(nullptr);
  };
  con.exec(
      "INSERT INTO epistemic_states (state_key, subject, predicate, value_json, status, basis, confidence, "
      "evidence_refs, alternatives, observed_at, valid_until, user_confirmed, explanation, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(state_key) DO UPDATE SET subject = excluded.subject, predicate = excluded.predicate, "
      "value_json = excluded.value_json, status = excluded.status, basis = excluded.basis, "
      "confidence = excluded.confidence, evidence_refs = excluded.evidence_refs, "
      "alternatives = excluded.alternatives, observed_at = excluded.observed_at, "
      "valid_until = excluded.valid_until, user_confirmed = excluded.user_confirmed, "
      "explanation = excluded.explanation, updated_at = excluded.updated_at",
      {field.key, field.subject, field.predicate,
       field.value.is_null() ? store::Param(nullptr) : store::Param(util::compact_json(field.value)), field.status,
       field.basis, field.confidence, util::compact_json(text_list(field.evidence_refs)), util::compact_json(alts),
       opt_time(field.observed_at), opt_time(field.valid_until), field.user_confirmed ? 1 : 0, field.explanation,
       util::iso_utc(clock.now())});
}

}  // namespace kavio::context::epistemic
