/*
 * Exercises the delivery channels from configuration to result. Settings pick a channel, then push
 * or try_push hands a notice to ntfy or to the companion queue, and test_notification wraps the
 * same router with request checks. The ntfy cases send to a fake server and read back the requests
 * it recorded, while the companion cases read rows from a fresh database in a temporary directory.
 * The text check is shared by the whole process, so the test that installs one also has to remove
 * it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "deliver/channels.hpp"
#include "deliver/ntfy.hpp"
#include "deliver/test_notification.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "keychain/keychain.hpp"
#include "net/http_client.hpp"
#include "net/reply_caps.hpp"
#include "testing/peers/fake_ntfy.hpp"
#include "testing/peers/recording_push.hpp"
#include "util/testing.hpp"

namespace kavio::deliver {
namespace {

using json = nlohmann::ordered_json;

// A non-empty configured channel wins as written, even an unknown one such as "pigeon". Missing,
// null or empty falls back to ntfy when both url and topic are filled in, and to companion
// otherwise. A topic of three spaces counts as blank.
TEST(Channels, ChoiceOfChannel) {
  struct Case {
    json cfg;
    const char* channel;
  };
  const json both = {{"url", "https://push.example"}, {"topic", "t"}};
  const Case cases[] = {
      {json::object(), "companion"},
      {{{"delivery", {{"channel", ""}}}, {"ntfy", both}}, "ntfy"},
      {{{"delivery", {{"channel", nullptr}}}, {"ntfy", both}}, "ntfy"},
      {{{"ntfy", both}}, "ntfy"},
      {{{"ntfy", {{"url", "https://push.example"}, {"topic", "   "}}}}, "companion"},
      {{{"ntfy", {{"url", ""}, {"topic", "t"}}}}, "companion"},
      {{{"delivery", {{"channel", "companion"}}}, {"ntfy", both}}, "companion"},
      {{{"delivery", {{"channel", "pigeon"}}}}, "pigeon"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_delivery_settings(c.cfg).channel, c.channel) << c.cfg.dump();
}

class Ntfy : public ::testing::Test {
 protected:
  json cfg(bool full_text = true) {
    // The three extra slashes are deliberate: the publish test still expects the request path to
    // be "/".
    return {{"delivery", {{"channel", "ntfy"}}},
            {"ntfy", {{"url", fake.base_url() + "///"}, {"topic", "kavio-test"}, {"full_text", full_text}}}};
  }
  // The fake records each request body as text, so it has to be parsed again. Index i counts
  // requests in arrival order, failed ones included.
  json sent(std::size_t i = 0) { return json::parse(fake.requests()[i]["body"].get<std::string>()); }

  kavio::util::testing::TempDir dir;
  // Points secret lookups at a file in this test's own directory, so no token exists until a test
  // stores one. It is built from dir, so dir must stay declared before it.
  kavio::util::testing::ScopedEnv env{{"KAVIO_KEYCHAIN", "file"}, {"KAVIO_KEYCHAIN_FILE", (dir / "items.json").string()}};
  testing::peers::FakeNtfy fake;
};

TEST_F(Ntfy, PublishCarriesAtMostThreeButtonsAndNoEmptyDelay) {
  // The empty delay must vanish from the publish. The "(#4)" in the message comes from the body
  // text, not from the recommendation id given last.
  PushNotice n{"Kavio: something moved", "- one\n(#4)", std::string(""), 3, json::array(), 4};
  // Labels run from 0 to 4, so the comparison below shows that the first three survive in their
  // order.
  for (int i = 0; i < 5; ++i) n.actions.push_back({{"action", "http"}, {"label", std::to_string(i)}});
  ::testing::internal::CaptureStderr();
  push(cfg(), n);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "quendo: push 'Kavio: something moved' offered 5 buttons; ntfy allows 3 — dropping the extras\n");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0]["path"], "/");
  EXPECT_FALSE(fake.requests()[0]["headers"].contains("Authorization"));
  // ordered_json compares objects in key order, so this list must follow the order in which
  // publish_body adds its keys.
  EXPECT_EQ(sent(), (json{{"topic", "kavio-test"}, {"message", "- one\n(#4)"}, {"title", "Kavio: something moved"},
                          {"priority", 3}, {"actions", json::array({n.actions[0], n.actions[1], n.actions[2]})}}));

  n.delay = "30m";
  n.actions = nullptr;
  // With full_text off, the title and the "- one" line are replaced by fixed text and only the
  // "(#4)" line is kept. Null actions leave the key out altogether.
  push(cfg(false), n);
  EXPECT_EQ(sent(1), (json{{"topic", "kavio-test"}, {"message", "Kavio has something for you in the window.\n(#4)"},
                           {"title", "Kavio"}, {"priority", 3}, {"delay", "30m"}}));
}

TEST_F(Ntfy, AStoredAccessTokenGoesOutAsBearer) {
  // Writes to the same items.json that the fixture's environment names, which is how the push
  // finds the token.
  platform::keychain::FileKeychain((dir / "items.json").string()).store(ntfy::NTFY_TOKEN_SERVICE, "kavio", "tk_s3cret");
  push(cfg(), PushNotice{"T", "B"});
  EXPECT_EQ(fake.requests()[0]["headers"]["Authorization"], "Bearer tk_s3cret");
}

TEST_F(Ntfy, RefusalsRaiseAndThePlainRetryFollows) {
  // One failure is queued, so a direct push raises on the 500 without retrying by itself.
  fake.fail("/", 500, 1);
  PushNotice n{"🔔🔔", "B", std::nullopt, 4, json::array({{{"action", "http"}}})};
  EXPECT_THROW(push(cfg(), n), DeliveryError);
  fake.fail("/", 502, 1);
  ::testing::internal::CaptureStderr();
  // The 502 uses up the second request and the plain retry becomes the third, so try_push still
  // answers true.
  EXPECT_TRUE(try_push(channel_router(), cfg(), n));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Kavio: push failed; saving a plain reminder.\n");
  ASSERT_EQ(fake.requests().size(), 3u);
  // Stripping the emoji from a title made only of bells leaves nothing, so the fallback title is
  // used. The retry drops the buttons but keeps the priority.
  EXPECT_EQ(sent(2)["title"], "Kavio");
  EXPECT_FALSE(sent(2).contains("actions"));
  EXPECT_EQ(sent(2)["priority"], 4);
}

TEST(Channels, AChannelWithoutTransportRaisesAndTryPushAnswersFalse) {
  for (const char* channel : {"pigeon"}) {
    const json cfg = {{"delivery", {{"channel", channel}}}};
    try {
      push(cfg, PushNotice{"T", "B"});
      ADD_FAILURE() << channel;
    } catch (const DeliveryError& e) {
      EXPECT_EQ(e.user_message(), "delivery transport is not available");
    }
    ::testing::internal::CaptureStderr();
    // The full attempt and the plain one both fail here, which gives false and one stderr line for
    // each.
    EXPECT_FALSE(try_push(channel_router(), cfg, PushNotice{"T", "B"}));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "Kavio: push failed; saving a plain reminder.\nKavio: degraded push failed. Open connection settings.\n");
  }
  EXPECT_TRUE(channel_router().is_router());
  EXPECT_FALSE(Push::of([](const PushNotice&) {}).is_router());
  // Removing the emoji leaves the spaces on both of its sides, hence the double space inside,
  // while the outer spaces are trimmed.
  EXPECT_EQ(plain_title("  Kavio ✨ moved "), "Kavio  moved");
  EXPECT_EQ(plain_title("🔔"), "Kavio");
}

TEST_F(Ntfy, TheTestNoticeAnswersForEveryChannel) {
  const Push router = channel_router();
  RouteAnswer a = test_notification(cfg(), true, "{}", router);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (json{{"ok", true}, {"channel", "ntfy"}, {"state", "submitted"}}));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(sent()["title"], "Kavio test notification");
  EXPECT_EQ(sent()["message"], "This is the notification test you started in Settings.");

  struct Case {
    json cfg;
    bool token;
    std::string body;
    int status;
    std::string error;
  };
  // The request must hold the token and a body that parses to an empty JSON object. An array, an
  // invalid UTF-8 byte and an empty string are refused like an object with a key. The last two
  // rows pass those checks and stop at the channel.
  const Case cases[] = {
      {cfg(), false, "{}", 403, "Open Notifications & voice in the Kavio app"},
      {cfg(), true, "{\"x\": 1}", 400, "Expected an empty test request"},
      {cfg(), true, "[]", 400, "Expected an empty test request"},
      {cfg(), true, "\xff", 400, "Expected an empty test request"},
      {cfg(), true, "", 400, "Expected an empty test request"},
      {{{"delivery", {{"channel", "companion"}}}}, true, "{}", 409, "Pair a phone and check its connection before testing"},
      {{{"delivery", {{"channel", "pigeon"}}}}, true, "{}", 409, "There is no supported test route configured"},
  };
  for (const auto& c : cases) {
    a = test_notification(c.cfg, c.token, c.body, router);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.error, c.error) << c.body;
  }
  // Still the one request from the successful call above, so none of the refused cases published
  // anything.
  EXPECT_EQ(fake.requests().size(), 1u);

  // Five failures leave room for more than one attempt, so a retry could not turn the answer into
  // a success. Spaces around the braces are accepted, since the call gets as far as the 502.
  fake.fail("/", 500, 5);
  a = test_notification(cfg(), true, " {} ", router);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.error, "The test could not be sent. Check the delivery connection.");
}

}  // namespace
}  // namespace kavio::deliver

namespace kavio::deliver {
namespace {

TEST_F(Ntfy, TheTokenCrossesPlainHttpOnlyToLoopback) {
  platform::keychain::FileKeychain((dir / "items.json").string()).store(ntfy::NTFY_TOKEN_SERVICE, "kavio", "tk_s3cret");
  const std::string port = std::to_string(fake.port());
  for (const std::string& host : std::vector<std::string>{"127.x.test", "mcp.test:" + port + "#@127.0.0.1"}) {
    json c = cfg();
    // The second entry already carries its port, so only a host without a colon gets one added.
    c["ntfy"]["url"] = "http://" + (host.find(':') == std::string::npos ? host + ":" + port : host);
    try {
      push(c, PushNotice{"T", "B"});
      ADD_FAILURE() << host;
    } catch (const DeliveryError& e) {
      // what() gives the specific detail, while user_message() stays the general transport text.
      EXPECT_EQ(std::string(e.what()), "ntfy access token is sent only over https (http only to a loopback host)");
    }
  }
  // The refusal comes before any connection, so the fake saw nothing.
  EXPECT_TRUE(fake.requests().empty());
  json c = cfg();
  c["ntfy"]["url"] = "http://localhost:" + port;
  push(c, PushNotice{"T", "B"});
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0]["headers"]["Authorization"], "Bearer tk_s3cret");
}

TEST_F(Ntfy, APublishReplyOverItsCapFails) {
  // The status is 200, so only the length of the reply can fail this push. The error is the HTTP
  // client's own type, raised before the status is looked at.
  fake.fail("/", 200, 1, std::string(net::NTFY_PUBLISH_REPLY_MAX_BYTES + 1, ' '));
  try {
    push(cfg(), PushNotice{"T", "B"});
    ADD_FAILURE() << "an oversized reply must fail the publish";
  } catch (const net::HttpError& e) {
    EXPECT_EQ(e.error_class(), "BodyTooLarge");
  }
  // A reply of exactly the cap is accepted; the limit is inclusive.
  fake.fail("/", 200, 1, std::string(net::NTFY_PUBLISH_REPLY_MAX_BYTES, ' '));
  EXPECT_NO_THROW(push(cfg(), PushNotice{"T", "B"}));
}

}  // namespace
}  // namespace kavio::deliver

namespace kavio::deliver {
namespace {

TEST(CompanionChannel, APushIsAQueuedRowKeyedByItsRecommendation) {
  kavio::util::testing::TempDir dir;
  const std::string db = store::testing::fresh_db_copy(dir.path());
  const json cfg = {{"delivery", {{"channel", "companion"}}}, {"companion", {{"db_path", db}}}};
  PushNotice n{"Tea", "Brew"};
  n.recommendation_id = 42;
  n.delay = "5m";
  push(cfg, n);
  n.body = "Brew now";
  // The same recommendation id gives the same key, recommendation:42, so this updates the queued
  // row instead of adding one: the new body is stored and the revision reaches 2.
  push(cfg, n);
  push(cfg, PushNotice{"Plain", "No id"});
  store::Db con = store::Db::open(db);
  const auto row = *con.query_one("SELECT * FROM delivery_queue WHERE dedupe_key = 'recommendation:42'");
  EXPECT_EQ(row.get_text("body"), "Brew now");
  EXPECT_EQ(row.get_int("revision"), 2);
  EXPECT_EQ(row.get_text("payload_json"), "{\"recommendation_id\":42}");
  EXPECT_EQ(*con.scalar_text("SELECT payload_json FROM delivery_queue WHERE title = 'Plain'"), "{}");
  // A notice without an id has a null key and an empty payload object, so it is not merged with
  // another row.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM delivery_queue WHERE dedupe_key IS NULL"), 1);
  // A notice the queue refuses fails the push.
  EXPECT_THROW(push(cfg, PushNotice{std::string(501, 't'), "b"}), std::exception);
}

TEST(CompanionChannel, TheTestNoticeQueuesOnlyForAPairedPhoneWithItsHelper) {
  const json cfg = {{"delivery", {{"channel", "companion"}}}};
  int queued = 0;
  CompanionTest ready;
  ready.ready = [] { return true; };
  ready.enqueue = [&] { ++queued; };
  RouteAnswer a = test_notification(cfg, true, "{}", channel_router(), ready);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, (json{{"ok", true}, {"channel", "companion"}, {"state", "queued"}}));
  EXPECT_EQ(queued, 1);
  // The copy keeps the counting enqueue, so queued staying at 1 shows that readiness is asked
  // first.
  CompanionTest not_ready = ready;
  not_ready.ready = [] { return false; };
  a = test_notification(cfg, true, "{}", channel_router(), not_ready);
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(queued, 1);
  CompanionTest failing = ready;
  // An exception from the queue becomes a 502 answer and does not escape to the caller.
  failing.enqueue = [] { throw std::runtime_error("locked"); };
  a = test_notification(cfg, true, "{}", channel_router(), failing);
  EXPECT_EQ(a.status, 502);
}

// The text check every notice passes: unwired, texts leave unchanged; wired,
// its answer leaves with the gate's "(#<id>)" line kept; a check that raises
// never fails the push, and then no text of the notice leaves.
TEST(CompanionChannel, ANoticesTextsPassTheCheckAndAFailedCheckLeavesNoText) {
  kavio::util::testing::TempDir dir;
  const std::string db = store::testing::fresh_db_copy(dir.path());
  const json cfg = {{"delivery", {{"channel", "companion"}}}, {"companion", {{"db_path", db}}}};
  // Opens its own connection for each read, so it sees what the push has committed.
  auto row = [&](const std::string& key) {
    store::Db con = store::Db::open(db);
    const auto r = *con.query_one("SELECT title, body FROM delivery_queue WHERE dedupe_key = ?", {key});
    return std::make_pair(r.get_text("title"), r.get_text("body"));
  };
  // Removes the check however the test ends. The lambda below holds references to this test's
  // locals and must not outlive them.
  struct Unwire {
    ~Unwire() { set_text_check(nullptr); }
  } unwire;
  set_text_check(nullptr);
  EXPECT_FALSE(text_check_installed());
  PushNotice n{"Sent to Anna", "Sent! Anna has it.\n(#5)"};
  n.recommendation_id = 5;
  push(cfg, n);
  EXPECT_EQ(row("recommendation:5"), std::make_pair(std::string("Sent to Anna"), std::string("Sent! Anna has it.\n(#5)")));

  std::vector<std::string> seen;
  set_text_check([&](const json& c, const std::string& text) {
    EXPECT_EQ(c, cfg);
    seen.push_back(text);
    return text.find("Sent") != std::string::npos ? std::string("Nothing was sent.") : text;
  });
  EXPECT_TRUE(text_check_installed());
  n.recommendation_id = 6;
  push(cfg, n);
  // The title is checked first, then the body without its "(#5)" line but with the newline before
  // it.
  EXPECT_EQ(seen, (std::vector<std::string>{"Sent to Anna", "Sent! Anna has it.\n"}));
  // The recommendation id is 6 here, yet the stored line still says "(#5)", because it is taken
  // from the body text.
  EXPECT_EQ(row("recommendation:6"), std::make_pair(std::string("Nothing was sent."), std::string("Nothing was sent.\n(#5)")));

  set_text_check([](const json&, const std::string&) -> std::string { throw std::runtime_error("receipts unreadable"); });
  n.recommendation_id = 7;
  n.body = "Sent! Anna has it.\n(#7)";
  ::testing::internal::CaptureStderr();
  EXPECT_NO_THROW(push(cfg, n));
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The stderr output must not repeat the notice's words either.
  EXPECT_EQ(err.find("Anna"), std::string::npos);
  EXPECT_EQ(row("recommendation:7"),
            std::make_pair(std::string("Kavio"), std::string("Kavio has something for you in the window.\n(#7)")));
  // A raising check is absorbed inside the push, so try_push succeeds as well.
  EXPECT_TRUE(try_push(channel_router(), cfg, PushNotice{"Sent", "Sent."}));
}

}  // namespace
}  // namespace kavio::deliver
