// The day's spend receipt, the background gate and the stable-input cache on
// a real database file; the receipt counted from two processes at once.
#include "llm/allowance_order.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "config/config.hpp"
#include "llm/testing/llm_test_db.hpp"
#include "config/managed_cloud.hpp"
#include "llm/managed_limit.hpp"
#include "llm/structured.hpp"
#include "store/db.hpp"
#include "util/crypto.hpp"

namespace kavio::llm::allowance_order {
namespace {

using json = nlohmann::ordered_json;
using util::FixedClock;

// The managed service's address for these tests (it has no default); nothing
// here sends to it.
const bool MANAGED_HOST_SET = [] { return ::setenv("KAVIO_CLOUD_BASE_URL", "https://cloud.test/kavio/v1", 0) == 0; }();

// The clock stands still, so days and timestamps can be compared exactly. The text must parse,
// because the result is dereferenced unchecked.
FixedClock order_at(const char* t) { return FixedClock(*util::parse_iso_utc(t)); }

// The managed service in a remote mode, with the reserve settings given.
json order_managed(const json& processing = json::object()) {
  json cfg{{"inference", {{"mode", "cloud_trial"}, {"private_text_consent", true}}},
           {"model", config::managed_cloud::model_config()}};
  // An empty argument leaves the section out altogether, so the defaults apply: 40 reserved calls,
  // released at 14 UTC.
  if (!processing.empty()) cfg["processing"] = processing;
  return cfg;
}

class AllowanceOrderTest : public LlmDbTest {
 protected:
  // Reads the raw row without the blank that receipt() lays underneath, so it shows what was
  // really written. The row must exist.
  json stored() { return json::parse(*store::kv_get(con, RECEIPT_KEY)); }
  // Today's status of the managed service with the given capacity.
  void capacity(const std::string& day, std::int64_t cap, std::int64_t used) {
    store::kv_set(con, managed_limit::STATUS_KEY,
                  json{{"active", true},
                       {"day", day},
                       {"daily_limit", cap},
                       {"daily_used", used},
                       {"daily_remaining", cap - used},
                       {"initial_remaining", 0},
                       {"requests_today", used}}
                      .dump());
    con.commit();
  }
  // The default purpose "chat" matches no work pattern, so these rows use up the day's capacity
  // without counting as useful spend.
  void calls(const std::string& ts, int n, const std::string& purpose = "chat", const std::string& brain = "cloud") {
    for (int i = 0; i < n; ++i)
      con.exec("INSERT INTO llm_calls(ts, brain, model, purpose, ok) VALUES(?, ?, 'm', ?, 1)", {ts, brain, purpose});
    con.commit();
  }
  // Sets the count directly instead of logging calls and running spend, so a gate case can vary
  // the reserve and the day's calls independently.
  void useful_spent(const FixedClock& clock, std::int64_t n) {
    json r = receipt(con, clock);
    r["spent"]["useful"] = n;
    store::kv_set(con, RECEIPT_KEY, receipt_text(r));
    con.commit();
  }
};

TEST_F(AllowanceOrderTest, UnreadableOrOtherDayReceiptsReadBlank) {
  auto clock = order_at("2026-03-01T09:00:00Z");
  // ordered_json compares members in order, so this list has to follow the order in which
  // allowance_blank inserts them.
  const json blank{{"day", "2026-03-01"}, {"spent", json::object()}, {"by_purpose", json::object()},
                   {"held", json::object()}, {"deferred", json::object()}, {"reused", json::object()},
                   {"rejected", json::object()}, {"at", nullptr}};
  // The texts fail at different points: parsing, being an object (an array and a bare string),
  // naming today, and having a day that is a string.
  for (const char* text : {"not json", "[1,2]", "\"text\"", "{\"day\": \"2026-02-28\", \"held\": {\"x\": 3}}",
                           "{\"day\": 20260301}"}) {
    store::kv_set(con, RECEIPT_KEY, text);
    con.commit();
    EXPECT_EQ(receipt(con, clock), blank) << text;
  }
  // A receipt of today is read over the blank one.
  store::kv_set(con, RECEIPT_KEY, R"({"day": "2026-03-01", "held": {"x": 3}})");
  con.commit();
  EXPECT_EQ(receipt(con, clock)["held"], (json{{"x", 3}}));
  // The stored text has no "spent", so this empty object comes from the blank underneath.
  EXPECT_EQ(receipt(con, clock)["spent"], json::object());
  // A count field of the wrong shape counts as none.
  store::kv_set(con, RECEIPT_KEY, R"({"day": "2026-03-01", "held": 7})");
  con.commit();
  // The 7 is replaced by an empty object before counting, so the result is 1 and not 8.
  hold(con, clock, USEFUL_RESERVE_TAIL);
  EXPECT_EQ(stored()["held"], (json{{USEFUL_RESERVE_TAIL, 1}}));
}

TEST_F(AllowanceOrderTest, WritesSortKeysStampAtAndCountRejectionsAsCodes) {
  auto clock = order_at("2026-03-01T09:00:00Z");
  // The two messages differ only in their numbers, so they must share one code with a count of 2;
  // the empty reason below must still get a key.
  rejected(con, clock, "summary", "expected 3 items, got 12 at 4");
  rejected(con, clock, "summary", "expected 7 items, got 1 at 90");
  rejected(con, clock, "summary_repair", "");
  reused(con, clock, "coverage");
  defer(con, clock, "identical_input_rejected");
  const std::string text = *store::kv_get(con, RECEIPT_KEY);
  // rfind at position 0 tests for a prefix. Finding "at", "by_purpose" and "day" in that order
  // shows sorted keys, since the blank inserts "day" first and "at" last.
  EXPECT_EQ(text.rfind("{\"at\": \"2026-03-01T09:00:00Z\", \"by_purpose\": {}, \"day\": \"2026-03-01\"", 0), 0u) << text;
  const json r = stored();
  EXPECT_EQ(r["rejected"], (json{{"summary", {{"expected N items, got N at N", 2}}}, {"summary_repair", {{"unknown", 1}}}}));
  EXPECT_EQ(r["reused"], (json{{"coverage", 1}}));
  EXPECT_EQ(r["deferred"], (json{{"identical_input_rejected", 1}}));
  // Plain ASCII is cut at exactly 80; only a multi-byte character at the cut makes the result
  // shorter.
  EXPECT_EQ(rejection_code(std::string(200, 'x')).size(), 80u);
  EXPECT_FALSE(con.in_transaction());
}

TEST_F(AllowanceOrderTest, CommitFalseJoinsTheCallersTransaction) {
  auto clock = order_at("2026-03-01T09:00:00Z");
  // The caller opens the transaction and writes a row of its own, so the rollback below has to
  // take both that row and the count.
  con.begin_immediate();
  store::kv_set(con, "other", "1");
  reused(con, clock, "interpretation", false);
  ASSERT_TRUE(con.in_transaction());
  con.rollback();
  // Had reused committed by itself, the receipt would have outlived the rollback.
  EXPECT_FALSE(store::kv_get(con, RECEIPT_KEY));
  // Without a transaction of its own the caller gets one to commit.
  defer(con, clock, "x", false);
  // Still open after defer returned: the transaction was begun for the caller, who has to end it.
  ASSERT_TRUE(con.in_transaction());
  con.commit();
  EXPECT_EQ(stored()["deferred"], (json{{"x", 1}}));
}

TEST_F(AllowanceOrderTest, SpendCountsWorkPurposesAfterTheMark) {
  auto clock = order_at("2026-03-01T09:00:00Z");
  // Logged before the mark, so these two must never appear in a total although their purpose
  // matches.
  calls("2026-03-01T08:00:00Z", 2, "consequence");
  const std::int64_t m = mark(con);
  EXPECT_EQ(spend(con, clock, "useful", m), 0);
  EXPECT_FALSE(store::kv_get(con, RECEIPT_KEY));   // a block without work calls writes nothing
  calls("2026-03-01T08:01:00Z", 1, "consequence");
  calls("2026-03-01T08:01:00Z", 2, "vesk_summary");
  calls("2026-03-01T08:01:00Z", 1, "vesk-summary");     // `_` is one character, `-` too
  calls("2026-03-01T08:01:00Z", 1, "sender-triage");    // intake: not attributed
  calls("2026-03-01T08:01:00Z", 1, "thread_care_x");    // exact purposes stay exact
  // One "consequence", two "vesk_summary" and one "vesk-summary" make 4. The intake read and the
  // longer "thread_care_x" match no pattern.
  EXPECT_EQ(spend(con, clock, "care", m), 4);
  const json r = stored();
  EXPECT_EQ(r["spent"], (json{{"care", 4}}));
  // The expected keys stand in byte order, as in the stored text: '-' sorts before '_', so
  // "vesk-summary" comes first.
  EXPECT_EQ(r["by_purpose"], (json{{"care", {{"consequence", 1}, {"vesk-summary", 1}, {"vesk_summary", 2}}}}));
}

// The reserve's settings are read once: a refused value reads without a
// throw and raises its own error, type and text, at each use of it.
TEST_F(AllowanceOrderTest, ConfigurationValues) {
  // Each helper sets a single key and calls get() at once, so a refused value throws out of the
  // helper itself.
  const auto reserve = [](const json& v) {
    return read_allowance_settings(json{{"processing", {{"useful_work_reserve_calls", v}}}}).reserve_calls.get();
  };
  const auto hour = [](const json& v) {
    return read_allowance_settings(json{{"processing", {{"useful_work_reserve_release_hour_utc", v}}}})
        .release_hour.get();
  };
  EXPECT_EQ(read_allowance_settings(json::object()).reserve_calls.get(), 40);
  // Null means the default for the reserve, whereas for the release hour below it means no hour at
  // all.
  EXPECT_EQ(reserve(nullptr), 40);
  EXPECT_EQ(reserve(0), 0);
  EXPECT_EQ(reserve(40), 40);
  EXPECT_EQ(read_allowance_settings(json::object()).release_hour.get(), 14);
  EXPECT_EQ(hour(nullptr), std::nullopt);
  EXPECT_EQ(hour(0), 0);
  EXPECT_EQ(hour(23), 23);
  // A boolean, a negative, a fraction and a numeric string: none is converted to a number of
  // calls.
  for (const json& bad : {json(true), json(-1), json(2.5), json("40")}) {
    const auto set = read_allowance_settings(json{{"processing", {{"useful_work_reserve_calls", bad}}}});
    EXPECT_FALSE(set.reserve_calls.ok()) << bad.dump();
    // The bad reserve must not spoil the other setting read from the same section.
    EXPECT_EQ(set.release_hour.get(), 14) << bad.dump();
    // Two rounds show that the error is kept and raised again, not used up by the first get().
    for (int use = 0; use < 2; ++use) {
      try {
        (void)set.reserve_calls.get();
        ADD_FAILURE() << bad.dump();
      } catch (const util::ValueError& e) {
        EXPECT_STREQ(e.what(), RESERVE_ERROR);
      }
    }
  }
  // 1.0 is refused although its value is whole, because the check looks at the JSON number type;
  // 24 is the first hour out of range.
  for (const json& bad : {json(false), json(24), json(-1), json(1.0), json("14")}) {
    try {
      (void)hour(bad);
      ADD_FAILURE() << bad.dump();
    } catch (const config::ConfigError& e) {
      EXPECT_STREQ(e.what(), RELEASE_HOUR_ERROR);
    }
  }
}

// One row of the gate table: the settings and the day's state before the call, and the hold reason
// expected, where none means background work may run.
struct GateCase {
  const char* name;
  bool managed;
  json processing;
  const char* now;
  std::int64_t useful_spent;
  bool useful_waiting;
  std::optional<std::int64_t> capacity;   // none: not known
  std::int64_t successful_today;
  std::optional<std::string> expected;
};

TEST_F(AllowanceOrderTest, TheGate) {
  // With the full reserve of 40 left, 65 of 100 calls used leaves 35, which is held, while 59 used
  // leaves 41, which passes. Several rows that expect none set useful_waiting, which would hold at
  // once if an earlier check had not already ended the gate.
  const std::vector<GateCase> cases = {
      {"not the managed route", false, json::object(), "2026-03-01T09:00:00Z", 0, true, 100, 65, std::nullopt},
      {"reserve off", true, json{{"useful_work_reserve_calls", 0}}, "2026-03-01T09:00:00Z", 0, true, 100, 65,
       std::nullopt},
      {"useful row waiting", true, json::object(), "2026-03-01T09:00:00Z", 0, true, std::nullopt, 0,
       RESERVED_FOR_USEFUL_WORK},
      {"reserve spent", true, json::object(), "2026-03-01T09:00:00Z", 40, true, 100, 65, std::nullopt},
      {"released at the hour", true, json::object(), "2026-03-01T14:00:00Z", 0, true, 100, 65, std::nullopt},
      {"release hour 0", true, json{{"useful_work_reserve_release_hour_utc", 0}}, "2026-03-01T00:10:00Z", 0, true,
       100, 65, std::nullopt},
      {"release hour null", true, json{{"useful_work_reserve_release_hour_utc", nullptr}}, "2026-03-01T23:59:00Z", 0,
       true, std::nullopt, 0, RESERVED_FOR_USEFUL_WORK},
      {"the tail", true, json::object(), "2026-03-01T09:00:00Z", 0, false, 100, 65, USEFUL_RESERVE_TAIL},
      {"room above the tail", true, json::object(), "2026-03-01T09:00:00Z", 0, false, 100, 59, std::nullopt},
      {"capacity unknown", true, json::object(), "2026-03-01T09:00:00Z", 0, false, std::nullopt, 65, std::nullopt},
      {"a part spent shrinks what is left", true, json::object(), "2026-03-01T09:00:00Z", 30, false, 100, 92,
       USEFUL_RESERVE_TAIL},
  };
  for (const auto& c : cases) {
    // Every case starts from empty tables, since a receipt, release stamp or capacity left by the
    // previous one would change the outcome.
    con.exec("DELETE FROM sys_kv");
    con.exec("DELETE FROM llm_calls");
    con.commit();
    auto clock = order_at(c.now);
    // The other route gets the same processing section, so only the provider can account for its
    // different result.
    const json cfg = c.managed ? order_managed(c.processing)
                               : json{{"model", {{"provider", "anthropic"}}}, {"processing", c.processing}};
    // Without this row the capacity is unknown, which differs from a capacity of 0.
    if (c.capacity) capacity(utc_day(clock), *c.capacity, c.successful_today);
    calls(utc_day(clock) + "T00:01:00Z", static_cast<int>(c.successful_today));
    if (c.useful_spent) useful_spent(clock, c.useful_spent);
    EXPECT_EQ(background_gate(con, cfg, clock, c.useful_waiting), c.expected) << c.name;
    EXPECT_FALSE(con.in_transaction()) << c.name;
  }
}

TEST_F(AllowanceOrderTest, TheReleaseIsStampedOncePerDay) {
  auto at_two = order_at("2026-03-01T14:05:00Z");
  EXPECT_EQ(background_gate(con, order_managed(), at_two, true), std::nullopt);
  // The gate itself wrote the receipt here; no count had been made before.
  EXPECT_EQ(stored()["reserve_released_at"], "2026-03-01T14:05:00Z");
  auto later = order_at("2026-03-01T15:00:00Z");
  EXPECT_EQ(background_gate(con, order_managed(), later, true), std::nullopt);
  // The second pass still releases but finds the stamp in place, so the first time of day stands.
  EXPECT_EQ(stored()["reserve_released_at"], "2026-03-01T14:05:00Z");
  // A new day refills the reserve and holds again before the hour.
  auto next = order_at("2026-03-02T09:00:00Z");
  // The stored receipt belongs to the day before and reads as blank, so neither its stamp nor its
  // spend carries over, and 9 is before 14.
  EXPECT_EQ(background_gate(con, order_managed(), next, true), RESERVED_FOR_USEFUL_WORK);
}

TEST_F(AllowanceOrderTest, AnInvalidValueStopsTheGateOnlyWhenItGetsThatFar) {
  auto clock = order_at("2026-03-01T09:00:00Z");
  const json bad_hour{{"useful_work_reserve_release_hour_utc", 99}};
  // The route check returns before any setting is read, so the bad hour goes unnoticed.
  EXPECT_EQ(background_gate(con, json{{"model", {{"provider", "anthropic"}}}, {"processing", bad_hour}}, clock, true),
            std::nullopt);
  // None of the reserve is spent, so the gate goes on to the hour and raises there, before it
  // looks at useful_waiting.
  EXPECT_THROW(background_gate(con, order_managed(bad_hour), clock, true), config::ConfigError);
  EXPECT_THROW(background_gate(con, order_managed(json{{"useful_work_reserve_calls", "x"}}), clock, true),
               util::ValueError);
}

TEST_F(AllowanceOrderTest, AHeldBackgroundCallIsCountedAndRaisedBeforeAnyModelCall) {
  auto clock = order_at("2026-03-01T09:00:00Z");
  // 100 minus 65 leaves 35 calls, within the untouched reserve of 40, so the tail is held.
  capacity("2026-03-01", 100, 65);
  calls("2026-03-01T08:00:00Z", 65);
  const std::int64_t before = count("llm_calls");
  try {
    // Goes through the ordinary structured call to show that the gate is reached there, before a
    // row is added to llm_calls.
    inference::structured(&con, order_managed(), "system", "user", "sender-triage", std::nullopt, &clock);
    ADD_FAILURE() << "not held";
  } catch (const BackgroundDeferred& e) {
    EXPECT_STREQ(e.what(), USEFUL_RESERVE_TAIL);
  }
  EXPECT_EQ(count("llm_calls"), before);
  // The direct check is counted too, which is why both counts below are 2.
  EXPECT_THROW(check_background_call(con, order_managed(), "sender-triage", &clock), BackgroundDeferred);
  const json r = stored();
  EXPECT_EQ(r["held"], (json{{USEFUL_RESERVE_TAIL, 2}}));
  EXPECT_EQ(r["deferred"], (json{{"background:sender-triage", 2}}));

  // Purposes outside the list, the enrichment read without its marker and
  // local inference are never gated.
  check_background_call(con, order_managed(), "chat", &clock);
  check_background_call(con, order_managed(), "calendar-subject-and-claim", &clock);
  json local = order_managed();
  local["inference"]["mode"] = "hybrid";
  check_background_call(con, local, "sender-triage", &clock);
  json enrichment = order_managed();
  enrichment["_background_enrichment"] = true;
  // The marker alone makes this purpose gated: the same call without it passed above. It raises
  // the held count from 2 to 3.
  EXPECT_THROW(check_background_call(con, enrichment, "calendar-subject-and-claim", &clock), BackgroundDeferred);
  EXPECT_EQ(stored()["held"], (json{{USEFUL_RESERVE_TAIL, 3}}));
}

// Two processes each count 200 holds into the same receipt: none is lost.
TEST_F(AllowanceOrderTest, CountsFromTwoProcessesAreNeverLost) {
  auto clock = order_at("2026-03-01T09:00:00Z");
  hold(con, clock, USEFUL_RESERVE_TAIL);   // the row exists, so both race on the update
  // An SQLite connection must not be carried across a fork, so the parent closes its own first and
  // each child opens another.
  con.close();
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    const pid_t child = ::fork();
    if (child == 0) {
      int code = 0;
      // An exception that left this block would send the child on into the parent's test code, so
      // it is turned into an exit code instead.
      try {
        store::Db own = store::open_db(path_);
        auto c = order_at("2026-03-01T09:00:00Z");
        for (int i = 0; i < 200; ++i) hold(own, c, USEFUL_RESERVE_TAIL);
      } catch (...) {
        code = 1;
      }
      ::_exit(code);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int st = 0;
    ASSERT_EQ(::waitpid(child, &st, 0), child);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  }
  con = store::open_db(path_);
  // One hold before the fork plus 2 times 200 makes 401; a lost update would leave fewer.
  EXPECT_EQ(stored()["held"][USEFUL_RESERVE_TAIL], 401);
}

TEST_F(AllowanceOrderTest, TheStableCacheKeepsTheNewest512) {
  EXPECT_EQ(stable_key({"message:2", "message:1", "message:2"}), stable_key({"message:1", "message:2"}));
  // Fixes the exact text that is hashed, separators included. A change to it would give every set
  // of refs a new key, and entries already stored would no longer be found.
  EXPECT_EQ(stable_key({"b", "a"}), util::sha256_hex("[\"a\", \"b\"]"));
  // One entry more than the cache keeps, so exactly the first, number 0, has to go while number 1
  // stays.
  for (int i = 0; i < 513; ++i) stable_put(con, stable_key({"message:" + std::to_string(i)}), json{{"i", i}});
  con.commit();
  EXPECT_EQ(store::kv_prefix(con, STABLE_PREFIX).size(), 512u);
  EXPECT_EQ(stable_get(con, stable_key({"message:0"})), json::object());
  EXPECT_EQ(stable_get(con, stable_key({"message:1"})), (json{{"i", 1}}));
  // Written past stable_put to plant valid JSON that is not an object; stable_get must treat it as
  // a miss.
  store::kv_set(con, std::string(STABLE_PREFIX) + "bad", "[1]");
  con.commit();
  EXPECT_EQ(stable_get(con, "bad"), json::object());
}

}  // namespace
}  // namespace kavio::llm::allowance_order
