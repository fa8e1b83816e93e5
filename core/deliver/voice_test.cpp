/*
 * Exercises voice out through a fixture that gives each of its tests a database file, a clock that
 * stands still and fakes for the clip and the player. Such a test sets fixture fields or a config,
 * calls a function, then reads the outcome from its result, the newest voice_log row, the stored
 * lease keys or the recorded commands. Because the clock never moves, a mute or a lease cannot run
 * out by itself during a test. The seams are global to the process, so the fixture installs them
 * before each test and resets them after. Tests of pure functions do without the fixture.
 */
#include "deliver/voice.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/db.hpp"
#include "store/testing/store_testing.hpp"
#include "util/errors.hpp"
#include "util/testing.hpp"

namespace kavio::deliver::voice {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// The parsed value is dereferenced unchecked, so pass only well-formed UTC literals.
util::Instant at(const char* iso) { return *util::parse_iso_utc(iso); }

// con is declared after dir and so destroyed before it: the connection closes while the directory
// holding its file still exists.
struct VoiceFixture : ::testing::Test {
  kavio::util::testing::TempDir dir;
  store::Db con;
  // 10:00 in London on a winter Wednesday: inside the default voice hours.
  util::FixedClock clock{at("2026-01-14T10:00:00Z")};
  // The seams installed in SetUp read this field and the next two at call time, so a test changes
  // their answers by plain assignment.
  bool owner_present = false;
  std::string custody = "unknown";
  bool saw_blocks = false;
  std::vector<std::pair<std::string, std::string>> marks;
  // The gates all pass with this config at the fixture's time; tests copy it and alter one part to
  // provoke one refusal.
  json cfg = json{{"timezone", "Europe/London"},
                  {"voice", {{"enabled", true}, {"hours", {"08:00", "21:30"}}, {"answer_window_sec", 10}}},
                  {"interventions", {{"spontaneous", true}}}};
  // A clip that is a real file, so the discard at the end is observable.
  std::vector<std::string> staged;
  // Each command line handed to the fake runner, in order, so a test can check both what would
  // have played and how often.
  std::vector<std::vector<std::string>> ran;

  void SetUp() override {
    con = store::Db::open(store::testing::fresh_db_copy(dir.path()));
    // The two barge-in members stay empty, so nothing can interrupt a clip unless a test supplies
    // its own spawn, watcher, owner check or seam.
    set_seams(Seams{[this](store::Db&, const util::Clock&) { return owner_present; },
                    [this](store::Db&, const std::vector<json>&, const std::string&) {
                      return std::make_pair(custody, saw_blocks);
                    },
                    [this](store::Db&, const std::string& id, const std::string& state) {
                      marks.emplace_back(id, state);
                    }});
  }
  // The installed lambdas capture this fixture; left in place they would refer to a destroyed
  // object when the next test runs.
  void TearDown() override { set_seams({}); }

  // The file name takes its number from the shared staged list, so several synths from one fixture
  // never reuse a path: clip-0.wav, then clip-1.wav. The returned function captures the fixture
  // and must not outlive it.
  Synth synth() {
    return [this](const std::string&) -> std::optional<std::string> {
      const auto p = (dir.path() / ("clip-" + std::to_string(staged.size()) + ".wav")).string();
      std::ofstream(p) << "RIFF";
      staged.push_back(p);
      return p;
    };
  }
  // Returns at once with the given code and ignores the time-out; a non-zero code stands for a
  // player that failed.
  RunCmd runner(int code = 0) {
    return [this, code](const std::vector<std::string>& argv, std::chrono::milliseconds) {
      ran.push_back(argv);
      return code;
    };
  }
  // Gives null when nothing was logged. Ordered JSON objects compare key by key in sequence, so
  // expected literals must list kind, level, spoke and reason in this order.
  json last_log() {
    const auto r = con.query_one("SELECT kind, level, spoke, reason FROM voice_log ORDER BY id DESC LIMIT 1");
    if (!r) return nullptr;
    return json{{"kind", r->get_text("kind")},
                {"level", r->opt_int("level") ? json(*r->opt_int("level")) : json(nullptr)},
                {"spoke", r->get_int("spoke")},
                {"reason", r->get_text("reason")}};
  }
  std::int64_t log_rows() { return *con.scalar_int("SELECT COUNT(*) FROM voice_log"); }
};

// Spans count from the fixed 10:00: 90m ends at 11:30 and 2h at 12:00.
TEST_F(VoiceFixture, MuteAndCompanyDurations) {
  EXPECT_EQ(mute(con, clock, "90m"), "2026-01-14T11:30:00Z");
  EXPECT_TRUE(is_muted(con, clock));
  EXPECT_EQ(mute(con, clock, "off"), "");
  EXPECT_FALSE(is_muted(con, clock));
  EXPECT_EQ(set_company(con, clock, "2h"), "2026-01-14T12:00:00Z");
  EXPECT_TRUE(company_now(con, clock));
  // Zero is a valid span. It stores the current instant, and the mute is not in force at its own
  // end, so the end is exclusive.
  EXPECT_EQ(mute(con, clock, "0m"), "2026-01-14T10:00:00Z");
  EXPECT_FALSE(is_muted(con, clock));   // ends at once
  // Each fails for its own reason: an unknown unit, no unit, no digits, a space, a sign, a decimal
  // point, too many digits, and nothing at all.
  for (const char* bad : {"1d", "30", "m", "2 h", "-1h", "1.5h", "9999999h", ""}) {
    try {
      mute(con, clock, bad);
      // Reached only when a bad value is accepted; the stream then names it, as the loop would
      // otherwise hide which one it was.
      ADD_FAILURE() << bad;
    } catch (const util::ValueError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("duration must look like 30m / 2h / off, got '") + bad + "'");
    }
  }
  EXPECT_EQ(store::kv_get(con, MUTED_KEY), "2026-01-14T10:00:00Z");   // nothing written by a refusal
}

TEST(VoiceHours, StartInclusiveEndExclusiveAndAcrossMidnight) {
  // Only the time of day varies; the date is fixed, so a window across midnight must be judged
  // from the clock time alone.
  const auto t = [](int h, int m) {
    return std::chrono::local_time<std::chrono::microseconds>(std::chrono::local_days(std::chrono::year{2026} / 1 / 14)) +
           std::chrono::hours(h) + std::chrono::minutes(m);
  };
  const json night{{"voice", {{"hours", {"22:00", "06:00"}}}}};
  EXPECT_TRUE(in_voice_hours(t(23, 30), read_speech_settings(night)));
  EXPECT_TRUE(in_voice_hours(t(5, 59), read_speech_settings(night)));
  EXPECT_FALSE(in_voice_hours(t(6, 0), read_speech_settings(night)));
  // Equal start and end make an empty window, not a whole day.
  EXPECT_FALSE(in_voice_hours(t(12, 0), read_speech_settings(json{{"voice", {{"hours", {"09:00", "09:00"}}}}})));
  // An empty config falls back to the defaults, with 08:00 already inside and 21:30 already
  // outside.
  EXPECT_TRUE(in_voice_hours(t(8, 0), read_speech_settings(json::object())));
  EXPECT_FALSE(in_voice_hours(t(21, 30), read_speech_settings(json::object())));
}

// Several reasons are kept true at once and lifted one after another, so each answer shows which
// gate is asked first. Moving a step changes what the following ones prove; the half-hour mute set
// early stays in force until it is lifted explicitly.
TEST_F(VoiceFixture, BlockReasonsInOrder) {
  EXPECT_EQ(speech_block_reason(con, cfg, clock, "intervention"), "");
  // A reply the owner asked for ignores everything but the two switches.
  owner_present = true;
  custody = "with_owner";
  set_company(con, clock, "2h");
  json late = cfg;
  // At 10:00 this window is closed, which gives the direct reply below an hours gate to ignore
  // along with company, custody and the owner's presence.
  late["voice"]["hours"] = {"22:00", "23:00"};
  EXPECT_EQ(speech_block_reason(con, late, clock, "direct_address"), "");
  mute(con, clock, "30m");
  EXPECT_EQ(speech_block_reason(con, late, clock, "direct_address"), "muted");
  json off = cfg;
  off["voice"]["enabled"] = false;
  // The mute is still on, so this also shows that the disabled switch is asked before it.
  EXPECT_EQ(speech_block_reason(con, off, clock, "direct_address"), "voice_disabled");
  // Unprompted: the owner's conversation comes before the voice switch.
  EXPECT_EQ(speech_block_reason(con, off, clock, "intervention"), "owner_conversation_active");
  {
    // The owner is still present and voice is still off here, so the start-up reason outranks
    // both. The variable is set only within this block.
    kavio::util::testing::ScopedEnv env{{"KAVIO_STARTUP_CATCHUP", "1"}};
    EXPECT_EQ(speech_block_reason(con, off, clock, "brief"), "startup_catchup_silent");
  }
  owner_present = false;
  EXPECT_EQ(speech_block_reason(con, off, clock, "intervention"), "voice_disabled");
  json quiet = cfg;
  quiet["interventions"]["spontaneous"] = false;
  // Voice is on again in this config, while mute and company remain set: the general switch for
  // unprompted speech is asked before either.
  EXPECT_EQ(speech_block_reason(con, quiet, clock, "brief"), "unprompted_speech_off");
  json nobrief = cfg;
  // Both flags are off together, so the reason returned depends on the kind asked about and not on
  // which flag is found first.
  nobrief["voice"]["speak_brief"] = false;
  nobrief["voice"]["speak_triage"] = false;
  EXPECT_EQ(speech_block_reason(con, nobrief, clock, "brief"), "brief_speech_off");
  EXPECT_EQ(speech_block_reason(con, nobrief, clock, "triage"), "triage_speech_off");
  // The mute would also refuse here; hours win. The next line repeats the question inside voice
  // hours and gets the mute.
  EXPECT_EQ(speech_block_reason(con, late, clock, "triage"), "outside_voice_hours");
  EXPECT_EQ(speech_block_reason(con, cfg, clock, "triage"), "muted");
  mute(con, clock, "off");
  // Custody reads with_owner as well, so company is asked before the custody reading, which shows
  // only once company is cleared.
  EXPECT_EQ(speech_block_reason(con, cfg, clock, "triage"), "company_present");
  set_company(con, clock, "off");
  EXPECT_EQ(speech_block_reason(con, cfg, clock, "triage"), "not_alone");
  custody = "unknown";
  saw_blocks = true;   // an unplaceable block errs on the side of not alone
  EXPECT_EQ(speech_block_reason(con, cfg, clock, "triage"), "not_alone");
  saw_blocks = false;
  EXPECT_EQ(speech_block_reason(con, cfg, clock, "triage"), "");
  custody = "with_owner";
  json anyway = cfg;
  // With require_alone off, a day with_owner no longer blocks speech.
  anyway["voice"]["require_alone"] = false;
  EXPECT_EQ(speech_block_reason(con, anyway, clock, "triage"), "");
}

// Replaces the custody seam with one that counts the payloads it receives, so the test sees which
// calendar rows were selected and not just the final answer.
TEST_F(VoiceFixture, KidDayReadsTheDaysCalendarRows) {
  std::vector<std::size_t> seen;
  set_seams(Seams{[](store::Db&, const util::Clock&) { return false; },
                  [&](store::Db&, const std::vector<json>& payloads, const std::string& cal) {
                    seen.push_back(payloads.size());
                    EXPECT_EQ(cal, "Kids");
                    // The verdict follows from the payloads alone: none gives unknown with no
                    // block seen, and one or more gives with_owner.
                    return std::make_pair(std::string(payloads.empty() ? "unknown" : "with_owner"), !payloads.empty());
                  },
                  {}});
  json c = cfg;
  c["calendars"] = {{"custody_calendar", "Kids"}};
  EXPECT_FALSE(kid_day_today(con, read_speech_settings(c), clock));
  // London is on UTC in January, so these two instants span exactly the local day of the fixed
  // clock.
  con.exec("INSERT INTO events(source, ts, ts_end, payload) VALUES ('calendar', ?1, ?2, ?3)",
           {std::string("2026-01-14T00:00:00Z"), std::string("2026-01-15T00:00:00Z"),
            std::string(R"({"calendar":"Kids","summary":"Kids with Sam"})")});
  // This row starts the day before and has no end, so it must not count as overlapping today.
  con.exec("INSERT INTO events(source, ts, ts_end, payload) VALUES ('calendar', ?1, NULL, ?2)",
           {std::string("2026-01-13T09:00:00Z"), std::string(R"({"calendar":"Kids","summary":"yesterday"})")});
  con.commit();
  EXPECT_TRUE(kid_day_today(con, read_speech_settings(c), clock));
  // One seam call for each reading: no rows at first, then only today's block although two rows
  // are stored.
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
}

TEST_F(VoiceFixture, LeaseClaimsExtendsAndNeverOverwritesAForeignHolder) {
  EXPECT_EQ(mouth_holder(con, clock), std::nullopt);
  EXPECT_TRUE(claim_mouth(con, clock, 5, HOLDER_CORE));
  EXPECT_EQ(mouth_holder(con, clock), "core");
  // Extending adds to the current end and not to now: five seconds plus four gives 10:00:09, where
  // a fresh claim would give 10:00:04.
  EXPECT_TRUE(claim_mouth(con, clock, 4, HOLDER_CORE, true));
  EXPECT_EQ(store::kv_get(con, MOUTH_UNTIL_KEY), "2026-01-14T10:00:09Z");
  EXPECT_FALSE(claim_mouth(con, clock, 4, HOLDER_WINDOW));
  int sleeps = 0;
  // The lease cannot expire under a fixed clock, so the wait must give up by its own limit: 20
  // seconds in steps of 0.25 is 80 sleeps. The fake sleep keeps that instant.
  EXPECT_FALSE(wait_for_mouth(con, clock, {}, [&](double s) { EXPECT_EQ(s, 0.25); ++sleeps; }));
  EXPECT_EQ(sleeps, 80);
  // An ignored holder counts as free, so this succeeds although core still holds the lease.
  EXPECT_TRUE(wait_for_mouth(con, clock, {"core"}, [](double) {}));
  clear_mouth(con, HOLDER_WINDOW);   // not the window's lease: left in place
  EXPECT_EQ(mouth_holder(con, clock), "core");
  clear_mouth(con, HOLDER_CORE);
  EXPECT_EQ(mouth_holder(con, clock), std::nullopt);
  // A live lease without a holder key counts as core's; a broken one as free.
  store::kv_set(con, MOUTH_UNTIL_KEY, "2026-01-14T10:01:00Z");
  con.commit();
  EXPECT_EQ(mouth_holder(con, clock), "core");
  store::kv_set(con, MOUTH_UNTIL_KEY, "garbage");
  con.commit();
  EXPECT_EQ(mouth_holder(con, clock), std::nullopt);
  // Fractions round up: a 1.2 s claim stands for 2 s of stored time.
  EXPECT_TRUE(claim_mouth(con, clock, 1.2, HOLDER_WINDOW));
  EXPECT_EQ(store::kv_get(con, MOUTH_UNTIL_KEY), "2026-01-14T10:00:02Z");
}

// Four threads race at the same fixed instant, two under each name, so no claim can succeed
// because an earlier lease ran out.
TEST_F(VoiceFixture, TwoConnectionsNeverBothClaim) {
  const std::string path = con.filename();
  std::atomic<int> won{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i)
    ts.emplace_back([&, i] {
      // Each thread opens its own connection, since one may be used only on its caller's thread.
      store::Db c = store::Db::open(path);
      if (claim_mouth(c, clock, 10, i % 2 ? "core" : "window")) ++won;
    });
  for (auto& t : ts) t.join();
  // Two of one holder may both claim (the second extends), never both names.
  const auto holder = mouth_holder(con, clock);
  ASSERT_TRUE(holder);
  EXPECT_GE(won.load(), 1);
  // Only two threads share a name, so three or more wins would mean that both names had claimed.
  EXPECT_LE(won.load(), 2);
}

TEST(MouthSeconds, WordsOverTwoAndAHalfPlusSlack) {
  std::string t;
  // The trailing space adds no word: 25 words at 2.5 a second take 10 seconds, and the slack of 8
  // makes 18. Empty text leaves the slack alone.
  for (int i = 0; i < 25; ++i) t += "word ";
  EXPECT_DOUBLE_EQ(mouth_seconds_for(t), 18.0);
  EXPECT_DOUBLE_EQ(mouth_seconds_for(""), 8.0);
}

TEST_F(VoiceFixture, MaybeSpeakLogsEveryDecisionAndFreesTheLease) {
  SpeakOptions o;
  o.synth = synth();
  EXPECT_TRUE(maybe_speak(con, cfg, clock, "Your train leaves at 09:05.", "intervention", runner(), 3, &o));
  EXPECT_EQ(last_log(), (json{{"kind", "intervention"}, {"level", 3}, {"spoke", 1}, {"reason", ""}}));
  ASSERT_EQ(ran.size(), 1u);   // no chime file beside the test
  // The default player command with the clip's path appended as its last argument.
  EXPECT_EQ(ran[0], (std::vector<std::string>{"aplay", "-q", staged[0]}));
  EXPECT_FALSE(std::filesystem::exists(staged[0]));   // the staged clip is discarded
  // The clock has not moved, so the lease is free because it was cleared after playback and not
  // because it expired.
  EXPECT_EQ(mouth_holder(con, clock), std::nullopt);

  // Blank text passes the gates but yields nothing to say. It shares its logged reason with the
  // two failures below, a player exiting with 1 and a synth without a clip.
  EXPECT_FALSE(maybe_speak(con, cfg, clock, "   ", "brief", runner(), std::nullopt, &o));
  EXPECT_EQ(last_log(), (json{{"kind", "brief"}, {"level", nullptr}, {"spoke", 0}, {"reason", "say_failed_or_empty"}}));
  EXPECT_EQ(mouth_holder(con, clock), std::nullopt);

  EXPECT_FALSE(maybe_speak(con, cfg, clock, "Hello", "brief", runner(1), std::nullopt, &o));
  EXPECT_EQ(last_log()["reason"], "say_failed_or_empty");

  SpeakOptions none;
  none.synth = [](const std::string&) { return std::nullopt; };
  EXPECT_FALSE(maybe_speak(con, cfg, clock, "Hello", "brief", runner(), std::nullopt, &none));
  EXPECT_EQ(last_log()["reason"], "say_failed_or_empty");

  mute(con, clock, "1h");
  EXPECT_FALSE(maybe_speak(con, cfg, clock, "Hello", "triage", runner(), std::nullopt, &o));
  EXPECT_EQ(last_log()["reason"], "muted");
  mute(con, clock, "off");

}

TEST_F(VoiceFixture, BargeInAndOwnerTakeover) {
  // A player that runs until terminated.
  struct FakeChild : Child {
    // Atomic because playback and the code that stops it may run on different threads.
    std::atomic<bool> ended{false};
    std::optional<int> poll() override { return ended ? std::optional<int>(-15) : std::nullopt; }
    std::optional<int> wait(std::chrono::milliseconds t) override {
      // Uses the real steady clock; the fixture's clock stands still and would never reach the
      // time-out.
      const auto until = std::chrono::steady_clock::now() + t;
      while (!ended && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      return poll();
    }
    void terminate() override { ended = true; }
    void kill() override { ended = true; }
  };
  SpeakOptions o;
  o.synth = synth();
  // Giving a spawn makes playback interruptible without the barge-in seam, and the empty runner
  // passed below leaves the spawn to start the player.
  o.spawn = [](const std::vector<std::string>&) { return std::make_unique<FakeChild>(); };
  o.watcher = [](const std::string&, const std::function<bool()>&, const std::function<void(const std::string&)>& barge) {
    barge("stop");
  };
  EXPECT_TRUE(maybe_speak(con, cfg, clock, "A long intervention.", "intervention", {}, 3, &o));
  // A clip the owner cut short still counts as spoken; the reason alone records the interruption.
  EXPECT_EQ(last_log(), (json{{"kind", "intervention"}, {"level", 3}, {"spoke", 1}, {"reason", "interrupted_by_owner"}}));

  SpeakOptions t;
  t.synth = synth();
  t.spawn = o.spawn;
  int checks = 0;
  // False on the first check and true from the second on. No watcher is set, so this is what stops
  // a player that would not end by itself. Unlike a barge-in, the takeover is logged as not spoken
  // and returns false.
  t.cancel_check = [&] { return ++checks >= 2; };   // a chat turn starts during the clip
  EXPECT_FALSE(maybe_speak(con, cfg, clock, "A long intervention.", "intervention", {}, 3, &t));
  EXPECT_EQ(last_log(), (json{{"kind", "intervention"}, {"level", 3}, {"spoke", 0}, {"reason", "owner_conversation_active"}}));
  EXPECT_EQ(mouth_holder(con, clock), std::nullopt);
}

// The listening part installs barge-in through the seam: a real player is
// then stopped by what the watcher heard, and without the seam (or with a
// runner that cannot be stopped) the clip plays to its end, unwatched.
TEST_F(VoiceFixture, TheBargeInSeamMakesTheRealPlayerInterruptible) {
  json c = cfg;
  // The clip's path is appended and becomes an argument the script ignores, with "player" as its
  // $0. The exec replaces the shell by sleep, so stopping the child stops the sleep itself and
  // leaves no orphan.
  c["voice"]["player"] = {"sh", "-c", "exec sleep 20", "player"};
  c["voice"]["chime_before"] = false;
  std::vector<std::string> watched;
  auto install = [&](std::function<bool()> available) {
    // Starts from the seams already installed, so only the barge-in pair changes and the fixture's
    // other answers stay.
    Seams s = seams();
    s.barge_available = std::move(available);
    s.barge_watch = [&](const std::string& text, const std::function<bool()>&,
                        const std::function<void(const std::string&)>& barge) {
      watched.push_back(text);
      barge("kavio stop");
    };
    set_seams(std::move(s));
  };
  install([] { return true; });
  SpeakOptions o;
  o.synth = synth();
  std::string heard;
  o.on_interrupt = [&](const std::string& phrase) { heard = phrase; };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(speak(c, "Leave now for the dentist.", o));
  // Playing out would take 20 seconds, so finishing within 15 shows that the phrase ended the
  // player.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);   // stopped, not played out
  EXPECT_EQ(heard, "kavio stop");
  // The watcher gets the rendered text, which has lost its final full stop, and not the caller's
  // string.
  EXPECT_EQ(watched, std::vector<std::string>{"Leave now for the dentist"});   // the speech text
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(staged[0]));   // the clip is discarded

  // This player ends at once, so an uninterrupted clip costs the test no time.
  c["voice"]["player"] = {"true"};
  // A seam that says no and one that throws must behave alike: the clip plays unwatched and
  // speak() still succeeds.
  const std::function<bool()> unavailable[] = {[] { return false; },
                                               []() -> bool { throw std::runtime_error("no microphone"); }};
  for (const auto& available : unavailable) {
    install(available);
    watched.clear();
    EXPECT_TRUE(speak(c, "Leave now for the dentist.", o));
    EXPECT_TRUE(watched.empty());
  }
  install([] { return true; });
  watched.clear();
  // The seam says yes here, yet a given runner takes precedence: it has no child to stop, so the
  // watcher is never started.
  o.run_cmd = runner();
  EXPECT_TRUE(speak(c, "Leave now for the dentist.", o));
  EXPECT_TRUE(watched.empty());
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0].front(), "true");
}

TEST(PresenceJudgement, AcknowledgementVocabulary) {
  // The pairs fix the precedence. A lone "okay" is discarded but "okay sure" confirms; a refusal
  // such as "not now" or "no" outweighs an agreeing word beside it; the typographic apostrophe
  // matches like a plain one; and a reply of nine words exceeds MAX_PRESENCE_WORDS even though it
  // begins with "yes".
  const std::pair<const char*, const char*> cases[] = {
      {"yes", "presence_confirmed"},
      {"okay", "discarded_silence_artifact"},
      {"Thank you.", "discarded_silence_artifact"},
      {"okay sure", "presence_confirmed"},
      {"okay, go on", "presence_confirmed"},
      {"I\xe2\x80\x99m here", "presence_confirmed"},
      {"I am listening", "presence_confirmed"},
      {"What's up?", "presence_confirmed"},
      {"yes but not now", "presence_not_confirmed"},
      {"no, go ahead", "presence_not_confirmed"},
      {"Wait, what is it?", "presence_not_confirmed"},
      {"yes one two three four five six seven eight", "presence_not_confirmed"},
      {"the weather is nice", "presence_not_confirmed"},
      {"", "no_reply"},
      {"  ", "no_reply"},
  };
  for (const auto& [reply, reason] : cases) EXPECT_EQ(judge_presence(reply).reason, reason) << reply;
  EXPECT_TRUE(judge_presence("yes").confirmed);
  EXPECT_FALSE(judge_presence("okay").confirmed);
}

TEST_F(VoiceFixture, RoomCheckThenContent) {
  SpeakOptions o;
  o.synth = synth();
  std::vector<std::string> prompts;
  // Records each text sent for synthesis, so the order of question and content can be checked, as
  // can content that was never rendered.
  o.synth = [&, s = synth()](const std::string& text) {
    prompts.push_back(text);
    return s(text);
  };
  const Listener yes = [](const json&) { return std::string("yes, go ahead"); };
  EXPECT_TRUE(proactive_speak(con, cfg, clock, "Your 3pm moved.", "intervention", 3, yes, runner(), "i-1", &o));
  // Level 3 gets the ordinary question, and the content follows only after the reply. A final full
  // stop is dropped in rendering while a question mark stays.
  EXPECT_EQ(prompts, (std::vector<std::string>{"Have you got a second?", "Your 3pm moved"}));
  EXPECT_EQ(marks, (std::vector<std::pair<std::string, std::string>>{
                       {"i-1", "attention_requested"}, {"i-1", "listening"}, {"i-1", "spoken"}}));
  const auto rows = con.query("SELECT kind, spoke, reason FROM voice_log ORDER BY id");
  // One row each for the question, the judged reply and the content.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].get_text("kind"), "attention_check");
  EXPECT_EQ(rows[1].get_text("reason"), "presence_confirmed");
  EXPECT_EQ(rows[2].get_text("kind"), "intervention");

  prompts.clear();
  marks.clear();
  const Listener later = [](const json&) { return std::string("not now"); };
  // Level 4 selects the urgent question. The reply refuses, so the content is never synthesised,
  // the interaction ends as deferred and the last row carries the content's kind.
  EXPECT_FALSE(proactive_speak(con, cfg, clock, "Urgent thing.", "intervention", 4, later, runner(), "i-2", &o));
  EXPECT_EQ(prompts, (std::vector<std::string>{"Are you there? This one can't wait"}));
  EXPECT_EQ(marks.back(), (std::pair<std::string, std::string>{"i-2", "deferred"}));
  EXPECT_EQ(last_log(), (json{{"kind", "intervention"}, {"level", 4}, {"spoke", 0}, {"reason", "presence_unconfirmed"}}));

  const Listener broken = [](const json&) -> std::string { throw std::runtime_error("mic"); };
  // A listener that throws must not raise out of the check; it gives false and a reason of its
  // own, distinct from an unconfirmed reply.
  EXPECT_FALSE(confirm_presence(con, cfg, clock, 3, broken, runner(), std::nullopt, &o));
  EXPECT_EQ(last_log()["reason"], "reply_channel_failed");
}

TEST_F(VoiceFixture, RoomCheckWithoutAReplyChannelSaysNothing) {
  SpeakOptions o;
  o.synth = synth();
  // A microphone that does not open: the default channel is unavailable, and
  // it is found out before the room question is said.
  kavio::util::testing::ScopedEnv no_microphone({{"KAVIO_AUDIO_INPUT", "wav-dir:/nonexistent-kavio-microphone"}});
  // The empty listener selects the default reply channel, which cannot open here.
  EXPECT_FALSE(proactive_speak(con, cfg, clock, "Content.", "ambient_interjection", 3, {}, runner(), std::nullopt, &o));
  EXPECT_TRUE(staged.empty());
  const auto rows = con.query("SELECT kind, reason FROM voice_log ORDER BY id");
  // The room check logs why it could not ask, then the caller logs that the content was withheld.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].get_text("kind"), "presence_confirmation");
  EXPECT_EQ(rows[0].get_text("reason"), "reply_channel_unavailable");
  EXPECT_EQ(rows[1].get_text("reason"), "presence_unconfirmed");
  // Zero, a value above the limit and a non-number all leave no usable window. The listener would
  // answer "yes", so the window alone can cause the refusal.
  for (const json& window : {json(0), json(121), json("x")}) {
    json c = cfg;
    c["voice"]["answer_window_sec"] = window;
    EXPECT_FALSE(confirm_presence(con, c, clock, 3, [](const json&) { return std::string("yes"); }, runner(),
                                  std::nullopt, &o));
    EXPECT_EQ(last_log()["reason"], "reply_channel_unavailable") << window;
  }
  EXPECT_TRUE(staged.empty());
}

TEST_F(VoiceFixture, AnswerWindowJudgesTheReply) {
  // The reply is captured by value because the listener outlives no call but is built anew for
  // each one.
  const auto heard = [&](const std::string& reply) {
    return answer_window(con, cfg, clock, [reply](const json&) { return reply; }, 3);
  };
  EXPECT_EQ(heard("move it to Friday"), "move it to Friday");
  EXPECT_EQ(last_log(), (json{{"kind", "answer_window"}, {"level", 3}, {"spoke", 0}, {"reason", "heard_reply"}}));
  // One word falls short of MIN_REPLY_WORDS, which is two.
  EXPECT_EQ(heard("sure"), "");
  EXPECT_EQ(last_log()["reason"], "discarded_too_short");
  // Three words are long enough, so this is discarded for its wording and not for its length.
  EXPECT_EQ(heard("Thanks for watching!"), "");
  EXPECT_EQ(last_log()["reason"], "discarded_silence_artifact");
  EXPECT_EQ(heard(""), "");
  EXPECT_EQ(last_log()["reason"], "no_reply");
  // A failing listener is logged like silence here, where the room check gives it a separate
  // reason.
  EXPECT_EQ(answer_window(con, cfg, clock, [](const json&) -> std::string { throw std::runtime_error("x"); }), "");
  EXPECT_EQ(last_log()["reason"], "no_reply");
  // The count is compared because last_log() would just return the row of the previous case. The
  // reply has three words and would be accepted if the window were open.
  const auto before = log_rows();
  json off = cfg;
  off["voice"]["answer_window_sec"] = 0;
  EXPECT_EQ(answer_window(con, off, clock, [](const json&) { return std::string("a b c"); }), "");
  EXPECT_EQ(log_rows(), before);   // no row when the window is off
}

TEST_F(VoiceFixture, RealPlayerChildCanBeStopped) {
  // Runs a real process, long enough that poll() still finds it running and gives no exit code.
  auto child = spawn_child({"sleep", "30"});
  ASSERT_TRUE(child);
  EXPECT_EQ(child->poll(), std::nullopt);
  child->terminate();
  EXPECT_TRUE(child->wait(60s).has_value());
  child->terminate();   // already ended: ignored
  auto done = spawn_child({"true"});
  ASSERT_TRUE(done);
  EXPECT_EQ(done->wait(60s), 0);
}

}  // namespace
}  // namespace kavio::deliver::voice
