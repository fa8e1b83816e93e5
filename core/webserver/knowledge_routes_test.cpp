// The knowledge routes on a real window server: graph search and node
// inspection, the graph map, corrections in one transaction, the interview
// routes and the owner's own text folders.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <map>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "graph/graph.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "webserver/graph_display.hpp"
#include "webserver/graph_map.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace ws = kavio::webserver;
namespace graph = kavio::graph;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

// Handed to the server in start() and repeated in the session cookie of get() and post(), so both
// sides have to read this one constant.
constexpr const char* KNOWLEDGE_TOKEN = "knowledge-route-token";

// Whether a key of that name appears anywhere in the value.
bool holds_key_anywhere(const ordered_json& v, const std::string& key) {
  // Only key names are compared, at any depth: {"a":[{"props":1}]} holds "props", while
  // {"a":"props"} does not. Scalars and null end the walk.
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key() == key || holds_key_anywhere(*it, key)) return true;
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (holds_key_anywhere(e, key)) return true;
  }
  return false;
}

// Gives each test its own temporary directory and database copy, plus a server that starts with
// the first request. Tests seed the database file through con(), node() and edge(), then check it
// over HTTP or by calling the graph functions directly.
class KnowledgeRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = kavio::store::testing::make_temp_dir("kavio-knowledge-routes");
    db_ = kavio::store::testing::fresh_db_copy(home_);
  }
  // Runs lazily from get() and post(), so rows can be seeded before a server exists. A test that
  // needs another config must call it before its first request, and only once: assigning to
  // thread_ while it is joinable would end the process.
  void start(ordered_json cfg = ordered_json::object()) {
    ws::ServerParams p;
    // Port 0 lets the operating system pick a free port; the real number is read back from the
    // server for the clients to use.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = KNOWLEDGE_TOKEN;
    p.clock = std::make_shared<kavio::util::SystemClock>();
    server_ = ws::make_server(cfg, std::move(p));
    port_ = server_->port();
    // serve_forever holds its thread until shutdown, hence a thread of its own. The lambda reaches
    // server_ through this, so server_ must stay set until that thread is joined.
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // The order matters: shutdown ends the serving loop, join waits for the thread to leave it, and
  // only then may the server be destroyed and its directory removed. A test that made no request
  // has no server or thread to stop.
  void TearDown() override {
    if (server_) {
      server_->shutdown();
      thread_.join();
      server_.reset();
    }
    std::filesystem::remove_all(home_);
  }
  struct Reply {
    int status = 0;
    ordered_json body;
  };
  static Reply decode(const ws::testing::Response& r) {
    // With exceptions turned off, a body that is not JSON becomes a discarded value instead of
    // throwing here, so the status can still be checked.
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
  }
  // The target goes out as written, so callers must percent-encode it themselves: a search for 50%
  // is sent as 50%25.
  Reply get(const std::string& target) {
    if (!server_) start();
    Client c(port_);
    c.send(request("GET", target,
                   {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + KNOWLEDGE_TOKEN}));
    return decode(c.read_response());
  }
  Reply post(const std::string& target, const std::string& body) {
    if (!server_) start();
    Client c(port_);
    c.send(request("POST", target,
                   {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + KNOWLEDGE_TOKEN,
                    "Content-Type: application/json", "Content-Length: " + std::to_string(body.size())},
                   body));
    return decode(c.read_response());
  }
  kavio::store::Db con() { return kavio::store::Db::open(db_); }

  std::int64_t node(const std::string& type, const std::string& key, const ordered_json& props = ordered_json::object(),
                    const std::string& label = "", int confirmed = 0) {
    auto c = con();
    graph::Fields f;
    f.label = label;
    f.user_confirmed = confirmed;
    return graph::upsert_node(c, clock_, type, key, props, f);
  }
  // The order of src and dst is kept and shows in replies: an edge from the owner to an obligation
  // is reported as "in" when the obligation is inspected.
  std::int64_t edge(std::int64_t src, std::int64_t dst, const std::string& type, int confirmed = 0,
                    double confidence = 0.7) {
    auto c = con();
    graph::Fields f;
    f.user_confirmed = confirmed;
    f.confidence = confidence;
    return graph::add_edge(c, clock_, src, dst, type, ordered_json::object(), f);
  }
  // Looks the owner up before creating it, so a test gets a usable id whether or not the database
  // copy already holds that node.
  std::int64_t owner() {
    auto c = con();
    if (auto n = graph::get_node_by_key(c, "person", "owner")) return n->id;
    return node("person", "owner", ordered_json::object(), "You", 1);
  }

  kavio::util::SystemClock clock_;
  std::filesystem::path home_;
  std::string db_;
  std::unique_ptr<ws::WindowServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// ---- search ----

TEST_F(KnowledgeRoutes, SearchFindsAnAliasedPersonByTheRealNameAndMatchesLiterally) {
  std::string alias;
  {
    auto c = con();
    alias = kavio::privacy::add_entity(c, "Anna Berg", "person", "friend");
  }
  // The node's label is the alias returned by add_entity, not the name, so a hit for "anna" shows
  // that the search works on the resolved text.
  const auto anna = node("person", "person:anna", ordered_json::object(), alias);
  node("claim", "claim:boiler", ordered_json{{"_model", {{"value", "50% off the boiler"}}}}, "offer");
  // A decoy for the percent sign: as an SQL wildcard, "50%" would match "500 boilers" too, and the
  // search below would return two nodes instead of one.
  node("claim", "claim:boilers", ordered_json{{"_model", {{"value", "500 boilers"}}}}, "stock");
  node("place", "place:quote", ordered_json::object(), "Jo's \"corner\" _shop_");
  // Carries the same alias and would also match "anna"; its rejected status is what keeps the
  // result at one node.
  const auto gone = node("person", "person:anna-old", ordered_json::object(), alias + " (old)");
  {
    auto c = con();
    graph::set_node_status(c, clock_, gone, "rejected");
  }

  auto r = get("/api/graph/search?q=anna");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["nodes"].size(), 1u);
  EXPECT_EQ(r.body["nodes"][0]["id"], anna);
  EXPECT_EQ(r.body["nodes"][0]["label"], "Anna Berg");
  EXPECT_EQ(r.body["nodes"][0]["confirmed"], false);
  EXPECT_FALSE(r.body["nodes"][0].contains("salience"));

  r = get("/api/graph/search?q=50%25");
  ASSERT_EQ(r.body["nodes"].size(), 1u);
  EXPECT_EQ(r.body["nodes"][0]["label"], "50% off the boiler");

  // Decodes to: s "corner" _ and so checks that quotes and the underscore are matched as plain
  // characters too.
  r = get("/api/graph/search?q=s%20%22corner%22%20_");
  ASSERT_EQ(r.body["nodes"].size(), 1u);
  EXPECT_EQ(r.body["nodes"][0]["type"], "place");

  for (const char* blank : {"/api/graph/search?q=%20%20", "/api/graph/search", "/api/graph/search?q="}) {
    r = get(blank);
    EXPECT_EQ(r.status, 200);
    // Comparing the whole dump also rules out extra keys, which a check on the size of "nodes"
    // would miss.
    EXPECT_EQ(r.body.dump(), R"({"nodes":[]})") << blank;
  }
}

TEST_F(KnowledgeRoutes, SearchOrdersConfirmedThenPeopleThenNewestAndCutsLongTerms) {
  const auto place = node("place", "place:kew", ordered_json::object(), "Kew gardens");
  const auto person = node("person", "person:kew", ordered_json::object(), "Kew walker");
  // The stored label "g" does not contain the term, nor does the contact's "c" below. Both are
  // found only through the text in their props, so the count of five depends on matching what is
  // displayed.
  const auto goal = node("goal", "goal:kew", ordered_json{{"_model", {{"title", "Visit Kew"}}}}, "g");
  const auto confirmed = node("event", "event:kew", ordered_json::object(), "Kew trip", 1);
  const auto contact = node("contact", "contact:kew", ordered_json{{"tier0", {{"sender_name", "Kew Post"}}}}, "c");
  auto r = get("/api/graph/search?q=KEW");
  ASSERT_EQ(r.body["nodes"].size(), 5u);
  std::vector<std::int64_t> ids;
  for (const auto& n : r.body["nodes"]) ids.push_back(n["id"].get<std::int64_t>());
  // The confirmed event leads although it was created fourth, then comes the person. The rest run
  // from newest to oldest: contact (fifth), goal (third), place (first).
  EXPECT_EQ(ids, (std::vector<std::int64_t>{confirmed, person, contact, goal, place}));
  EXPECT_FALSE(holds_key_anywhere(r.body, "props"));
  EXPECT_FALSE(holds_key_anywhere(r.body, "tier0"));

  // A term longer than the label cap is cut before matching.
  const std::string long_label = std::string(120, 'x');
  node("place", "place:x", ordered_json::object(), long_label);
  // A label of 120 characters cannot contain a term of 130, so the single hit proves that the term
  // was shortened first.
  r = get("/api/graph/search?q=" + std::string(130, 'x'));
  ASSERT_EQ(r.body["nodes"].size(), 1u);
  EXPECT_EQ(r.body["nodes"][0]["label"], long_label);
}

// ---- node inspection ----

TEST_F(KnowledgeRoutes, NodeInspectionRefusesBadIdsAndShowsTheAllowlistedView) {
  const auto me = owner();
  // The two "what" texts differ on purpose: the label is expected to show the model's and
  // editable_value the raw one. The sender_raw number must not reach the reply at all.
  const auto ob = node("obligation", "obligation:9",
                       ordered_json{{"_model", {{"what", "model text"}}}, {"tier0", {{"what", "send the deck"}, {"sender_raw", "+4479"}}}},
                       "deck");
  edge(me, ob, "owes");
  // Negative, missing, trailing letter and leading space all count as malformed and give 400. A
  // well-formed number that matches no node gives 404 instead.
  for (const char* bad : {"/api/graph/node?id=-1", "/api/graph/node", "/api/graph/node?id=1x", "/api/graph/node?id=%201"}) {
    const auto r = get(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body["error"], "id required") << bad;
  }
  auto r = get("/api/graph/node?id=987654");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"], "unknown node");

  r = get("/api/graph/node?id=" + std::to_string(me));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["can_reject"], false);
  EXPECT_EQ(r.body["edge_total"], 1);

  r = get("/api/graph/node?id=" + std::to_string(ob));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["can_reject"], true);
  EXPECT_EQ(r.body["editable_value"], "send the deck");   // the raw text wins for a commitment
  EXPECT_EQ(r.body["label"], "model text");
  ASSERT_EQ(r.body["edges"].size(), 1u);
  EXPECT_EQ(r.body["edges"][0]["direction"], "in");
  EXPECT_EQ(r.body["edges"][0]["other_label"], "You");
  EXPECT_FALSE(holds_key_anywhere(r.body, "props"));
  EXPECT_FALSE(holds_key_anywhere(r.body, "tier0"));
  // The key checks would miss the number if it were copied under another name, so the whole text
  // is searched as well.
  EXPECT_EQ(r.body.dump().find("+4479"), std::string::npos);

  // A rejected node is still inspected; evidence is capped.
  {
    auto c = con();
    graph::Fields f;
    f.label = "Leeds";
    // Twenty entries exercise the cap only while GRAPH_NODE_EVIDENCE is below 20; raise this count
    // if the constant grows.
    for (int i = 0; i < 20; ++i) f.evidence.push_back("messages:" + std::to_string(i));
    const auto place = graph::upsert_node(c, clock_, "place", "place:leeds", ordered_json::object(), f);
    graph::set_node_status(c, clock_, place, "rejected");
    r = get("/api/graph/node?id=" + std::to_string(place));
  }
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["status"], "rejected");
  EXPECT_EQ(r.body["evidence"].size(), ws::GRAPH_NODE_EVIDENCE);
  EXPECT_EQ(r.body["editable_value"], "Leeds");
}

// ---- display rules ----

TEST_F(KnowledgeRoutes, LabelsFollowTheDisplayRules) {
  auto c = con();
  // Three messages share one number. The latest has a blank name, so the label has to come from
  // the one a day earlier, "Newest Name", and not from the oldest.
  c.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, ts) VALUES "
         "('whatsapp', 'a', NULL, '+441', 'Old Name', '2026-01-01T00:00:00Z'), "
         "('whatsapp', 'b', NULL, '+441', 'Newest Name', '2026-01-02T00:00:00Z'), "
         "('whatsapp', 'c', NULL, '+441', '  ', '2026-01-03T00:00:00Z')");
  c.commit();
  // A null want means that only the ending of the label is checked, not its full text.
  struct Case {
    const char* type;
    ordered_json props;
    const char* label;
    const char* want;
  };
  // The cases come in contrasting pairs. Blank model text falls back to the raw text, but a raw
  // text of the "something promised to" kind counts as unknown. "an unnamed person" is a
  // placeholder, while "a  person" with two spaces is kept as it stands. A captured contact name
  // is trimmed and beats the lookup in messages.
  const std::vector<Case> cases = {
      {"obligation", {{"tier0", {{"what", "something promised to Anna"}}}}, "x", "Commitment, details unknown"},
      {"obligation", {{"_model", {{"what", "  "}}}, {"tier0", {{"what", "Call the bank"}}}}, "x", "Call the bank"},
      {"person", ordered_json::object(), "an unnamed person", "Person, details unknown"},
      {"person", ordered_json::object(), "a  person", "a  person"},
      {"some_kind", ordered_json::object(), "", "Some kind, details unknown"},
      {"claim", {{"_model", {{"collection", "person_profile"}, {"key", "home_city"}, {"value", "York"}}}}, "",
       "home_city: York"},
      {"contact", {{"tier0", {{"sender_raw", "+441"}}}, {"source", "whatsapp"}}, "c", "Newest Name"},
      {"contact", {{"tier0", {{"sender_name", " Captured "}, {"sender_raw", "+441"}}}, {"source", "whatsapp"}}, "c",
       "Captured"},
      {"thread", {{"source", "whatsapp"}, {"chat_key", "nobody"}}, "t", nullptr},
  };
  int i = 0;
  for (const auto& k : cases) {
    graph::Fields f;
    f.label = k.label;
    // The counter gives each case a key of its own, so no case updates the node of an earlier one.
    // It also numbers the failing case, starting from 1.
    const auto id = graph::upsert_node(c, clock_, k.type, "case:" + std::to_string(++i), k.props, f);
    const auto n = graph::get_node(c, id);
    const std::string got = ws::_graph_local_label(c, &*n);
    if (k.want) EXPECT_EQ(got, k.want) << i;
    else EXPECT_TRUE(got.ends_with(" conversation, names unknown")) << got;
  }
  // The label function takes a pointer and must accept null, for which it has a fixed text.
  EXPECT_EQ(ws::_graph_local_label(c, nullptr), "unknown");
}

// ---- map ----

// Breadth-first distances over active edges, as the test sees the graph.
std::map<std::int64_t, int> distances(kavio::store::Db& c, std::int64_t from) {
  // The map doubles as the visited set. Because the queue is first in, first out, the first time a
  // node is reached is along a shortest path, and its distance is never changed afterwards.
  std::map<std::int64_t, int> d = {{from, 0}};
  std::deque<std::int64_t> todo = {from};
  while (!todo.empty()) {
    const auto at = todo.front();
    todo.pop_front();
    // The CASE picks the far end of each edge, so edges are followed in both directions. An edge
    // from a node to itself yields that same node, which the visited check skips.
    for (const auto& r : c.query("SELECT CASE WHEN src_id = ?1 THEN dst_id ELSE src_id END AS o FROM graph_edges "
                                 "WHERE (src_id = ?1 OR dst_id = ?1) AND status = 'active'",
                                 {at})) {
      const auto o = r.get_int("o");
      if (d.count(o)) continue;
      d[o] = d[at] + 1;
      todo.push_back(o);
    }
  }
  return d;
}

TEST_F(KnowledgeRoutes, TheDepthDiveDrawsEachNodeInTheLayerOfItsTrueDistance) {
  const auto me = owner();
  // Eight people around the owner (layer 1 draws six), each with a place of
  // its own, and a chain going deeper than four.
  std::vector<std::int64_t> people;
  // The first six people are confirmed, node and edge alike, and fill layer 1 exactly. The last
  // two are unconfirmed and are the ones expected to lose their place.
  for (int i = 0; i < 8; ++i) {
    const auto p = node("person", "p" + std::to_string(i), ordered_json::object(), "P" + std::to_string(i), i < 6 ? 1 : 0);
    edge(me, p, "knows", i < 6 ? 1 : 0);
    const auto place = node("place", "pl" + std::to_string(i), ordered_json::object(), "Place " + std::to_string(i));
    edge(p, place, "lives_in");
    people.push_back(p);
  }
  std::int64_t prev = people[7];   // reached only through a capped-out person
  // Starting from a person at distance 1, E0 to E4 lie at distances 2 to 6. E3 and E4 are
  // therefore beyond the deepest layer.
  for (int i = 0; i < 5; ++i) {
    const auto n = node("event", "e" + std::to_string(i), ordered_json::object(), "E" + std::to_string(i));
    edge(prev, n, "attends");
    prev = n;
  }
  // Asks for more than the limit: 9 is cut to 4, which gives five layers counting the owner's own.
  auto r = get("/api/graph/map?depth=9");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["depth"], 4);
  EXPECT_EQ(r.body["caps"], ordered_json::parse("[1, 6, 12, 18, 24]"));
  EXPECT_EQ(r.body["focus"], me);
  ASSERT_EQ(r.body["layers"].size(), 5u);
  EXPECT_EQ(r.body["layers"][0], ordered_json::array({me}));
  EXPECT_EQ(r.body["layers"][1].size(), 6u);
  // The sum of the caps: 1 + 6 + 12 + 18 + 24 = 61.
  EXPECT_LE(r.body["nodes"].size(), 61u);
  auto c = con();
  const auto d = distances(c, me);
  std::set<std::int64_t> drawn;
  for (std::size_t layer = 0; layer < r.body["layers"].size(); ++layer)
    for (const auto& id : r.body["layers"][layer]) {
      // The expected distance comes from the test's own walk over the stored edges, not from the
      // reply. A drawn node that the walk never reached makes at() throw and fails the test.
      EXPECT_EQ(d.at(id.get<std::int64_t>()), static_cast<int>(layer)) << id;
      drawn.insert(id.get<std::int64_t>());
    }
  // The capped-out people are drawn nowhere, yet what lies behind them is.
  EXPECT_FALSE(drawn.count(people[7]));
  EXPECT_TRUE(drawn.count(people[0]));
  for (const auto& e : r.body["edges"]) {
    // An edge with an end that is not drawn would leave the map with a line to nowhere.
    EXPECT_TRUE(drawn.count(e["src"].get<std::int64_t>()) && drawn.count(e["dst"].get<std::int64_t>()));
  }
  for (const auto& n : r.body["nodes"]) {
    EXPECT_TRUE(n.contains("salience") && n.contains("degree") && n.contains("first_seen"));
  }
  // The degree counts all eight "knows" edges of the owner, including those to the two people left
  // out of the drawing.
  EXPECT_EQ(r.body["nodes"][0]["degree"], 8);
  EXPECT_EQ(r.body["total_nodes"], *c.scalar_int("SELECT COUNT(*) FROM graph_nodes WHERE status = 'active'"));
  EXPECT_FALSE(holds_key_anywhere(r.body, "props"));
}

TEST_F(KnowledgeRoutes, TheMapModesAndTheirRefusals) {
  const auto me = owner();
  const auto close = node("place", "office", ordered_json::object(), "Office");
  const auto loud = node("person", "pat", ordered_json{{"tier0", {{"sender_raw", "+4400"}}}}, "Pat");
  edge(me, loud, "knows", 0, 0.99);
  // Stored from the office to the owner, with low confidence but confirmed. It competes with the
  // unconfirmed 0.99 edge above when only one edge may be shown.
  edge(close, me, "near", 1, 0.2);
  const auto gone = node("place", "gone", ordered_json::object(), "Gone");
  edge(me, gone, "near");
  {
    auto c = con();
    graph::set_node_status(c, clock_, gone, "rejected");
  }

  auto r = get("/api/graph/map?scope=all");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["scope"], "all");
  EXPECT_EQ(r.body["focus"], me);
  {
    auto c = con();
    EXPECT_EQ(r.body["total_nodes"], *c.scalar_int("SELECT COUNT(*) FROM graph_nodes WHERE status = 'active'"));
    EXPECT_EQ(r.body["total_edges"], 2);   // the edge to the rejected place is not drawn
  }
  EXPECT_FALSE(holds_key_anywhere(r.body, "props"));
  EXPECT_FALSE(holds_key_anywhere(r.body, "tier0"));
  EXPECT_EQ(r.body.dump().find("+4400"), std::string::npos);

  // Giving scope twice does not select the "all" view. The reply is the grouped one, whose total
  // of 3 is the owner, the office and Pat, without the rejected place.
  r = get("/api/graph/map?scope=all&scope=all");
  EXPECT_FALSE(r.body.contains("scope"));
  EXPECT_TRUE(r.body.contains("groups"));
  EXPECT_EQ(r.body["total_nodes"], 3);

  r = get("/api/graph/map?focus=abc");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "focus must be a node id");
  // A rejected node cannot be the focus of the map and is answered like an unknown id, although
  // node inspection still shows it.
  r = get("/api/graph/map?focus=" + std::to_string(gone));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"], "no such node");

  // The owner-confirmed edge outranks a more confident one to a person.
  r = get("/api/graph/map?focus=" + std::to_string(me) + "&limit=0");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["degree"], 2);
  EXPECT_EQ(r.body["shown"], 1);
  ASSERT_EQ(r.body["edges"].size(), 1u);
  // The edge keeps its stored direction, so the owner is its dst even when it is the focus.
  EXPECT_EQ(r.body["edges"][0]["src"], close);
  EXPECT_EQ(r.body["edges"][0]["dst"], me);
  EXPECT_EQ(r.body["nodes"][0]["id"], me);
  EXPECT_TRUE(r.body["nodes"][0].contains("salience"));

  // A limit that is not a number is no error. The count is 1 because the other place is rejected.
  r = get("/api/graph/map?type=place&limit=abc");
  EXPECT_EQ(r.body["type"], "place");
  EXPECT_EQ(r.body["count"], 1);
  ASSERT_EQ(r.body["nodes"].size(), 1u);
  EXPECT_FALSE(r.body["nodes"][0].contains("salience"));
  EXPECT_EQ(get("/api/graph/map?type=place&limit=-5").body["nodes"].size(), 1u);

  // Open consequence verdicts.
  auto c = con();
  // The node id is the part of the gap key after the colon, which ties each row to its node.
  c.exec("INSERT INTO gaps (kind, key, salience, opened_at, changed_at) VALUES "
         "('graph.consequence', ?, 0.62, 'x', 'x'), ('graph.consequence', ?, 0.35, 'x', 'x')",
         {"graph.consequence:" + std::to_string(loud), "graph.consequence:" + std::to_string(close)});
  c.commit();
  const auto verdicts = ws::_graph_node_verdicts(c, {me, loud, close});
  // Salience 0.62 reads as "remind" and 0.35 as "changed". The owner has no open gap and is absent
  // from the result rather than present with an empty text.
  EXPECT_EQ(verdicts, (std::map<std::int64_t, std::string>{{loud, "remind"}, {close, "changed"}}));
}

TEST_F(KnowledgeRoutes, AnEmptyGraphDivesToTheFixedEmptyBody) {
  {
    auto c = con();
    // Rejecting every row also covers nodes that the database copy came with, so no owner is left
    // to serve as the focus.
    c.exec("UPDATE graph_nodes SET status = 'rejected'");
    c.commit();
  }
  const auto r = get("/api/graph/map?depth=7");
  ASSERT_EQ(r.status, 200);
  // The dump pins the order of the keys as well as the values. Depth is still cut from 7 to 4 and
  // the caps are still listed in full, although there are no layers to apply them to.
  EXPECT_EQ(r.body.dump(),
            R"({"focus":null,"depth":4,"caps":[1,6,12,18,24],"layers":[],"nodes":[],"edges":[],"total_nodes":0,"total_edges":0})");
}

}  // namespace
