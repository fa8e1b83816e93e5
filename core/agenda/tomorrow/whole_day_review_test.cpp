// The whole-day review on a migrated profile file: settled suggestions
// withdrawn, existing work re-timed by the local engine (the fake model
// server process) among the openings and swaps code offered, replies
// validated whole, and the review receipt.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/tomorrow/day_draft.hpp"
#include "agenda/store.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "agenda/tomorrow/whole_day_review.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "llm/api_keys.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"

namespace kavio::agenda::whole_day_review {
namespace {

using nlohmann::ordered_json;
using testing::peers::FakeModelServer;

// Wraps content, the text the model is meant to have said, in a finished chat answer. The review's
// own JSON therefore travels as a string inside the message and is parsed a second time by the
// code under test.
ordered_json engine_reply(const std::string& content) {
  return {{"json",
           {{"model", "fake-local"},
            {"message", {{"role", "assistant"}, {"content", content}}},
            {"done", true},
            {"prompt_eval_count", 30},
            {"eval_count", 7}}}};
}

// The day after the fixture clock's date, so blocks on it still lie ahead unless a test brings its
// own clock.
const std::string DAY = "2026-03-11";
// T("08:00") gives "2026-03-11T08:00:00Z", the form in which block times are stored and compared.
std::string T(const std::string& hm) { return DAY + "T" + hm + ":00Z"; }

struct WholeDayFixture : ::testing::Test {
  static FakeModelServer* engine;
  static void SetUpTestSuite() { engine = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  calendar::testing::TempDb db;
  // An alias into db, which therefore has to be declared first.
  store::Db& con = db.con;
  ordered_json cfg = {{"timezone", "UTC"}};
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T20:00:00Z")};
  std::int64_t agenda = 0;
  // A node without an entry here makes the thread_detail seam throw, which is how a test gets an
  // unreadable thread.
  std::map<std::int64_t, ordered_json> threads;   // node id -> thread detail

  void SetUp() override {
    engine->reset();
    // No key is found whatever the machine's own keychain holds, so the tests do not depend on
    // where they run.
    llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
    cfg["local_model"] = {{"provider", "ollama"}, {"name", "fake-local"}, {"base_url", engine->base_url()}};
    cfg["inference"] = {{"mode", "hybrid"}};
    cfg["caretaker"] = {{"enabled", false}};
    // The status has to be draft, because _snapshot gives none for anything else.
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'draft', "
             "'2026-03-10T08:00:00Z', '2026-03-10T08:00:00Z')",
             {DAY});
    agenda = con.last_insert_rowid();
    con.commit();
    Seams s;
    // A block without evidence text yields an empty list, not none, so it counts as well formed
    // but uncited.
    s.block_refs = [](const ordered_json& b) -> std::optional<std::vector<std::string>> {
      std::vector<std::string> refs;
      if (b.contains("evidence_json") && b["evidence_json"].is_string())
        for (const auto& r : ordered_json::parse(b["evidence_json"].get<std::string>())) refs.push_back(r);
      return refs;
    };
    s.planner_refs_allowed = [](store::Db&, const std::vector<std::string>& refs, const util::Clock&) {
      return std::find(refs.begin(), refs.end(), "goal:9") == refs.end();   // goal:9 stands for a withheld source
    };
    // The lambda captures the fixture, so the installed seam must not outlive the test.
    s.thread_detail = [this](store::Db&, const ordered_json&, const util::Clock&, std::int64_t node) {
      const auto it = threads.find(node);
      if (it == threads.end()) throw std::runtime_error("Thread not found");
      return it->second;
    };
    set_seams(std::move(s));
  }
  void TearDown() override {
    set_seams({});
    llm::api_keys::set_keychain_lookup({});
  }
  // Adds one block and returns its id. Work is titled after its start, such as "Work 14:00", and
  // cites goal:1 by default, which the planner check above lets through. A free block gets the
  // standard free title, the standard reason unless one is given, and null evidence whatever the
  // caller passed.
  std::int64_t block(const std::string& from, const std::string& to, const std::string& kind,
                     const std::string& source_ref = "", const std::string& evidence = "[\"goal:1\"]",
                     const std::string& reason = "") {
    con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, priority, reason, "
             "source_ref, evidence_json) VALUES (?, ?, ?, ?, ?, 'flexible', 40, ?, ?, ?)",
             {agenda, T(from), T(to), kind == "free" ? std::string(FREE_TITLE) : "Work " + from, kind,
              reason.empty() && kind == "free" ? std::string(FREE_REASON) : reason, source_ref,
              kind == "free" ? std::optional<std::string>() : std::optional<std::string>(evidence)});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // The id must exist, since the missing value would be dereferenced; status_of has the same
  // precondition.
  std::string start_of(std::int64_t id) {
    return *con.scalar_text("SELECT start_at FROM agenda_blocks WHERE id = ?", {id});
  }
  std::string status_of(std::int64_t id) {
    return *con.scalar_text("SELECT status FROM agenda_blocks WHERE id = ?", {id});
  }
  // Counts the revisions written under one trigger, which tells a review that was recorded from
  // one that left no trace.
  std::int64_t rows(const char* trigger) {
    return *con.scalar_int("SELECT COUNT(*) FROM agenda_revisions WHERE agenda_id = ? AND trigger = ?",
                           {agenda, std::string(trigger)});
  }
  std::size_t calls() { return engine->requests().size(); }
  // Queues the replies in order, one for each model call. A test that runs the review several
  // times lists one reply per expected call.
  void answer(const std::vector<std::string>& replies) {
    ordered_json list = ordered_json::array();
    for (const auto& r : replies) list.push_back(engine_reply(r));
    engine->script("/api/chat", list);
  }
  // A mirrored copy of the block in the plan calendar.
  void mirror(std::int64_t id, bool owner_held) {
    // The event id has to be on the block first, because the insert below copies it from that row
    // with its start and end.
    con.exec("UPDATE agenda_blocks SET calendar_event_id = ? WHERE id = ?", {"ev-" + std::to_string(id), id});
    con.exec("INSERT INTO plan_calendar_events(event_id, calendar_id, local_date, block_id, origin, owner_held, "
             "start_at, end_at, created_at, updated_at) SELECT calendar_event_id, 'plan', ?, id, 'kavio', ?, "
             "start_at, end_at, '2026-03-10T08:00:00Z', '2026-03-10T08:00:00Z' FROM agenda_blocks WHERE id = ?",
             {DAY, owner_held ? 1 : 0, id});
    con.commit();
  }
};
FakeModelServer* WholeDayFixture::engine = nullptr;

using WholeDayReview = WholeDayFixture;

// The only opening starts at 10:00, after the work at 09:00, and a swap needs a second work block.
// With nothing to offer, the model is not asked and no receipt is left.
TEST_F(WholeDayReview, WorkWithNoEarlierOpeningAndNoPartnerMakesNoCall) {
  block("09:00", "10:00", "suggestion");
  block("10:00", "12:00", "free");
  EXPECT_FALSE(run(con, cfg, clock, agenda));
  EXPECT_EQ(calls(), 0u);
  EXPECT_EQ(rows(TRIGGER), 0);
  EXPECT_FALSE(receipt(con, agenda).has_value());
}

TEST_F(WholeDayReview, KeptPlanIsReviewedOnceAndReceiptFollowsTheDraft) {
  block("08:00", "10:00", "free");
  const auto work = block("14:00", "15:00", "suggestion");
  const auto snap = _snapshot(con, cfg, clock, agenda);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->work.size(), 1u);
  // Choices hold opening numbers, counted from 1, and not block ids.
  EXPECT_EQ(snap->work[0].choices, std::vector<int>{1});
  answer({R"({"moves": [], "swaps": []})"});
  EXPECT_TRUE(run(con, cfg, clock, agenda));
  EXPECT_TRUE(run(con, cfg, clock, agenda));   // nothing changed: no second call
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(*con.scalar_text("SELECT purpose FROM llm_calls ORDER BY id DESC LIMIT 1"), PURPOSE);
  EXPECT_EQ(rows(TRIGGER), 1);
  const auto changes = ordered_json::parse(*con.scalar_text(
      "SELECT changes FROM agenda_revisions WHERE trigger = ? AND agenda_id = ?", {std::string(TRIGGER), agenda}));
  EXPECT_EQ(changes["moves"], ordered_json::array());
  // The revision stores the fingerprint of the arrangement it leaves behind. A receipt stands only
  // while the draft still has that fingerprint.
  EXPECT_EQ(changes["result_fingerprint"], tomorrow_work::fingerprint(con, agenda));
  auto r = receipt(con, agenda, &cfg, &clock);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, "kept");
  EXPECT_EQ(r->moved_blocks, 0);
  EXPECT_EQ(start_of(work), T("14:00"));
  // The owner edits a block: the draft is unreviewed again.
  con.exec("UPDATE agenda_blocks SET title = 'Mine', revision = revision + 1 WHERE id = ?", {work});
  con.commit();
  // Called without configuration and clock, so the packet digest plays no part and the changed
  // draft alone voids the receipt.
  EXPECT_FALSE(receipt(con, agenda).has_value());
}

TEST_F(WholeDayReview, AcceptedMoveAndSwapAreWrittenAndCounted) {
  struct Case {
    const char* name;
    std::string reply;
    int moved;
    std::vector<std::string> starts;   // of the two work blocks afterwards
  };
  // Items are numbered by start: 1 is the 14:00 block and 2 the 16:00 block. Moving item 1 to slot
  // 1 puts it at 08:00 and counts one block; the swap exchanges both starts and counts two. A
  // reply may leave out swaps, whereas one without moves is refused in the next test.
  const std::vector<Case> cases = {
      {"move", R"({"moves": [{"item": 1, "slot": 1}], "swaps": []})", 1, {T("08:00"), T("16:00")}},
      {"swap", R"({"moves": [], "swaps": [[2, 1]]})", 2, {T("16:00"), T("14:00")}},
      {"swaps absent", R"({"moves": [{"item": 2, "slot": 1}]})", 1, {T("14:00"), T("08:00")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Blocks and revisions both go, so each case starts from the same arrangement and the receipt
    // read below can only be its own.
    con.exec("DELETE FROM agenda_blocks");
    con.exec("DELETE FROM agenda_revisions");
    con.commit();
    block("08:00", "10:00", "free");
    const auto a = block("14:00", "15:00", "suggestion");
    const auto b = block("16:00", "17:00", "suggestion");
    answer({c.reply});
    EXPECT_TRUE(run(con, cfg, clock, agenda));
    EXPECT_EQ(start_of(a), c.starts[0]);
    EXPECT_EQ(start_of(b), c.starts[1]);
    const auto r = receipt(con, agenda, &cfg, &clock);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, "adjusted");
    EXPECT_EQ(r->moved_blocks, c.moved);
    // The moved blocks keep their identity and length.
    EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE kind = 'suggestion' AND status = 'planned' "
                              "AND (julianday(end_at) - julianday(start_at)) * 24 * 60 BETWEEN 59.9 AND 60.1"),
              2);
  }
}

// One bad entry refuses the entire reply, even when the rest of it could be applied. Openings 1
// and 2 lie before both items, so a case that uses them fails for the reason in its name and not
// for a bad opening.
TEST_F(WholeDayReview, InvalidRepliesAreRejectedWhole) {
  block("08:00", "10:00", "free");
  block("10:30", "13:00", "free");
  block("15:00", "16:00", "free");   // too short for the later item, after the earlier one
  block("14:00", "15:00", "suggestion");
  block("16:00", "17:00", "suggestion");
  const std::string before = tomorrow_work::fingerprint(con, agenda);
  // The boolean and the fraction matter because a loose conversion to int turns both true and 1.5
  // into 1, which would name a valid move.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"two moves and two swaps",
       R"({"moves": [{"item": 1, "slot": 1}, {"item": 2, "slot": 2}], "swaps": [[1, 2], [1, 2]]})"},
      {"opening not among the item's choices", R"({"moves": [{"item": 1, "slot": 3}], "swaps": []})"},
      {"boolean item", R"({"moves": [{"item": true, "slot": 1}], "swaps": []})"},
      {"fractional slot", R"({"moves": [{"item": 1, "slot": 1.5}], "swaps": []})"},
      {"item moved twice", R"({"moves": [{"item": 1, "slot": 1}, {"item": 1, "slot": 2}], "swaps": []})"},
      {"opening used twice", R"({"moves": [{"item": 1, "slot": 1}, {"item": 2, "slot": 1}], "swaps": []})"},
      {"unknown item", R"({"moves": [{"item": 3, "slot": 1}], "swaps": []})"},
      {"moved item swapped", R"({"moves": [{"item": 1, "slot": 1}], "swaps": [[1, 2]]})"},
      {"swap of one item", R"({"moves": [], "swaps": [[1, 1]]})"},
      {"swap of three", R"({"moves": [], "swaps": [[1, 2, 3]]})"},
      {"moves not a list", R"({"moves": {"item": 1, "slot": 1}, "swaps": []})"},
      {"swaps not a list", R"({"moves": [], "swaps": 1})"},
      {"no moves", R"({"swaps": []})"},
      {"not an object", R"([1, 2])"},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.second);
  answer(replies);
  for (const auto& [name, reply] : cases) {
    SCOPED_TRACE(name);
    // A refused reply records no review, so the next run asks the model again. That is why each
    // case uses up exactly one queued reply.
    EXPECT_FALSE(run(con, cfg, clock, agenda));
  }
  EXPECT_EQ(calls(), cases.size());
  // Compared once after all the cases, as a change made by one of them would still show here.
  EXPECT_EQ(tomorrow_work::fingerprint(con, agenda), before);
  EXPECT_EQ(rows(TRIGGER), 0);
}

// Work numbers run from 1 to at most 12: any other number in a move or a
// swap refuses the reply whole, a number too wide for an int included.
TEST_F(WholeDayReview, ItemNumbersOutsideTheWorkAreRefusedWhole) {
  block("08:00", "10:00", "free");
  block("14:00", "15:00", "suggestion");
  block("16:00", "17:00", "suggestion");
  const std::string before = tomorrow_work::fingerprint(con, agenda);
  std::vector<std::string> replies;
  // Several of these become 1 if cut to 32 bits: 4294967297 is 2^32 + 1, and -4294967295 is 1 -
  // 2^32. 2147483648 is one above the largest int, and 18446744073709551617 is 2^64 + 1, too wide
  // even for 64 bits. Read carelessly, a wrapped 1 would give a valid move to slot 1 or a valid
  // swap [1, 2], so the draft would change.
  for (const char* n : {"0", "13", "2147483648", "4294967297", "-1", "-4294967295", "18446744073709551617"}) {
    replies.push_back(std::string(R"({"moves": [{"item": )") + n + R"(, "slot": 1}], "swaps": []})");
    replies.push_back(std::string(R"({"moves": [], "swaps": [[)") + n + ", 2]]}");
  }
  // The same wrap on the slot side: cut to 32 bits, this slot would be opening 1.
  replies.push_back(R"({"moves": [{"item": 1, "slot": 4294967297}], "swaps": []})");
  answer(replies);
  for (const auto& reply : replies) {
    SCOPED_TRACE(reply);
    EXPECT_FALSE(run(con, cfg, clock, agenda));
    EXPECT_EQ(tomorrow_work::fingerprint(con, agenda), before);
  }
  EXPECT_EQ(calls(), replies.size());
  EXPECT_EQ(rows(TRIGGER), 0);
}

TEST_F(WholeDayReview, ModelFailureAndCancellationLeaveTheDraft) {
  block("08:00", "10:00", "free");
  block("14:00", "15:00", "suggestion");
  const std::string before = tomorrow_work::fingerprint(con, agenda);
  // The first run gets the 503 and the second a valid move. If the failed call were retried within
  // the first run, it would use up the good reply and the counts below would not hold.
  engine->script("/api/chat", ordered_json::array({ordered_json{{"status", 503}, {"body", "busy"}},
                                                   engine_reply(R"({"moves": [{"item": 1, "slot": 1}], "swaps": []})")}));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(run(con, cfg, clock, agenda));
  ::testing::internal::GetCapturedStderr();
  // Cancelled after the model answered: nothing is written.
  int checks = 0;
  // The third check comes after the reply has arrived, as the call count of 2 shows, so the valid
  // move is dropped before it is written.
  EXPECT_FALSE(run(con, cfg, clock, agenda, [&] { return ++checks >= 3; }));
  EXPECT_EQ(calls(), 2u);
  EXPECT_EQ(tomorrow_work::fingerprint(con, agenda), before);
  EXPECT_EQ(rows(TRIGGER), 0);
  // Cancelled from the first check on, the run does not reach the model and the count stays at 2.
  EXPECT_FALSE(run(con, cfg, clock, agenda, [] { return true; }));
  EXPECT_EQ(calls(), 2u);
}

// The first four work blocks each break one condition: an owner-held calendar copy, a source the
// planner check refuses, an owner source_ref, and no evidence at all. Only the last, whose
// calendar copy is not owner-held, becomes a work item.
TEST_F(WholeDayReview, OwnerHeldWithheldAndPastWorkIsNotReviewed) {
  block("08:00", "10:00", "free");
  mirror(block("14:00", "15:00", "suggestion"), true);
  block("15:00", "16:00", "suggestion", "", "[\"goal:9\"]");
  block("16:00", "17:00", "suggestion", "owner:agenda_intention");
  block("17:00", "18:00", "suggestion", "", "[]");
  const auto live = block("18:00", "19:00", "suggestion");
  mirror(live, false);
  const auto snap = _snapshot(con, cfg, clock, agenda);
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->work.size(), 1u);
  EXPECT_EQ(snap->work[0].block["id"], live);
  // The mirrored copy's record joins the evidence versions.
  ASSERT_EQ(snap->work[0].versions.size(), 1u);
  // goal:1 adds no version of its own, since only graph nodes have one, so the calendar record is
  // the single entry.
  EXPECT_EQ(snap->work[0].versions[0].rfind("plan_calendar:plan@", 0), 0u);
  // Later in the evening the draft's work has started: nothing is reviewed.
  util::FixedClock late{*util::parse_iso_utc(T("18:30"))};
  EXPECT_FALSE(run(con, cfg, late, agenda));
  EXPECT_EQ(calls(), 0u);
}

TEST_F(WholeDayReview, ChangedDraftDuringTheCallIsNotOverwritten) {
  block("08:00", "10:00", "free");
  const auto work = block("14:00", "15:00", "suggestion");
  answer({R"({"moves": [{"item": 1, "slot": 1}], "swaps": []})"});
  int checks = 0;
  // The owner retitles the block just before the model answers.
  EXPECT_FALSE(run(con, cfg, clock, agenda, [&] {
    if (++checks == 2) {
      con.exec("UPDATE agenda_blocks SET title = 'Mine' WHERE id = ?", {work});
      con.commit();
    }
    return false;
  }));
  // The reply was valid and would have moved the block to 08:00.
  EXPECT_EQ(start_of(work), T("14:00"));
  EXPECT_EQ(rows(TRIGGER), 0);
}

TEST_F(WholeDayReview, SettledSuggestionsAreWithdrawn) {
  struct Case {
    const char* name;
    ordered_json thread;   // null: the thread cannot be read
    bool withdrawn;
  };
  // Builds a thread with no drafts and no pending actions, so state, engagement and questions are
  // all that differ between cases.
  const auto thread = [](const char* state, ordered_json engagement = nullptr, ordered_json questions = ordered_json::array()) {
    return ordered_json{{"drafts", ordered_json::array()},
                        {"questions", questions},
                        {"pending_actions", ordered_json::array()},
                        {"resolution", {{"state", state}}},
                        {"engagement", engagement}};
  };
  // Done and adjudicated settle a thread by themselves, while quiet and waiting also need a
  // current engagement that says leave_alone or watch. An open question keeps even a done thread
  // alive, and an unreadable one is left in place. Four of the nine cases are withdrawn.
  const std::vector<Case> cases = {
      {"done", thread("done"), true},
      {"adjudicated", thread("adjudicated"), true},
      {"quiet and left alone", thread("quiet", {{"current", true}, {"disposition", "leave_alone"}}), true},
      {"waiting and watched", thread("waiting", {{"current", true}, {"disposition", "watch"}}), true},
      {"quiet, engagement not current", thread("quiet", {{"current", false}, {"disposition", "watch"}}), false},
      {"quiet without engagement", thread("quiet"), false},
      {"open", thread("open", {{"current", true}, {"disposition", "watch"}}), false},
      {"done with a question waiting", thread("done", nullptr, ordered_json::array({{{"id", 1}}})), false},
      {"unreadable", nullptr, false},
  };
  // The case has to exist before the withdrawal, so that the check further down can see its
  // payload move to the new fingerprint.
  tomorrow_work::ensure_case(con, clock, agenda);
  std::vector<std::int64_t> ids;
  int node = 100, expect = 0;
  std::string hour = "08";
  for (const auto& c : cases) {
    if (!c.thread.is_null()) threads[node] = c.thread;
    const std::string from = hour + ":00", to = hour + ":30";
    ids.push_back(block(from, to, "suggestion", "graph_node:" + std::to_string(node)));
    expect += c.withdrawn ? 1 : 0;
    ++node;
    // Steps the hour with a leading zero kept, from 08 to 09 to 10. Nine cases end at 16:00, clear
    // of the held block at 20:00.
    hour = (std::stoi(hour) + 1 < 10 ? "0" : "") + std::to_string(std::stoi(hour) + 1);
  }
  // The same settled thread behind an owner-held plan calendar copy keeps its block.
  threads[200] = thread("done");
  const auto held = block("20:00", "20:30", "suggestion", "graph_node:200");
  mirror(held, true);
  EXPECT_EQ(withdraw_settled(con, cfg, clock, agenda), expect);
  // A withdrawn block stays in the table with status moved; its row is not deleted.
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(status_of(ids[i]), cases[i].withdrawn ? "moved" : "planned") << cases[i].name;
  EXPECT_EQ(status_of(held), "planned");
  const auto changes = ordered_json::parse(*con.scalar_text(
      "SELECT changes FROM agenda_revisions WHERE trigger = ? AND agenda_id = ?", {std::string(SETTLED_TRIGGER), agenda}));
  ASSERT_EQ(changes.size(), static_cast<std::size_t>(expect));
  // Entries follow the order of the blocks, and each names the thread state that justified the
  // withdrawal.
  EXPECT_EQ(changes[0], (ordered_json{{"block_id", ids[0]}, {"source_state", "done"}}));
  // The case follows the draft's new fingerprint in the same transaction.
  const auto view = tomorrow_work::get_context(con, clock, agenda);
  EXPECT_EQ(view["operation_payload"]["fingerprint"], tomorrow_work::fingerprint(con, agenda));
  // Nothing more is settled: nothing is written.
  EXPECT_EQ(withdraw_settled(con, cfg, clock, agenda), 0);
  // The second call found nothing and added no empty revision.
  EXPECT_EQ(rows(SETTLED_TRIGGER), 1);
}

// Runs both steps through day_draft::prepare_tomorrow. The order shows in the reply: item 1 is the
// 14:00 block only because the settled one at 12:00 was withdrawn first; otherwise item 1 would be
// the 12:00 block.
TEST_F(WholeDayReview, WholeDayPreparationWithdrawsSettledWorkAndReviewsTheRest) {
  threads[300] = {{"drafts", ordered_json::array()}, {"questions", ordered_json::array()},
                  {"pending_actions", ordered_json::array()}, {"resolution", {{"state", "done"}}},
                  {"engagement", nullptr}};
  block("08:00", "10:00", "free");
  const auto settled = block("12:00", "13:00", "suggestion", "graph_node:300");
  const auto work = block("14:00", "15:00", "suggestion");
  cfg["baseline"] = {{"enabled", false}};
  // The covered day opens at the wake hour (07:00-08:00, too short); the
  // second opening is the free morning.
  answer({R"({"moves": [{"item": 1, "slot": 2}], "swaps": []})"});
  day_draft::PrepareOptions o;
  o.whole_day = true;
  o.retry = true;
  ::testing::internal::CaptureStderr();
  const auto aid = day_draft::prepare_tomorrow(con, cfg, clock, o);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Preparation returns the existing agenda's id, so it worked on this draft and did not start
  // another. The captured error output is attached to explain a failure.
  ASSERT_EQ(aid, std::optional<std::int64_t>(agenda)) << err;
  EXPECT_EQ(status_of(settled), "moved");
  EXPECT_EQ(rows(SETTLED_TRIGGER), 1);
  EXPECT_EQ(rows(TRIGGER), 1) << err;
  EXPECT_EQ(start_of(work), T("08:00"));
  EXPECT_EQ(*con.scalar_text("SELECT purpose FROM llm_calls ORDER BY id DESC LIMIT 1"), PURPOSE);
}

}  // namespace
}  // namespace kavio::agenda::whole_day_review
