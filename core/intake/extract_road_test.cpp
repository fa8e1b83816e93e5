// The program itself: `run messages` over a real database file with the fake
// model server as the owner's local engine.
#include "intake/extract.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "testing/peers/fake_ntfy.hpp"
#include "util/clock.hpp"
#include "util/process.hpp"

namespace kavio::intake::extract {
namespace {

using json = nlohmann::ordered_json;
using kavio::testing::peers::FakeModelServer;

// The extraction requests among everything the engine received (the
// decisions pass reads messages through the same engine).
std::size_t extract_requests(const FakeModelServer& engine) {
  std::size_t n = 0;
  for (const auto& r : engine.requests()) {
    // Parsing runs with exceptions off, so a request body that is not JSON becomes a discarded
    // value; is_object() rejects it and it counts as zero instead of ending the test.
    const json body = json::parse(r.body, nullptr, false);
    // The contains() check has to come before the comparison, because operator[] on a const json
    // object with a missing key is undefined. A request of the decisions pass carries another
    // format and adds 0.
    n += body.is_object() && body.contains("format") && body["format"] == EXTRACT_SCHEMA() ? 1 : 0;
  }
  return n;
}

// (processed, extract_attempts).
std::pair<std::int64_t, std::int64_t> rs(std::int64_t processed, std::int64_t attempts) { return {processed, attempts}; }

// Runs the built program as a separate process against a database copy in a temporary directory of
// its own. The order in a test is configure(), add rows, run(), then reopen the database and look
// at what the program wrote. The tests drop or close their own connection before each run(), so
// the program has the file to itself.
class ExtractRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    build_ = std::getenv("KAVIO_BUILD_DIR");
    // A fatal failure here keeps the test body from running, where run() would otherwise build a
    // std::string from a null pointer.
    ASSERT_NE(build_, nullptr);
    dir_ = store::testing::make_temp_dir("kavio-extract-road");
    db_ = store::testing::fresh_db_copy(dir_);
    std::filesystem::create_directories(dir_ / "spool");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup cannot hide the test's own
    // result. If SetUp stopped early, dir_ is still empty and nothing is removed.
    std::filesystem::remove_all(dir_, ec);
  }
  // Writes the whole config file anew, so a second call replaces the first; that is how a test
  // moves the same database from a stopped engine to a live one. The temporary stream closes at
  // the end of the statement, which puts the text on disk before run() starts the program.
  void configure(int port) {
    std::ofstream(dir_ / "config.yaml") << "timezone: Europe/Berlin\nquiet_hours: []\n"
                                        << "local_model:\n  provider: ollama\n  name: small-m\n  base_url: http://127.0.0.1:"
                                        << port << "\ninference:\n  mode: hybrid\nmessages:\n  spool_dir: "
                                        << (dir_ / "spool").string() << "\n";
  }
  // Starts one complete pass of the program and waits for it. A caller sees its effects through
  // the database, the fake servers' request lists and the returned output.
  util::ProcessResult run() {
    util::ProcessOptions opts;
    // Home, database, config and keychain file all point into the test's directory, so two tests
    // share no state through them.
    opts.env = std::map<std::string, std::string>{{"HOME", dir_.string()},
                                                  {"PATH", "/usr/bin:/bin"},
                                                  {"QUENDO_DB", db_},
                                                  {"QUENDO_CONFIG", (dir_ / "config.yaml").string()},
                                                  {"KAVIO_KEYCHAIN", "file"},
                                                  {"KAVIO_KEYCHAIN_FILE", (dir_ / "items.json").string()}};
    opts.timeout = std::chrono::seconds(120);
    auto r = util::run_process({std::string(build_) + "/core/kavio-core", "run", "messages"}, opts);
    // EXPECT rather than ASSERT: a bad exit code is reported with both output streams, and the
    // caller still gets the result for its own checks.
    EXPECT_EQ(r.exit_code, 0) << r.output << r.error_output;
    return r;
  }
  store::Db open() { return store::Db::open(db_); }
  // Stores one incoming direct message and returns its row id, which the tests use to build the
  // "message:<id>" references. An empty alias stands for a sender without an entity.
  std::int64_t add(store::Db& con, const std::string& body, const std::string& ts, const std::string& alias) {
    con.exec(
        "INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, sender_alias, ts, body,"
        " is_from_me, conversation_kind) VALUES ('whatsapp', ?, '4915111111@s.whatsapp.net', '4915111111', 'Marta',"
        " ?, ?, ?, 0, 'direct')",
        {"r" + std::to_string(++seq_), alias, ts, body});
    const auto id = con.last_insert_rowid();
    // Without the commit the row would stay invisible to the program, which reads through a
    // connection in another process.
    con.commit();
    return id;
  }
  // Gives the pair in the same order as rs(), so a test can compare both columns in one check. The
  // id must belong to a stored message, because the row is dereferenced directly.
  std::pair<std::int64_t, std::int64_t> state(store::Db& con, std::int64_t id) {
    auto r = con.query_one("SELECT processed, extract_attempts FROM messages WHERE id = ?", {id});
    return {r->get_int("processed"), r->get_int("extract_attempts")};
  }

  const char* build_ = nullptr;
  std::filesystem::path dir_;
  std::string db_;
  int seq_ = 0;
};

// Stored times near the real now, inside the processing window the program reads.
std::string ago(int minutes) {
  return util::iso_utc(util::SystemClock().now() - std::chrono::minutes(minutes));
}
// A day three days on, as YYYY-MM-DD.
std::string day_ahead() { return util::iso_utc(util::SystemClock().now() + std::chrono::hours(72)).substr(0, 10); }

// Builds an engine reply in two layers: the extraction result is dumped to a string and placed in
// the chat message's content, since a chat engine returns model output as text. The outer "json"
// member holds the body the fake server sends.
json tent_answer() {
  // The time is 18:00 at offset +01:00, which is 17:00 UTC, the due_by the first test expects. The
  // quote repeats the stored message text word for word, and the evidence list is left empty on
  // purpose: the stored promise must name its message all the same.
  const json item = {{"kind", "promise"},
                     {"who", nullptr},
                     {"what", "Bring the tent back on Friday"},
                     {"when", day_ahead() + "T18:00:00+01:00"},
                     {"temporal_role", "unknown"},
                     {"owner_role", "owner_recipient"},
                     {"speech_act", "commitment"},
                     {"addressee", "me"},
                     {"confidence", 0.9},
                     {"quote", "I'll bring your tent back on Friday"},
                     {"evidence_message_ids", json::array()}};
  const json content = {{"profile_facts", json::array()}, {"extractions", json::array({item})}};
  return json{{"json",
               {{"model", "small-m"}, {"message", {{"role", "assistant"}, {"content", content.dump()}}}, {"done", true}}}};
}

TEST_F(ExtractRoad, AnIncomingPromiseBecomesATentativePromiseOwedToTheOwner) {
  FakeModelServer engine;
  // The fake goes on serving its last scripted answer, so the decisions pass gets this extraction
  // reply too and cannot read it as a reasoning.
  engine.script("/api/chat", json::array({tent_answer()}));
  configure(engine.port());
  std::int64_t id = 0;
  std::string alias;
  // Kept in a variable because the same text is expected in the prompt below; a second call to
  // ago() could give a later time.
  const std::string sent_at = ago(60);
  {
    auto con = open();
    // The entity comes first because its alias goes into the message row, from where the program
    // takes the name it shows the model.
    alias = privacy::add_entity(con, "Marta", "person", "friend");
    id = add(con, "I'll bring your tent back on Friday", sent_at, alias);
  }
  auto r = run();
  // Fatal on purpose, since the next line indexes the first request.
  ASSERT_EQ(extract_requests(engine), 1u) << r.output << r.error_output;
  const json sent = json::parse(engine.requests()[0].body);
  EXPECT_EQ(sent["format"], EXTRACT_SCHEMA());
  const std::string user = sent["messages"][1]["content"].get<std::string>();
  // The leading newline in the needle makes sure the entry starts a line of its own. For id 1 that
  // line begins "- message:1 TARGET | ", followed by the time, the alias and the text.
  EXPECT_NE(user.find("\n- message:" + std::to_string(id) + " TARGET | " + sent_at + " | " + alias +
                      ": I'll bring your tent back on Friday"),
            std::string::npos)
      << user;
  EXPECT_EQ(user.find("Marta"), std::string::npos) << "the window names the sender by alias";

  auto con = open();
  // Processed with zero attempts: the attempt counter records failures, not successful reads.
  EXPECT_EQ(state(con, id), rs(1, 0));
  auto promises = con.query("SELECT * FROM promises");
  ASSERT_EQ(promises.size(), 1u) << r.error_output;
  const auto& p = promises[0];
  EXPECT_EQ(p.get_text("direction"), "other_to_owner");
  EXPECT_EQ(p.get_text("made_to"), alias);
  EXPECT_EQ(p.opt_text("due_by"), day_ahead() + "T17:00:00Z");
  EXPECT_EQ(p.get_text("due_basis"), "date_resolved_time_defaulted");
  EXPECT_EQ(p.get_int("user_confirmed"), 0);
  EXPECT_EQ(p.get_text("source"), "message");
  // The scripted item named no evidence, so this reference was supplied by the program from the
  // message it was reading.
  EXPECT_EQ(json::parse(p.get_text("provenance")), json::array({"message:" + std::to_string(id)}));
  auto readings = con.query("SELECT speech_act FROM message_readings WHERE message_id = ?", {id});
  ASSERT_EQ(readings.size(), 1u);
  EXPECT_EQ(readings[0].get_text("speech_act"), "commitment");
  // Filtered by purpose, because the decisions pass goes through the same engine and its calls are
  // not the subject here.
  auto calls = con.query("SELECT ok FROM llm_calls WHERE purpose = 'message-extract'");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].get_int("ok"), 1);
  con.close();

  // Read once: the next run asks nothing (the failed reasoning waits for its retry time).
  const std::size_t asked = engine.requests().size();
  run();
  EXPECT_EQ(extract_requests(engine), 1u);
  EXPECT_EQ(engine.requests().size(), asked);
}

// Follows one message through five failed passes to the give-up, then through the requeue once an
// engine answers, and shows that a message behind it pays nothing for the outage.
TEST_F(ExtractRoad, AStoppedEngineCountsAttemptsAndTheFirstAnswerRequeuesTheGiveUps) {
  int stopped_port = 0;
  {
    // A server that has already been destroyed yields a port on which nothing listens any more, so
    // connections fail at once.
    FakeModelServer gone;
    stopped_port = gone.port();
  }
  configure(stopped_port);
  std::int64_t first = 0, second = 0;
  {
    auto con = open();
    first = add(con, "See you on Friday", ago(60), "");
    // Five minutes newer than the first message, so it stands behind it in the queue.
    second = add(con, "And the tent?", ago(55), "");
  }
  // The first message goes through (0,1), (0,2), (0,3), (0,4) and then (1,5): the fifth failure
  // marks it processed, which is the give-up.
  for (int pass = 1; pass <= 5; ++pass) {
    SCOPED_TRACE(pass);
    run();
    auto con = open();
    // The pass ends after the failing message: the second waits untouched.
    EXPECT_EQ(state(con, first), rs(pass == 5 ? 1 : 0, pass));
    EXPECT_EQ(state(con, second), rs(0, 0));
  }
  FakeModelServer engine;
  // An empty extraction list is a valid answer, so it counts as a successful read that stores
  // nothing.
  engine.script("/api/chat",
                json::array({json{{"json",
                                   {{"model", "small-m"},
                                    {"message", {{"role", "assistant"}, {"content", "{\"extractions\": []}"}}},
                                    {"done", true}}}}}));
  configure(engine.port());
  auto r = run();
  // The count is 1 because only the first message had been given up; the second was still waiting
  // with no attempts.
  EXPECT_NE(r.error_output.find("quendo: model answering again \u2014 1 message(s) abandoned while it was down are "
                                "queued again"),
            std::string::npos)
      << r.error_output;
  {
    auto con = open();
    // The success came from the second message. It put the first back with its counter cleared,
    // but the first is not read again within the same run.
    EXPECT_EQ(state(con, first), rs(0, 0));
    EXPECT_EQ(state(con, second), rs(1, 0));
  }
  run();
  auto con = open();
  EXPECT_EQ(state(con, first), rs(1, 0));
  // One request for each message: the five passes against the stopped port never reached this
  // server.
  EXPECT_EQ(extract_requests(engine), 2u);
}

// The model copied the list of choices, "promise|date", instead of picking one. That is a bad
// answer and not an outage, so extract_attempts stays 0 and the wait is kept in the retry state.
TEST_F(ExtractRoad, AnEchoedKindLeavesTheMessageUnreadAndWaitingWithoutAPromise) {
  FakeModelServer engine;
  const json item = {{"kind", "promise|date"}, {"what", "Bring the tent"}, {"confidence", 0.9}};
  engine.script("/api/chat",
                json::array({json{{"json",
                                   {{"model", "small-m"},
                                    {"message", {{"role", "assistant"}, {"content", json{{"extractions", json::array({item})}}.dump()}}},
                                    {"done", true}}}}}));
  configure(engine.port());
  std::int64_t id = 0;
  {
    auto con = open();
    id = add(con, "I'll bring your tent back on Friday", ago(60), "");
  }
  run();
  {
    auto con = open();
    EXPECT_EQ(state(con, id), rs(0, 0));
    EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM promises"), 0);
    const auto waiting = retry_state(con, id);
    // Fatal, because the two checks after it dereference the optional.
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->status, "retrying");
    EXPECT_EQ(waiting->failure, "invalid_response");
  }
  // Both requests belong to the single run above: after an invalid answer the program asks once
  // more before it sets the message aside.
  EXPECT_EQ(extract_requests(engine), 2u);
  // The next run comes before the back-off ends: the model is not asked again.
  run();
  EXPECT_EQ(extract_requests(engine), 2u);
}

// The decisions pass after extraction: a promise from the owner's son is
// asked about through the gate; a list newsletter is never shown to a model.
TEST_F(ExtractRoad, ThePromiseIsAskedAboutAndTheNewsletterIgnoredUnread) {
  FakeModelServer engine;
  testing::peers::FakeNtfy ntfy;
  std::int64_t id = 0, news = 0;
  std::string alias;
  {
    auto con = open();
    // The relation "son" is what later puts the recommendation into the "family" domain.
    alias = privacy::add_entity(con, "Marta", "person", "son");
    id = add(con, "I'll bring your tent back on Friday", ago(60), alias);
    // Inserted by hand because add() writes WhatsApp rows only. The bulk flag and its reason are
    // set as columns, and the reason comes back in the decision's reason codes.
    con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body, subject, is_bulk, bulk_reason)"
             " VALUES ('mail', 'n1', 'news@shop.example', ?, 'Spring sale ends Friday', 'Sale', 1, 'list_id')",
             {ago(50)});
    news = con.last_insert_rowid();
    con.commit();
  }
  // Built after the insert, because the evidence must cite the real message id.
  const json engagement = {{"classification", "personal"},  {"disposition", "owner_input"},
                           {"benefit_kind", "relationship"}, {"standing_duty", ""},
                           {"benefit", "Keeps track of the lent tent"}, {"decision", "Whether to confirm the return"},
                           {"missing_fact", "Which Friday"},  {"watch_for", ""},
                           {"outcome_improvable", true},      {"worth_cost", true},
                           {"owner_input_needed", true},      {"confidence", 0.8},
                           {"evidence_refs", json::array({"message:" + std::to_string(id)})}};
  const json reasoning = {{"engagement", engagement},
                          {"summary", "Marta will bring the tent back on Friday."},
                          {"interpretation", "A concrete promise to return a borrowed tent."},
                          {"decision_hint", "ask"},
                          {"confidence", 0.8},
                          {"reason_codes", json::array()}};
  // Order matters: extraction runs first and takes the promise, then the decisions pass takes the
  // reasoning.
  engine.script("/api/chat",
                json::array({tent_answer(), json{{"json",
                                                  {{"model", "small-m"},
                                                   {"message", {{"role", "assistant"}, {"content", reasoning.dump()}}},
                                                   {"done", true}}}}}));
  // The local and the remote seat point at the same fake engine, so the last loop of the test sees
  // a request whichever route it took. Quiet hours start and end at the same time, and the test
  // expects its notification at whatever hour it runs.
  const json cfg = {{"timezone", "Europe/Berlin"},
                    {"quiet_hours", json::array({"00:00", "00:00"})},
                    {"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine.base_url()}}},
                    {"model", {{"provider", "openai_compat"}, {"name", "gpt-x"}, {"base_url", engine.base_url() + "/v1"}}},
                    {"inference", {{"mode", "hybrid"}}},
                    {"interventions", {{"spontaneous", true}}},
                    {"ntfy", {{"url", ntfy.base_url()}, {"topic", "kavio-test"}, {"full_text", true}}},
                    {"messages", {{"spool_dir", (dir_ / "spool").string()}}}};
  std::ofstream(dir_ / "config.yaml") << cfg.dump();   // JSON is YAML
  auto r = run();

  auto con = open();
  const std::string ref = "message:" + std::to_string(id);
  const auto reading = con.query_one("SELECT * FROM intake_reasoning WHERE source_ref = ?", {ref});
  ASSERT_TRUE(reading) << r.output << r.error_output;
  // The scripted summary said "Marta", and the stored one carries the alias instead.
  EXPECT_EQ(reading->get_text("summary"), alias + " will bring the tent back on Friday.");
  // The program records the engagement decision with the reading.
  const auto receipt = store::kv_get(con, "engagement.message:" + std::to_string(id));
  ASSERT_TRUE(receipt);
  EXPECT_EQ(json::parse(*receipt)["disposition"], "owner_input");
  const auto d = con.query_one("SELECT * FROM intake_decisions WHERE source_ref = ?", {ref});
  ASSERT_TRUE(d) << r.output << r.error_output;
  EXPECT_EQ(d->get_text("decision"), "ask");
  EXPECT_EQ(d->get_text("action_type"), "confirm_promise");
  // Still open, because the owner has yet to answer; the newsletter's decision below is resolved
  // at once.
  EXPECT_EQ(d->get_int("resolved"), 0);
  ASSERT_FALSE(d->is_null("recommendation_id")) << r.error_output;
  const auto rec = con.query_one("SELECT * FROM recommendations WHERE id = ?", {d->get_int("recommendation_id")});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->get_text("type"), "message_promise_confirmation");
  EXPECT_EQ(rec->get_text("domain"), "family");
  const json published = ntfy.requests();
  ASSERT_EQ(published.size(), 1u) << r.error_output;
  // The recorded notification body is itself JSON text, hence a second parse.
  const json sent = json::parse(published[0]["body"].get<std::string>());
  EXPECT_EQ(sent["title"], "Kavio: someone owes you this");
  const std::string body = sent["message"];
  // The owner reads the real name again, although the database holds the alias. rfind with
  // position 0 matches at the very start only, so the text has to begin with these words.
  EXPECT_EQ(body.rfind("Marta said they'd \"Bring the tent back on Friday\"", 0), 0u) << body;
  EXPECT_NE(body.find("Tap Track it if you want me holding it."), std::string::npos) << body;

  const auto ignored = con.query_one("SELECT * FROM intake_decisions WHERE source_ref = ?",
                                     {"message:" + std::to_string(news)});
  ASSERT_TRUE(ignored);
  EXPECT_EQ(ignored->get_text("decision"), "ignore");
  EXPECT_EQ(ignored->get_text("action_type"), "bulk_mail_not_judged");
  // The general code comes first, followed by the bulk_reason stored with the row.
  EXPECT_EQ(json::parse(ignored->get_text("reason_codes")), json::array({"bulk_mail", "list_id"}));
  EXPECT_EQ(ignored->get_int("resolved"), 1);
  // Covers both passes, since extraction and decisions send their requests to this engine.
  for (const auto& req : engine.requests()) EXPECT_EQ(req.body.find("Spring sale"), std::string::npos);
}

}  // namespace
}  // namespace kavio::intake::extract
