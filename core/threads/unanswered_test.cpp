// Unanswered questions over a real database, the model and the obligation
// ledger stood in by callables.
#include "threads/unanswered.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "graph/testing/graph_testing.hpp"
#include "store/db.hpp"

namespace unanswered_test {

namespace un = kavio::threads::unanswered;
using kavio::graph::testing::GraphDb;
using nlohmann::ordered_json;

// The parse result is dereferenced without a check, so callers must pass a well-formed ISO UTC
// time; every use here is a fixed literal.
kavio::util::Instant at(const std::string& t) { return *kavio::util::parse_iso_utc(t); }

// Runs the sweep against a test database with a stopped clock, a scripted model and a plain SQL
// insert in place of the ledger. googletest builds a new fixture for each test, so rows, scripted
// replies and recorded prompts last across the passes of one test but never reach the next.
class Unanswered : public ::testing::Test {
 protected:
  // Stores one message and returns its row id, which tests use to build or check "message:<id>"
  // references. The owner's own messages get the sender "me" and an empty alias; for others the
  // chat id doubles as the raw sender.
  std::int64_t message(const std::string& chat, const std::string& ts, const std::string& body, bool mine = false,
                       const std::string& alias = "Sam", const std::string& source = "whatsapp") {
    // The running number keeps source_record_id distinct even when two messages share a chat and a
    // timestamp.
    db.con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, is_from_me) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                {source, "r" + std::to_string(++seq), chat, mine ? "me" : chat, mine ? "" : alias, ts, body, mine});
    db.con.commit();
    return db.con.last_insert_rowid();
  }
  // The model: every call is recorded; the reply is the next of `replies`
  // (a string throws it as an error).
  un::Ask ask() {
    // Captures the fixture by pointer, so the callable must not outlive it. The prompt is recorded
    // before the reply is chosen, so a call that ends in an error still counts in `asked`.
    return [this](const std::string& system, const std::string& user, const ordered_json& schema) -> ordered_json {
      EXPECT_EQ(system, un::SYSTEM());
      EXPECT_EQ(schema, un::REPLY_SCHEMA());
      asked.push_back(user);
      // An exhausted script answers "not waiting", so extra calls open nothing and show up only in
      // the size of `asked`.
      if (replies.empty()) return {{"waiting", false}, {"what", ""}, {"why", ""}};
      auto r = replies.front();
      replies.erase(replies.begin());
      if (r.is_string()) throw std::runtime_error(r.get<std::string>());
      return r;
    };
  }
  // Stores `what` exactly as it receives it, so any trimming or shortening a test sees was done
  // before the ledger was called. The evidence list is written as JSON text, which is what the
  // LIKE patterns and string comparisons below match against.
  un::OpenObligation opener() {
    return [](kavio::store::Db& con, const kavio::util::Clock& clock, const un::Opening& o) {
      const std::string now = kavio::util::iso_utc(clock.now());
      // An empty table gives 0 + 1, so the first row gets id 1.
      const auto id = con.scalar_int("SELECT COALESCE(MAX(id), 0) + 1 FROM obligations").value_or(1);
      con.exec("INSERT INTO obligations(id, debtor, creditor, what, source, state, opened_by, tau, tau_basis, kappa, phi, "
               "confidence, evidence, user_confirmed, created_at, updated_at) VALUES (?, 'owner', ?, ?, ?, 'requested', "
               "?, NULL, 'unresolved', '', '', 0.6, ?, 0, ?, ?)",
               {id, o.creditor, o.what, o.source, o.opened_by, ordered_json(o.evidence).dump(), now, now});
      con.commit();
      return id;
    };
  }
  // Each pass gets new callables, but they share `replies` and `asked` through the fixture, so a
  // script continues from one pass to the next.
  long long sweep(const ordered_json& cfg) { return un::sweep(db.con, cfg, clock, ask(), opener()); }
  long long sweep() { return sweep(cfg); }

  GraphDb db;
  // With the default grace of 4 hours, a last message must date from 15:05 or earlier on this day
  // to be a candidate.
  kavio::util::FixedClock clock{at("2026-10-04T19:05:00Z")};
  // Only the zone is set, so the sweep runs on the default settings, including at most 2
  // conversations per pass.
  const ordered_json cfg{{"timezone", "UTC"}};
  // Consumed from the front, one per model call; since candidates come newest first, the first
  // reply goes to the newest conversation.
  std::vector<ordered_json> replies;
  std::vector<std::string> asked;
  int seq = 0;
};

// The question is 5 hours old and so past the grace, while the other chat's is 3 hours old and
// must not reach the model.
TEST_F(Unanswered, AWaitingQuestionPastTheGraceOpensOneRequestedRow) {
  message("sam@s.whatsapp.net", "2026-10-04T13:00:00Z", "hello", true);
  const auto q = message("sam@s.whatsapp.net", "2026-10-04T14:05:00Z", "Are you coming on Saturday?");
  message("new@s.whatsapp.net", "2026-10-04T16:05:00Z", "Lunch tomorrow?", false, "Ana");   // 3 hours: in the grace
  // 300 letters with blanks around them: the blanks are stripped and the rest cut to
  // MAX_WHAT_CHARS, leaving the 120 letters expected below.
  replies = {{{"waiting", true}, {"what", "  " + std::string(300, 'w') + " "}, {"why", "asks"}}};
  EXPECT_EQ(sweep(), 1);
  ASSERT_EQ(asked.size(), 1u);
  // The prompt runs oldest to newest, shows times in the configured zone and labels the owner's
  // own lines "the owner".
  EXPECT_EQ(asked[0], "[Sun 04 Oct 13:00] the owner: hello\n[Sun 04 Oct 14:05] Sam: Are you coming on Saturday?");
  const auto row = *db.con.query_one("SELECT * FROM obligations");
  EXPECT_EQ(row.get_text("debtor"), "owner");
  EXPECT_EQ(row.get_text("creditor"), "Sam");
  EXPECT_EQ(row.get_text("state"), "requested");
  EXPECT_EQ(row.get_double("confidence"), 0.6);
  EXPECT_EQ(row.get_text("tau_basis"), "unresolved");
  EXPECT_EQ(row.get_text("what"), std::string(120, 'w'));
  // The conversation reference comes first, then the message that raised the question. The
  // comparison is on the exact JSON text, so order and spacing both matter.
  EXPECT_EQ(row.get_text("evidence"),
            "[\"unanswered:whatsapp:sam@s.whatsapp.net\",\"message:" + std::to_string(q) + "\"]");
  EXPECT_EQ(kavio::store::kv_get(db.con, "unanswered.cursor"), "2026-10-04T19:05:00Z");
  // The open row holds the conversation: the next pass asks nothing.
  EXPECT_EQ(sweep(), 0);
  // Still one prompt after two passes, so the second was stopped before the model and not by its
  // answer.
  EXPECT_EQ(asked.size(), 1u);
}

// The replies are, in turn, not an object, a plain no, a "true" given as text, a blank `what` and
// a missing `what`. Only a boolean true with a non-blank `what` may open a row.
TEST_F(Unanswered, UnusableVerdictsOpenNothing) {
  const std::vector<ordered_json> verdicts{
      ordered_json::array({1}), {{"waiting", false}, {"what", "x"}}, {{"waiting", "true"}, {"what", "x"}},
      {{"waiting", true}, {"what", "   "}}, {{"waiting", true}}};
  // The chats date from 10:00 to 14:00, all past the grace, so each of them is a candidate.
  for (std::size_t i = 0; i < verdicts.size(); ++i)
    message("c" + std::to_string(i), "2026-10-04T1" + std::to_string(i) + ":00:00Z", "?");
  replies = verdicts;
  // The default limit of 2 would leave three of the five replies untried in a single pass.
  const ordered_json wide{{"timezone", "UTC"}, {"unanswered", {{"max_threads_per_pass", 10}}}};
  EXPECT_EQ(sweep(wide), 0);
  EXPECT_EQ(asked.size(), verdicts.size());
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM obligations"), 0);
}

// If judged conversations still took up places under the limit, the two newest would fill every
// pass and the older four would never be asked about.
TEST_F(Unanswered, VerdictsAreRememberedSoOlderConversationsAreReached) {
  // Six candidates, newest first: thread-77 and thread-7 are both waiting.
  const std::vector<std::string> chats{"thread-1", "thread-2", "thread-77", "thread-7", "thread-5", "thread-6"};
  // Times fall from 15:00 for the first chat to 10:00 for the sixth, so list order is also the
  // order of asking.
  for (std::size_t i = 0; i < chats.size(); ++i)
    message(chats[i], "2026-10-04T1" + std::to_string(5 - static_cast<int>(i)) + ":00:00Z", "question " + chats[i]);
  const ordered_json no{{"waiting", false}, {"what", ""}, {"why", ""}};
  const ordered_json yes{{"waiting", true}, {"what", "answer"}, {"why", ""}};
  // At two per pass this gives no and no, then yes and yes, then no and an error, hence the pass
  // results 0, 2 and 0.
  replies = {no, no, yes, yes, no, "engine down"};
  EXPECT_EQ(sweep(), 0);
  EXPECT_EQ(sweep(), 2);
  EXPECT_EQ(sweep(), 0);   // the sixth fails: no verdict
  ASSERT_EQ(asked.size(), 6u);
  for (std::size_t i = 0; i < chats.size(); ++i) EXPECT_NE(asked[i].find("question " + chats[i]), std::string::npos);
  // The closing quote in the pattern keeps thread-7 from matching thread-77, so each count shows
  // that conversation got its own row.
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM obligations WHERE evidence LIKE '%\"unanswered:whatsapp:thread-7\"%'"), 1);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM obligations WHERE evidence LIKE '%\"unanswered:whatsapp:thread-77\"%'"), 1);
  // The failed one is asked again; nothing else is.
  EXPECT_EQ(sweep(), 0);
  // The script has run out, so this time the sixth chat gets the default "no". That verdict
  // sticks, which is why the next pass asks only about the chat with a new message.
  ASSERT_EQ(asked.size(), 7u);
  EXPECT_NE(asked[6].find("question thread-6"), std::string::npos);
  // A new message makes a judged conversation a candidate again.
  message("thread-1", "2026-10-04T15:00:00Z", "still there?");
  // The new message has the same 15:00 timestamp as the chat's first one, so time alone cannot
  // decide which is last; the later row has to win for the chat to come up again.
  EXPECT_EQ(sweep(), 0);
  ASSERT_EQ(asked.size(), 8u);
  EXPECT_NE(asked[7].find("still there?"), std::string::npos);
}

// Closing must depend on the reply being later than the question, not on when it was stored.
TEST_F(Unanswered, AReplyStoredLateStillClosesTheRow) {
  message("sam", "2026-10-04T14:05:00Z", "Dinner on Friday?");
  replies = {{{"waiting", true}, {"what", "say whether he comes to dinner"}, {"why", ""}}};
  EXPECT_EQ(sweep(), 1);
  // Written ten minutes after the question, stored only now.
  clock.advance({.hours = 1});
  // 14:15 lies before the first pass at 19:05, so a search limited to messages dated after that
  // pass would miss this reply.
  message("sam", "2026-10-04T14:15:00Z", "Yes!", true);
  // The sweep returns the rows it opened; the row closed in this pass is not counted.
  EXPECT_EQ(sweep(), 0);
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_EQ(*db.con.scalar_text("SELECT state FROM obligations"), "done");
  // Another conversation's reference that merely starts the same is not closed.
  message("sam-2", "2026-10-04T12:00:00Z", "Lunch?");
  replies = {{{"waiting", true}, {"what", "lunch"}, {"why", ""}}};
  EXPECT_EQ(sweep(), 1);
  // The open reference ends in "sam-2", which is a prefix of this chat's id, so a loose text match
  // would wrongly take this message as the answer.
  message("sam-2x", "2026-10-04T19:00:00Z", "me", true);
  EXPECT_EQ(un::close_answered(db.con, clock), 0);
  EXPECT_EQ(db.count("SELECT COUNT(*) FROM obligations WHERE state = 'requested'"), 1);
}

// Covers both row repairs and the block withdrawal, each next to near misses that must stay as
// they are.
TEST_F(Unanswered, ReconcileRepairsRowsAndWithdrawsDraftSuggestions) {
  const auto mail = message("", "2026-10-04T10:00:00Z", "Sale ends soon", false, "Shop", "mail");
  // Gives the mail the address that the obligation's reference and the sender class below both
  // use.
  db.con.exec("UPDATE messages SET chat_id = 'news@shop.example', sender_raw = 'news@shop.example' WHERE id = ?", {mail});
  const auto chat = message("sam", "2026-10-04T10:00:00Z", "Can you bring the drill?");
  // Inserts rows directly, because the sweep's opener cannot produce a promised or a confirmed
  // one. The evidence has the same two references a swept row carries.
  const auto add = [&](const std::string& state, const std::string& ref, std::int64_t msg, int confirmed) {
    const auto id = db.con.scalar_int("SELECT COALESCE(MAX(id), 0) + 1 FROM obligations").value_or(1);
    db.con.exec("INSERT INTO obligations(id, debtor, creditor, what, source, state, evidence, user_confirmed, created_at, "
                "updated_at) VALUES (?, 'owner', 'x', 'y', 'z', ?, ?, ?, '2026-10-04T11:00:00Z', '2026-10-04T11:00:00Z')",
                {id, state, ordered_json::array({ref, "message:" + std::to_string(msg)}).dump(), confirmed});
    return id;
  };
  const auto news = add("requested", "unanswered:mail:news@shop.example", mail, 0);
  const auto raised = add("promised", "unanswered:whatsapp:sam", chat, 0);
  // Same evidence and state as the row before; only the owner's confirmation differs, and that
  // must shield it from repair.
  const auto owned = add("promised", "unanswered:whatsapp:sam", chat, 1);
  // The two classes disagree on purpose: the owner's own "broadcast" has to outweigh the stored
  // "correspondence" for the mail row to be withdrawn.
  db.con.exec("INSERT INTO mail_sender_class(sender, class, owner_class) VALUES ('news@shop.example', 'correspondence', "
              "'broadcast')");
  db.con.exec("INSERT INTO agendas(id, local_date, timezone, status, created_at, updated_at) VALUES "
              "(1, '2026-10-05', 'UTC', 'draft', 'a', 'a'), (2, '2026-10-05', 'UTC', 'accepted', 'a', 'a')");
  // The default end is on the day after the fixture's clock, so a block counts as still to come
  // unless a test passes another end.
  const auto block = [&](int agenda, const std::string& evidence, const std::string& end = "2026-10-05T10:00:00Z") {
    db.con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, source_ref, evidence_json) VALUES "
                "(?, '2026-10-05T09:00:00Z', ?, 'Bring the drill', 'suggestion', '', ?)",
                {agenda, end, evidence});
    return db.con.last_insert_rowid();
  };
  const std::string only = ordered_json::array({"obligations:" + std::to_string(raised)}).dump();
  const auto withdrawn = block(1, only);
  // Also rests on an event, so it keeps some support when the obligation is repaired.
  const auto mixed = block(1, ordered_json::array({"obligations:" + std::to_string(raised), "event:4"}).dump());
  const auto accepted = block(2, only);
  // Only the end differs from the withdrawn block, and it lies before the clock's 19:05, so the
  // end time alone must protect it.
  const auto past = block(1, only, "2026-10-04T10:00:00Z");
  db.con.commit();

  // Counts repaired obligations, the mail row and the unconfirmed promise; the freed block adds
  // nothing.
  EXPECT_EQ(un::reconcile(db.con, clock), 2);
  EXPECT_EQ(*db.con.scalar_text("SELECT state FROM obligations WHERE id = ?", {news}), "dead");
  EXPECT_NE(db.con.scalar_text("SELECT evidence FROM obligations WHERE id = ?", {news})->find(un::REPAIR_NOT_CORRESPONDENCE),
            std::string::npos);
  EXPECT_EQ(*db.con.scalar_text("SELECT state FROM obligations WHERE id = ?", {raised}), "requested");
  EXPECT_NE(db.con.scalar_text("SELECT evidence FROM obligations WHERE id = ?", {raised})->find(un::REPAIR_REQUEST_NOT_PROMISE),
            std::string::npos);
  EXPECT_EQ(*db.con.scalar_text("SELECT state FROM obligations WHERE id = ?", {owned}), "promised");
  // The block is rewritten in place under the same id, so the slot stays in the agenda as free
  // time.
  const auto b = *db.con.query_one("SELECT * FROM agenda_blocks WHERE id = ?", {withdrawn});
  EXPECT_EQ(b.get_text("kind"), "free");
  EXPECT_EQ(b.get_text("title"), "Unassigned");
  EXPECT_EQ(b.get_text("reason"), un::REPAIR_RATIONALE);
  EXPECT_EQ(b.get_int("priority"), 20);
  EXPECT_EQ(b.get_int("revision"), 1);
  // Each of these misses one condition: other evidence remains, the agenda is not a draft, or the
  // block is already over.
  for (auto id : {mixed, accepted, past})
    EXPECT_EQ(*db.con.scalar_text("SELECT kind FROM agenda_blocks WHERE id = ?", {id}), "suggestion") << id;
  const auto rev = *db.con.query_one("SELECT * FROM agenda_revisions");
  EXPECT_EQ(rev.get_text("trigger"), un::REPAIR_TRIGGER);
  const auto changes = ordered_json::parse(rev.get_text("changes"));
  // The revision keeps the block as it was before the change, so the original title can still be
  // read after the row is overwritten.
  EXPECT_EQ(changes[0]["before"]["id"], withdrawn);
  EXPECT_EQ(changes[0]["before"]["title"], "Bring the drill");
  EXPECT_EQ(changes[0]["after_kind"], "free");
  // A second run finds nothing to repair, so reconcile can be repeated on every pass.
  EXPECT_EQ(un::reconcile(db.con, clock), 0);
}

TEST_F(Unanswered, ReconcileReadsTheObligationsOnceForBothRepairs) {
  const auto chat = message("sam", "2026-10-04T10:00:00Z", "Can you bring the drill?");
  const auto add = [&](const std::string& state, int confirmed) {
    const auto id = db.con.scalar_int("SELECT COALESCE(MAX(id), 0) + 1 FROM obligations").value_or(1);
    db.con.exec("INSERT INTO obligations(id, debtor, creditor, what, source, state, evidence, user_confirmed, created_at, "
                "updated_at) VALUES (?, 'owner', 'x', 'y', 'z', ?, ?, ?, '2026-10-04T11:00:00Z', '2026-10-04T11:00:00Z')",
                {id, state, ordered_json::array({"unanswered:whatsapp:sam", "message:" + std::to_string(chat)}).dump(),
                 confirmed});
    return id;
  };
  const auto raised = add("promised", 0);
  // Its state needs no repair, yet a draft block still leans on it, so block withdrawal cannot
  // look only at open rows.
  const auto dead = add("dead", 0);   // no longer open, still unsupported
  const auto owned = add("requested", 1);
  db.con.exec("INSERT INTO agendas(id, local_date, timezone, status, created_at, updated_at) VALUES "
              "(1, '2026-10-05', 'UTC', 'draft', 'a', 'a')");
  const auto block = [&](std::int64_t obligation) {
    db.con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, source_ref, evidence_json) VALUES "
                "(1, '2026-10-05T09:00:00Z', '2026-10-05T10:00:00Z', 'Bring the drill', 'suggestion', '', ?)",
                {ordered_json::array({"obligations:" + std::to_string(obligation)}).dump()});
    return db.con.last_insert_rowid();
  };
  const auto on_raised = block(raised), on_dead = block(dead), on_owned = block(owned);
  db.con.commit();
  int scans = 0;
  // Set after the setup and cleared before the checks, so only statements run by reconcile are
  // counted. The match relies on the query using the alias `o`; if that alias changes, the count
  // drops to 0 and the test fails.
  db.con.set_trace([&](std::string_view sql) {
    if (sql.find("FROM obligations o") != std::string_view::npos) ++scans;
  });
  // Only the promised row changes state; the dead row's block is freed without adding to the
  // count.
  EXPECT_EQ(un::reconcile(db.con, clock), 1);
  db.con.set_trace(nullptr);
  EXPECT_EQ(scans, 1);
  EXPECT_EQ(*db.con.scalar_text("SELECT state FROM obligations WHERE id = ?", {raised}), "requested");
  EXPECT_EQ(*db.con.scalar_text("SELECT state FROM obligations WHERE id = ?", {dead}), "dead");
  EXPECT_EQ(*db.con.scalar_text("SELECT state FROM obligations WHERE id = ?", {owned}), "requested");
  EXPECT_EQ(*db.con.scalar_text("SELECT kind FROM agenda_blocks WHERE id = ?", {on_raised}), "free");
  EXPECT_EQ(*db.con.scalar_text("SELECT kind FROM agenda_blocks WHERE id = ?", {on_dead}), "free")
      << "an unsupported row is withdrawn whatever its state";
  EXPECT_EQ(*db.con.scalar_text("SELECT kind FROM agenda_blocks WHERE id = ?", {on_owned}), "suggestion");
}

// Without an owner's class, bulk mail and a noreply address each rule out a reply. With one, that
// class decides: "correspondence" admits bulk mail and "broadcast" rejects ordinary mail.
TEST_F(Unanswered, MailThatExpectsNoReplyIsNeverAsked) {
  struct Case {
    const char* sender;
    int bulk;
    // Null means no class row is stored for the sender.
    const char* owner_class;
    bool expects;
  };
  // The last sender is in mixed case while its class row is stored in lower case, so the lookup
  // must ignore case to find the "broadcast".
  const std::vector<Case> cases{{"ana@example.org", 0, nullptr, true},   {"ana@example.org", 1, nullptr, false},
                                {"noreply@shop.example", 0, nullptr, false}, {"deals@shop.example", 1, "correspondence", true},
                                {"Ana@Example.org", 0, "broadcast", false}};
  for (const auto& c : cases) {
    // One address appears in several cases, so a class left from an earlier one could decide a
    // later one.
    db.con.exec("DELETE FROM mail_sender_class");
    if (c.owner_class)
      db.con.exec("INSERT INTO mail_sender_class(sender, class, owner_class) VALUES (lower(?), 'correspondence', ?)",
                  {c.sender, c.owner_class});
    db.con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, ts, is_bulk) VALUES "
                "('mail', ?, 'x', ?, '2026-10-04T10:00:00Z', ?)",
                {"m" + std::to_string(++seq), c.sender, c.bulk});
    db.con.commit();
    // The message is the latest insert at this point; the class row, if there is one, went in
    // before it.
    const auto row = *db.con.query_one("SELECT * FROM messages WHERE id = ?", {db.con.last_insert_rowid()});
    EXPECT_EQ(un::expects_reply(db.con, row), c.expects) << c.sender << " " << c.bulk;
  }
}

TEST_F(Unanswered, BadSettingsAndAMissingZoneFailTheSweep) {
  // Gives the sweep a real candidate, so an empty `asked` shows that it stopped early and not that
  // there was nothing to ask.
  message("sam", "2026-10-04T10:00:00Z", "?");
  // The first has text where a number belongs, the second has valid settings but no zone; both
  // must throw before the model is called.
  for (const auto& bad : {ordered_json{{"timezone", "UTC"}, {"unanswered", {{"grace_hours", "x"}}}},
                          ordered_json{{"unanswered", {{"grace_hours", 4}}}}})
    EXPECT_THROW(sweep(bad), std::invalid_argument) << bad.dump();
  EXPECT_TRUE(asked.empty());
  // Being switched off is not an error: the pass returns 0 and leaves the waiting question
  // unasked.
  EXPECT_EQ(sweep({{"timezone", "UTC"}, {"unanswered", {{"enabled", false}}}}), 0);
  EXPECT_TRUE(asked.empty());
}

}  // namespace unanswered_test
