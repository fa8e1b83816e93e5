/*
 * Runs poll_feedback inside the test process against a fake ntfy server, with a fixed clock, a
 * fixed key and a recorder that takes the receipts. A test writes a proposed action and a
 * recommendation that refers to it, signs a body such as "1:confirm" with the key the poll will be
 * given, and either queues it or plants a whole raw reply. It then checks the feedback, outbox and
 * heartbeat rows, the cursor and the requests the server saw. The poll and the checks share one
 * connection, so setup rows are committed before a poll starts.
 */
#include "feedback/poll.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "actions/ledger.hpp"
#include "deliver/ntfy.hpp"
#include "intervene/feedback_actions.hpp"
#include "keychain/keychain.hpp"
#include "net/reply_caps.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_ntfy.hpp"
#include "testing/peers/peer_process.hpp"
#include "testing/peers/recording_push.hpp"
#include "util/testing.hpp"

namespace kavio::feedback {
namespace {

using json = nlohmann::ordered_json;
namespace ledger = actions::ledger;
using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

class Poll : public ::testing::Test {
 protected:
  // Links the two rows the way apply_signal expects: goal_refs holds a JSON list such as
  // ["action:1"]. Returns the recommendation id and, when asked, hands the action id back through
  // the pointer; the two ids needn't be equal.
  std::int64_t rec_with_action(std::int64_t* action = nullptr) {
    ledger::Proposal p;
    p.action_type = "memory.note";
    p.disposition = "notify_confirm";
    // The receipt names the action by "note", because "body" is not among the keys it looks at;
    // that gives the "likes tea" expected below.
    p.params = {{"body", "b"}, {"note", "likes tea"}};
    const auto a = ledger::propose_action(con, clock, p);
    if (action) *action = a;
    con.exec("INSERT INTO recommendations (ts, domain, type, goal_refs, delivered) VALUES (?, 'admin', 'action_confirm', ?, 1)",
             {std::string("2026-03-10T11:00:00Z"), json::array({"action:" + std::to_string(a)}).dump()});
    con.commit();
    // The row just inserted has the highest id, as nothing else writes to this private copy of the
    // database.
    return *con.scalar_int("SELECT MAX(id) FROM recommendations");
  }
  std::string signed_body(const std::string& body) { return intervene::sign_button_body(KEY, body); }
  // The recorder and the key are passed in, so a receipt makes no request to the fake and the key
  // isn't looked up in the key file.
  int poll() {
    PollOptions o;
    o.push = deliver::Push::of(pushes.push());
    o.key = [] { return std::optional<std::string>(KEY); };
    return poll_feedback(con, cfg, clock, o);
  }
  std::vector<json> polls() {
    std::vector<json> out;
    for (const auto& r : ntfy.requests())
      if (r["method"] == "GET") out.push_back(r);
    return out;
  }
  // Only for queries that give a row and a non-null value, such as COUNT(*), since the result is
  // dereferenced unchecked.
  long long count(const char* sql) { return *con.scalar_int(sql); }
  std::optional<std::string> cursor() { return store::kv_get(con, CURSOR_KEY); }

  static constexpr const char* KEY = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  // Members are built in this order and later ones read earlier ones: `env` and `con` need `dir`,
  // and `cfg` needs the running `ntfy` for its URL. Moving one up would read a member not yet
  // built.
  kavio::util::testing::TempDir dir;
  kavio::util::testing::ScopedEnv env{{"KAVIO_KEYCHAIN", "file"}, {"KAVIO_KEYCHAIN_FILE", (dir / "items.json").string()}};
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T12:00:00Z")};
  kavio::testing::peers::FakeNtfy ntfy;
  // The base URL ends in a slash on purpose: the request path must still come out as "/ctl/json"
  // without a doubled slash.
  json cfg{{"timezone", "UTC"},
           {"delivery", {{"channel", "ntfy"}}},
           {"ntfy", {{"url", ntfy.base_url() + "/"}, {"topic", "kavio-test"}}},
           {"feedback", {{"control_topic", "ctl"}}}};
  kavio::testing::peers::RecordingPush pushes;
};

TEST_F(Poll, WithoutNtfyOrAControlTopicNothingIsAsked) {
  // A valid tap is waiting, so a result of 0 can't be explained by an empty topic.
  ntfy.queue("ctl", signed_body(std::to_string(rec_with_action()) + ":confirm"));
  for (const json& changed : {json{{"delivery", {{"channel", "companion"}}}}, json{{"feedback", {{"control_topic", ""}}}}}) {
    json c = cfg;
    // update replaces whole top-level entries, so "delivery" or "feedback" is swapped out and the
    // rest of the config stays.
    c.update(changed);
    EXPECT_EQ(poll_feedback(con, c, clock, {}), 0) << changed.dump();
  }
  EXPECT_TRUE(polls().empty());
  // A poll that has nothing to ask isn't noted as a success either.
  EXPECT_EQ(count("SELECT COUNT(*) FROM heartbeats"), 0);
}

TEST_F(Poll, ASignedConfirmApprovesRunsOnceAndMovesTheCursor) {
  // Stored in the same file that KAVIO_KEYCHAIN_FILE names, where the poll finds it and sends it
  // as the bearer token.
  platform::keychain::FileKeychain((dir / "items.json").string()).store(deliver::ntfy::NTFY_TOKEN_SERVICE, "kavio", "tk_s3cret");
  std::int64_t action = 0;
  const auto rec = rec_with_action(&action);
  const std::string id = ntfy.queue("ctl", signed_body(std::to_string(rec) + ":confirm"));
  EXPECT_EQ(poll(), 1);
  auto asked = polls();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["path"], "/ctl/json");
  // With no cursor yet the poll asks for the last 24 hours; the second pass below sends the event
  // id instead.
  EXPECT_EQ(asked[0]["query"], (json{{"poll", "1"}, {"since", "24h"}}));
  EXPECT_EQ(asked[0]["headers"]["Authorization"], "Bearer tk_s3cret");
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 1);
  EXPECT_EQ(con.scalar_text("SELECT outcome FROM recommendations WHERE id = ?", {rec}), std::optional<std::string>("confirm"));
  // Approved, then run by the one pass (this build has no memory notes, so it fails).
  auto row = con.query_one("SELECT status, approved_by FROM action_outbox WHERE id = ?", {action});
  // A failed action doesn't undo the signal: the approval, the feedback row and the cursor all
  // stand, and the receipt tells of the failure.
  EXPECT_EQ(row->get_text("status"), "failed");
  EXPECT_EQ(row->get_text("approved_by"), "owner");
  ASSERT_EQ(pushes.calls().size(), 1u);
  EXPECT_EQ(pushes.calls()[0].title, "Kavio: done");
  EXPECT_EQ(pushes.calls()[0].priority, 2);
  EXPECT_TRUE(pushes.calls()[0].body.starts_with("Couldn't do it: likes tea — ")) << pushes.calls()[0].body;
  EXPECT_EQ(cursor(), id);
  auto hb = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'feedback'");
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->get_text("last_ok"), "2026-03-10T12:00:00Z");
  EXPECT_FALSE(hb->opt_text("last_error"));

  // The next pass asks after the cursor and applies nothing again.
  EXPECT_EQ(poll(), 0);
  asked = polls();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1]["query"]["since"], id);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 1);
  EXPECT_EQ(pushes.calls().size(), 1u);
}

TEST_F(Poll, UnsignedForgedAndCutBodiesAreSkippedAndOnlyCounted) {
  std::int64_t action = 0;
  const auto rec = rec_with_action(&action);
  const auto other = rec_with_action();
  const std::string plain = std::to_string(rec) + ":confirm";
  const std::string good = signed_body(plain);
  std::string other_signature = signed_body(std::to_string(other) + ":confirm");
  // Joins the first notice's text to the other notice's genuine signature, which is well formed
  // but made for different text.
  other_signature = plain + other_signature.substr(other_signature.rfind('.'));
  for (const std::string& body : {plain, other_signature, good.substr(0, good.size() - 3)}) ntfy.queue("ctl", body);
  CaptureStderr();
  EXPECT_EQ(poll(), 0);
  const std::string err = GetCapturedStderr();
  // One line with a count for the whole pass; the exact match proves that no body is quoted.
  EXPECT_EQ(err, "quendo: feedback: 3 unsigned event(s) skipped\n");
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 0);
  EXPECT_EQ(con.scalar_text("SELECT status FROM action_outbox WHERE id = ?", {action}), std::optional<std::string>("proposed"));
  EXPECT_FALSE(cursor());
  EXPECT_TRUE(pushes.calls().empty());
}

TEST_F(Poll, LinesThatAreNotSignalsAreSkipped) {
  const auto rec = rec_with_action();
  const std::string r = std::to_string(rec);
  const std::string ok = signed_body(r + ":down:too_late");
  const json message = {{"id", "e9"}, {"event", "message"}, {"message", ok}};
  // Each line fails for one reason: not JSON, not an object, blank, not a message event (e1), an
  // id that isn't a number (e2), an unknown signal (e3), a capital in the reason (e4), no signal
  // (e5), no such recommendation (e6). Only e9 applies, so none of them may end the pass early.
  const std::string lines = std::string("not json\n[1]\n\n") +
                            json{{"id", "e1"}, {"event", "keepalive"}, {"message", ok}}.dump() + "\n" +
                            json{{"id", "e2"}, {"event", "message"}, {"message", signed_body("x" + r + ":up")}}.dump() + "\n" +
                            json{{"id", "e3"}, {"event", "message"}, {"message", signed_body(r + ":like")}}.dump() + "\n" +
                            json{{"id", "e4"}, {"event", "message"}, {"message", signed_body(r + ":up:Bad")}}.dump() + "\n" +
                            json{{"id", "e5"}, {"event", "message"}, {"message", signed_body(r)}}.dump() + "\n" +
                            json{{"id", "e6"}, {"event", "message"}, {"message", signed_body("999:up")}}.dump() + "\n" +
                            message.dump() + "\n";
  // A signed body naming no recommendation is refused and leaves the cursor.
  ntfy.fail("/ctl/json", 200, 1,
            json{{"id", "e0"}, {"event", "message"}, {"message", signed_body("998:up")}}.dump() + "\n");
  EXPECT_EQ(poll(), 0);
  EXPECT_FALSE(cursor());
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 0);

  ntfy.fail("/ctl/json", 200, 1, lines);
  EXPECT_EQ(poll(), 1);
  EXPECT_EQ(cursor(), "e9");
  // From a body such as "1:down:too_late" the signal is "down" and the reason "too_late"; the
  // outcome joins them again with a colon.
  EXPECT_EQ(con.scalar_text("SELECT outcome FROM recommendations WHERE id = ?", {rec}),
            std::optional<std::string>("down:too_late"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 1);

  // The event at the cursor is not applied twice, even when served again.
  ntfy.fail("/ctl/json", 200, 1, message.dump() + "\n");
  EXPECT_EQ(poll(), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 1);
}

TEST_F(Poll, AFailedPollNotesTheHeartbeatAndKeepsTheCursor) {
  // A row never yet successful gets the epoch; a successful one keeps its time.
  ntfy.fail("/ctl/json", 500);
  EXPECT_THROW(poll(), std::exception);
  auto hb = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'feedback'");
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->get_text("last_ok"), "1970-01-01T00:00:00Z");
  EXPECT_EQ(hb->get_text("last_error"), "feedback_poll_failed");

  // The planted 500 answered one request only, so this poll reaches the queue and succeeds,
  // setting last_ok to 12:00.
  const std::string id = ntfy.queue("ctl", signed_body(std::to_string(rec_with_action()) + ":up"));
  EXPECT_EQ(poll(), 1);
  // One hour later, so a failure that wrongly touched last_ok would show as 13:00.
  util::FixedClock later{*util::parse_iso_utc("2026-03-10T13:00:00Z")};
  ntfy.fail("/ctl/json", 403);
  PollOptions o;
  o.key = [] { return std::optional<std::string>(KEY); };
  try {
    poll_feedback(con, cfg, later, o);
    ADD_FAILURE() << "a refused poll must fail";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "control topic answered HTTP 403");
  }
  hb = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'feedback'");
  EXPECT_EQ(hb->get_text("last_ok"), "2026-03-10T12:00:00Z");
  EXPECT_EQ(hb->get_text("last_error"), "feedback_poll_failed");
  EXPECT_EQ(cursor(), id);

  // Without the key nothing can be checked: the pass fails and keeps its events.
  o.key = [] { return std::optional<std::string>(); };
  // A missing key must throw; returning 0 would look like a quiet pass.
  EXPECT_THROW(poll_feedback(con, cfg, later, o), std::runtime_error);
  EXPECT_EQ(cursor(), id);
}

}  // namespace
}  // namespace kavio::feedback

namespace kavio::feedback {
namespace {

TEST_F(Poll, AReplyOverTheCapFailsNamingOnlyTheHostAndAppliesNothing) {
  const auto rec = rec_with_action();
  // A complete, correctly signed event opens the reply, so it would apply if lines were handled
  // before the size was known.
  const std::string line = json{{"id", "ev1"},
                                {"time", 1773144000},
                                {"event", "message"},
                                {"topic", "ctl"},
                                {"message", signed_body(std::to_string(rec) + ":up")}}
                               .dump() +
                           "\n";
  // Pads with newlines, which the poll skips as blank lines, to an exact byte count. `size` must
  // not be below the line's length, or the unsigned subtraction wraps.
  auto reply_of = [&](std::size_t size) { return line + std::string(size - line.size(), '\n'); };
  ntfy.fail("/ctl/json", 200, 1, reply_of(net::FEEDBACK_POLL_MAX_BYTES + 1));
  try {
    poll();
    ADD_FAILURE() << "a reply over the cap must fail the poll";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()), "control topic reply from 127.0.0.1 is larger than 1 MiB");
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM feedback"), 0);
  EXPECT_FALSE(cursor());
  EXPECT_EQ(con.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'feedback'"),
            std::optional<std::string>("feedback_poll_failed"));

  // At the cap the same reply is read and applied.
  ntfy.fail("/ctl/json", 200, 1, reply_of(net::FEEDBACK_POLL_MAX_BYTES));
  EXPECT_EQ(poll(), 1);
  EXPECT_EQ(cursor(), std::optional<std::string>("ev1"));
}

}  // namespace
}  // namespace kavio::feedback
