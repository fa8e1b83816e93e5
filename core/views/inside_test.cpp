// The inside page over a real migrated database: snippets of stored texts,
// the round-robin merge of the newest intake, the graph markers and one
// item's journey with its recorded flags and exact reference matching.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"
#include "views/inside.hpp"

namespace in = kavio::views::inside;
using nlohmann::ordered_json;

namespace {

// Each test seeds a fresh copy of the database through the fixture's helpers, or raw SQL where
// there is no helper, and then calls the inside views on the same connection. The message, event
// and node helpers commit their row and return its rowid, which tests build into references such
// as "messages:1" or "node:<id>". No rows carry over between tests, so counts and low ids can be
// asserted exactly.
class Inside : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = kavio::store::testing::fresh_db_copy(dir_.path());
    con_.emplace(kavio::store::Db::open(db_));
  }
  // Valid only after SetUp has filled the optional; the connection cannot be opened earlier
  // because its path comes from the copy made there.
  kavio::store::Db& con() { return *con_; }
  std::int64_t message(const std::string& source, const std::string& ts, const std::string& body,
                       const std::string& alias = "Person_1") {
    // The record id is source plus timestamp, so two messages from one source need different
    // timestamps to stay distinct records.
    con().exec("INSERT INTO messages(source, source_record_id, ts, body, sender_alias) VALUES (?, ?, ?, ?, ?)",
               {source, source + ts, ts, body, alias});
    // Read straight after the insert, because a later insert on this connection would replace the
    // value.
    const auto id = con().last_insert_rowid();
    con().commit();
    return id;
  }
  std::int64_t event(const std::string& ts, const std::string& summary) {
    const ordered_json p = {{"summary", summary}, {"calendar", "Home"}};
    con().exec("INSERT INTO events(ts, source, type, payload, ingested_at) VALUES (?, 'calendar', 'appointment', ?, ?)",
               {ts, p.dump(), ts});
    const auto id = con().last_insert_rowid();
    con().commit();
    return id;
  }
  // `evidence` is stored as given, so callers pass the text of a JSON array of references. The key
  // joins type and label, so equal labels under different types still get different keys.
  std::int64_t node(const std::string& type, const std::string& label, const std::string& evidence,
                    const std::string& status = "active") {
    con().exec("INSERT INTO graph_nodes(type, node_key, label, evidence, status, created_at, updated_at) "
               "VALUES (?, ?, ?, ?, ?, '2026-03-01T00:00:00Z', '2026-03-01T00:00:00Z')",
               {type, type + label, label, evidence, status});
    const auto id = con().last_insert_rowid();
    con().commit();
    return id;
  }

  // Members are destroyed in reverse order, so the connection goes before the directory holding
  // its database file.
  kavio::util::testing::TempDir dir_;
  std::string db_;
  std::optional<kavio::store::Db> con_;
};

TEST_F(Inside, SnippetReadsEncodedWordsAndHtml) {
  // Byte E9 in Latin-1 becomes the two UTF-8 bytes C3 A9. Tags separate words, so "Bold</b>text"
  // gains a space, while style, script and title contents are dropped. An encoded word with an
  // unknown charset comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"=?UTF-8?B?SGVsbG8gV29ybGQ=?=", "Hello World"},
      {"=?iso-8859-1?q?caf=E9?= open", "caf\xC3\xA9 open"},
      {"<html><head><style>p { color: red }</style></head><body><p>Dinner</p><p>at eight</p></body></html>",
       "Dinner at eight"},
      {"a &amp; b\n\n   c", "a & b c"},
      {"<b>Bold</b>text<script>var x = '<p>';</script><i>end</i>", "Bold text end"},
      {"<html><head><title>Invoice</title></head><body>Paid</body></html>", "Paid"},
      {"=?x-unknown?B?@@@?=", "=?x-unknown?B?@@@?="},
  };
  for (const auto& [in_text, want] : cases) EXPECT_EQ(in::snippet(con(), in_text, 90), want) << in_text;
  std::string words;
  for (int i = 0; i < 200; ++i) words += (i ? " " : "") + std::string("word") + std::to_string(i);
  const std::string cut = in::snippet(con(), words, 90);
  // The limit counts characters but size() counts bytes: 89 ASCII characters plus the ellipsis are
  // 90 characters and 92 bytes.
  EXPECT_LE(cut.size(), 90u + 2);  // the ellipsis is three bytes, one character
  EXPECT_EQ(cut.substr(cut.size() - 3), "\u2026");
  const std::string head = cut.substr(0, cut.size() - 3);
  // What precedes the ellipsis must be an untouched prefix of the input, and the next input
  // character must be a space, which shows the cut fell between words.
  EXPECT_EQ(words.rfind(head, 0), 0u);
  EXPECT_EQ(words[head.size()], ' ') << "a word was broken: " << cut;
}

TEST_F(Inside, RecentItemsTakeOneSourceAtATime) {
  // The sources sit in separate hours, so sorting by time alone would fill a limit of 3 with
  // whatsapp rows. Getting one item from each source proves the merge takes turns.
  for (int i = 0; i < 3; ++i) {
    message("whatsapp", "2026-03-10T10:0" + std::to_string(i) + ":00Z", "wa " + std::to_string(i));
    message("mail", "2026-03-10T09:0" + std::to_string(i) + ":00Z", "mail " + std::to_string(i));
    event("2026-03-10T08:0" + std::to_string(i) + ":00Z", "ev " + std::to_string(i));
  }
  auto items = in::recent_items(con(), 3);
  ASSERT_EQ(items.size(), 3u);
  std::set<std::string> sources;
  for (const auto& i : items) sources.insert(i["source"]);
  EXPECT_EQ(sources, (std::set<std::string>{"whatsapp", "mail", "calendar"}));
  EXPECT_EQ(items[0]["title"], "wa 2");  // newest of the newest source first

  // A filter may name a source or an item kind: "message" covers both whatsapp and mail, while
  // "event" gives the calendar rows.
  const std::vector<std::pair<std::string, std::set<std::string>>> filters = {
      {"calendar", {"calendar"}}, {"event", {"calendar"}}, {"whatsapp", {"whatsapp"}}, {"message", {"whatsapp", "mail"}}};
  for (const auto& [source, want] : filters) {
    std::set<std::string> got;
    const auto list = in::recent_items(con(), 40, source);
    for (const auto& i : list) got.insert(i["source"]);
    EXPECT_EQ(got, want) << source;
  }
  EXPECT_EQ(in::recent_items(con(), 40, "calendar")[0]["when"], "2026-03-10T08:02:00Z");
  // A limit of 0 is raised to 1, and 1000 simply returns the nine seeded rows.
  EXPECT_EQ(in::recent_items(con(), 0).size(), 1u);
  EXPECT_EQ(in::recent_items(con(), 1000).size(), 9u);
}

TEST_F(Inside, GraphStateReadsTheJobMarkers) {
  auto g = in::graph_state(con());
  EXPECT_EQ(g["built_at"], "");
  EXPECT_EQ(g["failed"], false);
  // Only the error marker is stored, so `failed` turns true while `built_at` stays empty, even
  // with nodes present.
  con().exec("INSERT INTO sys_kv(key, value) VALUES ('job.last_error.graph-sync', '2026-03-10T09:00:00Z')");
  con().commit();
  node("claim", "a", "[]");
  node("person", "b", "[]");
  g = in::graph_state(con());
  EXPECT_EQ(g["built_at"], "");
  EXPECT_EQ(g["failed"], true);
  EXPECT_EQ(g["nodes"], 2);
  EXPECT_EQ(g["facts"], 1);
  EXPECT_EQ(g["people"], 1);
}

TEST_F(Inside, UnreadableOrMissingItemsHaveNoJourney) {
  // These cover an id that is not a number, an unknown table, absent rows, an empty id and a
  // negative one. The 19-digit id still fits a signed 64-bit integer, so it is not an overflow
  // case.
  for (const char* ref : {"messages:abc", "threads:3", "messages:999", "messages:", "messages:-1", "events:1",
                          "messages:1234567890123456789"})
    EXPECT_FALSE(in::journey(con(), ref).has_value()) << ref;
}

TEST_F(Inside, AnUntouchedMessageRecordsOnlyItsArrival) {
  const auto id = message("mail", "2026-03-10T09:00:00Z", "<p>Hi</p>");
  const auto j = in::journey(con(), "messages:" + std::to_string(id));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["stages"], ordered_json::array({"Received", "Anchored", "Connected", "Judged", "Effect"}));
  EXPECT_EQ((*j)["received"]["recorded"], true);
  EXPECT_EQ((*j)["received"]["text"], "Hi");
  EXPECT_EQ((*j)["received"]["who"], "Person_1");
  // "revisited" is reported beside the five stages but is not in the `stages` list.
  for (const char* stage : {"anchored", "connected", "judged", "effect", "revisited"})
    EXPECT_EQ((*j)[stage]["recorded"], false) << stage;
  EXPECT_EQ((*j)["trace_basis"], "reconstructed_records");
}

TEST_F(Inside, ReferencesMatchExactly) {
  std::int64_t first = 0;
  // Twelve messages make ids 1 and 12 both real, so a prefix match would find a wrong item. The
  // references below are literals, hence the assertion that the first id is 1.
  for (int i = 1; i <= 12; ++i) {
    const auto id = message("mail", "2026-03-10T09:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00Z", "m");
    if (i == 1) first = id;
  }
  ASSERT_EQ(first, 1);
  node("claim", "twelve", R"(["messages:12"])");
  node("claim", "wild", R"(["messages_1"])");
  // The singular kind "message:1" must also count as evidence for "messages:1".
  const auto mine = node("claim", "mine", R"(["message:1"])");
  const auto other = node("person", "Ana", "[]");
  con().exec("INSERT INTO graph_edges(src_id, dst_id, type, created_at, updated_at) VALUES (?, ?, 'about', ?, ?)",
             {mine, other, "2026-03-01T00:00:00Z", "2026-03-01T00:00:00Z"});
  con().exec("INSERT INTO graph_changes(node_id, at, reason, considered_at, outcome) VALUES (?, '2026-03-02T00:00:00Z', "
             "'new', '2026-03-02T00:01:00Z', 'skipped')",
             {mine});
  // The first action names the node, not the message, so it is reached only through the anchored
  // node. The second belongs to message 12 and would raise `pending_count` to 1 if it leaked in.
  con().exec("INSERT INTO action_outbox(created_at, updated_at, action_type, status, disposition, source_refs) VALUES "
             "('2026-03-02T00:00:00Z', '2026-03-02T00:00:00Z', 'memory.note', 'executed', 'auto', '[\"node:" +
                 std::to_string(mine) + "\"]'), "
             "('2026-03-02T00:00:00Z', '2026-03-02T00:00:00Z', 'memory.note', 'proposed', 'auto', '[\"messages:12\"]')");
  con().commit();
  const auto j = in::journey(con(), "messages:1");
  ASSERT_TRUE(j.has_value());
  const auto& nodes = (*j)["anchored"]["nodes"];
  // Stops the test on a wrong count, since indexing an empty const JSON array is undefined.
  ASSERT_EQ(nodes.size(), 1u) << nodes.dump();
  EXPECT_EQ(nodes[0]["id"], mine);
  // The single edge counts at both ends: outgoing for this node, incoming for Ana.
  EXPECT_EQ(nodes[0]["degree"], 1);
  EXPECT_EQ((*j)["connected"]["recorded"], true);
  EXPECT_EQ((*j)["connected"]["neighbours"][0]["label"], "Ana");
  EXPECT_EQ((*j)["connected"]["neighbours"][0]["degree"], 1);
  // A change considered and skipped is listed, neither queued nor a judgement.
  EXPECT_EQ((*j)["judged"]["changes"].size(), 1u);
  EXPECT_EQ((*j)["judged"]["queued_count"], 0);
  EXPECT_EQ((*j)["judged"]["recorded"], false);
  EXPECT_EQ((*j)["effect"]["actions"].size(), 1u);
  EXPECT_EQ((*j)["effect"]["executed_count"], 1);
  EXPECT_EQ((*j)["effect"]["pending_count"], 0);
  EXPECT_EQ((*j)["effect"]["recorded"], true);
}

}  // namespace
