// Thread care gates: terminal boundaries, protection, lapsed matters, the
// care projection and the work gate, in-process over a real database, and
// the gate calls of kavio-threads-harness.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <string>

#include "app/wiring.hpp"
#include "graph/testing/graph_testing.hpp"
#include "promises/promises.hpp"
#include "threads/care/care_gates.hpp"
#include "threads/care/care_markers.hpp"
#include "threads/care/care_review.hpp"
#include "threads/care/care_seams.hpp"
#include "threads/views/engagement_view.hpp"
#include "util/process.hpp"

namespace care_gates_test {

namespace tc = kavio::threads::thread_care;
namespace ev = kavio::threads::engagement_view;
using kavio::graph::testing::GraphDb;
using nlohmann::ordered_json;

// The "now" of most checks. Fixture dates are placed around it: a message of 1 October 12:00 plus
// eight days ends on 9 October 12:00, one day before this instant.
const char* const NOW = "2026-10-10T12:00:00Z";

// gtest builds a new fixture for each test, so every test starts on its own database. The helpers
// write raw rows without committing; terminal() commits for its caller, while a test that calls a
// gate directly commits first.
class Gates : public ::testing::Test {
 protected:
  // The hold is set after the wiring, so nothing the wiring installs can replace it. It answers
  // false for every row, which keeps an assistant hold from influencing any result here.
  void SetUp() override {
    kavio::app::wiring::thread_care();
    tc::set_assistant_hold([](kavio::store::Db&, const kavio::util::Clock&, std::int64_t, const kavio::store::Row&,
                              const std::optional<kavio::store::Row>&) { return false; });
  }
  // The key is what ties a node to its ledger row, as "event:41" does for events row 41. The label
  // is always 'Label', which the failed-attempt test expects back as the title.
  void node(std::int64_t id, const std::string& type, const std::string& key, const std::string& evidence = "[]",
            const std::string& props = "{}", std::optional<std::string> valid_until = std::nullopt) {
    db.con.exec("INSERT INTO graph_nodes(id, type, node_key, label, props, evidence, status, valid_until, created_at, "
                "updated_at) VALUES (?, ?, ?, 'Label', ?, ?, 'active', ?, 'x', '2026-10-01T00:00:00Z')",
                {id, type, key, props, evidence, valid_until});
  }
  // The source_record_id is "r" plus the id, so it differs from the row id. The claims and events
  // below name a message by row id, for example "messages:20" or "message:20".
  void message(std::int64_t id, const std::string& ts, const std::string& body, bool mine = false) {
    db.con.exec("INSERT INTO messages(id, source, source_record_id, chat_id, ts, body, is_from_me) VALUES "
                "(?, 'whatsapp', ?, 'c1', ?, ?, ?)",
                {id, "r" + std::to_string(id), ts, body, mine ? 1 : 0});
  }
  // Without an end, ts_end is stored as NULL. Several boundaries depend on that difference, so a
  // test passes std::nullopt rather than an empty string.
  void event(std::int64_t id, const std::string& ts, std::optional<std::string> end, const std::string& source,
             const std::string& type, const ordered_json& payload = ordered_json::object()) {
    db.con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, ?, ?, ?, ?)",
                {id, ts, end, source, type, payload.dump()});
  }
  // Returns the new case's id. Without an action the case's action_id is NULL, so no pending
  // action can hold the thread through it.
  std::int64_t add_case(std::int64_t node, std::optional<std::int64_t> action = std::nullopt,
                        const std::string& updated = "2026-10-01T00:00:00Z") {
    // The counter is static and goes on across tests, giving "at1", "at2" and so on. No two cases
    // made here share a source_changed_at, even on the same node.
    static int n = 0;
    db.con.exec("INSERT INTO responsibilities(created_at, updated_at, source_node_id, source_changed_at, source_reason,"
                " judgment, operation, state, evidence, action_id) VALUES ('x', ?, ?, ?, 'r', 'j', 'ask', 'pending', '[]', ?)",
                {updated, node, "at" + std::to_string(++n), action});
    return db.con.last_insert_rowid();
  }
  // The params are stored as the raw text given, not built from JSON, so a caller can also store
  // text that does not parse; the harness test does so with "not json".
  std::int64_t action(const std::string& status, const std::string& params = "{}", const std::string& type = "calendar.create") {
    db.con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition) VALUES "
                "('2026-10-01T00:00:00Z', '2026-10-01T00:00:00Z', ?, ?, ?, 'notify_confirm')",
                {type, params, status});
    return db.con.last_insert_rowid();
  }
  // Commits, then asks without a source node or a context. Each call therefore computes its answer
  // again, which lets a test change a row and compare the answer before and after.
  ordered_json terminal(std::int64_t node, const char* now = NOW) {
    db.con.commit();
    kavio::util::FixedClock clock{*kavio::util::parse_iso_utc(now)};
    return tc::deterministic_terminal(db.con, clock, node);
  }

  GraphDb db;
};

// The event ended at 10:00 on 9 October, 26 hours before NOW. The test then adds and removes the
// two things that hold such a thread open, in turn.
TEST_F(Gates, CalendarEventEndedYesterdayUnlessActionOrLaterInstruction) {
  event(41, "2026-10-09T09:00:00Z", "2026-10-09T10:00:00Z", "calendar", "appointment");
  node(1, "event", "event:41");
  // The boundary is the event's end, 10:00, not its start at 09:00.
  EXPECT_EQ(terminal(1), (ordered_json{{"lifecycle", "expired"}, {"expires_at", "2026-10-09T10:00:00Z"},
                                       {"boundary_kind", "root_event_end"}}));
  // A pending action on its case holds it.
  const auto a = action("proposed");
  // The action reaches the node only through this case: the case names node 1 as its source and
  // carries the action's id. Once the action is executed the boundary returns, although the case
  // itself is still pending.
  const auto c = add_case(1, a);
  EXPECT_TRUE(terminal(1).is_null());
  db.con.exec("UPDATE action_outbox SET status = 'executed' WHERE id = ?", {a});
  EXPECT_FALSE(terminal(1).is_null());
  // An owner instruction written after the end keeps the thread alive.
  db.con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body) VALUES (1, '2026-10-09T11:00:00Z', 'Keep')");
  // The instruction was written at 11:00, one hour after the event's end. It lies in the past as
  // seen from NOW, so what counts is its order against the boundary.
  EXPECT_TRUE(terminal(1).is_null());
  (void)c;
}

// Every message is dated Thursday 1 October 12:00. The weekend remark also expires at that instant
// plus eight days, 9 October 12:00, and not when the weekend itself ends.
TEST_F(Gates, TransientRemarksExpireEightDaysAfterTheMessage) {
  struct Case {
    const char* body;
    bool mine;
    ordered_json want;
  };
  // The pairs differ in one respect each. A straight and a curly apostrophe both match; a further
  // clause after "driving now" refuses the match; the weekend remark counts only when the owner
  // wrote it. A nullptr want is JSON null, meaning no boundary.
  const std::vector<Case> cases = {
      {"I'm driving now.", false,
       {{"lifecycle", "expired"}, {"expires_at", "2026-10-09T12:00:00Z"}, {"boundary_kind", "source_moving_now"}}},
      {"i\u2019m cycling now", false,
       {{"lifecycle", "expired"}, {"expires_at", "2026-10-09T12:00:00Z"}, {"boundary_kind", "source_moving_now"}}},
      {"I am driving now, call you later", false, nullptr},
      {"I'm in the mountains this weekend", true,
       {{"lifecycle", "expired"}, {"expires_at", "2026-10-09T12:00:00Z"}, {"boundary_kind", "source_weekend_whereabouts"}}},
      {"I'm in the mountains this weekend", false, nullptr},
  };
  std::int64_t id = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // All cases share one database, so each takes the next id, 11 to 15, for both its message and
    // its claim.
    ++id;
    message(id, "2026-10-01T12:00:00Z", c.body, c.mine);
    // The evidence stays empty, so the claim leads to its message only through source_ref in its
    // props.
    node(id, "claim", "claim:reasoning:" + std::to_string(id), "[]",
         ordered_json{{"source_ref", "messages:" + std::to_string(id)}}.dump());
    EXPECT_EQ(terminal(id), c.want);
  }
}

TEST_F(Gates, WrittenDayRangeEndsTwoDaysAfterItsLastDay) {
  // The payload's source_record_id links the event to its message. The test copies this object for
  // the second message and changes that one field, so the two events describe the same day.
  const ordered_json day{{"source_record_id", "message:20"}, {"date_precision", "day"}, {"all_day", true}};
  message(20, "2026-10-01T08:00:00Z", "back 3-5 oct");
  event(60, "2026-10-03T00:00:00Z", std::nullopt, "message", "logistics_change", day);
  node(20, "claim", "claim:reasoning:20", "[]", R"({"source_ref": "messages:20"})");
  // The event carries only the first day, 3 October. The last day, the 5th, stands in the message
  // text alone, and two days after its midnight gives 7 October 00:00.
  EXPECT_EQ(terminal(20), (ordered_json{{"lifecycle", "expired"}, {"expires_at", "2026-10-07T00:00:00Z"},
                                        {"boundary_kind", "source_written_date_range"}}));

  ordered_json day21 = day;
  day21["source_record_id"] = "message:21";
  message(21, "2026-10-01T08:00:00Z", "back 5-3 oct");
  event(61, "2026-10-03T00:00:00Z", std::nullopt, "message", "logistics_change", day21);
  node(21, "claim", "claim:reasoning:21", "[]", R"({"source_ref": "messages:21"})");
  // "5-3 oct" runs backwards, so it gives no range. The event beside it has the same date as in
  // the first half, and that alone does not produce a boundary either.
  EXPECT_TRUE(terminal(21).is_null());
}

// The first message shows the plain rule and the next two each break one condition. All three have
// the same date and text, so only their date events can explain the different answers.
TEST_F(Gates, TypedPastDateAnchorsAndTheirRefusals) {
  // Links the event to its message through the payload and lets each case choose the end time and
  // the precision, the two properties that vary between the anchors.
  auto date_event = [&](std::int64_t id, std::int64_t msg, const std::string& ts, std::optional<std::string> end,
                        const std::string& precision) {
    event(id, ts, end, "message", "date",
          {{"source_record_id", "message:" + std::to_string(msg)}, {"date_precision", precision}});
  };
  message(30, "2026-09-20T08:00:00Z", "see you then");
  date_event(70, 30, "2026-09-22T00:00:00Z", std::nullopt, "day");
  node(30, "claim", "claim:reasoning:30", "[]", R"({"source_ref": "messages:30"})");
  // The date is 22 September, and eight days later is 30 September 00:00, well before NOW.
  EXPECT_EQ(terminal(30), (ordered_json{{"lifecycle", "expired"}, {"expires_at", "2026-09-30T00:00:00Z"},
                                        {"boundary_kind", "source_typed_past_date"}}));
  // One anchor with an end time: no typed-past-date boundary at all.
  message(31, "2026-09-20T08:00:00Z", "see you then");
  date_event(71, 31, "2026-09-22T00:00:00Z", std::nullopt, "day");
  // Event 71 alone would give the same boundary as message 30. This second anchor with an end time
  // refuses the whole message, not just itself.
  date_event(72, 31, "2026-09-23T00:00:00Z", "2026-09-23T01:00:00Z", "datetime");
  node(31, "claim", "claim:reasoning:31", "[]", R"({"source_ref": "messages:31"})");
  EXPECT_TRUE(terminal(31).is_null());
  // An anchor more than 366 days before the message.
  message(32, "2026-09-20T08:00:00Z", "see you then");
  // From 1 September 2025 to the message on 20 September 2026 is 384 days, beyond the limit of
  // 366.
  date_event(73, 32, "2025-09-01T00:00:00Z", std::nullopt, "day");
  node(32, "claim", "claim:reasoning:32", "[]", R"({"source_ref": "messages:32"})");
  EXPECT_TRUE(terminal(32).is_null());
}

// A kept promise is done when its status changed, not when it was made.
TEST_F(Gates, KeptPromiseCompletesAtItsStatusChange) {
  // Promise 6 is inserted as already kept and never passes through set_status, so no change time
  // is recorded for it. Promise 5 starts open and is changed by the calls below.
  db.con.exec("INSERT INTO promises(id, made_to, what, made_on, status) VALUES (5, 'A', 'call', '2026-03-01T00:00:00Z', 'open'),"
              " (6, 'B', 'write', '2026-03-01T00:00:00Z', 'kept')");
  db.con.commit();
  kavio::util::FixedClock june{*kavio::util::parse_iso_utc("2026-06-02T09:30:00Z")};
  kavio::promises::set_status(db.con, 5, "kept", &june);
  // Setting the same status again keeps the first change time.
  kavio::util::FixedClock later{*kavio::util::parse_iso_utc("2026-06-05T09:30:00Z")};
  kavio::promises::set_status(db.con, 5, "kept", &later);
  node(5, "promise", "promise:5");
  node(6, "promise", "promise:6");
  // The terminal check runs at NOW in October, yet the time returned is the first change on 2
  // June, neither the repeat on 5 June nor the day the promise was made.
  EXPECT_EQ(terminal(5), (ordered_json{{"lifecycle", "completed"}, {"expires_at", "2026-06-02T09:30:00Z"},
                                       {"boundary_kind", "typed_terminal"}}));
  // Written before the time was kept: the completion time is unknown.
  EXPECT_EQ(terminal(6), (ordered_json{{"lifecycle", "completed"}, {"expires_at", nullptr},
                                       {"boundary_kind", "typed_terminal"}}));
}

// One obligation is taken through its states in order: lapsed, touched by an input, lapsed again
// once that input is removed, then confirmed. Each step changes one row, and matter_past must
// follow it.
TEST_F(Gates, ObligationDeadlineLapsesOnlyUnconfirmedAndUntouched) {
  // The obligation ledger is a view over its own graph nodes.
  db.con.exec("INSERT INTO obligations(id, debtor, creditor, what, source, state, tau, user_confirmed, evidence, created_at, "
              "updated_at) VALUES (9, 'owner', 'A', 'send', 'message', 'promised', '2026-10-05T00:00:00Z', 0, '[]', 'x', "
              "'2026-10-01T00:00:00Z')");
  // Inserting into obligations creates the graph node, so the test does not choose the node's id
  // and has to look it up by key.
  const auto n = *db.con.scalar_int("SELECT id FROM graph_nodes WHERE type = 'obligation' AND node_key = 'obligation:9'");
  add_case(n);
  db.con.commit();
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc(NOW)};
  EXPECT_TRUE(terminal(n).is_null());   // a due date is never a terminal boundary
  EXPECT_EQ(tc::matter_past(db.con, clock, n),
            (ordered_json{{"due_at", "2026-10-05T00:00:00Z"}, {"reason", "commitment_due_passed"}}));
  // The input was added on 6 October, after the due time of 5 October, so it counts as something
  // done since.
  db.con.exec("INSERT INTO thread_inputs(source_node_id, kind, title, added_at, request_key) VALUES "
              "(?, 'note', 'n', '2026-10-06T00:00:00Z', 'k1')",
              {n});
  db.con.commit();
  EXPECT_TRUE(tc::matter_past(db.con, clock, n).is_null());
  // A removed input no longer counts as activity, so the lapse returns even though the row still
  // exists.
  db.con.exec("UPDATE thread_inputs SET removed_at = '2026-10-07T00:00:00Z'");
  db.con.commit();
  EXPECT_FALSE(tc::matter_past(db.con, clock, n).is_null());
  // Typed expiry does not apply here, since terminal() gave null above; the lapse is what stops
  // work.
  EXPECT_FALSE(tc::can_work(db.con, clock, n));
  // The due time stays in the past. Confirmation by the owner is enough to end the lapse.
  db.con.exec("UPDATE obligations SET user_confirmed = 1 WHERE id = 9");
  db.con.commit();
  EXPECT_TRUE(tc::matter_past(db.con, clock, n).is_null());
}

TEST_F(Gates, PauseClosureAndRejectedReviewStopWork) {
  node(1, "thread", "thread:1");
  add_case(1);
  // The pause ends on 11 October 00:00. The first clock stands twelve hours before that and the
  // second one second after it, so nothing but time changes between the two answers.
  db.con.exec("INSERT INTO thread_preferences(source_node_id, paused_until, updated_at) VALUES (1, '2026-10-11T00:00:00Z', 'x')");
  db.con.commit();
  kavio::util::FixedClock now{*kavio::util::parse_iso_utc(NOW)};
  kavio::util::FixedClock after{*kavio::util::parse_iso_utc("2026-10-11T00:00:01Z")};
  EXPECT_FALSE(tc::can_work(db.con, now, 1));
  EXPECT_TRUE(tc::can_work(db.con, after, 1));
  // 'x' is no readable time, yet it closes the thread: a value being present is what counts. The
  // later clock is used again, so the pause cannot be the cause of the refusal.
  db.con.exec("UPDATE thread_preferences SET closed_at = 'x'");
  db.con.commit();
  EXPECT_FALSE(tc::can_work(db.con, after, 1));
}

// Adds stored care to the gate fixture. A test writes the node, its case and any linked rows first
// and calls accept() last, because the snapshot records the input as it stands at that moment.
class Projection : public Gates {
 protected:
  // An accepted archived assessment whose input is current.
  void accept(std::int64_t node, const std::string& lifecycle = "archived") {
    db.con.commit();
    // A new context for each call, so that the snapshot is not taken from reads made for an
    // earlier node or before a later change.
    tc::MarkerContext ctx(db.con);
    kavio::util::FixedClock clock{*kavio::util::parse_iso_utc(NOW)};
    const auto snap = tc::source_snapshot(db.con, node, &clock, "UTC", &ctx);
    // "nope" is there to be dropped: the projection is expected to return only "work" among the
    // related modules.
    ordered_json a{{"title", "Kept title"}, {"summary", "Sum"}, {"primary_module", "health"},
                   {"related_modules", ordered_json::array({"nope", "work"})}, {"importance", "important"},
                   {"importance_reason", "why"}, {"lifecycle", lifecycle}, {"expires_at", nullptr},
                   {"evidence", ordered_json::array()}};
    // Recording the assessment together with the snapshot is what makes it current. A row that
    // later changes the input makes the projection read as not current.
    tc::_record(db.con, clock, node, snap, a, std::nullopt, std::nullopt);
  }
  kavio::util::FixedClock clock{*kavio::util::parse_iso_utc(NOW)};
};

// Both nodes store the same archived assessment. Only 101 is linked to a confirmed obligation, so
// every difference between the two projections comes from that protection.
TEST_F(Projection, ArchivedButProtectedByConfirmedObligationStaysWatched) {
  node(101, "thread", "thread:1", R"(["graph_node:101"])");
  node(102, "thread", "thread:2");
  // The link is the shared reference: the obligation's evidence names "graph_node:101", which is
  // also in that node's own evidence. Node 102 has no evidence, so nothing protects it.
  db.con.exec("INSERT INTO obligations(id, debtor, creditor, what, source, state, user_confirmed, evidence, created_at, "
              "updated_at) VALUES (3, 'owner', 'A', 'send', 'message', 'promised', 1, '[\"graph_node:101\"]', 'x', 'x')");
  add_case(101);
  add_case(102);
  accept(101);
  accept(102);
  const auto p1 = tc::read(db.con, clock, 101);
  ASSERT_TRUE(p1.is_object());
  // The stored lifecycle is still "archived". Protection changes how it reads, and work is
  // therefore allowed on 101 below but not on 102.
  EXPECT_EQ(p1["lifecycle"], "watch");
  EXPECT_EQ(p1["protected"], true);
  EXPECT_EQ(p1["current"], true);
  EXPECT_EQ(p1["title"], "Kept title");
  EXPECT_EQ(p1["primary_module"], "health");
  EXPECT_EQ(p1["related_modules"], ordered_json::array({"work"}));
  EXPECT_EQ(p1["needs_review"], false);
  EXPECT_TRUE(tc::can_work(db.con, clock, 101));
  const auto p2 = tc::read(db.con, clock, 102);
  EXPECT_EQ(p2["lifecycle"], "archived");
  EXPECT_EQ(p2["protected"], false);
  EXPECT_FALSE(tc::can_work(db.con, clock, 102));
  // The index context answers the same, once per node.
  {
    // The context is confined to this block because it keeps one answer per node. Using it again
    // after the instruction below is added could return the projection from before the change.
    tc::IndexContext index(db.con);
    const auto many = tc::read_many(db.con, clock, {101, 102, 99}, &index);
    EXPECT_EQ(many.at(101), p1);
    EXPECT_EQ(many.at(102), p2);
    // Node 99 does not exist. It still gets an entry, holding null, so at() does not throw for it.
    EXPECT_TRUE(many.at(99).is_null());
  }
  // Changed input: the old words stay, but care is no longer current.
  db.con.exec("INSERT INTO thread_instructions(source_node_id, created_at, body) VALUES (102, '2026-10-10T00:00:00Z', 'Look')");
  db.con.commit();
  const auto moved = tc::read(db.con, clock, 102);
  EXPECT_EQ(moved["title"], "Kept title");
  EXPECT_EQ(moved["current"], false);
  EXPECT_EQ(moved["needs_review"], true);
  // The stored "archived" blocks work only while the care is current. Once the input has moved on,
  // the thread may be worked on again.
  EXPECT_TRUE(tc::can_work(db.con, clock, 102));
}

TEST_F(Projection, FailedFirstAttemptShowsTheNodeLabel) {
  node(1, "thread", "thread:1");
  add_case(1);
  // The care row records an attempt and an error but no assessment, so the title falls back to the
  // node's label and the other fields to defaults. The retry time is fifteen minutes after NOW,
  // and needs_review is true even so.
  db.con.exec("INSERT INTO thread_care(node_id, attempt_count, last_error, retry_at, updated_at) VALUES "
              "(1, 1, 'ValueError', '2026-10-10T12:15:00Z', 'x')");
  db.con.commit();
  const auto p = tc::read(db.con, clock, 1);
  EXPECT_EQ(p["title"], "Label");
  EXPECT_EQ(p["summary"], "");
  EXPECT_EQ(p["importance"], "normal");
  EXPECT_EQ(p["lifecycle"], "watch");
  EXPECT_EQ(p["current"], false);
  EXPECT_EQ(p["needs_review"], true);
}

TEST_F(Projection, RejectedReviewStopsWorkAndShowsInTheEngagementView) {
  node(1, "thread", "thread:1");
  add_case(1);
  // Accepted as "active", so the lifecycle would not stop work and the refusal below comes from
  // the rejection.
  accept(1, "active");
  // The rejection names the assessment by its source marker, so the marker is read back from the
  // care row after accept() has written it.
  const auto row = db.con.query_one("SELECT source_marker FROM thread_care WHERE node_id = 1");
  ASSERT_TRUE(row);
  ASSERT_TRUE(tc::reject_assessment(db.con, clock, 1, row->get_text("source_marker"), "wrong thread"));
  EXPECT_FALSE(tc::can_work(db.con, clock, 1));
  const auto view = ev::_engagement_projection(db.con, nullptr, clock, 1);
  EXPECT_EQ(view["status"], "Review rejected \u00b7 source retained");
  EXPECT_EQ(view["work_admitted"], false);
  EXPECT_EQ(view["review_rejected"], true);
  // A rejected review leaves the "recorded" key out altogether, whereas the plain node below has
  // it with the value false. A reader has to test for the key before using it.
  EXPECT_FALSE(view.contains("recorded"));
  // A node that never had an engagement decision: empty status, contextual.
  node(2, "thread", "thread:2");
  db.con.commit();
  const auto plain = ev::_engagement_projection(db.con, nullptr, clock, 2);
  EXPECT_EQ(plain["status"], "");
  EXPECT_EQ(plain["mode"], "contextual");
  EXPECT_EQ(plain["recorded"], false);
  EXPECT_TRUE(ev::_engagement_projection(db.con, nullptr, clock, 404).is_null());
}

// Node 1 is found in steps: the receipt for message 7 leads to event 80, whose provenance names
// that message, and from there to the node whose evidence names the event. Node 2 has a receipt of
// its own.
TEST_F(Projection, EngagementCandidatesFollowMessageReceiptsToNodes) {
  message(7, "2026-10-01T00:00:00Z", "hi");
  event(80, "2026-10-02T00:00:00Z", std::nullopt, "message", "date", {{"provenance", {"messages:7"}}});
  node(1, "event", "event:80", R"(["events:80"])");
  node(2, "thread", "thread:2");
  kavio::store::kv_set(db.con, "engagement.message:7", "{}");
  kavio::store::kv_set(db.con, "engagement.node:2", "{}");
  kavio::store::kv_set(db.con, "engagement.node:x2", "{}");   // a tail that is not all digits is ignored
  db.con.commit();
  const auto [nodes, messages] = ev::_engagement_candidate_ids(db.con);
  EXPECT_EQ(nodes, (std::set<std::int64_t>{1, 2}));
  EXPECT_EQ(messages, (std::set<std::string>{"7"}));
}

// Only live gates, and only questions the case still carries, are shown.
TEST_F(Projection, PendingQuestionsOfLiveGatesOnly) {
  node(1, "thread", "thread:1");
  const auto c = add_case(1);
  db.con.exec("UPDATE responsibilities SET state = 'waiting_owner' WHERE id = ?", {c});
  // The text serves as both question and key, so each question has its own key. The number 3 among
  // the choices is not a string and is expected to be dropped.
  auto ask = [&](const std::string& kind, std::int64_t gate, const std::string& text) {
    db.con.exec("INSERT INTO inbox_questions(created_at, question, question_key, gate_kind, gate_id, choices) VALUES "
                "('2026-10-01T00:00:00Z', ?, ?, ?, ?, '[\"Yes\", \"No\", 3]')",
                {text, text, kind, gate});
  };
  ask("responsibility", c, "Which form?");
  ask("planning_case", c, "Replaced question");
  db.con.commit();
  ev::ViewSeams seams;
  // Every gate is live at first, so only the carried seam can remove a question. Later the roles
  // change: no gate is live, and the carried question disappears as well.
  seams.gate_live = [](kavio::store::Db&, const kavio::util::Clock&, const std::string&, std::int64_t) { return true; };
  seams.carried = [](kavio::store::Db&, const kavio::store::Row& q, const std::string&) {
    return q.get_text("question") != "Replaced question";
  };
  ev::set_view_seams(seams);
  const ordered_json record{{"id", c}, {"state", "waiting_owner"}, {"action_id", nullptr}};
  const auto questions = ev::_pending_questions(db.con, clock, record);
  ASSERT_EQ(questions.size(), 1u) << questions.dump();
  EXPECT_EQ(questions[0]["question"], "Which form?");
  EXPECT_EQ(questions[0]["choices"], ordered_json::array({"Yes", "No"}));
  EXPECT_EQ(questions[0]["gate_kind"], "responsibility");
  EXPECT_EQ(questions[0]["stage"], "open");
  seams.gate_live = [](kavio::store::Db&, const kavio::util::Clock&, const std::string&, std::int64_t) { return false; };
  ev::set_view_seams(seams);
  EXPECT_TRUE(ev::_pending_questions(db.con, clock, record).empty());
  // With no seams installed the list is empty rather than unfiltered. This also clears the test's
  // lambdas, so they do not stay in place for later tests.
  ev::set_view_seams({});
  EXPECT_TRUE(ev::_pending_questions(db.con, clock, record).empty());
}

TEST(ThreadActionFields, KindsAndEffect) {
  const ordered_json fields = ordered_json::array(
      {{{"label", "When"}, {"value", "2026-10-12T09:00:00Z"}}, {{"label", "Date"}, {"value", "2026-10-12"}},
       {{"label", "Title"}, {"value", "Dentist"}}, {{"label", "Empty"}, {"value", ""}}, {{"label", 3}, {"value", "x"}},
       "not an object"});
  const auto out = ev::_action_fields(fields);
  // Six entries go in and four come out: the one with a numeric label and the bare string are
  // dropped. The field with an empty value is kept here but left out of the effect.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0]["kind"], "datetime");
  EXPECT_EQ(out[1]["kind"], "text");
  EXPECT_EQ(out[2]["kind"], "text");
  // "When" is missing because its value is a full date and time. "Date" holds only a day, counts
  // as text and stays.
  EXPECT_EQ(ev::_action_effect(fields), "Date: 2026-10-12 \u00b7 Title: Dentist");
}

// The gate calls of the harness, with the labels the core installs.
class GateHarness : public Gates {
 protected:
  ordered_json call(ordered_json request) {
    // The harness is a separate process with its own connection and sees only committed rows.
    db.con.commit();
    const char* build = std::getenv("KAVIO_BUILD_DIR");
    std::ofstream((db.dir.path() / "config.yaml").string()) << "timezone: UTC\n";
    kavio::util::ProcessOptions o;
    // Starts from the current environment and redirects the database, config and home to the
    // test's own directory, so the harness does not read the user's real files.
    auto env = kavio::util::current_environment();
    env["QUENDO_DB"] = db.path;
    env["QUENDO_CONFIG"] = (db.dir.path() / "config.yaml").string();
    env["HOME"] = db.dir.path().string();
    o.env = env;
    o.stdin_mode = kavio::util::StdinMode::Text;
    // A request may bring its own "now"; otherwise the harness answers for the same instant as the
    // in-process tests.
    if (!request.contains("now")) request["now"] = NOW;
    o.stdin_text = request.dump();
    o.timeout = std::chrono::seconds(60);
    const auto r = kavio::util::run_process({std::string(build ? build : ".") + "/core/threads/kavio-threads-harness"}, o);
    EXPECT_EQ(r.exit_code, 0) << request.dump() << "\n" << r.output << r.error_output;
    // Parsing with exceptions off turns unreadable output into a discarded value, so the caller's
    // comparison fails instead of the test ending in a throw.
    return ordered_json::parse(r.output, nullptr, false);
  }
};

TEST_F(GateHarness, TerminalWorkGateAndPendingAction) {
  event(41, "2026-10-09T09:00:00Z", "2026-10-09T10:00:00Z", "calendar", "appointment");
  node(1, "event", "event:41");
  EXPECT_EQ(call({{"call", "terminal"}, {"node_id", 1}})["result"]["boundary_kind"], "root_event_end");
  EXPECT_EQ(call({{"call", "matter_past"}, {"node_id", 1}}), (ordered_json{{"result", nullptr}}));
  // Reconsidering automatic decisions does not reopen an expired thread, because typed expiry is
  // decided before the engagement policy.
  EXPECT_EQ(call({{"call", "can_work"}, {"node_id", 1}, {"reconsider_automatic", true}}),
            (ordered_json{{"allowed", false}}));
  EXPECT_EQ(call({{"call", "care_read"}, {"node_id", 1}}), (ordered_json{{"care", nullptr}}));
  // A proposed action whose params are not JSON still projects, with no fields.
  const auto a = action("proposed", "not json", "some.type");
  const auto c = add_case(1, a);
  const auto pending = call({{"call", "pending_action"}, {"case_id", c}})["pending_action"];
  ASSERT_TRUE(pending.is_object()) << pending.dump();
  EXPECT_EQ(pending["action_id"], a);
  EXPECT_EQ(pending["action_fields"], ordered_json::array());
  EXPECT_EQ(pending["do_it_label"], "Do it");
  EXPECT_EQ(pending["leave_it_label"], "Leave it");
  EXPECT_EQ(pending["status"], "proposed");
  const auto fields = call({{"call", "action_fields"},
                            {"fields", ordered_json::array({{{"label", "Date"}, {"value", "2026-10-12"}}})}});
  EXPECT_EQ(fields["effect"], "Date: 2026-10-12");
}

}  // namespace care_gates_test
