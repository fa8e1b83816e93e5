// The Google reader's pure parts and its reconcile, with the calendar and
// event listings handed in (the fake-backed road is calendar_e2e_test).
#include "calendar/calendar_google.hpp"

#include <gtest/gtest.h>

#include <map>

#include "calendar/calendar_caldav.hpp"
#include "calendar/testing/calendar_test_support.hpp"
#include "calendar/feed_status.hpp"
#include "calendar/google_reader.hpp"
#include "calendar/readback.hpp"
#include "calendar/sync.hpp"
#include "calendar/calendar_view.hpp"
#include "deliver/push.hpp"
#include "context/heartbeats.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace kavio::calendar {
namespace {

using Json = nlohmann::ordered_json;
namespace cg = calendar_google;
namespace gr = google_reader;

// Builds a plain timed event that to_raw accepts: confirmed, no attendees, no event type and no
// private properties. The time text is passed through as given, so a caller chooses between an
// offset and a trailing Z.
Json ev(const std::string& id, const std::string& start, const std::string& end) {
  return {{"id", id}, {"status", "confirmed"}, {"summary", "Talk"}, {"start", {{"dateTime", start}}},
          {"end", {{"dateTime", end}}}};
}

// The table changes a single key of an accepted event per case, so a wrong result points at the
// rule named in that case. The second half checks the fields of an accepted occurrence and then
// _when on its own.
TEST(GoogleToRaw, SkipsAndShapes) {
  const Json base = ev("e1", "2026-03-02T09:00:00+01:00", "2026-03-02T10:00:00+01:00");
  // Works on a copy, so base stays acceptable for the cases built after it and for the series
  // check further down.
  auto with = [&](const char* key, Json v) {
    Json e = base;
    e[key] = std::move(v);
    return e;
  };
  struct Case {
    const char* name;
    Json item;
    // Whether to_raw gives an occurrence. Near misses sit beside the skips: a private value of "0"
    // is no plan mark, and a declined reply drops the event when it is the owner's (self) but not
    // when it is a guest's. The all-day case keeps the timed end from base, so a date start with a
    // dateTime end is still accepted, while 30 February as an end is not.
    bool row;
  } cases[] = {
      {"timed event", base, true},
      {"not an object", Json::array({1}), false},
      {"cancelled", with("status", "cancelled"), false},
      {"plan entry", with("extendedProperties", {{"private", {{"kavio_plan", "1"}}}}), false},
      {"other private value", with("extendedProperties", {{"private", {{"kavio_plan", "0"}}}}), true},
      {"working location", with("eventType", "workingLocation"), false},
      {"owner declined", with("attendees", Json::array({{{"email", "me@x.org"}, {"self", true}, {"responseStatus", "declined"}}})), false},
      {"guest declined", with("attendees", Json::array({{{"email", "g@x.org"}, {"responseStatus", "declined"}}})), true},
      {"no series id", with("id", "  "), false},
      {"start unreadable", with("start", {{"dateTime", "tomorrow"}}), false},
      {"start missing", with("start", Json()), false},
      {"end malformed", with("end", {{"dateTime", "2026-02-30T10:00:00+01:00"}}), false},
      {"all-day", with("start", {{"date", "2026-03-02"}}), true},
      {"all-day bad date", with("start", {{"date", "2026-13-02"}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(cg::to_raw(c.item, "Work").has_value(), c.row) << c.name;

  // An occurrence of a repeating event has its own id and names its series in recurringEventId.
  Json series = base;
  series["id"] = "e1_20260302T080000Z";
  series["recurringEventId"] = "e1";
  const auto raw = cg::to_raw(series, "Work");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->uid, "e1@google.com:2026-03-02T09:00:00+01:00");
  EXPECT_EQ(raw->start, "2026-03-02T09:00:00+01:00");
  EXPECT_EQ(raw->calendar_name, "Work");
  EXPECT_EQ(raw->provenance.value_or(""), "google");
  // Location and description are absent from the item and come back as empty text, so a reader of
  // the raw occurrence has no missing case to handle for them.
  EXPECT_EQ(raw->location, "");
  EXPECT_EQ(raw->description, "");
  series["description"] = "Bring a gift.";
  EXPECT_EQ(cg::to_raw(series, "Work")->description, "Bring a gift.");

  // A wall time is read in its named zone; an unknown zone leaves it floating.
  EXPECT_EQ(cg::_when(Json{{"dateTime", "2026-07-01T09:00:00"}, {"timeZone", "Europe/Berlin"}}).value_or(""),
            "2026-07-01T09:00:00+02:00");
  // No offset is added when the zone can't be resolved. Compare the Berlin case above, where July
  // gives +02:00.
  EXPECT_EQ(cg::_when(Json{{"dateTime", "2026-07-01T09:00:00"}, {"timeZone", "Mars/Olympus"}}).value_or(""),
            "2026-07-01T09:00:00");
  // An instant that already carries its zone comes back unchanged; Z is not rewritten as +00:00.
  EXPECT_EQ(cg::_when(Json{{"dateTime", "2026-07-01T09:00:00Z"}}).value_or(""), "2026-07-01T09:00:00Z");
  // A dateTime that is not text, and a value that is not an object, both give none instead of
  // throwing.
  EXPECT_FALSE(cg::_when(Json{{"dateTime", 5}}));
  EXPECT_FALSE(cg::_when(Json("2026-07-01")));
}

// Eight attendees go in and three come out. The owner, the room, the decliner, the entry with
// neither address nor name, and the bare string are dropped; a tentative guest and a guest with
// just a name stay.
TEST(GoogleToRaw, GuestsLeaveOutTheOwnerRoomsAndDecliners) {
  const Json attendees = Json::array({
      {{"email", "me@x.org"}, {"self", true}},
      {{"email", "room@x.org"}, {"resource", true}},
      {{"email", " Zed@X.org "}, {"displayName", "Zed   the\tGuest"}},
      {{"email", "no@x.org"}, {"responseStatus", "declined"}},
      {{"displayName", "Anna"}},
      {{"email", ""}, {"displayName", "  "}},
      "not an object",
      {{"email", "bob@x.org"}, {"responseStatus", "tentative"}},
  });
  const auto g = cg::_guests(attendees);
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].email, "");
  EXPECT_EQ(g[0].name, "Anna");
  EXPECT_EQ(g[1].email, "bob@x.org");
  EXPECT_EQ(g[2].email, "zed@x.org");
  EXPECT_EQ(g[2].name, "Zed the Guest");
}

// Pins what counts as a code word: after trimming, lower-case words joined by single underscores,
// starting with a letter and not too long. "plainword" fails for want of an underscore, "a__b" for
// a doubled one, and the last text for its 54 characters.
TEST(GoogleToRaw, CodeWords) {
  struct Case {
    const char* text;
    const char* code;
  } cases[] = {{"retry_pending", "retry_pending"},      {" connection_failed ", "connection_failed"},
               {"listing_incomplete", "listing_incomplete"}, {"plainword", "runtime_error"},
               {"Bad_Word", "runtime_error"},           {"a__b", "runtime_error"},
               {"trailing_", "runtime_error"},          {"1st_try", "runtime_error"},
               {"token abc_def", "runtime_error"},
               {"a_very_long_code_word_that_runs_past_forty_eight_chars", "runtime_error"}};
  for (const auto& c : cases) EXPECT_EQ(cg::_code(std::runtime_error(c.text)), c.code) << c.text;
  // Free text must not reach the stored status, since a message may quote something private. The
  // class name is used in its place, without its namespace.
  EXPECT_EQ(cg::_code(ConnectorError("secret token leaked")), "ConnectorError");
}

// A Google account as the tools would list it.
struct FakeAccount {
  // What a successful listing returns, in listing order. The order matters when two accounts list
  // the same calendar.
  std::vector<gr::Entry> calendars;
  // Makes the listing throw "connection_failed", which is a valid code word and so shows up
  // unchanged in the feed's error class.
  bool list_fails = false;
  // When false, the listing throws PermissionUnavailable. This is tested before list_fails, so it
  // wins if both are set.
  bool permission = true;
};

// Runs sync_calendar against a temporary database with both listings faked. The callables look up
// accounts_, events_ and incomplete_ when they are called, so a test can change these between two
// syncs and watch how the stored rows react. list_calls_ and reads_ record what was asked.
class GoogleSync : public ::testing::Test {
 protected:
  // The account list holds a duplicate and a blank on purpose, and "Kavio plan" is named as the
  // plan calendar. Tests that need one account replace the list.
  void SetUp() override {
    cfg_ = {{"timezone", "UTC"},
            {"calendars", {{"kavio_calendar", "Kavio plan"}, {"google", {{"accounts", {"a@x.org", "b@x.org", "a@x.org", " "}}}}}}};
  }
  cg::ListCalendars list_calendars() {
    return [this](const std::string& account) {
      // Counted before either throw, so a failed listing counts as an attempt. The first_read test
      // relies on that to tell a retry from a wait.
      ++list_calls_[account];
      // An account that a test has not set up is created here with the defaults: permitted, not
      // failing and without calendars.
      auto& a = accounts_[account];
      if (!a.permission) throw gr::PermissionUnavailable();
      if (a.list_fails) throw std::runtime_error("connection_failed");
      return a.calendars;
    };
  }
  // Events are looked up by calendar id alone, whichever account asks, and the time window is
  // ignored. A test must therefore choose event times that suit the clock itself.
  cg::ListEvents list_events() {
    return [this](const std::string& account, const std::string& id, const std::string&, const std::string&) {
      reads_.push_back(account + "/" + id);
      // The items are handed over together with the false flag, so the caller has to heed the flag
      // and not just the list.
      if (incomplete_.count(id)) return std::pair<Json, bool>(events_[id], false);
      return std::pair<Json, bool>(events_[id], true);
    };
  }
  long long sync() { return cg::sync_calendar(db_.con, cfg_, clock_, list_calendars(), list_events()); }
  // Flattens the stored feed status to one text per calendar name: "google:ok", or transport,
  // reason and error class as in "google:transport_failed/connection_failed".
  std::map<std::string, std::string> feeds() {
    std::map<std::string, std::string> out;
    for (const auto& f : feed_status::read(db_.con))
      out[f.name] = f.transport + ":" + (f.ok ? "ok" : f.reason.value_or("?") + "/" + f.error_class.value_or(""));
    return out;
  }

  testing::TempDb db_;
  // Time stands still at 08:00 UTC on 2 March 2026, so repeated syncs carry the same time unless a
  // test passes another clock.
  util::FixedClock clock_{util::parse_iso_instant("2026-03-02T08:00:00Z", false).value()};
  Json cfg_;
  std::map<std::string, FakeAccount> accounts_;
  // Keyed by calendar id. An id without an entry yields JSON null, not an empty array.
  std::map<std::string, Json> events_;
  // Ids of calendars whose event listing reports that it did not reach the end.
  std::set<std::string> incomplete_;
  std::map<std::string, int> list_calls_;
  // One "account/calendar id" per event listing, in call order; this shows which calendars were
  // skipped and through which account a shared one was read.
  std::vector<std::string> reads_;
};

TEST_F(GoogleSync, ReadsEveryAccountOnceAndSkipsThePlanCalendar) {
  EXPECT_EQ(cg::accounts(cfg_), (std::vector<std::string>{"a@x.org", "b@x.org"}));
  accounts_["a@x.org"].calendars = {{"a@x.org", "", "a@x.org", true},
                                    {"plan1", "", "Kavio plan", false},
                                    {"shared", "", "Team", false, true}};
  accounts_["b@x.org"].calendars = {{"shared", "", "Team", false, true}, {"primary", "", "b@x.org", true}};
  events_["a@x.org"] = Json::array({ev("e1", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z")});
  events_["plan1"] = Json::array({ev("p1", "2026-03-02T11:00:00Z", "2026-03-02T12:00:00Z")});
  events_["shared"] = Json::array({ev("s1", "2026-03-03T09:00:00Z", "2026-03-03T10:00:00Z")});
  events_["primary"] = Json::array({ev("b1", "2026-03-04T09:00:00Z", "2026-03-04T10:00:00Z")});
  // Three occurrences: e1, s1 and b1. Team is listed by both accounts but counted once, and p1 is
  // left out because "Kavio plan" is the plan calendar and not the account's main one.
  EXPECT_EQ(sync(), 3);
  // No events are requested for plan1, and Team is read through the first account that lists it.
  EXPECT_EQ(reads_, (std::vector<std::string>{"a@x.org/a@x.org", "a@x.org/shared", "b@x.org/primary"}));
  // Only the entries of someone else's calendar carry the shared mark.
  for (const auto& r : db_.con.query("SELECT payload FROM events WHERE source = 'calendar'")) {
    const Json p = Json::parse(r.get_text("payload"));
    EXPECT_EQ(p.value("shared", false), p["calendar"] == "Team") << p.dump();
  }
  EXPECT_EQ(feeds(), (std::map<std::string, std::string>{
                         {"Team", "google:ok"}, {"a@x.org", "google:ok"}, {"b@x.org", "google:ok"}}));
  // The name-to-id map includes the plan calendar even though its events were not read, so its id
  // can still be looked up by name.
  EXPECT_EQ(store::kv_get(db_.con, cg::IDS_KEY).value_or(""),
            R"({"Kavio plan":"plan1","Team":"shared","a@x.org":"a@x.org","b@x.org":"primary"})");
  EXPECT_EQ(store::kv_get(db_.con, cg::ACCOUNTS_KEY).value_or(""),
            R"({"a@x.org":["a@x.org","Team"],"b@x.org":["b@x.org"]})");
  EXPECT_EQ(store::kv_get(db_.con, cg::LAST_READ_KEY).value_or(""), "2026-03-02T08:00:00Z");
  const auto hb = context::heartbeats::get(db_.con, HEARTBEAT);
  ASSERT_TRUE(hb);
  EXPECT_EQ(hb->last_ok, "2026-03-02T08:00:00Z");
  EXPECT_FALSE(hb->last_error);

  // The plan calendar named as the main calendar is read; its plan entries
  // are still dropped one by one.
  cfg_["calendars"]["kavio_calendar"] = "a@x.org";
  // An entry with the plan mark inside a calendar that is read. It has to be filtered by to_raw,
  // as the calendar itself is no longer skipped.
  Json mine = ev("p2", "2026-03-02T13:00:00Z", "2026-03-02T14:00:00Z");
  mine["extendedProperties"] = {{"private", {{"kavio_plan", "1"}}}};
  events_["a@x.org"].push_back(mine);
  events_["plan1"] = Json::array({ev("p1", "2026-03-02T11:00:00Z", "2026-03-02T12:00:00Z")});
  reads_.clear();
  // The four are e1, s1, b1 and p1; p2 is dropped for its plan mark.
  EXPECT_EQ(sync(), 4);   // the secondary "Kavio plan" is an ordinary calendar now
  EXPECT_EQ(reads_.front(), "a@x.org/a@x.org");
}

// Shows the difference between an account that could not be read, whose rows must survive, and one
// that was read and is now empty, whose rows must go.
TEST_F(GoogleSync, AFailingAccountKeepsItsRowsAndIsMarkedTransportFailed) {
  accounts_["a@x.org"].calendars = {{"a@x.org", "", "a@x.org", true}};
  accounts_["b@x.org"].calendars = {{"primary", "", "b@x.org", true}};
  events_["a@x.org"] = Json::array({ev("e1", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z"),
                                    ev("e2", "2026-03-02T11:00:00Z", "2026-03-02T12:00:00Z")});
  events_["primary"] = Json::array({ev("b1", "2026-03-04T09:00:00Z", "2026-03-04T10:00:00Z")});
  ASSERT_EQ(sync(), 3);
  const auto before = testing::mirror_rows(db_.con);

  accounts_["a@x.org"].list_fails = true;
  // A complete but empty listing is a real answer, so b1 is deleted. Together with the failed
  // first account this makes the count 0 without an error, because one account did sync.
  events_["primary"] = Json::array();
  EXPECT_EQ(sync(), 0);
  const auto after = testing::mirror_rows(db_.con);
  ASSERT_EQ(after.size(), 2u);
  // The row ids are compared, not just the number of rows: the kept rows were left in place, not
  // deleted and inserted again.
  EXPECT_EQ(after[0].id, before[0].id);
  EXPECT_EQ(after[1].id, before[1].id);
  EXPECT_EQ(feeds()["a@x.org"], "google:transport_failed/connection_failed");
  EXPECT_EQ(feeds()["b@x.org"], "google:ok");
  const auto hb = context::heartbeats::get(db_.con, HEARTBEAT);
  // A partial failure does not throw, so the heartbeat's error text is where it shows. The text
  // names the account, the step and the code.
  EXPECT_EQ(hb->last_error.value_or(""), "google account 'a@x.org': calendars could not be listed (connection_failed)");
  // The failed account keeps its entry in the map although this run could not list its calendars.
  EXPECT_EQ(store::kv_get(db_.con, cg::ACCOUNTS_KEY).value_or(""), R"({"a@x.org":["a@x.org"],"b@x.org":["b@x.org"]})");

  // Nothing synced and something failed: the heartbeat says so and the read fails.
  accounts_["b@x.org"].list_fails = true;
  const auto ok_before = context::heartbeats::get(db_.con, HEARTBEAT)->last_ok;
  EXPECT_THROW(sync(), ConnectorError);
  EXPECT_EQ(context::heartbeats::get(db_.con, HEARTBEAT)->last_ok, ok_before);
  // Even when the whole read fails, the first account's two rows remain.
  EXPECT_EQ(testing::mirror_rows(db_.con).size(), 2u);
}

// Through the reader and the connection's back-off: one account's failing
// server call backs off that account alone, and the other is still read.
TEST_F(GoogleSync, AFailingAccountBacksOffAloneThroughTheReader) {
  // The faked server call sits beneath the real reader, so the back-off kept in the database takes
  // part in the test.
  cfg_["calendars"]["google"]["accounts"] = {"a@x.org", "b@x.org"};
  std::vector<std::string> asked;
  const mcp::ReadCall read = [&](const Json&, const std::string& tool, const Json& args, bool) {
    const std::string account = args.value("account", "");
    // Noted before the throw, so a call that fails still appears. An account held back by its
    // back-off leaves no entry, because the server call is not made at all.
    asked.push_back(account + " " + tool);
    if (account == "a@x.org") throw std::runtime_error("server went away");
    if (tool == "google_list_calendars")
      return mcp::ReadResult{Json{{"scope_refused", false},
                                  {"calendars", {{{"id", "primary"}, {"name", account}, {"summary", account}, {"primary", true}}}},
                                  {"complete", true}},
                             Json::object()};
    return mcp::ReadResult{Json{{"items", {ev("b1", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z")}}, {"complete", true}},
                           Json::object()};
  };
  const cg::ListCalendars calendars = [&](const std::string& account) {
    return gr::list_calendars(db_.con, cfg_, clock_, account, read).calendars;
  };
  const cg::ListEvents events = [&](const std::string& account, const std::string& id, const std::string& lo,
                                    const std::string& hi) {
    return gr::list_events(db_.con, cfg_, clock_, id, lo, hi, account, read);
  };
  // The clock does not move between the runs, so the retry time set in the first run still lies
  // ahead in the second.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    asked.clear();
    // One occurrence both times. The failing account does not turn the read into an error, either
    // when its call fails or when it is merely waiting.
    EXPECT_EQ(cg::sync_calendar(db_.con, cfg_, clock_, calendars, events), 1);
    // The failed account waits out its back-off on the second run; the other is asked both times.
    EXPECT_EQ(asked, run == 0 ? (std::vector<std::string>{"a@x.org google_list_calendars", "b@x.org google_list_calendars",
                                                           "b@x.org google_list_events"})
                              : (std::vector<std::string>{"b@x.org google_list_calendars", "b@x.org google_list_events"}));
  }
  // One connection has a retry time, so the back-off is kept per account and not for the server as
  // a whole.
  EXPECT_EQ(db_.con.scalar_int("SELECT COUNT(*) FROM mcp_connections WHERE retry_at IS NOT NULL AND retry_at != ''").value(), 1);
  // The second run matched b1 with its stored row; a plain insert would have left two.
  EXPECT_EQ(db_.con.scalar_int("SELECT COUNT(*) FROM events WHERE source = 'calendar'").value(), 1);
}

TEST_F(GoogleSync, AnIncompleteListingDeletesNothingAndAStaleCalendarIsPruned) {
  cfg_["calendars"]["google"]["accounts"] = {"a@x.org"};
  // A Google calendar whose name is also an ICS feed is left to that feed, so "Family" is listed
  // here but not read and the first sync gives 1.
  cfg_["calendars"]["ics"] = {"Family"};
  accounts_["a@x.org"].calendars = {{"a@x.org", "", "a@x.org", true}, {"fam", "", "Family", false}};
  events_["a@x.org"] = Json::array({ev("e1", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z")});
  ASSERT_EQ(sync(), 1);
  // Rows of a calendar Google served before, now an ICS feed: pruned.
  cfg_["calendars"]["ics"] = Json::array();
  events_["fam"] = Json::array({ev("f1", "2026-03-02T15:00:00Z", "2026-03-02T16:00:00Z")});
  // With the ICS feed gone, Google serves Family again and f1 is added to e1.
  ASSERT_EQ(sync(), 2);
  cfg_["calendars"]["ics"] = {"Family"};
  // Naming the feed again takes Family away from Google, and the f1 row stored by the previous
  // sync is removed with it. Otherwise the entry would linger with nothing left to update it.
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(testing::mirror_rows(db_.con).size(), 1u);

  incomplete_.insert("a@x.org");
  // With a complete listing, an empty array would delete e1. The incomplete flag is the one thing
  // that keeps the row.
  events_["a@x.org"] = Json::array();
  // This is the account's single calendar that is read, so its failure means nothing synced and
  // the call throws.
  EXPECT_THROW(sync(), ConnectorError);
  EXPECT_EQ(testing::mirror_rows(db_.con).size(), 1u);
  // The reason is fetch_failed, as the account was listed and one calendar's events failed. A
  // failed account listing gives transport_failed instead.
  EXPECT_EQ(feeds()["a@x.org"], "google:fetch_failed/listing_incomplete");
}

// A grant that cannot list calendars may still read events, so the sync falls back to the id
// "primary". The feed takes the account's name and counts as ok, not as a failure.
TEST_F(GoogleSync, APermissionFailureReadsThePrimaryCalendar) {
  cfg_["calendars"]["google"]["accounts"] = {"a@x.org"};
  accounts_["a@x.org"].permission = false;
  events_["primary"] = Json::array({ev("e1", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z")});
  EXPECT_EQ(sync(), 1);
  EXPECT_EQ(reads_, (std::vector<std::string>{"a@x.org/primary"}));
  EXPECT_EQ(feeds()["a@x.org"], "google:ok");
}

TEST_F(GoogleSync, FirstReadRetriesAfterSixtySeconds) {
  cfg_["calendars"]["google"]["accounts"] = {"a@x.org"};
  accounts_["a@x.org"].list_fails = true;
  auto first = [&](const util::Clock& c) { return cg::first_read(db_.con, cfg_, c, list_calendars(), list_events()); };
  // The first attempt lists the account and fails, and the time of that attempt is what the
  // 60-second wait runs from.
  EXPECT_THROW(first(clock_), ConnectorError);
  // Still the same instant, so the call returns 0 without listing; the count below stays at 1.
  EXPECT_EQ(first(clock_), 0);
  EXPECT_EQ(list_calls_["a@x.org"], 1);
  accounts_["a@x.org"].list_fails = false;
  accounts_["a@x.org"].calendars = {{"a@x.org", "", "a@x.org", true}};
  events_["a@x.org"] = Json::array({ev("e1", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z")});
  // 61 seconds on, just past the wait.
  const util::FixedClock later{clock_.now() + std::chrono::seconds(61)};
  EXPECT_EQ(first(later), 1);
  EXPECT_EQ(list_calls_["a@x.org"], 2);
  // A successful read settles this set of accounts, so a further tick does nothing, however often
  // it comes.
  EXPECT_EQ(first(later), 0);
  EXPECT_EQ(list_calls_["a@x.org"], 2);
  // A request deletes the record, so the next tick reads again.
  const util::FixedClock asked{later.now() + std::chrono::seconds(1)};
  feed_status::request(db_.con, asked);
  EXPECT_TRUE(feed_status::pending(db_.con));
  EXPECT_EQ(first(asked), 1);
  // The read carries the same time as the request, and that is enough to answer it: a request is
  // pending only while it is later than the last read.
  EXPECT_FALSE(feed_status::pending(db_.con));
}

// A calendar write to Google should show up soon, so an executed one requests a fresh read. Either
// sign is enough: Google as the configured write provider, or a result starting with
// "google_event:". The status must be executed and the action a calendar one; a missing row asks
// for nothing.
TEST(GoogleLane, AfterActionAsksOnlyForGoogleWrites) {
  testing::TempDb db;
  const util::FixedClock clock{util::parse_iso_instant("2026-03-02T08:00:00Z", false).value()};
  const Json google = {{"calendars", {{"write_provider", "google"}}}};
  const Json caldav = {{"calendars", {{"write_provider", "caldav"}}}};
  struct Case {
    const char* name;
    Json cfg, row;
    bool asks;
  } cases[] = {
      {"google create", google, {{"status", "executed"}, {"action_type", "calendar.create"}}, true},
      {"caldav with a google result", caldav,
       {{"status", "executed"}, {"action_type", "calendar.cancel"}, {"result", "google_event:x"}}, true},
      {"caldav", caldav, {{"status", "executed"}, {"action_type", "calendar.update"}, {"result", "ok"}}, false},
      {"not executed", google, {{"status", "failed"}, {"action_type", "calendar.create"}}, false},
      {"not a calendar action", google, {{"status", "executed"}, {"action_type", "mail.send"}}, false},
      {"no row", google, Json(), false},
  };
  for (const auto& c : cases) {
    store::kv_delete(db.con, feed_status::REFRESH_REQUESTED_KEY);
    // Puts a first-read record in place so that its removal can be seen. Both keys are reset per
    // case, or a case that asks would leave its traces for the next.
    store::kv_set(db.con, cg::FIRST_READ_KEY, "{}");
    db.con.commit();
    EXPECT_EQ(feed_status::after_action(db.con, c.cfg, clock, c.row), c.asks) << c.name;
    EXPECT_EQ(store::kv_get(db.con, feed_status::REFRESH_REQUESTED_KEY).has_value(), c.asks) << c.name;
    // Asking sets the request and deletes the record; the two go together, since first_read would
    // otherwise regard this set of accounts as done.
    EXPECT_EQ(store::kv_get(db.con, cg::FIRST_READ_KEY).has_value(), !c.asks) << c.name;
  }
  feed_status::request(db.con, clock);
  EXPECT_TRUE(feed_status::pending(db.con));
  // Equal to the request's time, which already clears it.
  store::kv_set(db.con, cg::LAST_READ_KEY, "2026-03-02T08:00:00Z");
  db.con.commit();
  EXPECT_FALSE(feed_status::pending(db.con));
  // A request whose time can't be read counts as none, so a damaged value does not keep the page
  // waiting.
  store::kv_set(db.con, feed_status::REFRESH_REQUESTED_KEY, "garbled");
  db.con.commit();
  EXPECT_FALSE(feed_status::pending(db.con));
  EXPECT_EQ(util::iso_utc(feed_status::last_read(db.con).value()), "2026-03-02T08:00:00Z");
}

}  // namespace
}  // namespace kavio::calendar

namespace kavio::calendar {
namespace {

// Covers the parts of the readback that decide without a server: whether a field differs, what the
// verdict is, and how the notice is worded.
TEST(CalendarReadbackRules, DiffersVerdictAndNotice) {
  testing::TempDb db;
  const Json remote = {{"summary", " Dentist "},
                       {"start", {{"dateTime", "2026-03-03T15:30:00+01:00"}}},
                       {"end", {{"date", "2026-03-03"}}},
                       {"description", "Bring the card"}};
  // Values are compared by meaning. Text is trimmed, 15:30+01:00 equals 14:30Z, and an empty
  // written location equals a missing one. The remote end is a bare date, so it differs from a
  // timed end.
  struct Case {
    const char* field;
    Json written;
    bool differs;
  } cases[] = {
      {"summary", "Dentist", false},          {"summary", "Dentist at noon", true},
      {"start", "2026-03-03T14:30:00Z", false}, {"start", "2026-03-03T14:30:00", false},   // floating: owner's zone (UTC)
      {"start", "2026-03-03T14:31:00Z", true},  {"end", "2026-03-03T15:00:00Z", true},      // all-day counts as different
      {"location", "", false},                {"location", "Room 4", true},
      {"description", " Bring the card ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(readback::_differs(db.con, c.field, c.written, remote, "UTC"), c.differs) << c.field << " " << c.written.dump();
  // A written time that can't be read throws; it is not reported as a difference.
  EXPECT_THROW(readback::_differs(db.con, "start", "soon", remote, "UTC"), std::exception);

  // A mismatch is blamed on the write unless the entry was edited well after it. With a write at
  // 10:00:00, a remote update 30 seconds later is still "mismatch", one two hours later is
  // "changed_later", and no update time falls back to "mismatch".
  struct VerdictCase {
    const char* status;
    Json updated;
    const char* verdict;
  } verdicts[] = {
      {"verified", nullptr, "matched"},
      {"unverified", nullptr, "unverified"},
      {"not_observed", "2026-03-03T10:00:30Z", "mismatch"},
      {"not_observed", "2026-03-03T12:00:00Z", "changed_later"},
      {"not_observed", nullptr, "mismatch"},
  };
  for (const auto& v : verdicts)
    EXPECT_EQ(readback::verdict(Json{{"status", v.status}, {"remote_updated", v.updated}}, "2026-03-03T10:00:00Z"),
              v.verdict)
        << v.status;

  const Json one_absent = Json::array({{{"label", "\xe2\x80\x9cX\xe2\x80\x9d"}, {"target_absent", true}, {"start", "2026-03-05T14:30:00"}}});
  EXPECT_EQ(readback::_notice(one_absent, "Europe/London").second, "\xe2\x80\x9cX\xe2\x80\x9d (Thu 5 Mar, 14:30) is not in your calendar.");
  // Field names are turned into the owner's words: description becomes "notes" and start becomes
  // "start time".
  const Json fields = Json::array({{{"label", "An entry"}, {"target_absent", false}, {"mismatched", {"description", "start"}}}});
  EXPECT_EQ(readback::_notice(fields, "UTC"),
            (std::pair<std::string, std::string>{"Calendar entry not as written",
                                                 "An entry has a different notes and start time from what I wrote."}));
  // The literals are split before A and B because a hex escape takes in as many hex digits as
  // follow, and both letters are hex digits. Joined up, the letter would become part of the
  // escape.
  const Json two = Json::array({{{"label", "\xe2\x80\x9c" "A\xe2\x80\x9d"}}, {{"label", "\xe2\x80\x9c" "B\xe2\x80\x9d"}}});
  // Several entries share one notice that gives the count and names the first.
  EXPECT_EQ(readback::_notice(two, "UTC").second, "2 calendar entries did not land as I wrote them. First: \xe2\x80\x9c" "A\xe2\x80\x9d.");
}

// The action was written through CalDAV and no reader is passed, so there is nothing to compare
// with. The sweep must store that outcome, but not during quiet hours.
TEST(CalendarReadbackRules, ACaldavInstallStoresUnverifiedAndQuietHoursWait) {
  testing::TempDb db;
  const std::string now = "2026-03-03T12:00:00Z";
  db.con.exec("INSERT INTO action_outbox(created_at, updated_at, action_type, params, status, disposition, executed_at, result) "
              "VALUES (?, ?, 'calendar.create', '{\"summary\": \"Walk\"}', 'executed', 'auto', ?, 'caldav:x')",
              {now, now, now});
  const auto id = db.con.last_insert_rowid();
  db.con.commit();
  const util::FixedClock clock{util::parse_iso_instant(now, false).value()};
  const auto push = deliver::Push::of([](const deliver::PushNotice&) {});
  // The clock says 12:00, inside the quiet hours from 11:00 to 13:00.
  Json cfg = {{"timezone", "UTC"}, {"quiet_hours", {"11:00", "13:00"}}};
  EXPECT_EQ(readback::sweep(db.con, cfg, clock, push, {}), 0);
  // The sweep returns 0 here and again below, so the stored record is what tells waiting from
  // done.
  EXPECT_FALSE(readback::record(db.con, id));
  // The same start and end make an empty span, so no time of day is quiet.
  cfg["quiet_hours"] = {"00:00", "00:00"};
  EXPECT_EQ(readback::sweep(db.con, cfg, clock, push, {}), 0);
  const auto stored = readback::record(db.con, id);
  ASSERT_TRUE(stored);
  EXPECT_EQ((*stored)["verdict"], "unverified");
  EXPECT_EQ((*stored)["reason"], "Provider readback is unavailable or its account binding changed");
}

}  // namespace
}  // namespace kavio::calendar

namespace kavio::calendar {
namespace {

namespace cv = calendar_view;

// Writes event rows straight into the database and checks the page built from them. Noon on
// Wednesday 4 March 2026 is the current time, so the default week runs from Monday 2 to Sunday 8
// March.
class CalendarView : public ::testing::Test {
 protected:
  void row(const std::string& ts, const std::string& end, const Json& payload) {
    db_.con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES (?, ?, 'calendar', ?)", {ts, end, payload.dump()});
    db_.con.commit();
  }
  // Gives JSON null for a date that is not on the page.
  Json day(const Json& page, const std::string& date) {
    for (const auto& d : page["days"])
      if (d["date"] == date) return d;
    return Json();
  }
  testing::TempDb db_;
  util::FixedClock clock_{util::parse_iso_instant("2026-03-04T12:00:00Z", false).value()};
  Json cfg_ = {{"timezone", "UTC"}};
};

TEST_F(CalendarView, WhenTextsLanesAndPlanEntries) {
  // Crosses midnight, so it is cut in two: 22:00–24:00 on Monday and 00:00–02:00 on Tuesday.
  row("2026-03-02T22:00:00Z", "2026-03-03T02:00:00Z", {{"summary", "Night"}, {"calendar", "Home"}, {"source_record_id", "n:1"}});
  row("2026-03-04T00:00:00Z", "2026-03-07T00:00:00Z", {{"summary", "Conference"}, {"calendar", "Work"}, {"source_record_id", "c:1"}});
  // Starts and ends at the same moment. Its text shows a single time, yet it is given 15 minutes
  // of height so that it can be seen: minute 540 (9 × 60) to 555.
  row("2026-03-03T09:00:00Z", "2026-03-03T09:00:00Z", {{"summary", "Ping"}, {"calendar", "Home"}, {"source_record_id", "p:1"}});
  row("2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z", {{"summary", "A"}, {"calendar", "Work"}, {"source_record_id", "a:1"}});
  row("2026-03-02T09:30:00Z", "2026-03-02T10:30:00Z", {{"summary", "B"}, {"calendar", "Work"}, {"source_record_id", "b:1"}});
  // Has the same source_record_id and time as the row after it. The page shows one of them, the
  // later row "C".
  row("2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z", {{"summary", "C old"}, {"calendar", "Work"}, {"source_record_id", "x:1"}});
  row("2026-03-02T10:00:00Z", "2026-03-02T11:00:00Z", {{"summary", "C"}, {"calendar", "Work"}, {"source_record_id", "x:1"}});
  row("2026-03-02T12:00:00Z", "2026-03-02T13:00:00Z", {{"summary", "Cancelled"}, {"calendar", "Work"}, {"status", "Canceled"}});
  // The uid starts with ev1, the id of the plan event inserted next, so both describe one entry.
  // The plan's version is shown and "Walk" is not; its empty summary becomes "Kavio".
  row("2026-03-05T13:00:00Z", "2026-03-05T13:30:00Z", {{"summary", "Walk"}, {"calendar", "Family"}, {"source_record_id", "ev1@google.com:x"}});
  db_.con.exec("INSERT INTO plan_calendar_events(event_id, calendar_id, local_date, origin, summary, start_at, end_at, created_at, "
               "updated_at) VALUES ('ev1', 'plan@x', '2026-03-05', 'kavio', '', '2026-03-05T13:00:00Z', '2026-03-05T13:30:00Z', ?, ?)",
               {"2026-03-01T00:00:00Z", "2026-03-01T00:00:00Z"});
  // Two names lead to the plan calendar's id, one of them the id itself. The page shows the
  // readable one, "Kavio plan".
  store::kv_set(db_.con, calendar_google::IDS_KEY, R"({"plan@x":"plan@x","Kavio plan":"plan@x"})");
  db_.con.commit();
  const Json page = cv::view(db_.con, cfg_, clock_, std::nullopt);
  EXPECT_EQ(page["title"], "March 2026");
  EXPECT_EQ(page["previous"], "2026-02-23");
  EXPECT_EQ(page["next"], "2026-03-09");
  EXPECT_EQ(page["days"].size(), 7u);
  auto whens = [&](const std::string& date) {
    std::vector<std::string> out;
    // The day is held in a variable because it is returned by value. Before C++23, looping
    // directly over a part of the temporary would use it after its destruction.
    const Json d = day(page, date);
    for (const auto& e : d["events"]) out.push_back(e["title"].get<std::string>() + " " + e["when"].get<std::string>());
    return out;
  };
  EXPECT_EQ(whens("2026-03-02"), (std::vector<std::string>{"A 09:00–10:00", "B 09:30–10:30", "C 10:00–11:00",
                                                          "Night 22:00–24:00"}));
  EXPECT_EQ(whens("2026-03-03"), (std::vector<std::string>{"Night 00:00–02:00", "Ping 09:00"}));
  EXPECT_EQ(whens("2026-03-05"), (std::vector<std::string>{"Conference All day", "Kavio 13:00–13:30"}));
  std::vector<int> lanes;
  const Json monday = day(page, "2026-03-02");
  for (const auto& e : monday["events"]) lanes.push_back(e.value("lane", -1));
  // A and B overlap, so B moves to lane 1. C starts at 10:00, exactly when A ends, and can reuse
  // lane 0 beside B; touching ends do not overlap. Night is clear of them all and starts again at
  // 0.
  EXPECT_EQ(lanes, (std::vector<int>{0, 1, 0, 0}));
  const Json ping = day(page, "2026-03-03")["events"][1];
  EXPECT_EQ(ping["start_minute"], 540);
  EXPECT_EQ(ping["end_minute"], 555);
  const Json plan = day(page, "2026-03-05")["events"][1];
  EXPECT_EQ(plan["id"], "plan:ev1");
  EXPECT_EQ(plan["colour"], 6);
  EXPECT_EQ(plan["calendar"], "Kavio plan");
  EXPECT_FALSE(day(page, "2026-03-05")["events"][0].contains("lane"));   // spans the whole day
  Json names = Json::array();
  for (const auto& c : page["calendars"]) names.push_back(c["name"]);
  // Family is listed although its single entry was replaced by the plan's, because the names also
  // come from the stored rows.
  EXPECT_EQ(names, (Json{"Family", "Home", "Kavio plan", "Work"}));

  const Json hidden = cv::view(db_.con, cfg_, clock_, "2026-03-02", "day", {"Work"});
  EXPECT_EQ(hidden["title"], "2 March 2026");
  // A, B and C belong to Work and are hidden, which leaves the evening part of Night.
  EXPECT_EQ(hidden["days"][0]["events"].size(), 1u);
  EXPECT_EQ(hidden["days"][0]["slots"].size(), 96u);
  // 96 slots make a quarter-hour step over 24 hours, and each slot lasts an hour. The last one
  // starts at 23:45 and so ends at 00:45 on the next day.
  EXPECT_EQ(hidden["days"][0]["slots"][95]["end"], "2026-03-03T00:45");
  // A hidden calendar stays in the list, marked as not visible, so that it can be switched on
  // again.
  bool work_hidden = false;
  for (const auto& c : hidden["calendars"])
    if (c["name"] == "Work") work_hidden = c["visible"] == false;
  EXPECT_TRUE(work_hidden);
  const Json month = cv::view(db_.con, cfg_, clock_, "2026-03-15", "month");
  // Six full weeks from a Monday. 1 March 2026 is a Sunday, so the grid begins on 23 February.
  EXPECT_EQ(month["days"].size(), 42u);
  EXPECT_EQ(month["days"][0]["date"], "2026-02-23");
  EXPECT_EQ(month["previous"], "2026-02-01");
  EXPECT_EQ(month["days"][0]["slots"].size(), 0u);

  // An impossible day, an unpadded month, a date at the very start of the calendar and a plain
  // word are all refused with ValueError; none falls back to today.
  for (const char* bad : {"2026-02-30", "2026-3-01", "0001-01-01", "tomorrow"})
    EXPECT_THROW(cv::view(db_.con, cfg_, clock_, std::string(bad)), util::ValueError) << bad;
  EXPECT_THROW(cv::view(db_.con, cfg_, clock_, std::nullopt, "year"), util::ValueError);
}

// Walks through the ages of the last good read: 30 seconds is "just now", 60 seconds is the first
// minute, 119 minutes is still told in minutes, and 25 hours is too old. A recorded error
// outweighs a read made 30 seconds ago.
TEST_F(CalendarView, TheSyncLine) {
  EXPECT_EQ(cv::sync_line(db_.con, clock_).first, "Calendar sync has not been recorded yet.");
  struct Case {
    const char* last_ok;
    std::optional<std::string> error;
    const char* line;
  } cases[] = {
      {"2026-03-04T11:59:30Z", std::nullopt, "Read just now"},
      {"2026-03-04T11:59:00Z", std::nullopt, "Read 1 minute ago"},
      {"2026-03-04T10:01:00Z", std::nullopt, "Read 119 minutes ago"},
      {"2026-03-04T07:00:00Z", std::nullopt, "Read 5 hours ago"},
      {"2026-03-03T11:00:00Z", std::nullopt, "Showing saved entries. Calendar sync needs attention."},
      {"2026-03-04T11:59:30Z", std::string("broke"), "Showing saved entries. Calendar sync needs attention."},
      {"1970-01-01T00:00:00Z", std::nullopt, "Showing saved entries. Calendar sync needs attention."},
      {"garbled", std::nullopt, "Showing saved entries. Last sync time is unavailable."},
  };
  for (const auto& c : cases) {
    // Replaces the row of the case before, so one heartbeat exists at a time. An absent error is
    // stored as SQL NULL, not as empty text.
    db_.con.exec("INSERT OR REPLACE INTO heartbeats(connector, last_ok, last_error) VALUES ('calendar', ?, ?)",
                 {c.last_ok, c.error ? store::Param(*c.error) : store::Param(nullptr)});
    db_.con.commit();
    EXPECT_EQ(cv::sync_line(db_.con, clock_).first, c.line) << c.last_ok;
  }
}

// The page's list of calendars is read on its partial index, on a file
// brought up from the schema before that index by the migrations; every
// page (three dates, each mode, a hidden calendar, two clocks either side of
// the change to summer time) is the same bytes before the index and after.
TEST(CalendarViewPlans, TheCalendarNamesAreReadOnTheirIndexOfAMigratedFileAndEveryPageStaysTheSame) {
  kavio::util::testing::TempDir dir;
  const std::string path = (dir.path() / "quendo.db").string();
  // Stops the schema at the version before the index, so the same file can be read both without it
  // and, after the upgrade, with it.
  store::testing::migrate_to(path, 1550);
  struct Row {
    const char* source;
    const char* ts;
    const char* end;
    const char* payload;
  };
  // The rows pick out what an index on names could change: "home" and "Home" differing in case, a
  // payload that is not JSON, an empty and a missing name, a calendar whose one entry is years
  // old, and a mail row that must not be listed as a calendar.
  const std::vector<Row> rows = {
      {"calendar", "2026-03-02T09:00:00Z", "2026-03-02T10:00:00Z", R"({"summary":"Stand-up","calendar":"Work","source_record_id":"a:1"})"},
      {"calendar", "2026-03-28T23:30:00Z", "2026-03-29T02:30:00Z", R"({"summary":"Night","calendar":"home","source_record_id":"b:1"})"},
      {"calendar", "2026-03-29T09:00:00Z", "2026-03-29T09:00:00Z", R"({"summary":"Ping","calendar":"Home","source_record_id":"c:1"})"},
      {"calendar", "2026-04-01T00:00:00Z", "2026-04-02T00:00:00Z", R"({"summary":"Trip","calendar":"Family","all_day":true,"source_record_id":"d:1"})"},
      {"calendar", "2019-06-01T09:00:00Z", "2019-06-01T10:00:00Z", R"({"summary":"Long ago","calendar":"Old club","source_record_id":"e:1"})"},
      {"calendar", "2026-03-15T12:00:00Z", "2026-03-15T13:00:00Z", R"({"summary":"Echo","calendar":"Plan echo","plan_calendar":true,"source_record_id":"f:1"})"},
      {"calendar", "2026-03-15T14:00:00Z", "2026-03-15T15:00:00Z", "not json"},
      {"calendar", "2026-03-15T16:00:00Z", "2026-03-15T17:00:00Z", R"({"summary":"Nameless","calendar":"","source_record_id":"g:1"})"},
      {"calendar", "2026-03-16T16:00:00Z", "2026-03-16T17:00:00Z", R"({"summary":"No calendar","source_record_id":"h:1"})"},
      {"mail", "2026-03-15T08:00:00Z", nullptr, R"({"calendar":"Not a calendar"})"},
  };
  {
    store::Db con = store::Db::open(path);
    for (const auto& r : rows)
      con.exec("INSERT INTO events(ts, ts_end, source, payload) VALUES (?, ?, ?, ?)",
               {r.ts, r.end ? store::Param(r.end) : store::Param(nullptr), r.source, r.payload});
    con.exec("INSERT INTO plan_calendar_events(event_id, calendar_id, local_date, origin, summary, start_at, end_at, "
             "created_at, updated_at) VALUES ('p1', 'plan@x', '2026-03-29', 'kavio', 'Block', '2026-03-29T10:00:00Z', "
             "'2026-03-29T11:00:00Z', 'x', 'x')");
    con.commit();
    accounts::grant_if_undecided(con, "calendar");
    con.commit();
  }
  const Json cfg = {{"timezone", "Europe/London"}};
  const util::FixedClock before_change{util::parse_iso_instant("2026-03-28T12:00:00Z", false).value()};
  // London moved to summer time earlier that day, so 23:30 UTC is 00:30 on 30 March there: the
  // local date differs from the UTC one.
  const util::FixedClock after_change{util::parse_iso_instant("2026-03-29T23:30:00Z", false).value()};
  // Two clocks, three dates, three modes and two hidden sets give 36 pages as text, in a fixed
  // order, so the two lists can be compared one to one.
  const auto pages = [&](store::Db& con) {
    std::vector<std::string> out;
    for (const util::Clock* clock : {static_cast<const util::Clock*>(&before_change), static_cast<const util::Clock*>(&after_change)})
      for (const char* date : {"2026-03-02", "2026-03-29", "2026-04-01"})
        for (const char* mode : {"day", "week", "month"})
          for (const auto& hidden : {std::set<std::string>{}, std::set<std::string>{"Work"}})
            out.push_back(cv::view(con, cfg, *clock, std::string(date), mode, hidden).dump());
    return out;
  };
  std::vector<std::string> before;
  {
    // Opening the file this way leaves the schema alone, as the index check below confirms.
    // open_db, used further down, brings it up to date.
    store::Db con = store::Db::open(path);
    ASSERT_EQ(con.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_events_calendar_names'"), 0);
    before = pages(con);
  }
  store::Db con = store::open_db(path);
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_events_calendar_names'"), 1);

  std::vector<std::string> plan;
  for (const auto& r : con.query("EXPLAIN QUERY PLAN " + std::string(cv::CALENDAR_NAMES))) plan.push_back(r.get_text("detail"));
  // SQLite reports a temporary sorting tree as a further step, so this single line rules out both
  // a full scan and a separate sort.
  EXPECT_EQ(plan, (std::vector<std::string>{"SEARCH events USING INDEX idx_events_calendar_names (source=?)"}));   // no sort

  EXPECT_EQ(pages(con), before);
  const Json month = cv::view(con, cfg, before_change, std::string("2026-03-29"), "month");
  // Names are ordered without regard to case: "home" stands before "Kavio", though by bytes it
  // would follow "Work". "Calendar" appears in no payload as a name; it stands for entries that
  // have none.
  Json names = Json::array();
  for (const auto& c : month["calendars"]) names.push_back(c["name"]);
  // "Old club" only from the index (its one entry is years before the page);
  // the others also from the entries the month shows.
  EXPECT_EQ(names, (Json{"Calendar", "Family", "Home", "home", "Kavio", "Old club", "Plan echo", "Work"}));
}

}  // namespace
}  // namespace kavio::calendar

namespace kavio::calendar {
namespace {

// Checks how the combined read treats the Google transport: called only when accounts are
// configured, its count added to the total, and its failure passed on.
TEST(AllTransportRead, GoogleRunsLastWithoutItsOwnArrival) {
  testing::TempDb db;
  const util::FixedClock clock{util::parse_iso_instant("2026-03-02T08:00:00Z", false).value()};
  Transports t;
  int reads = 0;
  t.google = [&](store::Db&, const Json&, const util::Clock&) {
    ++reads;
    return 4LL;
  };
  // The transport is set but the configuration has no accounts, so it is not called and the total
  // is 0.
  EXPECT_EQ(sync_calendars(db.con, Json{{"timezone", "UTC"}}, clock, t), 0);
  EXPECT_EQ(reads, 0);
  const Json cfg = {{"timezone", "UTC"}, {"calendars", {{"google", {{"accounts", {"a@x.org"}}}}}}};
  EXPECT_EQ(sync_calendars(db.con, cfg, clock, t), 4);
  EXPECT_EQ(reads, 1);
  // The return type is written out because a body that only throws would be deduced as void, which
  // does not fit a transport that gives a count.
  t.google = [&](store::Db&, const Json&, const util::Clock&) -> long long { throw ConnectorError("google calendar fetch failed"); };
  EXPECT_THROW(sync_calendars(db.con, cfg, clock, t), ConnectorError);
}

}  // namespace
}  // namespace kavio::calendar
