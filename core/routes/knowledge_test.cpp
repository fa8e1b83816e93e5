// The knowledge routes on a real window server: graph search and node
// inspection, the graph map, corrections in one transaction, the interview
// routes and the owner's own text folders.
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>
#include <chrono>
#include <map>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "connectors/corpus/corpus.hpp"
#include "mcp/native_sources.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/identity.hpp"
#include "graph/tidy_night.hpp"
#include "privacy/text.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "util/json_text.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "views/graph_display.hpp"
#include "views/graph_map.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace ws = kavio::webserver;
namespace graph = kavio::graph;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

// start() gives this token to the server and the requests send it back as the kavio_session
// cookie. Both sides read the one constant, so they can't drift apart.
constexpr const char* KNOWLEDGE_TOKEN = "knowledge-route-token";

// Whether a key of that name appears anywhere in the value.
bool holds_key_anywhere(const ordered_json& v, const std::string& key) {
  // An object's own key names are compared before its values are searched, an array passes the
  // search on to its elements, and a plain value falls through to false. Text inside a string is
  // not looked at, so tests that guard a value, such as a phone number, search the dumped body
  // instead.
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it)
      if (it.key() == key || holds_key_anywhere(*it, key)) return true;
  } else if (v.is_array()) {
    for (const auto& e : v)
      if (holds_key_anywhere(e, key)) return true;
  }
  return false;
}

// Fixture with a temporary folder, a database copy and a real window server on a second thread.
// The server starts with the first get() or post() unless the test has called start() itself, so a
// test can seed the database first or pass its own settings. The helpers write to the same
// database file the server reads, through connections of their own.
class KnowledgeRoutes : public ::testing::Test {
 protected:
  // No server is started here. That leaves room for derived fixtures to prepare files and
  // settings, and for tests that call the view functions directly without any HTTP.
  void SetUp() override {
    home_ = kavio::store::testing::make_temp_dir("kavio-knowledge-routes");
    db_ = kavio::store::testing::fresh_db_copy(home_);
  }
  // The port, paths, token and clock in p are overwritten here, while other fields, such as a
  // finalise_prompt hook, are passed on as the test set them. Call it at most once per test:
  // assigning a new std::thread over one that is still running ends the process. get() and post()
  // keep to this by checking server_ first.
  void start(ordered_json cfg = ordered_json::object(), ws::ServerParams p = {}) {
    // Port 0 lets the system choose a free port, so tests can run side by side. The number in use
    // is read back from the server below and goes into the requests' Host header.
    p.port = 0;
    p.db_path = db_;
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = KNOWLEDGE_TOKEN;
    p.clock = std::make_shared<kavio::util::SystemClock>();
    server_ = ws::make_server(cfg, std::move(p));
    port_ = server_->port();
    // serve_forever() holds its thread until shutdown, so it runs apart from the test thread,
    // which plays the client.
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  // The order matters. shutdown() lets serve_forever() return, join() waits until the thread has
  // stopped using the server, and then the server is destroyed. A test that never sent a request
  // has no server, hence the check.
  void TearDown() override {
    if (server_) {
      server_->shutdown();
      thread_.join();
      server_.reset();
    }
    // The database lies in this folder, so it goes last, once the server has been taken down.
    std::filesystem::remove_all(home_);
  }
  struct Reply {
    int status = 0;
    ordered_json body;
  };
  // Parsing runs with exceptions off: a body that is not JSON becomes a discarded value instead of
  // throwing, and the test can still check the status.
  static Reply decode(const ws::testing::Response& r) {
    return {r.status, ordered_json::parse(r.body, nullptr, false)};
  }
  // The target is handed on as written, so callers put in the percent escapes themselves: q=50%25
  // searches for "50%". A fresh client is opened for the request, and no state is carried from one
  // call to the next.
  Reply get(const std::string& target) {
    if (!server_) start();
    Client c(port_);
    c.send(request("GET", target,
                   {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + KNOWLEDGE_TOKEN}));
    return decode(c.read_response());
  }
  // The body goes out unchanged, which lets tests send broken JSON. Content-Length is taken from
  // size(), which counts bytes, so text outside ASCII is measured correctly too.
  Reply post(const std::string& target, const std::string& body) {
    if (!server_) start();
    Client c(port_);
    c.send(request("POST", target,
                   {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + KNOWLEDGE_TOKEN,
                    "Content-Type: application/json", "Content-Length: " + std::to_string(body.size())},
                   body));
    return decode(c.read_response());
  }
  // Opens a separate connection to the server's database file. Tests that write through raw SQL
  // call commit() before another connection has to see the rows.
  kavio::store::Db con() { return kavio::store::Db::open(db_); }

  // Writes a node through the graph's own upsert and returns its id. Confidence is not a parameter
  // here: nodes made this way show 0.7 in the exact overview text further down, and a test that
  // needs another value sets it by SQL or fills Fields itself.
  std::int64_t node(const std::string& type, const std::string& key, const ordered_json& props = ordered_json::object(),
                    const std::string& label = "", int confirmed = 0) {
    auto c = con();
    graph::Fields f;
    f.label = label;
    f.user_confirmed = confirmed;
    return graph::upsert_node(c, clock_, type, key, props, f);
  }
  // The edge runs from src to dst, and that direction is visible later: node inspection reports it
  // as seen from the inspected node, and the map returns src and dst as stored.
  std::int64_t edge(std::int64_t src, std::int64_t dst, const std::string& type, int confirmed = 0,
                    double confidence = 0.7) {
    auto c = con();
    graph::Fields f;
    f.user_confirmed = confirmed;
    f.confidence = confidence;
    return graph::add_edge(c, clock_, src, dst, type, ordered_json::object(), f);
  }
  // Finds the person node with the key "owner" or creates it, so repeated calls in a test give the
  // same id. The map takes this node as its focus when the request names none.
  std::int64_t owner() {
    auto c = con();
    if (auto n = graph::get_node_by_key(c, "person", "owner")) return n->id;
    return node("person", "owner", ordered_json::object(), "You", 1);
  }

  kavio::util::SystemClock clock_;
  std::filesystem::path home_;
  std::string db_;
  // Null until start() has run. get(), post() and TearDown() all use that to tell whether a server
  // exists.
  std::unique_ptr<ws::WindowServer> server_;
  int port_ = 0;
  std::thread thread_;
};

// ---- search ----

TEST_F(KnowledgeRoutes, SearchFindsAnAliasedPersonByTheRealNameAndMatchesLiterally) {
  std::string alias;
  {
    auto c = con();
    // The vault returns an alias for the real name, and the nodes below store that alias in their
    // labels. Searching for "anna" can therefore succeed only if the route goes through the vault,
    // and the label in the reply has to be turned back into "Anna Berg".
    alias = kavio::privacy::add_entity(c, "Anna Berg", "person", "friend");
  }
  const auto anna = node("person", "person:anna", ordered_json::object(), alias);
  // This pair tells a literal percent sign from a wildcard. The term "50%" occurs in "50% off the
  // boiler" but not in "500 boilers"; treated as a pattern it would match both, and the size check
  // would see two hits.
  node("claim", "claim:boiler", ordered_json{{"_model", {{"value", "50% off the boiler"}}}}, "offer");
  node("claim", "claim:boilers", ordered_json{{"_model", {{"value", "500 boilers"}}}}, "stock");
  // Quotes and underscores are special in SQL or search syntax. The later term, s "corner" _, has
  // to match them as plain characters.
  node("place", "place:quote", ordered_json::object(), "Jo's \"corner\" _shop_");
  // Carries the same alias as the first node but is rejected below, so a search that failed to
  // filter by status would return two people for "anna".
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
  // Salience is a field of the map's drawn nodes; a search hit goes out without it.
  EXPECT_FALSE(r.body["nodes"][0].contains("salience"));

  r = get("/api/graph/search?q=50%25");
  ASSERT_EQ(r.body["nodes"].size(), 1u);
  EXPECT_EQ(r.body["nodes"][0]["label"], "50% off the boiler");

  r = get("/api/graph/search?q=s%20%22corner%22%20_");
  ASSERT_EQ(r.body["nodes"].size(), 1u);
  EXPECT_EQ(r.body["nodes"][0]["type"], "place");

  // A term of spaces, a missing one and an empty one all answer 200 with an empty list, not an
  // error and not the whole graph. Comparing the dumped text also catches any additional key.
  for (const char* blank : {"/api/graph/search?q=%20%20", "/api/graph/search", "/api/graph/search?q="}) {
    r = get(blank);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body.dump(), R"({"nodes":[]})") << blank;
  }
}

TEST_F(KnowledgeRoutes, SearchOrdersConfirmedThenPeopleThenNewestAndCutsLongTerms) {
  // The nodes are created in an order that differs from the expected one. The confirmed event
  // comes first, then the person, and the rest run from newest to oldest: contact, goal, place.
  // The place was made first and so ends up last.
  const auto place = node("place", "place:kew", ordered_json::object(), "Kew gardens");
  const auto person = node("person", "person:kew", ordered_json::object(), "Kew walker");
  // The label "g" does not contain the term, so this hit has to come from the title in the props.
  // The contact below is found by its sender_name in the same way.
  const auto goal = node("goal", "goal:kew", ordered_json{{"_model", {{"title", "Visit Kew"}}}}, "g");
  const auto confirmed = node("event", "event:kew", ordered_json::object(), "Kew trip", 1);
  const auto contact = node("contact", "contact:kew", ordered_json{{"tier0", {{"sender_name", "Kew Post"}}}}, "c");
  // The capitals check that case is ignored, since the stored texts say "Kew".
  auto r = get("/api/graph/search?q=KEW");
  ASSERT_EQ(r.body["nodes"].size(), 5u);
  std::vector<std::int64_t> ids;
  for (const auto& n : r.body["nodes"]) ids.push_back(n["id"].get<std::int64_t>());
  EXPECT_EQ(ids, (std::vector<std::int64_t>{confirmed, person, contact, goal, place}));
  // Texts from the props may be matched and shown as labels, but the raw props and their tier0
  // part must not reach the window.
  EXPECT_FALSE(holds_key_anywhere(r.body, "props"));
  EXPECT_FALSE(holds_key_anywhere(r.body, "tier0"));

  // A term longer than the label cap is cut before matching.
  const std::string long_label = std::string(120, 'x');
  node("place", "place:x", ordered_json::object(), long_label);
  // The term has 130 characters and the label 120. Uncut, the term could not occur in a shorter
  // label, so one hit proves that it was shortened first.
  r = get("/api/graph/search?q=" + std::string(130, 'x'));
  ASSERT_EQ(r.body["nodes"].size(), 1u);
  EXPECT_EQ(r.body["nodes"][0]["label"], long_label);
}

// ---- node inspection ----

TEST_F(KnowledgeRoutes, NodeInspectionRefusesBadIdsAndShowsTheAllowlistedView) {
  const auto me = owner();
  // The two "what" texts differ on purpose: the checks below expect the model's wording as the
  // label and the tier0 wording as the text offered for editing.
  const auto ob = node("obligation", "obligation:9",
                       ordered_json{{"_model", {{"what", "model text"}}}, {"tier0", {{"what", "send the deck"}, {"sender_raw", "+4479"}}}},
                       "deck");
  edge(me, ob, "owes");
  // A negative number, a missing id, trailing letters and a leading space are all refused. The
  // parser must take the whole value, so "1x" is not read as node 1.
  for (const char* bad : {"/api/graph/node?id=-1", "/api/graph/node", "/api/graph/node?id=1x", "/api/graph/node?id=%201"}) {
    const auto r = get(bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body["error"], "id required") << bad;
  }
  // A well-formed id without a node answers 404, which keeps it apart from the malformed ids above
  // with their 400.
  auto r = get("/api/graph/node?id=987654");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"], "unknown node");

  r = get("/api/graph/node?id=" + std::to_string(me));
  ASSERT_EQ(r.status, 200);
  // The owner's own node cannot be rejected, while the obligation further down can.
  EXPECT_EQ(r.body["can_reject"], false);
  EXPECT_EQ(r.body["edge_total"], 1);

  r = get("/api/graph/node?id=" + std::to_string(ob));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["can_reject"], true);
  EXPECT_EQ(r.body["editable_value"], "send the deck");   // the raw text wins for a commitment
  EXPECT_EQ(r.body["label"], "model text");
  ASSERT_EQ(r.body["edges"].size(), 1u);
  // The stored edge runs from the owner to the obligation, so from the obligation's side it comes
  // "in" and the other end is labelled "You".
  EXPECT_EQ(r.body["edges"][0]["direction"], "in");
  EXPECT_EQ(r.body["edges"][0]["other_label"], "You");
  EXPECT_FALSE(holds_key_anywhere(r.body, "props"));
  EXPECT_FALSE(holds_key_anywhere(r.body, "tier0"));
  // The key checks cannot see a value that was copied under another name, so the sender's number
  // is searched for in the whole text of the reply.
  EXPECT_EQ(r.body.dump().find("+4479"), std::string::npos);

  // A rejected node is still inspected; evidence is capped.
  {
    auto c = con();
    graph::Fields f;
    f.label = "Leeds";
    // Twenty references must be at least as many as the view's cap. With a higher cap the reply
    // could hold no more than twenty, and the comparison with GRAPH_NODE_EVIDENCE would fail.
    for (int i = 0; i < 20; ++i) f.evidence.push_back("messages:" + std::to_string(i));
    const auto place = graph::upsert_node(c, clock_, "place", "place:leeds", ordered_json::object(), f);
    graph::set_node_status(c, clock_, place, "rejected");
    r = get("/api/graph/node?id=" + std::to_string(place));
  }
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["status"], "rejected");
  EXPECT_EQ(r.body["evidence"].size(), kavio::views::GRAPH_NODE_EVIDENCE);
  EXPECT_EQ(r.body["editable_value"], "Leeds");
}

// ---- display rules ----

TEST_F(KnowledgeRoutes, LabelsFollowTheDisplayRules) {
  // The label function is called directly on this connection, so no server is started for this
  // test.
  auto c = con();
  // Three messages from one sender, with different names. The latest one has a blank name and must
  // be passed over, so the contact case below expects "Newest Name" from the second message, not
  // the older name and not an empty label.
  c.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, ts) VALUES "
         "('whatsapp', 'a', NULL, '+441', 'Old Name', '2026-01-01T00:00:00Z'), "
         "('whatsapp', 'b', NULL, '+441', 'Newest Name', '2026-01-02T00:00:00Z'), "
         "('whatsapp', 'c', NULL, '+441', '  ', '2026-01-03T00:00:00Z')");
  c.commit();
  // A null want marks a label that is checked by its ending instead of its full text.
  struct Case {
    const char* type;
    ordered_json props;
    const char* label;
    const char* want;
  };
  // The cases fix which text wins. Vague wording such as "something promised to Anna" counts as
  // unknown, a blank model text falls back to tier0, and a captured sender name beats the names in
  // the messages and is trimmed. "a  person" with two spaces is not one of the generic phrases and
  // stays as it is. A type without a rule of its own is turned into words, as in "Some kind".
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
    // The counter gives each case a key of its own, so no upsert lands on an earlier case's node.
    // It also numbers the failure messages, starting from 1.
    const auto id = graph::upsert_node(c, clock_, k.type, "case:" + std::to_string(++i), k.props, f);
    const auto n = graph::get_node(c, id);
    const std::string got = kavio::views::_graph_local_label(c, &*n);
    if (k.want) EXPECT_EQ(got, k.want) << i;
    else EXPECT_TRUE(got.ends_with(" conversation, names unknown")) << got;
  }
  // A null node is a permitted argument and gives a fixed word.
  EXPECT_EQ(kavio::views::_graph_local_label(c, nullptr), "unknown");
}

// ---- map ----

// Breadth-first distances over active edges, as the test sees the graph.
std::map<std::int64_t, int> distances(kavio::store::Db& c, std::int64_t from) {
  // Edges are followed in both directions, and a node gets its distance when it is first met,
  // which in breadth-first order is the shortest. The count() check below also ends cycles,
  // repeated edges and self-loops. Nodes that can't be reached are missing from the result, so
  // at() on one of them throws.
  std::map<std::int64_t, int> d = {{from, 0}};
  std::deque<std::int64_t> todo = {from};
  while (!todo.empty()) {
    const auto at = todo.front();
    todo.pop_front();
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
  // The first six people and their edges are confirmed and the last two are not. The ranking
  // therefore fills the six places of layer 1 with P0 to P5 and leaves out P6 and P7, which the
  // later checks on people[0] and people[7] rely on.
  for (int i = 0; i < 8; ++i) {
    const auto p = node("person", "p" + std::to_string(i), ordered_json::object(), "P" + std::to_string(i), i < 6 ? 1 : 0);
    edge(me, p, "knows", i < 6 ? 1 : 0);
    const auto place = node("place", "pl" + std::to_string(i), ordered_json::object(), "Place " + std::to_string(i));
    edge(p, place, "lives_in");
    people.push_back(p);
  }
  std::int64_t prev = people[7];   // reached only through a capped-out person
  // The chain hangs on P7, who is at distance 1: E0 is at distance 2, E1 at 3, E2 at 4, and E3 and
  // E4 lie beyond the deepest layer.
  for (int i = 0; i < 5; ++i) {
    const auto n = node("event", "e" + std::to_string(i), ordered_json::object(), "E" + std::to_string(i));
    edge(prev, n, "attends");
    prev = n;
  }
  auto r = get("/api/graph/map?depth=9");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The request asks for depth 9 and gets 4, the deepest the dive goes. Five layers come back
  // because layer 0 is the focus itself.
  EXPECT_EQ(r.body["depth"], 4);
  EXPECT_EQ(r.body["caps"], ordered_json::parse("[1, 6, 12, 18, 24]"));
  EXPECT_EQ(r.body["focus"], me);
  ASSERT_EQ(r.body["layers"].size(), 5u);
  EXPECT_EQ(r.body["layers"][0], ordered_json::array({me}));
  EXPECT_EQ(r.body["layers"][1].size(), 6u);
  // 61 is the sum of the caps: 1 + 6 + 12 + 18 + 24.
  EXPECT_LE(r.body["nodes"].size(), 61u);
  auto c = con();
  const auto d = distances(c, me);
  std::set<std::int64_t> drawn;
  for (std::size_t layer = 0; layer < r.body["layers"].size(); ++layer)
    for (const auto& id : r.body["layers"][layer]) {
      // The distances come from the test's own walk over the edges, not from the route. A node
      // behind a hidden person must keep its true layer: E0 belongs in layer 2 although P7 is not
      // drawn.
      EXPECT_EQ(d.at(id.get<std::int64_t>()), static_cast<int>(layer)) << id;
      drawn.insert(id.get<std::int64_t>());
    }
  // The capped-out people are drawn nowhere, yet what lies behind them is.
  EXPECT_FALSE(drawn.count(people[7]));
  EXPECT_TRUE(drawn.count(people[0]));
  // An edge is drawn only when both its ends are, so the window never gets a line to a node it
  // does not have.
  for (const auto& e : r.body["edges"]) {
    EXPECT_TRUE(drawn.count(e["src"].get<std::int64_t>()) && drawn.count(e["dst"].get<std::int64_t>()));
  }
  for (const auto& n : r.body["nodes"]) {
    EXPECT_TRUE(n.contains("salience") && n.contains("degree") && n.contains("first_seen"));
  }
  // The degree is counted in the graph, not in the picture: the owner knows eight people, though
  // six are drawn.
  EXPECT_EQ(r.body["nodes"][0]["degree"], 8);
  // The total likewise covers the active nodes of the whole graph, including those the caps left
  // out.
  EXPECT_EQ(r.body["total_nodes"], *c.scalar_int("SELECT COUNT(*) FROM graph_nodes WHERE status = 'active'"));
  EXPECT_FALSE(holds_key_anywhere(r.body, "props"));
}

TEST_F(KnowledgeRoutes, TheMapModesAndTheirRefusals) {
  const auto me = owner();
  const auto close = node("place", "office", ordered_json::object(), "Office");
  const auto loud = node("person", "pat", ordered_json{{"tier0", {{"sender_raw", "+4400"}}}}, "Pat");
  // These two edges set confidence against confirmation: 0.99 but unconfirmed here, 0.2 but
  // confirmed in the next line. The second is also stored with the owner as its target, to check
  // that direction is kept.
  edge(me, loud, "knows", 0, 0.99);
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

  // A repeated scope is not taken as "all": the reply is the grouped default map. Its total of 3
  // is the owner, the office and Pat, without the rejected place.
  r = get("/api/graph/map?scope=all&scope=all");
  EXPECT_FALSE(r.body.contains("scope"));
  EXPECT_TRUE(r.body.contains("groups"));
  EXPECT_EQ(r.body["total_nodes"], 3);

  r = get("/api/graph/map?focus=abc");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "focus must be a node id");
  // A rejected node can still be inspected by id, but as the map's focus it counts as missing.
  r = get("/api/graph/map?focus=" + std::to_string(gone));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body["error"], "no such node");

  // The owner-confirmed edge outranks a more confident one to a person.
  r = get("/api/graph/map?focus=" + std::to_string(me) + "&limit=0");
  ASSERT_EQ(r.status, 200);
  // A limit of 0 is raised to one edge, so the map around a node is not empty. The degree still
  // counts both active neighbours, and the edge to the rejected place is in neither number.
  EXPECT_EQ(r.body["degree"], 2);
  EXPECT_EQ(r.body["shown"], 1);
  ASSERT_EQ(r.body["edges"].size(), 1u);
  // The edge keeps its stored direction, from the place to the owner, although the owner is the
  // focus.
  EXPECT_EQ(r.body["edges"][0]["src"], close);
  EXPECT_EQ(r.body["edges"][0]["dst"], me);
  EXPECT_EQ(r.body["nodes"][0]["id"], me);
  EXPECT_TRUE(r.body["nodes"][0].contains("salience"));

  // A limit that is no number does not cause an error, and neither does the negative one below:
  // both requests still list the one active place. Nodes listed by type come without salience.
  r = get("/api/graph/map?type=place&limit=abc");
  EXPECT_EQ(r.body["type"], "place");
  EXPECT_EQ(r.body["count"], 1);
  ASSERT_EQ(r.body["nodes"].size(), 1u);
  EXPECT_FALSE(r.body["nodes"][0].contains("salience"));
  EXPECT_EQ(get("/api/graph/map?type=place&limit=-5").body["nodes"].size(), 1u);

  // Open consequence verdicts.
  auto c = con();
  // The node's id is part of the gap's key, after the colon, and that is how a verdict finds its
  // node. The salience picks the word: 0.62 gives "remind" and 0.35 gives "changed". The owner has
  // no open gap and so is missing from the result instead of getting an empty entry.
  c.exec("INSERT INTO gaps (kind, key, salience, opened_at, changed_at) VALUES "
         "('graph.consequence', ?, 0.62, 'x', 'x'), ('graph.consequence', ?, 0.35, 'x', 'x')",
         {"graph.consequence:" + std::to_string(loud), "graph.consequence:" + std::to_string(close)});
  c.commit();
  const auto verdicts = kavio::views::_graph_node_verdicts(c, {me, loud, close});
  EXPECT_EQ(verdicts, (std::map<std::int64_t, std::string>{{loud, "remind"}, {close, "changed"}}));
}

// The overview's exact text: key order, number forms, escapes, labels
// restored from the vault and cut, local labels, edges to inactive nodes left
// out.
TEST_F(KnowledgeRoutes, TheOverviewIsWrittenToTheExactText) {
  // Returns the response undecoded. Parsing and dumping it again would lose the spacing, escapes
  // and number forms that this test compares. As this bypasses get(), it has to start the server
  // itself.
  const auto raw_get = [&](const std::string& target) {
    if (!server_) start();
    Client c(port_);
    c.send(request("GET", target,
                   {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + KNOWLEDGE_TOKEN}));
    return c.read_response();
  };
  // Asked before anything is seeded, while the graph is empty. Without an owner node the focus is
  // null, and the lists are present but empty.
  auto r = raw_get("/api/graph/map?scope=all");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"scope": "all", "status": "active", "nodes": [], "edges": [], "focus": null, )"
                    R"("total_nodes": 0, "total_edges": 0})");

  std::string alias;
  {
    auto c = con();
    // The name holds quotes and letters outside ASCII, so restoring it from the vault also puts
    // the escaping to work.
    alias = kavio::privacy::add_entity(c, "Zo\u00eb \"Z\" Bront\u00eb", "person", "friend");
    c.commit();
  }
  const auto me = owner();
  graph::Fields f;
  // The alias stands in the middle of a longer label, beside a backslash and a tab. Only the alias
  // may be replaced, and the other characters must come out as JSON escapes.
  f.label = "met " + alias + " \\ at\tnoon";
  // A whole number is chosen to check that it is written as 1.0, not as 1.
  f.confidence = 1.0;
  const auto zoe = [&] {
    auto c = con();
    return graph::upsert_node(c, clock_, "person", "zoe", ordered_json::object(), f);
  }();
  // This claim has no label of its own, so "likes tea" in the expected text comes from the model's
  // value.
  const auto claim = node("claim", "tea", ordered_json{{"_model", {{"value", "likes tea"}}}});
  // The label starts with seven characters, counting the accented letter, the emoji and both
  // spaces as one each. The expected text keeps 113 of the 130 x's, so the cut falls at 120
  // characters, not at 120 bytes.
  const auto cafe = node("place", "cafe", ordered_json::object(), "Caf\u00e9 \U0001F3E0 " + std::string(130, 'x'));
  const auto thread = node("thread", "t1", ordered_json{{"source", "whatsapp"}, {"chat_key", "nobody"}}, "t");
  // This is the sixth node created and is rejected below, which is why the expected ids go from 5
  // to 7.
  const auto gone = node("place", "gone", ordered_json::object(), "Gone");
  // Generic titles, told apart from titles that only share a first letter.
  node("person", "someone", ordered_json::object(), "SOMEONE");
  node("obligation", "vague", ordered_json{{"_model", {{"what", "an unknown contact"}}}}, "o");
  node("person", "sam", ordered_json::object(), "Sam");
  node("person", "emile", ordered_json::object(), "\u00c9mile");
  // Ids are handed out in order of creation and appear in the expected text, so adding or moving a
  // node() or edge() call in this test shifts them. The fifth edge, to the rejected place, must
  // not be written.
  edge(me, zoe, "knows", 1, 1.0);
  edge(zoe, claim, "holds", 0, 0.35);
  edge(claim, cafe, "near", 0, 0.5);
  // Small enough to be written with an exponent, which fixes the form 1e-05 with its two-digit
  // exponent.
  edge(thread, me, "includes", 0, 1e-05);
  edge(me, gone, "near");
  {
    auto c = con();
    graph::set_node_status(c, clock_, gone, "rejected");
    // node() takes no confidence, so the value is set by SQL. 0.1 has no exact binary form and
    // must still be written in its short form.
    c.exec("UPDATE graph_nodes SET confidence = 0.1 WHERE id = ?", {claim});
    c.commit();
  }
  r = raw_get("/api/graph/map?scope=all");
  ASSERT_EQ(r.status, 200);
  // The text fixes key order, ", " and ": " as separators, and escapes for characters outside
  // ASCII, with the emoji as a surrogate pair. The totals count what is drawn: ten nodes were made
  // and one rejected, which leaves 9, and of five edges 4 remain.
  const std::string want = R"({"scope": "all", "status": "active", "nodes": [)"
      R"({"id": 1, "type": "person", "label": "You", "confidence": 0.7, "confirmed": true}, )"
      R"({"id": 2, "type": "person", "label": "met Zo\u00eb \"Z\" Bront\u00eb \\ at\tnoon", "confidence": 1.0, )"
      R"("confirmed": false}, )"
      R"({"id": 3, "type": "claim", "label": "likes tea", "confidence": 0.1, "confirmed": false}, )"
      R"({"id": 4, "type": "place", "label": "Caf\u00e9 \ud83c\udfe0 )" + std::string(113, 'x') +
      R"(", "confidence": 0.7, "confirmed": false}, )"
      R"({"id": 5, "type": "thread", "label": "WhatsApp conversation, names unknown", "confidence": 0.7, "confirmed": false}, )"
      R"({"id": 7, "type": "person", "label": "Person, details unknown", "confidence": 0.7, "confirmed": false}, )"
      R"({"id": 8, "type": "obligation", "label": "Commitment, details unknown", "confidence": 0.7, "confirmed": false}, )"
      R"({"id": 9, "type": "person", "label": "Sam", "confidence": 0.7, "confirmed": false}, )"
      R"({"id": 10, "type": "person", "label": "\u00c9mile", "confidence": 0.7, "confirmed": false}], )"
      R"("edges": [{"id": 1, "src": 1, "dst": 2, "type": "knows", "confidence": 1.0, "confirmed": true}, )"
      R"({"id": 2, "src": 2, "dst": 3, "type": "holds", "confidence": 0.35, "confirmed": false}, )"
      R"({"id": 3, "src": 3, "dst": 4, "type": "near", "confidence": 0.5, "confirmed": false}, )"
      R"({"id": 4, "src": 5, "dst": 1, "type": "includes", "confidence": 1e-05, "confirmed": false}], )"
      R"("focus": 1, "total_nodes": 9, "total_edges": 4})";
  EXPECT_EQ(r.body, want);
  // The text is the readable form of what it holds.
  EXPECT_EQ(kavio::util::readable_json(ordered_json::parse(r.body)), r.body);
}

TEST_F(KnowledgeRoutes, AnEmptyGraphDivesToTheFixedEmptyBody) {
  {
    auto c = con();
    // Rejecting whatever nodes the fresh copy may hold makes the graph empty for the route,
    // whether or not the copy came with any.
    c.exec("UPDATE graph_nodes SET status = 'rejected'");
    c.commit();
  }
  const auto r = get("/api/graph/map?depth=7");
  ASSERT_EQ(r.status, 200);
  // The requested depth of 7 is cut to 4 here too, and the caps are still sent although no layer
  // is. ordered_json keeps the keys in the order of the reply, so the comparison covers their
  // order as well.
  EXPECT_EQ(r.body.dump(),
            R"({"focus":null,"depth":4,"caps":[1,6,12,18,24],"layers":[],"nodes":[],"edges":[],"total_nodes":0,"total_edges":0})");
}

// ---- the owner's text folders ----

class CorpusFile : public KnowledgeRoutes {
 protected:
  // The server is started here with the folder as a corpus root, so the lazy start in get() does
  // not replace these settings. The limit of 1 KB lets tests reach the size boundary with small
  // files.
  void SetUp() override {
    KnowledgeRoutes::SetUp();
    // The folder as the system resolves it: a temp folder may sit behind a link.
    folder_ = std::filesystem::canonical(home_) / "texts";
    std::filesystem::create_directories(folder_ / "sub");
    start(ordered_json{{"corpus", {{"roots", {folder_.string()}}, {"max_file_kb", 1}}}});
  }
  // Writes the bytes without any translation. The stream is a temporary that closes at the end of
  // its statement, so the file is complete before the path is returned. The parent folder has to
  // exist already.
  std::string write(const std::string& rel, const std::string& bytes) {
    const auto p = folder_ / rel;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  // The path goes into the query without escaping, so files opened this way need names that are
  // plain in a URL.
  Reply open(const std::string& path) { return get("/api/corpus/file?ref=corpus:" + path); }
  std::filesystem::path folder_;
};

TEST_F(CorpusFile, AnAdmittedTextOpensAndEverythingElseIsRefused) {
  const auto md = write("sub/plan.md", "# Plan\nBuy \xff milk\n");
  auto r = open(md);
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["filename"], "plan.md");
  EXPECT_EQ(r.body["text"], "# Plan\nBuy \xef\xbf\xbd milk\n");
  // The size is that of the file, not of the text shown. The bad byte counts as one of the 18
  // bytes on disk, though its replacement character takes three in the reply.
  EXPECT_EQ(r.body["size"], 18);
  EXPECT_TRUE(r.body["modified"].get<std::string>().ends_with("+00:00")) << r.body["modified"];
  EXPECT_EQ(r.body.begin().key(), "filename");
  {
    // Byte for byte the readable form: ", " and ": ", non-ASCII escaped.
    const auto quoted = write("sub/quote.md", "caf\xc3\xa9 \"x\"\n\t\x7f \xf0\x9f\x98\x80");
    // Sent by hand because get() parses the body, and the spacing and escapes would be lost.
    Client c(port_);
    c.send(request("GET", "/api/corpus/file?ref=corpus:" + quoted,
                   {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + KNOWLEDGE_TOKEN}));
    const auto raw = c.read_response();
    ASSERT_EQ(raw.status, 200);
    const auto parsed = ordered_json::parse(raw.body);
    EXPECT_EQ(raw.body, kavio::util::readable_json(parsed));
    // The text has 12 bytes before the last space, then the space and a four-byte emoji, which
    // makes 17. In the reply the emoji becomes two escapes, so size and text length differ again.
    EXPECT_NE(raw.body.find("\"text\": \"caf\\u00e9 \\\"x\\\"\\n\\t\\u007f \\ud83d\\ude00\", \"size\": 17, "),
              std::string::npos)
        << raw.body;
    EXPECT_EQ(raw.header("Content-Type").value_or(""), "application/json");
  }

  // A second way to reach the admitted folder. The case below shows that a path through this link
  // is refused, although it leads to a file that opens under its resolved name.
  std::filesystem::create_directory_symlink(folder_, home_ / "alias");
  const auto outside = std::filesystem::canonical(home_) / "outside.md";
  std::ofstream(outside) << "x";
  // A FIFO with an admitted extension. Opening one to read normally waits for a writer, so a
  // careless open would hang the request; the five-second check in the loop watches for that.
  ASSERT_EQ(::mkfifo((folder_ / "x.md").c_str(), 0600), 0);
  // One byte over the 1 KB limit, while edge.md below is exactly at it. The first is refused with
  // 413 and the second opens, so the limit itself is allowed.
  write("big.md", std::string(1025, 'a'));
  write("edge.md", std::string(1024, 'a'));
  write("doc.pdf", "%PDF");
  struct Case {
    std::string ref;
    int status;
    const char* error;
  };
  const std::string canon_home = std::filesystem::canonical(home_).string();
  // The statuses separate the reasons. A reference of the wrong form (relative path, other prefix,
  // zero byte) gives 400. A path that is missing or not in its resolved spelling gives 404, as
  // does a file that is no regular admitted text, with a message of its own. Too large gives 413.
  const std::vector<Case> cases = {
      {"corpus:" + canon_home + "/alias/sub/plan.md", 404, "That saved source is unavailable."},
      {"corpus:" + folder_.string() + "/sub/../sub/plan.md", 404, "That saved source is unavailable."},
      {"corpus:" + folder_.string() + "/missing.md", 404, "That saved source is unavailable."},
      {"corpus:texts/sub/plan.md", 400, "Choose a saved corpus source."},
      {"file:" + md, 400, "Choose a saved corpus source."},
      {"corpus:" + md + "%00", 400, "Choose a saved corpus source."},
      {"corpus:" + (folder_ / "x.md").string(), 404, "That saved text source is unavailable."},
      {"corpus:" + (folder_ / "doc.pdf").string(), 404, "That saved text source is unavailable."},
      {"corpus:" + outside.string(), 404, "That saved text source is unavailable."},
      {"corpus:" + (folder_ / "big.md").string(), 413, "That saved text source is too large to open."},
  };
  for (const auto& c : cases) {
    const auto started = std::chrono::steady_clock::now();
    r = get("/api/corpus/file?ref=" + c.ref);
    EXPECT_EQ(r.status, c.status) << c.ref;
    // The whole body is compared, so a refusal may carry nothing beyond its message, such as the
    // path.
    EXPECT_EQ(r.body, (ordered_json{{"error", c.error}})) << c.ref;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.ref;
  }
  EXPECT_EQ(open((folder_ / "edge.md").string()).body["size"], 1024);

  // With collection refused, even an admitted file stays closed.
  {
    auto c = con();
    // The row is added while the server runs, and the next request must obey it: the permission is
    // read for the request, not once at the start.
    c.exec("INSERT INTO source_permissions (source, collect) VALUES ('corpus', 0)");
    c.commit();
  }
  r = open(md);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body["error"], "Corpus reading is disabled.");
}

// The open walks below the folder on descriptors: a folder swapped for a
// link after the path checks, or a FIFO, neither escapes nor blocks.
TEST_F(CorpusFile, TheOpenNeverFollowsALinkBelowTheFolderNorBlocksOnAFifo) {
  namespace corpus = kavio::connectors::corpus;
  const auto secret = std::filesystem::canonical(home_) / "secret";
  std::filesystem::create_directories(secret);
  std::ofstream(secret / "keys.md") << "private";
  // The real subfolder gives way to a link that leads out of the admitted folder. The path still
  // looks as if it were inside, so the refusal has to come from the open itself.
  std::filesystem::remove_all(folder_ / "sub");
  std::filesystem::create_directory_symlink(secret, folder_ / "sub");
  const std::vector<std::string> folders = {folder_.string()};
  // Called directly, without the route and its path checks, to test what happens if a link appears
  // after those checks have passed. No bytes may come back with the refusal.
  auto read = corpus::read_admitted(folder_ / "sub" / "keys.md", folders, 1024);
  EXPECT_EQ(read.outcome, corpus::FileRead::Outcome::Unavailable);
  EXPECT_TRUE(read.bytes.empty());

  // The previous case had the link as a folder on the way; here the file itself is the link.
  std::filesystem::create_symlink(secret / "keys.md", folder_ / "direct.md");
  EXPECT_EQ(corpus::read_admitted(folder_ / "direct.md", folders, 1024).outcome,
            corpus::FileRead::Outcome::Unavailable);
  ASSERT_EQ(::mkfifo((folder_ / "pipe.md").c_str(), 0600), 0);
  // The FIFO is reported as TooLarge, not as Unavailable. What counts here is that the call
  // returns at all, since nobody writes to the pipe.
  EXPECT_EQ(corpus::read_admitted(folder_ / "pipe.md", folders, 1024).outcome, corpus::FileRead::Outcome::TooLarge);
  EXPECT_EQ(corpus::read_admitted(secret / "keys.md", folders, 1024).outcome,
            corpus::FileRead::Outcome::Unavailable);   // outside every folder
  write("ok.md", "fine");
  // The limit is in bytes and includes the boundary: "fine" has four bytes, so it is read with a
  // limit of 4 and refused with 3.
  read = corpus::read_admitted(folder_ / "ok.md", folders, 4);
  EXPECT_EQ(read.outcome, corpus::FileRead::Outcome::Ok);
  EXPECT_EQ(read.bytes, "fine");
  EXPECT_EQ(corpus::read_admitted(folder_ / "ok.md", folders, 3).outcome, corpus::FileRead::Outcome::TooLarge);

  struct Cap {
    ordered_json value;
    int kb;
  };
  // The setting is held between 1 and 1024: 2000 becomes 1024 and -3 becomes 1. Zero, text and
  // null do not count as a setting and give the default of 256, so 0 and -3 end up far apart.
  for (const auto& c : std::vector<Cap>{{2000, 1024}, {0, 256}, {"12", 256}, {nullptr, 256}, {-3, 1}, {7, 7}})
    EXPECT_EQ(corpus::read_corpus_settings(ordered_json{{"corpus", {{"max_file_kb", c.value}}}}).max_file_kb, c.kb) << c.value;
  EXPECT_EQ(corpus::read_corpus_settings(ordered_json::object()).max_file_kb, 256);
}

// The reply is the readable JSON of {filename, text, size, modified}, text
// with bad bytes replaced, byte for byte, whatever the file holds.
TEST_F(CorpusFile, TheReplyIsTheReadableTextOfTheFileByteForByte) {
  std::string controls;
  // Appending one character at a time keeps the zero byte, at which a plain C string would end.
  // Fixture holds its bytes in a std::string for the same reason.
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  struct Fixture {
    const char* name;
    std::string bytes;
  };
  // The last fixture is 1023 letters and a quote, exactly the 1 KB limit. Its escaped form is
  // longer than that and must still be sent, because the limit applies to the file and not to the
  // reply.
  const std::vector<Fixture> fixtures = {
      {"empty.md", ""},
      {"quotes.md", "\"\\\"\\\\ \"a\" \\n not a newline \\u0041 /slash/"},
      {"controls.md", controls + "\x7f" + controls},
      {"multibyte.txt", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xe4\xb8\xad\xe6\x96\x87 \xef\xbb\xbf end"},
      {"invalid.md", "lone \x80 cont, cut \xe2\x82 mid, overlong \xc0\xaf, surrogate \xed\xa0\x80, ff \xff, tail \xf0\x9f\x98"},
      // Runs of plain ASCII across word edges, each broken by one character to escape.
      {"runs.md", std::string(7, 'a') + "\"" + std::string(8, 'b') + "\\" + std::string(9, 'c') + "\n" +
                      std::string(15, 'd') + "\t" + std::string(16, 'e') + "\xc3\xa9" + std::string(17, 'f') + "\x01"},
      {"edge.md", std::string(1023, 'x') + "\""},
  };
  for (const auto& f : fixtures) {
    const std::string path = write(f.name, f.bytes);
    Client c(port_);
    c.send(request("GET", "/api/corpus/file?ref=corpus:" + path,
                   {"Host: 127.0.0.1:" + std::to_string(port_), std::string("Cookie: kavio_session=") + KNOWLEDGE_TOKEN}));
    const auto raw = c.read_response();
    ASSERT_EQ(raw.status, 200) << f.name << ": " << raw.body;
    EXPECT_EQ(raw.header("Content-Type").value_or(""), "application/json") << f.name;
    // The expected time is worked out from the file's own timestamp, so the test depends neither
    // on the current time nor on the precision of the file system.
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    std::tm tm{};
    ::gmtime_r(&st.st_mtim.tv_sec, &tm);
    char when[64];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string modified = when;
    // Nanoseconds are cut to microseconds, not rounded, and the fraction is left out altogether
    // when it is zero. For example, 1234567 ns gives 1234 and is written as ".001234".
    if (st.st_mtim.tv_nsec / 1000) {
      char frac[32];
      std::snprintf(frac, sizeof frac, ".%06ld", st.st_mtim.tv_nsec / 1000);
      modified += frac;
    }
    modified += "+00:00";
    const ordered_json expected = {{"filename", f.name},
                                   {"text", kavio::privacy::valid_utf8(f.bytes)},
                                   {"size", f.bytes.size()},
                                   {"modified", modified}};
    EXPECT_EQ(raw.body, kavio::util::readable_json(expected)) << f.name;
  }
}

// A folder below the root swapped for a link to outside it, over and over
// while reads run: a read gives the file inside or a refusal, never what
// lies outside.
TEST_F(CorpusFile, AFolderSwappedForALinkWhileReadsRunNeverOpensWhatLiesOutside) {
  const auto secret = std::filesystem::canonical(home_) / "secret";
  std::filesystem::create_directories(secret);
  std::ofstream(secret / "keys.md") << "private";
  const std::string inside = write("sub/keys.md", "public");
  // The fixed link is checked first, as the plain case without a race.
  std::filesystem::create_symlink(secret / "keys.md", folder_ / "direct.md");
  auto r = open((folder_ / "direct.md").string());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, (ordered_json{{"error", "That saved source is unavailable."}}));

  // Both values are shared between the two threads and are atomic for that reason.
  std::atomic<bool> stop{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    // The error code overloads are needed here: an exception that leaves a thread's function ends
    // the whole process.
    std::error_code ec;
    while (!stop) {
      // One round moves the real folder aside, puts a link to the outside in its place, removes
      // the link and moves the folder back. remove() deletes the link, not what it points to. stop
      // is looked at between rounds, so a round that has begun is finished and the real folder
      // ends up in place.
      std::filesystem::rename(folder_ / "sub", folder_ / "sub.real", ec);
      std::filesystem::create_directory_symlink(secret, folder_ / "sub", ec);
      std::filesystem::remove(folder_ / "sub", ec);
      std::filesystem::rename(folder_ / "sub.real", folder_ / "sub", ec);
      ++swaps;
    }
  });
  int opened = 0, refused = 0;
  for (int i = 0; i < 150; ++i) {
    r = open(inside);
    // Which outcome a read meets depends on timing, so both are accepted. The rule is that a 200
    // carries "public", the text of the file inside, and anything else is a 404.
    if (r.status == 200) {
      ++opened;
      EXPECT_EQ(r.body["text"], "public");
    } else {
      ++refused;
      EXPECT_EQ(r.status, 404) << r.body.dump();
    }
  }
  stop = true;
  // The join has to come before the checks below, or the folder could still be a link while they
  // look at it.
  swapper.join();
  EXPECT_GT(swaps.load(), 0);
  ASSERT_TRUE(std::filesystem::is_directory(folder_ / "sub") && !std::filesystem::is_symlink(folder_ / "sub"));
  r = open(inside);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["text"], "public");
}

TEST_F(CorpusFile, IntakeSavesNotesPrivatelyAndChangesTheFolders) {
  // An array is valid JSON but no settings object, and it gets the same message as a body that
  // does not parse.
  auto r = post("/api/intake/note", "[1, 2]");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body["error"], "Expected intake settings.");
  EXPECT_EQ(post("/api/intake/files", "not json").body["error"], "Expected intake settings.");

  r = post("/api/intake/note", R"({"text": "  Remember the boiler service  "})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["state"], "saved_awaiting_analysis");
  const std::filesystem::path note = r.body["path"].get<std::string>();
  EXPECT_EQ(note.parent_path().filename(), "intake-notes");
  EXPECT_TRUE(note.filename().string().starts_with("note-") && note.extension() == ".md");
  struct stat st{};
  ASSERT_EQ(::stat(note.c_str(), &st), 0);
  // The note is readable and writable by its owner alone, and its folder, checked next, can be
  // entered by no other user.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(note.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::ifstream in(note);
  std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The spaces around the text are trimmed and one line break is added at the end.
  EXPECT_EQ(saved, "Remember the boiler service\n");
  // The managed notes folder is a corpus folder: the note opens.
  EXPECT_EQ(open(note.string()).status, 200);

  // Blank text and a value that is no string share one message. A control character gets another,
  // since shortening or rewriting the note would not help there.
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"text": "   "})", "Write a note of at most 64 KB"},
           {R"({"text": 5})", "Write a note of at most 64 KB"},
           {R"({"text": "a\u0001b"})", "That note contains an unsupported character"},
       }) {
    r = post("/api/intake/note", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body["error"], error) << body;
  }

  const auto more = std::filesystem::canonical(home_) / "more";
  std::filesystem::create_directories(more);
  // The operation is judged before the path: "rename" fails on its name although it comes with an
  // absolute path. The others fail in turn for a missing, a relative and a nonexistent path, and
  // for the root of the file system, which exists but is too wide.
  for (const auto& [body, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"operation": "rename", "path": "/tmp"})", "Choose add_root or remove_root"},
           {R"({"operation": "add_root"})", "Choose an absolute text/Markdown folder"},
           {R"({"operation": "add_root", "path": "rel/dir"})", "Folder path must be absolute"},
           {R"({"operation": "add_root", "path": "/no/such/folder"})", "That folder is not available"},
           {R"({"operation": "add_root", "path": "/"})", "Choose a real folder within your files"},
       }) {
    r = post("/api/intake/files", body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body["error"], error) << body;
  }
  r = post("/api/intake/files", R"({"operation": "add_root", "path": ")" + more.string() + R"("})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // Two folders are listed, the configured one and the new one. The managed notes folder is not in
  // the list, although a note from it has just been opened.
  ASSERT_EQ(r.body["roots"].size(), 2u);
  EXPECT_EQ(r.body["roots"][1], (ordered_json{{"path", more.string()}, {"exists", true}}));
  EXPECT_EQ(r.body["max_file_kb"], 1);
  EXPECT_EQ(r.body["supported_extensions"], ordered_json::parse(R"([".md", ".txt"])"));
  // The change takes effect in the running server: the next request lists the remaining folder,
  // and a file in the removed one is refused. last_scan stays null until a scan has run.
  r = post("/api/intake/files", R"({"operation": "remove_root", "path": ")" + folder_.string() + R"("})");
  ASSERT_EQ(r.status, 200);
  r = get("/api/intake/files");
  ASSERT_EQ(r.body["roots"].size(), 1u);
  EXPECT_EQ(r.body["roots"][0]["path"], more.string());
  EXPECT_TRUE(r.body["last_scan"].is_null());
  // The removed folder is no longer admitted.
  EXPECT_EQ(open(write("gone.md", "x")).status, 404);
}

// The "read now" scan through the program's own native sources server and
// a scripted local model.
class CorpusScan : public KnowledgeRoutes {
 protected:
  // The scan runs the native sources server from the build folder, so KAVIO_BUILD_DIR must be set.
  // Without it the test fails here, before a server is started, and TearDown() copes with that.
  void SetUp() override {
    KnowledgeRoutes::SetUp();
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    ASSERT_NE(build, nullptr);
    kavio::mcp::native_sources::set_native_command(std::string(build) + "/core/kavio-core");
    folder_ = std::filesystem::canonical(home_) / "texts";
    std::filesystem::create_directories(folder_);
    // The local model's address is that of the fake server, so extraction gets scripted answers.
    // folder_ is not among the settings on purpose: the test adds it later through the route.
    cfg_ = ordered_json{{"timezone", "UTC"},
                        {"caretaker", {{"enabled", false}}},
                        {"inference", {{"mode", "hybrid"}}},
                        {"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine_.base_url()}}}};
    start(cfg_);
  }
  void TearDown() override {
    // The command was set by a free function and not through this server's parameters, so it is
    // set back for the tests that follow.
    kavio::mcp::native_sources::set_native_command("");
    KnowledgeRoutes::TearDown();
  }
  // Scripts a reply to the chat call and has to run before the scan that needs it. The extractions
  // are dumped to a string first, because a chat model delivers its answer as text: the content is
  // JSON inside JSON.
  void answer(const ordered_json& extractions) {
    engine_.script("/api/chat", ordered_json::array({ordered_json{
                                    {"json",
                                     {{"model", "small-m"},
                                      {"message", {{"role", "assistant"},
                                                   {"content", ordered_json{{"extractions", extractions}}.dump()}}},
                                      {"done", true}}}}}));
  }
  // The quote repeats the line in the file, and "when" is null. The due date the test expects
  // therefore has to come from the quoted line, not from the model.
  static ordered_json pledge(const std::string& quote) {
    return ordered_json::array({{{"kind", "promise"}, {"who", "me"}, {"what", "send the report"}, {"when", nullptr},
                                 {"confidence", 0.8}, {"quote", quote}}});
  }
  long long count(const std::string& sql) {
    auto c = con();
    return *c.scalar_int(sql);
  }
  // A member of the fixture, so it exists before SetUp() asks for its address. It is destroyed
  // after TearDown(), when the window server that calls it has already stopped.
  kavio::testing::peers::FakeModelServer engine_;
  ordered_json cfg_;
  std::filesystem::path folder_;
};

TEST_F(CorpusScan, ASavedNoteIsReadEditedAndAFolderWithdrawn) {
  const std::string line = "- I'll send the report 2026-08-03T17:00:00+01:00";
  auto r = post("/api/intake/note", ordered_json{{"text", line}}.dump());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  const std::string note = r.body["path"];
  struct stat st {};
  ASSERT_EQ(::stat(note.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(std::filesystem::path(note).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The notes folder is placed beside the database file.
  EXPECT_EQ(std::filesystem::path(note).parent_path(), std::filesystem::path(db_).parent_path() / "intake-notes");

  answer(pledge(line));
  r = post("/api/intake/files", R"({"operation": "scan"})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["processed"], 1) << r.body.dump();
  // A note counts as the owner's own words, so its line becomes a promise. The same line in an
  // added folder is treated differently below.
  EXPECT_EQ(r.body["owner_promises"], 1);
  {
    auto c = con();
    const auto p = c.query_one("SELECT * FROM promises WHERE source = 'corpus'");
    ASSERT_TRUE(p);
    // The line says 17:00 at +01:00, which is stored as 16:00 in UTC.
    EXPECT_EQ(p->get_text("due_by"), "2026-08-03T16:00:00Z");
    EXPECT_EQ(p->get_text("due_basis"), "explicit_date");
    EXPECT_EQ(ordered_json::parse(p->get_text("provenance")), ordered_json::array({"corpus:" + note}));
  }
  EXPECT_EQ(get("/api/intake/files").body["last_scan"]["processed"], 1);

  // The note edited: the old row superseded, the new one written.
  const std::string edited = "- I'll send the report 2026-08-05T09:00:00Z";
  // The note is overwritten under the same path, so the scan must recognise a changed source and
  // not a new one.
  std::ofstream(note, std::ios::trunc) << edited << "\n";
  answer(pledge(edited));
  post("/api/intake/note", R"({"text": "unrelated"})");   // resets the walk to the start
  r = post("/api/intake/files", R"({"operation": "scan"})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // The old promise is kept and marked superseded, not deleted. Together with the new open one
  // that makes two rows, the number that must still hold after the folder's scan below.
  EXPECT_EQ(count("SELECT COUNT(*) FROM promises WHERE source = 'corpus' AND status = 'superseded'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM promises WHERE source = 'corpus' AND status = 'open' AND "
                  "due_by = '2026-08-05T09:00:00Z'"),
            1);

  // The same line in a designated folder: a fact, no promise; removing the
  // folder withdraws it and the next scan still answers.
  std::ofstream(folder_ / "plan.md") << line << "\n";
  r = post("/api/intake/files", ordered_json{{"operation", "add_root"}, {"path", folder_.string()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  answer(pledge(line));
  r = post("/api/intake/files", R"({"operation": "scan"})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["references"], 1) << r.body.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM person_profile WHERE value LIKE 'Document mentions: %'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM promises WHERE source = 'corpus'"), 2);
  r = post("/api/intake/files", ordered_json{{"operation", "remove_root"}, {"path", folder_.string()}}.dump());
  ASSERT_EQ(r.status, 200) << r.body.dump();
  // Checked before the next scan: the facts drawn from the folder go with the remove_root request
  // itself.
  EXPECT_EQ(count("SELECT COUNT(*) FROM person_profile WHERE value LIKE 'Document mentions: %'"), 0);
  r = post("/api/intake/files", R"({"operation": "scan"})");
  EXPECT_EQ(r.status, 200) << r.body.dump();

  // Corpus reading switched off: the empty report.
  {
    auto c = con();
    c.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('corpus', 0, 0, 0)");
    c.commit();
  }
  // With reading switched off the scan answers 200 with zeros, whereas opening a single file under
  // that refusal gives 403.
  r = post("/api/intake/files", R"({"operation": "scan"})");
  ASSERT_EQ(r.status, 200);
  for (const char* k : {"processed", "failed", "retired", "owner_promises", "references", "other_facts", "visited"})
    EXPECT_EQ(r.body[k], 0) << k;
}

// ---- belief corrections ----

TEST_F(KnowledgeRoutes, BeliefsTakeTheSeedQuestionsAsLabelsAndFinaliseThePromptInTheSameTransaction) {
  // Atomic because the test thread sets it and the hook reads it while the server handles a
  // request.
  std::atomic<bool> refuse{false};
  ws::ServerParams p;
  // The hook counts its runs in the database through the connection it is handed. A run that is
  // rolled back leaves no trace in the count, which makes it a witness for the transaction: the
  // first run stores 1, a second committed one would make it 2.
  p.finalise_prompt = [&refuse](kavio::store::Db& con, const ordered_json&, const kavio::util::Clock&) {
    if (refuse) throw std::runtime_error("compile failed");
    con.exec("INSERT INTO sys_kv(key, value) VALUES ('test.finalised', '1') "
             "ON CONFLICT(key) DO UPDATE SET value = CAST(value AS INTEGER) + 1");
  };
  // Started by hand because the hook has to be in place before the first request.
  start(ordered_json::object(), std::move(p));
  auto r = post("/api/mind/correct", R"({"key": "routine.wake_time", "value": "06:30"})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  ASSERT_EQ(r.body["beliefs"].size(), 1u);
  // The label is the seed question that belongs to the key, not the key itself, and a correction
  // by the owner counts as confirmed at once.
  EXPECT_EQ(r.body["beliefs"][0], (ordered_json{{"key", "routine.wake_time"},
                                                {"label", "What time do you usually wake up?"},
                                                {"value", "06:30"},
                                                {"confirmed", true}}));
  {
    auto c = con();
    EXPECT_EQ(kavio::store::kv_get(c, "test.finalised"), "1");
  }
  r = get("/api/mind");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["beliefs"][0]["label"], "What time do you usually wake up?");

  // A failing compile takes the belief's change back with it.
  refuse = true;
  r = post("/api/mind/correct", R"({"key": "routine.wake_time", "value": "09:00"})");
  // The exception in the hook becomes a 500. Both the old value and the count of 1 must still be
  // there afterwards, so neither write of the failed request was kept.
  EXPECT_EQ(r.status, 500);
  auto c = con();
  EXPECT_EQ(c.scalar_text("SELECT value FROM person_profile WHERE key = 'routine.wake_time'"), "06:30");
  EXPECT_EQ(kavio::store::kv_get(c, "test.finalised"), "1");
}

// ---- same-person and tidy suggestions ----

TEST_F(KnowledgeRoutes, IdentitySuggestionsShowOnTheContactAndTheOwnersVerdictIsFinal) {
  std::int64_t link = 0;
  {
    auto c = con();
    // Two direct chats from different sources share nothing but the name Maria, and that is enough
    // for one proposed link.
    for (const auto& [source, sender, record] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {"whatsapp", "4915100001@s.whatsapp.net", "r1"}, {"mail", "maria@home.example", "r2"}})
      c.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, ts, conversation_kind) "
             "VALUES (?, ?, ?, ?, 'Maria', '2025-01-01T10:00:00Z', 'direct')",
             {source, record, sender, sender});
    c.commit();
    ASSERT_EQ(graph::identity::propose_links(c, clock_), 1);
    link = *c.scalar_int("SELECT id FROM identity_links");
  }
  // The node has the same source and sender_raw as the mail message. Those two values tie the
  // contact to its side of the link; its label plays no part in it.
  const auto contact = node("contact", "contact:mail:maria",
                            ordered_json{{"source", "mail"}, {"tier0", {{"sender_raw", "maria@home.example"}}}}, "a sender at home.example");
  auto view = get("/api/graph/node?id=" + std::to_string(contact));
  ASSERT_EQ(view.status, 200);
  ASSERT_EQ(view.body["identity_suggestions"].size(), 1u);
  EXPECT_EQ(view.body["identity_suggestions"][0]["id"], link);
  // Seen from the mail contact, "other" is the WhatsApp side of the link.
  EXPECT_EQ(view.body["identity_suggestions"][0]["other"]["handle"], "4915100001@s.whatsapp.net");
  EXPECT_EQ(view.body["identity_suggestions"][0]["shared_name"], "Maria");

  // true, 1.5, a missing id and an array are all answered as a wrong id, while text that does not
  // parse has its own message. A proper number without a link gives 404.
  const std::vector<std::tuple<std::string, int, std::string>> refusals = {
      {"{", 400, "expected JSON {id}"},
      {R"({"id": true})", 400, "id must be a number"},
      {R"({"id": 1.5})", 400, "id must be a number"},
      {R"({})", 400, "id must be a number"},
      {R"([1])", 400, "id must be a number"},
      {R"({"id": 999})", 404, "nothing is waiting under that number"},
  };
  for (const auto& [body, status, message] : refusals) {
    const auto r = post("/api/mind/identity/reject", body);
    EXPECT_EQ(r.status, status) << body;
    EXPECT_EQ(r.body, (ordered_json{{"error", message}})) << body;
  }
  EXPECT_EQ(*con().scalar_int("SELECT user_confirmed FROM identity_links"), 0);   // nothing written on refusal

  auto r = post("/api/mind/identity/confirm", "{\"id\": " + std::to_string(link) + "}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (ordered_json{{"ok", true}}));
  // The column holds the verdict: 0 while undecided, 1 once confirmed and -1 once rejected.
  EXPECT_EQ(*con().scalar_int("SELECT user_confirmed FROM identity_links"), 1);
  // A confirmed link can still be turned into a rejection; no run changes it back.
  r = post("/api/mind/identity/reject", "{\"id\": " + std::to_string(link) + "}");
  EXPECT_EQ(r.body, (ordered_json{{"ok", true}}));
  {
    auto c = con();
    // The two messages that led to the proposal are still there, yet a new run proposes nothing
    // and leaves the -1 alone.
    EXPECT_EQ(graph::identity::propose_links(c, clock_), 0);
    EXPECT_EQ(*c.scalar_int("SELECT user_confirmed FROM identity_links"), -1);
  }
  view = get("/api/graph/node?id=" + std::to_string(contact));
  EXPECT_EQ(view.body["identity_suggestions"], ordered_json::array());
}

TEST_F(KnowledgeRoutes, TidyProposalsListWithLocalLabelsAndAreDecidedOnce) {
  std::string alias;
  {
    auto c = con();
    alias = kavio::privacy::add_entity(c, "Sam Reed", "person", "friend");
  }
  // Both nodes carry the same alias, so they are two people with one name, the case the tidy run
  // is to notice.
  const auto sam1 = node("person", "person:sam1", ordered_json::object(), alias);
  const auto sam2 = node("person", "person:sam2", ordered_json::object(), alias);
  {
    auto c = con();
    std::ostringstream err;
    ASSERT_EQ(graph::tidy_night::run(c, ordered_json::object(), clock_, {}, err)["same_name_proposed"], 1);
  }
  auto r = get("/api/graph/tidy");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["proposals"].size(), 1u);
  const auto& p = r.body["proposals"][0];
  EXPECT_EQ(p["kind"], "merge");
  EXPECT_EQ(p["reason"], "same_name_person");
  // The node made first is the one to keep and the later one is to be dropped. The label shows the
  // real name, though the nodes store the alias.
  EXPECT_EQ(p["keep"], (ordered_json{{"id", sam1}, {"type", "person"}, {"label", "Sam Reed"}}));
  EXPECT_EQ(p["drop"]["id"], sam2);
  // Copied out because p refers into r's body, which is replaced when r gets the next reply.
  const std::int64_t id = p["id"].get<std::int64_t>();
  // The list takes no parameters, and a query is answered with 404 instead of being ignored.
  EXPECT_EQ(get("/api/graph/tidy?x=1").status, 404);

  const std::vector<std::tuple<std::string, int, std::string>> refusals = {
      {"nope", 400, "expected JSON {id, decision}"},
      {"[]", 400, "expected JSON {id, decision}"},
      {R"({"id": "1", "decision": "accept"})", 400, "id must be a number"},
      {"{\"id\": " + std::to_string(id) + ", \"decision\": \"maybe\"}", 400, "decision must be accept or reject"},
      {R"({"id": 999, "decision": "accept"})", 404, "nothing is waiting under that number"},
  };
  for (const auto& [body, status, message] : refusals) {
    const auto refused = post("/api/graph/tidy/decide", body);
    EXPECT_EQ(refused.status, status) << body;
    EXPECT_EQ(refused.body, (ordered_json{{"error", message}})) << body;
  }
  r = post("/api/graph/tidy/decide", "{\"id\": " + std::to_string(id) + ", \"decision\": \"accept\"}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (ordered_json{{"ok", true}, {"status", "accepted"}}));
  EXPECT_NE(con().scalar_text("SELECT decided_at FROM graph_tidy_proposals"), std::nullopt);
  // An accepted proposal is no longer waiting, so a second decision gets 404, even the opposite
  // one. The merge can't be decided twice.
  r = post("/api/graph/tidy/decide", "{\"id\": " + std::to_string(id) + ", \"decision\": \"reject\"}");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(get("/api/graph/tidy").body["proposals"], ordered_json::array());
}

// ---- taught preferences ----

TEST_F(KnowledgeRoutes, PreferencesAddCorrectForgetAndRefuseExactly) {
  auto r = post("/api/preferences", R"({"operation":"add","text":"No calls before 9"})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["ok"], true);
  EXPECT_EQ(r.body["context_limit"], 8);
  ASSERT_EQ(r.body["preferences"].size(), 1u);
  const auto& first = r.body["preferences"][0];
  EXPECT_EQ(first["value"], "No calls before 9");
  EXPECT_EQ(first["confirmed"], true);
  EXPECT_EQ(first["in_context"], true);
  EXPECT_TRUE(first["node_id"].is_number_integer());
  // A copy, for r is assigned again below and first would then refer to a body that is gone.
  const auto id = first["id"].get<std::int64_t>();
  // Adding a text that is already saved returns the existing entry with its id and does not make a
  // second one.
  EXPECT_EQ(post("/api/preferences", R"({"operation":"add","text":"No calls before 9"})").body["preferences"][0]["id"], id);

  // Gives -1 if the query has no value, so a failed count can't be mistaken for an empty table.
  auto count = [&] {
    auto c = con();
    return c.scalar_int("SELECT COUNT(*) FROM memory_items").value_or(-1);
  };
  const auto before = count();
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The set of fields is checked first: an id with "add" or a missing one with "forget" is refused
  // before any value is looked at. Ids must be positive whole numbers. A text must be one
  // statement, so questions, bare punctuation, line breaks and 501 characters are refused.
  const std::vector<Case> cases = {
      {"not json", 400, "Expected a JSON preference operation."},
      {"[1]", 400, "Expected a preference operation."},
      {R"({"operation":"add","text":"x","id":1})", 400, "Choose add, correct or forget with the required fields."},
      {R"({"operation":"rename","text":"x"})", 400, "Choose add, correct or forget with the required fields."},
      {R"({"operation":"forget"})", 400, "Choose add, correct or forget with the required fields."},
      {R"({"operation":"forget","id":true})", 400, "Choose a saved preference."},
      {R"({"operation":"forget","id":0})", 400, "Choose a saved preference."},
      {R"({"operation":"forget","id":1.5})", 400, "Choose a saved preference."},
      {R"({"operation":"forget","id":"1"})", 400, "Choose a saved preference."},
      {R"({"operation":"forget","id":99999})", 404, "This preference is no longer available. Refresh the list."},
      {R"({"operation":"correct","id":99999,"text":"Fine"})", 404,
       "This preference is no longer available. Refresh the list."},
      {R"({"operation":"add","text":"Call me after lunch?"})", 400, "Give one clear preference of up to 500 characters."},
      {R"({"operation":"add","text":"..."})", 400, "Give one clear preference of up to 500 characters."},
      {R"({"operation":"add","text":"two\nlines"})", 400, "Give one clear preference of up to 500 characters."},
      {R"({"operation":"add","text":7})", 400, "Give one clear preference of up to 500 characters."},
      {R"({"operation":"add","text":")" + std::string(501, 'a') + R"("})", 400,
       "Give one clear preference of up to 500 characters."},
      {R"({"operation":"correct","id":)" + std::to_string(id) + R"(,"text":"?"})", 400,
       "Give one clear preference of up to 500 characters."},
  };
  for (const auto& c : cases) {
    const auto reply = post("/api/preferences", c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body["error"], c.error) << c.body;
  }
  // None of the refusals above may have written a row.
  EXPECT_EQ(count(), before);

  // Another origin, even the same machine by another name, port or scheme, is refused.
  for (const std::string& origin :
       {"http://localhost:" + std::to_string(port_), "http://127.0.0.1:" + std::to_string(port_ + 1),
        "https://127.0.0.1:" + std::to_string(port_)}) {
    // Sent by hand because get() has no way to add an Origin header.
    Client c(port_);
    c.send(request("GET", "/api/preferences",
                   {"Host: 127.0.0.1:" + std::to_string(port_), "Origin: " + origin,
                    std::string("Cookie: kavio_session=") + KNOWLEDGE_TOKEN}));
    const auto reply = decode(c.read_response());
    EXPECT_EQ(reply.status, 403) << origin;
    // The frame's own loopback guard answers a foreign port or scheme first.
    if (origin.rfind("http://localhost:", 0) == 0) {
      EXPECT_EQ(reply.body["error"], "Use Preferences from the Kavio window.") << origin;
    }
  }

  r = post("/api/preferences", R"({"operation":"correct","id":)" + std::to_string(id) + R"(,"text":"No calls before 10"})");
  ASSERT_EQ(r.status, 200) << r.body.dump();
  EXPECT_EQ(r.body["preferences"][0]["value"], "No calls before 10");
  // A correction changes the text and keeps the id, so the later "forget" can still use it.
  EXPECT_EQ(r.body["preferences"][0]["id"], id);

  // With the corrected one this makes nine, one more than the context limit of 8. One entry must
  // therefore be outside the context, and it is the last in the list.
  for (int i = 1; i <= 8; ++i) {
    ASSERT_EQ(post("/api/preferences", R"({"operation":"add","text":"Preference )" + std::to_string(i) + R"("})").status,
              200);
  }
  r = get("/api/preferences");
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body["preferences"].size(), 9u);
  std::size_t outside = 0;
  for (const auto& p : r.body["preferences"]) outside += p["in_context"] == false ? 1 : 0;
  EXPECT_EQ(outside, 1u);
  EXPECT_EQ(r.body["preferences"][8]["in_context"], false);

  r = post("/api/preferences", R"({"operation":"forget","id":)" + std::to_string(id) + "}");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["preferences"].size(), 8u);
  for (const auto& p : r.body["preferences"]) EXPECT_NE(p["id"], id);
  // Forgetting the same entry again gives 404, not a second success.
  EXPECT_EQ(post("/api/preferences", R"({"operation":"forget","id":)" + std::to_string(id) + "}").status, 404);
}

TEST_F(KnowledgeRoutes, RelationshipEvidenceAndVerdictsAnswerByTheirRules) {
  const auto me = owner();
  const auto anna = node("person", "person:test:anna", ordered_json::object(), "Anna");
  const auto bo = node("person", "person:test:bo", ordered_json::object(), "Bo");
  std::int64_t knows = 0, member = 0, between = 0;
  {
    auto c = con();
    c.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, ts, body, "
           "conversation_kind) VALUES ('whatsapp', 'r1', 'x@s.whatsapp.net', 'x@s.whatsapp.net', 'Anna', "
           "'2026-01-01T10:00:00Z', 'See you Sunday', 'direct')");
    // Read straight after the insert, since the next insert replaces it. The same holds for pid
    // below.
    const auto m = c.last_insert_rowid();
    // The evidence forms a chain: the edge names the profile, the profile names the message, and
    // the route follows it to show the message's text.
    c.exec("INSERT INTO relationship_profiles(source, sender_raw, relationship_kind, summary, confidence, evidence, "
           "user_confirmed, conversation_scope, created_at, updated_at) VALUES ('whatsapp', 'x@s.whatsapp.net', "
           "'friend', 'A friend', 0.825, ?, 0, 'direct', 'x', 'x')",
           {ordered_json::array({"messages:" + std::to_string(m)}).dump()});
    const auto pid = c.last_insert_rowid();
    c.commit();
    graph::Fields f;
    f.evidence = {"relationship_profiles:" + std::to_string(pid)};
    knows = graph::add_edge(c, clock_, me, anna, "knows", ordered_json{{"relationship", "friend"}}, f);
    // This edge and the next have the same evidence as the first. They are refused below for what
    // they are: one is not of the type "knows", and the other joins two people without the owner.
    member = graph::add_edge(c, clock_, me, bo, "member_of", ordered_json::object(), f);
    between = graph::add_edge(c, clock_, bo, anna, "knows", ordered_json::object(), f);
  }
  const std::string e = std::to_string(knows);
  auto r = get("/api/mind/relationship-evidence?edge_id=" + e);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body["evidence"]["total"], 1);
  EXPECT_EQ(r.body["evidence"]["messages"][0]["body"], "See you Sunday");
  // The count decides the wording: one record is written in the singular, while zero roles take
  // the plural in the next sentence.
  EXPECT_EQ(r.body["transformation"][1], "Kavio\u2019s local relationship classifier reviewed 1 message record.");
  // The stored 0.825 is shown as 82, not 83.
  EXPECT_EQ(r.body["transformation"][2], "It inferred 0 specific roles at 82% confidence.");
  for (const std::string bad : {"12a", "", "-1"}) {
    r = get("/api/mind/relationship-evidence?edge_id=" + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, (ordered_json{{"error", "edge_id required"}})) << bad;
  }
  for (const auto id : {member, between}) {
    r = get("/api/mind/relationship-evidence?edge_id=" + std::to_string(id));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, (ordered_json{{"error", "unknown relationship"}}));
  }

  // In these two routes an unknown relationship is a 400, while the evidence route above answers
  // 404 for the same edge. Naming a purpose twice makes the list invalid; the repeat is not
  // quietly dropped.
  const std::vector<std::tuple<std::string, std::string, std::string>> refusals = {
      {"/api/mind/relationship/decide", "{", "expected JSON"},
      {"/api/mind/relationship/decide", "[1]", "expected JSON"},
      {"/api/mind/relationship/decide", R"({"edge_id": true, "decision": "confirm"})", "edge_id required"},
      {"/api/mind/relationship/decide", R"({"edge_id": "1", "decision": "confirm"})", "edge_id required"},
      {"/api/mind/relationship/decide", "{\"edge_id\": " + e + ", \"decision\": 5}", "decision required"},
      {"/api/mind/relationship/decide", "{\"edge_id\": " + e + ", \"decision\": \"correct\", \"relationship_kind\": \"x\"}",
       "invalid relationship kind"},
      {"/api/mind/relationship/role", "{\"edge_id\": " + e + "}", "action required"},
      {"/api/mind/relationship/role",
       "{\"edge_id\": " + e + R"(, "action": "add", "label": "colleague", "purposes": ["work_coordination", "work_coordination"]})",
       "invalid relationship purpose"},
      {"/api/mind/relationship/role", "{\"edge_id\": " + std::to_string(member) + ", \"action\": \"add\"}",
       "unknown relationship"},
  };
  for (const auto& [target, body, message] : refusals) {
    r = post(target, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.body, (ordered_json{{"error", message}})) << body;
  }
  // The refused requests must leave the profile undecided.
  EXPECT_EQ(*con().scalar_int("SELECT user_confirmed FROM relationship_profiles"), 0);

  r = post("/api/mind/relationship/decide", "{\"edge_id\": " + e + R"(, "decision": "correct", "relationship_kind": "service"})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (ordered_json{{"ok", true}, {"decision", "correct"}, {"edge_id", knows}}));
  // Correcting the kind also creates an active role in the owner's name, with a label derived from
  // the kind: "service" becomes "service contact".
  EXPECT_EQ(*con().scalar_text("SELECT label FROM relationship_roles WHERE origin = 'owner' AND status = 'active'"),
            "service contact");

  // There is one role at this point, made by the correction above, so the query needs no
  // condition.
  const auto role = *con().scalar_int("SELECT id FROM relationship_roles");
  r = post("/api/mind/relationship/role", "{\"edge_id\": " + e + ", \"action\": \"remove\", \"role_id\": " +
                                              std::to_string(role) + "}");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, (ordered_json{{"ok", true}, {"action", "remove"}, {"edge_id", knows}, {"role_id", role},
                                  {"active_roles", 0}}));
  // With its last active role removed, the relationship itself ends: the edge is kept but marked
  // superseded.
  EXPECT_EQ(*con().scalar_text("SELECT status FROM graph_edges WHERE id = ?", {knows}), "superseded");
}

}  // namespace
