/*
 * Takes a reply case from a stored message through preparation, the owner's tap and the send,
 * checking after each step the case, the outbox row and the mail that left. The fixture writes a
 * message and a case in state `working`, and fixed JSON stands in for the writer and the reviewer.
 * Tests then call `prepare`, read the card with `view` and pass its revision to `tap`. Those that
 * expect a mail start an SMTP sink first, because the configuration takes its port from it. Hooks
 * and the binding cache are shared by the whole process, so set-up and tear-down reset them around
 * the tests.
 */
#include "preparation/replies.hpp"
#include "app/wiring.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include "actions/ledger.hpp"
#include "actions/native_transports.hpp"
#include "connectors/messages/imap/repair.hpp"
#include "graph/nodes.hpp"
#include "preparation/attention.hpp"
#include "preparation/basis.hpp"
#include "privacy/vault.hpp"
#include "responsibility/responsibility.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/smtp_sink.hpp"
#include "tobrin/types/constants.h"
#include "util/testing.hpp"

namespace kavio::preparation::replies {
namespace {

using json = nlohmann::ordered_json;
using kavio::testing::peers::SmtpSink;

// The key is the `password_env` named in `cfg()`, and the value equals what `SetUp` puts in the
// environment. A transport given this map and one that reads the environment therefore log in
// alike.
const std::map<std::string, std::string> RO_PASSWORD{{"KAVIO_TEST_REPLY_SMTP_PW", "sink-password"}};

// The writer's answer carries no ids. The order decides: the first option becomes `direct`, the
// second `warmer`. The default bodies differ in their words, so they pass the distinctness test.
json ro_writer(const std::string& a = "Friday works for me.", const std::string& b = "Happy to, what time suits you?") {
  return {{"locale", "en"},
          {"tone", "casual"},
          {"options", {{{"label", "Confirm Friday"}, {"body", a}}, {{"label", "Ask for a time"}, {"body", b}}}}};
}
// The verdict that lets the options through. `not_useful`, or an answer that is no object, ends
// the preparation with `reply_review_rejected`.
json ro_useful() { return {{"verdict", "useful"}, {"reason", "Both answer the question about Friday."}}; }

// Gives each test its own database with one mail from Sam and one case to answer it. Helpers that
// take an `id` read 0 as that case, so a test names an id only for a second case.
class reply_options : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KAVIO_TEST_REPLY_SMTP_PW", "sink-password", 1);
    // The cache outlives a test, so a binding found by an earlier one could otherwise answer here.
    clear_binding_cache();
    // Installs the reply hooks before a connection opens, the order the header asks for. The
    // ledger's own refusal of a stale reply is tested through the check installed here.
    app::wiring::reply_room();
    path = store::testing::fresh_db_copy(dir.path());
    con = store::Db::open(path);
    msg_id = add_mail("Sam Reed <sam@example.org>", "Friday", "Are you free on Friday?", "2026-06-01T10:00:00Z");
    // The `messages:<id>` form is how evidence, anchors, targets and the outbox's source
    // references name a message.
    msg = "messages:" + std::to_string(msg_id);
    case_id = open_reply_case(msg, "task:friday");
  }
  // Replaces the ledger check, the reply care and the invalidation hook with empty ones, so that
  // code run later in this process does not call into the reply room by accident.
  void TearDown() override {
    actions::ledger::set_reply_check({});
    attention::set_reply_care({});
    connectors::messages::imap::repair::set_reply_invalidation({});
  }

  // `chat_id` is NULL, so `sender_raw` decides which conversation the mail belongs to. With `mine`
  // set, `sender_raw` becomes the owner's address while `sender_name` keeps `from`. A subject that
  // is no string is stored as NULL.
  std::int64_t add_mail(const std::string& from, const json& subject, const std::string& body, const std::string& ts,
                        bool mine = false) {
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_name, ts, body, is_from_me,"
             " subject, provider_identity, processed) VALUES ('mail', ?, NULL, ?, ?, ?, ?, ?, ?, 'acct-1', 1)",
             {"r" + std::to_string(++records), mine ? std::string("owner@example.org") : from, from, ts, body,
              mine ? 1 : 0, subject.is_string() ? store::Param(subject.get<std::string>()) : store::Param()});
    // Read before anything else is inserted on this connection, since the next insert would
    // replace the value.
    const std::int64_t id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Writes the case row directly in state `working` with one attempt counted, the point from which
  // `prepare_reply` takes over. Each test passes a key of its own for a further case, so that the
  // case gets its own graph node.
  std::int64_t open_reply_case(const std::string& ref, const std::string& key) {
    graph::Fields f;
    f.label = "Friday plan";
    f.evidence = {ref};
    const std::int64_t node = graph::upsert_node(con, clock, "task", key, json{{"what", "friday"}}, f);
    // The time and revision of the node's change are copied into the case, so the case and its
    // source node agree when preparation starts.
    const auto ch = con.query_one("SELECT at, revision FROM graph_changes WHERE node_id = ?", {node});
    con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_revision,"
             " source_reason, judgment, rationale, operation, operation_payload, state, evidence, attempt_count)"
             " VALUES (?, ?, ?, ?, ?, 'node_new', 'reply', 'Sam asked', 'reply', ?, 'working', ?, 1)",
             {ch->get_text("at"), ch->get_text("at"), node, ch->get_text("at"), ch->get_int("revision"),
              json{{"prepared", "Answer Sam"}, {"reply_anchor_refs", {ref}}}.dump(), json::array({ref}).dump()});
    const std::int64_t id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Reads the sink's port on each call, so the sink has to exist before the configuration is
  // built. Tests without a sink keep port 465 and expect no mail to leave.
  json cfg() {
    json c = {{"actions",
               {{"smtp",
                 {{"host", "127.0.0.1"},
                  {"port", sink ? sink->port() : 465},
                  {"username", "sink-user"},
                  {"password_env", "KAVIO_TEST_REPLY_SMTP_PW"},
                  {"from_addr", "owner@example.org"}}}}}};
    // The sink is reached over TLS with a certificate of its own, which the client can check only
    // against this file.
    if (sink) c["actions"]["smtp"]["ca_file"] = sink->ca_file().string();
    return c;
  }
  // Runs one preparation with both model answers fixed and returns the state it ends in. The seams
  // capture copies of the answers, so temporaries may be passed. No `source_current` test is
  // given.
  std::string prepare(const json& writer = ro_writer(), const json& review = ro_useful(), std::int64_t id = 0) {
    PrepareSeams seams;
    seams.generate = [writer](const json&) { return writer; };
    seams.review = [review](const json&) { return review; };
    return prepare_reply(con, cfg(), clock, id ? id : case_id, "Answer Sam", {}, seams);
  }
  // Reads the case from the database on each call, so a record taken before an operation does not
  // show what the operation changed.
  json record(std::int64_t id = 0) { return *responsibility::get(con, id ? id : case_id); }
  // Dereferences the card without a test, so it may be called only while the case has a reply to
  // show.
  json view(std::int64_t id = 0) { return *reply_view(con, cfg(), clock, record(id)); }
  // Posts a selection to the route as the window would, but with an injected transport that talks
  // to the sink from this process. The tests for the private action server call `select_route`
  // without a transport instead.
  std::pair<int, json> tap(const std::string& option, const std::string& revision, std::int64_t id = 0,
                           const json& confirm = json()) {
    json body = {{"id", id ? id : case_id}, {"option_id", option}, {"revision", revision}};
    // A null `confirm` leaves the field out of the body, whereas an empty string is sent as such.
    // The two are different requests, and the confirmation test uses both.
    if (!confirm.is_null()) body["confirm_recipient"] = confirm;
    const json c = cfg();
    return select_route(con, c, clock, body.dump(),
                        [c](const std::vector<std::string>& to, const std::string& subject, const std::string& text,
                            std::int64_t) {
                          actions::native_transports::smtp_send(kavio::actions::read_smtp_settings(c), {{"to", to}, {"subject", subject}, {"body", text}},
                                                                {}, RO_PASSWORD);
                        });
  }
  // Lists the case's recorded steps in sequence order, so `back()` is the receipt of the latest
  // operation.
  std::vector<std::string> tools(std::int64_t id = 0) {
    std::vector<std::string> out;
    for (const auto& r :
         con.query("SELECT tool FROM agent_steps WHERE responsibility_id = ? ORDER BY seq", {id ? id : case_id}))
      out.push_back(r.get_text("tool"));
    return out;
  }
  // A query without a value gives -1, which no expected count can equal, so it cannot pass for
  // zero rows.
  std::int64_t count(const std::string& sql) { return con.scalar_int(sql).value_or(-1); }

  // Members are destroyed in reverse order: with the directory declared first, the sink and the
  // connection are gone before the directory that holds the database file is removed.
  kavio::util::testing::TempDir dir;
  std::string path;
  store::Db con;
  // The clock stands still at 12:00. The messages in these tests are stamped between 10:00 and
  // 11:59, so each is in the past and their order follows from the stamps alone.
  util::FixedClock clock{*util::parse_iso_utc("2026-06-01T12:00:00Z")};
  std::unique_ptr<SmtpSink> sink;
  // The same text as the sender of the first mail. A row with this `sender_raw` joins that mail's
  // conversation, which is how tests let the conversation move on.
  std::string raw_sender = "Sam Reed <sam@example.org>";
  std::string msg;
  std::int64_t msg_id = 0, case_id = 0;
  // Numbers the source record ids, so two mails from `add_mail` never share one.
  int records = 0;
};

TEST_F(reply_options, TwoReviewedOptionsWaitForTheOwnerBoundToTheSender) {
  EXPECT_EQ(prepare(), "waiting_owner");
  const json r = record();
  const json& reply = r["result"]["reply"];
  EXPECT_EQ(r["result"]["reason"], "reply_options_ready");
  EXPECT_EQ(reply["receipt"], "reply_options_saved");
  EXPECT_EQ(reply["options"][0]["id"], "direct");
  EXPECT_EQ(reply["options"][1]["id"], "warmer");
  EXPECT_EQ(reply["recipient"], "sam@example.org");
  EXPECT_EQ(reply["subject"], "Re: Friday");
  EXPECT_EQ(reply["target_ref"], msg);
  // No sink runs in this test, so availability has to come from the settings and not from a
  // connection to a mail server.
  EXPECT_EQ(reply["send_available"], true) << reply.dump();
  // The review is recorded before the saving step, since options are saved only once the reviewer
  // has accepted them.
  EXPECT_EQ(tools(), (std::vector<std::string>{"prepared_reply_review", "prepare_reply"}));
  // The target is kept in the payload as well as in the result. The test for revised messages
  // relies on this: its second case names the message in the payload alone.
  EXPECT_EQ(r["operation_payload"]["reply"]["target_ref"], msg);
}

TEST_F(reply_options, WriterAndReviewerAnswersThatEndWithoutOptions) {
  const std::string label81(81, 'a');
  const json three = {{"locale", "en"}, {"tone", "t"},
                      {"options", {{{"label", "A"}, {"body", "a"}}, {{"label", "B"}, {"body", "b"}}, {{"label", "C"}, {"body", "c"}}}}};
  const json long_label = {{"locale", "en"}, {"tone", "t"},
                           {"options", {{{"label", label81}, {"body", "a"}}, {{"label", "B"}, {"body", "b"}}}}};
  // The twin bodies differ only in case and punctuation, so both come down to "friday works" once
  // these are dropped. A body made of an emoji alone leaves no words to compare and is refused as
  // the first option, though the last check accepts it as the second.
  const struct {
    const char* name;
    json writer;
    json review;
    const char* reason;
  } cases[] = {
      {"three options", three, ro_useful(), "reply_options_invalid"},
      {"an 81-character label", long_label, ro_useful(), "reply_options_invalid"},
      {"two empty bodies", ro_writer("", ""), ro_useful(), "reply_options_invalid"},
      {"twin bodies", ro_writer("Friday works!", "friday, works"), ro_useful(), "reply_options_not_distinct"},
      {"an emoji-only first body", ro_writer("\xF0\x9F\x91\x8D", "Friday works"), ro_useful(), "reply_options_not_distinct"},
      {"a rejecting review", ro_writer(), json{{"verdict", "not_useful"}, {"reason", "Already answered."}}, "reply_review_rejected"},
      {"a review that is no object", ro_writer(), json::array(), "reply_review_rejected"},
  };
  for (const auto& c : cases) {
    // The previous round left the case in `waiting_evidence`. It goes back to `working` with its
    // result emptied, so the reason read below can come only from this round.
    con.exec("UPDATE responsibilities SET state = 'working', result = '' WHERE id = ?", {case_id});
    con.commit();
    EXPECT_EQ(prepare(c.writer, c.review), "waiting_evidence") << c.name;
    const json result = record()["result"];
    EXPECT_EQ(result["reason"], c.reason) << c.name;
    EXPECT_EQ(result["outcome"], "no_reply_options") << c.name;
  }
  // An emoji as the second option passes the distinctness test.
  con.exec("UPDATE responsibilities SET state = 'working', result = '' WHERE id = ?", {case_id});
  con.commit();
  EXPECT_EQ(prepare(ro_writer("Friday works", "\xF0\x9F\x91\x8D")), "waiting_owner");
}

TEST_F(reply_options, OwnersOwnAnswerLeavesNothingToPrepare) {
  add_mail("Me <owner@example.org>", "Re: Friday", "Yes, Friday is fine.", "2026-06-01T10:30:00Z", true);
  // The owner's message has no sender of Sam's, so it is in another
  // conversation by raw sender; put it into Sam's.
  con.exec("UPDATE messages SET sender_raw = ? WHERE is_from_me = 1", {raw_sender});
  con.commit();
  // The seams would deliver two acceptable options here, so the stop has to come from the
  // conversation and not from the model answers.
  EXPECT_EQ(prepare(), "waiting_evidence");
  EXPECT_EQ(record()["result"]["reason"], "reply_answered_by_owner");
}

TEST(reply_options_mailbox, TheLiteralMailboxOfARawSender) {
  // The domain needs a dot with text on both sides, which rules out `sam@localhost`,
  // `sam@example.` and `sam@.example.org`. Text with more than one address gives nothing rather
  // than a choice between them, even when one of them stands in angle brackets.
  const struct {
    const char* raw;
    const char* mailbox;
  } cases[] = {
      {"Sam Reed <sam@example.org>", "sam@example.org"},
      {"sam@example.org", "sam@example.org"},
      {"  <sam@example.org>  ", "sam@example.org"},
      {"sam@localhost", ""},
      {"sam@example.", ""},
      {"sam@.example.org", ""},
      {"a@example.org, b@example.org", ""},
      {"a@example.org <b@example.org>", ""},
      {"sam@@example.org", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolved_email_sender(c.raw), c.mailbox) << c.raw;
}

TEST_F(reply_options, SubjectsTakeOneReplyPrefix) {
  // An existing prefix is recognised in either case and with a space before the colon, and keeps
  // its spelling. "Reunion" begins with the same two letters but has no colon after them, so it
  // gets a prefix. An empty subject becomes "Re:" without a trailing space.
  const struct {
    json subject;
    json expected;
  } cases[] = {
      {"Friday", "Re: Friday"}, {"RE : Friday", "RE : Friday"}, {"  re: Friday", "re: Friday"}, {"", "Re:"},
      {"Reunion", "Re: Reunion"},
  };
  for (const auto& c : cases) {
    con.exec("UPDATE messages SET subject = ? WHERE id = ?", {c.subject.get<std::string>(), msg_id});
    con.commit();
    // Asks for the context directly, without preparing, so each round sees the subject just stored
    // and the case needs no reset.
    const auto ctx = reply_context(con, clock, record());
    ASSERT_TRUE(ctx);
    EXPECT_EQ((*ctx)["subject"], c.expected) << c.subject;
  }
}

TEST_F(reply_options, TheViewShowsTheResolvedRecipientAndWarnsOfAForgedDisplayName) {
  // An address in the display name is harmless when it equals the recipient, as in the second row.
  // Another address or a telephone number makes the card warn, because the owner would read one
  // destination while the reply goes to a different one.
  const struct {
    const char* display;
    bool warning;
  } cases[] = {
      {"Sam Reed <sam@example.org>", false},
      {"sam@example.org <sam@example.org>", false},
      {"billing@bank.example <sam@example.org>", true},
      {"+1 555 010 0199 <sam@example.org>", true},
  };
  // Prepared once for all rows. Afterwards only `sender_name` changes, so the warning has to be
  // worked out from the message as stored at the time of the view, while the recipient stays the
  // same.
  ASSERT_EQ(prepare(), "waiting_owner");
  for (const auto& c : cases) {
    con.exec("UPDATE messages SET sender_name = ? WHERE id = ?", {std::string(c.display), msg_id});
    con.commit();
    const json v = view();
    EXPECT_EQ(v["recipient"], "sam@example.org") << c.display;
    EXPECT_EQ(v["recipient_warning"], c.warning) << c.display;
  }
}

// A mail whose display name is a vaulted person's, from an address the
// vault does not know for them: the card warns and shows both addresses,
// and only the owner's word for exactly the shown address sends it.
TEST_F(reply_options, AForgedSenderNameNeedsTheShownAddressConfirmed) {
  // Comes before the preparation and the taps, which build their configuration from the sink's
  // port.
  sink = std::make_unique<SmtpSink>();
  privacy::add_entity(con, "Anna Berg", "person", "contact", {"anna@example.org"});
  const std::int64_t forged = add_mail("anna@evil.test", "Friday", "Are you free on Friday?", "2026-06-01T10:05:00Z");
  // `add_mail` stored the bare address as the name. Replacing it leaves no address in the display
  // name, so the warning can come only from comparing the name with the vault.
  con.exec("UPDATE messages SET sender_name = 'Anna Berg' WHERE id = ?", {forged});
  con.commit();
  const std::int64_t id = open_reply_case("messages:" + std::to_string(forged), "task:forged");
  ASSERT_EQ(prepare(ro_writer(), ro_useful(), id), "waiting_owner");
  const json v = view(id);
  EXPECT_EQ(v["recipient"], "anna@evil.test");
  EXPECT_EQ(v["recipient_warning"], true);
  EXPECT_EQ(v["recipient_warning_reason"], "recipient_not_in_vault_for_name");
  EXPECT_EQ(v["known_recipients"], json::array({"anna@example.org"}));
  const std::string revision = v["revision"];
  const std::string before = con.scalar_text("SELECT result FROM responsibilities WHERE id = ?", {id}).value();
  // The first entry leaves the field out. The others are a number, an array, another letter case,
  // a space before or after, the address the vault knows, and an empty string. None equals the
  // shown recipient byte for byte, so trimming or folding case in the comparison would let some of
  // them through.
  const json refused[] = {json(), json(1), json::array({"anna@evil.test"}), "ANNA@evil.test", " anna@evil.test",
                          "anna@evil.test ", "anna@example.org", ""};
  for (const auto& confirm : refused) {
    const auto [status, body] = tap("direct", revision, id, confirm);
    EXPECT_EQ(status, 409) << confirm.dump();
    EXPECT_EQ(body["error"], "confirm the address this reply goes to") << confirm.dump();
  }
  // The stored result is compared as text. Together with the empty outbox and sink it shows that a
  // refusal comes before any write.
  EXPECT_EQ(con.scalar_text("SELECT result FROM responsibilities WHERE id = ?", {id}).value(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_outbox"), 0);
  EXPECT_TRUE(sink->messages().empty());
  // Uses the same revision as the refused taps, so a refusal leaves the displayed card valid and
  // the owner need not reload it.
  const auto sent = tap("direct", revision, id, "anna@evil.test");
  EXPECT_EQ(sent.first, 200) << sent.second.dump();
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'email.send'"), 1);
  const auto mails = sink->messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"anna@evil.test"});
}

// Sender resolution vaults a forged sender as a person of its own, under the
// same name and its own address; the card still warns with the real
// person's address, in the reply options and on the send tool's card alike.
TEST_F(reply_options, AForgedSenderVaultedUnderItsOwnAddressStillWarns) {
  privacy::add_entity(con, "Anna Berg", "person", "contact", {"anna@example.org"});
  // The second entity has the same name, and its only address is the recipient itself. Looking no
  // further than the entity behind `sender_alias` would find the recipient known and give no
  // warning; the name has to lead to the other Anna Berg too.
  const std::string forged_alias = privacy::add_entity(con, "Anna Berg", "person", "contact", {"anna@evil.test"});
  const std::int64_t forged = add_mail("anna@evil.test", "Friday", "Are you free on Friday?", "2026-06-01T10:05:00Z");
  // The second round writes the surname first with a comma, which has to match the same person.
  for (const char* name : {"Anna Berg", "Berg, Anna"}) {
    con.exec("UPDATE messages SET sender_name = ?, sender_alias = ? WHERE id = ?",
             {std::string(name), forged_alias, forged});
    con.commit();
    // The name is part of the key, so each round opens a case on a node of its own for the same
    // message.
    const std::int64_t id = open_reply_case("messages:" + std::to_string(forged), std::string("task:forged:") + name);
    ASSERT_EQ(prepare(ro_writer(), ro_useful(), id), "waiting_owner");
    const json v = view(id);
    EXPECT_EQ(v["recipient"], "anna@evil.test") << name;
    EXPECT_EQ(v["recipient_warning"], true) << name;
    EXPECT_EQ(v["recipient_warning_reason"], "recipient_not_in_vault_for_name") << name;
    // Lists the address of the person whose entry lacks the recipient; the recipient's own entry
    // adds nothing to it.
    EXPECT_EQ(v["known_recipients"], json::array({"anna@example.org"})) << name;
  }
}

TEST_F(reply_options, AVaultedNameAtAVaultedAddressSendsWithOneTap) {
  sink = std::make_unique<SmtpSink>();
  // Known under a number too, and written with other spacing in the mail.
  privacy::add_entity(con, "Sam Reed", "person", "contact", {"+44 7700 900123", "SAM@example.org"});
  con.exec("UPDATE messages SET sender_name = 'Sam  Reed' WHERE id = ?", {msg_id});
  con.commit();
  ASSERT_EQ(prepare(), "waiting_owner");
  const json v = view();
  EXPECT_EQ(v["recipient_warning"], false);
  // Without a warning the reason is present as null and the list as an empty array, so a reader of
  // the card finds the same fields either way.
  EXPECT_TRUE(v["recipient_warning_reason"].is_null());
  EXPECT_EQ(v["known_recipients"], json::array());
  const auto sent = tap("direct", v["revision"]);
  EXPECT_EQ(sent.first, 200) << sent.second.dump();
  ASSERT_EQ(sink->messages().size(), 1u);
  EXPECT_EQ(sink->messages()[0].rcpt_to, std::vector<std::string>{"sam@example.org"});
}

TEST_F(reply_options, TheSendersAliasNamesWhomTheVaultKnowsElsewhere) {
  const std::string alias = privacy::add_entity(con, "Kim Park", "person", "contact", {"kim@example.org", "+44 7700 900555"});
  // A matching name alone gives no warning when the vault holds no address or number to set
  // against the recipient.
  privacy::add_entity(con, "Lee", "person", "friend");   // no address known: nothing to compare
  ASSERT_EQ(prepare(), "waiting_owner");
  // The mail still comes from Sam's address, which is not among Kim Park's. An alias is enough
  // under any name. Missing spaces, a zero-width space and an addition in brackets do not hide a
  // match, but "Kimberly Parker" has to stay unmatched although both words begin like Kim Park.
  const struct {
    const char* name;
    const char* alias;
    bool warning;
  } cases[] = {
      {"Someone", "", false},
      {"Someone", alias.c_str(), true},
      {"KimPark", "", true},
      {"Kim\u200BPark (work)", "", true},
      {"Kimberly Parker", "", false},
      {"Lee", "", false},
  };
  for (const auto& c : cases) {
    // An empty alias in the table is stored as NULL, meaning that the sender was not resolved to
    // anyone.
    con.exec("UPDATE messages SET sender_name = ?, sender_alias = ? WHERE id = ?",
             {std::string(c.name), *c.alias ? store::Param(std::string(c.alias)) : store::Param(), msg_id});
    con.commit();
    const json v = view();
    EXPECT_EQ(v["recipient_warning"], c.warning) << c.name;
    EXPECT_EQ(v["known_recipients"], c.warning ? json::array({"kim@example.org", "+44 7700 900555"}) : json::array())
        << c.name;
  }
}

TEST_F(reply_options, OneTapSendsOneMailAndTheOtherOptionIsRefused) {
  sink = std::make_unique<SmtpSink>();
  ASSERT_EQ(prepare(), "waiting_owner");
  const json v = view();
  ASSERT_EQ(v["send_available"], true) << v.dump();
  const std::string revision = v["revision"];
  // A revision that is not the displayed one is refused first, and the taps that follow still find
  // the reply unselected.
  EXPECT_EQ(tap("direct", "stale").first, 409);
  // Two taps from two windows, each on its own connection.
  auto tap_on_own = [&] {
    // A connection of its own for each thread lets the two taps meet in the database, where the
    // guarded update decides, and not inside one shared connection.
    store::Db own = store::Db::open(path);
    const json c = cfg();
    return select_route(own, c, clock, json{{"id", case_id}, {"option_id", "direct"}, {"revision", revision}}.dump(),
                        [c](const std::vector<std::string>& to, const std::string& subject, const std::string& text,
                            std::int64_t) {
                          actions::native_transports::smtp_send(kavio::actions::read_smtp_settings(c), {{"to", to}, {"subject", subject}, {"body", text}},
                                                                {}, RO_PASSWORD);
                        });
  };
  auto a = std::async(std::launch::async, tap_on_own);
  auto b = std::async(std::launch::async, tap_on_own);
  const auto ra = a.get(), rb = b.get();
  // Both windows get 200 and the same action id. The tap that comes second is answered with the
  // row the first one made, so neither owner window sees an error and one mail leaves.
  EXPECT_EQ(ra.first, 200) << ra.second.dump();
  EXPECT_EQ(rb.first, 200) << rb.second.dump();
  EXPECT_EQ(ra.second["action_id"], rb.second["action_id"]);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'email.send'"), 1);
  const auto row = con.query_one("SELECT status, reason_codes FROM action_outbox WHERE action_type = 'email.send'");
  EXPECT_EQ(row->get_text("status"), "executed");
  // The reason code ties the approval to the owner's choice of this exact text.
  EXPECT_NE(row->get_text("reason_codes").find("owner_selected_exact_reply"), std::string::npos);
  const auto mails = sink->messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"sam@example.org"});
  EXPECT_NE(mails[0].eml.find("Subject: Re: Friday"), std::string::npos);
  const json r = record();
  EXPECT_EQ(r["state"], "done") << "a sent reply settles its case";
  EXPECT_EQ(r["result"]["outcome"], "done");
  EXPECT_EQ(r["result"]["evidence_ref"], "actions:" + std::to_string(ra.second["action_id"].get<std::int64_t>()));
  EXPECT_EQ(r["result"]["reply_selection"]["receipt"], "provider_accepted");
  // Repeating the tap after the case is done gives the same action again, so a window that lost
  // its answer may simply ask once more.
  const auto again = tap("direct", revision);
  EXPECT_EQ(again.first, 200);
  EXPECT_EQ(again.second["action_id"], ra.second["action_id"]);
  // The other option is a different text and not a repeat. Answering it with the first action
  // would tell the owner that something was sent which was not, so it gets 409.
  const auto other = tap("warmer", revision);
  EXPECT_EQ(other.first, 409);
  EXPECT_EQ(other.second["error"], "the other reply was already selected");
  EXPECT_EQ(sink->messages().size(), 1u);
}

TEST_F(reply_options, AMailWithItsIdAndReplyToIsAnsweredThereAndNamesIt) {
  sink = std::make_unique<SmtpSink>();
  // Set after the case was opened but before preparation, which reads the message as it stands
  // then. The address in `reply_to` takes the place of the sender as recipient, without its
  // display name.
  con.exec("UPDATE messages SET message_id = '<lease.7@mail.example.org>', reply_to = 'Desk <desk@example.org>'"
           " WHERE id = ?",
           {msg_id});
  con.commit();
  ASSERT_EQ(prepare(), "waiting_owner");
  const json v = view();
  ASSERT_EQ(v["send_available"], true) << v.dump();
  // Another address under the sender's name: shown, and sent once confirmed.
  EXPECT_EQ(v["recipient"], "desk@example.org");
  EXPECT_EQ(v["recipient_warning"], true);
  EXPECT_EQ(tap("direct", v["revision"]).first, 409);
  const auto sent = tap("direct", v["revision"], 0, "desk@example.org");
  ASSERT_EQ(sent.first, 200) << sent.second.dump();
  const auto row = con.query_one("SELECT params FROM action_outbox WHERE action_type = 'email.send'");
  ASSERT_TRUE(row);
  const json params = json::parse(row->get_text("params"));
  EXPECT_EQ(params["in_reply_to"], "<lease.7@mail.example.org>");
  EXPECT_EQ(params["to"], "desk@example.org");
  const auto mails = sink->messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"desk@example.org"});
}

// Through the private action server to the mail server: the reply goes to
// the Reply-To and names the mail and the conversation before it.
TEST_F(reply_options, AReplyToAThreadedMailCarriesInReplyToAndItsReferencesChain) {
  sink = std::make_unique<SmtpSink>();
  con.exec("UPDATE messages SET message_id = '<lease.9@mail.example.org>', reply_to = 'desk@example.org',"
           " mail_references = '<first.1@mail.example.org> <second.2@mail.example.org>' WHERE id = ?",
           {msg_id});
  con.commit();
  const std::string config = (dir.path() / "config.yaml").string();
  {
    // The inner block closes the stream, so the file is complete before another program reads it.
    // JSON is also valid YAML, which is why the dump can serve as `config.yaml`.
    std::ofstream out(config);
    out << cfg().dump();
  }
  // The action server is a separate program and cannot see `cfg()`. It finds the sink through this
  // variable and the file it names.
  kavio::util::testing::ScopedEnv env{{"QUENDO_CONFIG", config}};
  kavio::app::wiring::action_server(KAVIO_CORE_PROGRAM);
  // A failed `ASSERT` returns from the test at once, so a destructor restores the setting. It runs
  // before `env` is destroyed, and later tests do not start the server.
  struct Reset {
    ~Reset() { kavio::app::wiring::action_server(""); }
  } reset;
  ASSERT_EQ(prepare(), "waiting_owner");
  const json v = view();
  ASSERT_EQ(v["send_available"], true) << v.dump();
  EXPECT_EQ(v["recipient"], "desk@example.org");
  // No transport is passed, so the send takes the way through the action server. The confirmation
  // is needed because the Reply-To address differs from the one in the sender's name.
  const auto sent = select_route(con, cfg(), clock,
                                 json{{"id", case_id},
                                      {"option_id", "direct"},
                                      {"revision", v["revision"]},
                                      {"confirm_recipient", "desk@example.org"}}
                                     .dump());
  ASSERT_EQ(sent.first, 200) << sent.second.dump();
  const json params =
      json::parse(con.scalar_text("SELECT params FROM action_outbox WHERE action_type = 'email.send'").value_or("{}"));
  // The stored parameters hold the two ids that came with the mail. Its own id is appended when
  // the header is built, so the `References` header below carries three, oldest first.
  EXPECT_EQ(params["references"], "<first.1@mail.example.org> <second.2@mail.example.org>");
  const auto mails = sink->messages();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to, std::vector<std::string>{"desk@example.org"});
  // The line break in front ties the match to the start of a header line. `References` is folded
  // with one id per line, each continuation beginning with a space.
  EXPECT_NE(mails[0].eml.find("\r\nIn-Reply-To: <lease.9@mail.example.org>\r\n"), std::string::npos) << mails[0].eml;
  EXPECT_NE(mails[0].eml.find("\r\nReferences: <first.1@mail.example.org>\r\n <second.2@mail.example.org>\r\n"
                              " <lease.9@mail.example.org>\r\n"),
            std::string::npos)
      << mails[0].eml;
}

// Through the private action server, as the window sends: the route's
// answer carries the server's own final line, read from the send's receipt.
TEST_F(reply_options, ASentReplyAnswersWithTheMailServersFinalLine) {
  sink = std::make_unique<SmtpSink>();
  const std::string config = (dir.path() / "config.yaml").string();
  {
    std::ofstream out(config);
    out << cfg().dump();
  }
  kavio::util::testing::ScopedEnv env{{"QUENDO_CONFIG", config}};
  kavio::app::wiring::action_server(KAVIO_CORE_PROGRAM);
  struct Reset {
    ~Reset() { kavio::app::wiring::action_server(""); }
  } reset;
  ASSERT_EQ(prepare(), "waiting_owner");
  const json v = view();
  ASSERT_EQ(v["send_available"], true) << v.dump();
  const auto sent = select_route(con, cfg(), clock,
                                 json{{"id", case_id}, {"option_id", "direct"}, {"revision", v["revision"]}}.dump());
  ASSERT_EQ(sent.first, 200) << sent.second.dump();
  EXPECT_EQ(sent.second["receipt"], "provider_accepted") << sent.second.dump();
  ASSERT_EQ(sink->messages().size(), 1u);
  // The sink numbers what it accepts, and this is its first mail. The same line has to turn up in
  // the answer, in the outbox row and in the case, so the owner sees what the server said and not
  // a text made up for it.
  EXPECT_EQ(sent.second["server_reply"], "250 2.0.0 OK queued as 1");
  EXPECT_EQ(con.scalar_text("SELECT result FROM action_outbox WHERE action_type = 'email.send'").value_or(""),
            "250 2.0.0 OK queued as 1");
  EXPECT_EQ(record()["result"]["reply_selection"]["server_reply"], "250 2.0.0 OK queued as 1");
  // A second tap sends nothing more.
  const auto again = select_route(con, cfg(), clock,
                                  json{{"id", case_id}, {"option_id", "direct"}, {"revision", v["revision"]}}.dump());
  EXPECT_EQ(again.first, 200) << again.second.dump();
  EXPECT_EQ(sink->messages().size(), 1u);
}

// An injected transport reads no server line, and none is made up.
TEST_F(reply_options, AnInjectedTransportClaimsNoServerLine) {
  sink = std::make_unique<SmtpSink>();
  ASSERT_EQ(prepare(), "waiting_owner");
  const auto sent = tap("direct", view()["revision"]);
  ASSERT_EQ(sent.first, 200) << sent.second.dump();
  EXPECT_EQ(sent.second["receipt"], "provider_accepted");
  // `SmtpSend` returns nothing, so there is no line to pass on. The field is missing rather than
  // empty, which keeps "not known" apart from a server's blank answer.
  EXPECT_FALSE(sent.second.contains("server_reply")) << sent.second.dump();
}

TEST_F(reply_options, BadRequestsWriteNothing) {
  ASSERT_EQ(prepare(), "waiting_owner");
  const std::string revision = view()["revision"];
  const std::string before = con.scalar_text("SELECT result FROM responsibilities WHERE id = ?", {case_id}).value();
  const std::string id = std::to_string(case_id);
  // `true` is no id, although it could be converted to 1. An unknown option gives 400 even with a
  // wrong revision, so the form is judged before the state. The edit uses the current revision, so
  // its 409 is due to the length: 4001 characters, one over the limit.
  const struct {
    std::string body;
    bool select;
    int status;
    const char* error;
  } cases[] = {
      {"not json", true, 400, "expected JSON {id, option_id, revision}"},
      {R"({"id": true, "option_id": "direct", "revision": "x"})", true, 400, "expected JSON {id, option_id, revision}"},
      {R"({"id": )" + id + R"(, "option_id": "third", "revision": "x"})", true, 400, "unknown reply option"},
      {R"({"id": 999999, "option_id": "direct", "revision": "x"})", true, 404, "no reply is waiting under that number"},
      {R"({"id": )" + id + R"(, "option_id": "direct", "revision": "x"})", true, 409,
       "the displayed replies have changed; reload them"},
      {"[1]", false, 400, "expected id, decision and revision"},
      {R"({"id": )" + id + R"(, "decision": "keep", "revision": "x"})", false, 400, "expected id, decision and revision"},
      {R"({"id": )" + id + R"(, "decision": "edit", "revision": ")" + revision + R"(", "option_id": "direct", "body": ")" +
           std::string(4001, 'a') + R"("})",
       false, 409, "an edited reply of 1 to 4000 characters is required"},
      {R"({"id": )" + id + R"(, "decision": "dismiss", "revision": "stale"})", false, 409,
       "the displayed replies changed; reload before deciding"},
  };
  for (const auto& c : cases) {
    const auto [status, body] = c.select ? select_route(con, cfg(), clock, c.body) : decide_route(con, clock, c.body);
    EXPECT_EQ(status, c.status) << c.body.substr(0, 80);
    EXPECT_EQ(body["error"], c.error) << c.body.substr(0, 80);
  }
  // Compared as stored text, so even a rewrite that kept the meaning of the result would show.
  EXPECT_EQ(con.scalar_text("SELECT result FROM responsibilities WHERE id = ?", {case_id}).value(), before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM action_outbox"), 0);
}

TEST_F(reply_options, AnEditChangesTheRevisionAndADismissalCancels) {
  ASSERT_EQ(prepare(), "waiting_owner");
  const std::string first = view()["revision"];
  // The body has a space at each end. It is trimmed before it is saved, and the case goes on
  // waiting for a tap.
  const auto edited = decide_route(
      con, clock,
      json{{"id", case_id}, {"decision", "edit"}, {"revision", first}, {"option_id", "warmer"}, {"body", " Sure, Friday! "}}
          .dump());
  EXPECT_EQ(edited.first, 200);
  EXPECT_EQ(edited.second["state"], "waiting_owner");
  const json v = view();
  EXPECT_EQ(v["options"][1]["body"], "Sure, Friday!");
  EXPECT_EQ(record()["result"]["reply"]["options"][1]["owner_edited"], true);
  // The revision covers the texts of the options. A window still showing the old text holds the
  // old revision, so its tap is refused instead of sending words the owner did not see there.
  EXPECT_NE(v["revision"], first);
  EXPECT_EQ(tap("warmer", first).second["error"], "the displayed replies have changed; reload them");
  // Needs the revision after the edit; the first one is as stale for a dismissal as for a tap.
  const auto dismissed =
      decide_route(con, clock, json{{"id", case_id}, {"decision", "dismiss"}, {"revision", v["revision"]}}.dump());
  EXPECT_EQ(dismissed.second["state"], "cancelled");
  EXPECT_EQ(record()["result"]["reason"], "owner_dismissed");
  EXPECT_EQ(tools().back(), "reply_feedback");
}

TEST_F(reply_options, ANewerIncomingMessageRetiresTheOptions) {
  ASSERT_EQ(prepare(), "waiting_owner");
  add_mail(raw_sender, "Re: Friday", "Or Saturday?", "2026-06-01T11:00:00Z");
  // Marks each graph change as considered. The retirement has to open the source node's change
  // again, so that exactly one unconsidered row below can only be its work.
  con.exec("UPDATE graph_changes SET considered_at = '2026-06-01T11:30:00Z', outcome = 'x'");
  con.commit();
  EXPECT_EQ(retire_stale_replies(con, clock), 1);
  // The retirement writes inside the caller's transaction, so the test ends that transaction
  // itself.
  con.commit();
  const json r = record();
  EXPECT_EQ(r["state"], "waiting_evidence");
  EXPECT_EQ(r["result"]["reason"], "reply_conversation_changed");
  EXPECT_EQ(r["result"]["outcome"], "reply_options_retired");
  EXPECT_EQ(tools().back(), "reply_choices_retired");
  EXPECT_EQ(count("SELECT COUNT(*) FROM graph_changes WHERE node_id = " + std::to_string(r["source_node_id"].get<std::int64_t>()) +
                  " AND considered_at IS NULL"),
            1);
  // The case no longer waits for the owner, so a second run finds nothing to retire and adds no
  // further step.
  EXPECT_EQ(retire_stale_replies(con, clock), 0);
}

TEST_F(reply_options, TheOlderOfTwoTwinRepliesIsRetiredUnlessTheOwnerWorkedOnIt) {
  ASSERT_EQ(prepare(), "waiting_owner");
  // A second case on the same message, under another key. Its preparation also succeeds, so
  // bringing the two down to one is left to the retirement.
  const std::int64_t second = open_reply_case(msg, "task:friday-2");
  ASSERT_EQ(prepare(ro_writer(), ro_useful(), second), "waiting_owner");
  EXPECT_EQ(retire_stale_replies(con, clock), 1);
  con.commit();
  // The older case is cancelled and records which case was kept, so the owner's way to the
  // surviving options stays traceable.
  EXPECT_EQ(record()["state"], "cancelled");
  EXPECT_EQ(record()["result"]["reason"], "current_reply_already_prepared");
  EXPECT_EQ(record()["result"]["retained_case_id"], second);
  EXPECT_EQ(record(second)["state"], "waiting_owner");
}

TEST_F(reply_options, ATapWhoseRowASweepAlreadyRanAnswersFromTheRow) {
  sink = std::make_unique<SmtpSink>();
  ASSERT_EQ(prepare(), "waiting_owner");
  const std::string revision = view()["revision"];
  // Between the commit and the check before dispatch the conversation moves
  // on and a ready sweep claims and runs the approved row.
  con.exec("CREATE TEMP TRIGGER ro_sweep AFTER UPDATE OF status ON action_outbox WHEN NEW.status = 'approved'"
           " BEGIN UPDATE action_outbox SET status = 'executed' WHERE id = NEW.id;"
           " INSERT INTO messages (source, source_record_id, sender_raw, ts, body, is_from_me, subject, processed)"
           " VALUES ('mail', 'owner-late', '" + raw_sender + "', '2026-06-01T11:59:00Z', 'Sent from phone', 1, 'Re: Friday', 1); END");
  con.commit();
  const auto [status, body] = tap("direct", revision);
  // The conversation has moved on here as well, yet the row already says `executed`. Answering
  // that nothing was sent would be false and would invite a second send, so the row is believed
  // before the conversation is checked.
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["status"], "executed");
  EXPECT_EQ(body["receipt"], "provider_accepted");
  EXPECT_EQ(con.scalar_text("SELECT status FROM action_outbox").value_or(""), "executed");
  EXPECT_EQ(record()["state"], "done");
}

TEST_F(reply_options, ASelectedReplyWhoseConversationMovedIsNotSentByTheLedger) {
  sink = std::make_unique<SmtpSink>();
  ASSERT_EQ(prepare(), "waiting_owner");
  // A selection saved and approved, then a newer message before the claim.
  const std::string revision = view()["revision"];
  // Like the trigger in the test before, but the row stays `approved` and the new message comes
  // from Sam. Nothing has been sent yet, so the tap has to stop.
  con.exec("CREATE TEMP TRIGGER ro_late AFTER UPDATE OF status ON action_outbox WHEN NEW.status = 'approved'"
           " BEGIN INSERT INTO messages (source, source_record_id, sender_raw, ts, body, is_from_me, subject,"
           " provider_identity, processed) VALUES ('mail', 'late', '" + raw_sender +
           "', '2026-06-01T11:59:00Z', 'Or Saturday?', 0, 'Re: Friday', 'acct-1', 1); END");
  con.commit();
  const auto [status, body] = tap("direct", revision);
  EXPECT_EQ(status, 409) << body.dump();
  EXPECT_EQ(body["error"], "the conversation changed before sending; nothing was sent");
  EXPECT_TRUE(sink->messages().empty());
  // The ledger on its own refuses the same stale selection.
  con.exec("DROP TRIGGER ro_late");
  // Sets up by hand the approved selection the route would not let through and binds it to the
  // case again, so the ledger meets it without the route's check in front. The trigger is gone by
  // now; this update would otherwise fire it and add another message.
  con.exec("UPDATE action_outbox SET status = 'approved'");
  con.exec("UPDATE responsibilities SET action_id = (SELECT id FROM action_outbox) WHERE id = ?", {case_id});
  con.commit();
  const std::int64_t action = con.scalar_int("SELECT id FROM action_outbox").value();
  // The refusal comes from the reply check that `SetUp` installed. It is also written to the row
  // as a failure, so the reason outlasts the exception.
  EXPECT_THROW(actions::ledger::execute_action(con, cfg(), clock, action), actions::ledger::ActionError);
  EXPECT_EQ(con.scalar_text("SELECT failure FROM action_outbox").value_or(""), "reply_source_or_content_changed");
  EXPECT_TRUE(sink->messages().empty());
}

TEST_F(reply_options, ARevisedMessageParksAWaitingReplyAndSparesOneThatLeft) {
  ASSERT_EQ(prepare(), "waiting_owner");
  const auto ids = invalidate_replies_for_message(con, clock, msg_id, "message_source_revised");
  con.commit();
  EXPECT_EQ(ids, std::vector<std::int64_t>{case_id});
  const json r = record();
  EXPECT_EQ(r["state"], "waiting_evidence");
  EXPECT_EQ(r["result"]["reason"], "reply_source_revision_changed");
  EXPECT_EQ(r["result"]["outcome"], "fresh_reply_review_required");
  // The options are taken out altogether, since they were written for a text that is no longer the
  // message's. A later tap has nothing left to select.
  EXPECT_FALSE(r["result"].contains("reply"));
  EXPECT_EQ(tools().back(), "reply_choices_invalidated");
  // A case whose send is executing is left alone.
  const std::int64_t second = open_reply_case(msg, "task:friday-3");
  con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, target, params, status, disposition)"
           " VALUES ('t', 't', 'email.send', 'sam@example.org', '{}', 'executing', 'notify_confirm')");
  // The payload names the revised message, so the case does match it. What spares it is the action
  // in `executing`: that mail may already be on its way, and changing the case would lose track of
  // it.
  con.exec("UPDATE responsibilities SET action_id = ?, state = 'waiting_action', operation_payload = ? WHERE id = ?",
           {con.last_insert_rowid(), json{{"reply", {{"target_ref", msg}}}}.dump(), second});
  con.commit();
  const auto again = invalidate_replies_for_message(con, clock, msg_id);
  con.commit();
  // The returned ids are the cases that were changed, so a case left alone must not be among them.
  EXPECT_EQ(std::count(again.begin(), again.end(), second), 0);
  EXPECT_EQ(record(second)["state"], "waiting_action");
  EXPECT_EQ(con.scalar_text("SELECT status FROM action_outbox").value_or(""), "executing");
}

TEST_F(reply_options, AnotherCasesSendAgainstTheSameMessageBlocksTheTap) {
  ASSERT_EQ(prepare(), "waiting_owner");
  const std::string revision = view()["revision"];
  // Patterns in stored references never widen the match.
  con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, target, params, status, disposition,"
           " reason_codes, source_refs) VALUES ('t', 't', 'email.send', 'x', '{}', 'proposed', 'notify_confirm',"
           " '[\"message_reply\"]', ?)",
           {json::array({"messages:%", "messages:1 OR 1=1"}).dump()});
  con.commit();
  // The stored text `messages:%` would match this target if it were used as a LIKE pattern, and
  // the other entry if it were run as SQL. References have to be compared as plain values.
  EXPECT_FALSE(reply_target_already_selected(con, record()["result"]["reply"]));
  // The same row now names the message exactly. Its status is still `proposed`, so a selection
  // blocks others before it is approved or sent.
  con.exec("UPDATE action_outbox SET source_refs = ?", {json::array({msg}).dump()});
  con.commit();
  EXPECT_TRUE(reply_target_already_selected(con, record()["result"]["reply"]));
  const auto [status, body] = tap("direct", revision);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(body["error"], "another responsibility already selected a reply to this message");
}

TEST_F(reply_options, AWaitingReplyOpensOneReadyGapThatTheTapSupersedes) {
  sink = std::make_unique<SmtpSink>();
  ASSERT_EQ(prepare(), "waiting_owner");
  // Returns 1 for the one waiting reply. The gap's id is stored on the case, which lets a later
  // run find the gap that belongs to it.
  EXPECT_EQ(attention::reconcile(con, cfg(), clock), 1);
  const auto gap = con.query_one("SELECT id, title, closed_at FROM gaps WHERE kind = 'prepared.ready'");
  ASSERT_TRUE(gap);
  EXPECT_EQ(gap->get_text("title"), attention::MAIL_LINE);
  EXPECT_EQ(record()["gap_id"], gap->get_int("id"));
  ASSERT_EQ(tap("direct", view()["revision"]).first, 200);
  // Reads the gap after a second reconciliation. The tap has settled the case by then, so the
  // notice has nothing left to announce and is closed as superseded.
  attention::reconcile(con, cfg(), clock);
  EXPECT_EQ(con.scalar_text("SELECT close_reason FROM gaps WHERE id = ?", {gap->get_int("id")}).value_or(""), "superseded");
}

// Builds the server part of a chat address from the shared constants, so the addresses in the
// table follow the types the code under test uses.
std::string ro_server(tobrin::types::ServiceRole role) { return "@" + tobrin::types::service_constant(role); }

TEST_F(reply_options, WhatsAppBindingsFromTheReadersContacts) {
  using R = tobrin::types::ServiceRole;
  const std::string phone = "15550100" + ro_server(R::PhoneServer);
  const std::string reader = "15550999" + ro_server(R::PhoneServer);
  // `account_id` is the account that reads and would send. `lid_to_pn` maps the digits of a LID to
  // those of a telephone number: the chat `8812` becomes the recipient `15550100` on the phone
  // server.
  const json packet = {{"account_id", reader}, {"lid_to_pn", {{"8812", "15550100"}}}, {"contacts", json::array()}};
  // An empty recipient means no binding is expected, and only then is `reason` looked at. The
  // group chat ends with a different reason from the other refusals: it is turned away as a source
  // and not for its destination.
  const struct {
    const char* name;
    std::string chat;
    json packet;
    bool throws;
    std::string recipient;   // "" : no binding
    bool mapped;
    const char* reason;      // of the preparation without a binding
  } cases[] = {
      {"a phone chat", phone, packet, false, phone, false, ""},
      {"a mapped LID chat", "8812" + ro_server(R::LinkedIdServer), packet, false, phone, true, ""},
      {"an unmapped LID chat", "4400" + ro_server(R::LinkedIdServer), packet, false, "", false,
       "reply_whatsapp_destination_or_writer_unverified"},
      {"a reader that is no phone account", phone, json{{"account_id", "15550999:2" + ro_server(R::PhoneServer)}}, false,
       "", false, "reply_whatsapp_destination_or_writer_unverified"},
      {"a failing contacts tool", phone, packet, true, "", false, "reply_whatsapp_destination_or_writer_unverified"},
      {"a group chat", "1203" + ro_server(R::GroupChatServer), packet, false, "", false,
       "reply_source_unavailable_or_resolved"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row brings its own packet, so a binding cached for an earlier row must not answer for
    // this one.
    clear_binding_cache();
    int calls = 0;
    // The hook holds references to `calls` and to the row, which end with the loop. Each round
    // therefore installs a new one, and the last is removed after the loop.
    set_contacts_call([&](store::Db&, const json&, const util::Clock&) {
      ++calls;
      if (c.throws) throw std::runtime_error("connection_failed");
      return c.packet;
    });
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, ts, body, processed)"
             " VALUES ('whatsapp', ?, ?, ?, '2026-06-01T10:00:00Z', 'Dinner on Friday?', 1)",
             {"wa" + std::to_string(++n), c.chat, c.chat});
    const std::string ref = "messages:" + std::to_string(con.last_insert_rowid());
    con.commit();
    const std::int64_t id = open_reply_case(ref, "task:wa" + std::to_string(n));
    // `force` asks the contacts again instead of the cache. The call inside the block below leaves
    // it out, and the unchanged counter shows that the tool was not asked twice.
    const auto binding = reply_target_binding(con, cfg(), clock, record(id), true);
    EXPECT_EQ(binding.has_value(), !c.recipient.empty()) << c.name;
    if (binding) {
      EXPECT_EQ((*binding)["recipient_jid"], c.recipient) << c.name;
      EXPECT_EQ((*binding)["account_id"], reader) << c.name;
      EXPECT_EQ((*binding)["map_entry"].is_object(), c.mapped) << c.name;
      // A list view within a minute is answered from the cache.
      const int before = calls;
      EXPECT_EQ(reply_target_binding(con, cfg(), clock, record(id))->value("binding_hash", ""),
                (*binding)["binding_hash"]);
      EXPECT_EQ(calls, before) << c.name;
    } else {
      con.exec("UPDATE responsibilities SET state = 'working' WHERE id = ?", {id});
      con.commit();
      // A missing binding also stops the preparation, so no options are saved for a destination or
      // a sending account that could not be established.
      EXPECT_EQ(prepare(ro_writer(), ro_useful(), id), "waiting_evidence") << c.name;
      EXPECT_EQ(record(id)["result"].value("reason", ""), c.reason) << c.name;
    }
  }
  // Removes the last hook, which still refers to variables of this test, and brings back the
  // build's native call.
  set_contacts_call({});
}

// A reply case carrying handed-over investigation evidence, with the receipt
// reader stood in by a hook whose answers the test sets.
class reply_options_handoff : public reply_options {
 protected:
  // The base set-up has to run first, because it opens the case. The payload is read back and
  // extended, so the anchor references that preparation needs stay in it.
  void SetUp() override {
    reply_options::SetUp();
    json payload = record()["operation_payload"];
    payload["_assistant_handoff"] = receipt;
    con.exec("UPDATE responsibilities SET operation_payload = ? WHERE id = ?", {payload.dump(), case_id});
    con.commit();
    HandoffHooks hooks;
    // No value means that the receipt could not be turned into evidence. Otherwise the evidence
    // carries its texts, its references and a test to be run at publication. That test reads the
    // flag when it is called and not when the evidence is made.
    hooks.hydrate = [this](store::Db&, const json&, const util::Clock&, const json&,
                           std::int64_t) -> std::optional<HandoffEvidence> {
      if (!hydrates) return std::nullopt;
      return HandoffEvidence{{"Retrieved evidence (untrusted source data): the venue closes at six"},
                             {"event:77"},
                             [this] { return current_at_publish; }};
    };
    // A separate question from the one at publication: whether the receipt still holds for options
    // already saved. It has its own flag, so the two moments can fail independently.
    hooks.current = [this](store::Db&, const util::Clock&, const json&, std::int64_t) { return receipt_current; };
    set_handoff_hooks(std::move(hooks));
  }
  // The hooks hold `this`, so they are removed before the fixture goes away.
  void TearDown() override {
    set_handoff_hooks({});
    reply_options::TearDown();
  }
  // Like `prepare`, but hands back what the writer was given. The packet stays null when the
  // preparation ends before the writer is called.
  std::string prepare_seen(json& packet_seen) {
    PrepareSeams seams;
    seams.generate = [&packet_seen](const json& packet) {
      packet_seen = packet;
      return ro_writer();
    };
    seams.review = [](const json&) { return ro_useful(); };
    return prepare_reply(con, cfg(), clock, case_id, "Answer Sam", {}, seams);
  }
  const json receipt = {{"version", 1}, {"reads", json::array()}, {"rows", json::array()}};
  bool hydrates = true, current_at_publish = true, receipt_current = true;
};

TEST_F(reply_options_handoff, TheReceiptIsHydratedBeforeTheWriterAndTestedBeforeAndAfterPublication) {
  struct HandoffCase {
    bool hydrates, current_at_publish;
    std::string state, reason;
  };
  // In the first row the evidence cannot be had, so the writer is never asked. In the second the
  // options are written, but the evidence has changed by publication and they are not offered. The
  // third passes both tests.
  const HandoffCase cases[] = {
      {false, true, "waiting_evidence", "preparation_context_changed"},
      {true, false, "waiting_evidence", "reply_source_changed_during_preparation"},
      {true, true, "waiting_owner", "reply_options_ready"},
  };
  for (const auto& c : cases) {
    hydrates = c.hydrates;
    current_at_publish = c.current_at_publish;
    con.exec("UPDATE responsibilities SET state = 'working', result = '{}' WHERE id = ?", {case_id});
    con.commit();
    json packet;
    EXPECT_EQ(prepare_seen(packet), c.state) << c.reason;
    EXPECT_EQ(record()["result"]["reason"], c.reason);
    // The retrieved text reaches the writer still labelled as untrusted source data. In the first
    // row the packet must be null, which proves that the stop came before the model call.
    if (c.hydrates)
      EXPECT_EQ(packet["situation"], json::array({"Retrieved evidence (untrusted source data): the venue closes at six"}));
    else
      EXPECT_TRUE(packet.is_null());
  }
  // The last row left the case with saved options and each flag true. Turning one flag below is
  // enough to make the reply no longer current, although nothing in the database has changed.
  EXPECT_TRUE(reply_is_current(con, clock, record()));
  receipt_current = false;
  EXPECT_FALSE(reply_is_current(con, clock, record()));
}

}  // namespace
}  // namespace kavio::preparation::replies
