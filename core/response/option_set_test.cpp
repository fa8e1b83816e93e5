/*
 * Checks how response options are ranked, refused, stored and read back, using GoogleTest. Small
 * builders produce options and affordances that pass the checks, and each test then changes the
 * few fields it is about, so a result can be traced to that change. The ranking and refusal tests
 * work in memory on a fixed clock. The store tests run on a fixture holding a fresh database and
 * follow the path build, persist, read. Expected codes and messages are compared as exact text, so
 * rewording one in the implementation means changing it here too.
 */
#include "response/option_set.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace kavio::response {
namespace {

using json = nlohmann::ordered_json;

// A fixed instant makes created_at predictable; the round-trip test expects exactly this time back
// from the store.
util::FixedClock option_clock() { return util::FixedClock{*util::parse_iso_utc("2026-03-10T12:00:00Z")}; }

// Builds an affordance that is open in every respect. With needs_confirmation set,
// confirmation_granted stays false, so authority_blocked() is true for it.
Affordance affordance(const std::string& capability, bool needs_confirmation = false) {
  Affordance a;
  a.capability = capability;
  a.possible = a.useful = a.permitted = true;
  a.needs_confirmation = needs_confirmation;
  return a;
}

// The situation reference has to equal the one passed to build_option_set, which refuses a
// mismatch. The model id is the same on every call, so a test that stores a second model must give
// it another id.
AffordanceModel model_of(std::vector<Affordance> affs) {
  AffordanceModel m;
  m.id = "model:1";
  m.situation_ref = "situation:1";
  m.affordances = std::move(affs);
  return m;
}

// Builds an eligible option. The default benefit, fit and reversibility are also what silence()
// gets, so an option made with defaults differs from silence only in its id, kind and capability.
ResponseOption option(const std::string& id, const std::string& kind, const std::string& capability,
                      const std::string& benefit = "none", const std::string& fit = "neutral",
                      const std::string& reversibility = "fully_reversible") {
  ResponseOption o;
  o.id = id;
  o.response_kind = kind;
  o.capability = capability;
  o.possible = o.permitted = o.appropriate = true;
  o.expected_benefit = benefit;
  o.preference_fit = fit;
  o.reversibility = reversibility;
  // An empty list is refused with "invalid consequence classes", so the builder supplies one valid
  // class.
  o.consequence_classes = {"attention"};
  return o;
}

// The kind marks it as the silence option that each set needs exactly once. Its capability is
// looked up like any other, which is why the models in these tests list a "silence" affordance.
ResponseOption silence() { return option("opt.silence", "silence", "silence"); }

// Returns the message of the ValueError that f throws, or an empty string when f returns normally,
// so a missing refusal shows up as a mismatch with the expected text. An exception of an unrelated
// type is not caught and fails the test.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const util::ValueError& e) {
    return e.what();
  }
  return "";
}

// Looks for an exact code at any position, so tests using it do not pin the order of the list.
bool has(const std::vector<std::string>& codes, const std::string& code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

TEST(OptionSet, OnlySilenceEligibleChoosesSilence) {
  auto clock = option_clock();
  auto notify = option("opt.notify", "notify", "notify", "meaningful");
  // Still possible and permitted, so the builder accepts the option, but eligible() is now false
  // and it cannot be recommended or chosen.
  notify.appropriate = false;
  auto d = build_option_set("set:1", "situation:1", model_of({affordance("silence"), affordance("notify")}),
                            {notify, silence()}, clock);
  EXPECT_EQ(d.recommended_option_id, "opt.silence");
  EXPECT_EQ(d.chosen_option_id, "opt.silence");
  EXPECT_EQ(d.reason_codes.back(), "silence_selected_content_judgment");
  EXPECT_TRUE(has(d.option("opt.notify").reason_codes, "state:not_recommended"));
  EXPECT_TRUE(has(d.option("opt.notify").reason_codes, "state:not_chosen"));
  EXPECT_EQ(d.option("opt.silence").comparison->against_silence, "self");
  // The comparison goes by rank and not by eligibility: "meaningful" beats the "none" of silence
  // even though this option could not be selected.
  EXPECT_EQ(d.option("opt.notify").comparison->against_silence, "wins");
}

TEST(OptionSet, EqualRanksBreakTiesByIdentifier) {
  auto clock = option_clock();
  auto b = option("opt.b", "notify", "notify", "minor");
  auto a = option("opt.a", "notify", "notify", "minor");
  // opt.b is passed first and opt.a last, so the win of opt.a comes from the identifier and not
  // from input order.
  auto d = build_option_set("set:1", "situation:1", model_of({affordance("silence"), affordance("notify")}),
                            {b, silence(), a}, clock);
  EXPECT_EQ(d.chosen_option_id, "opt.a");
  EXPECT_EQ(d.recommended_option_id, "opt.a");
  const auto& lost = d.option("opt.b");
  EXPECT_TRUE(has(lost.reason_codes, "recommendation:stable_id_tiebreak"));
  EXPECT_TRUE(has(lost.reason_codes, "choice:ranked_lower"));
  // Ties are recorded on both sides and reflect equal ranks before the identifier decides. Silence
  // is in neither list, because "minor" outranks its "none".
  EXPECT_EQ(lost.comparison->ties_with, std::vector<std::string>{"opt.a"});
  EXPECT_EQ(d.option("opt.a").comparison->ties_with, std::vector<std::string>{"opt.b"});
  EXPECT_EQ(lost.comparison->reason_codes, (std::vector<std::string>{"silence_comparison:wins", "stable_id_tiebreak"}));
  EXPECT_EQ(d.reason_codes, (std::vector<std::string>{"recommended:opt.a", "chosen:opt.a", "silence_outcompeted"}));
  // The options keep the caller's order.
  EXPECT_EQ(d.options[0].id, "opt.b");
  EXPECT_EQ(d.options[2].id, "opt.a");
}

TEST(OptionSet, AuthorityBlockedBestIsRecommendedNotChosen) {
  auto clock = option_clock();
  auto act = option("opt.act", "action_confirm", "act", "substantial");
  // Has to match the affordance below, which also requires confirmation; an option that drops the
  // requirement is refused.
  act.needs_confirmation = true;
  auto tell = option("opt.tell", "notify", "notify", "minor");
  auto d = build_option_set("set:1", "situation:1",
                            model_of({affordance("silence"), affordance("notify"), affordance("act", true)}),
                            {act, tell, silence()}, clock);
  // The recommendation goes to the best eligible option even while it is blocked. The choice
  // passes over it to the next one that is not blocked, here opt.tell with "minor" benefit.
  EXPECT_EQ(d.recommended_option_id, "opt.act");
  EXPECT_EQ(d.chosen_option_id, "opt.tell");
  EXPECT_TRUE(has(d.option("opt.act").reason_codes, "authority:needs_confirmation"));
  EXPECT_TRUE(has(d.option("opt.act").reason_codes, "choice:authority_blocked"));
  EXPECT_TRUE(has(d.option("opt.tell").reason_codes, "recommendation:ranked_lower"));
  EXPECT_EQ(d.reason_codes, (std::vector<std::string>{"recommended:opt.act", "chosen:opt.tell",
                                                      "recommended_authority_blocked", "silence_outcompeted"}));
}

TEST(OptionSet, BenefitOutranksFitWhichOutranksReversibility) {
  auto clock = option_clock();
  // Has the lower fit, the lower reversibility and the later identifier, so only its benefit can
  // make it win over opt.a.
  auto minor = option("opt.z", "notify", "notify", "minor", "opposes", "irreversible");
  auto none = option("opt.a", "notify", "notify", "none", "strongly_supports", "fully_reversible");
  auto d = build_option_set("set:1", "situation:1", model_of({affordance("silence"), affordance("notify")}),
                            {none, minor, silence()}, clock);
  EXPECT_EQ(d.chosen_option_id, "opt.z");
  // Benefit is equal in this pair, so fit decides: "supports" beats "neutral" although opt.y is
  // irreversible and its identifier sorts after opt.b.
  auto fit = option("opt.y", "notify", "notify", "none", "supports", "irreversible");
  auto rev = option("opt.b", "notify", "notify", "none", "neutral", "fully_reversible");
  d = build_option_set("set:2", "situation:1", model_of({affordance("silence"), affordance("notify")}),
                       {rev, fit, silence()}, clock);
  EXPECT_EQ(d.chosen_option_id, "opt.y");
  // The silence rank element: an otherwise equal option beats silence.
  d = build_option_set("set:3", "situation:1", model_of({affordance("silence"), affordance("notify")}),
                       {option("opt.n", "notify", "notify"), silence()}, clock);
  EXPECT_EQ(d.chosen_option_id, "opt.n");
  // This is the line that proves the rank element. "opt.n" also sorts before "opt.silence", so the
  // choice alone would look the same under an identifier tie-break, but then the entry would be in
  // ties_with.
  EXPECT_EQ(d.option("opt.silence").comparison->loses_to, std::vector<std::string>{"opt.n"});
}

TEST(OptionSet, RefusalsCarryTheirMessages) {
  auto clock = option_clock();
  // The cases reach into this model by index: 0 is silence, 1 is notify and 2 is act, which needs
  // confirmation. Reordering it changes what they test.
  const auto base_model = model_of({affordance("silence"), affordance("notify"), affordance("act", true)});
  struct Case {
    std::string message;
    std::function<void(std::string&, AffordanceModel&, std::vector<ResponseOption>&)> mutate;
  };
  // Each case spoils one thing in an otherwise valid input. In the option list index 0 is
  // opt.notify and index 1 is silence, so pop_back leaves no silence option, while changing the
  // kind of index 0 makes two. The long id has 1 + 160 = 161 characters, one over the limit.
  const std::vector<Case> cases{
      {"invalid option set id", [](auto& id, auto&, auto&) { id = "Set:1"; }},
      {"invalid option set id", [](auto& id, auto&, auto&) { id = "s" + std::string(160, 'a'); }},
      {"option set and affordance model describe different situations",
       [](auto&, auto& m, auto&) { m.situation_ref = "situation:2"; }},
      {"at least one response option is required", [](auto&, auto&, auto& o) { o.clear(); }},
      {"response option ids must be unique", [](auto&, auto&, auto& o) { o[0].id = o[1].id; }},
      {"capability 'mail' is absent from the affordance model", [](auto&, auto&, auto& o) { o[0].capability = "mail"; }},
      {"an appropriate option must be possible and permitted", [](auto&, auto&, auto& o) { o[0].possible = false; }},
      {"option dropped the affordance confirmation requirement",
       [](auto&, auto&, auto& o) { o[0].capability = "act"; }},
      {"exactly one silence option is required", [](auto&, auto&, auto& o) { o.pop_back(); }},
      {"exactly one silence option is required", [](auto&, auto&, auto& o) { o[0].response_kind = "silence"; }},
      {"silence must be an eligible response option", [](auto&, auto&, auto& o) { o[1].appropriate = false; }},
      {"invalid option evidence refs",
       [](auto&, auto&, auto& o) { o[0].evidence_refs.assign(65, "goal:3"); }},
      {"invalid option evidence refs", [](auto&, auto&, auto& o) { o[0].evidence_refs = {"no reference"}; }},
      {"invalid consequence classes", [](auto&, auto&, auto& o) { o[0].consequence_classes.clear(); }},
      {"invalid consequence classes", [](auto&, auto&, auto& o) { o[0].consequence_classes = {"weather"}; }},
      {"invalid expected benefit", [](auto&, auto&, auto& o) { o[0].expected_benefit = "huge"; }},
      {"invalid social exposure", [](auto&, auto&, auto& o) { o[0].interruption.social_exposure = "public"; }},
      {"invalid recovery seconds", [](auto&, auto&, auto& o) { o[0].interruption.recovery_seconds = -1; }},
      {"interruption expiry must be timezone-aware",
       [](auto&, auto&, auto& o) {
         // A naive time carries no zone and so names no definite instant, which is why the expiry
         // is refused.
         o[0].interruption.expires_at = util::DateTime::naive(std::chrono::local_time<std::chrono::microseconds>{});
       }},
      {"selection state is owned by build_option_set", [](auto&, auto&, auto& o) { o[0].chosen = true; }},
      {"confirmation cannot be granted when none is required",
       [](auto&, auto&, auto& o) { o[0].confirmation_granted = true; }},
      {"option exceeds the affordance permission",
       [](auto&, auto& m, auto&) { m.affordances[1].permitted = false; }},
      {"option is not possible through this affordance",
       [](auto&, auto& m, auto&) { m.affordances[1].useful = false; }},
      {"affordance capabilities must be non-empty and unique",
       [](auto&, auto& m, auto&) { m.affordances[2].capability = "notify"; }},
      {"invalid affordance model id", [](auto&, auto& m, auto&) { m.id = "Model"; }},
  };
  // Model, id and options are made anew in each round, so one mutation cannot leak into the next
  // case.
  for (const auto& c : cases) {
    std::string id = "set:1";
    auto m = base_model;
    std::vector<ResponseOption> opts{option("opt.notify", "notify", "notify", "minor"), silence()};
    c.mutate(id, m, opts);
    EXPECT_EQ(refusal([&] { build_option_set(id, "situation:1", m, opts, clock); }), c.message);
  }
}

TEST(OptionSet, TextForms) {
  // Surrounding blanks are stripped before the test, so they do not count against the form.
  EXPECT_TRUE(is_identifier(" opt.a:b-c_1 "));
  EXPECT_FALSE(is_identifier("Opt"));
  EXPECT_FALSE(is_identifier("1abc"));
  // Pins the length limit from both sides: 1 + 159 = 160 characters pass, and 161 on the next line
  // fail.
  EXPECT_TRUE(is_identifier("a" + std::string(159, 'b')));
  EXPECT_FALSE(is_identifier("a" + std::string(160, 'b')));
  EXPECT_TRUE(is_reference("recommendation:12"));
  // Capitals, slashes and further colons are accepted after the first colon; the part before it
  // must be lower case, as "Goal:3" shows.
  EXPECT_TRUE(is_reference("goal:A/b:c"));
  EXPECT_FALSE(is_reference("goal:"));
  EXPECT_FALSE(is_reference("Goal:3"));
  // The part before the colon may have at most 48 characters: 49 fail here and 48 pass on the next
  // line.
  EXPECT_FALSE(is_reference(std::string(49, 'a') + ":1"));
  EXPECT_TRUE(is_reference(std::string(48, 'a') + ":1"));
  EXPECT_FALSE(is_reference("goal:" + std::string(161, 'x')));
}

// GoogleTest constructs a new fixture for each test, so rows stored by one test are not seen by
// another.
class OptionSetStore : public ::testing::Test {
 protected:
  long long count(const char* table) {
    // A table name cannot be bound as an SQL parameter, so it is joined into the text; callers
    // pass literals. COUNT(*) yields one row even for an empty table, so there is a value to
    // dereference.
    return *con.scalar_int(std::string("SELECT COUNT(*) FROM ") + table);
  }
  // Must be declared before con: members are initialised in declaration order and con needs the
  // path. Destruction runs in reverse, so con goes while the directory object still exists.
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  util::FixedClock clock = option_clock();
};

TEST_F(OptionSetStore, PersistsAndReadsBackInOrder) {
  auto act = option("opt.act", "action_confirm", "act", "substantial");
  act.needs_confirmation = true;
  act.evidence_refs = {"goal:3"};
  // The affordances are listed as silence, notify, act and the options as act, tell, silence. With
  // two different orders, the read-back checks show that each list keeps its own.
  auto m = model_of({affordance("silence"), affordance("notify"), affordance("act", true)});
  m.valid_until = util::DateTime::aware(*util::parse_iso_utc("2026-03-11T00:00:00Z"));
  auto d = build_option_set("set:1", "situation:1", m, {act, option("opt.tell", "notify", "notify"), silence()}, clock);
  persist(con, d);
  // persist has committed by the time it returns, leaving no transaction open.
  EXPECT_FALSE(con.in_transaction());
  auto j = read_option_set(con, "set:1");
  ASSERT_TRUE(j);
  // opt.act ranks highest but waits for confirmation. opt.tell has the same default ranks as
  // silence and beats it on the silence element.
  EXPECT_EQ((*j)["chosen_option_id"], "opt.tell");
  EXPECT_EQ((*j)["created_at"], "2026-03-10T12:00:00Z");
  EXPECT_EQ((*j)["affordance_model"]["valid_until"], "2026-03-11T00:00:00Z");
  ASSERT_EQ((*j)["options"].size(), 3u);
  EXPECT_EQ((*j)["options"][0]["id"], "opt.act");
  // Positions count from zero in the caller's order.
  EXPECT_EQ((*j)["options"][0]["position"], 0);
  EXPECT_EQ((*j)["options"][0]["authority_blocked"], true);
  EXPECT_EQ((*j)["options"][0]["evidence_refs"], json::array({"goal:3"}));
  EXPECT_EQ((*j)["options"][2]["id"], "opt.silence");
  EXPECT_EQ((*j)["options"][1]["comparison"]["against_silence"], "wins");
  EXPECT_EQ((*j)["options"][1]["interruption"]["channel"], "none");
  ASSERT_EQ((*j)["affordance_model"]["affordances"].size(), 3u);
  EXPECT_EQ((*j)["affordance_model"]["affordances"][2]["capability"], "act");
  EXPECT_EQ((*j)["affordance_model"]["affordances"][2]["authority_blocked"], true);
  // Stored lists are canonical JSON.
  EXPECT_EQ(*con.scalar_text("SELECT reason_codes FROM response_option_sets"),
            "[\"recommended:opt.act\",\"chosen:opt.tell\",\"recommended_authority_blocked\",\"silence_outcompeted\"]");
}

TEST_F(OptionSetStore, ReadRefusesMalformedAndAnswersNoneForUnknown) {
  // A malformed id is an error, while a well-formed id that is not stored gives an empty result.
  EXPECT_EQ(refusal([&] { read_option_set(con, "Set:1"); }), "invalid option set id");
  EXPECT_FALSE(read_option_set(con, "set:unknown"));
}

TEST_F(OptionSetStore, AFailedPersistStoresNothing) {
  auto m = model_of({affordance("silence"), affordance("notify")});
  auto d = build_option_set("set:1", "situation:1", m, {option("opt.n", "notify", "notify"), silence()}, clock);
  persist(con, d);
  // A second set reusing an option identifier fails at its last insert.
  m.id = "model:2";
  // opt.silence is already stored under set:1, so identifiers clash across sets and not just
  // within one. The new model id and opt.x avoid an earlier clash, letting the failure come after
  // other rows were written.
  auto again = build_option_set("set:2", "situation:1", m, {option("opt.x", "notify", "notify"), silence()}, clock);
  EXPECT_THROW(persist(con, again), store::SqliteError);
  EXPECT_FALSE(con.in_transaction());
  // These counts are exactly what the first persist left: one model, two affordances, one set and
  // two options. Higher numbers would mean the failed transaction was not rolled back.
  EXPECT_EQ(count("affordance_models"), 1);
  EXPECT_EQ(count("affordances"), 2);
  EXPECT_EQ(count("response_option_sets"), 1);
  EXPECT_EQ(count("response_options"), 2);
  // An uncompared option is refused before the set is whole.
  auto bare = build_option_set("set:3", "situation:1", model_of({affordance("silence")}), {option("opt.s3", "silence", "silence")}, clock);
  // model_of gives "model:1", which is already stored, so a new id keeps the missing comparison as
  // the only reason to fail.
  bare.affordance_model.id = "model:3";
  // build_option_set filled the comparison in, so it is removed by hand to get a decision that
  // persist must refuse.
  bare.options[0].comparison.reset();
  EXPECT_EQ(refusal([&] { persist(con, bare); }), "response option has not been compared");
  EXPECT_EQ(count("affordance_models"), 1);
}

}  // namespace
}  // namespace kavio::response
