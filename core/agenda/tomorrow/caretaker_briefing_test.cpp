// The saved-day briefing's coverage arithmetic and the pacing review of a
// wall-to-wall draft on a migrated profile file, against the fake model
// server process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/tomorrow/caretaker_briefing.hpp"
#include "agenda/tomorrow/day_draft.hpp"
#include "agenda/planner/guess_lane.hpp"
#include "agenda/store.hpp"
#include "agenda/tomorrow/tomorrow_work.hpp"
#include "agenda/tomorrow/whole_day_review.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "llm/api_keys.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"

namespace kavio::agenda::day_draft {
namespace {

using nlohmann::ordered_json;
using testing::peers::FakeModelServer;

// One scripted response in the shape of an Ollama chat reply. The content is itself JSON text, so
// a test hands over the inner object as a string and can make it malformed in any way it likes.
ordered_json pacing_reply(const std::string& content) {
  return {{"json",
           {{"model", "fake-local"},
            {"message", {{"role", "assistant"}, {"content", content}}},
            {"done", true},
            {"prompt_eval_count", 30},
            {"eval_count", 7}}}};
}

// One fake server serves the whole suite and is reset before each test, while the database, clock
// and config are new for every test. SetUp installs process-wide hooks that TearDown must take out
// again.
struct PacingFixture : ::testing::Test {
  static FakeModelServer* engine;
  static void SetUpTestSuite() { engine = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  calendar::testing::TempDb db;
  store::Db& con = db.con;
  ordered_json cfg = {{"timezone", "UTC"}};
  // The evening of 10 March, so the agenda for 2026-03-11 made in SetUp is tomorrow's.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T20:00:00Z")};
  std::int64_t agenda = 0;
  std::vector<RememberedFact> facts{{5, "rev-a", "Needs a quiet hour after lunch"}};

  void SetUp() override {
    engine->reset();
    // Answers every lookup with no key, so results do not depend on what the machine has stored.
    llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
    cfg["local_model"] = {{"provider", "ollama"}, {"name", "fake-local"}, {"base_url", engine->base_url()}};
    cfg["inference"] = {{"mode", "hybrid"}};
    cfg["caretaker"] = {{"enabled", false}};
    cfg["memory"] = {{"local_chat_catch_up_consent", true}};
    agenda = make_agenda("2026-03-11", "UTC");
    whole_day_review::Seams s;
    // A block without evidence yields an empty list, not nullopt; nullopt would make the briefing
    // omit it.
    s.block_refs = [](const ordered_json& b) -> std::optional<std::vector<std::string>> {
      std::vector<std::string> refs;
      if (b.contains("evidence_json") && b["evidence_json"].is_string())
        for (const auto& r : ordered_json::parse(b["evidence_json"].get<std::string>())) refs.push_back(r);
      return refs;
    };
    // Refuses a block as soon as goal:9 is among its refs and permits all others, which gives the
    // tests one known refusal.
    s.planner_refs_allowed = [](store::Db&, const std::vector<std::string>& refs, const util::Clock&) {
      return std::find(refs.begin(), refs.end(), "goal:9") == refs.end();
    };
    whole_day_review::set_seams(std::move(s));
    // Captures this and reads facts at call time, so a test can change facts between two reviews
    // and have the second one see it.
    set_remembered_facts([this](store::Db&, const util::Clock&) { return facts; });
  }
  // The facts reader holds a pointer to this fixture, so it must be cleared before the fixture is
  // destroyed.
  void TearDown() override {
    whole_day_review::set_seams({});
    set_remembered_facts({});
    llm::api_keys::set_keychain_lookup({});
  }
  std::int64_t make_agenda(const std::string& date, const std::string& zone) {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, ?, 'draft', "
             "'2026-03-10T08:00:00Z', '2026-03-10T08:00:00Z')",
             {date, zone});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Inserts a block straight into the table, past the planner. An empty layer is stored as NULL,
  // and a guess gets the atom kind "walk", so the test can later see that opening the slot clears
  // it.
  std::int64_t block(std::int64_t on, const std::string& from, const std::string& to, const std::string& kind,
                     const std::string& evidence = "[]", const std::string& layer = "") {
    con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, flexibility, reason, evidence_json, "
             "layer, atom_kind) VALUES (?, ?, ?, ?, ?, 'flexible', ?, ?, ?, ?)",
             {on, from, to, kind == "free" ? std::string(FREE_TITLE) : "Block " + from, kind,
              kind == "free" ? std::string(FREE_REASON) : std::string(), evidence,
              layer.empty() ? std::optional<std::string>() : std::optional<std::string>(layer),
              kind == "guess" ? std::optional<std::string>("walk") : std::optional<std::string>()});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Guess blocks of 30 minutes from 08:00 on; their ids.
  std::vector<std::int64_t> guesses(int n) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      char from[32], to[32];
      // One guess an hour: i = 0 gives 08:00–08:30, i = 4 gives 12:00–12:30. The half-hour gaps
      // keep the slots apart, and n must stay at 16 or less for the hour to be valid.
      std::snprintf(from, sizeof from, "2026-03-11T%02d:00:00Z", 8 + i);
      std::snprintf(to, sizeof to, "2026-03-11T%02d:30:00Z", 8 + i);
      ids.push_back(block(agenda, from, to, "guess"));
    }
    return ids;
  }
  std::size_t calls() { return engine->requests().size(); }
  // The replies are listed in the order in which the calls are expected.
  void answer(const std::vector<std::string>& replies) {
    ordered_json list = ordered_json::array();
    for (const auto& r : replies) list.push_back(pacing_reply(r));
    engine->script("/api/chat", list);
  }
  // Counts the reviews that were recorded. Rejected or failed answers leave no such row, so zero
  // means that nothing was accepted.
  std::int64_t reviews() {
    return *con.scalar_int("SELECT COUNT(*) FROM agenda_revisions WHERE agenda_id = ? AND trigger = ?",
                           {agenda, std::string(PACING_TRIGGER)});
  }
  std::string kind_of(std::int64_t id) { return *con.scalar_text("SELECT kind FROM agenda_blocks WHERE id = ?", {id}); }
};
FakeModelServer* PacingFixture::engine = nullptr;

using PacingReview = PacingFixture;

TEST_F(PacingReview, BriefingCountsCoverageOnceWithinTheCivilDay) {
  block(agenda, "2026-03-11T08:00:00Z", "2026-03-11T10:00:00Z", "anchor", "[\"event:1\"]");
  block(agenda, "2026-03-11T09:00:00Z", "2026-03-11T11:00:00Z", "suggestion", "[\"goal:1\"]");   // overlaps
  block(agenda, "2026-03-11T12:00:00Z", "2026-03-11T13:00:00Z", "free");
  block(agenda, "2026-03-11T23:00:00Z", "2026-03-12T01:00:00Z", "guess");   // past midnight
  block(agenda, "2026-03-11T14:00:00Z", "2026-03-11T15:00:00Z", "baseline", "[]", "layer1");
  block(agenda, "2026-03-11T16:00:00Z", "2026-03-11T17:00:00Z", "suggestion", "[\"goal:9\"]");   // not permitted
  const auto moved = block(agenda, "2026-03-11T18:00:00Z", "2026-03-11T19:00:00Z", "suggestion", "[\"goal:1\"]");
  con.exec("UPDATE agenda_blocks SET status = 'moved' WHERE id = ?", {moved});
  con.commit();
  const auto b = caretaker_briefing::for_plan(con, agenda, &clock);
  ASSERT_TRUE(b.is_object());
  EXPECT_EQ(b["plan_status"], "draft");
  EXPECT_EQ(b["civil_day_seconds"], 86400);
  // 08:00–11:00 as a union of the anchor and the proposal, the free hour, the baseline hour and
  // the guess cut at midnight make six hours.
  EXPECT_EQ(b["covered_seconds"], (3 + 1 + 1 + 1) * 3600);
  EXPECT_EQ(b["unscheduled_seconds"], 86400 - 6 * 3600);
  // The free hour at 12:00 is overlapped by nothing, so all of it stays unassigned.
  EXPECT_EQ(b["unassigned_seconds"], 3600);
  EXPECT_EQ(b["grounded_seconds"], 4 * 3600);   // anchor, proposal (union 3h) and the personalised baseline
  // The goal:9 block is the one omitted. The moved block is filtered out by the query and never
  // enters the count.
  EXPECT_EQ(b["blocks_omitted"], 1);
  std::vector<std::string> bases;
  for (const auto& x : b["blocks"]) bases.push_back(x["basis"]);
  // Blocks come in start order, so the guess at 23:00 is last although it was inserted before the
  // baseline.
  EXPECT_EQ(bases, (std::vector<std::string>{"calendar_anchor", "evidence_linked_proposal", "unassigned",
                                             "baseline_personalised", "guess"}));
  // Clocks going back: a day of 25 hours.
  const auto autumn = make_agenda("2026-10-25", "Europe/Berlin");
  // 25 × 3600. An agenda with no blocks still reports the length of its day.
  EXPECT_EQ(caretaker_briefing::for_plan(con, autumn, &clock)["civil_day_seconds"], 90000);
  // Clocks going forward: 23 × 3600 = 82800.
  const auto spring = make_agenda("2026-03-29", "Europe/Berlin");
  EXPECT_EQ(caretaker_briefing::for_plan(con, spring, &clock)["civil_day_seconds"], 82800);
  con.exec("UPDATE agendas SET status = 'superseded' WHERE id = ?", {spring});
  con.commit();
  // The same agenda gave an object a moment ago; the status alone turns the result into null.
  EXPECT_TRUE(caretaker_briefing::for_plan(con, spring, &clock).is_null());
}

// Each case breaks one condition of the review and keeps the others, so a call in any of them
// points to the condition that no longer holds.
TEST_F(PacingReview, NoCallWithoutEnoughGuessesOrContext) {
  struct Case {
    const char* name;
    int guesses;
    // Held as JSON and not as bool, so that the text "true" can be tried; it must not count as
    // consent.
    ordered_json consent;
    std::vector<RememberedFact> facts;
  };
  const std::vector<Case> cases = {
      {"five guesses", 5, true, facts},
      {"no consent", 8, false, facts},
      {"consent as text", 8, "true", facts},
      {"only an oversized fact", 8, true, {{6, "rev", std::string(401, 'x')}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one agenda. Without this, the guesses of earlier cases would add up and lift
    // a later count.
    con.exec("DELETE FROM agenda_blocks");
    con.commit();
    guesses(c.guesses);
    cfg["memory"]["local_chat_catch_up_consent"] = c.consent;
    // The cases hold their own copies of the list, so this replaces whatever the case before left
    // in the reader.
    facts = c.facts;
    _review_pacing(con, cfg, clock, agenda);
    EXPECT_EQ(calls(), 0u);
    EXPECT_EQ(reviews(), 0);
  }
}

TEST_F(PacingReview, ChosenGuessesBecomeOpenTimeOncePerContext) {
  const auto ids = guesses(8);   // six remain eligible after the first review
  facts.push_back({7, "rev-b", std::string(401, 'y')});   // over the byte bound: never sent
  // The review refreshes the case's fingerprint after its write, so a case has to exist for the
  // check further down.
  tomorrow_work::ensure_case(con, clock, agenda);
  // The first reply opens the slots at 09:00 and 12:00. The second, an empty list, is kept for the
  // call after the fact has changed.
  answer({"{\"open_slots\": [" + std::to_string(ids[1]) + ", " + std::to_string(ids[4]) + "]}",
          R"({"open_slots": []})"});
  _review_pacing(con, cfg, clock, agenda);
  ASSERT_EQ(calls(), 1u);
  const auto req = engine->requests()[0];
  EXPECT_EQ(req.path, "/api/chat");
  EXPECT_NE(req.body.find("Needs a quiet hour after lunch"), std::string::npos);
  // The oversized fact is dropped before the packet is built, so no part of it may show up in the
  // request.
  EXPECT_EQ(req.body.find("yyyy"), std::string::npos);
  EXPECT_EQ(*con.scalar_text("SELECT purpose FROM llm_calls ORDER BY id DESC LIMIT 1"), PACING_PURPOSE);
  // Two slots turn free and the other six stay guesses, with their order and ids untouched.
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(kind_of(ids[i]), i == 1 || i == 4 ? "free" : "guess") << i;
  const auto freed = con.query_one("SELECT title, reason, consequence, source_ref, atom_kind, revision FROM agenda_blocks "
                                   "WHERE id = ?",
                                   {ids[1]});
  EXPECT_EQ(freed->get_text("title"), FREE_TITLE);
  EXPECT_EQ(freed->get_text("reason"), PACING_REASON);
  EXPECT_EQ(freed->get_text("consequence"), FREE_CONSEQUENCE);
  EXPECT_FALSE(freed->opt_text("atom_kind").has_value());
  EXPECT_EQ(freed->get_int("revision"), 1);
  // Both opened slots are also recorded as spans closed to guesses, so a later strip does not fill
  // them again.
  EXPECT_EQ(guess_lane::no_guess_spans(con, agenda).size(), 2u);
  const auto changes = ordered_json::parse(*con.scalar_text(
      "SELECT changes FROM agenda_revisions WHERE agenda_id = ? AND trigger = ?", {agenda, std::string(PACING_TRIGGER)}));
  EXPECT_EQ(changes["open_slots"], ordered_json::array({ids[1], ids[4]}));
  EXPECT_EQ(changes["local_memory_refs"], ordered_json::array({"memory:5"}));
  // The calendar holds nothing here, so this digest is null and memory alone justified the call.
  EXPECT_TRUE(changes["dated_context_digest"].is_null());
  EXPECT_TRUE(changes["local_memory_digest"].is_string());
  // The case follows the draft.
  EXPECT_EQ(tomorrow_work::get_context(con, clock, agenda)["operation_payload"]["fingerprint"],
            tomorrow_work::fingerprint(con, agenda));
  // Unchanged context and memory: no second call. A changed fact allows one.
  _review_pacing(con, cfg, clock, agenda);
  EXPECT_EQ(calls(), 1u);
  // The digest is built from id and revision, so a new revision is enough to allow another review,
  // even with the same text.
  facts[0].revision = "rev-c";
  _review_pacing(con, cfg, clock, agenda);
  EXPECT_EQ(calls(), 2u);
  EXPECT_EQ(reviews(), 2);   // the empty answer is recorded too
  EXPECT_EQ(kind_of(ids[0]), "guess");
}

// One bad entry voids the whole answer: nothing is opened and no review is recorded.
TEST_F(PacingReview, InvalidAnswersChangeNothing) {
  const auto ids = guesses(6);
  // A real block of the same agenda, but not a guess, so naming it must fail on eligibility and
  // not on existence.
  const auto anchor = block(agenda, "2026-03-11T18:00:00Z", "2026-03-11T19:00:00Z", "anchor", "[\"event:1\"]");
  const std::string g = std::to_string(ids[0]);
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"non-guess block", "{\"open_slots\": [" + std::to_string(anchor) + "]}"},
      {"duplicate id", "{\"open_slots\": [" + g + ", " + g + "]}"},
      {"four ids", "{\"open_slots\": [" + std::to_string(ids[0]) + ", " + std::to_string(ids[1]) + ", " +
                       std::to_string(ids[2]) + ", " + std::to_string(ids[3]) + "]}"},
      {"boolean", R"({"open_slots": [true]})"},
      {"text id", "{\"open_slots\": [\"" + g + "\"]}"},
      {"not a list", "{\"open_slots\": " + g + "}"},
      {"no key", R"({"slots": []})"},
  };
  std::vector<std::string> replies;
  for (const auto& c : cases) replies.push_back(c.second);
  answer(replies);
  // Taken once before the loop, so a change made by any of the cases would show in the comparison
  // after it.
  const std::string before = tomorrow_work::fingerprint(con, agenda);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    _review_pacing(con, cfg, clock, agenda);
  }
  // No rejected answer is recorded as a review, which is why all seven cases reach the model with
  // the same context.
  EXPECT_EQ(calls(), cases.size());
  EXPECT_EQ(tomorrow_work::fingerprint(con, agenda), before);
  EXPECT_EQ(reviews(), 0);
  // A failed call is absorbed and changes nothing.
  engine->script("/api/chat", ordered_json::array({ordered_json{{"status", 503}, {"body", "busy"}}}));
  ::testing::internal::CaptureStderr();
  _review_pacing(con, cfg, clock, agenda);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("quendo: whole-day pacing model failed"), std::string::npos);
  EXPECT_EQ(reviews(), 0);
}

// Covers the gap between the model's answer and the write.
TEST_F(PacingReview, CancelledBeforeTheWriteChangesNothing) {
  const auto ids = guesses(6);
  answer({"{\"open_slots\": [" + std::to_string(ids[0]) + "]}"});
  int checks = 0;
  // The review asks twice: once after gathering its inputs and once inside the transaction. The
  // first answer is false, so the call is made; the second is true, so the write is dropped.
  _review_pacing(con, cfg, clock, agenda, [&] { return ++checks >= 2; });
  EXPECT_EQ(calls(), 1u);
  EXPECT_EQ(kind_of(ids[0]), "guess");
  EXPECT_EQ(reviews(), 0);
}

}  // namespace
}  // namespace kavio::agenda::day_draft
