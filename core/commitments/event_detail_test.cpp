// The event detail sweep: the ingest stage over real SQLite, the local
// engine a loopback fake model server.
#include "commitments/event_detail.hpp"

#include <gtest/gtest.h>

#include "commitments/testing/commitments_testing.hpp"
#include "jobs/ingest_job.hpp"
#include "llm/api_keys.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"

namespace kavio::event_detail {
namespace {

using kavio::testing::peers::FakeModelServer;
using nlohmann::ordered_json;
using commitments::testing::at;

// Runs the sweep as the ingest job does, with the model's replies scripted on the fake server.
// Tests insert events and messages, script a reply with answer, call run_stage and then read the
// outbox and the cursor.
class event_detail_sweep : public commitments::testing::CommitmentsTest {
 protected:
  // One server serves the whole suite; SetUp resets it before each test, so replies scripted by
  // one do not reach the next.
  static void SetUpTestSuite() { engine = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    CommitmentsTest::SetUp();
    engine->reset();
    // Finds no key for any name, so the tests do not depend on the keychain of the machine they
    // run on.
    llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
    // The messages in these tests are stamped on the morning of this day, well inside the default
    // 72-hour lookback that applies while no cursor is stored.
    clock = util::FixedClock(at("2026-05-04T12:00:00Z"));
  }
  void TearDown() override {
    llm::api_keys::set_keychain_lookup({});
    CommitmentsTest::TearDown();
  }
  // Built anew on each call, so a test can change extra_actions before running the stage. With the
  // caretaker off, ed_judge takes the local model route, whose base_url is the fake server.
  ordered_json cfg() {
    return {{"timezone", "UTC"},
            {"quiet_hours", ordered_json::array({"07:00", "07:00"})},
            {"caretaker", {{"enabled", false}}},
            {"inference", {{"mode", "hybrid"}}},
            {"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine->base_url()}}},
            {"actions", extra_actions}};
  }
  // Inserts an entry together with its role row. The record id starts with "uid-" and the summary,
  // so the part before its first colon is not blank and candidate_events keeps it.
  std::int64_t event(const std::string& summary, const std::string& ts, const ordered_json& extra = ordered_json::object()) {
    ordered_json p = {{"source_record_id", "uid-" + summary + ":" + ts}, {"summary", summary}, {"location", ""},
                      {"calendar", "Home"}};
    // Fields in extra replace the defaults of the same name, as the Choir calendar does with Home.
    for (auto it = extra.begin(); it != extra.end(); ++it) p[it.key()] = it.value();
    con.exec("INSERT INTO events(ts, source, type, payload, tier) VALUES (?, 'calendar', 'appointment', ?, 1)",
             {ts, p.dump()});
    // Read before the next insert, which would change last_insert_rowid to the role row's id.
    const auto id = con.last_insert_rowid();
    // The entries are the owner's: stored roles, so no role call is needed.
    con.exec("INSERT INTO agenda_event_roles (event_ref, role, subject, confidence, judged_at, user_confirmed)"
             " VALUES (?, 'attend', 'owner', 1, '2026-05-04T11:00:00Z', 1)",
             {"event:" + std::to_string(id)});
    con.commit();
    return id;
  }
  // All messages share chat-1, so a later one carries the earlier ones as context in its prompt.
  // The record id is built from ts, so give each message its own time.
  std::int64_t whatsapp(const std::string& body, const std::string& ts) {
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, processed)"
             " VALUES ('whatsapp', ?, 'chat-1', '+15550100', '[[Contact1]]', ?, ?, 1)",
             {"w" + ts, ts, body});
    con.commit();
    return con.last_insert_rowid();
  }
  // Scripts the replies for /api/chat. A reply with a status key goes through unchanged to play an
  // HTTP error; any other is wrapped as a chat response whose content is the answer as a JSON
  // string, the form in which a model returns it.
  void answer(const std::vector<ordered_json>& replies) {
    ordered_json list = ordered_json::array();
    for (const auto& r : replies) {
      if (r.contains("status")) {
        list.push_back(r);
        continue;
      }
      list.push_back({{"json",
                       {{"model", "small-m"},
                        {"message", {{"role", "assistant"}, {"content", r.dump()}}},
                        {"done", true}}}});
    }
    engine->script("/api/chat", list);
  }
  // Runs just this stage and returns the total of calendar.update rows in the outbox, not the
  // number added by this run. Comparing totals between runs shows whether a run added one.
  int run_stage() {
    auto stages = jobs::ingest_stages(cfg(), clock);
    std::vector<jobs::Stage> only;
    for (auto& s : stages)
      if (s.name == "event_detail") only.push_back(s);
    // Fails if the stage is renamed or no longer registered; otherwise an empty list would run and
    // look like a sweep that found nothing.
    EXPECT_EQ(only.size(), 1u);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    jobs::run_ingest_job(con, only, [](const jobs::StagedOutcome&) {});
    ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // An outage must stay quiet as well: the 503 case goes through this check.
    EXPECT_EQ(err, "");
    return static_cast<int>(*con.scalar_int("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'calendar.update'"));
  }
  // The placeholder sets a key that was never stored apart from one stored as empty text.
  std::string kv(const char* key) { return store::kv_get(con, key).value_or("<none>"); }

  static FakeModelServer* engine;
  ordered_json extra_actions = ordered_json::object();
};
FakeModelServer* event_detail_sweep::engine = nullptr;

TEST_F(event_detail_sweep, ADetailLandsOnTheOneEntryItNamesAndAnOutageKeepsTheMessage) {
  const auto party = event("Birthday party", "2026-05-09T15:00:00Z", {{"description", "Bring a gift."}});
  const auto dentist = event("Dentist", "2026-05-06T09:00:00Z");
  const auto m1 = whatsapp("The party is at the Town Hall", "2026-05-04T10:00:00Z");
  // Answers with the full line as offered. The location is empty, so event_line leaves out the
  // "at" part and goes from the title straight to the calendar. The dentist answer further down
  // uses the bare title, so both forms that resolve accepts are covered.
  answer({{{"event_title", "Sat 09 May 15:00 — Birthday party — [Home]"},
           {"detail", "The party is at the Town Hall."},
           {"why", "Sam says where the party is."}}});
  EXPECT_EQ(run_stage(), 1);
  const auto row = con.query_one("SELECT * FROM action_outbox WHERE action_type = 'calendar.update'");
  ASSERT_TRUE(row);
  const ordered_json params = ordered_json::parse(row->get_text("params"));
  EXPECT_EQ(params["event_ref"], "event:" + std::to_string(party));
  // The old description stays on top and the new line goes below it. The date is the day the
  // message was sent, 4 May, not the day of the party.
  EXPECT_EQ(params["changes"]["description"], "Bring a gift.\nThe party is at the Town Hall. (from whatsapp, Mon 04 May)");
  EXPECT_EQ(params["description_base"], "Bring a gift.");
  EXPECT_EQ(params["description_line"], "The party is at the Town Hall. (from whatsapp, Mon 04 May)");
  EXPECT_EQ(row->get_int("tainted"), 1);
  const std::string codes = row->get_text("reason_codes");
  EXPECT_NE(codes.find("message_detail_for_known_event"), std::string::npos);
  EXPECT_NE(codes.find("calendar_detail_added"), std::string::npos);
  EXPECT_EQ(row->get_text("status"), "proposed");   // tainted: the owner confirms
  EXPECT_EQ(kv(CURSOR_KEY), "2026-05-04T10:00:00Z");
  // The id is stored beside ts, so a second message with the same timestamp would still be read.
  EXPECT_EQ(kv(CURSOR_ID_KEY), std::to_string(m1));

  // The engine is down: the dentist message waits.
  whatsapp("Dentist moved to the second floor, room 4", "2026-05-04T11:00:00Z");
  // 503 becomes Unavailable in ed_judge, so the sweep ends before this message.
  answer({{{"status", 503}, {"json", {{"error", "overloaded"}}}}});
  EXPECT_EQ(run_stage(), 1);
  // Still at the first message, which makes the next run read the dentist message again.
  EXPECT_EQ(kv(CURSOR_ID_KEY), std::to_string(m1));
  answer({{{"event_title", "Dentist"}, {"detail", "The practice is on the second floor, room 4."}, {"why", "x"}}});
  // No new message was added since the outage, so the second proposal can only come from the one
  // that waited.
  EXPECT_EQ(run_stage(), 2);
  EXPECT_NE(con.scalar_int("SELECT COUNT(*) FROM action_outbox WHERE params LIKE ?",
                           {"%\"event:" + std::to_string(dentist) + "\"%"}),
            0);

  // The party already has its proposal.
  whatsapp("Party starts with games in the garden", "2026-05-04T11:30:00Z");
  answer({{{"event_title", "Birthday party"}, {"detail", "Games in the garden first."}, {"why", "x"}}});
  // The judge names the party correctly, yet the total stays at 2: ed_already_proposed finds the
  // row from the first run.
  EXPECT_EQ(run_stage(), 2);
}

TEST_F(event_detail_sweep, GuestsOrASharedCalendarMakeItConfirmFirstEvenUnderAnInstantGrant) {
  // Lists calendar.update as a scope that may run by itself although tainted. Set before
  // run_stage, since cfg() reads it at that point.
  extra_actions = {{"taint_auto_scopes", {"calendar.update"}}};
  // The configuration has no owner section, so no address counts as the owner's own and Ana makes
  // the entry one with guests.
  event("Team lunch", "2026-05-07T12:00:00Z",
        {{"guests", ordered_json::array({{{"email", "ana@example.org"}, {"name", "Ana"}}})}});
  // No guest list here: the shared flag alone must lead to the same result.
  event("Choir practice", "2026-05-08T19:00:00Z", {{"calendar", "Choir"}, {"shared", true}});
  const struct {
    const char* title;
    const char* text;
    // The times must rise from case to case. The first run moves the cursor to 10:00, and a
    // message stamped earlier than that would not be read.
    const char* ts;
  } cases[] = {{"Team lunch", "Lunch is at the Corner Cafe.", "2026-05-04T10:00:00Z"},
               {"Choir practice", "Practice moves to the crypt.", "2026-05-04T10:30:00Z"}};
  for (const auto& c : cases) {
    whatsapp(c.text, c.ts);
    answer({{{"event_title", c.title}, {"detail", c.text}, {"why", "x"}}});
    run_stage();
    // The newest row belongs to the case just run; the count after the loop confirms that each
    // case added one.
    const auto row = con.query_one("SELECT status, reason_codes FROM action_outbox ORDER BY id DESC LIMIT 1");
    ASSERT_TRUE(row) << c.title;
    EXPECT_EQ(row->get_text("status"), "proposed") << c.title;
    EXPECT_NE(row->get_text("reason_codes").find("event_has_guests"), std::string::npos) << c.title;
  }
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM action_outbox").value_or(0), 2);
}

TEST_F(event_detail_sweep, CandidatesAndResolution) {
  // A daily routine is offered once; an entry read out of a message never.
  for (int d = 4; d <= 9; ++d) event("Walk the dog", "2026-05-0" + std::to_string(d) + "T18:00:00Z");
  event("Saturday party", "2026-05-09T15:00:00Z");
  // The record id ":x" has nothing before its colon, so this entry is dropped although its time,
  // source and type all fit.
  con.exec("INSERT INTO events(ts, source, type, payload, tier) VALUES ('2026-05-05T10:00:00Z', 'calendar', "
           "'appointment', '{\"source_record_id\": \":x\", \"summary\": \"From a message\"}', 1)");
  con.commit();
  const auto events = candidate_events(con, cfg(), "2026-05-04T10:00:00Z", 21);
  std::vector<std::string> titles;
  for (const auto& e : events) titles.push_back(event_title(e));
  // The order is by start time: the walk on 4 May comes before the party on 9 May.
  EXPECT_EQ(titles, (std::vector<std::string>{"Walk the dog", "Saturday party"}));

  // Only payload is set, because resolve reads titles from the payload and takes the lines as
  // given.
  std::vector<calendar::occurrences::EventRow> rows(3);
  rows[0].payload = R"({"summary": "Jo's party"})";
  rows[1].payload = R"({"summary": "Dentist"})";
  rows[2].payload = R"({"summary": "Dentist!"})";
  const std::vector<std::string> lines = {"Sat 09 May 15:00 — Jo's party", "Wed 06 May 09:00 — Dentist",
                                          "Thu 07 May 09:00 — Dentist!"};
  struct Case {
    const char* title;
    std::optional<std::size_t> want;
  };
  // The first case differs from the stored title in its apostrophe and its capital P, and both
  // fold to "josparty". "dentist" matches rows 1 and 2, so neither is chosen, while the full line
  // names row 0 alone.
  for (const auto& c : std::vector<Case>{{"Jo\u2019s Party", 0},
                                         {"Sat 09 May 15:00 — Jo's party", 0},
                                         {"dentist", std::nullopt},   // two entries fold alike
                                         {"", std::nullopt},
                                         {"null", std::nullopt},
                                         {"Gym", std::nullopt}})
    EXPECT_EQ(resolve({{"event_title", c.title}}, rows, lines), c.want) << c.title;
  // Tags count from zero and are padded to two digits.
  EXPECT_EQ(tag(0), "E00");
  EXPECT_EQ(tag(12), "E12");
}

}  // namespace
}  // namespace kavio::event_detail
