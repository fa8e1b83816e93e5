/*
 * Drives the HTTPS file server with curl as a real client and checks the raw status line, headers
 * and body. One test walks a table of range, HEAD and error requests against a single file, then
 * replays its ETag and reads the request log. The other replaces the script of one path twice and
 * ends by clearing it, so its steps depend on their order.
 */
#include "testing/peers/https_file_server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/peers/peer_process.hpp"

namespace kavio::testing::peers {
namespace {

using json = nlohmann::ordered_json;

// "-D -" prints the response head to standard output ahead of the body, so callers split r.out at
// the first blank line.
ProgramResult fetch(const HttpsFileServer& s, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "--cacert", s.ca_file().string(),
                                   "-D", "-"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return run_program(argv);
}

TEST(HttpsFileServerTest, RangesEtagAndHead) {
  HttpsFileServer server;
  server.put("models/blob.bin", "0123456789");
  const std::string url = server.url("/models/blob.bin");
  struct Case {
    std::vector<std::string> args;
    std::string status_line, body, header;
  } cases[] = {
      {{url}, "HTTP/1.1 200 OK", "0123456789", "Content-Length: 10"},
      {{"-H", "Range: bytes=2-4", url}, "HTTP/1.1 206 Partial Content", "234", "Content-Range: bytes 2-4/10"},
      {{"-H", "Range: bytes=7-", url}, "HTTP/1.1 206 Partial Content", "789", "Content-Range: bytes 7-9/10"},
      {{"-H", "Range: bytes=-2", url}, "HTTP/1.1 206 Partial Content", "89", "Content-Range: bytes 8-9/10"},
      {{"-H", "Range: bytes=10-", url}, "HTTP/1.1 416 Range Not Satisfiable", "", "Content-Range: bytes */10"},
      {{"-I", url}, "HTTP/1.1 200 OK", "", "Content-Length: 10"},
      {{server.url("/missing")}, "HTTP/1.1 404 Not Found", "", ""},
      {{"--path-as-is", server.url("/../../etc/passwd")}, "HTTP/1.1 403 Forbidden", "", ""},
  };
  // The log is checked by position further down, so the table's order matters: entry 1 is the 2-4
  // range and entry 5 the HEAD request.
  for (const auto& c : cases) {
    auto r = fetch(server, c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")), c.status_line) << c.args[0];
    // With -I curl prints the headers as its output too, so there is no body to compare.
    if (c.args[0] != "-I") { EXPECT_EQ(r.out.substr(r.out.find("\r\n\r\n") + 4), c.body) << c.args[0]; }
    // Cases with an empty header match at position 0, so they check no header.
    EXPECT_NE(r.out.find(c.header), std::string::npos) << r.out;
  }
  auto first = fetch(server, {url});
  const auto at = first.out.find("ETag: ");
  ASSERT_NE(at, std::string::npos);
  const std::string etag = first.out.substr(at + 6, first.out.find("\r\n", at) - at - 6);
  auto again = fetch(server, {"-H", "If-None-Match: " + etag, url});
  EXPECT_EQ(again.out.substr(0, again.out.find("\r\n")), "HTTP/1.1 304 Not Modified");

  auto seen = server.requests();
  // Eight table cases plus the two ETag fetches make ten requests.
  ASSERT_EQ(seen.size(), std::size(cases) + 2);
  EXPECT_EQ(seen[1].header("range"), "bytes=2-4");
  EXPECT_EQ(seen[5].method, "HEAD");
}

TEST(HttpsFileServerTest, ScriptedStatusAndSlowBody) {
  HttpsFileServer server;
  server.put("feed.json", "{}");
  server.script("/feed.json", {{"status", 503}, {"body", "busy"}, {"headers", {{"Retry-After", "7"}}}});
  auto r = fetch(server, {server.url("/feed.json")});
  EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")), "HTTP/1.1 503 Service Unavailable");
  EXPECT_NE(r.out.find("Retry-After: 7"), std::string::npos);

  // 64 bytes in pieces of 8 make 8 writes with 500 ms between them, so the last leaves after about
  // 3.5 seconds, well past curl's limit of 1.
  server.script("/feed.json", {{"body", std::string(64, 'x')}, {"chunk_bytes", 8}, {"chunk_delay_ms", 500}});
  auto slow = run_program({"curl", "-sS", "--max-time", "1", "--cacert", server.ca_file().string(),
                           server.url("/feed.json")});
  EXPECT_EQ(slow.exit_code, 28) << slow.err;   // the body outlasts the client's limit

  server.script("/feed.json", json::object());
  auto plain = fetch(server, {server.url("/feed.json")});
  EXPECT_EQ(plain.out.substr(plain.out.find("\r\n\r\n") + 4), "{}");
}

}  // namespace
}  // namespace kavio::testing::peers
