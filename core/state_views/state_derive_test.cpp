/*
 * Runs the readouts, the checks on them and their history against a throwaway database and a clock
 * that moves only when told, so ages, levels and confidences come out as exact numbers. Tests
 * insert raw rows through the fixture's helpers and then rebuild the readouts from them. Rows stay
 * for the rest of a test, so later expectations rest on earlier steps and their order matters. The
 * write paths are judged by the rows they leave as well as by the JSON they return.
 */
#include "state_views/state_derive.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace kavio::state_views::state_derive {
namespace {

using Json = nlohmann::ordered_json;
using std::chrono::hours;

// The computer in this platform's words.
#ifdef __APPLE__
constexpr const char* ACTIVITY_OFF = "Mac activity (switched off in Sources)";
constexpr const char* AWAY = "Away from the Mac";
constexpr const char* IDLE_9 = "Mac idle start, 9 min ago";
#else
constexpr const char* ACTIVITY_OFF = "Computer activity (switched off in Sources)";
constexpr const char* AWAY = "Away from the computer";
constexpr const char* IDLE_9 = "Computer idle start, 9 min ago";
#endif
using std::chrono::minutes;

// The parse result is dereferenced unchecked, so t must be a valid ISO time.
util::Instant at(const char* t) { return *util::parse_iso_utc(t); }

class Readouts : public ::testing::Test {
 protected:
  void SetUp() override { con = store::Db::open(store::testing::fresh_db_copy(dir.path())); }
  // Rebuilds all twelve readouts on every call, so it sees rows added and clock moves made since
  // the last one. An unknown key gives a JSON null.
  Json readout(const std::string& key) {
    for (const auto& r : build(con, cfg, clock))
      if (r["key"] == key) return r;
    return nullptr;
  }
  std::string iso(util::Instant t) { return util::iso_utc(t); }
  void edge(const std::string& kind, util::Instant ts) {
    con.exec("INSERT INTO device_context_events (ts, kind) VALUES (?, ?)", {iso(ts), kind});
    con.commit();
  }
  void state(const std::string& key, double value, double confidence, util::Instant updated) {
    con.exec("INSERT INTO state_estimates(state_key, value, confidence, evidence_refs, updated_at) VALUES (?, ?, ?, '[]', ?)",
             {key, value, confidence, iso(updated)});
    con.commit();
  }
  void sleep(util::Instant start, util::Instant end) {
    con.exec("INSERT INTO health_samples (metric, ts_start, ts_end, value, source, ingested_at) "
             "VALUES ('sleep_asleep', ?, ?, 1, 'export', ?)",
             {iso(start), iso(end), iso(end)});
    con.commit();
  }
  // The growing seq keeps source_record_id distinct, so two messages in one chat never share an
  // id.
  void message(const std::string& chat, util::Instant ts, bool mine) {
    con.exec("INSERT INTO messages (source, source_record_id, chat_id, ts, is_from_me, conversation_kind) "
             "VALUES ('signal', ?, ?, ?, ?, 'direct')",
             {std::to_string(++seq), chat, iso(ts), mine ? 1 : 0});
    con.commit();
  }

  // Declared before con because members are destroyed in reverse order: the connection goes before
  // the directory that holds its file.
  kavio::util::testing::TempDir dir;
  store::Db con;
  Json cfg = Json{{"timezone", "Europe/Berlin"}};
  // This is 11:00 local time in Berlin, which is UTC+1 on that date.
  util::FixedClock clock{at("2026-03-18T10:00:00Z")};
  int seq = 0;
};

TEST_F(Readouts, TwelveInQuestionOrderAndBoredIsNeverKnown) {
  const Json all = build(con, cfg, clock);
  ASSERT_EQ(all.size(), 12u);
  std::vector<std::string> keys;
  for (const auto& r : all) keys.push_back(r["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"doing", "focus", "break", "company", "where", "energy", "load", "interrupt",
                                            "waiting", "routine", "bored", "mood"}));
  // Comparing the dumped text also pins the field order and tells 0.0 from 0, which a comparison
  // of JSON numbers would not.
  EXPECT_EQ(all[10].dump(), Json({{"key", "bored"},
                                  {"label", "Bored"},
                                  {"question", "Am I bored?"},
                                  {"value", "Not known"},
                                  {"level", nullptr},
                                  {"confidence", 0.0},
                                  {"because", Json::array()},
                                  {"needs", {"Phone unlocks and app opens", "Web pages opened in the last hour"}}})
                                .dump());
  // The config holds only a timezone, and activity then reads as switched off. Edge rows inserted
  // directly still count, as the later tests show.
  EXPECT_EQ(all[0]["needs"], Json::array({ACTIVITY_OFF, "Mic or camera in use",
                                          "Headphones and car connection"}));
}

TEST_F(Readouts, DoingTakesTheFirstMatch) {
  edge("idle_start", clock.now() - minutes(9));
  EXPECT_EQ(readout("doing")["value"], AWAY);
  EXPECT_EQ(readout("doing")["because"], Json::array({IDLE_9}));

  con.exec("INSERT INTO phone_events (ts, event, detail, ingested_at) VALUES (?, 'motion', 'walking', ?)",
           {iso(clock.now() - minutes(15)), iso(clock.now())});
  con.commit();
  EXPECT_EQ(readout("doing")["value"], AWAY);   // 15 minutes is no longer fresh
  // Moving the clock back one minute makes the motion 14 minutes old, inside the limit. It now
  // wins over the idle edge, which is still there at 8 minutes.
  clock.advance({.minutes = -1});
  EXPECT_EQ(readout("doing")["value"], "Walking");
  EXPECT_EQ(readout("doing")["because"], Json::array({"Phone motion: walking, 14 min ago"}));

  // Sleep that ended five minutes ago still outranks both the walking row and the chat turn added
  // next, so the order of the rules decides, not the newest row.
  sleep(clock.now() - hours(1), clock.now() - minutes(5));
  con.exec("INSERT INTO chat_turns (created_at, question, reply_aliased) VALUES (?, 'q', 'a')",
           {iso(clock.now() - minutes(1))});
  con.commit();
  const Json d = readout("doing");
  EXPECT_EQ(d["value"], "Asleep");
  EXPECT_EQ(d["confidence"], 0.85);
}

TEST_F(Readouts, FocusAgainstTheOwnersUsualSlots) {
  // 25 earlier slots of 4 switches each, then 1 switch now.
  const util::Instant base = clock.now() - hours(48);
  // Slots start 15 minutes apart, with switches at minutes 0 to 3 of each. The last begins 6 hours
  // after base, so none of these 100 edges falls in the current window.
  for (int slot = 0; slot < 25; ++slot)
    for (int i = 0; i < 4; ++i) edge("app_foreground", base + minutes(15 * slot) + minutes(i));
  edge("app_foreground", clock.now() - minutes(2));
  const Json f = readout("focus");
  EXPECT_EQ(f["value"], "Focused");
  EXPECT_EQ(f["level"], 0.9);
  EXPECT_EQ(f["because"], Json::array({"1 app switches in the last 15 min", "Your usual: 4"}));
}

TEST_F(Readouts, StoredStatesAndSleep) {
  // At 31 minutes the reading is too old to use, yet its age is still given as evidence.
  state("interruptibility", 0.45, 0.8, clock.now() - minutes(31));
  const Json i = readout("interrupt");
  EXPECT_EQ(i["value"], "Not known");
  EXPECT_EQ(i["needs"], Json::array({"A fresh reading"}));
  EXPECT_EQ(i["because"], Json::array({"Last reading 31 min ago"}));

  // Seven hours the night before, then six last night. One earlier night is too few to set a
  // usual, so 7.5 hours stands in for it.
  sleep(at("2026-03-16T22:00:00Z"), at("2026-03-17T05:00:00Z"));
  sleep(at("2026-03-17T23:00:00Z"), at("2026-03-18T05:00:00Z"));
  const Json e = readout("energy");
  EXPECT_EQ(e["value"], "A bit short");
  EXPECT_EQ(e["level"], 0.64);
  EXPECT_EQ(e["confidence"], 0.35);
  EXPECT_EQ(e["because"], Json::array({"Slept 6.0 h last night", "Usual not yet known; 7.5 h assumed"}));

  // A readout whose data cannot be read says so; the others stand.
  con.exec("DROP VIEW state_estimates");
  const Json all = build(con, cfg, clock);
  // Index 6 is load, which reads the dropped view; index 5 is energy, which rests on the sleep
  // rows.
  EXPECT_EQ(all[6]["needs"], Json::array({"Readable data"}));
  EXPECT_EQ(all[5]["value"], "A bit short");
}

TEST_F(Readouts, WaitingCountsChatsWhereTheOtherPersonWroteLast) {
  // Only chat a counts: the owner wrote five days ago and the reply has stood for three. Chat c
  // fails on its newest message, although an older one there is also three days old.
  message("a", clock.now() - hours(24 * 5), true);
  message("a", clock.now() - hours(24 * 3), false);
  message("b", clock.now() - hours(24 * 3), false);   // the owner never wrote in the window
  message("c", clock.now() - hours(24 * 4), true);
  message("c", clock.now() - hours(24 * 3), false);
  message("c", clock.now() - hours(2), false);          // fresh: not yet waiting
  const Json w = readout("waiting");
  EXPECT_EQ(w["value"], "1 chat");
  EXPECT_EQ(w["level"], 0.1);
}

TEST_F(Readouts, ChecksAreRefusedOrStoredAndCounted) {
  struct Case {
    const char* body;
    const char* error;
  };
  // The last case has a valid key and verdict, but with no data mood is "Not known", so calling it
  // right without a truth is refused.
  for (const Case& c : {Case{"not json", "expected JSON {key, verdict, truth}"},
                        Case{R"({"key": "mood"})", "expected JSON {key, verdict, truth}"},
                        Case{R"({"key": "mood", "verdict": "maybe"})", "Say right or wrong"},
                        Case{R"({"key": "hunger", "verdict": "wrong"})", "Unknown question"},
                        Case{R"({"key": "mood", "verdict": "right"})", "Tell Kavio what is true instead"}}) {
    const Answer a = post_check(con, cfg, clock, c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    EXPECT_EQ(a.body, Json({{"error", c.error}})) << c.body;
  }
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM state_checks"), 0);

  const Json empty = accuracy(con, cfg, clock);
  EXPECT_TRUE(empty["accuracy"].is_null());
  EXPECT_TRUE(empty["per_question"]["mood"]["accuracy"].is_null());
  EXPECT_EQ(empty["calibration"][3], Json({{"from", 0.75}, {"to", 1.0}, {"checks", 0}, {"right", 0}, {"accuracy", nullptr}}));

  const std::string truth(300, 'x');
  // The two leading spaces are trimmed before the cut to 200; cutting first would store only 198
  // letters.
  const Answer ok = post_check(con, cfg, clock, Json({{"key", "mood"}, {"verdict", "wrong"}, {"truth", "  " + truth}}).dump());
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body["ok"], true);
  EXPECT_EQ(ok.body["accuracy"]["checks"], 1);
  // A check on a "Not known" guess counts as a check but is not judged, so accuracy stays null
  // instead of falling to 0.
  EXPECT_EQ(ok.body["accuracy"]["judged"], 0);
  EXPECT_TRUE(ok.body["accuracy"]["accuracy"].is_null());
  EXPECT_EQ(con.scalar_text("SELECT truth FROM state_checks"), std::string(200, 'x'));
  EXPECT_EQ(con.scalar_text("SELECT guess FROM state_checks"), "Not known");

  // A judged check fills its question and its calibration bucket.
  edge("idle_start", clock.now() - minutes(1));
  ASSERT_EQ(post_check(con, cfg, clock, R"({"key": "doing", "verdict": "right"})").status, 200);
  const Json acc = accuracy(con, cfg, clock);
  EXPECT_EQ(acc["judged"], 1);
  EXPECT_EQ(acc["accuracy"], 1.0);
  EXPECT_EQ(acc["per_question"]["doing"]["mean_confidence"], 0.7);
  // Confidence 0.7 lies below 0.75, where bucket 3 begins, so the check lands in bucket 2.
  EXPECT_EQ(acc["calibration"][2]["checks"], 1);
  EXPECT_EQ(accuracy(con, cfg, clock, "2026-03-17")["checks"], 0);
}

TEST_F(Readouts, HistoryGrowsOnChangeOrEveryFifteenMinutes) {
  EXPECT_EQ(record(con, cfg, clock), 12);
  con.commit();
  clock.advance({.minutes = 5});
  EXPECT_EQ(record(con, cfg, clock), 0);
  edge("idle_start", clock.now() - minutes(1));
  EXPECT_EQ(record(con, cfg, clock), 2);   // doing and focus changed
  con.commit();
  clock.advance({.minutes = 15});
  // Ten rows are 20 minutes old and the two changed ones exactly 15, so the limit itself already
  // triggers a new row.
  EXPECT_EQ(record(con, cfg, clock), 12);
  con.commit();
  const Json h = history(con, cfg, clock);
  ASSERT_EQ(h.size(), 12u);
  ASSERT_EQ(h["doing"].size(), 3u);
  // Local wall time read as UTC: Berlin is an hour ahead in March.
  EXPECT_EQ(h["doing"][0]["t"], std::chrono::floor<std::chrono::seconds>(at("2026-03-18T11:00:00Z")).time_since_epoch().count());
  const Answer g = get_derived(con, cfg, clock);
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body["readouts"].size(), 12u);
  // 12 + 0 + 2 + 12 rows from the four record calls.
  EXPECT_EQ(con.scalar_int("SELECT COUNT(*) FROM derived_states"), 26);   // reading wrote nothing
  EXPECT_EQ(_ago(59), "just now");
  EXPECT_EQ(_ago(60 * 59), "59 min ago");
  EXPECT_EQ(_ago(3600 * 47), "47 h ago");
  // Hours run on past a full day, and 50 hours rounds down to 2 days.
  EXPECT_EQ(_ago(3600 * 50), "2 days ago");
}

#ifndef __APPLE__
// Off the Mac no readout names it: every answer the computer's edges can give.
TEST_F(Readouts, NoReadoutNamesTheMacOnThisPlatform) {
  auto scan = [&](const char* when) {
    const std::string all = build(con, cfg, clock).dump();
    // The character after the name keeps longer words that merely begin with it from matching.
    for (const char* word : {"Mac ", "Mac:", "Mac)", "Mac\"", "Mac,"})
      EXPECT_EQ(all.find(word), std::string::npos) << when << ": " << all;
  };
  scan("no edges");
  edge("app_foreground", clock.now() - minutes(2));
  scan("in use");
  edge("idle_start", clock.now() - minutes(1));
  scan("idle");
  edge("idle_end", clock.now());
  scan("back");
  EXPECT_EQ(readout("break")["because"], Json::array({"Back at the computer just now"}));
}
#endif

}  // namespace

}  // namespace kavio::state_views::state_derive
