/*
 * Checks two layers in turn: how timed claims are resolved into one state field and stored, then
 * how timed signals become the seven fields of a situation. The resolve tests build claims with
 * `claim` and settle them through `field`; the situation tests build signals with `sig` or the
 * TimedSignal factories and hand them to `build`. Times are offsets from one fixed NOW passed in
 * as an argument, so freshness and expiry come out the same on every run. The persist test also
 * writes to a temporary database and removes it afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "context/epistemic.hpp"
#include "context/situation.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"

namespace kavio::context::fields_test {
namespace {

using epistemic::resolve;
using epistemic::StateField;
using situation::SituationSignals;
using situation::TimedSignal;
using Json = nlohmann::ordered_json;
using std::chrono::minutes;
using std::chrono::seconds;

// The parse result is dereferenced unchecked, so the literal has to be a valid UTC time.
util::Instant at(const char* t) { return *util::parse_iso_utc(t); }
const util::Instant NOW = at("2026-03-01T12:00:00Z");
util::DateTime aware(util::Instant t) { return util::DateTime::aware(t); }

// Subject and predicate match those `field` asks for. A time left out stays unset on the claim,
// which means no limit on that side rather than a limit at NOW.
Claim claim(const std::string& ref, Json value, double confidence, util::Instant observed,
            std::optional<util::Instant> fresh_until = std::nullopt, std::optional<util::Instant> valid_from = std::nullopt,
            std::optional<util::Instant> valid_until = std::nullopt, bool confirmed = false) {
  Claim c;
  c.ref = ref, c.subject = "owner", c.predicate = "p", c.value = std::move(value), c.confidence = confidence;
  c.observed_at = aware(observed);
  if (fresh_until) c.fresh_until = aware(*fresh_until);
  if (valid_from) c.valid_from = aware(*valid_from);
  if (valid_until) c.valid_until = aware(*valid_until);
  c.user_confirmed = confirmed;
  return c;
}

StateField field(const std::vector<Claim>& claims) { return resolve("k", "owner", "p", claims, NOW); }

TEST(Resolve, TheEightSteps) {
  auto none = field({});
  EXPECT_EQ(none.status, "unknown");
  EXPECT_EQ(none.explanation, "I don't know this yet.");
  EXPECT_TRUE(none.value.is_null());

  // Both claims start after NOW, so neither may supply a value, yet both stay visible as
  // alternatives. The field's end, 12:10, comes from the first claim, the one that states an end.
  auto later = field({claim("a", "x", 0.9, NOW, std::nullopt, NOW + minutes(5), NOW + minutes(10)),
                      claim("b", "y", 0.9, NOW, std::nullopt, NOW + minutes(2))});
  EXPECT_EQ(later.status, "unknown");
  EXPECT_EQ(later.explanation, "That isn't in effect yet.");
  ASSERT_EQ(later.alternatives.size(), 2u);
  EXPECT_EQ(later.alternatives[1].value, "y");
  EXPECT_EQ(later.valid_until, NOW + minutes(10));

  // A freshness boundary equal to now has passed; a start equal to now has begun.
  auto stale = field({claim("a", "x", 0.7, NOW - minutes(5), NOW)});
  EXPECT_EQ(stale.status, "stale");
  // A stale field keeps its last value; the status, not a null, tells the reader that it is out of
  // date.
  EXPECT_EQ(stale.value, "x");
  EXPECT_EQ(stale.explanation, "That's too old to trust.");
  auto started = field({claim("a", "x", 0.7, NOW, std::nullopt, NOW)});
  EXPECT_EQ(started.status, "observed");
  EXPECT_EQ(started.explanation, "From observed evidence.");

  // Higher confidence does not settle a disagreement: 0.8 against 0.7 still gives a null value and
  // confidence 0. The observation time is the newer of the two, 11:59.
  auto conflicted = field({claim("a", "x", 0.7, NOW - minutes(1)), claim("b", "y", 0.8, NOW - minutes(2))});
  EXPECT_EQ(conflicted.status, "conflicted");
  EXPECT_TRUE(conflicted.value.is_null());
  EXPECT_EQ(conflicted.confidence, 0);
  EXPECT_EQ(conflicted.alternatives.size(), 2u);
  EXPECT_EQ(conflicted.observed_at, NOW - minutes(1));
  EXPECT_EQ(conflicted.explanation, "My sources disagree, so I'm not picking one.");
  // One ended before the other began: only the current one counts.
  auto ended = field({claim("a", "x", 0.7, NOW - minutes(20), std::nullopt, NOW - minutes(20), NOW - minutes(10)),
                      claim("b", "y", 0.6, NOW - minutes(5), std::nullopt, NOW - minutes(5))});
  // The window of "x" closed at 11:50, so it takes no part and cannot turn this into a conflict.
  EXPECT_EQ(ended.value, "y");

  // Owner confirmation makes a weak field usable; an unconfirmed 0.5 is not.
  EXPECT_TRUE(field({claim("a", "x", 0.3, NOW, std::nullopt, std::nullopt, std::nullopt, true)}).usable(NOW));
  EXPECT_FALSE(field({claim("a", "x", 0.5, NOW)}).usable(NOW));

  // The confirmed claim wins; the field carries the highest agreeing confidence.
  auto c1 = claim("a", "x", 0.3, NOW - minutes(1), std::nullopt, std::nullopt, std::nullopt, true);
  c1.basis = "inferred", c1.explanation = "The owner said so.";
  // The confirmed claim is listed second, is older and has the lower confidence, so none of these
  // can be what selects it. It supplies basis and explanation, while the 0.9 comes from the claim
  // that agrees with it.
  auto won = field({claim("b", "x", 0.9, NOW), c1});
  EXPECT_EQ(won.basis, "inferred");
  EXPECT_EQ(won.explanation, "The owner said so.");
  EXPECT_EQ(won.confidence, 0.9);
  EXPECT_TRUE(won.user_confirmed);

  // Agreeing claims merge: the highest confidence, both refs and the latest observation, but the
  // earliest expiry. With ends at 12:05 and 12:09 the field lasts until 12:05, since after that
  // one of its supports is gone.
  auto agree = field({claim("a", "x", 0.6, NOW - minutes(3), NOW + minutes(5)),
                      claim("b", "x", 0.8, NOW - minutes(1), NOW + minutes(9))});
  EXPECT_EQ(agree.confidence, 0.8);
  EXPECT_EQ(agree.evidence_refs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(agree.observed_at, NOW - minutes(1));
  EXPECT_EQ(agree.valid_until, NOW + minutes(5));
  // Usability is judged against the time passed in, so a field resolved earlier lapses without
  // being resolved again. The end itself is already outside.
  EXPECT_FALSE(agree.usable(NOW + minutes(5)));

  // Programming errors.
  EXPECT_THROW(resolve("", "owner", "p", {}, NOW), util::ValueError);
  try {
    // The time's value is irrelevant; what is refused is that it carries no time zone.
    resolve("k", "owner", "p", {}, util::DateTime::naive(std::chrono::local_time<std::chrono::microseconds>{}));
    ADD_FAILURE();
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "now must be timezone-aware");
  }
  // `claim` just assigns the 1.5, so the range check under test is the one made while resolving.
  EXPECT_THROW(field({claim("a", "x", 1.5, NOW)}), util::ValueError);
}

TEST(Resolve, DictionaryFormAndPersist) {
  // Two thirds has no finite decimal form, which makes rounding visible: 0.6667 in the dictionary,
  // full precision in the stored confidence column.
  auto f = field({claim("a", Json{{"b", 1}}, 2.0 / 3, NOW, NOW + minutes(5))});
  const Json d = f.as_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // Json here is the ordered variant, which keeps insertion order, so this pins the order of the
  // keys and not just their presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"key", "subject", "predicate", "value", "status", "basis", "confidence",
                                            "evidence_refs", "alternatives", "observed_at", "valid_until",
                                            "user_confirmed", "explanation"}));
  EXPECT_EQ(d["confidence"], 0.6667);
  EXPECT_EQ(d["valid_until"], "2026-03-01T12:05:00Z");
  EXPECT_EQ(d["alternatives"][0]["confidence"], 0.6667);
  EXPECT_EQ(epistemic::round_to(0.00005, 4), 0.0001);   // the binary value lies above the half
  EXPECT_EQ(epistemic::round_to(0.12345, 4), 0.1235);
  // Values too wide for a short printed form keep every digit.
  for (const double big : {1e62, 1e63, 1.5e200, -3e100, 9007199254740993.0, 1e300})
    EXPECT_EQ(epistemic::round_to(big, 4), big) << big;
  EXPECT_EQ(epistemic::round_to(123456789012.34567, 4), 123456789012.3457);
  // Asking for far more decimals than the number has must return it unchanged.
  EXPECT_EQ(epistemic::round_to(0.5, 40), 0.5);

  const auto dir = store::testing::make_temp_dir("kavio-epistemic");
  {
    // The inner block destroys the connection before the directory is removed, so its database
    // file is not deleted while open.
    auto con = store::Db::open(store::testing::fresh_db_copy(dir));
    util::FixedClock clock(NOW);
    epistemic::persist(con, f, clock);
    // Storing the same key twice must leave one row, which the count below confirms.
    epistemic::persist(con, f, clock);
    con.commit();
    auto r = con.query_one("SELECT * FROM epistemic_states WHERE state_key = 'k'");
    EXPECT_EQ(con.scalar_int("SELECT count(*) FROM epistemic_states"), 1);
    EXPECT_EQ(r->get_text("value_json"), "{\"b\":1}");
    EXPECT_EQ(r->get_double("confidence"), 2.0 / 3);
    EXPECT_EQ(r->get_text("evidence_refs"), "[\"a\"]");
    EXPECT_EQ(r->get_text("alternatives"),
              "[{\"value\":{\"b\":1},\"confidence\":0.6667,\"evidence_refs\":[\"a\"],\"basis\":\"observed\"}]");
    EXPECT_EQ(r->get_text("updated_at"), "2026-03-01T12:00:00Z");
  }
  std::filesystem::remove_all(dir);
}

// `life` counts from the observation, not from NOW. By default a signal runs from 11:59 to 12:09;
// one observed 11 minutes ago with the default life ended at 11:59 and is already expired.
TimedSignal sig(const std::string& ref, Json value, util::Instant observed = NOW - minutes(1),
                std::chrono::seconds life = minutes(10), double confidence = 1.0) {
  return TimedSignal::make(ref, std::move(value), observed, observed + life, confidence);
}

TEST(Situation, SignalRefusals) {
  struct Case {
    // The call is wrapped so that it runs inside the try block below instead of throwing while the
    // table is built.
    std::function<void()> make;
    const char* error;
  };
  const auto naive = util::DateTime::naive(std::chrono::local_time<std::chrono::microseconds>{});
  // Each row breaks one rule, so the message identifies which check fired. The window row uses
  // equal ends: an empty window is refused as well as a reversed one.
  for (const Case& c : std::vector<Case>{
           {[] { TimedSignal::make(" ", true, NOW, NOW + seconds(1)); }, "signal ref is required"},
           {[&] { TimedSignal::make("r", true, naive, aware(NOW)); }, "signal timestamps must be timezone-aware"},
           {[] { TimedSignal::make("r", true, NOW, NOW); }, "signal validity window must be increasing"},
           {[] { TimedSignal::make("r", true, NOW, NOW + seconds(1), 1.2); }, "signal confidence must be between 0 and 1"},
           {[] { TimedSignal::make("r", true, NOW, NOW + seconds(1), 1, "unknown"); },
            "an evidence signal cannot have unknown basis"}}) {
    try {
      c.make();
      ADD_FAILURE() << c.error;
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
}

TEST(Situation, NoSignalsAreSevenUnknownFields) {
  const auto s = situation::build(SituationSignals{}, NOW);
  const auto fields = s.fields();
  ASSERT_EQ(fields.size(), 7u);
  std::vector<std::string> keys;
  for (const auto* f : fields) {
    EXPECT_EQ(f->status, "unknown") << f->key;
    keys.push_back(f->key);
  }
  // The order is that of the members in CurrentSituation.
  EXPECT_EQ(keys, (std::vector<std::string>{"situation.availability", "situation.activity_mode", "situation.task_phase",
                                            "situation.setting_type", "situation.mobility", "situation.privacy_level",
                                            "situation.time_remaining"}));
}

TEST(Situation, AvailabilityLadder) {
  struct Case {
    double score;
    const char* want;
  };
  // The steps include their lower bound: 0.1 is already low, 0.4 moderate and 0.75 high, while
  // 0.09 falls below the first step.
  for (const Case& c : std::vector<Case>{{0.09, "unavailable"}, {0.1, "low"}, {0.4, "moderate"}, {0.75, "high"}}) {
    SituationSignals s;
    s.interruptibility = sig("state_estimate:interruptibility", c.score);
    EXPECT_EQ(situation::build(s, NOW).availability.value, c.want) << c.score;
  }
  // Blockers win over the score; a meeting gives low.
  SituationSignals s;
  // On its own 0.9 would map to high, so the lower results below must come from the other signals.
  s.interruptibility = sig("state_estimate:interruptibility", 0.9);
  s.screen_locked = sig("sensor:screen_locked", true);
  EXPECT_EQ(situation::build(s, NOW).availability.value, "unavailable");
  // Cleared so that the meeting is tested against the score without the lock.
  s.screen_locked.reset();
  s.in_calendar_event = sig("sensor:in_calendar_event", true);
  const auto meeting = situation::build(s, NOW);
  EXPECT_EQ(meeting.availability.value, "low");
  // The one calendar signal feeds two fields, availability and task phase.
  EXPECT_EQ(meeting.task_phase.value, "doing");
  // An estimate 11 minutes old: stale with the mapped value, not usable.
  SituationSignals old;
  old.interruptibility = sig("state_estimate:interruptibility", 0.5, NOW - minutes(11));
  const auto a = situation::build(old, NOW).availability;
  EXPECT_EQ(a.status, "stale");
  EXPECT_EQ(a.value, "moderate");
  EXPECT_FALSE(a.usable(NOW));
  // Out of range fails the build.
  old.interruptibility = sig("state_estimate:interruptibility", 1.5);
  EXPECT_THROW(situation::build(old, NOW), util::ValueError);
}

TEST(Situation, ActivityMobilityAndTime) {
  SituationSignals s;
  s.device_active = sig("sensor:device_active", true, NOW - seconds(10), seconds(120));
  s.foreground_owner = sig("sensor:foreground_lease", true);
  EXPECT_EQ(situation::build(s, NOW).activity_mode.value, "computer_active");
  // Now computer and phone both count as active, and neither is preferred.
  s.phone_active = sig("sensor:phone_active", true);
  const auto conflicted = situation::build(s, NOW).activity_mode;
  EXPECT_EQ(conflicted.status, "conflicted");
  EXPECT_EQ(conflicted.alternatives.size(), 2u);

  // Phone motion walking overrides vehicle speed.
  SituationSignals m;
  // The window of 5 minutes back plus 10 ahead and the confidence 0.8 equal PHONE_MOTION_LIFE (900
  // seconds) and PHONE_MOTION_CONFIDENCE.
  m.mobility = {TimedSignal::make("sensor:phone_motion", "walking", NOW - minutes(5), NOW + minutes(10), 0.8)};
  m.moving_at_vehicle_speed = TimedSignal::make("sensor:phone_motion", false, NOW - minutes(5), NOW + minutes(10), 0.8);
  const auto built = situation::build(m, NOW);
  EXPECT_EQ(built.mobility.value, "walking");
  // Walking says nothing about whether the owner can be interrupted, where they are or who is
  // near, so these fields stay unknown instead of being inferred.
  EXPECT_EQ(built.availability.status, "unknown");
  EXPECT_EQ(built.setting_type.status, "unknown");
  EXPECT_EQ(built.privacy_level.status, "unknown");

  SituationSignals t;
  t.next_constraint_at = TimedSignal::at("event:4", aware(NOW + minutes(30)), NOW, NOW + minutes(1));
  auto tr = situation::build(t, NOW).time_remaining;
  // Thirty minutes is 1800 seconds, the upper bound; the lower one is TIME_RANGE_SECONDS less,
  // 1740.
  EXPECT_EQ(tr.value, (Json{{"lower_seconds", 1740}, {"upper_seconds", 1800}}));
  EXPECT_EQ(tr.status, "computed");
  // The result may not outlive the signal it was computed from, although the event itself is much
  // later.
  EXPECT_LE(*tr.valid_until, NOW + minutes(1));
  // Half a second holds no whole second, so the upper bound is 0 and the lower one stops at 0
  // instead of going to -60. The field is stale even though the signal is current until 12:01.
  t.next_constraint_at = TimedSignal::at("event:4", aware(NOW + std::chrono::milliseconds(500)), NOW, NOW + minutes(1));
  tr = situation::build(t, NOW).time_remaining;
  EXPECT_EQ(tr.status, "stale");
  EXPECT_EQ(tr.value, (Json{{"lower_seconds", 0}, {"upper_seconds", 0}}));

  SituationSignals bad;
  // Any word is accepted when the signal is made; the vocabulary is checked in `build`, whose
  // message names the predicate and the word.
  bad.setting_type = {sig("owner:said", "spaceship")};
  try {
    situation::build(bad, NOW);
    ADD_FAILURE();
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "invalid setting_type: 'spaceship'");
  }
}

}  // namespace
}  // namespace kavio::context::fields_test
