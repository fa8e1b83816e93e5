/*
 * Runs ClientSession against peers that live on their own threads at the far end of two pipes. A
 * peer is either the real server loop fed by spec_with, whose tool count and page size set how
 * many pages a listing takes, or a script that answers each request line with prepared text.
 * Failures are compared as reason codes, through failure_code or a local catch. In each test what
 * the peer's body refers to is declared before the Peer, and the Peer before its session, because
 * destruction runs backwards and the join in ~Peer must come while those objects still exist.
 */
#include "mcp/client.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "mcp/jsonrpc.hpp"
#include "mcp/server.hpp"
#include "util/strict_json.hpp"

namespace kavio::mcp {
namespace {

using namespace std::chrono_literals;

// A peer on the far side of two pipes, run on its own thread. It gets its
// reading and writing ends; the client gets the others.
class Peer {
 public:
  // The body runs on a thread that holds this, so a Peer must stay where it was built. The thread
  // closes its own writing end when the body returns, which lets a waiting client see the end of
  // the stream instead of sitting out its deadline.
  explicit Peer(std::function<void(int in, int out)> body) {
    EXPECT_EQ(::pipe(to_peer_), 0);
    EXPECT_EQ(::pipe(from_peer_), 0);
    thread_ = std::thread([this, body = std::move(body)] {
      body(to_peer_[0], from_peer_[1]);
      ::close(from_peer_[1]);
    });
  }
  // The order matters: closing the client's writing end gives the body end of file, which is what
  // ends its read loop, so a join before it could wait forever. The two reading ends are closed
  // after the join, so the thread never reads from a closed descriptor and a late answer still
  // meets an open pipe.
  ~Peer() {
    ::close(to_peer_[1]);
    thread_.join();
    ::close(to_peer_[0]);
    ::close(from_peer_[0]);
  }
  // The deadline is fixed here, so the budget covers the whole session and not each request. The
  // session borrows the descriptors and must end before the Peer does.
  ClientSession session(std::chrono::milliseconds budget = 30'000ms) {
    return ClientSession(from_peer_[0], to_peer_[1], ClientSession::Clock::now() + budget);
  }

 private:
  // As pipe() fills them, index 0 reads and index 1 writes.
  int to_peer_[2];
  int from_peer_[2];
  std::thread thread_;
};

ServerSpec spec_with(std::size_t tools, std::size_t page_size) {
  ServerSpec spec{"s", "1", {}, page_size};
  for (std::size_t i = 0; i < tools; ++i) {
    ServerTool t;
    t.name = "t" + std::to_string(i);
    t.title = "T";
    // The mere presence of the key refuse, whatever its value, makes the tool refuse; other
    // arguments come back under echo.
    t.call = [](const Json& args) -> Json {
      if (args.contains("refuse")) throw ToolRefusal("No");
      return Json{{"echo", args}};
    };
    spec.tools.push_back(std::move(t));
  }
  return spec;
}

// Only ConnectionFailure is turned into text; another exception escapes and fails the test.
template <class F>
std::string failure_code(F&& f) {
  try {
    f();
  } catch (const ConnectionFailure& e) {
    return e.code();
  }
  return "no failure";
}

TEST(McpClient, DiscoversAndCallsAgainstTheServerLoop) {
  // Five tools at two a page take three pages, so t4 is found only if the pages are joined.
  auto spec = spec_with(5, 2);
  Peer peer([&](int in, int out) { serve(spec, in, out); });
  auto s = peer.session();
  s.initialize();
  Json inv = inventory(s);
  ASSERT_EQ(inv["tools"].size(), 5u);
  EXPECT_EQ(inv["tools"]["t4"]["name"], "t4");
  EXPECT_EQ(inv["resources"], Json::array());
  EXPECT_FALSE(inv.contains("prompts"));
  EXPECT_TRUE(inv["capabilities"].contains("tools"));
  auto r = s.call_tool("t1", Json{{"a", 1}});
  EXPECT_EQ(result_value(r).dump(), R"({"echo":{"a":1}})");
  // A tool's own refusal arrives as a result marked as an error, which result_value turns into
  // tool_failed. An unknown tool already fails inside call_tool.
  EXPECT_EQ(failure_code([&] { result_value(s.call_tool("t1", Json{{"refuse", true}})); }), "tool_failed");
  EXPECT_EQ(failure_code([&] { s.call_tool("missing", Json::object()); }), "connection_failed");
}

TEST(McpClient, MoreThan32PagesFailDiscovery) {
  auto at_limit = spec_with(32, 1);
  {
    Peer peer([&](int in, int out) { serve(at_limit, in, out); });
    auto s = peer.session();
    s.initialize();
    EXPECT_EQ(inventory(s)["tools"].size(), 32u);
  }
  auto over = spec_with(33, 1);
  Peer peer([&](int in, int out) { serve(over, in, out); });
  auto s = peer.session();
  s.initialize();
  EXPECT_EQ(failure_code([&] { inventory(s); }), "discovery_limit");
}

// Answers every request with what script gives for its method, after sending
// the extra lines script puts first.
Peer scripted(std::function<std::vector<std::string>(const jsonrpc::Message&)> script, std::vector<std::string>* seen) {
  // Peer can be neither copied nor moved; returning it works because the object is built directly
  // in the caller's variable, which also keeps the thread's this valid.
  return Peer([script = std::move(script), seen](int in, int out) {
    LineReader r(in);
    std::string line;
    while (r.next(line) == LineReader::Status::Line) {
      // Recorded before parsing, so notifications and the client's refusals are kept too. The
      // vector has no lock: read it only after the Peer is destroyed.
      if (seen) seen->push_back(line);
      auto m = jsonrpc::parse_line(line);
      if (m.kind != jsonrpc::Kind::Request) continue;
      for (const auto& l : script(m)) write_line(out, l);
    }
  });
}

std::string init_result(const Json& id) {
  return jsonrpc::result(id, Json{{"protocolVersion", "2025-06-18"}, {"capabilities", Json{{"tools", Json::object()}}}});
}

// The listings of one session are bounded as a whole while the pages arrive:
// items past 10,000 and bytes past the inventory cap stop discovery at the
// page that crosses them, not after every page has been held.
TEST(McpClient, DiscoveryStopsAtTheTotalBoundWhileThePagesArrive) {
  // Ten pages of 1,000 stay far below the 32-page limit, so the item count alone decides here and
  // in the case of one tool more.
  auto at_limit = spec_with(MAX_LIST_ITEMS, 1000);
  {
    Peer peer([&](int in, int out) { serve(at_limit, in, out); });
    auto s = peer.session();
    s.initialize();
    EXPECT_EQ(inventory(s)["tools"].size(), MAX_LIST_ITEMS);
  }
  auto over = spec_with(MAX_LIST_ITEMS + 1, 1000);
  {
    Peer peer([&](int in, int out) { serve(over, in, out); });
    auto s = peer.session();
    s.initialize();
    EXPECT_EQ(failure_code([&] { inventory(s); }), "discovery_limit");
  }
  // Pages of just over 1 MiB with a fresh cursor each: the eighth crosses
  // 8 MiB and no ninth is asked for.
  std::atomic<int> pages{0};
  // Eight descriptions of 1,048,576 bytes make exactly MAX_RESULT_BYTES, so the names and
  // punctuation around them carry the eighth page over; seven pages stay below.
  const std::string filler(1 << 20, 'x');
  auto big_pages = scripted(
      [&](const jsonrpc::Message& m) -> std::vector<std::string> {
        if (m.method == "initialize") return {init_result(m.id)};
        const int n = ++pages;
        Json tool = {{"name", "t" + std::to_string(n)}, {"description", filler}};
        return {jsonrpc::result(m.id, Json{{"tools", Json::array({tool})}, {"nextCursor", std::to_string(n)}})};
      },
      nullptr);
  auto s = big_pages.session();
  s.initialize();
  EXPECT_EQ(failure_code([&] { inventory(s); }), "discovery_limit");
  EXPECT_EQ(pages.load(), 8);
}

// A long page is measured before it is built, by what it holds: 9 MiB of
// blanks around three tools pass; 12,000 small tools or one tool of 9 MiB in
// a single page fail at once.
TEST(McpClient, ALongPageIsMeasuredByItsItemsAndTheirSizeNotItsBlanks) {
  const std::string blanks(9 << 20, ' ');
  struct Case {
    const char* name;
    std::function<std::string(const Json& id)> page;
    const char* outcome;  // the tool count, or the failure
  };
  // Joined by hand, since dumping a Json value would drop the blanks under test.
  auto line = [](const Json& id, const std::string& tools) {
    return R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":{"tools":[)" + tools + "]}}";
  };
  const std::vector<Case> cases = {
      {"blanks", [&](const Json& id) { return line(id, blanks + R"({"name":"a"},{"name":"b"},)" + blanks + R"({"name":"c"})"); },
       "3"},
      {"items",
       [&](const Json& id) {
         std::string tools;
         // 12,000 items pass MAX_LIST_ITEMS. The descriptions bring the line over
         // LISTING_MEASURE_BYTES but leave it well under MAX_RESULT_BYTES, so size is not what
         // refuses it.
         for (int i = 0; i < 12000; ++i) tools += (i ? "," : "") + std::string(R"({"name":"t)") + std::to_string(i) + R"(","description":"0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"})";
         return line(id, tools);
       },
       "discovery_limit"},
      {"bytes", [&](const Json& id) { return line(id, R"({"name":"big","description":")" + std::string(9 << 20, 'x') + R"("})"); },
       "discovery_limit"},
  };
  for (const auto& c : cases) {
    auto peer = scripted(
        [&](const jsonrpc::Message& m) -> std::vector<std::string> {
          if (m.method == "initialize") return {init_result(m.id)};
          return {c.page(m.id)};
        },
        nullptr);
    auto s = peer.session();
    s.initialize();
    std::string outcome;
    try {
      outcome = std::to_string(inventory(s)["tools"].size());
    } catch (const ConnectionFailure& e) {
      outcome = e.code();
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
  }
}

TEST(McpClient, RefusesServerRequestsAndSkipsNotificationsAndStrayAnswers) {
  std::vector<std::string> seen;
  {
    // Three lines come ahead of the real answer to initialize: a request to refuse, a
    // notification, and a result for id 999, which the client never used.
    auto peer = scripted(
        [](const jsonrpc::Message& m) -> std::vector<std::string> {
          if (m.method == "initialize")
            return {jsonrpc::request("s1", "sampling/createMessage", Json::object()),
                    jsonrpc::notification("notifications/message", Json{{"level", "info"}}),
                    jsonrpc::result(999, Json::object()), init_result(m.id)};
          return {jsonrpc::result(m.id, Json{{"tools", Json::array()}})};
        },
        &seen);
    auto s = peer.session();
    s.initialize();
    EXPECT_EQ(inventory(s)["tools"], Json::object());
  }
  // The block above has joined the peer's thread, so seen is complete. Its first entry is the
  // initialize request.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[1], R"({"jsonrpc":"2.0","id":"s1","error":{"code":-32601,"message":"Method not found"}})");
  EXPECT_EQ(seen[2], R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
}

TEST(McpClient, FailuresAreReasonCodesOnly) {
  struct Case {
    const char* name;
    std::function<std::vector<std::string>(const jsonrpc::Message&)> script;
    const char* code;
  };
  const Case cases[] = {
      {"error answer", [](const jsonrpc::Message& m) { return std::vector<std::string>{jsonrpc::error(m.id, -1, "server secret")}; },
       "connection_failed"},
      {"garbage", [](const jsonrpc::Message&) { return std::vector<std::string>{"server secret"}; }, "connection_failed"},
      {"no capabilities", [](const jsonrpc::Message& m) { return std::vector<std::string>{jsonrpc::result(m.id, Json::object())}; },
       "connection_failed"},
      {"silence", [](const jsonrpc::Message&) { return std::vector<std::string>{}; }, "connection_failed"},
  };
  for (const auto& c : cases) {
    auto peer = scripted(c.script, nullptr);
    // The silent peer fails only once the deadline passes, so the budget is short.
    auto s = peer.session(200ms);
    std::string what;
    try {
      s.initialize();
    } catch (const ConnectionFailure& e) {
      what = e.what();
    }
    EXPECT_EQ(what, c.code) << c.name;
  }
}

TEST(McpClient, ResultValueForms) {
  auto text = [](std::vector<std::string> parts) {
    ToolCallResult r;
    for (auto& p : parts) r.content.push_back(Json{{"type", "text"}, {"text", p}});
    return r;
  };
  EXPECT_EQ(result_value(text({"[1,", "2]"})).dump(), "[1,2]");
  EXPECT_EQ(result_value(text({"plain words"})).dump(), R"({"text":"plain words"})");
  EXPECT_EQ(result_value(text({})).dump(), R"({"text":""})");
  ToolCallResult structured = text({"ignored"});
  structured.structured = Json{{"a", 1}};
  EXPECT_EQ(result_value(structured).dump(), R"({"a":1})");
  EXPECT_EQ(failure_code([&] { result_value(text({std::string(MAX_RESULT_BYTES + 1, 'x')})); }), "result_limit");
  ToolCallResult big;
  // The string alone is exactly at the limit; the eight bytes of {"v":""} around it take the value
  // over.
  big.structured = Json{{"v", std::string(MAX_RESULT_BYTES, 'x')}};
  EXPECT_EQ(failure_code([&] { result_value(big); }), "result_limit");
}

TEST(McpClient, BackOffDoublesFromThirtySecondsUpToFifteenMinutes) {
  // The sixth failure would give 15 * 64 = 960 and is cut to 900; from there the exponent stays at
  // 6, so 50 failures cannot overflow.
  const std::pair<int, int> cases[] = {{1, 30}, {2, 60}, {3, 120}, {4, 240}, {5, 480}, {6, 900}, {7, 900}, {50, 900}};
  for (auto [n, seconds] : cases) EXPECT_EQ(retry_delay_seconds(n), seconds) << n;
}

}  // namespace
}  // namespace kavio::mcp
