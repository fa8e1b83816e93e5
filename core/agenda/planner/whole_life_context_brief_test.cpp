// The ordinary material brief on a migrated profile file against the fake
// model server process: eligibility, the admission rules, the reply's
// validation and the claim checks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/planner/day_planner_material.hpp"
#include "agenda/planner/whole_life_context.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "calendar/travel.hpp"
#include "intake/admission.hpp"
#include "llm/api_keys.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"

namespace kavio::agenda::whole_life_context {
namespace {

using nlohmann::ordered_json;
using testing::peers::FakeModelServer;

// The answer is dumped to a string because the scripted chat message carries its content as text,
// so material_brief has to parse that text itself, as it would with a real reply.
ordered_json brief_reply(const ordered_json& answer) {
  return {{"json",
           {{"model", "fake-local"},
            {"message", {{"role", "assistant"}, {"content", answer.dump()}}},
            {"done", true},
            {"prompt_eval_count", 30},
            {"eval_count", 7}}}};
}

// The defaults describe an item that passes the checks: confidence 0.9, no work type, ordinary
// sensitivity. A case that passes something else therefore fails for that one difference.
ordered_json fact(const std::string& id, const std::string& claim, double confidence = 0.9,
                  const std::string& work_type = "none") {
  return {{"id", id}, {"claim", claim}, {"work_type", work_type}, {"confidence", confidence}, {"sensitivity", "ordinary"}};
}

// One fake server serves the whole suite, while each test gets its own database, config and
// material. SetUp installs the process-wide hooks that the code under test calls and TearDown
// clears them.
struct BriefFixture : ::testing::Test {
  // Static because SetUpTestSuite creates it before any fixture object exists. Requests and
  // scripts would carry over between tests without the reset in SetUp.
  static FakeModelServer* engine;
  static void SetUpTestSuite() { engine = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  calendar::testing::TempDb db;
  store::Db& con = db.con;
  ordered_json cfg = {{"timezone", "UTC"}};
  // Fixed so that expiry is decided by the data alone: the insight valid until 19:00 on this day
  // is already expired at 20:00, the one valid until April is not.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T20:00:00Z")};
  std::string material;
  std::vector<std::string> valid;
  // These references decide which inputs are assignable. obligations:2 is left out on purpose, so
  // it is admitted as context but not as a candidate.
  ordered_json basis = {{"candidate_refs", {"obligations:1", "graph_node:50"}}};

  void SetUp() override {
    // Without this, calls() would include requests from earlier tests, and the counts of 0 and 1
    // expected below would depend on test order.
    engine->reset();
    // Reports that no key is stored, so the result does not depend on the keychain of the machine
    // running the tests.
    llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
    // Set here and not in the member initializer because the address comes from the running fake
    // server.
    cfg["local_model"] = {{"provider", "ollama"}, {"name", "fake-local"}, {"base_url", engine->base_url()}};
    // Both values are needed for a brief. The first test breaks one of them at a time and gets an
    // empty result.
    cfg["inference"] = {{"mode", "cloud_trial"}, {"private_text_consent", true}};
    cfg["caretaker"] = {{"enabled", false}};
    day_planner::MaterialSeams ms;
    ms.proactive_refs_allowed = [](store::Db&, const std::vector<std::string>&) { return true; };
    day_planner::set_material_seams(std::move(ms));
    BriefSeams bs;
    bs.graph_node_allowed = [](store::Db&, std::int64_t, const util::Clock&) { return true; };
    bs.message_refs = [](store::Db&, const std::vector<std::string>&) { return std::vector<std::string>(); };
    bs.messages = [](store::Db&, const std::vector<std::string>&, int) { return std::vector<ordered_json>(); };
    // Both entries contain the word timber, which is also in the material. The later check that
    // the rest entry is not offered therefore does not pass merely for want of a shared word.
    bs.work_catalogue = [] {
      return std::vector<ordered_json>{
          {{"id", "craft.supply_check"}, {"work", "Check workshop supplies"}, {"prepared_output", "supply list"},
           {"associated_operations", {"order", "timber"}}},
          {{"id", "health_and_everyday_wellbeing.rest"}, {"work", "Rest and timber recovery"},
           {"prepared_output", "rest plan"}, {"associated_operations", ordered_json::array()}}};
    };
    // The size test comes first so that facts[0] is not read from an empty list.
    bs.brief_ok = [](const ordered_json& b, const std::vector<std::string>&) {
      return b["facts"].size() == 1 && !b["facts"][0]["claim"].get<std::string>().empty();
    };
    // Answers that nothing is copied, so the copied-words cases below are decided by the
    // comparison in the brief code and not by this hook.
    bs.copied_source = [](store::Db&, const ordered_json&, const std::string&) { return false; };
    set_brief_seams(std::move(bs));
    // Three rows that differ only in their number. Two is the most admitted for one kind of
    // object, so the third is there to be turned away.
    for (int i = 1; i <= 3; ++i)
      con.exec("INSERT INTO obligations(id, debtor, creditor, what, state, confidence, evidence, user_confirmed, tau, "
               "created_at, updated_at) VALUES (?, 'owner', 'Yard', ?, 'promised', 0.9, '[]', 0, NULL, "
               "'2026-03-09T08:00:00Z', '2026-03-09T08:00:00Z')",
               {i, "Order the walnut timber boards number " + std::to_string(i)});
    con.commit();
    // Each material line has the form "- ref: text", and the same reference goes into valid, so
    // the text and the list of allowed references agree.
    for (int i = 1; i <= 3; ++i) {
      const std::string ref = "obligations:" + std::to_string(i);
      material += "- " + ref + ": Order the walnut timber boards number " + std::to_string(i) + "\n";
      valid.push_back(ref);
    }
  }
  // The hooks outlive the fixture. One test installs a lambda that refers to its own local
  // variable, so leaving it in place would let a later test call it after that variable is gone.
  void TearDown() override {
    set_brief_seams({});
    day_planner::set_material_seams({});
    llm::api_keys::set_keychain_lookup({});
  }
  // Scripts a single reply for the chat path, so call it again before each further run that should
  // reach the model.
  void answer(const ordered_json& items) {
    engine->script("/api/chat", ordered_json::array({brief_reply({{"items", items}})}));
  }
  std::size_t calls() { return engine->requests().size(); }
};
FakeModelServer* BriefFixture::engine = nullptr;

using MaterialBrief = BriefFixture;

TEST_F(MaterialBrief, WithoutRemoteModeAndConsentTheBriefIsEmptyAndNoModelIsCalled) {
  // Each case breaks one condition and leaves the other met. Consent must be a real boolean: the
  // text "true" does not count.
  const std::vector<std::pair<const char*, ordered_json>> cases = {
      {"no consent", {{"mode", "cloud_trial"}, {"private_text_consent", false}}},
      {"consent as text", {{"mode", "cloud_trial"}, {"private_text_consent", "true"}}},
      {"local mode", {{"mode", "hybrid"}, {"private_text_consent", true}}},
  };
  for (const auto& [name, inference] : cases) {
    SCOPED_TRACE(name);
    cfg["inference"] = inference;
    const auto b = material_brief(con, cfg, clock, material, valid, basis);
    EXPECT_FALSE(b.valid);
    EXPECT_TRUE(b.items.empty());
    EXPECT_TRUE(b.snapshot.empty());
    // An empty brief does not count as current even though the database has not changed since it
    // was made.
    EXPECT_FALSE(b.current(con, cfg, clock));
  }
  EXPECT_EQ(calls(), 0u);
}

TEST_F(MaterialBrief, AdmissionTable) {
  // Goal 1 is confirmed by the user and has a next action. Goal 2 is unconfirmed, which keeps it
  // out although it is active.
  con.exec("INSERT INTO goals(id, title, domain, status, next_action, user_confirmed) VALUES (1, 'Bench', 'craft', "
           "'active', 'Sand the bench top', 1), (2, 'Shed', 'home', 'active', '', 0)");
  con.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, created_at, updated_at) VALUES "
           "(50, 'thread', 'thread:50', 'x', '{\"domain\": \"craft\"}', '[]', 'active', '2026-03-01T00:00:00Z', "
           "'2026-03-01T00:00:00Z'), (51, 'thread', 'thread:51', 'y', '{}', '[]', 'active', '2026-03-01T00:00:00Z', "
           "'2026-03-01T00:00:00Z'), (52, 'thread', 'thread:52', 'z', '{}', '[]', 'active', '2026-03-01T00:00:00Z', "
           "'2026-03-01T00:00:00Z')");
  con.commit();
  // The words before the colon in the title select the operation: "Work on" becomes advance, while
  // "Celebrate" maps to nothing and the matter is dropped.
  basis["open_work"] = {{{"ref", "graph_node:50"}, {"node_id", 50}, {"title", "Work on: the bench joints"}},
                        {{"ref", "graph_node:51"}, {"node_id", 51}, {"title", "Review: the shed quote"}},
                        {{"ref", "graph_node:52"}, {"node_id", 52}, {"title", "Celebrate: the launch"}}};
  // Node 52 is made a candidate so that its verb is what excludes it. Node 51 stays outside the
  // candidates and is excluded for that.
  basis["candidate_refs"].push_back("graph_node:52");
  const std::string extra =
      "- goal:1\n- goal:2: the shed\n- graph_node:50: bench\n- graph_node:51: shed quote\n- graph_node:52: launch\n"
      "- obligations:9: gone\n- unknown:1: nothing\n- obligations:1: again\n";
  // The additional references are declared valid so that each rejection comes from its own
  // admission rule and not from a missing entry in this list. obligations:1 is already there, and
  // its second line tests the duplicate rule.
  for (const char* r : {"goal:1", "goal:2", "graph_node:50", "graph_node:51", "graph_node:52", "obligations:9", "unknown:1"})
    valid.push_back(r);
  // Calls the input step directly, so admission is checked without a model reply.
  const auto inputs = _material_inputs(con, cfg, clock, material + extra, valid, basis);
  std::vector<std::string> refs;
  for (const auto& in : inputs) refs.push_back(in.ref);
  // The third obligation is over the per-object bound; an unconfirmed goal, a
  // non-candidate open matter, a verb outside the four and unknown rows are
  // not admitted; a reference is admitted once.
  EXPECT_EQ(refs, (std::vector<std::string>{"obligations:1", "obligations:2", "goal:1", "graph_node:50"}));
  // Stops the test here on a wrong count, since the lines below index up to inputs[3].
  ASSERT_EQ(inputs.size(), 4u);
  EXPECT_TRUE(inputs[0].assignable);
  EXPECT_FALSE(inputs[1].assignable);   // not a candidate
  // The label is the goal's stored next action, not its title. The material line for goal:1 has no
  // text at all, so it cannot come from there.
  EXPECT_EQ(inputs[2].label, "Sand the bench top");
  EXPECT_EQ(inputs[2].fields, (ordered_json{{"operation", "advance"}, {"object", "owner_project"},
                                           {"purpose", "owner_goal"}, {"domain", "craft"}}));
  EXPECT_EQ(inputs[3].fields["operation"], "advance");
  EXPECT_EQ(inputs[3].fields["object"], "open_matter");
  // A private row is not admitted.
  con.exec("UPDATE graph_nodes SET props = '{\"private\": true}' WHERE id = 50");
  con.commit();
  // Four inputs less node 50 leaves the two obligations and goal 1. The material still names the
  // node, so the database row is read again on each call.
  EXPECT_EQ(_material_inputs(con, cfg, clock, material + extra, valid, basis).size(), 3u);
}

TEST_F(MaterialBrief, VettedFlightsAndBrowserInsightsAreAdmitted) {
  // A booking mail the intake processed becomes a vetted flight; a plain calendar row is no journey.
  con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body, processed, is_bulk, bulk_reason) "
           "VALUES ('mail', 'm1', 'no-reply@airline.example', '2026-03-10T08:00:00Z', ?, 1, 0, '')",
           {std::string("Your flight to Berlin\nBooking reference: KV7QX2\n"
                        "Depart: London Heathrow (LHR) on Friday, 13 March at 10:00\n"
                        "Arrive: Berlin Brandenburg (BER) on Friday, 13 March at 13:40\n")});
  con.commit();
  // The flight event looked up next exists only if this sync creates it, so a failure ends the
  // test here.
  ASSERT_EQ(calendar::travel::sync_bookings(con, cfg, clock, intake::admission::booking_mail_admitted), 1);
  const auto flight = con.scalar_int("SELECT id FROM events WHERE type = 'flight'").value_or(0);
  con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES ('2026-03-12T10:00:00Z', "
           "'2026-03-12T11:00:00Z', 'calendar', 'appointment', '{\"summary\": \"Dentist\"}')");
  // Read before any other insert, because the next one would replace the connection's last row id.
  const auto plain = con.last_insert_rowid();
  // Creates visits 1 to 3. The cases cite 1 and 2 as real evidence and 9 as a visit that does not
  // exist.
  for (int i = 1; i <= 3; ++i)
    con.exec("INSERT INTO browser_visits(id, ts, browser, url, title, ingested_at) VALUES (?, ?, 'chromium', ?, 't', "
             "'2026-03-09T00:00:00Z')",
             {i, "2026-03-0" + std::to_string(i) + "T10:00:00Z", "https://example.org/" + std::to_string(i)});
  con.exec("INSERT OR REPLACE INTO source_permissions(source, collect, derive, proactive) VALUES ('browser', 1, 1, 1)");
  con.commit();
  bool permitted = true;
  {
    // Installing a new set replaces the one from SetUp as a whole, so the hooks still wanted are
    // given again and source_permitted is added.
    BriefSeams bs;
    bs.graph_node_allowed = [](store::Db&, std::int64_t, const util::Clock&) { return true; };
    bs.message_refs = [](store::Db&, const std::vector<std::string>&) { return std::vector<std::string>(); };
    bs.messages = [](store::Db&, const std::vector<std::string>&, int) { return std::vector<ordered_json>(); };
    // Captures permitted by reference, so each case can switch the answer without installing the
    // hooks again.
    bs.source_permitted = [&](store::Db&, const std::string& source) { return permitted && source == "browser"; };
    set_brief_seams(std::move(bs));
  }
  const std::string flight_ref = "event:" + std::to_string(flight), plain_ref = "event:" + std::to_string(plain);
  // Builds a material of one line and makes its reference the sole valid one, so the result says
  // whether that single row is admitted. It overwrites the fixture's valid list.
  auto admitted = [&](const std::string& ref, const std::string& line) {
    valid = {ref};
    const auto inputs = _material_inputs(con, cfg, clock, "- " + ref + ": " + line + "\n", valid, basis);
    return inputs.empty() ? std::optional<MaterialInput>() : std::optional<MaterialInput>(inputs[0]);
  };
  const auto journey = admitted(flight_ref, "prepare the trip");
  ASSERT_TRUE(journey);
  // The label is built from the booked airports, not from the text "prepare the trip" in the
  // material line.
  EXPECT_EQ(journey->label, "Flight LHR → BER");
  EXPECT_EQ(journey->fields, (ordered_json{{"operation", "prepare"}, {"object", "verified_journey"},
                                           {"purpose", "travel_preparation"}, {"domain", "travel"}}));
  EXPECT_FALSE(admitted(plain_ref, "dentist"));

  // The defaults describe an insight that is admitted: active, unexpired, permitted and backed by
  // two different visits. The other cases each change one of these.
  struct Case {
    const char* name;
    std::string status = "active", valid_until = "2026-04-01T00:00:00Z", evidence = R"(["browser_visits:1", "browser_visits:2"])";
    // Values for collect, derive and proactive in that order, placed straight into the INSERT.
    // Null means that no permission row is written.
    const char* grant = "1, 1, 1";
    bool permitted = true;
    bool admitted = true;
  };
  // Evidence has to be a list naming two different visits that exist. Visit 1 cited twice counts
  // once, so it fails just as 1 with the absent 9 does.
  const Case cases[] = {
      {"two visits"},
      {"one visit twice", "active", "2026-04-01T00:00:00Z", R"(["browser_visits:1", "browser_visits:1"])", "1, 1, 1",
       true, false},
      {"a visit that is gone", "active", "2026-04-01T00:00:00Z", R"(["browser_visits:1", "browser_visits:9"])",
       "1, 1, 1", true, false},
      {"another kind of evidence", "active", "2026-04-01T00:00:00Z", R"(["browser_visits:1", "messages:2"])",
       "1, 1, 1", true, false},
      {"not a list", "active", "2026-04-01T00:00:00Z", R"({"a": 1})", "1, 1, 1", true, false},
      {"expired", "active", "2026-03-10T19:00:00Z", R"(["browser_visits:1", "browser_visits:2"])", "1, 1, 1", true,
       false},
      {"unreadable validity", "active", "soon", R"(["browser_visits:1", "browser_visits:2"])", "1, 1, 1", true, false},
      {"dismissed", "dismissed", "2026-04-01T00:00:00Z", R"(["browser_visits:1", "browser_visits:2"])", "1, 1, 1",
       true, false},
      {"proactive off", "active", "2026-04-01T00:00:00Z", R"(["browser_visits:1", "browser_visits:2"])", "1, 1, 0",
       true, false},
      {"no permission row", "active", "2026-04-01T00:00:00Z", R"(["browser_visits:1", "browser_visits:2"])", nullptr,
       true, false},
      {"the source may not be read", "active", "2026-04-01T00:00:00Z", R"(["browser_visits:1", "browser_visits:2"])",
       "1, 1, 1", false, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's grant; otherwise the case without a row would still find one.
    con.exec("DELETE FROM source_permissions WHERE source = 'browser'");
    if (c.grant)
      con.exec(std::string("INSERT INTO source_permissions(source, collect, derive, proactive) VALUES ('browser', ") +
               c.grant + ")");
    // The counter gives each insight its own key (k1, k2 and so on), so rows of earlier cases can
    // stay in the table.
    con.exec("INSERT INTO browser_insights(insight_key, kind, label, evidence, valid_until, status, created_at, "
             "updated_at) VALUES (?, 'interest', 'woodworking', ?, ?, ?, '2026-03-09T00:00:00Z', '2026-03-09T00:00:00Z')",
             {"k" + std::to_string(++n), c.evidence, c.valid_until, c.status});
    const auto id = con.last_insert_rowid();
    con.commit();
    permitted = c.permitted;
    // The line text starts with a space and a colon and ends with a space. The expected label
    // shows that these are stripped, and that it comes from the material line and not from the
    // stored label woodworking.
    const auto in = admitted("browser_insights:" + std::to_string(id), " : hand-cut dovetails ");
    ASSERT_EQ(in.has_value(), c.admitted);
    if (in) {
      EXPECT_EQ(in->label, "hand-cut dovetails");
      EXPECT_EQ(in->fields, (ordered_json{{"operation", "consider"}, {"object", "research_interest"},
                                          {"purpose", "research_context"}}));
      // The insight's reference is not among candidate_refs, so it can inform the brief but not be
      // assigned.
      EXPECT_FALSE(in->assignable);
    }
  }
}

TEST_F(MaterialBrief, ReplyAndClaimChecks) {
  struct Case {
    const char* name;
    ordered_json items;
    std::vector<std::string> kept;   // ids with an item
    // False where the item survives with its work type but loses its claim, as happens with copied
    // words.
    bool fact_on_first = true;
  };
  // life_01 and life_02 stand for the first two admitted inputs, obligations:1 and obligations:2.
  // The copied claim is the obligation's own wording in lower case without its number, so the
  // comparison tolerates both differences.
  const std::vector<Case> cases = {
      {"ordinary facts kept",
       {fact("life_01", "Place the timber order with the supplier"), fact("life_02", "Confirm the second board order")},
       {"life_01", "life_02"}},
      {"a duplicate id drops both",
       {fact("life_01", "Place the timber order with the supplier"), fact("life_01", "Confirm the board order today")},
       {}},
      {"a clock time is private markup", {fact("life_01", "Call the supplier at 10:30 about boards")}, {}},
      {"a long number is private markup", {fact("life_01", "Quote reference 123456 for the boards")}, {}},
      {"a link is private markup", {fact("life_01", "Look up boards on www.example.org today")}, {}},
      {"low confidence", {fact("life_01", "Place the timber order with the supplier", 0.5)}, {}},
      {"boolean confidence",
       {{{"id", "life_01"}, {"claim", "Place the timber order now"}, {"work_type", "none"}, {"confidence", true},
         {"sensitivity", "ordinary"}}},
       {}},
      {"withheld", {{{"id", "life_01"}, {"sensitivity", "financial_account"}}}, {}},
      {"other sensitivity with a claim",
       {{{"id", "life_01"}, {"claim", "Place the timber order now"}, {"work_type", "none"}, {"confidence", 0.9},
         {"sensitivity", "secret"}}},
       {}},
      {"a kind not offered", {fact("life_01", "Place the timber order with the supplier", 0.9, "rest")}, {}},
      {"too short", {fact("life_01", "Order")}, {}},
      {"copied words without a work type", {fact("life_01", "order the walnut timber boards")}, {}},
      {"copied words with a work type keep the type only",
       {fact("life_01", "order the walnut timber boards", 0.9, "supply_check")},
       {"life_01"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.items);
    const auto b = material_brief(con, cfg, clock, material, valid, basis);
    // A brief whose items were all rejected is still valid: the run succeeded and simply yielded
    // nothing to keep.
    EXPECT_TRUE(b.valid);
    std::vector<std::string> ids;
    for (const auto& it : b.items) ids.push_back(it["id"]);
    EXPECT_EQ(ids, c.kept);
    // Guards items[0] and the life_01 lookup, which have nothing to read when every item was
    // dropped.
    if (!b.items.empty()) {
      EXPECT_EQ(b.items[0].contains("ordinary_fact"), c.fact_on_first);
      EXPECT_EQ(b.items[0]["choice"], "confirmed");
      EXPECT_EQ(b.refs.at("life_01"), "obligations:1");
      // Holds for the case that keeps both items too: life_02 maps to obligations:2, which is not
      // a candidate.
      EXPECT_EQ(b.candidate_refs, std::set<std::string>{"life_01"});
      EXPECT_TRUE(b.current(con, cfg, clock));
    }
  }
  // One request per case, so a rejected item does not lead to a second attempt.
  EXPECT_EQ(calls(), cases.size());
  // The packet stays on the local engine and offers the allowed work kinds only.
  const auto req = engine->requests().back();
  EXPECT_EQ(req.path, "/api/chat");
  EXPECT_NE(req.body.find("supply_check"), std::string::npos);
  EXPECT_EQ(req.body.find("health_and_everyday_wellbeing"), std::string::npos);
}

TEST_F(MaterialBrief, MaterialChangedDuringTheRunGivesTheEmptyBrief) {
  answer({fact("life_01", "Place the timber order with the supplier")});
  // Counts how often the run calls the callback, which gives the test a way to act in the middle
  // of material_brief.
  int checks = 0;
  const auto b = material_brief(con, cfg, clock, material, valid, basis, [&] {
    // The edit is tied to the third call. If the run polls a different number of times, the edit
    // lands at another point or not at all, and this number must follow.
    if (++checks == 3) {
      con.exec("UPDATE obligations SET state = 'done' WHERE id = 1");
      con.commit();
    }
    // Returning false lets the run go on; the single model request checked next shows that it was
    // not stopped early.
    return false;
  });
  EXPECT_EQ(calls(), 1u);
  // The reply itself was acceptable, so the brief is rejected because obligation 1 changed state
  // while it was being made.
  EXPECT_FALSE(b.valid);
  EXPECT_TRUE(b.items.empty());
  EXPECT_TRUE(b.refs.empty());
  // A later material change makes a current brief stale.
  con.exec("UPDATE obligations SET state = 'promised' WHERE id = 1");
  con.commit();
  // The first script held one reply and the first run used it, so the second run needs its own.
  answer({fact("life_01", "Place the timber order with the supplier")});
  const auto fresh = material_brief(con, cfg, clock, material, valid, basis);
  ASSERT_TRUE(fresh.valid);
  EXPECT_TRUE(fresh.current(con, cfg, clock));
  // Obligation 2 has no item in this brief, yet changing it makes the brief stale: currency covers
  // the admitted material and not just the items kept.
  con.exec("UPDATE obligations SET what = 'Order oak instead' WHERE id = 2");
  con.commit();
  EXPECT_FALSE(fresh.current(con, cfg, clock));
}

}  // namespace
}  // namespace kavio::agenda::whole_life_context
