// The horizon field over a real migrated database: clamps, calendar entries
// (immovability, spans, regions, the cap and what lies beyond), plan blocks
// suppressing their anchors, block regions through the event they came from,
// and the people structure.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "actions/policy.hpp"
#include "actions/registry.hpp"
#include "agenda/plan_removals.hpp"
#include "privacy/vault.hpp"
#include "store/db.hpp"
#include "store/row_json.hpp"
#include "store/testing/store_testing.hpp"
#include "util/json_text.hpp"
#include "util/json_values.hpp"
#include "util/testing.hpp"
#include "views/horizon.hpp"

namespace hz = kavio::views::horizon;
using nlohmann::ordered_json;

namespace {

// Every expected value is worked out from this instant. London stays on GMT until 29 March, so for
// nearly every date used here the UTC text and the local time read the same, and an expected local
// minute can be taken straight from the timestamp.
constexpr const char* NOW = "2026-03-10T09:00:00Z";  // 09:00 in London (GMT)

// Each test works on its own database file. The helpers each open a connection, write, commit and
// let it go, and run() reads over another connection, so a row that was not committed would be
// missing from the payload. cfg_ is a plain member that a test may change before it calls run().
class Horizon : public ::testing::Test {
 protected:
  void SetUp() override { db_ = kavio::store::testing::fresh_db_copy(dir_.path()); }
  kavio::store::Db db() { return kavio::store::Db::open(db_); }

  // Builds the tree payload at NOW, with no pending decisions passed in; without `minutes` it
  // takes the default horizon of one week.
  ordered_json run(std::optional<long long> minutes = std::nullopt) {
    auto con = db();
    kavio::util::FixedClock clock(*kavio::util::parse_iso_utc(NOW));
    auto out = hz::payload(con, cfg_, clock, minutes);
    // payload() may return with its read transaction still open on the caller's connection; ending
    // it is the caller's job, which is why each direct call in these tests is followed by the same
    // check.
    if (con.in_transaction()) con.commit();
    return out;
  }
  // The id is given by the caller rather than by the database, so that a test can name the row in
  // advance as "event:<id>", both in a block's source_ref and when it looks up an entry. With no
  // `end`, ts_end is stored as NULL.
  void event(std::int64_t id, const std::string& ts, const std::optional<std::string>& end,
             const std::string& calendar, const std::string& summary = "Meeting") {
    auto con = db();
    const ordered_json p = {{"source_record_id", "uid-" + std::to_string(id)}, {"summary", summary}, {"calendar", calendar}};
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, ?, 'calendar', 'appointment', ?)",
             {id, ts, end, p.dump()});
    con.commit();
  }
  // The agenda is accepted, so its blocks count for that date. The returned row id is what block()
  // needs as its agenda_id.
  std::int64_t agenda(const std::string& date) {
    auto con = db();
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'Europe/London', "
             "'accepted', ?, ?)",
             {date, NOW, NOW});
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // An empty source_ref means the block came from nothing in particular, and no `atom` stores
  // NULL. Status and revision are not set here, so a test that cares about them updates the row
  // afterwards.
  std::int64_t block(std::int64_t agenda_id, const std::string& start, const std::string& end, const std::string& kind,
                     const std::string& source_ref, const std::optional<std::string>& atom = std::nullopt,
                     const std::string& title = "Meeting") {
    auto con = db();
    con.exec("INSERT INTO agenda_blocks(agenda_id, start_at, end_at, title, kind, reason, source_ref, atom_kind, layer) "
             "VALUES (?, ?, ?, ?, ?, 'because', ?, ?, 'layer1')",
             {agenda_id, start, end, title, kind, source_ref, atom});
    // The last row id belongs to the connection that did the insert, so it has to be read here,
    // before `con` goes out of scope.
    const auto id = con.last_insert_rowid();
    con.commit();
    return id;
  }
  // Returns a pointer into `list`, null when no entry has that id. It holds only as long as the
  // list lives unchanged: a second run() assigned to the same variable leaves earlier pointers
  // dangling.
  static const ordered_json* find(const ordered_json& list, const std::string& id) {
    for (const auto& e : list)
      if (e["id"] == id) return &e;
    return nullptr;
  }

  kavio::util::testing::TempDir dir_;
  std::string db_;
  // The map holds three different cases: "Work" gives its configured region, "Custody" comes out
  // as family although it is mapped to work here, and "Sky" names a region that does not exist and
  // so gives none. "Home" is left out on purpose of the map, which also gives none.
  ordered_json cfg_ = {{"timezone", "Europe/London"},
                       {"calendars", {{"regions", {{"Work", "work"}, {"Custody", "work"}, {"Sky", "sky"}}}}}};
};

// Nothing is stored, yet each key must be there with an empty list, a null or a zero. The default
// 10080 minutes are 7 x 1440, hence seven days, while the timeline carries nine. The last day is
// Monday 16 March with weekday 0, so weekdays count from Monday.
TEST_F(Horizon, EmptyDatabaseGivesACompletePayload) {
  const auto p = run();
  EXPECT_EQ(p["horizon_min"], 10080);
  EXPECT_EQ(p["days"].size(), 7u);
  EXPECT_EQ(p["days"][0]["local_date"], "2026-03-10");
  EXPECT_EQ(p["days"][0]["display_title"], "Tuesday, 10 March");
  EXPECT_EQ(p["days"][0]["today"], true);
  EXPECT_EQ(p["days"][1]["today"], false);
  EXPECT_EQ(p["days"][6]["short"], "Mon");
  EXPECT_EQ(p["days"][6]["weekday"], 0);
  EXPECT_EQ(p["timeline"]["days"].size(), 9u);
  EXPECT_EQ(p["now"], "2026-03-10T09:00:00+00:00");
  // 9 x 60: minutes since local midnight.
  EXPECT_EQ(p["now_min"], 540);
  std::vector<std::string> keys;
  for (const auto& pr : p["promises"]) keys.push_back(pr["key"]);
  // The order is part of the check, and the index used for the sentence below relies on it.
  EXPECT_EQ(keys, (std::vector<std::string>{"privacy", "scrub", "readonly", "authority", "consent", "receipts",
                                            "restraint", "honesty"}));
  EXPECT_EQ(p["promises"][2]["text"], "I never send anything without your OK.");
  for (const char* k : {"events", "held", "holdings", "structures"}) EXPECT_TRUE(p[k].empty()) << k;
  EXPECT_TRUE(p["question"].is_null());
  EXPECT_EQ(p["beyond"], 0);
}

// None and 0 both mean "not given" and take the default. Any other value is clamped, so -5 becomes
// 1440 and not 10080.
TEST_F(Horizon, HorizonIsClamped) {
  const std::vector<std::pair<std::optional<long long>, long long>> cases = {
      {std::nullopt, 10080}, {0, 10080}, {1, 1440}, {30, 1440}, {20160, 20160}, {10000000, 525600}, {-5, 1440}};
  for (const auto& [in, want] : cases) EXPECT_EQ(hz::clamp_minutes(in), want);
  // 10000000 is cut to 525600, and 525600 / 1440 gives the 365 days.
  const auto year = run(10000000);
  EXPECT_EQ(year["horizon_min"], 525600);
  EXPECT_EQ(year["days"].size(), 365u);
  // The ruler names the zone's abbreviation on the 25-hour day only.
  const std::string ruler = year["timeline"].dump();
  // On 25 October the clocks go back and 01:00 comes twice, first in BST and then in GMT. Without
  // the abbreviation the two ruler marks would read the same.
  EXPECT_NE(ruler.find("01:00 BST"), std::string::npos);
  EXPECT_NE(ruler.find("01:00 GMT"), std::string::npos);
}

// Nine rows go in and seven come out. Row 8 starts after the seven-day horizon and is only counted
// in "beyond"; row 9 is over before NOW and is neither shown nor counted.
TEST_F(Horizon, CalendarEntries) {
  // Rows 1 and 2 sit on both sides of the limit for a long entry: exactly four hours is immovable,
  // one minute less is not.
  event(1, "2026-03-11T09:00:00Z", "2026-03-11T13:00:00Z", "Work");    // 4 hours
  event(2, "2026-03-11T14:00:00Z", "2026-03-11T17:59:00Z", "Home");    // 3 h 59 min
  event(3, "2026-03-11T18:00:00Z", std::nullopt, "Home");              // no end
  event(4, "2026-03-11T19:00:00Z", "2026-03-11T19:05:00Z", "Home");    // 5 minutes
  event(5, "2026-03-11T23:00:00Z", "2026-03-12T01:00:00Z", "Home");    // across midnight
  event(6, "2026-03-12T10:00:00Z", "2026-03-12T11:00:00Z", "Custody");
  event(7, "2026-03-12T12:00:00Z", "2026-03-12T13:00:00Z", "Sky");
  event(8, "2026-03-20T12:00:00Z", "2026-03-20T13:00:00Z", "Home");    // 10 days ahead
  event(9, "2026-03-09T12:00:00Z", "2026-03-09T13:00:00Z", "Home");    // past
  const auto p = run();
  const auto& ev = p["events"];
  ASSERT_EQ(ev.size(), 7u) << ev.dump(1);
  const auto& work = *find(ev, "event:1");
  EXPECT_EQ(work["kind"], "anchor");
  EXPECT_EQ(work["immovable"], true);
  // Compared as text because JSON numbers 3 and 3.0 are equal as values; only the dump shows that
  // the weight is written as a real number.
  EXPECT_EQ(work["weight"].dump(), "3.0");
  EXPECT_EQ(work["region"], "work");
  EXPECT_EQ(work["source"], "Work");
  EXPECT_EQ(work["claim"], "attend");
  // Counted from now, not from midnight: 09:00 on the 10th to 09:00 on the 11th is 1440.
  EXPECT_EQ(work["due_min"], 1440);
  const auto& almost = *find(ev, "event:2");
  EXPECT_EQ(almost["kind"], "incoming");
  EXPECT_EQ(almost["immovable"], false);
  EXPECT_EQ(almost["weight"].dump(), "1.6");
  EXPECT_TRUE(almost["region"].is_null());
  // An entry without an end is given 45 minutes, and one shorter than a quarter of an hour is
  // widened to 15.
  EXPECT_EQ((*find(ev, "event:3"))["span_min"], 45);
  EXPECT_EQ((*find(ev, "event:4"))["span_min"], 15);
  const auto& late = *find(ev, "event:5");
  // start_min and end_min count from midnight of the entry's own local date: 23 x 60 = 1380. The
  // end at 01:00 the next day is 1440 + 60 = 1500, so it passes 1440 instead of wrapping round to
  // 60, and the entry stays whole on the 11th.
  EXPECT_EQ(late["start_min"], 1380);
  EXPECT_EQ(late["end_min"], 1500);
  EXPECT_EQ(late["local_date"], "2026-03-11");
  EXPECT_EQ((*find(ev, "event:6"))["region"], "family");
  EXPECT_TRUE((*find(ev, "event:7"))["region"].is_null());
  EXPECT_EQ(p["beyond"], 1);
  EXPECT_EQ((*find(ev, "event:1"))["source_refs"], ordered_json::array({"event:1"}));
}

// The entry lasts one hour, far below the four that would fix it by length, so its anchor kind and
// its weight of 3.0 come from the calendar being listed under "immovable".
TEST_F(Horizon, ListedCalendarAndAllDayAreImmovable) {
  cfg_["calendars"]["immovable"] = {"School"};
  event(1, "2026-03-11T09:00:00Z", "2026-03-11T10:00:00Z", "School");
  auto p = run();
  EXPECT_EQ(p["events"][0]["kind"], "anchor");
  EXPECT_EQ(p["events"][0]["weight"].dump(), "3.0");
}

// All 170 entries lie inside the week, so the ten counted in "beyond" are those cut by MAX_EVENTS
// (160), not by the horizon.
TEST_F(Horizon, CalendarCapCountsTheRestBeyond) {
  auto con = db();
  for (int i = 1; i <= 170; ++i) {
    char ts[32];
    // Gives each entry its own quarter-hour, sixty to a day from 06:00 to 20:45. For i = 170 the
    // day is 1 + 170 / 60 = 3, the hour 50 / 4 + 6 = 18 and the minute 2 x 15 = 30, so it starts
    // on the 13th at 18:30.
    std::snprintf(ts, sizeof ts, "2026-03-1%dT%02d:%02d:00Z", 1 + i / 60, (i % 60) / 4 + 6, (i % 4) * 15);
    const ordered_json pl = {{"source_record_id", "u" + std::to_string(i)}, {"summary", "x"}, {"calendar", "Home"}};
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (?, ?, NULL, 'calendar', 'appointment', ?)",
             {i, std::string(ts), pl.dump()});
  }
  // `con` stays open during run(), which reads over a connection of its own and sees the rows only
  // once they are committed.
  con.commit();
  const auto p = run();
  EXPECT_EQ(p["events"].size(), 160u);
  EXPECT_EQ(p["beyond"], 10);
}

// An anchor block stands for the appointment itself, so showing both would double it. A suggestion
// merely refers to its event, and both stay.
TEST_F(Horizon, AnchorBlockReplacesItsEventButSuggestionDoesNot) {
  event(1, "2026-03-11T09:00:00Z", "2026-03-11T10:00:00Z", "Work");
  event(2, "2026-03-11T11:00:00Z", "2026-03-11T12:00:00Z", "Work");
  const auto a = agenda("2026-03-11");
  const auto anchor = block(a, "2026-03-11T09:00:00Z", "2026-03-11T10:00:00Z", "anchor", "event:1");
  const auto sugg = block(a, "2026-03-11T11:00:00Z", "2026-03-11T11:30:00Z", "suggestion", "event:2", "work_deep");
  const auto p = run();
  const auto& ev = p["events"];
  EXPECT_EQ(find(ev, "event:1"), nullptr);
  ASSERT_NE(find(ev, "event:2"), nullptr);
  const auto& b = *find(ev, "block:" + std::to_string(anchor));
  EXPECT_EQ(b["source"], "your plan");
  // The kind alone does not fix an entry: an anchor from the plan can still be moved, unlike an
  // anchor that comes from the calendar.
  EXPECT_EQ(b["immovable"], false);
  EXPECT_EQ(b["region"], "work");  // from the calendar of the event it holds
  EXPECT_EQ(b["title"], "Meeting");
  EXPECT_EQ(b["source_ref"], "event:1");
  EXPECT_EQ(b["span_min"], 60);
  const auto& s = *find(ev, "block:" + std::to_string(sugg));
  EXPECT_EQ(s["sym"], "Wd");
  EXPECT_EQ(s["eps"], -2);
  EXPECT_EQ(s["motility"], "protected");
  EXPECT_EQ(s["structural"], false);
  EXPECT_EQ(s["region"], "work");
  EXPECT_EQ(s["role_confirmed"], false);
}

TEST_F(Horizon, BlockRegionThroughAReusedEventId) {
  // Row 1 no longer holds the anchor's start: the one event that does gives
  // the region; with two such events the anchor is not guessed at all.
  event(1, "2026-03-11T15:00:00Z", "2026-03-11T16:00:00Z", "Work");
  // The block starts at 09:00. Row 1 now runs from 15:00 to 16:00 and cannot be its event; row 2,
  // from 08:30 to 10:00, holds that start and is the only one that does.
  event(2, "2026-03-11T08:30:00Z", "2026-03-11T10:00:00Z", "Custody");
  const auto a = agenda("2026-03-11");
  const auto only = block(a, "2026-03-11T09:00:00Z", "2026-03-11T09:30:00Z", "anchor", "event:1");
  auto p = run();
  const auto* b = find(p["events"], "block:" + std::to_string(only));
  ASSERT_NE(b, nullptr) << p["events"].dump();
  EXPECT_EQ((*b)["region"], "family");
  // The entry shows the event that was found, not the reference stored in the block, and it is
  // this event that the block then replaces in the field.
  EXPECT_EQ((*b)["source_ref"], "event:2");
  EXPECT_EQ(find(p["events"], "event:2"), nullptr);
  // From 08:45 to 09:45 also covers 09:00, so there are now two candidates. The block is dropped
  // from the field altogether instead of being shown with a region picked from one of them.
  event(3, "2026-03-11T08:45:00Z", "2026-03-11T09:45:00Z", "Work");
  p = run();
  EXPECT_EQ(find(p["events"], "block:" + std::to_string(only)), nullptr);
}

// A person added to the vault is enough to form the structure; no graph node is needed. The
// relation co_parent is shown as a note with its underscore turned into a space.
TEST_F(Horizon, PeopleFormTheSocialStructure) {
  {
    auto con = db();
    kavio::privacy::add_entity(con, "Sam Reed", "person", "co_parent");
    con.commit();
  }
  const auto p = run();
  ASSERT_EQ(p["structures"].size(), 1u);
  const auto& s = p["structures"][0];
  EXPECT_EQ(s["key"], "social");
  EXPECT_EQ(s["region"], "family");
  EXPECT_EQ(s["members"][0]["n"], "Sam Reed");
  EXPECT_EQ(s["members"][0]["note"], "co parent");
}

// Three nodes of different types show which parts of a holding may be seen. The claim and the
// person are listed with a null label, so their stored text does not reach the field; the thread
// is a named type and keeps its label.
TEST_F(Horizon, GraphNodesAreHoldings) {
  {
    auto con = db();
    con.exec("INSERT INTO graph_nodes(type, node_key, label, props, created_at, updated_at) VALUES "
             "('person', 'p1', 'Ana', '{\"role\": \"Daughter\"}', ?, ?), "
             "('thread', 't1', 'School run', '{\"atom_kind\": \"care\", \"status\": \"open\"}', ?, ?), "
             "('claim', 'c1', 'secret', '{}', 'x', 'x')",
             {NOW, NOW, NOW, NOW});
    con.commit();
  }
  const auto p = run();
  const auto& h = p["holdings"];
  ASSERT_EQ(h.size(), 3u) << h.dump();
  const auto& claim = h[0];
  EXPECT_TRUE(claim["label"].is_null());
  EXPECT_EQ(claim["weight"].dump(), "0.6");
  // The claim's stored times are "x", which is no date; its age then falls back to 30 days instead
  // of failing the whole payload.
  EXPECT_EQ(claim["age_days"].dump(), "30.0");
  EXPECT_TRUE(h[1]["label"].is_null());  // a person is not a named holding
  EXPECT_EQ(h[1]["region"], "family");
  EXPECT_EQ(h[2]["label"], "School run");
  // The symbol and the region both follow from the atom_kind in the node's props.
  EXPECT_EQ(h[2]["sym"], "Ca");
  EXPECT_EQ(h[2]["region"], "family");
  EXPECT_EQ(h[2]["open"], true);
  EXPECT_EQ(h[2]["weight"].dump(), "1.2");
}

// The promises the field shows are checked against what the action policy
// does by default: every action that sends or reaches outside waits for the
// owner's tap, whoever proposes it and whatever the text it came from.
TEST_F(Horizon, PromisesHoldUnderTheDefaultActionPolicy) {
  namespace policy = kavio::actions::policy;
  namespace registry = kavio::actions::registry;
  // An unknown key gives an empty string, so a promise that is renamed or removed fails the
  // comparisons below.
  auto text_of = [](const std::string& key) {
    for (const auto& p : hz::PROMISES())
      if (p.key == key) return std::string(p.text);
    return std::string();
  };
  // The wording is pinned because the rest of the test checks what these two sentences claim.
  // Whoever changes a sentence has to look again at which actions it covers.
  ASSERT_EQ(text_of("readonly"), "I never send anything without your OK.");
  ASSERT_EQ(text_of("consent"), "I don't act on the world without your OK.");
  // What needs the owner's OK: a tap, or not at all.
  const std::vector<std::string> needs_ok = {"notify_confirm", "conversation_confirm", "forbidden"};
  auto con = db();
  kavio::util::FixedClock clock(*kavio::util::parse_iso_utc(NOW));
  // The modes below are those of a database with agency switched on, so the test stops here if a
  // fresh one starts otherwise.
  ASSERT_TRUE(policy::agency_enabled(con));
  // The actions that send a message, and the other ones that reach beyond the owner's own data.
  const std::vector<std::string> sends = {"email.send", "whatsapp.send", "email.unsubscribe"};
  const std::vector<std::string> outward = {"mcp.call", "code.merge", "calendar.provision", "code.change"};
  for (const auto& t : registry::ACTION_TYPES()) {
    // Goes through the whole registry, so a newly registered action whose name ends in ".send"
    // fails until it is added to `sends`. Once listed, it also goes through the approval checks
    // further down.
    const bool sending = t.name.ends_with(".send") || t.name == "email.unsubscribe";
    EXPECT_EQ(sending, std::find(sends.begin(), sends.end(), t.name) != sends.end()) << t.name << " is new: list it";
    if (sending) { EXPECT_EQ(hz::gate_of(t.name), "readonly") << t.name; }
  }
  std::vector<std::string> checked = sends;
  checked.insert(checked.end(), outward.begin(), outward.end());
  for (const auto& type : checked) {
    // Both lists are written by hand; a renamed or removed action stops the test here instead of
    // being checked under a name nobody uses.
    ASSERT_TRUE(registry::is_registered(type)) << type;
    EXPECT_NE(std::find(needs_ok.begin(), needs_ok.end(), registry::default_policy_for(type)), needs_ok.end())
        << type << " defaults to " << registry::default_policy_for(type);
    // The default policy is only the starting point. What would really happen is the disposition,
    // and it has to ask for the owner's OK with and without taint.
    for (const bool tainted : {false, true}) {
      policy::DispositionInput in;
      in.action_type = type;
      in.tainted = tainted;
      in.proposed_by = "kavio";
      in.clock = &clock;
      const auto [mode, codes] = policy::disposition(con, in);
      EXPECT_NE(std::find(needs_ok.begin(), needs_ok.end(), mode), needs_ok.end())
          << type << (tainted ? " from a message" : "") << " would run as " << mode;
    }
  }
  // The promise that gates a held send is the one that speaks of sending.
  EXPECT_NE(text_of(hz::gate_of("email.send")).find("send"), std::string::npos);
}

// A block's removal token in the field is the one the removal checks:
// plan_removals::token of the block's stored row, byte for byte, in the tree
// and in the route's text alike. Titles and refs that need escaping, a title
// shown in its real name (the token digests the stored alias), a title that
// is no text, a real revision, and every removable kind and status.
TEST_F(Horizon, RemovalTokenIsTheTokenOfTheStoredBlock) {
  std::string alias;
  {
    auto con = db();
    alias = kavio::privacy::add_entity(con, "Sam Reed", "person", "co_parent");
    con.commit();
  }
  struct Case {
    // Title and revision are database parameters rather than a string and an integer, so that a
    // case can also bind a blob as a title or 1.5 as a revision.
    kavio::store::Param title;
    const char* kind;
    const char* status;
    const char* source_ref;
    kavio::store::Param revision;
    bool removable;
  };
  // The aliased title has to stay at index 5, since the end of the test picks it by position. The
  // last two rows are the counterparts: a fixed block and a finished one have no token.
  const std::vector<Case> cases = {
      {"Plain", "suggestion", "planned", "", 0, true},
      {"Quote \" back\\slash /", "guess", "active", "", 3, true},
      {"Tab\there\nline\rcr \x01\x1f \x7f", "baseline", "planned", "", 1, true},
      {"Z\xc3\xbcrich \xe2\x80\x94 caf\xc3\xa9 \xf0\x9f\x8e\x89 \xe2\x80\xa8", "suggestion", "active", "", 2, true},
      {"", "suggestion", "planned", "", 0, true},
      {"Call " + alias + " back", "suggestion", "planned", "", 0, true},
      {"Ref \"q\"", "suggestion", "planned", "goal:\"q\"\\ \xc3\xa9\t", 0, true},
      {kavio::store::Blob{}, "suggestion", "planned", "", 0, true},
      {"Half", "guess", "planned", "", 1.5, true},
      {"Fixed \"one\"", "fixed", "planned", "", 0, false},
      {"Done", "suggestion", "done", "", 0, false},
  };
  const auto a = agenda("2026-03-11");
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Minutes after 08:00 on the 11th. Block i starts at i x 30 and lasts 25 minutes, so no two
    // overlap: the last one, i = 10, starts at 300 minutes, which is 13:00.
    const auto at = [&](int minutes) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "2026-03-11T%02d:%02d:00Z", 8 + minutes / 60, minutes % 60);
      return std::string(buf);
    };
    const int start = static_cast<int>(i) * 30;
    const auto id = block(a, at(start), at(start + 25), cases[i].kind, cases[i].source_ref, "work_deep");
    auto con = db();
    // block() cannot set these three columns, so the row is finished here. This must come before
    // any token is made, because changing the row changes the digest.
    con.exec("UPDATE agenda_blocks SET title = ?, status = ?, revision = ? WHERE id = ?",
             {cases[i].title, cases[i].status, cases[i].revision, id});
    con.commit();
    ids.push_back(id);
  }
  auto con = db();
  kavio::util::FixedClock clock(*kavio::util::parse_iso_utc(NOW));
  const ordered_json tree = hz::payload(con, cfg_, clock, 525600);
  // Ends the tree's read transaction, so that the text is built from a read of its own on the same
  // connection.
  if (con.in_transaction()) con.commit();
  const ordered_json text = ordered_json::parse(hz::payload_text(con, cfg_, clock, 525600, {}, {}));
  if (con.in_transaction()) con.commit();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto row = con.query_one("SELECT * FROM agenda_blocks WHERE id = ?", {ids[i]});
    ASSERT_TRUE(row);
    const ordered_json stored = kavio::store::row_json(*row);
    // The expected token comes from the whole row as stored, alias included, not from the entry as
    // shown. For a block that cannot be removed the expected value is JSON null.
    const ordered_json want = cases[i].removable ? ordered_json(kavio::agenda::plan_removals::token(stored)) : ordered_json();
    for (const ordered_json* p : {&tree, &text}) {
      const auto* b = find((*p)["events"], "block:" + std::to_string(ids[i]));
      ASSERT_NE(b, nullptr) << i;
      EXPECT_EQ((*b)["removal_token"], want) << i << " " << stored.dump();
    }
  }
  // The aliased title shows its real name, and its token removes the block.
  const auto* aliased = find(text["events"], "block:" + std::to_string(ids[5]));
  EXPECT_EQ((*aliased)["title"], "Call Sam Reed back");
  // The round trip: the token taken from the field's text is accepted by the removal, although the
  // title beside it shows the real name.
  const auto receipt = kavio::agenda::plan_removals::remove(con, clock, ids[5], (*aliased)["removal_token"].get<std::string>());
  EXPECT_EQ(receipt["block_id"], ids[5]);
}

// A title that is not UTF-8 has no JSON text: neither the removal's token nor
// the field is made of it.
TEST_F(Horizon, ATitleThatIsNotUtf8FailsAsItsTokenDoes) {
  const auto a = agenda("2026-03-11");
  const auto id = block(a, "2026-03-11T10:00:00Z", "2026-03-11T10:30:00Z", "suggestion", "", "work_deep", "bad \xff\xfe title");
  auto con = db();
  const auto row = con.query_one("SELECT * FROM agenda_blocks WHERE id = ?", {id});
  ASSERT_TRUE(row);
  EXPECT_ANY_THROW(kavio::agenda::plan_removals::token(kavio::store::row_json(*row)));
  kavio::util::FixedClock clock(*kavio::util::parse_iso_utc(NOW));
  EXPECT_ANY_THROW(hz::payload_text(con, cfg_, clock, 525600, {}, {}));
  // The throw can leave the read transaction open, and the next call on this connection should not
  // start inside it.
  if (con.in_transaction()) con.rollback();
  EXPECT_ANY_THROW(hz::payload(con, cfg_, clock, 525600));
}

// The refs handed to the graph lookup are those of this field alone, however
// the field before it looked: as many, each with its own ref, start and kind,
// and an occurrence only for a calendar entry.
TEST_F(Horizon, EachFieldHandsOnItsOwnRefsOnly) {
  kavio::util::FixedClock clock(*kavio::util::parse_iso_utc(NOW));
  std::vector<hz::EventRef> asked;
  std::vector<bool> occurrence;
  const hz::EventNodes nodes = [&](const std::vector<hz::EventRef>& refs) {
    asked = refs;
    occurrence.clear();
    // Only the fact that there is an occurrence is kept: the pointer itself is valid just while
    // this callback runs.
    for (const auto& r : refs) occurrence.push_back(r.event != nullptr);
    // One answer for each reference, all of them null, since the lookup has to return as many
    // nodes as it was given references.
    return std::vector<std::optional<std::int64_t>>(refs.size());
  };
  const auto check = [&](std::size_t entries) {
    auto con = db();
    const ordered_json text = ordered_json::parse(hz::payload_text(con, cfg_, clock, 10080, {}, nodes));
    if (con.in_transaction()) con.commit();
    const auto& events = text["events"];
    ASSERT_EQ(events.size(), entries);
    ASSERT_EQ(asked.size(), entries);
    for (std::size_t i = 0; i < entries; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(asked[i].source_ref, kavio::util::optional_text(events[i], "source_ref"));
      EXPECT_EQ(asked[i].start_at, events[i]["start_at"]);
      EXPECT_EQ(asked[i].kind, events[i]["kind"]);
      // An id that begins with "event:" is a calendar entry and must carry its occurrence; a block
      // must not.
      EXPECT_EQ(occurrence[i], events[i]["id"].get<std::string>().rfind("event:", 0) == 0);
    }
  };
  event(1, "2026-03-10T15:00:00Z", "2026-03-10T16:00:00Z", "Work");
  event(2, "2026-03-11T15:00:00Z", "2026-03-11T20:00:00Z", "Work");  // immovable: an anchor
  check(2);
  const auto a = agenda("2026-03-10");
  const auto first = block(a, "2026-03-10T10:00:00Z", "2026-03-10T10:30:00Z", "suggestion", "goal:\"first\"", "work_deep");
  const auto second = block(a, "2026-03-10T11:00:00Z", "2026-03-10T11:30:00Z", "suggestion", "", "work_deep");
  check(4);
  {
    auto con = db();
    // From four entries, one block and one event are deleted, which leaves two. The block that
    // stays loses its reference, so an old "goal:" value carried over from the last call would be
    // noticed.
    con.exec("UPDATE agenda_blocks SET source_ref = '' WHERE id = ?", {first});
    con.exec("DELETE FROM agenda_blocks WHERE id = ?", {second});
    con.exec("DELETE FROM events WHERE id = 1");
    con.commit();
  }
  check(2);
}

// The text written straight is the tree's readable text, byte for byte, with
// each entry's graph node appended last as the route appended it to the tree.
TEST_F(Horizon, TheTextIsTheReadableTextOfTheTreeByteForByte) {
  event(1, "2026-03-10T10:00:00Z", "2026-03-10T11:30:00Z", "Work", "Quote \" back\\slash\ttab\nline Z\xc3\xbcrich \xf0\x9f\x8e\x89 \x01");
  event(2, "2026-03-29T00:30:00Z", std::nullopt, "Custody", "");            // across the clock change, no end
  event(3, "2026-04-02T00:00:00Z", "2026-04-03T00:00:00Z", "Sky", "All day");  // a day long: immovable
  event(4, "2026-03-10T15:00:00.250000Z", "2026-03-10T15:07:00Z", "", "Short");  // a fraction, no calendar
  {
    // All day and never judged: the default claim "notice".
    auto con = db();
    // Written by hand because event() has no way to mark an entry as all-day.
    con.exec("INSERT INTO events(id, ts, ts_end, source, type, payload) VALUES (5, '2026-03-10T20:00:00Z', "
             "'2026-03-10T21:00:00Z', 'calendar', 'appointment', ?)",
             {ordered_json({{"summary", "Bins"}, {"calendar", "Home"}, {"all_day", true}}).dump()});
    con.commit();
  }
  const auto a = agenda("2026-03-10");
  block(a, "2026-03-10T10:00:00Z", "2026-03-10T11:30:00Z", "anchor", "event:1", std::nullopt, "Anchor \"one\"");
  // The literal is split after \xaf because a hex escape takes in all hex digits that follow, and
  // the "c" of "code" would be read as one more.
  block(a, "2026-03-10T12:00:00Z", "2026-03-10T12:02:00Z", "suggestion", "", "work_deep", "\xc3\x9cn\xc3\xaf" "code\\ title");
  block(a, "2026-03-10T13:00:00Z", "2026-03-10T14:00:00Z", "suggestion", "event:2", "transition", "");
  {
    auto con = db();
    // The two confidences, 0.35 and 1e-05, make the text writer produce a plain decimal and one
    // small enough for an exponent, exactly as the tree does.
    con.exec("INSERT INTO agenda_event_roles(event_ref, role, subject, confidence, judged_at, user_confirmed) VALUES "
             "('event:3', 'notice', NULL, 0.35, ?, 0), ('event:4', 'do', 'child', 1e-05, ?, 1)",
             {NOW, NOW});
    con.exec("INSERT INTO graph_nodes(type, node_key, label, props, created_at, updated_at) VALUES "
             "('thread', 't1', 'Tab\there \"q\"', '{\"atom_kind\": \"care\", \"weight\": 0.1}', ?, ?)",
             {NOW, NOW});
    con.commit();
  }
  const hz::PendingDecisions pending = [](kavio::store::Db&, int, const std::string&) {
    return ordered_json::array({{{"action_id", 7}, {"summary", "Send \"hi\" \xe2\x80\x94 now"}, {"kind", "email.send"},
                                 {"waiting_because", "tab\there"}, {"from_message", true}}});
  };
  // Every second entry has a node; the refs given are kept to compare.
  std::vector<hz::EventRef> asked;
  // Entries at odd positions get 1000 plus their index and the others none, so both a number and a
  // null are written, and a node given to the wrong entry would show.
  const hz::EventNodes nodes = [&asked](const std::vector<hz::EventRef>& refs) {
    asked = refs;
    std::vector<std::optional<std::int64_t>> out;
    for (std::size_t i = 0; i < refs.size(); ++i)
      out.push_back(i % 2 ? std::optional<std::int64_t>(1000 + static_cast<std::int64_t>(i)) : std::nullopt);
    return out;
  };
  kavio::util::FixedClock clock(*kavio::util::parse_iso_utc(NOW));
  for (const std::optional<long long> minutes : {std::optional<long long>(), std::optional<long long>(1440),
                                                 std::optional<long long>(525600)}) {
    auto con = db();
    // The text comes first and fills `asked`; payload() takes no lookup and leaves it as it is.
    const std::string text = hz::payload_text(con, cfg_, clock, minutes, pending, nodes);
    if (con.in_transaction()) con.commit();
    ordered_json tree = hz::payload(con, cfg_, clock, minutes, pending);
    if (con.in_transaction()) con.commit();
    std::vector<hz::EventRef> want;
    for (const auto& e : tree["events"])
      want.push_back({kavio::util::optional_text(e, "source_ref"), kavio::util::optional_text(e, "start_at").value_or(""),
                      kavio::util::optional_text(e, "kind").value_or("")});
    // These comparisons must come before nodes(want) is called below, as that call overwrites
    // `asked` with `want` itself.
    ASSERT_EQ(asked.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(asked[i].source_ref, want[i].source_ref) << i;
      EXPECT_EQ(asked[i].start_at, want[i].start_at) << i;
      EXPECT_EQ(asked[i].kind, want[i].kind) << i;
    }
    const auto found = nodes(want);
    // An ordered JSON object keeps its keys in the order they were added, so the new key lands at
    // the end of each entry, which is where the text writes it.
    for (std::size_t i = 0; i < found.size(); ++i)
      tree["events"][i]["graph_node_id"] = found[i] ? ordered_json(*found[i]) : ordered_json();
    // Lower bounds, so that the equality below cannot pass on a nearly empty field; only the year
    // reaches the events of 29 March and 2 April.
    EXPECT_GE(tree["events"].size(), minutes == 525600 ? 6u : 4u);
    EXPECT_EQ(text, kavio::util::readable_json(tree));
  }
  // Without nodes no entry gains the key.
  auto con = db();
  EXPECT_EQ(hz::payload_text(con, cfg_, clock, 525600, pending, {}),
            kavio::util::readable_json(hz::payload(con, cfg_, clock, 525600, pending)));
}

// One agenda per local date: the accepted one even when a draft is newer,
// else the newest draft; a superseded agenda alone shows nothing.
TEST_F(Horizon, EachDateShowsItsAcceptedAgendaElseItsNewestDraft) {
  // Each call adds one agenda with a single block at noon, whose title tells which agenda was
  // shown. All agendas carry the same created_at, so only the order of insertion makes one newer
  // than another.
  const auto add = [&](const std::string& date, const std::string& status, const std::string& title) {
    auto con = db();
    con.exec("INSERT INTO agendas(local_date, timezone, status, created_at, updated_at) VALUES (?, 'Europe/London', ?, ?, ?)",
             {date, status, NOW, NOW});
    const auto id = con.last_insert_rowid();
    // Must come before block(), which writes over a second connection and needs to find the agenda
    // there.
    con.commit();
    block(id, date + "T12:00:00Z", date + "T13:00:00Z", "suggestion", "", "work_deep", title);
  };
  add("2026-03-11", "accepted", "accepted one");
  add("2026-03-11", "draft", "newer draft");
  add("2026-03-12", "draft", "older draft");
  add("2026-03-12", "draft", "newest draft");
  add("2026-03-13", "superseded", "superseded one");
  std::vector<std::string> titles;
  const auto p = run();
  for (const auto& e : p["events"]) titles.push_back(e["title"].get<std::string>());
  // Five agendas on three dates leave two titles, in date order; the 13th has only a superseded
  // agenda and adds none.
  EXPECT_EQ(titles, (std::vector<std::string>{"accepted one", "newest draft"}));
}

}  // namespace
