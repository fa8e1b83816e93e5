/*
 * Builds seven fields about the owner's present situation from timed local signals. Each builder
 * chooses which signals speak for its field, turns them into claims and lets the shared resolve
 * rule decide between value, stale, conflicted and unknown. Availability picks one signal by fixed
 * priority, while activity mode submits several and may end in conflict. The fields are resolved
 * independently, but a ValueError from one abandons the whole build.
 */
#include "context/situation.hpp"

#include <algorithm>
#include <cmath>
#include <set>

#include "util/errors.hpp"

namespace kavio::context::situation {

namespace {

using epistemic::resolve;

std::string key_of(const std::string& predicate) { return "situation." + predicate; }

// Without explicit bounds, the signal's own end serves as both freshness and validity limit.
// Starting validity at the observation means a signal stamped later than now counts as not yet
// started.
Claim claim_of(const TimedSignal& s, const std::string& predicate, const Json& value, const std::string& explanation,
               std::optional<util::Instant> fresh_bound = std::nullopt,
               std::optional<util::Instant> valid_bound = std::nullopt) {
  Claim c;
  c.ref = s.ref;
  c.subject = SITUATION_SUBJECT;
  c.predicate = predicate;
  c.value = value;
  c.confidence = s.confidence;
  c.observed_at = util::DateTime::aware(s.observed_at);
  c.valid_from = c.observed_at;
  c.fresh_until = util::DateTime::aware(fresh_bound ? *fresh_bound : s.valid_until);
  c.valid_until = util::DateTime::aware(valid_bound ? *valid_bound : s.valid_until);
  // The signal's own ref goes first and repeats are dropped, so a signal listing itself as
  // evidence is cited once.
  std::set<std::string> seen;
  for (const auto& r : std::vector<std::string>{s.ref})
    if (seen.insert(r).second) c.evidence_refs.push_back(r);
  for (const auto& r : s.evidence_refs)
    if (seen.insert(r).second) c.evidence_refs.push_back(r);
  // The signal's basis survives only if its value is passed on unchanged. Turning true into
  // "unavailable" is a derivation, so that claim is marked computed.
  c.basis = value == s.value ? s.basis : "computed";
  c.explanation = explanation;
  return c;
}

StateField field_of(const std::string& predicate, const std::vector<Claim>& claims, util::Instant now) {
  return resolve(key_of(predicate), SITUATION_SUBJECT, predicate, claims, now);
}

std::string quoted(const Json& v) {
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  return v.dump();
}

// One word outside the vocabulary raises an error instead of being skipped, even if the signal has
// expired. An empty list resolves to an unknown field. Signals with differing words are all
// submitted, and resolve decides whether they conflict.
StateField direct(const std::string& predicate, const std::vector<TimedSignal>& list, util::Instant now) {
  const auto& words = vocabulary(predicate);
  std::vector<Claim> claims;
  for (const auto& s : list) {
    if (!s.value.is_string() || std::find(words.begin(), words.end(), s.value.get<std::string>()) == words.end())
      throw util::ValueError("invalid " + predicate + ": " + quoted(s.value));
    claims.push_back(claim_of(s, predicate, s.value, "A named local signal reported the owner's " + predicate + "."));
  }
  return field_of(predicate, claims, now);
}

bool is_true(const std::optional<TimedSignal>& s) { return s && s->value.is_boolean() && s->value.get<bool>(); }
// Only a JSON boolean true counts; a number 1 or the text "true" does not.
bool current_true(const std::optional<TimedSignal>& s, util::Instant now) { return is_true(s) && s->current(now); }

// Each threshold belongs to the band above it: 0.1 is low, 0.4 is moderate and 0.75 is high. NaN
// needs its own test because it would slip through both range comparisons.
std::string mapped_interruptibility(const TimedSignal& s) {
  if (!s.value.is_number() || std::isnan(s.value.get<double>()) || s.value.get<double>() < 0 ||
      s.value.get<double>() > 1)
    throw util::ValueError("interruptibility must be between 0 and 1");
  const double v = s.value.get<double>();
  return v < 0.1 ? "unavailable" : v < 0.4 ? "low" : v < 0.75 ? "moderate" : "high";
}

constexpr const char* HELP = "The owner explicitly asked Kavio for help in this live turn.";
constexpr const char* SLEEP = "Fresh Watch/Health evidence overlaps a sleep interval.";
constexpr const char* VEHICLE = "The owner is moving at vehicle speed.";
constexpr const char* LOCKED = "The owner's screen is locked or no desktop is in front.";
constexpr const char* MEETING = "A timed calendar event is active now.";
constexpr const char* SCORE = "Availability was mapped from the current deterministic interruptibility estimate.";
constexpr const char* LEASE = "A live foreground lease shows the owner is interacting now.";

// The first current signal in this order decides alone, so lower ones never create a conflict. If
// the owner asks for help while a calendar event is running, the answer is actively_seeking_help,
// not low.
StateField availability(const SituationSignals& s, util::Instant now) {
  const std::string p = "availability";
  auto one = [&](const TimedSignal& sig, const std::string& word, const char* why) {
    return field_of(p, {claim_of(sig, p, word, why)}, now);
  };
  if (current_true(s.explicit_help_request, now)) return one(*s.explicit_help_request, "actively_seeking_help", HELP);
  if (current_true(s.sleeping, now)) return one(*s.sleeping, "unavailable", SLEEP);
  if (current_true(s.moving_at_vehicle_speed, now)) return one(*s.moving_at_vehicle_speed, "unavailable", VEHICLE);
  if (current_true(s.screen_locked, now)) return one(*s.screen_locked, "unavailable", LOCKED);
  if (current_true(s.in_calendar_event, now)) return one(*s.in_calendar_event, "low", MEETING);
  // The score ranks below the definite signals and above the foreground lease. A current score of
  // 0.2 gives low even when a live lease would have given high.
  if (s.interruptibility && s.interruptibility->current(now))
    return one(*s.interruptibility, mapped_interruptibility(*s.interruptibility), SCORE);
  if (current_true(s.foreground_owner, now)) return one(*s.foreground_owner, "high", LEASE);

  // Expired evidence keeps its last value as a stale field.
  const TimedSignal* chosen = nullptr;
  std::string word;
  const char* why = nullptr;
  // Takes the first true signal and ignores later calls. The calls below must keep the priority
  // order used above, or an expired field could name a different cause than the live one did.
  auto pick = [&](const std::optional<TimedSignal>& sig, const char* w, const char* e) {
    if (chosen || !is_true(sig)) return;
    chosen = &*sig, word = w, why = e;
  };
  pick(s.explicit_help_request, "actively_seeking_help", HELP);
  pick(s.sleeping, "unavailable", SLEEP);
  pick(s.moving_at_vehicle_speed, "unavailable", VEHICLE);
  pick(s.screen_locked, "unavailable", LOCKED);
  pick(s.in_calendar_event, "low", MEETING);
  // The score isn't a boolean, so it can't go through pick and has to test chosen itself. A score
  // out of range raises here too, although it has expired.
  if (!chosen && s.interruptibility)
    chosen = &*s.interruptibility, word = mapped_interruptibility(*s.interruptibility), why = SCORE;
  pick(s.foreground_owner, "high", LEASE);
  // A chosen signal observed after now is dropped in favour of an unknown field; passing it on
  // would present it as a value not yet in effect.
  if (!chosen || chosen->observed_at > now) return field_of(p, {}, now);
  return one(*chosen, word, why);
}

// Each true signal, expired or not, becomes a candidate with its boolean replaced by a mode word.
// direct then sees that word as the signal's own value, so the signal's basis is kept.
StateField activity_mode(const SituationSignals& s, util::Instant now) {
  std::vector<TimedSignal> candidates;
  const bool device_now = current_true(s.device_active, now);
  auto add = [&](const std::optional<TimedSignal>& sig, const char* mode) {
    if (!is_true(sig)) return;
    TimedSignal c = *sig;
    c.value = mode;
    candidates.push_back(std::move(c));
  };
  add(s.sleeping, "sleeping");
  add(s.phone_active, "phone_active");
  add(s.device_active, "computer_active");
  // A current device signal and a foreground lease would describe the same activity with two
  // different words and could resolve as a conflict. The lease is therefore added only when the
  // device signal isn't current.
  if (!device_now) add(s.foreground_owner, "foreground_interaction");
  add(s.moving_at_vehicle_speed, "traveling");
  return direct("activity_mode", candidates, now);
}

// Explicit phase signals take over completely, even when all of them have expired; the calendar
// event is consulted only if the list is empty. An expired event then yields a stale "doing".
StateField task_phase(const SituationSignals& s, util::Instant now) {
  if (!s.task_phase.empty()) return direct("task_phase", s.task_phase, now);
  if (is_true(s.in_calendar_event))
    return field_of("task_phase", {claim_of(*s.in_calendar_event, "task_phase", "doing", MEETING)}, now);
  return field_of("task_phase", {}, now);
}

StateField mobility(const SituationSignals& s, util::Instant now) {
  if (!s.mobility.empty()) return direct("mobility", s.mobility, now);
  // False is evidence here too: it maps to stationary, whereas a missing or non-boolean signal
  // leaves mobility unknown.
  if (s.moving_at_vehicle_speed && s.moving_at_vehicle_speed->value.is_boolean()) {
    const bool v = s.moving_at_vehicle_speed->value.get<bool>();
    return field_of("mobility",
                    {claim_of(*s.moving_at_vehicle_speed, "mobility", v ? "driving" : "stationary",
                              v ? "Fresh location evidence crossed the existing vehicle-speed threshold."
                                : "Fresh location evidence remained below the existing movement threshold.")},
                    now);
  }
  return field_of("mobility", {}, now);
}

StateField time_remaining(const SituationSignals& s, util::Instant now) {
  const std::string p = "time_remaining";
  if (!s.next_constraint_at) return field_of(p, {}, now);
  const auto& sig = *s.next_constraint_at;
  // The signal must carry at_value, which TimedSignal::at fills in; the text in value is not
  // parsed back.
  if (!sig.at_value) throw util::ValueError("next constraint must be timezone-aware");
  const util::Instant at = *sig.at_value;
  const auto remaining = std::chrono::duration_cast<std::chrono::seconds>(at - now).count();
  constexpr const char* WHY = "The range was computed deterministically from now to the next named constraint.";
  if (remaining > 0) {
    // The upper bound is the time left and the lower bound is TIME_RANGE_SECONDS less, but not
    // below 0. With R for that constant, R + 90 seconds left gives 90 to R + 90.
    const Json value{{"lower_seconds", std::max<std::int64_t>(0, remaining - TIME_RANGE_SECONDS)},
                     {"upper_seconds", remaining}};
    // The range describes the distance from this now, so it expires after TIME_RANGE_SECONDS at
    // the latest, and sooner if the signal ends or the constraint arrives.
    const util::Instant end = std::min({sig.valid_until, at, now + std::chrono::seconds(TIME_RANGE_SECONDS)});
    auto c = claim_of(sig, p, value, WHY, end, end);
    c.basis = "computed";
    return field_of(p, {c}, now);
  }
  // Once the constraint is reached, freshness ends no later than now, so a signal already observed
  // resolves as stale with a range of 0 to 0. For a constraint at 12:00 checked at 12:05,
  // freshness ended at 12:00.
  auto c = claim_of(sig, p, Json{{"lower_seconds", 0}, {"upper_seconds", 0}}, WHY, std::min(at, now), sig.valid_until);
  c.basis = "computed";
  return field_of(p, {c}, now);
}

}  // namespace

// An unknown predicate gets an empty list, which makes direct refuse any value for it. Both
// results are references to statics, so callers may keep them.
const std::vector<std::string>& vocabulary(const std::string& predicate) {
  static const std::map<std::string, std::vector<std::string>> words{
      {"availability", {"unavailable", "low", "moderate", "high", "actively_seeking_help"}},
      {"activity_mode", {"sleeping", "phone_active", "foreground_interaction", "traveling", "computer_active"}},
      {"task_phase",
       {"not_started", "orienting", "doing", "blocked", "reviewing", "waiting", "complete", "abandoned"}},
      {"setting_type", {"home", "office", "coworking", "transit", "outdoors", "public_venue", "healthcare"}},
      {"mobility", {"stationary", "moving", "walking", "driving", "cycling", "public_transit"}},
      {"privacy_level", {"private", "semi_private", "public"}},
  };
  static const std::vector<std::string> none;
  auto it = words.find(predicate);
  return it == words.end() ? none : it->second;
}

// Checks everything before building the signal, so a refused one is never partly filled. The
// window must have positive length: equal start and end are refused. Confidence 0 and 1 are both
// allowed, and NaN is tested by name because it fails every comparison.
TimedSignal TimedSignal::make(std::string ref, Json value, util::Instant observed_at, util::Instant valid_until,
                              double confidence, std::string basis, std::vector<std::string> evidence_refs) {
  const auto blank = ref.find_first_not_of(" \t\r\n") == std::string::npos;
  if (blank) throw util::ValueError("signal ref is required");
  if (!(valid_until > observed_at)) throw util::ValueError("signal validity window must be increasing");
  if (std::isnan(confidence) || confidence < 0 || confidence > 1)
    throw util::ValueError("signal confidence must be between 0 and 1");
  if (basis == "unknown") throw util::ValueError("an evidence signal cannot have unknown basis");
  if (basis != "observed" && basis != "computed" && basis != "inferred")
    throw util::ValueError("signal basis must be observed, computed or inferred");
  TimedSignal s;
  s.ref = std::move(ref), s.value = std::move(value), s.observed_at = observed_at, s.valid_until = valid_until;
  s.confidence = confidence, s.basis = std::move(basis), s.evidence_refs = std::move(evidence_refs);
  return s;
}

TimedSignal TimedSignal::make(std::string ref, Json value, const util::DateTime& observed_at,
                              const util::DateTime& valid_until, double confidence, std::string basis,
                              std::vector<std::string> evidence_refs) {
  // Checked here as well as in the other overload, so a blank ref is reported ahead of a naive
  // timestamp.
  if (ref.find_first_not_of(" \t\r\n") == std::string::npos) throw util::ValueError("signal ref is required");
  if (!observed_at.is_aware() || !valid_until.is_aware())
    throw util::ValueError("signal timestamps must be timezone-aware");
  return make(std::move(ref), std::move(value), util::to_instant(observed_at), util::to_instant(valid_until),
              confidence, std::move(basis), std::move(evidence_refs));
}

// Stores the moment twice: as ISO text in value, and as an instant in at_value for the arithmetic
// in time_remaining.
TimedSignal TimedSignal::at(std::string ref, const util::DateTime& value, util::Instant observed_at,
                            util::Instant valid_until, double confidence) {
  if (!value.is_aware()) throw util::ValueError("next constraint must be timezone-aware");
  auto s = make(std::move(ref), Json(util::iso_utc(value)), observed_at, valid_until, confidence);
  s.at_value = util::to_instant(value);
  return s;
}

bool TimedSignal::current(const util::DateTime& now) const {
  if (!now.is_aware()) throw util::ValueError("now must be timezone-aware");
  return current(util::to_instant(now));
}

// The pointers refer to this object's members, so they must not outlive it. The order here is also
// the order of keys in as_dict.
std::vector<const StateField*> CurrentSituation::fields() const {
  return {&availability, &activity_mode, &task_phase, &setting_type, &mobility, &privacy_level, &time_remaining};
}

Json CurrentSituation::as_dict() const {
  Json out = Json::object();
  // Keyed by the bare predicate, such as mobility; the prefixed form situation.mobility is in each
  // field's own key.
  for (const StateField* f : fields()) out[f->predicate] = f->as_dict();
  return out;
}

CurrentSituation build(const SituationSignals& signals, const util::DateTime& now) {
  if (!now.is_aware()) throw util::ValueError("now must be timezone-aware");
  return build(signals, util::to_instant(now));
}

// Every builder receives the same now, so no two fields can judge one signal's expiry at different
// moments.
CurrentSituation build(const SituationSignals& s, const util::Instant& now) {
  CurrentSituation out;
  out.availability = availability(s, now);
  out.activity_mode = activity_mode(s, now);
  out.task_phase = task_phase(s, now);
  out.setting_type = direct("setting_type", s.setting_type, now);
  out.mobility = mobility(s, now);
  out.privacy_level = direct("privacy_level", s.privacy_level, now);
  out.time_remaining = time_remaining(s, now);
  return out;
}

}  // namespace kavio::context::situation
