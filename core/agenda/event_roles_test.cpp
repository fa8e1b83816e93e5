// Event roles through a fake local engine, settling against the owner's
// calendar defaults, and the attendance constraints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agenda/event_roles.hpp"
#include "agenda/store.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "llm/allowance_order.hpp"
#include "store/db.hpp"
#include "util/errors.hpp"

namespace kavio::agenda::event_roles {
namespace {

using nlohmann::ordered_json;
using calendar::occurrences::EventRow;

// The parse result is dereferenced unchecked, so pass only literals that parse as a time.
util::Instant roles_at(const std::string& t) { return *util::parse_iso_utc(t); }

// Each test gets its own database and a clock that stands still at 06:00Z, which is 07:00 in
// Berlin in March. `con` is a reference into `db`, so `db` has to stay declared before it.
struct RolesFixture : ::testing::Test {
  calendar::testing::TempDb db;
  store::Db& con = db.con;
  ordered_json cfg = {{"timezone", "Europe/Berlin"}};
  util::FixedClock clock{roles_at("2026-03-10T06:00:00Z")};
  std::vector<ordered_json> asked;
  // Must be set before anything calls `ask`: an empty std::function throws std::bad_function_call
  // when invoked.
  std::function<ordered_json(const ordered_json&)> reply;
  // The request is recorded before `reply` runs, so a reply that throws still shows up in `asked`.
  // The system prompt is ignored; tests look only at the user part, which has to be JSON.
  Ask ask = [this](const std::string&, const std::string& user) {
    asked.push_back(ordered_json::parse(user));
    return reply(asked.back());
  };

  // Writes the row and returns an EventRow built from the same values, so a test can hand it to
  // judge() without reading it back. The commit leaves no transaction open, which judge() requires
  // of its caller.
  EventRow event(std::int64_t id, const std::string& ts, const std::optional<std::string>& end,
                 const std::string& summary, const std::string& calendar = "Home", bool all_day = false) {
    ordered_json p = {{"source_record_id", "uid-" + std::to_string(id)}, {"summary", summary},
                      {"location", ""}, {"calendar", calendar}, {"all_day", all_day}};
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, ?, 'calendar', 'appointment', ?)",
             {id, ts, end, p.dump()});
    con.commit();
    EventRow r;
    r.id = id;
    r.ts = ts;
    r.ts_end = end;
    r.source = "calendar";
    r.type = "appointment";
    r.payload = p.dump();
    return r;
  }
  // Answers every asked event with the same axes.
  void answer_all(const std::string& subject, const std::string& claim) {
    // Subject and claim are captured by value because the lambda is kept in `reply` and runs after
    // this function has returned.
    reply = [subject, claim](const ordered_json& user) {
      ordered_json out = ordered_json::array();
      for (const auto& e : user["events"])
        out.push_back({{"event_ref", e["event_ref"]}, {"subject", subject}, {"claim", claim},
                       {"rationale", "because"}, {"confidence", 0.8}});
      return ordered_json{{"events", out}};
    };
  }
};

// In Berlin time the entries are a 09:00 appointment, an all-day entry from midnight to midnight,
// and one at 14:00. Only the first has the claim `attend`, so it alone becomes an anchor block.
TEST_F(RolesFixture, ComposeJudgesOnceAndAnchorsOnlyAttendance) {
  event(7, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Dentist");
  event(8, "2026-03-09T23:00:00Z", "2026-03-10T23:00:00Z", "School trip", "Kids", true);
  event(9, "2026-03-10T13:00:00Z", "2026-03-10T14:00:00Z", "Bins");
  reply = [](const ordered_json&) {
    return ordered_json::parse(R"({"events": [
      {"event_ref": "event:7", "subject": "owner", "claim": "attend", "rationale": "his", "confidence": 0.9},
      {"event_ref": "event:8", "subject": "child", "claim": "notice", "rationale": "kid", "confidence": 0.9},
      {"event_ref": "event:9", "subject": "household", "claim": "notice", "rationale": "home", "confidence": 0.9}]})");
  };
  const auto id = compose_today(con, cfg, clock, 8, 22, std::nullopt, true, ask);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["events"].size(), 3u);
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agenda_event_roles WHERE brain = 'local'"), 3);
  auto anchors = con.query("SELECT source_ref FROM agenda_blocks WHERE agenda_id = ? AND kind = 'anchor'", {id});
  ASSERT_EQ(anchors.size(), 1u);
  EXPECT_EQ(anchors[0].get_text("source_ref"), "event:7");
  // All three references now have stored rows, so composing the day again makes no second model
  // call.
  compose_today(con, cfg, clock, 8, 22, std::nullopt, true, ask);
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(RolesFixture, InsideACallersTransactionNoModelIsAsked) {
  event(7, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Dentist");
  answer_all("owner", "notice");
  // judge() commits after each batch, which would end this transaction before its owner is done
  // with it. The entry therefore stays unjudged here, even though a fake model is ready to answer.
  con.begin_immediate();
  compose_today(con, cfg, clock, 8, 22, std::nullopt, false, ask);
  con.commit();
  EXPECT_TRUE(asked.empty());
}

// The first call takes JUDGE_LIMIT = 40 of the 50 rows and sends them as 40 / 8 = 5 requests.
TEST_F(RolesFixture, FiftyRowsAreSentFortyAtATimeInBatchesOfEight) {
  std::vector<EventRow> rows;
  for (int i = 1; i <= 50; ++i) rows.push_back(event(i, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "E"));
  answer_all("owner", "attend");
  auto j = judge(con, cfg, clock, rows, ask);
  ASSERT_EQ(asked.size(), 5u);
  for (const auto& a : asked) EXPECT_EQ(a["events"].size(), 8u);
  // The ten rows beyond the limit have neither a stored judgement nor a calendar default, so they
  // are absent from the result rather than filled with a guess.
  EXPECT_EQ(j.size(), 40u);
  asked.clear();
  judge(con, cfg, clock, rows, ask);
  // The 40 stored rows are not asked again, so the remaining ten go out as one batch of eight and
  // one of two.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0]["events"].size() + asked[1]["events"].size(), 10u);
}

// Nine rows make a batch of eight and a batch of one, and the fake tells them apart by size.
TEST_F(RolesFixture, AWrongReplyCostsOnlyItsBatchAndBadItemsChangeNothing) {
  std::vector<EventRow> rows;
  for (int i = 1; i <= 9; ++i) rows.push_back(event(i, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "E"));
  reply = [](const ordered_json& user) {
    // Here `events` is a string instead of a list, which voids the whole batch but does not stop
    // the next one from being asked.
    if (user["events"].size() == 8) return ordered_json::parse(R"({"events": "nope"})");
    // Each item is refused for its own reason: event:1 was not part of this batch, `maybe` is not
    // a claim, 1.5 lies outside the confidence range, and `true` is a boolean rather than a
    // number.
    return ordered_json::parse(R"({"events": [
      {"event_ref": "event:1", "subject": "owner", "claim": "attend", "rationale": "x", "confidence": 0.9},
      {"event_ref": "event:9", "subject": "owner", "claim": "maybe", "rationale": "x", "confidence": 0.9},
      {"event_ref": "event:9", "subject": "owner", "claim": "do", "rationale": "x", "confidence": 1.5},
      {"event_ref": "event:9", "subject": "owner", "claim": "do", "rationale": "x", "confidence": true}]})");
  };
  auto j = judge(con, cfg, clock, rows, ask);
  EXPECT_EQ(asked.size(), 2u);
  EXPECT_TRUE(j.empty());
  EXPECT_EQ(*con.scalar_int("SELECT COUNT(*) FROM agenda_event_roles"), 0);
}

TEST_F(RolesFixture, BackgroundDeferralReachesTheCaller) {
  auto rows = std::vector<EventRow>{event(1, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "E")};
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void, which does not fit `reply`.
  reply = [](const ordered_json&) -> ordered_json {
    throw llm::allowance_order::BackgroundDeferred("reserved_for_useful_work");
  };
  // Unlike a malformed reply, this exception must not be swallowed as a failed batch, or the
  // caller would never learn that the work was deferred.
  EXPECT_THROW(judge(con, cfg, clock, rows, ask), llm::allowance_order::BackgroundDeferred);
}

TEST_F(RolesFixture, DefaultsWinAndReachRowsJudgedBefore) {
  auto a = event(1, "2026-03-10T08:00:00Z", "2026-03-10T09:00:00Z", "Standup", "Work");
  auto b = event(2, "2026-03-10T10:00:00Z", "2026-03-10T11:00:00Z", "Review", "Work");
  answer_all("owner", "attend");
  judge(con, cfg, clock, {a, b}, ask);
  // Marks event:2 as user confirmed with the claim it already had, so the two rows now differ only
  // in who stands behind the claim.
  correct(con, "event:2", "attend", "2026-03-10T06:00:00Z");
  con.commit();
  // `bogus` is not a known subject, so that axis is dropped while the claim default of the same
  // calendar still applies.
  cfg["calendars"] = {{"defaults", {{"Work", {{"claim", "notice"}, {"subject", "bogus"}}}}}};
  asked.clear();
  auto j = judge(con, cfg, clock, {a, b}, ask);
  EXPECT_TRUE(asked.empty());
  // The stored `attend` of event:1 came from the model, so the calendar default replaces it. The
  // owner's own correction of event:2 outranks the default and stays.
  EXPECT_EQ(j["event:1"].claim, "notice");
  EXPECT_EQ(j["event:2"].claim, "attend");
  // The resettled claim is written back to the table, not just returned; the `role` column holds
  // the claim.
  EXPECT_EQ(*con.scalar_text("SELECT role FROM agenda_event_roles WHERE event_ref = 'event:1'"), "notice");
  auto c = event(3, "2026-03-10T12:00:00Z", "2026-03-10T13:00:00Z", "Offsite", "Work");
  j = judge(con, cfg, clock, {c}, ask);
  // The fake still answers `attend`, so `notice` shows that the default is also applied to a fresh
  // judgement.
  EXPECT_EQ(j["event:3"].claim, "notice");
}

struct SettleCase {
  std::optional<std::string> subject;
  std::string claim, summary;
  std::optional<CalendarDefault> def;
  std::optional<std::string> want_subject;
  std::string want_claim;
};

TEST(RolesSettle, OwnerStatementsWin) {
  const std::vector<std::string> aliases{"Dad"};
  // The alias `Dad` is found in the summary whatever its case and turns `other` into `owner`. A
  // calendar default is applied after that, so the second case ends as `child`. A default with one
  // axis leaves the other alone, and it also fills a subject the model left unknown.
  for (const auto& c : std::vector<SettleCase>{
           {"other", "attend", "Kids with dad", std::nullopt, "owner", "attend"},
           {"other", "attend", "Kids with DAD", CalendarDefault{"child", std::nullopt}, "child", "attend"},
           {"other", "notice", "Anna flies", std::nullopt, "other", "notice"},
           {"owner", "attend", "Meeting", CalendarDefault{std::nullopt, "notice"}, "owner", "notice"},
           {std::nullopt, "do", "Task", CalendarDefault{"household", std::nullopt}, "household", "do"}}) {
    auto [s, cl] = _settle(c.subject, c.claim, c.summary, c.def, aliases);
    EXPECT_EQ(s, c.want_subject) << c.summary;
    EXPECT_EQ(cl, c.want_claim) << c.summary;
  }
}

TEST(RolesReaders, UnjudgedEntriesTakeHisTime) {
  Judgements j;
  // Looking up a reference with no entry must yield `attend` and the owner as subject, so an
  // unjudged appointment still blocks time.
  EXPECT_TRUE(occupies_time(j, "event:1"));
  EXPECT_TRUE(is_his(j, "event:1"));
  j["event:2"] = {"notice", std::string("other"), 0.9, false};
  EXPECT_FALSE(occupies_time(j, "event:2"));
  EXPECT_FALSE(is_his(j, "event:2"));
}

// The window runs from 06:00Z on the 10th to 06:00Z on the 11th. Event 1 starts inside it at
// 05:00Z and counts although it ends seven hours after the window closes; having no stored role,
// it is taken as `attend`.
TEST_F(RolesFixture, AttendanceBindsOnlyAppointmentsThatTakeHisPresence) {
  cfg["calendars"] = {{"defaults", {{"Work", {{"claim", "attend"}}}}}};
  event(1, "2026-03-11T05:00:00Z", "2026-03-11T13:00:00Z", "Long shift");          // 8 h, starts in 23 h
  event(2, "2026-03-10T07:00:00Z", "2026-03-11T09:00:00Z", "Stay");                // 26 h
  event(3, "2026-03-10T00:00:00Z", "2026-03-10T23:00:00Z", "Holiday", "Home", true);
  event(4, "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z", "FYI", "Work");
  event(5, "2026-03-10T11:00:00Z", "2026-03-10T12:00:00Z", "Naive");
  // Strips the zone from both times directly in the table. Such a row is left out of the result,
  // and its error does not reach the caller.
  con.exec("UPDATE events SET ts = '2026-03-10T11:00:00', ts_end = '2026-03-10T12:00:00' WHERE id = 5");
  // An unreadable payload must not make the whole query fail; the row is simply not among the
  // results.
  con.exec("UPDATE events SET payload = 'not json' WHERE id = 2");
  con.commit();
  // event:4 has no stored role yet, so the correction has to create the row. It then beats the
  // `attend` default of its calendar, which would otherwise bind the entry.
  correct(con, "event:4", "notice", "2026-03-10T06:00:00Z");
  con.commit();
  auto rows = calendar_constraints::attendance(con, cfg, clock);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 1);
}

struct InstantCase {
  std::string text;
  std::optional<std::string> utc;   // none: refused
  std::string message;
};
// An offset is converted, so 12:00+01:00 becomes 11:00Z. The two messages separate a readable time
// that lacks a zone from text that is no time at all.
TEST(RolesInstant, OnlyTimesWithTheirZoneAreInstants) {
  const std::vector<InstantCase> cases = {
      {"2026-03-10T11:00:00Z", "2026-03-10T11:00:00Z", ""},
      {"2026-03-10T12:00:00+01:00", "2026-03-10T11:00:00Z", ""},
      {"2026-03-10T11:00:00", std::nullopt, "calendar timestamp must be aware"},
      {"2026-03-10 11:00:00", std::nullopt, "calendar timestamp must be aware"},
      {"tomorrow", std::nullopt, "calendar timestamp is not a time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.utc) {
      EXPECT_EQ(util::iso_utc(calendar_constraints::instant(c.text)), *c.utc);
    } else {
      try {
        calendar_constraints::instant(c.text);
        ADD_FAILURE() << "accepted";
      } catch (const util::ValueError& e) {
        // Compares the text; EXPECT_EQ on two C strings would compare their addresses.
        EXPECT_STREQ(e.what(), c.message.c_str());
      }
    }
  }
}

TEST_F(RolesFixture, IndexReadsAnswerAsTheDirectReadFromOneReadOfTheTable) {
  event(1, "2026-03-10T09:00:00Z", "2026-03-10T10:00:00Z", "A");
  event(2, "2026-03-10T11:00:00Z", "2026-03-10T12:00:00Z", "B");
  con.exec("INSERT INTO agenda_event_roles(event_ref, role, subject, confidence, judged_at) VALUES "
           "('event:1', 'notice', 'child', 0.7, 'x'), ('event:2', 'attend', NULL, 0.4, 'x')");
  con.commit();
  // Changes the claim to `do` and sets user_confirmed but leaves the null subject, so the
  // comparison below covers a row with all of these.
  correct(con, "event:2", "do", "2026-03-10T06:00:00Z");
  con.commit();
  // event:2 appears twice and event:3 has no row yet, so four references give two judgements.
  const std::vector<std::string> refs{"event:2", "event:1", "event:2", "event:3"};
  IndexReads reads(con);
  const auto cached = stored(con, refs, &reads);
  const auto direct = stored(con, refs);
  ASSERT_EQ(cached.size(), 2u);
  ASSERT_EQ(direct.size(), cached.size());
  // With the sizes already equal, finding each direct key in the cached map proves that both hold
  // the same references.
  for (const auto& [ref, j] : direct) {
    SCOPED_TRACE(ref);
    const auto& c = cached.at(ref);
    EXPECT_EQ(c.claim, j.claim);
    EXPECT_EQ(c.subject, j.subject);
    EXPECT_DOUBLE_EQ(c.confidence, j.confidence);
    EXPECT_EQ(c.user_confirmed, j.user_confirmed);
  }
  EXPECT_EQ(cached.at("event:2").subject, std::nullopt);   // a claim without a subject is returned too
  EXPECT_TRUE(cached.at("event:2").user_confirmed);
  // The table was read once: a row written since is not in the cached answers.
  con.exec("INSERT INTO agenda_event_roles(event_ref, role, judged_at) VALUES ('event:3', 'attend', 'x')");
  con.commit();
  // The same `reads` object still answers from its first read, so anything that must see later
  // writes needs a new one or a direct read.
  EXPECT_EQ(stored(con, refs, &reads).count("event:3"), 0u);
  EXPECT_EQ(stored(con, refs).count("event:3"), 1u);
  // No references means no rows, even though the cache holds the whole table.
  EXPECT_TRUE(stored(con, {}, &reads).empty());
}

// Asked for many refs, the roles come from one read of the table when it holds
// fewer rows than refs, and ref by ref otherwise: the same answer either way,
// only the refs asked for, keys that are no text never matching.
TEST_F(RolesFixture, ManyRefsAnswerAsFewWhetherTheTableIsReadWholeOrByRef) {
  const auto ref = [](int i) { return "event:" + std::to_string(i); };
  std::vector<std::string> refs;
  for (int i = 1; i <= 100; ++i) refs.push_back(ref(i));
  refs.push_back(ref(3));  // asked twice
  // Every field is derived from the index, so a row mixed up with another shows. Row 5 is
  // `attend`, `child`, 0.005 and confirmed; row 6 is `notice`, no subject, 0.006 and not
  // confirmed.
  const auto add = [&](int from, int to) {
    for (int i = from; i <= to; ++i)
      con.exec("INSERT INTO agenda_event_roles(event_ref, role, subject, confidence, judged_at, user_confirmed) "
               "VALUES (?, ?, ?, ?, 'x', ?)",
               {ref(i), i % 3 ? "attend" : "notice", i % 2 ? store::Param("child") : store::Param(), i / 1000.0, i % 5 == 0});
    con.commit();
  };
  add(1, 5);
  add(999, 999);  // not asked for
  // A blob with the bytes of `event:7` is a different key from the text `event:7` in SQLite. It
  // must not answer for that reference, and it does not clash with the text row added later.
  con.exec("INSERT INTO agenda_event_roles(event_ref, role, judged_at) VALUES (?, 'do', 'x')",
           {store::Param(store::Blob{"event:7"})});
  con.commit();
  // The size check catches rows nobody asked for, and `at` throws for a missing one. A failed
  // ASSERT_EQ leaves only this lambda, not the test.
  const auto expect = [&](const Judgements& got, int through) {
    ASSERT_EQ(got.size(), static_cast<std::size_t>(through));
    for (int i = 1; i <= through; ++i) {
      SCOPED_TRACE(i);
      const auto& j = got.at(ref(i));
      EXPECT_EQ(j.claim, i % 3 ? "attend" : "notice");
      EXPECT_EQ(j.subject, i % 2 ? std::optional<std::string>("child") : std::nullopt);
      EXPECT_DOUBLE_EQ(j.confidence, i / 1000.0);
      EXPECT_EQ(j.user_confirmed, i % 5 == 0);
    }
  };
  expect(stored(con, refs), 5);  // 7 rows against 101 refs: read whole
  add(6, 150);                   // 152 rows: looked up by ref
  // The repeated reference adds nothing, and rows 101 to 150 and 999 stay out because they were
  // not asked for.
  expect(stored(con, refs), 100);
  // Ten references against the same 152 rows, so the short list is also looked up by reference.
  const std::vector<std::string> few(refs.begin(), refs.begin() + 10);
  expect(stored(con, few), 10);
}

}  // namespace
}  // namespace kavio::agenda::event_roles
