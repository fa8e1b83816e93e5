// Tomorrow's work case on a real SQLite file: the evening draft and the
// planning week, retry eligibility, the claim and its guard across
// connections, recording an outcome, the notice text and the owner's reply.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

#include "agenda/tomorrow/day_draft.hpp"
#include "agenda/planner/day_planner.hpp"
#include "agenda/day/refresh.hpp"
#include "agenda/store.hpp"
#include "agenda/day/tomorrow_routes.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"

namespace kavio::agenda::tomorrow_work {
namespace {

using nlohmann::ordered_json;

// The optional is dereferenced unchecked, so the text must be a valid ISO UTC time. Pass literals
// only.
util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }

// Copies the installed hooks when built and puts them back when destroyed. Planners installed by a
// test often capture that test's locals by reference, so one left behind would be called with dead
// references by a later test in the same process.
struct HooksGuard {
  Hooks saved = hooks();
  ~HooksGuard() { set_hooks(saved); }
};

// Member order matters: con is a reference into db, so db comes first, and the hooks guard comes
// after both, so the hooks are restored before the database goes away. The tests write rows
// through con and let other connections reach the same file by its path.
struct TomorrowFixture : ::testing::Test {
  calendar::testing::TempDb db;
  store::Db& con = db.con;
  ordered_json cfg = {{"timezone", "UTC"}};
  // With the UTC timezone in cfg, local today is 10 March, tomorrow is 11 March, and local
  // midnight is four hours away. The ages and dates in the tests below are measured from this
  // moment unless a test advances the clock.
  util::FixedClock clock{at("2026-03-10T20:00:00Z")};   // a Tuesday evening
  HooksGuard guard;
  int pushes = 0;
  deliver::Push push = deliver::Push::of([this](const deliver::PushNotice&) { ++pushes; });

  // Inserts a bare draft agenda without blocks and commits it, so a second connection to the file
  // can see it. The created time is fixed at 08:00 that day, independent of the clock.
  std::int64_t draft(const std::string& date) {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'draft', "
             "'2026-03-10T08:00:00Z', '2026-03-10T08:00:00Z')",
             {date});
    // Read straight after the insert, because another insert on this connection would replace the
    // value.
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Times are given as HH:MM and joined to the date as UTC, so "09:00" on 2026-03-11 becomes
  // 2026-03-11T09:00:00Z. The title, reason and status defaults suit free time, which most tests
  // need only as room for a suggestion.
  std::int64_t block(std::int64_t agenda, const std::string& date, const std::string& from, const std::string& to,
                     const std::string& kind, const std::string& title = "Unassigned", const std::string& reason = "",
                     const std::string& status = "planned") {
    Block b = block_of(date + "T" + from + ":00Z", date + "T" + to + ":00Z", title, kind, "flexible", 20, reason, "");
    const auto id = insert_block(con, agenda, b);
    // The block is inserted first and moved to another status by a second statement. Both sit
    // before the commit, so other connections see only the final status.
    if (status != "planned") con.exec("UPDATE agenda_blocks SET status = ? WHERE id = ?", {status, id});
    con.commit();
    return id;
  }
  // Reads the case back for assertions. The result stays raw text because it may be empty before
  // an attempt, and parsing "" would throw, while the payload is parsed and so must hold valid
  // JSON. The case must exist, since the row is used without a check.
  ordered_json row(std::int64_t case_id) {
    auto r = con.query_one("SELECT * FROM responsibilities WHERE id = ?", {case_id});
    ordered_json out = ordered_json::object();
    out["state"] = r->get_text("state");
    out["attempt_count"] = r->get_int("attempt_count");
    out["result"] = r->get_text("result");
    out["judgment"] = r->get_text("judgment");
    out["payload"] = ordered_json::parse(r->get_text("operation_payload"));
    return out;
  }
  // A planner that writes one suggestion into the first free slot.
  Hooks writing_planner(std::atomic<int>* calls, std::function<void()> during = {}) {
    // Starts from the hooks installed now and replaces only plan_day, so the others keep working.
    Hooks h = hooks();
    // The order inside is what the tests lean on: count the call, run the interference, run the
    // caller's before_write check, then read the free slots and write. The two callbacks are held
    // by value, but whatever they point to or capture by reference must outlive the installed
    // hook.
    h.plan_day = [calls, during](store::Db& c, const ordered_json&, const util::Clock& clk, const PlanRequest& req) {
      if (calls) ++*calls;
      if (during) during();
      // Runs after the interference and before any write, so a caller that finds its draft changed
      // can throw here and leave no suggestion behind.
      req.before_write();
      // Slots are read only now, so they reflect whatever the interference did to the agenda or
      // the clock.
      auto slots = day_planner::day_slots(c, req.agenda_id, clk.now());
      ordered_json r = {{"status", "planned"}, {"written", 1}, {"reason_codes", ordered_json::array()},
                        {"question", nullptr}, {"goal_ref", nullptr}, {"guessed", 0},
                        {"evidence_refs", ordered_json::array({"goal:1"})}, {"agenda_id", req.agenda_id},
                        {"local_date", *c.scalar_text("SELECT local_date FROM agendas WHERE id = ?", {req.agenda_id})}};
      if (slots.empty()) return r;
      // The 45 is a length in minutes: with 09:00 to 17:00 free, the suggestion lands at 09:00 and
      // ends at 09:45, as the two-retries test checks.
      day_planner::_write_suggestion(c, req.agenda_id, slots.front(), "Draft the budget", "It moves goal 1.",
                                     {"goal:1"}, std::nullopt, 45, "goal:1");
      return r;
    };
    return h;
  }
};

// The callback counts agendas at the moment it runs. The first pass must see 0, which shows that
// it ran ahead of drafting, and the second must see the drafts left by the first, which shows that
// it runs on each pass and not just once.
TEST_F(TomorrowFixture, TheRequestRepairRunsBeforeAnyDraftIsComposed) {
  std::vector<std::int64_t> agendas_seen;
  day_draft::set_request_repair([&](store::Db& c, const util::Clock& k) {
    EXPECT_EQ(k.now(), clock.now());
    agendas_seen.push_back(*c.scalar_int("SELECT COUNT(*) FROM agendas"));
  });
  day_draft::propose_tomorrow(con, cfg, clock, push);
  day_draft::propose_tomorrow(con, cfg, clock, push);
  // Cleared before the assertions because the callback holds a local vector by reference. A
  // failing ASSERT returns at once, and a callback still installed then would write into a
  // destroyed vector when a later test proposes a day.
  day_draft::set_request_repair({});
  ASSERT_EQ(agendas_seen.size(), 2u);
  EXPECT_EQ(agendas_seen[0], 0);
  EXPECT_GT(agendas_seen[1], 0);
}

// The test installs no planner for the first pass, so the attempt ends as model_failed. The day
// still gets its baseline blocks and the owner still gets a notice, while the case is left blocked
// and ready for a retry.
TEST_F(TomorrowFixture, EveningDraftWithoutPlannerBlocksOnceAndOffersOnce) {
  const auto rec = day_draft::propose_tomorrow(con, cfg, clock, push);
  ASSERT_TRUE(rec.has_value());
  // BETWEEN includes both ends, so 10 to 16 March is seven dates: today, tomorrow and the five
  // days after.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(DISTINCT local_date) FROM agendas WHERE status = 'draft' AND local_date "
                            "BETWEEN '2026-03-10' AND '2026-03-16'"),
            7);
  auto c = con.query_one("SELECT * FROM responsibilities WHERE work_key = 'tomorrow-plan:2026-03-11'");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->get_int("source_node_id"), 0);
  EXPECT_EQ(c->get_text("source_reason"), "scheduled_tomorrow_draft");
  EXPECT_EQ(c->get_text("operation"), "prepare");
  EXPECT_TRUE(c->is_null("next_wakeup"));
  EXPECT_EQ(c->get_text("state"), "blocked");
  EXPECT_EQ(c->get_int("attempt_count"), 1);
  EXPECT_EQ(c->get_text("judgment"), "Tomorrow planning needs attention");
  const auto result = ordered_json::parse(c->get_text("result"));
  EXPECT_EQ(result["reason_codes"], ordered_json::array({"model_failed"}));
  const auto payload = ordered_json::parse(c->get_text("operation_payload"));
  EXPECT_EQ(payload["protocol"], PROTOCOL);
  EXPECT_EQ(payload["recommendation_id"], *rec);
  // ISO dates sort as text in calendar order, so the comparison picks the keys for 12 to 16 March,
  // five cases, and leaves out tomorrow's own. The LIKE pattern has no space after the colon, so
  // it relies on the payload being stored as compact JSON.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM responsibilities WHERE work_key > 'tomorrow-plan:2026-03-11' "
                            "AND operation_payload LIKE '%\"window_only\":true%'"),
            5);
  auto n = con.query_one("SELECT message FROM recommendations WHERE id = ? AND type = 'tomorrow_plan'", {*rec});
  ASSERT_TRUE(n.has_value());
  EXPECT_NE(n->get_text("message").find("I couldn't reach the planning model, so I haven't added a work block."),
            std::string::npos);
  EXPECT_NE(n->get_text("message").find(day_draft::CLOSING_LINE), std::string::npos);
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM unresolved WHERE kind = 'tomorrow_unwritten' "
                            "AND key = 'tomorrow:2026-03-11' AND resolved_at IS NULL"),
            1);
  EXPECT_GT(*con.scalar_int("SELECT COUNT(*) FROM agenda_blocks b JOIN agendas a ON a.id = b.agenda_id "
                            "WHERE a.local_date = '2026-03-11' AND b.kind = 'baseline'"),
            0);

  // The second pass plans nothing and offers nothing.
  std::atomic<int> calls = 0;
  // A planner that works is installed before the second pass, so zero calls means the pass chose
  // not to plan, and not that no planner was there to count.
  set_hooks(writing_planner(&calls));
  EXPECT_FALSE(day_draft::propose_tomorrow(con, cfg, clock, push).has_value());
  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM recommendations WHERE type = 'tomorrow_plan'"), 1);

  // The window's handle and a retry that now writes grounded work.
  const auto handle = routes::get_tomorrow_work(con, cfg, clock).body;
  EXPECT_EQ(handle["state"], "blocked");
  EXPECT_EQ(handle["can_retry"], true);
  EXPECT_EQ(handle["attempt_count"], 1);
  EXPECT_EQ(handle["summary"], "I couldn't reach the planning model, so I haven't added work.");
  const auto ok = routes::post_tomorrow_retry(con, cfg, clock, util::canonical_json(handle));
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body["ok"], true);
  EXPECT_EQ(ok.body["status"], "planned");
  EXPECT_EQ(calls.load(), 1);
  const auto after = row(c->get_int("id"));
  EXPECT_EQ(after["state"], "waiting_owner");
  EXPECT_EQ(after["judgment"], "Tomorrow has grounded work");
  EXPECT_TRUE(after["payload"]["planning_basis_digest"].is_string());
  // A finished retry leaves no claim behind. A token still in the payload would make the case look
  // as if an attempt were under way.
  EXPECT_FALSE(after["payload"].contains("retry_token"));
  // The same handle again: refused, no model call.
  const auto again = routes::post_tomorrow_retry(con, cfg, clock, util::canonical_json(handle));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], NO_LONGER_RETRYABLE);
  EXPECT_EQ(calls.load(), 1);
}

// Two kinds of bad input get different answers. Text that is not JSON is told what was expected,
// while JSON whose case_id is a boolean instead of a number gets 409, a request to refresh and a
// null context. There is no agenda in this database, so the plain read returns null too.
TEST_F(TomorrowFixture, RetryRouteBadInput) {
  EXPECT_EQ(routes::post_tomorrow_retry(con, cfg, clock, "not json").body,
            ordered_json({{"error", "expected tomorrow plan context"}}));
  const auto r = routes::post_tomorrow_retry(con, cfg, clock, R"({"case_id": true, "agenda_id": 1})");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["error"], REFRESH_BEFORE_RETRY);
  EXPECT_TRUE(r.body["plan_context"].is_null());
  EXPECT_TRUE(routes::get_tomorrow_work(con, cfg, clock).body.is_null());
}

// A second connection edits the draft while the planner is thinking. The retry must then throw,
// keep the owner's edit, write no suggestion and leave the case blocked under a reason of its own.
TEST_F(TomorrowFixture, DraftEditedDuringPlanningDiscardsTheReply) {
  const auto agenda = draft("2026-03-11");
  block(agenda, "2026-03-11", "09:00", "17:00", "free");
  const auto case_id = ensure_case(con, clock, agenda);
  // Puts the case where a failed first attempt leaves it. The json('true') call matters: it stores
  // a JSON boolean, where SQLite's bare true would be stored as the number 1.
  con.exec("UPDATE responsibilities SET state = 'blocked', attempt_count = 1, result = ?, operation_payload = "
           "json_set(operation_payload, '$.plan_attempted', json('true')) WHERE id = ?",
           {R"({"status":"failed","written":0,"reason_codes":["model_failed"]})", case_id});
  con.commit();
  const auto handle = public_context(get_context(con, clock, agenda, &cfg));
  ASSERT_EQ(handle["can_retry"], true);
  const std::string path = db.path;
  set_hooks(writing_planner(nullptr, [path, agenda] {
    store::Db other = store::Db::open(path);
    // SQLite allows one writer at a time, so this update can succeed only if the retrying
    // connection holds no write transaction while the planner runs. Keeping a transaction open
    // across the model call would lock the owner out of editing.
    other.exec("UPDATE agenda_blocks SET title = 'Edited', revision = revision + 1 WHERE agenda_id = ?", {agenda});
    other.commit();
  }));
  try {
    retry_planning(con, cfg, clock, handle);
    FAIL() << "expected a conflict";
  } catch (const RetryConflict& e) {
    EXPECT_STREQ(e.what(), DRAFT_CHANGED);
  }
  const auto r = row(case_id);
  EXPECT_EQ(r["state"], "blocked");
  EXPECT_EQ(ordered_json::parse(r["result"].get<std::string>())["reason_codes"][0], "draft_changed_during_retry");
  // The discarded attempt still counts, so the number goes from 1 to 2.
  EXPECT_EQ(r["attempt_count"], 2);
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND kind = 'suggestion'", {agenda}), 0);
}

// Both retries carry the same handle, and the second starts while the first is inside the planner.
// The overlap is forced by the hook and not left to thread timing, so the outcome is the same on
// each run.
TEST_F(TomorrowFixture, TwoRetriesAtOnceClaimOnce) {
  const auto agenda = draft("2026-03-11");
  block(agenda, "2026-03-11", "09:00", "17:00", "free");
  const auto case_id = ensure_case(con, clock, agenda);
  con.exec("UPDATE responsibilities SET state = 'blocked', attempt_count = 1, result = ?, operation_payload = "
           "json_set(operation_payload, '$.plan_attempted', json('true')) WHERE id = ?",
           {R"({"status":"failed","written":0,"reason_codes":["model_failed"]})", case_id});
  con.commit();
  const auto handle = public_context(get_context(con, clock, agenda, &cfg));
  std::atomic<int> calls = 0;
  std::atomic<bool> second_done = false;
  std::string second_error;
  const std::string path = db.path;
  set_hooks(writing_planner(&calls, [&] {
    // While the first attempt holds its claim, the second is refused.
    std::thread t([&] {
      // The thread opens its own connection, so the refusal has to come from the claim stored in
      // the file and not from state held by the first connection.
      store::Db other = store::Db::open(path);
      try {
        retry_planning(other, cfg, clock, handle);
      } catch (const RetryUnavailable& e) {
        second_error = e.what();
      }
      second_done = true;
    });
    // Joining inside the planner keeps the first claim held for the whole of the second attempt.
    // It also makes second_error readable afterwards without a lock.
    t.join();
  }));
  const auto reply = retry_planning(con, cfg, clock, handle);
  EXPECT_TRUE(second_done.load());
  EXPECT_EQ(second_error, NO_LONGER_RETRYABLE);
  // A count of one shows that the second retry was turned away before it reached the planner, not
  // after spending a model call.
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(reply["status"], "planned");
  auto s = con.query_one("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND kind = 'suggestion'", {agenda});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->get_text("start_at"), "2026-03-11T09:00:00Z");
  EXPECT_EQ(s->get_text("end_at"), "2026-03-11T09:45:00Z");
  EXPECT_EQ(row(case_id)["state"], "waiting_owner");
}

// The clock goes from 20:11 to 00:11 on 11 March while the planner runs. The draft is for 12
// March, still a future day after the jump, so the conflict comes from the change of local date
// and not from the draft's day having arrived.
TEST_F(TomorrowFixture, RetryAcrossLocalMidnightIsDiscarded) {
  const auto agenda = draft("2026-03-12");
  block(agenda, "2026-03-12", "09:00", "17:00", "free");
  const auto case_id = ensure_case(con, clock, agenda);
  // A case that was never attempted is not retryable while it is fresh: the eligibility table
  // below refuses one of 5 minutes and accepts one of 11.
  clock.advance(util::Span{.minutes = 11});
  const auto handle = public_context(get_context(con, clock, agenda, &cfg));
  ASSERT_EQ(handle["can_retry"], true);   // never attempted, 11 minutes old
  set_hooks(writing_planner(nullptr, [this] { clock.advance(util::Span{.hours = 4}); }));
  EXPECT_THROW(retry_planning(con, cfg, clock, handle), RetryConflict);
  EXPECT_EQ(row(case_id)["state"], "blocked");
}

// Each row overwrites the same case and reads can_retry back. With the clock at 20:00, a time of
// 19:55 is 5 minutes old and 19:49 is 11, which puts the rows on either side of the waiting limit.
// Unreadable times go opposite ways: a claim with one counts as abandoned and may be retried,
// while an unattempted case with one may not.
TEST_F(TomorrowFixture, RetryEligibilityInOrder) {
  const auto agenda = draft("2026-03-11");
  block(agenda, "2026-03-11", "09:00", "17:00", "free");
  const auto case_id = ensure_case(con, clock, agenda);
  struct Case {
    const char* name;
    std::string state;
    std::string result;
    bool attempted;
    int attempts;
    std::optional<std::string> claim_at;   // retry_token with this start
    std::string updated_at;
    bool expected;
  };
  // The two results differ only in their reason code, so the first two rows show that the code
  // decides: model_failed may be retried and planning_stopped may not.
  const std::string failed = R"({"status":"failed","written":0,"reason_codes":["model_failed"]})";
  const std::string stopped = R"({"status":"failed","written":0,"reason_codes":["planning_stopped"]})";
  const std::vector<Case> cases = {
      {"blocked on a transient code", "blocked", failed, true, 1, std::nullopt, "2026-03-10T19:59:00Z", true},
      {"blocked after a stop", "blocked", stopped, true, 1, std::nullopt, "2026-03-10T19:59:00Z", false},
      {"working under a fresh claim", "working", failed, true, 1, "2026-03-10T19:55:00Z", "2026-03-10T19:55:00Z", false},
      {"claim abandoned after 11 minutes", "working", failed, true, 1, "2026-03-10T19:49:00Z", "2026-03-10T19:49:00Z", true},
      {"unreadable claim time", "working", failed, true, 1, "yesterday", "2026-03-10T19:49:00Z", true},
      {"never attempted, 5 minutes old", "pending", "", false, 0, std::nullopt, "2026-03-10T19:55:00Z", false},
      {"never attempted, 11 minutes old", "pending", "", false, 0, std::nullopt, "2026-03-10T19:49:00Z", true},
      {"never attempted, unreadable time", "pending", "", false, 0, std::nullopt, "soon", false},
      {"waiting with nothing repaired", "waiting_owner", R"({"status":"planned","written":0})", true, 1, std::nullopt,
       "2026-03-10T19:00:00Z", false},
  };
  for (const auto& c : cases) {
    ordered_json p = ordered_json::parse(*con.scalar_text("SELECT operation_payload FROM responsibilities WHERE id = ?", {case_id}));
    p["plan_attempted"] = c.attempted;
    // The digest is computed afresh for each row and so matches the draft, which leaves the row's
    // own columns to decide the outcome.
    p["planning_basis_digest"] = *planning_basis_digest(con, clock, agenda);
    // Both claim fields are removed first, or a claim set by an earlier row would carry over into
    // rows that have none.
    p.erase("retry_token");
    p.erase("retry_started_at");
    if (c.claim_at) {
      p["retry_token"] = std::string(32, 'a');
      p["retry_started_at"] = *c.claim_at;
    }
    con.exec("UPDATE responsibilities SET state = ?, result = ?, attempt_count = ?, updated_at = ?, operation_payload = ? "
             "WHERE id = ?",
             {c.state, c.result, c.attempts, c.updated_at, util::canonical_json(p), case_id});
    con.commit();
    EXPECT_EQ(get_context(con, clock, agenda, &cfg)["can_retry"], c.expected) << c.name;
  }
  // A draft that is no longer a draft is never retryable.
  con.exec("UPDATE agendas SET status = 'accepted' WHERE id = ?", {agenda});
  con.commit();
  EXPECT_EQ(get_context(con, clock, agenda, &cfg)["can_retry"], false);
}

// One case follows the date, not the agenda. Declining the draft makes its agenda unusable for a
// case, and the next draft for the same date takes over the same case id with attempts and result
// cleared.
TEST_F(TomorrowFixture, DeclinedDraftRebindsTheSameCase) {
  const auto first = draft("2026-03-11");
  const auto case_id = ensure_case(con, clock, first);
  // Gives the case a history first, so the reset to 0 attempts and an empty result can be seen.
  con.exec("UPDATE responsibilities SET attempt_count = 2, result = '{\"status\":\"failed\"}' WHERE id = ?", {case_id});
  con.commit();
  ASSERT_TRUE(decline_draft(con, clock, first));
  EXPECT_THROW(ensure_case(con, clock, first), util::ValueError);
  const auto second = draft("2026-03-11");
  EXPECT_EQ(ensure_case(con, clock, second), case_id);
  const auto r = row(case_id);
  EXPECT_EQ(r["attempt_count"], 0);
  EXPECT_EQ(r["result"], "");
  EXPECT_EQ(r["payload"]["agenda_id"], second);
}

// Without an agenda id the read has to choose. Today's case is returned while it is alone, then
// tomorrow's once it exists.
TEST_F(TomorrowFixture, UndatedReadPrefersTheSingleLaterCase) {
  const auto today = draft("2026-03-10");
  ensure_case(con, clock, today);
  EXPECT_FALSE(get_context(con, clock).is_null());
  const auto tomorrow = draft("2026-03-11");
  const auto tomorrow_case = ensure_case(con, clock, tomorrow);
  EXPECT_EQ(get_context(con, clock)["case_id"], tomorrow_case);
  // A window-only later case stays invisible until adopted.
  const auto later = draft("2026-03-13");
  // The final true marks the case as window-only. The undated read passes over it, but asking for
  // its agenda by id still finds it.
  ensure_case(con, clock, later, true);
  EXPECT_EQ(get_context(con, clock)["case_id"], tomorrow_case);
  EXPECT_FALSE(get_context(con, clock, later).is_null());
}

// Each refusal isolates one fault: first a result for another agenda, then the right agenda with
// the wrong date, then both right but with a question attached. Direct recording throws for all
// three, whereas the persisting wrapper stores a failure instead.
TEST_F(TomorrowFixture, RecordingRefusesForeignResultsAndDuplicateQuestions) {
  const auto agenda = draft("2026-03-11");
  const auto other = draft("2026-03-12");
  const auto case_id = ensure_case(con, clock, agenda);
  ordered_json r = {{"status", "planned"}, {"written", 0}, {"agenda_id", other}, {"local_date", "2026-03-11"}};
  EXPECT_THROW(record_plan_result(con, clock, case_id, r), util::ValueError);
  r["agenda_id"] = agenda;
  r["local_date"] = "2026-03-12";
  EXPECT_THROW(record_plan_result(con, clock, case_id, r), util::ValueError);
  r["local_date"] = "2026-03-11";
  r["question"] = "What is the first step?";
  r["goal_ref"] = "goal:1";
  EXPECT_THROW(record_plan_result(con, clock, case_id, r), util::ValueError);
  // Drops whatever the refused recordings may have left uncommitted, so that the commit below
  // covers the learning question alone.
  con.rollback();
  // The learning store already holds that exact question: unusable output.
  con.exec("INSERT INTO learning_questions(created_at, source_ref, question, status) VALUES ('x', "
           "'goal_next_action:1', 'What is the first step?', 'answered')");
  con.commit();
  // The same result that made direct recording throw is turned into a stored failure here, so the
  // case ends blocked with a reason instead of staying unfinished.
  const auto recorded = day_draft::persist_plan_result(con, clock, case_id, r);
  EXPECT_EQ(recorded["status"], "failed");
  EXPECT_EQ(recorded["reason_codes"], ordered_json::array({"invalid_model_output"}));
  EXPECT_EQ(row(case_id)["state"], "blocked");
  // No recommendation was created in this test, so id 999 refers to nothing and cannot be
  // attached.
  EXPECT_THROW(attach_notice(con, clock, case_id, 999), util::ValueError);
}

// Free time is printed as "open" only between other items: the 09:00 gap shows, while the free
// blocks at the start and end of the day do not. The skipped and moved suggestions at 10:00 leave
// no line. A reason follows its title after a dash only when there is one, as with Call Ana but
// not Write memo.
TEST_F(TomorrowFixture, NoticeBodyLines) {
  const auto agenda = draft("2026-03-11");
  block(agenda, "2026-03-11", "07:00", "08:00", "free");
  block(agenda, "2026-03-11", "08:00", "09:00", "anchor", "Stand-up");
  block(agenda, "2026-03-11", "09:00", "10:00", "free");
  block(agenda, "2026-03-11", "10:00", "10:45", "suggestion", "Old idea", "", "skipped");
  block(agenda, "2026-03-11", "10:00", "10:45", "suggestion", "Replaced", "", "moved");
  block(agenda, "2026-03-11", "11:00", "11:45", "suggestion", "Write memo");
  block(agenda, "2026-03-11", "12:00", "12:45", "suggestion", "Call Ana", "It is owed.");
  block(agenda, "2026-03-11", "13:00", "14:00", "guess", "Admin");
  block(agenda, "2026-03-11", "14:00", "22:00", "free");
  struct Case {
    int layer0, total;
    bool template_line;
  };
  // The template line needs more than half: 60 of 120 is exactly half and adds nothing, while 61
  // of 120 adds it.
  for (const Case& c : {Case{60, 120, false}, Case{61, 120, true}}) {
    store::kv_set(con, "plan.specificity.2026-03-11",
                  util::canonical_json({{"local_date", "2026-03-11"}, {"layer0", c.layer0}, {"total", c.total}}));
    con.commit();
    const std::string body = day_draft::draft_body(con, cfg, clock, agenda);
    std::string expected =
        "08:00 Stand-up\nopen\n11:00 why not: Write memo\n12:00 why not: Call Ana — It is owed.\n13:00 my guess: Admin\n";
    if (c.template_line)
      expected += "Most of tomorrow is my generic template — I still don't know when you actually wake up.\n";
    expected += day_draft::CLOSING_LINE;
    EXPECT_EQ(body, expected) << c.layer0;
  }
}

// Fifteen half-hour items run from 07:00 to 21:30 on the other day. The line says "and 3 more", so
// twelve are named and the rest are only counted. With no free block on that day, its open time is
// 0m.
TEST_F(TomorrowFixture, WindowLinesCapPlacedItems) {
  const auto target = draft("2026-03-11");
  const auto other = draft("2026-03-12");
  for (int i = 0; i < 15; ++i) {
    // Six characters hold HH:MM and the closing null, which fits because the hours run from 07 to
    // 21.
    char from[6], to[6];
    std::snprintf(from, sizeof from, "%02d:00", 7 + i);
    std::snprintf(to, sizeof to, "%02d:30", 7 + i);
    block(other, "2026-03-12", from, to, "intention", "Item " + std::to_string(i));
  }
  const auto lines = window_lines(con, cfg, clock, target);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "THIS PLAN IS FOR: Tomorrow, Wednesday 11 March.");
  std::string line;
  // Searching backwards from position 0 is a starts-with test. If no line matches, the string
  // stays empty and the checks below fail.
  for (const auto& l : lines)
    if (l.rfind("- Thursday 12 March:", 0) == 0) line = l;
  EXPECT_NE(line.find("07:00 Item 0 (owner's)"), std::string::npos) << line;
  EXPECT_NE(line.find("; and 3 more; open 0m"), std::string::npos) << line;
  EXPECT_NE(std::find(lines.begin(), lines.end(), "- Today, Tuesday 10 March: no plan yet"), lines.end());
  // Minutes are padded to two digits once there is an hour, so 65 gives 1h 05m. Under an hour only
  // minutes appear, and a negative span is shown as 0m.
  EXPECT_EQ(open_span(65), "1h 05m");
  EXPECT_EQ(open_span(45), "45m");
  EXPECT_EQ(open_span(-3), "0m");
}

// Adds one draft with free time and a scripted model. A test sets reading to the interpretation
// the model should give, then sends the owner's words through answer, so the wording and its
// interpretation can be made to disagree on purpose.
struct ReplyFixture : TomorrowFixture {
  std::int64_t agenda = 0, case_id = 0;
  int asked = 0;
  ordered_json reading;
  // Returns whatever reading holds at the time of the call, so a test may change it between
  // replies. The counter shows whether the model was asked at all.
  Ask ask = [this](const std::string&, const std::string&, const std::string&) {
    ++asked;
    return reading;
  };
  void SetUp() override {
    agenda = draft("2026-03-11");
    block(agenda, "2026-03-11", "09:00", "17:00", "free");
    case_id = ensure_case(con, clock, agenda);
  }
  // Fetched anew on each call, because a reply that changes the draft or the case makes an earlier
  // handle out of date.
  ordered_json handle() { return public_context(get_context(con, clock, agenda, &cfg)); }
  // A reading carries six keys, and the ones not named by the caller are JSON null, so each test
  // spells out only what it is about.
  static ordered_json op(const std::string& o, ordered_json activity = nullptr, ordered_json block_id = nullptr,
                         const std::string& sensitivity = "ordinary") {
    return {{"operation", o}, {"block_id", block_id}, {"activity", activity}, {"goal_ref", nullptr},
            {"question", nullptr}, {"sensitivity", sensitivity}};
  }
};

TEST_F(ReplyFixture, AcceptKeepsThePlanWithOneReceipt) {
  reading = op("accept");
  const auto h = handle();
  const auto r = answer(con, cfg, clock, "Keep it for tomorrow", h, "turn-1", {}, ask);
  EXPECT_EQ(r["reply"], "I've kept that plan for tomorrow.");
  EXPECT_EQ(*con.scalar_text("SELECT status FROM agendas WHERE id = ?", {agenda}), "accepted");
  EXPECT_EQ(row(case_id)["state"], "done");
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agent_steps WHERE responsibility_id = ? AND tool = 'tomorrow_reply'",
                            {case_id}),
            1);
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agenda_revisions WHERE trigger = 'owner_tomorrow_reply'"), 1);
  // The same turn id with the same old handle is treated as a repeat, although the plan is already
  // accepted. The earlier reply comes back, the model is not asked again and no second receipt is
  // written.
  const auto replay = answer(con, cfg, clock, "Keep it for tomorrow", h, "turn-1", {}, ask);
  EXPECT_EQ(replay["reply"], r["reply"]);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agent_steps WHERE responsibility_id = ?", {case_id}), 1);
}

// Each message meets a reading that must not be acted on, and the owner gets a specific reply.
// Several readings look plausible alone and fail only against the owner's words: the model says
// plumber where the owner said dentist, or accept where the owner also asked for a call to the
// bank.
TEST_F(ReplyFixture, RefusalsLeaveTheDraftAlone) {
  struct Case {
    const char* message;
    ordered_json reading;
    const char* reply;
  };
  // The date rows lean towards refusing: 3/10 and "next week" are not resolved, and even "it may
  // rain" gets the unresolved-date reply. 2026-03-01 is past because today is 10 March. The last
  // two rows cover a reading that is an array and not an object, and an unknown operation.
  const std::vector<Case> cases = {
      {"maybe I'll sort the photos", op("add_activity", "sort the photos"),
       "That sounds like a possibility. Is it the next action you want me to plan, or are you still deciding?"},
      {"Keep it, and add a call to the bank", op("accept"),
       "I've left tomorrow's draft unchanged. I couldn't safely save that additional task from this reply."},
      {"Add the dentist", op("add_activity", "the plumber"),
       "I couldn't identify your exact activity in that reply. Please name the action you want on the plan."},
      {"Add sorting my scans", op("add_activity", "sorting my scans", nullptr, "unknown"),
       "I haven't added those details to the plan. Tell me a neutral activity label to schedule if you'd like."},
      {"Add call the bank on 3/10", op("add_activity", "call the bank"),
       "I haven't changed the plan: I couldn't resolve that date; the task hasn't been added."},
      {"Add call the bank next week", op("add_activity", "call the bank"),
       "I haven't changed the plan: I couldn't resolve that date; the task hasn't been added."},
      {"Add call the bank, it may rain", op("add_activity", "call the bank"),
       "I haven't changed the plan: I couldn't resolve that date; the task hasn't been added."},
      {"Add call the bank today and 12 March", op("add_activity", "call the bank"),
       "I haven't changed the plan: I found more than one date, so I haven't added the task."},
      {"Add call the bank on 2026-03-01", op("add_activity", "call the bank"),
       "I haven't changed the plan: that task date is in the past."},
      {"Add call the bank 31 February 2027", op("add_activity", "call the bank"),
       "I haven't changed the plan: that date does not exist."},
      {"Take it out", op("omit"), "I haven't changed the plan: that generated suggestion is not editable."},
      {"Which one?", ordered_json::array(),
       "I couldn't make a safe change from that reply. Please say which block to change."},
      {"Hm", op("fly"), "Which part of tomorrow's draft should I change?"},
  };
  // Taken once before the loop, so a change made by one row would also show up in the rows after
  // it.
  const std::string before = fingerprint(con, agenda);
  for (const auto& c : cases) {
    reading = c.reading;
    const auto r = answer(con, cfg, clock, c.message, handle(), std::nullopt, {}, ask);
    EXPECT_EQ(r["reply"], c.reply) << c.message;
    EXPECT_EQ(r["handled"], true) << c.message;
    EXPECT_EQ(fingerprint(con, agenda), before) << c.message;
  }
  // Thirteen refusals leave the case as it was created: still pending, with no receipt written.
  EXPECT_EQ(row(case_id)["state"], "pending");
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agent_steps"), 0);
  // No context: ordinary chat; unrelated: ordinary chat with the view.
  EXPECT_EQ(answer(con, cfg, clock, "hello", nullptr, std::nullopt, {}, ask)["handled"], false);
  reading = op("unrelated");
  EXPECT_EQ(answer(con, cfg, clock, "what's the weather", handle(), std::nullopt, {}, ask)["handled"], false);
}

// Runs several replies against one draft, each building on the state left by the last. A
// suggestion may be edited without being named only while it is the sole one.
TEST_F(ReplyFixture, SuggestionEditsAndAddedTasks) {
  const auto only = block(agenda, "2026-03-11", "10:00", "10:45", "suggestion", "Write memo");
  // One suggestion: an omit without a block id takes it out.
  reading = op("omit");
  auto r = answer(con, cfg, clock, "Drop that", handle(), "t-omit", {}, ask);
  EXPECT_EQ(r["reply"], "I've taken that suggestion out and left the time unassigned.");
  EXPECT_EQ(*con.scalar_text("SELECT status FROM agenda_blocks WHERE id = ?", {only}), "skipped");
  EXPECT_EQ(row(case_id)["state"], "waiting_owner");
  // Two suggestions without the owner naming one: refused.
  const auto a = block(agenda, "2026-03-11", "15:00", "15:45", "suggestion", "Call the bank");
  block(agenda, "2026-03-11", "16:00", "16:45", "suggestion", "Sort photos");
  // The reading names a block id, but the owner's first message does not say which suggestion is
  // meant, and two are open. The model's choice alone is not enough. The second message mentions
  // "call the bank", which matches the block's title apart from case, so the replacement goes
  // through.
  reading = op("replace_activity", "water the plants", a);
  r = answer(con, cfg, clock, "Make it water the plants instead", handle(), "t-replace", {}, ask);
  EXPECT_EQ(r["reply"], "I haven't changed the plan: that generated suggestion is not editable.");
  // A fresh turn id, so that this is not taken for a repeat of the refused turn.
  r = answer(con, cfg, clock, "Instead of call the bank, water the plants", handle(), "t-replace2", {}, ask);
  EXPECT_EQ(r["reply"], "Tomorrow's activity is now: \u201cwater the plants\u201d in the same slot.");
  auto in = con.query_one("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND kind = 'intention'", {agenda});
  ASSERT_TRUE(in.has_value());
  EXPECT_EQ(in->get_text("flexibility"), "bounded");
  // The replacement is recorded as the owner's intention, and its source carries the turn id, so
  // the block can be traced back to the reply that made it.
  EXPECT_EQ(in->get_text("source_ref"), "owner_turn:t-replace2");
  // An added task for a date without a plan composes a draft for it; the
  // case's own state does not change.
  reading = op("add_activity", "book the pottery course");
  r = answer(con, cfg, clock, "Also book the pottery course on 14 March", handle(), "t-add", {}, ask);
  EXPECT_EQ(r["reply"], "I've added \u201cbook the pottery course\u201d on 14 March as a provisional 45-minute work "
                        "session.");
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agendas WHERE local_date = '2026-03-14' AND status = 'draft'"), 1);
  EXPECT_EQ(row(case_id)["state"], "waiting_owner");
}

// The day holds no free time, only guesses. The added task takes the start of the first guess,
// 09:00, and that guess is removed, because an owner's request outranks a guess.
TEST_F(ReplyFixture, OnlyGuessesLeftTheFirstGuessGivesWay) {
  // Not committed here. The block calls below commit on the same connection, so the deletion is
  // saved together with the first new guess.
  con.exec("DELETE FROM agenda_blocks WHERE agenda_id = ?", {agenda});
  block(agenda, "2026-03-11", "09:00", "11:00", "guess", "Admin");
  block(agenda, "2026-03-11", "11:00", "13:00", "guess", "Errands");
  // Taken after the blocks are replaced, so the handle describes the draft being edited and not
  // the one from SetUp.
  const auto h = handle();
  reading = op("add_activity", "call the bank");
  const auto r = answer(con, cfg, clock, "Add call the bank", h, "t-guess", {}, ask);
  EXPECT_EQ(r["reply"], "I've added \u201ccall the bank\u201d on 11 March as a provisional 45-minute work session.");
  auto s = con.query_one("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND kind = 'intention'", {agenda});
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->get_text("start_at"), "2026-03-11T09:00:00Z");
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND title = 'Admin'", {agenda}), 0);
}


// The owner's Refresh retries an eligible draft once under the shared lease.
TEST_F(TomorrowFixture, RefreshRetriesTheDraftOnceAndSaysWhatChanged) {
  const auto agenda = draft("2026-03-11");
  block(agenda, "2026-03-11", "09:00", "17:00", "free");
  const auto case_id = ensure_case(con, clock, agenda);
  // Returns the case to a failed first attempt and removes any suggestion from an earlier run, so
  // both halves of the test start alike. It commits because the planner hook reads the file
  // through another connection.
  auto block_case = [&] {
    con.exec("DELETE FROM agenda_blocks WHERE agenda_id = ? AND kind = 'suggestion'", {agenda});
    con.exec("UPDATE responsibilities SET state = 'blocked', attempt_count = 1, result = ?, operation_payload = "
             "json_set(operation_payload, '$.plan_attempted', json('true')) WHERE id = ?",
             {R"({"status":"failed","written":0,"reason_codes":["model_failed"]})", case_id});
    con.commit();
  };
  block_case();
  std::atomic<int> calls = 0;
  ordered_json during;
  const std::string path = db.path;
  set_hooks(writing_planner(&calls, [&] {
    // A second press while the retry runs finds no retry due (the case is
    // claimed) and asks no model.
    store::Db other = store::Db::open(path);
    // This nested run comes from inside the planner. If it retried as well, it would call the
    // planner again and the count below would pass one.
    during = refresh::run(other, cfg, clock);
  }));
  const auto r = refresh::run(con, cfg, clock);
  EXPECT_EQ(r["status"], "planned");
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["retried"], true);
  EXPECT_EQ(r["message"], "Tomorrow's draft has new work to review.");
  EXPECT_EQ(r["plan_context"]["case_id"], case_id);
  EXPECT_EQ(during["status"], "checked");
  EXPECT_EQ(during["retried"], false);
  EXPECT_EQ(calls.load(), 1);
  // The nested press must not disturb the lease of the retry in progress. After both runs it still
  // names this case in its scope and carries the outer run's status.
  const auto lease = ordered_json::parse(*store::kv_get(con, refresh::LEASE_KEY));
  EXPECT_EQ(lease["scope"], "retry:" + std::to_string(case_id));
  EXPECT_EQ(lease["status"], "planned");

  // A draft edited while the retry runs: the case changed, nothing is kept.
  clock.advance(util::Span{.minutes = 1});
  block_case();
  set_hooks(writing_planner(&calls, [path, agenda] {
    store::Db other = store::Db::open(path);
    other.exec("UPDATE agenda_blocks SET title = 'Edited', revision = revision + 1 WHERE agenda_id = ?", {agenda});
    other.commit();
  }));
  // The same kind of edit makes retry_planning throw in the earlier test. Refresh reports it as an
  // ordinary result with ok set to false, so its caller has a status and a message to show and no
  // exception to catch.
  const auto changed = refresh::run(con, cfg, clock);
  EXPECT_EQ(changed["status"], "changed");
  EXPECT_EQ(changed["ok"], false);
  EXPECT_EQ(changed["message"], "The planning case changed during Refresh. Its current state is shown below.");
}

}  // namespace
}  // namespace kavio::agenda::tomorrow_work
