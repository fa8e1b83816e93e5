/*
 * Checks the ntfy fake over HTTP and TLS by running the curl program, and the in-process push
 * recorder by calling it directly. curl() makes the program print the status code on a last line
 * of its own, so the tests read the status after the final newline and lines() parses what comes
 * before it. The fake is used from two sides: through the routes a client would call, and through
 * its own methods for records, queued messages and scripted failures.
 */
#include "testing/peers/fake_ntfy.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "testing/peers/peer_process.hpp"
#include "testing/peers/recording_push.hpp"

namespace kavio::testing::peers {
namespace {

using json = nlohmann::ordered_json;

ProgramResult curl(const FakeNtfy& n, std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "30", "-w", "\n%{http_code}"};
  if (!n.ca_file().empty()) argv.insert(argv.end(), {"--cacert", n.ca_file()});
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

std::vector<json> lines(const std::string& out) {
  std::vector<json> v;
  // For {"id":"a"}, a newline and 200, rfind finds the newline before 200, so only the message
  // lines are parsed. Without the cut the bare 200 would parse as a JSON number and count as a
  // message.
  std::istringstream in(out.substr(0, out.rfind('\n')));
  std::string l;
  while (std::getline(in, l))
    if (!l.empty()) v.push_back(json::parse(l));
  return v;
}

TEST(FakeNtfyTest, PublishIsRecordedAndPollReturnsMessagesSinceTheCursor) {
  for (bool tls : {false, true}) {
    FakeNtfy ntfy(tls);
    const json publish = {{"topic", "kavio-test"}, {"message", "Body"}, {"title", "Title"}, {"priority", 4},
                          {"actions", json::array({{{"action", "http"}, {"label", "👍"}}})}};
    auto r = curl(ntfy, {"-H", "Content-Type: application/json", "-d", publish.dump(), ntfy.base_url() + "/"});
    ASSERT_EQ(r.out.substr(r.out.rfind('\n') + 1), "200") << r.err;
    auto seen = ntfy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], "/");
    EXPECT_EQ(json::parse(seen[0]["body"].get<std::string>()), publish);
    EXPECT_EQ(seen[0]["headers"]["Content-Type"], "application/json");

    const std::string first = ntfy.queue("control", "12:up");
    ntfy.queue("control", "13:dismiss");
    auto all = lines(curl(ntfy, {ntfy.base_url() + "/control/json?poll=1&since=24h"}).out);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["message"], "12:up");
    EXPECT_EQ(all[0]["event"], "message");
    // The id that queue() returned for the first message is the cursor, and it is exclusive: only
    // the second message comes back.
    auto after = lines(curl(ntfy, {ntfy.base_url() + "/control/json?poll=1&since=" + first}).out);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["message"], "13:dismiss");

    ntfy.fail("/", 500);
    auto failed = curl(ntfy, {"-d", publish.dump(), ntfy.base_url() + "/"});
    EXPECT_EQ(failed.out.substr(failed.out.rfind('\n') + 1), "500");
    // The scripted failure covers one request, so the same publish now succeeds.
    auto again = curl(ntfy, {"-d", publish.dump(), ntfy.base_url() + "/"});
    EXPECT_EQ(again.out.substr(again.out.rfind('\n') + 1), "200");
  }
}

TEST(FakeNtfyTest, PlainPublishTakesTitleAndPriorityFromHeaders) {
  FakeNtfy ntfy;
  curl(ntfy, {"-H", "Title: Hello", "-H", "Priority: 5", "-d", "text body", ntfy.base_url() + "/alerts"});
  auto got = lines(curl(ntfy, {ntfy.base_url() + "/alerts/json?poll=1&since=all"}).out);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["message"], "text body");
  EXPECT_EQ(got[0]["title"], "Hello");
  EXPECT_EQ(got[0]["priority"], 5);
}

TEST(RecordingPushTest, RecordsEveryCallAndFailsAsScripted) {
  RecordingPush rec;
  Push push = rec.push();
  rec.fail_when([](const PushNotice& n) { return !n.actions.is_null(); });
  PushNotice rich{"T", "B", std::nullopt, 4, json::array({{{"action", "http"}}}), 7};
  EXPECT_THROW(push(rich), PushRefused);
  PushNotice plain{"T", "B"};
  EXPECT_NO_THROW(push(plain));
  // plain has no actions and so passes the predicate; only this one-shot failure can make the next
  // push throw.
  rec.fail_next();
  EXPECT_THROW(push(plain), PushRefused);
  auto calls = rec.calls();
  // Refused pushes are recorded too: rich, plain, plain.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].recommendation_id, 7);
  EXPECT_EQ(calls[1].priority, 3);
}

}  // namespace
}  // namespace kavio::testing::peers
