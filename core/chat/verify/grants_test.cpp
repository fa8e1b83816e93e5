/*
 * Checks the permission rules for citations against a real schema: tests store messages, memories,
 * events, promises and graph nodes through the ChatDb fixture, change grants and module switches,
 * and ask whether a list citing those rows is allowed. The verdict is computed from the current
 * rows at the time of the call, so a test can flip a grant and ask again about the same citation.
 * Many denials sit beside a permitted variant that differs in one respect, which pins the reason
 * for the refusal. Some tests also trace SQL on the shared connection to bound how often rows are
 * read.
 */
#include "chat/verify/grants.hpp"

#include <gtest/gtest.h>

#include <map>

#include "chat/verify/testing/chat_testing.hpp"
#include "graph/knowledge.hpp"
#include "graph/utility_facts.hpp"
#include "memory/memory.hpp"

namespace kavio::chat::grants {
namespace {

using nlohmann::ordered_json;
using testing::ChatDb;

// Checks run against the fixture's own clock and connection, so validity periods are judged at the
// fixture's time and not at the time of the run.
struct Grants : ChatDb {
  bool allowed(const std::vector<std::string>& refs, std::optional<std::string> module = std::nullopt) {
    return refs_allowed(ordinary_view(con), refs, module, &clock);
  }
  // The same check as allowed() through the proactive reader, so a difference between the two
  // verdicts comes from the proactive flag alone.
  bool background(const std::vector<std::string>& refs) { return refs_allowed(proactive_view(con), refs, std::nullopt, &clock); }
  // With the defaults this stores an unconfirmed fact that cites nothing, which no check permits;
  // a test that expects a permitted row has to pass evidence, a confirmation or a source_ref.
  std::int64_t memory(const std::string& key, std::vector<std::string> evidence = {}, bool confirmed = false,
                      std::optional<std::string> until = std::nullopt, const std::string& kind = "fact",
                      const std::string& source_ref = "") {
    memory::RememberArgs a;
    a.key = key;
    a.value = "value of " + key;
    a.kind = kind;
    a.user_confirmed = confirmed;
    a.evidence = std::move(evidence);
    a.valid_until = std::move(until);
    a.source_ref = source_ref;
    return memory::remember(con, clock, a);
  }
  // A row's id is known only after it is stored, so a memory that cites itself, or two that cite
  // each other, can be built only by rewriting the evidence afterwards.
  void set_memory_evidence(std::int64_t id, const std::vector<std::string>& evidence) {
    graph::update(con, "memory_items", graph::RecordKey{id}, ordered_json{{"evidence", evidence}});
    con.commit();
  }
  // The provenance is bound as raw text and not built from a list, so that tests can store broken
  // JSON or JSON of the wrong shape.
  std::int64_t promise(const std::string& provenance, bool confirmed = false, const std::string& source = "whatsapp") {
    con.exec("INSERT INTO promises(made_on, source, provenance, user_confirmed) VALUES ('2025-02-01', ?, ?, ?)",
             {source, provenance, confirmed});
    con.commit();
    return con.last_insert_rowid();
  }
};

// Builds one citation, for example ref("message", 7) gives "message:7". The kind is free text
// because singular and plural spellings are both tried.
std::string ref(const char* kind, std::int64_t id) { return std::string(kind) + ":" + std::to_string(id); }

TEST(Grants, AListOfMessagesIsReadInOneStatement) {
  Grants g;
  std::vector<std::string> shared, mixed;
  for (int i = 0; i < 12; ++i) shared.push_back(ref("message", g.message("whatsapp", "note " + std::to_string(i))));
  // Copied before the mail message is added, so the two lists differ by that one citation: 12
  // entries against 13.
  mixed = shared;
  mixed.push_back(ref("message", g.message("mail", "invoice")));
  // The flags are collect, derive and proactive in that order. With derive off the source is
  // refused although it may still be collected.
  g.grant("mail", true, false, true);
  int reads = 0;
  // The comparison yields 0 or 1, so reads grows by one for a statement that selects from messages
  // and stays put for others, such as the grant lookups.
  g.con.set_trace([&](std::string_view sql) { reads += sql.find("FROM messages") != std::string_view::npos; });
  const struct {
    std::vector<std::string> refs;
    bool allowed;
  } cases[] = {
      {shared, true},
      {mixed, false},                                      // one refused source refuses the list
      {{shared[0], shared[1], "message:99999"}, false},    // a missing row
      {{shared[2], shared[2], "owner:said so"}, true},
  };
  for (const auto& c : cases) {
    // Reset for each case, because the bound of one statement holds per call and not for the whole
    // table of cases.
    reads = 0;
    EXPECT_EQ(g.allowed(c.refs), c.allowed) << c.refs.size();
    // An upper bound and not an equality: a list that is refused before any message is read also
    // meets it.
    EXPECT_LE(reads, 1) << c.refs.size();
  }
  // The callback holds a reference to reads, which is destroyed before g; it is removed here so
  // that no later statement on the connection can reach a dead variable.
  g.con.set_trace({});
}

TEST(Grants, ListShapeAndOwnerCitations) {
  Grants g;
  EXPECT_FALSE(g.allowed({}));
  // Uses the JSON overload, where one element that is not a string refuses the whole list although
  // the other element is permitted on its own.
  EXPECT_FALSE(refs_allowed(ordinary_view(g.con), ordered_json::array({"owner:said so", 3}), std::nullopt, &g.clock));
  EXPECT_FALSE(refs_allowed(ordinary_view(g.con), ordered_json("owner:said so"), std::nullopt, &g.clock));
  EXPECT_TRUE(refs_allowed(ordinary_view(g.con), ordered_json::array({"owner:said so"}), std::nullopt, &g.clock));
  EXPECT_TRUE(g.allowed({"owner:typed in chat"}));
  // The prefix "owner:" is not enough by itself: the chat-local form is refused, while free text
  // after the prefix passes.
  EXPECT_FALSE(g.allowed({"owner:chat-local:17"}));
  EXPECT_FALSE(g.allowed({"owner:"}));
  EXPECT_FALSE(g.allowed({""}));
  EXPECT_FALSE(g.allowed({"owner:" + std::string(495, 'x')}));   // 501 characters
  // The prefix takes 6 characters, so 6 + 494 = 500 is exactly MAX_REF_CHARS and passes; one more
  // character is refused.
  EXPECT_TRUE(g.allowed({"owner:" + std::string(494, 'x')}));
  // Each kind is paired with "owner:x", which would be allowed alone, so the denial must come from
  // the first citation and not from a lack of grounding.
  for (const char* other : {"responsibility:1", "prepared_draft:1", "interaction:1", "capabilities:snapshot",
                            "chat_tool:ab", "situation:1", "goal:1", "state:1", "recommendation:1", "nonsense"})
    EXPECT_FALSE(g.allowed({other, "owner:x"})) << other;
}

TEST(Grants, MessagesFollowTheGrantAndTheModules) {
  Grants g;
  const auto wa = g.message("whatsapp", "dinner at eight");
  const auto mail = g.message("mail", "invoice");
  EXPECT_TRUE(g.allowed({ref("message", wa)}));
  // "messages" and "message" name the same kind, so the plural spelling passes too.
  EXPECT_TRUE(g.allowed({ref("messages", wa), ref("message", mail)}));
  // Covers zero, negative, non-numeric and fractional ids, and last a well-formed id that has no
  // row.
  for (const char* bad : {"message:0", "message:-1", "message:x", "message:1.5", "message:99999"})
    EXPECT_FALSE(g.allowed({bad})) << bad;
  g.grant("mail", true, false, true);
  EXPECT_FALSE(g.allowed({ref("message", wa), ref("message", mail)}));
  EXPECT_TRUE(g.allowed({ref("message", wa)}));
  // With every enabled module switching whatsapp off, the grant row alone does not allow it.
  g.grant("whatsapp", true, true, true);
  g.switch_everywhere("whatsapp", false);
  EXPECT_FALSE(g.allowed({ref("message", wa)}));
  // One enabled module that reads the source is enough when no module is named. When one is named,
  // that module itself has to read it, so "family" passes and "work" does not.
  g.switch_module("family", "whatsapp", true);
  EXPECT_TRUE(g.allowed({ref("message", wa)}));
  EXPECT_TRUE(g.allowed({ref("message", wa)}, "family"));
  EXPECT_FALSE(g.allowed({ref("message", wa)}, "work"));
}

TEST(Grants, BackgroundViewNeedsTheProactiveFlag) {
  Grants g;
  const auto wa = g.message("whatsapp", "dinner at eight");
  EXPECT_TRUE(g.background({ref("message", wa)}));   // no row: the registry's default
  // Collect and derive stay on, so the ordinary check still passes; the proactive reader reports
  // both as off once the row's third flag is off.
  g.grant("whatsapp", true, true, false);
  EXPECT_TRUE(g.allowed({ref("message", wa)}));
  EXPECT_FALSE(g.background({ref("message", wa)}));
  g.grant("whatsapp", true, true, true);
  EXPECT_TRUE(g.background({ref("message", wa)}));
  // proactive() compares the address of the reader, so it holds only for a view that carries the
  // proactive_grants() object itself.
  EXPECT_TRUE(proactive_view(g.con).proactive());
  EXPECT_FALSE(ordinary_view(g.con).proactive());
}

TEST(Grants, MemoryCurrencyCyclesAndGrounding) {
  Grants g;
  const auto wa = g.message("whatsapp", "dinner at eight");
  const auto self = g.memory("self");
  // A citation back to the row itself adds no grounding, but it is no refusal either: once a
  // permitted message stands next to it, the same row is allowed.
  g.set_memory_evidence(self, {ref("memory", self)});
  EXPECT_FALSE(g.allowed({ref("memory", self)}));
  g.set_memory_evidence(self, {ref("memory", self), ref("message", wa)});
  EXPECT_TRUE(g.allowed({ref("memory", self)}));

  const auto a = g.memory("a");
  const auto b = g.memory("b", {ref("memory", a)});
  g.set_memory_evidence(a, {ref("memory", b)});
  EXPECT_FALSE(g.allowed({ref("memory", a)}));   // a pure cycle grounds nothing

  EXPECT_TRUE(g.allowed({ref("memory", g.memory("confirmed", {}, true))}));
  EXPECT_FALSE(g.allowed({ref("memory", g.memory("unconfirmed"))}));
  // The fixture's clock lies between the two valid_until values used here, so the first memory has
  // lapsed and the second is still current; both are confirmed, which leaves the validity as the
  // deciding point.
  EXPECT_FALSE(g.allowed({ref("memory", g.memory("lapsed", {}, true, "2025-02-01T00:00:00Z"))}));
  EXPECT_TRUE(g.allowed({ref("memory", g.memory("later", {}, true, "2025-04-01T00:00:00Z"))}));
  // Confirmation grounds an ordinary fact, but it does not help a memory of this kind, nor one
  // whose source_ref is a chat-local owner citation.
  EXPECT_FALSE(g.allowed({ref("memory", g.memory("playbook", {}, true, std::nullopt, "playbook_owner"))}));
  EXPECT_FALSE(
      g.allowed({ref("memory_items", g.memory("local", {}, true, std::nullopt, "fact", "owner:chat-local:3"))}));
}

// A ranking's batch judges each row on the row the ranking read and reads
// support once; its verdicts must be the row-by-row check's, which reads the
// row again, for every shape a memory's citation can take.
TEST(Grants, ARankingsBatchJudgesEachRowAsTheRowByRowCheckDoesWithoutReadingItAgain) {
  Grants g;
  const auto wa = g.message("whatsapp", "dinner at eight");
  const auto mail = g.message("mail", "invoice");
  g.grant("mail", true, false, true);
  const auto stale = g.message("whatsapp", "edited later");
  // Records an executed, tainted memory.note action whose result names the memory, either as bare
  // text (memory:5) or as a JSON string with its quotes ("memory:5"). Both spellings have to be
  // matched to the row.
  const auto note = [&](std::int64_t id, bool quoted) {
    const std::string result = quoted ? "\"memory:" + std::to_string(id) + "\"" : "memory:" + std::to_string(id);
    g.con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition, tainted,"
               " source_refs, proposed_by, result) VALUES ('2025-03-01T08:30:00Z', '2025-03-01T08:30:00Z',"
               " 'memory.note', '{}', 'executed', 'auto', 1, '[]', 'kavio', ?)",
               {result});
  };
  // Ties a memory to a message at a given source revision. Neither this helper nor note() commits;
  // the commit after the last row covers them.
  const auto support = [&](std::int64_t id, std::int64_t message, std::int64_t revision) {
    g.con.exec("INSERT INTO memory_support(memory_id, message_id, source_revision) VALUES (?, ?, ?)",
               {id, message, revision});
  };
  // Maps the id of a stored memory to the verdict expected from both checks, so the batch and the
  // row-by-row check are held to one table.
  std::map<std::int64_t, bool> expected;
  expected[g.memory("confirmed", {}, true)] = true;
  expected[g.memory("unconfirmed")] = false;
  expected[g.memory("cites whatsapp", {ref("message", wa)})] = true;
  expected[g.memory("cites refused mail", {ref("message", wa), ref("message", mail)})] = false;
  // The row is unconfirmed and has no evidence, so the message named in source_ref is what grounds
  // it.
  expected[g.memory("source ref only", {}, false, std::nullopt, "fact", ref("messages", wa))] = true;
  expected[g.memory("lapsed", {}, true, "2025-02-01T00:00:00Z")] = false;
  expected[g.memory("playbook", {}, true, std::nullopt, "playbook_owner")] = false;
  expected[g.memory("chat local", {}, true, std::nullopt, "fact", "owner:chat-local:3")] = false;
  const auto a = g.memory("cycle a");
  const auto b = g.memory("cycle b", {ref("memory", a)});
  g.set_memory_evidence(a, {ref("memory", b)});
  expected[a] = expected[b] = false;
  // Confirmed and with a permitted source_ref, so it would pass with an empty evidence list; the
  // NULL written next is what denies it.
  const auto null_evidence = g.memory("null evidence", {}, true, std::nullopt, "fact", ref("messages", wa));
  graph::update(g.con, "memory_items", graph::RecordKey{null_evidence}, ordered_json{{"evidence", nullptr}});
  g.con.commit();
  expected[null_evidence] = false;   // NULL evidence is no list
  // The cited message is permitted, so these two rows are denied because of the tainted action
  // that produced them, whichever way its result is spelled.
  const auto tainted = g.memory("tainted note", {ref("message", wa)});
  const auto tainted_quoted = g.memory("tainted note, quoted result", {ref("message", wa)});
  note(tainted, false);
  note(tainted_quoted, true);
  expected[tainted] = expected[tainted_quoted] = false;
  // The refusal carries over to a row that cites a tainted note. This row also makes the batch
  // look up another memory by id.
  expected[g.memory("cites a tainted note", {ref("memory", tainted)})] = false;
  // Built like the tainted notes above, but with a support row for the message at revision 1,
  // which is what turns the verdict to allowed.
  const auto held = g.memory("tainted, support holds", {ref("message", wa)});
  note(held, false);
  support(held, wa, 1);
  expected[held] = true;
  // No tainted action here: the cited message is permitted, and the support row at revision 7,
  // which does not match the message, denies the memory.
  const auto moved = g.memory("support moved on", {ref("message", stale)});
  support(moved, stale, 7);
  expected[moved] = false;
  g.con.commit();

  const auto checks = memory_checks();
  std::vector<memory::MemoryRow> rows;
  for (const auto& r : g.con.query("SELECT id, created_at, updated_at, key, kind, value, confidence, user_confirmed,"
                                   " evidence, source_ref, valid_from, valid_until, status FROM memory_items"))
    rows.push_back(memory::row_from(r));
  // An assertion that stops the test, since the loops below look up verdicts with expected.at,
  // which throws for an id that is not in the table.
  ASSERT_EQ(rows.size(), expected.size());
  int row_reads = 0;
  // Counts lookups of a memory by id. The query that loaded the ranking's rows has no such clause,
  // and it ran before the trace was set.
  g.con.set_trace([&](std::string_view sql) { row_reads += sql.find("FROM memory_items WHERE id") != std::string_view::npos; });
  // One checker serves the whole loop, so a memory read for one row's chain can be reused for the
  // next; a new checker per row would lose that.
  const auto batch = checks.citation_batch(g.con, g.clock, std::nullopt);
  for (const auto& row : rows) EXPECT_EQ(batch(g.con, g.clock, row, std::nullopt), expected.at(row.id)) << row.key;
  // Only a memory another row cites is read: a and b of the cycle and the tainted note.
  EXPECT_LE(row_reads, 3);
  // Removed before the second pass, whose checks read the rows again by id and are not bound by
  // the count above.
  g.con.set_trace({});
  for (const auto& row : rows) EXPECT_EQ(checks.citation(g.con, g.clock, row, std::nullopt), expected.at(row.id)) << row.key;
}

TEST(Grants, EventsPromisesAndStoredListShapes) {
  Grants g;
  const auto wa = g.message("whatsapp", "dinner at eight");
  g.grant("calendar", true, true, false);
  // The base record for the calendar cases: the variants below change the provider or replace the
  // provenance to find which combinations are readable.
  const ordered_json google = {{"provenance", "google"}, {"provider", "google"}, {"source_record_id", "g1"},
                               {"calendar", "Home"}};
  EXPECT_TRUE(g.allowed({ref("event", g.event("calendar", google))}));
  ordered_json mac = google;
  // Provenance still says google while the provider says mac, and the mismatch denies the event
  // even though the calendar grant is on.
  mac["provider"] = "mac";
  EXPECT_FALSE(g.allowed({ref("event", g.event("calendar", mac))}));
  ordered_json caldav = {{"provenance", "caldav"}, {"source_record_id", "c1"}, {"calendar", "Work"}};
  EXPECT_TRUE(g.allowed({ref("event", g.event("calendar", caldav))}));
  // For this source the provenance is a list of citations, each judged by the usual rules: a
  // responsibility denies the event and a permitted message allows it.
  EXPECT_FALSE(g.allowed({ref("event", g.event("message", {{"provenance", ordered_json::array({"responsibility:4"})}}))}));
  EXPECT_TRUE(g.allowed({ref("event", g.event("message", {{"provenance", ordered_json::array({ref("message", wa)})}}))}));
  // A number is no readable provenance and an empty source_ref cites nothing, so neither event can
  // be grounded.
  EXPECT_FALSE(g.allowed({ref("event", g.event("message", {{"provenance", 3}}))}));
  EXPECT_FALSE(g.allowed({ref("event", g.event("message", {{"source_ref", ""}}))}));
  g.grant("calendar", true, false, false);
  EXPECT_FALSE(g.allowed({ref("event", g.event("calendar", google))}));

  EXPECT_TRUE(g.allowed({ref("promise", g.promise("[\"" + ref("message", wa) + "\"]"))}));
  // Confirmation grounds a promise whose list is empty, but not one whose provenance is
  // unreadable: the three malformed values below are denied although the promise is confirmed.
  EXPECT_TRUE(g.allowed({ref("promises", g.promise("[]", true))}));
  EXPECT_FALSE(g.allowed({ref("promise", g.promise("[]", false))}));
  EXPECT_FALSE(g.allowed({ref("promise", g.promise("not json", true))}));
  EXPECT_FALSE(g.allowed({ref("promise", g.promise("{\"a\": 1}", true))}));
  EXPECT_FALSE(g.allowed({ref("promise", g.promise("[1]", true))}));
  g.grant("mail", false, false, false);
  // The promise's own source is checked too, so a confirmed promise from a refused source is
  // denied, while the same promise with source "owner" passes.
  EXPECT_FALSE(g.allowed({ref("promise", g.promise("[]", true, "mail"))}));
  EXPECT_TRUE(g.allowed({ref("promise", g.promise("[]", true, "owner"))}));
}

TEST(Grants, GraphNodesGoalsAndChanges) {
  Grants g;
  const auto wa = g.message("whatsapp", "dinner at eight");
  const auto goal = g.node("goal", "goal:run", {{"_model", {{"id", 5}}}}, {"goals:5"}, true);
  EXPECT_TRUE(g.allowed({ref("graph_node", goal)}));
  EXPECT_TRUE(graph_node_allowed(ordinary_view(g.con), goal, &g.clock));
  const auto open_goal = g.node("goal", "goal:swim", {{"_model", {{"id", 6}}}}, {"goals:6"}, false);
  EXPECT_FALSE(g.allowed({ref("graph_node", open_goal)}));
  EXPECT_FALSE(graph_node_allowed(ordinary_view(g.con), open_goal, &g.clock));

  const auto person = g.node("person", "person:bea", ordered_json::object());
  // The two checks ask different questions: a node without citations may be shown as a node, yet
  // it cannot serve as evidence, because nothing in its chain grounds permission.
  EXPECT_TRUE(graph_node_allowed(ordinary_view(g.con), person, &g.clock));
  EXPECT_FALSE(g.allowed({ref("graph_node", person)}));   // no citation grounds it as evidence
  const auto topic = g.node("topic", "topic:dinner", {{"source", "whatsapp"}}, {ref("message", wa)});
  EXPECT_TRUE(graph_node_allowed(ordinary_view(g.con), topic, &g.clock));
  EXPECT_FALSE(graph_node_allowed(ordinary_view(g.con), 99999, &g.clock));

  // A change citation is node id, "@", a timestamp ending in Z and an optional "#" with a number
  // from 1 up. The denied forms use #0, drop the Z or leave out the timestamp.
  const std::string at = "@2025-03-01T08:00:00Z";
  EXPECT_TRUE(g.allowed({"graph_change:" + std::to_string(topic) + at}));
  EXPECT_TRUE(g.allowed({"graph_change:" + std::to_string(topic) + at + "#3"}));
  EXPECT_FALSE(g.allowed({"graph_change:" + std::to_string(topic) + at + "#0"}));
  EXPECT_FALSE(g.allowed({"graph_change:" + std::to_string(topic) + "@2025-03-01T08:00:00"}));
  EXPECT_FALSE(g.allowed({"graph_change:" + std::to_string(topic)}));

  // The topic depends on whatsapp through both its source field and its cited message, so
  // switching derive off closes the node check and the citation check together.
  g.grant("whatsapp", true, false, false);
  EXPECT_FALSE(graph_node_allowed(ordinary_view(g.con), topic, &g.clock));
  EXPECT_FALSE(g.allowed({ref("graph_node", topic)}));
}

TEST(Grants, VisitLimitCountsDistinctCitations) {
  Grants g;
  std::vector<std::string> refs;
  // 257 distinct messages, one more than MAX_REF_VISITS; the first 256 sit exactly on the limit
  // and pass.
  for (int i = 0; i < 257; ++i) refs.push_back(ref("message", g.message("whatsapp", "m" + std::to_string(i))));
  std::vector<std::string> first(refs.begin(), refs.begin() + 256);
  EXPECT_TRUE(g.allowed(first));
  std::vector<std::string> repeated = first;
  // 512 entries but still 256 distinct citations, so repeats do not use up the limit.
  repeated.insert(repeated.end(), first.begin(), first.end());
  EXPECT_TRUE(g.allowed(repeated));
  EXPECT_FALSE(g.allowed(refs));
  // One check over many lists judges each list on its own.
  const SourceView view = ordinary_view(g.con);
  RefsCheck check(view, std::nullopt, &g.clock);
  EXPECT_TRUE(check.allowed(first));
  EXPECT_TRUE(check.allowed(repeated));
  EXPECT_FALSE(check.allowed(refs));
  EXPECT_TRUE(check.allowed(first));
  // By now the shared check has met 257 distinct citations and refused one list. A single new
  // message still passes, so neither the visit count nor the refusal carries over between lists.
  EXPECT_TRUE(check.allowed({ref("message", g.message("whatsapp", "one more"))}));
  EXPECT_FALSE(check.allowed({}));
}

TEST(Grants, DecodedRefsAndThreadProvenance) {
  Grants g;
  // The optional is spelled out because a bare string literal would convert equally well to the
  // text overload and to the JSON one, and the call would be ambiguous.
  EXPECT_EQ(decoded_refs(std::optional<std::string>("[\"a:1\",\"b:2\"]")), (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_FALSE(decoded_refs(std::optional<std::string>()));
  EXPECT_FALSE(decoded_refs(std::optional<std::string>("null")));
  EXPECT_FALSE(decoded_refs(std::optional<std::string>("[\"a\", 1]")));
  EXPECT_FALSE(decoded_refs(std::optional<std::string>("[\"a\",")));

  const auto wa = g.message("whatsapp", "dinner at eight");
  // The thread has citations in three places: its own list, the source_ref in its payload and the
  // evidence of its cases. The expected result joins them in that order.
  const auto thread = g.node("thread", "thread:dinner", {{"source_ref", ref("message", wa)}}, {"owner:asked"});
  auto add_case = [&](const std::string& evidence, const std::string& at) {
    g.con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason,"
               " judgment, operation, state, evidence) VALUES (?, ?, ?, ?, 'node_changed', 'act', 'ask', 'pending', ?)",
               {at, at, thread, at, evidence});
    g.con.commit();
  };
  add_case("[\"responsibility:1\"]", "2025-02-01T00:00:00Z");
  // Valid JSON that is not a list adds nothing and leaves the other citations intact, whereas the
  // text "broken" added later cannot be parsed and empties the whole result.
  add_case("{\"not\": \"a list\"}", "2025-02-02T00:00:00Z");
  EXPECT_EQ(thread_provenance(g.con, thread),
            (std::vector<std::string>{"owner:asked", ref("message", wa), "responsibility:1"}));
  add_case("broken", "2025-02-03T00:00:00Z");
  EXPECT_TRUE(thread_provenance(g.con, thread).empty());
  EXPECT_TRUE(thread_provenance(g.con, 424242).empty());
}

TEST(Grants, GraphFactsCheckStepsAndNodes) {
  Grants g;
  const auto wa = g.message("whatsapp", "dinner at eight");
  const auto bea = g.node("person", "person:bea", ordered_json::object(), {}, true, "Bea");
  const auto dinner = g.node("topic", "topic:dinner", {{"source", "whatsapp"}}, {ref("message", wa)}, true, "Dinner");
  graph::utility::GraphFact fact;
  fact.anchor_id = bea;
  fact.node_id = dinner;
  graph::utility::GraphPathStep step;
  step.src_id = bea;
  step.dst_id = dinner;
  step.evidence = {ref("message", wa)};
  fact.path.push_back(step);
  EXPECT_TRUE(graph_fact_allowed(ordinary_view(g.con), fact, &g.clock));
  // Both nodes remain permitted, so the denial comes from the evidence on the step between them.
  fact.path[0].evidence = {"responsibility:2"};
  EXPECT_FALSE(graph_fact_allowed(ordinary_view(g.con), fact, &g.clock));
  // A step without evidence does not deny the fact, unlike refs_allowed, which refuses an empty
  // list.
  fact.path[0].evidence.clear();
  EXPECT_TRUE(graph_fact_allowed(ordinary_view(g.con), fact, &g.clock));
  // The step's evidence is still empty, so under the proactive view the refusal has to come from
  // the whatsapp topic node at the end of the path.
  g.grant("whatsapp", true, true, false);
  EXPECT_FALSE(graph_fact_allowed(proactive_view(g.con), fact, &g.clock));
}

TEST(Grants, RemoteNeedsARemoteModeAndConsent) {
  EXPECT_TRUE(remote_allowed({{"inference", {{"mode", "claude_subscription"}, {"private_text_consent", true}}}}));
  EXPECT_FALSE(remote_allowed({{"inference", {{"mode", "claude_subscription"}, {"private_text_consent", false}}}}));
  // Consent has to be the JSON boolean true; the string "true" does not count. The mode is judged
  // separately, so "hybrid" is refused even with consent.
  EXPECT_FALSE(remote_allowed({{"inference", {{"mode", "claude_subscription"}, {"private_text_consent", "true"}}}}));
  EXPECT_FALSE(remote_allowed({{"inference", {{"mode", "hybrid"}, {"private_text_consent", true}}}}));
  EXPECT_FALSE(remote_allowed(ordered_json::object()));
}

}  // namespace
}  // namespace kavio::chat::grants
