// The day page's routes through the real window server: the payload on a
// fresh profile and over a prepared day, view receipts, and the owner's word
// on tomorrow's draft.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <thread>

#include "accounts/source_permissions.hpp"
#include "assistant/prompt.hpp"
#include "ledger/ledger.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/testing.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

namespace {

// One constant feeds both ends: start() hands it to the server as its token, and requests send it
// back in the kavio_session cookie.
constexpr const char* DAY_TOKEN = "daytok";
// Berlin is on UTC+1 on this date, so a UTC time written in these tests shows up one hour later in
// the payload. The change to summer time comes later in March.
constexpr const char* NOW = "2026-03-10T09:00:00Z";  // 10:00 in Berlin

// Each test gets its own temporary home and database, seeds rows through the helpers below, and
// then calls start(). The server takes cfg_, clock_ and cache_window_ at that moment, so changes
// to those members have to come first. Rows may still be added afterwards, because each helper
// commits on a connection of its own.
class DayRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both variables are pointed into the temporary directory before the database is opened, so
    // lookups through them land there and not in the real home.
    env_.set("HOME", home_.str());
    env_.set("QUENDO_CONFIG", (home_ / "config.yaml").string());
    db_ = kavio::store::testing::fresh_db_copy(home_.path() / "data");
    auto con = kavio::store::Db::open(db_);
    // Calendar access is granted and committed here, before a server exists, so that the events
    // some tests seed have a permission behind them. Without the commit the grant would stay
    // invisible to the server's own connections.
    kavio::accounts::grant_if_undecided(con, "calendar");
    con.commit();
  }
  // Kept out of SetUp so that a test can seed data and adjust the settings first. It returns once
  // the server has a port and its thread has been launched.
  void start() {
    ws::ServerParams p;
    // Port 0 lets the system pick a free port, which keeps parallel runs from colliding. The real
    // number is known only after make_server and is read back into port_ below.
    p.port = 0;
    p.db_path = db_;
    p.token = std::string(DAY_TOKEN);
    p.clock = clock_ ? clock_ : std::make_shared<kavio::util::FixedClock>(*kavio::util::parse_iso_utc(NOW));
    if (cache_window_) p.heavy_read_cache_window = *cache_window_;
    // The real prompt finaliser is plugged in, because the profile decision test expects a
    // compiled prompt in the store after the owner confirms a fact.
    p.finalise_prompt = [](kavio::store::Db& con, const ordered_json& cfg, const kavio::util::Clock& clock) {
      kavio::assistant::prompt::finalise(con, cfg, clock);
    };
    server_ = ws::make_server(cfg_, std::move(p));
    port_ = server_->port();
    // serve_forever holds its thread until shutdown, so it gets one of its own. The lambda uses
    // the fixture through this, which is why TearDown has to join before the fixture is destroyed.
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // A test that never called start() has no server and no thread to stop. Otherwise shutdown comes
  // first so that serve_forever can return. The join must follow, since destroying a std::thread
  // that is still joinable ends the process.
  void TearDown() override {
    if (!server_) return;
    server_->shutdown();
    thread_.join();
  }
  struct Reply {
    int status;
    ordered_json body;
  };
  // Sends one request on a fresh connection and returns the status with the parsed body. Only a
  // POST gets a content type and length, and Origin is sent only when the caller names one, which
  // lets a test pose as a foreign page.
  Reply call(const std::string& method, const std::string& path, const std::string& body = "",
             const std::string& origin = "") {
    Client cl(port_);
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port_),
                                        std::string("Cookie: kavio_session=") + DAY_TOKEN};
    if (!origin.empty()) headers.push_back("Origin: " + origin);
    if (method == "POST") {
      headers.push_back("Content-Type: application/json");
      headers.push_back("Content-Length: " + std::to_string(body.size()));
    }
    cl.send(request(method, path, headers, body));
    auto r = cl.read_response();
    // With exceptions turned off, a body that is not JSON becomes a discarded value instead of a
    // throw. Check is_object() before looking up keys in a reply that might not be JSON.
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
  }
  // Opens a new connection each time, separate from the server's. Changes made on it must be
  // committed before a request can see them.
  kavio::store::Db db() { return kavio::store::Db::open(db_); }

  // Adds a plan for one local date and returns its row id, which the blocks and the accept and
  // decline requests refer to. The timezone matches the one in cfg_.
  std::int64_t agenda(const std::string& date, const std::string& status) {
    auto con = db();
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'Europe/Berlin', ?, "
             "'2026-03-09T20:00:00Z', '2026-03-09T20:00:00Z')",
             {date, status});
    // SQLite keeps the last row id per connection, so it has to be read from the connection that
    // did the insert.
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Adds one block with UTC times and returns its row id. Evidence has two distinct odd cases:
  // left out, the block is still shown in full, while the text "not json" gets a suggestion
  // masked. Reason and layer are fixed, so a test can tell a cleared field from a filled one.
  std::int64_t block(std::int64_t agenda_id, const std::string& start, const std::string& end, const std::string& title,
                     const std::string& kind, const std::string& source_ref = "",
                     const std::optional<std::string>& evidence = std::nullopt,
                     const std::optional<std::string>& atom = std::nullopt) {
    auto con = db();
    con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, reason, source_ref, evidence_json, "
             "atom_kind, layer) VALUES (?, ?, ?, ?, ?, 'because', ?, ?, ?, 'layer1')",
             {agenda_id, start, end, title, kind, source_ref, evidence, atom});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // The caller picks the id, because blocks and roles refer to the event by text: id 1 is cited as
  // "event:1". A missing end is allowed by the signature.
  void event(std::int64_t id, const std::string& ts, const std::optional<std::string>& end, const std::string& summary,
             const std::string& calendar, bool all_day = false) {
    auto con = db();
    const ordered_json p = {{"source_record_id", "uid-" + std::to_string(id)},
                            {"summary", summary},
                            {"calendar", calendar},
                            {"all_day", all_day}};
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, ?, 'calendar', 'appointment', ?)",
             {id, ts, end, p.dump()});
    con.commit();
  }
  // Records what an event asks of the owner. The confirmed flag is what the payload later reports
  // as role_confirmed, separate from the claim itself.
  void role(const std::string& ref, const std::string& claim, bool confirmed) {
    auto con = db();
    con.exec("INSERT INTO agenda_event_roles(event_ref, role, subject, confidence, judged_at, user_confirmed) "
             "VALUES (?, ?, 'owner', 0.9, ?, ?)",
             {ref, claim, NOW, confirmed ? 1 : 0});
    con.commit();
  }
  // Finds a block by id, so tests don't depend on the order of the list. The pointer leads into
  // the array passed in, so the reply that owns it must outlive the pointer. Null means no such
  // block, and callers assert on that where a missing block is a plausible failure.
  static const ordered_json* by_id(const ordered_json& blocks, std::int64_t id) {
    for (const auto& b : blocks)
      if (b["id"] == id) return &b;
    return nullptr;
  }

  // Declared first and therefore destroyed last: the environment settings and the server, which
  // both refer to paths inside this directory, are gone before it is.
  kavio::util::testing::TempDir home_;
  kavio::util::testing::ScopedEnv env_;
  std::string db_;
  // Events from the calendar named Work are placed in the region "work", and the prepared-day test
  // relies on that for its anchor block. The Home calendar has no entry here.
  ordered_json cfg_ = {{"timezone", "Europe/Berlin"}, {"calendars", {{"regions", {{"Work", "work"}}}}}};
  std::unique_ptr<ws::WindowServer> server_;
  int port_ = 0;
  std::thread thread_;
  std::shared_ptr<const kavio::util::Clock> clock_;   // none: fixed at NOW
  // When unset, the server keeps its own default window for reusing a heavy read.
  std::optional<std::chrono::milliseconds> cache_window_;
};

// A clock the test steps while the server reads it.
struct StepClock final : kavio::util::Clock {
  // The tick count is stored bare and read back as microseconds, so this holds only while Instant
  // itself counts in microseconds.
  explicit StepClock(kavio::util::Instant at) : us(at.time_since_epoch().count()) {}
  kavio::util::Instant now() const override { return kavio::util::Instant(std::chrono::microseconds(us.load())); }
  void step(std::chrono::microseconds by) { us += by.count(); }
  // Atomic because the test thread steps the clock while server code may be calling now().
  std::atomic<std::int64_t> us;
};

// A block citing the owner's own intention, directly or through the goal the
// intention made, is shown with its title and can be removed; a plan with no
// intention of his grounds nothing.
TEST_F(DayRoutes, BlocksCitingTheOwnersIntentionsAreShownAndRemovable) {
  const auto today = agenda("2026-03-10", "draft");
  // This plan gets no intention block, so evidence that leads to it has nothing of the owner's to
  // rest on, even though the plan is accepted.
  const auto other = agenda("2026-03-09", "accepted");
  const auto intention = block(today, "2026-03-10T17:00:00Z", "2026-03-10T17:30:00Z", "Repot the fern", "intention");
  {
    auto con = db();
    // Goal 40 points at today's plan, which holds an intention, and goal 41 at the plan without
    // one. Both carry the same direct_owner_input mark and user_confirmed = 1, so the plan they
    // cite is what separates them.
    con.exec("INSERT INTO goals(id, title, evidence, user_confirmed) VALUES (40, 'Repot the fern', ?, 1), "
             "(41, 'Sort receipts', ?, 1)",
             {ordered_json::array({"agenda:" + std::to_string(today), "direct_owner_input"}).dump(),
              ordered_json::array({"agenda:" + std::to_string(other), "direct_owner_input"}).dump()});
    con.commit();
  }
  struct Case {
    const char* title;
    std::string evidence;
    bool shown;
  };
  // The two shown rows reach the intention by different routes: goal:40 leads to today's plan and
  // its intention, while the second names the intention block itself. The hidden rows end at a
  // plan without an intention, through a goal or directly, or at a block id that was never
  // inserted.
  const std::vector<Case> cases = {
      {"Buy compost", "[\"goal:40\"]", true},
      {"Fetch pots", "[\"agenda_block:" + std::to_string(intention) + "\"]", true},
      {"Plan taxes", "[\"goal:41\"]", false},
      {"Old plan", "[\"agenda:" + std::to_string(other) + "\"]", false},
      {"Nothing", "[\"agenda_block:999\"]", false},
  };
  std::vector<std::int64_t> ids;
  int hour = 11;
  for (const auto& c : cases) {
    // The hour is advanced inside this expression, so the end time below uses hour - 1 to stay in
    // the same hour. The first case gets 11:00 to 11:30 UTC and the fifth 15:00 to 15:30, all
    // clear of the intention at 17:00.
    const std::string at = "2026-03-10T" + std::to_string(hour++) + ":00:00Z";
    ids.push_back(block(today, at, at.substr(0, 11) + std::to_string(hour - 1) + ":30:00Z", c.title, "suggestion", "",
                        c.evidence, "upkeep"));
  }
  start();
  const auto r = call("GET", "/api/day");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto* b = by_id(r.body["today"]["blocks"], ids[i]);
    // A block without a usable source stays in the list under a replacement title; it is not
    // dropped.
    ASSERT_NE(b, nullptr) << cases[i].title;
    EXPECT_EQ((*b)["title"], cases[i].shown ? cases[i].title : "Source unavailable") << cases[i].title;
    // The removal token goes together with visibility: a masked block offers none.
    EXPECT_EQ((*b)["removal_token"].is_string(), cases[i].shown) << cases[i].title;
  }
  // The removal the shown block offers goes through.
  const auto* shown = by_id(r.body["today"]["blocks"], ids[0]);
  const auto removed = call("POST", "/api/agenda/remove",
                            ordered_json({{"block_id", ids[0]}, {"token", (*shown)["removal_token"]}}).dump());
  EXPECT_EQ(removed.status, 200) << removed.body.dump();
  // Removal keeps the row and marks it skipped.
  EXPECT_EQ(db().scalar_text("SELECT status FROM agenda_blocks WHERE id = ?", {ids[0]}), "skipped");
}

TEST_F(DayRoutes, FreshProfileAnswersEveryKey) {
  start();
  const auto r = call("GET", "/api/day");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  std::vector<std::string> keys;
  // ordered_json keeps keys in the order they were written, so the comparison below pins the order
  // of the payload as well as its set of keys.
  for (const auto& [k, v] : r.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"as_of", "owner", "timezone", "day_start_min", "day_end_min", "now_min",
                                            "now_at", "timeline", "part_of_day", "today", "tomorrow", "holding"}));
  EXPECT_EQ(r.body["as_of"], "10:00");
  EXPECT_EQ(r.body["owner"], nullptr);
  // The minute fields count from local midnight: 480 is 08:00, 1320 is 22:00, and the current time
  // of 10:00 is 600.
  EXPECT_EQ(r.body["day_start_min"], 480);
  EXPECT_EQ(r.body["day_end_min"], 1320);
  EXPECT_EQ(r.body["now_min"], 600);
  EXPECT_EQ(r.body["part_of_day"], "morning");
  EXPECT_EQ(r.body["timeline"]["days"].size(), 9u);
  const auto& today = r.body["today"];
  EXPECT_EQ(today["date"], "2026-03-10");
  EXPECT_EQ(today["display_title"], "Tuesday, 10 March");
  EXPECT_EQ(today["agenda_id"], nullptr);
  EXPECT_EQ(today["accepted"], false);
  EXPECT_EQ(today["can_undo"], false);
  EXPECT_EQ(today["blocks"], ordered_json::array());
  EXPECT_TRUE(today["planning"].is_object());
  // With no plan for today there is nothing to review, so the key is present but null.
  EXPECT_EQ(today["review"], nullptr);
  EXPECT_EQ(r.body["tomorrow"]["state"], "none");
  EXPECT_EQ(r.body["tomorrow"]["display_title"], "Wednesday, 11 March");
  EXPECT_EQ(r.body["holding"]["count"], 0);
  EXPECT_EQ(call("GET", "/api/day?x=1").status, 404);
}

TEST_F(DayRoutes, PreparedDayBlocksContextAndHolding) {
  const auto id = agenda("2026-03-10", "draft");
  event(1, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Standup", "Work");
  role("event:1", "attend", true);
  // In Berlin these UTC times run from midnight to midnight on 10 March. No role is recorded for
  // this event, yet it is expected in the context as a notice.
  event(2, "2026-03-09T23:00:00Z", "2026-03-10T23:00:00Z", "Bin day", "Home", true);
  event(3, "2026-03-10T15:00:00Z", "2026-03-10T16:00:00Z", "School fair", "Home");
  role("event:3", "notice", false);
  // Neither a role nor an all-day flag, so this event must stay out of the context list checked
  // below.
  event(4, "2026-03-10T17:00:00Z", "2026-03-10T18:00:00Z", "Unjudged", "Home");
  const auto anchor = block(id, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Standup", "anchor", "event:1");
  const auto plain = block(id, "2026-03-10T10:00:00Z", "2026-03-10T11:00:00Z", "Read", "suggestion", "", std::nullopt,
                           "leisure");
  // Unreadable evidence on a suggestion masks the block. The intention below carries the same text
  // and keeps its title, because its kind is the owner's own word.
  const auto unreadable = block(id, "2026-03-10T11:00:00Z", "2026-03-10T12:00:00Z", "Secret", "suggestion", "",
                                "not json", "craft");
  const auto intention =
      block(id, "2026-03-10T12:00:00Z", "2026-03-10T13:00:00Z", "Call mum", "intention", "", "not json");
  const auto baseline = block(id, "2026-03-10T13:00:00Z", "2026-03-10T14:00:00Z", "Email", "baseline", "baseline:ws",
                              std::nullopt, "work_shallow");
  // Runs from 23:00 to 01:00 in Berlin, so it crosses midnight and exercises the cut at the end of
  // the day.
  const auto night = block(id, "2026-03-10T22:00:00Z", "2026-03-11T00:00:00Z", "Late film", "suggestion", "",
                           std::nullopt, "leisure");
  {
    auto con = db();
    // The ledger takes its opening time from the clock passed in, so the clock is set anew for
    // each entry. Measured against 09:00 UTC, the three are 20 minutes, two hours and one day old,
    // which gives "just now", "2h" and "1d".
    kavio::util::FixedClock at(*kavio::util::parse_iso_utc("2026-03-10T08:40:00Z"));
    kavio::ledger::open_entry(con, at, {"question", "q1", "Answer Ana"});
    at = kavio::util::FixedClock(*kavio::util::parse_iso_utc("2026-03-10T07:00:00Z"));
    kavio::ledger::open_entry(con, at, {"question", "q2", "Pay rent"});
    at = kavio::util::FixedClock(*kavio::util::parse_iso_utc("2026-03-09T09:00:00Z"));
    kavio::ledger::open_entry(con, at, {"question", "q3", "Fix bike"});
  }
  start();
  const auto r = call("GET", "/api/day");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const auto& blocks = r.body["today"]["blocks"];
  // Six blocks were inserted and six come back: the masked one still takes its place in the day.
  ASSERT_EQ(blocks.size(), 6u) << blocks.dump();

  const auto* a = by_id(blocks, anchor);
  ASSERT_NE(a, nullptr);
  // An anchor stands for a calendar event and offers no removal from here, unlike the suggestion
  // and the baseline block below.
  EXPECT_EQ((*a)["removal_token"], nullptr);
  EXPECT_EQ((*a)["region"], "work");
  EXPECT_EQ((*a)["claim"], "attend");
  EXPECT_EQ((*a)["role_confirmed"], true);
  EXPECT_EQ((*a)["start"], "09:00");
  EXPECT_EQ((*a)["start_min"], 540);

  const auto* p = by_id(blocks, plain);
  EXPECT_TRUE((*p)["removal_token"].is_string());
  EXPECT_EQ((*p)["region"], "yours");
  EXPECT_EQ((*p)["claim"], nullptr);
  EXPECT_EQ((*p)["role_confirmed"], false);
  // The source_available key appears on the masked block with the value false. On a block shown in
  // full it is absent, so readers must not expect true.
  EXPECT_FALSE(p->contains("source_available"));

  // Masking clears whatever could reveal the content, including region, layer and kind of
  // activity. Text fields become an empty string or the fixed title, the others null.
  const auto* u = by_id(blocks, unreadable);
  EXPECT_EQ((*u)["title"], "Source unavailable");
  EXPECT_EQ((*u)["reason"], "");
  EXPECT_EQ((*u)["source_ref"], "");
  EXPECT_EQ((*u)["removal_token"], nullptr);
  EXPECT_EQ((*u)["region"], nullptr);
  EXPECT_EQ((*u)["layer"], nullptr);
  EXPECT_EQ((*u)["atom_kind"], nullptr);
  EXPECT_EQ((*u)["source_available"], false);
  EXPECT_EQ((*u)["start"], "12:00");  // times stay

  EXPECT_EQ((*by_id(blocks, intention))["title"], "Call mum");
  EXPECT_FALSE(by_id(blocks, intention)->contains("source_available"));
  const auto* b = by_id(blocks, baseline);
  EXPECT_TRUE((*b)["removal_token"].is_string());
  EXPECT_EQ((*b)["region"], "work");

  // The block is cut at midnight for display: it ends at 24:00, minute 1440, and spans 60 minutes
  // instead of 120. The uncut times travel in source_start_at and source_end_at, which a block
  // that fits inside the day does not carry.
  const auto* n = by_id(blocks, night);
  EXPECT_EQ((*n)["start"], "23:00");
  EXPECT_EQ((*n)["end"], "24:00");
  EXPECT_EQ((*n)["end_min"], 1440);
  EXPECT_EQ((*n)["source_start_at"], "2026-03-10T22:00:00Z");
  EXPECT_EQ((*n)["source_end_at"], "2026-03-11T00:00:00Z");
  EXPECT_EQ((*n)["until"].get<double>() - (*n)["at"].get<double>(), 60.0);
  EXPECT_FALSE(by_id(blocks, plain)->contains("source_start_at"));

  std::vector<std::string> context;
  for (const auto& c : r.body["today"]["context"]) context.push_back(c["source_ref"].get<std::string>() + "=" + c["claim"].get<std::string>());
  // Event 1 is missing because it already stands in the plan as an anchor, and event 4 because
  // nothing gave it a claim. The check of the first item below relies on the all-day event leading
  // the list.
  EXPECT_EQ(context, (std::vector<std::string>{"event:2=notice", "event:3=notice"}));
  const auto& all_day = r.body["today"]["context"][0];
  EXPECT_EQ(all_day["start_min"], 0);
  EXPECT_EQ(all_day["end_min"], 1440);
  EXPECT_EQ(all_day["kind"], "incoming");

  const auto& holding = r.body["holding"];
  EXPECT_EQ(holding["count"], 3);
  std::vector<std::string> opened;
  for (const auto& i : holding["items"]) opened.push_back(i["opened"]);
  // Sorted as text so that the check covers the ages and leaves the order of the items open.
  std::sort(opened.begin(), opened.end());
  EXPECT_EQ(opened, (std::vector<std::string>{"1d", "2h", "just now"}));
}

TEST_F(DayRoutes, ReviewReceiptsAndTheirRefusals) {
  const auto id = agenda("2026-03-10", "accepted");
  const auto first = block(id, "2026-03-10T10:00:00Z", "2026-03-10T11:00:00Z", "Read", "suggestion");
  const auto second = block(id, "2026-03-10T12:00:00Z", "2026-03-10T13:00:00Z", "Walk", "suggestion");
  block(id, "2026-03-10T13:00:00Z", "2026-03-10T14:00:00Z", "", "free");
  {
    auto con = db();
    // Fills the store with receipts for 1 to 14 February, so the one saved later is the fifteenth
    // and has to push one out.
    for (int d = 1; d <= 14; ++d) {
      char date[16];
      std::snprintf(date, sizeof date, "2026-02-%02d", d);
      con.exec("INSERT INTO sys_kv(key, value) VALUES (?, '{}')", {std::string("handover.plan-review:") + date});
    }
    con.commit();
  }
  start();
  auto r = call("GET", "/api/day");
  ASSERT_EQ(r.status, 200);
  auto review = r.body["today"]["review"];
  EXPECT_EQ(review["has_baseline"], false);
  EXPECT_EQ(review["reviewed_at"], nullptr);
  // Nothing has been reviewed yet, so both suggestions count as new. The free block, with its
  // empty title, is not part of the review.
  ASSERT_EQ(review["changes"].size(), 2u) << review.dump();
  EXPECT_EQ(review["changes"][0], (ordered_json{{"id", first}, {"kind", "new"}, {"before", nullptr}}));
  // Treated as an opaque string: the page gets it with the plan and sends it back to say which
  // version the owner saw.
  const std::string revision = review["revision"];

  // A revision must be a string. The number 5 is refused, and so is null further down.
  EXPECT_EQ(call("POST", "/api/day/review", R"({"date": "2026-03-10", "revision": 5})").body["error"],
            "Plan version required");
  EXPECT_EQ(call("POST", "/api/day/review", "[1]").status, 400);
  EXPECT_EQ(call("POST", "/api/day/review", R"({"date": "2026-03-10", "revision": null})").status, 400);
  // The raw literal ends right after the opening quote of the revision value, and the last piece
  // closes both quote and object. The revision is a real one here, so the 404 comes from the date,
  // which has no plan.
  const auto other = call("POST", "/api/day/review", R"({"date": "2026-03-12", "revision": ")" + revision + "\"}");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.body["error"], "Current plan not found");

  const auto ok = call("POST", "/api/day/review", R"({"date": "2026-03-10", "revision": ")" + revision + "\"}");
  ASSERT_EQ(ok.status, 200) << ok.body.dump();
  EXPECT_EQ(ok.body, (ordered_json{{"ok", true}}));
  std::string stored;
  {
    auto con = db();
    // The raw text is kept so that the end of the test can show that a refused review left the
    // receipt exactly as it was.
    stored = *con.scalar_text("SELECT value FROM sys_kv WHERE key = 'handover.plan-review:2026-03-10'");
    const auto receipt = ordered_json::parse(stored);
    EXPECT_EQ(receipt["at"], NOW);
    EXPECT_EQ(receipt["revision"], revision);
    EXPECT_EQ(receipt["blocks"].size(), 2u);  // the free block is not reviewed
    // Fifteen receipts were reached and fourteen remain. The one that went is the oldest date, 1
    // February, as the next check shows.
    EXPECT_EQ(con.scalar_int("SELECT count(*) FROM sys_kv WHERE key LIKE 'handover.plan-review:%'"), 14);
    EXPECT_EQ(con.scalar_int("SELECT count(*) FROM sys_kv WHERE key = 'handover.plan-review:2026-02-01'"), 0);
  }

  r = call("GET", "/api/day");
  review = r.body["today"]["review"];
  // The saved receipt is now the baseline for comparison, and an unchanged plan yields an empty
  // list, not null.
  EXPECT_EQ(review["has_baseline"], true);
  EXPECT_EQ(review["reviewed_at"], NOW);
  EXPECT_EQ(review["changes"], ordered_json::array());

  {
    auto con = db();
    con.exec("UPDATE agenda_blocks SET title = 'Read a book' WHERE id = ?", {first});
    // The second block loses its source: shown unavailable, never "changed".
    con.exec("UPDATE agenda_blocks SET evidence_json = 'not json' WHERE id = ?", {second});
    con.commit();
  }
  r = call("GET", "/api/day");
  review = r.body["today"]["review"];
  // Only the renamed block counts, and its old title comes from the receipt. Comparing the masked
  // block by its replacement title would have reported a change that the owner never made.
  ASSERT_EQ(review["changes"].size(), 1u) << review.dump();
  EXPECT_EQ(review["changes"][0]["id"], first);
  EXPECT_EQ(review["changes"][0]["kind"], "changed");
  EXPECT_EQ(review["changes"][0]["before"]["title"], "Read");
  EXPECT_NE(review["revision"], revision);

  // The revision from the first read no longer matches, so the review is refused with 409 and a
  // plan he hasn't seen is not recorded as reviewed.
  const auto stale = call("POST", "/api/day/review", R"({"date": "2026-03-10", "revision": ")" + revision + "\"}");
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body["error"], "Plan changed; review the current version");
  auto con = db();
  EXPECT_EQ(*con.scalar_text("SELECT value FROM sys_kv WHERE key = 'handover.plan-review:2026-03-10'"), stored);
}

TEST_F(DayRoutes, TomorrowDeclineAndAccept) {
  const auto first = agenda("2026-03-11", "draft");
  start();
  EXPECT_EQ(call("GET", "/api/day").body["tomorrow"]["state"], "draft");
  // The id is sent as a JSON number here and as a string of digits further down; both forms are
  // accepted.
  const auto declined = call("POST", "/api/day/decline", R"({"agenda_id": )" + std::to_string(first) + "}");
  ASSERT_EQ(declined.status, 200) << declined.body.dump();
  EXPECT_EQ(declined.body, (ordered_json{{"declined", true}}));
  {
    auto con = db();
    // Declining doesn't delete the draft. It marks it superseded and opens a reminder that
    // tomorrow has no plan, which accepting a later draft then resolves.
    EXPECT_EQ(con.scalar_text("SELECT status FROM agendas WHERE id = ?", {first}), "superseded");
    EXPECT_EQ(con.scalar_text("SELECT title FROM unresolved WHERE kind = 'tomorrow_unwritten' AND "
                              "key = 'tomorrow:2026-03-11' AND resolved_at IS NULL"),
              "Tomorrow has no plan yet");
  }
  EXPECT_EQ(call("GET", "/api/day").body["tomorrow"]["state"], "none");

  // A second draft for the same date can be accepted after the first was declined, since the
  // superseded one no longer counts.
  const auto second = agenda("2026-03-11", "draft");
  const std::string body = R"({"agenda_id": ")" + std::to_string(second) + "\"}";
  // A request from a foreign origin is refused before it changes anything: the same body succeeds
  // on the next line, so the draft was still open.
  EXPECT_EQ(call("POST", "/api/day/accept", body, "http://evil.example").status, 403);
  const auto accepted = call("POST", "/api/day/accept", body);
  ASSERT_EQ(accepted.status, 200) << accepted.body.dump();
  EXPECT_EQ(accepted.body, (ordered_json{{"accepted", true}}));
  {
    auto con = db();
    EXPECT_EQ(con.scalar_text("SELECT status FROM agendas WHERE id = ?", {second}), "accepted");
    EXPECT_EQ(con.scalar_text("SELECT resolution FROM unresolved WHERE kind = 'tomorrow_unwritten' AND "
                              "key = 'tomorrow:2026-03-11'"),
              "done");
  }
  EXPECT_EQ(call("GET", "/api/day").body["tomorrow"]["state"], "accepted");
  // Only a draft can be accepted, so repeating the request fails and does not quietly succeed
  // again.
  const auto again = call("POST", "/api/day/accept", body);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"], "agenda is not an available draft");
  // These cover a non-numeric string, a boolean, broken JSON and a missing key. The boolean
  // matters because it must not pass as the number 1.
  for (const char* bad : {R"({"agenda_id": "x"})", R"({"agenda_id": true})", "not json", "{}"}) {
    const auto r = call("POST", "/api/day/accept", bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body["error"], "expected JSON {agenda_id}") << bad;
    EXPECT_EQ(call("POST", "/api/day/decline", bad).body["error"], "expected JSON {agenda_id}") << bad;
  }
  // A well-formed id that matches no plan gets the same message as one that is no longer a draft.
  EXPECT_EQ(call("POST", "/api/day/decline", R"({"agenda_id": 999})").body["error"],
            "agenda is not an available draft");
}

}  // namespace

namespace {

// Every row of the day page's, agenda's, calendar's and tomorrow's tables
// answers from its own handler: a request built from the row's match kind
// never meets "not found", and a whole-target row refuses a query string.
TEST_F(DayRoutes, RouteTablesAnswerEveryRow) {
  start();
  // Target rows match the whole request target, so adding a query string makes them miss. Path
  // rows match the path alone, which is why the calendar week row can carry its query in the path
  // column.
  enum Match { Target, Path };
  struct Row {
    const char* method;
    const char* path;
    Match match;
    const char* body;
    int status;
    const char* error;  // expected error text, or none
  };
  // The rows run in order against one server and one database, so a row can see what an earlier
  // one wrote, such as the plan made by /api/agenda/create. Keep that in mind when reordering or
  // adding rows.
  const std::vector<Row> rows = {
      {"GET", "/api/day", Target, "", 200, nullptr},
      {"POST", "/api/day/review", Path, "{}", 400, "Plan version required"},
      {"GET", "/api/agenda", Path, "", 200, nullptr},
      {"POST", "/api/agenda/create", Path, "", 200, nullptr},
      {"POST", "/api/agenda/accept", Path, "{}", 400, "expected JSON {agenda_id}"},
      {"POST", "/api/agenda/observe", Path, "[]", 400, "expected JSON {activity}"},
      {"POST", "/api/agenda/add", Path, "{}", 400, "title and a 5-480 minute duration are required"},
      {"POST", "/api/agenda/replan", Path, "", 400, nullptr},
      {"POST", "/api/agenda/recover", Path, "", 400, nullptr},
      {"POST", "/api/agenda/undo", Path, "", 400, nullptr},
      {"POST", "/api/agenda/event-role", Path, "{}", 400, "invalid event role correction"},
      {"GET", "/api/calendar/week?view=year", Path, "", 400, "Choose a calendar date in YYYY-MM-DD format."},
      {"GET", "/api/calendar/view", Path, "", 200, nullptr},
      {"POST", "/api/agenda/remove", Path, "{}", 409, "Expected a saved item ID."},
      {"POST", "/api/agenda/removal-feedback", Path, "{}", 409, "Expected a saved item ID."},
      {"POST", "/api/agenda/removal-withdraw", Path, "{}", 409, "Expected a saved note ID."},
      {"GET", "/api/agenda/removals", Path, "", 200, nullptr},
      {"POST", "/api/day/accept", Path, "{}", 400, "expected JSON {agenda_id}"},
      {"POST", "/api/day/decline", Path, "{}", 400, "expected JSON {agenda_id}"},
      {"GET", "/api/day.tomorrow.work", Target, "", 200, nullptr},
      {"POST", "/api/day/tomorrow/retry", Path, "not json", 400, "expected tomorrow plan context"},
      {"POST", "/api/refresh", Path, "{ }", 400, "Refresh takes no parameters"},
      {"GET", "/api/day/work", Path, "", 200, nullptr},
      {"GET", "/api/day/work/linked", Path, "", 200, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    const auto r = call(row.method, row.path, row.body);
    // value() throws on anything but an object, so arrays and unparsed bodies are turned into null
    // first. Null differs from "not found", and the status check still judges such a reply.
    const ordered_json error = r.body.is_object() ? r.body.value("error", ordered_json()) : ordered_json();
    EXPECT_NE(error, "not found");
    EXPECT_EQ(r.status, row.status) << r.body.dump().substr(0, 300);
    // A null here means the text is not compared, even on rows that expect status 400.
    if (row.error) {
      EXPECT_EQ(error, row.error);
    }
    if (row.match == Target) {
      const auto q = call(row.method, std::string(row.path) + "?x=1", row.body);
      EXPECT_EQ(q.status, 404);
    }
  }
}

// The State page's two reads: the series ignore their query, the snapshot
// answers only its exact path and writes nothing.
TEST_F(DayRoutes, StatePageReads) {
  {
    // The sample ends at 08:10 UTC, 50 minutes before the fixed clock, so it is reported as
    // historical and not as a current reading.
    auto con = db();
    con.exec("INSERT INTO health_samples (metric, ts_start, ts_end, value, unit, source, ingested_at) VALUES "
             "('steps', '2026-03-10T07:10:00Z', '2026-03-10T08:10:00Z', 1234.0, 'count', 'x', '2026-03-10T08:10:00Z')");
    con.commit();
  }
  start();
  const auto series = call("GET", "/api/states/series?days=3");
  ASSERT_EQ(series.status, 200);
  EXPECT_EQ(series.body["groups"], ordered_json({"Body", "Activity", "Sound", "Load", "Kavio reads"}));
  EXPECT_EQ(series.body["series"][0]["key"], "health:steps");
  EXPECT_EQ(series.body["timezone"], "Europe/Berlin");
  EXPECT_TRUE(series.body.contains("sources"));

  const auto state = call("GET", "/api/state");
  ASSERT_EQ(state.status, 200);
  EXPECT_EQ(state.body["channels"][0]["value"], "Collection off");
  // The stored value 1234.0 is shown as a whole number with a thousands separator.
  EXPECT_EQ(state.body["channels"][7]["value"], "1,234 steps");
  EXPECT_EQ(state.body["channels"][7]["status"], "historical");
  EXPECT_EQ(state.body["as_of"], NOW);
  EXPECT_EQ(call("GET", "/api/state?x=1").status, 404);

  const auto context = call("GET", "/api/context");
  ASSERT_EQ(context.status, 200);
  EXPECT_EQ(context.body["interests"], ordered_json::array());
  // No browser permission was granted in this test, so the page reports that analysis cannot run
  // and the POST below is refused for the same reason.
  EXPECT_EQ(context.body["analysis"]["can_run"], false);
  const auto analyse = call("POST", "/api/context/analyse", "{}");
  EXPECT_EQ(analyse.status, 400);
  EXPECT_EQ(analyse.body["error"], "Enable browser analysis in source permissions first.");
  // Three failures are told apart: an id that is not a number gives 400, a missing id has its own
  // message, and a valid number with no finding behind it gives 404.
  EXPECT_EQ(call("GET", "/api/context/evidence?id=abc").status, 400);
  EXPECT_EQ(call("GET", "/api/context/evidence").body["error"], "finding id required");
  const auto unknown = call("GET", "/api/context/evidence?id=999999");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body["error"], "unknown finding");
}

// Two analyses asked for at once against a slow local engine: one runs, the
// other is turned away while it does.
TEST_F(DayRoutes, ConcurrentContextAnalysesGiveExactlyOneConflict) {
  kavio::testing::peers::FakeModelServer engine;
  // The content field is itself JSON text inside a string, as a chat model would return it. An
  // empty list of insights is a valid result, so the run can complete.
  const ordered_json answer = {{"model", "small-m"},
                               {"message", {{"role", "assistant"}, {"content", R"({"insights": []})"}}},
                               {"done", true}};
  // A single answer is scripted, and it is held back until release("first"). That keeps the first
  // analysis open for as long as the test needs, without relying on sleeps.
  engine.script("/api/chat", ordered_json::array({ordered_json{{"json", answer}, {"hold", "first"}}}));
  cfg_["inference"] = {{"mode", "local"}};
  cfg_["caretaker"] = {{"enabled", false}};
  cfg_["local_model"] = {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine.base_url()}};
  {
    auto con = db();
    // Both collect and derive are switched on, and one visit is stored, so the analysis has
    // permission and something to read.
    con.exec("INSERT INTO source_permissions (source, collect, derive) VALUES ('browser', 1, 1)");
    con.exec("INSERT INTO browser_visits (ts, browser, url, title, ingested_at) VALUES"
             " ('2026-03-09T20:00:00Z', 'chrome', 'https://rope.example/guide', 'Rope guide', '2026-03-09T20:00:00Z')");
    con.commit();
  }
  start();
  // Written by the runner thread and read only after join(), which is what makes the unlocked
  // access correct.
  Reply first{};
  std::thread runner([&] { first = call("POST", "/api/context/analyse", "{}"); });
  // The first is at the engine; a second arrives while it waits there.
  kavio::testing::peers::wait_until([&] { return !engine.requests().empty(); }, std::chrono::seconds(60));
  // If the request never reached the engine, the assertion below leaves the function. The runner
  // must be released and joined before that, because it refers to local variables and a joinable
  // thread may not be destroyed.
  if (engine.requests().empty()) {
    engine.release("first");
    runner.join();
  }
  ASSERT_FALSE(engine.requests().empty());
  // Sent while the first is known to be waiting at the engine, so the conflict is certain and not
  // a matter of timing. Release comes only after this reply is in.
  const auto second = call("POST", "/api/context/analyse", "{}");
  engine.release("first");
  runner.join();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body["error"], "Analysis could not finish. Check Context for its saved status.");
  ASSERT_EQ(first.status, 200) << first.body.dump();
  EXPECT_EQ(first.body["status"], "complete");
  // One request in total shows that the refused analysis was stopped before it called the model.
  EXPECT_EQ(engine.requests().size(), 1u);
  const auto context = call("GET", "/api/context");
  EXPECT_EQ(context.body["analysis"]["run"]["status"], "complete") << context.body["analysis"].dump();
}

// The arrival sheet's reads and the owner's decision on a first-scan fact.
TEST_F(DayRoutes, ArrivalSheetReadsAndProfileDecisions) {
  {
    auto con = db();
    // The value is stored as JSON, quotes included, while the confirmed profile row below holds
    // plain Sam. The source named in the evidence is what the progress view turns into "Based on
    // mail headers".
    con.exec("INSERT INTO owner_facts (key, value, confidence, evidence, updated_at) VALUES"
             " ('name.first', '\"Sam\"', 0.6, '{\"source\": \"mail_headers\"}', '2026-03-01T00:00:00Z')");
    con.commit();
  }
  start();
  for (const char* path : {"/api/user-insights", "/api/arrival-progress", "/api/activity"}) {
    EXPECT_EQ(call("GET", path).status, 200) << path;
    EXPECT_EQ(call("GET", std::string(path) + "?x=1").status, 404) << path;
  }
  const auto progress = call("GET", "/api/arrival-progress");
  ASSERT_EQ(progress.body["profile"].size(), 1u);
  EXPECT_EQ(progress.body["profile"][0]["kind"], "scan");
  EXPECT_EQ(progress.body["profile"][0]["basis"], "Based on mail headers");

  const std::string refused = "Choose a known fact and a correction of up to 200 characters.";
  EXPECT_EQ(call("POST", "/api/arrival-profile/decide", "{not json").body["error"], "expected JSON");
  EXPECT_EQ(call("POST", "/api/arrival-profile/decide", "[1]").body["error"], "Expected a profile decision.");
  // 201 characters is one more than the limit allows.
  const ordered_json too_long = {{"key", "name.first"}, {"action", "correct"}, {"value", std::string(201, 'a')}};
  const auto long_reply = call("POST", "/api/arrival-profile/decide", too_long.dump());
  EXPECT_EQ(long_reply.status, 400);
  EXPECT_EQ(long_reply.body["error"], refused);
  // Only name.first was seeded, so a decision on name.last is refused with the same text as an
  // overlong correction.
  EXPECT_EQ(call("POST", "/api/arrival-profile/decide", R"({"key": "name.last", "action": "confirm"})").body["error"],
            refused);
  {
    auto con = db();
    // None of the refused requests may have confirmed the fact along the way.
    EXPECT_EQ(con.scalar_int("SELECT user_confirmed FROM owner_facts WHERE key = 'name.first'"), 0);
  }
  const auto ok = call("POST", "/api/arrival-profile/decide", R"({"key": "name.first", "action": "confirm"})");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, (ordered_json{{"ok", true}}));
  auto con = db();
  // Confirming name.first writes a profile row under another key, preferred_name. The confidence
  // rises from the scan's 0.6 to 1.0, and the evidence now names the owner's confirmation in place
  // of the mail headers.
  const auto fact = con.query_one("SELECT * FROM person_profile WHERE key = 'preferred_name'");
  ASSERT_TRUE(fact);
  EXPECT_EQ(fact->get_text("value"), "Sam");
  EXPECT_DOUBLE_EQ(fact->get_double("confidence"), 1.0);
  EXPECT_EQ(fact->get_int("user_confirmed"), 1);
  EXPECT_EQ(fact->get_text("evidence"), "[\"owner:profile-confirmation\"]");
  // The same decision also reaches the graph, where the matching claim node is marked as corrected
  // by the owner. SQLite's json_extract returns a JSON true as 1.
  EXPECT_EQ(con.scalar_int("SELECT json_extract(props, '$.owner_corrected') FROM graph_nodes"
                           " WHERE type = 'claim' AND node_key = 'profile:preferred_name'"), 1);
  // The compiled prompt is expected in the store once the decision has gone through, which depends
  // on the finaliser passed in start().
  EXPECT_TRUE(kavio::store::kv_get(con, "assistant_prompt.compiled.v1"));
}

}  // namespace

namespace {

// The day is read once per change of what it shows: the store's data (a
// commit of this process or of another), the clock's minute (midnight
// within the cache's second included) and the settings.
TEST_F(DayRoutes, TheDayIsReadOncePerChangeOfDataClockOrSettings) {
  {
    auto con = db();
    con.exec("INSERT INTO person_profile(key, value, user_confirmed) VALUES ('preferred_name', 'Ana', 1)");
    con.commit();
  }
  // 23:59:59.6 in Berlin. A wide window: a slow machine never turns a kept
  // answer into a read, so each row's count is the stamp's doing alone.
  auto clock = std::make_shared<StepClock>(*kavio::util::parse_iso_utc("2026-03-10T22:59:59Z") +
                                           std::chrono::milliseconds(600));
  clock_ = clock;
  cache_window_ = std::chrono::hours(1);
  start();
  // Returns the raw response, unlike call(), so that a kept answer can be compared with the
  // previous one byte for byte.
  auto day = [&] {
    Client cl(port_);
    cl.send(request("GET", "/api/day", {"Host: 127.0.0.1:" + std::to_string(port_),
                                        std::string("Cookie: kavio_session=") + DAY_TOKEN}));
    return cl.read_response();
  };
  auto last = day();
  ASSERT_EQ(last.status, 200);
  // The first request has nothing to reuse and counts as one read. The running total below starts
  // from there.
  ASSERT_EQ(server_->heavy_reads_made(), 1u);
  struct Row {
    std::string name;
    std::function<void()> change;
    bool read;                 // a read of its own, not the kept answer
    std::string field, want;   // a field of the fresh answer ("" = none checked)
  };
  // Order matters, since each row builds on the state left by the ones before it. The unchanged
  // rows in between show that a fresh answer is kept in its turn.
  const std::vector<Row> rows = {
      {"nothing changed", [] {}, false, "", ""},
      {"nothing changed, again", [] {}, false, "", ""},
      {"a commit of this process",
       [&] {
         auto con = db();
         con.exec("UPDATE person_profile SET value = 'Bea' WHERE key = 'preferred_name'");
         con.commit();
       },
       true, "/owner", "Bea"},
      {"nothing changed since", [] {}, false, "", ""},
      {"a commit of another process",
       [&] {
         // The write goes through the sqlite3 program, which must be installed, so it comes from a
         // process that shares no memory with the server. The timeout lets it wait up to five
         // seconds for a lock.
         const auto r = kavio::testing::peers::run_program(
             {"sqlite3", db_, "-cmd", ".timeout 5000",
              "UPDATE person_profile SET value = 'Cleo' WHERE key = 'preferred_name'"});
         // A failed assertion here leaves only this lambda. The row then goes on and fails its own
         // checks as well.
         ASSERT_EQ(r.exit_code, 0) << r.err;
       },
       true, "/owner", "Cleo"},
      {"midnight half a second on", [&] { clock->step(std::chrono::milliseconds(500)); }, true, "/today/date",
       "2026-03-11"},
      {"nothing changed after midnight", [] {}, false, "", ""},
      {"the owner's zone", [&] { server_->set_cfg(ordered_json{{"timezone", "Asia/Tokyo"}}); }, true, "/timezone",
       "Asia/Tokyo"},
  };
  // Counts the reads expected so far, not per row, because the server's counter only grows.
  std::uint64_t reads = 1;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.change();
    const auto r = day();
    ASSERT_EQ(r.status, 200);
    if (row.read) ++reads;
    EXPECT_EQ(server_->heavy_reads_made(), reads);
    if (!row.read) {
      // An answer that was kept must be identical to the last one, including fields that depend on
      // the time.
      EXPECT_EQ(r.body, last.body);
    }
    if (!row.field.empty()) {
      EXPECT_EQ(ordered_json::parse(r.body).at(ordered_json::json_pointer(row.field)), row.want);
    }
    // The next row compares with this answer, so it is replaced after fresh and kept replies
    // alike.
    last = r;
  }
}

}  // namespace
