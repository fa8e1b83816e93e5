/*
 * Exercises the question library and its answer path, first as constant data and then against a
 * database. The opening tests pin the bank's counts, tiers, kinds and option sets, and feed
 * altered copies to the load-time checks. The later ones each start from their own GraphDb, send
 * answers through answer_question, and read back both the returned payload and the rows behind it:
 * answers, beliefs, goals, state estimates, vault entries. Dates are compared with the fixture's
 * clock, so a stored time can be expected literally. The privacy tests also reach into the belief
 * commands, which share the same vault.
 */
#include "interview/guided_sessions.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <set>
#include <sstream>

#include "graph/testing/graph_testing.hpp"
#include "interview/commands.hpp"
#include "privacy/scrub.hpp"
#include "privacy/vault.hpp"

namespace kavio::interview::guided_sessions {
namespace {

using graph::testing::GraphDb;
using nlohmann::ordered_json;

bool offers(const Question& q, const std::string& id) {
  return std::any_of(q.options.begin(), q.options.end(), [&](const Option& o) { return o.id == id; });
}

std::vector<std::string> option_ids(const std::vector<Option>& options) {
  std::vector<std::string> out;
  for (const auto& o : options) out.push_back(o.id);
  return out;
}

// Adding or moving a question means changing several figures here together. The per-session
// columns sum to 68 core and 204 deep, which gives the 272 of the bank and the two tier counts,
// and the kinds 41, 230 and 1 add up to the same 272.
TEST(guided_sessions, TheBankHoldsItsFigures) {
  const std::vector<std::tuple<std::string, int, int>> sessions = {
      {"life-map", 3, 9},          {"people-responsibilities", 3, 10}, {"capacity-rhythms", 4, 10},
      {"priorities-values", 3, 9}, {"work-patterns", 4, 12},          {"help-contract", 5, 12},
      {"self-context", 3, 8},      {"empty-head", 2, 10},             {"sort-priorities", 3, 10},
      {"plan-period", 4, 11},      {"set-direction", 4, 11},          {"make-decision", 3, 12},
      {"get-unstuck", 3, 12},      {"recover-plan", 3, 11},           {"review-reality", 3, 11},
      {"want-versus-should", 3, 7}, {"two-things", 3, 7},             {"repeating-pattern", 3, 9},
      {"whose-expectation", 3, 8}, {"life-serving", 3, 9},            {"life-review", 3, 6}};
  // Has to stop the test on a mismatch, because the loop below indexes SESSIONS() by the position
  // in this expected table.
  ASSERT_EQ(SESSIONS().size(), sessions.size());
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    const auto& [id, core, deep] = sessions[i];
    const Session& s = SESSIONS()[i];
    EXPECT_EQ(s.id, id);
    int c = 0, d = 0;
    // Stays set once a deep question has been met, so a core question placed after one fails. A
    // session's list must therefore read core first, then deep, just as the bank does as a whole.
    bool deep_seen = false;
    for (const auto& qid : s.question_ids) {
      const Question& q = *QUESTIONS().at(qid);
      EXPECT_EQ(q.session_id, s.id);
      (q.tier == "core" ? c : d) += 1;
      if (q.tier == "deep") deep_seen = true;
      EXPECT_FALSE(deep_seen && q.tier == "core") << qid;   // core questions first
    }
    EXPECT_EQ(c, core) << id;
    EXPECT_EQ(d, deep) << id;
  }
  ASSERT_EQ(BANK().size(), 272u);
  std::map<std::string, int> tiers, kinds;
  std::set<std::string> without_not_sure;
  int with_other = 0;
  for (std::size_t i = 0; i < BANK().size(); ++i) {
    const Question& q = BANK()[i];
    ++tiers[q.tier];
    ++kinds[q.kind];
    // The split holds over the entire bank and not just within a session: positions 0 to 67 are
    // core and 68 onwards are deep. A new core question appended at the end would fail here.
    EXPECT_EQ(q.tier, i < 68 ? "core" : "deep") << q.id;
    if (q.kind == "text") {
      EXPECT_TRUE(q.options.empty());
      // Text questions leave the loop here, so the option limits, the not_sure and other counts
      // and the empty placeholder apply to choice questions only. That is why empty.capture is
      // missing from the not_sure list below.
      continue;
    }
    EXPECT_GE(q.options.size(), 4u) << q.id;
    EXPECT_LE(q.options.size(), 17u) << q.id;
    // Option ids need to be unique within one question only; the set is rebuilt for each, so the
    // same id may serve in many questions.
    std::set<std::string> ids;
    for (const auto& o : q.options) EXPECT_TRUE(ids.insert(o.id).second) << q.id << " " << o.id;
    if (!offers(q, "not_sure")) without_not_sure.insert(q.id);
    if (offers(q, "other")) ++with_other;
    if (q.kind == "single") {
      EXPECT_FALSE(q.max_selections) << q.id;
    }
    EXPECT_EQ(q.placeholder, "") << q.id;
  }
  EXPECT_EQ(tiers, (std::map<std::string, int>{{"core", 68}, {"deep", 204}}));
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"multi", 41}, {"single", 230}, {"text", 1}}));
  // A closed list of the choice questions that give no way to say "not sure". A new question
  // without that option has to be added here on purpose, and one that gains the option has to
  // leave.
  EXPECT_EQ(without_not_sure,
            (std::set<std::string>{"life.active_domains", "life.attention_domains", "responsibility.kinds",
                                   "capacity.constraints", "self.descriptors", "self.expected_descriptors",
                                   "sort.horizon", "plan.horizon", "plan.buffer", "plan.fixed_points",
                                   "direction.area", "direction.time", "decision.criteria", "stuck.real_size",
                                   "recover.changed", "recover.tomorrow_load", "review.match",
                                   "expectation.alignment", "service.verdict"}));
  EXPECT_EQ(with_other, 85);
  // The three fixed option sets.
  for (const char* id : {"life.active_domains", "life.attention_domains", "direction.area"})
    EXPECT_EQ(option_ids(QUESTIONS().at(id)->options), option_ids(LIFE_DOMAINS())) << id;
  // The two slower life questions take the domain list without its last entry and then add their
  // own closing options. Order counts, since whole vectors are compared: parked expects none,
  // not_sure, other, while slow_burn expects not_sure, other.
  auto fourteen = option_ids(LIFE_DOMAINS());
  fourteen.pop_back();
  auto parked = fourteen, slow = fourteen;
  parked.insert(parked.end(), {"none", "not_sure", "other"});
  slow.insert(slow.end(), {"not_sure", "other"});
  EXPECT_EQ(option_ids(QUESTIONS().at("life.parked")->options), parked);
  EXPECT_EQ(option_ids(QUESTIONS().at("life.slow_burn")->options), slow);
  const Question& capture = *QUESTIONS().at("empty.capture");
  EXPECT_EQ(capture.placeholder, "Put it down in absolutely any order\u2026");
  // A limit is set for some multi questions and left empty for others. An empty limit, as on
  // life.active_domains, is distinct from a number and is checked as such.
  EXPECT_EQ(QUESTIONS().at("priorities.protect")->max_selections, 3);
  EXPECT_EQ(QUESTIONS().at("self.descriptors")->max_selections, 6);
  EXPECT_FALSE(QUESTIONS().at("life.active_domains")->max_selections);
}

TEST(guided_sessions, LoadTimeChecksNameTheOffenders) {
  // Turns the outcome of check_library into text, so that success and each failure can be compared
  // with one string. Only std::runtime_error is caught; another exception type would escape and
  // fail the test.
  const auto error = [](const std::vector<Question>& bank, const std::vector<Session>& sessions,
                        const std::vector<std::string>& onboarding) -> std::string {
    try {
      check_library(bank, sessions, onboarding);
    } catch (const std::runtime_error& e) {
      return e.what();
    }
    return "(no error)";
  };
  EXPECT_EQ(error(BANK(), SESSIONS(), ONBOARDING_QUESTION_IDS()), "(no error)");
  // Works on a copy because the shipped bank is constant. Repeating the fourth question leaves the
  // sessions and the playlist untouched, so the duplicate id is the one rule broken.
  auto twice = BANK();
  twice.push_back(twice[3]);
  EXPECT_EQ(error(twice, SESSIONS(), ONBOARDING_QUESTION_IDS()),
            "duplicate Guided Session question id: " + BANK()[3].id);
  auto playlist = ONBOARDING_QUESTION_IDS();
  // life.period is a deep question, so adding it to an otherwise valid playlist breaks the
  // core-only rule, and the message must carry its id.
  playlist.push_back("life.period");
  EXPECT_EQ(error(BANK(), SESSIONS(), playlist), "onboarding may only draw core questions: life.period");
  // Skimming seven of empty-head's twelve leaves five.
  std::vector<std::string> skim = ONBOARDING_QUESTION_IDS();
  const auto& empty = SESSION_BY_ID().at("empty-head")->question_ids;
  // Takes the first seven ids of empty-head. With two core questions at the front, five of the
  // seven are deep, so the core-only error is the one reported although too little would be left
  // as well.
  skim.insert(skim.end(), empty.begin(), empty.begin() + 7);
  const std::string msg = error(BANK(), SESSIONS(), skim);
  // Only the start of the message is compared, because the ids that follow depend on which
  // questions empty-head holds.
  EXPECT_EQ(msg.rfind("onboarding may only draw core questions: ", 0), 0u);   // deep ones among them
  std::vector<std::string> core_only = ONBOARDING_QUESTION_IDS();
  // Adds the questions of priorities-values that the playlist lacks, so that onboarding takes the
  // whole session. Its 3 core and 9 deep questions are then used up, leaving 0 of 12, below the
  // minimum of 6.
  for (const auto& id : SESSION_BY_ID().at("priorities-values")->question_ids)
    if (std::find(core_only.begin(), core_only.end(), id) == core_only.end()) core_only.push_back(id);
  // With the real tiers the nine deep questions would trip the core-only check first. Marking the
  // whole copy as core lets the run get as far as the check for sessions left too thin.
  std::vector<Question> all_core = BANK();
  for (auto& q : all_core) q.tier = "core";
  EXPECT_EQ(error(all_core, SESSIONS(), core_only),
            "these sessions have too little left after onboarding skims them, so they are a form rather than a "
            "session: priorities-values");
}

// Reads the catalogue on a database without answers, where progress must be zero and not missing.
// A total of 12 for life-map is its 3 core plus 9 deep questions.
TEST(guided_sessions, CatalogueAndSessionDetail) {
  GraphDb g;
  const auto lib = library(g.con);
  EXPECT_EQ(lib["version"], 1);
  ASSERT_EQ(lib["sessions"].size(), 21u);
  EXPECT_EQ(lib["sessions"][0]["id"], "life-map");
  EXPECT_EQ(lib["sessions"][0]["progress"],
            ordered_json::parse(R"({"answered": 0, "total": 12, "complete": false, "percent": 0})"));
  EXPECT_EQ(lib["sessions"][20]["id"], "life-review");
  for (const auto& s : lib["sessions"]) EXPECT_EQ(s["progress"]["percent"], 0);
  EXPECT_EQ(lib["onboarding"]["id"], "onboarding-v1");
  EXPECT_EQ(lib["onboarding"]["title"], "Help Kavio understand enough to begin");
  EXPECT_EQ(lib["onboarding"]["question_ids"], ordered_json(ONBOARDING_QUESTION_IDS()));
  EXPECT_EQ(lib["onboarding"]["progress"]["total"], 12);

  // The playlist is fetched through the same call as an ordinary session, using its own id, and
  // reports a shelf, minutes and summary like one.
  const auto playlist = session_detail(g.con, "onboarding-v1");
  EXPECT_EQ(playlist["shelf"], "meta");
  EXPECT_EQ(playlist["minutes"], 8);
  EXPECT_EQ(playlist["summary"], "A baseline drawn from the full session library.");
  ASSERT_EQ(playlist["questions"].size(), 12u);
  for (std::size_t i = 0; i < 12; ++i) EXPECT_EQ(playlist["questions"][i]["id"], ONBOARDING_QUESTION_IDS()[i]);
  const auto& first = playlist["questions"][5];
  EXPECT_EQ(first["id"], "priorities.protect");
  // A question shown in the playlist keeps its home session in session_id. A client that sends the
  // answer back must name onboarding-v1 itself if it wants that recorded as the source.
  EXPECT_EQ(first["session_id"], "priorities-values");
  EXPECT_EQ(first["max_selections"], 3);
  EXPECT_EQ(first["options"][0], ordered_json::parse(R"({"id": "health", "label": "Health and energy"})"));
  // An unanswered question still carries both keys, with null in them, so a reader can rely on
  // their presence.
  EXPECT_TRUE(first["answer"].is_null());
  EXPECT_TRUE(first["answered_at"].is_null());
  EXPECT_EQ(session_detail(g.con, "work-patterns")["questions"].size(), 16u);
  EXPECT_THROW(session_detail(g.con, "nope"), NotFound);
}

// Follows one answer through its whole reach: the answer row, the confirmed belief, two state
// estimates and the progress of both places that show the question. A second answer then checks
// that the newest one wins without being counted twice.
TEST(guided_sessions, CapacityThroughThePlaylistCountsForBothAndProjects) {
  GraphDb g;
  const auto out = answer_question(g.con, "capacity.current", "variable", "onboarding-v1", g.clock);
  EXPECT_EQ(out["answer"], "variable");
  EXPECT_EQ(out["answered_at"], "2025-03-01T09:00:00Z");
  const auto row = *g.con.query_one("SELECT * FROM guided_session_answers");
  // The reference is built from the row's own id, so the evidence column of an answer names that
  // very row. The state estimates are expected to cite the same reference, which ties each of them
  // to the answer behind it.
  const std::string ref = "guided-answer:" + std::to_string(row.get_int("id"));
  EXPECT_EQ(row.get_text("canonical_session_id"), "capacity-rhythms");
  EXPECT_EQ(row.get_text("source_session_id"), "onboarding-v1");
  EXPECT_EQ(row.get_text("evidence"), "[\"" + ref + "\"]");
  // Answers are kept as JSON text, so a single choice is stored with its quotes, here and in the
  // belief.
  EXPECT_EQ(row.get_text("answer_json"), "\"variable\"");
  EXPECT_TRUE(row.is_null("supersedes_id"));
  const auto belief = *g.con.query_one("SELECT * FROM person_profile WHERE key = 'guided.capacity.current'");
  EXPECT_EQ(belief.get_int("user_confirmed"), 1);
  EXPECT_EQ(belief.get_text("value"), "\"variable\"");
  // The answer "variable" is projected into two estimates with different numbers. The later answer
  // "steady" must bring strain down from 0.5 to 0.35, which shows that the estimate follows the
  // latest answer.
  for (const auto& [key, value] : {std::pair<std::string, double>{"overload_risk", 0.55}, {"strain", 0.5}}) {
    const auto st = *g.con.query_one("SELECT * FROM state_estimates WHERE state_key = ?", {key});
    EXPECT_DOUBLE_EQ(st.get_double("value"), value) << key;
    EXPECT_EQ(st.get_int("user_confirmed"), 1);
    EXPECT_NE(st.get_text("evidence_refs").find(ref), std::string::npos);
  }
  const auto lib = library(g.con);
  EXPECT_EQ(lib["onboarding"]["progress"]["answered"], 1);
  // One of the twelve playlist questions is 8.33 percent, rounded to 8.
  EXPECT_EQ(lib["onboarding"]["progress"]["percent"], 8);
  EXPECT_EQ(lib["sessions"][2]["id"], "capacity-rhythms");
  EXPECT_EQ(lib["sessions"][2]["progress"]["answered"], 1);
  // Re-answering through the home session supersedes and keeps progress.
  answer_question(g.con, "capacity.current", "steady", "capacity-rhythms", g.clock);
  // The older row stays in the table and the new one points back at it. Progress must therefore
  // count questions and not rows, which is why the next expectation is still 1.
  EXPECT_EQ(g.con.scalar_int("SELECT supersedes_id FROM guided_session_answers ORDER BY id DESC LIMIT 1"),
            row.get_int("id"));
  EXPECT_EQ(library(g.con)["sessions"][2]["progress"]["answered"], 1);
  EXPECT_EQ(session_detail(g.con, "onboarding-v1")["questions"][3]["answer"], "steady");
  EXPECT_DOUBLE_EQ(g.con.query_one("SELECT value FROM state_estimates WHERE state_key = 'strain'")->get_double("value"),
                   0.35);
}

TEST(guided_sessions, ProtectedGoalsAreReplacedNeverDuplicated) {
  GraphDb g;
  // Four entries are sent for a question that takes three. Repeats are dropped first, keeping the
  // order of first appearance, so the limit is met by health, care and joy.
  const auto out = answer_question(g.con, "priorities.protect", ordered_json::parse(R"(["health", "health", "care", "joy"])"),
                                   "priorities-values", g.clock);
  EXPECT_EQ(out["answer"], ordered_json::parse(R"(["health", "care", "joy"])"));
  // The stored text has a space after each comma, so it cannot be compared with the compact text
  // that nlohmann's dump() gives by default.
  EXPECT_EQ(*g.con.scalar_text("SELECT answer_json FROM guided_session_answers"), "[\"health\", \"care\", \"joy\"]");
  // Queries afresh at each call, so the same helper shows the active goals after every answer.
  const auto active = [&] {
    std::vector<std::string> titles;
    for (const auto& r : g.con.query("SELECT title FROM goals WHERE status = 'active' ORDER BY id"))
      titles.push_back(r.get_text("title"));
    return titles;
  };
  EXPECT_EQ(active(), (std::vector<std::string>{"Protect health and energy", "Protect relationships and care",
                                                "Protect joy, rest and play"}));
  const auto goal = *g.con.query_one("SELECT * FROM goals WHERE title = 'Protect joy, rest and play'");
  // The goal's domain comes from a mapping and not from the option id: the option joy lands in the
  // domain recovery.
  EXPECT_EQ(goal.get_text("domain"), "recovery");
  EXPECT_EQ(goal.get_text("priority"), "high");
  EXPECT_EQ(goal.get_text("purpose"), "Selected as something to protect in this phase");
  EXPECT_EQ(goal.get_text("next_action"), "");
  EXPECT_NE(goal.get_text("evidence").find("\"guided-question:priorities.protect\""), std::string::npos);
  // The same options again: the old goals superseded, fresh ones inserted.
  answer_question(g.con, "priorities.protect", ordered_json::parse(R"(["health", "care", "joy"])"), "onboarding-v1",
                  g.clock);
  EXPECT_EQ(active().size(), 3u);
  // Replacing works even when the choice is unchanged. The first three goals become superseded and
  // three new ones are active, so the number of active goals stays at three.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM goals WHERE status = 'superseded'"), 3);
  // A selection of just not_sure protects nothing: the three active goals are superseded too,
  // which brings that count to 6, and no goal takes their place.
  answer_question(g.con, "priorities.protect", ordered_json::parse(R"(["not_sure"])"), "priorities-values", g.clock);
  EXPECT_TRUE(active().empty());
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM goals WHERE status = 'superseded'"), 6);
}

TEST(guided_sessions, RefusalsWriteNothing) {
  GraphDb g;
  // One letter and 12000 spaces make 12001 characters, though only one remains after trimming. It
  // must be refused as too long, so the length is measured on the text as it was sent.
  const std::string long_text = "x" + std::string(12000, ' ');
  // Each row breaks one rule and states the exact message. Choices match by case, hence "Steady"
  // is refused, and a lone string for a multi question gets the same message as an empty array.
  const std::vector<std::tuple<std::string, ordered_json, std::string, std::string>> invalid = {
      {"life.overall_state", "good", "onboarding-v1", "question is not part of onboarding"},
      {"capacity.current", "steady", "life-map", "question does not belong to that session"},
      {"capacity.current", "Steady", "capacity-rhythms", "answer must be one of the offered choices"},
      {"capacity.current", nullptr, "capacity-rhythms", "answer must be one of the offered choices"},
      {"capacity.current", 3, "capacity-rhythms", "answer must be one of the offered choices"},
      {"capacity.current", ordered_json::array({"steady"}), "capacity-rhythms", "answer must be one of the offered choices"},
      {"priorities.protect", ordered_json::array(), "priorities-values", "answer must contain at least one offered choice"},
      {"priorities.protect", "health", "priorities-values", "answer must contain at least one offered choice"},
      {"priorities.protect", ordered_json::array({"health", "wealth"}), "priorities-values",
       "answer contains a choice that was not offered"},
      {"priorities.protect", ordered_json::array({"health", 1}), "priorities-values",
       "answer contains a choice that was not offered"},
      {"priorities.protect", ordered_json::array({"health", "care", "joy", "freedom"}), "priorities-values",
       "choose no more than 3"},
      {"empty.capture", "   ", "empty-head", "answer must be non-empty text"},
      {"empty.capture", 5, "empty-head", "answer must be non-empty text"},
      {"empty.capture", long_text, "empty-head", "answer is too long"},
  };
  // Only Invalid is caught, so a refusal of another type ends the test instead of passing for the
  // right one.
  for (const auto& [qid, answer, session, message] : invalid) {
    try {
      answer_question(g.con, qid, answer, session, g.clock);
      ADD_FAILURE() << qid << " accepted";
    } catch (const Invalid& e) {
      EXPECT_EQ(std::string(e.what()), message) << qid;
    }
  }
  // Covers an unknown question, an unknown session and a known session id with a leading space.
  // The last shows that ids are compared as given, without trimming.
  for (const auto& [qid, session] : std::vector<std::pair<std::string, std::string>>{
           {"nope.nope", "life-map"}, {"capacity.current", "nope"}, {"capacity.current", " capacity-rhythms"}})
    EXPECT_THROW(answer_question(g.con, qid, "steady", session, g.clock), NotFound) << qid << session;
  // Counted after both groups of refusals, over the answers and the two tables they feed, so a
  // partly written answer would show up in one of them.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM guided_session_answers"), 0);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM person_profile"), 0);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM goals"), 0);
  // Non-ASCII text is counted by characters and stored trimmed, as it is.
  const std::string wide = "  " + std::string(12000 - 6, 'a') + "\u00e9\u00e9  ";
  const auto out = answer_question(g.con, "empty.capture", wide, "empty-head", g.clock);
  EXPECT_EQ(out["answer"], std::string(12000 - 6, 'a') + "\u00e9\u00e9");
  EXPECT_EQ(*g.con.scalar_text("SELECT answer_json FROM guided_session_answers"),
            "\"" + std::string(12000 - 6, 'a') + "\u00e9\u00e9\"");
}

// Reports "Jo Marsh" wherever it stands: a recogniser that knows one name.
class KnowsJoMarsh : public privacy::NerEngine {
 public:
  // Gives half-open byte ranges: the name is 8 bytes long, so in "My sister Jo Marsh helps" the
  // span runs from 10 to 18. The wanted labels are ignored.
  std::vector<privacy::NerSpan> spans(std::string_view text, const std::vector<std::string>&) const override {
    std::vector<privacy::NerSpan> out;
    for (auto at = text.find("Jo Marsh"); at != std::string_view::npos; at = text.find("Jo Marsh", at + 1))
      out.push_back({at, at + 8, "PERSON"});
    return out;
  }
};

// A free-text answer is stored aliased: a vaulted name as its alias, an
// unknown one as a recogniser token with the name waiting for the owner.
TEST(guided_sessions, AFreeTextAnswerIsStoredAliasedAndItsNamesProposed) {
  GraphDb g;
  // The factory is shared by the whole process, so it is set back to null right after the one call
  // that needs it. Left in place, it would change how the later tests recognise names.
  privacy::set_ner_factory([] { return std::make_shared<const KnowsJoMarsh>(); });
  const auto out = answer_question(g.con, "empty.capture", "My sister Jo Marsh helps on Sundays", "empty-head", g.clock);
  privacy::set_ner_factory(nullptr);
  EXPECT_EQ(out["answer"], "My sister [[UnknownPerson1]] helps on Sundays");
  EXPECT_EQ(*g.con.scalar_text("SELECT value FROM person_profile WHERE key = 'guided.empty.capture'"),
            "\"My sister [[UnknownPerson1]] helps on Sundays\"");
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM guided_session_answers WHERE answer_json LIKE '%Marsh%'"), 0);
  // The name itself is kept in the quarantine, unresolved, while the answer and the belief hold
  // only the token.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM quarantine WHERE surface_form = 'Jo Marsh' AND resolved = 0"), 1);
  // Once vaulted, the next answer holds the alias.
  const std::string alias = privacy::add_entity(g.con, "Jo Marsh", "person", "sister");
  // The name is written surname first on purpose: the vault must recognise this form as well, not
  // just the spelling it was given.
  answer_question(g.con, "empty.capture", "Marsh, Jo helps on Sundays", "empty-head", g.clock);
  EXPECT_EQ(*g.con.scalar_text("SELECT value FROM person_profile WHERE key = 'guided.empty.capture'"),
            "\"" + alias + " helps on Sundays\"");
}

// Without a recogniser, a person the owner introduces by how they stand to
// them is vaulted before the answer is stored, and the answer is kept and
// shown in its alias form.
TEST(guided_sessions, AnIntroducedPersonIsVaultedBeforeTheAnswerIsStored) {
  GraphDb g;
  const auto out = answer_question(g.con, "empty.capture", "My sister Jo Marsh lives in Leeds", "empty-head", g.clock);
  const auto entities = privacy::list_entities(g.con);
  ASSERT_EQ(entities.size(), 1u);
  EXPECT_EQ(entities[0].real_value, "Jo Marsh");
  EXPECT_EQ(entities[0].kind, "person");
  EXPECT_EQ(out["answer"], "My sister " + entities[0].alias + " lives in Leeds");
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM guided_session_answers WHERE answer_json LIKE '%Marsh%'"), 0);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM person_profile WHERE value LIKE '%Marsh%'"), 0);
  // Said again another way, it joins the same entry.
  answer_question(g.con, "empty.capture", "my sister, Jo Marsh, visits", "empty-head", g.clock);
  // The second wording names the same person, so it must find the existing entry. A second entry
  // would give one person two aliases.
  EXPECT_EQ(privacy::list_entities(g.con).size(), 1u);
  // A belief set by hand is kept aliased too, and listed with the name.
  std::ostringstream said;
  commands::believe_set(g.con, g.clock, "family.note", "our friend called Sam Reed helps", said);
  // The stored value must lack the surname, while the listing below must show the full name, so
  // the alias is turned back only for display.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM person_profile WHERE value LIKE '%Reed%'"), 0);
  std::ostringstream listed;
  commands::believe_list(g.con, listed);
  EXPECT_NE(listed.str().find("Sam Reed"), std::string::npos) << listed.str();
}

// `believe set` vaults a value that names a person or a place, once.
TEST(guided_sessions, BelieveSetVaultsNamesOfPeopleAndPlaces) {
  GraphDb g;
  std::ostringstream out;
  // Set twice with the same value to show that the vault gains one entry, not two. The key ends in
  // coparent_name, which gives the role coparent and from it the alias [[Coparent1]].
  commands::believe_set(g.con, g.clock, "family.coparent_name", "Sam Lee", out);
  commands::believe_set(g.con, g.clock, "family.coparent_name", "Sam Lee", out);
  commands::believe_set(g.con, g.clock, "home.school", "Hill Street School", out);
  // The last part of this key names neither a person nor a place, so its value is stored without a
  // vault entry and the count stays at two.
  commands::believe_set(g.con, g.clock, "family.has_kids", "yes", out);
  const auto entities = privacy::list_entities(g.con);
  ASSERT_EQ(entities.size(), 2u);
  EXPECT_EQ(entities[0].real_value, "Sam Lee");
  EXPECT_EQ(entities[0].kind, "person");
  EXPECT_EQ(entities[0].alias, "[[Coparent1]]");
  EXPECT_EQ(entities[1].real_value, "Hill Street School");
  EXPECT_EQ(entities[1].kind, "place");
  EXPECT_EQ(privacy::scrub(g.con, "Lee, Sam picks up", false), "[[Coparent1]] picks up");
}

TEST(guided_sessions, ProgressRoundsHalvesToEvenAndCountsUndecodableAnswers) {
  EXPECT_EQ(percent(2, 16), 12);
  EXPECT_EQ(percent(6, 16), 38);
  EXPECT_EQ(percent(1, 8), 12);
  EXPECT_EQ(percent(3, 8), 38);
  EXPECT_EQ(percent(0, 0), 100);
  EXPECT_EQ(percent(1, 3), 33);
  EXPECT_EQ(percent(2, 3), 67);
  GraphDb g;
  const auto& ids = SESSION_BY_ID().at("work-patterns")->question_ids;
  ASSERT_EQ(ids.size(), 16u);
  for (int i = 0; i < 6; ++i) {
    // A multi question needs its choice in an array and a single one needs a bare string, so the
    // answer is shaped by the kind of the question.
    answer_question(g.con, ids[i], QUESTIONS().at(ids[i])->kind == "multi" ? ordered_json::array({"not_sure"})
                                                                         : ordered_json("not_sure"),
                    "work-patterns", g.clock);
    if (i == 1) {
      EXPECT_EQ(library(g.con)["sessions"][4]["progress"]["percent"], 12);
    }
  }
  EXPECT_EQ(library(g.con)["sessions"][4]["progress"]["percent"], 38);
  // Damages a stored answer behind the library's back. The question must still count as answered
  // and keep its time, with null shown for the answer that cannot be read.
  g.con.exec("UPDATE guided_session_answers SET answer_json = '{not json' WHERE question_id = ?", {ids[0]});
  // Adds an answer to a question the bank does not hold. Progress must stay at 6, so it is counted
  // over the session's own questions and not over the rows filed under it.
  g.con.exec("INSERT INTO guided_session_answers(question_id, canonical_session_id, source_session_id, answer_json, "
             "answered_at) VALUES ('retired.question', 'work-patterns', 'work-patterns', '\"x\"', 'x')");
  g.con.commit();
  const auto detail = session_detail(g.con, "work-patterns");
  EXPECT_TRUE(detail["questions"][0]["answer"].is_null());
  EXPECT_EQ(detail["questions"][0]["answered_at"], "2025-03-01T09:00:00Z");
  EXPECT_EQ(detail["progress"]["answered"], 6);
  EXPECT_FALSE(detail["progress"]["complete"]);
}

}  // namespace
}  // namespace kavio::interview::guided_sessions
