/*
 * Drives the HTTP transport at three depths: the destination check and the event stream parser are
 * called directly, whole sessions go through run against TLS servers on the loopback interface,
 * and one test calls the transport's send itself. Two servers play the peer: a scripted file
 * server for fixed replies, and an in-process server whose streams can stay open or run without
 * end. A session test builds a manifest, puts the token it refers to into an in-memory keychain,
 * trusts the test CA, runs an operation, and then compares both the result and the requests the
 * server recorded. The recordings are made on server threads, so tests wait for a late request
 * before counting.
 */
#include "mcp/http_transport.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "mcp/session.hpp"
#include "testing/peers/https_file_server.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/peers/test_ca.hpp"
#include "util/testing.hpp"

namespace kavio::mcp {
namespace {

namespace kc = platform::keychain;
using testing::peers::HttpsFileServer;
using testing::peers::wait_until;

// The service and account must equal those under the manifest's secret_refs for the value to
// become the bearer token. Tests without a token still need a runner and pass an entry that no
// manifest names.
kc::KeychainRunner keychain_with(const std::string& service, const std::string& account, const std::string& value) {
  auto store = std::make_shared<kc::MemoryKeychain>();
  store->store(service, account, value);
  return kc::security_compat_runner(store);
}

// Turns a thrown failure into a string so that table rows can compare codes. Only
// ConnectionFailure is caught here; an exception that does not match it leaves the helper and
// fails the test.
std::string transport_code_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ConnectionFailure& e) {
    return e.code();
  }
  return "no failure";
}

// The default host has no port although the test server listens on another port than 443: the
// transport passes its own URL as server_url to the destination check, and that admits the port
// for the bare host.
Json http_manifest(const HttpsFileServer& s, const std::string& path, Json hosts = {"127.0.0.1"}) {
  return Json{{"transport", "http"}, {"url", s.url(path)}, {"upstream_hosts", hosts}, {"timeout_seconds", 20}};
}

// dump() without an indent writes a single line and escapes line feeds inside strings, so one data
// line always carries the whole message. The blank line at the end is what makes the parser
// release the event.
std::string event(const Json& message) { return "event: message\ndata: " + message.dump() + "\n\n"; }

// Scheme, host and port are all compared: a port that only a server's reply
// named is not the listed host's.
TEST(McpHttpTransport, DestinationCheckComparesSchemeHostAndPort) {
  // One entry for each form an owner may write: a bare host, a host with a port, a bracketed IPv6
  // address with a port, and mixed case, which must match after lowering.
  const std::vector<std::string> hosts = {"mcp.example.com", "auth.example.com:8443", "[::1]:9000", "Other.Example"};
  // Port 7443 differs from 443, so the cases can tell the rule for the server's own port from the
  // rule for the standard port.
  const std::string server = "https://mcp.example.com:7443/mcp";
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://mcp.example.com/x", true},
      {"https://mcp.example.com:443/x", true},
      {"https://MCP.example.com:7443/.well-known/oauth-protected-resource", true},   // the server's own port
      {"https://mcp.example.com:7444/.well-known/oauth-protected-resource", false},
      {"https://mcp.example.com:80/x", false},
      {"http://mcp.example.com/x", false},
      {"http://mcp.example.com:443/x", false},
      {"https://auth.example.com:8443/token", true},
      {"https://auth.example.com/token", false},
      {"https://auth.example.com:8444/token", false},
      {"https://[::1]:9000/x", true},
      {"https://[::1]:9001/x", false},
      {"https://other.example/x", true},
      {"https://other.example:7443/x", false},   // the server's port belongs to the server's host only
      {"https://user@mcp.example.com:7444/x", false},
      {"https://mcp.example.com:99999/x", false},
      {"https://mcp.example.com:/x", false},
      {"https://elsewhere.example/x", false},
      {"mcp.example.com/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    bool allowed = true;
    try {
      check_destination(c.url, hosts, server);
    } catch (const AuthorityError& e) {
      EXPECT_STREQ(e.code(), "unreviewed_destination");
      allowed = false;
    }
    EXPECT_EQ(allowed, c.allowed);
  }
  // Without the server's address a bare host admits only the standard port.
  EXPECT_THROW(check_destination("https://mcp.example.com:7443/mcp", hosts), AuthorityError);
  // The same URL in both roles is how HttpTransport calls the check before its POST and its
  // DELETE.
  EXPECT_NO_THROW(check_destination("https://mcp.example.com:7443/mcp", hosts, "https://mcp.example.com:7443/mcp"));
}

// A data field without a value still makes an event, so the parser tracks has_data_ apart from the
// text: "data" alone gives one empty payload, while "event: ping" gives none. For "data" followed
// by "data: x", the first line leaves an empty payload and the second appends a line feed and x.
// In the CRLF case "two" has no blank line after it and is released by finish().
TEST(McpHttpTransport, EventStreamPayloads) {
  const struct {
    const char* body;
    std::vector<std::string> messages;
  } cases[] = {
      {"data: {\"a\":1}\n\n", {"{\"a\":1}"}},
      {"event: message\r\nid: 7\r\ndata: one\r\n\r\n: comment\n\ndata:two\n", {"one", "two"}},
      {"data: a\ndata: b\n\n", {"a\nb"}},
      {"event: ping\n\n", {}},
      // A data field without a value, first and after another data line.
      {"data\n\n", {""}},
      {"data\ndata: x\n\n", {"\nx"}},
      {"data: x\ndata\n\n", {"x\n"}},
  };
  for (const auto& c : cases) EXPECT_EQ(event_stream_messages(c.body), c.messages) << c.body;
}

// The chunks are views, so the body they point into must outlive the call. The parser has no limit
// here, which is why a refusal by feed or finish counts as a test failure.
std::vector<std::string> fed(const std::vector<std::string_view>& chunks) {
  EventStreamParser parser;
  for (auto c : chunks) EXPECT_TRUE(parser.feed(c));
  EXPECT_TRUE(parser.finish());
  std::vector<std::string> out;
  for (std::string m; parser.next(m);) out.push_back(std::move(m));
  return out;
}

// In "data: 2b\r\r" the first CR ends the line and the second is a blank line, which closes the
// event as "two\n2b". The following ping event has no data and adds nothing; the last event adds
// an empty payload.
TEST(McpHttpTransport, EventStreamReadInPieces) {
  // CRLF, CR and LF line ends, a comment, a field-only data line, an event without data.
  const std::string body =
      "event: message\r\nid: 7\r\ndata: one\r\n\r\n: comment\n\ndata:two\ndata: 2b\r\revent: ping\n\ndata\n\n";
  const std::vector<std::string> want = {"one", "two\n2b", ""};
  ASSERT_EQ(event_stream_messages(body), want);
  const std::string_view all(body);
  // The cut runs from 0 to the full size inclusive, so an empty first or last chunk is covered
  // too. A cut between CR and LF goes through after_cr_, which has to swallow the LF at the start
  // of the next chunk.
  for (std::size_t cut = 0; cut <= all.size(); ++cut)
    EXPECT_EQ(fed({all.substr(0, cut), all.substr(cut)}), want) << "cut at " << cut;
  std::vector<std::string_view> bytes;
  // With one byte per chunk every CRLF pair is split, and each field name and value is put
  // together across calls.
  for (std::size_t i = 0; i < all.size(); ++i) bytes.push_back(all.substr(i, 1));
  EXPECT_EQ(fed(bytes), want);

  // Events come out as soon as their blank line is in.
  EventStreamParser parser;
  std::string data;
  ASSERT_TRUE(parser.feed("data: a\n"));
  EXPECT_FALSE(parser.next(data));
  // The blank line arrives as CRLF after a line that ended in LF. It releases "a", while "data: b"
  // stays in the line buffer because neither its line end nor finish() has come.
  ASSERT_TRUE(parser.feed("\r\ndata: b"));
  ASSERT_TRUE(parser.next(data));
  EXPECT_EQ(data, "a");
  EXPECT_FALSE(parser.next(data));
}

// The limit is 5 and a line may hold 6 bytes more, 11 in all. "data: 12345" is exactly 11 and
// passes; one digit more makes 12 and is refused. Joined lines count their line feed: 2 + 1 + 3 =
// 6 is over 5. The split line reaches 8 + 4 = 12 without ever ending, and a comment of 15 bytes is
// refused although it carries no data.
TEST(McpHttpTransport, EventStreamLimit) {
  const struct {
    const char* name;
    std::vector<std::string_view> chunks;
    bool accepted;
  } cases[] = {
      {"data at the limit", {"data: 12345\n\n"}, true},
      {"data over the limit", {"data: 123456\n\n"}, false},
      {"data lines joined over the limit", {"data: 12\n", "data: 345\n\n"}, false},
      {"an unended line over the limit", {"data: 12", "3456"}, false},
      {"a long comment", {": 1234567890123\n"}, false},
      {"nothing is taken after a refusal", {"data: 123456\n", "data: 1\n\n"}, false},
  };
  for (const auto& c : cases) {
    EventStreamParser parser(5);
    bool ok = true;
    // feed stands to the left of && so that it runs even after a refusal; the other way round, the
    // last case would never feed its second chunk.
    for (auto chunk : c.chunks) ok = parser.feed(chunk) && ok;
    ok = parser.finish() && ok;
    EXPECT_EQ(ok, c.accepted) << c.name;
    std::string data;
    // A refusal also clears the queue of finished events, so a refused stream must yield nothing.
    EXPECT_EQ(parser.next(data), c.accepted) << c.name;
  }
}

// Served by tools/list and compared with the inventory entry, which has to come through unchanged.
const Json LOOKUP_TOOL = {{"name", "lookup"}, {"inputSchema", {{"type", "object"}}}};

// An MCP server in this process, so that a test can hold an answer's stream
// open and see every request: each request is answered on an event stream,
// notifications and answers with 202, DELETE with delete_status.
class StreamingMcpServer {
 public:
  // Tests fill this by position, so a new field belongs at the end. In post(), endless_line is
  // looked at before endless, and either one replaces the normal answer together with hold_open
  // and notify_first.
  struct Options {
    std::string session_id;     // "" sends none
    bool hold_open = false;     // keep every answer's stream open until stop()
    bool notify_first = false;  // a notification and a server request before each answer
    int delete_status = 200;
    bool endless = false;       // notifications without end instead of the answer
    bool endless_line = false;  // one data line without end instead of the answer
  };
  // record() also fills this by position. For a request whose body is not JSON, such as the empty
  // one of a DELETE, body is a discarded value and not an object.
  struct Seen {
    std::string method, session_id, authorization;
    Json body;
  };

  explicit StreamingMcpServer(Options options)
      : options_(std::move(options)),
        svr_(testing::peers::TestCa::shared().cert_file().c_str(), testing::peers::TestCa::shared().key_file().c_str()) {
    // A held stream's late end is written to a socket the client has closed.
    std::signal(SIGPIPE, SIG_IGN);
    // A held stream occupies its worker thread until stop(), so the pool needs spare threads for
    // the later requests of the same session. httplib takes ownership of the returned pool.
    svr_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    // One request per connection, so a worker does not sit waiting for a second request on a
    // connection that is already served.
    svr_.set_keep_alive_max_count(1);
    svr_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
    svr_.Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.status = options_.delete_status;
    });
    // Binding comes before the thread starts, so port_ is fixed and url() is usable once the
    // constructor returns; the wait below keeps tests from calling in before the listen loop runs.
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    EXPECT_TRUE(wait_until([&] { return svr_.is_running(); }));
  }
  // The server thread and its handlers use this object's members, so they must have ended before
  // the members are destroyed.
  ~StreamingMcpServer() { stop(); }

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  // Streams the server is holding open now.
  int held() const {
    std::lock_guard lock(mu_);
    return held_;
  }
  // Returns a copy made under the lock, so callers can walk it while server threads go on
  // recording.
  std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Bytes whose write call succeeded, which includes what still sits in socket buffers and was not
  // read by the client.
  std::size_t sent_bytes() const { return sent_.load(); }
  bool got(const std::string& method) const {
    for (const auto& r : requests())
      if (r.method == method) return true;
    return false;
  }
  // Ends the held streams and the server.
  void stop() {
    {
      // The order matters: released_ is set under the lock so that a waiting stream cannot miss
      // it, then the streams are woken, and only then is the server stopped and joined. Joining
      // first would wait for workers that are themselves waiting for released_.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    // After a join the thread is no longer joinable, so a test may call stop() early and the
    // destructor's call then does nothing.
    if (thread_.joinable()) {
      svr_.stop();
      thread_.join();
    }
  }

 private:
  // Runs on worker threads, hence the lock. Parsing with exceptions off keeps an empty body from
  // throwing inside the handler.
  void record(const httplib::Request& req) {
    std::lock_guard lock(mu_);
    seen_.push_back({req.method, req.get_header_value("Mcp-Session-Id"), req.get_header_value("Authorization"),
                     Json::parse(req.body, nullptr, false)});
  }

  // The text of the tools/call answer is itself JSON; the tests expect result_value to return it
  // parsed, as an object with n equal to 1.
  static Json answer(const std::string& method) {
    if (method == "initialize") return {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", Json::object()}}}};
    if (method == "tools/list") return {{"tools", {LOOKUP_TOOL}}};
    if (method == "tools/call") return {{"content", {{{"type", "text"}, {"text", "{\"n\":1}"}}}}};
    return Json::object();
  }

  void post(const httplib::Request& req, httplib::Response& res) {
    // Recorded before any reply is prepared, so a request is visible to the test even when its
    // stream is held or never ends.
    record(req);
    if (!options_.session_id.empty()) res.set_header("Mcp-Session-Id", options_.session_id);
    const Json msg = Json::parse(req.body, nullptr, false);
    // Only a message with both an id and a method is a request. A notification lacks the id, and
    // the client's refusal of srv-1 has an id but no method; both get 202 and no stream.
    if (!msg.is_object() || !msg.contains("id") || !msg.contains("method")) {
      res.status = 202;
      return;
    }
    if (options_.endless_line) {
      // httplib calls the provider again and again with the offset reached so far. Offset 0 gives
      // the "data: " prefix, and later calls give 64 KiB of x with no line end, so the client's
      // parser can never finish the line. Returning false ends the stream, either after stop() or
      // once the client has hung up.
      res.set_chunked_content_provider("text/event-stream", [this](std::size_t offset, httplib::DataSink& sink) {
        {
          std::lock_guard lock(mu_);
          if (released_) return false;
        }
        static const std::string head = "data: ", body(64 * 1024, 'x');
        const std::string& piece = offset == 0 ? head : body;
        if (!sink.write(piece.data(), piece.size())) return false;
        sent_ += piece.size();
        return true;
      });
      return;
    }
    if (options_.endless) {
      const std::string noise =
          event({{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {{"pad", std::string(4000, 'x')}}}});
      // noise is captured by value because the provider runs after post() has returned. Each event
      // is complete and is no answer, so the client can drop it on arrival.
      res.set_chunked_content_provider("text/event-stream", [this, noise](std::size_t, httplib::DataSink& sink) {
        {
          std::lock_guard lock(mu_);
          if (released_) return false;
        }
        if (!sink.write(noise.data(), noise.size())) return false;
        sent_ += noise.size();
        return true;
      });
      return;
    }
    std::string stream;
    if (options_.notify_first)
      stream += event({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", Json::object()}}) +
                event({{"jsonrpc", "2.0"}, {"id", "srv-1"}, {"method", "sampling/createMessage"}, {"params", Json::object()}});
    // The id is echoed from the request, since the client takes only a matching id as its answer.
    // It comes after the notification and the server request because the client stops reading at
    // the answer and would not see anything behind it.
    stream += event({{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", answer(msg["method"].get<std::string>())}});
    res.set_chunked_content_provider("text/event-stream", [this, stream](std::size_t, httplib::DataSink& sink) {
      if (options_.hold_open) {
        // Counted before the client can see the answer.
        std::lock_guard lock(mu_);
        ++held_;
      }
      sink.write(stream.data(), stream.size());
      if (options_.hold_open) {
        std::unique_lock lock(mu_);
        // The wait gives up mu_ while it sleeps, so other requests can still be recorded and
        // held() can be read while streams are open.
        cv_.wait(lock, [&] { return released_; });
        --held_;
      }
      // Without this the provider would be called again and send the same answer a second time.
      sink.done();
      return true;
    });
  }

  Options options_;
  httplib::SSLServer svr_;
  int port_ = 0;
  std::thread thread_;
  // Guards released_, held_ and seen_, which server threads and the test thread share; mutable so
  // that the const readers can lock it. sent_ is atomic and needs no lock.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int held_ = 0;
  std::atomic<std::size_t> sent_{0};
  std::vector<Seen> seen_;
};

// The secret reference names svc and acct, so a test has to pass a keychain holding that pair for
// its token to be sent.
Json streaming_manifest(const StreamingMcpServer& s) {
  Json m = {{"transport", "http"}, {"url", s.url()}, {"upstream_hosts", {"127.0.0.1"}}, {"timeout_seconds", 20}};
  m["secret_refs"] = {{"BEARER_TOKEN", {{"service", "svc"}, {"account", "acct"}}}};
  return m;
}

TEST(McpHttpTransport, AnswerEndsTheReadOfAStreamTheServerHoldsOpen) {
  StreamingMcpServer s({"sess-7", /*hold_open=*/true, /*notify_first=*/true});
  const RunOptions trust = RunOptions::trusting(testing::peers::TestCa::shared().ca_file().string());
  Json inv;
  Json value = run(
      streaming_manifest(s),
      [&](ClientSession& session) {
        inv = inventory(session);
        return result_value(session.call_tool("lookup", Json::object()));
      },
      keychain_with("svc", "acct", "tok-9"), trust);
  // initialize, tools/list and tools/call: all three streams are still open.
  EXPECT_EQ(s.held(), 3);
  EXPECT_EQ(value, (Json{{"n", 1}}));
  EXPECT_EQ(inv["tools"]["lookup"], LOOKUP_TOOL);

  // The server's request that came before each answer was refused, each time.
  ASSERT_TRUE(wait_until([&] { return s.got("DELETE"); }));
  int refusals = 0;
  // The method is compared first: a DELETE has no JSON object as its body, and calling value() on
  // it would throw.
  for (const auto& r : s.requests())
    if (r.method == "POST" && r.body.value("id", Json()) == "srv-1" && r.body.contains("error")) ++refusals;
  EXPECT_EQ(refusals, 3);
  const auto seen = s.requests();
  EXPECT_EQ(seen.back().method, "DELETE");
  EXPECT_EQ(seen.back().session_id, "sess-7");
  EXPECT_EQ(seen.back().authorization, "Bearer tok-9");
}

// Covers when a DELETE is sent and what run reports. An authority refusal thrown by the operation
// keeps its code, while a ConnectionFailure with the code tool_failed is expected to come out as
// connection_failed. No DELETE is due when the server never named a session.
TEST(McpHttpTransport, SessionEndsWithOneDeleteThatChangesNothing) {
  const struct {
    const char* name;
    std::string session_id;
    int delete_status;
    bool server_gone;        // the server stops before the session closes
    const char* thrown;      // by the operation; null: it returns
    bool authority;          // thrown as an AuthorityError
    const char* outcome;     // "ok" or the failure code of run
    bool deleted;
  } cases[] = {
      {"answered", "sess-1", 200, false, nullptr, false, "ok", true},
      {"answered 405", "sess-2", 405, false, nullptr, false, "ok", true},
      {"no session id", "", 200, false, nullptr, false, "ok", false},
      {"server gone", "sess-3", 200, true, nullptr, false, "ok", false},
      {"authority refusal", "sess-4", 405, false, "tool_definition_changed", true, "tool_definition_changed", true},
      {"failure", "sess-5", 500, false, "tool_failed", false, "connection_failed", true},
  };
  const RunOptions trust = RunOptions::trusting(testing::peers::TestCa::shared().ca_file().string());
  for (const auto& c : cases) {
    StreamingMcpServer s({c.session_id});
    Json value;
    const std::string outcome = transport_code_of([&] {
      value = run(
          streaming_manifest(s),
          [&](ClientSession& session) {
            Json v = result_value(session.call_tool("lookup", Json::object()));
            // Stopping after the answer is in means that only the closing DELETE meets a dead
            // server; close() swallows that failure, so the value must still be returned.
            if (c.server_gone) s.stop();
            if (c.thrown && c.authority) throw AuthorityError(c.thrown);
            if (c.thrown) throw ConnectionFailure(c.thrown);
            return v;
          },
          keychain_with("svc", "acct", "tok"), trust);
    });
    EXPECT_EQ(outcome == "no failure" ? "ok" : outcome, c.outcome) << c.name;
    if (!c.thrown) { EXPECT_EQ(value, (Json{{"n", 1}})) << c.name; }
    if (c.deleted) {
      ASSERT_TRUE(wait_until([&] { return s.got("DELETE"); })) << c.name;
      int deletes = 0;
      for (const auto& r : s.requests())
        if (r.method == "DELETE") {
          ++deletes;
          EXPECT_EQ(r.session_id, c.session_id) << c.name;
          EXPECT_EQ(r.authorization, "Bearer tok") << c.name;
        }
      // The wait above returns at the first DELETE; the count then shows that the close was not
      // repeated.
      EXPECT_EQ(deletes, 1) << c.name;
    } else {
      // Closing is part of run, so a DELETE would be in by now.
      EXPECT_FALSE(s.got("DELETE")) << c.name;
    }
  }
}

// The scripted stream holds results for ids 1, 2 and 3, matching initialize, tools/list and
// tools/call in that order. For the call with id 2 the transport drops the result with id 1 and
// stops at its own. The initialized notification has no id, so nothing in its copy of the stream
// is kept.
TEST(McpHttpTransport, SessionOverHttpsKeepsTheSessionIdAndBearer) {
  HttpsFileServer s;
  const Json tool = {{"name", "lookup"}, {"inputSchema", {{"type", "object"}}}};
  // Every POST gets the same stream; the client picks the answer by id.
  const std::string stream =
      event({{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", Json::object()}}) +
      event({{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", Json::object()}}}}}}) +
      event({{"jsonrpc", "2.0"}, {"id", 2}, {"result", {{"tools", {tool}}}}}) +
      event({{"jsonrpc", "2.0"}, {"id", 3}, {"result", {{"content", {{{"type", "text"}, {"text", "not json"}}}}}}});
  s.script("/mcp", {{"status", 200}, {"body", stream},
                    {"headers", {{"Content-Type", "text/event-stream"}, {"Mcp-Session-Id", "sess-42"}}}});
  Json manifest = http_manifest(s, "/mcp");
  manifest["secret_refs"] = {{"BEARER_TOKEN", {{"service", "svc"}, {"account", "acct"}}}};
  Json inv;
  Json value = run(
      manifest,
      [&](ClientSession& session) {
        inv = inventory(session);
        return result_value(session.call_tool("lookup", Json::object()));
      },
      keychain_with("svc", "acct", "tok-1\n"), RunOptions::trusting(s.ca_file().string()));
  EXPECT_EQ(value, (Json{{"text", "not json"}}));
  EXPECT_EQ(inv["tools"]["lookup"], tool);

  // initialize, initialized, tools/list, tools/call, then the DELETE that ends the session.
  ASSERT_TRUE(wait_until([&] { return s.requests().size() >= 5; }));
  const auto seen = s.requests();
  // An exact count after the wait, so a surplus request that is already recorded fails the test as
  // well.
  ASSERT_EQ(seen.size(), 5u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].method, i < 4 ? "POST" : "DELETE") << i;
    EXPECT_EQ(seen[i].header("authorization"), "Bearer tok-1");
    if (i < 4) { EXPECT_EQ(seen[i].header("accept"), "application/json, text/event-stream"); }
    // The first POST goes out before any reply, so it has no session id to send; the later
    // requests, the DELETE included, repeat the one from the reply.
    EXPECT_EQ(seen[i].header("mcp-session-id"), i == 0 ? "" : "sess-42") << i;
  }
}

TEST(McpHttpTransport, PlainJsonAnswerAndRefusals) {
  HttpsFileServer s;
  const Json answer = {{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"capabilities", Json::object()}}}};
  s.script("/json", {{"status", 200}, {"body", answer.dump()}, {"headers", {{"Content-Type", "application/json"}}}});
  // The target would answer properly, so a client that followed the redirect would show up as a
  // success and a second request.
  s.script("/moved", {{"status", 307}, {"headers", {{"Location", "/json"}}}});
  s.script("/denied", {{"status", 401}, {"body", "server text"}});
  const RunOptions trust = RunOptions::trusting(s.ca_file().string());
  auto noop = [](ClientSession& session) { return session.capabilities(); };
  const kc::KeychainRunner none = keychain_with("x", "y", "z");

  EXPECT_EQ(run(http_manifest(s, "/json"), noop, none, trust), Json::object());

  const struct {
    const char* name;
    Json manifest;
    RunOptions options;
    const char* code;
    // Zero means refused before any HTTP request was sent: by the destination check, or by the TLS
    // handshake in the certificate case.
    std::size_t requests;   // how many reached the server
  } cases[] = {
      {"redirect", http_manifest(s, "/moved"), trust, "connection_failed", 1},
      {"error status", http_manifest(s, "/denied"), trust, "connection_failed", 1},
      {"untrusted certificate", http_manifest(s, "/json"), RunOptions{}, "connection_failed", 0},
      {"host outside upstream_hosts", http_manifest(s, "/json", {"mcp.example.com"}), trust, "unreviewed_destination", 0},
      {"no upstream_hosts", Json{{"transport", "http"}, {"url", s.url("/json")}}, trust, "unreviewed_destination", 0},
      {"plain http", [&] {
         Json m = http_manifest(s, "/json");
         m["url"] = "http://127.0.0.1:" + std::to_string(s.port()) + "/json";
         return m;
       }(), trust, "unreviewed_destination", 0},
  };
  for (const auto& c : cases) {
    // The server is shared by all rows and keeps its recordings, so only the difference belongs to
    // this row.
    const auto before = s.requests().size();
    EXPECT_EQ(transport_code_of([&] { run(c.manifest, noop, none, c.options); }), c.code) << c.name;
    EXPECT_EQ(s.requests().size() - before, c.requests) << c.name;
  }
}

TEST(McpHttpTransport, AStreamThatNeverAnswersIsCutAtTheReplyCapWithinItsMemory) {
  const struct {
    const char* name;
    bool endless, endless_line;
    // For the endless line this is 33,554,432 / 1024 / 2 = 16,384 KB, which proves that the line
    // really was buffered. Dropped notifications need not leave any growth, so their minimum is 0.
    long least_kb;   // what the client must have held: a line is kept whole until it ends
  } cases[] = {
      {"notifications without end", true, false, 0},
      {"one data line without end", false, true, static_cast<long>(MAX_LINE_BYTES / 1024 / 2)},
  };
  for (const auto& c : cases) {
    StreamingMcpServer s({"", false, false, 200, c.endless, c.endless_line});
    HttpTransportOptions o;
    o.url = s.url();
    o.upstream_hosts = {"127.0.0.1"};
    // Far past what reading the cap takes on two busy cores, so the cap and
    // not the time-out ends the read.
    o.timeout_seconds = 180;
    o.ca_file = testing::peers::TestCa::shared().ca_file().string();
    HttpTransport t(o);
    kavio::util::testing::PeakMemory peak;
    peak.start();
    // The transport counts received bytes before it feeds a chunk to the parser, so the reply cap
    // ends both cases; the parser's own line limit is 6 bytes higher and is not reached first.
    EXPECT_EQ(transport_code_of([&] { t.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"); }),
              "connection_failed")
        << c.name;
    // 65,536 KB is twice the reply cap. The server runs in the same process, so its buffers count
    // towards the growth too.
    EXPECT_LE(peak.grown_kb(), 64L * 1024) << c.name;
    EXPECT_GE(peak.grown_kb(), c.least_kb) << c.name;
    // The client hung up at the cap, not at its time-out: what the server got
    // out is the cap and what the socket buffers held.
    EXPECT_LE(s.sent_bytes(), MAX_LINE_BYTES + 8u * 1024u * 1024u) << c.name;
    // A connection that failed at once would give the same code; the lower bound shows that the
    // stream was read up to the cap.
    EXPECT_GT(s.sent_bytes(), MAX_LINE_BYTES) << c.name;
    s.stop();
  }
}

}  // namespace
}  // namespace kavio::mcp
