/*
 * Runs chat messages through drafting, tapping, editing and listing on a test database, with a
 * local mail sink as the receiving end. The fixture sets up one known sender, a mail configuration
 * and an enabled policy, and its helpers go through the owner-plan and tool layer as a chat turn
 * would. The tests then read the outbox rows and the sink, so they check what was stored and what
 * really left as well as what was answered. The WhatsApp test swaps in its own contacts packet and
 * stops at drafting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "actions/executors/native_mcp.hpp"
#include "actions/ledger.hpp"
#include "actions/policy.hpp"
#include "chat/verify/testing/chat_testing.hpp"
#include "chat/tools/send.hpp"
#include "chat/tools/work_tools.hpp"
#include "connectors/whatsapp/sender.hpp"
#include "preparation/replies.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "testing/peers/smtp_sink.hpp"
#include "tobrin/types/constants.h"

namespace kavio::chat {
namespace {

using nlohmann::ordered_json;
using kavio::testing::peers::SmtpSink;

// Each test builds its own instance, with its own database, sink and configuration.
struct Outbound : testing::ChatDb {
  Outbound() {
    ::setenv("KAVIO_TEST_CHAT_SMTP_PW", "sink-password", 1);
    // Has to exist before the configuration below, which takes its port and certificate file from
    // it.
    sink = std::make_unique<SmtpSink>();
    cfg["actions"] = {{"smtp",
                       {{"host", "127.0.0.1"},
                        {"port", sink->port()},
                        {"username", "sink-user"},
                        {"password_env", "KAVIO_TEST_CHAT_SMTP_PW"},
                        {"from_addr", "owner@example.org"},
                        {"ca_file", sink->ca_file().string()}}}};
    // The mail leaves through the core's own action server, which reads the
    // configuration file and the password variable it names.
    {
      // The inner block closes the file, so its content is on disk before another process reads
      // it.
      std::ofstream file(dir.path() / "config.yaml");
      file << "timezone: UTC\nactions:\n  smtp:\n";
      // dump writes strings in quotes and numbers plain, and YAML reads both forms.
      for (const auto& [key, value] : cfg["actions"]["smtp"].items()) file << "    " << key << ": " << value.dump() << "\n";
    }
    env.set("QUENDO_CONFIG", (dir.path() / "config.yaml").string());
    env.set("QUENDO_DB", path);
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    // Without KAVIO_BUILD_DIR the server command is left alone, so a real send then depends on
    // whatever the default finds.
    if (build) actions::executors::native_mcp::set_server_command(std::string(build) + "/core/kavio-core");
    // The one contact that exists in every test; "Sam" is unique until a test adds another.
    mail("Sam Berg", "Sam Berg <sam@example.org>");
    // With agency off the policy would bar each draft before a row is written.
    actions::policy::set_agency_enabled(con, true);
    con.commit();
  }
  // Writes an incoming mail, the kind of row that makes its sender a known person. The counter
  // gives each record its own id, while time, body and subject are fixed because recipient lookup
  // does not read them.
  void mail(const std::string& name, const std::string& raw) {
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_name, ts, body, is_from_me,"
             " subject, provider_identity, processed) VALUES ('mail', ?, NULL, ?, ?, '2026-03-10T10:00:00Z', 'hi', 0, "
             "'Hello', 'acct-1', 1)",
             {"r" + std::to_string(++records), raw, name});
    con.commit();
  }
  // The recipient enters through the plan, apart from the tool arguments, just as draft expects
  // it.
  ordered_json plan(const std::string& owner, const std::string& who = "Sam") {
    return work_tools::authorize_owner_plan(
        {{"intent", "message_send"}, {"recipient_query", who}, {"message_channel", "email"}}, owner);
  }
  // The owner's text is passed both as the quote in the arguments and as the real message, so the
  // two agree. Each call needs a request key of its own to count as a new request.
  ordered_json draft(const std::string& owner, const std::string& body, const std::string& key,
                     const std::string& who = "Sam") {
    return work_tools::execute(con, cfg, clock, "message_draft",
                               {{"owner_quote", owner}, {"body", body}, {"subject", "Running late"}}, key, owner,
                               plan(owner, who));
  }
  // The command is set for the whole process, so it is cleared for the tests that follow.
  ~Outbound() { actions::executors::native_mcp::set_server_command(""); }
  // -1 stands for "no value", so a query that returns nothing cannot pass for a count of zero.
  std::int64_t count(const std::string& sql) { return con.scalar_int(sql).value_or(-1); }
  kavio::util::testing::ScopedEnv env;
  std::unique_ptr<SmtpSink> sink;
  int records = 0;
};

// Follows one mail from draft to receipt, with a replaced draft and two rival taps on the way.
TEST(ChatSend, EmailDraftWaitsForTheTapAndSendsOnce) {
  Outbound t;
  const std::string owner = "Email Sam: running ten minutes late";
  const auto r = t.draft(owner, "Running ten minutes late", "request-send1");
  ASSERT_EQ(r["status"], "drafted") << r.dump();
  EXPECT_EQ(r["handoff"], "chat_send_card");
  EXPECT_EQ(r["data"]["state"], "waiting_for_his_tap");
  EXPECT_EQ(r["data"]["external_action_executed"], false);
  EXPECT_NE(r["data"]["recipient"].get<std::string>().find("[["), std::string::npos);   // an alias, never the name
  const auto id = r["data"]["action_id"].get<std::int64_t>();
  const auto row = *actions::ledger::get_action(t.con, id);
  EXPECT_EQ(row["action_type"], "email.send");
  EXPECT_EQ(row["status"], "proposed");
  EXPECT_EQ(row["tainted"], 1);
  EXPECT_EQ(row["proposed_by"], "kavio");
  EXPECT_EQ(row["disposition"], "conversation_confirm");
  // One code only: the edit marker must not appear on a first draft.
  EXPECT_EQ(actions::ledger::json_list(row["reason_codes"].get<std::string>()), std::vector<std::string>{"owner_requested_message"});
  const auto refs = actions::ledger::json_list(row["source_refs"].get<std::string>());
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_EQ(refs[0].rfind("chat_binding:", 0), 0u);
  // 64 is the length of a SHA-256 digest written in hex.
  EXPECT_EQ(refs[0].size(), std::string("chat_binding:").size() + 64);
  auto v = send::view(t.con, t.cfg, t.clock);
  ASSERT_EQ(v["drafts"].size(), 1u);
  EXPECT_EQ(v["drafts"][0]["recipient"], "Sam Berg");
  EXPECT_EQ(v["drafts"][0]["body"], "Running ten minutes late");
  EXPECT_EQ(v["drafts"][0]["subject"], "Running late");

  // A standing automatic grant never removes the tap; the newer draft supersedes.
  actions::policy::set_policy(t.con, t.clock, "email.send", "auto");
  t.con.commit();
  // Policy and taint scope now both allow automatic sending, so what still holds the row back is
  // the fixed disposition.
  t.cfg["actions"]["taint_auto_scopes"] = {"email.send"};
  const auto second = t.draft(owner, "Running fifteen minutes late", "request-send2");
  ASSERT_EQ(second["status"], "drafted") << second.dump();
  const auto id2 = second["data"]["action_id"].get<std::int64_t>();
  EXPECT_EQ((*actions::ledger::get_action(t.con, id2))["status"], "proposed");
  EXPECT_EQ((*actions::ledger::get_action(t.con, id2))["disposition"], "conversation_confirm");
  // The second draft has the same type and address, so the first one is retired without a tap.
  EXPECT_EQ((*actions::ledger::get_action(t.con, id))["status"], "rejected");

  // Two taps at once from two connections: one sends.
  ordered_json receipts[2];
  // Each thread opens its own connection to the same file, because the rule under test is that the
  // database lets only one update win.
  const std::string file = t.con.filename();
  {
    // jthread joins when the block ends, so both receipts are complete before they are read.
    std::jthread a([&] {
      store::Db c = store::Db::open(file);
      receipts[0] = send::send(c, t.cfg, t.clock, id2);
    });
    std::jthread b([&] {
      store::Db c = store::Db::open(file);
      receipts[1] = send::send(c, t.cfg, t.clock, id2);
    });
  }
  // Adds two booleans, giving 0, 1 or 2 successful taps.
  const int sent = (receipts[0]["status"] == "sent") + (receipts[1]["status"] == "sent");
  EXPECT_EQ(sent, 1) << receipts[0].dump() << receipts[1].dump();
  // The loser may stop at the status check or at the update that changes no row, depending on
  // timing; both give the same answer.
  EXPECT_TRUE(receipts[0]["status"] == "already_decided" || receipts[1]["status"] == "already_decided");
  const auto& won = receipts[0]["status"] == "sent" ? receipts[0] : receipts[1];
  EXPECT_EQ(won["line"], "Sent to Sam Berg.");
  // The sink's own count shows that one mail left, whatever the receipts say.
  ASSERT_EQ(t.sink->messages().size(), 1u);
  EXPECT_EQ(t.sink->messages()[0].rcpt_to, std::vector<std::string>{"sam@example.org"});
  // The losing tap returns before the insert, so only one turn is recorded.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM chat_turns WHERE question = 'Send' AND model_replayable = 0"), 1);
  v = send::view(t.con, t.cfg, t.clock);
  EXPECT_TRUE(v["drafts"].empty());
  ASSERT_EQ(v["receipts"].size(), 1u);
  EXPECT_EQ(v["receipts"][0]["line"], "Sent to Sam Berg.");
  // Three minutes is past the two for which a receipt is shown.
  t.clock.advance({.minutes = 3});
  EXPECT_TRUE(send::view(t.con, t.cfg, t.clock)["receipts"].empty());
  const auto recent = send::recent_for_model(t.con);
  // Newest first: the sent draft, then the one it replaced, which the model sees as not_sent.
  ASSERT_EQ(recent.size(), 2u);
  EXPECT_EQ(recent[0]["status"], "sent");
  EXPECT_EQ(recent[1]["status"], "not_sent");
  // The list for the model must not hold the real name that the owner's receipt shows.
  EXPECT_EQ(recent[0]["recipient"].get<std::string>().find("Sam Berg"), std::string::npos);
}

// Walks through the ways a draft is turned down. The typed address is the one case that succeeds,
// so the outbox count stays at 1 from there on.
TEST(ChatSend, RefusalsWriteNoRow) {
  Outbound t;
  const std::string owner = "Email Sam: running ten minutes late";
  // A second Sam makes the one-word query fit two labels.
  t.mail("Sam Lund", "Sam Lund <lund@example.org>");
  const auto two = t.draft(owner, "x", "request-amb1");
  EXPECT_EQ(two["status"], "ambiguous_recipient");
  EXPECT_EQ(two["data"]["choices"].size(), 2u);
  EXPECT_EQ(t.draft(owner, "x", "request-none", "Nobody")["status"], "recipient_not_found");
  // A typed address needs no mail from it.
  const std::string typed = "Email kim@example.net: running ten minutes late";
  EXPECT_EQ(t.draft(typed, "x", "request-typed", "kim@example.net")["status"], "drafted");
  // The ambiguous and the unknown recipient added nothing; the single row is the typed address.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox"), 1);
  // No subject.
  const auto bare = work_tools::execute(t.con, t.cfg, t.clock, "message_draft", {{"owner_quote", owner}, {"body", "x"}},
                                        "request-bare", owner, t.plan(owner));
  EXPECT_EQ(bare["reason"], "An email needs a subject");
  // Forbidden: nothing stored.
  actions::policy::set_policy(t.con, t.clock, "email.send", "forbidden");
  t.con.commit();
  // The full name is needed here: plain "Sam" now fits two people and would stop as ambiguous
  // before the policy is asked.
  const auto off = t.draft(owner, "x", "request-off1", "Sam Berg");
  EXPECT_EQ(off["status"], "not_allowed");
  EXPECT_EQ(off["say"], "Sending messages is switched off in Settings.");
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox"), 1);
  // Not connected: the setup notice, shown for ten minutes.
  actions::policy::set_policy(t.con, t.clock, "email.send", "notify_confirm");
  t.con.commit();
  auto unready = t.cfg;
  // Only this copy loses its host, so the other calls keep a working configuration.
  unready["actions"]["smtp"]["host"] = "";
  const auto u = work_tools::execute(t.con, unready, t.clock, "message_draft",
                                     {{"owner_quote", owner}, {"body", "x"}, {"subject", "s"}}, "request-unr1", owner,
                                     t.plan(owner, "Sam Berg"));
  EXPECT_EQ(u["status"], "send_unavailable") << u.dump();
  EXPECT_EQ(u["say"], "Email sending is not connected yet.");
  EXPECT_EQ(u["setup"], "/settings");
  // The notice comes from the database and not from the configuration, so it appears although
  // t.cfg itself is set up.
  EXPECT_EQ(send::view(t.con, t.cfg, t.clock)["notice"],
            (ordered_json{{"line", "Email sending is not connected yet."}, {"setup", "/settings"}}));
  // Eleven minutes is just past the ten for which a notice is shown.
  t.clock.advance({.minutes = 11});
  EXPECT_TRUE(send::view(t.con, t.cfg, t.clock)["notice"].is_null());
}

// Covers an edit that works, one on a draft already replaced, one the policy bars, and a tap after
// the account changed.
TEST(ChatSend, EditReplacesTheWaitingDraft) {
  Outbound t;
  const std::string owner = "Email Sam: running ten minutes late";
  const auto id = t.draft(owner, "x", "request-edit1")["data"]["action_id"].get<std::int64_t>();
  const auto e = send::edit(t.con, t.cfg, t.clock, id, "Running twenty minutes late");
  ASSERT_EQ(e["status"], "edited") << e.dump();
  const auto fresh = *actions::ledger::get_action(t.con, e["action_id"].get<std::int64_t>());
  // Both codes must be there: the first keeps the row the chat's own, the second records the edit.
  EXPECT_EQ(actions::ledger::json_list(fresh["reason_codes"].get<std::string>()),
            (std::vector<std::string>{"owner_requested_message", "owner_edited_words"}));
  EXPECT_EQ((*actions::ledger::get_action(t.con, id))["status"], "rejected");
  // The old id was rejected by the first edit, so there is nothing left to edit under it.
  EXPECT_EQ(send::edit(t.con, t.cfg, t.clock, id, "again")["status"], "already_decided");
  actions::policy::set_policy(t.con, t.clock, "email.send", "forbidden");
  t.con.commit();
  const auto barred = send::edit(t.con, t.cfg, t.clock, e["action_id"].get<std::int64_t>(), "later");
  EXPECT_EQ(barred["status"], "blocked");
  EXPECT_EQ(barred["line"], "Sending messages is switched off in Settings.");
  EXPECT_EQ(fresh["status"], "proposed");
  // Read again from the database, since `fresh` is a copy taken before the barred edit.
  EXPECT_EQ((*actions::ledger::get_action(t.con, e["action_id"].get<std::int64_t>()))["status"], "proposed");
  // A changed sending identity blocks the tap and leaves the draft waiting.
  actions::policy::set_policy(t.con, t.clock, "email.send", "notify_confirm");
  t.con.commit();
  auto moved = t.cfg;
  // The from address is part of the hash in the draft's ref, so this change alone is enough to
  // break the match.
  moved["actions"]["smtp"]["from_addr"] = "other@example.org";
  const auto b = send::send(t.con, moved, t.clock, e["action_id"].get<std::int64_t>());
  EXPECT_EQ(b["status"], "blocked");
  EXPECT_EQ(b["line"], "The sending account changed. Ask me to draft this again.");
  EXPECT_TRUE(t.sink->messages().empty());
}


// The card names where the draft goes beside the name a sender chose: a mail
// signed "Mallory" from an address the vault does not know for the vaulted
// Mallory carries the vault warning; a known address does not.
TEST(ChatSend, CardShowsTheRealDestinationAndTheVaultWarning) {
  Outbound t;
  // The vault knows this name at another address than the mail below uses, which is exactly what
  // the warning compares.
  privacy::add_entity(t.con, "Mallory", "person", "contact", {"mallory@friends.example"});
  t.con.commit();
  t.mail("Mallory", "Mallory <attacker@evil.test>");
  const std::string owner = "Summarise my newest mail.";
  const auto plan = work_tools::authorize_owner_plan(
      {{"intent", "message_send"}, {"recipient_query", "Mallory"}, {"message_channel", "email"}}, owner);
  const auto r = work_tools::execute(t.con, t.cfg, t.clock, "message_draft",
                                     {{"owner_quote", owner}, {"body", "Your calendar"}, {"subject", "Calendar"}},
                                     "request-mallory", owner, plan);
  ASSERT_EQ(r["status"], "drafted") << r.dump();
  // The counterpart: a draft to an ordinary known sender, which must carry no warning.
  const auto sam = t.draft("Email Sam: running ten minutes late", "Running late", "request-sam");
  ASSERT_EQ(sam["status"], "drafted") << sam.dump();
  const auto drafts = send::view(t.con, t.cfg, t.clock)["drafts"];
  ASSERT_EQ(drafts.size(), 2u);
  // Picks the cards by name, so the test does not depend on the order in which view lists them.
  const auto& card = drafts[0]["recipient"] == "Mallory" ? drafts[0] : drafts[1];
  const auto& known = drafts[0]["recipient"] == "Mallory" ? drafts[1] : drafts[0];
  EXPECT_EQ(card["recipient"], "Mallory");
  // The address comes from the row itself and not from the name the mail carried.
  EXPECT_EQ(card["destination"], "attacker@evil.test");
  EXPECT_EQ(card["recipient_warning"], true);
  EXPECT_EQ(card["recipient_warning_reason"], "recipient_not_in_vault_for_name");
  EXPECT_EQ(card["known_recipients"], ordered_json::array({"mallory@friends.example"}));
  EXPECT_EQ(known["recipient"], "Sam Berg");
  EXPECT_EQ(known["destination"], "sam@example.org");
  EXPECT_EQ(known["recipient_warning"], false);
  EXPECT_TRUE(known["recipient_warning_reason"].is_null());
  EXPECT_TRUE(t.sink->messages().empty());
}

// WhatsApp drafting from the contacts packet and from stored conversations.
TEST(ChatSend, WhatsAppDraftsFromTheContactsPacket) {
  Outbound t;
  namespace wa = connectors::whatsapp;
  const std::string server = tobrin::types::service_constant(tobrin::types::ServiceRole::PhoneServer);
  const std::string account = "15550001111@" + server;
  // The same account has to appear in the configuration, the cached health and the contacts
  // packet; the end of the test changes one of them to break this.
  t.cfg["actions"]["whatsapp_sender"] = {{"enabled", true}, {"account_id", account}};
  std::filesystem::create_directories(wa::sender::sender_dir());
  std::ofstream(std::filesystem::path(wa::sender::sender_dir()) / "session.db") << "paired\n";
  wa::sender::cache_health({{"state", "ready"}, {"account_id", account}}, &t.clock);
  // Makes sure the sender counts as ready, so that a later send_unavailable comes from what the
  // test changed and not from its setup.
  ASSERT_TRUE(wa::sender::ready_account(wa::read_sender_settings(t.cfg), &t.clock));
  const std::string groups = tobrin::types::service_constant(tobrin::types::ServiceRole::GroupChatServer);
  ordered_json packet = testing::whatsapp_contacts_packet(server, groups);
  // Captures `packet` by reference, so assigning to it later changes what the next draft reads.
  send::set_contacts_call([&](store::Db&, const ordered_json&, const util::Clock&) { return packet; });
  // Declared after `packet` and so destroyed before it: the global call is cleared while its
  // reference is still valid, even when an ASSERT leaves the test early.
  struct Reset {
    ~Reset() { send::set_contacts_call({}); }
  } reset;
  // Mo is known only from a direct conversation under his LID.
  const std::string lid_chat =
      "98765432101234@" + tobrin::types::service_constant(tobrin::types::ServiceRole::LinkedIdServer);
  // The row holds only the linked id and a name, no phone number, so a draft to Mo has to go
  // through the map.
  t.con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_name, ts, body, is_from_me, "
             "processed) VALUES ('whatsapp', 'w1', ?, '98765432101234', 'Mo Ahmed', '2025-02-28T10:00:00Z', 'hi', 0, 1)",
             {lid_chat});
  t.con.commit();
  // Gives no subject, which only mail requires.
  auto draft = [&](const std::string& who, const std::string& key) {
    const std::string owner = "WhatsApp " + who + ": on my way";
    const ordered_json plan = work_tools::authorize_owner_plan(
        {{"intent", "message_send"}, {"recipient_query", who}, {"message_channel", "whatsapp"}}, owner);
    return work_tools::execute(t.con, t.cfg, t.clock, "message_draft", {{"owner_quote", owner}, {"body", "On my way"}},
                               key, owner, plan);
  };

  const auto r = draft("Sam Berg", "request-wa-1");
  ASSERT_EQ(r["status"], "drafted") << r.dump();
  EXPECT_EQ(r["data"]["channel"], "whatsapp");
  const auto row = *actions::ledger::get_action(t.con, r["data"]["action_id"].get<std::int64_t>());
  EXPECT_EQ(row["action_type"], "whatsapp.send");
  EXPECT_EQ(row["disposition"], "conversation_confirm");
  const auto params = ordered_json::parse(row["params"].get<std::string>());
  EXPECT_EQ(params["recipient_jid"], "4915550001@" + server);
  EXPECT_EQ(params["account_id"], account);
  // Computed here from the same packet, so the test compares the stored ref with an independent
  // call and not with a fixed hash.
  const auto binding = preparation::replies::whatsapp_target_binding(packet, "4915550001@" + server);
  ASSERT_TRUE(binding);
  EXPECT_EQ(params["source_ref"], "chat_binding:" + (*binding)["binding_hash"].get<std::string>());
  EXPECT_EQ(actions::ledger::json_list(row["source_refs"].get<std::string>()),
            std::vector<std::string>{params["source_ref"].get<std::string>()});
  auto v = send::view(t.con, t.cfg, t.clock);
  ASSERT_EQ(v["drafts"].size(), 1u);
  EXPECT_EQ(v["drafts"][0]["recipient"], "Sam Berg");
  EXPECT_EQ(v["drafts"][0]["channel"], "whatsapp");
  // The number in front of the '@', with a plus sign put before it.
  EXPECT_EQ(v["drafts"][0]["destination"], "+4915550001");

  // The LID conversation reaches his phone JID through the packet's map.
  const auto mo = draft("Mo", "request-wa-2");
  ASSERT_EQ(mo["status"], "drafted") << mo.dump();
  const auto mo_row = *actions::ledger::get_action(t.con, mo["data"]["action_id"].get<std::int64_t>());
  EXPECT_EQ(ordered_json::parse(mo_row["params"].get<std::string>())["recipient_jid"], "4915550003@" + server);

  // The packet holds a second Sam, so the first name alone is not enough.
  const auto sams = draft("Sam", "request-wa-3");
  EXPECT_EQ(sams["status"], "ambiguous_recipient");
  EXPECT_EQ(sams["data"]["choices"].size(), 2u);
  // A JID of four digits is no phone; a group is no person.
  EXPECT_EQ(draft("Pat", "request-wa-4")["status"], "recipient_not_found");
  EXPECT_EQ(draft("Book club", "request-wa-5")["status"], "recipient_not_found");
  // Sam Berg and Mo account for the two rows; the ambiguous and unknown names left none.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox"), 2);

  // A packet that is no object, or names no phone account, or a sender that
  // is not ready: the setup notice, nothing drafted.
  for (const ordered_json& bad : {ordered_json::array({packet}), ordered_json{{"contacts", packet["contacts"]}},
                                  ordered_json{{"contacts", packet["contacts"]}, {"account_id", "me@" + server}}}) {
    // The three cases in turn: an array instead of an object, a packet without account_id, and an
    // account that is no phone number.
    packet = bad;
    const auto u = draft("Sam Berg", "request-wa-6");
    EXPECT_EQ(u["status"], "send_unavailable") << bad.dump().substr(0, 80);
    EXPECT_EQ(u["say"], "WhatsApp sending is not connected yet.");
  }
  // A good packet again, so the account mismatch set on the next line is the only thing left to
  // cause the refusal.
  packet = testing::whatsapp_contacts_packet(server, groups);
  t.cfg["actions"]["whatsapp_sender"]["account_id"] = "15550009999@" + server;
  EXPECT_EQ(draft("Sam Berg", "request-wa-7")["status"], "send_unavailable");
  // Still the two rows from before: none of the refused drafts reached the outbox.
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM action_outbox"), 2);
}

}  // namespace
}  // namespace kavio::chat
