/*
 * Covers the road from a raw message to the decision whether it counts as personal. Mail headers
 * become a bulk verdict and message columns; recompute() groups those columns by sender into
 * stored classes, working from a cursor; admission then weighs a message's own facts, its sender's
 * stored class and the owner's correction, which wins over the computed class. Around that stand
 * the source registry, the time window for references and graph nodes, the conversation kinds and
 * the check of the owner's constants file. Tests that need a database share one fixture.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>
#include <nlohmann/json.hpp>

#include "intake/admission.hpp"
#include "intake/bulk.hpp"
#include "intake/conversation.hpp"
#include "intake/processing_window.hpp"
#include "intake/service_constants.hpp"
#include "intake/sources.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "tobrin/types/constants.h"
#include "util/errors.hpp"

namespace kavio::intake {
namespace {

using nlohmann::ordered_json;
util::Instant at(const char* t) { return *util::parse_iso_utc(t); }
// A WhatsApp server part from the service table the classifier reads.
std::string wa(tobrin::types::ServiceRole role) { return tobrin::types::service_constant(role); }

// The cursor test also calls SetUp and TearDown by hand to get a fresh database per case. Neither
// resets n_, so record ids keep rising across those databases.
class Intake : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = store::testing::make_temp_dir("kavio-intake");
    con = store::Db::open(store::testing::fresh_db_copy(dir_));
  }
  void TearDown() override {
    con.close();
    std::filesystem::remove_all(dir_);
  }
  // An empty unsub is stored as NULL, while an empty reason stays an empty string and sets is_bulk
  // to 0. The sender keeps its letters as given, which lets tests show that grouping folds case.
  std::int64_t mail(const std::string& sender, const std::string& ts, const std::string& unsub = "",
                    const std::string& reason = "") {
    con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts, unsubscribe_http, bulk_reason, is_bulk)"
             " VALUES ('mail', ?1, ?2, ?3, NULLIF(?4, ''), ?5, ?6)",
             {std::to_string(++n_), sender, ts, unsub, reason, !reason.empty()});
    con.commit();
    return con.last_insert_rowid();
  }
  int n_ = 0;
  std::filesystem::path dir_;
  store::Db con;
  util::FixedClock clock{at("2026-03-10T12:00:00Z")};
};

TEST(Sources, RegistryLabelsAliasesAndMatches) {
  EXPECT_EQ(sources::label(""), "");
  EXPECT_EQ(sources::label("imessage"), "iMessage");
  EXPECT_EQ(sources::label("telegram"), "Telegram");
  EXPECT_EQ(sources::label("home_radio"), "Home Radio");
  EXPECT_EQ(sources::aliases(), (std::vector<std::string>{"whatsapp", "imessage", "signal", "email", "gmail", "mail"}));
  EXPECT_EQ(sources::alias_pattern(), "whatsapp|imessage|signal|email|gmail|mail");
  // The pair holds the source id first and the alias that was found second, so the word email
  // leads to the source mail. The search ignores case, and the alias comes back in lower case.
  EXPECT_EQ(sources::match_text("Did the email come?"), std::make_pair(std::string("mail"), std::string("email")));
  EXPECT_EQ(sources::match_text("on WhatsApp"), std::make_pair(std::string("whatsapp"), std::string("whatsapp")));
  EXPECT_FALSE(sources::match_text("nothing here"));
}

TEST_F(Intake, SourcesConfiguredBySettingHeartbeatOrSpool) {
  const auto spool = dir_ / "spool";
  ordered_json cfg = {{"messages", {{"spool_dir", spool.string()}, {"whatsapp", {{"enabled", false}}},
                                    {"signal", {{"signal_cli_path", ""}}}}}};
  EXPECT_FALSE(sources::is_configured(&con, cfg, "whatsapp"));
  std::filesystem::create_directories(spool / "whatsapp");
  std::ofstream(spool / "whatsapp" / ".heartbeat") << "x";
  // A heartbeat file by itself is no sign of data; the .ndjson file added next is, and it
  // outweighs enabled being false.
  EXPECT_FALSE(sources::is_configured(&con, cfg, "whatsapp"));
  std::ofstream(spool / "whatsapp" / "a.ndjson") << "{}";
  EXPECT_TRUE(sources::is_configured(&con, cfg, "whatsapp"));
  con.exec("INSERT INTO heartbeats VALUES ('signal', '2026-03-01T00:00:00Z', NULL)");
  con.commit();
  // An empty client path and a heartbeat row ending in NULL do not make signal configured.
  EXPECT_FALSE(sources::is_configured(&con, cfg, "signal"));
  EXPECT_FALSE(sources::switched_off(con, "whatsapp"));
  // The imessage source hangs on the mac.readers.enabled key and is off while that is unset;
  // whatsapp is not affected by it.
  EXPECT_TRUE(sources::switched_off(con, "imessage"));
  store::kv_set(con, "mac.readers.enabled", "1");
  con.commit();
  EXPECT_FALSE(sources::switched_off(con, "imessage"));
  con.exec("INSERT INTO messages (source, source_record_id, ts) VALUES ('telegram', 't1', '2026-03-01T00:00:00Z')");
  con.commit();
  ASSERT_EQ(sources::discovered(&con).size(), 1u);
  EXPECT_EQ(sources::discovered(&con)[0].label, "Telegram");
  std::vector<std::string> ids;
  for (const auto& s : sources::configured(&con, cfg)) ids.push_back(s.id);
  // A stored message made telegram discovered, but that does not make it configured.
  EXPECT_EQ(ids, std::vector<std::string>{"whatsapp"});
}

TEST_F(Intake, ProcessingWindow) {
  namespace pw = processing_window;
  // The boolean and the text are refused by type rather than converted to 1 or 72, and 1.5 is not
  // rounded. Each bad value gives the same message.
  for (const ordered_json& bad : {ordered_json(0), ordered_json(8761), ordered_json(true), ordered_json("72"), ordered_json(1.5)}) {
    try {
      pw::validate_hours(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), "Choose a whole number of hours between 1 and 8760.");
    }
  }
  EXPECT_EQ(pw::validate_hours(1), 1);
  EXPECT_EQ(pw::validate_hours(8760), 8760);
  EXPECT_EQ(pw::cutoff(ordered_json::object(), clock), "");
  const ordered_json cfg = {{"processing", {{"lookback_hours", 72}}}};
  EXPECT_EQ(pw::cutoff(cfg, clock), "2026-03-07T12:00:00Z");
  // The later of the two times wins, so 9 March beats the cutoff of 7 March. An unreadable time
  // falls back to the cutoff.
  EXPECT_EQ(pw::lower_bound(cfg, clock, "2026-03-09T00:00:00Z"), "2026-03-09T00:00:00Z");
  EXPECT_EQ(pw::lower_bound(cfg, clock, "garbage"), "2026-03-07T12:00:00Z");
  // An empty floor means no window and lets even an unreadable time pass; as soon as there is a
  // floor, such a time is refused.
  EXPECT_TRUE(pw::admits("not a time", ""));
  EXPECT_FALSE(pw::admits("not a time", "2026-03-07T12:00:00Z"));
  EXPECT_TRUE(pw::admits("2026-03-07T12:00:00", "2026-03-07T12:00:00Z"));   // naive reads as UTC
  // 13:00 at +02:00 is 11:00 UTC, an hour before the floor, although its text sorts after it.
  // Times have to be compared as instants, not as strings.
  EXPECT_FALSE(pw::admits("2026-03-07T13:00:00+02:00", "2026-03-07T12:00:00Z"));

  const auto old_msg = mail("a@x.example", "2026-02-10T09:00:00Z");
  // Item 7 is dated inside the window, but its evidence points to a message of 10 February. Item 8
  // has no evidence and falls back to its own valid_from.
  con.exec("INSERT INTO memory_items (id, key, valid_from, evidence) VALUES (7, 'k', '2026-03-10T00:00:00Z', ?)",
           {"[\"message:" + std::to_string(old_msg) + "\"]"});
  con.exec("INSERT INTO memory_items (id, key, valid_from) VALUES (8, 'k', '2026-03-10T00:00:00Z')");
  con.exec("INSERT INTO events (id, ts, ts_end, source) VALUES (3, '2026-02-20T09:00:00Z', '2026-02-20T10:00:00Z', 'calendar')");
  con.exec("INSERT INTO events (id, ts, source) VALUES (4, '2026-03-11T09:00:00Z', 'calendar')");
  con.commit();
  EXPECT_FALSE(pw::refs_admitted(con, {"memory:7"}, cfg, clock));   // its message's time decides
  EXPECT_TRUE(pw::refs_admitted(con, {"memory_items:8"}, cfg, clock));
  EXPECT_FALSE(pw::refs_admitted(con, {"event:3"}, cfg, clock));
  // One admitted reference is enough, so bogus does no harm beside events:4. In the set below
  // neither reference leads to a time, and it is refused.
  EXPECT_TRUE(pw::refs_admitted(con, {"events:4", "bogus"}, cfg, clock));
  EXPECT_FALSE(pw::refs_admitted(con, {"message:999", "x:1"}, cfg, clock));
}

TEST_F(Intake, NodeAdmittedByItsSourceTimes) {
  namespace pw = processing_window;
  const std::string floor = "2026-03-07T12:00:00Z";
  const auto old_msg = mail("old@x.example", "2026-02-10T09:00:00Z");
  const auto new_msg = mail("new@x.example", "2026-03-09T09:00:00Z");
  // The key chat-old exists under both whatsapp and signal, and the signal message is recent, so a
  // lookup by chat alone would admit the quiet whatsapp thread. Message w4 has no chat_id, so its
  // sender serves as the key.
  con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, ts) VALUES"
           " ('whatsapp', 'w1', 'chat-old', 'p1', '2026-02-01T10:00:00Z'),"
           " ('whatsapp', 'w2', 'chat-new', 'p2', '2026-02-01T10:00:00Z'),"
           " ('whatsapp', 'w3', 'chat-new', 'p2', '2026-03-09T10:00:00Z'),"
           " ('whatsapp', 'w4', NULL, 'solo', '2026-03-09T11:00:00Z'),"
           " ('signal', 's1', 'chat-old', 'p3', '2026-03-09T11:00:00Z')");
  con.exec("INSERT INTO events (id, ts, source) VALUES (21, '2026-03-11T09:00:00Z', 'calendar')");
  con.commit();
  const std::string old_ref = "[\"message:" + std::to_string(old_msg) + "\"]";
  const std::string new_ref = "[\"messages:" + std::to_string(new_msg) + "\", \"bogus\"]";
  struct Case {
    const char* name;
    std::string type, props, evidence;
    std::optional<std::string> valid_from, valid_until;
    // With source_only the fallbacks to a node's own start date or to the time of the change no
    // longer count, so a person without sources passes plainly but not strictly. Dates on events
    // and periods still count.
    bool plain, source_only;   // admitted without and with source_only
  };
  const std::string fresh = "2026-03-10T00:00:00Z", stale = "2026-03-01T00:00:00Z";
  // A thread with a chat key is judged by its newest message, and neither recent evidence nor a
  // fresh date saves a quiet one. For other nodes evidence comes before their own dates. An
  // event's end outranks its start: starting on 10 March but ending on 1 March, it is refused.
  const std::vector<Case> cases = {
      {"thread by its newest chat message", "thread", R"({"source":"whatsapp","chat_key":"chat-new"})", "[]", stale, {}, true, true},
      {"thread whose chat went quiet", "thread", R"({"source":"whatsapp","chat_key":"chat-old"})", new_ref, fresh, {}, false, false},
      {"thread keyed by its sender", "thread", R"({"source":"whatsapp","chat_key":"solo"})", "[]", {}, {}, true, true},
      {"thread without messages", "thread", R"({"source":"whatsapp","chat_key":"nobody"})", "[]", fresh, {}, false, false},
      {"thread without a chat key", "thread", R"({"source":"whatsapp"})", "[]", fresh, {}, true, false},
      {"old evidence beats a fresh date", "claim", "{}", old_ref, fresh, fresh, false, false},
      {"one recent piece of evidence", "claim", "{}", new_ref, stale, {}, true, true},
      {"source reference to a coming event", "goal", R"({"source_ref":"event:21"})", "not json", stale, {}, true, true},
      {"person without sources", "person", "{}", "[]", fresh, {}, true, false},
      {"event by its end", "event", "{}", "[]", stale, fresh, true, true},
      {"end before start decides", "event", "{}", "[]", fresh, stale, false, false},
      {"period by its start", "period", "{}", "[]", fresh, {}, true, true},
      {"undated event falls to the change", "event", "{}", "[]", {}, {}, true, false},
      {"undated goal falls to the change", "goal", "{}", "[]", {}, {}, true, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    con.exec("INSERT INTO graph_nodes (id, type, node_key, props, evidence, valid_from, valid_until, created_at, updated_at)"
             " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
             {n, c.type, "k" + std::to_string(n), c.props, c.evidence, c.valid_from, c.valid_until, fresh});
    // The change is stamped inside the window, so a node with no date at all is admitted through
    // it when source_only is off.
    con.exec("INSERT INTO graph_changes (node_id, at, reason) VALUES (?1, ?2, 'node_new')", {n, fresh});
    con.commit();
    // The row handed to node_admitted is a change joined to its node, with the node's columns
    // renamed under a node_ prefix; the aliases must match what that function reads.
    const auto row = con.query_one(
        "SELECT c.node_id, c.at, n.type AS node_type, n.props AS node_props, n.evidence AS node_evidence,"
        " n.valid_from AS node_valid_from, n.valid_until AS node_valid_until"
        " FROM graph_changes c JOIN graph_nodes n ON n.id = c.node_id WHERE c.node_id = ?",
        {n});
    ASSERT_TRUE(row) << c.name;
    EXPECT_EQ(pw::node_admitted(con, *row, floor), c.plain) << c.name;
    EXPECT_EQ(pw::node_admitted(con, *row, floor, true), c.source_only) << c.name << " (source only)";
    EXPECT_TRUE(pw::node_admitted(con, *row, "", true)) << c.name << " (no window)";
  }
}

TEST(Conversation, Kinds) {
  using R = tobrin::types::ServiceRole;
  // Upper case throughout shows that the server part is matched without regard to case. The cast
  // to unsigned char is needed because toupper is undefined for negative values other than EOF.
  std::string shouted = "1203@" + wa(R::GroupChatServer);
  for (auto& ch : shouted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case { std::string source, chat, kind; };
  // In the first imessage row the group marker ;+; wins although ;-; follows it. A WhatsApp server
  // part means nothing on mail, so that row stays unknown.
  const std::vector<Case> cases = {
      {"imessage", "iMessage;+;chat1;-;x", "group"}, {"imessage", "iMessage;-;+15551234", "direct"},
      {"imessage", "other", "unknown"},              {"whatsapp", shouted, "group"},
      {"whatsapp", "status@" + wa(R::BroadcastListServer), "broadcast"},
      {"whatsapp", "99@" + wa(R::ChannelServer), "newsletter"},
      {"whatsapp", "4915@" + wa(R::PhoneServer), "direct"}, {"whatsapp", "123@" + wa(R::LinkedIdServer), "direct"},
      {"whatsapp", "7@" + wa(R::BotAccountServer), "unknown"},
      {"whatsapp", "abc", "unknown"},                {"signal", "group.abc", "unknown"},
      {"mail", "x@" + wa(R::GroupChatServer), "unknown"}};
  for (const auto& c : cases) EXPECT_EQ(conversation::classify(c.source, c.chat), c.kind) << c.chat;
  const std::string direct = "4915@" + wa(R::PhoneServer);
  // A stored kind outranks the address: this one looks direct but was recorded as a group.
  EXPECT_FALSE(conversation::relationship_eligible("whatsapp", direct, std::string("group")));
  EXPECT_TRUE(conversation::relationship_eligible("whatsapp", std::string("legacy-key"), std::nullopt));
  // Without a stored kind a full direct address is not enough, while the key above, which has no
  // server part, is let through.
  EXPECT_FALSE(conversation::relationship_eligible("whatsapp", direct, std::nullopt));
  EXPECT_TRUE(conversation::relationship_eligible("whatsapp", std::nullopt, std::string("direct")));
  // The limit to direct chats does not extend to signal, where even a group is eligible.
  EXPECT_TRUE(conversation::relationship_eligible("signal", std::nullopt, std::string("group")));
}

TEST(ServiceConstants, TheOwnersFileIsCheckedBeforeUse) {
  namespace sc = service_constants;
  using P = std::filesystem::perms;
  const auto dir = store::testing::make_temp_dir("kavio-constants");
  const auto file = dir / "wa.json";
  const ordered_json cfg = {{"messages", {{"whatsapp", {{"constants_file", file.string()}}}}}};
  EXPECT_EQ(sc::path_for(cfg), file.string());
  struct Case {
    const char* name;
    std::optional<std::string> text;   // none: no file
    P mode;
    sc::State state;
    const char* detail;
  };
  // Permissions are judged apart from content: the two files that others may write hold sound JSON
  // and are still Refused, while bad content gives Unreadable. BotJIDMap may hold an object where
  // PhoneServer must be text. The last case is one byte past the limit.
  const Case cases[] = {
      {"missing", std::nullopt, P::none, sc::State::Missing, ""},
      {"sound", R"({"PhoneServer": "p.example", "BotJIDMap": {"1": "2"}})", P::owner_read | P::owner_write,
       sc::State::Loaded, ""},
      {"group may write", R"({"PhoneServer": "p.example"})", P::owner_read | P::owner_write | P::group_write,
       sc::State::Refused, "others may write it; allow writing by its owner only (chmod 600)"},
      {"anyone may write", R"({"PhoneServer": "p.example"})", P::owner_read | P::others_write, sc::State::Refused,
       "others may write it; allow writing by its owner only (chmod 600)"},
      {"no object", "[1]", P::owner_read, sc::State::Unreadable, "expected a JSON object of role to value"},
      {"unknown role", R"({"Nope": "x"})", P::owner_read, sc::State::Unreadable, "unknown service role Nope"},
      {"number", R"({"PhoneServer": 5})", P::owner_read, sc::State::Unreadable, "PhoneServer: expected a text value"},
      {"too large", std::string(sc::MAX_FILE_BYTES + 1, ' '), P::owner_read, sc::State::Unreadable,
       "it is not a readable file of at most 64 KiB"},
  };
  for (const auto& c : cases) {
    // An earlier case may have left the file readable but not writable. An ordinary user could not
    // write over it, and the stream would fail without a word.
    std::filesystem::remove(file);
    if (c.text) {
      // The temporary stream closes at the end of this statement, so the text is written out
      // before the mode changes.
      std::ofstream(file) << *c.text;
      std::filesystem::permissions(file, c.mode);
    }
    const sc::Status st = sc::inspect(cfg);
    EXPECT_EQ(st.state, c.state) << c.name;
    EXPECT_EQ(st.detail, c.detail) << c.name;
    EXPECT_EQ(st.path, file.string()) << c.name;
  }
  // A lookup in the working directory would have ended in Missing; Unreadable shows that a
  // relative path is turned down as such.
  EXPECT_EQ(sc::inspect(ordered_json{{"messages", {{"whatsapp", {{"constants_file", "relative.json"}}}}}}).state,
            sc::State::Unreadable);
  std::filesystem::remove_all(dir);
}

TEST(Bulk, HeaderVerdicts) {
  using H = std::vector<std::pair<std::string, std::string>>;
  struct Case { H headers; bool bulk; std::string reasons; };
  // An empty pair of angle brackets is no list id. Precedence is read up to the semicolon and in
  // lower case, so "Bulk; foo" gives precedence_bulk. Several signs are joined with commas.
  const std::vector<Case> cases = {
      {{{"List-Id", "<>"}}, false, ""},
      {{{"list-id", "<news.acme>"}}, true, "list_id"},
      {{{"Precedence", "Bulk; foo"}}, true, "precedence_bulk"},
      {{{"Precedence", "first-class"}}, false, ""},
      {{{"Auto-Submitted", "no"}}, false, ""},
      {{{"Auto-Submitted", "auto-generated; x"}}, true, "auto_submitted"},
      {{{"List-Id", "x"}, {"Precedence", "list"}, {"Auto-Submitted", "auto-replied"}}, true,
       "list_id,precedence_list,auto_submitted"},
  };
  for (const auto& c : cases) {
    const auto v = bulk::classify(bulk::headers_of(c.headers));
    EXPECT_EQ(v.is_bulk, c.bulk) << c.reasons;
    EXPECT_EQ(v.reason_text(), c.reasons);
  }
  // An unsubscribe link alone does not make a mail bulk; it counts later, together with how often
  // the sender writes. The header is folded over two lines and still yields both addresses.
  auto v = bulk::classify(bulk::headers_of(
      {{"List-Unsubscribe", "<https://u.example/x>,\r\n <mailto:u@x.example>"},
       {"List-Unsubscribe-Post", "List-Unsubscribe=One-Click"}}));
  EXPECT_FALSE(v.is_bulk);
  EXPECT_EQ(v.http_uri, "https://u.example/x");
  EXPECT_EQ(v.mailto_uri, "mailto:u@x.example");
  EXPECT_TRUE(v.one_click);
  v = bulk::classify({{"List-Unsubscribe", "mailto:a@b.example, https://c.example/u"}});
  EXPECT_EQ(v.http_uri, "https://c.example/u");
  EXPECT_EQ(v.mailto_uri, "mailto:a@b.example");

  // Fields of the wrong type fall back to their defaults: the text yes is not true, the number 3
  // is not a reason, and a blank link becomes no value.
  auto cols = bulk::fields_from_record(ordered_json{{"is_bulk", "yes"}, {"bulk_reason", 3}, {"unsubscribe_http", "  "}});
  EXPECT_EQ(cols.is_bulk, 0);
  EXPECT_EQ(cols.bulk_reason, "");
  EXPECT_FALSE(cols.unsubscribe_http);
  cols = bulk::fields_from_record(bulk::record_fields(bulk::classify({{"List-Id", "x"}})));
  EXPECT_EQ(cols.is_bulk, 1);
  EXPECT_EQ(cols.bulk_reason, "list_id");
  EXPECT_EQ(bulk::fields_from_record(ordered_json::array()).is_bulk, 0);
}

TEST(Bulk, SenderClasses) {
  // The telling words match without regard to case at the start or end of the mailbox name and
  // need a separator there: alert.bank and billing-noreply match, alertsx does not.
  const std::vector<std::tuple<std::string, bool>> mailboxes = {
      {"noreply@x.example", true}, {"No-Reply-billing@x.example", true}, {"do_not_reply@x", true},
      {"nichtantworten@x", true},  {"alerts@x", true},                    {"alert.bank@x", true},
      {"notify@x", true},          {"billing-noreply@x", true},           {"anna@x", false},
      {"alertsx@x", false},        {"postmaster@x", true},                {"auto@x", true}};
  for (const auto& [s, nh] : mailboxes) EXPECT_EQ(bulk::is_no_human_mailbox(s), nh) << s;
  // The arguments after the address are days seen, unsubscribe link, auto-submitted and message
  // count. Three days and seven messages stay below both marks, so the link alone leaves the
  // sender at correspondence; a fourth day or an eighth message adds the second reason.
  auto v = bulk::classify_sender("n@x", 3, true, false, 7);
  EXPECT_EQ(v.cls, "correspondence");
  EXPECT_EQ(v.reason_text(), "unsub_endpoint_only");
  v = bulk::classify_sender("n@x", 4, true, false, 7);
  EXPECT_EQ(v.cls, "broadcast");
  EXPECT_EQ(v.reason_text(), "unsub_endpoint,recurs_4d");
  EXPECT_DOUBLE_EQ(bulk::confidence(v, 4), 0.7);
  EXPECT_EQ(bulk::classify_sender("noreply@x", 4, true).cls, "broadcast");
  EXPECT_EQ(bulk::classify_sender("n@x", 1, true, false, 8).reason_text(), "unsub_endpoint,volume_8");
  EXPECT_EQ(bulk::classify_sender("noreply@x", 1, false, true).reason_text(), "auto_submitted,no_human_mailbox");
}

TEST_F(Intake, RecomputeKeepsTheOwnersCorrection) {
  for (const char* d : {"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04"})
    mail("News@Shop.example", std::string(d) + "T08:00:00Z", "https://shop.example/u");
  mail("noreply-billing@bank.example", "2026-03-05T08:00:00Z");
  // The result counts the senders judged, not the messages: five mails, two senders.
  EXPECT_EQ(bulk::recompute(con, clock), 2);
  auto r = con.query_one("SELECT * FROM mail_sender_class WHERE sender = 'news@shop.example'");
  EXPECT_EQ(r->get_text("class"), "broadcast");
  EXPECT_EQ(r->get_text("reasons"), "unsub_endpoint,recurs_4d");
  EXPECT_DOUBLE_EQ(r->get_double("confidence"), 0.7);
  EXPECT_EQ(r->get_int("user_confirmed"), 0);
  EXPECT_TRUE(r->is_null("owner_class"));
  // The lookup trims blanks and folds case. One mail is enough for triggered here, because the
  // mailbox name gives it away.
  EXPECT_EQ(bulk::class_of(con, " noreply-billing@BANK.example "), "triggered");
  EXPECT_EQ(bulk::class_of(con, "stranger@x.example"), "correspondence");
  // The correction is kept beside the computed class, not written over it. After the next mail the
  // row still says broadcast and moves on to recurs_5d, while class_of answers with the owner's
  // correspondence.
  bulk::set_owner_class(con, clock, "news@shop.example", "correspondence");
  EXPECT_THROW(bulk::set_owner_class(con, clock, "a@x", "spam"), util::ValueError);
  // No mail since: no sender is judged again.
  EXPECT_EQ(bulk::recompute(con, clock), 0);
  EXPECT_EQ(bulk::class_of(con, "news@shop.example"), "correspondence");
  mail("news@shop.example", "2026-03-06T08:00:00Z", "https://shop.example/u");
  EXPECT_EQ(bulk::recompute(con, clock), 1);
  EXPECT_EQ(bulk::class_of(con, "news@shop.example"), "correspondence");
  EXPECT_EQ(con.scalar_text("SELECT class FROM mail_sender_class WHERE sender = 'news@shop.example'"), "broadcast");
  EXPECT_EQ(con.scalar_text("SELECT reasons FROM mail_sender_class WHERE sender = 'news@shop.example'"),
            "unsub_endpoint,recurs_5d");
}

// The stored classes as the owner and the other rooms read them.
std::string classes(store::Db& con) {
  std::string out;
  // The SQL function quote() keeps NULL apart from empty text, and the sort fixes the row order,
  // so two tables can be compared as plain strings.
  store::Stmt st = con.prepare(
      "SELECT quote(sender), quote(class), quote(reasons), quote(confidence), quote(message_count),"
      " quote(distinct_days), quote(ever_unsubscribable), quote(user_confirmed), quote(owner_class)"
      " FROM mail_sender_class ORDER BY sender");
  while (st.step()) {
    for (int i = 0; i < st.column_count(); ++i) out += st.get_text(i) + " ";
    out += "\n";
  }
  return out;
}

TEST_F(Intake, ARecomputeWithNoNewMailReadsNoMail) {
  for (const char* d : {"2026-03-01", "2026-03-02", "2026-03-03"})
    mail("News@Shop.example", std::string(d) + "T08:00:00Z", "https://shop.example/u");
  mail("anna@home.example", "2026-03-01T09:00:00Z");
  EXPECT_EQ(bulk::recompute(con, clock), 2);
  const std::string judged = classes(con);
  std::vector<std::string> reads;
  con.set_trace([&](std::string_view sql) {
    if (sql.find("messages") != std::string_view::npos) reads.emplace_back(sql);
  });
  EXPECT_EQ(bulk::recompute(con, clock), 0);
  EXPECT_EQ(classes(con), judged);
  // Looking up the highest id is allowed, as that does not read through the mail.
  for (const auto& sql : reads) EXPECT_NE(sql.find("MAX(id)"), std::string::npos) << sql;
  // A fourth day of the newsletter: that sender alone is judged again, over all its mail.
  reads.clear();
  // This insert is traced too, but it has no GROUP BY, so the check below passes over it.
  mail("news@shop.EXAMPLE", "2026-03-04T08:00:00Z", "https://shop.example/u");
  EXPECT_EQ(bulk::recompute(con, clock), 1);
  // Takes the callback off while reads, which it holds by reference, is still alive; TearDown runs
  // after the locals of the test body are gone.
  con.set_trace({});
  // Grouping must be limited to one sender, or a single new mail would cost a pass over the whole
  // mailbox.
  for (const auto& sql : reads)
    if (sql.find("GROUP BY") != std::string::npos) { EXPECT_NE(sql.find("lower(sender_raw) = ?"), std::string::npos) << sql; }
  EXPECT_EQ(con.scalar_text("SELECT class FROM mail_sender_class WHERE sender = 'news@shop.example'"), "broadcast");
  EXPECT_EQ(con.scalar_int("SELECT message_count FROM mail_sender_class WHERE sender = 'news@shop.example'"), 4);
}

// A recompute from the cursor stores what one over every sender would.
TEST_F(Intake, ARecomputeFromTheCursorStoresWhatAFullOneWould) {
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  // The changes reach the classes by different roads: ids past the cursor, an id that belongs to
  // no mail, an edit behind the cursor, a class row altered directly, and a row deleted while its
  // mail stays.
  const std::vector<Case> cases = {
      {"mail from a known sender in other letters, and from a new one",
       [this] {
         mail("NEWS@shop.example", "2026-03-05T08:00:00Z");
         mail("alerts@bank.example", "2026-03-05T09:00:00Z", "", "auto_submitted");
       }},
      {"a message that is no mail", [this] {
         con.exec("INSERT INTO messages (source, source_record_id, sender_raw, ts) VALUES ('whatsapp', 'w1', 'x', "
                  "'2026-03-05T08:00:00Z')");
         con.commit();
       }},
      {"a stored mail row that changed", [this] {
         con.exec("UPDATE messages SET unsubscribe_http = 'https://home.example/u' WHERE sender_raw = 'anna@home.example'");
         con.commit();
       }},
      {"a class row edited by hand", [this] {
         con.exec("UPDATE mail_sender_class SET class = 'triggered' WHERE sender = 'anna@home.example'");
         con.commit();
       }},
      {"the owner's class for a sender never judged", [this] {
         bulk::set_owner_class(con, clock, "Anna@Home.example", "broadcast");
         con.exec("DELETE FROM mail_sender_class WHERE sender = 'news@shop.example'");
         con.commit();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs a fresh database. This discards the one opened by the framework or the
    // previous case; the framework's own TearDown closes the last.
    TearDown();
    SetUp();
    for (const char* d : {"2026-03-01", "2026-03-02", "2026-03-03", "2026-03-04"})
      mail("News@Shop.example", std::string(d) + "T08:00:00Z", "https://shop.example/u");
    mail("anna@home.example", "2026-03-01T09:00:00Z");
    bulk::recompute(con, clock);
    c.change();
    // Moves the write-ahead log into the main file. Copying that one file could otherwise miss
    // commits still in the log.
    con.query("PRAGMA wal_checkpoint(TRUNCATE)");
    const std::filesystem::path copy = dir_ / "every-sender.db";
    std::filesystem::copy_file(con.filename(), copy);
    store::Db everything = store::Db::open(copy.string());
    // The second pass starts from the state the first one left, so a cursor left in the wrong
    // place can show up there.
    for (int pass = 1; pass <= 2; ++pass) {
      SCOPED_TRACE("pass " + std::to_string(pass));
      bulk::recompute(con, clock);
      // Without its cursor the copy has to judge every sender again, which makes it the yardstick.
      everything.exec("DELETE FROM sys_kv WHERE key = 'messages.classify.cursor'");
      everything.commit();
      bulk::recompute(everything, clock);
      EXPECT_EQ(classes(con), classes(everything));
    }
  }
}

TEST_F(Intake, AdmissionVerdicts) {
  using admission::MessageFacts;
  struct Case { MessageFacts m; std::string cls, owner, reason; };
  // A true third field makes even bulk no-reply mail personal. The two chat rows go by the bulk
  // flag. On mail the owner's class outranks both the flag and the computed class: message 8 is
  // computed as correspondence, but the owner said triggered, so it is transactional. With no
  // class stored, auto_submitted gives transactional and other bulk gives broadcast; message 9 has
  // neither and is judged by its mailbox name.
  const std::vector<Case> cases = {
      {{1, "mail", true, "noreply@x", true, "list_id"}, "", "", "personal_source"},
      {{2, "whatsapp", false, "x", true, ""}, "", "", "declared_bulk_source"},
      {{3, "signal", false, "x", false, ""}, "", "", "personal_source"},
      {{4, "mail", false, "a@x", true, "list_id"}, "broadcast", "correspondence", "owner_correspondence"},
      {{5, "mail", false, "a@x", true, "auto_submitted"}, "", "", "transactional_source_not_personal_memory"},
      {{6, "mail", false, "a@x", true, ""}, "", "", "broadcast_source_only"},
      {{7, "mail", false, "a@x", false, ""}, "broadcast", "", "broadcast_source_only"},
      {{8, "mail", false, "a@x", false, ""}, "correspondence", "triggered", "transactional_source_not_personal_memory"},
      {{9, "mail", false, "noreply@x", false, ""}, "", "", "transactional_source_not_personal_memory"},
      {{10, "mail", false, "anna@x", false, ""}, "correspondence", "", "personal_source"},
  };
  for (const auto& c : cases) EXPECT_EQ(admission::classify(c.m, c.cls, c.owner).reason, c.reason) << c.m.id;
  // Indices are one below the ids, so these are messages 6 and 5, a broadcast and an automatic
  // mail.
  EXPECT_TRUE(admission::classify(cases[5].m).source_only);
  EXPECT_FALSE(admission::classify(cases[4].m).human_correspondent);
  EXPECT_EQ(admission::message_id("messages:42"), 42);
  // The whole tail has to be a number; 4x is refused rather than read as 4.
  EXPECT_FALSE(admission::message_id("message:4x"));
  EXPECT_FALSE(admission::message_id("event:42"));
}

TEST_F(Intake, SnapshotAndNonHumanIdentities) {
  const auto a = mail("noreply@shop.example", "2026-03-01T08:00:00Z");
  const auto b = mail("Anna@home.example", "2026-03-01T09:00:00Z");
  // Both senders share the alias P1, so it may count as nonhuman only if both of their mails do.
  con.exec("UPDATE messages SET sender_alias = 'P1' WHERE id IN (?, ?)", {a, b});
  const std::string phone = "49@" + wa(tobrin::types::ServiceRole::PhoneServer);
  con.exec("INSERT INTO messages (source, source_record_id, sender_raw, sender_alias, chat_id, ts)"
           " VALUES ('whatsapp', 'w1', ?1, 'P2', ?1, '2026-03-01T10:00:00Z')", {phone});
  con.commit();
  bulk::set_owner_class(con, clock, "anna@home.example", "broadcast");
  // No recompute has run, so the verdicts rest on the mailbox name for one mail and the owner's
  // class for the other. The whatsapp message is left out of the snapshot.
  const auto snap = admission::mail_snapshot(con);
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap.at(a).reason, "transactional_source_not_personal_memory");
  EXPECT_EQ(snap.at(b).reason, "broadcast_source_only");
  auto row = con.query_one("SELECT * FROM messages WHERE id = ?", {b});
  EXPECT_EQ(admission::for_message(con, *row), snap.at(b));
  // A predicate that answers true for the message takes precedence over the sender's class.
  EXPECT_EQ(admission::for_message(con, *row, [](store::Db&, std::int64_t) { return true; }).reason, "local_mail_triage");

  const auto nh = admission::nonhuman_sources(con, &snap);
  EXPECT_TRUE(nh.aliases.count("P1"));   // both of its messages are machine mail
  EXPECT_FALSE(nh.aliases.count("P2"));
  // Handles and threads are pairs with the source. Mail without a chat id is threaded under its
  // sender with the letters as stored, hence the capital in Anna.
  EXPECT_TRUE(nh.handles.count({"mail", "noreply@shop.example"}));
  EXPECT_FALSE(nh.handles.count({"whatsapp", phone}));
  EXPECT_TRUE(nh.threads.count({"mail", "Anna@home.example"}));
}

}  // namespace
}  // namespace kavio::intake
