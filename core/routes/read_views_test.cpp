// The forward view, the stage and the system map through the real window
// server on a migrated profile, with the rules that decide each shown word
// checked as tables.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <thread>

#include "context/refusals.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/testing.hpp"
#include "views/stage_view.hpp"
#include "views/system_map.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"
#include "views/window_view.hpp"
#include "words/platform_words.hpp"

namespace ws = kavio::webserver;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

namespace {

constexpr const char* READ_TOKEN = "readviews";
// A Tuesday afternoon in London (GMT in early March).
constexpr const char* READ_NOW = "2026-03-10T14:00:00Z";

class ReadViews : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", home_.str());
    env_.set("QUENDO_CONFIG", (home_ / "config.yaml").string());
    db_ = kavio::store::testing::fresh_db_copy(home_.path() / "data");
    con_ = kavio::store::Db::open(db_);
  }
  void start(const char* now = READ_NOW) {
    ws::ServerParams p;
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = std::string(READ_TOKEN);
    p.clock = std::make_shared<kavio::util::FixedClock>(*kavio::util::parse_iso_utc(now));
    server_ = ws::make_server(cfg_, std::move(p));
    port_ = server_->port();
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    con_.close();
    if (!server_) return;
    server_->shutdown();
    thread_.join();
  }
  struct Reply {
    int status;
    ordered_json body;
    std::string raw;
  };
  Reply get(const std::string& path) {
    Client cl(port_);
    cl.send(request("GET", path, {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + READ_TOKEN},
                    ""));
    auto r = cl.read_response();
    return {r.status, ordered_json::parse(r.body, nullptr, false), r.body};
  }
  void exec(const std::string& sql, const std::vector<kavio::store::Param>& params = {}) {
    con_.exec(sql, params);
    con_.commit();
  }
  std::int64_t event(const std::string& ts, const std::optional<std::string>& end, const ordered_json& payload) {
    exec("INSERT INTO events(ts, ts_end, source, payload) VALUES (?, ?, 'calendar', ?)", {ts, end, payload.dump()});
    return con_.last_insert_rowid();
  }
  void belief(const std::string& key, const std::string& value) {
    exec("INSERT OR REPLACE INTO person_profile(key, value, confidence, user_confirmed) VALUES (?, ?, 0.9, 1)",
         {key, value});
  }
  void heartbeat(const std::string& connector, const std::string& last_ok) {
    exec("INSERT OR REPLACE INTO heartbeats(connector, last_ok, last_error) VALUES (?, ?, NULL)", {connector, last_ok});
  }
  std::int64_t count(const std::string& sql) { return *con_.scalar_int(sql); }
  static ordered_json custody(const std::string& summary) {
    return {{"summary", summary}, {"calendar", "Custody"}, {"all_day", true}};
  }

  kavio::util::testing::TempDir home_;
  kavio::util::testing::ScopedEnv env_;
  std::string db_;
  kavio::store::Db con_;
  ordered_json cfg_ = {{"timezone", "Europe/London"},
                       {"calendars", {{"custody_calendar", "Custody"}, {"ics", {"Family", "School"}}}}};
  std::unique_ptr<ws::WindowServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// ---- forward view ------------------------------------------------------------

TEST_F(ReadViews, WindowReadsTheWeekWithCustodyOnlyWhileTheCalendarReadIsFresh) {
  belief("preferred_name", "Ola");
  belief("family.coparent_name", "Ivo");
  const auto today_block = event("2026-03-10T00:00:00Z", "2026-03-11T00:00:00Z", custody("Kids with Ola"));
  event("2026-03-11T00:00:00Z", "2026-03-12T00:00:00Z", custody("Kids with Ivo"));
  event("2026-03-10T16:30:00Z", "2026-03-10T17:00:00Z", {{"summary", "Dentist"}, {"calendar", "Family"}, {"location", "High St"}});
  heartbeat("calendar", "2026-03-10T13:59:00Z");
  exec("INSERT INTO promises(made_to, what, made_on, due_by, user_confirmed) VALUES "
       "('Ivo', 'send the forms', '2026-03-01T10:00:00Z', '2026-03-12T00:00:00Z', 1), "
       "('me', 'book the car', '2026-03-01T10:00:00Z', NULL, 1)");
  start();

  const auto r = get("/api/window");
  ASSERT_EQ(r.status, 200) << r.raw;
  std::vector<std::string> keys;
  for (auto it = r.body.begin(); it != r.body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"as_of", "generated_at", "timezone", "greeting", "today", "horizon", "days",
                                            "promises", "foresight", "state", "status", "calendar", "epistemic",
                                            "decision_spine"}));
  EXPECT_EQ(r.body["as_of"], "14:00");
  EXPECT_EQ(r.body["greeting"], "Afternoon, Ola. It's a light Tuesday \xe2\x80\x94 the kids are with you.");
  EXPECT_EQ(r.body["today"], (ordered_json{{"date", "2026-03-10"}, {"kid_day", true}, {"has_custody", true},
                                           {"custody_reliable", true}}));
  ASSERT_EQ(r.body["days"].size(), 7u);
  EXPECT_EQ(r.body["days"][0]["dow"], "Tue");
  EXPECT_EQ(r.body["days"][0]["handover"], "out");
  EXPECT_EQ(r.body["days"][1]["kid_day"], false);
  EXPECT_EQ(r.body["days"][1]["handover"], nullptr);
  EXPECT_EQ(r.body["days"][2]["kid_day"], nullptr);
  EXPECT_EQ(r.body["days"][0]["events"][0], (ordered_json{{"time", "all day"}, {"summary", "Kids with Ola"}}));
  EXPECT_EQ(r.body["horizon"], (ordered_json{{"summary", "Dentist"}, {"when", "today 16:30"}, {"location", "High St"}}));
  ASSERT_EQ(r.body["promises"].size(), 2u);
  EXPECT_EQ(r.body["promises"][0]["due_label"], "tomorrow");
  EXPECT_EQ(r.body["promises"][1]["to"], "yourself");
  EXPECT_EQ(r.body["promises"][1]["due_label"], "");

  const auto& epistemic = r.body["epistemic"];
  EXPECT_EQ(epistemic.front()["key"], "product.calendar.read");
  EXPECT_EQ(epistemic.front()["value"], "working");
  EXPECT_EQ(epistemic.back()["key"], "product.custody.today");
  EXPECT_EQ(epistemic.back()["value"], "with_owner");
  const std::string block = "event:" + std::to_string(today_block);
  EXPECT_EQ(epistemic.back()["evidence_refs"],
            (ordered_json{"calendar:custody:2026-03-10", "heartbeat:calendar", block}));
  EXPECT_EQ(epistemic.back()["explanation"], "A custody block on Custody names the children with you.");
  const auto& cal = r.body["calendar"];
  EXPECT_EQ(cal["read"]["state"], "working");
  EXPECT_EQ(cal["custody"]["claim"], "with_you");
  ASSERT_EQ(cal["custody"]["evidence"].size(), 1u);
  EXPECT_EQ(cal["custody"]["evidence"][0]["custody_basis"], true);

  const auto& situation = r.body["decision_spine"]["situation"];
  EXPECT_EQ(situation["source"], "awaiting_typed_signals");
  EXPECT_EQ(situation["total_count"], 7);
  EXPECT_EQ(situation["current_count"], 0);
  for (const auto& f : situation["fields"]) {
    EXPECT_EQ(f["status"], "unknown");
    EXPECT_EQ(f["usable"], false);
  }
  EXPECT_EQ(r.body["decision_spine"]["options"], (ordered_json{{"total_count", 0}, {"latest", nullptr}}));

  // A calendar read 25 hours old: nothing about custody is guessed.
  heartbeat("calendar", "2026-03-09T13:00:00Z");
  const auto stale = get("/api/window");
  ASSERT_EQ(stale.status, 200);
  for (const auto& d : stale.body["days"]) {
    EXPECT_EQ(d["kid_day"], nullptr);
    EXPECT_EQ(d["handover"], nullptr);
  }
  EXPECT_EQ(stale.body["today"]["custody_reliable"], false);
  EXPECT_EQ(stale.body["greeting"], "Afternoon, Ola. It's a light Tuesday.");
  EXPECT_EQ(stale.body["calendar"]["custody"]["claim"], "unknown");
  EXPECT_EQ(stale.body["calendar"]["read"]["state"], "stopped");

  EXPECT_EQ(get("/api/window?refresh=1").status, 404);
}

TEST_F(ReadViews, WindowPlacesEventsAndNoticesAsShown) {
  belief("preferred_name", "Ola");
  belief("family.coparent_name", "Ivo");
  // Away yesterday and tomorrow, with the owner today: the handover is "in".
  event("2026-03-09T00:00:00Z", "2026-03-10T00:00:00Z", custody("Kids with Ivo"));
  event("2026-03-10T00:00:00Z", "2026-03-11T00:00:00Z", custody("* Kids with Ola (proposal)"));
  event("2026-03-11T00:00:00Z", "2026-03-12T00:00:00Z", custody("Kids with Ivo"));
  event("2026-03-09T23:00:00Z", "2026-03-10T01:00:00Z", {{"summary", "Night ferry"}, {"calendar", "Work"}});
  heartbeat("calendar", "2026-03-10T13:00:00Z");
  // Ten newest delivered notices, nine of them dismissed, and older kept ones.
  for (int i = 0; i < 3; ++i)
    exec("INSERT INTO recommendations(ts, message, delivered) VALUES ('2026-03-09T08:00:00Z', 'older', 1)");
  exec("INSERT INTO recommendations(ts, message, reason_codes, delivered) VALUES "
       "('2026-03-10T08:00:00Z', 'Water the plants', '[\"routine\"]', 1)");
  for (int i = 0; i < 9; ++i)
    exec("INSERT INTO recommendations(ts, message, delivered, outcome) VALUES ('2026-03-10T09:00:00Z', 'no', 1, ?)",
         {i % 2 ? "dismiss" : "down"});
  start();
  const auto r = get("/api/window");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["days"][0]["handover"], "in");
  EXPECT_EQ(r.body["days"][0]["events"][0], (ordered_json{{"time", "23:00"}, {"summary", "Night ferry"}}));
  ASSERT_EQ(r.body["foresight"].size(), 1u);
  EXPECT_EQ(r.body["foresight"][0]["text"], "Water the plants");
  EXPECT_EQ(r.body["foresight"][0]["reasons"], ordered_json::array({"routine"}));

  const auto& epistemic = r.body["epistemic"].back();
  EXPECT_EQ(epistemic["explanation"],
            "A custody block on Custody names the children with you (a proposal block \xe2\x80\x94 tentative).");
  // Unconfigured calendars follow the configured ones, in order of first appearance.
  std::vector<std::pair<std::string, int>> sources;
  for (const auto& s : r.body["calendar"]["sources"]) sources.emplace_back(s["name"], s["events_in_view"]);
  EXPECT_EQ(sources, (std::vector<std::pair<std::string, int>>{{"Family", 0}, {"School", 0}, {"Work", 1}, {"Custody", 2}}));

  // A payload that is not JSON fails the view as the frame's internal error.
  exec("INSERT INTO events(ts, source, payload) VALUES ('2026-03-12T10:00:00Z', 'calendar', 'not json')");
  const auto broken = get("/api/window");
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, (ordered_json{{"error", "internal error"}}));
}

TEST_F(ReadViews, DecisionSpineReadsStoredSituationFieldsAndLifecyclesTolerantly) {
  // key, value_json, status, confidence, confirmed, evidence, valid_until -> usable
  struct Row {
    const char* key;
    const char* value;
    const char* status;
    double confidence;
    int confirmed;
    const char* evidence;
    std::optional<std::string> until;
    bool usable;
  };
  const std::vector<Row> rows = {
      {"situation.a_fresh", "\"available\"", "observed", 0.9, 0, "[\"x:1\"]", "2026-03-10T15:00:00Z", true},
      {"situation.b_expired", "\"busy\"", "observed", 0.9, 0, "[]", "2026-03-10T13:00:00Z", false},
      {"situation.c_weak", "1", "inferred", 0.4, 0, "[]", std::nullopt, false},
      {"situation.d_weak_confirmed", "1", "inferred", 0.4, 1, "[]", std::nullopt, true},
      {"situation.e_unparseable_until", "not json", "computed", 0.6, 0, "{\"not\": \"a list\"}", "soon", true},
      {"situation.f_zoneless_until", "2", "computed", 0.6, 0, "broken", "2026-03-10T13:00:00", true},
      {"situation.g_unknown", "null", "unknown", 0.9, 0, "[]", std::nullopt, false},
  };
  for (const auto& r : rows)
    exec("INSERT INTO epistemic_states(state_key, subject, predicate, value_json, status, basis, confidence, evidence_refs, "
         "valid_until, user_confirmed, updated_at) VALUES (?, 'owner', 'p', ?, ?, 'computed', ?, ?, ?, ?, 't')",
         {r.key, r.value, r.status, r.confidence, r.evidence, r.until, r.confirmed});
  exec("INSERT INTO epistemic_states(state_key, subject, predicate, status, basis, confidence, updated_at) "
       "VALUES ('product.other', 'x', 'p', 'observed', 'observed', 1, 't')");
  const std::string long_subject(300, 's');
  exec("INSERT INTO response_lifecycles(lifecycle_id, lifecycle_kind, subject, state, state_version, evidence_refs, "
       "failure, created_at, updated_at) VALUES ('lc-1', 'notice', ?, 'delivered', 2, 'oops', ?, 't', "
       "'2026-03-10T10:00:00Z'), ('lc-2', 'notice', 'b', 'completed', 1, '[\"a\"]', '', 't', '2026-03-10T11:00:00Z')",
       {long_subject, long_subject});
  exec("INSERT INTO response_lifecycle_events(lifecycle_id, sequence, event_kind, to_state, reason_code, occurred_at) "
       "VALUES ('lc-1', 2, 'delivered', 'delivered', 'sent_by_gate', 't'), ('lc-1', 1, 'created', 'created', 'new', 't')");
  start();
  const auto r = get("/api/window");
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto& s = r.body["decision_spine"]["situation"];
  EXPECT_EQ(s["source"], "epistemic_states:situation");
  ASSERT_EQ(s["fields"].size(), rows.size());
  int usable = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(s["fields"][i]["key"], rows[i].key);
    EXPECT_EQ(s["fields"][i]["usable"], rows[i].usable) << rows[i].key;
    usable += rows[i].usable;
  }
  EXPECT_EQ(s["current_count"], usable);
  EXPECT_EQ(s["fields"][0]["evidence_refs"], ordered_json::array({"x:1"}));
  EXPECT_EQ(s["fields"][4]["value"], nullptr);
  EXPECT_EQ(s["fields"][4]["evidence_refs"], ordered_json::array());
  EXPECT_EQ(s["fields"][4]["valid_until"], "soon");

  const auto& l = r.body["decision_spine"]["lifecycles"];
  EXPECT_EQ(l["counts"], (ordered_json{{"completed", 1}, {"delivered", 1}}));
  EXPECT_EQ(l["total_count"], 2);
  EXPECT_EQ(l["active_count"], 1);
  ASSERT_EQ(l["items"].size(), 2u);
  EXPECT_EQ(l["items"][0]["id"], "lc-2");
  EXPECT_EQ(l["items"][0]["event_kind"], "");
  const auto& first = l["items"][1];
  EXPECT_EQ(first["reason_code"], "sent_by_gate");
  EXPECT_EQ(first["subject"], std::string(240, 's'));
  EXPECT_EQ(first["failure"], std::string(240, 's'));
  EXPECT_EQ(first["evidence_refs"], ordered_json::array());
  EXPECT_EQ(first["evidence_count"], 0);
}

TEST(WindowGreeting, PartShapeAndKidsEnding) {
  struct Case {
    int hour, events;
    std::optional<bool> kids;
    const char* name;
    const char* want;
  };
  const std::vector<Case> cases = {
      {4, 0, std::nullopt, "Ola", "Evening, Ola. It's a clear Monday."},
      {5, 1, std::nullopt, "Ola", "Morning, Ola. It's a light Monday."},
      {12, 2, true, "", "Afternoon. It's a light Monday \xe2\x80\x94 the kids are with you."},
      {18, 3, false, "Ola", "Evening, Ola. It's a full Monday \xe2\x80\x94 the kids are away."},
  };
  for (const auto& c : cases) EXPECT_EQ(kavio::views::window::_greeting(c.hour, 0, c.events, c.kids, c.name), c.want) << c.hour;
}

TEST(WindowDueLabel, DaysFromTheDueDayOneSecondBeforeDueBy) {
  using namespace std::chrono;
  const sys_days today{year{2026} / 3 / 10};
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"2026-03-11T00:00:00Z", "today", false},      // local midnight at the start of tomorrow
      {"2026-03-10T00:00:00Z", "overdue", true},     // the due day was yesterday
      {"2026-03-12T00:00:00Z", "tomorrow", false},
      {"2026-03-14T00:00:00Z", "Fri 13 Mar", false},
      {"2026-03-17T00:00:00Z", "Mon 16 Mar", false},
      {"2026-03-18T00:00:00Z", "Tue 17 Mar", false},  // one form however far ahead
      {"2026-04-01T23:00:00Z", "Wed 1 Apr", false},   // local midnight in summer time
      {"not a time", "", false},
  };
  for (const auto& [due, label, overdue] : cases)
    EXPECT_EQ(kavio::views::window::_due_label(due, today, "Europe/London"), std::make_pair(label, overdue)) << due;
}

// ---- stage ---------------------------------------------------------------------

TEST_F(ReadViews, StageCountsStreamsAndShowsDecisionsInPlainWords) {
  exec("INSERT INTO messages(source, source_record_id, sender_name, ts, body, ingested_at) VALUES "
       "('whatsapp', 'w1', 'Ivo', '2026-03-10T12:00:00Z', 'see   you\n at five', '2026-03-10T12:00:05Z'), "
       "('mail', 'm1', 'Shop', '2026-03-09T12:00:00Z', 'Your order', '2026-03-09T13:00:00Z'), "
       "('mail', 'm2', 'Bank', '2026-03-10T11:00:00Z', 'Statement', '2026-03-10T11:00:00Z')");
  event("2026-03-11T09:00:00Z", std::nullopt, {{"summary", "Standup"}, {"calendar", "Work"}});
  exec("INSERT INTO health_samples(metric, ts_start, value, unit, source, ingested_at) VALUES "
       "('sleep_hours', '2026-03-10T06:00:00Z', 7.25, 'h', 'watch', '2026-03-10T07:00:00Z'), "
       "('heart_rate', '2026-03-10T05:00:00Z', 72.0, 'bpm', 'watch', '2026-03-10T07:00:00Z')");
  exec("INSERT INTO browser_visits(ts, browser, url, title, ingested_at) VALUES "
       "('2026-03-10T09:00:00Z', 'firefox', 'https://news.example.org/a/b', '', '2026-03-10T09:01:00Z')");
  exec("INSERT INTO location_pings(ts, lat, lon, acc, batt, \"trigger\", ingested_at) VALUES "
       "('2026-03-10T10:00:00Z', 51.5, -0.1, 12.0, NULL, 'u', '2026-03-10T10:00:01Z')");
  start();

  auto r = get("/api/stage");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["ai"], nullptr);
  const std::vector<std::pair<const char*, const char*>> truth = {
      {"message", "SELECT COUNT(*) FROM messages WHERE source != 'mail'"},
      {"email", "SELECT COUNT(*) FROM messages WHERE source = 'mail'"},
      {"calendar", "SELECT COUNT(*) FROM events WHERE source = 'calendar'"},
      {"web", "SELECT COUNT(*) FROM browser_visits"},
      {"health", "SELECT COUNT(*) FROM health_samples"},
      {"place", "SELECT COUNT(*) FROM location_pings"}};
  ASSERT_EQ(r.body["sources"].size(), truth.size());
  std::int64_t kept = 0;
  for (std::size_t i = 0; i < truth.size(); ++i) {
    EXPECT_EQ(r.body["sources"][i]["key"], truth[i].first);
    EXPECT_EQ(r.body["sources"][i]["total"], count(truth[i].second)) << truth[i].first;
    kept += count(truth[i].second);
  }
  EXPECT_EQ(r.body["kept"], kept);
  // The mail ingested 25 hours ago counts in total, not in today.
  EXPECT_EQ(r.body["sources"][1]["total"], 2);
  EXPECT_EQ(r.body["sources"][1]["today"], 1);

  exec("INSERT INTO llm_calls(ts, brain, purpose, ok) VALUES ('2026-03-10T13:00:00Z', 'local', 'sender-triage', 1)");
  exec("INSERT INTO recommendations(ts, intervention_level, message, reason_codes, delivered) VALUES "
       "('2026-03-10T13:30:00Z', 5, 'Pick up the parcel (#42)', "
       "'[\"quiet_hours:22\", \"sensor:screen_locked\", \"budget_exhausted\"]', 1)");
  r = get("/api/stage");
  // "On this computer" off the Mac.
  EXPECT_EQ(r.body["ai"], (ordered_json{{"purpose", "sender triage"},
                                        {"brain", std::string("On ") + kavio::platform::words::THIS_COMPUTER},
                                        {"ok", true},
                                        {"at", "2026-03-10T13:00:00Z"}}));
  ASSERT_EQ(r.body["decisions"].size(), 1u);
  const auto& d = r.body["decisions"][0];
  EXPECT_EQ(d["verdict"], "Interrupt");
  EXPECT_EQ(d["level"], 5);
  EXPECT_EQ(d["message"], "Pick up the parcel");
  EXPECT_EQ(d["reasons"], (ordered_json{"quiet hours", "budget exhausted"}));
  EXPECT_EQ(d["sent"], true);

  const auto mail = get("/api/stage/stream?key=email");
  ASSERT_EQ(mail.status, 200);
  EXPECT_EQ(mail.body["label"], "Email");
  ASSERT_EQ(mail.body["items"].size(), 2u);
  for (const auto& it : mail.body["items"]) EXPECT_EQ(it["where"], "mail");
  const auto chat = get("/api/stage/stream?key=message");
  EXPECT_EQ(chat.body["items"][0]["text"], "see you at five");
  EXPECT_EQ(get("/api/stage/stream?key=health").body["items"][0]["text"], "7.25 h");
  EXPECT_EQ(get("/api/stage/stream?key=health").body["items"][1]["text"], "72 bpm");
  EXPECT_EQ(get("/api/stage/stream?key=health").body["items"][0]["who"], "sleep hours");
  EXPECT_EQ(get("/api/stage/stream?key=place").body["items"][0]["text"], "within 12 m, u");
  EXPECT_EQ(get("/api/stage/stream?key=calendar").body["items"][0]["where"], "Work");
  EXPECT_EQ(get("/api/stage/stream?key=web").body["items"][0],
            (ordered_json{{"at", "2026-03-10T09:00:00Z"}, {"who", "news.example.org"},
                          {"text", "https://news.example.org/a/b"}, {"where", "firefox"}}));
  for (const char* bad : {"/api/stage/stream", "/api/stage/stream?key=news", "/api/stage/stream?key="}) {
    const auto refused = get(bad);
    EXPECT_EQ(refused.status, 404) << bad;
    EXPECT_EQ(refused.body, (ordered_json{{"error", "no such stream"}})) << bad;
  }
  EXPECT_EQ(get("/api/stage?x=1").status, 404);
}

TEST(StageWords, VerdictsReferencesAndReasons) {
  namespace sv = kavio::views::stage_view;
  const std::vector<std::pair<long long, const char*>> verdicts = {
      {0, "Stay quiet"}, {1, "A quiet note"}, {2, "Tell you"}, {3, "Tell you now"}, {4, "Interrupt"}, {-1, "Interrupt"}};
  for (const auto& [level, want] : verdicts) EXPECT_EQ(sv::VERDICTS(level), want) << level;
  const std::vector<std::pair<std::string, std::string>> trims = {
      {"Pick up the parcel (#42)", "Pick up the parcel"},
      {"Call back  (#7)  ", "Call back"},
      {"Room (#)", "Room (#)"},
      {"Gate (#4a)", "Gate (#4a)"},
      {"(#12)", ""},
      {"Issue #42 open", "Issue #42 open"}};
  for (const auto& [in, want] : trims) EXPECT_EQ(sv::_trim_reference(in), want) << in;
  EXPECT_EQ(sv::_reasons("not json"), std::vector<std::string>{});
  EXPECT_EQ(sv::_reasons("[\"a_b:1\", 3, \"sensor:x\", \"c\", \"d\", \"e\", \"f\"]"),
            (std::vector<std::string>{"a b", "c", "d", "e"}));
  for (const auto& [v, want] : std::vector<std::pair<double, const char*>>{
           {72.0, "72"}, {7.25, "7.25"}, {0.1234567, "0.123457"}, {1234567.0, "1.23457e+06"}})
    EXPECT_EQ(sv::_number(v), want);
}

// ---- system map ----------------------------------------------------------------

TEST_F(ReadViews, SystemMapProjectsConfigurationCountsAndTheStoredSnapshot) {
  cfg_["voice"] = {{"hours", {"08:00", "21:30"}}};
  cfg_["ntfy"] = {{"topic", "topic-secret-5521"}};
  cfg_["backup"] = {{"age_recipient", "age1secretrecipient0000"}};
  cfg_["messages"] = {{"imap", {{"host", "imap.example.org"}, {"username", "owner@example.org"}}}};
  cfg_["calendars"]["caldav_url"] = "https://owner:pw-7781@cal.example.org/dav/";
  exec("INSERT INTO action_outbox(created_at, updated_at, action_type, status, disposition) VALUES "
       "('t', 't', 'a', 'proposed', 'notify_confirm'), ('t', 't', 'a', 'proposed', 'notify_confirm'), "
       "('t', 't', 'a', 'approved', 'notify_confirm'), ('t', 't', 'a', 'executed', 'notify_confirm')");
  exec("INSERT INTO promises(made_to, what, made_on, user_confirmed) VALUES "
       "('Ivo', 'x', '2026-03-01T00:00:00Z', 0), ('Ivo', 'y', '2026-03-01T00:00:00Z', 1)");
  kavio::privacy::add_entity(con_, "Ragnhild Sorbakken", "person", "Contact");
  con_.commit();
  start();

  auto r = get("/api/system-map");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["name"], "Inside Kavio");
  std::vector<std::string> ids;
  std::map<std::string, ordered_json> items;
  for (const auto& s : r.body["sections"]) {
    ids.push_back(s["id"]);
    for (const auto& it : s["items"]) items[it["id"]] = it;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"identity", "brains", "senses", "memory", "planning", "voice", "actions",
                                           "system", "data", "appearance"}));
  for (const char* sense : {"calendar", "whatsapp", "mail", "signal", "location", "health", "phone", "corpus"}) {
    EXPECT_FALSE(items[sense].contains("state")) << sense;
    EXPECT_FALSE(items[sense].contains("route")) << sense;
  }
  EXPECT_EQ(items["calendar"]["value"], "configured");
  EXPECT_EQ(items["mail"]["value"], "configured");
  EXPECT_EQ(items["signal"]["value"], "not configured");
  EXPECT_EQ(items["action_outbox"]["value"], "3");
  EXPECT_EQ(items["promises"]["value"], "1");
  EXPECT_EQ(items["voice_hours"]["value"], "08:00\xe2\x80\x93" "21:30");
  EXPECT_EQ(items["notifications"]["value"], "configured");
  EXPECT_EQ(items["message_writes"]["value"], "unavailable");
  for (const std::string secret : {"topic-secret-5521", "age1secretrecipient0000", "owner@example.org", "pw-7781",
                                   "cal.example.org", "imap.example.org", "Ragnhild", "Library/Mobile"})
    EXPECT_EQ(r.raw.find(secret), std::string::npos) << secret;

  // After the registry's own read the calendar row says what its snapshot says.
  ASSERT_EQ(get("/api/capabilities").status, 200);
  const auto stored = ordered_json::parse(*kavio::store::kv_get(con_, "capabilities.snapshot"));
  ordered_json stored_calendar;
  for (const auto& row : stored["capabilities"])
    if (row["key"] == "calendar") stored_calendar = row;
  r = get("/api/system-map");
  items.clear();
  for (const auto& s : r.body["sections"])
    for (const auto& it : s["items"]) items[it["id"]] = it;
  EXPECT_EQ(items["calendar"]["state"], stored_calendar["state"]);
  EXPECT_EQ(items["calendar"]["route"], stored_calendar["route"]);
  EXPECT_EQ(items["calendar"]["value"], stored_calendar["state_label"]);

  // The stored snapshot decides a source row; a mail host does not override it.
  const ordered_json snapshot = {
      {"computed_at", "2026-03-10T13:58:00Z"},
      {"capabilities",
       {{{"key", "calendar"}, {"state", "blocked"}, {"meaning", ""}, {"still_works", "Cached days"}, {"evidence", "e"},
         {"route", {{"label", "Fix calendar"}, {"target", "/settings#calendars"}, {"kind", "page"}}},
         {"is_problem", true}}}}};
  kavio::store::kv_set(con_, "capabilities.snapshot", snapshot.dump());
  con_.commit();
  cfg_["actions"] = {{"smtp", {{"host", "smtp.example.org"}}}};
  server_->set_cfg(cfg_);
  r = get("/api/system-map");
  items.clear();
  for (const auto& s : r.body["sections"])
    for (const auto& it : s["items"]) items[it["id"]] = it;
  EXPECT_EQ(items["calendar"]["state"], "blocked");
  EXPECT_EQ(items["calendar"]["route"], snapshot["capabilities"][0]["route"]);
  EXPECT_EQ(items["calendar"]["is_problem"], true);
  EXPECT_EQ(items["calendar"]["still_works"], "Cached days");
  EXPECT_FALSE(items["calendar"]["meaning"].get<std::string>().empty());
  EXPECT_FALSE(items["mail"].contains("state"));
  EXPECT_EQ(items["message_writes"]["value"], "confirm first");
  EXPECT_EQ(r.raw.find("smtp.example.org"), std::string::npos);

  // A missing table reads "unknown"; the other counts still show.
  exec("DROP VIEW IF EXISTS goals");
  exec("DROP TABLE IF EXISTS goals");
  r = get("/api/system-map");
  items.clear();
  for (const auto& s : r.body["sections"])
    for (const auto& it : s["items"]) items[it["id"]] = it;
  EXPECT_EQ(items["goals"]["value"], "unknown");
  EXPECT_EQ(items["explainability"]["value"], "0");
  EXPECT_EQ(get("/api/system-map?x=1").status, 404);

  // A sense whose intake refused readings counts them on its row, by reason.
  EXPECT_FALSE(items["location"].contains("refused"));
  const kavio::util::FixedClock then(*kavio::util::parse_iso_utc("2026-03-10T13:00:00Z"));
  kavio::context::refusals::record(con_, then, "location", "future_timestamp");
  kavio::context::refusals::record(con_, then, "location", "future_timestamp");
  kavio::context::refusals::record(con_, then, "location", "bad_coordinates");
  con_.commit();
  r = get("/api/system-map");
  items.clear();
  for (const auto& s : r.body["sections"])
    for (const auto& it : s["items"]) items[it["id"]] = it;
  EXPECT_EQ(items["location"]["refused"]["total"], 3);
  EXPECT_EQ(items["location"]["refused"]["reasons"], (ordered_json{{"future_timestamp", 2}, {"bad_coordinates", 1}}));
  EXPECT_EQ(items["location"]["refused_line"], "3 refused readings, last: bad_coordinates");
  EXPECT_FALSE(items["health"].contains("refused"));
}

}  // namespace

namespace {

// The brains' lines name a provider as Settings does, never by its code.
TEST(SystemMap, BrainsNameTheirProviderInWords) {
  kavio::util::testing::TempDir dir;
  auto con = kavio::store::Db::open(kavio::store::testing::fresh_db_copy(dir.path()));
  const ordered_json cfg = {{"model", {{"provider", "openai_compat"}, {"name", "qwen3.5"}}},
                            {"local_model", {{"provider", "ollama"}, {"name", "gemma3"}}}};
  const ordered_json map = kavio::views::system_map::build(con, cfg);
  std::map<std::string, std::string> values;
  for (const auto& s : map["sections"])
    for (const auto& i : s["items"])
      if (i["value"].is_string()) values[i["id"].get<std::string>()] = i["value"].get<std::string>();
  EXPECT_EQ(values["cloud_brain"], "OpenAI-compatible endpoint \xc2\xb7 qwen3.5");
  EXPECT_EQ(values["local_brain"], "Ollama \xc2\xb7 gemma3");
}

}  // namespace
