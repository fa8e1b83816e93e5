/*
 * Pins down the capability contract: how signals become a state, how a state becomes a row, and
 * how a row becomes JSON or one sentence. The helper sig turns short names into Signals, which the
 * tests feed to derive_state directly or through build. The expected texts, key order and wire
 * words are compared literally, so a change of wording or field order in the contract shows up
 * here as a failure. No test shares state with another.
 */
#include "capabilities/contract.hpp"

#include <gtest/gtest.h>

namespace kavio::capabilities {
namespace {

using nlohmann::ordered_json;

// Starts from default Signals, so a dimension that is not named stays null and a flag that is not
// named stays neutral. A name matching none of the comparisons is ignored without an error: a
// misspelt "helthy" would leave healthy null, and the case would then exercise a different rule.
Signals sig(std::initializer_list<std::pair<const char*, Tri>> tris, std::initializer_list<const char*> flags = {}) {
  Signals s;
  for (const auto& [k, v] : tris) {
    const std::string key = k;
    if (key == "configured") s.configured = v;
    if (key == "permitted") s.permitted = v;
    if (key == "active") s.active = v;
    if (key == "healthy") s.healthy = v;
  }
  for (const std::string f : flags) {
    // Runs the other way from the other flags, because built is true by default and the
    // interesting case is false.
    if (f == "unbuilt") s.built = false;
    if (f == "idle") s.idle = true;
    if (f == "partial") s.partial = true;
    if (f == "switchable") s.switchable = true;
    if (f == "deferred") s.deferred = true;
    if (f == "component_missing") s.component_missing = true;
    if (f == "check_failed") s.check_failed = true;
  }
  return s;
}

// Most cases set two signals that would lead to different states, so the expected value shows
// which one wins. With configured false and healthy false, for instance, SETUP_REQUIRED must come
// out rather than BLOCKED, which healthy false gives alone. Swapping two rules in derive_state
// should therefore break a named case.
TEST(CapabilityContract, DeriveStateFollowsTheElevenRules) {
  struct Case {
    const char* name;
    Signals s;
    State want;
  };
  const Case cases[] = {
      {"every default", sig({}), State::VERIFYING},
      {"not configured beats unhealthy", sig({{"configured", false}, {"healthy", false}}), State::SETUP_REQUIRED},
      {"unbuilt beats deferred", sig({}, {"unbuilt", "deferred"}), State::UNAVAILABLE},
      {"deferred beats check failed", sig({}, {"deferred", "check_failed"}), State::DEFERRED},
      {"missing component beats not configured", sig({{"configured", false}}, {"component_missing"}), State::UNAVAILABLE},
      {"check failed", sig({{"healthy", true}}, {"check_failed"}), State::DEGRADED},
      {"idle beats inactive", sig({{"active", false}}, {"idle"}), State::IDLE},
      {"not permitted, switchable", sig({{"permitted", false}, {"healthy", true}}, {"switchable"}), State::PAUSED},
      {"not permitted", sig({{"permitted", false}, {"healthy", true}}), State::BLOCKED},
      {"inactive", sig({{"active", false}}), State::BLOCKED},
      {"unhealthy and partial", sig({{"healthy", false}}, {"partial"}), State::DEGRADED},
      {"unhealthy", sig({{"healthy", false}}), State::BLOCKED},
      {"healthy and partial", sig({{"healthy", true}}, {"partial"}), State::DEGRADED},
      {"unknown health and partial", sig({}, {"partial"}), State::DEGRADED},
      {"healthy", sig({{"healthy", true}, {"configured", true}}), State::READY},
      {"nulls are never false", sig({{"configured", std::nullopt}, {"permitted", std::nullopt}, {"active", std::nullopt}}),
       State::VERIFYING},
  };
  // The case name is printed on a mismatch, since the two states alone would not tell which row of
  // the table failed.
  for (const auto& c : cases) EXPECT_EQ(derive_state(c.s), c.want) << c.name;
}

TEST(CapabilityContract, StoredRowsGiveTheirStateThroughStateOf) {
  // A known state word in the row wins over its signals: healthy false alone would give BLOCKED.
  EXPECT_EQ(state_of(ordered_json{{"state", "ready"}, {"healthy", false}}), State::READY);
  // An unknown word is no error. The row falls back to its signals, and healthy true gives READY.
  EXPECT_EQ(state_of(ordered_json{{"state", "nonsense"}, {"healthy", true}}), State::READY);
  // An empty row has only null dimensions, and null proves neither health nor fault.
  EXPECT_EQ(state_of(ordered_json::object()), State::VERIFYING);
  EXPECT_EQ(state_of(ordered_json{{"built", false}}), State::UNAVAILABLE);
  EXPECT_EQ(state_of(ordered_json{{"configured", false}, {"healthy", true}}), State::SETUP_REQUIRED);
  // Legacy rows carry only the five dimensions; every other signal stays neutral.
  const Signals s = signals_from_legacy(ordered_json{{"healthy", true}, {"partial", true}, {"idle", true}});
  // The row above says partial is true; had it been taken over, healthy with partial would read
  // DEGRADED instead of READY.
  EXPECT_FALSE(s.partial);
  EXPECT_FALSE(s.idle);
  EXPECT_EQ(s.healthy, Tri(true));
}

TEST(CapabilityContract, ProblemsAreFaultsAndRequiredMissingParts) {
  EXPECT_TRUE(is_problem(State::DEGRADED));
  EXPECT_TRUE(is_problem(State::BLOCKED));
  EXPECT_TRUE(is_problem(State::UNAVAILABLE));
  // The optional mark excuses a part that is unavailable, which without it counts as a problem.
  EXPECT_FALSE(is_problem(State::UNAVAILABLE, true));
  EXPECT_FALSE(is_problem(State::PAUSED));
  EXPECT_FALSE(is_problem(State::SETUP_REQUIRED));
  EXPECT_FALSE(is_problem(State::READY));
}

TEST(CapabilityContract, BuildFillsMeaningAndOwnerFromTheState) {
  // The signal active false leads to BLOCKED. No meaning and no owner are passed, so both must
  // come from the defaults for that state.
  const auto blocked = build("mail", "Email", sig({{"active", false}}), "quiet");
  EXPECT_EQ(blocked.state, State::BLOCKED);
  EXPECT_EQ(blocked.meaning, "This has stopped and needs something before it can run again.");
  EXPECT_EQ(blocked.owner, Owner::USER);
  // An owner given by the caller takes precedence over the default, which would be USER here.
  EXPECT_EQ(build("mail", "Email", sig({{"active", false}}), "quiet", "", Owner::TIME).owner, Owner::TIME);
  // with_trust returns a changed copy; the row it is called on must keep trusted false.
  const auto trusted = blocked.with_trust(true);
  EXPECT_TRUE(trusted.trusted);
  EXPECT_FALSE(blocked.trusted);

  const ordered_json d = build("mail", "Email", sig({{"healthy", true}}), "e", "m", std::nullopt,
                               Route{"Set up email", "/settings#mail-section"})
                             .as_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  // The order matters as well as the names, since ordered_json keeps insertion order. The fields
  // missing_here and brings_it are empty in this row and must not appear as keys.
  const std::vector<std::string> want = {"key", "label", "state", "meaning", "evidence", "owner", "still_works",
                                         "fallback", "verified_by", "deferred_reason", "route", "optional", "trusted",
                                         "degraded_resources", "last_attempt", "last_success", "freshness", "retry_at",
                                         "state_label", "owner_label", "is_problem"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(d["state"], "ready");
  EXPECT_EQ(d["owner"], "none");
  EXPECT_EQ(d["route"]["kind"], "page");
  // A time that is not known stays in the output as null, so a reader finds the key in either
  // case.
  EXPECT_TRUE(d["last_success"].is_null());
  EXPECT_EQ(d["is_problem"], false);
}

TEST(CapabilityContract, LineJoinsPartsWithSingleStops) {
  Extra x;
  // This text already ends in a full stop, while "synced" below does not. Both must come out with
  // exactly one.
  x.verified_by = "the next calendar sync.";
  x.still_works = "Your plan still works.";
  const auto verifying = build("calendar", "Calendar", sig({{"configured", true}}), "1 calendar(s) connected.",
                               "The calendar is connected and has not synced yet.", std::nullopt, std::nullopt, x);
  EXPECT_EQ(line(verifying),
            "Checking \xE2\x80\x94 The calendar is connected and has not synced yet. 1 calendar(s) connected. Still "
            "works: Your plan still works. Confirmed by: the next calendar sync.");
  const auto ready = build("calendar", "Calendar", sig({{"healthy", true}}), "synced", "", std::nullopt,
                           Route{"Connect a calendar", "/x"}, x);
  // The same extras are passed as before, but a READY row leaves out verified_by: nothing is left
  // to confirm. The route label follows "Next:" and gains its stop.
  EXPECT_EQ(line(ready), "Working \xE2\x80\x94 This is working now. synced. Still works: Your plan still works. Next: "
                         "Connect a calendar.");
  EXPECT_EQ(line(ready).find("Confirmed by"), std::string::npos);
  Extra d;
  d.deferred_reason = "Parked by decision.";
  // The deferred reason stands as a sentence of its own at the end, without a lead-in such as
  // "Still works:".
  EXPECT_EQ(line(build("code_change", "Code", sig({}, {"deferred"}), "0 done", "", std::nullopt, std::nullopt, d)),
            "Parked on purpose \xE2\x80\x94 This is parked on purpose for this release. It is not a fault. 0 done. "
            "Parked by decision.");
}

TEST(CapabilityContract, WireWordsRoundTrip) {
  // Each state must survive the trip to its word and back; two states sharing one word would fail
  // here.
  for (State s : ALL_STATES()) EXPECT_EQ(state_from_wire(wire(s)), s);
  EXPECT_EQ(ALL_STATES().size(), 9u);
  EXPECT_EQ(wire(State::SETUP_REQUIRED), "setup_required");
  EXPECT_EQ(OWNER_LABEL(Owner::TIME), "Resolves on its own");
  // Wire words are matched with their case, so the capitalised form is not accepted.
  EXPECT_FALSE(state_from_wire("Ready"));
}

}  // namespace
}  // namespace kavio::capabilities
