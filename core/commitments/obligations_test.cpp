/*
 * Exercises the ledger on the fixture's database, mostly by creating promises, syncing or
 * projecting them and reading the mirrored obligations back. Clock-dependent cases replace the
 * fixture's clock with a FixedClock to stand just before, on or after a deadline. Some rows are
 * changed by direct SQL to reach states the normal calls would refuse or not produce. The label
 * and staleness cases work on plain records and need no stored rows.
 */
#include "commitments/obligations.hpp"

#include "commitments/testing/commitments_testing.hpp"
#include "commitments/projectors.hpp"
#include "promises/promises.hpp"
#include "graph/nodes.hpp"
#include "util/errors.hpp"

namespace kavio::commitments::obligations {
namespace {

using nlohmann::ordered_json;
using testing::at;
using testing::CommitmentsTest;

class Obligations : public CommitmentsTest {
 protected:
  // Returns the obligation behind a promise. A missing mirror is reported as a test failure and
  // gives a null record, so the optional is not dereferenced empty.
  Record mirrored(std::int64_t promise_id) {
    auto id = obligation_for_promise(con, promise_id);
    EXPECT_TRUE(id.has_value());
    return id ? *get(con, *id) : Record();
  }
  std::int64_t crossings() { return *con.scalar_int("SELECT COUNT(*) FROM obligation_deadline_crossings"); }
  // A confirmed, projected promise due at tau.
  std::int64_t confirmed_due(const std::string& tau) {
    // Confidence 1.0 and the confirmed flag 1 matter here: enqueue_deadline_crossings skips an
    // unconfirmed obligation however late it is.
    const auto pid = candidate("return the drill", "[]", "manual", 1.0, 1, "[[Contact1]]", tau, "explicit_date");
    // The projection creates the obligation, so the lookup on the next line has something to find.
    projectors::project_promise(con, ordered_json::object(), clock, pid);
    return *obligation_for_promise(con, pid);
  }
};

TEST_F(Obligations, StatusMapsToStateAndDirectionToEnds) {
  const auto sup = candidate("a", "[]");
  promises::set_status(con, sup, "rejected");
  // Written directly so that the promise ends as superseded, a status _PROMISE_STATE does not name
  // and therefore maps to dead.
  con.exec("UPDATE promises SET status = 'superseded' WHERE id = ?", {sup});
  const auto reneg = candidate("b", "[]");
  promises::set_status(con, reneg, "renegotiated");
  const auto kept = candidate("c", "[]");
  promises::set_status(con, kept, "kept");
  const auto incoming = candidate("d", "[]", "message", 0.6, 0, "[[Contact3]]");
  // Turning the direction round must swap the ends: the contact becomes the debtor and the owner
  // the creditor.
  con.exec("UPDATE promises SET direction = 'other_to_owner' WHERE id = ?", {incoming});
  con.commit();
  const auto counts = sync_from_promises(con, clock);
  // Four promises without obligations give four inserts; dead and done ones are mirrored as well.
  EXPECT_EQ(counts.json(), (ordered_json{{"new", 4}, {"updated", 0}}));
  EXPECT_EQ(mirrored(sup)["state"], "dead");
  EXPECT_EQ(mirrored(reneg)["state"], "promised");
  EXPECT_EQ(mirrored(kept)["state"], "done");
  const auto in = mirrored(incoming);
  EXPECT_EQ(in["debtor"], "[[Contact3]]");
  EXPECT_EQ(in["creditor"], "owner");
  EXPECT_EQ(in["evidence"], ordered_json::array({"promise:" + std::to_string(incoming)}));
  // This is the promise's made_on, which the insert uses as the creation time instead of the
  // moment of the sync.
  EXPECT_EQ(in["created_at"], "2026-07-08T13:06:00Z");
  EXPECT_DOUBLE_EQ(in["confidence"].get<double>(), 0.6);

  // A second sync of unchanged promises writes nothing and counts nothing.
  const auto changes = *con.scalar_int("SELECT COUNT(*) FROM graph_changes");
  EXPECT_EQ(sync_from_promises(con, clock).json(), (ordered_json{{"new", 0}, {"updated", 0}}));
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM graph_changes"), changes);
  // Only this promise changes, from renegotiated to kept, so one row moves from promised to done
  // and the other three stay untouched.
  promises::set_status(con, reneg, "kept");
  EXPECT_EQ(sync_from_promises(con, clock).json(), (ordered_json{{"new", 0}, {"updated", 1}}));
  EXPECT_EQ(mirrored(reneg)["state"], "done");
}

TEST_F(Obligations, OwnerCorrectionGuardsButARoleIsFilledIn) {
  const auto pid = candidate("book the vet", "[]");
  sync_from_promises(con, clock);
  const auto oid = *obligation_for_promise(con, pid);
  // The mark goes at the top level of props, outside _model, because that is where sync_row looks
  // for it.
  con.exec("UPDATE graph_nodes SET props = json_set(props, '$.owner_corrected', 1) WHERE node_key = ?",
           {"obligation:" + std::to_string(oid)});
  con.commit();
  // Broken would normally turn the obligation dead; the guard has to keep it promised.
  promises::set_status(con, pid, "broken");
  SyncCounts counts;
  // An empty result is how sync_row tells its caller that the row is guarded.
  EXPECT_FALSE(sync_promise_row(con, clock, *promises::get_promise(con, pid), counts).has_value());
  con.commit();
  EXPECT_EQ(get(con, oid)->at("state"), "promised");
  // The role was unknown, and what and source are unchanged, so this single value passes the
  // guard. The state checked afterwards must still be the old one.
  con.exec("UPDATE promises SET temporal_role = 'deadline' WHERE id = ?", {pid});
  con.commit();
  sync_from_promises(con, clock);
  EXPECT_EQ(get(con, oid)->at("temporal_role"), "deadline");
  EXPECT_EQ(get(con, oid)->at("state"), "promised");
}

TEST_F(Obligations, DeadlineCrossesOncePerDistinctTau) {
  // The deadline is given with +00:00, while the crossing checked below is stored with Z, which
  // shows that the key is normalised.
  const auto oid = confirmed_due("2026-03-01T10:00:00+00:00");
  // One second early gives no crossing; at the exact second, in the next step, it counts.
  clock = util::FixedClock(at("2026-03-01T09:59:59Z"));
  EXPECT_EQ(enqueue_deadline_crossings(con, clock), 0);
  clock = util::FixedClock(at("2026-03-01T10:00:00Z"));
  EXPECT_EQ(enqueue_deadline_crossings(con, clock), 1);
  auto row = *con.query_one("SELECT * FROM obligation_deadline_crossings");
  EXPECT_EQ(row.get_int("obligation_id"), oid);
  EXPECT_EQ(row.get_text("tau"), "2026-03-01T10:00:00Z");
  EXPECT_EQ(row.get_text("crossed_at"), "2026-03-01T10:00:00Z");
  auto change = *con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {row.get_int("node_id")});
  EXPECT_EQ(change.get_text("reason"), "obligation_deadline_crossed");
  // Fills the two columns as if the change had been dealt with, so that the later check can see
  // them being cleared.
  con.exec("UPDATE graph_changes SET considered_at = 'x', outcome = 'y'");
  con.commit();
  // The pair of obligation and deadline is already recorded, so the second run inserts nothing and
  // returns 0.
  EXPECT_EQ(enqueue_deadline_crossings(con, clock), 0);
  EXPECT_EQ(crossings(), 1);

  // A deadline one day later is a new pair for the same obligation. It adds a second crossing but
  // reuses the node's single change row, whose considered_at and outcome go back to null.
  con.exec("UPDATE obligations SET tau = '2026-03-02T10:00:00Z' WHERE id = ?", {oid});
  con.commit();
  clock = util::FixedClock(at("2026-03-02T11:00:00Z"));
  EXPECT_EQ(enqueue_deadline_crossings(con, clock), 1);
  EXPECT_EQ(crossings(), 2);
  change = *con.query_one("SELECT * FROM graph_changes WHERE node_id = ?", {row.get_int("node_id")});
  EXPECT_TRUE(change.is_null("considered_at"));
  EXPECT_TRUE(change.is_null("outcome"));
}

TEST_F(Obligations, UnconfirmedInactiveOrUnreadableNeverCross) {
  // The confirmed flag is 0 here; everything else would let this obligation cross.
  const auto pid = candidate("a", "[]", "manual", 0.6, 0, "x", "2026-03-01T10:00:00Z", "explicit_date");
  projectors::project_promise(con, ordered_json::object(), clock, pid);
  const auto inactive = confirmed_due("2026-03-01T10:00:00Z");
  // Only the node's status changes, so the obligation itself still looks live and late.
  con.exec("UPDATE graph_nodes SET status = 'superseded' WHERE node_key = ?", {"obligation:" + std::to_string(inactive)});
  const auto garbage = confirmed_due("2026-03-01T10:00:00Z");
  con.exec("UPDATE obligations SET tau = 'soon' WHERE id = ?", {garbage});
  const auto naive = confirmed_due("2026-03-01T10:00:00Z");
  // A time without an offset would be refused by open, but the lenient reader accepts it once
  // stored, so this is the one row that crosses.
  con.exec("UPDATE obligations SET tau = '2026-03-01T10:00:00' WHERE id = ?", {naive});
  con.commit();
  clock = util::FixedClock(at("2026-04-01T00:00:00Z"));
  EXPECT_EQ(enqueue_deadline_crossings(con, clock), 1);
  EXPECT_EQ(*con.scalar_int("SELECT obligation_id FROM obligation_deadline_crossings"), naive);
  // Overdue looks at neither confirmation nor node status, only at state and a readable deadline,
  // so three of the four rows appear.
  const auto late = overdue(con, clock.now());
  ASSERT_EQ(late.size(), 3u);   // the unconfirmed one, the inactive one and the naive one; not the garbage
  for (const auto& o : late) EXPECT_NE(o["id"], garbage);
}

TEST_F(Obligations, OpenCloseAndStrictTau) {
  // The fourth field is the state, and maybe is not among the allowed ones.
  EXPECT_THROW(open(con, clock, {"owner", "x", "w", "maybe"}), util::ValueError);
  OpenArgs bad_tau{"owner", "x", "w"};
  // One time without an offset, one with an offset other than zero and one that is no timestamp:
  // all three must fail with the same message.
  for (const char* t : {"2026-03-01T10:00:00", "2026-03-01T10:00:00+01:00", "tomorrow"}) {
    bad_tau.tau = t;
    try {
      open(con, clock, bad_tau);
      ADD_FAILURE() << t;
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), "tau must be an aware UTC ISO8601 string");
    }
  }
  // The checks run before the insert, so the failed calls leave no rows behind.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM obligations"), 0);
  OpenArgs ok{"[[Contact2]]", "owner", "an answer"};
  ok.tau = "2026-03-01T10:00:00+00:00";
  const auto id = open(con, clock, ok);
  EXPECT_EQ(get(con, id)->at("state"), "requested");
  // Kept belongs to promises; the matching state for an obligation is done.
  EXPECT_THROW(close(con, clock, id, "kept"), util::ValueError);
  close(con, clock, id, "done", "owner");
  EXPECT_EQ(get(con, id)->at("state"), "done");
  // The alias is the debtor here, and the obligation is found although it is already closed.
  EXPECT_EQ(for_person(con, "[[Contact2]]").size(), 1u);
}

TEST_F(Obligations, PlanningStalenessBoundary) {
  // With the fixture clock at 14:00:00 on 8 July this is exactly seven days old and still fresh;
  // the next record is one second older and stale.
  const Record exact{{"tau", nullptr}, {"updated_at", "2026-07-01T14:00:00Z"}};
  const Record older{{"tau", nullptr}, {"updated_at", "2026-07-01T13:59:59Z"}};
  EXPECT_FALSE(planning_staleness(exact, clock));
  EXPECT_EQ(*planning_staleness(older, clock), STALE_TEXT);
  // With no updated_at the check falls back to created_at, and a timestamp that cannot be read
  // counts as stale.
  EXPECT_EQ(*planning_staleness(Record{{"created_at", "garbage"}}, clock), STALE_TEXT);
  // A deadline alone is enough to end the check, even though this record has no timestamps.
  EXPECT_FALSE(planning_staleness(Record{{"tau", "2026-07-20T00:00:00Z"}}, clock));
}

TEST_F(Obligations, LabelFoldTable) {
  struct Case {
    Record r;
    const char* want;
  };
  // The first two rows differ only in user_confirmed, which decides whether a promise to oneself
  // names a recipient. In the row due 07 Jul, 23:30 UTC on the 6th is 00:30 on the 7th in London,
  // where summer time applies. A deadline that cannot be read adds no due part.
  const Case cases[] = {
      {{{"debtor", "owner"}, {"creditor", "owner"}, {"state", "promised"}, {"user_confirmed", 1}},
       "something promised to owner"},
      {{{"debtor", "owner"}, {"creditor", "owner"}, {"state", "promised"}, {"user_confirmed", 0}},
       "something promised without a named recipient"},
      {{{"debtor", "owner"}, {"creditor", "Me"}, {"state", "promised"}}, "something promised without a named recipient"},
      {{{"debtor", "owner"}, {"creditor", ""}, {"state", "requested"}}, "something requested without a named requester"},
      {{{"debtor", "owner"}, {"creditor", "[[Contact1]]"}, {"state", "requested"}},
       "something requested by [[Contact1]]"},
      {{{"debtor", "[[Contact2]]"}, {"creditor", "owner"}, {"state", "done"}, {"tau", "2026-07-06T23:30:00Z"}},
       "something promised by [[Contact2]], due 07 Jul, done"},
      // The midnight that ends 17 Dec in London is due on the 17th.
      {{{"debtor", "owner"}, {"creditor", "[[Contact1]]"}, {"state", "promised"}, {"tau", "2026-12-18T00:00:00Z"}},
       "something promised to [[Contact1]], due 17 Dec"},
      {{{"debtor", "owner"}, {"creditor", "[[Contact1]]"}, {"state", "dead"}, {"tau", "junk"}},
       "something promised to [[Contact1]], dropped"},
  };
  for (const auto& c : cases) EXPECT_EQ(label_fold(c.r, "Europe/London"), c.want);
}

TEST_F(Obligations, ContextListsLiveCommitmentsFromTheGraph) {
  const auto pid = candidate("return the drill", "[]", "manual", 1.0, 1, "[[Contact1]]", "2026-07-10T00:00:00Z",
                             "explicit_date");
  // Has no deadline, so it must come after the dated promise although both are confirmed.
  candidate("water plants", "[]", "manual", 1.0, 1, "[[Contact2]]");
  const auto gone = candidate("old", "[]", "manual", 1.0, 1, "[[Contact2]]");
  // A kept promise becomes a done obligation, which the context leaves out; that is why two rows
  // remain of three.
  promises::set_status(con, gone, "kept");
  // No sync is called before this, because refresh is on by default and projects the obligations
  // first.
  const auto rows = for_context(con, ordered_json::object(), clock);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["what"], "return the drill");
  EXPECT_EQ(rows[0]["made_to"], "[[Contact1]]");
  EXPECT_EQ(rows[0]["ref"], "obligation:" + std::to_string(*obligation_for_promise(con, pid)));
  EXPECT_EQ(rows[0]["direction"], "owner_to_other");
  // The options are confirmed_only false, limit 1 and refresh false: the graph filled by the
  // earlier call is read as it stands, and its two rows are cut to one.
  EXPECT_EQ(for_context(con, ordered_json::object(), clock, {false, 1, false}).size(), 1u);
}

TEST_F(Obligations, DeadOrRepudiatedObligationsAreRejectedWithoutNewEdges) {
  const auto m = message("I'll pay you back");
  // The provenance names the message, which ties the promise to the repudiation stored under that
  // message's id below.
  const auto pid = candidate("pay back", "[\"message:" + std::to_string(m) + "\"]", "message", 0.6, 0, "[[Contact3]]");
  projectors::project_promise(con, ordered_json::object(), clock, pid);
  const auto oid = *obligation_for_promise(con, pid);
  const std::string key = "obligation:" + std::to_string(oid);
  EXPECT_EQ(graph::get_node_by_key(con, "obligation", key)->status, "active");
  // Stored after the first projection, so the same node is seen active before the repudiation and
  // rejected once the promise is projected again.
  store::kv_set(con, promises::REPUDIATION_KEY + std::to_string(m), R"({"counterparties": ["[[Contact3]]"]})");
  con.commit();
  projectors::project_promise(con, ordered_json::object(), clock, pid);
  EXPECT_EQ(graph::get_node_by_key(con, "obligation", key)->status, "rejected");

  const auto other = candidate("tidy", "[]", "manual", 1.0, 0, "[[Contact4]]");
  // Broken maps to dead, so this obligation is rejected at its first projection, and its label
  // ends in dropped.
  promises::set_status(con, other, "broken");
  projectors::project_promise(con, ordered_json::object(), clock, other);
  const auto node = *graph::get_node_by_key(con, "obligation", "obligation:" + std::to_string(*obligation_for_promise(con, other)));
  EXPECT_EQ(node.status, "rejected");
  EXPECT_EQ(node.label, "something promised to [[Contact4]], dropped");
}

}  // namespace
}  // namespace kavio::commitments::obligations
