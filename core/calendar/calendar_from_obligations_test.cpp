// Dated obligations becoming calendar proposals on a migrated profile: the
// clock the message states repairs the promise and its obligation, one
// proposal per obligation ever, and every gate that keeps a guess off the
// calendar.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "calendar/calendar_from_obligations.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "commitments/projectors.hpp"
#include "jobs/calendar_jobs.hpp"
#include "promises/promises.hpp"
#include "store/db.hpp"

namespace kavio::calendar::calendar_from_obligations {
namespace {

using nlohmann::ordered_json;

// Thursday 15 October 2026, noon in Berlin; the obligation is on Sunday the 18th.
constexpr const char* NOW = "2026-10-15T10:00:00Z";
// 16:00Z is 18:00 in Berlin, because summer time (UTC+2) still runs on 18 October 2026. Times in
// the message bodies and summaries below are local, stored instants are UTC.
constexpr const char* TAU_1800 = "2026-10-18T16:00:00Z";

// googletest builds a new fixture for each test, so rows and ids start afresh every time. The
// order of the fields matters: con is a reference into db and has to be initialised after it.
struct Dated : ::testing::Test {
  testing::TempDb db;
  store::Db& con = db.con;
  util::FixedClock clock{*util::parse_iso_utc(NOW)};
  ordered_json cfg{{"timezone", "Europe/Berlin"}};
  Seams seams = jobs::obligation_calendar_seams();
  // The notice handler does nothing; the first test checks the notice through the recommendations
  // table instead.
  deliver::Push push = deliver::Push::of([](const deliver::PushNotice&) {});
  // Numbers the source_record_id values r1, r2 and so on, so that messages within one test stay
  // distinct.
  int serial = 0;

  // The contact row ties the alias to a real name. The first test needs both: the proposal's
  // description shows Anna Berg while the stored notice keeps [[Contact1]].
  void SetUp() override {
    commitments::projectors::Tally t;
    commitments::projectors::project_owner(con, clock, t);
    con.exec("INSERT INTO entities(alias, real_value, kind) VALUES ('[[Contact1]]', 'Anna Berg', 'contact')");
    con.commit();
  }
  std::int64_t message(const std::string& body, const std::string& source = "whatsapp", bool bulk = false) {
    con.exec("INSERT INTO messages(source, source_record_id, chat_id, sender_raw, ts, body, is_bulk, bulk_reason) "
             "VALUES (?, ?, 'c1', '4917000001111@s.whatsapp.net', '2026-10-14T08:00:00Z', ?, ?, ?)",
             {source, "r" + std::to_string(++serial), body, bulk ? 1 : 0, bulk ? "list_id" : ""});
    // Has to be read straight after the insert, since another insert on this connection would
    // replace the value.
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // The defaults describe an unconfirmed dinner at 18:00 Berlin with no message behind it. Tests
  // override single fields with designated initialisers.
  struct Promise {
    std::string what = "Dinner at Anna's";
    std::string due = TAU_1800;
    std::optional<std::int64_t> message{};
    bool confirmed = false;
    std::string made_to = "[[Contact1]]";
  };
  // A promise, its obligation and the obligation's graph node.
  std::int64_t obligation(const Promise& p) {
    promises::NewPromise n;
    n.made_to = p.made_to;
    n.what = p.what;
    n.made_on_utc = "2026-10-14T08:00:00Z";
    n.due_by_utc = p.due;
    n.source = p.message ? "message" : "manual";
    n.user_confirmed = p.confirmed;
    // This reference ties the promise to its message; without it the promise counts as manual and
    // there is no body to read a clock from.
    if (p.message) n.provenance = std::vector<std::string>{"message:" + std::to_string(*p.message)};
    n.due_basis = "explicit_date";
    n.temporal_role = "appointment";
    const auto pid = promises::add_promise(con, n);
    commitments::projectors::Tally t;
    // The obligation looked up next comes from this projection, so it has to run after
    // add_promise.
    commitments::projectors::project_obligations(con, cfg, clock, t, 0);
    // Compares the whole evidence text, such as ["promise:1"], so only an obligation resting on
    // that single promise is found.
    const auto oid = con.scalar_int("SELECT id FROM obligations WHERE evidence = ?",
                                    {std::string("[\"promise:") + std::to_string(pid) + "\"]"});
    // A failed lookup is reported but does not stop the test; the caller then gets id 0.
    EXPECT_TRUE(oid);
    return oid.value_or(0);
  }
  // Counts rows whatever their status, so a rejected proposal still counts. The fallback of -1
  // cannot pass for an honest zero.
  std::int64_t creates() {
    return con.scalar_int("SELECT COUNT(*) FROM action_outbox WHERE action_type = 'calendar.create'").value_or(-1);
  }
  long long run() { return propose_dated(con, cfg, clock, push, seams); }
};

// The promise starts at 18:00 Berlin and the message says 19:30, so one run has to move it from
// 16:00Z to 17:30Z before proposing it.
TEST_F(Dated, MessageClockRepairsThePromiseAndProposesOnce) {
  const auto mid = message("Lovely! Dinner at ours on 18 October at 19:30, bring nothing.");
  const auto oid = obligation({.message = mid});
  ASSERT_EQ(run(), 1);

  // The promise moved to 19:30 Berlin and the obligation followed it.
  EXPECT_EQ(con.scalar_text("SELECT due_by FROM promises").value_or(""), "2026-10-18T17:30:00Z");
  EXPECT_EQ(con.scalar_text("SELECT tau FROM obligations WHERE id = ?", {oid}).value_or(""), "2026-10-18T17:30:00Z");
  const auto receipt = ordered_json::parse(
      store::kv_get(con, SOURCE_CLOCK_PREFIX + std::to_string(oid)).value_or("{}"));
  // The receipt is stored under the prefix plus the obligation id and keeps both instants, the
  // message that justified the move and the time of the run.
  EXPECT_EQ(receipt.value("before", ""), TAU_1800);
  EXPECT_EQ(receipt.value("after", ""), "2026-10-18T17:30:00Z");
  EXPECT_EQ(receipt.value("source_ref", ""), "messages:" + std::to_string(mid));
  EXPECT_EQ(receipt.value("reason", ""), "explicit_event_date_and_clock");
  EXPECT_EQ(receipt.value("at", ""), NOW);

  auto row = con.query_one("SELECT * FROM action_outbox WHERE action_type = 'calendar.create'");
  ASSERT_TRUE(row);
  const auto params = ordered_json::parse(row->get_text("params"));
  EXPECT_EQ(params["summary"], "Dinner at Anna's");
  EXPECT_EQ(params["start"], "2026-10-18T17:30:00Z");
  // The message names no end, so the proposal lasts one hour: 17:30Z to 18:30Z.
  EXPECT_EQ(params["end"], "2026-10-18T18:30:00Z");
  EXPECT_EQ(params["description"], "Proposed by Kavio from a message with Anna Berg: Dinner at Anna's");
  // The policy appends its own codes after the proposer's.
  const auto codes = ordered_json::parse(row->get_text("reason_codes"));
  ASSERT_GE(codes.size(), 2u);
  EXPECT_EQ(codes[0], "obligation_dated");
  EXPECT_EQ(codes[1], "tau_explicit_date");
  EXPECT_EQ(row->get_int("tainted"), 1);
  EXPECT_EQ(row->get_text("proposed_by"), "kavio");
  const auto refs = ordered_json::parse(row->get_text("source_refs"));
  // Only the first two references and the last have fixed places; others may stand between them.
  ASSERT_GE(refs.size(), 3u);
  EXPECT_EQ(refs[0], "obligation:" + std::to_string(oid));
  // rfind with position 0 looks only at the start of the string, which makes this a prefix test.
  EXPECT_EQ(refs[1].get<std::string>().rfind("graph_node:", 0), 0u);
  EXPECT_EQ(refs.back(), "message:" + std::to_string(mid));
  // Tainted, it waits for the owner's tap.
  // Tainted, it waits for the owner's tap behind one notice (stored aliased).
  EXPECT_EQ(con.scalar_text("SELECT message FROM recommendations").value_or(""),
            "Add \"Dinner at Anna's\" to your calendar for Sun 18 Oct 19:30? From a message with [[Contact1]].\n(#1)");
  EXPECT_EQ(row->get_text("status"), "proposed");
  EXPECT_EQ(row->get_int("id"), 1);

  // Whatever became of it, the next run proposes nothing more.
  con.exec("UPDATE action_outbox SET status = 'rejected'");
  con.commit();
  // The rejected row still blocks a second proposal: the run returns 0 and the count stays at 1.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(creates(), 1);
}

TEST_F(Dated, GuessesAndOwnerTruthStayOffTheCalendar) {
  struct Case {
    const char* name;
    std::string body;   // empty: no originating message
    Promise promise;
    const char* source = "whatsapp";
    bool bulk = false;
    long long proposed = 0;
  };
  // Fields left out take the struct's defaults, so most cases expect no proposal. The control
  // states 18:00, the clock the promise already has, and shows that the setup can propose at all.
  // In the midnight case 22:00Z on the 17th is 00:00 Berlin on the 18th.
  const Case cases[] = {
      {"the control: one clause, one clock", "Dinner on 18 October at 18:00", {}, "whatsapp", false, 1},
      {"local midnight", "Party on 18 October at 0:00 sharp", {.due = "2026-10-17T22:00:00Z"}},
      {"the owner's confirmed time", "Dinner on 18 October at 19:30", {.confirmed = true}},
      {"two clocks on the date's line", "Dinner on 18 October at 19:30 or 20:00", {}},
      {"a zone on the date's line", "Dinner on 18 October at 19:30 CET", {}},
      {"two dates in the clause", "Dinner on 18 October or 19 October at 19:30", {}},
      {"another date named", "Dinner on 19 October at 19:30", {}},
      {"a past instant", "Dinner on 14 October at 19:30", {.due = "2026-10-14T17:30:00Z"}},
      {"a newsletter", "Sale ends 18 October at 18:00", {}, "mail", true},
      {"a summary without its clock", "", {.what = "Dinner at Anna's"}},
      {"a summary with another clock", "", {.what = "Call at 3pm"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one database. Clearing these tables lets the unfiltered due_by query and the
    // count see the current case alone.
    con.exec("DELETE FROM promises");
    con.exec("DELETE FROM action_outbox");
    con.exec("DELETE FROM graph_nodes WHERE type = 'obligation'");
    con.commit();
    Promise p = c.promise;
    if (!c.body.empty()) p.message = message(c.body, c.source, c.bulk);
    obligation(p);
    // Read after projection and before the run, so the comparison below catches any change the run
    // makes to the promise.
    const auto due = con.scalar_text("SELECT due_by FROM promises");
    EXPECT_EQ(run(), c.proposed);
    EXPECT_EQ(creates(), c.proposed);
    EXPECT_EQ(con.scalar_text("SELECT due_by FROM promises"), due);
    // This holds for the control too: its clock already agrees, so nothing is repaired and no
    // receipt is written.
    EXPECT_TRUE(store::kv_prefix(con, SOURCE_CLOCK_PREFIX).empty());
  }
}

// With no message, the summary itself has to carry the clock: 3pm matches 13:00Z, which is 15:00
// in Berlin.
TEST_F(Dated, ASummaryThatStatesTheClockIsProposedWithoutRepair) {
  // 15:00 Berlin; owed to the owner himself, so no counterpart phrase.
  obligation({.what = "call at 3pm", .due = "2026-10-18T13:00:00Z", .made_to = ""});
  ASSERT_EQ(run(), 1);
  const auto row = con.query_one("SELECT params, source_refs FROM action_outbox");
  ASSERT_TRUE(row);
  const auto params = ordered_json::parse(row->get_text("params"));
  EXPECT_EQ(params["start"], "2026-10-18T13:00:00Z");
  EXPECT_EQ(params["summary"], "call at 3pm");
  EXPECT_EQ(params["description"], "Proposed by Kavio from a manual: call at 3pm");
  EXPECT_EQ(row->get_text("source_refs").find("message:"), std::string::npos);
  EXPECT_TRUE(store::kv_prefix(con, SOURCE_CLOCK_PREFIX).empty());
}

// Calls the check directly on hand-built records, changing one key per case, so each refusal can
// be put down to that key.
TEST_F(Dated, TheProofReadsOnlyWhatTheRecordCanCarry) {
  // No message opened this record, so its proof is the 18:00 in the summary, which equals the
  // Berlin time of tau.
  const ordered_json good{{"id", 9},           {"state", "promised"}, {"temporal_role", "appointment"},
                          {"tau", TAU_1800},    {"tau_basis", "explicit_date"}, {"opened_by", nullptr},
                          {"what", "Dentist at 18:00"}, {"user_confirmed", 0}, {"evidence", ordered_json::array()}};
  struct Case {
    const char* name;
    const char* key;
    ordered_json value;
    bool proved;
  };
  const Case cases[] = {
      {"as stored", "state", "promised", true},
      {"requested", "state", "requested", true},
      {"a closed obligation", "state", "kept", false},
      {"a deadline", "temporal_role", "deadline", false},
      {"a defaulted time", "tau_basis", "date_resolved_time_defaulted", false},
      {"unparseable", "tau", "soon", false},
      {"without an offset", "tau", "2026-10-18T18:00:00", false},
      {"the same instant with its offset", "tau", "2026-10-18T18:00:00+02:00", true},
      {"stored midnight", "tau", "2026-10-18T00:00:00+00:00", false},
      {"an originating message that is gone", "opened_by", 424242, false},
      {"a boolean where a count is", "opened_by", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ordered_json rec = good;
    rec[c.key] = c.value;
    EXPECT_EQ(verified_appointment_time(con, cfg, clock, rec, seams).has_value(), c.proved);
  }
  // An owner-confirmed record keeps its own time, which is proved.
  ordered_json confirmed = good;
  // With the owner's confirmation the stored instant itself comes back, not merely some value.
  confirmed["user_confirmed"] = 1;
  EXPECT_EQ(verified_appointment_time(con, cfg, clock, confirmed, seams), util::parse_iso_utc(TAU_1800));
}

TEST(ClockMatches, TheStatedClockIsTheOneLocalTimeOfDay) {
  const auto local = util::to_local(*util::parse_iso_utc(TAU_1800), "Europe/Berlin");
  EXPECT_TRUE(clock_matches("at 18:00", local));
  EXPECT_TRUE(clock_matches("at 6pm", local));
  // Two different clocks in one text prove nothing, even though one of them is right.
  EXPECT_FALSE(clock_matches("at 18:00 or 19:00", local));
  // 16:00 is the UTC reading of the same instant; only the local time of day may match.
  EXPECT_FALSE(clock_matches("at 16:00", local));
  EXPECT_FALSE(clock_matches("sometime", local));
}

}  // namespace
}  // namespace kavio::calendar::calendar_from_obligations
