// The planner pass on a migrated profile file: tomorrow's draft with its
// baseline strip, the evidence lane's writes and refusals, the guess lane,
// early ends and cancellation, and the local engine lane against the fake
// model server process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/baseline.hpp"
#include "agenda/planner/day_planner.hpp"
#include "agenda/planner/guess_lane.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/store.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "agenda/planner/whole_life_context.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "config/managed_cloud.hpp"
#include "llm/api_keys.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/testing.hpp"

namespace kavio::agenda::day_planner {
namespace {

using nlohmann::ordered_json;
using testing::peers::FakeModelServer;

// The parsed optional is dereferenced without a check, so pass only text that parses as an ISO UTC
// time.
util::Instant dp_at(const std::string& t) { return *util::parse_iso_utc(t); }

// Wraps a planned answer in the chat reply the fake engine sends on /api/chat. The answer is
// dumped to a string first, because a model's content arrives as text that itself holds JSON, not
// as a nested object.
ordered_json engine_reply(const ordered_json& answer) {
  return {{"json",
           {{"model", "fake-local"},
            {"message", {{"role", "assistant"}, {"content", answer.dump()}}},
            {"done", true},
            {"prompt_eval_count", 30},
            {"eval_count", 7}}}};
}

// Holds one draft agenda for 2026-03-11 and a clock fixed at 20:00 the evening before, so the
// agenda counts as a future day in the tests that use this clock. The timezone is UTC throughout,
// which lets tests write block times with a Z and compare them as plain text. The reference con is
// initialised from db, so db has to stay declared above it.
struct DayPlannerFixture : ::testing::Test {
  calendar::testing::TempDb db;
  store::Db& con = db.con;
  ordered_json cfg = {{"timezone", "UTC"}};
  util::FixedClock clock{dp_at("2026-03-10T20:00:00Z")};   // Tuesday evening
  std::int64_t agenda = 0;
  const std::string date = "2026-03-11";

  void SetUp() override {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'draft', "
             "'2026-03-10T08:00:00Z', '2026-03-10T08:00:00Z')",
             {date});
    // Read straight after the insert, since the next insert on this connection replaces the last
    // row id.
    agenda = con.last_insert_rowid();
    // One free block spans the whole day, midnight to midnight, to give the baseline something to
    // tile. If materialize then lays nothing, the fatal assertion makes gtest skip the test body,
    // so no test runs on an empty day.
    insert_block(con, agenda, block_of(date + "T00:00:00Z", "2026-03-12T00:00:00Z", FREE_TITLE, "free", "flexible", 20,
                                        FREE_REASON, FREE_CONSEQUENCE));
    con.commit();
    ASSERT_GT(baseline::materialize(con, cfg, clock, date), 0);
  }
  // The id is fixed at 1 so that scripted replies can cite "goal:1". Call it at most once in a
  // test, because a second call would insert the same id again. The row is marked confirmed, which
  // the first test sees again as intent_status "confirmed". The commit keeps the goal in place
  // when a pass rolls back its own work.
  void goal(const std::string& next_action = "Draft the intro") {
    con.exec("INSERT INTO goals(id, title, domain, priority, status, next_action, purpose, user_confirmed, confidence) "
             "VALUES (1, 'Launch', 'work', 'high', 'active', ?, 'ship it', 1, 1.0)",
             {next_action});
    con.commit();
  }
  // The offered slots as the pass numbers them: "<id> <kind> HH:MM-HH:MM".
  std::vector<Slot> offered() { return day_slots(con, agenda, std::nullopt, BRIEF_SLOT_MINUTES, &cfg); }
  Ask reply(const std::string& text, int* calls = nullptr) {
    return [text, calls](store::Db&, const std::string&, const std::string&, const ordered_json&, const std::string&) {
      if (calls) ++*calls;
      return text;
    };
  }
  // Answers the support check by listing the index of each packet it is given. With it in place no
  // proposal falls at verification, so a refusal in these tests comes from another rule.
  static Verify supported_all() {
    return [](const std::string&, const ordered_json& packets) {
      ordered_json ids = ordered_json::array();
      for (const auto& p : packets) ids.push_back(p["index"]);
      return ordered_json{{"supported", ids}};
    };
  }
  // Reads back the blocks of one kind in start order, and only those still 'planned', so a
  // suggestion that was retired no longer shows up. Nullable columns are turned into empty
  // strings, which lets tests compare them with text without handling null.
  std::vector<ordered_json> blocks(const std::string& kind) {
    std::vector<ordered_json> out;
    for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND kind = ? AND status = "
                                   "'planned' ORDER BY start_at",
                                   {agenda, kind}))
      out.push_back({{"id", r.get_int("id")}, {"start", r.get_text("start_at")}, {"end", r.get_text("end_at")},
                     {"title", r.get_text("title")}, {"priority", r.get_int("priority")},
                     {"consequence", r.get_text("consequence")}, {"layer", r.opt_text("layer").value_or("")},
                     {"evidence", r.opt_text("evidence_json").value_or("")},
                     {"source_ref", r.get_text("source_ref")}, {"atom_kind", r.opt_text("atom_kind").value_or("")}});
    return out;
  }
  // The id of the first offered slot whose available span is at least / below the minutes.
  int slot_id(std::function<bool(long long minutes, const Slot&)> pred) {
    const auto slots = offered();
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const auto end = *util::parse_iso_utc(slots[i].block["available_end_at"].get<std::string>());
      // Part minutes are dropped, so a span of 44 minutes 59 seconds is offered to the predicate
      // as 44.
      if (pred(std::chrono::floor<std::chrono::minutes>(end - slots[i].start).count(), slots[i]))
        return static_cast<int>(i) + 1;
    }
    // Slot ids start at 1, index 0 being slot 1, so 0 can stand for "no slot matched".
    return 0;
  }
};

using DayPlannerEvidence = DayPlannerFixture;

// Follows one proposal from reply to stored row. The reply names slot 2, which is slots[1] in the
// list read beforehand, and effort "standard" becomes 45 minutes from that slot's start. The row,
// the candidate outcome, the version record and the result's dictionary form are then checked
// against that one proposal.
TEST_F(DayPlannerEvidence, EvidenceSupportedProposalIsWrittenAndRecorded) {
  goal();
  // Taken before the pass runs, because writing a suggestion changes the blocks that a later call
  // to offered() would number.
  const auto slots = offered();
  ASSERT_GE(slots.size(), 2u);
  PlanOptions o;
  o.ask = reply(R"([{"slot": 2, "title": "Draft the intro", "why": "It moves your launch.", "effort": "standard", "refs": ["goal:1"]}])");
  o.verify = supported_all();
  const auto r = plan_day(con, cfg, clock, agenda, "future", o);
  EXPECT_EQ(r.effective_status(), "planned");
  ASSERT_FALSE(r.reason_codes.empty());
  EXPECT_EQ(r.reason_codes.front(), "saved");
  EXPECT_EQ(r.written, 1);
  EXPECT_EQ(r.candidate_outcomes, ordered_json::parse(R"([{"ref": "goal:1", "disposition": "saved"}])"));
  const auto s = blocks("suggestion");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["start"], util::iso_utc(slots[1].start));
  EXPECT_EQ(std::chrono::floor<std::chrono::minutes>(dp_at(s[0]["end"]) - dp_at(s[0]["start"])).count(), 45);
  EXPECT_EQ(s[0]["priority"], 40);
  EXPECT_EQ(s[0]["consequence"], "A grounded proposal; use Adapt or Undo to correct it.");
  EXPECT_EQ(s[0]["layer"], "layer1");
  EXPECT_EQ(s[0]["evidence"], "[\"goal:1\"]");
  // The pass records its version under a key that ends in the agenda id. The text is spelled out
  // here, so a change of the planner's version has to be made in this expectation too.
  EXPECT_EQ(store::kv_get(con, "plan.version." + std::to_string(agenda)), std::optional<std::string>("2026-11-05.2"));
  // Comparing the keys as a vector pins their order as well as their names. Adding, renaming or
  // moving a field of the dictionary fails here.
  const auto d = r.as_dict();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"agenda_id", "horizon", "target_date", "written", "evidence_refs",
                                            "intent_status", "capacity_status", "status", "reason_codes", "question",
                                            "question_goal_ref", "candidate_outcomes", "guessed", "guess_outcomes"}));
  EXPECT_EQ(d["evidence_refs"], ordered_json::array({"goal:1"}));
  EXPECT_EQ(d["intent_status"], "confirmed");
}

// Separates two kinds of refusal. A reply that parses but holds no usable proposal ends as
// needs_context, while a reply with no array in it ends as failed. One unknown ref is enough to
// sink a proposal: "goal:9" is not trimmed away to leave the valid "goal:1". The cases can share
// one database because none of them may leave a suggestion behind.
TEST_F(DayPlannerEvidence, EvidenceRefusalsWriteNothing) {
  goal();
  struct Case {
    const char* name;
    std::string reply;
    std::string status, code;
  } cases[] = {
      {"a ref outside the material", R"([{"slot": 2, "title": "Draft the intro", "why": "x", "effort": "standard", "refs": ["goal:1", "goal:9"]}])",
       "needs_context", "no_supported_proposal"},
      {"a title that is only an id", R"([{"slot": 2, "title": "goal:1", "why": "x", "effort": "standard", "refs": ["goal:1"]}])",
       "needs_context", "no_supported_proposal"},
      {"a slot that is not offered", R"([{"slot": 99, "title": "Draft", "why": "x", "effort": "standard", "refs": ["goal:1"]}])",
       "needs_context", "no_supported_proposal"},
      {"prose without an array", "I would rather not.", "failed", "invalid_model_output"},
  };
  for (const auto& c : cases) {
    PlanOptions o;
    o.ask = reply(c.reply);
    o.verify = supported_all();
    const auto r = plan_day(con, cfg, clock, agenda, "future", o);
    EXPECT_EQ(r.effective_status(), c.status) << c.name;
    ASSERT_FALSE(r.reason_codes.empty()) << c.name;
    EXPECT_EQ(r.reason_codes.front(), c.code) << c.name;
    EXPECT_EQ(r.written, 0) << c.name;
    EXPECT_TRUE(blocks("suggestion").empty()) << c.name;
  }
  // Runs the first case again to look at the outcome per candidate. The valid goal is still
  // reported, with source_changed, because the proposal that cited it also cited a ref outside the
  // material.
  PlanOptions o;
  o.ask = reply(R"([{"slot": 2, "title": "Draft the intro", "why": "x", "effort": "standard", "refs": ["goal:1", "goal:9"]}])");
  o.verify = supported_all();
  EXPECT_EQ(plan_day(con, cfg, clock, agenda, "future", o).candidate_outcomes,
            ordered_json::parse(R"([{"ref": "goal:1", "disposition": "source_changed"}])"));
}

// The length of a proposal comes from its effort, not from the slot it names. "standard" needs 45
// minutes and slot 1 has 30, so the pass moves the work to the 60-minute slot at 12:00 instead of
// cutting it short.
TEST_F(DayPlannerEvidence, EvidenceShortSlotMovesOrRunsOutOfCapacity) {
  goal();
  // Leave one 30-minute free slot and one 60-minute free slot.
  con.exec("DELETE FROM agenda_blocks WHERE agenda_id = ?", {agenda});
  insert_block(con, agenda, block_of(date + "T09:00:00Z", date + "T09:30:00Z", "Unassigned", "free", "flexible", 20, "r", "c"));
  insert_block(con, agenda, block_of(date + "T09:30:00Z", date + "T10:00:00Z", "Busy", "anchor", "fixed", 90, "r", "c"));
  insert_block(con, agenda, block_of(date + "T12:00:00Z", date + "T13:00:00Z", "Unassigned", "free", "flexible", 20, "r", "c"));
  con.commit();
  const std::string standard_on_short =
      R"([{"slot": 1, "title": "Draft the intro", "why": "x", "effort": "standard", "refs": ["goal:1"]}])";
  PlanOptions o;
  o.ask = reply(standard_on_short);
  o.verify = supported_all();
  auto r = plan_day(con, cfg, clock, agenda, "future", o);
  EXPECT_EQ(r.written, 1);
  auto s = blocks("suggestion");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["start"], date + "T12:00:00Z");

  // The 60-minute slot is gone now: nothing of 45 minutes is left.
  con.exec("UPDATE agenda_blocks SET kind = 'anchor', title = 'Taken' WHERE kind = 'suggestion'");
  // Clears whatever free time is left from 12:00 on, leaving 09:00-09:30 as the only free block.
  // The comparison is on text, which works because these timestamps share one format and so sort
  // in time order.
  con.exec("DELETE FROM agenda_blocks WHERE kind = 'free' AND start_at >= ?", {date + "T12:00:00Z"});
  con.commit();
  r = plan_day(con, cfg, clock, agenda, "future", o);
  // A free half hour still exists at this point, yet the day counts as having no capacity, because
  // the same reply asks again for 45 minutes.
  EXPECT_EQ(r.effective_status(), "no_capacity");
  EXPECT_EQ(r.reason_codes, std::vector<std::string>{"no_eligible_slot"});
}

// Tries the same work in the same slot at two lengths. From 09:00 a standard block would run to
// 09:45, past the 09:20 deadline, and is refused although the slot itself lasts until 11:00. A
// brief block ends in time and is written at 09:00.
TEST_F(DayPlannerEvidence, EvidenceDeadlineLeavesOnlyABriefBlock) {
  // An owner-owed obligation due 20 minutes into the only slot.
  con.exec("DELETE FROM agenda_blocks WHERE agenda_id = ?", {agenda});
  insert_block(con, agenda, block_of(date + "T09:00:00Z", date + "T11:00:00Z", "Unassigned", "free", "flexible", 20, "r", "c"));
  // The due time goes into tau, and the row is marked confirmed, with the owner as debtor.
  con.exec("INSERT INTO obligations(id, debtor, creditor, what, state, confidence, evidence, user_confirmed, tau, "
           "created_at, updated_at) VALUES (1, 'owner', 'Ana', 'Send Ana the slides', 'promised', 0.9, '[]', 1, ?, "
           "'2026-03-09T08:00:00Z', '2026-03-09T08:00:00Z')",
           {date + "T09:20:00Z"});
  con.commit();
  // Checks first that the obligation is among the candidates. Without this, the zero writes below
  // could just mean that the pass had not seen it at all.
  auto basis = inspect_basis(con, clock, agenda, "future");
  ASSERT_NE(std::find(basis["candidate_refs"].begin(), basis["candidate_refs"].end(), "obligations:1"),
            basis["candidate_refs"].end())
      << basis.dump();
  PlanOptions o;
  o.ask = reply(R"([{"slot": 1, "title": "Send the slides", "why": "x", "effort": "standard", "refs": ["obligations:1"]}])");
  o.verify = supported_all();
  auto r = plan_day(con, cfg, clock, agenda, "future", o);
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.candidate_outcomes[0]["disposition"], "deadline_leaves_no_slot");
  // Only the effort differs from the reply before, so the change from refused to written comes
  // from the length alone.
  o.ask = reply(R"([{"slot": 1, "title": "Send the slides", "why": "x", "effort": "brief", "refs": ["obligations:1"]}])");
  r = plan_day(con, cfg, clock, agenda, "future", o);
  EXPECT_EQ(r.written, 1);
  const auto s = blocks("suggestion");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["start"], date + "T09:00:00Z");
}

// When the owner asks for one operation, the pass writes one suggestion even if the reply holds
// three that would otherwise fit. The title comes from the request and not from the model's "a",
// "b" or "c", with runs of spaces reduced to one.
TEST_F(DayPlannerEvidence, EvidenceRequestedOperationWritesOneTitledSuggestion) {
  goal();
  const auto slots = offered();
  ASSERT_GE(slots.size(), 3u);
  PlanOptions o;
  o.ask = reply(R"([{"slot": 1, "title": "a", "why": "x", "effort": "brief", "refs": ["goal:1"]},
                    {"slot": 2, "title": "b", "why": "x", "effort": "brief", "refs": ["goal:1"]},
                    {"slot": 3, "title": "c", "why": "x", "effort": "brief", "refs": ["goal:1"]}])");
  o.verify = supported_all();
  o.requested_operation = "Send  the   venue list";
  const auto r = plan_day(con, cfg, clock, agenda, "future", o);
  EXPECT_EQ(r.written, 1);
  const auto s = blocks("suggestion");
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0]["title"], "Send the venue list");
}

// An empty reply can remove earlier work. The first pass saves a suggestion under one teaching
// signature; once the signature differs, the next pass retires that suggestion even though the
// model proposes nothing in its place.
TEST_F(DayPlannerEvidence, EvidenceEmptyReplyAfterTeachingMovedRetiresSuggestions) {
  goal();
  PlanOptions o;
  o.ask = reply(R"([{"slot": 2, "title": "Draft the intro", "why": "x", "effort": "standard", "refs": ["goal:1"]}])");
  o.verify = supported_all();
  ASSERT_EQ(plan_day(con, cfg, clock, agenda, "future", o).written, 1);
  // This hook is set for the whole process, not for this fixture, so it is put back right after
  // the pass and before the expectations.
  plan_records::set_teaching_signature([](store::Db&) { return std::string("moved"); });
  o.ask = reply("[]");
  const auto r = plan_day(con, cfg, clock, agenda, "future", o);
  plan_records::set_teaching_signature({});
  EXPECT_EQ(r.written, 0);
  EXPECT_TRUE(blocks("suggestion").empty());
  // The hook is already cleared here, so "moved" can only come from what the pass stored with the
  // plan.
  EXPECT_EQ(plan_records::planned_teaching(con, agenda)["signature"], "moved");
}

using DayPlannerConflict = DayPlannerFixture;

// Covers two ways to end before the model is asked. A wrong horizon, a missing agenda or a horizon
// that doesn't fit the date raises ValueError; a day already composed returns a normal result with
// no_capacity. Callers therefore need to handle both the exception and the status.
TEST_F(DayPlannerConflict, ConflictEarlyEndsRaiseBeforeAnyCall) {
  int calls = 0;
  PlanOptions o;
  o.ask = reply("[]", &calls);
  struct Case {
    const char* name;
    std::int64_t agenda;
    std::string horizon, text;
  } cases[] = {
      {"bad horizon", agenda, "later", "horizon must be future or remaining"},
      {"no agenda", agenda + 100, "future", "agenda does not exist"},
      {"remaining on tomorrow", agenda, "remaining", "remaining planning requires today's agenda"},
  };
  for (const auto& c : cases) {
    try {
      plan_day(con, cfg, clock, c.agenda, c.horizon, o);
      ADD_FAILURE() << c.name;
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), c.text.c_str()) << c.name;
    }
  }
  // The same agenda seen from its own morning is today's, so "future" no longer applies to it.
  // Moving the clock is enough; the row is unchanged.
  util::FixedClock next_day{dp_at("2026-03-11T09:00:00Z")};
  try {
    plan_day(con, cfg, next_day, agenda, "future", o);
    ADD_FAILURE();
  } catch (const util::ValueError& e) {
    EXPECT_STREQ(e.what(), "future planning requires a future agenda");
  }
  EXPECT_EQ(calls, 0);
  // The counter covers only the scripted call. The empty call table shows that no other model call
  // was recorded either.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM llm_calls"), 0);

  // The prefix in the source ref is what marks a day as composed. The assertion on composed_day
  // below confirms that this row has that effect before the pass is tested against it.
  insert_block(con, agenda, block_of(date + "T18:00:00Z", date + "T19:00:00Z", "Dinner", "intention", "flexible", 50,
                                      "r", "c", std::string(plan_records::COMPOSED_PREFIX) + "1"));
  con.commit();
  ASSERT_TRUE(plan_records::composed_day(con, agenda));
  const auto r = plan_day(con, cfg, clock, agenda, "future", o);
  EXPECT_EQ(r.effective_status(), "no_capacity");
  EXPECT_EQ(r.reason_codes, std::vector<std::string>{"composed_day"});
  EXPECT_EQ(calls, 0);
}

// The flag flips inside the model call, so a check made before the call finds nothing and only a
// check made after the reply can stop the pass. The fingerprint is compared as well as the
// suggestions, since an empty suggestion list alone would not show other changes to the draft.
TEST_F(DayPlannerConflict, CancelDuringTheReplyWritesNothing) {
  goal();
  const std::string before = tomorrow_work::fingerprint(con, agenda);
  bool cancelled = false;
  PlanOptions o;
  o.ask = [&](store::Db&, const std::string&, const std::string&, const ordered_json&, const std::string&) {
    cancelled = true;   // the owner taps stop while the model thinks
    return std::string(R"([{"slot": 2, "title": "Draft the intro", "why": "x", "effort": "standard", "refs": ["goal:1"]}])");
  };
  o.verify = supported_all();
  o.is_cancelled = [&] { return cancelled; };
  try {
    plan_day(con, cfg, clock, agenda, "future", o);
    ADD_FAILURE();
  } catch (const PlanConflict& e) {
    EXPECT_STREQ(e.what(), "Planning stopped at the owner's request.");
  }
  EXPECT_TRUE(blocks("suggestion").empty());
  EXPECT_EQ(tomorrow_work::fingerprint(con, agenda), before);

  // A before-write refusal also rolls the pass back.
  cancelled = false;
  // With is_cancelled empty, the flag that the scripted call sets again is no longer read. The
  // exception from before_write is then the only thing that ends this pass.
  o.is_cancelled = {};
  o.before_write = [] { throw PlanConflict("The draft changed during planning."); };
  EXPECT_THROW(plan_day(con, cfg, clock, agenda, "future", o), PlanConflict);
  EXPECT_TRUE(blocks("suggestion").empty());
}

// Interactive replies read leniently: fences and prose around an array or
// the interactive object are tolerated; a "{" before the first "[" makes an
// array no array reply.
TEST(DayPlannerExchange, InteractiveRepliesInFencesAndProse) {
  // The goal refs a question may point at. None of the replies below asks one, so the set only
  // fills the parameter here.
  const std::set<std::string> goals{"goal:1"};
  struct Case {
    const char* what;
    std::string reply;
    std::optional<std::size_t> proposals;   // none: refused
  };
  const std::vector<Case> cases = {
      {"fenced array", "```json\n[{\"slot\": 1, \"title\": \"Call\"}]\n```", 1},
      {"array in a bare fence with prose", "Here:\n```\n[{\"slot\": 1}, {\"slot\": 2}]\n```\nDone.", 2},
      {"array in prose", "Plan: [{\"slot\": 3}] as asked", 1},
      {"fenced empty array", "```json\n[]\n```", 0},
      {"fenced object", "```json\n{\"proposals\": [{\"slot\": 1}], \"question\": null}\n```", 1},
      {"a brace before the array", "note {x} ```\n[{\"slot\": 1}]\n```", std::nullopt},
      {"fenced object with an extra key", "```\n{\"proposals\": [], \"question\": null, \"x\": 1}\n```", std::nullopt},
  };
  for (const auto& c : cases) {
    // Test the optional, not its number: zero proposals is a valid reply and must parse, while an
    // empty optional means the parser has to throw. Catching the exception inside the loop names
    // the failing case and lets the later ones still run.
    if (c.proposals) {
      try {
        EXPECT_EQ(_parse_interactive(c.reply, goals).proposals.size(), *c.proposals) << c.what;
      } catch (const std::exception& e) {
        ADD_FAILURE() << c.what << ": " << e.what();
      }
    } else {
      EXPECT_THROW(_parse_interactive(c.reply, goals), util::ValueError) << c.what;
    }
  }
}

TEST(DayPlannerExchange, EvidenceStripIdsAndParsers) {
  // The pairs mark where an id ends and ordinary text begins. "goal:3" is removed and the next
  // word takes the capital, but "10:30" stays because no record name stands before the colon.
  // "obligation 4" goes although it is written with a space. A title made only of an id becomes
  // empty, and removing the last id leaves the full stop directly after "see".
  const std::pair<const char*, const char*> strip[] = {
      {"Reply to the landlord (promise #12)", "Reply to the landlord"},
      {"goal:3 finish the intro", "Finish the intro"},
      {"Call at 10:30", "Call at 10:30"},
      {"(ledger:4)", ""},
      {"Send obligation 4 notes, see graph_node:12.", "Send notes, see."},
  };
  for (const auto& [in, want] : strip) EXPECT_EQ(strip_ids(in), want) << in;

  // Items that are not objects are dropped, so [1, {"slot": 1}] yields one proposal. An array with
  // items but no object among them is an error, whereas "[]" is a valid way to propose nothing.
  EXPECT_TRUE(_parse("[]").empty());
  EXPECT_EQ(_parse("Here: [1, {\"slot\": 1}]\nthanks").size(), 1u);
  EXPECT_THROW(_parse("[1, 2]"), util::ValueError);
  EXPECT_THROW(_parse("no array"), util::ValueError);
  const std::set<std::string> goals{"goal:1"};
  // The object form accepts no extra keys, so a "note" makes the whole reply invalid even with an
  // empty proposal list.
  EXPECT_THROW(_parse_interactive(R"({"proposals": [], "question": null, "note": "x"})", goals), util::ValueError);
  EXPECT_TRUE(_parse_interactive("[]", goals).proposals.empty());
  EXPECT_THROW(_parse_interactive(R"(note {x} [ {"slot": 1} ])", goals), util::ValueError);
  // The question text is trimmed at both ends. Its goal_ref must be one of the goals passed in,
  // which is why "goal:2" below is refused.
  auto q = _parse_interactive(R"({"proposals": [], "question": {"goal_ref": "goal:1", "text": "  Which part?  "}})", goals);
  EXPECT_EQ(q.question, std::optional<std::string>("Which part?"));
  EXPECT_THROW(_parse_interactive(R"({"proposals": [], "question": {"goal_ref": "goal:2", "text": "x"}})", goals),
               util::ValueError);

  // The schema lists the allowed slots and refs in sorted order whatever order they were given in:
  // {3, 1} becomes [1, 3], and "event:2" comes before "goal:1".
  const auto with = _runtime_plan_schema({3, 1}, {"goal:1", "event:2"}, true, false);
  EXPECT_EQ(with["maxItems"], 32);
  EXPECT_EQ(with["items"]["properties"]["slot"]["enum"], ordered_json::array({1, 3}));
  EXPECT_EQ(with["items"]["properties"]["refs"]["items"]["enum"], ordered_json::array({"event:2", "goal:1"}));
  EXPECT_EQ(with["items"]["properties"]["refs"]["minItems"], 1);
  // With the third argument false the schema allows no items at all and leaves out the enum of
  // refs. With the fourth one true, as in the next check, a proposal has to cite at least two refs
  // instead of one.
  const auto without = _runtime_plan_schema({1}, {"goal:1"}, false, false);
  EXPECT_EQ(without["maxItems"], 0);
  EXPECT_FALSE(without["items"]["properties"]["refs"]["items"].contains("enum"));
  EXPECT_EQ(_runtime_plan_schema({1}, {"goal:1"}, true, true)["items"]["properties"]["refs"]["minItems"], 2);
}

// Places open work without a model call. The thread needs a standard block of 45 minutes, and slot
// 1 has room for only 40. Slot 3, 10:00 to 12:00, gets it, ahead of the leisure slot at 13:00. The
// list is deliberately not in time order, so an id says nothing about which slot is earlier.
TEST(DayPlannerExchange, EvidenceOpenWorkSkipsAShortRoom) {
  // The end goes into available_end_at, which is where the room of a slot is read from; the start
  // lives in the Slot itself. The proposal later takes over the atom_kind given here.
  auto slot = [](int id, const std::string& start, const std::string& end, const char* kind) {
    ordered_json b = {{"id", id}, {"kind", "baseline"}, {"atom_kind", kind}, {"available_end_at", end}};
    return OfferedSlot{id, Slot{b, *util::parse_iso_utc(start)}};
  };
  const std::vector<OfferedSlot> slots = {slot(1, "2026-03-11T09:00:00Z", "2026-03-11T09:40:00Z", "work_shallow"),
                                          slot(2, "2026-03-11T13:00:00Z", "2026-03-11T15:00:00Z", "leisure"),
                                          slot(3, "2026-03-11T10:00:00Z", "2026-03-11T12:00:00Z", "work_deep")};
  const auto basis = ordered_json::parse(R"J({"open_work": [{"ref": "thread:4", "title": "Reply: lease",
      "why": "Waiting on you", "effort": "standard", "deadline": null, "held_ref": null}]})J");
  const auto out = _open_work_proposals(basis, {}, slots);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]["slot"], 3);
  EXPECT_EQ(out[0]["atom_kind"], "work_deep");
  EXPECT_EQ(out[0]["refs"], ordered_json::array({"thread:4"}));
}

using DayPlannerGuess = DayPlannerFixture;

// Traces how long stretches are cut. 08:00-12:00 is 240 minutes and needs three pieces to stay
// within 90; the cuts fall on the quarter hours 09:15 and 10:30, giving 75, 75 and 90. 13:00-14:40
// is 100 minutes, cut at 13:45 into 45 and 55. The 29-minute upkeep block and the deep work block
// yield no slot in this call.
TEST_F(DayPlannerGuess, GuessSlotsArePiecesOfAtMostNinetyMinutes) {
  con.exec("DELETE FROM agenda_blocks WHERE agenda_id = ?", {agenda});
  auto baseline_block = [&](const std::string& from, const std::string& to, const char* kind, const char* title) {
    Block b = block_of(date + "T" + from + ":00Z", date + "T" + to + ":00Z", title, "baseline", "flexible", 30, "r", "c");
    b.atom_kind = kind;
    b.layer = "layer0";
    b.evidence_json = "[]";
    b.satisfies_json = "[]";
    return insert_block(con, agenda, b);
  };
  const auto admin = baseline_block("08:00", "12:00", "work_shallow", "Admin");
  const auto upkeep = baseline_block("13:00", "14:40", "upkeep", "Chores");
  baseline_block("15:00", "15:29", "upkeep", "Short");
  baseline_block("16:00", "16:40", "work_deep", "Deep");
  con.commit();
  std::vector<std::string> got;
  for (const auto& s : guess_lane::_guess_slots(con, agenda, std::nullopt, {}, cfg, false))
    got.push_back(s.key + " " + std::to_string(s.minutes()));
  const std::string a = std::to_string(admin), u = std::to_string(upkeep);
  EXPECT_EQ(got, (std::vector<std::string>{a + ".1 75", a + ".2 75", a + ".3 90", u + ".1 45", u + ".2 55"}));

  // A kept-free span splits the stretch.
  guess_lane::keep_free_of_guesses(con, agenda, dp_at(date + "T09:30:00Z"), dp_at(date + "T10:00:00Z"));
  // With 09:30-10:00 kept free, the morning becomes two stretches, 90 minutes and 120 minutes, and
  // the second is halved into 60 and 60. Piece numbers run on across the gap, so the keys stay .1
  // to .3. The last argument limits the kinds, which is why the upkeep pieces are gone from this
  // list.
  got.clear();
  for (const auto& s : guess_lane::_guess_slots(con, agenda, std::nullopt, {}, cfg, false, {"work_shallow"}))
    got.push_back(s.key + " " + std::to_string(s.minutes()));
  EXPECT_EQ(got, (std::vector<std::string>{a + ".1 90", a + ".2 60", a + ".3 60"}));
  EXPECT_EQ(guess_lane::no_guess_spans(con, agenda).size(), 1u);
}

// A single block from 08:00 to 12:00 offers the pieces 08:00-09:15, 09:15-10:30 and 10:30-12:00.
// The reply fills the first and third, so the block has to be split and its middle kept as a
// baseline copy. The second half calls the write step directly to reach states that a full pass
// would not easily produce.
TEST_F(DayPlannerGuess, GuessesAreWrittenWithCopiesAndTakenSlotsRefused) {
  goal();
  con.exec("DELETE FROM agenda_blocks WHERE agenda_id = ?", {agenda});
  Block b = block_of(date + "T08:00:00Z", date + "T12:00:00Z", "Admin", "baseline", "flexible", 30, "r", "c");
  b.atom_kind = "work_shallow";
  b.layer = "layer0";
  b.evidence_json = "[]";
  b.satisfies_json = "[]";
  const auto admin = insert_block(con, agenda, b);
  con.commit();
  const std::string key = std::to_string(admin);
  PlanOptions o;
  // The evidence lane proposes nothing, so there is nothing to verify and the blocks in this test
  // come from the guess lane or the baseline.
  o.ask = reply("[]");
  o.guess = reply(R"({"guesses": [
      {"slot": 1, "title": "File the March receipts", "atom_kind": "work_shallow", "why": "Launch needs the books", "basis": ["goal:1"]},
      {"slot": 3, "title": "Answer the venue form", "atom_kind": "work_shallow", "why": "Launch needs a venue", "basis": ["goal:1"]}]})");
  const auto r = plan_day(con, cfg, clock, agenda, "future", o);
  EXPECT_EQ(r.guessed, 2) << r.as_dict().dump();
  EXPECT_NE(std::find(r.reason_codes.begin(), r.reason_codes.end(), "guesses_saved"), r.reason_codes.end());
  const auto g = blocks("guess");
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g[0]["priority"], 35);
  // The source ref joins the agenda id and the slot key. The key carries the id the block had when
  // its slots were offered, before the write split it.
  EXPECT_EQ(g[0]["source_ref"], "guess:" + std::to_string(agenda) + ":" + key + ".1");
  EXPECT_EQ(g[0]["layer"], "layer0");
  EXPECT_EQ(g[0]["consequence"], "A guess, not something you agreed to; real work replaces it.");
  EXPECT_EQ(g[1]["start"], date + "T10:30:00Z");
  const auto copies = blocks("baseline");
  ASSERT_EQ(copies.size(), 1u);   // the gap between the two guesses
  EXPECT_EQ(copies[0]["start"], date + "T09:15:00Z");
  EXPECT_EQ(copies[0]["end"], date + "T10:30:00Z");
  EXPECT_EQ(copies[0]["title"], "Admin");
  // Outcomes are reported per offered slot and in slot order, including the one the reply left
  // alone. Piece two therefore appears as not_guessed between the two saved ones.
  ordered_json outcomes = ordered_json::array();
  for (const auto& x : r.guess_outcomes) outcomes.push_back(x["disposition"]);
  EXPECT_EQ(outcomes, ordered_json::array({"saved", "not_guessed", "saved"}));

  // A guess for a block that changed kind meanwhile ends slot_taken.
  guess_lane::_GuessSlot gone;
  // Points at the surviving copy with its exact times but claims the kind upkeep, while the block
  // is work_shallow. That mismatch alone has to refuse the write.
  gone.block_id = copies[0]["id"];
  gone.key = "x";
  gone.kind = "upkeep";
  gone.start = dp_at(date + "T09:15:00Z");
  gone.end = dp_at(date + "T10:30:00Z");
  const auto w = guess_lane::_write_guesses(con, clock, agenda, {{gone, ordered_json::object()}}, std::nullopt, false);
  EXPECT_EQ(w.count, 0);
  EXPECT_EQ(w.dispositions.at("x"), "slot_taken");

  // A block the re-tiling replaced is found again by the time it held; a slot
  // whose time other work now holds stays taken.
  const std::int64_t replaced = copies[0]["id"];
  con.exec("DELETE FROM agenda_blocks WHERE id = ?", {replaced});
  Block again = block_of(date + "T09:15:00Z", date + "T10:30:00Z", "Admin", "baseline", "flexible", 30, "r", "c");
  again.atom_kind = "work_shallow";
  const auto successor = insert_block(con, agenda, again);
  // Both slots name the deleted block, so only their times can decide. 09:30-10:00 lies inside the
  // new 09:15-10:30 block and is saved. 08:00-08:30 lies inside the first saved guess,
  // 08:00-09:15, and is refused.
  guess_lane::_GuessSlot moved = gone, held = gone;
  moved.key = "y", moved.kind = "work_shallow", moved.block_id = replaced;
  moved.start = dp_at(date + "T09:30:00Z"), moved.end = dp_at(date + "T10:00:00Z");
  held.key = "z", held.kind = "work_shallow", held.block_id = replaced;
  held.start = dp_at(date + "T08:00:00Z"), held.end = dp_at(date + "T08:30:00Z");   // a saved guess's time
  const auto w2 = guess_lane::_write_guesses(con, clock, agenda,
                                             {{moved, {{"title", "Sort the invoices"}}}, {held, ordered_json::object()}},
                                             std::nullopt, false);
  EXPECT_EQ(w2.count, 1);
  EXPECT_EQ(w2.dispositions.at("y"), "saved");
  EXPECT_EQ(w2.dispositions.at("z"), "slot_taken");
  // An empty optional means the query found no row: the block that received the guess is gone, as
  // its time had to be divided around 09:30-10:00.
  EXPECT_FALSE(con.scalar_int("SELECT 1 FROM agenda_blocks WHERE id = ?", {successor}));
  EXPECT_EQ(con.scalar_text("SELECT title FROM agenda_blocks WHERE kind = 'guess' AND start_at = ?",
                            {date + "T09:30:00Z"}),
            std::optional<std::string>("Sort the invoices"));
  // The direct writes above were made on the open connection, so they are dropped here and not
  // left pending.
  con.rollback();
}

// Shows that the two lanes fail separately. The trigger rejects only inserts of kind 'guess', so
// the suggestion goes in first and must survive the error. ABORT undoes just the failing statement
// in SQLite and leaves the transaction open, which is what allows the earlier write to be kept.
TEST_F(DayPlannerGuess, GuessWriteFailureKeepsTheSuggestions) {
  goal();
  con.exec("CREATE TEMP TRIGGER fail_guess BEFORE INSERT ON agenda_blocks WHEN NEW.kind = 'guess' "
           "BEGIN SELECT RAISE(ABORT, 'injected fault'); END");
  con.commit();
  const auto slots = offered();
  PlanOptions o;
  int guess_slot = 0;
  std::string kind;
  // Numbered as the lane offers them, without the evidence slot's block; the last one lies far from it.
  for (const auto& s : guess_lane::_guess_slots(con, agenda, std::nullopt, {slots[1].block["id"].get<std::int64_t>()},
                                                cfg, false))
    if (s.kind == "work_shallow" || s.kind == "upkeep") {
      // Each match overwrites the one before, so the loop ends with the last suitable slot. Zero
      // remains if there was none, and the assertion below stops the test in that case.
      guess_slot = s.id;
      kind = s.kind;
    }
  ASSERT_GT(guess_slot, 0);
  cfg["baseline"] = {{"enabled", false}};   // a re-tile would replace the guessed block before the guess write
  // Of the slot's own kind, so nothing is displaced and the suggestion stays in its slot.
  const auto own = slots[1].block.value("atom_kind", ordered_json());
  // The kind is inserted as dumped JSON, so text arrives with its quotes and a missing kind
  // becomes a plain null. The reply stays valid either way.
  o.ask = reply(R"J([{"slot": 2, "title": "Draft the intro", "why": "x", "effort": "standard", "atom_kind": )J" +
                own.dump() + R"J(, "refs": ["goal:1"]}])J");
  o.verify = supported_all();
  o.guess = reply(R"J({"guesses": [{"slot": )J" + std::to_string(guess_slot) +
                  R"J(, "title": "File the March receipts", "atom_kind": ")J" + kind +
                  R"J(", "why": "Launch needs the books", "basis": ["goal:1"]}]})J");
  ::testing::internal::CaptureStderr();
  const auto r = plan_day(con, cfg, clock, agenda, "future", o);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.written, 1);
  EXPECT_EQ(r.guessed, 0);
  // The failure code comes last in the list, and the result still reports one written suggestion.
  // A failed guess write is a note on the pass, not its overall failure.
  EXPECT_EQ(r.reason_codes.back(), "guess_lane_failed") << r.as_dict().dump();
  EXPECT_NE(err.find("quendo: guess lane write failed: "), std::string::npos);
  EXPECT_EQ(blocks("suggestion").size(), 1u);
  EXPECT_TRUE(blocks("guess").empty());
}

// The evidence lane accepts a bare array, but the guess lane needs an object with a "guesses" key.
// The same shape that works in one lane therefore counts as invalid output in the other.
TEST_F(DayPlannerGuess, GuessReplyThatIsNotTheObjectIsInvalid) {
  goal();
  PlanOptions o;
  o.ask = reply("[]");
  o.guess = reply(R"([{"slot": 1, "title": "x"}])");
  const auto r = plan_day(con, cfg, clock, agenda, "future", o);
  EXPECT_EQ(r.guessed, 0);
  EXPECT_NE(std::find(r.reason_codes.begin(), r.reason_codes.end(), "guess_invalid_output"), r.reason_codes.end());
  for (const auto& x : r.guess_outcomes) EXPECT_EQ(x["disposition"], "invalid_output");
}

// The local engine lane: a structured future pass on the fake engine.
struct DayPlannerLocal : DayPlannerFixture {
  // One fake server is shared by the tests of a suite, because starting one for each test would be
  // slower. The alias DayPlannerPrivacy forms a suite of its own in gtest, so setup and teardown
  // run for it again; the pointer is null between the two.
  static FakeModelServer* engine;
  static void SetUpTestSuite() { engine = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    DayPlannerFixture::SetUp();
    // The server outlives a single test, so replies and requests left by the previous one are
    // cleared here.
    engine->reset();
    // An empty answer for any key keeps the test from reading the keychain of the machine it runs
    // on. The lookup is process-wide, hence the reset in TearDown.
    llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
    // Local and cloud model both point at the same fake server and differ only by path: /api/chat
    // for the engine, /v1/chat/completions for the cloud. The path of a received request thus
    // tells which lane sent it.
    cfg["local_model"] = {{"provider", "ollama"}, {"name", "fake-local"}, {"base_url", engine->base_url()}};
    cfg["model"] = {{"provider", "openai_compat"}, {"name", "gpt-x"}, {"base_url", engine->base_url() + "/v1"}};
    cfg["inference"] = {{"mode", "hybrid"}};
    cfg["caretaker"] = {{"enabled", false}};
  }
  void TearDown() override { llm::api_keys::set_keychain_lookup({}); }
  // Builds the cloud's reply shape, with the text under choices and a normal stop. The content
  // goes in as it is, so the caller supplies JSON already written as text.
  static ordered_json cloud_reply(const std::string& content) {
    return {{"json", {{"choices", {{{"message", {{"role", "assistant"}, {"content", content}}}, {"finish_reason", "stop"}}}}}}};
  }
  std::vector<testing::peers::ReceivedRequest> cloud_requests() {
    std::vector<testing::peers::ReceivedRequest> out;
    for (const auto& r : engine->requests())
      if (r.path == "/v1/chat/completions") out.push_back(r);
    return out;
  }
  // Ordered by id, so the list gives the recorded calls in the order they were made.
  std::vector<std::string> purposes() {
    std::vector<std::string> out;
    for (const auto& r : con.query("SELECT purpose FROM llm_calls ORDER BY id")) out.push_back(r.get_text("purpose"));
    return out;
  }
};
FakeModelServer* DayPlannerLocal::engine = nullptr;

// With no scripted ask or verify in the options, both steps go to the engine, and its replies are
// used in the order they were queued: the plan first, then the support check. The supported list
// holds 0 because packets are indexed from zero, unlike slots, which start at 1.
TEST_F(DayPlannerLocal, LocalRequestedOperationRunsOnTheEngine) {
  goal();
  engine->script("/api/chat",
                 ordered_json::array({engine_reply(ordered_json::parse(
                                          R"([{"slot": 2, "title": "x", "why": "It moves your launch.", "effort": "standard", "refs": ["goal:1"]}])")),
                                      engine_reply({{"supported", {0}}})}));
  PlanOptions o;
  o.requested_operation = "Draft the intro";
  const auto r = plan_day(con, cfg, clock, agenda, "future", o);
  EXPECT_EQ(r.written, 1) << r.as_dict().dump();
  EXPECT_EQ(purposes(), (std::vector<std::string>{"day-planning-future", "planning-source-support"}));
  // The packet names slots and material, never a time the model must copy.
  const auto reqs = engine->requests();
  // The first request is the planning one, as the recorded purposes above show. The fatal check
  // guards the access to reqs[0].
  ASSERT_FALSE(reqs.empty());
  EXPECT_NE(reqs[0].body.find("REQUESTED OPERATION"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("SLOTS:"), std::string::npos);
}

// A model that cannot be reached is reported in the result and on stderr, not thrown to the
// caller. The code model_failed keeps it apart from invalid_model_output, which is used when a
// reply arrived but could not be read.
TEST_F(DayPlannerLocal, LocalModelFailureLeavesTheDraftAsItWas) {
  goal();
  engine->script("/api/chat", ordered_json::array({ordered_json{{"status", 503}, {"body", "busy"}}}));
  const std::string before = tomorrow_work::fingerprint(con, agenda);
  PlanOptions o;
  o.requested_operation = "Draft the intro";
  ::testing::internal::CaptureStderr();
  const auto r = plan_day(con, cfg, clock, agenda, "future", o);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.effective_status(), "failed");
  EXPECT_EQ(r.reason_codes, std::vector<std::string>{"model_failed"});
  EXPECT_NE(err.find("quendo: day planning model failed: "), std::string::npos);
  EXPECT_EQ(tomorrow_work::fingerprint(con, agenda), before);
}

using DayPlannerPrivacy = DayPlannerLocal;

// The goal's next action names a known contact. Requests to the cloud must carry the alias and not
// the surname, and that is checked on each cloud request, since the guess call gets the goal as
// well as the planning call. The support check is scripted on the engine's path, so it stays local
// even when planning goes to the cloud.
TEST_F(DayPlannerPrivacy, CloudSeesAliasesOnlyForAConfirmedGoal) {
  privacy::add_entity(con, "Jo Marsh", "person", "contact");
  goal("Call Jo Marsh about the intro");
  engine->script("/v1/chat/completions",
                 ordered_json::array(
                     {cloud_reply(R"J([{"slot": 2, "title": "Call about the intro", "why": "It moves your launch.", "effort": "standard", "refs": ["goal:1"]}])J"),
                      cloud_reply(R"J({"guesses": []})J")}));
  engine->script("/api/chat", ordered_json::array({engine_reply({{"supported", {0}}})}));
  const auto r = plan_day(con, cfg, clock, agenda, "future");
  EXPECT_EQ(r.written, 1) << r.as_dict().dump();
  const auto cloud = cloud_requests();
  ASSERT_FALSE(cloud.empty());
  for (const auto& c : cloud) {
    EXPECT_EQ(c.body.find("Marsh"), std::string::npos);
    EXPECT_NE(c.body.find("[[Contact1]]"), std::string::npos);
  }
  const auto p = purposes();
  EXPECT_NE(std::find(p.begin(), p.end(), "day-planning"), p.end());
}

// The configuration is the same hybrid one as in the test before; what differs is an obligation
// that the owner has not confirmed. Its presence moves planning, support check and guesses to the
// engine, and no request may reach the cloud path. It is due on 13 March, two days after the
// planned day, so its deadline does not limit the slots.
TEST_F(DayPlannerPrivacy, LocalHeldCommitmentKeepsEveryCallOnTheEngine) {
  goal();
  con.exec("INSERT INTO obligations(id, debtor, creditor, what, state, confidence, evidence, user_confirmed, tau, "
           "created_at, updated_at) VALUES (1, 'owner', 'Ana', 'Send Ana the slides', 'promised', 0.9, '[]', 0, ?, "
           "'2026-03-09T08:00:00Z', '2026-03-09T08:00:00Z')",
           {std::string("2026-03-13T12:00:00Z")});
  con.commit();
  // The queue has to match the order in which the pass calls: a verdict on the open obligation,
  // the plan, the support check, then the guesses. A change of that order gives a step an answer
  // meant for another.
  engine->script("/api/chat",
                 ordered_json::array(
                     {engine_reply({{"verdicts", {{{"id", 1}, {"verdict", "commitment"}, {"why", "asked"}}}}}),
                      engine_reply(ordered_json::parse(
                          R"J([{"slot": 2, "title": "Send the slides", "why": "Ana is waiting.", "effort": "standard", "refs": ["obligations:1"]}])J")),
                      engine_reply({{"supported", {0}}}), engine_reply({{"guesses", ordered_json::array()}})}));
  const auto r = plan_day(con, cfg, clock, agenda, "future");
  EXPECT_EQ(r.written, 1) << r.as_dict().dump();
  EXPECT_TRUE(cloud_requests().empty());
  const auto p = purposes();
  for (const char* want : {"day-planning-future", "planning-source-support", "day-planning-guess"})
    EXPECT_NE(std::find(p.begin(), p.end(), want), p.end()) << want;
}

struct DayPlannerWholeLife : DayPlannerFixture {
  void SetUp() override {
    DayPlannerFixture::SetUp();
    // Both permission checks answer yes, so calendar items reach the context. Assigning an empty
    // set restores the defaults, under which the packet test below finds no calendar commitment.
    whole_life_context::set_seams(
        {[](store::Db&, const std::string&, const std::optional<std::string>&) { return true; },
         [](store::Db&, const std::vector<std::string>&, const std::optional<std::string>&, const util::Clock&) {
           return true;
         }});
  }
  void TearDown() override { whole_life_context::set_seams({}); }
  // A calendar case of the consequence engine: its event, the event's node
  // and change, and the open case waking on the day before.
  std::int64_t calendar_case(const std::string& operation, const std::string& start, const std::string& end) {
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload, ingested_at) VALUES (?, ?, 'calendar', "
             "'appointment', ?, '2026-03-10T19:00:00Z')",
             {start, end, ordered_json{{"summary", "Visit"}, {"calendar", "Home"}}.dump()});
    // The ref is built before the next insert, because the node row created below changes the last
    // row id.
    const std::string ref = "event:" + std::to_string(con.last_insert_rowid());
    con.exec("INSERT INTO graph_nodes(type, node_key, label, props, confidence, evidence, user_confirmed, status, "
             "created_at, updated_at) VALUES ('event', ?, 'Visit', ?, 0.8, ?, 0, 'active', 'x', 'x')",
             {"calendar:" + ref, ordered_json{{"source", "calendar"}, {"source_ref", ref}}.dump(),
              ordered_json::array({ref}).dump()});
    const auto node = con.last_insert_rowid();
    con.exec("INSERT INTO graph_changes(node_id, at, reason, considered_at, outcome, revision) "
             "VALUES (?, '2026-03-10T18:00:00Z', 'node_new', '2026-03-10T18:01:00Z', 'responsibility', 1)",
             {node});
    // The feed numbers the change itself.
    const auto revision = *con.scalar_int("SELECT revision FROM graph_changes WHERE node_id = ?", {node});
    // The case repeats the time, reason and revision of the change it came from. Its wake-up at
    // 21:00 lies one hour after the fixture's clock.
    con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_revision, "
             "source_reason, judgment, operation, state, evidence, next_wakeup, module) VALUES ('2026-03-10T18:01:00Z', "
             "'2026-03-10T18:01:00Z', ?, '2026-03-10T18:00:00Z', ?, 'node_new', 'worth it', ?, 'pending', ?, "
             "'2026-03-10T21:00:00Z', 'calendar')",
             {node, revision, operation, ordered_json::array({ref}).dump()});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Stores a calendar event and the fixed block that shows it, tied together by the source ref
  // "event:<id>". The ingestion time is left to the caller because the freshness of the item
  // depends on it.
  std::int64_t event(const std::string& summary, const std::string& ingested) {
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload, ingested_at) VALUES (?, ?, 'calendar', "
             "'appointment', ?, ?)",
             {date + "T15:00:00Z", date + "T16:00:00Z",
              ordered_json{{"summary", summary}, {"calendar", "Home"}}.dump(), ingested});
    const auto id = con.last_insert_rowid();
    insert_block(con, agenda, block_of(date + "T15:00:00Z", date + "T16:00:00Z", summary, "anchor", "fixed", 90,
                                        ANCHOR_REASON, "", "event:" + std::to_string(id)));
    con.commit();
    return id;
  }
};

// The packet may carry ids, categories and times but no title and no source ref. What is needed to
// get back from "item_01" to the event is kept beside the packet, in refs and labels. The last
// steps check that the context notices a change in its source and that the calendar permission is
// needed.
TEST_F(DayPlannerWholeLife, WholeLifePacketHoldsIdsAndTypedFieldsOnly) {
  const auto id = event("Dentist with Jo", "2026-03-08T09:00:00Z");
  const auto ctx = whole_life_context::build(con, cfg, clock, agenda, "future");
  const auto& items = ctx.packet["items"];
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0]["id"], "item_01");
  EXPECT_EQ(items[0]["category"], "calendar_commitment");
  EXPECT_EQ(items[0]["freshness"], "unverified");   // ingested two days ago
  EXPECT_EQ(items[0]["start"], date + "T15:00+00:00");
  // The way back from an item id to its record exists only on this side; the text search below
  // confirms that the packet does not contain it.
  EXPECT_EQ(ctx.refs.at("item_01"), "event:" + std::to_string(id));
  EXPECT_EQ(ctx.labels.at("item_01"), "Calendar commitment");
  const std::string text = ctx.packet.dump();
  EXPECT_EQ(text.find("Dentist"), std::string::npos);
  EXPECT_EQ(text.find("event:"), std::string::npos);
  EXPECT_EQ(text.find("block:"), std::string::npos);
  for (const auto& item : items)
    if (item["category"] != "calendar_commitment") { EXPECT_EQ(item["freshness"], "baseline"); }
  EXPECT_TRUE(ctx.current(con, cfg, clock));

  // A title change in the calendar payload makes the context stale.
  con.exec("UPDATE events SET payload = ? WHERE id = ?",
           {ordered_json{{"summary", "Dentist moved"}, {"calendar", "Home"}}.dump(), id});
  con.commit();
  EXPECT_FALSE(ctx.current(con, cfg, clock));

  // Without the calendar permission no commitment is listed.
  whole_life_context::set_seams({});
  const auto closed = whole_life_context::build(con, cfg, clock, agenda, "future");
  for (const auto& item : closed.packet["items"]) EXPECT_NE(item["category"], "calendar_commitment");
}

// Fifty ten-minute blocks start every quarter of an hour from 07:00, the last one at 19:15. The
// context keeps 48, in time order, so the two latest are the ones that fall away.
TEST_F(DayPlannerWholeLife, WholeLifeBuildKeepsFortyEightItemsInOrder) {
  con.exec("DELETE FROM agenda_blocks WHERE agenda_id = ?", {agenda});
  for (int i = 0; i < 50; ++i) {
    // Eight characters are enough for "HH:MM" and its terminator; with i below 50 the hour goes no
    // higher than 19.
    char from[8], to[8];
    std::snprintf(from, sizeof from, "%02d:%02d", 7 + i / 4, (i % 4) * 15);
    std::snprintf(to, sizeof to, "%02d:%02d", 7 + i / 4, (i % 4) * 15 + 10);
    Block b = block_of(date + "T" + from + ":00Z", date + "T" + to + ":00Z", "Admin", "baseline", "flexible", 30, "r", "c");
    b.atom_kind = "work_shallow";
    insert_block(con, agenda, b);
  }
  con.commit();
  const auto ctx = whole_life_context::build(con, cfg, clock, agenda, "future");
  ASSERT_EQ(ctx.packet["items"].size(), 48u);
  EXPECT_EQ(ctx.packet["items"][47]["id"], "item_48");
  EXPECT_EQ(ctx.packet["items"][0]["start"], date + "T07:00+00:00");
  EXPECT_EQ(ctx.packet["items"][0]["phase"], "rise");
  EXPECT_EQ(ctx.labels.at("item_01"), "work.shallow");
  // An unknown horizon gives an empty packet here, while plan_day raises ValueError for the same
  // word.
  EXPECT_TRUE(whole_life_context::build(con, cfg, clock, agenda, "later").packet["items"].empty());
}

// Sets up three cases around 09:30 on the day: preparing for a visit at 17:00, preparing for one
// that began at 09:00, and investigating another that began at 09:00. Only the second drops out. A
// preparation also carries finish_before, the start of its event, which an investigation does not
// have.
TEST_F(DayPlannerWholeLife, WholeLifePrepareCaseOfAStartedEventIsLeftOut) {
  const auto ahead = calendar_case("prepare", date + "T17:00:00Z", date + "T18:00:00Z");
  const auto started = calendar_case("prepare", date + "T09:00:00Z", date + "T10:00:00Z");
  const auto follow = calendar_case("investigate", date + "T09:00:00Z", date + "T10:00:00Z");
  // At 09:30 on the day the second visit has begun: preparing for it is over,
  // following it through is not.
  util::FixedClock during{dp_at(date + "T09:30:00Z")};
  const auto ctx = whole_life_context::build(con, cfg, during, agenda, "remaining");
  // Keyed by source ref and not by item id, because item ids are only positions in one packet and
  // would not say which case an entry belongs to.
  std::map<std::string, ordered_json> cases;
  for (const auto& item : ctx.packet["items"])
    if (item.value("choice", "") == "tentative")
      cases[ctx.refs.at(item["id"].get<std::string>())] = item;
  EXPECT_EQ(cases.size(), 2u) << ctx.packet.dump();
  ASSERT_TRUE(cases.count("responsibility:" + std::to_string(ahead)));
  EXPECT_EQ(cases["responsibility:" + std::to_string(ahead)]["finish_before"], date + "T17:00:00Z");
  EXPECT_FALSE(cases.count("responsibility:" + std::to_string(started)));
  ASSERT_TRUE(cases.count("responsibility:" + std::to_string(follow)));
  EXPECT_FALSE(cases["responsibility:" + std::to_string(follow)].contains("finish_before"));
  // The evening before, both preparations are still ahead.
  const auto before = whole_life_context::build(con, cfg, clock, agenda, "future");
  EXPECT_EQ(before.tentative.size(), 3u) << before.packet.dump();
}

// The reply makes two tentative choices, each with its own item and its own offered slot, so
// neither is refused for being malformed. Only the first becomes a guess. The request is also
// searched for titles and record refs, which must not leave in the packet.
TEST_F(DayPlannerWholeLife, WholeLifeCloudReplyKeepsTheFirstTentativeChoiceOnly) {
  auto engine = std::make_unique<FakeModelServer>();
  llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
  // Resets the key lookup when the scope ends, including when a fatal assertion returns early.
  // This fixture's TearDown restores only the context seams.
  struct Unset {
    ~Unset() { llm::api_keys::set_keychain_lookup({}); }
  } unset;
  kavio::util::testing::ScopedEnv env;
  // Sends managed cloud calls to the fake server. Locals are destroyed in reverse order, so the
  // variable is restored before the server it points to is stopped.
  env.set(config::managed_cloud::BASE_URL_ENV, engine->base_url() + "/kavio/v1");
  ordered_json trial = cfg;
  trial["inference"] = {{"mode", "cloud_trial"}, {"private_text_consent", true}};
  trial["chat_plan"] = {{"ordinary_frontier_consent", true}};
  calendar_case("prepare", date + "T17:00:00Z", date + "T18:00:00Z");
  calendar_case("investigate", date + "T09:00:00Z", date + "T10:00:00Z");
  // Built here only to learn the item ids. The call under test builds its own context from the
  // same rows and clock, so "item_NN" means the same item in both.
  const auto ctx = whole_life_context::build(con, trial, clock, agenda, "future");
  ASSERT_EQ(ctx.tentative.size(), 2u) << ctx.packet.dump();
  // The kinds and the flag decide which slots exist and how they are numbered, so these arguments
  // have to yield the ids that the call under test accepts.
  const auto guess_slots = guess_lane::_guess_slots(con, agenda, std::nullopt, {}, trial, true,
                                                    {"work_shallow", "work_deep", "upkeep"});
  ASSERT_GE(guess_slots.size(), 2u);
  std::vector<std::string> tentative(ctx.tentative.begin(), ctx.tentative.end());
  ordered_json choices = ordered_json::array();
  for (std::size_t i = 0; i < 2; ++i)
    choices.push_back({{"item", tentative[i]}, {"lane", "tentative"}, {"slot", guess_slots[i].id}, {"effort", "brief"}});
  engine->script("/kavio/v1/chat/completions",
                 ordered_json::array({{{"json",
                                        {{"choices",
                                          {{{"message", {{"role", "assistant"}, {"content", ordered_json{{"choices", choices}}.dump()}}},
                                            {"finish_reason", "stop"}}}}}}}}));
  const auto out = _whole_life_choices(con, trial, clock, agenda, "future", {}, {}, [] {});
  ASSERT_TRUE(out.context);
  ASSERT_EQ(engine->requests().size(), 1u);
  // The packet leaves with item ids and typed fields only.
  const std::string sent = engine->requests()[0].body;
  EXPECT_NE(sent.find("item_0"), std::string::npos);
  for (const char* hidden : {"Visit", "event:", "responsibility:", "Check calendar"})
    EXPECT_EQ(sent.find(hidden), std::string::npos) << hidden;
  ASSERT_EQ(out.guesses.size(), 1u);
  EXPECT_EQ(out.guesses[0].second["slot"], guess_slots[0].id);
  // The basis is the source ref looked up from the chosen item, not the item id the model sent
  // back.
  EXPECT_EQ(out.guesses[0].second["basis"], ordered_json::array({ctx.refs.at(tentative[0])}));
  EXPECT_TRUE(out.proposals.empty());
}

// The whole-life choices are an optional source: an error while building
// their context gives nothing and no model call, a cancellation still ends
// the pass.
TEST_F(DayPlannerWholeLife, WholeLifeErrorGivesNothingAndACancellationStillRaises) {
  // Mode and both consents are set so that the call gets as far as building the context. Otherwise
  // it would return empty for lack of consent and the fault below would go untested.
  ordered_json trial = cfg;
  trial["inference"] = {{"mode", "cloud_trial"}, {"private_text_consent", true}};
  trial["chat_plan"] = {{"ordinary_frontier_consent", true}};
  calendar_case("prepare", date + "T17:00:00Z", date + "T18:00:00Z");
  con.exec("UPDATE agendas SET timezone = 'Nowhere/Atlantis' WHERE id = ?", {agenda});
  con.commit();
  // Proves that the unknown timezone really makes the build throw; without it the next assertion
  // could pass with no fault present.
  ASSERT_ANY_THROW(whole_life_context::build(con, trial, clock, agenda, "future")) << "the fault this guards";
  WholeLifeChoices out;
  ASSERT_NO_THROW(out = _whole_life_choices(con, trial, clock, agenda, "future", {}, {}, [] {}));
  EXPECT_FALSE(out.context);
  EXPECT_TRUE(out.proposals.empty());
  EXPECT_TRUE(out.guesses.empty());
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM llm_calls"), 0);

  // The timezone is repaired first, so the exception expected below can come only from the
  // callback.
  con.exec("UPDATE agendas SET timezone = 'UTC' WHERE id = ?", {agenda});
  con.commit();
  EXPECT_THROW(_whole_life_choices(con, trial, clock, agenda, "future", {}, {},
                                   [] { throw PlanConflict("the draft changed"); }),
               PlanConflict);
}

TEST(DayPlannerPrivacyRules, PrivacyPredicate) {
  // The predicate leans towards private. A tier written as the text "0" counts, the domain is
  // compared without regard to case or surrounding spaces, and a value that is not an object is
  // private because it cannot be checked. An empty object, with no marker at all, is not private.
  const std::pair<const char*, bool> cases[] = {
      {R"J({})J", false},
      {R"J({"local_only": true})J", true},
      {R"J({"tier": "0"})J", true},
      {R"J({"sensitivity": "ordinary"})J", false},
      {R"J({"sensitivity": 2})J", true},
      {R"J({"domain": " Health "})J", true},
      {R"J({"source": "journal"})J", true},
      {R"J([1])J", true},
  };
  for (const auto& [props, want] : cases)
    EXPECT_EQ(whole_life_context::_private(ordered_json::parse(props)), want) << props;
}

// An event is stored so that there would be something to choose from if the gate opened. The plain
// configuration has no consent and no remote mode, and the callback does not run. The second has
// the mode and one consent but lacks ordinary_frontier_consent, and that is still not enough to
// build a context or make a call.
TEST_F(DayPlannerWholeLife, WholeLifeNeedsBothConsentsAndARemoteMode) {
  const auto id = event("Dentist", "2026-03-10T19:00:00Z");
  (void)id;
  int calls = 0;
  const auto none = _whole_life_choices(con, cfg, clock, agenda, "future", {}, {}, [&] { ++calls; });
  EXPECT_FALSE(none.context);
  EXPECT_EQ(calls, 0);
  ordered_json half = cfg;
  half["inference"] = {{"mode", "cloud_trial"}, {"private_text_consent", true}};
  EXPECT_FALSE(_whole_life_choices(con, half, clock, agenda, "future", {}, {}, [] {}).context);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM llm_calls"), 0);
}

}  // namespace
}  // namespace kavio::agenda::day_planner
