/*
 * Runs the delivery queue against a fresh database copy with a clock that moves only when a test
 * advances it, so expiry and timestamps can be checked exactly. The tests follow a row from
 * enqueue through pending and receipts to the object a phone gets. Most go through the public
 * functions and then read the tables to see what was stored. The last one covers the clean-up of
 * fixture notices from the companion code, which works on the same queue.
 */
#include "deliver/companion_queue.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "companion/maintenance.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"
#include "util/json_text.hpp"
#include "util/testing.hpp"

namespace kavio::deliver::companion_queue {
namespace {

using json = nlohmann::ordered_json;

// Each test gets its own instance, so rows, receipts and clock changes do not carry over.
class Queue : public ::testing::Test {
 protected:
  // Writes a phone directly into the table. Receipts are refused unless the phone's state is
  // "paired", so tests that record them call this first; pending itself does not look at the pair.
  void pair(const std::string& id, const std::string& state = "paired") {
    con.exec("INSERT INTO companion_pairs(id, container, key_ref, token_hash, expires_at, state, created_at) "
             "VALUES (?, 'iCloud.x', ?, '', '2030-01-01T00:00:00Z', ?, '2026-03-10T12:00:00Z')",
             {id, "svc." + id, state});
    con.commit();
  }
  // Shortcut for a row whose title, priority, key, kind or time to live matters; the body is
  // fixed.
  std::string note(const std::string& title, int priority = 3, std::optional<std::string> key = std::nullopt,
                   const std::string& kind = "notification", std::int64_t ttl = DEFAULT_TTL_SECONDS) {
    Enqueue e;
    e.title = title;
    e.body = "b";
    e.priority = priority;
    e.dedupe_key = std::move(key);
    e.kind = kind;
    e.ttl_seconds = ttl;
    return enqueue(con, clock, e);
  }
  // Dereferences the result unchecked, so the id must belong to a stored row.
  store::Row row(const std::string& id) {
    return *con.query_one("SELECT * FROM delivery_queue WHERE id = ?", {id});
  }
  std::vector<std::string> ids(const std::vector<DeliveryRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.id);
    return out;
  }

  // Declared before the connection because con is opened from its path; members are destroyed in
  // reverse, so the connection closes before the directory object goes.
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  util::FixedClock clock{*util::parse_iso_utc("2026-03-10T12:00:00Z")};
};

TEST_F(Queue, FireTimesFromDelaysAndTheirRefusals) {
  const util::Instant now = clock.now();
  struct Case {
    std::optional<std::string> delay;
    std::optional<std::string> at;   // none: refused
  };
  // Spans count from the clock's 12:00, so 90m lands on 13:30. Digits alone ignore the clock, an
  // offset of +02:00 is converted to UTC, and a time without a zone is refused.
  const std::vector<Case> cases = {
      {std::nullopt, "2026-03-10T12:00:00Z"},
      {"", "2026-03-10T12:00:00Z"},
      {"90m", "2026-03-10T13:30:00Z"},
      {"45s", "2026-03-10T12:00:45Z"},
      {"2h", "2026-03-10T14:00:00Z"},
      {"1d", "2026-03-11T12:00:00Z"},
      {"1700000000", "2023-11-14T22:13:20Z"},
      {"2026-03-10T15:00:00+02:00", "2026-03-10T13:00:00Z"},
      {"2026-03-10T15:00:00Z", "2026-03-10T15:00:00Z"},
      {"2026-03-10T15:00:00", std::nullopt},
      {"soon", std::nullopt},
      {"5x", std::nullopt},
      {"-5m", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.at) {
      EXPECT_EQ(util::iso_utc(fire_time(c.delay, clock)), *c.at) << c.delay.value_or("<none>");
    } else {
      try {
        fire_time(c.delay, clock);
        ADD_FAILURE() << *c.delay;
      } catch (const util::ValueError& e) {
        EXPECT_STREQ(e.what(), BAD_DELAY);
      }
    }
  }
  (void)now;
}

TEST_F(Queue, APastAbsoluteTimeExpiresATimeToLiveFromNow) {
  Enqueue e;
  e.title = "t";
  // The later of fire time and now is 12:00:00 today, and 60 seconds on top give 12:01:00. Counted
  // from the fire time, the row would have expired in 2020.
  e.delay = "2020-01-01T00:00:00Z";
  e.ttl_seconds = 60;
  const auto id = enqueue(con, clock, e);
  EXPECT_EQ(row(id).get_text("fire_at"), "2020-01-01T00:00:00Z");
  EXPECT_EQ(row(id).get_text("expires_at"), "2026-03-10T12:01:00Z");
}

TEST_F(Queue, EnqueueRefusesBadArgumentsWithItsTexts) {
  struct Case {
    json title, body;
    std::int64_t priority;
    const char* error;
  };
  // The lengths and priorities sit one step outside their bounds, and the non-texts are a number
  // and a null.
  const std::vector<Case> cases = {
      {json(5), "b", 3, NEEDS_TEXT},
      {"t", nullptr, 3, NEEDS_TEXT},
      {std::string(501, 'a'), "b", 3, OUT_OF_BOUNDS},
      {"t", std::string(24001, 'a'), 3, OUT_OF_BOUNDS},
      {"t", "b", 0, OUT_OF_BOUNDS},
      {"t", "b", 6, OUT_OF_BOUNDS},
  };
  for (const auto& c : cases) {
    Enqueue e;
    e.title = c.title;
    e.body = c.body;
    e.priority = c.priority;
    try {
      enqueue(con, clock, e);
      ADD_FAILURE() << c.error;
    } catch (const util::ValueError& err) {
      EXPECT_STREQ(err.what(), c.error);
    }
  }
  // 500 and 24,000 characters (not bytes) are within bounds.
  Enqueue ok;
  // Each é takes two bytes in UTF-8, so this title has 1000 bytes but exactly 500 characters.
  std::string title;
  for (int i = 0; i < 500; ++i) title += "é";
  ok.title = title;
  ok.body = std::string(24000, 'b');
  EXPECT_NO_THROW(enqueue(con, clock, ok));
  // One row in total also shows that none of the refused calls above left anything behind.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM delivery_queue"), 1);
}

TEST_F(Queue, TheSameDedupeKeyRevisesOneRow) {
  const auto id = note("first", 3, "recommendation:7");
  // Moves the clock so that created_at, which must stay, can be told from updated_at.
  clock.advance({.minutes = 5});
  const auto again = note("second", 3, "recommendation:7");
  EXPECT_EQ(id, again);
  const auto r = row(id);
  EXPECT_EQ(r.get_int("revision"), 2);
  EXPECT_EQ(r.get_text("title"), "second");
  EXPECT_EQ(r.get_text("created_at"), "2026-03-10T12:00:00Z");
  EXPECT_EQ(r.get_text("updated_at"), "2026-03-10T12:05:00Z");
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM delivery_queue"), 1);
}

// The revision goes 1 on insert, stays 1 on the identical repeat, becomes 2 on expiry and 3 on the
// return. The last call is not treated as a repeat because the stored row is no longer queued.
TEST_F(Queue, AnIdenticalAckStaysAndAnExpiredOneReturnsWithANewRevision) {
  Enqueue e;
  e.kind = "ack";
  e.payload = json{{"request_id", "m1"}, {"state", "done"}};
  e.dedupe_key = "ack:m1";
  e.ttl_seconds = 60;
  const auto id = enqueue(con, clock, e);
  enqueue(con, clock, e);
  EXPECT_EQ(row(id).get_int("revision"), 1);
  clock.advance({.seconds = 61});
  // The limit of 0 asks for no rows; the call is here for its expiry step.
  pending(con, clock, "p", 0);
  EXPECT_EQ(row(id).get_text("state"), "expired");
  enqueue(con, clock, e);
  EXPECT_EQ(row(id).get_text("state"), "queued");
  EXPECT_EQ(row(id).get_int("revision"), 3);
}

TEST_F(Queue, PendingRefusesBadLimitsAndCapsAtOneHundred) {
  // true and 2.0 could be converted to a number, yet neither is a JSON integer, and "5" is text.
  for (const json& bad : {json(-1), json(true), json(2.0), json("5")}) {
    try {
      pending(con, clock, "p", bad);
      ADD_FAILURE() << bad.dump();
    } catch (const util::ValueError& e) {
      EXPECT_STREQ(e.what(), BAD_LIMIT);
    }
  }
  pair("p");
  // With a bound of 100, 75 places go to live rows at first. No finished row claims the other 25,
  // so live rows fill those too.
  for (int i = 0; i < 120; ++i) note("n" + std::to_string(i));
  EXPECT_EQ(pending(con, clock, "p", 250).size(), 100u);
}

TEST_F(Queue, LimitZeroStillExpiresOverdueRows) {
  const auto id = note("t", 3, std::nullopt, "notification", 10);
  // The clock reaches expires_at exactly, which checks that the boundary itself counts as expired.
  clock.advance({.seconds = 10});
  EXPECT_TRUE(pending(con, clock, "p", 0).empty());
  EXPECT_EQ(row(id).get_text("state"), "expired");
  EXPECT_EQ(row(id).get_int("revision"), 2);
}

TEST_F(Queue, BoundOneAlternatesTheLanes) {
  pair("p");
  note("live a");
  note("live b");
  // Cancelled rows have no receipt from this phone, so they wait in the finished lane. None is
  // recorded during the loop either, so both lanes still have rows on each turn.
  const auto gone = note("gone");
  cancel(con, clock, gone);
  const auto gone2 = note("gone 2");
  cancel(con, clock, gone2);
  std::vector<std::string> states;
  for (int i = 0; i < 3; ++i) {
    auto rows = pending(con, clock, "p", 1);
    ASSERT_EQ(rows.size(), 1u);
    states.push_back(rows[0].state);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"queued", "cancelled", "queued"}));
  // The stored turn names the lane served last, here the third call's live row.
  EXPECT_EQ(*store::kv_get(con, "companion.delivery_turn:p"), "live");
}

TEST_F(Queue, BoundOneWithOneLaneLeavesTheTurnAlone) {
  pair("p");
  note("live");
  EXPECT_EQ(pending(con, clock, "p", 1).size(), 1u);
  // No choice was needed, so no turn is written; otherwise a later finished row would find a turn
  // already used.
  EXPECT_FALSE(store::kv_get(con, "companion.delivery_turn:p"));
}

TEST_F(Queue, QuotasShareTheBoundBetweenTheLanes) {
  pair("p");
  for (int i = 0; i < 10; ++i) note("live " + std::to_string(i));
  // No finished rows exist yet, so the 2 places reserved for them fall back to the live lane.
  auto rows = pending(con, clock, "p", 8);
  EXPECT_EQ(rows.size(), 8u);
  const auto gone = note("gone");
  cancel(con, clock, gone);
  rows = pending(con, clock, "p", 8);
  ASSERT_EQ(rows.size(), 8u);
  int live = 0;
  for (const auto& r : rows) live += r.state == "queued";
  // Of the bound of 8, 6 places are live and 2 are for finished rows. Only one finished row
  // exists, so the spare place makes it 7.
  EXPECT_EQ(live, 7);
  EXPECT_EQ(rows.back().id, gone);
}

// The snapshot has the default priority 3 and still precedes priority 5, because kind is decided
// first. The failed row has priority 5 but comes after priority 1, because rows with a receipt
// follow those without.
TEST_F(Queue, LiveOrderIsKindThenReceiptThenPriorityThenTime) {
  pair("p");
  const auto low = note("low", 1);
  const auto high = note("high", 5);
  Enqueue s;
  s.kind = "snapshot";
  s.dedupe_key = "current-snapshot";
  const auto snap = enqueue(con, clock, s);
  const auto failed = note("failed", 5);
  EXPECT_TRUE(receipt(con, clock, "p", failed, 1, "failed"));
  EXPECT_EQ(ids(pending(con, clock, "p", 10)), (std::vector<std::string>{snap, high, low, failed}));
}

// An uploaded notification may not have reached the phone's screen, so it stays on offer until
// "installed". For an ack the upload is enough.
TEST_F(Queue, UploadedNoticesAreOfferedAgainButAcksAreNot) {
  pair("p");
  const auto n = note("n");
  Enqueue a;
  a.kind = "ack";
  a.dedupe_key = "ack:x";
  const auto ack = enqueue(con, clock, a);
  EXPECT_TRUE(receipt(con, clock, "p", n, 1, "uploaded"));
  EXPECT_TRUE(receipt(con, clock, "p", ack, 1, "uploaded"));
  EXPECT_EQ(ids(pending(con, clock, "p", 10)), (std::vector<std::string>{n}));
  EXPECT_TRUE(receipt(con, clock, "p", n, 1, "installed"));
  EXPECT_TRUE(pending(con, clock, "p", 10).empty());
}

TEST_F(Queue, WorkspacePagesGoOnlyToTheirPhone) {
  pair("p");
  pair("q");
  Enqueue e;
  e.kind = "workspace_page";
  // The pair_id inside the payload is what selects the phone; the row has no column for it.
  e.payload = json{{"pair_id", "q"}};
  const auto id = enqueue(con, clock, e);
  EXPECT_TRUE(pending(con, clock, "p", 10).empty());
  EXPECT_EQ(ids(pending(con, clock, "q", 10)), (std::vector<std::string>{id}));
}

TEST_F(Queue, ReceiptRulesByRowStateRankAndPair) {
  pair("p");
  pair("pending-one", "pending");
  const auto n = note("n");
  // The refusals in turn: a state reserved for action_response, an unknown state, a revision the
  // row does not have, an unknown row, and a phone that is not paired.
  EXPECT_FALSE(receipt(con, clock, "p", n, 1, "responded"));
  EXPECT_FALSE(receipt(con, clock, "p", n, 1, "seen"));
  EXPECT_FALSE(receipt(con, clock, "p", n, 2, "installed"));
  EXPECT_FALSE(receipt(con, clock, "p", "nope", 1, "installed"));
  EXPECT_FALSE(receipt(con, clock, "pending-one", n, 1, "installed"));
  EXPECT_TRUE(receipt(con, clock, "p", n, 1, "installed"));
  // A lower rank keeps the higher one in place and still counts as accepted.
  EXPECT_TRUE(receipt(con, clock, "p", n, 1, "uploaded"));
  EXPECT_EQ(*con.scalar_text("SELECT state FROM companion_delivery_receipts WHERE delivery_id = ?", {n}), "installed");

  cancel(con, clock, n);
  struct Case {
    const char* state;
    bool accepted;
  };
  // Cancelling raised the revision to 2, which is why these receipts name it. "uploaded" and
  // "failed" rank below the "cancelled" already held, so they are accepted without replacing it;
  // "expired" does not match the row's state.
  for (const Case& c : {Case{"cancelled", true}, Case{"uploaded", true}, Case{"failed", true},
                        Case{"expired", false}, Case{"installed", false}})
    EXPECT_EQ(receipt(con, clock, "p", n, 2, c.state), c.accepted) << c.state;
}

TEST_F(Queue, AnUnbackedRespondedReceiptMayBeOverwritten) {
  pair("p");
  const auto n = note("n");
  // action_response does not check for a tap itself, so the receipt is written although no claim
  // exists.
  EXPECT_TRUE(action_response(con, clock, "p", n, 1));
  // No accepted tap behind it: the row counts as unreceipted and the next
  // receipt replaces it.
  EXPECT_EQ(ids(pending(con, clock, "p", 10)), (std::vector<std::string>{n}));
  EXPECT_TRUE(receipt(con, clock, "p", n, 1, "installed"));
  EXPECT_EQ(*con.scalar_text("SELECT state FROM companion_delivery_receipts WHERE delivery_id = ?", {n}), "installed");
}

TEST_F(Queue, ABackedRespondedReceiptStaysInPlace) {
  pair("p");
  const auto n = note("n");
  // Both rows are needed for an accepted tap: an inbox message from this phone, done with ok true,
  // and a claim linking it to this row and revision.
  con.exec("INSERT INTO companion_inbox(id, pair_id, kind, payload_json, state, result_json, created_at, updated_at) "
           "VALUES ('m1', 'p', 'action', '{}', 'done', '{\"ok\":true}', 'x', 'x')");
  con.exec("INSERT INTO companion_action_claims(delivery_id, revision, message_id) VALUES (?, 1, 'm1')", {n});
  con.commit();
  EXPECT_TRUE(has_accepted_action(con, "p", n, 1));
  EXPECT_FALSE(has_accepted_action(con, "q", n, 1));
  EXPECT_TRUE(action_response(con, clock, "p", n, 1));
  // Returns true because the receipt is accepted, yet the stored state stays: "installed" ranks
  // below a "responded" that has a tap behind it.
  EXPECT_TRUE(receipt(con, clock, "p", n, 1, "installed"));
  EXPECT_EQ(*con.scalar_text("SELECT state FROM companion_delivery_receipts WHERE delivery_id = ?", {n}), "responded");
  EXPECT_TRUE(pending(con, clock, "p", 10).empty());
}

TEST_F(Queue, ThePhonesObject) {
  Enqueue e;
  e.title = "Tea";
  e.body = "Brew";
  e.delay = "2026-03-10T18:05:09Z";
  e.actions = json::array({{{"label", "Done"}, {"body", "7:done"}}});
  e.payload = json{{"recommendation_id", 7}};
  const auto id = enqueue(con, clock, e);
  // Filled by hand, but the JSON columns and times are read back from the database, so the text
  // rendered is the text enqueue stored.
  DeliveryRow r;
  r.id = id;
  r.kind = "notification";
  r.title = "Tea";
  r.body = "Brew";
  r.actions_json = row(id).get_text("actions_json");
  r.payload_json = row(id).get_text("payload_json");
  r.fire_at = row(id).get_text("fire_at");
  r.expires_at = row(id).get_text("expires_at");
  r.state = "queued";
  r.priority = 3;
  const json p = notification_payload(r, "Europe/Berlin");
  // The components stay in UTC at hour 18, while the display time below is in Berlin, one hour
  // ahead on that date.
  EXPECT_EQ(p["fire_components"], (json{{"year", 2026}, {"month", 3}, {"day", 10}, {"hour", 18}, {"minute", 5},
                                        {"second", 9}}));
  EXPECT_EQ(p["display_time"], "19:05");
  EXPECT_EQ(p["data"], (json{{"recommendation_id", 7}}));
  EXPECT_EQ(p["actions"][0]["body"], "7:done");
  EXPECT_EQ(notification_payload(r, "")["display_time"], "18:05");
  // The plaintext written straight from the row is the object's compact text.
  r.title = "Grüße \"aus\" Köln";
  r.payload_json = "{\"recommendation_id\":7,\"note\":\"é\"}";
  // A known zone, an empty one and an unknown one: both renderings have to agree in each,
  // including the fallback to UTC.
  for (const std::string zone : {"Europe/Berlin", "", "Nowhere/Else"})
    EXPECT_EQ(notification_plaintext(r, zone),
              util::json_text(notification_payload(r, zone), util::JsonForm::Compact, util::NonAscii::Keep));
  // Stored text in another form is written again; text that is no value of
  // its kind goes out as the empty one.
  struct Stored {
    std::string actions, payload, expected;
  };
  for (const Stored& c : std::vector<Stored>{
           {"[1, 2]", "{\"a\": \"\\u00e9 b\"}", "\"actions\":[1,2],"},
           {"{}", "not json", "\"actions\":[],"},
           {"[\"x\"]", "[1]", "\"actions\":[\"x\"],"}}) {
    r.actions_json = c.actions;
    r.payload_json = c.payload;
    const std::string text = notification_plaintext(r, "UTC");
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    EXPECT_EQ(text, util::json_text(notification_payload(r, "UTC"), util::JsonForm::Compact, util::NonAscii::Keep));
  }
}

TEST_F(Queue, RetiringStrayFixtureNoticesCancelsOnlyExactMatches) {
  const json fixture = json::array({{{"url", companion::FIXTURE_CONTROL_URL}, {"body", "1:reject"}},
                                    {{"url", companion::FIXTURE_CONTROL_URL}, {"body", "1:confirm"}}});
  // Title and action lists are shared between the notices, so only the differences passed in can
  // decide a match.
  const auto add = [&](const std::string& body, const json& actions) {
    Enqueue e;
    e.title = "Kavio noticed a pattern";
    e.body = body;
    e.actions = actions;
    return enqueue(con, clock, e);
  };
  // Here the number in the body agrees with the 1 in both buttons. The next notice says #3 over
  // buttons for 1, and the last has only one button.
  const auto a = add("stmt for x1/y1\n(#1)", fixture);
  add("stmt for x1/y1\n(#3)", fixture);
  add("stmt for x2/y2\n(#2)", json::array({fixture[0]}));
  // Without the third argument the call only counts: one match, nothing retired, and the row is
  // still queued.
  EXPECT_EQ(companion::retire_test_notifications(con, clock), (json{{"matched", 1}, {"retired", 0}}));
  EXPECT_EQ(row(a).get_text("state"), "queued");
  EXPECT_EQ(companion::retire_test_notifications(con, clock, true), (json{{"matched", 1}, {"retired", 1}}));
  EXPECT_EQ(row(a).get_text("state"), "cancelled");
  // Retiring cancels the row and does not delete it, so all three remain.
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM delivery_queue"), 3);
}

}  // namespace
}  // namespace kavio::deliver::companion_queue
