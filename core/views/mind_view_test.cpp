/*
 * Exercises the mind page's reads against a fresh database file per test. Tests put rows in with
 * plain SQL or through the graph functions, then compare the JSON that comes back from
 * build_self_model, mind_page, mind_names and _graph_groups. Goals and profile entries are
 * inserted as table rows only, yet the tests find graph nodes and edges for them, so they also
 * check that the two stay in step. Expected texts are spelled out in full, so a change of wording,
 * order or limit in a view shows up here.
 */
#include "views/mind_view.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "util/clock.hpp"
#include "util/testing.hpp"

using nlohmann::ordered_json;

namespace {

// Each test gets its own directory and connection, so ids and totals start afresh and exact counts
// can be expected.
class MindView : public ::testing::Test {
 protected:
  // The tests create no tables of their own; their inserts rely on open_db having set up the
  // schema in the new file.
  void SetUp() override { con_ = kavio::store::open_db((dir_ / "quendo.db").string()); }

  // Domain and priority are the same for each goal, which leaves status and insertion order as
  // what can sort them. The evidence argument is the text of a JSON array, stored as given.
  std::int64_t add_goal(const std::string& title, const std::string& status = "active",
                        const std::string& evidence = "[]") {
    con_.exec("INSERT INTO goals(title, domain, priority, status, evidence) VALUES (?, 'health', 'high', ?, ?)",
              {title, status, evidence});
    con_.commit();
    // The highest id is the row just inserted, as nothing here deletes goals or sets ids by hand.
    return *con_.scalar_int("SELECT MAX(id) FROM goals");
  }

  void add_name(const std::string& surface, const std::string& kind, int seen, const std::string& context = "") {
    con_.exec("INSERT INTO quarantine(surface_form, guessed_kind, context_snippet, seen_count) VALUES (?, ?, ?, ?)",
              {surface, kind, context, seen});
    con_.commit();
  }

  // Returns a reference into the model passed in. A caller that passes a temporary must copy the
  // result within the same statement, as most tests do; one that binds a reference must first keep
  // the model in a variable.
  static const ordered_json& domain(const ordered_json& model, const std::string& id) {
    for (const auto& d : model["domains"])
      if (d["id"] == id) return d;
    // An unknown id throws, which GoogleTest reports as a failure of the running test, rather than
    // returning a reference to nothing.
    throw std::runtime_error("no domain " + id);
  }

  // Declared before the connection so that it is destroyed after it: the database closes before
  // its directory goes away.
  kavio::util::testing::TempDir dir_;
  kavio::store::Db con_;
};

TEST_F(MindView, NamesHideTheOwnersOwnFirstNameAndCountWhatIsLeft) {
  // The preferred name has two blanks between its words, so the hiding below has to work on single
  // words and not on the stored spacing.
  con_.exec("INSERT INTO person_profile(key, value, user_confirmed) VALUES ('preferred_name', 'Sam  Rivers', 1)");
  con_.commit();
  add_name("SAM", "PERSON", 50);          // one of the owner's words: hidden
  add_name(" sam ", "PERSON", 49);        // trimmed before comparing: hidden
  add_name("Sam Rivers", "PERSON", 2);    // the whole name is not one word: shown
  add_name("Leeds", "LOCATION", 7, "the train to Leeds");
  // Acme ties with Leeds at 7 sightings; Leeds was inserted first and so has the lower id, which
  // decides the order checked below.
  add_name("Acme", "ORG", 7);
  add_name("Jo", "contact", 1);
  // These share a count of 1 with Jo, whose lower id keeps it ahead of them. After the one
  // resolved below, nine remain; with Leeds, Acme, Sam Rivers and Jo that makes 13, one more than
  // a batch holds.
  for (int i = 0; i < 10; ++i) add_name("Name" + std::to_string(i), "PERSON", 1);
  con_.exec("UPDATE quarantine SET resolved = 1 WHERE surface_form = 'Name9'");
  con_.commit();

  const ordered_json reply = kavio::views::mind_names(con_);
  // The figure includes the names in this reply: 13 are waiting in all, 12 of them are returned.
  EXPECT_EQ(reply["remaining"], 13);   // 16 waiting, 2 hidden, 1 resolved
  ASSERT_EQ(reply["names"].size(), kavio::views::NAME_REVIEW_BATCH);
  const auto& names = reply["names"];
  // Most often seen first, then lowest id.
  EXPECT_EQ(names[0]["name"], "Leeds");
  EXPECT_EQ(names[0]["kind"], "place");
  EXPECT_EQ(names[0]["context"], "the train to Leeds");
  EXPECT_EQ(names[0]["seen"], 7);
  EXPECT_EQ(names[1]["name"], "Acme");
  EXPECT_EQ(names[1]["kind"], "org");
  EXPECT_EQ(names[1]["context"], "");
  EXPECT_EQ(names[2]["name"], "Sam Rivers");
  EXPECT_EQ(names[3]["name"], "Jo");
  // The stored kinds are mapped to a small display set: LOCATION to place, ORG to org, PERSON to
  // person. A kind such as contact falls to other.
  EXPECT_EQ(names[3]["kind"], "other");
  EXPECT_EQ(names[4]["name"], "Name0");
  // Comparing the dumped text also pins the order of the keys, since ordered_json keeps insertion
  // order. The id is taken from the reply because its value is not the point.
  EXPECT_EQ(names[4].dump(),
            ordered_json({{"id", names[4]["id"]}, {"name", "Name0"}, {"kind", "person"}, {"context", ""}, {"seen", 1}})
                .dump());
}

TEST_F(MindView, GoalsDomainIsBoundedActiveFirst) {
  // One active goal at the start, 53 paused ones after it, and one more active at the end make 55,
  // well over the 40 that a domain returns.
  for (int i = 0; i < 54; ++i) add_goal("goal " + std::to_string(i), i == 0 ? "active" : "paused");
  // With two active goals at opposite ends of the insertion order, the test can tell newest first
  // from oldest first; goal 0 alone would lead either way.
  const std::int64_t last = add_goal("newest active");

  const ordered_json goals = domain(kavio::views::build_self_model(con_), "goals");
  // The total counts the goals that exist, not the 40 listed, so a reader can tell how many were
  // left out.
  EXPECT_EQ(goals["total"], 55);
  EXPECT_EQ(goals["truncated"], true);
  ASSERT_EQ(goals["items"].size(), kavio::views::ITEMS_PER_DOMAIN);
  EXPECT_EQ(goals["items"][0]["id"], "goal:" + std::to_string(last));
  EXPECT_EQ(goals["items"][1]["title"], "goal 0");   // the other active goal
  EXPECT_EQ(goals["items"][2]["status"], "paused");
  // The goal was inserted only as a table row, yet its node is found under the key made of the
  // kind and the row id.
  auto newest = kavio::graph::get_node_by_key(con_, "goal", "goal:" + std::to_string(last));
  EXPECT_EQ(goals["items"][0]["details"]["graph_node_id"], newest->id);
  EXPECT_EQ(goals["items"][0]["details"]["graph_node_status"], "active");
  // No recommendation has been stored in this test, so there is no decision for the goal to have
  // influenced.
  EXPECT_EQ(goals["items"][0]["influence"]["state"], "absent");
}

// A goal rejected in the graph keeps its record, and `goal list` keeps
// showing it with the record's status: the domain lists it the same way and
// names the node's verdict beside it.
TEST_F(MindView, AGoalRejectedInTheGraphStaysListedWithItsRecordStatus) {
  add_goal("Walk every morning");
  const std::int64_t done = add_goal("Read 20 books", "done");
  kavio::util::SystemClock clock;
  auto node = kavio::graph::get_node_by_key(con_, "goal", "goal:" + std::to_string(done));
  ASSERT_TRUE(node);
  // Only the node's status changes; the goals row still says done. The two fields checked below
  // must therefore come from different places.
  kavio::graph::set_node_status(con_, clock, node->id, "rejected");
  con_.commit();

  const ordered_json goals = domain(kavio::views::build_self_model(con_), "goals");
  EXPECT_EQ(goals["total"], 2);
  ASSERT_EQ(goals["items"].size(), 2u);
  EXPECT_EQ(goals["items"][1]["title"], "Read 20 books");
  EXPECT_EQ(goals["items"][1]["status"], "done");
  EXPECT_EQ(goals["items"][1]["details"]["graph_node_status"], "rejected");
  EXPECT_EQ(goals["items"][0]["details"]["graph_node_status"], "active");
}

TEST_F(MindView, AFullDomainIsNotTruncatedAndEvidenceSourcesAreDistinct) {
  // 39 goals and the one below make exactly 40. Reaching the limit is not the same as passing it,
  // so truncated has to stay false.
  for (int i = 0; i < 39; ++i) add_goal("goal " + std::to_string(i));
  // Five references shrink to three sources: the two messages share one entry, the event gives
  // another, and the number and the unknown prefix add a single general one. The goal's own entry
  // comes first, making four, which is under the limit of five, so it is merging and not the cap
  // that shortens the list.
  add_goal("with evidence", "active", R"(["messages:1", "messages:2", "events:3", 7, "nonsense:1"])");
  const ordered_json goals = domain(kavio::views::build_self_model(con_), "goals");
  EXPECT_EQ(goals["total"], 40);
  EXPECT_EQ(goals["truncated"], false);
  EXPECT_EQ(goals["items"][0]["evidence_sources"].dump(),
            R"([{"kind":"goal","label":"Goal"},{"kind":"message","label":"Local message extraction"},)"
            R"({"kind":"calendar","label":"Timeline event"},{"kind":"recorded","label":"Recorded evidence"}])");
}

TEST_F(MindView, BoundedTextsEndInAnEllipsis) {
  add_goal(std::string(300, 'g'));
  const ordered_json item = domain(kavio::views::build_self_model(con_), "goals")["items"][0];
  const std::string title = item["title"];
  // 239 letters and the ellipsis make 240 characters. The ellipsis takes three bytes in UTF-8, so
  // the string is 242 bytes long: the limit counts characters, not bytes.
  EXPECT_EQ(title, std::string(239, 'g') + "\xe2\x80\xa6");
}

TEST_F(MindView, ThePageRestoresNamesAndStampsTheServerClock) {
  // The alias returned here goes into the stored rows, so the real name can only reach the page by
  // being restored.
  const std::string alias = kavio::privacy::add_entity(con_, "Jo Marsh", "person", "friend");
  add_goal("Call " + alias + " weekly");
  con_.exec("INSERT INTO person_profile(key, value) VALUES ('work.domain', ?)", {"helps " + alias});
  con_.commit();
  // A fixed clock makes the stamp an exact value; with the system clock it could not be compared.
  const kavio::util::FixedClock clock(*kavio::util::parse_iso_utc("2026-03-04T05:06:07Z"));

  const ordered_json page = kavio::views::mind_page(con_, clock);
  EXPECT_EQ(page["model"]["as_of"], "2026-03-04T05:06:07Z");
  EXPECT_EQ(domain(page["model"], "goals")["items"][0]["title"], "Call Jo Marsh weekly");
  // The stored record keeps the alias.
  EXPECT_EQ(domain(kavio::views::build_self_model(con_), "goals")["items"][0]["title"], "Call " + alias + " weekly");
  ASSERT_EQ(page["beliefs"].size(), 1u);
  // No label function is passed to mind_page, so the label is made from the key itself, with a
  // middle dot in place of the full stop.
  EXPECT_EQ(page["beliefs"][0]["label"], "work \xc2\xb7 domain");
  EXPECT_EQ(page["beliefs"][0]["value"], "helps Jo Marsh");
  const auto& people = page["graph"]["groups"]["people"];
  EXPECT_EQ(people["total"], 1);   // the owner, tied to the goal and the belief
  EXPECT_EQ(people["nodes"][0]["edge_total"], 2);
  std::vector<std::string> labels;
  // The edges carry the label of the node at their other end, also restored. The belief's node
  // joins its raw key and its value, unlike the label of the belief list above.
  for (const auto& e : people["nodes"][0]["edges"]) labels.push_back(e["other_label"]);
  EXPECT_EQ(labels, (std::vector<std::string>{"Call Jo Marsh weekly", "work.domain: helps Jo Marsh"}));
  std::vector<std::string> groups;
  // No place, thread or event was added here, yet their groups are present, and in a fixed order.
  for (const auto& [name, _] : page["graph"]["groups"].items()) groups.push_back(name);
  EXPECT_EQ(groups, (std::vector<std::string>{"people", "places", "threads", "events", "promises", "obligations",
                                              "claims"}));
}

TEST_F(MindView, RelationshipsShowTheKindAndWhereTheyCameFrom) {
  kavio::util::SystemClock clock;
  const std::string alias = kavio::privacy::add_entity(con_, "Ann Lee", "person", "friend");
  auto owner = kavio::graph::get_node_by_key(con_, "person", "owner");
  // Works whether or not the new database already holds an owner node; without one, the edges
  // below would have no start.
  if (!owner) {
    kavio::graph::Fields f;
    f.label = "owner";
    kavio::graph::upsert_node(con_, clock, "person", "owner", f);
    owner = kavio::graph::get_node_by_key(con_, "person", "owner");
  }
  kavio::graph::Fields person;
  person.label = alias;
  const auto ann = kavio::graph::upsert_node(con_, clock, "person", "person:ann", person);
  kavio::graph::Fields edge;
  // Three references of two kinds: the evidence count stays 3, while the source label names each
  // kind once.
  edge.evidence = {"messages:1", "messages:2", "events:3"};
  edge.user_confirmed = 1;
  kavio::graph::add_edge(con_, clock, owner->id, ann, "knows", ordered_json{{"relationship", "close_friend"}}, edge);
  // Has the same label as the first person, but its own key and node, so rejecting it leaves the
  // first one alone.
  const auto gone = kavio::graph::upsert_node(con_, clock, "person", "person:gone", person);
  kavio::graph::add_edge(con_, clock, owner->id, gone, "related_to", ordered_json::object());
  kavio::graph::set_node_status(con_, clock, gone, "rejected");

  const ordered_json rel = domain(kavio::views::build_self_model(con_), "relationships");
  EXPECT_EQ(rel["total"], 1);   // the edge to a rejected person does not count
  ASSERT_EQ(rel["items"].size(), 1u);
  const auto& item = rel["items"][0];
  EXPECT_EQ(item["title"], alias);
  // The underscore of the stored kind close_friend is shown as a blank.
  EXPECT_EQ(item["summary"], "Recorded relationship: close friend.");
  EXPECT_EQ(item["confirmed"], true);
  EXPECT_EQ(item["details"]["graph_node_id"], ann);
  EXPECT_EQ(item["provenance"]["source_label"], "Local message extraction, Timeline event");
  EXPECT_EQ(item["provenance"]["evidence_count"], 3);
  EXPECT_EQ(item["provenance"]["name_basis"],
            "Linked local identity record associated with Local message extraction, Timeline event");

  // The page titles the person with the owner's own name for them.
  const kavio::util::FixedClock fixed(*kavio::util::parse_iso_utc("2026-01-01T00:00:00Z"));
  // The model on its own keeps the alias, as checked above; the restoring happens in mind_page.
  EXPECT_EQ(domain(kavio::views::mind_page(con_, fixed)["model"], "relationships")["items"][0]["title"], "Ann Lee");
}

TEST_F(MindView, ALearnedRelationshipTellsItsSourceFromTheProfile) {
  kavio::util::SystemClock clock;
  kavio::graph::Fields f;
  f.label = "owner";
  const auto owner = kavio::graph::upsert_node(con_, clock, "person", "owner", f);
  f.label = "Sam";
  const auto sam = kavio::graph::upsert_node(con_, clock, "person", "person:sam", f);
  // The singular and plural prefix with the number 4 stand for one message, so the three
  // references count as 2. The update date lies far beyond the system clock that dates the graph
  // writes, so finding it in the result proves it was read from this row.
  con_.exec("INSERT INTO relationship_profiles(source, sender_raw, relationship_kind, evidence, created_at, updated_at) "
            "VALUES ('whatsapp', 's@s.whatsapp.net', 'friend', '[\"messages:4\", \"message:4\", \"messages:9\"]', "
            "'2020-01-01T00:00:00Z', '2999-01-01T00:00:00Z')");
  // Read before the graph writes below, because a later insert on this connection would change the
  // last row id.
  const auto pid = con_.last_insert_rowid();
  con_.commit();
  kavio::graph::Fields e;
  // The reference to the profile row is what ties the edge to it. The event here must not show in
  // the source label, which is taken from the profile.
  e.evidence = {"relationship_profiles:" + std::to_string(pid), "messages:4", "messages:9", "events:1"};
  kavio::graph::add_edge(con_, clock, owner, sam, "knows", ordered_json{{"relationship", "friend"}}, e);
  const ordered_json rel = domain(kavio::views::build_self_model(con_), "relationships");
  ASSERT_EQ(rel["items"].size(), 1u);
  const ordered_json item = rel["items"][0];
  EXPECT_EQ(item["provenance"]["source_label"], "WhatsApp messages");
  EXPECT_EQ(item["provenance"]["relationship_basis"], "Inferred locally from WhatsApp messages");
  EXPECT_EQ(item["provenance"]["evidence_count"], 2);
  EXPECT_EQ(item["provenance"]["updated_at"], "2999-01-01T00:00:00Z");
}

// A relationship's evidence count is the number of distinct messages its
// profiles name, else the number of distinct references there.
TEST_F(MindView, ALearnedRelationshipCountsDistinctMessagesElseDistinctReferences) {
  kavio::util::SystemClock clock;
  kavio::graph::Fields f;
  f.label = "owner";
  const auto owner = kavio::graph::upsert_node(con_, clock, "person", "owner", f);
  struct Case {
    const char* evidence;
    int count;
  };
  // The first case names no message, so its distinct references count: 2. The second names one
  // message under two spellings, and its calendar reference is then ignored: 1. An empty list
  // gives 0.
  const std::vector<Case> cases = {
      {R"(["calendar:11", "events:12", "calendar:11"])", 2},
      {R"(["messages:4", "calendar:11", "message:4"])", 1},
      {R"(["events:1"])", 1},
      {R"([])", 0},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    f.label = "Sam";
    const auto sam = kavio::graph::upsert_node(con_, clock, "person", "person:sam" + std::to_string(i), f);
    con_.exec("INSERT INTO relationship_profiles(source, sender_raw, relationship_kind, evidence, created_at, "
              "updated_at) VALUES ('whatsapp', ?, 'friend', ?, '2020-01-01T00:00:00Z', '2020-01-01T00:00:00Z')",
              {"s" + std::to_string(i) + "@s.whatsapp.net", std::string(cases[i].evidence)});
    const auto pid = con_.last_insert_rowid();
    con_.commit();
    kavio::graph::Fields e;
    // The edge names two messages that the profile does not. If the count were taken from the
    // edge, the empty case would give 2 and not 0.
    e.evidence = {"relationship_profiles:" + std::to_string(pid), "messages:7", "messages:8"};
    kavio::graph::add_edge(con_, clock, owner, sam, "knows", ordered_json{{"relationship", "friend"}}, e);
    const ordered_json rel = domain(kavio::views::build_self_model(con_), "relationships");
    // People from earlier rounds are still in the database, so the item is looked up by node id
    // and not by position.
    const auto it = std::find_if(rel["items"].begin(), rel["items"].end(),
                                 [&](const ordered_json& item) { return item["details"]["graph_node_id"] == sam; });
    ASSERT_NE(it, rel["items"].end()) << cases[i].evidence;
    EXPECT_EQ((*it)["provenance"]["evidence_count"], cases[i].count) << cases[i].evidence;
  }
}

TEST_F(MindView, TheOtherDomainsReadTheirViews) {
  // The dead obligation must vanish from the list and from the total. The other two differ in
  // confirmation, which gives a confidence of 1.0 or 0.6, and in state: promised reads as open,
  // done as kept.
  con_.exec("INSERT INTO obligations(what, debtor, creditor, state, tau, user_confirmed) VALUES "
            "('send the slides', 'owner', 'Mia', 'promised', '2026-05-01T09:00:00Z', 1), "
            "('old', 'owner', 'Mia', 'dead', NULL, 0), "
            "('pay back', 'Tom', 'owner', 'done', NULL, 0)");
  // The superseded item must not be counted, which leaves one.
  con_.exec("INSERT INTO memory_items(key, kind, value, status, updated_at) VALUES "
            "('coffee', 'preference', 'oat milk', 'active', '2026-01-02T00:00:00Z'), "
            "('gone', 'fact', 'x', 'superseded', '2026-01-02T00:00:00Z')");
  // 0.625 has an exact binary form, so it is a true tie between 0.62 and 0.63 and shows which way
  // halves go.
  con_.exec("INSERT INTO state_estimates(state_key, value, updated_at) VALUES ('work_strain', 0.625, '2026-01-01T00:00:00Z')");
  con_.exec("INSERT INTO behavior_changes(cue, desired_behavior, status) VALUES ('late email', 'answer tomorrow', "
            "'active'), ('old habit', 'x', 'retired')");
  con_.commit();
  const ordered_json model = kavio::views::build_self_model(con_);

  // This reference and those below point into the model, which is why the model is kept in a
  // variable.
  const auto& obligations = domain(model, "obligations");
  EXPECT_EQ(obligations["total"], 2);
  EXPECT_EQ(obligations["items"][0]["summary"], "Made to Mia.");
  EXPECT_EQ(obligations["items"][0]["status"], "open");
  EXPECT_EQ(obligations["items"][0]["confidence"], 1.0);
  EXPECT_EQ(obligations["items"][1]["summary"], "Made to Tom.");   // undated last
  EXPECT_EQ(obligations["items"][1]["status"], "kept");
  EXPECT_EQ(obligations["items"][1]["confidence"], 0.6);

  const auto& memory = domain(model, "beliefs_memory");
  EXPECT_EQ(memory["total"], 1);
  EXPECT_EQ(memory["items"][0]["kind"], "memory");
  EXPECT_EQ(memory["items"][0]["summary"], "oat milk");
  EXPECT_EQ(memory["items"][0]["evidence_sources"][0]["label"], "Durable memory");

  const auto& state = domain(model, "current_state");
  EXPECT_EQ(state["items"][0]["title"], "work strain");
  EXPECT_EQ(state["items"][0]["summary"], "Current estimate: 0.62");   // two decimals, halves to even

  const auto& behaviour = domain(model, "learned_behaviour");
  EXPECT_EQ(behaviour["total"], 1);
  EXPECT_EQ(behaviour["items"][0]["title"], "late email");
  // Null, not false: the entry makes no statement about confirmation.
  EXPECT_TRUE(behaviour["items"][0]["confirmed"].is_null());

  EXPECT_EQ(domain(model, "decisions_influence")["total"], 0);
  EXPECT_EQ(model["coverage"]["graph"]["nodes"].get<std::int64_t>() > 0, true);
}

TEST_F(MindView, AConversationIsNamedByItsMembers) {
  kavio::util::SystemClock clock;
  const auto thread = kavio::graph::upsert_node(con_, clock, "thread", "thread:1", ordered_json{{"source", "whatsapp"}});
  int n = 0;
  // Ann appears as two separate contacts. The label names her once, while the edge total and the
  // people group still count three.
  for (const char* name : {"Ann", "Bo", "Ann"}) {
    const auto contact = kavio::graph::upsert_node(con_, clock, "contact", "contact:" + std::to_string(++n),
                                                   ordered_json{{"tier0", {{"sender_name", name}}}});
    kavio::graph::add_edge(con_, clock, contact, thread, "member_of", ordered_json::object());
  }
  const ordered_json groups = kavio::views::_graph_groups(con_)["groups"];
  ASSERT_EQ(groups["threads"]["nodes"].size(), 1u);
  EXPECT_EQ(groups["threads"]["nodes"][0]["label"], "Whatsapp with Ann, Bo");
  EXPECT_EQ(groups["threads"]["nodes"][0]["edge_total"], 3);
  EXPECT_EQ(groups["people"]["total"], 3);
  EXPECT_EQ(groups["people"]["nodes"][0]["label"], "Ann");   // newest first: the third contact
}

TEST_F(MindView, AGroupShowsItsCapAndTheWholeTotal) {
  kavio::util::SystemClock clock;
  // Three more than the group lists, so the length of the list and the total must differ.
  for (int i = 0; i < 23; ++i) kavio::graph::upsert_node(con_, clock, "place", "place:" + std::to_string(i));
  const ordered_json places = kavio::views::_graph_groups(con_)["groups"]["places"];
  EXPECT_EQ(places["total"], 23);
  EXPECT_EQ(places["nodes"].size(), 20u);
}

}  // namespace
