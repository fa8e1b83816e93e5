// The planning material on a real SQLite file: sections, refs, the basis
// record, held commitments with their triage verdicts, and the evidence
// filter.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/planner/commitment_triage.hpp"
#include "agenda/planner/day_planner_material.hpp"
#include "agenda/plan_removals.hpp"
#include "agenda/store.hpp"
#include "graph/utility_facts.hpp"
#include "store/row_json.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "store/db.hpp"

namespace kavio::agenda::day_planner {
namespace {

using nlohmann::ordered_json;

// Compares element by element, so an element that is not a string never matches. A null value has
// no elements: a basis key that is absent reads as null here and gives false, the same as an empty
// list.
bool has(const ordered_json& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// gtest builds this fixture anew for each test, so rows never carry over from one test to the
// next. The clock stands still at 2026-03-10T09:00Z, and the freshness and past-due cases below
// are dated against that instant; moving it changes their expected results.
struct MaterialFixture : ::testing::Test {
  calendar::testing::TempDb db;
  // A reference into `db`, which therefore has to be declared first: members are initialised in
  // declaration order.
  store::Db& con = db.con;
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T09:00:00Z")};
  std::int64_t agenda = 0;

  void SetUp() override {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) "
             "VALUES ('2026-03-10', 'UTC', 'draft', 'x', 'x')");
    // Read straight after the insert, because the next insert on this connection would replace the
    // value. `material()` and the direct calls below use this id.
    agenda = con.last_insert_rowid();
    con.commit();
  }
  // The seams outlive a test, since they are installed for the whole process. Resetting them keeps
  // one test's stubs out of the next, and drops lambdas that captured a finished test's locals by
  // reference.
  void TearDown() override { set_material_seams({}); }
  // The defaults describe a row that counts as assignable work: promised by the owner, confidence
  // 0.9 against the 0.75 minimum, due three days after the fixed clock. A test overrides just the
  // part it is about.
  void owed(std::int64_t id, const std::string& what, double confidence = 0.9, const std::string& tau = "2026-03-13T12:00:00Z",
            int confirmed = 0) {
    con.exec("INSERT INTO obligations(id, debtor, creditor, what, state, confidence, evidence, user_confirmed, tau, "
             "created_at, updated_at) VALUES (?, 'owner', 'Ana', ?, 'promised', ?, '[]', ?, ?, "
             "'2026-03-09T08:00:00Z', '2026-03-09T08:00:00Z')",
             {id, what, confidence, static_cast<std::int64_t>(confirmed), tau});
    con.commit();
  }
  // Builds the packet afresh from the database on each call. A `Material` obtained earlier is a
  // snapshot, so tests call this again after changing rows or seams.
  Material material(const std::string& horizon = "remaining", const MaterialOptions& o = {}) {
    return _material(con, clock, agenda, horizon, o);
  }
};

TEST_F(MaterialFixture, AnEmptyDayWritesItsUnknowns) {
  auto m = material();
  // Compares the whole text, so the separators are pinned too: one newline between the sensor and
  // capacity lines, a blank line between sections, and none after the last.
  EXPECT_EQ(m.text,
            "Current sensor evidence: UNKNOWN; do not infer what the owner is doing.\n"
            "Capacity evidence: UNKNOWN\n\n"
            "Owner-confirmed goals: UNKNOWN\n\n"
            "What happened today: UNKNOWN");
  EXPECT_EQ(m.basis["intent_status"], "unknown");
  EXPECT_EQ(m.basis["capacity_status"], "unknown");
  EXPECT_EQ(m.basis["requires_local"], true);
  EXPECT_EQ(material("future").basis["requires_local"], false);
  // `ordered_json` iterates in insertion order, so this checks the order of the keys as well as
  // their names. A new basis key has to be added here at its position.
  std::vector<std::string> keys;
  for (auto it = m.basis.begin(); it != m.basis.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "horizon", "requires_local", "candidate_deadlines", "guess_cue_rank", "intent_status",
                      "capacity_status", "situation_refs", "confirmed_goal_refs", "empty_action_goal_refs",
                      "goal_context_refs", "preparation_context_refs", "fixed_commitment_refs", "dated_context_refs",
                      "dated_choice_refs", "observation_refs", "browser_interest_refs", "candidate_refs", "open_work",
                      "held_obligation_ids", "candidate_count", "evidence_categories"}));
  // Without an agenda the basis still has its shape, with a zero count, so callers can read it
  // without a special case. `open_work` stays out, as it does with an agenda.
  auto none = inspect_basis(con, clock, std::nullopt, "remaining");
  EXPECT_EQ(none["candidate_count"], 0);
  EXPECT_FALSE(none.contains("open_work"));
}

TEST_F(MaterialFixture, TheBasisAloneIsTheMaterialsBasis) {
  // A section of every kind: text only (a proposed priority), refs, and a
  // removal explanation, which asks for the local model and adds no ref.
  MaterialSeams seams;
  // Grants each proactive-use query, so that no row below is held back on that ground.
  seams.proactive_refs_allowed = [](store::Db&, const std::vector<std::string>&) { return true; };
  set_material_seams(seams);
  // Confirmed and with a recorded next action, which makes `goal:1` a candidate as well as a
  // confirmed goal; both are checked at the end. The second goal is unconfirmed and shows in the
  // text with its confidence but without a ref.
  con.exec("INSERT INTO goals(id, title, domain, priority, status, next_action, user_confirmed, confidence) "
           "VALUES (1, 'Launch', 'work', 'high', 'active', 'Draft the intro', 1, 1.0)");
  con.exec("INSERT INTO goals(id, title, domain, status, confidence, evidence, theme_links, user_confirmed) "
           "VALUES (2, 'Tidy the accounts', 'money', 'active', 0.7, '[\"ledger:4\"]', '[\"priority:money\"]', 0)");
  con.exec("INSERT INTO agenda_observations(agenda_id, observed_at, source, activity, confidence, raw_state) "
           "VALUES (?, '2026-03-10T08:30:00Z', 'direct', 'email', 1.0, '{}')",
           {agenda});
  const auto walk = insert_block(con, agenda, block_of("2026-03-10T10:00:00Z", "2026-03-10T10:30:00Z", "Walk",
                                                        "suggestion", "flexible", 30, "r", "c"));
  con.commit();
  // The removal token is computed from the stored row, so the block is inserted and committed
  // first, then read back, and only then removed. The explanation in turn needs the id that the
  // removal returns.
  const auto row = store::row_json(*con.query_one("SELECT * FROM agenda_blocks WHERE id = ?", {walk}));
  const auto removal = plan_removals::remove(con, clock, walk, plan_removals::token(row));
  plan_removals::explain(con, clock, removal["removal_id"].get<std::int64_t>(), "Raining today");
  // These two assertions guard the comparison that follows: if the sections were not in the text,
  // the two bases could agree merely because there was little to compare.
  ASSERT_NE(material().text.find("- Tidy the accounts (confidence 0.70)"), std::string::npos) << material().text;
  ASSERT_NE(material().text.find("Raining today"), std::string::npos);
  for (const char* horizon : {"remaining", "future"}) {
    SCOPED_TRACE(horizon);
    // Takes the full material's basis as the expected value and strips the two keys that
    // `inspect_basis` leaves out. Comparing the dumps makes key order count.
    ordered_json want = material(horizon).basis;
    want.erase("open_work");
    want.erase("guess_cue_rank");
    EXPECT_EQ(inspect_basis(con, clock, agenda, horizon).dump(), want.dump());
    // The "future" round is the telling one: on an empty day that horizon reads false, so here the
    // value comes from the rows added above.
    EXPECT_EQ(want["requires_local"], true);
    EXPECT_TRUE(has(want["confirmed_goal_refs"], "goal:1"));
    EXPECT_TRUE(has(want["candidate_refs"], "goal:1"));
  }
}

TEST_F(MaterialFixture, CapacityEstimatesByFreshnessAndConfidence) {
  struct Case {
    const char* name;
    // With the clock at 09:00 on 10 March, an update at 08:00 the day before is 25 hours old and
    // stale, while one at 08:00 the same day is an hour old. Confidence 0.3 is listed only when
    // the owner confirmed it.
    std::vector<std::tuple<std::string, double, int, std::string>> rows;   // key, confidence, confirmed, updated
    std::string status;
    std::vector<std::string> refs;
  } cases[] = {
      {"25-hour strain is stale", {{"strain", 0.9, 0, "2026-03-09T08:00:00Z"}}, "stale", {}},
      {"confirmed low confidence is listed", {{"strain", 0.3, 1, "2026-03-10T08:00:00Z"}}, "current", {"state_estimate:strain"}},
      {"unconfirmed low confidence is skipped, not stale", {{"drift", 0.3, 0, "2026-03-10T08:00:00Z"}}, "unknown", {}},
      {"unreadable time is stale", {{"drift", 0.9, 0, "yesterday"}}, "stale", {}},
      {"interruptibility and unknown keys are skipped", {{"interruptibility", 0.9, 1, "2026-03-10T08:59:00Z"}, {"mood", 0.9, 1, "2026-03-10T08:00:00Z"}}, "unknown", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's estimate through its graph node. `strain` and `drift` each occur
    // in two cases, so a leftover row could decide the next case's status.
    con.exec("DELETE FROM graph_nodes WHERE type = 'state'");
    for (const auto& [key, conf, confirmed, updated] : c.rows)
      con.exec("INSERT INTO state_estimates(state_key, value, confidence, evidence_refs, user_confirmed, updated_at) "
               "VALUES (?, 'high', ?, '[\"observation:1\"]', ?, ?)",
               {key, conf, static_cast<std::int64_t>(confirmed), updated});
    con.commit();
    auto [lines, refs, status] = _fresh_capacity(con, clock);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(refs, c.refs);
    // `lines` may be indexed only when something was listed. Just one case is current, which is
    // why its line can be written out here; a second current case would need its own expected
    // line.
    if (status == "current") {
      EXPECT_EQ(lines[0], "- state_estimate:strain: strain=high, confidence=0.30, observed=2026-03-10T08:00:00Z; "
                          "evidence observation:1");
    }
    if (status == "stale") { EXPECT_NE(material().text.find("Capacity evidence: STALE"), std::string::npos); }
  }
}

TEST_F(MaterialFixture, GoalsAndTheirProjectContext) {
  // Garden has an empty next action and no purpose. Its line therefore falls back to the title,
  // ends without a purpose, and the goal is not a candidate until a claim is added below.
  con.exec("INSERT INTO goals(id, title, domain, priority, status, next_action, purpose, user_confirmed, confidence) "
           "VALUES (1, 'Launch', 'work', 'high', 'active', 'Draft the intro', 'ship it', 1, 1.0), "
           "(2, 'Garden', 'home', 'medium', 'active', '', NULL, 1, 1.0)");
  con.commit();
  auto m = material("future");
  EXPECT_NE(m.text.find("Owner-confirmed goals — recorded next actions are ASSIGNABLE OPTIONS; others are CONTEXT ONLY:\n"
                        "- goal:1 [high, domain=work]: Draft the intro (recorded next action for Launch) — ship it\n"
                        "- goal:2 [medium, domain=home]: Garden (context only by itself; next action unknown)"),
            std::string::npos)
      << m.text;
  // Equality on the whole array also proves that `goal:2` is absent, which a search for `goal:1`
  // would not.
  EXPECT_EQ(m.basis["candidate_refs"], ordered_json::array({"goal:1"}));

  // One current claim about the owner backed by a reasoning row pairs with the empty-action goal.
  auto owner = *con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'person' AND node_key = 'owner'");
  // Confidence 0.8 clears the 0.75 minimum for goal context claims. The evidence
  // `intake_reasoning:5` is what comes back in the packet as the ref `reasoning:5`.
  con.exec("INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, status, "
           "created_at, updated_at) VALUES ('claim', 'claim:soil', 'The soil test is due', '{}', 0.8, "
           "'[\"intake_reasoning:5\"]', 0, 'active', 'x', 'x')");
  // Has to be read before the edge insert below, which sets a new last row id.
  const auto claim = con.last_insert_rowid();
  // The edge runs from the claim to the owner's node and is what makes the claim one about the
  // owner.
  con.exec("INSERT INTO graph_edges(src_id, dst_id, type, confidence, evidence, created_at, updated_at) "
           "VALUES (?, ?, 'about', 0.8, '[\"intake_reasoning:5\"]', 'x', 'x')",
           {claim, owner});
  con.commit();
  m = material("future");
  EXPECT_NE(m.text.find("Owner-confirmed goals — recorded next actions are individual ASSIGNABLE OPTIONS."),
            std::string::npos);
  EXPECT_NE(m.text.find("- reasoning:5: The soil test is due"), std::string::npos) << m.text;
  // `goal:2` has changed from context to candidate although its own row is untouched; the claim
  // supplies the work it lacked. The claim's ref follows the goals.
  EXPECT_EQ(m.basis["candidate_refs"], ordered_json::array({"goal:1", "goal:2", "reasoning:5"}));
  EXPECT_EQ(m.basis["goal_context_refs"], ordered_json::array({"reasoning:5"}));
  EXPECT_EQ(m.basis["requires_local"], true);
}

TEST_F(MaterialFixture, HeldCommitmentsTheirCapAndTriageVerdicts) {
  owed(1, "Send Ana the slides");
  auto basis = material().basis;
  // Held ids are bare numbers, while the candidate refs and the deadline keys carry the
  // `obligations:` prefix. The deadline is the row's `tau` unchanged.
  EXPECT_EQ(basis["held_obligation_ids"], ordered_json::array({1}));
  EXPECT_TRUE(has(basis["candidate_refs"], "obligations:1"));
  EXPECT_EQ(basis["candidate_deadlines"]["obligations:1"], "2026-03-13T12:00:00Z");

  // Replaces any earlier verdict and rebuilds the packet. The hash ties a verdict to the
  // obligation's wording, so it has to be computed from exactly the text that `owed` stored above.
  auto verdict = [&](const std::string& model) {
    con.exec("DELETE FROM commitment_triage");
    con.exec("INSERT INTO commitment_triage(obligation_id, text_hash, judged_at, model, verdict, why) "
             "VALUES (1, ?, 'x', ?, 'statement', 'a report')",
             {commitment_triage::text_hash("Send Ana the slides"), model});
    con.commit();
    return material();
  };
  // The two calls differ only in the model string, so that alone decides whether a verdict counts:
  // under `triage-1` the obligation remains a candidate, under `triage-2` it does not.
  EXPECT_TRUE(has(verdict("fake-local triage-1").basis["candidate_refs"], "obligations:1"));
  auto m = verdict("fake-local triage-2");
  EXPECT_FALSE(has(m.basis["candidate_refs"], "obligations:1"));
  // A statement verdict takes away assignability, not the holding: the id stays listed and the
  // line gives the verdict's reason.
  EXPECT_EQ(m.basis["held_obligation_ids"], ordered_json::array({1}));
  EXPECT_NE(m.text.find("- obligations:1: Send Ana the slides — you owe Ana (by 2026-03-13T12:00:00Z) — held as a "
                        "statement, not a commitment: a report"),
            std::string::npos)
      << m.text;

  // Twenty-one owed: the last goes to CONTEXT ONLY, not dropped.
  con.exec("DELETE FROM commitment_triage");
  // Adds twenty rows to obligation 1, one more than the cap of 20. The verdict is deleted first
  // because it would keep obligation 1 from being assignable, leaving exactly twenty and the cap
  // untested.
  for (int i = 2; i <= 21; ++i) owed(i, "Task " + std::to_string(i));
  m = material();
  int assignable = 0;
  // `rfind` with position 0 can match only at the start, so this counts the refs that begin with
  // the prefix, each adding one.
  for (const auto& r : m.basis["candidate_refs"]) assignable += r.get<std::string>().rfind("obligations:", 0) == 0;
  EXPECT_EQ(assignable, MAX_HELD_COMMITMENTS);
  const auto context = m.text.find("CONTEXT ONLY — unaccepted requests");
  ASSERT_NE(context, std::string::npos);
  // Searches from the header onwards, so an obligation listed in an earlier section cannot satisfy
  // the check.
  EXPECT_NE(m.text.find("- obligations:", context), std::string::npos);
}

TEST_F(MaterialFixture, HeldLinesSayWhatTheRowIs) {
  // `line` and `owed` are the two halves of what `_held_line` returns. Several cases sit just past
  // a limit: 0.7 is under the 0.75 minimum, the past deadline lies 21 hours before the clock, and
  // the stale undated row was last updated nine days earlier, whereas an undated row updated 25
  // hours ago still counts.
  struct Case {
    const char* name;
    std::string state, debtor, creditor, tau, updated;
    double confidence;
    int confirmed;
    std::string line;
    bool owed;
  } cases[] = {
      {"closed", "fulfilled", "owner", "Ana", "", "2026-03-09T08:00:00Z", 0.9, 0, "No longer outstanding", false},
      {"request", "requested", "owner", "Ana", "", "2026-03-09T08:00:00Z", 0.9, 0,
       "Unaccepted request — no owner commitment established", false},
      {"inferred 0.7", "promised", "owner", "Ana", "", "2026-03-09T08:00:00Z", 0.7, 0,
       "Unverified inferred commitment — insufficient evidence for assigning work", false},
      {"past due", "promised", "owner", "Ana", "2026-03-09T12:00:00Z", "2026-03-09T08:00:00Z", 0.9, 0,
       "Do it — unresolved past-due commitment (deadline 2026-03-09T12:00:00Z); it may support an enquiry or "
       "preparation only with separate current evidence, not exact stale scheduling",
       false},
      {"stale undated", "promised", "owner", "Ana", "", "2026-03-01T08:00:00Z", 0.9, 0,
       "Do it — Undated commitment needs current evidence before allocating time; last evidence update "
       "2026-03-01T08:00:00Z",
       false},
      {"to nobody", "promised", "owner", "ME", "", "2026-03-09T08:00:00Z", 0.9, 0,
       "Do it — your recorded commitment; no other recipient is identified", true},
      {"owed to someone", "promised", "owner", "Ana", "", "2026-03-09T08:00:00Z", 0.9, 1, "Do it — you owe Ana", true},
      {"owed to the owner", "promised", "Ben", "owner", "", "2026-03-09T08:00:00Z", 0.9, 0, "Do it — Ben owes you",
       false},
  };
  // Incremented before use, so the first case gets 101 and the seventh, "owed to someone", gets
  // 107. The admission check after the loop relies on that number; reordering the cases means
  // changing it.
  std::int64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    // An empty `tau` in the table is bound as NULL, which makes the row undated.
    con.exec("INSERT INTO obligations(id, debtor, creditor, what, state, confidence, evidence, user_confirmed, tau, "
             "created_at, updated_at) VALUES (?, ?, ?, 'Do it', ?, ?, '[]', ?, ?, ?, ?)",
             {id, c.debtor, c.creditor, c.state, c.confidence, static_cast<std::int64_t>(c.confirmed),
              c.tau.empty() ? store::Param(nullptr) : store::Param(c.tau), c.updated, c.updated});
    con.commit();
    // Only the node id is filled in, so the wording and the verdict have to come from the
    // database, not from the passed fact.
    graph::utility::GraphFact f;
    f.node_id = *con.scalar_int("SELECT id FROM graph_nodes WHERE node_key = ?", {"obligation:" + std::to_string(id)});
    auto [line, owes] = _held_line(con, f, clock);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(owes, c.owed);
  }
  // The gate agrees with `_held_line` on the same row, which was owed there. An id without a row
  // gets a reason in the result instead of an exception.
  auto admit = held_obligation_admission(con, clock, 107);
  EXPECT_EQ(admit["assignable"], true);
  EXPECT_EQ(admit["ref"], "obligations:107");
  EXPECT_EQ(held_obligation_admission(con, clock, 999)["reason"], "not a current graph obligation");
}

TEST_F(MaterialFixture, AnEvidenceFilterRemovesARefEverywhere) {
  MaterialSeams s;
  // Two rows that differ in trust: the owner's own is printed as "owner stated", the inferred one
  // is left out of the text.
  s.ranked_memory = [](store::Db&, const util::Clock&) {
    return std::vector<ordered_json>{{{"id", 7}, {"kind", "fact"}, {"key", "gym"}, {"value", "Tuesdays"}, {"trust", "owner"}},
                                     {{"id", 8}, {"kind", "fact"}, {"key", "guess"}, {"value", "x"}, {"trust", "inferred"}}};
  };
  set_material_seams(s);
  auto m = material("future");
  EXPECT_NE(m.text.find("Durable memory for placement and estimates; these are not commitments:\n"
                        "- memory:7: [fact; owner stated] gym: Tuesdays"),
            std::string::npos)
      << m.text;
  EXPECT_EQ(m.text.find("memory:8"), std::string::npos);
  EXPECT_TRUE(has(m.basis["evidence_categories"], "memory"));
  MaterialOptions o;
  // Refuses a single ref. As it was the section's only line, the header and the "memory" evidence
  // category have to go with it.
  o.evidence_allows = [](const std::string& ref) { return ref != "memory:7"; };
  m = material("future", o);
  EXPECT_EQ(m.text.find("memory:7"), std::string::npos);
  EXPECT_EQ(m.text.find("Durable memory"), std::string::npos);
  EXPECT_FALSE(has(m.basis["evidence_categories"], "memory"));
}

TEST_F(MaterialFixture, OpenMattersFromTheThreadIndexAndItsFailure) {
  MaterialSeams s;
  // The return type is spelled out because a body that only throws would deduce `void`, which does
  // not convert to the seam's function type.
  s.open_threads = [](store::Db&, const util::Clock&, const std::string&) -> std::vector<ordered_json> {
    throw std::runtime_error("index gone");
  };
  set_material_seams(s);
  // Capturing has to start before the packet is built. `GetCapturedStderr` also ends the capture,
  // so it can be called once.
  testing::internal::CaptureStderr();
  auto m = material("future");
  EXPECT_NE(testing::internal::GetCapturedStderr().find("quendo: open thread read failed: index gone"), std::string::npos);
  // A failing seam is logged and then treated as having no matters: the packet is still built and
  // `open_work` is an empty array, not null or absent.
  EXPECT_EQ(m.basis["open_work"], ordered_json::array());
  s.open_threads = [](store::Db&, const util::Clock&, const std::string&) {
    return std::vector<ordered_json>{
        {{"ref", "graph_node:4"}, {"node_id", 4}, {"group", "question"}, {"subject", "the lease"}, {"lead", "Ana asked"}},
        {{"ref", "graph_node:5"}, {"node_id", 5}, {"group", "unknown"}, {"subject", "x"}, {"lead", "y"}}};
  };
  // The seams are passed by value, so changing `s` alone leaves the throwing stub installed; it
  // has to be set again.
  set_material_seams(s);
  m = material("future");
  EXPECT_NE(m.text.find("ASSIGNABLE OPTIONS — open matters waiting on the owner:\n- graph_node:4: Answer: the lease — "
                        "Ana asked"),
            std::string::npos);
  // Two matters go in and one comes out: the group "question" yields the verb "Answer" and brief
  // effort, the group "unknown" yields no entry. The assertion stops the test before `[0]` could
  // reach into an empty array.
  ASSERT_EQ(m.basis["open_work"].size(), 1u);
  EXPECT_EQ(m.basis["open_work"][0]["effort"], "brief");
  EXPECT_EQ(m.basis["candidate_refs"], ordered_json::array({"graph_node:4"}));
}

TEST_F(MaterialFixture, OpenMattersOverObligationsSpeakInTheirWords) {
  // `deadline` is JSON so that a case can expect either a string or null.
  struct Case {
    const char* name;
    std::string group, tau, updated_at;
    std::string title, effort;
    ordered_json deadline;
  };
  // With the clock on 10 March, an undated row updated on 1 March turns from "Work on" with
  // standard effort into "Check" with brief effort, and so does one whose update time cannot be
  // read. A question keeps "Answer" even when stale.
  const std::vector<Case> cases = {
      {"dated", "tracking", "2026-03-12T17:00:00Z", "2026-03-09T08:00:00Z", "Work on: Send Ana the slides", "standard",
       "2026-03-12T17:00:00Z"},
      {"past due gives no deadline", "tracking", "2026-03-09T17:00:00Z", "2026-03-09T08:00:00Z",
       "Work on: Send Ana the slides", "standard", nullptr},
      {"undated and fresh", "tracking", "", "2026-03-09T08:00:00Z", "Work on: Send Ana the slides", "standard", nullptr},
      {"undated and stale", "tracking", "", "2026-03-01T08:00:00Z", "Check: Send Ana the slides", "brief", nullptr},
      {"undated without a readable update", "tracking", "", "soon", "Check: Send Ana the slides", "brief", nullptr},
      {"stale, but a question", "question", "", "2026-03-01T08:00:00Z", "Answer: Send Ana the slides", "brief", nullptr},
  };
  std::int64_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++id;
    // Here an undated case stores an empty string, not NULL as in the held-line test, so both
    // forms are covered. Rows of earlier cases stay in the table but do not count, since the seam
    // returns only the current node.
    con.exec("INSERT INTO obligations(id, debtor, creditor, what, state, confidence, evidence, user_confirmed, tau, "
             "created_at, updated_at) VALUES (?, 'owner', 'Ana', 'Send Ana the slides', 'promised', 0.9, '[]', 0, ?, "
             "?, ?)",
             {id, c.tau, c.updated_at, c.updated_at});
    con.commit();
    const auto node = con.scalar_int("SELECT id FROM graph_nodes WHERE node_key = ?", {"obligation:" + std::to_string(id)});
    ASSERT_TRUE(node);
    MaterialSeams s;
    // Captures `node` and `c` by reference, both of which end with the iteration, so the packet
    // has to be built before the next round. The subject differs from the obligation's text on
    // purpose: the expected title shows which one wins.
    s.open_threads = [&](store::Db&, const util::Clock&, const std::string&) {
      return std::vector<ordered_json>{{{"ref", "graph_node:" + std::to_string(*node)},
                                        {"node_id", *node},
                                        {"group", c.group},
                                        {"subject", "the thread's own title"},
                                        {"lead", "Ana is waiting"}}};
    };
    set_material_seams(s);
    const auto b = material("future").basis;
    ASSERT_EQ(b["open_work"].size(), 1u);
    const auto& w = b["open_work"][0];
    EXPECT_EQ(w["title"], c.title);
    EXPECT_EQ(w["effort"], c.effort);
    EXPECT_EQ(w["deadline"], c.deadline);
    const std::string ref = "graph_node:" + std::to_string(*node);
    // A null deadline in `open_work` means no key at all in `candidate_deadlines`, not a key with
    // a null value.
    EXPECT_EQ(b["candidate_deadlines"].contains(ref), c.deadline.is_string());
  }
}

// Dated context is every entry meeting the agenda's local day, however
// long ago it began; the day's bounds are exclusive at its end.
TEST_F(MaterialFixture, DatedContextFindsEveryEntryMeetingTheDay) {
  MaterialSeams s;
  s.proactive_refs_allowed = [](store::Db&, const std::vector<std::string>&) { return true; };
  set_material_seams(s);
  // Writes the event and the role judgement that belongs to it. The start time in
  // `source_record_id` gives each weekly repeat a record of its own, and the ref is taken before
  // the second insert changes the last row id.
  auto entry = [&](const std::string& summary, const std::string& ts, const std::string& end) {
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
             {ts, end, ordered_json{{"source_record_id", summary + ":" + ts}, {"summary", summary}, {"calendar", "Home"}}.dump()});
    const std::string ref = "event:" + std::to_string(con.last_insert_rowid());
    con.exec("INSERT INTO agenda_event_roles(event_ref, role, subject, confidence, judged_at) VALUES (?, 'notice', "
             "'owner', 0.9, 't')",
             {ref});
    con.commit();
    return ref;
  };
  // The day is 2026-03-10 in Berlin: [03-09T23:00Z, 03-10T23:00Z).
  const auto trip = entry("Trip", "2026-02-17T08:00:00Z", "2026-03-12T18:00:00Z");
  // Fifty-two earlier swims, the latest on 3 March, none of which meets the day. They surround the
  // long trip with rows that must not appear.
  for (int week = 52; week >= 1; --week) {
    const auto t = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10} - std::chrono::weeks{week} + std::chrono::hours{7};
    entry("Swim", util::iso_utc(t), util::iso_utc(t + std::chrono::hours{1}));
  }
  const auto swim = entry("Swim", "2026-03-10T07:00:00Z", "2026-03-10T08:00:00Z");
  // Late ends at the very instant the day starts and Next starts at the instant it ends, so both
  // stay out. Overnight runs thirty minutes past the start and is in.
  entry("Late", "2026-03-09T22:00:00Z", "2026-03-09T23:00:00Z");
  entry("Next", "2026-03-10T23:00:00Z", "2026-03-11T00:00:00Z");
  const auto overnight = entry("Overnight", "2026-03-09T22:30:00Z", "2026-03-09T23:30:00Z");
  // The zone has to come from this configuration, as the agenda row says UTC. A UTC day would take
  // in Next, which starts at 23:00Z on the 10th, and lose Overnight, which ends at 23:30Z on the
  // 9th.
  const ordered_json cfg = {{"timezone", "Europe/Berlin"}};
  std::vector<std::string> refs;
  for (const auto& [ref, line] : dated_context(con, &cfg, clock, agenda, {})) refs.push_back(ref);
  // The order is by start time, not by insertion: `swim` was written before `overnight`. It also
  // ended an hour before the clock and is still listed, so the whole day counts, not just what
  // remains.
  EXPECT_EQ(refs, (std::vector<std::string>{trip, overnight, swim}));
  const auto lines = dated_context(con, &cfg, clock, agenda, {});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].second, "- " + trip + ": Trip (about owner; role notice; context only)");
}

TEST(MaterialText, ShortNeverCutsAnAliasAndCitedLinesMatchWholeRefs) {
  // The twelfth character falls inside the alias, so the alias is dropped whole; half an alias
  // could no longer be matched to its contact.
  EXPECT_EQ(_short("Call  [[Contact12]] about it", 12), "Call…");
  EXPECT_EQ(_short("short", 10), "short");
  // Ten characters reach "one two, t". The broken word goes, then the comma left hanging, and the
  // ellipsis follows directly.
  EXPECT_EQ(_short("one two, three", 10), "one two…");
  const std::string text = "- goal:1 [high, domain=w]: A\n- goal:12: B\n- goal:1: C\n";
  // `goal:1` is also the beginning of `goal:12`, so a plain prefix test would return the second
  // line too. A ref may be followed by a bracketed note or by the colon.
  EXPECT_EQ(_cited_material_lines(text, "goal:1"),
            (std::vector<std::string>{"- goal:1 [high, domain=w]: A", "- goal:1: C"}));
  // No lines means no header either, so sections can be joined without checking for empty ones. A
  // section with lines ends in a blank line.
  EXPECT_EQ(_fmt({}, "H:"), "");
  EXPECT_EQ(_fmt({"- a: b"}, "H:"), "H:\n- a: b\n\n");
  // A time without a zone is refused, because it does not name one instant.
  EXPECT_FALSE(_dt("2026-03-10T09:00:00"));
  EXPECT_TRUE(_dt("2026-03-10T09:00:00Z"));
}

}  // namespace
}  // namespace kavio::agenda::day_planner
