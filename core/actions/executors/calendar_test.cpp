// The calendar write path: the proposal gates over a real database, the plan
// calendar's refusal table, the Google provider against the Google fake
// (deterministic ids, the recovery read-back, ids holding "#"), and CalDAV
// writes against radicale through the calendar room's client.
#include "actions/executors/calendar.hpp"

#include <set>

#include <gtest/gtest.h>

#include <functional>

#include "actions/executors/calendar_google.hpp"
#include "actions/executors/calendar_plan.hpp"
#include "actions/ledger.hpp"
#include "calendar/caldav_client.hpp"
#include "calendar/testing/caldav_testing.hpp"
#include "keychain/keychain.hpp"
#include "net/http_client.hpp"
#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "testing/peers/fake_services.hpp"
#include "testing/peers/mail_servers.hpp"
#include "util/crypto.hpp"
#include "util/testing.hpp"

using nlohmann::ordered_json;
namespace ce = kavio::actions::executors::calendar;
namespace cg = kavio::actions::executors::calendar_google;
namespace cp = kavio::actions::executors::calendar_plan;
namespace ledger = kavio::actions::ledger;
namespace store = kavio::store;
namespace peers = kavio::testing::peers;
namespace kc = kavio::platform::keychain;
using kavio::util::FixedClock;
using kavio::util::parse_iso_utc;

namespace {

// Gives a test its own copy of the database, so row ids start afresh, and a clock fixed at noon
// UTC on 10 March 2026, which is the "now" that the gates judge past starts by. dir is declared
// before con because con opens a file inside it; members are destroyed in reverse order, so the
// connection goes before the directory does.
struct CalendarDb : ::testing::Test {
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  FixedClock clock{*parse_iso_utc("2026-03-10T12:00:00Z")};

  std::int64_t event(const std::string& source, const std::string& ts, const ordered_json& payload) {
    con.exec("INSERT INTO events (ts, source, payload) VALUES (?1, ?2, ?3)", {ts, source, payload.dump()});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Writes a finished create straight into the outbox instead of going through propose_action, so
  // no gate can alter or refuse the setup. The result text names the remote event and refs name
  // what the create was made from; together they are the link that lets a gate walk from a message
  // to its calendar entry.
  std::int64_t executed_create(const std::string& result, const ordered_json& refs) {
    con.exec("INSERT INTO action_outbox (created_at, updated_at, action_type, target, params, status, result,"
             " source_refs, reason_codes, disposition) VALUES ('2026-03-01T00:00:00Z', '2026-03-01T00:00:00Z',"
             " 'calendar.create', 'x', '{}', 'executed', ?1, ?2, '[]', 'auto')",
             {result, refs.dump()});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
};

using CalendarGatesTarget = CalendarDb;

// The retarget path has three steps. The timeline row comes from message:40, the executed create
// lists message:40 as its source and google_event:abc123 as its result, and the mirror's record id
// begins with abc123. Both event:<timeline> and message:40 therefore end at the mirror row, which
// is the one an update can act on.
TEST_F(CalendarGatesTarget, EachReferenceGetsItsVerdict) {
  const auto timeline = event("messages", "2026-03-13T09:00:00Z",
                              {{"source_record_id", "message:40"}, {"summary", "Dentist"}});
  const auto mirror = event("calendar", "2026-03-13T09:00:00Z",
                            {{"source_record_id", "abc123@google.com:2026-03-13T09:00:00Z"},
                             {"summary", "Dentist"}, {"calendar", "Family"}});
  executed_create("google_event:abc123", ordered_json::array({"message:40"}));
  const auto plain = event("messages", "2026-03-14T09:00:00Z", {{"summary", "Lunch"}});
  // The refusals differ in how far the reference gets. "event:" has no number and is no reference
  // at all, event:99999 is well formed but has no row, and the lunch row exists but is neither a
  // calendar row nor tied to a create. message:41 has the right form, yet no executed create names
  // it. A plan_event reference passes unchanged, since its ownership is checked elsewhere.
  struct Case {
    std::string ref, verdict, code, reference;
  } cases[] = {
      {"event:" + std::to_string(mirror), "ok", "", "event:" + std::to_string(mirror)},
      {"event:" + std::to_string(timeline), "retarget", ce::TARGET_RETARGETED, "event:" + std::to_string(mirror)},
      {"message:40", "retarget", ce::TARGET_RETARGETED, "event:" + std::to_string(mirror)},
      {"the dentist on Friday", "refuse", ce::TARGET_NOT_EVENT_REF, ""},
      {"event:", "refuse", ce::TARGET_NOT_EVENT_REF, ""},
      {"event:99999", "refuse", ce::TARGET_MISSING, ""},
      {"event:" + std::to_string(plain), "refuse", ce::TARGET_NOT_CALENDAR, ""},
      {"message:41", "refuse", ce::TARGET_NOT_EVENT_REF, ""},
      {"plan_event:abc", "ok", "", "plan_event:abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    const auto v = ce::proposal_target(con, "calendar.update", {{"event_ref", c.ref}, {"changes", ordered_json::object()}});
    EXPECT_EQ(v.verdict, c.verdict);
    EXPECT_EQ(v.code.value_or(""), c.code);
    EXPECT_EQ(v.reference.value_or(""), c.reference);
  }
  // A create has no target to look up, so even a junk event_ref in its params does not stop it
  // here.
  EXPECT_EQ(ce::proposal_target(con, "calendar.create", {{"event_ref", "junk"}}).verdict, "ok");
}

// Both creates name message:40 but lead to different mirrors. Breaking the first row's source list
// leaves one candidate, so the cancel is retargeted; the third create links the first mirror
// again, and with two candidates the gate refuses instead of picking one. The update by id 1
// relies on the fresh database, where the first outbox row gets that id.
TEST_F(CalendarGatesTarget, TwoMirrorsOfOneMatterAreNeverGuessed) {
  event("calendar", "2026-03-13T09:00:00Z", {{"source_record_id", "one@google.com:x"}, {"summary", "A"}});
  event("calendar", "2026-03-14T09:00:00Z", {{"source_record_id", "two@google.com:x"}, {"summary", "B"}});
  executed_create("google_event:one", ordered_json::array({"message:40"}));
  executed_create("google_event:two", ordered_json::array({"message:40"}));
  // An unreadable source list is skipped, never fatal.
  con.exec("UPDATE action_outbox SET source_refs = 'not json' WHERE id = 1");
  con.commit();
  auto v = ce::proposal_target(con, "calendar.cancel", {{"event_ref", "message:40"}});
  EXPECT_EQ(v.verdict, "retarget");
  executed_create("google_event:one", ordered_json::array({"message:40"}));
  v = ce::proposal_target(con, "calendar.cancel", {{"event_ref", "message:40"}});
  EXPECT_EQ(v.verdict, "refuse");
  EXPECT_EQ(v.code.value_or(""), ce::TARGET_AMBIGUOUS);
}

// Runs the same target gate through propose_action to show what is stored. A retarget rewrites
// event_ref in the saved params and keeps the old reference under retargeted_from.
TEST_F(CalendarGatesTarget, TheOutboxStoresARetargetAndARefusal) {
  const auto timeline = event("messages", "2026-03-13T09:00:00Z", {{"source_record_id", "message:40"}});
  const auto mirror = event("calendar", "2026-03-13T09:00:00Z", {{"source_record_id", "abc@google.com:x"}});
  executed_create("google_event:abc", ordered_json::array({"message:40"}));
  ledger::Proposal p;
  p.action_type = "calendar.update";
  p.params = {{"event_ref", "event:" + std::to_string(timeline)}, {"changes", {{"summary", "Moved"}}}, {"reason", "moved"}};
  p.proposed_by = "kavio";
  const auto id = ledger::propose_action(con, clock, p);
  const auto row = *ledger::get_action(con, id);
  // The params column holds JSON as text, so it has to be parsed a second time before its fields
  // can be compared.
  const auto params = ordered_json::parse(row["params"].get<std::string>());
  EXPECT_EQ(params["event_ref"], "event:" + std::to_string(mirror));
  EXPECT_EQ(params["retargeted_from"], "event:" + std::to_string(timeline));
  p.params = {{"event_ref", "the dentist on Friday"}, {"changes", ordered_json::object()}, {"reason", "moved"}};
  // A refused proposal still gets a row and an id; the refusal shows in its disposition and reason
  // codes. The general code comes first and the specific cause second, and the comparison depends
  // on that order.
  const auto refused = *ledger::get_action(con, ledger::propose_action(con, clock, p));
  EXPECT_EQ(refused["disposition"], "forbidden");
  EXPECT_EQ(ledger::json_list(refused["reason_codes"].get<std::string>()),
            (std::vector<std::string>{ce::TARGET_REFUSED, ce::TARGET_NOT_EVENT_REF}));
}

using CalendarGatesCreate = CalendarDb;

// Two calendar rows start at 14:00Z on 12 March, and the all-day one also mentions a plumber. The
// expected holder is the timed meeting, so the all-day row must not be the one reported for the
// slot.
TEST_F(CalendarGatesCreate, PastHeldAndDuplicateCreatesAreRefused) {
  const auto plumber = event("calendar", "2026-03-12T14:00:00Z",
                             {{"source_record_id", "p1@google.com:x"}, {"summary", "Meeting with the plumber"}});
  event("calendar", "2026-03-12T14:00:00Z",
        {{"source_record_id", "p2@google.com:x"}, {"summary", "Plumber day"}, {"all_day", true}});
  const auto now = clock.now();
  // The slot is matched by instant and then by wording. "Call plumber" at 15:00+01:00 is 14:00Z
  // and shares "plumber" with the meeting, so it is refused; "Dentist" at the same instant shares
  // nothing and passes. "Call the meeting" passes too, although "the" and "meeting" both occur in
  // the held title, so such common words do not count as the same matter. A start of 11:59Z is one
  // minute before the clock and is past, unless an agenda_block reference comes with it. An
  // unreadable start is let through by this gate.
  struct Case {
    std::string summary, start;
    std::vector<std::string> refs;
    std::string verdict, code, held;
  } cases[] = {
      {"Call plumber", "2026-03-12T15:00:00+01:00", {}, "refuse", ce::CREATE_IN_CALENDAR, "event:" + std::to_string(plumber)},
      {"Dentist", "2026-03-12T15:00:00+01:00", {}, "ok", "", ""},
      {"Call the meeting", "2026-03-12T14:00:00Z", {}, "ok", "", ""},
      {"Dentist", "2026-03-10T11:59:00Z", {}, "refuse", ce::CREATE_PAST, ""},
      {"Dentist", "not a time", {}, "ok", "", ""},
      {"Dentist", "2026-03-10T11:00:00Z", {"agenda_block:4"}, "ok", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary + " " + c.start);
    const auto v = ce::create_gate(con, now, {{"summary", c.summary}, {"start", c.start}}, c.refs);
    EXPECT_EQ(v.verdict, c.verdict);
    EXPECT_EQ(v.code.value_or(""), c.code);
    EXPECT_EQ(v.reference.value_or(""), c.held);
  }
}

// The held proposal starts at 18:00Z and the cases ask for 19:00+01:00, the same instant, so only
// the matter decides between them.
TEST_F(CalendarGatesCreate, ALiveProposalHoldsItsSlotByMatter) {
  ledger::Proposal p;
  p.action_type = "calendar.create";
  p.params = {{"summary", "Parents evening"}, {"start", "2026-03-20T18:00:00Z"}, {"end", "2026-03-20T19:00:00Z"}};
  p.source_refs = {"graph_node:9", "message:7"};
  p.proposed_by = "kavio";
  const auto first = ledger::propose_action(con, clock, p);
  // Sharing message:7 with the held proposal is enough to refuse, even under another title.
  // Sharing graph_node:9 is not, with or without a graph_change beside it. "Evening at school"
  // brings no references and is refused through the word it shares with "Parents evening".
  struct Case {
    std::string summary;
    std::vector<std::string> refs;
    std::string verdict;
  } cases[] = {
      {"Something else", {"message:7"}, "refuse"},
      {"Something else", {"graph_node:9"}, "ok"},
      {"Something else", {"graph_node:9", "graph_change:9@3"}, "ok"},
      {"Evening at school", {}, "refuse"},
      {"Something else", {"event:5"}, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    const auto v = ce::create_gate(con, clock.now(),
                                   {{"summary", c.summary}, {"start", "2026-03-20T19:00:00+01:00"}}, c.refs);
    EXPECT_EQ(v.verdict, c.verdict);
    if (c.verdict == "refuse") { EXPECT_EQ(v.reference.value_or(""), "action_outbox:" + std::to_string(first)); }
  }
  // The owner's own create passes no create gate.
  p.proposed_by = "user";
  const auto own = *ledger::get_action(con, ledger::propose_action(con, clock, p));
  EXPECT_NE(own["disposition"], "forbidden");
  p.proposed_by = "kavio";
  // The owner's identical row now sits in the same slot as well, yet the refused duplicate must
  // still name the first proposal in held_by.
  const auto dup = *ledger::get_action(con, ledger::propose_action(con, clock, p));
  EXPECT_EQ(dup["disposition"], "forbidden");
  EXPECT_EQ(ordered_json::parse(dup["params"].get<std::string>())["held_by"], "action_outbox:" + std::to_string(first));
}

// Live creates are read by a range of start texts around the instant: one
// written in a far offset, on another local date, still holds its slot.
TEST_F(CalendarGatesCreate, AHeldSlotIsFoundAcrossOffsetsAndDates) {
  // In the first case 00:30+02:00 on the 21st is 22:30Z on the 20th, and in the second 23:30-10:00
  // on the 20th is 09:30Z on the 21st, so comparing the date text would miss both. The last two
  // cases must pass: one second apart is another slot, and so is a start one day later, although
  // the held entry runs until the 26th. The start instant decides, not an overlap.
  struct Case {
    const char* stored;
    const char* asked;
    const char* verdict;
  } cases[] = {
      {"2026-03-21T00:30:00+02:00", "2026-03-20T22:30:00Z", "refuse"},
      {"2026-03-20T23:30:00-10:00", "2026-03-21T09:30:00Z", "refuse"},
      {"2026-03-22T13:45:00+13:00", "2026-03-22T00:45:00Z", "refuse"},
      {"2026-03-23T10:00:00Z", "2026-03-23T10:00:01Z", "ok"},
      {"2026-03-24T10:00:00Z", "2026-03-25T10:00:00Z", "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + " / " + c.asked);
    ledger::Proposal p;
    p.action_type = "calendar.create";
    p.params = {{"summary", "Swim practice"}, {"start", c.stored}, {"end", "2026-03-26T00:00:00Z"}};
    // Proposed as the user, so the row that sets up the case does not itself pass through the
    // create gate.
    p.proposed_by = "user";
    const auto held = ledger::propose_action(con, clock, p);
    const auto v = ce::create_gate(con, clock.now(), {{"summary", "Swim practice"}, {"start", c.asked}}, {});
    EXPECT_EQ(v.verdict, c.verdict);
    if (std::string(c.verdict) == "refuse") { EXPECT_EQ(v.reference.value_or(""), "action_outbox:" + std::to_string(held)); }
    // Frees the slot before the next case. The title is the same throughout, so a row left live
    // could refuse a later case for the wrong reason.
    con.exec("UPDATE action_outbox SET status = 'rejected' WHERE id = ?", {held});
    con.commit();
  }
}

using CalendarGatesGoogle = CalendarDb;

// Checks which proposals get the owner-facing refusal line when Google is the write provider. The
// provider is spelled " Google" to show that surrounding space and capitals do not matter.
TEST_F(CalendarGatesGoogle, UnresolvableNamesAndMacEntriesGetTheOwnersLine) {
  const ordered_json cfg{{"calendars",
                          {{"write_provider", " Google"},
                           {"google", {{"accounts", {"owner@example.org"}}, {"names", {{"Family", "fam@group.calendar.google.com"}}}}}}}};
  const auto mac = event("calendar", "2026-03-13T09:00:00Z",
                         {{"source_record_id", "ABC-123:2026-03-13T09:00:00Z"}, {"calendar", "Family"}, {"provenance", "mac"}});
  // This row has the same calendar and provenance as the one before it, but its record id carries
  // @google.com. That difference alone makes it changeable through Google, while the mac row is
  // blocked even though "Family" is a mapped name.
  const auto google = event("calendar", "2026-03-13T10:00:00Z",
                            {{"source_record_id", "g1@google.com:x"}, {"calendar", "Family"}, {"provenance", "mac"}});
  store::kv_set(con, cg::CALENDAR_IDS_KEY, R"({"Learned": "l@group.calendar.google.com"})");
  con.commit();
  // No line means the proposal may go on. A calendar name passes when it is empty, mapped in the
  // configuration, an account address in any case and with stray spaces, or among the learned ids
  // stored above; "Book club" is none of these. A free-text reference is not blocked here, because
  // the target gate is what refuses it.
  struct Case {
    std::string type;
    ordered_json params;
    std::optional<std::string> line;
  } cases[] = {
      {"calendar.create", {{"calendar", ""}}, std::nullopt},
      {"calendar.create", {{"calendar", "Family"}}, std::nullopt},
      {"calendar.create", {{"calendar", "OWNER@example.org "}}, std::nullopt},
      {"calendar.create", {{"calendar", "Learned"}}, std::nullopt},
      {"calendar.create", {{"calendar", "Book club"}}, "I can't change entries on Book club."},
      {"calendar.update", {{"event_ref", "event:" + std::to_string(mac)}}, "I can't change entries on Family."},
      {"calendar.cancel", {{"event_ref", "event:" + std::to_string(google)}}, std::nullopt},
      {"calendar.cancel", {{"event_ref", "free text"}}, std::nullopt},
      {"calendar.cancel", {{"event_ref", "plan_event:x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(ce::google_proposal_block(cfg, &con, c.type, c.params), c.line);
  }
  // With an empty configuration the provider is not Google, so the same unknown name raises no
  // line.
  EXPECT_EQ(ce::google_proposal_block(ordered_json::object(), &con, "calendar.create", {{"calendar", "Book club"}}),
            std::nullopt);
  EXPECT_EQ(ce::cant_change_line("  "), "I can't change entries on that calendar.");
}

// Goes through the refusals of resolve_target and the settings that do resolve, using plain
// configurations and no fake server, which works because the function makes no network call.
TEST(CalendarPlan, ResolveTargetFollowsTheRefusalTable) {
  auto cfg_with = [](ordered_json calendars) {
    // Fills in Google only when the case names no provider, so the CalDAV and mac rows keep their
    // own.
    calendars["write_provider"] = calendars.value("write_provider", "google");
    return ordered_json{{"calendars", calendars}};
  };
  const ordered_json google{{"accounts", {"owner@example.org"}}, {"names", {{"Plan", "plan@group.calendar.google.com"}}}};
  // Several rows pin the order of the checks. "Work" is both read and unmapped and must report
  // conflict, not unresolved. The owner's own address is also read, yet it resolves because it is
  // the main calendar. The last row maps "Plan" to an id that the read list holds as an id, so the
  // conflict shows up only after the mapping and carries the other sentence.
  struct Case {
    ordered_json calendars;
    std::string state;   // "" when it resolves
    std::string detail_or_id;
  } cases[] = {
      {{{"google", google}}, "unconfigured", "The plan calendar is not set, so the plan stays in the app only."},
      {{{"kavio_calendar", "Plan"}, {"write_provider", "caldav"}, {"google", google}}, "not_connected",
       "No CalDAV calendar server is set up."},
      {{{"kavio_calendar", "Plan"}, {"write_provider", "mac"}, {"google", google}}, "unsupported_provider",
       "The plan calendar can only be a Google calendar or a CalDAV calendar."},
      {{{"kavio_calendar", "Family"}, {"write_provider", "caldav"}, {"caldav_url", "https://dav.example.org/"},
        {"include", {"Family"}}},
       "conflict",
       "'Family' is also a calendar Kavio reads appointments from; the plan calendar must be a separate one."},
      {{{"kavio_calendar", "Plan"}, {"google", google}}, "", "plan@group.calendar.google.com"},
      {{{"kavio_calendar", "owner@example.org"}, {"include", {"owner@example.org"}}, {"google", google}}, "",
       "owner@example.org"},
      {{{"kavio_calendar", "sec@group.calendar.google.com"}, {"include", {"sec@group.calendar.google.com"}}, {"google", google}},
       "conflict", "'sec@group.calendar.google.com' is also a calendar Kavio reads appointments from; the plan calendar must be a separate one."},
      {{{"kavio_calendar", "Work"}, {"include", {"Work"}}, {"google", google}}, "conflict",
       "'Work' is also a calendar Kavio reads appointments from; the plan calendar must be a separate one."},
      {{{"kavio_calendar", "Holidays"}, {"google", google}}, "unresolved",
       "'Holidays' is not a Google calendar id; paste the id from the calendar's settings (Integrate calendar)."},
      {{{"kavio_calendar", "primary"}}, "not_connected", "No Google account is connected."},
      {{{"kavio_calendar", "Plan"}, {"include", {"plan@group.calendar.google.com"}}, {"google", google}}, "conflict",
       "Kavio also reads appointments from that calendar."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.calendars.dump());
    // Both outcomes are checked against the same row. If a row meant to fail resolves, its
    // non-empty state fails the first comparison; if a row meant to resolve throws, the empty
    // state fails the one in the handler.
    try {
      const auto [account, id] = cp::resolve_target(cfg_with(c.calendars));
      EXPECT_EQ(c.state, "");
      EXPECT_EQ(account, "owner@example.org");
      EXPECT_EQ(id, c.detail_or_id);
    } catch (const cp::PlanCalendarUnavailable& e) {
      EXPECT_EQ(e.state(), c.state);
      EXPECT_EQ(e.detail(), c.detail_or_id);
    }
  }
  // A calendar of the owner's CalDAV server, by its name.
  const auto [account, id] = cp::resolve_target(cfg_with(
      {{"kavio_calendar", " Kavio plan "}, {"write_provider", "CalDAV"}, {"caldav_url", "https://dav.example.org/"},
       {"include", {"Family"}}}));
  // The setting loses its outer spaces and the provider its capitals. The second value is the
  // calendar's name on the server, where a Google target would carry an id.
  EXPECT_EQ(account, cp::CALDAV_ACCOUNT);
  EXPECT_EQ(id, "Kavio plan");
}

// Leading space before the prefix is accepted, but a space inside the id is not. The long case
// holds 1025 characters, one more than the limit of 1024. The error text quotes the reference as
// it was passed in.
TEST(CalendarPlan, RefsAndOwnEvents) {
  EXPECT_TRUE(cp::is_plan_ref(" plan_event:a1"));
  EXPECT_EQ(cp::parse_ref("plan_event:a_b-1"), "a_b-1");
  // Returns an empty string when nothing is thrown, so a missing refusal fails the text comparison
  // instead of passing unseen.
  auto error_of = [](const std::string& ref) {
    try {
      cp::parse_ref(ref);
    } catch (const cp::PlanCalendarError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(error_of("event:1"), "not a plan event ref: 'event:1'");
  EXPECT_EQ(error_of("plan_event:a b"), "malformed plan event id in 'plan_event:a b'");
  EXPECT_EQ(error_of("plan_event:" + std::string(1025, 'a')), "malformed plan event id in 'plan_event:" + std::string(1025, 'a') + "'");
}

// The three inserts get the ids 1, 2 and 3 because the database is fresh, and the references below
// depend on that order.
TEST(CalendarExecutor, LocalRowsAndTheWriteCalendar) {
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  con.exec("INSERT INTO events (ts, source, payload) VALUES ('2026-03-13T09:00:00Z', 'calendar', ?1)",
           {ordered_json{{"source_record_id", "uid1@google.com:2026-03-13T10:00:00+01:00"}, {"calendar", "Family"}}.dump()});
  con.exec("INSERT INTO events (ts, source, payload) VALUES ('2026-03-13T09:00:00Z', 'calendar', ?1)",
           {ordered_json{{"source_record_id", "ABC:2026-03-13T10:00:00+01:00"}}.dump()});
  con.exec("INSERT INTO events (ts, source, payload) VALUES ('2026-03-13T09:00:00Z', 'messages', 'not json')");
  con.commit();
  // The record id of row 1 splits into the event id, with @google.com removed, and the start of
  // the occurrence, which keeps its +01:00 offset as written.
  EXPECT_EQ(ce::remote_ref(con, {}, "event:1"),
            std::make_tuple(std::string("uid1"), std::string("Family"), std::string("2026-03-13T10:00:00+01:00")));
  // Without the Google mark the id stays as it is and the start comes from the row's ts instead of
  // the record id. Both name the same instant, 10:00+01:00 being 09:00Z, but the text differs,
  // which is how the two sources can be told apart. A missing calendar reads as empty.
  EXPECT_EQ(ce::remote_ref(con, {}, "event:2"),
            std::make_tuple(std::string("ABC"), std::string(""), std::string("2026-03-13T09:00:00Z")));
  auto error_of = [&](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  EXPECT_EQ(error_of([&] { ce::local_event(con, "event:"); }), "calendar event_ref must look like event:<id>");
  EXPECT_EQ(error_of([&] { ce::local_event(con, "event:9"); }), "no local event event:9");
  // Row 3 has a payload that is not JSON, yet the refusal speaks of its source, so the bad payload
  // does not surface as a parse error.
  EXPECT_EQ(error_of([&] { ce::_calendar_row(con, "event:3"); }), "event:3 is not a calendar event (source messages)");

  // The rows show which setting wins. A calendar given in the params comes first, and
  // default_calendar beats the include list. In the second row "Feed" is passed over because it is
  // also an ics feed, so "Home" is taken, and it wins over the custody calendar, which is used
  // when nothing else is named. A blank custody name counts as no calendar and ends in an error.
  struct Case {
    ordered_json cfg, params;
    std::string name;
  } cases[] = {
      {{{"calendars", {{"custody_calendar", "Custody"}}}}, ordered_json::object(), "Custody"},
      {{{"calendars", {{"custody_calendar", "Custody"}, {"include", {"Feed", "Home"}}, {"ics", {{{"name", "Feed"}}}}}}},
       ordered_json::object(), "Home"},
      {{{"actions", {{"calendar", {{"default_calendar", "Main"}}}}}, {"calendars", {{"include", {"Home"}}}}},
       ordered_json::object(), "Main"},
      {{{"calendars", {{"custody_calendar", "Custody"}}}}, {{"calendar", "Given"}}, "Given"},
      {{{"calendars", {{"custody_calendar", ""}}}}, ordered_json::object(), ""},
  };
  for (const auto& c : cases) {
    if (c.name.empty()) {
      EXPECT_EQ(error_of([&] { ce::_write_calendar_name(c.cfg, c.params); }), "no writable calendar is configured");
    } else {
      EXPECT_EQ(ce::_write_calendar_name(c.cfg, c.params), c.name);
    }
  }
  EXPECT_EQ(ce::provider_name({{"calendars", {{"write_provider", "CalDAV "}}}}), "caldav");
}

// The same valid params are used in the first four calls, so each refusal can only come from the
// part that was varied: the action id, the clock, the provider or the action type.
TEST(CalendarExecutor, RefusalsBeforeAnyProcess) {
  kavio::util::testing::TempDir dir;
  store::Db con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
  FixedClock clock{*parse_iso_utc("2026-03-10T12:00:00Z")};
  auto error_of = [&](const ordered_json& cfg, const std::string& type, const ordered_json& params,
                      std::optional<std::int64_t> id, const kavio::util::Clock* c) {
    try {
      ce::execute(con, cfg, type, params, {}, id, c);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  const ordered_json params{{"summary", "x"}, {"start", "2026-03-12T09:00:00Z"}, {"end", "2026-03-12T10:00:00Z"}};
  EXPECT_EQ(error_of({}, "calendar.create", params, std::nullopt, &clock), "persisted calendar action id is required");
  EXPECT_EQ(error_of({}, "calendar.create", params, 1, nullptr), "calendar MCP reads require an injected Clock");
  EXPECT_EQ(error_of({{"calendars", {{"write_provider", "exchange"}}}}, "calendar.create", params, 1, &clock),
            "unsupported calendar write provider");
  EXPECT_EQ(error_of({}, "calendar.move", params, 1, &clock), "unsupported calendar action calendar.move");
  // A plan entry the owner touched stays hers: refused before any process.
  con.exec("INSERT INTO plan_calendar_events (event_id, calendar_id, local_date, origin, owner_held, start_at, end_at,"
           " created_at, updated_at) VALUES ('p1', 'plan@group.calendar.google.com', '2026-03-12', 'kavio', 1,"
           " '2026-03-12T09:00:00Z', '2026-03-12T10:00:00Z', 'x', 'x')");
  con.commit();
  // The plan calendar here equals the calendar_id of the row above, so resolve_target succeeds and
  // the refusal comes from owner_held being 1. No API root or stored token is set up; the decision
  // must fall before either would be needed.
  const ordered_json google{{"calendars",
                             {{"write_provider", "google"},
                              {"kavio_calendar", "plan@group.calendar.google.com"},
                              {"google", {{"accounts", {"owner@example.org"}}}}}}};
  EXPECT_EQ(error_of(google, "calendar.cancel", {{"event_ref", "plan_event:p1"}}, 1, &clock),
            "plan_event:p1 is the owner's and stays unchanged");
}

// Builds an entry and then changes it, checking the calendar text itself. The start has no offset
// and is read in the configured zone: on 12 March Berlin is one hour ahead of UTC, so 09:00
// becomes 080000Z. The end carries +01:00 of its own and becomes 090000Z.
TEST(CalendarExecutor, EventIcsAndChanges) {
  const ordered_json cfg{{"timezone", "Europe/Berlin"}};
  const std::string ics = ce::_event_ics(kavio::util::configured_zone(cfg), {{"uid", "kavio-action-1@kavio.invalid"},
                                               {"summary", "Dentist, Dr; A"},
                                               {"start", "2026-03-12T09:00:00"},
                                               {"end", "2026-03-12T10:00:00+01:00"}});
  EXPECT_NE(ics.find("PRODID:-//Kavio//quendo calendar action//EN\r\n"), std::string::npos);
  EXPECT_NE(ics.find("UID:kavio-action-1@kavio.invalid\r\n"), std::string::npos);
  // A comma and a semicolon separate values in iCalendar text, so each needs a backslash; without
  // it a reader could split the title.
  EXPECT_NE(ics.find("SUMMARY:Dentist\\, Dr\\; A\r\n"), std::string::npos);
  EXPECT_NE(ics.find("DTSTART:20260312T080000Z\r\n"), std::string::npos);
  EXPECT_NE(ics.find("DTEND:20260312T090000Z\r\n"), std::string::npos);
  EXPECT_EQ(ics.find("LOCATION"), std::string::npos);
  try {
    // Start and end are equal, the smallest span that must be refused. The failure after the call
    // is reached only if nothing was thrown.
    ce::_event_ics(kavio::util::configured_zone(cfg), {{"summary", "x"}, {"start", "2026-03-12T09:00:00Z"}, {"end", "2026-03-12T09:00:00Z"}});
    ADD_FAILURE() << "an empty span was accepted";
  } catch (const ce::CalendarExecutionError& e) {
    EXPECT_STREQ(e.what(), "calendar.create end must be after start");
  }
  // Changing the title must leave the times alone, and a key that the change does not know, such
  // as "colour", is dropped instead of being written into the entry.
  const std::string changed =
      ce::_apply_changes(kavio::util::configured_zone(cfg), ics, "kavio-action-1@kavio.invalid", {{"summary", "Moved"}, {"colour", "red"}});
  EXPECT_NE(changed.find("SUMMARY:Moved\r\n"), std::string::npos);
  EXPECT_EQ(changed.find("Dentist"), std::string::npos);
  EXPECT_NE(changed.find("DTSTART:20260312T080000Z\r\n"), std::string::npos);
  EXPECT_EQ(changed.find("colour"), std::string::npos);
}

// --- Google, against the fakes ---

struct CalendarGoogleFake : ::testing::Test {
  // The order of these members matters, since they are initialised from top to bottom: the fake
  // server takes the token key, the runner wraps the keychain, and cfg asks the running fake for
  // its address and certificate file. Moving cfg above google would read an object that does not
  // exist yet.
  kavio::util::testing::TempDir dir;
  peers::TokenKey key{dir.path()};
  peers::FakeGoogle google{key};
  std::shared_ptr<kc::MemoryKeychain> store = std::make_shared<kc::MemoryKeychain>();
  kc::KeychainRunner runner = kc::security_compat_runner(store);
  ordered_json cfg{{"timezone", "UTC"},
                   {"calendars",
                    {{"write_provider", "google"},
                     {"google",
                      {{"api_root", google.api_root()},
                       {"ca_file", google.ca_file()},
                       {"client_id", "test-client"},
                       {"accounts", {"owner@example.org"}}}}}}};
  int token_requests = 0;
  // Leaves transport unset, so requests go over real HTTP to the fake and trust its certificate
  // through ca_file. Only the token exchange is replaced: it mints an access token with the key
  // the fake was built with. The lambda holds this, so the result must not outlive the fixture.
  cg::Calls calls() {
    cg::Calls c;
    c.runner = runner;
    c.token_transport = [this](const std::string&, const kavio::accounts::google_auth::Form&) {
      ++token_requests;
      return ordered_json{{"access_token", key.mint("owner@example.org", {"calendar.events", "calendar.calendarlist.readonly",
                                                                          "calendar.app.created"})}};
    };
    return c;
  }
  // An access token is obtained from a stored refresh token, so one has to be in the keychain
  // before the first call. It goes in through the same runner that calls() hands out.
  void SetUp() override { kavio::accounts::google_auth::store_refresh_token("owner@example.org", "rt", runner); }
  // The requests since `from` (the fake's reset also forgets its events).
  std::vector<ordered_json> requests_to(const std::string& method, const std::string& needle, std::size_t from = 0) {
    // The needle is matched anywhere in the path, so "/calendars" also matches a request for the
    // events of a calendar. A test that counts requests needs a needle, or a starting point in
    // from, that leaves out its own setup.
    std::vector<ordered_json> out;
    const ordered_json all = google.requests();
    for (std::size_t i = from; i < all.size(); ++i)
      if (all[i]["method"] == method && all[i]["path"].get<std::string>().find(needle) != std::string::npos)
        out.push_back(all[i]);
    return out;
  }
};

// The earlier create and the repeated one carry the same key, so they ask for the same id and the
// fake answers the second with a conflict. The executor then reads that id back and accepts it as
// its own, because 10:00+01:00 and 09:00Z are the same instant although the texts differ.
TEST_F(CalendarGoogleFake, ACreateAsksForItsDeterministicIdAndRecoversA409) {
  const ordered_json params{{"summary", "Dentist"},
                            {"start", "2026-03-12T10:00:00+01:00"},
                            {"end", "2026-03-12T11:00:00+01:00"},
                            {"action_idempotency_key", "action-7"}};
  const std::string id = "m" + kavio::util::sha256_hex("action-7");
  EXPECT_EQ(cg::_event_body(params)["id"], id);
  // An earlier attempt wrote the same event in UTC.
  ordered_json earlier = params;
  earlier["start"] = "2026-03-12T09:00:00Z";
  earlier["end"] = "2026-03-12T10:00:00Z";
  EXPECT_EQ(cg::create_event(cfg, earlier, "", calls())["id"], id);
  // Remembers the length of the request log, so the counts below cover the repeated create alone:
  // one POST that is refused and one GET that reads the event back.
  const std::size_t mark = google.requests().size();
  const ordered_json got = cg::create_event(cfg, params, "", calls());
  EXPECT_EQ(got["id"], id);
  EXPECT_EQ(requests_to("POST", "/events", mark).size(), 1u);
  EXPECT_EQ(requests_to("GET", "/events/" + id, mark).size(), 1u);
  // A different summary under the same id is not this creation.
  ordered_json other = params;
  other["summary"] = "Something else";
  // The id is taken here as well, but the stored title differs, so the read-back must not pass the
  // older event off as this one.
  EXPECT_THROW(cg::create_event(cfg, other, "", calls()), cg::GoogleCalendarError);
}

// A 400 says plainly that nothing was written, unlike a conflict or a server error, so the failure
// must reach the caller with its status and without a lookup.
TEST_F(CalendarGoogleFake, ARefusedCreateFailsWithoutAReadBack) {
  const ordered_json params{{"summary", "Dentist"},
                            {"start", "2026-03-12T10:00:00+01:00"},
                            {"end", "2026-03-12T11:00:00+01:00"},
                            {"action_idempotency_key", "action-8"}};
  google.fail({{"path", "/calendar/v3/calendars/primary/events"}, {"method", "POST"}, {"status", 400}, {"count", 1}});
  try {
    cg::create_event(cfg, params, "", calls());
    ADD_FAILURE() << "a refused create succeeded";
  } catch (const cg::GoogleCalendarError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(std::string(e.what()).rfind("Google Calendar returned 400: ", 0), 0u);
  }
  // Ids made from a key begin with "m", so this needle would match any read-back. The log is
  // searched from its start, since the test makes no other event request before it.
  EXPECT_TRUE(requests_to("GET", "/events/m").empty());
}

// An unescaped "#" starts the fragment of a URL and would cut off the rest of the path, sending
// the request to a wrong address. The test therefore takes one such calendar through create,
// instance lookup, update and cancel.
TEST_F(CalendarGoogleFake, IdsWithHashReachTheirCalendarForEveryWrite) {
  const std::string cal = "team#x@group.calendar.google.com";
  google.control("calendar", {{"id", cal}, {"summary", "Team"}, {"roles", {{"owner@example.org", "owner"}}}});
  const ordered_json created = cg::create_event(
      cfg, {{"summary", "Stand-up"}, {"start", "2026-03-12T09:00:00Z"}, {"end", "2026-03-12T09:15:00Z"},
            {"action_idempotency_key", "action-9"}}, cal, calls());
  const std::string id = created["id"].get<std::string>();
  // Without an original start there is no single occurrence to look for, so the event's own id
  // comes back.
  EXPECT_EQ(cg::instance_id(cfg, cal, id, "owner@example.org", std::nullopt, calls()), id);
  const ordered_json patched = cg::update_event(
      cfg, {{"event_ref", id}, {"changes", {{"summary", "Stand-up (moved)"}, {"start", "2026-03-12T09:30:00Z"},
                                             {"end", "2026-03-12T09:45:00Z"}}}}, cal, calls());
  EXPECT_EQ(patched["summary"], "Stand-up (moved)");
  cg::cancel_event(cfg, {{"event_ref", id}}, cal, calls());
  // Looks at the request target as it was sent, where "#" must appear as %23 while "@" stays
  // readable. Going through the whole log covers the four operations at once.
  for (const auto& r : google.requests())
    if (r["path"].get<std::string>().find("/events") != std::string::npos) {
      EXPECT_NE(r["target"].get<std::string>().find("team%23x@group.calendar.google.com"), std::string::npos)
          << r["target"];
    }
}

// The params hold a full description written at proposal time and, apart from it, the one line to
// add. The executor must ignore the stale full text, read the live description and put the line
// below that, guarded by the event's etag.
TEST_F(CalendarGoogleFake, AnAddedLineLandsBelowTheLiveDescriptionUnderItsEtag) {
  const ordered_json created = cg::create_event(
      cfg, {{"summary", "Dentist"}, {"start", "2026-03-12T08:00:00Z"}, {"end", "2026-03-12T09:00:00Z"},
            {"description", "Bring the card"}}, "", calls());
  const std::string id = created["id"].get<std::string>();
  // The owner's edit after the proposal is kept; a second run adds nothing.
  cg::update_event(cfg, {{"event_ref", id}, {"changes", {{"description", "Bring the card, then"}}}}, "", calls());
  const ordered_json append{{"event_ref", id},
                            {"changes", {{"description", "Bring the card\nSecond floor, room 4."}}},
                            {"description_line", "Second floor, room 4."}};
  // The first run adds the line; the second finds it already there and must return the same text.
  for (int run = 0; run < 2; ++run)
    EXPECT_EQ(cg::update_event(cfg, append, "", calls())["description"], "Bring the card, then\nSecond floor, room 4.");
  // Someone else writes between the read and the write: the fake refuses the
  // stale etag, the executor reads again and appends once; two in a row give up.
  int left = 0, edits = 0, conditional = 0;
  cg::Calls racing = calls();
  racing.transport = [&](const std::string& method, const std::string& url, const std::string& token,
                         const std::optional<ordered_json>& body, const cg::Headers& headers) {
    // Only a PATCH with headers is a guarded write. The owner's edit goes straight through
    // api_request, without headers and past this lambda, so it is neither counted nor interrupted
    // in turn; it changes the etag just before the guarded write is sent on.
    if (method == "PATCH" && !headers.empty()) {
      ++conditional;
      if (left > 0) {
        --left;
        cg::api_request("PATCH", url, token, ordered_json{{"description", "Owner text (" + std::to_string(++edits) + ")"}},
                     google.ca_file());
      }
    }
    return cg::api_request(method, url, token, body, google.ca_file(), cg::MAX_REPLY_BYTES, headers);
  };
  ordered_json line = append;
  line["description_line"] = "Ask for Dr Holm.";
  // One conflict: the first guarded write is refused, the second follows a new read and succeeds,
  // which makes two. The line lands below "Owner text (1)", as that edit replaced the whole
  // description.
  left = 1;
  EXPECT_EQ(cg::update_event(cfg, line, "", racing)["description"], "Owner text (1)\nAsk for Dr Holm.");
  EXPECT_EQ(conditional, 2);
  // Both attempts now meet a fresh edit, numbered 2 and 3, so the second refusal goes to the
  // caller as status 412.
  left = 2;
  conditional = 0;
  line["description_line"] = "Bring the referral.";
  try {
    cg::update_event(cfg, line, "", racing);
    ADD_FAILURE() << "two conflicts in a row should give up";
  } catch (const cg::GoogleCalendarError& e) {
    EXPECT_EQ(e.status(), std::optional<int>(412)) << e.what();
  }
  EXPECT_EQ(conditional, 2);
  // An update with no changes returns the event as it stands, which shows that the last owner text
  // survived and the given-up line was not added.
  EXPECT_EQ(cg::update_event(cfg, {{"event_ref", id}, {"changes", ordered_json::object()}}, "", calls())["description"],
            "Owner text (3)");
}

// A provision may run again after its answer was lost, so it has to look for the name before it
// creates. The single POST in the log proves that the second call reused the calendar, beyond
// merely returning an equal id.
TEST_F(CalendarGoogleFake, ProvisionReusesANamedCalendarAndListsWritableOnes) {
  const std::string first = cg::create_calendar(cfg, {{"summary", "Kavio"}}, calls());
  EXPECT_FALSE(first.empty());
  // A retried provision finds the calendar the first one made.
  EXPECT_EQ(cg::create_calendar(cfg, {{"summary", "Kavio"}}, calls()), first);
  EXPECT_EQ(requests_to("POST", "/calendars").size(), 1u);
  google.control("calendar", {{"id", "ro@group.calendar.google.com"}, {"summary", "Read only"},
                              {"roles", {{"owner@example.org", "reader"}}}});
  // The list must hold the primary calendar, in first place, and the one just made. The calendar
  // where the account is only a reader is left out, since it could not take a write.
  const auto list = cg::list_calendars(cfg, "owner@example.org", calls());
  ASSERT_GE(list.size(), 2u);
  EXPECT_TRUE(list.front().primary);
  for (const auto& c : list) EXPECT_NE(c.id, "ro@group.calendar.google.com");
  EXPECT_EQ(cg::calendar_id_for_name(cfg, "owner@example.org", "Kavio", calls()), first);
  ordered_json mapped = cfg;
  mapped["calendars"]["google"]["names"] = {{"Kavio", "primary"}};
  // Clears the request log, so the empty log two lines below proves that a name mapped in the
  // configuration is answered without a call.
  google.reset();
  EXPECT_EQ(cg::calendar_id_for_name(mapped, "owner@example.org", "Kavio", calls()), "primary");
  EXPECT_TRUE(google.requests().empty());
  try {
    // Uses cfg, which has no names map, so the lookup has to go through the calendar list and fail
    // there.
    cg::calendar_id_for_name(cfg, "owner@example.org", "Nowhere", calls());
    ADD_FAILURE();
  } catch (const cg::GoogleCalendarError& e) {
    EXPECT_STREQ(e.what(), "no Google calendar named 'Nowhere' — map it in calendars.google.names");
  }
}

TEST_F(CalendarGoogleFake, TheCalendarListFollowsEveryPage) {
  for (const char* id : {"a@group.calendar.google.com", "b@group.calendar.google.com", "c@group.calendar.google.com"})
    google.control("calendar", {{"id", id}, {"summary", id}, {"roles", {{"owner@example.org", "writer"}}}});
  // With one calendar on a page, a listing that stopped after the first answer would return a
  // single id instead of four.
  google.page_size(1);
  std::set<std::string> ids;
  for (const auto& c : cg::list_calendars(cfg, "owner@example.org", calls())) ids.insert(c.id);
  EXPECT_EQ(ids.size(), 4u);   // the primary and the three, one page each
  for (const char* id : {"a@group.calendar.google.com", "b@group.calendar.google.com", "c@group.calendar.google.com"})
    EXPECT_TRUE(ids.count(id)) << id;
  EXPECT_EQ(cg::calendar_id_for_name(cfg, "owner@example.org", "c@group.calendar.google.com", calls()),
            "c@group.calendar.google.com");
  // Two full listings of four pages each: one from list_calendars and one from the lookup by name.
  // Nothing is kept between the two calls, so a cache would change this number.
  EXPECT_EQ(requests_to("GET", "/users/me/calendarList").size(), 8u);
}

// Covers the parts that need no server: building an event body, comparing it with what was read
// back, and answering questions from the configuration.
TEST(CalendarGoogle, BodiesAndQuestionsWithoutANetwork) {
  const ordered_json plan = cg::_event_body(
      {{"summary", "Focus"}, {"start", "2026-03-12T09:00:00+01:00"}, {"end", "2026-03-12T10:00:00+01:00"},
       {"plan_mirror", "2026-03-12"}, {"location", ""}});
  // A plan entry turns off the calendar's default reminders and carries two private properties
  // that mark it and its day. An empty location is left out instead of sent as blank, and there is
  // no id because the params hold no idempotency key.
  EXPECT_EQ(plan["reminders"], (ordered_json{{"useDefault", false}, {"overrides", ordered_json::array()}}));
  EXPECT_EQ(plan["extendedProperties"]["private"], (ordered_json{{"kavio_plan", "1"}, {"kavio_date", "2026-03-12"}}));
  EXPECT_FALSE(plan.contains("location"));
  EXPECT_FALSE(plan.contains("id"));
  // Starts from an equal body and changes one thing at a time. The start is rewritten from
  // 09:00+01:00 to 08:00Z and still matches; a cancelled event does not count as the creation. The
  // status is removed again so that the last mismatch can only come from the plan date.
  ordered_json back = plan;
  back["start"] = {{"dateTime", "2026-03-12T08:00:00Z"}};
  EXPECT_TRUE(cg::_matches_creation(plan, back));
  back["status"] = "cancelled";
  EXPECT_FALSE(cg::_matches_creation(plan, back));
  back.erase("status");
  back["extendedProperties"]["private"]["kavio_date"] = "2026-03-13";
  EXPECT_FALSE(cg::_matches_creation(plan, back));
  EXPECT_TRUE(cg::scope_refused("Google Calendar returned 403: Request had Insufficient Authentication Scopes."));
  EXPECT_TRUE(cg::is_gone(cg::GoogleCalendarError("Google Calendar returned 410: gone", 410)));
  EXPECT_EQ(cg::path_segment("a#b c@d/e"), "a%23b%20c@d%2Fe");
  const ordered_json cfg{{"calendars", {{"google", {{"accounts", {"Owner@Example.org"}}}}}}};
  // With no database passed, learned names cannot help. The empty name stands for the default
  // calendar, and the account address matches although the configuration spells it with capitals.
  EXPECT_TRUE(cg::resolvable_name(cfg, "", nullptr));
  EXPECT_TRUE(cg::resolvable_name(cfg, "owner@example.org", nullptr));
  EXPECT_FALSE(cg::resolvable_name(cfg, "Book club", nullptr));
  // The account comes back in its configured spelling. Without accounts both values are empty,
  // which resolve_target relies on to report that no Google account is connected.
  EXPECT_EQ(cg::write_target(cfg), std::make_pair(std::string("Owner@Example.org"), std::string("primary")));
  EXPECT_EQ(cg::write_target(ordered_json::object()), std::make_pair(std::string(), std::string()));
}

// --- CalDAV, against radicale ---

class RadicaleClient final : public ce::CaldavClient {
 public:
  // Adapts the calendar room's client to the interface the executor writes through. The methods
  // mostly copy fields between the two sets of types; save_if_match adds the staged conflicts.
  explicit RadicaleClient(const ce::CaldavLogin& l)
      : c_(kavio::calendar::caldav::ClientOptions{l.url, l.username, l.password, l.ca_file, 30.0}) {}
  std::vector<ce::CaldavCalendar> calendars() override {
    std::vector<ce::CaldavCalendar> out;
    for (const auto& c : c_.calendars()) out.push_back({c.url, c.display_name});
    return out;
  }
  std::vector<ce::CaldavResource> search(const ce::CaldavCalendar& cal, kavio::util::Instant s,
                                         kavio::util::Instant e) override {
    std::vector<ce::CaldavResource> out;
    for (auto& r : c_.resources({cal.url, cal.display_name}, s, e)) out.push_back({r.href, r.data, r.etag});
    return out;
  }
  // Sends no etag, so it overwrites whatever is stored. The staged owner edits depend on this, as
  // they must go through at any time.
  void save(const ce::CaldavCalendar& cal, const std::string& href, const std::string& uid,
            const std::string& ics) override {
    c_.put({cal.url, cal.display_name}, href, uid, ics);
  }
  void save_if_match(const ce::CaldavCalendar& cal, const std::string& href, const std::string& uid,
                     const std::string& ics, const std::string& etag) override {
    // Someone else's edit lands between the read and the write, as many
    // times as the test asks.
    if (interleave && interleave_left > 0) {
      // Counts down before the hook runs, so one unit of interleave_left stands for one foreign
      // edit. The hook writes with save, which does not come back through this method.
      --interleave_left;
      interleave(*this, cal, href, uid);
    }
    // Counted before the put, so a write the server refuses is included. The tests need this to
    // tell one retry from none.
    ++conditional_writes;
    try {
      c_.put({cal.url, cal.display_name}, href, uid, ics, etag);
    } catch (const kavio::calendar::caldav::CaldavError& e) {
      // Status 412 means the stored etag has moved on. It becomes CaldavConflict, the type by
      // which the executor knows to read again; any other failure is passed on unchanged.
      if (e.error_class() == "HTTP 412") throw ce::CaldavConflict("changed");
      throw;
    }
  }
  void remove(const std::string& href) override { c_.remove(href); }

  // Static because the executor gets its client from the factory, so the test has no hold on the
  // object that does the writing. The values stay set after a test, so whoever sets the hook has
  // to clear it.
  static inline std::function<void(RadicaleClient&, const ce::CaldavCalendar&, const std::string&, const std::string&)>
      interleave;
  static inline int interleave_left = 0;
  static inline int conditional_writes = 0;

 private:
  kavio::calendar::caldav::CaldavClient c_;
};

// Takes one entry through create, update, added lines, staged conflicts and cancel on a real
// CalDAV server, then tries a repeating entry and a forbidden password variable. The steps build
// on each other: the expected descriptions depend on what the earlier ones left behind.
TEST(CalendarCaldav, CreateUpdateAndCancelAgainstRadicale) {
  peers::Radicale radicale;
  // Both variables are set on purpose. The second one is used at the end, where a refusal must
  // come from its name and not from a missing value.
  kavio::util::testing::ScopedEnv env{{"QUENDO_CALDAV_PW", radicale.login().password}, {"OTHER_SECRET", "s3cret"}};
  ordered_json cfg{{"timezone", "UTC"},
                   {"calendars",
                    {{"caldav_url", radicale.base_url() + "/"},
                     {"username", radicale.login().user},
                     {"app_password_env", "QUENDO_CALDAV_PW"},
                     {"ca_file", radicale.ca_file().string()},
                     {"custody_calendar", "Custody"}}}};
  // Makes a new client for every call, as the executor expects to own the one it gets.
  const ce::ClientFactory factory = [](const ce::CaldavLogin& l) { return std::make_unique<RadicaleClient>(l); };
  auto cals = factory({radicale.base_url() + "/", radicale.login().user, radicale.login().password,
                       radicale.ca_file().string()})->calendars();
  ASSERT_FALSE(cals.empty());
  // The helper returns the HTTP status of the request that makes the calendar, so anything from
  // 300 up means the setup failed and the rest could not work.
  ASSERT_LT(kavio::calendar::testing::make_calendar(radicale, "custody", "Custody"), 300);
  const std::string uid = "kavio-action-1@kavio.invalid";
  ce::caldav_create(kavio::actions::read_caldav_write_settings(cfg), {{"calendar", "Custody"}, {"uid", uid}, {"summary", "Dentist"},
                          {"start", "2026-03-12T09:00:00+01:00"}, {"end", "2026-03-12T10:00:00+01:00"}},
                    factory);
  auto client = factory({radicale.base_url() + "/", radicale.login().user, radicale.login().password,
                         radicale.ca_file().string()});
  const auto cal = ce::_calendar_by_name(*client, "Custody");
  // Reads back through a client of its own, which shows what the server stored and not what the
  // executor holds. The window is given in UTC, and 09:00+01:00 must be found at 08:00Z.
  auto found = ce::_find_event(kavio::util::configured_zone(cfg), *client, cal, uid, "2026-03-12T08:00:00Z", "2026-03-12T09:00:00Z");
  EXPECT_NE(found.ics.find("SUMMARY:Dentist"), std::string::npos);
  EXPECT_NE(found.ics.find("DTSTART:20260312T080000Z"), std::string::npos);
  ce::caldav_update(kavio::actions::read_caldav_write_settings(cfg), {{"calendar", "Custody"}, {"uid", uid}, {"start", "2026-03-12T08:00:00Z"},
                          {"end", "2026-03-12T09:00:00Z"}, {"changes", {{"summary", "Dentist (moved)"}}}},
                    factory);
  found = ce::_find_event(kavio::util::configured_zone(cfg), *client, cal, uid, "2026-03-12T08:00:00Z", "2026-03-12T09:00:00Z");
  EXPECT_NE(found.ics.find("SUMMARY:Dentist (moved)"), std::string::npos);
  // An added line lands below the description as it stands at execution:
  // text the owner wrote after the proposal stays, and a second run adds nothing.
  ce::caldav_update(kavio::actions::read_caldav_write_settings(cfg), {{"calendar", "Custody"}, {"uid", uid}, {"start", "2026-03-12T08:00:00Z"},
                          {"end", "2026-03-12T09:00:00Z"}, {"changes", {{"description", "Bring the card, then"}}}},
                    factory);
  const ordered_json append{{"calendar", "Custody"}, {"uid", uid}, {"start", "2026-03-12T08:00:00Z"},
                            {"end", "2026-03-12T09:00:00Z"},
                            {"changes", {{"description", "Stale text\nSecond floor, room 4. (from whatsapp, Mon 09 Mar)"}}},
                            {"description_line", "Second floor, room 4. (from whatsapp, Mon 09 Mar)"}};
  // The stale text in changes must not appear. Only description_line is added, below the text set
  // by the update before, and the second run finds it there and leaves the description alone.
  for (int run = 0; run < 2; ++run) {
    ce::caldav_update(kavio::actions::read_caldav_write_settings(cfg), append, factory);
    found = ce::_find_event(kavio::util::configured_zone(cfg), *client, cal, uid, "2026-03-12T08:00:00Z", "2026-03-12T09:00:00Z");
    EXPECT_EQ(ce::_live_description(found.ics, uid),
              "Bring the card, then\nSecond floor, room 4. (from whatsapp, Mon 09 Mar)")
        << found.ics;
  }
  // The owner edits the entry between the executor's read and its write:
  // the write carries the ETag it read, the server refuses it, the executor
  // reads again and appends below the owner's text, once.
  int owner_edits = 0;
  // Plays the owner: it reads the entry, replaces its description and saves it at the same address
  // without an etag. The stored etag then no longer matches the one the executor has read. The
  // number in the text tells which edit stands at the end.
  RadicaleClient::interleave = [&](RadicaleClient& c, const ce::CaldavCalendar& at, const std::string&,
                                   const std::string& id) {
    ++owner_edits;
    const auto now = ce::_find_event(kavio::util::configured_zone(cfg), c, at, id, "2026-03-12T08:00:00Z", "2026-03-12T09:00:00Z");
    c.save(at, now.href, id,
           ce::_apply_changes(kavio::util::configured_zone(cfg), now.ics, id,
                              {{"description", "Bring the card, then\nParking at the back (" +
                                                   std::to_string(owner_edits) + ")"}}));
  };
  RadicaleClient::interleave_left = 1;
  RadicaleClient::conditional_writes = 0;
  ordered_json racing = append;
  racing["description_line"] = "Ask for Dr Holm.";
  ce::caldav_update(kavio::actions::read_caldav_write_settings(cfg), racing, factory);
  found = ce::_find_event(kavio::util::configured_zone(cfg), *client, cal, uid, "2026-03-12T08:00:00Z", "2026-03-12T09:00:00Z");
  EXPECT_FALSE(found.etag.empty());
  // The first guarded write is refused and the second one succeeds after a new read, below the
  // owner's text of edit 1.
  EXPECT_EQ(RadicaleClient::conditional_writes, 2);
  EXPECT_EQ(ce::_live_description(found.ics, uid), "Bring the card, then\nParking at the back (1)\nAsk for Dr Holm.")
      << found.ics;
  // A second conflict in a row gives up, and the owner's text stands.
  RadicaleClient::interleave_left = 2;
  RadicaleClient::conditional_writes = 0;
  racing["description_line"] = "Bring the referral.";
  // Edits 2 and 3 hit both attempts, so the conflict reaches the caller. The edits replace the
  // whole description, which is why the line about Dr Holm is gone from the expected text as well.
  EXPECT_THROW(ce::caldav_update(kavio::actions::read_caldav_write_settings(cfg), racing, factory), ce::CaldavConflict);
  EXPECT_EQ(RadicaleClient::conditional_writes, 2);
  found = ce::_find_event(kavio::util::configured_zone(cfg), *client, cal, uid, "2026-03-12T08:00:00Z", "2026-03-12T09:00:00Z");
  EXPECT_EQ(ce::_live_description(found.ics, uid), "Bring the card, then\nParking at the back (3)") << found.ics;
  // The hook refers to local variables of this test but is stored in a static member, so it must
  // not stay set once they are gone.
  RadicaleClient::interleave = nullptr;
  ce::caldav_cancel(kavio::actions::read_caldav_write_settings(cfg), {{"calendar", "Custody"}, {"uid", uid}, {"start", "2026-03-12T08:00:00Z"},
                          {"end", "2026-03-12T09:00:00Z"}},
                    factory);
  // The search spans 11 to 14 March, wider than the entry on either side, so an entry that was
  // moved by a few hours instead of deleted would still be seen.
  EXPECT_TRUE(client->search(cal, *parse_iso_utc("2026-03-11T00:00:00Z"), *parse_iso_utc("2026-03-14T00:00:00Z")).empty());
  try {
    // The entry is already gone and the end is empty; the cancel must answer with its own error
    // rather than report success.
    ce::caldav_cancel(kavio::actions::read_caldav_write_settings(cfg), {{"calendar", "Custody"}, {"uid", uid}, {"start", "2026-03-12T08:00:00Z"}, {"end", ""}}, factory);
    ADD_FAILURE();
  } catch (const ce::CalendarExecutionError& e) {
    EXPECT_STREQ(e.what(), "upstream calendar event is unavailable");
  }
  // A repeating entry is refused whole: an edit of the resource would move or
  // delete every occurrence.
  const std::string series = "series-1@example.org";
  // The empty address leaves it to the client to place a new resource under its uid. The series
  // runs daily from 9 to 13 March, and the requests below name its third day, the 11th.
  client->save(cal, "", series,
               "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//EN\r\nBEGIN:VEVENT\r\nUID:" + series +
                   "\r\nDTSTAMP:20260301T000000Z\r\nDTSTART:20260309T090000Z\r\nDTEND:20260309T091500Z\r\n"
                   "RRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:Stand-up\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n");
  // Update and cancel share the params and must both stop with the same refusal, since they would
  // otherwise act on the one resource that holds all five days.
  for (const bool update : {true, false}) {
    const ordered_json args{{"calendar", "Custody"}, {"uid", series}, {"start", "2026-03-11T09:00:00Z"},
                            {"end", "2026-03-11T09:15:00Z"}, {"changes", {{"summary", "Moved"}}}};
    try {
      update ? ce::caldav_update(kavio::actions::read_caldav_write_settings(cfg), args, factory) : ce::caldav_cancel(kavio::actions::read_caldav_write_settings(cfg), args, factory);
      ADD_FAILURE() << (update ? "update" : "cancel");
    } catch (const ce::CalendarExecutionError& e) {
      EXPECT_STREQ(e.what(), ce::REPEATING_EVENT);
    }
  }
  // Refusing is not enough; the stored entry is read again to show that neither the title nor the
  // repeat rule was touched on the way to the refusal.
  found = ce::_find_event(kavio::util::configured_zone(cfg), *client, cal, series, "2026-03-11T09:00:00Z", "2026-03-11T09:15:00Z");
  EXPECT_NE(found.ics.find("SUMMARY:Stand-up"), std::string::npos);
  EXPECT_NE(found.ics.find("RRULE:FREQ=DAILY;COUNT=5"), std::string::npos);

  // A password variable outside the CalDAV family is never read.
  cfg["calendars"]["app_password_env"] = "OTHER_SECRET";
  // writable has to agree with _client: the first answers no and the second throws, so a caller
  // that asks beforehand is not surprised later.
  EXPECT_FALSE(ce::writable(cfg));
  try {
    ce::_client(kavio::actions::read_caldav_write_settings(cfg), factory);
    ADD_FAILURE();
  } catch (const ce::CalendarExecutionError& e) {
    EXPECT_STREQ(e.what(), "CalDAV is not configured");
  }
}

}  // namespace
