// `kavio-core run feedback-poll` as the scheduler starts it, against a fake
// ntfy that serves the taps on the buttons of a real delivered notice.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_ntfy.hpp"
#include "testing/peers/peer_process.hpp"
#include "util/testing.hpp"

namespace kavio::feedback {
namespace {

using json = nlohmann::ordered_json;

// An unset KAVIO_BUILD_DIR gives an empty string, since building a std::string from a null pointer
// is undefined; SetUp then stops the test with a clear message.
std::string core_program() {
  const char* build = std::getenv("KAVIO_BUILD_DIR");
  return build ? std::string(build) + "/core/kavio-core" : std::string();
}

// Each run is a separate process, so what one run leaves for the next lives in the files of `dir`
// (database, config, key items) or in the fake server. The tests open the database themselves
// between runs to check it.
class FeedbackJob : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(core_program().empty()) << "KAVIO_BUILD_DIR is not set";
    db = store::testing::fresh_db_copy(dir.path());
    const json cfg = {{"timezone", "UTC"},
                      {"quiet_hours", json::array({"00:00", "00:00"})},
                      {"interventions", {{"spontaneous", true}}},
                      {"ntfy", {{"url", ntfy.base_url()}, {"topic", "kavio-test"}, {"full_text", true}}},
                      {"feedback", {{"control_topic", "ctl"}}}};
    // The unnamed stream closes at the end of this statement, so the config is flushed to disk
    // before a program starts and reads it.
    std::ofstream((dir / "config.yaml").string()) << cfg.dump();   // JSON is YAML
  }
  testing::peers::ProgramResult run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{core_program()};
    argv.insert(argv.end(), args.begin(), args.end());
    // The button key is kept in the file named here, so the run that signs a notice and a later
    // poll that checks the tap use the same key. HOME, the database and the config also point into
    // the temp dir.
    return testing::peers::run_program(
        argv, "", std::chrono::seconds(120),
        {"HOME=" + dir.str(), "PATH=/usr/bin:/bin", "QUENDO_DB=" + db, "QUENDO_CONFIG=" + (dir / "config.yaml").string(),
         "KAVIO_KEYCHAIN=file", "KAVIO_KEYCHAIN_FILE=" + (dir / "items.json").string()});
  }
  // The body of the notice's "Do it" button (or another), from the publish just made.
  std::string confirm_body(const std::string& label = "✅ Do it") {
    // Reads the last request the fake received, so it must be called right after the run that sent
    // the notice; another run in between would put a different request at the back.
    const json reqs = ntfy.requests();
    const json sent = json::parse(reqs.back()["body"].get<std::string>());
    for (const auto& b : sent["actions"])
      if (b["label"] == label) return b["body"];
    // This failure doesn't end the test, so callers get an empty body back and must assert on it
    // before they slice it.
    ADD_FAILURE() << sent.dump();
    return "";
  }
  // Counts only messages published as JSON to the server root. Polls are GET requests on the
  // control topic, so they don't disturb the before and after counts.
  std::vector<json> publishes() {
    std::vector<json> out;
    for (const auto& r : ntfy.requests())
      if (r["method"] == "POST" && r["path"] == "/") out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }

  kavio::util::testing::TempDir dir;
  std::string db;
  testing::peers::FakeNtfy ntfy;
};

TEST_F(FeedbackJob, OnlyTheSignedTapApprovesAndRunsTheAction) {
  auto r = run({"action", "draft-email", "bob@example.org", "See you at five", "--subject", "Friday", "--notify"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_NE(r.out.find("tap Send to approve"), std::string::npos) << r.out;
  // Taken before the second notice goes out, because that publish becomes the last request.
  const std::string good = confirm_body();
  r = run({"action", "draft-email", "eve@example.org", "Hi", "--subject", "Other", "--notify"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string other = confirm_body();
  ASSERT_FALSE(good.empty());
  ASSERT_FALSE(other.empty());
  // A signed body is the plain text, a dot and the signature; cutting at the last dot leaves text
  // such as "1:confirm".
  const std::string plain = good.substr(0, good.rfind('.'));

  // Three forgeries: no signature, the genuine signature of the other notice, and the right
  // signature one character short. The second shows that a signature holds only for the text it
  // was made for.
  for (const std::string& forged : {plain, plain + other.substr(other.rfind('.')), good.substr(0, good.size() - 1)})
    ntfy.queue("ctl", forged);
  r = run({"run", "feedback-poll"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "feedback: 0 signal(s) ingested\n");
  // Skipped bodies must not be quoted on standard error.
  EXPECT_EQ(r.err.find(plain), std::string::npos) << r.err;
  {
    store::Db con = store::Db::open(db);
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM feedback"), 0);
    EXPECT_EQ(con.scalar_text("SELECT status FROM action_outbox WHERE id = 1"), std::optional<std::string>("proposed"));
    // Events that fail the signature check leave no trace of progress: no cursor and no arrival
    // mark.
    EXPECT_FALSE(store::kv_get(con, "feedback_cursor"));
    EXPECT_FALSE(store::kv_get(con, "arrival.feedback"));
  }

  const std::size_t before = publishes().size();
  const std::string event = ntfy.queue("ctl", good);
  r = run({"run", "feedback-poll"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "feedback: 1 signal(s) ingested\n");
  {
    store::Db con = store::Db::open(db);
    // The digits before the colon are the recommendation id, so the test needn't assume which id
    // the notice got.
    const auto rec = std::stoll(plain.substr(0, plain.find(':')));
    auto row = con.query_one("SELECT rec_id, signal FROM feedback");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get_int("rec_id"), rec);
    EXPECT_EQ(row->get_text("signal"), "confirm");
    EXPECT_EQ(con.scalar_text("SELECT outcome FROM recommendations WHERE id = ?", {rec}),
              std::optional<std::string>("confirm"));
    // Approved by the owner and run once (this profile has no mail account to send with).
    auto action = con.query_one("SELECT status, approved_by FROM action_outbox WHERE id = 1");
    EXPECT_EQ(action->get_text("approved_by"), "owner");
    // Ruling out both waiting states shows that the action was run, without fixing how the run
    // ended.
    EXPECT_NE(action->get_text("status"), "proposed");
    EXPECT_NE(action->get_text("status"), "approved");
    // The second notice stays undecided, although its signature was used in one of the forgeries.
    EXPECT_EQ(con.scalar_text("SELECT status FROM action_outbox WHERE id = 2"), std::optional<std::string>("proposed"));
    EXPECT_EQ(store::kv_get(con, "feedback_cursor"), event);
    EXPECT_TRUE(store::kv_get(con, "arrival.feedback"));
    auto hb = con.query_one("SELECT last_ok, last_error FROM heartbeats WHERE connector = 'feedback'");
    ASSERT_TRUE(hb);
    // The epoch is the value a heartbeat gets when no poll has succeeded yet, so any other time
    // means this one was noted as a success.
    EXPECT_NE(hb->get_text("last_ok"), "1970-01-01T00:00:00Z");
    EXPECT_FALSE(hb->opt_text("last_error"));
  }
  const auto sent = publishes();
  // The single new publish is the receipt.
  ASSERT_EQ(sent.size(), before + 1);
  EXPECT_EQ(sent.back()["title"], "Kavio: done");
  EXPECT_EQ(sent.back()["priority"], 2);

  r = run({"run", "feedback-poll"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "feedback: 0 signal(s) ingested\n");
  EXPECT_EQ(publishes().size(), before + 1);
}

TEST_F(FeedbackJob, ReplayedEventsApplyOnceAndTheCursorNeverMovesBack) {
  auto r = run({"action", "draft-email", "bob@example.org", "See you at five", "--subject", "Friday", "--notify"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // Both buttons belong to the first notice, so the reject and the confirm compete for the same
  // action.
  const std::string reject1 = confirm_body("✗ Leave it");
  const std::string confirm1 = confirm_body();
  r = run({"action", "draft-email", "eve@example.org", "Hi", "--subject", "Other", "--notify"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::string confirm2 = confirm_body();
  // The fake serves the queued events again on every poll, so the cursor sent with the request
  // can't filter them out and the poll itself has to.
  ntfy.replay_every_poll("ctl");
  ntfy.queue("ctl", reject1);
  ntfy.queue("ctl", confirm1);
  ntfy.queue("ctl", confirm2);
  // This event applies nothing, yet its id is the cursor expected below: a tap that lost to an
  // earlier decision is still passed.
  const std::string last = ntfy.queue("ctl", confirm2);   // a second tap on the same button

  std::size_t after_first = 0;
  for (int poll = 1; poll <= 3; ++poll) {
    r = run({"run", "feedback-poll"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The confirm after the reject of the same notice, and the second tap on
    // the same button, lost to the first decision: no signal of theirs.
    EXPECT_EQ(r.out, poll == 1 ? "feedback: 2 signal(s) ingested\n" : "feedback: 0 signal(s) ingested\n") << poll;
    store::Db con = store::Db::open(db);
    EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM feedback"), 2) << "the first tap of each notice; repeats add none";
    // Two rows with two distinct ids: the reject of the first notice and the first confirm of the
    // second.
    EXPECT_EQ(con.scalar_int("SELECT COUNT(DISTINCT event_id) FROM feedback"), 2);
    EXPECT_EQ(store::kv_get(con, "feedback_cursor"), last) << poll;
    EXPECT_EQ(con.scalar_text("SELECT status FROM action_outbox WHERE id = 1"), std::optional<std::string>("rejected"));
    EXPECT_EQ(con.scalar_text("SELECT approved_by FROM action_outbox WHERE id = 2"), std::optional<std::string>("owner"));
    // Settled once: a repeat approves, runs and reports nothing again.
    if (poll == 1) after_first = publishes().size();
    // At poll 1 this compares the count with itself; it has force at polls 2 and 3, where one more
    // receipt would fail it.
    EXPECT_EQ(publishes().size(), after_first) << poll;
  }
}

TEST_F(FeedbackJob, ARefusedPollSaysSoAndExitsOne) {
  ntfy.fail("/ctl/json", 502);
  const auto r = run({"run", "feedback-poll"});
  EXPECT_EQ(r.exit_code, 1);
  // Comparing the whole of standard error also proves that neither the topic nor its URL is
  // printed.
  EXPECT_EQ(r.err, "quendo: feedback poll failed: control topic answered HTTP 502\n");
  EXPECT_EQ(r.out, "");
  store::Db con = store::Db::open(db);
  EXPECT_EQ(con.scalar_text("SELECT last_error FROM heartbeats WHERE connector = 'feedback'"),
            std::optional<std::string>("feedback_poll_failed"));
}

TEST_F(FeedbackJob, AReplyOverTheCapEndsThePollWithOneLineNamingOnlyTheHost) {
  // One byte over the cap, with status 200 and nothing but newlines, so size is the only ground
  // for refusal.
  ntfy.fail("/ctl/json", 200, 1, std::string(1024 * 1024 + 1, '\n'));
  const auto r = run({"run", "feedback-poll"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "quendo: feedback poll failed: control topic reply from 127.0.0.1 is larger than 1 MiB\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace kavio::feedback
