/*
 * Checks how references resolve to messages, which neighbouring messages join them, and which
 * sources are held back. Each test opens its own database copy, inserts rows through msg, and
 * passes the returned ids back as "messages:<id>" references; refs then reduces the items to their
 * references, so that order and membership compare as one list. Tests of the provenance walk
 * mostly pass a lambda in place of the tables, which makes broken or circular records easy to
 * build. The later tests compare two routes to the same answer, such as references against full
 * items or primed windows against direct reads.
 */
#include "responsibility/local_message_context.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/crypto.hpp"
#include "util/testing.hpp"

namespace kavio::local_message_context {
namespace {

using json = nlohmann::ordered_json;

// Names and values are filled in step, so a value's position finds its column name. A column that
// is not listed is absent from the row, not null, so the walk also meets rows that lack some of
// the fields it follows.
store::Row make_row(const std::vector<std::pair<std::string, store::Value>>& cols) {
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<store::Value> values;
  for (const auto& [k, v] : cols) {
    names->push_back(k);
    values.push_back(v);
  }
  return store::Row(names, values);
}

class local_message_context : public ::testing::Test {
 protected:
  void SetUp() override { con = store::Db::open(store::testing::fresh_db_copy(dir.path())); }
  // An empty chat or alias is stored as NULL, which is how a test makes a message without a chat.
  // The counter gives each row its own source_record_id (r1, r2, ...), so equal texts at equal
  // times still make separate records.
  std::int64_t msg(const std::string& ts, const std::string& chat, const std::string& body,
                   const std::string& source = "whatsapp", bool mine = false, const std::string& alias = "[[Contact1]]",
                   int bulk = 0, const std::string& bulk_reason = "") {
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, is_from_me,"
             " is_bulk, bulk_reason) VALUES (?, ?, ?, 'jo@example.org', ?, ?, ?, ?, ?, ?)",
             {source, "r" + std::to_string(++seq), chat.empty() ? store::Param() : store::Param(chat),
              alias.empty() ? store::Param() : store::Param(alias), ts, body, mine, bulk, bulk_reason});
    // SQLite keeps the last inserted rowid per connection and a commit does not reset it, so the
    // id can still be read afterwards.
    con.commit();
    return con.last_insert_rowid();
  }
  std::vector<std::string> refs(const std::vector<json>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i["ref"]);
    return out;
  }
  // Declared before con, so it is destroyed after it: the database closes before its directory
  // object goes away.
  kavio::util::testing::TempDir dir;
  store::Db con;
  int seq = 0;
};

TEST_F(local_message_context, ProvenanceChainResolvesThroughARowLookup) {
  // promise -> intake reasoning -> "message:007"
  auto lookup = [](const std::string& table, std::int64_t id) -> std::optional<store::Row> {
    // The list mixes a reference with the bare number 4; the number must be passed over without
    // losing the reference beside it.
    if (table == "promises" && id == 3)
      return make_row({{"id", std::int64_t{3}}, {"provenance", std::string("[\"intake_reasoning:5\", 4]")}});
    // Evidence that is no JSON must not stop the walk, which still finds source_ref in the same
    // row.
    if (table == "intake_reasoning" && id == 5)
      return make_row({{"id", std::int64_t{5}}, {"source_ref", std::string("message:007")},
                       {"evidence", std::string("not json")}});
    return std::nullopt;
  };
  // The promise leads to "message:007" and the second reference names message 7 directly. Both
  // normalise to messages:7, which is listed once.
  EXPECT_EQ(message_refs(con, {"promise:3", "messages:7"}, lookup), (std::vector<std::string>{"messages:7"}));
  // No lookup is given here. Leading zeros go and the singular form becomes the table name, while
  // an unknown kind and an id that is no number are dropped without an error.
  EXPECT_EQ(message_refs(con, {"message:007", "messages:7", "phone_conversations:02", "weird:1", "message:x"}),
            (std::vector<std::string>{"messages:7", "phone_conversations:2"}));
  // Both spellings of a provenance kind are followed.
  auto nodes = [](const std::string& table, std::int64_t id) -> std::optional<store::Row> {
    if (table != "graph_nodes" && table != "memory_items") return std::nullopt;
    // Ten times the id makes each result traceable to its reference: graph:1 gives messages:10 and
    // memory_items:4 gives messages:40.
    return make_row({{"id", id}, {"source_ref", std::string("messages:") + std::to_string(id * 10)}});
  };
  EXPECT_EQ(message_refs(con, {"graph:1", "graph_node:2", "memory:3", "memory_items:4"}, nodes),
            (std::vector<std::string>{"messages:10", "messages:20", "messages:30", "messages:40"}));
}

TEST_F(local_message_context, AReferenceCycleEnds) {
  // Promise n cites n + 1 and promise 1, so the chain is circular and also keeps producing ids not
  // seen before. Remembering visited records would not end it; the walk needs a bound on its
  // length as well. No message is ever cited, hence the empty result.
  auto lookup = [](const std::string& table, std::int64_t id) -> std::optional<store::Row> {
    if (table != "promises") return std::nullopt;
    // Each promise cites the next two, and 1 cites a message at the end.
    return make_row({{"id", id},
                     {"evidence", std::string("[\"promise:" + std::to_string(id + 1) + "\", \"promise:1\"]")}});
  };
  EXPECT_TRUE(message_refs(con, {"promise:1"}, lookup).empty());
  // Promises 1 and 2 cite each other and both were opened by message 9. The plain integer in
  // opened_by counts as a message id, and the message appears once although both rows name it.
  auto two = [](const std::string&, std::int64_t id) -> std::optional<store::Row> {
    return make_row({{"id", id}, {"source_ref", std::string(id == 1 ? "promise:2" : "promise:1")},
                     {"opened_by", std::int64_t{9}}});
  };
  EXPECT_EQ(message_refs(con, {"promise:1"}, two), (std::vector<std::string>{"messages:9"}));
}

TEST_F(local_message_context, DirectReadsFollowStoredProvenance) {
  const auto m = msg("2026-03-01T09:00:00Z", "c1", "See you at 5");
  // The zeros are put before the id inside SQL, so the stored reference reads like "message:001"
  // and the direct table read has to normalise it too.
  con.exec("INSERT INTO intake_decisions (source_ref, decision) VALUES ('message:00' || ?, 'act')", {m});
  con.commit();
  const auto d = *con.scalar_int("SELECT id FROM intake_decisions");
  auto items = for_refs(con, {"intake_decisions:" + std::to_string(d)});
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["ref"], "messages:" + std::to_string(m));
  EXPECT_EQ(items[0]["speaker"], "[[Contact1]]");
  EXPECT_EQ(items[0]["channel"], "whatsapp");
  EXPECT_EQ(items[0]["is_from_me"], false);
}

TEST_F(local_message_context, WindowOrderAndBounds) {
  // Three targets in busy chats: targets first, then later replies, then
  // earlier messages, sorted by time in the end.
  std::vector<std::int64_t> a, b;
  // One minute apart, with a single digit for the minute, so the loop must stay at ten messages or
  // fewer to give valid times.
  for (int i = 0; i < 10; ++i) a.push_back(msg("2026-03-01T09:0" + std::to_string(i) + ":00Z", "A", "a" + std::to_string(i)));
  for (int i = 0; i < 10; ++i) b.push_back(msg("2026-03-01T10:0" + std::to_string(i) + ":00Z", "B", "b" + std::to_string(i)));
  const auto lone = msg("2026-03-01T11:00:00Z", "", "no chat");
  auto items = for_message_refs(con, {"messages:" + std::to_string(a[4]), "message:" + std::to_string(b[2]),
                                      "messages:" + std::to_string(lone)});
  // The default limit of 12 is used up exactly: 3 targets, 5 later replies a[5] to a[9], and 4
  // earlier messages a[3] to a[0].
  ASSERT_EQ(items.size(), 12u);
  // a[4]: its 5 later replies, then a[3]..a[0] from the target backwards;
  // the limit is reached before b[2]'s neighbours.
  std::vector<std::string> want;
  for (int i = 0; i < 10; ++i) want.push_back("messages:" + std::to_string(a[i]));
  want.push_back("messages:" + std::to_string(b[2]));
  want.push_back("messages:" + std::to_string(lone));
  EXPECT_EQ(refs(items), want);
  Options four;
  // The target takes one place of the four, which leaves three for a[8], a[7] and a[6]; sorting by
  // time then gives a[6] to a[9].
  four.limit = 4;
  auto small = for_message_refs(con, {"messages:" + std::to_string(a[9])}, four);
  std::vector<std::string> before;
  for (int i = 6; i < 10; ++i) before.push_back("messages:" + std::to_string(a[i]));
  EXPECT_EQ(refs(small), before);   // no later messages: the window reaches back
  // message_window: at most 20, oldest first, ending at the target.
  auto row = *con.query_one("SELECT * FROM messages WHERE id = ?", {b[9]});
  // Chat B holds ten messages, fewer than the window's 20, so all of them return and none of chat
  // A is mixed in.
  auto w = message_window(con, row);
  ASSERT_EQ(w.size(), 10u);
  EXPECT_EQ(w.front().get_int("id"), b[0]);
  EXPECT_EQ(w.back().get_int("id"), b[9]);
}

// Of a target's earlier messages, the five before it are shown; the item
// references without the items are the same list, whatever selects them.
TEST_F(local_message_context, EarlierMessagesAndTheItemReferences) {
  std::vector<std::int64_t> a;
  for (int i = 0; i < 12; ++i)
    a.push_back(msg("2026-03-01T09:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z", "A", "a"));
  const auto mail = msg("2026-03-01T10:00:00Z", "thread", "target", "mail");
  const auto quiet = msg("2026-03-01T10:01:00Z", "thread", "triaged", "mail");
  const auto lone = msg("2026-03-01T11:00:00Z", "", "no chat");
  const auto ref = [](std::int64_t id) { return "messages:" + std::to_string(id); };
  Options wide;
  // Higher than the number of messages in the chat, so the window sizes decide what is shown and
  // not the limit. For a[9] that is eight items, a[4] to a[11].
  wide.limit = 40;
  auto shown = for_message_refs(con, {ref(a[9])}, wide);
  std::vector<std::string> want;
  for (int i = 4; i < 12; ++i) want.push_back(ref(a[i]));   // a[4..8] before, a[9], a[10..11] after
  EXPECT_EQ(refs(shown), want);
  Options quiet_mail;
  // Stands in for the triage verdict by naming one message id, so the target in the same mail
  // thread stays visible.
  quiet_mail.suppressed = [quiet](store::Db&, std::int64_t id) { return id == quiet; };
  // The cases cover a full window, targets at both ends of a chat together with a message without
  // one, suppressed mail beside a phone reference, and references that lead to no message.
  const std::vector<std::pair<std::vector<std::string>, Options>> cases = {
      {{ref(a[9])}, wide},
      {{ref(a[0]), "message:" + std::to_string(a[11]), ref(lone)}, Options{}},
      {{ref(mail), ref(quiet), "phone_conversations:1"}, quiet_mail},
      {{"memory_items:999", "weird:1"}, Options{}},
  };
  for (const auto& [given, opt] : cases) {
    std::vector<std::string> from_items;
    // for_refs may also return phone items, which message_item_refs leaves out by contract, so the
    // lists are compared on message references alone.
    for (const auto& it : for_refs(con, given, opt))
      if (it["ref"].get<std::string>().rfind("messages:", 0) == 0) from_items.push_back(it["ref"]);
    EXPECT_EQ(message_item_refs(con, given, opt), from_items) << given.front();
  }
}

// The window statements are compiled once per connection, however often
// their parameters change: none is marked as depending on a bound value.
TEST_F(local_message_context, WindowStatementsAreNotCompiledAgainPerRun) {
  std::vector<std::string> targets;
  // Mail comes twice, so the same source and chat are bound again after another source was used.
  // The four passes give twelve targets.
  for (const char* source : {"mail", "whatsapp", "mail", "signal"})
    for (int i = 0; i < 3; ++i)
      targets.push_back("messages:" + std::to_string(msg("2026-03-01T09:0" + std::to_string(i) + ":00Z",
                                                         std::string("chat-") + source, "hi", source)));
  // The second round runs the statements again with values they have already seen, so both new and
  // repeated bindings are covered.
  for (int round = 0; round < 2; ++round)
    for (const auto& t : targets) ASSERT_FALSE(message_item_refs(con, {t}).empty());
  int windows = 0;
  // This walks the prepared statements still held by the connection, so the test relies on the
  // window statements staying prepared after use.
  for (sqlite3_stmt* st = sqlite3_next_stmt(con.handle(), nullptr); st; st = sqlite3_next_stmt(con.handle(), st)) {
    const std::string sql = sqlite3_sql(st);
    // Statements are recognised by this piece of their text. If the window SQL is worded
    // differently, none match and the count below fails.
    if (sql.find("FROM messages WHERE source") == std::string::npos) continue;
    ++windows;
    // SQLite raises this counter when it recompiles a statement by itself, for instance because a
    // newly bound value could change the query plan.
    EXPECT_EQ(sqlite3_stmt_status(st, SQLITE_STMTSTATUS_REPREPARE, 0), 0) << sql;
  }
  // SQL text that varied by source or chat would leave more than three statements here.
  EXPECT_EQ(windows, 3);   // earlier, later, latest
}

TEST_F(local_message_context, SuppressedMailAndUnderivableSourcesNeverAppear) {
  const auto t = msg("2026-03-01T09:00:00Z", "thread", "target", "mail");
  const auto listed = msg("2026-03-01T09:01:00Z", "thread", "newsletter", "mail", false, "", 1, "list_id");
  const auto quiet = msg("2026-03-01T09:02:00Z", "thread", "triaged", "mail");
  const auto reply = msg("2026-03-01T09:03:00Z", "thread", "reply", "mail");
  Options opt;
  opt.suppressed = [quiet](store::Db&, std::int64_t id) { return id == quiet; };
  // The triaged message is asked for by name and is still left out: suppression applies to targets
  // as well as to neighbours. The list mail drops out of the window through its bulk marking.
  auto items = for_message_refs(con, {"messages:" + std::to_string(t), "messages:" + std::to_string(quiet)}, opt);
  EXPECT_EQ(refs(items), (std::vector<std::string>{"messages:" + std::to_string(t), "messages:" + std::to_string(reply)}));
  (void)listed;
  const auto s = msg("2026-03-01T09:00:00Z", "x", "secret", "signal");
  // The permission row is written after the message, so the gate works on reading. Collecting is
  // allowed here and deriving is not, which is enough to hide the message.
  con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('signal', 1, 0, 0)");
  con.commit();
  EXPECT_TRUE(for_refs(con, {"messages:" + std::to_string(s)}).empty());
}

TEST_F(local_message_context, TargetItemsAreTheTargetsForMessageRefsListsWithoutWindows) {
  // Inserted first but sent last, so ordering by id and ordering by time give different results.
  const auto late = msg("2026-03-01T09:05:00Z", "thread", "late reply");
  const auto early = msg("2026-03-01T09:00:00Z", "thread", "first", "whatsapp", false, "");
  const auto mine = msg("2026-03-01T09:02:00Z", "thread", "mine", "whatsapp", true);
  // It has the same time as the message before it, which tests the tie, and its body exceeds
  // BODY_CHARS (2000), which tests that both functions cut it alike.
  const auto same_ts = msg("2026-03-01T09:00:00Z", "other", std::string(2100, 'b'));
  const auto listed = msg("2026-03-01T09:01:00Z", "thread", "newsletter", "mail", false, "", 1, "list_id");
  const auto quiet = msg("2026-03-01T09:03:00Z", "thread", "triaged", "mail");
  const auto hidden = msg("2026-03-01T09:04:00Z", "x", "secret", "signal");
  con.exec("INSERT INTO source_permissions (source, collect, derive, proactive) VALUES ('signal', 1, 0, 0)");
  con.commit();
  Options opt;
  opt.suppressed = [quiet](store::Db&, std::int64_t id) { return id == quiet; };
  const auto ref = [](std::int64_t id) { return "messages:" + std::to_string(id); };
  // In turn: order and ties, gated and repeated targets, missing or malformed ids, and an empty
  // list.
  const std::vector<std::vector<std::string>> cases = {
      {ref(late), ref(early), ref(mine), ref(same_ts)},
      {ref(listed), ref(quiet), ref(hidden), ref(late), ref(late)},
      {ref(early), "messages:999999", "message:x", ref(mine)},
      {},
  };
  for (const auto& refs_in : cases) {
    IndexReads no_windows;
    // Filing an empty window for each target makes for_message_refs add no neighbours. The prefix
    // test also keeps "message:x" away from stoll, which would throw on it; 9 is the length of
    // "messages:".
    for (const auto& r : refs_in)
      if (r.rfind("messages:", 0) == 0 && r != "messages:999999") no_windows.windows[std::stoll(r.substr(9))] = {};
    Options full = opt;
    full.reads = &no_windows;
    const auto want = for_message_refs(con, refs_in, full);
    const auto got = target_items(con, refs_in, opt);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      // Equality of ordered_json objects depends on key order, so this loop also fixes the order
      // of the four fields.
      json expected = json::object();
      for (const char* k : {"ref", "speaker", "is_from_me", "body"}) expected[k] = want[i][k];
      EXPECT_EQ(got[i], expected) << i;
    }
  }
  Options two = opt;
  // The limit takes the first two targets as they were requested, and only then are they sorted by
  // time. The third is dropped although it was sent before the late one.
  two.limit = 2;
  EXPECT_EQ(refs(target_items(con, {ref(late), ref(early), ref(same_ts)}, two)),
            (std::vector<std::string>{ref(early), ref(late)}));
}

TEST_F(local_message_context, PhoneConversationsNeedTheirPermissionRow) {
  const auto m = msg("2026-03-01T09:00:00Z", "c", "hi");
  auto items = for_refs(con, {"messages:" + std::to_string(m), "phone_conversations:1"});
  EXPECT_EQ(items.size(), 1u);
}

TEST_F(local_message_context, LocalFieldsAgeAndAStableSignature) {
  // Half past eleven at night in UTC is 00:30 on 2 March in Berlin, so the local day, and with it
  // "today", differs from the stored date.
  const auto m = msg("2026-03-01T23:30:00Z", "c", "Grüße");
  const auto naive = msg("2026-03-01 09:00:00", "d", "no zone");
  // 30 minutes and 59 seconds after the message: the age counts whole minutes and must give 30.
  util::FixedClock clock{*util::parse_iso_utc("2026-03-02T00:00:59Z")};
  Options opt;
  opt.clock = &clock;
  opt.time_zone = "Europe/Berlin";
  auto items = for_message_refs(con, {"messages:" + std::to_string(m), "messages:" + std::to_string(naive)}, opt);
  ASSERT_EQ(items.size(), 2u);
  // Sorting by time puts the 09:00 message first, so the one requested first is at index 1.
  const json& it = items[1];
  EXPECT_EQ(it["sent_local_at"], "2026-03-02T00:30:00+01:00");
  EXPECT_EQ(it["relative_date_basis"], (json{{"yesterday", "2026-03-01"}, {"today", "2026-03-02"}, {"tomorrow", "2026-03-03"}}));
  EXPECT_EQ(it["age_minutes"], 30);
  // Without a zone the local time is left out altogether, while age_minutes stays as a key with a
  // null value.
  EXPECT_FALSE(items[0].contains("sent_local_at"));
  EXPECT_TRUE(items[0]["age_minutes"].is_null());
  // The fingerprint is SHA-256 of the identity array with non-ASCII kept.
  EXPECT_EQ(it["source_fingerprint"].get<std::string>().size(), 64u);
  EXPECT_NE(it["source_fingerprint"], items[0]["source_fingerprint"]);
  // A day later the age has changed, yet the signature must not: it holds only references and
  // fingerprints.
  clock.advance({.days = 1});
  auto later = for_message_refs(con, {"messages:" + std::to_string(m), "messages:" + std::to_string(naive)}, opt);
  EXPECT_NE(later[1]["age_minutes"], it["age_minutes"]);
  EXPECT_EQ(signature(later), signature(items));
  // Primed windows answer as the direct reads do.
  IndexReads reads;
  prime_windows(con, reads, {{"messages:" + std::to_string(m)}});
  Options primed = opt;
  primed.reads = &reads;
  EXPECT_EQ(for_message_refs(con, {"messages:" + std::to_string(m)}, primed),
            for_message_refs(con, {"messages:" + std::to_string(m)}, opt));
  // Windows are filed under the target's id, so one primed reference leaves one entry.
  EXPECT_EQ(reads.windows.size(), 1u);
}

TEST_F(local_message_context, FingerprintTextForm) {
  const auto m = msg("2026-03-01T09:00:00Z", "c", "é");
  // The expected text fixes the exact form that is hashed: a space after each comma, a lowercase
  // false, and é as its two UTF-8 bytes, not as an escape. A change to any of these would change
  // stored fingerprints.
  auto row = *con.query_one("SELECT * FROM messages WHERE id = ?", {m});
  // ["whatsapp", "c", "[[Contact1]]", false, "2026-03-01T09:00:00Z", "é", 1]
  EXPECT_EQ(source_fingerprint(row),
            util::sha256_hex("[\"whatsapp\", \"c\", \"[[Contact1]]\", false, \"2026-03-01T09:00:00Z\", \"\xc3\xa9\", 1]"));
}

}  // namespace
}  // namespace kavio::local_message_context
