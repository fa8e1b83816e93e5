/*
 * Runs answer() against a fake model server over HTTP, with a fresh database copy and config for
 * each test. A test scripts the replies, calls answer(), then compares the spoken text and,
 * through bodies(), the requests the server recorded. The refusal test swaps in its own post
 * function, because there the point is that nothing is sent.
 */
#include "ambient_start/local_turn.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "chat/chat_turns.hpp"
#include "privacy/language_policy.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "util/errors.hpp"

namespace kavio::ambient_start::local_turn {
namespace {

using json = nlohmann::ordered_json;
using testing::peers::FakeModelServer;

// Shapes content like a finished chat reply; the outer "json" key belongs to the fake server's
// script entry and is not part of what answer() reads.
json reply(const std::string& content) {
  return json{{"json", {{"model", "m"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}}}};
}

class VoiceInLocalTurn : public ::testing::Test {
 protected:
  // One server serves the whole suite, so SetUp() resets it to keep scripts and requests from
  // passing between tests.
  static void SetUpTestSuite() { engine = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    engine->reset();
    dir_ = store::testing::make_temp_dir("kavio-local-turn");
    con = store::Db::open(store::testing::fresh_db_copy(dir_));
    // The voice section holds only a name, so the address and num_ctx must come through from
    // local_model. The added "//" tests the slash removal: bodies() expects the path to be exactly
    // /api/chat.
    cfg = json{{"timezone", "UTC"},
               {"local_model", {{"name", "other:7b"}, {"base_url", engine->base_url() + "//"}, {"num_ctx", 4096}}},
               {"voice", {{"local_model", {{"name", "tiny:1b"}}}}}};
  }
  void TearDown() override {
    // The database is closed before its directory is removed, and the error code keeps a failed
    // clean-up from throwing.
    con.close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::vector<json> bodies() const {
    std::vector<json> out;
    for (const auto& r : engine->requests()) {
      EXPECT_EQ(r.path, "/api/chat");
      out.push_back(json::parse(r.body));
    }
    return out;
  }
  void turn(const std::string& created_at, const std::string& q, const std::string& channel = "ambient") {
    chat::chat_turns::ChatTurn t;
    t.created_at = created_at;
    t.question = q;
    // The reply is derived from the question, so a test can tell which turn an assistant message
    // came from.
    t.reply_aliased = "re " + q;
    t.channel = channel;
    chat::chat_turns::insert(con, t);
    con.commit();
  }

  static FakeModelServer* engine;
  std::filesystem::path dir_;
  store::Db con;
  json cfg;
};
FakeModelServer* VoiceInLocalTurn::engine = nullptr;

TEST_F(VoiceInLocalTurn, RefusalsComeBeforeAnyRequest) {
  int posts = 0;
  const Post counting = [&](const std::string&, const json&, double) {
    ++posts;
    return json::object();
  };
  struct Case {
    json patch;
    std::string error;
  };
  const std::vector<Case> cases{
      {{{"inference", {{"mode", "cloud_trial"}}}}, REMOTE_REFUSAL},
      {{{"local_model", {{"base_url", "http://10.0.0.5:11434"}}}}, LOOPBACK_REFUSAL},
      {{{"voice", {{"local_model", {{"base_url", "http://example.com"}}}}}}, LOOPBACK_REFUSAL},
  };
  for (const auto& c : cases) {
    json bad = cfg;
    // merge_patch() merges nested objects, so each case changes only the keys it names. The last
    // case keeps the loopback address in local_model and shows that the one laid over it by voice
    // is what gets checked.
    bad.merge_patch(c.patch);
    try {
      answer(bad, "Kavio, what's on?", counting);
      ADD_FAILURE() << c.patch.dump();
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // The counter covers all cases together; one request sent before a refusal would fail here.
  EXPECT_EQ(posts, 0);
}

TEST_F(VoiceInLocalTurn, RequestShapeAndCuts) {
  engine->script("/api/chat", json::array({reply("  The dentist is at three.  ")}));
  EXPECT_EQ(answer(cfg, "what's on today"), "The dentist is at three.");
  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["model"], "tiny:1b");  // the voice subsection wins key by key
  EXPECT_EQ(b[0]["stream"], false);
  EXPECT_EQ(b[0]["keep_alive"], "30m");
  EXPECT_EQ(b[0]["options"], (json{{"num_predict", 120}, {"num_ctx", 4096}}));
  EXPECT_EQ(b[0]["messages"].size(), 2u);
  // rfind() from position 0 tests for a prefix, since the policy block follows the system text.
  // Without a database there are just two messages and no time stamp.
  EXPECT_EQ(b[0]["messages"][0]["content"].get<std::string>().rfind(SYSTEM(), 0), 0u);
  EXPECT_EQ(b[0]["messages"][1]["content"], "what's on today");

  engine->reset();
  engine->script("/api/chat", json::array({reply("   ")}));
  try {
    answer(cfg, "hello");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), EMPTY_REPLY);
  }
  engine->reset();
  // 2001 ASCII characters go in, so bytes and characters agree and size() can be compared with the
  // limit.
  engine->script("/api/chat", json::array({reply(std::string(2000, 'a') + ".")}));
  EXPECT_EQ(answer(cfg, "hello").size(), MAX_ANSWER_CHARS);
}

TEST_F(VoiceInLocalTurn, SixTurnWindowOfTheLastHalfHour) {
  // At 12:00 the window opens at 11:30, which drops the 11:29 turn. Of q1 to q7, at 11:41 to
  // 11:47, the limit of six drops q1. The 11:59 turn is the newest but belongs to another channel.
  const util::FixedClock clock(util::DateTime::aware(*util::parse_iso_utc("2026-03-10T12:00:00Z")));
  turn("2026-03-10T11:29:00Z", "too old");
  for (int i = 1; i <= 7; ++i) turn("2026-03-10T11:4" + std::to_string(i) + ":00Z", "q" + std::to_string(i));
  turn("2026-03-10T11:59:00Z", "typed in the window", "window");
  engine->script("/api/chat", json::array({reply("Nothing else today.")}));
  EXPECT_EQ(answer(cfg, "what else", {}, &con, &clock), "Nothing else today.");
  const auto b = bodies();
  ASSERT_EQ(b.size(), 1u);
  const auto& m = b[0]["messages"];
  // The system text, six turns of two messages each, and the new user line; q2 is therefore at
  // index 1 and q7 at 11.
  ASSERT_EQ(m.size(), 1u + 12u + 1u);
  EXPECT_EQ(m[1]["content"], "q2");
  EXPECT_EQ(m[2]["role"], "assistant");
  EXPECT_EQ(m[2]["content"], "re q2");
  EXPECT_EQ(m[11]["content"], "q7");
  EXPECT_EQ(m[13]["content"], "[Now: Tue 2026-03-10 12:00, UTC]\nwhat else");
  EXPECT_NE(m[0]["content"].get<std::string>().find(privacy::fixed_prompt_block()), std::string::npos);
}

TEST_F(VoiceInLocalTurn, PolicyRewriteAndFallback) {
  const util::FixedClock clock(util::DateTime::aware(*util::parse_iso_utc("2026-03-10T12:00:00Z")));
  // The first reply breaks the policy and the second passes, so exactly two requests are expected.
  engine->script("/api/chat", json::array({reply("Leave now!"), reply("Leave now.")}));
  EXPECT_EQ(answer(cfg, "should I go", {}, &con, &clock), "Leave now.");
  auto b = bodies();
  ASSERT_EQ(b.size(), 2u);
  ASSERT_EQ(b[1]["messages"].size(), 2u);  // only the system text and the rewrite request
  EXPECT_EQ(b[1]["messages"][1]["content"], privacy::rewrite_prompt("Leave now!", privacy::violations("Leave now!")));

  engine->reset();
  // Here the rewrite talks about its own edits, which must not be spoken, so the result has to
  // come from the first reply with its opening removed.
  engine->script("/api/chat",
                 json::array({reply("Here's the plan: leave at 9."), reply("Leave at 9. I removed staging_openers issues.")}));
  const std::string got = answer(cfg, "when", {}, &con, &clock);
  EXPECT_EQ(got, "Leave at 9.");  // the first answer, repaired
  EXPECT_TRUE(privacy::violations(got).empty());
}

}  // namespace
}  // namespace kavio::ambient_start::local_turn
