// The horizon route through the real window server: the query's clamps, the
// held proposal with its gate and the graph node behind each event.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agenda/event_nodes.hpp"
#include "graph/project.hpp"
#include "llm/llm_log.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "util/testing.hpp"
#include "views/horizon.hpp"
#include "views/agency_view.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

namespace {

// The server is started with this token and get() sends it back as the session cookie, so both
// sides must use the same constant.
constexpr const char* VIEW_TOKEN = "viewtok";
// A Tuesday in winter time: London is at +00:00, so UTC times in the seeded rows read the same in
// the replies.
constexpr const char* VIEW_NOW = "2026-03-10T09:00:00Z";

// Runs a real server on its own thread over a fresh store in a temporary home. A test seeds rows
// through db(), calls start(), then reads replies with get(). Configuration changes belong before
// start(), which hands cfg_ to the server.
class ViewRoutes : public ::testing::Test {
 protected:
  // HOME and the config path point into the temporary folder before the store is copied, so a run
  // does not touch the user's own profile.
  void SetUp() override {
    env_.set("HOME", home_.str());
    env_.set("QUENDO_CONFIG", (home_ / "config.yaml").string());
    db_ = kavio::store::testing::fresh_db_copy(home_.path() / "data");
  }
  void start() {
    ws::ServerParams p;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The chosen number
    // is read back into port_ before the serving thread starts.
    p.port = 0;
    p.db_path = db_;
    p.token = std::string(VIEW_TOKEN);
    // A fixed clock keeps "now", the day lists and the labels the same on each run, which the
    // exact comparisons below depend on.
    p.clock = std::make_shared<kavio::util::FixedClock>(*kavio::util::parse_iso_utc(VIEW_NOW));
    server_ = ws::make_server(cfg_, std::move(p));
    port_ = server_->port();
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    // A test that never called start() has no server to stop and no thread to join.
    if (!server_) return;
    // shutdown() has to come first, since join() waits for serve_forever to return. Without the
    // join, destroying a running std::thread would end the process.
    server_->shutdown();
    thread_.join();
  }
  struct Reply {
    int status;
    ordered_json body;
  };
  // Opens a new client for each request. A reply that is not JSON parses to a discarded value
  // instead of throwing, so the status can still be checked.
  Reply get(const std::string& path) {
    Client cl(port_);
    cl.send(request("GET", path,
                    {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + VIEW_TOKEN}, ""));
    auto r = cl.read_response();
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
  }
  // Opens a separate connection to the file the server uses. Rows must be committed to be seen by
  // the server's own connections.
  kavio::store::Db db() { return kavio::store::Db::open(db_); }

  // Declared first and so destroyed last: the folder outlives the server and the thread that use
  // the store inside it.
  kavio::util::testing::TempDir home_;
  kavio::util::testing::ScopedEnv env_;
  std::string db_;
  // The regions entry maps the calendar name "Work" to the region "work", which the event test
  // expects back.
  ordered_json cfg_ = {{"timezone", "Europe/London"}, {"calendars", {{"regions", {{"Work", "work"}}}}}};
  std::unique_ptr<ws::WindowServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(ViewRoutes, HorizonReadsItsMinutes) {
  start();
  // Values below a day rise to 1440 and values above 365 days drop to 525600, but 0 gives the
  // week's 10080 like a missing value. The 23-digit number passes through integer() as LLONG_MAX
  // before it is cut down. For a repeated name the first value counts.
  const std::vector<std::pair<std::string, long long>> cases = {
      {"", 10080}, {"?minutes=abc", 10080}, {"?minutes=0", 10080}, {"?minutes=30", 1440},
      {"?minutes=10000000", 525600}, {"?minutes=99999999999999999999999", 525600}, {"?minutes=2880&minutes=30", 2880}};
  for (const auto& [query, want] : cases) {
    const auto r = get("/api/horizon" + query);
    ASSERT_EQ(r.status, 200) << query;
    EXPECT_EQ(r.body["horizon_min"], want) << query;
  }
  const auto r = get("/api/horizon?minutes=abc");
  // Text that is no number gives the default week, hence seven days here; the timeline lists nine
  // for the same request.
  EXPECT_EQ(r.body["days"].size(), 7u);
  EXPECT_EQ(r.body["timeline"]["days"].size(), 9u);
  EXPECT_EQ(r.body["promises"].size(), 8u);
  EXPECT_EQ(r.body["promises"][7]["key"], "honesty");
  EXPECT_TRUE(r.body["question"].is_null());
  const std::string now = r.body["now"];
  EXPECT_EQ(now.substr(now.size() - 6), "+00:00");
  EXPECT_EQ(r.body["timezone"], "Europe/London");
}

// Seeds one proposal that waits for confirmation and two calendar events, only the first of which
// has a graph node. The reply must show the node's id on one event and an explicit null on the
// other.
TEST_F(ViewRoutes, HorizonHoldsProposalsAndNamesEventNodes) {
  std::int64_t node = 0;
  {
    auto con = db();
    con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, params, status, disposition, reason_codes, "
             "source_refs, tainted, requires_confirmation) VALUES (?, ?, 'email.send', "
             "'{\"to\": \"a@example.com\", \"subject\": \"Hello\"}', 'proposed', 'notify_confirm', '[\"taint_requires_confirmation\"]', '[]', 1, 1)",
             {VIEW_NOW, VIEW_NOW});
    const ordered_json p = {{"source_record_id", "uid-1"}, {"summary", "Review"}, {"calendar", "Work"}};
    // The second event has no end, no source_record_id and no calendar, so it also covers a sparse
    // payload.
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (1, '2026-03-11T09:00:00Z', "
             "'2026-03-11T13:00:00Z', 'calendar', 'appointment', ?), (2, '2026-03-11T15:00:00Z', NULL, 'calendar', "
             "'appointment', '{\"summary\": \"Call\"}')",
             {p.dump()});
    // The key comes from the project's own event_node_key, given the same source, payload, id and
    // start as the event row. A difference in what goes into the key could leave the event without
    // its node.
    con.exec("INSERT INTO graph_nodes(type, node_key, label, created_at, updated_at) VALUES ('event', ?, 'Review', ?, ?)",
             {kavio::graph::project::event_node_key("calendar", p, 1, "2026-03-11T09:00:00Z"), VIEW_NOW, VIEW_NOW});
    // Read straight after the node's insert, because add_entity below may insert rows of its own
    // and change the last id.
    node = con.last_insert_rowid();
    kavio::privacy::add_entity(con, "Sam Reed", "person", "friend");
    con.commit();
  }
  start();
  const auto r = get("/api/horizon");
  ASSERT_EQ(r.status, 200);
  const auto& ev = r.body["events"];
  ASSERT_EQ(ev.size(), 2u) << ev.dump();
  EXPECT_EQ(ev[0]["id"], "event:1");
  EXPECT_EQ(ev[0]["graph_node_id"], node);
  EXPECT_EQ(ev[0]["region"], "work");
  // Asserted first because a const lookup of a missing key is undefined in this JSON library. It
  // also tells a null that was sent from a field left out.
  ASSERT_TRUE(ev[1].contains("graph_node_id"));
  EXPECT_TRUE(ev[1]["graph_node_id"].is_null());
  EXPECT_EQ(ev[1]["title"], "Call");
  EXPECT_EQ(ev[1]["source"], "your calendar");
  ASSERT_GE(r.body["held"].size(), 1u) << r.body["held"].dump();
  const auto& held = r.body["held"][0];
  // dump() turns the numeric action_id into text, so an id of 1 must appear as "action:1".
  EXPECT_EQ(held["id"], "action:" + held["action_id"].dump());
  EXPECT_EQ(held["gate"], "readonly");
  EXPECT_EQ(held["tainted"], true);
  EXPECT_TRUE(held["region"].is_null());
  EXPECT_EQ(r.body["structures"][0]["members"][0]["n"], "Sam Reed");
}

// A plan block that names an event carries the event's node; one that names
// none carries null, and so does an event whose node is not active.
TEST_F(ViewRoutes, HorizonBlocksNameTheNodeOfTheirEvent) {
  std::int64_t node = 0;
  {
    auto con = db();
    const ordered_json p = {{"source_record_id", "uid-1"}, {"summary", "Review"}, {"calendar", "Work"}};
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (1, '2026-03-11T09:00:00Z', "
             "'2026-03-11T13:00:00Z', 'calendar', 'appointment', ?)",
             {p.dump()});
    con.exec("INSERT INTO graph_nodes(type, node_key, label, created_at, updated_at) VALUES ('event', ?, 'Review', ?, ?)",
             {kavio::graph::project::event_node_key("calendar", p, 1, "2026-03-11T09:00:00Z"), VIEW_NOW, VIEW_NOW});
    node = con.last_insert_rowid();
    // The second event has a node with the right key but the status 'rejected', so a lookup by key
    // alone would wrongly find it.
    const ordered_json q = {{"source_record_id", "uid-2"}, {"summary", "Lunch"}, {"calendar", "Work"}};
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (2, '2026-03-11T16:00:00Z', "
             "'2026-03-11T17:00:00Z', 'calendar', 'appointment', ?)",
             {q.dump()});
    con.exec("INSERT INTO graph_nodes(type, node_key, label, status, created_at, updated_at) VALUES ('event', ?, "
             "'Lunch', 'rejected', ?, ?)",
             {kavio::graph::project::event_node_key("calendar", q, 2, "2026-03-11T16:00:00Z"), VIEW_NOW, VIEW_NOW});
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES ('2026-03-11', 'UTC', "
             "'accepted', ?, ?)",
             {VIEW_NOW, VIEW_NOW});
    const auto agenda = con.last_insert_rowid();
    // 'Prepare' refers to event:1 and should carry that event's node. 'Walk' has an empty
    // source_ref and should carry null.
    con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, reason, source_ref, atom_kind, layer) "
             "VALUES (?, '2026-03-11T10:00:00Z', '2026-03-11T11:00:00Z', 'Prepare', 'suggestion', 'because', 'event:1', "
             "'prep', 'layer1'), (?, '2026-03-11T14:00:00Z', '2026-03-11T15:00:00Z', 'Walk', 'suggestion', 'because', "
             "'', 'movement', 'layer1')",
             {agenda, agenda});
    con.commit();
  }
  start();
  const auto r = get("/api/horizon");
  ASSERT_EQ(r.status, 200);
  const auto& ev = r.body["events"];
  // Two blocks and two calendar events. The blocks come first, so 'Walk' at 14:00 stands ahead of
  // event:1 at 09:00; the indexes below rely on that order.
  ASSERT_EQ(ev.size(), 4u) << ev.dump();
  EXPECT_EQ(ev[0]["title"], "Prepare");
  EXPECT_EQ(ev[0]["source_ref"], "event:1");
  EXPECT_EQ(ev[0]["graph_node_id"], node);
  EXPECT_EQ(ev[1]["title"], "Walk");
  ASSERT_TRUE(ev[1].contains("graph_node_id"));
  EXPECT_TRUE(ev[1]["graph_node_id"].is_null());
  EXPECT_EQ(ev[2]["id"], "event:1");
  EXPECT_EQ(ev[2]["graph_node_id"], node);
  // A node that is not active is no node.
  EXPECT_EQ(ev[3]["id"], "event:2");
  ASSERT_TRUE(ev[3].contains("graph_node_id"));
  EXPECT_TRUE(ev[3]["graph_node_id"].is_null());
}

// The reply, sent in the parts it is made of, is the payload's text byte for
// byte, its length the one declared, for a week and for a year.
TEST_F(ViewRoutes, TheHorizonReplyIsThePayloadTextByteForByte) {
  {
    auto con = db();
    for (int i = 0; i < 40; ++i) {
      // The quotes, and the tab and backslash in the blocks below, need escaping in JSON. The
      // accented letter takes two bytes, so a length counted in characters would not match.
      const ordered_json p = {{"source_record_id", "uid-" + std::to_string(i)},
                              {"summary", "Meeting \"" + std::to_string(i) + "\" caf\xc3\xa9"},
                              {"calendar", i % 2 ? "Work" : "Home"}};
      // Starts lie 200 hours apart: the first is 5 hours from now and the last 7805 hours, about
      // 325 days. Only the first falls in the week, while all 40 fall in the year.
      const auto start = *kavio::util::parse_iso_utc(VIEW_NOW) + std::chrono::hours(5 + i * 200);
      con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
               {kavio::util::iso_utc(start), kavio::util::iso_utc(start + std::chrono::minutes(50)), p.dump()});
    }
    for (int d = 0; d < 30; ++d) {
      // One plan every 11 days, the last 319 days out, so the year's reply holds all 30 and the
      // week's only the first.
      const auto day = *kavio::util::parse_iso_utc(VIEW_NOW) + std::chrono::hours(24 * d * 11);
      con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'accepted', ?, ?)",
               {kavio::util::iso_utc(day).substr(0, 10), VIEW_NOW, VIEW_NOW});
      const auto agenda = con.last_insert_rowid();
      // Five blocks of 20 minutes, starting 30 minutes apart from one hour after the plan's base
      // time, so they do not overlap.
      for (int b = 0; b < 5; ++b)
        con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, reason, atom_kind, layer) "
                 "VALUES (?, ?, ?, 'Block\ttab', 'suggestion', 'because \\ why', 'work_deep', 'layer1')",
                 {agenda, kavio::util::iso_utc(day + std::chrono::minutes(60 + b * 30)),
                  kavio::util::iso_utc(day + std::chrono::minutes(80 + b * 30))});
    }
    con.commit();
  }
  start();
  // Set to the server's time; otherwise the "now" in the expected text would differ from the
  // reply.
  const kavio::util::FixedClock clock(*kavio::util::parse_iso_utc(VIEW_NOW));
  for (const char* minutes : {"10080", "525600"}) {
    // Uses the client directly instead of get(), because the raw body and its headers are needed
    // and parsing would lose the exact bytes.
    Client cl(port_);
    cl.send(request("GET", std::string("/api/horizon?minutes=") + minutes,
                    {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + VIEW_TOKEN}));
    const auto r = cl.read_response();
    ASSERT_EQ(r.status, 200) << minutes;
    auto con = db();
    // Builds the expected text in one piece with a separate lookup per entry, while the route
    // writes parts and shares one NodeFinder. Equality therefore covers the joins between parts
    // and the agreement of both lookups.
    const std::string want = kavio::views::horizon::payload_text(
        con, cfg_, clock, std::stoll(minutes),
        [](kavio::store::Db& c, int limit, const std::string& zone) {
          return kavio::views::agency_view::pending_decisions(c, limit, zone);
        },
        [&con](const std::vector<kavio::views::horizon::EventRef>& refs) {
          std::vector<std::optional<std::int64_t>> nodes;
          for (const auto& e : refs)
            nodes.push_back(kavio::agenda::event_nodes::graph_node_for_ref(con, e.source_ref, e.start_at, e.kind));
          return nodes;
        });
    // As in get_horizon, a transaction still open after the payload is built is ended before the
    // connection goes away.
    if (con.in_transaction()) con.commit();
    // A floor on the size, so that two nearly empty payloads cannot pass as a match.
    EXPECT_GT(want.size(), 10000u) << minutes;
    EXPECT_EQ(r.header("Content-Length").value_or(""), std::to_string(want.size())) << minutes;
    // Compared as a bool so that a mismatch does not print both texts, which are very long for a
    // year.
    EXPECT_TRUE(r.body == want) << minutes;
  }
}

// Seeds nine items, three from each of three sources, then checks the list's limits and filter,
// the names put back in place of aliases, and the journey of a single message.
TEST_F(ViewRoutes, InsideListsItemsAndAnswersOneJourney) {
  {
    auto con = db();
    const auto alias = kavio::privacy::add_entity(con, "Sam Reed", "person", "friend");
    for (int i = 0; i < 3; ++i) {
      const std::string n = std::to_string(i);
      // The body and sender hold the alias, not the name. The replies below must show the name,
      // which proves the rehydration step ran.
      con.exec("INSERT INTO messages(source, source_record_id, ts, body, sender_alias) VALUES ('whatsapp', ?, ?, ?, ?)",
               {"w" + n, "2026-03-10T08:0" + n + ":00Z", "hello from " + alias, alias});
      con.exec("INSERT INTO messages(source, source_record_id, ts, body) VALUES ('mail', ?, ?, "
               "'<style>.x{color:red}</style><p>Invoice</p>')",
               {"m" + n, "2026-03-10T07:0" + n + ":00Z"});
      // The events are dated two days ahead but were ingested before the messages arrived. A chat
      // message still has to lead the list, so an event's future date must not lift it to the top.
      con.exec("INSERT INTO events(ts, source, type, payload, ingested_at) VALUES (?, 'calendar', 'appointment', "
               "'{\"summary\": \"Dentist\"}', ?)",
               {"2026-03-12T08:0" + n + ":00Z", "2026-03-10T06:0" + n + ":00Z"});
    }
    con.commit();
  }
  start();
  auto r = get("/api/inside/items?limit=3");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["items"].size(), 3u) << r.body.dump();
  // Three items cover all three sources, although the three chat messages are newer than the mail.
  // One busy source must not fill a short list.
  EXPECT_EQ(r.body["sources"], ordered_json::array({"calendar", "mail", "whatsapp"}));
  EXPECT_EQ(r.body["items"][0]["who"], "Sam Reed");
  EXPECT_EQ(r.body["items"][0]["title"], "hello from Sam Reed");
  // The style block and the tags are gone from the title; only the visible word remains.
  EXPECT_EQ(r.body["items"][1]["title"], "Invoice");
  EXPECT_TRUE(r.body["graph"].contains("built_at"));
  r = get("/api/inside/items?source=calendar");
  for (const auto& i : r.body["items"]) EXPECT_EQ(i["kind"], "event");
  EXPECT_EQ(r.body["items"].size(), 3u);
  // 1000 is cut to 200 and "x" falls back to 40; both exceed the nine seeded items, so all of them
  // return.
  for (const char* q : {"?limit=1000", "?limit=x"}) EXPECT_EQ(get(std::string("/api/inside/items") + q).body["items"].size(), 9u);
  // Zero is raised to 1, so a single item comes back rather than none.
  EXPECT_EQ(get("/api/inside/items?limit=0").body["items"].size(), 1u);

  // A ref without a number, one of another kind and a number past the six seeded messages all get
  // the same 404 and text.
  for (const char* ref : {"messages:abc", "threads:3", "messages:77"}) {
    const auto miss = get(std::string("/api/inside/item?ref=") + ref);
    EXPECT_EQ(miss.status, 404) << ref;
    EXPECT_EQ(miss.body["error"], "no such item") << ref;
  }
  // Message 1 is the first chat message, since chat and mail rows are inserted in turn into a
  // fresh store.
  const auto j = get("/api/inside/item?ref=messages:1");
  ASSERT_EQ(j.status, 200);
  EXPECT_EQ(j.body["received"]["who"], "Sam Reed");
  EXPECT_EQ(j.body["received"]["text"], "hello from Sam Reed");
  // No judgement was seeded for this message, and the reply says so instead of failing.
  EXPECT_EQ(j.body["judged"]["recorded"], false);
}

TEST_F(ViewRoutes, LivingCanvasReads) {
  // Set before start() so the server sees it. Only the two calendar scopes are listed, which is
  // why the calendar reads true and sources false below.
  cfg_["actions"] = {{"taint_auto_scopes", {"calendar.create", "calendar.update"}}};
  start();
  const auto scene = get("/api/living/scene");
  ASSERT_EQ(scene.status, 200);
  // An empty errors object means that no part of the capture reported a failure, even on a store
  // without any rows seeded.
  EXPECT_EQ(scene.body["errors"], ordered_json::object()) << scene.body["errors"].dump();
  EXPECT_EQ(scene.body["total_matters"], 0);
  EXPECT_EQ(scene.body["has_more"], false);
  EXPECT_EQ(scene.body["live"], true);
  EXPECT_EQ(scene.body["source"], "Current Kavio profile \u00b7 read-only snapshot");
  EXPECT_EQ(scene.body["captured_label"], "10 Mar 2026 \u00b7 09:00 GMT");
  EXPECT_TRUE(scene.body["calendar"]["days"].is_array());
  EXPECT_EQ(scene.body["graph"]["scope"], "all");

  const auto perms = get("/api/living/permissions");
  ASSERT_EQ(perms.status, 200);
  EXPECT_EQ(perms.body["calendar_without_asking"], true);
  EXPECT_EQ(perms.body["sources_without_asking"], false);
  EXPECT_EQ(perms.body["calendar_policy_ready"], true);

  // Each refusal passes through answer(), which moves the error text into the reply. The 19-digit
  // id would fit in 64 bits and is still refused, while 999 is well formed and merely absent,
  // hence 404 instead of 400.
  const std::vector<std::tuple<std::string, int, std::string>> refusals = {
      {"/api/living/activity?before=12a", 400, "Invalid call cursor"},
      {"/api/living/activity/call?id=1&id=2", 400, "Invalid call ID"},
      {"/api/living/activity/call?id=0", 400, "Invalid call ID"},
      {"/api/living/activity/call?id=1234567890123456789", 400, "Invalid call ID"},
      {"/api/living/activity/call?id=999", 404, "Call not found"}};
  for (const auto& [path, status, text] : refusals) {
    const auto r = get(path);
    EXPECT_EQ(r.status, status) << path;
    EXPECT_EQ(r.body["error"], text) << path;
  }
  // Zero is a valid cursor, unlike an id of zero: it gives an empty list, not a refusal.
  const auto none = get("/api/living/activity?before=0");
  ASSERT_EQ(none.status, 200);
  EXPECT_TRUE(none.body["calls"].empty());
}

// The call log says which call the owner stopped; the others keep ok as it was.
TEST_F(ViewRoutes, TheCallLogSaysWhichCallWasStopped) {
  {
    auto con = db();
    // The stopped flag is left at its default here, and the log must report it as 0.
    kavio::llm::llm_log::CallRecord failed;
    failed.brain = "cloud";
    failed.purpose = "chat";
    failed.provider = "claude_cli";
    failed.error = "boom";
    kavio::llm::llm_log::record(con, failed);
    // Copied before the changes, so the two records differ only in their error text and the
    // stopped flag. Neither is followed by a commit here, so the test relies on record() to store
    // its own rows.
    kavio::llm::llm_log::CallRecord stopped = failed;
    stopped.error = "HTTP request failed: stopped by the caller";
    stopped.stopped = true;
    kavio::llm::llm_log::record(con, stopped);
  }
  start();
  const auto log = get("/api/living/activity");
  ASSERT_EQ(log.status, 200);
  const auto& calls = log.body["calls"];
  ASSERT_EQ(calls.size(), 2u);
  // The newest call comes first, so index 0 is the stopped one although it was recorded second.
  // Both have ok at 0, so only the flag tells a stop from a failure.
  EXPECT_EQ(calls[0]["stopped"], 1);
  EXPECT_EQ(calls[0]["ok"], 0);
  EXPECT_EQ(calls[1]["stopped"], 0);
  EXPECT_EQ(calls[1]["ok"], 0);
  EXPECT_EQ(calls[1]["error"], "boom");
}

}  // namespace
