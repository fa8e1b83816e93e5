// Sideways links and drawing salience, on a real migrated database file.
#include "graph/links.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "graph/edges.hpp"
#include "graph/feed.hpp"
#include "graph/nodes.hpp"
#include "graph/testing/graph_testing.hpp"
#include "store/db.hpp"

namespace kavio::graph {
namespace {

using nlohmann::ordered_json;
using project::Tally;
using testing::GraphDb;

// Feeds hand-made nodes, messages and event rows into a migrated database, runs the link pass over
// them and checks the edges, counts and SQL that result. The usual path is a node or thread, then
// messages whose source and chat match the thread's key, then pass(), then edge() to look at one
// link. The tests share this fixture's helpers but no data, because a new fixture object with its
// own database and owner node is built for each test. Repeated pass() calls in one test matter:
// the later ones check that a rerun stays quiet or picks up a change.
class sideways_links : public ::testing::Test {
 protected:
  void SetUp() override { owner = node("person", "owner", "Owner"); }

  // Returns the node id, which the edge helpers take as an end. The default evidence is a
  // placeholder; claims and events pass their own, because the tests tie them to stored rows
  // through it.
  std::int64_t node(const std::string& type, const std::string& key, const std::string& label,
                    const ordered_json& props = ordered_json::object(), std::vector<std::string> evidence = {"test:1"}) {
    Fields f;
    f.label = label;
    f.evidence = std::move(evidence);
    return upsert_node(g.con, g.clock, type, key, props, f);
  }
  // The key is built from source and chat exactly as message() stores them, so thread("signal",
  // "a", ...) owns the messages stored with "signal" and "a". The kind decides whose interests the
  // topic rule links: each member's in a direct chat, the writers' in a group.
  std::int64_t thread(const std::string& source, const std::string& chat, const std::string& kind) {
    return node("thread", "thread:" + source + ":" + chat, source + " thread", ordered_json{{"conversation_kind", kind}});
  }
  void member(std::int64_t who, std::int64_t thread_id) {
    Fields f;
    f.evidence = {"test:member"};
    add_edge(g.con, g.clock, who, thread_id, "member_of", f);
  }
  // The default time lies inside the 90-day topic window, so a test passes its own ts just to
  // order hits or to fall outside. An empty chat or alias is stored as NULL through NULLIF.
  // Returns the row id that ref() turns into an evidence reference.
  std::int64_t message(const std::string& source, const std::string& chat, const std::string& body,
                       const std::string& ts = "2025-02-20T10:00:00Z", const std::string& sender = "s1",
                       const std::string& alias = "", bool from_me = false) {
    // The record id comes from one counter for all sources, so two messages of a test never share
    // one, even with equal text and time.
    g.con.exec(
        "INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_alias, ts, body, is_from_me) "
        "VALUES (?, ?, NULLIF(?, ''), ?, NULLIF(?, ''), ?, ?, ?)",
        {source, "r" + std::to_string(++seq), chat, sender, alias, ts, body, from_me ? 1 : 0});
    const auto id = g.con.last_insert_rowid();
    g.con.commit();
    return id;
  }
  // Writes the row in the events table, not a graph node. A test joins the two itself by giving
  // the node the key "event:<row>" and the evidence "events:<row>", with the row id returned here.
  std::int64_t event_row(const ordered_json& payload) {
    g.con.exec("INSERT INTO events(ts, source, type, payload) VALUES ('2025-03-02T10:00:00Z', 'message', 'appointment', ?)",
               {payload.dump()});
    const auto id = g.con.last_insert_rowid();
    g.con.commit();
    return id;
  }
  // Starts from an empty tally, so created and updated describe this one run and a rerun can be
  // checked for zero.
  Tally pass() {
    Tally t;
    links::project(g.con, g.clock, t, owner);
    return t;
  }
  // Finds an edge in any status the tests give it, a rejected one included. EXPECT_FALSE on the
  // result therefore says that no such row was written, not merely that it is inactive.
  std::optional<Edge> edge(std::int64_t src, std::int64_t dst, const std::string& type) {
    return get_edge(g.con, src, dst, type);
  }
  // The singular "message:<id>" is the form the pass writes into edge evidence, and the form
  // claims and event payloads use here to name their source message.
  std::string ref(std::int64_t id) { return "message:" + std::to_string(id); }

  GraphDb g;
  std::int64_t owner = 0;
  int seq = 0;
};

// Checks the two text functions without a database, so this suite does not use the fixture.
TEST(sideways_links_text, NormaliseAndWholeWords) {
  EXPECT_EQ(links::normalise("  \"Klettern\u2014\"  "), "klettern");
  // Trimming works on the two ends alone: the closing \")." goes, while the bracket before
  // "gesperrt" is inside the text and stays. The tab and the double blank each end up as one
  // blank.
  EXPECT_EQ(links::normalise("Die  STRASSE\t ist (gesperrt)."), "die strasse ist (gesperrt");
  EXPECT_EQ(links::normalise("<[Bäume]>"), "bäume");
  EXPECT_TRUE(links::whole_word("am samstag klettern, kommst", "klettern"));
  EXPECT_FALSE(links::whole_word("die kletterngruppe", "klettern"));
  // The "n" after "bäume" is a letter, so an inflected form is no hit. The next case shows that an
  // underscore binds words in the same way.
  EXPECT_FALSE(links::whole_word("unter bäumen", "bäume"));
  EXPECT_FALSE(links::whole_word("x_klettern", "klettern"));
  EXPECT_TRUE(links::whole_word("klettern", "klettern"));
}

TEST_F(sideways_links, TopicsLinkThreadsThatMentionThemAsWholeWords) {
  const auto klettern = node("topic", "topic:klettern", "Klettern");
  // Matching goes by the label and not the key: "Straße" is found as "straße" in the message,
  // although the key spells it "strasse".
  const auto strasse = node("topic", "topic:strasse", "Straße");
  const auto baeume = node("topic", "topic:baeume", "Bäume");
  // Three characters are fewer than TOPIC_LABEL_MIN, so this topic gets no edge even though thread
  // d contains "Ski" as a whole word.
  const auto ski = node("topic", "topic:ski", "Ski");
  const auto a = thread("signal", "a", "direct");
  const auto b = thread("signal", "b", "direct");
  const auto c = thread("signal", "c", "direct");
  const auto d = thread("signal", "d", "direct");
  const auto m1 = message("signal", "a", "Wir gehen am Samstag Klettern, kommst du?", "2025-02-20T10:00:00Z");
  const auto m2 = message("signal", "a", "KLETTERN war super", "2025-02-21T10:00:00Z");
  const auto m3 = message("signal", "a", "nochmal klettern?", "2025-02-22T10:00:00Z");
  message("signal", "a", "Klettern im Herbst", "2024-10-01T10:00:00Z");   // older than 90 days
  message("manual", "a", "Klettern", "2025-02-23T10:00:00Z");              // a manual message has no thread
  // Stored last but dated before the other hits of the window. If evidence were picked by row id
  // instead of time, this message would push out m1.
  const auto m0 = message("signal", "a", "Klettern zuerst", "2025-02-19T10:00:00Z");
  message("signal", "b", "Die Kletterngruppe trifft sich", "2025-02-20T10:00:00Z");
  const auto ms = message("signal", "c", "die straße ist gesperrt", "2025-02-20T10:00:00Z");
  message("signal", "d", "Unter den Bäumen, Ski fahren", "2025-02-20T10:00:00Z");

  const Tally t = pass();
  const auto link = edge(klettern, a, "topic_of");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->confidence, 0.5);
  EXPECT_EQ(link->status, "active");
  // Four hits lie in the window and TOPIC_EVIDENCE is 3, so m0 drops out. The array comparison
  // also fixes the order within the evidence: oldest of the three first.
  EXPECT_EQ(link->evidence(), ordered_json::array({ref(m1), ref(m2), ref(m3)}));   // the three newest hits
  EXPECT_NE(link->evidence().dump().find(ref(m3)), std::string::npos);
  EXPECT_EQ(link->evidence().dump().find(ref(m0)), std::string::npos);
  EXPECT_FALSE(edge(klettern, b, "topic_of"));
  const auto street = edge(strasse, c, "topic_of");
  ASSERT_TRUE(street);
  EXPECT_EQ(street->evidence(), ordered_json::array({ref(ms)}));
  EXPECT_FALSE(edge(baeume, d, "topic_of"));
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edges WHERE src_id = " + std::to_string(ski) +
                    " OR dst_id = " + std::to_string(ski)),
            0);
  // One link for "Klettern" in a and one for "Straße" in c. The threads have no members, so no
  // interest is created beside them.
  EXPECT_EQ(t.created, 2);

  // A second pass writes nothing.
  const auto changes = sqlite3_total_changes64(g.con.handle());
  const Tally again = pass();
  EXPECT_EQ(again.created + again.updated, 0);
  // SQLite's total counts each inserted, updated or deleted row on the connection, so this also
  // catches a write the tally would not report, such as storing the pass mark again.
  EXPECT_EQ(sqlite3_total_changes64(g.con.handle()), changes);
}

// A label is compared after white space is collapsed, but its punctuation counts: thread a holds
// the three labels in a matching form, thread b the same words in forms that must not match.
TEST_F(sideways_links, PhrasesAndPunctuatedLabelsMatchAsWholeWords) {
  const auto two = node("topic", "topic:rc", "Rock climbing");
  const auto three = node("topic", "topic:nyc", "New York City");
  const auto bike = node("topic", "topic:ebike", "E-Bike");
  const auto a = thread("signal", "a", "direct");
  const auto b = thread("signal", "b", "direct");
  // The run of blanks collapses to one, and the question mark after "city" is no word character,
  // so both phrases match in this one message.
  message("signal", "a", "Rock   climbing tonight in new york city?");
  message("signal", "a", "Mein e-bike ist kaputt");
  // A near miss for each label: a hyphen instead of the blank, a comma inside the phrase, and a
  // letter right after "e-bike".
  message("signal", "b", "rock-climbing, new york, city, e-biker");
  pass();
  EXPECT_TRUE(edge(two, a, "topic_of"));
  EXPECT_TRUE(edge(three, a, "topic_of"));
  EXPECT_TRUE(edge(bike, a, "topic_of"));
  EXPECT_FALSE(edge(two, b, "topic_of"));
  EXPECT_FALSE(edge(three, b, "topic_of"));
  EXPECT_FALSE(edge(bike, b, "topic_of"));
}

TEST_F(sideways_links, AWordThatIsATopicAndBeginsAPhraseMatchesAsBoth) {
  const auto climbing = node("topic", "topic:climbing", "Climbing");
  const auto gym = node("topic", "topic:climbing-gym", "Climbing gym");
  // Starts with the word that ends "Climbing gym", so the two phrases overlap in a text that
  // contains both. In thread a only its first word occurs, which is not enough.
  const auto wall = node("topic", "topic:gym-wall", "Gym wall time");
  const auto a = thread("signal", "a", "direct");
  const auto b = thread("signal", "b", "direct");
  const auto c = thread("signal", "c", "direct");
  message("signal", "a", "climbing gym at noon");
  message("signal", "b", "Climbing, gym and wall time");
  // Holds the single word and both phrases, with "gym" shared between them. A matcher that used up
  // words after a hit, or stopped at the first label found, would miss at least one of the three.
  message("signal", "c", "the climbing  gym wall time");
  pass();
  EXPECT_TRUE(edge(climbing, a, "topic_of"));
  EXPECT_TRUE(edge(gym, a, "topic_of"));
  EXPECT_FALSE(edge(wall, a, "topic_of"));
  EXPECT_TRUE(edge(climbing, b, "topic_of"));
  EXPECT_FALSE(edge(gym, b, "topic_of"));   // a comma between the words
  EXPECT_FALSE(edge(wall, b, "topic_of"));
  EXPECT_TRUE(edge(climbing, c, "topic_of"));
  EXPECT_TRUE(edge(gym, c, "topic_of"));    // white space runs collapse to one blank
  EXPECT_TRUE(edge(wall, c, "topic_of"));
}

// Five members share one direct chat, and each of the four who must get no link is ruled out for a
// different reason: an ended membership, an inactive node, a full list of interests, or being the
// owner.
TEST_F(sideways_links, OnlyActiveMembersWhoseInterestsAreNotFullAreLinked) {
  const auto topic = node("topic", "topic:bouldern", "Bouldern");
  const auto direct = thread("signal", "+4412", "direct");
  const auto sam = node("contact", "contact:signal:+4412", "a number ending 4412");
  const auto left = node("contact", "contact:signal:+4413", "a number ending 4413");
  const auto gone = node("person", "person:gone", "Gone");
  const auto full = node("person", "person:full", "Full");
  for (auto who : {sam, left, gone, full, owner}) member(who, direct);
  // Here the membership edge is inactive while the node stays active. The next statement does the
  // reverse for gone, so the pass has to check both statuses.
  g.con.exec("UPDATE graph_edges SET status = 'superseded' WHERE type = 'member_of' AND src_id = ?", {left});
  g.con.exec("UPDATE graph_nodes SET status = 'superseded' WHERE id = ?", {gone});
  g.con.commit();
  // Full already holds as many interests as a person keeps.
  for (std::size_t i = 0; i < links::INTEREST_FANOUT; ++i) {
    Fields f;
    f.evidence = {"test:interest"};
    // Twelve links bring Full exactly to INTEREST_FANOUT. Their labels do not occur in the
    // message, so the new topic would be a thirteenth interest and not a repeat.
    add_edge(g.con, g.clock, full, node("topic", "topic:old" + std::to_string(i), "Old topic " + std::to_string(i)),
             "interested_in", f);
  }
  // Written by the owner, and still the source of Sam's interest: in a direct chat the members are
  // linked whoever wrote the hit.
  const auto hit = message("signal", "+4412", "Lust auf Bouldern?", "2025-02-20T10:00:00Z", "me", "", true);

  pass();
  const auto link = edge(sam, topic, "interested_in");
  ASSERT_TRUE(link);
  // Interest evidence begins with the thread's node and continues with the messages that hit, so
  // the link shows through which chat it came about.
  EXPECT_EQ(link->evidence(), ordered_json::array({"graph_node:" + std::to_string(direct), ref(hit)}));
  EXPECT_FALSE(edge(left, topic, "interested_in"));
  EXPECT_FALSE(edge(gone, topic, "interested_in"));
  EXPECT_FALSE(edge(full, topic, "interested_in"));
  EXPECT_FALSE(edge(owner, topic, "interested_in"));
  // The topic and its thread are linked regardless of which members could take the interest.
  EXPECT_TRUE(edge(topic, direct, "topic_of"));
}

// The same topic comes up in a group and in a direct chat, to separate the two rules. In the group
// only Anna is linked, as the writer of a hit; in the direct chat Sam is linked although the owner
// wrote the message.
TEST_F(sideways_links, GroupTopicsLinkOnlyTheirWritersDirectOnesEveryMember) {
  g.con.exec("INSERT INTO entities(id, alias, real_value, kind) VALUES (1, '[[Contact1]]', 'Anna Berg', 'contact')");
  g.con.commit();
  const auto topic = node("topic", "topic:bouldern", "Bouldern");
  // The node key carries the entity's id, and the message below carries that entity's alias. The
  // raw sender "anna@s" appears in neither, so the writer has to be found through the alias.
  const auto anna = node("person", "entity:1", "[[Contact1]]");
  const auto kim = node("contact", "contact:whatsapp:kim@s", "a group participant");
  const auto sam = node("contact", "contact:signal:+4412", "a number ending 4412");
  const auto group = thread("whatsapp", "g1@g.us", "group");
  const auto direct = thread("signal", "+4412", "direct");
  for (auto who : {anna, kim, owner}) member(who, group);
  for (auto who : {sam, owner}) member(who, direct);
  const auto hit = message("whatsapp", "g1@g.us", "Bouldern am Freitag?", "2025-02-20T10:00:00Z", "anna@s", "[[Contact1]]");
  // Kim writes in the group, but not about the topic, so being both a member and a writer there
  // gives no interest.
  message("whatsapp", "g1@g.us", "gern", "2025-02-20T11:00:00Z", "kim@s");
  // A hit by the owner: it creates no edge at the owner node, and it must not show up in Anna's
  // evidence, which lists her own message alone.
  message("whatsapp", "g1@g.us", "Bouldern!", "2025-02-20T12:00:00Z", "me", "", true);
  const auto mine = message("signal", "+4412", "Lust auf Bouldern?", "2025-02-20T10:00:00Z", "me", "", true);

  pass();
  const auto writer = edge(anna, topic, "interested_in");
  ASSERT_TRUE(writer);
  EXPECT_EQ(writer->evidence(), ordered_json::array({"graph_node:" + std::to_string(group), ref(hit)}));
  EXPECT_FALSE(edge(kim, topic, "interested_in"));
  const auto member_link = edge(sam, topic, "interested_in");
  ASSERT_TRUE(member_link);
  EXPECT_EQ(member_link->evidence(), ordered_json::array({"graph_node:" + std::to_string(direct), ref(mine)}));
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edges WHERE src_id = " + std::to_string(owner) +
                    " OR dst_id = " + std::to_string(owner)),
            2);   // the owner's two memberships only
}

// Six chats give twelve edges, far below LINK_BATCH, so one commit has to cover them.
TEST_F(sideways_links, APassWritesItsEdgesInOneTransaction) {
  node("topic", "topic:bouldern", "Bouldern");
  constexpr int threads = 6;
  for (int i = 0; i < threads; ++i) {
    const std::string chat = "+44" + std::to_string(i);
    const auto t = thread("signal", chat, "direct");
    member(node("contact", "contact:signal:" + chat, "a number"), t);
    message("signal", chat, "Bouldern am Freitag?", "2025-02-20T10:00:00Z", chat);
  }
  int commits = 0;
  // The trace sees each statement's text, and comparing it with "COMMIT" counts finished
  // transactions. The callback holds a reference to a local variable, so it is removed again right
  // after the pass.
  g.con.set_trace([&](std::string_view sql) { commits += sql == "COMMIT"; });
  const Tally t = pass();
  g.con.set_trace({});
  EXPECT_EQ(t.created, 2 * threads);   // topic_of and interested_in per thread
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edges WHERE type IN ('topic_of', 'interested_in')"), 2 * threads);
  EXPECT_EQ(commits, 1);

  commits = 0;
  g.con.set_trace([&](std::string_view sql) { commits += sql == "COMMIT"; });
  const Tally again = pass();
  g.con.set_trace({});
  EXPECT_EQ(again.created + again.updated, 0);
  // With nothing to write the pass must not even commit an empty transaction.
  EXPECT_EQ(commits, 0);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edges WHERE type IN ('topic_of', 'interested_in')"), 2 * threads);
}

TEST_F(sideways_links, ThreadsAndPeopleKeepTheirStrongestTopicsAndARerunWritesNone) {
  // Sam's one chat names 25 topics, topic k in 26 - k messages; "Wandern"
  // comes up in 22 other chats.
  const auto sam = node("contact", "contact:signal:+4400", "a number");
  const auto chat = thread("signal", "+4400", "direct");
  member(sam, chat);
  std::vector<std::int64_t> topics;
  auto label = [](int k) { return std::string("thema") + (k < 10 ? "0" : "") + std::to_string(k); };
  for (int k = 1; k <= 25; ++k) topics.push_back(node("topic", "topic:" + label(k), label(k)));
  // Message j names topics 1 to j, so topic 1 has 25 hits and topic 25 has one. Strength falls
  // strictly with k, and no tie can blur which topics are kept.
  for (int j = 1; j <= 25; ++j) {
    std::string body = "heute:";
    for (int k = 1; k <= j; ++k) body += " " + label(k);
    message("signal", "+4400", body, "2025-02-20T10:" + std::string(j < 10 ? "0" : "") + std::to_string(j) + ":00Z",
            "+4400");
  }
  // Twenty-two chats exceed both TOPIC_FANOUT and INTEREST_FANOUT, so a bound applied per topic by
  // mistake would cut these links.
  const auto hiking = node("topic", "topic:wandern", "Wandern");
  for (int i = 1; i <= 22; ++i) {
    const std::string other = "+45" + std::to_string(i);
    const auto t = thread("signal", other, "direct");
    member(node("contact", "contact:signal:" + other, "a number"), t);
    message("signal", other, "Wandern am Sonntag?", "2025-02-21T10:00:00Z", other);
  }

  const Tally first = pass();
  auto count = [&](const std::string& where) { return g.count("SELECT COUNT(*) FROM graph_edges WHERE " + where); };
  const std::string from_sam = "type = 'interested_in' AND src_id = " + std::to_string(sam);
  EXPECT_EQ(count(from_sam), static_cast<std::int64_t>(links::INTEREST_FANOUT));
  for (int k = 1; k <= 25; ++k) {
    // Sam keeps topics 1 to 12 and his chat topics 1 to 20. Topics 13 to 20 are thus linked to the
    // thread but not to him.
    EXPECT_EQ(edge(sam, topics[k - 1], "interested_in").has_value(), k <= 12) << label(k);
    EXPECT_EQ(edge(topics[k - 1], chat, "topic_of").has_value(), k <= 20) << label(k);
  }
  // The bounds hold per thread and per person, not per topic.
  EXPECT_EQ(count("type = 'topic_of' AND src_id = " + std::to_string(hiking)), 22);
  EXPECT_EQ(count("type = 'interested_in' AND dst_id = " + std::to_string(hiking)), 22);
  const auto total = count("1");
  // The memberships were added by the test, so the rest must be the pass's own: 20 + 12 for Sam's
  // chat and 22 + 22 for the hiking chats, 76 in all.
  EXPECT_EQ(first.created, total - count("type = 'member_of'"));

  // The 5 topics and 13 interests that lost out must stay out: a rerun may not treat them as
  // missing links and add them.
  const Tally again = pass();
  EXPECT_EQ(again.created + again.updated, 0);
  EXPECT_EQ(count("1"), total);
}

// The 120 chats need 3840 edges, which is three full batches of 1000 and one of 840, so a stop at
// the second commit leaves a real remainder. The finished result is compared with a pass that was
// never interrupted.
TEST_F(sideways_links, APassKilledHalfWayIsFinishedByTheNextToTheSameEdges) {
  std::string topics_named;
  for (int k = 1; k <= 20; ++k) {
    const std::string label = std::string("thema") + (k < 10 ? "0" : "") + std::to_string(k);
    node("topic", "topic:" + label, label);
    topics_named += " " + label;
  }
  // Each chat names each of the 20 topics once, so they tie and a person can keep just 12. The
  // comparison at the end therefore also requires that ties fall the same way after an
  // interruption.
  for (int i = 0; i < 120; ++i) {
    const std::string chat = "+46" + std::to_string(i);
    const auto t = thread("signal", chat, "direct");
    member(node("contact", "contact:signal:" + chat, "a number"), t);
    message("signal", chat, "heute:" + topics_named, "2025-02-20T10:00:00Z", chat);
  }
  // The same profile, untouched, for one uninterrupted pass.
  const std::string whole_path = (g.dir.path() / "whole.db").string();
  // Copied before the first pass, with node and message ids unchanged, since the edges and
  // evidence of both databases are compared by id. SQLite refuses VACUUM inside an open
  // transaction, so the setup must be committed by now.
  g.con.exec("VACUUM INTO ?", {whole_path});
  // Leaves out edge ids and times and sorts by ends and type, so two databases compare equal when
  // their links agree, whatever the order they were written in.
  auto edges_of = [](store::Db& con) {
    std::vector<std::string> out;
    for (const auto& r : con.query("SELECT src_id, dst_id, type, evidence, status FROM graph_edges ORDER BY src_id, dst_id, type"))
      out.push_back(std::to_string(r.get_int("src_id")) + " " + std::to_string(r.get_int("dst_id")) + " " +
                    r.get_text("type") + " " + r.get_text("evidence") + " " + r.get_text("status"));
    return out;
  };
  const auto before = g.count("SELECT COUNT(*) FROM graph_edges");

  // A process that dies as its second batch would commit, as kill -9 would leave it.
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  // The child opens its own connection, because an SQLite connection must not be used across a
  // fork. It leaves through _exit, so neither destructors nor the test framework's shutdown run in
  // it.
  if (child == 0) {
    auto con = store::Db::open(g.path);
    int commits = 0;
    con.set_trace([&](std::string_view sql) {
      if (sql == "COMMIT" && ++commits == 2) _exit(9);
    });
    Tally t;
    links::project(con, g.clock, t, owner);
    // Reached only if the pass made fewer than two commits. The exit status is then 0, and the
    // parent's check for 9 fails.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 9);
  // The first batch is in the file and the second is gone as a whole: 1000 edges more than before,
  // with no part of a batch left behind.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edges"), before + static_cast<std::int64_t>(links::LINK_BATCH));
  // The pass cut short left no mark: the next one runs whole.
  EXPECT_FALSE(store::kv_get(g.con, links::PASS_MARK_KEY));

  pass();
  auto whole = store::Db::open(whole_path);
  Tally t;
  links::project(whole, g.clock, t, owner);
  // The untouched copy starts with no topic links, so its tally is the full number: 120 chats
  // times 20 topic links and 12 interests, 3840.
  EXPECT_EQ(t.created, 120 * static_cast<std::int64_t>(links::TOPIC_FANOUT + links::INTEREST_FANOUT));
  EXPECT_EQ(edges_of(g.con), edges_of(whole));
}

TEST_F(sideways_links, ARerunOnUnchangedInputsReadsNothingAndTheNextChangeIsLinked) {
  const auto topic = node("topic", "topic:klettern", "Klettern");
  const auto kim = node("contact", "contact:signal:+4800", "a number");
  const auto a = thread("signal", "+4800", "direct");
  member(kim, a);
  message("signal", "+4800", "Klettern heute?", "2025-02-20T10:00:00Z", "+4800");
  const Tally first = pass();
  EXPECT_EQ(first.created, 2);

  std::vector<std::string> statements;
  g.con.set_trace([&](std::string_view sql) { statements.emplace_back(sql); });
  const Tally again = pass();
  g.con.set_trace(nullptr);
  EXPECT_EQ(again.created + again.updated, 0);
  // The rerun may still query what it needs to compare its inputs with the mark. Ruled out are the
  // costly reads, those of message bodies and of the existing links.
  for (const auto& sql : statements) {
    EXPECT_EQ(sql.find("body"), std::string::npos) << sql;
    EXPECT_EQ(sql.find("FROM graph_edges WHERE type IN"), std::string::npos) << sql;
  }

  // A new chat about the same topic: the next pass links it.
  const auto b = thread("signal", "+4801", "direct");
  // Thread b has no member, so its topic link is the one edge the third pass can create.
  message("signal", "+4801", "Klettern morgen", "2025-02-21T10:00:00Z", "+4801");
  const Tally third = pass();
  EXPECT_EQ(third.created, 1);
  EXPECT_TRUE(edge(topic, b, "topic_of"));
  // And a change of the graph alone (an owner's rejection) is seen too.
  set_edge_status(g.con, g.clock, edge(topic, a, "topic_of")->id, "rejected");
  statements.clear();
  g.con.set_trace([&](std::string_view sql) { statements.emplace_back(sql); });
  pass();
  g.con.set_trace(nullptr);
  // No message changed after the third pass, so reading bodies again shows that the edge's new
  // status alone made the mark outdated.
  EXPECT_TRUE(std::any_of(statements.begin(), statements.end(),
                          [](const std::string& sql) { return sql.find("body") != std::string::npos; }));
}

TEST_F(sideways_links, TheTidyPrunesTopicLinksPastTheirBoundKeepingDecidedOnesAndTheOwners) {
  // Links as an unbounded pass left them: one thread with 30 topics, one
  // person and the owner with 30 interests each, written weakest last.
  const auto chat = thread("signal", "+4700", "direct");
  const auto kim = node("contact", "contact:signal:+4700", "a number");
  member(kim, chat);
  std::vector<std::int64_t> topics;
  for (int k = 1; k <= 30; ++k) topics.push_back(node("topic", "topic:t" + std::to_string(k), "thema" + std::to_string(k)));
  Fields f;
  f.evidence = {"message:1"};
  f.confidence = links::TOPIC_CONFIDENCE;
  f.queue = false;
  std::vector<std::int64_t> of, interest;
  // The order of writing stands for strength here, because the pruning ranks active links by it:
  // index 0 is the strongest and index 29 the weakest.
  for (const auto t : topics) {
    of.push_back(add_edge(g.con, g.clock, t, chat, "topic_of", f));
    interest.push_back(add_edge(g.con, g.clock, kim, t, "interested_in", f));
    add_edge(g.con, g.clock, owner, t, "interested_in", f);
  }
  // The owner confirmed the thread's 25th topic and rejected Kim's 3rd
  // interest; a merge superseded Kim's first.
  g.con.exec("UPDATE graph_edges SET user_confirmed = 1 WHERE id = ?", {of[24]});
  set_edge_status(g.con, g.clock, interest[2], "rejected");
  set_edge_status(g.con, g.clock, interest[0], "superseded");
  g.con.commit();

  // The thread has 30 links and keeps 20, so 10 go. Kim has 29 that count, since the superseded
  // one does not, and keeps 12, so 17 go: 27 together.
  EXPECT_EQ(links::prune_topic_links(g.con), (30 - 20) + (30 - 12 - 1));
  auto kept = [&](std::int64_t id) { return g.count("SELECT COUNT(*) FROM graph_edges WHERE id = " + std::to_string(id)) == 1; };
  // The decided link takes the first place, then the oldest active ones; the
  // superseded one is neither counted before them nor deleted.
  for (int k = 0; k < 30; ++k) {
    // The confirmed link at index 24 uses one of the 20 places, leaving 19 for indexes 0 to 18.
    // For Kim the rejected link at index 2 uses one of 12, the active ones at 1 and 3 to 12 the
    // other 11, and the superseded index 0 stays on top of the bound.
    EXPECT_EQ(kept(of[k]), k < 19 || k == 24) << k;
    EXPECT_EQ(kept(interest[k]), k <= 12) << k;
  }
  // The owner's 30 links are far past the bound and still untouched, as the pruning leaves the
  // owner node out.
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edges WHERE type = 'interested_in' AND src_id = " + std::to_string(owner)), 30);
  EXPECT_EQ(links::prune_topic_links(g.con), 0);

  // The next pass finds every bounded node full: it writes no topic link.
  for (int k = 1; k <= 30; ++k) message("signal", "+4700", "heute thema" + std::to_string(k), "2025-02-20T10:00:00Z", "+4700");
  const auto before = g.count("SELECT COUNT(*) FROM graph_edges");
  // The chat now mentions all 30 topics, the pruned ones included. If the pass did not count the
  // links already there, it would bring the deleted ones back.
  pass();
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edges"), before);
}

TEST(busy_profile_plans, PerRowStatementsOfThePassesSearchTheirTablesByIndex) {
  // What the projection, the link pass and the relationship sweep run per
  // row (or once over a window): none may read a whole table to answer.
  GraphDb g;
  // The key range from 'entity:' up to 'entity;' covers exactly the keys with that prefix, since
  // ';' directly follows ':' in ASCII, and unlike a function on the column it can use an index.
  const std::vector<std::string> statements{
      "SELECT 1 FROM graph_edges WHERE src_id = ? AND dst_id = ? AND type = ?",
      "SELECT 1 FROM graph_edges WHERE (src_id = ?1 AND dst_id = ?2) OR (src_id = ?2 AND dst_id = ?1) LIMIT 1",
      "SELECT id FROM entities WHERE alias = ?",
      "SELECT id FROM graph_nodes WHERE node_key = ? AND type != 'obligation' ORDER BY id LIMIT 1",
      "SELECT id, node_key FROM graph_nodes WHERE node_key >= 'entity:' AND node_key < 'entity;' "
      "AND type != 'obligation' ORDER BY id",
      "SELECT source, chat_id, sender_raw, sender_alias, is_from_me FROM messages WHERE id = ?",
      "SELECT source, payload FROM events WHERE id = ?",
      "SELECT message_id FROM memory_support WHERE memory_id = ? ORDER BY message_id",
      "SELECT sender_alias FROM messages WHERE source = ? AND sender_raw = ? AND sender_alias IS NOT NULL "
      "AND sender_alias != '' GROUP BY sender_alias ORDER BY MAX(ts) DESC, MAX(id) DESC",
      "SELECT ts, is_from_me, COALESCE(length(body), 0), source, chat_id, sender_raw FROM messages "
      "WHERE ts >= ?1 AND ts <= ?2 ORDER BY ts, id",
      "SELECT id, ts, source, chat_id, sender_raw, sender_alias, is_from_me, body FROM messages "
      "WHERE source != 'manual' AND ts >= ? ORDER BY ts DESC, id DESC LIMIT ?",
  };
  // EXPLAIN QUERY PLAN prepares a statement without running it, so the parameters can stay
  // unbound. SQLite writes SCAN for a walk through a whole table or index and SEARCH for a bounded
  // lookup; a single SCAN of a listed table fails.
  for (const auto& sql : statements) {
    std::string plan;
    for (const auto& r : g.con.query("EXPLAIN QUERY PLAN " + sql)) plan += r.get_text("detail") + "; ";
    for (const char* table : {"graph_edges", "graph_nodes", "messages", "entities", "events", "memory_support"})
      EXPECT_EQ(plan.find(std::string("SCAN ") + table), std::string::npos) << sql << "\n" << plan;
  }
  // The memberships of the people who may still take an interest: one
  // search of each one's edges, in the order of the list.
  {
    // In SQLite a CROSS JOIN keeps its left side as the outer loop. That makes the id list drive
    // the lookups and keeps its order, where a plain join would let the planner start from the
    // edges.
    std::string plan;
    for (const auto& r : g.con.query("EXPLAIN QUERY PLAN SELECT e.dst_id, e.src_id FROM json_each(?) AS j CROSS JOIN "
                                     "graph_edges AS e ON e.src_id = j.value AND e.type = 'member_of' AND "
                                     "e.status = 'active'",
                                     {std::string("[1,2]")}))
      plan += r.get_text("detail") + "; ";
    EXPECT_NE(plan.find("SEARCH e USING INDEX"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("SCAN e"), std::string::npos) << plan;
  }
  // A knowledge record read by id through its view (once per cited memory)
  // searches on type, collection and id, not the whole collection.
  for (const char* sql : {"SELECT key, evidence FROM memory_items WHERE id = ?", "SELECT * FROM obligations WHERE id = ?"}) {
    std::string plan;
    for (const auto& r : g.con.query(std::string("EXPLAIN QUERY PLAN ") + sql)) plan += r.get_text("detail") + "; ";
    // SQLite prints "<expr>" for an indexed expression, so this reads as three equalities and not
    // as "greater or equal". A search on the type alone would print a shorter list and fail.
    EXPECT_NE(plan.find("(type=? AND <expr>=? AND <expr>=?)"), std::string::npos) << sql << "\n" << plan;
  }
}

TEST_F(sideways_links, AnOwnerRejectedEdgeIsNeverRecreated) {
  const auto topic = node("topic", "topic:klettern", "Klettern");
  const auto a = thread("signal", "a", "direct");
  message("signal", "a", "Klettern heute", "2025-02-20T10:00:00Z");
  pass();
  const auto link = *edge(topic, a, "topic_of");
  set_edge_status(g.con, g.clock, link.id, "rejected");
  // The new message changes the inputs, so the second pass does run the topic rule and meets the
  // rejected edge, instead of stopping at the mark.
  message("signal", "a", "Klettern morgen", "2025-02-21T10:00:00Z");
  const Tally t = pass();
  EXPECT_EQ(t.created + t.updated, 0);
  const auto after = *edge(topic, a, "topic_of");
  EXPECT_EQ(after.status, "rejected");
  // The new hit is not added to the evidence either: an existing edge is left entirely as it was.
  EXPECT_EQ(after.evidence(), link.evidence());
}

// One message ties the three nodes together: the claim names it in source_ref, the event's payload
// in source_record_id, and its chat gives the thread. The claim and the event are thus linked
// without naming each other.
TEST_F(sideways_links, ClaimsLinkTheirThreadsAndEvents) {
  const auto t = thread("signal", "a", "direct");
  const auto m = message("signal", "a", "Dinner on Friday");
  // Has neither a chat nor an event, so the claim that cites it ends with no edges at all.
  const auto manual = message("manual", "", "a note");
  const auto row = event_row(ordered_json{{"source_record_id", ref(m)}, {"title", "Dinner"}});
  const auto event = node("event", "event:" + std::to_string(row), "Dinner", ordered_json::object(),
                          {"events:" + std::to_string(row)});
  const auto claim = node("claim", "claim:reasoning:1", "Dinner plan", ordered_json{{"source_ref", ref(m)}},
                          {"intake_reasoning:1", "messages:" + std::to_string(m)});
  const auto lonely = node("claim", "claim:reasoning:2", "A note", ordered_json{{"source_ref", ref(manual)}},
                           {"intake_reasoning:2"});
  const auto revision = g.count("SELECT COALESCE(MAX(revision), 0) FROM graph_changes");
  pass();
  EXPECT_EQ(g.count("SELECT COALESCE(MAX(revision), 0) FROM graph_changes"), revision);   // nothing queued
  const auto mentioned = edge(claim, t, "mentioned_in");
  ASSERT_TRUE(mentioned);
  EXPECT_EQ(mentioned->confidence, 0.6);
  EXPECT_EQ(mentioned->evidence(), ordered_json::array({ref(m)}));
  const auto about = edge(claim, event, "about");
  ASSERT_TRUE(about);
  // A claim's link to an event cites the event row first and then the message they share.
  EXPECT_EQ(about->evidence(), ordered_json::array({"events:" + std::to_string(row), ref(m)}));
  EXPECT_TRUE(edge(event, t, "mentioned_in"));
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edges WHERE src_id = " + std::to_string(lonely)), 0);
}

TEST_F(sideways_links, EventLocationsResolveToAliasSafePlaces) {
  g.con.exec("INSERT INTO entities(id, alias, real_value, kind) VALUES (7, '[[Contact7]]', 'Anna Berg', 'contact')");
  g.con.commit();
  const auto hall = node("place", "place:1", "Climbing Hall");
  // Both place labels occur as whole words in "The climbing hall, north entrance"; with four
  // characters this one just reaches CONTAINED_PLACE_MIN. The expected match is the longer label.
  node("place", "place:2", "Hall");
  struct Case {
    std::string location;
    std::optional<std::int64_t> place;   // 0: a new place from the text; none: no place
  };
  // Besides the two texts that lead to a place, the list holds web addresses with and without a
  // scheme, a blank text, and lengths just outside the limits: 2 is below PLACE_TEXT_MIN and 121
  // above PLACE_TEXT_MAX.
  const std::vector<Case> cases{
      {"Anna Berg's flat", 0},
      {"www.example.org/meet", std::nullopt},
      {"https://meet.example.org/x", std::nullopt},
      {"The climbing hall, north entrance", hall},
      {"  ", std::nullopt},
      {"ab", std::nullopt},
      {std::string(121, 'x'), std::nullopt},
  };
  // Filled in the order of cases, so events[i] belongs to cases[i]; the check of the new place
  // below relies on index 0 being the flat.
  std::vector<std::int64_t> events;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto row = event_row(ordered_json{{"location", cases[i].location}});
    events.push_back(node("event", "event:" + std::to_string(row), "Meeting", ordered_json::object(),
                          {"events:" + std::to_string(row)}));
  }
  pass();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].location);
    const auto links = g.count("SELECT COUNT(*) FROM graph_edges WHERE type = 'located_at' AND src_id = " +
                               std::to_string(events[i]));
    if (!cases[i].place) {
      EXPECT_EQ(links, 0);
    } else if (*cases[i].place) {
      EXPECT_TRUE(edge(events[i], *cases[i].place, "located_at"));
    } else {
      // The id of a new place is not known beforehand, so only the number of links is checked
      // here; the node itself is read after the loop.
      EXPECT_EQ(links, 1);
    }
  }
  const auto flat = g.con.query_one(
      "SELECT n.node_key, n.label, n.props, n.confidence FROM graph_edges e JOIN graph_nodes n ON n.id = e.dst_id "
      "WHERE e.type = 'located_at' AND e.src_id = ?",
      {events[0]});
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->get_text("label"), "[[Contact7]]'s flat");
  // The key is the normalised label, with the real name already replaced by the alias. Trimming
  // removes the leading brackets, while the closing pair is inside the text and stays.
  EXPECT_EQ(flat->get_text("node_key"), "place:text:contact7]]'s flat");
  EXPECT_EQ(ordered_json::parse(flat->get_text("props")),
            (ordered_json{{"source", "event_location"}, {"basis", "location_text"}}));
  EXPECT_EQ(flat->get_double("confidence"), 0.5);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_nodes WHERE lower(node_key) LIKE '%anna berg%' OR "
                    "lower(label) LIKE '%anna berg%'"),
            0);
  // The same text again finds the same place; a second pass writes nothing.
  const auto row = event_row(ordered_json{{"location", "Anna Berg's  flat."}});
  const auto again = node("event", "event:" + std::to_string(row), "Again", ordered_json::object(),
                          {"events:" + std::to_string(row)});
  const Tally t = pass();
  // The double blank and the final dot vanish in normalising, so the key equals the first one. The
  // one thing created is the new event's link, not a second place.
  EXPECT_EQ(t.created, 1);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_nodes WHERE node_key LIKE 'place:text:%'"), 1);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edges WHERE type = 'located_at' AND src_id = " + std::to_string(again)),
            1);
  const Tally quiet = pass();
  EXPECT_EQ(quiet.created + quiet.updated, 0);
}

TEST(sideways_links_salience, ScoresAddUp) {
  const auto now = testing::at(2025, 3, 1, 9, 0);
  // "topic" is left out on purpose, so the nodes of that type below take the default rank 8, the
  // same as the listed "claim".
  const std::map<std::string, int> order{{"person", 0}, {"contact", 0}, {"obligation", 1}, {"event", 2},
                                         {"place", 3},  {"thread", 4},  {"participant", 5}, {"claim", 8}};
  const ordered_json bare{{"user_confirmed", 0}, {"confidence", 0.5}, {"type", "topic"},
                          {"updated_at", "2025-03-01T09:00:00Z"}};
  // With the default rank and no edges, what remains is 0.4 for the confidence of 0.5 and the full
  // 0.5 for a stamp equal to now.
  EXPECT_EQ(links::drawing_salience(bare, ordered_json::array(), now, order, std::nullopt), 0.9);
  ordered_json confirmed = bare;
  confirmed["user_confirmed"] = 1;
  EXPECT_EQ(links::drawing_salience(confirmed, ordered_json::array(), now, order, "remind"), 3.5);
  // Type rank, edges, an aged and an unreadable stamp, the other verdict.
  ordered_json person{{"user_confirmed", false}, {"confidence", 1.7}, {"type", "person"},
                      {"updated_at", "2025-02-14T09:00:00"}};
  const ordered_json edges = ordered_json::array({{{"user_confirmed", 1}, {"confidence", 0.4}},
                                                  {{"user_confirmed", 0}, {"confidence", 0.9}}});
  // 0.8 + 0.96 + 0.08 + 1.08 + 0.5 * (1 - 15/30) + 0.3
  EXPECT_EQ(links::drawing_salience(person, edges, now, order, "changed"), 3.47);
  person["updated_at"] = "yesterday";
  // An unreadable stamp raises no error and simply earns nothing for recency: 3.47 less 0.25, and
  // less the 0.3 of the missing verdict, is 2.92.
  EXPECT_EQ(links::drawing_salience(person, edges, now, order, std::nullopt), 2.92);
}

}  // namespace
}  // namespace kavio::graph
