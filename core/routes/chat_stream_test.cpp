/*
 * Checks the streamed reply over a real connection, with a route made only for these tests. The
 * route waits for a permit before each word, and the tests hand out permits to control how far it
 * gets. It then sends the closing reply and publishes what it saw in atomics and first_ms_, with
 * done_ set last. A test that reads those results waits for done_ first.
 */
#include "routes/chat_stream.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "util/testing.hpp"
#include "webserver/test_client.hpp"
#include "webserver/window_server.hpp"

namespace ws = kavio::webserver;
using nlohmann::ordered_json;
using ws::testing::Client;
using ws::testing::request;

namespace {

// A test-only chat route: it streams the words of the body's "words" list,
// each after the test lets it go, then the final reply.
class StreamFixture : public ::testing::Test {
 protected:
  // Starts the server with the test route; the route captures this, so the fixture must outlive
  // the server thread.
  void SetUp() override {
    env_.set("HOME", home_.str());
    ws::ServerParams p;
    p.port = 0;
    p.db_path = (home_ / "q.db").string();
    p.webui_dir = home_.str();
    p.extra_post_routes = {{"/test/chat", ws::RouteMatch::Target, [this](ws::WindowServer&, ws::Exchange& ex) {
                              kavio::routes::chat_routes::ChatReplyStream stream(ex, ex.request().started);
                              auto body = ex.read_body();
                              if (!body) return;
                              const auto req = ordered_json::parse(*body);
                              for (const auto& w : req["words"]) {
                                wait_turn();
                                // A chat turn checks for a departed client between pieces.
                                if (stream.disconnected()) break;
                                stream.words(w.get<std::string>());
                                // Counted after the call whether or not the write worked, so the
                                // word that met a closed connection is included.
                                ++written_;
                              }
                              // Taken before the closing reply, so it tells only of a departure
                              // noticed while words were being sent.
                              disconnected_ = stream.disconnected();
                              ordered_json reply = {{"reply", "Grüße"}, {"timings", ordered_json::object()}};
                              stream.reply(reply, req.value("code", 200));
                              first_ms_ = stream.first_words_ms();
                              // Set after first_ms_, which is a plain field: a reader that has
                              // seen done_ may then read it without a race.
                              done_ = true;
                              cv_.notify_all();
                            }}};
    server_ = ws::make_server(ordered_json::object(), std::move(p));
    thread_ = std::thread([this] { server_->serve_forever(); });
  }
  void TearDown() override {
    // A route still blocked in wait_turn could otherwise never finish, and the server could not
    // end cleanly.
    release_all();
    server_->shutdown();
    thread_.join();
  }
  // Blocks until a permit is there and uses it up, so each permit lets exactly one word through.
  void wait_turn() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return allowed_ > 0; });
    --allowed_;
  }
  void allow_one() {
    std::lock_guard<std::mutex> lock(mu_);
    ++allowed_;
    cv_.notify_all();
  }
  void release_all() {
    std::lock_guard<std::mutex> lock(mu_);
    // Sets the count instead of adding to it; 1000 is more than the longest list here, which has
    // 200 words.
    allowed_ = 1000;
    cv_.notify_all();
  }
  std::string post(const std::string& accept, const std::string& body) {
    return request("POST", "/test/chat",
                   {"Host: 127.0.0.1", "Accept: " + accept, "Content-Length: " + std::to_string(body.size())}, body);
  }

  kavio::util::testing::TempDir home_;
  kavio::util::testing::ScopedEnv env_;
  std::unique_ptr<ws::WindowServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int allowed_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<bool> disconnected_{false};
  std::atomic<int> written_{0};
  std::optional<long long> first_ms_;
};

// Shows that a word reaches the client as soon as it is written and does not wait for the end of
// the reply.
TEST_F(StreamFixture, WordsArriveOneByOneThenTheFinalLine) {
  Client cl(server_->port());
  cl.send(post("application/x-ndjson", R"({"words": ["Hello", " wörld"]})"));
  allow_one();
  // Only one permit is out, so the route now waits before its second word; reading to the end of
  // the body here would hang the test.
  auto r = cl.read_response(true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/x-ndjson");
  EXPECT_EQ(r.header("Connection").value_or(""), "close");
  EXPECT_FALSE(r.header("Content-Length").has_value());
  std::string got;
  while (got.find('\n') == std::string::npos) got += cl.read_some();
  // The first line is here while the second word is still held back.
  EXPECT_EQ(got, "{\"type\": \"words\", \"text\": \"Hello\"}\n");
  allow_one();
  std::string rest;
  // The stream has no Content-Length, so its end is the closed connection, seen as an empty read.
  for (std::string part; !(part = cl.read_some()).empty();) rest += part;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return done_.load(); });
  }
  ASSERT_TRUE(first_ms_.has_value());
  // The lines carry letters outside ASCII as they are, unlike the plain JSON answer, which escapes
  // them. The time is filled in by the stream, since the route passed empty timings.
  EXPECT_EQ(rest, "{\"type\": \"words\", \"text\": \" w\u00f6rld\"}\n"
                  "{\"type\": \"final\", \"data\": {\"reply\": \"Gr\u00fc\u00dfe\", \"timings\": "
                  "{\"first_useful_words_ms\": " + std::to_string(*first_ms_) + "}}}\n");
}

// The status line left with the first word, so the 500 can show only in the type of the closing
// line.
TEST_F(StreamFixture, FailureAfterWordsIsAnErrorLineWithStatus200) {
  release_all();
  Client cl(server_->port());
  cl.send(post("application/x-ndjson, application/json", R"({"words": ["a"], "code": 500})"));
  auto r = cl.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("{\"type\": \"error\", \"data\": {"), std::string::npos) << r.body;
}

// Without an exact match the words are dropped but still use their permits, and the reply comes as
// ordinary JSON with its timings left empty.
TEST_F(StreamFixture, AcceptTableDecidesStreaming) {
  release_all();
  const std::vector<std::pair<std::string, bool>> cases = {
      {"application/json, application/x-ndjson", false},   // leading blank: no match
      {"application/json,application/x-ndjson", true},
      {"application/x-ndjson; q=1", false},
      {"text/html", false},
  };
  for (const auto& [accept, streams] : cases) {
    SCOPED_TRACE(accept);
    Client cl(server_->port());
    cl.send(post(accept, R"({"words": ["a", "b"]})"));
    auto r = cl.read_response();
    EXPECT_EQ(r.status, 200);
    if (streams) {
      EXPECT_EQ(r.header("Content-Type").value_or(""), "application/x-ndjson");
    } else {
      EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
      EXPECT_EQ(r.body, "{\"reply\": \"Gr\\u00fc\\u00dfe\", \"timings\": {}}");
    }
  }
}

// Accepting the stream is not enough: with no words it never opens, so the answer keeps its
// Content-Length.
TEST_F(StreamFixture, NoWordsGivesAPlainJsonAnswer) {
  Client cl(server_->port());
  cl.send(post("application/x-ndjson", R"({"words": []})"));
  auto r = cl.read_response();
  EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json");
  EXPECT_TRUE(r.header("Content-Length").has_value());
}

// Lists 200 words, lets the client leave after the first and expects the route to stop early.
TEST_F(StreamFixture, AClientThatLeavesIsNoticed) {
  std::string words = "[\"w\"";
  for (int i = 1; i < 200; ++i) words += ", \"w\"";
  words += "]";
  {
    Client cl(server_->port());
    cl.send(post("application/x-ndjson", "{\"words\": " + words + "}"));
    // A single permit holds the route after its first word until the client has gone.
    allow_one();
    cl.read_response(true);
    while (cl.read_some().find('\n') == std::string::npos) {
    }
  }   // closed after the first words
  // Writes to a closed peer fail within a few attempts; keep releasing.
  release_all();
  std::unique_lock<std::mutex> lock(mu_);
  // The time limit turns a route that never notices the departure into a failed test instead of a
  // hang.
  ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(60), [&] { return done_.load(); }));
  EXPECT_TRUE(disconnected_.load());
  // The departure stopped the words long before the end of the list.
  EXPECT_LT(written_.load(), 200);
  EXPECT_GE(written_.load(), 1);
}

}  // namespace
