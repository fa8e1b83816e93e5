/*
 * Checks the evidence gate with tables of citations and the verdict each should get. Citation
 * parsing is tested on bare JSON, without a database. The other tests each build a Gate, insert
 * rows, switch sources on or off, commit, and then ask the gate through the fixture's connection
 * and clock. Rows and switches have to be in place before the question, since the verdict is
 * worked out from them at call time. Three tests flip a switch halfway and ask again to see the
 * verdict follow it.
 */
#include "chat/plan/plan_gate.hpp"

#include <gtest/gtest.h>

#include "accounts/source_permissions.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "memory/memory.hpp"

namespace kavio::chat::plan_gate {
namespace {

using nlohmann::ordered_json;
using testing::ChatDb;

struct Gate : ChatDb {
  bool allowed(const std::vector<std::string>& refs, const std::vector<std::string>* seen = nullptr) {
    return planner_refs_allowed(con, refs, seen, &clock);
  }
  // The caller picks the id, so evidence can cite a goal or lesson that is inserted later, which
  // the cycle and the long chain below depend on. Evidence is stored as JSON text, so an empty
  // array becomes "[]" and not NULL.
  std::int64_t goal(std::int64_t id, const ordered_json& evidence, bool confirmed = false) {
    con.exec("INSERT INTO goals(id, title, evidence, user_confirmed) VALUES (?, ?, ?, ?)",
             {id, "Goal " + std::to_string(id), evidence.dump(), confirmed ? 1 : 0});
    con.commit();
    return id;
  }
  void source(const char* name, bool on) {
    if (on) accounts::switch_on(con, name);
    else accounts::switch_off(con, name);
    con.commit();
  }
};

TEST(PlanGate, BlockCitations) {
  struct Case {
    ordered_json evidence;
    ordered_json source_ref;
    std::optional<std::vector<std::string>> refs;   // none: malformed
  };
  using V = std::vector<std::string>;
  // Evidence comes mostly as JSON text, once as an already parsed array; both forms are read. In
  // the fourth row the repeat inside the list and the repeat through source_ref both collapse,
  // leaving goal:1 and lesson:2. An entry object has to carry a text source and no unexpected key:
  // the one with "why", the one without a source and the one with source 3 each spoil the whole
  // block.
  const std::vector<Case> cases = {
      {nullptr, "", V{}},
      {nullptr, nullptr, V{}},
      {"[]", "calendar:e1", V{"calendar:e1"}},
      {"[\"goal:1\", \"goal:1\", \"lesson:2\"]", "goal:1", V{"goal:1", "lesson:2"}},
      {"[{\"param\": \"wake\", \"value\": 7, \"source\": \"memory:wake_time\"}]", nullptr, V{"memory:wake_time"}},
      {ordered_json::array({"corpus:a"}), "corpus:b", V{"corpus:a", "corpus:b"}},
      {nullptr, "baseline:wake", V{}},
      {nullptr, "guess:lunch", V{}},
      {nullptr, "owner:said so", V{}},
      {nullptr, "action:12", V{}},
      {nullptr, "deduced:travel", V{}},
      {nullptr, "travel:to work", V{}},
      {"5", "", std::nullopt},
      {"[5]", "", std::nullopt},
      {"{\"source\": \"x\"}", "", std::nullopt},
      {"not json", "", std::nullopt},
      {"[{\"source\": \"corpus:a\", \"why\": \"extra key\"}]", "", std::nullopt},
      {"[{\"param\": \"wake\"}]", "", std::nullopt},
      {"[{\"source\": 3}]", "", std::nullopt},
  };
  for (const auto& c : cases) {
    const ordered_json block = {{"id", 1}, {"evidence_json", c.evidence}, {"source_ref", c.source_ref}};
    EXPECT_EQ(block_refs(block), c.refs) << block.dump();
  }
  // A block that is not a JSON object counts as malformed and does not throw.
  EXPECT_EQ(block_refs(ordered_json::array()), std::nullopt);
}

TEST(PlanGate, PlannerCitations) {
  // Browser is the one source switched off here, so a denial that leans on it comes from the
  // permission; the other denials come from missing rows, bad ids or unknown forms.
  Gate g;
  g.source("calendar", true);
  g.source("phone", true);
  g.source("screen", true);
  g.source("whatsapp", true);
  g.source("corpus", true);
  g.source("browser", false);
  g.goal(1, ordered_json::array({"direct_owner_input", "goals:1"}), true);   // confirmed: restating entries drop, empty grounds it
  g.goal(2, ordered_json::array());                     // unconfirmed and empty
  g.goal(3, ordered_json::array({"calendar:e1"}));
  g.goal(4, ordered_json::array({"browser:page"}));
  g.goal(5, ordered_json::array({"lesson:" + std::to_string(7)}));
  g.goal(6, ordered_json::array({17}));                                        // an entry that is not a text
  // Evidence and source_ref both count for a lesson. Row 7 has an empty list and fails only
  // through its source_ref, which closes the loop with goal 5; row 8 has no source_ref and passes
  // on its evidence.
  g.con.exec("INSERT INTO behavior_changes(id, behavior_key, evidence, source_ref) VALUES (7, 'walk', ?, 'goal:5')",
             {std::string("[]")});
  g.con.exec("INSERT INTO behavior_changes(id, behavior_key, evidence, source_ref) VALUES (8, 'read', ?, NULL)",
             {std::string("[\"evening_load:7d\"]")});
  // These rows answer ledger:1 to ledger:3: an empty list, a source that is off, and text that
  // does not parse, which must deny without throwing.
  g.con.exec("INSERT INTO unresolved(id, kind, key, title, source_refs, opened_at, updated_at) VALUES "
             "(1, 'question', 'a', 'A', '[]', '2025-03-01T08:00:00Z', '2025-03-01T08:00:00Z'), "
             "(2, 'question', 'b', 'B', '[\"browser:x\"]', '2025-03-01T08:00:00Z', '2025-03-01T08:00:00Z'), "
             "(3, 'question', 'c', 'C', 'not json', '2025-03-01T08:00:00Z', '2025-03-01T08:00:00Z')");
  // Sleep and mood both have empty evidence and differ only in user_confirmed, so the pair shows
  // that confirmation is what grounds an estimate without evidence.
  g.con.exec("INSERT INTO state_estimates(state_key, value, evidence_refs, user_confirmed) VALUES "
             "('stress', 0.4, '[\"calendar_density:7d\"]', 0), ('sleep', 0.5, '[]', 0), ('mood', 0.5, '[]', 1)");
  // Both source_ref and source must be permitted: row 2 fails on the first, row 3 on the second,
  // and only row 1 has both switched on.
  g.con.exec("INSERT INTO intake_reasoning(id, source_ref, source, decision_hint) VALUES "
             "(1, 'calendar:e2', 'whatsapp', 'act'), (2, 'browser:y', 'whatsapp', 'act'), "
             "(3, 'calendar:e3', 'browser', 'act')");
  g.con.exec("INSERT INTO agenda_observations(id, observed_at, source) VALUES (1, '2025-03-01T08:00:00Z', 'chat'), "
             "(2, '2025-03-01T08:00:00Z', 'browser'), (3, '2025-03-01T08:00:00Z', 'phone')");
  g.con.commit();
  // Written through the memory API because the returned id is needed: the same memory is cited
  // below by key and by number.
  memory::RememberArgs wake;
  wake.key = "wake_time";
  wake.value = "07:00";
  wake.kind = "preference";
  wake.user_confirmed = true;
  const std::int64_t wake_id = memory::remember(g.con, g.clock, wake);

  const std::vector<std::pair<std::string, bool>> cases = {
      {"goal:1", true},
      {"goals:1", true},
      {"goal:2", false},
      {"goal:3", true},
      {"goal:4", false},
      {"goal:5", false},   // goal:5 cites lesson:7, whose source_ref cites goal:5 again
      {"goal:6", false},
      {"goal:99", false},
      {"goal:x", false},
      {"lesson:8", true},
      {"ledger:1", true},   // the ledger's empty evidence grounds it
      {"ledger:2", false},
      {"ledger:3", false},
      {"state_estimate:stress", true},
      {"state_estimate:sleep", false},
      {"state_estimate:mood", true},
      {"state_estimate:none", false},
      {"reasoning:1", true},
      {"intake_reasoning:1", true},
      {"reasoning:2", false},
      {"reasoning:3", false},
      {"reasoning:9", false},
      {"observation:1", true},
      {"observation:2", false},
      {"observation:3", true},
      {"observation:9", false},
      {"memory:wake_time", true},
      {"memory:" + std::to_string(wake_id), true},   // the chat resolver's own form
      {"memory:12", false},
      {"memory:bedtime", false},
      {"browser_insights:1", false},
      {"config:baseline.wake_time", true},
      {"config:baseline.work_days", true},
      {"config:baseline.sleep", false},
      {"custody_signal", true},
      {"situation.now", false},
      {"evening_load:7d", true},
      {"calendar_density:", false},
      {"promise_pressure:open", true},
      {"promise_pressure:", false},
      {"browser_visits:3", false},
      {"calendar:e9", true},
      {"corpus:notes", true},
      {"whatsapp:abc", true},
      {"browser:page", false},
      {"phone:call", true},
      {"sensor:screen_active", true},
      {"sensor:browsing_active", false},
      {"sensor:", false},
      {"responsibility:1", false},
      {"somethingelse:1", false},
      {"nocolon", false},
  };
  // Each citation is asked alone, so one that fails cannot hide the verdict of another.
  for (const auto& [ref, expected] : cases) EXPECT_EQ(g.allowed({ref}), expected) << ref;
  // No citations at all pass here, although goal 2, whose own evidence is empty, is denied: an
  // empty request and an ungrounded goal are different cases.
  EXPECT_TRUE(g.allowed({}));
  EXPECT_FALSE(g.allowed({"goal:3", "goal:4"}));   // false at the first that fails

  // Turning the browser on lets the situation and browsing citations through.
  g.source("browser", true);
  EXPECT_TRUE(g.allowed({"situation.now"}));
  // Goal 4 was denied in the table above and its row has not changed since; only the switch has.
  EXPECT_TRUE(g.allowed({"goal:4", "browser_visits:3", "sensor:browsing_active"}));
  EXPECT_FALSE(g.allowed({"browser_insights:1"}));   // no such row in this database

  // A citation already met on the path fails.
  const std::vector<std::string> seen = {"goal:3"};
  EXPECT_FALSE(g.allowed({"goal:3"}, &seen));
  EXPECT_TRUE(g.allowed({"goal:1"}, &seen));
}

// A plan is cited for the owner's own intentions: an agenda holding one, the
// intention block itself, or another block by what it cites in turn.
TEST(PlanGate, AgendaCitationsStandOnTheOwnersIntentions) {
  Gate g;
  g.source("calendar", true);
  g.source("browser", false);
  g.con.exec("INSERT INTO agendas(id, local_date, timezone, status, created_at, updated_at) VALUES "
             "(1, '2025-03-01', 'UTC', 'accepted', '2025-03-01T06:00:00Z', '2025-03-01T06:00:00Z'), "
             "(2, '2025-03-02', 'UTC', 'draft', '2025-03-01T06:00:00Z', '2025-03-01T06:00:00Z')");
  // Evidence given as nullopt is stored as NULL, while a missing source_ref is stored as empty
  // text.
  const auto add = [&](std::int64_t id, std::int64_t agenda, const char* kind, std::optional<std::string> evidence,
                       const char* source_ref) {
    g.con.exec("INSERT INTO agenda_blocks(id, agenda_id, start_at, end_at, title, kind, evidence_json, source_ref) "
               "VALUES (?, ?, '2025-03-01T09:00:00Z', '2025-03-01T10:00:00Z', 'B', ?, ?, ?)",
               {id, agenda, std::string(kind), evidence, std::string(source_ref)});
  };
  // Block 10 is the only intention, so agenda 1 stands and agenda 2 does not. Block 11 passes by
  // way of goal 20 and agenda 1, 14 cites itself, 13 cites nothing and is no intention, and 15
  // rests on its source_ref alone.
  add(10, 1, "intention", std::nullopt, "");
  add(11, 2, "suggestion", "[\"goal:20\"]", "");
  add(12, 2, "suggestion", "[\"browser:x\"]", "");
  add(13, 2, "free", std::nullopt, "");
  add(14, 2, "suggestion", "[\"agenda_block:14\"]", "");
  add(15, 2, "anchor", std::nullopt, "calendar:e1");
  add(16, 2, "suggestion", "not json", "");
  g.con.commit();
  g.goal(20, ordered_json::array({"agenda:1", "direct_owner_input"}), true);
  // Confirmed like goal 20, yet denied: confirmation does not make up for the citation of agenda
  // 2, which fails.
  g.goal(21, ordered_json::array({"agenda:2", "direct_owner_input"}), true);
  const std::vector<std::pair<std::string, bool>> cases = {
      {"agenda:1", true},         {"agenda:2", false},         {"agenda:99", false},
      {"agenda:x", false},        {"agenda:", false},          {"goal:20", true},
      {"goal:21", false},         {"agenda_block:10", true},   {"agenda_block:11", true},
      {"agenda_block:12", false}, {"agenda_block:13", false},  {"agenda_block:14", false},
      {"agenda_block:15", true},  {"agenda_block:16", false},  {"agenda_block:99", false},
  };
  for (const auto& [ref, expected] : cases) EXPECT_EQ(g.allowed({ref}), expected) << ref;
  g.source("calendar", false);
  EXPECT_FALSE(g.allowed({"agenda_block:15"}));   // the entry's source withdrawn
}

// Nesting is refused past 100 citations on one path.
TEST(PlanGate, NestingLimit) {
  Gate g;
  // Goals 1 to 101 each cite the next one, and goal 102 is confirmed with empty evidence, so the
  // chain ends on firm ground and only its length can fail it.
  constexpr int N = 102;
  for (int i = 1; i < N; ++i) g.goal(i, ordered_json::array({"goal:" + std::to_string(i + 1)}));
  g.goal(N, ordered_json::array(), true);
  // From goal:k the path down to goal:N holds N - k + 1 citations.
  EXPECT_TRUE(g.allowed({"goal:" + std::to_string(N - 99)}));   // 100 on the path
  EXPECT_FALSE(g.allowed({"goal:" + std::to_string(N - 100)}));   // 101
  // The citations passed in as seen count towards the limit: 99 distinct ones plus goal:102 make
  // 100 and pass, one more makes 101 and fails.
  std::vector<std::string> seen(99, "owner:x");
  for (int i = 0; i < 99; ++i) seen[i] += std::to_string(i);
  EXPECT_TRUE(g.allowed({"goal:" + std::to_string(N)}, &seen));
  seen.push_back("owner:last");
  EXPECT_FALSE(g.allowed({"goal:" + std::to_string(N)}, &seen));
}

// A block is shown while its evidence is permitted and hidden the moment the
// source is withdrawn; a malformed block never is.
TEST(PlanGate, BlockAllowedFollowsTheGrantNow) {
  Gate g;
  g.source("calendar", true);
  const ordered_json cited = {{"evidence_json", "[\"calendar_density:7d\"]"}, {"source_ref", "calendar:e1"}};
  // A baseline source_ref is dropped from the citations, which leaves none, so this block passes
  // whatever the switches say.
  const ordered_json plain = {{"evidence_json", nullptr}, {"source_ref", "baseline:wake"}};
  const ordered_json malformed = {{"evidence_json", "[5]"}, {"source_ref", ""}};
  EXPECT_TRUE(block_allowed(g.con, cited, &g.clock));
  EXPECT_TRUE(block_allowed(g.con, plain, &g.clock));
  EXPECT_FALSE(block_allowed(g.con, malformed, &g.clock));
  g.source("calendar", false);
  EXPECT_FALSE(block_allowed(g.con, cited, &g.clock));
  EXPECT_TRUE(block_allowed(g.con, plain, &g.clock));
}

}  // namespace
}  // namespace kavio::chat::plan_gate
