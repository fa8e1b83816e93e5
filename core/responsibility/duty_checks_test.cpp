/*
 * Checks the duty checks against a real store: each test writes rows, runs a check at one fixed
 * instant and compares the receipt or the rows read. The calendar window gets the closest
 * attention, since the day, next-event and meeting-brief versions all rest on it; one test
 * compares it with a reference SQL statement over random rows. The other tests cover commitments,
 * overlaps, waiting and weekly work, and source versions. Expected texts and boundaries are worked
 * out from the fixture's clock, so moving that instant changes them.
 */
#include "responsibility/duty_checks.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "commitments/obligations.hpp"
#include "graph/project.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/testing.hpp"

namespace kavio::duty_checks {
namespace {

using json = nlohmann::ordered_json;

// Gives each test its own database copy, an empty configuration and a clock that stands still. The
// helpers write through the same connection the checks read from.
class duty_checks_test : public ::testing::Test {
 protected:
  void SetUp() override {
    path = store::testing::fresh_db_copy(dir.path());
    con = store::Db::open(path);
    // The seam is set by a free function rather than held by the fixture, so it is emptied here
    // for each test. Unset, it records no crossings before the commitments are read.
    set_deadline_crossings({});
  }

  // Opens a promise from the owner to Sam through the ledger itself rather than by SQL. Without
  // `tau` it has no deadline; `confirmed` false makes the check list it under `missing`.
  std::int64_t obligation(const std::string& what, const std::optional<std::string>& tau, bool confirmed = true) {
    commitments::obligations::OpenArgs a;
    a.debtor = "owner";
    a.creditor = "Sam";
    a.what = what;
    a.state = "promised";
    a.tau = tau;
    a.user_confirmed = confirmed;
    return commitments::obligations::open(con, clock, a);
  }
  // Instants are relative to the fixed clock, and negative hours lie in the past: `at(4, 30)` is
  // 10:30Z on 8 July and `at(-1)` is 05:00Z.
  std::string at(int hours, int minutes = 0) {
    return util::iso_utc(clock.now() + std::chrono::hours(hours) + std::chrono::minutes(minutes));
  }
  // Binds the end as text, so it cannot store a NULL end, and serialises the payload, so it cannot
  // store malformed JSON or duplicate keys. Tests that need those insert their rows directly.
  std::int64_t event(const std::string& start, const std::string& end, const json& payload) {
    con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES (?, ?, 'calendar', ?)",
             {start, end, payload.dump()});
    const std::int64_t id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Records a judgement on an event, which is keyed by the text "event:" plus its row id. An event
  // without such a row counts as unjudged.
  void role(std::int64_t id, const std::string& claim) {
    con.exec("INSERT INTO agenda_event_roles(event_ref, role, judged_at) VALUES (?, ?, '2026-06-01T00:00:00Z')",
             {"event:" + std::to_string(id), claim});
    con.commit();
  }
  // `updated` fills the created, updated and source-changed columns alike, so one value sets the
  // age of the case. The counter gives each case of a test a different source node id; an absent
  // `wake` is stored as NULL.
  std::int64_t add_case(const std::string& state, const std::optional<std::string>& wake, const std::string& updated,
                        const std::string& judgment) {
    con.exec("INSERT INTO responsibilities (created_at, updated_at, source_node_id, source_changed_at, source_reason,"
             " judgment, operation, state, next_wakeup) VALUES (?, ?, ?, ?, 'node_new', ?, 'prepare', ?, ?)",
             {updated, updated, ++cases, updated, judgment, state, wake});
    const std::int64_t id = con.last_insert_rowid();
    con.commit();
    return id;
  }

  // Members are destroyed in reverse order, so declaring the directory before the connection lets
  // the connection go first.
  kavio::util::testing::TempDir dir;
  int cases = 0;
  std::string path;
  store::Db con;
  json cfg = json::object();
  // A Wednesday at 06:00 UTC. The expected weekday and hour texts below depend on it, as does the
  // 48-hour window.
  util::FixedClock clock{*util::parse_iso_utc("2026-07-08T06:00:00Z")};
};

// Berlin is two hours ahead of UTC in July, so 12:05Z shows as 14:05. An empty configuration shows
// UTC. A time without an offset counts as unresolved rather than being taken as UTC.
TEST_F(duty_checks_test, InstantsReadAndShow) {
  EXPECT_EQ(_when("2026-07-08T12:05:00Z", json{{"timezone", "Europe/Berlin"}}), "Wed 08 Jul 14:05");
  EXPECT_EQ(_when("2026-07-08T14:05:00+00:00", cfg), "Wed 08 Jul 14:05");
  EXPECT_EQ(_when("2026-07-08T14:05:00", cfg), "Date unresolved");
  EXPECT_EQ(_when(nullptr, cfg), "Date unresolved");
  EXPECT_FALSE(_stamp("tomorrow").has_value());
}

// The cases at 47 and 49 hours bracket the limit for "due soon". The unconfirmed promise is due in
// two hours yet yields no finding, just a `missing` entry.
TEST_F(duty_checks_test, CommitmentsComingDue) {
  const auto soon = obligation("Send the forms", at(47));
  obligation("Book the hall", at(49));
  const auto late = obligation("Pay the invoice", at(-1));
  const auto unconfirmed = obligation("Maybe call", at(2), false);
  const auto undated = obligation("Sometime", std::nullopt);
  const json r = commitments(con, cfg, clock);
  EXPECT_EQ(r["status"], "findings");
  EXPECT_EQ(r["title"], "Commitments needing attention");
  ASSERT_EQ(r["findings"].size(), 2u);
  EXPECT_EQ(r["findings"][0]["kind"], "overdue");
  // Braces around a single string build a one-element JSON array, which is the shape `source_refs`
  // has.
  EXPECT_EQ(r["findings"][0]["source_refs"], json{"obligation:" + std::to_string(late)});
  EXPECT_EQ(r["findings"][1]["kind"], "due_soon");
  EXPECT_EQ(r["findings"][1]["due_at"], at(47));
  EXPECT_EQ(r["findings"][1]["source_refs"], json{"obligation:" + std::to_string(soon)});
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  // Order counts in this comparison, both of the entries and of the keys within each, because
  // `ordered_json` compares its members in sequence.
  EXPECT_EQ(r["missing"], (json{{{"source_ref", "obligation:" + std::to_string(unconfirmed)}, {"reason", "commitment_unconfirmed"}},
                                {{"source_ref", "obligation:" + std::to_string(undated)}, {"reason", "deadline_unresolved"}}}));
  EXPECT_EQ(r["summary"], "Commitments needing attention: 2 finding(s).");
  EXPECT_EQ(r["next_step"], "wait_for_source_or_due_time");
  // Counts the rows read, not the findings: two findings, two missing entries and the hall booking
  // that is not yet near.
  EXPECT_EQ(r["verification"]["checked"], 5);
  // The same inputs again: the same marker, reported as unchanged.
  const json again = commitments(con, cfg, clock, &r);
  // Passing the earlier receipt changes the status alone; the findings are still listed, so an
  // unchanged receipt remains complete.
  EXPECT_EQ(again["marker"], r["marker"]);
  EXPECT_EQ(again["status"], "checked_no_change");
  EXPECT_EQ(again["findings"].size(), 2u);
}

// The first event runs 10:00 to 11:00 and the second 10:30 to 12:00, so they share 30 minutes. The
// claim on the second decides the outcome: `attend` makes an overlap, no judgement makes a
// possible one, and `notice` takes no time and so cannot clash.
TEST_F(duty_checks_test, CalendarOverlaps) {
  struct Case {
    std::optional<std::string> second_claim;
    std::string kind;   // empty: no finding
  };
  const std::vector<Case> cases = {{"attend", "overlap"}, {std::nullopt, "possible_overlap"}, {"notice", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // Events left from the previous case would overlap the new ones. The roles go too, since they
    // refer to events by row id.
    con.exec("DELETE FROM events");
    con.exec("DELETE FROM agenda_event_roles");
    con.commit();
    const auto a = event(at(4), at(5), {{"title", "Review"}});
    const auto b = event(at(4, 30), at(6), {{"title", "Lunch"}});
    role(a, "attend");
    if (c.second_claim) role(b, *c.second_claim);
    const json r = day_readiness(con, cfg, clock);
    if (c.kind.empty()) {
      EXPECT_EQ(r["findings"], json::array());
      EXPECT_EQ(r["status"], "checked_clear");
      continue;
    }
    ASSERT_EQ(r["findings"].size(), 1u);
    EXPECT_EQ(r["findings"][0]["kind"], c.kind);
    EXPECT_EQ(r["findings"][0]["minutes"], 30);
    EXPECT_EQ(r["findings"][0]["title"], "Review / Lunch");
    const std::string line = "Wed 08 Jul 10:30 · 30-minute overlap: Review / Lunch.";
    EXPECT_EQ(r["report"], c.kind == "overlap" ? line : line + " Whether both require your attendance is unconfirmed.");
  }
}

// Two copies share a record id and calendar, so the later row stands for both. The cancelled entry
// starts an hour sooner and would be the next event if it were not left out.
TEST_F(duty_checks_test, EventsReadOnceAndNextEventItinerary) {
  event(at(2), at(3), {{"title", "Dentist"}, {"source_record_id", "u1"}, {"calendar", "home"}});
  const auto newer = event(at(2), at(3), {{"title", "Dentist (moved)"}, {"source_record_id", "u1"}, {"calendar", "home"}});
  event(at(1), at(2), {{"title", "Gone"}, {"status", "cancelled"}});
  const auto events = _events(con, clock);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["id"], newer);
  const json r = next_event(con, cfg, clock);
  EXPECT_EQ(r["title"], "Next event itinerary");
  EXPECT_EQ(r["findings"][0]["kind"], "itinerary");
  EXPECT_EQ(r["report"], "Dentist (moved)\nWed 08 Jul 08:00 – Wed 08 Jul 09:00");
  // A missing location does not stop the itinerary; it is reported under `missing` and the report
  // has no line for it.
  EXPECT_EQ(r["missing"], (json{{{"source_ref", "event:" + std::to_string(newer)}, {"reason", "location_not_recorded"}}}));
}

// The window holds the entries that have not ended and start within 48
// hours, however long they run and whatever offset their texts carry.
TEST_F(duty_checks_test, TheEventWindowTakesLongAndOffsetEntries) {
  struct Case {
    std::string start, end;
    bool read;
  };
  const std::vector<Case> cases = {
      {at(-1), at(1), true},                              // running now
      {at(-24 * 30), at(24), true},                       // a month-long stay, ending tomorrow
      {at(-24 * 30), at(-1), false},                      // ended an hour ago
      {at(47), "", true},                                 // no end: its start counts
      {at(49), at(50), false},                            // beyond the window
      {"2026-07-08T09:30:00+02:00", "2026-07-08T10:30:00+02:00", true},   // 07:30Z to 08:30Z
      {"2026-07-06", "2026-07-09", true},                 // all-day days, texts without a time
      {"not a time", "2026-07-09T00:00:00Z", false},      // sorts after any instant: never before the end
  };
  std::vector<std::int64_t> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::string end = cases[i].end;
    // Inserted directly because an empty end must become NULL. Each row gets its own record id, so
    // no case displaces another as a newer copy.
    con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES (?, ?, 'calendar', ?)",
             {cases[i].start, end.empty() ? store::Param(nullptr) : store::Param(end),
              json{{"title", "e" + std::to_string(i)}, {"source_record_id", "w" + std::to_string(i)}}.dump()});
    if (cases[i].read) expected.push_back(con.last_insert_rowid());
    con.commit();
  }
  std::vector<std::int64_t> got;
  for (const auto& e : _events(con, clock)) got.push_back(e["id"].get<std::int64_t>());
  // The window comes back ordered by start, while `expected` is in insertion order with ascending
  // ids; sorting makes the two comparable. Order itself is tested by the random-row test below.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, expected);

  // One round's versions share the window: the same digests as read alone.
  RoundReads reads;
  // Each digest is computed with and without the shared window. `day_readiness` comes round again
  // at the end, when the window has already been read, and must still give the same digest.
  for (const char* t : {"day_readiness", "next_event", "meeting_brief", "day_readiness"})
    EXPECT_EQ(source_version(con, t, clock, cfg, &reads), source_version(con, t, clock, cfg)) << t;
  ASSERT_TRUE(reads.events.has_value());
  // Five of the eight entries belong to the window, and the shared copy must hold exactly those.
  EXPECT_EQ(reads.events->size(), expected.size());
}

// The window's rows, order and limit against the one statement that
// decides them in the store: the newest copy of each record per calendar, by
// start and then the newer row, limited. Random rows share starts, record ids
// and calendars, run long or not at all, and carry payloads that do not parse.
TEST_F(duty_checks_test, TheEventWindowKeepsTheStoresOrderNewestCopiesAndLimit) {
  // ?1 is now, ?2 the window's end, ?3 a point 96 hours back and ?4 the limit. The ?3 test drops
  // no running entry: one that began before it and has not ended has run over four days, beyond
  // the two required. The search for newer copies covers all calendar events, so a copy moved out
  // of the window still hides the older one inside it, and this happens before the limit applies.
  // `json_valid` comes first because `json_extract` raises an error on malformed text.
  const char* const reference =
      "WITH w AS (SELECT id, ts, ts_end, payload FROM events WHERE source = 'calendar' AND ts < ?2"
      "  AND COALESCE(ts_end, ts) >= ?1 AND (ts >= ?3 OR COALESCE(julianday(COALESCE(ts_end, ts)) - julianday(ts), 1e9) > 2)),"
      " k AS (SELECT id, ts, payload, CASE WHEN json_valid(payload) THEN json_extract(payload, '$.source_record_id') END"
      "  AS rid FROM w)"
      " SELECT e.id FROM k e WHERE e.rid IS NULL OR NOT EXISTS (SELECT 1 FROM events n WHERE n.source = 'calendar'"
      "  AND (CASE WHEN json_valid(n.payload) THEN json_extract(n.payload, '$.source_record_id') END) = e.rid"
      "  AND n.id > e.id AND COALESCE(json_extract(n.payload, '$.calendar'), '') ="
      "  COALESCE(json_extract(e.payload, '$.calendar'), ''))"
      " ORDER BY e.ts, e.id DESC LIMIT ?4";
  // The fixed seed makes a failing run repeatable with the same rows.
  std::mt19937 rng(20261218);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::chrono::minutes> spans = {std::chrono::minutes(30), std::chrono::minutes(60),
                                                   std::chrono::minutes(60 * 24 * 3), std::chrono::minutes(60 * 24 * 10)};
  for (int i = 0; i < 400; ++i) {
    // Starts fall on half-hour steps from 125 hours before the clock to 124.5 hours after, and
    // about one in ten moves a further 20 days back. That puts rows on both sides of each bound
    // and lets many share a start.
    auto start = clock.now() + std::chrono::minutes(30 * (pick(500) - 250)) -
                 (pick(10) == 0 ? std::chrono::hours(24 * 20) : std::chrono::hours(0));
    // Five means no end. The others index `spans` modulo four, so 0 and 4 both give 30 minutes, 1
    // an hour, 2 three days and 3 ten days.
    const int end_kind = pick(6);
    if (end_kind == 5) start += std::chrono::seconds(i);   // no two untitled repeats of one entry
    std::string ts = util::iso_utc(start);
    // Replaces the final "Z" by "+00:00": the same instant in another spelling, which as text
    // sorts before the "Z" form.
    if (pick(12) == 0) ts = ts.substr(0, 19) + "+00:00";
    // The added `i` seconds, at most 399, stay below the half-hour step, so no two ends are equal.
    // The reference statement does not drop repeated entries, so the rows must not contain such
    // repeats.
    store::Param end = end_kind == 5 ? store::Param(nullptr)
                                     : store::Param(util::iso_utc(start + spans[static_cast<std::size_t>(end_kind % 4)] +
                                                                  std::chrono::seconds(i)));
    std::string payload;
    // Covers text that does not parse, valid JSON that is no object, numeric record ids without a
    // calendar, and text ids. Numeric ids must also collapse to their newest copy, leaving at most
    // three such rows. The 25 text ids in two calendars give 50 pairs for about 200 rows, so
    // copies are frequent.
    switch (pick(6)) {
      case 0: payload = "not json " + std::to_string(i); break;
      case 1: payload = "[" + std::to_string(i) + "]"; break;
      case 2: payload = json{{"title", "t" + std::to_string(i)}, {"source_record_id", pick(3)}}.dump(); break;
      default:
        payload = json{{"title", "t" + std::to_string(i)},
                       {"source_record_id", "r" + std::to_string(pick(25))},
                       {"calendar", pick(2) ? "home" : "work"}}
                      .dump();
    }
    con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES (?, ?, 'calendar', ?)", {ts, end, payload});
    con.commit();
  }
  const std::vector<store::Param> bounds = {util::iso_utc(clock.now()), util::iso_utc(clock.now() + std::chrono::hours(72)),
                                            util::iso_utc(clock.now() - std::chrono::hours(96))};
  // 1000 exceeds the 400 rows and cuts nothing. The check that more than 40 rows then remain shows
  // that the limits of 3 and 40 really do cut.
  for (const int limit : {3, 40, 1000}) {
    SCOPED_TRACE(limit);
    std::vector<std::int64_t> want, got;
    auto params = bounds;
    params.push_back(limit);
    for (const auto& r : con.query(reference, params)) want.push_back(r.get_int("id"));
    for (const auto& e : _events(con, clock, 72, limit)) got.push_back(e["id"].get<std::int64_t>());
    // Compared unsorted, so this also checks the order: by start, with the higher id first among
    // equal starts.
    EXPECT_EQ(got, want);
    if (limit == 1000) { EXPECT_GT(want.size(), 40u); }
  }
}

// The payload fields read as its decoded object gives them: a key given
// twice holds its last value, only top-level members count, a text that is
// no object reads as none.
TEST_F(duty_checks_test, TheEventWindowReadsPayloadFieldsAsDecoded) {
  struct Case {
    std::string payload;
    std::optional<std::string> title;   // none: left out
    std::string location = "";
    bool all_day = false;
  };
  // A title that is not text gives way to `summary`, and without either the entry is called
  // "Calendar event". Flags count just in their proper type: `deleted` must be true, not "yes",
  // and an `all_day` of 1 reads as false. In the first case the second `title`, 5, wins over "A",
  // so the summary "S" is shown.
  const std::vector<Case> cases = {
      {R"({"title":"A","title":5,"summary":"S"})", "S"},
      {R"({"title":5,"title":"B"})", "B"},
      {R"({"meta":{"title":"X","all_day":true},"summary":"S2"})", "S2"},
      {R"([{"title":"X"}])", "Calendar event"},
      {R"({"title":"F")", "Calendar event"},
      {R"({"titl\u0065":"G","location":"Hall","all_day":true})", "G", "Hall", true},
      {R"({"title":"H","location":{"x":1},"all_day":1})", "H"},
      {R"({"title":"D","deleted":true})", std::nullopt},
      {R"({"title":"D2","deleted":"yes"})", "D2"},
      {R"({"title":"D3","deleted":true,"deleted":false})", "D3"},
      {R"({"title":"C","status":"canceled"})", std::nullopt},
      {R"({"title":"C2","status":["cancelled"]})", "C2"},
  };
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The raw text is stored because a round trip through a JSON object would lose the duplicate
    // keys and escapes under test. Starts are a minute apart, which keeps the two rows titled
    // "Calendar event" distinct.
    con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES (?, ?, 'calendar', ?)",
             {at(1, static_cast<int>(i)), at(2), cases[i].payload});
    ids.push_back(con.last_insert_rowid());
    con.commit();
  }
  std::map<std::int64_t, json> read;
  for (const auto& e : _events(con, clock)) read[e["id"].get<std::int64_t>()] = e;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].payload);
    if (!cases[i].title) {
      // No expected title means the entry must be absent from the window, not present with a blank
      // one.
      EXPECT_EQ(read.count(ids[i]), 0u);
      continue;
    }
    ASSERT_EQ(read.count(ids[i]), 1u);
    EXPECT_EQ(read[ids[i]]["title"], *cases[i].title);
    EXPECT_EQ(read[ids[i]]["location"], cases[i].location);
    EXPECT_EQ(read[ids[i]]["all_day"], cases[i].all_day);
  }

  // The node key from the read fields is the key of the decoded payload.
  con.exec("DELETE FROM events");
  con.commit();
  int minute = 0;
  for (const std::string payload : {R"({"source_record_id":"u1","calendar":"home"})", R"({"source_record_id":7})",
                                    R"({"source_record_id":"u2","calendar":["x"]})", R"({"source_record_id":""})"})
    event(at(3, ++minute), at(4), json::parse(payload));
  const auto entries = _calendar_entries(con, clock);
  ASSERT_EQ(entries.size(), 4u);
  for (const auto& e : entries) {
    const auto payload = con.scalar_text("SELECT payload FROM events WHERE id = ?", {e.id});
    // The key built from the fields already read must equal the one built from the full payload
    // text; otherwise one event would get two node keys. The payloads include a numeric record id
    // and a calendar that is an array, neither of which the entry keeps as text.
    EXPECT_EQ(graph::project::event_node_key_of("calendar", e.record_id, e.calendar, e.id, e.start),
              graph::project::event_node_key_text("calendar", *payload, e.id, e.start))
        << *payload;
  }
}

// Of two cases with a wake in the past, the blocked one is due for follow-up and the one waiting
// for the owner is not. A wake still ahead gives nothing, and a case without one goes under
// `missing`.
TEST_F(duty_checks_test, WaitingAndWeeklyWork) {
  const auto due = add_case("blocked", at(-1), at(-2), "Chase the quote");
  add_case("waiting_owner", at(-1), at(-2), "Owner decides");
  add_case("waiting_evidence", at(5), at(-2), "Later");
  const auto undated = add_case("waiting_evidence", std::nullopt, at(-2), "No date");
  const json w = waiting(con, cfg, clock);
  ASSERT_EQ(w["findings"].size(), 1u);
  EXPECT_EQ(w["findings"][0]["kind"], "follow_up_due");
  EXPECT_EQ(w["findings"][0]["source_refs"], json{"responsibility:" + std::to_string(due)});
  EXPECT_EQ(w["missing"][0]["source_ref"], "responsibility:" + std::to_string(undated));
  EXPECT_EQ(w["missing"][0]["reason"], "no_dated_wake");
  // Clears the waiting cases, since the weekly counts expected below hold just cancelled and done.
  con.exec("DELETE FROM responsibilities");
  con.commit();
  std::vector<std::int64_t> done;
  // Updated 10, 20 and so on to 60 hours ago, all within the week and newest first, so `done[0]`
  // is the latest.
  for (int i = 0; i < 6; ++i) done.push_back(add_case("done", std::nullopt, at(-10 * (i + 1)), "Done " + std::to_string(i)));
  add_case("cancelled", std::nullopt, at(-1), "Dropped");
  add_case("done", std::nullopt, at(-24 * 8), "Too old");
  const json week = weekly(con, cfg, clock);
  ASSERT_EQ(week["findings"].size(), 4u);
  // The findings stop at the four latest done cases. The cancelled case is newer than all of them
  // but appears only in the counts.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(week["findings"][i]["source_refs"], json{"responsibility:" + std::to_string(done[i])});
  // The counts cover all six done cases of the week, not just the four listed; the one from eight
  // days ago falls outside.
  EXPECT_EQ(week["state_counts"], (json{{"cancelled", 1}, {"done", 6}}));
  EXPECT_EQ(week["title"], "This week’s progress and open work");
  EXPECT_EQ(week["report_limit"], 12);
}

TEST_F(duty_checks_test, AttentionOverNothingAndVersions) {
  const json r = social_attention(con, cfg, clock);
  EXPECT_EQ(r["title"], "People worth attention");
  EXPECT_EQ(r["verification"]["checked"], 0);
  EXPECT_EQ(r["scope"], "Nothing was sent; no relationship was rated.");
  // With no rows, the inputs are two empty lists, and the version is the digest of exactly that
  // shape. Changing the shape changes this version even when the data is the same.
  EXPECT_EQ(source_version(con, "social_attention", clock), digest(json::array({json::array(), json::array()})));
  const std::string before = source_version(con, "commitment_check", clock);
  obligation("Send", at(3));
  // A new commitment must change the version, because that is how the roster knows to run the
  // check early.
  EXPECT_NE(source_version(con, "commitment_check", clock), before);
  // Two more than the six check functions the header declares. Adding or removing a template means
  // changing this number.
  EXPECT_EQ(HANDLERS().size(), 8u);
}

}  // namespace
}  // namespace kavio::duty_checks
