// The day agenda on a real SQLite file: compose, accept, decline, owner
// intentions and timezone reconciliation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/event_roles.hpp"
#include "agenda/plan_records.hpp"
#include "agenda/store.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "util/errors.hpp"

namespace kavio::agenda {
namespace {

using nlohmann::ordered_json;

// The parse result is dereferenced without a check, so the text must be a full UTC timestamp such
// as "2026-03-10T06:00:00Z".
util::Instant at(const std::string& t) { return *util::parse_iso_utc(t); }

// GoogleTest builds a new fixture for every test, so each test starts with its own database, an
// empty list of recorded questions and the default reply. Tests seed rows through event() and
// role(), run the agenda functions on `con`, then read the tables back through blocks() and
// count().
struct AgendaFixture : ::testing::Test {
  calendar::testing::TempDb db;
  // This refers into `db`, so `db` has to stay declared above it: members are initialized in
  // declaration order.
  store::Db& con = db.con;
  ordered_json cfg = {{"timezone", "Europe/Berlin"}};
  // The fake local engine: every call is recorded; the reply is given per test.
  std::vector<ordered_json> asked;
  // The default reply judges no event. An event without a stored role still becomes an anchor when
  // composed, which is why many tests below seed events without calling role().
  std::function<ordered_json(const ordered_json& user)> reply = [](const ordered_json&) {
    return ordered_json{{"events", ordered_json::array()}};
  };
  // The user text must be valid JSON or the parse throws into the composing code. `reply` is
  // looked up at call time, so a test may assign a new one after the fixture is built, and `asked`
  // shows how often the engine was consulted.
  event_roles::Ask ask = [this](const std::string&, const std::string& user) {
    asked.push_back(ordered_json::parse(user));
    return reply(asked.back());
  };
  // The hours 8 and 22 are local, so on a winter day in Berlin (UTC+1) the plain window is 07:00Z
  // to 21:00Z, the bounds that most expectations below rest on. Without a date the agenda is for
  // the clock's local day.
  std::int64_t compose(const util::Clock& clock, const std::optional<std::string>& date = std::nullopt) {
    return compose_today(con, cfg, clock, 8, 22, date, true, ask);
  }
  // A bare draft agenda for `date`, with no blocks.
  std::int64_t draft_agenda(const std::string& date) {
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'Europe/Berlin', "
             "'draft', '2026-03-10T06:00:00Z', '2026-03-10T06:00:00Z')",
             {date});
    // The rowid has to be read straight after the insert, before another insert on this connection
    // changes it. Nothing is committed here, unlike in event() and role().
    return con.last_insert_rowid();
  }

  // The id is chosen by the test because agenda rows point back to it as "event:<id>"; event 7 is
  // "event:7" in role() and in a block's source_ref. An absent `end` is stored as null.
  std::int64_t event(std::int64_t id, const std::string& ts, const std::optional<std::string>& end,
                     const std::string& summary, bool all_day = false, const std::string& location = "") {
    ordered_json p = ordered_json::object();
    p["source_record_id"] = "uid-" + std::to_string(id);
    p["summary"] = summary;
    p["location"] = location;
    p["calendar"] = "Home";
    p["all_day"] = all_day;
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, ?, 'calendar', 'appointment', ?)",
             {id, ts, end, p.dump()});
    // The commit makes the row visible to other connections and leaves no write open on this one;
    // the test that changes the calendar from a second connection needs both.
    con.commit();
    return id;
  }
  // A role stored here counts as an earlier judgement, so composing does not ask the engine about
  // that event again. Replacing on conflict lets a test overwrite a role it has already set.
  void role(const std::string& ref, const std::string& claim, const std::string& subject, bool confirmed = false) {
    con.exec("INSERT OR REPLACE INTO agenda_event_roles(event_ref, role, subject, rationale, confidence, judged_at, "
             "brain, user_confirmed) VALUES (?, ?, ?, 'x', 0.9, '2026-03-10T00:00:00Z', 'local', ?)",
             {ref, claim, subject, confirmed});
    con.commit();
  }
  // (start, end, kind, source_ref) of the agenda's blocks in start order.
  std::vector<std::tuple<std::string, std::string, std::string, std::string>> blocks(std::int64_t id) {
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> out;
    // The timestamps are UTC texts of one fixed width, so sorting them as text sorts them by time.
    // The id settles ties between blocks with the same start. Blocks whose status is not 'planned'
    // are left out.
    for (const auto& r : con.query("SELECT start_at, end_at, kind, source_ref FROM agenda_blocks WHERE agenda_id = ? "
                                   "AND status = 'planned' ORDER BY start_at, id",
                                   {id}))
      out.emplace_back(r.get_text("start_at"), r.get_text("end_at"), r.get_text("kind"), r.get_text("source_ref"));
    return out;
  }
  std::int64_t count(const std::string& sql, const std::vector<store::Param>& p = {}) {
    // When the query yields no value the result is -1, which no expected count or id equals, so a
    // missing row fails the comparison instead of passing as zero.
    return con.scalar_int(sql, p).value_or(-1);
  }
};

// Dates read and written digit by digit, against the formatted forms.
TEST(AgendaDates, LocalDatesReadAndWriteAsYyyyMmDd) {
  // These cover years with leading zeros, the last four-digit year and a leap day.
  for (const char* text : {"2026-03-10", "0001-01-01", "0999-12-31", "9999-12-31", "2024-02-29"}) {
    const auto ymd = parse_local_date(text);
    char want[16];
    std::snprintf(want, sizeof want, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    EXPECT_EQ(std::string(want), text);
    EXPECT_EQ(local_date_text(ymd), text);
    // Noon UTC lies well inside the day, so the date read back in UTC must be the one that went
    // in.
    EXPECT_EQ(local_date_of(util::Instant(std::chrono::sys_days{ymd} + std::chrono::hours(12)), "UTC"), text);
  }
  EXPECT_EQ(parse_local_date("2026-12-07"), std::chrono::year_month_day(std::chrono::year{2026}, std::chrono::month{12},
                                                                          std::chrono::day{7}));
  // In order: a month of one digit, a letter in the day, month 13, 29 February in a common year,
  // slashes, one digit too many, and a leading space that still makes ten characters. The last
  // shows that a length check alone is not enough.
  for (const char* bad : {"2026-3-10", "2026-03-1x", "2026-13-01", "2025-02-29", "2026/03/10", "2026-03-100", " 2026-03-1"})
    EXPECT_THROW(parse_local_date(bad), util::ValueError) << bad;
  // Years outside four digits keep the formatted form.
  EXPECT_EQ(local_date_text(std::chrono::year{12345} / 1 / 2), "12345-01-02");
  // The width of four includes the minus sign, so year -1 is padded to "-001" and not to "-0001".
  EXPECT_EQ(local_date_text(std::chrono::year{-1} / 1 / 2), "-001-01-02");
  // Berlin is at UTC+1 here, so 23:30Z is 00:30 on the 11th.
  EXPECT_EQ(local_date_of(at("2026-03-10T23:30:00Z"), "Europe/Berlin"), "2026-03-11");
  // Los Angeles is already on summer time (UTC-7) on this date, so 05:30Z is 22:30 on the 9th.
  EXPECT_EQ(local_date_of(at("2026-03-10T05:30:00Z"), "America/Los_Angeles"), "2026-03-09");
}

// An event the owner attends cuts the 07:00Z to 21:00Z window into free, anchor and free. The two
// notices take no time: the entry at 13:00Z lies inside the second free block without splitting
// it, and the all-day entry does not widen the window.
TEST_F(AgendaFixture, ComposeAnchorsOnlyWhatTakesTheOwnersTime) {
  util::FixedClock clock(at("2026-03-10T06:00:00Z"));   // 07:00 in Berlin
  event(7, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Dentist", false, "Main Street 4");
  event(8, "2026-03-10T00:00:00Z", "2026-03-11T00:00:00Z", "School trip", true);
  event(9, "2026-03-10T13:00:00Z", "2026-03-10T14:00:00Z", "Bins");
  role("event:7", "attend", "owner");
  role("event:8", "notice", "child");
  role("event:9", "notice", "household");

  const auto id = compose(clock);
  using B = std::tuple<std::string, std::string, std::string, std::string>;
  EXPECT_EQ(blocks(id), (std::vector<B>{{"2026-03-10T07:00:00Z", "2026-03-10T08:00:00Z", "free", ""},
                                        {"2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "anchor", "event:7"},
                                        {"2026-03-10T09:00:00Z", "2026-03-10T21:00:00Z", "free", ""}}));
  auto anchor = con.query_one("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND kind = 'anchor'", {id});
  EXPECT_EQ(anchor->get_text("flexibility"), "fixed");
  EXPECT_EQ(anchor->get_int("priority"), 90);
  EXPECT_EQ(anchor->get_text("reason"), "Fixed calendar anchor.");
  EXPECT_EQ(anchor->get_text("consequence"), "Moving this may affect Dentist.");
  EXPECT_EQ(anchor->get_text("expected_place"), "Main Street 4");
  auto free = con.query_one("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND kind = 'free' ORDER BY id", {id});
  EXPECT_EQ(free->get_text("title"), "Unassigned");
  EXPECT_EQ(free->get_int("priority"), 20);
  EXPECT_EQ(free->get_text("reason"), FREE_REASON);
  auto a = con.query_one("SELECT * FROM agendas WHERE id = ?", {id});
  EXPECT_EQ(a->get_text("status"), "draft");
  EXPECT_EQ(a->get_text("timezone"), "Europe/Berlin");
  EXPECT_EQ(a->get_text("local_date"), "2026-03-10");
  // The refs list every event considered, notices included, in order of start: event 8 at 00:00Z,
  // event 7 at 08:00Z, event 9 at 13:00Z.
  EXPECT_EQ(ordered_json::parse(a->get_text("source_refs")), ordered_json::parse(R"(["event:8","event:7","event:9"])"));

  // Composing again replaces the draft wholesale.
  con.exec("UPDATE agenda_blocks SET title = 'marker'");
  con.commit();
  compose(clock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agendas"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks"), 3);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE title = 'marker'"), 0);
}

// The event starts as a notice, which would get no anchor. The correction changes the role, the
// rationale and the confirmed flag but leaves the subject alone, and the anchor then appears
// although the subject is "household" and not "owner".
TEST_F(AgendaFixture, OwnerCorrectionMakesAnEntryAnAnchorAndKeepsItsSubject) {
  util::FixedClock clock(at("2026-03-10T06:00:00Z"));
  event(9, "2026-03-10T13:00:00Z", "2026-03-10T14:00:00Z", "Handover");
  role("event:9", "notice", "household");
  event_roles::correct(con, "event:9", "attend", "2026-03-10T06:00:00Z");
  con.commit();
  auto r = con.query_one("SELECT * FROM agenda_event_roles WHERE event_ref = 'event:9'");
  EXPECT_EQ(r->get_text("role"), "attend");
  EXPECT_EQ(r->get_text("subject"), "household");
  EXPECT_EQ(r->get_int("user_confirmed"), 1);
  EXPECT_EQ(r->get_text("rationale"), "Owner corrected how this event uses their time.");
  const auto id = compose(clock);
  auto anchor = con.query_one("SELECT start_at, end_at FROM agenda_blocks WHERE agenda_id = ? AND kind = 'anchor'", {id});
  ASSERT_TRUE(anchor);
  EXPECT_EQ(anchor->get_text("start_at"), "2026-03-10T13:00:00Z");
  EXPECT_EQ(anchor->get_text("end_at"), "2026-03-10T14:00:00Z");
}

// Six events pass through one compose and three become anchors. Two things decide this: the role,
// since "notice" and "do" take no anchor, and the length, since an entry of exactly 24 hours gets
// none even without a role.
TEST_F(AgendaFixture, ComposeEdgeCases) {
  util::FixedClock clock(at("2026-03-10T06:00:00Z"));
  event(1, "2026-03-10T05:30:00Z", "2026-03-10T06:00:00Z", "Early reminder");      // 06:30 local, notice
  event(2, "2026-03-09T23:00:00Z", "2026-03-10T23:00:00Z", "Exactly a day");       // 24 h
  event(3, "2026-03-10T10:00:00Z", "2026-03-10T11:00:00Z", "Call A");
  event(4, "2026-03-10T10:30:00Z", "2026-03-10T11:30:00Z", "Call B");
  event(5, "2026-03-10T15:00:00Z", "2026-03-10T16:00:00Z", "Task");                // do
  // This runs from 23:00 to 00:30 in Berlin. Only the part after local midnight (23:00Z) belongs
  // to the 10th, so its anchor is cut to 23:00Z to 23:30Z, and the window opens at 23:00Z in place
  // of 07:00Z.
  event(6, "2026-03-09T22:00:00Z", "2026-03-09T23:30:00Z", "Late last night");    // began the day before
  role("event:1", "notice", "owner");
  role("event:5", "do", "owner");
  const auto id = compose(clock);
  using B = std::tuple<std::string, std::string, std::string, std::string>;
  // The two calls overlap from 10:30Z to 11:00Z and both keep their full span; free time resumes
  // at the later end, 11:30Z. The last free block runs straight over the "do" event at 15:00Z.
  EXPECT_EQ(blocks(id), (std::vector<B>{{"2026-03-09T23:00:00Z", "2026-03-09T23:30:00Z", "anchor", "event:6"},
                                        {"2026-03-09T23:30:00Z", "2026-03-10T10:00:00Z", "free", ""},
                                        {"2026-03-10T10:00:00Z", "2026-03-10T11:00:00Z", "anchor", "event:3"},
                                        {"2026-03-10T10:30:00Z", "2026-03-10T11:30:00Z", "anchor", "event:4"},
                                        {"2026-03-10T11:30:00Z", "2026-03-10T21:00:00Z", "free", ""}}));
  auto refs = ordered_json::parse(*con.scalar_text("SELECT source_refs FROM agendas WHERE id = ?", {id}));
  // Having no block does not drop an event from the refs: the notice, the full-day entry and the
  // "do" event are counted too.
  EXPECT_EQ(refs.size(), 6u);
}

// The notice starts at 05:30Z, before the usual 07:00Z, so the window opens at 05:30Z. Since a
// notice takes no time, the result is one unbroken free block that still ends at 21:00Z.
TEST_F(AgendaFixture, EarlyNoticeWidensTheWindowWithoutAnAnchor) {
  util::FixedClock clock(at("2026-03-10T04:00:00Z"));
  event(1, "2026-03-10T05:30:00Z", "2026-03-10T06:00:00Z", "Early reminder");
  role("event:1", "notice", "owner");
  const auto id = compose(clock);
  using B = std::tuple<std::string, std::string, std::string, std::string>;
  EXPECT_EQ(blocks(id), (std::vector<B>{{"2026-03-10T05:30:00Z", "2026-03-10T21:00:00Z", "free", ""}}));
}

// `first_start` and `last_end` place the first and last event of the day; `window_start` and
// `window_end` are the expected edges of the agenda around them. The four times are UTC, while
// `date` is the local day.
struct DstCase {
  std::string date, first_start, window_start, last_end, window_end;
};
// TEST_P needs a class that derives from WithParamInterface; the base fixture supplies the
// database and helpers unchanged.
class AgendaDst : public AgendaFixture, public ::testing::WithParamInterface<DstCase> {};

// The window must be worked out from local clock times on the day itself. On 29 March local
// midnight is 23:00Z the day before, so adding eight hours would give 07:00Z, while 08:00 on the
// clock is 06:00Z.
TEST_P(AgendaDst, VisibleHoursStayEightToTenLocal) {
  const auto& c = GetParam();
  util::FixedClock clock(at(c.date + "T03:00:00Z"));
  event(1, c.first_start, util::iso_utc(at(c.first_start) + std::chrono::minutes(30)), "Early");
  event(2, util::iso_utc(at(c.last_end) - std::chrono::minutes(30)), c.last_end, "Late");
  const auto id = compose(clock, c.date);
  auto b = blocks(id);
  // Two half-hour events inside the window leave free, anchor, free, anchor, free. In the spring
  // case these are 06:00-06:15, 06:15-06:45, 06:45-19:15, 19:15-19:45 and 19:45-20:00Z, so the
  // outer free blocks show the window's edges.
  ASSERT_EQ(b.size(), 5u);
  EXPECT_EQ(b[0], std::make_tuple(c.window_start, c.first_start, std::string("free"), std::string()));
  EXPECT_EQ(std::get<2>(b[1]), "anchor");
  EXPECT_EQ(std::get<2>(b[3]), "anchor");
  EXPECT_EQ(b[4], std::make_tuple(c.last_end, c.window_end, std::string("free"), std::string()));
}

// The name generator gives "d0" and "d1". GoogleTest requires such names to be unique and made of
// letters, digits and underscores, so the dates with their hyphens could not serve.
INSTANTIATE_TEST_SUITE_P(BothChangeDays, AgendaDst,
                         ::testing::Values(
                             // Spring forward: 08:00 local is UTC+2.
                             DstCase{"2026-03-29", "2026-03-29T06:15:00Z", "2026-03-29T06:00:00Z",
                                     "2026-03-29T19:45:00Z", "2026-03-29T20:00:00Z"},
                             // Fall back: 08:00 local is UTC+1.
                             DstCase{"2026-10-25", "2026-10-25T07:15:00Z", "2026-10-25T07:00:00Z",
                                     "2026-10-25T20:45:00Z", "2026-10-25T21:00:00Z"}),
                         [](const auto& info) { return "d" + std::to_string(info.index); });

// Acceptance is final for both later moves: a second accept() and a decline_draft() return false
// and change nothing, and compose() hands back the accepted agenda's id without rebuilding it.
TEST_F(AgendaFixture, AcceptedAgendaIsNeverRecomposed) {
  util::FixedClock clock(at("2026-03-10T06:00:00Z"));
  event(7, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Dentist");
  const auto id = compose(clock);
  ASSERT_TRUE(accept(con, clock, id));
  EXPECT_FALSE(accept(con, clock, id));
  EXPECT_FALSE(decline_draft(con, clock, id));
  auto a = con.query_one("SELECT status, accepted_at FROM agendas WHERE id = ?", {id});
  EXPECT_EQ(a->get_text("status"), "accepted");
  EXPECT_EQ(a->get_text("accepted_at"), "2026-03-10T06:00:00Z");
  auto f = con.query("SELECT due_at, status FROM agenda_followups WHERE agenda_id = ?", {id});
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].get_text("status"), "scheduled");
  // Accepting also schedules one check-back. It falls five minutes after the next anchor begins:
  // 08:00Z gives 08:05Z.
  EXPECT_EQ(f[0].get_text("due_at"), "2026-03-10T08:05:00Z");

  // The snapshot is taken before event 10 is added. That event would cut the free time at 12:00Z
  // if the agenda were composed again, so equal blocks prove it was left alone.
  const auto blocks_before = revision_blocks(con, id);
  event(10, "2026-03-10T12:00:00Z", "2026-03-10T13:00:00Z", "New");
  EXPECT_EQ(compose(clock), id);
  EXPECT_EQ(revision_blocks(con, id), blocks_before);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agendas"), 1);
}

// The clock stands on the 10th, so the 11th is tomorrow. A declined day can be composed again, and
// after the second decline just the newer superseded row remains. The unresolved entry is keyed by
// the date, as "tomorrow:2026-03-11", not by an agenda id.
TEST_F(AgendaFixture, DecliningKeepsOneSupersededRowAndOpensTheLedgerEntry) {
  util::FixedClock clock(at("2026-03-10T06:00:00Z"));
  const auto first = compose(clock, std::string("2026-03-11"));
  ASSERT_TRUE(decline_draft(con, clock, first));
  const auto second = compose(clock, std::string("2026-03-11"));
  ASSERT_TRUE(decline_draft(con, clock, second));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agendas WHERE local_date = '2026-03-11'"), 1);
  auto a = agenda_for_date(con, "2026-03-11");
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["id"], second);
  EXPECT_EQ((*a)["status"], "superseded");
  auto e = con.query_one("SELECT title, severity FROM unresolved WHERE kind = 'tomorrow_unwritten' AND key = ?",
                         {std::string("tomorrow:2026-03-11")});
  ASSERT_TRUE(e);
  EXPECT_EQ(e->get_text("title"), "Tomorrow has no plan yet");
}

// Replacing a draft deletes what describes the plan, its revisions and follow-ups. An observation
// records what happened, so its row stays and loses only its link: agenda_id becomes null.
TEST_F(AgendaFixture, RecomposingADraftTakesItsRevisionsAndFollowupsAndDetachesObservations) {
  util::FixedClock clock(at("2026-03-10T06:00:00Z"));
  const auto id = compose(clock);
  con.exec("INSERT INTO agenda_revisions(agenda_id, created_at, trigger) VALUES (?, 'x', 'test')", {id});
  con.exec("INSERT INTO agenda_followups(agenda_id, due_at, created_at) VALUES (?, 'x', 'x')", {id});
  con.exec("INSERT INTO agenda_observations(agenda_id, observed_at) VALUES (?, 'x')", {id});
  con.commit();
  compose(clock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_followups"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_observations WHERE agenda_id IS NULL"), 1);
}

// `minutes` and `priority` are what the owner asks for; the other three are what must be stored.
// `goal_priority` is the word kept on the goal, `block_priority` the clamped number kept on the
// block.
struct IntentionCase {
  int minutes, priority;
  std::string expected_end, goal_priority;
  int block_priority;
};
class AgendaIntention : public AgendaFixture, public ::testing::WithParamInterface<IntentionCase> {};

TEST_P(AgendaIntention, ClampsDurationAndPriority) {
  const auto& c = GetParam();
  util::FixedClock clock(at("2026-03-10T09:10:00Z"));
  Intention in;
  in.title = "Write letter";
  in.duration_minutes = c.minutes;
  in.priority = c.priority;
  // No agenda exists yet, so this call also has to create today's before it can place the block,
  // which starts at the clock's current time.
  const auto bid = add_intention(con, cfg, clock, in);
  auto b = con.query_one("SELECT * FROM agenda_blocks WHERE id = ?", {bid});
  EXPECT_EQ(b->get_text("kind"), "intention");
  EXPECT_EQ(b->get_text("start_at"), "2026-03-10T09:10:00Z");
  EXPECT_EQ(b->get_text("end_at"), c.expected_end);
  EXPECT_EQ(b->get_int("priority"), c.block_priority);
  EXPECT_EQ(b->get_text("reason"), "Owner chose this for today.");
  const std::string goal = b->get_text("goal_ref");
  // rfind with position 0 matches only at the start of the text, so this checks the prefix. The
  // five characters of "goal:" are then cut off, and stoll reads the rest as the goal's row id.
  ASSERT_EQ(goal.rfind("goal:", 0), 0u);
  auto g = con.query_one("SELECT priority, domain, user_confirmed, evidence FROM goals WHERE id = ?",
                         {std::stoll(goal.substr(5))});
  ASSERT_TRUE(g);
  EXPECT_EQ(g->get_text("priority"), c.goal_priority);
  EXPECT_EQ(g->get_text("domain"), "admin");
  // The slot's parts before and after the intention stay free.
  using B = std::tuple<std::string, std::string, std::string, std::string>;
  // The blocks come back in order of start, so the first and last are what remains of the free
  // slot on either side. In the 600-minute case that is 07:00Z to 09:10Z and 17:10Z to 21:00Z.
  auto all = blocks(b->get_int("agenda_id"));
  EXPECT_EQ(all.front(), (B{"2026-03-10T07:00:00Z", "2026-03-10T09:10:00Z", "free", ""}));
  EXPECT_EQ(all.back(), (B{c.expected_end, "2026-03-10T21:00:00Z", "free", ""}));
}

// Starting at 09:10Z, 3 minutes is raised to 5 (09:15Z) and 600 is cut to 480 (17:10Z). Priority
// 150 is stored as 100. For the goal, 20 reads as "low", 50 as "medium", and both 80 and 100 as
// "high".
INSTANTIATE_TEST_SUITE_P(Cases, AgendaIntention,
                         ::testing::Values(IntentionCase{3, 50, "2026-03-10T09:15:00Z", "medium", 50},
                                           IntentionCase{600, 20, "2026-03-10T17:10:00Z", "low", 20},
                                           IntentionCase{30, 150, "2026-03-10T09:40:00Z", "high", 100},
                                           IntentionCase{30, 80, "2026-03-10T09:40:00Z", "high", 80}),
                         [](const auto& info) { return "c" + std::to_string(info.index); });

TEST_F(AgendaFixture, IntentionInABaselineMealLeavesPlainFreeTimeAndNeverTakesSleep) {
  util::FixedClock clock(at("2026-03-10T06:00:00Z"));
  const auto id = compose(clock);
  // The composed blocks are removed so that the sleep and meal blocks added next are the only
  // places an intention could go.
  con.exec("DELETE FROM agenda_blocks WHERE agenda_id = ?", {id});
  Block sleep = block_of("2026-03-10T05:00:00Z", "2026-03-10T08:00:00Z", "Sleep", "baseline", "flexible", 30, "r", "c");
  sleep.atom_kind = "sleep";
  insert_block(con, id, sleep);
  Block meal = block_of("2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Lunch", "baseline", "flexible", 30, "Meal time", "c");
  meal.atom_kind = "meal";
  insert_block(con, id, meal);
  con.commit();
  Intention in;
  in.title = "Call bank";
  in.duration_minutes = 20;
  in.goal_ref = "goal:1";
  // Now is 06:00Z, inside the sleep block, so taking the slot at the current time would cut into
  // sleep. The search moves on to the meal at 08:00Z, and twenty minutes there leave 08:20Z to
  // 09:00Z over.
  const auto bid = add_intention(con, cfg, clock, in);
  auto b = con.query_one("SELECT start_at FROM agenda_blocks WHERE id = ?", {bid});
  EXPECT_EQ(b->get_text("start_at"), "2026-03-10T08:00:00Z");
  auto rest = con.query_one("SELECT * FROM agenda_blocks WHERE agenda_id = ? AND kind = 'free'", {id});
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->get_text("start_at"), "2026-03-10T08:20:00Z");
  // The remainder must not pass on the meal's own words or kind. It gets the plain free texts and
  // a null atom_kind, or the agenda would show a second, shorter meal.
  EXPECT_EQ(rest->get_text("reason"), FREE_REASON);
  EXPECT_EQ(rest->get_text("consequence"), FREE_CONSEQUENCE);
  EXPECT_TRUE(rest->is_null("atom_kind"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND atom_kind = 'sleep'", {id}), 1);

  // Forty minutes are left of the former meal, too few for sixty. Sleep still has two hours from
  // now on, yet the call must refuse and not use them.
  in.duration_minutes = 60;   // only sleep is left that long
  // The inner catch checks the message and throws again, because EXPECT_THROW has to see the
  // exception itself to check its type.
  EXPECT_THROW(
      {
        try {
          add_intention(con, cfg, clock, in);
        } catch (const util::DomainError& e) {
          EXPECT_STREQ(e.what(), "no open block can hold that intention today");
          throw;
        }
      },
      util::DomainError);
}

TEST_F(AgendaFixture, TimezoneChangeKeepsInstantsAndLogsOnce) {
  util::FixedClock clock(at("2026-03-10T06:00:00Z"));
  event(7, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Dentist");
  const auto id = compose(clock);
  ASSERT_TRUE(accept(con, clock, id));
  const auto before = revision_blocks(con, id);

  // An unknown zone has to fail before anything is stored: no revision row is written and no
  // transaction is left open on the connection.
  ordered_json bad = {{"timezone", "Nowhere/Atlantis"}};
  EXPECT_ANY_THROW(reconcile_timezone(con, bad, clock, id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions"), 0);
  EXPECT_FALSE(con.in_transaction());

  ordered_json london = {{"timezone", "Europe/London"}};
  // Reading the current agenda under a changed timezone setting reconciles it on the way, so no
  // separate call is needed. This holds for an accepted agenda too, which keeps its status.
  auto a = current_agenda(con, london, clock);
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)["timezone"], "Europe/London");
  EXPECT_EQ((*a)["status"], "accepted");
  auto revs = con.query("SELECT trigger, rationale, changes FROM agenda_revisions WHERE agenda_id = ?", {id});
  ASSERT_EQ(revs.size(), 1u);
  EXPECT_EQ(revs[0].get_text("trigger"), "timezone_reconciled");
  EXPECT_EQ(revs[0].get_text("rationale"), TIMEZONE_RATIONALE);
  auto changes = ordered_json::parse(revs[0].get_text("changes"));
  EXPECT_EQ(changes["from_timezone"], "Europe/Berlin");
  EXPECT_EQ(changes["to_timezone"], "Europe/London");
  EXPECT_EQ(changes["existing_blocks_preserved"], true);
  // London's day runs 00:00Z-24:00Z; Berlin's blocks covered 07:00Z-21:00Z.
  EXPECT_EQ(changes["neutral_blocks_added"], 2);
  auto after = revision_blocks(con, id);
  // The old blocks come first in the new snapshot, with their instants and order untouched, so
  // comparing the first `before.size()` entries covers them. The neutral blocks follow.
  for (std::size_t i = 0; i < before.size(); ++i) EXPECT_EQ(after[i], before[i]);
  // With the zones now equal there is nothing to reconcile: the direct call returns false, and
  // reading the agenda again adds no second revision.
  EXPECT_FALSE(reconcile_timezone(con, london, clock, id));
  current_agenda(con, london, clock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_revisions"), 1);
}

// Composing an empty day gives one free block, 07:00Z to 21:00Z. Covering it adds a block on each
// side, out to Berlin's midnights at 23:00Z, and does not merge the three.
TEST_F(AgendaFixture, CoverDraftDayFillsTheCivilDay) {
  util::FixedClock clock(at("2026-03-10T06:00:00Z"));
  const auto id = compose(clock);
  EXPECT_TRUE(cover_draft_day(con, clock, id));
  using B = std::tuple<std::string, std::string, std::string, std::string>;
  auto b = blocks(id);
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b[0], (B{"2026-03-09T23:00:00Z", "2026-03-10T07:00:00Z", "free", ""}));
  EXPECT_EQ(b[2], (B{"2026-03-10T21:00:00Z", "2026-03-10T23:00:00Z", "free", ""}));
  // True means the draft covers its day, not that something was added: a repeated call returns
  // true and still leaves three blocks. An accepted agenda is refused with false.
  EXPECT_TRUE(cover_draft_day(con, clock, id));
  EXPECT_EQ(blocks(id).size(), 3u);
  ASSERT_TRUE(accept(con, clock, id));
  EXPECT_FALSE(cover_draft_day(con, clock, id));
}

TEST_F(AgendaFixture, ExecutionStateAndCheckBacks) {
  util::FixedClock clock(at("2026-03-10T08:30:00Z"));   // 09:30 in Berlin, inside the anchor
  event(7, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Dentist");
  event(9, "2026-03-10T13:00:00Z", "2026-03-10T14:00:00Z", "Lunch");
  const auto id = compose(clock);
  // The state is read from a draft here; acceptance comes later in the test. At 08:30Z the current
  // block is the dentist anchor, and the next one starts when it ends at 09:00Z, hence 30 minutes.
  auto st = execution_state(con, cfg, clock);
  ASSERT_TRUE(st);
  EXPECT_EQ((*st->current)["source_ref"], "event:7");
  EXPECT_EQ(st->minutes_to_next, 30);
  EXPECT_EQ(st->feasibility, "unknown");
  EXPECT_EQ(st->reason_codes, std::vector<std::string>{"no_execution_observation"});
  // The same block is judged three ways by the observation alone: none gives "unknown", an
  // activity unrelated to the title gives "possible_drift", and one that names the title, in
  // different case, gives "on_track".
  con.exec("INSERT INTO agenda_observations(agenda_id, observed_at, activity) VALUES (?, '2026-03-10T08:20:00Z', 'gaming')",
           {id});
  con.commit();
  st = execution_state(con, cfg, clock);
  EXPECT_EQ(st->feasibility, "possible_drift");
  EXPECT_EQ(st->as_dict()["reason_codes"], ordered_json::parse(R"(["direct_activity_mismatch"])"));
  con.exec("UPDATE agenda_observations SET activity = 'at the dentist'");
  con.commit();
  EXPECT_EQ(execution_state(con, cfg, clock)->feasibility, "on_track");

  ASSERT_TRUE(accept(con, clock, id));
  auto f = latest_followup(con, id);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["due_at"], "2026-03-10T08:45:00Z");   // 15 minutes on, within the running block
  EXPECT_FALSE(due_followup(con, id, clock));
  // The follow-up made by accept() is still open, so scheduling another cancels it with the
  // outcome 'superseded'. The new one is due five minutes into the next anchor, 13:00Z, and not
  // within the running block.
  auto later = schedule_evidence_check(con, clock, id, "evidence_check", std::nullopt, std::nullopt, "", true);
  con.commit();
  ASSERT_TRUE(later);
  EXPECT_EQ((*latest_followup(con, id))["due_at"], "2026-03-10T13:05:00Z");
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agenda_followups WHERE status = 'cancelled' AND outcome = 'superseded'"), 1);
  // The clock moves from 08:30Z to 13:30Z, past 13:05Z, so the check is now due.
  clock.advance({.hours = 5});
  EXPECT_EQ((*due_followup(con, id, clock))["id"], *later);
  // It is now 21:30Z, after the last block ended at 21:00Z but still 22:30 on the 10th in Berlin,
  // so the same agenda is found and counts as finished.
  clock.advance({.hours = 8});
  auto done = execution_state(con, cfg, clock);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->feasibility, "day_complete");
}

TEST_F(AgendaFixture, ARecomposedDraftTakesNoIdOfTheDraftItReplaces) {
  util::FixedClock clock(at("2026-03-10T06:00:00Z"));
  event(7, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Dentist");
  const auto first = compose(clock);
  // This has to be read before the next compose, which deletes these rows.
  const auto first_blocks = count("SELECT MAX(id) FROM agenda_blocks WHERE agenda_id = ?", {first});
  plan_records::record_version(con, first);
  con.commit();
  const auto second = compose(clock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agendas"), 1);
  // A plain SQLite integer key takes one more than the highest rowid present, so once the only
  // agenda was deleted the next could get the same id. Records kept by agenda id, like the version
  // recorded above, would then attach to the new draft.
  EXPECT_GT(second, first);
  // A fresh draft was never planned: the replaced draft's record is not its own.
  EXPECT_EQ(plan_records::planned_version(con, second), std::nullopt);
  EXPECT_GT(count("SELECT MIN(id) FROM agenda_blocks WHERE agenda_id = ?", {second}), first_blocks);
}

// Every judgement has the same created_at, so time cannot decide. Today's agenda owns ids 3, 5, 6
// and 7, and 7 must win. Choosing by highest observation or by last insertion would give 6, and
// ignoring the agenda would give 12.
TEST_F(AgendaFixture, TheNewestJudgementIsTheAgendasHighestIdWhateverItsObservation) {
  for (const char* date : {"2026-03-09", "2026-03-10"})
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'UTC', 'accepted', "
             "'x', 'x')",
             {date});
  const std::int64_t older = count("SELECT MIN(id) FROM agendas"), today = count("SELECT MAX(id) FROM agendas");
  EXPECT_FALSE(latest_judgment(con, today));
  // Ids out of the order of their observations and of their insertion, the
  // two agendas' rows interleaved, one without an observation.
  const std::vector<std::tuple<std::int64_t, std::int64_t, std::optional<std::int64_t>, const char*>> rows = {
      {7, today, 9, "on_track"}, {3, today, 12, "recoverable"}, {8, older, 1, "replan"},
      {5, today, std::nullopt, "uncertain"}, {12, older, 2, "on_track"}, {6, today, 30, "replan"}};
  for (const auto& [id, agenda, observation, cls] : rows)
    con.exec("INSERT INTO agenda_judgments(id, agenda_id, observation_id, created_at, classification) VALUES "
             "(?, ?, ?, 'x', ?)",
             {id, agenda, observation, cls});
  con.commit();
  const auto mine = latest_judgment(con, today);
  ASSERT_TRUE(mine);
  EXPECT_EQ((*mine)["id"], 7);
  EXPECT_EQ((*mine)["observation_id"], 9);
  EXPECT_EQ((*mine)["classification"], "on_track");
  EXPECT_EQ((*latest_judgment(con, older))["id"], 12);
  EXPECT_FALSE(latest_judgment(con, today + 1));
}

// Blocks laid through one prepared insert store each block's own values,
// whichever of them repeat from the block before and whichever change
// (texts, the priority, an optional value set, cleared and set again).
TEST_F(AgendaFixture, ARunOfBlocksStoresEachBlocksOwnValues) {
  // The two drafts receive the same blocks by two routes, insert_blocks() for `run` and one
  // insert_block() per block for `single`. The second serves as the reference for the first.
  const std::int64_t run = draft_agenda("2026-03-11"), single = draft_agenda("2026-03-12");
  std::vector<Block> blocks;
  // One block is changed step by step and copied into the list after each step, so a field not
  // named in a step carries over from the block before. That produces the mix of repeated and
  // changed values.
  Block b = block_of("2026-03-11T08:00:00Z", "2026-03-11T09:00:00Z", "Write", "intention", "fixed", 60, "Estimated.",
                     "Kavio composed this for your day.", "owner:compose:estimated:key-1");
  blocks.push_back(b);
  b.start = "2026-03-11T09:00:00Z", b.end = "2026-03-11T09:30:00Z", b.title = "caf\xc3\xa9 \"quoted\"";
  b.priority = 20, b.atom_kind = "focus", b.evidence_json = "[]";
  blocks.push_back(b);
  b.start = "2026-03-11T09:30:00Z", b.end = "2026-03-11T10:00:00Z", b.kind = "guess", b.reason = "";
  b.atom_kind.reset(), b.goal_ref = "goal:1";
  blocks.push_back(b);
  b.start = "2026-03-11T10:00:00Z", b.end = "2026-03-11T11:00:00Z", b.atom_kind = "rest", b.layer = "";
  b.priority = 60, b.reason = "Estimated.", b.expected_place = "home";
  blocks.push_back(b);
  b.start = "2026-03-11T11:00:00Z", b.end = "2026-03-11T12:00:00Z";   // all else as the block before
  blocks.push_back(b);
  b.title = "", b.evidence_json.reset(), b.satisfies_json = "{}", b.expected_place = "";
  blocks.push_back(b);
  const auto ids = insert_blocks(con, run, blocks);
  ASSERT_EQ(ids.size(), blocks.size());
  for (const auto& one : blocks) insert_block(con, single, one);
  // The row id and agenda_id must differ between the two drafts, so they are erased before the
  // rows are compared. Every other column takes part.
  const auto stored = [&](std::int64_t agenda_id) {
    std::vector<ordered_json> rows;
    for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? ORDER BY id", {agenda_id})) {
      ordered_json row = store::row_json(r);
      row.erase("id");
      row.erase("agenda_id");
      rows.push_back(std::move(row));
    }
    return rows;
  };
  const auto one_by_one = stored(single);
  ASSERT_EQ(one_by_one.size(), blocks.size());
  EXPECT_EQ(stored(run), one_by_one);
  // SQLite keeps a parameter's value across a statement reset until it is bound again. If clearing
  // atom_kind were skipped as "nothing to bind", this third row would wrongly repeat "focus" from
  // the second.
  EXPECT_EQ(one_by_one[2]["atom_kind"], nullptr);
  EXPECT_EQ(one_by_one[5]["satisfies_json"], "{}");
}

// A run whose blocks leave the six later fields empty is written without
// them, for the table's defaults to fill: every row is the row the full
// insert writes, and what stored_blocks says was written.
TEST_F(AgendaFixture, ARunOfPlainBlocksStoresTheRowsTheFullInsertWrites) {
  const std::int64_t run = draft_agenda("2026-03-11"), single = draft_agenda("2026-03-12");
  std::vector<Block> blocks;
  Block b = block_of("2026-03-11T08:00:00Z", "2026-03-11T09:00:00Z", "Write", "intention", "fixed", 60, "Estimated.",
                     "Kavio composed this for your day.", "owner:compose:estimated:key-1");
  blocks.push_back(b);
  b.start = "2026-03-11T09:00:00Z", b.end = "2026-03-11T09:30:00Z", b.title = "caf\xc3\xa9 \"quoted\"", b.priority = 20;
  blocks.push_back(b);
  b.start = "2026-03-11T09:30:00Z", b.end = "2026-03-11T10:00:00Z", b.title = "", b.kind = "guess", b.reason = "";
  b.source_ref = "";
  blocks.push_back(b);
  const auto ids = insert_blocks(con, run, blocks);
  ASSERT_EQ(ids.size(), blocks.size());
  for (const auto& one : blocks) insert_block(con, single, one);
  const auto stored = [&](std::int64_t agenda_id, bool keep_ids) {
    std::vector<ordered_json> rows;
    for (const auto& r : con.query("SELECT * FROM agenda_blocks WHERE agenda_id = ? ORDER BY id", {agenda_id})) {
      ordered_json row = store::row_json(r);
      if (!keep_ids) row.erase("id"), row.erase("agenda_id");
      rows.push_back(std::move(row));
    }
    return rows;
  };
  const auto one_by_one = stored(single, false);
  ASSERT_EQ(one_by_one.size(), blocks.size());
  EXPECT_EQ(stored(run, false), one_by_one);
  // The omitted fields do not all read back alike: the place and the goal are empty text, while
  // the layer is null. The defaults must keep that difference to match the full insert.
  EXPECT_EQ(one_by_one[0]["expected_place"], "");
  EXPECT_EQ(one_by_one[0]["goal_ref"], "");
  EXPECT_EQ(one_by_one[0]["layer"], nullptr);

  auto copy = blocks;
  const auto said = stored_blocks(con, run, std::move(copy), ids);
  ASSERT_TRUE(said);
  // append_json() writes the rows without the enclosing brackets, so they are added here to match
  // the complete array from query_json_text().
  std::string written = "[";
  said->append_json(written);
  written += ']';
  EXPECT_EQ(written, store::query_json_text(con, "SELECT * FROM agenda_blocks WHERE agenda_id = ? ORDER BY id", {run}));
}

// What the block writer's fresh rows read back as, known without reading
// them: their text is query_json_text's for the rows read back, and each
// value the statement's own, on awkward values (escapes, controls, non-ASCII
// beyond the first plane, empty and null fields). A column the writer does
// not set leaves nothing known.
TEST_F(AgendaFixture, StoredBlocksAreWhatTheirRowsReadBackAs) {
  const std::int64_t agenda_id = draft_agenda("2026-03-11");
  std::vector<Block> blocks;
  Block b = block_of("2026-03-11T08:00:00Z", "2026-03-11T09:00:00Z", "Caf\xc3\xa9 \"Sonne\" \\ \xf0\x9f\x8c\x9e",
                     "intention", "fixed", 60, "Estimated. bring\tthe \xe2\x98\x82",
                     "Kavio composed this for your day.", "owner:compose:estimated:key-1");
  blocks.push_back(b);
  // The length is passed so the string is exactly its seven bytes. The slash also ends the \x7f
  // escape; a "b" directly after it would be read as one more hex digit.
  b.start = "2026-03-11T09:00:00Z", b.end = "2026-03-11T09:30:00Z", b.title = std::string("a\x01\x1f\x7f/b\n", 7);
  // An empty atom_kind is not the same as an absent one. This row must read back as "" and the
  // next, after the reset, as null.
  b.priority = -3, b.atom_kind = "", b.evidence_json = "[\"goal:1\"]", b.goal_ref = "goal:1", b.reason = "";
  blocks.push_back(b);
  // Start and end are not changed here, so two rows share their times, and ordering by id is what
  // pairs each row with its block.
  b.title = "", b.consequence = "", b.source_ref = "", b.atom_kind.reset();
  b.layer = "\xe2\x80\xa8", b.satisfies_json = "{}";
  blocks.push_back(b);
  // stored_blocks() is given its vector by move, and `blocks` is still needed further down, so a
  // copy is made for it.
  std::vector<Block> kept = blocks;
  const auto ids = insert_blocks(con, agenda_id, blocks);
  auto fresh = stored_blocks(con, agenda_id, std::move(kept), ids);
  ASSERT_TRUE(fresh);
  ASSERT_EQ(fresh->size(), blocks.size());
  const std::string read =
      store::query_json_text(con, "SELECT * FROM agenda_blocks WHERE agenda_id = ? ORDER BY id", {agenda_id});
  std::string written = "[";
  fresh->append_json(written);
  written += ']';
  EXPECT_EQ(written, read);
  {
    // The braces end the statement's life before the table is altered below. Parameters are
    // numbered from 1 here, but columns from 0.
    auto st = con.prepare("SELECT * FROM agenda_blocks WHERE agenda_id = ? ORDER BY id");
    st.bind(1, agenda_id);
    ASSERT_EQ(fresh->columns().size(), static_cast<std::size_t>(st.column_count()));
    std::size_t r = 0;
    for (; st.step(); ++r)
      for (int c = 0; c < st.column_count(); ++c) {
        EXPECT_EQ(fresh->columns()[static_cast<std::size_t>(c)], st.column_name(c));
        // The slot starts with a value found in no column, so a take() that leaves it untouched
        // fails the comparison.
        store::Value taken = std::string("stale");
        const int column = c;
        fresh->take(r, std::span<const int>(&column, 1), std::span<store::Value>(&taken, 1));
        EXPECT_TRUE(taken == st.value(c)) << r << " " << st.column_name(c);
      }
    // Without this count the loop would pass silently if the query returned too few rows.
    EXPECT_EQ(r, blocks.size());
  }
  con.commit();
  // The rows now hold a value the block writer never set, so their contents can't be told from the
  // blocks alone. stored_blocks() has to return nothing rather than leave the column out.
  con.exec("ALTER TABLE agenda_blocks ADD COLUMN note TEXT DEFAULT 'x'");
  con.commit();
  EXPECT_FALSE(stored_blocks(con, agenda_id, std::vector<Block>(blocks), ids));
}

TEST_F(AgendaFixture, JudgementsAreKeptOncePerObservationAndOutliveTheDraft) {
  util::FixedClock clock(at("2026-03-10T06:00:00Z"));
  const auto id = compose(clock);
  // The returned alias is what must appear in stored text wherever the registered name was
  // written. Both the judgement and the follow-up below are checked for it.
  const std::string alias = privacy::add_entity(con, "Jo Marsh", "person", "contact");
  con.exec("INSERT INTO agenda_observations(id, agenda_id, observed_at, activity) VALUES (5, ?, 'x', 'gym')", {id});
  con.commit();
  Judgment j;
  j.classification = "recoverable";
  j.rationale = "Jo Marsh is waiting";
  j.consequence = "Late for Jo Marsh";
  j.recovery_action = "Call Jo Marsh";
  j.confidence = 0.7;
  j.evidence = {"direct_activity_mismatch", "observation:5"};
  const auto stored = store_judgment(con, clock, id, 5, j);
  con.commit();
  EXPECT_EQ(stored["classification"], "recoverable");
  EXPECT_EQ(stored["rationale"], alias + " is waiting");
  EXPECT_EQ(stored["recovery_action"], "Call " + alias);
  // The evidence list is kept as JSON text, so it is compared with a string and not with an array.
  EXPECT_EQ(stored["evidence"], R"(["direct_activity_mismatch","observation:5"])");
  EXPECT_EQ(stored["created_at"], "2026-03-10T06:00:00Z");
  // The same observation again returns the first judgement; no observation is a pair of its own.
  j.classification = "replan";
  // Agenda and observation together identify a judgement. Storing "replan" for the same pair
  // returns the existing row, and the first classification stands.
  EXPECT_EQ(store_judgment(con, clock, id, 5, j)["id"], stored["id"]);
  EXPECT_FALSE(judgment_for(con, id, std::nullopt));
  j.classification = "on_track";
  const auto none = store_judgment(con, clock, id, std::nullopt, j);
  EXPECT_NE(none["id"], stored["id"]);
  EXPECT_EQ((*judgment_for(con, id, std::nullopt))["id"], none["id"]);
  // SQL treats nulls as distinct in a unique index, so an index alone would allow a second row
  // here. The lookup has to match an absent observation explicitly to return the first one.
  EXPECT_EQ(store_judgment(con, clock, id, std::nullopt, j)["id"], none["id"]);
  EXPECT_EQ((*latest_judgment(con, id))["id"], none["id"]);
  con.commit();
  // Each pair breaks one rule: "drift" is not an accepted classification, and 1.5 is above the
  // range for confidence. Observation 6 has no judgement yet, so an existing row cannot be
  // returned in place of the error.
  for (auto bad : {std::make_pair(std::string("drift"), 0.5), std::make_pair(std::string("on_track"), 1.5)}) {
    j.classification = bad.first;
    j.confidence = bad.second;
    EXPECT_THROW(store_judgment(con, clock, id, 6, j), util::ValueError);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_judgments"), 2);

  // A follow-up cites the judgement that led to it.
  event(9, "2026-03-10T13:00:00Z", "2026-03-10T14:00:00Z", "Lunch");
  // This compose replaces the draft, so both judgements lose their agenda and stay with a null
  // agenda_id. The follow-up below, on the new agenda, can still cite the first of them by id.
  const auto with = compose(clock);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_judgments WHERE agenda_id IS NULL"), 2);
  auto f = schedule_evidence_check(con, clock, with, "recovery", std::nullopt, std::nullopt, "Call Jo Marsh", false,
                                   stored["id"].get<std::int64_t>(), std::nullopt, 5);
  con.commit();
  ASSERT_TRUE(f);
  auto row = con.query_one("SELECT judgment_id, after_observation_id, rationale, kind FROM agenda_followups WHERE id = ?", {*f});
  EXPECT_EQ(row->get_int("judgment_id"), stored["id"].get<std::int64_t>());
  EXPECT_EQ(row->get_int("after_observation_id"), 5);
  EXPECT_EQ(row->get_text("rationale"), "Call " + alias);
  EXPECT_EQ(row->get_text("kind"), "recovery");
}

TEST_F(AgendaFixture, ACalendarChangeWhileJudgingRefusesTheDraftAndKeepsTheOldOne) {
  util::FixedClock clock(at("2026-03-10T06:00:00Z"));
  event(7, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Dentist");
  role("event:7", "attend", "owner");
  const auto old = compose(clock);
  event(8, "2026-03-10T10:00:00Z", "2026-03-10T11:00:00Z", "Unjudged");
  // Another process changes the calendar while the model is asked.
  reply = [this](const ordered_json&) {
    // SQLite admits one writer at a time, so this update can succeed only if compose() holds no
    // write transaction while it waits for the reply. Changing event 7 makes what compose() read
    // before the question out of date.
    store::Db other = store::Db::open(db.path);
    other.exec("UPDATE events SET ts_end = '2026-03-10T09:30:00Z' WHERE id = 7");
    other.commit();
    return ordered_json{{"events", ordered_json::array()}};
  };
  try {
    compose(clock);
    ADD_FAILURE() << "composed over a changed calendar";
  } catch (const util::DomainError& e) {
    EXPECT_EQ(e.user_message(), SOURCES_CHANGED);
  }
  // One question over both composes: event 7 already had a stored role, so the first asked
  // nothing, and the second asked because of event 8.
  EXPECT_EQ(asked.size(), 1u);
  EXPECT_FALSE(con.in_transaction());
  // This selects the id itself, not a count. It shows that the refused compose left the earlier
  // draft in place, with no transaction open.
  EXPECT_EQ(count("SELECT id FROM agendas"), old);
  // With the change read, the next compose goes through.
  const auto again = compose(clock);
  EXPECT_NE(again, old);
  EXPECT_EQ(count("SELECT COUNT(*) FROM agenda_blocks WHERE agenda_id = ? AND kind = 'anchor' AND end_at = '2026-03-10T09:30:00Z'", {again}), 1);
}

// `planning` is the configuration's planning section and `days` the number of dates expected from
// it.
struct WindowCase {
  ordered_json planning;
  std::size_t days;
};
TEST(AgendaWindow, LengthIsClampedAndDefaultsToSeven) {
  // The window starts from the local day, not the UTC one: 23:30Z is 00:30 in Berlin, so the first
  // date is the 29th.
  util::FixedClock clock(at("2026-03-28T23:30:00Z"));   // already the 29th in Berlin
  // A missing length gives 7, 1 is raised to 2 and 30 is cut to 8. Text that holds a number counts
  // as that number, so "3" gives 3, while "soon" falls back to 7 and raises no error.
  for (const auto& c : std::vector<WindowCase>{{ordered_json::object(), 7},
                                               {{{"window_days", 1}}, 2},
                                               {{{"window_days", 30}}, 8},
                                               {{{"window_days", "3"}}, 3},
                                               {{{"window_days", "soon"}}, 7}}) {
    ordered_json cfg = {{"timezone", "Europe/Berlin"}, {"planning", c.planning}};
    auto d = window_dates(cfg, clock);
    ASSERT_EQ(d.size(), c.days) << c.planning.dump();
    EXPECT_EQ(d.front(), "2026-03-29");
  }
}

}  // namespace
}  // namespace kavio::agenda
