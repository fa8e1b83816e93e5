// Same-person proposals between sender identities: the normalised name,
// which messages count, the evidence and reasons, and a verdict that no
// later run changes; the local display name over confirmed links.
#include "graph/identity.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "graph/testing/graph_testing.hpp"

namespace kavio::graph::identity {
namespace {

using nlohmann::ordered_json;
using testing::GraphDb;

// Inserts one committed message per call. The counter n makes the record id unique and is also the
// day in February, so a later add is newer by time as well as by id; it yields real dates up to 28
// messages. An empty name or chat is stored as NULL.
struct Messages {
  store::Db& con;
  int n = 0;
  std::int64_t add(const std::string& source, const std::string& sender, const std::string& name,
                   const std::string& kind = "direct", const std::string& chat = "", int from_me = 0) {
    ++n;
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_name, ts, body, is_from_me, "
             "conversation_kind) VALUES (?, ?, NULLIF(?, ''), ?, NULLIF(?, ''), ?, 'hi', ?, ?)",
             {source, "r" + std::to_string(n), chat, sender, name,
              "2025-02-" + std::string(n < 10 ? "0" : "") + std::to_string(n) + "T10:00:00Z", from_me, kind});
    con.commit();
    return con.last_insert_rowid();
  }
};

TEST(identity_links, NormalisedNamesFoldCaseWidthAndBlanksAndRefuseNonNames) {
  // The escaped bytes are UTF-8 and cover wide letters, the sharp s that full case folding widens
  // to "ss", and an accented capital. The literal is split before its last "e" because that letter
  // is a hex digit and would otherwise join the escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Maria ", "maria"},           {"  JO \t  Marsh ", "jo marsh"}, {"\xEF\xBC\xAD\xEF\xBD\x81ria", "maria"},
      {"Stra\xC3\x9F" "e", "strasse"}, {"J", ""},                      {"maria@x.example", ""},
      {"0151 2345", ""},             {"  ", ""},                      {"\xC3\x89mile", "\xC3\xA9mile"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(normalize_name(raw), want) << raw;
}

TEST(identity_links, SharedNamesProposeOnceAndARejectionOutlivesEveryRun) {
  GraphDb g;
  Messages m{g.con};
  m.add("whatsapp", "4915100001@s.whatsapp.net", "Maria");
  // The same handle with a second spelling: both normalise to "maria", and the evidence below must
  // name this newer message.
  const auto maria_wa = m.add("whatsapp", "4915100001@s.whatsapp.net", "Maria ");
  const auto maria_mail = m.add("mail", "maria@home.example", "maria");
  const auto jo_signal = m.add("signal", "+447700900001", "Jo Marsh");
  const auto jo_mail = m.add("mail", "jo@work.example", "Jo  Marsh");
  m.add("mail", "j@x.example", "J");
  m.add("mail", "other@x.example", "maria@x.example");
  // Two senders share "1234", but a name without a letter is refused, so they form no pair.
  m.add("signal", "+447700900002", "1234");
  m.add("signal", "+447700900003", "1234");
  // Names seen only in group-like chats, and the owner's own messages, name no one.
  m.add("whatsapp", "4916000001@s.whatsapp.net", "Ana", "group", "120363@g.us");
  // The upper-case suffix checks that chat ids are compared in lower case.
  m.add("whatsapp", "4916000002@s.whatsapp.net", "Ana", "unknown", "120364@G.US");
  m.add("whatsapp", "4916000003@s.whatsapp.net", "Ana", "unknown", "status@broadcast");
  m.add("mail", "me@home.example", "Ana", "direct", "", 1);

  // Only the Maria and Jo pairs count. Two "Ana" rows that slipped through would form a further
  // pair and raise this number.
  EXPECT_EQ(propose_links(g.con, g.clock), 2);
  const auto rows = g.con.query("SELECT * FROM identity_links ORDER BY confidence");
  ASSERT_EQ(rows.size(), 2u);
  const auto& maria = rows[0];
  // "mail" sorts before "whatsapp", so it is side a although its message was added later.
  EXPECT_EQ(maria.get_text("source_a"), "mail");
  EXPECT_EQ(maria.get_text("sender_raw_a"), "maria@home.example");
  EXPECT_EQ(maria.get_text("source_b"), "whatsapp");
  EXPECT_EQ(maria.get_text("display_name_norm"), "maria");
  EXPECT_DOUBLE_EQ(maria.get_double("confidence"), 0.5);
  EXPECT_EQ(maria.get_text("reason_codes"), "[\"shared_display_name\"]");
  // Compared as exact text, since the stored text is what a rerun compares to detect a change.
  EXPECT_EQ(maria.get_text("evidence"), "[\"messages:" + std::to_string(maria_mail) + "\", \"messages:" +
                                            std::to_string(maria_wa) + "\"]");
  EXPECT_EQ(maria.get_int("user_confirmed"), 0);
  const auto& jo = rows[1];
  EXPECT_DOUBLE_EQ(jo.get_double("confidence"), 0.75);
  EXPECT_EQ(jo.get_text("reason_codes"), "[\"shared_display_name\", \"multi_token_name\"]");
  EXPECT_EQ(jo.get_text("evidence"), "[\"messages:" + std::to_string(jo_mail) + "\", \"messages:" +
                                         std::to_string(jo_signal) + "\"]");

  // A rerun over the same messages writes nothing.
  EXPECT_EQ(propose_links(g.con, g.clock), 0);

  const auto maria_id = maria.get_int("id");
  // Moving the clock gives the verdict its own updated_at, and the later jumps would show up there
  // if a run touched the row.
  g.clock.advance({.minutes = 5});
  ASSERT_TRUE(confirm_link(g.con, g.clock, maria_id, false));
  EXPECT_FALSE(confirm_link(g.con, g.clock, 999, false));
  const auto decided = *g.con.query_one("SELECT evidence, updated_at FROM identity_links WHERE id = ?", {maria_id});
  // New shared-name evidence changes nothing on a decided link.
  m.add("mail", "maria@home.example", "Maria");
  // The message just added raises the newest id on the mail side, which would refresh the evidence
  // of an undecided link.
  for (int night = 0; night < 2; ++night) {
    g.clock.advance({.hours = 24});
    propose_links(g.con, g.clock);
  }
  const auto after = *g.con.query_one("SELECT * FROM identity_links WHERE id = ?", {maria_id});
  EXPECT_EQ(after.get_int("user_confirmed"), -1);
  EXPECT_EQ(after.get_text("evidence"), decided.get_text("evidence"));
  EXPECT_EQ(after.get_text("updated_at"), decided.get_text("updated_at"));
  // The rejected pair stays one row: the rerun conflicts with it instead of inserting a fresh
  // proposal.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM identity_links"), 2);
}

TEST(identity_links, PendingLinksAndDisplayNamesFollowOnlyDecidedVerdicts) {
  GraphDb g;
  Messages m{g.con};
  m.add("whatsapp", "4915100001@s.whatsapp.net", "Sam Reed");
  m.add("mail", "sam@home.example", "Sam Reed");
  m.add("signal", "+447700900001", "sam reed");
  // An identity whose newest named message has no usable name.
  m.add("sms", "+447700900009", "");
  // Three identities under one name give three pairs: mail with signal, mail with whatsapp, signal
  // with whatsapp. The nameless sms sender joins none.
  ASSERT_EQ(propose_links(g.con, g.clock), 3);

  const ordered_json pending = pending_links_for(g.con, "mail", "sam@home.example");
  // Two of the three pairs touch the mail identity. Their confidence is equal, so the id decides,
  // and signal was inserted before whatsapp.
  ASSERT_EQ(pending.size(), 2u);
  EXPECT_EQ(pending[0]["this"], (ordered_json{{"source", "mail"}, {"handle", "sam@home.example"}}));
  EXPECT_EQ(pending[0]["other"]["source"], "signal");
  // The spelling comes from the captured name, not from the normalised form stored in the link.
  EXPECT_EQ(pending[0]["shared_name"], "Sam Reed");
  EXPECT_DOUBLE_EQ(pending[0]["confidence"].get<double>(), 0.75);
  EXPECT_EQ(pending[0]["reason_codes"], (ordered_json{"shared_display_name", "multi_token_name"}));
  EXPECT_EQ(pending[0]["evidence"].size(), 2u);
  EXPECT_EQ(pending[1]["other"]["source"], "whatsapp");

  ASSERT_TRUE(confirm_link(g.con, g.clock, pending[0]["id"].get<std::int64_t>(), true));
  EXPECT_EQ(pending_links_for(g.con, "mail", "sam@home.example").size(), 1u);   // decided links leave the list

  EXPECT_EQ(display_name(g.con, "sam@home.example", "mail"), "Sam Reed");
  EXPECT_EQ(display_name(g.con, "+447700900009", "sms"), std::nullopt);
  // A handle without a captured name borrows one over a confirmed link only.
  g.con.exec("INSERT INTO identity_links(source_a, sender_raw_a, source_b, sender_raw_b, display_name_norm, "
             "created_at, updated_at) VALUES ('mail', 'sam@home.example', 'sms', '+447700900009', 'sam reed', 'x', 'x')");
  g.con.commit();
  // The hand-written row leaves user_confirmed to its default, which must not count as a verdict.
  EXPECT_EQ(display_name(g.con, "+447700900009", "sms"), std::nullopt);
  const auto link = *g.con.scalar_int("SELECT id FROM identity_links WHERE source_b = 'sms'");
  ASSERT_TRUE(confirm_link(g.con, g.clock, link, true));
  // The sms identity is side b of this link, so the name has to come from the a columns.
  EXPECT_EQ(display_name(g.con, "+447700900009", "sms"), "Sam Reed");
  // The stored name stands in where neither end has a captured one.
  g.con.exec("INSERT INTO identity_links(source_a, sender_raw_a, source_b, sender_raw_b, display_name_norm, "
             "created_at, updated_at) VALUES ('sms', '+1', 'sms', '+2', 'stored name', 'x', 'x')");
  g.con.commit();
  // Neither handle has any message, so both captured_name lookups fail and the link's own text is
  // used.
  const ordered_json bare = pending_links_for(g.con, "sms", "+2");
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0]["shared_name"], "stored name");
  EXPECT_EQ(bare[0]["other"]["handle"], "+1");
}

}  // namespace
}  // namespace kavio::graph::identity
