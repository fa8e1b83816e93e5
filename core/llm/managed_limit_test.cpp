// The managed service's daily stop against the fake model server: the
// refusal, the stop across connections and processes, the status read that
// lifts it, and the capacity estimate.
#include "llm/managed_limit.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "llm/api_keys.hpp"
#include "llm/gateway.hpp"
#include "llm/inference.hpp"
#include "llm/llm_log.hpp"
#include "llm/testing/llm_test_db.hpp"
#include "config/managed_cloud.hpp"
#include "llm/transport_errors.hpp"
#include "net/reply_caps.hpp"
#include "store/db.hpp"
#include "testing/peers/fake_model_server.hpp"

namespace kavio::llm::managed_limit {
namespace {

using json = nlohmann::ordered_json;
using kavio::testing::peers::FakeModelServer;
using util::FixedClock;

json managed_cloud_cfg() { return json{{"model", config::managed_cloud::model_config()}}; }

const std::string REFUSAL_TEXT = std::string(REFUSAL_TYPE) + ": " + REFUSAL_MESSAGE;

class AllowanceTest : public LlmDbTest {
 protected:
  static void SetUpTestSuite() { server = new FakeModelServer(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    LlmDbTest::SetUp();
    server->reset();
    // A long base URL: the refusal phrase must still survive the log's cut.
    prefix = "/kavio/" + std::string(120, 'p') + "/v1";
    env_.set(config::managed_cloud::BASE_URL_ENV, server->base_url() + prefix);
    api_keys::set_keychain_lookup([](const std::string& service) -> std::optional<std::string> {
      if (service == config::managed_cloud::KEYCHAIN_SERVICE) return std::string("kc-test-token-0123456789");
      return std::nullopt;
    });
  }
  void TearDown() override {
    api_keys::set_keychain_lookup({});
    LlmDbTest::TearDown();
  }
  json trial() { return {{"inference", {{"mode", "cloud_trial"}, {"private_text_consent", true}}}}; }
  FixedClock at(const char* t) { return FixedClock(*util::parse_iso_utc(t)); }
  void refuse_calls() {
    server->script(prefix + "/chat/completions",
                   json::array({json{{"status", 429},
                                     {"json", {{"error", {{"type", REFUSAL_TYPE}, {"message", REFUSAL_MESSAGE}}}}}}}));
  }
  void answer_calls() {
    server->script(prefix + "/chat/completions",
                   json::array({{{"json", {{"choices", json::array({{{"message", {{"content", "fine"}}}}})}}}}}));
  }
  json status(std::int64_t remaining, const std::string& day = "2026-03-01") {
    return {{"active", true},          {"day", day},          {"daily_limit", 100},
            {"daily_used", 100 - remaining}, {"daily_remaining", remaining}, {"initial_remaining", 0},
            {"requests_today", 100 - remaining}};
  }
  void serve_status(const json& body) { server->script(prefix + "/status", json::array({{{"json", body}}})); }
  std::size_t status_reads() {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.path == prefix + "/status";
    return n;
  }
  std::size_t chat_sends() {
    std::size_t n = 0;
    for (const auto& r : server->requests()) n += r.path == prefix + "/chat/completions";
    return n;
  }
  bool stopped(const FixedClock& clock) {
    try {
      check(con, inference::effective(trial()), &clock);
      return false;
    } catch (const DailyAllowanceExceeded&) {
      return true;
    }
  }
  void log_refusal(const FixedClock& clock) {
    llm_log::CallRecord r;
    r.brain = "cloud";
    r.model = config::managed_cloud::DEFAULT_MODEL;
    r.purpose = "chat";
    r.ok = false;
    r.error = "HTTP 429 Too Many Requests \u2014 " + REFUSAL_TEXT;
    r.provider = "openai_compat";
    llm_log::record(con, r, &clock);
  }

  static FakeModelServer* server;
  std::string prefix;
};
FakeModelServer* AllowanceTest::server = nullptr;

TEST_F(AllowanceTest, ARefusalStopsTheDayInEveryProcessUntilAStatusLiftsIt) {
  auto t0 = at("2026-03-01T09:00:00Z");
  refuse_calls();
  EXPECT_THROW(gateway::ask(con, "s", "u", trial(), "chat", &t0), DailyAllowanceExceeded);
  const auto row = *con.query_one("SELECT ok, error FROM llm_calls ORDER BY id DESC LIMIT 1");
  EXPECT_EQ(row.get_int("ok"), 0);
  EXPECT_NE(row.get_text("error").find(REFUSAL_TEXT), std::string::npos) << row.get_text("error");
  EXPECT_EQ(store::kv_get(con, EXHAUSTED_DAY_KEY), "2026-03-01");
  const auto sent = chat_sends();

  // Another process of the profile sends nothing either.
  const pid_t child = ::fork();
  if (child == 0) {
    int code = 3;
    try {
      store::Db other = store::open_db(path_);
      gateway::ask(other, "s", "u", trial(), "chat", &t0);
      code = 1;
    } catch (const DailyAllowanceExceeded&) {
      code = 0;
    } catch (...) {
      code = 2;
    }
    ::_exit(code);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_EQ(chat_sends(), sent);

  // A valid status with requests left lifts the stop.
  serve_status(status(3));
  auto t1 = at("2026-03-01T10:00:00Z");
  EXPECT_TRUE(refresh(con, trial(), &t1));
  ASSERT_EQ(status_reads(), 1u);
  EXPECT_EQ(server->requests().back().header("Authorization"), "Bearer kc-test-token-0123456789");
  EXPECT_FALSE(store::kv_get(con, EXHAUSTED_DAY_KEY));
  EXPECT_EQ(store::kv_get(con, RECOVERED_AT_KEY), "2026-03-01T10:00:00Z");
  EXPECT_EQ(store::kv_get(con, RECOVERED_CALL_KEY), "1");
  EXPECT_EQ(json::parse(*store::kv_get(con, STATUS_KEY)),
            (json{{"daily_limit", 100}, {"daily_used", 97}, {"daily_remaining", 3}, {"initial_remaining", 0},
                  {"requests_today", 97}, {"day", "2026-03-01"}, {"at", "2026-03-01T10:00:00Z"}}));
  EXPECT_FALSE(stopped(t1));   // the 09:00 refusal is forgiven
  EXPECT_EQ(observed_capacity(con, managed_cloud_cfg(), &t1), 100);

  // Within two minutes no second read, whatever the process.
  auto t2 = at("2026-03-01T10:01:59Z");
  EXPECT_FALSE(refresh(con, trial(), &t2));
  EXPECT_EQ(status_reads(), 1u);

  // A new refusal after the recovery stops calls again.
  auto t3 = at("2026-03-01T10:05:00Z");
  log_refusal(t3);
  EXPECT_TRUE(stopped(t3));
  // The next UTC day starts open without any read.
  EXPECT_FALSE(stopped(at("2026-03-02T00:00:00Z")));
}

TEST_F(AllowanceTest, ARefusalLoggedDuringTheReadKeepsTheStop) {
  auto t0 = at("2026-03-01T09:00:00Z");
  log_refusal(t0);
  record(con, &t0);
  con.commit();
  auto t1 = at("2026-03-01T10:00:00Z");
  const StatusReader reader = [&](const std::string& url, const std::string& bearer) -> std::optional<json> {
    EXPECT_EQ(url, server->base_url() + prefix + "/status");
    EXPECT_EQ(bearer, "kc-test-token-0123456789");
    log_refusal(t1);   // another process's call fails meanwhile
    return status(5);
  };
  EXPECT_TRUE(refresh(con, trial(), &t1, reader));
  EXPECT_EQ(store::kv_get(con, EXHAUSTED_DAY_KEY), "2026-03-01");
  EXPECT_FALSE(store::kv_get(con, RECOVERED_AT_KEY));
  EXPECT_TRUE(stopped(t1));
}

TEST_F(AllowanceTest, StatusesThatChangeNothing) {
  auto t0 = at("2026-03-01T09:00:00Z");
  record(con, &t0);
  con.commit();
  json boolean = status(3);
  boolean["initial_remaining"] = false;
  json unbalanced = status(3);
  unbalanced["daily_used"] = 50;
  json inactive = status(3);
  inactive["active"] = false;
  json fraction = status(3);
  fraction["daily_limit"] = 100.0;
  json fewer_requests = status(3);
  fewer_requests["requests_today"] = 1;
  const std::vector<std::pair<const char*, json>> cases = {
      {"boolean counter", boolean}, {"sums do not add up", unbalanced}, {"another day", status(3, "2026-02-28")},
      {"inactive", inactive},       {"fraction", fraction},             {"requests below use", fewer_requests},
      {"a list", json::array()}};
  int minute = 0;
  for (const auto& [name, body] : cases) {
    const std::string t = "2026-03-01T1" + std::to_string(minute++) + ":00:00Z";
    auto clock = at(t.c_str());
    EXPECT_FALSE(refresh(con, trial(), &clock, [&](const std::string&, const std::string&) { return body; }))
        << name;
    EXPECT_EQ(store::kv_get(con, EXHAUSTED_DAY_KEY), "2026-03-01") << name;
    EXPECT_FALSE(store::kv_get(con, STATUS_KEY)) << name;
    EXPECT_EQ(store::kv_get(con, CHECKED_AT_KEY), t) << name;
  }
  // An exhausted status is stored but keeps the stop.
  auto t1 = at("2026-03-01T19:00:00Z");
  EXPECT_TRUE(refresh(con, trial(), &t1, [&](const std::string&, const std::string&) { return status(0); }));
  EXPECT_TRUE(store::kv_get(con, STATUS_KEY));
  EXPECT_EQ(store::kv_get(con, EXHAUSTED_DAY_KEY), "2026-03-01");
  // No credential: no read at all.
  api_keys::set_keychain_lookup([](const std::string&) { return std::optional<std::string>(); });
  auto t2 = at("2026-03-01T20:00:00Z");
  bool read = false;
  EXPECT_FALSE(refresh(con, trial(), &t2, [&](const std::string&, const std::string&) {
    read = true;
    return std::optional<json>(status(3));
  }));
  EXPECT_FALSE(read);
  // A seat the stop does not govern is never read for.
  json own = {{"model", {{"provider", "anthropic"}, {"name", "claude-x"}}}};
  auto t3 = at("2026-03-01T21:00:00Z");
  EXPECT_FALSE(refresh(con, own, &t3));
  EXPECT_EQ(store::kv_get(con, CHECKED_AT_KEY), "2026-03-01T20:00:00Z");
}

TEST_F(AllowanceTest, DevOverrideSkipsTheStopAndUngovernedSeatsAreNeverStopped) {
  auto t0 = at("2026-03-01T09:00:00Z");
  record(con, &t0);
  json dev = trial();
  dev["managed_limit"] = {{"dev_override", true}};
  EXPECT_NO_THROW(check(con, inference::effective(dev), &t0));
  EXPECT_THROW(check(con, inference::effective(trial()), &t0), DailyAllowanceExceeded);
  EXPECT_NO_THROW(check(con, json{{"model", {{"provider", "cloudflare_vesk"}, {"managed", false}}}}, &t0));
  EXPECT_THROW(check(con, json{{"model", {{"provider", "cloudflare_vesk"}, {"managed", true}}}}, &t0),
               DailyAllowanceExceeded);
}

TEST_F(AllowanceTest, CapacityFromAnEarlierExhaustedDay) {
  const json cfg = managed_cloud_cfg();
  auto today = at("2026-03-03T08:00:00Z");
  EXPECT_EQ(observed_capacity(con, cfg, &today), std::nullopt);
  auto add = [&](const char* ts, bool ok, const std::string& brain, const std::string& error = "") {
    con.exec("INSERT INTO llm_calls(ts, brain, model, purpose, duration_ms, ok, error, provider) "
                "VALUES (?, ?, 'm', 'p', 1, ?, ?, 'openai_compat')",
                {std::string(ts), brain, ok ? 1 : 0, error});
  };
  add("2026-03-01T10:00:00Z", true, "cloud");
  add("2026-03-01T11:00:00Z", true, "cloud");
  add("2026-03-01T12:00:00Z", true, "local");
  add("2026-03-01T23:59:59Z", false, "cloud", "HTTP 429 \u2014 " + REFUSAL_TEXT);
  add("2026-03-02T01:00:00Z", true, "cloud");
  con.commit();
  EXPECT_EQ(calls_on(con, "2026-03-01"), 2);
  EXPECT_EQ(calls_on(con, "2026-03-02"), 1);
  EXPECT_EQ(observed_capacity(con, cfg, &today), 2);
  store::kv_set(con, EXHAUSTED_DAY_KEY, "2026-03-02");
  EXPECT_EQ(observed_capacity(con, cfg, &today), 1);
  EXPECT_EQ(observed_capacity(con, json{{"model", {{"provider", "anthropic"}}}}, &today), std::nullopt);
}

}  // namespace
}  // namespace kavio::llm::managed_limit

namespace kavio::llm::managed_limit {
namespace {

TEST_F(AllowanceTest, AStatusReplyOverItsCapChangesNothing) {
  auto t0 = at("2026-03-01T09:00:00Z");
  record(con, &t0);
  con.commit();
  json over = status(3);
  over["note"] = std::string(net::MANAGED_STATUS_MAX_BYTES, 'x');
  serve_status(over);
  auto t1 = at("2026-03-01T10:00:00Z");
  EXPECT_FALSE(refresh(con, trial(), &t1));
  EXPECT_EQ(status_reads(), 1u);
  EXPECT_EQ(store::kv_get(con, EXHAUSTED_DAY_KEY), "2026-03-01");
  EXPECT_FALSE(store::kv_get(con, STATUS_KEY));

  json under = status(3);
  under["note"] = std::string(net::MANAGED_STATUS_MAX_BYTES - 1024, 'x');
  serve_status(under);
  auto t2 = at("2026-03-01T11:00:00Z");
  EXPECT_TRUE(refresh(con, trial(), &t2));
  EXPECT_FALSE(store::kv_get(con, EXHAUSTED_DAY_KEY));
}

}  // namespace
}  // namespace kavio::llm::managed_limit
