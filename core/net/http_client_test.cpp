#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/peers/https_file_server.hpp"

namespace kavio::net {
namespace {

using json = nlohmann::ordered_json;
using testing::peers::HttpsFileServer;

HttpRequest get(const HttpsFileServer& s, const std::string& path) {
  HttpRequest r;
  r.method = "GET";
  r.url = s.url(path);
  r.timeout_seconds = 30;
  r.ca_file = s.ca_file().string();
  return r;
}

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
  r.basic_auth = BasicAuth{"me", "pa:ss"};
  auto reply = http_request(r);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "A");
  ASSERT_EQ(s.requests().size(), 1u);
  EXPECT_EQ(s.requests()[0].header("authorization"), "Basic bWU6cGE6c3M=");

  // A redirect to another host (localhost is another name) leaves it off.
  s.script("/hop", {{"status", 302}, {"headers", {{"Location", "https://localhost:" + std::to_string(s.port()) + "/a.txt"}}}});
  auto hop = get(s, "/hop");
  hop.basic_auth = BasicAuth{"me", "x"};
  hop.follow_redirects = true;
  EXPECT_EQ(http_request(hop).body, "A");
  const auto seen = s.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_NE(seen[1].header("authorization"), "");
  EXPECT_EQ(seen[2].header("authorization"), "");
}

TEST(HttpClientTest, RedirectsCredentialsCapsAndTrust) {
  HttpsFileServer s;
  s.put("feed.ics", std::string(1000, 'x'));
  const std::string port = std::to_string(s.port());
  for (int i = 0; i < 7; ++i)
    s.script("/r" + std::to_string(i), {{"status", 302}, {"headers", {{"Location", "/r" + std::to_string(i + 1)}}}});
  s.script("/r7", {{"status", 302}, {"headers", {{"Location", "/feed.ics"}}}});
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

  auto r = get(s, "/hop");
  r.follow_redirects = true;
  auto followed = http_request(r);
  EXPECT_EQ(followed.header("Mcp-Session-Id"), "abc 123");
  EXPECT_EQ(followed.header("X-Hop"), "");
  EXPECT_EQ(followed.header("Location"), "");
}

TEST(HttpClientTest, StreamSeesTheReplysHeadBeforeItsBody) {
  HttpsFileServer s;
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
          EXPECT_TRUE(chunks.empty()) << c.path;
          EXPECT_TRUE(head.body.empty()) << c.path;
          heads += std::to_string(head.status) + " " + head.header("content-type");
          return c.go_on;
        },
        [&](std::string_view chunk) {
          chunks.append(chunk);
          return true;
        });
    EXPECT_EQ(heads + "|" + chunks, c.seen) << c.path << " " << c.go_on;
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.path;
    EXPECT_EQ(reply.header("Content-Type"), c.type) << c.path;
  }

  // A failure in on_head stops the transfer and reaches the caller as it was thrown.
  bool chunked = false;
  EXPECT_THROW(http_request_stream(
                   get(s, "/events"), [](const HttpResponse&) -> bool { throw std::logic_error("head"); },
                   [&](std::string_view) { return chunked = true; }),
               std::logic_error);
  EXPECT_FALSE(chunked);

  // Without on_head, stopping at the first chunk still returns the reply.
  int calls = 0;
  auto stopped = http_request_stream(get(s, "/events"), [&](std::string_view) {
    ++calls;
    return false;
  });
  EXPECT_EQ(stopped.status, 200);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace kavio::net
