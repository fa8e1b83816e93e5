/*
 * Turns stored sensor rows into one set of timed signals, then either persists the situation built
 * from them or renders it as text lines. Four readers fill a shared SituationSignals in the order
 * read_signals calls them, and a later reader overwrites members an earlier one set, so that order
 * is the precedence. A reader that finds no usable row returns early and leaves the earlier values
 * standing. refresh and context_lines both start from read_signals; refresh writes inside a
 * transaction, while context_lines takes a few fields and stores nothing.
 */
#include "features/situation_runtime.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

#include "agenda/event_roles.hpp"
#include "features/awareness.hpp"
#include "features/interruptibility.hpp"
#include "features/product_states.hpp"
#include "graph/knowledge.hpp"
#include "store/db.hpp"

namespace kavio::features {

namespace {

using context::situation::SituationSignals;
using context::situation::TimedSignal;
using Json = nlohmann::ordered_json;

bool has(const std::vector<std::string>& refs, const char* ref) {
  return std::find(refs.begin(), refs.end(), ref) != refs.end();
}

// Rebuilds individual sensor signals from the evidence list of a single estimate row: each ref
// found there becomes a signal with the row's own time and confidence.
void from_estimate(store::Db& con, util::Instant, SituationSignals& s) {
  auto row = graph::select(con, "state_estimates",
                           "SELECT value, confidence, evidence_refs, updated_at FROM state_estimates "
                           "WHERE state_key = 'interruptibility'")
                 .fetchone();
  if (!row) return;
  const auto updated = util::parse_iso_instant(row->opt_text("updated_at").value_or(""), false);
  if (!updated) return;
  auto refs = text_items(row->opt_text("evidence_refs"));
  // The lock may be recorded under the device name only. Adding the screen name lets the pair
  // lookup below find it, and the added ref also joins the interruptibility evidence.
  if (has(refs, "sensor:device_locked") && !has(refs, "sensor:screen_locked")) refs.push_back("sensor:screen_locked");
  const double confidence = row->is_null("confidence") ? 0.0 : row->get_double("confidence");
  // Life counts from the row's update, not from this read, so reading an old row again never
  // extends it.
  const auto until = *updated + context::situation::SENSOR_TTL;
  auto sig = [&](const std::string& ref, Json value) {
    return TimedSignal::make(ref, std::move(value), *updated, until, confidence);
  };
  const Json value = row->is_null("value") ? Json(nullptr) : Json(row->get_double("value"));
  s.interruptibility = TimedSignal::make("state_estimate:interruptibility", value, *updated, until, confidence,
                                         "computed", refs);
  // The yes ref wins when both are present. With neither, the member stays unset, which keeps
  // "unknown" apart from false.
  auto pair = [&](std::optional<TimedSignal>& member, const char* yes, const char* no) {
    if (has(refs, yes)) member = sig(yes, true);
    else if (no && has(refs, no)) member = sig(no, false);
  };
  pair(s.screen_locked, "sensor:screen_locked", "sensor:screen_unlocked");
  pair(s.in_calendar_event, "sensor:in_calendar_event", "sensor:calendar_free");
  pair(s.moving_at_vehicle_speed, "sensor:moving", "sensor:stationary");
  pair(s.foreground_owner, "sensor:foreground_lease", "sensor:foreground_absent");
  // These two have no opposite ref, so they can become true here but never false.
  pair(s.sleeping, "sensor:sleeping", nullptr);
  pair(s.phone_active, "sensor:phone_active", nullptr);
  // Order is priority, since the loop stops at its first match: refs holding both in_motion and
  // walking give "moving". The ref sensor:moving stands for driving, in line with its use for
  // vehicle speed above.
  const std::pair<const char*, const char*> classes[] = {{"sensor:moving", "driving"},
                                                         {"sensor:in_motion", "moving"},
                                                         {"sensor:cycling", "cycling"},
                                                         {"sensor:walking", "walking"},
                                                         {"sensor:stationary", "stationary"}};
  for (const auto& [ref, word] : classes)
    if (has(refs, ref)) {
      s.mobility = {sig(ref, word)};
      break;
    }
}

void from_device(store::Db& con, const util::Clock& clock, SituationSignals& s) {
  const auto d = _current_device(con, clock);
  if (!d || d->empty) return;
  const auto at = util::parse_iso_instant(d->observed_at, false);
  if (!at) return;
  const auto until = *at + context::situation::DEVICE_SAMPLE_LIFE;
  // An unlocked sample is written too, as false, so it replaces a locked state taken from the
  // estimate.
  if (d->screen_locked)
    s.screen_locked = TimedSignal::make(*d->screen_locked ? "sensor:device_locked" : "sensor:device_unlocked",
                                        *d->screen_locked, *at, until);
  // Both are optionals: an unset active flag does not count as true, while an unset lock does not
  // block the signal. Only a known lock suppresses activity.
  if (d->active == true && d->screen_locked != true)
    s.device_active = TimedSignal::make("sensor:device_active", true, *at, until);
}

// Looks at the newest motion event alone; if that one is unusable, no older event is tried.
void from_phone_motion(store::Db& con, util::Instant now, SituationSignals& s) {
  auto r = con.query_one("SELECT ts, detail FROM phone_events WHERE event = 'motion' ORDER BY ts DESC LIMIT 1");
  if (!r) return;
  const std::string ts = r->opt_text("ts").value_or(""), detail = r->opt_text("detail").value_or("");
  const auto at = util::parse_iso_instant(ts, true);
  if (!at) return;
  if (detail != "moving" && detail != "cycling" && detail != "driving" && detail != "walking" && detail != "stationary")
    return;
  const auto until = *at + context::situation::PHONE_MOTION_LIFE;
  // Both ends are inclusive. The check has to come before the assignments below, or an expired or
  // future event would replace the mobility the estimate supplied.
  if (now < *at || now > until) return;
  const double c = context::situation::PHONE_MOTION_CONFIDENCE;
  const std::vector<std::string> evidence{"phone:motion:" + ts};
  s.mobility = {TimedSignal::make("sensor:phone_motion", detail, *at, until, c, "observed", evidence)};
  // Set from the same event as mobility so the two agree: "cycling" stores false here even when
  // the estimate had said true.
  s.moving_at_vehicle_speed = TimedSignal::make("sensor:phone_motion", detail == "driving", *at, until, c, "observed",
                                                evidence);
}

// Takes the first entry, in the order attendance returns them, that starts strictly after now. One
// already under way or starting this instant is passed over.
void from_calendar(store::Db& con, const Json& cfg, const util::Clock& clock, SituationSignals& s) {
  const auto now = clock.now();
  for (const auto& e : agenda::calendar_constraints::attendance(con, cfg, clock)) {
    const auto start = util::parse_iso_instant(e.ts, false);
    if (!start || *start <= now) continue;
    s.next_constraint_at = TimedSignal::at("event:" + std::to_string(e.id), util::DateTime::aware(*start), now,
                                           now + context::situation::CONSTRAINT_TTL);
    return;
  }
}

}  // namespace

SituationSignals read_signals(store::Db& con, const util::Clock& clock, const Json* cfg) {
  static const Json empty = Json::object();
  const auto now = clock.now();
  SituationSignals s;
  // The estimate goes first as the fallback; the device sample may then replace its lock state,
  // and the phone its mobility and vehicle speed.
  from_estimate(con, now, s);
  from_device(con, clock, s);
  from_phone_motion(con, now, s);
  from_calendar(con, cfg ? *cfg : empty, clock, s);
  return s;
}

int refresh(store::Db& con, const Json& cfg, const util::Clock& clock) {
  // One frozen instant serves the reads, the build and the writes, so no signal can expire between
  // steps.
  const util::FixedClock run_clock(clock.now());
  // Reads and writes are one transaction: a failed build persists nothing.
  if (!con.in_transaction()) con.begin_immediate();
  try {
    const auto situation = context::situation::build(read_signals(con, run_clock, &cfg), run_clock.now());
    for (const auto* f : situation.fields()) context::epistemic::persist(con, *f, run_clock);
    awareness::record(con, cfg, run_clock);
    con.commit();
    return static_cast<int>(situation.fields().size());
  } catch (...) {
    // An already open transaction is joined, not nested, so this rollback, like the commit above,
    // also settles whatever the caller had pending.
    con.rollback();
    throw;
  }
}

std::pair<std::vector<std::string>, std::vector<std::string>> context_lines(store::Db& con, const Json& cfg,
                                                                            const util::Clock& clock) {
  const auto now = clock.now();
  const auto situation = context::situation::build(read_signals(con, clock, &cfg), now);
  std::vector<std::string> lines, keys;
  for (const auto* f : {&situation.availability, &situation.activity_mode, &situation.mobility}) {
    // A usable field gives a line and a key. A conflicted one gives a line without a key, so it is
    // never cited, and any other field is left out.
    if (f->usable(now, context::epistemic::MINIMUM_CONFIDENCE)) {
      char conf[32];
      std::snprintf(conf, sizeof conf, "%.2f", f->confidence);
      // Strings are taken raw because dump would wrap them in quotes; other JSON values are dumped
      // as text.
      const std::string value = f->value.is_string() ? f->value.get<std::string>() : f->value.dump();
      lines.push_back("- " + f->key + ": " + value + " (confidence=" + conf + ")");
      keys.push_back(f->key);
    } else if (f->status == "conflicted") {
      lines.push_back("- " + f->key + ": conflicting signals; do not assume one is true");
    }
  }
  // Reached only when no field was usable or conflicted. The test must precede the heading insert,
  // after which the list could not be empty.
  if (lines.empty()) return {{"Current sensor evidence: UNKNOWN; do not infer what the owner is doing."}, {}};
  lines.insert(lines.begin(), "Current sensor evidence (context only, not tasks or proof of completion):");
  lines.push_back("Do not infer a task, mood, motive, or future availability from these categories.");
  return {lines, keys};
}

}  // namespace kavio::features
