/*
 * Sends real requests from the client to peers that the tests start themselves, then compares what
 * the caller gets with what the peer recorded. Many tests are tables: a loop builds a fresh
 * request for each row and compares its error class with the expected one, where "" stands for no
 * HttpError. HTTPS rows go to HttpsFileServer; plain http goes to PlainPeer, which counts hits, or
 * to SilentPeer, which works on raw sockets and can hold its answer back. The in-process peers run
 * on threads of their own, so state they share with a test body is atomic or under a mutex.
 */
#include "net/http_client.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/loopback.hpp"
#include "net/reply_caps.hpp"
#include "testing/peers/https_file_server.hpp"
#include "testing/peers/peer_process.hpp"

namespace kavio::net {
namespace {

using json = nlohmann::ordered_json;
using testing::peers::HttpsFileServer;

// The server's own trust file replaces the system's, so its certificate verifies; a row that
// clears ca_file again ends in TlsError. Redirects and credentials stay off by default, so a test
// switches on what it needs.
HttpRequest get(const HttpsFileServer& s, const std::string& path) {
  HttpRequest r;
  r.method = "GET";
  r.url = s.url(path);
  r.timeout_seconds = 30;
  r.ca_file = s.ca_file().string();
  return r;
}

// Reduces an outcome to one string that a table can compare: the class of a thrown HttpError, or
// "" when a reply came back, whatever its status. HttpTimeout is caught through its base and gives
// "Timeout"; an exception of another type passes through and fails the test.
std::string class_of(const HttpRequest& r) {
  try {
    http_request(r);
  } catch (const HttpError& e) {
    return e.error_class();
  }
  return "";
}

TEST(HttpClientTest, BasicAuthGoesInAHeaderToTheFirstHostOnly) {
  HttpsFileServer s;
  s.put("a.txt", "A");
  auto r = get(s, "/a.txt");
  // Basic credentials are split at the first colon, so a password may hold one itself; a user name
  // may not.
  r.basic_auth = BasicAuth{"me", "pa:ss"};
  auto reply = http_request(r);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "A");
  // ASSERT rather than EXPECT, because the next line indexes the list. The count of one also shows
  // that the credentials went out on the first request, without a bare attempt before it.
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].header("authorization"), "Basic bWU6cGE6c3M=");

  // A redirect to another host (localhost is another name) leaves it off.
  s.script("/hop", {{"status", 302}, {"headers", {{"Location", "https://localhost:" + std::to_string(s.port()) + "/a.txt"}}}});
  auto hop = get(s, "/hop");
  hop.basic_auth = BasicAuth{"me", "x"};
  hop.follow_redirects = true;
  EXPECT_EQ(http_request(hop).body, "A");
  // By now the server has recorded three requests: the direct read above, then /hop with
  // credentials, then /a.txt under the other host name. Indices 1 and 2 are therefore the two ends
  // of the redirect.
  const auto seen = s.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[1].header("authorization"), "");
  EXPECT_EQ(seen[2].header("authorization"), "");
}

TEST(HttpClientTest, RedirectsCredentialsCapsAndTrust) {
  HttpsFileServer s;
  s.put("feed.ics", std::string(1000, 'x'));
  const std::string port = std::to_string(s.port());
  // Chains /r0 to /r7, with the file at the end, so starting at /rN costs 8 - N redirects: /r3
  // takes five, exactly the default max_redirects, and /r2 takes six. The Location values are bare
  // paths, which the client has to resolve against the URL of the current hop.
  for (int i = 0; i < 7; ++i)
    s.script("/r" + std::to_string(i), {{"status", 302}, {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}});
  s.script("/r7", {{"status", 302}, {"headers", {{"Location", "/feed.ics"}}}});
  // Names under .invalid never resolve, so a client that tried this hop would report ResolveError;
  // the RedirectRefused expected below shows that the redirect rule decides first.
  s.script("/to-http", {{"status", 301}, {"headers", {{"Location", "http://example.invalid/x"}}}});
  s.script("/to-ftp", {{"status", 301}, {"headers", {{"Location", "ftp://127.0.0.1/x"}}}});

  auto five = get(s, "/r3");   // r3..r7 then the file: five hops
  five.follow_redirects = true;
  auto ok = http_request(five);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.size(), 1000u);
  EXPECT_EQ(s.requests().back().path, "/feed.ics");

  struct Case {
    const char* name;
    std::function<void(HttpRequest&)> setup;
    std::string error_class;
  } cases[] = {
      {"six hops", [](HttpRequest& r) { r.url = r.url.substr(0, r.url.rfind('/')) + "/r2"; r.follow_redirects = true; }, "TooManyRedirects"},
      {"https to outside http", [](HttpRequest& r) { r.url = r.url.substr(0, r.url.rfind('/')) + "/to-http"; r.follow_redirects = true; }, "RedirectRefused"},
      {"another scheme", [](HttpRequest& r) { r.url = r.url.substr(0, r.url.rfind('/')) + "/to-ftp"; r.follow_redirects = true; }, "RedirectRefused"},
      {"credentials in the URL", [&](HttpRequest& r) { r.url = "https://u:p@127.0.0.1:" + port + "/feed.ics"; }, "BadUrl"},
      {"body over the cap", [](HttpRequest& r) { r.max_body_bytes = 999; }, "BodyTooLarge"},
      {"body at the cap", [](HttpRequest& r) { r.max_body_bytes = 1000; }, ""},
      {"system trust only", [](HttpRequest& r) { r.ca_file = ""; }, "TlsError"},
      {"refused", [](HttpRequest& r) { r.url = "https://127.0.0.1:1/x"; }, "ConnectError"},
  };
  // The file is 1000 bytes long, so the caps of 999 and 1000 lie on either side of the limit: a
  // body equal to the cap passes, one byte more fails. The refused row relies on nothing listening
  // on port 1.
  for (const auto& c : cases) {
    auto r = get(s, "/feed.ics");
    c.setup(r);
    EXPECT_EQ(class_of(r), c.error_class) << c.name;
  }
  // Unfollowed, a redirect is an ordinary reply.
  EXPECT_EQ(http_request(get(s, "/to-http")).status, 301);
}

TEST(HttpClientTest, ReplyHeadersAreTheFinalReplysOnly) {
  HttpsFileServer s;
  s.script("/session", {{"status", 200}, {"body", "{}"}, {"headers", {{"Mcp-Session-Id", "abc 123"}}}});
  s.script("/hop", {{"status", 302}, {"headers", {{"Location", "/session"}, {"X-Hop", "1"}}}});
  auto direct = http_request(get(s, "/session"));
  EXPECT_EQ(direct.header("mcp-session-id"), "abc 123");
  EXPECT_EQ(direct.header("MCP-SESSION-ID"), "abc 123");
  EXPECT_EQ(direct.header("X-Absent"), "");

  auto unfollowed = http_request(get(s, "/hop"));
  EXPECT_EQ(unfollowed.header("location"), "/session");
  EXPECT_EQ(unfollowed.header("x-hop"), "1");

  // The unfollowed read above proved that /hop does send X-Hop and Location. Their absence here
  // therefore means that the client dropped the first reply's fields when it went on to the next.
  auto r = get(s, "/hop");
  r.follow_redirects = true;
  auto followed = http_request(r);
  EXPECT_EQ(followed.header("Mcp-Session-Id"), "abc 123");
  EXPECT_EQ(followed.header("X-Hop"), "");
  EXPECT_EQ(followed.header("Location"), "");
}

TEST(HttpClientTest, StreamSeesTheReplysHeadBeforeItsBody) {
  HttpsFileServer s;
  // Asks for the body in small delayed pieces, so it can reach on_chunk over several calls. The
  // table compares the joined text, so it does not matter how the pieces are grouped on arrival.
  s.script("/events", {{"status", 200}, {"body", "abcdef"}, {"headers", {{"Content-Type", "text/event-stream"}}},
                       {"chunk_bytes", 2}, {"chunk_delay_ms", 20}});
  s.script("/empty", {{"status", 204}, {"headers", {{"Content-Type", "text/plain"}}}});
  s.script("/missing", {{"status", 404}, {"body", "not here"}, {"headers", {{"Content-Type", "text/plain"}}}});
  const struct {
    const char* path;
    bool go_on;          // what on_head answers
    const char* seen;    // heads, then "|", then the streamed chunks
    int status;
    const char* body;    // of the returned reply
    const char* type;    // its Content-Type
  } cases[] = {
      {"/events", true, "200 text/event-stream|abcdef", 200, "", "text/event-stream"},
      {"/events", false, "200 text/event-stream|", 200, "", "text/event-stream"},
      {"/empty", true, "204 text/plain|", 204, "", "text/plain"},
      // Only a success reply is streamed; another's body is collected.
      {"/missing", true, "|", 404, "not here", "text/plain"},
  };
  for (const auto& c : cases) {
    std::string heads, chunks;
    auto reply = http_request_stream(
        get(s, c.path),
        [&](const HttpResponse& head) {
          // The order can be checked only from inside the callback: at this moment no chunk may
          // have come, and the head must not carry any body.
          EXPECT_TRUE(chunks.empty()) << c.path;
          EXPECT_TRUE(head.body.empty()) << c.path;
          heads += std::to_string(head.status) + " " + head.header("content-type");
          return c.go_on;
        },
        [&](std::string_view chunk) {
          chunks.append(chunk);
          return true;
        });
    // Joining the two strings checks several things at once. A second call of on_head would repeat
    // the head text, and a lone "|", as for /missing, means that no head was shown and no byte was
    // streamed.
    EXPECT_EQ(heads + "|" + chunks, c.seen) << c.path << " " << c.go_on;
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    EXPECT_EQ(reply.header("Content-Type"), c.type) << c.path;
  }

  // A failure in on_head stops the transfer and reaches the caller as it was thrown.
  bool chunked = false;
  // on_head runs beneath libcurl, C code that an exception must not unwind through, yet the caller
  // has to see the original std::logic_error and not an HttpError. The assignment in on_chunk is
  // also its return value: a chunk would set the flag and ask for more.
  EXPECT_THROW(http_request_stream(
                   get(s, "/events"), [](const HttpResponse&) -> bool { throw std::logic_error("head"); },
                   [&](std::string_view) { return chunked = true; }),
               std::logic_error);
  EXPECT_FALSE(chunked);

  // Without on_head, stopping at the first chunk still returns the reply.
  int calls = 0;
  // Returning false is a normal way to stop, so a reply comes back and nothing is thrown. With the
  // body sent in pieces, a client that ignored the answer would call again and push calls past 1.
  auto stopped = http_request_stream(get(s, "/events"), [&](std::string_view) {
    ++calls;
    return false;
  });
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kavio::net

namespace kavio::net {
namespace {

// A plain-http peer in this process that records what reached it.
class PlainPeer {
 public:
  // Binding comes first, so the port is known before the thread starts. The wait keeps a stop()
  // from arriving before the listen loop has begun. Routes are added after the constructor
  // returns, so a test must register them before its first request.
  PlainPeer() {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { svr_.listen_after_bind(); });
    EXPECT_TRUE(testing::peers::wait_until([&] { return svr_.is_running(); }));
  }
  // stop() makes listen_after_bind() return, without which join() would wait forever. The join is
  // needed too: destroying a std::thread that is still joinable ends the process.
  ~PlainPeer() {
    svr_.stop();
    thread_.join();
  }
  httplib::Server& server() { return svr_; }
  int port() const { return port_; }
  // The port is this peer's whatever host is given, so two URLs can differ in the host name alone
  // and a test can see that the name decides.
  std::string url(const std::string& host, const std::string& path) const {
    return "http://" + host + ":" + std::to_string(port_) + path;
  }
  int hits() const { return hits_.load(); }
  void hit() { ++hits_; }

 private:
  httplib::Server svr_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<int> hits_{0};
};

TEST(LoopbackRuleTest, OnlyTheThreeNamesReadByTheRequestsOwnParser) {
  const struct {
    const char* url;
    bool loopback;
  } cases[] = {
      {"http://127.0.0.1:11434", true},
      {"https://127.0.0.1/", true},
      {"http://[::1]:5/x", true},
      {"HTTP://LocalHost:5", true},
      {"http://127.x.test:5/", false},
      {"http://127.0.0.2:5/", false},
      {"http://127.0.0.1.example.test/", false},
      {"http://mcp.test:5#@127.0.0.1", false},
      {"http://u:p@127.0.0.1:5/", false},
      {"http://u@localhost/", false},
      {"ftp://127.0.0.1/", false},
      {"127.0.0.1:5", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopback::is_loopback_url(c.url), c.loopback) << c.url;

  EXPECT_TRUE(loopback::is_loopback_address("127.255.0.1"));
  EXPECT_TRUE(loopback::is_loopback_address("::1"));
  EXPECT_FALSE(loopback::is_loopback_address("128.0.0.1"));
  EXPECT_FALSE(loopback::is_loopback_address("::ffff:192.0.2.1"));
  EXPECT_FALSE(loopback::is_loopback_address("localhost"));
}

TEST(LoopbackRuleTest, EveryAddressOfTheNameMustBeLoopbackAndIsPinned) {
  // pin_url has outcomes that must be kept apart: nullopt means the URL fails the rule, a list
  // holds the entries to connect by, and an empty list means allowed with nothing to pin. IPv6
  // addresses are bracketed inside an entry. One outside address voids the whole name, since a
  // connection might otherwise pick it.
  const struct {
    std::vector<std::string> addresses;
    std::optional<std::vector<std::string>> pins;
  } cases[] = {
      {{"127.0.0.1"}, std::vector<std::string>{"localhost:8080:127.0.0.1"}},
      {{"127.0.0.1", "::1"}, std::vector<std::string>{"localhost:8080:127.0.0.1,[::1]"}},
      {{"192.0.2.1"}, std::nullopt},
      {{"127.0.0.1", "192.0.2.1"}, std::nullopt},
      {{"::ffff:192.0.2.1"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The hook outlives this statement and refers to the current row through c, so it is replaced
    // on each pass and again after the loop.
    loopback::set_resolver_for_testing([&](const std::string& host) {
      EXPECT_EQ(host, "localhost");
      return c.addresses;
    });
    EXPECT_EQ(loopback::pin_url("http://localhost:8080/"), c.pins) << c.addresses.front();
  }
  // A lookup that finds no address is a failure and throws, unlike nullopt, which reports a name
  // that may not be used.
  loopback::set_resolver_for_testing([](const std::string&) { return std::vector<std::string>{}; });
  EXPECT_THROW(loopback::pin_url("http://localhost:8080/"), HttpError);
  // Clears the hook; otherwise later tests that use localhost would get the empty answer set
  // above.
  loopback::set_resolver_for_testing({});
  // A literal is itself: nothing to pin, nothing to look up.
  EXPECT_EQ(loopback::pin_url("http://127.0.0.1:1/"), std::vector<std::string>{});
  // Turned down by its name alone: the result is nullopt, where a failed lookup would have thrown.
  EXPECT_EQ(loopback::pin_url("http://127.x.test:1/"), std::nullopt);
}

TEST(LoopbackRuleTest, CredentialsCrossPlainHttpOnlyToLoopback) {
  PlainPeer peer;
  peer.server().Get("/x", [&](const httplib::Request&, httplib::Response& res) {
    peer.hit();
    res.set_content("ok", "text/plain");
  });
  // The class tells how far a request got. Without a credential the look-alike name goes on to the
  // lookup and fails there; with one, the refusal comes first and hides the ResolveError.
  const struct {
    const char* name;
    std::string url;
    bool basic, bearer, api_key;
    std::string error_class;
  } cases[] = {
      {"no credential to a look-alike name", peer.url("127.x.test", "/x"), false, false, false, "ResolveError"},
      {"basic auth to a look-alike name", peer.url("127.x.test", "/x"), true, false, false, "InsecureCredentials"},
      {"a bearer header to a look-alike name", peer.url("127.x.test", "/x"), false, true, false, "InsecureCredentials"},
      {"an API key to another host", peer.url("example.invalid", "/x"), false, false, true, "InsecureCredentials"},
      {"basic auth to loopback", peer.url("127.0.0.1", "/x"), true, false, false, ""},
      {"a bearer header to localhost", peer.url("localhost", "/x"), false, true, false, ""},
  };
  for (const auto& c : cases) {
    HttpRequest r;
    r.method = "GET";
    r.url = c.url;
    r.timeout_seconds = 20;
    if (c.basic) r.basic_auth = BasicAuth{"me", "secret"};
    if (c.bearer) r.headers.emplace_back("Authorization", "Bearer tok");
    if (c.api_key) r.headers.emplace_back("x-api-key", "key");
    // The counter runs on across rows, so the difference is this row's share: 1 when a reply came,
    // 0 when the request was refused. Zero also shows that nothing reached the peer before the
    // error was raised.
    const int before = peer.hits();
    EXPECT_EQ(class_of(r), c.error_class) << c.name;
    EXPECT_EQ(peer.hits() - before, c.error_class.empty() ? 1 : 0) << c.name;
  }
}

TEST(LoopbackRuleTest, PlainHttpRedirectsOnlyBetweenLoopbackNames) {
  HttpsFileServer s;
  PlainPeer peer;
  peer.server().Get("/x", [&](const httplib::Request& req, httplib::Response& res) {
    peer.hit();
    // Answers with what it saw, so the reply's body tells the test whether the Authorization
    // header crossed the redirect.
    res.set_content(req.get_header_value("Authorization").empty() ? "bare" : "auth", "text/plain");
  });
  s.script("/to-lookalike", {{"status", 302}, {"headers", {{"Location", peer.url("127.x.test", "/x")}}}});
  s.script("/to-localhost", {{"status", 302}, {"headers", {{"Location", peer.url("localhost", "/x")}}}});
  auto r = get(s, "/to-lookalike");
  r.follow_redirects = true;
  EXPECT_EQ(class_of(r), "RedirectRefused");
  r = get(s, "/to-localhost");
  r.follow_redirects = true;
  r.headers.emplace_back("Authorization", "Bearer tok");
  // Followed, and the credential stays with the first host.
  EXPECT_EQ(http_request(r).body, "bare");
  // One hit for two requests: the look-alike hop was refused before it reached the peer.
  EXPECT_EQ(peer.hits(), 1);
}

std::string gzip_of(const std::string& text) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own, as
  // Content-Encoding: gzip requires. The bound taken after this call covers the whole result, so a
  // single deflate with Z_FINISH must reach Z_STREAM_END.
  EXPECT_EQ(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, text.size()), '\0');
  // zlib may declare next_in without const, but deflate only reads the input.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

TEST(ReplyCapsTest, EachOutsideReadFailsOneDecodedByteOverItsCap) {
  const struct {
    const char* name;
    std::size_t cap;
  } caps[] = {
      {"ntfy publish reply", NTFY_PUBLISH_REPLY_MAX_BYTES}, {"feedback poll", FEEDBACK_POLL_MAX_BYTES},
      {"managed status", MANAGED_STATUS_MAX_BYTES},          {"cloud model reply", CLOUD_MODEL_REPLY_MAX_BYTES},
      {"Vesk reply", VESK_REPLY_MAX_BYTES},                  {"doctor probe", DOCTOR_PROBE_MAX_BYTES},
      {"ICS feed", ICS_FEED_MAX_BYTES},                      {"CalDAV reply", CALDAV_REPLY_MAX_BYTES},
  };
  PlainPeer peer;
  std::mutex mu;
  std::string plain, packed;
  peer.server().Get("/reply", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(plain, "application/json");
  });
  // Sent compressed: the cap counts what the body decodes to.
  peer.server().Get("/packed", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_header("Content-Encoding", "gzip");
    res.set_content(packed, "application/json");
  });
  for (const auto& c : caps) {
    // Tries the cap itself and one byte more, each plain and packed. A long run of one character
    // shrinks to a tiny fraction, so for a large cap the packed reply is far below it on the wire,
    // and BodyTooLarge can come only from counting decoded bytes.
    for (std::size_t size : {c.cap, c.cap + 1}) {
      {
        // The lock must be released before the request goes out: the handler takes the same mutex
        // on the server's thread and would otherwise block until the time-out.
        std::lock_guard lock(mu);
        plain.assign(size, '\n');
        packed = gzip_of(plain);
      }
      for (const char* path : {"/reply", "/packed"}) {
        HttpRequest r;
        r.method = "GET";
        r.url = peer.url("127.0.0.1", path);
        r.timeout_seconds = 60;
        r.max_body_bytes = c.cap;
        const bool over = size > c.cap;
        // Assigned only when http_request returns, so it stays empty after a throw; at the cap,
        // its size proves that the whole decoded body arrived.
        std::string body;
        std::string klass;
        try {
          body = http_request(r).body;
        } catch (const HttpError& e) {
          klass = e.error_class();
        }
        EXPECT_EQ(klass, over ? "BodyTooLarge" : "") << c.name << " " << path << " " << size;
        EXPECT_EQ(body.size(), over ? 0u : size) << c.name << " " << path;
      }
    }
  }
}

}  // namespace
}  // namespace kavio::net

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "net/cancel.hpp"

namespace kavio::net {
namespace {

// A loopback peer that takes one request and answers nothing until told, so
// the test can see when the client closes the connection (its read ends).
class SilentPeer {
 public:
  // The delay is a decimal number as text, read with std::stol; nullopt means the peer never
  // answers. Listening starts before the thread does, so a client may connect as soon as the
  // constructor returns.
  explicit SilentPeer(std::optional<std::string> reply_after_ms = std::nullopt) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroing the address leaves the port at 0, which lets the kernel choose a free one;
    // getsockname then reads the choice back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reply_after_ms] { serve(reply_after_ms); });
  }
  // The order matters: done_ lets serve() leave its loops at the next poll, and the join comes
  // before the close so that the thread never polls a closed descriptor.
  ~SilentPeer() {
    done_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }
  bool connected() const { return connected_.load(); }
  bool closed_by_client() const { return closed_.load(); }

 private:
  // Serves a single connection. Both loops poll with short limits, 50 ms and then 20 ms, so done_
  // is noticed even if no client ever comes, as happens when a request is cancelled before it
  // connects.
  void serve(std::optional<std::string> reply_after_ms) {
    pollfd p{fd_, POLLIN, 0};
    while (!done_ && ::poll(&p, 1, 50) == 0) {
    }
    if (done_) return;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    // Set on accept, before any byte is read: it means that a connection exists, not that a
    // request has arrived.
    connected_ = true;
    std::string got;
    char buf[4096];
    const auto started = std::chrono::steady_clock::now();
    while (!done_) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 20) > 0) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // Zero is an orderly close and a negative result an error such as a reset; both count as
        // the client having gone.
        if (n <= 0) {
          closed_ = true;
          break;
        }
        got.append(buf, static_cast<std::size_t>(n));
      }
      // Two conditions hold the reply back: the blank line that ends the headers, and the delay,
      // counted from the accept. With "200" it goes out on the first pass more than 200 ms after
      // that. The request's body is not waited for.
      if (reply_after_ms && got.find("\r\n\r\n") != std::string::npos &&
          std::chrono::steady_clock::now() - started > std::chrono::milliseconds(std::stol(*reply_after_ms))) {
        const std::string body = "{\"ok\": true}";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        // Makes sure the reply is sent once. The loop then goes on reading, so the client's close
        // is still recorded.
        reply_after_ms.reset();
      }
    }
    ::close(c);
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> done_{false}, connected_{false}, closed_{false};
  std::thread thread_;
};

// The method stays at its default, POST. The 60 second time-out is well above the 30 seconds the
// stop test allows, so a request that merely timed out cannot pass for a cancelled one.
HttpRequest post_to(const SilentPeer& peer) {
  HttpRequest r;
  r.url = peer.url();
  r.body = "{}";
  r.timeout_seconds = 60;
  return r;
}

// The caller's stop reaches a request waiting on a silent server: it ends in
// a fraction of its time-out, and the server sees its connection closed.
TEST(HttpCancelTest, AStopClosesTheConnectionOfARequestOnItsWay) {
  SilentPeer peer;
  std::atomic<bool> stop{false};
  // Waits for the accept so that the stop meets a request already under way; an earlier stop would
  // exercise the case of the next test instead. The flag is set even if the wait runs out.
  std::thread stopper([&] {
    testing::peers::wait_until([&] { return peer.connected(); }, std::chrono::seconds(30));
    stop = true;
  });
  const auto started = std::chrono::steady_clock::now();
  std::string cls;
  {
    // http_request takes no stop argument: it finds this predicate through the scope around the
    // call. The flag is atomic because another thread sets it.
    CancelScope scope([&] { return stop.load(); });
    try {
      http_request(post_to(peer));
    } catch (const HttpCancelled& e) {
      cls = e.error_class();
    }
  }
  stopper.join();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(cls, "Cancelled");
  EXPECT_LT(took, std::chrono::seconds(30)) << "the request waited for its time-out";
  // The peer notices the close on its own thread, possibly after the client has returned, so the
  // flag is awaited and not read just once.
  EXPECT_TRUE(testing::peers::wait_until([&] { return peer.closed_by_client(); }, std::chrono::seconds(30)));
  EXPECT_FALSE(cancel_watched()) << "the scope ends with its block";
}

TEST(HttpCancelTest, OnlyAStopThatSaysSoEndsARequest) {
  // The answers are fixed before the request starts. Nested scopes add up: the last row shows that
  // an inner scope saying no does not hide an outer one saying stop.
  const struct {
    const char* name;
    bool outer, inner;   // what the two nested scopes say from the start
    bool reaches_peer, cancelled;
  } cases[] = {
      {"neither stops", false, false, true, false},
      {"the inner scope stops", false, true, false, true},
      {"an outer scope stops", true, false, false, true},
  };
  for (const auto& c : cases) {
    SilentPeer peer("200");   // answers 200 ms after the request came in
    bool cancelled = false;
    HttpResponse reply;
    {
      CancelScope outer([&] { return c.outer; });
      CancelScope inner([&] { return c.inner; });
      try {
        reply = http_request(post_to(peer));
      } catch (const HttpCancelled&) {
        cancelled = true;
      }
    }
    EXPECT_EQ(cancelled, c.cancelled) << c.name;
    // No wait is needed here: in the uncancelled row the reply has already come, so the accept
    // lies behind it, and in the other rows no connection is expected at all.
    EXPECT_EQ(peer.connected(), c.reaches_peer) << c.name << ": a stop already said sends nothing";
    if (!c.cancelled) {
      EXPECT_EQ(reply.status, 200) << c.name;
      EXPECT_EQ(reply.body, "{\"ok\": true}") << c.name;
    }
  }
}

}  // namespace
}  // namespace kavio::net
