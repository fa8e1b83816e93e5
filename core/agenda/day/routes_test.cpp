// The agenda routes through a real window server and a real database.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agenda/plan_removals.hpp"
#include "agenda/day/replan.hpp"
#include "agenda/day/routes.hpp"
#include "agenda/store.hpp"
#include "llm/api_keys.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "privacy/vault.hpp"
#include "store/row_json.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/process.hpp"
#include "util/testing.hpp"
#include "webserver/window_server.hpp"

namespace kavio::agenda {
namespace {

using nlohmann::ordered_json;
namespace ws = kavio::webserver;

// Each test gets its own temporary directory, its own database copy and a window server running on
// a second thread. Tests drive it in two ways: over HTTP through `call` and `post`, and by opening
// the same database file with `db` to seed rows or check what a route wrote. Rows seeded directly
// must be committed before the server can see them.
class AgendaRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    db_path_ = store::testing::fresh_db_copy(home_.path() / "data");
    auto con = db();
    // The id feeds both the calendar's `source_record_id` and the `event:<id>` references used
    // below, so Dentist is `event:7` and Bins is `event:9`. The times are UTC; in Berlin in March
    // they read one hour later, 09:00 to 10:00 and 14:00 to 15:00.
    for (auto [id, ts, end, summary] : std::vector<std::tuple<int, std::string, std::string, std::string>>{
             {7, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Dentist"},
             {9, "2026-03-10T13:00:00Z", "2026-03-10T14:00:00Z", "Bins"}}) {
      ordered_json p = {{"source_record_id", "uid-" + std::to_string(id)}, {"summary", summary}, {"calendar", "Home"},
                        {"all_day", false}};
      con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, ?, 'calendar', 'appointment', ?)",
               {id, ts, end, p.dump()});
    }
    // Judged already, so composing asks no model.
    con.exec("INSERT INTO agenda_event_roles(event_ref, role, subject, rationale, confidence, judged_at) VALUES "
             "('event:7', 'attend', 'owner', 'his', 0.9, 'x'), ('event:9', 'notice', 'household', 'home', 0.9, 'x')");
    // The server works through connections of its own, so without this commit it would find
    // neither the events nor their roles.
    con.commit();
    ws::ServerParams p;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; `call` asks the
    // server for the real one.
    p.port = 0;
    p.db_path = db_path_;
    // Time stands still at 06:00 UTC, which is 07:00 in Berlin, so block placement and the answers
    // can be compared with literal instants.
    p.clock = std::make_shared<util::FixedClock>(*util::parse_iso_utc("2026-03-10T06:00:00Z"));
    p.webui_dir = (home_.path() / "webui").string();
    server_ = ws::make_server(ordered_json{{"timezone", "Europe/Berlin"}}, std::move(p));
    // `serve_forever` blocks, hence the extra thread. The lambda reaches `server_` through `this`,
    // so the pointer has to be set before the thread starts and must stay put until TearDown has
    // joined it.
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    // Shutdown has to come first: the join waits for `serve_forever` to return. The join cannot be
    // dropped either, since destroying a thread that is still joinable ends the whole process.
    server_->shutdown();
    thread_.join();
  }
  net::HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                         const std::string& origin = "") {
    net::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    // An empty origin sends no header at all rather than an empty one. The ordinary posts of these
    // tests go out that way and pass the guard; the cross-origin test names a foreign origin.
    if (!origin.empty()) r.headers.push_back({"Origin", origin});
    r.timeout_seconds = 60;
    return net::http_request(r);
  }
  // The status is checked with EXPECT, so a mismatch is reported with path, body and answer and
  // the test goes on to parse the body. Refusals are JSON as well, so callers can pass the
  // expected error status and read `error` from the result.
  ordered_json post(const std::string& path, const std::string& body, int status = 200) {
    auto r = call("POST", path, body);
    EXPECT_EQ(r.status, status) << path << " " << body << " -> " << r.body;
    return ordered_json::parse(r.body);
  }
  store::Db db() { return store::Db::open(db_path_); }
  // Opens a new connection for each call and therefore counts only committed rows. A query without
  // a value gives -1, which no COUNT can return, so it cannot pass for an expected zero.
  std::int64_t count(const std::string& sql) { return db().scalar_int(sql).value_or(-1); }

  // Members are destroyed in reverse order, so being declared first keeps the directory object
  // alive until the server that uses the database inside it is gone.
  kavio::util::testing::TempDir home_;
  std::string db_path_;
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
};

TEST_F(AgendaRoutes, WithoutAnAgendaEveryKeyIsThere) {
  auto r = call("GET", "/api/agenda");
  ASSERT_EQ(r.status, 200);
  auto j = ordered_json::parse(r.body);
  for (const char* k : {"agenda", "state", "judgment"}) EXPECT_TRUE(j[k].is_null()) << k;
  for (const char* k : {"revisions", "followups", "goals", "event_roles"}) EXPECT_EQ(j[k], ordered_json::array()) << k;
  EXPECT_TRUE(j.contains("planning"));
}

// Compares the state sent by the route with one computed directly from the same rows. The titles
// are stored with an alias in place of the person's name, so the test also shows where the real
// name comes back: in the answer, not in the stored blocks.
TEST_F(AgendaRoutes, TheStateIsReadFromTheBlocksAsStored) {
  const ordered_json cfg = {{"timezone", "Europe/Berlin"}};
  const util::FixedClock clock(*util::parse_iso_utc("2026-03-10T06:00:00Z"));
  std::string alias;
  {
    auto con = db();
    alias = privacy::add_entity(con, "Jo Marsh", "person", "contact");
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES "
             "('2026-03-10', 'Europe/Berlin', 'accepted', 'x', 'x')");
    // Read straight after the agenda insert, because later inserts on this connection replace the
    // last row id.
    const auto a = con.last_insert_rowid();
    // This block spans the fixed time of 06:00, which makes it the current one; the block from
    // 07:00 to 08:00 becomes the next.
    insert_block(con, a, block_of("2026-03-10T05:30:00Z", "2026-03-10T06:30:00Z", "Call " + alias, "intention",
                                  "flexible", 50, "r", "c"));
    insert_block(con, a, block_of("2026-03-10T07:00:00Z", "2026-03-10T08:00:00Z", "Write to " + alias, "intention",
                                  "flexible", 50, "r", "c"));
    // The observation falls at 05:50, inside the current block and ten minutes before the fixed
    // time, and names an activity other than the block's. That is the basis for the
    // `possible_drift` expected below.
    con.exec("INSERT INTO agenda_observations(agenda_id, observed_at, source, activity, confidence, raw_state) "
             "VALUES (?, '2026-03-10T05:50:00Z', 'direct', 'gym', 1.0, '{}')",
             {a});
    con.commit();
  }
  const auto j = ordered_json::parse(call("GET", "/api/agenda").body);
  auto con = db();
  auto st = execution_state(con, cfg, clock);
  ASSERT_TRUE(st);
  // The directly computed state still holds the alias, which the title check confirms. Only the
  // two titles are then swapped for the real name, so the final comparison also proves that every
  // other field of the state passes through the route unchanged.
  ordered_json want = st->as_dict();
  EXPECT_EQ(want["feasibility"], "possible_drift");
  EXPECT_EQ(want["current"]["title"], "Call " + alias);
  want["current"]["title"] = "Call Jo Marsh";
  want["next"]["title"] = "Write to Jo Marsh";
  EXPECT_EQ(j["state"], want);
  // The blocks of the answer carry what the page needs; the state's do not.
  EXPECT_TRUE(j["agenda"]["blocks"][0].contains("removal_token"));
  EXPECT_EQ(j["agenda"]["blocks"][0]["reason"], "r");
  EXPECT_FALSE(j["state"]["current"].contains("removal_token"));
}

// Checks the planning summary twice: first with no agenda and nothing confirmed, where the
// statuses are `unknown` and the reference lists empty, then after an owner-confirmed event and
// three goals have been stored and an agenda created.
TEST_F(AgendaRoutes, PlanningAccountsForTheDaysBasis) {
  auto j = ordered_json::parse(call("GET", "/api/agenda").body)["planning"];
  EXPECT_EQ(j["intent_status"], "unknown");
  EXPECT_EQ(j["capacity_status"], "unknown");
  EXPECT_EQ(j["candidate_count"], 0);
  for (const char* k : {"confirmed_goal_refs", "fixed_commitment_refs", "candidate_refs", "evidence_categories"})
    EXPECT_EQ(j[k], ordered_json::array()) << k;

  {
    auto con = db();
    // `user_confirmed` is set here, unlike in the roles from SetUp. Events 7 and 9 are deleted
    // further down with their roles, which leaves `event:11` as the single fixed commitment the
    // summary can name.
    con.exec("INSERT INTO agenda_event_roles(event_ref, role, subject, rationale, confidence, judged_at, "
             "user_confirmed) VALUES ('event:11', 'attend', 'owner', 'his', 0.9, 'x', 1)");
    ordered_json p = {{"source_record_id", "uid-11"}, {"summary", "Review"}, {"calendar", "Home"}, {"all_day", false}};
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (11, '2026-03-10T15:00:00Z', "
             "'2026-03-10T16:00:00Z', 'calendar', 'appointment', ?)",
             {p.dump()});
    con.exec("DELETE FROM agenda_event_roles WHERE event_ref IN ('event:7', 'event:9')");
    con.exec("DELETE FROM events WHERE id IN (7, 9)");
    // A confirmed high goal with a next action, a confirmed one without, an unconfirmed one.
    con.exec("INSERT INTO goals(id, title, domain, priority, status, next_action, user_confirmed, confidence) VALUES "
             "(1, 'Launch', 'work', 'high', 'active', 'Draft the intro', 1, 1.0), "
             "(2, 'Garden', 'home', 'medium', 'active', '', 1, 1.0), "
             "(3, 'Guess', 'home', 'high', 'active', 'Maybe this', 0, 0.6)");
    con.commit();
  }
  j = post("/api/agenda/create", "")["planning"];
  EXPECT_EQ(j["fixed_commitment_refs"], ordered_json::array({"event:11"}));
  EXPECT_EQ(j["intent_status"], "confirmed");
  // Goal 3 is missing because the owner never confirmed it, although it is active, high and has a
  // next action. Goal 2 is confirmed but has an empty next action, so it is listed under
  // `empty_action_goal_refs` and does not become a candidate. That leaves goal 1 as the one
  // candidate.
  EXPECT_EQ(j["confirmed_goal_refs"], ordered_json::array({"goal:1", "goal:2"}));
  EXPECT_EQ(j["empty_action_goal_refs"], ordered_json::array({"goal:2"}));
  EXPECT_EQ(j["candidate_refs"], ordered_json::array({"goal:1"}));
  EXPECT_NE(std::find(j["evidence_categories"].begin(), j["evidence_categories"].end(), "goal"),
            j["evidence_categories"].end());
  EXPECT_FALSE(j.contains("open_work"));
  EXPECT_FALSE(j.contains("guess_cue_rank"));
}

// Walks one day through its normal order: create a draft, correct an event's role, add an
// intention, accept. The refusals in the middle run against the same draft, so the steps after
// them also show that a refused request does not get in the way.
TEST_F(AgendaRoutes, CreateCorrectAddAccept) {
  auto j = post("/api/agenda/create", "");
  ASSERT_TRUE(j["agenda"].is_object());
  EXPECT_EQ(j["agenda"]["status"], "draft");
  ASSERT_EQ(j["agenda"]["blocks"].size(), 3u);
  EXPECT_EQ(j["agenda"]["blocks"][1]["source_ref"], "event:7");
  ASSERT_EQ(j["event_roles"].size(), 2u);
  EXPECT_EQ(j["event_roles"][1]["role"], "notice");

  // The request's `occupies_owner` is stored as `attend`. The correction changes the role and
  // marks the row confirmed, while the subject `household` from SetUp stays as it was.
  j = post("/api/agenda/event-role", R"({"event_ref":"event:9","role":"occupies_owner"})");
  auto con = db();
  auto role = con.query_one("SELECT role, subject, user_confirmed FROM agenda_event_roles WHERE event_ref = 'event:9'");
  EXPECT_EQ(role->get_text("role"), "attend");
  EXPECT_EQ(role->get_text("subject"), "household");
  EXPECT_EQ(role->get_int("user_confirmed"), 1);
  // Looks through all blocks instead of at a fixed index, since the corrected event changes the
  // layout of the day. The block must carry the event's reference and exactly its start and end.
  bool anchored = false;
  for (const auto& b : j["agenda"]["blocks"])
    anchored |= b["source_ref"] == "event:9" && b["start_at"] == "2026-03-10T13:00:00Z" && b["end_at"] == "2026-03-10T14:00:00Z";
  EXPECT_TRUE(anchored);

  struct Bad {
    std::string path, body, error;
    int status;
  };
  // Malformed input gives 400, while `event:999` is well formed and fails only at the lookup,
  // hence 404. A duration of 4 lies just under the lower bound of 5. The boolean cases matter
  // because `true` must not be read as the number 1, neither as a duration nor as an agenda id.
  for (const auto& c : std::vector<Bad>{
           {"/api/agenda/event-role", R"({"event_ref":"event:9","role":"skip"})", "invalid event role correction", 400},
           {"/api/agenda/event-role", R"({"event_ref":"event:abc","role":"attend"})", "invalid event role correction", 400},
           {"/api/agenda/event-role", R"({"event_ref":"event:999","role":"attend"})", "event not found", 404},
           {"/api/agenda/event-role", "[1]", "expected JSON {event_ref, role}", 400},
           {"/api/agenda/add", R"({"title":"Call the bank","duration_minutes":4})",
            "title and a 5-480 minute duration are required", 400},
           {"/api/agenda/add", R"({"title":"Call","duration_minutes":true})",
            "expected title, duration_minutes, priority, consequence", 400},
           {"/api/agenda/accept", R"({"agenda_id":"x"})", "expected JSON {agenda_id}", 400},
           {"/api/agenda/accept", R"({"agenda_id":true})", "expected JSON {agenda_id}", 400},
           {"/api/agenda/accept", "{}", "expected JSON {agenda_id}", 400},
       }) {
    auto e = post(c.path, c.body, c.status);
    EXPECT_EQ(e["error"], c.error) << c.body;
  }

  j = post("/api/agenda/add", R"({"title":"Call the bank","duration_minutes":30,"priority":80})");
  ordered_json intention;
  for (const auto& b : j["agenda"]["blocks"])
    if (b["kind"] == "intention") intention = b;
  // Without an intention block the variable is still null, and the test stops here instead of
  // indexing into nothing.
  ASSERT_TRUE(intention.is_object());
  // Now lies before the visible day, so the first free time takes it.
  EXPECT_EQ(intention["start_at"], "2026-03-10T07:00:00Z");
  EXPECT_EQ(intention["end_at"], "2026-03-10T07:30:00Z");
  ASSERT_EQ(j["goals"].size(), 1u);
  // The numeric priority 80 from the request comes back on the goal as the word `high`. The goal
  // counts as confirmed at once, because the owner typed it in.
  EXPECT_EQ(j["goals"][0]["priority"], "high");
  EXPECT_EQ(j["goals"][0]["user_confirmed"], 1);

  // The id is sent as decimal text in quotes, one of the forms `agenda_int` takes. Accepting
  // schedules one follow-up; the second, identical request is refused because the agenda is no
  // longer a draft.
  const std::string id = std::to_string(j["agenda"]["id"].get<std::int64_t>());
  j = post("/api/agenda/accept", R"({"agenda_id":")" + id + "\"}");
  EXPECT_EQ(j["agenda"]["status"], "accepted");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_followups WHERE status = 'scheduled'"), 1);
  auto again = post("/api/agenda/accept", R"({"agenda_id":")" + id + "\"}", 400);
  EXPECT_EQ(again["error"], "agenda is not an available draft");
}

// Sends a foreign Origin to each route listed and compares the database before and after. Most of
// these bodies resemble requests that other tests get answered, so the 403 has to come from the
// guard and not from the validation of the body.
TEST_F(AgendaRoutes, CrossOriginPostsAreRefusedAndWriteNothing) {
  post("/api/agenda/create", "");
  const auto id = std::to_string(*db().scalar_int("SELECT id FROM agendas"));
  // Folds id, status and update time of the agendas into one string, so an added agenda or a
  // changed status shows up in a single comparison.
  const std::string before_agendas = *db().scalar_text("SELECT group_concat(id || status || updated_at) FROM agendas");
  const auto blocks = count("SELECT COUNT(*) FROM agenda_blocks");
  for (const auto& [path, body] : std::vector<std::pair<std::string, std::string>>{
           {"/api/agenda/create", ""},
           {"/api/agenda/accept", R"({"agenda_id":)" + id + "}"},
           {"/api/agenda/add", R"({"title":"Sneaky","duration_minutes":30})"},
           {"/api/agenda/event-role", R"({"event_ref":"event:9","role":"attend"})"},
           {"/api/agenda/remove", R"({"block_id":1,"token":"x"})"},
           {"/api/agenda/removal-feedback", R"({"removal_id":1,"explanation":"x"})"},
           {"/api/agenda/removal-withdraw", R"({"note_id":1})"}}) {
    auto r = call("POST", path, body, "http://evil.example");
    EXPECT_EQ(r.status, 403) << path;
  }
  EXPECT_EQ(*db().scalar_text("SELECT group_concat(id || status || updated_at) FROM agendas"), before_agendas);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks"), blocks);
  // The roles from SetUp are not confirmed, so a count above zero would mean that the role
  // correction got through. In the same way, a follow-up would betray an accept that was carried
  // out.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_event_roles WHERE user_confirmed = 1"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_followups"), 0);
}

// A GET can write here: the first read after the zone has changed moves the stored agenda to the
// new zone and records a revision. The second read finds the zones equal and must add nothing,
// which is why the revisions are counted again after it.
TEST_F(AgendaRoutes, AZoneChangeIsReconciledOnceByTheFirstRead) {
  post("/api/agenda/create", "");
  const std::string before = *db().scalar_text(
      "SELECT group_concat(start_at || end_at) FROM (SELECT * FROM agenda_blocks ORDER BY id)");
  // Swaps the configuration of the running server, so the next request already sees London while
  // the stored agenda still says Berlin.
  server_->set_cfg(ordered_json{{"timezone", "Europe/London"}});
  ASSERT_EQ(call("GET", "/api/agenda").status, 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions WHERE trigger = 'timezone_reconciled'"), 1);
  auto j = ordered_json::parse(call("GET", "/api/agenda").body);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions"), 1);
  EXPECT_EQ(j["agenda"]["timezone"], "Europe/London");
  EXPECT_EQ(j["revisions"].size(), 1u);
  // The first blocks keep their instants; only neutral cover was added.
  const std::string after = *db().scalar_text(
      "SELECT group_concat(start_at || end_at) FROM (SELECT * FROM agenda_blocks ORDER BY id LIMIT 3)");
  EXPECT_EQ(after, before);
}

// Calls `payload` directly instead of over HTTP, because the statement trace belongs to one
// connection. The order of the recorded statements is what is tested: first the zone's write in
// its own transaction, then one read transaction around all the record queries, so that no other
// writer can change the data between two of them.
TEST_F(AgendaRoutes, ThePayloadReadsItsRecordsInOneSnapshotAfterTheZoneIsReconciled) {
  post("/api/agenda/create", "");
  const ordered_json london = {{"timezone", "Europe/London"}};
  const util::FixedClock clock(*util::parse_iso_utc("2026-03-10T06:00:00Z"));
  auto con = db();
  std::vector<std::string> seen;
  con.set_trace([&](std::string_view sql) { seen.emplace_back(sql); });
  const ordered_json j = routes::payload(con, london, clock);
  EXPECT_EQ(j["agenda"]["timezone"], "Europe/London");
  EXPECT_FALSE(con.in_transaction());
  // The zone's write waited for its own lock and committed before the
  // snapshot opened; another connection sees it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions WHERE trigger = 'timezone_reconciled'"), 1);
  // Gives the index of the first statement at or after `from` that begins with `text`, or
  // `seen.size()` when there is none. A miss carries on through the chained searches below,
  // because a search starting at or past the end returns the size again, and the two ASSERT_LT
  // checks then catch it.
  auto at = [&](const std::string& text, std::size_t from = 0) {
    for (std::size_t i = from; i < seen.size(); ++i)
      if (seen[i].rfind(text, 0) == 0) return i;
    return seen.size();
  };
  const std::size_t reconcile = at("BEGIN IMMEDIATE"), reconciled = at("COMMIT", reconcile);
  // `BEGIN` is also a prefix of `BEGIN IMMEDIATE`, so the search starts behind the reconcile's
  // commit, and the exact comparison below makes sure that it is the plain, reading form.
  const std::size_t open = at("BEGIN", reconciled + 1), close = at("COMMIT", open);
  ASSERT_LT(reconciled, seen.size());
  ASSERT_LT(close, seen.size()) << "no read snapshot after the reconcile";
  EXPECT_EQ(seen[open], "BEGIN");
  for (const char* read : {"SELECT * FROM agenda_observations", "SELECT * FROM agenda_revisions",
                           "SELECT * FROM agenda_followups", "SELECT * FROM agenda_judgments"}) {
    // Searching from the reconcile's commit finds the first such read after it, so a query issued
    // before the snapshot opened would fail the check even if it were repeated inside.
    const std::size_t i = at(read, reconciled);
    EXPECT_TRUE(i > open && i < close) << read;
  }

  // Inside a transaction of its caller it opens none and leaves that one open.
  con.begin();
  // Drops the test's own BEGIN from the trace. An index equal to the size then means that
  // `payload` itself issued neither a BEGIN nor a COMMIT.
  seen.clear();
  EXPECT_EQ(routes::payload(con, london, clock)["agenda"]["timezone"], "Europe/London");
  EXPECT_TRUE(con.in_transaction());
  EXPECT_EQ(at("BEGIN"), seen.size());
  EXPECT_EQ(at("COMMIT"), seen.size());
  con.rollback();
}

TEST_F(AgendaRoutes, RemovingASuggestionThroughThePage) {
  post("/api/agenda/create", "");
  std::int64_t block = 0;
  std::string tok;
  {
    auto con = db();
    const auto agenda = *con.scalar_int("SELECT id FROM agendas");
    // A suggestion is put in by hand, because creating the agenda here yields no removable block.
    // It is the kind of block that gets a removal token in this test.
    Block b = block_of("2026-03-10T10:00:00Z", "2026-03-10T11:00:00Z", "Walk", "suggestion", "flexible", 40, "r", "c", "plan:walk");
    block = insert_block(con, agenda, b);
    con.commit();
    // The token is computed from the row as stored, so the block is read back after the insert
    // instead of using the `Block` value in memory.
    tok = plan_removals::token(store::row_json(*con.query_one("SELECT * FROM agenda_blocks WHERE id = ?", {block})));
  }
  // The page reads the token of a removable block from the payload; other blocks have none.
  {
    auto g = call("GET", "/api/agenda");
    ASSERT_EQ(g.status, 200);
    int tokens = 0;
    const auto payload = ordered_json::parse(g.body);
    for (const auto& b : payload["agenda"]["blocks"]) {
      if (b["id"] == block) EXPECT_EQ(b["removal_token"], tok);
      else EXPECT_TRUE(b["removal_token"].is_null()) << b["kind"];
      // Adds one for each block with a text token; the total of 1 shows that the suggestion alone
      // can be removed from the page.
      tokens += b["removal_token"].is_string();
    }
    EXPECT_EQ(tokens, 1);
  }
  const std::string body = R"({"block_id":)" + std::to_string(block) + R"(,"token":")" + tok + "\"}";
  auto r = post("/api/agenda/remove", body);
  EXPECT_LE(r["feedback_seconds"].get<int>(), 30);
  EXPECT_EQ(r["title"], "Walk");
  // Repeating the request returns the identical answer instead of an error, and the counts below
  // stay at one revision and one removal. A double click or a resent request therefore does no
  // further work. The feedback seconds can be equal too because the clock does not move.
  EXPECT_EQ(post("/api/agenda/remove", body), r);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions WHERE trigger = 'owner_remove_suggestion'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM plan_removals"), 1);

  struct Bad {
    std::string path, body, error;
  };
  // Malformed ids, a stale token and an unknown note all share status 409 and differ only in the
  // text. These routes are stricter about ids than accept is: the text `"1"` is refused here,
  // while accept takes an agenda id as decimal text.
  for (const auto& c : std::vector<Bad>{
           {"/api/agenda/remove", R"({"block_id":1,"token":"stale"})", plan_removals::STALE},
           {"/api/agenda/remove", R"({"block_id":"1","token":"x"})", "Expected a saved item ID."},
           {"/api/agenda/remove", R"({"block_id":true,"token":"x"})", "Expected a saved item ID."},
           {"/api/agenda/removal-feedback", R"({"removal_id":1,"explanation":""})",
            "Write a short explanation, up to 1,000 characters."},
           {"/api/agenda/removal-withdraw", R"({"note_id":"3"})", "Expected a saved note ID."},
           {"/api/agenda/removal-withdraw", R"({"note_id":77})", "That note was not found."}}) {
    auto e = post(c.path, c.body, 409);
    EXPECT_EQ(e["error"], c.error) << c.body;
  }
  const auto rid = std::to_string(r["removal_id"].get<std::int64_t>());
  auto f = post("/api/agenda/removal-feedback", R"({"removal_id":)" + rid + R"(,"explanation":"Too cold","kind":"preference"})");
  EXPECT_EQ(f["preference"], true);
  // A missing, a very large and a non-numeric `days` all lead to status 200 and the same single
  // removal, so the query value cannot make this route fail.
  for (const std::string q : {"", "?days=500", "?days=abc"}) {
    auto g = call("GET", "/api/agenda/removals" + q);
    ASSERT_EQ(g.status, 200);
    auto j = ordered_json::parse(g.body);
    ASSERT_EQ(j["removals"].size(), 1u) << q;
    EXPECT_EQ(j["removals"][0]["notes"][0]["text"], "Too cold");
  }
}

// Stores two judgements and expects the payload to show the second. Both were written with a
// person's real name, which is kept out of the database and put back in the answer.
TEST_F(AgendaRoutes, ThePayloadCarriesTheNewestJudgementInTheOwnersWords) {
  const auto agenda = post("/api/agenda/create", "{}")["agenda"]["id"].get<std::int64_t>();
  {
    auto con = db();
    const std::string alias = privacy::add_entity(con, "Jo Marsh", "person", "contact");
    con.commit();
    util::FixedClock clock(*util::parse_iso_utc("2026-03-10T06:00:00Z"));
    Judgment j;
    j.classification = "uncertain";
    j.rationale = "Jo Marsh said otherwise";
    j.confidence = 0.35;
    j.brain = "deterministic_fallback";
    store_judgment(con, clock, agenda, std::nullopt, j);
    // The same struct is reused, so the rationale and the confidence of 0.35 carry over. That is
    // why the answer below still shows the first rationale next to the new classification and
    // recovery action.
    j.classification = "recoverable";
    j.recovery_action = "Ring Jo Marsh";
    j.brain = "local";
    con.exec("INSERT INTO agenda_observations(id, agenda_id, observed_at, activity) VALUES (3, ?, 'x', 'gym')", {agenda});
    store_judgment(con, clock, agenda, 3, j);
    con.commit();
    // The stored text must not be the plain sentence; the name in it was registered as an entity
    // above. The HTTP answer further down shows the plain sentence again.
    EXPECT_NE(con.scalar_text("SELECT recovery_action FROM agenda_judgments WHERE observation_id = 3"), "Ring Jo Marsh");
  }
  auto r = call("GET", "/api/agenda");
  ASSERT_EQ(r.status, 200);
  const auto judgment = ordered_json::parse(r.body)["judgment"];
  EXPECT_EQ(judgment["classification"], "recoverable");
  EXPECT_EQ(judgment["observation_id"], 3);
  EXPECT_EQ(judgment["rationale"], "Jo Marsh said otherwise");
  EXPECT_EQ(judgment["recovery_action"], "Ring Jo Marsh");
  EXPECT_EQ(judgment["brain"], "local");
  for (const char* k : {"id", "agenda_id", "created_at", "consequence", "confidence", "evidence"})
    EXPECT_TRUE(judgment.contains(k)) << k;
}


// Takes the routes for a day in use through each stage that cannot serve them: no agenda, a draft,
// and an accepted day with nothing to adapt. The wording differs by stage, and the blocks and
// revisions are compared to show that a refusal leaves no trace.
TEST_F(AgendaRoutes, TheDayInUseRoutesRefuseInTheirOwnWordsAndWriteNothing) {
  EXPECT_EQ(post("/api/agenda/undo", "", 400)["error"], "no agenda available");
  auto j = post("/api/agenda/create", "");
  const auto id = j["agenda"]["id"].get<std::int64_t>();
  const auto blocks = [&] {
    auto con = db();
    return revision_blocks(con, id);
  };
  const auto before = blocks();
  EXPECT_EQ(post("/api/agenda/replan", "", 400)["error"], "an accepted agenda is required");
  EXPECT_EQ(post("/api/agenda/recover", "", 400)["error"], "an accepted agenda is required");
  EXPECT_EQ(post("/api/agenda/undo", "", 400)["error"], "no replan to undo");
  EXPECT_EQ(blocks(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions"), 0);
  post("/api/agenda/accept", ordered_json{{"agenda_id", id}}.dump());
  // Nothing missed on an accepted day: a revision without a receipt and no block changed.
  j = post("/api/agenda/replan", "{\"ignored\": true}");
  EXPECT_EQ(j["adaptation"]["changed_blocks"], 0);
  EXPECT_EQ(j["adaptation"]["rationale"],
            "The remaining day is already feasible; no grounded block needed to move or be added.");
  // The replan above did record a revision, so the message is no longer `no replan to undo`. As no
  // block changed, that revision holds no snapshot to go back to.
  EXPECT_EQ(post("/api/agenda/undo", "", 400)["error"], "latest replan has no verified reversible snapshot");
  // With no model answering, an observation is judged by the fallback and replans nothing.
  j = post("/api/agenda/observe", R"({"activity": "Dentist"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_observations WHERE agenda_id IS NOT NULL"), 1);
  // The one revision is the empty replan from before; the fallback's judgement has added none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions"), 1);
}

// The day in use through the window server, the judge on the fake engine.
class AgendaDayInUse : public ::testing::Test {
 protected:
  static testing::peers::FakeModelServer* engine;
  static void SetUpTestSuite() { engine = new testing::peers::FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    // One engine serves the whole suite, so each test starts by resetting it. Otherwise scripted
    // answers and recorded requests of an earlier test could distort the probe counts.
    engine->reset();
    // Replaces the process-wide key lookup by one that finds nothing, so the results do not depend
    // on the keys stored on the machine. TearDown sets it back to empty.
    llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
    db_path_ = store::testing::fresh_db_copy(home_.path() / "data");
    auto con = db();
    auto agenda = [&](const std::string& date) {
      con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at, accepted_at) VALUES "
               "(?, 'UTC', 'accepted', 'x', 'x', 'x')",
               {date});
      return con.last_insert_rowid();
    };
    today_ = agenda("2026-03-10");
    // The fixed time of 14:30 falls in the middle of the report. The free block from 15:00 to
    // 18:00 is the room a replan can use.
    insert_block(con, today_, block_of(at("14:00"), at("15:00"), "Write report", "intention", "flexible", 50, "r", "c"));
    insert_block(con, today_, block_of(at("15:00"), at("18:00"), FREE_TITLE, "free", "flexible", 20, FREE_REASON,
                                        FREE_CONSEQUENCE));
    // A second accepted day exists so that a test can show that replanning today leaves tomorrow's
    // blocks alone.
    tomorrow_ = agenda("2026-03-11");
    insert_block(con, tomorrow_, block_of("2026-03-11T09:00:00Z", "2026-03-11T10:00:00Z", "Gym", "intention",
                                           "flexible", 50, "r", "c"));
    clock_ = std::make_shared<util::FixedClock>(*util::parse_iso_utc(at("14:30")));
    // The evidence check stands for the one that accepting a day would have scheduled, since these
    // agendas are inserted as already accepted. Its id is kept so that a test can see the first
    // observation complete it.
    accept_check_ = *schedule_evidence_check(con, *clock_, today_);
    con.commit();
    cfg_ = {{"timezone", "UTC"}};
    // Both models point at the same fake engine but at different paths: judgements arrive at
    // `/api/chat`, connectivity probes at `/v1/chat/completions`. Tests script and count the two
    // separately by path.
    cfg_["local_model"] = {{"provider", "ollama"}, {"name", "fake-local"}, {"base_url", engine->base_url()}};
    cfg_["caretaker"] = {{"enabled", false}};
    cfg_["model"] = {{"provider", "openai_compat"}, {"name", "gpt-x"}, {"base_url", engine->base_url() + "/v1"}};
    serve();
  }
  // Kept apart from SetUp so that a test can stop the server, change `cfg_` and start again on the
  // same database and clock. Call `stop` first: assigning to `thread_` while it is still joinable
  // ends the process.
  void serve() {
    ws::ServerParams p;
    p.port = 0;
    p.db_path = db_path_;
    p.clock = clock_;
    p.webui_dir = (home_.path() / "webui").string();
    server_ = ws::make_server(cfg_, std::move(p));
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void stop() {
    server_->shutdown();
    thread_.join();
  }
  void TearDown() override {
    // The server is stopped before the lookup is cleared, so no request still in progress can run
    // into the change.
    stop();
    llm::api_keys::set_keychain_lookup({});
  }
  static std::string at(const std::string& hhmm) { return "2026-03-10T" + hhmm + ":00Z"; }
  // Builds a scripted chat reply around a judgement. The judgement is JSON inside JSON: it is
  // dumped to text and placed in the message's `content`, as a model would return it.
  static ordered_json verdict(const std::string& cls, double confidence) {
    ordered_json answer = {{"classification", cls}, {"rationale", "Seen at the gym."}, {"consequence", "The report slips."},
                           {"recovery_action", "Back to the report."}, {"confidence", confidence}};
    return {{"json", {{"model", "fake-local"}, {"message", {{"role", "assistant"}, {"content", answer.dump()}}},
                      {"done", true}}}};
  }
  net::HttpResponse call(const std::string& path, const std::string& body, const std::string& method = "POST") {
    net::HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(server_->port()) + path;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    r.timeout_seconds = 60;
    return net::http_request(r);
  }
  ordered_json post(const std::string& path, const std::string& body, int status = 200) {
    auto r = call(path, body);
    EXPECT_EQ(r.status, status) << path << " " << body << " -> " << r.body;
    return ordered_json::parse(r.body);
  }
  store::Db db() { return store::Db::open(db_path_); }
  std::int64_t count(const std::string& sql, const std::vector<store::Param>& p = {}) {
    return db().scalar_int(sql, p).value_or(-1);
  }

  kavio::util::testing::TempDir home_;
  std::string db_path_;
  std::shared_ptr<util::FixedClock> clock_;
  ordered_json cfg_;
  std::int64_t today_ = 0, tomorrow_ = 0, accept_check_ = 0;
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
};
testing::peers::FakeModelServer* AgendaDayInUse::engine = nullptr;

// Follows one day through observation, automatic replan, undo, manual replan and recovery. The
// steps build on one another: each uses the judgement, revision or follow-up left by the one
// before, so they cannot be reordered.
TEST_F(AgendaDayInUse, ObserveJudgesTodayThenAConfidentVerdictReplansOnce) {
  // The long activity is 500 letters plus one accented character, 501 characters in all and thus
  // one above the limit. The blank text is refused like an empty one. The count below shows that
  // none of these was saved as an observation.
  for (const auto& bad : std::vector<std::pair<std::string, std::string>>{
           {R"({"activity": "   "})", "activity must be 1-500 characters"},
           {ordered_json{{"activity", std::string(500, 'a') + "\u00e9"}}.dump(), "activity must be 1-500 characters"},
           {R"({})", "activity must be 1-500 characters"},
           {R"([])", "expected JSON {activity}"},
           {"not json", "expected JSON {activity}"}})
    EXPECT_EQ(post("/api/agenda/observe", bad.first, 400)["error"], bad.second) << bad.first;
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_observations"), 0);

  // A confidence of 0.64 is not enough to act on: the verdict is stored and the evidence check is
  // completed as `replan_needed`, but no revision appears. The next observation gets the same
  // verdict with 0.8, and that one does replan.
  engine->script("/api/chat", ordered_json::array({verdict("replan", 0.64)}));
  auto j = post("/api/agenda/observe", R"({"activity": "gym"})");
  auto con = db();
  auto obs = con.query_one("SELECT * FROM agenda_observations ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(obs->opt_int("agenda_id"), today_);
  auto judged = con.query("SELECT * FROM agenda_judgments");
  ASSERT_EQ(judged.size(), 1u);
  EXPECT_EQ(judged[0].get_text("classification"), "replan");
  EXPECT_DOUBLE_EQ(judged[0].get_double("confidence"), 0.64);
  EXPECT_EQ(judged[0].get_text("brain"), "local");
  EXPECT_EQ(ordered_json::parse(judged[0].get_text("evidence")),
            ordered_json::array({"direct_activity_mismatch", "observation:" + std::to_string(obs->get_int("id"))}));
  auto check = con.query_one("SELECT status, outcome FROM agenda_followups WHERE id = ?", {accept_check_});
  EXPECT_EQ(check->get_text("status"), "completed");
  EXPECT_EQ(check->opt_text("outcome"), "replan_needed");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions"), 0);
  EXPECT_EQ(j["judgment"]["classification"], "replan");
  EXPECT_EQ(j["judgment"]["consequence"], "The report slips.");

  engine->script("/api/chat", ordered_json::array({verdict("replan", 0.8)}));
  j = post("/api/agenda/observe", R"({"activity": "still at the gym"})");
  obs = con.query_one("SELECT * FROM agenda_observations ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_judgments"), 2);
  auto revs = con.query("SELECT * FROM agenda_revisions");
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].get_text("trigger"), "local judgment: original plan no longer feasible");
  EXPECT_EQ(revs[0].opt_int("observation_id"), obs->get_int("id"));
  // The missed block is not shifted in place. The old row is kept with status `moved` and a
  // planned copy takes the new time, so both can be found by the same title.
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE title = 'Write report' AND status = 'moved'"), 1);
  auto copy = con.query_one("SELECT * FROM agenda_blocks WHERE title = 'Write report' AND status = 'planned'");
  // The first room after now: the free time after the report's own hour.
  EXPECT_EQ(copy->get_text("start_at"), at("15:00"));
  EXPECT_EQ(copy->get_text("end_at"), at("16:00"));
  auto next = con.query_one("SELECT * FROM agenda_followups WHERE status = 'scheduled'");
  ASSERT_TRUE(next);
  // The new follow-up is tied to both the revision and the observation that led to it, so the
  // later check can tell which change it is about.
  EXPECT_EQ(next->get_text("kind"), "replan");
  EXPECT_EQ(next->opt_int("revision_id"), revs[0].get_int("id"));
  EXPECT_EQ(next->opt_int("after_observation_id"), obs->get_int("id"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND status != 'planned'", {tomorrow_}), 0);

  // Undo puts every row back as it was; a second undo changes nothing.
  const auto before = ordered_json::parse(revs[0].get_text("changes"))["before"];
  j = post("/api/agenda/undo", "");
  EXPECT_EQ(revision_blocks(con, today_), before);
  auto undo = ordered_json::parse(con.query_one("SELECT changes FROM agenda_revisions")->get_text("changes"))["undo"];
  EXPECT_EQ(undo["restored_blocks"], 4);
  EXPECT_EQ(undo["external_action_executed"], false);
  EXPECT_TRUE(j["undo_reference"].is_null()) << "an undone revision is offered no more";
  const auto followups = count("SELECT COUNT(*) FROM agenda_followups");
  post("/api/agenda/undo", "{}");
  EXPECT_EQ(revision_blocks(con, today_), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_followups"), followups);

  // Adapt replans the missed report again and promises a check of it.
  j = post("/api/agenda/replan", "ignored");
  EXPECT_EQ(j["adaptation"]["rationale"],
            "Rebuilt the viable remainder around fixed commitments, current evidence, and available time.");
  EXPECT_GE(j["adaptation"]["changed_blocks"].get<int>(), 1);
  next = con.query_one("SELECT * FROM agenda_followups WHERE status = 'scheduled'");
  EXPECT_EQ(next->get_text("kind"), "replan");
  EXPECT_EQ(next->opt_int("revision_id"), j["adaptation"]["revision_id"].get<std::int64_t>());

  // The latest verdict was `replan`, so there is no recovery to commit to. Only after the scripted
  // `recoverable` verdict does the same request go through.
  EXPECT_EQ(post("/api/agenda/recover", "", 400)["error"], "there is no recoverable drift to commit to");
  engine->script("/api/chat", ordered_json::array({verdict("recoverable", 0.7)}));
  post("/api/agenda/observe", R"({"activity": "coffee"})");
  post("/api/agenda/recover", "");
  next = con.query_one("SELECT * FROM agenda_followups WHERE status = 'scheduled'");
  EXPECT_EQ(next->get_text("kind"), "recovery");
  // The check falls due 15 minutes after the fixed time of 14:30, and its rationale is the
  // recovery action the model proposed.
  EXPECT_EQ(next->get_text("due_at"), at("14:45"));
  EXPECT_EQ(next->get_text("rationale"), "Back to the report.");
}


// The same revision is reversible under one configuration and not under another. First the undo is
// shown to be on offer; then the server restarts with a plan calendar, and both the offer and the
// route must turn it down.
TEST_F(AgendaDayInUse, WithAPlanCalendarUndoRefusesAndChangesNoBlock) {
  auto j = post("/api/agenda/replan", "");
  ASSERT_GE(j["adaptation"]["changed_blocks"].get<int>(), 1);
  const auto rid = j["adaptation"]["revision_id"].get<std::int64_t>();
  auto con = db();
  const auto blocks = revision_blocks(con, today_);
  ASSERT_TRUE(undo_reference(con, cfg_, rid));
  // The payload names the reversible revision, so the window offers Undo.
  ASSERT_TRUE(j["undo_reference"].is_object());
  EXPECT_EQ(j["undo_reference"]["revision_id"], rid);
  EXPECT_EQ(j["undo_reference"]["agenda_id"], today_);
  // The running server is stopped before `cfg_` changes, and `serve` starts a new one on the same
  // database. TearDown then stops that second server, so a test must leave one running.
  stop();
  cfg_["calendars"] = {{"kavio_calendar", "Plan"}};
  serve();
  // Under a plan calendar the route would refuse, so the payload offers nothing.
  auto got = call("/api/agenda", "", "GET");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_TRUE(ordered_json::parse(got.body)["undo_reference"].is_null());
  EXPECT_EQ(post("/api/agenda/undo", "", 400)["error"],
            "this agenda may have calendar effects; use the calendar action policy");
  EXPECT_EQ(revision_blocks(con, today_), blocks);
  // A completed undo leaves an `undo` entry in the revision's changes; its absence shows that the
  // refusal came before anything was recorded.
  EXPECT_FALSE(ordered_json::parse(con.query_one("SELECT changes FROM agenda_revisions WHERE id = ?", {rid})
                                       ->get_text("changes"))
                   .contains("undo"));
  EXPECT_FALSE(undo_reference(con, cfg_, rid));
}

// Covers the outcomes of a refresh in turn: nothing to probe, a probe under way, a failed probe, a
// repeat shortly afterwards and a successful probe. The number of probe requests at the engine
// shows whether a press really asked the model or answered from what was stored.
TEST_F(AgendaDayInUse, RefreshChecksThenProbesOnceUnderTheLease) {
  // `{ }` is refused although it parses to the same empty object, because the body is compared as
  // text.
  for (const char* bad : {R"({"x":1})", "{ }", "[]"})
    EXPECT_EQ(post("/api/refresh", bad, 400), (ordered_json{{"error", "Refresh takes no parameters"}})) << bad;
  for (const char* fine : {"{}", ""}) {
    auto j = post("/api/refresh", fine);
    EXPECT_EQ(j["status"], "checked");
    EXPECT_EQ(j["retried"], false);
    EXPECT_TRUE(j["capabilities"].is_object());
  }
  auto probes = [&] {
    std::vector<testing::peers::ReceivedRequest> out;
    for (const auto& r : engine->requests())
      if (r.path == "/v1/chat/completions") out.push_back(r);
    return out;
  };
  EXPECT_TRUE(probes().empty());

  {
    auto con = db();
    // A failed call to the configured model is what gives the refresh a reason to probe. The
    // presses before it found none and sent nothing to the engine.
    con.exec("INSERT INTO llm_calls(ts, brain, model, ok) VALUES (?, 'cloud', 'gpt-x', 0)", {at("14:00")});
    con.commit();
  }
  // `hold` makes the engine keep its reply back until `release("probe")`, which leaves the first
  // press waiting long enough for a second one to meet it.
  engine->script("/v1/chat/completions", ordered_json::array({{{"status", 500}, {"body", "down"}, {"hold", "probe"}}}));
  ordered_json first;
  // The first press runs on its own thread because it blocks on the held reply. `first` is written
  // there and may be read only after the join.
  std::thread presser([&] { first = post("/api/refresh", ""); });
  // The second press must meet the first one's lease while its probe waits.
  bool working = false;
  // Waits for the stored lease to say `working` instead of sleeping for a fixed time. With 3000
  // rounds of 10 milliseconds it gives up after roughly 30 seconds.
  for (int i = 0; i < 3000 && !working; ++i) {
    auto lease = db().query_one("SELECT value FROM sys_kv WHERE key = 'manual_refresh_v1'");
    working = lease && lease->get_text("value").find("\"working\"") != std::string::npos;
    if (!working) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The ASSERT below returns from the test at once. The held reply must be released and the thread
  // joined before that, since leaving with a joinable thread would end the process.
  if (!working) {
    engine->release("probe");
    presser.join();
  }
  ASSERT_TRUE(working) << "the first press never took the refresh lease";
  auto busy = post("/api/refresh", "{}");
  engine->release("probe");
  presser.join();
  EXPECT_EQ(busy["status"], "busy");
  EXPECT_EQ(busy["ok"], false);
  EXPECT_EQ(busy["message"], "A model check is already under way.");
  EXPECT_EQ(first["status"], "provider_unavailable");
  EXPECT_EQ(first["ok"], false);
  EXPECT_EQ(first["message"], "The configured model still is not answering.");
  auto sent = probes();
  // The second press was answered from the lease, so the engine has seen a single probe.
  ASSERT_EQ(sent.size(), 1u);
  const auto body = ordered_json::parse(sent[0].body);
  EXPECT_EQ(body["messages"][0]["content"], "This is a connectivity check. Reply briefly.");
  EXPECT_EQ(body["messages"][1]["content"], "Reply OK.");
  auto lease = ordered_json::parse(db().query_one("SELECT value FROM sys_kv WHERE key = 'manual_refresh_v1'")->get_text("value"));
  EXPECT_EQ(lease["state"], "done");
  EXPECT_FALSE(lease.contains("token"));
  // Shortly after a finished probe the stored message is repeated, and the probe count stays at
  // one.
  auto recent = post("/api/refresh", "");
  EXPECT_EQ(recent["status"], "recent");
  EXPECT_EQ(recent["message"], "The configured model still is not answering.");
  EXPECT_EQ(probes().size(), 1u);

  // Moves the clock shared with the server past the span in which an earlier result is repeated,
  // so the next press probes again.
  clock_->advance(util::Span{0, 0, 0, 0, 46});
  engine->script("/v1/chat/completions",
                 ordered_json::array({{{"json", {{"choices", {{{"message", {{"role", "assistant"}, {"content", "OK"}}},
                                                               {"finish_reason", "stop"}}}}}}}}));
  auto answered = post("/api/refresh", "");
  EXPECT_EQ(answered["status"], "provider_available");
  EXPECT_EQ(answered["ok"], true);
  EXPECT_EQ(answered["message"], "The configured model answered the connectivity check.");
  // Once the model has answered, there is no failure left to look into; the press reports
  // `checked` and the count stays at two.
  EXPECT_EQ(post("/api/refresh", "")["status"], "checked");
  EXPECT_EQ(probes().size(), 2u);
}


// `kavio-harness make_room` as its own process on a scratch profile.
TEST(MakeRoomHarness, RunsOnceCommitsOnceAndRefusesMalformedRequests) {
  kavio::util::testing::TempDir home;
  const std::string db_path = store::testing::fresh_db_copy(home.path() / "data");
  const std::string cfg_path = (home.path() / "config.yaml").string();
  {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the harness reads the file. The JSON text is valid YAML too.
    std::ofstream(cfg_path) << R"({"timezone": "UTC"})";
  }
  // Two hours ahead on the hour, kept inside one UTC day.
  auto now = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now());
  auto start = now + std::chrono::hours(2);
  // At 19:40 the hour is 19:00, the start 21:00 and two hours later is still the same day, so it
  // stays. At 20:10 the start would be 22:00 and two hours later is midnight, the next day, so the
  // start moves to 10:00 tomorrow.
  if (std::chrono::floor<std::chrono::days>(start + std::chrono::hours(2)) != std::chrono::floor<std::chrono::days>(now))
    start = std::chrono::floor<std::chrono::days>(now) + std::chrono::days(1) + std::chrono::hours(10);
  const auto iso = [](auto t) { return util::iso_utc(std::chrono::time_point_cast<std::chrono::microseconds>(t)); };
  {
    auto con = store::Db::open(db_path);
    // The agenda's date is taken from the start time and not from today, because the start may
    // have moved to tomorrow. The first ten characters of the ISO text are the date.
    con.exec("INSERT INTO agendas(id, local_date, timezone, status, created_at, updated_at) VALUES (1, ?, 'UTC', "
             "'draft', 'x', 'x')",
             {iso(start).substr(0, 10)});
    con.commit();
  }
  auto harness = [&](const std::string& request) {
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    util::ProcessOptions o;
    o.stdin_mode = util::StdinMode::Text;
    o.stdin_text = request;
    o.timeout = std::chrono::seconds(30);
    // The environment points the process at the scratch database, configuration and home
    // directory, so it does not work on the profile of whoever runs the test.
    o.env = std::map<std::string, std::string>{{"HOME", home.path().string()}, {"PATH", "/usr/bin:/bin"},
                                               {"QUENDO_DB", db_path}, {"QUENDO_CONFIG", cfg_path}};
    return util::run_process({std::string(build ? build : ".") + "/core/chat/kavio-harness", "make_room"}, o);
  };
  // A complete, valid request, from which the malformed ones are derived. The start is more than
  // an hour away even late in the current hour, which leaves room for the 20-minute journey before
  // it.
  ordered_json req = {{"agenda_id", 1},
                      {"title", "Swimming"},
                      {"start", iso(start)},
                      {"end", iso(start + std::chrono::hours(1))},
                      {"source_ref", "owner:0123456789abcdef"},
                      {"place", "the pool"},
                      {"kind", "intention"},
                      {"skip_event", nullptr},
                      {"needs", ordered_json::array({{{"role", "viable"}, {"form", "time"}, {"kind", "journey"},
                                                      {"title", "Travel to the pool"}, {"why", "Across town."},
                                                      {"evidence", ordered_json::array()}, {"placement", "before"},
                                                      {"minutes", 20}, {"use", "journey"}}})},
                      {"deduction", "ok"}};
  auto count = [&](const std::string& sql) { return store::Db::open(db_path).scalar_int(sql).value_or(-1); };
  // Copies the valid request and sets a single key, so each malformed case fails for one reason. A
  // key that is not there yet, such as `extra`, is added.
  auto with = [&](const char* key, const ordered_json& v) {
    ordered_json r = req;
    r[key] = v;
    return r.dump();
  };
  // The cases cover a body that is no object, broken JSON, an unknown key, a start that is no
  // time, an id given as text and an incomplete need. Each must exit with 2 and leave no block
  // behind.
  for (const std::string& bad : {std::string("[1]"), std::string("not json"), with("extra", 1), with("start", "soon"),
                                 with("agenda_id", "1"), with("needs", ordered_json::array({{{"minutes", 2}}}))}) {
    EXPECT_EQ(harness(bad).exit_code, 2) << bad;
    EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks"), 0) << bad;
  }
  // The same request is sent twice. The second run succeeds with the same commitment and need, and
  // the counts stay at one swimming block and one travel block, so a repeat neither fails nor
  // books twice. The journey is found by its reference, which is `travel:` followed by that of the
  // commitment.
  for (int run = 0; run < 2; ++run) {
    const auto r = harness(req.dump());
    ASSERT_EQ(r.exit_code, 0) << r.output;
    const auto out = ordered_json::parse(r.output);
    EXPECT_EQ(out["commitment"]["source_ref"], "owner:0123456789abcdef");
    ASSERT_EQ(out["needs"].size(), 1u);
    EXPECT_EQ(out["needs"][0]["minutes"], 20);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE status = 'planned' AND kind = 'intention'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE status = 'planned' AND "
                    "source_ref = 'travel:owner:0123456789abcdef'"),
              1);
  }
}

}  // namespace
}  // namespace kavio::agenda
