/*
 * Runs the social attention duty against a fresh database: each test writes people, promises,
 * messages or calendar events, calls the duty and compares what it reports with those records. The
 * fixture's helpers return the ids from which expected refs such as "obligation:<id>" and
 * "event:<id>" are built. Tests that concern only the finding of reasons call reasons; those that
 * concern cases opening or being withdrawn call check and read the responsibilities rows. The
 * clock stands still, so horizons and weekday texts can be worked out exactly.
 */
#include "responsibility/social_attention.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "commitments/obligations.hpp"
#include "graph/edges.hpp"
#include "graph/nodes.hpp"
#include "graph/project.hpp"
#include "responsibility/responsibility.hpp"
#include "responsibility/responsibility_work.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::social_attention {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono;

// The helpers depend on order: person() must come before promise(), which looks up the creditor's
// alias with at() and throws for a node it does not know.
class social_attention_test : public ::testing::Test {
 protected:
  // The owner node has to exist before any helper runs, because person() draws its relationship
  // edge from it.
  void SetUp() override {
    path = store::testing::fresh_db_copy(dir.path());
    con = store::Db::open(path);
    graph::Fields f;
    f.label = "You";
    owner = graph::upsert_node(con, clock, "person", "owner", json::object(), f);
  }

  // A vaulted person with a graph node, and optionally an owner edge to them.
  std::int64_t person(const std::string& name, const std::string& edge = "", const json& props = json::object()) {
    // The running number keeps aliases distinct even for equal names: the first person of a test
    // is "[[Contact1]]", the second "[[Contact2]]".
    const std::string alias = "[[Contact" + std::to_string(++people_) + "]]";
    con.exec("INSERT INTO entities(alias, real_value, kind) VALUES (?, ?, 'contact')", {alias, name});
    // Read at once after the insert: upsert_node below writes to the same connection, and the last
    // row id could then belong to another row.
    const auto entity = con.last_insert_rowid();
    con.commit();
    graph::Fields f;
    f.label = name;
    const auto node = graph::upsert_node(con, clock, "person", "entity:" + std::to_string(entity), json::object(), f);
    aliases[node] = alias;
    if (!edge.empty()) graph::add_edge(con, clock, owner, node, edge, props);
    return node;
  }
  // Opens an obligation with the owner as debtor. The creditor is given as the person's alias, not
  // as a name or node id. With confirmed set to false the duty reports "commitment_unconfirmed"
  // instead of a reason.
  std::int64_t promise(std::int64_t to, const std::string& what, bool confirmed = true) {
    commitments::obligations::OpenArgs a;
    a.debtor = "owner";
    a.creditor = aliases.at(to);
    a.what = what;
    a.state = "promised";
    a.user_confirmed = confirmed;
    return commitments::obligations::open(con, clock, a);
  }
  // Stores a one-hour calendar event starting in_hours after the fixed time. The title alone
  // decides whether it counts as a birthday, so plain plans are written with it too. With in_graph
  // false only the events row exists, which the duty reports as "date_not_in_graph_yet".
  std::int64_t birthday(const std::string& title, int in_hours, bool in_graph = true) {
    const std::string ts = util::iso_utc(clock.now() + hours(in_hours));
    const json payload = {{"title", title}};
    con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES (?, ?, 'calendar', ?)",
             {ts, util::iso_utc(clock.now() + hours(in_hours + 1)), payload.dump()});
    const auto id = con.last_insert_rowid();
    con.commit();
    if (in_graph) {
      graph::Fields f;
      f.label = title;
      // The key is made from the same source, payload text, id and start time as the stored row,
      // so that the node belongs to exactly this event.
      graph::upsert_node(con, clock, "event", graph::project::event_node_key_text("calendar", payload.dump(), id, ts),
                         payload, f);
    }
    return id;
  }
  // Turns the missing list into an object from source ref to reason. If a ref were listed twice,
  // the later reason would win.
  json missing_of(const json& receipt) {
    json out = json::object();
    for (const auto& m : receipt["missing"]) out[m["source_ref"].get<std::string>()] = m["reason"];
    return out;
  }
  // Reads cases in every state, oldest first, so a withdrawn case can still be examined at index
  // 0.
  std::vector<store::Row> cases() {
    return con.query("SELECT * FROM responsibilities WHERE source_reason = 'social_attention_due' ORDER BY id");
  }

  // Members are destroyed in reverse order: the connection declared below goes first, then the
  // directory that holds its file.
  kavio::util::testing::TempDir dir;
  std::string path;
  store::Db con;
  // This is a Monday. Twenty hours later is Tue 02 Jun and two days earlier is Sat 30 May, the
  // dates the expected lines contain.
  util::FixedClock clock{*util::parse_iso_utc("2026-06-01T09:00:00Z")};
  // There is no social_attention section, so the defaults apply: seven days ahead and the words
  // "birthday" and "geburtstag".
  const json cfg = {{"timezone", "UTC"}};
  std::int64_t owner = 0;
  int people_ = 0;
  std::map<std::int64_t, std::string> aliases;
};

// Follows one case from opening through an unchanged second round to withdrawal, checking the
// stored row at each end.
TEST_F(social_attention_test, AnOwedPromiseOpensOneCaseAndItsKeepingWithdrawsIt) {
  const auto mum = person("Maria", "parent_of");
  const auto ob = promise(mum, "Send the photos");
  const json r = check(con, cfg, clock);
  ASSERT_EQ(r["findings"].size(), 1u);
  EXPECT_EQ(r["findings"][0]["kind"], "attention_queued");
  EXPECT_EQ(r["findings"][0]["title"], "Maria");
  EXPECT_EQ(r["next_step"], "responsibility_lane_writes_the_note");
  const auto rows = cases();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].get_int("source_node_id"), mum);
  EXPECT_EQ(rows[0].get_text("operation"), "prepare");
  EXPECT_EQ(rows[0].get_text("judgment"), "Worth your attention: Maria");
  const json payload = json::parse(rows[0].get_text("operation_payload"));
  EXPECT_EQ(payload["deliverable"], true);
  EXPECT_EQ(payload["social_attention"]["fingerprint"].get<std::string>().size(), 64u);
  EXPECT_EQ(payload["social_attention"]["reasons"][0]["line"], "Promised: Send the photos");
  EXPECT_EQ(json::parse(rows[0].get_text("evidence")), json::array({"obligation:" + std::to_string(ob)}));

  // A snapshot taken while the case is open. It is passed to case_current again after the promise
  // is closed, so the change from true to false comes from the records and not from an updated
  // case row.
  const json c = responsibility::as_dict(rows[0]);
  EXPECT_TRUE(case_current(con, clock, c));
  const auto packet = situation(con, cfg, clock, c);
  ASSERT_TRUE(packet);
  EXPECT_EQ((*packet)["lines"], json::array({"Person: Maria", "Promised: Send the photos"}));

  // The same reasons open nothing more.
  EXPECT_TRUE(check(con, cfg, clock)["findings"].empty());
  // An empty findings list would not by itself show that no second row was written, so the rows
  // are counted as well.
  EXPECT_EQ(cases().size(), 1u);

  // This promise is the only reason, so closing it makes case_current false at once, before the
  // next check withdraws the row.
  commitments::obligations::close(con, clock, ob, "done");
  EXPECT_FALSE(case_current(con, clock, c));
  const json after = check(con, cfg, clock);
  EXPECT_EQ(after["retired"], json::array({"responsibility:" + std::to_string(rows[0].get_int("id"))}));
  const auto closed = cases()[0];
  EXPECT_EQ(closed.get_text("state"), "cancelled");
  EXPECT_EQ(json::parse(closed.get_text("result"))["reason"], "reasons_changed");
  EXPECT_EQ(after["next_step"], "wait_for_source_change");
}

// Sets up one record for each way of yielding no case and compares by ref. Entries in the missing
// list that are not in want do not fail the test.
TEST_F(social_attention_test, MissingReasonsNameWhyNothingWasPrepared) {
  struct Case {
    std::string ref, reason;
  };
  std::vector<Case> want;
  // Ruth's edge carries only a work purpose. Her name is still recognised in a title, which is why
  // her birthday below ends in "no_relationship_record" and not in "person_unresolved".
  const auto pal = person("Ruth", "knows", json{{"purposes", {"work_coordination"}}});
  want.push_back({"obligation:" + std::to_string(promise(pal, "Call back", false)), "commitment_unconfirmed"});
  want.push_back({"event:" + std::to_string(birthday("Birthday of Nobody-known", 24)), "person_unresolved"});
  want.push_back({"event:" + std::to_string(birthday("Geburtstag Ruth", 30, false)), "date_not_in_graph_yet"});
  want.push_back({"event:" + std::to_string(birthday("Ruth birthday", 36)), "no_relationship_record"});
  // Three tended people fill the room; the fourth waits.
  for (const char* name : {"Anna", "Bert", "Carl"}) promise(person(name, "child_of"), "Return the book");
  // A "knows" edge can count through its relationship property: Dora gets as far as waiting for
  // room, whereas Ruth and Emil, also joined by "knows", are turned away for want of a
  // relationship.
  const auto fourth = person("Dora", "knows", json{{"relationship", "friend"}});
  promise(fourth, "Bring the ladder");
  // Under review, a tending purpose does not count.
  const auto grouped =
      person("Emil", "knows", json{{"purposes", {"relationship_tending"}}, {"needs_review", "group_evidence"}});
  const auto grouped_promise = promise(grouped, "Share the recipe");
  want.push_back({"obligation:" + std::to_string(grouped_promise), "no_relationship_record"});
  // Waiting is reported against the person's node, not the promise, because a case covers a person
  // with all their reasons.
  want.push_back({"graph_node:" + std::to_string(fourth), "waiting_for_open_work"});

  const json r = check(con, cfg, clock);
  const json missing = missing_of(r);
  // A ref that was never reported reads as null here, so the comparison fails and prints that ref.
  for (const auto& w : want) EXPECT_EQ(missing.value(w.ref, json()), w.reason) << w.ref;
  EXPECT_EQ(r["findings"].size(), 3u);
  EXPECT_EQ(cases().size(), 3u);
}

TEST_F(social_attention_test, PeopleAreNamedAsWholeWordsInAnyLetterCase) {
  const auto ana = person("Ana Berg", "parent_of");
  const auto jurgen = person("Jürgen Groß", "parent_of");
  const auto bob = person("Bob", "parent_of");
  // "Al" stands as a whole word in "Birthday Al" and still names nobody: a name this short is not
  // matched.
  person("Al", "parent_of");
  // A paused person is never named.
  const auto gone = person("Vera Lind", "parent_of");
  con.exec("UPDATE graph_nodes SET status = 'inactive' WHERE id = ?", {gone});
  con.commit();
  struct Case {
    std::string title;
    std::vector<std::int64_t> named;   // empty: nobody
  };
  // Letter case is folded beyond ASCII, so "GROSS" matches "Groß" and "JÜRGEN" matches "Jürgen".
  // Word ends matter: "Ana Bergmann" does not name Ana Berg, nor "Bobby" Bob.
  const std::vector<Case> table = {
      {"Birthday ANA BERG", {ana}},
      {"Birthday (ana berg) and Bob", {ana, bob}},
      {"geburtstag JÜRGEN GROSS", {jurgen}},
      {"Geburtstag jürgen groß", {jurgen}},
      {"Birthday of Ana Bergmann", {}},
      {"Bobby birthday", {}},
      {"Birthday Al", {}},
      {"Birthday Vera Lind", {}},
  };
  std::vector<std::int64_t> ids;
  // The events start 10 to 17 hours ahead, well inside the default seven days, so only the title
  // can decide the result.
  for (std::size_t i = 0; i < table.size(); ++i) ids.push_back(birthday(table[i].title, 10 + static_cast<int>(i)));
  const auto found = reasons(con, responsibility::read_social_attention_settings(cfg), clock);
  const json missing = missing_of(json{{"missing", found.missing}});
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string ref = "event:" + std::to_string(ids[i]);
    std::vector<std::int64_t> got;
    // The map is walked in ascending node id, and the expected lists are written in that order:
    // ana was created before bob.
    for (const auto& [p, list] : found.people)
      for (const auto& r : list)
        if (r.ref == ref) got.push_back(p);
    EXPECT_EQ(got, table[i].named) << table[i].title;
    // An event has exactly one of two fates here: it gives a reason to someone, or it is listed as
    // missing.
    EXPECT_EQ(missing.contains(ref), table[i].named.empty()) << table[i].title;
  }
}

// Every event node carries the custody mark; only a custody event is left out.
TEST_F(social_attention_test, OnlyAnEventMarkedCustodyIsLeftOut) {
  const auto ruth = person("Ruth", "parent_of");
  struct Case {
    std::string title;
    std::string props;   // the event node's props
    bool named;
  };
  // Only a boolean true under the top-level key counts. The text "true" and a nested key do not,
  // the last of two equal keys wins, and an escaped spelling of the key is still the same key.
  const std::vector<Case> table = {
      {"Ruth birthday one", R"({"custody": false})", true},
      {"Ruth birthday two", R"({"custody": true})", false},
      {"Ruth birthday three", R"({"title": "x"})", true},
      {"Ruth birthday four", R"({"custody": "true"})", true},
      {"Ruth birthday five", R"({"custody": true, "custody": false})", true},
      {"Ruth birthday six", R"({"nested": {"custody": true}})", true},
      {"Ruth birthday seven", R"({"c\u0075stody": true})", false},
  };
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < table.size(); ++i) {
    ids.push_back(birthday(table[i].title, 10 + static_cast<int>(i)));
    // birthday() stored the payload as props, so they are replaced afterwards. The titles are
    // unique, so each update reaches one event node.
    con.exec("UPDATE graph_nodes SET props = ? WHERE type = 'event' AND label = ?", {table[i].props, table[i].title});
    con.commit();
  }
  const auto found = reasons(con, responsibility::read_social_attention_settings(cfg), clock);
  const json missing = missing_of(json{{"missing", found.missing}});
  for (std::size_t i = 0; i < table.size(); ++i) {
    const std::string ref = "event:" + std::to_string(ids[i]);
    bool named = false;
    for (const auto& [p, list] : found.people)
      for (const auto& r : list)
        if (r.ref == ref && p == ruth) named = true;
    EXPECT_EQ(named, table[i].named) << table[i].title;
    // A custody event is dropped silently: it gives no reason and leaves no entry in the missing
    // list either.
    EXPECT_FALSE(missing.contains(ref)) << table[i].title;
  }
}

TEST_F(social_attention_test, SettingsFallBackAndDatesFollowTheirWords) {
  struct Case {
    json section;
    int days;
    std::vector<std::string> words;
  };
  // Each setting falls back by itself: 45 and true both give 7 days, while 30 is kept beside an
  // empty word list. A word list is taken or refused whole, so "ok" does not survive next to a
  // blank entry.
  const std::vector<Case> cases{
      {json::object(), 7, {"birthday", "geburtstag"}},
      {{{"lookahead_days", 45}}, 7, {"birthday", "geburtstag"}},
      {{{"lookahead_days", true}}, 7, {"birthday", "geburtstag"}},
      {{{"lookahead_days", 30}, {"date_words", json::array()}}, 30, {"birthday", "geburtstag"}},
      {{{"lookahead_days", 1}, {"date_words", {"Jahrestag"}}}, 1, {"Jahrestag"}},
      {{{"date_words", {"ok", " "}}}, 7, {"birthday", "geburtstag"}},
  };
  for (const auto& c : cases) {
    const auto cf = responsibility::read_social_attention_settings({{"social_attention", c.section}});
    EXPECT_EQ(cf.lookahead_days, c.days) << c.section.dump();
    EXPECT_EQ(cf.date_words, c.words) << c.section.dump();
  }
  const auto ruth = person("Ruth", "partner_of");
  birthday("JAHRESTAG mit Ruth", 20);
  const json cf = {{"timezone", "UTC"}, {"social_attention", {{"date_words", {"Jahrestag"}}}}};
  const auto found = reasons(con, responsibility::read_social_attention_settings(cf), clock);
  ASSERT_EQ(found.people.count(ruth), 1u);
  EXPECT_EQ(found.people.at(ruth)[0].kind, "birthday");
  // The kind and the line say birthday even though the configured word was "Jahrestag". The event
  // starts at 05:00 on the Tuesday.
  EXPECT_EQ(found.people.at(ruth)[0].line, "Birthday: Tue 02 Jun");
  // A plan alone is no reason.
  const auto bo = person("Bodo", "parent_of");
  // The title names Bodo and the date is near, but it holds neither of the default date words.
  birthday("Dinner with Bodo", 20);
  EXPECT_EQ(reasons(con, responsibility::read_social_attention_settings(cfg), clock).people.count(bo), 0u);
}

TEST_F(social_attention_test, UnansweredQuestionsCountInsideTheHorizonAndWithoutAReplyCase) {
  const auto sis = person("Greta", "child_of");
  // Stores an incoming message and the obligation to answer it. Only the message's time is set
  // back, so the horizon and the "since" date must come from the message and not from the opening
  // of the obligation.
  auto asked = [&](int days_ago) {
    con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body) VALUES ('signal', ?, '+1', ?, 'q')",
             {"q" + std::to_string(days_ago), util::iso_utc(clock.now() - hours(24 * days_ago))});
    const auto m = con.last_insert_rowid();
    con.commit();
    commitments::obligations::OpenArgs a;
    a.debtor = "owner";
    a.creditor = aliases.at(sis);
    a.what = "Answer about the trip " + std::to_string(days_ago);
    a.state = "requested";
    a.opened_by = m;
    // The first entry marks the question as unanswered. The second names the message and is what a
    // reply case can share with it.
    a.evidence = std::vector<std::string>{"unanswered:signal:+1", "message:" + std::to_string(m)};
    commitments::obligations::open(con, clock, a);
    return m;
  };
  asked(15);   // past the 14-day horizon
  const auto recent = asked(2);
  auto found = reasons(con, responsibility::read_social_attention_settings(cfg), clock);
  ASSERT_EQ(found.people.count(sis), 1u);
  ASSERT_EQ(found.people.at(sis).size(), 1u);
  EXPECT_EQ(found.people.at(sis)[0].kind, "unanswered");
  EXPECT_EQ(found.people.at(sis)[0].line, "Unanswered since Sat 30 May: Answer about the trip 2");
  EXPECT_EQ(found.people.at(sis)[0].refs.back(), "message:" + std::to_string(recent));

  // A reply case already open on the message takes it over.
  responsibility::OpenCase reply;
  reply.source_node_id = sis;
  reply.source_changed_at = util::iso_utc(clock.now());
  reply.source_reason = "message_needs_reply";
  reply.judgment = "Reply";
  reply.operation = "prepare";
  reply.evidence = {"message:" + std::to_string(recent)};
  const auto id = responsibility::open_case(con, clock, reply);
  // The case is opened with the operation "prepare" and turned into a reply case directly in its
  // row. Its link to the question is the message ref that both hold as evidence.
  con.exec("UPDATE responsibilities SET operation = 'reply' WHERE id = ?", {id});
  con.commit();
  EXPECT_EQ(reasons(con, responsibility::read_social_attention_settings(cfg), clock).people.count(sis), 0u);
}

// A question counts as unanswered when its evidence list holds a text that
// begins "unanswered:", however the stored text spells it.
TEST_F(social_attention_test, TheUnansweredMarkIsReadFromTheEvidenceList) {
  const auto sis = person("Greta", "child_of");
  con.exec("INSERT INTO messages(source, source_record_id, sender_raw, ts, body) VALUES ('signal', 'q1', '+1', ?, 'q')",
           {util::iso_utc(clock.now() - hours(24))});
  const auto m = con.last_insert_rowid();
  con.commit();
  commitments::obligations::OpenArgs a;
  a.debtor = "owner";
  a.creditor = aliases.at(sis);
  a.what = "Answer about the trip";
  a.state = "requested";
  a.opened_by = m;
  a.evidence = std::vector<std::string>{"unanswered:signal:+1"};
  const auto id = commitments::obligations::open(con, clock, a);
  struct Case {
    std::string evidence;   // stored as JSON, or as a text when `as_text`
    bool as_text;
    bool unanswered;
  };
  // The mark must be a text directly inside the list and at its start. A nested list, an object, a
  // bare text and a broken list do not count, while a sound list stored as a text does.
  const std::vector<Case> cases = {
      {R"(["message:1","unanswered:signal:+1"])", false, true},
      {R"(["\u0075nanswered:signal:+1"])", false, true},
      {R"(["answered:signal:+1","x unanswered:"])", false, false},
      {R"([["unanswered:signal:+1"]])", false, false},
      {R"({"why":"unanswered:signal:+1"})", false, false},
      {"unanswered:signal:+1", true, false},
      {R"(["unanswered:signal:+1")", true, false},
      {R"(["unanswered:signal:+1"])", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.evidence);
    // json(?) stores a real JSON value and raises an error on malformed text, so the broken
    // samples can only be stored as plain texts.
    con.exec(c.as_text ? "UPDATE graph_nodes SET props = json_set(props, '$._model.evidence', ?) WHERE "
                         "json_extract(props, '$._model.id') = ? AND type = 'obligation'"
                       : "UPDATE graph_nodes SET props = json_set(props, '$._model.evidence', json(?)) WHERE "
                         "json_extract(props, '$._model.id') = ? AND type = 'obligation'",
             {c.evidence, id});
    con.commit();
    // Confirms that the edit to the node's props shows through obligations with its spelling
    // intact, including the escaped letter. Otherwise the row would not test what it claims to.
    ASSERT_EQ(con.scalar_text("SELECT evidence FROM obligations WHERE id = ?", {id}), c.evidence);
    const auto found = reasons(con, responsibility::read_social_attention_settings(cfg), clock);
    EXPECT_EQ(found.people.count(sis), c.unanswered ? 1u : 0u);
  }
}

TEST_F(social_attention_test, AWithdrawnCaseWhoseDraftTheOwnerDecidedEndsDoneAndIsNotRaisedAgain) {
  const auto dad = person("Otto", "parent_of");
  const auto ob = promise(dad, "Fix the gate");
  ASSERT_EQ(check(con, cfg, clock)["findings"].size(), 1u);
  const auto case_id = cases()[0].get_int("id");
  // The lane prepared its note and waits for the owner, who decides it.
  con.exec("UPDATE responsibilities SET state = 'waiting_owner' WHERE id = ?", {case_id});
  // The draft's disposition is the owner's decision. The promise itself stays open, so what
  // follows is due to the decision alone.
  con.exec("INSERT INTO prepared_drafts(responsibility_id, version, created_at, disposition) VALUES (?, 1, ?, 'not_useful')",
           {case_id, util::iso_utc(clock.now())});
  con.commit();
  // The owner decided: the same reasons are closed for this person.
  EXPECT_EQ(reasons(con, responsibility::read_social_attention_settings(cfg), clock).people.count(dad), 0u);
  const json r = check(con, cfg, clock);
  EXPECT_EQ(r["retired"].size(), 1u);
  const auto closed = cases()[0];
  // A case withdrawn after a decision ends as "done", where one whose reasons merely ended is
  // "cancelled".
  EXPECT_EQ(closed.get_text("state"), "done");
  EXPECT_EQ(json::parse(closed.get_text("result"))["reason"], "owner_decided");
  EXPECT_TRUE(check(con, cfg, clock)["findings"].empty());
  // A new promise to the same person is a new reason.
  promise(dad, "Return the drill");
  EXPECT_EQ(check(con, cfg, clock)["findings"].size(), 1u);
  (void)ob;
}

}  // namespace
}  // namespace kavio::social_attention
