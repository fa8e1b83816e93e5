// Thread facts: anchoring cases onto their matters, the evidence-chain walk,
// the owner-facing wording, resolution and standing, the timeline and the
// revision, through kavio-threads-harness and in-process over a real
// database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "graph/graph_testing.hpp"
#include "threads/anchors.hpp"
#include "threads/thread_rows.hpp"
#include "threads/testing/harness_client.hpp"
#include "threads/wording.hpp"
#include "threads/thread_style.hpp"
#include "threads/threads.hpp"

namespace thread_facts_test {

namespace an = kavio::threads::anchors;
namespace wd = kavio::threads::wording;
using kavio::graph::testing::GraphDb;
using nlohmann::ordered_json;

// A fixed clock keeps the answers independent of the day the tests run. run_harness adds it only
// when the request has no "now" of its own.
const char* const NOW = "2026-10-10T12:00:00Z";

// GoogleTest builds a new fixture for each test, so every test starts with its own database and
// may reuse ids. The helpers write rows straight through db.con. Answers then come either from the
// harness process through call, or in-process over the same connection.
class Facts : public ::testing::Test {
 protected:
  // Ids are chosen by the test so that evidence can name a node in advance, as in graph_node:501.
  // Evidence and props are stored as JSON text, which is why both are dumped.
  void node(std::int64_t id, const std::string& type, const std::string& key, const ordered_json& evidence = ordered_json::array(),
            const ordered_json& props = ordered_json::object(), const std::string& label = "Label",
            const std::string& status = "active") {
    db.con.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, created_at, updated_at) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, '2026-10-01T00:00:00Z', '2026-10-01T00:00:00Z')",
                {id, type, key, label, props.dump(), evidence.dump(), status});
  }
  void edge(std::int64_t src, std::int64_t dst, const std::string& type) {
    db.con.exec("INSERT INTO graph_edges(src_id, dst_id, type, created_at, updated_at) VALUES (?, ?, ?, "
                "'2026-10-01T00:00:00Z', '2026-10-01T00:00:00Z')",
                {src, dst, type});
  }
  // The chat id is what puts messages into one conversation. Evidence cites the row id, as in
  // messages:9, and not the source record id, which is "r9" for the same row.
  void message(std::int64_t id, const std::string& ts, const std::string& body, bool mine = false,
               const std::string& sender = "Ana", const std::string& chat = "c1") {
    db.con.exec("INSERT INTO messages(id, source, source_record_id, chat_id, ts, body, is_from_me, sender_name) VALUES "
                "(?, 'whatsapp', ?, ?, ?, ?, ?, ?)",
                {id, "r" + std::to_string(id), chat, ts, body, mine ? 1 : 0, sender});
  }
  std::int64_t add_case(std::int64_t source, const ordered_json& evidence = ordered_json::array(),
                        std::optional<std::int64_t> thread = std::nullopt, const std::string& state = "pending",
                        std::optional<std::int64_t> action = std::nullopt) {
    // Static, so it keeps counting across tests: the cases get "at1", "at2" and so on, and two
    // cases on the same source never share a source_changed_at.
    static int n = 0;
    db.con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, thread_node_id, source_changed_at,"
                " source_reason, judgment, operation, state, evidence, action_id) VALUES ('2026-10-01T00:00:00Z', "
                "'2026-10-01T00:00:00Z', ?, ?, ?, 'r', 'j', 'ask', ?, ?, ?)",
                {source, thread, "at" + std::to_string(++n), state, evidence.dump(), action});
    // Must directly follow the insert, because another insert on this connection would change the
    // value.
    return db.con.last_insert_rowid();
  }
  // Runs in a separate process, which sees only committed rows; harness_call commits the test's
  // writes first. It also expects exit code 0, so requests meant to fail go through run_harness
  // instead.
  ordered_json call(const ordered_json& request) { return kavio::threads::testing::harness_call(db, request, NOW); }

  GraphDb db;
};

// A case is anchored to the graph node of the matter it concerns, tried in a fixed order: the
// attached thread node, the source itself, then what the evidence cites.
TEST_F(Facts, AnchoringTable) {
  node(1, "obligation", "obligation:1");
  node(2, "event", "event:2");
  node(3, "person", "person:ana");
  node(4, "thread", "thread:c1");
  // Node 5 stands for obligation 3 and node 6 for obligation 8. The ids differ on purpose of the
  // comparison, so an answer that mixes up node id and obligation id fails.
  node(5, "obligation", "obligation:3");
  node(6, "obligation", "obligation:8");
  db.con.exec("INSERT INTO obligations(id, debtor, creditor, what, evidence) VALUES (3, 'owner', 'Ana', 'x', "
              "'[\"promise:7\"]'), (8, 'Ana', 'owner', 'y', '[]')");
  message(9, "2026-10-01T09:00:00Z", "hello");
  struct Row {
    const char* name;
    std::int64_t source;
    ordered_json evidence;
    std::optional<std::int64_t> thread;
    ordered_json want;
  };
  // The person node 3 and the thread node 4 are not matters themselves, so for them the evidence
  // decides. promise:7 leads to obligation 3, whose own evidence cites it, and so to node 5. With
  // graph_node:2 listed before obligation:8 the answer is still 6: the order of the passes counts,
  // not that of the references. Ids such as 8x are ignored rather than cut to 8, and the attached
  // node 999 does not exist, so the evidence is tried and gives null.
  const std::vector<Row> rows = {
      {"attached thread wins over a plain source", 2, ordered_json::array(), 1, 1},
      {"a plain source is its own matter", 2, ordered_json::array(), std::nullopt, 2},
      {"a promise through its one-promise obligation", 3, {"promise:7"}, std::nullopt, 5},
      {"the typed pass runs before the graph passes", 4, {"graph_node:2", "obligation:8"}, std::nullopt, 6},
      {"the event pass finds a cited event node", 4, {"graph_node:2"}, std::nullopt, 2},
      {"a conversation citing only a message", 4, {"message:9"}, std::nullopt, nullptr},
      {"ids that are not all digits do not count", 4, {"obligation:8x", "graph_node:two"}, std::nullopt, nullptr},
      {"a missing attached node falls through", 4, {"messages:9"}, 999, nullptr},
  };
  for (const auto& r : rows) {
    const auto c = add_case(r.source, r.evidence, r.thread);
    EXPECT_EQ(call({{"call", "anchor"}, {"case_id", c}}), (ordered_json{{"node_id", r.want}})) << r.name;
  }
  // A superseded obligation node lets the later passes run.
  db.con.exec("UPDATE graph_nodes SET status = 'superseded' WHERE id = 5");
  // promise:7 still leads to obligation 3, but its node is no longer active, so graph_node:2
  // decides and the answer is node 2.
  const auto c = add_case(3, {"promise:7", "graph_node:2"});
  EXPECT_EQ(call({{"call", "anchor"}, {"case_id", c}}), (ordered_json{{"node_id", 2}}));
  // In process, without bulk reads, the same answers.
  const auto row = db.con.query_one("SELECT * FROM responsibilities WHERE id = ?", {c});
  // The null last argument takes the path without preloaded rows, which has to agree with the
  // harness answer just above.
  EXPECT_EQ(an::anchor_for_case(db.con, *row, nullptr), 2);
}

// A case whose action was carried out belongs to the thing that action produced, even though its
// source is only a conversation.
TEST_F(Facts, ExecutedActsAnchorToWhatTheyMade) {
  node(4, "thread", "thread:c1");
  node(7, "claim", "claim:memory:12");
  // The node key of node 8 is made up of the event's source, calendar, record id and time. The
  // action's result below names only uid-1, while the record id also carries the date, so the
  // match cannot be on equal ids.
  db.con.exec("INSERT INTO events(id, ts, source, type, payload) VALUES (20, '2026-10-12T09:00:00Z', 'calendar', "
              "'appointment', '{\"source_record_id\": \"uid-1:2026-10-12\", \"calendar\": \"home\"}')");
  node(8, "event", "event:calendar:home:uid-1:2026-10-12:2026-10-12T09:00:00Z");
  // Actions 30 and 32 have the same type and the same result, memory:12, and differ only in
  // status. The executed one leads to the claim node 7; the proposed one must lead nowhere.
  db.con.exec("INSERT INTO action_outbox(id, created_at, updated_at, action_type, params, status, disposition, result) "
              "VALUES (30, 'x', 'x', 'memory.note', '{}', 'executed', 'auto', 'memory:12'), "
              "(31, 'x', 'x', 'calendar.create', '{}', 'executed', 'auto', 'caldav_event:uid-1'), "
              "(32, 'x', 'x', 'memory.note', '{}', 'proposed', 'auto', 'memory:12')");
  // Source 4 with empty evidence leaves the action as the only lead, so the answer can come from
  // nothing else.
  EXPECT_EQ(call({{"call", "anchor"}, {"case_id", add_case(4, ordered_json::array(), std::nullopt, "pending", 30)}}),
            (ordered_json{{"node_id", 7}}));
  const auto cal = call({{"call", "anchor"}, {"case_id", add_case(4, ordered_json::array(), std::nullopt, "pending", 31)}});
  const auto key = db.con.scalar_text("SELECT node_key FROM graph_nodes WHERE id = 8");
  EXPECT_EQ(cal, (ordered_json{{"node_id", 8}})) << *key;
  EXPECT_EQ(call({{"call", "anchor"}, {"case_id", add_case(4, ordered_json::array(), std::nullopt, "pending", 32)}}),
            (ordered_json{{"node_id", nullptr}}));
}

TEST_F(Facts, DirectMessageRefsWalkTheChainBreadthFirst) {
  message(5, "2026-10-01T09:00:00Z", "the end");
  message(9, "2026-10-01T09:00:00Z", "in the loop");
  // Chains of graph_node references ending in a message.
  auto chain = [this](std::int64_t first, int length) {
    // Each node cites the next one and the last cites messages:5, so chain(300, 10) makes nodes
    // 300 to 309 with the message reached from 309.
    for (int i = 0; i < length; ++i) {
      const std::int64_t id = first + i;
      const ordered_json ev = i + 1 < length ? ordered_json::array({"graph_node:" + std::to_string(id + 1)})
                                             : ordered_json::array({"messages:5"});
      node(id, "task", "task:" + std::to_string(id), ev);
    }
  };
  // The walk is bounded: the chain of 70 nodes gives no refs at all, while the chain of 10 reaches
  // its message. A changed limit has to stay between these two for the test to hold.
  chain(100, 70);
  chain(300, 10);
  // Nodes 500 and 501 cite each other, so the walk has to remember visited nodes to end. It still
  // collects the message cited beside the loop, and the singular message:9 comes back as
  // messages:9.
  node(500, "task", "task:500", {"graph_node:501"});
  node(501, "task", "task:501", {"graph_node:500", "message:9"});
  EXPECT_EQ(call({{"call", "direct_message_refs"}, {"node_id", 100}}), (ordered_json{{"refs", ordered_json::array()}}));
  EXPECT_EQ(call({{"call", "direct_message_refs"}, {"node_id", 300}}), (ordered_json{{"refs", {"messages:5"}}}));
  EXPECT_EQ(call({{"call", "direct_message_refs"}, {"node_id", 500}}), (ordered_json{{"refs", {"messages:9"}}}));
  // An obligation opened by a message, a promise's provenance, a message event.
  node(600, "obligation", "obligation:4", {"obligation:4", "promise:6", "event:21", "responsibility:3"});
  db.con.exec("INSERT INTO obligations(id, debtor, creditor, what, opened_by, evidence) VALUES (4, 'owner', 'Ana', 'x', '5', '[]')");
  db.con.exec("INSERT INTO promises(id, made_on, provenance) VALUES (6, '2026-10-01', '[\"messages:9\"]')");
  db.con.exec("INSERT INTO events(id, ts, source, type, payload) VALUES (21, 'x', 'message', 'm', "
              "'{\"source_record_id\": \"message:9\"}')");
  EXPECT_EQ(call({{"call", "direct_message_refs"}, {"node_id", 600}}), (ordered_json{{"refs", {"messages:9", "messages:5"}}}));
}

// Both operations go through the harness by name, while the verb helper is called directly at the
// end.
TEST_F(Facts, WordingTable) {
  struct Row {
    const char* op;
    const char* text;
    const char* want;
  };
  // When the owner is the subject, the verb changes too: "prefers" becomes "prefer" and "has
  // tried" becomes "have tried". As an object, in "asked the owner twice", only the name changes.
  // "The owner Bus" stays whole because no verb follows. short_fact cuts at the first real end of
  // a statement: the point in "dr." is not one, the semicolon is, and "Go." is too short to stand
  // alone. It also turns 2026-09-07 into 7 Sep.
  const std::vector<Row> rows = {
      {"second_person", "The owner prefers tea", "You prefer tea"},
      {"second_person", ", and the owner misses the bus", ", and you miss the bus"},
      {"second_person", "asked the owner twice", "asked you twice"},
      {"second_person", "The owner Bus", "The owner Bus"},
      {"second_person", "The user's car is red. The owner's bike too", "Your car is red. Your bike too"},
      {"second_person", "She said that the owner carries bags; the owner watches films", "She said that you carry bags; you watch films"},
      {"second_person", "The owner is late and the owner has tried", "You are late and you have tried"},
      {"short_fact", "Check-up with the dr. about the knee; bring forms", "Check-up with the dr. about the knee"},
      {"short_fact", "your daughter starts school on 2026-09-07. She is excited.", "Your daughter starts school on 7 Sep"},
      {"short_fact", "Go. Now and then", "Go. Now and then"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(call({{"call", "wording"}, {"op", r.op}, {"text", r.text}}), (ordered_json{{"text", r.want}})) << r.text;
  EXPECT_EQ(wd::_verb_for_you("carries"), "carry");
  EXPECT_EQ(wd::_verb_for_you("wrote"), "wrote");
  EXPECT_EQ(wd::_verb_for_you("walked"), "walked");
  // An empty result means the word is not taken for a verb, although it ends in s. Past forms such
  // as "wrote" are verbs and come back unchanged.
  EXPECT_FALSE(wd::_verb_for_you("bus"));
  EXPECT_FALSE(wd::_verb_for_you("glass"));
}

TEST_F(Facts, MemoryAndCommitmentTitles) {
  node(1, "claim", "claim:1", ordered_json::array(),
       {{"value", "The owner's daughter starts school on 2026-09-07. She is excited."}});
  node(2, "person", "person:mia", ordered_json::array(), ordered_json::object(), "Mia Berg");
  // The edge runs from the claim to the person it is about; that person's label becomes the "Mia
  // Berg:" in front of the title.
  edge(1, 2, "about");
  EXPECT_EQ(call({{"call", "wording"}, {"op", "claim_title"}, {"node_id", 1}}),
            (ordered_json{{"text", "Mia Berg: Your daughter starts school on 7 Sep"}}));
  // The creditor "me" is a pronoun and not a name, so the title names no other party.
  node(3, "obligation", "obligation:12", ordered_json::array(),
       {{"debtor", "owner"}, {"creditor", "me"}, {"tier0", {{"what", "return the drill"}}}});
  EXPECT_EQ(call({{"call", "wording"}, {"op", "source_title"}, {"node_id", 3}}),
            (ordered_json{{"text", "Your commitment: return the drill"}}));
  // Node 2 is a person, and a node that is not a commitment gets null instead of a heading.
  EXPECT_EQ(call({{"call", "wording"}, {"op", "commitment_heading"}, {"node_id", 2}}), (ordered_json{{"text", nullptr}}));
}

// The heading depends on whether the item is a request, who owes it and whether it is confirmed,
// then on which of the other party's name and the subject are known.
TEST_F(Facts, CommitmentHeadingTable) {
  struct Row {
    const char* name;
    ordered_json props;
    int confirmed;
    const char* label;
    const char* want;
  };
  const ordered_json what = {{"what", "the forms"}};
  // In these rows only the debtor "owner" puts the owner on the owing side; "you", "me" and "Me"
  // fall on the other side and are not shown as names. Unconfirmed items owed by someone else
  // avoid calling it that person's commitment: "From Ana: the forms" becomes "Ana’s commitment to
  // you: the forms" once confirmed. With neither name nor subject, a due date at the end of the
  // label is still used, and "05 Nov" is shown as "5 Nov".
  const std::vector<Row> rows = {
      {"request, owner owes", {{"state", "requested"}, {"debtor", "owner"}, {"creditor", "Ana"}, {"tier0", what}}, 0, "x",
       "Ana asked: the forms"},
      {"request, owner owes, who only", {{"state", "requested"}, {"debtor", "owner"}, {"creditor", "Ana"}}, 0, "x",
       "A request from Ana"},
      {"request, other owes, what only", {{"state", "requested"}, {"debtor", "you"}, {"tier0", what}}, 0, "x",
       "Your request: the forms"},
      {"request, other owes", {{"state", "requested"}, {"debtor", "Ana"}, {"creditor", "owner"}}, 0, "x",
       "Your request to Ana"},
      {"commitment, owner owes, neither", {{"debtor", "owner"}, {"creditor", "I"}}, 0, "x", "Your commitment"},
      {"commitment, other owes, unconfirmed", {{"debtor", "Ana"}, {"tier0", what}}, 0, "x", "From Ana: the forms"},
      {"unconfirmed, subject only", {{"_model", {{"debtor", "me"}}}, {"tier0", what}}, 0, "x", "the forms"},
      {"unconfirmed, neither, due suffix", {{"debtor", "Me"}}, 0, "Pay due 05 Nov", "Not yet a commitment, due 5 Nov"},
      {"confirmed, other owes", {{"debtor", "Ana"}, {"tier0", what}}, 1, "x", "Ana’s commitment to you: the forms"},
      {"confirmed, neither", {{"debtor", ""}}, 1, "x", "A commitment to you"},
  };
  std::int64_t id = 10;
  for (const auto& r : rows) {
    ++id;
    node(id, "obligation", "obligation:" + std::to_string(id), ordered_json::array(), r.props, r.label);
    // The node helper does not set user_confirmed, so it is written here, before the node is read
    // back for the heading.
    db.con.exec("UPDATE graph_nodes SET user_confirmed = ? WHERE id = ?", {r.confirmed, id});
    const auto n = kavio::threads::rows::node(db.con, id, nullptr);
    EXPECT_EQ(wd::_commitment_heading(db.con, *n), r.want) << r.name;
  }
}

TEST_F(Facts, ActionPresentationAndReadingView) {
  struct Row {
    const char* type;
    ordered_json params;
    const char* status;
    const char* proposal;
    const char* want;
  };
  // The words follow both type and status. A summary starting with "remind me to" makes the entry
  // a reminder, a missing summary reads "an event", and an unknown status such as "weird" is
  // stated as unknown instead of guessed. For a type without wording of its own the proposal text
  // is used: "Completed: Send the reply". Without that text the status is called unknown, even for
  // an executed action.
  const std::vector<Row> rows = {
      {"calendar.create", {{"summary", "remind me to call the school"}}, "proposed", "",
       "Proposed a calendar reminder: “remind me to call the school”"},
      {"calendar.create", {{"summary", "Dentist"}}, "executed", "", "Added a calendar entry: “Dentist”"},
      {"calendar.create", ordered_json::object(), "weird", "", "Calendar item status unknown: “an event”"},
      {"memory.note", ordered_json::object(), "failed", "", "Could not form the memory"},
      {"promise.archive", ordered_json::object(), "proposed", "", "Commitment archive proposed"},
      {"email.send", ordered_json::object(), "executed", "Send the reply", "Completed: Send the reply"},
      {"email.send", ordered_json::object(), "executed", "", "Action status unknown"},
  };
  for (const auto& r : rows) EXPECT_EQ(wd::_action_presentation(db.con, r.type, r.params, r.status, r.proposal), r.want);
  message(1, "2026-10-01T09:00:00Z", "Shall I bring it?");
  db.con.exec("INSERT INTO message_readings(message_id, speech_act, created_at) VALUES (1, 'offer', 'x')");
  const auto reading = wd::_reading_rows(db.con, 1);
  // Ends the test when no row came back, because reading[0] below would then be out of range.
  ASSERT_EQ(reading.size(), 1u);
  EXPECT_EQ(wd::_reading_view(db.con, reading[0])["text"], "Kavio read this as an offer");
  EXPECT_EQ(wd::_local_weekday("2026-10-22"), "Thu 22 Oct");
  // 13:30 UTC is 15:30 in Berlin, still on summer time on 22 Oct 2026. The zone has to be applied
  // before the weekday is chosen, or times near midnight would show the wrong day.
  EXPECT_EQ(wd::_local_weekday("2026-10-22T13:30:00Z", "Europe/Berlin", true), "Thu 22 Oct 15:30");
  EXPECT_EQ(wd::_local_weekday("not a time"), "");
}

TEST_F(Facts, BeginningAndConversationNames) {
  // Makes Ana, Bna, Cna, Dna and Ena write in one chat. The conversation name lists three of them
  // and counts the rest, hence "and 2 more".
  for (int i = 0; i < 5; ++i) {
    const std::string name = std::string(1, static_cast<char>('A' + i)) + "na";
    message(10 + i, "2026-10-01T09:0" + std::to_string(i) + ":00Z", "hi", false, name, "g1");
  }
  node(1, "task", "task:1", {"messages:10"});
  const auto n = kavio::threads::rows::node(db.con, 1, nullptr);
  // The function takes a pointer that may be null, so the loaded node is unwrapped and its address
  // passed; n has to outlive the call.
  const auto b = an::_beginning(db.con, &*n, {});
  EXPECT_EQ(b["kind"], "message");
  EXPECT_EQ(b["conversation"], "the group with Ana, Bna and Cna and 2 more");
  EXPECT_EQ(b["text"], "Ana wrote in the group with Ana, Bna and Cna and 2 more");
  EXPECT_EQ(b["ref"], "messages:10");
  // A group has no single other person, so none is offered, although the beginning itself names
  // Ana as the writer.
  EXPECT_FALSE(an::_conversation_person(b));
  // Mail with a subject and no sender name.
  db.con.exec("INSERT INTO messages(id, source, source_record_id, ts, body, subject) VALUES "
              "(30, 'mail', 'm30', '2026-10-02T09:00:00Z', 'body', 'School trip')");
  node(2, "task", "task:2", {"message:30"});
  const auto n2 = kavio::threads::rows::node(db.con, 2, nullptr);
  const auto mail = an::_beginning(db.con, &*n2, {});
  EXPECT_EQ(mail["text"], "A mail: School trip");
  // No dated beginning and no developments: the oldest case's time.
  EXPECT_EQ(an::_last_development_at(nullptr, ordered_json::array(), {}), nullptr);
}

TEST_F(Facts, WatchingLine) {
  // A phrase starting with an article reads on after "Watching for", and its final full stop is
  // dropped.
  EXPECT_EQ(an::_watch_text({{"watch_for", "the contact's reply with the address."}}),
            "Watching for the contact's reply with the address");
  // "sends the address" cannot follow "Watching for", so the line falls back to whom the wait
  // concerns. Without a name, as in the next check, it says "Waiting to hear back". There "theory"
  // begins with the letters of "the" but is not the article, so only a whole word counts.
  EXPECT_EQ(an::_watch_text({{"watch_for", "sends the address"}}, nullptr, std::string("Ana")), "Waiting to hear from Ana");
  EXPECT_EQ(an::_watch_text({{"watch_for", "theory"}}), "Waiting to hear back");
}

TEST_F(Facts, MalformedRequestsAnswerTwo) {
  // Three ways to be malformed: a missing case_id, an unknown op, and a node_id given as the
  // string "1", which is not converted to a number. All must end with exit code 2.
  for (const ordered_json& bad : {ordered_json{{"call", "anchor"}}, ordered_json{{"call", "wording"}, {"op", "nope"}, {"text", "x"}},
                                  ordered_json{{"call", "direct_message_refs"}, {"node_id", "1"}}})
    EXPECT_EQ(kavio::threads::testing::run_harness(db, bad, NOW).exit_code, 2) << bad.dump();
}

}  // namespace thread_facts_test
