// The window's whole route table, row by row from testdata/window_routes.tsv
// (method, path, match kind): the registry is that table; each
// row, asked as its match kind says, reaches its own handler (a recording one)
// and a real route rather than the dispatcher's own 404; a whole-target row
// asked with any query string misses.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "onboarding/first_scan.hpp"
#include "store/testing/store_testing.hpp"
#include "util/clock.hpp"
#include "webserver/route_registry.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace {

namespace ws = kavio::webserver;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

constexpr const char* ROUTE_TABLE_TOKEN = "route-table-token";

struct TableRow {
  std::string method, path, match;
};

std::vector<TableRow> window_table() {
  std::ifstream in(std::filesystem::path(__FILE__).parent_path() / "testdata" / "window_routes.tsv");
  std::vector<TableRow> rows;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    TableRow r;
    std::getline(fields, r.method, '\t');
    std::getline(fields, r.path, '\t');
    std::getline(fields, r.match, '\t');
    if (!r.method.empty()) rows.push_back(r);
  }
  return rows;
}

// Rows whose rooms have not landed yet: they answer the dispatcher's 404
// until their handlers are wired.
const std::set<std::string>& NOT_YET_BUILT() {
  static const std::set<std::string> rows = {
  };
  return rows;
}

// Rows that start outside work (a bridge, a browser, a model, a sync) even on
// a refused body; their reachability is proven by their own rooms' tests.
const std::set<std::string>& NOT_DISPATCHED_HERE() {
  static const std::set<std::string> rows = {
      "POST /api/refresh",                         // starts the refresh jobs
      "POST /api/voice/warm",                      // loads the voice engines
      "POST /api/setup/whatsapp/session",          // starts the bridge
      "POST /api/setup/whatsapp/pair",             // starts the bridge
      "POST /api/setup/whatsapp-sender/pair",      // starts the sender
      "POST /api/setup/google-calendar/connect",   // the sign-in round trip
      "POST /api/setup/google-calendar/open",      // opens the browser
      "POST /api/setup/open",                      // opens the browser
      "POST /api/setup/sync-calendar",             // reads the calendars
      "POST /api/calendar/refresh",                // reads the calendars
      "POST /api/setup/private-ai/retry",          // installs the local engine
      "POST /api/chat",                            // a model turn
  };
  return rows;
}

std::string match_name(ws::RouteMatch m) {
  switch (m) {
    case ws::RouteMatch::Target: return "target";
    case ws::RouteMatch::Path: return "path";
    case ws::RouteMatch::Prefix: return "prefix";
    case ws::RouteMatch::ModulesConnections: return "target pattern";
  }
  return "?";
}

// The request a row's match kind says reaches it.
std::string asked_for(const TableRow& r) {
  if (r.match == "path") return r.path + "?x=1";
  if (r.match == "prefix") return r.path + "probe";
  if (r.match == "target pattern") return "/api/modules/all/connections";
  return r.path;
}

class route_table : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  // Serves a scratch profile; `handlers` empty: the build's own.
  void start(ws::HandlerChoice handlers) {
    if (server_) stop();
    namespace scan = kavio::onboarding::first_scan;
    scan::set_probes_for_testing(scan::Probes{[] { return std::nullopt; }, [] { return std::nullopt; }});
    home_ = kavio::store::testing::make_temp_dir("kavio-route-table");
    ws::ServerParams p;
    p.port = 0;
    p.db_path = kavio::store::testing::fresh_db_copy(home_);
    p.cfg_path = (home_ / "config.yaml").string();
    p.token = ROUTE_TABLE_TOKEN;
    p.clock = std::make_shared<kavio::util::FixedClock>(*kavio::util::parse_iso_utc("2026-03-10T12:00:00Z"));
    p.route_handlers = std::move(handlers);
    server_ = ws::make_server(kavio::config::DEFAULTS(), std::move(p));
    port_ = server_->port();
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override { stop(); }
  void stop() {
    server_->shutdown();
    thread_.join();
    server_.reset();
    std::filesystem::remove_all(home_);
    kavio::onboarding::first_scan::set_probes_for_testing(std::nullopt);
  }
  // Whether the answer is the dispatcher's own "no row matched".
  bool unmatched(const std::string& method, const std::string& target) {
    const auto r = ask(method, target);
    return r.status == 404 && ordered_json::parse(r.body, nullptr, false) == ordered_json{{"error", "not found"}};
  }
  ws::testing::Response ask(const std::string& method, const std::string& target) {
    Client c(port_);
    c.set_timeout(60);
    std::vector<std::string> headers = {"Host: 127.0.0.1:" + std::to_string(port_),
                                        std::string("Cookie: kavio_session=") + ROUTE_TABLE_TOKEN};
    // A body no route accepts: a route answers its own refusal.
    const std::string body = method == "POST" ? "x" : "";
    if (method == "POST") {
      headers.push_back("Content-Type: application/json");
      headers.push_back("Content-Length: 1");
    }
    c.send(request(method, target, headers, body));
    return c.read_response();
  }

  std::filesystem::path home_;
  std::unique_ptr<ws::WindowServer> server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(route_table, TheTableHasEveryRowOnce) {
  const auto rows = window_table();
  EXPECT_EQ(rows.size(), 195u);
  std::set<std::string> seen;
  for (const auto& r : rows) {
    EXPECT_TRUE(r.method == "GET" || r.method == "POST") << r.path;
    EXPECT_TRUE(r.match == "target" || r.match == "path" || r.match == "prefix" || r.match == "target pattern")
        << r.path;
    EXPECT_TRUE(seen.insert(r.method + " " + r.path).second) << r.method << " " << r.path;
  }
  for (const auto& name : NOT_YET_BUILT()) EXPECT_TRUE(seen.count(name)) << name;
  for (const auto& name : NOT_DISPATCHED_HERE()) EXPECT_TRUE(seen.count(name)) << name;
}

TEST_F(route_table, TheRegistryIsTheTableRowByRowAndEveryRowNamesItsHandler) {
  const auto rows = window_table();
  const auto registry = ws::ROUTE_TABLE();
  ASSERT_EQ(registry.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& want = rows[i];
    const auto& got = registry[i];
    EXPECT_EQ(std::string(got.method), want.method) << i;
    EXPECT_EQ(std::string(got.path), want.path) << i;
    EXPECT_EQ(match_name(got.match), want.match) << want.path;
  }
  // Each row, the extra ones too, is bound once and names its own handler.
  std::set<std::string> keys;
  for (const auto& r : registry) keys.insert(ws::row_key(r.method, r.path));
  for (const auto& r : ws::WINDOW_EXTRA_ROWS()) EXPECT_TRUE(keys.insert(ws::row_key(r.method, r.path)).second);
  for (const auto& r : registry) EXPECT_NE(r.handler, nullptr) << r.method << " " << r.path << " has no handler";
  for (const auto& r : ws::WINDOW_EXTRA_ROWS()) EXPECT_NE(r.handler, nullptr) << r.method << " " << r.path << " has no handler";
}

TEST_F(route_table, EveryRowReachesItsOwnHandlerAndTargetRowsMissWithAQuery) {
  start([](const ws::RouteRow& row) -> ws::RouteHandler {
    const std::string key = ws::row_key(row.method, row.path);
    return [key](ws::WindowServer&, ws::Exchange& ex) {
      ex.drain_for_keepalive(ws::MAX_JSON_BODY);
      ex.json(ordered_json{{"row", key}});
    };
  });
  for (const auto& r : window_table()) {
    const std::string name = r.method + " " + r.path;
    const auto answer = ask(r.method, asked_for(r));
    ASSERT_EQ(answer.status, 200) << name;
    EXPECT_EQ(ordered_json::parse(answer.body, nullptr, false), (ordered_json{{"row", name}})) << name;
    if (r.match != "target") continue;
    for (const char* query : {"?x=1", "?"}) EXPECT_TRUE(unmatched(r.method, r.path + query)) << name << query;
  }
  // What no row names stays the dispatcher's.
  EXPECT_TRUE(unmatched("GET", "/api/unknown"));
  EXPECT_TRUE(unmatched("POST", "/api/unknown"));
}

TEST_F(route_table, EveryBuiltRowReachesARealRoute) {
  for (const auto& r : window_table()) {
    const std::string name = r.method + " " + r.path;
    if (NOT_DISPATCHED_HERE().count(name)) continue;
    const std::string asked = asked_for(r);
    const bool missed = unmatched(r.method, asked);
    if (NOT_YET_BUILT().count(name)) {
      EXPECT_TRUE(missed) << name << " is answered now: take it off the not-yet-built list";
      continue;
    }
    EXPECT_FALSE(missed) << name << " asked as " << asked;
  }
}

}  // namespace
