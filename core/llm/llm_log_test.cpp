/*
 * Checks what the call log writes and what its two summaries read back, using the fixture's
 * database connection `con`. record() turns a CallRecord into a row, with links to a dialogue and
 * a work attempt where there are any; usage_summary() and egress_summary() then group such rows. A
 * FixedClock pins both the row's timestamp and the UTC day the usage summary looks at, so expected
 * values can be literals. endpoint_scope() needs no database and is tested by a table of provider,
 * seat and wanted answer.
 */
#include "llm/llm_log.hpp"

#include <nlohmann/json.hpp>

#include "llm/testing/llm_test_db.hpp"
#include "work/work_scheme.hpp"

namespace kavio::llm::llm_log {
namespace {

using json = nlohmann::ordered_json;
using util::FixedClock;

// The parse result is dereferenced unchecked, so pass only literals that parse.
util::Instant at(const char* text) { return *util::parse_iso_utc(text); }

class LlmLogTest : public LlmDbTest {};

TEST_F(LlmLogTest, RecordWritesOneRowCutsTheErrorAndCommits) {
  FixedClock clock(at("2025-03-01T10:00:00Z"));
  CallRecord r;
  r.brain = "cloud";
  r.model = "m1";
  r.purpose = "chat";
  r.duration_ms = 42;
  r.ok = false;
  // 50 characters over the 200 that the stored text may have, so a missing cut shows up as a
  // longer string.
  r.error = std::string(250, 'e');
  r.provider = "openai_compat";
  r.tokens.input_tokens = 12;
  r.tokens.output_tokens = -1;   // invalid: stored as null
  r.endpoint_scope = "loopback";
  const auto id = record(con, r, &clock);
  EXPECT_FALSE(con.in_transaction());
  // A second connection sees only committed rows, so finding the row here proves that record()
  // committed it.
  store::Db other = store::open_db(path_);
  auto row = other.query_one("SELECT * FROM llm_calls WHERE id = ?", {id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get_text("ts"), "2025-03-01T10:00:00Z");
  EXPECT_EQ(row->get_text("error"), std::string(200, 'e'));
  EXPECT_EQ(row->get_int("ok"), 0);
  EXPECT_EQ(row->get_int("duration_ms"), 42);
  EXPECT_EQ(row->opt_int("input_tokens"), 12);
  EXPECT_TRUE(row->is_null("output_tokens"));
  // A count the test never set stays null instead of becoming 0, which keeps "not reported" apart
  // from "none used".
  EXPECT_TRUE(row->is_null("fresh_input_tokens"));
  EXPECT_EQ(row->get_text("endpoint_scope"), "loopback");
  // The record carries no exchange, so no dialogue row may appear.
  EXPECT_EQ(count("model_dialogues"), 0);
}

TEST_F(LlmLogTest, RecordKeepsExchangeLinksAttemptAndClaudeMarker) {
  CallRecord r;
  r.brain = "cloud";
  r.ok = true;
  r.provider = "claude_cli";
  r.exchange = model_dialogue::Exchange{"sys", "usr", std::string("reply")};
  std::int64_t id = 0;
  {
    // record() takes no attempt argument: it finds the attempt through this scope, which ends at
    // the closing brace. That is why the id is declared outside the block.
    work::WorkContext scope(con, std::string("attempt-1"));
    id = record(con, r);
  }
  EXPECT_EQ(*con.scalar_text("SELECT attempt_id FROM work_model_calls WHERE call_id = ?", {id}), "attempt-1");
  EXPECT_EQ(store::kv_get(con, CLAUDE_LAST_CALL_KEY), std::to_string(id));
  EXPECT_EQ(*con.scalar_text("SELECT response FROM model_dialogues WHERE call_id = ?", {id}), "reply");
  // Outside a scope nothing is linked.
  const auto second = record(con, r);
  EXPECT_FALSE(con.scalar_int("SELECT 1 FROM work_model_calls WHERE call_id = ?", {second}));
}

TEST(EndpointScope, Table) {
  struct Case {
    const char* provider;
    json seat;
    const char* want;
  };
  const Case cases[] = {
      {"anthropic", json::object(), "non_loopback"},
      {"claude_cli", json{{"base_url", "http://127.0.0.1"}}, "non_loopback"},
      {"cloudflare_vesk", json::object(), "non_loopback"},
      {"mystery", json{{"base_url", "http://127.0.0.1"}}, "unknown"},
      {"ollama", json::object(), "loopback"},
      {"ollama", json{{"base_url", ""}}, "loopback"},
      {"openai_compat", json::object(), "unknown"},
      {"ollama", json{{"base_url", "http://127.0.0.1:11434"}}, "loopback"},
      {"ollama", json{{"base_url", "http://127.5.6.7:11434/x"}}, "loopback"},
      {"ollama", json{{"base_url", "http://[::1]:11434"}}, "loopback"},
      {"ollama", json{{"base_url", "http://[::ffff:127.0.0.1]:11434"}}, "loopback"},
      {"ollama", json{{"base_url", "http://LocalHost.:11434"}}, "loopback"},
      {"ollama", json{{"base_url", "http://192.168.1.5:11434"}}, "non_loopback"},
      {"openai_compat", json{{"base_url", "https://api.example.com/v1"}}, "non_loopback"},
      {"ollama", json{{"base_url", "ftp://127.0.0.1"}}, "unknown"},
      {"ollama", json{{"base_url", "not a url"}}, "unknown"},
      {"ollama", json{{"base_url", "http:///nohost"}}, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_scope(c.provider, c.seat), c.want) << c.provider << " " << c.seat;
}

TEST_F(LlmLogTest, SummariesKeepNullSumsAndLeaveLoopbackOut) {
  FixedClock clock(at("2025-03-01T10:00:00Z"));
  // `in` fills both token counts, and nullopt stands for a call that reported no usage. A null
  // scope leaves endpoint_scope unset.
  auto add = [&](const char* provider, const char* scope, std::optional<std::int64_t> in, bool ok) {
    CallRecord r;
    r.brain = "cloud";
    r.model = "m";
    r.purpose = "p";
    r.ok = ok;
    r.provider = provider;
    r.tokens.input_tokens = in;
    r.tokens.output_tokens = in;
    if (scope) r.endpoint_scope = scope;
    record(con, r, &clock);
  };
  add("ollama", "loopback", std::nullopt, true);
  add("openai_compat", "non_loopback", 10, true);
  add("openai_compat", "non_loopback", std::nullopt, false);
  add("anthropic", nullptr, std::nullopt, true);
  const json usage = usage_summary(con, &clock);
  EXPECT_EQ(usage["day_utc"], "2025-03-01");
  // Four calls make three groups, as the two openai_compat calls share model and provider.
  ASSERT_EQ(usage["today_utc"].size(), 3u);
  // Ordered by model, then provider.
  EXPECT_EQ(usage["today_utc"][0]["provider"], "anthropic");
  // A sum over nothing but nulls stays null; 0 would claim a measured value.
  EXPECT_TRUE(usage["today_utc"][0]["input_tokens"].is_null());
  EXPECT_EQ(usage["today_utc"][0]["metered_calls"], 0);
  EXPECT_EQ(usage["today_utc"][2]["provider"], "openai_compat");
  EXPECT_EQ(usage["today_utc"][2]["calls"], 2);
  EXPECT_EQ(usage["today_utc"][2]["failures"], 1);
  // 10 and null add up to 10: the unmetered failed call is skipped in the sum but still counted in
  // `calls`.
  EXPECT_EQ(usage["today_utc"][2]["input_tokens"], 10);
  const json egress = egress_summary(con, &clock);
  // Only the loopback call drops out. The anthropic call was logged without a scope and still
  // counts as egress.
  ASSERT_EQ(egress["all_time"].size(), 2u);
  for (const auto& e : egress["all_time"]) EXPECT_NE(e["provider"], "ollama");
  EXPECT_EQ(egress["all_time"][1]["attempted_calls"], 2);
  EXPECT_EQ(egress["all_time"][1]["failed_calls"], 1);
}

}  // namespace
}  // namespace kavio::llm::llm_log
