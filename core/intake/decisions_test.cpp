// Reasoning, the judge and the decision ladder on a real database file, with
// the fake model server as both the local engine and the gateway's seat.
#include "intake/decisions.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/wiring.hpp"
#include "engagement/engagement.hpp"
#include "intake/admission.hpp"
#include "intake/intake_state.hpp"
#include "preparation/basis.hpp"
#include "intake/reason.hpp"
#include "llm/api_keys.hpp"
#include "llm/testing/llm_test_db.hpp"
#include "memory/memory_formation.hpp"
#include "app/wiring.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"
#include "testing/peers/recording_push.hpp"
#include "util/errors.hpp"
#include "util/normalise.hpp"

namespace kavio::intake::decisions {
namespace {

using json = nlohmann::ordered_json;
using kavio::testing::peers::FakeModelServer;
using kavio::testing::peers::RecordingPush;

// Wraps a reading in the reply shape the local engine sends from /api/chat. A string goes through
// unchanged and other JSON is serialised, because the reply's content field is text that the
// reader must parse for itself.
json local_answer(const json& content) {
  return json{{"json",
               {{"model", "small-m"},
                {"message", {{"role", "assistant"}, {"content", content.is_string() ? content.get<std::string>() : content.dump()}}},
                {"done", true}}}};
}

// The same idea for the gateway's seat: a chat completion in the OpenAI-compatible shape, with the
// text under choices[0].message.content and a small token usage beside it. The event tests pass
// the judge's JSON through here as a string.
json cloud_answer(const std::string& content) {
  return json{{"json",
               {{"id", "c1"},
                {"model", "gpt-x"},
                {"choices", json::array({{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})},
                {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 5}}}}}};
}

// Builds a reading that satisfies the required fields of the schema, so a test changes just the
// part it is about. `target` becomes the sole engagement evidence and must be a reference offered
// for that call. Tables built before their rows exist pass "x" and put the real reference in
// later.
json reading(const std::string& hint, double confidence, const std::string& target,
             const json& codes = json::array(), const std::string& summary = "Friend1 will bring the tent back.") {
  return json{{"engagement", {{"disposition", "engage"}, {"evidence_refs", json::array({target})}}},
              {"summary", summary},
              {"interpretation", "A concrete offer to return a borrowed item."},
              {"decision_hint", hint},
              {"confidence", confidence},
              {"missing_context", json::array()},
              {"suggested_questions", json::array()},
              {"reason_codes", codes}};
}

// The defaults describe an inbound direct message from a known, aliased sender, sent two hours
// before the fixture's clock and so not historical. Tests override single fields with designated
// initialisers, which C++ requires in declaration order: `.alias` before `.kind`, `.kind` before
// `.source`. An empty alias stands for an unknown sender.
struct NewMessage {
  std::string body = "I'll bring the tent back on Friday";
  std::string ts = "2026-03-04T10:00:00Z";
  bool from_me = false;
  std::string chat = "+4915111111";
  std::string sender = "+4915111111";
  std::string alias = "[[Friend1]]";
  std::string kind = "direct";
  std::string source = "signal";
  bool bulk = false;
  std::string bulk_reason{};
};

// Runs the ladder against a database and one scripted HTTP server. The server lives for the whole
// suite, while its scripts, the seams and the keychain lookup are process-wide or shared state
// that SetUp puts back before a test starts. Model replies must be scripted before the call that
// consumes them.
class Decisions : public llm::LlmDbTest {
 protected:
  static void SetUpTestSuite() { engine = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete engine;
    engine = nullptr;
  }
  void SetUp() override {
    LlmDbTest::SetUp();
    // The server is shared, so requests recorded by an earlier test have to go first: tests read
    // requests().at(0) and expect exact call counts.
    engine->reset();
    // A lookup that finds nothing keeps keys stored on the developer's machine from influencing a
    // run.
    llm::api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
    set_seams({});
    // The action seam is held apart from Seams. That is why a test can replace all the seams later
    // with set_seams(s) and still get a row in action_outbox.
    app::wiring::decision_proposals();
  }
  void TearDown() override {
    // Seams hold lambdas that may capture a test's locals by reference, such as `linked` in the
    // proposal test. Dropping them here keeps a later test from calling into a stack frame that is
    // gone.
    set_seams({});
    llm::api_keys::set_keychain_lookup({});
    LlmDbTest::TearDown();
  }
  // Both models point at the same server and are told apart by path: /api/chat for the local
  // engine, /v1/chat/completions for the gateway. The Berlin zone is what the expected texts rely
  // on, so 10:00Z in March appears as 11:00. With `cloud` false there is no gateway model at all.
  json cfg(bool cloud = true) {
    json c = {{"timezone", "Europe/Berlin"},
              {"quiet_hours", json::array({"00:00", "00:00"})},
              {"local_model", {{"provider", "ollama"}, {"name", "small-m"}, {"base_url", engine->base_url()}}},
              {"inference", {{"mode", "hybrid"}}},
              {"interventions", {{"spontaneous", true}}}};
    if (cloud) c["model"] = {{"provider", "openai_compat"}, {"name", "gpt-x"}, {"base_url", engine->base_url() + "/v1"}};
    return c;
  }
  // Stores a message that is already marked processed and returns its id. An empty chat or alias
  // becomes NULL rather than an empty string, and a message from the owner gets an empty sender
  // and no alias. `seq_` gives distinct record ids (r1, r2, ...). The commit matters because later
  // checks expect no transaction to be left open.
  std::int64_t add(const NewMessage& m) {
    con.exec(
        "INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, is_from_me,"
        " conversation_kind, processed, is_bulk, bulk_reason) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 1, ?, ?)",
        {m.source, "r" + std::to_string(++seq_), m.chat.empty() ? store::Param() : store::Param(m.chat),
         m.from_me ? std::string() : m.sender, m.from_me || m.alias.empty() ? store::Param() : store::Param(m.alias),
         m.ts, m.body, m.from_me, m.kind, m.bulk, m.bulk_reason});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Stores an unconfirmed promise candidate. The link to the message is the provenance array, for
  // example ["message:7"], so `msg` has to be the id that add() returned. Passing nullopt for
  // `due` stores no due date, as the clarify case does.
  std::int64_t promise(std::int64_t msg, const std::string& what, const std::string& made_to = "[[Friend1]]",
                       const std::string& direction = "other_to_owner",
                       const std::optional<std::string>& due = std::string("2026-03-06T17:00:00Z")) {
    con.exec("INSERT INTO promises (made_to, what, made_on, due_by, source, user_confirmed, provenance, direction)"
             " VALUES (?, ?, '2026-03-04T10:01:00Z', ?, 'message', 0, ?, ?)",
             {made_to, what, due, json::array({ref(msg)}).dump(), direction});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Stores a promoted event tied to its message through both source_record_id and provenance. The
  // defaults describe a precisely timed event: not all-day, with a known time and datetime
  // precision. `ts` is UTC, so 13:30Z is 14:30 in the configured zone.
  std::int64_t event(std::int64_t msg, const std::string& ts, const std::string& summary, json extra = json::object(),
                     const std::string& type = "date") {
    json payload = {{"summary", summary},
                    {"who", ""},
                    {"source_record_id", ref(msg)},
                    {"provenance", json::array({ref(msg)})},
                    {"confidence", 0.9},
                    {"all_day", false},
                    {"date_precision", "datetime"},
                    {"time_known", true}};
    // Applied after the defaults, so an extra key with the same name wins; {"all_day", true} would
    // turn the event into an all-day one.
    for (const auto& [k, v] : extra.items()) payload[k] = v;
    con.exec("INSERT INTO events (ts, source, type, payload) VALUES (?, 'message', ?, ?)", {ts, type, payload.dump()});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  static std::string ref(std::int64_t id) { return "message:" + std::to_string(id); }
  // Returns a snapshot: an UPDATE made afterwards does not show in it. The id must exist, since
  // the query result is dereferenced unchecked.
  store::Row row(std::int64_t id) { return *con.query_one("SELECT * FROM messages WHERE id = ?", {id}); }
  std::optional<store::Row> decision(std::int64_t id) {
    return con.query_one("SELECT * FROM intake_decisions WHERE source_ref = ?", {ref(id)});
  }
  // Counts requests to the local engine's path alone, so calls to the judge on the same server do
  // not disturb the number.
  std::size_t local_calls() {
    std::size_t n = 0;
    for (const auto& r : engine->requests()) n += r.path == "/api/chat" ? 1 : 0;
    return n;
  }
  // Reads the row afresh on each call, so the ladder sees the message as it is now. A test that
  // needs an outdated row must call decide_message itself. `at` replaces the noon clock, for
  // instance to reach a retry time.
  int decide(std::int64_t id, const util::Clock* at = nullptr) {
    return decide_message(con, cfg(), at ? *at : clock_, deliver::Push::of(pushes.push()), row(id));
  }

  static FakeModelServer* engine;
  RecordingPush pushes;
  // Noon UTC on 4 March 2026. Expected receipts, retry times and the historical cutoff in these
  // tests are all worked out from this instant.
  const util::FixedClock clock_{*util::parse_iso_utc("2026-03-04T12:00:00Z")};
  int seq_ = 0;
};
FakeModelServer* Decisions::engine = nullptr;

// ---- The reasoning contract -------------------------------------------------------

TEST(ReasonValidate, RepairsThenHoldsTheStrictContract) {
  // Nearly every field is deliberately a little off: padded text, a list where text is expected,
  // text where a list is expected, a percentage, stray punctuation and mixed case. Validation has
  // to repair these rather than refuse the reading.
  json ok = {{"summary", " A  summary "}, {"interpretation", json::array({"Two", "parts"})},
             {"decision_hint", "Remember."}, {"confidence", "85%"},
             {"missing_context", json::array({"a", " ", "b", "c", "d", "e", "f"})},
             {"suggested_questions", "Who is Sam?"}, {"reason_codes", json::array({"Durable-Context", "a sentence here"})},
             {"memory_proposal", {{"key", "k"}}}};
  // A list holding exactly one object is unwrapped. The table below shows that a list of two is
  // refused, since there is no telling which one is meant.
  const auto r = reason::validate(json::array({ok}));
  EXPECT_EQ(r.decision_hint, "remember");
  EXPECT_DOUBLE_EQ(r.confidence, 0.85);
  // Trimming touches the ends alone; the double space inside the summary survives.
  EXPECT_EQ(r.summary, "A  summary");
  EXPECT_EQ(r.interpretation, "Two parts");
  // Blank entries go first and the cap of four applies after that: from a, " ", b, c, d, e, f the
  // blank is dropped and a to d remain. Capping first would have left just three.
  EXPECT_EQ(r.missing_context, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(r.suggested_questions, std::vector<std::string>{"Who is Sam?"});
  // Codes are lowercased and hyphens become underscores, so "Durable-Context" turns into
  // durable_context. An entry that reads as a sentence is dropped instead of being squeezed into a
  // code.
  EXPECT_EQ(r.reason_codes, std::vector<std::string>{"durable_context"});
  ASSERT_TRUE(r.memory_proposal);
  // A single entry is cut to 160 characters, so the 200 given here lose their last 40.
  ok["missing_context"] = json::array({std::string(200, 'x')});
  EXPECT_EQ(reason::validate(ok).missing_context.at(0).size(), 160u);

  struct Bad {
    json payload;
    std::string message;
  };
  json echo = ok, no_summary = ok, no_interp = ok, no_conf = ok;
  // Two choices joined by a slash repeat the prompt's options instead of picking one. Unlike the
  // stray full stop in "Remember.", this cannot be repaired without guessing, so it must throw.
  echo["decision_hint"] = "act/ask";
  no_summary["summary"] = "  ";
  no_interp.erase("interpretation");
  no_conf.erase("confidence");
  // The refusal text is compared exactly, because callers log the reason. The first two payloads
  // fail on their shape before any field is looked at; the rest lack one required field, and a
  // summary of spaces counts as missing.
  for (const Bad& b : std::vector<Bad>{{json("[1, 2]"), "reasoning payload is not a JSON object"},
                                       {json::array({ok, ok}), "reasoning payload is not a JSON object"},
                                       {no_summary, "reasoning payload missing summary"},
                                       {no_interp, "reasoning payload missing interpretation"},
                                       {no_conf, "reasoning payload has invalid confidence"}}) {
    try {
      reason::validate(b.payload);
      ADD_FAILURE() << b.payload.dump();
    } catch (const util::PayloadError& e) {
      EXPECT_EQ(e.reason(), b.message);
    }
  }
  EXPECT_THROW(reason::validate(echo), util::PayloadError);
}

// The schema is built per call from the references on offer, so a constrained engine can cite
// nothing but messages it was shown. The order given is kept, and minItems of 1 rules out an empty
// citation.
TEST(ReasonSchema, NarrowsTheEngagementReferencesPerCall) {
  const json s = reason::REASONING_SCHEMA({"message:3", "message:2"});
  EXPECT_EQ(s["required"], json::array({"summary", "interpretation", "decision_hint", "confidence", "engagement"}));
  const json& refs = s["properties"]["engagement"]["properties"]["evidence_refs"];
  EXPECT_EQ(refs["minItems"], 1);
  EXPECT_EQ(refs["items"]["enum"], json::array({"message:3", "message:2"}));
  EXPECT_EQ(s["properties"]["memory_proposal"]["additionalProperties"], false);
}

// Follows one reading from prompt to stored row and then replaces it. The caller gets the plain
// name back, while the table receives the alias.
TEST_F(Decisions, ReasoningIsStoredAliasedOncePerMessage) {
  privacy::add_entity(con, "Sam Porter", "person", "son");
  // Same chat and an hour earlier, so this message joins the target's context window and becomes a
  // second permitted reference.
  const auto before = add({.body = "Where is the tent?", .ts = "2026-03-04T09:00:00Z"});
  const auto id = add({});
  engine->script("/api/chat", json::array({local_answer(reading("remember", 0.8, ref(id), json::array({"durable_context"}),
                                                                "Sam Porter returns the tent."))}));
  const auto r = reason::reason_message(con, cfg(), clock_, ref(id), row(id), json::array());
  EXPECT_EQ(r.summary, "Sam Porter returns the tent.");
  const auto stored = con.query_one("SELECT * FROM intake_reasoning WHERE source_ref = ?", {ref(id)});
  ASSERT_TRUE(stored);
  // Aliasing happens on the way into the table: "Sam Porter", registered above as a son, is stored
  // as [[Son1]], although the returned summary still has the name.
  EXPECT_EQ(stored->get_text("summary"), "[[Son1]] returns the tent.");
  EXPECT_EQ(stored->get_text("model"), "small-m");
  EXPECT_EQ(stored->get_text("source"), "signal");
  EXPECT_EQ(stored->get_text("reason_codes"), "[\"durable_context\"]");
  EXPECT_FALSE(con.in_transaction());

  const json body = json::parse(engine->requests().at(0).body);
  // The target comes first and its neighbour second. The same list, in the same order, has to open
  // the user prompt, so that the schema and the text agree on what may be cited.
  EXPECT_EQ(body["format"]["properties"]["engagement"]["properties"]["evidence_refs"]["items"]["enum"],
            json::array({ref(id), ref(before)}));
  const std::string user = body["messages"][1]["content"];
  // A result of 0 from rfind with start position 0 means that the prompt begins with this text;
  // the other finds accept a match anywhere.
  EXPECT_EQ(user.rfind("source_ref: " + ref(id) + "\nengagement_allowed_source_refs: [\"" + ref(id) + "\",\"" +
                           ref(before) + "\"]\n",
                       0),
            0u)
      << user;
  EXPECT_NE(user.find("\nsender: [[Friend1]]\n"), std::string::npos) << user;
  EXPECT_NE(user.find("\n- " + ref(id) + " TARGET | 2026-03-04T10:00:00Z | [[Friend1]]: I'll bring the tent back"),
            std::string::npos)
      << user;

  // A later store replaces the reading but keeps its first time and model.
  engine->script("/api/chat", json::array({local_answer(reading("ignore", 0.3, ref(id)))}));
  // The second run changes the model name and the clock as well as the answer, which shows which
  // columns are replaced (decision_hint) and which keep their first value (model, created_at).
  json other = cfg();
  other["local_model"]["name"] = "other-m";
  reason::reason_message(con, other, util::FixedClock(*util::parse_iso_utc("2026-03-04T13:00:00Z")), ref(id), row(id),
                         json::array());
  const auto again = con.query_one("SELECT * FROM intake_reasoning WHERE source_ref = ?", {ref(id)});
  EXPECT_EQ(again->get_text("decision_hint"), "ignore");
  EXPECT_EQ(again->get_text("model"), "small-m");
  EXPECT_EQ(again->get_text("created_at"), "2026-03-04T12:00:00Z");
  EXPECT_EQ(*con.scalar_int("SELECT count(*) FROM intake_reasoning"), 1);
}

// Four replies that parse as JSON but break a rule of the reading. In each case the caller sees
// Deferred, the log names the reason, nothing is stored as a reading or decision, and a receipt
// schedules the next try.
TEST_F(Decisions, RefusedReadingsLeaveAReceiptAndNoDecision) {
  // An earlier message in the same chat. The readings below are offered it as evidence, but a
  // memory that cites it without the target must still be refused.
  const auto window_msg = add({.body = "Remember the tent", .ts = "2026-03-04T09:00:00Z"});
  struct Case {
    json answer;
    std::string logged;
  };
  json no_engagement = reading("ignore", 0.9, "x");
  no_engagement.erase("engagement");
  json window_only = reading("remember", 0.9, "x");
  window_only["memory_proposal"] = {{"key", "tent"}, {"value", "v"}, {"kind", "message_context"},
                                    {"evidence_refs", json::array({ref(window_msg)})}};
  json echo = reading("act/ask", 0.9, "x");
  json unoffered = reading("ignore", 0.9, "message:999999");
  for (const Case& c : std::vector<Case>{{no_engagement, "Message reasoning requires engagement"},
                                         {window_only, "Memory proposal must cite supplied target evidence"},
                                         {echo, "decision_hint echoed"},
                                         {unoffered, "Message reasoning engagement must cite supplied evidence"}}) {
    SCOPED_TRACE(c.logged);
    const auto id = add({});
    json answer = c.answer;
    // Swaps the "x" placeholder for the real reference once the id is known. The contains() test
    // has to come first, because operator[] on a mutable object would create the missing key and
    // spoil the first case. The reference message:999999 is left alone, as it is meant to be one
    // that was never offered.
    if (answer.contains("engagement") && answer["engagement"]["evidence_refs"][0] == "x")
      answer["engagement"]["evidence_refs"] = json::array({ref(id)});
    engine->script("/api/chat", json::array({local_answer(answer)}));
    const std::size_t calls = local_calls();
    ::testing::internal::CaptureStderr();
    EXPECT_THROW(decide(id), Deferred);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("quendo: message reasoning failed for " + ref(id) + ": "), std::string::npos) << err;
    EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    EXPECT_FALSE(decision(id));
    EXPECT_FALSE(con.scalar_int("SELECT 1 FROM intake_reasoning WHERE source_ref = ?", {ref(id)}));
    const json receipt = intake_state::state(con, id);
    EXPECT_EQ(receipt["status"], "invalid_response");
    EXPECT_EQ(receipt["attempts"], 1);
    EXPECT_EQ(receipt["checked_at"], "2026-03-04T12:00:00Z");
    // The first failure waits one minute: checked at 12:00, due again at 12:01. The clock stays at
    // noon, so the second decide() below returns 0 without reaching the engine.
    EXPECT_EQ(receipt["retry_at"], "2026-03-04T12:01:00Z");
    // One refused answer costs one model call; it is not asked again within the same pass.
    EXPECT_EQ(local_calls(), calls + 1);
    // Not due yet: the next pass does not try it again.
    EXPECT_EQ(decide(id), 0);
    EXPECT_EQ(local_calls(), calls + 1);
  }
}

// ---- The ladder -------------------------------------------------------------------

TEST_F(Decisions, EarlyRungsDecideWithoutTheModel) {
  // Collecting is allowed but deriving is not, so the message is kept and remembered without being
  // interpreted.
  con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('imessage', 1, 0, 1)");
  con.commit();
  const auto underived = add({.source = "imessage"});
  const auto bulk = add({.body = "Our spring newsletter", .sender = "news@shop.example", .alias = "", .kind = "unknown",
                         .source = "mail", .bulk = true, .bulk_reason = "list_id"});
  const auto group = add({.chat = "120363@g.us", .kind = "group", .source = "whatsapp"});
  struct Case {
    std::int64_t id;
    std::string decision, action;
    json codes;
  };
  for (const Case& c : std::vector<Case>{
           {underived, "remember", "derive_disabled", json::array({"derive_disabled"})},
           {bulk, "ignore", "bulk_mail_not_judged", json::array({"bulk_mail", "list_id"})},
           {group, "ignore", "group_context_only", json::array({"group_context_not_personal_evidence"})}}) {
    EXPECT_EQ(decide(c.id), 1) << c.action;
    const auto d = decision(c.id);
    ASSERT_TRUE(d) << c.action;
    EXPECT_EQ(d->get_text("decision"), c.decision);
    EXPECT_EQ(d->get_text("action_type"), c.action);
    EXPECT_EQ(json::parse(d->get_text("reason_codes")), c.codes);
    EXPECT_EQ(d->get_int("resolved"), 1);
    EXPECT_DOUBLE_EQ(d->get_double("confidence"), 1.0);
    EXPECT_EQ(decide(c.id), 0);   // a second decision is a no-op
  }
  EXPECT_EQ(decision(bulk)->get_text("summary"),
            "Broadcast mail retained as a source; no personal knowledge or commitment promoted.");
  EXPECT_EQ(decision(underived)->get_text("summary"), "Stored imessage message; derivation is disabled.");
  EXPECT_EQ(local_calls(), 0u);
  EXPECT_TRUE(pushes.calls().empty());
}

// With a memory seam installed, a "remember" reading becomes remember_thread_context, and the
// memory is tied back to the message in both its evidence and a support row.
TEST_F(Decisions, RememberedReadingFormsAMemoryWithItsSupport) {
  kavio::app::wiring::memory_room();
  const auto id = add({.body = "I moved to Leeds"});
  json answer = reading("remember", 0.8, ref(id), json::array({"durable_context"}), "Friend1 moved to Leeds.");
  answer["memory_proposal"] = {{"key", "home city"},
                               {"value", "Friend1 lives in Leeds"},
                               {"kind", "message_context"},
                               {"evidence_refs", json::array({ref(id)})}};
  engine->script("/api/chat", json::array({local_answer(answer)}));
  EXPECT_EQ(decide(id), 1);
  EXPECT_EQ(decision(id)->get_text("action_type"), "remember_thread_context");
  // The proposed key "home city" is stored with the prefix "inferred:", which sets it apart from a
  // key of the same name without the prefix.
  const auto m = con.query_one("SELECT * FROM memory_items WHERE key = 'inferred:home city'");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_text("kind"), "message_context");
  EXPECT_EQ(m->get_text("evidence"), "[\"" + ref(id) + "\"]");
  EXPECT_EQ(m->get_text("source_ref"), ref(id));
  // Support is recorded against a revision of the message, here the first, as nothing has edited
  // it since it was added.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM memory_support WHERE memory_id = ? AND message_id = ? AND source_revision = 1",
                            {m->get_int("id"), id}),
            1);
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM memory_support"), 1);
  // Copies the current seams and clears just the memory one, leaving the others installed.
  intake::decisions::Seams bare = intake::decisions::seams();
  bare.form = nullptr;
  intake::decisions::set_seams(bare);
}

TEST_F(Decisions, ReasonedRungsWithoutCandidates) {
  struct Case {
    NewMessage msg;
    json answer;
    std::string decision, action;
    int resolved;
  };
  // None of these messages has a promise or event row, so the outcome rests on the reading and the
  // sender. An act hint leaves an open review item, a missing alias sends the message to
  // quarantine whatever the hint, and the two Leeds readings differ only in confidence, 0.6 and
  // 0.9, yet end the same way.
  const std::vector<Case> cases = {
      {{.body = "Can you check the boiler?"}, reading("act", 0.8, "x", json::array({"owner_request"}), "Boiler check."),
       "act", "review_message", 0},
      {{.body = "Hello there", .alias = ""}, reading("remember", 0.9, "x"), "remember", "unknown_sender_observed", 1},
      {{.body = "I moved to Leeds"}, reading("remember", 0.6, "x", json::array({"durable_context"})), "ignore",
       "no_actionable_content", 1},
      {{.body = "I moved to Leeds"}, reading("remember", 0.9, "x", json::array({"durable_context"})), "ignore",
       "no_actionable_content", 1},   // no memory formation installed here
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const auto id = add(c.msg);
    json answer = c.answer;
    answer["engagement"]["evidence_refs"] = json::array({ref(id)});
    engine->script("/api/chat", json::array({local_answer(answer)}));
    EXPECT_EQ(decide(id), 1);
    const auto d = decision(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->get_text("decision"), c.decision);
    EXPECT_EQ(d->get_text("action_type"), c.action);
    EXPECT_EQ(d->get_int("resolved"), c.resolved);
  }
  const auto unknown = con.query_one("SELECT summary FROM intake_decisions WHERE action_type = 'unknown_sender_observed'");
  EXPECT_EQ(unknown->get_text("summary"), "Unknown signal sender is waiting in quarantine.");
  const auto review = con.query_one("SELECT * FROM intake_decisions WHERE action_type = 'review_message'");
  EXPECT_EQ(review->get_text("summary"), "Boiler check.");
  EXPECT_EQ(review->get_text("reason_codes"), "[\"owner_request\"]");
}

// Follows the attempt counter through five readings to show what is written as one unit: 1 after a
// refused reply, 2 after its retry, still 2 after a rolled-back decision, then 3 and 4 for the
// repeat and the revised message.
TEST_F(Decisions, AReadingItsCountItsReceiptAndItsDecisionLandTogether) {
  const auto retried = add({.body = "I moved to Leeds"});
  json bad = reading("remember", 0.6, ref(retried));
  bad.erase("engagement");
  engine->script("/api/chat", json::array({local_answer(bad)}));
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(decide(retried), Deferred);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(intake_state::attempt_turn(con), 1);

  // At its retry time the reading succeeds: the receipt, the counter and the
  // decision are written and nothing is left open.
  const util::FixedClock later(*util::parse_iso_utc("2026-03-04T12:01:00Z"));
  engine->script("/api/chat", json::array({local_answer(reading("remember", 0.6, ref(retried)))}));
  // The clock stands exactly on retry_at, so a message is due at that instant and not just after
  // it.
  EXPECT_EQ(decide(retried, &later), 1);
  EXPECT_FALSE(con.in_transaction());
  EXPECT_EQ(decision(retried)->get_text("action_type"), "no_actionable_content");
  EXPECT_TRUE(con.scalar_int("SELECT 1 FROM intake_reasoning WHERE source_ref = ?", {ref(retried)}));
  EXPECT_EQ(intake_state::attempt_turn(con), 2);
  const json receipt = intake_state::state(con, retried);
  EXPECT_EQ(receipt["status"], "interpreted");
  // The two counts measure different things. The receipt's attempts stays at 1 because the
  // successful reading adds no failure, while attempt_turn above moved to 2 because it counts
  // both.
  EXPECT_EQ(receipt["attempts"], 1);
  EXPECT_TRUE(receipt["retry_at"].is_null());
  EXPECT_EQ(receipt["checked_at"], "2026-03-04T12:01:00Z");

  // A decision that cannot be written takes the reading and its count with
  // it: the store's own error, no failure receipt, the message still due.
  const auto refused = add({.body = "I moved to Leeds"});
  // Makes the last write of the unit fail. By then the reading and the count have been written in
  // the same open transaction, so the rollback has something to undo.
  con.exec("CREATE TRIGGER refuse_decision BEFORE INSERT ON intake_decisions BEGIN"
           " SELECT RAISE(ABORT, 'decision write refused'); END");
  // Without this commit the rollback that follows would remove the trigger along with the reading.
  con.commit();
  engine->script("/api/chat", json::array({local_answer(reading("remember", 0.6, ref(refused)))}));
  // The store's error arrives as it is rather than as Deferred: the model did its part, and a
  // failed write must not be recorded as a bad reply.
  EXPECT_THROW(decide(refused), store::SqliteError);
  EXPECT_FALSE(con.in_transaction());
  EXPECT_FALSE(decision(refused));
  EXPECT_FALSE(con.scalar_int("SELECT 1 FROM intake_reasoning WHERE source_ref = ?", {ref(refused)}));
  EXPECT_EQ(intake_state::attempt_turn(con), 2);
  EXPECT_TRUE(intake_state::state(con, refused).empty());
  // With no receipt there is no waiting time, so the message is due at the same noon clock and can
  // be decided again as soon as the trigger is dropped.
  EXPECT_TRUE(intake_state::due(con, row(refused), clock_));
  con.exec("DROP TRIGGER refuse_decision");
  con.commit();
  engine->script("/api/chat", json::array({local_answer(reading("remember", 0.6, ref(refused)))}));
  EXPECT_EQ(decide(refused), 1);

  // A message revised after the pass read it keeps its counted reading and
  // waits for the next pass, undecided.
  const auto revised = add({.body = "I moved to Leeds"});
  // Taken before the update on purpose. The row in hand still has the old body and revision while
  // the database moves on to revision 2, as when an edit arrives during a pass.
  const store::Row stale = row(revised);
  con.exec("UPDATE messages SET source_revision = 2, body = 'I moved to York' WHERE id = ?", {revised});
  con.commit();
  engine->script("/api/chat", json::array({local_answer(reading("remember", 0.6, ref(revised)))}));
  // Calls decide_message directly, because the decide() helper would reload the row and hide the
  // mismatch.
  EXPECT_THROW(decide_message(con, cfg(), clock_, deliver::Push::of(pushes.push()), stale), Deferred);
  EXPECT_FALSE(con.in_transaction());
  EXPECT_FALSE(decision(revised));
  EXPECT_TRUE(con.scalar_int("SELECT 1 FROM intake_reasoning WHERE source_ref = ?", {ref(revised)}));
  EXPECT_EQ(intake_state::attempt_turn(con), 4);
}

// ---- The promise lane -------------------------------------------------------------

TEST_F(Decisions, AnIncomingPromiseFromTheOwnersSonIsAskedAboutInFamily) {
  // add_entity returns the alias, and the message, the promise and the scripted summary all use
  // it, so they refer to the same person.
  const std::string son = privacy::add_entity(con, "Sam Porter", "person", "son");
  const auto id = add({.alias = son});
  const auto pid = promise(id, "bring the tent back on Friday", son);
  engine->script("/api/chat", json::array({local_answer(reading("ask", 0.8, ref(id), json::array(),
                                                                son + " will bring the tent back on Friday."))}));
  EXPECT_EQ(decide(id), 1);
  const auto d = decision(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->get_text("decision"), "ask");
  EXPECT_EQ(d->get_text("action_type"), "confirm_promise");
  EXPECT_EQ(d->get_int("resolved"), 0);
  EXPECT_EQ(d->get_text("reason_codes"), "[\"message_promise_candidate\"]");
  ASSERT_FALSE(d->is_null("recommendation_id"));
  const auto rec = con.query_one("SELECT * FROM recommendations WHERE id = ?", {d->get_int("recommendation_id")});
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->get_text("type"), "message_promise_confirmation");
  EXPECT_EQ(rec->get_text("domain"), "family");
  const auto calls = pushes.calls();
  ASSERT_EQ(calls.size(), 1u);
  const auto& n = calls[0];
  EXPECT_EQ(n.title, "Kavio: someone owes you this");
  // The notice is for the owner, so the alias is turned back into the name here. The time is the
  // message's own, 10:00Z shown as 11:00 in Berlin.
  EXPECT_EQ(n.body.rfind("Sam Porter said they'd \"bring the tent back on Friday\" (from Sam Porter at Wed 04 Mar 11:00).", 0), 0u)
      << n.body;
  EXPECT_NE(n.body.find("Tap Track it if you want me holding it."), std::string::npos);
  // The recommendation carries the promise's id, which lets an answer to the question be matched
  // to the promise it is about.
  EXPECT_NE(rec->get_text("goal_refs").find("promise:" + std::to_string(pid)), std::string::npos);
}

// Three promises that must not reach the owner as a question. They still get a decision row, but
// no recommendation and no push.
TEST_F(Decisions, PromiseLaneAsksForSenderOrContextAndStaysQuietForHistory) {
  struct Case {
    NewMessage msg;
    std::string what;
    std::optional<std::string> due;
    std::string action;
    std::string summary;
  };
  // The order of the table matters, since the check after the loop refers to the third message by
  // id. The second case lacks both a concrete object and a due date; the third was sent twelve
  // days before the clock and its due date has passed.
  const std::vector<Case> cases = {
      {{.alias = ""}, "bring the tent back", std::string("2026-03-06T17:00:00Z"), "identify_sender",
       "Possible promise from unknown sender; identify sender first."},
      {{}, "do that thing", std::nullopt, "clarify_promise_context", "Possible promise needs context: do that thing"},
      {{.ts = "2026-02-20T10:00:00Z"}, "bring the tent back", std::string("2026-02-22T17:00:00Z"), "confirm_promise",
       "Friend1 will bring the tent back."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    const auto id = add(c.msg);
    promise(id, c.what, "[[Friend1]]", "other_to_owner", c.due);
    engine->script("/api/chat", json::array({local_answer(reading("ask", 0.5, ref(id)))}));
    EXPECT_EQ(decide(id), 1);
    const auto d = decision(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->get_text("action_type"), c.action);
    EXPECT_EQ(d->get_text("summary"), c.summary);
    EXPECT_TRUE(d->is_null("recommendation_id"));
  }
  EXPECT_NE(decision(3)->get_text("reason_codes").find("historical_message"), std::string::npos);
  EXPECT_TRUE(pushes.calls().empty());
}

// ---- The event lane ---------------------------------------------------------------

TEST_F(Decisions, APreciseAppointmentBecomesANoticeWhenTheCalendarCannotBeWritten) {
  const auto id = add({.body = "Dentist on Tuesday at 14:30"});
  // 13:30Z is 14:30 in Berlin. The notice and the judge's prompt must both show this converted
  // time, which comes from the event row and not from either model.
  const auto eid = event(id, "2026-03-10T13:30:00Z", "Dentist appointment");
  engine->script("/api/chat", json::array({local_answer(reading("act", 0.8, ref(id)))}));
  engine->script("/v1/chat/completions",
                 json::array({cloud_answer("{\"kind\": \"appointment\", \"calendar_worthy\": true, \"importance\": 0.8, "
                                           "\"title\": \"Dentist\", \"time_looks_wrong\": false, \"why\": \"A check-up.\"}")}));
  EXPECT_EQ(decide(id), 1);
  const auto d = decision(id);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->get_text("decision"), "act");
  EXPECT_EQ(d->get_text("action_type"), "calendar_notice");
  // The codes build up in order: what was found, how it was judged, and why it became a notice
  // rather than a calendar entry.
  EXPECT_EQ(json::parse(d->get_text("reason_codes")),
            json::array({"message_date_detected", "judged_appointment", "calendar_not_writable"}));
  EXPECT_DOUBLE_EQ(d->get_double("confidence"), 0.8);
  EXPECT_EQ(d->get_int("resolved"), 0);
  EXPECT_FALSE(d->is_null("recommendation_id"));
  EXPECT_EQ(*con.scalar_int("SELECT count(*) FROM llm_calls WHERE purpose = 'message_judgment'"), 1);
  ASSERT_EQ(pushes.calls().size(), 1u);
  EXPECT_EQ(pushes.calls()[0].title, "Kavio found a date");
  EXPECT_EQ(pushes.calls()[0].body.rfind("I found a time-sensitive item in signal from [[Friend1]] at Wed 04 Mar 11:00: "
                                         "\"Dentist appointment\" for Tue 10 Mar 14:30. I added it to the timeline.",
                                         0),
            0u)
      << pushes.calls()[0].body;
  // The judgment is the last request sent, so back() is the gateway's prompt. It has the computed
  // time and must not have the message's own words.
  const std::string judged = json::parse(engine->requests().back().body)["messages"][1]["content"];
  EXPECT_NE(judged.find("Time computed by code: Tue 10 Mar 2026 14:30"), std::string::npos) << judged;
  EXPECT_EQ(judged.find("Dentist on Tuesday"), std::string::npos);   // never the raw body
  (void)eid;
}

// The message and its date both lie before the clock, so even an "act" reading and a keen judgment
// lead to a resolved remember_date and no push.
TEST_F(Decisions, AHistoricalDateIsOnlyRemembered) {
  const auto id = add({.body = "Dentist on Tuesday at 14:30", .ts = "2026-02-22T10:00:00Z"});
  event(id, "2026-02-24T13:30:00Z", "Dentist appointment");
  engine->script("/api/chat", json::array({local_answer(reading("act", 0.8, ref(id)))}));
  engine->script("/v1/chat/completions",
                 json::array({cloud_answer("{\"kind\": \"appointment\", \"calendar_worthy\": true, \"importance\": 0.8, "
                                           "\"title\": \"Dentist\", \"time_looks_wrong\": false, \"why\": \"\"}")}));
  EXPECT_EQ(decide(id), 1);
  const auto d = decision(id);
  EXPECT_EQ(d->get_text("decision"), "remember");
  EXPECT_EQ(d->get_text("action_type"), "remember_date");
  EXPECT_NE(d->get_text("reason_codes").find("historical_message"), std::string::npos);
  EXPECT_EQ(d->get_int("resolved"), 1);
  EXPECT_TRUE(pushes.calls().empty());
}

// Runs the same appointment twice with a writable calendar. Without a responsibility case it stays
// pending and the outbox is empty; once `prepare` supplies one, the proposal is written and linked
// to it.
TEST_F(Decisions, AWantedProposalNeedsACase) {
  const json judged = json::array({cloud_answer(
      "{\"kind\": \"appointment\", \"calendar_worthy\": true, \"importance\": 0.8, \"title\": \"Dentist\", "
      "\"time_looks_wrong\": false, \"why\": \"A check-up.\"}")});
  Seams s;
  s.calendar_writable = [](const json&) { return true; };
  set_seams(s);
  const auto pending = add({.body = "Dentist on Tuesday at 14:30"});
  event(pending, "2026-03-10T13:30:00Z", "Dentist appointment");
  engine->script("/api/chat", json::array({local_answer(reading("act", 0.8, ref(pending)))}));
  engine->script("/v1/chat/completions", judged);
  EXPECT_EQ(decide(pending), 1);
  EXPECT_EQ(decision(pending)->get_text("action_type"), "calendar_create_pending");
  EXPECT_EQ(decision(pending)->get_text("decision"), "act");
  EXPECT_EQ(*con.scalar_int("SELECT count(*) FROM action_outbox"), 0);

  // The case number is made up and no such case is stored. It just has to reappear in the source
  // references and in the link call.
  s.prepare = [](store::Db&, const json&, const util::Clock&, const store::Row&, const MessageEvent&, const std::string&,
                 bool) {
    return std::optional<std::int64_t>(41);
  };
  std::vector<std::pair<std::int64_t, std::int64_t>> linked;
  // Captures `linked` by reference, so the vector has to outlive the decide() call that triggers
  // this.
  s.link = [&](store::Db&, const util::Clock&, std::int64_t case_id, std::int64_t action_id) { linked.push_back({case_id, action_id}); };
  // set_seams takes its argument by value, so changes to `s` have no effect until it is passed in
  // again.
  set_seams(s);
  const auto proposed = add({.body = "Dentist on Tuesday at 14:30"});
  const auto eid = event(proposed, "2026-03-10T13:30:00Z", "Dentist appointment 2");
  engine->script("/api/chat", json::array({local_answer(reading("act", 0.8, ref(proposed)))}));
  engine->script("/v1/chat/completions", judged);
  EXPECT_EQ(decide(proposed), 1);
  const auto d = decision(proposed);
  EXPECT_EQ(d->get_text("action_type"), "calendar_create_proposed");
  // The summary is the judge's "why", not the reading's text about the tent.
  EXPECT_EQ(d->get_text("summary"), "A check-up.");
  const auto action = con.query_one("SELECT * FROM action_outbox WHERE action_type = 'calendar.create'");
  ASSERT_TRUE(action);
  const json refs = json::parse(action->get_text("source_refs"));
  // The order is message, event, case. The last entry is what ties the outbox row to its
  // responsibility case.
  EXPECT_EQ(refs, json::array({ref(proposed), "event:" + std::to_string(eid), "responsibility:41"}));
  ASSERT_EQ(linked.size(), 1u);
  EXPECT_EQ(linked[0], std::make_pair(std::int64_t{41}, action->get_int("id")));
}

}  // namespace
}  // namespace kavio::intake::decisions

namespace kavio::intake::decisions {
namespace {

// ---- Rung 4: the engagement policy ------------------------------------------------

class DecisionsWithEngagement : public Decisions {
 protected:
  void SetUp() override {
    // The base has to run first, because it clears the seams and would otherwise wipe out the
    // policy installed next.
    Decisions::SetUp();
    app::wiring::engagement_policy([] { return json::object(); });
  }
  void TearDown() override {
    // These three hooks are not part of Seams, so the base TearDown does not reset them. Left in
    // place, they would carry the policy over into later tests.
    reason::set_engagement({});
    admission::set_default_suppressed({});
    preparation::set_default_care({});
    Decisions::TearDown();
  }
};

// Sends the same boiler request and the same "act" reading through three engagement results. Only
// the one with useful work gets past the rung to review_message; the others are closed with a
// fixed summary in place of the reading's.
TEST_F(DecisionsWithEngagement, RungFourHoldsBackWhatEngagementDoesNotAdmit) {
  struct Case {
    const char* name;
    std::string source;
    json engagement;
    std::string decision, action, summary;
    int resolved;
  };
  // Derives the dependent fields from `kind` so that an object does not contradict itself: "none"
  // gives an empty benefit and false for outcome_improvable and worth_cost, while "practical"
  // fills in the benefit and sets both to true.
  auto object = [](const std::string& classification, const std::string& disposition, const std::string& kind,
                   const std::string& duty, double confidence) {
    const bool useful = kind != "none";
    return json{{"classification", classification}, {"disposition", disposition}, {"benefit_kind", kind},
                {"standing_duty", duty}, {"benefit", useful ? "Gets the boiler fixed" : ""}, {"decision", ""},
                {"missing_fact", ""}, {"watch_for", ""}, {"outcome_improvable", useful}, {"worth_cost", useful},
                {"owner_input_needed", false}, {"confidence", confidence}, {"evidence_refs", json::array()}};
  };
  const std::string retained = "Source retained; no useful work or owner input required.";
  // The first two cases share the leave_alone disposition and differ in source, classification and
  // standing duty. The mail triage duty turns the outcome into "ignore" with its own action, while
  // the plain one is remembered.
  const std::vector<Case> cases = {
      {"left alone", "signal", object("personal", "leave_alone", "none", "", 0.8), "remember",
       "context_without_engagement", retained, 1},
      {"triaged mail", "mail", object("spam", "leave_alone", "none", "local_mail_triage", 0.97), "ignore",
       "local_mail_triage", retained, 1},
      {"useful work", "signal", object("personal", "quiet_work", "practical", "", 0.8), "act", "review_message",
       "Boiler check.", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewMessage m;
    m.body = "Can you check the boiler?";
    m.source = c.source;
    if (c.source == "mail") m.sender = "promo@shop.example";
    const auto id = add(m);
    json answer = reading("act", 0.8, ref(id), json::array({"owner_request"}), "Boiler check.");
    // Replaces the simple engagement from reading() with the full object. The evidence follows on
    // the next line, since the message's id was not known when the table was built.
    answer["engagement"] = c.engagement;
    answer["engagement"]["evidence_refs"] = json::array({ref(id)});
    engine->script("/api/chat", json::array({local_answer(answer)}));
    EXPECT_EQ(decide(id), 1);
    const auto d = decision(id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->get_text("decision"), c.decision);
    EXPECT_EQ(d->get_text("action_type"), c.action);
    EXPECT_EQ(d->get_text("summary"), c.summary);
    EXPECT_EQ(d->get_int("resolved"), c.resolved);
    // The receipt went in with the reasoning.
    EXPECT_TRUE(store::kv_get(con, "engagement.message:" + std::to_string(id)));
  }
}

}  // namespace
}  // namespace kavio::intake::decisions
