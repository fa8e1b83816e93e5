// The request-local bulk reads answer exactly what their single-row queries
// answer, on one migrated profile with gaps in its ids and equal times,
// checked in-process and through kavio-threads-harness.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <string>

#include "agenda/event_roles.hpp"
#include "graph/testing/graph_testing.hpp"
#include "responsibility/local_message_context.hpp"
#include "store/row_json.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "threads/index_reads.hpp"
#include "threads/read_statements.hpp"
#include "threads/thread_cases.hpp"
#include "util/process.hpp"

namespace {

namespace ir = kavio::threads::index_reads;
namespace lmc = kavio::local_message_context;
using kavio::graph::testing::GraphDb;
using kavio::store::Row;
using nlohmann::ordered_json;

// 1,200 messages over 40 chats leave 30 in each chat, 20 minutes apart, so a window of six has to
// cut the chat instead of returning all of it.
constexpr int MESSAGES = 1200, CHATS = 40, OBLIGATIONS = 300, EVENTS = 200;

// Message ids skip every seventh number; pairs of messages share a time.
std::int64_t message_id(int i) { return i + i / 6 + 1; }

// Integer division gives i and i + 1 the same minute for even i: 130 and 131 both yield minute 65,
// written 01:05. With MESSAGES at 1,200 the last minute is 599, so every message stays on the
// first day, up to 09:59.
std::string ts_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026-03-%02dT%02d:%02d:00Z", 1 + (i / 2) / 600, ((i / 2) / 60) % 10, (i / 2) % 60);
  return buf;
}

// One database is built for the whole suite and shared by its tests, which only read it. Expected
// row ids and counts are derived from the loops in SetUpTestSuite, so changing a modulus or a
// constant there changes the answers the tests below spell out.
class IndexReadsProfile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    db_ = new GraphDb;
    auto& con = db_->con;
    con.begin();
    auto msg = con.prepare(
        "INSERT INTO messages(id, source, source_record_id, chat_id, ts, body, is_from_me) VALUES (?, ?, ?, ?, ?, ?, ?)");
    for (int i = 0; i < MESSAGES; ++i) {
      // The chat number also fixes the source: multiples of three are mail, the others whatsapp.
      // Chat 7 is stored with a NULL chat_id, which gives the profile messages that belong to no
      // chat.
      const int chat = i % CHATS;
      // SQLite refuses new bindings on a statement that has been stepped and not reset, so every
      // pass resets before it binds.
      msg.reset();
      msg.bind_all({message_id(i), chat % 3 ? "whatsapp" : "mail", "r" + std::to_string(i),
                    chat == 7 ? kavio::store::Param() : kavio::store::Param("c" + std::to_string(chat)), ts_of(i),
                    "body " + std::to_string(i), i % 5 == 0});
      msg.run();
    }
    auto node = con.prepare(
        "INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, created_at, updated_at)"
        " VALUES (?, ?, ?, ?, ?, ?, 'active', 'x', 'x')");
    for (int i = 1; i <= OBLIGATIONS; ++i) {
      // The obligations are written as graph nodes carrying a _model object, and the tests read
      // them back through the name obligations. The node id is 1000 + i while the model keeps the
      // plain i, so obligation 7 is node 1007.
      ordered_json model = {{"collection", "obligations"}, {"id", i},
                            {"state", i % 3 == 0 ? "done" : (i % 2 ? "requested" : "promised")},
                            {"what", "thing " + std::to_string(i)}};
      // Obligations 7 and 8 share promise:7, but 8 has a second entry, so a lookup on the whole
      // evidence text can tell them apart. The others cite two neighbouring messages, one in each
      // spelling of the reference.
      if (i == 7) model["evidence"] = ordered_json::array({"promise:7"});
      else if (i == 8) model["evidence"] = ordered_json::array({"promise:7", "messages:2"});
      else model["evidence"] = ordered_json::array({"messages:" + std::to_string(message_id(i)), "message:" + std::to_string(message_id(i + 1))});
      // Every fourth obligation is also tied to a message through opened_by, two places ahead of
      // its first citation, so that message is not among its evidence.
      if (i % 4 == 0) model["opened_by"] = message_id(i + 2);
      node.reset();
      node.bind_all({1000 + i, "obligation", "obligation:" + std::to_string(i), "O" + std::to_string(i),
                     ordered_json{{"_model", model}}.dump(), "[]"});
      node.run();
    }
    // Threads with cases, people they are about and an edge to the owner.
    for (int i = 0; i < 20; ++i) {
      // Thread 2003 gets a JSON array as its props where the others get an object, to show how a
      // reader handles props of the wrong type.
      node.reset();
      node.bind_all({2000 + i, "thread", "thread:" + std::to_string(i), "T" + std::to_string(i), i == 3 ? "[1]" : "{}",
                     "[\"messages:" + std::to_string(message_id(i)) + "\"]"});
      node.run();
    }
    for (int i = 0; i < 4; ++i) {
      // Node 3000 is the owner and 3003 a topic, so of these four only 3001 and 3002 are people
      // other than the owner.
      node.reset();
      node.bind_all({3000 + i, i == 3 ? "topic" : "person", i == 0 ? "owner" : "person:" + std::to_string(i),
                     "P" + std::to_string(i), "{}", "[]"});
      node.run();
    }
    // The edge to 3002 is inserted before the one to 3001, so an answer in edge order differs from
    // one in node order. The only edge of 2001 is retired and must not count.
    con.exec("INSERT INTO graph_edges(src_id, dst_id, type, status, created_at, updated_at) VALUES"
             " (2000, 3002, 'about', 'active', 'x', 'x'), (2000, 3000, 'about', 'active', 'x', 'x'),"
             " (2000, 3001, 'about', 'active', 'x', 'x'), (2000, 3003, 'about', 'active', 'x', 'x'),"
             " (2001, 3001, 'about', 'retired', 'x', 'x')");
    // The sources cycle through 2000 to 2004, six cases each, and the row ids start at 1, so the
    // case made at i has id i + 1. The last three passes make the special ones: 28 with a day
    // plan's key, 29 with a standing duty's key and 30 with a separate thread node.
    for (int i = 0; i < 30; ++i)
      con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, thread_node_id, source_changed_at,"
               " source_reason, judgment, operation, state, work_key) VALUES ('x', 'x', ?, ?, ?, 'r', 'j', 'ask', 'pending', ?)",
               {2000 + i % 5, i == 29 ? kavio::store::Param(2001) : kavio::store::Param(), "at" + std::to_string(i),
                i == 28   ? kavio::store::Param("standing-duty:mail")
                : i == 27 ? kavio::store::Param("tomorrow-plan:2026-03-02")
                          : kavio::store::Param()});
    auto ev = con.prepare("INSERT INTO events(id, ts, source, payload) VALUES (?, ?, ?, ?)");
    for (int i = 0; i < EVENTS; ++i) {
      ev.reset();
      // Payloads repeat after 50 events, so message_id(1) is named by events 1, 51, 101 and 151,
      // whose ids are 13, 513, 1013 and 1513. Event 5 holds text that is not JSON, which a reader
      // must get past without an error.
      const std::string payload =
          i == 5 ? "not json" : ordered_json{{"source_record_id", "message:" + std::to_string(message_id(i % 50))}}.dump();
      ev.bind_all({10 * i + 3, ts_of(i), i % 4 ? "message" : "calendar", payload});
      ev.run();
    }
    // Promise 2 cites message 1 in both spellings and so could be found twice. Promise 3 cites it
    // too but is kept, not open.
    con.exec("INSERT INTO promises(id, what, made_on, status, provenance) VALUES"
             " (1, 'a', 'x', 'open', '[\"message:1\"]'), (2, 'b', 'x', 'open', '[\"messages:1\", \"message:1\"]'),"
             " (3, 'c', 'x', 'kept', '[\"messages:1\"]')");
    con.exec("INSERT INTO message_readings(message_id, quote, created_at, user_confirmed) VALUES"
             " (1, 'a', 'x', 0), (1, 'b', 'x', 1), (1, 'c', 'x', 0), (2, 'd', 'x', 0)");
    for (int i = 0; i < 10; ++i)
      con.exec("INSERT INTO sys_kv(key, value) VALUES (?, ?)", {"engagement.node:" + std::to_string(2000 + i), "{}"});
    // This key shares its first ten letters with the others but goes on with an underscore where
    // they have a dot, so it lies just outside the prefix engagement. with its dot.
    con.exec("INSERT INTO sys_kv(key, value) VALUES ('engagement_x', '1')");
    // The harness opens the same file from another process and sees only committed rows, so the
    // commit has to come before any test runs.
    con.commit();
  }
  static void TearDownTestSuite() {
    delete db_;
    db_ = nullptr;
  }

  static kavio::store::Db& con() { return db_->con; }

  // A missing row becomes a JSON null, the same value the harness steps are expected to give for
  // an id that does not exist.
  static ordered_json one(const std::string& sql, const std::vector<kavio::store::Param>& params) {
    auto r = con().query_one(sql, params);
    return r ? kavio::store::row_json(*r) : ordered_json();
  }
  static ordered_json all(const std::string& sql, const std::vector<kavio::store::Param>& params) {
    ordered_json out = ordered_json::array();
    for (const auto& r : con().query(sql, params)) out.push_back(kavio::store::row_json(r));
    return out;
  }

  // Runs the harness once with the input on stdin. The child gets the parent's environment, with
  // the database, the config and HOME pointed into the temporary directory so that it reads this
  // profile and not the user's own. Without KAVIO_BUILD_DIR the binary is looked up below the
  // working directory.
  static kavio::util::ProcessResult harness(const std::string& input) {
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    kavio::util::ProcessOptions o;
    auto env = kavio::util::current_environment();
    env["QUENDO_DB"] = db_->path;
    env["QUENDO_CONFIG"] = (db_->dir.path() / "config.yaml").string();
    env["HOME"] = db_->dir.path().string();
    o.env = env;
    o.stdin_mode = kavio::util::StdinMode::Text;
    o.stdin_text = input;
    o.timeout = std::chrono::seconds(60);
    return kavio::util::run_process({std::string(build ? build : ".") + "/core/threads/kavio-threads-harness"}, o);
  }

  // Sends all steps in one request, so they are answered by one process, and checks that there is
  // one result per step. Callers rely on that to match answers to steps by position.
  static ordered_json results(const ordered_json& steps) {
    const auto r = harness(ordered_json{{"call", "index_reads"}, {"steps", steps}}.dump());
    EXPECT_EQ(r.exit_code, 0) << r.output << r.error_output;
    const auto answer = ordered_json::parse(r.output);
    EXPECT_EQ(answer["results"].size(), steps.size());
    return answer["results"];
  }

  static GraphDb* db_;
};

GraphDb* IndexReadsProfile::db_ = nullptr;

// The target itself is part of this window, because of id <= ?. With a limit of six it is the
// target and up to five earlier messages, newest first.
const char* const BEFORE_SQL =
    "SELECT * FROM messages WHERE source=? AND chat_id=? AND (ts < ? OR (ts = ? AND id <= ?)) ORDER BY ts DESC, id DESC LIMIT ?";
const char* const AFTER_SQL =
    "SELECT * FROM messages WHERE source=? AND chat_id=? AND (ts > ? OR (ts = ? AND id > ?)) ORDER BY ts, id LIMIT ?";
// Covers the same messages as AFTER_SQL, those later than the target, but takes them from the far
// end: the newest of the chat, in descending order.
const char* const LATEST_SQL =
    "SELECT * FROM messages WHERE source=? AND chat_id=? AND (ts > ? OR (ts = ? AND id > ?)) ORDER BY ts DESC, id DESC LIMIT ?";
const char* const REPLY_SQL =
    "SELECT * FROM messages WHERE source=? AND chat_id=? AND ts>? AND is_from_me=0 ORDER BY ts LIMIT 1";

// Builds the steps and their expected answers side by side, taking most of the answers from plain
// queries on the same database, then sends the steps in one request. Their order matters: an
// expected count of 0 holds only because an earlier step has already loaded the rows.
TEST_F(IndexReadsProfile, HarnessAnswersEqualTheSingleRowQueries) {
  ordered_json ids = ordered_json::array();
  for (int i = 0; i < MESSAGES; ++i) ids.push_back(message_id(i));
  ids.push_back(7);   // a gap
  ids.push_back(nullptr);
  // Targets spread over every chat, the chatless one included.
  std::vector<std::int64_t> targets;
  // 17 and 40 share no factor, so the 71 targets reach every chat. The chatless one is met at i =
  // 527, since 527 % 40 is 7.
  for (int i = 0; i < MESSAGES; i += 17) targets.push_back(message_id(i));
  ordered_json steps = ordered_json::array();
  struct Expect {
    ordered_json value;
    // How many SQL statements the step may run. Left empty, the count is not checked and only the
    // value is.
    std::optional<int> statements;
  };
  std::vector<Expect> want;
  auto step = [&](ordered_json s, ordered_json value, std::optional<int> statements = std::nullopt) {
    steps.push_back(std::move(s));
    want.push_back({std::move(value), statements});
  };
  step({{"op", "prime"}, {"table", "messages"}, {"ids", ids}}, nullptr, 3);   // 1,201 ids: three chunks
  // Id 7 was in the primed list and has no row. Zero statements here means that the absence was
  // remembered, not asked for again.
  step({{"op", "row"}, {"table", "messages"}, {"id", 7}}, nullptr, 0);
  for (std::int64_t id : {message_id(0), message_id(599), message_id(1199)})
    step({{"op", "row"}, {"table", "messages"}, {"id", id}}, one("SELECT * FROM messages WHERE id=?", {id}), 0);
  // This id was not primed, so finding out that it is missing costs one statement.
  step({{"op", "row"}, {"table", "messages"}, {"id", 99999}}, nullptr, 1);
  for (int id : {1007, 2003, 99})
    step({{"op", "node"}, {"id", id}}, one("SELECT * FROM graph_nodes WHERE id=?", {id}));
  step({{"op", "prime_kv"}, {"prefix", "engagement."}}, nullptr, 1);
  step({{"op", "kv"}, {"key", "engagement.node:2003"}}, "{}", 0);
  // Priming a prefix loads all of its keys, so a key below it that was not loaded is known to be
  // missing without a query.
  step({{"op", "kv"}, {"key", "engagement.node:99999"}}, nullptr, 0);
  step({{"op", "kv"}, {"key", "engagement_x"}}, "1", 1);   // outside the primed prefix: read alone
  step({{"op", "obligation_by_evidence"}, {"text", "[\"promise:7\"]"}},
       one("SELECT * FROM obligations WHERE evidence=?", {"[\"promise:7\"]"}));
  // The lookup compares the whole stored evidence text. The bare reference is not the JSON array
  // that contains it, so nothing matches.
  step({{"op", "obligation_by_evidence"}, {"text", "promise:7"}}, nullptr);
  for (int id : {1, 150, 300, 301})
    step({{"op", "obligation"}, {"id", id}}, one("SELECT * FROM obligations WHERE id=?", {id}));
  for (const char* kind : {"before", "after", "latest"})
    step({{"op", "prime_windows"}, {"kind", kind}, {"limit", 6}, {"targets", targets}}, nullptr);
  for (auto t : targets) {
    const Row m = *con().query_one("SELECT * FROM messages WHERE id=?", {t});
    const bool chat = !m.is_null("chat_id");
    // The three window queries take their parameters in the same order, with the time given twice:
    // once for the range and once for the tie on equal times.
    const std::vector<kavio::store::Param> p{m["source"], m["chat_id"], m["ts"], m["ts"], t, 6};
    // After the priming, every window must come without a statement. A target without a chat has
    // no neighbours and answers an empty list, not null.
    step({{"op", "window"}, {"kind", "before"}, {"limit", 6}, {"target", t}},
         chat ? all(BEFORE_SQL, p) : ordered_json::array(), 0);
    step({{"op", "window"}, {"kind", "after"}, {"limit", 6}, {"target", t}},
         chat ? all(AFTER_SQL, p) : ordered_json::array(), 0);
    step({{"op", "window"}, {"kind", "latest"}, {"limit", 6}, {"target", t}},
         chat ? all(LATEST_SQL, p) : ordered_json::array(), 0);
  }
  std::vector<std::int64_t> mine;
  for (int i = 0; i < MESSAGES; i += 35) mine.push_back(message_id(i));
  step({{"op", "prime_replies"}, {"messages", mine}}, nullptr);
  for (auto t : mine) {
    const Row m = *con().query_one("SELECT * FROM messages WHERE id=?", {t});
    // Zero statements are demanded only for the owner's messages that have a chat. For other
    // messages the value is compared and the count left open.
    const bool filed = m.get_int("is_from_me") && !m.is_null("chat_id");
    step({{"op", "reply"}, {"message", t}}, one(REPLY_SQL, {m["source"], m["chat_id"], m["ts"]}),
         filed ? std::optional<int>(0) : std::nullopt);
  }
  ordered_json by_source = ordered_json::object();
  for (int n = 2000; n < 2005; ++n)
    by_source[std::to_string(n)] = all("SELECT * FROM responsibilities WHERE source_node_id=? ORDER BY id", {n});
  // One statement fetches the cases of all five nodes, grouped under the node id written as a
  // string.
  step({{"op", "by_source"}, {"table", "responsibilities"}}, by_source, 1);
  // Case 3 was loaded by the grouped read just before, so looking it up by id must not query
  // again.
  step({{"op", "row"}, {"table", "responsibilities"}, {"id", 3}},
       one("SELECT * FROM responsibilities WHERE id=?", {3}), 0);
  // The people come in edge order. The owner, 3000, and the topic, 3003, are linked as well but
  // left out.
  step({{"op", "about_people"}, {"node", 2000}}, {"P2", "P1"});
  step({{"op", "about_people"}, {"node", 2001}}, ordered_json::array());
  // Confirmed readings come first, then the newest: for message 1 that is b, c, a.
  step({{"op", "readings"}, {"message", 1}},
       all("SELECT * FROM message_readings WHERE message_id=? ORDER BY user_confirmed DESC, id DESC", {1}));

  const auto got = results(steps);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(steps[i].dump());
    // A failed step answers with an error and no value. Stopping here matters because reading a
    // missing key from a const JSON object is undefined.
    ASSERT_TRUE(got[i].contains("value")) << got[i].dump();
    EXPECT_EQ(got[i]["value"], want[i].value);
    if (want[i].statements) {
      EXPECT_EQ(got[i]["statements"], *want[i].statements);
    }
  }
}

// A wrong table or window kind fails its own step only: the process still exits with 0 and the
// other steps get their answers.
TEST_F(IndexReadsProfile, UnknownTablesAnswerTheirErrors) {
  const auto got = results({{{"op", "prime"}, {"table", "nope"}, {"ids", {1}}},
                            {{"op", "row"}, {"table", "sys_kv"}, {"id", 1}},
                            {{"op", "by_source"}, {"table", "messages"}},
                            {{"op", "window"}, {"kind", "around"}, {"limit", 2}, {"target", 1}}});
  EXPECT_EQ(got[0]["error"], "not a primed table: nope");
  EXPECT_EQ(got[1]["error"], "not a primed table: sys_kv");
  EXPECT_EQ(got[2]["error"], "not a source-keyed table: messages");
  EXPECT_EQ(got[3]["error"], "not a window kind: around");
  EXPECT_FALSE(got[0].contains("value"));
}

// A request of the wrong shape is refused as a whole with exit code 2, unlike a wrong table name.
// That covers an unknown op, a row step without its id and an unreadable now, even when there are
// no steps to run.
TEST_F(IndexReadsProfile, HarnessRefusesMalformedRequests) {
  for (const char* input : {"", "[]", "{}", R"({"call": "nope"})", R"({"call": 3})", R"({"call": "index_reads"})",
                            R"({"call": "index_reads", "steps": [{"op": "teleport"}]})",
                            R"({"call": "index_reads", "steps": [{"op": "row", "table": "messages"}]})",
                            R"({"call": "index_reads", "steps": [], "now": "yesterday"})"}) {
    SCOPED_TRACE(input);
    EXPECT_EQ(harness(input).exit_code, 2);
  }
  const auto ok = harness(R"({"call": "index_reads", "steps": [], "now": "2026-03-01T00:00:00Z"})");
  EXPECT_EQ(ok.exit_code, 0);
  EXPECT_EQ(ok.output, "{\"results\":[]}\n");
}

TEST_F(IndexReadsProfile, CommitmentsCitingAMessageInBothSpellings) {
  ir::IndexReads reads(con());
  // Obligation 1 cites messages:<m(1)> and message:<m(2)>; obligation 4 is opened by m(6).
  const auto citing = [&](std::int64_t m) {
    std::vector<std::int64_t> ids;
    for (const auto& r : reads.live_obligations_citing(m)) ids.push_back(r.get_int("id"));
    return ids;
  };
  EXPECT_EQ(citing(message_id(2)), (std::vector<std::int64_t>{1, 2}));   // obligation 3 is done
  // Obligation 5 cites message_id(6) as its second entry and 4 names it in opened_by. Obligation 6
  // cites it too, but 6 is divisible by three and therefore done.
  EXPECT_EQ(citing(message_id(6)), (std::vector<std::int64_t>{4, 5}));
  std::vector<std::int64_t> promises;
  for (const auto& r : reads.open_promises_citing(1)) promises.push_back(r.get_int("id"));
  EXPECT_EQ(promises, (std::vector<std::int64_t>{1, 2}));   // each once; the kept one not at all
  EXPECT_EQ(reads.obligation_rows(7).size(), 1u);
  EXPECT_TRUE(reads.obligation_rows(9999).empty());
}

TEST_F(IndexReadsProfile, MessageEventsNodesAndTheSharedAnswers) {
  ir::IndexReads reads(con());
  reads.prime_message_events({message_id(1), message_id(5), 7});
  std::vector<std::int64_t> ids;
  for (const auto& r : reads.message_events(message_id(1))) ids.push_back(r.get_int("id"));
  // Events filed under another source than messages do not count.
  std::vector<std::int64_t> want;
  // The expected ids come from a direct query. Its CASE keeps json_extract away from the payload
  // that is not JSON, on which SQLite would raise an error and end the query.
  for (const auto& r : con().query("SELECT id FROM events WHERE source='message' AND CASE WHEN json_valid(payload) THEN "
                                   "json_extract(payload, '$.source_record_id') END = ? ORDER BY id",
                                   {"message:" + std::to_string(message_id(1))}))
    want.push_back(r.get_int("id"));
  EXPECT_EQ(ids, want);
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(reads.message_events(message_id(1)).front().size(),
            con().query_one("SELECT * FROM events LIMIT 1")->size());   // the table's own columns
  EXPECT_TRUE(reads.message_events(7).empty());

  // Two lookups of one node give two records.
  auto a = reads.node(2003), b = reads.node(2003);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->props, ordered_json::object());   // props of another type read as empty
  // Changing one record must not show in the other, so a caller may edit the node it was given
  // without altering later answers.
  a->props["x"] = 1;
  EXPECT_FALSE(b->props.contains("x"));
  EXPECT_FALSE(reads.node_by_key("thread", "thread:99"));
  // One priming call mixes node types and includes a key that has no node, which must still read
  // as absent afterwards.
  reads.prime_node_keys({{"thread", "thread:4"}, {"person", "person:1"}, {"thread", "thread:98"}});
  EXPECT_EQ(reads.node_by_key("thread", "thread:4")->row.get_int("id"), 2004);
  EXPECT_FALSE(reads.node_by_key("thread", "thread:98"));

  // The local message context and the event roles answer from the same reads.
  const std::vector<std::string> refs{"messages:" + std::to_string(message_id(40)), "messages:" + std::to_string(message_id(81))};
  // The windows are primed first and the context is then built twice, with the shared reads and
  // without them. Both ways must give the same result, so the bulk path may save queries but not
  // change the answer.
  lmc::prime_windows(con(), reads, {refs});
  lmc::Options bulk;
  bulk.reads = &reads;
  EXPECT_EQ(lmc::for_message_refs(con(), refs, bulk), lmc::for_message_refs(con(), refs));
  kavio::agenda::event_roles::IndexReads direct_roles(con());
  EXPECT_EQ(kavio::agenda::event_roles::stored(con(), {"event:1"}, &reads).size(),
            kavio::agenda::event_roles::stored(con(), {"event:1"}, &direct_roles).size());
}

TEST_F(IndexReadsProfile, ThreadCasesIncludeReHomedCasesAndLeaveOutInternalWork) {
  const auto ids = [](std::int64_t node) {
    std::vector<std::int64_t> out;
    for (const auto& c : kavio::threads::thread_cases(con(), node)) out.push_back(c.get_int("id"));
    return out;
  };
  // Case 30 was born on 2004 and re-homed onto 2001; 29 (on 2003) is a
  // standing duty's and 28 (on 2002) a day plan's.
  EXPECT_EQ(ids(2001), (std::vector<std::int64_t>{2, 7, 12, 17, 22, 27, 30}));
  EXPECT_EQ(ids(2003), (std::vector<std::int64_t>{4, 9, 14, 19, 24}));
  EXPECT_EQ(ids(2002), (std::vector<std::int64_t>{3, 8, 13, 18, 23}));
  // Case 30 is listed under both threads: under 2001, where it was moved, and still under 2004,
  // its source node.
  EXPECT_EQ(ids(2004), (std::vector<std::int64_t>{5, 10, 15, 20, 25, 30}));
  EXPECT_TRUE(ids(2999).empty());
}

}  // namespace

namespace {

// Every per-row statement of the index and the detail finds its rows through
// an index that starts with its equality columns, never by a scan.
TEST(ThreadReadPlans, EachPerRowStatementSearchesAnIndexOnItsEqualityColumns) {
  // The plans are taken from an empty in-memory database, so they depend on the schema and its
  // indexes and not on how much data there is.
  kavio::store::Db con = kavio::store::open_db(std::string(kavio::config::MEMORY_DB));
  for (const auto& s : kavio::threads::read_statements::all()) {
    SCOPED_TRACE(std::string(s.name));
    std::vector<std::string> plan;
    kavio::store::Stmt st = con.prepare("EXPLAIN QUERY PLAN " + std::string(s.sql));
    while (st.step()) plan.push_back(st.get_text("detail"));
    // Builds the start of the constraint list as SQLite prints it, such as (source=? AND chat_id=?
    // for messages_before. The bracket stays open so that a range on ts may follow the equality
    // columns.
    std::string want = "(";
    for (std::size_t i = 0; i < s.equality.size(); ++i)
      want += (i ? " AND " : "") + std::string(s.equality[i]) + "=?";
    // SQLite prints the alias when a statement uses one, so node_links is looked for as SEARCH e
    // and not as SEARCH graph_edges.
    const std::string searched = "SEARCH " + std::string(s.table) + " USING ";
    bool found = false;
    for (const auto& line : plan) {
      // rfind with position 0 can match only at the start of the line, so this is a test for a
      // prefix.
      EXPECT_NE(line.rfind("SCAN " + std::string(s.table), 0), 0u) << line;
      if (line.rfind(searched, 0) != 0) continue;
      const auto open = line.find(" (");
      // Requiring INDEX rules out a search by rowid, which SQLite prints as USING INTEGER PRIMARY
      // KEY. The comparison starts at open + 1, on the bracket itself, because open is the space
      // before it.
      found = line.find("INDEX ") != std::string::npos && open != std::string::npos &&
              line.compare(open + 1, want.size(), want) == 0;
      EXPECT_TRUE(found) << line << " does not start with " << want;
    }
    // Catches a plan that has no search line for the table at all, in which case the check inside
    // the loop would not have run.
    EXPECT_TRUE(found) << "no search of " << s.table;
  }
}

}  // namespace

namespace {

// The senders of a chat are counted on the senders index alone, on a file
// brought up from the schema before that index by the migrations; the count
// orders by frequency, then by the first message, and leaves out the owner's
// messages and other chats.
TEST(ThreadReadPlans, ChatSendersAreCountedOnTheSendersIndexOfAMigratedFile) {
  kavio::util::testing::TempDir dir;
  const std::string path = (dir.path() / "quendo.db").string();
  // The file is first built at a schema version without the senders index and filled with rows, so
  // the index must later be created over existing data.
  kavio::store::testing::migrate_to(path, 1545);
  struct Message {
    std::string chat;
    int from_me;
    const char* alias;
    const char* name;
  };
  const std::vector<Message> messages = {
      {"c1", 0, "ana", "Ana"}, {"c1", 0, "bo", nullptr}, {"c1", 1, "me", "Me"},  {"c1", 0, "bo", nullptr},
      {"c2", 0, "cy", "Cy"},   {"c2", 0, "cy", "Cy"},    {"c2", 0, "cy", "Cy"},  {"c1", 0, "ana", "Ana"},
      {"c1", 0, "dee", "Dee"}, {"c1", 1, "me", "Me"},    {"c1", 1, "me", "Me"},  {"c1", 0, "ana", "Ana B"},
  };
  {
    // The inner block closes the statement and this connection before open_db opens the same file
    // again.
    kavio::store::Db con = kavio::store::Db::open(path);
    con.begin();
    auto msg = con.prepare(
        "INSERT INTO messages(source, source_record_id, chat_id, ts, body, is_from_me, sender_alias, sender_name)"
        " VALUES ('whatsapp', ?, ?, '2026-03-01T09:00:00Z', 'x', ?, ?, ?)");
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      msg.reset();
      msg.bind_all({"r" + std::to_string(i), m.chat, m.from_me, m.alias,
                    m.name ? kavio::store::Param(m.name) : kavio::store::Param()});
      msg.run();
    }
    con.commit();
  }
  kavio::store::Db con = kavio::store::open_db(path);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_messages_chat_senders'"), 1);

  std::vector<std::string> plan;
  for (const auto& r : con.query("EXPLAIN QUERY PLAN " + std::string(kavio::threads::read_statements::CHAT_OTHERS),
                                 {"whatsapp", "c1"}))
    plan.push_back(r.get_text("detail"));
  const auto has = [&](const std::string& text) {
    return std::any_of(plan.begin(), plan.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  // SQLite prints =? for the constant in is_from_me = 0 as well, so all three columns show up as
  // equality terms. COVERING means that the table itself is not read.
  EXPECT_TRUE(has("SEARCH messages USING COVERING INDEX idx_messages_chat_senders (source=? AND chat_id=? AND is_from_me=?)"))
      << ::testing::PrintToString(plan);
  EXPECT_FALSE(has("SCAN messages")) << ::testing::PrintToString(plan);
  // A sort for the grouping would appear in the plan as a temporary b-tree for GROUP BY.
  EXPECT_FALSE(has("GROUP BY")) << ::testing::PrintToString(plan);   // the groups come in index order

  const auto senders = [&](const std::string& chat) {
    std::vector<std::string> out;
    for (const auto& r : con.query(kavio::threads::read_statements::CHAT_OTHERS, {"whatsapp", chat}))
      out.push_back(r.opt_text("sender_alias").value_or("") + "/" + r.opt_text("sender_name").value_or("-"));
    return out;
  };
  // Ana and bo have two messages each, and ana comes first because her first message is earlier.
  // Dee and Ana B have one each, in order of arrival. An alias with a second name forms a group of
  // its own, while the two missing names of bo fall into one. The owner's three messages would
  // lead the list if they were counted.
  EXPECT_EQ(senders("c1"), (std::vector<std::string>{"ana/Ana", "bo/-", "dee/Dee", "ana/Ana B"}));
  EXPECT_EQ(senders("c2"), (std::vector<std::string>{"cy/Cy"}));
  EXPECT_TRUE(senders("c3").empty());
}

}  // namespace
