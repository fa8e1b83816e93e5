// The projection frame, occurrence folding, the tidies, the source-admission
// reconcile, guests, the request scope and the pass's own steps, on a real
// migrated database file.
#include "graph/edges.hpp"
#include "graph/feed.hpp"
#include "graph/nodes.hpp"
#include "graph/project.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <sstream>
#include <thread>

#include "graph/admission.hpp"
#include "graph/event_guests.hpp"
#include "graph/fold.hpp"
#include "graph/testing/graph_testing.hpp"
#include "graph/tidy.hpp"
#include "graph/trace.hpp"
#include "store/db.hpp"

namespace kavio::graph {
namespace {

using nlohmann::ordered_json;
using project::Tally;
using testing::GraphDb;

// Every row SQLite changed on the connection so far, no-op updates included.
std::int64_t sqlite3_total_changes_of(GraphDb& g) { return sqlite3_total_changes64(g.con.handle()); }

// These tests compare this counter before and after a call. It also rises on a plain SQL UPDATE of
// graph_nodes, so a baseline has to be read after any change made by hand.
std::int64_t revision_of(GraphDb& g) { return g.count("SELECT revision FROM graph_revision WHERE id = 1"); }

// Every node or edge built this way cites messages:1 unless told otherwise. Tests change the
// returned copy (window, user_confirmed) before passing it on; edges pass an empty label.
Fields fields(const std::string& label, std::vector<std::string> evidence = {"messages:1"}) {
  Fields f;
  f.label = label;
  f.evidence = std::move(evidence);
  return f;
}

// The id is given by the caller, so a test can write the matching entity:<id> key or vault_id
// itself. `real` is the surface that must be replaced and `alias` is what stands in for it.
void vault(GraphDb& g, std::int64_t id, const std::string& alias, const std::string& real) {
  g.con.exec("INSERT INTO entities(id, alias, real_value, kind) VALUES (?, ?, ?, 'contact')", {id, alias, real});
  g.con.commit();
}

// Returns the row id, which tests put into evidence as messages:<id>. The static counter gives
// each call in the process its own record id, and an empty alias is stored as NULL, not as empty
// text.
std::int64_t mail(GraphDb& g, const std::string& sender, const std::string& chat, const std::string& alias = "") {
  static int seq = 0;
  g.con.exec(
      "INSERT INTO messages(source, source_record_id, chat_id, sender_raw, sender_alias, ts, body) "
      "VALUES ('mail', ?, ?, ?, NULLIF(?, ''), '2025-02-28T10:00:00Z', 'x')",
      {"INBOX:" + std::to_string(++seq), chat, sender, alias});
  // Read before anything else is inserted on this connection, because the next insert would
  // replace the value.
  const auto id = g.con.last_insert_rowid();
  g.con.commit();
  return id;
}

// A second call for the same sender replaces both columns, so leaving `owner` out also clears an
// owner class set earlier. Tests use this to reclass a sender midway.
void sender_class(GraphDb& g, const std::string& sender, const std::string& cls, const std::string& owner = "") {
  g.con.exec("INSERT INTO mail_sender_class(sender, class, owner_class) VALUES (?, ?, NULLIF(?, '')) "
             "ON CONFLICT(sender) DO UPDATE SET class = excluded.class, owner_class = excluded.owner_class",
             {sender, cls, owner});
  g.con.commit();
}

// ---------------------------------------------------------------- frame

TEST(ProjectFrame, UnchangedNodeWritesNothingAndAChangeCountsOnce) {
  GraphDb g;
  Tally t;
  const ordered_json props{{"source", "signal"}, {"n", 3}};
  const auto id = project::upsert_projected_node(g.con, g.clock, t, "thread", "thread:signal:x", props, fields("signal thread"));
  EXPECT_EQ(t.created, 1);
  const auto rev = revision_of(g);
  const auto changes = g.count("SELECT COUNT(*) FROM graph_changes");
  // Time moves on so that the second call cannot count as unchanged merely because it runs at the
  // same instant as the first.
  g.clock.advance({.minutes = 5});
  // Key order and number spelling of the stored text do not count as a change.
  g.con.exec("UPDATE graph_nodes SET props = '{\"n\":3.0,\"source\":\"signal\"}' WHERE id = ?", {id});
  g.con.commit();
  // The baseline is taken again because the UPDATE by hand has itself raised the revision; a
  // comparison with `rev` would fail even when the projector writes nothing.
  const auto rev_after_rewrite = revision_of(g);
  // SQLite counts a row as changed even when an UPDATE stores the values it already had, so an
  // equal total rules out a redundant write as well as a visible one.
  const auto total = sqlite3_total_changes_of(g);
  EXPECT_EQ(project::upsert_projected_node(g.con, g.clock, t, "thread", "thread:signal:x", props, fields("signal thread")), id);
  EXPECT_EQ(t.created, 1);
  EXPECT_EQ(t.updated, 0);
  EXPECT_EQ(revision_of(g), rev_after_rewrite);
  EXPECT_EQ(sqlite3_total_changes_of(g), total);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_changes"), changes);
  // Shows that the counter does react to a changed row; without this, the equality checked above
  // would prove little.
  EXPECT_GT(rev_after_rewrite, rev);

  // One property moves from 3 to 4, so exactly one update is counted and `created` stays at 1.
  project::upsert_projected_node(g.con, g.clock, t, "thread", "thread:signal:x", ordered_json{{"source", "signal"}, {"n", 4}},
                        fields("signal thread"));
  EXPECT_EQ(t.updated, 1);
  EXPECT_EQ(get_node(g.con, id)->props()["n"], 4);
}

// Each case plants an existing node labelled "old" with one kind of mark, then has the projector
// ask for label "new" and props {"x":1}. What survives shows how far that mark protects the node.
TEST(ProjectFrame, NodesOutOfTheProjectorsCareStayAsTheyAre) {
  GraphDb g;
  Tally t;
  struct Case {
    std::string name, type, props;
    int confirmed;
    std::string want_label;   // after the projector asks for "new"
    bool label_feed;          // whether the label write queued
  };
  // The two record kinds differ: a claim with _model keeps its label, while an obligation with
  // _model takes the new one. The corrected obligation shows that the owner's correction outweighs
  // that exception.
  const std::vector<Case> cases = {
      {"admission", "contact", R"({"_admission":{"status":"superseded"}})", 0, "old", false},
      {"corrected", "contact", R"({"owner_corrected":true})", 0, "old", false},
      {"model record", "claim", R"({"_model":{"collection":"memory_items","id":1}})", 0, "old", false},
      {"model obligation", "obligation", R"({"_model":{"collection":"obligations","id":1}})", 0, "new", false},
      {"corrected obligation", "obligation", R"({"_model":{"collection":"obligations","id":2},"owner_corrected":1})", 0,
       "old", false},
      {"confirmed", "contact", "{}", 1, "old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "k:" + c.name;
    // Plain SQL puts the marks on the row from the start and bypasses upsert_node, so any feed row
    // found for this node further down would have to come from the projector.
    g.con.exec("INSERT INTO graph_nodes(type, node_key, label, props, user_confirmed, created_at, updated_at) "
               "VALUES (?, ?, 'old', ?, ?, 't', 't')",
               {c.type, key, c.props, c.confirmed});
    g.con.commit();
    const auto id = g.con.last_insert_rowid();
    project::upsert_projected_node(g.con, g.clock, t, c.type, key, ordered_json{{"x", 1}}, fields("new"));
    const auto n = get_node(g.con, id);
    EXPECT_EQ(n->label, c.want_label);
    // Holds for the obligation too: its label changes, but {"x":1} must not replace the _model
    // record in its props.
    EXPECT_EQ(n->props_text, c.props);
    EXPECT_EQ(n->status, "active");
    EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_changes WHERE node_id = " + std::to_string(id)), 0);
  }
  EXPECT_EQ(t.created, 0);
  // The tally runs across all six cases, so a stray write to a protected node would show here as a
  // second update.
  EXPECT_EQ(t.updated, 1);   // the obligation's label alone

  // A confirmed projection overwrites a confirmed node.
  auto f = fields("confirmed new");
  // The guard stops an unconfirmed wish from overwriting a confirmed node. With the wish confirmed
  // as well, the write goes through on the same node that kept "old" in the loop.
  f.user_confirmed = 1;
  project::upsert_projected_node(g.con, g.clock, t, "contact", "k:confirmed", ordered_json::object(), f);
  EXPECT_EQ(get_node_by_key(g.con, "contact", "k:confirmed")->label, "confirmed new");
}

TEST(ProjectFrame, RejectedOrConfirmedEdgesAreNeverRefreshedOrRevived) {
  GraphDb g;
  Tally t;
  const auto a = upsert_node(g.con, g.clock, "person", "a", fields("a"));
  const auto b = upsert_node(g.con, g.clock, "thread", "b", fields("b"));
  const auto id = project::upsert_edge(g.con, g.clock, t, a, b, "member_of", ordered_json::object(), fields(""));
  EXPECT_EQ(t.created, 1);
  // An identical second wish finds nothing to change, so the sum of both counters stays at the 1
  // left by the creation.
  project::upsert_edge(g.con, g.clock, t, a, b, "member_of", ordered_json::object(), fields(""));
  EXPECT_EQ(t.created + t.updated, 1);

  set_edge_status(g.con, g.clock, id, "rejected");
  // Read after the rejection, which is a write of its own.
  const auto rev = revision_of(g);
  // Both props and evidence differ from the stored edge, so the comparison alone would lead to a
  // write; the rejected status is what has to stop it.
  project::upsert_edge(g.con, g.clock, t, a, b, "member_of", ordered_json{{"p", 1}}, fields("", {"messages:9"}));
  EXPECT_FALSE(project::apply_projected_edge_status(g.con, g.clock, t, get_edge_by_id(g.con, id), "active"));
  EXPECT_EQ(revision_of(g), rev);
  EXPECT_EQ(get_edge_by_id(g.con, id)->status, "rejected");
  // The evidence still holds just the first citation: messages:9 was neither merged in nor put in
  // its place.
  EXPECT_EQ(get_edge_by_id(g.con, id)->evidence_text, "[\"messages:1\"]");

  auto confirmed = fields("");
  confirmed.user_confirmed = 1;
  // The opposite direction and another type make this a separate edge, untouched by the rejection
  // of the first one.
  const auto c = project::upsert_edge(g.con, g.clock, t, b, a, "about", ordered_json::object(), confirmed);
  project::upsert_edge(g.con, g.clock, t, b, a, "about", ordered_json{{"p", 2}}, fields(""));
  EXPECT_EQ(get_edge_by_id(g.con, c)->props_text, "{}");
  EXPECT_FALSE(project::apply_projected_edge_status(g.con, g.clock, t, get_edge_by_id(g.con, c), "superseded"));
  // An absent edge counts as nothing to do, so callers can hand over the result of a lookup
  // without testing it first.
  EXPECT_FALSE(project::apply_projected_edge_status(g.con, g.clock, t, std::nullopt, "superseded"));
}

TEST(ProjectFrame, StatusFollowsTheSourceButNeverRevivesAPassedWindow) {
  GraphDb g;
  Tally t;
  auto f = fields("flight");
  // The window closed 23 hours before the test clock, which stands at 2025-03-01T09:00:00Z.
  f.valid_until = "2025-02-28T10:00:00Z";   // before the clock
  const auto past = upsert_node(g.con, g.clock, "event", "event:1", f);
  set_node_status(g.con, g.clock, past, "expired");
  g.con.exec("DELETE FROM graph_changes");
  g.con.commit();
  // The source wants the node active again, but its window has passed, so the call returns false
  // and the node stays expired.
  EXPECT_FALSE(project::apply_projected_status(g.con, g.clock, t, past, "active", true));
  EXPECT_EQ(get_node(g.con, past)->status, "expired");

  const auto live = upsert_node(g.con, g.clock, "event", "event:2", fields("later"));
  // The feed is emptied after the node is created, so the reason read below can only belong to the
  // status change.
  g.con.exec("DELETE FROM graph_changes");
  g.con.commit();
  EXPECT_TRUE(project::apply_projected_status(g.con, g.clock, t, live, "superseded", true));
  EXPECT_EQ(g.con.scalar_text("SELECT reason FROM graph_changes WHERE node_id = ?", {live}), "node_changed");
  // Asking for the status the node already has returns false. `updated` therefore ends at 1 for
  // the three calls of this test.
  EXPECT_FALSE(project::apply_projected_status(g.con, g.clock, t, live, "superseded", true));
  EXPECT_EQ(t.updated, 1);
}

TEST(ProjectFrame, FreshnessReadsNaiveTextAsUtcAndUnreadableAsStale) {
  GraphDb g;   // 2025-03-01 09:00 UTC
  const ordered_json cfg = ordered_json::object();
  // The default limit of two days is inclusive: this time lies exactly 48 hours before the clock
  // and passes, while the next one, a second older, does not.
  EXPECT_TRUE(project::fresh_source_row(g.clock, cfg, {"2025-02-27 09:00:00"}));
  EXPECT_FALSE(project::fresh_source_row(g.clock, cfg, {"2025-02-27 08:59:59"}));
  // The offset is applied: 10:00+01:00 is 09:00 UTC, exactly two days ahead, so the limit is
  // inclusive on the future side too.
  EXPECT_TRUE(project::fresh_source_row(g.clock, cfg, {"2025-03-03T10:00:00+01:00"}));
  // Empty text, a word and a missing value give no readable time at all, and the row then counts
  // as stale rather than raising.
  EXPECT_FALSE(project::fresh_source_row(g.clock, cfg, {"", "soon", std::nullopt}));
  // One readable, fresh timestamp is enough; an unreadable one ahead of it does not end the
  // search.
  EXPECT_TRUE(project::fresh_source_row(g.clock, cfg, {"soon", "2025-03-01T08:00:00Z"}));
  const ordered_json wide{{"consequence", {{"fresh_days", 10}}}};
  // Nine days before the clock: outside the default of two days, inside the configured ten.
  EXPECT_TRUE(project::fresh_source_row(g.clock, wide, {"2025-02-20T09:00:00Z"}));
}

TEST(ProjectFrame, SafeLabelAliasesVaultNamesCollapsesBlanksAndCuts) {
  GraphDb g;
  vault(g, 1, "[[Contact1]]", "Anna Berg");
  const std::string text = "Dinner   with\tAnna Berg " + std::string(200, 'x');
  const std::string label = project::safe_label(g.con, text);
  // The expected text is aliased and collapsed first and cut last. "Dinner with [[Contact1]] "
  // takes 25 characters, which leaves room for 95 of the 200 x's within the limit of 120.
  EXPECT_EQ(label, ("Dinner with [[Contact1]] " + std::string(200, 'x')).substr(0, 120));
  EXPECT_EQ(label.find("Anna"), std::string::npos);
  // No vault entry holds this number, yet its digits must not reach the label.
  EXPECT_EQ(project::safe_label(g.con, "call +44 7700 900123 now").find("7700"), std::string::npos);
}

TEST(ProjectFrame, SettlingDropsOnlyOldUnconsideredFirstImports) {
  GraphDb g;
  // upsert_node queues a feed row for each new node. The creation time sits inside _model, under
  // the field name that the settling call is given.
  auto record = [&](const std::string& key, const std::string& created) {
    const auto id = upsert_node(g.con, g.clock, "goal", key,
                                ordered_json{{"_model", {{"collection", "goals"}, {"created_at", created}}}}, fields("g"));
    return id;
  };
  const auto old_one = record("goal:1", "2024-01-01T00:00:00Z");
  const auto fresh = record("goal:2", "2025-02-28T12:00:00Z");
  // A timestamp that cannot be read counts as not fresh, so this record is settled together with
  // the old one.
  const auto unreadable = record("goal:3", "someday");
  // Just as old as the first goal, but in another collection, so settling "goals" has to leave its
  // feed row in place.
  const auto other = upsert_node(g.con, g.clock, "state", "state:x",
                                 ordered_json{{"_model", {{"collection", "state_estimates"}, {"created_at", "2024-01-01"}}}},
                                 fields("s"));
  // The result of 2 stands for the rows of the old and the unreadable record. The fresh one, 21
  // hours old, keeps its row and can still be considered.
  EXPECT_EQ(project::settle_historical_knowledge(g.con, ordered_json::object(), g.clock, "goals", "created_at"), 2);
  auto queued = [&](std::int64_t id) { return g.count("SELECT COUNT(*) FROM graph_changes WHERE node_id = " + std::to_string(id)); };
  EXPECT_EQ(queued(old_one), 0);
  EXPECT_EQ(queued(unreadable), 0);
  EXPECT_EQ(queued(fresh), 1);
  EXPECT_EQ(queued(other), 1);
}

// ---------------------------------------------------------------- keys and series

TEST(ProjectKeys, EventKeysFollowCalendarRecordAndStart) {
  const ordered_json a{{"source_record_id", "uid1"}, {"calendar", "Home"}};
  const ordered_json b{{"source_record_id", "uid1"}, {"calendar", "Work"}};
  EXPECT_EQ(project::event_node_key("calendar", a, 7, "2025-03-02T09:00:00Z"),
            "event:calendar:Home:uid1:2025-03-02T09:00:00Z");
  // One record id on two calendars gives two keys, so the copies do not collapse into one node.
  EXPECT_NE(project::event_node_key("calendar", a, 7, "t"), project::event_node_key("calendar", b, 7, "t"));
  // Row ids 7 and 99 give the same key, so a calendar row inserted again under a new id finds its
  // existing node.
  EXPECT_EQ(project::event_node_key("calendar", a, 7, "t"), project::event_node_key("calendar", a, 99, "t"));
  // The row id is used for any source other than the calendar, even if the payload carries a
  // record id and a calendar.
  EXPECT_EQ(project::event_node_key("message", a, 7, "t"), "event:7");
  EXPECT_EQ(project::event_node_key("calendar", ordered_json{{"calendar", "Home"}}, 8, "t"), "event:8");
  // Unreadable payload text falls back to the row id instead of raising.
  EXPECT_EQ(project::event_node_key_text("calendar", "{not json", 9, "t"), "event:9");
}

TEST(ProjectKeys, SeriesComeFromTheRecordIdOnly) {
  // A series is the part before a closing occurrence mark: a date or time after a colon, or digits
  // or a time after an @. The prefix may hold colons itself, as in abc:def. The result is none
  // when the prefix is blank, when text follows the mark, or when a time after @ has no offset.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"abc:2025-03-02T09:00:00Z", "abc"},
      {"abc:def:2025-03-02", "abc:def"},
      {"abc", std::nullopt},
      {"uid@1740906000", "uid"},
      {"uid@2025-03-02T09:00:00Z", "uid"},
      {"uid@2025-03-02T09:00:00", std::nullopt},
      {"x@example.com:2025-03-02T09:00:00.250+01:00", "x@example.com"},
      {"abc:2025-03-02T0900", "abc"},
      {" :2025-03-02", std::nullopt},
      {"abc:2025-03-02 trailing", std::nullopt},
      {"@1740906000", std::nullopt},
  };
  for (const auto& [rid, want] : cases) {
    SCOPED_TRACE(rid);
    EXPECT_EQ(fold::series_of_record_id(rid), want);
  }
  // Blanks around the record id are trimmed before it is split, so padded text gives the same
  // series.
  EXPECT_EQ(fold::series_id(ordered_json{{"source_record_id", "  abc:2025-03-02  "}}), "abc");
  // A summary that looks like a record id is ignored; the series is taken from source_record_id
  // alone.
  EXPECT_EQ(fold::series_id(ordered_json{{"summary", "abc:2025-03-02"}}), std::nullopt);
  EXPECT_EQ(fold::series_key("calendar", "Home", "abc"), "event:series:calendar:Home:abc");
}

// ---------------------------------------------------------------- folding

struct FoldDb : GraphDb {
  // The base class is built before the members, so `con` and `clock` are ready when this
  // initialiser writes the owner's node.
  std::int64_t owner = upsert_node(con, clock, "person", "owner", fields("owner"));

  // A calendar row and its occurrence node, as the event projector leaves them.
  std::int64_t occurrence(const std::string& start, const std::string& rid_series = "uid",
                          const std::string& calendar = "Home") {
    // The record id joins the series and the start, so calls with the same rid_series and
    // different starts are separate records of one series.
    const ordered_json payload{{"source_record_id", rid_series + ":" + start}, {"calendar", calendar},
                               {"summary", "Swim"}};
    con.exec("INSERT INTO events(ts, ts_end, source, type, payload) VALUES (?, ?, 'calendar', 'appointment', ?)",
             {start, start, payload.dump()});
    const auto row = con.last_insert_rowid();
    con.commit();
    auto f = fields("Swim", {"events:" + std::to_string(row)});
    f.valid_from = start;
    f.valid_until = start;
    // The key is built by the same function that calendar projection relies on, from the same
    // payload and row, so the folding pass can match the node to its events row.
    const auto id = upsert_node(con, clock, "event", project::event_node_key("calendar", payload, row, start),
                                ordered_json{{"source", "calendar"}, {"claim", "attend"}, {"calendar", calendar}}, f);
    // The owner attends each occurrence at first; folding is expected to retire this edge in
    // favour of one to the series node.
    add_edge(con, clock, owner, id, "attends", fields(""));
    return id;
  }
  Tally fold_once() {
    Tally t;
    fold::fold_repeating_events(con, ordered_json::object(), clock, t, owner);
    return t;
  }
};

TEST(Fold, TwoOccurrencesMakeASeriesAndTheOwnerAttendsIt) {
  FoldDb g;
  const auto first = g.occurrence("2025-03-02T09:00:00Z");
  // A single occurrence makes no series, so this pass must write nothing at all.
  Tally alone = g.fold_once();
  EXPECT_EQ(alone.created + alone.updated, 0);
  EXPECT_FALSE(get_node_by_key(g.con, "event", "event:series:calendar:Home:uid"));

  const auto second = g.occurrence("2025-03-09T09:00:00Z");
  const auto third = g.occurrence("2025-03-16T09:00:00Z");
  // This copy shares the uid and the start with the third occurrence, but on its own calendar it
  // stands alone. It therefore gets no series node and does not raise the Home count above 3.
  g.occurrence("2025-03-16T09:00:00Z", "uid", "Work");   // the same entry on another calendar stays apart
  g.fold_once();
  const auto series = get_node_by_key(g.con, "event", "event:series:calendar:Home:uid");
  ASSERT_TRUE(series);
  const auto p = series->props();
  EXPECT_EQ(p["count"], 3);
  EXPECT_EQ(p["series"], true);
  EXPECT_EQ(p["first"], "2025-03-02T09:00:00Z");
  // The clock stands at 1 March, so the occurrence of 2 March is both the first and the next.
  EXPECT_EQ(p["next"], "2025-03-02T09:00:00Z");
  EXPECT_EQ(p["occurrences"].size(), 3u);
  EXPECT_EQ(series->valid_from, "2025-03-02T09:00:00Z");
  // Each occurrence is retired rather than deleted: it keeps a part_of edge to its series, and its
  // own attends edge is superseded, so attendance is not stated twice.
  for (auto id : {first, second, third}) {
    EXPECT_EQ(get_node(g.con, id)->status, "superseded");
    EXPECT_TRUE(get_edge(g.con, id, series->id, "part_of"));
    EXPECT_EQ(get_edge(g.con, g.owner, id, "attends")->status, "superseded");
    EXPECT_TRUE(fold::folded(g.con, id));
  }
  EXPECT_EQ(get_edge(g.con, g.owner, series->id, "attends")->status, "active");
  EXPECT_FALSE(get_node_by_key(g.con, "event", "event:series:calendar:Work:uid"));

  const auto rev = revision_of(g);
  // The occurrences are already superseded and the series is up to date, so folding again has to
  // leave both the tally and the revision as they are.
  const Tally again = g.fold_once();
  EXPECT_EQ(again.created + again.updated, 0);
  EXPECT_EQ(revision_of(g), rev);

  // After the last occurrence there is no next one and the last stands for the series.
  g.clock = util::FixedClock(testing::at(2025, 4, 1));
  g.fold_once();
  const auto later = get_node(g.con, series->id)->props();
  EXPECT_TRUE(later["next"].is_null());
  EXPECT_EQ(later["last"], "2025-03-16T09:00:00Z");
}

TEST(Fold, AnOffsetlessStartLeavesOnlyItsSeriesUnfoldedAndIsNamedOnce) {
  FoldDb g;
  // This start has no offset, so it cannot be placed in time beside the second one. The whole
  // "uid" series stays unfolded, while "other" folds as usual.
  g.occurrence("2025-03-02T09:00:00");
  g.occurrence("2025-03-09T09:00:00Z");
  g.occurrence("2025-03-02T09:00:00Z", "other");
  g.occurrence("2025-03-09T09:00:00Z", "other");
  // The four occurrences took rows 1 to 4, so this broken payload becomes events:5, the reference
  // expected in the notice.
  g.con.exec("INSERT INTO events(ts, source, payload) VALUES ('2025-03-05T09:00:00Z', 'calendar', '{broken')");
  g.con.commit();
  ::testing::internal::CaptureStderr();
  Tally t;
  // The whole pass runs here, not fold_once, because a skipped row is limited to one notice only
  // within a pass.
  project::sync_all(g.con, ordered_json::object(), g.clock, nullptr, project::Projectors{});
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(get_node_by_key(g.con, "event", "event:series:calendar:Home:uid"));
  EXPECT_TRUE(get_node_by_key(g.con, "event", "event:series:calendar:Home:other"));
  EXPECT_NE(err.find("quendo: graph projection skipped events:1: start without an offset\n"), std::string::npos) << err;
  EXPECT_NE(err.find("quendo: graph projection skipped events:5: unreadable payload\n"), std::string::npos) << err;
  // The search starts again one character past the first hit and must find nothing, so a second
  // notice for the same row would fail here.
  EXPECT_EQ(err.find("events:5", err.find("events:5") + 1), std::string::npos) << err;
}

// ---------------------------------------------------------------- tidies

TEST(Tidy, PassedWindowsExpireButKnowledgeRecordsAndUnreadableBoundsStay) {
  GraphDb g;
  auto with_until = [&](const std::string& key, const std::string& until, const ordered_json& props = ordered_json::object()) {
    auto f = fields(key);
    f.valid_until = until;
    return upsert_node(g.con, g.clock, "claim", key, props, f);
  };
  // The clock reads 1 March 2025, so a bound of 1 February has passed and one of 1 April has not.
  const auto past = with_until("a", "2025-02-01T00:00:00Z");
  const auto future = with_until("b", "2025-04-01T00:00:00Z");
  const auto unreadable = with_until("c", "whenever");
  const auto memory = with_until("d", "2025-02-01T00:00:00Z", ordered_json{{"_model", {{"collection", "memory_items"}}}});
  const auto x = upsert_node(g.con, g.clock, "person", "x", fields("x"));
  auto ef = fields("");
  ef.valid_until = "2025-02-01T00:00:00Z";
  // This edge has a passed window of its own while both of its ends are still valid, so it has to
  // expire without them.
  const auto edge = add_edge(g.con, g.clock, x, future, "about", ef);
  // Creating the nodes queued feed rows. With those gone, the zero checked at the end shows that
  // expiry by window is not queued as news.
  g.con.exec("DELETE FROM graph_changes");
  g.con.commit();
  // The two are node "a" and the edge. The claim "d" has the same passed bound but is a memory
  // record, and "c" has a bound that cannot be read.
  EXPECT_EQ(tidy::expire_past(g.con, g.clock), 2);
  EXPECT_EQ(get_node(g.con, past)->status, "expired");
  EXPECT_EQ(get_node(g.con, future)->status, "active");
  EXPECT_EQ(get_node(g.con, unreadable)->status, "active");
  EXPECT_EQ(get_node(g.con, memory)->status, "active");
  EXPECT_EQ(get_edge_by_id(g.con, edge)->status, "expired");
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_changes"), 0);
  EXPECT_EQ(tidy::expire_past(g.con, g.clock), 0);
}

TEST(Tidy, SharedEvidenceLinksPairsCitingTwoCommonRecords) {
  GraphDb g;
  auto node = [&](const std::string& key, std::vector<std::string> ev, const std::string& type = "claim") {
    return upsert_node(g.con, g.clock, type, key, fields(key, std::move(ev)));
  };
  // This pair shares messages:1 and nothing else, one record short of a link.
  const auto one_a = node("1a", {"messages:1", "x:1"});
  const auto one_b = node("1b", {"messages:1", "x:2"});
  // Records 2 and 3 are common to this pair although they are listed in a different order;
  // messages:4 belongs to one side alone.
  const auto two_a = node("2a", {"messages:2", "messages:3"});
  const auto two_b = node("2b", {"messages:3", "messages:2", "messages:4"});
  const auto rej_a = node("ra", {"messages:5", "messages:6"});
  const auto rej_b = node("rb", {"messages:5", "messages:6"});
  const auto e = add_edge(g.con, g.clock, rej_a, rej_b, "related_to", fields(""));
  // Two common records would be enough for a link, but the edge between these nodes is already
  // rejected, and the tidy must not revive it.
  set_edge_status(g.con, g.clock, e, "rejected");
  node("r1", {"messages:7", "messages:8"}, "recommendation");
  node("r2", {"messages:7", "messages:8"}, "recommendation");
  // All 51 cite the same two records, which would make 1275 pairs. The expected total of 1 shows
  // that records cited by such a crowd link nobody.
  for (int i = 0; i < 51; ++i) node("crowd" + std::to_string(i), {"messages:9", "messages:10"});
  // The owner's node shares both records with the 2a and 2b pair, yet it must not be linked to
  // either.
  node("owner", {"messages:2", "messages:3"}, "person");

  EXPECT_EQ(tidy::link_shared_evidence(g.con, g.clock), 1);
  const auto link = get_edge(g.con, two_a, two_b, "related_to");
  ASSERT_TRUE(link);
  // The link cites just the common records; messages:4 is left out.
  EXPECT_EQ(link->evidence_text, "[\"messages:2\",\"messages:3\"]");
  EXPECT_EQ(link->props()["basis"], "shared_evidence");
  EXPECT_DOUBLE_EQ(link->confidence, 0.5);
  EXPECT_FALSE(get_edge(g.con, one_a, one_b, "related_to"));
  EXPECT_EQ(get_edge_by_id(g.con, e)->status, "rejected");
  // The link now exists, so a second run adds none.
  EXPECT_EQ(tidy::link_shared_evidence(g.con, g.clock), 0);
}

// ---------------------------------------------------------------- source admission

TEST(Admission, MachineMailThreadRetiresAndReturnsWhenTheSenderIsReclassed) {
  GraphDb g;
  const auto m = mail(g, "news@shop.example", "thread-1");
  auto f = fields("mail thread", {"messages:" + std::to_string(m)});
  const auto thread = upsert_node(g.con, g.clock, "thread", "thread:mail:thread-1",
                                  ordered_json{{"source", "mail"}, {"chat_key", "thread-1"}}, f);
  // The sender has no class yet, and mail from an unclassed sender is no reason to retire the
  // thread.
  EXPECT_TRUE(admission::plan(g.con).empty());

  sender_class(g, "news@shop.example", "broadcast");
  const auto planned = admission::plan(g.con);
  ASSERT_EQ(planned.size(), 1u);
  EXPECT_EQ(planned[0].reason, admission::MACHINE_MAIL_NOT_A_CONVERSATION);
  EXPECT_EQ(planned[0].message_ids, std::vector<std::int64_t>{m});
  EXPECT_EQ(get_node(g.con, thread)->status, "active");   // planning reads only

  // Clears the row queued when the thread was created, so the later count of zero shows that
  // retiring a node is not queued as news.
  g.con.exec("DELETE FROM graph_changes");
  g.con.commit();
  std::vector<std::int64_t> premise;
  CorrectionHooks hooks;
  // The hook receives the ids of the retired nodes, so that work resting on them can be dealt
  // with. Saving them lets the test check that exactly this thread was reported.
  hooks.record_premise_change = [&](store::Db&, const util::Clock&, const std::vector<std::int64_t>& ids,
                                    const std::string& change, const std::string& detail) {
    premise = ids;
    EXPECT_EQ(change, "rejected");
    EXPECT_EQ(detail, admission::RETIRED_DETAIL);
    return PremiseChange{};
  };
  const auto counts = admission::reconcile(g.con, g.clock, hooks);
  EXPECT_EQ(counts.retired, 1);
  EXPECT_EQ(premise, std::vector<std::int64_t>{thread});
  auto retired = get_node(g.con, thread);
  EXPECT_EQ(retired->status, "superseded");
  const auto marker = retired->props()["_admission"];
  EXPECT_EQ(marker["reason"], "machine_mail_not_a_conversation");
  // The marker keeps the status the node had before, which a later restore needs in order to put
  // it back.
  EXPECT_EQ(marker["previous_status"], "active");
  EXPECT_EQ(marker["at"], "2025-03-01T09:00:00Z");
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_changes"), 0);
  // A node that already carries the marker is not retired again, so a repeated reconcile counts
  // nothing.
  EXPECT_EQ(admission::reconcile(g.con, g.clock).retired, 0);

  // The machine class stays broadcast, but the owner's class outweighs it, so the same thread is
  // admitted again.
  sender_class(g, "news@shop.example", "broadcast", "correspondence");
  EXPECT_EQ(admission::reconcile(g.con, g.clock).restored, 1);
  retired = get_node(g.con, thread);
  EXPECT_EQ(retired->status, "active");
  // The marker has to go when the node returns, since projectors leave a node alone as long as it
  // is marked superseded by admission.
  EXPECT_FALSE(retired->props().contains("_admission"));
}

TEST(Admission, OwnerTruthWinsExceptForAVaultPersonOfAMachineAlias) {
  GraphDb g;
  vault(g, 1, "[[Contact1]]", "Shop News");
  // The vault alias appears on this one message, which comes from a sender classed as broadcast
  // below, so no human mail supports the person.
  const auto m = mail(g, "news@shop.example", "t", "[[Contact1]]");
  sender_class(g, "news@shop.example", "broadcast");
  auto confirmed = fields("a claim", {"messages:" + std::to_string(m)});
  confirmed.user_confirmed = 1;
  const auto claim = upsert_node(g.con, g.clock, "claim", "claim:1", confirmed);
  auto person = fields("[[Contact1]]", {"entities:1"});
  person.user_confirmed = 1;
  // Confirmed like the claim above, yet it is retired: a vault person known only through machine
  // mail is the exception to the owner's word.
  const auto entity = upsert_node(g.con, g.clock, "person", "entity:1", ordered_json{{"vault_id", 1}}, person);
  const auto corrected = upsert_node(g.con, g.clock, "claim", "claim:2", ordered_json{{"owner_corrected", true}},
                                     fields("c", {"messages:" + std::to_string(m)}));
  const auto plain = upsert_node(g.con, g.clock, "claim", "claim:3", fields("p", {"messages:" + std::to_string(m)}));
  const auto event = upsert_node(g.con, g.clock, "event", "event:1", fields("e", {"messages:" + std::to_string(m)}));
  // It has no evidence; opened_by in its props is the one tie to the message. It ends as rejected,
  // whereas the other retired nodes here end as superseded.
  const auto obligation =
      upsert_node(g.con, g.clock, "obligation", "obligation:1", ordered_json{{"opened_by", m}}, fields("o", {}));
  admission::reconcile(g.con, g.clock);
  EXPECT_EQ(get_node(g.con, claim)->status, "active");
  EXPECT_EQ(get_node(g.con, entity)->status, "superseded");
  EXPECT_EQ(get_node(g.con, entity)->props()["_admission"]["reason"], "machine_sender_not_a_person");
  EXPECT_EQ(get_node(g.con, corrected)->status, "active");
  EXPECT_EQ(get_node(g.con, plain)->props()["_admission"]["reason"], "source_not_personal_memory");
  EXPECT_EQ(get_node(g.con, event)->props()["_admission"]["reason"], "broadcast_not_a_commitment");
  EXPECT_EQ(get_node(g.con, obligation)->status, "rejected");

  // Once the owner corrects a retired node it is never restored or retired again.
  g.con.exec("UPDATE graph_nodes SET props = json_set(props, '$.owner_corrected', json('true')) WHERE id = ?", {plain});
  g.con.commit();
  sender_class(g, "news@shop.example", "broadcast", "correspondence");
  admission::reconcile(g.con, g.clock);
  // Both nodes rest on the same message, and the sender is now admitted. The event returns, while
  // the corrected claim keeps the status it had when the owner corrected it.
  EXPECT_EQ(get_node(g.con, plain)->status, "superseded");
  EXPECT_EQ(get_node(g.con, event)->status, "active");
}

// ---------------------------------------------------------------- guests and scope

TEST(Guests, VaultSurfacesAndLinkedHandlesResolveStrangersDoNot) {
  GraphDb g;
  // The first surface is an address and the second a display name, so Anna can be matched by email
  // and Bob by name, under an address the vault does not hold.
  vault(g, 1, "[[Contact1]]", "anna@example.com");
  vault(g, 2, "[[Contact2]]", "Bob Stone");
  const auto anna = upsert_node(g.con, g.clock, "person", "entity:1", fields("[[Contact1]]"));
  const auto bob = upsert_node(g.con, g.clock, "person", "entity:2", fields("[[Contact2]]"));
  // Carol has no vault entry; she is found through the mail address in the key of her contact
  // node.
  const auto carol = upsert_node(g.con, g.clock, "contact", "contact:mail:carol@example.com", fields("c"));
  const ordered_json payload{{"guests",
                              {{{"email", "anna@example.com"}, {"name", "A"}},
                               {{"email", "x@example.com"}, {"name", "Bob Stone"}},
                               {{"email", "carol@example.com"}},
                               {{"email", "stranger@example.com"}, {"name", "Nobody"}},
                               {{"email", 5}},
                               "bad",
                               {{"email", "anna@example.com"}}}}};
  // Seven entries give five guests: the numeric email and the bare string are dropped. The
  // repeated Anna and the stranger still count at this stage.
  EXPECT_EQ(event_guests::guests(payload).size(), 5u);
  EXPECT_EQ(event_guests::guests(payload)[2], (event_guests::Guest{"carol@example.com", ""}));
  g.con.exec("INSERT INTO events(id, ts, source, payload) VALUES (1, '2025-03-02T09:00:00Z', 'calendar', ?)", {payload.dump()});
  g.con.exec("INSERT INTO events(id, ts, source, payload) VALUES (2, '2025-03-02T09:00:00Z', 'calendar', '{oops')");
  g.con.commit();
  // Looking up people removes what the list still held: Anna appears once despite her two entries,
  // and the stranger, who matches no node, is left out.
  EXPECT_EQ(event_guests::people(g.con, 1), (std::vector<std::int64_t>{anna, bob, carol}));
  // An unreadable payload, like the absent row 3 after it, gives an empty list instead of an
  // error.
  EXPECT_TRUE(event_guests::people(g.con, 2).empty());
  EXPECT_TRUE(event_guests::people(g.con, 3).empty());
}

TEST(Trace, ScopesNestRestoreOnUnwindAndStayPerThread) {
  EXPECT_FALSE(trace::current().turn_id);
  {
    trace::scope outer("turn-1", ordered_json{{"a", 1}});
    try {
      trace::scope inner("turn-2", std::nullopt);
      EXPECT_EQ(trace::current().turn_id, "turn-2");
      // The thread is joined while the inner scope is still open, so it shows that an open scope
      // is not seen from another thread.
      std::thread([] { EXPECT_FALSE(trace::current().turn_id); }).join();
      // Unwinding destroys `inner` before the handler is entered, so the outer turn has to be back
      // without any explicit reset.
      throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(trace::current().turn_id, "turn-1");
    // The inner scope was opened without a configuration, so this shows that the outer one comes
    // back along with its turn id.
    EXPECT_EQ((*trace::current().cfg)["a"], 1);
  }
  EXPECT_FALSE(trace::current().turn_id);
  EXPECT_FALSE(trace::current().cfg);
}

// ---------------------------------------------------------------- the pass

TEST(Pass, StepsRunInOrderUnbuiltOnesAreNamedAndARerunWritesNothing) {
  GraphDb g;
  std::vector<std::string> ran;
  project::Projectors p;
  p.owner = [&](store::Db& con, const util::Clock& clock, Tally& t) {
    ran.push_back("owner");
    return project::upsert_projected_node(con, clock, t, "person", "owner", ordered_json::object(), fields("owner"));
  };
  // This step runs ahead of the owner hook, so no owner node exists yet and the id it is handed is
  // 0. Steps placed after the owner receive the real id.
  p.steps["entities"] = [&](store::Db&, const ordered_json&, const util::Clock&, Tally&, std::int64_t owner) {
    ran.push_back("entities");
    EXPECT_EQ(owner, 0);
  };
  p.steps["events"] = [&](store::Db&, const ordered_json&, const util::Clock&, Tally&, std::int64_t owner) {
    ran.push_back("events");
    EXPECT_GT(owner, 0);
  };
  project::Pack pack;
  pack.name = "testpack";
  pack.ontology = ordered_json{{"name", "testpack"}, {"ontology", {{{"type", "mentors"}, {"label", "mentors"}}}}};
  int hook_calls = 0;
  // Two on the first call and zero after that imitates a pack that has nothing left to write. The
  // pass books the returned number as nodes created under "persona", though no node is written
  // here.
  pack.graph_projection = [&](store::Db&, const util::Clock&) { return hook_calls++ == 0 ? 2 : 0; };

  const auto first = project::sync_all(g.con, ordered_json::object(), g.clock, &pack, p);
  EXPECT_EQ(ran, (std::vector<std::string>{"entities", "owner", "events"}));
  // The two extra entries are persona and source_admission, which follow the fixed steps in that
  // order.
  ASSERT_EQ(first.size(), project::STEPS().size() + 2);
  EXPECT_EQ(first.front().step, "entities");
  EXPECT_EQ(first[first.size() - 2].step, "persona");
  EXPECT_EQ(first[first.size() - 2].tally->created, 2);
  EXPECT_EQ(first.back().step, "source_admission");
  for (const auto& t : first) {
    // These four have no body in this test and must come back without a tally, which tells "not
    // built" apart from "built, nothing to do".
    const bool built = t.step != "messages" && t.step != "claims" && t.step != "sideways_links" && t.step != "goals";
    if (!built) { EXPECT_FALSE(t.tally) << t.step; }
  }
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edge_types WHERE source = 'core' AND type IN ('owes', 'keeps', "
                    "'frequented_by', 'observed_in')"),
            4);
  EXPECT_EQ(g.count("SELECT COUNT(*) FROM graph_edge_types WHERE source = 'testpack'"), 1);

  const auto total = sqlite3_total_changes_of(g);
  const auto rev = revision_of(g);
  const auto second = project::sync_all(g.con, ordered_json::object(), g.clock, &pack, p);
  for (const auto& t : second)
    if (t.tally) { EXPECT_EQ(t.tally->created + t.tally->updated, 0) << t.step; }
  // The strictest check of a rerun: even an UPDATE that stores equal values would raise this
  // total, so edge types and cursors have to be compared before they are written too.
  EXPECT_EQ(sqlite3_total_changes_of(g), total);
  EXPECT_EQ(revision_of(g), rev);

  project::NightlyReport report;
  // `gaps` is left unset, which is why the report must print the line saying that gaps were
  // skipped.
  report.tallies = second;
  std::ostringstream out;
  project::write_sync_report(g.con, report, out);
  EXPECT_NE(out.str().find("owner: 0 new, 0 updated\nmessages: skipped: not built\n"), std::string::npos) << out.str();
  // The owner is the single node in the store; the two counted for the pack were just a number its
  // hook returned.
  EXPECT_NE(out.str().find("graph: 1 node(s), 0 edge(s)\n  nodes/person: 1\ngaps: skipped: not built\n"),
            std::string::npos)
      << out.str();
  // rfind with position 0 matches at the very start or not at all, so this tests the prefix and
  // leaves the rest of the skipped list open.
  EXPECT_EQ(project::job_summary(report).rfind("graph-sync: 0 new, 0 updated; skipped: not built: messages, ", 0), 0u);
}

TEST(Pass, CursorsMoveOnlyWhenTheyChange) {
  GraphDb g;
  // A cursor that was not set yet reads as none, which a projector can tell apart from a stored
  // value.
  EXPECT_FALSE(project::cursor(g.con, project::CURSOR_INTAKE_REASONING));
  project::set_cursor(g.con, project::CURSOR_INTAKE_REASONING, "12");
  const auto total = sqlite3_total_changes_of(g);
  // Setting the same value must not touch the row at all; SQLite would count even an UPDATE to an
  // equal value.
  project::set_cursor(g.con, project::CURSOR_INTAKE_REASONING, "12");
  EXPECT_EQ(sqlite3_total_changes_of(g), total);
  EXPECT_EQ(project::cursor(g.con, project::CURSOR_INTAKE_REASONING), "12");
}

}  // namespace
}  // namespace kavio::graph
