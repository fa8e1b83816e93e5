// Thread facts: anchoring cases onto their matters, the evidence-chain walk,
// the owner-facing wording, resolution and standing, the timeline and the
// revision, through kavio-threads-harness and in-process over a real
// database.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "graph/testing/graph_testing.hpp"
#include "threads/index_reads.hpp"
#include "threads/views/anchors.hpp"
#include "threads/thread_rows.hpp"
#include "threads/testing/harness_client.hpp"
#include "threads/views/wording.hpp"
#include "threads/views/resolution.hpp"
#include "threads/views/revision.hpp"
#include "threads/views/standing.hpp"
#include "threads/views/timeline.hpp"
#include "util/clock.hpp"

#include <functional>

namespace thread_facts_test {

namespace an = kavio::threads::anchors;
namespace wd = kavio::threads::wording;
using kavio::graph::testing::GraphDb;
using nlohmann::ordered_json;

// Facts about a thread are checked by writing rows straight into a database and comparing what the
// thread views derive from them. The Facts fixture holds that database and the row helpers, and
// Standing adds helpers for actions, preferences and commitments. Answers come back either as JSON
// through the harness or from view functions called in process; both read the same db member, so
// rows must be written before the call that reads them. The fixed time below serves as "now" for
// harness calls and clocks, which keeps words such as "tomorrow" and "Overdue" stable.
const char* const NOW = "2026-10-10T12:00:00Z";

// GoogleTest builds a new fixture object for each test, and with it a new db. That is why tests
// can reuse small ids such as 1 and 2 without meeting each other's rows.
class Facts : public ::testing::Test {
 protected:
  // The caller picks the id because evidence strings elsewhere name it, as in "graph_node:2".
  // Evidence and props are stored as JSON text. Columns such as user_confirmed and valid_from are
  // not written here, so a test that needs them follows up with an UPDATE.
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
  // The source record id is derived from the row id, so message 9 becomes "r9". ingested_at is
  // left out; the timeline test sets it itself. The sender name is stored even when mine is true.
  void message(std::int64_t id, const std::string& ts, const std::string& body, bool mine = false,
               const std::string& sender = "Ana", const std::string& chat = "c1") {
    db.con.exec("INSERT INTO messages(id, source, source_record_id, chat_id, ts, body, is_from_me, sender_name) VALUES "
                "(?, 'whatsapp', ?, ?, ?, ?, ?, ?)",
                {id, "r" + std::to_string(id), chat, ts, body, mine ? 1 : 0, sender});
  }
  // source is the node the case was raised on, while thread is the node it has been attached to,
  // if there is one. The two may differ, and several tests depend on that difference.
  std::int64_t add_case(std::int64_t source, const ordered_json& evidence = ordered_json::array(),
                        std::optional<std::int64_t> thread = std::nullopt, const std::string& state = "pending",
                        std::optional<std::int64_t> action = std::nullopt) {
    // The counter is shared by the tests of one process, so source_changed_at differs for every
    // case, even for two cases on one node. Its value depends on which tests ran earlier, so no
    // assertion should name it.
    static int n = 0;
    db.con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, thread_node_id, source_changed_at,"
                " source_reason, judgment, operation, state, evidence, action_id) VALUES ('2026-10-01T00:00:00Z', "
                "'2026-10-01T00:00:00Z', ?, ?, ?, 'r', 'j', 'ask', ?, ?, ?)",
                {source, thread, "at" + std::to_string(++n), state, evidence.dump(), action});
    // This must be read before anything else is inserted on the connection, or it would return the
    // id of a later row.
    return db.con.last_insert_rowid();
  }
  ordered_json call(const ordered_json& request) { return kavio::threads::testing::harness_call(db, request, NOW); }

  GraphDb db;
};

// Nodes 3 and 4 are a person and a conversation, which are not matters in themselves, so a case
// raised on them has to find its anchor through its evidence. Nodes 1, 2, 5 and 6 are the possible
// answers.
TEST_F(Facts, AnchoringTable) {
  node(1, "obligation", "obligation:1");
  node(2, "event", "event:2");
  node(3, "person", "person:ana");
  node(4, "thread", "thread:c1");
  node(5, "obligation", "obligation:3");
  node(6, "obligation", "obligation:8");
  // Only obligation 3 cites promise:7. That gives the path the table relies on: promise:7 leads to
  // obligation 3, whose node key "obligation:3" belongs to node 5.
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
  // A null want means that no anchor was found. The fourth row fixes the order of the passes:
  // graph_node:2 is listed first, yet obligation:8 wins and gives node 6, so the kind of reference
  // counts before its position in the list.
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
  // Cases pile up in one database as the loop runs, so each row must be answered from its own case
  // id and must not be influenced by the cases before it.
  for (const auto& r : rows) {
    const auto c = add_case(r.source, r.evidence, r.thread);
    EXPECT_EQ(call({{"call", "anchor"}, {"case_id", c}}), (ordered_json{{"node_id", r.want}})) << r.name;
  }
  // A superseded obligation node lets the later passes run.
  db.con.exec("UPDATE graph_nodes SET status = 'superseded' WHERE id = 5");
  // With node 5 active, promise:7 on source 3 gave 5. Now that it is superseded, the same
  // reference yields nothing and graph_node:2 supplies the answer, 2.
  const auto c = add_case(3, {"promise:7", "graph_node:2"});
  EXPECT_EQ(call({{"call", "anchor"}, {"case_id", c}}), (ordered_json{{"node_id", 2}}));
  // In process, without bulk reads, the same answers.
  const auto row = db.con.query_one("SELECT * FROM responsibilities WHERE id = ?", {c});
  EXPECT_EQ(an::anchor_for_case(db.con, *row, nullptr), 2);
}

// All three cases are raised on conversation node 4 with empty evidence, so an anchor can come
// only from the linked action's result.
TEST_F(Facts, ExecutedActsAnchorToWhatTheyMade) {
  node(4, "thread", "thread:c1");
  node(7, "claim", "claim:memory:12");
  // The action result will carry just "uid-1", while the event's record id is "uid-1:2026-10-12".
  // Anchoring has to match the two and then reach the node whose key joins calendar, record id and
  // start time.
  db.con.exec("INSERT INTO events(id, ts, source, type, payload) VALUES (20, '2026-10-12T09:00:00Z', 'calendar', "
              "'appointment', '{\"source_record_id\": \"uid-1:2026-10-12\", \"calendar\": \"home\"}')");
  node(8, "event", "event:calendar:home:uid-1:2026-10-12:2026-10-12T09:00:00Z");
  // Actions 30 and 32 have the same type and result and differ in status. 30 anchors to claim node
  // 7 and 32 to nothing, which shows that a proposed act does not count as having made anything.
  db.con.exec("INSERT INTO action_outbox(id, created_at, updated_at, action_type, params, status, disposition, result) "
              "VALUES (30, 'x', 'x', 'memory.note', '{}', 'executed', 'auto', 'memory:12'), "
              "(31, 'x', 'x', 'calendar.create', '{}', 'executed', 'auto', 'caldav_event:uid-1'), "
              "(32, 'x', 'x', 'memory.note', '{}', 'proposed', 'auto', 'memory:12')");
  EXPECT_EQ(call({{"call", "anchor"}, {"case_id", add_case(4, ordered_json::array(), std::nullopt, "pending", 30)}}),
            (ordered_json{{"node_id", 7}}));
  const auto cal = call({{"call", "anchor"}, {"case_id", add_case(4, ordered_json::array(), std::nullopt, "pending", 31)}});
  // The key is read only to label a failure of the next check.
  const auto key = db.con.scalar_text("SELECT node_key FROM graph_nodes WHERE id = 8");
  EXPECT_EQ(cal, (ordered_json{{"node_id", 8}})) << *key;
  EXPECT_EQ(call({{"call", "anchor"}, {"case_id", add_case(4, ordered_json::array(), std::nullopt, "pending", 32)}}),
            (ordered_json{{"node_id", nullptr}}));
}

// Evidence may point at other nodes, which have evidence of their own. The walk follows such
// references until it reaches messages, and has to end on long chains and on loops.
TEST_F(Facts, DirectMessageRefsWalkTheChainBreadthFirst) {
  message(5, "2026-10-01T09:00:00Z", "the end");
  message(9, "2026-10-01T09:00:00Z", "in the loop");
  // Chains of graph_node references ending in a message.
  auto chain = [this](std::int64_t first, int length) {
    // Each node cites the next one and the last cites messages:5. For example, chain(300, 10)
    // makes nodes 300 to 309, with the message cited by 309.
    for (int i = 0; i < length; ++i) {
      const std::int64_t id = first + i;
      const ordered_json ev = i + 1 < length ? ordered_json::array({"graph_node:" + std::to_string(id + 1)})
                                             : ordered_json::array({"messages:5"});
      node(id, "task", "task:" + std::to_string(id), ev);
    }
  };
  // The 70-node chain is expected to give no refs and the 10-node chain to reach its message. The
  // walk is therefore bounded, with a limit somewhere between the two lengths; the exact figure is
  // not fixed here.
  chain(100, 70);
  chain(300, 10);
  // Nodes 500 and 501 cite each other, so a walk that did not remember visited nodes would go
  // round in circles. The reference "message:9" is also expected back in its plural form,
  // "messages:9".
  node(500, "task", "task:500", {"graph_node:501"});
  node(501, "task", "task:501", {"graph_node:500", "message:9"});
  EXPECT_EQ(call({{"call", "direct_message_refs"}, {"node_id", 100}}), (ordered_json{{"refs", ordered_json::array()}}));
  EXPECT_EQ(call({{"call", "direct_message_refs"}, {"node_id", 300}}), (ordered_json{{"refs", {"messages:5"}}}));
  EXPECT_EQ(call({{"call", "direct_message_refs"}, {"node_id", 500}}), (ordered_json{{"refs", {"messages:9"}}}));
  // An obligation opened by a message, a promise's provenance, a message event.
  node(600, "obligation", "obligation:4", {"obligation:4", "promise:6", "event:21", "responsibility:3"});
  // opened_by holds the bare message id '5', without a prefix, and has to come back as
  // "messages:5".
  db.con.exec("INSERT INTO obligations(id, debtor, creditor, what, opened_by, evidence) VALUES (4, 'owner', 'Ana', 'x', '5', '[]')");
  db.con.exec("INSERT INTO promises(id, made_on, provenance) VALUES (6, '2026-10-01', '[\"messages:9\"]')");
  db.con.exec("INSERT INTO events(id, ts, source, type, payload) VALUES (21, 'x', 'message', 'm', "
              "'{\"source_record_id\": \"message:9\"}')");
  // Array order is part of the comparison. Message 9 is reached through both the promise and the
  // event but is listed once, and the obligation's opening message follows it although
  // obligation:4 is the first reference. No responsibility 3 exists here, so that reference adds
  // nothing.
  EXPECT_EQ(call({{"call", "direct_message_refs"}, {"node_id", 600}}), (ordered_json{{"refs", {"messages:9", "messages:5"}}}));
}

TEST_F(Facts, WordingTable) {
  struct Row {
    const char* op;
    const char* text;
    const char* want;
  };
  // Replacing "the owner" also means changing the verb after it, so "misses" becomes "miss" and
  // "is" becomes "are", while "twice" is left alone. The short_fact rows cut after the first
  // sentence or at a semicolon, but not after "dr." and not after an opening as short as "Go.";
  // dates are reworded as well, 2026-09-07 becoming "7 Sep".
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
  // "carries" shows the ies-to-y rule, and past forms come back unchanged. "bus" and "glass" end
  // in s like a verb but give no value at all, which callers must tell apart from an unchanged
  // word.
  EXPECT_EQ(wd::_verb_for_you("carries"), "carry");
  EXPECT_EQ(wd::_verb_for_you("wrote"), "wrote");
  EXPECT_EQ(wd::_verb_for_you("walked"), "walked");
  EXPECT_FALSE(wd::_verb_for_you("bus"));
  EXPECT_FALSE(wd::_verb_for_you("glass"));
}

TEST_F(Facts, MemoryAndCommitmentTitles) {
  // The claim text needs both rewrites: "The owner's" becomes "Your", and the second sentence is
  // dropped after the date is shortened.
  node(1, "claim", "claim:1", ordered_json::array(),
       {{"value", "The owner's daughter starts school on 2026-09-07. She is excited."}});
  node(2, "person", "person:mia", ordered_json::array(), ordered_json::object(), "Mia Berg");
  // The "about" edge supplies the "Mia Berg: " prefix, taken from the label of the person node.
  edge(1, 2, "about");
  EXPECT_EQ(call({{"call", "wording"}, {"op", "claim_title"}, {"node_id", 1}}),
            (ordered_json{{"text", "Mia Berg: Your daughter starts school on 7 Sep"}}));
  // The creditor "me" is the owner again, so the title names no other party. The subject comes
  // from the nested tier0.what value.
  node(3, "obligation", "obligation:12", ordered_json::array(),
       {{"debtor", "owner"}, {"creditor", "me"}, {"tier0", {{"what", "return the drill"}}}});
  EXPECT_EQ(call({{"call", "wording"}, {"op", "source_title"}, {"node_id", 3}}),
            (ordered_json{{"text", "Your commitment: return the drill"}}));
  // Node 2 is a person, so there is no commitment to head and the answer is null, not an empty
  // string.
  EXPECT_EQ(call({{"call", "wording"}, {"op", "commitment_heading"}, {"node_id", 2}}), (ordered_json{{"text", nullptr}}));
}

TEST_F(Facts, CommitmentHeadingTable) {
  struct Row {
    const char* name;
    ordered_json props;
    int confirmed;
    const char* label;
    const char* want;
  };
  const ordered_json what = {{"what", "the forms"}};
  // The heading depends on four things: request or commitment, who owes, whether it is confirmed,
  // and which of name and subject are known. In these rows only the debtor "owner" puts the owner
  // on the owing side. "you", "me" and "Me" fall on the other side but are not shown as a name, so
  // debtor "you" gives "Your request: the forms".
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
    // The node helper does not write user_confirmed, so it is set here, before the row is loaded;
    // the heading works from the loaded row.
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
  // A summary starting with "remind me" turns "entry" into "reminder". A missing summary becomes
  // "an event", and an unrecognised status is reported as unknown instead of failing. For
  // email.send the proposal text supplies the wording, and without it the status is called
  // unknown.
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
  // The size is asserted first because reading[0] on an empty result would be undefined behaviour.
  ASSERT_EQ(reading.size(), 1u);
  EXPECT_EQ(wd::_reading_view(db.con, reading[0])["text"], "Kavio read this as an offer");
  EXPECT_EQ(wd::_local_weekday("2026-10-22"), "Thu 22 Oct");
  // Berlin is still on summer time on 22 October 2026, two hours ahead of UTC, so 13:30 becomes
  // 15:30.
  EXPECT_EQ(wd::_local_weekday("2026-10-22T13:30:00Z", "Europe/Berlin", true), "Thu 22 Oct 15:30");
  // A text that is not a time gives an empty string, so callers get no error to handle.
  EXPECT_EQ(wd::_local_weekday("not a time"), "");
}

TEST_F(Facts, BeginningAndConversationNames) {
  // Five senders, Ana to Ena, write one minute apart in the same chat. The group name lists the
  // first three and counts the rest, hence "and 2 more".
  for (int i = 0; i < 5; ++i) {
    const std::string name = std::string(1, static_cast<char>('A' + i)) + "na";
    message(10 + i, "2026-10-01T09:0" + std::to_string(i) + ":00Z", "hi", false, name, "g1");
  }
  node(1, "task", "task:1", {"messages:10"});
  const auto n = kavio::threads::rows::node(db.con, 1, nullptr);
  const auto b = an::_beginning(db.con, &*n, {});
  EXPECT_EQ(b["kind"], "message");
  EXPECT_EQ(b["conversation"], "the group with Ana, Bna and Cna and 2 more");
  EXPECT_EQ(b["text"], "Ana wrote in the group with Ana, Bna and Cna and 2 more");
  EXPECT_EQ(b["ref"], "messages:10");
  // A group has several people in it, so no single person can be named for the conversation.
  EXPECT_FALSE(an::_conversation_person(b));
  // Mail with a subject and no sender name.
  db.con.exec("INSERT INTO messages(id, source, source_record_id, ts, body, subject) VALUES "
              "(30, 'mail', 'm30', '2026-10-02T09:00:00Z', 'body', 'School trip')");
  // This row uses the singular "message:30" where the first used "messages:10"; both spellings
  // must lead to the message.
  node(2, "task", "task:2", {"message:30"});
  const auto n2 = kavio::threads::rows::node(db.con, 2, nullptr);
  const auto mail = an::_beginning(db.con, &*n2, {});
  // With no sender name to put before "wrote", the text falls back to the kind of source and the
  // mail's subject.
  EXPECT_EQ(mail["text"], "A mail: School trip");
  // The origin: the message when the context reader admits it, else the node.
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc(NOW)};
  // The origin takes a clock, unlike the beginning call above, and marks the message as the
  // trigger along with an excerpt of its body.
  const auto origin = an::_thread_origin(db.con, &*n, {}, clock);
  EXPECT_EQ(origin["kind"], "message") << origin.dump();
  EXPECT_EQ(origin["ref"], "messages:10");
  EXPECT_EQ(origin["trigger"], true);
  EXPECT_EQ(origin["excerpt"], "hi");
  node(3, "person", "person:3");
  const auto person = kavio::threads::rows::node(db.con, 3, nullptr);
  // A person node with no evidence has no message to start from, so the origin describes the node
  // itself; a null source gives JSON null.
  EXPECT_EQ(an::_thread_origin(db.con, &*person, {}, clock)["kind"], "person_reference");
  EXPECT_TRUE(an::_thread_origin(db.con, nullptr, {}, clock).is_null());
  // No dated beginning and no developments: the oldest case's time.
  EXPECT_EQ(an::_last_development_at(nullptr, ordered_json::array(), {}), nullptr);
}

TEST_F(Facts, WatchingLine) {
  // The phrase is kept because it reads as a thing to wait for, and its final period is dropped.
  EXPECT_EQ(an::_watch_text({{"watch_for", "the contact's reply with the address."}}),
            "Watching for the contact's reply with the address");
  // "sends the address" would not read well after "Watching for", so the line falls back to the
  // person's name, or to "hear back" when there is none. "theory" guards the test for a leading
  // article: it begins with the letters "the" but not with the word.
  EXPECT_EQ(an::_watch_text({{"watch_for", "sends the address"}}, nullptr, std::string("Ana")), "Waiting to hear from Ana");
  EXPECT_EQ(an::_watch_text({{"watch_for", "theory"}}), "Waiting to hear back");
}

TEST_F(Facts, MalformedRequestsAnswerTwo) {
  // The three requests fail for different reasons: a missing case_id, an unknown op, and a node_id
  // given as text instead of a number. All must end in exit code 2.
  for (const ordered_json& bad : {ordered_json{{"call", "anchor"}}, ordered_json{{"call", "wording"}, {"op", "nope"}, {"text", "x"}},
                                  ordered_json{{"call", "direct_message_refs"}, {"node_id", "1"}}})
    EXPECT_EQ(kavio::threads::testing::run_harness(db, bad, NOW).exit_code, 2) << bad.dump();
}

}  // namespace thread_facts_test

namespace thread_facts_test {

// Deriving from Facts keeps the same database and harness call, so these helpers and the inherited
// ones can be mixed freely in one test.
class Standing : public Facts {
 protected:
  std::int64_t task(std::int64_t id) {
    node(id, "task", "task:" + std::to_string(id));
    return id;
  }
  // The database assigns the id here, unlike in node and message, so tests must keep the returned
  // value to link a case to the action.
  std::int64_t action(const std::string& status, const ordered_json& params, const std::string& type = "calendar.create") {
    db.con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition) VALUES "
                "('2026-10-02T00:00:00Z', '2026-10-02T00:00:00Z', ?, ?, ?, 'notify_confirm')",
                {type, params.dump(), status});
    return db.con.last_insert_rowid();
  }
  // Creating the row only when it is absent lets calls on one node add up. A closed_at followed by
  // a trashed_at leaves both set, which the binned case below needs.
  void preference(std::int64_t node, const std::string& column, const std::string& value) {
    db.con.exec("INSERT INTO thread_preferences(source_node_id, updated_at) VALUES (?, '2026-10-05T00:00:00Z') "
                "ON CONFLICT(source_node_id) DO NOTHING",
                {node});
    // A column name cannot be bound as an SQL parameter, so it is joined into the statement.
    // Callers pass literal column names, while the value itself is bound.
    db.con.exec("UPDATE thread_preferences SET " + column + " = ? WHERE source_node_id = ?", {value, node});
  }
  ordered_json facts(std::int64_t node) { return call({{"call", "facts"}, {"node_id", node}}); }
  // A confirmed commitment of the owner's with its typed due time.
  std::int64_t commitment(std::int64_t id, const std::string& tau) {
    node(id, "obligation", "commitment:" + std::to_string(id), ordered_json::array(), {{"tau", tau}});
    // Confirmation makes the node a live commitment with no case behind it, so the resolution has
    // to come from tau alone.
    db.con.exec("UPDATE graph_nodes SET user_confirmed = 1 WHERE id = ?", {id});
    return id;
  }
};

TEST_F(Standing, ResolutionTable) {
  struct Row {
    const char* name;
    std::function<std::int64_t()> make;
    const char* state;
    const char* text;
  };
  // The rows share one database, so each uses its own node id. The lambdas only describe the
  // setup; nothing is written until the loop calls make.
  const std::vector<Row> rows = {
      {"binned and closed", [&] {
         const auto n = task(1);
         add_case(n);
         preference(n, "closed_at", "2026-10-04T00:00:00Z");
         // Both marks are set on purpose: the bin must win over the closing.
         preference(n, "trashed_at", "2026-10-05T00:00:00Z");
         return n;
       }, "binned", "In the bin"},
      {"closed", [&] {
         const auto n = task(2);
         add_case(n);
         preference(n, "closed_at", "2026-10-04T00:00:00Z");
         return n;
       }, "closed", "Closed by you"},
      {"paused until tomorrow", [&] {
         const auto n = task(3);
         add_case(n);
         preference(n, "paused_until", "2026-10-11T09:00:00Z");
         return n;
       }, "iced", "On ice until 11 Oct"},
      {"a pause that has passed", [&] {
         const auto n = task(13);
         add_case(n);
         // This pause ended the day before the fixed time, so it no longer applies. The pending
         // case decides instead, and "1 Oct" matches the time at which add_case dates its rows.
         preference(n, "paused_until", "2026-10-09T09:00:00Z");
         return n;
       }, "waiting", "Nothing since 1 Oct"},
      {"a pending instruction", [&] {
         const auto n = task(4);
         // consumed_at is left unset, which is what makes the instruction pending. No case is
         // needed for the thread to count as queued.
         db.con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body) VALUES (4, '2026-10-03T00:00:00Z', 'Call her')");
         return n;
       }, "queued", "Your instruction is queued"},
      {"a proposed action", [&] {
         const auto n = task(5);
         add_case(n, ordered_json::array(), std::nullopt, "waiting_action", action("proposed", {{"summary", "Dentist"}}));
         return n;
       }, "deciding", "Waiting for your decision"},
      {"a case waiting for the owner", [&] {
         const auto n = task(6);
         add_case(n, ordered_json::array(), std::nullopt, "waiting_owner");
         return n;
       }, "asking", "Waiting for your answer"},
      {"every live case blocked", [&] {
         const auto n = task(7);
         add_case(n, ordered_json::array(), std::nullopt, "blocked");
         add_case(n, ordered_json::array(), std::nullopt, "blocked");
         return n;
       }, "stuck", "Stuck since 1 Oct"},
      {"a pending case", [&] {
         const auto n = task(8);
         add_case(n);
         return n;
       }, "waiting", "Nothing since 1 Oct"},
      {"a claim", [&] {
         node(9, "claim", "claim:9", ordered_json::array(), {{"value", "You like tea"}});
         return std::int64_t{9};
       }, "remembered", "Remembered; nothing further to do"},
      {"only a cancelled case", [&] {
         const auto n = task(10);
         // A cancelled case is not live, so it must not produce the "Nothing since" line that a
         // pending one does.
         add_case(n, ordered_json::array(), std::nullopt, "cancelled");
         return n;
       }, "quiet", "Nothing further to do"},
      // A deadline is stored as the midnight that ends its day: the day
      // shown is the one the commitment's own label names.
      {"a commitment due on the 19th", [&] { return commitment(11, "2026-10-20T00:00:00Z"); }, "tracking",
       "Due 19 Oct"},
      {"a commitment due at a time of day", [&] { return commitment(12, "2026-10-21T15:00:00Z"); }, "tracking",
       "Due 21 Oct"},
      {"a commitment whose day has passed", [&] { return commitment(14, "2026-10-09T00:00:00Z"); }, "overdue",
       "Overdue since 8 Oct"},
  };
  // Due texts can be traced through tau: midnight on 20 Oct shows as 19 Oct, 15:00 on 21 Oct stays
  // 21 Oct, and midnight on 9 Oct gives "Overdue since 8 Oct" because the fixed time is 10 Oct.
  for (const auto& r : rows) {
    const auto n = r.make();
    const auto f = facts(n);
    EXPECT_EQ(f["resolution"]["state"], r.state) << r.name << " " << f.dump();
    EXPECT_EQ(f["resolution"]["text"], r.text) << r.name;
  }
}

TEST_F(Standing, ProposedCalendarActionAndOpenQuestionIsReady) {
  const auto n = task(1);
  const auto a = action("proposed", {{"summary", "Dentist"}, {"start", "2026-10-12T09:00:00Z"}});
  // One case carries both a proposed action and a wait for the owner, so two asks compete. The
  // action must win the group, the lead and the ask, while the question still appears in the
  // behaviour list.
  const auto c = add_case(n, ordered_json::array(), std::nullopt, "waiting_owner", a);
  // The question is tied to the case through gate_kind and gate_id, not through the thread's node
  // id.
  db.con.exec("INSERT INTO inbox_questions(created_at, question, question_key, gate_kind, gate_id, choices) VALUES "
              "('2026-10-03T00:00:00Z', 'Which dentist?', 'k1', 'responsibility', ?, '[\"A\", \"B\"]')",
              {c});
  const auto f = facts(n);
  EXPECT_EQ(f["group"], "ready") << f.dump();
  // Searching from position 0 makes this a prefix check, which leaves the date wording after the
  // title to the act line table.
  EXPECT_EQ(f["lead"].get<std::string>().rfind("Ready to add to your calendar: Dentist", 0), 0u) << f["lead"];
  EXPECT_EQ(f["ask"]["kind"], "action");
  EXPECT_EQ(f["ask"]["action_id"], a);
  EXPECT_EQ(f["behaviour"], ordered_json::array({"action", "question", "work"}));
  EXPECT_EQ(f["admission"], ordered_json::array({"pending_action"}));
  // The act itself is told in the developments, and closing the thread keeps the lead but drops the ask.
  preference(n, "closed_at", "2026-10-04T00:00:00Z");
  const auto closed = facts(n);
  EXPECT_EQ(closed["group"], "closed");
  EXPECT_EQ(closed["lead"], f["lead"]);
  EXPECT_TRUE(closed["ask"].is_null());
}

TEST_F(Standing, BehaviourAdmissionAndModules) {
  namespace rs = kavio::threads::resolution;
  node(1, "obligation", "obligation:1", ordered_json::array(), {{"state", "promised"}, {"debtor", "owner"}});
  db.con.exec("UPDATE graph_nodes SET user_confirmed = 1 WHERE id = 1");
  const auto n = kavio::threads::rows::node(db.con, 1, nullptr);
  EXPECT_TRUE(rs::_confirmed_live_commitment(*n));
  EXPECT_TRUE(rs::_source_grounded(db.con, &*n));
  rs::AdmissionContext ctx;
  EXPECT_EQ(rs::_open_admission(db.con, 1, &*n, {}, nullptr, nullptr, ctx, {}), std::vector<std::string>{"confirmed_commitment"});
  // Past due: only the owner or a pending act keeps it open.
  rs::AdmissionInputs past;
  // A prepared draft is not enough to keep a commitment open once its due time has passed. With a
  // live action added below, the result is pending_action alone; confirmed_commitment does not
  // come back.
  past.passed_due = true;
  past.current_drafts = 1;
  EXPECT_TRUE(rs::_open_admission(db.con, 1, &*n, {}, nullptr, nullptr, ctx, past).empty());
  ctx.live_actions.insert(1);
  EXPECT_EQ(rs::_open_admission(db.con, 1, &*n, {}, nullptr, nullptr, ctx, past), std::vector<std::string>{"pending_action"});
  // After a stall, reasons that come from the owner remain and prepared work and care drop out,
  // with the order of the rest kept.
  EXPECT_EQ(rs::after_stall({"prepared_work", "owner_input", "current_care", "owner_instruction"}),
            (std::vector<std::string>{"owner_input", "owner_instruction"}));
  rs::BehaviourInputs bin;
  bin.stalled = true;
  EXPECT_EQ(rs::_behaviour(&*n, {}, bin), (std::vector<std::string>{"commitment", "ended"}));
  // Modules: the owner's empty placement stays empty even when the care names one.
  const ordered_json care = {{"primary_module", "health"}, {"related_modules", {"work", "nope", "health"}}};
  // The primary module comes first. The unknown "nope" is dropped, and the second "health" is not
  // repeated.
  EXPECT_EQ(rs::_modules(db.con, 1, nullptr, care), (std::vector<std::string>{"health", "work"}));
  db.con.exec("INSERT INTO thread_preferences(source_node_id, modules, updated_at) VALUES (1, '[]', 'x')");
  EXPECT_TRUE(rs::_modules(db.con, 1, nullptr, care).empty());
  // Stall endings.
  const ordered_json closed = {{"outcome", "closed"}, {"at", "2026-10-05T00:00:00Z"}};
  // The closing counts only while nothing newer has happened. Closed on 5 Oct, the thread is
  // stalled against 4 Oct or no time at all, but not against 6 Oct. The outcome "asked" does not
  // end it even with no later time.
  EXPECT_TRUE(rs::_stalled(closed, "2026-10-04T00:00:00Z"));
  EXPECT_TRUE(rs::_stalled(closed, nullptr));
  EXPECT_FALSE(rs::_stalled(closed, "2026-10-06T00:00:00Z"));
  EXPECT_FALSE(rs::_stalled({{"outcome", "asked"}, {"at", "2026-10-05T00:00:00Z"}}, nullptr));
}

TEST_F(Standing, ActLineTable) {
  namespace sd = kavio::threads::standing;
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc(NOW)};
  struct Row {
    const char* type;
    ordered_json params;
    const char* status;
    std::vector<std::string> reasons;
    std::optional<std::string> want;
  };
  // An empty want means the act gets no line. A rejected calendar entry is told only when the
  // reason is a duplicate. With the clock on 10 Oct, the date-only start 2026-10-11 reads
  // "tomorrow" with no time of day. Params that are not an object must still give a general line,
  // without throwing.
  const std::vector<Row> rows = {
      {"calendar.create", {{"summary", "Dentist"}, {"start", "2026-10-12T09:00:00Z"}}, "proposed", {},
       "Ready to add to your calendar: Dentist on 12 Oct at 09:00"},
      {"calendar.create", {{"summary", "Dentist"}}, "rejected", {"calendar_create_duplicate"}, "Already in your calendar: Dentist"},
      {"calendar.create", {{"summary", "Dentist"}}, "rejected", {"other"}, std::nullopt},
      {"calendar.create", {{"start", "2026-10-11"}}, "executed", {}, "Added to your calendar: an entry tomorrow"},
      {"calendar.cancel", {{"summary", "Your lesson"}}, "executed", {}, "Cancelled in your calendar: your lesson"},
      {"memory.note", {{"body", "You like tea"}}, "proposed", {}, "Ready to remember: You like tea"},
      {"memory.note", ordered_json::object(), "executed", {}, std::nullopt},
      {"promise.archive", ordered_json::object(), "executed", {}, "Set the commitment aside"},
      {"email.send", {{"to", "Ana"}}, "executed", {}, "Sent your reply to Ana"},
      {"email.send", "not an object", "proposed", {}, "Prepared a reply"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(sd::_act_line(db.con, clock, r.type, r.params, r.status, "UTC", r.reasons), r.want) << r.type << " " << r.status;
}

TEST_F(Standing, TimelineFoldsReadsAndKeepsTheLastSixDevelopments) {
  for (int i = 0; i < 4; ++i) {
    // The first three reads fold into one; the fourth comes 61 minutes after the first and starts
    // a new entry. It is only 2 minutes after the third, so the fold is not measured from the
    // previous read.
    static const char* const AT[] = {"2026-10-01T10:00:00Z", "2026-10-01T10:40:00Z", "2026-10-01T10:59:00Z", "2026-10-01T11:01:00Z"};
    message(i + 1, AT[i], "hello");
    db.con.exec("UPDATE messages SET ingested_at = ? WHERE id = ?", {std::string(AT[i]), i + 1});
  }
  node(1, "task", "task:1", {"messages:1", "messages:2", "messages:3", "messages:4"});
  add_case(1);
  const auto t = call({{"call", "timeline"}, {"node_id", 1}, {"full", true}});
  std::vector<ordered_json> reads;
  for (const auto& p : t["processes"])
    if (p["step"] == "read") reads.push_back(p);
  ASSERT_EQ(reads.size(), 2u) << t["processes"].dump();
  // A fold of several reads uses general wording with a count and keeps the time of the first. A
  // read that stands alone names its message.
  EXPECT_EQ(reads[0]["text"], "Read the source, 3 times");
  EXPECT_EQ(reads[0]["count"], 3);
  EXPECT_EQ(reads[0]["at"], "2026-10-01T10:00:00Z");
  EXPECT_EQ(reads[1]["count"], 1);
  EXPECT_EQ(reads[1]["at"], "2026-10-01T11:01:00Z");
  EXPECT_EQ(reads[1]["text"], "Read the message from Ana");

  node(2, "task", "task:2");
  for (int i = 1; i <= 12; ++i)
    db.con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body, consumed_at) VALUES (2, ?, ?, 'x')",
                {"2026-10-02T" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00:00Z", "Step " + std::to_string(i)});
  // Eight nodes are expected in the compact line: the beginning, six developments and the
  // resolution.
  const auto line = call({{"call", "timeline"}, {"node_id", 2}, {"full", false}})["timeline"];
  ASSERT_EQ(line.size(), 8u) << line.dump();
  EXPECT_EQ(line[0]["id"], "beginning");
  // Twelve instructions were stored, so the expected texts run from Step 7 to Step 12: the latest
  // six, still oldest first.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(line[1 + i]["text"], "You asked: Step " + std::to_string(7 + i));
  EXPECT_EQ(line[7]["id"], "resolution");
}

// A chat thread whose facts were recorded over its messages, as the threads
// road leaves it: the compact line memoises the beginning while the
// beginning's own reads memoise the conversation; both lines come out whole.
TEST_F(Standing, TimelineOfAChatThreadWithRecordedFacts) {
  message(1, "2026-10-01T10:00:00Z", "Can you bring the keys?");
  message(2, "2026-10-01T10:05:00Z", "Sure, tomorrow", true);
  // Chat c2 gives the second thread a conversation of its own, apart from the two messages in c1.
  message(3, "2026-10-02T09:00:00Z", "Thanks!", false, "Ana", "c2");
  node(1, "obligation", "obligation:1", {"messages:1", "messages:2"});
  node(2, "task", "task:2", {"messages:3"});
  add_case(1, {"messages:1"});
  add_case(2, {"messages:3"});
  db.con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body, consumed_at) "
              "VALUES (1, '2026-10-02T08:00:00Z', 'Remind me on Friday', 'x')");
  db.con.commit();
  for (const std::int64_t id : {1, 2}) {
    for (const bool full : {true, false}) {
      const auto t = call({{"call", "timeline"}, {"node_id", id}, {"full", full}});
      ASSERT_TRUE(t.contains("timeline")) << id << " " << full << ": " << t.dump();
      // This has to be asserted, not just expected, because the checks after it index the first
      // element and call back().
      ASSERT_FALSE(t["timeline"].empty()) << id << " " << full;
      EXPECT_EQ(t["timeline"][0]["id"], "beginning") << id << " " << full;
      EXPECT_NE(t["timeline"][0].value("text", std::string()), "") << id << " " << full << ": " << t.dump();
      EXPECT_EQ(t["timeline"].back()["id"], "resolution") << id << " " << full;
    }
  }
}

// The beginning is memoised per request even when working it out memoises
// other answers first: a second ask reads nothing.
TEST_F(Standing, BeginningIsMemoisedAcrossTheConversationItReads) {
  message(1, "2026-10-01T10:00:00Z", "Can you bring the keys?");
  node(1, "obligation", "obligation:1", {"messages:1"});
  add_case(1, {"messages:1"});
  db.con.commit();
  // The memo lives in this object, so the same one must be passed to the node read and to both
  // calls for the second call to find the first one's answer.
  kavio::threads::index_reads::IndexReads reads(db.con);
  const auto source = kavio::threads::rows::node(db.con, 1, &reads);
  ASSERT_TRUE(source);
  const auto cases = db.con.query("SELECT * FROM responsibilities ORDER BY id");
  const kavio::util::FixedClock clock(*kavio::util::parse_iso_utc(NOW));
  const auto first = an::_beginning(db.con, &*source, cases, &clock, "UTC", false, &reads);
  EXPECT_EQ(first["kind"], "message");
  EXPECT_EQ(reads.view_memo.beginning.size(), 1u);
  EXPECT_EQ(reads.view_memo.conversation.size(), 1u);
  int statements = 0;
  // The trace is installed after the first call, so only statements run by the second are counted.
  db.con.set_trace([&](std::string_view) { ++statements; });
  EXPECT_EQ(an::_beginning(db.con, &*source, cases, &clock, "UTC", false, &reads), first);
  // The callback holds a reference to the local counter, while the connection belongs to the
  // fixture and outlives the test body. Clearing it stops later statements from touching a dead
  // variable.
  db.con.set_trace({});
  EXPECT_EQ(statements, 0);
}

TEST_F(Standing, TimelineMinorMarksNeverTakeMainPlaces) {
  namespace tl = kavio::threads::timeline;
  ordered_json devs = ordered_json::array();
  // Link entries are minor marks. Thirty of them exceed the allowance, so the line must drop some.
  for (int i = 0; i < 30; ++i)
    devs.push_back({{"id", "link:" + std::to_string(i)}, {"at", "2026-10-01T" + std::string(i < 10 ? "0" : "") + std::to_string(i % 24) + ":00:00Z"},
                    {"kind", "link"}, {"text", "Linked"}});
  for (int i = 0; i < 3; ++i)
    devs.push_back({{"id", "draft:" + std::to_string(i)}, {"at", "2026-10-03T00:00:00Z"}, {"kind", "draft"}, {"text", "Prepared a draft"}});
  const auto line = tl::_timeline(nullptr, devs, {{"state", "quiet"}, {"text", "Nothing further to do"}, {"at", "x"}});
  std::size_t minor = 0, drafts = 0;
  for (const auto& n : line) {
    if (n.value("minor", false)) ++minor;
    if (n["kind"] == "draft") ++drafts;
  }
  // Minor marks are capped by their own limit, so the flood of links fills that limit exactly and
  // all three drafts stay in the line.
  EXPECT_EQ(minor, tl::MAX_MINOR_NODES);
  EXPECT_EQ(drafts, 3u);
  EXPECT_EQ(line.back()["id"], "resolution");
  // A read and a judged step at the same instant: read first.
  const auto folded = tl::_collapse_processes({{"judged", "2026-10-01T10:00:00Z", "Judged it: x"},
                                               {"read", "2026-10-01T10:00:00Z", "Read your message"},
                                               {"read", "not a time", "Read the source"}});
  // The judged step was passed in first, so finding the read at index 0 shows that ties are
  // ordered by step and not by input position.
  ASSERT_EQ(folded.size(), 3u);
  EXPECT_EQ(folded[0]["step"], "read");
  EXPECT_EQ(folded[0]["id"], "process:read:0");
  EXPECT_EQ(folded[1]["step"], "judged");
  // A time that does not parse folds alone, and sorts as its text.
  EXPECT_EQ(folded[2]["step"], "read");
  EXPECT_EQ(folded[2]["at"], "not a time");
}

TEST_F(Standing, RevisionMovesWithWorkAndNotWithSeen) {
  node(1, "task", "task:1");
  node(2, "thread", "thread:c1");
  const auto born = add_case(1);
  // This case was raised on node 2 but is attached to node 1, so a change to it must move node 1's
  // revision.
  const auto rehomed = add_case(2, ordered_json::array(), 1);
  auto revisions = [&](const char* form) {
    return call({{"call", "revision"}, {"node_ids", {1, 2, 9999}}, {"form", form}})["revisions"];
  };
  // Every revision is worked out in both the bulk and the single form and the two must agree, so
  // each step below also checks that the two paths have not drifted apart.
  auto rev = [&] {
    const auto many = revisions("many");
    EXPECT_EQ(many, revisions("single"));
    return many["1"].get<std::string>();
  };
  // A node id with no rows behind it still gets an answer, and always the same one, instead of
  // being left out.
  EXPECT_EQ(revisions("many")["9999"], "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945");
  std::string last = rev();
  // last moves forward after each check, so every step is compared with the state just before it
  // and not with the start.
  auto moved = [&](const char* what) {
    const std::string now = rev();
    EXPECT_NE(now, last) << what;
    last = now;
  };
  db.con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body) VALUES (1, '2026-10-03T00:00:00Z', 'Call')");
  moved("adding an instruction");
  db.con.exec("UPDATE thread_instructions SET consumed_at = '2026-10-04T00:00:00Z' WHERE source_node_id = 1");
  moved("consuming it");
  db.con.exec("INSERT INTO inbox_questions(created_at, question, question_key, gate_kind, gate_id) VALUES "
              "('2026-10-03T00:00:00Z', 'Which?', 'k1', 'responsibility', ?)",
              {born});
  moved("asking a question");
  db.con.exec("UPDATE inbox_questions SET stage = 'answered', answered_at = 'x', answer = 'A'");
  moved("answering it");
  db.con.exec("UPDATE responsibilities SET state = 'working', updated_at = '2026-10-05T00:00:00Z' WHERE id = ?", {rehomed});
  moved("changing a re-homed case");
  // The thread had no preferences row before this insert. Neither the new row itself nor its seen
  // fields and updated_at may move the revision, or marking a thread as seen would make it look
  // changed again.
  db.con.exec("INSERT INTO thread_preferences(source_node_id, seen_revision, seen_at, updated_at) VALUES (1, ?, 'x', 'x')",
              {last});
  EXPECT_EQ(rev(), last) << "seen";
  db.con.exec("UPDATE thread_preferences SET seen_revision = 'other', seen_at = 'y' WHERE source_node_id = 1");
  EXPECT_EQ(rev(), last) << "seen again";
  // paused_until is a choice of the owner's, so unlike the seen fields in the same row it has to
  // move the revision.
  db.con.exec("UPDATE thread_preferences SET paused_until = '2026-11-01T00:00:00Z' WHERE source_node_id = 1");
  moved("changing a preference");
  // The text form: sorted keys, readable separators, non-ASCII escaped.
  EXPECT_EQ(kavio::threads::revision::revision_text(ordered_json::array({{{"b", 1}, {"a", "caf\u00e9 \xF0\x9F\x98\x80"}}, nullptr})),
            "[{\"a\": \"caf\\u00e9 \\ud83d\\ude00\", \"b\": 1}, null]");
}

}  // namespace thread_facts_test

namespace thread_facts_test {

TEST_F(Standing, TitleChainAndPendingActionPresentation) {
  namespace wd = kavio::threads::wording;
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc(NOW)};
  node(1, "event", "event:1", ordered_json::array(), ordered_json::object(), "Attend the parents' evening");
  // valid_from supplies the ", Thu 22 Oct" suffix of the title and the date in "Recorded
  // 2026-10-22"; the node's created_at is 1 October.
  db.con.exec("UPDATE graph_nodes SET valid_from = '2026-10-22T17:00:00Z' WHERE id = 1");
  const auto n = kavio::threads::rows::node(db.con, 1, nullptr);
  const ordered_json care = {{"current", true}, {"title", "Attend the parents' evening"}, {"summary", "It is on Thursday."}};
  wd::PresentationInputs in;
  in.clock = &clock;
  // An imperative care title is refused; the calendar entry's own label stands.
  const auto p = wd::_presentation(db.con, &*n, {}, care, in);
  EXPECT_EQ(p.title, "Attend the parents' evening, Thu 22 Oct");
  EXPECT_FALSE(p.from_fallback);
  // A pending instruction titles the thread even over a current care title.
  const auto rows = db.con.query("SELECT 1 AS id, 'Ask  about\nparking' AS body, NULL AS consumed_at");
  // The inputs hold plain pointers to the clock and these rows, so both must stay alive until the
  // presentation call returns.
  in.instructions = &rows;
  const auto q = wd::_presentation(db.con, &*n, {}, care, in);
  // The stored body has a double space and a line break; each run of whitespace becomes one space
  // in the title.
  EXPECT_EQ(q.title, "Ask about parking");
  EXPECT_TRUE(q.from_fallback);
  EXPECT_EQ(wd::_source_context(*n), "Recorded 2026-10-22");
  // The pending approval is presented through the action presentation.
  const auto a = action("proposed", {{"summary", "Dentist"}});
  const auto c = add_case(1, ordered_json::array(), std::nullopt, "waiting_action", a);
  const auto pending = call({{"call", "pending_action"}, {"case_id", c}})["pending_action"];
  EXPECT_EQ(pending["action_title"], "Proposed a calendar entry: “Dentist”") << pending.dump();
}

TEST_F(Standing, QuestionAskNeedsTwoCleanChoicesAndStaleness) {
  namespace sd = kavio::threads::standing;
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc(NOW)};
  const auto n = task(1);
  const auto c = add_case(n, ordered_json::array(), std::nullopt, "waiting_owner");
  const auto node = kavio::threads::rows::node(db.con, n, nullptr);
  const auto cases = db.con.query("SELECT * FROM responsibilities WHERE id = ?", {c});
  // Earlier questions are deleted first, so each call sees exactly one and the plain SELECT below
  // needs no filter. The map key must match the row's gate, here the case id under
  // "responsibility".
  auto question = [&](const std::string& choices) {
    db.con.exec("DELETE FROM inbox_questions");
    db.con.exec("INSERT INTO inbox_questions(created_at, question, question_key, gate_kind, gate_id, choices) VALUES "
                "('2026-10-03T00:00:00Z', 'Which form?', 'k', 'responsibility', ?, ?)",
                {c, choices});
    sd::QuestionsByGate qs;
    qs[{"responsibility", c}] = db.con.query("SELECT * FROM inbox_questions");
    return sd::_standing(db.con, clock, &*node, cases, {}, nullptr, qs, false);
  };
  const auto two = question("[\"Blue\", \"Green\"]");
  EXPECT_EQ(two.group, "question");
  EXPECT_EQ(two.lead, "Which form?");
  EXPECT_EQ(two.ask["kind"], "question");
  EXPECT_EQ(two.ask["choices"], ordered_json::array({"Blue", "Green"}));
  // One choice, or a second that is blank, leaves nothing to choose between, so no ask is offered.
  EXPECT_TRUE(question("[\"Blue\"]").ask.is_null());
  EXPECT_TRUE(question("[\"Blue\", \"\"]").ask.is_null());
  // With no cases, questions or actions at all, the lead falls back to the fixed nothing-done
  // text.
  EXPECT_EQ(sd::_standing(db.con, clock, &*node, {}, {}, nullptr, {}, false).lead, sd::NOTHING_DONE);
  // Stale: a watch renewed yesterday does not count; the beginning and the last real act are 20 days old.
  sd::RowFacts f;
  // Against the clock's 10 Oct, both the beginning and the action on 20 Sep are past the 14-day
  // limit; the watch on 9 Oct is not, and would hide the staleness if it counted.
  f.beginning = {{"at", "2026-09-20T00:00:00Z"}};
  f.developments = ordered_json::array({{{"kind", "action"}, {"at", "2026-09-20T10:00:00Z"}},
                                        {{"kind", "watch"}, {"at", "2026-10-09T10:00:00Z"}}});
  EXPECT_TRUE(sd::_stale(f, clock, 14));
  // An instruction from the same moment as the ignored watch does count, so the thread is no
  // longer stale.
  f.developments.push_back({{"kind", "instruction"}, {"at", "2026-10-09T10:00:00Z"}});
  EXPECT_FALSE(sd::_stale(f, clock, 14));
  // With no dates to measure from, a thread is not called stale.
  EXPECT_FALSE(sd::_stale({}, clock, 14));
}

}  // namespace thread_facts_test
